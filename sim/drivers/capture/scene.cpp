// Scenes for the simulated sensor: a synthetic landscape (sky, hills, water, soil, vegetation with a
// strong near-infrared response, fine lines and a sign with text-like marks) or an image file.
#include "drivers/capture/scene.h"

#include <cstdio>  // before jpeglib.h, which needs FILE

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simhw {
namespace {

// 12-bit sample units per unit reflectance at the reference exposure (headroom for bright sky).
constexpr float kUnit = 2048.0f;

struct Rgbn {
  float r, g, b, n;
  Region region;
};

uint32_t hash2(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

float noise01(uint32_t x, uint32_t y) { return static_cast<float>(hash2(x, y) & 0xFFFF) / 65535.0f; }

// Smooth value noise on a grid of `cell` pixels.
float smooth_noise(float x, float y, float cell, uint32_t seed) {
  float gx = x / cell, gy = y / cell;
  auto ix = static_cast<uint32_t>(gx), iy = static_cast<uint32_t>(gy);
  float fx = gx - static_cast<float>(ix), fy = gy - static_cast<float>(iy);
  fx = fx * fx * (3 - 2 * fx);
  fy = fy * fy * (3 - 2 * fy);
  float a = noise01(ix + seed, iy), b = noise01(ix + 1 + seed, iy);
  float c = noise01(ix + seed, iy + 1), d = noise01(ix + 1 + seed, iy + 1);
  return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy;
}

// A 5 x 7 mark pattern per character cell: text-like, not any real font.
bool glyph_on(uint32_t ch, uint32_t gx, uint32_t gy) {
  if (gx >= 5 || gy >= 7) return false;
  uint32_t h = hash2(ch * 7 + 3, gy * 5 + gx);
  bool stem = gx == 0 || gx == 4 ? (hash2(ch, 99) & 1) != 0 : false;
  bool bar = (gy == 0 || gy == 3 || gy == 6) && (hash2(ch, gy) & 3) != 0;
  return stem || bar || (h & 7) == 0;
}

struct Blob {
  float u, v, ru, rv;
};
constexpr std::array<Blob, 7> kBushes = {{{0.12f, 0.78f, 0.07f, 0.06f},
                                          {0.30f, 0.86f, 0.09f, 0.07f},
                                          {0.52f, 0.70f, 0.06f, 0.045f},
                                          {0.62f, 0.92f, 0.10f, 0.07f},
                                          {0.95f, 0.66f, 0.05f, 0.05f},
                                          {0.40f, 0.64f, 0.04f, 0.03f},
                                          {0.04f, 0.95f, 0.06f, 0.06f}}};

Rgbn synth(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(w);
  float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(h);
  float px = static_cast<float>(x) * 2592.0f / static_cast<float>(w);  // detail scaled to the full sensor
  float py = static_cast<float>(y) * 1944.0f / static_cast<float>(h);
  float pixel = 1944.0f / static_cast<float>(h);  // one sensor pixel in full-sensor units
  float grain = 0.94f + 0.12f * noise01(x, y);
  float horizon = 0.40f + 0.035f * std::sin(u * 9.0f) + 0.02f * std::sin(u * 23.0f + 1.3f);

  if (v < horizon) {
    float t = v / horizon;
    Rgbn c{0.22f + 0.50f * t, 0.40f + 0.42f * t, 0.90f + 0.08f * t, 0.22f + 0.12f * t, Region::kSky};
    float cloud = smooth_noise(px, py * 2.2f, 180.0f, 11) * 0.7f + smooth_noise(px, py * 2.2f, 60.0f, 23) * 0.3f;
    if (cloud > 0.55f && t < 0.8f) {
      float k = std::min(1.0f, (cloud - 0.55f) * 4.0f);
      c = {c.r + (1.05f - c.r) * k, c.g + (1.05f - c.g) * k, c.b + (1.08f - c.b) * k, c.n + (0.9f - c.n) * k,
           Region::kSky};
    }
    // Two sagging wires across the sky, a pixel or two thick.
    for (float base : {0.10f, 0.13f}) {
      float wy = (base + 0.06f * (1.0f - (u - 0.5f) * (u - 0.5f) * 4.0f)) * 1944.0f;
      if (std::fabs(py - wy) < 1.2f * std::max(1.0f, pixel)) return {0.05f, 0.05f, 0.06f, 0.05f, Region::kSky};
    }
    return c;
  }
  if (v < horizon + 0.06f) {  // forested hills: dark green, bright in near infrared
    float tex = smooth_noise(px, py, 14.0f, 5);
    return {0.04f + 0.03f * tex, 0.10f + 0.06f * tex, 0.04f + 0.02f * tex, (0.38f + 0.15f * tex) * grain,
            Region::kForest};
  }
  float shore = 0.55f + 0.05f * std::sin(v * 40.0f);
  if (v < 0.60f && u < shore) {  // lake with ripples
    float ripple = 0.5f + 0.5f * std::sin(py * 0.35f + 3.0f * std::sin(px * 0.013f));
    float glint = ripple > 0.97f ? 0.25f : 0.0f;
    return {0.04f + glint, 0.07f + glint, 0.12f + glint, 0.02f + glint * 0.5f, Region::kWater};
  }
  // Sign board with text-like marks and a line wedge.
  if (u > 0.72f && u < 0.92f && v > 0.62f && v < 0.80f) {
    float sx = (u - 0.72f) / 0.20f * 520.0f, sy = (v - 0.62f) / 0.18f * 350.0f;  // board units
    bool dark = false;
    if (sx > 20 && sx < 500 && sy > 20 && sy < 230) {
      auto cx = static_cast<uint32_t>((sx - 20) / 24), cy = static_cast<uint32_t>((sy - 20) / 42);
      auto gx = static_cast<uint32_t>(std::fmod(sx - 20, 24.0f) / 4.0f);
      auto gy = static_cast<uint32_t>(std::fmod(sy - 20, 42.0f) / 5.0f);
      dark = glyph_on(cy * 40 + cx, gx, gy);
    } else if (sy > 250 && sy < 330 && sx > 20 && sx < 500) {
      // Bars of 1 to 4 sensor pixels: where sharpness shows.
      int period = 2 + static_cast<int>((sx - 20) / 120);
      dark = (static_cast<int>(px) / period) % 2 == 0;
    }
    return dark ? Rgbn{0.04f, 0.04f, 0.04f, 0.05f, Region::kSign} : Rgbn{0.85f, 0.85f, 0.82f, 0.80f, Region::kSign};
  }
  for (const Blob& b : kBushes) {
    float du = (u - b.u) / b.ru, dv = (v - b.v) / b.rv;
    float edge = 1.0f + 0.25f * smooth_noise(px, py, 25.0f, 3) - 0.1f;
    if (du * du + dv * dv < edge * edge) {  // vegetation: green, strongly reflecting near infrared
      float leaf = smooth_noise(px, py, 4.0f, 7);
      return {(0.05f + 0.04f * leaf) * grain, (0.16f + 0.12f * leaf) * grain, (0.04f + 0.03f * leaf) * grain,
              (0.50f + 0.15f * leaf) * grain, Region::kBush};
    }
  }
  // Fence: thin posts of weathered wood and a wire on the field.
  if (v > 0.62f && v < 0.72f) {
    float post = std::fmod(px, 160.0f);
    if (post < 3.0f * std::max(1.0f, pixel)) return {0.10f, 0.07f, 0.05f, 0.12f, Region::kFence};
    if (std::fabs(py - 0.64f * 1944.0f) < std::max(1.0f, pixel)) return {0.12f, 0.12f, 0.12f, 0.12f, Region::kFence};
  }
  // Bare soil with furrows running to the horizon: a little brighter in near infrared than in red.
  float furrow = 0.5f + 0.5f * std::sin((u - 0.5f) / (v - horizon + 0.05f) * 60.0f);
  float k = 0.75f + 0.25f * furrow;
  return {0.30f * k * grain, 0.22f * k * grain, 0.14f * k * grain, 0.36f * k * grain, Region::kSoil};
}

// sRGB-coded 8-bit value to linear light.
const std::array<float, 256>& srgb_to_linear() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    for (int i = 0; i < 256; ++i) {
      float c = static_cast<float>(i) / 255.0f;
      a[static_cast<size_t>(i)] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    return a;
  }();
  return t;
}

// Larger scene images are refused rather than decoded into gigabytes.
constexpr unsigned kMaxImageSide = 16384;

struct Rgb8Image {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;  // RGB
};

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }

// Kept free of objects with destructors: longjmp leaves it.
bool decode_jpeg(FILE* f, jpeg_decompress_struct* d, JpegErr* err, Rgb8Image* out) {
  d->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_fail;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(d);
    return false;
  }
  jpeg_create_decompress(d);
  jpeg_stdio_src(d, f);
  jpeg_read_header(d, TRUE);
  if (d->image_width > kMaxImageSide || d->image_height > kMaxImageSide) {
    jpeg_destroy_decompress(d);
    return false;
  }
  d->out_color_space = JCS_RGB;
  jpeg_start_decompress(d);
  if (d->output_components != 3 || d->output_width == 0 || d->output_height == 0) {
    jpeg_destroy_decompress(d);
    return false;
  }
  out->w = d->output_width;
  out->h = d->output_height;
  out->px.resize(static_cast<size_t>(out->w) * out->h * 3);
  while (d->output_scanline < d->output_height) {
    JSAMPROW row = out->px.data() + static_cast<size_t>(d->output_scanline) * out->w * 3;
    jpeg_read_scanlines(d, &row, 1);
  }
  jpeg_finish_decompress(d);
  jpeg_destroy_decompress(d);
  return true;
}

bool read_ppm(FILE* f, Rgb8Image* out) {
  char magic[3] = {};
  unsigned w = 0, h = 0, maxval = 0;
  if (std::fscanf(f, "%2s", magic) != 1 || std::strcmp(magic, "P6") != 0) return false;
  auto skip = [&] {
    int c;
    while ((c = std::fgetc(f)) != EOF) {
      if (c == '#') {
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        std::ungetc(c, f);
        return;
      }
    }
  };
  skip();
  if (std::fscanf(f, "%u", &w) != 1) return false;
  skip();
  if (std::fscanf(f, "%u", &h) != 1) return false;
  skip();
  if (std::fscanf(f, "%u", &maxval) != 1 || std::fgetc(f) == EOF) return false;
  if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide || maxval == 0 || maxval > 65535) return false;
  size_t bpp = maxval > 255 ? 6 : 3;
  std::vector<uint8_t> raw(static_cast<size_t>(w) * h * bpp);
  if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) return false;
  out->w = w;
  out->h = h;
  out->px.resize(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < out->px.size(); ++i) {
    unsigned v = bpp == 6 ? (raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
    out->px[i] = static_cast<uint8_t>(std::min(255u, v * 255u / maxval));
  }
  return true;
}

bool load_image(const char* path, Rgb8Image* img) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  int c0 = std::fgetc(f), c1 = std::fgetc(f);
  std::rewind(f);
  bool ok = false;
  if (c0 == 0xFF && c1 == 0xD8) {
    jpeg_decompress_struct d{};
    JpegErr err{};
    ok = decode_jpeg(f, &d, &err, img);
  } else if (c0 == 'P' && c1 == '6') {
    ok = read_ppm(f, img);
  }
  std::fclose(f);
  return ok;
}

uint16_t to_sample(float v) { return static_cast<uint16_t>(std::clamp(v * kUnit, 0.0f, 65535.0f)); }

// A scene while it is built: its bands in memory, and the truth gathered site by site.
struct Building {
  uint32_t w, h;
  std::vector<uint16_t> vis, nir;
  SceneTruth truth;

  Building(uint32_t width, uint32_t height)
      : w(width), h(height), vis(size_t{width} * height), nir(size_t{width} * height) {}

  void put(uint32_t x, uint32_t y, float visible, float infrared, Region r) {
    const size_t i = size_t{y} * w + x;
    const int ch = site_channel(x, y);
    vis[i] = to_sample(visible * kSiteSensitivity[ch]);
    nir[i] = to_sample(infrared * kSiteNirSensitivity[ch]);
    const auto k = static_cast<size_t>(r);
    ++truth.sites[k];
    if (ch == 2 && vis[i] + nir[i] > 0) {
      ++truth.blue_sites[k];
      const double n = nir[i], v = vis[i];
      truth.ndvi_sum[k] += (n - v) / (n + v);
    }
  }
};

std::shared_ptr<Building> build_synthetic(uint32_t w, uint32_t h) {
  auto b = std::make_shared<Building>(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      Rgbn c = synth(x, y, w, h);
      int ch = site_channel(x, y);
      b->put(x, y, ch == 0 ? c.r : ch == 1 ? c.g : c.b, c.n, c.region);
    }
  return b;
}

// How the near-infrared band of a photograph is derived: see scene_for.
std::shared_ptr<Building> build_from_image(const Rgb8Image& img, uint32_t w, uint32_t h) {
  auto b = std::make_shared<Building>(w, h);
  const auto& lin = srgb_to_linear();
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t sy = static_cast<uint32_t>(static_cast<uint64_t>(y) * img.h / h);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t sx = static_cast<uint32_t>(static_cast<uint64_t>(x) * img.w / w);
      const uint8_t* p = &img.px[(static_cast<size_t>(sy) * img.w + sx) * 3];
      float r = lin[p[0]], g = lin[p[1]], bl = lin[p[2]];
      float green_excess = std::max(0.0f, g - std::max(r, bl));
      float n = 0.5f * (r + g + bl) / 3.0f + 4.0f * green_excess;
      int ch = site_channel(x, y);
      b->put(x, y, ch == 0 ? r : ch == 1 ? g : bl, std::min(1.0f, n),
             green_excess >= 0.02f ? Region::kVegetation : Region::kOther);
    }
  }
  return b;
}

std::shared_ptr<Scene> finish(std::shared_ptr<Scene> s) {
  for (uint32_t y = 0; y < s->height; y += Scene::kStatStep)
    for (uint32_t x = 0; x < s->width; x += Scene::kStatStep) {
      size_t i = static_cast<size_t>(y) * s->width + x;
      s->stat_vis.push_back(s->vis[i]);
      s->stat_nir.push_back(s->nir[i]);
      s->stat_channel.push_back(static_cast<uint8_t>(site_channel(x, y)));
    }
  return s;
}

std::shared_ptr<Scene> from_memory(std::shared_ptr<Building> b) {
  auto s = std::make_shared<Scene>();
  s->width = b->w;
  s->height = b->h;
  s->vis = b->vis.data();
  s->nir = b->nir.data();
  s->truth = b->truth;
  s->storage = std::move(b);
  return finish(std::move(s));
}

// Scene files under $ORVA_ROOT/sim/scenes: this header, then the visible and the near-infrared band.
// Bump kSceneFormat whenever the built-in landscape or a derivation changes.
constexpr char kSceneMagic[8] = {'O', 'R', 'V', 'A', 'S', 'C', 'N', '\0'};
constexpr uint32_t kSceneFormat = 2;
struct SceneFileHeader {
  char magic[8];
  uint32_t format;
  uint32_t width;
  uint32_t height;
  uint32_t reserved;
  SceneTruth truth;
};

std::string cache_dir() {
  const char* root = std::getenv("ORVA_ROOT");
  if (root == nullptr || *root == '\0') return {};
  return std::string(root) + "/sim/scenes";
}

struct Mapping {
  Mapping(void* b, size_t n) : base(b), length(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { munmap(base, length); }
  void* base;
  size_t length;
};

std::shared_ptr<Scene> load_cached(const std::string& path, uint32_t w, uint32_t h) {
  const size_t band = size_t{w} * h * sizeof(uint16_t);
  const size_t length = sizeof(SceneFileHeader) + 2 * band;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* base = MAP_FAILED;
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == length)
    base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return nullptr;
  auto mapping = std::make_shared<Mapping>(base, length);
  SceneFileHeader hdr;
  std::memcpy(&hdr, base, sizeof hdr);
  if (std::memcmp(hdr.magic, kSceneMagic, sizeof kSceneMagic) != 0 || hdr.format != kSceneFormat ||
      hdr.width != w || hdr.height != h)
    return nullptr;
  auto s = std::make_shared<Scene>();
  s->width = w;
  s->height = h;
  const auto* bands = static_cast<const uint8_t*>(base) + sizeof(SceneFileHeader);
  s->vis = reinterpret_cast<const uint16_t*>(bands);
  s->nir = reinterpret_cast<const uint16_t*>(bands + band);
  s->truth = hdr.truth;
  s->storage = std::move(mapping);
  return finish(std::move(s));
}

// Written under a private name and renamed, so a camera reading it meanwhile sees a whole file or none.
void store_cached(const std::string& dir, const std::string& path, const Building& b) {
  mkdir(dir.c_str(), 0755);
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return;
  SceneFileHeader hdr{};
  std::memcpy(hdr.magic, kSceneMagic, sizeof kSceneMagic);
  hdr.format = kSceneFormat;
  hdr.width = b.w;
  hdr.height = b.h;
  hdr.truth = b.truth;
  bool ok = std::fwrite(&hdr, sizeof hdr, 1, f) == 1 &&
            std::fwrite(b.vis.data(), sizeof(uint16_t), b.vis.size(), f) == b.vis.size() &&
            std::fwrite(b.nir.data(), sizeof(uint16_t), b.nir.size(), f) == b.nir.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
}

// The scene of one source: from the simulated camera's scene folder when it is there, else built
// (and stored there for the runs after this one).
template <typename Build>
std::shared_ptr<const Scene> kept_scene(const std::string& name, uint32_t w, uint32_t h, Build build) {
  const std::string dir = cache_dir();
  const std::string path = dir.empty() ? std::string() : dir + "/" + name + "-" + std::to_string(w) + "x" +
                                                             std::to_string(h) + ".scene";
  if (!path.empty())
    if (auto s = load_cached(path, w, h)) return s;
  std::shared_ptr<Building> b = build();
  if (b == nullptr) return nullptr;
  if (!path.empty()) store_cached(dir, path, *b);
  return from_memory(std::move(b));
}

// Names a scene file by the image's path, size and modification time, so an edited image is rebuilt.
std::string image_key(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
  };
  mix(path, std::strlen(path));
  const int64_t facts[] = {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                           static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ino)};
  mix(facts, sizeof facts);
  char name[32];
  std::snprintf(name, sizeof name, "image-%016llx", static_cast<unsigned long long>(h));
  return name;
}

std::mutex g_cache_lock;
std::map<std::string, std::shared_ptr<const Scene>> g_scenes;  // by source and size

}  // namespace

const char* region_name(Region r) {
  switch (r) {
    case Region::kSky: return "sky";
    case Region::kForest: return "forest";
    case Region::kWater: return "water";
    case Region::kSign: return "sign";
    case Region::kBush: return "bushes";
    case Region::kFence: return "fence";
    case Region::kSoil: return "soil";
    case Region::kVegetation: return "vegetation";
    case Region::kOther: return "other";
  }
  return "?";
}

double SceneTruth::vegetationPercent() const {
  uint64_t all = 0, green = 0;
  for (int i = 0; i < kRegionCount; ++i) {
    all += sites[i];
    if (region_is_vegetation(static_cast<Region>(i))) green += sites[i];
  }
  return all == 0 ? 0.0 : 100.0 * static_cast<double>(green) / static_cast<double>(all);
}

std::shared_ptr<const Scene> synthetic_scene(uint32_t width, uint32_t height) {
  const std::string key = "builtin-" + std::to_string(width) + "x" + std::to_string(height);
  std::lock_guard<std::mutex> g(g_cache_lock);
  auto& slot = g_scenes[key];
  if (!slot) slot = kept_scene("builtin", width, height, [&] { return build_synthetic(width, height); });
  return slot;
}

void forget_scenes() {
  std::lock_guard<std::mutex> g(g_cache_lock);
  g_scenes.clear();
}

std::shared_ptr<const Scene> scene_for(uint32_t width, uint32_t height) {
  const char* path = std::getenv("ORVA_SCENE");
  if (path == nullptr || *path == '\0') return synthetic_scene(width, height);
  const std::string source = image_key(path);
  const std::string key = "file:" + std::string(path) + "|" + source + "|" + std::to_string(width) + "x" +
                          std::to_string(height);
  {
    std::lock_guard<std::mutex> g(g_cache_lock);
    if (auto it = g_scenes.find(key); it != g_scenes.end()) return it->second;
  }
  std::shared_ptr<const Scene> s;
  if (!source.empty())
    s = kept_scene(source, width, height, [&]() -> std::shared_ptr<Building> {
      Rgb8Image img;
      return load_image(path, &img) ? build_from_image(img, width, height) : nullptr;
    });
  if (s == nullptr) {
    std::fprintf(stderr, "sim sensor: cannot read scene image '%s' (JPEG or binary PPM), using the built-in scene\n",
                 path);
    s = synthetic_scene(width, height);
  }
  std::lock_guard<std::mutex> g(g_cache_lock);
  g_scenes[key] = s;
  return s;
}

}  // namespace simhw
