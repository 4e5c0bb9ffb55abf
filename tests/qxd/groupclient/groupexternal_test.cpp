// The external group program module on a policy object fed row by row, with copies of a sh
// program of the test tree that gives a fixed answer: how answers are read and cached, names
// that would break the request line, and a lookup that finds every copy busy.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../policy/policy_rows.h"
#include "category.h"
#include "config.h"
#include "configmanager.h"
#include "fake_admin.h"
#include "groupclient_client.h"
#include "groupexternal.h"
#include "process.h"
#include "qxtest.h"
#include "qxtime.h"

namespace {

constexpr time_t kNow = 1704585600;

size_t count_in(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

// Groups Default (the default group) and Staff, both with a policy in force all week.
class Groups : public qxtest::PolicyObject {
public:
    Groups()
    {
        groups({"Default|1|\\N|1|\\N|\\N|8", "Staff|2|\\N|0|\\N|\\N|8"});
        policies({"10|DefaultPolicy|\\N|\\N|\\N||1|1|\\N|0", "12|StaffPolicy|\\N|\\N|\\N||1|2|\\N|0"});
        qxtest::feed_segments(*this, {"00:00:00|0|1|10|100", "00:00:00|0|2|12|101"});
        def = group_lookup_groupname("Default", &policy);
        staff = group_lookup_groupname("Staff", &policy);
    }
    POLICY_GP *def = nullptr;
    POLICY_GP *staff = nullptr;
};

struct Request {
    Request(const char *user, const char *addr)
    {
        req.policy_cats = category_new();
        req.request_username = strdup(user);
        req.request_username_free = 1;
        req.log_username = "-";
        qxnet_aton(addr, &req.request_ipaddr);
        qxnet_aton("127.0.0.1", &req.request_context_ipaddr);
    }
    ~Request()
    {
        free(req.request_username);
        category_free(req.policy_cats);
    }
    policy_request req{};
};

class GroupexternalModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_pipe_ = signal(SIGPIPE, SIG_IGN);
        old_chld_ = signal(SIGCHLD, SIG_IGN);
        saved_time_ = current_time.load();
        current_time.store(kNow);
        ASSERT_EQ(configmanager_set(&groups_.policy), nullptr);
        module_ = groupexternal_module_init();
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override
    {
        stop();
        groupclient_module_free(module_);
        configmanager_set(nullptr);
        current_time.store(saved_time_);
        signal(SIGPIPE, old_pipe_);
        signal(SIGCHLD, old_chld_);
    }
    // Copies of extprog_answer.sh giving `answer` (after `gate` exists, "-" for no wait).
    std::string start(const std::string &answer, int children = 2, const std::string &gate = "-")
    {
        configuration *config = config_configuration_create();
        config_configuration_add_line(config, "groupexternal_program %s %s %s %s",
                                      qxtest::fixture_path("extprog_answer.sh").c_str(), log_.c_str(), gate.c_str(),
                                      answer.c_str());
        config_configuration_add_line(config, "groupexternal_children %d", children);
        qxtest::StderrCapture err;
        // Without an administration server the request-server download fails after the copies
        // started; that failure is not what is tested.
        groupexternal_config_initialize(module_, 1, config, &groups_.policy, nullptr);
        config_configuration_free(config);
        started_ = true;
        return err.text();
    }
    void stop()
    {
        if (started_) {
            qxtest::StderrCapture err;
            groupexternal_config_terminate(module_, 1, nullptr);
            started_ = false;
        }
    }
    // One lookup as a request thread makes it, under the policy read lock; the log into *log.
    int lookup(Request &r, std::string *log = nullptr)
    {
        qxtest::StderrCapture err;
        QuorvexPolicy *policy = configmanager_policy_readlock();
        EXPECT_EQ(policy, &groups_.policy);
        int rc = groupexternal_lookup(module_, &r.req, policy);
        configmanager_policy_readunlock(policy);
        if (log != nullptr)
            *log = err.text();
        return rc;
    }
    std::vector<std::string> lines() const { return qxtest::split_lines(qxtest::read_file(log_)); }
    groupclient *cached(const char *user, const char *addr)
    {
        Request r(user, addr);
        return groupexternal_cache_lookup(module_, &r.req);
    }

    Groups groups_;
    groupclient_module *module_ = nullptr;
    qxtest::TempDir dir_;
    const std::string log_ = dir_.file("grp.log");
    bool started_ = false;
    time_t saved_time_ = 0;
    void (*old_pipe_)(int) = SIG_DFL;
    void (*old_chld_)(int) = SIG_DFL;
};

TEST_F(GroupexternalModule, AnswersAreReadAndCached)
{
    struct Case {
        const char *answer;
        int result;
        const char *group;    // of the request and the cache entry; null for none
        const char *by_user;  // the user name the entry is found under, null when cached by address
        time_t ttl;           // seconds from now
        const char *user;     // the entry's user name
        const char *line;     // an error-log line, or null
    };
    const Case cases[] = {
        {"OK", GROUPCLIENT_ALLOW, "Default", nullptr, 600, "alice", nullptr},
        {"OKAY group=Staff", GROUPCLIENT_ALLOW, "Staff", nullptr, 600, "alice", nullptr},
        {"ok group=Staff", GROUPCLIENT_CONTINUE, nullptr, nullptr, 0, nullptr, nullptr},
        {"ERR group=Staff", GROUPCLIENT_CONTINUE, nullptr, nullptr, 0, nullptr, nullptr},
        {"OK group=Staff cacheby=user", GROUPCLIENT_ALLOW, "Staff", nullptr, 600, "alice",
         "groupexternal_lookup: couldnt parse 'cacheby=user' in external response\n"},
        {"OK cachettl=0", GROUPCLIENT_ALLOW, "Default", nullptr, 600, "alice",
         "groupexternal_lookup: couldnt parse (or invalid) 'cachettl=0' in external response\n"},
        {"OK cachettl=x5 group=Staff", GROUPCLIENT_ALLOW, "Staff", nullptr, 600, "alice",
         "groupexternal_lookup: couldnt parse (or invalid) 'cachettl=x5' in external response\n"},
        {"OK group=Nosuch", GROUPCLIENT_ALLOW, "Default", nullptr, 600, "alice", nullptr},
        {"OK user=zed group=Staff cacheby=username cachettl=30", GROUPCLIENT_ALLOW, "Staff", "alice", 30, "zed",
         nullptr},
        {"OK cacheby=ip user=zed", GROUPCLIENT_ALLOW, "Default", nullptr, 600, "zed", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        start(c.answer);
        // A fresh cache per case: the module's tables go with its generation.
        groupexternal_cache_free(module_->servers.data);
        module_->servers.data = nullptr;
        Request r("alice", "10.9.0.1");
        std::string log;
        EXPECT_EQ(lookup(r, &log), c.result) << log;
        EXPECT_EQ(lines().back(), "10.9.0.1 alice - 127.0.0.1");
        if (c.line != nullptr) {
            EXPECT_EQ(count_in(log, c.line), 1u) << log;
        }
        if (c.group == nullptr) {
            EXPECT_EQ(r.req.group, nullptr);
            EXPECT_EQ(r.req.grouppolicy, nullptr);
            EXPECT_EQ(cached("alice", "10.9.0.1"), nullptr);
        } else {
            ASSERT_NE(r.req.group, nullptr);
            EXPECT_STREQ(r.req.group->groupname, c.group);
            EXPECT_STREQ(r.req.log_username, c.user);
            groupclient *entry = cached("alice", "10.9.0.1");
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->ttl, kNow + c.ttl);
            EXPECT_STREQ(entry->username, c.user);
            // Another user from the same address finds an address entry only.
            EXPECT_EQ(cached("bob", "10.9.0.1") != nullptr, c.by_user == nullptr);
            // The next request finds the entry without asking the program.
            const size_t asked = lines().size();
            Request again("alice", "10.9.0.1");
            EXPECT_EQ(lookup(again), GROUPCLIENT_ALLOW);
            EXPECT_EQ(lines().size(), asked);
        }
        stop();
    }
}

// An answer refreshes only the entry under its own key (the requested name for cacheby=username,
// the address otherwise), and the request is decided by that entry, never by another user's entry
// reached through the other key.
TEST_F(GroupexternalModule, AnAnswerGoesOnlyToTheEntryOfItsOwnKey)
{
    struct Step {
        const char *user;
        const char *answer;  // the program's answer; null: decided from the cache without asking
        int advance;         // seconds the clock moves on before the request
        const char *group;   // of the request
        const char *logged;  // the request's logged user name
    };
    struct Scenario {
        const char *what;
        std::vector<Step> steps;
    };
    const Scenario scenarios[] = {
        {"a name answer leaves the expired address entry of the address's other users alone",
         {{"-", "OK group=Default cachettl=10", 0, "Default", "-"},
          {"admin", "OK user=admin group=Staff cacheby=username", 20, "Staff", "admin"},
          {"admin", nullptr, 0, "Staff", "admin"},
          {"guest2", "OK group=Default cachettl=10", 0, "Default", "guest2"},
          {"-", nullptr, 0, "Default", "guest2"}}},
        {"an address answer leaves the expired name entry alone",
         {{"bob", "OK group=Staff cacheby=username cachettl=10", 0, "Staff", "bob"},
          {"bob", "OK group=Default", 20, "Default", "bob"},
          {"-", nullptr, 0, "Default", "bob"}}},
        {"a name answer for no user is not decided by another user's expired address entry",
         {{"admin", "OK group=Staff cachettl=10", 0, "Staff", "admin"},
          {"-", "OK group=Default cacheby=username", 20, "Default", "-"}}},
    };
    for (const Scenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        groupexternal_cache_free(module_->servers.data);
        module_->servers.data = nullptr;
        current_time.store(kNow);
        int i = 0;
        for (const Step &step : scenario.steps) {
            SCOPED_TRACE(++i);
            current_time.fetch_add(step.advance);
            if (step.answer != nullptr)
                start(step.answer);
            const size_t asked = lines().size();
            Request r(step.user, "10.9.0.1");
            std::string log;
            EXPECT_EQ(lookup(r, &log), GROUPCLIENT_ALLOW) << log;
            EXPECT_EQ(lines().size(), asked + (step.answer != nullptr ? 1 : 0));
            ASSERT_NE(r.req.group, nullptr);
            EXPECT_STREQ(r.req.group->groupname, step.group);
            EXPECT_STREQ(r.req.log_username, step.logged);
            stop();
        }
    }
}

// A request thread that moves the cached client's group to a time segment without a policy
// between the validity check and the use: the request passes on instead of carrying no policy.
TEST_F(GroupexternalModule, AGroupLosingItsPolicyDuringACacheHitPassesTheRequestOn)
{
    start("OK group=Staff");
    Request first("-", "10.9.0.1");
    ASSERT_EQ(lookup(first), GROUPCLIENT_ALLOW);
    // No copies from here on: a request that finds no valid entry passes on at once.
    stop();
    POLICY_TP *in_force = groups_.staff->active_grouppolicy.load();
    ASSERT_NE(in_force, nullptr);

    // Short spells without a policy between long ones with it: most lookups find the entry valid,
    // and now and then the switch falls between the check and the use.
    std::atomic<bool> done{false};
    std::thread segments([&] {
        while (!done.load(std::memory_order_relaxed)) {
            groups_.staff->active_grouppolicy.store(nullptr);
            for (int i = 0; i < 20; i++)
                (void)done.load(std::memory_order_relaxed);
            groups_.staff->active_grouppolicy.store(in_force);
            for (int i = 0; i < 500; i++)
                (void)done.load(std::memory_order_relaxed);
        }
    });
    int allowed = 0;
    int without_policy = 0;
    int caught = 0;
    // Rounds until a few switches fell between check and use (each would have been a request
    // without a policy), or 3 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (caught < 5 && std::chrono::steady_clock::now() < deadline) {
        int passed = 0;
        qxtest::StderrCapture err;
        QuorvexPolicy *policy = configmanager_policy_readlock();
        for (int i = 0; i < 2000; i++) {
            Request r("-", "10.9.0.1");
            int rc = groupexternal_lookup(module_, &r.req, policy);
            if (rc == GROUPCLIENT_ALLOW && r.req.grouppolicy == nullptr)
                without_policy++;
            else if (rc == GROUPCLIENT_ALLOW)
                allowed++;
            else
                passed++;
        }
        configmanager_policy_readunlock(policy);
        // A request that found the entry invalid asked for a copy (three lines each); the others
        // passed on saw the switch after the check.
        caught += passed - static_cast<int>(count_in(err.text(), "No children free.")) / 3;
    }
    done = true;
    segments.join();
    groups_.staff->active_grouppolicy.store(in_force);
    EXPECT_EQ(without_policy, 0);
    EXPECT_GT(allowed, 0);
    RecordProperty("switches_between_check_and_use", caught);
}

TEST_F(GroupexternalModule, NamesThatWouldBreakTheLineAreSentAsNone)
{
    start("OK group=Staff");
    const char *names[] = {"a b", "a\nOK", "a\r", "a\tb", "", "-"};
    int i = 0;
    for (const char *name : names) {
        SCOPED_TRACE(i);
        const std::string addr = "10.9.0." + std::to_string(++i);
        Request r(name, addr.c_str());
        EXPECT_EQ(lookup(r), GROUPCLIENT_ALLOW);
        EXPECT_EQ(lines().back(), addr + " - - 127.0.0.1");
        EXPECT_EQ(lines().size(), static_cast<size_t>(i));
    }
}

TEST_F(GroupexternalModule, ThreadsFindingEveryCopyBusyMakeEachAttemptWithoutWaiting)
{
    // The one copy waits for the gate before it answers, so the first lookup holds it.
    const std::string gate = dir_.file("gate");
    start("OK group=Staff", 1, gate);
    int first_rc = -1;
    std::thread first([&] {
        Request r("-", "10.9.0.1");
        QuorvexPolicy *policy = configmanager_policy_readlock();
        first_rc = groupexternal_lookup(module_, &r.req, policy);
        configmanager_policy_readunlock(policy);
    });
    ASSERT_TRUE(qxtest::wait_until([&] { return lines().size() == 1; }));
    Request r("-", "10.9.0.2");
    std::string log;
    EXPECT_EQ(lookup(r, &log), GROUPCLIENT_CONTINUE);
    EXPECT_EQ(count_in(log, "groupexternal_children not high enough for load.  No children free.\n"), 3u) << log;
    EXPECT_EQ(r.req.group, nullptr);
    qxtest::write_file(gate, "");
    first.join();
    EXPECT_EQ(first_rc, GROUPCLIENT_ALLOW);
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(GroupexternalModule, AProgramThatCannotRunIsReportedAndNeverAnswers)
{
    configuration *config = config_configuration_create();
    config_configuration_add_line(config, "groupexternal_program %s/missing %s", dir_.path().c_str(), log_.c_str());
    config_configuration_add_line(config, "groupexternal_children 2");
    std::string text;
    {
        qxtest::StderrCapture err;
        groupexternal_config_initialize(module_, 1, config, &groups_.policy, nullptr);
        text = err.text();
    }
    started_ = true;
    config_configuration_free(config);
    EXPECT_EQ(count_in(text, "Group External Helper Handler: Error starting program\n"), 2u) << text;
    EXPECT_EQ(count_in(text, "Group External Helper Handler: Started\n"), 0u) << text;
    // Each attempt finds its copy gone and starts it again, in vain.
    Request r("-", "10.9.0.1");
    std::string log;
    EXPECT_EQ(lookup(r, &log), GROUPCLIENT_CONTINUE);
    EXPECT_EQ(count_in(log, "Group External Helper Handler: Error starting program\n"), 3u) << log;
    EXPECT_EQ(r.req.group, nullptr);
}

TEST_F(GroupexternalModule, WithoutAProgramNoCopyIsAsked)
{
    configuration *config = config_configuration_create();
    qxtest::StderrCapture err;
    groupexternal_config_initialize(module_, 1, config, &groups_.policy, nullptr);
    config_configuration_free(config);
    std::string text = err.text();
    EXPECT_EQ(count_in(text, "Group External Helper Disabled: no groupexternal_program or groupexternal_children is "
                             "set to zero\n"),
              1u)
        << text;
    char *dump = groupexternal_config_dump(module_, nullptr, nullptr);
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump, "groupexternal_children 5\ngroupexternal_retry 2\ngroupexternal_program \n"
                       "groupexternal_cache_ttl 600\ngroupexternal_respawn 1\ngroupexternal_timeout 2000\n");
    free(dump);
    Request r("-", "10.9.0.1");
    std::string log;
    EXPECT_EQ(lookup(r, &log), GROUPCLIENT_CONTINUE);
    EXPECT_EQ(count_in(log, "No children free."), 3u) << log;
}

}  // namespace
