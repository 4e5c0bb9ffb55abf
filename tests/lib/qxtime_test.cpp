// Time service and cron tasks: due rules in simulated mode, one pass per clock second, the
// clock-change flag, the clock texts, calendar_time, the start handshake, and the real time
// thread driven by an injected wall clock.
#include "qxtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <errno.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxlog.h"
#include "qxtest.h"

namespace {

// 2030-01-01 00:00:00 UTC, a multiple of 3600.
constexpr time_t kBase = 1893456000;

bool eventually(const std::function<bool()> &pred)
{
    for (int i = 0; i < 2000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Switches TZ the way the daemon's own code must: under the write side of timezone_env_lock.
class ScopedTZ {
public:
    explicit ScopedTZ(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        set(tz);
    }
    ~ScopedTZ() { set(had_ ? old_.c_str() : nullptr); }

private:
    static void set(const char *tz)
    {
        pthread_rwlock_wrlock(&timezone_env_lock);
        if (tz != nullptr)
            setenv("TZ", tz, 1);
        else
            unsetenv("TZ");
        tzset();
        pthread_rwlock_unlock(&timezone_env_lock);
    }
    bool had_ = false;
    std::string old_;
};

// The clock seconds at which a task ran, and the clock-change flag it saw.
struct Recorder {
    std::mutex m;
    std::vector<time_t> runs;
    std::vector<int32_t> reset_seen;
    static void proc(void *data)
    {
        auto *r = static_cast<Recorder *>(data);
        std::lock_guard<std::mutex> g(r->m);
        r->runs.push_back(current_time.load());
        r->reset_seen.push_back(qxtime_reset_time.load());
    }
    std::vector<time_t> offsets()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<time_t> out;
        for (time_t t : runs)
            out.push_back(t - kBase);
        return out;
    }
    std::vector<int32_t> flags()
    {
        std::lock_guard<std::mutex> g(m);
        return reset_seen;
    }
};

class QxtimeSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        qxlog_silent_mode = 0;
        ASSERT_EQ(qxtime_sim_initialize(kBase), 0);
    }
    void TearDown() override { qxtime_terminate(); }

    // Moves the simulated clock and waits until cron handled the wake-up.
    static void set(time_t offset)
    {
        qxtime_sim_settime(kBase + offset);
        ASSERT_EQ(qxtime_cron_wait_idle(30), 0);
    }
};

TEST_F(QxtimeSim, DueRules)
{
    struct Case {
        const char *name;
        int32_t interval;
        time_t registered_at;        // clock offset when the task is added
        std::vector<time_t> clock;   // offsets the clock then takes, one pass each
        std::vector<time_t> expected;
    };
    std::vector<time_t> every_second_to_3700;
    for (time_t t = 1201; t <= 3700; t++)
        every_second_to_3700.push_back(t);
    const Case cases[] = {
        // Twenty minutes past the hour: the first run is at the full hour, forty minutes later.
        {"hourly task registered at :20", 3600, 1200, every_second_to_3700, {3600}},
        {"minutely task", 60, 30, {31, 59, 60, 61, 119, 120, 121, 180}, {60, 120, 180}},
        {"interval 0 runs on every pass", 0, 5, {6, 7, 9}, {6, 7, 9}},
        {"interval 1 runs on every tick", 1, 5, {6, 7, 8}, {6, 7, 8}},
        // A jump over the multiple: due because more than the interval passed since the last run.
        {"catch-up after a jump", 10, 3, {4, 25, 26, 30, 35, 41}, {25, 30, 41}},
        {"exactly one interval later is not yet catch-up", 10, 3, {13, 14}, {14}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qxtime_terminate();
        ASSERT_EQ(qxtime_sim_initialize(kBase), 0);
        set(c.registered_at);
        Recorder r;
        CronTaskPtr task = add_cron_task(c.interval, Recorder::proc, &r);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->last_run_time, kBase + c.registered_at);
        EXPECT_EQ(task->interval, c.interval);
        EXPECT_EQ(task->data, &r);
        for (time_t t : c.clock)
            set(t);
        del_cron_task(task);
        EXPECT_EQ(r.offsets(), c.expected);
    }
}

TEST_F(QxtimeSim, WokenTwiceInOneSecondRunsNothingTwice)
{
    Recorder minutely, every_pass;
    CronTaskPtr a = add_cron_task(60, Recorder::proc, &minutely);
    CronTaskPtr b = add_cron_task(0, Recorder::proc, &every_pass);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    set(60);
    set(60);
    qxtime_sim_inctime(0);
    ASSERT_EQ(qxtime_cron_wait_idle(30), 0);
    set(61);
    EXPECT_EQ(minutely.offsets(), (std::vector<time_t>{60}));
    EXPECT_EQ(every_pass.offsets(), (std::vector<time_t>{60, 61}));
}

TEST_F(QxtimeSim, TasksRunInRegistrationOrderAndADeletedTaskNeverRuns)
{
    std::mutex m;
    std::vector<std::string> order;
    struct Named {
        std::mutex *m;
        std::vector<std::string> *order;
        const char *name;
    };
    auto proc = [](void *data) {
        auto *n = static_cast<Named *>(data);
        std::lock_guard<std::mutex> g(*n->m);
        n->order->push_back(n->name);
    };
    Named first{&m, &order, "first"}, second{&m, &order, "second"}, third{&m, &order, "third"};
    CronTaskPtr t1 = add_cron_task(0, proc, &first);
    CronTaskPtr t2 = add_cron_task(0, proc, &second);
    CronTaskPtr t3 = add_cron_task(0, proc, &third);
    ASSERT_TRUE(t1 && t2 && t3);
    set(1);
    del_cron_task(t2);
    // Handles that are not in the list change nothing.
    _crontask stranger{};
    del_cron_task(&stranger);
    del_cron_task(nullptr);
    set(2);
    del_cron_task(t1);
    del_cron_task(t3);
    set(3);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "first", "third"}));
}

TEST_F(QxtimeSim, BackwardStepSetsTheFlagForOnePass)
{
    Recorder r;
    ASSERT_NE(add_cron_task(0, Recorder::proc, &r), nullptr);
    set(100);
    std::string logged;
    {
        qxtest::StderrCapture capture;
        set(50);
        logged = capture.text();
    }
    EXPECT_NE(logged.find("Logger: Detected Clock Change! Rotating Log Files.\n"), std::string::npos) << logged;
    EXPECT_EQ(qxtime_reset_time.load(), 0) << "cleared at the end of the pass that saw it";
    // The clock keeps moving and the next pass sees no step.
    set(51);
    EXPECT_EQ(r.offsets(), (std::vector<time_t>{100, 50, 51}));
    std::vector<int32_t> flags = r.flags();
    ASSERT_EQ(flags.size(), 3u);
    EXPECT_EQ(flags[0], 0);
    EXPECT_NE(flags[1], 0);
    EXPECT_EQ(flags[2], 0);

    // Set without a pass: the flag waits for the next pass; a forward move does not set it.
    {
        qxtest::StderrCapture capture;
        qxtime_update_time_set(kBase + 40);
        EXPECT_NE(capture.text().find("Detected Clock Change"), std::string::npos);
    }
    EXPECT_NE(qxtime_reset_time.load(), 0);
    qxtime_update_time_set(kBase + 45);
    EXPECT_NE(qxtime_reset_time.load(), 0);
    set(46);
    EXPECT_EQ(qxtime_reset_time.load(), 0);
    flags = r.flags();
    EXPECT_NE(flags.back(), 0);
}

TEST_F(QxtimeSim, ClockTextsFollowTheClock)
{
    struct Case {
        const char *tz;
        time_t offset;
        const char *str;
        const char *rfc822;
    };
    // The clock only moves forward: a step back would raise the clock-change flag, which the
    // next test of the process would find.
    const Case cases[] = {
        // A five-letter zone name still fits the RFC 822 text.
        {"ABCDE-2", 0, "2030-01-01 02:00:00", "Tue, 01 Jan 2030 02:00:00 ABCDE"},
        {"UTC0", 0, "2030-01-01 00:00:00", "Tue, 01 Jan 2030 00:00:00 UTC"},
        {"UTC0", 86399, "2030-01-01 23:59:59", "Tue, 01 Jan 2030 23:59:59 UTC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedTZ tz(c.tz);
        qxtime_update_time_set(kBase + c.offset);
        EXPECT_EQ(current_time.load(), kBase + c.offset);
        std::lock_guard<std::mutex> g(current_time_str_lock);
        EXPECT_STREQ(current_time_str, c.str);
        EXPECT_EQ(static_cast<int32_t>(strlen(current_time_str)), current_time_len);
        EXPECT_STREQ(current_time_rfc822, c.rfc822);
    }
    EXPECT_EQ(qxtime_reset_time.load(), 0);
}

TEST_F(QxtimeSim, SecondStartIsRefused)
{
    qxtest::StderrCapture capture;
    EXPECT_EQ(qxtime_sim_initialize(kBase), 1);
    EXPECT_EQ(qxtime_initialize(), 1);
    std::string text = capture.text();
    EXPECT_EQ(text, "attempted re-initialize of qxtime\nattempted re-initialize of qxtime\n");
    // The running service is untouched.
    Recorder r;
    ASSERT_NE(add_cron_task(0, Recorder::proc, &r), nullptr);
    set(7);
    EXPECT_EQ(r.offsets(), (std::vector<time_t>{7}));
}

TEST(Qxtime, SimulatedCallsOutsideSimulatedModeOnlyLog)
{
    qxlog_silent_mode = 0;
    current_time = kBase;
    qxtest::StderrCapture capture;
    qxtime_sim_settime(kBase + 10);
    qxtime_sim_inctime(10);
    EXPECT_EQ(capture.text(),
              "qxtime_sim_settime: qxtime is not in simulated mode"
              "qxtime_sim_inctime: qxtime is not in simulated mode");
    EXPECT_EQ(current_time.load(), kBase);
    EXPECT_EQ(qxtime_cron_wait_idle(1), 1);
    current_time = 0;
}

TEST(Qxtime, CalendarTime)
{
    struct Case {
        const char *tz;
        time_t t;
        const char *expected;
    };
    const Case cases[] = {
        {"UTC0", 0, "Time not defined"},
        {"UTC0", kBase, "Tue, 01 Jan 2030 00:00:00 +0000"},
        {"ABCDE-2", kBase + 59, "Tue, 01 Jan 2030 02:00:59 +0200"},
        {"UTC0", -1, "Wed, 31 Dec 1969 23:59:59 +0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedTZ tz(c.tz);
        char buf[QXTIME_CALENDAR_SIZE];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(calendar_time(buf, c.t), buf);
        EXPECT_STREQ(buf, c.expected);
    }
    // A time that cannot be converted to a calendar date.
    char buf[QXTIME_CALENDAR_SIZE];
    EXPECT_STREQ(calendar_time(buf, std::numeric_limits<time_t>::max()), "Time not defined");
}

TEST(Qxtime, StartupTimeIsNow)
{
    time_t before = time(nullptr);
    set_qxdstartuptime();
    time_t after = time(nullptr);
    EXPECT_GE(qxdstartuptime.load(), before);
    EXPECT_LE(qxdstartuptime.load(), after);
}

// The thread started by the handshake holds its liveness lock before the starter returns.
rwlock_t handshake_liveness = RWL_INITIALIZER;
std::atomic<bool> handshake_stop{false};
std::atomic<size_t> handshake_stack{0};

void *handshake_thread(void *arg)
{
    rwl_readlock(&handshake_liveness);
    rwl_readunlock(static_cast<rwlock_t *>(arg));
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        handshake_stack = size;
        pthread_attr_destroy(&attr);
    }
    while (!handshake_stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rwl_readunlock(&handshake_liveness);
    return nullptr;
}

TEST(QxtimeThread, StartDetachedReturnsOnceTheThreadHoldsItsLock)
{
    // A run repeated in one process must not find the last run's stop already asked for.
    handshake_stop = false;
    handshake_stack = 0;
    pthread_t thread;
    ASSERT_EQ(qxtime_start_detached(&thread, handshake_thread), 0);
    EXPECT_EQ(rwl_writetrylock(&handshake_liveness), EBUSY);
    ASSERT_TRUE(eventually([] { return handshake_stack.load() != 0; }));
    EXPECT_GE(handshake_stack.load(), static_cast<size_t>(QXTIME_THREAD_STACKSIZE));
    handshake_stop = true;
    ASSERT_EQ(rwl_writelock(&handshake_liveness), 0);
    EXPECT_EQ(rwl_writeunlock(&handshake_liveness), 0);
}

// The injected wall clock of the real service.
std::atomic<time_t> fake_wall{0};
time_t fake_clock()
{
    return fake_wall.load();
}

// A backward step of the wall clock by an hour must not stall the one-second ticks: the time
// thread's waits do not depend on the wall clock.
TEST(QxtimeThread, RealServiceKeepsTickingAfterABackwardStep)
{
    qxlog_silent_mode = 0;
    fake_wall = kBase;
    qxtime_set_clock_source(fake_clock);
    ASSERT_EQ(qxtime_initialize(), 0);
    EXPECT_EQ(current_time.load(), kBase);
    Recorder r;
    ASSERT_NE(add_cron_task(0, Recorder::proc, &r), nullptr);
    fake_wall = kBase + 1;
    ASSERT_TRUE(eventually([&] {
        std::vector<time_t> runs = r.offsets();
        return !runs.empty() && runs.back() == 1;
    }));

    qxtest::StderrCapture capture;
    fake_wall = kBase - 3600;
    ASSERT_TRUE(eventually([] { return current_time.load() == kBase - 3600; }));
    fake_wall = kBase - 3599;
    ASSERT_TRUE(eventually([] { return current_time.load() == kBase - 3599; }));
    ASSERT_TRUE(eventually([&] {
        std::vector<time_t> runs = r.offsets();
        return !runs.empty() && runs.back() == -3599;
    }));
    EXPECT_NE(capture.text().find("Logger: Detected Clock Change! Rotating Log Files.\n"), std::string::npos);
    EXPECT_TRUE(eventually([] { return qxtime_reset_time.load() == 0; }));

    // One pass per clock second, however often the time thread woke meanwhile.
    std::vector<time_t> runs = r.offsets();
    for (size_t i = 1; i < runs.size(); i++)
        EXPECT_NE(runs[i], runs[i - 1]);

    qxtime_terminate();
    qxtime_set_clock_source(nullptr);
    // Stopped cleanly: it can start again, on the real clock.
    ASSERT_EQ(qxtime_initialize(), 0);
    EXPECT_LE(std::abs(static_cast<long long>(current_time.load() - time(nullptr))), 2);
    qxtime_terminate();
}

}  // namespace
