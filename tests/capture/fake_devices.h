// Stand-in capture device for the client tests: a sensor register file, a scripted exposure
// status and a record of every request, plugged in at "/dev/video0" for the test's duration.
#pragma once

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "drivers/physmem/physmem.h"
#include "platform/device.h"
#include "platform/dm355_capture.h"
#include "platform/dm355_ipipe.h"
#include "platform/sim_device.h"

class FakeVideo : public platform_sim::Device {
 public:
  std::map<uint16_t, uint8_t> regs;
  std::vector<std::pair<uint16_t, uint16_t>> writes;
  std::vector<uint16_t> reads;
  std::deque<SensorStatus> statuses;  // one per status request; the last one repeats
  bool status_fails = false;
  int status_calls = 0;
  int start_failures = 0;           // the next start-capture requests that fail
  std::vector<uint32_t> start_user; // user buffer word of each start-capture request
  int dealloc_calls = 0;
  bool dealloc_fails = false;
  bool close_fails = false;  // the descriptor is released all the same, as on Linux
  std::vector<const char*>* closes = nullptr;  // when set, gets "video" at each close
  std::vector<unsigned long> requests;  // every request, in order

  int open(const char*, int) override {
    int fd = eventfd(0, EFD_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  int close(int fd) override {
    if (closes != nullptr) closes->push_back("video");
    int r = Device::close(fd);
    return close_fails ? -EIO : r;
  }
  int ioctl(int, unsigned long request, void* arg) override {
    requests.push_back(request);
    if (request == STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE) {
      start_user.push_back(static_cast<StillMemRequest*>(arg)->user_buf);
      if (start_failures > 0) {
        --start_failures;
        return -EIO;
      }
      return 0;
    }
    if (request == STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC) {
      ++dealloc_calls;
      return dealloc_fails ? -EIO : 0;
    }
    if (request != VIDIOC_S_CTRL) return -ENOTTY;
    auto* c = static_cast<v4l2_control*>(arg);
    switch (c->id) {
      case SENSOR_CID_WRITE_REG: {
        auto* w = static_cast<SensorRegWrite*>(simhw::user_ptr(static_cast<uint32_t>(c->value)));
        if (w == nullptr) return -EFAULT;
        writes.emplace_back(w->reg, w->value);
        regs[w->reg] = static_cast<uint8_t>(w->value);
        return 0;
      }
      case SENSOR_CID_READ_REG:
        reads.push_back(static_cast<uint16_t>(c->value));
        return regs[static_cast<uint16_t>(c->value)];
      case SENSOR_CID_STATUS: {
        ++status_calls;
        if (status_fails) return -EIO;
        auto* st = static_cast<SensorStatus*>(simhw::user_ptr(static_cast<uint32_t>(c->value)));
        if (st == nullptr || statuses.empty()) return -EFAULT;
        *st = statuses.front();
        if (statuses.size() > 1) statuses.pop_front();
        return 0;
      }
      default:
        return -EINVAL;
    }
  }
};

// Plugs dev in at path while alive, then puts back whatever was there.
class DeviceSwap {
 public:
  DeviceSwap(const char* path, platform_sim::Device* dev) : path_(path), old_(platform_sim::find_device(path)) {
    platform_sim::register_device(path, dev);
  }
  ~DeviceSwap() {
    if (old_ != nullptr) platform_sim::register_device(path_, old_);
  }
  DeviceSwap(const DeviceSwap&) = delete;
  DeviceSwap& operator=(const DeviceSwap&) = delete;

 private:
  const char* path_;
  platform_sim::Device* old_;
};

// Stand-in image pipe: records every parameter record, conversion and gamma record it is sent, and
// grants the output buffers it is told to.
class FakePipe : public platform_sim::Device {
 public:
  uint32_t grant_count = 2;          // buffers granted by IPIPE_REQBUF
  uint32_t buffer_length = 0;        // 0: the requested size
  std::vector<IpipeConvert> conversions;
  std::vector<uint32_t> gamma_headers;  // header word 0 and 3 of each gamma record, packed
  std::vector<IpipeGammaEntry> first_entries;
  int querybuf_calls = 0;
  int set_param_calls = 0;
  std::vector<const char*>* closes = nullptr;  // when set, gets "pipe" at each close

  int open(const char*, int) override {
    int fd = memfd_create("fake-ipipe", MFD_CLOEXEC);
    if (fd < 0) return -errno;
    if (ftruncate(fd, 64 << 20) != 0) return -errno;
    return fd;
  }
  int close(int fd) override {
    if (closes != nullptr) closes->push_back("pipe");
    return Device::close(fd);
  }
  int ioctl(int, unsigned long request, void* arg) override {
    switch (request) {
      case IPIPE_SET_PARAM: ++set_param_calls; return 0;
      case IPIPE_REQBUF: {
        auto* r = static_cast<IpipeReqBufs*>(arg);
        requested_size_ = r->size;
        r->count = grant_count;
        return 0;
      }
      case IPIPE_QUERYBUF: {
        auto* b = static_cast<IpipeBuffer*>(arg);
        ++querybuf_calls;
        b->length = buffer_length != 0 ? buffer_length : requested_size_;
        b->offset = static_cast<uint32_t>(b->index) * (16u << 20);
        return 0;
      }
      case IPIPE_CONVERT: conversions.push_back(*static_cast<IpipeConvert*>(arg)); return 0;
      case IPIPE_GAMMA_SET: {
        auto* g = static_cast<IpipeGamma*>(arg);
        gamma_headers.push_back(g->header[0] | g->header[3] << 8 | g->header[4] << 16);
        first_entries.push_back(g->table[0][0]);
        return 0;
      }
      default: return -ENOTTY;
    }
  }

 private:
  uint32_t requested_size_ = 0;
};
