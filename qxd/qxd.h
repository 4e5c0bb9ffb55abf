// Process-wide start-up state of the qxd program: the launcher's settings from the command line,
// the worker's exit flag, and the worker's life cycle (signal handlers, start-up, main loop,
// orderly shutdown and the start-and-stop self-test). The launcher and the watchdog live in
// main.cpp; everything here is shared with the modules of the daemon.
#pragma once

#include <signal.h>
#include <time.h>

#include <atomic>

#define QXD_PROGRAM_NAME "qxd"
#define QXD_DEFAULT_USER "nobody"
#define QXD_DEFAULT_CONF_FILE "../etc/qxd.conf"
#define QXD_DEFAULT_PID_FILE "../var/run/qxd.pid"
#define QXD_VERSION_TEXT "Quorvex Policy Server 6.3.3 64-bit Build: "

// Launcher settings (-u, -f, -p, -n). Set once by the launcher before any thread starts and
// read-only afterwards; the texts are never freed.
extern const char *main_user;
extern const char *main_conf_file;  // the file every load reads
extern const char *main_pid_file;
extern int main_nodeamon;

// The worker's exit flag: set by SIGTERM and SIGINT, read by the main loop.
extern std::atomic<int> init_exit;

// Worker's signal handlers: SIGTERM/SIGINT stop, SIGUSR1 rotates the logs, SIGUSR2 schedules a
// reload, SIGHUP is caught and ignored, SIGPIPE ignored, SIGCHLD ignored. Then unblocks the
// signals of init_signal_held_set. 0, or 1 when a handler cannot be installed.
int init_signal_handler(void);
// SIGHUP, SIGUSR1 and SIGUSR2: a fresh worker keeps them blocked from the fork until its
// handlers are installed, since their default action would end it.
void init_signal_held_set(sigset_t *set);
// Signal handlers, then module table, time service and configuration manager. 0, or 1 on failure
// (whatever had been started is stopped again).
int init_startup(void);
// Orderly shutdown of everything init_startup started.
void init_shutdown(void);
// Start-up, then one-second sleeps until the exit flag is set, then the shutdown. A failed
// start-up ends the process with status 255 after one second.
void init_monitor(void);
// The one second a worker waits after a failed start-up; signals other than a stop (the exit
// flag) do not shorten it.
void init_failed_start_pause(void);
// Start-up and shutdown once in the calling process; prints "Memory State:". Always 0.
int test_start(void);

// Watchdog restart pacing: a worker that ended within QXD_RESTART_QUICK_END seconds of its start
// is restarted after a pause of *next seconds, and *next doubles up to QXD_RESTART_PAUSE_MAX; a
// worker that ran longer is restarted at once and *next goes back to 1. Returns the pause.
#define QXD_RESTART_QUICK_END 10
#define QXD_RESTART_PAUSE_MAX 60
unsigned main_restart_pause(time_t lifetime, unsigned *next);

// "Quorvex Policy Server 6.3.3 64-bit Build: <date> <time>\n": one text for the command line and
// the remote-administration version command, so both name the same build.
const char *version_line(void);
// version_line on standard output.
void version_display(void);
// The usage text with the invocation name, then the version text, on standard output.
void version_display_usage(const char *progname);
