// The values sornet reads from the system: route table, resolver file, interface addresses,
// firmware version file and the FRAM serial number over the simulated I2C bus. Each test gets its
// own simulation root with its own files.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "common/sysinfo.h"
#include "link/External_Calls.h"
#include "link/settings_table.h"
#include "sim/fram_layout.h"
#include "tests/support/sim_root.h"

namespace {

namespace fs = std::filesystem;

// The scratch root is a member, so each test starts with empty directories and writes the files it
// needs. The settings image is not renewed with it: a test that checks for an unchanged value
// first puts a known one there.
class SystemValues : public testing::Test {
 protected:
  // The environment belongs to the whole process, so a fault left set by one test would reach the
  // next. Clearing it on both sides also drops a value inherited from the shell.
  void SetUp() override { unsetenv("ORVA_FAULTS"); }
  void TearDown() override { unsetenv("ORVA_FAULTS"); }
  // A failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but runs
  // on.
  void write(const char* rel, const std::string& content) { ASSERT_TRUE(root.write(rel, content)) << rel; }
  // The returned pointer refers to buf, and the conversion to std::string copies the text before
  // buf goes out of scope.
  static std::string dotted(in_addr a) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
  }
  test_support::ScratchRoot root{"etc", "proc/net", "var"};
};

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The table prints an address as the hexadecimal of its in-memory number, so on a little-endian
// machine the bytes read backwards: 0101A8C0 is C0 A8 01 01, or 192.168.1.1. Flag bit 1 means up
// and bit 2 means via a gateway. Both are needed, so 0003 and 0007 pass while 0001 and 0002 fail.
TEST_F(SystemValues, SearchGatewayTakesOnlyUpRoutesViaAGateway) {
  struct {
    const char* legend;
    const char* line;
    int result;
    const char* gateway;
  } const cases[] = {
      {"up, via gateway", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", 0, "192.168.1.1"},
      {"up, no gateway", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, nullptr},
      {"gateway, not up", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", -1, nullptr},
      {"more flag bits", "wlan0\t00000000\tFE01000A\t0007\t0\t0\t0\t00000000\t0\t0\t0\n", 0, "10.0.1.254"},
      {"flags missing", "eth0\t00000000\t0101A8C0\n", -1, nullptr},
      {"not hexadecimal", "eth0\tzzzz\t0101A8C0\t0003\t", -1, nullptr},
      {"empty", "", -1, nullptr},
  };
  for (const auto& c : cases) {
    in_addr gw{};
    EXPECT_EQ(net_search_gateway(c.line, &gw), c.result) << c.legend;
    // A null gateway marks a case that must fail; there only the result is checked, not what
    // became of gw.
    if (c.gateway) {
      EXPECT_EQ(dotted(gw), c.gateway) << c.legend;
    }
  }
}

TEST_F(SystemValues, GatewayIsTheFirstUsableRouteOfTheTable) {
  const std::string up_no_gw = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const std::string via_1 = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const std::string via_2 = "eth1\t00000000\t0201A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n";
  // A line longer than 129 characters whose tail would read as a route of its own.
  const std::string long_line = "eth9\t" + std::string(124, 'x') + "eth2\t00000000\t0901A8C0\t0003\t0\n";
  struct {
    const char* legend;
    std::string table;  // after the header
    int result;
    const char* gateway;
  } const cases[] = {
      {"first usable line wins", up_no_gw + via_1 + via_2, 0, "192.168.1.1"},
      {"no default route", up_no_gw + up_no_gw, -1, nullptr},
      {"header only", "", -1, nullptr},
      {"malformed lines are skipped", "garbage\n\t\t\n" + via_2, 0, "192.168.1.2"},
      {"the tail of a long line is not a line", long_line + up_no_gw, -1, nullptr},
      {"a long line does not hide the next", long_line + via_2, 0, "192.168.1.2"},
  };
  for (const auto& c : cases) {
    write("proc/net/route", kRouteHeader + c.table);
    in_addr gw{};
    EXPECT_EQ(net_get_gateway(&gw), c.result) << c.legend;
    if (c.gateway) {
      EXPECT_EQ(dotted(gw), c.gateway) << c.legend;
    }
  }
  // A usable first line is never taken for the header's place: the header is always skipped.
  write("proc/net/route", via_1);
  in_addr gw{};
  EXPECT_EQ(net_get_gateway(&gw), -1);
  // A missing table gives the same -1 as a table without a usable route, so callers cannot tell
  // the two apart.
  fs::remove(root.path() / "proc/net/route");
  EXPECT_EQ(net_get_gateway(&gw), -1);
}

TEST_F(SystemValues, DnsIsTheFirstNameServerLine) {
  struct {
    const char* legend;
    std::string file;
    int result;
    const char* text;
  } const cases[] = {
      {"first of two", "search lan\nnameserver 192.168.1.53\nnameserver 8.8.8.8\n", 0, "192.168.1.53"},
      {"commented line skipped", "# nameserver 1.1.1.1\nnameserver 9.9.9.9\n", 0, "9.9.9.9"},
      {"no line break at the end", "nameserver 10.0.0.2", 0, "10.0.0.2"},
      {"cut to the setting's 18 characters", "nameserver 2001:db8:aaaa:bbbb::53\n", 0, "2001:db8:aaaa:bbbb"},
      {"keyword without a server", "nameserver\n", -1, ""},
      {"no name server", "search lan\noptions ndots:1\n", -1, ""},
      {"empty file", "", -1, ""},
      {"a long line does not hide the next", "#" + std::string(300, ' ') + "\nnameserver 1.2.3.4\n", 0,
       "1.2.3.4"},
      {"tail of a long line is not a line", "search " + std::string(248, 'a') + "nameserver 5.6.7.8\n", -1, ""},
  };
  for (const auto& c : cases) {
    write("etc/resolv.conf", c.file);
    char text[kAddressTextSize];
    std::memset(text, 'q', sizeof text);
    EXPECT_EQ(net_get_dns(text, sizeof text), c.result) << c.legend;
    EXPECT_EQ(std::string(text, strnlen(text, sizeof text)), c.text) << c.legend;
    EXPECT_EQ(text[sizeof text - 1], '\0') << c.legend;
  }
  fs::remove(root.path() / "etc/resolv.conf");
  char text[kAddressTextSize] = "kept";
  EXPECT_EQ(net_get_dns(text, sizeof text), -1);
  EXPECT_STREQ(text, "kept") << "an unreadable file leaves the text as it was";
}

TEST_F(SystemValues, InterfaceAddressAndNetmask) {
  in_addr a{};
  ASSERT_EQ(net_get_ifaddr("lo", &a), 0);
  EXPECT_EQ(dotted(a), "127.0.0.1");
  ASSERT_EQ(net_get_netmask("lo", &a), 0);
  EXPECT_EQ(dotted(a), "255.0.0.0");
  EXPECT_EQ(net_get_ifaddr("orva-none0", &a), -1);
  EXPECT_EQ(net_get_netmask("orva-none0", &a), -1);
  // A name longer than the request's field is cut, never copied past it.
  EXPECT_EQ(net_get_ifaddr("an-interface-name-far-too-long", &a), -1);
}

// With net_dhcp set the address texts come from the system; the stored ones otherwise.
TEST_F(SystemValues, DhcpReportsLiveValuesInsteadOfStoredOnes) {
  write("proc/net/route", std::string(kRouteHeader) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  write("etc/resolv.conf", "nameserver 192.168.1.53\n");
  alignas(8) unsigned char raw[kSysinfoSize] = {};
  auto& rec = *reinterpret_cast<sysinfo_t*>(raw);
  inet_aton("10.9.9.1", reinterpret_cast<in_addr*>(&rec.net_ipaddr));
  inet_aton("255.255.0.0", reinterpret_cast<in_addr*>(&rec.net_netmask));
  inet_aton("10.9.0.1", reinterpret_cast<in_addr*>(&rec.net_gateway));
  inet_aton("10.9.0.53", reinterpret_cast<in_addr*>(&rec.net_dns));

  // The route and resolver files already exist here, so seeing the 10.9.x.x texts shows that they
  // are not consulted without DHCP. This load also sets the texts that the DHCP load must replace
  // or keep.
  rec.net_dhcp = 0;
  settings::load_from(rec);
  {
    std::lock_guard lock(settings_mutex());
    EXPECT_STREQ(settings_image().net_ipaddr, "10.9.9.1");
    EXPECT_STREQ(settings_image().net_netmask, "255.255.0.0");
    EXPECT_STREQ(settings_image().net_gateway, "10.9.0.1");
    EXPECT_STREQ(settings_image().net_dns, "10.9.0.53");
  }

  rec.net_dhcp = 1;
  settings::load_from(rec);
  in_addr live{};
  // Whether eth0 exists depends on the host, so the expected texts are worked out at run time: its
  // live address and mask if it has an address, otherwise those left by the first load.
  const bool has_eth0 = net_get_ifaddr("eth0", &live) == 0;
  in_addr live_mask{};
  net_get_netmask("eth0", &live_mask);
  // Held to the end of the test, across the last load_from, so loading has to work for a caller
  // that already owns settings_mutex().
  std::lock_guard lock(settings_mutex());
  // A host without eth0 leaves the texts as they were.
  EXPECT_EQ(settings_image().net_ipaddr, has_eth0 ? dotted(live) : "10.9.9.1");
  EXPECT_EQ(settings_image().net_netmask, has_eth0 ? dotted(live_mask) : "255.255.0.0");
  EXPECT_STREQ(settings_image().net_gateway, "192.168.1.1");
  EXPECT_STREQ(settings_image().net_dns, "192.168.1.53");

  // A resolver file without a name server empties the text; a failed gateway lookup keeps its.
  write("etc/resolv.conf", "search lan\n");
  fs::remove(root.path() / "proc/net/route");
  settings::load_from(rec);
  EXPECT_STREQ(settings_image().net_gateway, "192.168.1.1");
  EXPECT_STREQ(settings_image().net_dns, "");
}

// A result of 0 says that the file could be opened, not that a version was found: an empty file or
// an empty first line also returns 0 and leaves the old text.
TEST_F(SystemValues, FirmwareVersionIsTheFirstLineCutToSevenCharacters) {
  struct {
    const char* legend;
    const char* file;  // nullptr: no file
    int result;
    const char* version;
  } const cases[] = {
      {"plain", "1.2.3\n", 0, "1.2.3"},
      {"carriage return ends it", "2.0\r\nrest\n", 0, "2.0"},
      {"no line break", "3.1", 0, "3.1"},
      {"cut to seven", "1234567890\n", 0, "1234567"},
      {"empty first line leaves it", "\n9.9.9\n", 0, "before"},
      {"empty file leaves it", "", 0, "before"},
      {"missing file", nullptr, -1, "before"},
  };
  for (const auto& c : cases) {
    // Removed on each round so that the case without a file does not find the one written before
    // it; removing a file that is not there is no error.
    fs::remove(root.path() / "etc/fwversion.txt");
    if (c.file) write("etc/fwversion.txt", c.file);
    {
      std::lock_guard lock(settings_mutex());
      // Clears what a longer version from an earlier case, such as "1234567", would leave behind
      // the shorter "before".
      std::memset(settings_image().fw_version, 0, sizeof settings_image().fw_version);
      std::strcpy(settings_image().fw_version, "before");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_fw_version(), c.result) << c.legend;
    const std::string err = testing::internal::GetCapturedStderr();
    std::lock_guard lock(settings_mutex());
    EXPECT_STREQ(settings_image().fw_version, c.version) << c.legend;
    // Compares two truth values, so the message must appear when the file is missing and must be
    // absent in the other cases.
    EXPECT_EQ(err.find("Error opening /etc/fwversion.txt") != std::string::npos, c.file == nullptr) << err;
  }
}

TEST_F(SystemValues, SerialNumberIsReadFromTheFramOverI2c) {
  std::string fram(sim::kFramSize, '\0');
  // The serial number is stored low byte first, so 34 12 reads as 0x1234. The 0x77 at the settings
  // offset makes a read from that place give a different number.
  fram[sim::kFramSerialOffset] = '\x34';
  fram[sim::kFramSerialOffset + 1] = '\x12';
  fram[sim::kFramSettingsOffset] = '\x77';
  write("var/fram.bin", fram);
  struct {
    const char* faults;
    int result;
    uint16_t serial;
    const char* report;  // expected on standard error
  } const cases[] = {
      {"", 0, 0x1234, nullptr},
      {"i2c0.open", -1, 0xAAAA, "I2C Device open:"},
      {"i2c0.slave", -1, 0xAAAA, nullptr},
      {"i2c0.write", -1, 0xAAAA, "FRAM write:"},
      {"i2c0.read", -1, 0xAAAA, "FRAM read:"},
  };
  for (const auto& c : cases) {
    setenv("ORVA_FAULTS", c.faults, 1);
    {
      std::lock_guard lock(settings_mutex());
      // Set again on each round, since the first case leaves 0x1234 in the image. A failure at any
      // step of the transfer must keep 0xAAAA and not store a partial number.
      settings_image().serial_number = 0xAAAA;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(fram_read_serial(), c.result) << c.faults;
    const std::string err = testing::internal::GetCapturedStderr();
    // A null report means that the case makes no demand on standard error, not that the output
    // must be empty.
    if (c.report) {
      EXPECT_NE(err.find(c.report), std::string::npos) << c.faults << ": " << err;
    }
    std::lock_guard lock(settings_mutex());
    EXPECT_EQ(settings_image().serial_number, c.serial) << c.faults;
  }
}

}  // namespace
