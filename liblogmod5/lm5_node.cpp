// Log graph nodes: init and free, graph membership, connections, packet and signal dispatch,
// start and stop along wrapper chains, and the channel-started table of flow control.
#include "lm5_node.h"

#include <stdlib.h>
#include <string.h>

#include "lm5_graph.h"
#include "lm5_signal.h"

const lm5_node_config_type lm5_node_config_initializer = {1, 1, 1, 1, 0};
const lm5_node_functions_type lm5_node_functions_initializer = {};

namespace {

void lm5_node_clear(lm5_node_type *node)
{
    node->name = nullptr;
    node->graph_id = -1;
    node->graph = nullptr;
    node->upcount = 0;
    node->downcount = 0;
    node->private_data = nullptr;
    node->is_generic = 0;
    node->wrapped_node = nullptr;
    node->parent_node = nullptr;
    node->channel_started = nullptr;
    node->channel_started_len = 0;
    node->channel_started_count.store(0);
    node->stopping.store(0);
}

// Leaving the graph; `with_wrapped` false undoes only the node's own membership.
void lm5_node_leave(lm5_node_type *node, bool with_wrapped)
{
    node->graph = nullptr;
    node->graph_id = -1;
    free(node->channel_started);
    node->channel_started = nullptr;
    node->channel_started_len = 0;
    node->channel_started_count.store(0);
    if (node->is_generic)
        static_cast<lm5_node_generic_type *>(node->private_data)->graph = nullptr;
    if (with_wrapped && node->wrapped_node != nullptr)
        lm5_node_remove_from_graph(node->wrapped_node);
    if (node->functions.remove_func != nullptr)
        node->functions.remove_func(node->private_data);
}

void lm5_node_mark_stopping(lm5_node_type *node, int value)
{
    for (lm5_node_type *n = node; n != nullptr; n = n->wrapped_node)
        n->stopping.store(value);
}

// Wakes blocking senders so that those of a node being stopped give up. The lock is taken
// for a moment only, so that a sender between its check and its wait is not missed.
void lm5_node_wake_senders(lm5_graph_type *graph)
{
    if (graph == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(graph->next_send_lock);
    }
    graph->next_send_node_cond.notify_all();
}

void lm5_node_pass_upstream(lm5_node_type *node, int signal)
{
    for (int channel = 0; channel < node->upcount; channel++)
        lm5_graph_send_sig_upstream(node->graph, node, channel, signal);
}

void (*lm5_node_sig_slot(const lm5_node_functions_type &f, int signal))(void *, int, int)
{
    switch (signal) {
    case LM5_SIG_START: return f.sig_start_func;
    case LM5_SIG_STOP: return f.sig_stop_func;
    case LM5_SIG_DATA: return f.sig_data_func;
    case LM5_SIG_DONE: return f.sig_done_func;
    case LM5_SIG_ERROR: return f.sig_error_func;
    default: return nullptr;
    }
}

void lm5_node_sig_default(lm5_node_type *node, int channel, int signal)
{
    (void)channel;
    switch (signal) {
    case LM5_SIG_DATA:
    case LM5_SIG_DONE:
        for (int c = 0; c < node->downcount; c++)
            lm5_graph_send_sig_downstream(node->graph, node, c, signal);
        break;
    case LM5_SIG_ERROR: lm5_node_pass_upstream(node, signal); break;
    case LM5_SIG_START:
    case LM5_SIG_STOP: break;
    default: lm5_graph_log(node->graph, node, LM5_GRAPH_ERROR, "lm5_node_sig_default: got an unknown signal %d\n", signal);
    }
}

}  // namespace

int lm5_node_init(lm5_node_type *node, void *settings, const char *name, const lm5_node_functions_type *functions,
                  const lm5_node_config_type *config)
{
    lm5_node_clear(node);
    node->functions = functions != nullptr ? *functions : lm5_node_functions_initializer;
    node->config = config != nullptr ? *config : lm5_node_config_initializer;
    node->name = strdup(name != nullptr ? name : "");
    if (node->name == nullptr)
        return -1;
    if (node->functions.create_func != nullptr &&
        node->functions.create_func(node, settings, &node->private_data) != 0) {
        free(node->name);
        node->name = nullptr;
        node->private_data = nullptr;
        return -1;
    }
    if (node->private_data == nullptr) {
        lm5_node_generic_type *generic = static_cast<lm5_node_generic_type *>(malloc(sizeof *generic));
        if (generic == nullptr) {
            free(node->name);
            node->name = nullptr;
            return -1;
        }
        generic->graph = nullptr;
        generic->node = node;
        node->private_data = generic;
        node->is_generic = 1;
    }
    return 0;
}

void lm5_node_free(lm5_node_type *node)
{
    if (node->functions.destroy_func != nullptr)
        node->functions.destroy_func(node->private_data);
    if (node->is_generic)
        free(node->private_data);
    node->private_data = nullptr;
    node->is_generic = 0;
    free(node->channel_started);
    node->channel_started = nullptr;
    node->channel_started_len = 0;
    free(node->name);
    node->name = nullptr;
}

int lm5_node_add_to_graph(lm5_node_type *node, lm5_graph_type *graph, int32_t id)
{
    node->graph = graph;
    node->graph_id = id;
    if (node->is_generic)
        static_cast<lm5_node_generic_type *>(node->private_data)->graph = graph;
    if (node->functions.add_func != nullptr && node->functions.add_func(node->private_data, graph) != 0) {
        node->graph = nullptr;
        node->graph_id = -1;
        if (node->is_generic)
            static_cast<lm5_node_generic_type *>(node->private_data)->graph = nullptr;
        return -1;
    }
    if (node->wrapped_node != nullptr && lm5_node_add_to_graph(node->wrapped_node, graph, id) != 0) {
        lm5_node_leave(node, false);
        return -1;
    }
    return 0;
}

void lm5_node_remove_from_graph(lm5_node_type *node)
{
    lm5_node_leave(node, true);
}

int lm5_node_set_up_connection(lm5_node_type *node, int channel, const char *connection_name)
{
    if (node->config.max_up >= 0 && channel + 1 > node->config.max_up)
        return -2;
    node->upcount++;
    if (node->functions.connect_func != nullptr) {
        int result = node->functions.connect_func(node->private_data, LM5_NODE_CONNECT_UP, channel, connection_name);
        if (result != 0)
            return result;
    }
    if (node->wrapped_node != nullptr)
        return lm5_node_set_up_connection(node->wrapped_node, channel, connection_name);
    return 0;
}

int lm5_node_set_down_connection(lm5_node_type *node, int channel, const char *connection_name)
{
    if (node->config.max_down >= 0 && channel + 1 > node->config.max_down)
        return -2;
    node->downcount++;
    if (node->functions.connect_func != nullptr) {
        int result = node->functions.connect_func(node->private_data, LM5_NODE_CONNECT_DOWN, channel, connection_name);
        if (result != 0)
            return result;
    }
    if (node->wrapped_node != nullptr)
        return lm5_node_set_down_connection(node->wrapped_node, channel, connection_name);
    return 0;
}

int lm5_node_run_handle_packet(lm5_node_type *node, lm5_packet_type *packet, int channel)
{
    int result = 0;
    bool handled = false;
    if (node->functions.packet_handler_func != nullptr) {
        result = node->functions.packet_handler_func(node->private_data, packet);
        handled = true;
    } else if (node->functions.packet_handler2_func != nullptr) {
        result = node->functions.packet_handler2_func(node->private_data, packet, channel);
        handled = true;
    }
    if (node->wrapped_node != nullptr) {
        // The inner node sees a packet only after the outer node took it.
        if (result == 0)
            result = lm5_node_run_handle_packet(node->wrapped_node, packet, channel);
        return result;
    }
    if (handled)
        return result;
    if (node->downcount == 0)
        return 0;
    return lm5_graph_send_packet(node->graph, node, packet, 0);
}

int lm5_node_run_start(lm5_node_type *node)
{
    const lm5_node_config_type &c = node->config;
    const char *violation = nullptr;
    if (c.max_up >= 0 && node->upcount > c.max_up)
        violation = "lm5_node_run_start: node has too many up connections\n";
    else if (node->upcount < c.min_up)
        violation = "lm5_node_run_start: node has too few up connections\n";
    else if (c.max_down >= 0 && node->downcount > c.max_down)
        violation = "lm5_node_run_start: node has too many down connections\n";
    else if (node->downcount < c.min_down)
        violation = "lm5_node_run_start: node has too few down connections\n";
    else if (node->functions.packet_handler_func == nullptr && node->functions.packet_handler2_func == nullptr &&
             node->wrapped_node == nullptr && node->downcount >= 2)
        violation = "lm5_node_run_start: no packet handler defined but multiple downstream nodes\n";
    if (violation != nullptr) {
        lm5_graph_log(node->graph, node, LM5_GRAPH_ERROR, "%s", violation);
        return -1;
    }
    node->stopping.store(0);
    if (node->functions.start_func != nullptr) {
        int result = node->functions.start_func(node->private_data);
        if (result != 0)
            return result;
    }
    if (node->wrapped_node != nullptr) {
        int result = lm5_node_run_start(node->wrapped_node);
        if (result != 0) {
            if (node->functions.stop_func != nullptr)
                node->functions.stop_func(node->private_data);
            return result;
        }
    }
    return 0;
}

void lm5_node_run_stop(lm5_node_type *node)
{
    lm5_node_mark_stopping(node, 1);
    lm5_node_wake_senders(node->graph);
    if (node->wrapped_node != nullptr)
        lm5_node_run_stop(node->wrapped_node);
    if (node->functions.stop_func != nullptr)
        node->functions.stop_func(node->private_data);
}

void lm5_node_run_flush(lm5_node_type *node)
{
    if (node->functions.flush_func != nullptr)
        node->functions.flush_func(node->private_data);
    if (node->wrapped_node != nullptr)
        lm5_node_run_flush(node->wrapped_node);
}

void *lm5_node_get_stats(lm5_node_type *node)
{
    if (node->functions.stats_func != nullptr)
        return node->functions.stats_func(node->private_data);
    if (node->wrapped_node != nullptr)
        return lm5_node_get_stats(node->wrapped_node);
    return nullptr;
}

int lm5_node_run_config_dump(lm5_node_type *node, char **text)
{
    if (node->functions.config_dump_func == nullptr)
        return -3;
    return node->functions.config_dump_func(node->private_data, text);
}

void lm5_node_wrapper(lm5_node_type *outer, lm5_node_type *inner)
{
    outer->wrapped_node = inner;
    inner->parent_node = outer;
}

int lm5_node_is_ancestor(const lm5_node_type *outer, const lm5_node_type *node)
{
    for (const lm5_node_type *n = outer->wrapped_node; n != nullptr; n = n->wrapped_node) {
        if (n == node)
            return 1;
    }
    return 0;
}

int lm5_node_has_autostart_ancestor(const lm5_node_type *node)
{
    for (const lm5_node_type *n = node->parent_node; n != nullptr; n = n->parent_node) {
        if (n->config.auto_start > 0)
            return 1;
    }
    return 0;
}

int lm5_node_is_stopping(const lm5_node_type *node)
{
    for (const lm5_node_type *n = node; n != nullptr; n = n->parent_node) {
        if (n->stopping.load())
            return 1;
    }
    return 0;
}

int lm5_node_channel_started_resize(lm5_node_type *node, int channel)
{
    if (channel < 0)
        return -1;
    if (channel < node->channel_started_len)
        return 0;
    int32_t len = (channel / LM5_NODE_DOWN_CHUNK_SIZE + 1) * LM5_NODE_DOWN_CHUNK_SIZE;
    int32_t *table = static_cast<int32_t *>(realloc(node->channel_started, sizeof(int32_t) * static_cast<size_t>(len)));
    if (table == nullptr)
        return -1;
    for (int32_t i = node->channel_started_len; i < len; i++)
        table[i] = 0;
    node->channel_started = table;
    node->channel_started_len = len;
    return 0;
}

void lm5_node_run_signal_handler(lm5_node_type *node, int channel, int signal)
{
    if (signal == LM5_SIG_START || signal == LM5_SIG_STOP) {
        if (lm5_node_channel_started_resize(node, channel) != 0)
            return;
        int32_t count = node->channel_started_count.load();
        int auto_start = node->config.auto_start;
        bool pass = false;
        if (signal == LM5_SIG_START && node->channel_started[channel] == 0) {
            node->channel_started[channel] = 1;
            node->channel_started_count.store(count + 1);
            pass = (auto_start == 1 && count == 0) || (auto_start == 2 && count + 1 == node->downcount);
        } else if (signal == LM5_SIG_STOP && node->channel_started[channel] == 1) {
            node->channel_started[channel] = 0;
            node->channel_started_count.store(count - 1);
            pass = (auto_start == 1 && count == 1) || (auto_start == 2 && count == node->downcount);
        }
        if (pass && !lm5_node_has_autostart_ancestor(node))
            lm5_node_pass_upstream(node, signal);
    }
    void (*slot)(void *, int, int) = lm5_node_sig_slot(node->functions, signal);
    if (slot != nullptr)
        slot(node->private_data, channel, signal);
    else if (signal > LM5_SIG_ERROR)
        lm5_graph_log(node->graph, node, LM5_GRAPH_ERROR, "lm5_node_run_sig_handler: got an unknown signal %d\n", signal);
    if (slot == nullptr && node->wrapped_node == nullptr)
        lm5_node_sig_default(node, channel, signal);
    if (node->wrapped_node != nullptr)
        lm5_node_run_signal_handler(node->wrapped_node, channel, signal);
}
