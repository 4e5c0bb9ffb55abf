// Module "grouppolicy": the group policies of every policy object (category set and how it is
// read, deny page, language, logging mode), each in its group's trees and in the policy object's
// global tpid tree, which owns them.
#pragma once

#include <stdint.h>

#include <map>

#include "policy.h"

struct configuration;
struct QuorvexPolicy;

#define GROUPPOLICY_API "grouppolicy"

// The policy object's global tpid tree (grouppolicy_globalid_tree); owns the records.
typedef std::map<int, POLICY_TP *> grouppolicy_global_map;

// Counters of one "grouppolicy" download.
typedef struct grouppolicy_load_data {
    int loaded;
    int rows;
    QuorvexPolicy *policy;
} grouppolicy_load_data;

// ---- Lookups (request threads, under the policy read lock) ----
POLICY_TP *grouppolicy_lookup_group_tpid(POLICY_GP *group, int tpid);
POLICY_TP *grouppolicy_lookup_global_tpid(QuorvexPolicy *policy, int tpid);
// None for a missing group or name.
POLICY_TP *grouppolicy_lookup_group_policyname(POLICY_GP *group, const char *name);
// function(policy) for every group policy in ascending tpid order.
void grouppolicy_traverse(QuorvexPolicy *policy, void (*function)(POLICY_TP *grouppolicy));

// Categories "5,,7,x,9": decimal numbers separated by ","; empty items are skipped and parsing
// ends at any other character. 0, or -1 when memory ran out.
int grouppolicy_parse_categories(cat_t *set, const char *text);

// ---- Loading ----
int grouppolicy_load_callback(void *data, int count, char **fields, const int *lengths);
int grouppolicy_load(QuorvexPolicy *policy);
void grouppolicy_terminate(QuorvexPolicy *policy);

// ---- Module operations ----
int32_t grouppolicy_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
// No settings: no text.
char *grouppolicy_config_dump(configuration *config, QuorvexPolicy *policy);
void grouppolicy_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);
