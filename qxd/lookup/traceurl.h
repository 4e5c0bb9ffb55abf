// URL trace list: the items that record one traced request's road through the list checks, the
// categorisation walk and the policy decision. A list belongs to the one thread that traces its
// request; nothing here locks.
#pragma once

#include <stdint.h>

#include "category.h"

// Trace point codes: which step recorded an item.
#define TRACE_PARSE 1
#define TRACE_BVNEXTLIST 2
#define TRACE_BVNTLDLIST 3
#define TRACE_CATEGORYURLLIST 4
#define TRACE_MASTERLIST 5
#define TRACE_BVNSEARCH 6
#define TRACE_SEARCHKEYWORDSLIST 7
#define TRACE_POLICY 8
#define TRACE_SHAREDLIST 9
#define TRACE_LOCALLIST 10
#define TRACE_SAFESEARCHLIST 12
#define TRACE_DISABLEPOLICYLIST 13
#define TRACE_DISABLELIST 14
#define TRACE_DISABLECATS 15
#define TRACE_VALIDPOLICY 16
#define TRACE_SYSTEMLIST 18
#define TRACE_IWFLIST 19
#define TRACE_WEBDBCHECK 21
#define TRACE_FILTERBYPASSLIST 22
#define TRACE_ACTIONLIST 23
#define TRACE_RESPONSE 24
#define TRACE_EMBEDDEDLIST 25
#define TRACE_RDNS 26
#define TRACE_BVNCACHE 27
#define TRACE_HOSTNAMELOOKUP 28
#define TRACE_HOSTNAMELOOKUP_CACHE 29
#define TRACE_PREEMPTIVELIST 32
#define TRACE_PROTOCOLBVNLIST 33
#define TRACE_PROTOCOLLIST 34
#define TRACE_SUGGESTLIST 35
#define TRACE_CLFDLIST 36
#define TRACE_CATEGORYBVNMAPPING 37
#define TRACE_CATEGORYCUSTOMMAPPING 38
#define TRACE_GEOIPLIST 39
#define TRACE_BVNCACHEEXPIRED 40
#define TRACE_BVNSEARCHNEWURL 41
#define TRACE_CTIRULIST 42
#define TRACE_STOPDNSPROCESS 43
#define TRACE_AUXLIST 44
#define TRACE_EVENTTYPECHECK 45

// Lookup steps record 0 for a hit and -1 for a miss; other steps their own result code.
#define TRACEURL_HIT 0
#define TRACEURL_MISS (-1)
// The result of a step that rewrote the URL: its new URL is stored URL-encoded.
#define TRACEURL_RESULT_ENCODED 5

// One step. The item owns its set and both texts (malloc'd).
typedef struct traceurl_item {
    int32_t source;               // TRACE_* code
    cat_t *cat;                   // copy of the categories handed in; never null
    char *item;                   // what the step matched or looked at, or null
    char *newurl;                 // a URL the step produced, or null
    int32_t result;
    struct traceurl_item *next;   // null for the tail
} traceurl_item;

// The items in append order; the list owns them.
typedef struct traceurl_list {
    traceurl_item *head;
    traceurl_item *tail;
} traceurl_list;

// A new empty list, or null when memory runs out.
traceurl_list *traceurl_tracelist_init(void);
// Appends one item holding a copy of `cat` (an empty set when null). The item takes over
// `itemdata` and `newurl` (malloc'd or null); with result TRACEURL_RESULT_ENCODED the new URL is
// stored URL-encoded. With no list nothing happens and the caller keeps its texts; when memory
// runs out nothing is appended and the texts are freed.
void traceurl_append(traceurl_list *list, int32_t source, char *itemdata, char *newurl, int32_t result,
                     const cat_t *cat);
// Frees every item with its texts and set, and the list; null allowed.
void traceurl_destroy(traceurl_list *list);
