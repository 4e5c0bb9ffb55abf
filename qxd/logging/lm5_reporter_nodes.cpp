// Real-time reporter nodes: the seven counting rules, the node classes that apply them to every
// packet before passing it on unchanged, the counters and SNMP tables their init makes and their
// destroy withdraws, and the registration of the seven types.
#include "lm5_reporter_nodes.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "category.h"
#include "logger_logmod5.h"
#include "logmod5_dynamic_loader.h"
#include "lm5_node.h"
#include "lm5_pkt_f_log_entries.h"
#include "qxlog.h"
#include "snmp_lib.h"
#include "topdomainsTable.h"
#include "urlstr.h"

namespace {

// One below, any number above, started with the graph.
const lm5_node_config_type kReporterLimits = {1, 1, 1, -1, 1};

int qxd_lm5_reporter_nodes_allowed(const logger_entry *entry) { return entry->status == 0 ? 1 : 0; }

// The low 32 bits of a client id, as the tables key it.
int32_t qxd_lm5_reporter_nodes_client_key(int64_t clientid)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(clientid) & 0xffffffffu));
}

// The entry's category set, made from its text when it has none (kept on the entry).
cat_t *qxd_lm5_reporter_nodes_entry_cats(logger_entry *entry)
{
    if (entry->cats == nullptr) {
        cat_t *set = category_new();
        if (set == nullptr)
            return nullptr;
        if (entry->catstr != nullptr)
            category_atob(set, entry->catstr);
        entry->cats = set;
    }
    return entry->cats;
}

void qxd_lm5_reporter_nodes_count_set(reqscnttbl_2d_type *table, int32_t key, logger_entry *entry, const char *name)
{
    cat_t *set = qxd_lm5_reporter_nodes_entry_cats(entry);
    if (set == nullptr)
        return;
    uint32_t numbers[QXD_LM5_REPORTER_NODES_MAX_CATS + 1];
    category_btoolduint32(set, numbers, QXD_LM5_REPORTER_NODES_MAX_CATS);
    int allowed = qxd_lm5_reporter_nodes_allowed(entry);
    for (const uint32_t *n = numbers; *n != 0; n++)
        reqscnttbl_2d_increment(table, key, static_cast<int32_t>(*n), allowed);
    if (name != nullptr)
        reqscnttbl_2d_attach_string(table, key, name);
}

void qxd_lm5_reporter_nodes_count_one(reqscnttbl_2d_type *table, int32_t key, logger_entry *entry, const char *name)
{
    if (reqscnttbl_2d_increment(table, key, -1, qxd_lm5_reporter_nodes_allowed(entry)) == 0 && name != nullptr)
        reqscnttbl_2d_attach_string(table, key, name);
}

bool qxd_lm5_reporter_nodes_group_counted(const logger_entry *entry)
{
    return entry->gid > 0 && entry->group_enable_ext_stats != 0;
}

bool qxd_lm5_reporter_nodes_client_counted(const logger_entry *entry)
{
    return entry->clientid > 0 && entry->client_enable_ext_stats != 0;
}

// ---- Node classes ----

// The parts every type shares: extract, count each entry from the first not yet sent, pass on.
template <class Record, void (*Count)(Record *, logger_entry *)>
int qxd_lm5_reporter_nodes_packet(void *private_data, lm5_packet_type *packet)
{
    auto *record = static_cast<Record *>(private_data);
    logger_entry *entries = nullptr;
    size_t count = 0;
    if (qxd_lm5_pkt_f_log_entries_extract(packet, &entries, &count) != 0)
        return -1;
    for (logger_entry *e = entries; e != nullptr && count > 0; e = e->next, count--)
        Count(record, e);
    return lm5_graph_send_packet(record->node->graph, record->node, packet, 0);
}

int qxd_lm5_reporter_nodes_node_init(lm5_node_type *node, const char *name, int (*create)(lm5_node_type *, void *, void **),
                                     void (*destroy)(void *), int (*packet)(void *, lm5_packet_type *))
{
    lm5_node_functions_type f = lm5_node_functions_initializer;
    f.create_func = create;
    f.destroy_func = destroy;
    f.packet_handler_func = packet;
    lm5_node_config_type limits = kReporterLimits;
    return lm5_node_init(node, nullptr, name, &f, &limits);
}

// Request-count tables.
typedef int (*qxd_lm5_reporter_nodes_table_init_func)(reqscnttbl_2d_type *, realtime_reporter_snmp_table **);

int qxd_lm5_reporter_nodes_table_create(lm5_node_type *node, void **private_data, int is_2d,
                                        qxd_lm5_reporter_nodes_table_init_func register_table)
{
    auto *record = new (std::nothrow) qxd_lm5_nodes_reporter_nodes_table_type;
    if (record == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        return -1;
    }
    record->node = node;
    record->snmp = nullptr;
    if (reqscnttbl_2d_init(&record->table, is_2d) != 0) {
        delete record;
        return -1;
    }
    // Not served without an agent or as a second node of its type; counting goes on.
    register_table(&record->table, &record->snmp);
    *private_data = record;
    return 0;
}

void qxd_lm5_reporter_nodes_table_destroy(void *private_data)
{
    auto *record = static_cast<qxd_lm5_nodes_reporter_nodes_table_type *>(private_data);
    if (record == nullptr)
        return;
    realtime_reporter_snmp_unregister(record->snmp);
    reqscnttbl_2d_destroy(&record->table);
    delete record;
}

#define QXD_LM5_REPORTER_NODES_TABLE_TYPE(kind, is_2d, register_table)                                      \
    void qxd_lm5_reporter_nodes_##kind##_count(qxd_lm5_nodes_reporter_nodes_table_type *record, logger_entry *e) \
    {                                                                                                       \
        qxd_lm5_reporter_nodes_count_##kind(&record->table, e);                                            \
    }                                                                                                       \
    int qxd_lm5_reporter_nodes_##kind##_init(lm5_node_type *node, void *settings, void **private_data)     \
    {                                                                                                       \
        (void)settings;                                                                                     \
        return qxd_lm5_reporter_nodes_table_create(node, private_data, is_2d, register_table);             \
    }

QXD_LM5_REPORTER_NODES_TABLE_TYPE(cats, 0, realtime_reporter_snmp_cats_init)
QXD_LM5_REPORTER_NODES_TABLE_TYPE(groupcats, 1, realtime_reporter_snmp_g_or_c_cats_group_init)
QXD_LM5_REPORTER_NODES_TABLE_TYPE(groupreqs, 0, realtime_reporter_snmp_g_or_c_reqs_group_init)
QXD_LM5_REPORTER_NODES_TABLE_TYPE(clientcats, 1, realtime_reporter_snmp_g_or_c_cats_client_init)
QXD_LM5_REPORTER_NODES_TABLE_TYPE(clientreqs, 0, realtime_reporter_snmp_g_or_c_reqs_client_init)

// Top domains: one node's set is served; the context is set before the table can be asked.
int qxd_lm5_reporter_nodes_topdomains_claim(void *arg)
{
    auto *record = static_cast<qxd_lm5_nodes_reporter_nodes_topdomains_type *>(arg);
    if (topdomainsTable_user_context.topk != nullptr) {
        qxlog_send(QXLOG_ERROR, "SNMP: Duplicate Bind %s\n", "topdomainsTable");
        return 1;
    }
    topdomainsTable_user_context.topk = &record->topk;
    topdomainsTable_user_context.max_counters = QXD_LM5_REPORTER_NODES_TOPK_ROWS;
    record->serves_table = 1;
    init_topdomainsTable();
    return 0;
}

int qxd_lm5_reporter_nodes_topdomains_release(void *arg)
{
    (void)arg;
    shutdown_topdomainsTable();
    topdomainsTable_user_context.topk = nullptr;
    topdomainsTable_user_context.max_counters = 0;
    return 0;
}

int qxd_lm5_reporter_nodes_topdomains_init(lm5_node_type *node, void *settings, void **private_data)
{
    (void)settings;
    auto *record = new (std::nothrow) qxd_lm5_nodes_reporter_nodes_topdomains_type;
    if (record == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        return -1;
    }
    record->node = node;
    record->serves_table = 0;
    if (topk_init(&record->topk, QXD_LM5_REPORTER_NODES_TOPK_CAPACITY) != 0) {
        delete record;
        return -1;
    }
    snmp_lib_agent_call(qxd_lm5_reporter_nodes_topdomains_claim, record);
    *private_data = record;
    return 0;
}

void qxd_lm5_reporter_nodes_topdomains_destroy(void *private_data)
{
    auto *record = static_cast<qxd_lm5_nodes_reporter_nodes_topdomains_type *>(private_data);
    if (record == nullptr)
        return;
    if (record->serves_table &&
        snmp_lib_agent_call(qxd_lm5_reporter_nodes_topdomains_release, nullptr) == SNMP_LIB_NO_AGENT) {
        // The agent library is gone and its registrations with it.
        topdomainsTable_user_context.topk = nullptr;
    }
    topk_destroy(&record->topk);
    delete record;
}

void qxd_lm5_reporter_nodes_topdomains_count(qxd_lm5_nodes_reporter_nodes_topdomains_type *record, logger_entry *e)
{
    qxd_lm5_reporter_nodes_count_topdomains(&record->topk, e);
}

// Top domains per group.
int qxd_lm5_reporter_nodes_grouptopdomains_init(lm5_node_type *node, void *settings, void **private_data)
{
    (void)settings;
    auto *record = new (std::nothrow) qxd_lm5_nodes_reporter_nodes_grouptopdomains_type;
    if (record == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        return -1;
    }
    record->node = node;
    record->snmp = nullptr;
    if (grouped_topk_init(&record->topk, QXD_LM5_REPORTER_NODES_TOPK_CAPACITY) != 0) {
        delete record;
        return -1;
    }
    realtime_reporter_snmp_groupdomains_init(&record->topk, QXD_LM5_REPORTER_NODES_TOPK_ROWS, &record->snmp);
    *private_data = record;
    return 0;
}

void qxd_lm5_reporter_nodes_grouptopdomains_destroy(void *private_data)
{
    auto *record = static_cast<qxd_lm5_nodes_reporter_nodes_grouptopdomains_type *>(private_data);
    if (record == nullptr)
        return;
    realtime_reporter_snmp_unregister(record->snmp);
    grouped_topk_destroy(&record->topk);
    delete record;
}

void qxd_lm5_reporter_nodes_grouptopdomains_count(qxd_lm5_nodes_reporter_nodes_grouptopdomains_type *record,
                                                  logger_entry *e)
{
    qxd_lm5_reporter_nodes_count_grouptopdomains(&record->topk, e);
}

}  // namespace

// ---- Counting rules ----

void qxd_lm5_reporter_nodes_count_cats(reqscnttbl_2d_type *table, logger_entry *entry)
{
    const char *p = entry->catstr;
    if (p == nullptr)
        return;
    int allowed = qxd_lm5_reporter_nodes_allowed(entry);
    for (;;) {
        while (*p != '\0' && (*p < '0' || *p > '9'))
            p++;
        if (*p == '\0')
            return;
        // A run beyond the 32-bit range (only a remote logger writes one) is skipped uncounted.
        int64_t number = 0;
        bool too_big = false;
        for (; *p >= '0' && *p <= '9'; p++) {
            if (!too_big) {
                number = number * 10 + (*p - '0');
                too_big = number > INT32_MAX;
            }
        }
        if (!too_big)
            reqscnttbl_2d_increment(table, static_cast<int32_t>(number), -1, allowed);
        if (*p == '\0')
            return;
        p++;
    }
}

void qxd_lm5_reporter_nodes_count_groupcats(reqscnttbl_2d_type *table, logger_entry *entry)
{
    if (qxd_lm5_reporter_nodes_group_counted(entry))
        qxd_lm5_reporter_nodes_count_set(table, entry->gid, entry, entry->group);
}

void qxd_lm5_reporter_nodes_count_groupreqs(reqscnttbl_2d_type *table, logger_entry *entry)
{
    if (qxd_lm5_reporter_nodes_group_counted(entry))
        qxd_lm5_reporter_nodes_count_one(table, entry->gid, entry, entry->group);
}

void qxd_lm5_reporter_nodes_count_clientcats(reqscnttbl_2d_type *table, logger_entry *entry)
{
    if (qxd_lm5_reporter_nodes_client_counted(entry))
        qxd_lm5_reporter_nodes_count_set(table, qxd_lm5_reporter_nodes_client_key(entry->clientid), entry, entry->user);
}

void qxd_lm5_reporter_nodes_count_clientreqs(reqscnttbl_2d_type *table, logger_entry *entry)
{
    if (qxd_lm5_reporter_nodes_client_counted(entry))
        qxd_lm5_reporter_nodes_count_one(table, qxd_lm5_reporter_nodes_client_key(entry->clientid), entry, entry->user);
}

int qxd_lm5_reporter_nodes_find_domain(const char *url, const char **start, const char **end)
{
    if (url == nullptr)
        return -1;
    urlstr_url_parts parts{};
    if (urlstr_get_url_parts(url, &parts) != URLSTR_PARSE_OK || parts.hostname == nullptr ||
        parts.ehostname <= parts.hostname)
        return -1;
    *start = parts.hostname;
    *end = parts.ehostname;
    return 0;
}

void qxd_lm5_reporter_nodes_count_topdomains(topk_type *topk, logger_entry *entry)
{
    const char *start = nullptr, *end = nullptr;
    if (qxd_lm5_reporter_nodes_find_domain(entry->url, &start, &end) == 0)
        topk_increment_counter_p(topk, start, end);
}

void qxd_lm5_reporter_nodes_count_grouptopdomains(grouped_topk_type *topk, logger_entry *entry)
{
    const char *start = nullptr, *end = nullptr;
    if (qxd_lm5_reporter_nodes_group_counted(entry) && entry->group != nullptr &&
        qxd_lm5_reporter_nodes_find_domain(entry->url, &start, &end) == 0)
        grouped_topk_increment_counter_p(topk, start, end, entry->group, entry->gid);
}

// ---- Factories and registration ----

#define QXD_LM5_REPORTER_NODES_FACTORY(kind, record_type, destroy)                                            \
    int qxd_lm5_reporter_nodes_##kind##_factory(lm5_node_type *node, const char *name, configuration *config) \
    {                                                                                                         \
        (void)config;                                                                                         \
        return qxd_lm5_reporter_nodes_node_init(                                                              \
            node, name, qxd_lm5_reporter_nodes_##kind##_init, destroy,                                        \
            qxd_lm5_reporter_nodes_packet<record_type, qxd_lm5_reporter_nodes_##kind##_count>);               \
    }

QXD_LM5_REPORTER_NODES_FACTORY(cats, qxd_lm5_nodes_reporter_nodes_table_type, qxd_lm5_reporter_nodes_table_destroy)
QXD_LM5_REPORTER_NODES_FACTORY(groupcats, qxd_lm5_nodes_reporter_nodes_table_type, qxd_lm5_reporter_nodes_table_destroy)
QXD_LM5_REPORTER_NODES_FACTORY(groupreqs, qxd_lm5_nodes_reporter_nodes_table_type, qxd_lm5_reporter_nodes_table_destroy)
QXD_LM5_REPORTER_NODES_FACTORY(clientcats, qxd_lm5_nodes_reporter_nodes_table_type,
                               qxd_lm5_reporter_nodes_table_destroy)
QXD_LM5_REPORTER_NODES_FACTORY(clientreqs, qxd_lm5_nodes_reporter_nodes_table_type,
                               qxd_lm5_reporter_nodes_table_destroy)
QXD_LM5_REPORTER_NODES_FACTORY(topdomains, qxd_lm5_nodes_reporter_nodes_topdomains_type,
                               qxd_lm5_reporter_nodes_topdomains_destroy)
QXD_LM5_REPORTER_NODES_FACTORY(grouptopdomains, qxd_lm5_nodes_reporter_nodes_grouptopdomains_type,
                               qxd_lm5_reporter_nodes_grouptopdomains_destroy)

int qxd_lm5_reporter_nodes_register(void)
{
    const struct {
        const char *type_name;
        logger_logmod5_factory_func factory;
    } types[] = {
        {"lm5_snmp_cats", qxd_lm5_reporter_nodes_cats_factory},
        {"lm5_snmp_groupcats", qxd_lm5_reporter_nodes_groupcats_factory},
        {"lm5_snmp_groupreqs", qxd_lm5_reporter_nodes_groupreqs_factory},
        {"lm5_snmp_clientcats", qxd_lm5_reporter_nodes_clientcats_factory},
        {"lm5_snmp_clientreqs", qxd_lm5_reporter_nodes_clientreqs_factory},
        {"lm5_snmp_topdomains", qxd_lm5_reporter_nodes_topdomains_factory},
        {"lm5_snmp_grouptopdomains", qxd_lm5_reporter_nodes_grouptopdomains_factory},
    };
    for (const auto &type : types) {
        if (logger_logmod5_register_node(type.type_name, type.factory) != 0)
            return -1;
    }
    return 0;
}
