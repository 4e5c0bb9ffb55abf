// URL list entry actions: what a list entry does once a lookup found it (allow, deny, add
// categories, rewrite the request URL, supply a text or header lines, point to another list).
// Owns the action data of every entry: built once when the entry is added, read-only while the
// lists are in use (so applying an action takes no lock), freed with the entry.
//
// Result conventions:
// - urllist_action_parse_action answers the UrlAction; UA_ERROR and UA_UNKNOWN store no data.
// - urllist_action_process_action answers one of the URLLIST_ACTION_RESULT_* codes below
//   (not 0 for success).
// - urllist_action_expired, urllist_action_get_category and urllist_action_append_action_data
//   answer 1 for yes and 0 for no.
// - Every text handed back is a malloc'ed block the caller releases with free().
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "category.h"

// Compiled pattern of the regular-expression library (pcre2_code with 8-bit code units); the
// forward declaration keeps that library's headers out of every includer.
struct pcre2_real_code_8;

// A fixed underlying type keeps every int a valid value, so "any value above UA_LIST" is well
// defined for callers that store other numbers.
typedef enum _urlaction : int {
    UA_NONE = 0,        // "N": caller's raw data, never copied or freed here
    UA_DENY = 1,        // "D"
    UA_ALLOW = 2,       // "A"
    UA_CATEGORY = 3,    // "C": cat_t
    UA_MODQUERY = 4,    // "Q": QModData
    UA_REPLACE = 5,     // "S": SnRData
    UA_REGREPLACE = 6,  // "R": chain of RegRData
    UA_TEXT = 7,        // "T": copy of the text
    UA_HEADER = 8,      // "H": HdrData
    UA_LIST = 9,        // "L": the list number held in the data pointer
    UA_UNKNOWN = 10,    // another letter, or none
    UA_ERROR = 11,      // the argument was invalid
} UrlAction;

// The data every URL list entry carries. Created, shared (refcount) and freed by the URL list;
// its action_data belongs to this module.
typedef struct _urllist_item_data {
    uint32_t refcount;  // number of nodes and query items that hold it
    UrlAction action;   // beside the count: the record has no padding
    time_t ttl;         // absolute expiry on the scale of current_time; below 1 never expires
    void *action_data;
} URLLIST_ITEM_DATA;

// Results of urllist_action_process_action.
#define URLLIST_ACTION_RESULT_NOTHING (-1)
#define URLLIST_ACTION_RESULT_ALLOW 1
#define URLLIST_ACTION_RESULT_DENY 2
#define URLLIST_ACTION_RESULT_CATEGORY 3
#define URLLIST_ACTION_RESULT_NEWTEXT 4
#define URLLIST_ACTION_RESULT_HEADERS 5
#define URLLIST_ACTION_RESULT_LIST 6

// Entries of the match vector: the whole match and 19 groups (a third is scratch room), so
// 20 offset pairs. A match that needs more counts as no match.
#define MATCH_VECTOR_SIZE 60
// Items of one query modification.
#define MAX_QUERY_MOD 64

// QModItem.flags
#define URLLIST_QM_DELETE 1      // remove matching pairs
#define URLLIST_QM_NAME_ONLY 2   // remove every pair of the name, whatever its value
#define URLLIST_QM_MORE_VALUES 4 // a later item has the same name
// QModData.options
#define URLLIST_QM_OP_ADDQUERY 1 // a URL without a query gets one opened with "?"

// First character of a header line; applied by the policy engine.
#define ULA_HDR_DEL '-'
#define ULA_HDR_ADD '+'
#define ULA_HDR_REPLACE '?'

typedef struct {
    int flags;
    int name_len;      // 0: the item takes no part
    int complete_len;
    char *name;        // into QModData.search_string, cut at its "="
    char *complete;    // "name=value" without the leading "+" or "-", into QModData.add_string
} QModItem;

typedef struct {
    int num;              // at most MAX_QUERY_MOD
    int options;
    char *search_string;  // copy of the argument, cut into names
    char *add_string;     // copy of the argument, cut at the blanks
    QModItem *items;      // num items
} QModData;

typedef struct {
    int search_len;
    int replace_len;
    char *search;   // start of the one copy of the argument
    char *replace;  // into that copy
} SnRData;

typedef struct _regrdata {
    char *regexp;                       // the pattern; start of the copy that also holds replace
    struct pcre2_real_code_8 *pattern;  // compiled once, shared read-only by request threads
    char *replace;                      // template: "$n" inserts group n
    int postprocess;                    // lower-cased second letter of the action text, or 0
    struct _regrdata *next;             // next rule of the same entry
} RegRData;

typedef struct {
    int num;       // header lines
    int size;      // bytes of the block urllist_action_header builds
    char **lines;  // num + 1 pointers into text, the last null
    int *len;      // length of each line
    char *text;    // copy of the argument
} HdrData;

// The UrlAction of the first character of `action` (either case); UA_UNKNOWN for a missing
// text or another letter.
UrlAction urllist_action_parse_action_type(const char *action);

// Builds the action data of an entry into *action_data. For "N" the argument pointer itself
// is stored (a pointer of the caller's, kept as it is). UA_ERROR (invalid argument, shortage
// of memory, missing out-parameter) and UA_UNKNOWN leave *action_data null.
UrlAction urllist_action_parse_action(const char *action, const char *args, void **action_data);

// Parses the argument of "H"; null when it is invalid or memory runs out.
HdrData *urllist_action_parse_headers(const char *args);

// Writes the action as text into buf (at most size bytes with the NUL).
void urllist_action_dump_action(const URLLIST_ITEM_DATA *data, char *buf, size_t size);

// "no_action", "deny", ... ; "unknown" for UA_UNKNOWN, UA_ERROR, other values and null data.
const char *urllist_action_name(const URLLIST_ITEM_DATA *data);

// Frees the action data (not the record) and leaves action_data null; raw data ("N") and the
// list number ("L") are left alone.
void urllist_action_data_free(URLLIST_ITEM_DATA *data);

// 1 when both are UA_REGREPLACE: the new rules are chained after the present ones and the new
// data's action_data becomes null. 0 otherwise (the caller replaces the present data).
int urllist_action_append_action_data(URLLIST_ITEM_DATA *present, URLLIST_ITEM_DATA *added);

// 1 when 0 < ttl < current_time, else 0: an entry still matches during its expiry second.
int urllist_action_expired(const URLLIST_ITEM_DATA *data);

void *urllist_action_get_raw_data(const URLLIST_ITEM_DATA *data);
// Replaces the action data pointer; the old one is not freed.
void urllist_action_set_raw_data(URLLIST_ITEM_DATA *data, void *raw);

// 0 unless the action is UA_CATEGORY; otherwise adds the entry's numbers to cats (when given)
// and returns 1.
int urllist_action_get_category(const URLLIST_ITEM_DATA *data, cat_t *cats);

// Applies the action to a request. cats, text, new_text and headers may be null. Returns a
// URLLIST_ACTION_RESULT_* code: a new text (4) is stored through new_text, a header block (5)
// through headers; with -1 nothing is stored.
int urllist_action_process_action(const URLLIST_ITEM_DATA *data, cat_t *cats, const char *text,
                                  char **new_text, char ***headers);

// The rewritten URL, or null when nothing changes (or memory runs out). A rule whose match
// stops at a limit of the regular-expression engine (steps, depth, memory) does not match;
// such stops are counted and logged at most once a minute, naming the pattern.
char *urllist_action_query_modify(const QModData *qmod, const char *url);
char *urllist_action_search_replace(const SnRData *snr, const char *url);
char *urllist_action_regexp_replace(const RegRData *rules, const char *url);

// Number of rewrite matches ended by a limit since start.
uint64_t urllist_action_limit_count(void);

// One block: num + 1 pointers (the last null) followed by the lines, each NUL-terminated.
// Released with one free(); null when memory runs out.
char **urllist_action_header(const HdrData *hdr);

// Takes over url. "b": its Base64 decoding, "u": its URL decoding (url is freed); a decoded
// text that is empty or holds a control byte (NUL, CR, LF, ...) gives null, as does a shortage
// of memory. Any other letter returns url unchanged.
char *urlist_action_url_postprocess(int letter, char *url);
