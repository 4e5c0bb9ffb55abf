// The real-time reporter node types of the log graph: seven pass-through nodes that count the
// request-log entries going by into their own counters (requests by category, group and
// category, group, client and category, client; top domains; top domains per group) and
// register the SNMP table that serves them. Each node owns its counters and its table.
#pragma once

#include <stdint.h>

#include "lm5_graph.h"
#include "logger_entry.h"
#include "realtime_reporter_snmp.h"
#include "reqscnttbl_2d.h"
#include "topk.h"

struct configuration;

// Capacity of every top-k set, and the ranks served per set.
#define QXD_LM5_REPORTER_NODES_TOPK_CAPACITY 90
#define QXD_LM5_REPORTER_NODES_TOPK_ROWS 10
// Categories of one entry counted by the category nodes.
#define QXD_LM5_REPORTER_NODES_MAX_CATS 256

typedef struct qxd_lm5_nodes_reporter_nodes_table_s {
    lm5_node_type *node;
    reqscnttbl_2d_type table;
    realtime_reporter_snmp_table *snmp;  // null when not served
} qxd_lm5_nodes_reporter_nodes_table_type;

typedef qxd_lm5_nodes_reporter_nodes_table_type qxd_lm5_nodes_reporter_nodes_cats_type;
typedef qxd_lm5_nodes_reporter_nodes_table_type qxd_lm5_nodes_reporter_nodes_groupcats_type;
typedef qxd_lm5_nodes_reporter_nodes_table_type qxd_lm5_nodes_reporter_nodes_groupreqs_type;
typedef qxd_lm5_nodes_reporter_nodes_table_type qxd_lm5_nodes_reporter_nodes_clientcats_type;
typedef qxd_lm5_nodes_reporter_nodes_table_type qxd_lm5_nodes_reporter_nodes_clientreqs_type;

typedef struct qxd_lm5_nodes_reporter_nodes_topdomains_s {
    lm5_node_type *node;
    topk_type topk;
    int serves_table;  // this node's set is the one topdomainsTable serves
} qxd_lm5_nodes_reporter_nodes_topdomains_type;

typedef struct qxd_lm5_nodes_reporter_nodes_grouptopdomains_s {
    lm5_node_type *node;
    grouped_topk_type topk;
    realtime_reporter_snmp_table *snmp;
} qxd_lm5_nodes_reporter_nodes_grouptopdomains_type;

// Factories (node, name, configuration): the result of lm5_node_init.
int qxd_lm5_reporter_nodes_cats_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_reporter_nodes_groupcats_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_reporter_nodes_groupreqs_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_reporter_nodes_clientcats_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_reporter_nodes_clientreqs_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_reporter_nodes_topdomains_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_reporter_nodes_grouptopdomains_factory(lm5_node_type *node, const char *name, configuration *config);

// Registers the seven types with the graph back end, in order: 0, or -1 at the first failure.
int qxd_lm5_reporter_nodes_register(void);

// ---- Counting rules, one entry at a time (the packet operations apply them along a packet) ----
void qxd_lm5_reporter_nodes_count_cats(reqscnttbl_2d_type *table, logger_entry *entry);
void qxd_lm5_reporter_nodes_count_groupcats(reqscnttbl_2d_type *table, logger_entry *entry);
void qxd_lm5_reporter_nodes_count_groupreqs(reqscnttbl_2d_type *table, logger_entry *entry);
void qxd_lm5_reporter_nodes_count_clientcats(reqscnttbl_2d_type *table, logger_entry *entry);
void qxd_lm5_reporter_nodes_count_clientreqs(reqscnttbl_2d_type *table, logger_entry *entry);
void qxd_lm5_reporter_nodes_count_topdomains(topk_type *topk, logger_entry *entry);
void qxd_lm5_reporter_nodes_count_grouptopdomains(grouped_topk_type *topk, logger_entry *entry);
// The host of a URL as written: 0 with [*start, *end), -1 when the URL yields none.
int qxd_lm5_reporter_nodes_find_domain(const char *url, const char **start, const char **end);
