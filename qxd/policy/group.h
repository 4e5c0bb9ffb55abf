// Module "group": the groups of every policy object (restrictions, default group, lock, logging
// mode, portal settings, zone), downloaded from the administration server, their lookups by id
// and by name, and the per-group request counters.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "group_stats.h"
#include "policy.h"

struct configuration;
struct QuorvexPolicy;

#define GROUP_API "groups"
#define GROUP_RESTRICTION_API "grouprestriction"

// The policy object's group indexes (policyGroupsGroupIdTree, policyGroupsGroupNameTree). The id
// index owns the groups and keeps them in ascending order for traversals; requests find groups
// through the hashed forms, which cost one or two memory reads instead of a tree descent.
struct group_id_map {
    std::map<int, POLICY_GP *> ordered;
    std::unordered_map<int, POLICY_GP *> hashed;
    bool empty() const { return ordered.empty(); }
};
struct group_name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
typedef std::unordered_map<std::string, POLICY_GP *, group_name_hash, std::equal_to<>> group_name_map;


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
