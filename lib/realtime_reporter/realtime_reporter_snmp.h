// The six own real-time report tables of the SNMP agent (catsTable, groupcatsTable,
// clientcatsTable, group_reqsTable, client_reqsTable, grouptopdomainsTable): registration over a
// reporter node's counters, the handlers that answer GET and GETNEXT from them, and withdrawal.
// Owns each table's registration and handler record.
#pragma once

#include <stdint.h>

#include "reqscnttbl_2d.h"
#include "topk.h"

// Enterprise arc and the tables under it.
#define REALTIME_REPORTER_SNMP_CATS_ARC 22
#define REALTIME_REPORTER_SNMP_GROUPCATS_ARC 23
#define REALTIME_REPORTER_SNMP_TOPDOMAINS_ARC 24
#define REALTIME_REPORTER_SNMP_GROUPTOPDOMAINS_ARC 25
#define REALTIME_REPORTER_SNMP_GROUP_REQS_ARC 26
#define REALTIME_REPORTER_SNMP_CLIENTCATS_ARC 27
#define REALTIME_REPORTER_SNMP_CLIENT_REQS_ARC 28

// One registered table; null when nothing was registered (no agent, a duplicate, a failure).
typedef struct realtime_reporter_snmp_table_s realtime_reporter_snmp_table;

// Each registers its table through the agent lock and stores the handle in *out (null when the
// table is not served): 0 when registered, SNMP_LIB_NO_AGENT without an agent, 1 on a failure or
// a duplicate (logged). The counters must outlive the handle. The caller holds no counters lock.
int realtime_reporter_snmp_cats_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out);
int realtime_reporter_snmp_g_or_c_cats_group_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out);
int realtime_reporter_snmp_g_or_c_cats_client_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out);
int realtime_reporter_snmp_g_or_c_reqs_group_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out);
int realtime_reporter_snmp_g_or_c_reqs_client_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out);
int realtime_reporter_snmp_groupdomains_init(grouped_topk_type *topk, uint32_t max_ranks,
                                             realtime_reporter_snmp_table **out);
// "group" or "client" picks the table.
int initialize_table_g_or_c_catsTable(const char *which, reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out);
int initialize_table_g_or_c_reqsTable(const char *which, reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out);

// Withdraws the table (through the agent lock, so no request is served from the counters after
// it returns) and frees the handle. Null does nothing.
void realtime_reporter_snmp_unregister(realtime_reporter_snmp_table *table);
