// The configuration tool's side of the device-configuration messages: building the get, set and
// control requests, reading the camera's replies, and showing and parsing setting values. Pure:
// no port, no clock, so every rule is testable on buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/External_Calls.h"
#include "link/SN_config.h"

namespace orva_config {


// Control actions and the reply byte the camera answers each with.
enum class Action : uint8_t { commit = 1, cancel = 2, factory_reset = 3, keep_open = 4, close = 5 };
uint8_t expected_reply(Action a);
// What a person reads once the camera confirmed the action.
const char* action_message(Action a);

// The text of an outcome code, unknown codes included.
std::string outcome_message(uint8_t outcome);

// Who talks to whom, and in which frames.
struct Addressing {
  uint16_t camera = 2;     // the camera's node address (physical and node)
  uint16_t own = 4094;     // this tool's address, where the camera sends its replies
  uint16_t security = 0;   // the camera's security code setting
  bool short_frames = false;
};

// Request payloads (frame bytes before the signature).
std::vector<uint8_t> get_request(const Addressing& a, uint8_t tran, uint16_t first, uint16_t last);
struct SetEntry {
  uint16_t id;
  std::vector<uint8_t> value;
};
std::vector<uint8_t> set_request(const Addressing& a, uint8_t tran, std::span<const SetEntry> entries);
std::vector<uint8_t> control_request(const Addressing& a, uint8_t tran, Action action);

// The body of the reply to a request of type `type` sent with transaction number tran: nullopt when
// the payload is not that reply (another type, transaction, sender or frame kind).
std::optional<std::vector<uint8_t>> reply_body(const Addressing& a, uint8_t type, uint8_t tran,
                                               std::span<const uint8_t> payload);

// One setting as the get-settings reply carries it.
struct Setting {
  uint16_t id;
  uint16_t size;
  bool read_only;
  std::vector<uint8_t> value;  // as sent: 2- and 4-byte settings big-endian, others as stored
};
struct GetReply {
  bool more;  // the camera stopped before the last setting asked for
  std::vector<Setting> settings;
};
// nullopt when the body is malformed (wrong lead bytes, an entry cut short).
std::optional<GetReply> parse_get_reply(std::span<const uint8_t> body);

struct Outcome {
  uint16_t id;
  uint8_t outcome;
};
std::optional<std::vector<Outcome>> parse_set_reply(std::span<const uint8_t> body);

// The name of a setting where the settings table gives one, else "".
std::string_view setting_name(uint16_t id);
// The value for a person: texts and addresses as text, numbers as numbers.
std::string format_value(const Setting& s);
// The value bytes that store text into setting id, as the set-settings message carries them; an
// error text when it does not parse or fit.
struct Parsed {
  std::vector<uint8_t> value;
  std::string error;
};
Parsed parse_value(uint16_t id, std::string_view text);

}  // namespace orva_config
