// Row finding of the real-time SNMP report tables, apart from the agent library: given a table's
// handler record, a column, the index sub-identifiers and GET or GETNEXT, the row to answer with,
// from the iterator or cursor kept in the record. Callers hold the lock of the counters served.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "reqscnttbl_2d.h"
#include "topk.h"

#define REALTIME_REPORTER_ROWS_GET 0
#define REALTIME_REPORTER_ROWS_GETNEXT 1

// Results.
#define REALTIME_REPORTER_ROWS_FOUND 0
#define REALTIME_REPORTER_ROWS_NOSUCHOBJECT 1
#define REALTIME_REPORTER_ROWS_NOSUCHINSTANCE 2
#define REALTIME_REPORTER_ROWS_ENDOFMIBVIEW 3

// Length of a column's OID: the table's 12 arcs, the row's 1, the column.
#define REALTIME_REPORTER_FULL_OID_LEN 14
// Ranks a walk of grouptopdomainsTable shows per group.
#define REALTIME_REPORTER_MAX_RANKS 10

// The kinds of request-count tables served.
#define REALTIME_REPORTER_CATS 0         // catsTable: columns 1-4, index (category)
#define REALTIME_REPORTER_G_OR_C_CATS 1  // groupcatsTable, clientcatsTable: 1-6, (id, category)
#define REALTIME_REPORTER_G_OR_C_REQS 2  // group_reqsTable, client_reqsTable: 1-5, (id)

// The row last filled; pointers are valid while the counters' lock is held.
typedef struct realtime_reporter_reqs_entry_s {
    int32_t id;
    int32_t inner_id;
    const char *name;  // "" when none was attached
    size_t name_len;
    uint64_t access_count;
    uint64_t allowed_count;
    uint64_t denied_count;
    uint64_t index[2];  // the row's index sub-identifiers
    size_t index_len;
} realtime_reporter_reqs_entry;

typedef struct realtime_reporter_reqs_handler_s {
    size_t full_oid_len;
    int kind;
    unsigned max_column;
    reqscnttbl_2d_type *tbl;
    reqscnttbl_2d_iterator_type *iterator;  // kept between requests
    realtime_reporter_reqs_entry current_entry;
} realtime_reporter_reqs_handler_type;

typedef realtime_reporter_reqs_handler_type cats_handler_type;
typedef realtime_reporter_reqs_handler_type g_or_c_cats_handler_type;
typedef realtime_reporter_reqs_handler_type g_or_c_reqs_handler_type;

typedef struct realtime_reporter_snmp_groupdomains_entry_s {
    int32_t gid;
    uint32_t rank;
    const char *domain;
    size_t domain_len;
    const char *group;
    uint64_t count;
    uint64_t index[2];
    size_t index_len;
} realtime_reporter_snmp_groupdomains_entry;

typedef struct grouptopdomain_handler_s {
    size_t full_oid_len;
    grouped_topk_type *topk;
    grouped_topk_internal_type *group_iterator;  // kept between requests
    uint32_t max_ranks;
    realtime_reporter_snmp_groupdomains_entry current_entry;
} grouptopdomain_handler_type;

// A record over the table, nothing kept yet.
void realtime_reporter_rows_reqs_setup(realtime_reporter_reqs_handler_type *h, int kind, reqscnttbl_2d_type *tbl);
void realtime_reporter_rows_groupdomains_setup(grouptopdomain_handler_type *h, grouped_topk_type *topk,
                                               uint32_t max_ranks);
// Frees what the record keeps (under the counters' lock or once nothing else reads).
void realtime_reporter_rows_reqs_release(realtime_reporter_reqs_handler_type *h);

// index holds oid_len - full_oid_len sub-identifiers (none when oid_len is 14 or less). On
// REALTIME_REPORTER_ROWS_FOUND, current_entry holds the row.
int realtime_reporter_rows_reqs_find(realtime_reporter_reqs_handler_type *h, unsigned column, const uint64_t *index,
                                     size_t oid_len, int mode);
int realtime_reporter_rows_groupdomains_find(grouptopdomain_handler_type *h, unsigned column, const uint64_t *index,
                                             size_t oid_len, int mode);
