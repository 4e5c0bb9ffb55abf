// Log-entries packets: the list, its progress (fresh, partly consumed, fully consumed), the
// serializer that writes whole entries straight into the caller's buffer, and the bounded
// reader of stored bytes.
#include "lm5_pkt_f_log_entries.h"

#include <stdlib.h>

#include "logger_protocol.h"
#include "qxlog.h"

qxd_lm5_pkt_f_log_entries_encoder qxd_lm5_pkt_f_log_entries_encode = logger_protocol_encode_v2_into;

namespace {

const lm5_packet_functions_type qxd_lm5_pkt_f_log_entries_functions = {
    qxd_lm5_pkt_f_log_entries_free, qxd_lm5_pkt_f_log_entries_reset, qxd_lm5_pkt_f_log_entries_serialize,
    qxd_lm5_pkt_f_log_entries_get_bytes, nullptr};

// Entries read back were decoded into pool blocks: handed back for the next decode.
void qxd_lm5_pkt_f_log_entries_free_list(logger_entry *entry)
{
    logger_entry_pool_release(entry);
}

uint32_t qxd_lm5_pkt_f_log_entries_le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void qxd_lm5_pkt_f_log_entries_prefetch(const logger_entry *entry)
{
    for (int line = 0; line < 10; line++)
        __builtin_prefetch(reinterpret_cast<const char *>(entry) + 64 * line);
}

}  // namespace

int qxd_lm5_pkt_f_log_entries(lm5_packet_type *packet, logger_entry *log_entries, size_t log_entries_cnt,
                              int free_entries)
{
    auto *priv = static_cast<qxd_lm5_pkt_f_log_entries_priv_type *>(malloc(sizeof(qxd_lm5_pkt_f_log_entries_priv_type)));
    if (priv == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    *priv = qxd_lm5_pkt_f_log_entries_priv_type{log_entries_cnt, log_entries, free_entries, nullptr, nullptr, 0, 0};
    if (lm5_packet_init(packet, &qxd_lm5_pkt_f_log_entries_functions, priv) != 0) {
        qxd_lm5_pkt_f_log_entries_free(priv);
        return -1;
    }
    return 0;
}

int qxd_lm5_pkt_f_log_entries_extract(lm5_packet_type *packet, logger_entry **log_entries, size_t *log_entries_cnt)
{
    auto *priv = static_cast<qxd_lm5_pkt_f_log_entries_priv_type *>(packet->data);
    if (priv->bytes_serialized == 0) {
        *log_entries = priv->log_entries;
        *log_entries_cnt = priv->entries_cnt;
        return 0;
    }
    if (priv->resume_point == nullptr) {
        *log_entries = nullptr;
        *log_entries_cnt = 0;
        return 0;
    }
    size_t count = priv->entries_cnt;
    for (logger_entry *e = priv->log_entries; e != nullptr && e != priv->resume_point; e = e->next) {
        if (count > 0)
            count--;
    }
    *log_entries = priv->resume_point;
    *log_entries_cnt = count;
    return 0;
}

void qxd_lm5_pkt_f_log_entries_addprogress(lm5_packet_type *packet, size_t num_processed, size_t bytes_processed)
{
    auto *priv = static_cast<qxd_lm5_pkt_f_log_entries_priv_type *>(packet->data);
    bool was_fresh = priv->bytes_serialized == 0;
    priv->prev_bytes_serialized = priv->bytes_serialized;
    priv->prev_resume_point = priv->resume_point;
    priv->bytes_serialized += bytes_processed;
    if (num_processed == 0)
        return;
    if (was_fresh)
        priv->resume_point = priv->log_entries;
    for (size_t i = 0; i < num_processed && priv->resume_point != nullptr; i++)
        priv->resume_point = priv->resume_point->next;
}

void qxd_lm5_pkt_f_log_entries_free(void *data)
{
    auto *priv = static_cast<qxd_lm5_pkt_f_log_entries_priv_type *>(data);
    if (priv == nullptr)
        return;
    if (priv->free_entries)
        qxd_lm5_pkt_f_log_entries_free_list(priv->log_entries);
    free(priv);
}

void qxd_lm5_pkt_f_log_entries_reset(void *data, int fullreset)
{
    auto *priv = static_cast<qxd_lm5_pkt_f_log_entries_priv_type *>(data);
    if (fullreset) {
        priv->resume_point = nullptr;
        priv->bytes_serialized = 0;
    } else {
        priv->resume_point = priv->prev_resume_point;
        priv->bytes_serialized = priv->prev_bytes_serialized;
    }
    priv->prev_resume_point = nullptr;
    priv->prev_bytes_serialized = 0;
}

int qxd_lm5_pkt_f_log_entries_serialize(void *settings, void *data, char *buffer, size_t buffer_len, size_t *written)
{
    auto *priv = static_cast<qxd_lm5_pkt_f_log_entries_priv_type *>(data);
    const qxd_lm5_serializer_config defaults = {0, 1};
    const auto *config = settings != nullptr ? static_cast<const qxd_lm5_serializer_config *>(settings) : &defaults;
    *written = 0;
    priv->prev_bytes_serialized = priv->bytes_serialized;
    priv->prev_resume_point = priv->resume_point;
    logger_entry *entry = priv->resume_point;
    if (entry == nullptr) {
        if (priv->bytes_serialized != 0)
            return 0;
        entry = priv->log_entries;
        priv->prev_bytes_serialized = 0;
        priv->prev_resume_point = nullptr;
    }
    auto *out = reinterpret_cast<unsigned char *>(buffer);
    // The chain was mostly made on other threads, a miss per line: an entry with the texts of its
    // block (ten lines) is fetched two entries ahead, and its link, fetched the step before, is
    // read one entry ahead, so neither waits on a whole miss.
    if (entry != nullptr && entry->next != nullptr)
        qxd_lm5_pkt_f_log_entries_prefetch(entry->next);
    for (; entry != nullptr; entry = entry->next) {
        if (entry->next != nullptr && entry->next->next != nullptr)
            qxd_lm5_pkt_f_log_entries_prefetch(entry->next->next);
        size_t room = buffer_len - *written;
        int64_t length =
            qxd_lm5_pkt_f_log_entries_encode(out + *written, room, entry, config->ignore_mask, config->unlimited_cats);
        if (length < 0) {
            qxlog_send(QXLOG_ERROR, "qxd_lm5_pkt_f_log_entries_serialize: cant encode\n");
            qxd_lm5_pkt_f_log_entries_reset(priv, 1);
            return -2;
        }
        if (static_cast<uint64_t>(length) > room) {
            priv->resume_point = entry;
            return -1;
        }
        priv->bytes_serialized += static_cast<size_t>(length);
        *written += static_cast<size_t>(length);
    }
    priv->resume_point = nullptr;
    return 0;
}

int64_t qxd_lm5_pkt_f_log_entries_get_bytes(void *data)
{
    return static_cast<int64_t>(static_cast<qxd_lm5_pkt_f_log_entries_priv_type *>(data)->bytes_serialized);
}

ssize_t qxd_lm5_pkt_f_log_entries_deserialize(lm5_packet_type *packet, const char *buffer, size_t buffer_len)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer);
    logger_entry *head = nullptr;
    logger_entry **tail = &head;
    size_t count = 0;
    size_t at = 0;
    while (buffer != nullptr && buffer_len - at > LOGGER_PROTOCOL_HEADER_SIZE &&
           count < QXD_LM5_PKT_F_LOG_ENTRIES_DESERIALIZE_MAX) {
        // The stored length is signed: a negative one is malformed, never a huge skip.
        int32_t length = static_cast<int32_t>(qxd_lm5_pkt_f_log_entries_le32(bytes + at));
        if (length > 0 && static_cast<size_t>(length) > buffer_len - at) {
            if (count > 0)
                break;
            return -2;
        }
        logger_entry *entry = nullptr;
        if (length >= LOGGER_PROTOCOL_HEADER_SIZE) {
            logger_buffer body{length - LOGGER_PROTOCOL_HEADER_SIZE,
                               const_cast<unsigned char *>(bytes + at + LOGGER_PROTOCOL_HEADER_SIZE)};
            if (logger_protocol_decode_v2(&body, &entry) != 0)
                entry = nullptr;
        }
        if (entry == nullptr) {
            if (count > 0)
                break;
            return -1;
        }
        entry->next = nullptr;
        *tail = entry;
        tail = &entry->next;
        count++;
        at += static_cast<size_t>(length);
    }
    if (count == 0)
        return -2;
    // The constructor fails only when its data record cannot be made (a packet's init cannot
    // fail), and then nothing owns the entries yet.
    if (qxd_lm5_pkt_f_log_entries(packet, head, count, 1) != 0) {
        qxd_lm5_pkt_f_log_entries_free_list(head);
        return -1;
    }
    return static_cast<ssize_t>(at);
}
