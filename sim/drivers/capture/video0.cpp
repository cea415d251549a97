// "/dev/video0": the still-capture driver of the video front end, with the sensor behind it.
//
// Kernel capture buffers are blocks of simulated physical memory; start-capture renders the sensor's
// mosaic into the kernel buffer and copies it to the user buffer of the record. Records are checked
// as a driver checks them: unknown requests ENOTTY, bad records EINVAL, unresolvable user addresses
// EFAULT. Buffers still held when a descriptor is closed are released with it.
//
// Fault switches ("=ERRNO" picks the error, "*N" limits to the next N hits; default EIO):
//   video0.absent          the node is missing (stat and open fail with ENOENT)
//   video0.regular         the node is a regular file (stat), not a character device
//   video0.open            open fails
//   video0.close           close fails (the descriptor is released all the same)
//   video0.<REQUEST>       the request fails; REQUEST is STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC,
//                          ..._MEM_DEALLOC, ..._START_CAPTURE, ..._MEM_COPY, ..._CAPTURE_BEGIN,
//                          ..._CAPTURE_END, VIDIOC_S_STD, VPFE_CMD_CONFIG_CCDC_RAW, VPFE_S_FMT,
//                          VIDIOC_S_CTRL, or a sensor control: SENSOR_WRITE_REG, SENSOR_READ_REG,
//                          SENSOR_STATUS
// and the sensor's: sensor.brightness=N, sensor.exposure=N, sensor.gain=N (reported values).
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "drivers/capture/sensor.h"
#include "drivers/faults.h"
#include "drivers/physmem/physmem.h"
#include "platform/dm355_capture.h"
#include "platform/sim_device.h"

namespace simhw {
namespace {

const char* request_name(unsigned long request) {
  switch (request) {
    case STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC: return "STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC";
    case STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC: return "STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC";
    case STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE: return "STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE";
    case STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_COPY: return "STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_COPY";
    case STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_BEGIN: return "STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_BEGIN";
    case STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_END: return "STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_END";
    case VIDIOC_S_STD: return "VIDIOC_S_STD";
    case VPFE_CMD_CONFIG_CCDC_RAW: return "VPFE_CMD_CONFIG_CCDC_RAW";
    case VPFE_S_FMT: return "VPFE_S_FMT";
    case VIDIOC_S_CTRL: return "VIDIOC_S_CTRL";
    default: return nullptr;
  }
}

class Video0 : public platform_sim::Device {
 public:
  int open(const char*, int) override {
    if (sim::fault_hit("video0.absent")) return -ENOENT;
    if (int e = fault_errno("video0.open")) return -e;
    int fd = open_node_fd("orva-video0");
    if (fd >= 0) {
      std::lock_guard<std::mutex> g(lock_);
      held_[fd].clear();
    }
    return fd;
  }

  int close(int fd) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (auto it = held_.find(fd); it != held_.end()) {
        for (uint32_t addr : it->second) phys_free(addr);
        held_.erase(it);
      }
    }
    int r = Device::close(fd);
    if (int e = fault_errno("video0.close")) return -e;
    return r;
  }

  int stat(const char* path, struct stat* st) override {
    if (sim::fault_hit("video0.absent")) return -ENOENT;
    int r = Device::stat(path, st);
    if (r == 0 && sim::fault_hit("video0.regular")) st->st_mode = S_IFREG | 0644;
    return r;
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    const char* name = request_name(request);
    if (name == nullptr) return -ENOTTY;
    if (int e = fault_errno(std::string("video0.") + name)) return -e;
    if (arg == nullptr) return -EFAULT;
    switch (request) {
      case STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC: return mem_alloc(fd, static_cast<StillMemRequest*>(arg));
      case STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC: return mem_dealloc(fd, static_cast<StillMemRequest*>(arg));
      case STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE: return start_capture(fd, static_cast<StillMemRequest*>(arg));
      case STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_COPY: return mem_copy(fd, static_cast<StillMemRequest*>(arg));
      case STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_BEGIN:
      case STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_END: return 0;
      case VIDIOC_S_STD: return *static_cast<const uint64_t*>(arg) == VPFE_STD_STILL ? 0 : -EINVAL;
      case VPFE_CMD_CONFIG_CCDC_RAW: return 0;
      case VPFE_S_FMT: return set_format(static_cast<VpfeFormat*>(arg));
      case VIDIOC_S_CTRL: return control(static_cast<v4l2_control*>(arg));
    }
    return -ENOTTY;
  }

 private:
  // The driver's own frame geometry: the full sensor or a smaller window of it.
  static bool valid_frame(const StillMemRequest& r) {
    return r.width >= 2 && r.height >= 2 && r.width <= DM355_STILL_WIDTH && r.height <= DM355_STILL_HEIGHT &&
           r.size == r.width * r.height * 2;
  }

  // The kernel buffer named by the record: one of this descriptor's blocks, large enough.
  uint16_t* kernel_frame(int fd, const StillMemRequest& r) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = held_.find(fd);
    if (it == held_.end() || it->second.count(r.phys_addr) == 0) return nullptr;
    return reinterpret_cast<uint16_t*>(phys_span(r.phys_addr, r.size));
  }

  int mem_alloc(int fd, StillMemRequest* r) {
    if (r->size == 0 || r->size > kPhysSize) return -EINVAL;
    uint32_t addr = phys_alloc(r->size);
    if (addr == 0) return -ENOMEM;
    std::lock_guard<std::mutex> g(lock_);
    held_[fd].insert(addr);
    r->phys_addr = addr;
    return 0;
  }

  int mem_dealloc(int fd, const StillMemRequest* r) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = held_.find(fd);
    if (it == held_.end() || it->second.erase(r->phys_addr) == 0) return -EINVAL;
    phys_free(r->phys_addr);
    return 0;
  }

  int start_capture(int fd, const StillMemRequest* r) {
    if (!valid_frame(*r)) return -EINVAL;
    uint16_t* frame = kernel_frame(fd, *r);
    if (frame == nullptr) return -EINVAL;
    void* user = user_ptr(r->user_buf);
    if (user == nullptr) return -EFAULT;
    sensor().render(frame, r->width, r->height);
    std::memcpy(user, frame, r->size);
    return 0;
  }

  int mem_copy(int fd, const StillMemRequest* r) {
    if (!valid_frame(*r)) return -EINVAL;
    uint16_t* frame = kernel_frame(fd, *r);
    if (frame == nullptr) return -EINVAL;
    const void* user = user_ptr(r->user_buf);
    if (user == nullptr) return -EFAULT;
    std::memmove(frame, user, r->size);
    return 0;
  }

  static int set_format(VpfeFormat* f) {
    if (f->type != VPFE_BUF_TYPE_VIDEO_CAPTURE || f->width == 0 || f->height == 0) return -EINVAL;
    if (f->width > DM355_STILL_WIDTH || f->height > DM355_STILL_HEIGHT) return -EINVAL;
    f->bytesperline = f->width * 2;
    f->sizeimage = f->width * f->height * 2;
    return 0;
  }

  static int control(v4l2_control* c) {
    switch (c->id) {
      case SENSOR_CID_WRITE_REG: {
        if (int e = fault_errno("video0.SENSOR_WRITE_REG")) return -e;
        const auto* w = static_cast<const SensorRegWrite*>(user_ptr(static_cast<uint32_t>(c->value)));
        if (w == nullptr) return -EFAULT;
        sensor().write_reg(w->reg, static_cast<uint8_t>(w->value));
        return 0;
      }
      case SENSOR_CID_READ_REG: {
        if (int e = fault_errno("video0.SENSOR_READ_REG")) return -e;
        if (static_cast<uint32_t>(c->value) > 0xFFFF) return -EINVAL;
        return sensor().read_reg(static_cast<uint16_t>(c->value));
      }
      case SENSOR_CID_STATUS: {
        if (int e = fault_errno("video0.SENSOR_STATUS")) return -e;
        auto* st = static_cast<SensorStatus*>(user_ptr(static_cast<uint32_t>(c->value)));
        if (st == nullptr) return -EFAULT;
        *st = sensor().status();
        return 0;
      }
      default: return -EINVAL;  // unknown control, as V4L2 answers it
    }
  }

  std::mutex lock_;
  std::map<int, std::set<uint32_t>> held_;  // kernel buffers per open descriptor
};

Video0 g_video0;
const bool g_registered = platform_sim::register_device("/dev/video0", &g_video0);

}  // namespace
}  // namespace simhw
