// The request logger's log graph back end: owns the process's one graph, its entry nodes and
// every declared node, the node-type and macro registries, and the two SNMP statistics tasks
// (through the daemon nodes). Built in the loading thread, driven by the logger thread, grown
// by reloads in the configuration thread and switched by remote administration.
#include "logger_logmod5.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "config.h"
#include "lm5_daemon_nodes.h"
#include "lm5_hash_nodes.h"
#include "qxlog.h"

logger_logmod5_type logger_logmod5_globals;
// Set to 1 as soon as startup_build has finalized the graph, and back to 0 in terminate before
// anything is torn down. While it is 0 the process, flush, dump and toggle calls return without
// touching the graph; while it is 1 the two registries accept no new types.
std::atomic<int> logger_logmod5_initialized{0};

namespace {

const char kConnect[] = "logger_logmod5_connect";
const char kEntry[] = "lm5_entry";
const char kEntryRemote[] = "lm5_entry_remote";
// Shared by the type table and logger_logmod5_remote_enable_toggle, which finds its nodes by
// comparing this text.
const char kTcpClient[] = "lm5_tcpclient";

// The row order is the order in which nodes are declared, and g.node_types stores row indices into
// the copy of this table. The size is written out, so it has to change with the rows: a larger
// number would leave rows with a null type name at the end. The two entry types are missing on
// purpose, as they are built apart from the declared nodes.
const logger_logmod5_nodedecl_type logger_logmod5_default_nodetypes[26] = {
    {"lm5_group_hash", qxd_lm5_hash_nodes_grp_init},
    {"lm5_ip_hash", qxd_lm5_hash_nodes_ip_init},
    {"lm5_username_hash", qxd_lm5_hash_nodes_username_init},
    {"lm5_denied_hash", qxd_lm5_hash_nodes_denied_init},
    {"lm5_url_hash", qxd_lm5_hash_nodes_url_init},
    {"lm5_type_hash", qxd_lm5_hash_nodes_type_init},
    {"lm5_group_filter", qxd_lm5_hash_nodes_grp_filter_init},
    {"lm5_ip_filter", qxd_lm5_hash_nodes_ip_filter_init},
    {"lm5_username_filter", qxd_lm5_hash_nodes_username_filter_init},
    {"lm5_denied_filter", qxd_lm5_hash_nodes_denied_filter_init},
    {"lm5_url_filter", qxd_lm5_hash_nodes_url_filter_init},
    {"lm5_type_filter", qxd_lm5_hash_nodes_type_filter_init},
    {"lm5_category_filter", qxd_lm5_hash_nodes_category_filter_init},
    {"lm5_group_multiwriter", qxd_lm5_hash_nodes_grp_multiwriter_init},
    {"lm5_tag_multiwriter", qxd_lm5_hash_nodes_tag_multiwriter_init},
    {"lm5_type_multiwriter", qxd_lm5_hash_nodes_type_multiwriter_init},
    {"lm5_diskwriter", qxd_lm5_nodes_log_writer_factory},
    {"lm5_syslog", qxd_lm5_nodes_syslog_factory},
    {"lm5_disk_queue", qxd_lm5_nodes_log_disk_queue_factory},
    {kTcpClient, qxd_lm5_nodes_log_tcp_send_factory},
    {"lm5_failover", qxd_lm5_nodes_failover_factory},
    {"lm5_devnull", qxd_lm5_nodes_devnull_factory},
    {"lm5_mirror", qxd_lm5_nodes_mirror_factory},
    {"lm5_lb_rr", qxd_lm5_nodes_lb_rr_factory},
    {"lm5_lb_size", qxd_lm5_nodes_lb_size_factory},
    {"lm5_timer", qxd_lm5_nodes_timer_factory},
};

// Written only during the first configuration load, before other threads use them.
std::vector<logger_logmod5_nodedecl_type> *logger_logmod5_nodetypes_rows = nullptr;
// Has no built-in rows, so unlike the node types it needs no creation on first use.
std::vector<logger_logmod5_macrodecl_type> logger_logmod5_macros;

// The value tokens of occurrence n of a key (key first), or none.
char **line_tokens(configuration *config, const char *key, int n, int *count)
{
    *count = 0;
    return config_parse_tokens_index(config, key, count, n);
}

// For nodes made with new in declare_nodes. The two entry nodes are members of the globals and get
// lm5_node_free alone, never this.
void free_node(lm5_node_type *node)
{
    lm5_node_free(node);
    delete node;
}

// Used at shutdown, once the graph that refers to the nodes is destroyed. Both lists are cleared
// together because node_types[i] belongs to nodes[i].
void free_declared_nodes(logger_logmod5_type &g)
{
    std::lock_guard<std::mutex> hold(g.nodes_lock);
    for (lm5_node_type *node : g.nodes)
        free_node(node);
    g.nodes.clear();
    g.node_types.clear();
}

// Undoes a failed start-up, last declared node first. With three nodes the loop visits 2, 1, 0;
// the test comes before the decrement takes effect, so the unsigned index is right for an empty
// list too.
void free_declared_nodes_backwards(logger_logmod5_type &g)
{
    std::lock_guard<std::mutex> hold(g.nodes_lock);
    for (size_t i = g.nodes.size(); i-- > 0;)
        free_node(g.nodes[i]);
    g.nodes.clear();
    g.node_types.clear();
}

// Algorithms of declaring one node: -1 with a message, or the factory's result.
int logger_logmod5_config_node(configuration *config, lm5_node_type *node, const char *type_name, int occurrence,
                               logger_logmod5_factory_func factory)
{
    int count = 0;
    char **tokens = line_tokens(config, type_name, occurrence, &count);
    if (tokens == nullptr) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5_config_node: cant find occurence %d of %s\n", occurrence, type_name);
        return -1;
    }
    // The count includes the key: "lm5_diskwriter disk" gives 2 tokens, with the node name in
    // tokens[1].
    if (count != 2 || tokens[1] == nullptr || tokens[1][0] == '\0') {
        qxlog_send(QXLOG_ERROR,
                   "logger_logmod5_config_node: occurence %d of %s invalid setting.  Expect one value (a node name)\n",
                   occurrence, type_name);
        return -1;
    }
    // Any result but 0 counts as failure with the callers, which then do not call lm5_node_free on
    // this node. A factory that fails must therefore have released what it took.
    return factory(node, tokens[1], config);
}

// A node name declared by a line whose type nobody registered (a typo of a type name): the
// line is named, or the load would fail with lines about the node name only.
void report_unknown_type(configuration *config, const char *name)
{
    auto known = [](const std::string &key) {
        // The entry types are not in the registry, so they are named here. A key with "->" is a
        // setting of one node, such as "disk->max_file_size", and declares nothing.
        if (key == kEntry || key == kEntryRemote || key.find("->") != std::string::npos)
            return true;
        for (const logger_logmod5_nodedecl_type &row : logger_logmod5_nodetypes())
            if (key == row.type_name)
                return true;
        for (const logger_logmod5_macrodecl_type &row : logger_logmod5_macrotypes())
            if (key == row.macro_type)
                return true;
        return false;
    };
    for (const std::string &key : config_configuration_keys(config, "lm5_")) {
        if (known(key))
            continue;
        int lines = logger_logmod5_config_count(config, key.c_str());
        for (int n = 0; n < lines; n++) {
            int count = 0;
            char **tokens = config_parse_tokens_index(config, key.c_str(), &count, n);
            // For example "lm5_diskwritr disk" together with a connect line to disk: the key is
            // not known, its value matches the missing name, and the message shows the mistyped
            // key.
            if (tokens != nullptr && count >= 2 && strcmp(tokens[1], name) == 0)
                qxlog_send(QXLOG_ERROR, "logger_logmod5: node '%s' is declared with the unknown node type '%s'\n",
                           name, key.c_str());
        }
    }
}

// Makes the connect lines of the store; their canonical texts go to *texts.
int logger_logmod5_config_connections(configuration *config, lm5_graph_type *graph, std::vector<std::string> *texts)
{
    int lines = logger_logmod5_config_count(config, kConnect);
    std::vector<std::string> made;
    made.reserve(static_cast<size_t>(lines));
    for (int i = 0; i < lines; i++) {
        int count = 0;
        char **tokens = line_tokens(config, kConnect, i, &count);
        // Three tokens are the key and two node names, four add a connection name.
        // "logger_logmod5_connect entry disk" has three, so the connection name is passed on as
        // null. The messages here count occurrences from 1, those of logger_logmod5_config_node
        // from 0.
        if (tokens == nullptr || count < 3 || count > 4 || tokens[1][0] == '\0' || tokens[2][0] == '\0') {
            qxlog_send(QXLOG_ERROR,
                       "logger_logmod5_config_connections: %s occurence %d invalid. Expected two node names and "
                       "connection optional name.\n",
                       kConnect, i + 1);
            return -1;
        }
        const char *connection = count == 4 ? tokens[3] : nullptr;
        if (lm5_graph_set_connection(graph, tokens[1], tokens[2], connection) != 0) {
            qxlog_send(QXLOG_ERROR,
                       "logger_logmod5_config_connections: %s occurence %d invalid.  Are you sure you provided valid "
                       "node names? (%s,%s)\n",
                       kConnect, i + 1, tokens[1], tokens[2]);
            // Only a name the graph does not have can come from a mistyped node type, so names it
            // does have are not looked up.
            for (int end = 1; end <= 2; end++)
                if (!lm5_graph_has_node(graph, tokens[end]))
                    report_unknown_type(config, tokens[end]);
            // Connections made by earlier lines are not taken back here; at start-up the caller
            // destroys the whole graph instead.
            return -1;
        }
        std::string text = std::string(kConnect) + " " + tokens[1] + " " + tokens[2];
        if (connection != nullptr)
            text += std::string(" ") + connection;
        made.push_back(std::move(text));
    }
    // Handed over only when every line succeeded, so a failure leaves the caller's list as it was.
    // Reload passes null and stores nothing.
    if (texts != nullptr)
        *texts = std::move(made);
    return 0;
}

// Runs every registered macro over its lines: at start-up into the configuration itself, on
// reload into the update store.
int expand_macros(int onStartup, configuration *config, QuorvexPolicy *policy, configuration *out)
{
    // Macros run in registration order. At start-up out is config itself, so a macro registered
    // later also sees the lines an earlier one generated. On reload the lines are read from config
    // but written to the update store, so generated lines are not expanded again.
    for (const logger_logmod5_macrodecl_type &macro : logger_logmod5_macros) {
        // Counted once before the loop: lines of the same macro type that an expansion adds
        // meanwhile are not visited.
        int lines = logger_logmod5_config_count(config, macro.macro_type);
        for (int n = 0; n < lines; n++) {
            int count = 0;
            char **tokens = line_tokens(config, macro.macro_type, n, &count);
            if (tokens == nullptr) {
                qxlog_send(QXLOG_ERROR, "logger_logmod5_config_node: cant find occurence %d of %s\n", n,
                           macro.macro_type);
                continue;
            }
            // A macro line without a value still reaches the expansion function, with an empty
            // name instead of a null pointer.
            const char *name = count > 1 ? tokens[1] : "";
            // At start-up the graph is not initialized yet, so the expansion gets null; on reload
            // it gets the running graph.
            if (macro.expansion_func(onStartup, onStartup ? nullptr : &logger_logmod5_globals.graph, name, config,
                                     policy, out) != 0) {
                qxlog_send(QXLOG_ERROR,
                           onStartup ? "logger_logmod5: couldnt expand the macro %s\n"
                                     : "logger_logmod5: couldnt expand a macro %s\n",
                           macro.macro_type);
                return -1;
            }
        }
    }
    return 0;
}

// Entry nodes do not count, because their types are not in the registry. The count is meaningful
// only after the macros have run, since they may generate the declarations.
int declared_node_count(configuration *config)
{
    int total = 0;
    for (const logger_logmod5_nodedecl_type &row : *logger_logmod5_nodetypes_rows)
        total += logger_logmod5_config_count(config, row.type_name);
    return total;
}

// Declares the nodes of every registered type found in `config`, in registry order, appending
// them to the node list. The reload's texts differ from the start-up's.
int declare_nodes(configuration *config, bool reloading)
{
    logger_logmod5_type &g = logger_logmod5_globals;
    const std::vector<logger_logmod5_nodedecl_type> &rows = *logger_logmod5_nodetypes_rows;
    for (size_t type = 0; type < rows.size(); type++) {
        int lines = logger_logmod5_config_count(config, rows[type].type_name);
        for (int n = 0; n < lines; n++) {
            auto *node = new (std::nothrow) lm5_node_type();
            if (node == nullptr) {
                qxlog_send(QXLOG_ERROR, reloading ? "logger_logmod5: could not allocate a node at configuration reloading\n"
                                                  : "logger_logmod5: could not allocate a node\n");
                return -1;
            }
            // A failed node was not yet put on the list, so it is deleted here. Nodes declared
            // before it stay on the list for the caller.
            if (logger_logmod5_config_node(config, node, rows[type].type_name, n, rows[type].factory_func) != 0) {
                delete node;
                qxlog_send(QXLOG_ERROR, reloading
                                            ? "logger_logmod5: couldnt configure/init a node at configuration reloading\n"
                                            : "logger_logmod5: couldnt configure/init a node\n");
                return -1;
            }
            // Held for the two appends only, not while the factory runs. Both belong under one
            // hold: the dump and the remote toggle index the two lists with the same i and must
            // find them equally long.
            std::lock_guard<std::mutex> hold(g.nodes_lock);
            g.nodes.push_back(node);
            // The row index, not the name, is kept, so rows may be appended to the registry but
            // not reordered or removed while nodes exist.
            g.node_types.push_back(static_cast<int>(type));
        }
    }
    return 0;
}

// The disk writers the remote entry node reaches, through any nodes between.
void mark_remote_writers(lm5_graph_type *graph, int32_t from)
{
    // A walk along the downstream connections with a stack. The seen flags end it when the graph
    // has a loop and keep a node reached by two paths from being handled twice. With remote -> lb
    // -> d1, d2 the stack goes {remote}, {lb}, {d1, d2}, and d2 is taken first.
    std::vector<bool> seen(static_cast<size_t>(graph->nodes_len), false);
    std::vector<int32_t> todo{from};
    while (!todo.empty()) {
        int32_t id = todo.back();
        todo.pop_back();
        if (id < 0 || id >= graph->nodes_len || seen[static_cast<size_t>(id)])
            continue;
        seen[static_cast<size_t>(id)] = true;
        // Called for each node reached, whatever its type.
        qxd_lm5_nodes_log_writer_mark_remote(graph->nodes[id]);
        const lm5_graph_conns_type &conns = graph->connections[id];
        // Needs the connect lines to have been made already; before that the walk would end at the
        // entry node.
        todo.insert(todo.end(), conns.downstream, conns.downstream + conns.downstream_len);
    }
}

// Builds in steps that depend on each other: macros, declared nodes, entry nodes, graph,
// connections, finalize. A failure undoes what the earlier steps built and leaves the initialized
// flag at 0.
int startup_build(configuration *config, QuorvexPolicy *policy)
{
    logger_logmod5_type &g = logger_logmod5_globals;
    if (logger_logmod5_nodetypes_init() != 0)
        return -1;
    auto fail = [&]() {
        free_declared_nodes_backwards(g);
        return -1;
    };
    // Comes first because the expansions add declarations and connect lines to the same
    // configuration that is read below.
    if (expand_macros(1, config, policy, config) != 0)
        return fail();
    // Without any declared node the smallest working graph is written into the configuration as
    // three ordinary lines: the entry node feeding one disk writer. The code below then needs no
    // special case.
    if (declared_node_count(config) == 0) {
        config_configuration_add_line(config, "%s", "lm5_entry entry");
        config_configuration_add_line(config, "%s", "lm5_diskwriter disk");
        config_configuration_add_line(config, "%s", "logger_logmod5_connect entry disk");
    }
    if (declare_nodes(config, false) != 0)
        return fail();

    // Local entries have exactly one way into the graph, since logger_logmod5_process sends to
    // this one node.
    if (logger_logmod5_config_count(config, kEntry) != 1) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: module expects exactly one logmod5_entry node\n");
        return fail();
    }
    if (logger_logmod5_config_node(config, &g.entry_node, kEntry, 0, qxd_lm5_nodes_log_sender_factory) != 0) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: module couldnt initialize logmod5_entry node\n");
        return fail();
    }
    int remotes = logger_logmod5_config_count(config, kEntryRemote);
    g.have_remote_entry = remotes > 0 ? 1 : 0;
    // Must be called only after entry_node was built. The remote node is freed only if
    // have_remote_entry says so, which is why the failure paths below clear that flag first when
    // the remote node was not built.
    auto free_entries = [&]() {
        lm5_node_free(&g.entry_node);
        if (g.have_remote_entry)
            lm5_node_free(&g.remote_entry_node);
        g.have_remote_entry = 0;
    };
    if (remotes > 1) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: module expects no more than one logmod5_entry_remote node\n");
        g.have_remote_entry = 0;
        free_entries();
        return fail();
    }
    if (remotes == 1 &&
        logger_logmod5_config_node(config, &g.remote_entry_node, kEntryRemote, 0, qxd_lm5_nodes_log_sender_factory) != 0) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: module couldnt initialize logmod5_entry_remote node\n");
        g.have_remote_entry = 0;
        free_entries();
        return fail();
    }
    // From here on the graph reports through logger_logmod5_qxlog_wrapper, which brings its
    // messages into the process log.
    if (lm5_graph_init(&g.graph, logger_logmod5_qxlog_wrapper, &g) != 0) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: module couldn't initialize graph\n");
        free_entries();
        return fail();
    }
    // The graph goes before the nodes it points to, the same order as in terminate.
    auto fail_graph = [&]() {
        lm5_graph_destroy(&g.graph);
        free_entries();
        return fail();
    };
    if (lm5_graph_add_node(&g.graph, &g.entry_node) != 0 ||
        (g.have_remote_entry && lm5_graph_add_node(&g.graph, &g.remote_entry_node) != 0)) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: couldnt add entry node\n");
        return fail_graph();
    }
    // All nodes have to be in the graph before the connect lines are made, as those refer to nodes
    // by name and fail on an unknown one.
    for (lm5_node_type *node : g.nodes) {
        if (lm5_graph_add_node(&g.graph, node) != 0) {
            qxlog_send(QXLOG_ERROR, "logger_logmod5: couldnt add a node\n");
            return fail_graph();
        }
    }
    if (logger_logmod5_config_connections(config, &g.graph, &g.node_connection_strings) != 0)
        return fail_graph();
    // Done after the connections exist and before the initialized flag lets the first batch in.
    if (g.have_remote_entry)
        mark_remote_writers(&g.graph, g.remote_entry_node.graph_id);
    if (lm5_graph_finalize(&g.graph) != 0) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: error finalizing graph\n");
        // The connection texts were stored by the step before, so this is the one failure that has
        // to clear them.
        g.node_connection_strings.clear();
        return fail_graph();
    }
    // Set only now, since from this point the process calls send entries into the graph.
    logger_logmod5_initialized.store(1);
    qxd_lm5_nodes_log_snmp_activate();
    return 0;
}

// Only adds to the running graph: the nodes and connections that the macros generate into a
// separate store. Lines written directly in the new configuration, and nodes that exist already,
// are not handled here.
int reload(configuration *config, QuorvexPolicy *policy)
{
    logger_logmod5_type &g = logger_logmod5_globals;
    configuration *update = config_configuration_create();
    if (update == nullptr) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: memory error at configuration reload\n");
        return -1;
    }
    // Macros write generated lines into the update store; a macro-free configuration adds nothing.
    auto done = [&](int rc) {
        // Every return after the store was created goes through here, so it is freed exactly once.
        config_configuration_free(update);
        return rc;
    };
    if (expand_macros(0, config, policy, update) != 0)
        return done(-1);
    size_t first_new;
    {
        std::lock_guard<std::mutex> hold(g.nodes_lock);
        // Marks where the new nodes begin. With 5 nodes before and 2 declared by this reload,
        // first_new is 5 and added holds nodes[5] and nodes[6].
        first_new = g.nodes.size();
    }
    if (declare_nodes(update, true) != 0)
        return done(-1);
    // The pointers are copied so that the graph calls below run without nodes_lock.
    std::vector<lm5_node_type *> added;
    {
        std::lock_guard<std::mutex> hold(g.nodes_lock);
        added.assign(g.nodes.begin() + static_cast<std::ptrdiff_t>(first_new), g.nodes.end());
    }
    for (lm5_node_type *node : added) {
        if (lm5_graph_add_node(&g.graph, node) != 0) {
            qxlog_send(QXLOG_ERROR, "logger_logmod5: couldnt add a node\n");
            return done(-1);
        }
    }
    // Between adding and starting: the lines may name any new node, so all must be in the graph,
    // and a node starts only after its connections are made.
    if (logger_logmod5_config_connections(update, &g.graph, nullptr) != 0)
        return done(-1);
    for (lm5_node_type *node : added) {
        if (lm5_graph_start_node(&g.graph, node->name) != 0) {
            qxlog_send(QXLOG_ERROR, "logger_logmod5: couldnt start a node at configuration update\n");
            return done(-1);
        }
    }
    return done(0);
}

// "%" in a node name must not become a conversion of the made format.
std::string escaped_name(const char *name)
{
    // For example "a%d" becomes "a%%d", which the formatting step prints as "a%d" again without
    // taking an argument.
    std::string out;
    for (const char *p = name; *p != '\0'; p++) {
        out += *p;
        if (*p == '%')
            out += '%';
    }
    return out;
}

// Writes "type name" first, in the form of the node's declaration, then its settings. A node that
// fails or gives no text gets a comment line instead, so one node does not stop the dump.
int dump_node(std::string &out, const char *type_name, lm5_node_type *node)
{
    char *text = nullptr;
    int rc = lm5_node_run_config_dump(node, &text);
    out += std::string(type_name) + " " + node->name + "\n" +
           (rc < 0 || text == nullptr ? std::string("# Node contains no configuration details\n") : std::string(text)) +
           "\n";
    // The text is heap memory that passes to this function; free accepts the null of a node
    // without one.
    free(text);
    return 0;
}

}  // namespace

// Creates the registry on first use, so a type can be registered before the configuration is
// loaded. Later calls change nothing and keep the added rows.
int logger_logmod5_nodetypes_init(void)
{
    if (logger_logmod5_nodetypes_rows != nullptr)
        return 0;
    logger_logmod5_nodetypes_rows = new (std::nothrow) std::vector<logger_logmod5_nodedecl_type>(
        std::begin(logger_logmod5_default_nodetypes), std::end(logger_logmod5_default_nodetypes));
    return logger_logmod5_nodetypes_rows == nullptr ? -1 : 0;
}

// Returns a copy, which stays valid when a later registration makes the vector move its rows.
std::vector<logger_logmod5_nodedecl_type> logger_logmod5_nodetypes(void)
{
    if (logger_logmod5_nodetypes_init() != 0)
        return {};
    return *logger_logmod5_nodetypes_rows;
}

std::vector<logger_logmod5_macrodecl_type> logger_logmod5_macrotypes(void)
{
    return logger_logmod5_macros;
}

// Tries occurrence 0, 1, 2 and so on until one is missing: with three lines the fourth lookup
// gives null and the result is 3. Each call parses all lines of the key again, so callers keep the
// result in a variable.
int logger_logmod5_config_count(configuration *config, const char *key)
{
    int n = 0;
    int count = 0;
    while (config_parse_tokens_index(config, key, &count, n) != nullptr)
        n++;
    return n;
}

int32_t logger_logmod5_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *)
{
    // A start-up call on a graph that is already built falls through to reload; a reload before
    // the first successful start-up is refused with -1.
    if (onStartup && !logger_logmod5_initialized.load())
        return startup_build(config, policy);
    if (!logger_logmod5_initialized.load())
        return -1;
    return reload(config, policy);
}

// The result is heap text the caller has to free, or null when the graph is not built or memory
// runs out.
char *logger_logmod5_config_dump(configuration *, QuorvexPolicy *)
{
    if (!logger_logmod5_initialized.load())
        return nullptr;
    logger_logmod5_type &g = logger_logmod5_globals;
    std::string out = "\n# logger_logmod5 configuration sections\n#Look for node configurations and graph connections below\n";
    dump_node(out, kEntry, &g.entry_node);
    if (g.have_remote_entry)
        dump_node(out, kEntryRemote, &g.remote_entry_node);
    {
        // A reload in another thread may be appending nodes, so both lists are read under the
        // lock.
        std::lock_guard<std::mutex> hold(g.nodes_lock);
        for (size_t i = 0; i < g.nodes.size(); i++)
            dump_node(out, (*logger_logmod5_nodetypes_rows)[static_cast<size_t>(g.node_types[i])].type_name, g.nodes[i]);
    }
    for (const std::string &line : g.node_connection_strings)
        out += line + "\n";
    char *text = strdup(out.c_str());
    if (text == nullptr)
        qxlog_send(QXLOG_ERROR, "logger_logmod5_config_node_dumper: memory error\n");
    return text;
}

void logger_logmod5_config_terminate(int32_t onShutdown, QuorvexPolicy *)
{
    // The graph lives through calls that are not a shutdown, and a second shutdown call does
    // nothing.
    if (!onShutdown || !logger_logmod5_initialized.load())
        return;
    logger_logmod5_type &g = logger_logmod5_globals;
    qxd_lm5_nodes_log_snmp_deactivate();
    // Cleared before the teardown so that later process and flush calls turn back at their check.
    // The last send of held entries below still needs the whole graph, so it precedes
    // lm5_graph_destroy.
    logger_logmod5_initialized.store(0);
    // Entries held for a downstream that said STOP get the last send that queued ones get.
    qxd_lm5_nodes_log_sender_shutdown(&g.entry_node);
    if (g.have_remote_entry)
        qxd_lm5_nodes_log_sender_shutdown(&g.remote_entry_node);
    lm5_graph_destroy(&g.graph);
    lm5_node_free(&g.entry_node);
    if (g.have_remote_entry)
        lm5_node_free(&g.remote_entry_node);
    g.have_remote_entry = 0;
    free_declared_nodes(g);
    g.node_connection_strings.clear();
}

int logger_logmod5_process(logger_entry *log_entries, int num_records)
{
    if (!logger_logmod5_initialized.load())
        return 0;
    int rc = qxd_lm5_nodes_log_sender_send(&logger_logmod5_globals.entry_node, log_entries, num_records);
    // Any result that is not negative is reported as the whole batch, so the caller does not see a
    // partial count. Before the graph is built the result is 0.
    return rc < 0 ? rc : num_records;
}

int logger_logmod5_process_remote(logger_entry *log_entries, int num_records)
{
    if (!logger_logmod5_initialized.load())
        return 0;
    logger_logmod5_type &g = logger_logmod5_globals;
    // Without a remote entry node, remote entries take the same path as local ones.
    int rc = qxd_lm5_nodes_log_sender_send(g.have_remote_entry ? &g.remote_entry_node : &g.entry_node, log_entries,
                                           num_records);
    return rc < 0 ? rc : num_records;
}

void logger_logmod5_flush(int)
{
    if (logger_logmod5_initialized.load())
        lm5_graph_flush(&logger_logmod5_globals.graph);
}

int logger_logmod5_register_node(const char *node_type, logger_logmod5_factory_func factory_func)
{
    // Closed once the graph is built: the stored row indices and the declared nodes depend on the
    // registry as it was then.
    if (logger_logmod5_initialized.load() || logger_logmod5_nodetypes_init() != 0)
        return -1;
    for (const logger_logmod5_nodedecl_type &row : *logger_logmod5_nodetypes_rows) {
        if (strcmp(row.type_name, node_type) == 0) {
            qxlog_send(QXLOG_ERROR, "logger_logmod5: attempt to duplicate register node type %s\n", node_type);
            return -1;
        }
    }
    try {
        // Only the pointer is stored, so the name must live as long as the registry. The row goes
        // after the built-in ones, and its nodes are declared after theirs.
        logger_logmod5_nodetypes_rows->push_back({node_type, factory_func});
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: attempt to register node type %s OUT OF SPACE\n", node_type);
        return -1;
    }
    return 0;
}

int logger_logmod5_register_macro(const char *macro_type, logger_logmod5_macro_exp_func expansion_func)
{
    if (logger_logmod5_initialized.load())
        return -1;
    for (const logger_logmod5_macrodecl_type &row : logger_logmod5_macros) {
        if (strcmp(row.macro_type, macro_type) == 0) {
            qxlog_send(QXLOG_ERROR, "logger_logmod5: attempt to duplicate register macro %s\n", macro_type);
            return -1;
        }
    }
    try {
        // Keeps the caller's pointer too. The position decides when the macro runs in
        // expand_macros.
        logger_logmod5_macros.push_back({macro_type, expansion_func});
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "logger_logmod5: attempt to register macro %s OUT OF SPACE\n", macro_type);
        return -1;
    }
    return 0;
}

void logger_logmod5_remote_enable_toggle(int enable)
{
    logger_logmod5_type &g = logger_logmod5_globals;
    // Taken before the flag is tested. Terminate clears the flag first and frees the declared
    // nodes under this lock, so once the test passes they cannot be freed during the loop.
    std::lock_guard<std::mutex> hold(g.nodes_lock);
    if (!logger_logmod5_initialized.load())
        return;
    for (size_t i = 0; i < g.nodes.size(); i++) {
        const char *type = (*logger_logmod5_nodetypes_rows)[static_cast<size_t>(g.node_types[i])].type_name;
        // The listed node wraps the real one. Start and stop go straight to the inner node's
        // functions with its own private data; a node without an inner one, or without the
        // function wanted, is passed over.
        lm5_node_type *inner = g.nodes[i]->wrapped_node;
        if (strcmp(type, kTcpClient) != 0 || inner == nullptr)
            continue;
        if (enable && inner->functions.start_func != nullptr)
            inner->functions.start_func(inner->private_data);
        else if (!enable && inner->functions.stop_func != nullptr)
            inner->functions.stop_func(inner->private_data);
    }
}

int logger_logmod5_qxlog_wrapper(void *context, lm5_node_type *node, int level, const char *format, va_list ap)
{
    (void)context;
    std::string made;
    try {
        // The prefix becomes part of the format, so ap still matches the caller's conversions.
        // Node "a%d" with "sent %d" makes "logger_logmod5: a%%d: sent %d", which takes one
        // argument. Without a node the format is used unchanged.
        made = node != nullptr && node->name != nullptr
                   ? "logger_logmod5: " + escaped_name(node->name) + ": " + format
                   : std::string(format);
    } catch (const std::bad_alloc &) {
        // The format is printed as plain text through %s, since its arguments are not applied
        // here.
        qxlog_send(QXLOG_ERROR, "logger_logmod5_qxlog_wrapper: cant allocate for %s (%s)\n",
                   node != nullptr && node->name != nullptr ? node->name : "", format);
        return -1;
    }
    int type;
    switch (level) {
    case LM5_GRAPH_MESSAGE:
        type = QXLOG_MESSAGE;
        break;
    case LM5_GRAPH_DEBUG:
        type = QXLOG_DEBUG;
        break;
    case LM5_GRAPH_ERROR:
    case LM5_GRAPH_WARNING:
    case LM5_GRAPH_CRITICAL:
        type = QXLOG_ERROR;
        break;
    default:
        // An unknown level is reported, and the message itself is still logged as an error rather
        // than lost.
        qxlog_send(QXLOG_ERROR, "logger_logmod5_qxlog_wrapper: unknown log level %d\n", level);
        type = QXLOG_ERROR;
        break;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    qxlog_send_va(type, made.c_str(), ap);
#pragma GCC diagnostic pop
    return 1;
}

void logger_logmod5_registry_reset(void)
{
    // Refused while the graph is built, because its nodes refer to registry rows by index.
    if (logger_logmod5_initialized.load())
        return;
    delete logger_logmod5_nodetypes_rows;
    // The null pointer makes the next logger_logmod5_nodetypes_init start again from the built-in
    // table, without the types registered since.
    logger_logmod5_nodetypes_rows = nullptr;
    logger_logmod5_macros.clear();
    qxd_lm5_nodes_reset();
}
