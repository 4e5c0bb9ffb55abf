// Module "localnetworkdetection": configured client-filter local networks and the mode lookup
// of an agent's address. Bad lines are logged and skipped; the module never fails a load.
#include "localnetworkdetection.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config.h"
#include "iplist.h"
#include "qxlog.h"

iphead *localnetworkdetection_list = nullptr;

namespace {

const char *const localnetworkdetection_mode_names[] = {"profilemanager", "kap", "allow"};
const int localnetworkdetection_mode_count = 3;

void localnetworkdetection_item_free(void *data)
{
    localnetworkdetection_item *item = static_cast<localnetworkdetection_item *>(data);
    if (!item)
        return;
    free(item->network);
    free(item);
}

void localnetworkdetection_dump_func(prefix_t *, void *data, void *arg)
{
    const localnetworkdetection_item *item = static_cast<const localnetworkdetection_item *>(data);
    std::string *out = static_cast<std::string *>(arg);
    if (!item || !out)
        return;
    *out += "localnetworkdetection_network ";
    *out += item->network;
    *out += ' ';
    *out += localnetworkdetection_mode_name(item->mode);
    *out += '\n';
}

struct localnetworkdetection_copy_state {
    iphead *list;
    bool failed;
};

void localnetworkdetection_copy_func(prefix_t *, void *data, void *arg)
{
    const localnetworkdetection_item *item = static_cast<const localnetworkdetection_item *>(data);
    localnetworkdetection_copy_state *state = static_cast<localnetworkdetection_copy_state *>(arg);
    if (!item || state->failed)
        return;
    if (localnetworkdetection_parse_network(item->network, localnetworkdetection_mode_name(item->mode),
                                            &state->list) != LOCALNETWORKDETECTION_ADDED)
        state->failed = true;
}

}  // namespace

int localnetworkdetection_mode_aton(const char *name)
{
    if (!name)
        return -1;
    for (int mode = 0; mode < localnetworkdetection_mode_count; mode++)
        if (strcasecmp(name, localnetworkdetection_mode_names[mode]) == 0)
            return mode;
    return -1;
}

const char *localnetworkdetection_mode_name(int32_t mode)
{
    if (mode < 0 || mode >= localnetworkdetection_mode_count)
        return localnetworkdetection_mode_names[LOCALNETWORKDETECTION_PROFILEMANAGER];
    return localnetworkdetection_mode_names[mode];
}

localnetworkdetection_item *localnetworkdetection_item_new(const char *network, int32_t mode)
{
    if (!network)
        return nullptr;
    localnetworkdetection_item *item = static_cast<localnetworkdetection_item *>(calloc(1, sizeof(*item)));
    if (!item)
        return nullptr;
    item->mode = mode;
    item->network = strdup(network);
    if (!item->network) {
        free(item);
        return nullptr;
    }
    return item;
}

int localnetworkdetection_parse_network(const char *network, const char *mode, iphead **list)
{
    int parsed = localnetworkdetection_mode_aton(mode);
    if (parsed < 0)
        return LOCALNETWORKDETECTION_INVALID_MODE;
    if (!network || !list)
        return LOCALNETWORKDETECTION_ADD_FAILED;
    if (!*list) {
        *list = iplist_init(localnetworkdetection_item_free, nullptr);
        if (!*list)
            return LOCALNETWORKDETECTION_ADD_FAILED;
    }
    localnetworkdetection_item *item = localnetworkdetection_item_new(network, parsed);
    if (!item)
        return LOCALNETWORKDETECTION_ADD_FAILED;
    if (iplist_add_string(*list, network, item) != IPLIST_SUCCESS) {
        localnetworkdetection_item_free(item);
        return LOCALNETWORKDETECTION_ADD_FAILED;
    }
    return LOCALNETWORKDETECTION_ADDED;
}

int localnetworkdetection_is_local(iphead *brand_list, const qx_ipaddr *ip)
{
    iphead *list = localnetworkdetection_list ? localnetworkdetection_list : brand_list;
    if (!list || !ip)
        return LOCALNETWORKDETECTION_PROFILEMANAGER;
    const localnetworkdetection_item *item =
        static_cast<const localnetworkdetection_item *>(iplist_find_data(list, ip));
    return item ? item->mode : LOCALNETWORKDETECTION_PROFILEMANAGER;
}

iphead *localnetworkdetection_list_copy(iphead *list)
{
    if (!list)
        return nullptr;
    localnetworkdetection_copy_state state{nullptr, false};
    iplist_walk(list, localnetworkdetection_copy_func, &state);
    if (state.failed) {
        localnetworkdetection_list_free(state.list);
        return nullptr;
    }
    if (!state.list)
        state.list = iplist_init(localnetworkdetection_item_free, nullptr);
    return state.list;
}

void localnetworkdetection_list_free(iphead *list)
{
    if (list)
        iplist_terminate(list);
}

std::string localnetworkdetection_list_dump(iphead *list)
{
    std::string out;
    if (list)
        iplist_walk(list, localnetworkdetection_dump_func, &out);
    return out;
}

int32_t localnetworkdetection_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    localnetworkdetection_list_free(localnetworkdetection_list);
    localnetworkdetection_list = nullptr;
    for (int index = 0;; index++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, "localnetworkdetection_network", &count, index);
        if (!tokens)
            break;
        if (count < 3 || !tokens[1][0] || !tokens[2][0]) {
            qxlog_send(QXLOG_ERROR, "localnetworkdetection_network setting in configuration did not have values for "
                                    "network and mode\n");
            continue;
        }
        int rc = localnetworkdetection_parse_network(tokens[1], tokens[2], &localnetworkdetection_list);
        if (rc == LOCALNETWORKDETECTION_INVALID_MODE)
            qxlog_send(QXLOG_ERROR, "localnetworkdetection_network setting for network %s had invalid mode %s\n",
                       tokens[1], tokens[2]);
        else if (rc == LOCALNETWORKDETECTION_ADD_FAILED)
            qxlog_send(QXLOG_ERROR, "localnetworkdetection_network could not allocate memory (item  %s %s)\n",
                       tokens[1], tokens[2]);
    }
    return 0;
}

char *localnetworkdetection_config_dump(configuration *, QuorvexPolicy *)
{
    std::string out = localnetworkdetection_list_dump(localnetworkdetection_list);
    char *text = strdup(out.c_str());
    if (!text)
        qxlog_memory_error();
    return text;
}

void localnetworkdetection_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown)
        return;
    localnetworkdetection_list_free(localnetworkdetection_list);
    localnetworkdetection_list = nullptr;
}
