// The six own real-time report tables: registration with the agent library through the agent
// lock, the table handlers (one counters lock per request, rows from realtime_reporter_rows) and
// withdrawal before the counters go.
#include "realtime_reporter_snmp.h"

#include <string.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <new>
#include <string>

#include "qxlog.h"
#include "realtime_reporter_rows.h"
#include "snmp_lib.h"

struct realtime_reporter_snmp_table_s {
    const char *name;
    oid table_oid[12];
    int is_groupdomains;
    realtime_reporter_reqs_handler_type reqs;
    grouptopdomain_handler_type groupdomains;
    netsnmp_handler_registration *reginfo;
};

namespace {

// Room for the index of any request OID the table helper hands over.
constexpr size_t kMaxIndex = 128;

void realtime_reporter_snmp_lock(realtime_reporter_snmp_table *t, bool take)
{
    if (t->is_groupdomains)
        grouped_topk_set_lock(t->groupdomains.topk, take ? 1 : 0);
    else if (take)
        t->reqs.tbl->lock->lock();
    else
        t->reqs.tbl->lock->unlock();
}

void realtime_reporter_snmp_counter(netsnmp_variable_list *var, uint64_t value)
{
    u_int low = static_cast<u_int>(value & 0xffffffffu);
    snmp_set_var_typed_value(var, ASN_COUNTER, &low, sizeof(low));
}

void realtime_reporter_snmp_gauge(netsnmp_variable_list *var, uint64_t value)
{
    u_int low = static_cast<u_int>(value & 0xffffffffu);
    snmp_set_var_typed_value(var, ASN_GAUGE, &low, sizeof(low));
}

void realtime_reporter_snmp_string(netsnmp_variable_list *var, const char *text, size_t len)
{
    snmp_set_var_typed_value(var, ASN_OCTET_STR, text != nullptr ? text : "", text != nullptr ? len : 0);
}

// The value of a column of the row last found.
void realtime_reporter_snmp_value(realtime_reporter_snmp_table *t, netsnmp_variable_list *var, unsigned column)
{
    if (t->is_groupdomains) {
        const realtime_reporter_snmp_groupdomains_entry &e = t->groupdomains.current_entry;
        switch (column) {
        case 1: realtime_reporter_snmp_gauge(var, static_cast<uint32_t>(e.gid)); break;
        case 2: realtime_reporter_snmp_gauge(var, e.rank); break;
        case 3: realtime_reporter_snmp_string(var, e.domain, e.domain_len); break;
        case 4: realtime_reporter_snmp_string(var, e.group, e.group != nullptr ? strlen(e.group) : 0); break;
        default: realtime_reporter_snmp_counter(var, e.count); break;
        }
        return;
    }
    const realtime_reporter_reqs_entry &e = t->reqs.current_entry;
    // Columns after the index and name columns hold access, allowed, denied in that order.
    unsigned first_count = 0;
    switch (t->reqs.kind) {
    case REALTIME_REPORTER_CATS:
        first_count = 2;
        break;
    case REALTIME_REPORTER_G_OR_C_CATS:
        if (column <= 2) {
            realtime_reporter_snmp_counter(var, e.index[column - 1]);
            return;
        }
        if (column == 3) {
            realtime_reporter_snmp_string(var, e.name, e.name_len);
            return;
        }
        first_count = 4;
        break;
    default:
        if (column == 2) {
            realtime_reporter_snmp_string(var, e.name, e.name_len);
            return;
        }
        first_count = 3;
        break;
    }
    if (column == 1) {
        realtime_reporter_snmp_counter(var, e.index[0]);
        return;
    }
    const uint64_t counts[] = {e.access_count, e.allowed_count, e.denied_count};
    realtime_reporter_snmp_counter(var, counts[column - first_count]);
}

int realtime_reporter_snmp_find(realtime_reporter_snmp_table *t, unsigned column, const uint64_t *index,
                                size_t oid_len, int mode)
{
    return t->is_groupdomains ? realtime_reporter_rows_groupdomains_find(&t->groupdomains, column, index, oid_len, mode)
                              : realtime_reporter_rows_reqs_find(&t->reqs, column, index, oid_len, mode);
}

const uint64_t *realtime_reporter_snmp_row_index(realtime_reporter_snmp_table *t, size_t *len)
{
    if (t->is_groupdomains) {
        *len = t->groupdomains.current_entry.index_len;
        return t->groupdomains.current_entry.index;
    }
    *len = t->reqs.current_entry.index_len;
    return t->reqs.current_entry.index;
}

int realtime_reporter_snmp_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                                   netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    (void)handler;
    if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT)
        return SNMP_ERR_NOERROR;
    auto *t = static_cast<realtime_reporter_snmp_table *>(reginfo->my_reg_void);
    int mode = reqinfo->mode == MODE_GET ? REALTIME_REPORTER_ROWS_GET : REALTIME_REPORTER_ROWS_GETNEXT;
    realtime_reporter_snmp_lock(t, true);
    for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
        if (request->processed)
            continue;
        netsnmp_table_request_info *info = netsnmp_extract_table_info(request);
        if (info == nullptr)
            continue;
        uint64_t index[kMaxIndex];
        size_t index_len = info->index_oid_len < kMaxIndex ? info->index_oid_len : kMaxIndex;
        for (size_t i = 0; i < index_len; i++)
            index[i] = info->index_oid[i];
        int rc = realtime_reporter_snmp_find(t, static_cast<unsigned>(info->colnum), index,
                                             REALTIME_REPORTER_FULL_OID_LEN + index_len, mode);
        switch (rc) {
        case REALTIME_REPORTER_ROWS_NOSUCHOBJECT:
            netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHOBJECT);
            continue;
        case REALTIME_REPORTER_ROWS_NOSUCHINSTANCE:
            netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
            continue;
        case REALTIME_REPORTER_ROWS_ENDOFMIBVIEW:
            netsnmp_set_request_error(reqinfo, request, SNMP_ENDOFMIBVIEW);
            continue;
        default:
            break;
        }
        if (mode == REALTIME_REPORTER_ROWS_GETNEXT) {
            oid name[MAX_OID_LEN];
            size_t name_len = 0;
            size_t row_len = 0;
            const uint64_t *row = realtime_reporter_snmp_row_index(t, &row_len);
            oid suffix[2 + 2] = {1, static_cast<oid>(info->colnum)};
            for (size_t i = 0; i < row_len; i++)
                suffix[2 + i] = static_cast<oid>(row[i]);
            memcpy(name, t->table_oid, sizeof(t->table_oid));
            name_len = 12;
            memcpy(name + name_len, suffix, (2 + row_len) * sizeof(oid));
            name_len += 2 + row_len;
            snmp_set_var_objid(request->requestvb, name, name_len);
        }
        realtime_reporter_snmp_value(t, request->requestvb, static_cast<unsigned>(info->colnum));
    }
    realtime_reporter_snmp_lock(t, false);
    return SNMP_ERR_NOERROR;
}

struct realtime_reporter_snmp_layout {
    const char *name;
    oid arc;
    int kind;  // REALTIME_REPORTER_*, or -1 for grouptopdomainsTable
};

int realtime_reporter_snmp_register(void *arg)
{
    auto *t = static_cast<realtime_reporter_snmp_table *>(arg);
    netsnmp_handler_registration *reginfo = netsnmp_create_handler_registration(
        t->name, realtime_reporter_snmp_handler, t->table_oid, 12, HANDLER_CAN_RONLY);
    netsnmp_table_registration_info *table_info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
    if (reginfo == nullptr || table_info == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        if (reginfo != nullptr)
            netsnmp_handler_registration_free(reginfo);
        free(table_info);
        return 1;
    }
    if (t->is_groupdomains) {
        netsnmp_table_helper_add_indexes(table_info, ASN_GAUGE, ASN_GAUGE, 0);
        table_info->max_column = 5;
    } else if (t->reqs.kind == REALTIME_REPORTER_G_OR_C_CATS) {
        netsnmp_table_helper_add_indexes(table_info, ASN_COUNTER, ASN_COUNTER, 0);
        table_info->max_column = t->reqs.max_column;
    } else {
        netsnmp_table_helper_add_indexes(table_info, ASN_COUNTER, 0);
        table_info->max_column = t->reqs.max_column;
    }
    table_info->min_column = 1;
    netsnmp_mib_handler *table_handler = table_info->indexes != nullptr ? netsnmp_get_table_handler(table_info) : nullptr;
    if (table_handler == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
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
    reginfo->my_reg_void = t;
    // On failure the agent library disposes of the registration itself.
    int rc = netsnmp_register_handler(reginfo);
    if (rc == MIB_REGISTERED_OK) {
        t->reginfo = reginfo;
        if (snmp_lib_get_debug())
            qxlog_send(QXLOG_DEBUG, "SNMP: Registered %s\n", t->name);
        return 0;
    }
    if (rc == MIB_REGISTRATION_FAILED)
        qxlog_send(QXLOG_ERROR, "SNMP: Failed to Register %s\n", t->name);
    else
        qxlog_send(QXLOG_ERROR, "SNMP: Duplicate Bind %s\n", t->name);
    return 1;
}

int realtime_reporter_snmp_withdraw(void *arg)
{
    auto *t = static_cast<realtime_reporter_snmp_table *>(arg);
    if (t->reginfo != nullptr)
        netsnmp_unregister_handler(t->reginfo);
    t->reginfo = nullptr;
    return 0;
}

int realtime_reporter_snmp_make(const realtime_reporter_snmp_layout &layout, reqscnttbl_2d_type *tbl,
                                grouped_topk_type *topk, uint32_t max_ranks, realtime_reporter_snmp_table **out)
{
    *out = nullptr;
    auto *t = new (std::nothrow) realtime_reporter_snmp_table;
    if (t == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        return 1;
    }
    const oid base[] = {1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 1, 1, 2};
    memcpy(t->table_oid, base, sizeof(base));
    t->table_oid[11] = layout.arc;
    t->name = layout.name;
    t->reginfo = nullptr;
    t->is_groupdomains = layout.kind < 0;
    realtime_reporter_rows_reqs_setup(&t->reqs, layout.kind < 0 ? REALTIME_REPORTER_CATS : layout.kind, tbl);
    realtime_reporter_rows_groupdomains_setup(&t->groupdomains, topk, max_ranks);
    int rc = snmp_lib_agent_call(realtime_reporter_snmp_register, t);
    if (rc != 0) {
        delete t;
        return rc;
    }
    *out = t;
    return 0;
}

const realtime_reporter_snmp_layout kCats = {"catsTable", REALTIME_REPORTER_SNMP_CATS_ARC, REALTIME_REPORTER_CATS};
const realtime_reporter_snmp_layout kGroupCats = {"groupcatsTable", REALTIME_REPORTER_SNMP_GROUPCATS_ARC,
                                                REALTIME_REPORTER_G_OR_C_CATS};
const realtime_reporter_snmp_layout kClientCats = {"clientcatsTable", REALTIME_REPORTER_SNMP_CLIENTCATS_ARC,
                                                 REALTIME_REPORTER_G_OR_C_CATS};
const realtime_reporter_snmp_layout kGroupReqs = {"group_reqsTable", REALTIME_REPORTER_SNMP_GROUP_REQS_ARC,
                                                REALTIME_REPORTER_G_OR_C_REQS};
const realtime_reporter_snmp_layout kClientReqs = {"client_reqsTable", REALTIME_REPORTER_SNMP_CLIENT_REQS_ARC,
                                                 REALTIME_REPORTER_G_OR_C_REQS};
const realtime_reporter_snmp_layout kGroupDomains = {"grouptopdomainsTable", REALTIME_REPORTER_SNMP_GROUPTOPDOMAINS_ARC,
                                                   -1};

}  // namespace

int realtime_reporter_snmp_cats_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out)
{
    return realtime_reporter_snmp_make(kCats, tbl, nullptr, 0, out);
}

int initialize_table_g_or_c_catsTable(const char *which, reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out)
{
    return realtime_reporter_snmp_make(strcmp(which, "group") == 0 ? kGroupCats : kClientCats, tbl, nullptr, 0, out);
}

int initialize_table_g_or_c_reqsTable(const char *which, reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out)
{
    return realtime_reporter_snmp_make(strcmp(which, "group") == 0 ? kGroupReqs : kClientReqs, tbl, nullptr, 0, out);
}

int realtime_reporter_snmp_g_or_c_cats_group_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out)
{
    return initialize_table_g_or_c_catsTable("group", tbl, out);
}

int realtime_reporter_snmp_g_or_c_cats_client_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out)
{
    return initialize_table_g_or_c_catsTable("client", tbl, out);
}

int realtime_reporter_snmp_g_or_c_reqs_group_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out)
{
    return initialize_table_g_or_c_reqsTable("group", tbl, out);
}

int realtime_reporter_snmp_g_or_c_reqs_client_init(reqscnttbl_2d_type *tbl, realtime_reporter_snmp_table **out)
{
    return initialize_table_g_or_c_reqsTable("client", tbl, out);
}

int realtime_reporter_snmp_groupdomains_init(grouped_topk_type *topk, uint32_t max_ranks,
                                             realtime_reporter_snmp_table **out)
{
    return realtime_reporter_snmp_make(kGroupDomains, nullptr, topk, max_ranks, out);
}

void realtime_reporter_snmp_unregister(realtime_reporter_snmp_table *table)
{
    if (table == nullptr)
        return;
    // Without an agent the registration went with the library.
    snmp_lib_agent_call(realtime_reporter_snmp_withdraw, table);
    // Nothing serves the table any more: the kept iterator can go without the counters' lock.
    realtime_reporter_rows_reqs_release(&table->reqs);
    delete table;
}
