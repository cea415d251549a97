// Logger client: hands each line to the log process over the logger queue (key 19167), falling
// back to standard error when the queue refuses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/queue_records.h"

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
