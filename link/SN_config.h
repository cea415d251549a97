// Device configuration over the link: the settings image read and written by setting number, and
// the commit, cancel, factory-reset, keep-open and close actions.
#pragma once

#include <cstdint>
#include <span>

struct sornet_link;

// Message types routed here, and the ones answered.
inline constexpr uint32_t kConfigGetSettings = 15;
inline constexpr uint32_t kConfigSetSettings = 16;
inline constexpr uint32_t kConfigControl = 19;
// Seconds of silence after which a configuration period ends without saving.
inline constexpr unsigned kConfigPeriodSeconds = 40;

// Set-settings outcomes.
inline constexpr uint8_t kConfigStored = 1;
inline constexpr uint8_t kConfigNoSuchSetting = 2;
inline constexpr uint8_t kConfigTooLong = 3;  // also: the value reaches past the message's end
inline constexpr uint8_t kConfigReadOnly = 4;

// True for the message types that get an answer (and so may open a configuration period).
constexpr bool sornet_config_answered(uint32_t type) {
  return type == kConfigGetSettings || type == kConfigSetSettings || type == kConfigControl;
}

// Handles the configuration message just received (a short frame, or a full frame of type 15 to
// 19); msg is its body after the header, from the security code on (the dispatcher checked the
// code). 1 when a reply was queued, 0xFFFF when the message is not answered.
uint16_t sornet_device_config(sornet_link& link, std::span<const uint8_t> msg);
// Queues the get-settings reply body for settings first..last, after the reply header.
void sornet_get_settings(sornet_link& link, uint32_t first, uint32_t last);
// Applies the set-settings message msg (from the security code on) and queues its reply body, after the reply header.
void sornet_set_settings(sornet_link& link, std::span<const uint8_t> msg);
