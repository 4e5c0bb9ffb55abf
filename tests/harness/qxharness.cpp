// Test harness standing in for the daemon's worker start-up: reads the daemon's options (-f, -p,
// -d, -n, -t), registers "qxharness_early", "qxlog" and "qxharness", starts the time service,
// runs the first load, writes the pid file and then serves signals until SIGTERM/SIGINT:
// SIGUSR1 rotates the diagnostic logs, SIGUSR2 reloads. Always stays in the foreground.
//
// Settings of the "qxharness" test module (read on every load):
//   qxharness_fail 1          the module's initialize fails (the load fails)
//   qxharness_lines N         write N lines at each initialize ...
//   qxharness_line_type T     ... to log type T (default 1, the message log) ...
//   qxharness_line_length L   ... each L filler characters long (default 80)
//   qxharness_hello 1         write "qxharness hello to log T 100%" to each of the four logs
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"

namespace {

const char *harness_conf_file = "../etc/qxd.conf";
const char *harness_pid_file = "../var/run/qxd.pid";
int harness_loads = 0;

struct harness_settings {
    int fail = 0;
    int lines = 0;
    int line_type = QXLOG_MESSAGE;
    int line_length = 80;
    int hello = 0;
};
harness_settings harness_current;

int harness_early_initialize(int32_t onstartup, configuration *, QuorvexPolicy *, void *)
{
    harness_loads++;
    qxlog_send(QXLOG_DEBUG, "qxharness_early: load %d onstartup %d\n", harness_loads, onstartup);
    return 0;
}

char *harness_early_dump(configuration *, QuorvexPolicy *)
{
    char *text = nullptr;
    if (asprintf(&text, "qxharness_early_loads %d\n", harness_loads) < 0)
        return nullptr;
    return text;
}

void harness_early_terminate(int32_t, QuorvexPolicy *) {}

int harness_initialize(int32_t, configuration *config, QuorvexPolicy *, void *)
{
    harness_settings s;
    config_parse_boolean(config, "qxharness_fail", &s.fail);
    config_parse_int(config, "qxharness_lines", &s.lines);
    config_parse_int(config, "qxharness_line_type", &s.line_type);
    config_parse_int(config, "qxharness_line_length", &s.line_length);
    config_parse_boolean(config, "qxharness_hello", &s.hello);
    harness_current = s;
    if (s.line_length < 0)
        s.line_length = 0;
    std::string filler(static_cast<size_t>(s.line_length), 'x');
    for (int i = 0; i < s.lines; i++)
        qxlog_send(s.line_type, "qxharness line %d %s\n", i, filler.c_str());
    if (s.hello) {
        for (int type : {QXLOG_MESSAGE, QXLOG_REMOTEADMIN, QXLOG_DEBUG, QXLOG_ERROR})
            qxlog_send(type, "qxharness hello to log %d 100%%\n", type);
    }
    if (s.fail) {
        qxlog_send(QXLOG_ERROR, "qxharness: failing as configured\n");
        return 1;
    }
    return 0;
}

char *harness_dump(configuration *, QuorvexPolicy *)
{
    char *text = nullptr;
    if (asprintf(&text,
                 "qxharness_fail %d\nqxharness_lines %d\nqxharness_line_type %d\nqxharness_line_length %d\n"
                 "qxharness_hello %d\n",
                 harness_current.fail, harness_current.lines, harness_current.line_type, harness_current.line_length,
                 harness_current.hello) < 0)
        return nullptr;
    return text;
}

void harness_terminate(int32_t, QuorvexPolicy *) {}

void harness_persistent(const char *line)
{
    char *copy = strdup(line);
    if (!copy || config_persistant_add_line(copy) != 0)
        free(copy);
}

void harness_write_pid(const char *path)
{
    FILE *f = fopen(path, "w");
    if (!f)
        return;
    fprintf(f, "%d", static_cast<int>(getpid()));
    fclose(f);
}

void harness_usage(const char *name)
{
    printf("Usage: %s [-f configfile] [-p pidfile] [-d] [-n] [-t]\n", name);
}

// Module registry, time service, first load. The active policy, or null on failure.
QuorvexPolicy *harness_startup()
{
    if (qxpolicy_module_init() != 0 ||
        qxpolicy_module_append("qxharness_early", harness_early_initialize, harness_early_dump,
                               harness_early_terminate) != 0 ||
        qxpolicy_module_append("qxlog", qxlog_config_initialize, qxlog_config_dump, qxlog_config_terminate) != 0 ||
        qxpolicy_module_append("qxharness", harness_initialize, harness_dump, harness_terminate) != 0) {
        qxpolicy_module_terminate();
        return nullptr;
    }
    if (qxtime_initialize() != 0) {
        qxpolicy_module_terminate();
        return nullptr;
    }
    QuorvexPolicy *policy = qxpolicy_load(harness_conf_file, nullptr, 1);
    if (!policy) {
        qxtime_terminate();
        qxpolicy_module_terminate();
        return nullptr;
    }
    policy->active = 1;
    set_qxdstartuptime();
    return policy;
}

void harness_shutdown(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Shutdown in progress...\n");
    qxpolicy_free(policy, 1);
    config_persistant_terminate();
    qxtime_terminate();
    qxpolicy_module_terminate();
}

}  // namespace

int main(int argc, char **argv)
{
    harness_persistent("program_name qxd");
    bool selftest = false;
    int opt;
    while (!selftest && (opt = getopt(argc, argv, "hvdntu:f:p:")) != -1) {
        switch (opt) {
        case 'd':
            harness_persistent("log_debug_enabled 1");
            break;
        case 'n':
            harness_persistent("stderr_allowed 1");
            harness_persistent("stdin_allowed 1");
            harness_persistent("stdout_allowed 1");
            break;
        case 't':
            selftest = true;
            break;
        case 'u':
            break;  // the harness never switches user
        case 'f':
            harness_conf_file = optarg;
            break;
        case 'p':
            harness_pid_file = optarg;
            break;
        default:
            harness_usage(argv[0]);
            return 0;
        }
    }
    if (!getenv("HOSTNAME")) {
        fprintf(stderr, "Environment variable HOSTNAME not set.\n");
        return 1;
    }
    if (FILE *f = fopen(harness_conf_file, "r")) {
        fclose(f);
    } else {
        fprintf(stderr, "Could not open configuration file '%s'\n", harness_conf_file);
        return 1;
    }

    // Signals are taken one at a time by the main thread; every thread started later inherits
    // the blocked mask.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP})
        sigaddset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!selftest)
        harness_write_pid(harness_pid_file);
    QuorvexPolicy *policy = harness_startup();
    if (!policy) {
        if (selftest) {
            printf("Memory State:\n");
            return 0;
        }
        return 255;
    }
    if (selftest) {
        qxlog_send(QXLOG_DEBUG, "Memory After Startup initializes and terminates:\n");
        harness_shutdown(policy);
        printf("Memory State:\n");
        return 0;
    }

    bool stop = false;
    while (!stop) {
        int sig = sigwaitinfo(&handled, nullptr);
        switch (sig) {
        case SIGUSR1:
            qxlog_force_rotate = 1;
            break;
        case SIGUSR2:
            if (QuorvexPolicy *fresh = qxpolicy_load(harness_conf_file, nullptr, 0)) {
                fresh->active = 1;
                qxpolicy_free(policy, 0);
                policy = fresh;
            }
            break;
        case SIGTERM:
        case SIGINT:
            stop = true;
            break;
        default:
            break;  // SIGHUP and interruptions
        }
    }
    harness_shutdown(policy);
    return 0;
}
