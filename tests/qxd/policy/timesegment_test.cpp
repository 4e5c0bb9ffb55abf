// Time segments in this process: the weekly value of an instant in a zone, the lists the loader
// builds, the policy in force at given moments of a simulated clock, the once-a-minute rule, the
// cron task and the TZ variable around zoned computations.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "configmanager.h"
#include "debug_stderr.h"
#include "policy_rows.h"
#include "qxtime.h"
#include "timesegment.h"

namespace {

using qxtest::PolicyObject;

// Sunday 2024-01-07 00:00:00 UTC.
constexpr time_t kWeekStart = 1704585600;

time_t at(int day, int hour, int minute, int second = 0)
{
    return kWeekStart + day * 86400 + hour * 3600 + minute * 60 + second;
}

// Sets TZ for the test and puts the old value back afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char *value)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv("TZ", value, 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ~ScopedTz()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(TimesegmentWeekly, ValueOfAnInstantInAZone)
{
    ScopedTz tz("UTC");
    struct Case {
        const char *zone;  // null: system time (UTC here)
        time_t when;
        uint32_t value;
    };
    const Case cases[] = {
        {"Etc/GMT-2", at(0, 23, 30), 16850432},  // Monday 01:30
        {nullptr, at(0, 23, 30), 1515008},       // Sunday 23:30
        {"America/New_York", 1710052200, 73216},   // 2024-03-10 06:30 UTC: 01:30 standard time
        {"America/New_York", 1710055800, 204288},  // 07:30 UTC: 03:30 daylight time
        {nullptr, at(6, 23, 59, 59), TIMESEGMENT_END_OF_WEEK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone ? c.zone : "system");
        EXPECT_EQ(timesegment_weekly_time(c.when, c.zone), c.value);
    }
}

TEST(TimesegmentTz, ZonedComputationsNeverRemoveTz)
{
    const time_t instant = at(2, 12, 0);
    {
        ScopedTz tz(nullptr);
        ASSERT_EQ(qxtime_sim_initialize(instant), 0);
        struct tm before {};
        localtime_r(&instant, &before);
        timesegment_weekly_time(instant, "Etc/GMT-2");
        ASSERT_NE(getenv("TZ"), nullptr);
        EXPECT_STREQ(getenv("TZ"), ":/etc/localtime");
        struct tm after {};
        localtime_r(&instant, &after);
        EXPECT_EQ(after.tm_hour, before.tm_hour);
        EXPECT_EQ(after.tm_gmtoff, before.tm_gmtoff);
        qxtime_terminate();
    }
    {
        ScopedTz tz("UTC");
        ASSERT_EQ(qxtime_sim_initialize(instant), 0);
        timesegment_weekly_time(instant, "America/New_York");
        EXPECT_STREQ(getenv("TZ"), "UTC");
        EXPECT_EQ(timesegment_weekly_time(instant, nullptr), TIMESEGMENT_WEEKLY(2, 12, 0, 0));
        qxtime_terminate();
    }
}

// One group ("g", id 1) with named policies and the segments given as rows
// "start|day|1|tpid|tsid[|stop|stopday]", on a simulated clock with TZ=UTC.
class TimesegmentPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(debug_.ready());
        objects_.groups({"g|1|\\N|1|\\N|\\N|8"});
        objects_.policies({"1|A|\\N|\\N|\\N||2|1", "2|B|\\N|\\N|\\N||2|1", "3|S|\\N|\\N|\\N||2|1",
                           "4|X|\\N|\\N|\\N||2|1", "5|Y|\\N|\\N|\\N||2|1"});
        group_ = group_lookup_groupid(1, &objects_.policy);
        ASSERT_NE(group_, nullptr);
    }
    void TearDown() override { timesegment_config = timesegment_settings{0}; }

    void load(const std::vector<std::string> &rows)
    {
        std::vector<int> rc = qxtest::feed_segments(objects_, rows, &log_);
        ASSERT_EQ(rc, std::vector<int>(rows.size() + 1, 0)) << log_;
    }
    // The policy in force at t, computed afresh.
    std::string fresh(time_t t)
    {
        timesegment_reset(&objects_.policy);
        return step(t);
    }
    // The policy in force at t, continuing from the last computation.
    std::string step(time_t t)
    {
        qxtest::StderrCapture quiet;
        return compute(t);
    }
    // The policy in force at t, continuing from the last computation even within its minute, so
    // that moments a second apart are each computed with the resume points as they stand.
    std::string walk(time_t t)
    {
        group_->timesegments.last_rotate_time = 0;
        return step(t);
    }
    // step() leaving the debug lines on standard error.
    std::string compute(time_t t)
    {
        qxtime_sim_settime(t);
        timesegment_update_group(group_);
        POLICY_TP *tp = group_->active_grouppolicy.load();
        return tp ? tp->name : "none";
    }
    std::string listing() const
    {
        std::string out;
        for (const POLICY_TM *tm : *group_->timesegments.segments)
            out += std::string(tm->created ? "+" : "") + tm->timePol->name + " ";
        return out;
    }

    ScopedTz tz_{"UTC"};
    qxtest::DebugToStderr debug_;
    PolicyObject objects_;
    POLICY_GP *group_ = nullptr;
    std::string log_;
};

struct Moment {
    int day, hour, minute, second;
    const char *policy;
};

std::string describe(const Moment &m)
{
    char text[32];
    snprintf(text, sizeof(text), "day %d %02d:%02d:%02d", m.day, m.hour, m.minute, m.second);
    return text;
}

// Rows of g's segments, the list they load as, and the policy in force at moments of the week
// in ascending order.
struct WeekCase {
    const char *name;
    std::vector<std::string> rows;
    const char *listing;
    std::vector<Moment> moments;
};

class TimesegmentWeek : public TimesegmentPolicy {
protected:
    // Each moment computed afresh, then walked to in order through two weeks, so that the resume
    // points and the week's turn are crossed.
    void expect_week(const WeekCase &c)
    {
        SCOPED_TRACE(c.name);
        timesegment_terminate(&objects_.policy);
        std::string log;
        std::vector<int> rc = qxtest::feed_segments(objects_, c.rows, &log);
        ASSERT_EQ(rc, std::vector<int>(c.rows.size() + 1, 0)) << log;
        EXPECT_EQ(listing(), c.listing);
        for (const Moment &m : c.moments)
            EXPECT_EQ(fresh(at(m.day, m.hour, m.minute, m.second)), m.policy) << "afresh at " << describe(m);
        for (int week = 0; week < 2; week++) {
            for (const Moment &m : c.moments)
                EXPECT_EQ(walk(at(m.day + 7 * week, m.hour, m.minute, m.second)), m.policy)
                    << "walked to " << describe(m) << " in week " << week;
        }
    }
};

// The edge cases of the week: the weekend split, carry-over, rows read without a stop or skipped,
// the week's turn (the zone and once-a-minute cases have tests of their own).
TEST_F(TimesegmentWeek, EdgeCasesOfTheWeek)
{
    const WeekCase cases[] = {
        {"a segment from Saturday 20:00 to Monday 08:00 is split and in force all that time",
         {"20:00:00|6|1|3|1|08:00:00|1"},
         "+S S ",
         {{0, 0, 0, 0, "S"}, {1, 8, 0, 0, "S"}, {1, 8, 0, 1, "none"}, {6, 19, 59, 59, "none"}, {6, 20, 0, 0, "S"},
          {6, 23, 59, 59, "S"}}},
        {"without stops, A from Monday 08:00 and B from Friday 17:00",
         {"08:00:00|1|1|1|1", "17:00:00|5|1|2|2"},
         "+B A B ",
         {{0, 0, 0, 0, "B"}, {1, 7, 59, 59, "B"}, {1, 8, 0, 0, "A"}, {5, 16, 59, 59, "A"}, {5, 17, 0, 0, "B"},
          {6, 23, 59, 59, "B"}}},
        {"a segment without a stop from Sunday 00:00:00 leaves no copy in force at the week's start",
         {"17:00:00|5|1|2|1", "20:00:00|6|1|3|2|08:00:00|1", "00:00:00|0|1|4|3"},
         "+S X B S ",
         {{0, 0, 0, 0, "X"}, {1, 8, 0, 0, "X"}, {5, 16, 59, 59, "X"}, {5, 17, 0, 0, "B"}, {6, 20, 0, 0, "S"},
          {6, 23, 59, 59, "S"}}},
        {"a stop time without its stop day gives no stop",
         {"00:00:00|0|1|2|1|12:00:00|0", "08:00:00|1|1|1|2|17:00:00|\\N"},
         "+A B A ",
         {{0, 0, 0, 0, "B"}, {0, 12, 0, 0, "B"}, {0, 12, 0, 1, "A"}, {1, 17, 0, 1, "A"}, {6, 23, 59, 59, "A"}}},
        {"a start time of hour and minute only skips the row",
         {"08:00|1|1|1|1", "00:00:00|0|1|2|2|23:59:59|0"},
         "B ",
         {{0, 12, 0, 0, "B"}, {1, 9, 0, 0, "none"}}},
        {"after Saturday 23:59:59 the walk restarts from the head",
         {"00:00:00|0|1|1|1|23:59:59|0", "00:00:00|6|1|2|2|23:59:59|6"},
         "A B ",
         {{0, 12, 0, 0, "A"}, {1, 0, 0, 0, "none"}, {6, 23, 59, 59, "B"}}},
    };
    for (const WeekCase &c : cases)
        expect_week(c);
}

// A carry-over copy stands for its segment as started last week: it ranks before every segment
// that starts this week, and of the copies the one whose segment starts latest is in force.
TEST_F(TimesegmentWeek, CarryOverCopiesRankAsStartedLastWeek)
{
    const WeekCase cases[] = {
        {"X all Sunday, A Monday 08:00 to Friday 17:00, B from Friday 17:00 without a stop",
         {"00:00:00|0|1|4|100|23:59:59|0", "08:00:00|1|1|1|101|17:00:00|5", "17:00:00|5|1|2|102"},
         "+B X A B ",
         {{0, 0, 0, 0, "X"}, {0, 12, 0, 0, "X"}, {0, 23, 59, 59, "X"}, {1, 0, 0, 0, "B"}, {1, 7, 59, 59, "B"},
          {1, 8, 0, 0, "A"}, {5, 16, 59, 59, "A"}, {5, 17, 0, 0, "B"}, {6, 23, 59, 59, "B"}}},
        {"S Saturday 20:00 to Monday 08:00 beside A from Monday 00:00 without a stop",
         {"20:00:00|6|1|3|100|08:00:00|1", "00:00:00|1|1|1|101"},
         "+A +S A S ",
         {{0, 0, 0, 0, "S"}, {0, 12, 0, 0, "S"}, {0, 23, 59, 59, "S"}, {1, 0, 0, 0, "A"}, {1, 8, 0, 0, "A"},
          {6, 19, 59, 59, "A"}, {6, 20, 0, 0, "S"}}},
        {"S Saturday 20:00 to Monday 08:00 beside A from Monday 08:00 without a stop",
         {"20:00:00|6|1|3|100|08:00:00|1", "08:00:00|1|1|1|101"},
         "+A +S A S ",
         {{0, 12, 0, 0, "S"}, {1, 7, 59, 59, "S"}, {1, 8, 0, 0, "A"}, {6, 19, 59, 59, "A"}, {6, 20, 0, 0, "S"}}},
        {"A from Sunday 00:00:00 without a stop takes over from S started Saturday",
         {"20:00:00|6|1|3|100|08:00:00|1", "00:00:00|0|1|1|101"},
         "+A +S A S ",
         {{0, 0, 0, 0, "A"}, {1, 7, 0, 0, "A"}, {6, 19, 59, 59, "A"}, {6, 20, 0, 0, "S"}, {6, 23, 59, 59, "S"}}},
        {"of two copies with stops the later started is in force, however long the other runs",
         {"20:00:00|5|1|3|1|08:00:00|1", "20:00:00|6|1|4|2|10:00:00|1"},
         "+S +X S X ",
         {{0, 12, 0, 0, "X"}, {1, 10, 0, 0, "X"}, {1, 10, 0, 1, "none"}, {5, 20, 0, 0, "S"}, {6, 20, 0, 0, "X"}}},
        {"a copy with a stop started after the one without a stop is in force until its stop",
         {"17:00:00|5|1|2|1", "20:00:00|6|1|3|2|08:00:00|1"},
         "+B +S B S ",
         {{0, 12, 0, 0, "S"}, {1, 8, 0, 0, "S"}, {1, 8, 0, 1, "B"}, {5, 17, 0, 0, "B"}, {6, 20, 0, 0, "S"}}},
        {"a copy without a stop started after the one with a stop is in force",
         {"20:00:00|4|1|3|1|08:00:00|1", "17:00:00|5|1|2|2"},
         "+S +B S B ",
         {{0, 12, 0, 0, "B"}, {1, 9, 0, 0, "B"}, {4, 20, 0, 0, "S"}, {5, 16, 59, 59, "S"}, {5, 17, 0, 0, "B"}}},
    };
    for (const WeekCase &c : cases)
        expect_week(c);
}

// A segment as the model reads it.
struct ModelSegment {
    uint32_t start;
    bool has_stop;
    uint32_t stop;
    std::string policy;
};

// What the segments (in arrival order) mean at the weekly value w, written apart from the list:
// each counts as started at its latest start not after w, last week's when this week's is yet
// to come. A segment without a stop covers every moment from then on; one with a stop up to its
// stop, or to the end of its week when the stop lies before the start. Of the segments covering
// w the one started last is in force; of one start, the later row.
std::string model_policy(const std::vector<ModelSegment> &segments, uint32_t w)
{
    const int64_t week = int64_t{7} << 24;  // above every weekly value
    const ModelSegment *best = nullptr;
    int64_t best_started = 0;
    for (const ModelSegment &s : segments) {
        const bool wraps = s.has_stop && s.stop < s.start;
        const int64_t started = s.start <= w ? int64_t{s.start} : int64_t{s.start} - week;
        const bool covers = !s.has_stop || (s.start <= w ? wraps || w <= s.stop : wraps && w <= s.stop);
        if (covers && (!best || started >= best_started)) {
            best = &s;
            best_started = started;
        }
    }
    return best ? best->policy : "none";
}

uint32_t weekly_of(int seconds)
{
    return TIMESEGMENT_WEEKLY(seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
}

// Random sets of up to five segments on a coarse grid of starts and stops (so that starts tie,
// copies meet segments at 0, and stops fall before and after starts), against the model at
// every boundary and the seconds either side: walked in order through two weeks and in a
// shuffled order that steps back over the week's turn.
TEST_F(TimesegmentPolicy, WalkAgreesWithTheModelOnRandomSegments)
{
    const int days[] = {0, 1, 5, 6};
    const int times[] = {0, 8 * 3600, 20 * 3600, 86399};
    const char *names[] = {"A", "B", "S", "X", "Y"};
    const int week = 7 * 86400;
    int failures = 0;
    qxtest::StderrCapture quiet;
    for (unsigned seed = 1; seed <= 400 && failures < 5; seed++) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        std::vector<std::string> rows;
        std::vector<ModelSegment> model;
        std::set<int> moments = {0, week - 1};
        auto grid_point = [&](int *seconds) {
            const int day = days[pick(4)], time = times[pick(4)];
            char text[32];
            snprintf(text, sizeof(text), "%02d:%02d:%02d|%d", time / 3600, time / 60 % 60, time % 60, day);
            *seconds = day * 86400 + time;
            for (int d : {-1, 0, 1})
                moments.insert(std::clamp(*seconds + d, 0, week - 1));
            return std::string(text);
        };
        const int n = 1 + pick(5);
        for (int i = 0; i < n; i++) {
            int start = 0, stop = 0;
            std::string row = grid_point(&start) + "|1|" + std::to_string(i + 1) + "|" + std::to_string(i + 1);
            ModelSegment m{weekly_of(start), false, 0, names[i]};
            if (pick(3) != 0) {
                row += "|" + grid_point(&stop);
                m.has_stop = true;
                m.stop = weekly_of(stop);
            }
            rows.push_back(row);
            model.push_back(m);
        }
        timesegment_terminate(&objects_.policy);
        std::vector<int> rc = qxtest::feed_segments(objects_, rows);
        ASSERT_EQ(rc, std::vector<int>(rows.size() + 1, 0));
        std::vector<int> order(moments.begin(), moments.end());
        std::vector<int> walked = order;
        walked.insert(walked.end(), order.begin(), order.end());
        std::vector<int> shuffled = order;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        walked.insert(walked.end(), shuffled.begin(), shuffled.end());
        timesegment_reset(&objects_.policy);
        for (size_t i = 0; i < walked.size(); i++) {
            const int seconds = walked[i];
            const time_t when = kWeekStart + seconds + (i >= order.size() && i < 2 * order.size() ? week : 0);
            const std::string expected = model_policy(model, weekly_of(seconds));
            group_->timesegments.last_rotate_time = 0;
            const std::string got = compute(when);
            if (got != expected) {
                std::string text;
                for (const std::string &r : rows)
                    text += "  " + r + "\n";
                ADD_FAILURE() << "seed " << seed << ", step " << i << " at second " << seconds << " of the week: "
                              << got << " instead of " << expected << "; list " << listing() << "\n" << text;
                failures++;
                break;
            }
        }
    }
}

TEST_F(TimesegmentPolicy, SegmentOverTheWeekendIsSplit)
{
    load({"20:00:00|6|1|3|1|08:00:00|1"});
    EXPECT_EQ(listing(), "+S S ");
    EXPECT_EQ(fresh(at(6, 19, 59, 59)), "none");
    EXPECT_EQ(fresh(at(6, 20, 0, 0)), "S");
    EXPECT_EQ(fresh(at(0, 3, 0)), "S");
    EXPECT_EQ(fresh(at(1, 8, 0, 0)), "S");
    EXPECT_EQ(fresh(at(1, 8, 1, 0)), "none");
}

TEST_F(TimesegmentPolicy, EndlessSegmentsCarryTheLastOneOverTheWeekStart)
{
    load({"08:00:00|1|1|1|1", "17:00:00|5|1|2|2"});
    EXPECT_EQ(listing(), "+B A B ");
    EXPECT_EQ(fresh(at(0, 0, 0)), "B");
    EXPECT_EQ(fresh(at(1, 7, 59)), "B");
    EXPECT_EQ(fresh(at(1, 8, 0)), "A");
    EXPECT_EQ(fresh(at(5, 17, 0)), "B");
    EXPECT_EQ(fresh(at(6, 23, 59, 59)), "B");
}

TEST_F(TimesegmentPolicy, EndlessSegmentAtTheWeekStartLeavesNoCopy)
{
    load({"00:00:00|0|1|4|1", "12:00:00|3|1|5|2"});
    EXPECT_EQ(listing(), "X Y ");
    EXPECT_EQ(fresh(at(0, 0, 0)), "X");
    EXPECT_EQ(fresh(at(3, 11, 59)), "X");
    EXPECT_EQ(fresh(at(3, 12, 0)), "Y");
}

TEST_F(TimesegmentPolicy, RowsOutOfOrderGiveTheSameListAsRowsInOrder)
{
    load({"12:00:00|3|1|2|1", "00:00:00|0|1|1|2"});
    EXPECT_EQ(listing(), "A B ");
    EXPECT_EQ(fresh(at(6, 12, 0)), "B");
    EXPECT_EQ(fresh(at(1, 12, 0)), "A");
}

TEST_F(TimesegmentPolicy, RowsOfOneStartKeepTheirOrder)
{
    load({"10:00:00|1|1|2|1|11:00:00|1", "09:00:00|1|1|3|3|12:00:00|1", "10:00:00|1|1|1|2|10:30:00|1"});
    EXPECT_EQ(listing(), "S B A ");
    // Both B and A cover 10:15 and start together; the later of them is in force.
    EXPECT_EQ(fresh(at(1, 10, 15)), "A");
    EXPECT_EQ(fresh(at(1, 10, 45)), "B");
    EXPECT_EQ(fresh(at(1, 11, 30)), "S");
}

TEST_F(TimesegmentPolicy, UncoveredMomentsHaveNoPolicy)
{
    load({"08:00:00|1|1|1|1|09:00:00|1"});
    EXPECT_EQ(fresh(at(2, 8, 30)), "none");
    EXPECT_EQ(fresh(at(1, 8, 30)), "A");
    EXPECT_EQ(fresh(at(1, 7, 59, 59)), "none");
}

TEST_F(TimesegmentPolicy, TheWeekTurnRestartsFromTheHead)
{
    load({"00:00:00|0|1|1|1|23:59:59|0", "00:00:00|6|1|2|2|23:59:59|6"});
    EXPECT_EQ(fresh(at(0, 12, 0)), "A");
    EXPECT_EQ(step(at(6, 23, 59, 59)), "B");
    EXPECT_EQ(step(at(7, 0, 0, 0)), "A");
}

const std::vector<std::string> kLoaderRows = {
    "00:00:00|0|1|1|100", "20:00:00|6|1|3|200|08:00:00|1", "08:00|1|1|1|101", "00:00:00|0|9|1|102",
    "00:00:00|0|1|99|103", "00:00:00|\\N|1|1|104", "10:00:00|2|3|30|105|11:00:00|\\N",
    "10:00:00|2|3|30|106|11:00|2", "10:00:00|2|3"};

void load_groups_for_loader(PolicyObject &objects)
{
    objects.groups({"g|1|\\N|1|\\N|\\N|8", "g3|3|\\N|0|\\N|\\N|8"});
    objects.policies({"1|A|\\N|\\N|\\N||2|1", "3|S|\\N|\\N|\\N||2|1", "30|q3|\\N|\\N|\\N|1|2|3|\\N|0"});
}

TEST(TimesegmentLoad, RowsAreCheckedAsTheyCome)
{
    PolicyObject objects;
    load_groups_for_loader(objects);
    std::string log;
    std::vector<int> rc = qxtest::feed_segments(objects, kLoaderRows, &log);
    EXPECT_EQ(rc, std::vector<int>(kLoaderRows.size() + 1, 0));
    EXPECT_EQ(objects.segments_seen, 9);
    EXPECT_EQ(objects.segments_loaded, 4);
    EXPECT_EQ(log,
              "Error parsing time segment tpid='1' tsid='101' time='08:00'\n"
              "Could not find group groupid='9' for time segment tsid='102'\n"
              "Could not find time policy tpid='99' in group groupid='1' for time segment tsid='103'\n"
              "Invalid database information for time segment tsid='104'\n"
              "Error parsing stop time segment tpid='30' tsid='106'. Continue without stop time.\n"
              "Invalid database information for time segment tsid='(null)'\n");
    // A stop time without its day, or one that does not read: no stop.
    POLICY_GP *g3 = group_lookup_groupid(3, &objects.policy);
    ASSERT_NE(g3->timesegments.segments, nullptr);
    EXPECT_EQ(g3->timesegments.segments->size(), 3u);  // with the carry-over copy of the last
    for (const POLICY_TM *tm : *g3->timesegments.segments)
        EXPECT_EQ(tm->hasStopTime, 0);
}

TEST_F(TimesegmentPolicy, EveryBuiltListIsListedInTheDebugLog)
{
    PolicyObject objects;
    load_groups_for_loader(objects);
    std::string log;
    qxtest::feed_segments(objects, kLoaderRows, &log);
    EXPECT_NE(log.find("Time Segments in group g\n"
                       "    tsid:      A, created 1, start day:  0 time:  0: 0\n"
                       "    tsid:      S, created 1, start day:  0 time:  0: 0    .    stop day:  1 time:  8: 0\n"
                       "    tsid:      A, created 0, start day:  0 time:  0: 0\n"
                       "    tsid:      S, created 0, start day:  6 time: 20: 0    .    stop day:  6 time: 23:59\n"
                       "    4 Entries.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Time Segments in group g3\n"
                       "    tsid:     q3, created 1, start day:  0 time:  0: 0\n"),
              std::string::npos)
        << log;
}

TEST_F(TimesegmentPolicy, OnceAMinuteOnDemand)
{
    load({"00:00:00|0|1|1|1"});
    POLICY_TP sentinel{};
    sentinel.name = const_cast<char *>("sentinel");
    struct Case {
        time_t when;
        bool recomputes;
    };
    const Case cases[] = {
        {at(2, 12, 0, 50), false}, {at(2, 11, 59, 1), false}, {at(2, 12, 1, 0), true}, {at(2, 11, 59, 0), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        ASSERT_EQ(fresh(at(2, 12, 0, 5)), "A");
        group_->active_grouppolicy = &sentinel;
        qxtime_sim_settime(c.when);
        timesegment_inline_update_group(group_);
        EXPECT_EQ(group_->active_grouppolicy.load() != &sentinel, c.recomputes);
    }
    group_->active_grouppolicy = nullptr;
}

TEST_F(TimesegmentPolicy, WithTheCronTaskOnlyTheTaskRecomputes)
{
    load({"00:00:00|0|1|1|1"});
    configuration *config = config_configuration_create();
    config_configuration_add_line(config, "%s", "timesegment_cron_task_enabled 1");
    ASSERT_EQ(timesegment_config_initialize(1, config, nullptr, nullptr), 0);
    config_configuration_free(config);
    qxtime_sim_settime(at(2, 12, 0, 5));
    ASSERT_EQ(qxtime_cron_wait_idle(60), 0);
    ASSERT_EQ(fresh(at(2, 12, 0, 5)), "A");
    POLICY_TP sentinel{};
    sentinel.name = const_cast<char *>("sentinel");
    group_->active_grouppolicy = &sentinel;
    ASSERT_EQ(configmanager_set(&objects_.policy), nullptr);
    // Requests in a new minute leave the policy alone.
    qxtime_sim_settime(at(2, 12, 1, 30));
    timesegment_inline_update_group(group_);
    EXPECT_EQ(group_->active_grouppolicy.load(), &sentinel);
    ASSERT_EQ(qxtime_cron_wait_idle(60), 0);
    // The task's run at the next full minute recomputes.
    qxtime_sim_settime(at(2, 12, 2, 0));
    ASSERT_EQ(qxtime_cron_wait_idle(60), 0);
    EXPECT_STREQ(group_->active_grouppolicy.load()->name, "A");
    EXPECT_EQ(configmanager_set(nullptr), &objects_.policy);
    timesegment_config_terminate(1, nullptr);
    group_->active_grouppolicy = nullptr;
}

TEST_F(TimesegmentPolicy, ThreadsAcrossAMinuteBoundaryComputeOnce)
{
    load({"00:00:00|0|1|1|1", "12:00:00|2|1|2|2"});
    ASSERT_EQ(fresh(at(2, 11, 59, 59)), "A");
    POLICY_TP *a = group_->active_grouppolicy.load();
    qxtime_sim_settime(at(2, 12, 0, 0));
    std::atomic<int> go{0};
    std::atomic<int> odd{0};
    POLICY_TP *b = grouppolicy_lookup_group_tpid(group_, 2);
    std::string out;
    {
        qxtest::StderrCapture err;
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; t++) {
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < 200; i++) {
                    timesegment_inline_update_group(group_);
                    POLICY_TP *seen = group_->active_grouppolicy.load();
                    if (seen != a && seen != b)
                        odd++;
                }
            });
        }
        go = 1;
        for (auto &t : threads)
            t.join();
        out = err.text();
    }
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(group_->active_grouppolicy.load(), b);
    size_t computations = 0;
    for (size_t pos = 0; (pos = out.find("timesegment_update_group: group g, policy A => B", pos)) != std::string::npos;
         pos++)
        computations++;
    EXPECT_EQ(computations, 1u) << out;
}

}  // namespace
