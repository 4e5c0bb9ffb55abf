// Requests decided in this process on a policy that the module registry loaded from the fake
// administration server, as the daemon's worker loads one: groups, group policies, time
// segments and deny pages from their downloads, and the answer the decision writes.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "logger_recording.h"
#include "policy.h"
#include "qxnet.h"
#include "registry_policy.h"

namespace {

TEST(PolicyRegistryLoad, DeniedRequestAnswersTheDefaultDenyPageUrl)
{
    // Set before the policy is loaded; the expected answer carries it as qxphostname=qxtest.
    setenv("HOSTNAME", "qxtest", 1);
    qxtest::FakeAdminServer server;
    ASSERT_TRUE(server.start(qxtest::fake_admin_rows_script({{"groups", {"g1|1|\\N|1|\\N|\\N|8"}},
                                                             {"grouppolicy", {"10|p1|\\N|\\N|\\N||1|1|\\N|0"}},
                                                             {"timesegment", {"00:00:00|0|1|10|100"}}})));
    qxtest::RegistryPolicy loaded(
        {"qxlog", "webdb", "patterns", "filterbypasslist", "denypage", "group", "grouppolicy", "timesegment"});
    ASSERT_TRUE(loaded.ready());
    // The server's address is part of the configuration, so the server has to be running before
    // this text can be built.
    ASSERT_NE(loaded.load("program_name qxd\nwebdb_url " + server.url_prefix() +
                          "\nwebdb_applysettingscheck_enabled 0\ndeny_page_http http://deny.test/block\n"
                          "deny_page_https https://deny.test/\n"),
              nullptr)
        << loaded.root().collect();
    {
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_start({"logger_identifier qx1"}), 0) << quiet.text();
    }
    // Saved after the load, so the end of the test returns to the settings as loaded.
    const policy_settings saved = policy_config;
    policy_config.policy_process_deny_loop_max = 0;

    // Two different addresses, so that swapping them in the answer would show: the first must come
    // out as userip, the second as connectionip.
    qx_ipaddr client{}, connection{};
    ASSERT_EQ(qxnet_aton("10.0.0.1", &client), 0);
    ASSERT_EQ(qxnet_aton("127.0.0.1", &connection), 0);
    char response[1024] = {};
    policy_request req{};
    // The HTTP URL response selects the deny_page_http address configured above, not the https
    // one.
    policy_request_init_event(&req, "squid25", 0, nullptr, "http://example.com/", nullptr, nullptr, HTTP_GET, 0, 0,
                              &client, &connection, nullptr, DENYPAGE_RESPONSE_HTTP_URL, response, sizeof(response));
    EXPECT_EQ(policy_request_process(&req), POLICY_REQUEST_DENY);
    // The request URL is escaped as a query value, dots included. No user was given, so the name
    // is "-", written as %2d, while the language's "-" stands unescaped.
    EXPECT_STREQ(response,
                 "http://deny.test/block?dpid=1&dpruleid=1&cat=303&ttl=0&groupname=g1&policyname=p1&username=%2d"
                 "&userip=10.0.0.1&connectionip=127.0.0.1&qxphostname=qxtest&protocol=squid25&dplanguage=-"
                 "&url=http%3a%2f%2fexample%2ecom%2f");
    // Freed while the logger still runs and before the settings go back.
    policy_request_free(&req);

    policy_config = saved;
    qxtest::logger_test_stop();
}

}  // namespace
