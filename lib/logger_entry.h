// Request-log entries: the record every logged decision becomes, its loggable field codes with
// their configuration names and the mask bits of the remote encodings, the category texts of a
// set, and the field-list parser and dumper. Entries own every text and their category set.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "category.h"
#include "qxnet.h"

// Field codes: one byte each in a field-code string.
#define FIELD_URI 1
#define FIELD_IP 2
#define FIELD_USER 3
#define FIELD_GROUP 4
#define FIELD_CATS 5
#define FIELD_DENIED_FLAG 6
#define FIELD_DATE 7
#define FIELD_CAT 8  // stands for FIELD_CATS and FIELD_ALL_CATS
#define FIELD_DST_IP 47
#define FIELD_PEER_IP 50
#define FIELD_LOGGER_ID 51
#define FIELD_ALL_CATS 54
#define FIELD_HTTP_METHOD 55
#define FIELD_HTTP_AGENT 56
#define FIELD_HTTP_REF 57
#define FIELD_POLICY 58
#define FIELD_LOGFILE_TAG 59
#define FIELD_TYPE 63
#define FIELD_DATA 64
#define FIELD_MODULE 67
#define FIELD_WORKSTATION 68
#define FIELD_SCREENSHOT 69

// Mask bits of the remote encodings (also protected_fields).
#define LOGGER_ENTRY_TIME 0x1
#define LOGGER_ENTRY_IP 0x2
#define LOGGER_ENTRY_USER 0x4
#define LOGGER_ENTRY_GROUP 0x8
#define LOGGER_ENTRY_CATS 0x10
#define LOGGER_ENTRY_STATUS 0x20
#define LOGGER_ENTRY_URL 0x40
#define LOGGER_ENTRY_PEER_IP 0x80
#define LOGGER_ENTRY_LOGGER_ID 0x100
#define LOGGER_ENTRY_DST_IP 0x200
#define LOGGER_ENTRY_ALL_CATS 0x400
#define LOGGER_ENTRY_HTTP_METHOD 0x800
#define LOGGER_ENTRY_HTTP_AGENT 0x1000
#define LOGGER_ENTRY_HTTP_REF 0x2000
#define LOGGER_ENTRY_POLICY 0x4000
#define LOGGER_ENTRY_LOGFILE_TAG 0x8000
#define LOGGER_ENTRY_EVENT_TYPE 0x10000
#define LOGGER_ENTRY_EVENT_DATA 0x20000
#define LOGGER_ENTRY_MODULE 0x40000
#define LOGGER_ENTRY_WORKSTATION 0x80000
#define LOGGER_ENTRY_SCREENSHOT 0x100000
#define LOGGER_ENTRY_RECORD 0x1FFFFF

// One logged request. Every text and `cats` is owned by the entry; absent texts are null. Texts
// are separate heap blocks, except in an entry made by logger_logger_entry_block, where they lie
// inside the entry's own block (`block_size`); a text replaced later is a heap block of its own
// either way. Filled completely before it is queued; the queue sets `time` and `next`.
typedef struct logger_entry {
    time_t time;                     // 0 until queued (or as received)
    qx_ipaddr ip;                    // client
    char *user;
    char *group;                     // "-" without group
    char *policy;                    // "-" without group policy
    char *tag;                       // the group's log-file tag, or none
    int64_t clientid;
    int client_enable_ext_stats;
    int gid;                         // -1 without group
    int group_enable_ext_stats;
    int pid;
    int cat;                         // only a received "H" item fills it
    cat_t *cats;                     // absent in received entries
    char *catstr;                    // denied categories of a deny, all categories of an allow
    char *all_catstr;
    int status;                      // 0 allowed, 1 denied
    char *url;
    qx_ipaddr peer_address;          // the connection that delivered the request
    qx_ipaddr dstip;
    char *logger_identifier;
    char *user_agent;
    char *referrer;
    int http_method;
    int type;                        // policy event number
    char *data;
    char *module;
    char *workstation;
    char *screenshot;
    int time_source_address;         // -1 when the queue stamped `time`
    struct logger_entry *next;       // queue and batch chain
    int protected_fields;            // LOGGER_ENTRY_* bits that came from a remote logger
    size_t block_size;               // bytes of the entry's block that hold texts; 0 when none do
} logger_entry;

typedef struct logger_field_name {
    int number;
    const char *name;
} logger_field_name;

#define LOGGER_FIELD_NAMES_COUNT 52
extern const logger_field_name logger_field_names[LOGGER_FIELD_NAMES_COUNT];

// A zero-filled entry, or none when memory runs out.
logger_entry *logger_logger_entry_new(void);
// A copy of `shape` whose texts (borrowed there) are copied into the entry's own block: one
// allocation per entry. `cats` is taken over as it is, `next` and `block_size` are not copied.
// None when memory runs out.
logger_entry *logger_logger_entry_block(const logger_entry *shape);
// Puts text (a heap block, or none) in one of the entry's text fields, freeing the text it held
// unless that lies inside the entry's own block.
void logger_entry_replace_text(logger_entry *entry, char **field, char *text);
// Frees the entry and everything it owns, whatever made it; accepts none.
void logger_logger_entry_free(logger_entry *entry);

// Entry blocks go round between the threads that make entries and the logger thread that frees
// them: a block freed by another thread costs the allocator a lock of the maker's arena, which
// the maker then has to wait for. Blocks of this size are recycled instead.
#define LOGGER_ENTRY_POOL_BLOCK 1024
// Memory for an entry block of `room` bytes and in *size the bytes it has: up to
// LOGGER_ENTRY_POOL_BLOCK bytes a recycled block of that size when there is one (this thread's,
// else a bundle handed back), otherwise a new heap block. None when memory runs out.
void *logger_entry_pool_take(size_t room, size_t *size);
// Frees the chain of entries through `next` as logger_logger_entry_free does, except that blocks
// of LOGGER_ENTRY_POOL_BLOCK bytes are handed back for reuse (a bounded number; more are freed),
// each with its entry's category set when that holds its numbers in its own block.
void logger_entry_pool_release(logger_entry *list);
// A copy of the set as category_dup_packed makes it (same numbers and capacity, one block), made
// in the set that came with the block this thread took last when that is large enough. None for
// none, or when memory runs out. The copy is the caller's, freed with category_free.
cat_t *logger_entry_pool_cats(const cat_t *src);

// The category text of a set ("5,17"; empty for an empty or absent set): a new heap text, or
// none when memory runs out. Room is ten bytes per number plus one; a number that no longer
// fits ends the text.
char *logger_category_text(const cat_t *set);

// Turns blank-separated field names into a new heap field-code string that always begins with
// FIELD_DATE: the number of codes, 0 (and nothing stored) for absent fields or no memory.
int logger_parse_fields(char *fields, char **field_numbers);
// Names of a field-code string joined by blanks: a new heap text, or none when no code has a
// name (or the input is absent or empty).
char *logger_dump_fields(char *codes);
// The LOGGER_ENTRY_* bits the version-2 encoder leaves out for a field-code string: every bit
// but those of the listed fields; 0 for an absent or empty string.
int logger_protocol_fields_mask(char *codes);
