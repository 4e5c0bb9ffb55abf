// The worker's life cycle: its signal handlers, the ordered start-up of the module table, the
// time service and the configuration manager, the one-second main loop, the orderly shutdown and
// the start-and-stop self-test. Owns the launcher's settings and the worker's exit flag.
#include "qxd.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "config.h"
#include "configmanager.h"
#include "libirq.h"
#include "logger_local_ng.h"
#include "modules.h"
#include "qxlog.h"
#include "qxtime.h"
#include "rwlock.h"

const char *main_user = QXD_DEFAULT_USER;
const char *main_conf_file = QXD_DEFAULT_CONF_FILE;
const char *main_pid_file = QXD_DEFAULT_PID_FILE;
int main_nodeamon = 0;

std::atomic<int> init_exit{0};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers store to std::atomic<int>");
static_assert(std::atomic<int32_t>::is_always_lock_free, "signal handlers store to std::atomic<int32_t>");

namespace {

// Runs in signal context: lock-free stores only.
void init_signal_catch(int sig)
{
    switch (sig) {
    case SIGTERM:
    case SIGINT:
        init_exit.store(1);
        break;
    case SIGUSR1:
        qxlog_force_rotate.store(1);
        logger_local_ng_force_rotate.store(1);
        break;
    case SIGUSR2:
        configmanager_reloadall.store(1);
        break;
    default:  // SIGHUP: caught so that it does not end the worker
        break;
    }
}

int init_signal_set(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Restarting keeps the modules' blocking calls from failing with EINTR on every signal.
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : 1;
}

}  // namespace

int init_signal_handler(void)
{
    struct Row {
        int sig;
        void (*handler)(int);
    };
    static const Row rows[] = {
        {SIGTERM, init_signal_catch}, {SIGINT, init_signal_catch}, {SIGUSR1, init_signal_catch},
        {SIGUSR2, init_signal_catch}, {SIGHUP, init_signal_catch}, {SIGPIPE, SIG_IGN},
        {SIGCHLD, SIG_IGN},
    };
    int failed = 0;
    for (const Row &row : rows)
        failed |= init_signal_set(row.sig, row.handler);
    sigset_t held;
    init_signal_held_set(&held);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    return failed;
}

void init_signal_held_set(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(set, sig);
}

int init_startup(void)
{
    init_signal_handler();
    // Interrupt affinity is optional: a machine without the interrupts table still runs.
    libirq_init(nullptr);
    if (init_modules_load() != 0) {
        libirq_terminate();
        return 1;
    }
    if (qxtime_initialize() != 0) {
        init_modules_unload();
        libirq_terminate();
        return 1;
    }
    if (configmanager_set_conf_file(main_conf_file) != 0 || configmanager_initialize() != 0) {
        qxtime_terminate();
        init_modules_unload();
        libirq_terminate();
        return 1;
    }
    set_qxdstartuptime();
    return 0;
}

void init_shutdown(void)
{
    qxlog_send(QXLOG_MESSAGE, "Shutdown in progress...\n");
    init_exit.store(1);
    rwl_print();
    configmanager_terminate();
    config_persistant_terminate();
    qxtime_terminate();
    init_modules_unload();
    libirq_terminate();
    init_exit.store(0);
}

void init_failed_start_pause(void)
{
    // On the monotonic clock: a rotation or reload asked meanwhile wakes the wait without
    // shortening it, as sleep() would.
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    while (init_exit.load() == 0 &&
           clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void init_monitor(void)
{
    if (init_startup() != 0) {
        // The pause keeps a worker whose load fails at once from restarting in a tight loop.
        init_failed_start_pause();
        init_exit.store(1);
        exit(255);
    }
    while (init_exit.load() == 0)
        sleep(1);
    init_shutdown();
}

int test_start(void)
{
    if (init_startup() != 0) {
        printf("Memory State:\n");
        return 1;
    }
    qxlog_send(QXLOG_DEBUG, "Memory After Startup initializes and terminates:\n");
    init_shutdown();
    printf("Memory State:\n");
    return 0;
}

unsigned main_restart_pause(time_t lifetime, unsigned *next)
{
    if (*next < 1)
        *next = 1;
    if (lifetime >= QXD_RESTART_QUICK_END) {
        *next = 1;
        return 0;
    }
    unsigned pause = *next;
    *next = pause >= QXD_RESTART_PAUSE_MAX / 2 ? QXD_RESTART_PAUSE_MAX : pause * 2;
    return pause;
}

const char *version_line(void)
{
    return QXD_VERSION_TEXT __DATE__ " " __TIME__ "\n";
}

void version_display(void)
{
    fputs(version_line(), stdout);
}

void version_display_usage(const char *progname)
{
    printf("Usage: %s -u user [-f configfile] [-p pidfile] [-n]\n", progname);
    printf("\t -h display usage\n");
    printf("\t -n stay in foreground\n");
    printf("\t -v display version\n");
    printf("\t -u user to change to [Recommended: nobody]\n");
    printf("\t -f config file [Default: ../etc/qxd.conf]\n");
    printf("\t -p pid file [Default: ../var/run/qxd.pid]\n");
    printf("\n");
    version_display();
}
