// Client-filter decisions of the real qxd: agents on the "thinclient" and "kap" listeners with
// accounts, a brand and group g1 (policy p1) from the fake administration server. Event URLs,
// the sign-in redirects, deny pages that keep the agent's token, the configuration download
// and the sign-on variant's reported users.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_filter_rows.h"
#include "fake_admin.h"
#include "policy.h"
#include "policy_cookie.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "sockets.h"
#include "vantor_secret.h"

namespace {

using qxtest::kEventWait;

// Tokens, scrambled; the text of each in the comment.
// 1234 master1 g1 - - - - 1.0-acme - en_US - - 0 -
const std::string T1 = "QGtoaW56NzspLj8oa3o9a3p3end6d3p3emt0anc7OTc/end6PzQFDwl6d3p3emp6d0A=";
// 1234 master1 - - - - - 1.0-acme - en_US - - 0 -
const std::string T1c = "QGtoaW56NzspLj8oa3p3end6d3p3end6a3Rqdzs5Nz96d3o/NAUPCXp3end6anp3QA==";
// 1234 master1 alice - - - - 1.0-acme - en_US - - 0 -
const std::string Ta = "QGtoaW56NzspLj8oa3o7NjM5P3p3end6d3p3emt0anc7OTc/end6PzQFDwl6d3p3emp6d0A=";
// 1234 master1 - - - - - 2.0-acme - en_US - - 0 -
const std::string T2 = "QGtoaW56NzspLj8oa3p3end6d3p3end6aHRqdzs5Nz96d3o/NAUPCXp3end6anp3QA==";
// 1234 nobody g1 - - - - 1.0-acme - en_US - - 0 -
const std::string Tn = "QGtoaW56NDU4NT4jej1rend6d3p3end6a3Rqdzs5Nz96d3o/NAUPCXp3end6anp3QA==";
// 1234 - - - - - - 1.0-acme - en_US - - 0 -
const std::string Tn2 = "QGtoaW56d3p3end6d3p3end6a3Rqdzs5Nz96d3o/NAUPCXp3end6anp3QA==";
// 1234 old1 g1 - - - - 1.0-acme - en_US - - 0 -
const std::string To = "QGtoaW56NTY!a3o9a3p3end6d3p3emt0anc7OTc/end6PzQFDwl6d3p3emp6d0A=";
// 1234 old1 - - - - - 1.0-acme - en_US - - 0 -
const std::string To2 = "QGtoaW56NTY!a3p3end6d3p3end6a3Rqdzs5Nz96d3o/NAUPCXp3end6anp3QA==";

const std::string W = "http://127.0.0.1:8080/acme/acmelogin";
const std::string U = "&url=http%3a%2f%2fexample%2ecom%2f";
// The token of a reply line "<answer> <token> <uninst> <flag>".
vantorSecret reply_token(const std::string &reply)
{
    vantorSecret t{};
    size_t a = reply.find(' ');
    size_t b = a == std::string::npos ? a : reply.find(' ', a + 1);
    if (b != std::string::npos)
        vantor_decodeSecret(&t, reply.substr(a + 1, b - a - 1).c_str());
    return t;
}

// The scrambled form of a token text.
std::string scramble(const std::string &text)
{
    char out[VANTOR_ENCODEDSECRET_SIZE];
    vantorsecret_encrypt(text.c_str(), out, sizeof(out));
    return out;
}

const std::string kCleared = "1B2M2Y8AsgTpgAmY7PhCfg==";  // digest of the empty uninstall code

std::string deny(const std::string &user, const std::string &protocol,
                 const std::string &url = "http%3a%2f%2fexample%2ecom%2f")
{
    return "http://deny.test/block?dpid=1&dpruleid=1&cat=101&ttl=0&groupname=g1&policyname=p1&username=" + user +
           "&userip=127.0.0.1&connectionip=127.0.0.1&qxphostname=qxtest&protocol=" + protocol +
           "&dplanguage=-&url=" + url;
}

// qxd with the thinclient and kap listeners deciding for g1 under p1.
class VantorDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
    }
    void TearDown() override
    {
        if (proc_.running()) {
            EXPECT_TRUE(proc_.signal(SIGTERM));
            int status = -1;
            EXPECT_TRUE(proc_.wait_exit(kEventWait, &status));
        }
    }
    ::testing::AssertionResult start(bool locked, const std::string &extra_conf = "",
                                     const std::map<std::string, std::vector<std::string>> &extra_rows = {})
    {
        std::map<std::string, std::vector<std::string>> rows = qxtest::client_filter_rows(locked);
        // An expired, a blocked and a profile-start account beside master1.
        rows["userlogin"].insert(rows["userlogin"].end(),
                                 {"12|old1|\\N|user|1|\\N|\\N|\\N|\\N|\\N", "13|blk1|\\N|user|\\N|\\N|\\N|\\N|\\N|F",
                                  "14|prof1|\\N|user|\\N|deskA|\\N|1|\\N|\\N"});
        for (const auto &[api, more] : extra_rows)
            rows[api].insert(rows[api].end(), more.begin(), more.end());
        if (!admin_.start(qxtest::fake_admin_rows_script(rows)))
            return ::testing::AssertionFailure() << "the fake administration server did not start";
        p1_ = qxtest::free_tcp_port();
        p2_ = qxtest::free_tcp_port();
        root_.write_conf_exact(extra_conf + "webdb_url " + admin_.url_prefix() +
                               "\nwebdb_applysettingscheck_enabled 0\nremoteadmin_allow 127.0.0.1\n"
                               "request_protocol thinclient:" + std::to_string(p1_) + " kap:" + std::to_string(p2_) +
                               " remoteadmin:" + std::to_string(qxtest::free_tcp_port()) +
                               "\nrequest_max_idle_time 3600\nlogger_disabled 1\ndeny_page_host 127.0.0.1\n"
                               "vantor_event_domain events.test\n"
                               "deny_page_http http://deny.test/block\ndeny_page_https https://127.0.0.1:8443\n");
        qxtest::ProcessOptions run = qxtest::qxd_foreground(root_);
        run.env.push_back("HOSTNAME=qxtest");
        if (!proc_.start(run))
            return ::testing::AssertionFailure() << "qxd did not start";
        ::testing::AssertionResult started = qxtest::wait_for_start(proc_, root_);
        if (!started)
            return started;
        return qxtest::wait_for_start(proc_, root_, "QXP accepting kap connections on port " + std::to_string(p2_));
    }
    std::string line(int port, const std::string &text) const
    {
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return "";
        EXPECT_TRUE(qxtest::send_text(fd, text + "\n"));
        std::string out = qxtest::read_lines(fd, 1, kEventWait * 1000);
        close(fd);
        return out;
    }
    void put(const std::string &rel, const std::string &text)
    {
        std::string path = root_.file("var/lib/qxd/" + rel);
        for (size_t slash = path.find('/', root_.path().size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
        qxtest::write_file(path, text);
    }

    qxtest::DaemonRoot root_;
    qxtest::FakeAdminServer admin_;
    qxtest::Process proc_;
    int p1_ = -1, p2_ = -1;
};

TEST_F(VantorDaemon, AgentsOfTheAllowedGroup)
{
    ASSERT_TRUE(start(false)) << root_.collect();
    const std::string ex = "http://example.com/ ";
    struct Case {
        const char *what;
        int port;
        std::string line;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"P1 signed in", p1_, ex + T1, "ALLOW - - 0\r\n"},
        {"P3 profile names another group", p1_, ex + Ta, W + "/?srid=" + T1c + U + " " + T1c + " - 1\r\n"},
        {"P4 unknown account", p1_, ex + Tn, W + "/?srid=" + Tn2 + U + " " + Tn2 + " " + kCleared + " 1\r\n"},
        {"P5 expired account", p1_, ex + To, W + "/?srid=" + To2 + U + " " + To2 + " - 1\r\n"},
        {"P5 blocked account", p1_, ex + scramble("1234 blk1 g1 - - - - 1.0-acme - en_US - - 0 -"),
         W + "/?srid=" + scramble("1234 blk1 - - - - - 1.0-acme - en_US - - 0 -") + U + " " +
             scramble("1234 blk1 - - - - - 1.0-acme - en_US - - 0 -") + " - 1\r\n"},
        {"P6 start event", p1_, "http://start.app.events.test/2.0-acme/de " + T1, W + "/?srid=" + T2 + " " + T2 + " - 1\r\n"},
        {"P7 get profile", p1_, "http://getprofile.events.test/1.0/en " + T1, "g1 - - 0\r\n"},
        {"P7 get account", p1_, "http://getaccount.events.test/1.0/en " + T1, "master1 - - 0\r\n"},
        {"P7 get profile without token", p1_, "http://getprofile.events.test/1.0/en -", "- - - 0\r\n"},
        {"P8 login", p1_, "http://login.events.test/ " + T1, "http://127.0.0.1:8080/acme/acmelogin/ - - 0\r\n"},
        {"K1 login", p2_, "http://login.events.test/ " + T1,
         "http://127.0.0.1:8080/acme/kaplogin/?version=1.0-acme - - 0\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(line(c.port, c.line), c.reply) << root_.collect();
    }
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("error"),
                                      "Client Filter requested lookup for group alice but was assigned to group g1. "
                                      "Change vantor_validate_group to disable check in configuration file."));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"),
                                      "Vantor: Account nobody does not exist in Quorvex database, Logout!"));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "Vantor: Account old1 has expired, Logout!"));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "Vantor: Account blk1 is temporary blocked Logout!"));
}

TEST_F(VantorDaemon, ConfigurationDownloadStaysInItsDirectory)
{
    ASSERT_TRUE(start(false)) << root_.collect();
    const std::string getconfig = "http://getconfig.events.test/1.0-acme/en " + T1;
    // P9 without the brand's file: the sign-in page and the name last tried.
    put("clientfilter/protocol.en_US.conf", "B\n");
    EXPECT_EQ(line(p1_, getconfig), "http://127.0.0.1:8080/acme/acmelogin/ - - 0\r\n");
    EXPECT_TRUE(qxtest::wait_for_text(
        root_.log("error"),
        "Vantor: error opening client filter config file ../var/lib/qxd/clientfilter/acme/config.en_US.conf"));
    put("clientfilter/acme/config.en_US.conf", "A\n");
    EXPECT_EQ(line(p1_, getconfig),
              "dmVyc2lvbjogMC4wLjEKZDA5ZjU1ZTNkNmQyMjY1Yjc1MDdjYzYwMjcwNzFkMGEKQQpCCg== - - 0\r\n");

    // P10: a brand of ".." is no directory name; the global file is served, never the one above.
    put("config.en_US.conf", "SECRET\n");
    put("clientfilter/global/config.en_US.conf", "G\n");
    const std::string global = "dmVyc2lvbjogMC4wLjEKZGQyNmU0NGE3YjcxYjNkNWJmNTgzOTRlZGQ3Yzc0ZTMKRwpCCg== - - 0\r\n";
    EXPECT_EQ(line(p1_, "http://getconfig.events.test/1.0-../en " + T1), global);
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("error"),
                                      "Vantor: Client Filter getconfig called with invalid information.  Language = "
                                      "'en_US' Version = '1.0-..'"));
    // The sign-on variant takes version and language from the token: a directory above the
    // client-filter directory is never read either.
    put("secret/config.en_US.conf", "SECRET\n");
    EXPECT_EQ(line(p2_, "http://getconfig.events.test/1.0/en " +
                            scramble("1234 master1 g1 - - - - 1.0-../secret - en_US - - 0 -")),
              global);
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("error"),
                                      "Vantor: Client Filter getconfig called with invalid information.  Language = "
                                      "'en_US' Version = '1.0-../secret'"));
}

TEST_F(VantorDaemon, LockedGroupDeniesWithTheAgentsToken)
{
    ASSERT_TRUE(start(true, "vantor_firsttimelogin_redirect allow\n")) << root_.collect();
    // P2: the deny page, and "-" for the token the agent keeps.
    EXPECT_EQ(line(p1_, "http://example.com/ " + T1), deny("g1", "thinclient") + " - - 0\r\n") << root_.collect();
    // P13: a new agent is let through with a token of its own, before any policy decision.
    std::string reply = line(p1_, "http://start.app.events.test/1.0-acme/en -");
    ASSERT_EQ(reply.rfind("ALLOW ", 0), 0u) << reply;
    ASSERT_GE(reply.size(), 8u);
    EXPECT_EQ(reply.substr(reply.size() - 6), " - 1\r\n") << reply;
    vantorSecret t = reply_token(reply);
    EXPECT_NE(t.sessionID[0], 0);
    EXPECT_STREQ(t.version, "1.0-acme");
    EXPECT_STREQ(t.lang, "en_US");
    EXPECT_STREQ(t.masterAccount, "");
    EXPECT_STREQ(t.clientName, "");
    EXPECT_STREQ(t.customAction, "");
}

TEST_F(VantorDaemon, AllowNetworkSkipsTheAccountCheck)
{
    ASSERT_TRUE(start(true, "localnetworkdetection_network 127.0.0.0/8 allow\n")) << root_.collect();
    EXPECT_EQ(line(p1_, "http://example.com/ -"), "ALLOW - - 0\r\n") << root_.collect();
    EXPECT_EQ(line(p1_, "http://example.com/ " + Tn), "ALLOW - - 0\r\n") << root_.collect();
}

TEST_F(VantorDaemon, KapNetworkAndTheSignOnVariant)
{
    ASSERT_TRUE(start(true, "localnetworkdetection_network 127.0.0.1 kap\nkap_append domain\n")) << root_.collect();
    // P12: the sign-on variant's sign-in page, and its deny page for an unreported user.
    EXPECT_EQ(line(p1_, "http://login.events.test/ " + T1),
              "http://127.0.0.1:8080/acme/kaplogin/?version=1.0-acme - - 0\r\n")
        << root_.collect();
    EXPECT_EQ(line(p1_, "http://example.com/ " + T1), deny("%2d", "kap") + " - - 0\r\n") << root_.collect();

    // K2: the reported user with the domain appended, in the variant's token.
    std::string reply = line(p2_, "http://domainusergroup.events.test/CORP|staff|bob|ps1 -");
    ASSERT_EQ(reply.rfind("ALLOW ", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 6), " - 0\r\n") << reply;
    vantorSecret t = reply_token(reply);
    EXPECT_STREQ(t.dugClientName, "bob@CORP");
    EXPECT_STREQ(t.masterAccount, "bob@CORP");
    EXPECT_STREQ(t.clientName, "bob@CORP");
    EXPECT_STREQ(t.dugGroupName, "staff");
    const std::string tk = reply.substr(6, reply.find(' ', 6) - 6);
    // K3 and K4 (locked group): the reported user names the profile, the account and the deny.
    EXPECT_EQ(line(p2_, "http://getprofile.events.test/1.0/en " + tk), "bob@CORP - - 0\r\n");
    EXPECT_EQ(line(p2_, "http://getaccount.events.test/1.0/en " + tk), "bob@CORP - - 0\r\n");
    EXPECT_EQ(line(p2_, "http://stop.app.events.test/1.0/en " + tk),
              deny("bob%40CORP", "kap", "http%3a%2f%2fstop%2eapp%2eevents%2etest%2f1%2e0%2fen") + " - - 0\r\n")
        << root_.collect();
}

// A System list entry that allows lets the agent through before any account check, even in a
// locked group.
TEST_F(VantorDaemon, SystemListUrlIsAllowedInALockedGroup)
{
    ASSERT_TRUE(start(true, "", {{"listmanager_system", {"http://sys.test/|U|A|\\N|U|\\N"}}})) << root_.collect();
    EXPECT_EQ(line(p1_, "http://sys.test/a -"), "ALLOW - - 0\r\n") << root_.collect();
    EXPECT_EQ(line(p1_, "http://sys.test/a " + Tn), "ALLOW - - 0\r\n") << root_.collect();
    EXPECT_NE(line(p1_, "http://example.com/ -"), "ALLOW - - 0\r\n") << root_.collect();
}

}  // namespace

namespace {

// Settings that change the answers: without the group check a profile naming another group is
// let through; the sign-on variant can append the reporting policy server instead of the domain;
// the reported user of an allowed group is allowed on a stop event.
TEST_F(VantorDaemon, GroupCheckOffAndPolicyServerAppended)
{
    ASSERT_TRUE(start(false, "vantor_validate_group no\nkap_append domain policyserver\n")) << root_.collect();
    EXPECT_EQ(line(p1_, "http://example.com/ " + Ta), "ALLOW - - 0\r\n") << root_.collect();

    std::string reply = line(p2_, "http://domainusergroup.events.test/CORP|staff|bob|ps1 -");
    ASSERT_EQ(reply.rfind("ALLOW ", 0), 0u) << reply;
    vantorSecret t = reply_token(reply);
    EXPECT_STREQ(t.dugClientName, "bob@ps1");
    EXPECT_STREQ(t.clientName, "bob@ps1");
    EXPECT_STREQ(t.dugGroupName, "staff");
    const std::string tk = reply.substr(6, reply.find(' ', 6) - 6);
    EXPECT_EQ(line(p2_, "http://stop.app.events.test/1.0/en " + tk), "ALLOW - - 0\r\n") << root_.collect();
    EXPECT_EQ(qxtest::count_text(root_.log("error"), "Client Filter requested lookup for group"), 0u);
}

}  // namespace

namespace {

// A System-list allow entry decides before the agent's account is looked at: an unknown account
// is let through there and still sent to sign in elsewhere.
TEST_F(VantorDaemon, SystemListUrlSkipsTheAccountCheck)
{
    ASSERT_TRUE(start(false, "", {{"listmanager_system", {"http://sys.test/|U|A|\\N|U|\\N"}}})) << root_.collect();
    EXPECT_EQ(line(p1_, "http://sys.test/ " + Tn), "ALLOW - - 0\r\n") << root_.collect();
    EXPECT_EQ(line(p1_, "http://example.com/ " + Tn), W + "/?srid=" + Tn2 + U + " " + Tn2 + " " + kCleared + " 1\r\n");
}

}  // namespace

namespace {

// A filter-bypass URL is handled as a page of the web administration (app event 48): an agent
// without a session is sent to sign in, without the page as return URL (as for every app event),
// where an ordinary URL is decided by the policy; an agent with a session passes.
TEST_F(VantorDaemon, FilterBypassUrlIsAWebAdministrationPage)
{
    qxtest::write_file(root_.file("var/lib/lists/denylist.dat"), "http://allowme.test/ 1\n");
    ASSERT_TRUE(start(false)) << root_.collect();
    const std::string no_session = scramble("- master1 g1 - - - - 1.0-acme - en_US - - 0 -");

    std::string reply = line(p1_, "http://allowme.test/a " + no_session);
    ASSERT_EQ(reply.rfind(W + "/?srid=", 0), 0u) << reply << root_.collect();
    EXPECT_EQ(reply.find("&url="), std::string::npos) << reply;
    vantorSecret t = reply_token(reply);
    EXPECT_NE(t.sessionID[0], 0) << reply;
    EXPECT_STREQ(t.masterAccount, "master1");

    reply = line(p1_, "http://example.com/ " + no_session);
    EXPECT_EQ(reply.rfind("ALLOW ", 0), 0u) << reply;
    EXPECT_EQ(line(p1_, "http://allowme.test/a " + T1), "ALLOW - - 0\r\n") << root_.collect();
}

// The portal's cookie hand-over on the sign-on variant: the browser is sent on without the cookie
// parameter, and the agent's token keeps the portal user as dugClientName, marked as coming from
// the portal.
TEST_F(VantorDaemon, PortalUserIsKeptInTheSignOnToken)
{
    const std::string key = "3c9a71e05bd4f2863c9a71e05bd4f286";
    const std::string iv = "0102030405060708";
    ASSERT_TRUE(start(false, "policy_auth_redirect_enabled 1\nauth_portal_url http://deny.test/portal\n"
                             "policy_auth_cookie_encryption 2\npolicy_auth_cookie_encryption_key " + key +
                                 "\npolicy_auth_cookie_encryption_iv " + iv + "\n"))
        << root_.collect();
    // The daemon's codec in this process.
    policy_settings saved = policy_config;
    policy_config.policy_auth_cookie_encryption = 2;
    policy_config.policy_auth_cookie_encryption_key = key;
    policy_config.policy_auth_cookie_encryption_iv = iv;
    policy_config.policy_auth_redirect_enabled = 1;
    policy_cookie_setup();
    auto enc = [](const std::string &text) {
        char *v = policy_encode_cookie(text.c_str());
        std::string out = v ? v : "<none>";
        free(v);
        return out;
    };
    const std::string value =
        enc(std::to_string(time(nullptr)) + " quorvex=" + enc("alice") + "; path=/; domain=.site.test;\n");
    policy_config = saved;
    policy_cookie_setup();

    std::string reply = line(p2_, "http://www.site.test/p?quorvex=" + value + "&a=1 -");
    ASSERT_EQ(reply.rfind("http://www.site.test/p?a=1 ", 0), 0u) << reply << root_.collect();
    vantorSecret t = reply_token(reply);
    EXPECT_STREQ(t.dugClientName, "alice") << reply;
    EXPECT_EQ(t.authRedirectUsernameSource, 1) << reply;
    // Without a portal answer in the URL the token names nobody.
    reply = line(p2_, "http://www.site.test/p?a=1 -");
    t = reply_token(reply);
    EXPECT_STREQ(t.dugClientName, "") << reply;
    EXPECT_EQ(t.authRedirectUsernameSource, 0) << reply;
}

// With the group-client module "groupname" the group the sign-on variant's agent reports
// (dugGroupName in its token) decides the request: staff's policy denies everything.
TEST_F(VantorDaemon, ReportedGroupNameSelectsTheGroup)
{
    ASSERT_TRUE(start(false, "groupclient_lookup_order groupname\nkap_append domain\n",
                      {{"groups", {"staff|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
                       {"grouppolicy", {"12|sp|\\N|\\N|\\N||1|2|\\N|0"}},
                       {"timesegment", {"00:00:00|0|2|12|101"}}}))
        << root_.collect();
    std::string reply = line(p2_, "http://domainusergroup.events.test/CORP|staff|bob|ps1 -");
    ASSERT_EQ(reply.rfind("ALLOW ", 0), 0u) << reply;
    const std::string tk = reply.substr(6, reply.find(' ', 6) - 6);
    const std::string denied = line(p2_, "http://example.com/ " + tk);
    EXPECT_EQ(denied.rfind("http://deny.test/block?dpid=", 0), 0u) << denied << root_.collect();
    EXPECT_NE(denied.find("groupname=staff&policyname=sp&username=bob%40CORP&"), std::string::npos) << denied;

    // A group name no group has falls to the default group, which allows.
    reply = line(p2_, "http://domainusergroup.events.test/CORP|nosuch|bob|ps1 -");
    ASSERT_EQ(reply.rfind("ALLOW ", 0), 0u) << reply;
    const std::string other = reply.substr(6, reply.find(' ', 6) - 6);
    EXPECT_EQ(line(p2_, "http://example.com/ " + other).rfind("ALLOW ", 0), 0u);
}

// A profile naming g1 from a client the group-client modules place in staff is sent to sign on
// again, as a profile naming another group is.
TEST_F(VantorDaemon, ProfileOfAnotherGroupThanTheModulesAssignIsRedirected)
{
    ASSERT_TRUE(start(false, "groupclient_lookup_order dbip\n",
                      {{"groups", {"staff|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
                       {"grouppolicy", {"12|sp|\\N|\\N|\\N||1|2|\\N|0"}},
                       {"timesegment", {"00:00:00|0|2|12|101"}},
                       {"groupclient_dbip", {"1|2|127.0.0.1|-||2"}}}))
        << root_.collect();
    EXPECT_EQ(line(p1_, "http://example.com/ " + T1), W + "/?srid=" + T1c + U + " " + T1c + " - 1\r\n")
        << root_.collect();
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("error"), "Client Filter requested lookup for group g1 but was "
                                                          "assigned to group staff."))
        << root_.collect();
}

}  // namespace
