// sornet: the serial-link daemon between the camera and its field datalogger.
#include <sched.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/sornet_msg_drv.h"
#include "common/sys_msg_drv.h"
#include "link/External_Calls.h"
#include "link/SN_process.h"
#include "link/SORNET_Buffer.h"
#include "link/sornet_state.h"
#include "link/sornet_worker.h"

namespace {
constexpr const char* kModule = "SORNET_Buffer";
}

int main() {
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
  sornet_start_worker(link);
  sornet_open_port(link);
  sornet_timer_start(link, 0);
  sornet_main_loop(link);
  return 0;
}
