// Group-client module "groupexternal": a site's own program names the group and user of a
// client. Owns the process-wide pool of program copies (started on the start-up load, stopped at
// shutdown) and one answer cache per data table of the module.
#pragma once

#include <stddef.h>
#include <time.h>

#include <map>
#include <string>

#include "extprog.h"
#include "groupclient_client.h"
#include "groupclient_module.h"
#include "iplist.h"

struct configuration;

#define GROUPEXTERNAL_MODULE_NAME "groupexternal"

// Results of one exchange with a copy.
#define GROUPEXTERNAL_SUCCESS 0  // the answer began "OK"
#define GROUPEXTERNAL_FAILURE 1  // any other answer, or a request line that does not fit
#define GROUPEXTERNAL_ERROR 2    // no exchange took place, or no answer in time

// How an answer is cached.
#define GROUPEXTERNAL_CACHE_IP 0    // by the client address
#define GROUPEXTERNAL_CACHE_USER 1  // by the user name the request carried

// Size of the exchange buffer.
#define GROUPEXTERNAL_BUFFER_SIZE 2056

// Start-up settings.
typedef struct groupexternal_settings {
    char *groupexternal_program;  // none
    int groupexternal_children;   // 5
    int groupexternal_retry;      // 2
    int groupexternal_timeout;    // 2000 ms
    int groupexternal_cache_ttl;  // 600 s
    int groupexternal_respawn;    // 1
} groupexternal_settings;

// One copy of the program; idle copies form a stack.
typedef struct groupexternal_child {
    extprog_copy copy;
    struct groupexternal_child *next;
} groupexternal_child;

// The answer cache of one data table. No lock of its own: read under the policy read lock,
// changed under the write lock.
typedef struct groupexternal_cache {
    ::iphead *iphead;                                            // client address -> client (owns)
    std::map<std::string, groupclient *, std::less<>> avltree;  // requested user name -> client (owns)
} groupexternal_cache;

groupclient_module *groupexternal_module_init(void);

// ---- Module operations ----
int groupexternal_config_initialize(groupclient_module *module, int onstartup, configuration *config,
                                    QuorvexPolicy *policy, void *db);
char *groupexternal_config_dump(groupclient_module *module, configuration *config, QuorvexPolicy *policy);
void groupexternal_config_terminate(groupclient_module *module, int onshutdown, QuorvexPolicy *policy);
// GROUPCLIENT_ALLOW or GROUPCLIENT_CONTINUE.
int groupexternal_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

// ---- Copies ----
// 0, or 2 when a copy's record cannot be allocated.
int groupexternal_initialize(void);
void groupexternal_terminate(void);
// One exchange; the answer stays in buffer (at least GROUPEXTERNAL_BUFFER_SIZE bytes for a full
// answer).
int groupexternal_program_check(groupexternal_child *child, const qx_ipaddr *ip, const char *username,
                                const char *orgname, const qx_ipaddr *context, char *buffer, size_t size);

// ---- Cache ----
groupexternal_cache *groupexternal_cache_create(void);
void groupexternal_cache_free(void *cache);
groupclient *groupexternal_cache_find(groupexternal_cache *cache, const qx_ipaddr *ip, const char *username);
groupclient *groupexternal_cache_lookup(groupclient_module *module, policy_request *request);
// 0, or 1 (logged).
int groupexternal_cache_add(groupclient_module *module, QuorvexPolicy *policy, const qx_ipaddr *context,
                            const qx_ipaddr *ip, const char *groupname, const char *username,
                            const char *requestedusername, int ttl, int cachetype);
const char *groupexternal_cachetypetostring(int cachetype);
