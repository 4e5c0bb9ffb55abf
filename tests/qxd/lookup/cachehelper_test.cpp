// Cache helper module: settings and their dump, start and stop with the cache file, the
// dumper thread's requested and periodic writes, asynchronous load and the disabled cache.
#include "cachehelper.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "entry_expiry.h"
#include "process.h"
#include "qxtest.h"
#include "url_keys.h"

using qxtest::ClockGuard;
using qxtest::StderrCapture;

namespace {

// Start value of the test clock. Expiry stamps in the tests are offsets from it, so the expected
// file contents can be written down exactly: a key made with 100 is stored as 1700000100.
constexpr time_t kNow = 1700000000;
// What an empty cache file holds: four 0xff bytes, then the version line, 10 bytes in all. The
// literal is split because a hex escape takes as many hex digits as follow it, so "\xff2" would be
// read as one escape.
const std::string kHeader = std::string("\xff\xff\xff\xff", 4) + "2.0.2\n";

// Runs the module inside a runtime root (working directory bin/, so the default file name
// resolves to var/lib/qxd/memcache.dat of the root).
class CachehelperTest : public ::testing::Test {
protected:
    // The module is given relative file names, so the working directory decides which file it
    // touches. The old directory is kept because the change affects the whole process and has to
    // be undone for the next test.
    void SetUp() override
    {
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        saved_cwd_ = buf;
        ASSERT_EQ(chdir(root_.bin().c_str()), 0);
    }
    void TearDown() override
    {
        // Still set when a failed ASSERT left the test body before its own stop(). The module is
        // then ended here, while the runtime root and the clock still exist, since members are
        // destroyed after TearDown.
        if (started_)
            stop();
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    }

    // Initialises the module with the configuration lines; returns its result.
    int start(const std::vector<std::string> &lines, int onstartup = 1)
    {
        configuration *conf = config_configuration_create();
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function returning int.
        EXPECT_NE(conf, nullptr);
        // The line is passed as an argument to "%s", so a percent sign in a setting is not taken
        // as a format.
        for (const std::string &line : lines)
            EXPECT_EQ(config_configuration_add_line(conf, "%s", line.c_str()), 0);
        int rc = cachehelper_config_initialize(onstartup, conf, nullptr, nullptr);
        // Taken while the configuration still exists and copied into dump_, so a test can compare
        // it after both have been freed. A null dump becomes an empty string.
        char *dump = cachehelper_config_dump(conf, nullptr);
        dump_ = dump != nullptr ? dump : "";
        free(dump);
        config_configuration_free(conf);
        // Set whatever the result was, so TearDown also terminates a module whose initialisation
        // reported an error.
        started_ = true;
        return rc;
    }
    void stop()
    {
        cachehelper_config_terminate(1, nullptr);
        started_ = false;
    }

    // The same file as the module's default ../var/lib/qxd/memcache.dat, but independent of the
    // working directory.
    std::string file() const { return root_.file("var/lib/qxd/memcache.dat"); }

    qxtest::RuntimeRoot root_;
    ClockGuard clock_{kNow};
    std::string saved_cwd_;
    std::string dump_;
    bool started_ = false;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". The log lines searched for here cannot overlap themselves.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

// The size is a parameter because it is what the cases vary. It is the value in force, not the
// configured one: the case with 999999 expects 1000000 here.
std::string default_dump(const std::string &max_size)
{
    return "cache_thread_stacksize 2097152\ncache_max_size " + max_size +
           "\ncache_lookup_expired 1\ncache_disabled 0\ncache_asynchronous_load 0\n"
           "cache_filename ../var/lib/qxd/memcache.dat\n";
}

}  // namespace

// Each case is a full start and stop, checked in three places: the live cache, the configuration
// dump and the log. The expected dumps have no line for cache_dump_mastered or cache_dump_expired,
// so those two switches show up in the settings bits alone.
TEST_F(CachehelperTest, SettingsAndTheirDump)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        std::string dump;
        bool caution;
        size_t max_size;
        // Compared as a whole, so a stray bit fails as well. With no settings both expired bits
        // are on; the case that turns the switches clears both and leaves just
        // CACHE_DUMP_MASTERED.
        unsigned long settings;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, default_dump("300000000"), false, 300000000, CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED},
        {"below the minimum", {"cache_max_size 999999"}, default_dump("1000000"), true, 1000000,
         CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED},
        {"negative size", {"cache_max_size -5"}, default_dump("1000000"), true, 1000000,
         CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED},
        {"the minimum itself", {"cache_max_size 1000000"}, default_dump("1000000"), false, 1000000,
         CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED},
        {"every switch turned",
         {"cache_thread_stacksize 4194304", "cache_max_size 5000000", "cache_dump_mastered yes",
          "cache_dump_expired no", "cache_lookup_expired off", "cache_filename other.dat"},
         "cache_thread_stacksize 4194304\ncache_max_size 5000000\ncache_lookup_expired 0\ncache_disabled 0\n"
         "cache_asynchronous_load 0\ncache_filename other.dat\n",
         false, 5000000, CACHE_DUMP_MASTERED},
        // Beyond 32 bits: kept and logged in full.
        {"size above 4 GiB", {"cache_max_size 5000000000"}, default_dump("5000000000"), false, 5000000000,
         CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED},
        {"general stack size", {"thread_stacksize 1048576"},
         "cache_thread_stacksize 1048576\ncache_max_size 300000000\ncache_lookup_expired 1\ncache_disabled 0\n"
         "cache_asynchronous_load 0\ncache_filename ../var/lib/qxd/memcache.dat\n",
         false, 300000000, CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture cap;
        ASSERT_EQ(start(c.lines), 0);
        ASSERT_NE(main_cache, nullptr);
        // Read before stop(), after which main_cache is null.
        EXPECT_EQ(main_cache->max_size, c.max_size);
        EXPECT_EQ(main_cache->settings, c.settings);
        EXPECT_EQ(dump_, c.dump);
        stop();
        std::string text = cap.text();
        // An exact count: the caution has to appear once for 999999 and -5, and not at all for
        // 1000000, which is itself allowed.
        EXPECT_EQ(count(text, "CAUTION: cache_max_size is less than 1000000, set to 1000000.\n"), c.caution ? 1u : 0u);
        // The full number matters for the largest case: 5000000000 cut to 32 bits would be logged
        // as 705032704.
        EXPECT_NE(text.find("cache_init: cache initialized (size = " + std::to_string(c.max_size) + ")\n"),
                  std::string::npos)
            << text;
    }
}

// A missing file counts as a successful load of nothing, and the stop then creates a file with
// just the header.
TEST_F(CachehelperTest, StartAndStopWithoutAFileWritesTheEmptyFile)
{
    StderrCapture cap;
    ASSERT_EQ(start({}), 0);
    stop();
    EXPECT_EQ(qxtest::read_file(file()), kHeader);
    std::string text = cap.text();
    const char *in_order[] = {
        "Cache Helper initializing...\n",
        "cache_init: cache initialized (size = 300000000)\n",
        "Cache Helper successfully loaded from ../var/lib/qxd/memcache.dat\n",
        "Cache Helper initialized.\n",
        "Cache Helper service stopping...\n",
        "cache_kill: cache terminated\n",
        "Cache Helper service stopped successfully.\n",
    };
    // Each search starts where the previous line was found, so a line logged too early is reported
    // as missing. After a miss the position stays put and the remaining lines are still checked.
    size_t pos = 0;
    for (const char *line : in_order) {
        size_t at = text.find(line, pos);
        EXPECT_NE(at, std::string::npos) << line << " in " << text;
        if (at != std::string::npos)
            pos = at;
    }
    EXPECT_EQ(main_cache, nullptr);
}

TEST_F(CachehelperTest, StartLoadsTheFileAndStopWritesItBack)
{
    const std::string t1 = std::to_string(kNow + 1000);
    const std::string t2 = std::to_string(kNow + 2000);
    // Three forms of entry: two categories, none (which leaves two spaces before the stamp), and a
    // stamp of 100, long past at kNow. The last one survives because expired entries are written
    // by default; with cache_dump_expired off this comparison would not hold.
    const std::string lines =
        "http://a.example/ 3,12 " + t1 + "\nhttp://b.example/  " + t2 + "\nhttp://c.example/ 5 100\n";
    qxtest::write_file(file(), kHeader + lines);
    StderrCapture cap;
    ASSERT_EQ(start({}), 0);
    ASSERT_NE(main_cache, nullptr);
    EXPECT_EQ(main_cache->length, 3u);
    stop();
    EXPECT_EQ(qxtest::read_file(file()), kHeader + lines);
}

// A file that cannot be used does not fail the start: the result is still 0, the cache is empty,
// and the failure shows in the log.
TEST_F(CachehelperTest, FailedLoadsAreLoggedAndTheHelperRuns)
{
    struct Case {
        const char *name;
        std::string content;
        const char *logged;
    };
    const std::vector<Case> cases = {
        {"older version", std::string("\xff\xff\xff\xff", 4) + "2.0.1\na 1 5\n",
         "cache_load: ignore cache version 2.0.1\n"},
        {"no marker", "2.0.2\n", "cache_load: no cache version in file ../var/lib/qxd/memcache.dat\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, since the stop of the previous round may have replaced it.
        qxtest::write_file(file(), c.content);
        StderrCapture cap;
        ASSERT_EQ(start({}), 0);
        EXPECT_EQ(main_cache->length, 0u);
        stop();
        std::string text = cap.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_NE(text.find("Cache Helper failed to load data from ../var/lib/qxd/memcache.dat\n"), std::string::npos);
        EXPECT_NE(text.find("Cache Helper initialized.\n"), std::string::npos);
    }
}

TEST_F(CachehelperTest, NotOnStartupDoesNothing)
{
    StderrCapture cap;
    EXPECT_EQ(start({"cache_max_size 5000000"}, 0), 0);
    EXPECT_EQ(main_cache, nullptr);
    // Called directly because stop() passes 1 for a real shutdown. Clearing started_ afterwards
    // keeps TearDown from terminating a second time.
    cachehelper_config_terminate(0, nullptr);
    started_ = false;
    EXPECT_FALSE(qxtest::file_exists(file()));
    EXPECT_EQ(cap.text().find("Cache Helper"), std::string::npos);
}

TEST_F(CachehelperTest, ThreadWritesOnceForTwoRequests)
{
    StderrCapture cap;
    ASSERT_EQ(start({}), 0);
    qxtest::UrlKey key = qxtest::make_url_key("http://req/", {7}, 100);
    ASSERT_EQ(cache_insert(key.get()), 0);
    EXPECT_EQ(cachehelper_signal_dump(), 0);
    // The first request is still pending, so this one is turned down with 1 and leads to no write
    // of its own.
    EXPECT_EQ(cachehelper_signal_dump(), 1);
    // Waits for the dumper's write before stopping. The stop writes the file as well, so
    // afterwards its existence would prove nothing about the thread.
    EXPECT_TRUE(qxtest::wait_until([&] { return qxtest::file_exists(file()); }));
    stop();
    // One line although the stop also wrote the file: the final write does not log this message,
    // so the count covers the dumper thread alone.
    EXPECT_EQ(count(cap.text(), "Cache successfully dumped to ../var/lib/qxd/memcache.dat\n"), 1u);
    EXPECT_EQ(qxtest::read_file(file()), kHeader + "http://req/ 7 " + std::to_string(kNow + 100) + "\n");
}

TEST_F(CachehelperTest, ThreadWritesPeriodicallyOnlyWhenMoreThanTheIntervalPassed)
{
    struct Case {
        const char *name;
        const char *interval;
        time_t advance;
        bool periodic;
    };
    const Case cases[] = {
        {"strictly more than the interval", "cache_dump_interval 10", 11, true},
        {"exactly the interval", "cache_dump_interval 10", 10, false},
        {"interval 0 never writes by itself", "cache_dump_interval 0", 1000000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The stop of the previous round left a file behind, which would satisfy the wait below at
        // once.
        unlink(file().c_str());
        // Set back before the start, so the interval is measured from kNow: an advance of 11
        // exceeds the interval of 10, an advance of 10 does not.
        clock_.set(kNow);
        StderrCapture cap;
        ASSERT_EQ(start({c.interval}), 0);
        clock_.set(kNow + c.advance);
        if (c.periodic) {
            EXPECT_TRUE(qxtest::wait_until([&] { return qxtest::file_exists(file()); }));
        } else {
            // The dumper wakes every second; a few wake-ups go by without a write.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            EXPECT_FALSE(qxtest::file_exists(file()));
            // A request is still served.
            EXPECT_EQ(cachehelper_signal_dump(), 0);
            EXPECT_TRUE(qxtest::wait_until([&] { return qxtest::file_exists(file()); }));
        }
        stop();
        // The clock stands still after its one jump, so no second interval passes and the periodic
        // case also ends with a single write.
        EXPECT_EQ(count(cap.text(), "Cache successfully dumped to ../var/lib/qxd/memcache.dat\n"), 1u);
    }
}

TEST_F(CachehelperTest, ThreadLoadsTheFileWhenAsynchronous)
{
    qxtest::write_file(file(), kHeader + "http://async/ 4 " + std::to_string(kNow + 50) + "\n");
    StderrCapture cap;
    ASSERT_EQ(start({"cache_asynchronous_load 1"}), 0);
    // Polled because the start may return before the thread has loaded the file. A search result
    // of 0 means the entry is there.
    EXPECT_TRUE(qxtest::wait_until([] {
        qxtest::UrlKey key = qxtest::make_url_key("http://async/");
        return cache_search(key.get(), nullptr) == 0;
    }));
    stop();
    EXPECT_NE(cap.text().find("Cache Helper successfully loaded from ../var/lib/qxd/memcache.dat\n"),
              std::string::npos);
}

TEST_F(CachehelperTest, ThreadKeepsRunningWithTheCacheDisabled)
{
    // Neither a valid cache file nor the bare header, so a write by the dumper or by the stop
    // would change it.
    qxtest::write_file(file(), "untouched\n");
    StderrCapture cap;
    ASSERT_EQ(start({"cache_disabled 1"}), 0);
    EXPECT_EQ(main_cache, nullptr);
    // Requests are accepted without a cache too; the write they cause fails and is logged, and the
    // thread goes on to take the next one.
    EXPECT_EQ(cachehelper_signal_dump(), 0);
    // Once the first request was taken a second one can be placed; the first write has then
    // begun and the stop below waits for the thread to finish it.
    EXPECT_TRUE(qxtest::wait_until([] { return cachehelper_signal_dump() == 0; }));
    stop();
    EXPECT_EQ(qxtest::read_file(file()), "untouched\n");
    std::string text = cap.text();
    EXPECT_NE(text.find("cache_init: cache is disabled\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Cache Helper failed to load data from ../var/lib/qxd/memcache.dat\n"), std::string::npos);
    EXPECT_NE(text.find("Failed to dump cache to ../var/lib/qxd/memcache.dat\n"), std::string::npos);
    EXPECT_NE(text.find("Cache Helper initialized.\n"), std::string::npos);
}
