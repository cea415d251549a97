// The link state's defaults: the daemon's peers, the POSIX timers, addressing and the
// link-activity report.
#include "link/sornet_state.h"


#include "common/sornet_msg_drv.h"
#include "common/sys_msg_drv.h"
#include "link/External_Calls.h"
#include "platform/clock.h"

sornet_peer_ops_t sornet_daemon_peers() {
  return {
      sornet_report_activity,
      sys_write_fram,
      sornet_update_time,
      settings_reload,
      settings_save,
      settings_restore_defaults,
      [](unsigned ms) { platform_sleep_ms(ms); },
  };
}

sornet_timer_clock_t sornet_monotonic_clock(sornet_monotonic_timers_t& timers) {
  auto arm = [](void* ctx, int which, unsigned seconds) {
    auto& t = *static_cast<sornet_monotonic_timers_t*>(ctx);
    if (which < 0 || which >= kTimerCount) return;
    t.deadline_ns[which] = platform_monotonic_ns() + int64_t{seconds} * 1000000000;
  };
  auto left_ms = [](void* ctx, int which) -> int64_t {
    auto& t = *static_cast<sornet_monotonic_timers_t*>(ctx);
    if (which < 0 || which >= kTimerCount || t.deadline_ns[which] == 0) return 0;
    const int64_t left = t.deadline_ns[which] - platform_monotonic_ns();
    return left > 0 ? left / 1000000 : 0;
  };
  return {&timers, arm, left_ms};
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
