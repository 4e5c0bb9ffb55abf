// Deny page contents and rules (making, adding, validating, selecting) and the answers written
// for decided requests, against the template file tests/data/protocols/deny_templates.xml.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "denypage.h"
#include "denypage_fixture.h"
#include "patterns.h"
#include "policy.h"
#include "qxpolicy.h"
#include "qxtest.h"

namespace {

using qxtest::AnswerFixture;
using qxtest::DenyPolicy;
using qxtest::with;

// Checks page contents and rules through their own functions, and then compares whole answers with
// texts put together in the tests. DenyPolicy carries the policy of the first half: a content has
// to be added before a rule can name its dpid, and the rules form the sets that the selection
// walks. AnswerFixture adds a request, a group and an answer buffer; init prepares them for the
// wanted response bits and size, and the tables then change single fields before the call. F is
// the full deny page URL, and many expectations are cut or patched from it.
cat_t *cats_of(std::initializer_list<uint32_t> numbers)
{
    // The set belongs to the caller, who gives it back with category_free.
    cat_t *set = category_new();
    for (uint32_t n : numbers)
        category_add_number(set, n);
    return set;
}

// ---- contents ----

TEST(DenypageContent, OwnUrlIsKeptOnlyForHttpSchemesWithARootPath)
{
    struct Case {
        const char *url;
        const char *kept;
        const char *message;
    };
    // A host without a path gets the root path, and a path that is there stays. The host "h" and
    // the ftp scheme are turned down without a word, while a blank, a line break or a DEL byte is
    // logged. In all these cases the content itself is still made, just without a URL.
    const Case cases[] = {
        {"http://deny.test", "http://deny.test/", ""},
        {"https://d.test/x", "https://d.test/x", ""},
        {"https://d.test", "https://d.test/", ""},
        {"http://h", nullptr, ""},
        {"ftp://d.test/", nullptr, ""},
        {"http://deny.test/a b", nullptr, "denypage_content_new: ignoring url for dpid 1\n"},
        {"http://deny.test/\r\nX: y", nullptr, "denypage_content_new: ignoring url for dpid 1\n"},
        {"http://deny.test/\x7f", nullptr, "denypage_content_new: ignoring url for dpid 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        DenyPolicy p;
        qxtest::StderrCapture err;
        denypage_content *content = p.content(1, "page", c.url);
        std::string log = err.text();
        ASSERT_NE(content, nullptr);
        if (c.kept)
            EXPECT_STREQ(content->url, c.kept);
        else
            EXPECT_EQ(content->url, nullptr);
        EXPECT_EQ(log, c.message);
    }
}

TEST(DenypageContent, TemplatesDuplicatesAndMissingDefinitions)
{
    DenyPolicy p;
    {
        qxtest::StderrCapture err;
        // An unknown type is no failure: the content takes the template named page, while its type
        // keeps the text that was asked for.
        denypage_content *c = denypage_content_new(&p.policy, 1, "x", "nosuch", nullptr, 1, 0, 1);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->denypacket->name, "page");
        EXPECT_STREQ(c->type, "nosuch");
        EXPECT_EQ(err.text(), "denypage_content_new: could not find protocols denypacket type nosuch for dpid 1 name x, "
                              "using default\n");
        ASSERT_EQ(denypage_content_add(&p.policy, c), 0);
    }
    // The dpid is taken, so the add refuses this content and it stays with the caller, who has to
    // free it. The one added above is not freed here, and the lookup still finds it under its name
    // "x".
    denypage_content *twice = denypage_content_new(&p.policy, 1, "y", "plain", nullptr, 1, 0, 1);
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(denypage_content_add(&p.policy, twice), -1);
    denypage_content_free(twice);
    EXPECT_STREQ(denypage_content_find(&p.policy, 1)->name, "x");
    EXPECT_EQ(denypage_content_find(&p.policy, 2), nullptr);

    qxtest::StderrCapture err;
    denypage_content *unnamed = denypage_content_new(&p.policy, 4, nullptr, "plain", nullptr, 1, 0, 1);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(unnamed->name, "unknown named deny page content");
    denypage_content_free(unnamed);
    EXPECT_EQ(denypage_content_new(&p.policy, 5, "n", nullptr, nullptr, 1, 0, 1), nullptr);
    // An empty policy has no patterns to lock, so there is no template to choose from, and even
    // the known type "page" gives no content.
    QuorvexPolicy bare{};
    EXPECT_EQ(denypage_content_new(&bare, 6, "n", "page", nullptr, 1, 0, 1), nullptr);
    EXPECT_EQ(err.text(), "denypage_content_new: no name specified for dpid 4\n"
                          "denypage_content_new: no type specified for dpid 5\n"
                          "denypage_content_new: could not lock patterns for dpid 6\n");
}

// One downloaded row as the download client hands it over: the fields, then NULL entries.
struct Row {
    // The array made from these holds the same pointers, not copies, so the texts have to outlive
    // it. The string literals used in the tests do.
    std::vector<const char *> fields;
    std::vector<char *> array() const
    {
        std::vector<char *> out;
        for (const char *f : fields)
            out.push_back(const_cast<char *>(f));
        // Seventeen NULL entries follow the fields, so a callback that looks for a column the row
        // does not have meets NULL and stays inside the array. A row of six fields therefore looks
        // just like one whose seventh is NULL.
        out.resize(out.size() + 17, nullptr);
        return out;
    }
};

TEST(DenypageContent, DownloadedRowsAndTheirCounters)
{
    struct Case {
        const char *name;
        Row row;
        int rc;
        int cgi;
    };
    // The columns are dpid, name, type, URL, enabled, monitor_only and cgi_arguments. The last may
    // be left out and then counts as 1, as the second and third case show. Without a dpid, a type,
    // enabled or monitor_only the row fails.
    const Case cases[] = {
        {"seven fields", {{"1", "p", "page", nullptr, "1", "0", "0"}}, 0, 0},
        {"six fields", {{"1", "p", "page", nullptr, "1", "0"}}, 0, 1},
        {"NULL cgi_arguments", {{"1", "p", "page", nullptr, "1", "0", nullptr}}, 0, 1},
        {"five fields", {{"1", "p", "page", nullptr, "1"}}, -1, 0},
        {"NULL dpid", {{nullptr, "p", "page", nullptr, "1", "0"}}, -1, 0},
        {"NULL enabled", {{"1", "p", "page", nullptr, nullptr, "0"}}, -1, 0},
        {"NULL type", {{"1", "p", nullptr, nullptr, "1", "0"}}, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DenyPolicy p;
        denypage_load_callback_data data{0, 0, &p.policy};
        std::vector<char *> fields = c.row.array();
        qxtest::StderrCapture quiet;
        EXPECT_EQ(denypage_content_load_callback(&data, fields.data()), c.rc);
        // The total goes up for a failing row too, and loaded only for a row that was kept. The "1
        // of 1 pages" in the daemon's log has this shape.
        EXPECT_EQ(data.total, 1);
        EXPECT_EQ(data.loaded, c.rc == 0 ? 1 : 0);
        if (c.rc == 0) {
            EXPECT_EQ(denypage_content_find(&p.policy, 1)->cgi_arguments, c.cgi);
        }
    }
}

TEST(DenypageRules, DownloadedRowsSkipDisabledPagesAndFailIncompleteOnes)
{
    DenyPolicy p;
    ASSERT_NE(p.content(1), nullptr);
    // Page 2 exists but is disabled, which is different from a dpid that is not known: a rule for
    // it is passed over, not refused.
    ASSERT_NE(p.content(2, "page", nullptr, 0), nullptr);
    denypage_load_callback_data data{0, 0, &p.policy};
    qxtest::StderrCapture err;
    std::vector<char *> d = Row{{"1", "d", "1", "1", "default", nullptr}}.array();
    std::vector<char *> off = Row{{"2", "off", "1", "2", "global", "5"}}.array();
    std::vector<char *> no_prio = Row{{"3", "x", nullptr, "1", "global", "5"}}.array();
    std::vector<char *> no_id = Row{{nullptr, "x", "1", "1", "global", "5"}}.array();
    // The row for the disabled page returns 0 like the good one, because a nonzero result would
    // fail the load. The rows without a priority or an id return -1. Four rows are counted and one
    // is loaded.
    EXPECT_EQ(denypage_rule_load_callback(&data, d.data()), 0);
    EXPECT_EQ(denypage_rule_load_callback(&data, off.data()), 0);
    EXPECT_EQ(denypage_rule_load_callback(&data, no_prio.data()), -1);
    EXPECT_EQ(denypage_rule_load_callback(&data, no_id.data()), -1);
    EXPECT_EQ(data.total, 4);
    EXPECT_EQ(data.loaded, 1);
    EXPECT_NE(err.text().find("Deny Page Rule Disabled: id 2 name off\n"), std::string::npos);
    EXPECT_EQ(p.order(), std::vector<int>{1});
}

// ---- rules ----

TEST(DenypageRules, RulesAreEvaluatedInReverseOrderOfArrival)
{
    DenyPolicy p;
    ASSERT_NE(p.content(1), nullptr);
    // The default rule has to arrive first to be tried last. Sent as 1, 2, 3, the rules are walked
    // as 3, 2, 1.
    ASSERT_TRUE(p.rule(1, "default", "1", nullptr));
    ASSERT_TRUE(p.rule(2, "global", "1", "1"));
    ASSERT_TRUE(p.rule(3, "global", "1", "2"));
    EXPECT_EQ(p.order(), (std::vector<int>{3, 2, 1}));
    auto *first = static_cast<denypage_ruleset *>(p.policy.denypage_rules);
    // The list has two sets, not three: rule 3 joined the global set that rule 2 had opened, and
    // the categories 1 and 2 are gathered in that set. This lets a walk pass over the whole set
    // with one look at its categories.
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->cat->num, 2u);  // one global set holding both
    EXPECT_EQ(first->next->next, nullptr);
    EXPECT_EQ(denypage_rules_validate(&p.policy), 0);
}

TEST(DenypageRules, ValidationOfRuleSets)
{
    struct Rule {
        int id;
        const char *type;
        const char *dpid;
        const char *cats;
    };
    struct Case {
        const char *name;
        std::vector<Rule> rules;
        // The value the validation returns, in spite of the name: 1 rejects the rule set and 0
        // accepts it, possibly with a remark in the log.
        int valid;
        const char *log;
    };
    // A doubled group or policy set is logged but accepted with 0, while a default rule in the
    // wrong place or none at all gives 1. The global rule in the middle is needed to get two sets:
    // without it the two group rules would be neighbours and could share one, as the two global
    // rules in the test above do.
    const Case cases[] = {
        {"global then default", {{1, "global", "1", "5"}, {2, "default", "1", nullptr}}, 1,
         "denypage_rules_validate: default rule was not last rule loaded!\n"},
        {"two group sets", {{1, "default", "1", nullptr}, {2, "group", nullptr, nullptr}, {3, "global", "1", "5"},
                            {4, "group", nullptr, nullptr}},
         0, "denypage_rules_validate: Found 2 group process rules.  You can only have up to 1 rule of this type\n"},
        {"two policy sets", {{1, "default", "1", nullptr}, {2, "policy", nullptr, nullptr}, {3, "global", "1", "5"},
                             {4, "policy", nullptr, nullptr}},
         0, "denypage_rules_validate: Found 2 policy process rules.  You can only have up to 1 rule of this type\n"},
        {"no rules", {}, 1, "denypage_rules_validate: Found 0 default rules.  We must have 1 at the end of rule set!\n"},
        {"only rule on a disabled page", {{1, "default", "2", nullptr}}, 1,
         "denypage_rules_validate: Found 0 default rules.  We must have 1 at the end of rule set!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DenyPolicy p;
        ASSERT_NE(p.content(1), nullptr);
        ASSERT_NE(p.content(2, "page", nullptr, 0), nullptr);
        // The helper reports success also for the rule on the disabled page 2, although nothing is
        // stored, so the last case ends with 0 default rules just like the empty one.
        for (const Rule &r : c.rules)
            ASSERT_TRUE(p.rule(r.id, r.type, r.dpid, r.cats));
        qxtest::StderrCapture err;
        EXPECT_EQ(denypage_rules_validate(&p.policy), c.valid);
        EXPECT_EQ(err.text(), c.log);
    }
}

TEST(DenypageRules, RowsThatFailOrLoseParts)
{
    struct Case {
        int id;
        const char *name;
        const char *type;
        const char *dpid;
        const char *cats;
        bool made;
        const char *log;
    };
    // A part that the type cannot do without fails the row, and a part it has no use for is logged
    // and dropped. So a global rule without categories is not made, while a default rule with
    // category 5 is. Types are compared with their case: "Global" is unknown.
    const Case cases[] = {
        {4, "g4", "global", "1", nullptr, false,
         "denypage_rule_new: The rule id 4 name g4 of type global requires a category but none specified\n"},
        {4, "g4", "global", nullptr, "5", false,
         "denypage_rule_new: The rule id 4 name g4 of type global requires a dpid but none specified\n"},
        {5, "r5", "Global", "1", "5", false, "denypage_rule_new: Unknown type Global specific for rule id 5 name r5\n"},
        {6, "r6", nullptr, "1", "5", false, "denypage_rule_new: invalid type specified for rule id 6\n"},
        {7, "r7", "group", "1", nullptr, true,
         "denypage_rule_new: The rule id 7 name r7 of type group has a dpid but none will be used\n"},
        {8, "r8", "default", "1", "5", true,
         "denypage_rule_new: The rule id 8 name r8 of type default has a category but none will be used\n"},
        {9, "r9", "default", "99", nullptr, false, "denypage_rule_new: could not find dpid 99 for rule id 9 name r9\n"},
        {10, nullptr, "default", "1", nullptr, true, "denypage_rule_new: no name specified for rule id 10\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        DenyPolicy p;
        ASSERT_NE(p.content(1), nullptr);
        qxtest::StderrCapture err;
        denypage_rule *r = denypage_rule_new(&p.policy, c.id, c.name, 1, c.dpid, c.type, c.cats);
        EXPECT_EQ(err.text(), c.log);
        EXPECT_EQ(r != nullptr, c.made);
        if (r) {
            // The rules made here end up without categories, also the default rule that was given
            // a 5.
            EXPECT_EQ(r->cat->num, 0u);
            if (strcmp(c.type, "group") == 0) {
                // The dpid "1" in the row is not kept. A group rule takes its page from the group
                // of the request when it is evaluated.
                EXPECT_EQ(r->dpid, -1);
                EXPECT_EQ(r->dpcontent, nullptr);
            }
            denypage_rule_free(r);
        }
    }
}

TEST(DenypageRules, CategoryTextIsParsedToItsFirstForeignCharacter)
{
    DenyPolicy p;
    ASSERT_NE(p.content(1), nullptr);
    // Empty entries are skipped, and the second 12 adds nothing. Reading stops at the "x", so 7
    // still counts but the 9 behind it does not. The set is sorted, which gives 5, 7, 12.
    denypage_rule *r = denypage_rule_new(&p.policy, 1, "g", 1, "1", "global", ",12,,5,12,7x,9");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->cat->num, 3u);
    EXPECT_EQ(r->cat->catnums[0], 5u);
    EXPECT_EQ(r->cat->catnums[1], 7u);
    EXPECT_EQ(r->cat->catnums[2], 12u);
    denypage_rule_free(r);
}

TEST(DenypageRules, SelectionByGlobalGroupPolicyAndDefault)
{
    DenyPolicy p;
    denypage_content *def = p.content(1);
    denypage_content *global20 = p.content(20);
    denypage_content *global9 = p.content(9);
    denypage_content *own = p.content(30);
    denypage_content *own_off = p.content(31, "page", nullptr, 0);
    ASSERT_TRUE(def && global20 && global9 && own && own_off);
    // Arrival is the reverse of evaluation, so the walk meets global 3, global 2, group 51, group
    // 50, policy 41, policy 40 and default 1. Within the group and policy sets the rule that came
    // last is the one reported.
    ASSERT_TRUE(p.rule(1, "default", "1", nullptr));
    ASSERT_TRUE(p.rule(40, "policy", nullptr, nullptr));
    ASSERT_TRUE(p.rule(41, "policy", nullptr, nullptr));
    ASSERT_TRUE(p.rule(50, "group", nullptr, nullptr));
    ASSERT_TRUE(p.rule(51, "group", nullptr, nullptr));
    ASSERT_TRUE(p.rule(2, "global", "9", "9"));
    ASSERT_TRUE(p.rule(3, "global", "20", "20"));

    POLICY_GP group{};
    POLICY_TP tp{};
    policy_request req{};
    struct Case {
        const char *name;
        std::initializer_list<uint32_t> denied;
        denypage_content *group_page;
        denypage_content *policy_page;
        bool with_group;
        denypage_content *chosen;
        int ruleid;
    };
    // With 5 and 9 denied, rule 3 asks for 20 and does not meet, and rule 2 asks for 9 and does,
    // so the group's own page is not reached. With 5 alone no global rule meets and the group's
    // page wins with rule 51. If that page is disabled, the policy's page follows with rule 41. A
    // request without a group goes straight to the default, even though its policy has a page.
    const Case cases[] = {
        {"second global rule meets", {5, 9}, own, own, true, global9, 2},
        {"first global rule meets", {20}, nullptr, nullptr, true, global20, 3},
        {"group page", {5}, own, own, true, own, 51},
        {"disabled group page, policy page", {5}, own_off, own, true, own, 41},
        {"no own pages", {5}, nullptr, nullptr, true, def, 1},
        {"no group", {5}, own, own, false, def, 1},
        {"nothing denied", {}, nullptr, nullptr, true, def, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        group.dpcontent = c.group_page;
        tp.dpcontent = c.policy_page;
        req.group = c.with_group ? &group : nullptr;
        req.grouppolicy = &tp;
        cat_t *denied = cats_of(c.denied);
        // No rule here has the id -5, so the value checked below must have been written by the
        // call.
        int ruleid = -5;
        EXPECT_EQ(denypage_rule_process(&req, &p.policy, denied, &ruleid), c.chosen);
        EXPECT_EQ(ruleid, c.ruleid);
        category_free(denied);
    }
}

TEST(DenypageRules, WalkWithoutChoiceIsLoggedAndGivesNone)
{
    DenyPolicy p;
    ASSERT_NE(p.content(1), nullptr);
    // This set has no default rule and its one global rule asks for 9 while 5 is denied, so the
    // walk runs off its end. The request may be null because neither a group nor a policy rule is
    // there to look into it. The rule id is left as it was.
    ASSERT_TRUE(p.rule(2, "global", "1", "9"));
    cat_t *denied = cats_of({5});
    int ruleid = -5;
    qxtest::StderrCapture err;
    EXPECT_EQ(denypage_rule_process(nullptr, &p.policy, denied, &ruleid), nullptr);
    EXPECT_EQ(err.text(), "denypage_rule_process: unknown state reached.  Critical issue!\n");
    EXPECT_EQ(ruleid, -5);
    category_free(denied);
}

// ---- answers ----

const std::string F =
    "http://deny.test/block?dpid=3&dpruleid=7&cat=5,12&ttl=-100&groupname=Staff+A&policyname=p1&username=bob%2es"
    "&userip=10.0.0.1&connectionip=127.0.0.1&qxphostname=qxtest&protocol=squid30&dplanguage=en"
    "&url=http%3a%2f%2fexample%2ecom%2fp%3fq%3d1";
// These are 43 characters, 5 of key and 38 of encoded value. The length limit in the policy counts
// the value alone: a limit of 38 lets it through and 37 leaves it out.
const std::string F_URL = "&url=http%3a%2f%2fexample%2ecom%2fp%3fq%3d1";

struct AnswerCase {
    const char *name;
    dpresponse bits;
    // Runs after the fixture's init, so that what it sets in the request is not overwritten. It
    // may be empty.
    std::function<void(AnswerFixture &)> change;
    std::string expected;
    int result;
    // Replaces the deny page's own URL and is written as it stands, with no keys added. Null
    // leaves the URL to the page and the policy.
    const char *denypage_url;
};

TEST(DenypageResponse, AnswersOfTheDenyPageForms)
{
    // Content-Length counts the body behind the blank line. In A5 the mark before the URL takes 4
    // characters, F 239, the closing mark 5 and the newline 1, together 249. The deny URL of A9
    // has 15 characters, which gives 25.
    const std::string page_head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // Bit 1 asks for the URL form, 2 for the echo of an allowed URL, 4 for the filled template, 8
    // for the HTTPS form and 16 for the CONNECT form. Where several fit, one wins: 5 gives the
    // template, and 24 on a CONNECT gives the HTTPS host as a URL. Bit 8 on a plain request gives
    // an empty answer. A template that has no $URL to fill is sent as it is in the content form,
    // and encoded under a content key in the URL form.
    const AnswerCase cases[] = {
        {"A1 full URL", 1, nullptr, F, 2, nullptr},
        {"A2 short URL", 1, [](AnswerFixture &f) { f.policy.deny_page_send_full_info = 0; },
         "http://deny.test/block?dpid=3&dpruleid=7&cat=5,12&dplanguage=en" + F_URL, 2, nullptr},
        {"A3 bare page", 1, [](AnswerFixture &f) { f.page->cgi_arguments = 0; }, "http://deny.test/block", 2, nullptr},
        {"A4 own page", 1,
         [](AnswerFixture &f) { f.page->url = strdup("http://deny.test/"); },
         with(F, "http://deny.test/block?", "http://deny.test/?"), 2, nullptr},
        {"A5 content with length", 4, nullptr, page_head + "249\r\n\r\n<em>" + F + "</em>\n", 2, nullptr},
        {"A6 content without length", 4,
         [](AnswerFixture &f) { f.use_template("redirect"); },
         "HTTP/1.1 302 Found\r\nLocation: " + F + "\r\n\r\n", 2, nullptr},
        {"A7 template without $URL", 4,
         [](AnswerFixture &f) { f.use_template("plain"); },
         "HTTP/1.1 403 Forbidden\r\n\r\nno $URL here", 2, nullptr},
        {"A8 template without $URL as URL", 1,
         [](AnswerFixture &f) { f.use_template("plain"); },
         "http://deny.test/block?content=HTTP%2f1%2e1+403+Forbidden%5cr%5cn%5cr%5cnno+%24URL+here", 2, nullptr},
        {"A9 deny URL as content", 5, nullptr, page_head + "25\r\n\r\n<em>http://x.test/r</em>\n", 2,
         "http://x.test/r"},
        {"A9 deny URL", 1, nullptr, "http://x.test/r", 2, "http://x.test/r"},
        {"A9 deny URL without length", 4,
         [](AnswerFixture &f) { f.use_template("redirect"); },
         "HTTP/1.1 302 Found\r\nLocation: http://x.test/r\r\n\r\n", 2, "http://x.test/r"},
        {"A10 HTTPS", 9, [](AnswerFixture &f) { f.req.request_https = 1; }, "https://deny.test", 2, nullptr},
        {"A10 HTTPS with deny URL", 9, [](AnswerFixture &f) { f.req.request_https = 1; }, "http://x.test/r", 2,
         "http://x.test/r"},
        {"A11 CONNECT", 16, [](AnswerFixture &f) { f.req.http_method = HTTP_CONNECT; },
         "CONNECT deny.test:443 HTTP/1.1\r\nHost: deny.test:443\r\n\r\n", 2, nullptr},
        {"A11 CONNECT with both bits", 24, [](AnswerFixture &f) { f.req.http_method = HTTP_CONNECT; },
         "https://deny.test", 2, nullptr},
        {"A11 HTTPS bit on a plain request", 8, nullptr, "", 2, nullptr},
        {"A13 monitor only", 3, [](AnswerFixture &f) { f.page->monitor_only = 1; }, "http://example.com/p?q=1", 1,
         nullptr},
        {"A13 monitor only, original URL", 3,
         [](AnswerFixture &f) {
             // A monitor-only page turns the denied decision 2 into the result 1, and the answer
             // is the requested URL instead of the deny page. When the request has an original
             // URL, that one is echoed.
             f.page->monitor_only = 1;
             f.req.request_url_original = strdup("http://o.test/");
         },
         "http://o.test/", 1, nullptr},
        {"A14 URL of exactly the length", 1, [](AnswerFixture &f) { f.policy.deny_page_request_url_length = 38; }, F,
         2, nullptr},
        {"A14 URL one longer than the length", 1,
         [](AnswerFixture &f) { f.policy.deny_page_request_url_length = 37; }, F.substr(0, F.size() - F_URL.size()),
         2, nullptr},
        {"A15 no denied categories", 1, [](AnswerFixture &f) { category_clear(f.req.denied_cats); },
         with(F, "cat=5,12&", "cat=&"), 2, nullptr},
        {"A17 no group, no policy", 1,
         [](AnswerFixture &f) {
             // Both names then read "-", so the keys keep their places in the query.
             f.req.group = nullptr;
             f.req.grouppolicy = nullptr;
         },
         with(F, "groupname=Staff+A&policyname=p1", "groupname=-&policyname=-"), 2, nullptr},
        {"A18 names that need escaping", 1,
         [](AnswerFixture &f) {
             f.policyname = "Sales & Co";
             // Assigning to the string can move its characters, so the pointer has to be taken
             // again afterwards.
             f.tp.name = f.policyname.data();
             f.req.policy_dplanguage = "en-US";
         },
         with(with(F, "policyname=p1", "policyname=Sales+%26+Co"), "dplanguage=en", "dplanguage=en-US"), 2, nullptr},
        {"protocol and language with CR LF", 1,
         [](AnswerFixture &f) {
             // A raw line break must not get through, because the same URL can stand in the
             // Location line of a template, where it would end the header. It comes out as %0d%0a.
             f.req.protocol = "x\r\ny";
             f.req.policy_dplanguage = "a#b";
         },
         with(with(F, "squid30", "x%0d%0ay"), "dplanguage=en", "dplanguage=a%23b"), 2, nullptr},
        {"A19 allow echo", 2, nullptr, "http://example.com/p?q=1", 1, nullptr},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        AnswerFixture f;
        ASSERT_NE(f.page, nullptr);
        f.init(c.bits);
        if (c.change)
            c.change(f);
        // An allowed request is passed as 1, any other as 2. The monitor-only cases also expect
        // the result 1 but have to start from 2, since the change of the decision is what they
        // test.
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, c.result == 1 && !f.page->monitor_only ? 1 : 2,
                                              c.denypage_url),
                  c.result);
        EXPECT_EQ(f.answer(), c.expected);
    }
}

// A front-end that hands the URL to a proxy with a URL limit gets the longest form within it,
// alone or inside the template: the request URL goes first, then the full keys, then all keys.
// Without a limit (remote administration, the packet path) the text stays whole.
TEST(DenypageResponse, UrlLimitOfTheFrontEndShortensTheUrlForm)
{
    // The three shorter forms measure 196, 63 and 22 characters, against 239 for F. The cases set
    // the limit to such a length or to one below it, where the answer has to change to the next
    // form.
    const std::string full_bare = F.substr(0, F.size() - F_URL.size());
    const std::string short_bare = "http://deny.test/block?dpid=3&dpruleid=7&cat=5,12&dplanguage=en";
    const std::string page = "http://deny.test/block";
    struct Case {
        const char *name;
        dpresponse bits;
        bool full_info;
        size_t max;
        std::string expected;
    };
    // The steps go from 239 to 196, 63 and 22. At a limit of 195 the short form together with the
    // request URL would fit with 106 characters, yet the answer is the 63 without it: once
    // dropped, the request URL does not return. Below 22 nothing shorter exists, so the bare page
    // comes out longer than the limit.
    const Case cases[] = {
        {"no limit", 1, true, 0, F},
        {"full form fits exactly", 1, true, F.size(), F},
        {"one short: the request URL goes", 1, true, F.size() - 1, full_bare},
        {"full form without URL fits exactly", 1, true, full_bare.size(), full_bare},
        {"then the short form", 1, true, full_bare.size() - 1, short_bare},
        {"then the bare page", 1, true, short_bare.size() - 1, page},
        {"bare page too long: left for the front-end", 1, true, page.size() - 1, page},
        {"short form: the request URL goes first", 1, false, short_bare.size() + F_URL.size() - 1, short_bare},
        {"content form without a limit", 5, true, 0, F},
        {"content form: the URL in it shrinks alike", 5, true, F.size() - 1, full_bare},
        {"content form without length", 4, true, full_bare.size() - 1, short_bare},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AnswerFixture f;
        ASSERT_NE(f.page, nullptr);
        f.init(c.bits);
        f.policy.deny_page_send_full_info = c.full_info ? 1 : 0;
        // Bit 4 alone is paired with the template that has no Content-Length, and 5 keeps the
        // default one, so both kinds of template are covered.
        if (c.bits == 4)
            f.use_template("redirect");
        // A value of 0 means no limit.
        f.req.denypage_url_max = static_cast<int>(c.max);
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
        // The limit applies to the URL, not to the whole answer, so the template's text around it
        // does not count. The tail is part of the search: the shortened URL is the front of F, and
        // without the tail an answer that was not shortened would be found as well.
        if (c.bits & DENYPAGE_RESPONSE_CONTENT) {
            // The URL stands in the template between its head and its tail.
            EXPECT_NE(f.answer().find(c.expected + (c.bits == 4 ? "\r\n" : "</em>")), std::string::npos) << f.answer();
        } else {
            EXPECT_EQ(f.answer(), c.expected);
        }
    }
}

// Long encoded values (around 1024 characters for the request URL, 255 for a name, and far
// beyond) come out whole, and the URL limit alone decides whether the URL is carried.
TEST(DenypageResponse, EncodedValuesAtTheEdgeOfTheirRoomComeOutWhole)
{
    const std::string url_head = "http://example.com/";
    const std::string encoded_head = "http%3a%2f%2fexample%2ecom%2f";
    struct Case {
        const char *name;
        size_t url_encoded;  // length of the encoded request URL
        int url_limit;
        size_t name_encoded;  // length of the encoded group and user names
        bool url_carried;
    };
    // The lengths are those after encoding. They stand at 1024 and 255, one past these, and far
    // past them, so a value that was cut at an inner bound would show. The fourth case has the
    // same URL as the second and differs in the limit, which leaves the URL out whole instead of
    // cutting it.
    const Case cases[] = {
        {"URL filling its room", 1024, 1024, 7, true},
        {"URL one past its room, within a raised limit", 1025, 1025, 7, true},
        {"URL far past its room", 3000, 4096, 7, true},
        {"URL one past the limit: left out whole", 1025, 1024, 7, false},
        {"names filling their room", 60, 1024, 255, true},
        {"names one past their room", 60, 1024, 256, true},
        {"names far past their room", 60, 1024, 900, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The encoded head has 29 characters and an "a" stays one character, so an encoded length
        // of 1024 takes 995 of them.
        const std::string url = url_head + std::string(c.url_encoded - encoded_head.size(), 'a');
        // Each "&" encodes to three characters, so the names hold escapes across the edge.
        std::string raw_name;
        std::string encoded_name;
        // Escapes are added while a whole one still fits, and plain letters fill the rest. A
        // length of 256 is 85 escapes and one "n"; 7 is two escapes and one "n".
        while (encoded_name.size() + 3 <= c.name_encoded) {
            raw_name += '&';
            encoded_name += "%26";
        }
        raw_name.append(c.name_encoded - encoded_name.size(), 'n');
        encoded_name.append(c.name_encoded - encoded_name.size(), 'n');
        AnswerFixture f;
        ASSERT_NE(f.page, nullptr);
        // The pointer in the group is taken after the assignment, which can move the string's
        // characters.
        f.groupname = raw_name;
        f.group.groupname = f.groupname.data();
        f.init(1, 16384, url.c_str());
        // The user name reads the same string as the group name, so both long values stand in one
        // answer and have the same encoded form.
        f.req.log_username = f.groupname.c_str();
        f.policy.deny_page_request_url_length = c.url_limit;
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
        std::string expected = with(with(F, "groupname=Staff+A", "groupname=" + encoded_name), "username=bob%2es",
                                    "username=" + encoded_name);
        // F still ends in its own request URL, which this request does not have. It is cut off,
        // and the longer one is put in its place when the limit lets it through.
        expected = expected.substr(0, expected.size() - F_URL.size());
        if (c.url_carried)
            expected += "&url=" + encoded_head + std::string(c.url_encoded - encoded_head.size(), 'a');
        EXPECT_EQ(f.answer(), expected);
    }
}

TEST(DenypageResponse, FullURLIsTheFixtureText)
{
    AnswerFixture f;
    f.init(1);
    // Other expectations rest on this length, such as the Content-Length of 249. If F is edited,
    // this check tells why they fail.
    EXPECT_EQ(F.size(), 239u);
    EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
    EXPECT_EQ(f.answer(), F);
}

TEST(DenypageResponse, HttpsHostDropsThePath)
{
    struct Case {
        const char *https_host;
        const char *line;
    };
    // The derived host comes from the settings module; here it is the value it derives.
    for (const Case &c : {Case{"10.0.0.5:8443", "CONNECT 10.0.0.5:8443 HTTP/1.1\r\nHost: 10.0.0.5:8443\r\n\r\n"},
                          Case{"10.0.0.5:443", "CONNECT 10.0.0.5:443 HTTP/1.1\r\nHost: 10.0.0.5:443\r\n\r\n"}}) {
        AnswerFixture f;
        // The setting holds host and port together, and the answer repeats them unchanged in the
        // request line and in the Host line, also when the port is the usual 443.
        f.set(&QuorvexPolicy::deny_page_https_host, c.https_host);
        f.init(16, 16384, "http://example.com/p?q=1", 0, HTTP_CONNECT);
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
        EXPECT_EQ(f.answer(), c.line);
    }
}

TEST(DenypageResponse, CategoryListKeepsWholeNumbersOnly)
{
    AnswerFixture f;
    f.init(1, 16384);
    category_clear(f.req.denied_cats);
    // These are 300 numbers of three digits, more than the list has room for.
    for (uint32_t n = 100; n < 400; n++)
        category_add_number(f.req.denied_cats, n);
    EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
    std::string answer = f.answer();
    size_t from = answer.find("cat=") + 4;
    std::string cats = answer.substr(from, answer.find('&', from) - from);
    // The list ends with 354, its 255th number: 255 times three digits and 254 commas make 1019
    // characters. One more number would make 1023 and is left out whole, since a number cut short
    // would name another category.
    EXPECT_EQ(cats.size(), 1019u);
    EXPECT_EQ(cats.substr(0, 8), "100,101,");
    EXPECT_EQ(cats.substr(cats.size() - 4), ",354");
}

TEST(DenypageResponse, SmallAndMissingBuffersAreNeverOverrun)
{
    {
        // A12: no bits: nothing written.
        AnswerFixture f;
        // With no bit set, no form is asked for. The second byte still has the fixture's fill
        // value afterwards, which shows that nothing was written behind the first.
        f.init(0, 64);
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
        EXPECT_EQ(f.buffer[0], 0);  // emptied by the request's construction only
        EXPECT_EQ(f.buffer[1], '\x55');
    }
    for (int size : {0, -5}) {
        // A buffer size of 0 or less counts as no buffer.
        SCOPED_TRACE(size);
        AnswerFixture f;
        // All five forms are asked for at once, so that whichever is chosen meets the unusable
        // size. The real block has one byte, and the size is changed afterwards.
        f.init(1 | 2 | 4 | 8 | 16, 1);
        f.req.response_buffer_size = size;
        // The decision is still returned when there is no room for an answer.
        for (int decision : {1, 2}) {
            EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, decision, nullptr), decision);
            EXPECT_EQ(f.buffer[0], 0);
        }
        // CONNECT requests have an answer form of their own, so they are tried as well.
        f.req.http_method = HTTP_CONNECT;
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
        EXPECT_EQ(f.buffer[0], 0);
    }
    {
        AnswerFixture f;
        f.init(1, 0);
        f.req.response_buffer = nullptr;
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
    }
    {
        // A16: formatted writes get size - 1 bytes; the last byte is NUL.
        AnswerFixture f;
        f.init(1, 64);
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
        // Of 64 bytes, 62 hold text: the write is told 63, its terminator takes the 63rd, and the
        // last byte is set to zero apart from it.
        EXPECT_EQ(std::string(f.buffer.data(), 62), F.substr(0, 62));
        EXPECT_EQ(f.buffer[62], 0);
        EXPECT_EQ(f.buffer[63], 0);
    }
    {
        // A16: copies are bounded the same way.
        AnswerFixture f;
        f.init(9, 10, "http://example.com/p?q=1", 1);
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
        // This form is copied, and nine characters stay in ten bytes. That is one more than a
        // formatted answer keeps, which would end after eight.
        EXPECT_EQ(std::string(f.buffer.data()), "https://d");
        EXPECT_EQ(f.buffer[9], 0);
    }
    {
        AnswerFixture f;
        f.init(4, 40);
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
        // The header keeps the length of the whole body, 249, although the answer is cut to 38
        // characters. The length is worked out from the full text and not from what fits.
        EXPECT_EQ(f.answer(), ("HTTP/1.1 200 OK\r\nContent-Length: 249\r\n\r\n<em>" + F).substr(0, 38));
        EXPECT_EQ(f.buffer[39], 0);
    }
    {
        AnswerFixture f;
        f.init(1, 0);
        // Without a policy there is no page to choose, so the decision comes back as it was given,
        // for 2 as for 1.
        EXPECT_EQ(denypage_response_formulate(&f.req, nullptr, 2, nullptr), 2);
        EXPECT_EQ(denypage_response_formulate(&f.req, nullptr, 1, nullptr), 1);
    }
}

// The deny page URL is written piece by piece straight into the answer buffer. Cut at any
// buffer size (inside a literal key, a number, a plain value or an escape) the answer is the
// front of the whole text: size - 2 characters, as a formatted write would leave it.
TEST(DenypageResponse, AnswersCutAtEveryBufferSizeAreTheFrontOfTheWholeText)
{
    // The two families of keys differ in what they leave as it is. The policy name, protocol and
    // language keep "-", ".", "_" and "~", as the end of the language shows, while the dot in the
    // user name of F becomes %2e.
    const std::string escaped =
        with(with(with(with(with(F, "groupname=Staff+A", "groupname=Gr%c3%bc%2bpe+1"), "policyname=p1",
                            "policyname=Sales+%26+Co"),
                       "username=bob%2es", "username=b+o%0a"),
                  "protocol=squid30", "protocol=x%0d%0ay"),
             "dplanguage=en", "dplanguage=a%23b~c.d_e-f");
    struct Case {
        const char *name;
        dpresponse bits;
        std::function<void(AnswerFixture &)> change;
        std::string whole;
    };
    const Case cases[] = {
        {"full URL", 1, nullptr, F},
        {"short URL", 1, [](AnswerFixture &f) { f.policy.deny_page_send_full_info = 0; },
         "http://deny.test/block?dpid=3&dpruleid=7&cat=5,12&dplanguage=en" + F_URL},
        {"names that need escaping, with bytes above 127", 1,
         [](AnswerFixture &f) {
             f.groupname = "Gr\xc3\xbc+pe 1";
             f.group.groupname = f.groupname.data();
             f.policyname = "Sales & Co";
             f.tp.name = f.policyname.data();
             f.req.log_username = "b o\n";
             f.req.protocol = "x\r\ny";
             f.req.policy_dplanguage = "a#b~c.d_e-f";
         },
         escaped},
        {"names encoded at load", 1,
         [](AnswerFixture &f) {
             f.groupname = "Gr\xc3\xbc+pe 1";
             f.group.groupname = f.groupname.data();
             f.policyname = "Sales & Co";
             f.tp.name = f.policyname.data();
             // Has to follow the assignments above, since it works on the names the group and the
             // policy have at that moment.
             f.names_encoded_at_load();
         },
         with(with(F, "groupname=Staff+A", "groupname=Gr%c3%bc%2bpe+1"), "policyname=p1", "policyname=Sales+%26+Co")},
        {"inside a template", 4, [](AnswerFixture &f) { f.use_template("redirect"); },
         "HTTP/1.1 302 Found\r\nLocation: " + F + "\r\n\r\n"},
        // The request URL is encoded into the answer and taken back when past its limit.
        {"request URL exactly at its limit", 1,
         [](AnswerFixture &f) { f.policy.deny_page_request_url_length = static_cast<int32_t>(F_URL.size() - 5); }, F},
        {"request URL one past its limit", 1,
         [](AnswerFixture &f) { f.policy.deny_page_request_url_length = static_cast<int32_t>(F_URL.size() - 6); },
         F.substr(0, F.size() - F_URL.size())},
        {"request URL past its limit inside a template", 4,
         [](AnswerFixture &f) {
             // The request URL is written first and taken back afterwards, and the template's tail
             // has to follow directly where it began. Nothing of it may remain in between.
             f.use_template("redirect");
             f.policy.deny_page_request_url_length = 1;
         },
         "HTTP/1.1 302 Found\r\nLocation: " + F.substr(0, F.size() - F_URL.size()) + "\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AnswerFixture f;
        ASSERT_NE(f.page, nullptr);
        // The range runs past the first size that holds everything. For F with 239 characters that
        // is 241, and the last size tried is 242, so the step from cut to whole is covered.
        for (size_t size = 1; size <= c.whole.size() + 3; size++) {
            SCOPED_TRACE(size);
            f.init(c.bits, static_cast<int>(size));
            // Applied again for each size, because init has just prepared the request anew.
            if (c.change)
                c.change(f);
            // A block of exactly this size, so that ASan sees a write past it.
            std::unique_ptr<char[]> exact(new char[size]);
            memset(exact.get(), 0x55, size);
            // Makes the block an empty string, so that it can be read back as one at the smallest
            // sizes, where no character of the text has room.
            exact[0] = 0;
            f.req.response_buffer = exact.get();
            ASSERT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
            ASSERT_EQ(exact[size - 1], 0);
            // Size 1 is handled apart, because the sizes are unsigned and 1 - 2 would wrap to a
            // huge number.
            const size_t kept = size >= 2 ? std::min(c.whole.size(), size - 2) : 0;
            ASSERT_EQ(std::string(exact.get()), c.whole.substr(0, kept));
            // The block ends with this turn of the loop, so the request must not go on pointing at
            // it.
            f.req.response_buffer = f.buffer.data();
        }
    }
}

// The query as the deny page application decodes it: letters and digits stand, a blank is "+",
// names also keep "-", ".", "_" and "~", every other byte is "%" and two lower-case hex digits.
std::string query_encoded(const std::string &text, bool name)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned: a byte above 127 would be negative in a signed char, which isalnum does
    // not take and which would give a wrong index into the digits. The byte 0xc3 becomes %c3.
    for (unsigned char c : text) {
        if (isalnum(c) || (name && (c == '-' || c == '.' || c == '_' || c == '~')))
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

// Every byte from 1 to 255 once, in order.
std::string every_byte()
{
    std::string text;
    // Zero is left out because it would end the C strings that carry the text.
    for (int c = 1; c < 256; c++)
        text += static_cast<char>(c);
    return text;
}

// The full deny page URL is written without a check per piece when its longest possible text
// fits the buffer, and piece by piece otherwise. Both give the same text for every byte class in
// every value, for numbers at their ends, for both address families and for a request URL
// encoded to around its limit (also where the limit falls inside an escape).
TEST(DenypageResponse, AnswersWithRoomToSpareAndInExactRoomAreTheSame)
{
    struct Values {
        std::string group = "Staff A";
        std::string policy = "p1";
        const char *user = "bob.s";  // null: "-"
        const char *protocol = "squid30";
        const char *language = "en";
        std::string url = "http://example.com/p?q=1";
        int32_t url_limit = 1024;
        const char *userip = "10.0.0.1";
        const char *connectionip = "127.0.0.1";
        int dpid = 3;
        int ruleid = 7;
        int64_t ttl = -100;
        // When set, the fixture prepares the names in advance, as the load does. The expected text
        // is the same either way.
        bool encoded_at_load = false;  // group and policy names as a loaded policy keeps them
    };
    // Some values keep a pointer into this string, so it has to live as long as the cases run.
    const std::string bytes = every_byte();
    // The head encodes to 29 characters and the letters stay as they are. With a "/" added, the
    // text encodes to 52 and ends in an escape that fills places 50 to 52.
    const std::string url_a = "http://example.com/" + std::string(20, 'a');  // encodes to 49
    struct Case {
        const char *name;
        std::function<void(Values &)> change;
    };
    // The limits 52, 51, 50 and 49 fall behind, inside and just before the last escape of that
    // URL. It is carried at 52 and left out whole at the others, with no half escape and no
    // shortened URL. The last case sets the limit to three times the raw length, 117 for 39
    // characters, which no encoding of it can exceed.
    const Case cases[] = {
        {"plain", nullptr},
        {"every byte in the group name", [&](Values &v) { v.group = bytes; }},
        {"every byte in the policy name", [&](Values &v) { v.policy = bytes; }},
        {"every byte in the user name", [&](Values &v) { v.user = bytes.c_str(); }},
        {"every byte in the protocol", [&](Values &v) { v.protocol = bytes.c_str(); }},
        {"every byte in the language", [&](Values &v) { v.language = bytes.c_str(); }},
        // With a scheme: a text without one is read as an http URL before it is judged.
        {"every byte in the request URL", [&](Values &v) { v.url = "http://" + bytes, v.url_limit = 4096; }},
        {"empty names", [](Values &v) { v.group = v.policy = "", v.user = v.language = ""; }},
        {"names encoded at load",
         [&](Values &v) { v.group = bytes, v.policy = "Sales & Co", v.encoded_at_load = true; }},
        {"loaded names of 1 and 2", [](Values &v) { v.group = "a", v.policy = "ab", v.encoded_at_load = true; }},
        {"loaded names of 3 and 4", [](Values &v) { v.group = "abc", v.policy = "abcd", v.encoded_at_load = true; }},
        {"loaded names of 7 and 8",
         [](Values &v) { v.group = "abcdefg", v.policy = "abcdefgh", v.encoded_at_load = true; }},
        {"loaded names of 16 and 17",
         [](Values &v) { v.group = std::string(16, 'g'), v.policy = std::string(17, 'p'), v.encoded_at_load = true; }},
        {"empty names encoded at load", [](Values &v) { v.group = v.policy = "", v.encoded_at_load = true; }},
        {"absent user, protocol and language", [](Values &v) { v.user = v.protocol = v.language = nullptr; }},
        {"numbers at their ends", [](Values &v) { v.dpid = INT32_MAX, v.ruleid = INT32_MIN, v.ttl = INT64_MIN; }},
        {"largest ttl", [](Values &v) { v.ttl = INT64_MAX, v.dpid = 0, v.ruleid = -1; }},
        {"IPv6 addresses", [](Values &v) { v.userip = "2001:db8::1", v.connectionip = "::ffff:255.255.255.255"; }},
        {"longest IPv6 address",
         [](Values &v) { v.userip = v.connectionip = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"; }},
        {"request URL at its limit", [&](Values &v) { v.url = url_a + "/", v.url_limit = 52; }},
        {"request URL one past its limit", [&](Values &v) { v.url = url_a + "/", v.url_limit = 51; }},
        {"limit inside the last escape", [&](Values &v) { v.url = url_a + "/", v.url_limit = 50; }},
        {"limit before the last escape", [&](Values &v) { v.url = url_a + "/", v.url_limit = 49; }},
        {"limit far below the URL", [&](Values &v) { v.url = url_a + "/", v.url_limit = 2; }},
        {"limit of nothing", [&](Values &v) { v.url = url_a, v.url_limit = 0; }},
        {"empty request URL", [](Values &v) { v.url = ""; }},
        {"limit past its escapes",
         [&](Values &v) { v.url = url_a, v.url_limit = 3 * static_cast<int32_t>(url_a.size()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Values v;
        if (c.change)
            c.change(v);
        const std::string url_value = query_encoded(v.url, false);
        // An empty URL gives no key at all, not an empty one. The limit is compared with the
        // encoded length.
        const bool url_carried = !url_value.empty() && url_value.size() <= static_cast<size_t>(v.url_limit);
        // An absent user, protocol or language reads "-", while an empty one leaves nothing behind
        // its key.
        const std::string whole = "http://deny.test/block?dpid=" + std::to_string(v.dpid) +
                                  "&dpruleid=" + std::to_string(v.ruleid) + "&cat=5,12&ttl=" + std::to_string(v.ttl) +
                                  "&groupname=" + query_encoded(v.group, false) +
                                  "&policyname=" + query_encoded(v.policy, true) +
                                  "&username=" + query_encoded(v.user ? v.user : "-", false) + "&userip=" + v.userip +
                                  "&connectionip=" + v.connectionip + "&qxphostname=qxtest&protocol=" +
                                  (v.protocol ? query_encoded(v.protocol, true) : "-") + "&dplanguage=" +
                                  (v.language ? query_encoded(v.language, true) : "-") +
                                  (url_carried ? "&url=" + url_value : "");
        // The first size leaves room to spare. The second is the smallest that holds the whole
        // text, as an answer keeps two characters less than the buffer has, so the two sizes lead
        // to the two ways of writing.
        for (size_t size : {size_t{16384}, whole.size() + 2}) {
            SCOPED_TRACE(size);
            AnswerFixture f;
            ASSERT_NE(f.page, nullptr);
            // The names are set, pointed to and, where wanted, encoded before init; the fields of
            // the request follow after it.
            f.groupname = v.group;
            f.policyname = v.policy;
            f.group.groupname = f.groupname.data();
            f.tp.name = f.policyname.data();
            if (v.encoded_at_load)
                f.names_encoded_at_load();
            f.init(1, static_cast<int>(size), v.url.c_str());
            f.req.log_username = v.user;
            f.req.protocol = v.protocol;
            f.req.policy_dplanguage = v.language;
            f.policy.deny_page_request_url_length = v.url_limit;
            qxnet_aton(v.userip, &f.req.request_ipaddr);
            qxnet_aton(v.connectionip, &f.req.connection_ipaddr);
            f.page->dpid = v.dpid;
            // The rule id in the answer comes from the rule that was chosen, so it is changed in
            // the policy's first rule and not in the request.
            static_cast<denypage_ruleset *>(f.policy.denypage_rules)->rules->id = v.ruleid;
            ASSERT_NE(f.req.bvn_url, nullptr);
            // The ttl is read from the record of the request URL, which is why the record is
            // checked for null above, also for the empty URL.
            f.req.bvn_url->ttl = v.ttl;
            // A block of exactly this size, so that ASan sees a write past it.
            std::unique_ptr<char[]> exact(new char[size]);
            memset(exact.get(), 0x55, size);
            f.req.response_buffer = exact.get();
            ASSERT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
            EXPECT_EQ(std::string(exact.get()), whole);
            f.req.response_buffer = f.buffer.data();
        }
    }
}

// A thread keeps the protocol name it encoded last: answers one after another carry each their
// own protocol, also when a name changes in place, comes at another address, is empty or absent,
// or is too long to be kept.
TEST(DenypageResponse, ProtocolNamesOneAfterAnotherAreEachTheirOwn)
{
    // One array at one address with changing contents: a kept name recognised by its address alone
    // would give the old text after a change.
    char changing[64] = "squid30";
    const std::string long_name(40, 'p');
    const std::string copy = "squid30";
    struct Step {
        const char *protocol;
        const char *change_to;  // written into `changing` first, when set
        std::string encoded;
    };
    // The order matters, as a step is checked against what the ones before it left behind. The
    // second has the same text at another address, the third and fourth change the text in place,
    // and the 40 character name stands between two short ones. The last two go back to names used
    // before.
    const Step steps[] = {
        {changing, nullptr, "squid30"},
        {copy.c_str(), nullptr, "squid30"},
        {changing, "squid31", "squid31"},
        {changing, "sq id", "sq+id"},
        {"icap", nullptr, "icap"},
        {long_name.c_str(), nullptr, long_name},
        {"x\r\ny", nullptr, "x%0d%0ay"},
        {"", nullptr, ""},
        {nullptr, nullptr, "-"},
        {changing, "squid30", "squid30"},
        {"x\r\ny", nullptr, "x%0d%0ay"},
    };
    AnswerFixture f;
    ASSERT_NE(f.page, nullptr);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.encoded);
        // Written just before its own step, since other steps share the array and would otherwise
        // see a later text.
        if (step.change_to)
            strcpy(changing, step.change_to);
        // The same fixture serves all steps; init empties the answer, and the protocol is set
        // after it.
        f.init(1);
        f.req.protocol = step.protocol;
        ASSERT_EQ(denypage_response_formulate(&f.req, &f.policy, 2, nullptr), 2);
        EXPECT_EQ(f.answer(), with(F, "protocol=squid30", "protocol=" + step.encoded));
    }
}

TEST(DenypageResponse, RebuiltRequestForEditedHeaders)
{
    const char *raw = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nCookie: a=b\r\n\r\n";
    struct Case {
        const char *name;
        bool delete_cookie;
        int size;
        std::string expected;
        int modified;
    };
    // The added line goes directly behind the request line, ahead of Host, and a deleted line is
    // left out. The first result needs 63 characters, so the third case with 40 bytes cannot hold
    // it. It reports 0 modified headers, and the request is still allowed with 1.
    const Case cases[] = {
        {"cookie deleted", true, 16384, "GET http://example.com/ HTTP/1.1\r\nX-A: 1\r\nHost: example.com\r\n\r\n", 1},
        {"none deleted", false, 16384,
         "GET http://example.com/ HTTP/1.1\r\nX-A: 1\r\nHost: example.com\r\nCookie: a=b\r\n\r\n", 1},
        {"too small", true, 40, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AnswerFixture f;
        f.init(32, c.size);
        policy_request_extract_http_from_raw(&f.req, raw, nullptr);
        ASSERT_GT(f.req.header_lines, 0);
        policy_add_new_header_line(&f.req, "X-A: 1");
        if (c.delete_cookie) {
            for (int i = 0; i < f.req.header_lines; i++) {
                // The colon belongs to the comparison, so a header whose name just begins with
                // Cookie is not deleted.
                if (strncmp(f.req.header[i].line, "Cookie:", 7) == 0) {
                    f.req.header[i].deleted = 1;
                    // Set together with the mark on the line, as the request keeps both.
                    f.req.has_deleted_headers = 1;
                }
            }
        }
        EXPECT_EQ(denypage_response_formulate(&f.req, &f.policy, 1, nullptr), 1);
        EXPECT_EQ(f.req.modified_headers, c.modified);
        // The answer is compared only when the request was rebuilt. The empty text of the small
        // case is no expectation.
        if (c.modified) {
            EXPECT_EQ(f.answer(), c.expected);
        }
    }
}

// ---- portal ----

const std::string P =
    "http://disp.test/d?portal=https%3a%2f%2fportal%2etest%2flogin&back=http%3a%2f%2fdisp%2etest%2fd&cat=5,12"
    "&ttl=-100&groupname=Staff+A&policyname=p1&username=bob%2es&userip=10.0.0.1&connectionip=127.0.0.1"
    "&qxphostname=qxtest&protocol=squid30&dplanguage=en&error=0&denied=on&url=http%3a%2f%2fexample%2ecom%2fp%3fq%3d1";

struct PortalFixture : AnswerFixture {
    std::string portal = "https://portal.test/login";
    PortalFixture()
    {
        // The group has its portal switched on and the policy has a dispatcher, so the plain
        // fixture gives the dispatcher form. The cases take one of these away at a time.
        group.auth_redirect = 1;
        group.auth_redirect_url = portal.data();
        set(&QuorvexPolicy::auth_dispatcher_url, "http://disp.test/d");
    }
    void init(dpresponse bits)
    {
        AnswerFixture::init(bits);
        // Set after the fixture's own init, which prepares the request.
        req.authRedirectUsernameSource = 1;
    }
};

TEST(DenypageAuthRedirect, PortalAnswers)
{
    // The length in the iframe case rests on this number: 312 characters of URL, 13 before it and
    // 52 behind it make 377.
    EXPECT_EQ(P.size(), 312u);
    struct Case {
        const char *name;
        dpresponse bits;
        std::function<void(PortalFixture &)> change;
        int decision;
        int error;
        std::string expected;
        int result;
    };
    // With a dispatcher the portal travels as a key in the dispatcher's URL, and without one the
    // answer leads to the portal itself. The result is 2 also for the decision 1, since the client
    // is sent elsewhere. Without a portal, or with the group's portal switched off, the call
    // returns -1 and the answer stays empty, even though the dispatcher is still set.
    const Case cases[] = {
        {"dispatcher", 1, nullptr, 2, 0, P, 2},
        {"own portal, short", 1,
         [](PortalFixture &f) {
             f.set(&QuorvexPolicy::auth_dispatcher_url, nullptr);
             f.policy.deny_page_send_full_info = 0;
         },
         1, 1,
         "https://portal.test/login?cat=5,12&dplanguage=en&error=1&url=http%3a%2f%2fexample%2ecom%2fp%3fq%3d1", 2},
        {"iframe", 4, [](PortalFixture &f) { f.group.auth_redirect_response_type = 1; }, 2, 0,
         "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nContent-Length: 377\r\nContent-Type: "
         "text/html\r\n\r\n<iframe src='" +
             P + "' width='100%' height='100%' frameborder=0></iframe>",
         2},
        {"redirect", 4, nullptr, 2, 0,
         "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: " + P +
             "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
         2},
        {"neither portal", 1,
         [](PortalFixture &f) { f.group.auth_redirect_url = nullptr; }, 2, 0, "", -1},
        {"disabled group portal", 1,
         [](PortalFixture &f) { f.group.auth_redirect = 0; }, 2, 0, "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PortalFixture f;
        f.init(c.bits);
        if (c.change)
            c.change(f);
        EXPECT_EQ(denypage_auth_redirect(&f.req, &f.policy, c.decision, c.error), c.result);
        EXPECT_EQ(f.answer(), c.expected);
    }
    PortalFixture f;
    f.init(1);
    // The group is still switched on but has no URL of its own, so the portal of the policy takes
    // its place. Without that setting the same group gave -1 above.
    f.group.auth_redirect_url = nullptr;
    f.set(&QuorvexPolicy::auth_portal_url, "http://auth.test/p");
    EXPECT_EQ(denypage_auth_redirect(&f.req, &f.policy, 2, 0), 2);
    // Checks the front of the answer only. The category key follows the portal directly, so the
    // dispatcher, which is still set, was not used for the policy's portal.
    EXPECT_EQ(f.answer().rfind("http://auth.test/p?cat=5,12&ttl=-100&", 0), 0u) << f.answer();
    EXPECT_EQ(denypage_auth_redirect(&f.req, nullptr, 2, 0), -1);
}

}  // namespace
