// Client of system_server's shutdown queue: stop or resume captures, shut down, reboot.
#include "common/shutdown_msg_drv.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>

#include "common/logger.h"
#include "common/msg_util.h"
#include "common/sem_util.h"

namespace {

constexpr const char* kModule = "shutdown_msg_drv";
constexpr int kRebootTries = 5;

struct Client {
  SemHandl_t lock = nullptr;
  int client_id = 0;
  int qid = -1;
};
Client g;

ssize_t receive(sys_msg& m, int flags) {
  ssize_t n;
  do {
    n = msgrcv(g.qid, &m, kSysMsgBodySize, g.client_id, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

// reboot: the reply is polled a few times, since a rebooting system may never answer.
int request(int32_t cmd, bool reboot, const char* failure) {
  LOG_LINE(kModule, kLogLevelInfo, "called\n");
  sys_msg m{};
  m.type = 1;
  m.cmd = cmd;
  m.src = static_cast<uint8_t>(g.client_id);
  bool ok = Sem_lock(g.lock) == 0;
  if (ok) {
    ok = Msg_Send(g.qid, &m, kSysMsgSize) == 0;
    if (ok && !reboot) {
      ok = receive(m, 0) >= 0;
    } else if (ok) {
      for (int i = 0; i < kRebootTries; ++i) {
        if (receive(m, IPC_NOWAIT) >= 0) break;
        sleep(1);
      }
    }
    Sem_unlock(g.lock);
  }
  if (!ok || m.result != 0) {
    LOG_LINE(kModule, kLogLevelError, "%s\n", failure);
    return -1;
  }
  LOG_LINE(kModule, kLogLevelInfo, "finished\n");
  return 0;
}

}  // namespace

int shutdown_msg_init(int key, int client_id) {
  if (g.lock == nullptr) {
    g.lock = Sem_Creat();
    if (g.lock == nullptr) {
      LOG_LINE(kModule, kLogLevelError, "failed to create semaphore\n");
      return -1;
    }
  }
  LOG_LINE(kModule, kLogLevelInfo, "semaphore addr: %p\n", static_cast<void*>(g.lock));
  int qid = Msg_Creat(key);
  if (qid < 0) {
    LOG_LINE(kModule, kLogLevelError, "failed to create message queue\n");
    Sem_kill(g.lock);
    g.lock = nullptr;
    g.qid = -1;
    return -1;
  }
  LOG_LINE(kModule, kLogLevelInfo, "message queue id: %d\n", qid);
  g.qid = qid;
  g.client_id = client_id;
  return qid;
}

int shutdown_msg_exit() {
  int rc = Sem_kill(g.lock);
  g.lock = nullptr;
  g.qid = -1;
  return rc;
}

int shutdown_stop_captures() {
  return request(shutdown_cmd::stop_captures, false, "failed to stop all captures still and video");
}

int shutdown_resume_captures() {
  return request(shutdown_cmd::resume_captures, false, "failed to resume all captures still and video");
}

int shutdown_system() {
  return request(shutdown_cmd::shutdown_system, false, "failed to shutdown the system safely");
}

int shutdown_reboot() { return request(shutdown_cmd::reboot, true, "failed to reboot the system safely"); }
