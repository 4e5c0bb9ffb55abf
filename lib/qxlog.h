// Diagnostic logs: the message, remoteadmin, debug and error logs every module writes to.
// Each log buffers its lines and writes them once a second from the maintenance cron task,
// copies them to syslog when enabled and offers them to its live log sessions.
// Until the "qxlog" module has created the log records, messages go bare to standard error
// (unless silent mode is on); debug messages are dropped while no debug record exists.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "logsession.h"

struct configuration;
struct QuorvexPolicy;

#define QXLOG_MESSAGE 1
#define QXLOG_REMOTEADMIN 2
#define QXLOG_DEBUG 3
#define QXLOG_ERROR 4
#define QXLOG_WARNING 4
#define QXLOG_EMERG 4

#define QXLOG_WRITE_BUFFER 32768
#define QXLOG_MEMORY_MESSAGE_INTERVAL 60
#define QXLOG_NAMEBUFFER_SIZE 512

// Limits held by qxlog_create.
#define QXLOG_MIN_MAX_SIZE 100000LL
#define QXLOG_MAX_MAX_SIZE 1000000000LL

// One diagnostic log.
typedef struct LOG_LOGFILE {
    std::string name;
    int32_t fd = -1;
    int32_t buff_size = 0;  // bytes waiting in buff
    char buff[QXLOG_WRITE_BUFFER];
    std::mutex lock;        // taken before the time service's time-text lock
    off64_t size = 0;       // bytes in the file: length at open, raised by each flush, 0 after a rotation
    int64_t max_size = 0;
    int32_t history = 0;
    int32_t enabled = 0;    // 0: every message to this log vanishes
    logsession_set_t *sessions = nullptr;
    // A rotation whose rename failed leaves the file open with its size, so writes try again,
    // at most once a second: the error (0 when the last rotation worked, reported once) and
    // when it was tried, in milliseconds of the monotonic clock.
    int32_t rotate_error = 0;
    int64_t rotate_tried_ms = 0;
} LOGFILE;

// 1 while the debug record exists and is enabled. A record's enabled state is fixed for its
// life and records are replaced only by the start-up load and at shutdown, which keep this in step.
extern std::atomic<int> qxlog_debug_live;

// False for a debug message that would vanish, so the common disabled case costs one load.
inline bool qxlog_send_wanted(int type)
{
    return type != QXLOG_DEBUG || qxlog_debug_live.load(std::memory_order_relaxed) != 0;
}

// Outside text is always an argument, never the format. Never fails towards the caller.
// The macro skips the call and the formatting of a debug message while the debug log is off;
// its arguments are then not evaluated, so they must have no side effects.
void(qxlog_send)(int type, const char *format, ...) __attribute__((format(printf, 2, 3)));
#define qxlog_send(type, ...) (qxlog_send_wanted(type) ? (qxlog_send)((type), __VA_ARGS__) : (void)0)
void qxlog_send_va(int type, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

// Reports a failed allocation at most once a minute, with a count of the reports held back.
void qxlog_memory_error__(const char *file, int line);
#define qxlog_memory_error() qxlog_memory_error__(__FILE__, __LINE__)

// 1 when standard error must not be used (the "stderr_allowed" setting is off).
extern std::atomic<int> qxlog_silent_mode;
extern std::atomic<int> qxlog_syslog_enabled;
// Set by SIGUSR1 (and remote administration): the next maintenance pass rotates all four logs.
// Lock-free, so a signal handler may store to it.
extern std::atomic<int> qxlog_force_rotate;

// 1 when the debug log exists and is enabled.
int qxlog_debug_enabled(void);
// "qxd_message" 1, "qxd_remoteadmin" 2, "qxd_debug" 3, "qxd_error" 4, else -1.
int qxlog_get_type(const char *name);
// The record of a log type, or none. A record stays valid until the module's terminate at
// shutdown; the calls of this module pin it themselves.
LOGFILE *qxlog_get_by_type(int type);

// Live sessions on a diagnostic log, named as for qxlog_get_type.
// 0, or -1 for an unknown or missing or disabled log, or when the set refuses the session.
int qxlog_logsession_create(const char *logname, const char *session_name, const char *query, int max_entries,
                            int buffer_size);
// 1 when the log does not exist, else 0 (a missing session is no error).
int qxlog_logsession_destroy(const char *logname, const char *session_name);
// Lines gathered since the last sample (freed with logsession_sample_destroy), or none.
logsession_sample_t *qxlog_logsession_sample(const char *logname, const char *session_name);

// The "qxlog" configuration module. Settings are read on the first load only.
int qxlog_config_initialize(int onstartup, configuration *config, QuorvexPolicy *policy, void *db);
// Heap text (free()) of the effective settings.
char *qxlog_config_dump(configuration *config, QuorvexPolicy *policy);
void qxlog_config_terminate(int onshutdown, QuorvexPolicy *policy);

// A log record (the file opened for appending when enabled), or none when memory fails.
LOGFILE *qxlog_create(const char *filename, int64_t max_size, int history, int enabled);
// Flushes, closes and frees the record.
void qxlog_destroy(LOGFILE *log);
// Opens syslog when enabled, checks the four logs and registers the maintenance task;
// 0, or the number of failures.
int qxlog_initialize(void);
// Removes the maintenance task, closes syslog and destroys the four records.
void qxlog_terminate(void);
void qxlog_flush(LOGFILE *log);
void qxlog_flush_all(void);
// Rotates one log under its lock and then logs "Rotated log file"; when the file cannot be
// renamed it stays in use and the error log gets one line naming the file and the error.
void qxlog_rotate_file(LOGFILE *log);
void qxlog_rotate_all(void);
// The once-a-second cron task.
void qxlog_maintenance(void *unused);
// Copies a message to syslog when enabled; the message is never used as a format.
void qxlog_syslog(int priority, const char *message);
// Registers the maintenance task again; 1 when that fails.
int qxlog_reinit(void);
