// Module "userlogin": the accounts of every policy object (class, expiry, disabled flag,
// password hash, client-filter settings), downloaded from the administration server with their
// defaults, their lookups by name and by id, and the password check of logins.
#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <string>

struct configuration;
struct QuorvexPolicy;

#define USERLOGIN_DEFAULTS_API "userlogin_defaults"
#define USERLOGIN_API "userlogin"

// Account classes (one bit each) and the mask accepting every class.
#define USERLOGIN_CLASS_ADMIN 1
#define USERLOGIN_CLASS_SYSOP 2
#define USERLOGIN_CLASS_USER 4
#ifndef USERLOGIN_CLASS_ANY
#define USERLOGIN_CLASS_ANY 0xffff
#endif

// Bytes of an uninstall code as the row carries them, and room for their Base64.
#define USERLOGIN_CFPASSWORD_BYTES 16
#define USERLOGIN_CFPASSWORD_SIZE 64
// Names longer than this are kept only in part by the login front-ends.
#define USERLOGIN_USERNAME_MAX 127

// One account. The userid tree owns it; the name tree refers to it.
typedef struct USER_LOGIN {
    int userid;
    int classification;  // one USERLOGIN_CLASS_* bit
    int disabled;        // 1: temporarily blocked
    time_t ttl;          // expiry in seconds since the epoch; 0 never
    int profilestart;
    int screensaver;
    char cfPassword[USERLOGIN_CFPASSWORD_SIZE];  // Base64 of the uninstall code, or empty; never logged
    char *dfclient;      // default client text, or none
    char *password;      // hash as crypt() writes it, or none; never logged
    char *username;
} USER_LOGIN;

// The policy object's trees: userlogin_userid_tree (ascending userid, owns the accounts) and
// userlogin_username_tree (byte-wise name order, case-sensitive).
typedef std::map<int, USER_LOGIN *> userlogin_id_map;
typedef std::map<std::string, USER_LOGIN *, std::less<>> userlogin_name_map;

// Defaults of the accounts of one load, from the first "userlogin_defaults" row.
typedef struct userlogin_defaults {
    int screensaver;    // 0 when NULL
    int profilestart;   // 0 when NULL
    char *dfclient;     // none when NULL
    int rows;           // rows seen; only the first is used
} userlogin_defaults;

// Counters and context of one "userlogin" download.
typedef struct userlogin_load_data {
    int rows;      // rows seen
    int loaded;
    int expired;   // loaded accounts that are expired
    int disabled;  // loaded accounts that are disabled
    int inactive;  // loaded accounts that are expired or disabled
    const userlogin_defaults *defaults;
    QuorvexPolicy *policy;
} userlogin_load_data;

// ---- Lookups (request threads, under the policy read lock) ----
// The account of that name when its class bit is in class_mask, else none.
USER_LOGIN *userlogin_find(QuorvexPolicy *policy, const char *name, int class_mask);
USER_LOGIN *userlogin_find_userid(QuorvexPolicy *policy, int userid);
// True when the ttl is set and lies before the shared clock.
int userlogin_expired(const USER_LOGIN *account);
int userlogin_disabled(const USER_LOGIN *account);

// ---- Login checks: 0 accepted, 1 refused ----
// Against the accounts of policy.
int userlogin_authorize(QuorvexPolicy *policy, const char *name, const char *password, int class_mask);
// The entry of the login front-ends: the external authentication program when one is configured,
// else the accounts of the active policy (under its read lock).
int userlogin_verify_account(const char *name, const char *password, int class_mask);
// The same check for a caller that already holds the policy read lock (the lock is not
// recursive): the external program when configured, else the accounts of policy.
int userlogin_verify_account_policy(QuorvexPolicy *policy, const char *name, const char *password, int class_mask);

// ---- Loading ----
// Row callbacks (counted: nothing at or past count is read). 0 to go on; non-zero fails the download.
int userlogin_defaults_load_callback(void *data, int count, char **fields, const int *lengths);
int userlogin_load_callback(void *data, int count, char **fields, const int *lengths);
// Both downloads into the policy object: 0, or -1 (logged).
int userlogin_load(QuorvexPolicy *policy);
// Frees every account of the policy object and empties its trees.
void userlogin_terminate(QuorvexPolicy *policy);

// ---- Module operations ----
int32_t userlogin_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *userlogin_config_dump(configuration *config, QuorvexPolicy *policy);
void userlogin_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);
