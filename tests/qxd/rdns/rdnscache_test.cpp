// One reverse-DNS cache: binding limits, eviction orders, grace period, the text file form and
// copies between caches.
#include "rdnscache.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "qxtest.h"
#include "rdns_test_helpers.h"

namespace {

using rdns_test::ip;
// A cache on the heap, destroyed with the fixture.
struct Cache {
    rdnscache_type *c = new rdnscache_type;
    Cache(rdnscache_eviction_type policy = RDNSCACHE_EVICT_NONE, size_t max = 0)
    {
        EXPECT_EQ(rdnscache_initialize(c, policy, max), 0);
    }
    ~Cache()
    {
        rdnscache_destroy(c);
        delete c;
    }
    int add(const char *name, std::vector<const char *> addrs, time_t ttl, int flags = 0)
    {
        std::vector<qx_ipaddr> ips;
        for (const char *a : addrs)
            ips.push_back(ip(a));
        return rdnscache_add(c, name, nullptr, static_cast<int>(ips.size()), ips.data(), ttl, flags);
    }
    // Names of the address, or {"<none>"} when the cache does not know it.
    std::vector<std::string> names(const char *addr, int max = 0, bool flags = false, time_t at = 0)
    {
        qx_ipaddr a = ip(addr);
        if (at == 0)
            at = time(nullptr);
        string_list_type *l = flags ? rdnscache_lookup_with_flags(c, &a, at, max) : rdnscache_lookup(c, &a, at, max);
        if (l == nullptr)
            return {"<none>"};
        std::vector<std::string> out;
        for (size_t i = 0; i < string_list_get_size(l); i++)
            out.push_back(string_list_get_str(l, i));
        string_list_destroy(l);
        return out;
    }
    std::vector<std::string> addrs(const char *name)
    {
        qx_ipaddr ips[16];
        size_t n = 16;
        EXPECT_EQ(rdnscache_fwdlookup(c, name, nullptr, ips, &n, nullptr), 0);
        std::vector<std::string> out;
        char text[QXNET_IPV6_TEXT_SIZE];
        for (size_t i = 0; i < n; i++)
            out.push_back(qxnet_ntop(&ips[i], text, sizeof text));
        return out;
    }
    std::string dump(const qxtest::TempDir &dir)
    {
        std::string file = dir.file("dump.dat");
        EXPECT_EQ(rdnscache_dump_file(c, file.c_str()), 0);
        return qxtest::read_file(file);
    }
};

using Names = std::vector<std::string>;
const time_t kFar = 4102444800;  // 2100

TEST(RdnsCache, FullAddressesLeaveTheNameOutAndAnOnlyAddressGivesEfbig)
{
    Cache cache;
    rdnscache_set_opt(cache.c, RCACHE_MAX_HOST_PER_IP, 2);
    rdnscache_set_opt(cache.c, RCACHE_DISCARDED_TTL, 777);
    ASSERT_EQ(cache.add("a.test", {"192.0.2.1"}, kFar), 0);
    ASSERT_EQ(cache.add("b.test", {"192.0.2.1"}, kFar), 0);
    // A third name on a full address: skipped there, bound to the other one.
    ASSERT_EQ(cache.add("c.test", {"192.0.2.1", "192.0.2.2"}, kFar), 0);
    EXPECT_EQ(cache.names("192.0.2.1"), (Names{"a.test", "b.test"}));
    EXPECT_EQ(cache.addrs("c.test"), (Names{"192.0.2.2"}));
    // Its only address full: EFBIG, and the name is kept without addresses for discarded_ttl.
    const time_t before = time(nullptr);
    errno = 0;
    EXPECT_EQ(cache.add("d.test", {"192.0.2.1"}, kFar), -1);
    EXPECT_EQ(errno, EFBIG);
    time_t exp = 0;
    EXPECT_EQ(rdnscache_have_host(cache.c, "d.test", nullptr, &exp), 1u);
    EXPECT_GE(exp, before + 777);
    EXPECT_LE(exp, time(nullptr) + 777);
    EXPECT_EQ(cache.addrs("d.test"), Names{});
    // Re-adding a bound name refreshes it even on a full address.
    EXPECT_EQ(cache.add("a.test", {"192.0.2.1"}, kFar - 1), 0);
}

TEST(RdnsCache, NoLimitStillHoldsAnAddressToTheSixteenBitNameCount)
{
    Cache cache;
    rdnscache_set_opt(cache.c, RCACHE_MAX_HOST_PER_IP, 0);
    for (int i = 0; i < RDNSCACHE_MAX_NAMES_PER_IP; i++)
        ASSERT_EQ(cache.add(("n" + std::to_string(i)).c_str(), {"192.0.2.1"}, kFar), 0) << i;
    errno = 0;
    EXPECT_EQ(cache.add("one-too-many", {"192.0.2.1"}, kFar), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(cache.names("192.0.2.1").size(), static_cast<size_t>(RDNSCACHE_MAX_NAMES_PER_IP));
}

TEST(RdnsCache, EvictionOrderPerPolicy)
{
    struct Case {
        rdnscache_eviction_type policy;
        int third_add;         // result of adding a third address to a cache of two
        const char *gone;      // the address no longer known
        const char *kept_new;  // the third address, or "" when it was refused
    };
    // A is looked up after B was added: only LRU counts that; re-adding A moves it only in LRU.
    const Case cases[] = {
        {RDNSCACHE_EVICT_NONE, -1, "192.0.2.3", ""},
        {RDNSCACHE_EVICT_LRU, 0, "192.0.2.2", "192.0.2.3"},
        {RDNSCACHE_EVICT_FIFO, 0, "192.0.2.1", "192.0.2.3"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.policy);
        Cache cache(k.policy, 2);
        ASSERT_EQ(cache.add("a.test", {"192.0.2.1"}, kFar), 0);
        ASSERT_EQ(cache.add("b.test", {"192.0.2.2"}, kFar), 0);
        cache.names("192.0.2.1");
        ASSERT_EQ(cache.add("a.test", {"192.0.2.1"}, kFar), 0);
        errno = 0;
        EXPECT_EQ(cache.add("c.test", {"192.0.2.3"}, kFar), k.third_add);
        if (k.third_add != 0) {
            EXPECT_EQ(errno, ENOMEM);
        }
        EXPECT_EQ(cache.names(k.gone), Names{"<none>"});
        if (k.kept_new[0] != '\0') {
            EXPECT_EQ(cache.names(k.kept_new), Names{"c.test"});
        }
        size_t ips = 0, hosts = 0, noip = 0;
        rdnscache_get_sizes(cache.c, &ips, &hosts, &noip);
        EXPECT_EQ(ips, 2u);
        EXPECT_EQ(hosts, 2u);  // the evicted address's only name went with it
    }
    // With a bound of one, an evicted address leaves its names, which keep their other addresses.
    Cache one(RDNSCACHE_EVICT_FIFO, 1);
    ASSERT_EQ(one.add("a.test", {"192.0.2.1"}, kFar), 0);
    ASSERT_EQ(one.add("a.test", {"192.0.2.2"}, kFar), 0);
    EXPECT_EQ(one.addrs("a.test"), Names{"192.0.2.2"});
}

TEST(RdnsCache, GracePeriodAndLookupLimits)
{
    const time_t now = time(nullptr);
    const time_t at = now + 200;  // lookups and dumps as of this time
    struct Case {
        time_t delay;
        int max;
        Names expected;
        size_t dumped;
    };
    // x.test expires at now + 100, 100 s before `at`; y.test is current; x.test comes first.
    const Case cases[] = {
        {86400, 0, {"x.test", "y.test"}, 2},
        {100, 0, {"x.test", "y.test"}, 2},  // exactly at the end of the grace period
        {99, 0, {"y.test"}, 1},
        {10, 1, {}, 1},  // only the first name is looked at, and it is out of date: empty, not none
        {86400, 1, {"x.test"}, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.delay * 10 + k.max);
        Cache cache;
        rdnscache_set_opt(cache.c, RCACHE_IP_REMOVE_DELAY, k.delay);
        ASSERT_EQ(cache.add("x.test", {"192.0.2.1"}, now + 100), 0);
        ASSERT_EQ(cache.add("y.test", {"192.0.2.1"}, kFar), 0);
        EXPECT_EQ(cache.names("192.0.2.1", k.max, false, at), k.expected);
        char buf[256];
        size_t total = 0;
        size_t n = rdnscache_dump_buff(cache.c, at, buf, sizeof buf, &total);
        EXPECT_EQ(total, k.dumped);
        std::string y = "192.0.2.1 y.test " + std::to_string(kFar) + "\n";
        EXPECT_EQ(std::string(buf, n), k.dumped == 2 ? "192.0.2.1 x.test " + std::to_string(now + 100) + "\n" + y : y);
    }
}

TEST(RdnsCache, DumpBufferTooSmallForTheFirstLineStillCounts)
{
    Cache cache;
    ASSERT_EQ(cache.add("long-name.example.test", {"192.0.2.1", "192.0.2.2"}, kFar), 0);
    char buf[8];
    memset(buf, 'x', sizeof buf);
    size_t total = 0;
    EXPECT_EQ(rdnscache_dump_buff(cache.c, time(nullptr), buf, sizeof buf, &total), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(total, 2u);
    // Room for exactly one line and its NUL: one line, both counted.
    const std::string line = "192.0.2.1 long-name.example.test " + std::to_string(kFar) + "\n";
    std::vector<char> big(line.size() + 1);
    EXPECT_EQ(rdnscache_dump_buff(cache.c, time(nullptr), big.data(), big.size(), &total), line.size());
    EXPECT_EQ(std::string(big.data()), line);
    EXPECT_EQ(total, 2u);
}

TEST(RdnsCache, ImportLines)
{
    const time_t now = time(nullptr);
    const std::string past = std::to_string(now - 200000);
    const std::string far = std::to_string(kFar);
    struct Case {
        std::string line;
        size_t skipped;
        Names names_of_192_0_2_1;
        const char *noip;  // a name expected without addresses, or ""
    };
    const Case cases[] = {
        {"192.0.2.1 a.test " + far + "\n", 0, {"Sa.test"}, ""},
        {"192.0.2.1 h.test " + far + " H\n", 0, {"Hh.test"}, ""},
        {"0.0.0.0 gone.test " + past + "\n", 0, {"<none>"}, "gone.test"},
        {"192.0.2.1 old.test " + past + "\n", 0, {"<none>"}, ""},  // too old: dropped, not counted
        {"192.0.2.1  two.test " + far + "\n", 1, {"<none>"}, ""},  // third field is the name
        {"192.0.2.1 few\n", 1, {"<none>"}, ""},
        {"nonsense a.test " + far + "\n", 1, {"<none>"}, ""},
        {"192.0.2.1 neg.test -5\n", 1, {"<none>"}, ""},
        {"# 192.0.2.1 c.test " + far + "\n\n", 0, {"<none>"}, ""},
        {"192.0.2.1 " + std::string(300, 'l') + " " + far + "\n", 1, {"<none>"}, ""},  // longer than the buffer
        {"192.0.2.1 nolf.test " + far, 1, {"<none>"}, ""},
    };
    qxtest::TempDir dir;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        Cache cache;
        qxtest::write_file(dir.file("in.dat"), k.line);
        size_t skipped = 99;
        ASSERT_EQ(rdnscache_import_file(cache.c, now, 100, &skipped, dir.file("in.dat").c_str()), 0);
        EXPECT_EQ(skipped, k.skipped);
        EXPECT_EQ(cache.names("192.0.2.1", 0, true), k.names_of_192_0_2_1);
        if (k.noip[0] != '\0') {
            EXPECT_EQ(rdnscache_have_host(cache.c, k.noip, nullptr, nullptr), 1u);
        }
    }
    // expire_empty_onload keeps names without addresses out; a missing file fails.
    Cache cache;
    rdnscache_set_opt(cache.c, RCACHE_EXPIRE_EMPTY_ONLOAD, 1);
    qxtest::write_file(dir.file("in.dat"), "0.0.0.0 gone.test " + far + "\n");
    ASSERT_EQ(rdnscache_import_file(cache.c, now, 100, nullptr, dir.file("in.dat").c_str()), 0);
    EXPECT_EQ(rdnscache_have_host(cache.c, "gone.test", nullptr, nullptr), 0u);
    EXPECT_EQ(rdnscache_import_file(cache.c, now, 100, nullptr, dir.file("missing.dat").c_str()), -1);
}

TEST(RdnsCache, ImportDumpRoundTripAndCheckedOnly)
{
    const std::string far = std::to_string(kFar);
    const std::string text = "192.0.2.1 a.test " + far + "\n2001:db8::1 a.test " + far + "\n192.0.2.2 h.test " +
                             far + " H\n0.0.0.0 gone.test " + far + "\n";
    qxtest::TempDir dir;
    qxtest::write_file(dir.file("in.dat"), text);
    Cache plain;
    ASSERT_EQ(rdnscache_import_file(plain.c, time(nullptr), 100, nullptr, dir.file("in.dat").c_str()), 0);
    EXPECT_EQ(plain.dump(dir), text);

    // Checked-only: imported names are not written until someone asks for them; names without
    // addresses are written whatever their flags.
    Cache checked;
    rdnscache_set_opt(checked.c, RCACHE_DUMP_CHECKED_ONLY, 1);
    ASSERT_EQ(rdnscache_import_file(checked.c, time(nullptr), 100, nullptr, dir.file("in.dat").c_str()), 0);
    EXPECT_EQ(checked.dump(dir), "0.0.0.0 gone.test " + far + "\n");
    EXPECT_EQ(rdnscache_have_host(checked.c, "a.test", nullptr, nullptr), 2u);
    EXPECT_EQ(checked.dump(dir), "192.0.2.1 a.test " + far + "\n2001:db8::1 a.test " + far + "\n0.0.0.0 gone.test " +
                                     far + "\n");
}

TEST(RdnsCache, DumpReplacesTheFileWholeOrNotAtAll)
{
    qxtest::TempDir dir;
    Cache cache;
    ASSERT_EQ(cache.add("a.test", {"192.0.2.1"}, kFar), 0);
    qxtest::write_file(dir.file("dump.dat"), std::string(1000, 'o'));
    EXPECT_EQ(cache.dump(dir), "192.0.2.1 a.test " + std::to_string(kFar) + "\n");
    EXPECT_EQ(rdnscache_dump_file(cache.c, dir.file("no/such/dir.dat").c_str()), -1);
    EXPECT_FALSE(qxtest::file_exists(dir.file("no/such/dir.dat")));
}

TEST(RdnsCache, NoAddressEntriesAndAddsReplaceEachOther)
{
    const time_t now = time(nullptr);
    Cache cache;
    rdnscache_set_opt(cache.c, RCACHE_IP_REMOVE_DELAY, 10);
    ASSERT_EQ(rdnscache_add_no_ip_host(cache.c, "n.test", nullptr, kFar, 0), 0);
    ASSERT_EQ(cache.add("n.test", {"192.0.2.1"}, kFar), 0);
    size_t ips, hosts, noip;
    rdnscache_get_sizes(cache.c, &ips, &hosts, &noip);
    EXPECT_EQ(noip, 0u);  // the add with addresses removed the no-address entry
    // A second address joins the first; neither is past its grace period.
    ASSERT_EQ(cache.add("o.test", {"192.0.2.2"}, now + 5), 0);
    ASSERT_EQ(cache.add("o.test", {"192.0.2.3"}, kFar), 0);
    EXPECT_EQ(cache.addrs("o.test"), (Names{"192.0.2.2", "192.0.2.3"}));
    // Names given as a start and an end need no NUL.
    const char text[] = "n.testXYZ";
    EXPECT_EQ(rdnscache_have_host(cache.c, text, text + 6, nullptr), 1u);
    EXPECT_EQ(rdnscache_have_host(cache.c, text, text + 5, nullptr), 0u);
}

// A cache that holds no address answers no lookup without asking its index; one that only ever
// held names without addresses counts as empty, and the first address added is found at once.
TEST(RdnsCache, EmptyCachesAnswerNothingUntilAnAddressIsAdded)
{
    for (bool flags : {false, true}) {
        SCOPED_TRACE(flags);
        Cache cache(RDNSCACHE_EVICT_LRU, 4);
        EXPECT_EQ(cache.names("192.0.2.1", 0, flags), Names{"<none>"});
        ASSERT_EQ(rdnscache_add_no_ip_host(cache.c, "n.test", nullptr, kFar, 0), 0);
        EXPECT_EQ(cache.names("0.0.0.0", 0, flags), Names{"<none>"});
        ASSERT_EQ(cache.add("a.test", {"192.0.2.1"}, kFar), 0);
        EXPECT_EQ(cache.names("192.0.2.1", 0, flags), Names{flags ? "Sa.test" : "a.test"});
        EXPECT_EQ(cache.names("192.0.2.2", 0, flags), Names{"<none>"});
    }
}

TEST(RdnsCache, TransferKeepsEvictionOrderAndAppliesTheTargetsRules)
{
    Cache from(RDNSCACHE_EVICT_FIFO, 10);
    for (const char *a : {"192.0.2.3", "192.0.2.1", "192.0.2.2"})
        ASSERT_EQ(from.add(("h" + std::string(a)).c_str(), {a}, kFar), 0);
    ASSERT_EQ(rdnscache_add_no_ip_host(from.c, "gone.test", nullptr, kFar, 0), 0);
    Cache to(RDNSCACHE_EVICT_FIFO, 2);
    ASSERT_EQ(rdnscache_transfer(from.c, to.c), 0);
    qxtest::TempDir dir;
    // The oldest of the source is evicted first in the target.
    const std::string far = std::to_string(kFar);
    EXPECT_EQ(to.dump(dir), "192.0.2.1 h192.0.2.1 " + far + "\n192.0.2.2 h192.0.2.2 " + far +
                                "\n0.0.0.0 gone.test " + far + "\n");
    Cache strict;
    rdnscache_set_opt(strict.c, RCACHE_EXPIRE_EMPTY_ONLOAD, 1);
    rdnscache_set_opt(strict.c, RCACHE_DUMP_CHECKED_ONLY, 1);
    ASSERT_EQ(rdnscache_transfer(from.c, strict.c), 0);
    EXPECT_EQ(strict.dump(dir), "");  // copied names are unchecked; no names without addresses
    EXPECT_EQ(strict.names("192.0.2.1"), Names{"h192.0.2.1"});
}

// Thousands of addresses through a small bound: every address still held is found with its
// name, every evicted one is gone and its name with it, after the index has grown and removed
// entries many times over.
TEST(RdnsCache, ManyEvictionsKeepTheIndexWhole)
{
    for (rdnscache_eviction_type policy : {RDNSCACHE_EVICT_LRU, RDNSCACHE_EVICT_FIFO}) {
        SCOPED_TRACE(policy);
        Cache cache(policy, 300);
        auto addr = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
        auto name = [](int i) { return "n" + std::to_string(i) + ".test"; };
        for (int i = 0; i < 5000; i++)
            ASSERT_EQ(cache.add(name(i).c_str(), {addr(i).c_str()}, kFar), 0);
        size_t ips = 0, hosts = 0;
        rdnscache_get_sizes(cache.c, &ips, &hosts, nullptr);
        EXPECT_EQ(ips, 300u);
        EXPECT_EQ(hosts, 300u);
        for (int i = 0; i < 5000; i++) {
            const bool held = i >= 5000 - 300;
            EXPECT_EQ(cache.names(addr(i).c_str()), held ? Names{name(i)} : Names{"<none>"}) << addr(i);
            EXPECT_EQ(rdnscache_have_host(cache.c, name(i).c_str(), nullptr, nullptr), held ? 1u : 0u) << name(i);
        }
    }
}

// The walk and the no-address lines of a dump come in name order (byte order), whatever order
// the names were added in.
TEST(RdnsCache, ExpiredWalkAndNoAddressLinesInNameOrder)
{
    const time_t now = time(nullptr);
    Cache cache;
    int n = 0;
    for (const char *name : {"old3.test", "old1.test", "Old.test", "old2.test", "old10.test"})
        ASSERT_EQ(cache.add(name, {("192.0.2." + std::to_string(++n)).c_str()}, now - 5), 0);
    ASSERT_EQ(cache.add("hash.test", {"192.0.2.100"}, now - 5, HOST_IS_HASH), 0);
    ASSERT_EQ(cache.add("new.test", {"192.0.2.101"}, kFar), 0);
    for (const char *name : {"nx2.test", "nx1.test", "nx3.test", "Nx.test", "nx10.test"})
        ASSERT_EQ(rdnscache_add_no_ip_host(cache.c, name, nullptr, now - 5, 0), 0);
    ASSERT_EQ(rdnscache_add_no_ip_host(cache.c, "later.test", nullptr, kFar, 0), 0);
    std::vector<std::string> seen;
    rdnscache_expired_host_walk(
        cache.c,
        [](void *data, char *name, time_t) {
            static_cast<std::vector<std::string> *>(data)->push_back(name);
            return 0;
        },
        &seen);
    EXPECT_EQ(seen, (Names{"Old.test", "old1.test", "old10.test", "old2.test", "old3.test", "Nx.test", "nx1.test",
                           "nx10.test", "nx2.test", "nx3.test"}));
    qxtest::TempDir dir;
    std::string text = cache.dump(dir);
    std::string noip = text.substr(text.find("0.0.0.0 "));
    const std::string past = std::to_string(now - 5);
    EXPECT_EQ(noip, "0.0.0.0 Nx.test " + past + "\n0.0.0.0 later.test " + std::to_string(kFar) + "\n0.0.0.0 nx1.test " +
                        past + "\n0.0.0.0 nx10.test " + past + "\n0.0.0.0 nx2.test " + past + "\n0.0.0.0 nx3.test " +
                        past + "\n");
}

TEST(RdnsCacheThread, ConcurrentAddsLookupsAndDumpsStayConsistent)
{
    for (rdnscache_eviction_type policy : {RDNSCACHE_EVICT_LRU, RDNSCACHE_EVICT_FIFO}) {
        Cache cache(policy, 50);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
            threads.emplace_back([&cache, t] {
                for (int i = 0; i < 2000; i++) {
                    std::string addr = "10.0." + std::to_string(t) + "." + std::to_string(i % 200);
                    std::string name = "h" + std::to_string(i % 300) + ".test";
                    cache.add(name.c_str(), {addr.c_str()}, kFar);
                    cache.names(addr.c_str());
                    rdnscache_have_host(cache.c, name.c_str(), nullptr, nullptr);
                    if (i % 100 == 0) {
                        char buf[512];
                        size_t total;
                        rdnscache_dump_buff(cache.c, time(nullptr), buf, sizeof buf, &total);
                    }
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        size_t ips = 0;
        rdnscache_get_sizes(cache.c, &ips, nullptr, nullptr);
        EXPECT_LE(ips, 50u);
        char buf[1 << 16];
        size_t total = 0;
        rdnscache_dump_buff(cache.c, time(nullptr), buf, sizeof buf, &total);
        EXPECT_GE(total, ips);
    }
}

}  // namespace
