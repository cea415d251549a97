// Text renderer: bitmap-font glyphs written pixel by pixel into an interleaved 4:2:2 picture.
#include "capture/render/text_render.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/render/render_alloc.h"
#include "capture/render/render_log.h"
#include "capture/render/still_picture.h"

RenderAllocator g_render_alloc = {std::malloc, std::calloc, std::realloc};

namespace {

// Byte positions within a 4-byte pair: first luma, second luma, U, V; indexed by TextPixelFormat.
struct PairLayout {
  uint8_t y0, y1, u, v;
};
constexpr PairLayout kPairLayout[4] = {
    {1, 3, 0, 2},  // UYVY
    {1, 3, 2, 0},  // VYUY
    {0, 2, 1, 3},  // YUYV
    {0, 2, 3, 1},  // YVYU
};

uint64_t picture_bytes(const FontDecoder* r) { return uint64_t{r->width} * r->height * 2; }

// Black over bytes [from, to); luma sits at odd bytes in UYVY/VYUY, even in the others.
void fill_black(uint8_t* picture, size_t from, size_t to, uint8_t pixel_format) {
  const size_t luma_parity = (pixel_format & 3) < kPixYUYV ? 1 : 0;
  for (size_t i = from; i < to; ++i) picture[i] = (i & 1) == luma_parity ? 16 : 128;
}

// Sets the luma of the pixel at offset (inside the picture, even, not 0) and its pair's chroma.
inline void put_pixel(uint8_t* picture, uint64_t size, const PairLayout& l, uint32_t offset, uint8_t y,
                      uint8_t u, uint8_t v) {
  const uint32_t pair = offset & ~3u;
  uint8_t* p = picture + pair;
  p[(offset & 3u) ? l.y1 : l.y0] = y;
  // A pixel count that ends mid-pair leaves the last pixel without chroma bytes of its own.
  if (pair + 4 > size) return;
  p[l.u] = u;
  p[l.v] = v;
}

}  // namespace

int register_base_ptr_font_decode(FontDecoder** slot, int option) {
  if (!slot) {
    RENDER_ERR("invalid argument\n");
    return -1;
  }
  switch (option) {
    case kFontDecodeAlloc: {
      void* p = g_render_alloc.calloc(1, sizeof(FontDecoder));
      if (!p) {
        RENDER_ERR("failed to allocate memory for font\n");
        return -1;
      }
      *slot = static_cast<FontDecoder*>(p);
      return 0;
    }
    case kFontDecodeFree:
      std::free(*slot);
      *slot = nullptr;
      return 0;
    default:
      RENDER_ERR("invalid font decode option\n");
      return -1;
  }
}

int init_font_decoder(FontDecoder** slot) {
  if (!slot) {
    RENDER_ERR("invalid argument\n");
    return -1;
  }
  *slot = nullptr;
  FontDecoder* record = nullptr;
  if (register_base_ptr_font_decode(&record, kFontDecodeAlloc) != 0) return -1;
  for (int face = 0; face < kFontFaces; ++face) {
    for (int size = 0; size < kFontSizes; ++size) {
      const FontEntry& entry = kFontStore[face][size];
      FontRecord& font = record->fonts[face][size];
      font.size = entry.size;
      font.font = *entry.font;
      std::snprintf(font.label, sizeof font.label, "%s", entry.label);
    }
  }
  record->face_count = kFontFaces;
  record->size_count = kFontSizes;
  *slot = record;
  return 0;
}

int cleanup_font_decoder(FontDecoder** slot) {
  if (register_base_ptr_font_decode(slot, kFontDecodeFree) != 0) {
    RENDER_ERR("failed to free allocated memory\n");
    return -1;
  }
  return 0;
}

void remap_font_text(char* text) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) {
    if (*p >= 0x21 && *p <= 0x26)
      ++*p;
    else if (*p == 0x27)
      *p = 0x21;
  }
}

void rgb_to_yuv(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v) {
  *y = static_cast<uint8_t>((0.257 * r + 0.504 * g) + 0.098 * b + 16);
  *u = static_cast<uint8_t>(((-0.148 * r) - 0.291 * g) + 0.439 * b + 128);
  *v = static_cast<uint8_t>((0.439 * r - 0.368 * g) - 0.071 * b + 128);
}

int post_init_structure_member(FontDecoder* record, StillPicture* picture) {
  if (!record) {
    RENDER_ERR("invalid argument\n");
    return -1;
  }
  record->bytes_per_pixel = 2;
  const uint32_t old_height = picture != nullptr ? picture->height() : record->height;
  const uint64_t new_height = uint64_t{old_height} + record->band_height;
  // Byte offsets into the picture are 32-bit; a larger picture cannot be addressed.
  if (new_height > UINT32_MAX || uint64_t{record->width} * new_height * 2 > UINT32_MAX) {
    RENDER_ERR("failed to reallocate memory for yuv buffer\n");
    return -1;
  }
  rgb_to_yuv(record->fg_r, record->fg_g, record->fg_b, &record->fg_y, &record->fg_u, &record->fg_v);
  rgb_to_yuv(record->bg_r, record->bg_g, record->bg_b, &record->bg_y, &record->bg_u, &record->bg_v);
  if (!picture) {
    record->height = static_cast<uint32_t>(new_height);
    return 0;
  }

  const size_t old_size = picture->bytes();
  const size_t band_bytes = size_t{record->width} * record->band_height * 2;
  if (record->band_height > 0) {
    const bool top = record->placement == kOutsideTop;
    if (!(top ? picture->growAbove(record->band_height) : picture->growBelow(record->band_height))) {
      RENDER_ERR("failed to reallocate memory for yuv buffer\n");
      return -1;
    }
    // An opaque band is painted over its rows; a transparent one shows black rather than whatever
    // the memory held where no old rows are.
    if (record->transparent) {
      if (!top)
        fill_black(picture->data(), old_size, old_size + band_bytes, record->pixel_format);
      else if (band_bytes > old_size)
        fill_black(picture->data(), old_size, band_bytes, record->pixel_format);
    }
  }
  record->height = picture->height();
  record->picture = picture->data();
  return 0;
}

int fill_color_pix_map(FontDecoder* record, uint32_t offset, bool ink) {
  if (!record) return -1;
  if (record->bytes_per_pixel != 2 || offset == 0) return 0;
  if (!ink && record->transparent) return 0;
  const uint64_t size = picture_bytes(record);
  if (!record->picture || offset % 2 != 0 || uint64_t{offset} + 2 > size) return -1;
  const PairLayout& l = kPairLayout[record->pixel_format & 3];
  if (ink)
    put_pixel(record->picture, size, l, offset, record->fg_y, record->fg_u, record->fg_v);
  else
    put_pixel(record->picture, size, l, offset, record->bg_y, record->bg_u, record->bg_v);
  return 0;
}

int draw(FontDecoder* record) {
  if (!record) {
    RENDER_ERR("invalid argument\n");
    return -1;
  }
  if (!record->text || record->face >= kFontFaces || record->size_index >= kFontSizes) return 0;
  const FontDescriptor& font = record->fonts[record->face][record->size_index].font;
  const uint32_t h = font.height;
  const uint32_t first_line = record->pen_y;
  int line_feeds = 0;
  const auto* text = reinterpret_cast<const unsigned char*>(record->text);
  for (uint32_t i = 0; i < record->text_len && text[i]; ++i) {
    // Two line feeds end the text even where wrapping to the top brought pen y back up.
    if (record->pen_x >= record->width || uint64_t{record->pen_y} > uint64_t{first_line} + h ||
        line_feeds >= 2)
      return 0;
    const unsigned char c = text[i];
    const uint32_t w = font.widths ? font.widths[c] : font.fixed_width;
    if (c == '\r') {
      record->pen_x = 0;
      continue;
    }
    if (c == '\n') {
      record->pen_y += h;
      ++line_feeds;
      continue;
    }
    if (uint64_t{record->pen_x} + w > record->width) return 0;
    if (uint64_t{record->pen_y} + h > record->height) record->pen_y %= h;
    // A picture lower than one glyph has no room for any line.
    if (uint64_t{record->pen_y} + h > record->height) return 0;
    // The whole cell is inside the picture (checked above), so its pixels are written without
    // the writer's per-pixel checks; the result is the writer's, pixel by pixel, left to right.
    if (record->bytes_per_pixel == 2) {
      if (!record->picture) {
        RENDER_ERR("failed fill_color_pix_map\n");
        return -1;
      }
      const uint32_t row_bytes = (w + 7) / 8;
      const uint8_t* glyph = font.bitmap + font.offsets[c];
      const uint64_t size = picture_bytes(record);
      const PairLayout& l = kPairLayout[record->pixel_format & 3];
      for (uint32_t r = 0; r < h; ++r) {
        const uint32_t row_offset = ((record->pen_y + r) * record->width + record->pen_x) * 2;
        const uint8_t* bits = glyph + r * row_bytes;
        for (uint32_t k = 0; k < w; ++k) {
          const uint32_t offset = row_offset + k * 2;
          if (offset == 0) continue;
          if (bits[k / 8] & (0x80u >> (k % 8)))
            put_pixel(record->picture, size, l, offset, record->fg_y, record->fg_u, record->fg_v);
          else if (!record->transparent)
            put_pixel(record->picture, size, l, offset, record->bg_y, record->bg_u, record->bg_v);
        }
      }
    }
    record->pen_x += w;
  }
  return 0;
}

int open_text_record(FontDecoder** slot, char* text, const char* caller) {
  remap_font_text(text);
  if (init_font_decoder(slot) != 0) return -1;
  const size_t len = std::strlen(text);
  FontDecoder* record = *slot;
  record->text = static_cast<char*>(g_render_alloc.malloc(len + 1));
  if (!record->text) {
    std::fprintf(stderr, "[snapwright] func %s() [line %d] : failed to allocate memory for banner content\n",
                 caller, __LINE__);
    cleanup_font_decoder(slot);
    return -1;
  }
  std::memcpy(record->text, text, len + 1);
  record->text_len = static_cast<uint32_t>(len);
  return 0;
}

void close_text_record(FontDecoder** slot) {
  if (!*slot) return;
  std::free((*slot)->text);
  (*slot)->text = nullptr;
  cleanup_font_decoder(slot);
}

int drawText(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t grey, char* text,
             uint8_t* picture) {
  if (!text || !picture) {
    RENDER_ERR("invalid argument\n");
    return -1;
  }
  FontDecoder* record = nullptr;
  if (open_text_record(&record, text, "drawText") != 0) return -1;
  record->face = 0;
  record->size_index = 3;
  record->fg_r = record->fg_g = record->fg_b = grey;
  record->transparent = 1;
  record->pixel_format = kPixUYVY;
  record->width = width;
  record->height = height;
  record->pen_x = x;
  record->pen_y = y;
  int result = post_init_structure_member(record, nullptr);
  if (result == 0) {
    record->picture = picture;
    result = draw(record);
  }
  close_text_record(&record);
  return result;
}
