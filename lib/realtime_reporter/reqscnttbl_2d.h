// Request-count tables of the real-time reporters: requests, allowed and denied counts by one id
// (one-level) or by an id and an inner id (two-level), with a name per outer id. Tables only
// grow. The log graph's thread counts, the SNMP agent's thread reads, both under `lock`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>

typedef struct reqscnttbl_2d_cnt_s {
    uint64_t access_count;
    uint64_t denied_count;
    uint64_t allowed_count;
} reqscnttbl_2d_cnt_type;

typedef struct reqscnttbl_2d_inner_entry_s {
    int32_t index_id;
    reqscnttbl_2d_cnt_type counters;
} reqscnttbl_2d_inner_entry_type;

typedef std::map<int32_t, reqscnttbl_2d_inner_entry_type> reqscnttbl_2d_inner_map;

typedef struct reqscnttbl_2d_index_entry_s {
    int32_t index_id;
    char *str;  // owned; null without a name
    size_t str_len;
    reqscnttbl_2d_inner_map inner;    // two-level tables
    reqscnttbl_2d_cnt_type counters;  // one-level tables
} reqscnttbl_2d_index_entry_type;

typedef std::map<int32_t, reqscnttbl_2d_index_entry_type> reqscnttbl_2d_outer_map;

typedef struct reqscnttbl_2d_s {
    std::mutex *lock;
    reqscnttbl_2d_outer_map *indices;
    int32_t is_2d;
} reqscnttbl_2d_type;

// A read position (heap). Entries never move, so it stays valid while rows are added.
typedef struct reqscnttbl_2d_iterator_s {
    reqscnttbl_2d_type *tbl;
    reqscnttbl_2d_outer_map::iterator iterator;
    reqscnttbl_2d_inner_map::iterator inner_iterator;  // two-level tables only
} reqscnttbl_2d_iterator_type;

int reqscnttbl_2d_init(reqscnttbl_2d_type *tbl, int is_2d);
void reqscnttbl_2d_destroy(reqscnttbl_2d_type *tbl);
int reqscnttbl_2d_increment(reqscnttbl_2d_type *tbl, int32_t id, int32_t inner_id, int allowed);
int reqscnttbl_2d_attach_string(reqscnttbl_2d_type *tbl, int32_t id, const char *name);

// Readers hold tbl->lock around these.
reqscnttbl_2d_iterator_type *reqscnttbl_2d_find_2d(reqscnttbl_2d_type *tbl, int32_t id, int32_t inner_id);
reqscnttbl_2d_iterator_type *reqscnttbl_2d_find_1d(reqscnttbl_2d_type *tbl, int32_t id);
reqscnttbl_2d_iterator_type *reqscnttbl_2d_get_first(reqscnttbl_2d_type *tbl);
// In ascending signed order; at the end the iterator is freed and the result is null.
reqscnttbl_2d_iterator_type *reqscnttbl_2d_get_next(reqscnttbl_2d_iterator_type *it);
int reqscnttbl_2d_get(reqscnttbl_2d_iterator_type *it, int32_t *id, int32_t *inner_id, const char **name,
                      size_t *name_len, uint64_t *access, uint64_t *allowed, uint64_t *denied);
void reqscnttbl_2d_iterator_free(reqscnttbl_2d_iterator_type *it);

// ---- Rows in the order of SNMP sub-identifiers ----
// Ids are served as unsigned 32-bit sub-identifiers: 0 to 2^31-1 first, then the negative ids,
// at both levels. A row's index is (id) or (id, inner id).
// The first row in that order; null when there is none.
reqscnttbl_2d_iterator_type *reqscnttbl_2d_get_first_oid(reqscnttbl_2d_type *tbl);
// The row after the iterator's in that order; at the end the iterator is freed, null.
reqscnttbl_2d_iterator_type *reqscnttbl_2d_get_next_oid(reqscnttbl_2d_iterator_type *it);
// The first row whose index is greater than the given sub-identifiers (compared one by one,
// unsigned at full width, a shorter prefix before its extensions); null when there is none.
reqscnttbl_2d_iterator_type *reqscnttbl_2d_find_next_oid(reqscnttbl_2d_type *tbl, const uint64_t *subids, size_t len);
