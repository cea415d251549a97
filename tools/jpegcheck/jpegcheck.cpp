// Decodes a JPEG whole; any libjpeg warning counts as damage.
#include "jpegcheck.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace {

struct checker_error {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  std::string first;
};

void on_error(j_common_ptr c) {
  auto* e = reinterpret_cast<checker_error*>(c->err);
  char text[JMSG_LENGTH_MAX];
  c->err->format_message(c, text);
  if (e->first.empty()) e->first = text;
  std::longjmp(e->jump, 1);
}

void on_message(j_common_ptr c, int level) {
  // Level -1 is a warning about the data (corrupt or premature end); trace levels are not.
  if (level >= 0) return;
  auto* e = reinterpret_cast<checker_error*>(c->err);
  char text[JMSG_LENGTH_MAX];
  c->err->format_message(c, text);
  if (e->first.empty()) e->first = text;
}

uint32_t get(std::span<const uint8_t> b, size_t off, size_t n, bool little) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t byte = b[off + (little ? n - 1 - i : i)];
    v = (v << 8) | byte;
  }
  return v;
}

}  // namespace

std::string exif_date_original(std::span<const uint8_t> app1) {
  static constexpr uint8_t kHead[] = {'E', 'x', 'i', 'f', 0, 0};
  if (app1.size() < 6 + 8 || std::memcmp(app1.data(), kHead, 6) != 0) return {};
  const std::span<const uint8_t> t = app1.subspan(6);
  const bool little = t[0] == 'I' && t[1] == 'I';
  if (!little && !(t[0] == 'M' && t[1] == 'M')) return {};
  // IFD0, then the Exif IFD it points to; every offset is checked against the block.
  uint32_t ifd = get(t, 4, 4, little);
  for (int depth = 0; depth < 2; ++depth) {
    if (ifd > t.size() || t.size() - ifd < 2) return {};
    const uint32_t count = get(t, ifd, 2, little);
    if ((t.size() - ifd - 2) / 12 < count) return {};
    uint32_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t e = ifd + 2 + 12 * i;
      const uint32_t tag = get(t, e, 2, little), type = get(t, e + 2, 2, little);
      const uint32_t n = get(t, e + 4, 4, little), value = get(t, e + 8, 4, little);
      if (tag == 0x8769) next = value;
      if (tag == 0x9003 && type == 2 && n >= 19 && value <= t.size() && t.size() - value >= 19)
        return std::string(reinterpret_cast<const char*>(t.data() + value), 19);
    }
    if (next == 0) return {};
    ifd = next;
  }
  return {};
}

jpeg_check check_jpeg(std::span<const uint8_t> bytes) {
  jpeg_check r;
  jpeg_decompress_struct d{};
  checker_error err{};
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.emit_message = on_message;
  std::vector<uint8_t> row;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    r.problem = err.first;
    return r;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&d, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&d, TRUE);
  for (jpeg_saved_marker_ptr m = d.marker_list; m != nullptr; m = m->next)
    if (r.exif_date.empty()) r.exif_date = exif_date_original({m->data, m->data_length});
  jpeg_start_decompress(&d);
  r.width = d.output_width;
  r.height = d.output_height;
  row.resize(static_cast<size_t>(d.output_width) * static_cast<size_t>(d.output_components));
  JSAMPROW rows[1] = {row.data()};
  while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, rows, 1);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  if (!err.first.empty()) {
    r.problem = err.first;
    return r;
  }
  r.whole = true;
  return r;
}
