// Top-k counters of the real-time reporters: a bounded set of the most frequent strings of an
// endless stream (topk_type) and one such set per group id (grouped_topk_type). Counting is done
// by the log graph's thread, reading by the SNMP agent's thread, each under the set's lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

// The hash key of a counted string: start and one past its last byte, both into its counter's block.
typedef struct topk_mystring_s {
    const char *start;
    const char *end;
} topk_mystring_type;

struct topk_run_s;

// One counted string: this fixed part followed by the string's bytes and a NUL, one heap block.
typedef struct topk_counter_s {
    struct topk_counter_s *next;  // toward the tail (higher counts)
    struct topk_counter_s *prev;  // toward the head
    uint64_t counter;             // stored count; effective = counter + offset
    topk_mystring_type mystring;
    uint64_t hash;                // topk_mystring_hash of mystring
    struct topk_run_s *run;       // the counters of the same stored count
} topk_counter_type;

// The counters of one stored count lie side by side in the list: a counter whose count rises
// jumps past the rest of its run at once instead of stepping along it.
typedef struct topk_run_s {
    uint64_t count;
    topk_counter_type *lo;  // nearest the head
    topk_counter_type *hi;  // nearest the tail
    struct topk_run_s *next_free;
} topk_run_type;

// Hash of a key: start 1, times 1000000001 plus each byte as a signed 8-bit value, wrapping.
uint64_t topk_mystring_hash(const char *start, const char *end);

// A key of the map with its hash, worked out once per counted call and kept by its counter.
struct topk_hash_key {
    std::string_view text;
    uint64_t hash;
    bool operator==(const topk_hash_key &other) const noexcept { return text == other.text; }
};

struct topk_mystring_hasher {
    size_t operator()(const topk_hash_key &key) const noexcept { return static_cast<size_t>(key.hash); }
};

typedef std::unordered_map<topk_hash_key, topk_counter_type *, topk_mystring_hasher> topk_hash_map;

typedef struct topk_sorted_list_s {
    topk_counter_type *head;  // lowest stored count
    topk_counter_type *tail;  // highest stored count
    size_t count;
    size_t max_len;
    // Common decrement, never above 0. 64 bits: it falls once per dropped string, without end.
    int64_t offset;
    topk_hash_map *hash;
    topk_counter_type *iterator;  // read cursor
    size_t iterator_pos;
    topk_run_type *runs;  // max_len + 1 runs, made once: counting never allocates one
    topk_run_type *free_runs;
} topk_sorted_list_type;

typedef struct topk_s {
    std::mutex *lock;
    topk_sorted_list_type counters;
    int32_t skip_factor;  // only every (skip_factor + 1)-th call is counted
    int64_t counter;      // increment calls so far
} topk_type;

int topk_init(topk_type *topk, int32_t capacity);
void topk_destroy(topk_type *topk);
// end null: the NUL-terminated string at start. 0 when counted, skipped or dropped; -1 when
// memory ran out (the string is not counted and the set stays consistent).
int topk_increment_counter_p(topk_type *topk, const char *start, const char *end);
void topk_set_lock(topk_type *topk, int flag);
size_t topk_num_counters(topk_type *topk);
// The string at position pos (0: highest count) and its stored count; null past the last counter.
// The caller holds the set's lock; the string lives while it does.
const char *topk_get_counter(topk_type *topk, size_t pos, uint64_t *count);
// The same with the string's length (the string may hold NUL bytes).
const char *topk_get_counter_len(topk_type *topk, size_t pos, uint64_t *count, size_t *len);

// ---- Grouped sets ----

typedef struct grouped_topk_internal_s grouped_topk_internal_type;

typedef struct grouped_topk_s {
    std::mutex *lock;
    std::map<int32_t, grouped_topk_internal_type *> *groups;
    size_t max_counters;
    grouped_topk_internal_type *iterator;  // current group cursor
} grouped_topk_type;

struct grouped_topk_internal_s {
    std::map<int32_t, grouped_topk_internal_type *>::iterator node;
    topk_type topk;
    int32_t group_id;
    char *group_name;
};

int grouped_topk_init(grouped_topk_type *grouped, int32_t capacity);
void grouped_topk_destroy(grouped_topk_type *grouped);
int grouped_topk_increment_counter_p(grouped_topk_type *grouped, const char *start, const char *end,
                                     const char *group_name, int32_t group_id);
void grouped_topk_set_lock(grouped_topk_type *grouped, int flag);
size_t grouped_topk_num_groups(grouped_topk_type *grouped);
grouped_topk_internal_type *grouped_topk_find(grouped_topk_type *grouped, int32_t group_id);
grouped_topk_internal_type *grouped_topk_get_first(grouped_topk_type *grouped);
int grouped_topk_get_next(grouped_topk_type *grouped, grouped_topk_internal_type **cursor);
const char *grouped_topk_access(grouped_topk_type *grouped, grouped_topk_internal_type *cursor, int32_t *group_id,
                                size_t *num_counters);
const char *grouped_topk_get_counter(grouped_topk_type *grouped, grouped_topk_internal_type *cursor, int32_t pos,
                                     uint64_t *count);
const char *grouped_topk_get_counter_len(grouped_topk_type *grouped, grouped_topk_internal_type *cursor, int32_t pos,
                                         uint64_t *count, size_t *len);

// Group ids in the order of SNMP sub-identifiers (0 to 2^31-1, then the negative ids): the
// first group whose id, read as an unsigned 32-bit sub-identifier, is above `subid` (or at
// least `subid` with inclusive set), which becomes the current cursor; none (and no cursor)
// when there is none. A sub-identifier above 2^32-1 has no group at or after it.
grouped_topk_internal_type *grouped_topk_find_next_oid(grouped_topk_type *grouped, uint64_t subid, int inclusive);
// The group after the cursor in sub-identifier order, as grouped_topk_get_next.
int grouped_topk_get_next_oid(grouped_topk_type *grouped, grouped_topk_internal_type **cursor);

// ---- For tests ----
// The block allocator of counters (realloc-like); tests make it fail.
extern void *(*topk_block_realloc)(void *block, size_t size);
// The common decrement of a set.
int64_t topk_offset(topk_type *topk);
void topk_set_offset(topk_type *topk, int64_t offset);
