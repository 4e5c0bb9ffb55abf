// Failover node: the first started consumer that accepts a packet ends the tries; the packet's
// progress is kept between tries, so the next consumer gets what the failing one left.
#include "lm5_failover.h"

#include <new>

namespace {

int failover_create_priv(lm5_node_type *node, void *settings, void **private_data)
{
    (void)settings;
    failover_priv_type *priv = new (std::nothrow) failover_priv_type{node, nullptr};
    if (priv == nullptr)
        return -1;
    *private_data = priv;
    return 0;
}

void failover_destroy(void *private_data)
{
    delete static_cast<failover_priv_type *>(private_data);
}

int failover_add(void *private_data, lm5_graph_type *graph)
{
    static_cast<failover_priv_type *>(private_data)->graph = graph;
    return 0;
}

int failover_packet(void *private_data, lm5_packet_type *packet)
{
    failover_priv_type *priv = static_cast<failover_priv_type *>(private_data);
    lm5_node_type *node = priv->node;
    if (node->channel_started_count.load() == 0) {
        lm5_graph_log(priv->graph, node, LM5_GRAPH_WARNING,
                      "failover_packet: got a packet even though we have no open channels (some upstream source is "
                      "ignoring STOP)\n");
        return -1;
    }
    int result = -1;
    for (int channel = 0; channel < node->downcount && channel < node->channel_started_len; channel++) {
        if (!node->channel_started[channel])
            continue;
        result = lm5_graph_send_packet(priv->graph, node, packet, channel);
        if (result == 0)
            return 0;
    }
    return result;
}

}  // namespace

int failover_create(lm5_node_type *node, const char *name)
{
    lm5_node_functions_type functions = lm5_node_functions_initializer;
    functions.create_func = failover_create_priv;
    functions.destroy_func = failover_destroy;
    functions.add_func = failover_add;
    functions.packet_handler_func = failover_packet;
    lm5_node_config_type config = lm5_node_config_initializer;
    config.max_up = -1;
    config.max_down = -1;
    config.auto_start = 1;
    return lm5_node_init(node, nullptr, name, &functions, &config);
}
