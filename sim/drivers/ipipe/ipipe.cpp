// "/dev/dm355_ipipe": the memory-to-memory image pipe.
//
// Output buffers are blocks of simulated physical memory, mapped through this node at their
// physical address. A conversion reads the mosaic and writes UYVY by physical address; a pass covers
// the columns its addresses and the parameter record name (two half-line passes give the same
// picture as one pass), and every byte it touches must lie inside one allocated block.
//
// Fault switches ("=ERRNO" picks the error, "*N" limits to the next N hits; default EIO):
//   ipipe.absent            the node is missing (stat and open fail with ENOENT)
//   ipipe.open              open fails
//   ipipe.<REQUEST>         the request fails: IPIPE_REQBUF, IPIPE_QUERYBUF, IPIPE_SET_PARAM,
//                           IPIPE_CONVERT, IPIPE_GAMMA_SET
//   ipipe.mmap              mapping an output buffer fails (EINVAL)
//   ipipe.reqbuf_count=N    grant at most N output buffers
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "drivers/faults.h"
#include "drivers/hardware_time.h"
#include "drivers/ipipe/convert.h"
#include "drivers/physmem/physmem.h"
#include "platform/dm355_ipipe.h"
#include "platform/sim_device.h"

namespace simhw {
namespace {

constexpr uint32_t kMaxBuffers = 3;

const char* request_name(unsigned long request) {
  switch (request) {
    case IPIPE_REQBUF: return "IPIPE_REQBUF";
    case IPIPE_QUERYBUF: return "IPIPE_QUERYBUF";
    case IPIPE_SET_PARAM: return "IPIPE_SET_PARAM";
    case IPIPE_CONVERT: return "IPIPE_CONVERT";
    case IPIPE_GAMMA_SET: return "IPIPE_GAMMA_SET";
    default: return nullptr;
  }
}

struct Pipe {
  bool have_params = false;
  IpipeParams params{};
  bool have_gamma = false;
  IpipeGamma gamma{};
  struct Buf {
    uint32_t phys;
    uint32_t length;
  };
  Buf bufs[kMaxBuffers] = {};
  uint32_t count = 0;
};

class IpipeDevice : public platform_sim::Device {
 public:
  int open(const char*, int) override {
    if (sim::fault_hit("ipipe.absent")) return -ENOENT;
    if (int e = fault_errno("ipipe.open")) return -e;
    int fd = open_node_fd("orva-ipipe");
    if (fd >= 0) {
      std::lock_guard<std::mutex> g(lock_);
      pipes_[fd] = std::make_unique<Pipe>();
    }
    return fd;
  }

  int close(int fd) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (auto it = pipes_.find(fd); it != pipes_.end()) {
        release(*it->second);
        pipes_.erase(it);
      }
    }
    return Device::close(fd);
  }

  int stat(const char* path, struct stat* st) override {
    if (sim::fault_hit("ipipe.absent")) return -ENOENT;
    return Device::stat(path, st);
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    const char* name = request_name(request);
    if (name == nullptr) return -ENOTTY;
    if (int e = fault_errno(std::string("ipipe.") + name)) return -e;
    if (arg == nullptr) return -EFAULT;
    std::lock_guard<std::mutex> g(lock_);
    auto it = pipes_.find(fd);
    if (it == pipes_.end()) return -EBADF;
    Pipe& p = *it->second;
    switch (request) {
      case IPIPE_REQBUF: return reqbuf(p, static_cast<IpipeReqBufs*>(arg));
      case IPIPE_QUERYBUF: return querybuf(p, static_cast<IpipeBuffer*>(arg));
      case IPIPE_SET_PARAM: {
        // Checked when set, like the hardware registers it stands for.
        const auto* params = static_cast<const IpipeParams*>(arg);
        IpipeSetup probe;
        if (!ipipe_setup(*params, nullptr, &probe)) return -EINVAL;
        // The driver copies tables A and B from the addresses in the record.
        for (size_t off : {IPIPE_PARAM_TABLE_A, IPIPE_PARAM_TABLE_B}) {
          auto addr = static_cast<uint32_t>(ipipe_word(*params, off));
          if (addr != 0 && user_ptr(addr) == nullptr) return -EFAULT;
        }
        p.params = *static_cast<const IpipeParams*>(arg);
        p.have_params = true;
        return 0;
      }
      case IPIPE_GAMMA_SET:
        p.gamma = *static_cast<const IpipeGamma*>(arg);
        p.have_gamma = true;
        return 0;
      case IPIPE_CONVERT: return convert(p, *static_cast<const IpipeConvert*>(arg));
    }
    return -ENOTTY;
  }

  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset, int* err) override {
    bool ok = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = pipes_.find(fd);
      if (it != pipes_.end())
        for (uint32_t i = 0; i < it->second->count; ++i) {
          const Pipe::Buf& b = it->second->bufs[i];
          if (static_cast<uint64_t>(offset) == b.phys && length > 0 && length <= b.length) ok = true;
        }
    }
    if (!ok || sim::fault_hit("ipipe.mmap")) {
      *err = EINVAL;
      return MAP_FAILED;
    }
    void* p = ::mmap(addr, length, prot, flags, phys_fd(), offset - static_cast<off_t>(kPhysBase));
    if (p == MAP_FAILED) *err = errno;
    return p;
  }

 private:
  static void release(Pipe& p) {
    for (uint32_t i = 0; i < p.count; ++i) phys_free(p.bufs[i].phys);
    p.count = 0;
  }

  static int reqbuf(Pipe& p, IpipeReqBufs* r) {
    if (r->buf_type != IPIPE_BUF_OUTPUT || r->size == 0 || r->size > kPhysSize) return -EINVAL;
    release(p);
    uint32_t want = std::min(r->count, kMaxBuffers);
    if (auto v = sim::fault_value("ipipe.reqbuf_count"); v && !v->empty())
      want = std::min<uint32_t>(want, static_cast<uint32_t>(std::atoi(v->c_str())));
    for (uint32_t i = 0; i < want; ++i) {
      uint32_t addr = phys_alloc(r->size);
      if (addr == 0) {
        release(p);
        return -ENOMEM;
      }
      p.bufs[i] = {addr, r->size};
      p.count = i + 1;
    }
    r->count = p.count;
    return 0;
  }

  static int querybuf(const Pipe& p, IpipeBuffer* b) {
    if (b->buf_type != IPIPE_BUF_OUTPUT || b->index < 0 || static_cast<uint32_t>(b->index) >= p.count)
      return -EINVAL;
    b->offset = p.bufs[b->index].phys;
    b->length = p.bufs[b->index].length;
    return 0;
  }

  static int convert(const Pipe& p, const IpipeConvert& c) {
    if (!p.have_params) return -EINVAL;
    IpipeSetup s;
    if (!ipipe_setup(p.params, p.have_gamma ? &p.gamma : nullptr, &s)) return -EINVAL;
    if (c.in.index != -1) return -EINVAL;  // input always comes by address
    uint32_t out_addr = c.out.phys_addr;
    if (c.out.index != -1) {
      if (c.out.index < 0 || static_cast<uint32_t>(c.out.index) >= p.count) return -EINVAL;
      out_addr = p.bufs[c.out.index].phys;
    }
    // The frame is the block the input address points into; the address picks the first line and
    // column of the pass.
    auto block = phys_block_at(c.in.phys_addr);
    const uint64_t line = 2ull * s.width;
    const uint64_t frame_bytes = line * s.height;
    if (!block || block->size < frame_bytes) return -EINVAL;
    uint64_t off = c.in.phys_addr - block->addr;
    if (off % 4 != 0 || off >= frame_bytes) return -EINVAL;
    auto row0 = static_cast<uint32_t>(off / line), col0 = static_cast<uint32_t>(off % line / 2);
    if (row0 + s.rows > s.height || col0 + s.out_cols > s.width) return -EINVAL;
    const auto* frame = reinterpret_cast<const uint16_t*>(phys_span(block->addr, frame_bytes));
    uint8_t* out = phys_span(out_addr, (s.rows - 1) * uint64_t{s.out_stride} + 2ull * s.out_cols);
    if (frame == nullptr || out == nullptr) return -EINVAL;
    const HardwareTime hardware;
    ipipe_convert_rect(s, frame, row0, s.rows, col0, s.out_cols, out, s.out_stride);
    return 0;
  }

  std::mutex lock_;
  std::map<int, std::unique_ptr<Pipe>> pipes_;
};

IpipeDevice g_ipipe;
const bool g_registered = platform_sim::register_device("/dev/dm355_ipipe", &g_ipipe);

}  // namespace
}  // namespace simhw
