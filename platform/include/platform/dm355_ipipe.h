// Requests and records of the DM355 image-pipe driver on "/dev/dm355_ipipe" (memory to memory).
//
// Our own declarations of what the camera's image-pipe driver accepts, with the sizes and layouts of
// the 32-bit camera. Physical addresses are 32-bit words; the conversion reads the raw frame and
// writes the UYVY picture by physical address.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

#include "platform/dm355_capture.h"

// The pipe's parameter record: 32-bit little-endian words at byte offsets, ipipe_word(p, offset).
// The meaning of each word is the driver's. The words below are the ones set or read by name, the
// client and the simulated pipe alike; the rest travel as the stored images hold them.
struct IpipeParams {
  int32_t word[696 / 4];
};
static_assert(sizeof(IpipeParams) == 696);

// Frame geometry: width and height in pixels (input line pitch: width * 2 bytes), output line pitch
// in bytes, last line, last input and last output column of one pass (two passes when split).
constexpr size_t IPIPE_PARAM_WIDTH = 44;
constexpr size_t IPIPE_PARAM_HEIGHT = 48;
constexpr size_t IPIPE_PARAM_OUTPUT_PITCH = 52;
constexpr size_t IPIPE_PARAM_LAST_LINE = 96;
constexpr size_t IPIPE_PARAM_LAST_INPUT_COLUMN = 104;
constexpr size_t IPIPE_PARAM_LAST_OUTPUT_COLUMN = 500;
// Geometry words the client sets that the simulated pipe does not read: width + 8, height + 10,
// a second copy of the output pitch, the output height and last output line, and the two words that
// are 1 only for a 1280-pixel-wide frame.
constexpr size_t IPIPE_PARAM_PADDED_WIDTH = 36;
constexpr size_t IPIPE_PARAM_PADDED_HEIGHT = 40;
constexpr size_t IPIPE_PARAM_OUTPUT_PITCH_2 = 648;
constexpr size_t IPIPE_PARAM_OUTPUT_HEIGHT = 656;
constexpr size_t IPIPE_PARAM_LAST_OUTPUT_LINE = 496;
constexpr size_t IPIPE_PARAM_WIDTH_1280_A = 92;
constexpr size_t IPIPE_PARAM_WIDTH_1280_B = 100;
// Colour of the four mosaic positions, four words (even line: even, odd column; odd line: even,
// odd column): 0 green on a blue line, 1 blue, 2 red, 3 green on a red line.
constexpr size_t IPIPE_PARAM_MOSAIC = 76;
// Digital gain, 256 = 1.0 after the client's -84; then four white-balance gains (red, green on red
// lines, green on blue lines, blue), 256 = 1.0.
constexpr size_t IPIPE_PARAM_DIGITAL_GAIN = 192;
constexpr size_t IPIPE_PARAM_WB_GAINS = 196;
// 3 x 3 colour matrix, nine words row by row, 12-bit two's complement, 256 = 1.0.
constexpr size_t IPIPE_PARAM_COLOUR_MATRIX = 212;
// RGB to YCbCr: Y, Cb, Cr rows of three 10-bit two's-complement words (256 = 1.0), then the Y, Cb
// and Cr offsets.
constexpr size_t IPIPE_PARAM_YCBCR_MATRIX = 304;
constexpr size_t IPIPE_PARAM_YCBCR_OFFSETS = 340;
// dm355_user_addr() of tables A and B (32 words each).
constexpr size_t IPIPE_PARAM_TABLE_A = 144;
constexpr size_t IPIPE_PARAM_TABLE_B = 148;
// The gamma record's header words 0..2 are per-channel (R, G, B) bypass flags.

constexpr int32_t& ipipe_word(IpipeParams& p, size_t byte_offset) { return p.word[byte_offset / 4]; }
constexpr int32_t ipipe_word(const IpipeParams& p, size_t byte_offset) { return p.word[byte_offset / 4]; }

// One entry of a gamma table: out = offset + slope * (position within the entry's input step).
struct IpipeGammaEntry {
  int16_t slope;
  int16_t offset;
};
static_assert(sizeof(IpipeGammaEntry) == 4);

constexpr size_t IPIPE_GAMMA_ENTRIES = 512;

// The gamma record: five header words, then four tables (R, G, B and a spare).
struct IpipeGamma {
  uint32_t header[5];
  IpipeGammaEntry table[4][IPIPE_GAMMA_ENTRIES];
};
static_assert(sizeof(IpipeGamma) == 8212);
static_assert(offsetof(IpipeGamma, table) == 20);
static_assert(offsetof(IpipeGamma, table[1]) == 2068);
static_assert(offsetof(IpipeGamma, table[2]) == 4116);
static_assert(offsetof(IpipeGamma, table[3]) == 6164);

// One side of a conversion.
struct IpipeBufDesc {
  int32_t index;       // buffer index, or -1: use phys_addr
  uint32_t reserved;   // 0
  uint32_t phys_addr;  // physical address of the data
  uint32_t size;       // bytes
};
static_assert(sizeof(IpipeBufDesc) == 16);

struct IpipeConvert {
  IpipeBufDesc in;
  IpipeBufDesc out;
};
static_assert(sizeof(IpipeConvert) == 32);
static_assert(offsetof(IpipeConvert, out) == 16);
static_assert(offsetof(IpipeConvert, out.phys_addr) == 24);

constexpr uint32_t IPIPE_BUF_OUTPUT = 1;  // buffer type of the pipe's output buffers

struct IpipeReqBufs {
  uint32_t buf_type;  // IPIPE_BUF_OUTPUT
  uint32_t size;      // bytes per buffer
  uint32_t count;     // asked for; the driver leaves the number it granted
};
static_assert(sizeof(IpipeReqBufs) == 12);

struct IpipeBuffer {
  int32_t index;
  uint32_t buf_type;  // IPIPE_BUF_OUTPUT
  uint32_t offset;    // returned: mmap offset of the buffer on the pipe device, also its physical address
  uint32_t length;    // returned: bytes
};
static_assert(sizeof(IpipeBuffer) == 16);
static_assert(offsetof(IpipeBuffer, offset) == 8);

// Requests ('P'). IPIPE_SET_PARAM and IPIPE_CONVERT take the address of their record as the argument.
constexpr unsigned long IPIPE_REQBUF = _IOC(_IOC_WRITE, 'P', 1, sizeof(IpipeReqBufs));
constexpr unsigned long IPIPE_QUERYBUF = _IOC(_IOC_READ, 'P', 2, sizeof(IpipeBuffer));
constexpr unsigned long IPIPE_SET_PARAM = _IOC(_IOC_READ | _IOC_WRITE, 'P', 3, 4);  // IpipeParams*
constexpr unsigned long IPIPE_CONVERT = _IOC(_IOC_READ | _IOC_WRITE, 'P', 5, 1);    // IpipeConvert*
constexpr unsigned long IPIPE_GAMMA_SET = _IOC(_IOC_READ | _IOC_WRITE, 'P', 15, sizeof(IpipeGamma));

static_assert(IPIPE_REQBUF == 0x400C5001);
static_assert(IPIPE_QUERYBUF == 0x80105002);
static_assert(IPIPE_SET_PARAM == 0xC0045003);
static_assert(IPIPE_CONVERT == 0xC0015005);
static_assert(IPIPE_GAMMA_SET == 0xE014500F);

// Frames wider than this are converted in two passes (left half, right half).
constexpr uint32_t IPIPE_MAX_PASS_WIDTH = 1344;
