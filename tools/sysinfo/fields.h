// The named fields of sysinfo and sysinfo_local, for reading and writing them by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sysinfo_fields {

enum class Layout { sysinfo, local };  // the link settings copy has the sysinfo layout
enum class Type { u8, u16, u32, i32, f32, f64, ch, text, ipv4 };

struct Field {
  const char* name;
  Layout layout;
  size_t offset;
  size_t width;
  Type type;
};

std::span<const Field> all();
const Field* find(std::string_view name);
// The value as text: numbers in decimal, IPv4 dotted, texts without their padding.
std::string format(const Field& f, const void* record);
// Stores text into the field; false (with a reason) when it does not fit or does not parse.
bool parse(const Field& f, std::string_view text, void* record, std::string* error);

}  // namespace sysinfo_fields
