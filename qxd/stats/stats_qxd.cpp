// Daemon statistics: the load statistics block (filled by the loaders of a load, published by the
// configuration manager together with the new policy), its 140 SNMP objects, and the list-file
// table of load times printed by remote administration. Owns g_stats_qxd and the table.
#include "stats_qxd.h"

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "qxlog.h"
#include "qxtime.h"
#include "snmp_lib.h"
#include "urllist.h"

StatsQxdVars g_stats_qxd;

namespace {

// The enterprise arc followed by the daemon-scalar arcs (E.1.1.2) and the list-statistics arcs
// (E.1.1.1.5).
#define STATS_QXD_E 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE

struct stats_qxd_int_object {
    const char *name;
    int arc;  // last arc under E.1.1.2
    size_t offset;
};

#define STATS_INT(field, arc) {#field, arc, offsetof(StatsLoadVars, field)}

const stats_qxd_int_object stats_qxd_int_objects[] = {
    STATS_INT(qxdConfigLoadFailed, 1),
    STATS_INT(qxdGroupCountValid, 4),
    STATS_INT(qxdGroupCountInValid, 5),
    STATS_INT(qxdGroupRestrictionCountValid, 6),
    STATS_INT(qxdGroupRestrictionCountInValid, 7),
    STATS_INT(qxdTimePolicyCountValid, 8),
    STATS_INT(qxdTimePolicyCountInValid, 9),
    STATS_INT(qxdTimeSegmentCountValid, 10),
    STATS_INT(qxdTimeSegmentCountInValid, 11),
    STATS_INT(qxdClientCountValid, 12),
    STATS_INT(qxdClientCountInValid, 13),
    STATS_INT(qxdAccountCountValid, 14),
    STATS_INT(qxdAccountCountInValid, 15),
    STATS_INT(qxdLocalUrlCountValid, 16),
    STATS_INT(qxdLocalUrlCountInValid, 17),
    STATS_INT(qxdLocalExtensionCountValid, 18),
    STATS_INT(qxdLocalExtensionCountInValid, 19),
    STATS_INT(qxdLocalKeywordCountValid, 20),
    STATS_INT(qxdLocalKeywordCountInValid, 21),
    STATS_INT(qxdLocalCategoryURLCountValid, 22),
    STATS_INT(qxdLocalCategoryURLCountInValid, 23),
    STATS_INT(qxdDisableURLCountValid, 24),
    STATS_INT(qxdDisableURLCountInValid, 25),
    STATS_INT(qxdRequestServerCountValid, 26),
    STATS_INT(qxdRequestServerCountInValid, 27),
    STATS_INT(qxdGlobalKeywordCountValid, 28),
    STATS_INT(qxdGlobalKeywordCountInValid, 29),
    STATS_INT(qxdGlobalCategoryURLCountValid, 30),
    STATS_INT(qxdGlobalCategoryURLCountInValid, 31),
    STATS_INT(qxdSafeSearchCountValid, 32),
    STATS_INT(qxdSafeSearchCountInValid, 33),
    STATS_INT(qxdSystemListURLCountValid, 34),
    STATS_INT(qxdSystemListURLCountInValid, 35),
    STATS_INT(qxdGlobalURLCountValid, 36),
    STATS_INT(qxdGlobalURLCountInValid, 37),
    STATS_INT(qxdExtensionCountValid, 38),
    STATS_INT(qxdExtensionCountInValid, 39),
    STATS_INT(qxdMasterURLCountValid, 40),
    STATS_INT(qxdTLDCountValid, 41),
    STATS_INT(qxdTLDCountInValid, 42),
    STATS_INT(qxdIWFURLCountValid, 43),
    STATS_INT(qxdfilterbypasslistURLCountValid, 44),
    STATS_INT(qxdfilterbypasslistURLCountInValid, 45),
    STATS_INT(qxdAccountCountActive, 54),
    STATS_INT(qxdAccountCountExpired, 55),
    STATS_INT(qxdAccountCountDisabled, 56),
    STATS_INT(qxdClientCountActive, 57),
    STATS_INT(qxdClientCountExpired, 58),
    STATS_INT(qxdGroupCountActive, 60),
    STATS_INT(qxdGroupCountDisabled, 62),
    STATS_INT(qxdEmbeddedCountValid, 64),
    STATS_INT(qxdEmbeddedCountInValid, 65),
    STATS_INT(qxdPreemptiveCountValid, 80),
    STATS_INT(qxdSuggestURLCountValid, 81),
    STATS_INT(qxdProtocolURLCountValid, 82),
    STATS_INT(qxdProtocolBVNURLCountValid, 83),
    STATS_INT(qxdCleanfeedURLCountValid, 84),
    STATS_INT(qxdGeoIPURLCountValid, 85),
    STATS_INT(qxdCTIRUURLCountValid, 86),
};

#undef STATS_INT

// List kinds (arc K under E.1.1.1.5) and entry kinds (arc M).
struct stats_qxd_kind {
    const char *prefix;
    size_t offset;
};

const stats_qxd_kind stats_qxd_list_kinds[] = {
    {"total", offsetof(StatsLoadVars, total)},   {"category", offsetof(StatsLoadVars, category)},
    {"system", offsetof(StatsLoadVars, system)}, {"filterBypass", offsetof(StatsLoadVars, bypass)},
    {"shared", offsetof(StatsLoadVars, shared)}, {"local", offsetof(StatsLoadVars, local)},
    {"suggest", offsetof(StatsLoadVars, suggest)},
};

const stats_qxd_kind stats_qxd_entry_kinds[] = {
    {"URL", offsetof(StatsListTypes, url)},
    {"Scheme", offsetof(StatsListTypes, scheme)},
    {"Path", offsetof(StatsListTypes, path)},
    {"Query", offsetof(StatsListTypes, query)},
    {"Keyword", offsetof(StatsListTypes, keyword)},
    {"Extension", offsetof(StatsListTypes, ext)},
    {"Regexp", offsetof(StatsListTypes, regexp)},
    {"MultiKeyword", offsetof(StatsListTypes, mkeyword)},
    {"Word", offsetof(StatsListTypes, word)},
    {"MultiWord", offsetof(StatsListTypes, mword)},
    {"Digest", offsetof(StatsListTypes, digest)},
};

struct stats_qxd_count_object {
    const char *name;
    int arc;  // under E.1.1.1.5
    size_t offset;
};

const stats_qxd_count_object stats_qxd_count_objects[] = {
    {"sharedLists", 10, offsetof(StatsLoadVars, sharedLists)},
    {"sharedListPolicies", 11, offsetof(StatsLoadVars, sharedListPolicies)},
    {"uniqueSharedListSets", 12, offsetof(StatsLoadVars, uniqueShared)},
    {"localLists", 13, offsetof(StatsLoadVars, localLists)},
};

static_assert(sizeof(stats_qxd_int_objects) / sizeof(stats_qxd_int_objects[0]) +
                      sizeof(stats_qxd_list_kinds) / sizeof(stats_qxd_list_kinds[0]) *
                          (sizeof(stats_qxd_entry_kinds) / sizeof(stats_qxd_entry_kinds[0])) +
                      sizeof(stats_qxd_count_objects) / sizeof(stats_qxd_count_objects[0]) ==
                  STATS_QXD_SNMP_OBJECTS,
              "every statistics object is registered");

// Object names of the list counts ("totalURL" ...), kept for the life of the process.
std::string stats_qxd_list_names[sizeof(stats_qxd_list_kinds) / sizeof(stats_qxd_list_kinds[0])]
                                [sizeof(stats_qxd_entry_kinds) / sizeof(stats_qxd_entry_kinds[0])];

template <typename T>
T *stats_qxd_field(StatsLoadVars *vars, size_t offset) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(vars) + offset);
}

// Registrations live as long as the process, so a second start-up in the same process (tests)
// must not bind the objects again.
bool stats_qxd_registered = false;

void stats_qxd_register(void) {
    if (stats_qxd_registered) {
        return;
    }
    stats_qxd_registered = true;
    StatsLoadVars *published = &g_stats_qxd.load_vars;
    for (const stats_qxd_int_object &object : stats_qxd_int_objects) {
        snmp_lib_add_int(object.name, stats_qxd_field<int32_t>(published, object.offset), STATS_QXD_E, 1, 1, 2,
                         object.arc, 0);
    }
    int k = 1;
    for (const stats_qxd_kind &list : stats_qxd_list_kinds) {
        int m = 1;
        for (const stats_qxd_kind &entry : stats_qxd_entry_kinds) {
            std::string &name = stats_qxd_list_names[k - 1][m - 1];
            name = std::string(list.prefix) + entry.prefix;
            snmp_lib_add_counter32(name.c_str(), stats_qxd_field<uint64_t>(published, list.offset + entry.offset),
                                   STATS_QXD_E, 1, 1, 1, 5, k, m, 0);
            m++;
        }
        k++;
    }
    for (const stats_qxd_count_object &object : stats_qxd_count_objects) {
        snmp_lib_add_counter32(object.name, stats_qxd_field<uint64_t>(published, object.offset), STATS_QXD_E, 1, 1,
                               1, 5, object.arc, 0);
    }
}

// ---- List-file table ----

struct stats_listfiles_table {
    std::shared_mutex lock;
    std::unordered_map<std::string, time_t> files;
    stats_listfiles_table() : files(STATS_LISTFILES_BUCKETS) {}
};

std::mutex stats_listfiles_create_lock;  // guards the table pointer itself
std::unique_ptr<stats_listfiles_table> listfiles;
std::atomic<stats_listfiles_info_reader_t> stats_listfiles_info_reader{nullptr};

stats_listfiles_table *stats_listfiles_get(bool create) {
    std::lock_guard<std::mutex> guard(stats_listfiles_create_lock);
    if (!listfiles && create) {
        listfiles.reset(new (std::nothrow) stats_listfiles_table());
    }
    return listfiles.get();
}

// "%a,_%d_%b_%Y_%H:%M:%S_%z" in local time; blanks inside the date become underscores.
void stats_listfiles_format_time(char *out, time_t t) {
    struct tm tm;
    out[0] = '\0';
    pthread_rwlock_rdlock(&timezone_env_lock);
    if (localtime_r(&t, &tm) != nullptr) {
        if (strftime(out, STATS_LISTFILES_TIME_SIZE, "%a,_%d_%b_%Y_%H:%M:%S_%z", &tm) == 0) {
            out[0] = '\0';
        }
    }
    pthread_rwlock_unlock(&timezone_env_lock);
    for (char *p = out; *p != '\0'; p++) {
        if (*p == ' ') {
            *p = '_';
        }
    }
}

// Appends to buffer at *used; false when the text did not fit (it is then cut at the end).
bool stats_listfiles_append(char *buffer, size_t size, size_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
bool stats_listfiles_append(char *buffer, size_t size, size_t *used, const char *format, ...) {
    size_t room = size - *used;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer + *used, room, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        buffer[size - 1] = '\0';
        *used = size - 1;
        return false;
    }
    *used += static_cast<size_t>(n);
    return true;
}

// Zeroes every counter but the published load-failed flag: the apply-settings check thread owns
// that one and may already have published it (its module starts before this one), so writing it
// here would race with the thread and could hide a failure it reported.
void stats_qxd_zero_at_startup() {
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&g_stats_qxd);
    constexpr size_t flag = offsetof(StatsQxdVars, load_vars.qxdConfigLoadFailed);
    constexpr size_t after = flag + sizeof(g_stats_qxd.load_vars.qxdConfigLoadFailed);
    memset(bytes, 0, flag);
    memset(bytes + after, 0, sizeof(g_stats_qxd) - after);
}

}  // namespace

// ---- Module operations ----

int32_t stats_qxd_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db) {
    (void)config;
    (void)db;
    if (onstartup) {
        stats_qxd_zero_at_startup();
        stats_qxd_register();
    } else if (policy != nullptr) {
        memset(&g_stats_qxd.temp_load_vars, 0, sizeof(g_stats_qxd.temp_load_vars));
    }
    return 0;
}

char *stats_qxd_config_dump(configuration *config, QuorvexPolicy *policy) {
    (void)config;
    (void)policy;
    char *text = strdup("# stats_qxd has no settings\n");
    if (text == nullptr) {
        qxlog_memory_error();
    }
    return text;
}

void stats_qxd_config_terminate(int32_t onshutdown, QuorvexPolicy *policy) {
    (void)policy;
    if (onshutdown) {
        std::lock_guard<std::mutex> guard(stats_listfiles_create_lock);
        listfiles.reset();
    }
}

// ---- For loaders ----

void stats_add_urllist_stats(StatsListTypes *block, const URLLIST *list) {
    if (list == nullptr) {
        return;
    }
    const uint64_t counts[] = {
        static_cast<uint64_t>(list->loaded_url_count),     static_cast<uint64_t>(list->loaded_scheme_count),
        static_cast<uint64_t>(list->loaded_path_count),    static_cast<uint64_t>(list->loaded_query_count),
        static_cast<uint64_t>(list->loaded_keyword_count), static_cast<uint64_t>(list->loaded_multi_keyword_count),
        static_cast<uint64_t>(list->loaded_word_count),    static_cast<uint64_t>(list->loaded_multi_word_count),
        static_cast<uint64_t>(list->loaded_ext_count),     static_cast<uint64_t>(list->loaded_regexp_count),
        static_cast<uint64_t>(list->loaded_digest_count),
    };
    StatsListTypes *total = &g_stats_qxd.temp_load_vars.total;
    uint64_t *fields[][2] = {
        {&block->url, &total->url},         {&block->scheme, &total->scheme}, {&block->path, &total->path},
        {&block->query, &total->query},     {&block->keyword, &total->keyword},
        {&block->mkeyword, &total->mkeyword}, {&block->word, &total->word},   {&block->mword, &total->mword},
        {&block->ext, &total->ext},         {&block->regexp, &total->regexp}, {&block->digest, &total->digest},
    };
    for (size_t i = 0; i < sizeof(counts) / sizeof(counts[0]); i++) {
        *fields[i][0] += counts[i];
        if (block != total) {
            *fields[i][1] += counts[i];
        }
    }
}

int stats_listfiles_add(const char *name, time_t loadtime) {
    if (name == nullptr) {
        return -1;
    }
    stats_listfiles_table *table = stats_listfiles_get(true);
    if (table == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    std::unique_lock<std::shared_mutex> guard(table->lock);
    try {
        table->files[name] = loadtime;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return -1;
    }
    return 0;
}

// ---- For the configuration manager ----

void stats_qxd_copy_load_vars(void) {
    // The SNMP agent reads the published block without a lock; every field is stored atomically
    // so that a reader sees each value whole (possibly a mix of the old and the new load).
    StatsLoadVars *dst = &g_stats_qxd.load_vars;
    const StatsLoadVars *src = &g_stats_qxd.temp_load_vars;
    const size_t ints_end = offsetof(StatsLoadVars, total);
    const size_t u64_end = offsetof(StatsLoadVars, qxdAccountCountActive);
    for (size_t off = 0; off < ints_end; off += sizeof(int32_t)) {
        std::atomic_ref<int32_t>(*stats_qxd_field<int32_t>(dst, off))
            .store(*stats_qxd_field<int32_t>(const_cast<StatsLoadVars *>(src), off), std::memory_order_relaxed);
    }
    for (size_t off = ints_end; off < u64_end; off += sizeof(uint64_t)) {
        std::atomic_ref<uint64_t>(*stats_qxd_field<uint64_t>(dst, off))
            .store(*stats_qxd_field<uint64_t>(const_cast<StatsLoadVars *>(src), off), std::memory_order_relaxed);
    }
    for (size_t off = u64_end; off + sizeof(int32_t) <= sizeof(StatsLoadVars); off += sizeof(int32_t)) {
        std::atomic_ref<int32_t>(*stats_qxd_field<int32_t>(dst, off))
            .store(*stats_qxd_field<int32_t>(const_cast<StatsLoadVars *>(src), off), std::memory_order_relaxed);
    }
}

// ---- For remote administration ----

void stats_listfiles_set_info_reader(stats_listfiles_info_reader_t reader) { stats_listfiles_info_reader = reader; }

void stats_listfiles_dump(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    stats_listfiles_table *table = stats_listfiles_get(false);
    if (table == nullptr) {
        return;
    }
    std::shared_lock<std::shared_mutex> guard(table->lock);
    if (table->files.empty()) {
        return;
    }
    size_t used = 0;
    if (!stats_listfiles_append(buffer, size, &used, "%d\n", static_cast<int>(table->files.size()))) {
        return;
    }
    stats_listfiles_info_reader_t reader = stats_listfiles_info_reader.load();
    for (const auto &[name, loaded] : table->files) {
        stats_listfile_info info{};
        if (reader == nullptr || reader(name.c_str(), &info) != 0) {
            continue;
        }
        info.format[sizeof(info.format) - 1] = '\0';
        char updated[STATS_LISTFILES_TIME_SIZE];
        char checked[STATS_LISTFILES_TIME_SIZE];
        char load[STATS_LISTFILES_TIME_SIZE];
        stats_listfiles_format_time(updated, info.updated);
        stats_listfiles_format_time(checked, info.checked);
        stats_listfiles_format_time(load, loaded);
        if (!stats_listfiles_append(buffer, size, &used, "%s %s %d %s %s %s\n", name.c_str(), info.format,
                                    info.revision, updated, checked, load)) {
            return;
        }
    }
}
