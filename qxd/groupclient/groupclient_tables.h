// Row handling shared by the client tables that the administration server provides (by address,
// by subnet, by client name): reading a row's fields, its optional trailing fields and the checks
// every table applies to a row's user name.
#pragma once

#include <time.h>

// Longest user or client name a client record stores.
#define GROUPCLIENT_TABLE_MAX_NAME 255

// Field index of a row (0-based), or null when the row is shorter or the field was sent as NULL.
const char *groupclient_table_field(int count, char **fields, int index);
// Decimal value of an optional numeric field; null or text without digits reads as 0.
long long groupclient_table_decimal(const char *text);
// 0 when a row's user name can become a client: it follows the user-name rule and fits a client
// record. Checked before the client is created, so that one long name skips its row instead of
// failing client creation and with it the whole download.
int groupclient_table_username_check(const char *name);

// The optional trailing fields that every client table row may carry.
typedef struct groupclient_table_optional {
    time_t expiry;      // absolute seconds; 0 never
    int ext_stats;      // extended statistics flag
    time_t load_time;   // the row's load time; 0 none
} groupclient_table_optional;

// Reads expiry, extended statistics flag and load time from their field indexes.
void groupclient_table_optional_read(int count, char **fields, int expiry_index, int ext_stats_index,
                                     int load_time_index, groupclient_table_optional *out);
