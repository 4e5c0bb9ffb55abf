// Module "filterbypasslist": the deny page and portal settings it reads into a policy object,
// the HTTPS deny host it derives and its dump; the check with its whatismyfilteredip redirect,
// and interface addresses joining the active list.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "category_sets.h"
#include "config.h"
#include "configmanager.h"
#include "list_request.h"
#include "filterbypasslist.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "urllist.h"

namespace {

// What one reading of the settings produced: its return code, the messages written to stderr and
// the dump of the resulting policy.
struct Loaded {
    int rc;
    std::string log;
    std::string dump;
};

// Counts matches that do not overlap, moving on by the length of the part each time. The part must
// not be empty, or the search would find the same position again and never end.
size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

Loaded load(QuorvexPolicy *policy, const std::vector<std::string> &lines)
{
    configuration *config = config_configuration_create();
    // The line goes in as an argument of "%s", so a percent sign in a setting is not taken for a
    // format.
    for (const std::string &line : lines)
        config_configuration_add_line(config, "%s", line.c_str());
    // Capturing starts after the configuration is built and the text is fetched before the dump is
    // made, so the log holds just what reading the settings wrote.
    qxtest::StderrCapture err;
    int rc = filterbypasslist_read_settings(1, config, policy);
    std::string log = err.text();
    char *dump = filterbypasslist_config_dump(config, policy);
    // A null dump becomes a visible marker, since a std::string cannot be built from a null
    // pointer.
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
    // Terminating clears the pointers as well, which lets the same policy object be loaded again
    // below.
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
    // The line break in front of the key ties the match to the start of a line, so a longer key
    // ending the same way cannot match.
    EXPECT_NE(r.dump.find("\ndeny_page_https_host deny.test:443\n"), std::string::npos) << r.dump;
    EXPECT_NE(r.dump.find("\nauth_dispatcher_url http://d.test/\n"), std::string::npos) << r.dump;
    EXPECT_EQ(r.dump.find("auth_portal_url"), std::string::npos) << r.dump;
    // An interval of 0 is kept as 0, unlike the length, where 0 turns into 1024. This is the first
    // line of the dump, so it is matched at position 0 and not after a line break.
    EXPECT_EQ(r.dump.rfind("filterbypasslist_ipscan_interval_secs 0\n", 0), 0u) << r.dump;
    // The suffix k multiplies by 1000 and not by 1024. This load runs over the settings of the
    // previous one, without terminating in between.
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
        // Terminating also follows a failed reading, because a setting read before the failure may
        // already be stored in the policy.
        filterbypasslist_config_terminate(1, &policy);
    }
}

TEST(FilterbypasslistSettings, HttpsHostNamesHostAndPortOnly)
{
    struct Case {
        const char *https;
        const char *host;
    };
    // The host ends at the first "/", "?" or "#", a missing port becomes 443 and the scheme may be
    // absent. Inside brackets the colons belong to the IPv6 address, so "[::1]" alone still gets
    // ":443".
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

// A policy whose bypass list holds admin.test, a host reached only through protocol URLs, and
// a deny entry (which still counts: any entry bypasses).
class BypassCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_ = urllist_with_charset_initialize(URLLIST_FLAG_NONE, "UTF-8");
        ASSERT_NE(list_, nullptr);
        // strcmp returns 0 for the denied host alone, which gives it "D" and the others "A".
        for (const char *item : {"http://admin.test/", "http://10.9.9.9/", "http://denied.test/"})
            ASSERT_EQ(urllist_add(list_, item, "U", strcmp(item, "http://denied.test/") ? "A" : "D", nullptr, -1), 0);
        policy_.filterbypasslist = list_;
    }
    // The list was handed to the policy in SetUp and is released through it, so the tests do not
    // free list_ themselves.
    void TearDown() override { filterbypasslist_terminate(&policy_); }

    QuorvexPolicy policy_{};
    URLLIST *list_ = nullptr;
};

// A macro and not a constant, so that the compiler can join it with the query strings written next
// to it.
#define WIMFI "http://admin.test/webadmin/api/whatismyfilteredip.php"

// The script is redirected to itself with the client's address attached unless it already
// carries exactly that value; other bypass hits are allowed and logged with 102, or only
// reported with the log flag clear.
TEST_F(BypassCheck, DecidesAndRedirectsWhatismyfilteredip)
{
    struct Case {
        const char *url;
        qxtest::ListRequestOptions options;
        int log;
        int result;
        const char *redirect;  // the formulated deny page URL, null when none
        qxtest::CategoryNumbers log_cats;
    };
    qxtest::ListRequestOptions with5;
    // Category 5 is present before the check. A logged hit must replace it with 102 and not add to
    // it, while a miss or an unlogged hit must leave it.
    with5.log_cats = {5};
    qxtest::ListRequestOptions v6;
    v6.client = "2001:db8::5";
    qxtest::ListRequestOptions bad_client;
    // A client text that is no address does not stop the redirect; it is sent with a fixed value
    // in place of the address.
    bad_client.client = "not-an-address";
    qxtest::ListRequestOptions proto_only;
    // The protocol URL is on the list, so the request hits whatever its own URL is.
    proto_only.protocol_url = "http://10.9.9.9:80";
    // Result 102 is the redirect, 101 a logged hit, 1 a hit that is only reported and -1 a miss.
    // The redirect replaces the whole query: "?x=1" disappears, and even the right value followed
    // by "&x=1" is redirected, since the query must match exactly.
    const Case cases[] = {
        {WIMFI, with5, 1, 102, WIMFI "?ip=MTAuMS4yLjM%3d", {102}},
        {WIMFI "?ip=MTAuMS4yLjM%3d", {}, 1, 101, nullptr, {102}},
        {WIMFI "?ip=stale", {}, 1, 102, WIMFI "?ip=MTAuMS4yLjM%3d", {102}},
        {WIMFI "?x=1", {}, 1, 102, WIMFI "?ip=MTAuMS4yLjM%3d", {102}},
        {WIMFI "?ip=", {}, 1, 102, WIMFI "?ip=MTAuMS4yLjM%3d", {102}},
        {WIMFI "?ip=MTAuMS4yLjM%3d&x=1", {}, 1, 102, WIMFI "?ip=MTAuMS4yLjM%3d", {102}},
        {WIMFI, v6, 1, 102, WIMFI "?ip=MjAwMTpkYjg6OjU%3d", {102}},
        {WIMFI, bad_client, 1, 102, WIMFI "?ip=MjU1LjI1NS4yNTUuMjU1", {102}},
        // Matched only through the protocol URL: never redirected.
        {"http://elsewhere.test/webadmin/api/whatismyfilteredip.php", proto_only, 1, 101, nullptr, {102}},
        {"http://admin.test/page", with5, 0, 1, nullptr, {5}},
        {"http://denied.test/x", {}, 1, 101, nullptr, {102}},
        {"http://other.test/", with5, 1, -1, nullptr, {5}},
        {"http://other.test/", proto_only, 0, 1, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " log " + std::to_string(c.log));
        qxtest::FormulateRecorder recorder;
        qxtest::ListRequest r(c.url, c.options);
        EXPECT_EQ(filterbypasslist_checkurl(&r.req, &policy_, c.log), c.result);
        EXPECT_EQ(qxtest::category_numbers(r.req.log_cats), c.log_cats);
        if (c.redirect) {
            EXPECT_EQ(qxtest::FormulateRecorder::url(), c.redirect);
        }
        // Results above 100 have gone through formulating a response; 1 and -1 are returned
        // without one.
        EXPECT_EQ(qxtest::FormulateRecorder::count(), c.result > 100 ? 1 : 0);
    }
}

// The script is found wherever the URL holds it, as a plain substring search finds it: after
// other "y"s (some too near the start to end one), in the query, twice (the first one counts),
// and not when it is cut short, spelt otherwise or only nearly there.
TEST_F(BypassCheck, ScriptIsFoundAnywhereInTheUrl)
{
    struct Case {
        const char *url;
        int result;
        const char *redirect;  // null when none
    };
    const char *ip = "?ip=MTAuMS4yLjM%3d";
    // These strings are named variables because the table keeps bare pointers into them, so they
    // must live as long as it does.
    const std::string self = std::string(WIMFI) + ip;
    const std::string twice = "http://admin.test/webadmin/api/whatismyfilteredip.php/webadmin/api/whatismyfilteredip.php";
    const std::string in_query = "http://admin.test/x?u=/webadmin/api/whatismyfilteredip.php";
    const std::string ys = "http://admin.test/yyyyyyyyyyyyyyyyyyyyyyyyyyyyy/webadmin/api/whatismyfilteredip.php";
    const std::string ys_query = ys + "?y=y";
    const std::string twice_carrying = twice + ip;
    // The URLs without the script still match admin.test, so they are allowed with 101 and not
    // missed. The search respects case, as "wEbadmin" shows. When the script sits in the query,
    // cutting at the first "?" removes it, and the redirect goes to "/x" with the address
    // attached.
    const Case cases[] = {
        {"http://admin.test/y/webadmin/api/whatismyfilteredip.php", 102,
         "http://admin.test/y/webadmin/api/whatismyfilteredip.php?ip=MTAuMS4yLjM%3d"},
        {ys.c_str(), 102, nullptr},
        {ys_query.c_str(), 102, nullptr},
        {in_query.c_str(), 102, "http://admin.test/x?ip=MTAuMS4yLjM%3d"},
        {twice.c_str(), 102, nullptr},
        {twice_carrying.c_str(), 101, nullptr},
        {WIMFI, 102, self.c_str()},
        {"http://admin.test/webadmin/api/whatismyfilteredip.ph", 101, nullptr},
        {"http://admin.test/webadmin/api/whatismyfilteredi.php", 101, nullptr},
        {"http://admin.test/wEbadmin/api/whatismyfilteredip.php", 101, nullptr},
        {"http://admin.test/webadmin/api/whatismywhatismyfilteredip.php", 101, nullptr},
        {"http://admin.test/y", 101, nullptr},
        {"http://admin.test/yy?whatismyfilteredip.php", 101, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        qxtest::FormulateRecorder recorder;
        qxtest::ListRequest r(c.url, {});
        EXPECT_EQ(filterbypasslist_checkurl(&r.req, &policy_, 1), c.result);
        EXPECT_EQ(qxtest::category_numbers(r.req.log_cats), (qxtest::CategoryNumbers{102}));
        if (c.result == 102) {
            // The redirect keeps the URL up to its first "?" and attaches the address.
            std::string url = c.url;
            // Without an explicit expectation the target is derived from the URL. If there is no
            // "?", find returns npos and substr keeps the whole text; with "?y=y" that part is
            // dropped.
            std::string want = c.redirect ? c.redirect : url.substr(0, url.find('?')) + ip;
            EXPECT_EQ(qxtest::FormulateRecorder::url(), want);
        }
        EXPECT_EQ(qxtest::FormulateRecorder::count(), 1);
    }
}

// A traced request records its hit with the matched entry, the redirect by name, a miss as -1.
TEST_F(BypassCheck, TraceItems)
{
    struct Case {
        const char *url;
        int result;
        const char *item;
    };
    // The redirect is recorded as a denial, although the script's host is on the bypass list.
    const Case cases[] = {
        {"http://admin.test/x", POLICY_REQUEST_ALLOW, "http://admin.test"},
        {WIMFI, POLICY_REQUEST_DENY, "whatismyfilteredip"},
        {"http://other.test/", POLICY_REQUEST_CONTINUE, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        qxtest::FormulateRecorder recorder;
        qxtest::ListRequestOptions o;
        o.traced = true;
        qxtest::ListRequest r(c.url, o);
        // The log flag is clear and the return value unused: the trace has to be written whether
        // or not the hit is logged.
        filterbypasslist_checkurl(&r.req, &policy_, 0);
        ASSERT_NE(r.trace->head, nullptr);
        EXPECT_EQ(r.trace->head->source, TRACE_FILTERBYPASSLIST);
        EXPECT_EQ(r.trace->head->result, c.result);
        if (c.item) {
            // A null item is turned into npos, so a missing item fails the expectation instead of
            // building a string from a null pointer.
            EXPECT_NE(r.trace->head->item ? std::string(r.trace->head->item).find(c.item) : std::string::npos,
                      std::string::npos)
                << (r.trace->head->item ? r.trace->head->item : "(none)");
        }
    }
}

// Addresses of the scan join the active policy's list in every form; an address already listed
// takes no write lock, however often it is seen again.
TEST(BypassScan, NewAddressesJoinTheActiveListOnce)
{
    QuorvexPolicy *policy = qxpolicy_init();
    ASSERT_NE(policy, nullptr);
    policy->filterbypasslist = urllist_with_charset_initialize(URLLIST_FLAG_NONE, "UTF-8");
    // Setting the active policy returns the previous one, so null confirms that no earlier test
    // left a policy active. The scan function is given no policy and works on this one.
    ASSERT_EQ(configmanager_set(policy), nullptr);
    unsigned long before = filterbypasslist_write_locks();
    qxtest::StderrCapture err;
    for (int round = 0; round < 3; round++) {
        filterbypasslist_add_ipaddresses_activepolicy(nullptr, "dummy0", "192.0.2.77");
        filterbypasslist_add_ipaddresses_activepolicy(nullptr, "dummy0", "2001:db8::77");
    }
    // Six calls are made, three rounds with two addresses, yet only the first sight of each
    // address may take the write lock. The counter runs on across tests, hence the difference.
    EXPECT_EQ(filterbypasslist_write_locks() - before, 2u);
    // The message is written when the address is added, so three rounds produce it once.
    EXPECT_EQ(occurrences(err.text(), "Filter Bypass List: Adding interface dummy0 IP Address 192.0.2.77\n"), 1u)
        << err.text();
    for (const char *url : {"http://192.0.2.77/", "https://192.0.2.77/", "ssh://192.0.2.77/", "ssl://192.0.2.77/",
                            "http://[2001:db8::77]/a", "https://[2001:db8::77]/"}) {
        SCOPED_TRACE(url);
        qxtest::ListRequest r(url);
        EXPECT_EQ(filterbypasslist_checkurl(&r.req, policy, 0), POLICY_REQUEST_ALLOW);
    }
    // An IPv6 address is listed for http and https but not for ssh, so this request is a miss.
    qxtest::ListRequest r("ssh://[2001:db8::77]/");
    EXPECT_EQ(filterbypasslist_checkurl(&r.req, policy, 0), POLICY_REQUEST_CONTINUE);
    // The policy is taken out of use before its list and then the object itself are released, so
    // the active pointer never refers to freed memory.
    EXPECT_EQ(configmanager_set(nullptr), policy);
    filterbypasslist_terminate(policy);
    qxpolicy_free(policy, 0);
}

}  // namespace
