// Device configuration over in-memory records: get, set and control messages in short and full
// frames, the reply headers, the configuration period, and the bounds of the set-settings parse.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "link/External_Calls.h"
#include "link/SN_config.h"
#include "link/SORNET_Buffer.h"
#include "link_test_util.h"

using namespace link_test;

namespace {

std::vector<std::string> g_events;  // what the peers were asked, in order
int g_save_result = 0;

// Peers that record what they were asked.
constexpr sornet_peer_ops_t kPeers = {[] { return 0; },
                                      [](int, int len) { return len; },
                                      [] { g_events.push_back("update_time"); return 0; },
                                      [] { g_events.push_back("reload"); },
                                      [] { g_events.push_back("save"); return g_save_result; },
                                      [] { g_events.push_back("defaults"); },
                                      [](unsigned) {}};

class ConfigTest : public ::testing::Test {
 public:
  void SetUp() override {
    fresh_link(slot);
    g_events.clear();
    link_copy = std::make_unique<sysinfo_t>();
    L.sysinfo = link_copy.get();
    L.peer = kPeers;
    std::lock_guard lock(settings_mutex());
    settings_image_t& im = settings_image();
    std::memcpy(im.fw_version, "2.4.1\0\0", 8);
    im.serial_number = 0x0102;
    im.SN_sornetport = 2;
    im.SN_sornetaddr = kOwn;
    im.SN_rs485baudrate = 0;
    std::memset(settings_find(30)->var, 0, settings_find(30)->size);
  }

  static std::vector<uint8_t> short_msg(uint8_t type, std::vector<uint8_t> fields, uint16_t security = kSecurity) {
    std::vector<uint8_t> b{0xF3, type, 42, static_cast<uint8_t>(security >> 8), static_cast<uint8_t>(security)};
    b.insert(b.end(), fields.begin(), fields.end());
    return dl::wire(b);
  }
  static std::vector<uint8_t> full_msg(uint8_t type, std::vector<uint8_t> fields) {
    std::vector<uint8_t> b{kSecurity >> 8, kSecurity & 0xFF};
    b.insert(b.end(), fields.begin(), fields.end());
    return request(0, type, b, 42);
  }
  // The one frame the camera queued (its bytes, signature left off).
  std::vector<uint8_t> reply() {
    auto frames = sent_frames(L);
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1) return {};
    EXPECT_TRUE(frames[0].signature_ok);
    return {frames[0].bytes.begin(), frames[0].bytes.end() - 2};
  }
  static std::vector<uint8_t> body_of(const std::vector<uint8_t>& r, size_t header) {
    return r.size() < header ? std::vector<uint8_t>{} : std::vector<uint8_t>(r.begin() + header, r.end());
  }
  uint32_t flags() { return L.ctl.link_flags.load(); }

  std::unique_ptr<sysinfo_t> link_copy;
  std::optional<sornet_link> slot;
  sornet_link& L = slot.emplace();
};

TEST_F(ConfigTest, GetSettingsOneToThreeInAShortFrame) {
  // Short frame of length 11 (signature included): first in bytes 5-6, last in 7-8.
  ASSERT_EQ(deliver(L, short_msg(15, {0x00, 0x01, 0x00, 0x03})), kDispatchReply);
  auto r = reply();
  const std::vector<uint8_t> expect{0xF3, 0x8F, 42,                                      // reply header
                                    0x01, 0x00, 0x47, 0x00, 0x00, 0x01,                 // lead, more = 1
                                    0x00, 0x01, 0x40, 0x08, '2', '.', '4', '.', '1', 0, 0, 0,
                                    0x00, 0x02, 0x40, 0x02, 0x01, 0x02,                 // big-endian
                                    0x00, 0x03, 0x00, 0x01, 0x02};
  EXPECT_EQ(r, expect);
  EXPECT_EQ(g_events, std::vector<std::string>{"reload"});  // the period starts from FRAM's settings
  EXPECT_EQ(flags(), kFlagConfigPeriod);
}

TEST_F(ConfigTest, GetSettingsRangeFromTheFrameLength) {
  struct Case {
    const char* legend;
    std::vector<uint8_t> wire;
    size_t header;
    uint16_t first_id, last_id;
    uint8_t more;
    size_t last_size;  // of the last entry's value, when the range has a last setting
  };
  const Case cases[] = {
      {"short, 9 bytes: 0x8005 asks from setting 6 to the end", short_msg(15, {0x80, 0x05}), 3, 6, 0, 1, 0},
      {"full, 16 bytes: first only", full_msg(15, {0x00, 0x04}), 10, 4, 0, 1, 0},
      {"full, 18 bytes: 0x8005 to 7", full_msg(15, {0x80, 0x05, 0x00, 0x07}), 10, 6, 7, 1, 2},
      {"full, 18 bytes: last 555", full_msg(15, {0x02, 0x2B, 0x02, 0x2B}), 10, 555, 555, 0, 1},
      {"any other length: everything", short_msg(15, {0x00}), 3, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(deliver(L, c.wire), kDispatchReply) << c.legend;
    auto b = body_of(reply(), c.header);
    ASSERT_GT(b.size(), 10u) << c.legend;
    EXPECT_EQ(b[5], c.more) << c.legend;
    EXPECT_EQ((b[6] << 8) | b[7], c.first_id) << c.legend;
    if (c.last_id != 0) {
      // The last entry: its number and size field, then its value.
      const size_t at = b.size() - c.last_size - 4;
      EXPECT_EQ((b[at] << 8) | b[at + 1], c.last_id) << c.legend;
      EXPECT_EQ((b[at + 2] << 8) | b[at + 3], c.last_size) << c.legend;
    }
  }
}

TEST_F(ConfigTest, FullFrameReplyHeaderAnswersTheSender) {
  ASSERT_EQ(deliver(L, full_msg(19, {4})), kDispatchReply);
  auto r = reply();
  // Link state of the request (10) repeated, to its sender from the own address, hi_proto 0,
  // type | 0x80, its transaction number; then the keep-open answer 6.
  const std::vector<uint8_t> expect{0xA0, kLogger, 0x00, kOwn, 0x00, kLogger, 0x00, kOwn, 0x93, 42, 6};
  EXPECT_EQ(r, expect);
}

TEST_F(ConfigTest, GetSettingsReplyKeepsItsSizeRule) {
  // The whole table asked for: entries stop once the reply holds more than 255 bytes, and the
  // more byte says so; asking on from the next number goes on where it stopped.
  ASSERT_EQ(deliver(L, full_msg(15, {0x00, 0x01, 0x02, 0x2B})), kDispatchReply);
  auto r = reply();
  ASSERT_GT(r.size(), 16u);
  EXPECT_EQ(r[15], 1) << "more";
  // Walk the entries: every one starts while the reply is at most 255 bytes long.
  size_t pos = 16, last_start = 0;
  uint16_t last_id = 0;
  while (pos < r.size()) {
    last_start = pos;
    last_id = static_cast<uint16_t>((r[pos] << 8) | r[pos + 1]);
    pos += 4 + (((r[pos + 2] << 8) | r[pos + 3]) & 0x3FFF);
  }
  EXPECT_EQ(pos, r.size());
  EXPECT_LE(last_start, 255u);
  EXPECT_GT(r.size(), 255u);
  ASSERT_EQ(deliver(L, full_msg(15, {static_cast<uint8_t>(0x80 | (last_id >> 8)), static_cast<uint8_t>(last_id), 0x02, 0x2B})),
            kDispatchReply);
  auto next = reply();
  ASSERT_GT(next.size(), 18u);
  const uint16_t next_id = static_cast<uint16_t>((next[16] << 8) | next[17]);
  EXPECT_GT(next_id, last_id);
  std::lock_guard lock(settings_mutex());
  for (uint32_t n = last_id + 1u; n < next_id; ++n) EXPECT_EQ(settings_find(n), nullptr) << n;
}

// From setting 73 a short frame's reply reaches exactly 255 bytes after one entry: the entry that
// starts there is still added (only more than 255 bytes stops the walk), and the walk ends after it.
TEST_F(ConfigTest, GetSettingsEntryStartingAtTheLimitIsIncluded) {
  ASSERT_EQ(deliver(L, short_msg(15, {0x00, 73})), kDispatchReply);
  auto r = reply();
  ASSERT_GT(r.size(), 9u);
  EXPECT_EQ(r[8], 1) << "more";
  std::vector<size_t> starts;
  for (size_t pos = 9; pos + 4 <= r.size(); pos += 4 + (((r[pos + 2] << 8) | r[pos + 3]) & 0x3FFF)) starts.push_back(pos);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.back(), 255u) << "the last entry starts at the limit";
  EXPECT_GT(r.size(), 255u);
}

TEST_F(ConfigTest, SetSettingsOutcomes) {
  struct Case {
    const char* legend;
    std::vector<uint8_t> entry;
    uint8_t outcome;
  };
  const Case cases[] = {
      {"read-only serial number", {0x00, 0x02, 0x00, 0x02, 0x55, 0x55}, kConfigReadOnly},
      {"no setting 13", {0x00, 0x0D, 0x00, 0x02, 0x00, 0x01}, kConfigNoSuchSetting},
      {"3 bytes for a 2-byte setting", {0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x07}, kConfigTooLong},
      {"2-byte setting, big-endian", {0x00, 0x04, 0x00, 0x02, 0x01, 0x2C}, kConfigStored},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(deliver(L, short_msg(16, c.entry)), kDispatchReply) << c.legend;
    auto b = body_of(reply(), 3);
    EXPECT_EQ(b, (std::vector<uint8_t>{0x01, c.entry[0], c.entry[1], c.outcome})) << c.legend;
  }
  std::lock_guard lock(settings_mutex());
  EXPECT_EQ(settings_image().serial_number, 0x0102);
  EXPECT_EQ(settings_image().SN_sornetaddr, 300);
}

TEST_F(ConfigTest, SetSettingsEntriesAreIndependentAndTextsFilled) {
  // Setting 30 is a 41-byte text: "ab" fills the rest with its last byte, a terminated text with 0.
  ASSERT_EQ(deliver(L, short_msg(16, {0x00, 0x1E, 0x00, 0x02, 'a', 'b',            // stored
                                   0x00, 0x01, 0x00, 0x01, 'x',                  // read-only
                                   0x00, 0x09, 0x00, 0x01, 0x03})),              // stored
            kDispatchReply);
  EXPECT_EQ(body_of(reply(), 3), (std::vector<uint8_t>{0x01, 0, 30, 1, 0, 1, 4, 0, 9, 1}));
  std::lock_guard lock(settings_mutex());
  const auto* t = static_cast<const char*>(settings_find(30)->var);
  EXPECT_EQ(std::string(t, 41), "ab" + std::string(39, 'b'));
  EXPECT_EQ(settings_image().SN_rs232baudrate, 3);
}

TEST_F(ConfigTest, SetSettingsValuePastTheEndStoresNothing) {
  // Setting 30 takes 41 bytes; length 10 with 2 value bytes in the message: outcome 3, nothing
  // stored, the run ends.
  ASSERT_EQ(deliver(L, short_msg(16, {0x00, 0x1E, 0x00, 0x0A, 'a', 'b', 0x00, 0x04, 0x00})), kDispatchReply);
  EXPECT_EQ(body_of(reply(), 3), (std::vector<uint8_t>{0x01, 0, 30, kConfigTooLong}));
  // Only the number left: its length would be read from the signature bytes.
  ASSERT_EQ(deliver(L, short_msg(16, {0x00, 0x09, 0x00, 0x01, 0x04, 0x00, 0x08})), kDispatchReply);
  EXPECT_EQ(body_of(reply(), 3), (std::vector<uint8_t>{0x01, 0, 9, 1, 0, 8, kConfigTooLong}));
  std::lock_guard lock(settings_mutex());
  EXPECT_EQ(static_cast<const char*>(settings_find(30)->var)[0], '\0');
  EXPECT_EQ(settings_image().SN_rs485baudrate, 0);
  EXPECT_EQ(settings_image().SN_rs232baudrate, 4);
}

TEST_F(ConfigTest, WrittenSecretIsNeverSentBack) {
  // Setting 119 is stored on FRAM but never read back: a get shows it empty.
  ASSERT_EQ(deliver(L, short_msg(16, {0x00, 0x77, 0x00, 0x03, 'p', 'w', 0})), kDispatchReply);
  EXPECT_EQ(body_of(reply(), 3), (std::vector<uint8_t>{0x01, 0x00, 0x77, kConfigStored}));
  ASSERT_EQ(deliver(L, short_msg(15, {0x00, 0x77, 0x00, 0x77})), kDispatchReply);
  std::vector<uint8_t> expect{0x01, 0x00, 0x47, 0x00, 0x00, 0x01, 0x00, 0x77, 0x00, 33};
  expect.resize(expect.size() + 33, 0);
  EXPECT_EQ(body_of(reply(), 3), expect);
  std::lock_guard lock(settings_mutex());
  EXPECT_STREQ(static_cast<const char*>(settings_find(119)->var), "pw");  // still saved on commit
}

TEST_F(ConfigTest, HourThenCommitSetsTheClockBeforeSaving) {
  ASSERT_EQ(deliver(L, short_msg(16, {0x01, 0x94, 0x00, 0x02, 0x00, 13})), kDispatchReply);  // 404 = 13
  EXPECT_EQ(body_of(reply(), 3), (std::vector<uint8_t>{0x01, 0x01, 0x94, 1}));
  EXPECT_EQ(flags(), kFlagConfigPeriod | kFlagClockChanged);
  ASSERT_EQ(deliver(L, short_msg(19, {1})), kDispatchReply);
  EXPECT_EQ(body_of(reply(), 3), std::vector<uint8_t>{1});
  EXPECT_EQ(g_events, (std::vector<std::string>{"reload", "update_time", "save"}));
  EXPECT_EQ(link_copy->time_to_set[2], 13);  // hour, before system_server was asked
  EXPECT_EQ(flags(), kFlagRestartWhenIdle);  // the period ends; the daemon restarts when idle
}

TEST_F(ConfigTest, ControlActions) {
  struct Case {
    const char* legend;
    uint8_t action;
    int reply;  // -1: none
    std::vector<std::string> events;
    uint32_t flags;
  };
  const Case cases[] = {
      {"commit without a date change", 1, 1, {"reload", "save"}, kFlagRestartWhenIdle},
      {"cancel reloads, the period goes on", 2, 3, {"reload", "reload"}, kFlagConfigPeriod},
      {"factory reset", 3, 5, {"reload", "defaults"}, kFlagConfigPeriod},
      {"keep open", 4, 6, {"reload"}, kFlagConfigPeriod},
      {"close ends the period", 5, 4, {"reload"}, 0},
      {"unknown action: no answer, no period", 9, -1, {"reload"}, 0},
  };
  for (const Case& c : cases) {
    fresh_link(slot).sysinfo = link_copy.get();
    L.peer = kPeers;
    g_events.clear();
    const uint16_t want = c.reply < 0 ? kDispatchNothing : kDispatchReply;
    ASSERT_EQ(deliver(L, short_msg(19, {c.action})), want) << c.legend;
    if (c.reply >= 0) {
      EXPECT_EQ(body_of(reply(), 3), std::vector<uint8_t>{static_cast<uint8_t>(c.reply)}) << c.legend;
    }
    if (c.reply < 0) {
      EXPECT_TRUE(sent_frames(L).empty()) << c.legend;
    }
    EXPECT_EQ(g_events, c.events) << c.legend;
    EXPECT_EQ(flags(), c.flags) << c.legend;
  }
}

TEST_F(ConfigTest, FailedSaveIsNotConfirmed) {
  g_save_result = -1;
  EXPECT_EQ(deliver(L, short_msg(19, {1})), kDispatchNothing);
  g_save_result = 0;
  EXPECT_TRUE(sent_frames(L).empty());
  EXPECT_EQ(flags() & kFlagRestartWhenIdle, 0u);
}

TEST_F(ConfigTest, UnansweredMessagesOpenNoPeriod) {
  struct Case {
    const char* legend;
    std::vector<uint8_t> wire;
  };
  const Case cases[] = {
      {"full frame of type 17", full_msg(17, {0x00, 0x01})},
      {"full frame of type 18", full_msg(18, {0x00, 0x01})},
      {"short frame of type 17", short_msg(17, {})},
      {"short frame of type 20", short_msg(20, {0x00, 0x01})},
      {"short frame of type 7", short_msg(7, {})},
      {"wrong security code", short_msg(15, {0x00, 0x01}, kSecurity ^ 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deliver(L, c.wire), kDispatchNothing) << c.legend;
    EXPECT_TRUE(sent_frames(L).empty()) << c.legend;
    EXPECT_EQ(flags(), 0u) << c.legend;
    EXPECT_TRUE(g_events.empty()) << c.legend;
  }
}

TEST_F(ConfigTest, PeriodEndsAfterFortySecondsOfSilence) {
  manual_clock clock;
  clock.attach(L);
  // Ten set-settings messages 30 s apart keep the period open, and reload nothing after the first.
  for (uint8_t k = 0; k < 10; ++k) {
    ASSERT_EQ(deliver(L, short_msg(16, {0x00, 0x04, 0x00, 0x02, 0x00, static_cast<uint8_t>(100 + k)})), kDispatchReply);
    sornet_loop_once(L);
    clock.advance(30000);
    sornet_loop_once(L);
    ASSERT_EQ(flags(), kFlagConfigPeriod) << k;
    EXPECT_EQ(L.ctl.idle.load(), 0u) << k;
  }
  EXPECT_EQ(g_events, std::vector<std::string>{"reload"});
  clock.advance(9000);  // 39 s after the last message
  sornet_loop_once(L);
  EXPECT_EQ(flags(), kFlagConfigPeriod);
  clock.advance(1000);
  sornet_loop_once(L);
  EXPECT_EQ(flags(), 0u);
  EXPECT_EQ(L.ctl.idle.load(), 1u);
  // Nothing was saved; the next period starts from the stored settings again.
  ASSERT_EQ(deliver(L, short_msg(15, {0x00, 0x04, 0x00, 0x04})), kDispatchReply);
  EXPECT_EQ(g_events, (std::vector<std::string>{"reload", "reload"}));
}

// On a shared RS-485 line a camera takes configuration only when it is addressed to it or
// broadcast, and never from a short frame, which names no node; on RS-232 (a technician's tool on
// a point-to-point line) every one is taken, as always.
TEST_F(ConfigTest, ConfigurationTakenOnlyWhenAddressedOnRs485) {
  struct Case {
    const char* legend;
    uint8_t port;
    bool short_frame;
    uint16_t dst;
    bool taken;
  };
  const Case cases[] = {
      {"RS-485, full frame for this node", 1, false, kOwn, true},
      {"RS-485, full frame broadcast", 1, false, kBroadcastAddr, true},
      {"RS-485, full frame for node 7", 1, false, 7, false},
      {"RS-485, short frame", 1, true, 0, false},
      {"RS-232, full frame for node 7", 2, false, 7, true},
      {"RS-232, short frame", 2, true, 0, true},
  };
  const std::vector<uint8_t> set6{kSecurity >> 8, kSecurity & 0xFF, 0x00, 0x06, 0x00, 0x01, 0x09};  // comm delay 9
  for (const Case& c : cases) {
    SetUp();
    L.com_port.store(c.port);
    uint8_t& comm_delay = *static_cast<uint8_t*>(settings_find(6)->var);
    comm_delay = 0;
    std::vector<uint8_t> wire;
    if (c.short_frame) {
      std::vector<uint8_t> b{0xF3, 16, 42};
      b.insert(b.end(), set6.begin(), set6.end());
      wire = dl::wire(b);
    } else {
      wire = request(0, 16, set6, 42, c.dst);
    }
    const int r = deliver(L, wire);
    EXPECT_EQ(r, c.taken ? kDispatchReply : kDispatchNothing) << c.legend;
    EXPECT_EQ(comm_delay, c.taken ? 9 : 0) << c.legend;
    EXPECT_EQ((flags() & kFlagConfigPeriod) != 0, c.taken) << c.legend << ": the period";
    EXPECT_EQ(sornet_tx_queued(L) != 0, c.taken) << c.legend << ": the reply";
    sornet_tx_discard(L);
  }
}

}  // namespace
