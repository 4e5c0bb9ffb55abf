// Load-balancing node: the balance list holds one item per down channel in preference order;
// round robin sends each chosen item to the back, by-size keeps the list ascending by bytes
// carried. The list is touched only by the token holder and while the graph is built.
#include "lm5_loadbalance.h"

#include <string.h>

#include <new>

const lm5_loadbalance_config_type lm5_loadbalance_config_default = {1, LM5_LOADBALANCE_ROUNDROBIN};

namespace {

const char *const lm5_loadbalance_names[] = {"LM5_LOADBALANCE_ROUNDROBIN", "LM5_LOADBALANCE_BYSIZE"};
const uint64_t LM5_LOADBALANCE_HALF = 9223372036854775807ULL;

void loadbalance_free_list(loadbalance_priv_type *priv)
{
    loadbalance_balance_type *item = priv->balance_list;
    while (item != nullptr) {
        loadbalance_balance_type *next = item->next;
        delete item;
        item = next;
    }
    priv->balance_list = nullptr;
    priv->balance_list_tail = nullptr;
}

void loadbalance_fix_tail(loadbalance_priv_type *priv)
{
    loadbalance_balance_type *tail = priv->balance_list;
    while (tail != nullptr && tail->next != nullptr)
        tail = tail->next;
    priv->balance_list_tail = tail;
}

int loadbalance_create_priv(lm5_node_type *node, void *settings, void **private_data)
{
    const lm5_loadbalance_config_type *config = settings != nullptr
                                                    ? static_cast<const lm5_loadbalance_config_type *>(settings)
                                                    : &lm5_loadbalance_config_default;
    loadbalance_priv_type *priv = new (std::nothrow) loadbalance_priv_type{node, nullptr, *config, nullptr, nullptr};
    if (priv == nullptr)
        return -1;
    *private_data = priv;
    return 0;
}

void loadbalance_destroy(void *private_data)
{
    loadbalance_priv_type *priv = static_cast<loadbalance_priv_type *>(private_data);
    loadbalance_free_list(priv);
    delete priv;
}

int loadbalance_add(void *private_data, lm5_graph_type *graph)
{
    static_cast<loadbalance_priv_type *>(private_data)->graph = graph;
    return 0;
}

void loadbalance_remove(void *private_data)
{
    loadbalance_free_list(static_cast<loadbalance_priv_type *>(private_data));
}

int loadbalance_connect(void *private_data, int direction, int channel, const char *connection_name)
{
    (void)connection_name;
    if (direction != LM5_NODE_CONNECT_DOWN)
        return 0;
    loadbalance_priv_type *priv = static_cast<loadbalance_priv_type *>(private_data);
    loadbalance_balance_type *item = new (std::nothrow) loadbalance_balance_type{channel, 0, nullptr};
    if (item == nullptr)
        return -1;
    if (priv->balance_list_tail != nullptr)
        priv->balance_list_tail->next = item;
    else
        priv->balance_list = item;
    priv->balance_list_tail = item;
    return 0;
}

// Reorders the list at the link `pos` points at.
void loadbalance_update_balance(loadbalance_priv_type *priv, loadbalance_balance_type **pos)
{
    loadbalance_balance_type *item = *pos;
    if (item == nullptr)
        return;
    switch (priv->config.loadbalance_type) {
    case LM5_LOADBALANCE_ROUNDROBIN:
        if (item->next == nullptr)
            return;
        *pos = item->next;
        item->next = nullptr;
        priv->balance_list_tail->next = item;
        priv->balance_list_tail = item;
        return;
    case LM5_LOADBALANCE_BYSIZE:
        // On equal sizes the item just used goes behind.
        while (item->next != nullptr && lm5_loadbalance_size_cmp(item->next->size, item->size) <= 0) {
            loadbalance_balance_type *next = item->next;
            item->next = next->next;
            next->next = item;
            *pos = next;
            pos = &next->next;
        }
        loadbalance_fix_tail(priv);
        return;
    default:
        lm5_graph_log(priv->graph, priv->node, LM5_GRAPH_ERROR, "loadbalance_update_balance: code error\n");
    }
}

int64_t loadbalance_progress(lm5_packet_type *packet)
{
    int64_t progress = lm5_packet_get_bytes_serialized(packet);
    return progress < 0 ? lm5_packet_getsize(packet) : progress;
}

int loadbalance_packet(void *private_data, lm5_packet_type *packet)
{
    loadbalance_priv_type *priv = static_cast<loadbalance_priv_type *>(private_data);
    lm5_node_type *node = priv->node;
    if (node->channel_started_count.load() == 0) {
        lm5_graph_log(priv->graph, node, LM5_GRAPH_WARNING,
                      "loadbalance_packet: got a packet even though we have no open channels (some upstream source "
                      "is ignoring STOP)\n");
        return -1;
    }
    bool bysize = priv->config.loadbalance_type == LM5_LOADBALANCE_BYSIZE;
    int64_t p = loadbalance_progress(packet);
    loadbalance_balance_type **pos = &priv->balance_list;
    int limit = 2 * node->downcount;
    for (int steps = 0;; steps++) {
        loadbalance_balance_type *item = *pos;
        if (item == nullptr || steps >= limit)
            return -1;
        int channel = item->downstream_chan;
        if (channel >= node->channel_started_len || !node->channel_started[channel]) {
            pos = &item->next;
            continue;
        }
        int result = lm5_graph_send_packet(priv->graph, node, packet, channel);
        if (bysize) {
            int64_t q = loadbalance_progress(packet);
            if (q < p)
                q = p;
            item->size += static_cast<uint64_t>(q - p);
            p = q;
        }
        if (result == 0) {
            loadbalance_update_balance(priv, pos);
            return 0;
        }
        if (item->next == nullptr || !priv->config.keep_trying_on_failure) {
            loadbalance_update_balance(priv, pos);
            return -1;
        }
        if (!bysize) {
            loadbalance_update_balance(priv, pos);
            continue;
        }
        if (lm5_loadbalance_size_cmp(item->size, item->next->size) >= 0) {
            loadbalance_balance_type *next = item->next;
            item->next = next->next;
            next->next = item;
            *pos = next;
            loadbalance_update_balance(priv, &next->next);
        } else {
            pos = &item->next;
        }
    }
}

}  // namespace

int lm5_loadbalance_create(lm5_node_type *node, const char *name, const lm5_loadbalance_config_type *config)
{
    lm5_node_functions_type functions = lm5_node_functions_initializer;
    functions.create_func = loadbalance_create_priv;
    functions.destroy_func = loadbalance_destroy;
    functions.add_func = loadbalance_add;
    functions.remove_func = loadbalance_remove;
    functions.connect_func = loadbalance_connect;
    functions.packet_handler_func = loadbalance_packet;
    lm5_node_config_type policy = lm5_node_config_initializer;
    policy.max_up = -1;
    policy.max_down = -1;
    policy.auto_start = 1;
    return lm5_node_init(node, const_cast<lm5_loadbalance_config_type *>(config), name, &functions, &policy);
}

const char *lm5_loadbalance_setting_to_str(int type)
{
    if (type < LM5_LOADBALANCE_ROUNDROBIN || type > LM5_LOADBALANCE_BYSIZE)
        return "LM5_LOADBALANCE_UNRECOGNIZED!";
    return lm5_loadbalance_names[type];
}

int lm5_loadbalance_str_to_setting(const char *text)
{
    if (text == nullptr)
        return -1;
    for (int type = LM5_LOADBALANCE_ROUNDROBIN; type <= LM5_LOADBALANCE_BYSIZE; type++) {
        if (strcmp(text, lm5_loadbalance_names[type]) == 0)
            return type;
    }
    return -1;
}

int lm5_loadbalance_size_cmp(uint64_t a, uint64_t b)
{
    if (a == b)
        return 0;
    if (a > b)
        return a - b > LM5_LOADBALANCE_HALF ? -1 : 1;
    return b - a > LM5_LOADBALANCE_HALF ? 1 : -1;
}
