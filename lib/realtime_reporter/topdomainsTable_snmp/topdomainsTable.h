// topdomainsTable: the top requested domains of one top-k set, served through the agent
// library's container table under a 60-second cache that copies at most ten ranks. One
// process-wide context names the set; owns the registration, the cache and the loaded rows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "topk.h"

#define TOPDOMAINSTABLE_CACHE_TIMEOUT 60
// Buffer of a row's domain; a domain of this length or more is left out.
#define TOPDOMAINSTABLE_DOMAIN_SIZE 128

typedef struct topdomainsTable_data_type_s {
    topk_type *topk;      // the set served
    size_t max_counters;  // the most rows loaded
} topdomainsTable_data_type;

// Filled by the top-domains node, inside the agent lock, before the table is first read.
extern topdomainsTable_data_type topdomainsTable_user_context;

// Register and release; both run under the agent lock (snmp_lib_agent_call) and act only when
// the agent accepts the module name "topdomainsTable". 0 when registered.
int init_topdomainsTable(void);
// Withdraws the table and releases its rows and cache.
void shutdown_topdomainsTable(void);
// 1 while registered.
int topdomainsTable_registered(void);
