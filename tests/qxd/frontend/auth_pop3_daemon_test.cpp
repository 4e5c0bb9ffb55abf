// POP3 logins checked by the external authentication program in the real qxd: a sh program of
// the test tree accepts the password "secret" (bob has no local account); accepted pairs are
// remembered, refusals reach the program every time, a program that never answers refuses after
// each copy was tried, and without a program the local accounts decide.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "module_dump.h"
#include "policy_fixture.h"
#include "pop3_client.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

class AuthPop3Daemon : public qxtest::PolicyDaemonTest {
protected:
    // program: "" for none, else the mode after the log file ("-" for none).
    ::testing::AssertionResult start(const std::string &program)
    {
        PolicyFixtureOptions options;
        options.pop3 = true;
        if (!program.empty())
            options.extra_conf = "auth_program {R}/bin/auth.sh {R}/logs/auth.log" +
                                 (program == "-" ? std::string() : " " + program) + "\nauth_children 2\n";
        return start_fixture(std::move(options), "QXP accepting pop3 connections on port ", [](PolicyFixture &f) {
            const std::string target = f.root.bin() + "/auth.sh";
            std::filesystem::copy_file(qxtest::fixture_path("extprog_auth.sh"), target,
                                       std::filesystem::copy_options::overwrite_existing);
            chmod(target.c_str(), 0755);
        });
    }
    std::string login(const std::string &name, const std::string &password)
    {
        return qxtest::pop3_login(f_->pp, name, password, scratch_);
    }
    static std::string accepted() { return "welcome=+OK POP3 server ready user=+OK pass=+OK"; }
    static std::string refused() { return "welcome=+OK POP3 server ready user=+OK pass=ERR -ERR permission denied"; }
    std::vector<std::string> program_lines() const
    {
        return qxtest::split_lines(qxtest::read_file(f_->root.file("logs/auth.log")));
    }
    size_t count(const char *log, const std::string &text) const { return qxtest::count_text(f_->root.log(log), text); }
    // The logs are written behind the replies.
    bool logged(const char *log, const std::string &text, size_t n) const
    {
        return qxtest::wait_for_count(f_->root.log(log), text, n);
    }
    std::string dump_block() const
    {
        return qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "auth");
    }

    qxtest::TempDir scratch_;
};

TEST_F(AuthPop3Daemon, TheProgramDecidesAndAcceptedPairsAreRemembered)
{
    ASSERT_TRUE(start("-")) << (f_ ? f_->root.collect() : "");
    const std::string root = f_->root.path();
    EXPECT_TRUE(logged("message", "Authentication Handler: Started\n", 2));

    EXPECT_EQ(login("bob", "secret"), accepted());
    EXPECT_TRUE(logged("message", "Authentication Request: bob OK\n", 1));
    EXPECT_EQ(program_lines(), std::vector<std::string>{"bob secret"});
    // Remembered: the program is not asked again.
    EXPECT_EQ(login("bob", "secret"), accepted());
    EXPECT_TRUE(logged("message", "Authentication Request (cached): bob OK\n", 1));
    EXPECT_EQ(program_lines().size(), 1u);
    // Refusals are never remembered.
    EXPECT_EQ(login("bob", "wrong"), refused());
    EXPECT_EQ(login("bob", "wrong"), refused());
    EXPECT_TRUE(logged("error", "Authentication Request: bob ERR\n", 2));
    EXPECT_EQ(program_lines(), (std::vector<std::string>{"bob secret", "bob wrong", "bob wrong"}));

    EXPECT_EQ(dump_block(), "auth_children 2\nauth_timeout 2\nauth_program " + root + "/bin/auth.sh " + root +
                                "/logs/auth.log\nauth_cache_ttl 168400\nauth_respawn 1\n");
    ASSERT_TRUE(f_->stop());
    EXPECT_EQ(count("message", "Authentication service stopped successfully.\n"), 1u);
    // The password reached the program only; the daemon's logs never show it.
    EXPECT_EQ(qxtest::read_file(f_->root.log("message")).find("secret"), std::string::npos);
    EXPECT_EQ(qxtest::read_file(f_->root.log("error")).find("secret"), std::string::npos);
}

TEST_F(AuthPop3Daemon, AProgramThatNeverAnswersRefusesAfterEachCopyWasTried)
{
    ASSERT_TRUE(start("mute")) << (f_ ? f_->root.collect() : "");
    EXPECT_EQ(login("bob", "secret"), refused());
    // Each copy waited auth_timeout, was restarted, and the check gave up.
    EXPECT_EQ(program_lines(), (std::vector<std::string>{"bob secret", "bob secret"}));
    EXPECT_TRUE(logged("message", "Authentication Handler: Started\n", 4)) << f_->root.collect();
    EXPECT_EQ(count("message", "Authentication Request: bob OK\n"), 0u);
}

TEST_F(AuthPop3Daemon, WithoutAProgramTheLocalAccountsDecide)
{
    ASSERT_TRUE(start("")) << (f_ ? f_->root.collect() : "");
    EXPECT_TRUE(logged("message", "Authentication Disabled: no auth_program or auth_children is set to zero\n", 1));
    EXPECT_EQ(dump_block(), "auth_children 5\nauth_timeout 2\nauth_program \nauth_cache_ttl 168400\nauth_respawn 1\n");
    EXPECT_EQ(login("bob", "secret"), refused());
    EXPECT_TRUE(qxtest::wait_for_text(f_->root.log("message"), "User Login Failure: user bob does not exist\n"));
}

}  // namespace
