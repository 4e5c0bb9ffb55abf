// "dbclientnamerdns": only a reverse name that resolves back to the address names a client; a
// slow resolver holds a request only so long, and confirmed names are kept a while per address.
#include "dbclientnamerdns.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "qxtime.h"

namespace {

constexpr time_t kNow = 1800000000;

// Scripted resolver: one reverse name (or, with by_address, "h<last byte>.test"), and the
// address its forward lookup gives (or, with by_address, the address asked about). With the
// gate shut, forward lookups wait until it opens.
struct FakeDns {
    static const char *reverse;  // null: no name
    static const char *forward;  // null: the forward lookup fails
    static bool by_address;
    static std::atomic<int> asked;     // resolutions begun
    static std::atomic<int> finished;  // resolutions ended
    static std::mutex gate_lock;
    static std::condition_variable gate_opened;
    static bool gate_open;

    static int name_of(const qx_ipaddr *ip, char *host, size_t size)
    {
        asked++;
        if (by_address) {
            snprintf(host, size, "h%u.test", static_cast<unsigned>(reinterpret_cast<const unsigned char *>(&ip->addr.ip)[3]));
            return 0;
        }
        if (reverse == nullptr) {
            finished++;
            return 1;
        }
        snprintf(host, size, "%s", reverse);
        return 0;
    }
    static int forward_has(const char *, const qx_ipaddr *ip)
    {
        {
            std::unique_lock<std::mutex> hold(gate_lock);
            gate_opened.wait(hold, [] { return gate_open; });
        }
        int rc = 0;
        qx_ipaddr answer;
        if (by_address)
            rc = 1;
        else if (forward != nullptr && qxnet_aton(forward, &answer) == 0)
            rc = qxnet_compare(&answer, ip) == 0 ? 1 : 0;
        finished++;
        return rc;
    }
    static void set_gate(bool open)
    {
        std::lock_guard<std::mutex> hold(gate_lock);
        gate_open = open;
        gate_opened.notify_all();
    }
};
const char *FakeDns::reverse = nullptr;
const char *FakeDns::forward = nullptr;
bool FakeDns::by_address = false;
std::atomic<int> FakeDns::asked{0};
std::atomic<int> FakeDns::finished{0};
std::mutex FakeDns::gate_lock;
std::condition_variable FakeDns::gate_opened;
bool FakeDns::gate_open = true;

class DbclientnamerdnsNameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_time_ = current_time.exchange(kNow);
        FakeDns::reverse = nullptr;
        FakeDns::forward = nullptr;
        FakeDns::by_address = false;
        FakeDns::asked = 0;
        FakeDns::finished = 0;
        dbclientnamerdns_set_resolver(&resolver_);
    }
    void TearDown() override
    {
        // A resolution left running must end before the next test scripts the resolver.
        FakeDns::set_gate(true);
        EXPECT_TRUE(qxtest::wait_until([] { return FakeDns::finished.load() == FakeDns::asked.load(); }));
        dbclientnamerdns_set_resolver(nullptr);
        current_time.store(saved_time_);
    }
    // The confirmed name of address, or "" when there is none.
    static std::string name_of(const char *address)
    {
        qx_ipaddr ip;
        EXPECT_EQ(qxnet_aton(address, &ip), 0) << address;
        char host[DBCLIENTNAMERDNS_HOST_SIZE];
        if (dbclientnamerdns_confirmed_name(&ip, host, sizeof(host)) != 0) {
            EXPECT_STREQ(host, "") << address;
            return "";
        }
        return host;
    }
    const dbclientnamerdns_resolver resolver_{FakeDns::name_of, FakeDns::forward_has};
    time_t saved_time_ = 0;
};

TEST_F(DbclientnamerdnsNameTest, OnlyForwardConfirmedNamesCount)
{
    struct Case {
        const char *what;
        const char *reverse;
        const char *forward;
        const char *address;
        const char *name;  // null: no name
    } cases[] = {
        {"confirmed", "host.test", "10.9.0.9", "10.9.0.9", "host.test"},
        {"confirmed IPv6", "host6.test", "2001:db8::9", "2001:db8::9", "host6.test"},
        {"no reverse name", nullptr, "10.9.0.9", "10.9.0.9", nullptr},
        {"forward lookup fails", "victim.test", nullptr, "10.9.0.9", nullptr},
        {"forward names another address", "victim.test", "10.9.0.1", "10.9.0.9", nullptr},
    };
    for (const Case &c : cases) {
        FakeDns::reverse = c.reverse;
        FakeDns::forward = c.forward;
        // Installing the resolver again forgets the name confirmed in the case before.
        dbclientnamerdns_set_resolver(&resolver_);
        qx_ipaddr ip;
        ASSERT_EQ(qxnet_aton(c.address, &ip), 0);
        char host[DBCLIENTNAMERDNS_HOST_SIZE];
        int rc = dbclientnamerdns_confirmed_name(&ip, host, sizeof(host));
        if (c.name == nullptr) {
            EXPECT_EQ(rc, 1) << c.what;
        } else {
            ASSERT_EQ(rc, 0) << c.what;
            EXPECT_STREQ(host, c.name) << c.what;
        }
    }
}

// Requests for an address whose forward lookup hangs get no name after the time limit, all
// waiting for one resolution; the name it confirms later is kept for the next request.
TEST_F(DbclientnamerdnsNameTest, ASlowResolverHoldsRequestsOnlySoLong)
{
    FakeDns::reverse = "slow.test";
    FakeDns::forward = "10.9.0.20";
    FakeDns::set_gate(false);
    // Without a time limit the requests would wait for the gate: it opens after 5 s at the latest.
    std::mutex lock;
    std::condition_variable all_back;
    int back = 0;
    const int requests = 4;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!all_back.wait_for(hold, std::chrono::seconds(5), [&] { return back == requests; }))
            FakeDns::set_gate(true);
    });
    std::vector<std::thread> threads;
    std::vector<std::string> names(requests, "?");
    std::vector<std::chrono::milliseconds> waited(requests);
    for (int i = 0; i < requests; i++) {
        threads.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            names[i] = name_of("10.9.0.20");
            waited[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::lock_guard<std::mutex> hold(lock);
            back++;
            all_back.notify_all();
        });
    }
    for (std::thread &t : threads)
        t.join();
    watchdog.join();
    for (int i = 0; i < requests; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(names[i], "");
        EXPECT_LT(waited[i].count(), DBCLIENTNAMERDNS_CONFIRM_MSEC + 3000);
    }
    EXPECT_EQ(FakeDns::asked.load(), 1);

    FakeDns::set_gate(true);
    ASSERT_TRUE(qxtest::wait_until([] { return FakeDns::finished.load() >= 1; }));
    EXPECT_EQ(name_of("10.9.0.20"), "slow.test");
    EXPECT_EQ(FakeDns::asked.load(), 1);
}

// Confirmed names are kept per address for a while, unconfirmed ones not at all.
TEST_F(DbclientnamerdnsNameTest, ConfirmedNamesAreKeptAWhilePerAddress)
{
    struct Step {
        const char *address;
        const char *reverse;
        const char *forward;
        int advance;       // seconds the clock moves on first
        const char *name;  // "" for none
        bool asks;         // the resolver is asked
    } steps[] = {
        {"10.9.0.1", "a.test", "10.9.0.1", 0, "a.test", true},
        {"10.9.0.1", "b.test", "10.9.0.1", DBCLIENTNAMERDNS_KEEP_SECONDS - 1, "a.test", false},
        {"10.9.0.2", "c.test", "10.9.0.2", 0, "c.test", true},
        {"2001:db8::1", "d.test", "2001:db8::1", 0, "d.test", true},
        {"10.9.0.3", "x.test", "10.9.0.9", 0, "", true},
        {"10.9.0.3", "x.test", "10.9.0.9", 0, "", true},
        {"10.9.0.1", "b.test", "10.9.0.1", 1, "b.test", true},
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(++i);
        FakeDns::reverse = s.reverse;
        FakeDns::forward = s.forward;
        current_time.fetch_add(s.advance);
        const int before = FakeDns::asked.load();
        EXPECT_EQ(name_of(s.address), s.name);
        EXPECT_EQ(FakeDns::asked.load() - before, s.asks ? 1 : 0);
    }

    // The store is bounded: one address more than it holds pushes out the name that ends first.
    FakeDns::by_address = true;
    dbclientnamerdns_set_resolver(&resolver_);
    auto address = [](int n) { return "10.8." + std::to_string(n / 256) + "." + std::to_string(n % 256); };
    auto name = [](int n) { return "h" + std::to_string(n % 256) + ".test"; };
    for (int n = 0; n <= DBCLIENTNAMERDNS_KEEP_MAX; n++) {
        ASSERT_EQ(name_of(address(n).c_str()), name(n));
        if (n == 0)
            current_time.fetch_add(1);
    }
    const int filled = FakeDns::asked.load();
    EXPECT_EQ(name_of(address(DBCLIENTNAMERDNS_KEEP_MAX).c_str()), name(DBCLIENTNAMERDNS_KEEP_MAX));
    EXPECT_EQ(name_of(address(1).c_str()), name(1));
    EXPECT_EQ(FakeDns::asked.load(), filled);
    EXPECT_EQ(name_of(address(0).c_str()), name(0));
    EXPECT_EQ(FakeDns::asked.load(), filled + 1);
}

// Request threads asking about a few addresses at once: each address is resolved once and every
// request gets its own address's name.
TEST_F(DbclientnamerdnsNameTest, ThreadsShareOneResolutionPerAddress)
{
    FakeDns::by_address = true;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                const int last = (t + i) % 16;
                const std::string address = "10.9.0." + std::to_string(last);
                if (name_of(address.c_str()) != "h" + std::to_string(last) + ".test")
                    wrong++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(FakeDns::asked.load(), 16);
}

}  // namespace
