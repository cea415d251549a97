// Codec Engine and contiguous-memory stand-in: engine "image" with the image encoder "jpegenc"
// on libjpeg-turbo, trace masks, and contiguous blocks carved from simulated physical memory.
//
// The encoder takes interleaved 4:2:2 (UYVY) input and, like the hardware codec, only buffers in
// physically contiguous memory (from Memory_contigAlloc or mapped through "/dev/mem").
//
// Fault switches:
//   codec.engine    Engine_open fails
//   codec.create    IMGENC1_create fails
//   codec.control   IMGENC1_control fails (extended error JPEGENC_XERR_INTERNAL)
//   codec.process   IMGENC1_process fails (extended error JPEGENC_XERR_INTERNAL)
//   cmem.alloc      Memory_contigAlloc returns null
#include "platform/codec_engine.h"

#include <cstdio>  // before jpeglib.h, which needs FILE

#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/faults.h"
#include "drivers/hardware_time.h"
#include "drivers/physmem/physmem.h"

// Created by Engine_open and owned by the caller until Engine_close.
struct Engine_Obj {
  std::string name;
};

struct IMGENC1_Obj {
  // A copy of the creation parameters; maxWidth and maxHeight bound every later dynamic setting.
  IMGENC1_Params params;
  IMGENC1_DynamicParams dyn;
  // Set by the first accepted XDM_SETPARAMS and not cleared again. While it is false, dyn means
  // nothing and IMGENC1_process refuses to run.
  bool have_dyn;
};

namespace {

// Engine_open fails until CERuntime_init has set this.
std::atomic<bool> g_runtime{false};

std::mutex g_trace_lock;
std::map<std::string, uint32_t> g_trace_classes;  // module -> enabled classes (bit n = class n)

std::mutex g_cmem_lock;
// The key is the exact pointer handed out, so a block can only be freed by its start address.
std::map<const void*, std::pair<uint32_t, uint32_t>> g_cmem;  // view -> physical address, size

// The size field is checked before the other fields are relied on. Width must be even because two
// neighbouring pixels share one U and one V, and captureWidth may not differ from the width
// because rows are read without gaps.
bool valid_dyn(const IMGENC1_Params& p, const IMGENC1_DynamicParams* d) {
  return d != nullptr && d->size == sizeof(IMGENC1_DynamicParams) && d->inputChromaFormat == XDM_YUV_422ILE &&
         d->inputWidth >= 2 && d->inputWidth % 2 == 0 && d->inputHeight >= 1 && d->inputWidth <= p.maxWidth &&
         d->inputHeight <= p.maxHeight && d->qValue >= 0 && d->qValue <= 100 &&
         d->generateHeader == XDM_ENCODE_AU && (d->captureWidth == 0 || d->captureWidth == d->inputWidth);
}

// UYVY takes two bytes per pixel: 640 x 480 needs 614400 bytes. At the largest size, 8192 x 8192,
// this is 134217728, and even out_size still fits in int32_t.
int32_t in_size(const IMGENC1_DynamicParams& d) { return d.inputWidth * d.inputHeight * 2; }
// Room for the coded picture: pure noise at the finest quality codes to about 1.5 times the raw
// size; twice that size plus 4 KiB of headers leaves a margin for any picture.
int32_t out_size(const IMGENC1_DynamicParams& d) { return in_size(d) * 2 + 4096; }

// ---- libjpeg-turbo encoding of UYVY ----------------------------------------------------------------

struct Encoder {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  jpeg_destination_mgr dest;
  // Where the callbacks return to when encoding has to be abandoned; set in encode before the
  // first library call that can fail.
  std::jmp_buf jump;
  // Tells a full output buffer from other library errors, since both arrive at the same setjmp.
  bool out_of_space;
};

// libjpeg requires error_exit not to return, and its default ends the process. Jumping back to
// encode turns the error into a return code.
void on_error(j_common_ptr c) { std::longjmp(static_cast<Encoder*>(c->client_data)->jump, 1); }
// Keeps the library's own messages off stderr; errors are reported through the return code.
void on_message(j_common_ptr) {}
// Nothing to prepare: encode sets the output pointer and free space before compression starts.
void dest_init(j_compress_ptr) {}
// The library calls this when the output space is used up. The caller's buffer cannot grow or be
// emptied midway, so encoding is abandoned.
boolean dest_full(j_compress_ptr c) {
  auto* e = static_cast<Encoder*>(c->client_data);
  e->out_of_space = true;
  std::longjmp(e->jump, 1);
}
// Nothing to flush, as the coded bytes are already in the caller's buffer.
void dest_term(j_compress_ptr) {}

// Planes of one band of 8 lines, widths padded to whole blocks as raw-data input requires.
struct Band {
  std::vector<uint8_t> y, u, v;
  size_t yw, cw;
  // These point into the vectors above, so the vectors must not be resized once the rows are set.
  JSAMPROW yrows[8], urows[8], vrows[8];
};

void fill_band(Band& b, const uint8_t* uyvy, uint32_t w, uint32_t h, uint32_t y0) {
  const uint32_t pairs = w / 2;
  for (uint32_t r = 0; r < 8; ++r) {
    const uint8_t* src = uyvy + static_cast<size_t>(std::min(y0 + r, h - 1)) * w * 2;  // repeat the last line
    uint8_t* yd = b.yrows[r];
    uint8_t* ud = b.urows[r];
    uint8_t* vd = b.vrows[r];
    for (uint32_t i = 0; i < pairs; ++i) {
      ud[i] = src[4 * i];
      yd[2 * i] = src[4 * i + 1];
      vd[i] = src[4 * i + 2];
      yd[2 * i + 1] = src[4 * i + 3];
    }
    std::memset(yd + w, yd[w - 1], b.yw - w);  // repeat the last column into the padding
    std::memset(ud + pairs, ud[pairs - 1], b.cw - pairs);
    std::memset(vd + pairs, vd[pairs - 1], b.cw - pairs);
  }
}

// Kept free of objects with destructors in the frame that longjmp returns to.
int32_t encode(Encoder* e, Band* band, const uint8_t* uyvy, uint32_t w, uint32_t h, int quality, uint8_t* out,
               size_t cap, size_t* produced) {
  // The error manager must be in place before jpeg_create_compress, which can already report an
  // error. The two overrides follow jpeg_std_error because that call fills in the defaults.
  e->c.err = jpeg_std_error(&e->err);
  e->err.error_exit = on_error;
  e->err.output_message = on_message;
  e->out_of_space = false;
  // Returns 0 when first called and 1 when a callback jumps here. The compressor is destroyed on
  // this path too, so a failed picture leaks nothing.
  if (setjmp(e->jump)) {
    jpeg_destroy_compress(&e->c);
    return e->out_of_space ? JPEGENC_XERR_OUT_OF_SPACE : JPEGENC_XERR_INTERNAL;
  }
  jpeg_create_compress(&e->c);
  // Callbacks receive only the library's struct; this pointer leads them back to the Encoder.
  e->c.client_data = e;
  e->dest.next_output_byte = out;
  e->dest.free_in_buffer = cap;
  e->dest.init_destination = dest_init;
  e->dest.empty_output_buffer = dest_full;
  e->dest.term_destination = dest_term;
  e->c.dest = &e->dest;
  e->c.image_width = w;
  e->c.image_height = h;
  e->c.input_components = 3;
  // jpeg_set_defaults reads the input colour space, so it has to be set before that call.
  e->c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&e->c);
  jpeg_set_colorspace(&e->c, JCS_YCbCr);
  // Quality 0 is the coarsest setting there is, as for quality 1.
  jpeg_set_quality(&e->c, std::max(quality, 1), TRUE);
  // Luma at twice the horizontal and the same vertical rate as chroma is 4:2:2. This must follow
  // jpeg_set_colorspace, which puts in its own factors, and it makes one row of coding units 8
  // lines high, the height of a Band.
  e->c.comp_info[0].h_samp_factor = 2;
  e->c.comp_info[0].v_samp_factor = 1;
  e->c.comp_info[1].h_samp_factor = 1;
  e->c.comp_info[1].v_samp_factor = 1;
  e->c.comp_info[2].h_samp_factor = 1;
  e->c.comp_info[2].v_samp_factor = 1;
  // The planes are already separated and subsampled, so the library's colour conversion and
  // downsampling are bypassed.
  e->c.raw_data_in = TRUE;
  jpeg_start_compress(&e->c, TRUE);
  JSAMPARRAY planes[3] = {band->yrows, band->urows, band->vrows};
  // Each call must deliver a full band, even when fewer than 8 lines of the picture remain;
  // fill_band supplies the rest.
  for (uint32_t y = 0; y < h; y += 8) {
    fill_band(*band, uyvy, w, h, y);
    jpeg_write_raw_data(&e->c, planes, 8);
  }
  // Writes the remaining coded bits and the end marker, so the free space gives the true length
  // only after this call.
  jpeg_finish_compress(&e->c);
  *produced = cap - e->dest.free_in_buffer;
  jpeg_destroy_compress(&e->c);
  return 0;
}

// Owns the band memory in its own frame, so a longjmp into encode never skips the vectors'
// destructors.
int32_t encode_uyvy(const uint8_t* uyvy, uint32_t w, uint32_t h, int quality, uint8_t* out, size_t cap,
                    size_t* produced) {
  Band band;
  // Rounds up to a multiple of 16 luma samples, which is two luma blocks beside one block each of
  // U and V. A width of 642 gives 656 for luma and 328 for chroma.
  band.yw = (w + 15) / 16 * 16;
  band.cw = band.yw / 2;
  band.y.resize(band.yw * 8);
  band.u.resize(band.cw * 8);
  band.v.resize(band.cw * 8);
  for (size_t r = 0; r < 8; ++r) {
    band.yrows[r] = band.y.data() + r * band.yw;
    band.urows[r] = band.u.data() + r * band.cw;
    band.vrows[r] = band.v.data() + r * band.cw;
  }
  Encoder e{};
  return encode(&e, &band, uyvy, w, h, quality, out, cap, produced);
}

}  // namespace

extern "C" {

void CERuntime_init(void) { g_runtime = true; }

// The mask keeps the module pointer itself, so the string must outlive the mask. The classes
// stored here are a fallback for modules that GT_set has not named by the time of a trace.
void GT_create(GT_Mask* mask, const char* module) {
  if (mask == nullptr) return;
  mask->module = module;
  std::lock_guard<std::mutex> g(g_trace_lock);
  auto it = module != nullptr ? g_trace_classes.find(module) : g_trace_classes.end();
  mask->classes = it == g_trace_classes.end() ? 0 : it->second;
}

// Parses entries such as "abc=013;xyz=": abc gets bits 0, 1 and 3, the value 11, and xyz gets 0,
// which silences it. Entries without an equals sign and characters other than 0 to 7 are ignored.
void GT_set(const char* setting) {
  if (setting == nullptr) return;
  std::string s(setting);
  size_t start = 0;
  std::lock_guard<std::mutex> g(g_trace_lock);
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    std::string item = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (size_t eq = item.find('='); eq != std::string::npos) {
      // Starting from zero makes a setting replace the module's earlier classes instead of adding
      // to them.
      uint32_t classes = 0;
      for (char ch : item.substr(eq + 1))
        if (ch >= '0' && ch <= '7') classes |= 1u << (ch - '0');
      g_trace_classes[item.substr(0, eq)] = classes;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Class 3, for example, prints only when bit value 8 is set. The lock covers just the lookup and
// is released before the text is written.
void GT_trace(const GT_Mask* mask, int trace_class, const char* fmt, ...) {
  if (mask == nullptr || mask->module == nullptr || trace_class < 0 || trace_class > 7) return;
  {
    // Settings made after the mask was created count too.
    std::lock_guard<std::mutex> g(g_trace_lock);
    auto it = g_trace_classes.find(mask->module);
    uint32_t classes = it == g_trace_classes.end() ? mask->classes : it->second;
    if ((classes & (1u << trace_class)) == 0) return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// The error output is optional, and on success it receives Engine_EOK. A wrong name and a missing
// CERuntime_init give the same code, Engine_EEXIST.
Engine_Handle Engine_open(const char* name, Engine_Attrs*, Engine_Error* ec) {
  Engine_Error e = Engine_EOK;
  if (!g_runtime || name == nullptr || std::strcmp(name, "image") != 0) e = Engine_EEXIST;
  else if (sim::fault_hit("codec.engine")) e = Engine_ENOMEM;
  if (ec != nullptr) *ec = e;
  return e == Engine_EOK ? new Engine_Obj{name} : nullptr;
}

void Engine_close(Engine_Handle engine) { delete engine; }

// The parameters are copied, so the caller's struct need not outlive the call. The codec keeps no
// link to the engine, which is only checked for null.
IMGENC1_Handle IMGENC1_create(Engine_Handle engine, const char* name, const IMGENC1_Params* p) {
  if (engine == nullptr || name == nullptr || std::strcmp(name, "jpegenc") != 0 || p == nullptr) return nullptr;
  if (p->size != sizeof(IMGENC1_Params) || p->maxWidth < 2 || p->maxHeight < 1 || p->maxWidth > 8192 ||
      p->maxHeight > 8192 || p->forceChromaFormat != XDM_YUV_422ILE)
    return nullptr;
  if (sim::fault_hit("codec.create")) return nullptr;
  return new IMGENC1_Obj{*p, {}, false};
}

// A status struct too small to hold the fields before data is refused without being written to.
// Once it is large enough for those, every failure also leaves a reason in extendedError.
int32_t IMGENC1_control(IMGENC1_Handle codec, int32_t cmd, const IMGENC1_DynamicParams* d, IMGENC1_Status* st) {
  if (codec == nullptr || st == nullptr || st->size < static_cast<int32_t>(offsetof(IMGENC1_Status, data)))
    return IMGENC1_EFAIL;
  auto fail = [&](int32_t xerr) {
    st->extendedError = xerr;
    return IMGENC1_EFAIL;
  };
  if (st->size != sizeof(IMGENC1_Status)) return fail(JPEGENC_XERR_BAD_PARAM);
  if (sim::fault_hit("codec.control")) return fail(JPEGENC_XERR_INTERNAL);
  st->extendedError = 0;
  switch (cmd) {
    case XDM_SETPARAMS:
      // A rejected setting leaves the previously accepted one in force.
      if (!valid_dyn(codec->params, d)) return fail(JPEGENC_XERR_BAD_PARAM);
      codec->dyn = *d;
      codec->have_dyn = true;
      return IMGENC1_EOK;
    case XDM_GETBUFINFO: {
      // Valid parameters passed in are used for the sizes without being stored, so a caller can
      // ask before XDM_SETPARAMS. Otherwise the stored ones serve, and with neither the call
      // fails.
      const IMGENC1_DynamicParams* use = valid_dyn(codec->params, d) ? d : codec->have_dyn ? &codec->dyn : nullptr;
      if (use == nullptr) return fail(JPEGENC_XERR_BAD_PARAM);
      std::memset(&st->bufInfo, 0, sizeof st->bufInfo);
      st->bufInfo.minNumInBufs = 1;
      st->bufInfo.minNumOutBufs = 1;
      st->bufInfo.minInBufSize[0] = in_size(*use);
      st->bufInfo.minOutBufSize[0] = out_size(*use);
      return IMGENC1_EOK;
    }
    default: return fail(JPEGENC_XERR_BAD_PARAM);
  }
}

int32_t IMGENC1_process(IMGENC1_Handle codec, const XDM1_BufDesc* in, XDM1_BufDesc* out, const IMGENC1_InArgs* ia,
                        IMGENC1_OutArgs* oa) {
  if (codec == nullptr || oa == nullptr || oa->size != sizeof(IMGENC1_OutArgs)) return IMGENC1_EFAIL;
  // Cleared before the remaining checks, so a failed call reports no output.
  oa->bytesGenerated = 0;
  oa->currentAU = 0;
  auto fail = [&](int32_t xerr) {
    oa->extendedError = xerr;
    return IMGENC1_EFAIL;
  };
  if (!codec->have_dyn || ia == nullptr || ia->size != sizeof(IMGENC1_InArgs)) return fail(JPEGENC_XERR_BAD_PARAM);
  const IMGENC1_DynamicParams& d = codec->dyn;
  if (in == nullptr || out == nullptr || in->numBufs < 1 || out->numBufs < 1) return fail(JPEGENC_XERR_BAD_BUFFERS);
  const XDM1_SingleBufDesc& ib = in->descs[0];
  const XDM1_SingleBufDesc& ob = out->descs[0];
  // Input must hold the whole picture, while output only needs a positive size: whether the coded
  // picture fits is known only during encoding, which then reports JPEGENC_XERR_OUT_OF_SPACE.
  if (ib.buf == nullptr || ob.buf == nullptr || ib.bufSize < in_size(d) || ob.bufSize <= 0)
    return fail(JPEGENC_XERR_BAD_BUFFERS);
  // The codec reads and writes by physical address: ordinary process memory is out of its reach.
  if (simhw::phys_from_virt(ib.buf, static_cast<uint64_t>(ib.bufSize)) == 0 ||
      simhw::phys_from_virt(ob.buf, static_cast<uint64_t>(ob.bufSize)) == 0)
    return fail(JPEGENC_XERR_BAD_BUFFERS);
  if (sim::fault_hit("codec.process")) return fail(JPEGENC_XERR_INTERNAL);
  // The picture is finished: the camera holds every buffer it will.
  simhw::note_camera_memory();
  // Written by encode only on success, so it is read after the error check.
  size_t produced = 0;
  int32_t xerr = encode_uyvy(ib.buf, static_cast<uint32_t>(d.inputWidth), static_cast<uint32_t>(d.inputHeight),
                             d.qValue, ob.buf, static_cast<size_t>(ob.bufSize), &produced);
  if (xerr != 0) return fail(xerr);
  oa->extendedError = 0;
  oa->bytesGenerated = static_cast<int32_t>(produced);
  oa->currentAU = d.inputHeight;
  return IMGENC1_EOK;
}

void IMGENC1_delete(IMGENC1_Handle codec) { delete codec; }

// An alignment of -1 states no requirement; otherwise it must be a power of two no larger than a
// page. Null stands for a bad argument as well as for exhausted memory.
void* Memory_contigAlloc(uint32_t size, int32_t align) {
  if (size == 0 || size > MEMORY_CONTIG_LIMIT) return nullptr;
  // Blocks are page-aligned, which serves any alignment up to a page.
  if (align != -1 && (align <= 0 || (align & (align - 1)) != 0 || static_cast<uint32_t>(align) > simhw::kPageSize))
    return nullptr;
  if (sim::fault_hit("cmem.alloc")) return nullptr;
  uint32_t phys = simhw::phys_alloc(size);
  if (phys == 0) return nullptr;
  // The offset within simulated physical memory is applied to the process's view of it, giving a
  // pointer that phys_from_virt can translate back for the codec.
  void* p = simhw::phys_base_view() + (phys - simhw::kPhysBase);
  std::lock_guard<std::mutex> g(g_cmem_lock);
  g_cmem[p] = {phys, size};
  return p;
}

// Both the start address and the size originally requested must match. Otherwise, as on a second
// free of the same block, nothing changes and the result is false.
bool Memory_contigFree(void* addr, uint32_t size) {
  std::lock_guard<std::mutex> g(g_cmem_lock);
  auto it = g_cmem.find(addr);
  if (it == g_cmem.end() || it->second.second != size) return false;
  simhw::phys_free(it->second.first);
  g_cmem.erase(it);
  return true;
}

}  // extern "C"
