// Module "group": the groups of every policy object (restrictions, default group, lock, logging
// mode, portal settings, zone), downloaded from the administration server, their lookups by id
// and by name, and the per-group request counters.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>

#include "policy.h"

struct configuration;
struct QuorvexPolicy;

#define GROUP_API "groups"
#define GROUP_RESTRICTION_API "grouprestriction"

// The policy object's group trees (policyGroupsGroupIdTree, policyGroupsGroupNameTree).
typedef std::map<int, POLICY_GP *> group_id_map;
typedef std::map<std::string, POLICY_GP *, std::less<>> group_name_map;

// Settings, read at start-up only.
typedef struct group_settings {
    int group_stats_enabled;       // 0
    int group_stats_cats_enabled;  // 0
} group_settings;

extern group_settings group_config;

// Set once any group of any load names a time zone; never cleared.
extern std::atomic<int> pergroup_timezone_set;

// Counters of one "groups" download.
typedef struct group_load_data {
    int rows;     // rows seen
    int loaded;   // rows loaded
    int locked;   // loaded groups that are locked
    QuorvexPolicy *policy;
} group_load_data;

// Counters of one "grouprestriction" download.
typedef struct group_restriction_load_data {
    int rows;
    int added;
    QuorvexPolicy *policy;
} group_restriction_load_data;

// ---- Lookups (request threads, under the policy read lock) ----
POLICY_GP *group_lookup_groupid(int id, QuorvexPolicy *policy);
// Exact, case-sensitive; none for a missing name.
POLICY_GP *group_lookup_groupname(const char *name, QuorvexPolicy *policy);
// function(group, argument) for every group in ascending id order.
void group_traverse(QuorvexPolicy *policy, void (*function)(POLICY_GP *group, void *argument), void *argument);

// Count one decided request into the group's counters (only with group_stats_enabled, a group
// and a counter block); categories of 256 and above are not counted per category.
void group_increment_stats_allowed(POLICY_GP *group, const cat_t *categories);
void group_increment_stats_denied(POLICY_GP *group, const cat_t *categories);

// ---- Loading ----
// Row callbacks (counted: nothing at or past count is read). 0 to go on; non-zero fails the
// download.
int group_load_callback(void *data, int count, char **fields, const int *lengths);
int group_restriction_load_callback(void *data, int count, char **fields, const int *lengths);
// The downloads: 0, or -1 (logged).
int group_load(QuorvexPolicy *policy);
int group_restriction_load(QuorvexPolicy *policy);
// Frees every group of the policy object and empties its trees.
void group_terminate(QuorvexPolicy *policy);

// ---- Module operations ----
int32_t group_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *group_config_dump(configuration *config, QuorvexPolicy *policy);
void group_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);
