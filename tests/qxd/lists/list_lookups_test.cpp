// The single-list lookups of the categorisation walk on lists loaded by their modules from
// files in a temporary directory (top-level domains, extensions, GeoIP), and the search keyword
// lookup on a table filled through its download row callback.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bvnextlist.h"
#include "bvntldlist.h"
#include "category_sets.h"
#include "config.h"
#include "configmanager.h"
#include "geoiplist.h"
#include "keywordlist.h"
#include "lookup_lists.h"
#include "masterlist.h"
#include "policy.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "searchkeywords.h"

using qxtest::CategoryNumbers;
using qxtest::category_numbers;

namespace {

// The destructor hands the whole request back to policy_request_free, so copying is deleted; two
// copies would release the same members twice.
class Request {
public:
    explicit Request(const char *url, const CategoryNumbers &cats = {}, const char *protocol_url = nullptr)
    {
        policy_request_init_event(&req, "test", 0, nullptr, url, nullptr, nullptr, HTTP_GET, 0, 0, nullptr, nullptr,
                                  nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        // These numbers are in log_cats before a lookup runs, so a test can present a request that
        // already carries categories and see what the lookup makes of them.
        for (uint32_t c : cats)
            category_add_number(req.log_cats, c);
        // The copy must come from the heap, because the request owns it from here on and nothing
        // in this class frees it separately.
        if (protocol_url != nullptr)
            req.protocol_url = strdup(protocol_url);
    }
    ~Request() { policy_request_free(&req); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    // Reports -999 when the request has no URL key, a value that none of the expected ttls below
    // uses.
    int64_t ttl() const { return req.bvn_url != nullptr ? req.bvn_url->ttl : -999; }

    policy_request req{};
};

// One row for expect_lookups: rc is the lookup's return value, and cats is the complete content of
// log_cats afterwards, so an unexpected extra category fails the row too.
struct LookupCase {
    const char *url;
    int rc;
    CategoryNumbers cats;
    int64_t ttl;  // 1: the key keeps its own
};

// Runs any lookup of this signature over the rows. The policy is shared by all rows, but each gets
// a new Request, so categories and ttl set by one lookup can't reach the next.
void expect_lookups(int (*lookup)(policy_request *, QuorvexPolicy *), QuorvexPolicy *policy,
                    const std::vector<LookupCase> &cases)
{
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.url);
        Request r(c.url);
        // Has to be read before the lookup, which may overwrite the ttl of the key.
        int64_t before = r.ttl();
        EXPECT_EQ(lookup(&r.req, policy), c.rc);
        EXPECT_EQ(category_numbers(r.req.log_cats), c.cats);
        EXPECT_EQ(r.ttl(), c.ttl == 1 ? before : c.ttl);
    }
}

// One module loaded at start-up from a file in a temporary directory.
class FileModule {
public:
    // Writes the content first and then builds a configuration with the single line "<key>
    // <path>". Nothing is loaded yet; the test passes config() to the initialise function of its
    // module.
    FileModule(const char *key, const std::string &content)
    {
        path_ = dir_.file("list.dat");
        qxtest::write_file(path_, content);
        config_ = config_configuration_create();
        config_configuration_add_line(config_, "%s %s", key, path_.c_str());
    }
    ~FileModule() { config_configuration_free(config_); }
    FileModule(const FileModule &) = delete;
    FileModule &operator=(const FileModule &) = delete;

    configuration *config() const { return config_; }

private:
    qxtest::TempDir dir_;
    std::string path_;
    configuration *config_ = nullptr;
};

TEST(TldList, PublicAndPrivateHosts)
{
    FileModule file("bvntldlist_filename", "com 0\ntest 0\n");
    QuorvexPolicy policy{};
    ASSERT_EQ(bvntldlist_config_initialize(1, file.config(), &policy, nullptr), 0);
    expect_lookups(bvntldlist_lookup, &policy,
                   {
                       {"http://www.example.com/", 1, {}, 1},
                       {"http://8.8.8.8/", 1, {244}, 1},
                       {"http://intranet/", 0, {243}, -400},
                       {"http://192.168.1.1/", 0, {243, 244}, -400},
                       {"http://www.example.org/", 0, {243}, -400},
                   });
    bvntldlist_config_terminate(1, &policy);
    // Terminating must also clear the pointer in the policy, not just release the list.
    EXPECT_EQ(policy.bvntldlist, nullptr);
}

// Without a list a private address is still recognised, but an unknown top-level domain can no
// longer be concluded: a.com returns 1 with no categories instead of being treated as private.
TEST(TldList, PrivateHostWithoutListAndMissingFile)
{
    QuorvexPolicy none{};
    expect_lookups(bvntldlist_lookup, &none, {{"http://10.1.2.3/", 0, {243, 244}, -400}, {"http://a.com/", 1, {}, 1}});
    FileModule file("bvntldlist_filename", "");
    qxtest::TempDir gone;
    configuration *config = config_configuration_create();
    // The directory exists but tld.dat is never written to it, so initialising has to fail at
    // opening the file.
    config_configuration_add_line(config, "bvntldlist_filename %s", gone.file("tld.dat").c_str());
    QuorvexPolicy policy{};
    EXPECT_NE(bvntldlist_config_initialize(1, config, &policy, nullptr), 0);
    EXPECT_EQ(policy.bvntldlist, nullptr);
    // Terminating after a failed initialise has to cope with the null list pointer checked above.
    bvntldlist_config_terminate(1, &policy);
    config_configuration_free(config);
}

// The extension is compared in lower case and ends before the query, so a.GIF finds gif and
// s.css?x=1 finds css. A comma-separated value adds all its numbers, here 24 and 25. A miss
// returns 1 and leaves both categories and ttl alone.
TEST(ExtensionList, ExtensionsAreLowered)
{
    FileModule file("bvnextlist_filename", "gif 23\ncss 24,25\n");
    QuorvexPolicy policy{};
    ASSERT_EQ(bvnextlist_config_initialize(1, file.config(), &policy, nullptr), 0);
    expect_lookups(bvnextlist_lookup, &policy,
                   {
                       {"http://img.test/a.GIF", 0, {23}, -300},
                       {"http://img.test/s.css?x=1", 0, {24, 25}, -300},
                       {"http://img.test/a.png", 1, {}, 1},
                       {"http://img.test/", 1, {}, 1},
                   });
    bvnextlist_config_terminate(1, &policy);
}

// An empty file is a successful load of zero entries: initialising returns 0, and later lookups
// simply miss.
TEST(ExtensionList, EmptyFileLoadsNoExtensions)
{
    FileModule file("bvnextlist_filename", "");
    QuorvexPolicy policy{};
    // The capture has to begin before the load, since the message is written while the file is
    // read.
    qxtest::StderrCapture cap;
    ASSERT_EQ(bvnextlist_config_initialize(1, file.config(), &policy, nullptr), 0);
    EXPECT_NE(cap.text().find("BVN Extension List Loaded 0 of 0 Extensions"), std::string::npos) << cap.text();
    expect_lookups(bvnextlist_lookup, &policy, {{"http://img.test/a.gif", 1, {}, 1}});
    bvnextlist_config_terminate(1, &policy);
}

// GeoIP looks up the protocol URL unless its host is private, else a request URL that is an
// address; host names are never resolved.
TEST(GeoipList, WhatIsLookedUp)
{
    qxtest::TempDir dir;
    char *saved = configmanager_listmanager_directory;
    // This module gets no file name from the configuration, which stays empty below; it finds
    // geoiplist.dat through this process-wide directory. The file must be there before
    // initialising.
    configmanager_listmanager_directory = strdup(dir.path().c_str());
    qxtest::write_file(dir.file("geoiplist.dat"), "http://203.0.113.7/ 77\nhttp://geo.test/ 78\n");
    masterlist_reload_set();
    configuration *config = config_configuration_create();
    QuorvexPolicy policy{};
    ASSERT_EQ(geoiplist_config_initialize(1, config, &policy, nullptr), 0);
    struct Case {
        const char *url;
        const char *protocol_url;
        int rc;
        CategoryNumbers cats;
    };
    const Case cases[] = {
        {"http://203.0.113.7/x", nullptr, 0, {77, 244}},
        {"http://geo.test/", nullptr, 1, {}},
        {"http://10.1.2.3/", nullptr, 1, {244}},
        {"http://203.0.113.7/", "http://10.1.2.3:80", 0, {77, 244}},
        {"http://other.test/", "http://geo.test:80", 0, {78}},
        {"http://203.0.113.7/", "http://198.51.100.1:80", 1, {244}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + (c.protocol_url ? c.protocol_url : "-"));
        Request r(c.url, {}, c.protocol_url);
        EXPECT_EQ(geoiplist_lookup(&r.req, &policy), c.rc);
        EXPECT_EQ(category_numbers(r.req.log_cats), c.cats);
        if (c.rc == 0) {
            // A hit sets the ttl to 0; for a miss the ttl isn't checked.
            EXPECT_EQ(r.ttl(), 0);
        }
    }
    geoiplist_config_terminate(1, &policy);
    config_configuration_free(config);
    // Releases the temporary copy and puts the earlier pointer back, so that later tests in this
    // process see the directory they would have had.
    free(configmanager_listmanager_directory);
    configmanager_listmanager_directory = saved;
}

// Adapts category_free to the untyped release callback that the keyword list takes for the data of
// its entries.
void free_cats(void *data)
{
    category_free(static_cast<cat_t *>(data));
}

// A keyword table with prefix "q=" and postfix "&", filled through the download row callback.
class Keywords {
public:
    explicit Keywords(const std::vector<std::vector<const char *>> &rows)
    {
        policy.searchkeywords = keywordlist_initialize("q=", "&", free_cats);
        // The counters start at zero and add up over all rows, because the same data object is
        // passed to every callback call.
        searchkeywords_load_callback_data data{0, 0, &policy};
        for (const auto &row : rows) {
            std::vector<char *> fields;
            std::vector<int> lengths;
            for (const char *f : row) {
                fields.push_back(const_cast<char *>(f));
                // A null field gets length 0, as strlen must not be called on it.
                lengths.push_back(f != nullptr ? static_cast<int>(strlen(f)) : 0);
            }
            // The closing null isn't part of the count passed below, so the two-field row {"dice",
            // "63"} is announced as 2 fields.
            fields.push_back(nullptr);
            // The callback returns 0 even for a row it rejects, so one bad row doesn't stop the
            // rows after it.
            EXPECT_EQ(searchkeywords_load_callback(&data, static_cast<int>(row.size()), fields.data(), lengths.data()),
                      0);
        }
        loaded = data.loaded;
        seen = data.seen;
    }
    ~Keywords() { searchkeywords_config_terminate(0, &policy); }
    Keywords(const Keywords &) = delete;
    Keywords &operator=(const Keywords &) = delete;

    QuorvexPolicy policy{};
    int loaded = 0;
    int seen = 0;
};

// Six rows are seen and two loaded, the first poker and casino. The second poker is a duplicate, x
// has no categories, one keyword is empty and dice lacks its third field.
TEST(SearchKeywords, RowsLoadedAndSkipped)
{
    qxtest::StderrCapture cap;
    Keywords k({{"poker", "60", "NO"}, {"poker", "61", "NO"}, {"casino", "62", "YES"}, {"x", nullptr, "NO"},
                {"", "1", "NO"}, {"dice", "63"}});
    EXPECT_EQ(k.loaded, 2);
    EXPECT_EQ(k.seen, 6);
    std::string log = cap.text();
    EXPECT_NE(log.find("Search Keywords: keyword adding failed, duplicate keyword 'poker'"), std::string::npos) << log;
    EXPECT_NE(log.find("Search Keywords: corrupt search keyword skipped. keyword='x' category='(null)'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("keyword='dice' category='63'"), std::string::npos) << log;
}

// Poker, marked YES, needs q= before it and & or the end of the URL after it, so xpoker and pokers
// miss. The keywords marked NO also match in the path. One shared policy category is enough, and
// then all categories of the keyword are added: texas holdem with policy category 62 adds 61 and
// 62. A request already holding 23 isn't matched, while 254 or 28 doesn't prevent it.
TEST(SearchKeywords, MatchesBoundariesAndPolicyCategories)
{
    Keywords k({{"poker", "60", "YES"}, {"texas holdem", "61,62", "NO"}, {"Roulette", "64", "NO"}});
    struct Case {
        const char *url;
        CategoryNumbers before;
        CategoryNumbers policy_cats;  // empty: the request has no policy categories
        int rc;
        // Listed in ascending order whatever the order of adding: 254 is there first but stands
        // last.
        CategoryNumbers after;
        // The keyword in its stored form, lower case and with + for a space, so "texas holdem"
        // comes back as texas+holdem; null on a miss.
        const char *entry;
    };
    const Case cases[] = {
        {"http://s.test/search?q=poker&x=1", {254}, {60}, 0, {60, 254}, "poker"},
        {"http://s.test/search?q=xpoker&", {254}, {60}, 1, {254}, nullptr},
        {"http://s.test/search?q=poker", {254}, {60}, 0, {60, 254}, "poker"},
        {"http://s.test/search?q=pokers", {254}, {60}, 1, {254}, nullptr},
        {"http://s.test/search?q=POKER&", {28}, {60}, 0, {28, 60}, "poker"},
        {"http://s.test/?q=texas+holdem", {254}, {61}, 0, {61, 62, 254}, "texas+holdem"},
        {"http://s.test/texas%20holdem/", {254}, {62}, 0, {61, 62, 254}, "texas+holdem"},
        {"http://s.test/play-roulette-now", {254}, {64}, 0, {64, 254}, "roulette"},
        {"http://s.test/search?q=poker&", {23}, {60}, 1, {23}, nullptr},
        {"http://s.test/search?q=poker&", {254}, {61}, 1, {254}, nullptr},
        {"http://s.test/search?q=poker&", {254}, {}, 0, {60, 254}, "poker"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Request r(c.url, c.before);
        category_free(r.req.policy_cats);
        // An empty policy_cats row must leave a null pointer, which lets any keyword match; an
        // allocated set is made only when there are numbers to put in it.
        r.req.policy_cats = nullptr;
        if (!c.policy_cats.empty()) {
            r.req.policy_cats = category_new();
            for (uint32_t n : c.policy_cats)
                category_add_number(r.req.policy_cats, n);
        }
        char *entry = nullptr;
        EXPECT_EQ(searchkeywords_lookup_diag(&r.req, &k.policy, &entry), c.rc);
        EXPECT_EQ(category_numbers(r.req.log_cats), c.after);
        EXPECT_STREQ(entry, c.entry);
        // The caller owns the returned text. After a miss it is still null, which free accepts.
        free(entry);
        // The second lookup of the same request does not search again.
        EXPECT_EQ(searchkeywords_lookup(&r.req, &k.policy), 1);
    }
}

}  // namespace
