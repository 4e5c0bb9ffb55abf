// Per-group request counters: the two statistics settings, the counting calls of the request
// path, and the SNMP table groupsTable with one row per group name. A row and its counter block
// belong to the name, not to one policy object, so counting goes on across reloads. Owns the
// rows (under groupsTable_rwl) and the table's registration with the embedded agent.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "category.h"
#include "policy.h"
#include "rwlock.h"

// ---- Settings ----
// Set by the group module at start-up from the configuration, read-only afterwards.
extern int group_stats_enabled;       // keep per-group counters and their table; default 0
extern int group_stats_cats_enabled;  // also count per category; default 0

// ---- Counting (request threads; no lock, one atomic add per counter) ----
// A decided request of the group: the request's categories when allowed, its denied categories
// when denied. Nothing unless group_stats_enabled is on and the group has a counter block.
// Categories of POLICY_STATS_BIGGEST_CAT and above are not counted per category.
void group_increment_stats_allowed(POLICY_GP *group, const cat_t *cats);
void group_increment_stats_denied(POLICY_GP *group, const cat_t *cats);

// ---- The table ----
// Names of this many bytes or more get no row.
#define GROUPSTABLE_MAX_NAME 128
// Sub-identifiers of a row index: the name's length, then one per byte.
#define GROUPSTABLE_MAX_INDEX 128
// Longest name the agent can serve: its instance identifier (14 sub-identifiers plus one per
// byte) must fit the agent library's 128. Longer names keep their row and counters unserved.
#define GROUPSTABLE_MAX_SERVED_NAME 114
// Columns: 2, 3, 4 the totals; base + c the per-category counters of category c.
#define GROUPSTABLE_COL_ACCESS 2
#define GROUPSTABLE_COL_ALLOWED 3
#define GROUPSTABLE_COL_DENIED 4
#define GROUPSTABLE_COL_CATS_ACCESS 5
#define GROUPSTABLE_COL_CATS_ALLOWED (POLICY_BIGGEST_CAT + 5)
#define GROUPSTABLE_COL_CATS_DENIED (2 * POLICY_BIGGEST_CAT + 5)
// SNMP general error, answered for a column without a counter.
#define GROUPSTABLE_GENERR 5

// One row: a group name with the groups of the loaded policies that use it.
typedef struct groupsTable_context {
    unsigned long index[GROUPSTABLE_MAX_INDEX];  // the row's index (same arcs as the agent's oid)
    size_t index_len;
    char *groupEntryName;  // the name taken from the index (heap, NUL-terminated)
    size_t groupEntryName_len;
    int refcount;          // loaded groups using the row
    POLICY_STAT *stats;    // the counter block, or none
} groupsTable_context;

// Guards the rows. The agent's table handler holds the read side for a whole request; the
// configuration manager thread registers and unregisters under the write side. Never wait for
// the agent lock (snmp_lib_agent_call) while holding it.
extern rwlock_t groupsTable_rwl;

// Registers the table with the embedded agent (start-up, statistics on). 0, or 1 on a second
// call, when memory runs out or the registration fails. Without a running agent (SNMP disabled)
// the rows are kept and counted all the same and 0 is returned.
int groupsTable_initialize(void);
// Gives the group the counter block of its name's row (made on first use); a name the table
// cannot hold leaves the group without counters. Call for every group of a new policy object
// before the previous object is freed, so that names present in both keep their counts.
void groupsTable_register_stat(POLICY_GP *group);
// Releases the group's use of its row; the last user removes the row and its block.
void groupsTable_unregister_stat(POLICY_GP *group);
// Removes the registration and frees every row with its block (shutdown, statistics on, after
// every group has unregistered).
void groupsTable_terminate(void);

// The value of a column of a row (low 32 bits of the counter): 0, or GROUPSTABLE_GENERR (logged)
// for a column without a counter. The caller holds groupsTable_rwl.
int groupsTable_get_value(const groupsTable_context *row, unsigned long column, uint32_t *value);

// Row lookups; the caller holds groupsTable_rwl (insert: the write side).
groupsTable_context *groupsTable_find(const char *name, size_t len);
// A new row of zero references and no block, or null (logged when the name is too long).
groupsTable_context *groupsTable_insert(const char *name, size_t len);
// Fills the row's index and name from an index (length, then one sub-identifier per byte).
// 0, or -1 for an index that is empty, longer than GROUPSTABLE_MAX_INDEX, not one octet string
// or when memory runs out.
int groupsTable_extract_index(groupsTable_context *row, const unsigned long *index, size_t len);
