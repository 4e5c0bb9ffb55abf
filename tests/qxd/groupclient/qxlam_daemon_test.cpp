// Logged-in users in the real qxd: the file read at start-up identifies its users (group Staff,
// whose policy denies everything, against the default group, which denies nothing), rejected
// lines are logged and dropped from the rewritten file, expired users are saved away by the
// periodic save, and entries follow their group by name across reloads.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "groupclient_start.h"
#include "module_dump.h"
#include "policy_fixture.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

const char *const kStaffGroup = "Staff|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N";
const char *const kStaffPolicy = "12|StaffPolicy|\\N|\\N|\\N||1|2|\\N|0";
const char *const kStaffSegment = "00:00:00|0|2|12|101";
const char *const kQxlamConf = "groupclient_lookup_order qxlam\nqxlam_file ../var/lib/qxd/qxlam.dat\n";

class QxlamDaemon : public qxtest::PolicyDaemonTest {
protected:
    // Fixture F with Staff (id 2) and "Staff Room" (id 4), both with policies that allow nothing,
    // and the logged-in users file holding `file` before the start.
    ::testing::AssertionResult start(const std::string &conf, const std::string &file)
    {
        return start(conf, [file] { return file; });
    }
    // The same with the file's text made just before the start (for expiry times).
    ::testing::AssertionResult start(const std::string &conf, const std::function<std::string()> &file)
    {
        PolicyFixtureOptions options;
        options.extra_rows = {{"groups", {kStaffGroup, "Staff Room|4|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
                              {"grouppolicy", {kStaffPolicy, "13|RoomPolicy|\\N|\\N|\\N||1|4|\\N|0"}},
                              {"timesegment", {kStaffSegment, "00:00:00|0|4|13|102"}}};
        options.extra_conf = conf;
        return start_fixture(std::move(options), "QXP accepting squid30 connections on port ",
                             [&](PolicyFixture &f) {
                                 std::filesystem::create_directories(f.root.file(file_dir_));
                                 qxtest::write_file(f.root.file(file_dir_ + "/qxlam.dat"), file());
                                 // The worker may run as "nobody", which must be able to replace it.
                                 if (geteuid() == 0) {
                                     EXPECT_EQ(chown(f.root.file(file_dir_ + "/qxlam.dat").c_str(), 65534, 65534), 0);
                                 }
                                 if (lock_dir_)
                                     lock(f.root.file(file_dir_));
                             });
    }
    std::string file() const { return qxtest::read_file(f_->root.file(file_dir_ + "/qxlam.dat")); }
    std::string ask(const std::string &addr) const
    {
        return f_->tcp_lines(f_->p25, "http://a.test/ " + addr + "/- - GET\n", 1);
    }
    // "Default" (the echo), "Staff" or "Staff Room" with the user name the deny shows, or the reply.
    std::string group_of(const std::string &addr) const
    {
        const std::string reply = ask(addr);
        if (reply == "http://a.test/\n")
            return "Default";
        std::string prefix = f_->deny("squid25", 0, 0, "", "");
        prefix = prefix.substr(0, prefix.find('?') + 1) + "dpid=";
        if (reply.rfind(prefix, 0) != 0 || reply.find("userip=" + addr + "&") == std::string::npos)
            return reply;
        size_t user = reply.find("&username=");
        std::string name = user == std::string::npos ? "?" : reply.substr(user + 10, reply.find('&', user + 1) - user - 10);
        if (reply.find("groupname=Staff&policyname=StaffPolicy") != std::string::npos)
            return "Staff " + name;
        if (reply.find("groupname=Staff+Room&policyname=RoomPolicy") != std::string::npos)
            return "Staff Room " + name;
        return reply;
    }
    size_t count(const char *log, const std::string &text) const { return qxtest::count_text(f_->root.log(log), text); }
    std::string logs() const
    {
        return qxtest::read_file(f_->root.log("message")) + qxtest::read_file(f_->root.log("error"));
    }
    // Serves the fixture's rows with the items of `changes` replaced (an empty text removes one)
    // and reloads; true when the load ended.
    bool reload_with_rows(const std::map<std::string, std::string> &changes) const
    {
        std::map<std::string, std::vector<std::string>> rows = f_->rows();
        for (auto &[api, list] : rows) {
            std::vector<std::string> changed;
            for (const std::string &row : list) {
                auto change = changes.find(row);
                if (change == changes.end())
                    changed.push_back(row);
                else if (!change->second.empty())
                    changed.push_back(change->second);
            }
            list = changed;
        }
        f_->admin.set_script(qxtest::fake_admin_rows_script(rows));
        const size_t before = f_->root.loads_ended();
        return f_->proc.signal(SIGUSR2) && qxtest::wait_until([&] { return f_->root.loads_ended() > before; });
    }

    // Root's worker runs as "nobody" and another user's as itself: a directory of root's, or one
    // without write permission, is unwritable for either. TearDown opens it again.
    void lock(const std::string &dir)
    {
        if (geteuid() == 0) {
            EXPECT_EQ(chown(dir.c_str(), 0, 0), 0);
        }
        EXPECT_EQ(chmod(dir.c_str(), geteuid() == 0 ? 0755 : 0555), 0);
        locked_ = dir;
    }
    void TearDown() override
    {
        qxtest::PolicyDaemonTest::TearDown();
        if (!locked_.empty())
            chmod(locked_.c_str(), 0755);
    }

    // The file's directory under the root, and whether the worker may write it.
    std::string file_dir_ = "var/lib/qxd";
    bool lock_dir_ = false;
    std::string locked_;
};

// Q1: the lines of the file decide; malformed, expired and unknown-group lines are logged and
// left out of the file written back, at start-up and again at shutdown.
TEST_F(QxlamDaemon, TheFileReadAtStartUpIdentifiesItsUsers)
{
    ASSERT_TRUE(start(kQxlamConf, "10.9.0.7 Staff 0 bob -\n10.9.0.12 Staff 0 erin\n10.9.0.13 Staff 0 frank 5,7\n"
                                  "10.9.0.8 Staff 1 old -\n10.9.0.9 Staff 0 carol - x\n10.9.0.10 Staff 0  -\n"
                                  "10.9.0.11 Nosuch 0 dave -\n"));
    struct Case {
        const char *addr;
        const char *group;
    } cases[] = {{"10.9.0.7", "Staff bob"},   {"10.9.0.12", "Staff erin"}, {"10.9.0.13", "Staff frank"},
                 {"10.9.0.8", "Default"},     {"10.9.0.9", "Default"},     {"10.9.0.10", "Default"},
                 {"10.9.0.11", "Default"},    {"10.9.0.1", "Default"}};
    for (const Case &c : cases)
        EXPECT_EQ(group_of(c.addr), c.group) << c.addr;
    for (const char *text : {"QXLAM Rejecting Expired User: 10.9.0.8 Staff 1 old\n", "Flushing QXLAM Users\n",
                             "Flushed 3 of 3 QXLAM Users (0 expired)\n"})
        EXPECT_EQ(count("message", text), 1u) << text << logs();
    for (const char *text : {"QXLAM Rejecting: line does not correct number of elements\n",
                             "QXLAM Rejecting: ip 10.9.0.10 has an invalid username\n",
                             "QXLAM: Failed to add (dave:10.9.0.11) to group Nosuch, group did not exist.\n"})
        EXPECT_EQ(count("error", text), 1u) << text << logs();
    const std::string expected = "10.9.0.7 Staff 0 bob -\n10.9.0.12 Staff 0 erin -\n10.9.0.13 Staff 0 frank 5,7\n";
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "groupclient", "# Module Dump "),
              "groupclient_dynamic_clients 0\ngroupclient_lookup_order qxlam\n"
              "qxlam_file ../var/lib/qxd/qxlam.dat\nqxlam_export_interval 0\n");

    ASSERT_TRUE(f_->stop());
    EXPECT_EQ(count("message", "Flushed 3 of 3 QXLAM Users (0 expired)\n"), 2u) << logs();
    EXPECT_EQ(file(), expected);
}

// Q2: the periodic save writes expired users out of the file and the clean removes them.
TEST_F(QxlamDaemon, ThePeriodicSaveDropsExpiredUsers)
{
    // Long enough for a start under the sanitizers on a busy machine to read the user before the
    // expiry (a start of more than 20 s has been seen).
    time_t expiry = 0;
    ASSERT_TRUE(start(std::string(kQxlamConf) + "qxlam_export_interval 2\n", [&] {
        expiry = time(nullptr) + 60;
        return "10.9.0.7 Staff 0 bob -\n10.9.0.14 Staff " + std::to_string(expiry) + " gina -\n";
    }));
    EXPECT_GE(count("message", "Flushed 2 of 2 QXLAM Users (0 expired)\n"), 1u) << logs();
    const std::string before_expiry = group_of("10.9.0.14");
    // Only an answer given before the expiry must show the user.
    if (time(nullptr) < expiry) {
        EXPECT_EQ(before_expiry, "Staff gina");
    }
    for (const char *text : {"Flushed 1 of 2 QXLAM Users (1 expired)\n",
                             "Cleaning Expired QXLAM Users From Active Configuration\n",
                             "Removed 1 expired QXLAM Users from a total of 2 QXLAM Users.  1 QXLAM Users Active\n"})
        EXPECT_TRUE(qxtest::wait_for_text(f_->root.log("message"), text)) << text << logs();
    EXPECT_EQ(group_of("10.9.0.14"), "Default");
    EXPECT_EQ(group_of("10.9.0.7"), "Staff bob");
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob -\n");
}

// Q3: entries find their group again by name after a reload changed its id, fall to the default
// group when it is gone (and leave the file), and a group name with a blank survives the file.
TEST_F(QxlamDaemon, EntriesFollowTheirGroupByNameAcrossReloads)
{
    ASSERT_TRUE(start(kQxlamConf, "10.9.0.7 Staff 0 bob -\n10.9.0.20 Staff%20Room 0 ann -\n"));
    EXPECT_EQ(group_of("10.9.0.7"), "Staff bob");
    EXPECT_EQ(group_of("10.9.0.20"), "Staff Room ann");
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob -\n10.9.0.20 Staff%20Room 0 ann -\n");

    ASSERT_TRUE(reload_with_rows({{kStaffGroup, "Staff|3|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"},
                                  {kStaffPolicy, "12|StaffPolicy|\\N|\\N|\\N||1|3|\\N|0"},
                                  {kStaffSegment, "00:00:00|0|3|12|101"}}));
    EXPECT_TRUE(qxtest::wait_until([&] { return group_of("10.9.0.7") == "Staff bob"; })) << logs();
    EXPECT_EQ(group_of("10.9.0.20"), "Staff Room ann");

    ASSERT_TRUE(reload_with_rows({{kStaffGroup, ""}, {kStaffPolicy, ""}, {kStaffSegment, ""}}));
    EXPECT_TRUE(qxtest::wait_until([&] { return group_of("10.9.0.7") == "Default"; })) << logs();
    EXPECT_EQ(group_of("10.9.0.20"), "Staff Room ann");

    ASSERT_TRUE(f_->stop());
    EXPECT_EQ(file(), "10.9.0.20 Staff%20Room 0 ann -\n");
}

// Q4: in a directory the worker's user cannot write, every save (the rewrite after the start-up
// read, the one at shutdown) names the error and the file stays as it was.
TEST_F(QxlamDaemon, ASaveInAnUnwritableDirectoryNamesTheError)
{
    file_dir_ = "var/lib/qxd/locked";
    lock_dir_ = true;
    ASSERT_TRUE(start("groupclient_lookup_order qxlam\nqxlam_file ../" + file_dir_ + "/qxlam.dat\n",
                      "10.9.0.7 Staff 0 bob -\n10.9.0.8 Staff 1 old -\n"));
    const std::string line = "QXLAM: Failed to open QXLAM File ../" + file_dir_ + "/qxlam.dat For Writing: " +
                             strerror(EACCES) + "\n";
    EXPECT_EQ(count("error", line), 1u) << logs();
    EXPECT_EQ(group_of("10.9.0.7"), "Staff bob");
    ASSERT_TRUE(f_->stop());
    EXPECT_EQ(count("error", line), 2u) << logs();
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob -\n10.9.0.8 Staff 1 old -\n");
}

// Q3: one instance only: naming the module twice fails the start-up load.
TEST(QxlamStart, NamingTheModuleTwiceFailsTheStart)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    gctest::expect_failed_start("groupclient_lookup_order qxlam qxlam\n", [](const qxtest::DaemonRoot &root) {
        EXPECT_EQ(
            qxtest::count_text(root.log("error"), "Failed to add groupclient module qxlam, module already exists.\n"), 1u)
            << root.collect();
    });
}

}  // namespace
