// sornet: the serial-link daemon between the camera and its field datalogger.
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/program_info.h"
#include "common/sornet_msg_drv.h"
#include "common/sys_msg_drv.h"
#include "link/External_Calls.h"
#include "link/SN_process.h"
#include "link/SORNET_Buffer.h"
#include "link/sornet_state.h"
#include "link/sornet_worker.h"

namespace {
constexpr const char* kModule = "SORNET_Buffer";

// Set by SIGTERM and SIGINT; the main loop ends at its next pass. A lock-free store is all the
// handler does: always lock-free on a PC; on the camera's ARMv5, which has no atomic instructions,
// a byte store between the kernel's barrier helpers, which the library reports lock-free at run time.
std::atomic<bool> g_stop{false};
static_assert(ATOMIC_BOOL_LOCK_FREE > 0, "the stop handler needs a flag that is lock-free");

void on_stop_signal(int) { g_stop.store(true); }

constexpr const char* kUsage =
    "usage: sornet\n"
    "       sornet --help | --version\n"
    "Links the camera to its field datalogger over RS-232 (/dev/ttyS1) or RS-485 (/dev/ttyS0), as the\n"
    "link settings kept by system_server say. Runs until SIGTERM or SIGINT; ends itself with status 0\n"
    "after a committed settings change, and must then be started again.\n";

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait on the port returns at once.
  for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  // The daemon takes no options; any other word is ignored.
  if (const ProgramInfo info = program_info_request(argc, argv, ""); info != ProgramInfo::none)
    return program_info_print(info, "sornet", kUsage);
  logger_init("sornet");

  struct sched_param sp {};
  sp.sched_priority = 6;
  if (sched_setscheduler(0, SCHED_RR, &sp) != 0) {
    // Hosts without real-time rights run the daemon under the normal policy.
    LOG_LINE(kModule, kLogLevelInfo, "SCHED_RR priority 6 refused (%s), running unprioritised\n", std::strerror(errno));
  }
  LOG_LINE(kModule, kLogLevelInfo, "SORNET_ORVA build time stamp %s : %s\n", __DATE__, __TIME__);

  read_fw_version();
  fram_read_serial();

  sornet_msg_init(kSornetMsgKey, kClientSornet);
  sys_msg_init(kSysMsgKey, kClientSornet);
  // The one link of this process; it lives until the process ends (restart is a fresh process).
  static sornet_link link;
  link.sysinfo = sornet_msg_get_sysinfo();
  link.sys_sysinfo = sys_msg_get_sysinfo();
  link.sysinfo_local = sornet_msg_get_sysinfo_local();

  settings_reload();
  sornet_date_from_localtime();
  sornet_open_semaphores();
  install_stop_handlers();
  sornet_start_worker(link);
  sornet_open_port(link);
  sornet_timer_start(link, 0);
  sornet_main_loop(link, &g_stop);
  // Asked to end: the worker leaves its wait and is joined, the ports are flushed and closed, and
  // returning runs the exit handlers.
  LOG_LINE(kModule, kLogLevelInfo, "Sornet stopping\n");
  sornet_stop_worker(link);
  sornet_close_ports(link);
  return 0;
}
