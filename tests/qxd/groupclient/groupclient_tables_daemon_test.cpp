// The address, subnet and client-name tables in the real qxd: clients from the fake
// administration server decide which group a squid request gets (group Staff, whose policy
// denies everything, against the default group, which denies nothing), per request server, with
// the rows a table refuses logged, and incremental updates applied in place.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_dump.h"
#include "netns.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"
#include "sockets.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

#define E ".1.3.6.1.4.1.47113"

// Rows of the group Staff (id 2) and its policy StaffPolicy, which allows no category, in force
// all week; the fixture's own group g1 is the default group and denies nothing asked here.
std::map<std::string, std::vector<std::string>> gc_staff_rows()
{
    return {
        {"groups", {"Staff|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
        {"grouppolicy", {"12|StaffPolicy|\\N|\\N|\\N||1|2|\\N|0"}},
        {"timesegment", {"00:00:00|0|2|12|101"}},
    };
}

// Squid request lines from a chosen local address (127.0.0.2 makes the connection a request
// server's).
std::string gc_squid_from(const char *source, int port, const std::string &line)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "<no socket>";
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    std::string out = "<no connection>";
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0 &&
        connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) == 0)
        out = qxtest::send_text(fd, line) ? qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000) : "<send failed>";
    close(fd);
    return out;
}

class GroupclientTables : public qxtest::PolicyDaemonTest {
protected:
    // Starts fixture F with Staff, the settings and the table rows given.
    ::testing::AssertionResult start(const std::string &conf, const std::map<std::string, std::vector<std::string>> &rows,
                                     const std::string &ready_line = "Configuration Manager started successfully.")
    {
        PolicyFixtureOptions options;
        options.extra_rows = gc_staff_rows();
        for (const auto &[api, list] : rows)
            options.extra_rows[api].insert(options.extra_rows[api].end(), list.begin(), list.end());
        options.extra_conf = conf;
        return start_fixture(std::move(options), ready_line);
    }
    static std::string line(const std::string &addr, const std::string &user)
    {
        return "http://a.test/ " + addr + "/- " + user + " GET\n";
    }
    std::string ask(const std::string &addr, const std::string &user = "-", const char *source = "127.0.0.1") const
    {
        return gc_squid_from(source, f_->p25, line(addr, user));
    }
    std::string deny_prefix() const
    {
        std::string url = f_->deny("squid25", 0, 0, "", "");
        return url.substr(0, url.find('?') + 1) + "dpid=";
    }
    // The group the reply shows: "Default" (echoed), "Staff", "101" (not identified), or the reply.
    std::string group_of(const std::string &addr, const std::string &user = "-", const char *source = "127.0.0.1") const
    {
        const std::string reply = ask(addr, user, source);
        if (reply == "http://a.test/\n")
            return "Default";
        if (reply.rfind(deny_prefix(), 0) == 0) {
            if (reply.find("groupname=Staff&policyname=StaffPolicy") != std::string::npos &&
                reply.find("userip=" + addr) != std::string::npos)
                return "Staff";
            if (reply.find("cat=101") != std::string::npos && reply.find("groupname=-") != std::string::npos)
                return "101";
        }
        return reply;
    }
    bool reply_has(const std::string &addr, const std::string &user, const std::string &part) const
    {
        return ask(addr, user).find(part) != std::string::npos;
    }
    size_t in_log(const std::string &type, const std::string &text) const
    {
        return qxtest::count_text(f_->root.log(type), text);
    }
    std::string logs() const
    {
        return qxtest::read_file(f_->root.log("message")) + qxtest::read_file(f_->root.log("error"));
    }
    std::string snmp(const std::string &oid) const
    {
        qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, {oid});
        return r.exit_code == 0 ? qxtest::snmp_value(r.output, oid) : r.output;
    }
};

// C3: single addresses; an expired client and a row with a bad address do not identify.
TEST_F(GroupclientTables, DbipIdentifiesByAddress)
{
    ASSERT_TRUE(start("groupclient_lookup_order dbip\n",
                      {{"groupclient_dbip", {"1|2|10.9.0.1|-||2", "2|2|10.9.0.2|-||2|1", "3|2|10.9.x|-||2"}}},
                      "SNMP: Service Started for agent qxd-snmp."));
    struct Case {
        const char *addr;
        const char *group;
    } cases[] = {{"10.9.0.1", "Staff"}, {"10.9.0.2", "Default"}, {"10.9.0.3", "Default"}};
    for (const Case &c : cases)
        EXPECT_EQ(group_of(c.addr), c.group) << c.addr;
    for (const char *text : {"Loading Group Client Request Servers for module dbip\n",
                             "Loaded 0 of 0 group client request servers for module dbip\n", "Loading dbip clients\n",
                             "Loaded 2 of 3 dbip clients, replaced 0 in "})
        EXPECT_EQ(in_log("message", text), 1u) << text << logs();
    EXPECT_EQ(in_log("error", "DBIP: Failed to add (-:10.9.x) to group 2, invalid IP address.\n"), 1u) << logs();
    struct Oid {
        const char *oid;
        const char *value;
    } oids[] = {{E ".1.1.2.12", "INTEGER: 2"},   // qxdClientCountValid
                {E ".1.1.2.13", "INTEGER: 1"},   // qxdClientCountInValid
                {E ".1.1.2.57", "INTEGER: 1"},   // qxdClientCountActive
                {E ".1.1.2.58", "INTEGER: 1"}};  // qxdClientCountExpired
    for (const Oid &o : oids)
        EXPECT_EQ(snmp(o.oid), o.value) << o.oid;
}

// C4: netmask rows, ranges, and an expired inner prefix that leaves the outer one answering.
TEST_F(GroupclientTables, DbsubnetIdentifiesByPrefixAndRange)
{
    ASSERT_TRUE(start("groupclient_lookup_order dbsubnet\n",
                      {{"groupclient_dbsubnet",
                        {"4|2|10.0.0.1||-||2|\\N|10.0.0.6", "5|2|10.1.2.3|255.255.255.0|-||2",
                         "6|2|10.5.0.0|255.255.0.0|-||2", "7|1|10.5.1.0|255.255.255.0|-||2|1",
                         "8|2|10.0.1.9||-||2|\\N|10.0.1.1"}}}));
    struct Case {
        const char *addr;
        const char *group;
    } cases[] = {{"10.0.0.1", "Staff"},   {"10.0.0.6", "Staff"},   {"10.0.0.7", "Default"}, {"10.0.0.0", "Default"},
                 {"10.1.2.200", "Staff"}, {"10.5.1.9", "Staff"},   {"10.0.1.5", "Default"}};
    for (const Case &c : cases)
        EXPECT_EQ(group_of(c.addr), c.group) << c.addr;
    EXPECT_EQ(in_log("error", "DBSUBNET: Failed to add (- 10.0.1.9-10.0.1.1) to group 2, subnet conversion error\n"), 1u)
        << logs();
    EXPECT_EQ(in_log("message", "Loaded 4 of 5 dbsubnet clients, replaced 0 in "), 1u) << logs();
}

// C5: a request server's rows and requests go to its own table; the rest to the default table.
TEST_F(GroupclientTables, RequestServersKeepTablesApart)
{
    ASSERT_TRUE(start("groupclient_lookup_order dbip\n",
                      {{"requestallowip", {"127.0.0.2"}},
                       {"groupclientmoduleservers", {"1|127.0.0.2|site@acme"}},
                       {"groupclient_dbip", {"10|2|10.9.0.5|bob@acme||2", "11|2|10.9.0.6|carol||2"}}}));
    EXPECT_EQ(in_log("message", "Loaded 1 of 1 group client request servers for module dbip\n"), 1u) << logs();
    struct Case {
        const char *source;
        const char *addr;
        const char *group;
    } cases[] = {{"127.0.0.2", "10.9.0.5", "Staff"},
                 {"127.0.0.2", "10.9.0.6", "Default"},
                 {"127.0.0.1", "10.9.0.5", "Default"},
                 {"127.0.0.1", "10.9.0.6", "Staff"}};
    for (const Case &c : cases)
        EXPECT_EQ(group_of(c.addr, "-", c.source), c.group) << c.source << " " << c.addr;
}

// C6: client names, compared with case; "-" is no client name.
TEST_F(GroupclientTables, DbclientnameIdentifiesByUserName)
{
    ASSERT_TRUE(start("groupclient_lookup_order dbclientname\n",
                      {{"groupclient_dbclientname", {"20|2|bob|\\N||2", "21|2|-|\\N||2"}}}));
    EXPECT_EQ(group_of("10.9.0.1", "bob"), "Staff");
    EXPECT_TRUE(reply_has("10.9.0.1", "bob", "username=bob&")) << ask("10.9.0.1", "bob");
    EXPECT_EQ(group_of("10.9.0.1", "Bob"), "Default");
    EXPECT_EQ(group_of("10.9.0.1", "-"), "Default");
    EXPECT_EQ(in_log("error", "DBCLIENTNAME: Failed to add (-) to group 2, username is invalid.\n"), 1u) << logs();
}

// C7: the restricted variant stops the chain when the address lies outside the group's
// restrictions; other names still reach the next module.
TEST_F(GroupclientTables, DbclientnamegrouprestrictStopsOutsideTheRestrictions)
{
    ASSERT_TRUE(start("groupclient_lookup_order dbclientnamegrouprestrict dbip\n",
                      {{"grouprestriction", {"2|10.9.0.0/24|r1|\\N"}},
                       {"groupclient_dbclientname", {"20|2|bob|\\N||2"}},
                       {"groupclient_dbip", {"1|2|10.8.0.1|-||2"}}}));
    EXPECT_EQ(group_of("10.8.0.1", "bob"), "101");
    EXPECT_TRUE(reply_has("10.8.0.1", "bob", "username=bob&")) << ask("10.8.0.1", "bob");
    EXPECT_EQ(group_of("10.9.0.3", "bob"), "Staff");
    EXPECT_EQ(group_of("10.8.0.1", "alice"), "Staff");
}

// C10: updates ask for the rows changed since the last load time and apply them in place.
TEST_F(GroupclientTables, DynamicClientsUpdateInPlace)
{
    const std::string first = "1|2|10.9.0.1|-||2|\\N|\\N|1700000000";
    ASSERT_TRUE(start("groupclient_lookup_order dbip\ngroupclient_dynamic_clients 2\n", {{"groupclient_dbip", {first}}}));
    auto rows_with = [&](const std::vector<std::string> &dbip) {
        std::map<std::string, std::vector<std::string>> rows = f_->rows();
        rows["groupclient_dbip"] = dbip;
        for (const auto &[api, list] : gc_staff_rows())
            rows[api].insert(rows[api].end(), list.begin(), list.end());
        return qxtest::fake_admin_rows_script(rows);
    };
    auto queries = [&] {
        std::vector<std::string> out;
        for (const auto &r : f_->admin.requests("groupclient_dbip"))
            out.push_back(r.query);
        return out;
    };
    auto asked_since = [&](const std::string &time) {
        const std::vector<std::string> q = queries();
        return !q.empty() && q.back().find("lastloadtime=" + time) != std::string::npos;
    };
    std::vector<std::string> q = queries();
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(q[0].find("lastloadtime"), std::string::npos) << q[0];
    EXPECT_NE(q[1].find("lastloadtime=1700000000"), std::string::npos) << q[1];
    EXPECT_EQ(group_of("10.9.0.1"), "Staff");

    f_->admin.set_script(rows_with({}));
    const size_t before = queries().size();
    ASSERT_TRUE(qxtest::wait_until([&] { return queries().size() >= before + 2; })) << logs();
    EXPECT_TRUE(asked_since("1700000000")) << queries().back();

    f_->admin.set_script(rows_with({"12|2|10.9.0.12|-||2|\\N|\\N|1700000100"}));
    EXPECT_TRUE(qxtest::wait_until([&] { return group_of("10.9.0.12") == "Staff"; })) << logs();
    EXPECT_TRUE(qxtest::wait_until([&] { return asked_since("1700000100"); })) << queries().back();

    f_->admin.set_script(rows_with({"1|2|10.9.0.1|-||2|1|\\N|1700000200"}));
    EXPECT_TRUE(qxtest::wait_until([&] { return group_of("10.9.0.1") == "Default"; })) << logs();
    EXPECT_TRUE(qxtest::wait_for_text(f_->root.log("message"), "Loaded 1 of 1 dbip clients, replaced 1 in ")) << logs();
    EXPECT_TRUE(qxtest::wait_until([&] { return asked_since("1700000200"); })) << queries().back();
    // Load times never go back.
    long last = 0;
    for (const std::string &query : queries()) {
        size_t at = query.find("lastloadtime=");
        if (at == std::string::npos)
            continue;
        long value = atol(query.c_str() + at + 13);
        EXPECT_GE(value, last) << query;
        last = value;
    }
}

TEST_F(GroupclientTables, WithoutAPeriodOnlyTheFullLoadAsks)
{
    ASSERT_TRUE(start("groupclient_lookup_order dbip\n", {{"groupclient_dbip", {"1|2|10.9.0.1|-||2|\\N|\\N|1700000000"}}}));
    EXPECT_EQ(group_of("10.9.0.1"), "Staff");
    EXPECT_EQ(f_->admin.requests("groupclient_dbip").size(), 1u);
}

// Runs `body` against a started daemon with the Staff rows, these rows and this configuration,
// inside a network namespace of the test, so that no reverse lookup leaves the machine.
void run_in_rdns_namespace(const std::map<std::string, std::vector<std::string>> &rows, const std::string &conf,
                           const std::function<void(PolicyFixture &, qxtest::ChildChecks &)> &body)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    auto r = qxtest::run_in_netns({}, [&] {
        qxtest::ChildChecks c;
        PolicyFixtureOptions options;
        options.extra_rows = gc_staff_rows();
        for (const auto &[table, table_rows] : rows)
            options.extra_rows[table] = table_rows;
        options.extra_conf = conf;
        PolicyFixture f(options);
        if (!f.start()) {
            c.expect(false, "daemon started: " + f.root.collect());
            return c.status();
        }
        body(f, c);
        c.expect(static_cast<bool>(f.stop()), "daemon stopped");
        return c.status();
    });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

// C8: the reverse name of the address names the client; an address without a name passes on.
TEST(GroupclientTablesRdns, DbclientnamerdnsUsesTheConfirmedReverseName)
{
    run_in_rdns_namespace({{"groupclient_dbclientname", {"22|2|localhost|\\N||2"}}},
                          "groupclient_lookup_order dbclientnamerdns\n", [](PolicyFixture &f, qxtest::ChildChecks &c) {
        const std::string local = gc_squid_from("127.0.0.1", f.p25, "http://a.test/ 127.0.0.1/- - GET\n");
        c.expect(local.find("groupname=Staff&policyname=StaffPolicy") != std::string::npos, "127.0.0.1 is Staff: " + local);
        c.expect(local.find("username=localhost&") != std::string::npos, "user name from the table: " + local);
        const std::string other = gc_squid_from("127.0.0.1", f.p25, "http://a.test/ 10.9.0.9/- - GET\n");
        c.expect_eq(other, std::string("http://a.test/\n"), "10.9.0.9 falls to the default group");
    });
}

// C2: the rdns client-name module is named "dbclientname" in the chain and its dump; a chain
// that names a module twice (under either name) fails the reload with a ".failed" dump, and the
// generation in force keeps answering through all three modules.
TEST(GroupclientTablesRdns, DuplicateModuleNamesFailTheReload)
{
    run_in_rdns_namespace({{"groupclient_dbip", {"1|2|10.9.0.1|-||2"}},
                           {"groupclient_dbclientname", {"22|2|localhost|\\N||2"}}},
                          "groupclient_lookup_order dbip dbclientnamerdns usernamemangle\n",
                          [](PolicyFixture &f, qxtest::ChildChecks &c) {
        c.expect_eq(qxtest::module_dump_block(qxtest::read_file(f.root.dump_file()), "groupclient", "# Module Dump "),
                    std::string("groupclient_dynamic_clients 0\ngroupclient_lookup_order dbip dbclientname usernamemangle\n"
                                "groupclient_usernamemangle_delimiter :\ngroupclient_usernamemangle_username_field 1\n"
                                "groupclient_usernamemangle_groupname_field 2\n"),
                    "groupclient dump block");
        auto staff = [&](const std::string &addr, const std::string &user) {
            const std::string reply =
                gc_squid_from("127.0.0.1", f.p25, "http://a.test/ " + addr + "/- " + user + " GET\n");
            return reply.find("groupname=Staff&policyname=StaffPolicy") != std::string::npos &&
                   reply.find("userip=" + addr) != std::string::npos;
        };
        struct Reload {
            const char *order;
            const char *error;
        } reloads[] = {
            {"dbclientname dbclientnamerdns", "Failed to add groupclient module dbclientname, module already exists.\n"},
            {"dbip dbip", "Failed to add groupclient module dbip, module already exists.\n"},
        };
        const std::string conf = f.root.file("etc/qxd.conf");
        const std::string original = qxtest::read_file(conf);
        for (const Reload &reload : reloads) {
            std::remove((f.root.dump_file() + ".failed").c_str());
            qxtest::write_file(conf, "groupclient_lookup_order " + std::string(reload.order) + "\n" + original);
            const size_t before = f.root.loads_ended();
            c.expect(f.proc.signal(SIGUSR2) && qxtest::wait_until([&] { return f.root.loads_ended() > before; }),
                     std::string("reload ended: ") + reload.order);
            c.expect_eq(qxtest::count_text(f.root.log("error"), reload.error), size_t{1}, reload.error);
            c.expect(qxtest::file_exists(f.root.dump_file() + ".failed"), std::string(".failed dump: ") + reload.order);
            c.expect(staff("10.9.0.1", "-"), "dbip still answers");
            c.expect(staff("127.0.0.1", "-"), "dbclientnamerdns still answers");
            c.expect(staff("10.9.0.9", "alice:Staff"), "usernamemangle still answers");
        }
    });
}

}  // namespace
