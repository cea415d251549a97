// Lock, queue and shared-record set-up common to the system_server clients.
#include "common/msg_client.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include "common/shm_util.h"

namespace msg_client {

ssize_t receive(const Channel& ch, void* record, size_t body_size, int flags) {
  ssize_t n;
  do {
    n = msgrcv(ch.qid, record, body_size, ch.client_id, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

int drop_stale_answers(const Channel& ch, size_t body_size) {
  // MSG_NOERROR: a stale record longer than ours must still go, not stop the drain.
  alignas(long) unsigned char scratch[sizeof(long) + 512];
  if (body_size > sizeof scratch - sizeof(long)) body_size = sizeof scratch - sizeof(long);
  int n = 0;
  while (receive(ch, scratch, body_size, IPC_NOWAIT | MSG_NOERROR) >= 0) ++n;
  return n;
}

void drop_lock(Channel& ch) {
  if (ch.lock != nullptr) Sem_kill(ch.lock);
  ch.lock = nullptr;
}

int close_channel(Channel& ch) {
  int rc = Sem_kill(ch.lock);
  ch.lock = nullptr;
  ch.qid = -1;
  return rc;
}

int open_queue(Channel& ch, int key, bool verbose) {
  if (ch.lock == nullptr) {
    ch.lock = Sem_Creat();
    if (ch.lock == nullptr) {
      LOG_LINE(ch.module, kLogLevelError, "failed to create semaphore\n");
      return -1;
    }
  }
  if (verbose) LOG_LINE(ch.module, kLogLevelInfo, "semaphore addr: %p\n", static_cast<void*>(ch.lock));
  ch.qid = -1;
  int qid = Msg_Creat(key);
  if (qid < 0) {
    LOG_LINE(ch.module, kLogLevelError, "failed to create message queue\n");
    drop_lock(ch);
    return -1;
  }
  if (verbose) LOG_LINE(ch.module, kLogLevelInfo, "message queue id: %d\n", qid);
  return qid;
}

void detach_records(Records& r) {
  if (r.sysinfo != nullptr) shmdt(r.sysinfo);
  if (r.local != nullptr) shmdt(r.local);
  r.sysinfo = nullptr;
  r.local = nullptr;
}

bool attach_records(Records& r, int sysinfo_key, int local_key, const char* module, bool verbose) {
  detach_records(r);
  r.sysinfo_id = shm_get_record(sysinfo_key, kSysinfoSize);
  void* si = r.sysinfo_id < 0 ? nullptr : shm_attach_record(r.sysinfo_id, kSysinfoSize);
  if (si == nullptr) {
    LOG_LINE(module, kLogLevelError, "failed to create share memory for sysinfo\n");
    return false;
  }
  if (verbose) {
    LOG_LINE(module, kLogLevelInfo, "share memory id of sysinfo: %d\n", r.sysinfo_id);
    LOG_LINE(module, kLogLevelInfo, "share memory address of sysinfo: %p\n", si);
  }
  r.local_id = shm_get_record(local_key, kSysinfoLocalSize);
  void* sl = r.local_id < 0 ? nullptr : shm_attach_record(r.local_id, kSysinfoLocalSize);
  if (sl == nullptr) {
    LOG_LINE(module, kLogLevelError, "failed to create share memory for sysinfo_local\n");
    shmdt(si);
    return false;
  }
  if (verbose) {
    LOG_LINE(module, kLogLevelInfo, "share memory id of sysinfo_local: %d\n", r.local_id);
    LOG_LINE(module, kLogLevelInfo, "share memory address of sysinfo_local: %p\n", sl);
  }
  r.sysinfo = static_cast<sysinfo_t*>(si);
  r.local = static_cast<sysinfo_local_t*>(sl);
  return true;
}

}  // namespace msg_client
