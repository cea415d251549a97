// lanbeacon: writes the camera's UPnP device description into the web server's folder, registers
// the camera as a root device and keeps the SSDP advertisements going until it is killed.
// SIGUSR2 stops the advertising, SIGUSR1 starts it again.
//
// libupnp is not async-signal-safe, so the handlers only write the signal's letter to a pipe; the
// main thread, which otherwise just waits, does the stop and restart in the order they came.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <upnp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "beacon/beacon.h"
#include "common/logger.h"
#include "common/program_info.h"
#include "common/sys_msg_drv.h"
#include "platform/paths.h"

namespace {

constexpr const char* kModule = "lanbeacon";

constexpr const char* kUsage =
    "usage: lanbeacon [-i IFACE | -a ADDRESS]\n"
    "       lanbeacon --help | --version\n"
    "Writes the camera's UPnP device description into /var/www and announces the camera on the LAN\n"
    "until it is killed. SIGUSR2 stops the announcements, SIGUSR1 starts them again.\n"
    "  -i IFACE    announce on the first IPv4 address of IFACE\n"
    "              (the description is then tvdevicedesc_IFACE.xml)\n"
    "  -a ADDRESS  announce on ADDRESS\n"
    "  (neither)   on the interface libupnp chooses (the description is tvdevicedesc.xml)\n";

std::string desc_name;
UpnpDevice_Handle device_handle = -1;
int signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const int saved = errno;
  const char c = sig == SIGUSR1 ? '1' : '2';
  // A full pipe already holds enough work; dropping the letter is better than blocking here.
  [[maybe_unused]] const ssize_t n = write(signal_pipe[1], &c, 1);
  errno = saved;
}

int device_callback(Upnp_EventType, const void*, void*) {
  LOG_LINE(kModule, kLogLevelError, "UNKOWN EVENT TYPE\n\n");
  return 0;
}

int install_handlers() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &sa, nullptr) != 0 || sigaction(SIGUSR2, &sa, nullptr) != 0) return -1;
  return 0;
}

int web_port() {
  const sysinfo_t* info = sys_msg_get_sysinfo();
  return info != nullptr ? info->web_port : 0;
}

std::string server_address() {
  const char* ip = UpnpGetServerIpAddress();
  return ip != nullptr ? ip : "";
}

// SIGUSR2: take the device off the network (libupnp sends the byebye messages) and stop libupnp.
void stop_advertising() {
  UpnpUnRegisterRootDevice(device_handle);
  UpnpFinish();
  LOG_LINE(kModule, kLogLevelInfo, "Shutting down libupnp.\n\n");
}

// SIGUSR1: start libupnp on the interface it chooses and advertise again. The description URL
// keeps the web server's port: without it the location would name a port nothing serves on.
void restart_advertising() {
  const int rc = UpnpInit(nullptr, 0);
  if (rc != UPNP_E_SUCCESS) {
    LOG_LINE(kModule, kLogLevelError, "** ERROR UpnpInit(): %d\n", rc);
    std::exit(1);
  }
  const std::string host = server_address();
  const std::string url = beacon_desc_url(host, web_port(), desc_name);
  if (UpnpRegisterRootDevice(url.c_str(), device_callback, &device_handle, &device_handle) != UPNP_E_SUCCESS)
    LOG_LINE(kModule, kLogLevelError, "UpnpRegisterRootDevice failure.\n\n");
  if (UpnpSendAdvertisement(device_handle, kAdvertExpiry) != UPNP_E_SUCCESS)
    LOG_LINE(kModule, kLogLevelError, "device advertisement failure.\n\n");
}

[[noreturn]] void serve_signals() {
  for (;;) {
    pollfd p{signal_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char letters[16];
    const ssize_t n = read(signal_pipe[0], letters, sizeof letters);
    for (ssize_t i = 0; i < n; ++i) {
      if (letters[i] == '2') stop_advertising();
      else restart_advertising();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const ProgramInfo info = program_info_request(argc, argv, ":i:a:"); info != ProgramInfo::none)
    return program_info_print(info, "lanbeacon", kUsage);
  logger_init(kModule);
  LOG_LINE(kModule, kLogLevelInfo, "UPNP Starting up\n");

  if (install_handlers() != 0) {
    LOG_LINE(kModule, kLogLevelError, "Can't install the signal handlers (%m)\n");
    return -1;
  }

  beacon_args args;
  if (beacon_parse_args(argc, argv, &args) != 0) {
    LOG_LINE(kModule, kLogLevelError, "Usage: %s [-i iface | -a address]\n\n", argv[0]);
    // The log is not where a person at the console looks.
    std::fputs(kUsage, stderr);
    return -1;
  }

  char iface_address[INET6_ADDRSTRLEN] = "";
  const char* host_address = nullptr;
  if (args.no_arguments) {
    LOG_LINE(kModule, kLogLevelInfo, "No IP specified\n");
  } else if (args.mode == BeaconMode::kInterface) {
    if (beacon_iface_address(args.iface, iface_address, sizeof iface_address) != 0) {
      LOG_LINE(kModule, kLogLevelError, "Specified interface %s does not returned an address\n", args.iface);
      return -1;
    }
    host_address = iface_address;
    LOG_LINE(kModule, kLogLevelInfo, "Starting UPNP server at Interface: %s\tAddress: %s\n", args.iface, host_address);
  } else {
    host_address = args.address;
    LOG_LINE(kModule, kLogLevelInfo, "Starting UPNP server at IP %s\n", host_address != nullptr ? host_address : "");
  }

  // The description needs the serial number, model text and web port: without the records there
  // is nothing true to write.
  if (sys_msg_init(kSysMsgKey, kClientLanbeacon) < 0 || sys_msg_get_sysinfo() == nullptr ||
      sys_msg_get_sysinfo_local() == nullptr) {
    LOG_LINE(kModule, kLogLevelError, "Can't attach the system records, nothing to describe\n");
    return -1;
  }
  const sysinfo_local_t* local = sys_msg_get_sysinfo_local();
  const uint16_t serial = local->serial_number;
  const std::string model(field_text(local->model_text));

  std::string path;
  std::string text;
  try {
    desc_name = beacon_desc_name(args.iface);
    path = platform_path(std::string(kWebDir) + desc_name);
    text = beacon_description(serial, model, args.iface);
  } catch (const std::bad_alloc&) {
    LOG_LINE(kModule, kLogLevelError, "Could not allocate memory'\n");
    return -1;
  }
  LOG_LINE(kModule, kLogLevelInfo, "Will try to write %s\n", path.c_str());

  FILE* f = std::fopen(path.c_str(), "w+");
  if (f == nullptr) {
    LOG_LINE(kModule, kLogLevelError, "Can't open file '%s'\n", path.c_str());
    return -1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // A short write or a failed flush must not be reported as a description in place.
  if (std::fclose(f) != 0 || !written) {
    LOG_LINE(kModule, kLogLevelError, "Can't write file '%s'\n", path.c_str());
    return -1;
  }
  LOG_LINE(kModule, kLogLevelInfo, "%s written successfully\n", desc_name.c_str());

  const int rc = UpnpInit(host_address, 0);
  if (rc != UPNP_E_SUCCESS) {
    LOG_LINE(kModule, kLogLevelError, "[upnp] error UpnpInit(): %d\n\n", rc);
    return 1;
  }
  const std::string host = server_address();
  const int server_port = UpnpGetServerPort();
  const std::string url = beacon_desc_url(host, web_port(), desc_name);
  LOG_LINE(kModule, kLogLevelInfo, "UPNP running on %s %i\n", host.c_str(), server_port);

  const int reg = UpnpRegisterRootDevice(url.c_str(), device_callback, &device_handle, &device_handle);
  if (reg != UPNP_E_SUCCESS) {
    LOG_LINE(kModule, kLogLevelError, "UpnpRegisterRootDevice failure.\n\n");
    LOG_LINE(kModule, kLogLevelError, "error code = %d\n\n", reg);
  }
  if (UpnpSendAdvertisement(device_handle, kAdvertExpiry) != UPNP_E_SUCCESS) {
    LOG_LINE(kModule, kLogLevelError, "device advertisement failure.\n\n");
    return 1;
  }
  serve_signals();
}
