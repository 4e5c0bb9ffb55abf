// Module "filterbypasslist": the deny page and portal settings it reads into a policy object,
// the HTTPS deny host it derives and its dump.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "config.h"
#include "filterbypasslist.h"
#include "qxpolicy.h"
#include "qxtest.h"

namespace {

struct Loaded {
    int rc;
    std::string log;
    std::string dump;
};

Loaded load(QuorvexPolicy *policy, const std::vector<std::string> &lines)
{
    configuration *config = config_configuration_create();
    for (const std::string &line : lines)
        config_configuration_add_line(config, "%s", line.c_str());
    qxtest::StderrCapture err;
    int rc = filterbypasslist_config_initialize(1, config, policy, nullptr);
    std::string log = err.text();
    char *dump = filterbypasslist_config_dump(config, policy);
    Loaded out{rc, log, dump ? dump : "<none>"};
    free(dump);
    config_configuration_free(config);
    return out;
}

TEST(FilterbypasslistSettings, HostIsReplacedAndDefaultsApply)
{
    QuorvexPolicy policy{};
    Loaded r = load(&policy, {"deny_page_host 127.0.0.1", "deny_page_http http://$HOST/block",
                              "deny_page_https https://$HOST:8443", "auth_portal_url http://$HOST/p/$HOST"});
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.dump,
              "filterbypasslist_ipscan_interval_secs 3600\n"
              "# deny_page_host is parsed and transformed\n"
              "# deny_page_http and deny_page_https use deny_page_host as $HOST\n"
              "deny_page_http http://127.0.0.1/block\n"
              "deny_page_https https://127.0.0.1:8443\n"
              "deny_page_https_host 127.0.0.1:8443\n"
              "deny_page_request_url_length 1024\n"
              "deny_page_send_full_info 1\n"
              "auth_portal_url http://127.0.0.1/p/$HOST\n");
    filterbypasslist_config_terminate(1, &policy);
    EXPECT_EQ(policy.deny_page_http, nullptr);
    EXPECT_EQ(policy.deny_page_https_host, nullptr);
    EXPECT_EQ(policy.auth_portal_url, nullptr);

    // The environment's host name without deny_page_host; length 0 or less means the default.
    setenv("HOSTNAME", "qxtest", 1);
    r = load(&policy, {"deny_page_http http://$HOST/", "deny_page_https https://deny.test/x",
                       "deny_page_request_url_length 0", "deny_page_send_full_info off",
                       "auth_dispatcher_url http://d.test/", "filterbypasslist_ipscan_interval_secs 0"});
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_STREQ(policy.deny_page_http, "http://qxtest/");
    EXPECT_EQ(policy.deny_page_request_url_length, 1024);
    EXPECT_EQ(policy.deny_page_send_full_info, 0);
    EXPECT_NE(r.dump.find("\ndeny_page_https_host deny.test:443\n"), std::string::npos) << r.dump;
    EXPECT_NE(r.dump.find("\nauth_dispatcher_url http://d.test/\n"), std::string::npos) << r.dump;
    EXPECT_EQ(r.dump.find("auth_portal_url"), std::string::npos) << r.dump;
    EXPECT_EQ(r.dump.rfind("filterbypasslist_ipscan_interval_secs 0\n", 0), 0u) << r.dump;
    r = load(&policy, {"deny_page_http a", "deny_page_https b", "deny_page_request_url_length 2k"});
    EXPECT_EQ(policy.deny_page_request_url_length, 2000);
    filterbypasslist_config_terminate(1, &policy);
}

TEST(FilterbypasslistSettings, MissingDenyPagesFailTheModule)
{
    struct Case {
        std::vector<std::string> lines;
        const char *log;
    };
    const Case cases[] = {
        {{"deny_page_https https://d/"}, "Failed: No deny_page_http set in configuration.\n"},
        {{"deny_page_http http://d/"}, "Failed: No deny_page_https set in configuration.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        QuorvexPolicy policy{};
        Loaded r = load(&policy, c.lines);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.log, c.log);
        filterbypasslist_config_terminate(1, &policy);
    }
}

TEST(FilterbypasslistSettings, HttpsHostNamesHostAndPortOnly)
{
    struct Case {
        const char *https;
        const char *host;
    };
    const Case cases[] = {
        {"https://deny.test", "deny.test:443"},
        {"https://deny.test/block", "deny.test:443"},
        {"https://10.0.0.5:8443/x", "10.0.0.5:8443"},
        {"https://10.0.0.5/x", "10.0.0.5:443"},
        {"https://d.test?x=1", "d.test:443"},
        {"https://d.test#f", "d.test:443"},
        {"deny.test:8443", "deny.test:8443"},
        {"deny.test", "deny.test:443"},
        {"https://[::1]:8443/x", "[::1]:8443"},
        {"https://[::1]/x", "[::1]:443"},
        {"https://[::1]", "[::1]:443"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.https);
        char *host = filterbypasslist_https_host(c.https);
        EXPECT_STREQ(host, c.host);
        free(host);
    }
}

}  // namespace
