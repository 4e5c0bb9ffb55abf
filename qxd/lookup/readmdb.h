// Master-database read plug-in (read_protocol "mdb"): asks every connected database server that
// holds a URL's pool, answers with the newest row, repairs servers that lack it or hold an older
// one, hands unknown or expired URLs to the URL queue and writes added URLs to the whole pool.
// One instance per configuration generation, swapped in at a reload under readmdb_global_lock.
#pragma once

#include <stdint.h>

#include <atomic>

#include "mdbstructs.h"
#include "policy.h"
#include "read.h"
#include "url.h"

struct configuration;
struct QuorvexPolicy;

typedef struct readmdb_mod_config_type {
    int readmdb_numpools = 0;
    int readmdb_network_timeout = 2;
    int readmdb_initial_conns_per_server = 10;
    long long readmdb_startup_pause_msec = 20000;
    int readmdb_que_nopool = 0;
    int readmdb_disable_local_socket = 0;
    int readmdb_urlque_priority_expired_modifier = 0;
    int readmdb_urlque_priority_notfound_modifier = 0;
} readmdb_mod_config_type;

typedef struct readmdb_mod_data_type {
    readmdb_mod_config_type config;
    mdbstructs_tbl_list_type tables;
    mdbstructs_server_list_type servers;
    std::atomic<int> thread_shutdown{0};
} readmdb_mod_data_type;

typedef struct readmdb_stats_t {
    std::atomic<unsigned long> error_no_connect{0};
    std::atomic<unsigned long> error_no_pool{0};
    std::atomic<unsigned long> error_insert{0};
    std::atomic<unsigned long> error_update{0};
} readmdb_stats_t;

extern readmdb_stats_t readmdb_stats;

// What a lookup leaves for the URL queue once the instance is released.
typedef struct readmdb_queue_request {
    int queue;     // 1: hand the URL to the queue
    int priority;
} readmdb_queue_request;

// The statements a lookup runs on one server; tests put fakes in their place.
typedef struct readmdb_statements {
    // Records the server's answer for the key in the set (row, no row, no pool, unreachable).
    void (*get_lookup_result)(readmdb_mod_data_type *inst, mdbstructs_server *server, const MDBURL *key,
                              mdbstructs_result_set_type *set);
    // Writes the entry to the server; 0 or -1.
    int (*run_insert_update)(readmdb_mod_data_type *inst, mdbstructs_server *server,
                             const mdbstructs_lookup_result_type *entry, int insert);
} readmdb_statements;

// null: the real statements.
void readmdb_set_statements(const readmdb_statements *statements);

// ---- Plug-in slots ----
int32_t readmdb_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *readmdb_config_dump(configuration *config, QuorvexPolicy *policy);
void readmdb_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);
int readmdb_lookup_url(policy_request *request, int read_plugin_type);
int readmdb_add_url(URL *url);

// ---- Per URL ----
int readmdb_process_lookup_request(policy_request *request, readmdb_mod_data_type *inst,
                                   readmdb_queue_request *queue);
int readmdb_process_add_url_request(URL *url, readmdb_mod_data_type *inst);

// ---- Remote administration ----
// The server list, then pool `pool` (-1: every pool), into buffer. The length written; -10 when
// the lock cannot be taken, -11 without an instance, negative when the server list does not fit.
int readmdb_dump_info(int pool, char *buffer, int length);

// ---- Connect thread pieces (tests) ----
// One pass of a server's connect thread: connects it when it is not, discovers and binds its
// pools. 0 when the server ends the pass connected and bound.
int readmdb_connect_pass(readmdb_mod_data_type *inst, mdbstructs_server *server);
// Discovery of a connected server through the statements below; tests replace them.
typedef struct readmdb_discovery {
    // The pools the server holds, each once; 0 or -1.
    int (*get_pools)(readmdb_mod_data_type *inst, mdbstructs_server *server, std::vector<int> *pools);
    // Sets matched_queries_on from the held pools; 0 or -1.
    int (*get_matched_queries)(readmdb_mod_data_type *inst, mdbstructs_server *server, const std::vector<int> &pools);
} readmdb_discovery;
void readmdb_set_discovery(const readmdb_discovery *discovery);
