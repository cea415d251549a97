// orva-config's requests, its reading of the camera's replies, and its showing and parsing of
// values, on buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "config_proto.h"
#include "link/SN_frame.h"
#include "link_wire.h"

using namespace orva_config;

namespace {

// The numbers can be found again in the expected bytes: 4094 is 0F FE and 0x1234 is 12 34. The
// last field chooses between the full header and the short one.
const Addressing kFull{2, 4094, 0x1234, false};
const Addressing kShort{2, 4094, 0x1234, true};

TEST(ConfigRequest, GetRequestLayoutAndLengths) {
  // Full: 10-byte header to the camera from the tool, security code, first, last; with the two
  // signature bytes that is the 18-byte frame the camera reads both fields from.
  EXPECT_EQ(get_request(kFull, 7, 5, 555),
            (std::vector<uint8_t>{0xA0, 0x02, 0x0F, 0xFE, 0x00, 0x02, 0x0F, 0xFE, 15, 7, 0x12, 0x34, 0x00, 0x05, 0x02, 0x2B}));
  // The short header is F0, type and transaction, 3 bytes in place of 10; the security code and
  // the two setting numbers follow unchanged.
  EXPECT_EQ(get_request(kShort, 7, 1, 3), (std::vector<uint8_t>{0xF0, 15, 7, 0x12, 0x34, 0, 1, 0, 3}));
  EXPECT_EQ(control_request(kShort, 9, Action::commit), (std::vector<uint8_t>{0xF0, 19, 9, 0x12, 0x34, 1}));
  // Each entry travels as a two-byte number, a two-byte length and the value: setting 4 becomes 0
  // 4, 0 2, 0 7. The text entry's length of 2 counts its terminating zero.
  const SetEntry e[] = {{4, {0x00, 0x07}}, {21, {'1', 0}}};
  EXPECT_EQ(set_request(kShort, 1, e), (std::vector<uint8_t>{0xF0, 16, 1, 0x12, 0x34, 0, 4, 0, 2, 0, 7, 0, 21, 0, 2, '1', 0}));
}

TEST(ConfigReply, OnlyTheAnswerToThisRequestIsTaken) {
  // The camera's reply: its link state repeated, to the tool from the camera, type | 0x80.
  const std::vector<uint8_t> reply{0xAF, 0xFE, 0x00, 0x02, 0x0F, 0xFE, 0x00, 0x02, 0x93, 7, 0x01};
  struct Case {
    const char* legend;
    uint8_t type, tran;
    size_t patch_at;
    uint8_t patch;
    bool taken;
  };
  // Patching byte 0 with AF leaves the reply as it was, so in the second and third cases the
  // refusal comes only from the transaction or type asked for. The type byte 0x93 is 19 | 0x80.
  const Case cases[] = {
      {"the answer", 19, 7, 0, 0xAF, true},
      {"an earlier transaction", 19, 8, 0, 0xAF, false},
      {"another message type", 15, 7, 0, 0xAF, false},
      {"from another camera", 19, 7, 7, 0x03, false},
      {"a short frame where a full one is awaited", 19, 7, 0, 0xF0, false},
  };
  for (const Case& c : cases) {
    auto p = reply;
    p[c.patch_at] = c.patch;
    auto body = reply_body(kFull, c.type, c.tran, p);
    EXPECT_EQ(body.has_value(), c.taken) << c.legend;
    if (c.taken) {
      EXPECT_EQ(*body, std::vector<uint8_t>{0x01}) << c.legend;
    }
  }
  EXPECT_EQ(reply_body(kShort, 15, 3, std::vector<uint8_t>{0xF0, 0x8F, 3, 9}), std::vector<uint8_t>{9});
  // This reply ends before its transaction byte, so it must be refused without reading past the
  // end.
  EXPECT_FALSE(reply_body(kShort, 15, 3, std::vector<uint8_t>{0xF0, 0x8F}).has_value());
}

TEST(ConfigReply, GetReplyEntriesAndMalformedOnes) {
  // After the leading six bytes, each entry is a two-byte number, two bytes for access and size,
  // then the value. 40 08 reads as read-only with 8 bytes, 00 01 as writable with 1 byte.
  const std::vector<uint8_t> body{0x01, 0x00, 0x47, 0x00, 0x00, 0x01,
                                  0x00, 0x01, 0x40, 0x08, '2', '.', '4', '.', '1', 0, 0, 0,
                                  0x00, 0x02, 0x40, 0x02, 0x01, 0x02,
                                  0x00, 0x03, 0x00, 0x01, 0x02};
  auto r = parse_get_reply(body);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->more);
  ASSERT_EQ(r->settings.size(), 3u);
  EXPECT_TRUE(r->settings[0].read_only);
  EXPECT_EQ(r->settings[0].size, 8);
  // The value keeps all 8 bytes, but the text shown stops at the first zero, after 5.
  EXPECT_EQ(format_value(r->settings[0]), "2.4.1");
  EXPECT_EQ(format_value(r->settings[1]), "258");  // 2-byte settings travel big-endian
  EXPECT_FALSE(r->settings[2].read_only);
  EXPECT_EQ(format_value(r->settings[2]), "2");

  auto cut = body;
  // One short entry refuses the whole reply; the two complete settings before it are not handed
  // out.
  cut.pop_back();  // setting 3's value byte missing
  EXPECT_FALSE(parse_get_reply(cut).has_value());
  auto lead = body;
  lead[2] = 0x48;
  EXPECT_FALSE(parse_get_reply(lead).has_value());

  // After the first byte come records of three: 00 0D 02 is setting 13 with outcome 2, and 00 01
  // 04 is setting 1 with outcome 4.
  auto set = parse_set_reply(std::vector<uint8_t>{0x01, 0x00, 0x0D, 0x02, 0x00, 0x01, 0x04});
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ((*set)[0].id, 13);
  EXPECT_EQ((*set)[0].outcome, kConfigNoSuchSetting);
  EXPECT_EQ((*set)[1].outcome, kConfigReadOnly);
  EXPECT_FALSE(parse_set_reply(std::vector<uint8_t>{0x01, 0x00, 0x0D}).has_value());
}

TEST(ConfigValues, ShownAndParsedByTheSettingsKind) {
  // The double is copied in the host's own byte order, unlike the big-endian 2-byte numbers.
  // 46.8125 is 46 + 13/16, exact in binary, so the text comes out without rounding digits.
  double lat = 46.8125;
  std::vector<uint8_t> lat_bytes(8);
  std::memcpy(lat_bytes.data(), &lat, 8);
  EXPECT_EQ(format_value({386, 8, false, lat_bytes}), "46.8125");
  EXPECT_EQ(format_value({21, 19, false, {'1', '0', '.', '0', '.', '0', '.', '7', 0}}), "10.0.0.7");
  // An unprintable byte is shown as an escape, while the terminating zero is left out.
  EXPECT_EQ(format_value({30, 41, false, {'a', 0x01, 0}}), "a\\x01");

  struct Case {
    const char* legend;
    uint16_t id;
    const char* text;
    std::vector<uint8_t> value;  // empty: refused
  };
  // 300 is 1 * 256 + 44, hence 01 2C. The overlong address has 19 characters and needs 20 bytes
  // with its terminator, one more than the 19 that setting 21 was given above.
  const Case cases[] = {
      {"2-byte number, big-endian", 4, "300", {0x01, 0x2C}},
      {"hexadecimal", 7, "0x1234", {0x12, 0x34}},
      {"1-byte number", 3, "2", {2}},
      {"too big for 1 byte", 3, "256", {}},
      {"negative", 4, "-1", {}},
      {"not a number", 4, "two", {}},
      {"address text with its terminator", 21, "10.0.0.7", {'1', '0', '.', '0', '.', '0', '.', '7', 0}},
      {"text longer than the setting", 21, "255.255.255.255.255", {}},
      {"unknown setting: a 2-byte number", 13, "1", {0, 1}},
  };
  for (const Case& c : cases) {
    Parsed p = parse_value(c.id, c.text);
    // An error text must be present exactly when the case expects a refusal, so a refusal without
    // a reason fails as well.
    EXPECT_EQ(p.error.empty(), !c.value.empty()) << c.legend << ": " << p.error;
    if (!c.value.empty()) {
      EXPECT_EQ(p.value, c.value) << c.legend;
    }
  }
  // Setting 387 takes a sign, where setting 4 refused one. -120.5 is exact in binary, so comparing
  // with EXPECT_EQ is sound.
  Parsed d = parse_value(387, "-120.5");
  ASSERT_TRUE(d.error.empty());
  double back;
  std::memcpy(&back, d.value.data(), 8);
  EXPECT_EQ(back, -120.5);
}

TEST(ConfigWire, PayloadsSurviveTheLinkFraming) {
  // Sync and quote bytes inside, and a frame split across reads.
  const std::vector<uint8_t> payload{0xF0, 0x8F, 0xBD, 0xBC, 0x00, 0xBD};
  auto wire = encode(payload);
  // The payload has 6 bytes, so the frame must exceed 10: the sync and quote values inside have to
  // be escaped, which adds bytes beyond the fixed framing.
  ASSERT_GT(wire.size(), payload.size() + 4);
  EXPECT_EQ(wire.front(), kSync);
  EXPECT_EQ(wire.back(), kSync);
  Decoder d;
  // Three bytes are no complete frame. The decoder must hold them and join them to the rest, then
  // hand the payload out once only.
  d.feed({wire.data(), 3});
  EXPECT_FALSE(d.next().has_value());
  d.feed({wire.data() + 3, wire.size() - 3});
  EXPECT_EQ(d.next(), payload);
  EXPECT_FALSE(d.next().has_value());
  auto spoiled = encode(payload);
  // Flips one bit just inside the opening sync. The frame still has both its ends, so it is the
  // damaged content that must make the decoder drop it.
  spoiled[1] ^= 0x01;
  d.feed(spoiled);
  EXPECT_FALSE(d.next().has_value());
}

}  // namespace
