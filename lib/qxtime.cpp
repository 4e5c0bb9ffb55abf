// Time service and cron tasks: the shared clock current_time with its cached texts, the time
// thread that refreshes it once a second and the cron thread that runs the registered tasks
// after each tick. Owns both (detached) threads and the process-wide task list.
#include "qxtime.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qxlog.h"
#include "qxnet.h"

std::atomic<time_t> current_time{0};
char current_time_str[QXTIME_STR_SIZE];
char current_time_rfc822[QXTIME_RFC822_SIZE];
const int32_t current_time_len = 19;
std::mutex current_time_str_lock;
std::atomic<int32_t> qxtime_reset_time{0};
std::atomic<time_t> qxdstartuptime{0};
const char *system_timezone = nullptr;
pthread_rwlock_t timezone_env_lock = PTHREAD_RWLOCK_INITIALIZER;

namespace {

// Service state. The liveness locks, mutexes and condition variables are created once and never
// destroyed, so a thread still on its way out of a released lock never meets a re-created one.
rwlock_t qxtime_thread_lock = RWL_INITIALIZER;
rwlock_t qxtime_cron_thread_lock = RWL_INITIALIZER;

pthread_once_t qxtime_conds_once = PTHREAD_ONCE_INIT;
int qxtime_conds_status = 0;

// Wakes the time thread early at shutdown.
pthread_mutex_t time_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t time_cond;

// Wake-ups of the cron thread are counted so none is lost while a pass runs, and so tests can
// wait for the passes they caused. cron_done_cond is broadcast after each handled wake-up.
pthread_mutex_t cron_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cron_cond;
pthread_cond_t cron_done_cond;
uint64_t cron_wake_seq = 0;
uint64_t cron_done_seq = 0;

std::mutex crontab_lock;
CronTaskPtr crontab_head = nullptr;
// The clock second of the last pass: a second wake-up within that second runs nothing again.
time_t cron_last_pass_time = 0;
bool cron_have_last_pass = false;

std::mutex qxtime_state_lock;  // initialize / terminate
bool qxtime_initialized = false;
std::atomic<bool> qxtime_simulated{false};
std::atomic<bool> qxtime_exit{false};
char *qxtime_system_timezone_copy = nullptr;

// Serialises clock setters (time thread, simulated-mode callers, qxtime_update_time callers).
std::mutex qxtime_set_lock;

std::atomic<qxtime_clock_source_t> qxtime_clock_source{nullptr};

void qxtime_create_conds(void)
{
    int status = qxcond_init(&time_cond);
    if (status == 0)
        status = qxcond_init(&cron_cond);
    if (status == 0)
        status = qxcond_init(&cron_done_cond);
    qxtime_conds_status = status;
}

time_t qxtime_read_clock(void)
{
    qxtime_clock_source_t source = qxtime_clock_source.load();
    return source != nullptr ? source() : time(nullptr);
}

// Formats both texts outside current_time_str_lock (conversion takes timezone_env_lock, which
// must not nest inside the text lock), then publishes them under it.
void qxtime_format_texts(time_t t)
{
    char str[QXTIME_STR_SIZE] = "";
    char rfc[QXTIME_RFC822_SIZE] = "";
    struct tm tm;
    pthread_rwlock_rdlock(&timezone_env_lock);
    if (localtime_r(&t, &tm) != nullptr) {
        if (strftime(str, sizeof(str), "%Y-%m-%d %H:%M:%S", &tm) == 0)
            str[0] = '\0';
        if (strftime(rfc, sizeof(rfc), "%a, %d %b %Y %H:%M:%S %Z", &tm) == 0)
            rfc[0] = '\0';
    }
    pthread_rwlock_unlock(&timezone_env_lock);
    std::lock_guard<std::mutex> guard(current_time_str_lock);
    memcpy(current_time_str, str, sizeof(str));
    memcpy(current_time_rfc822, rfc, sizeof(rfc));
}

// A start is not a clock step: no clock-change detection.
void qxtime_set_initial(time_t t)
{
    std::lock_guard<std::mutex> guard(qxtime_set_lock);
    current_time.store(t);
    qxtime_format_texts(t);
}

void qxtime_wake_cron(void)
{
    pthread_mutex_lock(&cron_mutex);
    cron_wake_seq++;
    pthread_cond_signal(&cron_cond);
    pthread_mutex_unlock(&cron_mutex);
}

// One pass over the tasks for the present clock second.
void qxtime_cron_pass(void)
{
    const time_t now = current_time.load();
    const int32_t reset_seen = qxtime_reset_time.load();
    {
        std::lock_guard<std::mutex> guard(crontab_lock);
        if (cron_have_last_pass && cron_last_pass_time == now)
            return;
        for (CronTaskPtr task = crontab_head; task != nullptr; task = task->next) {
            bool due = task->interval == 0 || now % task->interval == 0 || task->last_run_time + task->interval < now;
            if (!due)
                continue;
            task->last_run_time = now;
            task->proc(task->data);
        }
        cron_last_pass_time = now;
        cron_have_last_pass = true;
    }
    // A step seen during the pass (a new value) stays set for the next pass.
    if (reset_seen != 0) {
        int32_t expected = reset_seen;
        qxtime_reset_time.compare_exchange_strong(expected, 0);
    }
}

void *qxtime_cron_thread(void *arg)
{
    rwl_readlock(&qxtime_cron_thread_lock);
    rwl_readunlock(static_cast<rwlock_t *>(arg));

    pthread_mutex_lock(&cron_mutex);
    for (;;) {
        while (!qxtime_exit.load() && cron_wake_seq == cron_done_seq)
            pthread_cond_wait(&cron_cond, &cron_mutex);
        if (qxtime_exit.load())
            break;
        const uint64_t seq = cron_wake_seq;
        pthread_mutex_unlock(&cron_mutex);
        qxtime_cron_pass();
        pthread_mutex_lock(&cron_mutex);
        cron_done_seq = seq;
        pthread_cond_broadcast(&cron_done_cond);
    }
    cron_done_seq = cron_wake_seq;
    pthread_cond_broadcast(&cron_done_cond);
    pthread_mutex_unlock(&cron_mutex);

    rwl_readunlock(&qxtime_cron_thread_lock);
    return nullptr;
}

void *qxtime_time_thread(void *arg)
{
    rwl_readlock(&qxtime_thread_lock);
    rwl_readunlock(static_cast<rwlock_t *>(arg));

    while (!qxtime_exit.load()) {
        struct timespec deadline;
        qxtimespec(&deadline, 1, 0);
        // The clock moves before cron wakes, so a pass never sees the previous second again.
        qxtime_update_time();
        qxtime_wake_cron();
        pthread_mutex_lock(&time_mutex);
        if (!qxtime_exit.load())
            pthread_cond_timedwait(&time_cond, &time_mutex, &deadline);
        pthread_mutex_unlock(&time_mutex);
    }

    rwl_readunlock(&qxtime_thread_lock);
    return nullptr;
}

// Stops whichever threads run and waits until each has released its liveness lock.
void qxtime_stop_threads(bool time_thread, bool cron_thread)
{
    qxtime_exit.store(true);
    pthread_mutex_lock(&cron_mutex);
    pthread_cond_broadcast(&cron_cond);
    pthread_mutex_unlock(&cron_mutex);
    pthread_mutex_lock(&time_mutex);
    pthread_cond_broadcast(&time_cond);
    pthread_mutex_unlock(&time_mutex);
    if (cron_thread) {
        rwl_writelock(&qxtime_cron_thread_lock);
        rwl_writeunlock(&qxtime_cron_thread_lock);
    }
    if (time_thread) {
        rwl_writelock(&qxtime_thread_lock);
        rwl_writeunlock(&qxtime_thread_lock);
    }
    qxtime_exit.store(false);
}

void qxtime_free_tasks(void)
{
    std::lock_guard<std::mutex> guard(crontab_lock);
    CronTaskPtr task = crontab_head;
    while (task != nullptr) {
        CronTaskPtr next = task->next;
        delete task;
        task = next;
    }
    crontab_head = nullptr;
    cron_have_last_pass = false;
}

void qxtime_record_timezone(void)
{
    free(qxtime_system_timezone_copy);
    qxtime_system_timezone_copy = nullptr;
    const char *tz = getenv("TZ");
    if (tz != nullptr) {
        qxtime_system_timezone_copy = strdup(tz);
        if (qxtime_system_timezone_copy == nullptr)
            qxlog_memory_error();
    }
    system_timezone = qxtime_system_timezone_copy;
}

// Shared by the real and the simulated start; the caller holds qxtime_state_lock.
int qxtime_start(bool simulated, time_t start)
{
    if (qxtime_initialized) {
        qxlog_send(QXLOG_ERROR, "attempted re-initialize of qxtime\n");
        return 1;
    }
    pthread_once(&qxtime_conds_once, qxtime_create_conds);
    if (qxtime_conds_status != 0) {
        qxlog_send(QXLOG_ERROR, "Time Service failed to start.\n");
        return 1;
    }
    pthread_mutex_lock(&cron_mutex);
    cron_done_seq = cron_wake_seq;
    pthread_mutex_unlock(&cron_mutex);
    qxtime_exit.store(false);
    qxtime_simulated.store(simulated);
    qxtime_set_initial(simulated ? start : qxtime_read_clock());

    pthread_t thread;
    bool time_started = false;
    if (!simulated) {
        if (qxtime_start_detached(&thread, qxtime_time_thread) != 0) {
            qxlog_send(QXLOG_ERROR, "Time Service failed to start.\n");
            return 1;
        }
        time_started = true;
    }
    if (qxtime_start_detached(&thread, qxtime_cron_thread) != 0) {
        qxlog_send(QXLOG_ERROR, "Time Service failed to start.\n");
        qxtime_stop_threads(time_started, false);
        return 1;
    }
    qxtime_record_timezone();
    qxtime_initialized = true;
    return 0;
}

}  // namespace

int qxtime_initialize(void)
{
    std::lock_guard<std::mutex> guard(qxtime_state_lock);
    return qxtime_start(false, 0);
}

int qxtime_sim_initialize(time_t start)
{
    std::lock_guard<std::mutex> guard(qxtime_state_lock);
    return qxtime_start(true, start);
}

void qxtime_terminate(void)
{
    std::lock_guard<std::mutex> guard(qxtime_state_lock);
    if (qxtime_initialized)
        qxtime_stop_threads(!qxtime_simulated.load(), true);
    qxtime_free_tasks();
    // timezone_env_lock is static and stays: other threads may still convert times.
    system_timezone = nullptr;
    free(qxtime_system_timezone_copy);
    qxtime_system_timezone_copy = nullptr;
    qxtime_simulated.store(false);
    qxtime_initialized = false;
}

CronTaskPtr add_cron_task(int32_t interval, crontask_proc_t proc, void *data)
{
    CronTaskPtr task = new (std::nothrow) _crontask;
    if (task == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    task->last_run_time = current_time.load();
    task->interval = interval;
    task->proc = proc;
    task->data = data;
    task->next = nullptr;
    std::lock_guard<std::mutex> guard(crontab_lock);
    CronTaskPtr *link = &crontab_head;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = task;
    return task;
}

void del_cron_task(CronTaskPtr task)
{
    if (task == nullptr)
        return;
    std::lock_guard<std::mutex> guard(crontab_lock);
    for (CronTaskPtr *link = &crontab_head; *link != nullptr; link = &(*link)->next) {
        if (*link == task) {
            *link = task->next;
            delete task;
            return;
        }
    }
}

void qxtime_update_time(void)
{
    qxtime_update_time_set(qxtime_read_clock());
}

void qxtime_update_time_set(time_t t)
{
    std::lock_guard<std::mutex> guard(qxtime_set_lock);
    if (t < current_time.load()) {
        qxlog_send(QXLOG_MESSAGE, "Logger: Detected Clock Change! Rotating Log Files.\n");
        // A counter rather than 1, so the cron pass that clears it can tell a newer step apart.
        qxtime_reset_time.fetch_add(1);
    }
    current_time.store(t);
    qxtime_format_texts(t);
}

int qxtime_start_detached(pthread_t *thread, void *(*proc)(void *))
{
    return qxtime_start_detached_stack(thread, proc, QXTIME_THREAD_STACKSIZE);
}

int qxtime_start_detached_stack(pthread_t *thread, void *(*proc)(void *), size_t stacksize)
{
    rwlock_t handshake;
    if (rwl_init(&handshake) != 0)
        return 1;
    rwl_readlock(&handshake);

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        rwl_readunlock(&handshake);
        rwl_destroy(&handshake);
        return 1;
    }
    int status = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (status == 0)
        status = pthread_attr_setstacksize(&attr, stacksize);
    if (status == 0)
        status = pthread_create(thread, &attr, proc, &handshake);
    pthread_attr_destroy(&attr);
    if (status != 0) {
        rwl_readunlock(&handshake);
        rwl_destroy(&handshake);
        return 1;
    }
    // Granted only once the new thread holds its liveness lock and gave up our read hold.
    rwl_writelock(&handshake);
    rwl_writeunlock(&handshake);
    rwl_destroy(&handshake);
    return 0;
}

void qxtime_sim_settime(time_t t)
{
    if (!qxtime_simulated.load()) {
        qxlog_send(QXLOG_ERROR, "qxtime_sim_settime: qxtime is not in simulated mode");
        return;
    }
    qxtime_update_time_set(t);
    qxtime_wake_cron();
}

void qxtime_sim_inctime(int32_t seconds)
{
    if (!qxtime_simulated.load()) {
        qxlog_send(QXLOG_ERROR, "qxtime_sim_inctime: qxtime is not in simulated mode");
        return;
    }
    qxtime_update_time_set(current_time.load() + seconds);
    qxtime_wake_cron();
}

char *calendar_time(char *buf, time_t t)
{
    static const char undefined[] = "Time not defined";
    bool done = false;
    if (t != 0) {
        struct tm tm;
        pthread_rwlock_rdlock(&timezone_env_lock);
        if (localtime_r(&t, &tm) != nullptr)
            done = strftime(buf, QXTIME_CALENDAR_SIZE, "%a, %d %b %Y %H:%M:%S %z", &tm) != 0;
        pthread_rwlock_unlock(&timezone_env_lock);
    }
    if (!done)
        memcpy(buf, undefined, sizeof(undefined));
    return buf;
}

void set_qxdstartuptime(void)
{
    qxdstartuptime.store(time(nullptr));
}

void qxtime_set_clock_source(qxtime_clock_source_t source)
{
    qxtime_clock_source.store(source);
}

int qxtime_cron_wait_idle(int seconds)
{
    {
        std::lock_guard<std::mutex> guard(qxtime_state_lock);
        if (!qxtime_initialized)
            return 1;
    }
    struct timespec deadline;
    qxtimespec(&deadline, seconds, 0);
    int result = 0;
    pthread_mutex_lock(&cron_mutex);
    const uint64_t target = cron_wake_seq;
    while (cron_done_seq < target) {
        if (pthread_cond_timedwait(&cron_done_cond, &cron_mutex, &deadline) == ETIMEDOUT) {
            result = cron_done_seq < target ? 1 : 0;
            break;
        }
    }
    pthread_mutex_unlock(&cron_mutex);
    return result;
}
