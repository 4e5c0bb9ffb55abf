// Flows: records, settings and the per-packet step. Runs on the tracker's worker thread; the
// policy-verdict thread only looks flows up (flow_track_policy).
#include "flow.h"

#include <stdlib.h>
#include <string.h>

#include "stats.h"

namespace {

constexpr uint32_t kMaxPacketRange = 64;
constexpr uint32_t kDefaultPacketRange = 16;
constexpr int kInProgressSeconds = 10;
constexpr int kDeniedSeconds = 5;

struct flow_counter {
    const char *name;
    qx_counter_t qx_flow_instance::*counter;
};

// In registration order.
const flow_counter kFlowCounters[] = {
    {"flow_hash_add_error: %u\n", &qx_flow_instance::flow_hash_add_error},
    {"flow_hash_add: %u\n", &qx_flow_instance::flow_hash_add},
    {"flow_hash_find: %u\n", &qx_flow_instance::flow_hash_find},
    {"flow_packets_nodata: %u\n", &qx_flow_instance::flow_packets_nodata},
    {"flow_packets_marked_ignore: %u\n", &qx_flow_instance::flow_packets_marked_ignore},
    {"flow_packets_marked_classified: %u\n", &qx_flow_instance::flow_packets_marked_classified},
    {"flow_exceed_packet_count: %u\n", &qx_flow_instance::flow_exceed_packet_count},
    {"flow_exceed_byte_count: %u\n", &qx_flow_instance::flow_exceed_byte_count},
    {"flow_data_copy_error: %u\n", &qx_flow_instance::flow_data_copy_error},
};

qx_info *record_of(qx_hash_item *entry) { return reinterpret_cast<qx_info *>(entry->private_data); }

void free_texts(qx_info *record)
{
    free(record->sniname);
    free(record->url);
    record->sniname = nullptr;
    record->url = nullptr;
}

}  // namespace

int hash_allocated(qx_hash_instance *instance, qx_hash_item *entry, const void *key)
{
    auto *record = static_cast<qx_info *>(qx_cache_alloc(instance->qx_info_cache, 0));
    if (record == nullptr)
        return 1;
    memset(record, 0, sizeof(*record));
    record->tuple = *static_cast<const qx_conntrack_tuple *>(key);
    pde_reset_fresh(&record->pde);
    entry->private_data = reinterpret_cast<char *>(record);
    return 0;
}

void hash_reused(qx_hash_item *entry, const void *key)
{
    qx_info *record = record_of(entry);
    record->tuple = *static_cast<const qx_conntrack_tuple *>(key);
    record->packets = 0;
    record->data_packets = 0;
    record->status = 0;
    record->data_len = 0;
    record->start_seq = 0;
    record->start_ack = 0;
    record->pattern = nullptr;
    if (record->data != nullptr)
        record->data[0] = '\0';
    free_texts(record);
    pde_reset(&record->pde);
}

void hash_freed(qx_hash_instance *instance, char *record_data)
{
    auto *record = reinterpret_cast<qx_info *>(record_data);
    if (record->free_data_func != nullptr)
        record->free_data_func(record);
    free_texts(record);
    pde_reset(&record->pde);
    qx_cache_free(instance->qx_info_cache, record);
}

int hash_compare(const void *key, const char *record)
{
    return qx_ct_tuple_equal(static_cast<const qx_conntrack_tuple *>(key),
                             &reinterpret_cast<const qx_info *>(record)->tuple);
}

static uint32_t tuple_key_hash(const void *key, uint32_t initval) { return hash_conntrack(key, initval); }

int tuple_hash_init(qx_hash_instance *instance, uint32_t buckets, uint32_t max)
{
    return hash_init(instance, buckets, max, hash_allocated, tuple_key_hash, hash_freed, hash_compare, hash_reused,
                     sizeof(qx_info));
}

void tuple_hash_destroy(qx_hash_instance *instance) { hash_exit(instance); }

int flow_init(qx_flow_instance *flow, uint32_t max_capture_len, uint32_t max_packet, uint32_t prealloc_count,
              uint32_t no_copy_data)
{
    stats_init();
    for (const flow_counter &c : kFlowCounters)
        stats_register(c.name, &(flow->*c.counter));
    flow->flow_copy_range = max_capture_len;
    flow->flow_packet_range = max_packet >= 1 && max_packet <= kMaxPacketRange ? max_packet : kDefaultPacketRange;
    flow->flow_no_copy_data = no_copy_data;
    flow->qx_flow_data_cache = qx_cache_create("qx_flow_data_cache", max_capture_len, prealloc_count);
    return flow->qx_flow_data_cache != nullptr ? 0 : -1;
}

void flow_exit(qx_flow_instance *flow)
{
    for (const flow_counter &c : kFlowCounters)
        stats_unregister(&(flow->*c.counter));
    if (flow->qx_flow_data_cache != nullptr)
        qx_cache_destroy(flow->qx_flow_data_cache);
    flow->qx_flow_data_cache = nullptr;
}

void flow_instance_destroy(qx_flow_instance *flow) { flow_exit(flow); }

const unsigned char *skb_header_pointer(const pcap_skb *skb, uint32_t offset, uint32_t len, void *)
{
    const uint32_t caplen = skb->header->caplen;
    if (offset > caplen || caplen - offset < len)
        return nullptr;
    return skb->raw + offset;
}

void flow_data_free(qx_info *record)
{
    if (record->data != nullptr)
        qx_cache_free(record->flow_data_cache, record->data);
    record->data = nullptr;
    record->data_len = 0;
    record->free_data_func = nullptr;
}

int flow_data_copy(qx_flow_instance *flow, qx_info *record, const pcap_skb *skb, uint32_t dataoff)
{
    // Signed: a capture length of 0 (or a count past it) is a spent budget, not a huge room.
    const int64_t room = static_cast<int64_t>(flow->flow_copy_range) - record->data_len - 1;
    if (room <= 0) {
        qx_counter_inc(flow->flow_exceed_byte_count);
        set_bit(QX_IGNORED_BIT, &record->status);
        return -1;
    }
    const uint32_t available = skb->header->caplen > dataoff ? skb->header->caplen - dataoff : 0;
    const uint32_t length = room < available ? static_cast<uint32_t>(room) : available;
    if (record->data == nullptr) {
        record->data = static_cast<char *>(qx_cache_alloc(flow->qx_flow_data_cache, 0));
        if (record->data == nullptr) {
            qx_counter_inc(flow->flow_data_copy_error);
            return 0;
        }
        record->data[0] = '\0';
        record->data_len = 0;
        record->free_data_func = flow_data_free;
        record->flow_data_cache = flow->qx_flow_data_cache;
    }
    const unsigned char *source = skb_header_pointer(skb, dataoff, length, nullptr);
    if (source == nullptr)
        return -1;
    // The stored text holds no NULs: copy the spans between them whole.
    char *out = record->data + record->data_len;
    const unsigned char *from = source;
    const unsigned char *const end = source + length;
    while (from < end) {
        const void *nul = memchr(from, 0, static_cast<size_t>(end - from));
        const unsigned char *stop = nul != nullptr ? static_cast<const unsigned char *>(nul) : end;
        memcpy(out, from, static_cast<size_t>(stop - from));
        out += stop - from;
        from = nul != nullptr ? stop + 1 : end;
    }
    *out = '\0';
    const int appended = static_cast<int>(out - (record->data + record->data_len));
    record->data_len += static_cast<unsigned int>(appended);
    return appended;
}

flow_tracker_result flow_track_packet(qx_flow_instance *flow, qx_hash_instance *hash, const pcap_skb *skb,
                                      const qx_conntrack_tuple *key, qx_hash_item *item_in,
                                      qx_hash_item **item_out)
{
    const uint32_t payload_len = skb->header->caplen;
    qx_hash_item *entry = item_in != nullptr ? item_in : hash_find(hash, key);
    flow_tracker_result result = TRACKER_ALLOW;
    bool analyse = true;
    if (entry == nullptr) {
        entry = hash_add(hash, key);
        if (entry == nullptr) {
            qxef_error("ERROR: flow_track: couldn't find OR add hash item");
            qx_counter_inc(flow->flow_hash_add_error);
            *item_out = nullptr;
            return TRACKER_ALLOW;
        }
        qx_counter_inc(flow->flow_hash_add);
    } else {
        qx_counter_inc(flow->flow_hash_find);
        qx_info *record = record_of(entry);
        if (test_bit(QX_POLICY_INPROGRESS, &record->status) || test_bit(QX_POLICY_DENIED, &record->status)) {
            hash_entry_timeout(entry, test_bit(QX_POLICY_INPROGRESS, &record->status) ? kInProgressSeconds
                                                                                      : kDeniedSeconds);
            result = payload_len > 0 ? TRACKER_DROP : TRACKER_ALLOW;
            analyse = false;
        } else if (test_bit(QX_IGNORED_BIT, &record->status)) {
            qx_counter_inc(flow->flow_packets_marked_ignore);
            analyse = false;
        } else if (test_bit(QX_CLASSIFIED_BIT, &record->status)) {
            qx_counter_inc(flow->flow_packets_marked_classified);
            analyse = false;
        } else if (!test_bit(QX_CLASSIFIED_HTTP_BIT, &record->status) && record->packets > flow->flow_packet_range) {
            qx_counter_inc(flow->flow_exceed_packet_count);
            set_bit(QX_IGNORED_BIT, &record->status);
            analyse = false;
        }
    }
    qx_info *record = record_of(entry);
    if (analyse) {
        if (flow->flow_no_copy_data) {
            // Equality as the budget test: data_len grows by whole payloads, so a flow whose
            // count jumps past the budget stays open (an HTTP flow's later requests must still
            // reach policy).
            if (record->data_len + 1 == flow->flow_copy_range) {
                qx_counter_inc(flow->flow_exceed_byte_count);
                set_bit(QX_IGNORED_BIT, &record->status);
                analyse = false;
            } else {
                record->packets++;
                record->data_len += payload_len;
                if (payload_len > 0)
                    record->data_packets++;
            }
        } else {
            const int copied = flow_data_copy(flow, record, skb, 0);
            if (copied >= 0) {
                record->packets++;
                if (copied > 0)
                    record->data_packets++;
            } else {
                analyse = false;
            }
        }
    }
    if (analyse) {
        *item_out = entry;
        return TRACKER_ALLOW;
    }
    if (item_in == nullptr)
        hash_entry_put(entry);
    *item_out = nullptr;
    return result;
}

qx_hash_item *flow_track_policy(qx_flow_instance *flow, qx_hash_instance *hash, const qx_conntrack_tuple *key)
{
    qx_hash_item *entry = hash_find(hash, key);
    if (entry != nullptr)
        qx_counter_inc(flow->flow_hash_find);
    return entry;
}

void flow_release(qx_hash_item *entry) { hash_entry_put(entry); }
