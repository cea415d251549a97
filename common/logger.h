// Logger client: hands each line to the log process over the logger queue (key 19167), falling
// back to standard error when the queue refuses it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kLoggerKey = 19167;

// The record on the logger queue: 560 bytes on the target, whose long is 32-bit. On a 64-bit host
// the leading type is the queue's 8-byte long; the 556-byte body after it keeps its layout.
struct log_msg {
  long type;
  char text[512];
  char module[32];
  int32_t tv_sec;
  int32_t tv_usec;
  int32_t level;
};
inline constexpr int kLogMsgBodySize = 556;
// The host's 8-byte long pads the struct's tail; the body ends at the last field.
static_assert(offsetof(log_msg, text) == sizeof(long));
static_assert(offsetof(log_msg, level) + sizeof(int32_t) - offsetof(log_msg, text) == kLogMsgBodySize);
static_assert(offsetof(log_msg, module) - offsetof(log_msg, text) == 512);
static_assert(offsetof(log_msg, level) - offsetof(log_msg, text) == 552);

// Levels of a log line, as the log process files them. Module labels (the text before ':' in a line)
// are part of the log interface too: operators filter on them, so they stay as they are.
inline constexpr int kLogLevelError = 1;       // errors and failed requests
inline constexpr int kLogLevelMilestone = 2;   // start and end of a still capture
inline constexpr int kLogLevelInfo = 3;        // progress and diagnostics
inline constexpr size_t kLogTextMax = 511;    // characters of a line kept in the record
inline constexpr size_t kLogModuleMax = 31;   // characters of the module name kept

int logger_init(const char* module);
int logger_write(const char* text, int level);
int logger_control(int type);

// The standard-error line used when the queue refuses a line:
// "{module:level-MM/DD/YY hh:mm:ss.uuuuuu} text", time broken down in UTC. Writes at most n bytes
// (terminated) and returns the length the whole line needs, like snprintf.
int logger_format_fallback(char* out, size_t n, const char* module, int level, int32_t tv_sec,
                           int32_t tv_usec, const char* text);

// Formats "<module>:<line> <message>" into a 512-byte buffer and hands it to logger_write.
// module is the caller's source module name (e.g. "sys_msg_drv").
int logger_printf(const char* module, int line, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define LOG_LINE(module, level, fmt, ...) logger_printf((module), __LINE__, (level), fmt, ##__VA_ARGS__)
