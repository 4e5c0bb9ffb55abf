// Flows: the flow record of one table entry, its callbacks for the hash, the flow settings and
// counters of one tracker, and the per-packet step that finds the flow, applies its status and
// budgets, and copies or counts its payload.
#pragma once

#include <pcap/pcap.h>
#include <stdint.h>

#include "hash.h"
#include "http_parser.h"
#include "pde.h"
#include "protocol_info.h"
#include "qx_cache.h"
#include "tuple.h"
#include "user_fake.h"

#define QX_IGNORED_BIT 1
#define QX_CONFIRMED_BIT 2
#define QX_CLASSIFIED_BIT 4
#define QX_CLASSIFIED_HTTP_BIT 8
#define QX_POLICY_INPROGRESS 16
#define QX_POLICY_DENIED 32

struct pattern;

// One flow; read and written only under its entry's lock.
struct qx_info {
    qx_conntrack_tuple tuple;  // key of the first packet, with that packet's TCP flags
    unsigned long packets;
    unsigned long data_packets;
    // What a copy-mode flow's every packet reads and writes comes next, ahead of the detection
    // state, so that the packet touches the lines its key's comparison has brought in.
    u_int32_t status;
    unsigned int data_len;  // payload held (copy mode) or counted (detection mode)
    struct pattern *pattern;
    char *data;             // NUL-terminated, no inner NULs; a block of flow_data_cache
    char *sniname;          // heap
    unsigned char *hello;   // heap: a TLS hello gathered across segments and records
    // The originator's bytes are copied in sequence order: next_seq (host order, once
    // seq_known) is the next one expected.
    uint32_t next_seq;
    unsigned int copy_mark;   // data_len before the latest segment's bytes went in
    uint32_t copy_raw_at;     // where in that segment's payload they began
    uint8_t seq_known;
    uint8_t streamed;         // detection: the engine read bytes of the flow outside the copy
    http_body body;           // a request body still to pass over before the next request
    uint32_t hello_len;
    void (*free_data_func)(qx_info *record);
    qx_cache *flow_data_cache;
    struct pde pde;
    u_int32_t start_seq;  // network order
    u_int32_t start_ack;  // network order
    char *url;            // heap
    unsigned int uid;
    unsigned int pid;
};

struct qx_flow_instance {
    qx_cache *qx_flow_data_cache;
    uint32_t flow_copy_range;  // payload bytes a flow may hold, NUL included
    uint32_t flow_packet_range;
    uint32_t flow_no_copy_data;
    qx_counter_t flow_packets_nodata;
    qx_counter_t flow_hash_add_error;
    qx_counter_t flow_hash_add;
    qx_counter_t flow_hash_find;
    qx_counter_t flow_packets_marked_ignore;
    qx_counter_t flow_packets_marked_classified;
    qx_counter_t flow_exceed_packet_count;
    qx_counter_t flow_exceed_byte_count;
    qx_counter_t flow_data_copy_error;
};

// header->caplen valid bytes at raw; for a TCP segment (tcp set) its sequence number in host
// order and its flags.
struct pcap_skb {
    const struct pcap_pkthdr *header;
    const unsigned char *raw;
    uint32_t seq;
    uint8_t tcp;
    uint8_t tcp_flags;
};

// The most a gathered TLS hello may take, record headers included.
#define FLOW_HELLO_MAX (16384 + 4 + 5 * 8)

// The flow callbacks of the table.
int hash_allocated(qx_hash_instance *instance, qx_hash_item *entry, const void *key);
void hash_freed(qx_hash_instance *instance, char *record);
int hash_compare(const void *key, const char *record);
void hash_reused(qx_hash_item *entry, const void *key);
// 0, or -1 when the table could not be made (the instance is then safe for tuple_hash_destroy).
int tuple_hash_init(qx_hash_instance *instance, uint32_t buckets, uint32_t max);
void tuple_hash_destroy(qx_hash_instance *instance);

// 0, or -1 when the payload cache cannot be made.
int flow_init(qx_flow_instance *flow, uint32_t max_capture_len, uint32_t max_packet, uint32_t prealloc_count,
              uint32_t no_copy_data);
// Removes the counters from the registry and destroys the payload cache.
void flow_exit(qx_flow_instance *flow);
void flow_instance_destroy(qx_flow_instance *flow);

// skb->header->caplen is the payload length. *item_out: the entry to analyse, locked, or null.
// *denied_out (when given): 1 when the packet was dropped as one of a flow denied before (not
// merely in progress), else 0.
flow_tracker_result flow_track_packet(qx_flow_instance *flow, qx_hash_instance *hash, const pcap_skb *skb,
                                      const qx_conntrack_tuple *key, qx_hash_item *item_in,
                                      qx_hash_item **item_out, int *denied_out = nullptr);
qx_hash_item *flow_track_policy(qx_flow_instance *flow, qx_hash_instance *hash, const qx_conntrack_tuple *key);
void flow_release(qx_hash_item *entry);
// Bytes appended, or -1 when the byte budget is spent or the payload is not there.
int flow_data_copy(qx_flow_instance *flow, qx_info *record, const pcap_skb *skb, uint32_t dataoff);
void flow_data_free(qx_info *record);
// After a request head (the copy's first head_end bytes) was decided: what follows it and its
// body becomes the copy, read from this segment's own bytes when the head ended in it.
void flow_data_next_request(qx_flow_instance *flow, qx_info *record, const pcap_skb *skb,
                            const http_request *request);
// The gathered hello as one record (its header rewritten to the joined length) when the
// handshake message is whole: 1 with *out and *out_len set, 0 while more is to come, -1 when
// it never will be (not a handshake, or past the most a hello may take).
int flow_hello_ready(qx_info *record, const unsigned char **out, size_t *out_len);
void flow_hello_free(qx_info *record);
// Ends the gathering: the hello's bytes go into the copy (for the patterns) and its buffer is freed.
void flow_hello_release(qx_flow_instance *flow, qx_info *record);
const unsigned char *skb_header_pointer(const pcap_skb *skb, uint32_t offset, uint32_t len, void *buffer);
