// The log graph's configuration macros: one line that expands into a hash node over disk
// writers, a multi-writer with one writer per group, tag or event type (grown on reload), or the
// chain of the real-time reporters spliced into a connection. They keep no state of their own.
#pragma once

#include <stddef.h>

#include "lm5_graph.h"

struct configuration;
struct QuorvexPolicy;

// The disk-writer settings a macro copies from "<macro>->diskwriter-><setting>" to each writer
// it generates, in copy order.
extern const char *const qxd_lm5_disk_writer_settings[];
extern const size_t qxd_lm5_disk_writer_settings_count;

// ---- Expansions (logger_logmod5_macro_exp_func) ----
// At start-up graph is none and out is config; on reload out is the update store.
int qxd_lm5_macros_multiwriter_expand(int onStartup, lm5_graph_type *graph, const char *name, configuration *config,
                                      QuorvexPolicy *policy, configuration *out);
// Start-up only; 0 at once on reload.
int qxd_lm5_macros_hash_expand(int onStartup, lm5_graph_type *graph, const char *name, configuration *config,
                               QuorvexPolicy *policy, configuration *out);
// Start-up only; edits config itself.
int qxd_lm5_macros_all_snmp_expand(int onStartup, lm5_graph_type *graph, const char *name, configuration *config,
                                   QuorvexPolicy *policy, configuration *out);

// ---- Helpers ----
// Formats one line into the store: config_configuration_add_line's result, or -1 (logged) when
// the text cannot be made.
int qxd_lm5_macros_add_config_line(configuration *store, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Copies the macro's diskwriter settings to `writer` in `out`, except those `out` already
// sets for it: 0, or -1 (logged) on a memory failure.
int qxd_lm5_macros_clone_disk_settings(configuration *config, configuration *out, const char *macro,
                                       const char *writer);
// The writer-name part of a "group" or "username" hash (heap text), or none on a memory failure.
char *qxd_lm5_macros_make_string_hash_name(configuration *config, const char *macro, const char *hash_type);
