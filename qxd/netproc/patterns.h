// Module "patterns": the protocol pattern record of every policy generation, made of the
// protocol definition file and the protocols the administration server enables ("protocols_enabled").
// Owns the record of each policy object and the process-wide definition file name.
#pragma once

#include <stdint.h>

#include <map>

#include "protocols.h"
#include "tracker.h"

struct configuration;
struct QuorvexPolicy;

#define PATTERNS_DEFAULT_FILE "../etc/protocols/protocols.xml"
#define PATTERNS_ENABLED_API "protocols_enabled"

// The pattern record of one policy generation (policy->patterns).
struct qxdpatterns {
    protocols_table *table = nullptr;                 // owned
    std::map<int, protocols_item *> enabled_idtree;   // by ProtocolID; items belong to table
    char connect_enabled = 0;                         // row "connect.misc"
    char unknown_enabled = 0;                         // row "unknownproto.misc"
    char dns_enabled = 0;                             // row "dns.misc"
};

// Context of one "protocols_enabled" download.
struct qxdpatterns_config_load_data {
    int count_loaded;
    int count_total;
    qxdpatterns *patterns;
};

// ---- Module operations ----
int32_t patterns_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *patterns_config_dump(configuration *config, QuorvexPolicy *policy);
void patterns_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Builds policy->patterns from the definition file; 1 when no record could be built.
int patterns_new(QuorvexPolicy *policy);
void patterns_free(QuorvexPolicy *policy);

// The record of a file: the table read, the enabled set downloaded. None on failure (logged).
qxdpatterns *patterns_config_new(const char *file);
qxdpatterns *patterns_config_load(const char *file);
int patterns_config_load_callback(void *data, char **fields);
void patterns_config_free(qxdpatterns *patterns);

// 1 when the id is enabled, or when there is no record; else 0.
int patterns_protocol_enabled_protocolid(const qxdpatterns *patterns, int protocolid);


// ---- Loading a policy generation's patterns into the flow trackers (configuration thread) ----

// The HTTP request expression every tracker wrapper compiles: method, request target, Host.
extern const char nptracker_http_pattern[];

// One tracking thread's tracker and its compiled HTTP request expression, both owned.
struct nptracker_thread_data {
    qx_flow_tracker *tracker;
    qx_regexp *preg;
};

// Runs fn over every protocol definition of the policy's record, in file order, for the tracker
// being loaded, then installs what was built with the record's switches. 0 when all were taken;
// 1 without record (the tracker keeps what it has) or when fn stopped the walk.
int patterns_load(QuorvexPolicy *policy, protocols_item_function fn);
// Loads the policy's enabled protocols and switches into the tracker. The new set is built aside
// and exchanged whole, so a worker classifying meanwhile sees the old set or the new one. 0 or 1.
int nppatterns_load(QuorvexPolicy *policy, qx_flow_tracker *tracker);
int nppatterns_reload(QuorvexPolicy *policy, qx_flow_tracker *tracker);
int nppatterns_load_callback(protocols_item *item, void *record);
void nppatterns_load_miscellaneous(qxdpatterns *record);

// A wrapper with a new tracker (16 packets a flow, nothing preallocated), or none.
nptracker_thread_data *nptracker_init(uint32_t max_capture_len, uint32_t hash_buckets, uint32_t max_hash_entries,
                                      uint32_t flags);
void nptracker_free(nptracker_thread_data *wrapper);
// The caller zeroes the fixed part of classification and sets its buf_size before each call.
flow_tracker_result nptracker_next_packet(nptracker_thread_data *wrapper, const pcap_pkthdr *header,
                                          const u_char *frame, pattern_protocol_info *classification);
// Records the policy decision of the frame's flow. TRACKER_ALLOW.
flow_tracker_result nptracker_policy(nptracker_thread_data *wrapper, const pcap_pkthdr *header, const u_char *frame,
                                     int denied);
int nptracker_nppatterns_load(QuorvexPolicy *policy, nptracker_thread_data *wrapper);
int nptracker_nppatterns_reload(QuorvexPolicy *policy, nptracker_thread_data *wrapper);
