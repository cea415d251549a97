// File transfer entry points. Starting an activity and handing over the file are complete; the
// chunked sending itself comes with the file-transfer work, and until then a transfer that is
// started fails cleanly with status 3 so the worker's handshake still completes.
#include "link/SN_transfer.h"

#include <cstring>

#include "common/logger.h"
#include "link/SN_frame.h"
#include "link/sornet_state.h"

void sornet_start_activity(sornet_link& link, int what) {
  if (what == 1) {
    link.ctl.transfer_status.store(kTxStatusRunning);
    link.ctl.transfer_code.store(kTxCodeStart);
    link.ctl.error_count.store(0);
    link.ctl.restart_count.store(0);
    link.ctl.link_state.store(kLinkFileTransfer);
  } else if (what == static_cast<int>(kLinkClockSync)) {
    link.ctl.transfer_code.store(static_cast<int32_t>(kLinkClockSync));
    link.ctl.link_state.store(kLinkClockSync);
  }
}

int sornet_set_transfer_file(sornet_link& link, const char* path, const char* name) {
  sornet_transfer_t& t = link.transfer;
  if (strnlen(path, t.path.size()) >= t.path.size()) return -1;
  std::memcpy(t.path.data(), path, std::strlen(path) + 1);
  size_t n = strnlen(name, t.name.size() - 1);
  std::memcpy(t.name.data(), name, n);
  t.name[n] = '\0';
  return 1;
}

int sornet_file_step(sornet_link&, int code) { return code == kTxCodeClose ? kTxCodeDone : -1; }

void sornet_transfer_step(sornet_link& link) {
  int32_t code = link.ctl.transfer_code.load();
  if (code == kTxCodeDone) {
    link.ctl.link_state.store(kLinkIdle);
    sornet_file_step(link, kTxCodeClose);
    link.ctl.transfer_status.store(kTxStatusDone);
    return;
  }
  LOG_LINE("SORNET_Buffer", kLogLevelError, "Error sending file %i\n", static_cast<int>(code));
  link.ctl.transfer_status.store(code == kTxCodeFull ? kTxStatusLoggerFull : kTxStatusFailed);
  sornet_file_step(link, kTxCodeClose);
  sornet_tx_discard(link);
  link.ctl.link_state.store(kLinkIdle);
  link.ctl.waiting.store(0);
  link.ctl.send_pending.store(0);
  link.ctl.resend.store(0);
  link.ctl.transfer_code.store(0);
  link.ctl.idle.store(1);
}

uint16_t sornet_file_response(sornet_link&) { return kDispatchNothing; }
