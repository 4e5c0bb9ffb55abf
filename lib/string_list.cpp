// Pooled string list: string bytes live in a chain of pools, their pointers in one array.
#include "string_list.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

size_t clamp_size(size_t value, size_t low, size_t high)
{
    return value < low ? low : (value > high ? high : value);
}

char *pool_bytes(string_list_pool_type *pool)
{
    // The bytes begin directly behind the record, since adding 1 to the pointer skips one whole
    // string_list_pool_type.
    return reinterpret_cast<char *>(pool + 1);
}

string_list_pool_type *pool_new(string_list_pool_type *prev, size_t size)
{
    auto *pool = static_cast<string_list_pool_type *>(malloc(sizeof(string_list_pool_type) + size));
    if (!pool)
        return nullptr;
    pool->prev = prev;
    pool->size = size;
    return pool;
}

// Fills in a record; on failure everything allocated here is released and the record is left
// empty (safe to destroy).
int list_setup(string_list_type *list, size_t pool_size, size_t step, int owned)
{
    *list = string_list_type{};
    // Tells string_list_destroy whether to free the record too. It stays set when the setup fails,
    // so the creating function frees the record itself.
    list->record_owned = owned;
    list->pool_size = pool_size;
    list->ptr_array_resize_len = step;
    list->current_pool = pool_new(nullptr, pool_size);
    list->ptr_array = static_cast<char **>(malloc(step * sizeof(char *)));
    if (!list->current_pool || !list->ptr_array) {
        free(list->current_pool);
        free(list->ptr_array);
        list->current_pool = nullptr;
        list->ptr_array = nullptr;
        errno = ENOMEM;
        return -1;
    }
    // Held in bytes, while the growth step counts pointers: with 8-byte pointers a step of 5 gives
    // 40.
    list->ptr_array_len = step * sizeof(char *);
    return 0;
}

// Room for one more pointer; the array keeps its size and contents when growing fails.
int list_reserve_pointer(string_list_type *list)
{
    // With 8-byte pointers and 40 bytes allocated, a fifth pointer still fits (40 <= 40); a sixth
    // needs 48 and grows the array to 80.
    if ((list->ptr_count + 1) * sizeof(char *) <= list->ptr_array_len)
        return 0;
    size_t new_len = list->ptr_array_len + list->ptr_array_resize_len * sizeof(char *);
    // The result goes into its own variable because a failed realloc leaves the old block valid,
    // and ptr_array must keep pointing to it.
    void *grown = realloc(list->ptr_array, new_len);
    if (!grown) {
        errno = ENOMEM;
        return -1;
    }
    list->ptr_array = static_cast<char **>(grown);
    list->ptr_array_len = new_len;
    return 0;
}

// Space for a string of `length` bytes plus its NUL, in the newest pool or a new one.
char *list_reserve_bytes(string_list_type *list, size_t length)
{
    // Keeps the sum of record, string and NUL in pool_new from wrapping round to a small
    // allocation.
    if (length >= SIZE_MAX - sizeof(string_list_pool_type) - 1) {
        errno = ENOMEM;
        return nullptr;
    }
    // The test uses the nominal size, not the pool's own. With pool_size 50 and 40 bytes used,
    // length 9 fits exactly, while length 10 opens a new pool and the last 10 bytes stay unused. A
    // string of length 80 gets a pool of 81 bytes; as 81 already exceeds 50, the next string
    // starts another pool.
    if (!list->current_pool || list->pool_bytes_used + length + 1 > list->pool_size) {
        size_t size = length + 1 > list->pool_size ? length + 1 : list->pool_size;
        string_list_pool_type *pool = pool_new(list->current_pool, size);
        if (!pool) {
            errno = ENOMEM;
            return nullptr;
        }
        list->current_pool = pool;
        list->pool_bytes_used = 0;
    }
    char *at = pool_bytes(list->current_pool) + list->pool_bytes_used;
    list->pool_bytes_used += length + 1;
    return at;
}

}  // namespace

string_list_type *string_list_initialize_size(size_t total_len, size_t total_count)
{
    auto *list = static_cast<string_list_type *>(malloc(sizeof(string_list_type)));
    if (!list) {
        errno = ENOMEM;
        return nullptr;
    }
    // Adding 1 to SIZE_MAX would wrap to 0 and select the smallest pointer step instead of the
    // largest.
    size_t count = total_count == SIZE_MAX ? total_count : total_count + 1;
    if (list_setup(list,
                   clamp_size(total_len, string_list_pool_min_size, string_list_pool_max_size),
                   clamp_size(count, string_list_ptrs_min_len, string_list_ptrs_max_len), 1) != 0) {
        // list_setup has already released the pool and the array, so just the record is left.
        free(list);
        return nullptr;
    }
    return list;
}

int string_list_initialize(string_list_type *list, size_t avg_len, size_t avg_count)
{
    if (!list) {
        errno = EINVAL;
        return -1;
    }
    // avg_count * (avg_len + 1), saturating: anything that large is held at the maximum anyway.
    size_t pool = string_list_pool_max_size;
    // Within these bounds the product is at most 10000 * 10000, so it cannot overflow. For
    // example, avg_len 10 and avg_count 8 give 88 bytes.
    if (avg_len < string_list_pool_max_size && avg_count <= string_list_pool_max_size)
        pool = avg_count * (avg_len + 1);
    return list_setup(list, clamp_size(pool, string_list_pool_min_size, string_list_pool_max_size),
                      clamp_size(avg_len, string_list_ptrs_min_len, string_list_ptrs_max_len), 0);
}

int string_list_add(string_list_type *list, const char *str, const char *estr)
{
    // An estr equal to str is accepted and adds an empty string.
    if (!list || !str || (estr && estr < str)) {
        errno = EINVAL;
        return -1;
    }
    size_t length = estr ? static_cast<size_t>(estr - str) : strlen(str);
    // Both reservations come before ptr_count changes, so a failure in either leaves the listed
    // strings as they were; at worst the array has spare room.
    if (list_reserve_pointer(list) != 0)
        return -1;
    char *at = list_reserve_bytes(list, length);
    if (!at)
        return -1;
    memcpy(at, str, length);
    at[length] = '\0';
    list->ptr_array[list->ptr_count++] = at;
    return 0;
}

// Walks the arguments twice, first to measure and then to copy, so the result needs one
// reservation: "ab" and "c" take 4 bytes with the NUL. A null pointer as the first text adds an
// empty string.
int string_list_add_v(string_list_type *list, ...)
{
    if (!list) {
        errno = EINVAL;
        return -1;
    }
    va_list ap;
    va_start(ap, list);
    size_t length = 0;
    bool overflow = false;
    while (const char *part = va_arg(ap, const char *)) {
        size_t n = strlen(part);
        if (n > SIZE_MAX - length)
            overflow = true;
        else
            length += n;
    }
    va_end(ap);
    if (overflow) {
        errno = ENOMEM;
        return -1;
    }
    if (list_reserve_pointer(list) != 0)
        return -1;
    char *at = list_reserve_bytes(list, length);
    if (!at)
        return -1;
    char *out = at;
    // A va_list that has been read to its end cannot be rewound, so the second pass starts it
    // anew.
    va_start(ap, list);
    while (const char *part = va_arg(ap, const char *)) {
        size_t n = strlen(part);
        memcpy(out, part, n);
        out += n;
    }
    va_end(ap);
    *out = '\0';
    list->ptr_array[list->ptr_count++] = at;
    return 0;
}

size_t string_list_get_size(const string_list_type *list)
{
    return list ? list->ptr_count : 0;
}

// The pointer leads into a pool and is not the caller's to free. A null list also reports ENOENT.
char *string_list_get_str(const string_list_type *list, size_t index)
{
    if (!list || index >= list->ptr_count) {
        errno = ENOENT;
        return nullptr;
    }
    return list->ptr_array[index];
}

int string_list_del_str(string_list_type *list, size_t index)
{
    if (!list || index >= list->ptr_count) {
        errno = ENOENT;
        return -1;
    }
    // Only pointers move; the removed string's bytes stay in their pool until the list is cleared
    // or destroyed. Deleting index 1 of 4 moves two pointers, and deleting the last moves none.
    memmove(list->ptr_array + index, list->ptr_array + index + 1,
            (list->ptr_count - index - 1) * sizeof(char *));
    list->ptr_count--;
    return 0;
}

void string_list_clear(string_list_type *list)
{
    if (!list)
        return;
    string_list_pool_type *pool = list->current_pool;
    // Stops at the pool without a prev, the first one. Strings in it will be overwritten by later
    // adds and those in newer pools are freed, so pointers obtained earlier must not be used.
    while (pool && pool->prev) {
        string_list_pool_type *prev = pool->prev;
        free(pool);
        pool = prev;
    }
    list->current_pool = pool;
    list->pool_bytes_used = 0;
    list->ptr_count = 0;
}

void string_list_destroy(string_list_type *list)
{
    if (!list)
        return;
    string_list_pool_type *pool = list->current_pool;
    while (pool) {
        // prev must be read before free releases the record that holds it.
        string_list_pool_type *prev = pool->prev;
        free(pool);
        pool = prev;
    }
    free(list->ptr_array);
    // A caller's record ends up zeroed instead, so destroying it again does nothing harmful,
    // whereas a pointer to an owned record is dangling after this call.
    if (list->record_owned) {
        free(list);
        return;
    }
    *list = string_list_type{};
}
