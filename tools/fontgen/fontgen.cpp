// fontgen: renders the eight bitmap fonts of capture/render from two scalable fonts of the same
// metrics and writes them as C++ tables (capture/render/font_data.cpp). The output depends only on
// the two font files and the FreeType version, so running it again gives the same tables.
//
//   fontgen SANS.ttf MONO.ttf OUTPUT.cpp
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Override {
  uint8_t ch;
  std::array<uint8_t, 4> width;  // by size index
};

// Widths the camera's layouts depend on; the rest follow the rendered glyphs.
const std::array<Override, 16> kArialWidths = {{
    {' ', {3, 4, 6, 9}},   {'0', {6, 9, 12, 18}}, {'1', {6, 9, 12, 18}}, {'2', {6, 9, 12, 18}},
    {'3', {6, 9, 12, 18}}, {'4', {6, 9, 12, 18}}, {'5', {6, 9, 12, 18}}, {'6', {6, 9, 12, 18}},
    {'7', {6, 9, 12, 18}}, {'8', {6, 9, 12, 18}}, {'9', {6, 9, 12, 18}}, {'W', {10, 15, 21, 32}},
    {'.', {3, 4, 6, 9}},   {':', {3, 4, 6, 9}},   {'-', {4, 5, 7, 11}},  {'+', {6, 9, 12, 19}},
}};
constexpr Override kArialPercent = {'%', {10, 14, 19, 28}};

struct FontRecipe {
  const char* name;   // C++ identifier stem
  int face;           // 0 sans (Arial), 1 mono (Courier_New)
  int size_index;
  int points;
  int fixed_width;    // 0: proportional
  int height;
};

constexpr std::array<FontRecipe, 8> kFonts = {{
    {"Arial8", 0, 0, 8, 0, 14},
    {"Arial12", 0, 1, 12, 0, 18},
    {"Arial16", 0, 2, 16, 0, 24},
    {"Arial24", 0, 3, 24, 0, 36},
    {"CourierNew8", 1, 0, 8, 7, 14},
    {"CourierNew12", 1, 1, 12, 10, 18},
    {"CourierNew16", 1, 2, 16, 13, 23},
    {"CourierNew24", 1, 3, 24, 19, 36},
}};

// Windows code page 1252 for 0x80..0x9F; 0 marks an unassigned code (drawn as the missing-glyph box).
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Storage code of each character: the apostrophe sits at 0x21, '!'..'&' one code higher.
std::array<uint8_t, 256> code_map() {
  std::array<uint8_t, 256> m{};
  for (int c = 0; c < 256; ++c) m[c] = static_cast<uint8_t>(c);
  for (int c = 0x21; c <= 0x26; ++c) m[c] = static_cast<uint8_t>(c + 1);
  m[0x27] = 0x21;
  return m;
}

struct Glyphs {
  std::vector<uint8_t> bitmap;
  std::array<uint8_t, 256> width{};
  std::array<uint32_t, 256> offset{};
};

bool render_font(FT_Face face, const FontRecipe& font, Glyphs& out) {
  // Point sizes at 96 dpi: the pixel scale the fixed widths and the listed widths come from.
  if (FT_Set_Char_Size(face, 0, font.points * 64, 96, 96) != 0) return false;
  const double asc = face->size->metrics.ascender / 64.0;
  const double desc = -face->size->metrics.descender / 64.0;
  const int baseline = static_cast<int>(std::lround(font.height * asc / (asc + desc)));

  const std::array<uint8_t, 256> map = code_map();
  std::array<int, 256> char_of_store{};
  for (int c = 0; c < 256; ++c) char_of_store[map[c]] = c;

  FT_UInt space = FT_Get_Char_Index(face, ' ');
  if (FT_Load_Glyph(face, space, FT_LOAD_TARGET_MONO) != 0) return false;
  const int space_advance = static_cast<int>((face->glyph->advance.x + 32) >> 6);

  uint32_t offset = 0;
  for (int s = 0; s < 256; ++s) {
    const int c = char_of_store[s];
    FT_UInt index = 0;
    bool blank = c < 0x20;
    if (!blank) {
      uint32_t cp = static_cast<uint32_t>(c);
      if (c >= 0x80 && c < 0xA0) cp = kCp1252High[c - 0x80];
      index = (c == 0x7F || cp == 0) ? 0 : FT_Get_Char_Index(face, cp);
    }
    int advance = space_advance;
    bool have_bitmap = false;
    if (!blank) {
      if (FT_Load_Glyph(face, index, FT_LOAD_TARGET_MONO) != 0) return false;
      if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO) != 0) return false;
      advance = static_cast<int>((face->glyph->advance.x + 32) >> 6);
      have_bitmap = true;
    }
    int w = font.fixed_width;
    if (w == 0) {
      w = advance > 0 ? advance : 1;
      for (const Override& o : kArialWidths)
        if (o.ch == c) w = o.width[font.size_index];
      if (c == kArialPercent.ch) w = kArialPercent.width[font.size_index];
      if (c < 0x20) w = kArialWidths[0].width[font.size_index];
    }
    if (w > 255) return false;
    out.width[s] = static_cast<uint8_t>(w);
    out.offset[s] = offset;

    const int row_bytes = (w + 7) / 8;
    std::vector<uint8_t> cell(static_cast<size_t>(row_bytes) * font.height, 0);
    if (have_bitmap) {
      const FT_Bitmap& bm = face->glyph->bitmap;
      // Centre the glyph's advance in the cell: fixed cells and the few widened widths.
      const int x0 = face->glyph->bitmap_left + (w - advance) / 2;
      const int y0 = baseline - face->glyph->bitmap_top;
      for (unsigned r = 0; r < bm.rows; ++r) {
        const int y = y0 + static_cast<int>(r);
        if (y < 0 || y >= font.height) continue;
        const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
        for (unsigned k = 0; k < bm.width; ++k) {
          const int x = x0 + static_cast<int>(k);
          if (x < 0 || x >= w) continue;
          if (src[k / 8] & (0x80 >> (k % 8)))
            cell[static_cast<size_t>(y) * row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
      }
    }
    out.bitmap.insert(out.bitmap.end(), cell.begin(), cell.end());
    offset += static_cast<uint32_t>(cell.size());
  }
  return true;
}

// The font's version string (name table), ASCII only; the tables depend on it.
std::string font_version(FT_Face face) {
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName name;
    if (FT_Get_Sfnt_Name(face, i, &name) != 0 || name.name_id != TT_NAME_ID_VERSION_STRING) continue;
    std::string out;
    // Windows names are UTF-16BE, Macintosh ones single-byte: keep the printable ASCII either way.
    const bool wide = name.platform_id == TT_PLATFORM_MICROSOFT;
    for (FT_UInt k = wide ? 1 : 0; k < name.string_len; k += wide ? 2 : 1)
      if (name.string[k] >= 0x20 && name.string[k] < 0x7F && (!wide || name.string[k - 1] == 0))
        out += static_cast<char>(name.string[k]);
    if (!out.empty()) return out;
  }
  return "unknown version";
}

void write_bytes(FILE* f, const char* type, const std::string& name, const uint8_t* data, size_t n) {
  std::fprintf(f, "const %s %s[%zu] = {", type, name.c_str(), n);
  for (size_t i = 0; i < n; ++i) std::fprintf(f, "%s0x%02x,", i % 16 == 0 ? "\n    " : " ", data[i]);
  std::fprintf(f, "\n};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fontgen SANS.ttf MONO.ttf OUTPUT.cpp\n");
    return 2;
  }
  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) {
    std::fprintf(stderr, "fontgen: cannot start FreeType\n");
    return 1;
  }
  std::array<FT_Face, 2> faces{};
  for (int i = 0; i < 2; ++i) {
    if (FT_New_Face(lib, argv[1 + i], 0, &faces[i]) != 0) {
      std::fprintf(stderr, "fontgen: cannot open font %s\n", argv[1 + i]);
      return 1;
    }
  }
  std::array<Glyphs, kFonts.size()> glyphs;
  for (size_t i = 0; i < kFonts.size(); ++i) {
    if (!render_font(faces[kFonts[i].face], kFonts[i], glyphs[i])) {
      std::fprintf(stderr, "fontgen: cannot render %s\n", kFonts[i].name);
      return 1;
    }
  }

  const std::string tmp = std::string(argv[3]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "fontgen: cannot write %s\n", tmp.c_str());
    return 1;
  }
  FT_Int major = 0, minor = 0, patch = 0;
  FT_Library_Version(lib, &major, &minor, &patch);
  std::fprintf(f,
               "// Generated by tools/fontgen (FreeType %d.%d.%d) from %s %s %s and %s %s %s; do not edit.\n"
               "// Source fonts under the SIL Open Font License 1.1.\n"
               "// Glyph bitmaps of the eight fonts in stored code order, with widths and offsets.\n"
               "#include \"capture/render/fonts.h\"\n\n"
               "namespace {\n\n",
               major, minor, patch, faces[0]->family_name, faces[0]->style_name, font_version(faces[0]).c_str(),
               faces[1]->family_name, faces[1]->style_name, font_version(faces[1]).c_str());
  const std::array<uint8_t, 256> map = code_map();
  write_bytes(f, "uint8_t", "kCodeMap", map.data(), map.size());
  for (size_t i = 0; i < kFonts.size(); ++i) {
    const std::string stem = std::string("k") + kFonts[i].name;
    write_bytes(f, "uint8_t", stem + "Bitmap", glyphs[i].bitmap.data(), glyphs[i].bitmap.size());
    if (kFonts[i].fixed_width == 0)
      write_bytes(f, "uint8_t", stem + "Widths", glyphs[i].width.data(), glyphs[i].width.size());
    std::fprintf(f, "const uint32_t %sOffsets[256] = {", stem.c_str());
    for (int c = 0; c < 256; ++c) std::fprintf(f, "%s%u,", c % 8 == 0 ? "\n    " : " ", glyphs[i].offset[c]);
    std::fprintf(f, "\n};\n\n");
    std::fprintf(f, "const FontDescriptor %s = {%d, %d, 0, %sBitmap, kCodeMap, %s, %sOffsets, {0, 0}};\n\n",
                 stem.c_str(), kFonts[i].fixed_width, kFonts[i].height, stem.c_str(),
                 kFonts[i].fixed_width == 0 ? (stem + "Widths").c_str() : "nullptr", stem.c_str());
  }
  std::fprintf(f,
               "}  // namespace\n\n"
               "const FontEntry kFontStore[kFontFaces][kFontSizes] = {\n"
               "    {{8, \"Arial_8_n_nnnn_0_n\", &kArial8},\n"
               "     {12, \"Arial_12_n_nnnn_0_n\", &kArial12},\n"
               "     {16, \"Arial_16_n_nnnn_0_n\", &kArial16},\n"
               "     {24, \"Arial_24_n_nnnn_0_n\", &kArial24}},\n"
               "    {{8, \"Courier_New_8_n_nnnn_0_n\", &kCourierNew8},\n"
               "     {12, \"Courier_New_12_n_nnnn_0_n\", &kCourierNew12},\n"
               "     {16, \"Courier_New_16_n_nnnn_0_n\", &kCourierNew16},\n"
               "     {24, \"Courier_New_24_n_nnnn_0_n\", &kCourierNew24}},\n"
               "};\n");
  const bool ok = std::fclose(f) == 0 && std::rename(tmp.c_str(), argv[3]) == 0;
  for (FT_Face face : faces) FT_Done_Face(face);
  FT_Done_FreeType(lib);
  if (!ok) {
    std::fprintf(stderr, "fontgen: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
