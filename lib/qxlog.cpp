// Diagnostic logs: the configuration module "qxlog" and the four log records (message,
// remoteadmin, debug, error). Owns the log files, their write buffers and session sets, the
// syslog connection and the once-a-second maintenance cron task that flushes and rotates.
#include "qxlog.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config.h"
#include "qxtime.h"
#include "striped_counter.h"

std::atomic<int> qxlog_silent_mode{0};
std::atomic<int> qxlog_syslog_enabled{0};
std::atomic<int> qxlog_force_rotate{0};
std::atomic<int> qxlog_debug_live{0};

namespace {

// Settings of one log and their defaults, in the order they are read.
struct qxlog_setting {
    const char *kind;       // "error", "message", ...
    int type;               // QXLOG_*
    int enabled_default;
};
const qxlog_setting qxlog_settings[] = {
    {"error", QXLOG_ERROR, 1},
    {"message", QXLOG_MESSAGE, 1},
    {"remoteadmin", QXLOG_REMOTEADMIN, 1},
    {"debug", QXLOG_DEBUG, 0},
};
constexpr long long qxlog_default_max_size = 1000000;
constexpr int qxlog_default_history = 5;

// The records exist from the first load to shutdown; any thread reads them lock-free.
std::atomic<LOGFILE *> qxlog_message{nullptr};
std::atomic<LOGFILE *> qxlog_remoteadmin{nullptr};
std::atomic<LOGFILE *> qxlog_debug{nullptr};
std::atomic<LOGFILE *> qxlog_error{nullptr};

std::atomic<CronTaskPtr> qxlog_maintenance_task{nullptr};
std::atomic<int> qxlog_terminating{0};
std::atomic<time_t> qxlog_memory_last_report{0};
std::atomic<int> qxlog_memory_held_back{0};

// Senders in flight per log type. A record is freed only once no sender can still hold it:
// threads such as the time thread may log while shutdown destroys the records. Requests send
// (debug) messages on every thread, so each type's count is spread over padded stripes, one per
// thread slot, and a sender gives back its count on the stripe it took it on.
struct alignas(64) qxlog_user_stripe {
    std::atomic<int> senders{0};
};
qxlog_user_stripe qxlog_users[QXLOG_ERROR + 1][STRIPED_SLOTS];

// True while a sender of the type may still hold a record taken before it was cleared.
bool qxlog_users_left(int type)
{
    for (const qxlog_user_stripe &s : qxlog_users[type])
        if (s.senders.load() != 0)
            return true;
    return false;
}

// The record of a type, pinned against destruction for the life of this object.
class qxlog_record_ref {
public:
    explicit qxlog_record_ref(int type);
    ~qxlog_record_ref()
    {
        if (users_)
            users_->fetch_sub(1);
    }
    qxlog_record_ref(const qxlog_record_ref &) = delete;
    qxlog_record_ref &operator=(const qxlog_record_ref &) = delete;
    LOGFILE *get() const { return log_; }
    bool known() const { return users_ != nullptr; }

private:
    std::atomic<int> *users_ = nullptr;
    LOGFILE *log_ = nullptr;
};

// Set while this thread holds a log's lock. A message sent from inside that section (for example
// a memory report of a session set) would take the same lock again; it is dropped instead.
thread_local bool qxlog_in_log = false;

std::atomic<LOGFILE *> *qxlog_slot(int type)
{
    switch (type) {
    case QXLOG_MESSAGE:
        return &qxlog_message;
    case QXLOG_REMOTEADMIN:
        return &qxlog_remoteadmin;
    case QXLOG_DEBUG:
        return &qxlog_debug;
    case QXLOG_ERROR:
        return &qxlog_error;
    default:
        return nullptr;
    }
}

qxlog_record_ref::qxlog_record_ref(int type)
{
    std::atomic<LOGFILE *> *slot = qxlog_slot(type);
    if (!slot)
        return;
    users_ = &qxlog_users[type][striped_slot()].senders;
    users_->fetch_add(1);
    log_ = slot->load();
}

int qxlog_priority(int type)
{
    switch (type) {
    case QXLOG_MESSAGE:
        return LOG_NOTICE;
    case QXLOG_REMOTEADMIN:
        return LOG_WARNING;
    case QXLOG_DEBUG:
        return LOG_DEBUG;
    default:
        return LOG_ERR;
    }
}

int qxlog_open(const std::string &name)
{
    return open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// A failed write or reopen ends the process in order; a write failure does so once.
void qxlog_terminate_self()
{
    if (qxlog_terminating.exchange(1) == 0)
        kill(getpid(), SIGTERM);
}

// Caller holds log->lock.
void qxlog_flush_locked(LOGFILE *log)
{
    if (!log->enabled || log->fd < 0 || log->buff_size <= 0)
        return;
    log->size += log->buff_size;
    const char *p = log->buff;
    size_t left = static_cast<size_t>(log->buff_size);
    bool failed = false;
    // A short write on a nearly full disk would otherwise lose the tail of the buffer silently.
    while (left > 0) {
        ssize_t n = write(log->fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    log->buff_size = 0;
    if (failed) {
        qxlog_syslog(LOG_ERR, "Error writing log file to disk. Terminate program.");
        qxlog_terminate_self();
    }
}

int64_t qxlog_monotonic_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Caller holds log->lock. Lines still buffered go to the new file. 0, or the error of the rename
// (or, without history, the delete) that failed: the old file then stays in use with its size.
// *report is set for the first failure after a working rotation, or when the error changes.
int qxlog_rotate_locked(LOGFILE *log, bool *report)
{
    *report = false;
    if (!log->enabled || log->fd < 0)
        return 0;
    log->rotate_tried_ms = qxlog_monotonic_ms();
    const std::string &name = log->name;
    int failed = 0;
    // A file someone else removed is no failure: reopening makes it again.
    if (log->history <= 0) {
        if (unlink(name.c_str()) != 0 && errno != ENOENT)
            failed = errno;
    } else {
        for (int i = log->history - 1; i >= 1; i--) {
            std::string from = name + "." + std::to_string(i - 1);
            std::string to = name + "." + std::to_string(i);
            rename(from.c_str(), to.c_str());  // older files that do not exist yet are normal
        }
        if (rename(name.c_str(), (name + ".0").c_str()) != 0 && errno != ENOENT)
            failed = errno;
    }
    *report = failed != 0 && failed != log->rotate_error;
    log->rotate_error = failed;
    if (failed != 0)
        return failed;
    close(log->fd);
    log->fd = qxlog_open(name);
    log->size = 0;
    if (log->fd < 0)
        kill(getpid(), SIGTERM);
    return 0;
}

// A log at its size limit whose last rotation failed tries again once a second, not on every line.
bool qxlog_rotation_due(const LOGFILE *log)
{
    return log->rotate_error == 0 || qxlog_monotonic_ms() - log->rotate_tried_ms >= 1000;
}

// Called without any log's lock held: the line may go to the very log that failed.
void qxlog_rotate_failed(const LOGFILE *log, int error)
{
    char text[128];
    qxlog_send(QXLOG_ERROR, "Could not rotate log file %s: %s\n", log->name.c_str(),
               strerror_r(error, text, sizeof(text)));
}

// Appends one line to the buffer: the cached time, a blank and the message. Caller holds
// log->lock. Two attempts: the second after flushing a buffer that had no room.
void qxlog_send_filev(LOGFILE *log, int priority, const char *format, va_list ap)
{
    const int prefix = current_time_len + 1;
    for (int attempt = 0; attempt < 2; attempt++) {
        int saved = log->buff_size;
        if (saved + current_time_len + 2 <= QXLOG_WRITE_BUFFER) {
            {
                std::lock_guard<std::mutex> time_guard(current_time_str_lock);
                memcpy(log->buff + saved, current_time_str, static_cast<size_t>(current_time_len));
            }
            log->buff[saved + current_time_len] = ' ';
            char *message = log->buff + saved + prefix;
            size_t room = static_cast<size_t>(QXLOG_WRITE_BUFFER - saved - prefix);
            va_list aq;
            va_copy(aq, ap);
            int n = vsnprintf(message, room, format, aq);
            va_end(aq);
            if (n >= 0 && static_cast<size_t>(n) < room) {
                log->buff_size = saved + prefix + n;
                logsession_set_insert(log->sessions, message, n);
                qxlog_syslog(priority, message);
                return;
            }
        }
        log->buff_size = saved;
        if (attempt == 0)
            qxlog_flush_locked(log);
    }
}

const char *qxlog_state_word(LOGFILE *log)
{
    return log ? "opened" : "errored";
}

void qxlog_destroy_all()
{
    for (int type : {QXLOG_MESSAGE, QXLOG_REMOTEADMIN, QXLOG_DEBUG, QXLOG_ERROR}) {
        if (type == QXLOG_DEBUG)
            qxlog_debug_live = 0;
        LOGFILE *log = qxlog_slot(type)->exchange(nullptr);
        if (!log)
            continue;
        // New senders now see no record; wait for those that took it before.
        while (qxlog_users_left(type))
            sched_yield();
        qxlog_destroy(log);
    }
}

}  // namespace

// ---- the configuration module ----

int qxlog_config_initialize(int onstartup, configuration *config, QuorvexPolicy * /*policy*/, void * /*db*/)
{
    if (!onstartup)
        return 0;
    // A second start-up load replaces what an earlier one built.
    if (qxlog_maintenance_task.load() || qxlog_message.load() || qxlog_error.load() || qxlog_remoteadmin.load() ||
        qxlog_debug.load())
        qxlog_terminate();

    int stderr_allowed = 0;
    config_parse_boolean(config, "stderr_allowed", &stderr_allowed);
    qxlog_silent_mode = stderr_allowed ? 0 : 1;

    char *program_name = nullptr;
    if (config_parse_string(config, "program_name", &program_name) != 0 || !program_name) {
        qxlog_send(QXLOG_MESSAGE,
                   "Could not get program name from configuration.  Required for log file name generation.\n");
        return 1;
    }

    int syslog_enabled = 0;
    config_parse_int(config, "log_syslog_enabled", &syslog_enabled);
    qxlog_syslog_enabled = syslog_enabled;

    for (const qxlog_setting &s : qxlog_settings) {
        std::string prefix = std::string("log_") + s.kind;
        int enabled = s.enabled_default;
        config_parse_boolean(config, (prefix + "_enabled").c_str(), &enabled);
        char *filename = nullptr;
        std::string name;
        if (config_parse_string(config, (prefix + "_filename").c_str(), &filename) == 0 && filename)
            name = filename;
        else
            name = std::string("../logs/") + program_name + "_" + s.kind + ".log";
        free(filename);
        long long max_size = qxlog_default_max_size;
        config_parse_size(config, (prefix + "_max_size").c_str(), &max_size);
        int history = qxlog_default_history;
        config_parse_int(config, (prefix + "_history").c_str(), &history);
        // Stored at once, so the cautions of later logs reach the message log.
        LOGFILE *log = qxlog_create(name.c_str(), max_size, history, enabled);
        qxlog_slot(s.type)->store(log);
        if (s.type == QXLOG_DEBUG)
            qxlog_debug_live = log && log->enabled ? 1 : 0;
    }
    free(program_name);

    LOGFILE *message = qxlog_message, *remoteadmin = qxlog_remoteadmin, *debug = qxlog_debug, *error = qxlog_error;
    if (!message || !remoteadmin || !debug || !error) {
        qxlog_send(QXLOG_MESSAGE,
                   "Error occurred while initializing the logs, message log %s, remoteadmin log %s, debug log %s "
                   "error log %s\n",
                   qxlog_state_word(message), qxlog_state_word(remoteadmin), qxlog_state_word(debug),
                   qxlog_state_word(error));
        return 1;
    }

    int failures = qxlog_initialize();
    if (failures < 0)
        return 1;
    if (failures > 0 && qxlog_silent_mode) {
        qxlog_send(QXLOG_MESSAGE, "Failed to initialize log files and silent mode is disabled\n");
        return 1;
    }
    return 0;
}

char *qxlog_config_dump(configuration * /*config*/, QuorvexPolicy * /*policy*/)
{
    struct shown {
        int enabled;
        const char *filename;
        long long max_size;
        int history;
    };
    auto show = [](LOGFILE *log) {
        return log ? shown{log->enabled, log->name.c_str(), static_cast<long long>(log->max_size), log->history}
                   : shown{0, "", 0, 0};
    };
    shown r = show(qxlog_remoteadmin), m = show(qxlog_message), d = show(qxlog_debug), e = show(qxlog_error);
    char *text = nullptr;
    int n = asprintf(&text,
                     "log_syslog_enabled %d\n"
                     "log_remoteadmin_enabled %d\nlog_remoteadmin_filename %s\nlog_remoteadmin_max_size %lld\n"
                     "log_remoteadmin_history %d\n"
                     "log_message_enabled %d\nlog_message_filename %s\nlog_message_max_size %lld\n"
                     "log_message_history %d\n"
                     "log_debug_enabled %d\nlog_debug_filename %s\nlog_debug_max_size %lld\nlog_debug_history %d\n"
                     "log_error_enabled %d\nlog_error_filename %s\nlog_error_max_size %lld\nlog_error_history %d\n",
                     qxlog_syslog_enabled.load(), r.enabled, r.filename, r.max_size, r.history, m.enabled,
                     m.filename, m.max_size, m.history, d.enabled, d.filename, d.max_size, d.history, e.enabled,
                     e.filename, e.max_size, e.history);
    if (n < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return text;
}

void qxlog_config_terminate(int onshutdown, QuorvexPolicy * /*policy*/)
{
    if (!onshutdown)
        return;
    qxlog_terminating = 1;
    qxlog_send(QXLOG_MESSAGE, "Shutdown Completed\n");
    qxlog_terminate();
    qxlog_terminating = 0;
}

// ---- messages ----

void qxlog_send_va(int type, const char *format, va_list ap)
{
    if (!qxlog_send_wanted(type))
        return;
    qxlog_record_ref ref(type);
    if (!ref.known() || !format)
        return;
    LOGFILE *log = ref.get();
    if (log && !log->enabled)
        return;
    if (log) {
        if (qxlog_in_log)
            return;
        std::unique_lock<std::mutex> guard(log->lock);
        if (log->fd >= 0) {
            qxlog_in_log = true;
            qxlog_send_filev(log, qxlog_priority(type), format, ap);
            int failed = 0;
            bool report = false;
            if (log->size + log->buff_size >= log->max_size && qxlog_rotation_due(log))
                failed = qxlog_rotate_locked(log, &report);
            qxlog_in_log = false;
            guard.unlock();
            if (report)
                qxlog_rotate_failed(log, failed);
            return;
        }
    }
    if (qxlog_silent_mode)
        return;
    if (!log && type == QXLOG_DEBUG)
        return;
    vfprintf(stderr, format, ap);
}

void(qxlog_send)(int type, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    qxlog_send_va(type, format, ap);
    va_end(ap);
}

void qxlog_memory_error__(const char *file, int line)
{
    time_t now = current_time;
    time_t last = qxlog_memory_last_report;
    // A clock that went back since the last report does not silence reports until it catches up.
    if (last != 0 && now >= last && now < last + QXLOG_MEMORY_MESSAGE_INTERVAL) {
        qxlog_memory_held_back++;
        return;
    }
    int held = qxlog_memory_held_back.exchange(0);
    qxlog_memory_last_report = now;
    if (held > 0)
        qxlog_send(QXLOG_ERROR, "Failed to allocate memory in file %s line %d (failed %d times in last %d seconds)\n",
                   file, line, held, static_cast<int>(now - last));
    else
        qxlog_send(QXLOG_ERROR, "Failed to allocate memory in file %s line %d\n", file, line);
}

void qxlog_syslog(int priority, const char *message)
{
    if (!qxlog_syslog_enabled || !message)
        return;
    syslog(priority, "%s", message);
}

int qxlog_debug_enabled(void)
{
    return qxlog_debug_live.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

int qxlog_get_type(const char *name)
{
    static const struct {
        const char *name;
        int type;
    } names[] = {
        {"qxd_message", QXLOG_MESSAGE},
        {"qxd_remoteadmin", QXLOG_REMOTEADMIN},
        {"qxd_debug", QXLOG_DEBUG},
        {"qxd_error", QXLOG_ERROR},
    };
    if (!name)
        return -1;
    for (const auto &n : names) {
        if (strcmp(name, n.name) == 0)
            return n.type;
    }
    return -1;
}

LOGFILE *qxlog_get_by_type(int type)
{
    std::atomic<LOGFILE *> *slot = qxlog_slot(type);
    return slot ? slot->load() : nullptr;
}

// ---- live sessions ----

int qxlog_logsession_create(const char *logname, const char *session_name, const char *query, int max_entries,
                            int buffer_size)
{
    int type = qxlog_get_type(logname);
    if (type < 0)
        return -1;
    qxlog_record_ref ref(type);
    LOGFILE *log = ref.get();
    if (!log) {
        qxlog_send(QXLOG_ERROR, "qxlog_create_session: unknown log type %d\n", type);
        return -1;
    }
    if (!log->enabled) {
        qxlog_send(QXLOG_ERROR, "qxlog_create_session: log %s is disabled\n", logname);
        return -1;
    }
    return logsession_set_add(log->sessions, session_name, query, nullptr, max_entries, buffer_size) == 0 ? 0 : -1;
}

int qxlog_logsession_destroy(const char *logname, const char *session_name)
{
    qxlog_record_ref ref(qxlog_get_type(logname));
    LOGFILE *log = ref.get();
    if (!log)
        return 1;
    logsession_set_remove(log->sessions, session_name);
    return 0;
}

logsession_sample_t *qxlog_logsession_sample(const char *logname, const char *session_name)
{
    qxlog_record_ref ref(qxlog_get_type(logname));
    LOGFILE *log = ref.get();
    if (!log)
        return nullptr;
    return logsession_set_sample(log->sessions, session_name);
}

// ---- records ----

LOGFILE *qxlog_create(const char *filename, int64_t max_size, int history, int enabled)
{
    LOGFILE *log = new (std::nothrow) LOGFILE;
    if (!log) {
        qxlog_memory_error();
        return nullptr;
    }
    try {
        log->name = filename ? filename : "";
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        delete log;
        return nullptr;
    }
    log->max_size = max_size;
    log->history = history;
    log->enabled = enabled;
    log->sessions = logsession_set_create(LOGSESSION_SET_LOCKED, nullptr, nullptr, nullptr, nullptr);
    if (!log->sessions) {
        delete log;
        return nullptr;
    }
    if (enabled) {
        log->fd = qxlog_open(log->name);
        if (log->fd < 0) {
            qxlog_send(QXLOG_MESSAGE, "Could not open log file %s\n", log->name.c_str());
        } else {
            struct stat st;
            log->size = fstat(log->fd, &st) == 0 ? st.st_size : 0;
        }
    }
    if (log->max_size < QXLOG_MIN_MAX_SIZE) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: %s max_size is less than 100000, set to 100000.\n", log->name.c_str());
        log->max_size = QXLOG_MIN_MAX_SIZE;
    }
    if (log->max_size > QXLOG_MAX_MAX_SIZE) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: %s max_size is larger than 1g, set to 1g\n", log->name.c_str());
        log->max_size = QXLOG_MAX_MAX_SIZE;
    }
    if (log->history < 0) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: %s history less than zero, set to zero\n", log->name.c_str());
        log->history = 0;
    }
    return log;
}

void qxlog_destroy(LOGFILE *log)
{
    if (!log)
        return;
    {
        std::lock_guard<std::mutex> guard(log->lock);
        qxlog_flush_locked(log);
        if (log->fd >= 0)
            close(log->fd);
        log->fd = -1;
    }
    logsession_set_destroy(log->sessions);
    delete log;
}

int qxlog_initialize(void)
{
    if (qxlog_syslog_enabled)
        openlog(nullptr, 0, LOG_USER);
    int failures = 0;
    static const struct {
        int type;
        const char *kind;
    } checks[] = {
        {QXLOG_MESSAGE, "message"},
        {QXLOG_REMOTEADMIN, "remoteadmin"},
        {QXLOG_DEBUG, "debug"},
        {QXLOG_ERROR, "error"},
    };
    for (const auto &c : checks) {
        LOGFILE *log = qxlog_get_by_type(c.type);
        bool failed = log == nullptr;
        std::string name = "(no filename)";
        if (log) {
            // Senders may be rotating this log (and replacing its descriptor) already.
            std::lock_guard<std::mutex> guard(log->lock);
            failed = log->enabled && log->fd < 0;
            name = log->name;
        }
        if (failed) {
            qxlog_send(QXLOG_MESSAGE, "Failed to open %s log file %s\n", c.kind, name.c_str());
            failures++;
        }
    }
    CronTaskPtr task = add_cron_task(1, qxlog_maintenance, nullptr);
    if (!task) {
        qxlog_send(QXLOG_MESSAGE, "Error adding qxlog maintenance task\n");
        return -1;
    }
    qxlog_maintenance_task = task;
    return failures;
}

void qxlog_terminate(void)
{
    if (CronTaskPtr task = qxlog_maintenance_task.exchange(nullptr))
        del_cron_task(task);
    if (qxlog_syslog_enabled)
        closelog();
    qxlog_destroy_all();
}

int qxlog_reinit(void)
{
    if (CronTaskPtr task = qxlog_maintenance_task.exchange(nullptr))
        del_cron_task(task);
    CronTaskPtr task = add_cron_task(1, qxlog_maintenance, nullptr);
    if (!task) {
        qxlog_send(QXLOG_MESSAGE, "Error adding qxlog maintenance task\n");
        return 1;
    }
    qxlog_maintenance_task = task;
    return 0;
}

// ---- flushing and rotation ----

void qxlog_flush(LOGFILE *log)
{
    if (!log)
        return;
    std::lock_guard<std::mutex> guard(log->lock);
    qxlog_flush_locked(log);
}

void qxlog_flush_all(void)
{
    for (int type : {QXLOG_MESSAGE, QXLOG_REMOTEADMIN, QXLOG_DEBUG, QXLOG_ERROR})
        qxlog_flush(qxlog_get_by_type(type));
}

void qxlog_rotate_file(LOGFILE *log)
{
    if (!log)
        return;
    int failed = 0;
    bool report = false;
    {
        std::lock_guard<std::mutex> guard(log->lock);
        failed = qxlog_rotate_locked(log, &report);
    }
    if (failed == 0)
        qxlog_send(QXLOG_MESSAGE, "Rotated log file %s\n", log->name.c_str());
    else if (report)
        qxlog_rotate_failed(log, failed);
}

void qxlog_rotate_all(void)
{
    for (int type : {QXLOG_MESSAGE, QXLOG_REMOTEADMIN, QXLOG_DEBUG, QXLOG_ERROR})
        qxlog_rotate_file(qxlog_get_by_type(type));
}

void qxlog_maintenance(void * /*unused*/)
{
    // Claimed before rotating: a SIGUSR1 that arrives during the pass asks for another one.
    int forced = qxlog_force_rotate.exchange(0);
    if (forced || qxtime_reset_time) {
        qxlog_rotate_all();
        qxlog_send(QXLOG_MESSAGE, "All Log files rotated forcefully.\n");
        return;
    }
    for (int type : {QXLOG_MESSAGE, QXLOG_REMOTEADMIN, QXLOG_DEBUG, QXLOG_ERROR}) {
        LOGFILE *log = qxlog_get_by_type(type);
        if (log)
            logsession_set_flush(log->sessions);
    }
    qxlog_flush_all();
}
