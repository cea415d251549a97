// Bitmap font store: two faces ("Arial", "Courier_New") in sizes 8, 12, 16 and 24, all 256 codes.
#pragma once

#include <cstdint>

// A glyph of width w and height h is h rows of ceil(w / 8) bytes, most significant bit leftmost,
// set bit = ink. Glyphs follow one another in stored code order; offsets[c] is where code c starts.
struct FontDescriptor {
  uint8_t fixed_width;  // 0: proportional, widths[] holds the width per code
  uint8_t height;
  uint16_t reserved;
  const uint8_t* bitmap;
  const uint8_t* code_map;  // storage code of each character
  const uint8_t* widths;    // null for fixed-width fonts
  const uint32_t* offsets;
  uint32_t reserved2[2];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(FontDescriptor) == 28);
#endif

inline constexpr int kFontFaces = 2;
inline constexpr int kFontSizes = 4;

struct FontEntry {
  uint8_t size;
  const char* label;
  const FontDescriptor* font;
};

// Indexed [face][size index]: face 0 "Arial", 1 "Courier_New"; size index 0..3 = 8, 12, 16, 24.
extern const FontEntry kFontStore[kFontFaces][kFontSizes];
