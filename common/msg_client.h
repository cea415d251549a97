// What the system_server clients share: one locked send-and-receive exchange per request, the
// opening of a client's lock and queue, and the pair of shared records they attach.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/logger.h"
#include "common/msg_util.h"
#include "common/sem_util.h"
#include "common/sysinfo.h"

namespace msg_client {

struct Channel {
  const char* module;  // the name the client's log lines carry
  SemHandl_t lock = nullptr;
  int client_id = 0;
  int qid = -1;
};

struct Records {
  int sysinfo_id = -1;
  int local_id = -1;
  sysinfo_t* sysinfo = nullptr;
  sysinfo_local_t* local = nullptr;
};

// The next record addressed to this client, repeated when a signal interrupts the wait.
ssize_t receive(const Channel& ch, void* record, size_t body_size, int flags);

// Creates the lock when absent and opens the queue of `key`; on failure logs it, drops the lock and
// returns -1. verbose: also logs the lock's address and the queue id.
int open_queue(Channel& ch, int key, bool verbose);
void drop_lock(Channel& ch);
// Frees the lock and forgets the queue (which stays for the other programs); Sem_kill's result.
int close_channel(Channel& ch);

// Attaches the settings record of `sysinfo_key` and the local record of `local_key`; on failure logs
// which one and leaves neither attached. verbose: also logs each segment's id and address.
bool attach_records(Records& r, int sysinfo_key, int local_key, const char* module, bool verbose);
void detach_records(Records& r);

// Sends m (`size` bytes as the target counts them) and waits for the reply into m, with the lock held
// throughout. before_send runs under the lock ahead of the send and may veto it; after_reply runs under
// the lock once the reply is in. False when the exchange itself failed (lock, send or receive); the
// reply is then not to be judged.
// Removes the answers already addressed to this client: with the lock held no request of this
// process is waiting, so they were left by a process of the same client id that ended before its
// answer came (a program killed and started again). Taken for the next answer, each would put
// every later request one answer behind. Returns how many were removed.
int drop_stale_answers(const Channel& ch, size_t body_size);

template <typename Msg, typename BeforeSend, typename AfterReply>
bool exchange(const Channel& ch, Msg& m, size_t size, BeforeSend before_send, AfterReply after_reply) {
  if (Sem_lock(ch.lock) != 0) return false;
  if (const int stale = drop_stale_answers(ch, size - 4); stale > 0)
    LOG_LINE(ch.module, kLogLevelError, "dropped %d answer(s) left for client %d\n", stale, ch.client_id);
  bool ok = before_send();
  const int cmd = m.cmd;
  if (ok && Msg_Send(ch.qid, &m, size) != 0) {
    LOG_LINE(ch.module, kLogLevelError, "request %d not sent (%s)\n", cmd, std::strerror(errno));
    ok = false;
  }
  if (ok && receive(ch, &m, size - 4, 0) < 0) {
    LOG_LINE(ch.module, kLogLevelError, "no reply to request %d (%s)\n", cmd, std::strerror(errno));
    ok = false;
  }
  if (ok) after_reply();
  Sem_unlock(ch.lock);
  return ok;
}

template <typename Msg>
bool exchange(const Channel& ch, Msg& m, size_t size) {
  return exchange(ch, m, size, [] { return true; }, [] {});
}

}  // namespace msg_client
