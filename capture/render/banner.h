// Banner composition: one line of text in a band added above or below a UYVY still picture, or
// written over its top or bottom rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/render/text_render.h"

// Draws the banner for one still picture. placement is "TOP", "BOTTOM", "ITOP" or "IBOTTOM"; any
// other text (or none) draws nothing and returns 0. Only the first 511 bytes of text are used.
// Without room, *picture comes from malloc (an outside banner enlarges it and may replace the
// pointer); on success *width, *height and *picture are the final picture, on failure (-1) they are
// unchanged. With room given, the picture starts room->offset bytes into the allocation *picture: a
// top band that fits in that room is drawn there without moving the picture, and room->offset
// becomes the final picture's start; a fixed block (room->capacity set) is never reallocated.
int addStillBanner(uint32_t* width, uint32_t* height, const char* placement, const char* text,
                   uint8_t** picture, PictureRoom* room = nullptr);

// Bytes an outside top banner adds above a width x height picture: the room to keep in front of a
// picture so that such a banner does not move it.
size_t stillBannerTopBytes(uint32_t width, uint32_t height);

// Draws text with the font, colours and placement named by words (unknown words fall back to
// Arial, size 16, black, opaque, outside top, left, "UYVY"). text is remapped in place, so it must
// be writable. Same picture contract (room included) and result as addStillBanner.
int DrawDateTime(char* text, const char* face, int size, const char* foreground, const char* background,
                 const char* transparency, const char* placement, const char* alignment,
                 const char* pixel_format, uint8_t** picture, uint32_t* width, uint32_t* height,
                 PictureRoom* room = nullptr);
