// The first-setup wizard behind the action list's "mini_config" entry: the login that issues
// session tokens, the standalone or remote configuration, the check of the master's credentials
// and the waiting page. Owns the check state and the issued tokens (both under
// miniconfig_check_lock), the detached check thread and the mode-switch threads, which replace the
// daemon by the maker's script. Its three entry points are declared in actionlist_actions.h.
#pragma once

#include <string>

struct QuorvexPolicy;

#define MINICONFIG_SHELL "/bin/bash"
#define MINICONFIG_LOCAL_SCRIPT "/usr/local/quorvex/bin/go_standalone.sh"
#define MINICONFIG_REMOTE_SCRIPT "/usr/local/quorvex/bin/go_remote.sh"

// Issued session tokens remembered at once, and for how long each is taken.
#define MINICONFIG_SESSIONS_KEPT 32
#define MINICONFIG_SESSION_LIFETIME 3600

// The API asked on the master and the path it lies under.
#define MINICONFIG_CHECK_API "applysettingscheck"
#define MINICONFIG_CHECK_PATH "/webadmin/webdb/download.php?api="
// Time-outs of the master's download, in seconds: a master that never answers fails the check.
#define MINICONFIG_CONNECT_TIMEOUT 10
#define MINICONFIG_IO_TIMEOUT 30

// What the wizard asks of the rest of the system; tests and the fuzz target put stubs in.
typedef struct miniconfig_calls {
    // 0 accepted, 1 refused: the account check against the policy the caller holds.
    int (*verify_account)(QuorvexPolicy *policy, const char *name, const char *password, int classes);
    // Asks the master whether the credentials are valid: 0 confirmed, else non-zero with the
    // failure's text in *error.
    int (*check_download)(const char *mserver, const char *username, const char *password, std::string *error);
    // Runs proc(arg) on a new detached thread: 0, or non-zero when none was started (arg stays
    // the caller's).
    int (*start_thread)(void *(*proc)(void *), void *arg);
    // The pause of a mode switch before it announces itself.
    void (*switch_pause)(void);
    // Replaces the process by argv[0] running argv; returns only when that failed.
    void (*replace_process)(char *const argv[]);
    // 1 when the mode script at path is there for the shell to read, else 0: without it the
    // shell would end the process after the wizard has reported the switch.
    int (*script_ready)(const char *path);
} miniconfig_calls;

const miniconfig_calls *miniconfig_default_calls(void);
// Installs calls (null: the default table); only while no wizard request or thread runs.
void miniconfig_set_calls(const miniconfig_calls *calls);
// Forgets the issued tokens and the current check (tests).
void miniconfig_reset(void);

// The URL's resource part followed by each given parameter in this order, "?" first and then
// "&", values as they are; the error goes as Base64 with "=" padding. Heap text, or null.
char *miniconfig_build_url(const char *url, const char *authcode, const char *session, const char *badpassword,
                           const char *waiting, const char *success, const char *error);
// The master's answer row (counted row callback of the download client); data is an int set to
// 2 before the download: 0 taken ("1" sets it to 1, "0" to 0); 1 no variable, 2 an answer was
// taken already, 3 a second field, 4 neither "1" nor "0".
int miniconfig_check_callback(void *data, int count, char **fields, const int *lengths);
// 1 when the text names a master the wizard may send credentials to: a host name (letters,
// digits, "-", "."), an IPv4 address or a bracketed IPv6 address, with an optional ":port"
// (1-65535); else 0.
int miniconfig_mserver_valid(const char *mserver);
// Asks the master whether the credentials are valid, with the download's time-outs in seconds
// (the wizard passes MINICONFIG_CONNECT_TIMEOUT and MINICONFIG_IO_TIMEOUT): 0 confirmed, else
// non-zero with the failure's text in *error.
int miniconfig_check_download_within(const char *mserver, const char *username, const char *password,
                                     std::string *error, int connect_timeout, int io_timeout);
// The check thread; arg is its session (heap text, freed by the thread).
void *miniconfig_check_worker(void *arg);
