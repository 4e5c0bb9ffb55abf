// The decision response: logging by the request's logging mode, a failed log write turned into
// a deny, the engine's and the group's counters, the portal counterpart and the replay check.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "denypage_fixture.h"
#include "group_stats.h"
#include "logger_recording.h"
#include "policy_response.h"
#include "qxtest.h"
#include "qxtime.h"

namespace {

using qxtest::AnswerFixture;
using qxtest::LoggerRecorder;

// Counter values of one block, to compare before and after.
struct Counts {
    // `of` fills these members by position, so their order must stay the order of its initializer;
    // two swapped members would still compile and compare the wrong counters.
    uint64_t access, allowed, denied, cat_access5, cat_denied5, cat_allowed7, cat_denied106, url_len, http_req;
    static Counts of(const POLICY_STAT &s)
    {
        return {s.requestsAccess, s.requestsAllowed, s.requestsDenied, s.catsAccess[5], s.catsDenied[5],
                s.catsAllowed[7], s.catsDenied[106], s.totalUrlLen, s.totalHttpReq};
    }
};

// The answer fixture with a group statistics block and the recording logger running.
class PolicyResponse : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is fixed, so nothing in a test depends on when it runs. The recorder is
        // emptied before the logger starts, so its entries belong to this test alone.
        current_time = 1893456000;
        LoggerRecorder::get().reset();
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_start({"logger_identifier qx1"}), 0) << quiet.text();
        // Each test gets a new fixture object, so the group block starts at zero. `policy_stats`
        // belongs to the process and keeps earlier tests' counts, which is why the tests compare
        // differences.
        f_.group.stats = &group_stats_;
        group_stats_enabled = 1;
        group_stats_cats_enabled = 1;
    }
    void TearDown() override
    {
        // The switches and settings below are process-wide. A test that changes one, as
        // BufferAndTotals does with the category counters, relies on this to put it back even when
        // an assertion ends it early.
        qxtest::logger_test_stop();
        group_stats_enabled = 0;
        group_stats_cats_enabled = 0;
        policy_config.policy_stats_cats_enabled = 1;
        policy_config.policy_auth_redirect_replay_ttl = 120;
    }
    // Puts the logger into its deny-page state: every later log write fails.
    void fail_logging()
    {
        // Entries logged before must reach the outputs first: a batch of them written after
        // the script would take its failure instead of the probe below.
        logger_flush();
        LoggerRecorder &rec = LoggerRecorder::get();
        rec.script(LOGGER_POLICY_HANDLER, {-1, -1});
        qxtest::StderrCapture quiet;
        // The probe uses a fixture of its own, so the request in `f_` stays as the test left it.
        AnswerFixture first;
        first.init(0);
        // The probe itself still returns 0: its failure does not show in this result. Waiting for
        // the entry and flushing again lets the failure take effect before the caller goes on.
        ASSERT_EQ(logger_request_log(&first.req, nullptr, 1), 0);
        ASSERT_TRUE(rec.wait_entries(LOGGER_POLICY_HANDLER, 1, 30));
        logger_flush();
    }
    // Entries reach the recorder only some time after a call, so it flushes before counting. The
    // count runs from SetUp, so a test with several calls has to subtract an earlier value.
    size_t logged()
    {
        logger_flush();
        return LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER).size();
    }

    AnswerFixture f_;
    POLICY_STAT group_stats_{};
};

TEST(PolicyCanLog, ModesOfTheRequest)
{
    struct Case {
        int logmode;
        std::vector<int> logged;
    };
    // The modes are the decision codes given to policy_response_formulate: 1 allow, 2 deny, 4
    // rewritten URL. Only GROUP_LOG_ALL lets 4 through, and a logmode of 0 lets nothing through.
    const Case cases[] = {{GROUP_LOG_NONE, {}}, {GROUP_LOG_ALLOW, {1}}, {GROUP_LOG_DENY, {2}}, {GROUP_LOG_ALL, {1, 2, 4}},
                          {0, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logmode);
        policy_request req{};
        req.logmode = c.logmode;
        // Refused modes are checked as well as permitted ones, so a logmode that permits too much
        // fails too.
        for (int mode : {1, 2, 4})
            EXPECT_EQ(policy_can_log(&req, mode), std::count(c.logged.begin(), c.logged.end(), mode) ? 1 : 0) << mode;
    }
}

TEST_F(PolicyResponse, DenyWithoutDeniedCategoriesTakesTheUrlCategories)
{
    f_.init(1);
    // With no denied category of its own, the deny has to take 5 and 300 from `log_cats`. The
    // later checks follow these two into `denied_cats`, the category counters and the `cat`
    // parameter of the answer.
    category_clear(f_.req.denied_cats);
    category_add_number(f_.req.log_cats, 5);
    category_add_number(f_.req.log_cats, 300);
    Counts engine = Counts::of(policy_stats), group = Counts::of(group_stats_);
    EXPECT_EQ(policy_response_formulate(&f_.req, &f_.policy, 2, nullptr), 2);
    EXPECT_EQ(f_.req.denied_cats->num, 2u);
    EXPECT_EQ(category_has_number(f_.req.denied_cats, 300), 1);
    EXPECT_EQ(logged(), 1u);
    EXPECT_EQ(LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER).back().status, 1);  // logged as denied
    // The engine's block and the group's block must move alike: one more deny, one more for
    // category 5, and no allow.
    for (auto [before, after] : {std::pair{engine, Counts::of(policy_stats)}, std::pair{group, Counts::of(group_stats_)}}) {
        EXPECT_EQ(after.denied - before.denied, 1u);
        EXPECT_EQ(after.cat_denied5 - before.cat_denied5, 1u);
        EXPECT_EQ(after.allowed, before.allowed);
    }
    EXPECT_NE(f_.answer().find("&cat=5,300&"), std::string::npos) << f_.answer();
}

TEST_F(PolicyResponse, FailedLogWriteDeniesUnlessFilterBypassed)
{
    // This has to come before the request is set up and decided, since the logger must already be
    // in its failing state when the response tries to log.
    fail_logging();
    f_.init(1);
    category_add_number(f_.req.log_cats, 7);
    category_clear(f_.req.denied_cats);
    Counts before = Counts::of(policy_stats);
    // An allow goes in and a deny comes out. The only denied category is then 106, not the URL's
    // category 7, and the counters follow the final decision: denied rises by one and allowed
    // stays.
    EXPECT_EQ(policy_response_formulate(&f_.req, &f_.policy, 1, nullptr), 2);
    EXPECT_EQ(f_.req.denied_cats->num, 1u);
    EXPECT_EQ(category_has_number(f_.req.denied_cats, 106), 1);
    EXPECT_EQ(Counts::of(policy_stats).denied - before.denied, 1u);
    EXPECT_EQ(Counts::of(policy_stats).cat_denied106 - before.cat_denied106, 1u);
    EXPECT_EQ(Counts::of(policy_stats).allowed, before.allowed);
    EXPECT_NE(f_.answer().find("&cat=106&"), std::string::npos) << f_.answer();

    // In the bypass case, set up with category 102, logging still fails but the allow stands. It
    // is counted as allowed, and the answer is the request's own URL instead of the deny page.
    f_.init(2);
    category_add_number(f_.req.log_cats, 102);
    before = Counts::of(policy_stats);
    EXPECT_EQ(policy_response_formulate(&f_.req, &f_.policy, 1, nullptr), 1);
    EXPECT_EQ(Counts::of(policy_stats).allowed - before.allowed, 1u);
    EXPECT_EQ(f_.answer(), "http://example.com/p?q=1");
}

TEST_F(PolicyResponse, RewrittenUrlIsLoggedOnlyWhenEverythingIsAndCountedAllowed)
{
    for (int logmode : {GROUP_LOG_ALL, GROUP_LOG_DENY}) {
        SCOPED_TRACE(logmode);
        f_.init(1);
        f_.req.logmode = logmode;
        category_add_number(f_.req.log_cats, 7);
        // The recorder still holds the entry of the first pass when the second begins, so only the
        // difference shows what this pass logged.
        size_t entries = logged();
        Counts before = Counts::of(policy_stats);
        // Decision 4 returns 2 and answers with a deny-page address, yet it counts as allowed,
        // also for category 7. The counters therefore cannot be derived from the return value.
        EXPECT_EQ(policy_response_formulate(&f_.req, &f_.policy, 4, nullptr), 2);
        EXPECT_EQ(logged() - entries, logmode == GROUP_LOG_ALL ? 1u : 0u);
        EXPECT_EQ(Counts::of(policy_stats).allowed - before.allowed, 1u);
        EXPECT_EQ(Counts::of(policy_stats).cat_allowed7 - before.cat_allowed7, 1u);
        EXPECT_EQ(f_.answer().rfind("http://deny.test/block?dpid=3&", 0), 0u) << f_.answer();
    }
}

TEST_F(PolicyResponse, BufferAndTotals)
{
    f_.init(1);
    // The answer must start at the first byte of the buffer; text appended to what was there would
    // fail the prefix check below.
    strcpy(f_.buffer.data(), "stale");
    EXPECT_EQ(policy_response_formulate(&f_.req, &f_.policy, 2, nullptr), 2);
    EXPECT_EQ(f_.answer().rfind("http://deny.test/block?", 0), 0u) << f_.answer();

    struct Case {
        const char *url;
        uint64_t requests;
        uint64_t length;
    };
    for (const Case &c : {Case{"-x", 0, 0}, Case{"http://a/", 1, 9}}) {
        SCOPED_TRACE(c.url);
        f_.init(0, 64, c.url);
        Counts before = Counts::of(policy_stats);
        policy_response_formulate(&f_.req, &f_.policy, 1, nullptr);
        EXPECT_EQ(Counts::of(policy_stats).http_req - before.http_req, c.requests);
        EXPECT_EQ(Counts::of(policy_stats).url_len - before.url_len, c.length);
    }

    // With category counting off, the request is still counted in `access`, while the counter of
    // its category 7 stays where it was.
    policy_config.policy_stats_cats_enabled = 0;
    f_.init(0);
    category_add_number(f_.req.log_cats, 7);
    Counts before = Counts::of(policy_stats);
    policy_response_formulate(&f_.req, &f_.policy, 1, nullptr);
    EXPECT_EQ(Counts::of(policy_stats).access - before.access, 1u);
    EXPECT_EQ(Counts::of(policy_stats).cat_allowed7, before.cat_allowed7);
}

TEST_F(PolicyResponse, PortalRedirectCountsDeniedOrFallsBackToTheDenyPage)
{
    std::string portal = "https://portal.test/login";
    f_.group.auth_redirect = 1;
    // The group holds a pointer into the local string, so the string must stay alive and unchanged
    // until the last redirect below.
    f_.group.auth_redirect_url = portal.data();
    f_.init(1);
    Counts before = Counts::of(policy_stats);
    EXPECT_EQ(policy_auth_redirect(&f_.req, &f_.policy, 2, 0), 2);
    EXPECT_EQ(f_.answer().rfind("https://portal.test/login?cat=5,12&", 0), 0u) << f_.answer();
    EXPECT_EQ(Counts::of(policy_stats).denied - before.denied, 1u);

    // From here the portal redirect cannot be logged. The result is still 2, but the answer is the
    // deny page with category 106.
    fail_logging();
    f_.init(1);
    before = Counts::of(policy_stats);
    EXPECT_EQ(policy_auth_redirect(&f_.req, &f_.policy, 2, 0), 2);
    EXPECT_EQ(f_.answer().rfind("http://deny.test/block?dpid=3&dpruleid=7&cat=106&", 0), 0u) << f_.answer();
    // Unlike the failed write in policy_response_formulate, this fallback leaves the denied
    // counter alone.
    EXPECT_EQ(Counts::of(policy_stats).denied, before.denied);
}

TEST(PolicyReplayCheck, TimestampsOutsideTheTtl)
{
    current_time = 1893456000;
    const time_t now = current_time;
    struct Case {
        int ttl;
        time_t timestamp;
        int result;
    };
    // The limit itself is still accepted in both directions: with a ttl of 120, a difference of
    // 120 seconds passes and 121 fails. A ttl of 0 or below turns the check off, so even 100000
    // seconds pass.
    const Case cases[] = {{120, now + 121, 1}, {120, now - 121, 1}, {120, now + 120, 0}, {120, now - 120, 0},
                          {0, now + 100000, 0}, {-1, now - 100000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timestamp - now);
        policy_config.policy_auth_redirect_replay_ttl = c.ttl;
        qxtest::StderrCapture err;
        EXPECT_EQ(policy_auth_redirect_replay_ttl_check(c.timestamp), c.result);
        EXPECT_EQ(err.text(), c.result ? "Possibly replay attack for Authentication Redirect or the Authentication "
                                         "Portal time not equal the Policy Server time.\n"
                                       : "");
    }
    policy_config.policy_auth_redirect_replay_ttl = 120;
}

TEST(PolicyResponseThread, CountersStayExactUnderConcurrentFormulations)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100000;
    POLICY_STAT group_stats{};
    POLICY_GP group{};
    // All threads share this block as well as the engine's, so a lost update in either one shows
    // in the totals.
    group.stats = &group_stats;
    group_stats_enabled = 1;
    Counts before = Counts::of(policy_stats);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // `t` is captured by value because the loop changes it while earlier threads run. Each
        // thread has its own request; only the counters and the group are shared.
        threads.emplace_back([&, t] {
            policy_request req{};
            policy_request_init_event(&req, "squid30", 0, nullptr, "http://a/", nullptr, nullptr, HTTP_GET, 0, 0,
                                      nullptr, nullptr, nullptr, 0, nullptr, 0);
            // This test starts no logger, so the requests must not log anything.
            req.logmode = GROUP_LOG_NONE;
            req.group = &group;
            category_add_number(req.log_cats, 5);
            category_add_number(req.log_cats, 7);
            // Decisions alternate, and `t` shifts the start so that threads mix allows and denies.
            // As kPerThread is even, each thread makes 50000 of both, which gives 400000 allows
            // and 400000 denies in 800000 calls.
            for (int i = 0; i < kPerThread; i++)
                policy_response_formulate(&req, nullptr, (i + t) % 2 == 0 ? 1 : 2, nullptr);
            policy_request_free(&req);
        });
    }
    // The sums are exact only once every thread has ended, and the threads use the local group and
    // its block until then.
    for (std::thread &t : threads)
        t.join();
    const uint64_t total = static_cast<uint64_t>(kThreads) * kPerThread;
    Counts after = Counts::of(policy_stats);
    EXPECT_EQ(after.access - before.access, total);
    EXPECT_EQ(after.allowed - before.allowed, total / 2);
    EXPECT_EQ(after.denied - before.denied, total / 2);
    EXPECT_EQ(after.cat_access5 - before.cat_access5, total);
    EXPECT_EQ(after.cat_denied5 - before.cat_denied5, total / 2);
    EXPECT_EQ(after.http_req - before.http_req, total);
    EXPECT_EQ(after.url_len - before.url_len, total * 9);
    EXPECT_EQ(group_stats.requestsAccess, total);
    EXPECT_EQ(group_stats.requestsDenied, total / 2);
    group_stats_enabled = 0;
}

}  // namespace
