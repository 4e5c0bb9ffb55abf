// Group-client module "usernamemangle": the group named by one field of the request's user name
// (the fields split at the first delimiter), the user name optionally replaced by the other
// field. Keeps no table; its settings are process-wide and read on the start-up load only.
#include "usernamemangle.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config.h"
#include "group.h"
#include "groupclient_client.h"
#include "qxlog.h"
#include "timesegment.h"

namespace {

usernamemangle_settings usernamemangle_config = {':', 1, 2, nullptr};

// Reads and checks the settings: 0, or 1 (logged) when a field number is out of range.
int usernamemangle_read_settings(configuration *config)
{
    usernamemangle_settings read = {':', 1, 2, nullptr};
    char *line = nullptr;
    if (config_parse_line(config, "groupclient_usernamemangle_delimiter", &line) == 0 && line != nullptr &&
        line[0] != '\0')
        read.usernamemangle_delimiter = line[0];
    free(line);
    int value = 0;
    if (config_parse_int(config, "groupclient_usernamemangle_username_field", &value) == 0)
        read.usernamemangle_username_field = value;
    if (config_parse_int(config, "groupclient_usernamemangle_groupname_field", &value) == 0)
        read.usernamemangle_groupname_field = value;

    if (read.usernamemangle_username_field > 2) {
        qxlog_send(QXLOG_ERROR, "groupcleint_usernamemangle: invalid user name field number %d, it should be only 1 or 2.\n",
                   read.usernamemangle_username_field);
        return 1;
    }
    if (read.usernamemangle_groupname_field <= 0 || read.usernamemangle_groupname_field > 2) {
        qxlog_send(QXLOG_ERROR, "groupcleint_usernamemangle: invalid group name field number %d, it should be only 1 or 2.\n",
                   read.usernamemangle_groupname_field);
        return 1;
    }
    if (read.usernamemangle_username_field == read.usernamemangle_groupname_field)
        qxlog_send(QXLOG_ERROR, "groupcleint_usernamemangle: WARNING: the same field %d is used as group name and user name.\n",
                   read.usernamemangle_groupname_field);
    if (config_parse_string(config, "groupclient_usernamemangle_groupname_prefix", &read.usernamemangle_groupname_prefix) != 0)
        read.usernamemangle_groupname_prefix = nullptr;
    free(usernamemangle_config.usernamemangle_groupname_prefix);
    usernamemangle_config = read;
    return 0;
}

// Replaces the request's user name by a copy of field (which points into it).
void usernamemangle_replace_username(policy_request *request, const std::string &field)
{
    char *copy = strdup(field.c_str());
    if (copy == nullptr) {
        qxlog_memory_error();
        return;
    }
    char *former = request->request_username;
    // The log name may borrow the former text; it must not outlive it.
    if (request->log_username == former)
        request->log_username = copy;
    if (request->request_username_free)
        free(former);
    request->request_username = copy;
    request->request_username_free = 1;
}

}  // namespace

groupclient_module *usernamemangle_module_init(void)
{
    return groupclient_module_init("usernamemangle", usernamemangle_config_initialize, nullptr,
                                   usernamemangle_config_dump, usernamemangle_config_terminate, nullptr,
                                   usernamemangle_lookup);
}

int usernamemangle_config_initialize(groupclient_module *module, int onstartup, configuration *config,
                                     QuorvexPolicy *, void *)
{
    if (onstartup && usernamemangle_read_settings(config) != 0)
        return 1;
    return groupclient_module_server_load(module) != 0 ? 1 : 0;
}

char *usernamemangle_config_dump(groupclient_module *, configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    if (asprintf(&out,
                 "groupclient_usernamemangle_delimiter %c\ngroupclient_usernamemangle_username_field %d\n"
                 "groupclient_usernamemangle_groupname_field %d\n",
                 usernamemangle_config.usernamemangle_delimiter, usernamemangle_config.usernamemangle_username_field,
                 usernamemangle_config.usernamemangle_groupname_field) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void usernamemangle_config_terminate(groupclient_module *, int, QuorvexPolicy *) {}

int usernamemangle_lookup(groupclient_module *, policy_request *request, QuorvexPolicy *policy)
{
    const usernamemangle_settings &settings = usernamemangle_config;
    const char *name = request->request_username;
    const char *delimiter = name != nullptr ? strchr(name, settings.usernamemangle_delimiter) : nullptr;
    if (delimiter == nullptr)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    const std::string fields[2] = {std::string(name, delimiter), std::string(delimiter + 1)};
    const std::string &groupfield = fields[settings.usernamemangle_groupname_field - 1];
    if (groupfield.empty())
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    std::string groupname =
        std::string(settings.usernamemangle_groupname_prefix != nullptr ? settings.usernamemangle_groupname_prefix
                                                                        : "") +
        groupfield;
    POLICY_GP *group = group_lookup_groupname(groupname.c_str(), policy);
    if (group == nullptr)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    timesegment_inline_update_group(group);
    POLICY_TP *grouppolicy = group->active_grouppolicy.load(std::memory_order_acquire);
    if (grouppolicy == nullptr)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    const int userfield = settings.usernamemangle_username_field;
    if ((userfield == 1 || userfield == 2) && !fields[userfield - 1].empty())
        usernamemangle_replace_username(request, fields[userfield - 1]);
    return GROUPCLIENT_RETURN_SET_NOCLIENT(request, group, grouppolicy, request->request_username, GROUPCLIENT_ALLOW);
}
