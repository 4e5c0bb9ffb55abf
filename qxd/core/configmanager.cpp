// Configuration manager: the active policy generation behind the policy lock, the long-read lock,
// the command queue and the manager thread that runs every reload and the other queued jobs one at
// a time, and the module "configmanager" (thread stack size, list directory, the reload cron task).
#include "configmanager.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>

#include "config.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxtime.h"
#include "rwlock.h"
#include "stats_qxd.h"

// ---- Settings ----

size_t configmanager_thread_stacksize = CONFIGMANAGER_DEFAULT_THREAD_STACKSIZE;
char *configmanager_listmanager_directory = nullptr;

std::atomic<int32_t> configmanager_reloadall{0};

namespace {

// ---- State ----

// The active policy: changed only under the write hold of configmanager_rwl, read under a hold.
QuorvexPolicy *configmanager_policy = nullptr;
rwlock_t configmanager_rwl = RWL_INITIALIZER;
// Every request takes the policy lock: its readers must not share one count. Spread before any
// thread runs, so also where the manager is not started (in-process use). Without the slots (no
// memory) the lock still works, only slower.
const int configmanager_rwl_spread = rwl_spread(&configmanager_rwl);
// Held across several read holds by code that must see one generation; the swap takes it first.
pthread_mutex_t configmanager_long_read_lock = PTHREAD_MUTEX_INITIALIZER;

// The queue; every field below is guarded by configmanager_queue_lock.
pthread_mutex_t configmanager_queue_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t configmanager_queue_cond = PTHREAD_COND_INITIALIZER;  // never used in a timed wait
configmanager_command *configmanager_command_queue = nullptr;
// Set from the start of a stop until the next start: nothing would ever run a command queued then,
// and a caller waiting for it would hang (for instance a remote-administration worker ended by a
// module terminate during the shutdown), so such commands are dropped at once.
bool configmanager_queue_closed = false;

std::atomic<int32_t> configmanager_exit{0};
// Held for reading by the manager thread while it lives; the stop takes it for writing.
rwlock_t configmanager_thread_lock = RWL_INITIALIZER;
std::atomic<bool> configmanager_thread_running{false};

// Module state, touched only by start-up loads and the shutdown.
CronTaskPtr configmanager_reload_task = nullptr;

std::mutex configmanager_conf_file_lock;
std::string configmanager_conf_file = CONFIGMANAGER_DEFAULT_CONF_FILE;

std::mutex configmanager_hooks_lock;
configmanager_hooks configmanager_hook_table = {};

// The opaque db handle of every load: modules only pass it on.
int configmanager_db_placeholder;

void *configmanager_db(void)
{
    return &configmanager_db_placeholder;
}

// A copy of the configuration file name; false when memory fails.
bool configmanager_conf_file_copy(std::string &out)
{
    std::lock_guard<std::mutex> guard(configmanager_conf_file_lock);
    try {
        out = configmanager_conf_file;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return false;
    }
    return true;
}

configmanager_hooks configmanager_hooks_get(void)
{
    std::lock_guard<std::mutex> guard(configmanager_hooks_lock);
    return configmanager_hook_table;
}

// ---- Commands ----

void configmanager_command_delete(configmanager_command *command)
{
    free(command->action);
    free(command->parm1);
    free(command->parm2);
    free(command->parm3);
    free(command->parm4);
    delete command;
}

// Two parameters agree when the new command leaves it out or both hold the same text.
bool configmanager_parm_matches(const char *queued, const char *given)
{
    if (given == nullptr)
        return true;
    return queued != nullptr && strcmp(queued, given) == 0;
}

// Called with the queue lock held.
bool configmanager_queue_has_duplicate(const char *action, const char *parm1, const char *parm2, const char *parm3,
                                       const char *parm4)
{
    for (const configmanager_command *c = configmanager_command_queue; c != nullptr; c = c->next) {
        if (strcmp(c->action, action) == 0 && configmanager_parm_matches(c->parm1, parm1) &&
            configmanager_parm_matches(c->parm2, parm2) && configmanager_parm_matches(c->parm3, parm3) &&
            configmanager_parm_matches(c->parm4, parm4))
            return true;
    }
    return false;
}

// A copy of text, or null for null; *failed is set when memory fails.
char *configmanager_copy(const char *text, bool *failed)
{
    if (text == nullptr)
        return nullptr;
    char *copy = strdup(text);
    if (copy == nullptr)
        *failed = true;
    return copy;
}

configmanager_command *configmanager_command_create(const char *action, const char *parm1, const char *parm2,
                                                    const char *parm3, const char *parm4, int32_t wait)
{
    configmanager_command *command = new (std::nothrow) configmanager_command{};
    if (command == nullptr)
        return nullptr;
    bool failed = false;
    command->action = configmanager_copy(action, &failed);
    command->parm1 = configmanager_copy(parm1, &failed);
    command->parm2 = configmanager_copy(parm2, &failed);
    command->parm3 = configmanager_copy(parm3, &failed);
    command->parm4 = configmanager_copy(parm4, &failed);
    command->time = current_time.load();
    command->wait = wait ? 1 : 0;
    if (!failed && command->wait) {
        if (pthread_mutex_init(&command->wait_lock, nullptr) != 0) {
            failed = true;
            command->wait = 0;  // nothing to destroy
        } else if (qxcond_init(&command->wait_cond) != 0) {
            pthread_mutex_destroy(&command->wait_lock);
            failed = true;
            command->wait = 0;
        }
    }
    if (failed) {
        configmanager_command_delete(command);
        return nullptr;
    }
    return command;
}

void configmanager_log_unknown(const configmanager_command *command)
{
    qxlog_send(QXLOG_DEBUG, "configmanager_manager: unknown command '%s' added to que\n", command->action);
}

// Runs one command on the manager thread. Services that are not available are reported as an
// unknown command, as for any other action nobody serves.
void configmanager_run(const configmanager_command *command)
{
    const char *action = command->action;
    configmanager_hooks hooks = configmanager_hooks_get();

    if (strcmp(action, "reloadall") == 0 || strcmp(action, "reloadgroup") == 0 ||
        strcmp(action, "loadtldlist") == 0) {
        configmanager_reload();
    } else if (strcmp(action, "loadmasterlist") == 0) {
        // Without a list service there are no file lists to re-read; the reload still runs.
        if (hooks.masterlist_reload_set != nullptr)
            hooks.masterlist_reload_set();
        configmanager_reload();
    } else if (strcmp(action, "qxlamsave") == 0) {
        if (hooks.qxlam_serialize == nullptr)
            configmanager_log_unknown(command);
        else
            hooks.qxlam_serialize();
    } else if (strcmp(action, "qxlamadd") == 0) {
        if (command->parm1 == nullptr || command->parm2 == nullptr || command->parm3 == nullptr)
            return;
        if (hooks.qxlam_add_ip == nullptr)
            configmanager_log_unknown(command);
        else
            hooks.qxlam_add_ip(command->parm1, command->parm2, command->parm3, 0);
    } else if (strcmp(action, "disableclean") == 0) {
        if (hooks.disablelist_clean == nullptr)
            configmanager_log_unknown(command);
        else
            hooks.disablelist_clean(static_cast<int32_t>(current_time.load()));
    } else if (strcmp(action, "groupclientupdate") == 0) {
        if (hooks.groupclient_module_update == nullptr)
            configmanager_log_unknown(command);
        else
            hooks.groupclient_module_update();
    } else {
        configmanager_log_unknown(command);
    }
}

// Finishes every command still queued; called with the queue lock held.
void configmanager_queue_drain_locked(void)
{
    while (configmanager_command_queue != nullptr) {
        configmanager_command *command = configmanager_command_queue;
        configmanager_command_queue = command->next;
        command->next = nullptr;
        configmanager_reload_command_free(command);
    }
}

void *configmanager_manager(void *handshake)
{
    rwl_readlock(&configmanager_thread_lock);
    rwl_readunlock(static_cast<rwlock_t *>(handshake));

    while (!configmanager_exit.load()) {
        configmanager_command *command = configmanager_command_get();
        if (command == nullptr)
            continue;
        configmanager_run(command);
        configmanager_reload_command_free(command);
    }

    pthread_mutex_lock(&configmanager_queue_lock);
    configmanager_queue_drain_locked();
    pthread_mutex_unlock(&configmanager_queue_lock);
    configmanager_thread_running.store(false);
    rwl_readunlock(&configmanager_thread_lock);
    return nullptr;
}

// The start handshake with the manager's own stack size: returns once the thread holds its
// liveness lock. 0, or 1 when the thread cannot be created.
int configmanager_thread_start(void)
{
    configmanager_thread_running.store(true);
    pthread_t thread;
    if (qxtime_start_detached_stack(&thread, configmanager_manager, configmanager_thread_stacksize) != 0) {
        configmanager_thread_running.store(false);
        return 1;
    }
    return 0;
}

void configmanager_queue_set_closed(bool closed)
{
    pthread_mutex_lock(&configmanager_queue_lock);
    configmanager_queue_closed = closed;
    pthread_mutex_unlock(&configmanager_queue_lock);
}

}  // namespace

// ---- Start and stop ----

int configmanager_set_conf_file(const char *filename)
{
    if (filename == nullptr)
        return 1;
    std::lock_guard<std::mutex> guard(configmanager_conf_file_lock);
    try {
        configmanager_conf_file = filename;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    return 0;
}

void configmanager_set_hooks(const configmanager_hooks *hooks)
{
    std::lock_guard<std::mutex> guard(configmanager_hooks_lock);
    configmanager_hook_table = hooks != nullptr ? *hooks : configmanager_hooks{};
}

void configmanager_edit_hooks(void (*edit)(configmanager_hooks *hooks))
{
    if (edit == nullptr)
        return;
    std::lock_guard<std::mutex> guard(configmanager_hooks_lock);
    edit(&configmanager_hook_table);
}

int configmanager_initialize(void)
{
    // A second start would run start-up loads and shutdown terminates over a live generation.
    if (configmanager_policy_ready() || configmanager_thread_running.load()) {
        qxlog_send(QXLOG_DEBUG, "config_init: policy already existed on init\n");
        return 1;
    }

    std::string filename;
    if (!configmanager_conf_file_copy(filename))
        return 1;
    QuorvexPolicy *policy = qxpolicy_load(filename.c_str(), configmanager_db(), 1);
    if (policy == nullptr) {
        qxlog_send(QXLOG_MESSAGE, "Could not load configuration, refer to log for exact error.\n");
        return 1;
    }

    QuorvexPolicy *previous = configmanager_set(policy);
    if (previous != nullptr) {
        qxlog_send(QXLOG_DEBUG, "config_init: policy already existed on init\n");
        qxpolicy_free(previous, 1);
        if (previous != policy) {
            // Not reached after the check above; nothing may stay active on failure.
            QuorvexPolicy *installed = configmanager_set(nullptr);
            if (installed != nullptr)
                qxpolicy_free(installed, 1);
        }
        return 1;
    }

    configmanager_exit.store(0);
    configmanager_queue_set_closed(false);
    if (configmanager_thread_start() != 0) {
        qxlog_send(QXLOG_ERROR, "Configuration Manager failed to start.\n");
        configmanager_queue_set_closed(true);
        QuorvexPolicy *active = configmanager_set(nullptr);
        if (active != nullptr)
            qxpolicy_free(active, 1);
        return 1;
    }
    qxlog_send(QXLOG_MESSAGE, "Configuration Manager started successfully.\n");
    return 0;
}

void configmanager_terminate(void)
{
    qxlog_send(QXLOG_MESSAGE, "Configuration Manager service stopping...\n");

    configmanager_exit.store(1);
    pthread_mutex_lock(&configmanager_queue_lock);
    configmanager_queue_closed = true;
    pthread_cond_broadcast(&configmanager_queue_cond);
    pthread_mutex_unlock(&configmanager_queue_lock);

    rwl_writelock(&configmanager_thread_lock);
    rwl_writeunlock(&configmanager_thread_lock);

    // Commands queued before any thread ran: their waiters are woken too.
    pthread_mutex_lock(&configmanager_queue_lock);
    configmanager_queue_drain_locked();
    pthread_mutex_unlock(&configmanager_queue_lock);

    QuorvexPolicy *active = configmanager_set(nullptr);
    // The manager is stopped once its thread has ended and no policy is in service. Said before
    // the policy is freed: freeing it at shutdown closes the diagnostic logs, and the line would
    // otherwise never reach them.
    qxlog_send(QXLOG_MESSAGE, "Configuration Manager stopped successfully.\n");
    if (active != nullptr)
        qxpolicy_free(active, 1);

    configmanager_exit.store(0);
}

// ---- The active policy ----

int configmanager_reload(void)
{
    std::string filename;
    if (!configmanager_conf_file_copy(filename))
        return 1;
    QuorvexPolicy *policy = qxpolicy_load(filename.c_str(), configmanager_db(), 0);
    if (policy == nullptr)
        return 1;
    QuorvexPolicy *previous = configmanager_set(policy);
    if (previous == policy) {
        // The swap failed and handed the new generation back: the old one stays in service.
        qxpolicy_free(policy, 0);
        return 1;
    }
    if (previous != nullptr)
        qxpolicy_free(previous, 0);
    return 0;
}

QuorvexPolicy *configmanager_set(QuorvexPolicy *policy)
{
    if (pthread_mutex_lock(&configmanager_long_read_lock) != 0) {
        qxlog_send(QXLOG_ERROR, "configmanager_set: could not set long read lock failed\n");
        return policy;
    }
    if (rwl_writelock(&configmanager_rwl) != 0) {
        qxlog_send(QXLOG_ERROR, "configmanager_set: could not set configuration write lock failed\n");
        pthread_mutex_unlock(&configmanager_long_read_lock);
        return policy;
    }
    QuorvexPolicy *previous = configmanager_policy;
    configmanager_policy = policy;
    if (policy != nullptr) {
        policy->active = 1;
        stats_qxd_copy_load_vars();
    }
    rwl_writeunlock(&configmanager_rwl);
    pthread_mutex_unlock(&configmanager_long_read_lock);
    return previous;
}

QuorvexPolicy *configmanager_policy_readlock(void)
{
    if (rwl_readlock(&configmanager_rwl) != 0) {
        qxlog_send(QXLOG_ERROR, "configmanager_policy_readlock: could not aquire configuration read lock.\n");
        return nullptr;
    }
    QuorvexPolicy *policy = configmanager_policy;
    if (policy == nullptr)
        rwl_readunlock(&configmanager_rwl);
    return policy;
}

void configmanager_policy_readunlock(QuorvexPolicy *policy)
{
    if (policy == nullptr) {
        qxlog_send(QXLOG_ERROR, "configmanager_policy_readunlock: tried to release a null policy\n");
        return;
    }
    // The hold keeps the active pointer from changing, so this comparison is stable.
    if (policy != configmanager_policy)
        qxlog_send(QXLOG_ERROR, "configmanager_policy_readunlock: tried to release an invalid configuration.\n");
    rwl_readunlock(&configmanager_rwl);
}

int configmanager_policy_upgrade(QuorvexPolicy * /*policy*/)
{
    return rwl_upgrade(&configmanager_rwl);
}

int configmanager_policy_downgrade(QuorvexPolicy * /*policy*/)
{
    return rwl_downgrade(&configmanager_rwl);
}

int configmanager_policy_ready(void)
{
    if (rwl_readlock(&configmanager_rwl) != 0)
        return 0;
    int ready = configmanager_policy != nullptr ? 1 : 0;
    rwl_readunlock(&configmanager_rwl);
    return ready;
}

int configmanager_long_read_begin(void)
{
    return pthread_mutex_lock(&configmanager_long_read_lock);
}

int configmanager_long_read_end(void)
{
    return pthread_mutex_unlock(&configmanager_long_read_lock);
}

// ---- The command queue ----

int configmanager_queue_command(const char *action, const char *parm1, const char *parm2, const char *parm3,
                                const char *parm4)
{
    return configmanager_queue_command_wait(action, parm1, parm2, parm3, parm4, 0);
}

int configmanager_queue_command_wait(const char *action, const char *parm1, const char *parm2, const char *parm3,
                                     const char *parm4, int32_t wait)
{
    if (action == nullptr) {
        qxlog_send(QXLOG_DEBUG, "configmanager_queue_command: ignored NULL command\n");
        return 0;
    }
    if (pthread_mutex_lock(&configmanager_queue_lock) != 0)
        return -1;
    if (configmanager_queue_closed) {
        pthread_mutex_unlock(&configmanager_queue_lock);
        return 0;
    }
    if (!wait && configmanager_queue_has_duplicate(action, parm1, parm2, parm3, parm4)) {
        qxlog_send(QXLOG_DEBUG, "configmanager_queue_command: ignored command '%s', qued command exists\n", action);
        pthread_mutex_unlock(&configmanager_queue_lock);
        return 0;
    }

    configmanager_command *command = configmanager_command_create(action, parm1, parm2, parm3, parm4, wait);
    if (command == nullptr) {
        pthread_mutex_unlock(&configmanager_queue_lock);
        qxlog_memory_error();
        return -1;
    }

    // Once the queue lock goes, a command nobody waits for may already be run and freed.
    const bool waiting = command->wait != 0;
    if (waiting) {
        // Runs next.
        command->next = configmanager_command_queue;
        configmanager_command_queue = command;
        // Taken before the queue lock goes, so the manager cannot finish it before we wait.
        pthread_mutex_lock(&command->wait_lock);
    } else {
        configmanager_command **tail = &configmanager_command_queue;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = command;
    }
    pthread_cond_signal(&configmanager_queue_cond);
    pthread_mutex_unlock(&configmanager_queue_lock);

    if (waiting) {
        while (!command->done)
            pthread_cond_wait(&command->wait_cond, &command->wait_lock);
        pthread_mutex_unlock(&command->wait_lock);
        pthread_mutex_destroy(&command->wait_lock);
        pthread_cond_destroy(&command->wait_cond);
        configmanager_command_delete(command);
    }
    return 0;
}

configmanager_command *configmanager_command_get(void)
{
    pthread_mutex_lock(&configmanager_queue_lock);
    while (configmanager_command_queue == nullptr && !configmanager_exit.load())
        pthread_cond_wait(&configmanager_queue_cond, &configmanager_queue_lock);
    configmanager_command *command = nullptr;
    if (configmanager_command_queue != nullptr && !configmanager_exit.load()) {
        command = configmanager_command_queue;
        configmanager_command_queue = command->next;
        command->next = nullptr;
    }
    pthread_mutex_unlock(&configmanager_queue_lock);
    return command;
}

void configmanager_reload_command_free(configmanager_command *command)
{
    if (command == nullptr)
        return;
    if (!command->wait) {
        configmanager_command_delete(command);
        return;
    }
    // From the unlock on the command belongs to its waiter.
    pthread_mutex_lock(&command->wait_lock);
    command->done = 1;
    pthread_cond_signal(&command->wait_cond);
    pthread_mutex_unlock(&command->wait_lock);
}

void configmanager_reloadall_task_func(void * /*data*/)
{
    if (configmanager_reloadall.exchange(0) == 0)
        return;
    // Ended with a line feed, unlike its historical form, so the next log line keeps its own line.
    qxlog_send(QXLOG_MESSAGE, "Signal to reload database set.  Scheduling reload.\n");
    configmanager_queue_command("reloadall", nullptr, nullptr, nullptr, nullptr);
}

// ---- The module "configmanager" ----

int32_t configmanager_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy * /*policy*/,
                                        void * /*db*/)
{
    if (!onstartup)
        return 0;

    size_t stacksize = CONFIGMANAGER_DEFAULT_THREAD_STACKSIZE;
    if (config_parse_thread_stacksize(config, "configmanager", &stacksize) != 0)
        stacksize = CONFIGMANAGER_DEFAULT_THREAD_STACKSIZE;
    configmanager_thread_stacksize = stacksize;

    char *directory = nullptr;
    if (config_parse_string(config, "listmanager_directory", &directory) != 0 || directory == nullptr) {
        free(directory);
        directory = strdup(CONFIGMANAGER_DEFAULT_LISTMANAGER_DIRECTORY);
        if (directory == nullptr) {
            qxlog_memory_error();
            return 1;
        }
    }
    free(configmanager_listmanager_directory);
    configmanager_listmanager_directory = directory;

    // A second start-up load replaces the task of the first.
    if (configmanager_reload_task != nullptr)
        del_cron_task(configmanager_reload_task);
    configmanager_reload_task = add_cron_task(1, configmanager_reloadall_task_func, nullptr);
    if (configmanager_reload_task == nullptr)
        qxlog_send(QXLOG_ERROR, "Failed to add reload cron task in configmanager\n");
    return 0;
}

char *configmanager_config_dump(configuration * /*config*/, QuorvexPolicy * /*policy*/)
{
    const char *directory = configmanager_listmanager_directory != nullptr
                                ? configmanager_listmanager_directory
                                : CONFIGMANAGER_DEFAULT_LISTMANAGER_DIRECTORY;
    char *text = nullptr;
    if (asprintf(&text, "configmanager_thread_stacksize %zu\nlistmanager_directory %s\n",
                 configmanager_thread_stacksize, directory) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return text;
}

void configmanager_config_terminate(int32_t onshutdown, QuorvexPolicy * /*policy*/)
{
    if (!onshutdown)
        return;
    if (configmanager_reload_task != nullptr) {
        del_cron_task(configmanager_reload_task);
        configmanager_reload_task = nullptr;
    }
    free(configmanager_listmanager_directory);
    configmanager_listmanager_directory = nullptr;
}

void configmanager_queue_reopen(void)
{
    configmanager_exit.store(0);
    configmanager_queue_set_closed(false);
}

size_t configmanager_queue_count(void)
{
    pthread_mutex_lock(&configmanager_queue_lock);
    size_t count = 0;
    for (const configmanager_command *c = configmanager_command_queue; c != nullptr; c = c->next)
        count++;
    pthread_mutex_unlock(&configmanager_queue_lock);
    return count;
}
