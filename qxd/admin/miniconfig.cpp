// The first-setup wizard: logins that issue session tokens, the standalone or remote
// configuration, the master's credential check on a detached thread and the waiting page that
// reports it. Owns the check state and the issued tokens under miniconfig_check_lock (never held
// across a download) and the threads that replace the daemon by the mode's script.
#include "miniconfig.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "actionlist_actions.h"
#include "libwebdb.h"
#include "logger.h"
#include "qxlog.h"
#include "qxtime.h"
#include "rwlock.h"
#include "urlstr.h"
#include "userlogin.h"

namespace {

// ---- Records ----

// The one remote-mode credential check that is current; empty session: none yet.
struct miniconfig_check_state {
    std::string miniconfig_check_session;
    std::string miniconfig_check_mserver;
    std::string miniconfig_check_username;
    std::string miniconfig_check_password;
    std::string miniconfig_check_result;  // "1" once the master confirmed, else empty
    std::string miniconfig_check_error;   // the failure's text, else empty
    bool switched = false;                // the remote switch of this check was started
};

// An issued token; the newest at the back.
struct miniconfig_session {
    std::string token;
    std::chrono::steady_clock::time_point issued;
    bool switched = false;  // its standalone switch was started
};

// What a mode-switch thread runs (freed by the thread, or by the starter when none started).
struct miniconfig_switch {
    bool remote = false;
    std::string mserver;
    std::string username;
    std::string password;
    std::string result;
};

// The row callback's variable and the code of a refused row, which becomes the error text.
struct miniconfig_answer {
    int value = 2;
    int refused = 0;
};

// A thread's procedure and argument, handed over during the start handshake.
struct miniconfig_handoff {
    void *(*proc)(void *) = nullptr;
    void *arg = nullptr;
};

std::mutex miniconfig_check_lock;
miniconfig_check_state miniconfig_check;
std::deque<miniconfig_session> miniconfig_sessions;
uint16_t miniconfig_session_counter = 0;
// Written only under miniconfig_check_lock, by the one start in progress.
miniconfig_handoff miniconfig_pending_start;

const char miniconfig_error_invalid_config[] =
    "Invalid configuration.  In server name, username, and password are all required.";
const char miniconfig_error_invalid_session[] = "invalid session";
const char miniconfig_error_old_session[] = "This session is no longer valid.";
// A switch whose script is missing is refused before it is reported done.
const char miniconfig_error_local_script[] = "error running standalone script";
const char miniconfig_error_remote_script[] = "error running remote script";

// ---- Default calls ----

int miniconfig_verify_account(QuorvexPolicy *policy, const char *name, const char *password, int classes)
{
    return userlogin_verify_account_policy(policy, name, password, classes);
}

int miniconfig_check_row(void *data, int count, char **fields, const int *lengths)
{
    auto *answer = static_cast<miniconfig_answer *>(data);
    int rc = miniconfig_check_callback(&answer->value, count, fields, lengths);
    if (rc != 0)
        answer->refused = rc;
    return rc;
}

int miniconfig_check_download(const char *mserver, const char *username, const char *password, std::string *error)
{
    return miniconfig_check_download_within(mserver, username, password, error, MINICONFIG_CONNECT_TIMEOUT,
                                            MINICONFIG_IO_TIMEOUT);
}

// The handshake's thread: takes its procedure and argument before the starter goes on.
void *miniconfig_thread_start(void *handshake)
{
    miniconfig_handoff mine = miniconfig_pending_start;
    rwl_readunlock(static_cast<rwlock_t *>(handshake));
    return mine.proc(mine.arg);
}

int miniconfig_start_thread(void *(*proc)(void *), void *arg)
{
    // Every start runs under miniconfig_check_lock, so the hand-over slot has one writer.
    miniconfig_pending_start = {proc, arg};
    pthread_t thread;
    return qxtime_start_detached(&thread, miniconfig_thread_start);
}

void miniconfig_switch_pause(void)
{
    sleep(1);
}

// Marks every descriptor above the standard three close-on-exec: none leaks into the script, and
// a failed exec leaves the daemon's sockets and files as they were.
void miniconfig_cloexec_all(void)
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    std::error_code ec;
    std::vector<int> fds;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        int fd = atoi(it->path().filename().c_str());
        if (fd > 2)
            fds.push_back(fd);
    }
    for (int fd : fds) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0)
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void miniconfig_replace_process(char *const argv[])
{
    // Queued request-log entries and the buffered diagnostic lines would die with the process.
    logger_flush();
    qxlog_flush_all();
    miniconfig_cloexec_all();
    execv(argv[0], argv);
}

int miniconfig_script_ready(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK) == 0;
}

const miniconfig_calls miniconfig_defaults = {
    miniconfig_verify_account, miniconfig_check_download, miniconfig_start_thread,
    miniconfig_switch_pause,   miniconfig_replace_process, miniconfig_script_ready,
};
std::atomic<const miniconfig_calls *> miniconfig_current{&miniconfig_defaults};

const miniconfig_calls *miniconfig_calls_now()
{
    return miniconfig_current.load();
}

// ---- Helpers ----

// The URL's value of name, "" when it has no "=", none when absent (or memory ran out).
bool miniconfig_cgi(const char *url, const char *name, std::string *value)
{
    char *text = urlstr_get_cgi(url, name);
    if (!text)
        return false;
    *value = text;
    free(text);
    return true;
}

std::string miniconfig_resource(const char *url)
{
    return std::string(url, strcspn(url, "?"));
}

// A token shown in a log line: its counter only.
std::string miniconfig_session_shown(const std::string &session)
{
    return session.substr(0, 5) + "***";
}

// Under miniconfig_check_lock: drops expired tokens and finds the one given.
miniconfig_session *miniconfig_find_session(const std::string &token)
{
    auto now = std::chrono::steady_clock::now();
    while (!miniconfig_sessions.empty() &&
           now - miniconfig_sessions.front().issued > std::chrono::seconds(MINICONFIG_SESSION_LIFETIME))
        miniconfig_sessions.pop_front();
    if (token.empty())
        return nullptr;
    for (miniconfig_session &s : miniconfig_sessions)
        if (s.token == token)
            return &s;
    return nullptr;
}

// Issues a token and remembers it; false when no random bytes could be had.
bool miniconfig_get_session(std::string *token)
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    std::lock_guard<std::mutex> hold(miniconfig_check_lock);
    char text[5 + 2 * sizeof(bytes) + 1];
    snprintf(text, 6, "%05u", static_cast<unsigned>(miniconfig_session_counter++));
    for (size_t i = 0; i < sizeof(bytes); i++)
        snprintf(text + 5 + 2 * i, 3, "%02x", bytes[i]);
    *token = text;
    miniconfig_find_session("");
    if (miniconfig_sessions.size() >= MINICONFIG_SESSIONS_KEPT)
        miniconfig_sessions.pop_front();
    miniconfig_sessions.push_back({*token, std::chrono::steady_clock::now(), false});
    return true;
}

// The mode switch: the process becomes the mode's script.
void miniconfig_doit(miniconfig_switch *sw)
{
    const miniconfig_calls *calls = miniconfig_calls_now();
    calls->switch_pause();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(MINICONFIG_SHELL));
    if (sw->remote) {
        qxlog_send(QXLOG_ERROR, "miniconfig_doit_remote_worker: now switching to remote mode (mserver %s, username %s)\n",
                   sw->mserver.c_str(), sw->username.c_str());
        argv.push_back(const_cast<char *>(MINICONFIG_REMOTE_SCRIPT));
        argv.push_back(sw->mserver.data());
        argv.push_back(sw->username.data());
        argv.push_back(sw->password.data());
        argv.push_back(sw->result.data());
    } else {
        qxlog_send(QXLOG_ERROR, "miniconfig_doit_local_worker: now switching to standalone mode\n");
        argv.push_back(const_cast<char *>(MINICONFIG_LOCAL_SCRIPT));
    }
    argv.push_back(nullptr);
    // Checked again: the script may have gone since the page was answered.
    if (calls->script_ready(argv[1]))
        calls->replace_process(argv.data());
    if (sw->remote)
        qxlog_send(QXLOG_ERROR, "miniconfig_doit_remote_worker: error running remote script\n");
    else
        qxlog_send(QXLOG_ERROR, "miniconfig_doit_local_worker: error running standalone script\n");
}

void *miniconfig_doit_worker(void *arg)
{
    miniconfig_switch *sw = static_cast<miniconfig_switch *>(arg);
    try {
        miniconfig_doit(sw);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
    }
    delete sw;
    return nullptr;
}

// Under miniconfig_check_lock: starts a switch thread; false when none started.
bool miniconfig_start_switch(miniconfig_switch *sw, const char *who)
{
    if (miniconfig_calls_now()->start_thread(miniconfig_doit_worker, sw) == 0)
        return true;
    qxlog_send(QXLOG_ERROR, "%s: can't create thread\n", who);
    delete sw;
    return false;
}

// Starts the check of a session; false when it was not started (logged).
bool miniconfig_start_check_values(const std::string &session, const std::string &mserver, const std::string &username,
                                   const std::string &password)
{
    std::lock_guard<std::mutex> hold(miniconfig_check_lock);
    if (!miniconfig_check.miniconfig_check_session.empty() && miniconfig_check.miniconfig_check_session == session) {
        qxlog_send(QXLOG_ERROR, "miniconfig_start_check_values: duplicate session (%s).  Can't do it.\n",
                   miniconfig_session_shown(session).c_str());
        return false;
    }
    char *arg = strdup(session.c_str());
    if (!arg) {
        qxlog_memory_error();
        return false;
    }
    // The worker copies the state under this lock, so it sees the values stored below.
    if (miniconfig_calls_now()->start_thread(miniconfig_check_worker, arg) != 0) {
        qxlog_send(QXLOG_ERROR, "miniconfig_start_check_values: can't create thread\n");
        free(arg);
        return false;
    }
    miniconfig_check = miniconfig_check_state{};
    miniconfig_check.miniconfig_check_session = session;
    miniconfig_check.miniconfig_check_mserver = mserver;
    miniconfig_check.miniconfig_check_username = username;
    miniconfig_check.miniconfig_check_password = password;
    return true;
}

char *miniconfig_url(const char *url, const char *authcode, const char *session, const char *badpassword,
                     const char *waiting, const char *success, const char *error)
{
    char *out = miniconfig_build_url(url, authcode, session, badpassword, waiting, success, error);
    if (!out)
        qxlog_memory_error();
    return out;
}

char *miniconfig_credentials(const char *url, const char *authcode, int classes, QuorvexPolicy *policy)
{
    std::string username, password;
    if (!miniconfig_cgi(url, "username", &username) || !miniconfig_cgi(url, "password", &password) ||
        username.empty() || password.empty()) {
        qxlog_send(QXLOG_ERROR, "miniconfig: Couldnt find username and/or password: %s\n",
                   miniconfig_resource(url).c_str());
        return nullptr;
    }
    if (miniconfig_calls_now()->verify_account(policy, username.c_str(), password.c_str(), classes) != 0)
        return miniconfig_url(url, authcode, nullptr, "1", nullptr, nullptr, nullptr);
    std::string token;
    if (!miniconfig_get_session(&token)) {
        qxlog_send(QXLOG_ERROR, "miniconfig_get_session: no random bytes for a session\n");
        return nullptr;
    }
    return miniconfig_url(url, authcode, token.c_str(), nullptr, nullptr, nullptr, nullptr);
}

char *miniconfig_configuration(const char *url, const char *authcode)
{
    std::string mserver, session, username, password;
    bool has_mserver = miniconfig_cgi(url, "mserver", &mserver);
    bool has_session = miniconfig_cgi(url, "session", &session);
    bool has_username = miniconfig_cgi(url, "username", &username);
    bool has_password = miniconfig_cgi(url, "password", &password);
    bool remote = urlstr_contains_cgi(url, "remotemode") == 0;
    const char *shown_session = has_session ? session.c_str() : nullptr;
    bool valid = false;
    {
        std::lock_guard<std::mutex> hold(miniconfig_check_lock);
        miniconfig_session *issued = miniconfig_find_session(session);
        valid = issued != nullptr;
        if (valid && !remote) {
            if (!issued->switched && !miniconfig_calls_now()->script_ready(MINICONFIG_LOCAL_SCRIPT)) {
                qxlog_send(QXLOG_ERROR, "miniconfig_doit_local_worker: error running standalone script\n");
                return miniconfig_url(url, authcode, shown_session, nullptr, nullptr, nullptr,
                                      miniconfig_error_local_script);
            }
            // One standalone switch per session: a repeated request is told it is under way.
            if (!issued->switched) {
                auto *sw = new (std::nothrow) miniconfig_switch();
                if (!sw) {
                    qxlog_memory_error();
                    return nullptr;
                }
                if (!miniconfig_start_switch(sw, "miniconfig_process_configuration"))
                    return nullptr;
                issued->switched = true;
            }
        }
    }
    if (valid && !remote)
        return miniconfig_url(url, authcode, shown_session, nullptr, nullptr, "1", nullptr);
    if (!valid || !has_mserver || !has_username || !has_password || username.empty() || password.empty() ||
        !miniconfig_mserver_valid(mserver.c_str())) {
        qxlog_send(QXLOG_ERROR, "miniconfig: invalid config : '%s'\n", miniconfig_resource(url).c_str());
        return miniconfig_url(url, authcode, shown_session, nullptr, nullptr, nullptr, miniconfig_error_invalid_config);
    }
    if (!miniconfig_start_check_values(session, mserver, username, password))
        return nullptr;
    return miniconfig_url(url, authcode, shown_session, nullptr, "1", nullptr, nullptr);
}

char *miniconfig_waiting(const char *url, const char *authcode)
{
    std::string session;
    if (!miniconfig_cgi(url, "session", &session) || session.empty())
        return miniconfig_url(url, authcode, nullptr, nullptr, nullptr, nullptr, miniconfig_error_invalid_session);
    std::string error;
    {
        std::lock_guard<std::mutex> hold(miniconfig_check_lock);
        miniconfig_check_state &check = miniconfig_check;
        if (check.miniconfig_check_session.empty() || check.miniconfig_check_session != session) {
            error = miniconfig_error_old_session;
        } else if (!check.miniconfig_check_error.empty()) {
            error = check.miniconfig_check_error;
        } else if (check.miniconfig_check_result.empty()) {
            return nullptr;
        } else if (!check.switched && !miniconfig_calls_now()->script_ready(MINICONFIG_REMOTE_SCRIPT)) {
            qxlog_send(QXLOG_ERROR, "miniconfig_doit_remote_worker: error running remote script\n");
            error = miniconfig_error_remote_script;
        } else if (!check.switched) {
            auto *sw = new (std::nothrow) miniconfig_switch();
            if (!sw) {
                qxlog_memory_error();
                return nullptr;
            }
            sw->remote = true;
            sw->mserver = check.miniconfig_check_mserver;
            sw->username = check.miniconfig_check_username;
            sw->password = check.miniconfig_check_password;
            sw->result = check.miniconfig_check_result;
            if (!miniconfig_start_switch(sw, "miniconfig_check_waiting"))
                return nullptr;
            check.switched = true;
        }
    }
    if (!error.empty())
        return miniconfig_url(url, authcode, session.c_str(), nullptr, nullptr, nullptr, error.c_str());
    return miniconfig_url(url, authcode, session.c_str(), nullptr, nullptr, "1", nullptr);
}

// The check of one session: asks the master and stores the outcome unless a newer check began.
void miniconfig_check_run(const char *own_session)
{
    std::string session = own_session;
    std::string mserver, username, password;
    {
        std::lock_guard<std::mutex> hold(miniconfig_check_lock);
        // A newer check took the state before this one began: nothing is left to ask.
        if (miniconfig_check.miniconfig_check_session != session)
            return;
        mserver = miniconfig_check.miniconfig_check_mserver;
        username = miniconfig_check.miniconfig_check_username;
        password = miniconfig_check.miniconfig_check_password;
    }
    std::string error;
    bool confirmed =
        miniconfig_calls_now()->check_download(mserver.c_str(), username.c_str(), password.c_str(), &error) == 0;
    if (!confirmed) {
        if (error.empty())
            error = "libwebdb internal error!";
        qxlog_send(QXLOG_ERROR, "miniconfig_check_worker: %s (username %s, mserver %s)\n", error.c_str(),
                   username.c_str(), mserver.c_str());
    }
    std::lock_guard<std::mutex> hold(miniconfig_check_lock);
    if (miniconfig_check.miniconfig_check_session != session)
        return;
    if (confirmed)
        miniconfig_check.miniconfig_check_result = "1";
    else
        miniconfig_check.miniconfig_check_error = error;
}

}  // namespace

int miniconfig_check_download_within(const char *mserver, const char *username, const char *password,
                                     std::string *error, int connect_timeout, int io_timeout)
{
    std::string prefix = "http://" + std::string(mserver) + MINICONFIG_CHECK_PATH;
    std::string user_arg = "username=" + std::string(username);
    std::string password_arg = "password=" + std::string(password);
    libwebdb_env *env = libwebdb_env_init("miniconfig_check", LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, prefix.c_str(),
                                          LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX, "", LIBWEBDB_ENV_MEMCACHE_ENABLED, 0,
                                          LIBWEBDB_ENV_DISKCACHE_ENABLED, 0, LIBWEBDB_ENV_CONNECT_TIMEOUT, connect_timeout,
                                          LIBWEBDB_ENV_IO_TIMEOUT, io_timeout,
                                          LIBWEBDB_ENV_EOL);
    if (!env) {
        *error = "Could not create webdb_env";
        return 1;
    }
    miniconfig_answer answer;
    libwebdb_object *obj = libwebdb_init(env, MINICONFIG_CHECK_API, LIBWEBDB_OPTION_COUNTED_CALLBACK_FUNCTION,
                                         miniconfig_check_row, LIBWEBDB_OPTION_CALLBACK_DATA, &answer,
                                         LIBWEBDB_OPTION_API_POST_ARGUMENT, user_arg.c_str(),
                                         LIBWEBDB_OPTION_API_POST_ARGUMENT, password_arg.c_str(), LIBWEBDB_OPTION_EOL);
    if (!obj) {
        libwebdb_env_free(env);
        *error = "Could not create webdb";
        return 1;
    }
    int rc = 0;
    if (libwebdb_download(obj) != 0 || libwebdb_has_error(obj)) {
        // A refused row is the answer's fault, not the transfer's: its text names only the code.
        if (answer.refused && libwebdb_callback_refused(obj))
            *error = "Callback returned non-zero return value of " + std::to_string(answer.refused);
        else
            *error = libwebdb_has_error(obj) ? libwebdb_error(obj) : "libwebdb internal error!";
        rc = 1;
    } else if (answer.value == 0) {
        *error = "username/password not valid";
        rc = 1;
    } else if (answer.value != 1) {
        *error = "libwebdb internal error!";
        rc = 1;
    }
    libwebdb_free(obj);
    libwebdb_env_free(env);
    return rc;
}

// ---- Calls of the action list ----

char *miniconfig_process_credentials(const char *url, const char *authcode, int classes, QuorvexPolicy *policy)
{
    if (!url)
        return nullptr;
    try {
        return miniconfig_credentials(url, authcode, classes, policy);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
}

char *miniconfig_process_configuration(const char *url, const char *authcode)
{
    if (!url)
        return nullptr;
    try {
        return miniconfig_configuration(url, authcode);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
}

char *miniconfig_check_waiting(const char *url, const char *authcode)
{
    if (!url)
        return nullptr;
    try {
        return miniconfig_waiting(url, authcode);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
}

// ---- Internals ----

const miniconfig_calls *miniconfig_default_calls(void)
{
    return &miniconfig_defaults;
}

void miniconfig_set_calls(const miniconfig_calls *calls)
{
    miniconfig_current.store(calls ? calls : &miniconfig_defaults);
}

void miniconfig_reset(void)
{
    std::lock_guard<std::mutex> hold(miniconfig_check_lock);
    miniconfig_check = miniconfig_check_state{};
    miniconfig_sessions.clear();
    miniconfig_session_counter = 0;
}

char *miniconfig_build_url(const char *url, const char *authcode, const char *session, const char *badpassword,
                           const char *waiting, const char *success, const char *error)
{
    if (!url)
        return nullptr;
    try {
        std::string out = miniconfig_resource(url);
        std::string encoded;
        if (error) {
            size_t size = 4 * ((strlen(error) + 2) / 3) + 4;
            encoded.resize(size);
            int n = base64_encode(error, encoded.data(), size);
            if (n < 0)
                return nullptr;
            encoded.resize(static_cast<size_t>(n));
        }
        const struct {
            const char *name;
            const char *value;
        } params[] = {
            {"authcode", authcode}, {"session", session}, {"badpassword", badpassword},
            {"waiting", waiting},   {"success", success}, {"error", error ? encoded.c_str() : nullptr},
        };
        bool first = true;
        for (const auto &p : params) {
            if (!p.value)
                continue;
            out += first ? "?" : "&";
            out += p.name;
            out += "=";
            out += p.value;
            first = false;
        }
        return strdup(out.c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int miniconfig_check_callback(void *data, int count, char **fields, const int *)
{
    int *answer = static_cast<int *>(data);
    if (!answer)
        return 1;
    if (*answer != 2)
        return 2;
    if (count > 1)
        return 3;
    const char *field = count == 1 ? fields[0] : nullptr;
    if (field && strcmp(field, "1") == 0)
        *answer = 1;
    else if (field && strcmp(field, "0") == 0)
        *answer = 0;
    else
        return 4;
    return 0;
}

int miniconfig_mserver_valid(const char *mserver)
{
    if (!mserver || !*mserver)
        return 0;
    const char *p = mserver;
    if (*p == '[') {
        const char *close = strchr(p, ']');
        if (!close)
            return 0;
        std::string address(p + 1, static_cast<size_t>(close - p - 1));
        struct in6_addr a6;
        if (inet_pton(AF_INET6, address.c_str(), &a6) != 1)
            return 0;
        p = close + 1;
    } else {
        size_t host = strspn(p, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.");
        if (host == 0)
            return 0;
        p += host;
    }
    if (*p == '\0')
        return 1;
    if (*p != ':')
        return 0;
    p++;
    size_t digits = strspn(p, "0123456789");
    if (digits == 0 || digits > 5 || p[digits] != '\0')
        return 0;
    long port = strtol(p, nullptr, 10);
    return port >= 1 && port <= 65535 ? 1 : 0;
}

void *miniconfig_check_worker(void *arg)
{
    try {
        miniconfig_check_run(static_cast<const char *>(arg));
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "miniconfig_check_worker: ran out of memory\n");
    }
    free(arg);
    return nullptr;
}
