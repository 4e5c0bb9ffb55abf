// Group-client module "qxlam": the users logged in at an address. One persistent instance keeps
// its table for the whole run, re-links each entry to every new policy generation by group name,
// and journals the table to the file of `qxlam_file` (read at start-up, appended on every change,
// rewritten periodically, on command and at shutdown). Owns that file and its cron task.
#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <string>

#include "groupclient_client.h"
#include "groupclient_module.h"
#include "iplist.h"
#include "qxnet.h"
#include "qxpolicy.h"

struct configuration;

#define QXLAM_MODULE_NAME "qxlam"

// Order of the table's save walk: family first, then the address bytes (4 or 16) as stored.
int qxlam_avltree_cmpfunc(const qx_ipaddr *a, const qx_ipaddr *b);

struct qxlam_address_less {
    bool operator()(const qx_ipaddr &a, const qx_ipaddr &b) const { return qxlam_avltree_cmpfunc(&a, &b) < 0; }
};

// The module's one table (its default data table).
typedef struct qxlamdata {
    ::iphead *iphead;  // host entries -> clients; owns the clients
    std::map<qx_ipaddr, groupclient *, qxlam_address_less> avltree;  // the same clients, not owning
} qxlamdata;

// ---- Module record and operations ----
// The persistent instance, created and entered in the persistent list on first use; null when
// that fails.
groupclient_module *qxlam_module_init(void);
int qxlam_config_initialize(groupclient_module *module, int onstartup, configuration *config, QuorvexPolicy *policy,
                            void *db);
char *qxlam_config_dump(groupclient_module *module, configuration *config, QuorvexPolicy *policy);
void qxlam_config_terminate(groupclient_module *module, int onshutdown, QuorvexPolicy *policy);
// GROUPCLIENT_ALLOW for a valid entry of the request's address, else GROUPCLIENT_CONTINUE.
int qxlam_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

// ---- Calls of remote administration and the configuration manager ----
// Adds or replaces the entry of an address in the active generation; seconds 0 never expires.
// 0 added, 1 failed (logged).
int qxlam_add_ip(const char *address, const char *group, const char *user, int32_t seconds);
// The same with categories; with a policy (a generation being loaded) no lock is taken, nothing
// is appended to the file and success is not logged.
int qxlam_add_ip_policy(const char *address, const char *group, const char *user, time_t seconds,
                        const char *cats, QuorvexPolicy *policy);
// Adds categories to the entry of an address in the active generation: 0, or 1 (logged).
int qxlam_assign_cats(const char *address, const char *cats);
// "qxlamsave": writes the active generation's table, then removes invalid entries. 0 (also
// without a file), -1 when the file cannot be written or no generation is active.
int qxlam_serialize(void);

// ---- Helpers ----
// 1 when no file is configured.
int qxlam_serialize_disabled(void);
// Appends one entry's line: 0, -1 when the file cannot be written.
int qxlam_serialize_inc(groupclient *client, QuorvexPolicy *policy);
// Queues "qxlamsave" once more than the export interval has passed since the last save.
void qxlam_serialize_check(void);
// Rewrites the whole file from the table as linked to policy (caller holds the file lock).
int qxlam_serialize_policy(QuorvexPolicy *policy);
// Removes entries that have no group in the active generation or have expired (read lock held).
int qxlam_free_invalid_clients(QuorvexPolicy *policy);
// Reads the file into the generation being loaded: 0, -1 when it cannot be opened.
int qxlam_deserialize(QuorvexPolicy *policy);

qxlamdata *qxlamdata_init(void);
void qxlamdata_free(void *data);
// 0, or 1 when the address is taken or the host entry cannot be made (nothing then changes).
int qxlamdata_insert(qxlamdata *table, groupclient *client);
// Puts client in place of the entry of its address, which is freed: 0, or 1 when the address
// has no entry (nothing then changes).
int qxlamdata_replace(qxlamdata *table, groupclient *client);
groupclient *qxlamdata_find(qxlamdata *table, const qx_ipaddr *ip);
// Removes and frees the entry: 0, or 1 when the address has none (logged).
int qxlamdata_delete(qxlamdata *table, const qx_ipaddr *ip);

// Field 2 of a file line: blank, "%", CR and LF as %20, %25, %0D, %0A, so that any group name
// stays one field; decoding turns those four back and leaves every other text as it is.
std::string qxlam_groupname_encode(const char *name);
std::string qxlam_groupname_decode(const char *field);
