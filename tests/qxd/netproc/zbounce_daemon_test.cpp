// The zero-copy bridge in the real qxd. In the live lab with the bridge br0 taken away, qxd
// itself joins d0 and d1: a client's requests through it reach the origin when the decision
// fixture's policy allows them and are held back when it denies them (the client gets the deny
// page instead), and in tap mode they pass while the deny packets still go out. Start-up checks
// cover its messages, dump and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_dump.h"
#include "netlab.h"
#include "netns.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "wire_capture.h"

namespace {

const char kZbounceFailed[] = "Module 'zbounce' failed to initialize see log for error\n";

std::string zbounce_pp()
{
    const std::string t = "policyprocessor[zbounce]->nptransmit_deny_";
    return "policyprocessor zbounce\n" + t + "client_device d0\n" + t + "client_smac 02:00:00:00:00:d0\n" + t +
           "client_flipmac 1\n" + t + "server_device d1\n" + t + "server_smac 02:00:00:00:00:d1\n";
}

// The lab Z: br0 gone so that only the bridge joins d0 and d1, checksums filled in by the peers,
// and an origin on s0:80 answering "ok".
struct LabZ {
    qxtest::NetLab lab;
    qxtest::TempDir dir;
    qxtest::Process origin;

    bool start(std::string *error)
    {
        if (!lab.start(error))
            return false;
        qxtest::write_file(dir.file("ok.http"), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
        if (qxtest::netlab_sh("ip link set d0 nomaster && ip link set d1 nomaster && ip link del br0") != 0 ||
            lab.run(lab.client(), "ethtool -K c0 tx off >/dev/null") != 0 ||
            lab.run(lab.server(), "ethtool -K s0 tx off >/dev/null") != 0) {
            *error = "lab Z setup";
            return false;
        }
        if (!lab.spawn(origin, lab.server(),
                       "exec socat TCP-LISTEN:80,fork,reuseaddr SYSTEM:'cat " + dir.file("ok.http") + "'")) {
            *error = "origin";
            return false;
        }
        // The origin listens once a connection from its own namespace gets its answer.
        if (!qxtest::wait_until([&] {
                return lab.run(lab.server(), "curl -s -m 1 http://192.0.2.20/ | grep -qx ok") == 0;
            })) {
            *error = "origin does not answer";
            return false;
        }
        return true;
    }
    // A daemon just started opens its bridge ports a little after its start line: the client's
    // first requests then find no neighbour and fail at once. Waits until one gets through.
    bool forwarding()
    {
        return qxtest::wait_until([&] {
            return lab.run(lab.client(), "curl -s -m 1 -H 'Host: allowed.test' http://192.0.2.20/ | grep -qx ok") == 0;
        });
    }
    // curl's output of a request from the client. The bound is generous: on a loaded machine the
    // first request through a bridge just started has taken over 3 s.
    std::string curl(const std::string &args)
    {
        const std::string out = dir.file("curl.out");
        lab.run(lab.client(), "curl -s -m 10 " + args + " >" + out);
        return qxtest::read_file(out);
    }
};

qxtest::PolicyFixtureOptions z_options(const std::string &conf)
{
    qxtest::PolicyFixtureOptions o;
    o.extra_rows["protocols_enabled"] = {"http|tcp"};
    o.extra_conf = conf;
    return o;
}

// Runs the body in a namespace of its own; skips when the lab cannot be made there.
#define RUN_IN_LAB(...)                                          \
    do {                                                         \
        if (!qxtest::file_exists(qxtest::qxd_program()))         \
            GTEST_SKIP() << "qxd is not built";                  \
        auto r = qxtest::run_in_netns({}, __VA_ARGS__);          \
        if (r.unavailable() || r.status == 77)                   \
            GTEST_SKIP() << r.message;                           \
        ASSERT_TRUE(r.ran()) << r.message;                       \
        EXPECT_EQ(r.status, 0);                                  \
    } while (0)

TEST(ZbounceDaemon, BridgeForwardsAllowedRequestsAndHoldsDeniedOnesBack)
{
    RUN_IN_LAB([] {
        setenv("HOSTNAME", "qxtest", 1);
        qxtest::ChildChecks checks;
        LabZ z;
        std::string err;
        if (!z.start(&err)) {
            fprintf(stderr, "lab Z cannot be made here: %s\n", err.c_str());
            return 77;
        }
        for (int tap : {0, 1}) {
            const std::string mode = tap ? "tap: " : "";
            qxtest::PolicyFixture f(z_options("zbounce d0 d1 0 1\nzbounce d1 d0 0 0\n" + zbounce_pp() +
                                              (tap ? "zbounce_tap 1\n" : "")));
            ::testing::AssertionResult started = f.start();
            checks.expect(started, mode + "fixture F " + std::string(started.message()) + f.root.collect());
            if (!started)
                return checks.status();
            checks.expect(z.forwarding(), mode + "bridge forwarding");
            qxtest::TempDir server_dir, client_dir;
            qxtest::WireCapture server_side(server_dir.path(), "s0", "d1");
            server_side.set_netns(z.lab.server());
            qxtest::WireCapture client_side(client_dir.path(), "c0", "d0");
            client_side.set_netns(z.lab.client());
            checks.expect(server_side.start(&err) && client_side.start(&err), mode + "captures " + err);

            checks.expect_eq(z.curl("-H 'Host: allowed.test' http://192.0.2.20/"), std::string("ok"),
                             mode + "allowed request");
            const std::string denied = z.curl("http://192.0.2.20/x");
            if (!tap)
                checks.expect(denied.find("cat=244") != std::string::npos, "deny page: " + denied);

            checks.expect(server_side.stop(&err) && client_side.stop(&err), mode + "capture stop " + err);
            const auto gets = server_side.fields({"-Y", "http.request.uri == \"/x\""}, {"frame.number"});
            checks.expect_eq(gets.size(), tap ? 1u : 0u, mode + "denied GET at the origin");
            const auto pages = client_side.fields({"-Y", "eth.src == 02:00:00:00:00:d0 && tcp.len > 0"},
                                                  {"frame.number"});
            checks.expect_eq(pages.size(), 1u, mode + "deny page packets at the client");
            checks.expect(f.stop(), mode + "stop " + f.root.collect());

            const std::string log = qxtest::read_file(f.root.log("message"));
            for (const std::string &line :
                 {"Starting zbounce zbounce_failopen:0 zbounce_tap:" + std::to_string(tap) +
                      " zbounce_buffers:262156 zbounce_cluster:99 total devices 2\n",
                  std::string("Starting zbounce in:d0 -> out:d1 cpu:0 np_enabled:1\n"),
                  std::string("Starting zbounce in:d1 -> out:d0 cpu:0 np_enabled:0\n")})
                checks.expect(log.find(line) != std::string::npos, mode + line + log);
            checks.expect_eq(qxtest::module_dump_block(qxtest::read_file(f.root.dump_file()), "zbounce"),
                             "zbounce_core 0\nzbounce_tap " + std::to_string(tap) +
                                 "\nzbounce_failopen 0\nzbounce_cluster 99\nzbounce_buffers 262156\n"
                                 "zbounce d0 d1 0 1\nzbounce d1 d0 0 0\n",
                             mode + "dump");
        }
        // Without its policy processor the port tracks and forwards everything.
        qxtest::PolicyFixture f(z_options("zbounce d0 d1 0 1\nzbounce d1 d0 0 0\n"));
        ::testing::AssertionResult started = f.start();
        checks.expect(started, "fixture F without policy processor " + f.root.collect());
        if (!started)
            return checks.status();
        checks.expect(z.forwarding(), "bridge forwarding without policy processor");
        checks.expect_eq(z.curl("http://192.0.2.20/x"), std::string("ok"), "request without policy processor");
        checks.expect(f.stop(), "stop " + f.root.collect());
        checks.expect(qxtest::file_contains(f.root.log("error"),
                                            "networkprocessor could not find policyprocessor zbounce_d0 or zbounce\n"),
                      "missing policy processor line " + f.root.collect());
        return checks.status();
    });
}

const std::vector<std::string> kVeths = {
    "sysctl -qw net.ipv6.conf.all.disable_ipv6=1", "sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
    "ip link add d0 type veth peer name d1",       "ip link add m0 type veth peer name m1",
    "ip link set d0 up",                           "ip link set d1 up",
    "ip link set m0 up",                           "ip link set m1 up",
};

TEST(ZbounceDaemon, StartUpChecks)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    auto r = qxtest::run_in_netns(kVeths, [] {
        qxtest::ChildChecks checks;
        const std::string mirror =
            "networkprocessor np1\nnetworkprocessor[np1]->policy_enabled 0\nnetworkprocessor[np1]->inline 1\n"
            "networkprocessor[np1]->npzsend_device zc:m0\n";
        struct Case {
            const char *what;
            std::string conf;
            int exit_code;
            std::vector<std::string> errors;  // in order
        } cases[] = {
            {"few buffers", "zbounce d0 d1 0 0\nzbounce d1 d0 0 0\nzbounce_buffers 1000\n", 0,
             {"zbounce_buffers to small, reset to 131078\n"}},
            {"unknown input", "zbounce nosuch0 d1 0 0\n", 1,
             {"pfring_zc_open_device error [No such device] Please check that nosuch0 is up and not already used\n",
              kZbounceFailed}},
            {"cluster of the mirror", mirror + "zbounce d0 d1 0 0\nzbounce_cluster 80\n", 1,
             {"pfring_zc_create_cluster error [Device or resource busy] Please check your hugetlb configuration\n",
              kZbounceFailed}},
            {"no port", "zbounce_tap 1\n", 0, {}},
        };
        for (const Case &c : cases) {
            qxtest::DaemonRoot root;
            root.write_conf(c.conf);
            qxtest::RunResult run = qxtest::self_test_qxd(root);
            checks.expect_eq(run.ended ? run.exit_code() : -1, c.exit_code, std::string(c.what) + " " + root.collect());
            const std::string errors = qxtest::read_file(root.log("error"));
            size_t at = 0;
            for (const std::string &e : c.errors) {
                const size_t found = errors.find(e, at);
                checks.expect(found != std::string::npos, std::string(c.what) + ": " + e + errors);
                if (found != std::string::npos)
                    at = found;
            }
            if (c.errors.empty())
                checks.expect_eq(qxtest::module_dump_block(qxtest::read_file(root.dump_file()), "zbounce"),
                                 std::string(), std::string(c.what) + ": dump");
        }
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

}  // namespace
