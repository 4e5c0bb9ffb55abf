// Module "usergroup": each group's member accounts (a set per group, freed with the policy
// object before its groups and accounts), their download and the group lists of system operators.
#include "usergroup.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "configmanager.h"
#include "group.h"
#include "libwebdb.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "webdb.h"

namespace {

const char *usergroup_field(int count, char **fields, int i)
{
    return i < count ? fields[i] : nullptr;
}

const char *usergroup_text(const char *text)
{
    return text ? text : "";
}

usergroup_set *usergroup_members(POLICY_GP *group)
{
    return static_cast<usergroup_set *>(group->usergroups);
}

void usergroup_give_empty_set(POLICY_GP *group, void *failed)
{
    if (group->usergroups)
        return;
    group->usergroups = new (std::nothrow) usergroup_set();
    if (!group->usergroups)
        *static_cast<bool *>(failed) = true;
}

void usergroup_free_set(POLICY_GP *group, void *)
{
    delete usergroup_members(group);
    group->usergroups = nullptr;
}

struct usergroup_sysop_walk {
    USER_LOGIN *account;
    std::vector<const char *> *names;
};

void usergroup_sysop_collect(POLICY_GP *group, void *argument)
{
    auto *walk = static_cast<usergroup_sysop_walk *>(argument);
    if (walk->names->size() < USERGROUP_SYSOP_GROUPS_MAX && usergroup_lookup(group, walk->account))
        walk->names->push_back(group->groupname);
}

}  // namespace

int usergroup_lookup(POLICY_GP *group, USER_LOGIN *account)
{
    if (!group || !account || !group->usergroups)
        return 0;
    return usergroup_members(group)->count(account) ? 1 : 0;
}

char *usergroup_sysop_groups_list(const char *operators)
{
    if (!operators)
        return nullptr;
    std::string out;
    try {
        std::vector<std::string> names;
        for (const char *p = operators;; p++) {
            const char *comma = strchr(p, ',');
            names.emplace_back(p, comma ? static_cast<size_t>(comma - p) : strlen(p));
            if (!comma)
                break;
            p = comma;
        }
        QuorvexPolicy *policy = configmanager_policy_readlock();
        if (!policy) {
            qxlog_send(QXLOG_ERROR, "Failed to aquire server configuration to create sysop filter\n");
            return nullptr;
        }
        std::vector<const char *> groups;
        try {
            for (const std::string &name : names) {
                USER_LOGIN *account = userlogin_find(policy, name.c_str(), USERLOGIN_CLASS_SYSOP);
                if (!account)
                    continue;
                usergroup_sysop_walk walk{account, &groups};
                group_traverse(policy, usergroup_sysop_collect, &walk);
            }
            for (const char *group : groups) {
                out += group;
                out += ',';
            }
        } catch (const std::bad_alloc &) {
            configmanager_policy_readunlock(policy);
            throw;
        }
        configmanager_policy_readunlock(policy);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
    if (out.empty())
        return nullptr;
    char *text = strdup(out.c_str());
    if (!text)
        qxlog_memory_error();
    return text;
}

// ---- Loading ----

int usergroup_load_callback(void *data, int count, char **fields, const int *)
{
    auto *load = static_cast<usergroup_load_data *>(data);
    load->rows++;
    const char *groupid = usergroup_field(count, fields, 0);
    const char *userid = usergroup_field(count, fields, 1);
    if (!groupid || !*groupid || !userid || !*userid) {
        qxlog_send(QXLOG_ERROR, "Invalid database information for usergroup groupid='%s'\n", usergroup_text(groupid));
        return 0;
    }
    POLICY_GP *group = group_lookup_groupid(static_cast<int>(strtol(groupid, nullptr, 10)), load->policy);
    if (!group) {
        qxlog_send(QXLOG_ERROR, "Could not associate user '%s' to groupid '%s', groupid not found.\n", userid, groupid);
        return 0;
    }
    USER_LOGIN *account = userlogin_find_userid(load->policy, static_cast<int>(strtol(userid, nullptr, 10)));
    if (!account) {
        qxlog_send(QXLOG_ERROR, "Could not associate user '%s' to groupid '%s', userid not found.\n", userid, groupid);
        return 0;
    }
    bool inserted = false;
    try {
        if (!group->usergroups)
            group->usergroups = new usergroup_set();
        inserted = usergroup_members(group)->insert(account).second;
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "User Groups Load Failed: Could not allocate memory for group %s\n", groupid);
        return 1;
    }
    if (!inserted) {
        qxlog_send(QXLOG_ERROR, "User Groups Load Failed: Could not insert user %s into group %s\n", userid, groupid);
        return 1;
    }
    load->added++;
    return 0;
}

int usergroup_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Loading User Groups\n");
    usergroup_load_data data{0, 0, policy};
    libwebdb_object *obj = webdb_open_api_counted(USERGROUP_API, usergroup_load_callback, &data);
    if (webdb_load_api(obj, "User Groups") != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Loaded %d of %d User Groups\n", data.added, data.rows);
    return 0;
}

void usergroup_terminate(QuorvexPolicy *policy)
{
    if (policy)
        group_traverse(policy, usergroup_free_set, nullptr);
}

// ---- Module operations ----

int32_t usergroup_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (!policy)
        return 0;
    bool failed = false;
    group_traverse(policy, usergroup_give_empty_set, &failed);
    if (failed) {
        qxlog_memory_error();
        return 1;
    }
    return usergroup_load(policy) == 0 ? 0 : 1;
}

// Nothing is read from the file: an empty text.
char *usergroup_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = strdup("");
    if (!out)
        qxlog_memory_error();
    return out;
}

void usergroup_config_terminate(int32_t, QuorvexPolicy *policy)
{
    usergroup_terminate(policy);
}
