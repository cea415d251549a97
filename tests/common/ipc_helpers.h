// Helpers for tests that talk over the camera's System V queues inside a private IPC namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/sysinfo.h"

namespace test_ipc {

struct LogLine {
  long type;
  int level;
  std::string module;
  std::string text;
};

// Everything the logger queue holds now, oldest first.
inline std::vector<LogLine> take_log() {
  std::vector<LogLine> out;
  int q = msgget(kLoggerKey, 0);
  if (q < 0) return out;
  log_msg m{};
  while (msgrcv(q, &m, kLogMsgBodySize, 0, IPC_NOWAIT) >= 0)
    out.push_back({m.type, m.level, std::string(field_text(m.module)), std::string(field_text(m.text))});
  return out;
}

// The texts of the queued lines of this level, with the "module:line " prefix cut off so the
// documented message can be compared whole; the module must be the one given.
inline std::vector<std::string> take_messages(std::string_view module, int level) {
  std::vector<std::string> out;
  for (const LogLine& l : take_log()) {
    if (l.level != level) continue;
    std::string_view t = l.text;
    size_t colon = t.find(':'), space = t.find(' ');
    if (colon == std::string_view::npos || space == std::string_view::npos || t.substr(0, colon) != module)
      continue;
    out.emplace_back(t.substr(space + 1));
  }
  return out;
}

inline size_t queued(int key) {
  int q = msgget(key, 0);
  msqid_ds ds{};
  if (q < 0 || msgctl(q, IPC_STAT, &ds) != 0) return 0;
  return ds.msg_qnum;
}

// Shrinks the queue to `bytes` and fills it with `body`-sized records until it refuses one.
inline void fill_queue(int key, size_t bytes, size_t body) {
  int q = msgget(key, IPC_CREAT | 0666);
  msqid_ds ds{};
  msgctl(q, IPC_STAT, &ds);
  ds.msg_qbytes = bytes;
  msgctl(q, IPC_SET, &ds);
  std::vector<char> rec(sizeof(long) + body, 'x');
  long one = 1;
  std::memcpy(rec.data(), &one, sizeof one);
  while (msgsnd(q, rec.data(), body, IPC_NOWAIT) == 0) {
  }
}

inline void remove_queue(int key) {
  int q = msgget(key, 0);
  if (q >= 0) msgctl(q, IPC_RMID, nullptr);
}

inline void remove_segment(int key) {
  int id = shmget(key, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// The kernel's limit on queues in this IPC namespace; root may change it only for its own namespace.
inline bool set_queue_limit(const std::string& value) {
  std::ofstream f("/proc/sys/kernel/msgmni");
  f << value;
  f.flush();
  return static_cast<bool>(f);
}
inline std::string queue_limit() {
  std::ifstream f("/proc/sys/kernel/msgmni");
  std::string v;
  f >> v;
  return v;
}

// Answers one request of type 1 on the queue: `answer` edits the record in place and returns the
// body size to reply with (0: no reply). Runs on its own thread until that one request came.
template <typename Record, typename Answer>
std::thread serve_one(int key, size_t body, Answer answer) {
  return std::thread([key, body, answer] {
    int q = msgget(key, IPC_CREAT | 0666);
    Record r{};
    while (msgrcv(q, &r, body, 1, 0) < 0) {
      if (errno == EINTR) continue;
      // Removing the queue wakes the client up, so the test fails instead of waiting for ever.
      ADD_FAILURE() << "request not received: " << std::strerror(errno);
      msgctl(q, IPC_RMID, nullptr);
      return;
    }
    size_t reply = answer(r);
    if (reply == 0) return;
    r.type = r.src;
    msgsnd(q, &r, reply, 0);
  });
}

}  // namespace test_ipc
