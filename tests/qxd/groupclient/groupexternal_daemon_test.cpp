// The external group program in the real qxd: a sh program of the test tree answers for the
// clients of a second group Staff (whose policy denies everything); answers cached by address
// and by user name, the dump, the prefix token, copies that hang (time-outs, restarts, the
// request passed on) and copies that end after one answer (restarted, nothing left behind).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "module_dump.h"
#include "policy_fixture.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

// Copies a program of tests/fixtures into the root's bin/ as `name`, mode 0755: the worker's
// user may not reach the source tree.
void install_program(PolicyFixture &f, const std::string &fixture, const std::string &name)
{
    const std::string target = f.root.bin() + "/" + name;
    std::filesystem::copy_file(qxtest::fixture_path(fixture), target,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
}

// Children of parent in state Z.
std::vector<pid_t> zombie_children(pid_t parent)
{
    std::vector<pid_t> out;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return out;
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::string stat = qxtest::read_file("/proc/" + std::string(entry->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state == 'Z')
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    return out;
}

// The targets of the descriptors of pid that are sockets.
std::vector<std::string> socket_fds(pid_t pid)
{
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code link_ec;
        std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (target.rfind("socket:", 0) == 0)
            out.push_back(entry.path().filename().string() + "->" + target);
    }
    return out;
}

class GroupexternalDaemon : public qxtest::PolicyDaemonTest {
protected:
    // The group program runs with `mode` ("", "slow" or "once") after its log file.
    ::testing::AssertionResult start(const std::string &mode, const std::string &extra = "")
    {
        PolicyFixtureOptions options;
        // Idle has no policy in force: its entries are passed over as if expired.
        options.extra_rows = {{"groups", {"Staff|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N",
                                          "Idle|3|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
                              {"grouppolicy", {"12|StaffPolicy|\\N|\\N|\\N||1|2|\\N|0"}},
                              {"timesegment", {"00:00:00|0|2|12|101"}}};
        options.extra_conf = "groupclient_lookup_order groupexternal\ngroupexternal_children 2\n" + extra +
                             "groupexternal_program {R}/bin/grp.sh {R}/logs/grp.log" +
                             (mode.empty() ? "" : " " + mode) + "\n";
        return start_fixture(std::move(options), "QXP accepting squid30 connections on port ",
                             [](PolicyFixture &f) { install_program(f, "extprog_group.sh", "grp.sh"); });
    }
    std::string ask(const std::string &user, const std::string &addr) const
    {
        return f_->tcp_lines(f_->p25, "http://a.test/ " + addr + "/- " + user + " GET\n", 1);
    }
    ::testing::AssertionResult is_default(const std::string &user, const std::string &addr) const
    {
        std::string reply = ask(user, addr);
        if (reply == "http://a.test/\n")
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << user << "@" << addr << ": '" << reply
                                             << "' is not the echo of the default group";
    }
    // A Staff deny for the client address with `logged` as the logged user name.
    ::testing::AssertionResult is_staff(const std::string &user, const std::string &addr,
                                        const std::string &logged) const
    {
        std::string reply = ask(user, addr);
        if (reply.find("groupname=Staff&policyname=StaffPolicy") != std::string::npos &&
            reply.find("&username=" + logged + "&") != std::string::npos &&
            reply.find("userip=" + addr + "&") != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << user << "@" << addr << ": '" << reply << "' is no Staff deny for "
                                             << logged;
    }
    std::vector<std::string> program_lines() const
    {
        return qxtest::split_lines(qxtest::read_file(f_->root.file("logs/grp.log")));
    }
    size_t count(const char *log, const std::string &text) const { return qxtest::count_text(f_->root.log(log), text); }
    // The logs are written behind the replies.
    bool logged(const char *log, const std::string &text, size_t n) const
    {
        return qxtest::wait_for_count(f_->root.log(log), text, n);
    }
    std::string dump_block() const
    {
        return qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "groupclient", "# Module Dump ");
    }
};

TEST_F(GroupexternalDaemon, AnswersAreCachedByAddressOrByUserName)
{
    ASSERT_TRUE(start(""));
    const std::string root = f_->root.path();
    EXPECT_TRUE(logged("message", "Group External Helper Handler: Started\n", 2)) << f_->root.collect();

    EXPECT_TRUE(is_staff("-", "10.9.0.1", "%2d"));
    EXPECT_EQ(program_lines(), std::vector<std::string>{"10.9.0.1 - - 127.0.0.1"});
    EXPECT_TRUE(logged("message", "Group External: Assigned ip/username/requestedusername 10.9.0.1/-/- to group Staff "
                                  "with cachetype ip\n", 1));
    // Cached by address: the program is not asked again, nothing more is logged.
    EXPECT_TRUE(is_staff("-", "10.9.0.1", "%2d"));
    EXPECT_EQ(program_lines().size(), 1u);

    // Cached by user name: the same user from another address is not asked about.
    EXPECT_TRUE(is_staff("u1", "10.8.0.1", "zed"));
    EXPECT_TRUE(logged("message", "Group External: Assigned ip/username/requestedusername 10.8.0.1/zed/u1 to group Staff "
                                  "with cachetype user\n", 1));
    // The cached answer for 10.9.0.1 logged nothing.
    EXPECT_EQ(count("message", "Group External: Assigned"), 2u);
    EXPECT_TRUE(is_staff("u1", "10.8.0.2", "zed"));
    EXPECT_EQ(program_lines().size(), 2u);
    // Refusals pass the request on to the default group.
    EXPECT_TRUE(is_default("u2", "10.8.0.1"));
    EXPECT_TRUE(is_default("-", "10.8.0.5"));
    EXPECT_EQ(program_lines(), (std::vector<std::string>{"10.9.0.1 - - 127.0.0.1", "10.8.0.1 u1 - 127.0.0.1",
                                                          "10.8.0.1 u2 - 127.0.0.1", "10.8.0.5 - - 127.0.0.1"}));

    EXPECT_EQ(dump_block(), "groupclient_dynamic_clients 0\ngroupclient_lookup_order groupexternal\n"
                            "groupexternal_children 2\ngroupexternal_retry 2\ngroupexternal_program " +
                                root + "/bin/grp.sh " + root +
                                "/logs/grp.log\ngroupexternal_cache_ttl 600\ngroupexternal_respawn 1\n"
                                "groupexternal_timeout 2000\n");

    // Any token with the same first nine characters selects the module; a reload keeps the copies
    // and starts with an empty cache.
    const std::string conf = f_->root.file("etc/qxd.conf");
    qxtest::write_file(conf, "groupclient_lookup_order groupexternalXYZ\n" + qxtest::read_file(conf));
    const size_t loads = f_->root.loads_ended();
    ASSERT_TRUE(f_->proc.signal(SIGUSR2));
    ASSERT_TRUE(qxtest::wait_until([&] { return f_->root.loads_ended() > loads; }));
    EXPECT_EQ(count("error", "Unknown groupclient_lookup_order value"), 0u);
    EXPECT_EQ(count("error", "Error loading configuration"), 0u) << f_->root.collect();
    EXPECT_NE(dump_block().find("groupclient_lookup_order groupexternal\n"), std::string::npos) << dump_block();
    EXPECT_TRUE(is_staff("-", "10.9.0.1", "%2d"));
    EXPECT_EQ(program_lines().size(), 5u);
    EXPECT_TRUE(logged("message", "Group External: Assigned ip/username/requestedusername 10.9.0.1/-/-", 2));
    EXPECT_EQ(count("message", "Group External Helper Handler: Started\n"), 2u);

    ASSERT_TRUE(f_->stop());
    EXPECT_EQ(count("message", "Group External Helper service stopping...\n"), 1u);
    EXPECT_EQ(count("message", "Group External Helper service stopped successfully.\n"), 1u);
}

// An answer cached by user name goes to that user alone: the address entry of the others who
// used the address, passed over (its group Idle has no policy), keeps its group and name.
TEST_F(GroupexternalDaemon, AnAnswerCachedByNameIsNotGivenToOthersOfTheAddress)
{
    ASSERT_TRUE(start(""));
    EXPECT_TRUE(is_default("-", "10.7.0.1"));
    EXPECT_TRUE(is_staff("admin", "10.7.0.1", "admin"));
    EXPECT_TRUE(logged("message", "Group External: Assigned ip/username/requestedusername 10.7.0.1/admin/admin to "
                                  "group Staff with cachetype user\n", 1))
        << f_->root.collect();
    EXPECT_TRUE(is_default("-", "10.7.0.1"));
    EXPECT_TRUE(is_default("guest2", "10.7.0.1"));
    // admin's answer is found under the name, the others' entry passed over each time.
    EXPECT_TRUE(is_staff("admin", "10.7.0.1", "admin"));
    EXPECT_EQ(program_lines(), (std::vector<std::string>{"10.7.0.1 - - 127.0.0.1", "10.7.0.1 admin - 127.0.0.1",
                                                          "10.7.0.1 - - 127.0.0.1", "10.7.0.1 guest2 - 127.0.0.1"}));
}

TEST_F(GroupexternalDaemon, ACopyThatHangsIsRestartedAndTheRequestPassedOn)
{
    ASSERT_TRUE(start("slow", "groupexternal_timeout 500\n"));
    const pid_t worker = f_->proc.pid();
    std::vector<pid_t> before = qxtest::child_pids(worker);
    ASSERT_EQ(before.size(), 2u);

    EXPECT_TRUE(is_default("-", "10.9.0.1"));
    EXPECT_TRUE(logged("error", "Group External Lookup: 10.9.0.1:- ERR reading from external app, timeout at 500\n", 3))
        << f_->root.collect();
    EXPECT_TRUE(logged("message", "Group External Helper Handler: Started\n", 5));
    std::vector<pid_t> after = qxtest::child_pids(worker);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](pid_t pid) {
        return std::find(before.begin(), before.end(), pid) == before.end();
    })) << "no new copy";
}

TEST_F(GroupexternalDaemon, CopiesThatEndAreRestartedAndLeaveNothingBehind)
{
    // A copy started for a request answers it only once its shell is up: on a busy machine that
    // takes longer than the default time limit, which this test is not about.
    ASSERT_TRUE(start("once", "groupexternal_timeout " + std::to_string(qxtest::kEventWait * 1000) + "\n"));
    const pid_t worker = f_->proc.pid();
    // Each copy answers once and ends: every later request finds the ended copy first, restarts
    // it and is answered by the new one.
    for (int i = 1; i <= 21; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(is_staff("-", "10.9.1." + std::to_string(i), "%2d")) << f_->root.collect();
    }
    EXPECT_TRUE(logged("message", "Group External Helper Handler: Started\n", 22));
    EXPECT_EQ(program_lines().size(), 21u);

    EXPECT_EQ(zombie_children(worker), std::vector<pid_t>{});
    const std::vector<pid_t> copies = qxtest::child_pids(worker);
    EXPECT_FALSE(copies.empty());
    for (pid_t pid : copies) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(socket_fds(pid), std::vector<std::string>{});
        // The worker ignores SIGPIPE and SIGCHLD and blocks some signals in its threads; a copy
        // starts with none of that.
        EXPECT_EQ(qxtest::proc_status_field(pid, "SigIgn"), "0000000000000000");
        EXPECT_EQ(qxtest::proc_status_field(pid, "SigBlk"), "0000000000000000");
    }
}

}  // namespace
