// The daemon's log graph node types: the entry node that the request logger's batches enter by,
// the disk-writer and syslog outputs, the configured wrappers around the generic disk queue, TCP
// forwarder, mirror and timer nodes, the factories of the settings-free generic nodes, and the
// forwarders' and disk queues' SNMP sums (two cron tasks, run every 5 seconds).
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "nodes/lm5_disk_queue.h"
#include "lm5_graph.h"
#include "nodes/lm5_mirror.h"
#include "lm5_pkt_f_log_entries.h"
#include "nodes/lm5_tcpclient.h"
#include "nodes/lm5_timer.h"
#include "logger_entry.h"
#include "logger_local_ng.h"
#include "logger_syslog.h"

struct configuration;

// ---- Records ----
typedef struct qxd_lm5_nodes_log_sender_s {
    lm5_node_type *node;
    int log_downstream_failures;
    int no_records_trigger;
    time_t no_records_timestamp;
    std::atomic<int> stopped;  // written by signal handlers, possibly on a node's thread
    std::atomic<int> error;
    // Refused batches not reported yet, and when the last report was written (0: never).
    unsigned long refused_batches;
    unsigned long refused_entries;
    time_t refused_reported;
    // Entries refused while downstream said STOP: copies the node owns, sent again in order
    // before anything later. Only the logger thread (and the shutdown after it) touches them.
    logger_entry *held_head;
    logger_entry *held_tail;
    size_t held_count;
    std::atomic<unsigned long> stops_seen;  // STOP signals so far, so a STOP during a send is seen
} qxd_lm5_nodes_log_sender_type;

typedef struct qxd_lm5_nodes_log_writer_s {
    lm5_node_type *node;
    lm5_graph_type *graph;
    logger_local_ng_globals_type logger_local;
    int error;
} qxd_lm5_nodes_log_writer_type;

typedef struct qxd_lm5_nodes_syslog_s {
    lm5_node_type *node;
    lm5_graph_type *graph;
    logger_syslog_globals_type logger_syslog;
    int error;
} qxd_lm5_nodes_syslog_type;

typedef struct qxd_lm5_nodes_log_tcp_send_s {
    lm5_node_type *node;
    lm5_node_type lm5_tcp_client;
    lm5_tcpclient_config_type lm5_tcp_client_config;  // hostname and serializer_config are ours
} qxd_lm5_nodes_log_tcp_send_type;

typedef struct qxd_lm5_nodes_log_disk_queue_s {
    lm5_node_type *node;
    lm5_node_type lm5_disk_queue;
    disk_queue_config_type lm5_disk_queue_config;  // file_path, file_prefix, serializer_config are ours
} qxd_lm5_nodes_log_disk_queue_type;

typedef struct qxd_lm5_nodes_mirror_s {
    lm5_node_type *node;
    lm5_node_type lm5_mirror;
    lm5_mirror_config_type lm5_mirror_config;
} qxd_lm5_nodes_mirror_type;

typedef struct qxd_lm5_nodes_timer_s {
    lm5_node_type *node;
    lm5_node_type lm5_timer;
    lm5_timer_config_type lm5_timer_config;  // schedule is ours
} qxd_lm5_nodes_timer_type;

// The published SNMP values: written by the cron tasks, read live by the agent thread.
typedef struct qxd_lm5_nodes_log_tcp_send_snmp_s {
    std::atomic<unsigned long> qxdLoggerPktsSent;
    std::atomic<unsigned long> qxdLoggerPktsSendErrors;
    std::atomic<unsigned long> qxdLoggerBytesSent;
    std::atomic<unsigned long> qxdLoggerConnectAttempts;
    std::atomic<unsigned long> qxdLoggerConnectSuccess;
    std::atomic<unsigned long> qxdLoggerConnectFailed;
    std::atomic<unsigned long> qxdLoggerLostInSndBuf;
    std::atomic<unsigned long> qxdLoggerPktsSentPerSecond;
    std::atomic<unsigned long> qxdLoggerBytesSentPerSecond;
} qxd_lm5_nodes_log_tcp_send_snmp_type;

typedef struct qxd_lm5_nodes_log_disk_queue_snmp_s {
    std::atomic<uint64_t> qxdLoggerDiskQueueLostBytes;
    std::atomic<unsigned long> qxdLoggerDiskQueueLostFiles;
} qxd_lm5_nodes_log_disk_queue_snmp_type;

extern qxd_lm5_nodes_log_tcp_send_snmp_type qxd_lm5_nodes_log_tcp_send_snmp;
extern qxd_lm5_nodes_log_disk_queue_snmp_type qxd_lm5_nodes_log_disk_queue_snmp;

#define QXD_LM5_NODES_SNMP_MAX_NODES 100

// ---- Factories: (node, name, configuration store) -> 0 or -1 ----
int qxd_lm5_nodes_log_sender_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_nodes_log_writer_factory(lm5_node_type *node, const char *name, configuration *config);
// Marks node, when it is a disk writer, as fed by remote entries: it writes every batch to its
// file when the batch ends.
void qxd_lm5_nodes_log_writer_mark_remote(lm5_node_type *node);
int qxd_lm5_nodes_syslog_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_nodes_log_tcp_send_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_nodes_log_disk_queue_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_nodes_mirror_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_nodes_timer_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_nodes_failover_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_nodes_devnull_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_nodes_lb_rr_factory(lm5_node_type *node, const char *name, configuration *config);
int qxd_lm5_nodes_lb_size_factory(lm5_node_type *node, const char *name, configuration *config);

// ---- Calls of the back end ----
// One batch into an entry node: log_entries_cnt, -1 after ERROR, -2 while stopped.
int qxd_lm5_nodes_log_sender_send(lm5_node_type *node, logger_entry *log_entries, int log_entries_cnt);
// At shutdown, before the graph goes: one last send of the entries an entry node holds; what is
// still refused is counted with the refused batches, and any refusal not yet reported is reported.
void qxd_lm5_nodes_log_sender_shutdown(lm5_node_type *node);
// The entries an entry node holds for a downstream that said STOP.
size_t qxd_lm5_nodes_log_sender_held(lm5_node_type *node);
int qxd_lm5_nodes_log_snmp_activate(void);
int qxd_lm5_nodes_log_snmp_deactivate(void);

// The statistics lists and tasks (the factories and the cron thread call them).
int qxd_lm5_nodes_log_tcp_snmp_add_node(lm5_node_type *node);
int qxd_lm5_nodes_log_disk_queue_snmp_add_node(lm5_node_type *node);
void qxd_lm5_nodes_log_tcp_snmp_task(void *data);
void qxd_lm5_nodes_log_disk_queue_snmp_task(void *data);

// ---- Seams for tests ----
// The writer calls of the disk-writer and syslog nodes (the real writers by default).
typedef struct qxd_lm5_nodes_writer_calls_s {
    int (*init)(logger_local_ng_globals_type *global, int snmp_enabled, const char *config_prefix, int onStartup,
                configuration *config, QuorvexPolicy *policy, void *db);
    int (*process_ext)(logger_local_ng_globals_type *global, logger_entry *log_entries, int num_records,
                       int *num_processed, long long *bytes_processed);
    void (*files_flush)(logger_local_ng_globals_type *global, int dont_block);
    int (*process)(logger_local_ng_globals_type *global, logger_entry *log_entries, int num_records);
    char *(*dump)(logger_local_ng_globals_type *global, configuration *config, QuorvexPolicy *policy);
    void (*terminate)(logger_local_ng_globals_type *global, int onShutdown, QuorvexPolicy *policy);
} qxd_lm5_nodes_writer_calls_type;

typedef struct qxd_lm5_nodes_syslog_calls_s {
    int (*init)(logger_syslog_globals_type *global, const char *config_prefix, int onStartup, configuration *config,
                QuorvexPolicy *policy, void *db);
    int (*process)(logger_syslog_globals_type *global, logger_entry *entries, int num_records, int *num_processed,
                   long long *bytes_processed);
    char *(*dump)(logger_syslog_globals_type *global, configuration *config, QuorvexPolicy *policy);
    void (*terminate)(logger_syslog_globals_type *global, int onShutdown, QuorvexPolicy *policy);
} qxd_lm5_nodes_syslog_calls_type;

extern const qxd_lm5_nodes_writer_calls_type qxd_lm5_nodes_writer_calls_default;
extern const qxd_lm5_nodes_syslog_calls_type qxd_lm5_nodes_syslog_calls_default;
extern qxd_lm5_nodes_writer_calls_type qxd_lm5_nodes_writer_calls;
extern qxd_lm5_nodes_syslog_calls_type qxd_lm5_nodes_syslog_calls;

// How a forwarder makes its inner client (lm5_tcpclient_create by default).
typedef int (*qxd_lm5_nodes_tcpclient_create_func)(lm5_node_type *node, const char *name,
                                                    const lm5_tcpclient_config_type *config);
extern qxd_lm5_nodes_tcpclient_create_func qxd_lm5_nodes_tcpclient_create;

// Empties both statistics lists and lets the next disk writer register the local-log objects
// again; only while no graph is built.
void qxd_lm5_nodes_reset(void);
