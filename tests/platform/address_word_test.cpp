// Address words inside driver records: the word the program writes must lead the driver back to the
// same buffer, on the 64-bit host (a table of aliases) and on the 32-bit camera (the address itself).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "drivers/physmem/physmem.h"
#include "platform/dm355_capture.h"

namespace {

constexpr bool kCamera = UINTPTR_MAX == 0xFFFFFFFFu;

TEST(AddressWord, EachBufferRoundTripsThroughTheRecordBytes) {
  std::array<std::vector<uint8_t>, 4> buffers{std::vector<uint8_t>(16), std::vector<uint8_t>(1),
                                              std::vector<uint8_t>(4096), std::vector<uint8_t>(3)};
  std::set<uint32_t> words;
  for (auto& b : buffers) {
    StillMemRequest req{0, 0, dm355_user_addr(b.data()), 2, 1, 4};
    // The driver sees only the 24 bytes of the request.
    std::array<uint8_t, sizeof(StillMemRequest)> wire{};
    std::memcpy(wire.data(), &req, sizeof req);
    uint32_t word = 0;
    std::memcpy(&word, wire.data() + offsetof(StillMemRequest, user_buf), sizeof word);

    ASSERT_NE(word, 0u);
    EXPECT_EQ(simhw::user_ptr(word), b.data());
    EXPECT_EQ(dm355_user_addr(b.data()), word) << "the same buffer must keep its word";
    if (kCamera) {
      EXPECT_EQ(word, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b.data())));
    }
    words.insert(word);
  }
  EXPECT_EQ(words.size(), buffers.size()) << "two buffers share one word";
}

TEST(AddressWord, NullIsZeroAtBothEnds) {
  EXPECT_EQ(dm355_user_addr(nullptr), 0u);
  EXPECT_EQ(simhw::user_ptr(0), nullptr);
}

TEST(AddressWord, AWordNeverHandedOutResolvesToNothingOnTheHost) {
  if (kCamera) GTEST_SKIP() << "on the camera every word is an address";
  uint8_t b = 0;
  uint32_t handed = dm355_user_addr(&b);
  EXPECT_EQ(simhw::user_ptr(handed + 1), nullptr);
  EXPECT_EQ(simhw::user_ptr(simhw::kPhysBase), nullptr);
}

}  // namespace
