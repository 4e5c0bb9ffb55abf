// The bypass, safe-search, embedded-URL and action lists in the real qxd: what is never filtered
// (list files, deny pages, the administration server, interface addresses), the
// whatismyfilteredip redirect, searches sent to their safe form, wrapped URLs decided on their
// target, and the apply-settings exchange; the lists' settings, failures and dump.
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actionlist_actions.h"
#include "module_dump.h"
#include "netns.h"
#include "policy.h"
#include "policy_cookie.h"
#include "policy_fixture.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

// A macro and not a constant, so that the compiler joins it with a suffix literal: E ".1.1.2.32"
// becomes one OID string.
#define E ".1.3.6.1.4.1.47113"

// Fixture for one daemon per test. The helpers reach the daemon, its ports and its logs through
// f_, so a test calls start before any of them. A test that needs other settings stops the daemon
// and calls start again.
class PolicyLists3Daemon : public qxtest::PolicyDaemonTest {
protected:
    ::testing::AssertionResult start(PolicyFixtureOptions options, const std::map<std::string, std::string> &files)
    {
        // The files are written from the callback because their paths lie under the root directory
        // of the fixture that the callback is handed. An entry replaces a file of the same name.
        return start_fixture(std::move(options), "SNMP: Service Started for agent qxd-snmp.", [&](PolicyFixture &f) {
            for (const auto &[name, content] : files)
                qxtest::write_file(f.root.file("var/lib/lists/" + name), content);
        });
    }
    // Sends one squid request line and returns the one reply line with its newline. Expected
    // replies therefore end in "\n".
    std::string ask(const std::string &url, const std::string &client = "10.1.2.3") const
    {
        return f_->tcp_lines(f_->p25, url + " " + client + "/- - GET\n", 1);
    }
    ::testing::AssertionResult echoed(const std::string &url) const
    {
        // The whole line is compared, so a reply with a single parameter added or dropped is no
        // echo.
        std::string reply = ask(url);
        if (reply == url + "\n")
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << url << ": reply '" << reply << "' is no echo";
    }
    ::testing::AssertionResult denied(const std::string &url, const std::string &part) const
    {
        // Only the deny URL up to and including its '?' is taken from the fixture. The query
        // differs with policy, rule and category, so the arguments given here do not matter.
        std::string prefix = f_->deny("squid25", 0, 0, "", "");
        prefix = prefix.substr(0, prefix.find('?') + 1);
        std::string reply = ask(url);
        // rfind at position 0 matches only at the start of the reply, so the deny page has to be
        // followed directly by "dpid=". The wanted part may stand anywhere.
        if (reply.rfind(prefix + "dpid=", 0) == 0 && reply.find(part) != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << url << ": reply '" << reply << "' is no deny with '" << part << "'";
    }
    std::string messages() const { return qxtest::read_file(f_->root.log("message")); }
    size_t message_count(const std::string &text) const { return qxtest::count_text(f_->root.log("message"), text); }
    std::string snmp(const std::string &oid) const
    {
        // If the query fails, the tool's own output is returned, so the failing comparison in the
        // test shows the cause.
        qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, {oid});
        return r.exit_code == 0 ? qxtest::snmp_value(r.output, oid) : r.output;
    }
};

// List-file entries, the deny page and the server's own addresses bypass even a System deny;
// without the interface scan the loopback address is filtered again.
TEST_F(PolicyLists3Daemon, BypassListBeatsSystemList)
{
    PolicyFixtureOptions options;
    // allowme.test stands in both files, so its echo shows which list wins. sys.test stands only
    // in the system list and shows that this list is in force. The deny page and the loopback
    // address get their bypass from the configuration and the interface scan, not from
    // denylist.dat.
    ASSERT_TRUE(start(options, {{"systemlist.dat", "http://allowme.test/ U D\nhttp://deny.test/ U D\n"
                                                   "http://127.0.0.1/ U D\nhttp://sys.test/ U D\n"},
                                {"denylist.dat", "http://allowme.test/ 1\n"}}));
    // The fixture's deny page listens on a port known only at run time, so the URL is built from
    // it.
    const std::string deny_host = "http://deny.test:" + std::to_string(f_->denypage.port()) + "/";
    EXPECT_TRUE(echoed("http://allowme.test/x"));
    EXPECT_TRUE(echoed(deny_host + "block"));
    EXPECT_TRUE(echoed("http://127.0.0.1/x"));
    EXPECT_TRUE(echoed("http://qxtest/"));
    EXPECT_TRUE(denied("http://sys.test/", "cat=107"));
    std::string log = messages();
    std::string webdb = f_->admin.url_prefix();
    // The log names the administration server's URL without its query, so the expected text is cut
    // at the '?'.
    webdb = webdb.substr(0, webdb.find('?'));
    for (const std::string &line : {std::string("Filter Bypass List URL List Loaded 1 of 1 URLs\n"),
                                    std::string("Filter Bypass List added deny_page_http and deny_page_https\n"),
                                    "Filter Bypass List: Adding webdb url " + webdb + "\n",
                                    std::string("Filter Bypass List: Adding interface lo IP Address 127.0.0.1\n")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    ASSERT_TRUE(f_->stop());

    // An interval of 0 turns the interface scan off. The address that was echoed above now has no
    // bypass entry and falls to the system list.
    options.extra_conf = "filterbypasslist_ipscan_interval_secs 0\n";
    ASSERT_TRUE(start(options, {{"systemlist.dat", "http://127.0.0.1/ U D\n"}}));
    EXPECT_TRUE(denied("http://127.0.0.1/x", "cat=107"));
    // Zero lines show that the scan at the start is left out too, not just the repeated ones.
    EXPECT_EQ(message_count("Filter Bypass List: Adding interface"), 0u);
}

// The script is sent back to itself with the client's address attached, unless it carries
// exactly that address already.
TEST_F(PolicyLists3Daemon, WhatismyfilteredipRedirect)
{
    // The host is on the bypass list, so the cases also show that the redirect still applies to a
    // URL that is never filtered.
    ASSERT_TRUE(start({}, {{"denylist.dat", "http://admin.test/ 1\n"}}));
    const std::string script = "http://admin.test/webadmin/api/whatismyfilteredip.php";
    struct Case {
        std::string url;
        std::string client;
        std::string reply;
    };
    const Case cases[] = {
        {script, "10.1.2.3", script + "?ip=MTAuMS4yLjM%3d\n"},
        {script + "?ip=MTAuMS4yLjM%3d", "10.1.2.3", script + "?ip=MTAuMS4yLjM%3d\n"},
        {script + "?ip=stale", "10.1.2.3", script + "?ip=MTAuMS4yLjM%3d\n"},
        {script + "?x=1", "10.1.2.3", script + "?ip=MTAuMS4yLjM%3d\n"},
        {script, "2001:db8::5", script + "?ip=MjAwMTpkYjg6OjU%3d\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url + " from " + c.client);
        EXPECT_EQ(ask(c.url, c.client), c.reply);
    }
}

// Searches of a policy holding 245 go to their safe form; others are left alone.
TEST_F(PolicyLists3Daemon, SafeSearchRewrites)
{
    PolicyFixtureOptions options;
    options.policy_cats = "244,245";
    ASSERT_TRUE(start(options, {{"safesearchlist.dat", "http://search.test/ U Qa safe=active\n"}}));
    // The parameter is appended behind the existing query.
    EXPECT_EQ(ask("http://search.test/find?q=x"), "http://search.test/find?q=x&safe=active\n");
    // An opposing value is taken out before the safe one is appended, so "safe=off&q=x" becomes
    // "q=x&safe=active" and the parameter never occurs twice.
    EXPECT_EQ(ask("http://search.test/find?safe=off&q=x"), "http://search.test/find?q=x&safe=active\n");
    // A URL already in its safe form has to be echoed, or the browser would be redirected to the
    // same address again and again.
    EXPECT_TRUE(echoed("http://search.test/find?q=x&safe=active"));
    EXPECT_EQ(message_count("Safesearch List Loaded 1 of 1 Rules\n"), 1u) << messages();
    EXPECT_EQ(snmp(E ".1.1.2.32"), "INTEGER: 1");
    ASSERT_TRUE(f_->stop());

    // The same rule under a policy without 245: the list is loaded but must not rewrite anything.
    ASSERT_TRUE(start({}, {{"safesearchlist.dat", "http://search.test/ U Qa safe=active\n"}}));
    EXPECT_TRUE(echoed("http://search.test/find?q=x"));
    ASSERT_TRUE(f_->stop());

    // With no rules written by the test the start still succeeds, and the list reports its zero
    // count.
    ASSERT_TRUE(start({}, {}));
    EXPECT_EQ(message_count("Safesearch List Loaded 0 of 0 Rules\n"), 1u) << messages();
}

// Wrapped targets are decided: plainly URL-encoded or Base64-encoded; a decoded text with a line
// break is no target and the outer URL is decided.
TEST_F(PolicyLists3Daemon, EmbeddedUrlsAreDecidedOnTheirTarget)
{
    PolicyFixtureOptions options;
    options.policy_cats = "55";
    // An entry has four fields: URL, pattern, replacement and a number for the encoding, here 1
    // for URL-encoded and 2 for Base64. The line for five.test has five fields and is skipped,
    // hence "2 of 3" below. Only inner.test has category 55, so a deny with cat=55 can come from
    // the wrapped target alone.
    ASSERT_TRUE(start(options, {{"embeddedurllist.dat", "http://wrap.test/ ^.*[?&]u=([^&]*).*$ $1 1\n"
                                                        "http://b64.test/ ^.*[?&]t=([^&]*).*$ $1 2\n"
                                                        "http://five.test/ a b c d\n"},
                                {"masterlist.dat", "http://inner.test/ 55\n"}}));
    EXPECT_TRUE(denied("http://wrap.test/r?u=http%3A%2F%2Finner.test%2F", "cat=55"));
    EXPECT_TRUE(denied("http://b64.test/r?t=aHR0cDovL2lubmVyLnRlc3Qv", "cat=55"));
    EXPECT_TRUE(echoed("http://wrap.test/r?u=http%3A%2F%2Fok.test%2F"));
    // The target ends in %0D%0A, which decodes to a carriage return and a line feed. It names the
    // denied host, yet the outer URL is the one decided, and that has no denied category.
    EXPECT_TRUE(echoed("http://wrap.test/r?u=http%3A%2F%2Finner.test%2F%0D%0A"));
    EXPECT_EQ(message_count("Embedded URL List Loaded 2 of 3 Rules\n"), 1u) << messages();
    EXPECT_EQ(qxtest::count_text(f_->root.log("error"), "Rewrite URL list: Skip invalid entry 'http://five.test/ a b c d'"),
              1u)
        << qxtest::read_file(f_->root.log("error"));
}

// A target written "//host/..." is decided with the scheme of the URL that wraps it, not left
// unexamined as a malformed URL; rules that keep yielding targets stop at the bound, with a
// warning naming the request and its group.
TEST_F(PolicyLists3Daemon, SchemeRelativeTargetsAndTheReRunBound)
{
    PolicyFixtureOptions options;
    options.policy_cats = "55";
    // The second rule takes one trailing 'x' off the URL, and its result matches the same rule
    // again as long as an 'x' is left. This gives a chain of targets whose length the test
    // chooses.
    ASSERT_TRUE(start(options, {{"embeddedurllist.dat", "http://wrap.test/ ^.*[?&]u=([^&]*).*$ $1 1\n"
                                                        "http://peel.test/ ^(.*)x$ $1 0\n"},
                                {"masterlist.dat", "http://inner.test/ 55\n"}}));
    // The captured text decodes to "//inner.test/page" and takes "http:" from the wrapping URL.
    EXPECT_TRUE(denied("http://wrap.test/r?u=%2F%2Finner.test%2Fpage", "cat=55"));
    EXPECT_TRUE(echoed("http://wrap.test/r?u=%2F%2Fok.test%2F"));
    // Ten 'x' yield ten targets in a row, more than the bound of 8. The request is still answered
    // with the URL as it was asked, not with a shortened one.
    const std::string url = "http://peel.test/a" + std::string(10, 'x');
    EXPECT_TRUE(echoed(url));
    EXPECT_TRUE(qxtest::wait_for_text(f_->root.log("error"),
                                      "WARNING: Hit the embedded URL limit of 8 while processing request for url " +
                                          url + " in group g1\n"))
        << qxtest::read_file(f_->root.log("error"));
    // Two 'x' end after two targets, "ax" and "a", well below the bound. The count of warnings
    // therefore stays at the one from the long URL.
    EXPECT_TRUE(echoed("http://peel.test/axx"));
    EXPECT_EQ(qxtest::count_text(f_->root.log("error"), "embedded URL limit"), 1u);
}

// The apply-settings page gets a code; an answer to it queues one full reload, and only once.
TEST_F(PolicyLists3Daemon, ApplySettingsExchange)
{
    ASSERT_TRUE(start({}, {{"actionlist.dat", "http://setup.test/apply.php apply_settings\n"}}));
    EXPECT_EQ(message_count("Actionlist Loaded 1 Rules\n"), 1u) << messages();
    std::string reply = ask("http://setup.test/apply.php");
    std::smatch m;
    // The code is ten digits followed by the issue marker. The digits are captured in two groups
    // of five and put together again in the answer, between the prefix and marker that the
    // daemon's own header defines.
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("^http://setup\\.test/apply\\.php\\?authcode=([0-9]{5})([0-9]{5})" ACTIONLIST_AUTHCODE_ISSUE_MARKER "\n$")))
        << reply;
    const std::string answer = std::string(ACTIONLIST_AUTHCODE_ANSWER_PREFIX) + m[1].str() + m[2].str() +
                               ACTIONLIST_AUTHCODE_ANSWER_MARKER;
    const std::string apply = "http://setup.test/apply.php?act=group&xauthcode=" + answer;
    // The category URL file is read again on each reload, so its loading line serves as the reload
    // counter. The count is taken before the answer is sent, or a quick reload could be missed.
    size_t loads = message_count("Category URL List Loading");
    EXPECT_TRUE(echoed(apply));
    // The echo arrives independently of the reload, which is only queued by the request, so the
    // log has to be polled.
    ASSERT_TRUE(qxtest::wait_until([&] { return message_count("Category URL List Loading") > loads; }))
        << messages();
    loads = message_count("Category URL List Loading");
    // The same answer a second time: the request is still echoed, and only the error log tells
    // that the code was used up.
    EXPECT_TRUE(echoed(apply));
    // The logged URL shows "***" in place of the code, so the code itself does not reach the log.
    const std::string refused = "actionlist_actions: attempt to apply settings with invalid or missing authcode (" +
                                std::string("http://setup.test/apply.php?act=group&xauthcode=***") +
                                ").  apply settings will not take effect\n";
    // The refusal is awaited before the loads are compared. Without that wait the unchanged count
    // could just mean that the request had not been handled yet.
    ASSERT_TRUE(qxtest::wait_for_text(f_->root.log("error"), refused)) << qxtest::read_file(f_->root.log("error"));
    EXPECT_EQ(message_count("Category URL List Loading"), loads);
}

// The portal's cookie hand-over on squid: the browser is sent back to the page without the
// cookie parameter (the rest of the query kept); an unreadable or stale value goes to the portal
// with its error code.
TEST_F(PolicyLists3Daemon, SetCookieHandOver)
{
    const std::string key = "3c9a71e05bd4f2863c9a71e05bd4f286";
    const std::string iv = "0102030405060708";
    PolicyFixtureOptions options;
    options.extra_conf = "deny_page_host deny.test\npolicy_auth_redirect_enabled 1\nauth_portal_url http://$HOST/portal\n"
                         "policy_auth_cookie_encryption 2\npolicy_auth_cookie_encryption_key " + key +
                         "\npolicy_auth_cookie_encryption_iv " + iv + "\n";
    ASSERT_TRUE(start(options, {}));
    // The same codec in this process.
    policy_settings saved = policy_config;
    // The test process needs the same mode, key and IV as the daemon, or the daemon could not read
    // the values made here. policy_config is global to the process, so it is saved before and put
    // back once the values exist, with policy_cookie_setup called after each change.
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
    // Two layers: the user name is encoded first, then the line with the issue time, the cookie
    // and its attributes is encoded as a whole. The age is in seconds before now.
    auto value = [&](long age) {
        return enc(std::to_string(time(nullptr) - age) + " quorvex=" + enc("alice") + "; path=/; domain=.site.test;\n");
    };
    const std::string v = value(0);
    const std::string old = value(1000);
    policy_config = saved;
    policy_cookie_setup();

    // The parameter is tried at the front and at the end of the query. The remaining query must
    // keep exactly one '?' and no stray '&'.
    EXPECT_EQ(ask("http://www.site.test/p?quorvex=" + v + "&a=1"), "http://www.site.test/p?a=1\n");
    EXPECT_EQ(ask("http://www.site.test/p?b=2&quorvex=" + v), "http://www.site.test/p?b=2\n");
    // "x*y" cannot be decoded and gives error 2. The value issued 1000 seconds ago decodes well
    // but is too old and gives error 1.
    for (const auto &[bad, error] : {std::pair<std::string, std::string>{"x*y", "&error=2"}, {old, "&error=1"}}) {
        SCOPED_TRACE(error);
        std::string reply = ask("http://www.site.test/p?quorvex=" + bad);
        EXPECT_EQ(reply.rfind("http://deny.test/portal?cat=", 0), 0u) << reply;
        EXPECT_NE(reply.find(error), std::string::npos) << reply;
    }
}

// In a network namespace of its own: an address that appears after the start is listed by the
// next scans, once, and bypasses from then on.
TEST(PolicyLists3Scan, NewInterfaceAddressIsListedOnce)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    // The body runs in a child process, where a failed gtest assertion would not count for this
    // test. ChildChecks collects the results instead, and its status is compared with 0 at the
    // end.
    auto r = qxtest::run_in_netns(qxtest::netns_veth_setup, [] {
        qxtest::ChildChecks checks;
        PolicyFixtureOptions options;
        // The line that ends each scan goes to the debug log, and the scans are counted by it
        // below.
        options.debug = true;
        // The default interval is 3600 seconds, far too long to wait for a second scan.
        options.extra_conf = "filterbypasslist_ipscan_interval_secs 2\n";
        PolicyFixture f(options);
        // The system list denies the address from the start, so the change from deny to echo can
        // only come from the new bypass entry.
        qxtest::write_file(f.root.file("var/lib/lists/systemlist.dat"), "http://192.0.2.77/ U D\n");
        bool up = f.start() && qxtest::wait_for_text(f.root.log("message"), "SNMP: Service Started for agent qxd-snmp.");
        checks.expect(up, "started\n" + f.root.collect());
        // Without a running daemon each later wait would run into its timeout, so the child
        // returns the failure at once.
        if (!up)
            return checks.status();
        auto ask = [&] { return f.tcp_lines(f.p25, "http://192.0.2.77/ 10.1.2.3/- - GET\n", 1); };
        checks.expect(ask().find("cat=107") != std::string::npos, "denied before the address exists");
        qxtest::Process ip;
        qxtest::ProcessOptions run;
        run.program = "ip";
        run.args = {"addr", "add", "192.0.2.77/32", "dev", "d0"};
        int status = -1;
        checks.expect(ip.start(run) && ip.wait_exit(qxtest::kEventWait, &status) && status == 0, "address added");
        const std::string added = "Filter Bypass List: Adding interface d0 IP Address 192.0.2.77\n";
        checks.expect(qxtest::wait_for_text(f.root.log("message"), added), "listed\n" + f.root.collect());
        checks.expect_eq(ask(), std::string("http://192.0.2.77/\n"), "echoed once listed");
        const std::string ran = "filterbypasslistip: Cron task ran successfully\n";
        // Counted only after the address is listed. Three further scans then meet an address they
        // already know, and a scan that added it again would raise the count of its message above
        // 1.
        size_t scans = qxtest::count_text(f.root.log("debug"), ran);
        checks.expect(qxtest::wait_until([&] { return qxtest::count_text(f.root.log("debug"), ran) >= scans + 3; }),
                      "three more scans\n" + f.root.collect());
        checks.expect_eq(qxtest::count_text(f.root.log("message"), added), size_t{1}, "listed once");
        checks.expect(f.stop(), "stopped");
        return checks.status();
    });
    // Where no network namespace can be set up the test is skipped, as that says nothing about the
    // daemon.
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

// Settings and files that fail the start, with the module and cause named; the dump of a good one.
TEST(PolicyLists3Start, FailuresAndDump)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    struct Case {
        const char *conf;
        std::map<std::string, std::string> files;
        const char *remove;
        const char *module;  // null: the start succeeds
        const char *error;
    };
    // The first two give a deny page without a scheme and an empty one. A missing embedded-URL
    // file is fatal unless embeddedlist_disabled is set. In the action list an unknown name, a
    // second space before the name and an unknown macro each fail, while <deny_page_host> is a
    // known macro and passes.
    const Case cases[] = {
        {"deny_page_http 10.0.0.5/deny.php\n", {}, nullptr, "filterbypasslist",
         "Filter Bypass List Failed: Could not add deny_page_http '10.0.0.5/deny.php'\n"},
        {"deny_page_http http://$HOST/deny\ndeny_page_https \n", {}, nullptr, "filterbypasslist",
         "Failed: No deny_page_https set in configuration.\n"},
        {"", {}, "embeddedurllist.dat", "embeddedlist", nullptr},
        {"embeddedlist_disabled 1\n", {}, "embeddedurllist.dat", nullptr, nullptr},
        {"", {{"actionlist.dat", "http://x.test/ nosuch\n"}}, nullptr, "actionlist",
         "actionlist: cannot find action def 'nosuch'\n"},
        {"actionlist_filename ../var/lib/lists/nope.dat\n", {}, nullptr, "actionlist",
         "actionlist: specified actionlist file (../var/lib/lists/nope.dat) not found!\n"},
        {"", {{"actionlist.dat", "http://x.test/  apply_settings\n"}}, nullptr, "actionlist",
         "actionlist: invalid or missing action name\n"},
        {"", {{"actionlist.dat", "http://<other>/setup apply_settings\n"}}, nullptr, "actionlist",
         "actionlist: couldnt expand macro"},
        {"", {{"actionlist.dat", "http://<deny_page_host>/setup apply_settings\n"}}, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf + std::string(" ") + (c.remove ? c.remove : ""));
        qxtest::DaemonRoot root(c.conf);
        for (const auto &[name, content] : c.files)
            qxtest::write_file(root.file("var/lib/lists/" + name), content);
        if (c.remove) {
            // If the file were not there to remove, the case would test nothing, so this ends the
            // test.
            ASSERT_EQ(unlink(root.file(std::string("var/lib/lists/") + c.remove).c_str()), 0);
        }
        qxtest::RunResult r = qxtest::self_test_qxd(root);
        ASSERT_TRUE(r.ended);
        if (!c.module) {
            EXPECT_EQ(r.exit_code(), 0) << root.collect();
            continue;
        }
        EXPECT_NE(r.exit_code(), 0) << root.collect();
        std::string errors = qxtest::read_file(root.log("error"));
        // A nonzero exit alone could have another cause, so the log has to name the expected
        // module as well.
        EXPECT_NE(errors.find(std::string("Module '") + c.module + "' failed to initialize see log for error\n"),
                  std::string::npos)
            << errors;
        // A case without an error text is checked by its module line only.
        if (c.error) {
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        }
    }

    struct DumpCase {
        const char *https;
        const char *https_host;
    };
    // The host line of the dump always carries a port: 443 when the URL names none, otherwise the
    // URL's own.
    const DumpCase dumps[] = {
        {"https://$HOST/block", "deny.test:443"},
        {"https://$HOST:8443/x", "deny.test:8443"},
    };
    for (const DumpCase &d : dumps) {
        SCOPED_TRACE(d.https);
        qxtest::DaemonRoot root(std::string("deny_page_host deny.test\ndeny_page_http http://$HOST/block\ndeny_page_https ") +
                                d.https + "\n");
        qxtest::RunResult r = qxtest::self_test_qxd(root);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.exit_code(), 0) << root.collect();
        std::string https = d.https;
        https.replace(https.find("$HOST"), 5, "deny.test");
        // The whole block is compared, with its comments, order and defaults, so a setting added
        // to this module's dump has to be added here too.
        EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(root.dump_file()), "filterbypasslist", "# Module Dump "),
                  std::string("filterbypasslist_ipscan_interval_secs 3600\n"
                              "# deny_page_host is parsed and transformed\n"
                              "# deny_page_http and deny_page_https use deny_page_host as $HOST\n"
                              "deny_page_http http://deny.test/block\n"
                              "deny_page_https ") +
                      https + "\ndeny_page_https_host " + d.https_host +
                      "\ndeny_page_request_url_length 1024\ndeny_page_send_full_info 1\n");
    }
}

}  // namespace
