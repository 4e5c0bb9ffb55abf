// Groups, group policies and time segments seen from outside: the real qxd process loads them
// from the fake administration server, logs what it took and refused, publishes the load
// counters over SNMP, keeps the active policy when a reload fails, and computes the policy in
// force at a faked wall-clock time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_daemon_test.h"
#include "fake_admin.h"
#include "faketime.h"
#include "module_dump.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

using qxtest::DaemonRoot;
using qxtest::FakeAdminServer;

#define E3 ".1.3.6.1.4.1.47113"

struct Tables {
    std::vector<std::string> groups = {
        "g1|1|\\N|1|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N",
        "g2|2|\\N|0|0|en|4|1|https://portal.test/p|0|0|3600|1|Etc/GMT-2|1|tagB|1|0|corp|1|0",
        "g3|3|\\N|0|1000000000|\\N|8|1|https://x.test/|1|0|60|\\N|\\N",
    };
    std::vector<std::string> restrictions = {
        "1|10.0.0.1|r1|10.0.0.6", "2|2001:db8::/32|r2|\\N",  "9|10.1.0.0/16|r3|\\N",
        "1|10.9.9.9|r4|10.9.9.1", "1|bogus|r5|10.0.0.9", "1|\\N|r6|\\N",
    };
    std::vector<std::string> policies = {
        "10|p1|\\N|\\N|\\N|5,,7,x,9|2|1|\\N|0", "11|p2|\\N|\\N|\\N||1|1|de|4", "12|p1|\\N|\\N|\\N|3|258|1|\\N|0",
        "13|px|\\N|\\N|\\N|1|2|9|\\N|0",        "14|\\N|\\N|\\N|\\N|1|2|1|\\N|0", "20|q2|\\N|\\N|\\N|1|2|2|\\N|0",
        "30|q3|\\N|\\N|\\N|1|2|3|\\N|0",
    };
    std::vector<std::string> segments = {
        "00:00:00|0|1|10|100", "20:00:00|6|2|20|200|08:00:00|1", "08:00|1|1|10|101", "00:00:00|0|9|10|102",
        "00:00:00|0|1|99|103", "00:00:00|\\N|1|10|104",          "10:00:00|2|3|30|105|11:00:00|\\N",
    };

    std::string script() const
    {
        return qxtest::fake_admin_rows_script(
            {{"groups", groups}, {"grouprestriction", restrictions}, {"grouppolicy", policies}, {"timesegment", segments}});
    }
};

class GroupDaemon : public qxtest::AdminDaemonTest {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start(tables_.script())); }
    size_t loads(const DaemonRoot &root) const
    {
        return qxtest::count_text(root.log("message"), "Configuration data loaded from file") +
               qxtest::count_text(root.log("error"), "Error loading configuration");
    }
    // Sends SIGUSR2 and waits until the load it starts has ended.
    bool reload(const DaemonRoot &root)
    {
        size_t before = loads(root);
        return proc_.signal(SIGUSR2) && qxtest::wait_until([&] { return loads(root) > before; });
    }

    Tables tables_;
};

// Lines appear in the text in this order (others may come between).
testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
{
    size_t pos = 0;
    for (const std::string &line : lines) {
        size_t at = text.find(line, pos);
        if (at == std::string::npos)
            return testing::AssertionFailure() << "missing or out of order: " << line << "\n" << text;
        pos = at + line.size();
    }
    return testing::AssertionSuccess();
}

TEST_F(GroupDaemon, LoadLogsWhatItTookAndRefused)
{
    DaemonRoot root(conf());
    ASSERT_TRUE(start(root, qxtest::qxd_foreground(root), {"-d"})) << root.collect();
    EXPECT_TRUE(in_order(qxtest::read_file(root.log("message")),
                         {"Loading groups\n", "Loaded 3 of 3 groups\n", "Group: Default Group ( g1 )\n",
                          "Loading group restrictions\n", "Loaded 2 of 6 group restrictions\n",
                          "Loading group policies\n", "Loaded 5 of 7 group policies\n", "Loading time segments\n",
                          "Loaded 3 of 7 time segments\n"}));
    const std::string errors = qxtest::read_file(root.log("error"));
    for (const char *line : {
             "Group Restrictions: Could not find group groupid='9' for group restriction id='r3'\n",
             "Group Restrictions: Failed to add IP range 10.9.9.9-10.9.9.1 to group 1, subnet conversion error\n",
             "Group Restrictions: Failed to add IP range bogus-10.0.0.9) to group 1, invalid IP address.\n",
             "Group Restrictions: Invalid database information for group restriction id='r6' iprange='(null)' "
             "groupid='1'\n",
             "Warning: Could not insert group policy '12:p1' into group policy name lookup tree\n",
             "Could not find group groupid='9' for group policy '13:px'\n",
             "Invalid database information for group policy '14:(null)'\n",
             "Error parsing time segment tpid='10' tsid='101' time='08:00'\n",
             "Could not find group groupid='9' for time segment tsid='102'\n",
             "Could not find time policy tpid='99' in group groupid='1' for time segment tsid='103'\n",
             "Invalid database information for time segment tsid='104'\n",
         })
        EXPECT_NE(errors.find(line), std::string::npos) << line << "\n" << errors;
    const std::string dump = qxtest::read_file(root.dump_file());
    EXPECT_EQ(qxtest::module_dump_block(dump, "group"), "group_stats_enabled 0\ngroup_stats_cats_enabled 0\n");
    // The group policies have no settings: the registry's line stands for their block.
    size_t head = dump.find("# Module Dump grouppolicy: ");
    ASSERT_NE(head, std::string::npos) << dump;
    EXPECT_EQ(dump.compare(dump.find('\n', head) + 1, 19, "# no configuration\n"), 0) << dump;
    EXPECT_EQ(qxtest::module_dump_block(dump, "timesegment"), "timesegment_cron_task_enabled 0\n");
    // The split segment of g2, as the debug log lists it.
    ASSERT_TRUE(qxtest::wait_for_text(root.log("debug"), "    2 Entries.\n")) << root.collect();
    EXPECT_TRUE(in_order(qxtest::read_file(root.log("debug")),
                         {"Time Segments in group g2\n",
                          "    tsid:     q2, created 1, start day:  0 time:  0: 0    .    stop day:  1 time:  8: 0\n",
                          "    tsid:     q2, created 0, start day:  6 time: 20: 0    .    stop day:  6 time: 23:59\n",
                          "    2 Entries.\n"}));
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
}

TEST_F(GroupDaemon, LoadCountersOverSnmpSurviveFailedReloads)
{
    DaemonRoot root(conf());
    std::string snmp_dir = root.snmp_dir();
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start(root, qxtest::qxd_foreground_snmp(root, snmp_dir, port))) << root.collect();
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "SNMP: Service Started for agent qxd-snmp."))
        << root.collect();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {E3 ".1.1.2.4", "INTEGER: 3"},  {E3 ".1.1.2.5", "INTEGER: 0"},  {E3 ".1.1.2.60", "INTEGER: 1"},
        {E3 ".1.1.2.62", "INTEGER: 2"}, {E3 ".1.1.2.6", "INTEGER: 2"},  {E3 ".1.1.2.7", "INTEGER: 4"},
        {E3 ".1.1.2.8", "INTEGER: 5"},  {E3 ".1.1.2.9", "INTEGER: 2"},  {E3 ".1.1.2.10", "INTEGER: 3"},
        {E3 ".1.1.2.11", "INTEGER: 4"},
    };
    auto check = [&] {
        std::vector<std::string> oids;
        for (const auto &e : expected)
            oids.push_back(e.first);
        qxtest::SnmpGetResult r = qxtest::snmpget(snmp_dir, port, oids);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        for (const auto &e : expected)
            EXPECT_EQ(qxtest::snmp_value(r.output, e.first), e.second) << e.first << "\n" << r.output;
        qxtest::SnmpGetResult zero = qxtest::snmpget(snmp_dir, port, {E3 ".1.1.2.4.0"});
        EXPECT_NE(zero.output.find("No Such"), std::string::npos) << zero.output;
    };
    check();

    struct Failure {
        const char *name;
        void (*change)(Tables &t);
        const char *message;
        const char *module;
    };
    const Failure failures[] = {
        {"group id taken", [](Tables &t) { t.groups.push_back("g9|1|\\N|0|\\N|\\N|8"); },
         "Could not add group '1:g9' to group id lookup structure\n", "group"},
        {"tpid taken", [](Tables &t) { t.policies.push_back("20|q2x|\\N|\\N|\\N|1|2|3|\\N|0"); },
         "Could not insert group policy '20:q2x' into global id lookup tree\n", "grouppolicy"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        Tables changed = tables_;
        f.change(changed);
        server_.set_script(changed.script());
        ASSERT_TRUE(reload(root)) << root.collect();
        EXPECT_TRUE(qxtest::file_contains(root.log("error"), f.message)) << root.collect();
        EXPECT_TRUE(qxtest::file_contains(root.log("error"), std::string("Module '") + f.module +
                                                                 "' failed to initialize see log for error\n"))
            << root.collect();
        EXPECT_TRUE(qxtest::file_exists(root.dump_file() + ".failed"));
        check();
        unlink((root.dump_file() + ".failed").c_str());
    }
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
}

TEST_F(GroupDaemon, DuplicateGroupNameOnlyWarns)
{
    DaemonRoot root(conf());
    ASSERT_TRUE(start(root, qxtest::qxd_foreground(root))) << root.collect();
    Tables changed = tables_;
    changed.groups.push_back("g1|4|\\N|0|\\N|\\N|8");
    server_.set_script(changed.script());
    ASSERT_TRUE(reload(root)) << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("error"),
                                      "Warning: Could not add group '4:g1' to group name lookup structure\n"))
        << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("message"), "Loaded 4 of 4 groups\n")) << root.collect();
    EXPECT_FALSE(qxtest::file_contains(root.log("error"), "failed to initialize")) << root.collect();
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
}

// The groupsTable rows of a daemon with group statistics on, seen through snmpwalk: one row per
// group name, following successful reloads and kept by failed ones, each with exactly the
// registered columns.
TEST_F(GroupDaemon, GroupsTableRowsFollowTheLoadedNames)
{
    DaemonRoot root(conf("group_stats_enabled 1\n"));
    std::string snmp_dir = root.snmp_dir();
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start(root, qxtest::qxd_foreground_snmp(root, snmp_dir, port))) << root.collect();
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "SNMP: Service Started for agent qxd-snmp."))
        << root.collect();
    // The lines of a walk of the allowed-requests column.
    auto allowed_column = [&] {
        qxtest::SnmpGetResult walk = qxtest::snmpwalk(snmp_dir, port, E3 ".1.1.1.2.1.3");
        EXPECT_EQ(walk.exit_code, 0) << walk.output;
        std::vector<std::string> lines;
        for (const std::string &line : qxtest::split_lines(walk.output))
            if (!line.empty())
                lines.push_back(line);
        return lines;
    };
    const std::string g1 = E3 ".1.1.1.2.1.3.2.103.49 = Counter32: 0";
    const std::string g2 = E3 ".1.1.1.2.1.3.2.103.50 = Counter32: 0";
    const std::string g3 = E3 ".1.1.1.2.1.3.2.103.51 = Counter32: 0";
    const std::string g4 = E3 ".1.1.1.2.1.3.2.103.52 = Counter32: 0";
    EXPECT_EQ(allowed_column(), std::vector<std::string>({g1, g2, g3}));

    // g3 renamed g4: its row goes, g4's comes.
    Tables renamed = tables_;
    renamed.groups[2].replace(0, 2, "g4");
    server_.set_script(renamed.script());
    ASSERT_TRUE(reload(root)) << root.collect();
    ASSERT_EQ(qxtest::count_text(root.log("message"), "Loaded 3 of 3 groups\n"), 2u) << root.collect();
    EXPECT_EQ(allowed_column(), std::vector<std::string>({g1, g2, g4}));

    // A failed reload keeps the rows of the policy in force.
    Tables failing = renamed;
    failing.groups.push_back("g9|1|\\N|0|\\N|\\N|8");
    server_.set_script(failing.script());
    ASSERT_TRUE(reload(root)) << root.collect();
    ASSERT_TRUE(qxtest::wait_for_text(root.log("error"), "Module 'group' failed to initialize see log for error\n"))
        << root.collect();
    EXPECT_EQ(allowed_column(), std::vector<std::string>({g1, g2, g4}));

    // The whole entry: columns 2-260, 256005-256260 and 512005-512260 of every row, column by
    // column, and a normal end.
    qxtest::SnmpGetResult walk = qxtest::snmpwalk(snmp_dir, port, E3 ".1.1.1.2.1");
    ASSERT_EQ(walk.exit_code, 0) << walk.output.substr(0, 2000);
    std::vector<std::string> oids;
    for (const std::string &line : qxtest::split_lines(walk.output))
        if (!line.empty())
            oids.push_back(line.substr(0, line.find(" = ")));
    std::vector<std::string> expected;
    for (unsigned long first : {2ul, 256005ul, 512005ul}) {
        unsigned long last = first == 2 ? 260 : first + 255;
        for (unsigned long column = first; column <= last; column++)
            for (const char *row : {".2.103.49", ".2.103.50", ".2.103.52"})
                expected.push_back(E3 ".1.1.1.2.1." + std::to_string(column) + row);
    }
    ASSERT_EQ(expected.size(), 3u * 771u);
    ASSERT_EQ(oids.size(), expected.size()) << walk.output.substr(0, 2000);
    for (size_t i = 0; i < oids.size(); i++)
        ASSERT_EQ(oids[i], expected[i]) << i;
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
}

// With the agent's port taken the daemon runs without SNMP; the groups load all the same.
TEST_F(GroupDaemon, GroupsLoadWithoutTheAgent)
{
    DaemonRoot root(conf("group_stats_enabled 1\n"));
    std::string snmp_dir = root.snmp_dir();
    int port = -1;
    int blocker = qxtest::hold_udp_port(&port);
    ASSERT_GE(blocker, 0);
    ASSERT_TRUE(start(root, qxtest::qxd_foreground_snmp(root, snmp_dir, port))) << root.collect();
    EXPECT_TRUE(qxtest::wait_for_text(root.log("error"), "SNMP: Failed to bind to port, SNMP service disabled"))
        << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("message"), "Loaded 3 of 3 groups\n")) << root.collect();
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
    EXPECT_FALSE(qxtest::file_contains(root.log("error"), "failed to initialize")) << root.collect();
    close(blocker);
}

// A group's deny page id is looked up among the loaded deny pages; an unknown one falls back to
// the default settings with a warning and no failure.
TEST_F(GroupDaemon, GroupDenyPageIdIsLookedUp)
{
    Tables known = tables_;
    known.groups[1].replace(known.groups[1].find("|\\N|"), 4, "|1|");
    server_.set_script(known.script());
    DaemonRoot root(conf());
    ASSERT_TRUE(start(root, qxtest::qxd_foreground(root))) << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("message"), "Loaded 3 of 3 groups\n")) << root.collect();

    Tables unknown = tables_;
    unknown.groups[1].replace(unknown.groups[1].find("|\\N|"), 4, "|7|");
    server_.set_script(unknown.script());
    ASSERT_TRUE(reload(root)) << root.collect();
    EXPECT_TRUE(qxtest::wait_for_text(root.log("error"),
                                      "Could not find dpid 7 for group id 2 name g2, using default deny page settings!\n"))
        << root.collect();
    EXPECT_EQ(qxtest::count_text(root.log("message"), "Loaded 3 of 3 groups\n"), 2u) << root.collect();
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
    // Only the unknown id was reported (the logs are complete once the daemon has ended).
    EXPECT_EQ(qxtest::count_text(root.log("error"), "Could not find dpid"), 1u) << root.collect();
    EXPECT_FALSE(qxtest::file_contains(root.log("error"), "failed to initialize")) << root.collect();
}

// libfaketime starts the wall clock at Sunday 23:30 UTC; each group's segments are computed in
// its own zone.
TEST_F(GroupDaemon, PolicyInForceFollowsEachGroupsZone)
{
    std::string lib;
    QX_FAKETIME_OR_SKIP(lib);
    Tables t;
    t.groups = {"gz|5|\\N|1|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|Etc/GMT-2", "gu|6|\\N|0|\\N|\\N|8"};
    t.restrictions = {};
    t.policies = {"50|s0|\\N|\\N|\\N|1|2|5|\\N|0", "51|m1|\\N|\\N|\\N|1|2|5|\\N|0", "60|s6|\\N|\\N|\\N|1|2|6|\\N|0",
                  "61|m6|\\N|\\N|\\N|1|2|6|\\N|0"};
    t.segments = {"00:00:00|0|5|50|1|23:59:59|0", "00:00:00|1|5|51|2|23:59:59|1", "00:00:00|0|6|60|3|23:59:59|0",
                  "00:00:00|1|6|61|4|23:59:59|1"};
    server_.set_script(t.script());
    DaemonRoot root(conf());
    qxtest::ProcessOptions options = qxtest::qxd_foreground(root);
    std::vector<std::string> env = qxtest::faketime_env_at(lib, "@2024-01-07 23:30:00");
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.env.push_back("TZ=UTC");
    ASSERT_TRUE(start(root, options, {"-d"})) << root.collect();
    const std::string gz = "timesegment_update_group: group gz, policy (none) => m1  current 16777216 <= ";
    const std::string gu = "timesegment_update_group: group gu, policy (none) => s6  current 0 <= ";
    ASSERT_TRUE(qxtest::wait_for_text(root.log("debug"), gu)) << root.collect();
    ASSERT_TRUE(qxtest::wait_for_text(root.log("debug"), gz)) << root.collect();
    // The weekly value of the moment of the load: Monday 01:30 in UTC+2 and Sunday 23:30 in UTC,
    // plus the seconds the start took.
    const std::string debug = qxtest::read_file(root.log("debug"));
    auto value_after = [&](const std::string &head) {
        size_t at = debug.find(head);
        return at == std::string::npos ? -1L : std::stol(debug.substr(at + head.size()));
    };
    // Day, hour and minute of a weekly value, and its seconds.
    auto minute_of = [](long w) { return w < 0 ? -1L : w >> 8; };
    long wz = value_after(gz), wu = value_after(gu);
    // A start under the sanitizers may take a few minutes of the faked clock.
    EXPECT_GE(wz, 16850432L) << root.collect();
    EXPECT_LE(minute_of(wz), minute_of(16850432L) + 5);
    EXPECT_LT(wz & 0xff, 60);
    EXPECT_GE(wu, 1515008L);
    EXPECT_LE(minute_of(wu), minute_of(1515008L) + 5);
    EXPECT_LT(wu & 0xff, 60);
    // The faked clock only ran forward.
    EXPECT_FALSE(qxtest::file_contains(root.log("message"), "Detected Clock Change")) << root.collect();
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
}

}  // namespace

namespace {

TEST(GroupSeeds, SampleCachesGiveOneDefaultGroupWithAPolicyInForce)
{
    DaemonRoot root("webdb_download_enabled 0\n");
    const std::string source = QX_SOURCE_DIR "/runtime/var/lib/qxd/config/";
    for (const char *api : {"groups", "grouprestriction", "grouppolicy", "timesegment"})
        qxtest::write_file(root.file(std::string("var/lib/qxd/config/") + api + ".cache"),
                           qxtest::read_file(source + api + ".cache"));
    qxtest::Process proc;
    qxtest::ProcessOptions options = qxtest::qxd_foreground(root);
    options.args.push_back("-d");
    ASSERT_TRUE(proc.start(options));
    ASSERT_TRUE(qxtest::wait_for_start(proc, root));
    EXPECT_TRUE(in_order(qxtest::read_file(root.log("message")),
                         {"Loaded 1 of 1 groups\n", "Group: Default Group ( Default )\n",
                          "Loaded 0 of 0 group restrictions\n", "Loaded 1 of 1 group policies\n",
                          "Loaded 1 of 1 time segments\n"}))
        << root.collect();
    // The one endless segment from the start of the week puts the policy in force at any time.
    EXPECT_TRUE(qxtest::wait_for_text(root.log("debug"),
                                      "timesegment_update_group: group Default, policy (none) => Default  current 0 <= "))
        << root.collect();
    EXPECT_EQ(qxtest::describe_status(proc.stop()), "exit 0") << root.collect();
}

}  // namespace
