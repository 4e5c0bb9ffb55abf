// Module "webdb": download settings, the shared download environment of every loader, the
// apply-settings check (its own environment, a long-polling thread and the thread's exit pipe),
// the failure count of each load and the final "webdb_loadcheck" step that judges the load.
#include "webdb.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "config.h"
#include "configmanager.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "rwlock.h"
#include "stats_qxd.h"
#include "urlstr.h"

namespace {

// Written by the first load only, before the thread starts; read-only afterwards.
webdb_settings webdb_config = {};

libwebdb_env *webdb_env = nullptr;
libwebdb_env *webdb_applysettingscheck_env = nullptr;

// Built once from the settings.
char *webdb_database_argument = nullptr;  // "database=%s"
char *webdb_version_argument = nullptr;   // "version=%s"
char *webdb_webdelay_argument = nullptr;  // "webdelay=%llu"
char *webdb_webtotaltime_argument = nullptr;
char *webdb_auth_credentials = nullptr;   // "user:password"

// Failure state, written by the manager thread and the check thread.
std::atomic<int> webdb_failed_count{0};
// Downloads of the current load that failed only because a loader refused a row: the server
// answered, so they never lead to the failure action.
std::atomic<int> webdb_refused_count{0};
// The last load failed on a refused row: the check thread queues it again after its next normal
// check instead of at the retry pace.
std::atomic<int> webdb_reload_pending{0};
std::atomic<int> webdb_failed{0};
std::atomic<int> webdb_force_retries{0};
std::atomic<int> webdb_retries{0};
std::atomic<unsigned long long> applysettingscheck_time{1};
std::atomic<int> webdb_applysettingscheck_wait{0};
std::atomic<int> webdb_exit{0};
std::atomic<int> webdb_thread_running{0};
std::atomic<int> webdb_global_initialized{0};

int exit_pipe[2] = {-1, -1};
pthread_mutex_t webdb_applysettingscheck_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t webdb_queue_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t webdb_queue_cond;
bool webdb_queue_cond_ready = false;
// Set by a wake-up under webdb_queue_lock, so that one sent while the thread was busy checking is
// not lost: the thread's next wait ends at once and clears it.
bool webdb_wake_pending = false;
rwlock_t webdb_thread_lock;
bool webdb_thread_lock_ready = false;

void webdb_free_text(char *&text)
{
    free(text);
    text = nullptr;
}

void webdb_free_settings(void)
{
    webdb_free_text(webdb_config.webdb_host);
    webdb_free_text(webdb_config.webdb_url);
    webdb_free_text(webdb_config.webdb_database);
    webdb_free_text(webdb_config.webdb_download_username);
    webdb_free_text(webdb_config.webdb_download_password);
    webdb_free_text(webdb_config.webdb_version);
    webdb_free_text(webdb_database_argument);
    webdb_free_text(webdb_version_argument);
    webdb_free_text(webdb_webdelay_argument);
    webdb_free_text(webdb_webtotaltime_argument);
    webdb_free_text(webdb_auth_credentials);
}

void webdb_free_environments(void)
{
    if (webdb_env) {
        libwebdb_env_free(webdb_env);
        webdb_env = nullptr;
    }
    if (webdb_applysettingscheck_env) {
        libwebdb_env_free(webdb_applysettingscheck_env);
        webdb_applysettingscheck_env = nullptr;
    }
}

void webdb_set_defaults(void)
{
    webdb_config.webdb_failure = CONFIG_FAIL_ALLOW;
    webdb_config.webdb_thread_stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
    webdb_config.webdb_download_enabled = 1;
    webdb_config.webdb_download_canfail = 1;
    webdb_config.webdb_diskcache_enabled = 1;
    webdb_config.webdb_memorycache_enabled = 1;
    webdb_config.webdb_applysettingscheck_enabled = 1;
    webdb_config.webdb_applysettingscheck_delay = 1000;
    webdb_config.webdb_applysettingscheck_web_delay = 3000;
    webdb_config.webdb_applysettingscheck_web_totaltime = 60000;
    webdb_config.webdb_connect_timeout = 30;
    webdb_config.webdb_io_timeout = 600;
    webdb_config.webdb_failure_retries = 3;
    webdb_config.webdb_failure_delay = 3;
}

// Replaces the first occurrence of name in *text by value; false when memory fails.
bool webdb_replace_first(char **text, const char *name, const char *value)
{
    const char *at = strstr(*text, name);
    if (at == nullptr)
        return true;
    char *out = nullptr;
    if (asprintf(&out, "%.*s%s%s", static_cast<int>(at - *text), *text, value, at + strlen(name)) < 0)
        return false;
    free(*text);
    *text = out;
    return true;
}

// The environment variables a URL may name: "$WEBDBHOST" always, then only the first of the
// others that the URL contains.
int webdb_substitute_url(char **url)
{
    struct webdb_url_variable {
        const char *token;
        const char *variable;
    };
    static const webdb_url_variable host_variables[] = {
        {"$configip", "configip"},
        {"$HOSTNAME", "HOSTNAME"},
        {"$HOST", "HOST"},
    };
    auto substitute = [url](const webdb_url_variable &v) {
        const char *value = getenv(v.variable);
        if (value == nullptr) {
            qxlog_send(QXLOG_ERROR, "webdb_url uses %s, but %s not set in environment\n", v.token, v.token);
            return 1;
        }
        if (!webdb_replace_first(url, v.token, value)) {
            qxlog_send(QXLOG_ERROR, "Could not allocate webdb_url\n");
            return 1;
        }
        return 0;
    };
    if (strstr(*url, "$WEBDBHOST") && substitute({"$WEBDBHOST", "WEBDBHOST"}) != 0)
        return 1;
    for (const webdb_url_variable &v : host_variables) {
        if (strstr(*url, v.token))
            return substitute(v);
    }
    return 0;
}

void webdb_read_settings(configuration *config)
{
    webdb_set_defaults();
    config_parse_failure(config, "webdb", &webdb_config.webdb_failure);
    config_parse_thread_stacksize(config, "webdb", &webdb_config.webdb_thread_stacksize);
    config_parse_boolean(config, "webdb_download_enabled", &webdb_config.webdb_download_enabled);
    config_parse_boolean(config, "webdb_download_canfail", &webdb_config.webdb_download_canfail);
    config_parse_string(config, "webdb_host", &webdb_config.webdb_host);
    config_parse_string(config, "webdb_url", &webdb_config.webdb_url);
    config_parse_string(config, "webdb_database", &webdb_config.webdb_database);
    config_parse_string(config, "webdb_download_username", &webdb_config.webdb_download_username);
    config_parse_string(config, "webdb_download_password", &webdb_config.webdb_download_password);
    config_parse_boolean(config, "webdb_diskcache_enabled", &webdb_config.webdb_diskcache_enabled);
    config_parse_boolean(config, "webdb_memorycache_enabled", &webdb_config.webdb_memorycache_enabled);
    config_parse_boolean(config, "webdb_applysettingscheck_enabled", &webdb_config.webdb_applysettingscheck_enabled);
    config_parse_msec(config, "webdb_applysettingscheck_delay", &webdb_config.webdb_applysettingscheck_delay);
    config_parse_msec(config, "webdb_applysettingscheck_web_delay", &webdb_config.webdb_applysettingscheck_web_delay);
    config_parse_msec(config, "webdb_applysettingscheck_web_totaltime",
                      &webdb_config.webdb_applysettingscheck_web_totaltime);
    config_parse_sec(config, "webdb_connect_timeout", &webdb_config.webdb_connect_timeout);
    config_parse_sec(config, "webdb_io_timeout", &webdb_config.webdb_io_timeout);
    config_parse_int(config, "webdb_failure_retries", &webdb_config.webdb_failure_retries);
    config_parse_sec(config, "webdb_failure_delay", &webdb_config.webdb_failure_delay);
    config_parse_string(config, "webdb_version", &webdb_config.webdb_version);
}

// Steps of the first load that turn the settings into the texts the environments take.
int webdb_build_arguments(void)
{
    webdb_settings &c = webdb_config;
    if (c.webdb_host && c.webdb_url && strstr(c.webdb_url, "$WEBDBHOST") == nullptr)
        qxlog_send(QXLOG_ERROR, "WARNING: Both webdb_host and webdb_url are found. Use webdb_url only.\n");
    if (c.webdb_host)
        setenv("WEBDBHOST", c.webdb_host, 1);
    if (c.webdb_url == nullptr &&
        asprintf(&c.webdb_url, WEBDB_DEFAULT_URL_FORMAT, c.webdb_host ? c.webdb_host : WEBDB_DEFAULT_HOST) < 0) {
        c.webdb_url = nullptr;
        qxlog_send(QXLOG_ERROR, "Could not allocate webdb_url\n");
        return 1;
    }
    if (webdb_substitute_url(&c.webdb_url) != 0)
        return 1;

    if (c.webdb_database) {
        if (strcmp(c.webdb_database, "$configdb") == 0) {
            const char *value = getenv("configdb");
            if (value == nullptr) {
                qxlog_send(QXLOG_ERROR, "webdb_database $configdb set, but $configdb not set in environment\n");
                return 1;
            }
            char *copy = strdup(value);
            if (copy == nullptr) {
                qxlog_send(QXLOG_ERROR, "Could not encode webdb_database\n");
                return 1;
            }
            free(c.webdb_database);
            c.webdb_database = copy;
        }
        char *encoded = urlencode(c.webdb_database);
        if (encoded == nullptr) {
            qxlog_send(QXLOG_ERROR, "Could not encode webdb_database\n");
            return 1;
        }
        int rc = asprintf(&webdb_database_argument, "database=%s", encoded);
        free(encoded);
        if (rc < 0) {
            webdb_database_argument = nullptr;
            qxlog_send(QXLOG_ERROR, "Could not create webdb_database argument\n");
            return 1;
        }
    }

    if (c.webdb_download_username && c.webdb_download_password) {
        if (asprintf(&webdb_auth_credentials, "%s:%s", c.webdb_download_username, c.webdb_download_password) < 0) {
            webdb_auth_credentials = nullptr;
            qxlog_send(QXLOG_ERROR, "Could not create auth credentials string\n");
            return 1;
        }
    } else if (c.webdb_download_username) {
        qxlog_send(QXLOG_ERROR, "Download username specified without password\n");
    } else if (c.webdb_download_password) {
        qxlog_send(QXLOG_ERROR, "Download password specified without username\n");
    }

    if (!c.webdb_download_enabled) {
        if (c.webdb_applysettingscheck_enabled)
            qxlog_send(QXLOG_ERROR, "WEBDB: webdb_download_enabled was false and webdb_applysettingscheck_enabled "
                                    "was true, disabling apply settings check!\n");
        c.webdb_applysettingscheck_enabled = 0;
    }

    if (asprintf(&webdb_webdelay_argument, "webdelay=%llu",
                 static_cast<unsigned long long>(c.webdb_applysettingscheck_web_delay)) < 0) {
        webdb_webdelay_argument = nullptr;
        qxlog_send(QXLOG_ERROR, "Could not create webdelay argument\n");
        return 1;
    }
    if (asprintf(&webdb_webtotaltime_argument, "webtotaltime=%llu",
                 static_cast<unsigned long long>(c.webdb_applysettingscheck_web_totaltime)) < 0) {
        webdb_webtotaltime_argument = nullptr;
        qxlog_send(QXLOG_ERROR, "Could not create webtotaltime argument\n");
        return 1;
    }
    webdb_retries = c.webdb_failure_retries + 1;
    if (asprintf(&webdb_version_argument, "version=%s", c.webdb_version ? c.webdb_version : WEBDB_DEFAULT_VERSION) <
        0) {
        webdb_version_argument = nullptr;
        qxlog_send(QXLOG_ERROR, "Could not create version argument\n");
        return 1;
    }
    return 0;
}

libwebdb_env *webdb_create_environment(const char *name, int diskcache, int memcache, int remember_fail)
{
    const webdb_settings &c = webdb_config;
    return libwebdb_env_init(name, LIBWEBDB_ENV_DOWNLOAD_CANFAIL, c.webdb_download_canfail,
                             LIBWEBDB_ENV_DOWNLOAD_ENABLED, c.webdb_download_enabled,
                             LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, c.webdb_url, LIBWEBDB_ENV_API_ARGUMENT,
                             webdb_database_argument, LIBWEBDB_ENV_API_ARGUMENT, webdb_version_argument,
                             LIBWEBDB_ENV_AUTH_CREDENTIALS, webdb_auth_credentials, LIBWEBDB_ENV_DISKCACHE_ENABLED,
                             diskcache, LIBWEBDB_ENV_MEMCACHE_ENABLED, memcache, LIBWEBDB_ENV_IO_TIMEOUT,
                             c.webdb_io_timeout, LIBWEBDB_ENV_CONNECT_TIMEOUT, c.webdb_connect_timeout,
                             LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL, remember_fail, LIBWEBDB_ENV_EOL);
}

int webdb_initialize_onstartup(configuration *config)
{
    if (libwebdb_global_init(LIBWEBDB_CURL_GLOBAL_INIT) == 0)
        webdb_global_initialized = 1;
    webdb_failed_count = 0;
    webdb_refused_count = 0;
    webdb_reload_pending = 0;
    webdb_force_retries = 0;
    webdb_failed = 0;
    applysettingscheck_time = 1;
    webdb_free_settings();
    webdb_read_settings(config);
    if (webdb_build_arguments() != 0)
        return 1;

    const webdb_settings &c = webdb_config;
    webdb_env = webdb_create_environment(WEBDB_ENV_NAME, c.webdb_diskcache_enabled, c.webdb_memorycache_enabled, 1);
    if (webdb_env == nullptr) {
        qxlog_send(QXLOG_ERROR, "WEBDB Failed to initialize environment.\n");
        return 1;
    }
    webdb_applysettingscheck_env = webdb_create_environment(WEBDB_CHECK_ENV_NAME, 0, 1, 0);
    if (webdb_applysettingscheck_env == nullptr) {
        qxlog_send(QXLOG_ERROR, "WEBDB Failed to initialize applysettingscheck environment.\n");
        webdb_free_environments();
        return 1;
    }
    if (c.webdb_applysettingscheck_enabled)
        webdb_applysettingscheck_start();
    return 0;
}

void webdb_failure_action(void)
{
    if (webdb_config.webdb_failure == CONFIG_FAIL_SHUTDOWN) {
        kill(getpid(), SIGTERM);
        return;
    }
    webdb_failed = 1;
}

void webdb_wake_thread(void)
{
    if (!webdb_queue_cond_ready)
        return;
    pthread_mutex_lock(&webdb_queue_lock);
    webdb_wake_pending = true;
    pthread_cond_broadcast(&webdb_queue_cond);
    pthread_mutex_unlock(&webdb_queue_lock);
}

void webdb_pipe_poke(void)
{
    if (exit_pipe[1] < 0)
        return;
    const char byte = 1;
    ssize_t written = write(exit_pipe[1], &byte, 1);
    (void)written;  // a full pipe already wakes the reader
}

void webdb_pipe_drain(void)
{
    if (exit_pipe[0] < 0)
        return;
    char bytes[4];
    ssize_t got = read(exit_pipe[0], bytes, sizeof(bytes));
    (void)got;
}

void webdb_pipe_close(void)
{
    for (int &fd : exit_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// The pause after a failed attempt; a shutdown cuts it short through the exit pipe.
void webdb_failure_pause(void)
{
    int timeout = webdb_config.webdb_failure_delay * 1000;
    if (exit_pipe[0] < 0) {
        poll(nullptr, 0, timeout);
        return;
    }
    struct pollfd pfd = {exit_pipe[0], POLLIN, 0};
    poll(&pfd, 1, timeout);
}

}  // namespace

// ---- Module operations ----

int32_t webdb_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (onstartup && webdb_initialize_onstartup(config) != 0)
        return 1;
    // The library warns once per flag: re-arm it so every load repeats the clear-text warning.
    if (webdb_env && libwebdb_env_auth_in_clear(webdb_env))
        webdb_env->auth_clear_warned = 0;
    g_stats_qxd.temp_load_vars.qxdConfigLoadFailed = webdb_failed_count > 0;
    webdb_failed_count = 0;
    webdb_refused_count = 0;
    if (webdb_env)
        webdb_env->download_failed = 0;
    return 0;
}

char *webdb_config_dump(configuration *, QuorvexPolicy *)
{
    const webdb_settings &c = webdb_config;
    std::string out;
    char *line = config_dump_thread_stacksize("webdb", c.webdb_thread_stacksize);
    if (line == nullptr)
        return nullptr;
    out += line;
    free(line);
    auto add = [&out](const char *format, auto... values) {
        char *text = nullptr;
        if (asprintf(&text, format, values...) < 0)
            return false;
        out += text;
        free(text);
        return true;
    };
    bool ok = add("webdb_failure %s\n", c.webdb_failure == CONFIG_FAIL_SHUTDOWN ? "shutdown" : "denypage") &&
              add("webdb_download_enabled %d\n", c.webdb_download_enabled) &&
              add("webdb_download_canfail %d\n", c.webdb_download_canfail);
    if (ok && c.webdb_host)
        ok = add("webdb_host %s\n", c.webdb_host);
    if (ok && c.webdb_url)
        ok = add("webdb_url %s\n", c.webdb_url);
    if (ok && c.webdb_database)
        ok = add("webdb_database %s\n", c.webdb_database);
    if (ok && c.webdb_download_username)
        ok = add("webdb_download_username %s\n", c.webdb_download_username);
    if (ok && c.webdb_download_password)
        ok = add("webdb_download_password %s\n", WEBDB_PASSWORD_MASK);
    ok = ok && add("webdb_diskcache_enabled %d\n", c.webdb_diskcache_enabled) &&
         add("webdb_memorycache_enabled %d\n", c.webdb_memorycache_enabled) &&
         add("webdb_applysettingscheck_enabled %d\n", c.webdb_applysettingscheck_enabled) &&
         add("webdb_applysettingscheck_delay %lld\n", c.webdb_applysettingscheck_delay) &&
         add("webdb_applysettingscheck_web_delay %lld\n", c.webdb_applysettingscheck_web_delay) &&
         add("webdb_applysettingscheck_web_totaltime %lld\n", c.webdb_applysettingscheck_web_totaltime) &&
         add("webdb_connect_timeout %d\n", c.webdb_connect_timeout) &&
         add("webdb_io_timeout %d\n", c.webdb_io_timeout) &&
         add("webdb_failure_retries %d\n", c.webdb_failure_retries) &&
         add("webdb_failure_delay %d\n", c.webdb_failure_delay);
    char *result = ok ? strdup(out.c_str()) : nullptr;
    if (result == nullptr)
        qxlog_memory_error();
    return result;
}

void webdb_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy) {
        free(policy->configinfo);
        policy->configinfo = nullptr;
    }
    if (!onshutdown)
        return;
    if (webdb_thread_running)
        webdb_applysettingscheck_stop();
    webdb_free_settings();
    webdb_free_environments();
    if (webdb_global_initialized.exchange(0))
        libwebdb_global_cleanup();
}

int32_t webdb_config_initialize_load_check(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (webdb_failed_count == 0) {
        // No download failed on the server's side (connect, status, framing, digest, time-out).
        // A row a loader refused still fails the load, which is discarded with the previous
        // policy kept in force: nothing here for the failure action.
        webdb_failed = 0;
        webdb_force_retries = 0;
        webdb_retries = webdb_config.webdb_failure_retries + 1;
        if (webdb_refused_count > 0) {
            webdb_reload_pending = 1;
            return 0;
        }
        webdb_reload_pending = 0;
        // With downloads off the server is never asked: the caches are all there is.
        if (webdb_config.webdb_download_enabled && webdb_applysettingscheck_env)
            webdb_applysettingscheck_perform(0, policy ? &policy->configinfo : nullptr, 0);
        return 0;
    }
    webdb_force_retries = 1;
    int retries = webdb_retries;
    if (retries > 0) {
        if (retries == webdb_config.webdb_failure_retries + 1)
            webdb_wake_thread();
        webdb_retries = retries - 1;
    } else {
        webdb_failure_action();
    }
    return 0;
}

// ---- For loaders ----

libwebdb_env *webdb_get_global_env(void)
{
    return webdb_env;
}

libwebdb_object *webdb_open_api(const char *api, libwebdb_load_callback callback, void *data)
{
    libwebdb_env *env = webdb_get_global_env();
    return env ? libwebdb_init(env, api, LIBWEBDB_OPTION_CALLBACK_FUNCTION, callback, LIBWEBDB_OPTION_CALLBACK_DATA,
                               data, LIBWEBDB_OPTION_EOL)
               : nullptr;
}

libwebdb_object *webdb_open_api_counted(const char *api, libwebdb_load_counted_callback callback, void *data)
{
    libwebdb_env *env = webdb_get_global_env();
    return env ? libwebdb_init(env, api, LIBWEBDB_OPTION_COUNTED_CALLBACK_FUNCTION, callback,
                               LIBWEBDB_OPTION_CALLBACK_DATA, data, LIBWEBDB_OPTION_EOL)
               : nullptr;
}

int webdb_load_api(libwebdb_object *obj, const char *what)
{
    if (!obj) {
        qxlog_send(QXLOG_ERROR, "Loading %s failed, could not init webdb\n", what);
        return -1;
    }
    int rc = 0;
    if (webdb_download(obj) != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Loading %s failed: %s\n", what, error ? error : "");
        rc = -1;
    }
    libwebdb_free(obj);
    return rc;
}

int webdb_download(libwebdb_object *obj)
{
    int rc = libwebdb_download(obj);
    if (rc != 0) {
        if (libwebdb_callback_refused(obj))
            webdb_refused_count++;
        else
            webdb_failed_count++;
        g_stats_qxd.temp_load_vars.qxdConfigLoadFailed = 1;
    } else if (libwebdb_has_error(obj)) {
        qxlog_send(QXLOG_ERROR, "WEBDB: ignored error message: %s\n", libwebdb_error(obj));
        g_stats_qxd.temp_load_vars.qxdConfigLoadFailed = 1;
    }
    return rc;
}

int webdb_download_callback(libwebdb_object *obj, int download_result)
{
    int rc = libwebdb_download_callback(obj, download_result);
    if (rc != 0) {
        g_stats_qxd.temp_load_vars.qxdConfigLoadFailed = 1;
    } else if (libwebdb_has_error(obj)) {
        qxlog_send(QXLOG_ERROR, "WEBDB: ignored error message: %s\n", libwebdb_error(obj));
        g_stats_qxd.temp_load_vars.qxdConfigLoadFailed = 1;
    }
    return rc;
}

// ---- For the policy engine and remote administration ----

int webdb_database_check(void)
{
    return webdb_failed;
}

char *webdb_get_webdb_url(void)
{
    char *url = webdb_env ? libwebdb_env_get_urlprefix(webdb_env) : nullptr;
    if (url == nullptr)
        qxlog_send(QXLOG_ERROR, "WEBDB: get_webdb_url, webdb_env returned null url\n");
    return url;
}

char *webdb_applysettingscheck_configinfo(void)
{
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr)
        return nullptr;
    char *result = nullptr;
    if (policy->configinfo) {
        char *text = nullptr;
        if (asprintf(&text, "%s,checktime %llu checkdelay %llu webdelay %llu webtotaltime %llu", policy->configinfo,
                     applysettingscheck_time.load(),
                     static_cast<unsigned long long>(webdb_config.webdb_applysettingscheck_delay),
                     static_cast<unsigned long long>(webdb_config.webdb_applysettingscheck_web_delay),
                     static_cast<unsigned long long>(webdb_config.webdb_applysettingscheck_web_totaltime)) < 0) {
            text = nullptr;
            qxlog_memory_error();
        } else {
            result = urlencode(text);
            if (result == nullptr)
                qxlog_memory_error();
            free(text);
        }
    }
    configmanager_policy_readunlock(policy);
    return result;
}

// ---- The apply-settings check ----

int webdb_applysettingscheck_start(void)
{
    webdb_applysettingscheck_wait = 0;
    webdb_exit = 0;
    webdb_wake_pending = false;
    if (!webdb_queue_cond_ready) {
        if (qxcond_init(&webdb_queue_cond) != 0) {
            qxlog_send(QXLOG_ERROR, "WEBDB: failed to start applysettingscheck thread.\n");
            return 1;
        }
        webdb_queue_cond_ready = true;
    }
    if (!webdb_thread_lock_ready) {
        if (rwl_init(&webdb_thread_lock) != 0) {
            qxlog_send(QXLOG_ERROR, "WEBDB: failed to start applysettingscheck thread.\n");
            return 1;
        }
        webdb_thread_lock_ready = true;
    }
    if (pipe2(exit_pipe, O_CLOEXEC) != 0) {
        exit_pipe[0] = exit_pipe[1] = -1;
        qxlog_send(QXLOG_ERROR, "WEBDB: failed to create pipe for applysettingscheck thread.\n");
        return 1;
    }
    fcntl(exit_pipe[0], F_SETFL, fcntl(exit_pipe[0], F_GETFL) | O_NONBLOCK);
    // The write end too: a poke into a full pipe must never block the poker.
    fcntl(exit_pipe[1], F_SETFL, fcntl(exit_pipe[1], F_GETFL) | O_NONBLOCK);
    pthread_t thread;
    webdb_thread_running = 1;
    if (qxtime_start_detached_stack(&thread, webdb_applysettingscheck_thread, webdb_config.webdb_thread_stacksize) !=
        0) {
        webdb_thread_running = 0;
        webdb_pipe_close();
        qxlog_send(QXLOG_ERROR, "WEBDB: failed to start applysettingscheck thread.\n");
        return 1;
    }
    qxlog_send(QXLOG_MESSAGE, "WEBDB: applysettings check thread started successfully.\n");
    return 0;
}

void webdb_applysettingscheck_stop(void)
{
    qxlog_send(QXLOG_MESSAGE, "WEBDB applysettingscheck stopping...\n");
    webdb_applysettingscheck_wait = 1;
    webdb_exit = 1;
    webdb_pipe_poke();
    webdb_wake_thread();
    rwl_writelock(&webdb_thread_lock);
    rwl_writeunlock(&webdb_thread_lock);
    webdb_thread_running = 0;
    webdb_pipe_close();
    qxlog_send(QXLOG_MESSAGE, "WEBDB applysettingscheck stopped successfully.\n");
}

void *webdb_applysettingscheck_thread(void *startlock)
{
    webdb_applysettingscheck_perform(0, nullptr, 0);
    rwl_readlock(&webdb_thread_lock);
    rwl_readunlock(static_cast<rwlock_t *>(startlock));
    while (!webdb_exit) {
        struct timespec deadline;
        if (webdb_force_retries)
            qxtimespec(&deadline, webdb_config.webdb_failure_delay, 0);
        else
            qxtimespec(&deadline, 0, static_cast<long>(webdb_config.webdb_applysettingscheck_delay));
        pthread_mutex_lock(&webdb_queue_lock);
        while (!webdb_exit && !webdb_wake_pending) {
            if (pthread_cond_timedwait(&webdb_queue_cond, &webdb_queue_lock, &deadline) == ETIMEDOUT)
                break;
        }
        webdb_wake_pending = false;
        pthread_mutex_unlock(&webdb_queue_lock);
        if (webdb_exit)
            break;
        webdb_applysettingscheck_perform(1, nullptr, webdb_force_retries);
    }
    rwl_readunlock(&webdb_thread_lock);
    return nullptr;
}

int webdb_applysettingscheck_perform(int applyupdate, char **configinfo, int nowait)
{
    int attempts = webdb_config.webdb_failure_retries + 1;
    const long long readlimit =
        webdb_config.webdb_applysettingscheck_web_totaltime + webdb_config.webdb_applysettingscheck_web_totaltime / 2;

    if (!applyupdate) {
        webdb_applysettingscheck_wait = 1;
        webdb_pipe_poke();
    }
    pthread_mutex_lock(&webdb_applysettingscheck_lock);
    webdb_pipe_drain();
    if (applyupdate && webdb_applysettingscheck_wait) {
        pthread_mutex_unlock(&webdb_applysettingscheck_lock);
        return 0;
    }

    webdb_applysettingscheck_data data = {0, applysettingscheck_time.load()};
    const bool plain = !applyupdate || nowait || webdb_failed;
    libwebdb_object *obj;
    if (plain) {
        obj = libwebdb_init(webdb_applysettingscheck_env, WEBDB_CHECK_API, LIBWEBDB_OPTION_CALLBACK_FUNCTION,
                            webdb_applysettingscheck_callback, LIBWEBDB_OPTION_CALLBACK_DATA, &data,
                            LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1, LIBWEBDB_OPTION_EXIT_FD, exit_pipe[0],
                            LIBWEBDB_OPTION_EOL);
    } else {
        obj = libwebdb_init(webdb_applysettingscheck_env, WEBDB_CHECK_API, LIBWEBDB_OPTION_CALLBACK_FUNCTION,
                            webdb_applysettingscheck_callback, LIBWEBDB_OPTION_CALLBACK_DATA, &data,
                            LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1, LIBWEBDB_OPTION_EXIT_FD, exit_pipe[0],
                            LIBWEBDB_OPTION_API_POST_ARGUMENT, webdb_webdelay_argument,
                            LIBWEBDB_OPTION_API_POST_ARGUMENT, webdb_webtotaltime_argument,
                            LIBWEBDB_OPTION_IO_TIMEOUT, static_cast<int>(readlimit / 1000 + 1), LIBWEBDB_OPTION_EOL);
    }
    if (obj == nullptr) {
        pthread_mutex_unlock(&webdb_applysettingscheck_lock);
        qxlog_send(QXLOG_ERROR, "WEBDB: applysettingscheck could not init webdb object\n");
        if (!applyupdate)
            webdb_applysettingscheck_wait = 0;
        return 1;
    }

    // This check's own view of the failure mark: the block being filled belongs to the load on
    // the manager thread, so the thread never writes it.
    int check_failed = 0;
    bool succeeded = false;
    while (attempts > 0) {
        if (libwebdb_download(obj) == 0) {
            succeeded = true;
            if (libwebdb_has_error(obj)) {
                check_failed = 1;
                qxlog_send(QXLOG_ERROR, "WEBDB: applysettingscheck ignored error: %s\n", libwebdb_error(obj));
            }
            break;
        }
        // A load's own check runs once; it reports its failure all the same.
        if (!applyupdate) {
            qxlog_send(QXLOG_ERROR, "WEBDB: applysettingscheck could not download: %s\n", libwebdb_error(obj));
            break;
        }
        if (webdb_applysettingscheck_wait)
            break;
        qxlog_send(QXLOG_ERROR, "WEBDB: applysettingscheck could not download: %s\n", libwebdb_error(obj));
        attempts--;
        if (attempts > 0)
            webdb_failure_pause();
        if (webdb_applysettingscheck_wait)
            break;
    }

    if (configinfo) {
        free(*configinfo);
        *configinfo = libwebdb_get_configinfo(obj);
    }
    libwebdb_free(obj);
    pthread_mutex_unlock(&webdb_applysettingscheck_lock);
    if (!applyupdate)
        webdb_applysettingscheck_wait = 0;
    applysettingscheck_time = data.checktime;

    // A load that failed on a refused row is tried again once per normal check, however the
    // check ended: the rows may be mended without the server reporting a change.
    const bool retry_refused = applyupdate && succeeded && !webdb_force_retries && webdb_reload_pending.exchange(0);
    if (applyupdate && (data.update || (webdb_force_retries && succeeded) || retry_refused)) {
        if (data.update || webdb_force_retries)
            qxlog_send(QXLOG_MESSAGE, "WEBDB: applysettingscheck detected database change\n");
        else
            qxlog_send(QXLOG_MESSAGE, "WEBDB: applysettingscheck retrying the load that refused a row\n");
        if (configmanager_queue_command("reloadall", nullptr, nullptr, nullptr, nullptr) != 0)
            qxlog_send(QXLOG_ERROR, "WEBDB: applysettingscheck could not queue reload command\n");
    } else {
        if (!succeeded)
            check_failed = 1;
        if (applyupdate) {
            std::atomic_ref<int32_t> published(g_stats_qxd.load_vars.qxdConfigLoadFailed);
            if (published.load() != check_failed)
                published.store(check_failed);
        } else if (check_failed) {
            g_stats_qxd.temp_load_vars.qxdConfigLoadFailed = 1;
        }
        if (succeeded && !webdb_force_retries)
            webdb_failed = 0;
    }

    if (!succeeded && !webdb_applysettingscheck_wait)
        webdb_failure_action();
    return succeeded ? 0 : 1;
}

int webdb_applysettingscheck_callback(void *data, char **fields)
{
    webdb_applysettingscheck_data *d = static_cast<webdb_applysettingscheck_data *>(data);
    if (fields[0] == nullptr)
        return 0;
    if (strcmp(fields[0], "1") == 0)
        d->update = 1;
    else if (strcmp(fields[0], "0") == 0)
        d->update = 0;
    if (fields[1] && strcmp(fields[1], "checktime") == 0 && fields[2])
        d->checktime = strtoull(fields[2], nullptr, 10);
    return 0;
}

// ---- For tests ----

const webdb_settings *webdb_get_settings(void)
{
    return &webdb_config;
}

int webdb_get_failed_count(void)
{
    return webdb_failed_count;
}

int webdb_get_reload_pending(void)
{
    return webdb_reload_pending;
}

int webdb_get_force_retries(void)
{
    return webdb_force_retries;
}

int webdb_get_retries(void)
{
    return webdb_retries;
}
