// File transfer entry points. Starting an activity and handing over the file are complete; the
// chunked sending itself comes with the file-transfer work, and until then a transfer that is
// started fails cleanly with status 3 so the worker's handshake still completes.
#include "link/SN_transfer.h"

#include <cstring>

#include "common/logger.h"
#include "link/SN_frame.h"
#include "link/sornet_state.h"

namespace {
constexpr size_t kNameSize = 256;
char g_path[kNameSize];
char g_name[kNameSize];
}  // namespace

void sornet_start_activity(int what) {
  if (what == 1) {
    sn_ctl.transfer_status.store(kTxStatusRunning);
    sn_ctl.transfer_code.store(kTxCodeStart);
    sn_ctl.error_count.store(0);
    sn_ctl.restart_count.store(0);
    sn_ctl.link_state.store(kLinkFileTransfer);
  } else if (what == static_cast<int>(kLinkClockSync)) {
    sn_ctl.transfer_code.store(static_cast<int32_t>(kLinkClockSync));
    sn_ctl.link_state.store(kLinkClockSync);
  }
}

int sornet_set_transfer_file(const char* path, const char* name) {
  if (strnlen(path, kNameSize) >= kNameSize) return -1;
  std::memcpy(g_path, path, std::strlen(path) + 1);
  size_t n = strnlen(name, kNameSize - 1);
  std::memcpy(g_name, name, n);
  g_name[n] = '\0';
  return 1;
}

int sornet_file_step(int code) { return code == kTxCodeClose ? kTxCodeDone : -1; }

void sornet_transfer_step() {
  int32_t code = sn_ctl.transfer_code.load();
  if (code == kTxCodeDone) {
    sn_ctl.link_state.store(kLinkIdle);
    sornet_file_step(kTxCodeClose);
    sn_ctl.transfer_status.store(kTxStatusDone);
    return;
  }
  LOG_LINE("SORNET_Buffer", kLogLevelError, "Error sending file %i\n", static_cast<int>(code));
  sn_ctl.transfer_status.store(code == kTxCodeFull ? kTxStatusLoggerFull : kTxStatusFailed);
  sornet_file_step(kTxCodeClose);
  sornet_tx_discard();
  sn_ctl.link_state.store(kLinkIdle);
  sn_ctl.waiting.store(0);
  sn_ctl.send_pending.store(0);
  sn_ctl.resend.store(0);
  sn_ctl.transfer_code.store(0);
  sn_ctl.idle.store(1);
}

uint16_t sornet_file_response() { return kDispatchNothing; }
