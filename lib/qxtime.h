// Time service: the shared clock current_time refreshed once a second by the time thread, its
// cached texts, and the cron thread that runs registered periodic tasks after every tick.
// Owns two detached threads (time, cron) and the process-wide task list. A simulated mode has
// no time thread: the clock moves only through qxtime_sim_settime / qxtime_sim_inctime.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "rwlock.h"

// Thread stack of the service's threads and of every thread started with qxtime_start_detached.
#define QXTIME_THREAD_STACKSIZE 2097152

#define QXTIME_STR_SIZE 20
// Room for "%a, %d %b %Y %H:%M:%S %Z" with any zone abbreviation (a 30-byte buffer would cut
// four-letter zones such as "CEST").
#define QXTIME_RFC822_SIZE 64
// calendar_time needs a buffer of at least this many bytes.
#define QXTIME_CALENDAR_SIZE 99

// The clock in seconds (wall clock). Written only by the time service; read lock-free anywhere.
extern std::atomic<time_t> current_time;
// current_time as local "%Y-%m-%d %H:%M:%S" and "%a, %d %b %Y %H:%M:%S %Z"; both are read and
// written only under current_time_str_lock. Lock order: a diagnostic log's lock first, then this.
extern char current_time_str[QXTIME_STR_SIZE];
extern char current_time_rfc822[QXTIME_RFC822_SIZE];
extern const int32_t current_time_len;  // 19
extern std::mutex current_time_str_lock;

// Non-zero from a backward clock step until the end of the next cron pass: the log maintenance
// task and the request-log writer rotate their files while it is set. Only the time service
// writes it.
extern std::atomic<int32_t> qxtime_reset_time;

// When the worker's start-up completed (set_qxdstartuptime).
extern std::atomic<time_t> qxdstartuptime;

// TZ as it was when the service started, or null. Valid while the service runs.
extern const char *system_timezone;
// Guards the TZ environment variable. Code that switches TZ takes it for writing; every
// local-time conversion (localtime_r, mktime, strftime of zone fields) takes it for reading at
// its own call site, never inside a shared helper (the lock is not recursive). Created statically,
// never destroyed.
extern pthread_rwlock_t timezone_env_lock;

// One cron task. Owned by the task list from add_cron_task until del_cron_task or
// qxtime_terminate; data stays the registrant's.
typedef void (*crontask_proc_t)(void *data);
typedef struct _crontask {
    time_t last_run_time;  // current_time at registration, then of each run
    int32_t interval;      // seconds; 0 runs on every pass
    crontask_proc_t proc;
    void *data;
    struct _crontask *next;
} _crontask;
typedef _crontask *CronTaskPtr;

// 0; 1 when already running ("attempted re-initialize of qxtime") or a thread cannot start.
int qxtime_initialize(void);
// Stops both threads (waits for them) and frees every task. Calls after this leave stale
// handles harmless: del_cron_task ignores a handle that is not in the list.
void qxtime_terminate(void);

// A task is due on a pass when its interval is 0, when current_time is a multiple of the interval,
// or when more than interval seconds passed since its last run. The cron thread runs at most one
// pass per clock second. Tasks run on the cron thread with the task list locked: a task must not
// add or remove tasks. Null when memory fails.
CronTaskPtr add_cron_task(int32_t interval, crontask_proc_t proc, void *data);
// Unlinks and frees the task; a handle not in the list changes nothing. Waits for a running pass.
void del_cron_task(CronTaskPtr task);

// Reads the wall clock and sets the shared clock.
void qxtime_update_time(void);
// Sets the shared clock. An earlier time than current_time logs
// "Logger: Detected Clock Change! Rotating Log Files." and sets qxtime_reset_time.
void qxtime_update_time_set(time_t t);

// Start handshake used by every thread of the daemon. The thread is created detached with a
// QXTIME_THREAD_STACKSIZE stack and gets a temporary rwlock_t* as its argument, on which the
// starter holds a read hold. The thread must first take its own liveness lock for reading and
// then call rwl_readunlock on that argument; this call returns only after that. 0, or 1 when the
// thread cannot be created.
int qxtime_start_detached(pthread_t *thread, void *(*proc)(void *));
// The same with the caller's stack size.
int qxtime_start_detached_stack(pthread_t *thread, void *(*proc)(void *), size_t stacksize);

// Simulated mode: only the cron thread runs and the clock starts at start. 1 when already
// initialized or the thread cannot start.
int qxtime_sim_initialize(time_t start);
// Set the clock (to t, or forward by seconds) and wake the cron thread for one pass.
void qxtime_sim_settime(time_t t);
void qxtime_sim_inctime(int32_t seconds);

// t as local "%a, %d %b %Y %H:%M:%S %z" into buf (at least QXTIME_CALENDAR_SIZE bytes), or
// "Time not defined" when t is 0 or cannot be converted. Returns buf.
char *calendar_time(char *buf, time_t t);
void set_qxdstartuptime(void);

// ---- For tests and the test harness ----

// Replaces the wall-clock source of qxtime_update_time (null restores time(NULL)). The time
// thread's one-second waits never depend on it.
typedef time_t (*qxtime_clock_source_t)(void);
void qxtime_set_clock_source(qxtime_clock_source_t source);
// Waits until the cron thread has handled every wake-up issued before the call (a pass run, or
// skipped because the clock second was already done). 0, or 1 when the service is not running or
// seconds went by first.
int qxtime_cron_wait_idle(int seconds);
