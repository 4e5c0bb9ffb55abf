// Failover node: offers each packet to its started consumers in channel order until one takes it.
#pragma once

#include "lm5_graph.h"

typedef struct failover_priv_s {
    lm5_node_type *node;
    lm5_graph_type *graph;
} failover_priv_type;

int failover_create(lm5_node_type *node, const char *name);
