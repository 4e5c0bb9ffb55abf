// The external authentication program on copies of sh programs of the test tree: fields that
// would break the request line never reach a copy, a surplus answer left in a copy's pipe never
// decides a later check, dropping the remembered pairs sends the next check to the program, long
// names and passwords form one line, and a program that has ended is replaced.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth.h"
#include "config.h"
#include "fake_admin.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

size_t count_in(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

class AuthProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As in the worker: a copy that has gone must not end the process, and ended copies are
        // reaped by the system.
        old_pipe_ = signal(SIGPIPE, SIG_IGN);
        old_chld_ = signal(SIGCHLD, SIG_IGN);
    }
    void TearDown() override
    {
        stop();
        signal(SIGPIPE, old_pipe_);
        signal(SIGCHLD, old_chld_);
    }
    // Starts `children` copies of the auth program of the test tree with mode, or of `program`
    // with its arguments.
    std::string start(int children, const std::string &mode = "", const std::string &program = "",
                      int timeout = 2)
    {
        configuration *config = config_configuration_create();
        if (program.empty())
            config_configuration_add_line(config, "auth_program %s %s%s",
                                          qxtest::fixture_path("extprog_auth.sh").c_str(), log_.c_str(),
                                          mode.empty() ? "" : (" " + mode).c_str());
        else
            config_configuration_add_line(config, "auth_program %s", program.c_str());
        config_configuration_add_line(config, "auth_children %d", children);
        config_configuration_add_line(config, "auth_timeout %d", timeout);
        qxtest::StderrCapture err;
        EXPECT_EQ(auth_config_initialize(1, config, nullptr, nullptr), 0);
        config_configuration_free(config);
        started_ = true;
        return err.text();
    }
    void stop()
    {
        if (started_) {
            qxtest::StderrCapture err;
            auth_config_terminate(1, nullptr);
            started_ = false;
        }
    }
    std::vector<std::string> lines() const { return qxtest::split_lines(qxtest::read_file(log_)); }
    // auth_request with its log text.
    int check(const std::string &user, const std::string &password, std::string *log = nullptr)
    {
        qxtest::StderrCapture err;
        int rc = auth_request(user.c_str(), password.c_str());
        if (log != nullptr)
            *log = err.text();
        return rc;
    }

    qxtest::TempDir dir_;
    const std::string log_ = dir_.file("auth.log");
    bool started_ = false;
    void (*old_pipe_)(int) = SIG_DFL;
    void (*old_chld_)(int) = SIG_DFL;
};

TEST_F(AuthProgram, FieldsThatWouldBreakTheLineAreRefusedUnsent)
{
    std::string log = start(2);
    EXPECT_EQ(count_in(log, "Authentication Handler: Started\n"), 2u) << log;
    ASSERT_EQ(auth_program_configured(), 1);
    struct Case {
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {"bob", "x\nOK"}, {"bob", "x\rOK"}, {"bob\nOK", "secret"}, {"bo b", "secret"}, {"bob\r", "secret"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user + "/" + c.password);
        EXPECT_EQ(check(c.user, c.password), AUTH_FAILURE);
    }
    EXPECT_EQ(lines(), std::vector<std::string>{});
    // A blank inside the password is one line still.
    EXPECT_EQ(check("bob", "a secret"), AUTH_SUCCESS);
    EXPECT_EQ(lines(), std::vector<std::string>{"bob a secret"});
}

TEST_F(AuthProgram, ASurplusAnswerNeverAcceptsTheNextCheck)
{
    start(1, "stale");
    EXPECT_EQ(check("bob", "wrong"), AUTH_FAILURE);
    // The program now adds an "OK" nobody asked for.
    qxtest::write_file(log_ + ".go", "");
    ASSERT_TRUE(qxtest::wait_for_file(log_ + ".stale"));
    std::string log;
    EXPECT_EQ(check("bob", "wrong", &log), AUTH_FAILURE);
    // The copy out of step was replaced before it was asked; the new one refused.
    EXPECT_EQ(count_in(log, "Authentication Handler: Started\n"), 1u) << log;
    EXPECT_EQ(count_in(log, "Authentication Request: bob ERR\n"), 1u) << log;
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(AuthProgram, RememberedPairsAndLongLines)
{
    start(2);
    std::string log;
    EXPECT_EQ(check("bob", "secret", &log), AUTH_SUCCESS);
    EXPECT_EQ(count_in(log, "Authentication Request: bob OK\n"), 1u) << log;
    EXPECT_EQ(check("bob", "secret", &log), AUTH_SUCCESS);
    EXPECT_EQ(count_in(log, "Authentication Request (cached): bob OK\n"), 1u) << log;
    EXPECT_EQ(lines().size(), 1u);
    // Another password of the same user is not taken from the remembered pair.
    EXPECT_EQ(check("bob", "secreT"), AUTH_FAILURE);
    EXPECT_EQ(lines().size(), 2u);

    auth_cache_free();
    EXPECT_EQ(check("bob", "secret"), AUTH_SUCCESS);
    EXPECT_EQ(lines().size(), 3u);

    // 200 bytes of name and password: one request line, one answer.
    const std::string user(193, 'u');
    EXPECT_EQ(check(user, "secret"), AUTH_SUCCESS);
    ASSERT_EQ(lines().size(), 4u);
    EXPECT_EQ(lines().back(), user + " secret");
    const std::string password(300, 'p');
    EXPECT_EQ(check("bob", password), AUTH_FAILURE);
    EXPECT_EQ(lines().back(), "bob " + password);
}

TEST_F(AuthProgram, AProgramThatEndedIsReplacedAndTheCheckAnswered)
{
    start(1);
    EXPECT_EQ(check("bob", "secret"), AUTH_SUCCESS);
    auth_cache_free();
    // The copy's program ends: its answer pipe reaches end of file, which is no refusal.
    const std::vector<pid_t> copies = qxtest::child_pids(getpid());
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(kill(copies[0], SIGTERM), 0);
    ASSERT_TRUE(qxtest::wait_until([&] { return !qxtest::pid_alive(copies[0]); }));
    std::string log;
    EXPECT_EQ(check("bob", "secret", &log), AUTH_SUCCESS);
    EXPECT_EQ(count_in(log, "Authentication Handler: Started\n"), 1u) << log;
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(AuthProgram, ThreadsFindingEveryCopyBusyWaitForOneToBeReleased)
{
    // The one copy holds each answer until the gate exists.
    const std::string gate = dir_.file("gate");
    start(1, "", qxtest::fixture_path("extprog_answer.sh") + " " + log_ + " " + gate + " OK", 120);
    int first = -1;
    std::thread holder([&] { first = auth_request("ann", "one"); });
    ASSERT_TRUE(qxtest::wait_until([&] { return lines().size() == 1; }));
    int second = -1;
    std::thread waiter([&] { second = auth_request("bob", "two"); });
    qxtest::write_file(gate, "");
    holder.join();
    waiter.join();
    EXPECT_EQ(first, AUTH_SUCCESS);
    EXPECT_EQ(second, AUTH_SUCCESS);
    EXPECT_EQ(lines(), (std::vector<std::string>{"ann one", "bob two"}));
}

}  // namespace
