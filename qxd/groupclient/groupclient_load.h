// Client-table loads and updates: the per-generation load-time map, the incremental table load
// the address, subnet and client-name modules share, the update of the active generation, the
// dynamic-clients thread that runs it periodically, and the configuration module
// "groupclient_update" that brings a new generation up to date at the end of its load.
#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <string>

#include "groupclient_client.h"
#include "groupclient_module.h"
#include "libwebdb.h"
#include "qxpolicy.h"

struct configuration;

// QuorvexPolicy::groupclient_load_timestamp: last successful table load per module name.
typedef std::map<std::string, time_t, std::less<>> groupclient_load_timestamp_map;

// Counters and context of one table load; a module's callback data starts with (or is) this.
typedef struct groupclient_load_callback_data {
    int total_count;     // rows seen
    int loaded_count;    // rows stored
    int replaced_count;  // incremental load: rows that replaced an entry
    int expired_count;   // rows stored whose client had already expired
    groupclient_module *module;
    QuorvexPolicy *policy;
    int incremental;
    time_t load_time;    // the first positive load time carried by a row; 0 none
} groupclient_load_callback_data;

// What differs between the table modules' loads.
typedef struct groupclient_table_load_spec {
    const char *what;  // "dbip": texts "Loading dbip clients" ...
    const char *api;   // "groupclient_dbip"
    libwebdb_load_counted_callback callback;  // 0 to go on, 1 aborts the load
} groupclient_table_load_spec;

// ---- Load-time map ----
int groupclient_module_loadtime_set(groupclient_module *module, QuorvexPolicy *policy, time_t loadtime);
time_t groupclient_module_loadtime_get(groupclient_module *module, QuorvexPolicy *policy);
// The map's life cycle (with the chain): new map or null; destroy accepts null.
groupclient_load_timestamp_map *groupclient_module_loadtime_init(void);
void groupclient_module_loadtime_free(void *map);

// ---- One table load (full: incremental 0; update: incremental 1) ----
// data is the callback data handed to spec->callback; its counters are cleared and module,
// policy and incremental are filled here. A full load and an update of a generation not yet
// active apply rows during the download; an update of the active generation fetches first and
// applies under the policy write lock. 0, or -1 (logged; the load time is not advanced).
int groupclient_module_table_load(const groupclient_table_load_spec *spec, groupclient_module *module,
                                  QuorvexPolicy *policy, int incremental, groupclient_load_callback_data *data);
// For row callbacks: a row carrying a load time (the first positive one counts).
void groupclient_load_note_row_time(groupclient_load_callback_data *data, time_t row_time);
// For row callbacks: one row stored (client may be null for a row without a record); replaced:
// it took the place of an earlier entry.
void groupclient_load_count_stored(groupclient_load_callback_data *data, const groupclient *client, int replaced);

// ---- Updates ----
// config_update of every module of the generation's chain; always 0.
int groupclient_module_update_policy(QuorvexPolicy *policy);
// Update of the active generation: 0, or 1 when its locks cannot be taken.
int groupclient_module_update(void);
// The dynamic-clients period in seconds: non-zero means updates run, so a caller may choose
// "groupclientupdate" over a full reload.
int groupclient_module_update_disabled(void);
void *groupclient_module_update_thread(void *startlock);

// ---- Used by the configuration module "groupclient" ----
// Start-up: reads `groupclient_dynamic_clients`, starts the thread when positive. 0 or 1.
int groupclient_module_update_start(configuration *config);
// Shutdown: stops and joins the thread when one runs.
void groupclient_module_update_stop(void);
// End of a generation / start of a load: the thread updates at once.
void groupclient_module_update_force(void);

// ---- Configuration module "groupclient_update" ----
int32_t groupclient_module_config_initialize_final_update(int32_t onstartup, configuration *config,
                                                          QuorvexPolicy *policy, void *db);
