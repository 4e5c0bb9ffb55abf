// The action list and its actions in-process: the authorisation-code exchange (window, wrap,
// single use), the file's lines, the cookie answer and the portal hand-over with malformed
// input, user-name rewriting, and reloads while request threads run old generations' actions.
#include "actionlist.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "actionlist_actions.h"
#include "config.h"
#include "list_request.h"
#include "../policy/policy_rows.h"
#include "policy.h"
#include "policy_cookie.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "qxtime.h"
#include "urllist.h"
#include "urllist_action.h"

namespace {

std::string text_of(char *p)
{
    std::string out = p ? p : "<none>";
    free(p);
    return out;
}

// The process code and stamp of a freshly issued code.
struct Issued {
    std::string process;
    std::string stamp;
};

Issued issue()
{
    char code[32];
    EXPECT_EQ(actionlist_actions_get_authcode(code, sizeof(code)), 0);
    std::string c = code;
    EXPECT_EQ(c.size(), 13u) << c;
    EXPECT_EQ(c.substr(10), ACTIONLIST_AUTHCODE_ISSUE_MARKER);
    return {c.substr(0, 5), c.substr(5, 5)};
}

std::string answer(const std::string &process, const std::string &stamp)
{
    return ACTIONLIST_AUTHCODE_ANSWER_PREFIX + process + stamp + ACTIONLIST_AUTHCODE_ANSWER_MARKER;
}

TEST(ActionlistAuthcode, WindowWrapSingleUseAndMalformedAnswers)
{
    // Nothing issued yet in this process: every answer is refused.
    EXPECT_NE(actionlist_actions_check_authcode_at(answer("00000", "00000").c_str(), 0, 0), 0);
    char small[13];
    EXPECT_EQ(actionlist_actions_get_authcode(small, sizeof(small)), -1);
    Issued code = issue();
    const std::string other = code.process == "00001" ? "00002" : "00001";
    struct Case {
        std::string answer;
        uint16_t clock;
        bool accepted;
    };
    const Case cases[] = {
        {answer(code.process, "01000"), 1000, true},
        {answer(code.process, "01000"), 4600, true},
        {answer(code.process, "01000"), 4601, false},
        {answer(code.process, "65530"), 5, true},
        {answer(code.process, "00000"), 40000, false},
        {answer(code.process, "01001"), 1000, false},  // stamped after the clock: 65535 s old
        {answer(code.process, "70000"), 4464, false},
        {answer(other, "01000"), 1000, false},
        {"Zz" + code.process + "01000" ACTIONLIST_AUTHCODE_ANSWER_MARKER, 1000, false},
        {answer(code.process, "01000") + "x", 1000, false},
        {ACTIONLIST_AUTHCODE_ANSWER_PREFIX + code.process + "01a00" ACTIONLIST_AUTHCODE_ANSWER_MARKER, 1000, false},
        {answer(code.process, "01000") + "0123456789", 1000, false},
        {"", 1000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer + " at " + std::to_string(c.clock));
        EXPECT_EQ(actionlist_actions_check_authcode_at(c.answer.c_str(), c.clock, 0) == 0, c.accepted);
    }
    // "mini_config" answers stay reusable; "apply_settings" takes each answer once.
    const std::string a = answer(code.process, "02000");
    EXPECT_EQ(actionlist_actions_check_authcode_at(a.c_str(), 2000, 0), 0);
    EXPECT_EQ(actionlist_actions_check_authcode_at(a.c_str(), 2001, 0), 0);
    EXPECT_EQ(actionlist_actions_check_authcode_at(a.c_str(), 2002, 1), 0);
    EXPECT_NE(actionlist_actions_check_authcode_at(a.c_str(), 2003, 1), 0);
    // The process code does not change over issues.
    EXPECT_EQ(issue().process, code.process);
}

// Test actions that report what they were given, to the thread that ran them (the reload test
// runs them on many threads at once).
thread_local std::string ran;
int action_one(policy_request *, QuorvexPolicy *, const char *param)
{
    ran = std::string("one:") + (param ? param : "<none>");
    return 1;
}
int action_two(policy_request *, QuorvexPolicy *, const char *param)
{
    ran = std::string("two:") + (param ? param : "<none>");
    return 2;
}

class ActionFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(actionlist_add_action(action_one, "one"), 0);
        ASSERT_EQ(actionlist_add_action(action_two, "two"), 0);
        EXPECT_EQ(actionlist_add_action(action_one, "one"), 0);
        EXPECT_NE(actionlist_add_action(action_two, "one"), 0);
    }
    void TearDown() override
    {
        actionlist_config_terminate(0, &policy_);
        if (config_)
            config_configuration_free(config_);
    }
    int load(const std::string &lines, const std::string &extra_conf = "")
    {
        std::string file = dir_.file("actionlist.dat");
        qxtest::write_file(file, lines);
        if (config_)
            config_configuration_free(config_);
        config_ = config_configuration_create();
        config_configuration_add_line(config_, "actionlist_filename %s", file.c_str());
        config_configuration_add_line(config_, "deny_page_host deny.test");
        if (!extra_conf.empty())
            config_configuration_add_line(config_, "%s", extra_conf.c_str());
        return actionlist_config_initialize(1, config_, &policy_, nullptr);
    }
    std::string check(const char *url)
    {
        ran = "<nothing>";
        qxtest::ListRequestOptions o;
        o.log_cats = {5, 9};
        qxtest::ListRequest r(url, o);
        int ret = actionlist_checkurl(&r.req, &policy_);
        std::string cats;
        for (uint32_t n : qxtest::category_numbers(r.req.log_cats))
            cats += std::to_string(n) + ",";
        return ran + " " + std::to_string(ret) + " " + cats;
    }

    qxtest::TempDir dir_;
    configuration *config_ = nullptr;
    QuorvexPolicy policy_{};
};

TEST_F(ActionFile, LinesMacrosDuplicatesAndParameters)
{
    ASSERT_EQ(load("# comment\n\nhttp://a.test/ one\nhttp://a.test/ two first\nhttp://b.test/ two \n"
                   "http://<deny_page_host>/<deny_page_host>/s one <deny_page_host>\n"
                   "http://c.test/ one p extra\n"),
              0);
    struct Case {
        const char *url;
        const char *outcome;
    };
    const Case cases[] = {
        {"http://a.test/x", "one:<none> 1 102,"},           // the first action of a repeated text
        {"http://b.test/", "two:<none> 2 102,"},            // an empty third field is no parameter
        {"http://deny.test/deny.test/s", "one:<deny_page_host> 1 102,"},  // macros of the URL only
        {"http://c.test/", "one:p 1 102,"},
        {"http://miss.test/", "<nothing> -1 5,9,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(check(c.url), c.outcome);
    }
}

TEST_F(ActionFile, BadLinesFailTheLoad)
{
    struct Case {
        const char *lines;
        const char *error;
    };
    const Case cases[] = {
        {"http://x.test/ nosuch\n", "actionlist: cannot find action def 'nosuch'\n"},
        {"http://x.test/  one\n", "actionlist: invalid or missing action name\n"},
        {"http://x.test/\n", "actionlist: invalid or missing action name\n"},
        {"http://<other>/ one\n", "actionlist: couldnt expand macro 'other'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        qxtest::StderrCapture err;
        EXPECT_NE(load(c.lines), 0);
        EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    }
}

// Request threads keep running the actions of the generation they hold while loads build and
// free newer generations.
TEST_F(ActionFile, ThreadReloadsWhileOldGenerationRuns)
{
    ASSERT_EQ(load("http://a.test/ one\n"), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                qxtest::ListRequest r("http://a.test/x");
                if (actionlist_checkurl(&r.req, &policy_) != 1)
                    wrong++;
            }
        });
    }
    for (int i = 0; i < 50; i++) {
        QuorvexPolicy next{};
        EXPECT_EQ(actionlist_config_initialize(0, config_, &next, nullptr), 0);
        actionlist_config_terminate(0, &next);
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// With the portal redirect on, the groups' portal URLs enter the table in ascending group id
// order, whatever order the group rows came in.
TEST_F(ActionFile, GroupPortalEntriesFollowTheGroupIds)
{
    ASSERT_EQ(load(""), 0);
    policy_settings saved = policy_config;
    policy_config.policy_auth_redirect_enabled = 1;
    qxtest::PolicyObject p;
    const int ids[] = {30, 4, 17, 1000, 2};
    std::vector<std::string> rows;
    for (int id : ids)
        rows.push_back("g" + std::to_string(id) + "|" + std::to_string(id) + "|\\N|0|\\N|\\N|8|1|http://portal" +
                       std::to_string(id) + ".test/|0|1|3600|1|\\N|0|\\N|0|0|\\N|0|0");
    ASSERT_EQ(p.groups(rows), std::vector<int>(rows.size(), 0));
    {
        qxtest::StderrCapture quiet;  // no public-suffix file here
        EXPECT_EQ(actionlist_config_initialize(0, config_, &p.policy, nullptr), 0);
    }
    policy_config = saved;
    auto *table = static_cast<actionlist_table *>(p.policy.g_actionlist);
    ASSERT_NE(table, nullptr);
    // Entries 0 and 1 are the two cookie keywords.
    const int ascending[] = {2, 4, 17, 30, 1000};
    for (size_t i = 0; i < std::size(ascending); i++) {
        const std::string url = "http://portal" + std::to_string(ascending[i]) + ".test/";
        SCOPED_TRACE(url);
        URLLIST_EXPLODED_URL *eu = urllist_explode_charset(url.c_str(), nullptr, 0, 0, nullptr);
        ASSERT_NE(eu, nullptr);
        URLLIST_ITEM_DATA *data = nullptr;
        EXPECT_EQ(urllist_lookup_data(table->urllist, eu, &data), 0);
        urllist_free_urllist_exploded_url(eu);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(urllist_action_get_raw_data(data)), i + 2);
    }
    actionlist_config_terminate(0, &p.policy);
}

// Cookie codec mode 0 with the portal redirect on, the clock set, a buffer for answers.
class CookieActions : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = policy_config;
        policy_config.policy_auth_cookie_encryption = 0;
        policy_config.policy_auth_redirect_enabled = 1;
        policy_cookie_setup();
        qxtime_update_time();
        now_ = static_cast<unsigned long>(current_time.load());
    }
    void TearDown() override
    {
        policy_config = saved_;
        policy_cookie_setup();
    }
    static std::string enc(const std::string &text) { return text_of(policy_encode_cookie(text.c_str())); }
    std::string cookie_value(const std::string &user, long age = 0, const std::string &rest = "; path=/;\n") const
    {
        return enc(std::to_string(now_ - age) + " quorvex=" + enc(user) + rest);
    }
    struct Outcome {
        int ret;
        std::string response;
        int redirect_error;
    };
    Outcome run(int (*action)(policy_request *, QuorvexPolicy *, const char *), const std::string &url,
                dpresponse mode, POLICY_GP *group = nullptr, bool from_cookie = true, const char *header = nullptr,
                int size = 4096)
    {
        qxtest::FormulateRecorder recorder;
        qxtest::ListRequest r(url.c_str());
        std::vector<char> buffer(static_cast<size_t>(size), '\0');
        r.req.response_buffer = buffer.data();
        r.req.response_buffer_size = size;
        r.req.denypage_response = mode;
        r.req.group = group;
        r.req.authRedirectUsernameSource = from_cookie;
        r.req.cookie = header;
        char alice[] = "alice";
        r.req.request_username = alice;
        Outcome o{action(&r.req, &policy_, nullptr), buffer.data(), qxtest::FormulateRecorder::redirect_error()};
        r.req.request_username = nullptr;
        portal_user_ = r.req.authPortalUsername ? r.req.authPortalUsername : "<none>";
        return o;
    }

    policy_settings saved_;
    unsigned long now_ = 0;
    QuorvexPolicy policy_{};
    std::string portal_user_;
};

TEST_F(CookieActions, SetCookieAnswersAndMalformedValues)
{
    const std::string v = cookie_value("alice");
    struct Case {
        std::string url;
        int ret;
        std::string response;
        int redirect_error;
    };
    const Case cases[] = {
        {"http://s.test/p?quorvex=" + v + "&a=1", 2, "http://s.test/p?a=1", -1},
        {"http://s.test/p?b=2&quorvex=" + v, 2, "http://s.test/p?b=2", -1},
        {"http://s.test/p?b=2&quorvex=" + v + "&c=3", 2, "http://s.test/p?b=2&c=3", -1},
        {"http://s.test/p?quorvex=" + v, 2, "http://s.test/p", -1},
        {"http://s.test/pquorvex=" + v, -1, "", -1},
        {"http://s.test/p?quorvex=", -1, "", -1},
        {"http://s.test/p?quorvex=x*y", 2, "", 2},
        {"http://s.test/p?quorvex=" + cookie_value("alice", 1000), 2, "", 1},
        {"http://s.test/p?quorvex=" + enc(std::to_string(now_) + "\r quorvex=x;"), 2, "", 2},
        {"http://s.test/p?quorvex=" + enc(std::to_string(now_)), 2, "", 2},
        {"http://s.test/p?quorvex=" + enc("soon quorvex=x;"), 2, "", 2},
        {"http://s.test/p?quorvex=" + std::string(2048, 'A'), 2, "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        Outcome o = run(actionlist_actions_set_cookie, c.url, DENYPAGE_RESPONSE_NONE);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.response, c.response);
        EXPECT_EQ(o.redirect_error, c.redirect_error);
    }
    Outcome first = run(actionlist_actions_set_cookie, "http://s.test/p?quorvex=" + v + "&a=1", DENYPAGE_RESPONSE_NONE);
    EXPECT_EQ(portal_user_, "alice");

    // The whole answer: a line break in the text ends the cookie; one that does not fit is refused.
    const std::string with_lf = enc(std::to_string(now_) + " quorvex=" + enc("alice") + "; path=/;\nSet-Cookie: x=1");
    Outcome content = run(actionlist_actions_set_cookie, "http://s.test/p?quorvex=" + with_lf + "&a=1",
                          DENYPAGE_RESPONSE_CONTENT);
    EXPECT_EQ(content.ret, 2);
    EXPECT_EQ(content.response, "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: http://s.test/p?a=1\r\n"
                                "Set-Cookie: quorvex=" + enc("alice") + "; path=/;\r\nP3P:CP=\"INT NAV UNI\"\r\n"
                                "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n");
    Outcome tight = run(actionlist_actions_set_cookie, "http://s.test/p?quorvex=" + v, DENYPAGE_RESPONSE_CONTENT,
                        nullptr, true, nullptr, 64);
    EXPECT_EQ(tight.ret, -1);
    (void)first;
}

TEST_F(CookieActions, RewrittenUserNames)
{
    struct Case {
        const char *name;
        int lowercase, mangle, override_domain;
        const char *domain;
        const char *result;
    };
    const Case cases[] = {
        {"DOM\\Bob", 1, 0, 0, nullptr, "DOM\\bob"},
        {"DOM\\Bob", 0, 1, 0, nullptr, "Bob@DOM"},
        {"Bob@Dom", 1, 0, 0, nullptr, "bob@Dom"},
        {"bob", 0, 0, 1, "CORP", "CORP\\bob"},
        {"bob", 0, 1, 1, "CORP", "bob@CORP"},
        {"bob@", 0, 1, 0, nullptr, "bob"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        POLICY_GP group{};
        group.auth_redirect_lowercase_username = c.lowercase;
        group.auth_redirect_mangle_domain = c.mangle;
        group.auth_redirect_override_domain = c.override_domain;
        std::string domain = c.domain ? c.domain : "";
        group.auth_redirect_domain = c.domain ? domain.data() : nullptr;
        Outcome o = run(actionlist_actions_set_cookie, "http://s.test/p?quorvex=" + cookie_value(c.name),
                        DENYPAGE_RESPONSE_CONTENT, &group);
        EXPECT_EQ(o.ret, 2);
        EXPECT_NE(o.response.find("Set-Cookie: quorvex=" + enc(c.result) + "; path=/;\r\n"), std::string::npos)
            << o.response;
        EXPECT_EQ(portal_user_, c.result);
    }
}

TEST_F(CookieActions, PortalHandOverAndRefusedReturnUrls)
{
    const std::string portal = "http://deny.test/portal?x=1&url=";
    struct Case {
        std::string url;
        dpresponse mode;
        bool from_cookie;
        const char *location;  // null: no decision
        const char *domain;
    };
    const Case cases[] = {
        {portal + "http%3A%2F%2Fwww.site.com%2Fp&y=2", DENYPAGE_RESPONSE_CONTENT, true, "http://www.site.com/p?quorvex=",
         "domain=.site.com;"},
        {portal + "http%3A%2F%2F192.0.2.9%2Fp%3Fa%3D1", DENYPAGE_RESPONSE_CONTENT, true,
         "http://192.0.2.9/p?a=1&quorvex=", "domain=192.0.2.9;"},
        {portal + "https%3A%2F%2Fa.b.example.org", DENYPAGE_RESPONSE_CONTENT, true, "https://a.b.example.org?quorvex=",
         "domain=.a.b.example.org;"},
        {portal + "http%3A%2F%2Fwww.site.com%2Fp", DENYPAGE_RESPONSE_HTTP_URL, true, nullptr, nullptr},
        {portal + "http%3A%2F%2Fwww.site.com%2Fp", DENYPAGE_RESPONSE_CONTENT, false, nullptr, nullptr},
        {portal + "http%3A%2F%2Fwww.site.com%2Fp&denied=on", DENYPAGE_RESPONSE_CONTENT, true, nullptr, nullptr},
        {"http://deny.test/portal?x=1", DENYPAGE_RESPONSE_CONTENT, true, nullptr, nullptr},
        {portal, DENYPAGE_RESPONSE_CONTENT, true, nullptr, nullptr},
        {portal + "www.site.com", DENYPAGE_RESPONSE_CONTENT, true, nullptr, nullptr},
        {portal + "http%3A%2F%2F%5B2001%3Adb8%3A%3A1", DENYPAGE_RESPONSE_CONTENT, true, nullptr, nullptr},
        {portal + "http%3A%2F%2Fwww.site.com%2F%0D%0ASet-Cookie%3A+x", DENYPAGE_RESPONSE_CONTENT, true, nullptr, nullptr},
        {portal + "javascript%3A%2F%2Fx.test%2F", DENYPAGE_RESPONSE_CONTENT, true, nullptr, nullptr},
        {portal + "http%3A%2F%2F%2Fpath", DENYPAGE_RESPONSE_CONTENT, true, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Outcome o = run(actionlist_actions_auth_portal, c.url, c.mode, nullptr, c.from_cookie);
        if (!c.location) {
            EXPECT_EQ(o.ret, -1);
            EXPECT_EQ(o.response, "");
            continue;
        }
        EXPECT_EQ(o.ret, 2);
        const std::string head = std::string("HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: ") + c.location;
        ASSERT_EQ(o.response.rfind(head, 0), 0u) << o.response;
        const std::string tail = "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
        ASSERT_GT(o.response.size(), head.size() + tail.size());
        EXPECT_EQ(o.response.substr(o.response.size() - tail.size()), tail);
        std::string value = o.response.substr(head.size(), o.response.size() - head.size() - tail.size());
        std::string text = text_of(policy_decode_cookie(value.data(), static_cast<int>(value.size())));
        EXPECT_NE(text.find(" quorvex=" + enc("alice") + "; path=/; " + c.domain + "\n"), std::string::npos) << text;
    }
    // An answer larger than the buffer is refused, not cut.
    Outcome tight = run(actionlist_actions_auth_portal, cases[0].url, DENYPAGE_RESPONSE_CONTENT, nullptr, true, nullptr,
                        120);
    EXPECT_EQ(tight.ret, -1);
}

// The wizard: a first visit gets a code; answered steps are allowed (no wizard is running), and
// what is logged never holds the password or the answer.
TEST_F(CookieActions, MiniConfigStepsAndMaskedLogs)
{
    Issued code = issue();
    const std::string a = answer(code.process, code.stamp);
    struct Case {
        std::string url;
        int ret;
        std::string redirect_prefix;  // of the formulated deny page URL; empty: allowed
        const char *log;              // in the error log; null: nothing
    };
    const Case cases[] = {
        {"http://setup.test/mc.php?x=1", 102, "http://setup.test/mc.php?x=1&authcode=", nullptr},
        {"http://setup.test/mc.php?authcode=1", 101, "", nullptr},
        {"http://setup.test/mc.php?xauthcode=" + a + "&password=hunter2", 101, "",
         "actionlist_actions: miniconf url?: 'http://setup.test/mc.php?xauthcode=***&password=***'\n"},
        {"http://setup.test/mc.php?xauthcode=" + a + "&username=u&password=hunter2", 101, "",
         "actionlist_actions: config credentials can't proceed without user class"},
        {"http://setup.test/mc.php?xauthcode=Xa0&password=hunter2", 101, "",
         "actionlist_actions: attempt to do configuration with invalid authcode "
         "(http://setup.test/mc.php?xauthcode=***&password=***)."},
        // A session token switches the daemon's mode: it is masked like the password.
        {"http://setup.test/mc.php?xauthcode=Xa0&session=00007hunter2&localmode=1", 101, "",
         "actionlist_actions: attempt to do configuration with invalid authcode "
         "(http://setup.test/mc.php?xauthcode=***&session=***&localmode=1)."},
        {"http://setup.test/mc.php?xauthcode=" + a + "&mysession=visible&password=hunter2", 101, "",
         "actionlist_actions: miniconf url?: 'http://setup.test/mc.php?xauthcode=***&mysession=visible&password=***'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        qxtest::StderrCapture err;
        Outcome o = run(actionlist_actions_mini_config, c.url, DENYPAGE_RESPONSE_NONE);
        std::string log = err.text();
        EXPECT_EQ(o.ret, c.ret);
        if (!c.redirect_prefix.empty()) {
            EXPECT_EQ(qxtest::FormulateRecorder::url().rfind(c.redirect_prefix, 0), 0u) << qxtest::FormulateRecorder::url();
        }
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    }
}

}  // namespace
