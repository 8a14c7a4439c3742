// Process-wide log of the module host, shared by the task engine and every
// pipeline module. Line: "YYYY-MM-DD hh:mm:ss.mmm [pid][tid][LEVEL] [file][line] message".
// Lines below ERROR are written by the log's own thread shortly after the
// call; ERROR and FATAL lines are on their stream when log_log returns.
#pragma once
#include <stdio.h>

#include "qk_export.h"

enum { LOG_TRACE = 0, LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR, LOG_FATAL };

typedef void (*log_LockFn)(int lock, void* user);
typedef void (*log_LogFn)(void* event, void* user);

QK_API void log_log(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
QK_API void log_set_level(int level);
QK_API void log_set_quiet(int quiet);
// Returns once every line queued for the stream it replaces is written.
QK_API int log_add_fp(FILE* fp, int level);
// Returns once every line queued before the call is written and flushed.
QK_API void log_flush(void);
QK_API void log_set_lock(log_LockFn fn, void* user);
QK_API int log_add_callback(log_LogFn fn, void* user, int level);
QK_API const char* log_level_string(int level);

#define log_trace(...) log_log(LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define log_debug(...) log_log(LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define log_info(...) log_log(LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define log_warn(...) log_log(LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define log_error(...) log_log(LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define log_fatal(...) log_log(LOG_FATAL, __FILE__, __LINE__, __VA_ARGS__)
