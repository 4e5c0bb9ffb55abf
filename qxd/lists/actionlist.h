// Module "actionlist": binds URLs to named actions the server runs in place of an ordinary
// decision (portal hand-over, cookie answer, first-setup wizard, apply-settings). Owns the
// process-wide action definitions, and per policy generation the action table with the URL list
// that indexes it (g_actionlist) and the public-suffix list the portal action uses.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

struct configuration;
struct QuorvexPolicy;
struct policy_request;
struct URLLIST;

#define ACTIONLIST_DEFAULT_FILENAME "../var/lib/lists/actionlist.dat"

// An action: (request, policy, the entry's parameter or none) -> -1 no decision, 1 allow, 2 deny
// (the response buffer holds the answer).
typedef int (*actionlist_func)(policy_request *request, QuorvexPolicy *policy, const char *param);

// A registered action; registered at start-up, never removed.
typedef struct actionlist_action_def_type {
    actionlist_func func;
    char *action_name;
    struct actionlist_action_def_type *next;
} actionlist_action_def_type;

// One table entry; func_param is owned (or none).
typedef struct actionlist_action_type {
    actionlist_func func;
    char *func_param;
} actionlist_action_type;

// What g_actionlist of a policy object points at: the generation's action table and the URL
// list whose entries hold their index in it. Built by one load, read-only afterwards, freed with
// the generation, so a reload never changes what a running request's entry indexes.
typedef struct actionlist_table {
    URLLIST *urllist;
    std::vector<actionlist_action_type> actions;
    std::set<std::string> texts;  // entry texts in the URL list: a repeated text keeps its first action
} actionlist_table;

int32_t actionlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *actionlist_config_dump(configuration *config, QuorvexPolicy *policy);
void actionlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// The action's decision for the request's URL, or -1.
int actionlist_checkurl(policy_request *request, QuorvexPolicy *policy);

// Registers a definition; a known name with the same function is accepted. 0 or -1.
int actionlist_add_action(actionlist_func func, const char *name);
actionlist_action_def_type *actionlist_find_def(const char *name);
// Appends a table entry and its URL-list entry to the policy's table; 0 or -1.
int actionlist_add_item(QuorvexPolicy *policy, const char *url, const char *name, const char *param);
// The text with every "<name>" macro expanded left to right (heap), or none.
char *actionlist_macro_sub(const char *text, configuration *config);
// Reads the action list file into the policy's table; 0, or non-zero on failure.
int actionlist_load(QuorvexPolicy *policy, configuration *config);
// Frees the policy's table, its URL list and its public-suffix list.
void actionlist_terminate(QuorvexPolicy *policy);
