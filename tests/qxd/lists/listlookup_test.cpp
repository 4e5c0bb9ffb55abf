// Part-typed list sets: the generic check (which part matches, which action runs, what is
// traced and formulated) and the category lookup of category-only sets, on lists built in the
// test and requests made as a front-end makes them.
#include "listlookup.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "category_sets.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxpolicy.h"
#include "traceurl.h"
#include "urllist.h"

using qxtest::CategoryNumbers;
using qxtest::category_numbers;

namespace {

// One list entry: part is the index into ListSet::lists, and the other four go unchanged to
// urllist_add. An item "*" of type "N" makes the default of its list, used only when no part has
// matched.
struct Entry {
    int part;
    const char *item;
    const char *type;
    const char *action;
    const char *args;
};

// Seven lists; a part gets a list only when an entry is added to it.
class ListSet {
public:
    explicit ListSet(const std::vector<Entry> &entries)
    {
        for (const Entry &e : entries) {
            // Creates the list at the first entry for its part, so further entries join it and
            // parts without entries stay null. The checks have to step over those null parts.
            if (lists[e.part] == nullptr)
                lists[e.part] = urllist_with_charset_initialize(URLLIST_FLAG_NO_DEF_ACTION, "UTF-8");
            // An entry that can't be added fails the test here and names the item, rather than
            // showing up later as an unexplained miss.
            EXPECT_EQ(urllist_add(lists[e.part], e.item, e.type, e.action, e.args, 0), 0) << e.item;
        }
    }
    // Releases the lists in the array; the array itself is a member, and copying is deleted so
    // that no second object frees the same lists.
    ~ListSet() { listlookup_set_free(lists); }
    ListSet(const ListSet &) = delete;
    ListSet &operator=(const ListSet &) = delete;

    URLLIST *lists[URLLIST_LISTS_NUM] = {};
};

// The response formulation, recorded: "<result> <url>".
std::vector<std::string> formulated;
// With 0 the fake returns the result it was given; any other value replaces it, which lets a test
// tell a formulated result from a plain one.
int formulate_result = 0;

// Stands in for the real response so that the tests can see whether it was requested, with which
// result and for which URL. A denial without a URL is recorded as "2 -".
int fake_formulate(policy_request *, QuorvexPolicy *, int ret, const char *url)
{
    formulated.push_back(std::to_string(ret) + " " + (url != nullptr ? url : "-"));
    return formulate_result != 0 ? formulate_result : ret;
}

// Installs the fake for the lifetime of the object and starts each case with an empty record. The
// constructor also resets formulate_result, so a test has to set that after creating this object.
class Calls {
public:
    Calls()
    {
        // Starts from the default table, so every call other than the replaced one behaves as
        // usual.
        calls_ = *policy_default_calls();
        calls_.policy_response_formulate = fake_formulate;
        policy_set_calls(&calls_);
        formulated.clear();
        formulate_result = 0;
    }
    // Must run before the member table goes away, as the installed pointer refers to it.
    ~Calls() { policy_set_calls(nullptr); }

private:
    policy_calls calls_{};
};

// A request as a front-end makes it, optionally traced.
class Request {
public:
    // The trace list is made only on demand and attached after the request is initialised;
    // untraced requests keep a null list, for which traces() returns nothing.
    Request(const char *url, const char *agent, bool traced, int type = 0)
    {
        policy_request_init_event(&req, "test", type, nullptr, url, nullptr, agent, HTTP_GET, 0, 0, nullptr, nullptr,
                                  nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        if (traced) {
            trace = traceurl_tracelist_init();
            policy_request_init_traceurl(&req, trace);
        }
    }
    ~Request()
    {
        // The request goes first, because the trace list was attached to it.
        policy_request_free(&req);
        traceurl_destroy(trace);
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // "<point> <text> <new url> <result>" per item; "-" for a missing text.
    std::vector<std::string> traces() const
    {
        std::vector<std::string> out;
        for (traceurl_item *i = trace != nullptr ? trace->head : nullptr; i != nullptr; i = i->next)
            out.push_back(std::to_string(i->source) + " " + (i->item ? i->item : "-") + " " +
                          (i->newurl ? i->newurl : "-") + " " + std::to_string(i->result));
        return out;
    }
    // -999 means the request has no URL key, which keeps it apart from the ttls set by a lookup.
    int64_t ttl() const { return req.bvn_url != nullptr ? req.bvn_url->ttl : -999; }

    policy_request req{};
    traceurl_list *trace = nullptr;
};

const char *const kRewrite = "^http://r\\.test/\\?u=(.*)$ $1";

// The results used here are -1 for no decision, 1 for allow, 2 for deny and 4 for a URL rewrite.
// Only the last three end the check and add 107 to log_cats; deny and rewrite add it to
// denied_cats as well.
TEST(ListlookupCheck, PartsActionsAndResults)
{
    struct Case {
        const char *name;
        std::vector<Entry> entries;
        const char *url;
        const char *agent;
        // Passed as the last argument of the check. When set, a denial is formulated too; a URL
        // rewrite is formulated either way.
        int respond;
        int rc;
        CategoryNumbers log_cats;
        CategoryNumbers denied_cats;
        std::vector<std::string> formulated;
    };
    // A category action lets the check continue: the second row collects 30 from the type list and
    // is then denied by the url list. Defaults wait until every part has missed, and the type
    // default wins, so 31 is added and 32 is not. An agent hit with no action still counts as a
    // match and keeps the url default deny from applying. The CR LF rewrite yields no new URL, so
    // the check moves on to the agent list, whose deny gives 2.
    const Case cases[] = {
        {"all lists null", {}, "http://a.test/", "ua", 0, -1, {}, {}, {}},
        {"type category, then url deny",
         {{URLLIST_FOR_TYPE, "policy", "T", "C", "30"}, {URLLIST_FOR_URL, "http://a.test/", "U", "D", nullptr}},
         "http://a.test/x", "ua", 0, 2, {30, 107}, {107}, {}},
        {"allow ends the check before a later deny",
         {{URLLIST_FOR_URL, "http://a.test/", "U", "A", nullptr}, {URLLIST_FOR_AGENT, "ua", "K", "D", nullptr}},
         "http://a.test/", "ua", 0, 1, {107}, {}, {}},
        {"deny with the respond flag is formulated", {{URLLIST_FOR_URL, "http://a.test/", "U", "D", nullptr}},
         "http://a.test/", "ua", 1, 2, {107}, {107}, {"2 -"}},
        {"type default beats url default",
         {{URLLIST_FOR_TYPE, "*", "N", "C", "31"}, {URLLIST_FOR_URL, "*", "N", "C", "32"}}, "http://b.test/", "ua", 0,
         -1, {31}, {}, {}},
        {"url default deny applies when nothing matched", {{URLLIST_FOR_URL, "*", "N", "D", nullptr}},
         "http://b.test/", "ua", 0, 2, {107}, {107}, {}},
        {"a set whose only list is its last one is still checked", {{URLLIST_FOR_DATA, "*", "N", "D", nullptr}},
         "http://b.test/", "ua", 0, 2, {107}, {107}, {}},
        {"a hit without an action suppresses the default",
         {{URLLIST_FOR_URL, "*", "N", "D", nullptr}, {URLLIST_FOR_AGENT, "ua", "K", "N", nullptr}}, "http://b.test/",
         "ua", 0, -1, {}, {}, {}},
        {"url rewrite gives 4 and its redirect is formulated", {{URLLIST_FOR_URL, "http://r.test/", "U", "Ru", kRewrite}},
         "http://r.test/?u=http%3A%2F%2Fx.com%2F", "ua", 0, 4, {107}, {107}, {"4 http://x.com/"}},
        {"url rewrite with the respond flag gives the formulated result",
         {{URLLIST_FOR_URL, "http://r.test/", "U", "Ru", kRewrite}}, "http://r.test/?u=http%3A%2F%2Fx.com%2F", "ua", 1,
         77, {107}, {107}, {"4 http://x.com/"}},
        {"a rewrite to CR LF rewrites nothing and the check goes on",
         {{URLLIST_FOR_URL, "http://r.test/", "U", "Ru", kRewrite}, {URLLIST_FOR_AGENT, "ua", "K", "D", nullptr}},
         "http://r.test/?u=a%0d%0aSet-Cookie:x", "ua", 0, 2, {107}, {107}, {}},
        {"a default rewrite has no effect", {{URLLIST_FOR_URL, "*", "N", "S", "b.test c.test"}}, "http://b.test/", "ua",
         0, -1, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        // Only the row expecting 77 makes the fake answer differently, which proves that the check
        // returns the formulated result and not its own 4. This has to follow the creation of
        // calls, which sets the value to 0.
        formulate_result = c.rc == 77 ? 77 : 0;
        ListSet set(c.entries);
        Request r(c.url, c.agent, false);
        QuorvexPolicy policy{};
        EXPECT_EQ(listlookup_checkurl(set.lists, &r.req, &policy, CAT_SYSTEM_LIST, TRACE_SYSTEMLIST, 0, c.respond), c.rc);
        EXPECT_EQ(category_numbers(r.req.log_cats), c.log_cats);
        EXPECT_EQ(category_numbers(r.req.denied_cats), c.denied_cats);
        EXPECT_EQ(formulated, c.formulated);
        EXPECT_STREQ(r.req.request_url, c.url);  // the check itself never changes the URL
    }
}

// Items appear in the order the parts are checked, not the order of the entries: in the category
// row the type miss comes before the url hit although the url entry was added first.
TEST(ListlookupCheck, TraceItems)
{
    struct Case {
        const char *name;
        std::vector<Entry> entries;
        const char *url;
        std::vector<std::string> traces;
    };
    // Each text is "part|action|entry", and the entry loses its trailing slash. A miss keeps the
    // part and leaves the other two empty. In the second row the url deny ends the check, so the
    // agent list is never reached and leaves no item. A default produces a second item for its
    // part, after the miss: first "18 url|| - -1", then "18 url|deny|* - 2".
    const Case cases[] = {
        {"all lists null: nothing traced", {}, "http://a.test/", {}},
        {"a miss on a part with a list, then a deny",
         {{URLLIST_FOR_URL, "http://a.test/", "U", "D", nullptr}, {URLLIST_FOR_AGENT, "zz", "K", "A", nullptr}},
         "http://a.test/x", {"18 url|deny|http://a.test - 2"}},
        {"a miss is traced with empty texts",
         {{URLLIST_FOR_URL, "http://other.test/", "U", "D", nullptr}}, "http://a.test/", {"18 url|| - -1"}},
        {"a category hit, the keyword lookup, then the default is not used",
         {{URLLIST_FOR_URL, "http://a.test/", "U", "C", "40"}, {URLLIST_FOR_TYPE, "*", "N", "D", nullptr}},
         "http://a.test/", {"18 type|| - -1", "18 url|category|http://a.test - 3", "7 - - -1"}},
        {"the default's entry is traced as *", {{URLLIST_FOR_URL, "*", "N", "D", nullptr}}, "http://b.test/",
         {"18 url|| - -1", "18 url|deny|* - 2"}},
        {"a url rewrite carries its new URL", {{URLLIST_FOR_URL, "http://r.test/", "U", "Ru", kRewrite}},
         "http://r.test/?u=http%3A%2F%2Fx.com%2F", {"18 url|regexp_replace|http://r.test http://x.com/ 4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Needed here too, so that the rewrite row reaches the fake and not the real formulation.
        Calls calls;
        ListSet set(c.entries);
        Request r(c.url, "ua", true);
        QuorvexPolicy policy{};
        listlookup_checkurl(set.lists, &r.req, &policy, CAT_SYSTEM_LIST, TRACE_SYSTEMLIST, 0, 0);
        EXPECT_EQ(r.traces(), c.traces);
    }
}

// A rewrite of the agent replaces its text: the next set matches the new text, not the old.
TEST(ListlookupCheck, AgentRewriteIsSeenByTheNextSet)
{
    // One request passes through three checks in turn, since the point is what the first one
    // leaves behind in it.
    Calls calls;
    ListSet first({{URLLIST_FOR_AGENT, "bot", "K", "S", "bot human"}});
    ListSet second({{URLLIST_FOR_AGENT, "human", "K", "D", nullptr}});
    ListSet old_text({{URLLIST_FOR_AGENT, "bot", "K", "D", nullptr}});
    Request r("http://a.test/", "mybot", false);
    QuorvexPolicy policy{};
    // Replacing bot in mybot gives myhuman, and the result stays -1 because an agent rewrite,
    // unlike a URL rewrite, doesn't decide the request.
    EXPECT_EQ(listlookup_checkurl(first.lists, &r.req, &policy, CAT_LOCAL_LIST, TRACE_LOCALLIST, 0, 0), -1);
    EXPECT_STREQ(r.req.user_agent, "myhuman");
    // The lower-case copy has to be dropped along with the old text. If it were kept, the next
    // check would still match mybot and old_text would deny.
    EXPECT_EQ(r.req.nocase_user_agent, nullptr);
    EXPECT_EQ(listlookup_checkurl(old_text.lists, &r.req, &policy, CAT_GLOBAL_LIST, TRACE_SHAREDLIST, 0, 0), -1);
    EXPECT_EQ(listlookup_checkurl(second.lists, &r.req, &policy, CAT_GLOBAL_LIST, TRACE_SHAREDLIST, 0, 0), 2);
    // The copy has been built again from the new text by the checks that needed it.
    EXPECT_STREQ(r.req.nocase_user_agent, "myhuman");
}

// The lookup returns 0 only when the URL itself was categorised, by a url entry or by the url
// list's own default. Categories from the agent, type or data list are added and set the ttl to
// -100, but the result remains 1.
TEST(ListlookupCategorySet, CategoriesTtlAndResult)
{
    struct Case {
        const char *name;
        std::vector<Entry> entries;
        const char *url;
        const char *agent;
        int rc;
        CategoryNumbers log_cats;
        int64_t ttl;  // -999: the key keeps its own
        std::vector<std::string> traces;
    };
    // Unlike the generic check, this lookup ignores entries with other actions: the deny entry is
    // traced as a miss and changes neither categories nor ttl. With defaults in both the type and
    // url lists, only 58 from the type list is added. The trace item for a default names the url
    // part even when the type or data list supplied it.
    const Case cases[] = {
        {"nothing loaded", {}, "http://a.test/", "ua", 1, {}, 0, {}},
        {"a url hit categorises", {{URLLIST_FOR_URL, "http://a.test/", "U", "C", "55"}}, "http://a.test/x", "ua", 0,
         {55}, -100, {"4 url|http://a.test - 0"}},
        {"an agent-only hit adds categories but does not categorise the URL",
         {{URLLIST_FOR_AGENT, "ovr", "K", "C", "56"}, {URLLIST_FOR_URL, "http://z.test/", "U", "C", "1"}},
         "http://a.test/", "ovr-agent", 1, {56}, -100, {"4 url| - -1", "4 agent|ovr - 0"}},
        {"the url list's own default categorises", {{URLLIST_FOR_URL, "*", "N", "C", "57"}}, "http://a.test/", "ua",
         0, {57}, -100, {"4 url| - -1", "4 url|* - 0"}},
        {"type and url defaults: the type default, not categorised",
         {{URLLIST_FOR_TYPE, "*", "N", "C", "58"}, {URLLIST_FOR_URL, "*", "N", "C", "59"}}, "http://a.test/", "ua", 1,
         {58}, -100, {"4 type| - -1", "4 url| - -1", "4 url|* - 0"}},
        {"a hit with another action adds nothing", {{URLLIST_FOR_URL, "http://a.test/", "U", "D", nullptr}},
         "http://a.test/", "ua", 1, {}, 0, {"4 url| - -1"}},
        {"a set whose only list is its last one is still looked up", {{URLLIST_FOR_DATA, "*", "N", "C", "60"}},
         "http://a.test/", "ua", 1, {60}, -100, {"4 data| - -1", "4 url|* - 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row runs without and with tracing, on new lists and a new request each time, so
        // tracing is shown not to change result, categories or ttl.
        for (bool traced : {false, true}) {
            ListSet set(c.entries);
            Request r(c.url, c.agent, traced);
            int64_t before = r.ttl();
            EXPECT_EQ(listlookup_category_set(set.lists, &r.req, URL_TTL_CATEGORY_LIST,
                                              traced ? TRACE_CATEGORYURLLIST : 0),
                      c.rc);
            EXPECT_EQ(category_numbers(r.req.log_cats), c.log_cats);
            // An expected ttl of 0 asks for the value read before the lookup; anything else, such
            // as -100, is compared as it stands.
            EXPECT_EQ(r.ttl(), c.ttl == 0 ? before : c.ttl);
            if (traced) {
                // Compared only in the traced run, because the other one has no list to read.
                EXPECT_EQ(r.traces(), c.traces);
            }
        }
    }
}

// Only the first letter counts, so Data selects the same list as D. Case matters: a small a isn't
// the agent letter and falls back to the url list, as do unknown letters, an empty text and null.
TEST(ListlookupParts, LettersChooseTheirList)
{
    struct Case {
        const char *part;
        int index;
    };
    const Case cases[] = {{"T", URLLIST_FOR_TYPE}, {"U", URLLIST_FOR_URL},   {"P", URLLIST_FOR_PROTO},
                          {"A", URLLIST_FOR_AGENT}, {"R", URLLIST_FOR_REF},  {"S", URLLIST_FOR_SRC},
                          {"D", URLLIST_FOR_DATA},  {"Data", URLLIST_FOR_DATA}, {"a", URLLIST_FOR_URL},
                          {"x", URLLIST_FOR_URL},   {"", URLLIST_FOR_URL},   {nullptr, URLLIST_FOR_URL}};
    for (const Case &c : cases)
        EXPECT_EQ(listlookup_part_index(c.part), c.index) << (c.part ? c.part : "(null)");
}

// A name is accepted when it is the list name, an underscore, digits, another underscore, any text
// and .dat at the very end. The text may be empty, as in masterlist_22_.dat, but the second
// underscore may not be missing, so masterlist_1.dat is refused. The whole name has to fit, which
// rules out a leading x and a trailing .tmp.
TEST(ListlookupFilter, AcceptsOnlyNumberedFilesOfTheList)
{
    struct Case {
        const char *name;
        int accepted;
    };
    const Case cases[] = {{"masterlist_1_a.dat", 1},  {"masterlist_22_.dat", 1}, {"masterlist.dat", 0},
                          {"masterlist_a_b.dat", 0},  {"masterlist_1_a.dat.tmp", 0}, {"xmasterlist_1_a.dat", 0},
                          {"masterlist_1.dat", 0},    {"preemptivelist_1_a.dat", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(listlookup_filter_match(c.name, "masterlist", "unused"), c.accepted) << c.name;
}

}  // namespace
