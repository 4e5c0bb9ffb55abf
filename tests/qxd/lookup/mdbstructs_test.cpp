// The master-database records without any database: pool binding and its good-pool count, the
// choice of the newest answer, row parsing, the table-name rule and the remote-admin texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "mdbstructs.h"

namespace {

// A server record without a connect thread or connections.
struct Server {
    mdbstructs_server rec;
    // The host text doubles as the server's name in these tests: names() reads it back through ip,
    // so each test gives its servers distinct hosts.
    explicit Server(const char *host, int matched_queries = 0)
    {
        EXPECT_EQ(0, mdbstructs_server_init(&rec, host, "mdb1", "qx", "secret-pw", nullptr, nullptr, nullptr, nullptr,
                                            nullptr));
        rec.matched_queries_on = matched_queries;
    }
    ~Server() { mdbstructs_server_destroy(&rec); }
};

// Owns a list of n pools numbered 0 to n-1. The destructor releases the list even when an ASSERT
// leaves the test early.
struct Pools {
    mdbstructs_tbl_list_type list;
    explicit Pools(int n) { EXPECT_EQ(0, mdbstructs_poollist_init(&list, n)); }
    ~Pools() { mdbstructs_poollist_destroy(&list); }
    // Folds both outcomes of the print call into one string, so a single comparison covers them:
    // the text on success, or the negative code in angle brackets, as "<-2>" for a pool out of
    // range.
    std::string line(int pool)
    {
        char buf[256];
        int n = mdbstructs_poollist_print(&list, pool, buf, sizeof buf);
        // The string is built from the returned length and not up to the terminator, so a wrong
        // length fails the comparison just as wrong text does.
        return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, (size_t)n);
    }
};

// Keeps the order of the list, so comparing the result checks the order of the servers as well as
// their presence.
std::vector<std::string> names(const mdbstructs_servers &servers)
{
    std::vector<std::string> out;
    for (auto *s : servers)
        out.push_back(s->ip);
    return out;
}

// A null set and an empty one both give an empty vector, so expectations of {} do not tell the two
// apart.
std::vector<uint32_t> numbers(const cat_t *set)
{
    return set ? std::vector<uint32_t>(set->catnums, set->catnums + set->num) : std::vector<uint32_t>{};
}

// The bytes after the first three are zero, by aggregate initialisation.
const unsigned char kSha1[MDB_SHA1_LEN] = {1, 2, 3};

TEST(MdbPools, BindingCountsEachPoolOnceAndUnbindingTheLastServerLowersTheCount)
{
    Pools pools(8);
    // Servers are destroyed before the pool list, being declared after it. Both are unbound by the
    // end of the test, so the list then holds no pointer to a dead record.
    Server a("A"), b("B");
    EXPECT_EQ(0, mdbstructs_poollist_bindserver(&pools.list, 7, &a.rec));
    // Binding the same server again succeeds but adds nothing: the server count stays 1.
    EXPECT_EQ(0, mdbstructs_poollist_bindserver(&pools.list, 7, &a.rec));
    EXPECT_EQ(1, mdbstructs_poollist_get_server_count(&pools.list, 7));
    EXPECT_EQ(1, mdbstructs_poollist_good_count(&pools.list));
    EXPECT_EQ(0, mdbstructs_poollist_bindserver(&pools.list, 7, &b.rec));
    // The good count is of pools with at least one server, so a second server in pool 7 leaves it
    // at 1.
    EXPECT_EQ(1, mdbstructs_poollist_good_count(&pools.list));
    // Printing lists the latest bound server first, the reverse of the order that lookups get
    // below.
    EXPECT_EQ("Pool 7 (2 servers): B:mdb1 A:mdb1\n", pools.line(7));
    EXPECT_EQ("Pool 6 (0 servers):\n", pools.line(6));
    EXPECT_EQ("<-2>", pools.line(8));
    EXPECT_EQ(-1, mdbstructs_poollist_bindserver(&pools.list, 8, &a.rec));

    // Lookups ask only connected servers, the earliest bound first.
    mdbstructs_servers asked;
    ASSERT_EQ(0, mdbstructs_poollist_get_servers(&pools.list, 7, &asked));
    // Having bound servers but none connected is no error: the call returns 0 with an empty list.
    EXPECT_TRUE(asked.empty());
    a.rec.connected = 1;
    b.rec.connected = 1;
    ASSERT_EQ(0, mdbstructs_poollist_get_servers(&pools.list, 7, &asked));
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), names(asked));

    EXPECT_EQ(-1, mdbstructs_poollist_unbindserver(&pools.list, 3, &a.rec));
    // One unbind undoes both binds of A, which is why the repeat two lines down fails with -1.
    EXPECT_EQ(0, mdbstructs_poollist_unbindserver(&pools.list, 7, &a.rec));
    // B still serves pool 7, so the pool stays good until B is unbound too.
    EXPECT_EQ(1, mdbstructs_poollist_good_count(&pools.list));
    EXPECT_EQ(-1, mdbstructs_poollist_unbindserver(&pools.list, 7, &a.rec));
    EXPECT_EQ(0, mdbstructs_poollist_unbindserver(&pools.list, 7, &b.rec));
    EXPECT_EQ(0, mdbstructs_poollist_good_count(&pools.list));
}

TEST(MdbServers, PrintShowsNameHostDatabaseUserAndIdleCountButNeverThePassword)
{
    Server a("127.0.0.2");
    char buf[256];
    int n = mdbstructs_server_print(&a.rec, buf, sizeof buf);
    EXPECT_EQ("127.0.0.2:mdb1\n\t127.0.0.2:mdb1 (qx)\n\t0 available connections in pool\n", std::string(buf));
    EXPECT_EQ((int)strlen(buf), n);
    // Searches for the start of the password set in Server, so a partly printed one is found too.
    EXPECT_EQ(nullptr, strstr(buf, "secret"));
    // A buffer too small for the text gives -1, not a shortened text with its length.
    EXPECT_EQ(-1, mdbstructs_server_print(&a.rec, buf, 10));
}

// One answer given to a result set.
struct Answer {
    Server *server;
    const char *ttl;
    const char *insert_time;
    const char *cat;
};

// Row i is added for server "S" + i, so mq needs an entry for each row. The rows of a case carry
// different categories, which makes chosen_cats show which row won.
struct ChoiceCase {
    const char *name;
    std::vector<int> mq;  // matched_queries_on per server
    std::vector<std::pair<const char *, const char *>> rows;  // insert time, cat
    std::vector<uint32_t> chosen_cats;
    std::vector<std::string> old, good;
};

TEST(MdbResults, NewestAnswerWinsAndTiesGoToTheFirstUnlessOnlyTheLaterHasMatchedQueries)
{
    // In the first case S1 and S2 tie at 300, and S1 wins with category 2 because it was added
    // first; S0 with 100 is old. The good list holds all servers with the newest time, last added
    // first, whichever of them won.
    const ChoiceCase cases[] = {
        {"100,300,300", {0, 0, 0}, {{"100", "1"}, {"300", "2"}, {"300", "3"}}, {2}, {"S0"}, {"S2", "S1"}},
        {"tie without flags", {0, 0}, {{"300", "1"}, {"300", "2"}}, {1}, {}, {"S1", "S0"}},
        {"tie, later has flag", {0, 1}, {{"300", "1"}, {"300", "2"}}, {2}, {}, {"S1", "S0"}},
        {"tie, both have flag", {1, 1}, {{"300", "1"}, {"300", "2"}}, {1}, {}, {"S1", "S0"}},
        {"tie, first has flag", {1, 0}, {{"300", "1"}, {"300", "2"}}, {1}, {}, {"S1", "S0"}},
        {"older later", {0, 0}, {{"500", "1"}, {"300", "2"}}, {1}, {"S1"}, {"S0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The result set is given pointers to the records, so each server has its own allocation:
        // growing the vector then moves no record.
        std::vector<std::unique_ptr<Server>> servers;
        for (size_t i = 0; i < c.mq.size(); i++)
            servers.push_back(std::make_unique<Server>(("S" + std::to_string(i)).c_str(), c.mq[i]));
        mdbstructs_result_set_type set;
        ASSERT_EQ(0, mdbstructs_results_init(&set, (int)c.rows.size()));
        for (size_t i = 0; i < c.rows.size(); i++)
            ASSERT_EQ(0, mdbstructs_results_add_result(&set, &servers[i]->rec, "60", c.rows[i].first, c.rows[i].second,
                                                       nullptr, "http://a.test/x", kSha1, 3));
        // The extracted result belongs to the caller and is destroyed apart from the set. The old
        // and good lists are still readable afterwards, and good still names the winner's server.
        mdbstructs_lookup_result_type *latest = mdbstructs_results_extract_latest(&set);
        ASSERT_NE(nullptr, latest);
        EXPECT_EQ(c.chosen_cats, numbers(latest->categories));
        EXPECT_EQ(3, latest->poolId);
        EXPECT_EQ(0, memcmp(kSha1, latest->sha1, MDB_SHA1_LEN));
        EXPECT_EQ(c.old, names(mdbstructs_results_get_old(&set)));
        EXPECT_EQ(c.good, names(mdbstructs_results_get_good(&set)));
        mdbstructs_result_destroy(latest);
        mdbstructs_results_destroy(&set);
    }
}

TEST(MdbResults, RowParsing)
{
    struct Case {
        const char *name;
        const char *ttl, *insert_time, *cat;
        // cats and ttl_value are compared only when this is 0.
        int rc;
        std::vector<uint32_t> cats;
        long ttl_value;
    };
    // In "5,7,5x" the last item reads as 5 and is dropped as a duplicate, leaving 5 and 7. In "9,
    // 3" reading ends at the blank, so 3 is lost. A negative ttl is kept as it is. A ttl of 0 or
    // none makes the row unreadable only together with a nonzero insert time.
    const Case cases[] = {
        {"numbers, duplicate and trailing letters", "60", "5", "5,7,5x", 0, {5, 7}, 60},
        {"stops at a blank", "60", "5", "9, 3", 0, {9}, 60},
        {"empty category text", "60", "5", "", 0, {}, 60},
        {"missing category text", "60", "5", nullptr, 0, {}, 60},
        {"expired", "-3600", "5", "4", 0, {4}, -3600},
        // A NULL expiry reads as ttl 0: the row exists but is unusable.
        {"ttl 0 with an insert time", "0", "1000000000", "4", MDBSTRUCTS_RESULT_UNREADABLE, {}, 0},
        {"ttl missing with an insert time", nullptr, "1000000000", "4", MDBSTRUCTS_RESULT_UNREADABLE, {}, 0},
        {"ttl 0 with insert time 0", "0", "0", "4", 0, {4}, 0},
        {"ttl 0 without insert time", "0", nullptr, "4", 0, {4}, 0},
    };
    Server s("S");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mdbstructs_result_set_type set;
        ASSERT_EQ(0, mdbstructs_results_init(&set, 1));
        EXPECT_EQ(c.rc, mdbstructs_results_add_result(&set, &s.rec, c.ttl, c.insert_time, c.cat, "q1", "u", kSha1, 0));
        mdbstructs_lookup_result_type *latest = mdbstructs_results_extract_latest(&set);
        if (c.rc == 0) {
            ASSERT_NE(nullptr, latest);
            EXPECT_EQ(c.cats, numbers(latest->categories));
            EXPECT_EQ(c.ttl_value, latest->ttl);
            EXPECT_STREQ("q1", latest->matched_queries);
        } else {
            EXPECT_EQ(nullptr, latest);
            // An unreadable row takes no place in the set.
            EXPECT_EQ(0, set.num_results);
        }
        // Also runs with a null latest after an unreadable row, so destroying null has to be
        // harmless.
        mdbstructs_result_destroy(latest);
        mdbstructs_results_destroy(&set);
    }
}

TEST(MdbResults, UnreadableRowIsRepairedAsAnOlderEntryAndAllAnswersAreCounted)
{
    Server a("A"), b("B"), c("C"), d("D"), e("E");
    mdbstructs_result_set_type set;
    ASSERT_EQ(0, mdbstructs_results_init(&set, 5));
    ASSERT_EQ(0, mdbstructs_results_add_result(&set, &a.rec, "60", "100", "1", nullptr, "u", kSha1, 0));
    ASSERT_EQ(MDBSTRUCTS_RESULT_UNREADABLE,
              mdbstructs_results_add_result(&set, &b.rec, "0", "100", "1", nullptr, "u", kSha1, 0));
    // The unreadable row added nothing to the count itself. This call records B as old and as one
    // answer, so the total below is A, B, C, D and E, which is 5.
    mdbstructs_results_add_stale(&set, &b.rec);
    mdbstructs_results_add_notfound(&set, &c.rec);
    mdbstructs_results_add_nopool(&set, &d.rec);
    mdbstructs_results_add_noconn(&set, &e.rec);
    EXPECT_EQ(5, mdbstructs_results_count_results(&set));
    EXPECT_EQ((std::vector<std::string>{"B"}), names(mdbstructs_results_get_old(&set)));
    // Only a server that was asked and had no entry belongs here; D without a pool and E without a
    // connection do not.
    EXPECT_EQ((std::vector<std::string>{"C"}), names(set.no_record_servers));
    // A sixth answer is one too many.
    ASSERT_EQ(0, mdbstructs_results_add_result(&set, &a.rec, "60", "100", "1", nullptr, "u", kSha1, 0));
    mdbstructs_results_destroy(&set);
    ASSERT_EQ(0, mdbstructs_results_init(&set, 1));
    ASSERT_EQ(0, mdbstructs_results_add_result(&set, &a.rec, "60", "100", "1", nullptr, "u", kSha1, 0));
    // The set has one place and it is taken, so even a newer row, 200 against 100, is rejected.
    EXPECT_EQ(MDBSTRUCTS_RESULT_REJECTED,
              mdbstructs_results_add_result(&set, &b.rec, "60", "200", "1", nullptr, "u", kSha1, 0));
    mdbstructs_results_destroy(&set);
}

// With 8 pools the highest name is tblpool7. A leading zero is refused, so "tblpool01" is no
// second name for pool 1, and the long run of nines, too big for a 64-bit integer, must give -1
// and not wrap into range.
TEST(MdbTables, OnlyTblpoolAndACanonicalNumberInRangeNamesAPool)
{
    const struct {
        const char *name;
        int pool;
    } cases[] = {
        {"tblpool0", 0}, {"tblpool1", 1}, {"tblpool7", 7},  {"tblpool8", -1},  {"tblpool1x", -1},
        {"tblpool01", -1}, {"tblpool", -1}, {"tblpoolx1", -1}, {"xtblpool1", -1}, {"tblpool-1", -1},
        {"tblpool99999999999999999999", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.pool, mdbstructs_table_pool(c.name, 8)) << c.name;
}

TEST(MdbResults, EntryToWriteCopiesKeyAndCategories)
{
    MDBURL key{};
    key.poolId = 5;
    // The field is a plain char pointer, hence the cast; the literal behind it must not be written
    // to.
    key.url = const_cast<char *>("http://w.test");
    memcpy(key.sha1, kSha1, MDB_SHA1_LEN);
    cat_t *cats = category_new();
    // Added as 9 then 7 but expected back as 7, 9: the set is in ascending order.
    category_add_number(cats, 9);
    category_add_number(cats, 7);
    // Without categories there is no entry to write, and the result is null.
    EXPECT_EQ(nullptr, mdbstructs_create_result_url(&key, 600, 1000, nullptr, nullptr));
    mdbstructs_lookup_result_type *r = mdbstructs_create_result_url(&key, 600, 1000, cats, "q1");
    // Freed before the result is looked at, so the checks below hold only if the entry has its own
    // copy of the categories.
    category_free(cats);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ((std::vector<uint32_t>{7, 9}), numbers(r->categories));
    EXPECT_STREQ("http://w.test", r->url);
    EXPECT_STREQ("q1", r->matched_queries);
    EXPECT_EQ(5, r->poolId);
    EXPECT_EQ(600, r->ttl);
    EXPECT_EQ(1000, r->insert_time);
    mdbstructs_result_destroy(r);
}

}  // namespace
