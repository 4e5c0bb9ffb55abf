// The network processor in the real qxd: what its start-up load dumps and logs, the settings
// that stop the load, and its worker trackers' patterns across a reload. Start-up cases are one
// start-up check run (-t) of their own runtime root; the reload cases run fixture F.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "module_dump.h"
#include "netns.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "tracker_replay.h"

namespace {

// Prefix of the setting lines of instance np1. The tests build both the configuration and the
// expected dump text from it, so it has to fit the two forms at once.
const std::string kN = "networkprocessor[np1]->";
// The last error line of a failed load. BrokenSettingsFailTheLoad looks for it behind the errors
// that give the cause.
const std::string kFailed = "Module 'networkprocessor' failed to initialize see log for error\n";

class NetworkprocessorDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
    }
    // One start-up check of a root with these lines; the exit code, or -1 when it hung.
    static int run(qxtest::DaemonRoot &root, const std::string &lines)
    {
        root.write_conf(lines);
        qxtest::RunResult r = qxtest::self_test_qxd(root);
        return r.ended ? r.exit_code() : -1;
    }
    // Reads the dump afresh at each call, so it has to follow the run() on the same root that
    // writes the file.
    static std::string block(const qxtest::DaemonRoot &root)
    {
        return qxtest::module_dump_block(qxtest::read_file(root.dump_file()), "networkprocessor");
    }
};

// Two workers share a policy processor that has one thread, which is what brings out the
// performance warning. Debug logging is turned on because the "thread N started" lines are looked
// for in the debug log.
TEST_F(NetworkprocessorDaemon, DefaultsAreDumpedAndTheStartLoggedInOrder)
{
    qxtest::DaemonRoot root;
    ASSERT_EQ(run(root, "log_debug_enabled 1\npolicyprocessor pp1\nnetworkprocessor np1\n" + kN +
                            "policyprocessor pp1\n" + kN + "threads 2\n"),
              0)
        << root.collect();
    // The whole block is compared for equality, so a setting added to the dump, or a changed
    // order, has to be followed up here. The stack size is 2 * 1024 * 1024 bytes.
    EXPECT_EQ(block(root), qxtest::np1_dump_lines("pp1", "0", "2") + "networkprocessor_thread_stacksize 2097152\n")
        << root.collect();
    const std::string log = qxtest::read_file(root.log("message"));
    // Each search begins where the last hit was, which proves the order: the warning about 2
    // attached threads has to stand between the "created thread" lines of workers 1 and 2. A
    // missed line leaves the position alone, so the remaining lines are still checked.
    size_t at = 0;
    for (const char *line : {"Policy Request Processor Started 1 threads\n",
                             "networkprocessor np1 created thread 1 policy processor pp1\n",
                             "policyprocessor pp1 has 2 threads attached.  performance issue may be noticed\n",
                             "networkprocessor np1 created thread 2 policy processor pp1\n",
                             "networkprocessor np1 Started 2 threads\n"}) {
        const size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << log;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_TRUE(qxtest::file_contains(root.log("debug"), "networkprocessor np1 thread 1 started\n")) << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("debug"), "networkprocessor np1 thread 2 started\n")) << root.collect();
}

// Inline, without policy (an empty policy processor value) and numbered policy processors: a
// worker takes "<name>@<n>" when there is one.
TEST_F(NetworkprocessorDaemon, InlineUnfilteredAndNumberedInstancesShareARun)
{
    qxtest::DaemonRoot root;
    const std::string n2 = "networkprocessor[np2]->", n3 = "networkprocessor[np3]->";
    // np1 is inline, np2 names no policy processor because policy is off for it, and np3 has two
    // workers. The last line gives the keyword without an instance name, and the check must still
    // end with 0.
    ASSERT_EQ(run(root, "policyprocessor pp1\npolicyprocessor pp1@2\nnetworkprocessor np1\n" + kN + "inline 1\n" + kN +
                            "policyprocessor pp1\nnetworkprocessor np2\n" + n2 + "policy_enabled 0\n" +
                            "networkprocessor np3\n" + n3 + "threads 2\n" + n3 + "policyprocessor pp1\n" +
                            "networkprocessor\n"),
              0)
        << root.collect();
    const std::string dump = block(root);
    // Only the start of the block is compared, since the lines of np2 and np3 follow those of np1.
    EXPECT_EQ(dump.substr(0, qxtest::np1_dump_lines("pp1", "1").size()), qxtest::np1_dump_lines("pp1", "1")) << dump;
    EXPECT_NE(dump.find("networkprocessor np2\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(n2 + "policyprocessor \n"), std::string::npos) << "empty value, never (null): " << dump;
    EXPECT_EQ(dump.find("(null)"), std::string::npos) << dump;
    const std::string log = qxtest::read_file(root.log("message"));
    // Worker 1 of np3 looks for pp1@1, which is not configured, and falls back to pp1; worker 2
    // finds pp1@2.
    for (const char *line : {"networkprocessor np1 Started (processing packets inline)\n",
                             "networkprocessor np3 created thread 1 policy processor pp1\n",
                             "networkprocessor np3 created thread 2 policy processor pp1@2\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << root.collect();
}

// Detection mode loads as cleanly as pattern mode: the engine has its signatures, so the load
// writes no error line about them.
TEST_F(NetworkprocessorDaemon, DetectionModeLoadsWithoutAnError)
{
    // A new root for each mode keeps the error log of one run out of the check of the other.
    for (const bool pde : {true, false}) {
        qxtest::DaemonRoot root;
        ASSERT_EQ(run(root, "policyprocessor pp1\nnetworkprocessor np1\n" + kN + "policyprocessor pp1\n" + kN +
                                "pde_enabled " + (pde ? "1" : "0") + "\n"),
                  0)
            << root.collect();
        EXPECT_FALSE(qxtest::file_contains(root.log("error"), "networkprocessor np1")) << root.collect();
    }
}

TEST_F(NetworkprocessorDaemon, HeartbeatSettingsAreDumpedAfterThePlacement)
{
    // The body runs in a child inside a network namespace of its own. Its results are therefore
    // gathered in ChildChecks and returned as a status, which the parent turns into a test result
    // at the end.
    auto r = qxtest::run_in_netns(qxtest::netns_veth_setup, [] {
        qxtest::ChildChecks checks;
        qxtest::DaemonRoot root;
        const int rc = run(root, "policyprocessor pp1\nnetworkprocessor np1\n" + kN + "policyprocessor pp1\n" + kN +
                                     "npheartbeat_device d0\n" + kN + "npheartbeat_my_mac 02:00:00:00:00:99\n" + kN +
                                     "npheartbeat_my_ip 192.0.2.99\n");
        checks.expect_eq(rc, 0, "start-up check " + root.collect());
        // The configuration leaves the VLAN id out, so its line shows the unset value -1. The
        // heartbeat lines stand between the usual np1 lines and the thread stack size, which
        // closes the block.
        checks.expect_eq(block(root),
                         qxtest::np1_dump_lines("pp1") + kN + "npheartbeat_device d0\n" + kN +
                             "npheartbeat_my_mac 02:00:00:00:00:99\n" + kN + "npheartbeat_my_ip 192.0.2.99\n" + kN +
                             "npheartbeat_vlan_id -1\nnetworkprocessor_thread_stacksize 2097152\n",
                         "dump");
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

TEST_F(NetworkprocessorDaemon, BrokenSettingsFailTheLoad)
{
    const std::string create = "Could not create new network processor name np1\n";
    const std::string heartbeat = "Network processor np1 could not init npheartbeat configuration\n";
    // The errors are listed in the order they must appear in the log, from the cause up to the
    // failed creation of np1.
    struct Case {
        const char *what;
        std::string lines;
        std::vector<std::string> errors;
    };
    // This heartbeat part leaves out my_mac on purpose. The first heartbeat case fails on that;
    // the VLAN case adds the address, so that 4096 is the one bad value left. A VLAN id has 12
    // bits and ends at 4095.
    const std::string hb = kN + "npheartbeat_device lo\n" + kN + "npheartbeat_my_ip 192.0.2.99\n";
    const std::vector<Case> cases = {
        {"no policy processor", "", {"networkprocessor np1 has no policy processor defined\n", create}},
        {"policy processor not found", kN + "policyprocessor nope\n",
         {"networkprocessor thread 1 could not find policyprocessor nope@1 or nope\n",
          "networkprocessor np1 could not create thread data for thread 1\n", create}},
        {"heartbeat without my_mac", kN + "policyprocessor pp1\n" + hb,
         {"You must set the my_mac to something for npheartbeat framework!\n", heartbeat, create}},
        {"heartbeat VLAN 4096",
         kN + "policyprocessor pp1\n" + hb + kN + "npheartbeat_my_mac 02:00:00:00:00:99\n" + kN +
             "npheartbeat_vlan_id 4096\n",
         {"vlan_id too big: 4096\n", heartbeat, create}},
        {"mirror on a device that is not zero-copy", kN + "policyprocessor pp1\n" + kN + "npzsend_device eth0\n",
         {"Error, the npzsend device must be a zero copy device, device loaded was 'eth0'\n",
          "Network processor np1 could not init npzsend configuration\n", create}},
        // No zero-copy layer opens a queue yet.
        {"mirror on a zero-copy device", kN + "policyprocessor pp1\n" + kN + "npzsend_device zc:d0\n",
         {"Network processor np1 could not init npzsend configuration\n", create}},
    };
    // The lines of a case are appended to a configuration that already has pp1 and np1. The empty
    // case thus leaves np1 without a policy processor although one exists.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        qxtest::DaemonRoot root;
        EXPECT_NE(run(root, "policyprocessor pp1\nnetworkprocessor np1\n" + k.lines), 0) << root.collect();
        const std::string errors = qxtest::read_file(root.log("error"));
        // The position moves on with each hit, and the module's own failure line is then sought
        // from the last one, so it has to come after the specific errors.
        size_t at = 0;
        for (const std::string &e : k.errors) {
            const size_t found = errors.find(e, at);
            EXPECT_NE(found, std::string::npos) << e << root.collect();
            if (found != std::string::npos)
                at = found;
        }
        EXPECT_NE(errors.find(kFailed, at), std::string::npos) << root.collect();
    }
}

// Fixture F with a network processor: every worker tracker loads the patterns at start, and the
// threaded ones again at every reload.
class NetworkprocessorPatterns : public qxtest::PolicyDaemonTest {
protected:
    // With the sample definition file of the tracker tests and its rows (one for an array that
    // is neither TCP nor UDP), or with the plain rows of the packet path.
    ::testing::AssertionResult start_with(const std::string &np_settings, bool tracker_file = false)
    {
        qxtest::PolicyFixtureOptions o;
        if (tracker_file) {
            // Of these five rows "x.misc|sctp" is the one that cannot become a pattern, hence the
            // "Loaded 4 of 5" that the reload test expects.
            o.protocols_file = qxtest::write_tracker_protocols(dir_);
            o.extra_rows["protocols_enabled"] = {"http|tcp", "ssl.misc|tcp", "x.misc|sctp", "crlf.misc|tcp",
                                                 "connect.misc|tcp"};
        } else {
            o.extra_rows["protocols_enabled"] = {"http|tcp", "ssl.misc|tcp", "dns.misc|udp"};
        }
        // The caller's settings come last and have to be complete lines with their prefix and
        // newline.
        o.extra_conf = "policyprocessor pp1\nnetworkprocessor np1\n" + kN + "policyprocessor pp1\n" + np_settings;
        // The text stops after "Started" because the line goes on differently: "2 threads" for
        // workers, "(processing packets inline)" without them.
        return start_fixture(o, "networkprocessor np1 Started");
    }
    // Counts over the whole message log since the daemon started, so the lines of a reload add to
    // those of the start.
    size_t loaded() const { return qxtest::count_text(f_->root.log("message"), kLoaded); }
    bool reload()
    {
        // Taken before the signal goes out. Read afterwards, the count could already hold the load
        // that was asked for, and the wait would then look for one more that never comes.
        const size_t before = f_->root.loads_ended();
        return f_->proc.signal(SIGUSR2) && qxtest::wait_until([&] { return f_->root.loads_ended() > before; });
    }
    static constexpr const char *kLoaded = "patterns have been successfully loaded\n";
    qxtest::TempDir dir_;
};

TEST_F(NetworkprocessorPatterns, EveryThreadedWorkerReloadsItsPatterns)
{
    ASSERT_TRUE(start_with(kN + "threads 2\n", true));
    const std::string log = qxtest::read_file(f_->root.log("message"));
    const size_t config = log.find("Loading protocol pattern config\n");
    // A missing first line makes the search start at 0, because a search from npos would report
    // this line as missing too.
    const size_t four = log.find("Loaded 4 of 5 protocol patterns\n", config == std::string::npos ? 0 : config);
    EXPECT_NE(config, std::string::npos) << log;
    EXPECT_NE(four, std::string::npos) << log;
    // The first "successfully loaded" line in the whole log must also be the first one behind the
    // summary, so no worker reported patterns before the load was through.
    EXPECT_EQ(log.find(kLoaded), log.find(kLoaded, four == std::string::npos ? 0 : four)) << "after the load: " << log;
    EXPECT_EQ(loaded(), 2u) << f_->root.collect();
    ASSERT_TRUE(reload()) << f_->root.collect();
    // Two lines from the start and two from the reload. They are waited for, not counted at once,
    // as the end of the load does not say that both workers have taken the new patterns.
    EXPECT_TRUE(qxtest::wait_for_count(f_->root.log("message"), kLoaded, 4)) << f_->root.collect();
}

TEST_F(NetworkprocessorPatterns, InlineTrackersKeepTheirPatternsAndDisabledOnesLoadNone)
{
    // An inline instance has one tracker and so one line at the start; the count must still be 1
    // once the reload has ended.
    ASSERT_TRUE(start_with(kN + "inline 1\n"));
    EXPECT_EQ(loaded(), 1u) << f_->root.collect();
    ASSERT_TRUE(reload()) << f_->root.collect();
    EXPECT_EQ(loaded(), 1u) << f_->root.collect();
    // The first daemon is stopped and its fixture object dropped before start_with() brings up the
    // next, whose message log is then counted from zero.
    ASSERT_TRUE(f_->stop());
    f_.reset();

    // With detection off even two workers write no line, neither at the start nor at the reload.
    ASSERT_TRUE(start_with(kN + "threads 2\n" + kN + "protocol_detection_enabled 0\n"));
    ASSERT_TRUE(reload()) << f_->root.collect();
    EXPECT_EQ(loaded(), 0u) << f_->root.collect();
}

}  // namespace
