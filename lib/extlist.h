// Extension list: a small hash table from file extensions (matched whole, ignoring ASCII case)
// to a caller's data pointer. URL lists keep their extension entries in one, and the
// file-extension category list maps extensions to category sets with it.
//
// A table is filled by one thread while its owner loads it and is read-only afterwards, so
// lookups from any number of threads need no lock. Nothing here logs except a failed allocation.
#pragma once

#include <cstdio>

struct file_buffer;

// Frees an entry's data when the table is freed.
typedef void (*extlist_free_fn)(void *data);

struct EXTLIST_ITEM {
    char *item;  // the extension, a lower-cased heap copy; null ends a bucket
    void *data;  // the caller's pointer, never null in a stored entry
};

struct EXTLIST_TABLE {
    int hash_count;            // number of buckets; 0 for a table that takes no entries
    extlist_free_fn free_func; // may be null
    // hash_count buckets, each a heap array of entries in the order they were added, ended by
    // an entry whose item is null. Null when hash_count is 0.
    EXTLIST_ITEM **hash;
};

// Data stored by the plain readers (extlist_add_file_buffer, extlist_add_file): a marker, not
// a heap pointer, so a table filled by them must have no free function.
#define EXTLIST_DATA_MARKER (reinterpret_cast<void *>(1))

// New table with `hash` empty buckets (none when hash <= 0); null when memory runs out.
EXTLIST_TABLE *extlist_initialize(int hash, extlist_free_fn free_func);

// Appends a lower-cased copy of `item` with `data` to its bucket. An extension added twice is
// stored twice; lookups find the earlier one. 0 on success; -1 when the table, the extension or
// the data is null, the extension is empty, the table has no buckets, or memory runs out.
int extlist_add_item(EXTLIST_TABLE *table, const char *item, void *data);

// Adds `item` with a new category set (cat_t) read from `categories` ("12,7": decimal numbers
// joined by ","). 0 on success; -1, with nothing stored, when no number could be read or the
// add failed.
int extlist_add_category_item(EXTLIST_TABLE *table, const char *item, const char *categories);

// Reads every line "<extension> <categories>" and adds it with extlist_add_category_item.
// Lines are split at single blanks (empty fields kept); a line with fewer than two fields is
// skipped. No comment or blank-line rule of its own: an empty extension is refused. Returns
// the number of entries added (0 at once for a null argument or a table without buckets).
int extlist_add_category_file_buffer(EXTLIST_TABLE *table, file_buffer *fb);
// The same over an open stream, one line at a time.
int extlist_add_category_file(EXTLIST_TABLE *table, FILE *stream);

// Adds the first field of every line with EXTLIST_DATA_MARKER as data. Returns the number of
// entries added (0 at once for a null argument or a table without buckets).
int extlist_add_file_buffer(EXTLIST_TABLE *table, file_buffer *fb);
// The same over an open stream, one line at a time.
int extlist_add_file(EXTLIST_TABLE *table, FILE *stream);

// Data of the first entry equal to the lower-cased extension, or null (also for a null table,
// a table without buckets, or a null or empty extension).
void *extlist_lookup(const EXTLIST_TABLE *table, const char *item);

// As extlist_lookup. On a hit *matched (when `matched` is not null) receives a heap copy of the
// stored extension that the caller frees; it is null on a miss, and also on a hit when the copy
// cannot be made (the data is still returned).
void *extlist_lookup_diag(const EXTLIST_TABLE *table, const char *item, char **matched);

// Calls free_func on every entry's data (when there is one), frees the entries, the buckets
// and the table. Null allowed.
void extlist_terminate(EXTLIST_TABLE *table);
