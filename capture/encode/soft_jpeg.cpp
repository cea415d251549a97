// Software JPEG: bands of 8 UYVY lines split into planes and handed to libjpeg-turbo as raw 4:2:2
// data (no colour conversion), the stream written to the file through a small buffer.
#include "capture/encode/soft_jpeg.h"

#include <cstdio>  // before jpeglib.h, which needs FILE

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kOutChunk = 64 * 1024;

struct Encoder {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  jpeg_destination_mgr dest;
  std::jmp_buf jump;
  FILE* out;
  uint8_t* chunk;
  size_t skip;  // bytes of the stream still to drop: its start-of-image marker
  bool write_failed;
  char message[JMSG_LENGTH_MAX];
};

Encoder* of(j_compress_ptr c) { return static_cast<Encoder*>(c->client_data); }

void onError(j_common_ptr c) {
  auto* e = static_cast<Encoder*>(c->client_data);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}
void onMessage(j_common_ptr) {}

// Hands the first n bytes of the chunk to the file, less what is still to be dropped.
bool flushChunk(Encoder* e, size_t n) {
  const size_t drop = std::min(e->skip, n);
  e->skip -= drop;
  return std::fwrite(e->chunk + drop, 1, n - drop, e->out) == n - drop;
}

void destInit(j_compress_ptr c) {
  c->dest->next_output_byte = of(c)->chunk;
  c->dest->free_in_buffer = kOutChunk;
}
boolean destFull(j_compress_ptr c) {
  Encoder* e = of(c);
  if (!flushChunk(e, kOutChunk)) {
    e->write_failed = true;
    std::longjmp(e->jump, 1);
  }
  destInit(c);
  return TRUE;
}
void destTerm(j_compress_ptr c) {
  Encoder* e = of(c);
  if (!flushChunk(e, kOutChunk - c->dest->free_in_buffer)) {
    e->write_failed = true;
    std::longjmp(e->jump, 1);
  }
}

struct Planes {
  size_t yw, cw;  // row widths padded to whole blocks, as raw-data input requires
  JSAMPROW y[8], u[8], v[8];
};

void fillBand(const Planes& p, const uint8_t* uyvy, uint32_t w, uint32_t h, uint32_t y0) {
  const uint32_t pairs = w / 2;
  for (uint32_t r = 0; r < 8; ++r) {
    // Below the picture's last line the band repeats it, which codes best.
    const uint8_t* src = uyvy + static_cast<size_t>(std::min(y0 + r, h - 1)) * w * 2;
    uint8_t *yd = p.y[r], *ud = p.u[r], *vd = p.v[r];
    for (uint32_t i = 0; i < pairs; ++i, src += 4) {
      ud[i] = src[0];
      yd[2 * i] = src[1];
      vd[i] = src[2];
      yd[2 * i + 1] = src[3];
    }
    std::memset(yd + w, yd[w - 1], p.yw - w);
    std::memset(ud + pairs, ud[pairs - 1], p.cw - pairs);
    std::memset(vd + pairs, vd[pairs - 1], p.cw - pairs);
  }
}

// Holds no object with a destructor: longjmp returns into this frame.
int encode(Encoder* e, const Planes* planes, const uint8_t* uyvy, uint32_t w, uint32_t h, int quality) {
  e->c.err = jpeg_std_error(&e->err);
  e->err.error_exit = onError;
  e->err.output_message = onMessage;
  if (setjmp(e->jump)) {
    jpeg_destroy_compress(&e->c);
    return -1;
  }
  e->c.client_data = e;  // kept by jpeg_create_compress, and its own errors need it
  jpeg_create_compress(&e->c);
  e->dest.init_destination = destInit;
  e->dest.empty_output_buffer = destFull;
  e->dest.term_destination = destTerm;
  e->c.dest = &e->dest;
  e->c.image_width = w;
  e->c.image_height = h;
  e->c.input_components = 3;
  e->c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&e->c);
  jpeg_set_colorspace(&e->c, JCS_YCbCr);
  jpeg_set_quality(&e->c, std::max(quality, 1), TRUE);
  e->c.comp_info[0].h_samp_factor = 2;
  e->c.comp_info[0].v_samp_factor = 1;
  for (int i = 1; i < 3; ++i) e->c.comp_info[i].h_samp_factor = e->c.comp_info[i].v_samp_factor = 1;
  e->c.raw_data_in = TRUE;
  jpeg_start_compress(&e->c, TRUE);
  JSAMPROW* rows[3] = {const_cast<JSAMPROW*>(planes->y), const_cast<JSAMPROW*>(planes->u),
                       const_cast<JSAMPROW*>(planes->v)};
  for (uint32_t y = 0; y < h; y += 8) {
    fillBand(*planes, uyvy, w, h, y);
    jpeg_write_raw_data(&e->c, rows, 8);
  }
  jpeg_finish_compress(&e->c);
  jpeg_destroy_compress(&e->c);
  return 0;
}

}  // namespace

int softJpegEncode(const uint8_t* uyvy, uint32_t width, uint32_t height, int quality, FILE* out, std::string* why) {
  if (uyvy == nullptr || out == nullptr || width < 2 || width % 2 != 0 || height == 0 || width > JPEG_MAX_DIMENSION ||
      height > JPEG_MAX_DIMENSION || quality < 0 || quality > 100) {
    if (why != nullptr) *why = "unsupported picture or quality";
    return -1;
  }
  Planes planes{};
  planes.yw = (size_t{width} + 15) / 16 * 16;
  planes.cw = planes.yw / 2;
  std::vector<uint8_t> band(planes.yw * 8 + planes.cw * 16);
  for (size_t r = 0; r < 8; ++r) {
    planes.y[r] = band.data() + r * planes.yw;
    planes.u[r] = band.data() + planes.yw * 8 + r * planes.cw;
    planes.v[r] = band.data() + planes.yw * 8 + planes.cw * 8 + r * planes.cw;
  }
  std::vector<uint8_t> chunk(kOutChunk);
  Encoder e{};
  e.out = out;
  e.chunk = chunk.data();
  e.skip = 2;
  if (encode(&e, &planes, uyvy, width, height, quality) == 0) return 0;
  if (why != nullptr) *why = e.write_failed ? "can't write to the file" : e.message;
  return -1;
}
