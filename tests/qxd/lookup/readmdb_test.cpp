// The master-database plug-in's per-URL work over fake statements: what a lookup answers, which
// servers it repairs, unbinds or disconnects and what it hands to the URL queue; writes of added
// URLs; and the connect thread's pass when pool discovery fails.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readmdb.h"

namespace {

enum class Kind { Row, NoRow, NoPool, NoConn, Unreadable, Silent };

struct FakeAnswer {
    Kind kind = Kind::NoRow;
    const char *ttl = "60";
    const char *insert_time = "100";
    const char *cat = "5";
};

struct Write {
    std::string server;
    int insert;
    std::vector<uint32_t> cats;
    long ttl;
    long insert_time;
    bool operator==(const Write &o) const
    {
        return server == o.server && insert == o.insert && cats == o.cats && ttl == o.ttl &&
               insert_time == o.insert_time;
    }
};

std::ostream &operator<<(std::ostream &os, const Write &w)
{
    os << w.server << (w.insert ? " insert" : " update") << " ttl " << w.ttl << " at " << w.insert_time << " cats";
    for (auto n : w.cats)
        os << " " << n;
    return os;
}

// Answers per server name, for the URL or for its root ("root:" + name).
struct Fakes {
    std::map<std::string, FakeAnswer> answers;
    std::map<std::string, int> fail_writes;
    std::vector<Write> writes;
    std::vector<std::string> asked;
    static Fakes *&current()
    {
        static Fakes *f = nullptr;
        return f;
    }
};

void fake_lookup(readmdb_mod_data_type *, mdbstructs_server *server, const MDBURL *key,
                 mdbstructs_result_set_type *set)
{
    Fakes *f = Fakes::current();
    std::string name = server->name;
    if (strcmp(key->url, "http://root.test") == 0)
        name = "root:" + name;
    f->asked.push_back(name);
    FakeAnswer a = f->answers.count(name) ? f->answers[name] : FakeAnswer{};
    switch (a.kind) {
    case Kind::Row:
    case Kind::Unreadable:
        if (mdbstructs_results_add_result(set, server, a.kind == Kind::Unreadable ? "0" : a.ttl, a.insert_time, a.cat,
                                          nullptr, key->url, key->sha1, key->poolId) == MDBSTRUCTS_RESULT_UNREADABLE)
            mdbstructs_results_add_stale(set, server);
        break;
    case Kind::NoRow:
        mdbstructs_results_add_notfound(set, server);
        break;
    case Kind::NoPool:
        mdbstructs_results_add_nopool(set, server);
        break;
    case Kind::NoConn:
        mdbstructs_results_add_noconn(set, server);
        break;
    case Kind::Silent:
        break;
    }
}

int fake_write(readmdb_mod_data_type *, mdbstructs_server *server, const mdbstructs_lookup_result_type *r, int insert)
{
    Fakes *f = Fakes::current();
    std::vector<uint32_t> cats(r->categories->catnums, r->categories->catnums + r->categories->num);
    f->writes.push_back({server->name, insert, cats, r->ttl, r->insert_time});
    return f->fail_writes.count(server->name) ? -1 : 0;
}

const readmdb_statements kFakeStatements = {fake_lookup, fake_write};

mdbstructs_conn_type *fake_open(mdbstructs_server *, void *)
{
    return new mdbstructs_conn_type{nullptr};
}

void fake_close(mdbstructs_conn_type *conn)
{
    delete conn;
}

// An instance of one pool with servers S1, S2, S3 bound in that order and connected.
struct Instance {
    readmdb_mod_data_type inst;
    Fakes fakes;
    std::vector<mdbstructs_server *> servers;
    explicit Instance(int nservers = 3)
    {
        Fakes::current() = &fakes;
        readmdb_set_statements(&kFakeStatements);
        inst.config.readmdb_numpools = 1;
        EXPECT_EQ(0, mdbstructs_poollist_init(&inst.tables, 1));
        mdbstructs_serverlist_init(&inst.servers);
        for (int i = 1; i <= nservers; i++) {
            std::string host = "S" + std::to_string(i);
            mdbstructs_server *s = mdbstructs_serverlist_add(&inst.servers, host.c_str(), "mdb1", "qx", "pw", nullptr,
                                                             nullptr, fake_open, nullptr, fake_close);
            mdbstructs_server_add_conn(s, fake_open(s, nullptr));
            mdbstructs_poollist_bindserver(&inst.tables, 0, s);
            servers.push_back(s);
        }
    }
    ~Instance()
    {
        readmdb_set_statements(nullptr);
        Fakes::current() = nullptr;
        mdbstructs_serverlist_destroy(&inst.servers);
        mdbstructs_poollist_destroy(&inst.tables);
    }
    std::string name(int i) { return servers[(size_t)i]->name; }
};

struct LookupCase {
    const char *name;
    std::map<std::string, FakeAnswer> answers;
    int que_nopool;
    int root_lookup;
    int rc;
    std::vector<uint32_t> cats;
    int64_t ttl;
    int queued;
    int priority;
    std::vector<Write> writes;
    std::vector<int> bound;      // servers still bound to pool 0 (1-based)
    std::vector<int> connected;  // servers still connected
};

TEST(ReadmdbLookup, OutcomeRepairsAndQueueAcrossServerAnswers)
{
    const FakeAnswer row5_at100{Kind::Row, "86400", "100", "5"};
    const FakeAnswer row9_at200{Kind::Row, "86400", "200", "9"};
    const std::vector<int> all{1, 2, 3};
    const LookupCase cases[] = {
        {"newest row wins; older updated, missing inserted",
         {{"S1:mdb1", row5_at100}, {"S2:mdb1", row9_at200}, {"S3:mdb1", {Kind::NoRow}}},
         0, 0, 0, {9}, 86400, 0, 0,
         {{"S3:mdb1", 1, {9}, 86400, 200}, {"S1:mdb1", 0, {9}, 86400, 200}}, all, all},
        {"agreeing servers: nothing written",
         {{"S1:mdb1", row9_at200}, {"S2:mdb1", row9_at200}, {"S3:mdb1", row9_at200}},
         0, 0, 0, {9}, 86400, 0, 0, {}, all, all},
        {"unreadable row updated, never inserted twice",
         {{"S1:mdb1", {Kind::Unreadable}}, {"S2:mdb1", row9_at200}, {"S3:mdb1", row9_at200}},
         0, 0, 0, {9}, 86400, 0, 0, {{"S1:mdb1", 0, {9}, 86400, 200}}, all, all},
        {"expired: answered and queued with the expired modifier",
         {{"S1:mdb1", {Kind::Row, "-3600", "100", "5"}}, {"S2:mdb1", {Kind::Row, "-3600", "100", "5"}},
          {"S3:mdb1", {Kind::Row, "-3600", "100", "5"}}},
         0, 0, 0, {5}, -3600, 1, 3, {}, all, all},
        {"empty category: 254, -803, queued not found",
         {{"S1:mdb1", {Kind::Row, "60", "100", ""}}, {"S2:mdb1", {Kind::Row, "60", "100", ""}},
          {"S3:mdb1", {Kind::Row, "60", "100", ""}}},
         0, 0, 0, {254}, -803, 1, 5, {}, all, all},
        {"nobody has it: 254, ttl kept, queued",
         {}, 0, 0, 1, {254}, 77, 1, 5, {}, all, all},
        {"no pool table: unbound; unreachable: disconnected",
         {{"S1:mdb1", {Kind::NoPool}}, {"S2:mdb1", {Kind::NoConn}}}, 0, 0, 1, {254}, 77, 1, 5, {}, {2, 3}, {1, 3}},
        {"pool left empty: not queued",
         {{"S1:mdb1", {Kind::NoPool}}, {"S2:mdb1", {Kind::NoPool}}, {"S3:mdb1", {Kind::NoPool}}},
         0, 0, 1, {254}, 77, 0, 0, {}, {}, all},
        {"pool left empty, que_nopool: queued",
         {{"S1:mdb1", {Kind::NoPool}}, {"S2:mdb1", {Kind::NoPool}}, {"S3:mdb1", {Kind::NoPool}}},
         1, 0, 1, {254}, 77, 1, 5, {}, {}, all},
        {"root lookup hit: root's categories, ttl 0, queued as not found",
         {{"root:S2:mdb1", {Kind::Row, "500", "100", "12"}}}, 0, 1, 0, {12}, 0, 1, 5, {}, all, all},
        {"a server that gave no answer: error",
         {{"S2:mdb1", {Kind::Silent}}}, 0, 0, -1, {254}, -801, 0, 0, {}, all, all},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Instance t;
        t.fakes.answers = c.answers;
        t.inst.config.readmdb_que_nopool = c.que_nopool;
        t.inst.config.readmdb_urlque_priority_expired_modifier = 2;
        t.inst.config.readmdb_urlque_priority_notfound_modifier = 4;
        URL *u = url_init("http://root.test/x", nullptr, 77, 0, nullptr);
        category_add_number(u->cat, 3);
        policy_request req{};
        req.bvn_url = u;
        req.urlque_priority = 1;
        req.root_lookup = c.root_lookup;
        req.request_url = const_cast<char *>("http://root.test/x");
        URLLIST_EXPLODED_URL exploded{};
        exploded.url = "http://root.test/x";
        exploded.host_url_length = (int)strlen("http://root.test");
        req.exploded_url = &exploded;
        readmdb_queue_request q;
        EXPECT_EQ(c.rc, readmdb_process_lookup_request(&req, &t.inst, &q));
        EXPECT_EQ(c.cats, std::vector<uint32_t>(u->cat->catnums, u->cat->catnums + u->cat->num));
        EXPECT_EQ(c.ttl, u->ttl);
        EXPECT_EQ(c.queued, q.queue);
        if (c.queued) {
            EXPECT_EQ(c.priority, q.priority);
        }
        EXPECT_EQ(c.writes, t.fakes.writes);
        std::vector<int> bound, connected;
        mdbstructs_servers in_pool;
        for (int i = 0; i < 3; i++) {
            if (t.servers[(size_t)i]->connected)
                connected.push_back(i + 1);
            t.servers[(size_t)i]->connected = 1;
        }
        mdbstructs_poollist_get_servers(&t.inst.tables, 0, &in_pool);
        for (auto *s : in_pool)
            bound.push_back(s->name[1] - '0');
        EXPECT_EQ(c.bound, bound);
        EXPECT_EQ(c.connected, connected);
        url_free(u);
    }
}

TEST(ReadmdbAdd, WritesEveryServerOfThePoolAndFailsOnlyWhenNoneTookIt)
{
    const FakeAnswer old{Kind::Row, "60", "100", "5"};
    const FakeAnswer newer{Kind::Row, "60", "200", "5"};
    struct Case {
        const char *name;
        std::map<std::string, FakeAnswer> answers;
        std::map<std::string, int> fail;
        int rc;
        std::vector<std::pair<std::string, int>> writes;  // server, insert
    };
    const Case cases[] = {
        {"missing inserted, older and newest updated",
         {{"S1:mdb1", old}, {"S2:mdb1", newer}}, {}, 0, {{"S3:mdb1", 1}, {"S1:mdb1", 0}, {"S2:mdb1", 0}}},
        {"unreadable row updated", {{"S1:mdb1", {Kind::Unreadable}}}, {}, 0, {{"S3:mdb1", 1}, {"S2:mdb1", 1}, {"S1:mdb1", 0}}},
        {"one write taken", {}, {{"S1:mdb1", 1}, {"S2:mdb1", 1}}, 0, {{"S3:mdb1", 1}, {"S2:mdb1", 1}, {"S1:mdb1", 1}}},
        {"every write failed", {}, {{"S1:mdb1", 1}, {"S2:mdb1", 1}, {"S3:mdb1", 1}}, -1,
         {{"S3:mdb1", 1}, {"S2:mdb1", 1}, {"S1:mdb1", 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Instance t;
        t.fakes.answers = c.answers;
        t.fakes.fail_writes = c.fail;
        URL *v = url_init("http://w.test", nullptr, 600, 0, nullptr);
        category_add_number(v->cat, 7);
        category_add_number(v->cat, 9);
        time_t before = time(nullptr);
        EXPECT_EQ(c.rc, readmdb_process_add_url_request(v, &t.inst));
        std::vector<std::pair<std::string, int>> writes;
        for (const Write &w : t.fakes.writes) {
            writes.push_back({w.server, w.insert});
            EXPECT_EQ((std::vector<uint32_t>{7, 9}), w.cats);
            EXPECT_EQ(600, w.ttl);
            EXPECT_GE(w.insert_time, before);
        }
        // Order within one list is the list's own; compare as sets per kind.
        std::sort(writes.begin(), writes.end());
        auto expected = c.writes;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, writes);
        url_free(v);
    }
    // Without categories nothing is asked or written.
    Instance t;
    URL *v = url_init("http://w.test", nullptr, 600, 0, nullptr);
    category_free(v->cat);
    v->cat = nullptr;
    EXPECT_EQ(-1, readmdb_process_add_url_request(v, &t.inst));
    EXPECT_TRUE(t.fakes.asked.empty());
    url_free(v);
}

// Discovery that fails on its first call.
int discovery_calls = 0;
int flaky_get_pools(readmdb_mod_data_type *, mdbstructs_server *, std::vector<int> *pools)
{
    if (discovery_calls++ == 0)
        return -1;
    pools->push_back(0);
    return 0;
}
int fine_matched_queries(readmdb_mod_data_type *, mdbstructs_server *, const std::vector<int> &)
{
    return 0;
}
const readmdb_discovery kFlakyDiscovery = {flaky_get_pools, fine_matched_queries};

TEST(ReadmdbConnect, FailedDiscoveryDisconnectsSoTheNextPassConnectsAndBinds)
{
    Instance t(0);
    t.inst.config.readmdb_initial_conns_per_server = 2;
    mdbstructs_server *s = mdbstructs_serverlist_add(&t.inst.servers, "S9", "mdb1", "qx", "pw", nullptr, nullptr,
                                                     fake_open, nullptr, fake_close);
    discovery_calls = 0;
    readmdb_set_discovery(&kFlakyDiscovery);
    EXPECT_EQ(-1, readmdb_connect_pass(&t.inst, s));
    EXPECT_EQ(0, s->connected.load());
    EXPECT_EQ(0, mdbstructs_server_conn_count(s));
    EXPECT_EQ(0, mdbstructs_poollist_get_server_count(&t.inst.tables, 0));
    EXPECT_EQ(0, readmdb_connect_pass(&t.inst, s));
    EXPECT_EQ(1, s->connected.load());
    EXPECT_EQ(2, mdbstructs_server_conn_count(s));
    EXPECT_EQ(1, mdbstructs_poollist_get_server_count(&t.inst.tables, 0));
    EXPECT_EQ(1, mdbstructs_poollist_good_count(&t.inst.tables));
    // A connected server's pass changes nothing.
    EXPECT_EQ(0, readmdb_connect_pass(&t.inst, s));
    EXPECT_EQ(2, discovery_calls);
    readmdb_set_discovery(nullptr);
}

TEST(ReadmdbDumpInfo, WithoutAnActiveInstanceTheDumpSaysSo)
{
    char buffer[64] = "untouched";
    EXPECT_EQ(-11, readmdb_dump_info(-1, buffer, sizeof buffer));
    EXPECT_STREQ("untouched", buffer);
}

}  // namespace
