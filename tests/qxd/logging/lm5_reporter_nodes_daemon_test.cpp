// The real-time reporter tables in the real daemon: fixture F with extended statistics on g1,
// clients by address and the reporter macro in the graph, read with the net-snmp tools: values,
// top domains and their cache, complete walks in OID order, GET and GETNEXT edges, a reload that
// keeps the counters, a stop while walks run; a second node of a type and remote entries.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger_entry.h"
#include "logger_protocol.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxnet.h"
#include "qxtest.h"
#include "snmptest.h"
#include "sockets.h"

namespace {

// The leading dot matters: the tools run with -On print OIDs that way, and the tests compare those
// strings whole. Adjacent literals join at compile time, so T ".22.1.2.5" is one string; the text
// after T must stay a literal or be appended to a std::string.
#define E ".1.3.6.1.4.1.47113"
#define T E ".1.1.1.2"

// A single chain, entry to rep to disk, so each entry reaches the writer through the macro node.
const char kReporterGraph[] =
    "lm5_entry entry\nlm5_snmp_macro rep\nlm5_diskwriter disk\n"
    "logger_logmod5_connect entry rep\nlogger_logmod5_connect rep disk\n";

const char kRa[] = "http://a.example/ 10.0.0.7/- carol GET\n";

qxtest::PolicyFixtureOptions fixture_r(const std::string &graph)
{
    qxtest::PolicyFixtureOptions options;
    options.group_ext_stats = "1";
    options.extra_conf = "groupclient_lookup_order dbip\n" + graph;
    // The ids are chosen for their low 32 bits, which become the SNMP index: 4294967301 is 2^32 +
    // 5, so dave shows up as 5, and 2147483648 is 2^31, negative as a signed 32-bit number. Row 9
    // differs in its last field, 0 instead of 1, and the tests expect no client row for it.
    options.extra_rows["groupclient_dbip"] = {"7|1|10.0.0.7|carol||2|\\N|1", "4294967301|1|10.0.0.8|dave||2|\\N|1",
                                              "2147483648|1|10.0.0.10|erin||2|\\N|1", "9|1|10.0.0.11|frank||2|\\N|0"};
    return options;
}

void write_masterlist(qxtest::PolicyFixture &f)
{
    // These category numbers come back as the last sub-identifier of the category tables:
    // a.example counts under 5 and b.example under 17.
    qxtest::write_file(f.root.file("var/lib/lists/masterlist.dat"), "http://a.example/ 5\nhttp://b.example/ 17\n");
}

// The OIDs of an -On output, in order.
std::vector<std::string> oids_of(const std::string &output)
{
    // Lines without " = " are skipped, so messages of the tools don't count as rows. Order and
    // duplicates are kept, since the callers check both.
    std::vector<std::string> out;
    for (const std::string &line : qxtest::split_lines(output)) {
        size_t at = line.find(" = ");
        if (at != std::string::npos)
            out.push_back(line.substr(0, at));
    }
    return out;
}

class RealtimeReporterDaemon : public qxtest::PolicyDaemonTest {
protected:
    std::string get(const std::string &oid)
    {
        return qxtest::snmp_value(qxtest::snmpget(f_->snmp_dir, f_->snmp_port, {oid}).output, oid);
    }
    // The OID and value the GETNEXT of oid answers with ("oid = value").
    std::string next(const std::string &oid)
    {
        std::vector<std::string> lines =
            qxtest::split_lines(qxtest::snmpgetnext(f_->snmp_dir, f_->snmp_port, {oid}).output);
        // One OID is asked for, so the first line is the answer; no output at all gives an empty
        // string, which fails the comparison in the caller.
        return lines.empty() ? "" : lines[0];
    }
    // Polls, because the reply to a request is no proof that its entry has already been counted.
    // The match is exact: a counter that has gone past the value never satisfies it.
    bool wait_value(const std::string &oid, const std::string &value)
    {
        return qxtest::wait_until([&] { return get(oid) == value; });
    }
    std::string request(const std::string &line) { return f_->tcp_lines(f_->p25, line, 1); }
    // Counts successful and failed loads alike, so a wait for a higher number ends on either
    // result. Take the number before sending the signal, or a quick reload could be missed.
    size_t loads() const
    {
        return qxtest::count_text(f_->root.log("message"), "Configuration data loaded from file") +
               qxtest::count_text(f_->root.log("error"), "Error loading configuration");
    }
};

// The blocks share one daemon and depend on their order: the counts build up from 4 to 5 to 6 for
// category 5, the cache block needs the top domains read shortly before, and the stop has to come
// last.
TEST_F(RealtimeReporterDaemon, TablesServeTheCountsLive)
{
    ASSERT_TRUE(start_fixture(fixture_r(kReporterGraph), "Configuration Manager started successfully.",
                              write_masterlist));
    for (int i = 0; i < 3; i++)
        request(kRa);
    // Counts for category 5 and group g1 but gets no client row: 3 from carol plus this one make
    // the 4 in .22.1.2.5, while .27.1.4.7.5 stays at 3 and .27.1.4.9.5 doesn't exist.
    request("http://a.example/ 10.0.0.11/- frank GET\n");
    for (int i = 0; i < 2; i++)
        request("http://192.0.2.7/ 10.0.0.1/- - GET\n");
    // The mixed case and the port are deliberate: the domain is expected later as "Erin.Example",
    // with its case kept and without port or path.
    request("http://Erin.Example:8080/x 10.0.0.10/- erin GET\n");
    // Twelve hosts with one hit each push the number of domains well past the ten rows that a walk
    // lists.
    for (int i = 1; i <= 12; i++)
        request("http://h" + std::to_string(i) + ".example/ 10.0.0.1/- - GET\n");
    request("http://b.example/ 10.0.0.8/- dave GET\n");
    // This is the last request sent and the only one for category 17, so its count appearing shows
    // that the earlier ones are in as well.
    ASSERT_TRUE(wait_value(T ".22.1.2.17", "Counter32: 1")) << f_->root.collect();

    {
        SCOPED_TRACE("values of the five request-count tables");
        const std::vector<std::pair<std::string, std::string>> expected = {
            {T ".22.1.2.5", "Counter32: 4"},          {T ".22.1.3.5", "Counter32: 4"},
            {T ".22.1.4.5", "Counter32: 0"},          {T ".22.1.2.17", "Counter32: 1"},
            {T ".22.1.2.244", "Counter32: 2"},        {T ".22.1.4.244", "Counter32: 2"},
            {T ".23.1.3.1.5", "STRING: \"g1\""},      {T ".23.1.4.1.5", "Counter32: 4"},
            {T ".23.1.6.1.244", "Counter32: 2"},      {T ".26.1.2.1", "STRING: \"g1\""},
            {T ".26.1.5.1", "Counter32: 2"},          {T ".27.1.4.7.5", "Counter32: 3"},
            {T ".27.1.3.5.17", "STRING: \"dave\""},   {T ".27.1.4.5.17", "Counter32: 1"},
            {T ".27.1.4.9.5", "No Such Instance currently exists at this OID"},
            {T ".28.1.2.7", "STRING: \"carol\""},     {T ".28.1.3.7", "Counter32: 3"},
        };
        std::vector<std::string> oids;
        for (const auto &[oid, value] : expected)
            oids.push_back(oid);
        // These two totals are checked only against each other, further down: they must differ by
        // the two requests that .26.1.5.1 counts.
        oids.push_back(T ".26.1.3.1");
        oids.push_back(T ".26.1.4.1");
        qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, oids);
        for (const auto &[oid, value] : expected)
            EXPECT_EQ(qxtest::snmp_value(r.output, oid), value) << oid << "\n" << r.output;
        // "Counter32: " is 11 characters long, so substr(11) leaves just the digits.
        unsigned long access = strtoul(qxtest::snmp_value(r.output, T ".26.1.3.1").substr(11).c_str(), nullptr, 10);
        unsigned long allowed = strtoul(qxtest::snmp_value(r.output, T ".26.1.4.1").substr(11).c_str(), nullptr, 10);
        EXPECT_EQ(access, allowed + 2) << r.output;
    }
    {
        SCOPED_TRACE("top domains");
        qxtest::SnmpGetResult r = qxtest::snmpget(
            f_->snmp_dir, f_->snmp_port,
            {T ".24.1.1.1", T ".24.1.2.1", T ".24.1.3.1", T ".24.1.2.2", T ".24.1.3.2", T ".24.1.2.3", T ".24.1.3.3"});
        EXPECT_EQ(qxtest::snmp_value(r.output, T ".24.1.1.1"), "Gauge32: 1") << r.output;
        EXPECT_EQ(qxtest::snmp_value(r.output, T ".24.1.2.1"), "STRING: \"a.example\"") << r.output;
        EXPECT_EQ(qxtest::snmp_value(r.output, T ".24.1.3.1"), "Counter32: 4") << r.output;
        // Both domains have 2 hits, so either may hold rank 2; the set accepts both orders. No
        // request names deny.test, yet it is expected with the same count as the two requests for
        // 192.0.2.7.
        EXPECT_EQ((std::set<std::string>{qxtest::snmp_value(r.output, T ".24.1.2.2"),
                                         qxtest::snmp_value(r.output, T ".24.1.2.3")}),
                  (std::set<std::string>{"STRING: \"192.0.2.7\"", "STRING: \"deny.test\""}))
            << r.output;
        EXPECT_EQ(qxtest::snmp_value(r.output, T ".24.1.3.2"), "Counter32: 2") << r.output;
        EXPECT_EQ(qxtest::snmp_value(r.output, T ".24.1.3.3"), "Counter32: 2") << r.output;
        qxtest::SnmpGetResult walk = qxtest::snmpwalk(f_->snmp_dir, f_->snmp_port, T ".24.1.2");
        EXPECT_EQ(walk.exit_code, 0) << walk.output;
        // The walk must stop at rank 10 although 17 domains have been counted.
        std::vector<std::string> ranks;
        for (int i = 1; i <= 10; i++)
            ranks.push_back(T ".24.1.2." + std::to_string(i));
        EXPECT_EQ(oids_of(walk.output), ranks) << walk.output;

        r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, {T ".25.1.3.1.1", T ".25.1.4.1.1", T ".25.1.5.1.1"});
        EXPECT_EQ(qxtest::snmp_value(r.output, T ".25.1.3.1.1"), "STRING: \"a.example\"") << r.output;
        EXPECT_EQ(qxtest::snmp_value(r.output, T ".25.1.4.1.1"), "STRING: \"g1\"") << r.output;
        EXPECT_EQ(qxtest::snmp_value(r.output, T ".25.1.5.1.1"), "Counter32: 4") << r.output;
        std::vector<std::string> all;
        for (int rank = 1; rank <= 17; rank++)
            all.push_back(T ".25.1.3.1." + std::to_string(rank));
        r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, all);
        EXPECT_NE(r.output.find("STRING: \"b.example\""), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("STRING: \"Erin.Example\""), std::string::npos) << r.output;
        walk = qxtest::snmpwalk(f_->snmp_dir, f_->snmp_port, T ".25.1.3");
        EXPECT_EQ(oids_of(walk.output).size(), 10u) << walk.output;
    }
    {
        SCOPED_TRACE("walks in OID order");
        qxtest::SnmpGetResult walk = qxtest::snmpwalk(f_->snmp_dir, f_->snmp_port, T ".22");
        EXPECT_EQ(walk.exit_code, 0) << walk.output;
        std::vector<std::string> oids = oids_of(walk.output);
        std::vector<std::string> columns;
        // Cutting off the index leaves the column, and only neighbouring repeats are merged. A
        // walk that returned to an earlier column would list it twice and fail the comparison.
        for (const std::string &oid : oids) {
            std::string column = oid.substr(0, oid.rfind('.'));
            if (columns.empty() || columns.back() != column)
                columns.push_back(column);
        }
        EXPECT_EQ(columns, (std::vector<std::string>{T ".22.1.1", T ".22.1.2", T ".22.1.3", T ".22.1.4"}))
            << walk.output;
        qxtest::SnmpGetResult bulk = qxtest::snmpbulkwalk(f_->snmp_dir, f_->snmp_port, T ".22");
        EXPECT_EQ(bulk.exit_code, 0) << bulk.output;
        // The plain and the bulk walk can be compared line by line because no request is sent
        // between them.
        EXPECT_EQ(qxtest::split_lines(bulk.output), qxtest::split_lines(walk.output));
        qxtest::SnmpGetResult column = qxtest::snmpwalk(f_->snmp_dir, f_->snmp_port, T ".22.1.2");
        // Each of the four columns must have the same number of rows, so one column times 4 gives
        // the whole table.
        EXPECT_EQ(oids_of(column.output).size() * 4, oids.size()) << column.output;
        qxtest::SnmpGetResult clients = qxtest::snmpwalk(f_->snmp_dir, f_->snmp_port, T ".28.1.2");
        EXPECT_EQ(clients.exit_code, 0) << clients.output;
        // Frank is missing, and erin sorts after carol because the index is compared as unsigned.
        EXPECT_EQ(qxtest::split_lines(clients.output),
                  (std::vector<std::string>{T ".28.1.2.5 = STRING: \"dave\"", T ".28.1.2.7 = STRING: \"carol\"",
                                            T ".28.1.2.2147483648 = STRING: \"erin\""}));
        qxtest::SnmpGetResult everything = qxtest::snmpwalk(f_->snmp_dir, f_->snmp_port, T);
        EXPECT_EQ(everything.exit_code, 0) << everything.output;
        for (const char *table : {T ".22.1", T ".23.1", T ".24.1", T ".25.1", T ".26.1", T ".27.1", T ".28.1"})
            EXPECT_NE(everything.output.find(table), std::string::npos) << table;
    }
    {
        SCOPED_TRACE("GET and GETNEXT edges");
        // An unknown column is "No Such Object", while a known column with an unknown row is "No
        // Such Instance". Ranks start at 1, so rank 0 is the second case.
        EXPECT_EQ(get(T ".22.1.5.5"), "No Such Object available on this agent at this OID");
        EXPECT_EQ(get(T ".22.1.2.99"), "No Such Instance currently exists at this OID");
        EXPECT_EQ(get(T ".25.1.3.1.0"), "No Such Instance currently exists at this OID");
        // GETNEXT takes an index that has no row: 6 lies between 5 and 17, so the answer is 17.
        EXPECT_EQ(next(T ".22.1.2.6"), T ".22.1.2.17 = Counter32: 1");
        // (snmpgetnext sends only the low 32 bits of a wider sub-identifier; the row finders'
        // own tests cover indexes past 2^32-1.)
        std::vector<std::string> column2 = oids_of(qxtest::snmpwalk(f_->snmp_dir, f_->snmp_port, T ".22.1.2").output);
        ASSERT_FALSE(column2.empty());
        std::string last = column2.back().substr(column2.back().rfind('.'));
        // After the last row of a column comes the first row of the next one, and after the last
        // column the first row of the next table.
        EXPECT_EQ(next(T ".22.1.2" + last), T ".22.1.3.5 = Counter32: 4");
        EXPECT_EQ(next(T ".22.1.4" + last), T ".23.1.1.1.5 = Counter32: 1");
        // An incomplete index, group without category, leads to the first category of that group.
        EXPECT_EQ(next(T ".23.1.4.1"), T ".23.1.4.1.5 = Counter32: 4");
        EXPECT_EQ(next(T ".28.1.3.7"), T ".28.1.3.2147483648 = Counter32: 1") << "negative keys come last";
    }
    {
        SCOPED_TRACE("the top domains are cached");
        request(kRa);
        ASSERT_TRUE(wait_value(T ".22.1.2.5", "Counter32: 5"));
        // The category counter is already at 5, while the domain still shows the 4 from the rows
        // built when the top domains were first read. This holds only while those are under 60
        // seconds old.
        EXPECT_EQ(get(T ".24.1.3.1"), "Counter32: 4") << "rows up to 60 seconds old";
    }
    {
        SCOPED_TRACE("a reload keeps the nodes and their counts");
        const std::vector<std::string> oids = {T ".22.1.2.5", T ".23.1.4.1.5", T ".26.1.3.1", T ".27.1.4.7.5",
                                               T ".28.1.3.7"};
        std::string before = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, oids).output;
        size_t loaded = loads();
        ASSERT_TRUE(f_->proc.signal(SIGUSR2));
        ASSERT_TRUE(qxtest::wait_until([&] { return loads() > loaded; })) << f_->root.collect();
        // The whole output is compared, so a counter set back to zero or a row that vanished fails
        // here. The request after it must then count on from 5 to 6.
        EXPECT_EQ(qxtest::snmpget(f_->snmp_dir, f_->snmp_port, oids).output, before);
        request(kRa);
        EXPECT_TRUE(wait_value(T ".22.1.2.5", "Counter32: 6")) << f_->root.collect();
    }
    {
        SCOPED_TRACE("a stop while walks run");
        std::atomic<bool> done{false};
        std::atomic<int> walks{0};
        std::thread walker([&] {
            while (!done.load()) {
                qxtest::Process p;
                qxtest::ProcessOptions o;
                o.program = "snmpwalk";
                // One second and no retries let a walk give up quickly once the daemon is gone;
                // the empty -m and MIBS keep the tool from loading MIB files.
                o.args = {"-m", "", "-On", "-v2c", "-c", "public", "-t", "1", "-r", "0",
                          "127.0.0.1:" + std::to_string(f_->snmp_port), T};
                o.env = {"SNMPCONFPATH=" + f_->snmp_dir, "SNMP_PERSISTENT_DIR=" + f_->snmp_dir, "MIBS="};
                if (!p.start(o))
                    break;
                p.wait_exit(30);
                walks++;
            }
        });
        // Waits for one finished walk, so that the loop is known to be running when the stop
        // comes.
        ASSERT_TRUE(qxtest::wait_until([&] { return walks.load() > 0; }));
        EXPECT_TRUE(f_->stop());
        // Set only after the stop, so walks go on during the whole shutdown. The join must follow
        // before done and walks go out of scope, as the thread holds references to them.
        done = true;
        walker.join();
        // The sanitizers put their name into each report, as in "AddressSanitizer", so the word
        // alone reveals one when the daemon is built with them.
        EXPECT_EQ(qxtest::read_file(f_->root.err_file()).find("Sanitizer"), std::string::npos)
            << qxtest::read_file(f_->root.err_file());
    }
}

// The version-2 frame of a remote entry with a category text.
std::string v2_frame(const char *url, const char *catstr)
{
    logger_entry *e = logger_logger_entry_new();
    // The entry owns its strings, so the old one is freed and replaced by a heap copy, never by
    // the literal itself.
    auto set = [](char **field, const char *text) {
        free(*field);
        *field = strdup(text);
    };
    set(&e->group, "g1");
    set(&e->user, "remote");
    set(&e->policy, "p1");
    set(&e->url, url);
    set(&e->catstr, catstr);
    qxnet_aton("10.0.0.7", &e->ip);
    e->time = time(nullptr);
    logger_buffer out{};
    std::string frame;
    // Categories as text, as a remote logger with unlimited categories sends them.
    if (logger_protocol_encode_v2(&out, e, 0, 1) >= 0 && out.length > 0)
        frame.assign(reinterpret_cast<const char *>(out.buffer), static_cast<size_t>(out.length));
    free(out.buffer);
    logger_logger_entry_free(e);
    return frame;
}

TEST_F(RealtimeReporterDaemon, ASecondNodeOfATypeCountsUnservedAndRemoteEntriesCount)
{
    int q = qxtest::free_tcp_port();
    // The chain is linear, so each entry passes c1, then c2, then td, then the writer. Both cats
    // nodes see it, which is what makes double counting visible.
    qxtest::PolicyFixtureOptions options =
        fixture_r("lm5_entry entry\nlm5_snmp_cats c1\nlm5_snmp_cats c2\nlm5_snmp_topdomains td\nlm5_diskwriter disk\n"
                  "logger_logmod5_connect entry c1\nlogger_logmod5_connect c1 c2\nlogger_logmod5_connect c2 td\n"
                  "logger_logmod5_connect td disk\n");
    options.extra_listeners = "qxlogger:" + std::to_string(q);
    ASSERT_TRUE(start_fixture(options, "Configuration Manager started successfully.", write_masterlist));
    // The second node of the type can't bind the table again; that is logged as an error, but the
    // daemon starts all the same.
    EXPECT_TRUE(qxtest::file_contains(f_->root.log("error"), "SNMP: Duplicate Bind catsTable\n"))
        << qxtest::read_file(f_->root.log("error"));
    request(kRa);
    // Expecting 1 and not 2 shows that only one of the two cats nodes feeds the served table.
    ASSERT_TRUE(wait_value(T ".22.1.2.5", "Counter32: 1")) << f_->root.collect();

    // Category 12 is listed twice on purpose: each mention counts, so this one entry gives 2 for
    // category 12 and 1 for category 7.
    std::string frame = v2_frame("http://r.example/", "12,7,12");
    ASSERT_FALSE(frame.empty());
    int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", q);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(qxtest::send_text(fd, frame));
    close(fd);
    ASSERT_TRUE(wait_value(T ".22.1.2.12", "Counter32: 2")) << f_->root.collect();
    EXPECT_EQ(get(T ".22.1.2.7"), "Counter32: 1");
    // This is the first read of the top domains in this test, so no older cached rows can hide the
    // remote entry.
    qxtest::SnmpGetResult top = qxtest::snmpwalk(f_->snmp_dir, f_->snmp_port, T ".24.1.2");
    EXPECT_NE(top.output.find("STRING: \"r.example\""), std::string::npos) << top.output;

    // Both cats nodes passed the entry on: the writer holds it once.
    std::string logs;
    for (const auto &file : std::filesystem::directory_iterator(f_->root.file("logs"))) {
        // Picks the writer's files by the node name "disk" in the file name and joins them, so the
        // count doesn't depend on how many files there are.
        std::string name = file.path().filename().string();
        if (name.find("_disk_") != std::string::npos && file.path().extension() == ".log")
            logs += qxtest::read_file(file.path().string());
    }
    size_t seen = 0;
    for (size_t at = logs.find("http://a.example/"); at != std::string::npos; at = logs.find("http://a.example/", at + 1))
        seen++;
    EXPECT_EQ(seen, 1u) << logs;
}

}  // namespace
