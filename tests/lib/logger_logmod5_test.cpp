// The log graph back end in process: registries, start-up build failures and node settings over
// a configuration store, the dump that reads back as configuration, a reload that changes
// nothing but what macros add, the remote-logging switch (also beside a growing reload) and the
// log adapter's levels. Writers and forwarder clients are stubs: no files, no connections.
#include "logger_logmod5.h"

#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "lm5_daemon_nodes.h"
#include "qxlog.h"
#include "qxtest.h"

namespace {

// Inner forwarder clients without threads or buffers, counting what the switch does.
struct StubClients {
    // The counters are atomic because in the thread test the switch runs on a second thread while
    // the main thread reloads the graph and later reads them. They are static because the
    // captureless lambdas below, which become plain function pointers, have no object to reach
    // them through.
    static inline std::atomic<int> starts{0};
    static inline std::atomic<int> stops{0};
    static inline std::vector<size_t> buffer_lens;
    // Takes the place of lm5_tcpclient_create behind qxd_lm5_nodes_tcpclient_create. It sets up a
    // real node whose start and stop functions merely count, so the graph treats it like a
    // forwarder while no thread or socket comes into being.
    static int create(lm5_node_type *node, const char *name, const lm5_tcpclient_config_type *config)
    {
        buffer_lens.push_back(config->send_buffer_len);
        lm5_node_functions_type f = lm5_node_functions_initializer;
        f.start_func = [](void *) {
            starts.fetch_add(1);
            return 0;
        };
        f.stop_func = [](void *) { stops.fetch_add(1); };
        lm5_node_config_type policy{0, 1, 0, -1, 0};  // the real client's
        return lm5_node_init(node, nullptr, name, &f, &policy);
    }
};

// The entries are positional, so their order must stay that of the fields in
// qxd_lm5_nodes_writer_calls_type. The fifth returns heap text from strdup; it is the "# writer"
// line that the default graph test finds under its disk node.
const qxd_lm5_nodes_writer_calls_type kQuietWriter = {
    [](logger_local_ng_globals_type *, int, const char *, int, configuration *, QuorvexPolicy *, void *) { return 0; },
    [](logger_local_ng_globals_type *, logger_entry *, int n, int *done, long long *) {
        // Reports all n entries as written, through the return value and also through done when
        // the caller passed a place for it.
        if (done != nullptr)
            *done = n;
        return n;
    },
    [](logger_local_ng_globals_type *, int) {},
    [](logger_local_ng_globals_type *, logger_entry *, int) { return 0; },
    [](logger_local_ng_globals_type *, configuration *, QuorvexPolicy *) { return strdup("# writer\n"); },
    [](logger_local_ng_globals_type *, int, QuorvexPolicy *) {},
};

class LoggerLogmod5 : public ::testing::Test {
protected:
    // The registries, the two hooks and the stub counters are process-wide and outlive a test, so
    // each is put into a known state here. The hooks have to be in place before the first build,
    // which creates nodes through them.
    void SetUp() override
    {
        logger_logmod5_registry_reset();
        qxd_lm5_nodes_writer_calls = kQuietWriter;
        qxd_lm5_nodes_tcpclient_create = StubClients::create;
        StubClients::starts = 0;
        StubClients::stops = 0;
        StubClients::buffer_lens.clear();
        conf_ = config_configuration_create();
    }
    // The order matters: the graph is shut down while the stubs are still installed, so that nodes
    // made with them are not handed to the real writer. The store is freed and the real functions
    // come back after that. Tests that never built a graph, or whose build failed, pass through
    // here too.
    void TearDown() override
    {
        logger_logmod5_config_terminate(1, nullptr);
        config_configuration_free(conf_);
        qxd_lm5_nodes_writer_calls = qxd_lm5_nodes_writer_calls_default;
        qxd_lm5_nodes_tcpclient_create = lm5_tcpclient_create;
        logger_logmod5_registry_reset();
    }
    // Builds from the lines ({R} becomes the temporary directory): the result and what the
    // error log got.
    int build(const std::vector<std::string> &lines, std::string *errors = nullptr)
    {
        // Each line is copied, so the caller's list keeps its {R} markers and can serve again.
        // With a directory /tmp/x, "dq->file_path {R}/none" is stored as "dq->file_path
        // /tmp/x/none". Lines add to what conf_ already holds, which is why tests that build again
        // first replace the store.
        for (std::string line : lines) {
            for (size_t at = line.find("{R}"); at != std::string::npos; at = line.find("{R}"))
                line.replace(at, 3, dir_.path());
            // The line goes in as an argument to "%s", so a percent sign in a path or value is not
            // taken for a conversion.
            config_configuration_add_line(conf_, "%s", line.c_str());
        }
        // Capturing starts after the lines are stored, so the text holds what the build itself
        // printed. The first argument of the call below is 1 for a start-up build; the reload
        // tests pass 0.
        qxtest::StderrCapture cap;
        int rc = logger_logmod5_config_initialize(1, conf_, nullptr, nullptr);
        if (errors != nullptr)
            *errors = cap.text();
        return rc;
    }
    std::string dump()
    {
        char *text = logger_logmod5_config_dump(conf_, nullptr);
        std::string out = text != nullptr ? text : "<none>";
        free(text);
        return out;
    }
    // A member is destroyed after TearDown has run, so the queue directory still exists while the
    // graph that uses it is being shut down.
    qxtest::TempDir dir_;
    configuration *conf_ = nullptr;
};

// The smallest forwarding graph: entry to disk queue dq to forwarder fwd. Tests derive their
// variants from it through with() and without(). Nothing has to listen on port 9, since the
// forwarder is normally the stub.
const std::vector<std::string> kFwd = {
    "lm5_entry entry",       "lm5_disk_queue dq", "dq->file_path {R}",
    "dq->file_prefix q",     "lm5_tcpclient fwd", "fwd->remote_logger_host 127.0.0.1",
    "fwd->remote_logger_port 9", "logger_logmod5_connect entry dq", "logger_logmod5_connect dq fwd",
};

// The first list is taken by value and extended as a copy, so shared bases such as kFwd stay
// unchanged from case to case.
std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string> &more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Every line but those beginning with `prefix`.
std::vector<std::string> without(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> out;
    // With a start position of 0, rfind can match nowhere but at the beginning of the line. For
    // example "logger_logmod5_connect entry" removes "logger_logmod5_connect entry dq" from kFwd
    // but keeps "logger_logmod5_connect dq fwd".
    for (const std::string &line : lines)
        if (line.rfind(prefix, 0) != 0)
            out.push_back(line);
    return out;
}

// Every case here must fail with -1, name its cause in the error log and leave the module as if no
// build had been tried. Messages are matched literally, so punctuation and spacing count.
TEST_F(LoggerLogmod5, StartupFailuresNameTheirCause)
{
    // Two valid nodes with no connection between them. The cases add the connection, or the
    // mistake, that they are about.
    const std::vector<std::string> entry_disk = {"lm5_entry entry", "lm5_diskwriter disk"};
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        std::vector<std::string> errors;  // in this order
    };
    // Occurrence numbers in the messages start at 0 for node declarations and at 1 for
    // connections, so the second of two equal connections is "occurence 2". Where two messages are
    // listed, the detail comes first and the general one after it.
    const Case cases[] = {
        {"entry alone", {"lm5_entry a"}, {"logger_logmod5: module expects exactly one logmod5_entry node\n"}},
        {"writer alone", {"lm5_diskwriter d"}, {"logger_logmod5: module expects exactly one logmod5_entry node\n"}},
        {"two remote entries",
         with(entry_disk, {"lm5_entry_remote r1", "lm5_entry_remote r2", "logger_logmod5_connect entry disk"}),
         {"logger_logmod5: module expects no more than one logmod5_entry_remote node\n"}},
        {"two names",
         {"lm5_entry entry", "lm5_diskwriter d x"},
         {"logger_logmod5_config_node: occurence 0 of lm5_diskwriter invalid setting.  Expect one value (a node "
          "name)\n",
          "logger_logmod5: couldnt configure/init a node\n"}},
        {"connect with one name",
         with(entry_disk, {"logger_logmod5_connect entry"}),
         {"logger_logmod5_config_connections: logger_logmod5_connect occurence 1 invalid. Expected two node names "
          "and connection optional name.\n"}},
        {"connect with four names",
         with(entry_disk, {"logger_logmod5_connect entry disk c x"}),
         {"logger_logmod5_config_connections: logger_logmod5_connect occurence 1 invalid. Expected two node names "
          "and connection optional name.\n"}},
        {"connect to no such node",
         with(entry_disk, {"logger_logmod5_connect entry nosuch"}),
         {"lm5_graph_set_connection: no such node in graph 'nosuch'\n",
          "logger_logmod5_config_connections: logger_logmod5_connect occurence 1 invalid.  Are you sure you provided "
          "valid node names? (entry,nosuch)\n"}},
        {"the same connection twice",
         with(entry_disk, {"logger_logmod5_connect entry disk", "logger_logmod5_connect entry disk"}),
         {"logger_logmod5_config_connections: logger_logmod5_connect occurence 2 invalid.  Are you sure you provided "
          "valid node names? (entry,disk)\n"}},
        {"a filter without its filter",
         {"lm5_group_filter h"},
         {"qxd_lm5_hash_nodes_filter_init: h->filter config is missing or invalid\n",
          "logger_logmod5: couldnt configure/init a node\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, because build() appends and the lines of the case before
        // would otherwise still count.
        config_configuration_free(conf_);
        conf_ = config_configuration_create();
        std::string errors;
        EXPECT_EQ(build(c.lines, &errors), -1);
        // Each search begins where the previous match ended, so the messages must come in the
        // listed order. When one is missing, the position stays put and the remaining ones are
        // still looked for.
        size_t at = 0;
        for (const std::string &line : c.errors) {
            size_t found = errors.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in\n" << errors;
            at = found == std::string::npos ? at : found + line.size();
        }
        // A failed build must take back what it had already created: the flag is 0, the node list
        // is empty, and processing no entries is a harmless call that returns 0.
        EXPECT_EQ(logger_logmod5_initialized.load(), 0);
        EXPECT_EQ(logger_logmod5_globals.nodes.size(), 0u) << "nothing of a failed build remains";
        EXPECT_EQ(logger_logmod5_process(nullptr, 0), 0);
    }
}

// Cases sit on both sides of a limit where that is possible. A block timeout of 3600000 passes and
// 3600001 fails; a threshold of 10240 fails and 10241 passes. A block timeout of 0 is a legal
// value.
TEST_F(LoggerLogmod5, NodeSettingsAreCheckedAtTheBuild)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        int result;
        const char *error;  // a line of the error log, or none
        bool real_client;   // the check lies in the client's own start-up
    };
    const std::vector<std::string> mirror = {"lm5_entry entry", "lm5_mirror m", "lm5_devnull x",
                                             "logger_logmod5_connect entry m", "logger_logmod5_connect m x"};
    // The timer has no schedule on purpose: the list fails as it stands, and another case appends
    // a schedule that cannot be parsed.
    const std::vector<std::string> timer = {"lm5_entry entry", "lm5_timer t", "lm5_devnull x",
                                            "logger_logmod5_connect entry t", "logger_logmod5_connect t x"};
    // Two kinds of message appear. Those that begin with a function name such as
    // qxd_lm5_nodes_mirror_create come from reading the node's settings; those of the form
    // "logger_logmod5: dq: ..." carry the node prefix that the log adapter adds, as the last test
    // checks.
    const Case cases[] = {
        {"no host", without(kFwd, "fwd->remote_logger_host"), -1,
         "qxd_lm5_nodes_log_tcp_send_init: fwd->remote_logger_host config not found. required.\n", false},
        {"port 0", with(without(kFwd, "fwd->remote_logger_port"), {"fwd->remote_logger_port 0"}), -1,
         "qxd_lm5_nodes_log_tcp_send_init: fwd->remote_logger_port config not found or is invalid. valid port "
         "required.\n",
         false},
        {"port 65536", with(without(kFwd, "fwd->remote_logger_port"), {"fwd->remote_logger_port 65536"}), -1,
         "qxd_lm5_nodes_log_tcp_send_init: fwd->remote_logger_port config not found or is invalid. valid port "
         "required.\n",
         false},
        {"block timeout 0", with(kFwd, {"fwd->block_timeout_msec 0"}), 0, nullptr, false},
        {"block timeout 3600000", with(kFwd, {"fwd->block_timeout_msec 3600000"}), 0, nullptr, false},
        {"block timeout 3600001", with(kFwd, {"fwd->block_timeout_msec 3600001"}), -1,
         "qxd_lm5_nodes_log_tcp_send_init: fwd->block_timeout_msec config value 3600001 invalid\n", false},
        {"send buffer 1073741825", with(kFwd, {"fwd->send_buffer_len 1073741825"}), -1,
         "qxd_lm5_nodes_log_tcp_send_init: fwd->send_buffer_len config value 1073741825 invalid\n", false},
        {"write buffer 1073741824", with(kFwd, {"dq->disk_write_buffer 1073741824"}), -1,
         "qxd_lm5_nodes_log_disk_queue_create: dq->disk_write_buffer config is invalid value.\n", false},
        {"threshold 10240", with(kFwd, {"dq->max_disk_size_thresh 10240"}), -1,
         "qxd_lm5_nodes_log_disk_queue_create: dq->max_disk_size_thresh config is invalid value [10240,2097152].\n",
         false},
        {"threshold 10241", with(kFwd, {"dq->max_disk_size_thresh 10241"}), 0, nullptr, false},
        {"one file", with(kFwd, {"dq->num_files 1"}), -1,
         "qxd_lm5_nodes_log_disk_queue_create: dq->num_files config is invalid value.\n", false},
        {"1000 files", with(kFwd, {"dq->num_files 1000"}), -1,
         "qxd_lm5_nodes_log_disk_queue_create: dq->num_files config is invalid value.\n", false},
        {"no file path", without(kFwd, "dq->file_path"), -1,
         "qxd_lm5_nodes_log_disk_queue_create: dq->file_path config not found. required.\n", false},
        {"missing directory", with(without(kFwd, "dq->file_path"), {"dq->file_path {R}/none"}), -1,
         "logger_logmod5: dq: disk_queue_add: not able to open queue directory\n", false},
        {"reconnect delay 0", with(kFwd, {"fwd->reconnect_delay_sec 0"}), -1,
         "logger_logmod5: fwd: tcpclient_add:reconnect_delay_sec param invalid (must be > 0 and < 1 day)\n", true},
        {"mirror mode in lower case", with(mirror, {"m->failure_mode lm5_mirror_err_stop"}), -1,
         "qxd_lm5_nodes_mirror_create: m->failure_mode config invalid value.\n", false},
        {"timer without schedule", timer, -1, "qxd_lm5_nodes_timer_create: missing required param schedule\n", false},
        {"unreadable schedule", with(timer, {"t->schedule 08:00-17:30"}), -1,
         "logger_logmod5: t: can't parse schedule '08:00-17:30'\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases build successfully, so the graph of the previous case must be shut down
        // before its store is freed and the client hook is changed.
        logger_logmod5_config_terminate(1, nullptr);
        config_configuration_free(conf_);
        conf_ = config_configuration_create();
        // The stub accepts any reconnect delay, so the case with a delay of 0 needs the real
        // client to be refused. That client fails during creation, so it never gets to connect.
        qxd_lm5_nodes_tcpclient_create = c.real_client ? lm5_tcpclient_create : StubClients::create;
        std::string errors;
        EXPECT_EQ(build(c.lines, &errors), c.result) << errors;
        // Cases that are meant to succeed have no expected message and are judged by the result
        // alone.
        if (c.error != nullptr) {
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        }
    }
}

// The dump is compared with a literal text first and then with the dump of a graph built from it.
// The literal pins the defaults that the input leaves out, such as num_files 4 and
// reconnect_delay_sec 1, so changing a default means changing this text.
TEST_F(LoggerLogmod5, TheDumpReadsBackAsTheSameGraph)
{
    std::vector<std::string> lines = {
        "lm5_entry entry",
        "lm5_mirror m",
        "lm5_disk_queue dq",
        "dq->file_path {R}",
        "dq->file_prefix q",
        "lm5_tcpclient fwd",
        "fwd->remote_logger_host 127.0.0.1",
        "fwd->remote_logger_port 9",
        "lm5_timer t",
        "t->schedule 22:00 06:00",
        "lm5_failover fo",
        "logger_logmod5_connect entry m",
        "logger_logmod5_connect m dq",
        "logger_logmod5_connect dq fwd",
        "logger_logmod5_connect m t",
        "logger_logmod5_connect t fo",
        "logger_logmod5_connect fo fwd",
    };
    std::string errors;
    ASSERT_EQ(build(lines, &errors), 0) << errors;
    // Nodes are printed by type order, not in the order of the input, while connections keep the
    // order in which they were declared. The mirror, declared second, is therefore printed after
    // the failover node.
    const std::string R = dir_.path();
    // Registry order: disk queue, forwarder, failover, mirror, timer.
    const std::string expected =
        "\n# logger_logmod5 configuration sections\n#Look for node configurations and graph connections below\n"
        "lm5_entry entry\nentry->log_downstream_failures no\n\n"
        "lm5_disk_queue dq\ndq->file_path " + R + "\ndq->file_prefix q\ndq->disk_write_buffer 5242880\n"
        "dq->disk_read_buffer 5242880\ndq->max_disk_size 1099511627776\ndq->max_disk_size_thresh 102400\n"
        "dq->num_files 4\ndq->unlimited_cats 1\n\n"
        "lm5_tcpclient fwd\nfwd->remote_logger_host 127.0.0.1\nfwd->remote_logger_port 9\n"
        "fwd->send_buffer_len 5242880\nfwd->reconnect_delay_sec 1\nfwd->block_on_full_buffer no\n"
        "fwd->use_keepalive yes\nfwd->keepalive_count 5\nfwd->keepalive_idle 60\nfwd->keepalive_interval 15\n"
        "fwd->peer_stall_timeout 30\nfwd->peer_stall_count 3\nfwd->block_timeout_msec 5000\n"
        "fwd->block_timeout_attempts 2\nfwd->unlimited_cats 1\n\n"
        "lm5_failover fo\n# Node contains no configuration details\n# entries a forwarder below took stay with it "
        "when it dies: each forwarder needs its own disk queue to be loss-free\n\n"
        "lm5_mirror m\nm->failure_mode LM5_MIRROR_ERR_FAIL\n\n"
        "lm5_timer t\nt->schedule 22:00 06:00\n\n"
        "logger_logmod5_connect entry m\nlogger_logmod5_connect m dq\nlogger_logmod5_connect dq fwd\n"
        "logger_logmod5_connect m t\nlogger_logmod5_connect t fo\nlogger_logmod5_connect fo fwd\n";
    std::string first = dump();
    EXPECT_EQ(first, expected);

    // The dump's own lines build the same graph again.
    logger_logmod5_config_terminate(1, nullptr);
    EXPECT_EQ(dump(), "<none>");
    config_configuration_free(conf_);
    conf_ = config_configuration_create();
    // The call below takes a mutable buffer, so it gets a copy and first stays intact for the
    // final comparison.
    std::string text = first;
    ASSERT_EQ(config_configuration_add_lines(conf_, text.data()), 0);
    // The empty list adds nothing: the build works from the dumped lines that were just put into
    // the store.
    ASSERT_EQ(build({}, &errors), 0) << errors;
    EXPECT_EQ(dump(), first);
}

// A store without any node declarations gives entry connected to a disk writer named disk. The
// second half shows that the type order, not the declaration order, decides a node's place in the
// list and its id.
TEST_F(LoggerLogmod5, TheDefaultGraphAndNodeIdsFollowTheRegistry)
{
    std::string errors;
    ASSERT_EQ(build({}, &errors), 0) << errors;
    EXPECT_EQ(dump(),
              "\n# logger_logmod5 configuration sections\n#Look for node configurations and graph connections below\n"
              "lm5_entry entry\nentry->log_downstream_failures no\n\nlm5_diskwriter disk\n# writer\n\n"
              "logger_logmod5_connect entry disk\n");
    logger_logmod5_config_terminate(1, nullptr);
    config_configuration_free(conf_);
    conf_ = config_configuration_create();
    ASSERT_EQ(build({"lm5_entry entry", "lm5_timer t", "t->schedule 00:00 23:59", "lm5_diskwriter w",
                     "logger_logmod5_connect entry t", "logger_logmod5_connect t w"},
                    &errors),
              0)
        << errors;
    std::string text = dump();
    EXPECT_LT(text.find("lm5_diskwriter w\n"), text.find("lm5_timer t\n")) << text;
    // The timer t is declared before the writer w, yet w comes first and t has the next id. The
    // entry node is not part of this list, so index 0 is already w.
    EXPECT_EQ(logger_logmod5_globals.nodes[0]->graph_id + 1, logger_logmod5_globals.nodes[1]->graph_id);
    EXPECT_STREQ(logger_logmod5_globals.nodes[0]->name, "w");
}

// Succeeds without adding any configuration; the registry test needs no more than a valid function
// to register.
int no_macro(int, lm5_graph_type *, const char *, configuration *, QuorvexPolicy *, configuration *)
{
    return 0;
}

// The cases build on each other and must run in this order: a name is registered once with success
// and then refused as a duplicate.
TEST_F(LoggerLogmod5, RegistriesRefuseDuplicatesAndLateRows)
{
    struct Case {
        const char *name;
        std::function<int()> call;
        int result;
        const char *error;
    };
    const Case cases[] = {
        {"a built-in type again", [] { return logger_logmod5_register_node("lm5_diskwriter", qxd_lm5_nodes_devnull_factory); },
         -1, "logger_logmod5: attempt to duplicate register node type lm5_diskwriter\n"},
        {"a new type", [] { return logger_logmod5_register_node("lm5_test_sink", qxd_lm5_nodes_devnull_factory); }, 0,
         nullptr},
        {"the new type again", [] { return logger_logmod5_register_node("lm5_test_sink", qxd_lm5_nodes_devnull_factory); },
         -1, "logger_logmod5: attempt to duplicate register node type lm5_test_sink\n"},
        {"a macro", [] { return logger_logmod5_register_macro("lm5_test_macro", no_macro); }, 0, nullptr},
        {"the macro again", [] { return logger_logmod5_register_macro("lm5_test_macro", no_macro); }, -1,
         "logger_logmod5: attempt to duplicate register macro lm5_test_macro\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::StderrCapture cap;
        EXPECT_EQ(c.call(), c.result);
        // The whole captured text is compared, so a successful registration must print nothing.
        EXPECT_EQ(cap.text(), c.error != nullptr ? c.error : "");
    }
    // The 26 built-in types take indexes 0 to 25, and the new type is appended as row 26. The
    // refused duplicates have added no rows.
    std::vector<logger_logmod5_nodedecl_type> rows = logger_logmod5_nodetypes();
    ASSERT_EQ(rows.size(), 27u);
    EXPECT_STREQ(rows[0].type_name, "lm5_group_hash");
    EXPECT_STREQ(rows[25].type_name, "lm5_timer");
    EXPECT_STREQ(rows[26].type_name, "lm5_test_sink");

    // The registered type builds; registration after the build is refused.
    std::string errors;
    // The type uses the factory of the discard node but is dumped under the name it was registered
    // with.
    ASSERT_EQ(build({"lm5_entry entry", "lm5_test_sink s", "logger_logmod5_connect entry s"}, &errors), 0) << errors;
    EXPECT_NE(dump().find("lm5_test_sink s\n"), std::string::npos);
    EXPECT_EQ(logger_logmod5_register_node("lm5_late", qxd_lm5_nodes_devnull_factory), -1);
    EXPECT_EQ(logger_logmod5_register_macro("lm5_late_macro", no_macro), -1);
}

// A macro that adds one discard node per reload (and nothing at start-up).
std::atomic<int> grow_count{0};
// The lines go into the separate out store, not into the main configuration. The counter gives
// each reload a fresh node name, grown0, then grown1 and so on. A graph that uses this macro must
// have a node named m to connect to.
int grow_macro(int onStartup, lm5_graph_type *, const char *, configuration *, QuorvexPolicy *, configuration *out)
{
    if (!onStartup) {
        int n = grow_count.fetch_add(1);
        config_configuration_add_line(out, "lm5_devnull grown%d", n);
        config_configuration_add_line(out, "logger_logmod5_connect m grown%d", n);
    }
    return 0;
}

TEST_F(LoggerLogmod5, ReloadAddsOnlyWhatMacrosGenerateAndTheSwitchWalksForwarders)
{
    // The fixture does not reset this counter, so each test that uses the macro does; the name
    // grown0 expected below depends on it.
    grow_count = 0;
    logger_logmod5_remote_enable_toggle(0);  // before the build: nothing
    EXPECT_EQ(StubClients::stops.load(), 0);
    EXPECT_EQ(logger_logmod5_config_initialize(0, conf_, nullptr, nullptr), -1) << "no reload before a build";
    // Must come before the build, since registration is refused once a graph exists.
    ASSERT_EQ(logger_logmod5_register_macro("lm5_grow", grow_macro), 0);
    std::string errors;
    // entry -> mirror m -> dq -> fwd; the macro hangs a discard node under the mirror per reload.
    std::vector<std::string> lines = with(without(kFwd, "logger_logmod5_connect entry"),
                                          {"lm5_mirror m", "logger_logmod5_connect entry m",
                                           "logger_logmod5_connect m dq", "lm5_grow g"});
    ASSERT_EQ(build(lines, &errors), 0) << errors;
    // Taken after the build, so starts made by the build itself do not count in the last check.
    // Because the reload lies between the two readings, that check also shows that the reload did
    // not start the forwarder again.
    int starts = StubClients::starts.load();

    // Changed settings and new declarations wait for the next start.
    config_configuration_add_line(conf_, "%s", "fwd->reconnect_delay_sec 5");
    config_configuration_add_line(conf_, "%s", "lm5_devnull x");
    // The reload succeeds but ignores both new lines: node x does not appear and the delay keeps
    // its default of 1. Only the node generated by the macro joins the running graph.
    EXPECT_EQ(logger_logmod5_config_initialize(0, conf_, nullptr, nullptr), 0);
    std::string after = dump();
    EXPECT_EQ(after.find("lm5_devnull x\n"), std::string::npos) << after;
    EXPECT_NE(after.find("fwd->reconnect_delay_sec 1\n"), std::string::npos) << after;
    EXPECT_NE(after.find("lm5_devnull grown0\n"), std::string::npos) << "the macro's node joins" << after;

    // The graph has one forwarder, so switching off gives exactly one stop and switching on
    // exactly one more start.
    logger_logmod5_remote_enable_toggle(0);
    EXPECT_EQ(StubClients::stops.load(), 1);
    logger_logmod5_remote_enable_toggle(1);
    EXPECT_EQ(StubClients::starts.load(), starts + 1);
}

// One thread walks the node list to stop and start forwarders while the main thread makes the list
// longer. The two must not disturb each other: all reloads succeed and no generated node is lost.
TEST_F(LoggerLogmod5, ThreadSwitchBesideReloadsThatGrowTheNodeList)
{
    grow_count = 0;
    ASSERT_EQ(logger_logmod5_register_macro("lm5_grow", grow_macro), 0);
    std::string errors;
    std::vector<std::string> lines = with(without(kFwd, "logger_logmod5_connect entry"),
                                          {"lm5_mirror m", "logger_logmod5_connect entry m",
                                           "logger_logmod5_connect m dq", "lm5_grow g"});
    ASSERT_EQ(build(lines, &errors), 0) << errors;
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        // Starts with off and then alternates between 0 and 1, without a pause, until the main
        // thread sets done.
        int enable = 0;
        while (!done.load()) {
            logger_logmod5_remote_enable_toggle(enable);
            enable ^= 1;
        }
    });
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(logger_logmod5_config_initialize(0, conf_, nullptr, nullptr), 0);
    // The thread is joined before the node list is read, so nothing else is using the module
    // during the checks.
    done = true;
    toggler.join();
    // The three are m, dq and fwd; the entry node is not in the list and the lm5_grow line is a
    // macro, not a node. Each of the 20 reloads added one discard node.
    EXPECT_EQ(logger_logmod5_globals.nodes.size(), 3u + 20u);
    // How many switches fit in between the reloads depends on scheduling, so no exact number can
    // be expected.
    EXPECT_GT(StubClients::starts.load() + StubClients::stops.load(), 0);
}

// Declared apart from its definition because GCC does not accept the attribute on a function
// definition. It lets the compiler check the arguments from the fourth on against the format,
// which is the third.
int adapter(lm5_node_type *node, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The wrapper takes a va_list, as a logging callback does, so this variadic function packs its
// arguments for it. The result is kept until va_end has been called.
int adapter(lm5_node_type *node, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = logger_logmod5_qxlog_wrapper(nullptr, node, level, format, ap);
    va_end(ap);
    return rc;
}

TEST_F(LoggerLogmod5, TheAdapterMapsLevelsAndPrefixesTheNode)
{
    qxtest::TempDir logs;
    configuration *c = config_configuration_create();
    // Gives the message, debug and error logs a file each, named m, d and e, so that the file in
    // which a text turns up shows the level it was mapped to.
    for (const std::string &line :
         {std::string("program_name qxd"), std::string("log_message_enabled 1"), "log_message_filename " + logs.file("m"),
          std::string("log_debug_enabled 1"), "log_debug_filename " + logs.file("d"), std::string("log_error_enabled 1"),
          "log_error_filename " + logs.file("e"), std::string("log_remoteadmin_enabled 0")})
        config_configuration_add_line(c, "%s", line.c_str());
    ASSERT_EQ(qxlog_config_initialize(1, c, nullptr, nullptr), 0);
    config_configuration_free(c);
    lm5_node_type node{};
    // The percent sign is deliberate: the name must reach the log unchanged as "n%d", which would
    // fail if it were ever used as part of a format.
    node.name = const_cast<char *>("n%d");
    auto call = [](lm5_node_type *n, int level, const char *text) { return adapter(n, level, "%s\n", text); };
    struct Case {
        int level;
        const char *text;
        const char *file;
    };
    // Level 0 goes to the message log, 1 to the debug log, and 2, 3 and 4 to the error log. The
    // unknown level 9 is not dropped but lands in the error log as well.
    const Case cases[] = {{0, "level-zero", "m"}, {1, "level-one", "d"}, {2, "level-two", "e"},
                          {3, "level-three", "e"}, {4, "level-four", "e"}, {9, "level-nine", "e"}};
    for (const Case &k : cases)
        EXPECT_EQ(call(&node, k.level, k.text), 1);
    EXPECT_EQ(call(nullptr, 2, "no-node"), 1);
    // Written out before the files are read, so that no text is still waiting in a buffer.
    qxlog_flush_all();
    std::string files[3] = {qxtest::read_file(logs.file("m")), qxtest::read_file(logs.file("d")),
                            qxtest::read_file(logs.file("e"))};
    qxlog_silent_mode = 1;  // its "Shutdown Completed" goes nowhere
    qxlog_config_terminate(1, nullptr);
    // The flag is global to the process and has to be set back for whatever runs next.
    qxlog_silent_mode = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        // Each text must be in its own file and absent from the other two. For index 1 the letter
        // is 'd', so "level-one" has to be found there and the other five texts must not be.
        for (int f = 0; f < 3; f++) {
            bool here = files[f].find(std::string("logger_logmod5: n%d: ") + k.text + "\n") != std::string::npos;
            EXPECT_EQ(here, std::string("mde")[static_cast<size_t>(f)] == k.file[0]) << files[f];
        }
    }
    // The complaint about the unknown level goes to the error log ahead of the message that caused
    // it.
    size_t unknown = files[2].find("logger_logmod5_qxlog_wrapper: unknown log level 9\n");
    EXPECT_NE(unknown, std::string::npos);
    EXPECT_LT(unknown, files[2].find("level-nine"));
    // Without a node the text is still logged, but it does not directly follow the module prefix
    // as a node name would.
    EXPECT_NE(files[2].find("no-node\n"), std::string::npos);
    EXPECT_EQ(files[2].find("logger_logmod5: no-node"), std::string::npos);
}

}  // namespace
