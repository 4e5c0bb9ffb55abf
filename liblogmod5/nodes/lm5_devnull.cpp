// Discard node: START upstream on start, every packet accepted.
#include "lm5_devnull.h"

#include <new>

namespace {

// Implements a consumer that keeps nothing and has no downstream side. Adding stores the graph
// that start needs for its signals, so add must come before start. Packets are left untouched and
// answered with 0.
int devnull_create_priv(lm5_node_type *node, void *settings, void **private_data)
{
    (void)settings;
    devnull_priv_type *priv = new (std::nothrow) devnull_priv_type{node, nullptr};
    if (priv == nullptr)
        return -1;
    *private_data = priv;
    return 0;
}

void devnull_destroy(void *private_data)
{
    delete static_cast<devnull_priv_type *>(private_data);
}

int devnull_add(void *private_data, lm5_graph_type *graph)
{
    static_cast<devnull_priv_type *>(private_data)->graph = graph;
    return 0;
}

int devnull_start(void *private_data)
{
    devnull_priv_type *priv = static_cast<devnull_priv_type *>(private_data);
    // Channels 0 to upcount - 1 are told, so a producer connected after start gets no START from
    // here.
    for (int channel = 0; channel < priv->node->upcount; channel++)
        lm5_graph_send_sig_upstream(priv->graph, priv->node, channel, LM5_SIG_START);
    return 0;
}

int devnull_packet(void *private_data, lm5_packet_type *packet)
{
    (void)private_data;
    (void)packet;
    return 0;
}

}  // namespace

int devnull_create(lm5_node_type *node, const char *name)
{
    lm5_node_functions_type functions = lm5_node_functions_initializer;
    functions.create_func = devnull_create_priv;
    functions.destroy_func = devnull_destroy;
    functions.add_func = devnull_add;
    functions.start_func = devnull_start;
    functions.packet_handler_func = devnull_packet;
    lm5_node_config_type config = lm5_node_config_initializer;
    // A negative maximum means any number of producers, while the 0 for max_down below is a real
    // limit that rules out consumers.
    config.max_up = -1;
    config.min_down = 0;
    config.max_down = 0;
    return lm5_node_init(node, nullptr, name, &functions, &config);
}
