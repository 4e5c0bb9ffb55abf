// Request logger (module "logger"): the policy and remote queues of request-log entries, the one
// logger thread that drains them in batches into the two output rows, the entry points that build
// and queue entries, and the logger's SNMP counters. Owns the logger thread and every queued entry.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

#include "category.h"
#include "logger_entry.h"
#include "logger_logmod5.h"
#include "policy.h"

struct configuration;
struct QuorvexPolicy;

// Defaults of the settings.
#define LOGGER_DEFAULT_SOFT_LIMIT 4000
#define LOGGER_DEFAULT_HARD_LIMIT 10000
#define LOGGER_DEFAULT_CHECK_INTERVAL_MSEC 100
// A queue of soft limit / this many entries wakes a sleeping logger thread at once.
#define LOGGER_WAKE_MARK_DIVISOR 8

// The logger thread hands a drained list to its output this many entries at a time.
#define LOGGER_BATCH_SLICE 256
// Slice ends a queue notes as entries arrive (further ones are found by walking the list).
#define LOGGER_QUEUE_MARKS 64

// One queue of entries chained through `next`; guarded by the queue lock.
typedef struct logger_queue {
    logger_entry *head;
    logger_entry *tail;
    int size;
    int stopped;  // 1 while its output reports "stopped" or the shutdown mode holds it closed
    // Every LOGGER_BATCH_SLICE-th entry of the list in order, the first LOGGER_QUEUE_MARKS of
    // them: the thread cuts its slices there without walking entries no cache line of its holds.
    logger_entry *marks[LOGGER_QUEUE_MARKS];
    int mark_count;
} logger_queue;

// Entries built here (policy decisions, category-service additions) and entries received from
// other servers' loggers.
extern logger_queue logger_policy_queue;
extern logger_queue logger_qxlogger_queue;

// One output row. process_func returns the entries handled (0 or more), -2 when the output is
// stopped, -1 when it failed for good, any other negative value a failure of this batch only.
typedef struct logger_def {
    const char *name;
    int32_t (*config_init_func)(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db);
    char *(*config_dump_func)(configuration *config, QuorvexPolicy *policy);
    int (*post_init_check_func)(void);  // never called
    void (*config_terminate_func)(int32_t onShutdown, QuorvexPolicy *policy);
    int (*process_func)(logger_entry *entries, int count);
    void (*flush_func)(int flush);
} logger_def;

#define LOGGER_POLICY_HANDLER 0
#define LOGGER_QXLOGGER_HANDLER 1
#define LOGGER_HANDLER_COUNT 2

// The SNMP counters (1.3.6.1.4.1.47113.1.1.2.71.1 to .9); the SNMP thread reads them live.
typedef struct logger_stats_t {
    std::atomic<unsigned long> qxdLoggerQueueAddOkayCount;
    std::atomic<unsigned long> qxdLoggerQueueAddFailedCount;
    std::atomic<unsigned long> qxdLoggerQueueSoftLimitHitCount;
    std::atomic<unsigned long> qxdLoggerQueueHardLimitHitCount;
    std::atomic<int32_t> qxdLoggerQueueSize;
    std::atomic<unsigned long> qxdLoggerQueueAddStoppedDiscardCount;
    std::atomic<unsigned long> qxdLoggerQueueAddHardLimitDiscardCount;
    std::atomic<unsigned long> qxdLoggerQueueAddStoppedCount;
    std::atomic<unsigned long> qxdLoggerQueueAddDenyPageCount;
} logger_stats_t;
extern logger_stats_t logger_stats;

// ---- Module operations ----
// The first load that finds logging enabled reads the settings, configures row 0 and starts the
// logger thread: 0, or 1 / -1 on failure. Later loads re-read logger_disabled and reconfigure
// row 0; a reload's logger_disabled takes effect only once its policy is installed.
int32_t logger_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db);
char *logger_config_dump(configuration *config, QuorvexPolicy *policy);
// At shutdown: stops the thread after a last drain and flush, releases waiting adders. On a
// reload: the terminate of the policy going out of service applies the installed reload's
// logger_disabled; the terminate of a failed reload's own policy drops it, and stops the logger
// again when that reload was the one that started it.
void logger_config_terminate(int32_t onShutdown, QuorvexPolicy *policy);

// ---- Entry points ----
// 0 when the request's entry was queued (or logging is disabled), -1 when it was not built or
// not queued. ret is the decision code (1 allowed). May add 254 to an empty log_cats.
int logger_request_log(policy_request *info, QuorvexPolicy *policy, int ret);
// A URL added through the category service: ip in network order, status 1 allowed. 0 when
// queued or logging is disabled, 1 on failure.
int logger_access_log(in_addr_t ip, char *user, char *group, char *url, int status, cat_t *cats,
                      char *matched_queries);
// A received entry onto the remote queue: 0 when the logger took it, -1 when refused (the caller
// keeps and frees it).
int logger_from_remote_log(logger_entry *entry);
// Received entries onto the remote queue under one hold of the queue lock: how many the logger
// took, in order; the first one not taken was refused, and it and the rest stay the caller's.
int logger_from_remote_log_list(logger_entry *const *entries, int count);
// 0 when the entry was taken (queued, discarded or freed), -1 when refused (the caller keeps it).
int logger_queue_add(logger_entry *entry, logger_queue *queue);
// Each entry as logger_queue_add, under one hold of the queue lock: how many were taken.
int logger_queue_add_list(logger_entry *const *entries, int count, logger_queue *queue);
// Returns once the thread has drained the policy queue and flushed the outputs; at once when no
// logger thread runs.
void logger_flush(void);

// ---- Output rows and sessions (their modules provide them) ----
void logger_logsession_init(void);
void logger_logsession_insert(logger_entry *entry);
void logger_logsession_flush(void);
void logger_logsession_terminate(void);

// ---- Seams ----
// The default rows: "logmod5" and "logmod5_remote".
const logger_def *logger_default_loggers(void);
// Installs rows[LOGGER_HANDLER_COUNT] (null: the defaults); only while no logger thread runs.
void logger_set_loggers(const logger_def *rows);
// The shutdown mode's signal to the own process (null: SIGTERM through kill).
void logger_set_self_signal(void (*call)(void));
// 1 while the logger thread runs.
int logger_running(void);
// A queue's size and stopped flag, read under the queue lock (for tests).
void logger_queue_state(const logger_queue *queue, int *size, int *stopped);
