// Diagnostic logs: the message, remoteadmin, debug and error logs every module writes to.
// Until the "qxlog" module has created the log records, messages go bare to standard error
// (unless silent mode is on); debug messages are dropped while no debug record exists.
#pragma once

#include <cstdarg>

#define QXLOG_MESSAGE 1
#define QXLOG_REMOTEADMIN 2
#define QXLOG_DEBUG 3
#define QXLOG_ERROR 4
#define QXLOG_WARNING 4
#define QXLOG_EMERG 4

#define QXLOG_WRITE_BUFFER 32768
#define QXLOG_MEMORY_MESSAGE_INTERVAL 60

// Outside text is always an argument, never the format.
void qxlog_send(int type, const char *format, ...) __attribute__((format(printf, 2, 3)));
void qxlog_send_va(int type, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

// Reports a failed allocation at most once a minute, with a count of the reports held back.
void qxlog_memory_error__(const char *file, int line);
#define qxlog_memory_error() qxlog_memory_error__(__FILE__, __LINE__)

// 1 when standard error must not be used (the "stderr_allowed" setting is off).
extern int qxlog_silent_mode;
