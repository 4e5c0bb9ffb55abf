// Mirror node: offers every packet, from its first entry, to each started consumer.
#pragma once

#include "lm5_graph.h"

typedef enum lm5_mirror_failmodes_enum {
    LM5_MIRROR_ERR_STOP = 0,     // give up at the first consumer that fails
    LM5_MIRROR_ERR_FAIL = 1,     // offer to all; fail when any failed
    LM5_MIRROR_ERR_SUCCESS = 2,  // offer to all; fail only when all failed
} lm5_mirror_failmodes_enum;

typedef struct lm5_mirror_config_s {
    lm5_mirror_failmodes_enum failmode;
} lm5_mirror_config_type;

extern const lm5_mirror_config_type lm5_mirror_config_default;

typedef struct mirror_priv_s {
    lm5_node_type *node;
    lm5_graph_type *graph;
    lm5_mirror_config_type config;
} mirror_priv_type;

int lm5_mirror_create(lm5_node_type *node, const char *name, const lm5_mirror_config_type *config);
// "LM5_MIRROR_ERR_STOP" ..., "LM5_MIRROR_UNRECOGNIZED!" for other values.
const char *lm5_mirror_failmode_to_str(int mode);
// The mode of exactly one of the three names, else -1.
int lm5_mirror_failmode_from_str(const char *text);
