// Requests and records of the DM355 video capture driver on "/dev/video0" and its image sensor.
//
// Our own declarations of what the camera's capture driver accepts. Every record keeps the size and
// layout the 32-bit camera gives it, so addresses inside records are 32-bit words: on the camera the
// pointer itself, on a 64-bit host an alias handed out by dm355_user_addr().
#pragma once

#include <linux/ioctl.h>
#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

// ---- addresses inside driver records --------------------------------------------------------------

// The 32-bit word that stands for a user-space address in a driver record (the user buffer of a
// StillMemRequest, the value of a sensor control, the table addresses of IpipeParams).
#if UINTPTR_MAX == 0xFFFFFFFFu
inline uint32_t dm355_user_addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
#else
// 64-bit host: pointers do not fit, so the simulation keeps a table of aliases. The same pointer
// always gets the same alias; 0 stands for a null pointer (and for a full table).
uint32_t dm355_user_addr(const void* p);
#endif

// ---- still capture --------------------------------------------------------------------------------

// The record of every private still-capture request; six 32-bit words.
struct StillMemRequest {
  uint32_t phys_addr;    // kernel capture buffer; filled by the allocate request, 0 when none is held
  uint32_t reserved;     // 0
  uint32_t user_buf;     // dm355_user_addr() of a user-side frame buffer of `size` bytes
  uint32_t width;        // pixels
  uint32_t height;       // lines
  uint32_t size;         // bytes, width * height * 2
};
static_assert(sizeof(StillMemRequest) == 24);
static_assert(offsetof(StillMemRequest, phys_addr) == 0);
static_assert(offsetof(StillMemRequest, reserved) == 4);
static_assert(offsetof(StillMemRequest, user_buf) == 8);
static_assert(offsetof(StillMemRequest, width) == 12);
static_assert(offsetof(StillMemRequest, height) == 16);
static_assert(offsetof(StillMemRequest, size) == 20);

// The front end's raw-mode configuration, passed whole; the meaning of each word is the driver's.
// Words are 32-bit little-endian at byte offsets: use ccdc_word(cfg, byte_offset).
struct CcdcRawConfig {
  uint32_t word[5192 / 4];
};
static_assert(sizeof(CcdcRawConfig) == 5192);

constexpr uint32_t& ccdc_word(CcdcRawConfig& c, size_t byte_offset) { return c.word[byte_offset / 4]; }
constexpr uint32_t ccdc_word(const CcdcRawConfig& c, size_t byte_offset) { return c.word[byte_offset / 4]; }

// The standard video format record as the 32-bit camera lays it out (204 bytes; a 64-bit host's
// struct v4l2_format is larger, so the request code would differ).
struct VpfeFormat {
  uint32_t type;          // 1: video capture
  uint32_t width;         // pixels
  uint32_t height;        // lines
  uint32_t pixelformat;   // fourcc, VPFE_PIX_FMT_YUYV
  uint32_t field;         // 1: progressive
  uint32_t bytesperline;
  uint32_t sizeimage;
  uint32_t colorspace;
  uint8_t rest[204 - 32];
};
static_assert(sizeof(VpfeFormat) == 204);
static_assert(offsetof(VpfeFormat, width) == 4);
static_assert(offsetof(VpfeFormat, height) == 8);
static_assert(offsetof(VpfeFormat, pixelformat) == 12);
static_assert(offsetof(VpfeFormat, field) == 16);

constexpr uint32_t VPFE_BUF_TYPE_VIDEO_CAPTURE = 1;
constexpr uint32_t VPFE_PIX_FMT_YUYV = 0x56595559;  // 'Y','U','Y','V'
constexpr uint32_t VPFE_FIELD_NONE = 1;             // progressive
constexpr uint64_t VPFE_STD_STILL = 26;             // the standard identifier sent with VIDIOC_S_STD

// Private still-capture requests ('V', 200..206, 24-byte StillMemRequest).
constexpr unsigned long STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC = _IOC(_IOC_READ | _IOC_WRITE, 'V', 200, 24);
constexpr unsigned long STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC = _IOC(_IOC_READ | _IOC_WRITE, 'V', 201, 24);
constexpr unsigned long STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE = _IOC(_IOC_READ | _IOC_WRITE, 'V', 202, 24);
constexpr unsigned long STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_COPY = _IOC(_IOC_READ | _IOC_WRITE, 'V', 204, 24);
// Bracket a capture or a series of raw grabs.
constexpr unsigned long STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_BEGIN = _IOC(_IOC_READ | _IOC_WRITE, 'V', 205, 24);
constexpr unsigned long STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_END = _IOC(_IOC_READ | _IOC_WRITE, 'V', 206, 24);
// Front end raw configuration ('V', 196, 5192-byte CcdcRawConfig).
constexpr unsigned long VPFE_CMD_CONFIG_CCDC_RAW = _IOC(_IOC_WRITE, 'V', 196, sizeof(CcdcRawConfig));
// The standard format request with the camera's 204-byte record.
constexpr unsigned long VPFE_S_FMT = _IOC(_IOC_READ | _IOC_WRITE, 'V', 5, sizeof(VpfeFormat));

static_assert(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC == 0xC01856C8);
static_assert(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC == 0xC01856C9);
static_assert(STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE == 0xC01856CA);
static_assert(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_COPY == 0xC01856CC);
static_assert(STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_BEGIN == 0xC01856CD);
static_assert(STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_END == 0xC01856CE);
static_assert(VPFE_CMD_CONFIG_CCDC_RAW == 0x544856C4);
static_assert(VPFE_S_FMT == 0xC0CC5605);
static_assert(VIDIOC_S_STD == 0x40085618);  // 64-bit standard identifier
static_assert(VIDIOC_S_CTRL == 0xC008561C);  // struct v4l2_control {id, value}

// ---- image sensor, through VIDIOC_S_CTRL ----------------------------------------------------------

// Private control identifiers; the control's value word carries the argument.
constexpr uint32_t SENSOR_CID_WRITE_REG = 0x980920;  // value: dm355_user_addr() of a SensorRegWrite
constexpr uint32_t SENSOR_CID_READ_REG = 0x980922;   // value: register address; result: register value
constexpr uint32_t SENSOR_CID_STATUS = 0x980900;     // value: dm355_user_addr() of a SensorStatus

struct SensorRegWrite {
  uint16_t reg;
  uint16_t value;  // the sensor's registers are 8-bit; the low byte is written
};
static_assert(sizeof(SensorRegWrite) == 4);
static_assert(offsetof(SensorRegWrite, value) == 2);

// Filled by the driver; the program reads words 0 to 2.
struct SensorStatus {
  int32_t exposure;
  int32_t gain;
  int32_t brightness;
  int32_t reserved[2];
};
static_assert(sizeof(SensorStatus) == 20);
static_assert(offsetof(SensorStatus, gain) == 4);
static_assert(offsetof(SensorStatus, brightness) == 8);

static_assert(sizeof(v4l2_control) == 8);

// Still-picture geometry of the 5-megapixel sensor.
constexpr uint32_t DM355_STILL_WIDTH = 2592;
constexpr uint32_t DM355_STILL_HEIGHT = 1944;
