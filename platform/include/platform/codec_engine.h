// The Codec Engine calls the JPEG writer uses: runtime, trace facility, engine, the image encoder
// interface and the contiguous-memory allocator.
//
// Our own declarations of the few calls and records the JPEG writer needs, with the record sizes of
// the 32-bit camera where the writer relies on them. The sim back-end encodes with libjpeg-turbo.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- runtime and trace ----------------------------------------------------------------------------

// Must run once before any other call of this header.
void CERuntime_init(void);

// A trace mask: one module's enabled classes (bit n enables class n, 0..7).
struct GT_Mask {
  const char* module;
  uint32_t classes;
};

// Creates the mask of a module; its classes follow the settings made with GT_set.
void GT_create(GT_Mask* mask, const char* module);
// Setting text "module=digits", each digit a class to enable (e.g. "jpegenc=01234567").
void GT_set(const char* setting);
// Prints to standard error when the class is enabled for the mask's module.
void GT_trace(const GT_Mask* mask, int trace_class, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

constexpr int GT_7CLASS = 7;

// ---- engine ---------------------------------------------------------------------------------------

struct Engine_Obj;
using Engine_Handle = Engine_Obj*;
struct Engine_Attrs;  // no attributes are used

enum Engine_Error : int32_t {
  Engine_EOK = 0,
  Engine_EEXIST = 1,  // no engine of that name
  Engine_ENOMEM = 2,
};

// The engine of that name ("image"), or null; ec (may be null) receives the reason.
Engine_Handle Engine_open(const char* name, Engine_Attrs* attrs, Engine_Error* ec);
void Engine_close(Engine_Handle engine);

// ---- image encoder --------------------------------------------------------------------------------

constexpr int32_t IMGENC1_EOK = 0;
constexpr int32_t IMGENC1_EFAIL = -1;

constexpr int32_t XDM_SETPARAMS = 1;   // control command: take the dynamic parameters
constexpr int32_t XDM_GETBUFINFO = 5;  // control command: report the buffer sizes in the status
constexpr int32_t XDM_YUV_422ILE = 4;  // interleaved 4:2:2, bytes U Y V Y
constexpr int32_t XDM_BYTE = 0;        // data endianness
constexpr int32_t XDM_ENCODE_AU = 0;   // header generation: encode the picture

constexpr int XDM_MAX_IO_BUFFERS = 16;

// Extended error codes of the simulated "jpegenc".
constexpr int32_t JPEGENC_XERR_BAD_PARAM = 0x8001;    // unsupported or inconsistent parameters
constexpr int32_t JPEGENC_XERR_BAD_BUFFERS = 0x8002;  // missing or short input/output buffer
constexpr int32_t JPEGENC_XERR_OUT_OF_SPACE = 0x8003; // coded picture larger than the output buffer
constexpr int32_t JPEGENC_XERR_INTERNAL = 0x8004;     // the encoder failed

struct IMGENC1_Params {
  int32_t size;  // sizeof(IMGENC1_Params)
  int32_t maxHeight;
  int32_t maxWidth;
  int32_t maxScans;
  int32_t dataEndianness;
  int32_t forceChromaFormat;
};
static_assert(sizeof(IMGENC1_Params) == 24);

struct IMGENC1_DynamicParams {
  int32_t size;  // sizeof(IMGENC1_DynamicParams)
  int32_t numAU;
  int32_t inputChromaFormat;
  int32_t inputHeight;
  int32_t inputWidth;
  int32_t captureWidth;
  int32_t generateHeader;
  int32_t qValue;  // quality 0..100
};
static_assert(sizeof(IMGENC1_DynamicParams) == 32);

struct XDM_AlgBufInfo {
  int32_t minNumInBufs;
  int32_t minNumOutBufs;
  int32_t minInBufSize[XDM_MAX_IO_BUFFERS];
  int32_t minOutBufSize[XDM_MAX_IO_BUFFERS];
};
static_assert(sizeof(XDM_AlgBufInfo) == 136);

struct IMGENC1_Status {
  int32_t size;  // sizeof(IMGENC1_Status)
  int32_t extendedError;
  uint32_t data[3];  // codec data descriptor (unused)
  int32_t totalAU;
  XDM_AlgBufInfo bufInfo;
};
static_assert(sizeof(IMGENC1_Status) == 160);
static_assert(offsetof(IMGENC1_Status, extendedError) == 4);
static_assert(offsetof(IMGENC1_Status, bufInfo) == 24);

struct XDM1_SingleBufDesc {
  uint8_t* buf;
  int32_t bufSize;
  int32_t accessMask;
};

struct XDM1_BufDesc {
  int32_t numBufs;
  XDM1_SingleBufDesc descs[XDM_MAX_IO_BUFFERS];
};

struct IMGENC1_InArgs {
  int32_t size;  // sizeof(IMGENC1_InArgs)
};
static_assert(sizeof(IMGENC1_InArgs) == 4);

struct IMGENC1_OutArgs {
  int32_t size;  // sizeof(IMGENC1_OutArgs)
  int32_t extendedError;
  int32_t bytesGenerated;
  int32_t currentAU;
};
static_assert(sizeof(IMGENC1_OutArgs) == 16);
static_assert(offsetof(IMGENC1_OutArgs, bytesGenerated) == 8);

struct IMGENC1_Obj;
using IMGENC1_Handle = IMGENC1_Obj*;

// The codec of that name ("jpegenc") on the engine, or null.
IMGENC1_Handle IMGENC1_create(Engine_Handle engine, const char* name, const IMGENC1_Params* params);
// IMGENC1_EOK, or IMGENC1_EFAIL with status->extendedError set.
int32_t IMGENC1_control(IMGENC1_Handle codec, int32_t cmd, const IMGENC1_DynamicParams* params,
                        IMGENC1_Status* status);
// IMGENC1_EOK with outArgs->bytesGenerated, or IMGENC1_EFAIL with outArgs->extendedError set.
int32_t IMGENC1_process(IMGENC1_Handle codec, const XDM1_BufDesc* inBufs, XDM1_BufDesc* outBufs,
                        const IMGENC1_InArgs* inArgs, IMGENC1_OutArgs* outArgs);
void IMGENC1_delete(IMGENC1_Handle codec);

// ---- contiguous memory ----------------------------------------------------------------------------

// Largest block the contiguous allocator hands out; larger buffers come from the capture driver.
constexpr uint32_t MEMORY_CONTIG_LIMIT = 10041439;

// A physically contiguous block (align -1: default alignment), or null.
void* Memory_contigAlloc(uint32_t size, int32_t align);
// Releases a block with the size it was obtained with; false when it was not such a block.
bool Memory_contigFree(void* addr, uint32_t size);

}  // extern "C"
