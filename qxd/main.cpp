// The qxd program: the launcher reads the command line and checks the environment, then either
// runs the worker in the foreground (-n) or leaves a watchdog in the background that starts the
// worker and starts it again whenever it dies. The worker drops root to the configured user,
// keeping CAP_NET_ADMIN and CAP_NET_RAW, and runs the life cycle of qxd.cpp.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <mysql.h>

#include <atomic>
#include <vector>

#include "config.h"
#include "qxd.h"
#include "qxnet.h"

namespace {

// Watchdog state, written by its signal handlers (lock-free atomics) and its main loop.
std::atomic<pid_t> main_childPid{0};
std::atomic<int> main_stoploop{0};
std::atomic<int> main_child_ended{0};

static_assert(std::atomic<pid_t>::is_always_lock_free, "signal handlers use std::atomic<pid_t>");

time_t main_monotonic_seconds(void)
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Registers one persistent configuration line; the command line's settings win over the file's.
void main_add_persistent(const char *line)
{
    char *copy = strdup(line);
    if (copy == nullptr || config_persistant_add_line(copy) != 0) {
        free(copy);
        fprintf(stderr, "Could not register the setting '%s'\n", line);
        exit(1);
    }
}

void main_write_pid(const char *filename, pid_t pid)
{
    // Written as root into a directory others may write to: never follow a planted link.
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char text[32];
    int len = snprintf(text, sizeof(text), "%ld", static_cast<long>(pid));
    if (len > 0 && write(fd, text, static_cast<size_t>(len)) < 0) {
        // An unwritable pid file is passed over, as an unopenable one is.
    }
    close(fd);
}

// 0 with the user's ids; 1 when the user does not exist or cannot be read.
int main_find_user(const char *user, uid_t *uid, gid_t *gid)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 4096;
    for (;;) {
        std::vector<char> buffer(size);
        struct passwd pw {};
        struct passwd *found = nullptr;
        int rc = getpwnam_r(user, &pw, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (rc != 0 || found == nullptr)
            return 1;
        *uid = pw.pw_uid;
        *gid = pw.pw_gid;
        return 0;
    }
}

// Root must never go on with root's rights or groups when the switch is refused; any other user
// keeps its own identity and goes on.
void main_switch_user(const char *user, uid_t uid, gid_t gid)
{
    const bool root = geteuid() == 0;
    if (uid != 0)
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (root && setgroups(0, nullptr) != 0) {
        printf("Could not drop supplementary groups for user '%s': %s\n", user, strerror(errno));
        exit(1);
    }
    if (setgid(gid) != 0 && root) {
        printf("Could not set group id %u for user '%s': %s\n", static_cast<unsigned>(gid), user, strerror(errno));
        exit(1);
    }
    if (setuid(uid) != 0 && root) {
        printf("Could not set user id %u for user '%s': %s\n", static_cast<unsigned>(uid), user, strerror(errno));
        exit(1);
    }
}

void main_keep_capabilities(void)
{
    cap_t caps = cap_init();
    if (caps == nullptr) {
        printf("Could not allocate memory for capabilities set\n");
        exit(1);
    }
    cap_value_t wanted[] = {CAP_NET_ADMIN, CAP_NET_RAW};
    if (cap_set_flag(caps, CAP_PERMITTED, 2, wanted, CAP_SET) != 0 ||
        cap_set_flag(caps, CAP_EFFECTIVE, 2, wanted, CAP_SET) != 0)
        printf("Could not set flags in capabilities set\n");
    if (cap_set_proc(caps) != 0)
        printf("Could not set process capabilities\n");
    cap_free(caps);
}

[[noreturn]] void main_start(void)
{
    signal(SIGCHLD, SIG_IGN);
    uid_t uid = 0;
    gid_t gid = 0;
    if (main_find_user(main_user, &uid, &gid) != 0) {
        printf("Could not find user '%s'\n", main_user);
        exit(0);
    }
    main_switch_user(main_user, uid, gid);
    if (uid != 0)
        main_keep_capabilities();
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
        printf("Could not initialize mysql library\n");
        exit(1);
    }
    init_monitor();
    exit(0);
}

// ---- Watchdog ----

// Only records the end; the watchdog's loop reaps and restarts outside signal context.
void main_signal_child_died(int)
{
    main_child_ended.store(1);
}

void main_signal_pass_to_child(int sig)
{
    int saved = errno;
    pid_t pid = main_childPid.load();
    if (pid > 1)
        kill(pid, sig);
    if (sig == SIGTERM)
        main_stoploop.store(1);
    errno = saved;
}

const int main_forwarded_signals[] = {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP};

void main_watchdog_signals(void)
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sa.sa_handler = main_signal_child_died;
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = main_signal_pass_to_child;
    for (int sig : main_forwarded_signals)
        sigaction(sig, &sa, nullptr);
}

// Starts a worker; its id is remembered. 1 when the fork fails.
int main_forker(time_t *started)
{
    // A signal forwarded before the new id is remembered would miss the worker (a lost SIGTERM
    // leaves the watchdog waiting for ever): hold them back until then.
    sigset_t forwarded, saved;
    sigemptyset(&forwarded);
    for (int sig : main_forwarded_signals)
        sigaddset(&forwarded, sig);
    sigprocmask(SIG_BLOCK, &forwarded, &saved);
    pid_t pid = fork();
    if (pid == 0) {
        // The worker installs its own handlers; the watchdog's must not run in it meanwhile.
        signal(SIGCHLD, SIG_DFL);
        for (int sig : main_forwarded_signals)
            signal(sig, SIG_DFL);
        // A reload, rotation or SIGHUP passed on before the worker's handlers exist would end it
        // with the default action: those stay held until init_signal_handler releases them.
        sigset_t held;
        init_signal_held_set(&held);
        sigset_t worker_mask;
        sigorset(&worker_mask, &saved, &held);
        sigprocmask(SIG_SETMASK, &worker_mask, nullptr);
        main_start();
    }
    if (pid > 0) {
        *started = main_monotonic_seconds();
        main_childPid.store(pid);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return pid < 0 ? 1 : 0;
}

// The restart pause, measured on the monotonic clock: the signals the watchdog passes on wake
// the wait without shortening it, and a SIGTERM among them ends it at once.
void main_pause(unsigned seconds)
{
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    sigset_t forwarded, saved;
    sigemptyset(&forwarded);
    for (int sig : main_forwarded_signals)
        sigaddset(&forwarded, sig);
    // Held between the stop check and the wait, so that a SIGTERM cannot slip in between and
    // leave the watchdog waiting out the pause.
    sigprocmask(SIG_BLOCK, &forwarded, &saved);
    while (main_stoploop.load() == 0) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec left {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0))
            break;
        ppoll(nullptr, 0, &left, &saved);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

[[noreturn]] void main_watchdog(void)
{
    openlog(nullptr, 0, LOG_USER);
    main_watchdog_signals();
    time_t started = 0;
    if (main_forker(&started) != 0) {
        printf("Unable to fork\n");
        exit(0);
    }
    unsigned pause = 1;
    bool watching = true;
    while (watching) {
        sleep(1);
        if (main_child_ended.exchange(0) == 0)
            continue;
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid != main_childPid.load())
                continue;
            main_childPid.store(0);
            if (main_stoploop.load()) {
                watching = false;
                break;
            }
            // Reported when the death is seen, not after the pause that may follow it.
            if (WIFSIGNALED(status))
                syslog(LOG_ERR, "Child died with signal %i - restarting\n", WTERMSIG(status));
            else
                syslog(LOG_ERR, "%s", "Child died - restarting\n");
            // A worker that can never start must not make the watchdog spin.
            main_pause(main_restart_pause(main_monotonic_seconds() - started, &pause));
            if (main_stoploop.load()) {
                watching = false;
                break;
            }
            if (main_forker(&started) != 0) {
                printf("Unable to fork\n");
                exit(0);
            }
        }
    }
    closelog();
    exit(0);
}

// ---- Launcher ----

// Reads the options; the number read. Ends the process for -h, -v, -t and bad options.
int main_parse_options(int argc, char **argv)
{
    int count = 0;
    int opt;
    while ((opt = getopt(argc, argv, "hvdntu:f:p:")) != -1) {
        count++;
        switch (opt) {
        case 'v':
            version_display();
            exit(0);
        case 'd':
            main_add_persistent("log_debug_enabled 1");
            break;
        case 'n':
            main_add_persistent("stderr_allowed 1");
            main_add_persistent("stdin_allowed 1");
            main_add_persistent("stdout_allowed 1");
            main_nodeamon = 1;
            break;
        case 't':
            exit(test_start());
        case 'u':
            main_user = optarg;
            break;
        case 'f':
            main_conf_file = optarg;
            break;
        case 'p':
            main_pid_file = optarg;
            break;
        default:  // -h, an unknown option, a missing argument
            version_display_usage(argv[0]);
            exit(0);
        }
    }
    return count;
}

}  // namespace

int main(int argc, char **argv)
{
    main_add_persistent("program_name " QXD_PROGRAM_NAME);
    xmlInitParser();
    int options = main_parse_options(argc, argv);

    if (getenv("HOSTNAME") == nullptr) {
        fprintf(stderr, "Environment variable HOSTNAME not set.\n");
        return 1;
    }
    FILE *conf = fopen(main_conf_file, "r");
    if (conf == nullptr) {
        fprintf(stderr, "Could not open configuration file '%s'\n", main_conf_file);
        return 1;
    }
    fclose(conf);
    if (options == 0) {
        printf("qxd: missing valid operand.Try -u option.\n");
        version_display_usage(argv[0]);
        return 0;
    }

    if (main_nodeamon) {
        main_write_pid(main_pid_file, getpid());
        main_start();
    }

    setlocale(LC_CTYPE, "C");
    daemonize();
    pid_t pid = fork();
    if (pid < 0) {
        printf("Error %s\n", strerror(errno));
        return 1;
    }
    if (pid > 0) {
        main_write_pid(main_pid_file, pid);
        return 0;
    }
    main_watchdog();
}
