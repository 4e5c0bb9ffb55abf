// Module "read": selects the category read plug-in once at start-up and forwards the module life
// cycle, lookups and adds to it; reads this installation's identifier, which the name service
// sends upstream and compares on its listener. Selection is an atomic pointer so walks on worker
// threads see a whole table or none.
#include "read.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>

#include "config.h"
#include "configmanager.h"
#include "qxlog.h"

namespace {

std::atomic<const read_plugin *> read_plugin_selected{nullptr};

struct read_plugin_name {
    const char *name;
    const read_plugin *plugin;
};

const read_plugin_name read_plugin_names[] = {
    {"bvn102", &readbvn_plugin},
    {"bvn103", &readbvn103_plugin},
    {"bvn104", &readbvn104_plugin},
    {"mdb", &readmdb_plugin},
};

const char *read_plugin_name_of(const read_plugin *plugin)
{
    for (const read_plugin_name &row : read_plugin_names)
        if (row.plugin == plugin)
            return row.name;
    return "unknown";
}

// installation_id: this installation's name towards other name servers, HOSTNAME by default,
// held in the request record's 15 characters.
int read_installation_id(configuration *config)
{
    char *value = nullptr;
    if (config_parse_string_hostname(config, "installation_id", &value) != 0 || value == nullptr) {
        free(value);
        return 1;
    }
    size_t max = sizeof installation_id - 1;
    if (strlen(value) > max) {
        qxlog_send(QXLOG_ERROR, "installation_id '%s' is longer than %zu characters: cut to %.*s\n", value, max,
                   (int)max, value);
    }
    memset(installation_id, 0, sizeof installation_id);
    strncpy(installation_id, value, max);
    free(value);
    return 0;
}

}  // namespace

int32_t read_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db)
{
    if (onstartup) {
        const read_plugin *chosen = &readbvn104_plugin;
        char *protocol = nullptr;
        if (config_parse_string(config, "read_protocol", &protocol) == 0 && protocol != nullptr) {
            chosen = nullptr;
            for (const read_plugin_name &row : read_plugin_names)
                if (strcasecmp(protocol, row.name) == 0)
                    chosen = row.plugin;
            if (chosen == nullptr) {
                qxlog_send(QXLOG_ERROR, "Unknown read_protocol '%s'\n", protocol);
                free(protocol);
                return -1;
            }
        }
        free(protocol);
        read_installation_id(config);
        read_select_plugin(chosen);
    }
    const read_plugin *plugin = read_selected_plugin();
    if (plugin == nullptr)
        return -1;
    return plugin->config_initialize ? plugin->config_initialize(onstartup, config, policy, db) : 0;
}

char *read_config_dump(configuration *config, QuorvexPolicy *policy)
{
    const read_plugin *plugin = read_selected_plugin();
    char *own = plugin && plugin->config_dump ? plugin->config_dump(config, policy) : nullptr;
    char *out = nullptr;
    if (asprintf(&out, "read_protocol %s\n%sinstallation_id %s\n", read_plugin_name_of(plugin), own ? own : "",
                 installation_id) < 0) {
        qxlog_memory_error();
        out = nullptr;
    }
    free(own);
    return out;
}

void read_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    const read_plugin *plugin = read_selected_plugin();
    if (plugin && plugin->config_terminate)
        plugin->config_terminate(onshutdown, policy);
}

void read_select_plugin(const read_plugin *plugin)
{
    read_plugin_selected.store(plugin, std::memory_order_release);
}

const read_plugin *read_selected_plugin(void)
{
    return read_plugin_selected.load(std::memory_order_acquire);
}

int read_set_plugin(const read_plugin *plugin)
{
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr)
        return -1;
    const read_plugin *old = read_selected_plugin();
    if (old && old->config_terminate)
        old->config_terminate(1, policy);
    configmanager_policy_readunlock(policy);
    read_select_plugin(plugin);
    return 0;
}

int read_lookup_url(policy_request *request)
{
    const read_plugin *plugin = read_selected_plugin();
    if (plugin == nullptr || plugin->lookup_url == nullptr)
        return 0;
    return plugin->lookup_url(request, plugin->read_plugin_type);
}

int read_add_url(URL *url)
{
    const read_plugin *plugin = read_selected_plugin();
    if (plugin == nullptr || plugin->add_url == nullptr)
        return 0;
    return plugin->add_url(url);
}
