// Categorisation walk: its start-up settings and dump, the order of sources for one URL (lists,
// category cache, read plug-in), the host-name and parent-path fallbacks, the counters and the
// tracing twin. The lists and the read plug-in are recording fakes; the cache is the real one.
#include "lookup.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "cache.h"
#include "config.h"
#include "entry_expiry.h"
#include "keywordlist.h"
#include "extlist.h"
#include "lookup_fakes.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "traceurl.h"
#include "url_keys.h"
#include "urllist.h"

using qxtest::CategoryNumbers;
using qxtest::FakeNeighbours;
using qxtest::List;
using qxtest::ListHit;
using qxtest::ServiceAnswer;
using qxtest::category_numbers;

namespace {

// Tests that compare ttls exactly pass this instant to ClockGuard. Without a fixed clock, a second
// passing between storing an entry and reading it back would turn an expected 3600 into 3599.
constexpr time_t kNow = 1700000000;

// The nine counters, in their declared order.
using Counts = std::array<unsigned long, 9>;
// The enumerators are indexes into Counts, so their order has to match the list in read_counts().
// Moving one without the other still compiles, but the cases would then check the wrong counter.
enum Counter { Lookup, CatUrl, Master, Cache, NewUrl, Category, PreOnly, PreCache, PreCategory };

// The counters are loaded one after another, not as one snapshot. A pair of readings is only
// meaningful when no other walk runs between them.
Counts read_counts()
{
    return {lookup_stats.qxdCategoryLookup.load(),
            lookup_stats.qxdCategoryLookupCategoryURLList.load(),
            lookup_stats.qxdCategoryLookupMasterlist.load(),
            lookup_stats.qxdCategoryLookupBVNCache.load(),
            lookup_stats.qxdCategoryLookupBVNNewURL.load(),
            lookup_stats.qxdCategoryLookupBVNCategory.load(),
            lookup_stats.qxdCategoryLookupPreemptiveListOnly.load(),
            lookup_stats.qxdCategoryLookupPreemptiveListBVNCache.load(),
            lookup_stats.qxdCategoryLookupPreemptiveListBVNCategory.load()};
}

// The subtraction is unsigned, so a counter reset between the two readings would wrap to a huge
// value. Starting the module zeroes the counters, which is why the first reading has to come after
// the LookupModule is built.
Counts diff(const Counts &after, const Counts &before)
{
    Counts d{};
    for (size_t i = 0; i < d.size(); i++)
        d[i] = after[i] - before[i];
    return d;
}

// Counts with the given counters at one each (a counter named twice counts two).
Counts counted(std::initializer_list<Counter> counters)
{
    // The braces zero the array; a plain std::array of integers would start with indeterminate
    // values.
    Counts c{};
    // For example, {Lookup, Category, Category} gives 1 at index 0, 2 at index 5 and 0 elsewhere.
    for (Counter k : counters)
        c[k]++;
    return c;
}

// Starts the module with the configuration lines; frees it at the end.
class LookupModule {
public:
    // Passing 1 for onstartup makes this a real start, which reads the lines and zeroes the
    // counters. With 0 the same call is a reload and leaves the settings as they are.
    explicit LookupModule(const std::vector<std::string> &lines = {}) { load(lines, 1); }
    // The 1 asks for a full shutdown, which frees the category sets; with 0 they would stay. The
    // settings are process-wide, so two modules must not be alive at once.
    ~LookupModule() { lookup_config_terminate(1, nullptr); }
    // A copy would run the shutdown a second time on the same process-wide settings.
    LookupModule(const LookupModule &) = delete;
    LookupModule &operator=(const LookupModule &) = delete;

    // Static because it works on process-wide settings: a test can reload while a module object is
    // alive, without creating a second object whose destructor would also shut the module down.
    static int load(const std::vector<std::string> &lines, int onstartup)
    {
        configuration *conf = config_configuration_create();
        EXPECT_NE(conf, nullptr);
        for (const std::string &line : lines)
            EXPECT_EQ(config_configuration_add_line(conf, "%s", line.c_str()), 0);
        // The configuration is freed right after this call, so the settings tested later are read
        // when the configuration no longer exists. The return code is kept first, so that callers
        // can still check it.
        int rc = lookup_config_initialize(onstartup, conf, nullptr, nullptr);
        config_configuration_free(conf);
        return rc;
    }
    static std::string dump()
    {
        // The text belongs to the caller and is released with free() once copied. A null result
        // becomes "<null>", because building a std::string from a null pointer is undefined and a
        // readable mismatch is more useful.
        char *text = lookup_config_dump(nullptr, nullptr);
        std::string out = text != nullptr ? text : "<null>";
        free(text);
        return out;
    }
};

// The process-wide category cache in a temporary directory, expired entries returned.
class TestCache {
public:
    // The member dir_ is built before this body runs, so the directory exists by the time the
    // cache is given its file name.
    TestCache() { EXPECT_EQ(cache_init(CACHE_MIN_SIZE, dir_.file("memcache.dat").c_str(), CACHE_LOOKUP_EXPIRED), 0); }
    // The body runs before dir_ is destroyed, so the cache is shut down while its directory is
    // still there.
    ~TestCache() { cache_kill(); }
    TestCache(const TestCache &) = delete;
    TestCache &operator=(const TestCache &) = delete;

    // Stores an entry that expires `ttl` seconds from now (negative: already expired).
    static void put(const char *url, const CategoryNumbers &cats, int32_t ttl, int master = 1)
    {
        // The key is released when this function returns, while later searches still find the
        // entry. The ttl counts from the current clock, so a test that fixes the time has to
        // create its ClockGuard before storing anything.
        auto key = qxtest::make_url_key(url, cats, ttl, master);
        EXPECT_EQ(cache_insert(key.get()), 0);
    }
    // The entry as a search gives it: found, categories, remaining ttl and flags.
    struct Found {
        bool hit;
        CategoryNumbers cats;
        int64_t ttl;
        int flags;
    };
    // The search writes what it finds into a key built from the URL alone, and a return of 0 means
    // found. After a miss the other fields are just what that key holds, so check hit before
    // relying on them.
    static Found get(const char *url)
    {
        auto key = qxtest::make_url_key(url);
        bool hit = cache_search(key.get(), nullptr) == 0;
        // The mask limits the comparison to the flags in URL_CACHE_FLAGS; other bits in the key
        // would otherwise have to be known by the tests.
        return {hit, category_numbers(key->cat), key->ttl, key->flags & URL_CACHE_FLAGS};
    }

private:
    qxtest::TempDir dir_;
};

// A request as the policy engine prepares it: an empty category set, a key of the URL with
// no categories, ttl 0 and master set, the exploded URL and priority 1.
class TestRequest {
public:
    // text_ is a member so that the characters passed to url_init and urllist_explode stay valid
    // until the destructor body has freed both results. The hashed mark is set last, on the
    // finished key; the walk cases show that such a key is neither searched in the cache nor sent
    // to the service.
    explicit TestRequest(const std::string &url, bool hashed = false) : text_(url)
    {
        req.log_cats = category_new();
        req.bvn_url = url_init(text_.c_str(), nullptr, 0, 1, nullptr);
        req.exploded_url = urllist_explode(text_.c_str(), nullptr, 1);
        req.urlque_priority = 1;
        EXPECT_NE(req.bvn_url, nullptr);
        EXPECT_NE(req.exploded_url, nullptr);
        if (hashed)
            url_set_hashed(req.bvn_url, 1);
    }
    ~TestRequest()
    {
        category_free(req.log_cats);
        // This frees whichever key the request holds at the end, which need not be the one made in
        // the constructor: a fallback may have put the host name's key in its place, and one test
        // leaves the pointer null.
        url_free(req.bvn_url);
        urllist_free_urllist_exploded_url(req.exploded_url);
        // The parts a list set of the walk explodes on first need.
        urllist_free_urllist_exploded_url(req.exploded_proto_url);
        urllist_free_urllist_exploded_url(req.exploded_referrer_url);
        urllist_free_urllist_exploded_url(req.exploded_src_url);
        free(req.protocol_url);
        // The trace tests attach their list to the request and never free it themselves, so items
        // read from it are valid only while the request is alive.
        traceurl_destroy(req.traceurl_list);
    }
    TestRequest(const TestRequest &) = delete;
    TestRequest &operator=(const TestRequest &) = delete;

    // These are the categories the walk decided for the request. key_cats() shows what the current
    // key holds, which can differ: a list match may be in the result without having come from the
    // key.
    CategoryNumbers log_cats() const { return category_numbers(req.log_cats); }
    std::string key_url() const { return req.bvn_url->url; }
    CategoryNumbers key_cats() const { return category_numbers(req.bvn_url->cat); }

    // Value initialisation sets every pointer to null, so the destructor can tell parts the walk
    // never exploded from those it did.
    policy_request req{};

private:
    std::string text_;
};

// Order and repetitions are kept, so comparing the result with an expected list checks how many
// questions went to the plug-in and in what sequence, as well as which URLs they named.
std::vector<std::string> asked_urls(const FakeNeighbours &fake)
{
    std::vector<std::string> urls;
    for (const auto &ask : fake.asked)
        urls.push_back(ask.url);
    return urls;
}

// The three URLs belong together: kHost is the exact key text the host-name fallback builds for
// the other two, without a trailing slash, and kImage has two parent paths, /a and /a/b, for the
// parent-path fallback.
const char *const kPage = "http://www.example.com/news/today.html";
const char *const kHost = "http://www.example.com";
const char *const kImage = "http://www.example.com/a/b/c.jpg";

// The lists of an ordinary web page: no extension entry, public, the name-service protocol
// list matched (so it is eligible).
std::vector<ListHit> web_page(std::vector<ListHit> more = {})
{
    // The match carries no categories, so an expected set such as {12} shows only what the other
    // sources gave.
    std::vector<ListHit> hits = {{List::ProtoBvn, {}}};
    hits.insert(hits.end(), more.begin(), more.end());
    return hits;
}

// The ttl counts from the fixed clock: 300 is still valid, -5 ran out five seconds ago.
struct CacheEntry {
    const char *url;
    CategoryNumbers cats;
    int32_t ttl;
};

// The fields up to hashed describe the situation, the rest what lookup_url must leave behind. The
// cases fill them by position, so a new field has to go at the end or be added to every case.
struct WalkCase {
    const char *name;
    const char *url;
    std::vector<std::string> config;
    std::vector<ListHit> hits;
    std::vector<ServiceAnswer> answers;
    std::vector<CacheEntry> cached;
    bool hashed;
    // Expected:
    int32_t ttl;
    // The set of the request itself, after any merging, not the raw answer of the source that
    // decided.
    CategoryNumbers log_cats;
    // This is the URL of the key the request holds after the walk. It differs from url when a
    // fallback has replaced the key, for instance kHost for a request that started as kPage.
    const char *key_url;
    Counts counts;
    std::vector<std::string> asked;
    // Requests start at 1. A preemptive match adds the modifier, so the default of -5 gives -4 and
    // a setting of 3 gives 4; without such a match it stays 1.
    int32_t priority;
};

}  // namespace

// ---- settings ----

TEST(LookupSettings, DumpShowsDefaultsWithoutKeys)
{
    LookupModule module;
    // The whole text is compared, so adding, renaming or reordering a setting in the dump also
    // means changing the expected constant.
    EXPECT_EQ(LookupModule::dump(), qxtest::kLookupDefaultDump);
}

TEST(LookupSettings, ReadsEachKindAndKeepsDefaultsForMalformedValues)
{
    struct Case {
        const char *line;
        const char *dump_line;
    };
    // A malformed value falls back to the default instead of failing the start: "maybe" gives 0,
    // "soon" gives 3600 and "-x" gives -5. Durations with a unit are converted, so 2 minutes
    // becomes 120. A category list is dumped as written, duplicates included, although the set
    // built from it holds 23 and 32 once.
    const Case cases[] = {
        {"lookup_hostname_trigger_enabled no", "lookup_hostname_trigger_enabled 0\n"},
        {"lookup_segmentedurl_trigger_enabled yes", "lookup_segmentedurl_trigger_enabled 1\n"},
        {"lookup_segmentedurl_trigger_enabled maybe", "lookup_segmentedurl_trigger_enabled 0\n"},
        {"lookup_hostname_bvn_image_ttl 2 minutes", "lookup_hostname_bvn_image_ttl 120\n"},
        {"lookup_newurl_hostname_ttl 600", "lookup_newurl_hostname_ttl 600\n"},
        {"lookup_fast_bvn_update_categories_ttl soon", "lookup_fast_bvn_update_categories_ttl 3600\n"},
        {"lookup_hostname_merge_categories 32,23,32", "lookup_hostname_merge_categories 32,23,32\n"},
        {"lookup_urlque_priority_preemptivelist_modifier 7", "lookup_urlque_priority_preemptivelist_modifier 7\n"},
        {"lookup_urlque_priority_preemptivelist_modifier -x", "lookup_urlque_priority_preemptivelist_modifier -5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LookupModule module({c.line});
        // The expected text ends in a newline so that a longer value cannot match by its
        // beginning: "ttl 600" alone would also be found in "ttl 6000".
        EXPECT_NE(LookupModule::dump().find(c.dump_line), std::string::npos) << LookupModule::dump();
    }
}

TEST(LookupSettings, BuildsCategorySetsFromLists)
{
    struct Case {
        const char *line;
        // A pointer to member lets one loop look at a different set in each case.
        cat_t *lookup_settings::*set;
        CategoryNumbers numbers;
    };
    // An empty line stands for "no configuration", which checks the default set. Lists are read
    // from the left up to the first item that is not a number: "253,x,7" yields only 253. A 0 is
    // an ordinary member, giving {0} and not an empty set.
    const Case cases[] = {
        {"lookup_hostname_merge_categories 32,23,32", &lookup_settings::hostname_merge_cat, {23, 32}},
        {"lookup_hostname_merge_categories 253,x,7", &lookup_settings::hostname_merge_cat, {253}},
        {"lookup_preemptivelist_override_categories 0", &lookup_settings::preemptivelist_override_cat, {0}},
        {"", &lookup_settings::preemptivelist_override_cat, {45, 245, 248, 250}},
        {"", &lookup_settings::hostname_bvn_triger_cat, {253}},
        {"lookup_hostname_trigger_categories 1", &lookup_settings::hostname_bvn_triger_cat, {253}},
        {"", &lookup_settings::bvn_error_cat, {246, 252}},
        {"lookup_fast_bvn_update_categories 9,8", &lookup_settings::fast_bvn_update_cat, {8, 9}},
        {"lookup_segmentedurl_trigger_categories 12", &lookup_settings::segmentedurl_triger_cat, {12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // With an empty line the module gets no lines at all, so that the defaults are tested and
        // not the parsing of a blank line.
        LookupModule module(c.line[0] != '\0' ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(category_numbers(lookup_current_settings()->*c.set), c.numbers);
    }
}

TEST(LookupSettings, ReloadChangesNothingAndShutdownFreesTheSets)
{
    {
        LookupModule module({"lookup_hostname_merge_categories 7"});
        std::string before = LookupModule::dump();
        // The reload succeeds with 0 yet neither new value may show: the merge set stays {7}, and
        // the dump stays identical to the one taken before.
        EXPECT_EQ(LookupModule::load({"lookup_hostname_merge_categories 9", "lookup_newurl_hostname_ttl 5"}, 0), 0);
        EXPECT_EQ(LookupModule::dump(), before);
        EXPECT_EQ(category_numbers(lookup_current_settings()->hostname_merge_cat), (CategoryNumbers{7}));
        // Shutdown with 0 is the counterpart of a reload and must leave the sets alone, because
        // requests still read them.
        lookup_config_terminate(0, nullptr);
        EXPECT_NE(lookup_current_settings()->hostname_merge_cat, nullptr);
    }
    // The inner block has ended, so the module's destructor has run the full shutdown. The
    // pointers must be null and not just freed, or a later reader would follow a stale address.
    EXPECT_EQ(lookup_current_settings()->hostname_merge_cat, nullptr);
    EXPECT_EQ(lookup_current_settings()->preemptivelist_override_cat, nullptr);
}

TEST(LookupSettings, StartUpZeroesTheCounters)
{
    // Values are planted in the first and last counter beforehand; otherwise the zeros could
    // simply be those the counters had at program start.
    lookup_stats.qxdCategoryLookup.store(41);
    lookup_stats.qxdCategoryLookupPreemptiveListBVNCategory.store(3);
    LookupModule module;
    EXPECT_EQ(read_counts(), Counts{});
}

// ---- the walk ----

TEST(LookupWalk, FollowsTheCategorisationOrder)
{
    // Two cases traced. "preemptive with the service's {45,12}": 45 is in the default override set
    // {45,245,248,250} and is dropped, 12 joins the list's 60, giving {12,60} with the service's
    // ttl 7200. "image trigger merges the host's 23": the page answers 253, which triggers a
    // question for the host; of its {23,40} only 23 is a merge category, giving {23,253}, ttl 3600
    // and Category counted twice, once per answer used.
    const WalkCase cases[] = {
        {"category URL list decides", kPage, {}, web_page({{List::CatUrl, {5}}}), {{kPage, {12}, 600}}, {}, false,
         -100, {5}, kPage, counted({Lookup, CatUrl}), {}, 1},
        {"master list decides", kPage, {}, web_page({{List::Master, {7}}}), {{kPage, {12}, 600}}, {}, false,
         -200, {7}, kPage, counted({Lookup, Master}), {}, 1},
        {"no protocol list matches: 303, not eligible", kPage, {}, {}, {{kPage, {12}, 600}}, {}, false,
         0, {303}, kPage, counted({Lookup}), {}, 1},
        {"private host: 243, -400, not eligible", kPage, {}, web_page({{List::Tld, {243}}}), {{kPage, {12}, 600}}, {},
         false, -400, {243}, kPage, counted({Lookup}), {}, 1},
        {"preemptive on an ineligible URL", kPage, {}, {{List::Preempt, {60}}}, {{kPage, {12}, 600}}, {}, false,
         -250, {60, 303}, kPage, counted({Lookup, PreOnly}), {}, -4},
        {"preemptive with the service's {45,12}", kPage, {}, web_page({{List::Preempt, {60}}}), {{kPage, {12, 45}, 7200}},
         {}, false, 7200, {12, 60}, kPage, counted({Lookup, Category, PreCategory}), {kPage}, -4},
        {"preemptive, service says new, no cache", kPage, {}, web_page({{List::Preempt, {60}}}), {{kPage, {254}, 600}},
         {}, false, -250, {60}, kPage, counted({Lookup, PreOnly}), {kPage}, -4},
        {"preemptive, service says new, expired cache", kPage, {}, web_page({{List::Preempt, {60}}}),
         {{kPage, {254}, 600}}, {{kPage, {12}, -5}}, false, -250, {12, 60}, kPage, counted({Lookup, PreCache}), {kPage},
         -4},
        {"preemptive, valid cache", kPage, {}, web_page({{List::Preempt, {60}}}), {}, {{kPage, {12, 45}, 300}}, false,
         300, {12, 60}, kPage, counted({Lookup, Cache, PreCache}), {}, -4},
        {"preemptive with override 0 adds the whole answer", kPage, {"lookup_preemptivelist_override_categories 0"},
         web_page({{List::Preempt, {60}}}), {{kPage, {12, 45}, 7200}}, {}, false, 7200, {12, 45, 60}, kPage,
         counted({Lookup, Category, PreCategory}), {kPage}, -4},
        {"preemptive modifier setting", kPage, {"lookup_urlque_priority_preemptivelist_modifier 3"},
         web_page({{List::Preempt, {60}}}), {{kPage, {12}, 10}}, {}, false, 10, {12, 60}, kPage,
         counted({Lookup, Category, PreCategory}), {kPage}, 4},
        {"hashed key skips cache and service", kPage, {}, web_page({{List::Preempt, {60}}}), {{kPage, {12}, 600}},
         {{kPage, {13}, 600}}, true, -250, {60}, kPage, counted({Lookup, PreOnly}), {}, -4},
        {"hashed key without lists", kPage, {}, web_page(), {{kPage, {12}, 600}}, {{kPage, {13}, 600}}, true,
         0, {}, kPage, counted({Lookup}), {}, 1},
        {"valid cache entry answers", kPage, {}, web_page(), {{kPage, {12}, 600}}, {{kPage, {13}, 300}}, false,
         300, {13}, kPage, counted({Lookup, Cache}), {}, 1},
        {"expired cache entry goes to the service", kPage, {}, web_page(), {{kPage, {30}, 100}}, {{kPage, {13}, -5}},
         false, 100, {30}, kPage, counted({Lookup, Category}), {kPage}, 1},
        {"service answers", kPage, {}, web_page({{List::Geoip, {70}}, {List::Suggest, {71}}}), {{kPage, {12}, 600}}, {},
         false, 600, {12, 70, 71}, kPage, counted({Lookup, Category}), {kPage}, 1},
        {"no plug-in answer leaves the key: empty, counted as a category answer", kPage, {}, web_page(), {}, {}, false,
         0, {}, kPage, counted({Lookup, Category}), {kPage}, 1},
        {"new URL: the host name's categories are taken", kPage, {}, web_page(),
         {{kPage, {254}, 600}, {kHost, {12, 40}, 900}}, {}, false, 0, {12, 40}, kHost, counted({Lookup, Category}),
         {kPage, kHost}, 1},
        {"new URL: the host name is new too", kPage, {}, web_page(), {{kPage, {254}, 600}, {kHost, {254}, 900}}, {},
         false, 600, {254}, kPage, counted({Lookup, NewUrl}), {kPage, kHost}, 1},
        {"new URL: expired cache categories are used, host fallback still runs", kPage, {}, web_page(),
         {{kPage, {254}, 600}, {kHost, {254}, 900}}, {{kPage, {13}, -5}}, false, 600, {13}, kPage,
         counted({Lookup, NewUrl}), {kPage, kHost}, 1},
        {"new URL: host name answered from the cache", kPage, {}, web_page(), {{kPage, {254}, 600}},
         {{kHost, {14}, 50}}, false, 0, {14}, kHost, counted({Lookup, Cache}), {kPage}, 1},
        {"new URL with the host fallback off", kPage, {"lookup_newurl_hostname_enabled 0"}, web_page(),
         {{kPage, {254}, 600}, {kHost, {12}, 900}}, {}, false, 600, {254}, kPage, counted({Lookup, NewUrl}), {kPage}, 1},
        {"new URL host ttl setting", kPage, {"lookup_newurl_hostname_ttl 77"}, web_page(),
         {{kPage, {254}, 600}, {kHost, {12}, 900}}, {}, false, 77, {12}, kHost, counted({Lookup, Category}),
         {kPage, kHost}, 1},
        {"image trigger without a common number keeps the first key", kPage, {}, web_page(),
         {{kPage, {253}, 500}, {kHost, {40}, 900}}, {}, false, 500, {253}, kPage, counted({Lookup, Category}),
         {kPage, kHost}, 1},
        {"image trigger merges the host's 23", kPage, {}, web_page(), {{kPage, {253}, 500}, {kHost, {23, 40}, 900}}, {},
         false, 3600, {23, 253}, kHost, counted({Lookup, Category, Category}), {kPage, kHost}, 1},
        {"image trigger off", kPage, {"lookup_hostname_bvn_image_enabled 0"}, web_page(),
         {{kPage, {253}, 500}, {kHost, {23}, 900}}, {}, false, 500, {253}, kPage, counted({Lookup, Category}), {kPage},
         1},
        {"image file on a public site takes the host's 23", kImage, {}, web_page({{List::Ext, {253}}}),
         {{kHost, {23, 40}, 900}}, {}, false, 3600, {23, 253}, kHost, counted({Lookup, Category}), {kHost}, 1},
        {"image file whose host has no merge number keeps -300", kImage, {}, web_page({{List::Ext, {253}}}),
         {{kHost, {40}, 900}}, {}, false, -300, {253}, kImage, counted({Lookup}), {kHost}, 1},
        {"image file with the host-name trigger off", kImage, {"lookup_hostname_trigger_enabled 0"},
         web_page({{List::Ext, {253}}}), {{kHost, {23}, 900}}, {}, false, -300, {253}, kImage, counted({Lookup}), {}, 1},
        {"parent paths: none merges, the last one tried stays", kImage, {"lookup_segmentedurl_trigger_enabled 1"},
         web_page({{List::Ext, {253}}}),
         {{kHost, {40}, 900}, {"http://www.example.com/a", {41}, 900}, {"http://www.example.com/a/b", {42}, 77}}, {},
         false, 77, {253}, "http://www.example.com/a/b", counted({Lookup}),
         {kHost, "http://www.example.com/a", "http://www.example.com/a/b"}, 1},
        {"parent paths: the second merges", kImage, {"lookup_segmentedurl_trigger_enabled 1"},
         web_page({{List::Ext, {253}}}),
         {{kHost, {40}, 900}, {"http://www.example.com/a", {41}, 900}, {"http://www.example.com/a/b", {32, 42}, 77}},
         {}, false, 3600, {32, 253}, "http://www.example.com/a/b", counted({Lookup, Category}),
         {kHost, "http://www.example.com/a", "http://www.example.com/a/b"}, 1},
        {"parent paths: a valid cache entry without a common number is not sent", kImage,
         {"lookup_segmentedurl_trigger_enabled 1"}, web_page({{List::Ext, {253}}}),
         {{kHost, {40}, 900}, {"http://www.example.com/a/b", {23}, 77}}, {{"http://www.example.com/a", {41}, 900}},
         false, 3600, {23, 253}, "http://www.example.com/a/b", counted({Lookup, Category}),
         {kHost, "http://www.example.com/a/b"}, 1},
        {"parent paths: merged from the cache", kImage, {"lookup_segmentedurl_trigger_enabled 1"},
         web_page({{List::Ext, {253}}}), {{kHost, {40}, 900}}, {{"http://www.example.com/a", {32}, 900}}, false, 3600,
         {32, 253}, "http://www.example.com/a", counted({Lookup, Cache}), {kHost}, 1},
        {"parent paths: merged answer holding 254", kImage,
         {"lookup_segmentedurl_trigger_enabled 1", "lookup_segmentedurl_merge_categories 254"},
         web_page({{List::Ext, {253}}}), {{kHost, {40}, 900}, {"http://www.example.com/a", {254}, 900}}, {}, false,
         3600, {253, 254}, "http://www.example.com/a", counted({Lookup, NewUrl}), {kHost, "http://www.example.com/a"},
         1},
        {"single path token: no parent path", "http://www.example.com/c.jpg", {"lookup_segmentedurl_trigger_enabled 1"},
         web_page({{List::Ext, {253}}}), {{kHost, {40}, 900}}, {}, false, -300, {253}, "http://www.example.com/c.jpg",
         counted({Lookup}), {kHost}, 1},
        {"fast update shortens a long ttl", kPage, {"lookup_fast_bvn_update_enabled 1"}, web_page(),
         {{kPage, {23}, 86400}}, {}, false, 3600, {23}, kPage, counted({Lookup, Category}), {kPage}, 1},
        {"fast update leaves a short ttl", kPage, {"lookup_fast_bvn_update_enabled 1"}, web_page(),
         {{kPage, {23}, 3600}}, {}, false, 3600, {23}, kPage, counted({Lookup, Category}), {kPage}, 1},
        {"search keywords run at the end", kPage, {}, web_page({{List::Keywords, {90}}}), {{kPage, {254}, 600}, {kHost, {254}, 9}},
         {}, false, 600, {90, 254}, kPage, counted({Lookup, NewUrl}), {kPage, kHost}, 1},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The order of these objects matters: the clock comes before the cache entries whose
        // expiry depends on it, and the module, which zeroes the counters, before the first
        // reading. The request is built last and so destroyed first, while cache and module still
        // exist.
        qxtest::ClockGuard clock(kNow);
        LookupModule module(c.config);
        TestCache cache;
        for (const CacheEntry &e : c.cached)
            TestCache::put(e.url, e.cats, e.ttl);
        FakeNeighbours fake;
        fake.hits = c.hits;
        // Many cases supply an answer for a URL that must not be asked. If the walk asked anyway,
        // the categories and ttl would change too, not just the list of questions.
        fake.answers = c.answers;
        TestRequest request(c.url, c.hashed);

        Counts before = read_counts();
        // The policy is null; what the lists match comes from the fake's hits.
        int32_t ttl = lookup_url(&request.req, nullptr);

        // A negative value tells which source decided: -100 the category URL list, -200 the master
        // list, -250 the preemptive list, -300 the extension list, -400 a private host. Other
        // results are the ttl of the answer or a configured one, such as 3600 after a merge.
        EXPECT_EQ(ttl, c.ttl);
        EXPECT_EQ(request.log_cats(), c.log_cats);
        // When the image trigger finds no common category the first key is put back, but with
        // parent paths enabled the last path tried stays, as in the case ending with /a/b and its
        // ttl 77.
        EXPECT_EQ(request.key_url(), c.key_url);
        EXPECT_EQ(diff(read_counts(), before), c.counts);
        // The fallback cases depend on this order: the page first if it was asked at all, then the
        // host, then the parent paths from shortest to longest. A URL answered by a valid cache
        // entry does not appear.
        EXPECT_EQ(asked_urls(fake), c.asked);
        EXPECT_EQ(request.req.urlque_priority, c.priority);
        // back() on an empty vector is undefined, so the test stops here if nothing was called.
        // The keyword step must come last even when an early list has already decided.
        ASSERT_FALSE(fake.calls.empty());
        EXPECT_EQ(fake.calls.back(), "keywords");
    }
}

TEST(LookupWalk, ConsultsEachListOnceInOrder)
{
    struct Case {
        const char *name;
        std::vector<ListHit> hits;
        std::vector<std::string> calls;
    };
    // A match shortens the sequence in different ways. The name-service protocol list spares only
    // the protocol list, the preemptive list only the master list, and the category URL list both
    // the preemptive and the master list. The first four lists and the keywords are consulted in
    // each case.
    const Case cases[] = {
        {"nothing matches", {},
         {"ext", "tld", "suggest", "geoip", "protocolbvn", "protocol", "categoryurl", "preemptive", "master", "keywords"}},
        {"name-service protocol list skips the protocol list", web_page(),
         {"ext", "tld", "suggest", "geoip", "protocolbvn", "categoryurl", "preemptive", "master", "keywords"}},
        {"category URL list ends the decision stage", web_page({{List::CatUrl, {5}}}),
         {"ext", "tld", "suggest", "geoip", "protocolbvn", "categoryurl", "keywords"}},
        {"preemptive list skips the master list", {{List::Preempt, {5}}},
         {"ext", "tld", "suggest", "geoip", "protocolbvn", "protocol", "categoryurl", "preemptive", "keywords"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LookupModule module;
        FakeNeighbours fake;
        fake.hits = c.hits;
        TestRequest request(kPage);
        // The result is ignored and no answers are set, because only the sequence of list calls
        // matters here.
        lookup_url(&request.req, nullptr);
        EXPECT_EQ(fake.calls, c.calls);
    }
}

TEST(LookupWalk, FastUpdateStoresAndHandsOverTheKey)
{
    qxtest::ClockGuard clock(kNow);
    LookupModule module({"lookup_fast_bvn_update_enabled 1"});
    TestCache cache;
    FakeNeighbours fake;
    fake.hits = web_page();
    // 86400 is above the default fast-update limit of 3600, so the answer is cut to 3600 before it
    // is stored and handed over.
    fake.answers = {{kPage, {23}, 86400}};
    TestRequest request(kPage);

    EXPECT_EQ(lookup_url(&request.req, nullptr), 3600);
    // The size is asserted first because the next lines read element 0.
    ASSERT_EQ(fake.added.size(), 1u);
    EXPECT_EQ(fake.added[0].url, kPage);
    EXPECT_EQ(fake.added[0].cats, (CategoryNumbers{23}));
    TestCache::Found found = TestCache::get(kPage);
    EXPECT_TRUE(found.hit);
    EXPECT_EQ(found.cats, (CategoryNumbers{23}));
    // The remaining ttl equals the stored one only because the clock stands still between the walk
    // and this search.
    EXPECT_EQ(found.ttl, 3600);
}

TEST(LookupWalk, ImageTriggerRecachesTheFirstKey)
{
    struct Case {
        const char *name;
        CategoryNumbers host_cats;
        CategoryNumbers cached_cats;
        int64_t cached_ttl;
        int cached_flags;
    };
    // The page's own answer is {253} with ttl 500. A host with {23,40} contributes 23, the only
    // merge category, and the entry gets 3600; a host with {40} contributes nothing, so the entry
    // keeps {253} and 500. Both are stored with the same flag, so the page counts as handled
    // whatever the host said.
    const Case cases[] = {
        {"host {23,40}: 23 added, ttl 3600", {23, 40}, {23, 253}, 3600, URLF_ROOT_SITE},
        {"host {40}: own categories and ttl", {40}, {253}, 500, URLF_ROOT_SITE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::ClockGuard clock(kNow);
        LookupModule module;
        TestCache cache;
        FakeNeighbours fake;
        fake.hits = web_page();
        fake.answers = {{kPage, {253}, 500}, {kHost, c.host_cats, 900}};
        {
            // The inner block frees the request and its key before the cache is read, so the entry
            // found cannot depend on either.
            TestRequest request(kPage);
            lookup_url(&request.req, nullptr);
        }
        TestCache::Found found = TestCache::get(kPage);
        EXPECT_TRUE(found.hit);
        EXPECT_EQ(found.cats, c.cached_cats);
        EXPECT_EQ(found.ttl, c.cached_ttl);
        EXPECT_EQ(found.flags, c.cached_flags);

        // The next request is answered by the cache and does not trigger the fallback again.
        fake.asked.clear();
        TestRequest again(kPage);
        lookup_url(&again.req, nullptr);
        // The cached entry still holds 253, the category that started the fallback the first time,
        // so an empty list means that neither the page nor the host went to the service.
        EXPECT_TRUE(fake.asked.empty());
    }
}

TEST(LookupWalk, NewUrlErrorAnswerAsksTheHostWithShortWait)
{
    struct Case {
        const char *name;
        CategoryNumbers answer;
        CategoryNumbers host_asked_with;
    };
    // 246 and 252 are the default error categories. When one accompanies 254, the host key already
    // holds 254 when the plug-in is asked; after a plain {254} it is empty.
    const Case cases[] = {
        {"connection failure", {252, 254}, {254}},
        {"time-out", {246, 254}, {254}},
        {"plain new URL", {254}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LookupModule module;
        FakeNeighbours fake;
        fake.hits = web_page();
        fake.answers = {{kPage, c.answer, -405}, {kHost, {12}, 60}};
        TestRequest request(kPage);
        lookup_url(&request.req, nullptr);
        // Both questions must be there before the second is read by index.
        ASSERT_EQ(fake.asked.size(), 2u);
        EXPECT_EQ(fake.asked[1].url, kHost);
        // These are the categories the key held when the plug-in was called, not the {12} it
        // answered.
        EXPECT_EQ(fake.asked[1].cats, c.host_asked_with);
    }
}

TEST(LookupWalk, WithoutKeyOrPluginNothingBreaks)
{
    LookupModule module;
    {
        FakeNeighbours fake;
        TestRequest request(kPage);
        // The pointer is cleared after freeing because the request's destructor frees whatever it
        // finds there.
        url_free(request.req.bvn_url);
        request.req.bvn_url = nullptr;
        Counts before = read_counts();
        EXPECT_EQ(lookup_url(&request.req, nullptr), 0);
        // The walk counts itself before it looks at the key, so a request without one still adds
        // one lookup, though no list is called, not even the keywords.
        EXPECT_EQ(diff(read_counts(), before), counted({Lookup}));
        EXPECT_TRUE(fake.calls.empty());
    }
    // The placeholder lists and no plug-in: an ordinary page is not eligible (no name-service
    // protocol list is loaded), so it gets only 303.
    TestRequest request(kPage);
    // The fake went out of scope with the inner block, so this walk uses the default calls.
    EXPECT_EQ(lookup_url(&request.req, nullptr), 0);
    EXPECT_EQ(request.log_cats(), (CategoryNumbers{303}));
}

// The walk with the real table passes over the lookups whose answer it knows (a list the policy
// does not have, a URL without the part a list reads); with a copy of the table every lookup is
// called. Each list missing, loaded empty (as a reload that found no entries leaves it) or
// holding entries for the URL, the seven-part sets in each of their parts, the extension and
// search keyword tables too: both walks decide alike.
TEST(LookupWalk, KnownAnswersDecideAsTheCallsDo)
{
    LookupModule module;
    TestCache cache;
    // A list as a list module leaves it: none, an empty one, or one whose entries match.
    enum State { kMissing, kEmpty, kFilled };
    // The return type is spelled out because nullptr and a URLLIST pointer would deduce two
    // different types. The entries cover the URLs used below: the domain matches the three example
    // pages, the addresses the other two.
    auto make_list = [](State state) -> void * {
        if (state == kMissing)
            return nullptr;
        URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
        // An ASSERT cannot be used here: it returns without a value, and this lambda has to return
        // a pointer.
        EXPECT_NE(list, nullptr);
        if (state == kFilled) {
            for (const char *item : {"example.com", "192.0.2.7", "10.1.2.3"})
                EXPECT_EQ(urllist_add(list, item, "U", "C", "5", -1), 0);
        }
        return list;
    };
    auto free_list = [](void *list) { urllist_terminate(static_cast<URLLIST *>(list)); };
    auto make_extensions = [](State state) -> void * {
        if (state == kMissing)
            return nullptr;
        EXTLIST_TABLE *table = extlist_initialize(16, [](void *data) { category_free(static_cast<cat_t *>(data)); });
        EXPECT_NE(table, nullptr);
        if (state == kFilled) {
            // html matches kPage and jpg matches kImage, so the remaining URLs also exercise a
            // filled table without a match.
            for (const char *item : {"html", "jpg"})
                EXPECT_EQ(extlist_add_category_item(table, item, "6"), 0);
        }
        return table;
    };
    auto free_extensions = [](void *table) { extlist_terminate(static_cast<EXTLIST_TABLE *>(table)); };
    auto make_keywords = [](State state) -> void * {
        if (state == kMissing)
            return nullptr;
        KEYWORDLIST_TABLE *table =
            keywordlist_initialize(nullptr, nullptr, [](void *data) { category_free(static_cast<cat_t *>(data)); });
        EXPECT_NE(table, nullptr);
        if (state == kFilled) {
            for (const char *word : {"news", "example"}) {
                // Each word gets its own set because the table releases the data per entry; one
                // shared set would be freed twice.
                cat_t *cats = category_new();
                category_atob(cats, "7");
                EXPECT_EQ(keywordlist_add_keyword(table, word, cats, 0, 0), KEYWORDLIST_SUCCESS);
            }
        }
        return table;
    };
    auto free_keywords = [](void *table) { keywordlist_terminate(static_cast<KEYWORDLIST_TABLE *>(table)); };
    struct Slot {
        std::string name;
        // Yields the address of a pointer inside the policy, so the loop can both plant a list and
        // read it back for release without knowing which list it is.
        std::function<void **(QuorvexPolicy &)> slot;
        std::function<void *(State)> make;
        std::function<void(void *)> release;
    };
    std::vector<Slot> slots = {
        {"master", [](QuorvexPolicy &p) { return &p.MasterList; }, make_list, free_list},
        {"preemptive", [](QuorvexPolicy &p) { return &p.PreemptiveList; }, make_list, free_list},
        {"protocol", [](QuorvexPolicy &p) { return &p.ProtocolList; }, make_list, free_list},
        {"protocol name service", [](QuorvexPolicy &p) { return &p.ProtocolBVNList; }, make_list, free_list},
        {"geoip", [](QuorvexPolicy &p) { return &p.GeoIPList; }, make_list, free_list},
        {"tld", [](QuorvexPolicy &p) { return &p.bvntldlist; }, make_list, free_list},
        {"extension", [](QuorvexPolicy &p) { return &p.bvnextlist; }, make_extensions, free_extensions},
        {"search keywords", [](QuorvexPolicy &p) { return &p.searchkeywords; }, make_keywords, free_keywords},
    };
    // The part number is captured by value, since the lambdas run long after this loop variable is
    // gone.
    for (int part = 0; part < QXPOLICY_URLLIST_KINDS; part++) {
        slots.push_back({"suggest part " + std::to_string(part),
                         [part](QuorvexPolicy &p) { return &p.SuggestList[part]; }, make_list, free_list});
        slots.push_back({"category url part " + std::to_string(part),
                         [part](QuorvexPolicy &p) { return &p.categoryurllist[part]; }, make_list, free_list});
    }
    // Collects what a walk can change, so one comparison covers the return value, categories, key,
    // counters and priority.
    struct Outcome {
        int32_t rc;
        CategoryNumbers log_cats;
        int64_t ttl;
        std::string key;
        Counts counts;
        int32_t priority;
        bool operator==(const Outcome &) const = default;
    };
    // Builds a new request per walk, because a walk changes the key, the categories and the
    // priority, and a second walk on the same request would start from different input.
    auto walk = [](QuorvexPolicy *policy, const char *url) {
        TestRequest request(url);
        Counts before = read_counts();
        Outcome out;
        out.rc = lookup_url(&request.req, policy);
        out.log_cats = request.log_cats();
        // The ttl kept in the key is recorded beside the returned one because they can differ: a
        // list decision returns a code such as -200.
        out.ttl = request.req.bvn_url->ttl;
        out.key = request.key_url();
        out.counts = diff(read_counts(), before);
        out.priority = request.req.urlque_priority;
        return out;
    };
    // The copy holds the same functions; only its address differs from the default table, which is
    // what makes the walk call every lookup. It must stay alive while it is installed.
    const lookup_calls every_call = *lookup_default_calls();
    for (const Slot &slot : slots) {
        for (State state : {kMissing, kEmpty, kFilled}) {
            // Only the slot under test is filled and the rest of the policy is null, so a
            // difference points to a single list.
            QuorvexPolicy policy{};
            *slot.slot(policy) = slot.make(state);
            for (const char *url : {kPage, kHost, kImage, "http://192.0.2.7/", "http://10.1.2.3/a"}) {
                SCOPED_TRACE(slot.name + " state " + std::to_string(state) + " " + url);
                // Both walks start from an empty cache. Otherwise an entry left by the first, or
                // by the previous URL, could answer the second and hide or fake a difference.
                cache_clear();
                Outcome spared = walk(&policy, url);
                lookup_set_calls(&every_call);
                cache_clear();
                Outcome called = walk(&policy, url);
                // Null puts the default table back. Without it the next round's first walk would
                // use the copy too, and the test would compare a walk with itself.
                lookup_set_calls(nullptr);
                EXPECT_EQ(spared, called);
            }
            // Released only after the five URLs have used it. For kMissing this passes null to the
            // release function.
            slot.release(*slot.slot(policy));
        }
    }
}

// ---- fallbacks called directly ----

TEST(LookupFallback, HostNameOnRootUrlDoesNoLookup)
{
    // With and without the slash the URL is already the site itself, so the fallback has nothing
    // shorter to try.
    for (const char *url : {"http://www.example.com/", "http://www.example.com"}) {
        SCOPED_TRACE(url);
        LookupModule module;
        FakeNeighbours fake;
        fake.answers = {{kHost, {12}, 60}};
        TestRequest request(url);
        URL *entry = request.req.bvn_url;
        EXPECT_EQ(lookup_hostname_url_categorization(&request.req, nullptr, 0, 0, 0), LOOKUP_FALLBACK_NONE);
        // Comparing pointers shows that the key was not replaced, which equal text alone would not
        // prove.
        EXPECT_EQ(request.req.bvn_url, entry);
        EXPECT_TRUE(fake.asked.empty());
    }
}

TEST(LookupFallback, HostNameKeyIsNeverQueued)
{
    LookupModule module;
    FakeNeighbours fake;
    fake.answers = {{kHost, {12}, 60}};
    TestRequest request(kPage);
    // The 5 is the ttl the fallback key must end up with, in place of the 60 in the plug-in's
    // answer.
    EXPECT_EQ(lookup_hostname_url_categorization(&request.req, nullptr, 5, 0, 0), LOOKUP_FALLBACK_TAKEN);
    EXPECT_EQ(request.key_url(), kHost);
    EXPECT_EQ(url_is_urlque_enabled(request.req.bvn_url), 0);
    // The request's first key was created with master set, so the new key must not inherit it.
    EXPECT_EQ(url_is_master(request.req.bvn_url), 0);
    EXPECT_EQ(request.req.bvn_url->ttl, 5);
    EXPECT_EQ(request.key_cats(), (CategoryNumbers{12}));
}

TEST(LookupFallback, HostNameKeyIsNormalised)
{
    // The site URL of a request is looked up under the same key as the site itself.
    LookupModule module;
    FakeNeighbours fake;
    fake.answers = {{kHost, {12}, 60}};
    // Upper case in the host and the default port 80 both disappear from the key. Otherwise the
    // same site would be asked and cached under several names.
    TestRequest request("http://WWW.Example.COM:80/news/today.html");
    EXPECT_EQ(lookup_hostname_url_categorization(&request.req, nullptr, 5, 0, 0), LOOKUP_FALLBACK_TAKEN);
    EXPECT_EQ(request.key_url(), kHost);
    EXPECT_EQ(asked_urls(fake), (std::vector<std::string>{kHost}));
    EXPECT_EQ(request.key_cats(), (CategoryNumbers{12}));
}

TEST(LookupFallback, ParentPathItemOnlyForPathTokens)
{
    TestRequest request(kImage);
    const URLLIST_EXPLODED_URL *url = request.req.exploded_url;
    int first = 0;
    int count = 0;
    // Asserted because the lines below index from first, which stays 0 if the call fails.
    ASSERT_EQ(urllist_parent_url_path_offset_number(url, &first, &count), 0);
    // The three tokens are a, b and c.jpg. The last is the file itself, which leaves /a and /a/b
    // as parent paths.
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(lookup_parent_url_path_item(url, first), "a");
    EXPECT_STREQ(lookup_parent_url_path_item(url, first + 1), "b");
    // Index 0 lies before the first path token, so it yields null, as do a negative index and a
    // null URL.
    EXPECT_EQ(lookup_parent_url_path_item(url, 0), nullptr);
    EXPECT_EQ(lookup_parent_url_path_item(url, -1), nullptr);
    EXPECT_EQ(lookup_parent_url_path_item(nullptr, first), nullptr);
}

// ---- the tracing twin ----

namespace {

// Keeps only the source and result of a trace entry, so a whole trace can be written as a short
// list of pairs. A result of 0 is a hit, -1 none.
struct TraceItem {
    int32_t source;
    int32_t result;
    bool operator==(const TraceItem &o) const { return source == o.source && result == o.result; }
};

// GoogleTest finds this function through the argument's namespace, so it has to stay in the same
// namespace as TraceItem; elsewhere a failure would print raw bytes.
void PrintTo(const TraceItem &item, std::ostream *os)
{
    *os << "(" << item.source << "," << item.result << ")";
}

// Follows the links from the head, so the items come out in recorded order. The list itself must
// not be null.
std::vector<TraceItem> trace_items(const traceurl_list *list)
{
    std::vector<TraceItem> items;
    for (const traceurl_item *it = list->head; it != nullptr; it = it->next)
        items.push_back({it->source, it->result});
    return items;
}

}  // namespace

TEST(LookupTrace, RecordsEveryStepAndCountsNothing)
{
    const std::vector<List> all_loaded = {List::Geoip, List::ProtoBvn, List::Preempt, List::Master};
    struct Case {
        const char *name;
        std::vector<ListHit> hits;
        std::vector<ServiceAnswer> answers;
        std::vector<CacheEntry> cached;
        std::vector<TraceItem> items;
        int32_t priority;
    };
    // The pairs are compared in order, so an additional, absent or moved step fails the case. In
    // the two preemptive cases the service's 12 gives (6,0), while 45 gives (6,-1): it is in the
    // default override set, so nothing of the answer remains and the step is recorded without a
    // hit.
    const Case cases[] = {
        {"expired cache, service says new, host answers",
         web_page(),
         {{kPage, {254}, 600}, {kHost, {12}, 60}},
         {{kPage, {13}, -5}},
         {{2, -1}, {3, -1}, {39, -1}, {33, 0}, {32, -1}, {5, -1}, {40, -1}, {41, -1}, {27, 0}, {29, -1}, {28, 0},
          {7, -1}},
         1},
        {"cache miss, service answers", web_page(), {{kPage, {12}, 600}}, {},
         {{2, -1}, {3, -1}, {39, -1}, {33, 0}, {32, -1}, {5, -1}, {27, -1}, {6, 0}, {7, -1}}, 1},
        {"valid cache", web_page({{List::Keywords, {90}}}), {}, {{kPage, {12}, 60}},
         {{2, -1}, {3, -1}, {39, -1}, {33, 0}, {32, -1}, {5, -1}, {27, 0}, {7, 0}}, 1},
        {"no protocol list: 303 recorded as a hit", {}, {}, {},
         {{2, -1}, {3, -1}, {39, -1}, {33, -1}, {34, 0}, {32, -1}, {5, -1}, {7, -1}}, 1},
        {"preemptive, service answers", web_page({{List::Preempt, {60}}}), {{kPage, {12}, 600}}, {},
         {{2, -1}, {3, -1}, {39, -1}, {33, 0}, {32, 0}, {27, -1}, {6, 0}, {7, -1}}, 1},
        {"preemptive, everything overridden", web_page({{List::Preempt, {60}}}), {{kPage, {45}, 600}}, {},
         {{2, -1}, {3, -1}, {39, -1}, {33, 0}, {32, 0}, {27, -1}, {6, -1}, {7, -1}}, 1},
        {"master list", web_page({{List::Master, {7}}, {List::Ext, {253}}, {List::Tld, {243}}}), {}, {},
         {{2, 0}, {3, 0}, {39, -1}, {33, 0}, {32, -1}, {5, 0}, {7, -1}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::ClockGuard clock(kNow);
        LookupModule module;
        TestCache cache;
        for (const CacheEntry &e : c.cached)
            TestCache::put(e.url, e.cats, e.ttl);
        FakeNeighbours fake;
        fake.hits = c.hits;
        fake.answers = c.answers;
        fake.loaded = all_loaded;
        TestRequest request(kPage);
        traceurl_list *list = traceurl_tracelist_init();
        ASSERT_NE(list, nullptr);
        // The list is attached before the walk, and from then on the request's destructor is
        // responsible for freeing it.
        policy_request_init_traceurl(&request.req, list);

        Counts before = read_counts();
        lookup_url_trace(&request.req, nullptr, list);
        // Not even the lookup itself is counted, so tracing a URL does not distort the statistics
        // of ordinary requests.
        EXPECT_EQ(diff(read_counts(), before), Counts{});
        EXPECT_EQ(trace_items(list), c.items);
        // Unlike the ordinary walk, tracing leaves the priority at 1 on a preemptive match, where
        // lookup_url would give -4.
        EXPECT_EQ(request.req.urlque_priority, c.priority);
    }
}

TEST(LookupTrace, ItemsCarryTextsAndCategories)
{
    qxtest::ClockGuard clock(kNow);
    LookupModule module;
    TestCache cache;
    TestCache::put(kPage, {13}, -5);
    FakeNeighbours fake;
    // The third value is the text of the matching entry, which must reach the trace item
    // unchanged.
    fake.hits = web_page({{List::Geoip, {70}, "geo-entry"}});
    fake.answers = {{kPage, {254}, 600}, {kHost, {12}, 60}};
    TestRequest request(kPage);
    traceurl_list *list = traceurl_tracelist_init();
    ASSERT_NE(list, nullptr);
    policy_request_init_traceurl(&request.req, list);
    lookup_url_trace(&request.req, nullptr, list);

    // These are borrowed pointers into the list, valid as long as the request that owns it.
    std::vector<const traceurl_item *> items;
    for (const traceurl_item *it = list->head; it != nullptr; it = it->next)
        items.push_back(it);
    // Returns the first item of a source, or null if that step was not recorded; each use below
    // therefore asserts the pointer before reading through it.
    auto find = [&](int32_t source) -> const traceurl_item * {
        for (const traceurl_item *it : items)
            if (it->source == source)
                return it;
        return nullptr;
    };
    const traceurl_item *geo = find(TRACE_GEOIPLIST);
    ASSERT_NE(geo, nullptr);
    EXPECT_STREQ(geo->item, "geo-entry");
    EXPECT_EQ(category_numbers(geo->cat), (CategoryNumbers{70}));
    const traceurl_item *expired = find(TRACE_BVNCACHEEXPIRED);
    ASSERT_NE(expired, nullptr);
    EXPECT_STREQ(expired->item, kPage);
    // Each item shows the categories as they were at its own step: 13 from the expired entry, 254
    // from the service, 12 from the host.
    EXPECT_EQ(category_numbers(expired->cat), (CategoryNumbers{13}));
    const traceurl_item *newurl = find(TRACE_BVNSEARCHNEWURL);
    ASSERT_NE(newurl, nullptr);
    EXPECT_EQ(category_numbers(newurl->cat), (CategoryNumbers{254}));
    const traceurl_item *host = find(TRACE_HOSTNAMELOOKUP);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host->item, kHost);
    EXPECT_EQ(host->result, 0);
    EXPECT_EQ(category_numbers(host->cat), (CategoryNumbers{12}));
    EXPECT_EQ(request.key_url(), kHost);
    // The 12 comes from the host and the 70 from the GeoIP list. The expired 13 and the 254 appear
    // in the trace only, because the host's answer took their place.
    EXPECT_EQ(request.log_cats(), (CategoryNumbers{12, 70}));
}
