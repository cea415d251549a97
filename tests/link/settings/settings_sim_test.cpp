// Reload, save and factory reset of the settings image against the stand-in system_server and its
// FRAM file, run inside a simulated camera.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/sornet_msg_drv.h"
#include "link/External_Calls.h"
#include "sim/fram_layout.h"
#include "tests/support/sim_root.h"

namespace {

// Opens the FRAM file afresh on each call, so the result is what is stored now, not what the image
// holds. A file that ends before the settings record does gives an empty vector, so callers check
// the size before indexing.
std::vector<unsigned char> fram_settings() {
  std::ifstream f(test_support::root() + sim::kFramFile, std::ios::binary);
  std::vector<unsigned char> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (all.size() < sim::kFramSettingsOffset + kSysinfoSize) return {};
  return {all.begin() + sim::kFramSettingsOffset, all.begin() + sim::kFramSettingsOffset + kSysinfoSize};
}

class SettingsWithSystemServer : public testing::Test {
 protected:
  // Runs once for the suite, so the tests share one settings image and one FRAM file. A change
  // saved by one test is still there for the next, and expected values have to be read within the
  // test itself.
  static void SetUpTestSuite() {
    ASSERT_FALSE(test_support::root().empty()) << "run inside the simulated camera";
    logger_init("sornet");
    ASSERT_GE(sornet_msg_init(kSornetMsgKey, 6), 0);
  }
};

// What FRAM holds comes into the image, and a save stores exactly the image: only the changed
// setting differs on FRAM afterwards.
TEST_F(SettingsWithSystemServer, ReloadThenSaveStoresOnlyTheChange) {
  const std::vector<unsigned char> before = fram_settings();
  ASSERT_EQ(before.size(), kSysinfoSize);
  settings_reload();
  uint16_t own = 0;
  {
    std::lock_guard lock(settings_mutex());
    own = settings_image().SN_sornetaddr;
    settings_image().SN_sornetaddr = static_cast<uint16_t>(own + 40);
  }
  ASSERT_EQ(settings_save(), 0);
  const std::vector<unsigned char> after = fram_settings();
  ASSERT_EQ(after.size(), kSysinfoSize);
  // The address takes two bytes, low byte first: 1041 (0x0411) is stored as 11 04. The inner ++i
  // together with the loop's own steps over both.
  for (size_t i = 0; i < kSysinfoSize; ++i) {
    if (i == offsetof(sysinfo_t, SN_sornetaddr)) {
      EXPECT_EQ(after[i] | (after[i + 1] << 8), own + 40);
      ++i;
      continue;
    }
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
  // The save leaves the link configuration alone; the new address shows up there only after the
  // reload below.
  EXPECT_EQ(settings_link_config().own_addr, own) << "the link runs on what was loaded, not on unsaved changes";
  settings_reload();
  EXPECT_EQ(settings_link_config().own_addr, own + 40u);
}

TEST_F(SettingsWithSystemServer, FactoryResetKeepsThePort) {
  settings_reload();
  uint8_t default_port = 0;
  uint16_t default_addr = 0;
  {
    std::lock_guard lock(settings_mutex());
    settings_restore_defaults();
    default_port = settings_image().SN_sornetport;
    default_addr = settings_image().SN_sornetaddr;
    // The port must differ from default_port, or a kept port could not be told from a reset one:
    // kPortRs485 gives kPortRs232, any other value gives kPortRs485.
    const uint8_t other_port = default_port == kPortRs485 ? kPortRs232 : kPortRs485;
    settings_image().SN_sornetport = other_port;
    settings_image().SN_sornetaddr = static_cast<uint16_t>(default_addr + 9);
  }
  settings_restore_defaults();
  std::lock_guard lock(settings_mutex());
  EXPECT_NE(settings_image().SN_sornetport, default_port);
  EXPECT_EQ(settings_image().SN_sornetaddr, default_addr);
  EXPECT_EQ(settings_link_config().port, default_port) << "the configuration handed over is the restored one";
}

TEST_F(SettingsWithSystemServer, SerialNumberMatchesTheOneSystemServerKeeps) {
  ASSERT_EQ(fram_read_serial(), 0);
  std::lock_guard lock(settings_mutex());
  EXPECT_EQ(settings_image().serial_number, sornet_msg_get_sysinfo_local()->serial_number);
}

// The worker's reloads never show the main thread a half-loaded image.
TEST_F(SettingsWithSystemServer, ReloadsAreNeverSeenHalfDone) {
  settings_reload();
  std::string ip;
  uint16_t dest = 0;
  {
    std::lock_guard lock(settings_mutex());
    ip = settings_image().net_ipaddr;
    dest = settings_image().SN_sornetdestaddr;
  }
  // An empty text would look the same as a cleared field and hide a torn load. This is asserted
  // before the worker starts because returning with a joinable std::thread terminates the process.
  ASSERT_FALSE(ip.empty());
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) settings_reload();
    done = true;
  });
  int torn = 0;
  while (!done) {
    std::lock_guard lock(settings_mutex());
    // Each reload brings in the same stored record, so a mismatch under the lock means that only
    // part of it had been written.
    if (settings_image().net_ipaddr != ip || settings_image().SN_sornetdestaddr != dest) ++torn;
  }
  worker.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
