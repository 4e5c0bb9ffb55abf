// Load-balancing node: offers each packet to one started consumer, chosen in rotation or by the
// fewest bytes carried, trying the next on failure when so set.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lm5_graph.h"

typedef enum lm5_loadbalance_enum {
    LM5_LOADBALANCE_ROUNDROBIN = 0,
    LM5_LOADBALANCE_BYSIZE = 1,
} lm5_loadbalance_enum;

typedef struct lm5_loadbalance_config_s {
    int keep_trying_on_failure;
    lm5_loadbalance_enum loadbalance_type;
} lm5_loadbalance_config_type;

extern const lm5_loadbalance_config_type lm5_loadbalance_config_default;

typedef struct loadbalance_balance_s {
    int32_t downstream_chan;
    uint64_t size;  // bytes carried, kept by LM5_LOADBALANCE_BYSIZE only
    struct loadbalance_balance_s *next;
} loadbalance_balance_type;

typedef struct loadbalance_priv_s {
    lm5_node_type *node;
    lm5_graph_type *graph;
    lm5_loadbalance_config_type config;
    loadbalance_balance_type *balance_list;  // preference order: the head is offered first
    loadbalance_balance_type *balance_list_tail;
} loadbalance_priv_type;

int lm5_loadbalance_create(lm5_node_type *node, const char *name, const lm5_loadbalance_config_type *config);
const char *lm5_loadbalance_setting_to_str(int type);
int lm5_loadbalance_str_to_setting(const char *text);
// Byte counters compared with wrap-around: -1 when a counts as smaller, 0 equal, 1 greater.
int lm5_loadbalance_size_cmp(uint64_t a, uint64_t b);
