// The deny page modules in the real daemon: what a load logs and dumps, rows of the
// administration server that fail a reload, and settings that fail the start.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "fake_admin.h"
#include "module_dump.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

using qxtest::DaemonRoot;

// Starts the real daemon in a root directory of its own, steers it by its configuration, a
// scripted administration server and a reload signal, and judges it by its logs, its dump and its
// exit status. The daemon runs as a separate process, so the tests wait for a text in a log before
// they check anything that depends on it. The reload test keeps one daemon through a row of
// failing scripts, and therefore counts lines in logs that keep growing. The text below marks a
// completed start; the start failures check that it does not appear.
const char *const kStarted = "Configuration Manager started successfully.";

// Lines appear in this order in text.
bool in_order(const std::string &text, const std::vector<std::string> &lines)
{
    // The search continues behind the line found last, so the right lines in another order fail,
    // and a line listed twice has to occur twice. Other text may stand in between, and an empty
    // list gives true.
    size_t at = 0;
    for (const std::string &line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos)
            return false;
        at += line.size();
    }
    return true;
}

TEST(DenypageDaemon, LoadLogsContentsAndRulesAndDumpsTheSettings)
{
    // With the download off, the module still reports 1 of 1 pages and rules, so these come
    // without a server. $HOST in both URLs is filled from deny_page_host, and the dump also shows
    // the HTTPS host with its port, which is not set here.
    DaemonRoot root("webdb_download_enabled 0\nwebdb_applysettingscheck_enabled 0\ndeny_page_host 127.0.0.1\n"
                    "deny_page_http http://$HOST/block\ndeny_page_https https://$HOST:8443\n");
    qxtest::Process proc;
    ASSERT_TRUE(proc.start(qxtest::qxd_foreground(root)));
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), kStarted)) << root.collect();
    EXPECT_TRUE(in_order(qxtest::read_file(root.log("message")),
                         {"Loading protocol pattern config\n", "Loaded 0 of 0 protocol patterns\n",
                          "Deny Page Content Loading\n", "Deny Page Content Loaded 1 of 1 pages\n",
                          "Deny Page Rules Loading\n", "Deny Page Rules Loaded 1 of 1 pages\n"}))
        << root.collect();
    std::string dump = qxtest::read_file(root.dump_file());
    EXPECT_NE(dump.find("# Module Dump denypage: "), std::string::npos) << dump;
    // The search begins at this module's own heading, so that the same remark under an earlier
    // heading does not count.
    EXPECT_NE(dump.find("\n# no file configuration\n", dump.find("# Module Dump denypage: ")), std::string::npos)
        << dump;
    EXPECT_EQ(qxtest::module_dump_block(dump, "patterns"), "patterns_file ../etc/protocols/protocols.xml\n");
    // The newline on both sides makes each match a whole line: a length of 10240, or a longer key
    // that ends like this one, would not pass.
    for (const char *line : {"\ndeny_page_http http://127.0.0.1/block\n", "\ndeny_page_https https://127.0.0.1:8443\n",
                             "\ndeny_page_https_host 127.0.0.1:8443\n", "\ndeny_page_request_url_length 1024\n",
                             "\ndeny_page_send_full_info 1\n", "\nfilterbypasslist_ipscan_interval_secs 3600\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
    EXPECT_EQ(qxtest::describe_status(proc.stop()), "exit 0") << root.collect();
}

TEST(DenypageDaemon, FailingRowsFailTheReloadAndKeepThePolicy)
{
    qxtest::FakeAdminServer server;
    ASSERT_TRUE(server.start());
    DaemonRoot root("webdb_url " + server.url_prefix() + "\nwebdb_database qx\nwebdb_applysettingscheck_enabled 0\n"
                    "webdb_download_canfail 0\nwebdb_failure_retries 0\n");
    qxtest::Process proc;
    ASSERT_TRUE(proc.start(qxtest::qxd_foreground(root)));
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), kStarted)) << root.collect();

    struct Case {
        const char *name;
        std::string script;
        std::vector<std::string> errors;
        // Null where the case expects nothing in the message log.
        const char *message;
    };
    // The two pages differ in the enabled field alone, "1" against "0", so the case built on
    // off_page fails because its default rule is dropped along with the page.
    const std::string page = R"("denypages": {"rows": [["1", "p", "denypage", null, "1", "0"]]})";
    const std::string off_page = R"("denypages": {"rows": [["1", "p", "denypage", null, "0", "0"]]})";
    // Rules are evaluated in reverse order of arrival, so the default rule has to come in the
    // first row to be tried last. The first case sends it second; the other cases with rules send
    // it first and fail for the reason in their name.
    const Case cases[] = {
        {"default rule not last",
         R"({"apis": {)" + page + R"(, "dprules": {"rows": [["2", "a", "1", "1", "global", "5"],
             ["1", "d", "1", "1", "default", null]]}}})",
         {"denypage_rules_validate: default rule was not last rule loaded!\n"}, nullptr},
        {"global rule without categories",
         R"({"apis": {)" + page + R"(, "dprules": {"rows": [["1", "d", "1", "1", "default", null],
             ["4", "g4", "1", "1", "global", null]]}}})",
         {"denypage_rule_new: The rule id 4 name g4 of type global requires a category but none specified\n"},
         nullptr},
        {"type in the wrong case",
         R"({"apis": {)" + page + R"(, "dprules": {"rows": [["1", "d", "1", "1", "default", null],
             ["5", "r5", "1", "1", "Global", "5"]]}}})",
         {"denypage_rule_new: Unknown type Global specific for rule id 5 name r5\n"}, nullptr},
        {"only default rule on a disabled page",
         R"({"apis": {)" + off_page + R"(, "dprules": {"rows": [["1", "r1", "1", "1", "default", null]]}}})",
         {"denypage_rules_validate: Found 0 default rules.  We must have 1 at the end of rule set!\n"},
         "Deny Page Rule Disabled: id 1 name r1\n"},
        {"dpid twice",
         R"({"apis": {"denypages": {"rows": [["1", "p", "denypage", null, "1", "0"],
             ["1", "q", "denypage", null, "1", "0"]]}}})",
         {"Deny Page Content: Could not insert dpid 1 into lookup tree\n"}, nullptr},
        {"row without monitor_only", R"({"apis": {"denypages": {"rows": [["1", "p", "denypage", null, "1"]]}}})",
         {"Deny Page Content: incomplete row 1\n"}, nullptr},
    };
    size_t failures = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The script has to be in place before the signal, which makes the daemon load again.
        server.set_script(c.script);
        ASSERT_TRUE(proc.signal(SIGUSR2));
        // The error log keeps the lines of earlier cases, so the wait is for the number of
        // failures so far: the third case waits for three lines. Waiting for one line would
        // succeed at once on an old failure, and the checks below would read the log too early.
        failures++;
        ASSERT_TRUE(qxtest::wait_until([&] {
            return qxtest::count_text(root.log("error"), "Module 'denypage' failed to initialize see log for error\n") >=
                   failures;
        })) << root.collect();
        for (const std::string &line : c.errors)
            EXPECT_TRUE(qxtest::file_contains(root.log("error"), line)) << line << root.collect();
        if (c.message) {
            EXPECT_TRUE(qxtest::file_contains(root.log("message"), c.message)) << root.collect();
        }
        // The next case signals the same process, so a failed reload must not end it.
        EXPECT_TRUE(proc.running());
    }
    // The policy of the start stays: only that load completed; a good reload is taken again.
    EXPECT_EQ(qxtest::count_text(root.log("message"), "Configuration data loaded from file"), 1u) << root.collect();
    server.set_script("{}");
    ASSERT_TRUE(proc.signal(SIGUSR2));
    EXPECT_TRUE(qxtest::wait_until(
        [&] { return qxtest::count_text(root.log("message"), "Configuration data loaded from file") >= 2; }))
        << root.collect();
    EXPECT_EQ(qxtest::describe_status(proc.stop()), "exit 0") << root.collect();
}

TEST(DenypageDaemon, MissingSettingsOrDefinitionsFailTheStart)
{
    struct Case {
        const char *name;
        std::string conf;
        const char *error;
    };
    // The first two cases leave out one URL setting each. The third gets past both settings and
    // fails later, when the default page needs the pattern definitions.
    const Case cases[] = {
        {"no deny_page_http", "deny_page_https https://deny.test/\n", "Failed: No deny_page_http set in configuration.\n"},
        {"no deny_page_https", "deny_page_http http://deny.test/\n", "Failed: No deny_page_https set in configuration.\n"},
        {"missing definition file", qxtest::seed_deny_page_conf() + "patterns_file ../etc/protocols/none.xml\n",
         "denypage_content_new: could not lock patterns for dpid 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRoot root;
        // The port is picked at run time, so that a port already taken on the machine does not
        // become the reason for the failure.
        root.write_conf_exact("webdb_download_enabled 0\nwebdb_applysettingscheck_enabled 0\nrequest_protocol remoteadmin:" +
                              std::to_string(qxtest::free_tcp_port()) + "\n" + c.conf);
        qxtest::RunResult result = qxtest::run_qxd(root, {"-n"}, {"HOSTNAME=qxtest"});
        EXPECT_TRUE(result.ended);
        EXPECT_NE(result.exit_code(), 0);
        EXPECT_TRUE(qxtest::file_contains(root.log("error"), c.error)) << root.collect();
        EXPECT_FALSE(qxtest::file_contains(root.log("message"), kStarted)) << root.collect();
    }
}

}  // namespace
