// Per-group counters and the groupsTable rows: counting under the two settings, rows shared by
// name across generations, the index rules, column values, and the table served by the
// in-process agent (gets, a full walk, SNMP disabled, and counting while rows change).
#include "group_stats.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "category_sets.h"
#include "qxtest.h"
#include "snmp_lib.h"
#include "snmptest.h"

namespace {

// A string literal rather than a constant, so that it joins with the literals beside it, as in
// ENTRY ".2.2.103". It holds 12 sub-identifiers, a number the length limit of served names depends
// on.
#define ENTRY ".1.3.6.1.4.1.47113.1.1.1.2.1"
// The two exceptions tell different things: this one means that no such column is registered, the
// next that the column exists but has no row with that index.
#define NO_SUCH_OBJECT "No Such Object available on this agent at this OID"
#define NO_SUCH_INSTANCE "No Such Instance currently exists at this OID"

using qxtest::make_category_set;

// A group record of a policy object, as the group module builds it.
struct TestGroup {
    // The name is declared before group and so is ready when groupname is pointed into its buffer.
    // The row is looked up by these bytes, so the name must not change while the group is
    // registered.
    explicit TestGroup(std::string n, int id = 1) : name(std::move(n)) {
        group.id = id;
        group.groupname = name.data();
    }
    // A copy would keep a groupname pointing into the buffer of the original string. Deleting the
    // copy operations also keeps the implicit moves away, which would break short names stored
    // inside the string object.
    TestGroup(const TestGroup &) = delete;
    TestGroup &operator=(const TestGroup &) = delete;
    std::string name;
    // Value-initialised, so stats is null until a registration sets it; the tests for uncounted
    // groups depend on that.
    POLICY_GP group{};
};

// The instance identifier of a column of the name's row.
std::string instance(unsigned long column, const std::string &name) {
    // The index is the name's length followed by one sub-identifier per byte: column 2 of "g1"
    // becomes ENTRY.2.2.103.49.
    std::string oid = ENTRY "." + std::to_string(column) + "." + std::to_string(name.size());
    // Read as unsigned char so that bytes above 127 give 128 to 255 and not negative numbers.
    for (unsigned char c : name) {
        oid += "." + std::to_string(c);
    }
    return oid;
}

// The value as the SNMP tools print it. It is not reduced to 32 bits here, so a caller whose count
// may exceed them masks it first.
std::string counter(uint64_t value) { return "Counter32: " + std::to_string(value); }

// Row lookups for assertions, under the lock the rows need.
const groupsTable_context *find_row(const std::string &name) {
    rwl_readlock(&groupsTable_rwl);
    const groupsTable_context *row = groupsTable_find(name.data(), name.size());
    rwl_readunlock(&groupsTable_rwl);
    return row;
}

int row_refcount(const std::string &name) {
    rwl_readlock(&groupsTable_rwl);
    const groupsTable_context *row = groupsTable_find(name.data(), name.size());
    // Minus one stands for a missing row, so that it can't be mistaken for a real count.
    int refcount = row != nullptr ? row->refcount : -1;
    rwl_readunlock(&groupsTable_rwl);
    return refcount;
}

// Both settings set for the test and put back to their defaults afterwards.
class GroupStats : public ::testing::Test {
protected:
    void SetUp() override { set(1, 1); }
    // Drops rows that a failed assertion left behind, so that the next test starts with an empty
    // table. This also runs in tests that never initialised the table or have already terminated
    // it, so termination has to accept both.
    void TearDown() override {
        groupsTable_terminate();
        set(0, 0);
    }
    static void set(int enabled, int cats) {
        group_stats_enabled = enabled;
        group_stats_cats_enabled = cats;
    }
};

// ---- Counting ----

TEST_F(GroupStats, CountingFollowsTheSettings) {
    struct Case {
        const char *name;
        int enabled, cats;
        uint64_t access, allowed, denied, cat12_allowed, cat5_denied, cat12_access;
    };
    // Every case: allowed {12, 300} twice, denied {5} once.
    const Case cases[] = {
        {"both on", 1, 1, 3, 2, 1, 2, 1, 2},
        {"categories off", 1, 0, 3, 2, 1, 0, 0, 0},
        {"statistics off", 0, 1, 0, 0, 0, 0, 0, 0},
    };
    // Each round registers "g1" anew and releases it at the end, so its counters start at zero.
    // With both settings on, two allowed and one denied request give 3 accesses, and category 12
    // has 2 in both its access and allowed counters. Category 300 lies beyond the 256 counters.
    // With statistics off, the category setting alone counts nothing.
    for (const Case &c : cases) {
        TestGroup g("g1");
        groupsTable_register_stat(&g.group);
        ASSERT_NE(g.group.stats, nullptr) << c.name;
        set(c.enabled, c.cats);
        auto allowed = make_category_set({12, 300});
        auto denied = make_category_set({5});
        group_increment_stats_allowed(&g.group, allowed.get());
        group_increment_stats_allowed(&g.group, allowed.get());
        group_increment_stats_denied(&g.group, denied.get());
        const POLICY_STAT *s = g.group.stats;
        EXPECT_EQ(s->requestsAccess.load(), c.access) << c.name;
        EXPECT_EQ(s->requestsAllowed.load(), c.allowed) << c.name;
        EXPECT_EQ(s->requestsDenied.load(), c.denied) << c.name;
        EXPECT_EQ(s->catsAllowed[12].load(), c.cat12_allowed) << c.name;
        EXPECT_EQ(s->catsAccess[12].load(), c.cat12_access) << c.name;
        EXPECT_EQ(s->catsDenied[5].load(), c.cat5_denied) << c.name;
        // Category 5 occurs only in the denied request, so its access count equals its denied
        // count.
        EXPECT_EQ(s->catsAccess[5].load(), c.cat5_denied) << c.name;
        EXPECT_EQ(s->catsDenied[12].load(), 0u) << c.name;
        set(1, 1);
        groupsTable_unregister_stat(&g.group);
        EXPECT_EQ(find_row("g1"), nullptr) << c.name;
    }
}

// A missing group and a group without a counter block are ignored, while a missing category set
// only leaves out the category counters.
TEST_F(GroupStats, NothingCountedWithoutGroupBlockOrCategories) {
    auto cats = make_category_set({1});
    group_increment_stats_allowed(nullptr, cats.get());
    TestGroup unregistered("g1");
    group_increment_stats_denied(&unregistered.group, cats.get());
    EXPECT_EQ(unregistered.group.stats, nullptr);

    TestGroup g("g2");
    groupsTable_register_stat(&g.group);
    ASSERT_NE(g.group.stats, nullptr);
    group_increment_stats_allowed(&g.group, nullptr);
    // 255 is the last category with a counter; 256 and 4000 must be passed over without writing
    // past the arrays.
    auto high = make_category_set({255, 256, 4000});
    group_increment_stats_denied(&g.group, high.get());
    // The allowed request without categories and the denied one both count as requests, hence 2.
    EXPECT_EQ(g.group.stats->requestsAccess.load(), 2u);
    EXPECT_EQ(g.group.stats->catsDenied[255].load(), 1u);
    EXPECT_EQ(g.group.stats->catsAccess[255].load(), 1u);
    groupsTable_unregister_stat(&g.group);
}

// ---- Rows ----

TEST_F(GroupStats, RowsBelongToNamesAcrossGenerations) {
    auto cats = make_category_set({7});
    TestGroup first("sales");
    TestGroup twin("sales", 2);  // a second group of that name in the same load
    groupsTable_register_stat(&first.group);
    groupsTable_register_stat(&twin.group);
    ASSERT_NE(first.group.stats, nullptr);
    // Both groups point at the same counter block, so counting needs no lookup by name, and the
    // row has to live as long as either group refers to it.
    EXPECT_EQ(first.group.stats, twin.group.stats);
    EXPECT_EQ(row_refcount("sales"), 2);
    group_increment_stats_allowed(&first.group, cats.get());
    group_increment_stats_allowed(&twin.group, cats.get());

    // The next generation registers before the old one is freed.
    TestGroup next("sales");
    TestGroup renamed("marketing", 2);
    groupsTable_register_stat(&next.group);
    groupsTable_register_stat(&renamed.group);
    // "sales" has three references here, and two are released. Had the old groups been released
    // before the new one registered, the row would have been freed and its counts lost.
    groupsTable_unregister_stat(&first.group);
    groupsTable_unregister_stat(&twin.group);
    EXPECT_EQ(first.group.stats, nullptr);
    EXPECT_EQ(row_refcount("sales"), 1);
    group_increment_stats_allowed(&next.group, cats.get());
    // Two requests counted through the old groups plus one through the new one make 3.
    EXPECT_EQ(next.group.stats->requestsAllowed.load(), 3u);
    EXPECT_EQ(renamed.group.stats->requestsAccess.load(), 0u);

    // A generation without the name removes its row; the name later starts again at zero.
    groupsTable_unregister_stat(&next.group);
    EXPECT_EQ(find_row("sales"), nullptr);
    EXPECT_NE(find_row("marketing"), nullptr);
    // The first release set stats to null, which makes a repeated release do nothing instead of
    // dropping a reference twice.
    groupsTable_unregister_stat(&next.group);  // nothing left to release
    TestGroup again("sales");
    groupsTable_register_stat(&again.group);
    EXPECT_EQ(again.group.stats->requestsAccess.load(), 0u);
    groupsTable_unregister_stat(&again.group);
    groupsTable_unregister_stat(&renamed.group);
}

// The limit for a row is 127 bytes, and the empty name is valid. 114 and 115 are the two sides of
// the limit for being served over SNMP, which doesn't affect getting a row.
TEST_F(GroupStats, NamesOf128BytesGetNoRow) {
    struct Case {
        size_t len;
        bool row;
    };
    const Case cases[] = {{0, true}, {114, true}, {115, true}, {127, true}, {128, false}, {300, false}};
    for (const Case &c : cases) {
        TestGroup g(std::string(c.len, 'n'));
        qxtest::StderrCapture capture;
        groupsTable_register_stat(&g.group);
        std::string log = capture.text();
        EXPECT_EQ(g.group.stats != nullptr, c.row) << c.len;
        EXPECT_EQ(find_row(g.name) != nullptr, c.row) << c.len;
        std::string message = "GroupsTable could not add group name '" + g.name + "' since name was " +
                              std::to_string(c.len) + " long, max stats name is 128\n";
        // The message is expected exactly when the row is refused, so the accepted names also
        // check that it is absent.
        EXPECT_EQ(log.find(message) != std::string::npos, !c.row) << c.len << log;
        // Runs for refused names too, whose stats is still null.
        groupsTable_unregister_stat(&g.group);
        EXPECT_EQ(find_row(g.name), nullptr) << c.len;
    }
}

// The first sub-identifier has to equal the number of those after it, and each of these has to fit
// a byte. {2, 97, 98} is "ab", while 3 or 1 in front of the same two bytes is refused.
TEST_F(GroupStats, IndexExtraction) {
    struct Case {
        const char *name;
        std::vector<unsigned long> index;
        int rc;
        std::string text;
    };
    // 128 sub-identifiers in all: the length 127 and then 127 bytes. The next vector is one longer
    // and consistent in itself, so only the limit on the total can refuse it.
    std::vector<unsigned long> longest(128, 'x');
    longest[0] = 127;
    std::vector<unsigned long> too_long(129, 'x');
    too_long[0] = 128;
    const Case cases[] = {
        {"two bytes", {2, 97, 98}, 0, "ab"},
        {"empty name", {0}, 0, ""},
        {"127 bytes", longest, 0, std::string(127, 'x')},
        {"no index", {}, -1, ""},
        {"length beyond the index", {3, 97, 98}, -1, ""},
        {"length short of the index", {1, 97, 98}, -1, ""},
        {"not a byte", {1, 256}, -1, ""},
        {"over 128 sub-identifiers", too_long, -1, ""},
    };
    for (const Case &c : cases) {
        groupsTable_context row{};
        int rc = groupsTable_extract_index(&row, c.index.data(), c.index.size());
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            ASSERT_NE(row.groupEntryName, nullptr) << c.name;
            // Compared by length, without relying on a terminating zero.
            EXPECT_EQ(std::string(row.groupEntryName, row.groupEntryName_len), c.text) << c.name;
            EXPECT_EQ(std::vector<unsigned long>(row.index, row.index + row.index_len), c.index) << c.name;
        } else {
            // A refused index must leave no name behind, since a caller that sees the error has
            // nothing to release.
            EXPECT_EQ(row.groupEntryName, nullptr) << c.name;
        }
        // The extracted name is heap memory that passes to the caller; for refused indexes this is
        // free(nullptr), which does nothing.
        free(row.groupEntryName);
    }
}

// Columns 2 to 4 hold the totals. Category n is at 5 + n for access, 256005 + n for allowed and
// 512005 + n for denied, with n from 0 to 255. So 17 and 256017 both mean category 12, and 512010
// means category 5. The refused columns include the direct neighbours of these ranges, such as 261
// and 256004.
TEST_F(GroupStats, ColumnValues) {
    POLICY_STAT stats{};
    stats.requestsAccess = (1ULL << 32) + 9;  // Counter32 carries the low 32 bits
    stats.requestsAllowed = 3;
    stats.requestsDenied = 4;
    stats.catsAccess[0] = 10;
    stats.catsAccess[12] = 11;
    stats.catsAccess[255] = 12;
    stats.catsAllowed[12] = 13;
    stats.catsAllowed[255] = 14;
    stats.catsDenied[5] = 15;
    stats.catsDenied[255] = 16;
    groupsTable_context row{};
    // The row stays outside the table and borrows a block on the stack, so nothing here is
    // registered or released.
    row.stats = &stats;
    struct Case {
        unsigned long column;
        int rc;
        uint32_t value;
    };
    const Case cases[] = {
        {2, 0, 9},       {3, 0, 3},       {4, 0, 4},         {5, 0, 10},        {17, 0, 11},
        {260, 0, 12},    {256017, 0, 13}, {256260, 0, 14},   {512010, 0, 15},   {512260, 0, 16},
        {0, 5, 0},       {1, 5, 0},       {261, 5, 0},       {256004, 5, 0},    {512004, 5, 0},
        {512261, 5, 0},  {768004, 5, 0},
    };
    for (const Case &c : cases) {
        uint32_t value = 0;
        qxtest::StderrCapture capture;
        EXPECT_EQ(groupsTable_get_value(&row, c.column, &value), c.rc) << c.column;
        std::string log = capture.text();
        if (c.rc == 0) {
            EXPECT_EQ(value, c.value) << c.column;
            EXPECT_EQ(log, "") << c.column;
        } else {
            EXPECT_NE(log.find("groupsTable request for unknown column in groupsTable_get_value\n"), std::string::npos)
                << c.column;
        }
    }
}

TEST_F(GroupStats, WithoutAgentTheTableStillCounts) {
    // Called without snmp_lib_init: the missing agent is not an error for the table.
    ASSERT_EQ(groupsTable_initialize(), 0);
    {
        qxtest::StderrCapture capture;
        // A second call without a termination in between is refused with 1 and logged, and the
        // table stays usable, as the counting below shows.
        EXPECT_EQ(groupsTable_initialize(), 1);
        EXPECT_NE(capture.text().find("initialize_table_groupsTable_handler called again\n"), std::string::npos);
    }
    TestGroup g("g1");
    groupsTable_register_stat(&g.group);
    auto cats = make_category_set({3});
    group_increment_stats_denied(&g.group, cats.get());
    ASSERT_NE(g.group.stats, nullptr);
    EXPECT_EQ(g.group.stats->catsDenied[3].load(), 1u);

    // Shutdown with a group still registered frees its row; the table can be set up again.
    groupsTable_terminate();
    // From here on g must not be counted or released, because the block it was given went with the
    // row.
    EXPECT_EQ(find_row("g1"), nullptr);
    EXPECT_EQ(groupsTable_initialize(), 0);
}

// ---- In-process agent ----

class GroupsTableAgent : public GroupStats {
protected:
    // A fatal assertion in start_agent leaves only that function, so it is called last, with
    // nothing after it that would need a running agent.
    void SetUp() override {
        SNMP_AGENT_ONCE_PER_PROCESS();
        GroupStats::SetUp();
        port_ = qxtest::free_udp_port();
        ASSERT_GT(port_, 0);
        start_agent(port_);
    }
    void start_agent(int port) {
        qxtest::write_snmp_agent_conf(dir_.path(), "groups-snmp", port);
        // The directory has to be set before snmp_lib_init, since the library reads its
        // configuration while it starts.
        qxtest::use_snmp_conf_dir(dir_.path());
        capture_ = std::make_unique<qxtest::StderrCapture>();
        ASSERT_EQ(snmp_lib_init("groups-snmp"), 0);
        // Set between the two assertions, so that TearDown stops the agent even if the table
        // set-up fails, and doesn't stop one that never started.
        agent_started_ = true;
        ASSERT_EQ(groupsTable_initialize(), 0);
    }
    void TearDown() override {
        // The table goes before the agent library that serves it. The base TearDown terminates it
        // a second time, which has to be harmless.
        groupsTable_terminate();
        if (agent_started_) {
            snmp_lib_terminate();
        }
        // Null when SetUp ended before the capture began. Otherwise the log covers the whole test,
        // so a failed column registration at any point is noticed.
        if (capture_ != nullptr) {
            std::string log = capture_->text();
            EXPECT_EQ(log.find("Failed to Register"), std::string::npos) << log;
        }
        GroupStats::TearDown();
    }
    // Values of the instances in one get.
    std::vector<std::string> get(const std::vector<std::string> &oids) {
        qxtest::SnmpGetResult result = qxtest::snmpget(dir_.path(), port_, oids);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        std::vector<std::string> values;
        for (const std::string &oid : oids) {
            // The values are in the order of the requested identifiers, and callers index them by
            // position.
            values.push_back(qxtest::snmp_value(result.output, oid));
        }
        return values;
    }
    std::string get1(const std::string &oid) { return get({oid})[0]; }

    // Holds the configuration for both the agent and the command-line tools, so it has to exist as
    // long as the fixture.
    qxtest::TempDir dir_;
    int port_ = -1;
    bool agent_started_ = false;
    std::unique_ptr<qxtest::StderrCapture> capture_;
};

TEST_F(GroupsTableAgent, ServesTheCountsOfEachName) {
    TestGroup g1("g1");
    groupsTable_register_stat(&g1.group);
    auto allowed = make_category_set({12, 300});
    auto denied = make_category_set({5});
    for (int i = 0; i < 3; i++) {
        group_increment_stats_allowed(&g1.group, allowed.get());
    }
    for (int i = 0; i < 2; i++) {
        group_increment_stats_denied(&g1.group, denied.get());
    }
    struct Case {
        unsigned long column;
        std::string value;
    };
    // Three allowed requests with category 12 and two denied with category 5 give 5 accesses in
    // column 2. Column 512017, category 12 denied, is served as zero because it is registered. 305
    // would be category 300 and is no column at all.
    const Case cases[] = {
        {2, counter(5)},      {3, counter(3)},      {4, counter(2)},
        {10, counter(2)},     {17, counter(3)},     {256017, counter(3)},
        {512010, counter(2)}, {512017, counter(0)}, {305, NO_SUCH_OBJECT},
        {261, NO_SUCH_OBJECT}, {256004, NO_SUCH_OBJECT}, {600000, NO_SUCH_OBJECT},
    };
    std::vector<std::string> oids;
    for (const Case &c : cases) {
        oids.push_back(instance(c.column, "g1"));
    }
    std::vector<std::string> values = get(oids);
    for (size_t i = 0; i < oids.size(); i++) {
        EXPECT_EQ(values[i], cases[i].value) << oids[i];
    }
    EXPECT_EQ(get1(instance(2, "g2")), NO_SUCH_INSTANCE);
    // The length says 2 but only one byte follows, so the index matches no row.
    EXPECT_EQ(get1(ENTRY ".2.2.103"), NO_SUCH_INSTANCE);  // index cut short

    // The next generation keeps counting once the first is freed.
    TestGroup next("g1");
    groupsTable_register_stat(&next.group);
    groupsTable_unregister_stat(&g1.group);
    group_increment_stats_allowed(&next.group, allowed.get());
    // 5 from the old generation plus 1 from the new one.
    EXPECT_EQ(get1(instance(2, "g1")), counter(6));

    // A renamed group starts at zero, and the old name's row goes with the old generation;
    // two groups of one name count into one row.
    TestGroup renamed("g4");
    TestGroup twin("g4", 2);
    groupsTable_register_stat(&renamed.group);
    groupsTable_register_stat(&twin.group);
    EXPECT_EQ(get1(instance(2, "g4")), counter(0));
    // Releases the last reference to "g1", so its row disappears while "g4" stays.
    groupsTable_unregister_stat(&next.group);
    group_increment_stats_denied(&renamed.group, denied.get());
    group_increment_stats_denied(&twin.group, denied.get());
    values = get({instance(2, "g1"), instance(4, "g4"), instance(512010, "g4")});
    EXPECT_EQ(values[0], NO_SUCH_INSTANCE);
    EXPECT_EQ(values[1], counter(2));
    EXPECT_EQ(values[2], counter(2));

    // The longest served name: its instances are 128 sub-identifiers long.
    TestGroup longest(std::string(114, 'z'));
    groupsTable_register_stat(&longest.group);
    group_increment_stats_allowed(&longest.group, allowed.get());
    EXPECT_EQ(get1(instance(3, longest.name)), counter(1));
    groupsTable_unregister_stat(&longest.group);
    groupsTable_unregister_stat(&renamed.group);
    groupsTable_unregister_stat(&twin.group);
}

// A walk of the entry: every registered column of every served row in order, nothing of the
// columns without counters nor of names too long to serve, and a normal end.
TEST_F(GroupsTableAgent, WalkSkipsTheColumnGapAndUnservedNames) {
    // With no rows the walk still has to end normally and must not return an instance below the
    // entry.
    qxtest::SnmpGetResult empty = qxtest::snmpwalk(dir_.path(), port_, ENTRY);
    EXPECT_EQ(empty.exit_code, 0) << empty.output;
    EXPECT_EQ(empty.output.find(ENTRY "."), std::string::npos) << empty.output;

    TestGroup g1("g1");
    TestGroup longest(std::string(114, 'z'));
    // One byte more gives instances of 129 sub-identifiers, which can't be sent. Such rows exist
    // and count, but the walk has to step over them.
    TestGroup unserved(std::string(115, 'a'));
    TestGroup unserved_max(std::string(127, 'a'));
    for (TestGroup *g : {&g1, &longest, &unserved, &unserved_max}) {
        groupsTable_register_stat(&g->group);
        ASSERT_NE(g->group.stats, nullptr) << g->name.size();
    }
    auto cats = make_category_set({0, 255});
    group_increment_stats_allowed(&g1.group, cats.get());
    group_increment_stats_denied(&unserved.group, cats.get());
    EXPECT_EQ(unserved.group.stats->requestsDenied.load(), 1u);

    qxtest::SnmpGetResult walk = qxtest::snmpwalk(dir_.path(), port_, ENTRY);
    ASSERT_EQ(walk.exit_code, 0) << walk.output.substr(0, 2000);
    std::vector<std::string> lines;
    for (const std::string &line : qxtest::split_lines(walk.output)) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    std::vector<std::string> expected;
    // The ranges 2 to 260, 256005 to 256260 and 512005 to 512260 make 771 columns, so two served
    // rows give 1542 lines.
    for (unsigned long first : {2ul, 256005ul, 512005ul}) {
        unsigned long last = first == 2 ? 260 : first + 255;
        for (unsigned long column = first; column <= last; column++) {
            // Within a column the rows are ordered by index, which begins with the length: 2 for
            // "g1" comes before 114.
            for (const TestGroup *g : {&g1, &longest}) {
                expected.push_back(instance(column, g->name));
            }
        }
    }
    // Fatal, because the loop below indexes both vectors by the same position.
    ASSERT_EQ(lines.size(), expected.size()) << walk.output.substr(0, 2000);
    for (size_t i = 0; i < lines.size(); i++) {
        ASSERT_EQ(lines[i].substr(0, lines[i].find(" = ")), expected[i]) << i;
    }
    struct Case {
        unsigned long column;
        uint64_t value;
    };
    // The single allowed request carried categories 0 and 255, the two ends of each range: columns
    // 5 and 260 for access, 256005 and 256260 for allowed.
    const Case cases[] = {{2, 1}, {3, 1}, {4, 0}, {5, 1}, {260, 1}, {256005, 1}, {256260, 1}, {512260, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(qxtest::snmp_value(walk.output, instance(c.column, "g1")), counter(c.value)) << c.column;
    }
    for (TestGroup *g : {&g1, &longest, &unserved, &unserved_max}) {
        groupsTable_unregister_stat(&g->group);
    }
}

// Counting goes on while one generation's rows come and go and the agent reads the table.
TEST_F(GroupsTableAgent, ThreadCountsExactlyWhileRowsChange) {
    constexpr int kWorkers = 8;
    constexpr int kMinRounds = 2000;
    constexpr int kBatch = 50;
    constexpr int kMinQueries = 5;
    TestGroup counted("g1");
    // This reference is held to the end, so the row that the workers write to without a lookup
    // stays, however often same_name comes and goes.
    groupsTable_register_stat(&counted.group);
    ASSERT_NE(counted.group.stats, nullptr);

    std::atomic<bool> stop{false};
    // Each worker writes only its own element, once, after its loop. The elements are read after
    // the joins, so they need no lock.
    std::vector<uint64_t> rounds(kWorkers, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) {
        workers.emplace_back([&, w] {
            auto allowed = make_category_set({12, 300});
            auto denied = make_category_set({5});
            uint64_t i = 0;
            // Runs at least kMinRounds and then on until the churn is over, so that counting
            // overlaps with it even if the queries take long.
            for (; i < kMinRounds || !stop.load(); i++) {
                group_increment_stats_allowed(&counted.group, allowed.get());
                group_increment_stats_denied(&counted.group, denied.get());
            }
            rounds[w] = i;
        });
    }

    // Reads the counted row and a row that comes and goes, until the churn ends.
    std::mutex lock;
    std::condition_variable progress;
    int queries = 0;
    bool churn_done = false;
    std::vector<std::string> failures;
    std::thread reader([&] {
        uint64_t previous = 0;
        for (;;) {
            {
                // Held only for the check and not during the query, as the configuration side
                // needs the same lock to wait for progress.
                std::lock_guard<std::mutex> guard(lock);
                if (churn_done) {
                    break;
                }
            }
            qxtest::SnmpGetResult result =
                qxtest::snmpget(dir_.path(), port_, {instance(2, "g1"), instance(2, "churn")});
            std::string value = qxtest::snmp_value(result.output, instance(2, "g1"));
            std::string churn = qxtest::snmp_value(result.output, instance(2, "churn"));
            // 11 is the length of "Counter32: ". Any other answer becomes 0 and is reported as a
            // step backwards once a count above zero has been seen.
            uint64_t seen = value.rfind("Counter32: ", 0) == 0 ? std::stoull(value.substr(11)) : 0;
            std::lock_guard<std::mutex> guard(lock);
            // The count may never go down. Nothing counts on "churn", so it is either zero or
            // absent, and any other value would come from a wrong or freed row.
            if (result.exit_code != 0 || seen < previous || (churn != counter(0) && churn != NO_SUCH_INSTANCE)) {
                // Collected here and reported by the main thread after the join.
                failures.push_back(result.output);
            }
            previous = seen;
            queries++;
            progress.notify_all();
        }
    });

    // The configuration side: a second group of the counted name and a name of its own come and
    // go in batches; each batch waits for one more answered query so that reads interleave.
    TestGroup same_name("g1", 2);
    TestGroup own_name("churn", 3);
    bool answered = true;
    for (int enough = 0; answered && !enough;) {
        for (int i = 0; i < kBatch; i++) {
            groupsTable_register_stat(&same_name.group);
            groupsTable_register_stat(&own_name.group);
            groupsTable_unregister_stat(&same_name.group);
            // The last round of a batch leaves "churn" registered while waiting for the reader, so
            // that queries also meet the row present. It is released after the wait.
            if (i + 1 < kBatch) {
                groupsTable_unregister_stat(&own_name.group);
            }
        }
        std::unique_lock<std::mutex> guard(lock);
        int before = queries;
        // False when no query finishes in time. That ends the loop instead of the test, because
        // the threads must be joined first.
        answered = progress.wait_for(guard, std::chrono::seconds(qxtest::kEventWait), [&] { return queries > before; });
        enough = queries >= kMinQueries;
        guard.unlock();
        groupsTable_unregister_stat(&own_name.group);
    }
    // The workers finish before the reader is told to stop, so the table is still being read
    // during their last rounds. All joins come before the next fatal assertion: leaving the
    // function with a joinable thread would end the process.
    stop = true;
    for (std::thread &t : workers) {
        t.join();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        churn_done = true;
    }
    reader.join();
    ASSERT_TRUE(answered) << "the agent answered no query";
    for (const std::string &failure : failures) {
        ADD_FAILURE() << failure;
    }

    uint64_t n = 0;
    for (uint64_t r : rounds) {
        n += r;
    }
    const POLICY_STAT *s = counted.group.stats;
    // Every round makes one allowed and one denied request, so accesses are 2n and each of the
    // other counters is n. One lost update would show.
    EXPECT_EQ(s->requestsAccess.load(), 2 * n);
    EXPECT_EQ(s->requestsAllowed.load(), n);
    EXPECT_EQ(s->requestsDenied.load(), n);
    EXPECT_EQ(s->catsAccess[12].load(), n);
    EXPECT_EQ(s->catsAccess[5].load(), n);
    EXPECT_EQ(s->catsAllowed[12].load(), n);
    EXPECT_EQ(s->catsDenied[5].load(), n);
    // Every extra reference from same_name has been returned, leaving the one held by counted.
    EXPECT_EQ(row_refcount("g1"), 1);
    EXPECT_EQ(find_row("churn"), nullptr);
    std::vector<std::string> values = get({instance(2, "g1"), instance(256017, "g1"), instance(512010, "g1")});
    // The agent sends only the low 32 bits, so the expected counts are masked the same way.
    EXPECT_EQ(values[0], counter((2 * n) & 0xffffffffu));
    EXPECT_EQ(values[1], counter(n & 0xffffffffu));
    EXPECT_EQ(values[2], counter(n & 0xffffffffu));
    groupsTable_unregister_stat(&counted.group);
}

// The agent's port is taken: SNMP is disabled, the table set-up succeeds and the rows count.
TEST_F(GroupStats, SnmpDisabledStillCounts) {
    SNMP_AGENT_ONCE_PER_PROCESS();
    qxtest::TempDir dir;
    int port = -1;
    // The socket has to stay open until the agent library is terminated; otherwise the port would
    // become free and the agent could bind it.
    int held = qxtest::hold_udp_port(&port);
    ASSERT_GE(held, 0);
    qxtest::write_snmp_agent_conf(dir.path(), "groups-snmp", port);
    qxtest::use_snmp_conf_dir(dir.path());
    // Starts before the library does, because the message checked at the end is logged during the
    // run.
    qxtest::StderrCapture capture;
    // A taken port is no start-up error: the call returns 0, and only snmp_lib_running tells that
    // there is no service.
    ASSERT_EQ(snmp_lib_init("groups-snmp"), 0);
    EXPECT_EQ(snmp_lib_running(), 0);
    EXPECT_EQ(groupsTable_initialize(), 0);
    TestGroup g("g1");
    groupsTable_register_stat(&g.group);
    auto cats = make_category_set({12});
    group_increment_stats_allowed(&g.group, cats.get());
    ASSERT_NE(g.group.stats, nullptr);
    EXPECT_EQ(g.group.stats->catsAllowed[12].load(), 1u);
    groupsTable_unregister_stat(&g.group);
    groupsTable_terminate();
    snmp_lib_terminate();
    close(held);
    EXPECT_NE(capture.text().find("SNMP service disabled"), std::string::npos);
}

}  // namespace
