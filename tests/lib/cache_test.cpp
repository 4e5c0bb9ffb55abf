// Category cache: creation, insert/replace/evict, search with expiry, remove, clear,
// histogram, the cache file (dump and load) and concurrent use.
#include "cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "category_sets.h"
#include "entry_expiry.h"
#include "process.h"
#include "qxtest.h"
#include "url_keys.h"

using qxtest::category_numbers;
using qxtest::CategoryNumbers;
using qxtest::ClockGuard;
using qxtest::make_url_key;
using qxtest::StderrCapture;
using qxtest::TempDir;
using qxtest::UrlKey;

namespace {

constexpr time_t kNow = 1700000000;
const std::string kHeader = std::string("\xff\xff\xff\xff", 4) + "2.0.2\n";

// A cache of `size` bytes named after a file in a fresh temporary directory, killed at the end.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override { clock_.set(kNow); }
    void TearDown() override
    {
        if (main_cache != nullptr) {
            StderrCapture quiet;
            cache_kill();
        }
    }
    void make_cache(unsigned long settings = CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED,
                    size_t size = CACHE_MIN_SIZE)
    {
        StderrCapture quiet;
        ASSERT_EQ(cache_init(size, path().c_str(), settings), 0);
        ASSERT_NE(main_cache, nullptr);
    }
    std::string path() const { return dir_.file("memcache.dat"); }

    // Inserts a key and returns cache_insert's result.
    int insert(const char *text, const CategoryNumbers &numbers = {}, int32_t ttl = 3600, int32_t flags = 6)
    {
        UrlKey key = make_url_key(text, numbers, ttl);
        key->flags = flags;
        return cache_insert(key.get());
    }
    // Inserts url_of(0) .. url_of(n - 1) in turn; the list they make, head first.
    template <class UrlOf>
    std::vector<std::string> insert_numbered(int n, UrlOf url_of, const CategoryNumbers &numbers = {})
    {
        std::vector<std::string> list;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(insert(url_of(i).c_str(), numbers), 0);
            list.insert(list.begin(), url_of(i));
        }
        return list;
    }

    TempDir dir_;
    ClockGuard clock_{kNow};
};

// The URLs from the most recently used to the least, checking every shard's list (back links,
// stamps falling from head to tail, each entry in its own shard's list) and the totals on the
// way. Like every reader of the order, it first applies the hits waiting in the threads' buffers.
std::vector<std::string> list_order()
{
    std::vector<std::string> out;
    cache *c = main_cache;
    EXPECT_EQ(cache_shards_readlock(c, CACHE_ALL_SHARDS), 0);
    EXPECT_EQ(cache_order_freeze(c), 0);
    size_t mem = 0;
    size_t listed = 0;
    std::unordered_set<const cache_data *> seen;
    seen.reserve(c->length);
    for (size_t s = 0; s < CACHE_SHARDS; s++) {
        const cache_list &l = c->tree->shards[s].list;
        const cache_data *prev = nullptr;
        for (const cache_data *e = l.head; e != nullptr; e = e->node.next) {
            EXPECT_EQ(e->node.prev, prev);
            EXPECT_EQ(cache_shard_set::shard_of(e->hash), s) << e->url;
            // On exactly one list, and the very entry the index holds for its text.
            EXPECT_TRUE(seen.insert(e).second) << e->url;
            EXPECT_EQ(c->tree->shards[s].index.lookup(e->url), e) << e->url;
            if (prev != nullptr) {
                EXPECT_GT(prev->node.stamp, e->node.stamp) << e->url;
            }
            mem += static_cast<size_t>(e->size);
            listed++;
            prev = e;
        }
        EXPECT_EQ(l.tail, prev);
    }
    cache_order_walk walk(c, false);
    for (const cache_data *e = walk.next(); e != nullptr; e = walk.next())
        out.emplace_back(e->url);
    // The walk from the tail is the same order backwards.
    std::vector<std::string> back;
    cache_order_walk from_tail(c, true);
    for (const cache_data *e = from_tail.next(); e != nullptr; e = from_tail.next())
        back.emplace_back(e->url);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, out);
    cache_order_thaw(c);
    cache_shards_readunlock(c, CACHE_ALL_SHARDS);
    EXPECT_EQ(out.size(), listed);
    EXPECT_EQ(out.size(), c->length);
    EXPECT_EQ(c->tree->size(), c->length);
    EXPECT_EQ(mem, c->mem_size);
    EXPECT_EQ(cache_stats.cacheMemSize.load(), static_cast<int32_t>(c->mem_size));
    return out;
}

const cache_data *find_entry(const char *url)
{
    auto it = main_cache->tree->find(url);
    return it == main_cache->tree->end() ? nullptr : *it;
}

// A URL of exactly `len` characters, unique by `n`.
std::string sized_url(int n, size_t len)
{
    std::string url = "http://e" + std::to_string(n) + "/";
    url.resize(len, 'x');
    return url;
}

struct StatsSnapshot {
    unsigned long lookups, adds, hits, expired, valid, inserted, updated, deleted;
};

StatsSnapshot stats()
{
    return {cache_stats.cacheLookups.load(),     cache_stats.cacheAdds.load(),      cache_stats.cacheHits.load(),
            cache_stats.cacheHitsExpired.load(), cache_stats.cacheHitsValid.load(), cache_stats.cacheInsert.load(),
            cache_stats.cacheUpdate.load(),      cache_stats.cacheDelete.load()};
}

}  // namespace

// ---- creation -----------------------------------------------------------------------------

TEST(CacheInit, SizeIsRaisedToTheMinimum)
{
    struct Case {
        size_t size;
        size_t max_size;
        const char *logged;
    };
    const Case cases[] = {
        {0, 1000000, "cache_init: cache initialized (size = 1000000)\n"},
        {500000, 1000000, "cache_init: cache initialized (size = 1000000)\n"},
        {1000000, 1000000, "cache_init: cache initialized (size = 1000000)\n"},
        {300000000, 300000000, "cache_init: cache initialized (size = 300000000)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        StderrCapture cap;
        ASSERT_EQ(cache_init(c.size, nullptr, 0), 0);
        ASSERT_NE(main_cache, nullptr);
        EXPECT_EQ(main_cache->max_size, c.max_size);
        EXPECT_STREQ(main_cache->version, "2.0.2");
        EXPECT_EQ(main_cache->file, nullptr);
        EXPECT_EQ(main_cache->length, 0u);
        EXPECT_EQ(main_cache->mem_size, 0u);
        cache_kill();
        EXPECT_EQ(main_cache, nullptr);
        std::string text = cap.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_NE(text.find("cache_kill: cache terminated\n"), std::string::npos) << text;
    }
}

TEST(CacheInit, SecondCreationIsRefused)
{
    TempDir dir;
    StderrCapture quiet;
    ASSERT_EQ(cache_init(0, dir.file("a").c_str(), 0), 0);
    cache *first = main_cache;
    EXPECT_EQ(cache_init(0, dir.file("b").c_str(), 0), 1);
    EXPECT_EQ(main_cache, first);
    EXPECT_EQ(main_cache->file, dir.file("a"));
    cache_kill();
}

TEST_F(CacheTest, DisabledCacheAnswersAsAbsent)
{
    StderrCapture cap;
    ASSERT_EQ(cache_init(0, path().c_str(), CACHE_DISABLED), 0);
    EXPECT_EQ(main_cache, nullptr);
    UrlKey key = make_url_key("http://a/", {1}, 60);
    EXPECT_EQ(cache_insert(key.get()), 1);
    EXPECT_EQ(cache_search(key.get(), nullptr), 1);
    EXPECT_EQ(cache_remove(key.get()), 1);
    EXPECT_EQ(cache_clear(), 0);
    EXPECT_EQ(cache_histogram(), 1);
    EXPECT_EQ(cache_dump(), 1);
    EXPECT_EQ(cache_load(), 1);
    cache_kill();
    EXPECT_FALSE(qxtest::file_exists(path()));
    EXPECT_NE(cap.text().find("cache_init: cache is disabled\n"), std::string::npos);
}

// ---- insert, replace, evict ---------------------------------------------------------------

TEST_F(CacheTest, InsertChargesTextPlus89PlusSetCapacity)
{
    make_cache();
    struct Case {
        const char *url;
        uint32_t numbers;  // 0..numbers-1 added; the set grows by 10 slots at a time
        int size;
    };
    const Case cases[] = {
        {"", 0, 0 + 89 + 4 * (10 + 4)},
        {"http://a/", 3, 9 + 89 + 4 * (10 + 4)},
        {"http://b/", 10, 9 + 89 + 4 * (10 + 4)},
        {"http://c/", 11, 9 + 89 + 4 * (20 + 4)},
    };
    size_t total = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        CategoryNumbers numbers;
        for (uint32_t n = 0; n < c.numbers; n++)
            numbers.push_back(n);
        ASSERT_EQ(insert(c.url, numbers), 0);
        const cache_data *e = find_entry(c.url);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->size, c.size);
        EXPECT_EQ(category_numbers(e->cat), numbers);
        total += static_cast<size_t>(c.size);
    }
    EXPECT_EQ(main_cache->mem_size, total);
    EXPECT_EQ(list_order(), (std::vector<std::string>{"http://c/", "http://b/", "http://a/", ""}));
}

TEST_F(CacheTest, InsertStoresAbsoluteExpiryAndCacheFlags)
{
    make_cache();
    struct Case {
        const char *url;
        int32_t ttl;
        int32_t flags;
        time_t expiry;
        int stored_flags;
    };
    const Case cases[] = {
        {"http://a/", 3600, 0x1f, kNow + 3600, 0x11},
        {"http://b/", 0, 0x06, kNow, 0},
        {"http://c/", -250, 0x07, kNow - 250, 0x01},
        {"http://d/", 1, 0x14, kNow + 1, 0x10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_EQ(insert(c.url, {5}, c.ttl, c.flags | URLF_CACHE_ACTION), 0);
        const cache_data *e = find_entry(c.url);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ttl, c.expiry);
        EXPECT_EQ(e->flags, c.stored_flags);
        EXPECT_EQ(cache_entry_hits(e), 0);
        EXPECT_EQ(e->lastaccess.load(), kNow);
    }
}

// Whether the new entry brings other categories or flags, or only a new expiry, what can be seen
// of a replacement is the same: counters, place, contents, charge, and hits starting again.
TEST_F(CacheTest, ReplacingAnEntryCountsUpdateAndMovesItToTheHead)
{
    struct Case {
        const char *name;
        CategoryNumbers numbers;
        int32_t flags;
    };
    const Case cases[] = {
        {"other categories and flags", {7, 9}, 0x16},
        {"the same categories, other flags", {1}, 0x16},
        {"the same categories and flags", {1}, 0x07},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clock_.set(kNow);
        make_cache();
        ASSERT_EQ(insert("http://a/", {1}, 100, 0x07), 0);
        ASSERT_EQ(insert("http://b/", {2}, 100), 0);
        ASSERT_EQ(insert("http://c/", {3}, 100), 0);
        UrlKey hit = make_url_key("http://a/");
        ASSERT_EQ(cache_search(hit.get(), nullptr), 0);
        ASSERT_EQ(insert("http://c/", {3}, 100), 0);
        const size_t mem = main_cache->mem_size;
        const size_t old_size = static_cast<size_t>(find_entry("http://a/")->size);
        clock_.set(kNow + 5);
        StatsSnapshot before = stats();
        ASSERT_EQ(insert("http://a/", c.numbers, 500, c.flags), 0);
        StatsSnapshot after = stats();
        EXPECT_EQ(after.adds, before.adds + 1);
        EXPECT_EQ(after.updated, before.updated + 1);
        EXPECT_EQ(after.deleted, before.deleted + 1);
        EXPECT_EQ(after.inserted, before.inserted);
        EXPECT_EQ(main_cache->length, 3u);
        EXPECT_EQ(list_order(), (std::vector<std::string>{"http://a/", "http://c/", "http://b/"}));
        const cache_data *e = find_entry("http://a/");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(category_numbers(e->cat), c.numbers);
        EXPECT_EQ(e->ttl, kNow + 5 + 500);
        EXPECT_EQ(e->flags, c.flags & URL_CACHE_FLAGS);
        EXPECT_EQ(cache_entry_hits(e), 0);
        EXPECT_EQ(e->lastaccess.load(), kNow + 5);
        EXPECT_EQ(main_cache->mem_size, mem - old_size + static_cast<size_t>(e->size));
        StderrCapture quiet;
        cache_kill();
    }
}

// An in-place refresh starts the entry's count again wherever its earlier hits were counted: in
// the thread's buffer, applied to the entry, or aside (an expired entry's search, which has no
// move to wait with). The hits after it count from zero.
TEST_F(CacheTest, ARefreshStartsTheHitCountAgainWhereverTheEarlierHitsWereCounted)
{
    struct Case {
        const char *name;
        bool applied;  // the hits drained before the refresh
        bool expired;  // searched while expired (strict), so counted aside
    };
    const Case cases[] = {
        {"waiting in the buffer", false, false},
        {"applied to the entry", true, false},
        {"counted aside", false, true},
        {"applied and aside", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clock_.set(kNow);
        make_cache(CACHE_DUMP_EXPIRED);
        ASSERT_EQ(insert("http://a/", {1}, 100, 0x07), 0);
        UrlKey hit = make_url_key("http://a/");
        ASSERT_EQ(cache_search(hit.get(), nullptr), 0);
        ASSERT_EQ(cache_search(hit.get(), nullptr), 0);
        if (c.applied)
            cache_hits_drain(main_cache);
        if (c.expired) {
            clock_.set(kNow + 200);
            EXPECT_EQ(cache_search(hit.get(), nullptr), 1);
        }
        const cache_data *e = find_entry("http://a/");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(cache_hits_naming(e), c.applied ? 0u : 1u);
        EXPECT_EQ(e->node.hits.load(), c.applied ? 2 : 0);
        EXPECT_EQ(e->node.hits_aside.load(), c.expired ? 1 : 0);
        ASSERT_EQ(insert("http://a/", {1}, 500, 0x07), 0);
        EXPECT_EQ(find_entry("http://a/"), e);  // refreshed in place, not replaced
        EXPECT_EQ(cache_entry_hits(e), 0);
        ASSERT_EQ(cache_search(hit.get(), nullptr), 0);
        cache_hits_drain(main_cache);
        EXPECT_EQ(cache_entry_hits(e), 1);
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, EvictionFreesJustEnoughFromTheTail)
{
    // 999 entries of 1000 bytes each fill 999000 of the 1000000 bytes.
    struct Case {
        const char *name;
        int last_charge;
        size_t evicted;
    };
    const Case cases[] = {
        {"exactly at the bound", 1000, 0},
        {"one byte over", 1001, 1},
        {"a full entry over", 2000, 1},
        {"one byte more than an entry", 2001, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        for (int i = 0; i < 999; i++)
            ASSERT_EQ(insert(sized_url(i, 1000 - 145).c_str()), 0);
        ASSERT_EQ(main_cache->mem_size, 999000u);
        StatsSnapshot before = stats();
        std::string last = sized_url(5000, static_cast<size_t>(c.last_charge - 145));
        ASSERT_EQ(insert(last.c_str()), 0);
        EXPECT_EQ(main_cache->length, 1000 - c.evicted);
        EXPECT_EQ(stats().deleted - before.deleted, c.evicted);
        for (size_t i = 0; i < 999; i++)
            EXPECT_EQ(find_entry(sized_url(static_cast<int>(i), 855).c_str()) != nullptr, i >= c.evicted) << i;
        std::vector<std::string> order = list_order();
        EXPECT_EQ(order.front(), last);
        EXPECT_LE(main_cache->mem_size, main_cache->max_size);
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, OversizeEntryEmptiesTheCacheAndStillSucceeds)
{
    make_cache();
    ASSERT_EQ(insert("http://a/"), 0);
    ASSERT_EQ(insert("http://b/"), 0);
    std::string huge = sized_url(1, 1000000);
    EXPECT_EQ(insert(huge.c_str()), 0);
    EXPECT_EQ(main_cache->length, 0u);
    EXPECT_EQ(main_cache->mem_size, 0u);
    EXPECT_TRUE(list_order().empty());
}

TEST_F(CacheTest, KeysTheCacheMustNotStore)
{
    make_cache();
    struct Case {
        const char *name;
        const char *url;
        int32_t flags;
        bool drop_set;
        int result;
    };
    const Case cases[] = {
        {"cache action clear", "http://a/", URLF_URLQUE_ACTION, false, 0},
        {"no category set", "http://a/", 6, true, 1},
        {"blank in the text", "http://a/ 3 99", 6, false, 1},
        {"line feed in the text", "http://a/\nhttp://evil/", 6, false, 1},
        {"carriage return in the text", "http://a/\r", 6, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UrlKey key = make_url_key(c.url, {3}, 3600);
        key->flags = c.flags;
        if (c.drop_set) {
            category_free(key->cat);
            key->cat = nullptr;
        }
        StatsSnapshot before = stats();
        EXPECT_EQ(cache_insert(key.get()), c.result);
        EXPECT_EQ(main_cache->length, 0u);
        EXPECT_EQ(stats().adds, before.adds);
    }
}

// ---- search -------------------------------------------------------------------------------

TEST_F(CacheTest, SearchHitGivesCategoriesRemainingTtlFlagsAndTheListItem)
{
    make_cache();
    ASSERT_EQ(insert("http://a/", {3, 12}, 600, 0x17), 0);
    ASSERT_EQ(insert("http://b/", {4}, 600), 0);
    clock_.set(kNow + 100);

    UrlKey key = make_url_key("http://a/", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0);
    key->flags = URLF_CACHE_ACTION | URLF_HASHED | URLF_ROOT_SITE;
    char *item = nullptr;
    StatsSnapshot before = stats();
    ASSERT_EQ(cache_search(key.get(), &item), 0);
    EXPECT_EQ(key->ttl, 500);
    EXPECT_EQ(category_numbers(key->cat), (CategoryNumbers{3, 12}));
    // Master and root site come from the entry; the other bits stay.
    EXPECT_EQ(key->flags, URLF_CACHE_ACTION | URLF_HASHED | URLF_MASTER | URLF_ROOT_SITE);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item, "http://a/");
    free(item);
    StatsSnapshot after = stats();
    EXPECT_EQ(after.lookups, before.lookups + 1);
    EXPECT_EQ(after.hits, before.hits + 1);
    EXPECT_EQ(after.valid, before.valid + 1);
    EXPECT_EQ(after.expired, before.expired);
    const cache_data *e = find_entry("http://a/");
    EXPECT_EQ(e->lastaccess.load(), kNow + 100);
    // The hit waits in the thread's buffer with its move; the order's reader applies both.
    EXPECT_EQ(list_order(), (std::vector<std::string>{"http://a/", "http://b/"}));
    EXPECT_EQ(cache_entry_hits(e), 1);
}

TEST_F(CacheTest, EveryHitReachesItsEntryOnceThroughTheBuffer)
{
    // Hits wait in the thread's buffer, repeats included, and reach the entry's count when it is
    // applied. The buffer finds a repeat through a map of places that is reused from one batch to
    // the next: a place left from an earlier batch taken for a live one would count a hit twice,
    // lose one, or leave the entry named by an applied buffer.
    struct Case {
        const char *name;
        int entries;
        int rounds;    // each: `per_round` searches, then every buffer applied
        int per_round;
    };
    const std::vector<Case> cases = {
        {"repeats within one batch", 8, 1, 200},
        // A repeat takes a new place, so few entries fill the buffer, which applies itself.
        {"repeats that fill the buffer again and again", 3, 1, 3 * CACHE_HIT_BATCH + 7},
        {"more batches than the map has generations", 2, 66000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        std::vector<std::string> urls;
        for (int i = 0; i < c.entries; i++) {
            urls.push_back("http://hits" + std::to_string(i) + ".example/");
            ASSERT_EQ(insert(urls.back().c_str(), {4}), 0);
        }
        std::vector<UrlKey> keys;
        for (const std::string &url : urls)
            keys.push_back(make_url_key(url.c_str()));
        std::vector<int> searched(urls.size(), 0);
        int n = 0;
        int last = 0;
        for (int r = 0; r < c.rounds; r++) {
            for (int k = 0; k < c.per_round; k++, n++) {
                // Uneven: entry 0 takes every other hit.
                last = n % 2 == 0 ? 0 : (n / 2) % c.entries;
                ASSERT_EQ(cache_search(keys[static_cast<size_t>(last)].get(), nullptr), 0);
                searched[static_cast<size_t>(last)]++;
            }
            cache_hits_drain(main_cache);
        }
        for (size_t i = 0; i < urls.size(); i++) {
            const cache_data *e = find_entry(urls[i].c_str());
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(cache_entry_hits(e), searched[i]) << urls[i];
            EXPECT_EQ(cache_hits_naming(e), 0u) << urls[i];
        }
        EXPECT_EQ(list_order().front(), urls[static_cast<size_t>(last)]);
        {
            StderrCapture quiet;
            cache_kill();
        }
    }
}

TEST_F(CacheTest, SearchGrowsASmallKeySetToExactlyTheNeededSlots)
{
    make_cache();
    CategoryNumbers many;
    for (uint32_t n = 1; n <= 15; n++)
        many.push_back(n);
    ASSERT_EQ(insert("http://a/", many, 600), 0);
    UrlKey key = make_url_key("http://a/", {}, 0);
    ASSERT_EQ(cache_search(key.get(), nullptr), 0);
    EXPECT_EQ(category_numbers(key->cat), many);
    EXPECT_EQ(key->cat->size, 15u);
}

TEST_F(CacheTest, SearchOfExpiredEntries)
{
    struct Case {
        const char *name;
        int32_t remaining;
        bool lookup_expired;
        int result;
        bool moved;
    };
    const Case cases[] = {
        {"valid", 5, false, 0, true},
        {"expiring now, strict", 0, false, 1, false},
        {"expired, strict", -5, false, 1, false},
        {"expiring now, lookup expired", 0, true, 0, true},
        {"expired, lookup expired", -5, true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache(CACHE_DUMP_EXPIRED | (c.lookup_expired ? CACHE_LOOKUP_EXPIRED : 0));
        ASSERT_EQ(insert("http://old/", {9}, 100, 0x07), 0);
        ASSERT_EQ(insert("http://new/", {1}, 1000), 0);
        clock_.set(kNow + 100 - c.remaining);
        UrlKey key = make_url_key("http://old/", {44}, 77);
        StatsSnapshot before = stats();
        EXPECT_EQ(cache_search(key.get(), nullptr), c.result);
        EXPECT_EQ(key->ttl, c.remaining);
        StatsSnapshot after = stats();
        EXPECT_EQ(after.hits, before.hits + 1);
        EXPECT_EQ(after.expired, before.expired + (c.remaining <= 0 ? 1 : 0));
        EXPECT_EQ(after.valid, before.valid + (c.result == 0 ? 1 : 0));
        EXPECT_EQ(category_numbers(key->cat), c.result == 0 ? CategoryNumbers{9} : CategoryNumbers{44});
        EXPECT_EQ(key->flags, c.result == 0 ? 7 : 6);
        EXPECT_EQ(list_order().front(), c.moved ? "http://old/" : "http://new/");
        StderrCapture quiet;
        cache_kill();
        clock_.set(kNow);
    }
}

TEST_F(CacheTest, SearchMissesLeaveTheKeyAlone)
{
    make_cache();
    ASSERT_EQ(insert("http://a/", {1}, 100), 0);
    struct Case {
        const char *name;
        const char *url;
        int32_t flags;
        unsigned long lookups;
    };
    const Case cases[] = {
        {"absent URL", "http://b/", 6, 1},
        {"case differs", "HTTP://A/", 6, 1},
        {"cache action clear", "http://a/", URLF_MASTER | URLF_URLQUE_ACTION, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UrlKey key = make_url_key(c.url, {44}, 77);
        key->flags = c.flags;
        char *item = nullptr;
        StatsSnapshot before = stats();
        EXPECT_EQ(cache_search(key.get(), &item), 1);
        EXPECT_EQ(item, nullptr);
        EXPECT_EQ(key->ttl, 77);
        EXPECT_EQ(key->flags, c.flags);
        EXPECT_EQ(category_numbers(key->cat), CategoryNumbers{44});
        EXPECT_EQ(stats().lookups - before.lookups, c.lookups);
        EXPECT_EQ(stats().hits, before.hits);
    }
    UrlKey bare = make_url_key("http://a/");
    category_free(bare->cat);
    bare->cat = nullptr;
    EXPECT_EQ(cache_search(bare.get(), nullptr), 1);
}

// ---- remove and clear ---------------------------------------------------------------------

TEST_F(CacheTest, Remove)
{
    make_cache();
    ASSERT_EQ(insert("http://a/"), 0);
    ASSERT_EQ(insert("http://b/"), 0);
    struct Case {
        const char *name;
        const char *url;
        int32_t flags;
        bool drop_set;
        int result;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"absent URL", "http://x/", 6, false, 0, {"http://b/", "http://a/"}},
        {"cache action clear", "http://a/", 3, false, 0, {"http://b/", "http://a/"}},
        {"no category set", "http://a/", 6, true, 1, {"http://b/", "http://a/"}},
        {"present", "http://a/", 6, false, 0, {"http://b/"}},
        {"present again", "http://a/", 6, false, 0, {"http://b/"}},
        {"last one", "http://b/", 6, false, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UrlKey key = make_url_key(c.url);
        key->flags = c.flags;
        if (c.drop_set) {
            category_free(key->cat);
            key->cat = nullptr;
        }
        EXPECT_EQ(cache_remove(key.get()), c.result);
        EXPECT_EQ(list_order(), c.left);
    }
    EXPECT_EQ(cache_remove(nullptr), 1);
}

TEST_F(CacheTest, ClearEmptiesTheCacheAndWritesAnEmptyFile)
{
    make_cache();
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(insert(sized_url(i, 30).c_str(), {1, 2}), 0);
    StatsSnapshot before = stats();
    StderrCapture cap;
    EXPECT_EQ(cache_clear(), 0);
    EXPECT_EQ(stats().deleted - before.deleted, 50u);
    EXPECT_TRUE(list_order().empty());
    EXPECT_EQ(qxtest::read_file(path()), kHeader);
    EXPECT_NE(cap.text().find("cache_clear: cache cleared\n"), std::string::npos);
    // The cache keeps working afterwards.
    EXPECT_EQ(insert("http://again/"), 0);
    EXPECT_EQ(list_order(), std::vector<std::string>{"http://again/"});
}

TEST(CacheClear, WithoutAFileNameReportsTheFailedWrite)
{
    ClockGuard clock(kNow);
    StderrCapture cap;
    ASSERT_EQ(cache_init(0, nullptr, 0), 0);
    EXPECT_EQ(cache_clear(), 1);
    cache_kill();
    std::string text = cap.text();
    EXPECT_NE(text.find("cache_dump: unable to open file ()\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cache_clear: failed to dump all urls\n"), std::string::npos) << text;
}

// ---- histogram ----------------------------------------------------------------------------

TEST_F(CacheTest, HistogramOfAnEmptyCache)
{
    make_cache();
    StderrCapture cap;
    EXPECT_EQ(cache_histogram(), 0);
    std::string text = cap.text();
    for (const char *title : {"Hits Histogram: min=2147483647 max=0 range=2147483649\n",
                              "Access Histogram: min=2147483647 max=0 range=2147483649\n",
                              "Expire Histogram : min=2147483647 max=0 range=2147483649\n"})
        EXPECT_NE(text.find(title), std::string::npos) << title;
    EXPECT_NE(text.find("No\tStart        End         \tCount\n"), std::string::npos);
    EXPECT_EQ(text.find("\t1\n"), std::string::npos) << "no bucket may count anything";
}

TEST_F(CacheTest, HistogramBucketsHits)
{
    make_cache();
    // Hits 0, 19, 38: range 38, factor 2, buckets 0, 9 and 19.
    const int hits[] = {0, 19, 38};
    for (int i = 0; i < 3; i++) {
        std::string url = sized_url(i, 20);
        ASSERT_EQ(insert(url.c_str(), {1}, 3600 * (i + 1)), 0);
        for (int h = 0; h < hits[i]; h++) {
            UrlKey key = make_url_key(url.c_str());
            ASSERT_EQ(cache_search(key.get(), nullptr), 0);
        }
    }
    StderrCapture cap;
    EXPECT_EQ(cache_histogram(), 0);
    std::string text = cap.text();
    EXPECT_NE(text.find("Hits Histogram: min=0 max=38 range=38\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0\t0            2           \t1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("9\t18           20          \t1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("19\t38           38          \t1\n"), std::string::npos) << text;
    std::string expire_title = "Expire Histogram : min=" + std::to_string(kNow + 3600) +
                               " max=" + std::to_string(kNow + 10800) + " range=7200\n";
    EXPECT_NE(text.find(expire_title), std::string::npos) << text;
}

// ---- the cache file: writing --------------------------------------------------------------

TEST_F(CacheTest, DumpOfAnEmptyCacheIsTheTenByteHeader)
{
    make_cache();
    ASSERT_EQ(cache_dump(), 0);
    std::string data = qxtest::read_file(path());
    EXPECT_EQ(data.size(), 10u);
    EXPECT_EQ(data, kHeader);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CacheTest, DumpWritesLinesFromMostToLeastRecentlyUsed)
{
    make_cache();
    ASSERT_EQ(insert("http://a/", {12, 3}, 100), 0);
    ASSERT_EQ(insert("http://b/", {}, 200), 0);
    ASSERT_EQ(insert("http://c/", {5}, 300), 0);
    UrlKey key = make_url_key("http://a/");
    ASSERT_EQ(cache_search(key.get(), nullptr), 0);
    ASSERT_EQ(cache_dump(), 0);
    EXPECT_EQ(qxtest::read_file(path()), kHeader + "http://a/ 3,12 " + std::to_string(kNow + 100) + "\n" +
                                             "http://c/ 5 " + std::to_string(kNow + 300) + "\n" + "http://b/  " +
                                             std::to_string(kNow + 200) + "\n");
}

TEST_F(CacheTest, DumpSkipsMasterAndExpiredEntriesByTheSettings)
{
    struct Case {
        const char *name;
        unsigned long settings;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"defaults", 0, {"plain", "expiring-now"}},
        {"dump mastered", CACHE_DUMP_MASTERED, {"master", "plain", "expiring-now"}},
        {"dump expired", CACHE_DUMP_EXPIRED, {"plain", "expiring-now", "expired"}},
        {"both", CACHE_DUMP_MASTERED | CACHE_DUMP_EXPIRED, {"master", "plain", "expiring-now", "expired"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache(c.settings);
        ASSERT_EQ(insert("expired", {1}, -1), 0);
        ASSERT_EQ(insert("expiring-now", {1}, 0), 0);
        ASSERT_EQ(insert("plain", {1}, 10), 0);
        ASSERT_EQ(insert("master", {1}, 10, 7), 0);
        ASSERT_EQ(cache_dump(), 0);
        std::vector<std::string> lines = qxtest::split_lines(qxtest::read_file(path()).substr(10));
        std::vector<std::string> urls;
        for (const std::string &line : lines)
            urls.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(urls, c.written);
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, DumpCutsAVeryLongCategoryListAtTheBuffer)
{
    make_cache();
    CategoryNumbers numbers;
    for (uint32_t n = 1000000000; n < 1000003000; n++)
        numbers.push_back(n);  // 3000 numbers of 11 bytes with their commas: more than 25600
    ASSERT_EQ(insert("http://many/", numbers, 100), 0);
    ASSERT_EQ(cache_dump(), 0);
    std::string line = qxtest::read_file(path()).substr(10);
    std::string cats = line.substr(strlen("http://many/ "));
    cats = cats.substr(0, cats.find(' '));
    EXPECT_LT(cats.size(), static_cast<size_t>(MAX_CAT_CHAR_BUF));
    EXPECT_EQ(cats.size() % 11, 10u);
    EXPECT_EQ(cats.substr(0, 21), "1000000000,1000000001");
}

TEST_F(CacheTest, DumpReplacesALinkInsteadOfWritingThroughIt)
{
    make_cache();
    std::string victim = dir_.file("victim");
    qxtest::write_file(victim, "keep me\n");
    ASSERT_EQ(symlink(victim.c_str(), path().c_str()), 0);
    ASSERT_EQ(cache_dump(), 0);
    EXPECT_EQ(qxtest::read_file(victim), "keep me\n");
    struct stat st;
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(qxtest::read_file(path()), kHeader);
}

TEST_F(CacheTest, DumpFailuresKeepTheOldFileAndLeaveNoTemporary)
{
    make_cache();
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(insert(sized_url(i, 200).c_str(), {1, 2, 3}, 100), 0);
    qxtest::write_file(path(), kHeader + "old 1 5\n");
    fflush(stderr);
    // A file size limit stands in for a full disk; the child's writes fail with EFBIG.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        _exit(cache_dump());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(qxtest::read_file(path()), kHeader + "old 1 5\n");
    DIR *d = opendir(dir_.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (struct dirent *ent = readdir(d))
        if (ent->d_name[0] != '.')
            names.emplace_back(ent->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"memcache.dat"});
}

TEST(CacheDump, MissingDirectoryIsReported)
{
    ClockGuard clock(kNow);
    StderrCapture cap;
    ASSERT_EQ(cache_init(0, "/nonexistent-dir-qx/memcache.dat", 0), 0);
    EXPECT_EQ(cache_dump(), 1);
    cache_kill();
    EXPECT_NE(cap.text().find("cache_dump: unable to open file (/nonexistent-dir-qx/memcache.dat)\n"),
              std::string::npos);
}

// ---- the cache file: reading --------------------------------------------------------------

TEST_F(CacheTest, LoadFileContents)
{
    const std::string t1 = std::to_string(kNow + 1000);
    const std::string t2 = std::to_string(kNow + 2000);
    struct Entry {
        std::string url;
        CategoryNumbers cats;
        time_t expiry;
    };
    struct Case {
        const char *name;
        std::string content;  // "" with `missing` for no file
        bool missing;
        int result;
        std::vector<Entry> entries;  // from head to tail
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"missing file", "", true, 0, {}, {}},
        {"header only", kHeader, false, 0, {}, {}},
        {"three lines in order, expired kept",
         kHeader + "http://a.example/ 3,12 " + t1 + "\nhttp://b.example/  " + t2 + "\nhttp://c.example/ 5 100\n",
         false,
         0,
         {{"http://a.example/", {3, 12}, kNow + 1000},
          {"http://b.example/", {}, kNow + 2000},
          {"http://c.example/", {5}, 100}},
         {}},
        {"wrong field counts are skipped by line number",
         kHeader + "a 1 " + t1 + "\nb 1 " + t1 + " extra\nc 2\nd 4 " + t1 + "\n",
         false,
         0,
         {{"a", {1}, kNow + 1000}, {"d", {4}, kNow + 1000}},
         {"cache_load_v2: invalid entry in cache file at line 2\n",
          "cache_load_v2: invalid entry in cache file at line 3\n"}},
        {"category field forms",
         kHeader + "a 12,5,7 " + t1 + "\nb ,5 " + t1 + "\nc 12x,5 " + t1 + "\nd -0,+4 " + t1 + "\n",
         false,
         0,
         {{"a", {5, 7, 12}, kNow + 1000},
          {"b", {5}, kNow + 1000},
          {"c", {12}, kNow + 1000},
          {"d", {0, 4}, kNow + 1000}},
         {}},
        {"a repeated URL keeps the later line at its place",
         kHeader + "a 1 " + t1 + "\nb 2 " + t1 + "\na 3 " + t2 + "\n",
         false,
         0,
         {{"b", {2}, kNow + 1000}, {"a", {3}, kNow + 2000}},
         {}},
        {"CR before LF is dropped, unterminated last line lost",
         kHeader + "a 1 " + t1 + "\r\nb 2 " + t1,
         false,
         0,
         {{"a", {1}, kNow + 1000}},
         {}},
        {"empty file", "", false, 1, {}, {"cache_load: could not read cache version from file "}},
        {"short first line", "\xff\xff\n", false, 1, {}, {"cache_load: could not read cache version from file "}},
        {"no marker", "2.0.2\na 1 5\n", false, 1, {}, {"cache_load: no cache version in file "}},
        {"older version", std::string("\xff\xff\xff\xff", 4) + "2.0.1\na 1 5\n", false, 1, {},
         {"cache_load: ignore cache version 2.0.1\n"}},
        {"unknown version", std::string("\xff\xff\xff\xff", 4) + "2.0.3\na 1 5\n", false, 1, {},
         {"cache_load: incorrect version of cache in file "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        unlink(path().c_str());
        if (!c.missing)
            qxtest::write_file(path(), c.content);
        StderrCapture cap;
        EXPECT_EQ(cache_load(), c.result);
        std::string text = cap.text();
        for (const std::string &line : c.logged)
            EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
        std::vector<std::string> order = list_order();
        ASSERT_EQ(order.size(), c.entries.size());
        for (size_t i = 0; i < order.size(); i++) {
            EXPECT_EQ(order[i], c.entries[i].url);
            const cache_data *e = find_entry(c.entries[i].url.c_str());
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(category_numbers(e->cat), c.entries[i].cats);
            EXPECT_EQ(e->ttl, c.entries[i].expiry);
            EXPECT_EQ(e->flags, 0);
            EXPECT_EQ(cache_entry_hits(e), 0);
        }
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, LoadRefusesALink)
{
    make_cache();
    std::string real = dir_.file("real.dat");
    qxtest::write_file(real, kHeader + "a 1 5\n");
    ASSERT_EQ(symlink(real.c_str(), path().c_str()), 0);
    StderrCapture cap;
    EXPECT_EQ(cache_load(), 1);
    EXPECT_EQ(main_cache->length, 0u);
    EXPECT_NE(cap.text().find("cache_load: could not open file " + path() + "\n"), std::string::npos);
}

TEST(CacheLoad, WithoutAFileName)
{
    StderrCapture cap;
    ASSERT_EQ(cache_init(0, nullptr, 0), 0);
    EXPECT_EQ(cache_load(), 1);
    EXPECT_NE(cap.text().find("cache_load: cache filename not set\n"), std::string::npos);
    StderrCapture quiet;
    cache_kill();
}

TEST_F(CacheTest, DumpAndLoadRoundTripKeepsOrderAndDropsFlags)
{
    make_cache(CACHE_DUMP_EXPIRED | CACHE_DUMP_MASTERED | CACHE_LOOKUP_EXPIRED);
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(insert(sized_url(i, 25).c_str(), {static_cast<uint32_t>(i), 300}, i * 10 - 50, i % 2 ? 0x17 : 6),
                  0);
    for (int i = 0; i < 30; i += 3) {
        UrlKey key = make_url_key(sized_url(i, 25).c_str());
        ASSERT_EQ(cache_search(key.get(), nullptr), 0);
    }
    std::vector<std::string> before = list_order();
    ASSERT_EQ(cache_dump(), 0);
    std::string written = qxtest::read_file(path());
    {
        StderrCapture quiet;
        cache_kill();
    }
    make_cache(CACHE_DUMP_EXPIRED | CACHE_DUMP_MASTERED | CACHE_LOOKUP_EXPIRED);
    ASSERT_EQ(cache_load(), 0);
    EXPECT_EQ(list_order(), before);
    for (const cache_data *e : *main_cache->tree)
        EXPECT_EQ(e->flags, 0) << e->url;
    ASSERT_EQ(cache_dump(), 0);
    EXPECT_EQ(qxtest::read_file(path()), written);
}

TEST_F(CacheTest, LoadBeyondTheBoundEvictsTheEarliestLines)
{
    make_cache();
    std::string content = kHeader;
    // 1100 lines of 1000-byte charges into a 1000000-byte cache: the first 100 lines go.
    for (int i = 0; i < 1100; i++)
        content += sized_url(i, 855) + "  " + std::to_string(kNow + 100) + "\n";
    qxtest::write_file(path(), content);
    ASSERT_EQ(cache_load(), 0);
    std::vector<std::string> order = list_order();
    ASSERT_EQ(order.size(), 1000u);
    EXPECT_EQ(order.front(), sized_url(100, 855));
    EXPECT_EQ(order.back(), sized_url(1099, 855));
    EXPECT_EQ(find_entry(sized_url(99, 855).c_str()), nullptr);
}

// ---- concurrency --------------------------------------------------------------------------

TEST_F(CacheTest, ThreadStressKeepsTreeListAndTotalsConsistent)
{
    make_cache(CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED, 200000);
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &hits] {
            for (int i = 0; i < kRounds; i++) {
                std::string url = "http://s" + std::to_string((i * 7 + t) % 400) + "/";
                UrlKey key = make_url_key(url.c_str(), {static_cast<uint32_t>(t)}, 60);
                switch ((i + t) % 10) {
                case 0:
                case 1:
                    cache_insert(key.get());
                    break;
                case 2:
                    cache_remove(key.get());
                    break;
                case 3:
                    if (t == 0 && i % 500 == 3) {
                        StderrCapture quiet;
                        cache_histogram();
                    }
                    break;
                default: {
                    char *item = nullptr;
                    if (cache_search(key.get(), &item) == 0) {
                        hits++;
                        EXPECT_STREQ(item, url.c_str());
                        free(item);
                    }
                }
                }
            }
        });
    }
    std::thread dumper([] {
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(cache_dump(), 0);
    });
    for (std::thread &th : threads)
        th.join();
    dumper.join();
    list_order();
    EXPECT_GT(hits.load(), 0);
    std::set<std::string> in_tree;
    for (const cache_data *e : *main_cache->tree)
        in_tree.insert(e->url);
    std::vector<std::string> order = list_order();
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), in_tree);
    StatsSnapshot s = stats();
    EXPECT_EQ(s.inserted - s.deleted + s.updated, main_cache->length);
}

// ---- hits recorded by many threads --------------------------------------------------------

namespace {

// The URLs of the written file, from its first line to its last.
std::vector<std::string> dump_order()
{
    EXPECT_EQ(cache_dump(), 0);
    std::vector<std::string> urls;
    const std::string data = qxtest::read_file(main_cache->file);
    for (const std::string &line : qxtest::split_lines(data.substr(kHeader.size())))
        urls.push_back(line.substr(0, line.find(' ')));
    return urls;
}

// The list that applying the hits one at a time to `list` (head first) gives.
std::vector<std::string> serial_order(std::vector<std::string> list, const std::vector<std::string> &hits)
{
    for (const std::string &hit : hits) {
        auto it = std::find(list.begin(), list.end(), hit);
        if (it != list.end()) {
            list.erase(it);
            list.insert(list.begin(), hit);
        }
    }
    return list;
}

// True when some interleaving of the threads' hits that keeps each thread's own order turns
// `initial` into `final` (both head first). Read from the head, each entry must be the last
// remaining hit of some thread once the hits on entries already placed are set aside; the
// entries never hit keep their initial order behind them.
bool is_serial_outcome(const std::vector<std::string> &initial, const std::vector<std::vector<std::string>> &threads,
                       const std::vector<std::string> &final)
{
    std::vector<size_t> left;
    for (const auto &t : threads)
        left.push_back(t.size());
    std::set<std::string> placed;
    auto set_aside_placed = [&] {
        for (size_t t = 0; t < threads.size(); t++)
            while (left[t] > 0 && placed.count(threads[t][left[t] - 1]) != 0)
                left[t]--;
    };
    size_t k = 0;
    for (; k < final.size(); k++) {
        set_aside_placed();
        bool found = false;
        for (size_t t = 0; t < threads.size() && !found; t++) {
            if (left[t] > 0 && threads[t][left[t] - 1] == final[k]) {
                left[t]--;
                found = true;
            }
        }
        if (!found)
            break;
        placed.insert(final[k]);
    }
    set_aside_placed();
    for (size_t n : left)
        if (n != 0)
            return false;
    std::vector<std::string> rest;
    for (const std::string &url : initial)
        if (placed.count(url) == 0)
            rest.push_back(url);
    return std::vector<std::string>(final.begin() + static_cast<long>(k), final.end()) == rest;
}

// Searches every URL of each sequence, one thread per sequence, all started together. With
// `list_busy` the test holds every list meanwhile, so every hit has to wait in its thread's buffer
// (a sequence then holds at most one buffer's worth). Every thread has ended on return.
void run_hit_threads(const std::vector<std::vector<std::string>> &sequences, bool list_busy)
{
    if (list_busy) {
        ASSERT_EQ(cache_lists_lock(main_cache, CACHE_ALL_SHARDS), 0);
    }
    std::atomic<size_t> ready{0};
    std::vector<std::thread> threads;
    for (const auto &seq : sequences) {
        threads.emplace_back([&seq, &ready, &sequences] {
            ready++;
            while (ready.load() < sequences.size())
                std::this_thread::yield();
            for (const std::string &url : seq) {
                UrlKey key = make_url_key(url.c_str());
                EXPECT_EQ(cache_search(key.get(), nullptr), 0) << url;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    if (list_busy)
        cache_lists_unlock(main_cache, CACHE_ALL_SHARDS);
}

std::string hit_url(int i) { return "http://h" + std::to_string(i) + "/"; }

std::vector<std::string> hit_urls(const std::vector<int> &numbers)
{
    std::vector<std::string> out;
    for (int n : numbers)
        out.push_back(hit_url(n));
    return out;
}

// A long sequence drawn from `numbers`, the same for the same seed.
std::vector<int> hit_mix(const std::vector<int> &numbers, int length, unsigned seed)
{
    std::vector<int> out;
    for (int i = 0; i < length; i++) {
        seed = seed * 1103515245u + 12345u;
        out.push_back(numbers[(seed >> 16) % numbers.size()]);
    }
    return out;
}

}  // namespace

TEST_F(CacheTest, ThreadHitSequencesDumpInAValidSerialOrder)
{
    struct Case {
        const char *name;
        std::vector<std::vector<int>> threads;  // entry numbers 0..9 searched by each thread
        bool list_busy;
    };
    const std::vector<Case> cases = {
        {"one thread, list free", {{3, 1, 3, 7, 0, 9, 1}}, false},
        {"one thread, every hit buffered", {{3, 1, 3, 7, 0, 9, 1}}, true},
        {"one thread, a full buffer and more", {hit_mix({0, 2, 4, 5, 8}, 300, 1)}, false},
        {"disjoint threads, buffered", {{1, 3, 1}, {2, 4, 6, 2}, {5, 7}}, true},
        {"shared entries, buffered", {{1, 2, 3, 1}, {3, 2, 1, 3}, {2, 2, 5}, {9, 1}}, true},
        {"shared entries, full buffers", {hit_mix({1, 2, 3, 4}, 64, 2), hit_mix({3, 4, 5}, 64, 3)}, true},
        {"shared entries, free running",
         {hit_mix({0, 1, 2, 3, 4}, 2000, 4), hit_mix({2, 3, 4, 5}, 2000, 5), hit_mix({4, 6}, 2000, 6),
          hit_mix({1, 7}, 2000, 7)},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        const std::vector<std::string> initial = insert_numbered(10, hit_url, {1});
        std::vector<std::vector<std::string>> sequences;
        for (const auto &numbers : c.threads)
            sequences.push_back(hit_urls(numbers));
        StatsSnapshot before = stats();
        run_hit_threads(sequences, c.list_busy);
        std::vector<std::string> written = dump_order();
        if (sequences.size() == 1) {
            EXPECT_EQ(written, serial_order(initial, sequences[0]));
        }
        EXPECT_TRUE(is_serial_outcome(initial, sequences, written)) << ::testing::PrintToString(written);
        EXPECT_EQ(list_order(), written);
        size_t total = 0;
        for (const auto &seq : sequences)
            total += seq.size();
        // Counted at the search, whether the move waited or not.
        EXPECT_EQ(stats().hits - before.hits, total);
        EXPECT_EQ(stats().valid - before.valid, total);
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, BufferedHitsComeBeforeALaterInsertAndItsEviction)
{
    // 1000 entries of 1000 bytes fill the cache exactly; each later insert evicts one entry.
    make_cache();
    const std::vector<std::string> initial = insert_numbered(1000, [](int i) { return sized_url(i, 855); });
    ASSERT_EQ(main_cache->mem_size, main_cache->max_size);
    // The oldest entries are hit while the list is busy: their moves wait in the buffers.
    std::vector<std::vector<std::string>> sequences = {
        {sized_url(0, 855), sized_url(2, 855)},
        {sized_url(1, 855), sized_url(0, 855)},
    };
    run_hit_threads(sequences, true);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(insert(sized_url(5000 + i, 855).c_str()), 0);
    // Every serial order keeps the hit entries: the three oldest that were never hit go.
    std::vector<std::string> written = dump_order();
    ASSERT_EQ(written.size(), 1000u);
    std::set<std::string> kept(written.begin(), written.end());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(kept.count(sized_url(i, 855)), 1u) << i;
    for (int i = 3; i < 6; i++)
        EXPECT_EQ(kept.count(sized_url(i, 855)), 0u) << i;
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 3),
              (std::vector<std::string>{sized_url(5002, 855), sized_url(5001, 855), sized_url(5000, 855)}));
    // Behind the new entries: the outcome of the hits, whose tail the inserts evicted.
    std::vector<std::string> after_hits(written.begin() + 3, written.end());
    for (int i = 5; i >= 3; i--)
        after_hits.push_back(sized_url(i, 855));
    EXPECT_TRUE(is_serial_outcome(initial, sequences, after_hits));
}

TEST_F(CacheTest, ThreadHitsBeforeEvictionNeverLoseAHitEntry)
{
    // Free-running threads hit 50 of 1000 full-cache entries; 200 inserts then evict 200.
    // Whatever the interleaving, no hit entry is among the least recently used 200.
    make_cache();
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(insert(sized_url(i, 855).c_str()), 0);
    std::vector<int> hot;
    for (int i = 0; i < 1000; i += 20)
        hot.push_back(i);
    std::vector<std::vector<std::string>> sequences;
    for (unsigned t = 0; t < 4; t++) {
        std::vector<std::string> seq;
        for (int n : hit_mix(hot, 500, t + 11))
            seq.push_back(sized_url(n, 855));
        sequences.push_back(seq);
    }
    // Every hot entry is hit at least once.
    for (int n : hot)
        sequences[0].push_back(sized_url(n, 855));
    run_hit_threads(sequences, false);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(insert(sized_url(5000 + i, 855).c_str()), 0);
    std::vector<std::string> written = dump_order();
    std::set<std::string> kept(written.begin(), written.end());
    int evicted = 0;
    for (int i = 0; i < 1000; i++) {
        bool is_hot = i % 20 == 0;
        if (is_hot) {
            EXPECT_EQ(kept.count(sized_url(i, 855)), 1u) << i;
        } else if (kept.count(sized_url(i, 855)) == 0) {
            evicted++;
            EXPECT_LT(i, 211) << "a newer entry went before an older one";
        }
    }
    EXPECT_EQ(evicted, 200);
}

namespace {

// A thread that searches `first` and raises `phase` to 1; with `stay` it then waits for phase 2,
// searches `again` `times` times and raises `phase` to 3. Every search must hit.
std::thread searcher_that_idles(std::vector<std::string> first, bool stay, std::string again, int times,
                                std::atomic<int> &phase)
{
    return std::thread([first = std::move(first), stay, again = std::move(again), times, &phase] {
        for (const std::string &url : first) {
            UrlKey key = make_url_key(url.c_str());
            EXPECT_EQ(cache_search(key.get(), nullptr), 0) << url;
        }
        phase = 1;
        if (!stay)
            return;
        while (phase.load() != 2)
            std::this_thread::yield();
        UrlKey key = make_url_key(again.c_str());
        for (int i = 0; i < times; i++)
            EXPECT_EQ(cache_search(key.get(), nullptr), 0) << again;
        phase = 3;
    });
}

}  // namespace

TEST_F(CacheTest, HitsWaitingAfterEarlierDrainsStillKeepTheirEntriesFromEviction)
{
    // A drain of every buffer opens a new hit epoch, and an eviction trusts an entry marked with
    // an older one to have no move waiting. The three oldest of 1000 entries (a full cache) are
    // hit and drained, brought back to the tail by hits on all the others (drained again), then
    // hit once more while the lists are busy: their marks must carry the latest epoch, or the
    // three inserts evict them instead of the three oldest entries that wait for nothing.
    make_cache();
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(insert(sized_url(i, 855).c_str()), 0);
    const std::vector<std::string> oldest = {sized_url(0, 855), sized_url(1, 855), sized_url(2, 855)};
    std::vector<std::string> others;
    for (int i = 3; i < 1000; i++)
        others.push_back(sized_url(i, 855));
    run_hit_threads({oldest}, false);
    cache_hits_drain(main_cache);
    run_hit_threads({others}, false);
    cache_hits_drain(main_cache);
    ASSERT_EQ(list_order().back(), oldest[0]);
    run_hit_threads({oldest}, true);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(insert(sized_url(5000 + i, 855).c_str()), 0);
    std::vector<std::string> written = dump_order();
    std::set<std::string> kept(written.begin(), written.end());
    for (const std::string &url : oldest)
        EXPECT_EQ(kept.count(url), 1u) << url;
    for (int i = 3; i < 6; i++)
        EXPECT_EQ(kept.count(sized_url(i, 855)), 0u) << i;
}

// Entries a shard's writers take out wait for the buffers that held hits then. A buffer whose
// thread no longer searches (idle, or ended) is applied by the writer that takes out the next
// batch, which then frees the first: nothing is held back for longer, and the buffer never
// touches a freed entry (AddressSanitizer).
TEST_F(CacheTest, ThreadEntriesTakenOutWhileAnIdleBufferNamesThemAreFreedOnlyAfterItIsApplied)
{
    struct Case {
        const char *name;
        bool owner_alive;  // the thread searches again afterwards
    };
    const Case cases[] = {{"the hitting thread idles", true}, {"the hitting thread has ended", false}};
    constexpr size_t kShard = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        std::vector<std::string> urls;
        for (int n = 0; urls.size() < 2 + 2 * CACHE_RETIRE_BATCH; n++) {
            if (cache_shard_set::shard_of(main_cache->tree->hash(hit_url(n).c_str())) == kShard)
                urls.push_back(hit_url(n));
        }
        for (const std::string &url : urls)
            ASSERT_EQ(insert(url.c_str()), 0);
        const std::string &gone = urls[0];
        const std::string &kept = urls[1];
        std::atomic<int> phase{0};
        // More than a buffer's worth afterwards: the thread applies its own buffer again.
        std::thread worker = searcher_that_idles({gone, kept}, c.owner_alive, kept, CACHE_HIT_BATCH + 10, phase);
        if (!c.owner_alive)
            worker.join();
        while (phase.load() < 1)
            std::this_thread::yield();
        const cache_data *kept_entry = find_entry(kept.c_str());
        ASSERT_EQ(cache_hits_naming(kept_entry), 1u);
        auto remove = [](const std::string &url) {
            UrlKey key = make_url_key(url.c_str());
            EXPECT_EQ(cache_remove(key.get()), 0) << url;
        };
        // The first batch, the one with the entry the buffer names: it waits.
        remove(gone);
        for (size_t i = 2; i < 1 + CACHE_RETIRE_BATCH; i++)
            remove(urls[i]);
        EXPECT_EQ(cache_hits_naming(kept_entry), 1u);
        EXPECT_EQ(cache_entry_hits(kept_entry), 0);
        // The second batch: the buffer is applied and the first batch freed.
        for (size_t i = 1 + CACHE_RETIRE_BATCH; i < urls.size(); i++)
            remove(urls[i]);
        EXPECT_EQ(cache_hits_naming(kept_entry), 0u);
        EXPECT_EQ(cache_entry_hits(kept_entry), 1);
        if (c.owner_alive) {
            phase = 2;
            worker.join();
        }
        EXPECT_EQ(list_order(), std::vector<std::string>{kept});
        EXPECT_EQ(cache_entry_hits(kept_entry), c.owner_alive ? 1 + CACHE_HIT_BATCH + 10 : 1);
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, AnEntryRemovedWhileItsHitsWaitIsNeverTouched)
{
    struct Case {
        const char *name;
        bool owner_alive;  // the hitting thread searches again after the removal
    };
    const Case cases[] = {{"the hitting thread has ended", false}, {"the hitting thread applies them", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        for (const char *url : {"http://a/", "http://b/", "http://c/", "http://d/"})
            ASSERT_EQ(insert(url), 0);
        std::atomic<int> phase{0};
        ASSERT_EQ(cache_lists_lock(main_cache, CACHE_ALL_SHARDS), 0);
        // Enough afterwards to fill the buffer: the thread applies it itself.
        std::thread worker =
            searcher_that_idles({"http://b/", "http://b/", "http://a/", "http://b/"}, c.owner_alive, "http://c/", 70, phase);
        while (phase.load() < 1)
            std::this_thread::yield();
        cache_lists_unlock(main_cache, CACHE_ALL_SHARDS);
        StatsSnapshot before = stats();
        UrlKey gone = make_url_key("http://b/");
        ASSERT_EQ(cache_remove(gone.get()), 0);
        EXPECT_EQ(stats().deleted - before.deleted, 1u);
        EXPECT_EQ(main_cache->length, 3u);
        if (c.owner_alive) {
            phase = 2;
            while (phase.load() != 3)
                std::this_thread::yield();
            EXPECT_EQ(dump_order(), (std::vector<std::string>{"http://c/", "http://a/", "http://d/"}));
        } else {
            EXPECT_EQ(dump_order(), (std::vector<std::string>{"http://a/", "http://d/", "http://c/"}));
        }
        worker.join();
        EXPECT_EQ(cache_search(gone.get(), nullptr), 1);
        StderrCapture quiet;
        cache_kill();
    }
}

// Replaced or removed while other threads' hits on it wait in their buffers (threads that have
// ended): the entry leaves the totals at once, is freed only once those buffers have been applied
// and is never touched after that (AddressSanitizer); inserts that evict nothing leave the other
// threads' hits waiting, and a later reader of the order still sees them.
TEST_F(CacheTest, AnEntryReplacedWhileItsHitsWaitIsFreedOnlyOnceTheyAreApplied)
{
    struct Case {
        const char *name;
        bool replace;  // else removed
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"replaced", true, {"http://a/", "http://e/", "http://b/", "http://d/", "http://c/"}},
        {"removed", false, {"http://a/", "http://e/", "http://d/", "http://c/"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        for (const char *url : {"http://a/", "http://b/", "http://c/", "http://d/"})
            ASSERT_EQ(insert(url, {1}), 0);
        run_hit_threads({{"http://b/", "http://a/"}, {"http://b/"}}, true);
        StatsSnapshot before = stats();
        size_t mem = main_cache->mem_size;
        const size_t old_size = static_cast<size_t>(find_entry("http://b/")->size);
        if (c.replace) {
            ASSERT_EQ(insert("http://b/", {7, 8}), 0);
            EXPECT_EQ(stats().updated - before.updated, 1u);
            EXPECT_EQ(main_cache->mem_size, mem - old_size + static_cast<size_t>(find_entry("http://b/")->size));
        } else {
            UrlKey key = make_url_key("http://b/");
            ASSERT_EQ(cache_remove(key.get()), 0);
            EXPECT_EQ(main_cache->mem_size, mem - old_size);
        }
        EXPECT_EQ(stats().deleted - before.deleted, 1u);
        ASSERT_EQ(insert("http://e/", {1}), 0);
        EXPECT_EQ(dump_order(), c.order);
        EXPECT_EQ(list_order(), c.order);
        UrlKey key = make_url_key("http://b/");
        if (c.replace) {
            ASSERT_EQ(cache_search(key.get(), nullptr), 0);
            EXPECT_EQ(key->cat->num, 2u);
        } else {
            EXPECT_EQ(cache_search(key.get(), nullptr), 1);
        }
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, HitBufferStressSixteenThreads)
{
    // Entries of about 1000 bytes, 1200 URLs, room for about 1000: inserts evict all the time
    // while hits wait in the buffers of threads that remove, replace and dump the same URLs.
    make_cache(CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED, CACHE_MIN_SIZE);
    constexpr int kThreads = 16;
    constexpr int kRounds = 1500;
    std::atomic<long> hits{0};
    std::atomic<size_t> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &hits, &ready] {
            ready++;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            unsigned seed = static_cast<unsigned>(t) * 7919u + 1;
            for (int i = 0; i < kRounds; i++) {
                seed = seed * 1103515245u + 12345u;
                std::string url = sized_url(static_cast<int>((seed >> 16) % 1200), 850);
                UrlKey key = make_url_key(url.c_str(), {static_cast<uint32_t>(t)}, 60);
                unsigned op = (seed >> 8) % 100;
                if (op < 12) {
                    EXPECT_EQ(cache_insert(key.get()), 0);
                } else if (op < 18) {
                    EXPECT_EQ(cache_remove(key.get()), 0);
                } else if (op == 18 && t < 2) {
                    StderrCapture quiet;
                    EXPECT_EQ(t == 0 ? cache_dump() : cache_histogram(), 0);
                } else if (cache_search(key.get(), nullptr) == 0) {
                    hits++;
                }
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_GT(hits.load(), 0);
    std::vector<std::string> written = dump_order();
    EXPECT_EQ(list_order(), written);
    EXPECT_EQ(written.size(), main_cache->length);
    EXPECT_LE(main_cache->mem_size, main_cache->max_size);
    StatsSnapshot s = stats();
    EXPECT_EQ(s.inserted - s.deleted + s.updated, main_cache->length);
}

// ---- the index's shards -------------------------------------------------------------------

namespace {

size_t shard_of_url(const std::string &url) { return cache_shard_set::shard_of(main_cache->tree->hash(url.c_str())); }

// The first 855-character URL from number `from` on whose shard is (same) or is not `shard`.
std::string url_by_shard(int from, size_t shard, bool same)
{
    for (int n = from;; n++) {
        std::string url = sized_url(n, 855);
        if ((shard_of_url(url) == shard) == same)
            return url;
    }
}

}  // namespace

TEST_F(CacheTest, AnEntryBeingSearchedOutlivesAnInsertOfAnyShardThatNeedsRoom)
{
    // The cache is full and a thread keeps searching its least recently used entry. Once one of
    // those searches has returned, every serial order puts a hit on it before the insert that
    // needs one entry's room, so the next oldest goes instead, whichever shard the new entry is in.
    struct Case {
        const char *name;
        bool same_shard;
    };
    const Case cases[] = {{"new entry in the oldest entry's shard", true}, {"new entry in another shard", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(insert(sized_url(i, 855).c_str()), 0);
        const std::string oldest = sized_url(0, 855);
        const std::string added = url_by_shard(5000, shard_of_url(oldest), c.same_shard);
        std::atomic<long> searches{0};
        std::atomic<bool> stop{false};
        std::thread searcher([&] {
            UrlKey key = make_url_key(oldest.c_str());
            while (!stop.load()) {
                EXPECT_EQ(cache_search(key.get(), nullptr), 0);
                searches++;
            }
        });
        while (searches.load() == 0)
            std::this_thread::yield();
        EXPECT_EQ(insert(added.c_str()), 0);
        stop = true;
        searcher.join();
        EXPECT_NE(find_entry(oldest.c_str()), nullptr);
        EXPECT_EQ(find_entry(sized_url(1, 855).c_str()), nullptr);
        EXPECT_NE(find_entry(added.c_str()), nullptr);
        EXPECT_EQ(list_order().size(), 1000u);
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, DumpsAndClearsAmidInsertsOnEveryShardWriteASerialOrder)
{
    // Four threads insert their own numbered URLs into a cache with room for 1000, so nearly
    // every insert evicts, mostly in another shard, while dumps and clears run. With no hits, a
    // serial order evicts an entry only after every older one, so each thread's entries in every
    // written file are a run of its latest inserts, newest first.
    make_cache();
    constexpr int kThreads = 4;
    constexpr int kInserts = 1500;
    auto url_of = [](int t, int i) {
        std::string url = "http://t" + std::to_string(t) + "-" + std::to_string(i) + "/";
        url.resize(855, 'x');
        return url;
    };
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &running, &url_of] {
            for (int i = 0; i < kInserts; i++) {
                UrlKey key = make_url_key(url_of(t, i).c_str(), {1}, 3600);
                EXPECT_EQ(cache_insert(key.get()), 0);
            }
            running--;
        });
    }
    int files = 0;
    while (running.load() > 0 || files < 4) {
        if (files % 4 == 3) {
            StderrCapture quiet;
            EXPECT_EQ(cache_clear(), 0);
        } else {
            EXPECT_EQ(cache_dump(), 0);
        }
        files++;
        // A failed assertion leaves only the check, so the threads are still joined.
        [&] {
            const std::string data = qxtest::read_file(path());
            ASSERT_EQ(data.compare(0, kHeader.size(), kHeader), 0);
            std::vector<int> last(kThreads, -1);
            for (const std::string &line : qxtest::split_lines(data.substr(kHeader.size()))) {
                int t = -1;
                int i = -1;
                ASSERT_EQ(sscanf(line.c_str(), "http://t%d-%d/", &t, &i), 2) << line;
                ASSERT_TRUE(t >= 0 && t < kThreads) << line;
                if (last[static_cast<size_t>(t)] >= 0) {
                    ASSERT_EQ(i, last[static_cast<size_t>(t)] - 1) << "file " << files << ": " << line;
                }
                last[static_cast<size_t>(t)] = i;
            }
        }();
    }
    for (std::thread &th : threads)
        th.join();
    list_order();
    EXPECT_LE(main_cache->mem_size, main_cache->max_size);
    StatsSnapshot s = stats();
    EXPECT_EQ(s.inserted - s.deleted + s.updated, main_cache->length);
    EXPECT_EQ(s.adds, static_cast<unsigned long>(kThreads * kInserts));
}

TEST_F(CacheTest, ThreadLateInsertsAndSearchesAcrossKillNeverTouchAFreedCache)
{
    // Upstream answers keep arriving while the daemon stops: threads insert and search without
    // pause while the cache is killed and made again. Each call finds either a whole cache or
    // none (1), never a freed one (the sanitizers report any touch), and the kill still writes
    // a whole file.
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> calls{0};
    std::atomic<unsigned long> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &stop, &calls, &refused] {
            for (int i = 0; !stop.load(); i++) {
                std::string url = "http://late" + std::to_string(t) + ".test/" + std::to_string(i % 64);
                UrlKey key = make_url_key(url.c_str(), {5, 17}, 600);
                if (cache_insert(key.get()) != 0)
                    refused++;
                UrlKey probe = make_url_key(url.c_str(), {}, 0);
                cache_search(probe.get(), nullptr);
                calls++;
            }
        });
    }
    for (int round = 0; round < kRounds; round++) {
        make_cache();
        // Wait for calls that find this cache, then kill it under them.
        for (unsigned long seen = calls.load(); calls.load() < seen + 2 * kThreads;)
            std::this_thread::yield();
        {
            StderrCapture quiet;
            cache_kill();
        }
        EXPECT_EQ(main_cache, nullptr);
        const std::string data = qxtest::read_file(path());
        ASSERT_EQ(data.compare(0, kHeader.size(), kHeader), 0);
        for (const std::string &line : qxtest::split_lines(data.substr(kHeader.size())))
            ASSERT_EQ(line.rfind("http://late", 0), 0u) << line;
        // Calls that start now find no cache.
        for (unsigned long seen = refused.load(); refused.load() < seen + kThreads;)
            std::this_thread::yield();
    }
    stop = true;
    for (std::thread &th : threads)
        th.join();
    UrlKey key = make_url_key("http://after.test/", {5}, 600);
    EXPECT_EQ(cache_insert(key.get()), 1);
    EXPECT_EQ(cache_search(key.get(), nullptr), 1);
}

TEST_F(CacheTest, LargeFileRoundTripKeepsEveryLineInItsPlace)
{
    // A fifth of the benchmark's million entries keeps the sanitizer run short; the benchmark
    // checks the same round trip at a million.
    constexpr int kCount = 200000;
    make_cache(CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED, static_cast<size_t>(1) << 30);
    auto url_of = [](int i) { return "http://www.site" + std::to_string(i) + ".example.com/"; };
    for (int i = 0; i < kCount; i++)
        ASSERT_EQ(insert(url_of(i).c_str(), {static_cast<uint32_t>(i % 300), 301}, i % 5000), 0);
    for (int i = 0; i < kCount; i += 7) {
        UrlKey key = make_url_key(url_of(i).c_str());
        ASSERT_EQ(cache_search(key.get(), nullptr), 0);
    }
    // Searched entries lead, the last searched first; the rest follow, the newest first.
    std::string expected = kHeader;
    auto line = [&](int i) {
        expected += url_of(i) + " " + std::to_string(i % 300) + ",301 " + std::to_string(kNow + i % 5000) + "\n";
    };
    for (int i = (kCount - 1) / 7 * 7; i >= 0; i -= 7)
        line(i);
    for (int i = kCount - 1; i >= 0; i--)
        if (i % 7 != 0)
            line(i);
    ASSERT_EQ(cache_dump(), 0);
    ASSERT_TRUE(qxtest::read_file(path()) == expected) << "the first dump differs";
    {
        StderrCapture quiet;
        cache_kill();
    }
    make_cache(CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED, static_cast<size_t>(1) << 30);
    ASSERT_EQ(cache_load(), 0);
    EXPECT_EQ(main_cache->length, static_cast<size_t>(kCount));
    ASSERT_EQ(cache_dump(), 0);
    EXPECT_TRUE(qxtest::read_file(path()) == expected) << "the dump of the loaded file differs";
}

// ---- the recency order over the shards' lists -----------------------------------------------

namespace {

// One step of a single-threaded run: insert (or replace), search or remove entry `n`.
enum class Op { Insert, Search, Remove };
struct Step {
    Op op;
    int n;
};

// The steps of a run: `count` steps over entries 0..`entries`-1, drawn from `seed`.
std::vector<Step> draw_steps(int count, int entries, unsigned seed, int insert_pct, int remove_pct)
{
    std::vector<Step> out;
    for (int i = 0; i < count; i++) {
        seed = seed * 1103515245u + 12345u;
        int n = static_cast<int>((seed >> 16) % static_cast<unsigned>(entries));
        int roll = static_cast<int>((seed >> 8) % 100u);
        Op op = roll < insert_pct ? Op::Insert : (roll < insert_pct + remove_pct ? Op::Remove : Op::Search);
        out.push_back({op, n});
    }
    return out;
}

}  // namespace

TEST_F(CacheTest, OrderAndEvictionAcrossShardsEqualThoseOfOneList)
{
    // Entries of equal charge spread over every shard, against one list kept by the book: an
    // insert or a hit puts the entry at the head, a remove takes it out, and while the charge is
    // over the bound the tail goes. Checked through the lists, the dump and a reload.
    constexpr size_t kLen = 9000;
    struct Case {
        const char *name;
        int entries;  // distinct URLs
        std::vector<Step> steps;
    };
    std::vector<Step> fill_then_hit;
    for (int n = 0; n < 100; n++)
        fill_then_hit.push_back({Op::Insert, n});
    for (int n : {5, 0, 77, 5, 31, 99, 2})
        fill_then_hit.push_back({Op::Search, n});
    for (int n = 100; n < 140; n++)  // past the bound: the least recently used go
        fill_then_hit.push_back({Op::Insert, n});
    const std::vector<Case> cases = {
        {"hits fewer than a buffer, no eviction", 40, draw_steps(50, 40, 1, 0, 0)},
        {"hits over several buffers with repeats", 40, draw_steps(400, 40, 2, 0, 0)},
        {"inserts, replacements and removes between hits", 60, draw_steps(600, 60, 3, 15, 5)},
        {"a full cache, hits on the oldest, then inserts that evict", 140, fill_then_hit},
        {"eviction all along", 200, draw_steps(1500, 200, 4, 30, 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        // One URL of every shard first, then the next ones in turn.
        std::vector<std::string> urls;
        std::vector<std::string> later;
        std::set<size_t> shards;
        for (int n = 0; shards.size() < CACHE_SHARDS || urls.size() + later.size() < static_cast<size_t>(c.entries); n++) {
            std::string url = sized_url(n, kLen);
            if (shards.insert(shard_of_url(url)).second)
                urls.push_back(url);
            else
                later.push_back(url);
        }
        urls.insert(urls.end(), later.begin(), later.end());
        urls.resize(static_cast<size_t>(c.entries));
        // Every entry is charged alike: same length, same set.
        ASSERT_EQ(insert(urls[0].c_str(), {7}), 0);
        const size_t charge = static_cast<size_t>(find_entry(urls[0].c_str())->size);
        ASSERT_EQ(cache_remove(make_url_key(urls[0].c_str()).get()), 0);
        std::vector<std::string> model;  // head first
        for (const Step &s : c.steps) {
            const std::string &url = urls[static_cast<size_t>(s.n)];
            auto at = std::find(model.begin(), model.end(), url);
            if (s.op == Op::Insert) {
                ASSERT_EQ(insert(url.c_str(), {7}), 0);
                if (at != model.end())
                    model.erase(at);
                model.insert(model.begin(), url);
                while (model.size() * charge > main_cache->max_size)
                    model.pop_back();
            } else if (s.op == Op::Remove) {
                ASSERT_EQ(cache_remove(make_url_key(url.c_str()).get()), 0);
                if (at != model.end())
                    model.erase(at);
            } else {
                UrlKey key = make_url_key(url.c_str());
                EXPECT_EQ(cache_search(key.get(), nullptr), at != model.end() ? 0 : 1) << url;
                if (at != model.end()) {
                    model.erase(at);
                    model.insert(model.begin(), url);
                }
            }
        }
        EXPECT_EQ(list_order(), model);
        EXPECT_EQ(dump_order(), model);
        // The reload turns the lists round and back: the same order again.
        {
            StderrCapture quiet;
            cache_kill();
        }
        make_cache();
        ASSERT_EQ(cache_load(), 0);
        EXPECT_EQ(list_order(), model);
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, ThreadRunsOfMovesThatWaitForAListKeepTheirStampOrder)
{
    // Thread A fills its buffer with hits on two shards and takes its run of stamps; thread B's
    // later run is all on the second shard, whose list the test holds, so both wait for it. Which
    // of them gets it first is up to the lock: when B does, A's older moves there must go behind
    // B's, and a move on an entry B moved since must change nothing. Either way the order is that
    // of A's hits and then B's, applied to one list.
    constexpr size_t kFirst = 3, kSecond = 15;
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        make_cache();
        std::vector<std::string> first, second, initial;
        constexpr size_t kHalf = CACHE_HIT_BATCH / 2;
        for (int n = 0; first.size() < kHalf || second.size() < CACHE_HIT_BATCH; n++) {
            std::string url = hit_url(n);
            size_t shard = shard_of_url(url);
            if (shard != kFirst && shard != kSecond)
                continue;
            std::vector<std::string> &to = shard == kFirst ? first : second;
            if (to.size() >= (shard == kFirst ? kHalf : static_cast<size_t>(CACHE_HIT_BATCH)))
                continue;
            ASSERT_EQ(insert(url.c_str(), {1}), 0);
            to.push_back(url);
            initial.insert(initial.begin(), url);
        }
        // A: a buffer's worth, half of the first shard and half of the second, interleaved; B:
        // a buffer's worth of the second, among them the half that A hits.
        std::vector<std::string> a_hits, b_hits;
        for (size_t i = 0; i < kHalf; i++) {
            a_hits.push_back(first[i]);
            a_hits.push_back(second[i * 2]);
        }
        for (size_t i = 0; i < CACHE_HIT_BATCH; i++)
            b_hits.push_back(second[CACHE_HIT_BATCH - 1 - i]);
        ASSERT_EQ(list_order(), initial);

        ASSERT_EQ(cache_lists_lock(main_cache, 1u << kSecond), 0);
        const uint64_t clock_before = main_cache->clock.load();
        auto search_all = [](const std::vector<std::string> &hits) {
            for (const std::string &url : hits) {
                UrlKey key = make_url_key(url.c_str());
                EXPECT_EQ(cache_search(key.get(), nullptr), 0) << url;
            }
        };
        // Each run is taken once the clock moves by its size; its thread then waits for the list.
        std::thread a([&] { search_all(a_hits); });
        EXPECT_TRUE(qxtest::wait_until([&] { return main_cache->clock.load() >= clock_before + a_hits.size(); }));
        std::thread b([&] { search_all(b_hits); });
        EXPECT_TRUE(qxtest::wait_until(
            [&] { return main_cache->clock.load() >= clock_before + a_hits.size() + b_hits.size(); }));
        cache_lists_unlock(main_cache, 1u << kSecond);
        a.join();
        b.join();

        std::vector<std::string> both = a_hits;
        both.insert(both.end(), b_hits.begin(), b_hits.end());
        const std::vector<std::string> expected = serial_order(initial, both);
        EXPECT_EQ(list_order(), expected);
        EXPECT_EQ(dump_order(), expected);
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, EntriesOfEverySizeKeepTheirOwnContentsAcrossFreesAndReuse)
{
    // Texts of every length up to past the largest carved block, and enough entries of one size
    // to fill several chunks; then a third removed, a sixth replaced, the cache cleared and
    // filled again. Every search must give back the entry's own text and categories.
    make_cache(CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED, static_cast<size_t>(1) << 30);
    std::vector<std::string> urls;
    for (size_t len = 12; len < 2300; len += 7)
        urls.push_back(sized_url(static_cast<int>(len), len));
    for (int n = 0; n < 30000; n++)
        urls.push_back("http://c" + std::to_string(n) + ".test/");
    std::vector<int> expected(urls.size());  // category number, or -1 when absent
    auto check_all = [&](const char *when) {
        SCOPED_TRACE(when);
        for (size_t i = 0; i < urls.size(); i++) {
            UrlKey key = make_url_key(urls[i].c_str());
            char *item = nullptr;
            int rc = cache_search(key.get(), &item);
            ASSERT_EQ(rc, expected[i] < 0 ? 1 : 0) << urls[i];
            if (rc == 0) {
                ASSERT_NE(item, nullptr);
                EXPECT_EQ(std::string(item), urls[i]);
                EXPECT_EQ(category_numbers(key->cat), (CategoryNumbers{static_cast<uint32_t>(expected[i])})) << urls[i];
            }
            free(item);
        }
    };
    auto fill = [&](int salt) {
        for (size_t i = 0; i < urls.size(); i++) {
            expected[i] = static_cast<int>((i + static_cast<size_t>(salt)) % 1000);
            ASSERT_EQ(insert(urls[i].c_str(), {static_cast<uint32_t>(expected[i])}), 0);
        }
    };
    fill(0);
    check_all("filled");
    for (size_t i = 0; i < urls.size(); i += 3) {
        ASSERT_EQ(cache_remove(make_url_key(urls[i].c_str()).get()), 0);
        expected[i] = -1;
    }
    for (size_t i = 0; i < urls.size(); i += 6) {
        expected[i] = 999 - static_cast<int>(i % 1000);
        ASSERT_EQ(insert(urls[i].c_str(), {static_cast<uint32_t>(expected[i])}), 0);
    }
    check_all("after removes and replacements");
    EXPECT_EQ(list_order().size(), main_cache->length);
    {
        StderrCapture quiet;
        ASSERT_EQ(cache_clear(), 0);
    }
    fill(5);
    check_all("cleared and filled again");
}

// A batch that took its run of stamps before other threads' later batches went into the lists
// belongs behind all of them, however those batches' entries have moved or gone since. Played
// on one thread by setting the clock back, which is how a late batch finds the lists.
TEST_F(CacheTest, ABatchWhoseRunBeganEarlierGoesBehindLaterBatchesWhereverTheirEntriesWent)
{
    struct Case {
        const char *name;
        bool remove_first;  // the first hit of each later batch in each shard is removed
        bool hit_first;     // ... or hit again by a batch after them
    };
    const Case cases[] = {
        {"later batches as placed", false, false},
        {"their deepest entries removed", true, false},
        {"their deepest entries moved again", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache();
        const std::vector<std::string> initial = insert_numbered(300, hit_url, {1});
        auto hit_all = [](const std::vector<std::string> &urls) {
            for (const std::string &url : urls) {
                UrlKey key = make_url_key(url.c_str());
                ASSERT_EQ(cache_search(key.get(), nullptr), 0) << url;
            }
            cache_hits_drain(main_cache);
        };
        // A batch before the late one's run, which the late batch goes above.
        std::vector<std::string> before_hits;
        for (int j = 0; j < 40; j++)
            before_hits.push_back(hit_url(250 + j));
        hit_all(before_hits);
        const uint64_t early = main_cache->clock.fetch_add(100000) + 50000;
        std::vector<std::string> later_hits, firsts;
        for (int batch = 0; batch < 3; batch++) {
            std::vector<std::string> hits;
            bool seen[CACHE_SHARDS] = {};
            for (int j = 0; j < 40; j++) {
                hits.push_back(hit_url(batch * 40 + j));
                const size_t shard = shard_of_url(hits.back());
                if (!seen[shard])
                    firsts.push_back(hits.back());
                seen[shard] = true;
            }
            hit_all(hits);
            later_hits.insert(later_hits.end(), hits.begin(), hits.end());
        }
        if (c.hit_first) {
            hit_all(firsts);
            later_hits.insert(later_hits.end(), firsts.begin(), firsts.end());
        }
        std::vector<std::string> gone;
        if (c.remove_first) {
            for (const std::string &url : firsts) {
                UrlKey key = make_url_key(url.c_str());
                ASSERT_EQ(cache_remove(key.get()), 0) << url;
            }
            gone = firsts;
        }
        // The late batch: its run lies above every insert and below every later batch.
        const uint64_t now = main_cache->clock.exchange(early);
        std::vector<std::string> early_hits;
        for (int j = 0; j < 40; j++)
            early_hits.push_back(hit_url(200 + j));
        hit_all(early_hits);
        ASSERT_LT(main_cache->clock.load(), early + 10000);
        main_cache->clock.store(now);

        std::vector<std::string> hits = before_hits;
        hits.insert(hits.end(), early_hits.begin(), early_hits.end());
        hits.insert(hits.end(), later_hits.begin(), later_hits.end());
        std::vector<std::string> expected = serial_order(initial, hits);
        for (const std::string &url : gone)
            expected.erase(std::find(expected.begin(), expected.end(), url));
        EXPECT_EQ(list_order(), expected);
        EXPECT_EQ(dump_order(), expected);
        StderrCapture quiet;
        cache_kill();
    }
}

TEST_F(CacheTest, ThreadABatchOfMovesLetsAWaitingInsertInAndKeepsTheOrderOfOneList)
{
    // A batch of moves that finds an insert of a list waiting (here one that never stops
    // waiting) lets that list go after each move and finishes it later, while the batch's moves
    // on the neighbouring list, which the test holds meanwhile, are made in one go after it: each
    // list must take up its own moves where they stand. Inserts of both lists then go in
    // between. The batch's run of stamps was taken before the inserts, so the order is that of
    // its hits applied to one list, with the inserted entries at the head.
    constexpr size_t kHeld = 5, kWanted = 6;
    make_cache();
    std::vector<std::string> hits, initial, added;
    std::vector<const cache_data *> wanted_entries;
    for (int n = 0; hits.size() < static_cast<size_t>(CACHE_HIT_BATCH); n++) {
        std::string url = hit_url(n);
        size_t shard = shard_of_url(url);
        if (shard != kHeld && shard != kWanted)
            continue;
        ASSERT_EQ(insert(url.c_str(), {1}), 0);
        hits.push_back(url);
        initial.insert(initial.begin(), url);
        if (shard == kWanted)
            wanted_entries.push_back(find_entry(url.c_str()));
    }
    std::reverse(hits.begin(), hits.end());  // the oldest first: every hit moves its entry
    for (size_t shard : {kHeld, kWanted}) {
        for (int n = 100000; added.size() < (shard == kHeld ? 1u : 2u); n++) {
            if (shard_of_url(hit_url(n)) == shard)
                added.push_back(hit_url(n));
        }
    }
    cache_list &wanted = main_cache->tree->shards[kWanted].list;
    ASSERT_EQ(cache_lists_lock(main_cache, 1u << kHeld), 0);
    wanted.wanted.fetch_add(1);
    const uint64_t clock_before = main_cache->clock.load();
    std::thread searcher([&] {
        for (const std::string &url : hits) {
            UrlKey key = make_url_key(url.c_str());
            EXPECT_EQ(cache_search(key.get(), nullptr), 0) << url;
        }
    });
    // The full buffer has taken its run and made a first move on the list it can have.
    EXPECT_TRUE(qxtest::wait_until([&] { return main_cache->clock.load() >= clock_before + hits.size(); }));
    EXPECT_TRUE(qxtest::wait_until([&] {
        return std::any_of(wanted_entries.begin(), wanted_entries.end(),
                           [](const cache_data *e) { return cache_entry_hits(e) != 0; });
    }));
    cache_lists_unlock(main_cache, 1u << kHeld);
    for (const std::string &url : added)
        EXPECT_EQ(insert(url.c_str(), {2}), 0);
    searcher.join();
    wanted.wanted.fetch_sub(1);

    std::vector<std::string> expected = serial_order(initial, hits);
    for (const std::string &url : added)
        expected.insert(expected.begin(), url);
    EXPECT_EQ(list_order(), expected);
    EXPECT_EQ(dump_order(), expected);
    // Every move was made once: each hit counted once, no buffer left naming an entry.
    for (const std::string &url : hits) {
        const cache_data *e = find_entry(url.c_str());
        ASSERT_NE(e, nullptr) << url;
        EXPECT_EQ(cache_entry_hits(e), 1) << url;
        EXPECT_EQ(cache_hits_naming(e), 0u) << url;
    }
}

namespace {

// The first category of every listed entry of `url`, as a reader of the whole order sees them.
std::vector<uint32_t> listed_numbers(const std::string &url)
{
    cache *c = main_cache;
    std::vector<uint32_t> out;
    EXPECT_EQ(cache_shards_readlock(c, CACHE_ALL_SHARDS), 0);
    EXPECT_EQ(cache_order_freeze(c), 0);
    cache_order_walk walk(c, false);
    for (const cache_data *e = walk.next(); e != nullptr; e = walk.next())
        if (url == e->url)
            out.push_back(e->cat->num > 0 ? e->cat->catnums[0] : 0);
    cache_order_thaw(c);
    cache_shards_readunlock(c, CACHE_ALL_SHARDS);
    return out;
}

}  // namespace

TEST_F(CacheTest, ThreadReplacementsHitsAndEvictionsKeepEveryEntryListedOnceAndCurrent)
{
    // Inserts replace URLs while other threads hit them and look at the whole order. A URL is
    // replaced by one thread only, with a rising category number, so once a search has found a
    // number, every later reader of the order must list the URL at most once (and, while nothing
    // evicts or removes, exactly once) with that number or a later one: never the entry it
    // replaced, never without the entry a search already found. Some URLs are replaced by every
    // inserter at once. With `refresh` every insert of a URL brings the same categories, so it
    // refreshes the cached entry in place, under no lock, while others evict and remove it. The
    // lists, the index and the totals must agree at the end.
    struct Case {
        const char *name;
        size_t size;       // the cache's bound
        size_t url_len;    // with 1000000 and 855, about a thousand entries fit
        int urls;          // per inserter, plus as many shared by all
        bool removes;
        bool refresh;
    };
    const Case cases[] = {
        {"room for every entry", static_cast<size_t>(64) << 20, 40, 16, false, false},
        {"every insert evicts, removes between", 1000000, 855, 400, true, false},
        {"refreshes beside evictions and removes", 1000000, 855, 400, true, true},
    };
    constexpr int kInserters = 3;
    constexpr int kInserts = 1500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache(CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED, c.size);
        auto url_of = [&c](int owner, int i) {
            std::string url = "http://o" + std::to_string(owner) + "-" + std::to_string(i) + "/";
            url.resize(c.url_len, 'x');
            return url;
        };
        std::atomic<int> running{kInserters};
        std::vector<std::thread> threads;
        for (int t = 0; t < kInserters; t++) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kInserts; i++) {
                    // Its own URLs with a number that only grows; the shared ones (owner
                    // kInserters) with any.
                    const bool shared = i % 4 == 3;
                    const std::string url = url_of(shared ? kInserters : t, i % c.urls);
                    const int number = c.refresh ? i % c.urls + 1 : i + 1;
                    UrlKey key = make_url_key(url.c_str(), {static_cast<uint32_t>(number)}, 3600);
                    EXPECT_EQ(cache_insert(key.get()), 0);
                    if (c.removes && i % 9 == 0) {
                        EXPECT_EQ(cache_remove(make_url_key(url_of(t, (i / 9) % c.urls).c_str()).get()), 0);
                    }
                }
                running--;
            });
        }
        std::atomic<int> checks{0};
        for (int r = 0; r < 2; r++) {
            threads.emplace_back([&, r] {
                for (int i = 0; running.load() > 0; i++) {
                    const std::string url = url_of((i + r) % kInserters, i % c.urls);
                    UrlKey key = make_url_key(url.c_str());
                    if (cache_search(key.get(), nullptr) != 0)
                        continue;
                    const uint32_t found = category_numbers(key->cat).at(0);
                    if (i % 8 != 0)
                        continue;  // mostly hits, for the moves they make
                    const std::vector<uint32_t> listed = listed_numbers(url);
                    EXPECT_LE(listed.size(), 1u) << url;
                    if (!c.removes) {
                        EXPECT_EQ(listed.size(), 1u) << url;
                    }
                    if (!listed.empty()) {
                        EXPECT_GE(listed[0], found) << url;
                    }
                    checks++;
                }
            });
        }
        for (std::thread &th : threads)
            th.join();
        EXPECT_GT(checks.load(), 0);
        const std::vector<std::string> order = list_order();
        EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
        // Every buffer was applied: none names an entry any more.
        for (const std::string &url : order)
            EXPECT_EQ(cache_hits_naming(find_entry(url.c_str())), 0u) << url;
        EXPECT_LE(main_cache->mem_size, main_cache->max_size);
        StatsSnapshot s = stats();
        EXPECT_EQ(s.inserted - s.deleted + s.updated, main_cache->length);
        StderrCapture quiet;
        cache_kill();
    }
}

// ---- searches beside the writers, without the shard locks ------------------------------------

namespace {

// An entry for a bare index, with the hash the case picks (its low bits are the home slot).
cache_data *index_entry(const std::string &url, uint64_t hash)
{
    cat_t *set = category_new();
    category_add_number(set, 1);
    cache_data *e = cache_alloc(url.c_str(), set, kNow, 0);
    category_free(set);
    e->hash = hash;
    return e;
}

}  // namespace

// Entries taken out of a probe chain leave it whole for the entries behind them, whether the
// place is marked, given to a later entry or freed with the marks before it at the chain's end,
// and a table full of marks is rebuilt (same size while the live entries are few, else twice).
TEST(CacheIndex, TakenOutEntriesKeepChainsWholeAndMarksAreReused)
{
    struct Op {
        char what;  // 'p' put, 'e' erase
        int entry;  // index into the case's entries
    };
    struct Case {
        const char *name;
        std::vector<uint64_t> homes;  // of entries 0..n-1, in a table of 8 slots
        std::vector<Op> ops;
        size_t table_bytes;  // at the end
        bool replaced_table;
    };
    const size_t eight = 8 * sizeof(cache_index::slot);
    const Case cases[] = {
        {"middle of a chain", {2, 2, 2}, {{'p', 0}, {'p', 1}, {'p', 2}, {'e', 1}}, eight, false},
        {"end of a chain, then its marks", {2, 2, 2}, {{'p', 0}, {'p', 1}, {'p', 2}, {'e', 1}, {'e', 2}, {'e', 0}}, eight,
         false},
        {"a mark reused", {2, 2, 2, 2}, {{'p', 0}, {'p', 1}, {'p', 2}, {'e', 1}, {'p', 3}, {'e', 0}}, eight, false},
        {"a chain across the table's end", {7, 7, 7}, {{'p', 0}, {'p', 1}, {'p', 2}, {'e', 0}, {'e', 1}}, eight, false},
        {"marks fill the table: rebuilt in place",
         {0, 0, 0, 0, 0, 5, 6},
         {{'p', 0}, {'p', 1}, {'p', 2}, {'p', 3}, {'p', 4}, {'e', 0}, {'e', 1}, {'e', 2}, {'e', 3}, {'p', 5}, {'p', 6}},
         eight, true},
        {"live entries fill the table: doubled",
         {1, 1, 1, 1, 1, 1, 1},
         {{'p', 0}, {'p', 1}, {'p', 2}, {'p', 3}, {'p', 4}, {'p', 5}, {'p', 6}},
         2 * eight, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cache_index index;
        ASSERT_TRUE(index.init(8));
        std::vector<cache_data *> entries;
        for (size_t i = 0; i < c.homes.size(); i++)
            entries.push_back(index_entry("http://i" + std::to_string(i) + "/", c.homes[i] | (i << 32)));
        std::vector<bool> in(entries.size(), false);
        for (const Op &op : c.ops) {
            cache_data *e = entries[static_cast<size_t>(op.entry)];
            cache_data *replaced = nullptr;
            if (op.what == 'p') {
                ASSERT_TRUE(index.put(e, &replaced));
                EXPECT_EQ(replaced, nullptr);
            } else {
                ASSERT_TRUE(index.erase(e));
                EXPECT_FALSE(index.erase(e));
            }
            in[static_cast<size_t>(op.entry)] = op.what == 'p';
            size_t live = 0;
            for (size_t i = 0; i < entries.size(); i++) {
                EXPECT_EQ(index.lookup(entries[i]->url, entries[i]->hash), in[i] ? entries[i] : nullptr)
                    << "after " << op.what << op.entry << ", entry " << i;
                live += in[i] ? 1 : 0;
            }
            EXPECT_EQ(index.size(), live);
            size_t iterated = 0;
            for (auto it = index.begin(); it != index.end(); ++it)
                iterated++;
            EXPECT_EQ(iterated, live);
        }
        EXPECT_EQ(index.bytes(), c.table_bytes);
        EXPECT_EQ(index.has_old_tables(), c.replaced_table);
        cache_index::free_tables(index.take_old_tables());
        for (cache_data *e : entries)
            cache_free_v2(e);
    }
}

// Searches run beside inserts that grow the index from its first tables, replace and evict the
// very URLs searched, removes, and clears or dumps: a hit always gives the URL's own categories
// (the first number names the URL), never those of another entry or of freed memory (the
// sanitizers watch the rest), and at the end the lists, the index and the totals agree.
TEST_F(CacheTest, ThreadSearchesBesideGrowthReplacementsEvictionsAndClearsFindOnlyTheirOwnEntry)
{
    struct Case {
        const char *name;
        size_t size;
        size_t url_len;
        int urls;
        int every_clear;  // inserts between clears (0: none)
        int every_dump;
    };
    const Case cases[] = {
        {"growing from the first tables", static_cast<size_t>(64) << 20, 40, 6000, 0, 0},
        {"every insert evicts, removes between", 1000000, 855, 2000, 0, 700},
        {"clears and dumps between", static_cast<size_t>(64) << 20, 40, 3000, 900, 500},
    };
    constexpr int kInserters = 2;
    constexpr int kSearchers = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_cache(CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED, c.size);
        auto url_of = [&c](int i) {
            std::string url = "http://s" + std::to_string(i) + "/";
            url.resize(c.url_len, 'y');
            return url;
        };
        std::atomic<int> running{kInserters};
        std::atomic<long> hits{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kInserters; t++) {
            threads.emplace_back([&, t] {
                StderrCapture quiet;
                for (int i = 0; i < c.urls; i++) {
                    const int id = t == 0 ? i : c.urls - 1 - i;
                    const std::string url = url_of(id);
                    UrlKey key = make_url_key(url.c_str(), {static_cast<uint32_t>(id), static_cast<uint32_t>(100000 + i)});
                    EXPECT_EQ(cache_insert(key.get()), 0);
                    if (t == 1 && i % 5 == 0) {
                        EXPECT_EQ(cache_remove(make_url_key(url_of((i * 7) % c.urls).c_str()).get()), 0);
                    }
                    if (t == 0 && c.every_clear > 0 && i % c.every_clear == c.every_clear - 1) {
                        EXPECT_EQ(cache_clear(), 0);
                    }
                    if (t == 1 && c.every_dump > 0 && i % c.every_dump == c.every_dump - 1) {
                        EXPECT_EQ(cache_dump(), 0);
                    }
                }
                running--;
            });
        }
        for (int r = 0; r < kSearchers; r++) {
            threads.emplace_back([&, r] {
                for (int i = 0; running.load() > 0; i++) {
                    const int id = (i * 37 + r * 1000) % c.urls;
                    UrlKey key = make_url_key(url_of(id).c_str());
                    if (cache_search(key.get(), nullptr) != 0)
                        continue;
                    const std::vector<uint32_t> found = category_numbers(key->cat);
                    ASSERT_EQ(found.size(), 2u) << id;
                    EXPECT_EQ(found[0], static_cast<uint32_t>(id));
                    EXPECT_GE(found[1], 100000u);
                    hits++;
                }
            });
        }
        for (std::thread &th : threads)
            th.join();
        EXPECT_GT(hits.load(), 0);
        const std::vector<std::string> order = list_order();
        EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
        for (const std::string &url : order) {
            UrlKey key = make_url_key(url.c_str());
            EXPECT_EQ(cache_search(key.get(), nullptr), 0) << url;
        }
        EXPECT_LE(main_cache->mem_size, main_cache->max_size);
        StatsSnapshot s = stats();
        EXPECT_EQ(s.inserted - s.deleted + s.updated, main_cache->length);
        StderrCapture quiet;
        cache_kill();
    }
}

// A thread's search slot goes back when the thread ends, so threads that come and go never run
// out of them; threads beyond the slots, alive at once, search under their shard's read hold and
// find the same entries while inserts and removes go on.
TEST_F(CacheTest, ThreadSearchSlotsOutliveNoThreadAndThreadsBeyondThemStillSearch)
{
    make_cache();
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(insert(("http://t" + std::to_string(i) + "/").c_str(), {static_cast<uint32_t>(i)}), 0);
    auto search_own = [](int i) {
        UrlKey key = make_url_key(("http://t" + std::to_string(i % 64) + "/").c_str());
        EXPECT_EQ(cache_search(key.get(), nullptr), 0) << i;
        EXPECT_EQ(category_numbers(key->cat), std::vector<uint32_t>{static_cast<uint32_t>(i % 64)});
    };
    const size_t before = cache_search_slots_in_use();
    for (int i = 0; i < 2 * CACHE_READER_SLOTS; i++) {
        std::thread([&, i] { search_own(i); }).join();
        ASSERT_EQ(cache_search_slots_in_use(), before) << i;
    }

    constexpr int kThreads = CACHE_READER_SLOTS + 8;
    std::atomic<int> registered{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            search_own(t);
            registered++;
            for (int i = 0; !done.load(); i++)
                search_own(t + i);
        });
    }
    while (registered.load() < kThreads)
        std::this_thread::yield();
    EXPECT_EQ(cache_search_slots_in_use(), static_cast<size_t>(CACHE_READER_SLOTS));
    // Replacements with the same numbers and removes of URLs nobody searches.
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(insert(("http://t" + std::to_string(i % 64) + "/").c_str(), {static_cast<uint32_t>(i % 64)}), 0);
        ASSERT_EQ(insert(("http://u" + std::to_string(i) + "/").c_str()), 0);
        UrlKey key = make_url_key(("http://u" + std::to_string(i) + "/").c_str());
        ASSERT_EQ(cache_remove(key.get()), 0);
    }
    done = true;
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(cache_search_slots_in_use(), before);
    // The ended threads' buffers, applied one at a time, go: the order's reader then holds a few
    // buffers rather than hundreds (more locks at once than the thread sanitizer follows).
    cache_hits_drain(main_cache);
    EXPECT_EQ(list_order().size(), 64u);
}
