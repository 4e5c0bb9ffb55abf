// Daemon statistics (module "stats_qxd"): the load statistics block that every load fills and
// the configuration manager publishes with the new policy, its SNMP scalars, and the list-file
// table that remembers when each list file was last loaded.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct configuration;
struct QuorvexPolicy;
struct URLLIST;

// Entries of one kind of list, counted by entry kind.
typedef struct StatsListTypes {
    uint64_t url;
    uint64_t scheme;
    uint64_t path;
    uint64_t query;
    uint64_t keyword;
    uint64_t mkeyword;  // multi keyword
    uint64_t word;
    uint64_t mword;  // multi word
    uint64_t ext;    // extension
    uint64_t regexp;
    uint64_t digest;
} StatsListTypes;

// "Valid" counts are entries loaded, "InValid" entries rejected by the load.
typedef struct StatsLoadVars {
    int32_t qxdConfigLoadFailed;
    int32_t qxdGroupCountValid;
    int32_t qxdGroupCountInValid;
    int32_t qxdGroupRestrictionCountValid;
    int32_t qxdGroupRestrictionCountInValid;
    int32_t qxdTimePolicyCountValid;
    int32_t qxdTimePolicyCountInValid;
    int32_t qxdTimeSegmentCountValid;
    int32_t qxdTimeSegmentCountInValid;
    int32_t qxdClientCountValid;
    int32_t qxdClientCountInValid;
    int32_t qxdAccountCountValid;
    int32_t qxdAccountCountInValid;
    int32_t qxdLocalUrlCountValid;
    int32_t qxdLocalUrlCountInValid;
    int32_t qxdLocalExtensionCountValid;
    int32_t qxdLocalExtensionCountInValid;
    int32_t qxdLocalKeywordCountValid;
    int32_t qxdLocalKeywordCountInValid;
    int32_t qxdLocalCategoryURLCountValid;
    int32_t qxdLocalCategoryURLCountInValid;
    int32_t qxdDisableURLCountValid;
    int32_t qxdDisableURLCountInValid;
    int32_t qxdRequestServerCountValid;
    int32_t qxdRequestServerCountInValid;
    int32_t qxdGlobalKeywordCountValid;
    int32_t qxdGlobalKeywordCountInValid;
    int32_t qxdGlobalCategoryURLCountValid;
    int32_t qxdGlobalCategoryURLCountInValid;
    int32_t qxdSafeSearchCountValid;
    int32_t qxdSafeSearchCountInValid;
    int32_t qxdEmbeddedCountValid;
    int32_t qxdEmbeddedCountInValid;
    int32_t qxdSystemListURLCountValid;
    int32_t qxdSystemListURLCountInValid;
    int32_t qxdfilterbypasslistURLCountValid;
    int32_t qxdfilterbypasslistURLCountInValid;
    int32_t qxdGlobalURLCountValid;
    int32_t qxdGlobalURLCountInValid;
    int32_t qxdExtensionCountValid;
    int32_t qxdExtensionCountInValid;
    int32_t qxdMasterURLCountValid;
    int32_t qxdPreemptiveCountValid;
    int32_t qxdIWFURLCountValid;
    int32_t qxdSuggestURLCountValid;
    int32_t qxdProtocolURLCountValid;
    int32_t qxdProtocolBVNURLCountValid;
    int32_t qxdCleanfeedURLCountValid;
    int32_t qxdGeoIPURLCountValid;
    int32_t qxdCTIRUURLCountValid;
    int32_t qxdTLDCountValid;
    int32_t qxdTLDCountInValid;

    StatsListTypes total;  // every URL list counted in this load
    StatsListTypes category;
    StatsListTypes system;
    StatsListTypes suggest;
    StatsListTypes bypass;
    StatsListTypes shared;
    StatsListTypes local;

    uint64_t sharedLists;
    uint64_t sharedListPolicies;
    uint64_t uniqueShared;
    uint64_t localLists;

    int32_t qxdAccountCountActive;
    int32_t qxdAccountCountExpired;
    int32_t qxdAccountCountDisabled;
    int32_t qxdClientCountActive;
    int32_t qxdClientCountExpired;
    int32_t qxdGroupCountActive;
    int32_t qxdGroupCountDisabled;
} StatsLoadVars;

typedef struct StatsQxdVars {
    StatsLoadVars load_vars;       // published; read by the SNMP agent
    StatsLoadVars temp_load_vars;  // filled by the load in progress
} StatsQxdVars;

extern StatsQxdVars g_stats_qxd;

// Number of SNMP objects registered at start-up.
#define STATS_QXD_SNMP_OBJECTS 140
// Buckets of the list-file table when it is created.
#define STATS_LISTFILES_BUCKETS 10
// Room for one formatted time of the list-file text, terminator included.
#define STATS_LISTFILES_TIME_SIZE 34

// ---- Module operations ----
// At start-up zeroes g_stats_qxd (all but the load-failed flag the apply-settings check owns)
// and registers the SNMP objects; at every later load with a policy zeroes temp_load_vars.
// Always 0.
int32_t stats_qxd_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *stats_qxd_config_dump(configuration *config, QuorvexPolicy *policy);
// At shutdown destroys the list-file table.
void stats_qxd_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- For loaders ----
// Adds a URL list's loaded counts to block and to temp_load_vars.total (null list: nothing).
void stats_add_urllist_stats(StatsListTypes *block, const URLLIST *list);
// Records the load time of a list; 0, or -1 when memory runs out.
int stats_listfiles_add(const char *name, time_t loadtime);

// ---- For the configuration manager ----
// Publishes temp_load_vars (called under the policy write lock).
void stats_qxd_copy_load_vars(void);

// ---- For remote administration ----
// The list-file text into buffer (size bytes, always terminated when size > 0); nothing is
// written when the table does not exist or is empty.
void stats_listfiles_dump(char *buffer, size_t size);

// File information of one list (revision file and data file), as the list manager reads it.
typedef struct stats_listfile_info {
    char format[64];   // data file extension, "" when none
    int32_t revision;  // 0 when absent
    time_t updated;    // modification time of the data file, 0 when unknown
    time_t checked;    // 0 when absent
} stats_listfile_info;
// Fills info for the list name: 0, or non-zero when the list has no file information.
typedef int (*stats_listfiles_info_reader_t)(const char *name, stats_listfile_info *info);
// The list manager installs its reader; without one every list is skipped by the dump.
void stats_listfiles_set_info_reader(stats_listfiles_info_reader_t reader);
