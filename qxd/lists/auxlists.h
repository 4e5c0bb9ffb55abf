// Module "auxlists": auxiliary lists, part-typed sets identified by a list id that entries of
// the other policy lists refer to with the list action ("L <id>"). Only referred lists are
// downloaded ("auxlist_entries", then "auxlists" for lists without entries); they may refer to
// further lists, down to `auxlists_max_depth`. The tree of lists belongs to the policy object.
#pragma once

#include <stdint.h>

#include "urllist.h"

struct configuration;
struct QuorvexPolicy;
struct policy_request;

// One auxiliary list.
#define AUXLISTS_STATE_REFERRED 0  // referred to, no row seen yet
#define AUXLISTS_STATE_FILLING 1   // rows arrived in the current download pass
#define AUXLISTS_STATE_FINAL 2     // usable; later rows are ignored

typedef struct auxlists_node {
    int state;
    int listid;
    URLLIST *lists[7];
} auxlists_node;

int32_t auxlists_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *auxlists_config_dump(configuration *config, QuorvexPolicy *policy);
void auxlists_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// The add-action callback of every list that may hold list-action entries (data: the policy).
// A list entry gets its node (made on first reference); 0, or -1 when memory runs out.
int auxlists_add_list(void *policy, URLLIST_ITEM_DATA *entry);

// The node of a list id in the policy's tree, or null.
auxlists_node *auxlists_find(const QuorvexPolicy *policy, int listid);
// Number of nodes in the policy's tree.
int auxlists_count(const QuorvexPolicy *policy);
