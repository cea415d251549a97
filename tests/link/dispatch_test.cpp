// Dispatch and control messages over in-memory records: replies, the table "Public" with every
// value code, bounds of the set-variable parse, the clock request and its answer.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <tuple>
#include <memory>
#include <string>

#include "link/External_Calls.h"
#include "link/SN_transfer.h"
#include "link/settings_table.h"
#include "link_test_util.h"

using namespace link_test;

namespace {

struct Effects {
  int activity = 0;
  std::vector<std::pair<int, int>> fram;
  int update_time = 0;
  int reload = 0;
} g_fx;

class DispatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    fresh_link(slot);
    g_fx = {};
    sys = std::make_unique<sysinfo_t>();
    link_copy = std::make_unique<sysinfo_t>();
    local = std::make_unique<sysinfo_local_t>();
    L.sys_sysinfo = sys.get();
    L.sysinfo = link_copy.get();
    L.sysinfo_local = local.get();
    L.peer = {[] { return ++g_fx.activity, 0; },
               [](int off, int len) { g_fx.fram.emplace_back(off, len); return len; },
               [] { return ++g_fx.update_time, 0; },
               [] { ++g_fx.reload; },
               [] { return 0; },
               [] {},
               [](unsigned) {}};
  }

  // A set-variable body: security code, table, value code, name, count, value bytes.
  static std::vector<uint8_t> setvar(const std::string& table, uint8_t code, const std::string& name,
                                     std::vector<uint8_t> value, uint16_t count = 0,
                                     uint16_t security = kSecurity) {
    std::vector<uint8_t> b{static_cast<uint8_t>(security >> 8), static_cast<uint8_t>(security)};
    b.insert(b.end(), table.begin(), table.end());
    b.push_back(0);
    b.push_back(code);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(count >> 8));
    b.push_back(static_cast<uint8_t>(count));
    b.insert(b.end(), value.begin(), value.end());
    return b;
  }
  // Sends a set-variable message; the result byte of the reply, or -1 when none was queued.
  int set(const std::vector<uint8_t>& body) {
    int r = deliver(L, request(1, 27, body));
    auto frames = sent_frames(L);
    if (r != kDispatchReply || frames.size() != 1) return -1;
    EXPECT_EQ(frames[0].header().msg_type, 155);
    return frames[0].body().at(0);
  }

  std::optional<sornet_link> slot;
  sornet_link& L = slot.emplace();
  std::unique_ptr<sysinfo_t> sys, link_copy;
  std::unique_ptr<sysinfo_local_t> local;
};

std::vector<uint8_t> be_bytes(uint64_t v, int n) {
  std::vector<uint8_t> b;
  for (int k = n - 1; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
  return b;
}
std::vector<uint8_t> le_bytes(uint64_t v, int n) {
  auto b = be_bytes(v, n);
  return {b.rbegin(), b.rend()};
}
uint64_t bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST_F(DispatchTest, ControlRepliesEchoTheRequest) {
  struct Case {
    const char* legend;
    uint8_t type;
    uint8_t reply_type;
    std::vector<uint8_t> body;
  };
  std::string desc = kDeviceDescription;
  std::vector<uint8_t> desc_body(desc.begin(), desc.end());
  desc_body.push_back(0);
  const Case cases[] = {
      {"device description", 7, 135, desc_body},
      {"hello", 9, 137, {0x00, 0x02, 0x00, 0x00}},
      {"type 23", 23, 151, {0x00}},
  };
  ASSERT_EQ(desc.size(), 95u);
  for (const Case& c : cases) {
    ASSERT_EQ(deliver(L, request(0, c.type, {}, 201)), kDispatchReply) << c.legend;
    auto frames = sent_frames(L);
    ASSERT_EQ(frames.size(), 1u) << c.legend;
    dl::Header h = frames[0].header();
    EXPECT_TRUE(frames[0].signature_ok);
    EXPECT_EQ(h.link_state, 10);
    EXPECT_EQ(h.dst_phy, kLogger);
    EXPECT_EQ(h.src_phy, kOwn);
    EXPECT_EQ(h.dst_node, kLogger);
    EXPECT_EQ(h.src_node, kOwn);
    EXPECT_EQ(h.hi_proto, 0);
    EXPECT_EQ(h.msg_type, c.reply_type) << c.legend;
    EXPECT_EQ(h.tran_nbr, 201) << c.legend;
    EXPECT_EQ(frames[0].body(), c.body) << c.legend;
  }
}

TEST_F(DispatchTest, FramesForOtherNodesAndQuietTypesAreIgnored) {
  EXPECT_EQ(deliver(L, request(0, 7, {}, 1, 9)), kDispatchNothing);
  for (uint8_t t : {8, 13, 129, 135, 136, 99}) EXPECT_EQ(deliver(L, request(0, t, {})), kDispatchNothing) << int(t);
  EXPECT_TRUE(sent_frames(L).empty());
}

TEST_F(DispatchTest, LinkFrameIsAnsweredWithALinkFrame) {
  feed(L, dl::wire({0x90, kOwn, 0x03, 0x45}));
  ASSERT_EQ(sornet_rx_frame(L, kPort), 0);
  ASSERT_EQ(sornet_dispatch(L), kDispatchReply);
  auto frames = sent_frames(L);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(frames[0].bytes.begin(), frames[0].bytes.begin() + 4),
            (std::vector<uint8_t>{0x93, 0x45, 0x00, kOwn}));
}

TEST_F(DispatchTest, BroadcastGetsAHelloRequestUnlessATransferRuns) {
  auto bcast = dl::wire({0x8F, 0xFF, 0x00, kLogger, 0x0F, 0xFF, 0x00, kLogger, 8, 1});
  ASSERT_EQ(deliver(L, bcast), kDispatchReply);
  auto frames = sent_frames(L);
  ASSERT_EQ(frames.size(), 1u);
  dl::Header h = frames[0].header();
  EXPECT_EQ(h.msg_type, 9);
  EXPECT_EQ(h.dst_phy, kLogger);
  EXPECT_EQ(h.tran_nbr, 10);  // the first request after start
  EXPECT_EQ(frames[0].body(), (std::vector<uint8_t>{0x00, 0x01, 0xFF, 0xFF}));
  EXPECT_EQ(L.ctl.waiting.load(), 0u);
  EXPECT_EQ(L.frame.ref_header.msg_type, 137u);

  // Its answer is recognised as the response.
  EXPECT_EQ(deliver(L, request(0, 137, {0, 2, 0, 0}, 10)), kDispatchResponse);
  EXPECT_EQ(deliver(L, request(0, 137, {0, 2, 0, 0}, 11)), kDispatchNothing);

  L.ctl.transfer_status.store(kTxStatusRunning);
  EXPECT_EQ(deliver(L, bcast), kDispatchReply);
  EXPECT_TRUE(sent_frames(L).empty());
}

// The hello request a broadcast brings is no activity of the camera's own: it must neither take the
// reference header from a clock synchronisation nor, answered, end one as done.
TEST_F(DispatchTest, BroadcastLeavesAClockSynchronisationAlone) {
  auto bcast = dl::wire({0x8F, 0xFF, 0x00, kLogger, 0x0F, 0xFF, 0x00, kLogger, 8, 1});
  auto clock_answer = [&](uint8_t tran) {
    auto b = dl::encode_header(dl::message_header(kLogger, kOwn, 151, tran));
    b.insert(b.end(), {0, 0, 0, 0, 0});
    return deliver(L, dl::wire(b));
  };
  // A broadcast while the clock request is awaited: no hello request, and the clock answer counts.
  L.ctl.link_state.store(kLinkClockSync);
  sornet_clock_request(L);
  sent_frames(L);
  L.ctl.waiting.store(1);
  EXPECT_EQ(deliver(L, bcast), kDispatchReply);
  EXPECT_TRUE(sent_frames(L).empty());
  EXPECT_EQ(clock_answer(10), kDispatchResponse);
  EXPECT_EQ(g_fx.update_time, 1);

  // A hello request that went out just before the synchronisation started: its answer is not the
  // synchronisation's.
  L.ctl.link_state.store(kLinkIdle);
  L.ctl.waiting.store(0);
  ASSERT_EQ(deliver(L, bcast), kDispatchReply);
  ASSERT_EQ(sent_frames(L).size(), 1u);
  L.ctl.link_state.store(kLinkClockSync);
  EXPECT_NE(deliver(L, request(0, 137, {0, 2, 0, 0}, 11)), kDispatchResponse);
}

TEST_F(DispatchTest, SetVariableValueCodes) {
  struct Case {
    const char* legend;
    const char* name;
    uint8_t code;
    std::vector<uint8_t> value;
    uint16_t count;
    uint8_t result;
    std::function<bool(DispatchTest&)> stored;
  };
  const std::string s255(255, 'q'), s300(300, 'r');
  const Case cases[] = {
      {"defroster 5 stores 1", "ORVADefroster", 1, {5}, 0, 0, [](auto& t) { return t.local->defroster == 1; }},
      {"defroster 0 stores 0", "ORVADefroster", 3, {0, 0, 0, 0}, 0, 0, [](auto& t) { return t.local->defroster == 0; }},
      {"code 4 byte 0xff is 255, not -1", "ORVAShutdown", 4, {0xFF}, 0, 0, [](auto& t) { return t.L.ctl.shutdown_request.load() == 255; }},
      {"shutdown 0 starts nothing", "ORVAShutdown", 1, {0}, 0, 0, [](auto& t) { return t.L.ctl.shutdown_request.load() == 0; }},
      {"code 18 big-endian double", "ORVAGPSLatitude", 18, be_bytes(bits(47.125), 8), 0, 0, [](auto& t) { return t.sys->gps_latitude == 47.125; }},
      {"code 25 little-endian double", "ORVAGPSLongitude", 25, le_bytes(bits(-8.5), 8), 0, 0, [](auto& t) { return t.sys->gps_longitude == -8.5; }},
      {"code 9 single widened", "ORVAGPSLatitude", 9, be_bytes(bits(1.5f), 4), 0, 0, [](auto& t) { return t.sys->gps_latitude == 1.5; }},
      {"code 24 little-endian single", "ORVAGPSLatitude", 24, le_bytes(bits(2.25f), 4), 0, 0, [](auto& t) { return t.sys->gps_latitude == 2.25; }},
      {"code 11 exactly 255 stored whole", "ORVAStillBanner1", 11, {s255.begin(), s255.end()}, 255, 0,
       [&](auto& t) { return field_text(t.local->still_banner1) == s255; }},
      {"code 11 of 300 refused", "ORVAStillBanner2", 11, {s300.begin(), s300.end()}, 300, 18, [](auto& t) { return t.local->still_banner2[0] == 0; }},
      {"code 16 text", "ORVAVideoBanner1", 16, {'N', 'o', 'r', 't', 'h', 0}, 0, 0, [](auto& t) { return field_text(t.local->video_banner1) == "North"; }},
      {"code 16 of 255 characters refused", "ORVAVideoBanner2", 16, [&] { std::vector<uint8_t> v(255, 'x'); v.push_back(0); return v; }(), 0, 18,
       [](auto& t) { return t.local->video_banner2[0] == 0; }},
      {"text to a number refused", "ORVAGPSLatitude", 16, {'1', 0}, 0, 17, [](auto& t) { return t.sys->gps_latitude == 0; }},
      {"number to a text refused", "ORVAStillBanner1", 1, {1}, 0, 17, [](auto& t) { return t.local->still_banner1[0] == 0; }},
      {"code 10 is 1 for non-zero", "ORVADefroster", 10, {7}, 0, 0, [](auto& t) { return t.local->defroster == 1; }},
      {"code 19 little-endian signed", "ORVAShutdown", 19, {0x02, 0x00}, 0, 0, [](auto& t) { return t.L.ctl.shutdown_request.load() == 2; }},
      {"unsupported code", "ORVADefroster", 7, {1}, 0, 17, [](auto& t) { return t.local->defroster == 0; }},
      {"unknown variable", "ORVAZoom", 1, {1}, 0, 16, [](auto&) { return true; }},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(set(setvar("Public", c.code, c.name, c.value, c.count)), c.result) << c.legend;
    EXPECT_TRUE(c.stored(*this)) << c.legend;
  }
}

TEST_F(DispatchTest, GpsReachesFramTheOthersDoNot) {
  ASSERT_EQ(set(setvar("Public", 18, "ORVAGPSLongitude", be_bytes(bits(9.5), 8))), 0);
  ASSERT_EQ(set(setvar("Public", 1, "ORVADefroster", {1})), 0);
  ASSERT_EQ(g_fx.fram.size(), 1u);
  EXPECT_EQ(g_fx.fram[0], std::make_pair(10696, 8));
}

// The position is both a table variable and a setting (386, 387): one written as a variable while
// a configuration period holds the settings image must be what that period's commit stores, not
// the position the period started from.
TEST_F(DispatchTest, GpsWrittenDuringAPeriodIsWhatItsCommitStores) {
  {
    std::lock_guard lock(settings_mutex());
    settings_image().gps_latitude = 1.0;
    settings_image().gps_longitude = 2.0;
  }
  ASSERT_EQ(set(setvar("Public", 18, "ORVAGPSLatitude", be_bytes(bits(47.125), 8))), 0);
  ASSERT_EQ(set(setvar("Public", 25, "ORVAGPSLongitude", le_bytes(bits(-8.5), 8))), 0);
  auto stored = std::make_unique<sysinfo_t>();
  settings::save_to(*stored);
  EXPECT_EQ(stored->gps_latitude, 47.125);
  EXPECT_EQ(stored->gps_longitude, -8.5);
}

TEST_F(DispatchTest, SetVariableRefusals) {
  struct Case {
    const char* legend;
    std::vector<uint8_t> body;
    int result;  // -1: dropped without a reply
  };
  const Case cases[] = {
      {"lower-case table", setvar("public", 1, "ORVADefroster", {1}), 16},
      {"table name of 255 characters", setvar(std::string(255, 't'), 1, "ORVADefroster", {1}), 16},
      {"variable name of 255 characters", setvar("Public", 1, std::string(255, 'v'), {1}), 16},
      {"other security code", setvar("Public", 1, "ORVADefroster", {1}, 0, kSecurity + 1), -1},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(set(c.body), c.result) << c.legend;
    EXPECT_EQ(local->defroster, 0) << c.legend;
  }
}

// Messages cut anywhere: parsed from an exactly sized heap copy, so any read past the end is caught
// by the address sanitizer; each cut is refused or dropped, never stored.
TEST_F(DispatchTest, TruncatedSetVariableNeverReadsPastItsEnd) {
  const std::vector<std::vector<uint8_t>> full = {
      setvar("Public", 18, "ORVAGPSLatitude", be_bytes(bits(3.0), 8)),
      setvar("Public", 11, "ORVAStillBanner1", {'a', 'b', 'c'}, 3),
      setvar("Public", 16, "ORVAStillBanner1", {'a', 'b', 0}),
      setvar("Public", 20, "ORVAShutdown", {1, 0, 0, 0}),
  };
  for (const auto& body : full) {
    for (size_t cut = 0; cut < body.size(); ++cut) {
      SetUp();
      std::unique_ptr<uint8_t[]> exact(new uint8_t[cut ? cut : 1]);
      std::memcpy(exact.get(), body.data(), cut);
      int r = sornet_set_variable_msg(L, {exact.get(), cut});
      EXPECT_NE(r, 0) << "cut at " << cut;
      EXPECT_EQ(sys->gps_latitude, 0.0);
      EXPECT_EQ(local->still_banner1[0], 0);
      EXPECT_EQ(L.ctl.shutdown_request.load(), 0u);
    }
    SetUp();
    EXPECT_EQ(sornet_set_variable_msg(L, body), 0);
  }
}

TEST_F(DispatchTest, ClockRequestBytes) {
  sornet_set_addressing(L, 0x123, 0x456, 0x789, 0, 0xBEEF);
  sornet_clock_request(L);
  auto frames = sent_frames(L);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].signature_ok);
  const std::vector<uint8_t> expect{0xA7, 0x89, 0x51, 0x23, 0x14, 0x56, 0x01, 0x23, 23, 10,
                                    0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(frames[0].bytes.begin(), frames[0].bytes.end() - 2), expect);
  EXPECT_EQ(L.frame.ref_header.msg_type, 151u);
  EXPECT_EQ(L.frame.ref_header.src_phy, 0x789u);
  EXPECT_EQ(L.frame.ref_header.tran_nbr, 10u);
}

TEST(ClockConversion, SecondsSince1990) {
  struct Case {
    uint32_t seconds;
    sornet_date_t date;
  };
  const Case cases[] = {
      {0, {1990, 1, 1, 2, 0, 0, 0}},                       // a Monday
      {86399, {1990, 1, 1, 2, 23, 59, 59}},
      {315532800 - 1, {1999, 12, 31, 6, 23, 59, 59}},       // a Friday
      {320630400, {2000, 2, 29, 3, 0, 0, 0}},              // leap day, a Tuesday
      {1534723200 + 39845, {2038, 8, 20, 6, 11, 4, 5}},    // beyond 32-bit time_t
      {0xFFFFFFFFu, {2126, 2, 7, 5, 6, 28, 15}},
  };
  for (const Case& c : cases) {
    sornet_date_t d = sornet_time_to_date(c.seconds);
    EXPECT_EQ(std::tie(d.year, d.month, d.day, d.weekday, d.hour, d.minute, d.second),
              std::tie(c.date.year, c.date.month, c.date.day, c.date.weekday, c.date.hour, c.date.minute,
                       c.date.second))
        << c.seconds;
  }
}

TEST_F(DispatchTest, ClockResponseSetsTheTimeToSet) {
  sornet_clock_request(L);
  sent_frames(L);
  L.ctl.waiting.store(1);
  auto answer = [&](std::vector<uint8_t> body) {
    auto b = dl::encode_header(dl::message_header(kLogger, kOwn, 151, 10));
    b.insert(b.end(), body.begin(), body.end());
    return deliver(L, dl::wire(b));
  };
  EXPECT_EQ(answer({1, 0, 0, 0, 0}), kDispatchNothing);  // refused by the datalogger
  EXPECT_EQ(answer({0, 0, 0}), kDispatchNothing);        // too short to carry a time
  EXPECT_EQ(g_fx.update_time, 0);
  EXPECT_EQ(answer({0, 0, 0, 0, 0}), kDispatchResponse);
  EXPECT_EQ(g_fx.update_time, 1);
  const int32_t expect[7] = {0, 0, 0, 1, 0, 90, 0};
  EXPECT_EQ(std::memcmp(link_copy->time_to_set, expect, sizeof expect), 0);
  std::lock_guard<std::recursive_mutex> lock(settings_mutex());
  EXPECT_EQ(settings_image().date_weekday, 2);
}

TEST_F(DispatchTest, SecurityMismatchedConfigurationMessageOpensNothing) {
  feed(L, dl::wire({0xF0, 19, 5, 0x00, 0x00, 1}));
  ASSERT_EQ(sornet_rx_frame(L, kPort), 0);
  EXPECT_EQ(sornet_dispatch(L), kDispatchNothing);
  EXPECT_EQ(g_fx.reload, 0);
  EXPECT_EQ(L.ctl.link_flags.load(), 0u);
}

// A close frame from the datalogger during a file transfer ends it after the last chunk, restarts
// the file mid-way up to the limit, and gives up beyond it; outside a transfer it changes nothing.
TEST_F(DispatchTest, CloseFrameDuringATransfer) {
  struct Case {
    std::string legend;
    uint32_t link_state;
    int32_t code;
    uint32_t restarts;
    int32_t code_after;
    uint32_t restarts_after;
  };
  std::vector<Case> cases = {
      {"after the last chunk: done", kLinkFileTransfer, kTxCodeLastSent, 2, kTxCodeDone, 2},
      {"at the limit: failure", kLinkFileTransfer, kTxCodeChunkSent, kMaxFileRestarts, kTxCodeError, kMaxFileRestarts},
      {"outside a transfer: nothing", kLinkIdle, kTxCodeChunkSent, 0, kTxCodeChunkSent, 0},
  };
  for (uint32_t n = 0; n < kMaxFileRestarts; ++n) {
    cases.push_back({"mid-file after " + std::to_string(n) + " restarts: start again", kLinkFileTransfer,
                     kTxCodeChunkSent, n, kTxCodeStart, n + 1});
  }
  const auto close = dl::wire({0xB0, kOwn, 0x00, kLogger});
  // A file under way, so that a step past the limit would have a next chunk to send.
  const std::string file = ::testing::TempDir() + "close_frame_table.jpg";
  { std::ofstream(file) << std::string(1000, 'x'); }
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(sornet_set_transfer_file(L, file.c_str(), "close.jpg"), 1);
    sornet_start_activity(L, 1);
    sornet_machine_event(L, link_event::kLinkFree);  // the first chunk
    ASSERT_EQ(L.ctl.transfer_code.load(), kTxCodeChunkSent) << c.legend;
    L.ctl.link_state.store(c.link_state);
    L.ctl.transfer_code.store(c.code);
    L.ctl.restart_count.store(c.restarts);
    L.ctl.waiting.store(1);
    EXPECT_EQ(deliver(L, close), kDispatchResponse) << c.legend;
    EXPECT_EQ(L.ctl.transfer_code.load(), c.code_after) << c.legend;
    EXPECT_EQ(L.ctl.restart_count.load(), c.restarts_after) << c.legend;
    EXPECT_EQ(L.ctl.waiting.load(), 0u) << c.legend;
    if (c.code_after == kTxCodeError) {
      // The failure path: the next step fails the transfer at once, sending nothing.
      L.ctl.transfer_status.store(kTxStatusRunning);
      sornet_machine_event(L, link_event::kLinkFree);
      EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusFailed) << c.legend;
      EXPECT_EQ(L.ctl.link_state.load(), kLinkIdle) << c.legend;
      EXPECT_TRUE(sent_frames(L).empty()) << c.legend;
    }
  }
}

TEST_F(DispatchTest, PleaseWaitReportsActivityEverySecond) {
  EXPECT_EQ(deliver(L, request(1, 161, {3})), kDispatchNothing);
  EXPECT_EQ(g_fx.activity, 3);
  EXPECT_EQ(local->link_activity, 1);
}

}  // namespace
