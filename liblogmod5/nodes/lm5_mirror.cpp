// Mirror node: each started consumer gets the whole packet (its progress reset before each
// offer); the failure mode decides what a refusal means.
#include "lm5_mirror.h"

#include <string.h>

#include <new>

const lm5_mirror_config_type lm5_mirror_config_default = {LM5_MIRROR_ERR_FAIL};

namespace {

const char *const lm5_mirror_mode_names[] = {"LM5_MIRROR_ERR_STOP", "LM5_MIRROR_ERR_FAIL", "LM5_MIRROR_ERR_SUCCESS"};

int mirror_create_priv(lm5_node_type *node, void *settings, void **private_data)
{
    const lm5_mirror_config_type *config =
        settings != nullptr ? static_cast<const lm5_mirror_config_type *>(settings) : &lm5_mirror_config_default;
    mirror_priv_type *priv = new (std::nothrow) mirror_priv_type{node, nullptr, *config};
    if (priv == nullptr)
        return -1;
    *private_data = priv;
    return 0;
}

void mirror_destroy(void *private_data)
{
    delete static_cast<mirror_priv_type *>(private_data);
}

int mirror_add(void *private_data, lm5_graph_type *graph)
{
    static_cast<mirror_priv_type *>(private_data)->graph = graph;
    return 0;
}

int mirror_packet(void *private_data, lm5_packet_type *packet)
{
    mirror_priv_type *priv = static_cast<mirror_priv_type *>(private_data);
    lm5_node_type *node = priv->node;
    int32_t started = node->channel_started_count.load();
    if (started == 0) {
        lm5_graph_log(priv->graph, node, LM5_GRAPH_WARNING,
                      "mirror_packet: got a packet even though we have no open channels (some upstream source is "
                      "ignoring STOP)\n");
        return -1;
    }
    int failures = 0;
    for (int channel = 0; channel < node->downcount && channel < node->channel_started_len; channel++) {
        if (!node->channel_started[channel])
            continue;
        lm5_packet_reset(packet, 1);
        if (lm5_graph_send_packet(priv->graph, node, packet, channel) == 0)
            continue;
        if (priv->config.failmode == LM5_MIRROR_ERR_STOP)
            return -1;
        failures++;
    }
    if (priv->config.failmode == LM5_MIRROR_ERR_SUCCESS)
        return failures == started ? -1 : 0;
    return failures > 0 ? -1 : 0;
}

}  // namespace

int lm5_mirror_create(lm5_node_type *node, const char *name, const lm5_mirror_config_type *config)
{
    lm5_node_functions_type functions = lm5_node_functions_initializer;
    functions.create_func = mirror_create_priv;
    functions.destroy_func = mirror_destroy;
    functions.add_func = mirror_add;
    functions.packet_handler_func = mirror_packet;
    lm5_node_config_type policy = lm5_node_config_initializer;
    policy.max_up = -1;
    policy.max_down = -1;
    policy.auto_start = 1;
    return lm5_node_init(node, const_cast<lm5_mirror_config_type *>(config), name, &functions, &policy);
}

const char *lm5_mirror_failmode_to_str(int mode)
{
    if (mode < LM5_MIRROR_ERR_STOP || mode > LM5_MIRROR_ERR_SUCCESS)
        return "LM5_MIRROR_UNRECOGNIZED!";
    return lm5_mirror_mode_names[mode];
}

int lm5_mirror_failmode_from_str(const char *text)
{
    if (text == nullptr)
        return -1;
    for (int mode = LM5_MIRROR_ERR_STOP; mode <= LM5_MIRROR_ERR_SUCCESS; mode++) {
        if (strcmp(text, lm5_mirror_mode_names[mode]) == 0)
            return mode;
    }
    return -1;
}
