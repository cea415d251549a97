// Client of system_server's shutdown queue: stop or resume captures, shut down, reboot.
#include "common/shutdown_msg_drv.h"

#include <sys/ipc.h>
#include <unistd.h>

#include "common/logger.h"
#include "common/msg_client.h"
#include "common/msg_util.h"
#include "common/sem_util.h"

namespace {

// Sends one command record at a time to a message queue and turns the outcome into 0 or -1. The
// four public commands share request(), which holds the channel lock from the send to the reply,
// so that threads of this program do not mix their exchanges. The channel g is shared by them all,
// and shutdown_msg_init must have filled it first.
constexpr const char* kModule = "shutdown_msg_drv";
constexpr int kRebootTries = 5;

msg_client::Channel g{kModule};

void realPause() { sleep(1); }
void (*g_pause)() = realPause;

// System V counts a message without its leading type, hence the body size here and the full record
// size in Msg_Send.
ssize_t receive(sys_msg& m, int flags) { return msg_client::receive(g, &m, kSysMsgBodySize, flags); }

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
      // Running out of tries leaves ok true and the result at the 0 it was sent with, so silence
      // counts as success. Five misses mean five pauses.
      for (int i = 0; i < kRebootTries; ++i) {
        if (receive(m, IPC_NOWAIT) >= 0) break;
        g_pause();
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

void shutdown_set_poll_pause(void (*pause)()) { g_pause = pause != nullptr ? pause : realPause; }

int shutdown_msg_init(int key, int client_id) {
  int qid = msg_client::open_queue(g, key, true);
  if (qid < 0) return -1;
  g.qid = qid;
  g.client_id = client_id;
  return qid;
}

int shutdown_msg_exit() {
  return msg_client::close_channel(g);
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
