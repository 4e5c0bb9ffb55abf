// Module "webdb": the daemon's link to its administration web server. Owns the shared download
// environment every loader uses, the apply-settings check environment and its polling thread (with
// the thread's exit pipe), the failure counting of each load and the final "webdb_loadcheck" step.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libwebdb.h"

struct configuration;
struct QuorvexPolicy;

#define WEBDB_DEFAULT_VERSION "6.3.3"
#define WEBDB_DEFAULT_URL_FORMAT "https://%s/webadmin/webdb/download.php?api="
#define WEBDB_DEFAULT_HOST "localhost"
#define WEBDB_ENV_NAME "qxd_configmanager"
#define WEBDB_CHECK_ENV_NAME "qxd_applysettngscheck"
#define WEBDB_CHECK_API "applysettingscheck"
// Written in the dump in place of webdb_download_password.
#define WEBDB_PASSWORD_MASK "********"

// Settings, read on the first load only.
typedef struct webdb_settings {
    int webdb_failure;                               // CONFIG_FAIL_ALLOW
    size_t webdb_thread_stacksize;                   // 2 MiB
    int webdb_download_enabled;                      // 1
    int webdb_download_canfail;                      // 1
    char *webdb_host;                                // none
    char *webdb_url;                                 // built from webdb_host; the URL in effect
    char *webdb_database;                            // none; the name in effect
    char *webdb_download_username;                   // none
    char *webdb_download_password;                   // none; never dumped or logged
    int webdb_diskcache_enabled;                     // 1
    int webdb_memorycache_enabled;                   // 1
    int webdb_applysettingscheck_enabled;            // 1
    long long webdb_applysettingscheck_delay;        // 1000 ms
    long long webdb_applysettingscheck_web_delay;    // 3000 ms
    long long webdb_applysettingscheck_web_totaltime;  // 60000 ms
    int webdb_connect_timeout;                       // 30 s
    int webdb_io_timeout;                            // 600 s
    int webdb_failure_retries;                       // 3
    int webdb_failure_delay;                         // 3 s
    char *webdb_version;                             // "6.3.3"
} webdb_settings;

// Callback data of one apply-settings check.
typedef struct webdb_applysettingscheck_data {
    int update;                 // the server reports a change
    unsigned long long checktime;  // the server's check time
} webdb_applysettingscheck_data;

// ---- Module operations ("webdb") ----
int32_t webdb_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *webdb_config_dump(configuration *config, QuorvexPolicy *policy);
void webdb_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- Module "webdb_loadcheck" (last row of every load; no dump, no terminate). Always 0. ----
int32_t webdb_config_initialize_load_check(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                           void *db);

// ---- For loaders ----
// The shared environment; every loader passes it to libwebdb_init. Null before the first load.
libwebdb_env *webdb_get_global_env(void);
// A download object of the shared environment for one API whose rows go to callback(data, ...);
// null without an environment or when it cannot be made. The counted form also gets each row's
// field count and byte lengths.
libwebdb_object *webdb_open_api(const char *api, libwebdb_load_callback callback, void *data);
libwebdb_object *webdb_open_api_counted(const char *api, libwebdb_load_counted_callback callback, void *data);
// Runs a loader's whole download of obj (which may be null) and frees it: 0, or -1 after logging
// "Loading <what> failed, could not init webdb" or "Loading <what> failed: <error>".
int webdb_load_api(libwebdb_object *obj, const char *what);
// libwebdb_download with the load's failure counting; loaders call this instead. Only failures
// of the server or of its answer count toward the failure action: a row the loader refused fails
// the load but leaves the server's failure state alone.
int webdb_download(libwebdb_object *obj);
// libwebdb_download_callback for delayed downloads, without counting failures.
int webdb_download_callback(libwebdb_object *obj, int download_result);

// ---- For the policy engine and remote administration ----
// Non-zero while the server is marked failed (every request is denied meanwhile).
int webdb_database_check(void);
// Copy of the shared environment's URL prefix for the caller to free, or null.
char *webdb_get_webdb_url(void);
// The active policy's configinfo with the check's settings appended, URL-encoded, for the
// caller to free; null without an active policy or configinfo.
char *webdb_applysettingscheck_configinfo(void);

// ---- The apply-settings check ----
int webdb_applysettingscheck_start(void);
void webdb_applysettingscheck_stop(void);
void *webdb_applysettingscheck_thread(void *startlock);
// applyupdate 0: a load's check; 1: the thread's check. configinfo (may be null) receives the
// answer's configuration information (heap text or null).
int webdb_applysettingscheck_perform(int applyupdate, char **configinfo, int nowait);
int webdb_applysettingscheck_callback(void *data, char **fields);

// ---- For tests ----
// The settings in effect (read-only).
const webdb_settings *webdb_get_settings(void);
// Failure state: webdb_failed_count, webdb_force_retries, webdb_retries.
int webdb_get_failed_count(void);
// 1 while a load that failed on a refused row waits for the check thread to queue it again.
int webdb_get_reload_pending(void);
int webdb_get_force_retries(void);
int webdb_get_retries(void);
