// Text renderer: draws bitmap-font text straight into an interleaved YUV 4:2:2 picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/render/fonts.h"

inline constexpr int kFontFaceSlots = 10;
inline constexpr int kFontSizeSlots = 4;
inline constexpr int kFontLabelSize = 256;

// Options of register_base_ptr_font_decode.
inline constexpr int kFontDecodeFree = 4;
inline constexpr int kFontDecodeAlloc = 8;

enum TextPixelFormat : uint8_t { kPixUYVY = 0, kPixVYUY = 1, kPixYUYV = 2, kPixYVYU = 3 };
enum TextAlign : uint8_t { kAlignLeft = 0, kAlignRight = 1, kAlignMiddle = 2 };
enum TextPlacement : uint8_t { kOutsideTop = 0, kOutsideBottom = 1, kInsideTop = 2, kInsideBottom = 3 };

struct FontRecord {
  uint8_t size;  // 8, 12, 16 or 24
  FontDescriptor font;
  char label[kFontLabelSize];
};

// Working record of one drawing call; created zero-filled, freed at the end of the call.
struct FontDecoder {
  uint32_t width;
  uint32_t height;
  uint8_t bytes_per_pixel;
  uint8_t pixel_format;  // TextPixelFormat
  uint8_t* picture;  // the first pixel
  FontRecord fonts[kFontFaceSlots][kFontSizeSlots];
  uint32_t face_count;
  uint32_t size_count;
  uint32_t face;
  uint32_t size_index;
  uint32_t pen_x;
  uint32_t pen_y;  // top row of the current text line
  char* text;
  uint32_t text_len;
  uint8_t h_align;    // TextAlign
  uint8_t placement;  // TextPlacement
  uint32_t band_height;
  uint8_t transparent;
  uint8_t fg_r, fg_g, fg_b;
  uint8_t bg_r, bg_g, bg_b;
  uint8_t fg_y, fg_u, fg_v;
  uint8_t bg_y, bg_u, bg_v;
};

// slot: address of the caller's record pointer: kFontDecodeAlloc allocates a zero-filled record into
// it, kFontDecodeFree frees it. -1 for an unknown option or a failed allocation.
int register_base_ptr_font_decode(FontDecoder** slot, int option);

// Allocates a record with the eight fonts filled in; on failure *slot stays null.
int init_font_decoder(FontDecoder** slot);
int cleanup_font_decoder(FontDecoder** slot);

// The fonts store the glyphs of '!'..'&' one code higher and the apostrophe at '!': text is shifted
// the same way, in place, before lookup.
void remap_font_text(char* text);

// Y, U, V of an RGB colour, truncated toward zero.
void rgb_to_yuv(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v);

class StillPicture;

// Finishes the record before drawing: converts the colours and attaches the picture, grown by the
// band: above it for an outside top band, below it otherwise (StillPicture::growAbove, growBelow).
// record->picture is then the picture's first pixel and record->height its height. With picture
// null the record's own picture and height stand. On failure the picture is unchanged.
int post_init_structure_member(FontDecoder* record, StillPicture* picture);

// Renders record->text at the pen; stops silently at the right edge and after the second line.
int draw(FontDecoder* record);

// Writes the pixel at byte offset with the foreground (ink) or background colour and sets the
// chroma of its pair. Offset 0 is never written. -1 for no record or a pixel outside the picture.
int fill_color_pix_map(FontDecoder* record, uint32_t offset, bool ink);

// Remaps text in place and allocates a record (fonts filled) holding its own copy of the text.
// On failure nothing stays allocated and -1 is returned; a failed copy is reported as caller's.
int open_text_record(FontDecoder** slot, char* text, const char* caller);
// Frees the record's text copy and the record.
void close_text_record(FontDecoder** slot);

// Draws text in Arial 24, grey level on a transparent background, UYVY, pen at (x, y), into a
// picture of width x height that is neither enlarged nor moved. text is remapped in place.
int drawText(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t grey, char* text,
             uint8_t* picture);
