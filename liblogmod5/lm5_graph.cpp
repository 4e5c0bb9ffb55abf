// The log routing graph: nodes and channels, the send token, signal delivery and the graph's
// diagnostic output. Only the token holder runs handlers, packet or signal, so the handlers of
// one graph never overlap; no handler runs with next_send_lock or update_lock held.
#include "lm5_graph.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

namespace {

// Holds the token while a thread that found the graph idle delivers queued signals.
lm5_node_type lm5_graph_signal_token;

std::string lm5_graph_format(const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int len = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (len < 0)
        return std::string();
    if (static_cast<size_t>(len) < sizeof small)
        return std::string(small, static_cast<size_t>(len));
    std::string text(static_cast<size_t>(len), '\0');
    vsnprintf(text.data(), text.size() + 1, format, ap);
    return text;
}

// With next_send_lock held and the token this thread's: delivers every queued record, then
// frees the token. The last look at the queue is made under the lock, so a record queued by a
// thread that saw the token held is never stranded.
void lm5_graph_drain_and_release(lm5_graph_type *graph, std::unique_lock<std::mutex> &lock)
{
    while (!lm5_signal_queue_empty(&graph->sig_queue)) {
        lock.unlock();
        lm5_signal_process_queue(&graph->sig_queue);
        lock.lock();
    }
    graph->next_send_node = nullptr;
    graph->next_send_thread = std::thread::id();
    lock.unlock();
    graph->next_send_node_cond.notify_one();
}

// Delivers the queue when the graph is idle; otherwise the token holder delivers it.
void lm5_graph_deliver_signals(lm5_graph_type *graph)
{
    std::unique_lock<std::mutex> lock(graph->next_send_lock);
    if (graph->next_send_node != nullptr)
        return;
    graph->next_send_node = &lm5_graph_signal_token;
    graph->next_send_thread = std::this_thread::get_id();
    lm5_graph_drain_and_release(graph, lock);
}

// The end of one hop: inside a handler the token goes back to whoever held it before; the
// outermost send delivers what was queued and frees it.
void lm5_graph_send_end(lm5_graph_type *graph, lm5_node_type *holder)
{
    std::unique_lock<std::mutex> lock(graph->next_send_lock);
    if (graph->packet_in_transit.load() > 0) {
        graph->next_send_node = holder;
        return;
    }
    lm5_graph_drain_and_release(graph, lock);
}

int32_t lm5_graph_lookup(lm5_graph_type *graph, const char *name)
{
    auto found = graph->node_names.find(name != nullptr ? name : "");
    return found != graph->node_names.end() ? found->second : 0;
}

int32_t lm5_graph_conn_at(const int32_t *array, int32_t length, int channel)
{
    if (channel < 0 || channel >= length)
        return -1;
    return array[channel];
}

int lm5_graph_send(lm5_graph_type *graph, lm5_node_type *sender, lm5_packet_type *packet, int channel, bool blocking)
{
    while (!graph->ready_for_action.load()) {
        if (blocking && lm5_node_is_stopping(sender))
            return -2;
        std::unique_lock<std::mutex> lock(graph->next_send_lock);
        if (!graph->ready_for_action.load())
            graph->next_send_node_cond.wait_for(lock, std::chrono::seconds(1));
    }
    std::unique_lock<std::mutex> lock(graph->next_send_lock, std::defer_lock);
    try {
        lock.lock();
    } catch (...) {
        lm5_graph_log(graph, sender, LM5_GRAPH_ERROR, "lm5_graph_send_packet: cant get lock\n");
        return -4;
    }
    if (blocking) {
        for (;;) {
            if (lm5_node_is_stopping(sender)) {
                bool idle = graph->next_send_node == nullptr;
                lock.unlock();
                // This waiter may have taken the wake-up meant for the next one.
                if (idle)
                    graph->next_send_node_cond.notify_one();
                return -2;
            }
            if (graph->next_send_node == nullptr)
                break;
            graph->next_send_node_cond.wait(lock);
        }
    }
    std::shared_lock<std::shared_mutex> update(graph->update_lock);
    lm5_node_type *holder = graph->next_send_node;
    bool authorized = holder == nullptr || ((holder == sender || lm5_node_is_ancestor(holder, sender)) &&
                                            graph->next_send_thread == std::this_thread::get_id());
    if (!authorized) {
        update.unlock();
        lock.unlock();
        lm5_graph_log(graph, sender, LM5_GRAPH_ERROR, "lm5_graph_send_packet: '%s' not authorized to send\n",
                      sender->name);
        return -2;
    }
    int32_t down = -1;
    if (sender->graph == graph && sender->graph_id >= 0 && sender->graph_id < graph->nodes_count.load())
        down = lm5_graph_connections_get_down_id(graph, sender->graph_id, channel);
    if (down < 0) {
        update.unlock();
        lock.unlock();
        lm5_graph_log(graph, sender, LM5_GRAPH_ERROR, "lm5_graph_send_packet: '%s' error getting down id\n",
                      sender->name);
        return -4;
    }
    lm5_node_type *receiver = graph->nodes[down];
    const lm5_graph_conns_type &conns = graph->connections[down];
    int up = lm5_graph_search_int_array(conns.upstream, conns.upstream_len, sender->graph_id);
    int32_t hop_limit = graph->nodes_count.load();
    graph->next_send_node = receiver;
    graph->next_send_thread = std::this_thread::get_id();
    update.unlock();
    lock.unlock();

    if (graph->packet_in_transit.load() >= hop_limit) {
        lm5_graph_log(graph, sender, LM5_GRAPH_ERROR, "lm5_graph_send_packet: '%s' packet trip length exceeded\n",
                      sender->name);
        lm5_graph_send_end(graph, holder);
        return -3;
    }
    lm5_signal_process_queue(&graph->sig_queue);
    graph->packet_in_transit.fetch_add(1);
    int result = lm5_node_run_handle_packet(receiver, packet, up);
    graph->packet_in_transit.fetch_sub(1);
    lm5_graph_send_end(graph, holder);
    return result;
}

int lm5_graph_send_sig(lm5_graph_type *graph, lm5_node_type *node, int channel, int signal, bool upstream)
{
    if (graph == nullptr || node == nullptr)
        return -1;
    {
        std::shared_lock<std::shared_mutex> update(graph->update_lock);
        int32_t id = node->graph_id;
        if (node->graph != graph || id < 0 || id >= graph->nodes_count.load())
            return -1;
        const lm5_graph_conns_type &own = graph->connections[id];
        int32_t peer;
        int peer_channel;
        if (upstream) {
            peer = lm5_graph_conn_at(own.upstream, own.upstream_len, channel);
            if (peer < 0)
                return -1;
            const lm5_graph_conns_type &theirs = graph->connections[peer];
            peer_channel = lm5_graph_search_int_array(theirs.downstream, theirs.downstream_len, id);
        } else {
            peer = lm5_graph_conn_at(own.downstream, own.downstream_len, channel);
            if (peer < 0)
                return -1;
            const lm5_graph_conns_type &theirs = graph->connections[peer];
            peer_channel = lm5_graph_search_int_array(theirs.upstream, theirs.upstream_len, id);
        }
        if (lm5_signal_queue_add(&graph->sig_queue, graph->nodes[peer], signal, peer_channel) != 0)
            return -1;
    }
    lm5_graph_deliver_signals(graph);
    return 0;
}

}  // namespace

int lm5_graph_init(lm5_graph_type *graph, lm5_graph_log_func log_func, void *context)
{
    graph->log_func = log_func;
    graph->log_func_context = context;
    graph->nodes = static_cast<lm5_node_type **>(calloc(LM5_GRAPH_CHUNK_SIZE, sizeof(lm5_node_type *)));
    graph->connections = static_cast<lm5_graph_conns_type *>(calloc(LM5_GRAPH_CHUNK_SIZE, sizeof(lm5_graph_conns_type)));
    if (graph->nodes == nullptr || graph->connections == nullptr) {
        free(graph->nodes);
        free(graph->connections);
        graph->nodes = nullptr;
        graph->connections = nullptr;
        return -1;
    }
    graph->nodes_len = LM5_GRAPH_CHUNK_SIZE;
    graph->nodes_count.store(0);
    graph->nodes_started.store(0);
    graph->node_names.clear();
    lm5_signal_init_queue(&graph->sig_queue);
    graph->packet_in_transit.store(0);
    graph->ready_for_action.store(0);
    graph->next_send_node = nullptr;
    graph->next_send_thread = std::thread::id();
    return 0;
}

void lm5_graph_destroy(lm5_graph_type *graph)
{
    int32_t count = graph->nodes_count.load();
    int32_t started = graph->nodes_started.load();
    for (int32_t id = 0; id < started && id < count; id++)
        lm5_node_run_stop(graph->nodes[id]);
    for (int32_t id = 0; id < count; id++)
        lm5_node_remove_from_graph(graph->nodes[id]);
    std::unique_lock<std::shared_mutex> update(graph->update_lock);
    for (int32_t id = 0; id < graph->nodes_len && graph->connections != nullptr; id++) {
        free(graph->connections[id].upstream);
        free(graph->connections[id].downstream);
    }
    free(graph->connections);
    free(graph->nodes);
    graph->connections = nullptr;
    graph->nodes = nullptr;
    graph->nodes_len = 0;
    graph->nodes_count.store(0);
    graph->nodes_started.store(0);
    graph->node_names.clear();
    lm5_signal_destroy_queue(&graph->sig_queue);
    graph->ready_for_action.store(0);
}

int lm5_graph_add_node(lm5_graph_type *graph, lm5_node_type *node)
{
    const char *failure = nullptr;
    int32_t id;
    {
        std::unique_lock<std::shared_mutex> update(graph->update_lock);
        id = graph->nodes_count.load();
        if (lm5_graph_lookup(graph, node->name) != 0) {
            failure = "lm5_graph_add_node: we already have a node with that name\n";
        } else if (id >= graph->nodes_len) {
            int32_t len = graph->nodes_len + LM5_GRAPH_CHUNK_SIZE;
            auto *nodes = static_cast<lm5_node_type **>(realloc(graph->nodes, sizeof(lm5_node_type *) * static_cast<size_t>(len)));
            if (nodes == nullptr) {
                failure = "lm5_graph_add_node: memory error 2\n";
            } else {
                graph->nodes = nodes;
                auto *conns = static_cast<lm5_graph_conns_type *>(
                    realloc(graph->connections, sizeof(lm5_graph_conns_type) * static_cast<size_t>(len)));
                if (conns == nullptr) {
                    failure = "lm5_graph_add_node: memory error 3\n";
                } else {
                    memset(conns + graph->nodes_len, 0, sizeof(lm5_graph_conns_type) * LM5_GRAPH_CHUNK_SIZE);
                    memset(nodes + graph->nodes_len, 0, sizeof(lm5_node_type *) * LM5_GRAPH_CHUNK_SIZE);
                    graph->connections = conns;
                    graph->nodes_len = len;
                }
            }
        }
        if (failure == nullptr) {
            try {
                graph->node_names.emplace(node->name, id + 1);
            } catch (...) {
                failure = "lm5_graph_add_node: cant insert\n";
            }
        }
        if (failure == nullptr) {
            graph->nodes[id] = node;
            lm5_graph_conns_type &conns = graph->connections[id];
            free(conns.upstream);
            free(conns.downstream);
            conns = lm5_graph_conns_type{nullptr, 0, nullptr, 0};
        }
    }
    if (failure != nullptr) {
        lm5_graph_log(graph, node, LM5_GRAPH_ERROR, "%s", failure);
        return -1;
    }
    if (lm5_node_add_to_graph(node, graph, id) != 0) {
        {
            std::unique_lock<std::shared_mutex> update(graph->update_lock);
            graph->node_names.erase(node->name);
            graph->nodes[id] = nullptr;
        }
        lm5_graph_log(graph, node, LM5_GRAPH_ERROR, "lm5_graph_add_node: node's add function returned error\n");
        return -1;
    }
    std::unique_lock<std::shared_mutex> update(graph->update_lock);
    graph->nodes_count.store(id + 1);
    return 0;
}

int lm5_graph_set_connection(lm5_graph_type *graph, const char *upstream, const char *downstream,
                             const char *connection_name)
{
    int32_t up_id, down_id;
    {
        std::shared_lock<std::shared_mutex> update(graph->update_lock);
        up_id = lm5_graph_lookup(graph, upstream) - 1;
        down_id = lm5_graph_lookup(graph, downstream) - 1;
    }
    if (up_id < 0 || down_id < 0) {
        lm5_graph_log(graph, nullptr, LM5_GRAPH_ERROR, "lm5_graph_set_connection: no such node in graph '%s'\n",
                      up_id < 0 ? (upstream != nullptr ? upstream : "") : downstream);
        return -1;
    }
    if (up_id == down_id) {
        lm5_graph_log(graph, nullptr, LM5_GRAPH_ERROR, "lm5_graph_set_connection: invalid connection '%s'->'%s'\n",
                      upstream, downstream);
        return -1;
    }
    const char *failure = nullptr;
    int up_channel = 0, down_channel = 0;
    lm5_node_type *up_node, *down_node;
    {
        std::unique_lock<std::shared_mutex> update(graph->update_lock);
        lm5_graph_conns_type &from = graph->connections[up_id];
        lm5_graph_conns_type &to = graph->connections[down_id];
        up_node = graph->nodes[up_id];
        down_node = graph->nodes[down_id];
        if (lm5_graph_search_int_array(from.downstream, from.downstream_len, down_id) >= 0) {
            update.unlock();
            lm5_graph_log(graph, nullptr, LM5_GRAPH_ERROR,
                          "lm5_graph_set_connection: connection '%s'->'%s' already exists\n", upstream, downstream);
            return -1;
        }
        if (lm5_graph_connections_resize(&from.downstream, from.downstream_len + 1) != 0)
            failure = "lm5_graph_set_connection: memory error\n";
        else if (lm5_graph_connections_resize(&to.upstream, to.upstream_len + 1) != 0)
            failure = "lm5_graph_set_connection: memory error 2\n";
        if (failure == nullptr) {
            // Visible to senders before the nodes learn of it: a node that routes by what its
            // connect hook recorded (a multi-writer growing on reload) may send on the channel
            // at once.
            from.downstream[from.downstream_len] = down_id;
            to.upstream[to.upstream_len] = up_id;
            up_channel = to.upstream_len;
            down_channel = from.downstream_len;
            from.downstream_len++;
            to.upstream_len++;
        }
    }
    if (failure != nullptr) {
        lm5_graph_log(graph, nullptr, LM5_GRAPH_ERROR, "%s", failure);
        return -1;
    }
    // Only the loading thread adds connections, so the refused one is still the last of both.
    auto withdraw = [&]() {
        std::unique_lock<std::shared_mutex> update(graph->update_lock);
        graph->connections[up_id].downstream_len--;
        graph->connections[down_id].upstream_len--;
    };
    int result = lm5_node_set_up_connection(down_node, up_channel, connection_name);
    if (result != 0) {
        withdraw();
        if (result == -1)
            lm5_graph_log(graph, down_node, LM5_GRAPH_ERROR, "lm5_graph_finalize: error setting up connections\n");
        else if (result == -2)
            lm5_graph_log(graph, down_node, LM5_GRAPH_ERROR, "lm5_graph_finalize: node has wrong number of up connections\n");
        return -1;
    }
    result = lm5_node_set_down_connection(up_node, down_channel, connection_name);
    if (result != 0) {
        withdraw();
        if (result == -1)
            lm5_graph_log(graph, up_node, LM5_GRAPH_ERROR, "lm5_graph_finalize: error setting down connections\n");
        else if (result == -2)
            lm5_graph_log(graph, up_node, LM5_GRAPH_ERROR, "lm5_graph_finalize: node has wrong number of down connections\n");
        return -1;
    }
    return 0;
}

int lm5_graph_finalize(lm5_graph_type *graph)
{
    graph->nodes_started.store(0);
    int32_t count = graph->nodes_count.load();
    for (int32_t id = 0; id < count; id++) {
        lm5_node_type *node;
        {
            std::shared_lock<std::shared_mutex> update(graph->update_lock);
            node = graph->nodes[id];
        }
        if (lm5_node_run_start(node) != 0) {
            lm5_graph_log(graph, node, LM5_GRAPH_ERROR, "lm5_graph_finalize: error in node start\n");
            return -1;
        }
        graph->nodes_started.fetch_add(1);
    }
    graph->ready_for_action.store(1);
    lm5_graph_deliver_signals(graph);
    return 0;
}

int lm5_graph_start_node(lm5_graph_type *graph, const char *name)
{
    int32_t id;
    lm5_node_type *node = nullptr;
    {
        std::shared_lock<std::shared_mutex> update(graph->update_lock);
        id = lm5_graph_lookup(graph, name) - 1;
        if (id >= 0)
            node = graph->nodes[id];
    }
    if (node == nullptr) {
        lm5_graph_log(graph, nullptr, LM5_GRAPH_ERROR, "lm5_graph_start_node: no such node in graph '%s'\n",
                      name != nullptr ? name : "");
        return -1;
    }
    if (id < graph->nodes_started.load()) {
        lm5_graph_log(graph, node, LM5_GRAPH_ERROR, "lm5_graph_start_node: the node is already started\n");
        return 0;
    }
    if (lm5_node_run_start(node) != 0) {
        lm5_graph_log(graph, node, LM5_GRAPH_ERROR, "lm5_graph_start_node: error in node start\n");
        return -1;
    }
    graph->nodes_started.fetch_add(1);
    return 0;
}

int lm5_graph_flush(lm5_graph_type *graph)
{
    int32_t count = graph->nodes_count.load();
    for (int32_t id = 0; id < count; id++)
        lm5_node_run_flush(graph->nodes[id]);
    return count;
}

int lm5_graph_has_node(lm5_graph_type *graph, const char *name)
{
    std::shared_lock<std::shared_mutex> update(graph->update_lock);
    return lm5_graph_lookup(graph, name) != 0 ? 1 : 0;
}

int lm5_graph_send_packet(lm5_graph_type *graph, lm5_node_type *node, lm5_packet_type *packet, int channel)
{
    return lm5_graph_send(graph, node, packet, channel, false);
}

int lm5_graph_send_packet_blocking(lm5_graph_type *graph, lm5_node_type *node, lm5_packet_type *packet, int channel)
{
    return lm5_graph_send(graph, node, packet, channel, true);
}

int lm5_graph_free_packet(lm5_graph_type *graph, lm5_node_type *node, lm5_packet_type *packet)
{
    (void)graph;
    (void)node;
    lm5_packet_free(packet);
    return 0;
}

int lm5_graph_send_sig_upstream(lm5_graph_type *graph, lm5_node_type *node, int channel, int signal)
{
    return lm5_graph_send_sig(graph, node, channel, signal, true);
}

int lm5_graph_send_sig_downstream(lm5_graph_type *graph, lm5_node_type *node, int channel, int signal)
{
    return lm5_graph_send_sig(graph, node, channel, signal, false);
}

int32_t lm5_graph_connections_get_down_id(lm5_graph_type *graph, int32_t node_id, int channel)
{
    const lm5_graph_conns_type &conns = graph->connections[node_id];
    return lm5_graph_conn_at(conns.downstream, conns.downstream_len, channel);
}

int32_t lm5_graph_connections_get_up_id(lm5_graph_type *graph, int32_t node_id, int channel)
{
    const lm5_graph_conns_type &conns = graph->connections[node_id];
    return lm5_graph_conn_at(conns.upstream, conns.upstream_len, channel);
}

int lm5_graph_search_int_array(const int32_t *array, int32_t length, int32_t value)
{
    for (int32_t i = 0; i < length; i++) {
        if (array[i] == value)
            return i;
    }
    return -1;
}

int lm5_graph_connections_resize(int32_t **array, int32_t new_length)
{
    if (new_length < 0)
        return -1;
    int32_t room = (new_length + LM5_GRAPH_CHUNK_SIZE - 1) / LM5_GRAPH_CHUNK_SIZE * LM5_GRAPH_CHUNK_SIZE;
    if (room == 0)
        room = LM5_GRAPH_CHUNK_SIZE;
    auto *grown = static_cast<int32_t *>(realloc(*array, sizeof(int32_t) * static_cast<size_t>(room)));
    if (grown == nullptr)
        return -1;
    *array = grown;
    return 0;
}

int lm5_graph_log(lm5_graph_type *graph, lm5_node_type *node, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int result = lm5_graph_log_va(graph, node, level, format, ap);
    va_end(ap);
    return result;
}

int lm5_graph_log_va(lm5_graph_type *graph, lm5_node_type *node, int level, const char *format, va_list ap)
{
    if (graph != nullptr && graph->log_func != nullptr)
        return graph->log_func(graph->log_func_context, node, level, format, ap);
    std::string line;
    try {
        if (node != nullptr && node->name != nullptr)
            line = std::string(node->name) + ": ";
        line += lm5_graph_format(format, ap);
    } catch (...) {
        fputs("lm5_graph_log: out of memory\n", stderr);
        return -1;
    }
    FILE *out = level == LM5_GRAPH_MESSAGE ? stdout : stderr;
    return static_cast<int>(fwrite(line.data(), 1, line.size(), out));
}
