// Pooled string list: strings are copied into a chain of byte pools, so adding one costs a copy
// and no allocation of its own, and a string never moves until the list is cleared or destroyed.
// No lock: a user sharing a list between threads serialises the calls itself.
#pragma once

#include <cstddef>

inline constexpr size_t string_list_pool_min_size = 50;
inline constexpr size_t string_list_pool_max_size = 10000;
inline constexpr size_t string_list_ptrs_min_len = 5;
inline constexpr size_t string_list_ptrs_max_len = 200;

// One pool: `prev` (the older pool, null for the first) followed by its bytes.
struct s_string_list_pool {
    s_string_list_pool *prev;
    size_t size;  // bytes that follow the record
};
typedef s_string_list_pool string_list_pool_type;

struct string_list_type {
    string_list_pool_type *current_pool;  // newest pool; older ones hang behind it
    size_t pool_size;                     // nominal pool size, fixed at creation
    size_t pool_bytes_used;               // bytes used in the newest pool
    size_t ptr_array_len;                 // bytes allocated for ptr_array
    size_t ptr_array_resize_len;          // growth step (and initial room) in pointers
    size_t ptr_count;                     // strings in the list
    char **ptr_array;                     // the strings in order, each pointing into a pool
    int record_owned;                     // 1 when the record itself was allocated here
};

// New list: pool size total_len held in [50, 10000], pointer step total_count+1 held in
// [5, 200]. Null (errno ENOMEM) when memory runs out.
string_list_type *string_list_initialize_size(size_t total_len, size_t total_count);
// Sets up a caller-provided record: pool size avg_count*(avg_len+1) and pointer step avg_len,
// each held in its bounds. 0, or -1 (ENOMEM).
int string_list_initialize(string_list_type *list, size_t avg_len, size_t avg_count);
// Appends a copy of [str, estr) or of the whole text when estr is null. 0, or -1 (ENOMEM).
int string_list_add(string_list_type *list, const char *str, const char *estr);
// Appends one string made of all the texts up to the null pointer. 0, or -1 (ENOMEM).
int string_list_add_v(string_list_type *list, ...) __attribute__((sentinel));
size_t string_list_get_size(const string_list_type *list);
// The string at index, or null with errno ENOENT when index >= ptr_count.
char *string_list_get_str(const string_list_type *list, size_t index);
// Removes the string at index (later ones move up). 0, or -1 with errno ENOENT.
int string_list_del_str(string_list_type *list, size_t index);
// Empties the list, keeping the first pool (reused from its start) and the pointer array.
void string_list_clear(string_list_type *list);
// Frees every pool and the pointer array, and the record when string_list_initialize_size made
// it; a record set up by string_list_initialize belongs to its caller and is only emptied.
void string_list_destroy(string_list_type *list);
