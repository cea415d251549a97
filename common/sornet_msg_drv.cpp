// Client of system_server's link request queue and the link settings copy, for sornet.
#include "common/sornet_msg_drv.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/msg_util.h"
#include "common/sem_util.h"
#include "common/shm_util.h"

namespace {

constexpr const char* kModule = "sornet_msg_drv";

struct Client {
  SemHandl_t lock = nullptr;
  int client_id = 0;
  int qid = -1;
  int settings_id = -1;
  int local_id = -1;
  sysinfo_t* settings = nullptr;
  sysinfo_local_t* local = nullptr;
};
Client g;

void drop_lock() {
  if (g.lock != nullptr) Sem_kill(g.lock);
  g.lock = nullptr;
}

void detach_records() {
  if (g.settings != nullptr) shmdt(g.settings);
  if (g.local != nullptr) shmdt(g.local);
  g.settings = nullptr;
  g.local = nullptr;
}

// One send-and-receive pair under the lock; false when the exchange itself failed.
bool exchange(sornet_msg& m) {
  if (Sem_lock(g.lock) != 0) return false;
  int32_t cmd = m.cmd;
  bool ok = true;
  if (Msg_Send(g.qid, &m, kSornetMsgSize) != 0) {
    LOG_LINE(kModule, kLogLevelError, "request %d not sent (%s)\n", cmd, std::strerror(errno));
    ok = false;
  } else {
    ssize_t n;
    do {
      n = msgrcv(g.qid, &m, kSornetMsgBodySize, g.client_id, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      LOG_LINE(kModule, kLogLevelError, "no reply to request %d (%s)\n", cmd, std::strerror(errno));
      ok = false;
    }
  }
  Sem_unlock(g.lock);
  return ok;
}

sornet_msg make_request(int32_t cmd) {
  sornet_msg m{};
  m.type = 1;
  m.cmd = cmd;
  m.src = static_cast<uint8_t>(g.client_id);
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
  if (!ok || len == sizeof m.data || m.result != static_cast<int32_t>(len)) {
    LOG_LINE(kModule, kLogLevelError, "failed to get sornet transfer file\n");
    return -1;
  }
  if (text_out != nullptr) std::memcpy(text_out, m.data, len + 1);
  return 0;
}

}  // namespace

int sornet_msg_init(int key, int client_id) {
  if (g.lock == nullptr) {
    g.lock = Sem_Creat();
    if (g.lock == nullptr) {
      LOG_LINE(kModule, kLogLevelError, "failed to create semaphore\n");
      return -1;
    }
  }
  LOG_LINE(kModule, kLogLevelInfo, "semaphore addr: %p\n", static_cast<void*>(g.lock));
  detach_records();
  g.qid = -1;
  int qid = Msg_Creat(key);
  if (qid < 0) {
    LOG_LINE(kModule, kLogLevelError, "failed to create message queue\n");
    drop_lock();
    return -1;
  }
  LOG_LINE(kModule, kLogLevelInfo, "message queue id: %d\n", qid);

  g.settings_id = shm_get_record(key, kSysinfoSize);
  void* si = g.settings_id < 0 ? nullptr : shm_attach_record(g.settings_id, kSysinfoSize);
  if (si == nullptr) {
    LOG_LINE(kModule, kLogLevelError, "failed to create share memory for sysinfo\n");
    drop_lock();
    return -1;
  }
  LOG_LINE(kModule, kLogLevelInfo, "share memory id of sysinfo: %d\n", g.settings_id);
  LOG_LINE(kModule, kLogLevelInfo, "share memory address of sysinfo: %p\n", si);

  g.local_id = shm_get_record(kSysinfoLocalKey, kSysinfoLocalSize);
  void* sl = g.local_id < 0 ? nullptr : shm_attach_record(g.local_id, kSysinfoLocalSize);
  if (sl == nullptr) {
    LOG_LINE(kModule, kLogLevelError, "failed to create share memory for sysinfo_local\n");
    shmdt(si);
    drop_lock();
    return -1;
  }
  LOG_LINE(kModule, kLogLevelInfo, "share memory id of sysinfo_local: %d\n", g.local_id);
  LOG_LINE(kModule, kLogLevelInfo, "share memory address of sysinfo_local: %p\n", sl);

  g.settings = static_cast<sysinfo_t*>(si);
  g.local = static_cast<sysinfo_local_t*>(sl);
  g.qid = qid;
  g.client_id = client_id;
  return qid;
}

int sornet_msg_exit() {
  detach_records();
  int rc = Sem_kill(g.lock);
  g.lock = nullptr;
  g.qid = -1;
  return rc;
}

sysinfo_t* sornet_msg_get_sysinfo() { return g.settings; }
sysinfo_local_t* sornet_msg_get_sysinfo_local() { return g.local; }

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
