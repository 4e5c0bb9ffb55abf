// The request logger's log graph back end (rows "logmod5" and "logmod5_remote"): the one graph
// of the process, built from the configuration at start-up and only grown by macros on reload,
// the registries of node types and configuration macros, the dump that reads back as
// configuration, the remote-logging switch and the adapter from graph log calls to the error log.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lm5_graph.h"
#include "logger_entry.h"

struct configuration;
struct QuorvexPolicy;

// (node, node name, configuration store) -> 0 when lm5_node_init succeeded, non-zero otherwise.
typedef int (*logger_logmod5_factory_func)(lm5_node_type *node, const char *name, configuration *config);
// (onStartup, graph or none, instance name, configuration, policy, output store) -> 0 on success.
typedef int (*logger_logmod5_macro_exp_func)(int onStartup, lm5_graph_type *graph, const char *name,
                                             configuration *config, QuorvexPolicy *policy, configuration *out);

typedef struct logger_logmod5_nodedecl_s {
    const char *type_name;  // not copied: the registrant keeps it alive
    logger_logmod5_factory_func factory_func;
} logger_logmod5_nodedecl_type;

typedef struct logger_logmod5_macrodecl_s {
    const char *macro_type;  // not copied
    logger_logmod5_macro_exp_func expansion_func;
} logger_logmod5_macrodecl_type;

typedef struct logger_logmod5_s {
    lm5_graph_type graph;
    lm5_node_type entry_node;
    lm5_node_type remote_entry_node;
    int have_remote_entry;
    // Every other node, each allocated on its own, and its registry row. Grown by a reload
    // while remote administration may walk them: both under nodes_lock.
    std::vector<lm5_node_type *> nodes;
    std::vector<int> node_types;
    std::mutex nodes_lock;
    std::vector<std::string> node_connection_strings;  // the start-up connect lines, for the dump
} logger_logmod5_type;

extern logger_logmod5_type logger_logmod5_globals;
extern std::atomic<int> logger_logmod5_initialized;

// ---- Module operations (the logger's row "logmod5") ----
// Start-up: builds the graph (0, or -1 with nothing of it left). Later: runs the macros in reload
// mode and adds what they generate; declarations, settings and connect lines of the file take
// effect only at the next start.
int32_t logger_logmod5_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db);
// Heap text that reads back as configuration; none when not built or on failure.
char *logger_logmod5_config_dump(configuration *config, QuorvexPolicy *policy);
void logger_logmod5_config_terminate(int32_t onShutdown, QuorvexPolicy *policy);

// ---- Calls of the logger thread ----
// num_records, the entry node's -1 (failed for good) or -2 (stopped), or 0 before the build.
int logger_logmod5_process(logger_entry *log_entries, int num_records);
// The same through the "lm5_entry_remote" node, or the "lm5_entry" node when there is none.
int logger_logmod5_process_remote(logger_entry *log_entries, int num_records);
void logger_logmod5_flush(int dontblock);

// ---- Registries (before the first build only) ----
int logger_logmod5_register_node(const char *node_type, logger_logmod5_factory_func factory_func);
int logger_logmod5_register_macro(const char *macro_type, logger_logmod5_macro_exp_func expansion_func);

// ---- Remote administration ----
// Starts (enable non-zero) or stops the inner client of every "lm5_tcpclient" node; nothing
// before the build. Safe beside a reload.
void logger_logmod5_remote_enable_toggle(int enable);

// ---- Helpers the macros and tests use ----
int logger_logmod5_nodetypes_init(void);
int logger_logmod5_config_count(configuration *config, const char *key);
int logger_logmod5_qxlog_wrapper(void *context, lm5_node_type *node, int level, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));
// The registry's rows in order (made on first use).
std::vector<logger_logmod5_nodedecl_type> logger_logmod5_nodetypes(void);
// The registered macros in order.
std::vector<logger_logmod5_macrodecl_type> logger_logmod5_macrotypes(void);

// Test seam: drops registered node types and macros (back to the 26 built-in rows); only while
// no graph is built.
void logger_logmod5_registry_reset(void);
