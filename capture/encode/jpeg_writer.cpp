// JPEG writer: saveJpeg builds the encoder's argument vector; smain obtains the codec's buffers
// (contiguous allocator, or memory of the run's open capture device mapped through /dev/mem for
// large pictures), encodes one frame and writes SOI + EXIF + the coded stream from its third byte.
// Every failure is logged and returned: a picture that was not written whole never counts as taken.
#include "capture/encode/jpeg_writer.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_device.h"
#include "capture/elapsed.h"
#include "capture/encode/exif.h"
#include "capture/encode/picture_file.h"
#include "capture/encode/soft_jpeg.h"
#include "common/logger.h"
#include "platform/codec_engine.h"
#include "platform/device.h"
#include "platform/stop_point.h"

#define MOD "jpeg_writer"

namespace {

constexpr const char* kCodecName = "jpegenc";
constexpr const char* kEngineName = "image";
constexpr const char* kUsage = "%s: input-file <width> <height> <quality> output-file\n";
constexpr const char* kMemDevice = "/dev/mem";
constexpr int kArgCount = 11;

const char* g_progName = "app";
GT_Mask g_trace{};

// A failure of the writer: its message on standard error, where the encoder has always printed
// it, and in the log at the error level, where the camera's operators look.
__attribute__((format(printf, 2, 3))) void writerError(int line, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fputs(text, stderr);
  logger_printf(MOD, line, kLogLevelError, "%s", text);
}
#define WRITER_ERR(fmt, ...) writerError(__LINE__, fmt, ##__VA_ARGS__)

// The large buffers of one encode: the capture device they are allocated from and the /dev/mem
// descriptor they are mapped through (opened for the input, shared by the output).
struct LargeMemory {
  const DeviceFd* video = nullptr;
  DeviceFd mem;
};

struct Block {
  uint8_t* addr = nullptr;
  uint32_t size = 0;
  bool large = false;
  bool borrowed = false;  // the caller's memory: nothing to give back
  DeviceMapping mapping;
  StillMemRequest request{};
};

// Obtains a codec buffer by the size rule; false when it could not be obtained.
bool obtainBuffer(LargeMemory& memory, Block* b, uint32_t size, uint32_t width, uint32_t height, bool is_input) {
  b->size = size;
  if (jpegUsesContigAllocator(size)) {
    b->addr = static_cast<uint8_t*>(Memory_contigAlloc(size, -1));
    return b->addr != nullptr;
  }
  b->large = true;
  if (is_input && memory.mem.open(kMemDevice, O_RDWR | O_SYNC) < 0) {
    WRITER_ERR("Failed to open /dev/mem \n");
    return false;
  }
  b->request = StillMemRequest{0, 0, 0, width, height, size};
  // A large output rides on the memory device opened for a large input; without it, or without an
  // open capture device, it is refused.
  const bool devices_open = memory.mem.is_open() && memory.video != nullptr && memory.video->is_open();
  if (!devices_open ||
      xioctl(memory.video->get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC, &b->request) != 0) {
    WRITER_ERR("The ioctl cmd STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC is failed\n");
    b->request.phys_addr = 0;
    return false;
  }
  // The input is filled whole right away: map it in one go rather than page by page.
  const int flags = is_input ? MAP_SHARED | MAP_POPULATE : MAP_SHARED;
  if (b->mapping.map(size, PROT_READ | PROT_WRITE, flags, memory.mem.get(), b->request.phys_addr) < 0) {
    WRITER_ERR("FUNC %s(): LINE %d: Failed to get mapped virtual addr for size %d from the physical addr 0x%08X \n",
               "smain", __LINE__, static_cast<int>(size), b->request.phys_addr);
    return false;
  }
  b->addr = b->mapping.as<uint8_t>();
  return true;
}

void releaseBuffer(const LargeMemory& memory, Block* b) {
  if (b->borrowed) {
    b->addr = nullptr;
    return;
  }
  if (!b->large) {
    if (b->addr != nullptr) Memory_contigFree(b->addr, b->size);
    b->addr = nullptr;
    return;
  }
  b->mapping.unmap();
  b->addr = nullptr;
  if (b->request.phys_addr != 0) {
    if (xioctl(memory.video->get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC, &b->request) != 0)
      WRITER_ERR("The ioctl cmd STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC is failed\n");
    b->request.phys_addr = 0;
  }
}

// The EXIF segment is the picture's metadata: where it cannot be built, the start-of-image marker
// alone keeps the file a valid JPEG and the picture stands. Only a file that refuses the bytes fails
// the picture. 0, or -1 after saying why.
int exifOrMarker(FILE* out, uint32_t width, uint32_t height, const ExifRecords& exif) {
  if (addJpegExif(out, width, height, exif) == 0) return 0;
  if (std::ferror(out)) {
    LOG_LINE(MOD, kLogLevelError, "Unable to add Jpeg Exif header: %s\n", std::strerror(errno));
    return -1;
  }
  LOG_LINE(MOD, kLogLevelError, "Unable to add Jpeg Exif header: the picture is written without it\n");
  return 0;
}

// 0 when the whole picture is in out; -1 after saying why.
int encodeImage(IMGENC1_Handle codec, FILE* in, FILE* out, const uint8_t* image, uint32_t width, uint32_t height,
                Block* input, Block* output, const ExifRecords& exif) {
  size_t count;
  if (image != nullptr) {
    // The codec may ask for more than the picture holds: copy the picture and clear the rest
    // instead of reading past the caller's buffer.
    const size_t picture = static_cast<size_t>(width) * height * 2;
    const size_t n = picture < input->size ? picture : input->size;
    if (input->addr != image) std::memcpy(input->addr, image, n);
    std::memset(input->addr + n, 0, input->size - n);
    count = input->size;
  } else {
    count = std::fread(input->addr, 1, input->size, in);
  }
  if (count != input->size) {
    GT_trace(&g_trace, GT_7CLASS, "ERROR: could not read a complete imagefrom input file - %d vs. %d\n",
             static_cast<int>(count), static_cast<int>(input->size));
    LOG_LINE(MOD, kLogLevelError, "could not read a complete image from the input file - %d vs. %d\n",
             static_cast<int>(count), static_cast<int>(input->size));
    return -1;
  }
  XDM1_BufDesc inBufs{};
  inBufs.numBufs = 1;
  inBufs.descs[0].buf = input->addr;
  inBufs.descs[0].bufSize = static_cast<int32_t>(input->size);
  XDM1_BufDesc outBufs{};
  outBufs.numBufs = 1;
  outBufs.descs[0].buf = output->addr;
  outBufs.descs[0].bufSize = static_cast<int32_t>(output->size);
  IMGENC1_InArgs inArgs{sizeof(IMGENC1_InArgs)};
  IMGENC1_OutArgs outArgs{};
  outArgs.size = sizeof(IMGENC1_OutArgs);
  int32_t status = IMGENC1_process(codec, &inBufs, &outBufs, &inArgs, &outArgs);
  if (status != IMGENC1_EOK) {
    GT_trace(&g_trace, GT_7CLASS, "Encoder frame processing FAILED, status = 0x%x, extendedError = 0x%x\n",
             static_cast<unsigned>(status), static_cast<unsigned>(outArgs.extendedError));
    LOG_LINE(MOD, kLogLevelError, "Encoder frame processing FAILED, status = 0x%x, extendedError = 0x%x\n",
             static_cast<unsigned>(status), static_cast<unsigned>(outArgs.extendedError));
    return -1;
  }
  // The stream's own start-of-image marker is already written; never trust a count beyond the buffer.
  int32_t generated = outArgs.bytesGenerated;
  if (generated > static_cast<int32_t>(output->size)) generated = static_cast<int32_t>(output->size);
  if (generated <= 2) {
    WRITER_ERR("%s: error: the codec produced no picture (%d bytes)\n", g_progName, static_cast<int>(generated));
    return -1;
  }
  if (exifOrMarker(out, width, height, exif) != 0) return -1;
  platform_stop_point("picture_exif");
  if (std::fwrite(output->addr + 2, 1, static_cast<size_t>(generated - 2), out) != static_cast<size_t>(generated - 2)) {
    WRITER_ERR("ERROR: can't write to file (%s)\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

// Where the Codec Engine cannot be opened (no codec server, a board without one) the picture is
// encoded by libjpeg-turbo: the same file, EXIF segment and quality setting. A codec that fails
// after the engine opened is a broken platform, and stays a failure. 0, or -1 after saying why.
int encodeInSoftware(FILE* in, FILE* out, const uint8_t* image, uint32_t width, uint32_t height, int quality,
                     const ExifRecords& exif) {
  static bool said = false;
  if (!said) {
    LOG_LINE(MOD, kLogLevelMilestone, "Codec Engine %s cannot be opened: encoding JPEG in software (libjpeg-turbo)\n",
             kEngineName);
    said = true;
  }
  std::vector<uint8_t> read;
  if (image == nullptr) {
    read.resize(size_t{width} * height * 2);
    const size_t count = std::fread(read.data(), 1, read.size(), in);
    if (count != read.size()) {
      WRITER_ERR("ERROR: could not read a complete imagefrom input file - %d vs. %d\n", static_cast<int>(count),
                 static_cast<int>(read.size()));
      return -1;
    }
    image = read.data();
  }
  if (exifOrMarker(out, width, height, exif) != 0) return -1;
  platform_stop_point("picture_exif");
  std::string why;
  if (softJpegEncode(image, width, height, quality, out, &why) != 0) {
    WRITER_ERR("%s: error: software encoding failed: %s\n", g_progName, why.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

bool jpegUsesContigAllocator(uint32_t size) { return size <= MEMORY_CONTIG_LIMIT; }

int32_t jpegClampQuality(int32_t quality) { return quality > kJpegQualityCeiling ? kJpegQualityCeiling : quality; }

int smain(const JpegRun& run, int argc, char** argv, const uint8_t* image) {
  const char* inFile = nullptr;
  const char* outFile = "default_output.jpg";
  int width = 0, height = 0, quality = 73;
  ExifRecords exif{run.sysinfo, run.sysinfo_local, run.image_settings_index, 0};
  if (argc >= 8) {
    g_progName = argv[0];
    inFile = argv[1];
    width = std::atoi(argv[2]);
    height = std::atoi(argv[3]);
    quality = std::atoi(argv[4]);
    outFile = argv[5];
    [[maybe_unused]] auto setting = static_cast<uint16_t>(std::atoi(argv[6]));
    exif.ndvi_flag = argc > 10 ? std::atoi(argv[10]) : 0;
  } else if (argc == 5 || argc == 4) {
    g_progName = argv[0];
    inFile = argv[1];
    width = std::atoi(argv[2]);
    height = std::atoi(argv[3]);
    if (argc == 5) quality = std::atoi(argv[4]);
  } else {
    // A stand-alone command would end here with status 1; inside a program that is the caller's
    // call, after its own tear-down.
    WRITER_ERR(kUsage, argc > 0 ? argv[0] : g_progName);
    return kJpegUsageStatus;
  }
  quality = jpegClampQuality(quality);

  FILE* in = nullptr;
  PictureFile out;
  bool encoded = false;
  int result = -1;
  Engine_Handle engine = nullptr;
  IMGENC1_Handle codec = nullptr;
  LargeMemory memory;
  memory.video = run.video;
  Block input, output;
  do {
    if (width <= 0 || height <= 0) {
      WRITER_ERR("%s: error: bad picture size %dx%d\n", g_progName, width, height);
      break;
    }
    if (image == nullptr) {
      in = std::fopen(inFile, "rb");
      if (in == nullptr) {
        WRITER_ERR("ERROR: can't read file %s\n", inFile);
        break;
      }
    }
    if (!out.open(outFile)) {
      WRITER_ERR("ERROR: can't write to file %s\n", outFile);
      break;
    }
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    engine = Engine_open(kEngineName, nullptr, nullptr);
    if (engine == nullptr) {
      encoded = encodeInSoftware(in, out.file(), image, w, h, quality, exif) == 0;
      break;
    }
    IMGENC1_Params params{sizeof(IMGENC1_Params), height, width, 4, XDM_BYTE, XDM_YUV_422ILE};
    codec = IMGENC1_create(engine, kCodecName, &params);
    if (codec == nullptr) {
      WRITER_ERR("%s: error: can't open codec %s\n", g_progName, kCodecName);
      break;
    }
    IMGENC1_DynamicParams dyn{sizeof(IMGENC1_DynamicParams), 0, XDM_YUV_422ILE, height, width, 0, XDM_ENCODE_AU,
                              quality};
    IMGENC1_Status status{};
    status.size = sizeof(IMGENC1_Status);
    if (IMGENC1_control(codec, XDM_SETPARAMS, &dyn, &status) == IMGENC1_EFAIL) {
      WRITER_ERR("%s: error: could not set PARAMS: 0x%x\n", g_progName, static_cast<unsigned>(status.extendedError));
      break;
    }
    if (IMGENC1_control(codec, XDM_GETBUFINFO, &dyn, &status) == IMGENC1_EFAIL) {
      WRITER_ERR("%s: error: could not get BUFINFO: 0x%x\n", g_progName, static_cast<unsigned>(status.extendedError));
      break;
    }
    const auto inSize = static_cast<uint32_t>(status.bufInfo.minInBufSize[0]);
    const auto outSize = static_cast<uint32_t>(status.bufInfo.minOutBufSize[0]);
    if (image != nullptr && run.in_place_bytes >= inSize) {
      // The picture is already in memory the codec reads: its block is the input. A large output
      // still rides on the memory device, opened as it is for a large input.
      input.addr = const_cast<uint8_t*>(image);
      input.size = inSize;
      input.borrowed = true;
      if (!jpegUsesContigAllocator(inSize) && memory.mem.open(kMemDevice, O_RDWR | O_SYNC) < 0) {
        WRITER_ERR("Failed to open /dev/mem \n");
        break;
      }
    } else if (!obtainBuffer(memory, &input, inSize, w, h, true)) {
      break;
    }
    if (!obtainBuffer(memory, &output, outSize, w, h, false)) break;
    encoded = encodeImage(codec, in, out.file(), image, w, h, &input, &output, exif) == 0;
  } while (false);
  if (encoded) {
    if (out.commit())
      result = 0;
    else
      WRITER_ERR("ERROR: can't write to file %s (%s)\n", outFile, std::strerror(errno));
  }

  releaseBuffer(memory, &output);
  releaseBuffer(memory, &input);
  memory.mem.close();
  if (codec != nullptr) IMGENC1_delete(codec);
  if (engine != nullptr) Engine_close(engine);
  if (in != nullptr) std::fclose(in);
  out.discard();
  return result;
}

int jpegenc_main(const JpegRun& run, int argc, char** argv, const uint8_t* image) {
  static bool runtime_ready = false;
  if (!runtime_ready) {
    CERuntime_init();
    runtime_ready = true;
  }
  GT_create(&g_trace, kCodecName);
  GT_set("jpegenc=01234567");
  return smain(run, argc, argv, image);
}

int saveJpeg(const JpegRun& run, uint32_t width, uint32_t height, int32_t quality, const char* output_path,
             const char* n_text, const char* v_text, double latitude, double longitude, int ndvi_flag,
             const uint8_t* image) {
  LOG_LINE(MOD, kLogLevelInfo, "Saving JPEG from %p\n", static_cast<const void*>(image));
  LOG_LINE(MOD, kLogLevelInfo, "Final dimensions are %i x %i\n", static_cast<int>(width), static_cast<int>(height));
  LOG_LINE(MOD, kLogLevelInfo, "before jpeg .... %ld ms\n", static_cast<long>(getElapsedMs()));

  char input_name[255];
  std::snprintf(input_name, sizeof input_name, "test_banner_added_%d_%d.yuv", static_cast<int>(width),
                static_cast<int>(height));
  char w_text[6], h_text[12], q_text[12], flag_text[12], n_cut[6];
  std::snprintf(w_text, sizeof w_text, "%d", static_cast<int>(width));
  std::snprintf(h_text, sizeof h_text, "%d", static_cast<int>(height));
  std::snprintf(q_text, sizeof q_text, "%d", static_cast<int>(quality));
  std::snprintf(flag_text, sizeof flag_text, "%d", ndvi_flag);
  std::snprintf(n_cut, sizeof n_cut, "%s", n_text != nullptr ? n_text : "");
  std::string program = kJpegencProgram, path = output_path != nullptr ? output_path : "",
              v = v_text != nullptr ? v_text : "";
  // Entries 8 and 9 carry the coordinates as binary doubles, not text.
  alignas(double) char lat_block[8], lon_block[8];
  std::memcpy(lat_block, &latitude, 8);
  std::memcpy(lon_block, &longitude, 8);
  char* args[kArgCount] = {program.data(), input_name, w_text, h_text, q_text, path.data(),
                           n_cut,          v.data(),   lat_block, lon_block, flag_text};
  const int result = jpegenc_main(run, kArgCount, args, image) == 0 ? 0 : -1;

  if (result == 0)
    LOG_LINE(MOD, kLogLevelInfo, "Save file to %s\n", path.c_str());
  else
    LOG_LINE(MOD, kLogLevelError, "No picture written to %s\n", path.c_str());
  LOG_LINE(MOD, kLogLevelInfo, "after jpeg ....  %ld ms\n", static_cast<long>(getElapsedMs()));
  if (result == 0)
    LOG_LINE(MOD, kLogLevelMilestone, "[snapwright] snapwright [%dx%d] is done\n", static_cast<int>(width),
             static_cast<int>(height));
  return result;
}

int saveJpeg(JpegRun run, const StillPicture& picture, int32_t quality, const char* output_path, const char* n_text,
             const char* v_text, double latitude, double longitude, int ndvi_flag) {
  run.in_place_bytes = picture.blockBytesFromData();
  return saveJpeg(run, picture.width(), picture.height(), quality, output_path, n_text, v_text, latitude, longitude,
                  ndvi_flag, picture.data());
}
