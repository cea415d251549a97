// The sim back-end routes registered device nodes to their driver and everything else to the system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/device.h"
#include "platform/paths.h"
#include "platform/sim_device.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace {

class CountingDevice : public platform_sim::Device {
 public:
  int opens = 0, closes = 0, last_request = 0;
  bool absent = false;
  int open(const char*, int) override {
    if (absent) return -ENOENT;
    ++opens;
    int fd = memfd_create("test-dev", MFD_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  int close(int fd) override {
    ++closes;
    return Device::close(fd);
  }
  int ioctl(int, unsigned long request, void* arg) override {
    last_request = static_cast<int>(request);
    if (request == 7) return -EINVAL;
    *static_cast<int*>(arg) = 42;
    return 0;
  }
};

CountingDevice g_dev;
const bool g_registered = platform_sim::register_device("/dev/test-node", &g_dev);

TEST(DeviceRouting, RegisteredNodeReachesItsDriver) {
  ASSERT_TRUE(g_registered);
  int fd = dev_open("/dev/test-node", O_RDWR);
  ASSERT_GE(fd, 0);
  int out = 0;
  EXPECT_EQ(dev_ioctl(fd, 5, &out), 0);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(g_dev.last_request, 5);
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, 7, &out), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dev_close(fd), 0);
  EXPECT_EQ(g_dev.closes, 1);
  // Once closed, the descriptor number belongs to the system again (a request the system knows, so
  // that an emulator passes it on rather than refusing an unknown number first).
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, FIONREAD, &out), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(DeviceRouting, DriverRefusalBecomesErrno) {
  g_dev.absent = true;
  errno = 0;
  EXPECT_EQ(dev_open("/dev/test-node", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  g_dev.absent = false;
}

TEST(DeviceRouting, OtherPathsResolveInsideTheSimulationRoot) {
  test_support::ScratchRoot root;
  ASSERT_TRUE(root.write("etc/fwversion.txt", "1.2.3\n"));
  int fd = dev_open("/etc/fwversion.txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(dev_read(fd, buf, 5), 5);
  EXPECT_STREQ(buf, "1.2.3");
  EXPECT_EQ(dev_close(fd), 0);
}

// A child that keeps some of what it opened; the report names exactly what it kept.
TEST(DeviceRouting, ExitReportListsWhatIsStillOpen) {
  test_support::ScratchRoot root{"sim"};
  auto run_child = [&](bool keep) {
    const test_support::Finished f = test_support::run_forked(
        [keep] {
          int closed = dev_open("/dev/test-node", O_RDWR);
          int kept = dev_open("/dev/test-node", O_RDWR);
          void* map = dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, kept, 0);
          if (closed < 0 || kept < 0 || map == MAP_FAILED || dev_close(closed) != 0) return 2;
          if (!keep && (dev_munmap(map, 4096) != 0 || dev_close(kept) != 0)) return 2;
          return 0;
        },
        true);  // through the exit handlers, as a program's return from main
    EXPECT_EQ(f.status, 0) << f.err;
    return f.pid;
  };
  const std::string report = root / "sim/open-at-exit";

  run_child(false);
  EXPECT_FALSE(std::filesystem::exists(report)) << "nothing held, nothing reported";

  const pid_t pid = run_child(true);
  std::ifstream f(report);
  std::string line, descriptors, mappings;
  int lines = 0;
  while (std::getline(f, line)) {
    ++lines;
    EXPECT_NE(line.find("[" + std::to_string(pid) + "]: "), std::string::npos) << line;
    if (line.find("descriptor ") != std::string::npos) descriptors += line;
    if (line.find("mapping of 4096 bytes") != std::string::npos) mappings += line;
  }
  EXPECT_EQ(lines, 2);
  EXPECT_NE(descriptors.find("of /dev/test-node open at exit"), std::string::npos) << descriptors;
  EXPECT_NE(mappings.find("open at exit"), std::string::npos) << mappings;
}

struct PathCase {
  const char* root;  // nullptr: ORVA_ROOT unset
  const char* in;
  const char* out;
};

TEST(PlatformPath, Table) {
  const PathCase cases[] = {
      {nullptr, "/var/www/sornet.log", "/var/www/sornet.log"},    // camera: identity
      {"/tmp/cam", "/var/www/sornet.log", "/tmp/cam/var/www/sornet.log"},
      {"/tmp/cam/", "/etc/resolv.conf", "/tmp/cam/etc/resolv.conf"},  // trailing slash on root
      {"/tmp/cam", "relative/x.jpg", "relative/x.jpg"},           // user paths are not fixed paths
      {"/tmp/cam", "/tmp/cam/dev/ttyS1", "/tmp/cam/dev/ttyS1"},   // already resolved
      {"/tmp/cam", "/tmp/camera/x", "/tmp/cam/tmp/camera/x"},     // prefix of a name is not the root
      {"", "/etc/x", "/etc/x"},
  };
  for (const auto& c : cases) {
    if (c.root) setenv("ORVA_ROOT", c.root, 1); else unsetenv("ORVA_ROOT");
    EXPECT_EQ(platform_path(c.in), c.out) << "root=" << (c.root ? c.root : "(unset)") << " in=" << c.in;
  }
  unsetenv("ORVA_ROOT");
}

}  // namespace
