// The reverse-DNS service: settings, life cycle, the calls of the engine, captured answers,
// remote-administration dumps, and the queue of names behind the resolver threads.
#include "rdns.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "config.h"
#include "qxtest.h"
#include "rdns_test_helpers.h"
#include "urllist.h"

namespace {

using rdns_test::ip;
using rdns_test::conf_of;

std::vector<std::string> strings(string_list_type *l)
{
    if (l == nullptr)
        return {"<none>"};
    std::vector<std::string> out;
    for (size_t i = 0; i < string_list_get_size(l); i++)
        out.push_back(string_list_get_str(l, i));
    string_list_destroy(l);
    return out;
}

using Names = std::vector<std::string>;

TEST(RdnsService, SettingsDerivedRatesAndBounds)
{
    struct Case {
        std::vector<std::string> lines;
        size_t max_rate;
        int expired_rate;
        const char *log;  // expected in the log, or ""
    };
    const Case cases[] = {
        {{}, 50, 40, ""},
        {{"rdns_dnslookup_max_rate 100"}, 100, 75, ""},
        {{"rdns_expired_rate 40"}, 52, 40, ""},
        {{"rdns_expired_rate 40", "rdns_dnslookup_max_rate 100"}, 100, 40, ""},
        {{"rdns_dnslookup_max_rate 100", "rdns_renew_expired_hosts 0"}, 100, 40, ""},
        {{"rdns_dnslookup_max_rate 5000"}, 5000, 3750, ""},  // neither bounded again
        {{"rdns_dnslookup_max_rate 0"}, 1, 1, "rdns: config.  'rdns_dnslookup_max_rate' value too small! reset to limit 1\n"},
        {{"rdns_expired_rate 5"}, 13, 10, "rdns: config.  'rdns_expired_rate' value too small! reset to limit 10\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.lines.empty() ? "" : k.lines[0]);
        configuration *conf = conf_of(k.lines);
        rdns_config_type c;
        qxtest::StderrCapture err;
        EXPECT_EQ(rdns_read_config(conf, &c), 0);
        std::string log = err.text();
        config_configuration_free(conf);
        EXPECT_EQ(c.rdns_dnslookup_max_rate, k.max_rate);
        EXPECT_EQ(c.rdns_expired_rate, k.expired_rate);
        if (k.log[0] != '\0') {
            EXPECT_NE(log.find(k.log), std::string::npos) << log;
        }
        rdns_destroy_config(&c);
    }
    configuration *conf = conf_of({"rdns_dnslookup_max_queue 20000000", "rdns_cache_file_prefix /x/y"});
    rdns_config_type c;
    qxtest::StderrCapture err;
    rdns_read_config(conf, &c);
    EXPECT_NE(err.text().find("rdns: config.  'rdns_dnslookup_max_queue' value too big! reset to limit 10000000\n"),
              std::string::npos);
    EXPECT_EQ(c.rdns_dnslookup_max_queue, 10000000u);
    EXPECT_STREQ(rdns_cache_file_prefix(&c), "/x/y");
    rdns_destroy_config(&c);
    config_configuration_free(conf);
}

TEST(RdnsService, StatusClasses)
{
    struct Case {
        int status;
        int cls;
    };
    const Case cases[] = {{0, 0},   {200, 0},  {202, 0},  {1, -1},  {3, -1},  {30, 1},  {34, 1},  {61, 1},
                          {64, 1},  {60, 2},   {100, 2},  {104, 2}, {101, 2}, {300, 3}, {301, 3}, {35, 3}, {203, 3}};
    for (const Case &k : cases)
        EXPECT_EQ(rdns_dns_error(k.status, nullptr), k.cls) << k.status;
}

// Calls made before the service runs do nothing and say so.
TEST(RdnsService, BeforeStartNothingHappens)
{
    qx_ipaddr a = ip("192.0.2.1");
    qxtest::StderrCapture err;
    EXPECT_EQ(rdns_get_ip_hostnames(&a, 0), nullptr);
    EXPECT_EQ(rdns_add_binding("x.test", nullptr, &a), -1);
    EXPECT_EQ(rdns_cache_prepopulate("x.test", nullptr), -1);
    EXPECT_EQ(rdns_list_queue("x.test", 6, 0), 1);
    char host[] = "x.test";
    EXPECT_EQ(rdns_dns_lookup(host, nullptr, nullptr), -1);
    std::string log = err.text();
    for (const char *text : {"rdns:rdns_get_ip_hostnames uninitialized\n", "rdns: rdns prepopulate called too soon!\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

class RdnsServiceRunning : public ::testing::Test {
protected:
    qxtest::TempDir dir;
    std::string start_log;
    void SetUp() override
    {
        setenv("ADNS_RES_CONF_TEXT", "clearnameservers\nnameserver 127.0.0.1\n", 1);
        configuration *conf = conf_of({"rdns_cache_file_prefix " + dir.file("rdns_cache"),
                                       "listmanager_directory " + dir.file("lists")});
        qxtest::StderrCapture err;
        ASSERT_EQ(rdns_config_initialize(1, conf, nullptr, nullptr), 0);
        start_log = err.text();
        config_configuration_free(conf);
    }
    void TearDown() override
    {
        qxtest::StderrCapture err;
        rdns_config_terminate(1, nullptr);
    }
    static Names names(const char *addr)
    {
        qx_ipaddr a = ip(addr);
        return strings(rdns_get_ip_hostnames(&a, 0));
    }
    static time_t dynamic_exp(const char *name)
    {
        qx_ipaddr ips[80];
        time_t exp = 0;
        pthread_rwlock_rdlock(&rdns_instance.lock);
        rdns_cacheset_fwd_lookup(rdns_instance.caches, RDNS_CACHESET_DYNAMIC, name, nullptr, ips, 80, &exp);
        pthread_rwlock_unlock(&rdns_instance.lock);
        return exp;
    }
};

TEST_F(RdnsServiceRunning, FirstStartBindingsAndSave)
{
    // Caches never saved are noted once each, and are no error.
    for (const char *part : {"elastic", "long", "dynamic"})
        EXPECT_NE(start_log.find(std::string("rdns: no saved ") + part + " cache yet\n"), std::string::npos) << start_log;
    EXPECT_EQ(start_log.find("rdns: error deserializing"), std::string::npos) << start_log;
    EXPECT_EQ(rdns_instance.stats.rdnsMaxDynamicIPs.load(), 20000u);
    EXPECT_EQ(rdns_instance.stats.rdnsMaxLongIPs.load(), 1000000u);

    qx_ipaddr a = ip("192.0.2.5");
    EXPECT_EQ(rdns_add_binding("bound.test", nullptr, &a), 0);
    EXPECT_EQ(names("192.0.2.5"), Names{"Sbound.test"});
    EXPECT_EQ(rdns_instance.stats.rdnsDynamicIPs.load(), 1u);

    char *dump = rdns_config_dump(nullptr, nullptr);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(std::string(dump).rfind("rdns_cache_file_prefix " + dir.file("rdns_cache") +
                                          "\nrdns_dnslookup_max_queue 1000000\nrdns_dnslookup_max_rate 50\n",
                                      0),
              0u)
        << dump;
    EXPECT_NE(std::string(dump).find("rdns_discarded_ttl 86400\n"), std::string::npos);
    free(dump);

    qxtest::StderrCapture err;
    EXPECT_EQ(rdns_serialize(), 0);
    std::string log = err.text();
    EXPECT_NE(log.find("Saving RDNS Cache to disk\n"), std::string::npos);
    EXPECT_NE(log.find("Saved RDNS Cache to disk\n"), std::string::npos);
    EXPECT_NE(qxtest::read_file(dir.file("rdns_cache.dynamic.dat")).find("192.0.2.5 bound.test "), std::string::npos);
}

TEST_F(RdnsServiceRunning, FailedSaveIsNotReportedAsSaved)
{
    // The prefix's directory goes away: nothing can be written.
    std::string prefix = dir.file("rdns_cache");
    free(rdns_instance.config.rdns_cache_file_prefix);
    rdns_instance.config.rdns_cache_file_prefix = strdup(dir.file("gone/rdns_cache").c_str());
    qxtest::StderrCapture err;
    EXPECT_EQ(rdns_serialize(), -1);
    std::string log = err.text();
    EXPECT_NE(log.find("rdns: can't serialize.  rdns cache may be lost\n"), std::string::npos);
    EXPECT_EQ(log.find("Saved RDNS Cache to disk\n"), std::string::npos) << log;
}

TEST_F(RdnsServiceRunning, CapturedAnswers)
{
    struct Case {
        std::string url;
        const char *host;
        Names names_of_first;  // names of the first address after the capture
        const char *first;
        time_t ttl;  // expected lifetime from now; 0 when nothing is stored
    };
    std::string many = "dns://many.test/?";
    for (int i = 0; i < 70; i++)
        many += (i ? "&a=198.51.100." : "a=198.51.100.") + std::to_string(i + 1) + ":3000";
    const Case cases[] = {
        {"dns://www.x.test/?a=192.0.2.1:3", "www.x.test", {"Swww.x.test"}, "192.0.2.1", 10},
        {"dns://six.test/?a=[2001:db8::1]:300", "six.test", {"Ssix.test"}, "2001:db8::1", 300},
        {"dns://two.test/?a=192.0.2.7:100&a=[2001:db8::7]:400", "two.test", {"Stwo.test"}, "2001:db8::7", 400},
        {many, "many.test", {"Smany.test"}, "198.51.100.64", 10},
        {"dns://bad.test/?a=nonsense:30", "bad.test", {"<none>"}, "192.0.2.99", 0},
        {"dns://noq.test/", "noq.test", {"<none>"}, "192.0.2.98", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url.substr(0, 60));
        URLLIST_EXPLODED_URL *u = urllist_explode(k.url.c_str(), nullptr, 1);
        ASSERT_NE(u, nullptr);
        const time_t now = time(nullptr);
        rdns_prepopulate_from_capture(u);
        urllist_free_urllist_exploded_url(u);
        EXPECT_EQ(names(k.first), k.names_of_first);
        if (k.ttl != 0) {
            time_t exp = dynamic_exp(k.host);
            EXPECT_GE(exp, now + k.ttl);
            EXPECT_LE(exp, time(nullptr) + k.ttl);
        }
    }
    EXPECT_EQ(names("198.51.100.65"), Names{"<none>"});  // only the first 64 answers are held
}

TEST_F(RdnsServiceRunning, RemoteAdministrationDumps)
{
    qx_ipaddr a = ip("192.0.2.5");
    ASSERT_EQ(rdns_add_binding("bound.test", nullptr, &a), 0);
    struct Case {
        const char *set, *part;
        int rc;
        std::string text;
    };
    const Case cases[] = {
        {"old", "dynamic", -1, "'old' cacheset currently inactive\n"},
        {"neu", "dynamic", -1, "invalid cacheset.  require: \"old\" or \"new\"\n"},
        {"new", "all", -1, "invalid cachepart.  require:\"elastic\" or \"dynamic\"\n"},
        {"new", "elastic", 0, ""},
    };
    for (const Case &k : cases) {
        char buf[256];
        size_t total = 9;
        EXPECT_EQ(rdns_radmin_dump(k.set, k.part, buf, sizeof buf, &total), k.rc);
        EXPECT_EQ(std::string(buf), k.text);
    }
    char buf[256];
    size_t total = 0;
    EXPECT_EQ(rdns_radmin_dump("new", "dynamic", buf, sizeof buf, &total), 0);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(std::string(buf).rfind("192.0.2.5 bound.test ", 0), 0u);
    char tiny[4];
    EXPECT_EQ(rdns_radmin_dump("old", "dynamic", tiny, sizeof tiny, &total), -1);
    EXPECT_EQ(tiny[0], '\0');
}

TEST_F(RdnsServiceRunning, RebuildTakesNewSettingsAndKeepsEntries)
{
    qx_ipaddr a = ip("192.0.2.5");
    ASSERT_EQ(rdns_add_binding("bound.test", nullptr, &a), 0);
    rdns_cacheset_type *before = rdns_instance.caches;
    configuration *conf = conf_of({"rdns_max_dynamic_entries 7", "rdns_dnslookup_max_rate 3"});
    ASSERT_EQ(rdns_config_initialize(0, conf, nullptr, nullptr), 0);  // the re-read flag is set in this process
    config_configuration_free(conf);
    EXPECT_NE(rdns_instance.caches, before);
    EXPECT_EQ(rdns_cacheset_get_max_size(rdns_instance.caches, RDNS_CACHESET_DYNAMIC), 7u);
    EXPECT_EQ(rdns_instance.config.rdns_dnslookup_max_rate, 50u);  // service settings: first start only
    EXPECT_EQ(names("192.0.2.5"), Names{"Sbound.test"});
}

// The queue behind the send thread, driven without threads on a service record of its own.
class RdnsQueue : public ::testing::Test {
protected:
    rdns_type r;
    void SetUp() override
    {
        setenv("ADNS_RES_CONF_TEXT", "clearnameservers\nnameserver 127.0.0.1\n", 1);
        r.caches = new rdns_cacheset_type;
        ASSERT_EQ(rdns_cacheset_init(r.caches, nullptr, nullptr), 0);
        r.config.rdns_dnslookup_max_queue = 4;
        ASSERT_EQ(rdns_dns_setup(&r, &r.dns, &r.config), 0);
    }
    void TearDown() override
    {
        rdns_destroy_lookup_threads(&r.dns);
        rdns_dns_terminate(&r.dns);
        rdns_cacheset_destroy(r.caches);
        delete r.caches;
    }
    Names queued()
    {
        Names out;
        for (const request_item &i : r.dns.request_queue)
            out.push_back(i.host + "/" + std::to_string(i.cache_type) + "/" + std::to_string(i.vqueue_id));
        return out;
    }
};

TEST_F(RdnsQueue, CurrentOrQueuedNamesAreNotQueuedAgain)
{
    const time_t now = time(nullptr);
    qx_ipaddr a = ip("192.0.2.1");
    ASSERT_EQ(rdns_cacheset_add_exp(r.caches, RDNS_CACHESET_ELASTIC, 1, &a, "cur.test", nullptr, now + 100), 0);
    ASSERT_EQ(rdns_cacheset_add_exp(r.caches, RDNS_CACHESET_ELASTIC, 0, nullptr, "nx.test", nullptr, now + 100), 0);
    ASSERT_EQ(rdns_cacheset_add_exp(r.caches, RDNS_CACHESET_ELASTIC, 1, &a, "old.test", nullptr, now - 5), 0);
    for (const char *n : {"cur.test", "nx.test", "old.test", "new.test", "new.test"})
        EXPECT_EQ(rdns_start_lookup(&r, n, nullptr, RDNS_CACHESET_ELASTIC, RDNS_LIST_LOAD_VQ, 1), 0);
    // Without the cache check a current name is queued.
    EXPECT_EQ(rdns_start_lookup(&r, "cur.test", nullptr, RDNS_CACHESET_LONG, RDNS_EXPIRED_ENTRIES_VQ, 0), 0);
    EXPECT_EQ(rdns_start_lookup(&r, "dyn.test", nullptr, RDNS_CACHESET_DYNAMIC, RDNS_REQUEST_HOSTS_VQ, 1), 0);
    // The bound of 4 items drops the rest without a word.
    EXPECT_EQ(rdns_start_lookup(&r, "late.test", nullptr, RDNS_CACHESET_DYNAMIC, RDNS_REQUEST_HOSTS_VQ, 1), 0);
    EXPECT_EQ(rdns_start_lookup(&r, "", nullptr, RDNS_CACHESET_DYNAMIC, RDNS_REQUEST_HOSTS_VQ, 1), 0);
    EXPECT_EQ(queued(), (Names{"old.test/1/0", "new.test/1/0", "cur.test/4/1", "dyn.test/2/2"}));
    EXPECT_EQ(r.dns.list_load_count.total.load(), 2u);
    EXPECT_EQ(r.dns.expired_entries_count.requests.load(), 1u);
    EXPECT_EQ(r.dns.request_hosts_count.requests.load(), 1u);

    // A new set drops list and renewal work; on-demand requests stay.
    rdns_reset_dnsqueue(&r.dns);
    EXPECT_EQ(queued(), Names{"dyn.test/2/2"});
    EXPECT_EQ(r.dns.list_load_count.requests.load(), 0u);
    EXPECT_EQ(r.dns.list_load_count.total.load(), 2u);
    EXPECT_EQ(r.dns.expired_entries_count.requests.load(), 0u);
    EXPECT_EQ(r.dns.drop_expired_queue.load(), 1);
    EXPECT_EQ(rdns_start_lookup(&r, "new.test", nullptr, RDNS_CACHESET_ELASTIC, RDNS_LIST_LOAD_VQ, 1), 0);
    EXPECT_EQ(queued(), (Names{"dyn.test/2/2", "new.test/1/0"}));
}

TEST_F(RdnsQueue, AnswersAreStoredWithThePartsExpiries)
{
    const time_t now = time(nullptr);
    qx_ipaddr ips[2] = {ip("192.0.2.10"), ip("2001:db8::10")};
    rdns_save_dns_answer(&r, "www.example.test", 2, ips, now + 60, RDNS_CACHESET_ELASTIC);
    rdns_save_dns_answer(&r, "nx.example.test", 0, nullptr, now + 86400, RDNS_CACHESET_ELASTIC);
    rdns_save_dns_answer(&r, "www.example.test", 2, ips, now + 60, RDNS_CACHESET_DYNAMIC);
    time_t exp = 0;
    qx_ipaddr out[4];
    EXPECT_EQ(rdns_cacheset_fwd_lookup(r.caches, RDNS_CACHESET_ELASTIC, "www.example.test", nullptr, out, 4, &exp), 2u);
    EXPECT_GE(exp, now + 300);
    EXPECT_LE(exp, time(nullptr) + 300);
    EXPECT_EQ(rdns_cacheset_fwd_lookup(r.caches, RDNS_CACHESET_DYNAMIC, "www.example.test", nullptr, out, 4, &exp), 2u);
    EXPECT_EQ(exp, now + 60);
    EXPECT_EQ(rdns_cacheset_have_host(r.caches, RDNS_CACHESET_ELASTIC, "nx.example.test", nullptr), 1u);
    EXPECT_EQ(r.stats.rdnsElasticIPs.load(), 2u);
    EXPECT_EQ(r.stats.rdnsElasticNoIPHosts.load(), 1u);
    // Without renewal the part's own lifetime applies.
    r.config.rdns_renew_expired_hosts = 0;
    rdns_save_dns_answer(&r, "dyn.example.test", 1, ips, now + 60, RDNS_CACHESET_DYNAMIC);
    rdns_cacheset_fwd_lookup(r.caches, RDNS_CACHESET_DYNAMIC, "dyn.example.test", nullptr, out, 4, &exp);
    EXPECT_GE(exp, now + 600000);
}

}  // namespace
