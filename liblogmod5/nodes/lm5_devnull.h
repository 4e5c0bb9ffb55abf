// Discard node: a consumer that says START at once and accepts every packet, keeping nothing.
#pragma once

#include "lm5_graph.h"

typedef struct devnull_priv_s {
    lm5_node_type *node;
    lm5_graph_type *graph;
} devnull_priv_type;

int devnull_create(lm5_node_type *node, const char *name);
