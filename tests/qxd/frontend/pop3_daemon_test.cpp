// POP3 logins against the real qxd: Python's POP3 client and raw sockets on the pop3 listener
// of the decision fixture, whose administration server defines the accounts of every class.
// The load's lines, counters and dump, no secret anywhere, and reloads that fail (the accounts
// in force stay) or succeed with rows that are skipped or only warned about.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_rows.h"
#include "fake_admin.h"
#include "module_dump.h"
#include "policy_fixture.h"
#include "pop3_client.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"
#include "sockets.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

#define E ".1.3.6.1.4.1.47113"

const std::string kDenied = "-ERR permission denied";

class Pop3Daemon : public qxtest::PolicyDaemonTest {
protected:
    ::testing::AssertionResult start(bool debug)
    {
        PolicyFixtureOptions options;
        options.pop3 = true;
        options.debug = debug;
        options.extra_rows = {{"userlogin_defaults", qxtest::kAccountDefaultsRows},
                              {"userlogin", qxtest::account_rows()},
                              {"usergroup", qxtest::kAccountGroupRows}};
        // The pop3 listener opens after the squid ones the fixture waits for.
        return start_fixture(std::move(options), "QXP accepting pop3 connections on port ");
    }
    // One line per login (pairs of names and passwords).
    std::vector<std::string> logins(const std::vector<std::string> &pairs, bool stat = false)
    {
        return qxtest::pop3_logins(f_->pp, pairs, scratch_, stat);
    }
    std::string login(const std::string &name, const std::string &password)
    {
        return qxtest::pop3_login(f_->pp, name, password, scratch_);
    }
    static std::string accepted() { return "welcome=+OK POP3 server ready user=+OK pass=+OK"; }
    static std::string refused() { return "welcome=+OK POP3 server ready user=+OK pass=ERR " + kDenied; }
    // A connection to the pop3 listener, its greeting already read.
    int connect_greeted()
    {
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", f_->pp);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000), "+OK POP3 server ready\r\n");
        return fd;
    }
    bool reload(const std::map<std::string, std::vector<std::string>> &changes)
    {
        std::map<std::string, std::vector<std::string>> rows = f_->rows();
        for (const auto &[api, list] : changes)
            rows[api] = list;
        f_->admin.set_script(qxtest::fake_admin_rows_script(rows));
        size_t before = f_->root.loads_ended();
        return f_->proc.signal(SIGUSR2) && qxtest::wait_until([&] { return f_->root.loads_ended() > before; });
    }
    size_t message_count(const std::string &text) const { return qxtest::count_text(f_->root.log("message"), text); }
    size_t error_count(const std::string &text) const { return qxtest::count_text(f_->root.log("error"), text); }

    qxtest::TempDir scratch_;
};

TEST_F(Pop3Daemon, LoginsOfEveryAccountKindAndTheLoadBehindThem)
{
    ASSERT_TRUE(start(true)) << (f_ ? f_->root.collect() : "");
    const std::string P = qxtest::kAccountOtherPassword;

    // The greeting comes before the client says anything.
    {
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", f_->pp);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000), "+OK POP3 server ready\r\n");
        close(fd);
    }
    // Accepted, and nothing after PASS is read: STAT gets no answer, the server ends the connection.
    EXPECT_EQ(logins({"master1", qxtest::kAccountMasterPassword}, true),
              std::vector<std::string>{accepted() + " stat=EOF"});

    struct Case {
        std::string users;
        std::string password;
        bool ok;
        std::string line;  // the message-log line of the refusal, or empty for none
    };
    const Case cases[] = {
        {"master1", "wrong", false, "User Login Failure: user master1 had wrong password\n"},
        {"old1", P, false, "User Login Failure: user old1 has expired\n"},
        {"blk1", P, false, "User Login Failure: user blk1 is temporary blocked\n"},
        {"ghost", P, false, "User Login Failure: user ghost does not exist\n"},
        {"admin1", P, false, "User Login Failure: user admin1 does not exist\n"},
        {"op1", P, false, "User Login Failure: user op1 does not exist\n"},
        {"apr1u", P, false, "User Login Failure: user apr1u had wrong password\n"},
        {"nohash", P, false, ""},
        {"md5u", P, true, ""},
        {"sha256u", P, true, ""},
        {std::string(200, 'a'), P, true, ""},
        {"ghost,master1", qxtest::kAccountMasterPassword, true, ""},
    };
    std::vector<std::string> pairs;
    for (const Case &c : cases)
        pairs.insert(pairs.end(), {c.users, c.password});
    const std::vector<std::string> out = logins(pairs);
    ASSERT_EQ(out.size(), std::size(cases));
    qxtest::wait_until([&] { return message_count("User Login Failure: user apr1u had wrong password\n") == 1; });
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.users.substr(0, 20));
        EXPECT_EQ(out[i], c.ok ? accepted() : refused());
        if (!c.line.empty()) {
            EXPECT_EQ(message_count(c.line), 1u);
        }
    }
    EXPECT_EQ(message_count("user nohash"), 0u);
    EXPECT_EQ(message_count("User Login Failure: user ghost does not exist\n"), 1u);
    EXPECT_TRUE(f_->proc.running());

    // Raw commands: PASS first and a lower-case command word are refused; a line ended by a line
    // feed alone waits for its CR LF.
    for (const char *first : {"PASS x\r\n", "user master1\r\n"}) {
        SCOPED_TRACE(first);
        int fd = connect_greeted();
        ASSERT_TRUE(qxtest::send_text(fd, first));
        EXPECT_EQ(qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000), kDenied + "\r\n");
        EXPECT_TRUE(qxtest::stream_ends(fd, qxtest::kEventWait * 1000));
        close(fd);
    }
    {
        int fd = connect_greeted();
        ASSERT_TRUE(qxtest::send_text(fd, "USER master1\n"));
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0) << "answered before the CR LF";
        ASSERT_TRUE(qxtest::send_text(fd, "\r\n"));
        EXPECT_EQ(qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000), "+OK\r\n");
        ASSERT_TRUE(qxtest::send_text(fd, "PASS " + qxtest::kAccountMasterPassword + "\r\n"));
        EXPECT_EQ(qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000), "+OK\r\n");
        close(fd);
    }

    // The load's lines, counters and dump.
    for (const char *line : {"User Login Accounts Loading Defaults\n",
                             "User Login Accounts Loaded Defaults (screensaver=3 profilestart=4 dfclient=dfc)\n",
                             "User Login Accounts Loading\n", "User Login Accounts Loaded 10 of 10 Accounts\n",
                             "Loading User Groups\n", "Loaded 2 of 2 User Groups\n"})
        EXPECT_EQ(message_count(line), 1u) << line;
    const std::string debug = qxtest::read_file(f_->root.log("debug"));
    EXPECT_NE(debug.find("userlogin_load: Loading user login login='sha256u' ttl='0' dfclient='own' screensaver=7 "
                         "profilestart=9\n"),
              std::string::npos);
    EXPECT_NE(debug.find("userlogin_load: Loading user login login='master1' ttl='0' dfclient='dfc' screensaver=3 "
                         "profilestart=4\n"),
              std::string::npos);
    EXPECT_NE(debug.find("login='old1' ttl='1' "), std::string::npos);
    ASSERT_TRUE(qxtest::wait_for_text(f_->root.log("message"), "SNMP: Service Started for agent qxd-snmp."));
    const std::vector<std::string> oids = {E ".1.1.2.14", E ".1.1.2.15", E ".1.1.2.54", E ".1.1.2.55",
                                           E ".1.1.2.56"};
    qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, oids);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const char *expected[] = {"10", "0", "8", "1", "1"};
    for (size_t i = 0; i < oids.size(); i++) {
        std::string value = qxtest::snmp_value(r.output, oids[i]);
        EXPECT_EQ(value.substr(value.find(": ") + 2), expected[i]) << oids[i] << "\n" << r.output;
    }
    const std::string dump = qxtest::read_file(f_->root.dump_file());
    const size_t block = dump.find("# Module Dump userlogin: ");
    ASSERT_NE(block, std::string::npos);
    EXPECT_EQ(dump.substr(dump.find('\n', block) + 1, 24), "# no file configuration\n");
    struct stat st {};
    ASSERT_EQ(stat(f_->root.file("var/lib/qxd/config/userlogin.cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(f_->stop());
    const std::string shown = f_->root.collect() + dump;
    for (const std::string &secret : qxtest::account_secrets())
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    // The uninstall code is never shown either, raw or encoded.
    EXPECT_EQ(shown.find(qxtest::kAccountCodeBase64), std::string::npos);
}

TEST_F(Pop3Daemon, FailedReloadsKeepTheAccountsInForce)
{
    ASSERT_TRUE(start(false)) << (f_ ? f_->root.collect() : "");
    std::vector<std::string> changed = qxtest::account_rows(qxtest::kAccountHashNew);
    struct Case {
        const char *what;
        std::map<std::string, std::vector<std::string>> changes;
        const char *line;
    };
    std::vector<std::string> no_userid = changed;
    no_userid.push_back("\\N|nouid|\\N|user");
    std::vector<std::string> twice = changed;
    twice.push_back("1|again|\\N|user");
    const Case cases[] = {
        {"NULL userid", {{"userlogin", no_userid}},
         "User Login Accounts Load Failed: Database entry corrupt for account, no userid\n"},
        {"userid twice", {{"userlogin", twice}}, "Could not insert user again into userid lookup tree\n"},
        {"membership twice", {{"userlogin", changed}, {"usergroup", {"1|1", "1|5", "1|1"}}},
         "User Groups Load Failed: Could not insert user 1 into group 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t failed = error_count("Error loading configuration");
        ASSERT_TRUE(reload(c.changes)) << f_->root.collect();
        EXPECT_EQ(error_count("Error loading configuration"), failed + 1) << f_->root.collect();
        // The download client then replays the cached answer into the same load, which fails
        // again on rows already taken: the line may come twice.
        EXPECT_GE(error_count(c.line), 1u) << f_->root.collect();
        EXPECT_EQ(login("master1", qxtest::kAccountMasterPassword), accepted());
        EXPECT_EQ(login("master1", qxtest::kAccountNewPassword), refused());
    }
}

TEST_F(Pop3Daemon, ReloadWithSkippedRowsAndADuplicateName)
{
    ASSERT_TRUE(start(false)) << (f_ ? f_->root.collect() : "");
    std::vector<std::string> rows = qxtest::account_rows();
    rows.push_back("11|dup|" + qxtest::kAccountHash6 + "|user");
    rows.push_back("12|dup|" + qxtest::kAccountHashNew + "|user");
    const size_t loaded = message_count("Configuration data loaded from file");
    ASSERT_TRUE(reload({{"userlogin", rows}, {"usergroup", {"1|1", "1|5", "1|99", "42|1", "|1"}}}));
    EXPECT_EQ(message_count("Configuration data loaded from file"), loaded + 1) << f_->root.collect();
    for (const char *line : {"Warning: Could not insert user dup into username lookup tree\n",
                             "Could not associate user '99' to groupid '1', userid not found.\n",
                             "Could not associate user '1' to groupid '42', groupid not found.\n",
                             "Invalid database information for usergroup groupid=''\n"})
        EXPECT_EQ(error_count(line), 1u) << line;
    EXPECT_EQ(message_count("Loaded 2 of 5 User Groups\n"), 1u);
    EXPECT_EQ(message_count("User Login Accounts Loaded 12 of 12 Accounts\n"), 1u);
    EXPECT_EQ(login("dup", qxtest::kAccountOtherPassword), accepted());
    EXPECT_EQ(login("dup", qxtest::kAccountNewPassword), refused());
}

}  // namespace
