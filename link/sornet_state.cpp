// The link's shared words, the peers it calls, and their reset.
#include "link/sornet_state.h"

#include <unistd.h>

#include "common/sornet_msg_drv.h"
#include "common/sys_msg_drv.h"
#include "link/External_Calls.h"
#include "link/SN_frame.h"

sornet_control_t sn_ctl;
sornet_addressing_t sn_addr;
std::atomic<uint8_t> sn_com_port{0};
sysinfo_t* sn_sysinfo = nullptr;
sysinfo_t* sn_sys_sysinfo = nullptr;
sysinfo_local_t* sn_sysinfo_local = nullptr;

sornet_peer_ops_t sn_peer = {
    sornet_report_activity,
    sys_write_fram,
    sornet_update_time,
    settings_reload,
    [](unsigned s) { sleep(s); },
};

void sornet_set_addressing(uint32_t own, uint32_t dest, uint32_t neighbour, uint32_t comm_delay,
                           uint16_t security_code) {
  sn_addr.own_addr.store(own);
  sn_addr.dest_addr.store(dest);
  sn_addr.sendto_addr.store(neighbour != 0 ? neighbour : dest);
  sn_addr.comm_delay.store(comm_delay);
  sn_addr.security_code.store(security_code);
}

void sornet_reset_state() {
  sn_ctl.link_state = 0;
  sn_ctl.idle = 1;
  sn_ctl.send_pending = 0;
  sn_ctl.waiting = 0;
  sn_ctl.resend = 0;
  sn_ctl.resend_count = 0;
  sn_ctl.transfer_code = 0;
  sn_ctl.transfer_status = 0;
  sn_ctl.error_count = 0;
  sn_ctl.restart_count = 0;
  sn_ctl.shutdown_request = 0;
  sn_ctl.link_flags = 0;
  sn_ctl.hello = 0;
  sn_frame = sornet_frame_t{};
  sn_frame.tran_counter = 9;
}
