// Row finding of the real-time report tables without an agent: GET and GETNEXT by OID length,
// absent and over-wide indexes, column ends, negative keys in sub-identifier order, and the
// grouped domains' walk limit, ranks and stale cursors.
#include "realtime_reporter_rows.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Drives the row finding directly with raw index arrays and compares the answers as text: a dotted
// index for a found row, "rc" and the result code otherwise. Two fixtures each own a counter table
// and the handler set up over it, fill the table by counting, and offer a find of the same shape,
// so one checker serves both. Walks start from an empty index and feed each returned index back
// into the next GETNEXT. The last test counts in a second thread while the walks run.
constexpr int kGet = REALTIME_REPORTER_ROWS_GET;
constexpr int kNext = REALTIME_REPORTER_ROWS_GETNEXT;
constexpr int kFound = REALTIME_REPORTER_ROWS_FOUND;
constexpr int kEnd = REALTIME_REPORTER_ROWS_ENDOFMIBVIEW;
constexpr int kNoInstance = REALTIME_REPORTER_ROWS_NOSUCHINSTANCE;
constexpr int kNoObject = REALTIME_REPORTER_ROWS_NOSUCHOBJECT;

// The table is initialised before the handler is set up over it, and the handler is released
// before the table it works on is destroyed.
struct ReqsTable {
    ReqsTable(int kind, int is_2d)
    {
        EXPECT_EQ(reqscnttbl_2d_init(&tbl, is_2d), 0);
        realtime_reporter_rows_reqs_setup(&h, kind, &tbl);
    }
    ~ReqsTable()
    {
        realtime_reporter_rows_reqs_release(&h);
        reqscnttbl_2d_destroy(&tbl);
    }
    // The result and the row's index as text ("" unless found).
    std::string find(unsigned column, std::vector<uint64_t> index, int mode)
    {
        // The length passed is that of a whole OID, prefix included, so an empty index arrives as
        // just the prefix length.
        int rc = realtime_reporter_rows_reqs_find(&h, column, index.data(), REALTIME_REPORTER_FULL_OID_LEN + index.size(),
                                                  mode);
        if (rc != kFound)
            return "rc" + std::to_string(rc);
        std::string out;
        for (size_t i = 0; i < h.current_entry.index_len; i++)
            out += "." + std::to_string(h.current_entry.index[i]);
        return out;
    }
    reqscnttbl_2d_type tbl{};
    realtime_reporter_reqs_handler_type h{};
};

const std::string kEndText = "rc" + std::to_string(kEnd);
const std::string kNoInstanceText = "rc" + std::to_string(kNoInstance);
const std::string kNoObjectText = "rc" + std::to_string(kNoObject);

// One look-up of a column's row and what it gives.
struct FindCase {
    unsigned column;
    std::vector<uint64_t> index;
    int mode;
    std::string expected;
};

// Needs nothing from Table but find, so both fixtures fit. The cases run in order on one handler,
// so a position it keeps from one look-up is still there for the next.
template <typename Table>
void expect_finds(Table &t, const std::vector<FindCase> &cases)
{
    for (const FindCase &c : cases)
        EXPECT_EQ(t.find(c.column, c.index, c.mode), c.expected)
            << "column " << c.column << " index " << ::testing::PrintToString(c.index) << " mode " << c.mode;
}

TEST(RealtimeReporterRows, OneLevelGetAndGetNext)
{
    ReqsTable t(REALTIME_REPORTER_CATS, 0);
    // Category 7 is the one refused, so its row ends with access 1, allowed 0 and denied 1. The -1
    // means no inner id, as the table has one level.
    for (int32_t cat : {3, 7, 12})
        reqscnttbl_2d_increment(&t.tbl, cat, -1, cat != 7);
    reqscnttbl_2d_attach_string(&t.tbl, 7, "seven");
    // Columns 0 and 5 give no-such-object even though row 7 exists. An index part above 32 bits
    // must not be cut: (1ull << 32) + 7 would otherwise hit row 7 on GET. {3, 9} extends row 3, so
    // it sorts after .3 and before .7.
    const std::vector<FindCase> cases = {
        {2, {7}, kGet, ".7"},
        {5, {7}, kGet, kNoObjectText},
        {0, {7}, kGet, kNoObjectText},
        {2, {5}, kGet, kNoInstanceText},
        {2, {}, kGet, kNoInstanceText},
        {2, {7, 1}, kGet, kNoInstanceText},
        {2, {(1ull << 32) + 7}, kGet, kNoInstanceText},
        {2, {}, kNext, ".3"},
        {2, {3}, kNext, ".7"},
        {2, {5}, kNext, ".7"},      // an absent row: the next greater one
        {2, {7}, kNext, ".12"},
        {2, {12}, kNext, kEndText},  // the column's last row: none, never the next column
        {2, {(1ull << 32) + 3}, kNext, kEndText},
        {2, {0}, kNext, ".3"},
        {2, {3, 9}, kNext, ".7"},
    };
    expect_finds(t, cases);
    // Values of the row found.
    ASSERT_EQ(t.find(3, {7}, kGet), ".7");
    EXPECT_EQ(t.h.current_entry.access_count, 1u);
    EXPECT_EQ(t.h.current_entry.allowed_count, 0u);
    EXPECT_EQ(t.h.current_entry.denied_count, 1u);
    EXPECT_EQ(std::string(t.h.current_entry.name, t.h.current_entry.name_len), "seven");
    ASSERT_EQ(t.find(3, {3}, kGet), ".3");
    EXPECT_STREQ(t.h.current_entry.name, "") << "no name attached";
}

TEST(RealtimeReporterRows, WalkFromTheKeptIteratorSeesRowsAddedMeanwhile)
{
    ReqsTable t(REALTIME_REPORTER_G_OR_C_REQS, 0);
    reqscnttbl_2d_increment(&t.tbl, 5, -1, 1);
    reqscnttbl_2d_increment(&t.tbl, 9, -1, 1);
    EXPECT_EQ(t.find(1, {}, kNext), ".5");
    // Row 7 appears between the row just returned and its former successor 9, so the step from 5
    // has to work out the successor anew.
    reqscnttbl_2d_increment(&t.tbl, 7, -1, 1);
    EXPECT_EQ(t.find(1, {5}, kNext), ".7");
    EXPECT_EQ(t.find(1, {7}, kNext), ".9");
    EXPECT_EQ(t.find(1, {9}, kNext), kEndText);
}

TEST(RealtimeReporterRows, NegativeKeysComeLastInBothLevels)
{
    ReqsTable t(REALTIME_REPORTER_G_OR_C_CATS, 1);
    const int32_t high = -2147483647 - 1;  // client id 2^31 keyed as a 32-bit number
    reqscnttbl_2d_increment(&t.tbl, high, 2, 1);
    reqscnttbl_2d_increment(&t.tbl, 7, 2, 1);
    reqscnttbl_2d_increment(&t.tbl, 7, -5, 1);  // a category of 2^32-5 kept as 32 bits
    reqscnttbl_2d_increment(&t.tbl, 5, 17, 1);
    std::vector<std::string> walk;
    std::vector<uint64_t> index;
    for (;;) {
        std::string row = t.find(4, index, kNext);
        if (row == kEndText)
            break;
        walk.push_back(row);
        index.assign(t.h.current_entry.index, t.h.current_entry.index + t.h.current_entry.index_len);
        ASSERT_LT(walk.size(), 10u);
    }
    // Ordering is by unsigned value: -5 becomes 4294967291 and follows 2 under id 7, and the
    // negative id becomes 2147483648 and follows 7.
    EXPECT_EQ(walk, (std::vector<std::string>{".5.17", ".7.2", ".7.4294967291", ".2147483648.2"}));

    // All cases read column 4, so only index and mode vary. {5, 1ull << 32} has an inner part
    // above any 32-bit id, so id 5 is used up and the answer is .7.2. A GET needs both parts: {7}
    // alone is no instance although id 7 has rows.
    struct Case {
        std::vector<uint64_t> index;
        int mode;
        std::string expected;
    } cases[] = {
        {{7}, kNext, ".7.2"},           // OID length 15: the id's first row
        {{6}, kNext, ".7.2"},           // an id without rows: the next id's first row
        {{7, 3}, kNext, ".7.4294967291"},
        {{7, 2, 8}, kNext, ".7.4294967291"},  // longer than the index
        {{(1ull << 32) + 5}, kNext, kEndText},
        {{5, (1ull << 32)}, kNext, ".7.2"},
        {{2147483648u, 2}, kGet, ".2147483648.2"},
        {{7, 4294967291u}, kGet, ".7.4294967291"},
        {{7}, kGet, kNoInstanceText},
        {{7, 3}, kGet, kNoInstanceText},
        {{(1ull << 32) + 7, 2}, kGet, kNoInstanceText},
    };
    for (const auto &c : cases)
        EXPECT_EQ(t.find(4, c.index, c.mode), c.expected) << ::testing::PrintToString(c.index) << " mode " << c.mode;
}

struct GroupDomains {
    GroupDomains()
    {
        // With 90 given here, all 60 hosts of the largest group keep a rank, which the GET of rank
        // 60 depends on.
        EXPECT_EQ(grouped_topk_init(&g, 90), 0);
        realtime_reporter_rows_groupdomains_setup(&h, &g, REALTIME_REPORTER_MAX_RANKS);
    }
    ~GroupDomains() { grouped_topk_destroy(&g); }
    void add(int32_t gid, int hosts)
    {
        // host i counted hosts - i times, so rank r is host r-1
        for (int i = 0; i < hosts; i++) {
            // The name carries the group and i, so an expected row can be checked by hand: h2-49
            // is counted 60 - 49 = 11 times and stands at rank 50.
            std::string host = "h" + std::to_string(gid) + "-" + std::to_string(i);
            for (int n = 0; n < hosts - i; n++)
                ASSERT_EQ(grouped_topk_increment_counter_p(&g, host.c_str(), nullptr, "grp", gid), 0);
        }
    }
    std::string find(unsigned column, std::vector<uint64_t> index, int mode)
    {
        // The lock covers both the find and the copying of the domain text, so the stress test's
        // writer cannot change the group between the two.
        grouped_topk_set_lock(&g, 1);
        int rc = realtime_reporter_rows_groupdomains_find(&h, column, index.data(),
                                                          REALTIME_REPORTER_FULL_OID_LEN + index.size(), mode);
        std::string out;
        if (rc != kFound)
            out = "rc" + std::to_string(rc);
        else
            out = "." + std::to_string(h.current_entry.index[0]) + "." + std::to_string(h.current_entry.index[1]) + " " +
                  std::string(h.current_entry.domain, h.current_entry.domain_len);
        grouped_topk_set_lock(&g, 0);
        return out;
    }
    grouped_topk_type g{};
    grouptopdomain_handler_type h{};
};

TEST(RealtimeReporterRows, GroupDomainsWalkLimitRanksAndCursors)
{
    GroupDomains d;
    // One group goes past the walk limit and one stays below it, so the walk has 10 + 3 = 13 rows.
    d.add(2, 60);
    d.add(5, 3);
    std::vector<std::string> walk;
    std::vector<uint64_t> index;
    for (;;) {
        std::string row = d.find(3, index, kNext);
        if (row == kEndText)
            break;
        walk.push_back(row.substr(0, row.find(' ')));
        index.assign(d.h.current_entry.index, d.h.current_entry.index + 2);
        ASSERT_LT(walk.size(), 40u);
    }
    EXPECT_EQ(walk, (std::vector<std::string>{".2.1", ".2.2", ".2.3", ".2.4", ".2.5", ".2.6", ".2.7", ".2.8", ".2.9",
                                              ".2.10", ".5.1", ".5.2", ".5.3"}));
    // Ranks start at 1, so {2, 0} is no instance on GET but comes before .2.1 on GETNEXT. From
    // rank 10 or higher the walk leaves group 2 for group 5. Cut to 32 bits, {2, (1ull << 32) + 1}
    // would read as rank 1 and give .2.2.
    const std::vector<FindCase> cases = {
        {3, {2, 50}, kGet, ".2.50 h2-49"},  // the walk limit does not bind GET
        {3, {2, 60}, kGet, ".2.60 h2-59"},
        {3, {2, 61}, kGet, kNoInstanceText},
        {3, {2, 0}, kGet, kNoInstanceText},
        {3, {3, 1}, kGet, kNoInstanceText},
        {3, {2}, kGet, kNoInstanceText},
        {6, {2, 1}, kGet, kNoObjectText},
        {3, {}, kNext, ".2.1 h2-0"},
        {3, {2}, kNext, ".2.1 h2-0"},
        {3, {3}, kNext, ".5.1 h5-0"},       // an absent group: the next group's rank 1
        {3, {3, 7}, kNext, ".5.1 h5-0"},
        {3, {2, 0}, kNext, ".2.1 h2-0"},
        {3, {2, 10}, kNext, ".5.1 h5-0"},
        {3, {2, 50}, kNext, ".5.1 h5-0"},
        {3, {5, 3}, kNext, kEndText},
        {3, {(1ull << 32) + 2, 1}, kNext, kEndText},
        {3, {2, (1ull << 32) + 1}, kNext, ".5.1 h5-0"},
        {3, {2, ~0ull}, kNext, ".5.1 h5-0"},  // the highest rank: its next must not wrap to 0
    };
    expect_finds(d, cases);

    // A cursor kept from before a new group is stale: the group is found again by id.
    ASSERT_EQ(d.find(3, {2, 3}, kNext), ".2.4 h2-3");
    ASSERT_EQ(grouped_topk_increment_counter_p(&d.g, "new", nullptr, "g3", 3), 0);
    EXPECT_EQ(d.find(3, {2, 4}, kNext), ".2.5 h2-4");
    EXPECT_EQ(d.find(3, {2, 10}, kNext), ".3.1 new");
    EXPECT_EQ(d.find(4, {3, 1}, kGet), ".3.1 new");
    EXPECT_STREQ(d.h.current_entry.group, "g3");
}

}  // namespace

namespace {

// The logger thread counts while the agent thread walks under the counters' locks, as the
// tables' handlers do: every walk sees ascending rows and sane counts.
TEST(RealtimeReporterRows, CountingWhileWalkingStress)
{
    ReqsTable t(REALTIME_REPORTER_G_OR_C_CATS, 1);
    GroupDomains d;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // A fixed start value makes each run count the same sequence. Unsigned arithmetic wraps by
        // definition, and since multiplier and increment are both odd the low bit flips at each
        // step, so allowed and refused requests alternate.
        uint32_t x = 1;
        for (int i = 0; i < 20000; i++) {
            x = x * 1103515245u + 12345u;
            // The shifts keep the cast values non-negative, so ids stay in 0 to 49 and inner ids
            // in 0 to 7, at most 400 rows.
            reqscnttbl_2d_increment(&t.tbl, static_cast<int32_t>(x >> 4) % 50, static_cast<int32_t>(x >> 12) % 8, x & 1);
            reqscnttbl_2d_attach_string(&t.tbl, static_cast<int32_t>(x >> 4) % 50, (x & 2) ? "a" : "bb");
            std::string host = "h" + std::to_string((x >> 16) % 200);
            grouped_topk_increment_counter_p(&d.g, host.c_str(), nullptr, (x & 4) ? "g" : "gg",
                                             static_cast<int32_t>((x >> 8) % 7));
        }
        done = true;
    });
    int walks = 0;
    while (!done.load() || walks < 2) {
        std::vector<uint64_t> index;
        uint64_t last_key = 0;
        bool first = true;
        for (;;) {
            // Taken anew for each step, so the writer can count between steps, and held until the
            // entry has been checked and its index copied.
            std::lock_guard<std::mutex> guard(*t.tbl.lock);
            if (realtime_reporter_rows_reqs_find(&t.h, 4, index.data(), REALTIME_REPORTER_FULL_OID_LEN + index.size(),
                                                 kNext) != kFound)
                break;
            const realtime_reporter_reqs_entry &e = t.h.current_entry;
            ASSERT_EQ(e.access_count, e.allowed_count + e.denied_count);
            // Id in the high half and inner id in the low half give one number to compare: {3, 2}
            // becomes 3 * 2^32 + 2. Strict growth also rules out a row returned twice.
            uint64_t key = (e.index[0] << 32) | e.index[1];
            ASSERT_TRUE(first || key > last_key);
            first = false;
            last_key = key;
            index.assign(e.index, e.index + 2);
        }
        index.clear();
        while (d.find(3, index, kNext) != kEndText)
            index.assign(d.h.current_entry.index, d.h.current_entry.index + 2);
        walks++;
    }
    // The thread uses t and d by reference, so it must finish before they are destroyed.
    writer.join();
}

}  // namespace
