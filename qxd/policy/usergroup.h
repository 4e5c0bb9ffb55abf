// Module "usergroup": which accounts belong to which group in every policy object, downloaded from
// the administration server after the groups and the accounts, and the group lists of system
// operators.
#pragma once

#include <stdint.h>

#include <set>

#include "policy.h"
#include "userlogin.h"

struct configuration;
struct QuorvexPolicy;

#define USERGROUP_API "usergroup"
// At most this many group names in one operator's list; later matches are dropped.
#define USERGROUP_SYSOP_GROUPS_MAX 8191

// A group's members (POLICY_GP usergroups), ordered by the account record itself, so an account
// is a member at most once. The set owns its entries; the accounts belong to the account trees.
typedef std::set<USER_LOGIN *> usergroup_set;

// Counters and context of one "usergroup" download.
typedef struct usergroup_load_data {
    int rows;   // rows seen
    int added;
    QuorvexPolicy *policy;
} usergroup_load_data;

// 1 when the account is a member of the group, else 0 (request threads, under the read lock).
int usergroup_lookup(POLICY_GP *group, USER_LOGIN *account);
// The names of the groups each listed system operator belongs to (names separated by ","), each
// followed by ",", as a new text the caller frees; none when nothing matched or no text was given.
char *usergroup_sysop_groups_list(const char *operators);

// ---- Loading ----
int usergroup_load_callback(void *data, int count, char **fields, const int *lengths);
// 0, or -1 (logged).
int usergroup_load(QuorvexPolicy *policy);
// Frees every group's members.
void usergroup_terminate(QuorvexPolicy *policy);

// ---- Module operations ----
int32_t usergroup_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *usergroup_config_dump(configuration *config, QuorvexPolicy *policy);
void usergroup_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);
