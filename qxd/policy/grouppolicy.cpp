// Group policies: the "grouppolicy" download into a policy object whose groups are loaded, and
// the lookups by tpid and name.
#include "grouppolicy.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string_view>

#include "denypage.h"
#include "group.h"
#include "libwebdb.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "stats_qxd.h"
#include "webdb.h"

namespace {

const char *grouppolicy_text(const char *text)
{
    return text ? text : "(null)";
}

const char *grouppolicy_field(int count, char **fields, int i)
{
    return i < count ? fields[i] : nullptr;
}

grouppolicy_global_map *grouppolicy_global_tree(QuorvexPolicy *policy)
{
    return static_cast<grouppolicy_global_map *>(policy->grouppolicy_globalid_tree);
}

void grouppolicy_free(POLICY_TP *tp)
{
    if (!tp)
        return;
    free(tp->name);
    free(tp->name_query);
    free(tp->dplanguage);
    category_free(tp->cat);
    delete tp;
}

POLICY_TP *grouppolicy_init(QuorvexPolicy *policy, int count, char **fields)
{
    POLICY_TP *tp = new (std::nothrow) POLICY_TP();
    if (!tp)
        return nullptr;
    const char *tpid = fields[0];
    const char *name = fields[1];
    tp->name = strdup(name);
    // Deny page answers carry the name encoded; without memory for it they encode it themselves.
    if (tp->name) {
        tp->name_size = strlen(tp->name) + 1;
        tp->name_query = denypage_encode_name(tp->name, &tp->name_query_length);
    }
    tp->id = static_cast<int>(strtol(tpid, nullptr, 10));
    const char *dpid = grouppolicy_field(count, fields, 2);
    if (dpid && *dpid) {
        tp->dpcontent = denypage_content_find(policy, static_cast<int>(strtol(dpid, nullptr, 10)));
        if (!tp->dpcontent)
            qxlog_send(QXLOG_ERROR,
                       "Could not find dpid %s for group policy id %s name %s, using default deny page settings!\n",
                       dpid, tpid, name);
    }
    const char *logmode = grouppolicy_field(count, fields, 9);
    tp->logmode = logmode ? static_cast<int>(strtol(logmode, nullptr, 10)) : 0;
    tp->cat = category_new();
    bool failed = !tp->name || !tp->cat || grouppolicy_parse_categories(tp->cat, fields[5]) != 0;
    // Kept in 8 bits as downloaded: 258 reads as 2.
    tp->defaultDeny = static_cast<int8_t>(static_cast<uint8_t>(strtol(fields[6], nullptr, 10)));
    const char *language = grouppolicy_field(count, fields, 8);
    if (language && *language) {
        tp->dplanguage = strdup(language);
        failed |= tp->dplanguage == nullptr;
    }
    if (failed) {
        grouppolicy_free(tp);
        return nullptr;
    }
    return tp;
}

}  // namespace

int grouppolicy_parse_categories(cat_t *set, const char *text)
{
    const char *p = text;
    while (p && *p) {
        if (*p == ',') {
            p++;
            continue;
        }
        if (!isdigit(static_cast<unsigned char>(*p)))
            break;
        char *end = nullptr;
        unsigned long number = strtoul(p, &end, 10);
        if (category_add_number(set, static_cast<uint32_t>(number)) < 0)
            return -1;
        p = end;
    }
    return 0;
}

// ---- Lookups ----

POLICY_TP *grouppolicy_lookup_group_tpid(POLICY_GP *group, int tpid)
{
    if (!group || !group->grouppolicy_id_tree)
        return nullptr;
    auto it = group->grouppolicy_id_tree->find(tpid);
    return it == group->grouppolicy_id_tree->end() ? nullptr : it->second;
}

POLICY_TP *grouppolicy_lookup_global_tpid(QuorvexPolicy *policy, int tpid)
{
    grouppolicy_global_map *tree = policy ? grouppolicy_global_tree(policy) : nullptr;
    if (!tree)
        return nullptr;
    auto it = tree->find(tpid);
    return it == tree->end() ? nullptr : it->second;
}

POLICY_TP *grouppolicy_lookup_group_policyname(POLICY_GP *group, const char *name)
{
    if (!group || !name || !group->grouppolicy_name_tree)
        return nullptr;
    auto it = group->grouppolicy_name_tree->find(std::string_view(name));
    return it == group->grouppolicy_name_tree->end() ? nullptr : it->second;
}

void grouppolicy_traverse(QuorvexPolicy *policy, void (*function)(POLICY_TP *grouppolicy))
{
    grouppolicy_global_map *tree = policy ? grouppolicy_global_tree(policy) : nullptr;
    if (!tree)
        return;
    for (auto &entry : *tree)
        function(entry.second);
}

// ---- Loading ----

int grouppolicy_load_callback(void *data, int count, char **fields, const int *)
{
    auto *load = static_cast<grouppolicy_load_data *>(data);
    QuorvexPolicy *policy = load->policy;
    load->rows++;
    const char *tpid = grouppolicy_field(count, fields, 0);
    const char *name = grouppolicy_field(count, fields, 1);
    const char *groupid = grouppolicy_field(count, fields, 7);
    if (!tpid || !name || !grouppolicy_field(count, fields, 5) || !grouppolicy_field(count, fields, 6) || !groupid) {
        qxlog_send(QXLOG_ERROR, "Invalid database information for group policy '%s:%s'\n", grouppolicy_text(tpid),
                   grouppolicy_text(name));
        return 0;
    }
    POLICY_GP *group = group_lookup_groupid(static_cast<int>(strtol(groupid, nullptr, 10)), policy);
    if (!group) {
        qxlog_send(QXLOG_ERROR, "Could not find group groupid='%s' for group policy '%s:%s'\n", groupid, tpid, name);
        return 0;
    }
    POLICY_TP *tp = grouppolicy_init(policy, count, fields);
    if (!tp) {
        qxlog_send(QXLOG_ERROR, "Could not allocate memory to load group policy '%s:%s'\n", tpid, name);
        return 1;
    }
    try {
        if (!grouppolicy_global_tree(policy)->emplace(tp->id, tp).second) {
            qxlog_send(QXLOG_ERROR, "Could not insert group policy '%s:%s' into global id lookup tree\n", tpid, name);
            grouppolicy_free(tp);
            return 1;
        }
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "Could not insert group policy '%s:%s' into global id lookup tree\n", tpid, name);
        grouppolicy_free(tp);
        return 1;
    }
    // From here the global tree owns the record.
    try {
        if (!group->grouppolicy_id_tree)
            group->grouppolicy_id_tree = new grouppolicy_id_map();
        if (!group->grouppolicy_id_tree->emplace(tp->id, tp).second) {
            qxlog_send(QXLOG_ERROR, "Could not insert group policy '%s:%s' into group policy id lookup tree\n", tpid,
                       name);
            return 1;
        }
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "Could not insert group policy '%s:%s' into group policy id lookup tree\n", tpid, name);
        return 1;
    }
    bool named = false;
    try {
        if (!group->grouppolicy_name_tree)
            group->grouppolicy_name_tree = new grouppolicy_name_map();
        named = group->grouppolicy_name_tree->emplace(tp->name, tp).second;
    } catch (const std::bad_alloc &) {
        named = false;
    }
    if (!named)
        qxlog_send(QXLOG_ERROR, "Warning: Could not insert group policy '%s:%s' into group policy name lookup tree\n",
                   tpid, name);
    load->loaded++;
    return 0;
}

int grouppolicy_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Loading group policies\n");
    grouppolicy_load_data data{0, 0, policy};
    libwebdb_object *obj = policy->grouppolicy_globalid_tree
                               ? webdb_open_api_counted(GROUPPOLICY_API, grouppolicy_load_callback, &data)
                               : nullptr;
    if (webdb_load_api(obj, "group policies") != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Loaded %d of %d group policies\n", data.loaded, data.rows);
    g_stats_qxd.temp_load_vars.qxdTimePolicyCountValid = data.loaded;
    g_stats_qxd.temp_load_vars.qxdTimePolicyCountInValid = data.rows - data.loaded;
    return 0;
}

namespace {

void grouppolicy_empty_group(POLICY_GP *group, void *)
{
    delete group->grouppolicy_id_tree;
    delete group->grouppolicy_name_tree;
    group->grouppolicy_id_tree = nullptr;
    group->grouppolicy_name_tree = nullptr;
}

}  // namespace

void grouppolicy_terminate(QuorvexPolicy *policy)
{
    if (!policy)
        return;
    group_traverse(policy, grouppolicy_empty_group, nullptr);
    grouppolicy_global_map *tree = grouppolicy_global_tree(policy);
    if (tree) {
        for (auto &entry : *tree)
            grouppolicy_free(entry.second);
        delete tree;
    }
    policy->grouppolicy_globalid_tree = nullptr;
}

// ---- Module operations ----

int32_t grouppolicy_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (!policy)
        return 0;
    grouppolicy_terminate(policy);
    policy->grouppolicy_globalid_tree = new (std::nothrow) grouppolicy_global_map();
    return grouppolicy_load(policy) == 0 ? 0 : 1;
}

char *grouppolicy_config_dump(configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void grouppolicy_config_terminate(int32_t, QuorvexPolicy *policy)
{
    grouppolicy_terminate(policy);
}
