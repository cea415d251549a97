// Packet dispatch and control messages: device description, hello, link frames, broadcasts,
// please-wait, the table "Public" of camera variables, and the clock request and its answer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

inline constexpr const char* kDeviceDescription =
    "Company=Quarrick Scientific, Inc.;Model=ORVA5;SorCtrlCodes=2 5 7 8 9 10 11 12 13 15 16 17 18 19";
inline constexpr uint32_t kSecondsFrom1970To1990 = 631152000;

// Set-variable results.
inline constexpr uint8_t kVarOk = 0;
inline constexpr uint8_t kVarNotFound = 16;
inline constexpr uint8_t kVarUnsupported = 17;
inline constexpr uint8_t kVarTooLong = 18;

// Value kinds of sornet_set_variable.
enum sornet_value_kind : int { kValueUnsigned = 0, kValueSigned = 1, kValueText = 2, kValueFloat = 3 };

struct sornet_value_t {
  sornet_value_kind kind;
  uint32_t u;
  int32_t s;
  double f;
  std::string_view text;
};

// The date fields of the settings image (settings 400-406).
struct sornet_date_t {
  uint16_t year, month, day, weekday, hour, minute, second;
};

struct sornet_link;

// Handles the frame the frame layer has just accepted: a dispatch result (sornet_state.h).
uint16_t sornet_dispatch(sornet_link& link);
uint8_t sornet_set_variable(sornet_link& link, std::string_view name, const sornet_value_t& value);
// Decodes a set-variable body (from the security code on) and applies it: the result byte, or
// -1 when the message is to be dropped without a reply.
int sornet_set_variable_msg(sornet_link& link, std::span<const uint8_t> body);
void sornet_clock_request(sornet_link& link);
sornet_date_t sornet_time_to_date(uint32_t seconds_since_1990);
// Stores d in the settings image's date fields.
void sornet_set_date(const sornet_date_t& d);
void sornet_date_from_localtime();
int sornet_inform_time(sornet_link& link);
