// Client identification in the real qxd, on the decision fixture with a second group Staff whose
// policy denies everything: without modules every request falls to the default group; unknown
// and duplicate tokens; "usernamemangle" picks the group from the user name (and its settings
// reach the dump or fail the start).
#include <signal.h>

#include <map>
#include <memory>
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

class GroupclientDaemon : public qxtest::PolicyDaemonTest {
protected:
    ::testing::AssertionResult start(const std::string &conf)
    {
        PolicyFixtureOptions options;
        options.extra_rows = {{"groups", {"Staff|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
                              {"grouppolicy", {"12|StaffPolicy|\\N|\\N|\\N||1|2|\\N|0"}},
                              {"timesegment", {"00:00:00|0|2|12|101"}}};
        options.extra_conf = conf;
        return start_fixture(std::move(options), "QXP accepting squid30 connections on port ");
    }
    // The squid25 answer for a user and a client address.
    std::string ask(const std::string &user, const std::string &addr = "10.9.0.1") const
    {
        return f_->tcp_lines(f_->p25, "http://a.test/ " + addr + "/- " + user + " GET\n", 1);
    }
    ::testing::AssertionResult is_default(const std::string &user) const
    {
        std::string reply = ask(user);
        if (reply == "http://a.test/\n")
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << user << ": '" << reply << "' is not the echo of the default group";
    }
    ::testing::AssertionResult is_staff(const std::string &user, const std::string &logged) const
    {
        std::string reply = ask(user);
        std::string prefix = f_->deny("squid25", 0, 0, "", "");
        prefix = prefix.substr(0, prefix.find('?') + 1) + "dpid=";
        if (reply.rfind(prefix, 0) == 0 && reply.find("groupname=Staff&policyname=StaffPolicy") != std::string::npos &&
            reply.find("&username=" + logged + "&") != std::string::npos &&
            reply.find("userip=10.9.0.1") != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << user << ": '" << reply << "' is no Staff deny for " << logged;
    }
    std::string dump_block() const
    {
        return qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "groupclient", "# Module Dump ");
    }
    // Rewrites qxd.conf with `line` in front and reloads; true when the load ended.
    bool reload_with(const std::string &line) const
    {
        const std::string conf = f_->root.file("etc/qxd.conf");
        qxtest::write_file(conf, line + qxtest::read_file(conf));
        size_t before = f_->root.loads_ended();
        return f_->proc.signal(SIGUSR2) && qxtest::wait_until([&] { return f_->root.loads_ended() > before; });
    }
    size_t count(const char *log, const std::string &text) const { return qxtest::count_text(f_->root.log(log), text); }
};

TEST_F(GroupclientDaemon, WithoutModulesEveryRequestIsOfTheDefaultGroup)
{
    ASSERT_TRUE(start(""));
    EXPECT_EQ(count("message", "Notice: Exclusive Global Filtering Enabled\n"), 1u);
    EXPECT_EQ(dump_block(), "groupclient_dynamic_clients 0\n# groupclient_lookup_order did not have any valid modules "
                            "loaded.  No configuration\n");
    EXPECT_TRUE(is_default("-"));
    EXPECT_TRUE(is_default("alice:Staff"));

    ASSERT_TRUE(reload_with("groupclient_lookup_order foo\n"));
    EXPECT_EQ(count("error", "Unknown groupclient_lookup_order value of 'foo' specified. Ignored!\n"), 1u);
    EXPECT_EQ(count("message", "Notice: Exclusive Global Filtering Enabled\n"), 2u);
    EXPECT_TRUE(is_default("-"));
}

TEST_F(GroupclientDaemon, UsernamemangleTakesTheGroupFromTheUserName)
{
    ASSERT_TRUE(start("groupclient_lookup_order usernamemangle\n"));
    EXPECT_EQ(dump_block(), "groupclient_dynamic_clients 0\ngroupclient_lookup_order usernamemangle\n"
                            "groupclient_usernamemangle_delimiter :\ngroupclient_usernamemangle_username_field 1\n"
                            "groupclient_usernamemangle_groupname_field 2\n");
    EXPECT_EQ(count("message", "Loading Group Client Request Servers for module usernamemangle\n"), 1u);
    EXPECT_EQ(count("message", "Loaded 0 of 0 group client request servers for module usernamemangle\n"), 1u);
    EXPECT_EQ(count("message", "Notice: Exclusive Global Filtering Enabled\n"), 0u);
    EXPECT_TRUE(is_staff("alice:Staff", "alice"));
    EXPECT_TRUE(is_default("alice"));
    EXPECT_TRUE(is_default("alice:"));
    EXPECT_TRUE(is_default("alice:staff"));

    // A second instance of one module fails the reload; the generation in force keeps answering.
    ASSERT_TRUE(reload_with("groupclient_lookup_order usernamemangle usernamemangle\n"));
    EXPECT_EQ(count("error", "Failed to add groupclient module usernamemangle, module already exists.\n"), 1u);
    EXPECT_TRUE(qxtest::file_exists(f_->root.dump_file() + ".failed"));
    EXPECT_TRUE(is_staff("alice:Staff", "alice"));
}

TEST_F(GroupclientDaemon, UsernamemangleGroupFieldAndPrefix)
{
    ASSERT_TRUE(start("groupclient_lookup_order usernamemangle\ngroupclient_usernamemangle_groupname_field 1\n"
                      "groupclient_usernamemangle_groupname_prefix St\n"));
    EXPECT_EQ(count("error", "groupcleint_usernamemangle: WARNING: the same field 1 is used as group name and user "
                             "name.\n"),
              1u);
    EXPECT_TRUE(is_staff("aff:x", "aff"));
    EXPECT_TRUE(is_default("Staff:x"));
}

TEST(GroupclientStart, UsernamemangleUserFieldAboveTwoFailsTheStart)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    gctest::expect_failed_start(
        "groupclient_lookup_order usernamemangle\ngroupclient_usernamemangle_username_field 3\n",
        [](const qxtest::DaemonRoot &root) {
            const std::string errors = qxtest::read_file(root.log("error"));
            EXPECT_NE(
                errors.find("groupcleint_usernamemangle: invalid user name field number 3, it should be only 1 or 2.\n"),
                std::string::npos)
                << root.collect();
            EXPECT_NE(errors.find("Failed to init groupclient module usernamemangle\n"), std::string::npos)
                << root.collect();
        });
}

}  // namespace
