// Cache helper module "cachehelper": owns the category cache's start-up settings, creates and
// destroys main_cache, loads its file and runs the dumper thread, which writes the file every
// cache_dump_interval seconds and whenever cachehelper_signal_dump asks.
#include "cachehelper.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "config.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxtime.h"
#include "rwlock.h"

namespace {

// Read on the start-up load only; absent or malformed keys keep these values.
struct cachehelper_settings_t {
    size_t thread_stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;  // cache_thread_stacksize
    long long max_size = CACHEHELPER_DEFAULT_MAX_SIZE;            // cache_max_size
    int dump_mastered = 0;                                       // cache_dump_mastered
    int dump_expired = 1;                                        // cache_dump_expired
    int lookup_expired = 1;                                      // cache_lookup_expired
    int disabled = 0;                                            // cache_disabled
    int asynchronous_load = 0;                                   // cache_asynchronous_load
    char *filename = nullptr;                                    // cache_filename (heap)
    int dump_interval = CACHEHELPER_DEFAULT_DUMP_INTERVAL;       // cache_dump_interval, seconds
};

// The dumper thread reads these without a lock: start-up fills them before the thread is created,
// and shutdown frees and resets them after it has ended.
cachehelper_settings_t cachehelper_settings;

std::atomic<bool> cachehelper_memory_dump{false};
// Set to true under cachehelper_cond_lock, so the dumper cannot miss the broadcast between testing
// the flag and starting to wait.
std::atomic<bool> cachehelper_exit{false};
pthread_cond_t cachehelper_cond;
pthread_mutex_t cachehelper_cond_lock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by cachehelper_cond_lock. It stays true after a shutdown, so a later start-up reuses the
// condition instead of initialising it twice.
bool cachehelper_cond_ready = false;
// Held for reading by the running dumper thread; taking it for writing waits for its end.
rwlock_t cachehelper_thread_rwl = RWL_INITIALIZER;

const char *cachehelper_filename_text(void)
{
    return cachehelper_settings.filename != nullptr ? cachehelper_settings.filename : "";
}

void cachehelper_read_settings(configuration *config)
{
    cachehelper_settings_t &s = cachehelper_settings;
    config_parse_thread_stacksize(config, "cache", &s.thread_stacksize);
    config_parse_size(config, "cache_max_size", &s.max_size);
    if (s.max_size <= CACHE_MIN_SIZE - 1) {
        qxlog_send(QXLOG_ERROR, "CAUTION: cache_max_size is less than 1000000, set to 1000000.\n");
        s.max_size = CACHE_MIN_SIZE;
    }
    config_parse_boolean(config, "cache_dump_mastered", &s.dump_mastered);
    config_parse_boolean(config, "cache_dump_expired", &s.dump_expired);
    config_parse_boolean(config, "cache_lookup_expired", &s.lookup_expired);
    config_parse_boolean(config, "cache_disabled", &s.disabled);
    config_parse_boolean(config, "cache_asynchronous_load", &s.asynchronous_load);
    char *filename = nullptr;
    if (config_parse_string(config, "cache_filename", &filename) == 0 && filename != nullptr) {
        // The settings take over the parsed heap string, so the previous name is released first.
        // Without the key the old name stays, and cachehelper_config_initialize supplies the
        // default when there is none.
        free(s.filename);
        s.filename = filename;
    }
    config_parse_sec(config, "cache_dump_interval", &s.dump_interval);
}

void cachehelper_load_file(void)
{
    if (cache_load() == 0)
        qxlog_send(QXLOG_MESSAGE, "Cache Helper successfully loaded from %s\n", cachehelper_filename_text());
    else
        qxlog_send(QXLOG_ERROR, "Cache Helper failed to load data from %s\n", cachehelper_filename_text());
}

void cachehelper_write_file(void)
{
    // A failed write is only logged. The dumper still moves last_write on, so the next timed
    // attempt comes a full interval later.
    if (cache_dump() == 0)
        qxlog_send(QXLOG_MESSAGE, "Cache successfully dumped to %s\n", cachehelper_filename_text());
    else
        qxlog_send(QXLOG_ERROR, "Failed to dump cache to %s\n", cachehelper_filename_text());
}

void *cachehelper_memory_dumper(void *arg)
{
    rwlock_t *start_lock = static_cast<rwlock_t *>(arg);
    time_t last_write = current_time.load();
    // Order matters: this lock is taken before start_lock is released, so once
    // cachehelper_start_thread returns, a shutdown that asks for the write lock really waits for
    // this thread. start_lock lives on the starter's stack and must not be touched after the
    // release.
    rwl_readlock(&cachehelper_thread_rwl);
    rwl_readunlock(start_lock);

    // Loading before the loop means this thread writes nothing until the load has ended. Shutdown
    // waits for the load too, because the lock is already held.
    if (cachehelper_settings.asynchronous_load != 0)
        cachehelper_load_file();

    while (!cachehelper_exit.load()) {
        int interval = cachehelper_settings.dump_interval;
        time_t now = current_time.load();
        // After the clock stepped back, waiting for it to pass the old write time again could
        // take as long as the step: the interval counts from the new time instead.
        if (now < last_write)
            last_write = now;
        // An interval of 0 or less turns timed writes off. With last_write 1000 and interval 60,
        // the write becomes due at 1061, not at 1060.
        bool due = interval > 0 && last_write + interval < now;
        // Taken before the write, so a request made while the file is written gets its own write.
        if (cachehelper_memory_dump.exchange(false))
            due = true;
        if (due) {
            cachehelper_write_file();
            last_write = current_time.load();
        }
        struct timespec deadline;
        qxtimespec(&deadline, 1, 0);
        pthread_mutex_lock(&cachehelper_cond_lock);
        // Tested again under the mutex, because the exit flag may have been set since the loop
        // condition was read; waiting then would delay shutdown until the deadline.
        if (!cachehelper_exit.load())
            pthread_cond_timedwait(&cachehelper_cond, &cachehelper_cond_lock, &deadline);
        pthread_mutex_unlock(&cachehelper_cond_lock);
    }
    rwl_readunlock(&cachehelper_thread_rwl);
    return nullptr;
}

// Starts the detached dumper; returns only once the thread holds cachehelper_thread_rwl.
int cachehelper_start_thread(void)
{
    rwlock_t start_lock;
    if (rwl_init(&start_lock) != 0)
        return 1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        rwl_destroy(&start_lock);
        return 1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, cachehelper_settings.thread_stacksize);
    // Held for the new thread, which releases it. If creation fails there is no such thread, so
    // the error path below has to release it.
    rwl_readlock(&start_lock);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, cachehelper_memory_dumper, &start_lock);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        rwl_readunlock(&start_lock);
        rwl_destroy(&start_lock);
        return 1;
    }
    // Blocks until the dumper has released start_lock. Only then may the lock be destroyed and
    // this stack frame left.
    rwl_writelock(&start_lock);
    rwl_writeunlock(&start_lock);
    rwl_destroy(&start_lock);
    return 0;
}

// Also the clean-up for a failed cachehelper_init, so it has to work with no thread running: the
// write lock is then free at once, and the broadcast is skipped if the condition was never
// initialised.
void cachehelper_terminate(void)
{
    qxlog_send(QXLOG_MESSAGE, "Cache Helper service stopping...\n");
    pthread_mutex_lock(&cachehelper_cond_lock);
    cachehelper_exit.store(true);
    if (cachehelper_cond_ready)
        pthread_cond_broadcast(&cachehelper_cond);
    pthread_mutex_unlock(&cachehelper_cond_lock);
    // The thread is detached and cannot be joined, so getting this write lock is the proof that it
    // has ended. cache_kill must come after it, or the dumper could still be using the cache.
    rwl_writelock(&cachehelper_thread_rwl);
    rwl_writeunlock(&cachehelper_thread_rwl);
    cache_kill();
    qxlog_send(QXLOG_MESSAGE, "Cache Helper service stopped successfully.\n");
    // Reset for a later start-up in the same process; a dumper started with the flag still true
    // would leave its loop at once.
    cachehelper_exit.store(false);
    cachehelper_memory_dump.store(false);
}

int cachehelper_init(void)
{
    qxlog_send(QXLOG_MESSAGE, "Cache Helper initializing...\n");
    const cachehelper_settings_t &s = cachehelper_settings;
    unsigned long settings = 0;
    if (s.disabled != 0)
        settings |= CACHE_DISABLED;
    if (s.dump_expired != 0)
        settings |= CACHE_DUMP_EXPIRED;
    if (s.dump_mastered != 0)
        settings |= CACHE_DUMP_MASTERED;
    if (s.lookup_expired != 0)
        settings |= CACHE_LOOKUP_EXPIRED;
    // When this fails nothing has been started yet, so the function returns without calling
    // cachehelper_terminate.
    if (cache_init(static_cast<size_t>(s.max_size), s.filename, settings) != 0) {
        qxlog_send(QXLOG_MESSAGE, "Cache Helper failed to initialize.\n");
        return -1;
    }
    if (s.asynchronous_load == 0)
        cachehelper_load_file();
    pthread_mutex_lock(&cachehelper_cond_lock);
    if (!cachehelper_cond_ready && qxcond_init(&cachehelper_cond) == 0)
        cachehelper_cond_ready = true;
    bool cond_ready = cachehelper_cond_ready;
    pthread_mutex_unlock(&cachehelper_cond_lock);
    if (!cond_ready || cachehelper_start_thread() != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to create cachehelper_memory_dumper thread\n", "cachehelper_init");
        cachehelper_terminate();
        return -1;
    }
    qxlog_send(QXLOG_MESSAGE, "Cache Helper initialized.\n");
    return 0;
}

}  // namespace

int32_t cachehelper_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db)
{
    (void)policy;
    (void)db;
    if (onStartup == 0)
        return 0;
    cachehelper_read_settings(config);
    if (cachehelper_settings.filename == nullptr) {
        // The default is copied to the heap so that the name can be released with free() whichever
        // way it was set.
        cachehelper_settings.filename = strdup(CACHEHELPER_DEFAULT_FILENAME);
        if (cachehelper_settings.filename == nullptr) {
            qxlog_send(QXLOG_ERROR, "Failed to create cachehelper filename\n");
            return 1;
        }
    }
    return cachehelper_init();
}

char *cachehelper_config_dump(configuration *config, QuorvexPolicy *policy)
{
    (void)config;
    (void)policy;
    const cachehelper_settings_t &s = cachehelper_settings;
    char *text = nullptr;
    // asprintf leaves the pointer undefined on failure, so that path returns nullptr and not
    // `text`.
    if (asprintf(&text,
                 "cache_thread_stacksize %zu\ncache_max_size %lld\ncache_lookup_expired %d\ncache_disabled %d\n"
                 "cache_asynchronous_load %d\ncache_filename %s\n",
                 s.thread_stacksize, s.max_size, s.lookup_expired, s.disabled, s.asynchronous_load,
                 cachehelper_filename_text()) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return text;
}

void cachehelper_config_terminate(int32_t onShutdown, QuorvexPolicy *policy)
{
    (void)policy;
    if (onShutdown == 0)
        return;
    // The file name is freed only after this call, since the dumper uses it in its log lines until
    // it ends.
    cachehelper_terminate();
    free(cachehelper_settings.filename);
    cachehelper_settings = cachehelper_settings_t{};
}

int cachehelper_signal_dump(void)
{
    // Requests made before the dumper takes the flag collapse into one write. The flag is set
    // without a broadcast, so the dumper sees it when its current wait ends.
    bool expected = false;
    return cachehelper_memory_dump.compare_exchange_strong(expected, true) ? 0 : 1;
}
