// Configuration module "auth": user names and passwords checked by copies of a site's own
// program instead of the local accounts. Owns the copies (started on the start-up load, stopped
// at shutdown) and the remembered accepted pairs, whose passwords are kept only as salted
// digests.
#pragma once

#include <stdint.h>
#include <time.h>

#include <mutex>

#include "extprog.h"

struct configuration;
struct QuorvexPolicy;

#define AUTH_SUCCESS 0
#define AUTH_FAILURE 1
#define AUTH_ERROR 2

// Bytes of a remembered password's digest.
#define AUTH_DIGEST_SIZE 32

// Start-up settings.
typedef struct auth_settings {
    char *auth_program;  // none: the local accounts decide
    int auth_children;   // 5
    int auth_timeout;    // 2 s
    int auth_cache_ttl;  // 168400 s
    int auth_respawn;    // 1
} auth_settings;

// One copy of the program; in use while its lock is held.
typedef struct auth_child {
    extprog_copy copy;
    std::mutex lock;
    struct auth_child *next;
} auth_child;

// One remembered accepted pair, newest first.
typedef struct auth_cache {
    char *username;                          // owned
    unsigned char password[AUTH_DIGEST_SIZE];  // salted digest, never the password
    time_t ttl;                              // expires at this current_time
    struct auth_cache *next;
} auth_cache;

// ---- Calls of the login checks ----
// 1 when a program is configured (auth_program set and auth_children above 0), else 0.
int auth_program_configured(void);
// AUTH_SUCCESS or AUTH_FAILURE. A user name holding CR, LF or a blank, or a password holding CR
// or LF, is refused without asking the program.
int auth_request(const char *username, const char *password);
// Forgets every remembered pair.
void auth_cache_free(void);

// ---- Module operations ----
// 0, or -1 when starting the copies failed.
int32_t auth_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *auth_config_dump(configuration *config, QuorvexPolicy *policy);
void auth_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- Internal steps, open to tests ----
int auth_initialize(void);
void auth_terminate(void);
int auth_program_check(auth_child *child, const char *username, const char *password);
int auth_module_lookup(const char *username, const char *password);
// 0 found, 1 not found.
int auth_cache_lookup(const char *username, const char *password);
// 0, or 2 when the entry cannot be allocated.
int auth_cache_add(const char *username, const char *password);
