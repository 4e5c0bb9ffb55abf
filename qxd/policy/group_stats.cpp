// Per-group request counters and the SNMP table groupsTable: rows keyed by group name in index
// order, each with a reference count of the loaded groups using it and one counter block that
// those groups share. The table handler runs on the agent thread under the agent lock and takes
// groupsTable_rwl's read side; nothing here takes the agent lock while holding groupsTable_rwl.
#include "group_stats.h"

#include <string.h>

#include <atomic>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "qxlog.h"
#include "snmp_lib.h"

static_assert(std::is_same_v<oid, unsigned long>, "row indexes are kept as the agent's oid type");

// ---- Settings ----

int group_stats_enabled = 0;
int group_stats_cats_enabled = 0;

// ---- Counting ----

static void group_increment_stats(POLICY_GP *group, const cat_t *cats, bool allowed) {
    if (!group_stats_enabled || group == nullptr) {
        return;
    }
    POLICY_STAT *stats = group->stats;
    if (stats == nullptr) {
        return;
    }
    stats->requestsAccess.fetch_add(1, std::memory_order_relaxed);
    (allowed ? stats->requestsAllowed : stats->requestsDenied).fetch_add(1, std::memory_order_relaxed);
    if (!group_stats_cats_enabled || cats == nullptr) {
        return;
    }
    const striped_array &per_category = allowed ? stats->catsAllowed : stats->catsDenied;
    // Sets are ascending: the first number past the arrays ends the counting.
    for (uint32_t i = 0; i < cats->num && cats->catnums[i] < POLICY_STATS_BIGGEST_CAT; i++) {
        uint32_t category = cats->catnums[i];
        stats->catsAccess[category].fetch_add(1, std::memory_order_relaxed);
        per_category[category].fetch_add(1, std::memory_order_relaxed);
    }
}

void group_increment_stats_allowed(POLICY_GP *group, const cat_t *cats) { group_increment_stats(group, cats, true); }

void group_increment_stats_denied(POLICY_GP *group, const cat_t *cats) { group_increment_stats(group, cats, false); }

// ---- Rows ----

rwlock_t groupsTable_rwl = RWL_INITIALIZER;

namespace {

// An index as the agent hands it over: any sub-identifiers, not necessarily a row's.
struct groupsTable_index_span {
    const oid *arcs;
    size_t len;
};

// Rows in the order of their indexes: an octet string's index is its length, then its bytes.
int groupsTable_compare_names(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);  // bytes compare unsigned
}

// The name's index compared with an arbitrary index.
int groupsTable_compare_index(std::string_view name, groupsTable_index_span index) {
    size_t n = name.size();
    for (size_t i = 0; i <= n; i++) {
        if (i >= index.len) {
            return 1;  // the given index is a prefix of the name's
        }
        oid mine = i == 0 ? static_cast<oid>(n) : static_cast<oid>(static_cast<unsigned char>(name[i - 1]));
        if (mine != index.arcs[i]) {
            return mine < index.arcs[i] ? -1 : 1;
        }
    }
    return index.len > n + 1 ? -1 : 0;
}

struct groupsTable_less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return groupsTable_compare_names(a, b) < 0; }
    bool operator()(std::string_view a, groupsTable_index_span b) const {
        return groupsTable_compare_index(a, b) < 0;
    }
    bool operator()(groupsTable_index_span a, std::string_view b) const {
        return groupsTable_compare_index(b, a) > 0;
    }
};

using groupsTable_container = std::map<std::string, groupsTable_context *, groupsTable_less>;

// Under groupsTable_rwl.
groupsTable_container groupsTable_rows;

void groupsTable_row_free(groupsTable_context *row) {
    free(row->groupEntryName);
    delete row->stats;
    delete row;
}

// Under the write side.
void groupsTable_remove(groupsTable_context *row) {
    auto it = groupsTable_rows.find(std::string_view(row->groupEntryName, row->groupEntryName_len));
    if (it != groupsTable_rows.end()) {
        groupsTable_rows.erase(it);
    }
    groupsTable_row_free(row);
}

// The agent serves a row only when its instance identifiers fit the library's limit. Such rows
// sort before every longer name, so a walk that meets one has met the end of the column.
bool groupsTable_served(const groupsTable_context *row) {
    return row->groupEntryName_len <= GROUPSTABLE_MAX_SERVED_NAME;
}

}  // namespace

groupsTable_context *groupsTable_find(const char *name, size_t len) {
    auto it = groupsTable_rows.find(std::string_view(name, len));
    return it != groupsTable_rows.end() ? it->second : nullptr;
}

int groupsTable_extract_index(groupsTable_context *row, const unsigned long *index, size_t len) {
    if (len == 0 || len > GROUPSTABLE_MAX_INDEX || index[0] != len - 1) {
        return -1;
    }
    size_t n = len - 1;
    char *name = static_cast<char *>(malloc(n + 1));
    if (name == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        if (index[i + 1] > 255) {
            free(name);
            return -1;
        }
        name[i] = static_cast<char>(index[i + 1]);
    }
    name[n] = '\0';
    free(row->groupEntryName);
    row->groupEntryName = name;
    row->groupEntryName_len = n;
    memcpy(row->index, index, len * sizeof(row->index[0]));
    row->index_len = len;
    return 0;
}

groupsTable_context *groupsTable_insert(const char *name, size_t len) {
    if (len >= GROUPSTABLE_MAX_NAME) {
        qxlog_send(QXLOG_ERROR, "GroupsTable could not add group name '%s' since name was %d long, max stats name is %d\n",
                   name, static_cast<int>(len), GROUPSTABLE_MAX_NAME);
        return nullptr;
    }
    unsigned long index[GROUPSTABLE_MAX_INDEX];
    index[0] = len;
    for (size_t i = 0; i < len; i++) {
        index[i + 1] = static_cast<unsigned char>(name[i]);
    }
    groupsTable_context *row = new (std::nothrow) groupsTable_context();
    if (row == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    if (groupsTable_extract_index(row, index, len + 1) != 0) {
        groupsTable_row_free(row);
        return nullptr;
    }
    try {
        if (!groupsTable_rows.emplace(std::string(name, len), row).second) {
            groupsTable_row_free(row);
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        groupsTable_row_free(row);
        return nullptr;
    }
    return row;
}

void groupsTable_register_stat(POLICY_GP *group) {
    if (group == nullptr) {
        return;
    }
    group->stats = nullptr;
    if (group->groupname == nullptr) {
        return;
    }
    const char *name = group->groupname;
    size_t len = strlen(name);
    rwl_writelock(&groupsTable_rwl);
    groupsTable_context *row = groupsTable_find(name, len);
    if (row == nullptr) {
        row = groupsTable_insert(name, len);
    }
    if (row != nullptr) {
        row->refcount++;
        if (row->stats == nullptr) {
            row->stats = new (std::nothrow) POLICY_STAT();
            if (row->stats == nullptr) {
                qxlog_memory_error();
                groupsTable_remove(row);
                row = nullptr;
            }
        }
    }
    if (row != nullptr) {
        group->stats = row->stats;
    }
    rwl_writeunlock(&groupsTable_rwl);
}

void groupsTable_unregister_stat(POLICY_GP *group) {
    if (group == nullptr || group->stats == nullptr) {
        return;
    }
    rwl_writelock(&groupsTable_rwl);
    groupsTable_context *row = group->groupname != nullptr ? groupsTable_find(group->groupname, strlen(group->groupname))
                                                           : nullptr;
    // Only the row whose block the group holds loses a reference.
    if (row != nullptr && row->stats == group->stats && --row->refcount <= 0) {
        groupsTable_remove(row);
    }
    group->stats = nullptr;
    rwl_writeunlock(&groupsTable_rwl);
}

// ---- Values ----

// The column's counter; false for a column without one.
static bool groupsTable_counter(const POLICY_STAT *stats, unsigned long column, uint64_t *value) {
    switch (column) {
    case GROUPSTABLE_COL_ACCESS:
        *value = stats->requestsAccess.load();
        return true;
    case GROUPSTABLE_COL_ALLOWED:
        *value = stats->requestsAllowed.load();
        return true;
    case GROUPSTABLE_COL_DENIED:
        *value = stats->requestsDenied.load();
        return true;
    default:
        break;
    }
    struct block {
        unsigned long first;
        const striped_array &counters;
    };
    const block blocks[] = {
        {GROUPSTABLE_COL_CATS_ACCESS, stats->catsAccess},
        {GROUPSTABLE_COL_CATS_ALLOWED, stats->catsAllowed},
        {GROUPSTABLE_COL_CATS_DENIED, stats->catsDenied},
    };
    for (const block &b : blocks) {
        if (column >= b.first && column - b.first < POLICY_STATS_BIGGEST_CAT) {
            *value = b.counters[column - b.first].load();
            return true;
        }
    }
    return false;
}

int groupsTable_get_value(const groupsTable_context *row, unsigned long column, uint32_t *value) {
    static const POLICY_STAT zero{};
    uint64_t counter = 0;
    if (!groupsTable_counter(row->stats != nullptr ? row->stats : &zero, column, &counter)) {
        qxlog_send(QXLOG_ERROR, "groupsTable request for unknown column in groupsTable_get_value\n");
        return GROUPSTABLE_GENERR;
    }
    *value = static_cast<uint32_t>(counter & 0xffffffffu);
    return 0;
}

// ---- Agent registration ----

namespace {

// groupsTable: 1.3.6.1.4.1.47113.1.1.1.2; its entry adds .1.
const oid groupsTable_oid[] = {1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 1, 1, 2};
constexpr size_t groupsTable_oid_len = sizeof(groupsTable_oid) / sizeof(groupsTable_oid[0]);

// Only the columns with counters behind them: a walk skips the rest and a get answers
// noSuchObject. The agent library keeps pointing at these.
netsnmp_column_info groupsTable_columns[] = {
    {1, 0, {{GROUPSTABLE_COL_ACCESS, GROUPSTABLE_COL_CATS_ACCESS + POLICY_STATS_BIGGEST_CAT - 1}}, &groupsTable_columns[1]},
    {1, 0, {{GROUPSTABLE_COL_CATS_ALLOWED, GROUPSTABLE_COL_CATS_ALLOWED + POLICY_STATS_BIGGEST_CAT - 1}},
     &groupsTable_columns[2]},
    {1, 0, {{GROUPSTABLE_COL_CATS_DENIED, GROUPSTABLE_COL_CATS_DENIED + POLICY_STATS_BIGGEST_CAT - 1}}, nullptr},
};

// Set and cleared by the configuration manager thread, under the agent lock while the agent
// library runs; the agent thread never reads it.
netsnmp_handler_registration *groupsTable_registration = nullptr;
std::atomic<bool> groupsTable_initialized{false};

void groupsTable_set_counter(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *request,
                             const groupsTable_context *row, unsigned long column) {
    uint32_t value = 0;
    if (groupsTable_get_value(row, column, &value) != 0) {
        netsnmp_set_request_error(reqinfo, request, SNMP_ERR_GENERR);
        return;
    }
    u_int counter = value;
    snmp_set_var_typed_value(request->requestvb, ASN_COUNTER, &counter, sizeof(counter));
}

void groupsTable_answer_get(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *request,
                            const netsnmp_table_request_info *info) {
    auto it = groupsTable_rows.find(groupsTable_index_span{info->index_oid, info->index_oid_len});
    if (it == groupsTable_rows.end() || !groupsTable_served(it->second)) {
        netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
        return;
    }
    groupsTable_set_counter(reqinfo, request, it->second, info->colnum);
}

// The first served row after the requested index in its column, else the first row of the next
// registered column; left unanswered past the last column so that the agent goes on after the
// table.
void groupsTable_answer_next(netsnmp_handler_registration *reginfo, netsnmp_agent_request_info *reqinfo,
                             netsnmp_request_info *request, netsnmp_table_request_info *info) {
    auto it = info->index_oid_len == 0
                  ? groupsTable_rows.begin()
                  : groupsTable_rows.upper_bound(groupsTable_index_span{info->index_oid, info->index_oid_len});
    while (it == groupsTable_rows.end() || !groupsTable_served(it->second)) {
        info->colnum = netsnmp_table_next_column(info);
        it = groupsTable_rows.begin();
        if (info->colnum == 0 || it == groupsTable_rows.end() || !groupsTable_served(it->second)) {
            return;
        }
    }
    const groupsTable_context *row = it->second;
    oid name[MAX_OID_LEN];
    size_t len = reginfo->rootoid_len;
    memcpy(name, reginfo->rootoid, len * sizeof(oid));
    name[len++] = 1;
    name[len++] = info->colnum;
    memcpy(name + len, row->index, row->index_len * sizeof(oid));
    len += row->index_len;
    snmp_set_var_objid(request->requestvb, name, len);
    groupsTable_set_counter(reqinfo, request, row, info->colnum);
}

bool groupsTable_column_registered(oid column) {
    for (const netsnmp_column_info *range = groupsTable_columns; range != nullptr; range = range->next) {
        if (column >= range->details.range[0] && column <= range->details.range[1]) {
            return true;
        }
    }
    return false;
}

// Runs before the table helper, which would answer a get of an unregistered column between the
// first and the last column with noSuchInstance under a shortened identifier: such a column does
// not exist, so the answer is noSuchObject under the identifier asked for.
int groupsTable_columns_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                                netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    if (reqinfo->mode == MODE_GET) {
        size_t column_pos = reginfo->rootoid_len + 1;
        for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
            const netsnmp_variable_list *var = request->requestvb;
            if (!request->processed && var->name_length > column_pos && var->name[column_pos - 1] == 1 &&
                !groupsTable_column_registered(var->name[column_pos])) {
                netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHOBJECT);
            }
        }
    }
    return netsnmp_call_next_handler(handler, reginfo, reqinfo, requests);
}

// The table helper before it has parsed the column and the raw index of every request.
int groupsTable_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                        netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    (void)handler;
    if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT) {
        return SNMP_ERR_NOERROR;
    }
    rwl_readlock(&groupsTable_rwl);
    for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
        if (request->processed) {
            continue;
        }
        netsnmp_table_request_info *info = netsnmp_extract_table_info(request);
        if (info == nullptr || info->colnum == 0) {
            continue;
        }
        if (reqinfo->mode == MODE_GET) {
            groupsTable_answer_get(reqinfo, request, info);
        } else {
            groupsTable_answer_next(reginfo, reqinfo, request, info);
        }
    }
    rwl_readunlock(&groupsTable_rwl);
    return SNMP_ERR_NOERROR;
}

int groupsTable_register_table(void *arg) {
    (void)arg;
    netsnmp_handler_registration *reginfo = netsnmp_create_handler_registration(
        "groupsTable", groupsTable_handler, groupsTable_oid, groupsTable_oid_len, HANDLER_CAN_RONLY);
    netsnmp_table_registration_info *table_info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
    if (reginfo == nullptr || table_info == nullptr) {
        qxlog_send(QXLOG_ERROR, "malloc failed in initialize_table_groupsTable_handler\n");
        if (reginfo != nullptr) {
            netsnmp_handler_registration_free(reginfo);
        }
        free(table_info);
        return 1;
    }
    netsnmp_table_helper_add_indexes(table_info, ASN_OCTET_STR, 0);
    table_info->min_column = GROUPSTABLE_COL_ACCESS;
    table_info->max_column = GROUPSTABLE_COL_CATS_DENIED + POLICY_STATS_BIGGEST_CAT - 1;
    table_info->valid_columns = groupsTable_columns;
    netsnmp_mib_handler *table_handler = table_info->indexes != nullptr ? netsnmp_get_table_handler(table_info) : nullptr;
    if (table_handler == nullptr) {
        qxlog_send(QXLOG_ERROR, "malloc failed in initialize_table_groupsTable_handler\n");
        netsnmp_table_registration_info_free(table_info);
        netsnmp_handler_registration_free(reginfo);
        return 1;
    }
    netsnmp_handler_owns_table_info(table_handler);
    if (netsnmp_inject_handler(reginfo, table_handler) != SNMPERR_SUCCESS) {
        netsnmp_handler_free(table_handler);
        netsnmp_handler_registration_free(reginfo);
        return 1;
    }
    netsnmp_mib_handler *columns_handler = netsnmp_create_handler("groupsTable_columns", groupsTable_columns_handler);
    if (columns_handler == nullptr) {
        qxlog_send(QXLOG_ERROR, "malloc failed in initialize_table_groupsTable_handler\n");
        netsnmp_handler_registration_free(reginfo);
        return 1;
    }
    if (netsnmp_inject_handler(reginfo, columns_handler) != SNMPERR_SUCCESS) {
        netsnmp_handler_free(columns_handler);
        netsnmp_handler_registration_free(reginfo);
        return 1;
    }
    qxlog_send(QXLOG_DEBUG, "initialize_table_groupsTable Registering table groupsTable as a table array\n");
    // On failure the agent library has disposed of the registration itself.
    if (netsnmp_register_handler(reginfo) != MIB_REGISTERED_OK) {
        qxlog_send(QXLOG_ERROR, "SNMP: Failed to Register %s\n", "groupsTable");
        return 1;
    }
    groupsTable_registration = reginfo;
    return 0;
}

int groupsTable_unregister_table(void *arg) {
    (void)arg;
    if (groupsTable_registration != nullptr) {
        netsnmp_unregister_handler(groupsTable_registration);
        groupsTable_registration = nullptr;
    }
    return 0;
}

}  // namespace

int groupsTable_initialize(void) {
    if (groupsTable_initialized.load()) {
        qxlog_send(QXLOG_ERROR, "initialize_table_groupsTable_handler called again\n");
        return 1;
    }
    int rc = snmp_lib_agent_call(groupsTable_register_table, nullptr);
    // Without an agent the rows still count; nothing serves them.
    if (rc != 0 && rc != SNMP_LIB_NO_AGENT) {
        return 1;
    }
    groupsTable_initialized = true;
    return 0;
}

void groupsTable_terminate(void) {
    // Without an agent any registration went with the library.
    if (snmp_lib_agent_call(groupsTable_unregister_table, nullptr) == SNMP_LIB_NO_AGENT) {
        groupsTable_registration = nullptr;
    }
    rwl_writelock(&groupsTable_rwl);
    for (auto &entry : groupsTable_rows) {
        groupsTable_row_free(entry.second);
    }
    groupsTable_rows.clear();
    rwl_writeunlock(&groupsTable_rwl);
    groupsTable_initialized = false;
}
