// The splitting node types of the log graph: hash nodes spread a batch's entries over their
// writers by one field, filter nodes send matching entries to channel 0 and the rest to
// channel 1, multi-writers route by group, tag or event name. One class serves all sixteen;
// entries are relinked into per-channel sub-lists, never copied.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "category.h"
#include "lm5_graph.h"
#include "logger_entry.h"

struct configuration;

// (entry, channel count, parsed setting or none) -> the entry's channel; outside
// [0, buckets) the entry goes nowhere.
typedef int (*qxd_lm5_hash_nodes_hash_func)(logger_entry *entry, int buckets, void *filter);

typedef struct qxd_lm5_hash_nodes_config_s {
    configuration *config;
    qxd_lm5_hash_nodes_hash_func hash_func;
} qxd_lm5_hash_nodes_config_type;

typedef struct qxd_lm5_hash_node_channel_s {
    logger_entry *head;
    logger_entry *tail;
    size_t count;
} qxd_lm5_hash_node_channel;

// Kinds of the shared class.
#define QXD_LM5_HASH_NODES_HASH 0
#define QXD_LM5_HASH_NODES_FILTER 1
#define QXD_LM5_HASH_NODES_MULTIWRITER 2

typedef struct qxd_lm5_hash_nodes_s {
    lm5_node_type *node;
    lm5_graph_type *graph;  // set by add, cleared by remove
    unsigned char isfilternode;
    char *filter_string;  // the setting as written, for the dump
    void *filter;         // parsed setting handed to the chooser
    qxd_lm5_hash_nodes_hash_func hash_func;
    void (*filter_destroy_func)(void *filter);  // none: plain free
    qxd_lm5_hash_node_channel *channel_entries;
    int downcount;                         // size of channel_entries
    std::atomic<int> required_downcount;  // raised by connections, possibly from a reload
    // Down connections made so far: the node record's own count is the graph's, written by a
    // reload's connect while the logger thread splits.
    std::atomic<int> connected_downcount;
    int kind;
    // A hash node reports its first entry sent to a bucket without a writer, once.
    int reported_unconnected_bucket;
} qxd_lm5_hash_nodes_type;

// Parsed settings.
typedef struct qxd_lm5_substring_s {
    int offset;
    int length;
} qxd_lm5_substring_type;

typedef struct qxd_lm5_ip_mask_s {
    int whole_bytes;  // mask_size / 8
    int bits;         // 8 - mask_size % 8
} qxd_lm5_ip_mask_type;

typedef struct qxd_lm5_url_filter_data_s {
    int len;
    char *url;
} qxd_lm5_url_filter_data;

typedef struct qxd_lm5_category_filter_data_s {
    int operation;
    const char *opstr;
    cat_t *cats;
} qxd_lm5_category_filter_data;

// The multi-writer's connection names: reload connects from the configuration thread while the
// logger thread routes, so the map has its own lock (taken once per packet).
typedef struct qxd_lm5_multiwriter_map_s {
    std::mutex lock;
    std::map<std::string, int> channels;
} qxd_lm5_multiwriter_map_type;

// ---- Factories (node, name, configuration store) -> 0 or -1 ----
int qxd_lm5_hash_nodes_generic_init(lm5_node_type *node, const char *name, configuration *config, int kind,
                                    qxd_lm5_hash_nodes_hash_func hash_func);
int qxd_lm5_hash_nodes_grp_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_ip_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_username_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_denied_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_url_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_type_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_grp_filter_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_ip_filter_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_username_filter_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_denied_filter_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_url_filter_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_type_filter_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_category_filter_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_grp_multiwriter_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_tag_multiwriter_init(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_hash_nodes_type_multiwriter_init(lm5_node_type *node, const char *name, configuration *config);

// ---- Choosers ----
int qxd_lm5_hash_nodes_grp_hash(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_ip_hash(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_username_hash(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_denied_hash(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_url_hash(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_type_hash(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_grp_filter(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_ip_filter(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_username_filter(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_denied_filter(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_url_filter(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_type_filter(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_hash_nodes_category_filter(logger_entry *entry, int buckets, void *filter);
// The map's lock is held by the caller (the packet handler).
int qxd_lm5_multiwriter_group_select(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_multiwriter_tag_select(logger_entry *entry, int buckets, void *filter);
int qxd_lm5_multiwriter_type_select(logger_entry *entry, int buckets, void *filter);

// ---- Class slots ----
int qxd_lm5_hash_nodes_hash_init(lm5_node_type *node, void *settings, void **private_data);
int qxd_lm5_hash_nodes_filter_init(lm5_node_type *node, void *settings, void **private_data);
int qxd_lm5_hash_nodes_multiwriter_init(lm5_node_type *node, void *settings, void **private_data);
void qxd_lm5_hash_nodes_free(void *private_data);
int qxd_lm5_hash_nodes_add(void *private_data, lm5_graph_type *graph);
void qxd_lm5_hash_nodes_remove(void *private_data);
int qxd_lm5_hash_nodes_connect(void *private_data, int direction, int channel, const char *connection_name);
int qxd_lm5_hash_nodes_multiwriter_connect(void *private_data, int direction, int channel,
                                           const char *connection_name);
int qxd_lm5_hash_nodes_packet(void *private_data, lm5_packet_type *packet);
int qxd_lm5_hash_nodes_dump(void *private_data, char **text);
void qxd_lm5_category_filter_destroy(void *filter);
