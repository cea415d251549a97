// Logger client: one record per process, guarded by a process-local semaphore, sent to the log
// process without blocking; standard error takes the line when the queue refuses it.
#include "common/logger.h"

#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/sem_clock.h"

namespace {

std::atomic<int> log_queue_id{-1};
sem_t log_guard;
std::atomic<bool> log_guard_ready{false};
log_msg log_record{};

// Waits for the guard until whole seconds of now + 5; false when it was not obtained. On the
// monotonic clock, so that a step of the real-time clock neither stretches nor cuts the wait.
bool take_guard() {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 5;
  deadline.tv_nsec = 0;
  while (platform_sem_clockwait(&log_guard, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void copy_text(char* dst, size_t width, const char* src) {
  size_t n = strnlen(src, width - 1);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, width - n);
}

}  // namespace

int logger_init(const char* module) {
  if (!log_guard_ready.load()) {
    if (sem_init(&log_guard, 0, 1) != 0) {
      std::fprintf(stderr, "Error initializing semaphore (%s)\n", std::strerror(errno));
      return -1;
    }
    log_guard_ready.store(true);
  }
  int id = msgget(kLoggerKey, 0);
  if (id < 0) id = msgget(kLoggerKey, IPC_CREAT | 0666);
  if (id < 0) {
    std::fprintf(stderr, "Error opening logger message queue (%s)\n", std::strerror(errno));
    log_queue_id.store(-1);
    return -1;
  }
  if (!take_guard()) return -1;
  copy_text(log_record.module, sizeof log_record.module, module ? module : "");
  sem_post(&log_guard);
  log_queue_id.store(id);
  return 0;
}

int logger_format_fallback(char* out, size_t n, const char* module, int level, int32_t tv_sec,
                           int32_t tv_usec, const char* text) {
  // The record's 32 bits are read as unsigned seconds: the same times as before up to 2038, and
  // valid on to 2106 where signed ones turned into 1901.
  time_t t = static_cast<uint32_t>(tv_sec);
  tm utc{};
  gmtime_r(&t, &utc);
  return std::snprintf(out, n, "{%s:%i-%02i/%02i/%02i %02i:%02i:%02i.%06i} %s", module, level,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_year - 100, utc.tm_hour, utc.tm_min,
                       utc.tm_sec, static_cast<int>(tv_usec), text);
}

int logger_write(const char* text, int level) {
  int qid = log_queue_id.load();
  if (qid < 0) return -1;
  if (text == nullptr) text = "";
  if (!take_guard()) return -1;

  timeval now{};
  gettimeofday(&now, nullptr);
  log_record.level = level;
  log_record.tv_sec = static_cast<int32_t>(now.tv_sec);
  log_record.tv_usec = static_cast<int32_t>(now.tv_usec);
  log_record.type = 1;
  copy_text(log_record.text, sizeof log_record.text, text);
  int rc = msgsnd(qid, &log_record, kLogMsgBodySize, IPC_NOWAIT);
  // The fallback is built from this call's own values, taken before the guard is released.
  char module[sizeof log_record.module];
  std::memcpy(module, log_record.module, sizeof module);
  sem_post(&log_guard);

  if (rc == 0) return 0;
  // The caller's text goes out whole; only the prefix is ours.
  char prefix[128];
  logger_format_fallback(prefix, sizeof prefix, module, level, static_cast<int32_t>(now.tv_sec),
                         static_cast<int32_t>(now.tv_usec), "");
  std::fprintf(stderr, "%s%s", prefix, text);
  return rc;
}

int logger_control(int type) {
  int qid = log_queue_id.load();
  if (qid < 0) return -1;
  if (!take_guard()) return -1;
  timeval now{};
  gettimeofday(&now, nullptr);
  log_record.level = 1;
  log_record.tv_sec = static_cast<int32_t>(now.tv_sec);
  log_record.tv_usec = static_cast<int32_t>(now.tv_usec);
  log_record.type = type;
  int rc = msgsnd(qid, &log_record, kLogMsgBodySize, IPC_NOWAIT);
  int err = errno;
  sem_post(&log_guard);
  if (rc == 0) return 0;
  std::fprintf(stderr, "Error sending to logfile (%s)\n", std::strerror(err));
  return rc;
}

int logger_printf(const char* module, int line, int level, const char* fmt, ...) {
  char buf[kLogTextMax + 1];
  int n = std::snprintf(buf, sizeof buf, "%s:%i ", module, line);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < sizeof buf) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    va_end(ap);
  }
  return logger_write(buf, level);
}
