// Request logger: the policy and remote queues, the logger thread that hands their batches to the
// two output rows, counts unique clients, offers entries to the live sessions and frees them, and
// the entry points that build entries. Request threads only append under the queue lock.
#include "logger.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "config.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxpolicy.h"
#include "qxstring.h"
#include "qxtime.h"
#include "rwlock.h"
#include "snmp_lib.h"
#include "stats_uniqueip.h"

logger_queue logger_policy_queue = {};
logger_queue logger_qxlogger_queue = {};
logger_stats_t logger_stats;

namespace {

// Settings; everything but `disabled` is read only by the load that starts the thread.
struct logger_settings {
    // The value of the policy in service: a reload's value is staged and applied only once its
    // policy is installed (see logger_config_terminate).
    std::atomic<int> disabled{0};
    qxcpuinfo cpuinfo;
    size_t stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
    // Entry points copy it without a lock, so it is replaced only by a start-up with no thread.
    char *identifier = nullptr;
    size_t identifier_length = 0;
    int failure = CONFIG_FAIL_DENYPAGE;  // or CONFIG_FAIL_SHUTDOWN
    int soft_limit = LOGGER_DEFAULT_SOFT_LIMIT;
    int hard_limit = LOGGER_DEFAULT_HARD_LIMIT;
    int hard_limit_discard = 0;
    long long check_interval_msec = LOGGER_DEFAULT_CHECK_INTERVAL_MSEC;
    char *fields = nullptr;  // field-code string of logger_fields, or none
};
logger_settings settings;

// The queue lock guards both queues, the flush request and the drain count.
std::mutex logger_queue_lock;
std::condition_variable logger_notify_cond;    // wakes the thread
std::condition_variable logger_empty_cond;     // every drain; adders above the hard limit
std::condition_variable logger_open_cond;      // a stopped queue reopened; its adders
std::condition_variable logger_finished_cond;  // a flush pass ended; logger_flush
int logger_flush_requested = 0;
uint64_t logger_drains = 0;
// Set by the logger thread while it sleeps on the notify condition; the one adder that finds it
// set clears it and wakes the thread, so a busy queue costs one wake-up per sleep, not per entry.
bool logger_thread_waiting = false;
// A queue this long wakes a sleeping logger thread before its check interval runs out: under load
// batches stay small and the queues stay far below the soft limit.
int logger_wake_mark = LOGGER_DEFAULT_SOFT_LIMIT / LOGGER_WAKE_MARK_DIVISOR;

std::atomic<int> logger_thread_running{0};
bool logger_started = false;  // the thread was started and not yet stopped (load thread only)
// Load thread only: what the outputs and the session set hold, so a stop undoes just that.
bool logger_outputs_built = false;
bool logger_sessions_built = false;
// Load thread only: the reload whose `logger_disabled` waits for its policy to be installed, and
// its value; the reload that started the logger, which a failure of that load stops again.
QuorvexPolicy *logger_staged_policy = nullptr;
int logger_staged_disabled = 0;
QuorvexPolicy *logger_started_by = nullptr;
// The value the last load read, for its dump.
int logger_load_disabled = 0;
rwlock_t logger_lifetime_lock = RWL_INITIALIZER;
std::atomic<int> logger_denypage{0};
// Thread only: the shutdown mode's first fatal failure and the time after which it signals.
bool logger_shutdown_failed = false;
time_t logger_shutdown_after = 0;
bool logger_registered = false;

const logger_def logger_defaults[LOGGER_HANDLER_COUNT] = {
    {"logmod5", logger_logmod5_config_initialize, logger_logmod5_config_dump, nullptr,
     logger_logmod5_config_terminate, logger_logmod5_process, logger_logmod5_flush},
    {"logmod5_remote", nullptr, nullptr, nullptr, nullptr, logger_logmod5_process_remote, nullptr},
};
const logger_def *loggers = logger_defaults;

void logger_kill_self(void)
{
    kill(getpid(), SIGTERM);
}
void (*logger_self_signal)(void) = logger_kill_self;

// The queue lock for an adder or the logger thread. The lock is held for a few dozen
// instructions, so a short spin nearly always gets it: sleeping in the kernel and being woken
// costs far more, and for the logger thread, woken behind a busy adder, milliseconds.
void logger_lock_queue(std::unique_lock<std::mutex> &lock)
{
    for (int i = 0; i < 64; i++) {
        if (lock.try_lock())
            return;
        for (int pause = 0; pause < 8; pause++) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#else
            std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
        }
    }
    lock.lock();
}

void logger_count(std::atomic<unsigned long> &counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// The start-up settings back to their defaults (`disabled` is applied on its own).
void logger_settings_reset(void)
{
    qxcpuinfo_init(&settings.cpuinfo);
    settings.stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
    settings.failure = CONFIG_FAIL_DENYPAGE;
    settings.soft_limit = LOGGER_DEFAULT_SOFT_LIMIT;
    settings.hard_limit = LOGGER_DEFAULT_HARD_LIMIT;
    settings.hard_limit_discard = 0;
    settings.check_interval_msec = LOGGER_DEFAULT_CHECK_INTERVAL_MSEC;
    free(settings.fields);
    settings.fields = nullptr;
    // A start with logging disabled reads no identifier: none may be left from an earlier one.
    free(settings.identifier);
    settings.identifier = nullptr;
    settings.identifier_length = 0;
}

void logger_register(void)
{
    logger_stats.qxdLoggerQueueAddOkayCount = 0;
    logger_stats.qxdLoggerQueueAddFailedCount = 0;
    logger_stats.qxdLoggerQueueSoftLimitHitCount = 0;
    logger_stats.qxdLoggerQueueHardLimitHitCount = 0;
    logger_stats.qxdLoggerQueueSize = 0;
    logger_stats.qxdLoggerQueueAddStoppedDiscardCount = 0;
    logger_stats.qxdLoggerQueueAddHardLimitDiscardCount = 0;
    logger_stats.qxdLoggerQueueAddStoppedCount = 0;
    logger_stats.qxdLoggerQueueAddDenyPageCount = 0;
    if (logger_registered)
        return;  // registrations live as long as the process
    logger_registered = true;
#define LOGGER_OID(n) 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 1, 2, 71, n, 0
    snmp_lib_add_counter32("qxdLoggerQueueAddOkayCount", &logger_stats.qxdLoggerQueueAddOkayCount, LOGGER_OID(1));
    snmp_lib_add_counter32("qxdLoggerQueueAddFailedCount", &logger_stats.qxdLoggerQueueAddFailedCount,
                           LOGGER_OID(2));
    snmp_lib_add_counter32("qxdLoggerQueueSoftLimitHitCount", &logger_stats.qxdLoggerQueueSoftLimitHitCount,
                           LOGGER_OID(3));
    snmp_lib_add_counter32("qxdLoggerQueueHardLimitHitCount", &logger_stats.qxdLoggerQueueHardLimitHitCount,
                           LOGGER_OID(4));
    snmp_lib_add_int("qxdLoggerQueueSize", &logger_stats.qxdLoggerQueueSize, LOGGER_OID(5));
    snmp_lib_add_counter32("qxdLoggerQueueAddStoppedDiscardCount",
                           &logger_stats.qxdLoggerQueueAddStoppedDiscardCount, LOGGER_OID(6));
    snmp_lib_add_counter32("qxdLoggerQueueAddHardLimitDiscardCount",
                           &logger_stats.qxdLoggerQueueAddHardLimitDiscardCount, LOGGER_OID(7));
    snmp_lib_add_counter32("qxdLoggerQueueAddStoppedCount", &logger_stats.qxdLoggerQueueAddStoppedCount,
                           LOGGER_OID(8));
    snmp_lib_add_counter32("qxdLoggerQueueAddDenyPageCount", &logger_stats.qxdLoggerQueueAddDenyPageCount,
                           LOGGER_OID(9));
#undef LOGGER_OID
}

void logger_refuse_not_running(void)
{
    qxlog_send(QXLOG_ERROR, "Logger item attempted to be queued when logger was not running\n");
    logger_count(logger_stats.qxdLoggerQueueAddFailedCount);
}

// A batch goes through its output, the unique-client count, the sessions and the free in slices
// of LOGGER_BATCH_SLICE entries: every step after the first then finds a slice's entries still
// in the cache. Walked whole, a batch of thousands of entries (made on other threads, one block
// each) cost a cache miss per entry in every step.

// The slices of a drained list: cut at the queue's marks while there are any, else by walking.
struct logger_slicer {
    logger_entry *list;
    logger_entry *const *marks;
    int mark_count;
    int next_mark = 0;
};

// Cuts the next slice (at most LOGGER_BATCH_SLICE entries) off a non-empty list: returns it, the
// slicer keeps the rest.
logger_entry *logger_cut_slice(logger_slicer &s, int *taken)
{
    logger_entry *first = s.list;
    logger_entry *last = first;
    int n = 1;
    if (s.next_mark < s.mark_count) {
        last = s.marks[s.next_mark++];
        n = LOGGER_BATCH_SLICE;
    } else {
        while (n < LOGGER_BATCH_SLICE && last->next != nullptr) {
            last = last->next;
            n++;
        }
    }
    s.list = last->next;
    last->next = nullptr;
    *taken = n;
    return first;
}

// Unique clients, sessions and the free of entries the output is done with.
void logger_release_slice(logger_entry *slice, int count)
{
    if (count != 0)
        stats_uniqueip_process_records(slice, count);
    for (logger_entry *entry = slice; entry != nullptr; entry = entry->next)
        logger_logsession_insert(entry);
    logger_entry_pool_release(slice);
}

// Hands one batch to its output, then to unique-client counting and the sessions, and frees it,
// a slice at a time. Every slice goes to the output, as the whole batch went in one call before:
// an output that reports "stopped" still keeps what it was handed, so a slice held back would be
// lost. The batch's result is the worst of its slices' (a failure before a stop). The batch's
// count, or 0 when the output failed or stopped.
int logger_process_log_buffers(logger_queue *queue, const logger_def &row, logger_entry *list, int count,
                               logger_entry *const *marks, int mark_count)
{
    int rc = 0;
    if (count == 0 || list == nullptr) {
        rc = row.process_func != nullptr ? row.process_func(list, count) : count;
        logger_release_slice(list, 0);
    } else {
        // The queue's size counts its list, so the slices' lengths add up to count.
        logger_slicer slicer{list, marks, mark_count};
        while (slicer.list != nullptr) {
            int taken = 0;
            logger_entry *slice = logger_cut_slice(slicer, &taken);
            if (row.process_func != nullptr) {
                const int result = row.process_func(slice, taken);
                if (result < 0 && (rc >= 0 || result == -1))
                    rc = result;
            }
            logger_release_slice(slice, taken);
        }
    }
    if (rc >= 0) {
        // Only this thread changes the flag, so it reads it without the lock: taking the lock
        // after every batch only to find the queue open made the thread queue up behind the
        // adders for milliseconds.
        if (queue->stopped) {
            std::lock_guard<std::mutex> guard(logger_queue_lock);
            queue->stopped = 0;
            logger_open_cond.notify_all();
        }
    } else if (rc == -2) {
        std::lock_guard<std::mutex> guard(logger_queue_lock);
        queue->stopped = 1;
        logger_count(logger_stats.qxdLoggerQueueAddStoppedCount);
    } else if (rc == -1 && settings.failure == CONFIG_FAIL_SHUTDOWN) {
        if (!logger_shutdown_failed) {
            logger_shutdown_failed = true;
            qxlog_send(QXLOG_ERROR, "Unable to continue logging, shutdown the server\n");
            std::lock_guard<std::mutex> guard(logger_queue_lock);
            logger_policy_queue.stopped = 1;
            logger_qxlogger_queue.stopped = 1;
            logger_shutdown_after = current_time + 1;
        } else if (current_time > logger_shutdown_after) {
            logger_self_signal();
        }
    } else if (rc == -1 && !logger_denypage) {
        qxlog_send(QXLOG_ERROR, "Unable to continue logging, switch to deny page\n");
        logger_denypage = 1;
    }
    return rc >= 0 ? count : 0;
}

// Takes both queues' lists (the lock is held on entry and released on return) and processes them.
int logger_drain(std::unique_lock<std::mutex> &lock)
{
    logger_entry *policy = logger_policy_queue.head;
    int policy_count = logger_policy_queue.size;
    logger_entry *remote = logger_qxlogger_queue.head;
    int remote_count = logger_qxlogger_queue.size;
    logger_entry *policy_marks[LOGGER_QUEUE_MARKS];
    logger_entry *remote_marks[LOGGER_QUEUE_MARKS];
    const int policy_mark_count = logger_policy_queue.mark_count;
    const int remote_mark_count = logger_qxlogger_queue.mark_count;
    memcpy(policy_marks, logger_policy_queue.marks, sizeof(logger_entry *) * policy_mark_count);
    memcpy(remote_marks, logger_qxlogger_queue.marks, sizeof(logger_entry *) * remote_mark_count);
    for (logger_queue *queue : {&logger_policy_queue, &logger_qxlogger_queue}) {
        queue->head = nullptr;
        queue->tail = nullptr;
        queue->size = 0;
        queue->mark_count = 0;
    }
    logger_drains++;
    logger_empty_cond.notify_all();
    lock.unlock();
    logger_stats.qxdLoggerQueueSize = policy_count + remote_count;
    int sum = logger_process_log_buffers(&logger_policy_queue, loggers[LOGGER_POLICY_HANDLER], policy, policy_count,
                                         policy_marks, policy_mark_count);
    sum += logger_process_log_buffers(&logger_qxlogger_queue, loggers[LOGGER_QXLOGGER_HANDLER], remote,
                                      remote_count, remote_marks, remote_mark_count);
    return sum;
}

void *logger_thread_main(void *arg)
{
    rwlock_t *handshake = static_cast<rwlock_t *>(arg);
    logger_thread_running = 1;
    rwl_readlock(&logger_lifetime_lock);
    time_t last_session_check = current_time;
    if (qxcpuinfo_set(pthread_self(), &settings.cpuinfo) != 0)
        qxlog_send(QXLOG_ERROR, "Failed to set Logger thread settings. This may cause performance problems.\n");
    rwl_readunlock(handshake);
    std::unique_lock<std::mutex> lock(logger_queue_lock);
    for (;;) {
        int sum = logger_drain(lock);
        logger_lock_queue(lock);
        // Entries that reached the mark while this pass ran found no sleeper to wake: no wait then.
        if (sum == 0 && logger_thread_running && !logger_flush_requested &&
            logger_policy_queue.size < logger_wake_mark && logger_qxlogger_queue.size < logger_wake_mark) {
            logger_thread_waiting = true;
            logger_notify_cond.wait_for(lock, std::chrono::milliseconds(settings.check_interval_msec));
            logger_thread_waiting = false;
        }
        if (current_time - 60 > last_session_check) {
            logger_logsession_flush();
            last_session_check = current_time;
        }
        if (!logger_thread_running)
            break;
        if (!logger_flush_requested)
            continue;
        for (int i = 0; i < LOGGER_HANDLER_COUNT; i++) {
            if (loggers[i].flush_func != nullptr)
                loggers[i].flush_func(1);
        }
        logger_flush_requested = 0;
        logger_finished_cond.notify_all();
    }
    logger_drain(lock);
    lock.lock();
    if (loggers[LOGGER_POLICY_HANDLER].flush_func != nullptr)
        loggers[LOGGER_POLICY_HANDLER].flush_func(1);
    qxlog_send(QXLOG_MESSAGE, "Logger Thread shutting down queues are empty\n");
    logger_finished_cond.notify_all();
    lock.unlock();
    rwl_readunlock(&logger_lifetime_lock);
    return nullptr;
}

// Start-up steps from the CPU settings to the running thread: 0, or 1 / -1 on failure.
int32_t logger_start(configuration *config, QuorvexPolicy *policy, void *db)
{
    config_parse_cpuinfo(config, "logger_", &settings.cpuinfo);
    qxlog_send(QXLOG_MESSAGE, "Logger initializing\n");
    config_parse_thread_stacksize(config, "logger", &settings.stacksize);

    char *identifier = nullptr;
    if (config_parse_string_hostname(config, "logger_identifier", &identifier) != 0 || identifier == nullptr) {
        free(identifier);
        qxlog_send(QXLOG_ERROR, "Unable to parse logger_identifier a required element for operation\n");
        return 1;
    }
    free(settings.identifier);
    settings.identifier = identifier;
    settings.identifier_length = strlen(identifier);

    int failure = CONFIG_FAIL_ALLOW;
    config_parse_failure(config, "logger", &failure);
    settings.failure = failure == CONFIG_FAIL_SHUTDOWN ? CONFIG_FAIL_SHUTDOWN : CONFIG_FAIL_DENYPAGE;
    config_parse_int(config, "logger_queue_soft_limit", &settings.soft_limit);
    config_parse_int(config, "logger_queue_hard_limit", &settings.hard_limit);
    int discard = 0;
    if (config_parse_boolean(config, "logger_queue_hard_limit_discard", &discard) == 0)
        settings.hard_limit_discard = discard != 0;
    config_parse_msec(config, "logger_queue_check_interval_msec", &settings.check_interval_msec);
    char *fields = nullptr;
    if (config_parse_line(config, "logger_fields", &fields) == 0) {
        logger_parse_fields(fields, &settings.fields);
        free(fields);
    }

    const logger_def &row = loggers[LOGGER_POLICY_HANDLER];
    if (row.config_init_func != nullptr) {
        // A failed configuration may have built part of the outputs: the stop tears them down.
        logger_outputs_built = true;
        if (row.config_init_func(1, config, policy, db) < 0)
            return -1;
    }
    if (settings.soft_limit >= settings.hard_limit) {
        qxlog_send(QXLOG_ERROR, "Error: logger_queue_soft_limit must be smaller than logger_queue_hard_limit.\n");
        return -1;
    }
    logger_wake_mark = settings.soft_limit / LOGGER_WAKE_MARK_DIVISOR;
    if (logger_wake_mark < 1)
        logger_wake_mark = 1;

    {
        std::lock_guard<std::mutex> guard(logger_queue_lock);
        logger_policy_queue = logger_queue{};
        logger_qxlogger_queue = logger_queue{};
        logger_flush_requested = 0;
    }
    logger_denypage = 0;
    logger_shutdown_failed = false;
    logger_logsession_init();
    logger_sessions_built = true;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, settings.stacksize);
    rwlock_t handshake = RWL_INITIALIZER;
    rwl_readlock(&handshake);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, logger_thread_main, &handshake);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        rwl_readunlock(&handshake);
        rwl_destroy(&handshake);
        qxlog_send(QXLOG_ERROR, "logger could not create thread\n");
        return 1;
    }
    rwl_writelock(&handshake);
    rwl_writeunlock(&handshake);
    rwl_destroy(&handshake);
    logger_started = true;
    qxlog_send(QXLOG_MESSAGE, "Logger Thread started\n");
    return 0;
}

// Undoes what logger_start built: ends the thread after its last drain, then tears down the
// outputs and the session set.
void logger_stop(int32_t onShutdown, QuorvexPolicy *policy)
{
    if (logger_started) {
        logger_thread_running = 0;
        {
            // Every waiter must see the end, not just one of them.
            std::lock_guard<std::mutex> guard(logger_queue_lock);
            logger_notify_cond.notify_all();
            logger_empty_cond.notify_all();
            logger_open_cond.notify_all();
            logger_finished_cond.notify_all();
        }
        rwl_writelock(&logger_lifetime_lock);
        rwl_writeunlock(&logger_lifetime_lock);
        logger_started = false;
    }
    if (logger_outputs_built) {
        logger_outputs_built = false;
        const logger_def &row = loggers[LOGGER_POLICY_HANDLER];
        if (row.config_terminate_func != nullptr)
            row.config_terminate_func(onShutdown, policy);
    }
    if (logger_sessions_built) {
        logger_sessions_built = false;
        logger_logsession_terminate();
    }
}

// Queues a built entry on the policy queue; frees it when refused. 0 or -1.
int logger_queue_built(logger_entry *entry)
{
    if (logger_queue_add(entry, &logger_policy_queue) == 0)
        return 0;
    logger_logger_entry_free(entry);
    return -1;
}

char *logger_strdup(const char *text)
{
    char *copy = strdup(text);
    if (copy == nullptr)
        qxlog_memory_error();
    return copy;
}

// Copies an optional text: false only when a present text could not be copied.
bool logger_copy_optional(char **to, const char *text)
{
    if (text == nullptr)
        return true;
    *to = logger_strdup(text);
    return *to != nullptr;
}

}  // namespace

// ---- Module operations ----

int32_t logger_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db)
{
    if (onStartup) {
        logger_register();
        logger_settings_reset();
        logger_staged_policy = nullptr;
        logger_started_by = nullptr;
    }
    int disabled = 0;
    if (config_parse_boolean(config, "logger_disabled", &disabled) != 0)
        disabled = 0;
    disabled = disabled != 0;
    logger_load_disabled = disabled;
    // A failed first load ends the process, so the start-up applies its value itself (as does a
    // load without a policy object); a reload's waits until its policy is in service, and a
    // failed reload leaves logging as it was.
    const bool apply_now = onStartup || policy == nullptr;
    if (!apply_now) {
        logger_staged_policy = policy;
        logger_staged_disabled = disabled;
    }
    if (disabled) {
        if (apply_now)
            settings.disabled = 1;
        return 0;
    }
    int32_t rc = 0;
    if (!logger_started) {
        // The first load that finds logging enabled starts the logger, also when that is a
        // reload after a start with logging disabled.
        if (!onStartup) {
            // Defaults first, not what an earlier failed start read.
            logger_settings_reset();
            logger_started_by = policy;
        }
        rc = logger_start(config, policy, db);
    } else {
        const logger_def &row = loggers[LOGGER_POLICY_HANDLER];
        if (row.config_init_func != nullptr && row.config_init_func(0, config, policy, db) < 0)
            rc = -1;
    }
    // Only once the thread runs may an entry be queued.
    if (apply_now && rc == 0)
        settings.disabled = 0;
    return rc;
}

char *logger_config_dump(configuration *config, QuorvexPolicy *policy)
{
    char *cpu = config_dump_cpuinfo("logger_", &settings.cpuinfo);
    char *names = logger_dump_fields(settings.fields);
    char *text = nullptr;
    int rc = asprintf(&text,
                      "logger_disabled %d\n%slogger_failure %s\nlogger_identifier %s\nlogger_queue_soft_limit %d\n"
                      "logger_queue_hard_limit %d\nlogger_queue_hard_limit_discard %d\n"
                      "logger_queue_check_interval_msec %lld\n%s%s%s",
                      logger_load_disabled, cpu != nullptr ? cpu : "",
                      settings.failure == CONFIG_FAIL_SHUTDOWN ? "shutdown" : "denypage",
                      settings.identifier != nullptr ? settings.identifier : "", settings.soft_limit,
                      settings.hard_limit, settings.hard_limit_discard, settings.check_interval_msec,
                      names != nullptr ? "logger_fields " : "", names != nullptr ? names : "",
                      names != nullptr ? "\n" : "");
    free(cpu);
    free(names);
    if (rc < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    const logger_def &row = loggers[LOGGER_POLICY_HANDLER];
    char *extra = row.config_dump_func != nullptr ? row.config_dump_func(config, policy) : nullptr;
    if (extra != nullptr) {
        char *joined = nullptr;
        rc = asprintf(&joined, "%s%s", text, extra);
        free(extra);
        free(text);
        if (rc < 0) {
            qxlog_memory_error();
            return nullptr;
        }
        text = joined;
    }
    return text;
}

// A reload ends in one of two terminates: the policy it replaces goes out of service (that policy
// was active: the reload's policy is now installed), or its own policy is discarded (never
// active: the reload failed).
void logger_config_terminate(int32_t onShutdown, QuorvexPolicy *policy)
{
    if (!onShutdown) {
        if (policy == nullptr || logger_staged_policy == nullptr)
            return;
        if (policy == logger_staged_policy && !policy->active) {
            logger_staged_policy = nullptr;
            if (logger_started_by == policy) {
                // Logging stays off: the next load that enables it starts the logger with its
                // own settings.
                logger_started_by = nullptr;
                logger_stop(1, policy);
            }
        } else if (policy != logger_staged_policy && policy->active && logger_staged_policy->active) {
            settings.disabled = logger_staged_disabled;
            logger_staged_policy = nullptr;
            logger_started_by = nullptr;
        }
        return;
    }
    logger_staged_policy = nullptr;
    logger_started_by = nullptr;
    logger_stop(1, policy);
    free(settings.fields);
    settings.fields = nullptr;
}

// ---- Entry points ----

namespace {

// Refuses an add before the queue lock is taken (deny page or not running): -1, else 0.
int logger_add_refused_early(void)
{
    if (!logger_thread_running) {
        logger_refuse_not_running();
        return -1;
    }
    if (logger_denypage) {
        logger_count(logger_stats.qxdLoggerQueueAddFailedCount);
        logger_count(logger_stats.qxdLoggerQueueAddDenyPageCount);
        return -1;
    }
    return 0;
}

// One add with the queue lock held (it may be released while waiting): 0, or -1 when the
// thread stopped meanwhile (the entry is then not queued and still the caller's). *wake is set
// when the sleeping thread is to be woken once the lock is released.
__attribute__((always_inline)) inline int logger_add_locked(logger_entry *entry, logger_queue *queue,
                                                            std::unique_lock<std::mutex> &lock, bool *wake)
{
    entry->next = nullptr;
    if (settings.hard_limit_discard && (queue->stopped || queue->size >= settings.hard_limit)) {
        logger_count(queue->stopped ? logger_stats.qxdLoggerQueueAddStoppedDiscardCount
                                    : logger_stats.qxdLoggerQueueAddHardLimitDiscardCount);
        logger_count(logger_stats.qxdLoggerQueueAddFailedCount);
        logger_logger_entry_free(entry);
        return 0;
    }
    if (queue->stopped)
        logger_open_cond.wait(lock, [queue] { return !queue->stopped || !logger_thread_running; });
    // Nobody drains a queue once the thread has stopped: refuse rather than strand the entry.
    if (!logger_thread_running)
        return -1;
    if (entry->time == 0) {
        entry->time = current_time;
        entry->time_source_address = -1;
    }
    if (queue->tail != nullptr)
        queue->tail->next = entry;
    else
        queue->head = entry;
    queue->tail = entry;
    queue->size++;
    if (queue->size % LOGGER_BATCH_SLICE == 0 && queue->mark_count < LOGGER_QUEUE_MARKS)
        queue->marks[queue->mark_count++] = entry;
    const bool soft_hit = queue->size > settings.soft_limit;
    if ((soft_hit || queue->size >= logger_wake_mark) && logger_thread_waiting) {
        logger_thread_waiting = false;
        *wake = true;
    }
    if (soft_hit)
        logger_count(logger_stats.qxdLoggerQueueSoftLimitHitCount);
    if (queue->size > settings.hard_limit) {
        logger_count(logger_stats.qxdLoggerQueueHardLimitHitCount);
        if (!settings.hard_limit_discard) {
            if (*wake)
                logger_notify_cond.notify_one();
            *wake = false;
            uint64_t drains = logger_drains;
            logger_empty_cond.wait(lock, [drains] { return logger_drains != drains || !logger_thread_running; });
        }
    }
    logger_count(logger_stats.qxdLoggerQueueAddOkayCount);
    return 0;
}

}  // namespace

int logger_queue_add(logger_entry *entry, logger_queue *queue)
{
    // logger_queue_add_list for one entry, without its batch loop: every logged decision comes here.
    if (settings.disabled) {
        logger_logger_entry_free(entry);
        return 0;
    }
    if (logger_add_refused_early() != 0)
        return -1;
    std::unique_lock<std::mutex> lock(logger_queue_lock, std::defer_lock);
    logger_lock_queue(lock);
    bool wake = false;
    if (logger_add_locked(entry, queue, lock, &wake) != 0) {
        lock.unlock();
        logger_refuse_not_running();
        return -1;
    }
    lock.unlock();
    if (wake)
        logger_notify_cond.notify_one();
    return 0;
}

int logger_queue_add_list(logger_entry *const *entries, int count, logger_queue *queue)
{
    if (count <= 0)
        return 0;
    if (settings.disabled) {
        for (int i = 0; i < count; i++)
            logger_logger_entry_free(entries[i]);
        return count;
    }
    if (logger_add_refused_early() != 0)
        return 0;
    std::unique_lock<std::mutex> lock(logger_queue_lock, std::defer_lock);
    logger_lock_queue(lock);
    // The thread is woken outside the lock: it would only block on it again.
    bool wake = false;
    int added = 0;
    bool refused = false;
    while (added < count && !refused) {
        // A later entry meets the deny page or a stop as an add of its own would.
        if (added > 0 && (logger_denypage || !logger_thread_running)) {
            lock.unlock();
            refused = logger_add_refused_early() != 0;
            lock.lock();
            if (refused)
                break;
        }
        if (logger_add_locked(entries[added], queue, lock, &wake) != 0) {
            lock.unlock();
            logger_refuse_not_running();
            lock.lock();
            refused = true;
            break;
        }
        added++;
    }
    lock.unlock();
    if (wake)
        logger_notify_cond.notify_one();
    return added;
}

void logger_flush(void)
{
    std::unique_lock<std::mutex> lock(logger_queue_lock);
    bool last_pass = false;
    while (logger_thread_running) {
        logger_flush_requested = 1;
        logger_notify_cond.notify_one();
        logger_finished_cond.wait(lock, [] { return !logger_flush_requested || !logger_thread_running; });
        if (logger_policy_queue.size == 0) {
            if (last_pass)
                break;
            last_pass = true;
        }
    }
}

namespace {

// A text of known length, with its NUL, appended behind the record in an entry's own block.
__attribute__((always_inline)) inline char *logger_put_text(char *&end, const char *text, size_t length)
{
    char *at = end;
    string_copy_short(at, text, length + 1);
    end += length + 1;
    return at;
}

size_t logger_text_length(const char *text)
{
    return text != nullptr ? strlen(text) : 0;
}

// An optional text: absent stays absent, without a copy.
__attribute__((always_inline)) inline char *logger_put_optional(char *&end, const char *text, size_t length)
{
    return text != nullptr ? logger_put_text(end, text, length) : nullptr;
}

// The destination of a request that has none: the IPv4 broadcast address.
const qx_ipaddr logger_unknown_dstip = [] {
    qx_ipaddr address{};
    address.family = AF_INET;
    address.addr.ip = 0xFFFFFFFFu;
    return address;
}();

// Room for the category text of a set: ten bytes per number and the NUL, as everywhere.
size_t logger_category_room(const cat_t *set)
{
    return static_cast<size_t>(set != nullptr ? set->num : 0) * MAX_CAT_STR_LENTH + 1;
}

struct logger_digit_pair_table {
    char text[200];
    constexpr logger_digit_pair_table() : text()
    {
        for (int i = 0; i < 100; i++) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr logger_digit_pair_table logger_digit_pairs;

// The category text of a set written at `to` as category_btoa_internal writes it ("5,17"; a
// number whose digits and comma no longer fit in `room` ends it): each number's digits go
// straight into place, counted first, so nothing is copied again. Returns the text's length.
size_t logger_put_categories(char *to, const cat_t *set, size_t room)
{
    size_t used = 0;
    const uint32_t count = set != nullptr ? set->num : 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t number = set->catnums[i];
        const size_t digits = number < 10u           ? 1
                              : number < 100u        ? 2
                              : number < 1000u       ? 3
                              : number < 10000u      ? 4
                              : number < 100000u     ? 5
                              : number < 1000000u    ? 6
                              : number < 10000000u   ? 7
                              : number < 100000000u  ? 8
                              : number < 1000000000u ? 9
                                                     : 10;
        // The comma of the last number becomes the NUL, so a number needs its digits and one byte.
        if (digits + 1 > room - used)
            break;
        char *at = to + used + digits;
        *at = ',';
        // Two digits at a time from a table of "00" to "99".
        while (number >= 100) {
            at -= 2;
            memcpy(at, logger_digit_pairs.text + 2 * (number % 100), 2);
            number /= 100;
        }
        if (number >= 10) {
            at -= 2;
            memcpy(at, logger_digit_pairs.text + 2 * number, 2);
        } else {
            at[-1] = static_cast<char>('0' + number);
        }
        used += digits + 1;
    }
    if (used > 0)
        used--;
    to[used] = '\0';
    return used;
}

}  // namespace

int logger_request_log(policy_request *info, QuorvexPolicy *, int ret)
{
    if (settings.disabled)
        return 0;
    if (info->log_cats == nullptr || info->log_cats->num == 0) {
        qxlog_send(QXLOG_DEBUG, "log_send_access: Category list is empty when saving to the access log file\n");
        // Only an existing, empty set gains the new-URL category.
        if (info->log_cats != nullptr)
            category_add_number(info->log_cats, CATEGORY_NEWURL);
    }
    if (info->log_cats == nullptr)
        return -1;
    const char *url = info->log_url_masked != nullptr ? info->log_url_masked : info->request_url;
    if (url == nullptr || url[0] == '-')
        url = info->protocol_url != nullptr ? info->protocol_url : info->request_url;
    if (url == nullptr)
        return -1;
    const POLICY_GP *group = info->group;
    const POLICY_TP *gp = info->grouppolicy;
    const char *user = info->log_username != nullptr ? info->log_username : "-";
    const char *group_name = group != nullptr && group->groupname != nullptr ? group->groupname : "-";
    const char *tag = group != nullptr ? group->logfiletag : nullptr;
    const char *policy_name = gp != nullptr && gp->name != nullptr ? gp->name : "-";
    const char *identifier = settings.identifier != nullptr ? settings.identifier : "";
    const int status = ret == 1 ? 0 : 1;
    const cat_t *all = info->log_cats;
    const cat_t *denied = info->denied_cats;

    // The whole entry is written once, straight into its own block: each length is measured
    // once, absent texts take no room, the category texts are made in place.
    // Group and policy names were measured when the policy was loaded; most users are "-".
    const size_t url_len = strlen(url);
    const size_t user_len = user[0] == '-' && user[1] == '\0' ? 1 : strlen(user);
    const size_t group_len =
        group != nullptr && group->groupname != nullptr && group->groupname_size != 0 ? group->groupname_size - 1
                                                                                       : strlen(group_name);
    const size_t tag_len = logger_text_length(tag);
    const size_t policy_len =
        gp != nullptr && gp->name != nullptr && gp->name_size != 0 ? gp->name_size - 1 : strlen(policy_name);
    const size_t identifier_len = settings.identifier != nullptr ? settings.identifier_length : 0;
    const size_t agent_len = logger_text_length(info->user_agent);
    const size_t referrer_len = logger_text_length(info->referrer);
    const size_t data_len = logger_text_length(info->data);
    const size_t all_room = logger_category_room(all);
    const size_t denied_room = status == 0 ? all_room : logger_category_room(denied);
    const size_t room = sizeof(logger_entry) + url_len + user_len + group_len + policy_len + identifier_len + 5 +
                        (tag != nullptr ? tag_len + 1 : 0) + (info->user_agent != nullptr ? agent_len + 1 : 0) +
                        (info->referrer != nullptr ? referrer_len + 1 : 0) +
                        (info->data != nullptr ? data_len + 1 : 0) + all_room + denied_room;

    size_t size = 0;
    void *block = logger_entry_pool_take(room, &size);
    if (block == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    // Taken after the block: a recycled block may bring a set to copy into.
    cat_t *cats = logger_entry_pool_cats(all);
    if (cats == nullptr) {
        free(block);
        return -1;
    }
    char *end = reinterpret_cast<char *>(static_cast<logger_entry *>(block) + 1);
    char *url_text = logger_put_text(end, url, url_len);
    char *user_text = logger_put_text(end, user, user_len);
    char *group_text = logger_put_text(end, group_name, group_len);
    char *policy_text = logger_put_text(end, policy_name, policy_len);
    char *tag_text = logger_put_optional(end, tag, tag_len);
    char *identifier_text = logger_put_text(end, identifier, identifier_len);
    char *agent_text = logger_put_optional(end, info->user_agent, agent_len);
    char *referrer_text = logger_put_optional(end, info->referrer, referrer_len);
    char *data_text = logger_put_optional(end, info->data, data_len);
    char *all_text = end;
    const size_t all_len = logger_put_categories(all_text, all, all_room);
    end += all_len + 1;
    char *cat_text;
    if (status == 0) {
        cat_text = logger_put_text(end, all_text, all_len);
    } else {
        cat_text = end;
        logger_put_categories(cat_text, denied, denied_room);
    }
    // Every field in order: no time yet, no link, none of the fields only received entries have.
    logger_entry *entry = new (block) logger_entry{
        .time = 0,
        .ip = info->request_ipaddr,
        .user = user_text,
        .group = group_text,
        .policy = policy_text,
        .tag = tag_text,
        .clientid = info->clientid,
        .client_enable_ext_stats = static_cast<int>(info->client_enable_ext_stats),
        .gid = group != nullptr ? group->id : -1,
        .group_enable_ext_stats = group != nullptr ? group->enable_ext_stats : 0,
        .pid = 0,
        .cat = 0,
        .cats = cats,
        .catstr = cat_text,
        .all_catstr = all_text,
        .status = status,
        .url = url_text,
        .peer_address = info->connection_ipaddr,
        .dstip = info->destIP.family != 0 ? info->destIP : logger_unknown_dstip,
        .logger_identifier = identifier_text,
        .user_agent = agent_text,
        .referrer = referrer_text,
        .http_method = info->http_method,
        .type = info->type,
        .data = data_text,
        .module = nullptr,
        .workstation = nullptr,
        .screenshot = nullptr,
        .time_source_address = 0,
        .next = nullptr,
        .protected_fields = 0,
        .block_size = size,
    };
    return logger_queue_built(entry);
}

int logger_access_log(in_addr_t ip, char *user, char *group, char *url, int status, cat_t *cats,
                      char *matched_queries)
{
    if (settings.disabled)
        return 0;
    if (cats == nullptr || user == nullptr || group == nullptr || url == nullptr)
        return 1;
    logger_entry *entry = logger_logger_entry_new();
    if (entry == nullptr)
        return 1;
    bool ok = logger_copy_optional(&entry->user_agent, matched_queries);
    entry->ip.family = AF_INET;
    entry->ip.addr.ip = ip;
    ok = ok && (entry->user = logger_strdup(user)) != nullptr && (entry->group = logger_strdup(group)) != nullptr &&
         (entry->policy = logger_strdup("-")) != nullptr && (entry->url = logger_strdup(url)) != nullptr;
    entry->status = status == 1 ? 0 : 1;
    if (ok) {
        category_dup(&entry->cats, cats);
        ok = entry->cats != nullptr;
    }
    ok = ok && (entry->catstr = logger_category_text(cats)) != nullptr &&
         (entry->all_catstr = logger_strdup(entry->catstr)) != nullptr &&
         (entry->logger_identifier = logger_strdup(settings.identifier != nullptr ? settings.identifier : "")) !=
             nullptr;
    if (!ok) {
        logger_logger_entry_free(entry);
        return 1;
    }
    return logger_queue_built(entry) == 0 ? 0 : 1;
}

int logger_from_remote_log(logger_entry *entry)
{
    return logger_queue_add(entry, &logger_qxlogger_queue);
}

int logger_from_remote_log_list(logger_entry *const *entries, int count)
{
    return logger_queue_add_list(entries, count, &logger_qxlogger_queue);
}

// ---- Seams ----

const logger_def *logger_default_loggers(void)
{
    return logger_defaults;
}

void logger_set_loggers(const logger_def *rows)
{
    loggers = rows != nullptr ? rows : logger_defaults;
}

void logger_set_self_signal(void (*call)(void))
{
    logger_self_signal = call != nullptr ? call : logger_kill_self;
}

int logger_running(void)
{
    return logger_thread_running;
}

void logger_queue_state(const logger_queue *queue, int *size, int *stopped)
{
    std::lock_guard<std::mutex> guard(logger_queue_lock);
    if (size != nullptr)
        *size = queue->size;
    if (stopped != nullptr)
        *stopped = queue->stopped;
}
