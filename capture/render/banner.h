// Banner composition: one line of text in a band added above or below a UYVY still picture, or
// written over its top or bottom rows.
#pragma once

#include <cstdint>

// Draws the banner for one still picture. placement is "TOP", "BOTTOM", "ITOP" or "IBOTTOM"; any
// other text (or none) draws nothing and returns 0. Only the first 511 bytes of text are used.
// *picture must come from malloc (an outside banner enlarges it and may replace the pointer); on
// success *width, *height and *picture are the final picture, on failure (-1) they are unchanged.
int addStillBanner(uint32_t* width, uint32_t* height, const char* placement, const char* text,
                   uint8_t** picture);

// Draws text with the font, colours and placement named by words (unknown words fall back to
// Arial, size 16, black, opaque, outside top, left, "UYVY"). text is remapped in place, so it must
// be writable. Same picture contract and result as addStillBanner.
int DrawDateTime(char* text, const char* face, int size, const char* foreground, const char* background,
                 const char* transparency, const char* placement, const char* alignment,
                 const char* pixel_format, uint8_t** picture, uint32_t* width, uint32_t* height);
