// Settings load, save, reload and defaults through system_server, and the values sornet reads from
// the system itself: firmware version, FRAM serial number, live network addresses.
#include "link/External_Calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/logger.h"
#include "common/sornet_msg_drv.h"
#include "link/settings_table.h"
#include "platform/device.h"
#include "platform/paths.h"

namespace {

constexpr const char* kModule = "External_Calls";
constexpr uintptr_t kFramSlaveAddress = 0x50;

// A FILE* that closes itself.
struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

file_ptr open_fixed(const char* fixed_path) {
  return file_ptr(std::fopen(platform_path(fixed_path).c_str(), "r"));
}

// Reads one line of at most cap - 1 characters into buf; the rest of a longer line is dropped so
// that it is never taken for a line of its own. False at the end of the file.
bool read_line(FILE* f, char* buf, size_t cap) {
  if (std::fgets(buf, static_cast<int>(cap), f) == nullptr) return false;
  size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] != '\n') {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

void report(const char* label) { std::fprintf(stderr, "%s %s\n", label, std::strerror(errno)); }

int if_request(const char* ifname, unsigned long request, const char* failure, in_addr* out) {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    LOG_LINE(kModule, kLogLevelError, "socket error\n");
    return -1;
  }
  ifreq ifr{};
  // The name field holds 16 bytes with its terminator.
  std::strncpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name - 1);
  ifr.ifr_addr.sa_family = AF_INET;
  if (::ioctl(sock, request, &ifr) < 0) {
    LOG_LINE(kModule, kLogLevelError, "%s\n", failure);
    ::close(sock);
    return -1;
  }
  ::close(sock);
  sockaddr_in sin;
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  *out = sin.sin_addr;
  return 0;
}

}  // namespace

void settings_load() {
  const sysinfo_t* rec = sornet_msg_get_sysinfo();
  if (rec == nullptr) {
    LOG_LINE(kModule, kLogLevelError, "settings_load: link settings not attached\n");
    return;
  }
  settings::load_from(*rec);
}

int settings_save() {
  // Held through the store request, so that a reload by the other thread cannot replace the copy
  // between writing it and storing it.
  std::lock_guard lock(settings_mutex());
  sysinfo_t* rec = sornet_msg_get_sysinfo();
  if (rec == nullptr) {
    LOG_LINE(kModule, kLogLevelError, "settings_save: link settings not attached\n");
    return -1;
  }
  settings::save_to(*rec);
  return sornet_store_settings();
}

void settings_reload() {
  std::lock_guard lock(settings_mutex());
  sornet_read_settings();
  settings_load();
}

void settings_restore_defaults() {
  std::lock_guard lock(settings_mutex());
  LOG_LINE(kModule, kLogLevelInfo, "restore to default settings\n");
  uint8_t port = settings_image().SN_sornetport;
  sornet_restore_defaults();
  settings_load();
  settings_image().SN_sornetport = port;
}

int read_fw_version() {
  file_ptr f = open_fixed("/etc/fwversion.txt");
  if (!f) {
    report("Error opening /etc/fwversion.txt:");
    return -1;
  }
  // Up to 9 characters of the first line; the extra byte keeps the log's %s inside the buffer
  // when nothing was read.
  char line[11];
  std::memset(line, '\n', 10);
  line[10] = '\0';
  (void)std::fgets(line, 10, f.get());
  if (line[0] != '\r' && line[0] != '\n') {
    std::lock_guard lock(settings_mutex());
    char* fw = settings_image().fw_version;
    std::memset(fw, 0, sizeof settings_image().fw_version);
    for (size_t i = 0; i < 8 && line[i] != '\r' && line[i] != '\n' && line[i] != '\0'; ++i) fw[i] = line[i];
    fw[7] = '\0';
  }
  LOG_LINE(kModule, kLogLevelInfo, "Software version no %s\n", line);
  return 0;
}

int fram_read_serial() {
  int fd = dev_open("/dev/i2c-0", O_RDWR);
  if (fd < 0) {
    report("I2C Device open:");
    return -1;
  }
  if (dev_ioctl(fd, I2C_SLAVE, reinterpret_cast<void*>(kFramSlaveAddress)) < 0) {
    LOG_LINE(kModule, kLogLevelInfo, "i2c ioctl failed\n");
    dev_close(fd);
    return -1;
  }
  const unsigned char address[2] = {0, 0};
  if (dev_write(fd, address, sizeof address) != static_cast<ssize_t>(sizeof address)) {
    report("FRAM write:");
    dev_close(fd);
    return -1;
  }
  unsigned char serial[2];
  if (dev_read(fd, serial, sizeof serial) != static_cast<ssize_t>(sizeof serial)) {
    report("FRAM read:");
    dev_close(fd);
    return -1;
  }
  {
    std::lock_guard lock(settings_mutex());
    settings_image().serial_number = static_cast<uint16_t>(serial[0] + 256 * serial[1]);
  }
  dev_close(fd);
  return 0;
}

int net_get_ifaddr(const char* ifname, in_addr* addr) {
  return if_request(ifname, SIOCGIFADDR, "net_get_ifaddr: ioctl SIOCGIFADDR", addr);
}

int net_get_netmask(const char* ifname, in_addr* mask) {
  return if_request(ifname, SIOCGIFNETMASK, "net_get_netmask: ioctl SIOCGIFNETMASK", mask);
}

int net_search_gateway(const char* line, in_addr* gw) {
  char iface[16] = "";
  unsigned long dest = 0;
  unsigned long gateway = 0;
  unsigned int flags = 0;
  int n = std::sscanf(line, "%15s\t%08lX\t%08lX\t%8X\t", iface, &dest, &gateway, &flags);
  LOG_LINE(kModule, kLogLevelInfo, "net_search_gateway:%s, %lX, %lX, %X\n", iface, dest, gateway, flags);
  constexpr unsigned int kUpViaGateway = 0x3;  // route up, route via a gateway
  if (n != 4 || (flags & kUpViaGateway) != kUpViaGateway) return -1;
  // The table prints the address as the host reads the network-order word.
  gw->s_addr = static_cast<in_addr_t>(gateway);
  return 0;
}

int net_get_gateway(in_addr* gw) {
  file_ptr f = open_fixed("/proc/net/route");
  if (!f) {
    LOG_LINE(kModule, kLogLevelError, "INET (IPv4) not configured in this system.\n\n");
    return -1;
  }
  char line[130];
  if (!read_line(f.get(), line, sizeof line)) return -1;  // the header
  while (read_line(f.get(), line, sizeof line))
    if (net_search_gateway(line, gw) == 0) return 0;
  return -1;
}

int net_get_dns(char* text, size_t cap) {
  const std::string path = platform_path("/etc/resolv.conf");
  file_ptr f(std::fopen(path.c_str(), "r"));
  if (!f) {
    LOG_LINE(kModule, kLogLevelInfo, "net_get_dns: file \"%s\" opened for reading error!\n\n", "/etc/resolv.conf");
    return -1;
  }
  char line[256];
  char server[80];
  while (read_line(f.get(), line, sizeof line)) {
    if (std::strstr(line, "nameserver") == nullptr) continue;
    if (std::sscanf(line, "nameserver %79s\n", server) != 1) continue;
    LOG_LINE(kModule, kLogLevelInfo, "dns=%s\n", server);
    if (cap > 0) {
      size_t n = std::strlen(server);
      if (n > cap - 1) n = cap - 1;
      std::memcpy(text, server, n);
      std::memset(text + n, 0, cap - n);
    }
    return 0;
  }
  LOG_LINE(kModule, kLogLevelInfo, "net_get_dns: scan fail!\n\n");
  if (cap > 0) std::memset(text, 0, cap);
  return -1;
}
