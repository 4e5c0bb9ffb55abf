// Groups and their address restrictions: the "groups" and "grouprestriction" downloads into a
// policy object that no request sees yet, the lookups request threads make afterwards, and the
// per-group counters.
#include "group.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string_view>

#include "config.h"
#include "denypage.h"
#include "group_stats.h"
#include "iplist.h"
#include "libwebdb.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxpolicy.h"
#include "stats_qxd.h"
#include "urllist.h"
#include "webdb.h"

// Turns downloaded rows into the groups of one policy object and answers lookups on them.
// group_config_initialize runs group_load first, whose row callback builds, indexes and counts
// each group, and then group_restriction_load, whose callback finds those groups again by id to
// attach address lists. The id index owns the groups, while the name index and the default group
// pointer only borrow them, so group_terminate frees through the id index alone. Groups with the
// same name share one counter block, which each takes while loading and gives back when freed.
std::atomic<int> pergroup_timezone_set{0};

namespace {

// Stands in for a missing field in log lines, because passing null to a %s conversion is
// undefined.
const char *group_text(const char *text)
{
    return text ? text : "(null)";
}

// The field at index i of a row of count fields, or null (NULL field or beyond the row).
const char *group_field(int count, char **fields, int i)
{
    return i < count ? fields[i] : nullptr;
}

// Looks at the first character only: "1" and "10" are true, while "0", "true", an empty text and a
// missing field are false.
int group_flag(const char *text)
{
    return text && text[0] == '1';
}

group_id_map *group_id_tree(QuorvexPolicy *policy)
{
    return static_cast<group_id_map *>(policy->policyGroupsGroupIdTree);
}

group_name_map *group_name_tree(QuorvexPolicy *policy)
{
    return static_cast<group_name_map *>(policy->policyGroupsGroupNameTree);
}

// Null means either that there was nothing to copy or that memory ran out, and only the second
// sets *failed. The flag is never cleared here, so a caller can make several copies and test it
// once at the end.
char *group_strdup_nonempty(const char *text, bool *failed)
{
    if (!text || !*text)
        return nullptr;
    char *copy = strdup(text);
    if (!copy)
        *failed = true;
    return copy;
}

// A zone becomes TZ, which glibc reads as a file name below its zone directory, or as any file
// when it begins with ":" or "/". Only names inside the zone directory are taken.
bool group_timezone_acceptable(const char *zone)
{
    if (zone[0] == ':' || zone[0] == '/')
        return false;
    std::string_view rest(zone);
    // Compares whole path components, so "Europe/Berlin" passes, "Europe/../x" is refused at its
    // second part, and a name such as "..x" is not mistaken for a step upwards.
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part == "..")
            return false;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

// The portal URL ends up in "Location:" lines: no blanks, control bytes or DEL.
bool group_url_acceptable(const char *url)
{
    // The bytes are read as unsigned so that those from 0x80 up pass; as signed chars they would
    // be negative and fall below 0x21.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p; p++) {
        if (*p < 0x21 || *p == 0x7f)
            return false;
    }
    return true;
}

// Accepts null, which group_load_callback relies on when group_init returned no record.
void group_free(POLICY_GP *group)
{
    if (!group)
        return;
    // Releases the group's share of its name's counters; a record refused before registration
    // (duplicate id) has none.
    groupsTable_unregister_stat(group);
    // The name may go only now, because the unregistering above finds the counter row by it.
    free(group->groupname);
    free(group->groupname_query);
    free(group->logfiletag);
    free(group->dplanguage);
    free(group->auth_redirect_url);
    free(group->auth_redirect_domain);
    free(group->timezone);
    // The group-policy and time-segment modules empty these before the groups go; whatever is
    // left (a load that never reached them) goes with the group.
    delete group->grouppolicy_id_tree;
    delete group->grouppolicy_name_tree;
    // The segments are released with free and their container with delete, so whoever adds a
    // segment must allocate it with malloc or a relative.
    if (group->timesegments.segments) {
        for (POLICY_TM *segment : *group->timesegments.segments)
            free(segment);
        delete group->timesegments.segments;
    }
    if (group->groupRestrictions)
        iplist_terminate(group->groupRestrictions);
    delete group;
}

// Makes the record of one row that has passed the required-field check; null when memory ran
// out (nothing is left allocated).
POLICY_GP *group_init(QuorvexPolicy *policy, int count, char **fields)
{
    POLICY_GP *group = new (std::nothrow) POLICY_GP();
    if (!group)
        return nullptr;
    group->timesegments.resumeSegment = -1;
    group->timesegments.resumeEndlessSegment = -1;
    // Failed copies are only noted here and handled once near the end, where group_free can
    // release whatever was already allocated.
    bool failed = false;
    const char *name = fields[0];
    const char *id = fields[1];
    group->groupname = strdup(name);
    failed |= group->groupname == nullptr;
    // Deny page answers carry the name encoded; without memory for it they encode it themselves.
    if (group->groupname) {
        // The size includes the terminating zero: "staff" gives 6.
        group->groupname_size = strlen(group->groupname) + 1;
        group->groupname_query = denypage_encode_value(group->groupname, &group->groupname_query_length);
    }
    group->id = static_cast<int>(strtol(id, nullptr, 10));
    const char *dpid = group_field(count, fields, 2);
    if (dpid && *dpid) {
        // The deny page content is borrowed from the policy object, and group_free leaves it
        // alone. An unknown id is logged but does not cost the group its place.
        group->dpcontent = denypage_content_find(policy, static_cast<int>(strtol(dpid, nullptr, 10)));
        if (!group->dpcontent)
            qxlog_send(QXLOG_ERROR, "Could not find dpid %s for group id %s name %s, using default deny page settings!\n",
                       dpid, id, name);
    }
    const char *disabled = group_field(count, fields, 4);
    // The presence of the field is what locks the group, and its number only says until when:
    // "1700000000" gives locked 1 and locked_until 1700000000, while a NULL field leaves the group
    // unlocked.
    if (disabled) {
        group->locked = 1;
        group->locked_until = static_cast<time_t>(strtoll(disabled, nullptr, 10));
    }
    group->dplanguage = group_strdup_nonempty(group_field(count, fields, 5), &failed);
    // Read without a check, since group_load_callback has already refused rows where this field is
    // missing.
    group->logmode = static_cast<int>(strtol(fields[6], nullptr, 10));
    const char *ext = group_field(count, fields, 14);
    group->enable_ext_stats = ext ? static_cast<int>(strtol(ext, nullptr, 10)) : 0;
    group->auth_redirect = 0;
    if (failed) {
        group_free(group);
        return nullptr;
    }
    return group;
}

// The optional field blocks: the portal (fields 8-13), zone, log file tag and the user-name
// changes (17-19, with 20 and 21). false when memory ran out.
bool group_apply_options(POLICY_GP *group, int count, char **fields)
{
    bool failed = false;
    bool portal = true;
    // The portal settings apply as a block or not at all. Finding index 12 present also proves
    // that the row is long enough for the direct fields[7] to fields[12] reads below.
    for (int i = 7; i <= 12; i++)
        portal &= group_field(count, fields, i) != nullptr;
    if (portal) {
        group->auth_redirect = group_flag(fields[7]);
        // A refused URL is logged and left unset, but the other portal settings of the row are
        // still taken.
        if (group_url_acceptable(fields[8])) {
            group->auth_redirect_url = group_strdup_nonempty(fields[8], &failed);
        } else {
            qxlog_send(QXLOG_ERROR, "Group: ignoring auth_redirect_url of group '%s:%s'\n", fields[1], fields[0]);
        }
        group->auth_redirect_allowed = group_flag(fields[9]);
        group->auth_redirect_post = group_flag(fields[10]);
        group->auth_redirect_expire = static_cast<int>(strtol(fields[11], nullptr, 10));
        group->auth_redirect_response_type = static_cast<int>(strtol(fields[12], nullptr, 10));
    }
    const char *zone = group_field(count, fields, 13);
    if (zone && *zone) {
        if (group_timezone_acceptable(zone)) {
            group->timezone = group_strdup_nonempty(zone, &failed);
            // The flag belongs to the whole process, not to this policy object, so it stays set
            // even if this load fails later or the group is freed.
            if (group->timezone)
                pergroup_timezone_set = 1;
        } else {
            qxlog_send(QXLOG_ERROR, "Group: ignoring time zone '%s' for group '%s:%s'\n", zone, fields[1], fields[0]);
        }
    }
    group->logfiletag = group_strdup_nonempty(group_field(count, fields, 15), &failed);
    const char *mangle = group_field(count, fields, 16);
    const char *override_domain = group_field(count, fields, 17);
    const char *domain = group_field(count, fields, 18);
    // These three must all be present, whereas the two flags at indexes 19 and 20 may be missing
    // from shorter rows and then count as 0.
    if (mangle && override_domain && domain) {
        group->auth_redirect_mangle_domain = group_flag(mangle);
        group->auth_redirect_override_domain = group_flag(override_domain);
        group->auth_redirect_domain = group_strdup_nonempty(domain, &failed);
        group->auth_redirect_reauthorize_denied = group_flag(group_field(count, fields, 19));
        group->auth_redirect_lowercase_username = group_flag(group_field(count, fields, 20));
    }
    return !failed;
}

// The portal's own URL is never filtered: an allow entry of the filter-bypass list, when this
// generation has one.
void group_bypass_portal(QuorvexPolicy *policy, const POLICY_GP *group)
{
    // Needs the portal switched on and a URL that passed the check in group_apply_options, so it
    // has to run after the options are applied.
    if (!group->auth_redirect || !group->auth_redirect_url || !policy->filterbypasslist)
        return;
    urllist_add(static_cast<URLLIST *>(policy->filterbypasslist), group->auth_redirect_url, "U", "A", nullptr, 0);
}

}  // namespace

// ---- Lookups ----

POLICY_GP *group_lookup_groupid(int id, QuorvexPolicy *policy)
{
    group_id_map *tree = policy ? group_id_tree(policy) : nullptr;
    if (!tree)
        return nullptr;
    // Reads the hashed form, which holds the same groups as the ordered one because
    // group_load_callback fills both or neither.
    auto it = tree->hashed.find(id);
    return it == tree->hashed.end() ? nullptr : it->second;
}

POLICY_GP *group_lookup_groupname(const char *name, QuorvexPolicy *policy)
{
    group_name_map *tree = policy ? group_name_tree(policy) : nullptr;
    if (!tree || !name)
        return nullptr;
    // The transparent hash and comparison let the view be looked up directly, without building a
    // std::string for each request.
    auto it = tree->find(std::string_view(name));
    return it == tree->end() ? nullptr : it->second;
}

void group_traverse(QuorvexPolicy *policy, void (*function)(POLICY_GP *group, void *argument), void *argument)
{
    group_id_map *tree = policy ? group_id_tree(policy) : nullptr;
    if (!tree)
        return;
    // The function must not add or remove groups, since that could invalidate the iterator of the
    // running loop.
    for (auto &entry : tree->ordered)
        function(entry.second, argument);
}

// ---- Groups ----

int group_load_callback(void *data, int count, char **fields, const int *)
{
    auto *load = static_cast<group_load_data *>(data);
    QuorvexPolicy *policy = load->policy;
    load->rows++;
    const char *name = group_field(count, fields, 0);
    const char *id = group_field(count, fields, 1);
    // A row without its logging mode is as unusable as one without its name.
    if (!name || !id || !group_field(count, fields, 3) || !group_field(count, fields, 6)) {
        qxlog_send(QXLOG_ERROR, "Invalid database information for group '%s:%s'\n", group_text(id), group_text(name));
        return 1;
    }
    POLICY_GP *group = group_init(policy, count, fields);
    // Until the id index has taken the group, this function owns it, and every failure path has to
    // free it.
    if (!group || !group_apply_options(group, count, fields)) {
        group_free(group);
        qxlog_send(QXLOG_ERROR, "Could not allocate memory for group '%s:%s'\n", id, name);
        return 1;
    }
    group_id_map *ids = group_id_tree(policy);
    try {
        // The ordered map decides about duplicates: when a second row brings an id already
        // present, emplace leaves the first group in place, and the new one is freed and the
        // download fails.
        if (!ids->ordered.emplace(group->id, group).second) {
            qxlog_send(QXLOG_ERROR, "Could not add group '%s:%s' to group id lookup structure\n", id, name);
            group_free(group);
            return 1;
        }
        try {
            ids->hashed.emplace(group->id, group);
        } catch (const std::bad_alloc &) {
            // Takes the entry back before the group is freed by the outer handler. Otherwise the
            // ordered map would keep a dangling pointer, and group_terminate would free it a
            // second time.
            ids->ordered.erase(group->id);
            throw;
        }
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "Could not add group '%s:%s' to group id lookup structure\n", id, name);
        group_free(group);
        return 1;
    }
    bool named = false;
    try {
        // Unlike a duplicate id, a duplicate name is not fatal. The first group keeps the name,
        // and the later one is still loaded, owned by the id index and found by id only.
        named = group_name_tree(policy)->emplace(group->groupname, group).second;
    } catch (const std::bad_alloc &) {
        named = false;
    }
    if (!named)
        qxlog_send(QXLOG_ERROR, "Warning: Could not add group '%s:%s' to group name lookup structure\n", id, name);
    // If several rows carry the flag, the last one loaded becomes the default group.
    if (group_flag(fields[3]))
        policy->defaultGroup = group;
    // Done only once the id index owns the group, so the failure paths above never have a counter
    // reference to give back.
    if (group_stats_enabled)
        groupsTable_register_stat(group);
    group_bypass_portal(policy, group);
    load->loaded++;
    if (group->locked)
        load->locked++;
    return 0;
}

// Fills the policy object's indexes, creating them if they do not exist yet. After a failure the
// groups already stored stay there, for group_terminate to free.
int group_load(QuorvexPolicy *policy)
{
    if (!policy->policyGroupsGroupIdTree)
        policy->policyGroupsGroupIdTree = new (std::nothrow) group_id_map();
    if (!policy->policyGroupsGroupNameTree)
        policy->policyGroupsGroupNameTree = new (std::nothrow) group_name_map();
    qxlog_send(QXLOG_MESSAGE, "Loading groups\n");
    group_load_data data{0, 0, 0, policy};
    // The row callback uses both indexes without checking them, so the download is opened only
    // when both could be allocated.
    libwebdb_object *obj = policy->policyGroupsGroupIdTree && policy->policyGroupsGroupNameTree
                               ? webdb_open_api_counted(GROUP_API, group_load_callback, &data)
                               : nullptr;
    if (webdb_load_api(obj, "groups") != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Loaded %d of %d groups\n", data.loaded, data.rows);
    g_stats_qxd.temp_load_vars.qxdGroupCountValid = data.loaded;
    g_stats_qxd.temp_load_vars.qxdGroupCountInValid = data.rows - data.loaded;
    g_stats_qxd.temp_load_vars.qxdGroupCountDisabled = data.locked;
    // Locked groups are part of the loaded ones: 12 loaded with 3 locked leave 9 active.
    g_stats_qxd.temp_load_vars.qxdGroupCountActive = data.loaded - data.locked;
    if (policy->defaultGroup)
        qxlog_send(QXLOG_MESSAGE, "Group: Default Group ( %s )\n", policy->defaultGroup->groupname);
    else
        qxlog_send(QXLOG_MESSAGE, "Group: Warning No Default Group Specified\n");
    return 0;
}

// ---- Restrictions ----

namespace {

// Adds low..high as the prefixes that cover it exactly: 1 when added, 0 when the range was
// refused (logged), -1 when memory ran out.
int group_restriction_add_range(POLICY_GP *group, const char *start, const char *end, const char *groupid)
{
    qx_ipaddr low{};
    qx_ipaddr high{};
    if (qxnet_aton(start, &low) != 0 || qxnet_aton(end, &high) != 0) {
        qxlog_send(QXLOG_ERROR, "Group Restrictions: Failed to add IP range %s-%s) to group %s, invalid IP address.\n",
                   start, end, groupid);
        return 0;
    }
    ip_cidr slots[MAX_SUBNETS_IN_RANGE];
    // A range whose ends are of different address families never reaches the conversion; it takes
    // the same refusal path as a failed one.
    int n = low.family == high.family ? iplist_iprange_to_subnets(&low, &high, slots, MAX_SUBNETS_IN_RANGE) : -1;
    if (n < 0) {
        qxlog_send(QXLOG_ERROR, "Group Restrictions: Failed to add IP range %s-%s to group %s, subnet conversion error\n",
                   start, end, groupid);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        // Only lack of memory stops the loop. Prefixes added before that stay in the group's list,
        // and the caller then fails the download.
        int rc = iplist_add_cidr(group->groupRestrictions, &slots[i].ip, slots[i].cidr, nullptr);
        if (rc == IPLIST_ERR_NOMEM)
            return -1;
    }
    return 1;
}

}  // namespace

int group_restriction_load_callback(void *data, int count, char **fields, const int *)
{
    auto *load = static_cast<group_restriction_load_data *>(data);
    load->rows++;
    const char *groupid = group_field(count, fields, 0);
    const char *address = group_field(count, fields, 1);
    const char *id = group_field(count, fields, 2);
    const char *end = group_field(count, fields, 3);
    // A bad restriction row is logged and skipped with 0, whereas a bad group row fails its
    // download; only running out of memory returns 1 here.
    if (!groupid || !address || !id) {
        qxlog_send(QXLOG_ERROR,
                   "Group Restrictions: Invalid database information for group restriction id='%s' iprange='%s' "
                   "groupid='%s'\n",
                   group_text(id), group_text(address), group_text(groupid));
        return 0;
    }
    POLICY_GP *group = group_lookup_groupid(static_cast<int>(strtol(groupid, nullptr, 10)), load->policy);
    if (!group) {
        qxlog_send(QXLOG_ERROR, "Group Restrictions: Could not find group groupid='%s' for group restriction id='%s'\n",
                   groupid, id);
        return 0;
    }
    // The list is created by the first restriction that names the group and reused by later ones;
    // groups without any keep a null pointer. group_free releases it.
    if (!group->groupRestrictions && !(group->groupRestrictions = iplist_init(nullptr, nullptr))) {
        qxlog_send(QXLOG_ERROR,
                   "Group Restrictions: Could not allocate group restriction for groupid='%s' for group restriction "
                   "id='%s'\n",
                   groupid, id);
        return 1;
    }
    // Without an end address the text goes to the list as it stands; with one, the two fields are
    // the ends of a range.
    if (!end || !*end) {
        // A text the list refuses restricts nothing: it is not counted as added.
        int rc = iplist_add_string(group->groupRestrictions, address, nullptr);
        // An address that is already in the list counts as added, since the restriction asked for
        // is in force.
        if (rc == IPLIST_SUCCESS || rc == IPLIST_ERR_EXIST) {
            load->added++;
        } else {
            qxlog_send(QXLOG_ERROR, "Group Restrictions: Failed to add IP %s to group %s, invalid IP address.\n",
                       address, groupid);
        }
        return 0;
    }
    int rc = group_restriction_add_range(group, address, end, groupid);
    if (rc < 0) {
        qxlog_memory_error();
        return 1;
    }
    // Here rc is 1 for an added range and 0 for a refused one, so a refused range shows up in the
    // invalid count, which is rows minus added.
    load->added += rc;
    return 0;
}

// Needs the id index filled by group_load for the same policy object; rows whose group is not
// found there are skipped.
int group_restriction_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Loading group restrictions\n");
    group_restriction_load_data data{0, 0, policy};
    libwebdb_object *obj = webdb_open_api_counted(GROUP_RESTRICTION_API, group_restriction_load_callback, &data);
    if (webdb_load_api(obj, "group restrictions") != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Loaded %d of %d group restrictions\n", data.added, data.rows);
    g_stats_qxd.temp_load_vars.qxdGroupRestrictionCountValid = data.added;
    g_stats_qxd.temp_load_vars.qxdGroupRestrictionCountInValid = data.rows - data.added;
    return 0;
}

// ---- Freeing ----

void group_terminate(QuorvexPolicy *policy)
{
    if (!policy)
        return;
    // Deletes only the index, because its entries point at groups that the id index owns and that
    // are freed below.
    delete group_name_tree(policy);
    policy->policyGroupsGroupNameTree = nullptr;
    group_id_map *ids = group_id_tree(policy);
    if (ids) {
        // Walks the ordered form alone; the hashed one points at the same groups, and going
        // through both would free each twice.
        for (auto &entry : ids->ordered)
            group_free(entry.second);
        delete ids;
    }
    // Clearing the pointers makes a second call harmless and keeps the default group from pointing
    // at freed memory.
    policy->policyGroupsGroupIdTree = nullptr;
    policy->defaultGroup = nullptr;
}

// ---- Module operations ----

int32_t group_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    // The settings are read at start-up only, so reloads keep them. The counter table is set up
    // here as well, because groupsTable_initialize fails when it is called again without a
    // terminate in between.
    if (onstartup) {
        group_stats_enabled = 0;
        group_stats_cats_enabled = 0;
        config_parse_boolean(config, "group_stats_enabled", &group_stats_enabled);
        config_parse_boolean(config, "group_stats_cats_enabled", &group_stats_cats_enabled);
        if (group_stats_enabled && groupsTable_initialize() != 0)
            return 1;
    }
    if (!policy)
        return 0;
    // The order matters: restriction rows look their groups up by id, so the groups must be loaded
    // first.
    if (group_load(policy) != 0)
        return 1;
    if (group_restriction_load(policy) != 0)
        return 1;
    return 0;
}

char *group_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    if (asprintf(&out, "group_stats_enabled %d\ngroup_stats_cats_enabled %d\n", group_stats_enabled,
                 group_stats_cats_enabled) < 0) {
        // After a failed asprintf the content of out is undefined, hence the explicit null. On
        // success the text is heap memory that passes to the caller.
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void group_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    // The groups go first, so that each gives back its counter reference while the rows still
    // exist; groupsTable_terminate frees the counter blocks that the groups point at.
    group_terminate(policy);
    if (onshutdown && group_stats_enabled)
        groupsTable_terminate();
}
