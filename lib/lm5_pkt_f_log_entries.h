// Log-entries packets: the one packet type of the request-log graph, a list of request-log
// entries with the progress of its consumers, written out as back-to-back version-2
// remote-logger records (what the TCP forwarder sends and the disk queue stores).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "lm5_packet.h"
#include "logger_entry.h"

// At most this many entries in a packet read back from stored bytes.
#define QXD_LM5_PKT_F_LOG_ENTRIES_DESERIALIZE_MAX 100

typedef struct qxd_lm5_pkt_f_log_entries_priv_s {
    size_t entries_cnt;
    logger_entry *log_entries;       // continues through each entry's next
    int free_entries;                // 1: the packet frees the entries with itself
    logger_entry *resume_point;      // first entry not yet consumed
    logger_entry *prev_resume_point;
    size_t bytes_serialized;
    size_t prev_bytes_serialized;
} qxd_lm5_pkt_f_log_entries_priv_type;

// Encoding settings of a serializing node.
typedef struct _serializer_config {
    int ignore_mask;     // fields to leave out; 0 sends every field
    int unlimited_cats;  // categories as text
} qxd_lm5_serializer_config;

// 0, or -1 when the data record cannot be made.
int qxd_lm5_pkt_f_log_entries(lm5_packet_type *packet, logger_entry *log_entries, size_t log_entries_cnt,
                              int free_entries);
// The entries still to consume; always 0.
int qxd_lm5_pkt_f_log_entries_extract(lm5_packet_type *packet, logger_entry **log_entries, size_t *log_entries_cnt);
void qxd_lm5_pkt_f_log_entries_addprogress(lm5_packet_type *packet, size_t num_processed, size_t bytes_processed);
void qxd_lm5_pkt_f_log_entries_free(void *data);
void qxd_lm5_pkt_f_log_entries_reset(void *data, int fullreset);
// 0 when everything is written, -1 when the buffer filled up first, -2 on an encoding failure.
int qxd_lm5_pkt_f_log_entries_serialize(void *settings, void *data, char *buffer, size_t buffer_len, size_t *written);
int64_t qxd_lm5_pkt_f_log_entries_get_bytes(void *data);
// A packet owning up to 100 entries decoded from the front of the buffer: the bytes consumed,
// -1 for a malformed first entry, -2 when not even one whole entry is present.
ssize_t qxd_lm5_pkt_f_log_entries_deserialize(lm5_packet_type *packet, const char *buffer, size_t buffer_len);

// The entry encoder of the serializer; tests replace it to make an encoding fail.
typedef int64_t (*qxd_lm5_pkt_f_log_entries_encoder)(unsigned char *buffer, size_t room, logger_entry *entry,
                                                     int ignore, int unlimitedcats);
extern qxd_lm5_pkt_f_log_entries_encoder qxd_lm5_pkt_f_log_entries_encode;
