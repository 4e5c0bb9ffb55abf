// Extension list: buckets of (lower-cased extension, data) entries kept in insertion order,
// and the line readers that fill a table from list files.
#include "extlist.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "category.h"
#include "file_buffer.h"
#include "qxlog.h"
#include "qxstring.h"

namespace {

char extlist_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Up to four leading characters (never more than the bucket count), lower-cased and packed
// first character lowest, taken modulo the bucket count.
int extlist_bucket(const EXTLIST_TABLE *table, const char *item)
{
    size_t len = strlen(item);
    size_t take = len < 4 ? len : 4;
    if (static_cast<size_t>(table->hash_count) < take)
        take = static_cast<size_t>(table->hash_count);
    uint32_t key = 0;
    for (size_t i = 0; i < take; i++)
        key |= static_cast<uint32_t>(static_cast<unsigned char>(extlist_lower(item[i]))) << (8 * i);
    return static_cast<int>(key % static_cast<uint32_t>(table->hash_count));
}

bool extlist_equal_nocase(const char *stored, const char *item)
{
    for (; *stored != '\0' && *item != '\0'; stored++, item++) {
        if (*stored != extlist_lower(*item))
            return false;
    }
    return *stored == *item;
}

const EXTLIST_ITEM *extlist_find(const EXTLIST_TABLE *table, const char *item)
{
    if (table == nullptr || table->hash_count <= 0 || item == nullptr || item[0] == '\0')
        return nullptr;
    for (const EXTLIST_ITEM *entry = table->hash[extlist_bucket(table, item)]; entry->item != nullptr; entry++) {
        if (extlist_equal_nocase(entry->item, item))
            return entry;
    }
    return nullptr;
}

// Splits one line in place and adds its entry. With `categories` the second field is the
// category text and lines of one field are skipped; without, the first field is added with the
// marker. 1 when an entry was added.
int extlist_add_line(EXTLIST_TABLE *table, char *line, bool categories)
{
    char **fields = string_explode(line, ' ');
    if (fields == nullptr) {
        qxlog_memory_error();
        return 0;
    }
    int added = 0;
    if (categories) {
        if (fields[0] != nullptr && fields[1] != nullptr)
            added = extlist_add_category_item(table, fields[0], fields[1]) == 0;
    } else if (fields[0] != nullptr) {
        added = extlist_add_item(table, fields[0], EXTLIST_DATA_MARKER) == 0;
    }
    free(fields);
    return added;
}

int extlist_read_buffer(EXTLIST_TABLE *table, file_buffer *fb, bool categories)
{
    if (table == nullptr || fb == nullptr || table->hash_count <= 0)
        return 0;
    int added = 0;
    while (file_buffer_read_string(fb) == 0)
        added += extlist_add_line(table, fb->line, categories);
    return added;
}

int extlist_read_stream(EXTLIST_TABLE *table, FILE *stream, bool categories)
{
    if (table == nullptr || stream == nullptr || table->hash_count <= 0)
        return 0;
    int added = 0;
    char *line;
    while ((line = file_read_string(stream)) != nullptr) {
        added += extlist_add_line(table, line, categories);
        free(line);
    }
    return added;
}

}  // namespace

EXTLIST_TABLE *extlist_initialize(int hash, extlist_free_fn free_func)
{
    EXTLIST_TABLE *table = static_cast<EXTLIST_TABLE *>(malloc(sizeof(EXTLIST_TABLE)));
    if (table == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    table->hash_count = hash > 0 ? hash : 0;
    table->free_func = free_func;
    table->hash = nullptr;
    if (table->hash_count == 0)
        return table;
    table->hash = static_cast<EXTLIST_ITEM **>(calloc(static_cast<size_t>(table->hash_count), sizeof(EXTLIST_ITEM *)));
    if (table->hash == nullptr) {
        qxlog_memory_error();
        free(table);
        return nullptr;
    }
    for (int i = 0; i < table->hash_count; i++) {
        table->hash[i] = static_cast<EXTLIST_ITEM *>(calloc(1, sizeof(EXTLIST_ITEM)));
        if (table->hash[i] == nullptr) {
            qxlog_memory_error();
            extlist_terminate(table);
            return nullptr;
        }
    }
    return table;
}

int extlist_add_item(EXTLIST_TABLE *table, const char *item, void *data)
{
    if (table == nullptr || item == nullptr || data == nullptr || item[0] == '\0' || table->hash_count <= 0)
        return -1;
    char *copy = strdup(item);
    if (copy == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    for (char *p = copy; *p != '\0'; p++)
        *p = extlist_lower(*p);

    EXTLIST_ITEM **bucket = &table->hash[extlist_bucket(table, copy)];
    size_t used = 0;
    while ((*bucket)[used].item != nullptr)
        used++;
    EXTLIST_ITEM *grown = static_cast<EXTLIST_ITEM *>(realloc(*bucket, (used + 2) * sizeof(EXTLIST_ITEM)));
    if (grown == nullptr) {
        qxlog_memory_error();
        free(copy);
        return -1;
    }
    grown[used].item = copy;
    grown[used].data = data;
    grown[used + 1].item = nullptr;
    grown[used + 1].data = nullptr;
    *bucket = grown;
    return 0;
}

int extlist_add_category_item(EXTLIST_TABLE *table, const char *item, const char *categories)
{
    cat_t *set = category_new();
    if (set == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    category_atob(set, categories);
    if (category_empty(set) == CATEGORY_IS_EMPTY || extlist_add_item(table, item, set) != 0) {
        category_free(set);
        return -1;
    }
    return 0;
}

int extlist_add_category_file_buffer(EXTLIST_TABLE *table, file_buffer *fb)
{
    return extlist_read_buffer(table, fb, true);
}

int extlist_add_category_file(EXTLIST_TABLE *table, FILE *stream)
{
    return extlist_read_stream(table, stream, true);
}

int extlist_add_file_buffer(EXTLIST_TABLE *table, file_buffer *fb)
{
    return extlist_read_buffer(table, fb, false);
}

int extlist_add_file(EXTLIST_TABLE *table, FILE *stream)
{
    return extlist_read_stream(table, stream, false);
}

void *extlist_lookup(const EXTLIST_TABLE *table, const char *item)
{
    const EXTLIST_ITEM *entry = extlist_find(table, item);
    return entry != nullptr ? entry->data : nullptr;
}

void *extlist_lookup_diag(const EXTLIST_TABLE *table, const char *item, char **matched)
{
    const EXTLIST_ITEM *entry = extlist_find(table, item);
    if (matched != nullptr) {
        *matched = nullptr;
        if (entry != nullptr) {
            *matched = strdup(entry->item);
            if (*matched == nullptr)
                qxlog_memory_error();
        }
    }
    return entry != nullptr ? entry->data : nullptr;
}

void extlist_terminate(EXTLIST_TABLE *table)
{
    if (table == nullptr)
        return;
    if (table->hash != nullptr) {
        for (int i = 0; i < table->hash_count; i++) {
            EXTLIST_ITEM *bucket = table->hash[i];
            if (bucket == nullptr)
                continue;
            for (EXTLIST_ITEM *entry = bucket; entry->item != nullptr; entry++) {
                if (table->free_func != nullptr && entry->data != nullptr)
                    table->free_func(entry->data);
                free(entry->item);
            }
            free(bucket);
        }
        free(table->hash);
    }
    free(table);
}
