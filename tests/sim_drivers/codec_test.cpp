// Codec Engine / CMEM stand-in: the JPEG writer's call sequence, its failures, contiguous memory.
#include <sys/mman.h>

#include <cstdio>  // before jpeglib.h, which needs FILE

#include <jpeglib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"
#include "platform/codec_engine.h"
#include "platform/dm355_capture.h"

namespace {

using simtest::Faults;

// Rows are packed without padding, so pixel (x, y) starts at ycc[(y * w + x) * 3]. The size stays
// 0 x 0 and ycc empty when no JPEG header could be read.
struct Decoded {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> ycc;  // Y Cb Cr per pixel
};

// Decodes with plain libjpeg, independently of the codec under test. The standard error manager
// ends the process on a fatal decoding error, so a badly broken stream stops the test program
// rather than returning an empty picture.
Decoded decode(const uint8_t* data, size_t size) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
  Decoded out;
  if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
    // Has to come after jpeg_read_header, which sets the default output space, and before
    // decompression starts. Staying in YCbCr lets the tests compare samples with what they wrote,
    // without rounding through RGB.
    d.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&d);
    out.w = d.output_width;
    out.h = d.output_height;
    out.ycc.resize(size_t{out.w} * out.h * 3);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = out.ycc.data() + size_t{d.output_scanline} * out.w * 3;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
  }
  jpeg_destroy_decompress(&d);
  return out;
}

// The JPEG writer's sequence up to the codec's buffers; each stage's failure is reported.
class Codec : public ::testing::Test {
 protected:
  // Needed before process or fill_ramp, which use the handles and buffers it obtains. A failed
  // assertion leaves this function early with the remaining members still null, and TearDown then
  // releases only what was obtained.
  void open(int w, int h, int quality) {
    CERuntime_init();
    engine = Engine_open("image", nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    // Height comes before width in this record and in the dynamic parameters below.
    IMGENC1_Params cp{sizeof(IMGENC1_Params), h, w, 4, XDM_BYTE, XDM_YUV_422ILE};
    codec = IMGENC1_create(engine, "jpegenc", &cp);
    ASSERT_NE(codec, nullptr);
    // Kept as a member so a test can change one field, or a copy, and submit the settings again.
    dyn = {sizeof(IMGENC1_DynamicParams), 0, XDM_YUV_422ILE, h, w, 0, XDM_ENCODE_AU, quality};
    status.size = sizeof(IMGENC1_Status);
    ASSERT_EQ(IMGENC1_control(codec, XDM_SETPARAMS, &dyn, &status), IMGENC1_EOK);
    ASSERT_EQ(IMGENC1_control(codec, XDM_GETBUFINFO, &dyn, &status), IMGENC1_EOK);
    // The codec names its buffer sizes only after the picture parameters are set. Interleaved
    // 4:2:2 takes two bytes per pixel, so 64 x 48 needs 6144 input bytes.
    in_size = static_cast<uint32_t>(status.bufInfo.minInBufSize[0]);
    out_size = static_cast<uint32_t>(status.bufInfo.minOutBufSize[0]);
    ASSERT_EQ(in_size, static_cast<uint32_t>(w * h * 2));
    in = static_cast<uint8_t*>(Memory_contigAlloc(in_size, -1));
    out = static_cast<uint8_t*>(Memory_contigAlloc(out_size, -1));
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
  }
  // Each buffer goes back with the size it was allocated with, because the allocator refuses any
  // other. The codec is deleted before the engine it was created from.
  void TearDown() override {
    if (out != nullptr) {
      EXPECT_TRUE(Memory_contigFree(out, out_size));
    }
    if (in != nullptr) {
      EXPECT_TRUE(Memory_contigFree(in, in_size));
    }
    if (codec != nullptr) IMGENC1_delete(codec);
    if (engine != nullptr) Engine_close(engine);
  }
  // Sizes are passed separately from the buffers so that tests can claim less room than there is.
  // The output arguments are reset on each call, so an error code or byte count seen afterwards
  // was not left by an earlier one.
  int32_t process(uint8_t* src, int32_t src_size, uint8_t* dst, int32_t dst_size) {
    XDM1_BufDesc ib{}, ob{};
    ib.numBufs = ob.numBufs = 1;
    ib.descs[0] = {src, src_size, 0};
    ob.descs[0] = {dst, dst_size, 0};
    IMGENC1_InArgs ia{sizeof(IMGENC1_InArgs)};
    args = {sizeof(IMGENC1_OutArgs), 0, 0, 0};
    return IMGENC1_process(codec, &ib, &ob, &ia, &args);
  }
  // A horizontal luma ramp with constant chroma.
  void fill_ramp(int w, int h) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; x += 2) {
        // Two pixels share four bytes in the order U Y V Y. With w = 64 and x = 32 the luma bytes
        // are 32 * 255 / 64 = 127 and 33 * 255 / 64 = 131. The widths used are even, so each pair
        // stays within its row.
        uint8_t* p = in + (size_t(y) * w + x) * 2;
        p[0] = 100;
        p[1] = static_cast<uint8_t>(x * 255 / w);
        p[2] = 160;
        p[3] = static_cast<uint8_t>((x + 1) * 255 / w);
      }
  }

  Engine_Handle engine = nullptr;
  IMGENC1_Handle codec = nullptr;
  IMGENC1_DynamicParams dyn{};
  IMGENC1_Status status{};
  IMGENC1_OutArgs args{};
  uint32_t in_size = 0, out_size = 0;
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
};

struct Shape {
  int w, h, quality;
};

class CodecShapes : public Codec, public ::testing::WithParamInterface<Shape> {};

TEST_P(CodecShapes, EncodesAJpegAnyDecoderOpens) {
  const Shape s = GetParam();
  open(s.w, s.h, s.quality);
  fill_ramp(s.w, s.h);
  ASSERT_EQ(process(in, static_cast<int32_t>(in_size), out, static_cast<int32_t>(out_size)), IMGENC1_EOK)
      << std::hex << args.extendedError;
  ASSERT_GT(args.bytesGenerated, 2);
  // FF D8 is the start-of-image marker that opens a JPEG stream.
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  Decoded d = decode(out, static_cast<size_t>(args.bytesGenerated));
  ASSERT_EQ(d.w, static_cast<uint32_t>(s.w));
  ASSERT_EQ(d.h, static_cast<uint32_t>(s.h));
  // Even the coarsest quality keeps a smooth ramp recognisable.
  const double tolerance = s.quality >= 50 ? 6 : 40;
  // Steps of 7 and 5 share no factor with the 8 x 8 JPEG block, so the samples land on varying
  // positions inside the blocks.
  for (int y = 0; y < s.h; y += 7)
    for (int x = 0; x < s.w; x += 5) {
      const uint8_t* px = &d.ycc[(size_t(y) * s.w + x) * 3];
      ASSERT_NEAR(px[0], x * 255 / s.w, tolerance) << x << "," << y;
      ASSERT_NEAR(px[1], 100, tolerance);
      ASSERT_NEAR(px[2], 160, tolerance);
    }
}

// 38 x 21 is a multiple of 8 in neither direction, so the encoder has to fill partial blocks while
// the header still gives the true size. The quality in the name keeps the two 64 x 48 cases apart,
// as in 64x48_q97 and 64x48_q0.
INSTANTIATE_TEST_SUITE_P(Sizes, CodecShapes,
                         ::testing::Values(Shape{64, 48, 97}, Shape{2592 / 8, 1944 / 8, 73}, Shape{38, 21, 90},
                                           Shape{64, 48, 0}),
                         [](const ::testing::TestParamInfo<Shape>& i) {
                           return std::to_string(i.param.w) + "x" + std::to_string(i.param.h) + "_q" +
                                  std::to_string(i.param.quality);
                         });

TEST_F(Codec, QualityChangesTheStreamAndZeroIsTheCoarsest) {
  open(320, 240, 97);
  // A row is 320 pixels of two bytes, hence 640. The pattern changes sharply from byte to byte,
  // which leaves much detail for coarser quantisation to remove.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 640; ++x) in[y * 640 + x] = static_cast<uint8_t>((x * 7 + y * 13) ^ (x * y));
  int32_t size[3];
  int q[3] = {100, 50, 0};
  for (int i = 0; i < 3; ++i) {
    // The new quality is applied to the existing codec through XDM_SETPARAMS; the handle and
    // buffers are reused.
    dyn.qValue = q[i];
    ASSERT_EQ(IMGENC1_control(codec, XDM_SETPARAMS, &dyn, &status), IMGENC1_EOK);
    ASSERT_EQ(process(in, static_cast<int32_t>(in_size), out, static_cast<int32_t>(out_size)), IMGENC1_EOK);
    size[i] = args.bytesGenerated;
  }
  EXPECT_GT(size[0], static_cast<int32_t>(in_size)) << "noise at the finest quality: larger than raw, still fits";
  EXPECT_GT(size[0], size[1]);
  EXPECT_GT(size[1], size[2]);
}

TEST_F(Codec, FailuresComeBackThroughStatusAndOutputArguments) {
  open(64, 48, 80);
  // Same length as the proper input buffer, so only the kind of memory can cause the refusal.
  std::vector<uint8_t> ordinary(in_size);
  EXPECT_EQ(process(ordinary.data(), static_cast<int32_t>(in_size), out, static_cast<int32_t>(out_size)),
            IMGENC1_EFAIL);
  EXPECT_EQ(args.extendedError, JPEGENC_XERR_BAD_BUFFERS) << "process memory is out of the codec's reach";
  // Two bytes short is one pixel short.
  EXPECT_EQ(process(in, static_cast<int32_t>(in_size) - 2, out, static_cast<int32_t>(out_size)), IMGENC1_EFAIL);
  EXPECT_EQ(args.extendedError, JPEGENC_XERR_BAD_BUFFERS) << "input shorter than the picture";
  fill_ramp(64, 48);
  EXPECT_EQ(process(in, static_cast<int32_t>(in_size), out, 300), IMGENC1_EFAIL);
  EXPECT_EQ(args.extendedError, JPEGENC_XERR_OUT_OF_SPACE);
  EXPECT_EQ(args.bytesGenerated, 0);

  // Bad settings go into copies, so dyn remains valid for the calls further down.
  IMGENC1_DynamicParams planar = dyn;
  planar.inputChromaFormat = 1;
  EXPECT_EQ(IMGENC1_control(codec, XDM_SETPARAMS, &planar, &status), IMGENC1_EFAIL);
  EXPECT_EQ(status.extendedError, JPEGENC_XERR_BAD_PARAM);
  IMGENC1_DynamicParams too_wide = dyn;
  // Only two pixels over the 64 the codec was created for.
  too_wide.inputWidth = 66;
  EXPECT_EQ(IMGENC1_control(codec, XDM_SETPARAMS, &too_wide, &status), IMGENC1_EFAIL);
  EXPECT_EQ(IMGENC1_control(codec, 99, &dyn, &status), IMGENC1_EFAIL);

  // Each *1 entry fails one call of its own kind. The control call uses up one and the first
  // process call the other, so the last process call succeeds while the switches are still set.
  Faults f("codec.process*1,codec.control*1");
  EXPECT_EQ(IMGENC1_control(codec, XDM_SETPARAMS, &dyn, &status), IMGENC1_EFAIL);
  EXPECT_EQ(status.extendedError, JPEGENC_XERR_INTERNAL);
  EXPECT_EQ(process(in, static_cast<int32_t>(in_size), out, static_cast<int32_t>(out_size)), IMGENC1_EFAIL);
  EXPECT_EQ(args.extendedError, JPEGENC_XERR_INTERNAL);
  EXPECT_EQ(process(in, static_cast<int32_t>(in_size), out, static_cast<int32_t>(out_size)), IMGENC1_EOK);
}

TEST(CodecEngine, OnlyTheImageEngineAndItsJpegEncoderOpen) {
  CERuntime_init();
  // Starts as success, so the error checked below must have been written by Engine_open.
  Engine_Error ec = Engine_EOK;
  EXPECT_EQ(Engine_open("video", nullptr, &ec), nullptr);
  EXPECT_EQ(ec, Engine_EEXIST);
  Engine_Handle e = Engine_open("image", nullptr, &ec);
  ASSERT_NE(e, nullptr);
  IMGENC1_Params cp{sizeof(IMGENC1_Params), 1944, 2592, 4, XDM_BYTE, XDM_YUV_422ILE};
  EXPECT_EQ(IMGENC1_create(e, "h264enc", &cp), nullptr);
  IMGENC1_Params planar = cp;
  planar.forceChromaFormat = 1;
  EXPECT_EQ(IMGENC1_create(e, "jpegenc", &planar), nullptr);
  {
    // The inner scope ends the fault, so the same request can succeed right after it.
    Faults f("codec.create");
    EXPECT_EQ(IMGENC1_create(e, "jpegenc", &cp), nullptr);
  }
  IMGENC1_Handle c = IMGENC1_create(e, "jpegenc", &cp);
  EXPECT_NE(c, nullptr);
  IMGENC1_delete(c);
  Engine_close(e);
}

TEST(ContiguousMemory, LimitAlignmentAndRelease) {
  void* at_limit = Memory_contigAlloc(MEMORY_CONTIG_LIMIT, -1);
  EXPECT_NE(at_limit, nullptr);
  EXPECT_EQ(Memory_contigAlloc(MEMORY_CONTIG_LIMIT + 1, -1), nullptr);
  // Obtained while the limit-sized block is still held: the limit applies to one request, not to
  // the total.
  void* aligned = Memory_contigAlloc(100, 256);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
  // A refused release leaves the block allocated, which is why the next call with the right size
  // succeeds.
  EXPECT_FALSE(Memory_contigFree(aligned, 99)) << "released with another size";
  EXPECT_TRUE(Memory_contigFree(aligned, 100));
  EXPECT_FALSE(Memory_contigFree(aligned, 100)) << "released twice";
  EXPECT_TRUE(Memory_contigFree(at_limit, MEMORY_CONTIG_LIMIT));
  Faults f("cmem.alloc");
  EXPECT_EQ(Memory_contigAlloc(100, -1), nullptr);
}

// Pictures above the allocator's limit: the capture driver's block mapped through /dev/mem.
TEST_F(Codec, EncodesFromACaptureDriverBlockMappedThroughDevMem) {
  open(64, 48, 80);
  simtest::Node video("/dev/video0"), mem("/dev/mem");
  // The driver fills in phys_addr, which then serves as the mapping offset. The same record is
  // handed back to free the block.
  StillMemRequest r{0, 0, 0, 64, 48, in_size};
  ASSERT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC, &r), 0);
  auto* big = static_cast<uint8_t*>(dev_mmap(nullptr, in_size, PROT_READ | PROT_WRITE, MAP_SHARED, mem.fd(), r.phys_addr));
  ASSERT_NE(big, MAP_FAILED);
  std::memset(big, 128, in_size);
  // Unlike the vector in the failure test, this mapped block is accepted as input although
  // Memory_contigAlloc did not supply it. The output still goes to the contiguous buffer.
  EXPECT_EQ(process(big, static_cast<int32_t>(in_size), out, static_cast<int32_t>(out_size)), IMGENC1_EOK);
  dev_munmap(big, in_size);
  EXPECT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC, &r), 0);
}

TEST(Trace, OnlyEnabledClassesOfTheModulePrint) {
  GT_Mask mask{};
  GT_create(&mask, "jpegenc");
  testing::internal::CaptureStderr();
  GT_trace(&mask, GT_7CLASS, "before %d\n", 1);
  // Finds the mask by the name given to GT_create. Each setting replaces the previous one: class 7
  // prints after this line and is silent again after "jpegenc=0".
  GT_set("jpegenc=01234567");
  GT_trace(&mask, GT_7CLASS, "after %d\n", 2);
  GT_set("jpegenc=0");
  GT_trace(&mask, GT_7CLASS, "class off %d\n", 3);
  GT_trace(&mask, 0, "class on %d\n", 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after 2\nclass on 4\n");
}

}  // namespace
