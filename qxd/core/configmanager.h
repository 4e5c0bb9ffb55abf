// Configuration manager: owns the active policy generation and the locks that guard it (policy
// lock, long-read lock), the command queue and the one manager thread that runs reloads and the
// other queued jobs that must not run alongside a reload, and the module "configmanager".
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "qxpolicy.h"

struct configuration;

// Defaults of the module's start-up-only settings.
#define CONFIGMANAGER_DEFAULT_THREAD_STACKSIZE 10485760
#define CONFIGMANAGER_DEFAULT_LISTMANAGER_DIRECTORY "../var/lib/lists"
// The configuration file read when the starter named none (the default of "-f").
#define CONFIGMANAGER_DEFAULT_CONF_FILE "../etc/qxd.conf"

// One queued command. The queue owns it from queueing until the manager takes it; then the
// manager frees a command nobody waits for, and a waited-for command is freed by its waiter.
typedef struct configmanager_command {
    char *action;                        // the command word (owned)
    char *parm1;                         // owned, each may be null
    char *parm2;
    char *parm3;
    char *parm4;
    time_t time;                         // current_time when queued
    struct configmanager_command *next;  // next in the queue
    int32_t wait;                        // 1 when a caller waits for the command to finish
    pthread_mutex_t wait_lock;           // wait_lock, wait_cond and done: only when wait is 1
    pthread_cond_t wait_cond;
    int32_t done;                        // set under wait_lock once run, or dropped at shutdown
} configmanager_command;

// Set by the worker's SIGUSR2 handler (lock-free store), cleared by the one-second reload task
// that then queues "reloadall".
extern std::atomic<int32_t> configmanager_reloadall;

// Start-up-only settings, read by the module's first-load initialize.
extern size_t configmanager_thread_stacksize;
// The directory of the list files (heap text, freed at shutdown); null before the first load.
// Written only by the first load and the shutdown, read by list loads.
extern char *configmanager_listmanager_directory;

// ---- Start and stop (worker start-up and shutdown) ----

// The file every load reads (copied); CONFIGMANAGER_DEFAULT_CONF_FILE until set. Called by the
// starter before configmanager_initialize. 0, or 1 when memory fails (the old name stays).
int configmanager_set_conf_file(const char *filename);
// First load and manager thread; 0, or 1 on failure (nothing stays active then).
int configmanager_initialize(void);
// Stops the thread (waiters of queued commands are woken) and frees the active policy with the
// on-shutdown flag set.
void configmanager_terminate(void);

// ---- The active policy ----

// Loads the configuration file again and installs the result; 0, or 1 when the load failed (the
// active policy stays in service). Runs on the manager thread.
int configmanager_reload(void);
// Installs policy (may be null) and returns the one it replaced, which the caller frees. When
// the locks cannot be taken the given policy is returned, not installed.
QuorvexPolicy *configmanager_set(QuorvexPolicy *policy);

// Readers: take the policy, use it, give the same pointer back; never keep it afterwards.
// The active policy with the read lock held, or null (lock not held).
QuorvexPolicy *configmanager_policy_readlock(void);
void configmanager_policy_readunlock(QuorvexPolicy *policy);
// Turn the caller's read hold into the write hold and back (for changes made in place to the
// active policy); the results of rwl_upgrade / rwl_downgrade. While an upgrade waits the read
// hold is given up, so re-check what was read before it.
int configmanager_policy_upgrade(QuorvexPolicy *policy);
int configmanager_policy_downgrade(QuorvexPolicy *policy);
// 1 when an active policy exists, else 0.
int configmanager_policy_ready(void);

// No swap happens while the long-read lock is held. Lock order: the long-read lock first, then
// the policy lock; a thread holding the policy read lock must not take the long-read lock.
// 0, or the platform error number.
int configmanager_long_read_begin(void);
int configmanager_long_read_end(void);

// ---- The command queue ----

// configmanager_queue_command_wait with wait 0.
int configmanager_queue_command(const char *action, const char *parm1, const char *parm2, const char *parm3,
                                const char *parm4);
// Queues a command for the manager thread; parameters may be null. Without wait, a queued
// command with the same action and every parameter given here equal makes this one ignored.
// With wait the command goes to the front and the call returns once it has run (or was dropped
// at shutdown). 0 when queued or ignored, -1 when the queue lock or memory fails.
int configmanager_queue_command_wait(const char *action, const char *parm1, const char *parm2, const char *parm3,
                                     const char *parm4, int32_t wait);

// Manager side: the next command (waits while the queue is empty), or null at exit.
configmanager_command *configmanager_command_get(void);
// Finishes a command taken from the queue: frees it, or hands a waited-for one back to its waiter.
void configmanager_reload_command_free(configmanager_command *command);

// The one-second cron task: turns a set reload flag into a queued "reloadall".
void configmanager_reloadall_task_func(void *data);

// ---- Commands served by other subsystems ----

// Calls of subsystems that register themselves when they start. A null entry means the service is
// not available: its command is logged as an unknown command and dropped ("loadmasterlist" then
// only reloads). Set before queueing such commands; configmanager_set_hooks(nullptr) clears all.
typedef struct configmanager_hooks {
    void (*masterlist_reload_set)(void);  // "loadmasterlist": the next load re-reads the list files
    int (*qxlam_serialize)(void);         // "qxlamsave"
    int (*qxlam_add_ip)(const char *address, const char *group, const char *user, int32_t ttl);  // "qxlamadd"
    int (*disablelist_clean)(int32_t cleantime);  // "disableclean"
    int (*groupclient_module_update)(void);      // "groupclientupdate"
} configmanager_hooks;

void configmanager_set_hooks(const configmanager_hooks *hooks);
// Changes entries of the table in place under its lock, leaving the others as they are: each
// service sets its own entry when it starts and clears it when it stops.
void configmanager_edit_hooks(void (*edit)(configmanager_hooks *hooks));

// ---- The module "configmanager" ----

int32_t configmanager_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *configmanager_config_dump(configuration *config, QuorvexPolicy *policy);
void configmanager_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- For tests ----

// Commands waiting in the queue (not yet taken by the manager).
size_t configmanager_queue_count(void);
// After a terminate: the queue open and no stop asked, as in a process that never started the
// manager (commands queue and wait).
void configmanager_queue_reopen(void);
