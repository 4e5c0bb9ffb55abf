// Daemon statistics: the load statistics block and its publication, the 140 SNMP objects read
// with snmpget, the URL-list counts and the list-file table with its text.
#include "stats_qxd.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxpolicy.h"
#include "qxtest.h"
#include "qxtime.h"
#include "snmp_lib.h"
#include "snmptest.h"
#include "urllist.h"

namespace {

// E is a string literal, so E ".1.1.2.4" becomes one full identifier at compile time. The same
// text later serves as the key for finding that object's value in the snmpget output.
#define E ".1.3.6.1.4.1.47113"

// Fills in only the four loaded counts and adds no entries, which is enough because the tests
// check nothing but sums of these counts. The arguments run url, regexp, keyword, digest, so
// make_list(5, 2, 0, 0) stands for 5 URLs and 2 regular expressions.
std::unique_ptr<URLLIST> make_list(int url, int regexp, int keyword, int digest) {
    std::unique_ptr<URLLIST> list(new URLLIST());
    list->loaded_url_count = url;
    list->loaded_regexp_count = regexp;
    list->loaded_keyword_count = keyword;
    list->loaded_digest_count = digest;
    return list;
}

// After the first copy both blocks hold 10. The later load must then take the working block to 0
// while the published one still reads 10, which shows that the two are separate storage.
TEST(StatsQxd, LoadCycleZeroesOnlyTheBlockBeingFilled) {
    ASSERT_EQ(stats_qxd_config_initialize(1, nullptr, nullptr, nullptr), 0);
    g_stats_qxd.temp_load_vars.qxdGroupCountValid = 10;
    stats_qxd_copy_load_vars();

    // A later load: the block being filled starts at zero, the published one stays.
    QuorvexPolicy policy{};
    // An empty policy is enough here: what separates this call from the one further down is only
    // that the pointer is not null.
    ASSERT_EQ(stats_qxd_config_initialize(0, nullptr, &policy, nullptr), 0);
    EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdGroupCountValid, 0);
    EXPECT_EQ(g_stats_qxd.load_vars.qxdGroupCountValid, 10);

    // Without a policy nothing is reset.
    g_stats_qxd.temp_load_vars.qxdGroupCountValid = 4;
    // The 4 differs from the 0 of a reset and from the published 10, so finding it again shows
    // that the block was neither cleared nor refilled from the published one.
    ASSERT_EQ(stats_qxd_config_initialize(0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdGroupCountValid, 4);
    stats_qxd_config_terminate(1, nullptr);
}

TEST(StatsQxd, CopyPublishesEveryField) {
    ASSERT_EQ(stats_qxd_config_initialize(1, nullptr, nullptr, nullptr), 0);
    StatsLoadVars *temp = &g_stats_qxd.temp_load_vars;
    temp->qxdConfigLoadFailed = 1;
    temp->qxdTLDCountInValid = -5;
    // The low 32 bits of 1ULL << 40 are all zero, so a copy that narrowed this field would turn it
    // into 0 and fail the comparison.
    temp->total.url = 1ULL << 40;
    temp->local.digest = 9;
    temp->localLists = 3;
    temp->qxdGroupCountDisabled = 77;
    stats_qxd_copy_load_vars();
    // Comparing raw bytes takes in the fields this test does not name as well as any padding, so
    // the copy has to leave the two blocks identical as memory.
    EXPECT_EQ(memcmp(&g_stats_qxd.load_vars, temp, sizeof(StatsLoadVars)), 0);
    stats_qxd_config_terminate(1, nullptr);
}

TEST(StatsQxd, UrllistStatsAddToTheBlockAndTotal) {
    ASSERT_EQ(stats_qxd_config_initialize(1, nullptr, nullptr, nullptr), 0);
    StatsLoadVars *temp = &g_stats_qxd.temp_load_vars;
    auto system = make_list(5, 2, 0, 0);
    auto category = make_list(1, 0, 3, 4);
    // One call feeds two places: the block passed in and the total block beside it, which this
    // test never sets by hand.
    stats_add_urllist_stats(&temp->system, system.get());
    stats_add_urllist_stats(&temp->category, category.get());
    // Adding the same list again is intended: the counts accumulate and the list is not recognised
    // as a repeat, so its 3 keywords become 6 and its 4 digests 8.
    stats_add_urllist_stats(&temp->category, category.get());
    // A null list is accepted and adds nothing, neither to bypass nor to total.
    stats_add_urllist_stats(&temp->bypass, nullptr);

    struct Case {
        const char *name;
        uint64_t got, want;
    };
    // The totals follow from the three calls that had a list: URLs 5 + 1 + 1 = 7, keywords 0 + 3 +
    // 3 = 6, digests 0 + 4 + 4 = 8.
    const Case cases[] = {
        {"systemURL", temp->system.url, 5},          {"systemRegexp", temp->system.regexp, 2},
        {"categoryURL", temp->category.url, 2},      {"categoryKeyword", temp->category.keyword, 6},
        {"categoryDigest", temp->category.digest, 8}, {"totalURL", temp->total.url, 7},
        {"totalRegexp", temp->total.regexp, 2},      {"totalKeyword", temp->total.keyword, 6},
        {"totalDigest", temp->total.digest, 8},      {"bypassURL", temp->bypass.url, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }

    // A loader that passes total itself does not count twice.
    auto more = make_list(1, 0, 0, 0);
    // Here the block passed in is the total itself, so 7 must become 8; adding to the block and
    // then to the total as well would give 9.
    stats_add_urllist_stats(&temp->total, more.get());
    EXPECT_EQ(temp->total.url, 8u);
    stats_qxd_config_terminate(1, nullptr);
}

TEST(StatsQxd, DumpIsACommentOnly) {
    // The text comes back on the heap and belongs to the caller, who releases it with free.
    char *text = stats_qxd_config_dump(nullptr, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(text[strlen(text) - 1], '\n');
    free(text);
}

// Every object at its identifier, read live from the published block: the figures of a load show
// only once the configuration manager publishes them.
TEST(StatsQxd, SnmpObjectsServePublishedFigures) {
    SNMP_AGENT_ONCE_PER_PROCESS();
    qxtest::TempDir dir;
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    // The configuration is written and its directory selected before the library starts. The name
    // given here matches the one passed to snmp_lib_init, and the port is the one snmpget asks
    // later.
    qxtest::write_snmp_agent_conf(dir.path(), "stats-snmp", port);
    qxtest::use_snmp_conf_dir(dir.path());
    // Capturing starts before the library and the objects are set up, so messages printed during
    // registration are in the text searched at the end.
    qxtest::StderrCapture capture;
    ASSERT_EQ(snmp_lib_init("stats-snmp"), 0);
    ASSERT_EQ(stats_qxd_config_initialize(1, nullptr, nullptr, nullptr), 0);
    // The start-up leaves the published load-failed flag to its owner; as in a fresh process,
    // nothing has published it yet.
    const int32_t saved_failed = g_stats_qxd.load_vars.qxdConfigLoadFailed;
    // CopyPublishesEveryField, for one, publishes a 1 in this flag. Left in place, it would break
    // the "INTEGER: 0" expected before publication.
    g_stats_qxd.load_vars.qxdConfigLoadFailed = 0;

    StatsLoadVars *temp = &g_stats_qxd.temp_load_vars;
    temp->qxdGroupCountValid = 7;
    temp->qxdGroupCountInValid = 3;
    temp->qxdConfigLoadFailed = 1;
    // These three counts get different values so that swapped identifiers show: .84 has to return
    // 13 and .85 has to return 12.
    temp->qxdGeoIPURLCountValid = 12;
    temp->qxdCleanfeedURLCountValid = 13;
    temp->qxdCTIRUURLCountValid = 14;
    temp->qxdGroupCountDisabled = 2;
    temp->qxdTLDCountInValid = -1;
    auto system = make_list(5, 2, 0, 0);
    // This fills system and total together, which is why totalURL and systemURL both expect 5. The
    // direct assignments below leave total alone.
    stats_add_urllist_stats(&temp->system, system.get());
    temp->bypass.mkeyword = 6;
    temp->suggest.digest = (1ULL << 32) + 9;  // Counter32 serves the low 32 bits
    temp->uniqueShared = 4;
    temp->localLists = 8;

    struct Case {
        const char *oid;
        const char *before;  // before publication
        const char *after;
    };
    // Each row is read twice through the same identifier, once on either side of the publication,
    // and the type name in the text is checked along with the number.
    const Case cases[] = {
        {E ".1.1.2.1", "INTEGER: 0", "INTEGER: 1"},      // qxdConfigLoadFailed
        {E ".1.1.2.4", "INTEGER: 0", "INTEGER: 7"},      // qxdGroupCountValid
        {E ".1.1.2.5", "INTEGER: 0", "INTEGER: 3"},      // qxdGroupCountInValid
        {E ".1.1.2.42", "INTEGER: 0", "INTEGER: -1"},    // qxdTLDCountInValid
        {E ".1.1.2.62", "INTEGER: 0", "INTEGER: 2"},     // qxdGroupCountDisabled
        {E ".1.1.2.84", "INTEGER: 0", "INTEGER: 13"},    // qxdCleanfeedURLCountValid
        {E ".1.1.2.85", "INTEGER: 0", "INTEGER: 12"},    // qxdGeoIPURLCountValid
        {E ".1.1.2.86", "INTEGER: 0", "INTEGER: 14"},    // qxdCTIRUURLCountValid
        {E ".1.1.1.5.1.1", "Counter32: 0", "Counter32: 5"},   // totalURL
        {E ".1.1.1.5.1.7", "Counter32: 0", "Counter32: 2"},   // totalRegexp
        {E ".1.1.1.5.3.1", "Counter32: 0", "Counter32: 5"},   // systemURL
        {E ".1.1.1.5.3.7", "Counter32: 0", "Counter32: 2"},   // systemRegexp
        {E ".1.1.1.5.4.8", "Counter32: 0", "Counter32: 6"},   // filterBypassMultiKeyword
        {E ".1.1.1.5.7.11", "Counter32: 0", "Counter32: 9"},  // suggestDigest
        {E ".1.1.1.5.12", "Counter32: 0", "Counter32: 4"},    // uniqueSharedListSets
        {E ".1.1.1.5.13", "Counter32: 0", "Counter32: 8"},    // localLists
    };
    std::vector<std::string> oids;
    for (const Case &c : cases) {
        oids.push_back(c.oid);
    }
    // The working block is already filled at this point, so the zeros expected now prove that the
    // objects do not read from it.
    qxtest::SnmpGetResult result = qxtest::snmpget(dir.path(), port, oids);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    for (const Case &c : cases) {
        EXPECT_EQ(qxtest::snmp_value(result.output, c.oid), c.before) << c.oid;
    }
    // Nothing is registered again after the copy; the running agent has to pick up the new figures
    // by itself.
    stats_qxd_copy_load_vars();
    result = qxtest::snmpget(dir.path(), port, oids);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    for (const Case &c : cases) {
        EXPECT_EQ(qxtest::snmp_value(result.output, c.oid), c.after) << c.oid;
    }

    // The unused arcs hold nothing.
    result = qxtest::snmpget(dir.path(), port, {E ".1.1.2.46", E ".1.1.2.4.0", E ".1.1.1.5.8.1"});
    // "No Such" matches both the missing-object and the missing-instance answer. The .4.0 entry
    // shows that a figure sits at its identifier directly, without the usual trailing .0 instance.
    for (const char *oid : {E ".1.1.2.46", E ".1.1.2.4.0", E ".1.1.1.5.8.1"}) {
        EXPECT_NE(qxtest::snmp_value(result.output, oid).find("No Such"), std::string::npos) << oid;
    }
    snmp_lib_terminate();
    std::string log = capture.text();
    // The table above samples only some of the objects. The log also covers the others, since a
    // clash of identifiers during registration would be reported there.
    EXPECT_EQ(log.find("Duplicate Bind"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to Register"), std::string::npos) << log;
    stats_qxd_config_terminate(1, nullptr);
    g_stats_qxd.load_vars.qxdConfigLoadFailed = saved_failed;
}

// ---- List-file table ----

// File information served in place of the list manager's revision-file reader.
std::map<std::string, stats_listfile_info> fake_infos;
// Returns -1 for a name the test did not enter and leaves info untouched; this is how a test
// presents a list that has no information.
int fake_reader(const char *name, stats_listfile_info *info) {
    auto it = fake_infos.find(name);
    if (it == fake_infos.end()) {
        return -1;
    }
    *info = it->second;
    return 0;
}

class StatsQxdListfiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Times print in local time; pin the zone for the expected texts.
        pthread_rwlock_wrlock(&timezone_env_lock);
        const char *tz = getenv("TZ");
        // The value is copied because the pointer from getenv may become invalid once setenv
        // changes the variable. The separate flag keeps an empty TZ apart from an unset one, which
        // TearDown must restore differently.
        saved_tz_ = tz != nullptr ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // tzset makes the C library take over the changed variable; it runs under the same write
        // lock as the change.
        tzset();
        pthread_rwlock_unlock(&timezone_env_lock);
        fake_infos.clear();
        stats_listfiles_set_info_reader(fake_reader);
        // Every list load of the process adds to the table: start from none, as at start-up.
        stats_qxd_config_terminate(1, nullptr);
    }
    void TearDown() override {
        stats_qxd_config_terminate(1, nullptr);
        stats_listfiles_set_info_reader(nullptr);
        pthread_rwlock_wrlock(&timezone_env_lock);
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        pthread_rwlock_unlock(&timezone_env_lock);
    }
    // The buffer has one byte more than the function is told about, and that byte holds a NUL, so
    // reading the result ends even if nothing was written. Any 'X' that remains marks an untouched
    // position.
    static std::string dump(size_t size) {
        std::vector<char> buffer(size + 1, 'X');
        buffer[size] = '\0';
        stats_listfiles_dump(buffer.data(), size);
        return std::string(buffer.data());
    }
    std::string saved_tz_;
    bool had_tz_ = false;
};

// 1700000000 is Tue 14 Nov 2023 22:13:20 UTC.
#define T0_TEXT "Tue,_14_Nov_2023_22:13:20_+0000"
// The three texts lie one second apart, so a time printed in the wrong column changes the expected
// line.
#define T1_TEXT "Tue,_14_Nov_2023_22:13:21_+0000"
#define T2_TEXT "Tue,_14_Nov_2023_22:13:22_+0000"

TEST_F(StatsQxdListfiles, NothingWrittenWithoutTable) {
    // All 100 fill characters survive, so without a table not even a terminating NUL is stored.
    EXPECT_EQ(dump(100), std::string(100, 'X'));
}

TEST_F(StatsQxdListfiles, SecondLoadKeepsOneEntryWithTheLaterTime) {
    fake_infos["masterlist"] = {"dat", 12, 1700000000, 1700000001};
    ASSERT_EQ(stats_listfiles_add("masterlist", 1700000000), 0);
    // The same name again must not make a second entry: the count stays 1, and the last column
    // shows 1700000002 in place of the first load's 1700000000.
    ASSERT_EQ(stats_listfiles_add("masterlist", 1700000002), 0);
    EXPECT_EQ(dump(4096), "1\nmasterlist dat 12 " T0_TEXT " " T1_TEXT " " T2_TEXT "\n");
}

TEST_F(StatsQxdListfiles, ListWithoutInformationIsCountedButSkipped) {
    fake_infos["geoiplist"] = {"dat", 3, 1700000000, 1700000000};
    ASSERT_EQ(stats_listfiles_add("geoiplist", 1700000001), 0);
    // The fake reader has no iwflist, so this entry raises the count to 2 but gets no line. The
    // count is therefore not the number of lines that follow.
    ASSERT_EQ(stats_listfiles_add("iwflist", 1700000001), 0);
    EXPECT_EQ(dump(4096), "2\ngeoiplist dat 3 " T0_TEXT " " T0_TEXT " " T1_TEXT "\n");
}

TEST_F(StatsQxdListfiles, NamesAreCaseSensitive) {
    fake_infos["tld"] = {"", 0, 0, 0};
    ASSERT_EQ(stats_listfiles_add("tld", 1700000000), 0);
    ASSERT_EQ(stats_listfiles_add("TLD", 1700000000), 0);
    std::string text = dump(4096);
    // Only the count is compared: the reader knows "tld" but not "TLD", so the second entry shows
    // up in the number alone.
    EXPECT_EQ(text.substr(0, 2), "2\n");
}

TEST_F(StatsQxdListfiles, SmallBufferCutsTheText) {
    fake_infos["masterlist"] = {"dat", 12, 1700000000, 1700000001};
    ASSERT_EQ(stats_listfiles_add("masterlist", 1700000002), 0);
    const std::string full = "1\nmasterlist dat 12 " T0_TEXT " " T1_TEXT " " T2_TEXT "\n";
    struct Case {
        // The size includes the terminating NUL: 10 leaves room for 9 characters, 2 for just the
        // "1", and 1 for the NUL alone.
        size_t size;
        std::string text;
    };
    const Case cases[] = {
        {full.size() + 1, full},                        // fits exactly
        {full.size(), full.substr(0, full.size() - 1)},  // the line is cut at the buffer's end
        {10, full.substr(0, 9)},
        {2, "1"},  // even the count line is cut
        {1, ""},
    };
    for (const Case &c : cases) {
        std::string text = dump(c.size);
        EXPECT_EQ(text, c.text) << c.size;
    }
}

}  // namespace
