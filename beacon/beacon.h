// lanbeacon's pieces that need no network: command line, description file name and text, URLs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kDescBase = "tvdevicedesc";
inline constexpr const char* kWebDir = "/var/www/";
inline constexpr size_t kDescNameMax = 49;
inline constexpr int kAdvertExpiry = 360;
inline constexpr const char* kManufacturerUrl = "http://www.quarrick.example/";

enum class BeaconMode { kDefault, kInterface, kAddress };

struct beacon_args {
  BeaconMode mode = BeaconMode::kDefault;
  bool no_arguments = false;   // started with no argument at all
  const char* iface = nullptr;     // -i
  const char* address = nullptr;   // -a
};

// Parses the command line with the option string ":i:a:". Returns 0, or -1 for the usage line:
// an unknown option, an option without its value, or -i together with -a.
int beacon_parse_args(int argc, char* const argv[], beacon_args* out);

// "tvdevicedesc_<iface>.xml" with an interface, else "tvdevicedesc.xml".
std::string beacon_desc_name(const char* iface);

// The device description: fixed header, friendly name, UDN, serial and model number, fixed trailer.
std::string beacon_description(uint16_t serial_number, std::string_view model_text, const char* iface);

// "http://<host>:<port>/<desc_name>".
std::string beacon_desc_url(std::string_view host, int port, std::string_view desc_name);

// First IPv4 address of the named interface as dotted text into out; 0, or -1 when it has none.
int beacon_iface_address(const char* iface, char* out, size_t out_len);
