// Flows: records, settings and the per-packet step. Runs on the tracker's worker thread; the
// policy-verdict thread only looks flows up (flow_track_policy).
#include "flow.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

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
    flow_hello_free(record);
}

bool same_end(const qx_conntrack_man &a, const qx_conntrack_man &b)
{
    return memcmp(&a.u3, &b.u3, sizeof a.u3) == 0 && a.u.all == b.u.all;
}

// Appends bytes to the copy without their NULs, as far as the room goes: the bytes appended.
uint32_t append_text(qx_flow_instance *flow, qx_info *record, const unsigned char *source, uint32_t available)
{
    const int64_t room = static_cast<int64_t>(flow->flow_copy_range) - record->data_len - 1;
    if (room <= 0 || record->data == nullptr)
        return 0;
    const uint32_t length = room < available ? static_cast<uint32_t>(room) : available;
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
    const auto appended = static_cast<uint32_t>(out - (record->data + record->data_len));
    record->data_len += appended;
    return appended;
}

// Where a segment's new bytes begin. The originator's segments are taken in sequence order:
// -1 for one that starts past the next byte expected (its sender sends it again once the gap is
// filled); bytes already taken into what is being gathered are passed over (*skip). 1: the
// answering side of an HTTP flow, which is not copied.
int data_order(qx_info *record, const qx_conntrack_tuple *key, const pcap_skb *skb, uint32_t *skip)
{
    *skip = 0;
    if (!skb->tcp)
        return 0;
    if (!same_end(key->src, record->tuple.src))
        return test_bit(QX_CLASSIFIED_HTTP_BIT, &record->status) ? 1 : 0;
    constexpr uint8_t kSyn = 0x02, kAck = 0x10;
    if ((skb->tcp_flags & (kSyn | kAck)) == kSyn) {
        record->next_seq = skb->seq + 1;
        record->seq_known = 1;
        return 0;
    }
    // The wire length: a capture cut short still moves the sender on by the whole segment.
    const uint32_t length = skb->header->len > skb->header->caplen ? skb->header->len : skb->header->caplen;
    if (length == 0)
        return 0;
    if (!record->seq_known) {
        record->next_seq = skb->seq;
        record->seq_known = 1;
    }
    const auto ahead = static_cast<int32_t>(skb->seq - record->next_seq);
    if (ahead > 0)
        return -1;
    const uint32_t behind = static_cast<uint32_t>(-static_cast<int64_t>(ahead));
    // A whole segment sent again while nothing is being gathered repeats what was decided: it is
    // decided again, as it was the first time.
    if (behind >= length && record->data_len == 0 && record->hello == nullptr)
        return 0;
    *skip = std::min(behind, skb->header->caplen);
    if (behind < length)
        record->next_seq = skb->seq + length;
    return 0;
}

bool hello_start(const unsigned char *p, uint32_t length)
{
    return length > 0 && p[0] == 22 && (length < 2 || p[1] == 3) && (length < 3 || p[2] <= 4);
}

// A first line or a hello still being gathered: the packet budget does not end it.
bool still_gathering(const qx_info *record)
{
    if (record->hello != nullptr)
        return true;
    return record->data != nullptr && record->data_len > 0 &&
           http_parser_request_start(record->data, record->data_len) != HTTP_REQUEST_NOT &&
           !http_parser_request_line_complete(record->data, record->data_len);
}

}  // namespace

void flow_hello_free(qx_info *record)
{
    free(record->hello);
    record->hello = nullptr;
    record->hello_len = 0;
}

int flow_hello_ready(qx_info *record, const unsigned char **out, size_t *out_len)
{
    // Joined in place: each record's fragment moves up behind the first record's header.
    unsigned char *h = record->hello;
    const uint32_t have = record->hello_len;
    uint32_t read = 0;
    uint32_t joined = 5;
    while (have - read >= 5) {
        if (h[read] != 22)
            return -1;
        const uint32_t fragment = (static_cast<uint32_t>(h[read + 3]) << 8) | h[read + 4];
        if (have - read - 5 < fragment)
            break;
        memmove(h + joined, h + read + 5, fragment);
        joined += fragment;
        read += 5 + fragment;
        if (joined - 5 >= 4) {
            const uint32_t message =
                4 + ((static_cast<uint32_t>(h[6]) << 16) | (static_cast<uint32_t>(h[7]) << 8) | h[8]);
            if (message + 5 > FLOW_HELLO_MAX)
                return -1;
            if (joined - 5 >= message) {
                h[3] = static_cast<unsigned char>((joined - 5) >> 8);
                h[4] = static_cast<unsigned char>(joined - 5);
                *out = h;
                *out_len = joined;
                return 1;
            }
        }
    }
    // Not whole yet: put the records that were joined back as one, in front of the rest.
    if (read > 0) {
        const uint32_t rest = have - read;
        memmove(h + joined, h + read, rest);
        h[3] = static_cast<unsigned char>((joined - 5) >> 8);
        h[4] = static_cast<unsigned char>(joined - 5);
        record->hello_len = joined + rest;
    }
    return record->hello_len >= FLOW_HELLO_MAX ? -1 : 0;
}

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
    record->next_seq = 0;
    record->seq_known = 0;
    record->streamed = 0;
    record->body = http_body{};
    record->copy_mark = 0;
    record->copy_raw_at = 0;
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

namespace {

// The record's payload block, taken from the cache when it has none; false when none is left.
bool data_block(qx_flow_instance *flow, qx_info *record)
{
    if (record->data != nullptr)
        return true;
    record->data = static_cast<char *>(qx_cache_alloc(flow->qx_flow_data_cache, 0));
    if (record->data == nullptr) {
        qx_counter_inc(flow->flow_data_copy_error);
        return false;
    }
    record->data[0] = '\0';
    record->data_len = 0;
    record->free_data_func = flow_data_free;
    record->flow_data_cache = flow->qx_flow_data_cache;
    return true;
}

}  // namespace

void flow_hello_release(qx_flow_instance *flow, qx_info *record)
{
    if (record->hello != nullptr && data_block(flow, record))
        append_text(flow, record, record->hello, record->hello_len);
    flow_hello_free(record);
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
    const uint32_t caplen = skb->header->caplen;
    if (dataoff > caplen)
        return -1;
    if (!data_block(flow, record))
        return 0;
    // The rest of a request body is not the next request: passed over on the wire bytes.
    if (record->body.mode != HTTP_BODY_NONE)
        dataoff += static_cast<uint32_t>(http_body_consume(&record->body, skb->raw + dataoff, caplen - dataoff));
    record->copy_mark = record->data_len;
    record->copy_raw_at = dataoff;
    return static_cast<int>(append_text(flow, record, skb->raw + dataoff, caplen - dataoff));
}

void flow_data_next_request(qx_flow_instance *flow, qx_info *record, const pcap_skb *skb, const http_request *request)
{
    if (record->data == nullptr)
        return;
    const auto head_end = static_cast<uint32_t>(request->head_end);
    http_body_start(&record->body, request);
    const unsigned char *rest;
    uint32_t length;
    if (skb != nullptr && head_end >= record->copy_mark && head_end <= record->data_len) {
        // The head ended in this segment: what follows is read from the wire bytes, NULs and all,
        // so that a body is counted as the origin counts it.
        uint32_t at = record->copy_raw_at;
        const uint32_t caplen = skb->header->caplen;
        for (uint32_t want = head_end - record->copy_mark; want > 0 && at < caplen; ++at)
            if (skb->raw[at] != 0)
                --want;
        rest = skb->raw + at;
        length = at < caplen ? caplen - at : 0;
    } else {
        rest = reinterpret_cast<const unsigned char *>(record->data) + std::min(head_end, record->data_len);
        length = record->data_len - std::min(head_end, record->data_len);
    }
    const auto body = static_cast<uint32_t>(http_body_consume(&record->body, rest, length));
    record->data_len = 0;
    record->data[0] = '\0';
    if (body < length) {
        // Moved to the front through a copy of its own: the source may lie inside the copy itself.
        const std::string next(reinterpret_cast<const char *>(rest) + body, length - body);
        append_text(flow, record, reinterpret_cast<const unsigned char *>(next.data()),
                    static_cast<uint32_t>(next.size()));
    }
    record->copy_mark = record->data_len;
}

flow_tracker_result flow_track_packet(qx_flow_instance *flow, qx_hash_instance *hash, const pcap_skb *skb,
                                      const qx_conntrack_tuple *key, qx_hash_item *item_in,
                                      qx_hash_item **item_out, int *denied_out)
{
    if (denied_out != nullptr)
        *denied_out = 0;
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
            if (denied_out != nullptr && result == TRACKER_DROP && !test_bit(QX_POLICY_INPROGRESS, &record->status))
                *denied_out = 1;
            analyse = false;
        } else if (test_bit(QX_IGNORED_BIT, &record->status)) {
            qx_counter_inc(flow->flow_packets_marked_ignore);
            analyse = false;
        } else if (test_bit(QX_CLASSIFIED_BIT, &record->status)) {
            qx_counter_inc(flow->flow_packets_marked_classified);
            analyse = false;
        } else if (!test_bit(QX_CLASSIFIED_HTTP_BIT, &record->status) && record->packets > flow->flow_packet_range &&
                   !still_gathering(record)) {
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
            uint32_t skip = 0;
            const int order = data_order(record, key, skb, &skip);
            if (order != 0) {
                result = order < 0 ? TRACKER_DROP : TRACKER_ALLOW;
                analyse = false;
            } else {
                const uint32_t payload = skb->header->caplen;
                if (record->hello == nullptr && record->data_packets == 0 && record->data_len == 0 && skb->tcp &&
                    skip < payload && hello_start(skb->raw + skip, payload - skip)) {
                    record->hello = static_cast<unsigned char *>(malloc(FLOW_HELLO_MAX));
                    record->hello_len = 0;
                }
                int copied;
                if (record->hello != nullptr) {
                    // A hello keeps its NULs: gathered aside, the copy stays empty meanwhile.
                    const uint32_t n = std::min(payload - skip, FLOW_HELLO_MAX - record->hello_len);
                    memcpy(record->hello + record->hello_len, skb->raw + skip, n);
                    record->hello_len += n;
                    copied = static_cast<int>(n);
                } else if (test_bit(QX_CLASSIFIED_HTTP_BIT, &record->status) && record->data_len == 0 &&
                           record->body.mode == HTTP_BODY_NONE && skip < payload &&
                           http_parser_request_start(reinterpret_cast<const char *>(skb->raw) + skip,
                                                     payload - skip) == HTTP_REQUEST_NOT) {
                    // Nothing of a request on an HTTP flow (the rest of one, a body): never
                    // analysed, so not copied either.
                    record->copy_mark = 0;
                    record->copy_raw_at = payload;
                    copied = 0;
                } else {
                    copied = flow_data_copy(flow, record, skb, skip);
                }
                if (copied >= 0) {
                    record->packets++;
                    if (copied > 0)
                        record->data_packets++;
                } else {
                    analyse = false;
                }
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
