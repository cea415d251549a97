// JPEG encoding in software (libjpeg-turbo), for a camera whose Codec Engine cannot be opened: the
// same interleaved 4:2:2 input, picture size and quality setting as the platform's "jpegenc".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Encodes a width x height UYVY picture (width even) at quality (0 to 100; 0 codes as coarsely as
// 1) and appends the stream to out without its start-of-image marker, which the EXIF segment in
// front of it carries. 0, or -1 with the reason in *why.
int softJpegEncode(const uint8_t* uyvy, uint32_t width, uint32_t height, int quality, FILE* out, std::string* why);
