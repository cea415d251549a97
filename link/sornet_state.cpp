// The link state's defaults: the daemon's peers, the POSIX timers, addressing and the
// link-activity report.
#include "link/sornet_state.h"

#include <signal.h>
#include <unistd.h>

#include "common/sornet_msg_drv.h"
#include "common/sys_msg_drv.h"
#include "link/External_Calls.h"

sornet_peer_ops_t sornet_daemon_peers() {
  return {
      sornet_report_activity,
      sys_write_fram,
      sornet_update_time,
      settings_reload,
      settings_save,
      settings_restore_defaults,
      [](unsigned s) { sleep(s); },
  };
}

sornet_posix_timer_t::~sornet_posix_timer_t() {
  for (int k = 0; k < kTimerCount; ++k)
    if (created[k]) timer_delete(id[k]);
}

sornet_timer_clock_t sornet_posix_clock(sornet_posix_timer_t& timer) {
  auto arm = [](void* ctx, int which, unsigned seconds) {
    auto& t = *static_cast<sornet_posix_timer_t*>(ctx);
    if (which < 0 || which >= kTimerCount) return;
    if (!t.created[which]) {
      // Polled, never signalled.
      struct sigevent sev {};
      sev.sigev_notify = SIGEV_NONE;
      if (timer_create(CLOCK_REALTIME, &sev, &t.id[which]) != 0) return;
      t.created[which] = true;
    }
    struct itimerspec its {};
    its.it_value.tv_sec = static_cast<time_t>(seconds);
    timer_settime(t.id[which], 0, &its, nullptr);
  };
  auto left_ms = [](void* ctx, int which) -> int64_t {
    auto& t = *static_cast<sornet_posix_timer_t*>(ctx);
    struct itimerspec its {};
    if (which >= 0 && which < kTimerCount && t.created[which]) timer_gettime(t.id[which], &its);
    return int64_t{its.it_value.tv_sec} * 1000 + its.it_value.tv_nsec / 1000000;
  };
  return {&timer, arm, left_ms};
}

void sornet_set_addressing(sornet_link& link, uint32_t own, uint32_t dest, uint32_t neighbour,
                           uint32_t comm_delay, uint16_t security_code) {
  sornet_addressing_t& a = link.addr;
  a.own_addr.store(own);
  a.dest_addr.store(dest);
  a.sendto_addr.store(neighbour != 0 ? neighbour : dest);
  a.comm_delay.store(comm_delay);
  a.security_code.store(security_code);
}

void sornet_set_link_activity(sornet_link& link) {
  link.peer.report_activity();
  if (link.sysinfo_local != nullptr) link.sysinfo_local->link_activity = 1;
}
