// Decision procedure: the category rule, the order of the checks and which of them end a pass,
// the deny-page passes and their bound, reverse-DNS name passes, embedded-URL re-runs, captured
// DNS names, the fast path and the portal redirect, each seen through the scripted neighbours,
// the request's trace and the recorded request-log entries. Every request is freed in its case.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "lookup.h"
#include "policy_fakes.h"
#include "url_keys.h"

using qxtest::CategoryNumbers;
using qxtest::DecisionRequest;
using qxtest::PolicyWorld;
using qxtest::RecordedEntry;

namespace {

// An ordinary plain URL for the outer request. Cases compare it with the logged or stored URL, so
// the exact text, final slash included, matters.
const char kUrl[] = "http://example.com/";
const char kDenyUrl[] = "http://deny.test/block?u=1";

// Keeps the order in which the entries were logged, so a single vector comparison checks both how
// many passes were logged and which came first.
std::vector<int> statuses(const std::vector<RecordedEntry> &entries)
{
    std::vector<int> out;
    for (const RecordedEntry &e : entries)
        out.push_back(e.status);
    return out;
}

TEST(PolicyDecision, NoActivePolicyAllowsUnlogged)
{
    PolicyWorld world;
    // Cleared after the world is built. With no configuration the answer 1 comes before any
    // scripted check is called, hence the empty call order as well as the empty log.
    configmanager_set(nullptr);
    DecisionRequest r(kUrl);
    EXPECT_EQ(policy_request_process(&r.req), 1);
    EXPECT_TRUE(world.fakes.order.empty());
    EXPECT_TRUE(PolicyWorld::entries().empty());
}

TEST(PolicyDecision, UnidentifiedRequestIsDeniedWith101)
{
    PolicyWorld world;
    // Without a default group the request belongs to nobody. The denial comes before the category
    // walk, which is why the last expectation finds no lookup call.
    world.policy.defaultGroup = nullptr;
    DecisionRequest r(kUrl);
    r.trace();
    EXPECT_EQ(policy_request_process(&r.req), 2);
    EXPECT_EQ(r.denied_cats(), CategoryNumbers({101}));
    auto items = r.items(TRACE_VALIDPOLICY);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].result, 2);
    auto entries = PolicyWorld::entries();
    ASSERT_EQ(entries.size(), 1u);
    // The log status is not the return value: a denied request returns 2 and is logged as 1, while
    // an allowed one returns 1 and is logged as 0.
    EXPECT_EQ(entries[0].status, 1);
    EXPECT_EQ(entries[0].catstr, "101");
    EXPECT_FALSE(world.fakes.called("lookup"));
}

// One row of the rule: the policy's mode and its categories against a request whose categories are
// 5 and 17, then the answer and the categories left in the request's denied set.
struct RuleCase {
    int default_deny;
    CategoryNumbers policy_cats;
    int expected;
    CategoryNumbers denied;
};

TEST(PolicyDecision, CategoryRuleTable)
{
    // Mode 2 denies on a match and names just the matches, so {5} gives 2 with 5 while {7} allows.
    // Mode 1 denies when nothing matches, and then names all the request's categories, 5 and 17.
    // Mode 0 allows even on a match, yet the matched 5 still lands in the denied set.
    const RuleCase cases[] = {
        {2, {5}, 2, {5}},
        {2, {7}, 1, {}},
        {1, {7}, 2, {5, 17}},
        {0, {5}, 1, {5}},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.default_deny);
        PolicyWorld world;
        world.rule(c.default_deny, c.policy_cats);
        world.fakes.script.lookup_cats = {5, 17};
        DecisionRequest r(kUrl);
        r.trace();
        EXPECT_EQ(policy_request_process(&r.req), c.expected);
        EXPECT_EQ(r.denied_cats(), c.denied);
        auto items = r.items(TRACE_POLICY);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].result, c.expected);
        EXPECT_EQ(items[0].cats, CategoryNumbers({5, 17}));
        auto entries = PolicyWorld::entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].status, c.expected == 2 ? 1 : 0);
        EXPECT_EQ(entries[0].all_catstr, "5,17");
        // The logged category string follows the decision, not the denied set. A mode 2 denial
        // logs "5" and a mode 1 denial "5,17"; an allowed request logs "5,17", also in mode 0
        // where the denied set holds 5.
        EXPECT_EQ(entries[0].catstr, c.expected == 2 ? (c.default_deny == 2 ? "5" : "5,17") : "5,17");
        EXPECT_EQ(entries[0].group, "g1");
        EXPECT_EQ(entries[0].policy, "p1");
    }
}

// The built walk answering from the category cache, as a loaded name-service protocol list
// lets it for http.
TEST(PolicyDecision, CategoryRuleOnARealCacheHit)
{
    qxtest::TempDir dir;
    ASSERT_EQ(cache_init(CACHE_MIN_SIZE, dir.file("memcache.dat").c_str(), CACHE_LOOKUP_EXPIRED), 0);
    configuration *conf = config_configuration_create();
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(lookup_config_initialize(1, conf, nullptr, nullptr), 0);
    config_configuration_free(conf);
    // A copy of the default calls, so that a single step of the walk is replaced and the rest
    // stays real. It is static because lookup_set_calls is handed its address, which has to stay
    // valid while the walk runs.
    static lookup_calls walk = *lookup_default_calls();
    walk.protocolbvnlist_lookup = [](policy_request *, QuorvexPolicy *) { return 0; };
    lookup_set_calls(&walk);
    {
        auto key = qxtest::make_url_key("http://example.com", {5, 17}, 3600, 1);
        ASSERT_EQ(cache_insert(key.get()), 0);
        PolicyWorld world;
        world.rule(2, {5});
        // Sends the lookup through the built walk instead of answering from lookup_cats, so the 5
        // and 17 seen below can come from the cache entry alone.
        world.fakes.script.real_lookup = true;
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_request_process(&r.req), 2);
        EXPECT_EQ(r.log_cats(), CategoryNumbers({5, 17}));
        EXPECT_EQ(r.denied_cats(), CategoryNumbers({5}));
        auto entries = PolicyWorld::entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].catstr, "5");
    }
    // Undone in reverse: the replaced calls go first, then the lookup configuration, and last the
    // cache that the walk read from.
    lookup_set_calls(nullptr);
    lookup_config_terminate(1, nullptr);
    cache_kill();
}

TEST(PolicyDecision, EmptyCategoriesFromTheWalkAreReported)
{
    PolicyWorld world;
    // No lookup_cats are scripted, so the walk succeeds with nothing to show. That is reported on
    // stderr but is no reason to deny: the answer stays 1.
    DecisionRequest r(kUrl);
    qxtest::StderrCapture err;
    EXPECT_EQ(policy_request_process(&r.req), 1);
    EXPECT_NE(err.text().find("policy_checkurl: empty category information returned from lookup_url "
                              "(url=http://example.com/).\n"),
              std::string::npos)
        << err.text();
}

// The names the scripted neighbours record, in the order of a pass that nothing cuts short.
// ADecidingCheckEndsThePass takes its expected prefixes from this list, so a check that moves in
// the procedure has to move here too.
const std::vector<std::string> kFullOrder = {
    "groupclient", "timesegment", "checkcats", "eventtype", "action", "bypass",     "database",
    "iwf",         "clfd",        "ctiru",     "system",    "disable", "disable_policy", "safesearch",
    "local",       "shared",      "lookup",    "mapping",   "formulate", "embedded",
};

TEST(PolicyDecision, ChecksRunInOrderForAnIdentifiedAllowedRequest)
{
    PolicyWorld world;
    // Category 17 is given so that the walk does not come back empty. No rule is set against it,
    // so the pass runs through to the embedded-URL check.
    world.fakes.script.lookup_cats = {17};
    DecisionRequest r(kUrl);
    EXPECT_EQ(policy_request_process(&r.req), 1);
    EXPECT_EQ(world.fakes.order, kFullOrder);
}

// One check that decides, and what must follow from it. The tail lists calls made after the
// deciding check, which shows whether that check's answer still goes through the formulate step.
struct DecidingCase {
    const char *check;
    int answer;  // what the check returns (the database check: non-zero = failed)
    int expected;
    std::vector<std::string> tail;  // calls after the check
    uint32_t category;               // added by the decision (0: none)
    // True when the decision replaces the request's URL with "-", so that the address itself does
    // not stay in the request.
    bool hidden;
};

TEST(PolicyDecision, ADecidingCheckEndsThePass)
{
    // Rows with an empty tail end at once with the check's own answer, as "shared" does with 4. Of
    // the others, the allowing ones still look for embedded URLs while the denials stop at
    // formulate. The database row shows a failure, 1, turned into a denial, 2, with category 109.
    const DecidingCase cases[] = {
        {"eventtype", 2, 2, {"formulate"}, 0, false},
        {"action", 2, 2, {}, 0, false},
        {"bypass", 1, 1, {"embedded"}, 0, false},
        {"database", 1, 2, {"formulate"}, 109, false},
        {"iwf", 2, 2, {"formulate"}, 108, true},
        {"clfd", 2, 2, {"formulate"}, 110, true},
        {"ctiru", 2, 2, {"formulate"}, 111, true},
        {"system", 2, 2, {}, 0, false},
        {"disable", 1, 1, {"formulate", "embedded"}, 103, false},
        {"disable_policy", 1, 1, {"formulate", "embedded"}, 103, false},
        {"safesearch", 2, 2, {}, 0, false},
        {"local", 2, 2, {"formulate"}, 0, false},
        {"shared", 4, 4, {}, 0, false},
    };
    for (const DecidingCase &c : cases) {
        SCOPED_TRACE(c.check);
        PolicyWorld world;
        world.fakes.script.results[c.check] = c.answer;
        world.fakes.script.lookup_cats = {17};
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_request_process(&r.req), c.expected);
        std::vector<std::string> expected;
        for (const std::string &name : kFullOrder) {
            // The name is added before the comparison, so the deciding check is itself part of the
            // prefix. For "iwf" the expected calls are groupclient up to database, then iwf, then
            // the tail formulate; lookup and mapping must not appear.
            expected.push_back(name);
            if (name == c.check)
                break;
        }
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(world.fakes.order, expected);
        if (c.category != 0) {
            // The category must be in the logged set and be the single one in the denied set. That
            // holds for the "disable" rows as well, where 103 is set although the request is
            // allowed.
            EXPECT_EQ(category_has_number(r.req.log_cats, c.category), CATEGORY_PRESENT);
            EXPECT_EQ(r.denied_cats(), CategoryNumbers({c.category}));
        }
        EXPECT_EQ(std::string(r.req.request_url), c.hidden ? "-" : kUrl);
    }
}

TEST(PolicyDecision, EventTypeDecisionIsFormulatedOnceWithoutDenyPagePass)
{
    PolicyWorld world;
    // The request asks for a deny page by URL and gets one, yet that URL is not decided in its
    // turn: one event check, one formulate and one log entry. Compare
    // AllowedDenyPageUrlRestoresTheFirstPass, where a denial by the category rule does start a
    // second pass.
    world.fakes.script.results["eventtype"] = 2;
    world.fakes.script.deny_url = kDenyUrl;
    DecisionRequest r(kUrl, DENYPAGE_RESPONSE_HTTP_URL);
    EXPECT_EQ(policy_request_process(&r.req), 2);
    EXPECT_EQ(world.fakes.count("formulate"), 1);
    EXPECT_EQ(world.fakes.count("eventtype"), 1);
    EXPECT_EQ(PolicyWorld::entries().size(), 1u);
    EXPECT_STREQ(r.response, kDenyUrl);
}

// Formulates an allow for deny-page URLs, as the filter-bypass list does for the deny host.
int bypass_deny_host(policy_request *request)
{
    // 17 is the length of the prefix, so the path and query do not matter. The answer -1 means no
    // decision, which lets the first pass on the original URL go on to the category rule.
    if (strncmp(request->request_url, "http://deny.test/", 17) != 0)
        return -1;
    // Formulated through the current call table, so the call goes to whichever neighbours are
    // installed. It overwrites the outcome of the first pass, which the callers then expect to see
    // put back.
    return policy_current_calls()->policy_response_formulate(request, nullptr, 1, nullptr);
}

TEST(PolicyDecision, AllowedDenyPageUrlRestoresTheFirstPass)
{
    PolicyWorld world;
    world.rule(2, {5});
    world.fakes.script.lookup_cats = {5, 17};
    world.fakes.script.deny_url = kDenyUrl;
    world.fakes.script.bypass = bypass_deny_host;
    DecisionRequest r(kUrl, DENYPAGE_RESPONSE_HTTP_URL);
    r.trace();
    // The first pass denies on category 5 and yields the deny URL; the second decides that URL and
    // allows it. The caller must still get the first answer: result 2, the deny URL as response,
    // and categories 5 and 17.
    EXPECT_EQ(policy_request_process(&r.req), 2);
    EXPECT_STREQ(r.response, kDenyUrl);
    EXPECT_EQ(r.log_cats(), CategoryNumbers({5, 17}));
    auto items = r.items(TRACE_RESPONSE);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].newurl, kDenyUrl);
    auto entries = PolicyWorld::entries();
    // Both passes are logged in the order they ran: the denial of the original URL as 1, then the
    // allowed deny page as 0.
    EXPECT_EQ(statuses(entries), std::vector<int>({1, 0}));
}

// The first pass's answer is kept in a fixed room of 2047 characters while the deny page URL
// is decided; a longer one is kept on the heap. The deny page URL being decided lies in the
// request's own URL room when it fits there. Either way an allowed deny page URL gives the
// first answer back whole.
TEST(PolicyDecision, AllowedDenyPageUrlRestoresLongAnswersWhole)
{
    // Lengths on both sides of each limit: the last that fits the URL room and the first that does
    // not, then 2047 and 2048 around the fixed room, and 6000 well past both.
    for (size_t length : {size_t{POLICY_REQUEST_URL_ROOM - 1}, size_t{POLICY_REQUEST_URL_ROOM}, size_t{2047},
                          size_t{2048}, size_t{6000}}) {
        SCOPED_TRACE(length);
        const std::string head = "http://deny.test/block?u=";
        // Padded so that the whole URL has exactly the wanted length: the head is 25 characters,
        // so 2047 takes 2022 of "x". A length below 25 would make the unsigned subtraction wrap.
        const std::string deny_url = head + std::string(length - head.size(), 'x');
        PolicyWorld world;
        world.rule(2, {5});
        world.fakes.script.lookup_cats = {5, 17};
        world.fakes.script.deny_url = deny_url;
        world.fakes.script.bypass = bypass_deny_host;
        DecisionRequest r(kUrl, DENYPAGE_RESPONSE_HTTP_URL);
        // Larger than the longest URL, so the buffer itself does not cut the answer. The non-zero
        // filling makes a lost terminator show up as extra characters in the comparison.
        std::vector<char> response(8192, '\x55');
        response[0] = '\0';
        r.req.response_buffer = response.data();
        r.req.response_buffer_size = static_cast<int>(response.size());
        EXPECT_EQ(policy_request_process(&r.req), 2);
        EXPECT_EQ(std::string(response.data()), deny_url);
        EXPECT_EQ(r.log_cats(), CategoryNumbers({5, 17}));
        // One event check for the original URL and one for the deny page: proof that the second
        // pass ran and the answer was really restored, not merely left alone.
        EXPECT_EQ(world.fakes.count("eventtype"), 2);
    }
}

TEST(PolicyDecision, DenyPagePassesAreBounded)
{
    struct Case {
        int max;
        bool group;
        size_t passes;
        const char *warning;
    };
    // The limit counts passes after the first, so a maximum of 3 gives 4 passes and 0 gives just
    // the first. With 0 the warning is still written, and it already names the deny URL as the one
    // that would have been next.
    const Case cases[] = {
        {0, true, 1,
         "WARNING: Hit policy_process_deny_loop_max of 0 while processing request for url "
         "http://deny.test/block?u=1 in group g1\n"},
        {3, true, 4,
         "WARNING: Hit policy_process_deny_loop_max of 3 while processing request for url "
         "http://deny.test/block?u=1 in group g1\n"},
        {3, false, 4,
         "WARNING: Hit policy_process_deny_loop_max of 3 while processing request for url "
         "http://deny.test/block?u=1 in group (none)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max);
        PolicyWorld world;
        // A request without a group is denied as well, so it goes round the same number of times;
        // the warning then has "(none)" in place of a group name.
        if (!c.group)
            world.policy.defaultGroup = nullptr;
        policy_config.policy_process_deny_loop_max = c.max;
        world.rule(2, {5});
        world.fakes.script.lookup_cats = {5, 17};
        // No bypass is scripted for the deny host, so the deny URL is denied like the original and
        // leads to itself again. Only the limit ends the loop.
        world.fakes.script.deny_url = kDenyUrl;
        DecisionRequest r(kUrl, DENYPAGE_RESPONSE_HTTP_URL);
        std::string err;
        {
            // The text is copied out before the capture goes out of scope, so the checks below run
            // with stderr back to normal.
            qxtest::StderrCapture capture;
            EXPECT_EQ(policy_request_process(&r.req), 2);
            err = capture.text();
        }
        EXPECT_EQ(world.fakes.count("eventtype"), static_cast<int>(c.passes));
        EXPECT_EQ(PolicyWorld::entries().size(), c.passes);
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        EXPECT_STREQ(r.response, kDenyUrl);
    }
}

TEST(PolicyDecision, EmptyResponseTextRunsNoDenyPagePass)
{
    PolicyWorld world;
    world.rule(2, {5});
    // No deny_url is scripted, so the denial leaves the response text empty. There is no URL to
    // decide, and the pass count stays at one although the request asks for a URL response.
    world.fakes.script.lookup_cats = {5};
    DecisionRequest r(kUrl, DENYPAGE_RESPONSE_HTTP_URL);
    EXPECT_EQ(policy_request_process(&r.req), 2);
    EXPECT_EQ(world.fakes.count("eventtype"), 1);
}

// ---- reverse-DNS names of an address URL ----

int bypass_deny_a(policy_request *request)
{
    if (strstr(request->request_url, "a.example") == nullptr)
        return -1;
    return policy_current_calls()->policy_response_formulate(request, nullptr, 2, nullptr);
}

int bypass_the_address(policy_request *request)
{
    // An exact comparison, so it decides the pass on the address and leaves the URLs made from
    // names alone.
    if (strcmp(request->request_url, "http://10.0.0.1/") != 0)
        return -1;
    category_add_number(request->log_cats, CAT_FILTER_BYPASS_LIST);
    return policy_current_calls()->policy_response_formulate(request, nullptr, 1, nullptr);
}

TEST(PolicyDecision, ReverseDnsNamesAreDecidedInTurn)
{
    // The counters belong to the process and other cases raise them too. The sums are therefore
    // compared with their values before the call, and the high-water marks below merely with a
    // lower bound.
    const uint64_t ips = policy_stats.rdnsIPs.load();
    const uint64_t recognized = policy_stats.rdnsRecognizedIPs.load();
    PolicyWorld world;
    world.fakes.script.lookup_cats = {17};
    world.fakes.script.rdns_names = {"Sa.example", "Sb.example"};
    DecisionRequest r("http://10.0.0.1/");
    r.trace();
    EXPECT_EQ(policy_request_process(&r.req), 1);
    // The lists-only pass on the address decides nothing and logs nothing.
    EXPECT_EQ(world.fakes.count("eventtype"), 3);
    // Three event checks but two lookups: the pass on the address stops before the category walk,
    // and the two names go through it.
    EXPECT_EQ(world.fakes.count("lookup"), 2);
    auto names = r.items(TRACE_RDNS);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].newurl, "http://a.example/");
    EXPECT_EQ(names[1].newurl, "http://b.example/");
    auto entries = PolicyWorld::entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].url, "http://a.example/");
    EXPECT_EQ(entries[1].url, "http://b.example/");
    EXPECT_EQ(policy_stats.rdnsIPs.load(), ips + 1);
    EXPECT_EQ(policy_stats.rdnsRecognizedIPs.load(), recognized + 1);
    EXPECT_GE(policy_stats.rdnsBiggestIP.load(), 2u);
    EXPECT_GE(policy_stats.rdnsMostLooped.load(), 2u);
}

TEST(PolicyDecision, ReverseDnsPassesEndEarly)
{
    // name_passes counts the traced names, whereas event_checks also counts a pass on the address
    // itself. The difference between them tells whether the address was checked.
    struct Case {
        const char *name;
        int (*bypass)(policy_request *);
        int run_original_ip;
        std::vector<std::string> names;
        int expected;
        size_t name_passes;
        int event_checks;
        size_t entries;
    };
    // A denial of a.example ends the search: address plus one name make 2 event checks, and
    // b.example is not tried. An address on the bypass list is allowed before any name. Without
    // the address pass the two names make both checks. With no names the address is decided as an
    // ordinary URL, with one check and one entry.
    const Case cases[] = {
        {"first name denied", bypass_deny_a, 1, {"Sa.example", "Sb.example"}, 2, 1, 2, 1},
        {"address on the bypass list", bypass_the_address, 1, {"Sa.example", "Sb.example"}, 1, 0, 1, 1},
        {"no pass on the address", nullptr, 0, {"Sa.example", "Sb.example"}, 1, 2, 2, 2},
        {"no names", nullptr, 1, {}, 1, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyWorld world;
        policy_config.policy_rdns_run_original_ip = c.run_original_ip;
        world.fakes.script.lookup_cats = {17};
        world.fakes.script.rdns_names = c.names;
        if (c.bypass != nullptr)
            world.fakes.script.bypass = c.bypass;
        DecisionRequest r("http://10.0.0.1/");
        r.trace();
        EXPECT_EQ(policy_request_process(&r.req), c.expected);
        EXPECT_EQ(r.items(TRACE_RDNS).size(), c.name_passes);
        EXPECT_EQ(world.fakes.count("eventtype"), c.event_checks);
        EXPECT_EQ(PolicyWorld::entries().size(), c.entries);
    }
}

TEST(PolicyDecision, CapturedDnsNameAllowedWithoutFiltering)
{
    PolicyWorld world;
    policy_config.policy_rdns_dnscapt_filter = 0;
    DecisionRequest r("dns://a.example/?a=10.0.0.1:60");
    r.trace();
    EXPECT_EQ(policy_request_process(&r.req), 1);
    EXPECT_EQ(r.log_cats(), CategoryNumbers({45}));
    auto items = r.items(TRACE_STOPDNSPROCESS);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].result, 1);
    EXPECT_EQ(PolicyWorld::entries().size(), 1u);
    EXPECT_FALSE(world.fakes.called("eventtype"));
}

TEST(PolicyDecision, FastPathDecidesOnListsOnly)
{
    {
        PolicyWorld world;
        policy_config.policy_fastpath = 1;
        // On the full path a missing group means a denial with 101. The fast path does not ask for
        // a group at all, so the request is allowed and logged with "-" as its group.
        world.policy.defaultGroup = nullptr;
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_request_process(&r.req), 1);
        EXPECT_FALSE(world.fakes.called("groupclient"));
        EXPECT_FALSE(world.fakes.called("lookup"));
        auto entries = PolicyWorld::entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].group, "-");
    }
    {
        PolicyWorld world;
        policy_config.policy_fastpath = 1;
        world.policy.defaultGroup = nullptr;
        // Block lists still decide on the fast path, group or no group.
        world.fakes.script.results["iwf"] = 2;
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_request_process(&r.req), 2);
        auto entries = PolicyWorld::entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].url, "-");
        char text[QXNET_IPV6_TEXT_SIZE];
        // A hit on this list hides the destination address in the log entry as well as the URL.
        EXPECT_STREQ(qxnet_ntop(&entries[0].dstip, text, sizeof(text)), "255.255.255.255");
        EXPECT_EQ(entries[0].catstr, "108");
    }
}

TEST(PolicyDecision, PortalRedirect)
{
    struct Case {
        const char *name;
        _method_t method;
        bool origin;
        int expected;
        bool redirected;
    };
    // All three requests meet the denying rule on category 5. The GET stays denied but is sent to
    // the portal; the one with an Origin header is let through with 1 and no redirect; the POST is
    // plainly denied.
    const Case cases[] = {
        {"denied GET", HTTP_GET, false, 2, true},
        {"Origin allowed", HTTP_GET, true, 1, false},
        {"POST without POST flags", HTTP_POST, false, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyWorld world;
        policy_config.policy_auth_redirect_enabled = 1;
        policy_config.policy_auth_redirect_all_groups = 1;
        policy_config.policy_auth_redirect_allow_origin = 1;
        world.rule(2, {5});
        world.fakes.script.lookup_cats = {5};
        DecisionRequest r(kUrl);
        r.req.http_method = c.method;
        if (c.origin)
            r.req.origin = strdup("http://o.example");
        EXPECT_EQ(policy_request_process(&r.req), c.expected);
        if (c.redirected) {
            ASSERT_EQ(world.fakes.script.auth_redirects.size(), 1u);
            EXPECT_EQ(world.fakes.script.auth_redirects[0], std::vector<int>({2, 0}));
            // The category marks requests that were redirected. The other rows check that it is
            // absent, so an allowed Origin request is not logged as a redirect.
            EXPECT_EQ(category_has_number(r.req.log_cats, CAT_AUTH_REDIRECT), CATEGORY_PRESENT);
        } else {
            EXPECT_TRUE(world.fakes.script.auth_redirects.empty());
            EXPECT_EQ(category_has_number(r.req.log_cats, CAT_AUTH_REDIRECT), CATEGORY_ABSENT);
        }
        EXPECT_EQ(PolicyWorld::entries().size(), 1u);
    }
}

TEST(PolicyDecision, EmbeddedUrlIsDecidedAgain)
{
    PolicyWorld world;
    world.fakes.script.lookup_cats = {17};
    world.fakes.script.embedded = {"http://inner.example/"};
    DecisionRequest r(kUrl);
    r.trace();
    EXPECT_EQ(policy_request_process(&r.req), 1);
    auto items = r.items(TRACE_EMBEDDEDLIST);
    // The check is asked twice: the first time it hands over the inner URL with 0, and after the
    // re-run it has no more and answers -1, which ends the loop.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].result, 0);
    EXPECT_EQ(items[0].newurl, "http://inner.example/");
    EXPECT_EQ(items[1].result, -1);
    auto entries = PolicyWorld::entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].url, "http://inner.example/");
    // The re-run works on the inner URL, but the outer one must survive as the original URL of the
    // request.
    EXPECT_STREQ(r.req.request_url_original, kUrl);
}

// A scheme-relative inner URL is decided as a URL of the outer one's scheme: with "http:" put in
// front of it, as a malformed URL is mended, its host would be empty and nothing would match it.
TEST(PolicyDecision, SchemeRelativeEmbeddedUrlTakesTheOuterScheme)
{
    struct Case {
        const char *outer;
        // Handed out one at a time by the scripted embedded check, whatever the outer URL's query
        // says.
        std::vector<std::string> inner;
        std::vector<std::string> decided;  // the URLs of the re-runs' log entries
        const char *host;                  // the last one's host
    };
    const Case cases[] = {
        {"http://example.com/?u=//inner.example/x", {"//inner.example/x"}, {"http://inner.example/x"}, "inner.example"},
        {"https://example.com/?u=//inner.example/x", {"//inner.example/x"}, {"https://inner.example/x"},
         "inner.example"},
        {"HTTPS://example.com/?u=//inner.example/", {"//inner.example/"}, {"https://inner.example/"}, "inner.example"},
        {"https://example.com/?u=//a.example/", {"//a.example/", "//b.example/"},
         {"https://a.example/", "https://b.example/"}, "b.example"},
        {"http://example.com/?u=inner.example", {"inner.example/"}, {"http://inner.example/"}, "inner.example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.outer);
        PolicyWorld world;
        world.fakes.script.lookup_cats = {17};
        world.fakes.script.embedded = c.inner;
        DecisionRequest r(c.outer);
        EXPECT_EQ(policy_request_process(&r.req), 1);
        auto entries = PolicyWorld::entries();
        // One entry more than the re-runs: entry 0 belongs to the outer URL, so re-run i is found
        // at i + 1.
        ASSERT_EQ(entries.size(), c.decided.size() + 1);
        for (size_t i = 0; i < c.decided.size(); i++)
            EXPECT_EQ(entries[i + 1].url, c.decided[i]);
        ASSERT_NE(r.req.exploded_url, nullptr);
        // The host is given as a pointer and a length, so the string is built from both and does
        // not count on a terminator after the host.
        EXPECT_EQ(std::string(r.req.exploded_url->host, static_cast<size_t>(r.req.exploded_url->host_length)), c.host);
    }
}

TEST(PolicyDecision, EmbeddedUrlReRunsAreBoundedAndTheCutIsLogged)
{
    for (bool forever : {true, false}) {
        SCOPED_TRACE(forever);
        PolicyWorld world;
        world.fakes.script.lookup_cats = {17};
        world.fakes.script.embedded_forever = forever;
        world.fakes.script.embedded = {"http://inner.example/"};
        DecisionRequest r(kUrl);
        r.trace();
        std::string err;
        {
            qxtest::StderrCapture capture;
            EXPECT_EQ(policy_request_process(&r.req), 1);
            err = capture.text();
        }
        const size_t reruns = forever ? POLICY_EMBEDDED_LOOP_MAX : 1;
        // At the limit the check is not asked again after the last re-run, so 8 re-runs mean 8
        // calls. When the URLs run out by themselves, one more call is needed to find that out: 1
        // re-run, 2 calls.
        EXPECT_EQ(world.fakes.count("embedded"), static_cast<int>(forever ? reruns : reruns + 1));
        EXPECT_EQ(r.items(TRACE_EMBEDDEDLIST).size(), forever ? reruns : reruns + 1);
        EXPECT_EQ(PolicyWorld::entries().size(), reruns + 1);
        // The message names the outer URL, not the inner one being decided when the loop was cut.
        // Its 8 is POLICY_EMBEDDED_LOOP_MAX written out, so the two must change together.
        const std::string cut = "WARNING: Hit the embedded URL limit of 8 while processing request for url "
                                "http://example.com/ in group g1\n";
        EXPECT_EQ(err.find(cut) != std::string::npos, forever) << err;
    }
}

TEST(PolicyDecision, FailedLogDeniesUnlessBypassed)
{
    struct Case {
        bool bypassed;
        int expected;
        CategoryNumbers denied;
    };
    // A request that would be allowed is denied with 106 when its log entry cannot be written.
    // Category 102 among the looked-up ones exempts it, and the denied set then stays empty.
    for (const Case &c : {Case{false, 2, {106}}, Case{true, 1, {}}}) {
        SCOPED_TRACE(c.bypassed);
        PolicyWorld world;
        world.fakes.script.lookup_cats = c.bypassed ? CategoryNumbers{17, 102} : CategoryNumbers{17};
        world.fakes.script.log_result = -1;
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_request_process(&r.req), c.expected);
        EXPECT_EQ(r.denied_cats(), c.denied);
    }
}

// Many request threads raise the high-water counters at once: none of their raises is lost.
TEST(PolicyDecision, ThreadStatsHighWaterKeepsTheLargestRaise)
{
    std::atomic<uint64_t> counter{0};
    constexpr int kThreads = 8;
    constexpr uint64_t kPerThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&counter, t] {
            // The values interleave between threads and no two are equal: thread t raises to t, t
            // + 8, t + 16 and so on. Together they cover 0 to 159999.
            for (uint64_t i = 0; i < kPerThread; i++)
                policy_stats_raise(&counter, i * kThreads + static_cast<uint64_t>(t));
        });
    for (std::thread &t : threads)
        t.join();
    // The largest value is the last one of thread 7: 19999 * 8 + 7 = 159999. A raise that
    // overwrote a larger value from another thread could leave less.
    EXPECT_EQ(counter.load(), (kPerThread - 1) * kThreads + kThreads - 1);
    // A raise below the present mark must leave it unchanged.
    policy_stats_raise(&counter, 3);
    EXPECT_EQ(counter.load(), (kPerThread - 1) * kThreads + kThreads - 1);
}


// Block lists are traced when they hold entries: every pass on the full path, hits only on the
// fast path.
TEST(PolicyDecision, BlockListTraces)
{
    struct Case {
        int fastpath;
        int iwf;
        std::vector<int> iwf_results;  // trace results of the IWF list
        int expected;
    };
    // A miss, -1, is traced on the full path but leaves nothing on the fast path; a hit, 2, is
    // traced on both.
    const Case cases[] = {
        {0, -1, {-1}, 1},
        {0, 2, {2}, 2},
        {1, -1, {}, 1},
        {1, 2, {2}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fastpath * 10 + c.iwf);
        PolicyWorld world;
        policy_config.policy_fastpath = c.fastpath;
        world.fakes.script.results["iwf"] = c.iwf;
        // Marks the IWF list as holding entries. The CLFD list gets no such mark, which is why it
        // is expected to leave no trace.
        world.fakes.script.results["iwf_not_empty"] = 1;
        world.fakes.script.lookup_cats = {17};
        DecisionRequest r(kUrl);
        r.trace();
        EXPECT_EQ(policy_request_process(&r.req), c.expected);
        std::vector<int> results;
        for (const auto &item : r.items(TRACE_IWFLIST))
            results.push_back(item.result);
        EXPECT_EQ(results, c.iwf_results);
        // Lists without entries leave no item.
        EXPECT_TRUE(r.items(TRACE_CLFDLIST).empty());
        // The database check belongs to the full path and runs before the block lists, so it is
        // traced there even when the IWF list then denies.
        EXPECT_EQ(r.items(TRACE_WEBDBCHECK).size(), c.fastpath ? 0u : 1u);
    }
}


// No name may be tried (policy_rdns_max_loops 0) while the address pass is skipped: the address
// still gets one full pass, so the request is decided and logged.
TEST(PolicyDecision, ReverseDnsWithoutNamePassesStillDecides)
{
    PolicyWorld world;
    policy_config.policy_rdns_max_loops = 0;
    policy_config.policy_rdns_run_original_ip = 0;
    world.fakes.script.lookup_cats = {17};
    world.fakes.script.rdns_names = {"Sa.example"};
    DecisionRequest r("http://10.0.0.1/");
    EXPECT_EQ(policy_request_process(&r.req), 1);
    // A lookup shows that this was a full pass: the lists-only pass on an address ends before the
    // category walk and would log nothing.
    EXPECT_EQ(world.fakes.count("lookup"), 1);
    EXPECT_EQ(PolicyWorld::entries().size(), 1u);
}

}  // namespace
