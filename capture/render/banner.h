// Banner composition: one line of text in a band added above or below a UYVY still picture, or
// written over its top or bottom rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/render/still_picture.h"
#include "capture/render/text_render.h"

// Draws the banner for one still picture. placement is "TOP", "BOTTOM", "ITOP" or "IBOTTOM"; any
// other text (or none) draws nothing and returns 0. Only the first 511 bytes of text are used. An
// outside banner grows the picture by its band (StillPicture::growAbove, growBelow); on failure
// (-1) the picture is as it was.
int addStillBanner(StillPicture& picture, const char* placement, const char* text);
// The same on a malloc'd picture passed by pointer, which an outside banner may replace; on success
// *width, *height and *picture are the final picture, on failure they are unchanged.
int addStillBanner(uint32_t* width, uint32_t* height, const char* placement, const char* text, uint8_t** picture);

// Bytes an outside top banner adds above a width x height picture: the room to keep in front of a
// picture so that such a banner does not move it.
size_t stillBannerTopBytes(uint32_t width, uint32_t height);

// How a banner looks, by words (unknown words fall back to Arial, size 16, black, opaque, outside
// top, left, "UYVY").
struct BannerStyle {
  const char* face;
  int size;
  const char* foreground;
  const char* background;
  const char* transparency;
  const char* placement;
  const char* alignment;
  const char* pixel_format;
};

// Draws text in that style on the picture, grown by the band of an outside placement. text is
// remapped in place, so it must be writable. 0, or -1 with the picture as it was (once grown, a
// failure to draw leaves the grown picture).
int drawBanner(StillPicture& picture, char* text, const BannerStyle& style);
// drawBanner with the style's words as arguments, on a malloc'd picture passed by pointer (the same
// contract as addStillBanner's).
int DrawDateTime(char* text, const char* face, int size, const char* foreground, const char* background,
                 const char* transparency, const char* placement, const char* alignment,
                 const char* pixel_format, uint8_t** picture, uint32_t* width, uint32_t* height);
