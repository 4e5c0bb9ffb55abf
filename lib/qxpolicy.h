// Module registry and the policy-object load cycle: every configuration module registers a name
// and three operations at start-up; one load reads the configuration file into a fresh store,
// lets every module fill a new QuorvexPolicy and writes every module's settings to the dump file
// "../var/run/<program_name>.<config file name>[.failed]".
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <string>

typedef struct configuration configuration;
typedef struct iphead iphead;
struct POLICY_GP;

// Identity of one load.
typedef struct qxpolicy_loadid {
    struct timeval starttime;
    struct timeval stoptime;
    struct timeval loadtime;  // stoptime - starttime
    double loadid;            // load number, 1 for the first policy object
} qxpolicy_loadid;

// Category URL, suggest and system lists are indexed by list kind (type 0 .. data 6).
#define QXPOLICY_URLLIST_KINDS 7

// The policy object of one load. Everything starts zeroed; the module that fills a field frees it
// in its terminate operation. Fields typed void* belong to subsystems whose record types live in
// their own modules (the comment names the type).
typedef struct QuorvexPolicy {
    int32_t active;                    // 1 once installed as the active policy
    void *policyGroupsGroupIdTree;     // groups by group id (ubi_btRoot)
    void *policyGroupsGroupNameTree;   // groups by group name (ubi_btRoot)
    struct POLICY_GP *defaultGroup;    // the group of requests no client module claims
    void *grouppolicy_globalid_tree;   // group policies by global id (ubi_btRoot)
    void *groupclient_modules;         // chain of group-client modules of this load
    void *groupclient_load_timestamp;  // ordered map: load time per group-client module name
    char *deny_page_http;
    char *deny_page_https;
    char *deny_page_https_host;        // host:port of the HTTPS deny page (":443" added when absent)
    int32_t deny_page_request_url_length;
    int32_t deny_page_send_full_info;
    char *auth_portal_url;
    char *auth_dispatcher_url;
    iphead *remoteadmin_allow;
    iphead *request_allow;
    void *searchkeywords;              // KEYWORDLIST_TABLE
    void *g_actionlist;                // URLLIST
    void *g_embeddedlist;              // URLLIST
    void *g_safesearchlist;            // URLLIST
    void *publicsuffixlist;            // URLLIST
    void *categoryurllist[QXPOLICY_URLLIST_KINDS];  // URLLIST
    void *MasterList;                  // URLLIST, shared between loads by reference count
    void *PreemptiveList;              // URLLIST
    void *SuggestList[QXPOLICY_URLLIST_KINDS];      // URLLIST
    void *GeoIPList;                   // URLLIST
    void *ProtocolList;                // URLLIST
    void *ProtocolBVNList;             // URLLIST
    time_t masterlistloadtime;
    time_t masterlistfileupdatetime;
    void *IWFList;                     // URLLIST
    void *CleanfeedList;               // URLLIST
    void *CTIRUList;                   // URLLIST
    void *SystemList[QXPOLICY_URLLIST_KINDS];       // URLLIST
    void *filterbypasslist;            // URLLIST
    void *local_lists;                 // local and shared lists
    void *aux_lists;                   // ordered map: auxiliary lists by name
    void *bvnextlist;                  // EXTLIST_TABLE
    void *bvntldlist;                  // URLLIST
    time_t bvntldlistloadtime;
    iphead *ipv4ipv6prefix;
    void *userlogin_username_tree;     // accounts by user name (ubi_btRoot)
    void *userlogin_userid_tree;       // accounts by user id (ubi_btRoot)
    void *patterns;                    // protocol pattern table
    void *denypage_content_tree;       // deny page contents (ubi_btRoot)
    void *denypage_rules;              // deny page rule sets
    void *vantor_settings;             // map: settings of the client-filter agent protocol
    qxpolicy_loadid loadid;
    char *configinfo;                  // configuration information of the administration server
} QuorvexPolicy;

// The three operations of a configuration module; any may be absent.
// onstartup is 1 for the first load of the process, 0 for reloads; db is passed through unchanged.
// Result 0 for success.
typedef int32_t (*qxpolicy_config_initialize_t)(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                                void *db);
// The module's effective settings as configuration lines ("key value\n"), as a heap text the
// caller free()s, or null. The text goes to the dump file and the debug log: a secret
// (password, key, token) is NEVER written in the clear; print a mask such as "********".
typedef char *(*qxpolicy_config_dump_t)(configuration *config, QuorvexPolicy *policy);
// Frees what the module attached to policy (which may be null); with onshutdown set also what it
// keeps for the life of the process.
typedef void (*qxpolicy_config_terminate_t)(int32_t onshutdown, QuorvexPolicy *policy);

// One registered module; the registry owns it.
typedef struct qxpolicy_module {
    std::string name;
    qxpolicy_config_initialize_t config_initialize;
    qxpolicy_config_dump_t config_dump;
    qxpolicy_config_terminate_t config_terminate;
} qxpolicy_module;

// 0, or 1 when the registry already exists or memory fails.
int qxpolicy_module_init(void);
// Appends a module (the name is copied); 1 when the registry does not exist or memory fails.
int qxpolicy_module_append(const char *name, qxpolicy_config_initialize_t config_initialize,
                           qxpolicy_config_dump_t config_dump, qxpolicy_config_terminate_t config_terminate);
void qxpolicy_module_terminate(void);

// Every initialize in registration order; 0 when all succeeded, 1 when any failed.
int qxpolicy_module_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
// Writes the dump (file created with mode 0600, and to the debug log) unless "module_config_dump"
// is off; 0, or 1 when some module returned no text.
int qxpolicy_module_config_dump(const char *filename, configuration *config, QuorvexPolicy *policy, int failed);
// Every terminate in reverse registration order.
void qxpolicy_module_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// A new zeroed object with the next load number, or null.
QuorvexPolicy *qxpolicy_init(void);
// Runs every terminate with the flag and the policy (may be null), then frees the object.
void qxpolicy_free(QuorvexPolicy *policy, int32_t onshutdown);
// One load; the filled object, or null (a failed load has already freed its object).
QuorvexPolicy *qxpolicy_load(const char *filename, void *db, int32_t onstartup);

void qxpolicy_loadid_zero(qxpolicy_loadid *id);
void qxpolicy_loadid_copy(qxpolicy_loadid *dst, const qxpolicy_loadid *src);
// 0 when both denote the same load (same number, same start second), 1 otherwise.
int qxpolicy_loadid_cmp(const qxpolicy_loadid *a, const qxpolicy_loadid *b);
