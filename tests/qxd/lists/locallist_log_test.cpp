// The local list's decisions in this process on a policy loaded from the fake administration
// server, with the request log recorded: a reference to an auxiliary list nobody fills is denied
// with 242 under "denypage" and leaves exactly one request-log entry, not one from the list check
// and another from the decision procedure.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auxlists.h"
#include "fake_admin.h"
#include "listmanager.h"
#include "logger_recording.h"
#include "policy.h"
#include "qxnet.h"
#include "qxtest.h"
#include "registry_policy.h"

namespace {

// Decides one squid request from 10.1.2.3 on the active policy; the decision and the answer.
std::pair<int, std::string> decide(const std::string &url)
{
    qx_ipaddr client{}, connection{};
    EXPECT_EQ(qxnet_aton("10.1.2.3", &client), 0);
    EXPECT_EQ(qxnet_aton("127.0.0.1", &connection), 0);
    char response[2048] = {};
    policy_request req{};
    policy_request_init_event(&req, "squid25", 0, nullptr, url.c_str(), nullptr, nullptr, HTTP_GET, 0, 0, &client,
                              &connection, nullptr, DENYPAGE_RESPONSE_HTTP_URL, response, sizeof(response));
    int decision = policy_request_process(&req);
    policy_request_free(&req);
    return {decision, response};
}

TEST(LocalListLog, UnusableReferenceIsLoggedOnce)
{
    setenv("HOSTNAME", "qxtest", 1);
    qxtest::FakeAdminServer server;
    ASSERT_TRUE(server.start(qxtest::fake_admin_rows_script({
        {"groups", {"g1|1|\\N|1|\\N|\\N|8"}},
        {"grouppolicy", {"10|p1|\\N|\\N|\\N|5,7|2|1|\\N|0"}},
        {"timesegment", {"00:00:00|0|1|10|100"}},
        {"denypages", {"1|dp1|denypage|\\N|1|0|1"}},
        {"dprules", {"1|r1|1|1|default|\\N"}},
        {"policylocallists",
         {"10|http://lrw.test/|U|T|http://new.test/|\\N|\\N", "10|http://la.test/|U|L|8|\\N|\\N",
          "10|http://marker.test/|U|D|\\N|\\N|\\N"}},
    })));
    // As the daemon does before its first load: list references resolve while entries are added.
    listmanager_set_add_action_callback(auxlists_add_list);
    qxtest::RegistryPolicy loaded({"qxlog", "webdb", "patterns", "filterbypasslist", "denypage", "group",
                                   "grouppolicy", "locallist", "timesegment", "auxlists"});
    ASSERT_TRUE(loaded.ready());
    ASSERT_NE(loaded.load("program_name qxd\nwebdb_url " + server.url_prefix() +
                          "\nwebdb_applysettingscheck_enabled 0\ndeny_page_http http://deny.test/block\n"
                          "deny_page_https https://deny.test/\nauxlists_failure denypage\n"),
              nullptr)
        << loaded.root().collect();
    {
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_start({"logger_identifier qx1"}), 0) << quiet.text();
    }
    qxtest::LoggerRecorder &recorder = qxtest::LoggerRecorder::get();
    recorder.reset();
    const policy_settings saved = policy_config;
    policy_config.policy_process_deny_loop_max = 0;

    auto rewrite = decide("http://lrw.test/");
    EXPECT_EQ(rewrite.second, "http://new.test/");
    auto unusable = decide("http://la.test/");
    EXPECT_EQ(unusable.first, POLICY_REQUEST_DENY);
    EXPECT_NE(unusable.second.find("&cat=242&"), std::string::npos) << unusable.second;
    // A later denied request marks the end of what the first ones logged.
    auto marker = decide("http://marker.test/");
    EXPECT_NE(marker.second.find("&cat=104&"), std::string::npos) << marker.second;

    auto has_marker = [&] {
        for (const qxtest::RecordedEntry &e : recorder.entries(LOGGER_POLICY_HANDLER))
            if (e.url.find("marker.test") != std::string::npos)
                return true;
        return false;
    };
    for (size_t n = 1; !has_marker(); n++)
        ASSERT_TRUE(recorder.wait_entries(LOGGER_POLICY_HANDLER, n, qxtest::kEventWait)) << "no marker entry";
    std::vector<qxtest::RecordedEntry> la;
    for (const qxtest::RecordedEntry &e : recorder.entries(LOGGER_POLICY_HANDLER))
        if (e.url.find("la.test") != std::string::npos)
            la.push_back(e);
    ASSERT_EQ(la.size(), 1u);
    EXPECT_NE(std::find(la[0].cats.begin(), la[0].cats.end(), 242u), la[0].cats.end()) << la[0].catstr;

    policy_config = saved;
    qxtest::logger_test_stop();
    listmanager_set_add_action_callback(nullptr);
}

}  // namespace
