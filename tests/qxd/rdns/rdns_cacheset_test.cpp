// The reverse-DNS cache set: settings and their bounds, expiries per part, the order of the
// parts in lookups, the three files and the take-over of a previous set.
#include "rdns_cacheset.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "config.h"
#include "qxtest.h"
#include "rdns_test_helpers.h"

namespace {

using rdns_test::ip;
using rdns_test::conf_of;

struct Set {
    rdns_cacheset_type s;
    std::string log;
    explicit Set(const std::vector<std::string> &lines = {}, rdns_cacheset_type *from = nullptr)
    {
        configuration *conf = conf_of(lines);
        qxtest::StderrCapture err;
        EXPECT_EQ(rdns_cacheset_init(&s, from, conf), 0);
        log = err.text();
        config_configuration_free(conf);
    }
    ~Set() { rdns_cacheset_destroy(&s); }
    int add(int part, const char *name, std::vector<const char *> addrs, time_t exp)
    {
        std::vector<qx_ipaddr> ips;
        for (const char *a : addrs)
            ips.push_back(ip(a));
        return rdns_cacheset_add(&s, part, static_cast<int>(ips.size()), ips.data(), name, nullptr, exp);
    }
    std::vector<std::string> names(const char *addr)
    {
        qx_ipaddr a = ip(addr);
        string_list_type *l = rdns_cacheset_lookup(&s, RDNS_CACHESET_ALL, &a, 0);
        if (l == nullptr)
            return {"<none>"};
        std::vector<std::string> out;
        for (size_t i = 0; i < string_list_get_size(l); i++)
            out.push_back(string_list_get_str(l, i));
        string_list_destroy(l);
        return out;
    }
    time_t fwd_exp(int part, const char *name, size_t *count = nullptr)
    {
        qx_ipaddr ips[8];
        time_t exp = 0;
        size_t n = rdns_cacheset_fwd_lookup(&s, part, name, nullptr, ips, 8, &exp);
        if (count != nullptr)
            *count = n;
        return exp;
    }
};

using Names = std::vector<std::string>;
const time_t kFar = 4102444800;

TEST(RdnsCacheset, SettingsBoundsAndDump)
{
    // Each warning is written once per process: a run repeated in one process starts afresh.
    rdns_cacheset_bounds_reset();
    struct Case {
        std::vector<std::string> lines;
        const char *dumped;   // a line the dump must hold
        const char *warning;  // expected in the log, or ""
    };
    const Case cases[] = {
        {{}, "rdns_max_hosts_per_ip 10\n", ""},
        {{"rdns_max_hosts_per_ip 60000"}, "rdns_max_hosts_per_ip 50000\n", ""},  // reported once, below
        {{"policy_rdns_max_loops 3"}, "rdns_max_hosts_per_ip 3\n", ""},
        {{"policy_rdns_max_loops 3", "rdns_max_hosts_per_ip 7"}, "rdns_max_hosts_per_ip 7\n", ""},
        {{"rdns_max_serialize_hostname 5"}, "rdns_max_serialize_hostname 100\n",
         "rdns_cacheset: config. 'rdns_max_serialize_hostname' value is outside bounds (100:10000).  Fixing the value "
         "automatically.\n"},
        {{"rdns_elastic_exp_time 10"}, "rdns_elastic_exp_time 50\n",
         "rdns_cacheset: config. 'rdns_elastic_exp_time' value is outside bounds (50:10000000).  Fixing the value "
         "automatically.\n"},
        {{"rdns_lists_maxttl 20000000"}, "rdns_lists_maxttl 10000000\n", "(0:10000000)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dumped);
        Set set(k.lines);
        char *dump = rdns_cacheset_dump_config(&set.s);
        ASSERT_NE(dump, nullptr);
        EXPECT_NE(std::string(dump).find(k.dumped), std::string::npos) << dump;
        free(dump);
        if (k.warning[0] != '\0') {
            EXPECT_NE(set.log.find(k.warning), std::string::npos) << set.log;
        }
    }
    // Reported once per key for the life of the process.
    Set again({"rdns_max_serialize_hostname 5"});
    EXPECT_EQ(again.log, "");

    Set defaults;
    char *dump = rdns_cacheset_dump_config(&defaults.s);
    EXPECT_STREQ(dump,
                 "rdns_max_elastic_entries 0\nrdns_max_long_entries 1000000\nrdns_max_dynamic_entries 20000\n"
                 "rdns_max_hosts_per_ip 10\nrdns_max_serialize_hostname 500\nrdns_ip_remove_delay 86400\n"
                 "rdns_elastic_exp_time 600000\nrdns_long_exp_time 2600000\nrdns_dynamic_exp_time 600000\n"
                 "rdns_lists_minttl 300\nrdns_lists_maxttl 21600\nrdns_discarded_ttl 86400\n");
    free(dump);
}

TEST(RdnsCacheset, ExpiryPerPart)
{
    Set set;
    const time_t now = time(nullptr);
    struct Case {
        int part;
        time_t given;  // 0: the part's default lifetime
        time_t expected_from_now;
    };
    const Case cases[] = {
        {RDNS_CACHESET_ELASTIC, now + 60, 300},
        {RDNS_CACHESET_ELASTIC, now + 7 * 86400, 21600},
        {RDNS_CACHESET_ELASTIC, now + 1000, 1000},
        {RDNS_CACHESET_LONG, now + 60, 300},
        {RDNS_CACHESET_DYNAMIC, now + 60, 60},
        {RDNS_CACHESET_DYNAMIC, now + 7 * 86400, 7 * 86400},
        {RDNS_CACHESET_ELASTIC, 0, 600000},
        {RDNS_CACHESET_LONG, 0, 2600000},
        {RDNS_CACHESET_DYNAMIC, 0, 600000},
    };
    int i = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(i);
        std::string name = "n" + std::to_string(i++) + ".test";
        ASSERT_EQ(set.add(k.part, name.c_str(), {"192.0.2.1"}, k.given), 0);
        time_t exp = set.fwd_exp(k.part, name.c_str());
        EXPECT_GE(exp, now + k.expected_from_now);
        EXPECT_LE(exp, time(nullptr) + k.expected_from_now);
    }
}

TEST(RdnsCacheset, LookupOrderAndForwardLookup)
{
    Set set({"rdns_ip_remove_delay 0"});
    const time_t now = time(nullptr);
    ASSERT_EQ(set.add(RDNS_CACHESET_LONG, "long.test", {"192.0.2.1", "192.0.2.2"}, 0), 0);
    ASSERT_EQ(set.add(RDNS_CACHESET_DYNAMIC, "dyn.test", {"192.0.2.3"}, 0), 0);
    EXPECT_EQ(set.names("192.0.2.1"), Names{"Slong.test"});
    EXPECT_EQ(set.names("192.0.2.3"), Names{"Sdyn.test"});
    EXPECT_EQ(set.names("192.0.2.9"), Names{"<none>"});
    // An elastic entry for the address hides the long part, even with nothing current.
    qx_ipaddr shared = ip("192.0.2.2");
    ASSERT_EQ(rdns_cacheset_add_exp(&set.s, RDNS_CACHESET_ELASTIC, 1, &shared, "el.test", nullptr, now + 1), 0);
    EXPECT_EQ(set.names("192.0.2.2"), Names{"Sel.test"});
    // Forward: elastic then long, the earlier expiry.
    ASSERT_EQ(set.add(RDNS_CACHESET_ELASTIC, "both.test", {"192.0.2.7"}, kFar), 0);
    ASSERT_EQ(set.add(RDNS_CACHESET_LONG, "both.test", {"192.0.2.8"}, 0), 0);
    qx_ipaddr ips[4];
    time_t exp = 0;
    ASSERT_EQ(rdns_cacheset_fwd_lookup(&set.s, RDNS_CACHESET_ALL, "both.test", nullptr, ips, 4, &exp), 2u);
    const qx_ipaddr first = ip("192.0.2.7"), second = ip("192.0.2.8");
    EXPECT_EQ(qxnet_compare(&ips[0], &first), 0);
    EXPECT_EQ(qxnet_compare(&ips[1], &second), 0);
    EXPECT_LE(exp, time(nullptr) + 21600);
    // have_host counts current entries only.
    EXPECT_EQ(rdns_cacheset_have_host(&set.s, RDNS_CACHESET_ALL, "both.test", nullptr), 2u);
    EXPECT_EQ(rdns_cacheset_have_host(&set.s, RDNS_CACHESET_DYNAMIC, "both.test", nullptr), 0u);
    // A remote dump into a short buffer still counts every current line of the parts chosen.
    char buf[40];
    size_t total = 0;
    EXPECT_EQ(rdns_cacheset_dump(&set.s, RDNS_CACHESET_ELASTIC | RDNS_CACHESET_LONG, buf, sizeof buf, &total), 0);
    EXPECT_EQ(total, 5u);
}

// Parts that hold no address are passed over without asking them; a part that holds others is
// asked and the walk goes on behind it, in the set's order.
TEST(RdnsCacheset, PartsWithoutAddressesArePassedOverInOrder)
{
    enum Holds { kNothing, kTheAddress, kAnother };
    struct Case {
        Holds elastic, long_part, dynamic;
        Names expected;
    };
    const Case cases[] = {
        {kNothing, kNothing, kNothing, {"<none>"}},
        {kNothing, kNothing, kTheAddress, {"Sdyn.test"}},
        {kNothing, kTheAddress, kTheAddress, {"Slong.test"}},
        {kAnother, kNothing, kTheAddress, {"Sdyn.test"}},
        {kAnother, kAnother, kTheAddress, {"Sdyn.test"}},
        {kTheAddress, kNothing, kTheAddress, {"Sel.test"}},
        {kAnother, kAnother, kAnother, {"<none>"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.elastic) + std::to_string(c.long_part) + std::to_string(c.dynamic));
        Set set({"rdns_ip_remove_delay 0"});
        const struct {
            int part;
            Holds holds;
            const char *name;
        } parts[] = {{RDNS_CACHESET_ELASTIC, c.elastic, "el.test"},
                     {RDNS_CACHESET_LONG, c.long_part, "long.test"},
                     {RDNS_CACHESET_DYNAMIC, c.dynamic, "dyn.test"}};
        for (const auto &part : parts) {
            if (part.holds == kNothing)
                continue;
            const char *address = part.holds == kTheAddress ? "192.0.2.1" : "192.0.2.200";
            ASSERT_EQ(set.add(part.part, part.name, {address}, 0), 0);
        }
        EXPECT_EQ(set.names("192.0.2.1"), c.expected);
    }
}

TEST(RdnsCacheset, FilesSaveLoadAndRebuild)
{
    qxtest::TempDir dir;
    const std::string prefix = dir.file("rdns_cache");
    {
        Set set;
        // Files never saved are no error: each is noted once. Files that are there but cannot be
        // read (here: their directory is a plain file) are.
        struct Case {
            std::string prefix;
            int result;
            const char *line;
        };
        qxtest::write_file(dir.file("plain"), "");
        const Case cases[] = {
            {prefix, 0, "rdns: no saved %s cache yet\n"},
            {dir.file("plain") + "/rdns_cache", -1, "rdns: error deserializing %s\n"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.prefix);
            qxtest::StderrCapture err;
            EXPECT_EQ(rdns_cacheset_deserialize(&set.s, c.prefix.c_str()), c.result);
            std::string log = err.text();
            for (const char *part : {"elastic", "long", "dynamic"}) {
                char line[128];
                snprintf(line, sizeof line, c.line, part);
                size_t at = log.find(line);
                EXPECT_NE(at, std::string::npos) << log;
                EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
            }
            if (c.result == 0) {
                EXPECT_EQ(log.find("error"), std::string::npos) << log;
            }
        }
        ASSERT_EQ(set.add(RDNS_CACHESET_DYNAMIC, "d.test", {"192.0.2.3"}, kFar), 0);
        ASSERT_EQ(set.add(RDNS_CACHESET_LONG, "l.test", {"192.0.2.4"}, 0), 0);
        ASSERT_EQ(set.add(RDNS_CACHESET_ELASTIC, "nx.test", {}, 0), 0);
        EXPECT_EQ(rdns_cacheset_serialize(&set.s, prefix.c_str()), 0);
    }
    EXPECT_EQ(qxtest::read_file(prefix + ".dynamic.dat"), "192.0.2.3 d.test " + std::to_string(kFar) + "\n");
    EXPECT_NE(qxtest::read_file(prefix + ".long.dat").find("192.0.2.4 l.test "), std::string::npos);
    EXPECT_NE(qxtest::read_file(prefix + ".elastic.dat").find("0.0.0.0 nx.test "), std::string::npos);

    // Reloaded without renewal: names without addresses stay out, and a rebuild drops them too.
    Set loaded({"rdns_renew_expired_hosts 0"});
    EXPECT_EQ(rdns_cacheset_deserialize(&loaded.s, prefix.c_str()), 0);
    EXPECT_EQ(rdns_cacheset_have_host(&loaded.s, RDNS_CACHESET_ALL, "nx.test", nullptr), 0u);
    EXPECT_EQ(loaded.names("192.0.2.3"), Names{"Sd.test"});
    Set renewing;
    EXPECT_EQ(rdns_cacheset_deserialize(&renewing.s, prefix.c_str()), 0);
    EXPECT_EQ(rdns_cacheset_have_host(&renewing.s, RDNS_CACHESET_ELASTIC, "nx.test", nullptr), 1u);
    Set rebuilt({"rdns_renew_expired_hosts 0", "rdns_max_dynamic_entries 5"}, &renewing.s);
    EXPECT_EQ(rdns_cacheset_have_host(&rebuilt.s, RDNS_CACHESET_ELASTIC, "nx.test", nullptr), 0u);
    EXPECT_EQ(rebuilt.names("192.0.2.3"), Names{"Sd.test"});
    EXPECT_EQ(rdns_cacheset_get_max_size(&rebuilt.s, RDNS_CACHESET_DYNAMIC), 5u);
    // The long part's imported names are unchecked: not saved unless asked for again.
    EXPECT_EQ(rdns_cacheset_serialize(&rebuilt.s, prefix.c_str()), 0);
    EXPECT_EQ(qxtest::read_file(prefix + ".long.dat"), "");
}

TEST(RdnsCacheset, PreparedFileFilter)
{
    struct Case {
        const char *name;
        int taken;
    };
    const Case cases[] = {{"rdns.dat", 1}, {"prep_rdns.dat", 1}, {"rdns.dat.bak", 0}, {"rdns_x.dat", 0},
                          {"masterlist.dat", 0}};
    for (const Case &k : cases) {
        struct dirent e {};
        snprintf(e.d_name, sizeof e.d_name, "%s", k.name);
        EXPECT_EQ(rdns_cacheset_filter(&e), k.taken) << k.name;
    }
}

}  // namespace
