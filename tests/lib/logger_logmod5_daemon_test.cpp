// The log graph in the real daemon (fixture F): the default graph's file and dump, start-up
// failures of the graph's configuration, and forwarding through a disk queue to a collector that
// is up, or down and then up, with the forwarders' SNMP sums; a forwarder and a collector killed
// mid-stream.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <iostream>

#include "module_dump.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "rsyslog.h"
#include "snmptest.h"
#include "sockets.h"
#include "v2_collector.h"

namespace {

#define E2 ".1.3.6.1.4.1.47113.1.1.2."
#define E71 E2 "71."

const char kHeader[] =
    "\n# logger_logmod5 configuration sections\n#Look for node configurations and graph connections below\n";

std::string requests(int first, int last)
{
    std::string text;
    for (int i = first; i <= last; i++)
        text += "http://allowed.test/?n=" + std::to_string(i) + " 10.0.0.1/- - GET\n";
    return text;
}

std::vector<int> numbers(int first, int last)
{
    std::vector<int> out;
    for (int i = first; i <= last; i++)
        out.push_back(i);
    return out;
}

// Names in dir that begin with prefix and end with suffix.
// Names in dir that begin with prefix and end with suffix.
std::vector<std::string> files_in(const std::string &dir, const std::string &prefix, const std::string &suffix = "")
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

// G_fwd: entry -> disk queue in {R}/logs -> forwarder to the collector's port.
std::string forward_graph(int port)
{
    return "lm5_entry entry\nlm5_disk_queue dq\ndq->file_path {R}/logs\ndq->file_prefix q\nlm5_tcpclient fwd\n"
           "fwd->remote_logger_host 127.0.0.1\nfwd->remote_logger_port " +
           std::to_string(port) + "\nlogger_logmod5_connect entry dq\nlogger_logmod5_connect dq fwd\n";
}

// The numbers n of the "allowed.test/?n=<n>" URLs in a text, in order.
std::vector<int> sequence_in(const std::string &text)
{
    const std::string key = "allowed.test/?n=";
    std::vector<int> out;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        out.push_back(atoi(text.c_str() + at + key.size()));
    return out;
}

// A second daemon that collects on its qxlogger listener into its own graph.
struct CollectingDaemon {
    qxtest::DaemonRoot root;
    qxtest::Process proc;
    ::testing::AssertionResult start(int port, const std::string &graph)
    {
        // Remote administration on a free port of its own, not on the default one.
        root.write_conf("request_protocol qxlogger:" + std::to_string(port) + " remoteadmin:" +
                        std::to_string(qxtest::free_tcp_port()) + "\nremoteadmin_allow 127.0.0.0/8\n" + graph);
        if (!proc.start(qxtest::qxd_foreground(root)) ||
            !qxtest::wait_for_text(root.log("message"), "Configuration Manager started successfully."))
            return ::testing::AssertionFailure() << root.collect();
        return ::testing::AssertionSuccess();
    }
    void stop()
    {
        proc.signal(SIGTERM);
        int status = -1;
        EXPECT_TRUE(proc.wait_exit(qxtest::kEventWait, &status)) << root.collect();
    }
    // Ends it as a crash would.
    ::testing::AssertionResult crash()
    {
        if (!proc.signal(SIGKILL) || !proc.wait_exit())
            return ::testing::AssertionFailure() << "not killed";
        return ::testing::AssertionSuccess();
    }
    // Starts it again in the same root after a crash.
    ::testing::AssertionResult restart()
    {
        const std::string started = "Configuration Manager started successfully.";
        size_t runs = qxtest::count_text(root.log("message"), started);
        if (!proc.start(qxtest::qxd_foreground(root)) || !qxtest::wait_for_count(root.log("message"), started, runs + 1))
            return ::testing::AssertionFailure() << root.collect();
        return ::testing::AssertionSuccess();
    }
    // The text of the writer's ".log" files of that node.
    std::string records(const std::string &node) const
    {
        std::string all;
        for (const std::string &name : files_in(root.file("logs"), "qxlogger_requests_txt_" + node + "_", ".log"))
            all += qxtest::read_file(root.file("logs/" + name));
        return all;
    }
};

class LogGraphDaemon : public qxtest::PolicyDaemonTest {
protected:
    ::testing::AssertionResult start(const std::string &extra_conf)
    {
        qxtest::PolicyFixtureOptions options;
        options.extra_conf = extra_conf;
        return start_fixture(options, "SNMP: Service Started for agent qxd-snmp.");
    }
    // A private rsyslogd in dir that the worker reaches through /dev/log (a link into dir); false
    // with the reason when it cannot run here.
    static bool syslog_peer(qxtest::TempDir &dir, qxtest::PrivateRsyslog &rsyslog, std::string *why)
    {
        *why = geteuid() != 0 ? "needs root: the worker runs as nobody in a mount namespace of its own"
               : chmod(dir.path().c_str(), 0711) != 0 ? "cannot open the directory to the worker"
               : !rsyslog.start(dir.file("rsyslog")) ? "no rsyslogd here"
                                                     : "";
        return why->empty();
    }
    // The daemon with extra_conf and a graph whose entry feeds the syslog node "sys".
    ::testing::AssertionResult start_with_syslog(const qxtest::PrivateRsyslog &rsyslog, const std::string &extra_conf)
    {
        qxtest::PolicyFixtureOptions options;
        options.extra_conf = extra_conf + "lm5_entry entry\nlm5_syslog sys\nlogger_logmod5_connect entry sys\n";
        options.dev_log_socket = rsyslog.socket();
        return start_fixture(options, "SNMP: Service Started for agent qxd-snmp.");
    }
    // Sends the requests on one squid30 connection and reads every answer.
    std::string ask(int first, int last) const
    {
        return f_->tcp_lines(f_->p30, requests(first, last), static_cast<size_t>(last - first + 1));
    }
    std::string snmp(const std::string &oid) const
    {
        qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, {oid});
        return r.exit_code == 0 ? qxtest::snmp_value(r.output, oid) : r.output;
    }
    std::string block() const
    {
        return qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "logger", "# Module Dump ");
    }
    // The graph part of the logger's dump block.
    std::string graph_dump() const
    {
        std::string b = block();
        size_t head = b.find(kHeader);
        return head == std::string::npos ? b : b.substr(head);
    }
    // One remote administration command on a connection of its own, and its one-line reply.
    std::string admin(const std::string &line) const
    {
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", f_->pra);
        if (fd < 0)
            return "no connection";
        std::string reply = qxtest::send_text(fd, line + "\n") ? qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000) : "";
        close(fd);
        return reply;
    }
};

TEST_F(LogGraphDaemon, TheDefaultGraphWritesTheDiskWriterAndDumpsAsConfiguration)
{
    ASSERT_TRUE(start("disk->logfile_type 2\n"));
    ASSERT_EQ(ask(1, 1), "http://allowed.test/?n=1\n");
    const std::string logs = f_->root.file("logs");
    std::string file;
    ASSERT_TRUE(qxtest::wait_until([&] {
        std::vector<std::string> names = files_in(logs, "qxlogger_requests_txt_disk_", ".log");
        if (names.size() != 1)
            return false;
        file = logs + "/" + names[0];
        return qxtest::file_contains(file, "http://allowed.test/?n=1");
    })) << f_->root.collect();
    std::vector<std::string> names = files_in(logs, "qxlogger_requests_txt_disk_", ".log");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size(), std::string("qxlogger_requests_txt_disk_2026-01-01T00-00-00.log").size()) << names[0];

    std::string b = block();
    size_t head = b.find(kHeader);
    ASSERT_NE(head, std::string::npos) << b;
    std::string graph = b.substr(head);
    const std::string start = std::string(kHeader) +
                              "lm5_entry entry\nentry->log_downstream_failures no\n\nlm5_diskwriter disk\ndisk->disabled 0\n";
    EXPECT_EQ(graph.rfind(start, 0), 0u) << graph;
    EXPECT_NE(graph.find("disk->logfile_type 2\n"), std::string::npos) << graph;
    const std::string end = "\n\nlogger_logmod5_connect entry disk\n";
    ASSERT_GE(graph.size(), end.size());
    EXPECT_EQ(graph.substr(graph.size() - end.size()), end) << graph;
}

TEST_F(LogGraphDaemon, GraphConfigurationFaultsFailTheStart)
{
    struct Case {
        const char *name;
        const char *conf;
        const char *error;
    };
    const Case cases[] = {
        {"entry alone", "lm5_entry a\n", "logger_logmod5: module expects exactly one logmod5_entry node\n"},
        {"no such node", "lm5_entry entry\nlm5_diskwriter disk\nlogger_logmod5_connect entry nosuch\n",
         "lm5_graph_set_connection: no such node in graph 'nosuch'\n"},
        {"a bad filter setting", "lm5_denied_filter h\nh->filter Denied\n",
         "qxd_lm5_hash_nodes_filter_init: 'Denied' is a bad denied filter\n"},
        {"an unknown node type",
         "lm5_entry entry\nlm5_diskwriter disk\nlm5_loadbalance_roundrobin x\nlogger_logmod5_connect entry x\n"
         "logger_logmod5_connect x disk\n",
         "logger_logmod5: node 'x' is declared with the unknown node type 'lm5_loadbalance_roundrobin'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::DaemonRoot root(c.conf);
        qxtest::RunResult r = qxtest::run_qxd(root, {"-n"}, {"HOSTNAME=qxtest"}, false);
        ASSERT_TRUE(r.ended);
        EXPECT_NE(r.exit_code(), 0) << root.collect();
        std::string errors = qxtest::read_file(root.log("error"));
        size_t at = errors.find(c.error);
        EXPECT_NE(at, std::string::npos) << errors;
        EXPECT_NE(errors.find("Module 'logger' failed to initialize see log for error\n", at), std::string::npos)
            << errors;
    }
}

TEST_F(LogGraphDaemon, EntriesReachTheCollectorInOrderAndTheSumsAreOnSnmp)
{
    qxtest::V2Collector collector;
    ASSERT_TRUE(collector.start());
    ASSERT_TRUE(start(forward_graph(collector.port())));
    const int n = 1000;
    std::string answers = ask(1, n);
    ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), n);
    ASSERT_TRUE(qxtest::wait_until([&] { return collector.sequence().size() >= static_cast<size_t>(n); }))
        << collector.sequence().size() << f_->root.collect();
    EXPECT_EQ(collector.sequence(), numbers(1, n));
    // The 5-second task publishes the sums.
    const std::string bytes = "Counter32: " + std::to_string(collector.bytes().size());
    EXPECT_TRUE(qxtest::wait_until([&] { return snmp(E2 "73") == bytes; })) << snmp(E2 "73") << " " << bytes;
    EXPECT_NE(snmp(E2 "50"), "Counter32: 0");
    EXPECT_EQ(snmp(E2 "74"), "Counter32: 1");
    EXPECT_EQ(snmp(E2 "75"), "Counter32: 1");
    EXPECT_EQ(snmp(E2 "76"), "Counter32: 0");
    EXPECT_EQ(snmp(E2 "77"), "Counter32: 0");
    EXPECT_EQ(snmp(E2 "78"), "Counter64: 0");
    EXPECT_EQ(snmp(E2 "79"), "Counter32: 0");
}

TEST_F(LogGraphDaemon, TheQueueKeepsEntriesUntilTheCollectorComesUp)
{
    int port = qxtest::free_tcp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start(forward_graph(port)));
    const int n = 50;
    std::string answers = ask(1, n);
    ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), n);
    const std::string write_file = f_->root.file("logs/q.write");
    ASSERT_TRUE(qxtest::wait_until([&] { return qxtest::read_file(write_file).size() > 32; })) << f_->root.collect();
    EXPECT_EQ(qxtest::read_file(write_file).substr(0, 32), "1\n32\n" + std::string(27, ' '));

    qxtest::V2Collector collector;
    ASSERT_TRUE(collector.start(port));
    ASSERT_TRUE(qxtest::wait_until([&] { return collector.sequence().size() >= static_cast<size_t>(n); }))
        << collector.sequence().size() << f_->root.collect();
    EXPECT_EQ(collector.sequence(), numbers(1, n)) << "every entry once, in order";
    // The files that were sent are deleted: no numbered file is left.
    EXPECT_TRUE(qxtest::wait_until([&] {
        for (const std::string &name : files_in(f_->root.file("logs"), "q."))
            if (name != "q.write")
                return false;
        return true;
    }))
        << [&] {
               std::string all;
               for (const std::string &n : files_in(f_->root.file("logs"), "q."))
                   all += n + " ";
               return all;
           }();
}

}  // namespace

namespace {

TEST_F(LogGraphDaemon, ASecondDaemonCollectsWhatTheFirstForwards)
{
    int port = qxtest::free_tcp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start(forward_graph(port)));
    const std::string writers = "lm5_diskwriter own\nown->logfile_type 2\n";
    struct Case {
        const char *name;
        std::string graph;
        const char *receiving_node;  // where A's entries land
        int first, last;
    };
    const Case cases[] = {
        {"remote entries have their own entry node",
         "lm5_entry e\nlm5_entry_remote r\n" + writers +
             "lm5_diskwriter froma\nfroma->logfile_type 2\nfroma->log_peeraddress_enabled 1\n"
             "froma->logger_fields url peer\n"
             "logger_logmod5_connect e own\nlogger_logmod5_connect r froma\n",
         "froma", 1, 100},
        {"without one they enter at the entry node", "lm5_entry e\n" + writers + "logger_logmod5_connect e own\n", "own",
         101, 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CollectingDaemon b;
        ASSERT_TRUE(b.start(port, c.graph));
        std::string answers = ask(c.first, c.last);
        ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), c.last - c.first + 1);
        ASSERT_TRUE(qxtest::wait_until([&] {
            return sequence_in(b.records(c.receiving_node)).size() >= static_cast<size_t>(c.last - c.first + 1);
        })) << b.root.collect();
        EXPECT_EQ(sequence_in(b.records(c.receiving_node)), numbers(c.first, c.last));
        if (std::string(c.receiving_node) == "froma") {
            EXPECT_EQ(sequence_in(b.records("own")), std::vector<int>{}) << "own holds only B's decisions";
            // The text format takes its columns from the field list only (the peer switch adds the
            // field to the binary formats' default set): the record carries A's address as the peer.
            std::string text = b.records("froma");
            size_t peers = 0;
            for (size_t at = text.find(" 127.0.0.1\n"); at != std::string::npos; at = text.find(" 127.0.0.1\n", at + 1))
                peers++;
            EXPECT_EQ(peers, 100u) << text;
        }
        b.stop();
    }
}

}  // namespace

namespace {

// Numbered decisions asked of a squid30 listener at a steady rate (a chunk every 10 ms on one
// connection, a new connection after the daemon ended): the numbers it answered, in order.
class NumberedStream {
public:
    NumberedStream(int port, int per_chunk) : port_(port), per_chunk_(per_chunk) {}
    ~NumberedStream() { stop(); }
    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<int> answered() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return answered_;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return answered_.size();
    }
    int last() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return answered_.empty() ? 0 : answered_.back();
    }
    // The last number answered on each connection that ended.
    std::vector<int> breaks() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return breaks_;
    }

private:
    void run()
    {
        int fd = -1;
        int next = 1;
        auto due = std::chrono::steady_clock::now();
        while (!stopping_) {
            due += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
            if (fd < 0 && (fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port_)) < 0)
                continue;
            // Numbers not answered are never asked again: the daemon may have logged them.
            const int first = next;
            next += per_chunk_;
            std::vector<int> got;
            if (qxtest::send_text(fd, requests(first, next - 1)))
                got = sequence_in(qxtest::read_lines(fd, static_cast<size_t>(per_chunk_), qxtest::kEventWait * 1000));
            std::lock_guard<std::mutex> hold(lock_);
            answered_.insert(answered_.end(), got.begin(), got.end());
            if (got.size() != static_cast<size_t>(per_chunk_)) {
                close(fd);
                fd = -1;
                breaks_.push_back(answered_.empty() ? 0 : answered_.back());
            }
        }
        if (fd >= 0)
            close(fd);
    }
    int port_;
    int per_chunk_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<int> answered_;
    std::vector<int> breaks_;
};

// A forwards through its disk queue to B, which writes what it receives. B is killed and
// restarted twice, A is killed once and restarted once more: every decision A answered is in
// B's files once, but for the entries still in B's logger queue at a B kill and those still in
// A's logger queue at A's kill (a run just before it). B's writer has a long flush interval,
// which a writer fed by remote entries does not wait for.
TEST_F(LogGraphDaemon, NoEntryLostWhenTheCollectorOrTheForwarderCrashes)
{
    const int rate = 2000;  // decisions per second
    int port = qxtest::free_tcp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start(forward_graph(port)));
    CollectingDaemon b;
    ASSERT_TRUE(b.start(port, "lm5_entry e\nlm5_entry_remote r\nlm5_diskwriter own\nown->logfile_type 2\n"
                              "lm5_diskwriter froma\nfroma->logfile_type 2\nfroma->flush_interval_sec 30\n"
                              "logger_logmod5_connect e own\nlogger_logmod5_connect r froma\n"));
    NumberedStream stream(f_->p30, rate / 100);
    stream.start();
    auto progress = [&](size_t n) {
        size_t from = stream.count();
        return qxtest::wait_until([&] { return stream.count() >= from + n; });
    };
    // B keeps up with the stream: what it holds is recent.
    auto b_holds_recent = [&] {
        return qxtest::wait_until([&] {
            std::vector<int> held = sequence_in(b.records("froma"));
            return !held.empty() && held.back() >= stream.last() - rate / 2;
        });
    };
    struct Kill {
        const char *what;
        int at_kill;        // the last number answered when the kill was sent
        int last_answered;  // the last it can cost: answered before the daemon was gone
        size_t bound;       // entries it may cost
        int written;        // at a B kill, the last number B had written just before it (else -1)
        int gone;           // at a B kill, the last number answered once B was gone
    };
    // A kill may cost what the killed daemon's logger queue held (drained every 100 ms) and, at a
    // B kill, what B's receiver and kernel held on the way to it: about 150 ms of the stream on a
    // quiet machine, which the test prints. A B kill may cost only numbers B had not written when
    // it died, however long a busy machine held its logger thread; a writer that waits for its
    // flush interval never shows B keeping up. A's kill may cost the half second B was last seen
    // to keep up within.
    const size_t kill_bound = static_cast<size_t>(rate / 2);
    std::vector<Kill> kills;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(progress(rate)) << f_->root.collect();
        ASSERT_TRUE(b_holds_recent()) << b.root.collect();
        const std::vector<int> written = sequence_in(b.records("froma"));
        // What A answers after the kill waits in its disk queue: the kill can cost only earlier ones.
        int at_kill = stream.last();
        ASSERT_TRUE(b.crash());
        const int gone = stream.last();
        ASSERT_TRUE(b.restart());
        kills.push_back({"collector", at_kill, stream.last(), 0, written.empty() ? 0 : written.back(), gone});
    }
    ASSERT_TRUE(progress(rate)) << f_->root.collect();
    ASSERT_TRUE(b_holds_recent()) << b.root.collect();
    const int at_kill = stream.last();
    ASSERT_TRUE(f_->proc.signal(SIGKILL));
    ASSERT_TRUE(f_->proc.wait_exit());
    ASSERT_TRUE(f_->restart());
    ASSERT_TRUE(progress(rate)) << f_->root.collect();
    ASSERT_FALSE(stream.breaks().empty());
    kills.push_back({"forwarder", at_kill, stream.breaks().front(), kill_bound, -1, -1});
    ASSERT_TRUE(f_->stop());
    ASSERT_TRUE(f_->restart());
    ASSERT_TRUE(progress(rate)) << f_->root.collect();
    stream.stop();
    const std::vector<int> answered = stream.answered();
    ASSERT_TRUE(qxtest::wait_until([&] {
        std::vector<int> held = sequence_in(b.records("froma"));
        return !held.empty() && held.back() == answered.back();
    })) << b.root.collect();
    b.stop();

    std::map<int, int> held;
    for (int n : sequence_in(b.records("froma")))
        held[n]++;
    size_t duplicated = 0;
    for (const auto &[n, times] : held)
        duplicated += times > 1;
    EXPECT_EQ(duplicated, 0u);
    // Each missing number belongs to the kill right after it; a kill's losses are one run of
    // answered numbers just before it.
    std::vector<std::vector<size_t>> lost(kills.size());
    for (size_t i = 0; i < answered.size(); i++) {
        if (held.count(answered[i]) != 0)
            continue;
        size_t k = 0;
        while (k < kills.size() && answered[i] > kills[k].last_answered)
            k++;
        ASSERT_LT(k, kills.size()) << answered[i] << " lost after the last kill";
        lost[k].push_back(i);
    }
    // A B kill's bound: the numbers answered after the last one B had written and before B was
    // gone (what A answers after that waits in its disk queue).
    for (Kill &kill : kills)
        if (kill.written >= 0)
            kill.bound = static_cast<size_t>(std::count_if(answered.begin(), answered.end(), [&](int n) {
                return n > kill.written && n <= kill.gone;
            }));
    for (size_t k = 0; k < kills.size(); k++) {
        SCOPED_TRACE(kills[k].what);
        std::cout << "[ lost     ] " << lost[k].size() << " at the kill of the " << kills[k].what << " (at most "
                  << kills[k].bound << ")\n";
        EXPECT_LE(lost[k].size(), kills[k].bound);
        if (lost[k].empty())
            continue;
        EXPECT_EQ(lost[k].back() - lost[k].front() + 1, lost[k].size()) << "one run";
        if (kills[k].written >= 0) {
            EXPECT_GT(answered[lost[k].front()], kills[k].written) << "B loses nothing it had written";
        }
        size_t at = static_cast<size_t>(std::find(answered.begin(), answered.end(), kills[k].at_kill) -
                                        answered.begin());
        EXPECT_LE(at, lost[k].back() + static_cast<size_t>(rate / 2)) << "just before the kill";
    }
}

TEST_F(LogGraphDaemon, EntriesRefusedByAForwarderThatNeverConnectedAreReported)
{
    int port = qxtest::free_tcp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start("logger_queue_hard_limit_discard 1\nlm5_entry entry\nlm5_tcpclient fwd\n"
                      "fwd->remote_logger_host 127.0.0.1\nfwd->remote_logger_port " +
                      std::to_string(port) + "\nlogger_logmod5_connect entry fwd\n"));
    std::string answers = ask(1, 5);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 5) << "the client never said START: nothing stops";
    EXPECT_TRUE(qxtest::wait_for_text(f_->root.log("error"), " entries refused downstream since the last report\n"))
        << f_->root.collect();
    EXPECT_TRUE(qxtest::file_contains(f_->root.log("error"), "qxd_lm5_nodes_log_sender_send: 1 batches with "))
        << f_->root.collect();
}

}  // namespace

namespace {

// A reload takes the changed and added graph lines at the next start only: the running graph,
// and so its dump, stay as they were.
TEST_F(LogGraphDaemon, AReloadKeepsTheRunningGraph)
{
    int port = qxtest::free_tcp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start(forward_graph(port)));
    const std::string before = graph_dump();
    ASSERT_NE(before.find("fwd->reconnect_delay_sec 1\n"), std::string::npos) << before;

    std::string conf = qxtest::read_file(f_->root.conf());
    const std::string host = "fwd->remote_logger_host 127.0.0.1\n";
    size_t at = conf.find(host);
    ASSERT_NE(at, std::string::npos) << conf;
    conf.insert(at + host.size(), "fwd->reconnect_delay_sec 5\nlm5_devnull x\n");
    f_->root.write_conf_exact(conf);
    // The dump of the reload is a new file, not the start's.
    ASSERT_EQ(unlink(f_->root.dump_file().c_str()), 0);
    size_t loads = f_->root.loads_ended();
    ASSERT_TRUE(f_->proc.signal(SIGUSR2));
    ASSERT_TRUE(qxtest::wait_until([&] { return f_->root.loads_ended() > loads; })) << f_->root.collect();
    EXPECT_EQ(qxtest::count_text(f_->root.log("error"), "Error loading configuration"), 0u) << f_->root.collect();
    EXPECT_EQ(graph_dump(), before);
}

// Command 12 stops every forwarder, which says STOP upstream: the queue keeps what comes
// meanwhile; the command starts them again and the queue delivers it, every entry once, in order.
TEST_F(LogGraphDaemon, TheRemoteLoggingSwitchStopsAndRestartsTheForwarders)
{
    qxtest::V2Collector collector;
    ASSERT_TRUE(collector.start());
    ASSERT_TRUE(start(forward_graph(collector.port())));
    std::string answers = ask(1, 10);
    ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), 10);
    ASSERT_TRUE(qxtest::wait_until([&] { return collector.sequence().size() >= 10u; })) << f_->root.collect();

    EXPECT_EQ(admin("12 0"), "OK: Logging Disabled\n");
    answers = ask(11, 20);
    ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), 10);
    ASSERT_TRUE(qxtest::wait_until([&] { return qxtest::file_contains(f_->root.file("logs/q.write"), "?n=20"); }))
        << f_->root.collect();
    EXPECT_EQ(collector.sequence(), numbers(1, 10)) << "nothing forwarded while stopped";

    EXPECT_EQ(admin("12 1"), "OK: Logging Enabled\n");
    ASSERT_TRUE(qxtest::wait_until([&] { return collector.sequence().size() >= 20u; }))
        << collector.sequence().size() << f_->root.collect();
    EXPECT_EQ(collector.sequence(), numbers(1, 20));
}

}  // namespace

namespace {

unsigned long counter(const std::string &value)
{
    size_t at = value.find(": ");
    return at == std::string::npos ? 0ul : strtoul(value.c_str() + at + 2, nullptr, 10);
}

// A forwarder without a queue under a logger that discards while stopped: when the collector
// dies the forwarder's STOP reaches the entry node, the logger stops its queue and discards while
// squid keeps answering; when the collector is back, entries flow again and nothing more is discarded.
TEST_F(LogGraphDaemon, AForwarderWithoutAQueueStopsTheLoggerWhileItsCollectorIsDown)
{
    qxtest::V2Collector collector;
    ASSERT_TRUE(collector.start());
    const int port = collector.port();
    ASSERT_TRUE(start("logger_queue_hard_limit_discard 1\nlm5_entry entry\nlm5_tcpclient fwd\n"
                      "fwd->remote_logger_host 127.0.0.1\nfwd->remote_logger_port " +
                      std::to_string(port) + "\nlogger_logmod5_connect entry fwd\n"));
    std::string answers = ask(1, 5);
    ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), 5);
    ASSERT_TRUE(qxtest::wait_until([&] { return collector.sequence().size() >= 5u; })) << f_->root.collect();

    collector.kill();
    ASSERT_TRUE(qxtest::wait_until([&] { return counter(snmp(E71 "8")) >= 1; }))
        << snmp(E71 "8") << f_->root.collect();
    const unsigned long discarded = counter(snmp(E71 "6"));
    answers = ask(6, 15);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 10) << "squid still answers";
    EXPECT_EQ(counter(snmp(E71 "6")), discarded + 10);

    ASSERT_TRUE(collector.start(port));
    // Requests until the first reaches the collector: the queue is open again from then on.
    int next = 16;
    ASSERT_TRUE(qxtest::wait_until([&] {
        ask(next, next);
        next++;
        std::vector<int> got = collector.sequence();
        return !got.empty() && got.back() >= 16;
    })) << f_->root.collect();
    const unsigned long settled = counter(snmp(E71 "6"));
    const int first = next;
    answers = ask(first, first + 9);
    ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), 10);
    ASSERT_TRUE(qxtest::wait_until([&] { return collector.sequence().back() >= first + 9; }))
        << collector.sequence().size() << f_->root.collect();
    std::vector<int> got = collector.sequence();
    std::vector<int> tail(got.end() - 10, got.end());
    EXPECT_EQ(tail, numbers(first, first + 9));
    EXPECT_EQ(counter(snmp(E71 "6")), settled) << "nothing discarded once the collector is back";
}

}  // namespace

namespace {

// A disk queue far smaller than one batch while its collector is down: the part of the batch it
// cannot take is kept by the entry node, not lost; once the collector is up, every entry arrives
// once, in order, and squid's answers come. The soft limit wakes the logger at the 300th entry
// and the long check interval keeps it from waking earlier, so one batch carries them all.
TEST_F(LogGraphDaemon, ABatchBeyondAFullQueueIsKeptUntilTheCollectorComesUp)
{
    const int port = qxtest::free_tcp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start("logger_queue_soft_limit 299\nlogger_queue_check_interval_msec 3000\n" + forward_graph(port) +
                      "dq->max_disk_size 12000\ndq->max_disk_size_thresh 10241\ndq->num_files 2\n"
                      "dq->disk_write_buffer 2048\n"));
    const int n = 300;
    int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", f_->p30);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qxtest::send_text(fd, requests(1, n)));
    // The full queue's STOP has reached the logger.
    EXPECT_TRUE(qxtest::wait_until([&] { return counter(snmp(E71 "8")) >= 1; })) << snmp(E71 "8") << f_->root.collect();

    qxtest::V2Collector collector;
    EXPECT_TRUE(collector.start(port));
    EXPECT_TRUE(qxtest::wait_until([&] { return collector.sequence().size() >= static_cast<size_t>(n); }))
        << collector.sequence().size() << f_->root.collect();
    EXPECT_EQ(collector.sequence(), numbers(1, n)) << "every entry once, in order";
    std::string answers = qxtest::read_lines(fd, static_cast<size_t>(n), qxtest::kEventWait * 1000);
    close(fd);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), n);
    EXPECT_EQ(qxtest::read_file(f_->root.log("error")).find("refused downstream"), std::string::npos)
        << "nothing was lost";
}

}  // namespace

namespace {

// A syslog node at the entry with its defaults: a private rsyslogd, which the daemon's /dev/log
// leads to, files one line with the URL at user.info.
TEST_F(LogGraphDaemon, ASyslogNodeAtTheEntryFilesTheEntryAtUserInfo)
{
    qxtest::TempDir dir;
    qxtest::PrivateRsyslog rsyslog;
    std::string why;
    if (!syslog_peer(dir, rsyslog, &why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(start_with_syslog(rsyslog, ""));
    ASSERT_EQ(ask(1, 1), "http://allowed.test/?n=1\n");
    ASSERT_TRUE(qxtest::wait_for_text(rsyslog.output(), "http://allowed.test/?n=1"))
        << qxtest::read_file(rsyslog.output()) << f_->root.collect();
    std::string lines;
    for (const std::string &line : qxtest::split_lines(qxtest::read_file(rsyslog.output())))
        if (line.find("allowed.test") != std::string::npos)
            lines += line + "\n";
    EXPECT_EQ(lines.rfind("user.info ", 0), 0u) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

// rsyslogd stopped for 5 s under 8 squid clients: no answer waits on it (the small logger queue
// would hold the requests at once if the logger thread waited), the entries it could not take
// are counted on the error log; killed, what is lost is counted too.
TEST_F(LogGraphDaemon, AStalledOrDeadSyslogServiceHoldsNoAnswer)
{
    qxtest::TempDir dir;
    qxtest::PrivateRsyslog rsyslog;
    std::string why;
    if (!syslog_peer(dir, rsyslog, &why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(start_with_syslog(rsyslog, "logger_queue_soft_limit 50\nlogger_queue_hard_limit 200\n"));
    ASSERT_EQ(ask(1, 1), "http://allowed.test/?n=1\n");
    ASSERT_TRUE(qxtest::wait_for_text(rsyslog.output(), "http://allowed.test/?n=1")) << f_->root.collect();

    ASSERT_TRUE(rsyslog.signal(SIGSTOP));
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::seconds(5);
    std::atomic<long long> worst_ms{0}, answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; t++) {
        clients.emplace_back([&, t] {
            int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", f_->p30);
            if (fd < 0) {
                failed++;
                return;
            }
            for (int i = 0; clock::now() < until; i++) {
                const std::string url = "http://allowed.test/?n=" + std::to_string(1000 + t * 100000 + i);
                auto asked = clock::now();
                if (!qxtest::send_text(fd, url + " 10.0.0.1/- - GET\n") ||
                    qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000) != url + "\n") {
                    failed++;
                    break;
                }
                long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - asked).count();
                for (long long w = worst_ms.load(); ms > w && !worst_ms.compare_exchange_weak(w, ms);) {
                }
                answered++;
            }
            close(fd);
        });
    }
    for (std::thread &c : clients)
        c.join();
    ASSERT_TRUE(rsyslog.signal(SIGCONT));
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(answered.load(), 200) << "more entries than the logger queue holds";
    EXPECT_LT(worst_ms.load(), 500) << answered.load() << " answers";
    const std::string error = f_->root.log("error");
    EXPECT_TRUE(qxtest::wait_for_text(error, "logger_syslog: sys: ")) << f_->root.collect();
    EXPECT_NE(qxtest::read_file(error).find(" entries dropped, the syslog service did not take them"), std::string::npos);

    // Killed: every entry from now on is lost, and the count goes on.
    ASSERT_TRUE(rsyslog.signal(SIGKILL));
    const size_t lines = qxtest::count_text(error, "logger_syslog: sys: ");
    int next = 900000;
    EXPECT_TRUE(qxtest::wait_until([&] {
        ask(next, next + 9);
        next += 10;
        return qxtest::count_text(error, "logger_syslog: sys: ") > lines;
    })) << f_->root.collect();
}

}  // namespace

namespace {

// A stop while the queue replays its backlog to a live collector, then a start in the same root:
// the queue says it shuts down, and every entry reaches the collector once, in order.
TEST_F(LogGraphDaemon, AStopDuringTheReplayLosesAndRepeatsNothing)
{
    int port = qxtest::free_tcp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start(forward_graph(port)));
    const int n = 2000;
    std::string answers = ask(1, n);
    ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), n);

    qxtest::V2Collector collector;
    ASSERT_TRUE(collector.start(port));
    ASSERT_TRUE(qxtest::wait_until([&] { return !collector.sequence().empty(); })) << f_->root.collect();
    ASSERT_TRUE(f_->stop());
    EXPECT_TRUE(qxtest::file_contains(f_->root.log("error"), "logger_logmod5: dq: disk_queue_stop: shutdown now \n"))
        << f_->root.collect();

    qxtest::ProcessOptions run = qxtest::qxd_foreground_snmp(f_->root, f_->snmp_dir, f_->snmp_port);
    run.env.push_back("HOSTNAME=qxtest");
    ASSERT_TRUE(f_->proc.start(run));
    ASSERT_TRUE(qxtest::wait_until([&] {
        return qxtest::count_text(f_->root.log("message"), "Configuration Manager started successfully.") >= 2;
    })) << f_->root.collect();
    ASSERT_TRUE(qxtest::wait_until([&] { return collector.sequence().size() >= static_cast<size_t>(n); }))
        << collector.sequence().size() << f_->root.collect();
    EXPECT_EQ(collector.sequence(), numbers(1, n)) << "every entry once, in order";
}

}  // namespace

namespace {

// The default graph with logs/ on a 1 MiB tmpfs of the daemon's own (the diagnostic logs written
// elsewhere and reached through links in the directory beneath): once the disk is full, the
// logger says it cannot go on and the next request gets the deny page for category 106.
TEST_F(LogGraphDaemon, AFullLogDiskSwitchesToTheDenyPage)
{
    qxtest::TempDir probe;
    const std::string mount_probe =
        "unshare -m --propagation private mount -t tmpfs -o size=1m qxtestprobe " + probe.path() + " 2>/dev/null";
    if (system(mount_probe.c_str()) != 0)
        GTEST_SKIP() << "no private tmpfs here";
    const char *types[] = {"message", "error", "debug", "remoteadmin"};
    qxtest::PolicyFixtureOptions options;
    for (const char *type : types)
        options.extra_conf += std::string("log_") + type + "_filename {R}/diag/qxd_" + type + ".log\n";
    // Text records keep the whole long URL: the disk fills in a few hundred requests.
    options.extra_conf += "disk->logfile_type 2\n";
    options.small_tmpfs = "logs";
    ASSERT_TRUE(start_fixture(options, "SNMP: Service Started for agent qxd-snmp.", [&](qxtest::PolicyFixture &f) {
        struct stat logs {};
        ASSERT_EQ(stat(f.root.file("logs").c_str(), &logs), 0);
        ASSERT_EQ(mkdir(f.root.file("diag").c_str(), logs.st_mode & 07777), 0);
        ASSERT_EQ(chown(f.root.file("diag").c_str(), logs.st_uid, logs.st_gid), 0);
        for (const char *type : types) {
            std::string name = std::string("qxd_") + type + ".log";
            ASSERT_EQ(symlink(f.root.file("diag/" + name).c_str(), f.root.file("logs/" + name).c_str()), 0);
        }
    }));
    const std::string pad(2000, 'x');
    int next = 1;
    ASSERT_TRUE(qxtest::wait_until([&] {
        std::string text;
        for (int i = 0; i < 50; i++, next++)
            text += "http://allowed.test/" + pad + "?n=" + std::to_string(next) + " 10.0.0.1/- - GET\n";
        f_->tcp_lines(f_->p30, text, 50);
        return qxtest::file_contains(f_->root.log("error"), "Unable to continue logging, switch to deny page\n");
    })) << next << f_->root.collect();
    std::string answer = f_->tcp_lines(f_->p30, "http://allowed.test/?n=0 10.0.0.1/- - GET\n", 1);
    EXPECT_NE(answer.find("cat=106"), std::string::npos) << answer;
}

}  // namespace
