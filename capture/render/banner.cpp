// Banner composition: chooses font and colours from words, lays the line out, grows the picture for
// an outside band, paints the band and draws the text.
#include "capture/render/banner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/render/render_log.h"
#include "capture/render/text_render.h"
#include "common/logger.h"

namespace {

constexpr const char* kModule = "snapwright";
constexpr size_t kBannerTextSize = 512;

struct Rgb {
  uint8_t r, g, b;
};

bool same(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

uint32_t face_of(const char* word) { return same(word, "Courier_New") ? 1 : 0; }

uint32_t size_index_of(int size) {
  switch (size) {
    case 8: return 0;
    case 12: return 1;
    case 24: return 3;
    default: return 2;
  }
}

Rgb colour_of(const char* word) {
  if (same(word, "RED")) return {255, 0, 0};
  if (same(word, "GREEN")) return {0, 255, 0};
  if (same(word, "BLUE")) return {0, 0, 255};
  if (same(word, "WHITE")) return {255, 255, 255};
  return {0, 0, 0};
}

uint8_t placement_of(const char* word) {
  if (same(word, "BOTTOM")) return kOutsideBottom;
  if (same(word, "ITOP")) return kInsideTop;
  if (same(word, "IBOTTOM")) return kInsideBottom;
  return kOutsideTop;
}

uint8_t align_of(const char* word) {
  if (same(word, "right")) return kAlignRight;
  if (same(word, "middle")) return kAlignMiddle;
  return kAlignLeft;
}

uint8_t format_of(const char* word) {
  if (same(word, "VYUY")) return kPixVYUY;
  if (same(word, "YUYV")) return kPixYUYV;
  if (same(word, "YVYU")) return kPixYVYU;
  return kPixUYVY;
}

// Rows of an outside band for a glyph height: the glyph, raised so that the grown picture's height
// is a multiple of 16.
uint32_t outside_band_rows(uint32_t glyph_height, uint32_t picture_height) {
  const uint32_t rest = static_cast<uint32_t>((uint64_t{picture_height} + glyph_height) % 16);
  return rest == 0 ? glyph_height : glyph_height + 16 - rest;
}

// The still banner's fixed choices.
constexpr const char* kStillFace = "Courier_New";
constexpr int kStillSize = 24;

// Text width, band height and pen for the record's picture size (before growth).
void layout(FontDecoder* r) {
  const FontDescriptor& font = r->fonts[r->face][r->size_index].font;
  const uint64_t w = r->width;
  const uint32_t h = font.height;
  uint64_t text_width = 0;
  if (font.widths) {
    for (uint32_t i = 0; i < r->text_len; ++i) text_width += font.widths[static_cast<unsigned char>(r->text[i])];
  } else {
    text_width = uint64_t{font.fixed_width} * r->text_len;
  }
  const uint32_t w_width = font.widths ? font.widths[0x57] : font.fixed_width;
  text_width += (text_width / w) * w_width;
  if (text_width >= w) text_width = w - 1;

  switch (r->placement) {
    case kOutsideTop:
      r->band_height = h;
      r->pen_y = 0;
      break;
    case kOutsideBottom:
      r->band_height = h;
      r->pen_y = r->height;
      break;
    case kInsideTop:
      r->band_height = 0;
      r->pen_y = 0;
      break;
    default:
      r->band_height = 0;
      // A picture lower than a glyph keeps the pen at the top; draw then finds no room.
      r->pen_y = r->height > h ? r->height - h : 0;
      break;
  }
  switch (r->h_align) {
    case kAlignRight: r->pen_x = static_cast<uint32_t>(w - text_width); break;
    case kAlignMiddle: r->pen_x = static_cast<uint32_t>((w - text_width) / 2); break;
    default: r->pen_x = 0; break;
  }
  if (r->placement == kOutsideTop || r->placement == kOutsideBottom) r->band_height = outside_band_rows(h, r->height);
}

// Writes the background over rows [first, first + rows) of the grown picture: the same result as
// the pixel writer applied to every pixel in order, with whole pairs filled a row at a time.
void paint_band(FontDecoder* r, uint32_t first, uint32_t rows) {
  if (rows == 0 || r->transparent) return;
  uint32_t begin = first * r->width * 2;
  const uint32_t end = (first + rows) * r->width * 2;
  // Pixels up to the first pair boundary, and the pair holding offset 0, go through the writer.
  while (begin < end && (begin % 4 != 0 || begin == 0)) {
    fill_color_pix_map(r, begin, false);
    begin += 2;
  }
  const uint32_t whole_end = begin + (end - begin) / 4 * 4;
  if (whole_end > begin) {
    uint8_t pair[4];
    const uint8_t fmt = r->pixel_format & 3;
    const bool y_first = fmt >= kPixYUYV;
    pair[y_first ? 0 : 1] = r->bg_y;
    pair[y_first ? 2 : 3] = r->bg_y;
    const uint8_t u_pos = fmt == kPixUYVY ? 0 : fmt == kPixVYUY ? 2 : fmt == kPixYUYV ? 1 : 3;
    const uint8_t v_pos = fmt == kPixUYVY ? 2 : fmt == kPixVYUY ? 0 : fmt == kPixYUYV ? 3 : 1;
    pair[u_pos] = r->bg_u;
    pair[v_pos] = r->bg_v;
    uint8_t* p = r->picture + begin;
    const size_t total = whole_end - begin;
    // Seed a few pairs by pattern, then copy them forward in doubling blocks: memcpy-speed fill.
    const size_t seed = total < 256 ? total : 256;
    for (size_t i = 0; i < seed; i += 4) std::memcpy(p + i, pair, 4);
    for (size_t done = seed; done < total;) {
      const size_t n = done < total - done ? done : total - done;
      std::memcpy(p + done, p, n);
      done += n;
    }
    begin = whole_end;
  }
  for (; begin < end; begin += 2) fill_color_pix_map(r, begin, false);
}

}  // namespace

int drawBanner(StillPicture& picture, char* text, const BannerStyle& style) {
  if (!text || !picture || picture.width() == 0) {
    RENDER_ERR("invalid argument\n");
    return -1;
  }
  FontDecoder* record = nullptr;
  if (open_text_record(&record, text, "DrawDateTime") != 0) return -1;

  record->face = face_of(style.face);
  record->size_index = size_index_of(style.size);
  const Rgb fg = colour_of(style.foreground);
  const Rgb bg = colour_of(style.background);
  record->fg_r = fg.r;
  record->fg_g = fg.g;
  record->fg_b = fg.b;
  record->bg_r = bg.r;
  record->bg_g = bg.g;
  record->bg_b = bg.b;
  record->transparent = same(style.transparency, "ON") ? 1 : 0;
  record->placement = placement_of(style.placement);
  record->h_align = align_of(style.alignment);
  record->pixel_format = format_of(style.pixel_format);
  record->width = picture.width();
  record->height = picture.height();

  layout(record);
  const uint32_t old_height = picture.height();
  int result = post_init_structure_member(record, &picture);
  if (result == 0) {
    if (record->placement == kOutsideTop)
      paint_band(record, 0, record->band_height);
    else if (record->placement == kOutsideBottom)
      paint_band(record, old_height, record->band_height);
    result = draw(record);
  }
  close_text_record(&record);
  return result;
}

int DrawDateTime(char* text, const char* face, int size, const char* foreground, const char* background,
                 const char* transparency, const char* placement, const char* alignment,
                 const char* pixel_format, uint8_t** picture, uint32_t* width, uint32_t* height) {
  if (!picture || !*picture || !width || !height) {
    RENDER_ERR("invalid argument\n");
    return -1;
  }
  StillPicture still;
  still.adoptHeap(*picture, *width, *height);
  const int result =
      drawBanner(still, text, {face, size, foreground, background, transparency, placement, alignment, pixel_format});
  // Once grown, the picture is the new one whatever the drawing says: the old memory may be gone.
  *width = still.width();
  *height = still.height();
  *picture = still.release();
  return result;
}

size_t stillBannerTopBytes(uint32_t width, uint32_t height) {
  const uint32_t glyph = kFontStore[face_of(kStillFace)][size_index_of(kStillSize)].font->height;
  return size_t{width} * outside_band_rows(glyph, height) * 2;
}

int addStillBanner(StillPicture& picture, const char* placement, const char* text) {
  char banner[kBannerTextSize] = {};
  if (text) {
    const size_t n = strnlen(text, kBannerTextSize - 1);
    std::memcpy(banner, text, n);
  }
  LOG_LINE(kModule, kLogLevelInfo, "adding banner on still image\n");
  const char* where = nullptr;
  if (same(placement, "TOP"))
    where = "outside top";
  else if (same(placement, "BOTTOM"))
    where = "outside bottom";
  else if (same(placement, "ITOP"))
    where = "inside top";
  else if (same(placement, "IBOTTOM"))
    where = "inside bottom";
  if (!where) return 0;
  LOG_LINE(kModule, kLogLevelInfo, "Draw banner on %s\n", where);
  const bool inside = placement[0] == 'I';
  return drawBanner(picture, banner,
                    {kStillFace, kStillSize, "WHITE", "BLACK", inside ? "ON" : "OFF", placement, "left", "UYVY"});
}

int addStillBanner(uint32_t* width, uint32_t* height, const char* placement, const char* text, uint8_t** picture) {
  StillPicture still;
  const bool given = width && height && picture && *picture;
  if (given) still.adoptHeap(*picture, *width, *height);
  const int result = addStillBanner(still, placement, text);
  if (given) {
    *width = still.width();
    *height = still.height();
    *picture = still.release();
  }
  return result;
}
