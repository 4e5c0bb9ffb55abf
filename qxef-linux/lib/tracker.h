// The flow tracker: the per-packet classifier of one worker thread. It parses a frame, finds its
// flow in its own flow table and names the flow by the detection engine or by server names, DNS
// answers and layer-7 patterns; and it records the policy decision on the flow. Owns its flow
// table, flow settings with their payload cache, and pattern set.
#pragma once

#include <pcap/pcap.h>
#include <stdint.h>

#include "flow.h"
#include "hash.h"
#include "pattern.h"
#include "protocol_info.h"
#include "regexp.h"

#define TRACKER_HTTPS_MANGLING 1
#define TRACKER_CONN_TRACKING 2
#define TRACKER_UNKNOWN_TRACKING 4
#define TRACKER_DONT_UNLOCK_ENTRIES 8
#define TRACKER_USE_PDE 16
#define TRACKER_BANDWIDTH_TRACKING 32
#define TRACKER_BANDWIDTH_URL 64
#define TRACKER_POLICY_INPROGRESS_MARK 128
// The caller records the decision of every report (flow_tracker_policy): a reported flow is held
// in progress until it comes, and a denied one stays denied, with or without the mark; a denied
// TCP flow's payload sent again is dropped with deny_again set, for the caller to reset its ends
// again. Without it (a caller that only reads the reports) a report leaves the flow classified.
#define TRACKER_POLICY_DECISIONS 256
#define TRACKER_FLAGS_MASK                                                                               \
    (TRACKER_HTTPS_MANGLING | TRACKER_CONN_TRACKING | TRACKER_UNKNOWN_TRACKING | TRACKER_USE_PDE |        \
     TRACKER_BANDWIDTH_TRACKING | TRACKER_BANDWIDTH_URL | TRACKER_POLICY_INPROGRESS_MARK |                \
     TRACKER_POLICY_DECISIONS)

struct qx_flow_tracker {
    qx_flow_instance flow;
    qx_hash_instance hash;
    qx_pattern_instance patterns;
    qx_counter_t tracker_packet_count;
    qx_counter_t tracker_fragment_drops;  // TCP fragments answered TRACKER_DROP
    uint32_t flags;
    uint32_t unlock_entries;
    uint32_t use_pde;
    uint32_t policy_inprogress_mark;
};

// A new tracker, or null (with nothing left behind) when a part cannot be made. In detection
// mode every detection row but http is switched off until patterns are loaded.
qx_flow_tracker *flow_tracker_create(uint32_t max_capture_len, uint32_t max_packet_count, uint32_t prealloc_count,
                                     uint32_t hash_buckets, uint32_t max_hash_entries, uint32_t hash_pre_allocate,
                                     uint32_t flags);
void flow_tracker_destroy(qx_flow_tracker *tracker);
void flow_tracker_hash_clear(qx_flow_tracker *tracker);

// Adds the pattern (when given) to the live set and, in detection mode, switches on the detection
// row of that full name.
void flow_tracker_pattern_add(qx_flow_tracker *tracker, unsigned int id, const char *name, int protocol,
                              const char *pattern);
// A reporting switch (PROTO_FLAG_*); in detection mode the DNS switch also sets the DNS row.
void flow_tracker_pattern_add_flag(qx_flow_tracker *tracker, int flag, int value);
// In detection mode, switches on the row whose full name is name. Rows are never switched off
// again by loading.
void flow_tracker_pde_enable(qx_flow_tracker *tracker, const char *name);

// A reload builds its patterns aside, so that workers never see a partial set: an empty set of
// the tracker's kind (null when out of memory), filled with pattern_add, then exchanged with the
// live set under its lock and freed with the old patterns (commit), or just freed (abort).
qx_pattern_instance *flow_tracker_pattern_build(qx_flow_tracker *tracker);
void flow_tracker_pattern_commit(qx_flow_tracker *tracker, qx_pattern_instance *built);
void flow_tracker_pattern_abort(qx_pattern_instance *built);

// header: caplen bytes captured at data, len on the wire. proto_info: the caller zeroed its fixed
// part and set buf_size. skip_ethernet: the frame starts with the IP header.
flow_tracker_result flow_tracker_track(qx_flow_tracker *tracker, qx_regexp *preg, const pcap_pkthdr *header,
                                       const u_char *data, pattern_protocol_info *proto_info, int skip_ethernet);
// The same on an entry the caller found and holds locked (or null); the tracker never releases it.
flow_tracker_result flow_tracker_track_item(qx_flow_tracker *tracker, qx_hash_item *item, qx_regexp *preg,
                                            const pcap_pkthdr *header, const u_char *data,
                                            pattern_protocol_info *proto_info, int skip_ethernet);
// Records the policy decision of the frame's flow. TRACKER_ALLOW.
flow_tracker_result flow_tracker_policy(qx_flow_tracker *tracker, const pcap_pkthdr *header, const u_char *data,
                                        int denied, int skip_ethernet);
flow_tracker_result flow_tracker_policy_item(qx_flow_tracker *tracker, qx_hash_item *item,
                                             const pcap_pkthdr *header, const u_char *data, int denied,
                                             int skip_ethernet);
