// Client of system_server's link request queue and the link settings copy, for sornet.
#include "common/sornet_msg_drv.h"

#include <cstring>

#include "common/logger.h"
#include "common/msg_client.h"
#include "common/sem_util.h"

namespace {

// Turns each operation into one request and one reply on the link queue, and judges the reply by
// the result that command should give. make_request builds the record, exchange() replaces it with
// the reply, and the public functions return 0 or -1. The channel and the two mapped records live
// in g, so sornet_msg_init has to succeed before any request.
constexpr const char* kModule = "sornet_msg_drv";

struct Client {
  msg_client::Channel ch{kModule};
  msg_client::Records rec;
};
Client g;

// One send-and-receive pair under the lock; false when the exchange itself failed.
bool exchange(sornet_msg& m) { return msg_client::exchange(g.ch, m, kSornetMsgSize); }

// Fields not set here go out as zero. src keeps the low byte of the client id, so 300 would be
// sent as 44.
sornet_msg make_request(int32_t cmd) {
  sornet_msg m{};
  m.type = 1;
  m.cmd = cmd;
  m.src = static_cast<uint8_t>(g.ch.client_id);
  return m;
}

int request(int32_t cmd, int32_t expected, const char* failure) {
  sornet_msg m = make_request(cmd);
  if (!exchange(m) || m.result != expected) {
    LOG_LINE(kModule, kLogLevelError, "%s\n", failure);
    return -1;
  }
  return 0;
}

// Commands 5 and 6: the text in data, which must be terminated within the field and as long as
// the result says.
int text_request(int32_t cmd, char* text_out) {
  sornet_msg m = make_request(cmd);
  bool ok = exchange(m);
  size_t len = ok ? strnlen(m.data, sizeof m.data) : 0;
  // A length equal to the field size means that no terminator was found. Otherwise a three-letter
  // text needs a result of 3, and an empty text passes with 0.
  if (!ok || len == sizeof m.data || m.result != static_cast<int32_t>(len)) {
    LOG_LINE(kModule, kLogLevelError, "failed to get sornet transfer file\n");
    return -1;
  }
  // len is below the field size here, so len + 1 takes the terminator along and stays inside data.
  if (text_out != nullptr) std::memcpy(text_out, m.data, len + 1);
  return 0;
}

}  // namespace

int sornet_msg_init(int key, int client_id) {
  msg_client::detach_records(g.rec);
  int qid = msg_client::open_queue(g.ch, key, true);
  if (qid < 0) return -1;
  // One key can name both the queue and the segment, because System V keeps separate key spaces
  // for the two.
  if (!msg_client::attach_records(g.rec, key, kSysinfoLocalKey, kModule, true)) {
    msg_client::drop_lock(g.ch);
    return -1;
  }
  g.ch.qid = qid;
  g.ch.client_id = client_id;
  return qid;
}

int sornet_msg_exit() {
  msg_client::detach_records(g.rec);
  return msg_client::close_channel(g.ch);
}

sysinfo_t* sornet_msg_get_sysinfo() { return g.rec.sysinfo; }
sysinfo_local_t* sornet_msg_get_sysinfo_local() { return g.rec.local; }

int sornet_restore_defaults() {
  return request(sornet_cmd::restore_defaults, kSornetSettingsResult, "failed to restore default settings");
}

int sornet_read_settings() {
  return request(sornet_cmd::read_settings, kSornetSettingsResult, "failed to read settings from fram");
}

int sornet_store_settings() {
  return request(sornet_cmd::store_settings, kSornetSettingsResult, "failed to store settings on fram");
}

int sornet_update_time() {
  return request(sornet_cmd::update_time, kSornetTimeResult, "failed to update date and time");
}

int sornet_get_tx_file(char* text_out) { return text_request(sornet_cmd::get_tx_file, text_out); }
int sornet_get_tx_name(char* text_out) { return text_request(sornet_cmd::get_tx_name, text_out); }

int sornet_set_tx_status(int32_t status) {
  sornet_msg m = make_request(sornet_cmd::set_tx_status);
  // The status travels as four raw bytes at the start of data, in the machine's own byte order.
  std::memcpy(m.data, &status, sizeof status);
  if (!exchange(m) || m.result != 0) {
    LOG_LINE(kModule, kLogLevelError, "failed to set sornet file transfer status\n");
    return -1;
  }
  return 0;
}

int sornet_report_activity() {
  return request(sornet_cmd::report_activity, 0, "failed to set sornet file transfer status");
}
