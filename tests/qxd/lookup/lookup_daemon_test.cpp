// The category cache and the lookup module in the real qxd program: the cache file and the
// message lines of a start and a stop, the two modules' settings blocks in the configuration
// dump, and their SNMP objects read with the real snmpget from the running daemon.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache.h"
#include "cachehelper.h"
#include "category.h"
#include "lookup.h"
#include "lookup_fakes.h"
#include "module_dump.h"
#include "modules.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

#define E ".1.3.6.1.4.1.47113"

const std::string kHeader = std::string("\xff\xff\xff\xff", 4) + "2.0.2\n";
const std::string kFile = "var/lib/qxd/memcache.dat";



std::string cachehelper_dump(const std::string &max_size)
{
    return "cache_thread_stacksize 2097152\ncache_max_size " + max_size +
           "\ncache_lookup_expired 1\ncache_disabled 0\ncache_asynchronous_load 0\n"
           "cache_filename ../var/lib/qxd/memcache.dat\n";
}

// The module table's row of that name runs the given initialize (it is no placeholder).
bool module_wired(const char *name, const void *initialize)
{
    size_t count = 0;
    const qxd_module_row *rows = modules_table(&count);
    for (size_t i = 0; i < count; i++) {
        if (strcmp(rows[i].name, name) == 0)
            return reinterpret_cast<const void *>(rows[i].config_initialize) == initialize;
    }
    return false;
}

// Each text occurs in log after the one before it; the first missing one otherwise.
std::string missing_in_order(const std::string &log, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const std::string &text : texts) {
        size_t found = log.find(text, at);
        if (found == std::string::npos)
            return text;
        at = found + text.size();
    }
    return "";
}

// qxd -n in a runtime root of its own, optionally with its SNMP agent on a loopback port.
struct ForegroundQxd {
    qxtest::DaemonRoot root;
    std::string snmp_dir;
    qxtest::Process proc;

    ForegroundQxd()
    {
        // The agent library reads and writes only here, never the machine's own files.
        snmp_dir = root.snmp_dir();
    }
    // false (with the logs in the failure) when it did not come up.
    ::testing::AssertionResult start(const std::string &conf, int snmp_port = 0)
    {
        root.write_conf(conf);
        if (!proc.start(qxtest::qxd_foreground_snmp(root, snmp_dir, snmp_port)))
            return ::testing::AssertionFailure() << "qxd did not start";
        return qxtest::wait_for_start(proc, root);
    }
    ::testing::AssertionResult stop()
    {
        if (!proc.signal(SIGTERM))
            return ::testing::AssertionFailure() << "no process to stop";
        int status = -1;
        if (!proc.wait_exit(qxtest::kEventWait, &status))
            return ::testing::AssertionFailure() << "still running\n" << root.collect();
        if (qxtest::describe_status(status) != "exit 0")
            return ::testing::AssertionFailure() << qxtest::describe_status(status) << "\n" << root.collect();
        return ::testing::AssertionSuccess();
    }
    std::string message() const { return qxtest::read_file(root.log("message")); }
    std::string error() const { return qxtest::read_file(root.log("error")); }
};

class LookupDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        ASSERT_TRUE(module_wired("cachehelper", reinterpret_cast<const void *>(cachehelper_config_initialize)));
        ASSERT_TRUE(module_wired("lookup", reinterpret_cast<const void *>(lookup_config_initialize)));
    }
};

TEST_F(LookupDaemon, CacheStartAndStopWithoutAFileWritesTheEmptyFile)
{
    ForegroundQxd qxd;
    ASSERT_FALSE(qxtest::file_exists(qxd.root.file(kFile)));
    ASSERT_TRUE(qxd.start(""));
    // A missing file is loaded successfully.
    std::string running = qxd.message();
    EXPECT_EQ(missing_in_order(running,
                               {"Cache Helper initializing...\n", "cache_init: cache initialized (size = 300000000)\n",
                                "Cache Helper successfully loaded from ../var/lib/qxd/memcache.dat\n",
                                "Cache Helper initialized.\n"}),
              "")
        << running;
    EXPECT_EQ(running.find("Cache Helper service stopping"), std::string::npos) << running;
    ASSERT_TRUE(qxd.stop());

    std::string bytes = qxtest::read_file(qxd.root.file(kFile));
    EXPECT_EQ(bytes.size(), 10u);
    EXPECT_EQ(bytes, kHeader);
    std::string all = qxd.message();
    EXPECT_EQ(missing_in_order(all, {"Cache Helper initialized.\n", "Cache Helper service stopping...\n",
                                     "cache_kill: cache terminated\n", "Cache Helper service stopped successfully.\n"}),
              "")
        << all;
    std::string err = qxd.error();
    EXPECT_EQ(err.find("Cache Helper failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("Failed to dump cache"), std::string::npos) << err;
}

TEST_F(LookupDaemon, ConfigurationDumpHoldsCacheAndLookupSettings)
{
    struct Case {
        const char *name;
        std::string conf;
        std::string max_size;
        bool caution;
    };
    const Case cases[] = {
        {"defaults", "", "300000000", false},
        {"size below the minimum", "cache_max_size 999999\n", "1000000", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ForegroundQxd qxd;
        ASSERT_TRUE(qxd.start(c.conf));
        std::string dump = qxtest::read_file(qxd.root.dump_file());
        EXPECT_EQ(qxtest::module_dump_block(dump, "cachehelper"), cachehelper_dump(c.max_size)) << dump;
        // No lookup key in the configuration: every default.
        EXPECT_EQ(qxtest::module_dump_block(dump, "lookup"), qxtest::kLookupDefaultDump) << dump;
        EXPECT_NE(qxd.message().find("cache_init: cache initialized (size = " + c.max_size + ")\n"), std::string::npos)
            << qxd.message();
        EXPECT_EQ(qxd.error().find("CAUTION: cache_max_size is less than 1000000, set to 1000000.\n") !=
                      std::string::npos,
                  c.caution)
            << qxd.error();
        ASSERT_TRUE(qxd.stop());
    }
}

// The charge of an entry as the cache computes it, for the memory-size object.
long entry_charge(const char *url, const char *cats)
{
    cat_t *cat = category_new();
    category_atob(cat, cats);
    cache_data *e = cache_alloc(url, cat, 0, 0);
    long size = e != nullptr ? e->size : -1;
    if (e != nullptr)
        cache_free_v2(e);
    category_free(cat);
    return size;
}

TEST_F(LookupDaemon, CacheAndLookupObjectsServedToSnmpget)
{
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    ForegroundQxd qxd;
    // Two entries in the file: the load inserts them, so the add and memory objects move.
    const std::string future = std::to_string(time(nullptr) + 100000);
    qxtest::write_file(qxd.root.file(kFile),
                       kHeader + "http://a.example/ 3,12 " + future + "\nhttp://b.example/ 5 " + future + "\n");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(qxd.root.file(kFile).c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(qxd.start("", port));
    ASSERT_TRUE(qxtest::wait_for_text(qxd.root.log("message"), "SNMP: Service Started for agent qxd-snmp."))
        << qxd.root.collect();

    const long memsize = entry_charge("http://a.example/", "3,12") + entry_charge("http://b.example/", "5");
    struct Case {
        std::string oid;
        std::string value;  // a regular expression of snmpget's value text
    };
    std::vector<Case> cases = {
        {E ".1.3.1", "Counter32: 0"},  // cacheLookups
        {E ".1.3.2", "Counter32: 2"},  // cacheAdds
        {E ".1.3.3", "INTEGER: " + std::to_string(memsize)},
        {E ".1.3.4", "Counter32: 0"},  // cacheHits
        {E ".1.3.5", "Counter32: 0"},  // cacheHitsExpired
        {E ".1.3.6", "Counter32: 0"},  // cacheHitsValid
        {E ".1.3.7", "Counter32: 2"},  // cacheInsert
        {E ".1.3.8", "Counter32: 0"},  // cacheUpdate
        {E ".1.3.9", "Counter32: 0"},  // cacheDelete
    };
    // Rates of lookups, adds and hits over five intervals: current, min, max, average.
    for (int arc = 1; arc <= 60; arc++)
        cases.push_back({E ".1.3.10." + std::to_string(arc), "Counter32: [0-9]+"});
    for (int arc : {12, 13, 14, 15, 16, 17, 22, 23, 24})
        cases.push_back({E ".1.1.1.1." + std::to_string(arc), "Counter32: 0"});

    // A few identifiers per request keep every answer well inside one datagram.
    const size_t chunk = 16;
    for (size_t first = 0; first < cases.size(); first += chunk) {
        std::vector<std::string> oids;
        std::vector<std::string> instances;
        for (size_t i = first; i < cases.size() && i < first + chunk; i++) {
            oids.push_back(cases[i].oid);
            instances.push_back(cases[i].oid + ".0");
        }
        qxtest::SnmpGetResult result = qxtest::snmpget(qxd.snmp_dir, port, oids);
        ASSERT_EQ(result.exit_code, 0) << result.output << qxd.root.collect();
        for (size_t i = first; i < cases.size() && i < first + chunk; i++) {
            EXPECT_TRUE(std::regex_match(qxtest::snmp_value(result.output, cases[i].oid), std::regex(cases[i].value)))
                << cases[i].oid << " expected " << cases[i].value << "\n" << result.output;
        }
        // The objects sit exactly at their identifiers: nothing below them.
        qxtest::SnmpGetResult zero = qxtest::snmpget(qxd.snmp_dir, port, instances);
        for (const std::string &oid : instances) {
            EXPECT_NE(qxtest::snmp_value(zero.output, oid).find("No Such"), std::string::npos)
                << oid << "\n" << zero.output;
        }
    }
    ASSERT_TRUE(qxd.stop());
    std::string err = qxd.error();
    EXPECT_EQ(err.find("SNMP: Duplicate Bind"), std::string::npos) << err;
    EXPECT_EQ(err.find("SNMP: Failed to Register"), std::string::npos) << err;
    // Both entries were written back at the stop.
    std::string file = qxtest::read_file(qxd.root.file(kFile));
    EXPECT_NE(file.find("http://a.example/ 3,12 "), std::string::npos) << file;
    EXPECT_NE(file.find("http://b.example/ 5 "), std::string::npos) << file;
}

}  // namespace
