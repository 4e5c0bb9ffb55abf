// Live capture through the real qxd in the lab: the daemon captures d0 of the bridge between a
// client and a server namespace, denies the client's GET on the wire and lets allowed requests
// through; its capture interface comes up at the start and goes down at the end; and a stop ends
// the daemon promptly whether the interface is silent or flooded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"
#include "netlab.h"
#include "netns.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxtest.h"
#include "wire_capture.h"

namespace {

const std::string kUrl = "http://192.0.2.20/a";

std::string live_conf(const std::string &np_extra = "", const std::string &cm_extra = "",
                      const std::string &pp_extra = "")
{
    const std::string t = "policyprocessor[pp1]->nptransmit_deny_";
    const std::string c = "capturemodule[cm1]->";
    return "policyprocessor pp1\n" + t + "client_device d0\n" + t + "client_smac 02:00:00:00:00:d0\n" + t +
           "client_flipmac 1\n" + t + "server_device d1\n" + t + "server_smac 02:00:00:00:00:d1\n" + pp_extra +
           "networkprocessor np1\nnetworkprocessor[np1]->policyprocessor pp1\n" + np_extra + "capturemodule cm1\n" +
           c + "type pcaplive\n" + c + "networkprocessor np1\n" + c + "device d0\n" + c +
           "filter tcp dst port 80\n" + cm_extra;
}

std::unique_ptr<qxtest::PolicyFixture> fixture(const std::string &conf)
{
    qxtest::PolicyFixtureOptions o;
    o.extra_rows["protocols_enabled"] = {"http|tcp", "ssl.misc|tcp", "dns.misc|udp"};
    o.extra_conf = conf;
    return std::make_unique<qxtest::PolicyFixture>(o);
}

// Runs the body with a started lab inside a namespace of the test's own; skips without one.
#define RUN_IN_LAB(...)                                                  \
    do {                                                                   \
        if (!qxtest::file_exists(qxtest::qxd_program()))                   \
            GTEST_SKIP() << "qxd is not built";                            \
        auto r = qxtest::run_in_netns({}, [&] {                            \
            qxtest::NetLab lab;                                            \
            std::string lab_error;                                         \
            if (!lab.start(&lab_error)) {                                  \
                fprintf(stderr, "lab: %s\n", lab_error.c_str());           \
                return 77;                                                 \
            }                                                              \
            return (__VA_ARGS__)(lab);                                     \
        });                                                                \
        if (r.unavailable() || (r.ran() && r.status == 77))                \
            GTEST_SKIP() << "the lab cannot be made here " << r.message;   \
        ASSERT_TRUE(r.ran()) << r.message;                                 \
        EXPECT_EQ(r.status, 0);                                            \
    } while (0)

bool link_up(const std::string &link)
{
    return qxtest::netlab_sh("ip link show " + link + " 2>/dev/null | grep -q '<.*UP.*>'") == 0;
}

// The client's GET replayed onto c0: the deny and the client reset come back to c0 from d0, the
// GET and the server reset reach s0.
TEST(CapturemoduleLive, ReplayedGetIsDeniedOnBothSides)
{
    RUN_IN_LAB([](qxtest::NetLab &lab) {
        qxtest::ChildChecks checks;
        qxtest::TempDir dir_c, dir_s;
        qxtest::WireCapture on_c0(dir_c.path(), "c0", "br0"), on_s0(dir_s.path(), "s0", "br0");
        on_c0.set_netns(lab.client());
        on_s0.set_netns(lab.server());
        std::string err;
        if (!on_c0.start(&err) || !on_s0.start(&err)) {
            checks.expect(false, "capture: " + err);
            return checks.status();
        }
        auto f = fixture(live_conf());
        ::testing::AssertionResult started = f->start();
        checks.expect(started, std::string("fixture: ") + started.message());
        if (!started)
            return checks.status();
        checks.expect(qxtest::wait_for_text(f->root.log("message"), "capture module cm1 started\n"), "capture");
        checks.expect_eq(lab.run(lab.client(), "tcpreplay -q -i c0 " + qxtest::frames::pcap_path("deny_get.pcap") +
                                                   " >/dev/null 2>&1"),
                         0, "tcpreplay");
        const std::string deny = f->deny("policyprocessor", 244, 0, "192.0.2.10", kUrl);
        checks.expect(qxtest::wait_for_text(on_c0.path(), deny), "deny on c0\n" + f->root.collect());
        checks.expect(on_c0.stop(&err), "stop c0: " + err);
        checks.expect(on_s0.stop(&err), "stop s0: " + err);
        const std::vector<std::string> names = {"eth.src", "eth.dst", "ip.src", "ip.dst", "tcp.flags", "tcp.ack_raw",
                                                "tcp.payload"};
        // The peers' own stacks answer the packets of a connection they never had: only the
        // daemon's (and the replayed GET) are looked at.
        auto c = on_c0.fields({"-Y", "tcp && eth.src == 02:00:00:00:00:d0"}, names);
        checks.expect_eq(c.size(), size_t{2}, "deny packets on c0");
        if (c.size() == 2) {
            checks.expect_eq(c[0][1], std::string("02:00:00:00:00:0a"), "deny destination");
            checks.expect_eq(c[0][2], std::string("192.0.2.20"), "deny from the server address");
            checks.expect_eq(c[0][4], std::string("0x0019"), "deny flags");
            checks.expect_eq(c[0][5], std::string("1037"), "deny ack");
            checks.expect(qxtest::hex_bytes(c[0][6]).find(deny) != std::string::npos, "deny page");
            checks.expect_eq(c[1][4], std::string("0x0014"), "client reset flags");
            checks.expect_eq(c[1][5], std::string("1037"), "client reset ack");
        }
        auto s = on_s0.fields({"-Y", "tcp && (eth.src == 02:00:00:00:00:d1 || tcp.len > 0)"}, names);
        checks.expect_eq(s.size(), size_t{2}, "GET and server reset on s0");
        if (s.size() == 2) {
            checks.expect_eq(s[0][0], std::string("02:00:00:00:00:0a"), "the GET");
            checks.expect_eq(s[0][4], std::string("0x0018"), "the GET's flags");
            checks.expect_eq(s[1][0], std::string("02:00:00:00:00:d1"), "server reset source");
            checks.expect_eq(s[1][1], std::string("02:00:00:00:00:14"), "server reset destination");
            checks.expect_eq(s[1][2], std::string("192.0.2.10"), "server reset from the client address");
            checks.expect_eq(s[1][4], std::string("0x0014"), "server reset flags");
        }
        ::testing::AssertionResult stopped = f->stop();
        checks.expect(stopped, std::string("stop: ") + stopped.message());
        return checks.status();
    });
}

// A real client and origin: the denied request gets the deny page before the origin's answer,
// the allowed one the origin's.
TEST(CapturemoduleLive, RealClientGetsDenyPageOrOrigin)
{
    RUN_IN_LAB([](qxtest::NetLab &lab) {
        qxtest::ChildChecks checks;
        qxtest::TempDir dir;
        qxtest::write_file(dir.file("real.http"), "HTTP/1.0 200 OK\r\n\r\nreal");
        qxtest::Process origin;
        checks.expect(lab.spawn(origin, lab.server(),
                                "exec socat TCP-LISTEN:80,fork,reuseaddr SYSTEM:'sleep 1; cat " +
                                    dir.file("real.http") + "'",
                                "", dir.file("socat.err")),
                      "origin");
        auto f = fixture(live_conf());
        ::testing::AssertionResult started = f->start();
        checks.expect(started, std::string("fixture: ") + started.message());
        if (!started)
            return checks.status();
        checks.expect(qxtest::wait_for_text(f->root.log("message"), "capture module cm1 started\n"), "capture");
        checks.expect(lab.run(lab.server(), "i=0; until ss -ltn | grep -q ':80 '; do i=$((i+1)); "
                                            "[ $i -gt 400 ] && exit 1; sleep 0.05; done") == 0,
                      "origin listens");
        const std::string deny = f->deny("policyprocessor", 244, 0, "192.0.2.10", kUrl);
        struct Case {
            const char *what;
            std::string args;
            std::string want;
        } cases[] = {
            {"denied", "", deny},
            {"allowed", " -H 'Host: allowed.test'", "real"},
        };
        for (const Case &k : cases) {
            const std::string out = dir.file(std::string("curl.") + k.what);
            lab.run(lab.client(), "curl -s -m 3" + k.args + " http://192.0.2.20/a >" + out + " 2>&1");
            const std::string body = qxtest::read_file(out);
            checks.expect(body.find(k.want) != std::string::npos,
                          std::string(k.what) + ": got '" + body + "'\n" + f->root.collect());
        }
        ::testing::AssertionResult stopped = f->stop();
        checks.expect(stopped, std::string("stop: ") + stopped.message());
        origin.stop();
        return checks.status();
    });
}

// A downed capture interface comes up at the start; with ifdown it goes down at the end.
TEST(CapturemoduleLive, InterfaceUpAtStartDownAtEnd)
{
    RUN_IN_LAB([](qxtest::NetLab &) {
        qxtest::ChildChecks checks;
        checks.expect_eq(qxtest::netlab_sh("ip link set d0 down"), 0, "d0 down");
        // The transmitters cannot open a downed device: they use d1 here.
        std::string conf = live_conf("", "capturemodule[cm1]->ifdown 1\n");
        const std::string d0 = "client_device d0\n";
        conf.replace(conf.find(d0), d0.size(), "client_device d1\n");
        auto f = fixture(conf);
        ::testing::AssertionResult started = f->start();
        checks.expect(started, std::string("fixture: ") + started.message());
        if (!started)
            return checks.status();
        checks.expect(link_up("d0"), "d0 up");
        checks.expect(qxtest::file_contains(f->root.log("message"), "Try to bring up downed interface d0\n"),
                      "up line\n" + f->root.collect());
        ::testing::AssertionResult stopped = f->stop();
        checks.expect(stopped, std::string("stop: ") + stopped.message());
        checks.expect(!link_up("d0"), "d0 down after the exit");
        checks.expect(qxtest::file_contains(f->root.log("message"), "Try to bring down interface d0\n"),
                      "down line\n" + f->root.collect());
        return checks.status();
    });
}

// SIGTERM ends the daemon at once on a silent interface and under a flood whose verdicts are
// still in flight.
TEST(CapturemoduleLive, StopIsPromptSilentOrFlooded)
{
    RUN_IN_LAB([](qxtest::NetLab &lab) {
        qxtest::ChildChecks checks;
        struct Case {
            const char *what;
            std::string conf;
            bool flood;
        } cases[] = {
            {"silent", live_conf(), false},
            {"flooded",
             live_conf("networkprocessor[np1]->threads 2\nnetworkprocessor[np1]->policy_inprogress_mark 1\n", "",
                       "policyprocessor[pp1]->threads 2\n"),
             true},
        };
        for (const Case &k : cases) {
            auto f = fixture(k.conf);
            ::testing::AssertionResult started = f->start();
            checks.expect(started, std::string(k.what) + ": fixture: " + started.message());
            if (!started)
                return checks.status();
            checks.expect(qxtest::wait_for_text(f->root.log("message"), "capture module cm1 started\n"), "capture");
            qxtest::Process replay;
            if (k.flood) {
                lab.spawn(replay, lab.client(),
                          "exec tcpreplay -q --loop 0 -i c0 " + qxtest::frames::pcap_path("deny_get.pcap"));
                // Frames are being decided when the stop comes.
                checks.expect(qxtest::wait_until([&] {
                                  return qxtest::netlab_sh("ip -s link show d0 2>/dev/null | awk 'NR==4{exit !($2>100)}'") == 0;
                              }),
                              "flood reaches d0");
            }
            const auto t0 = std::chrono::steady_clock::now();
            ::testing::AssertionResult stopped = f->stop();
            const auto took = std::chrono::steady_clock::now() - t0;
            checks.expect(stopped, std::string(k.what) + ": stop: " + stopped.message() + f->root.collect());
            checks.expect(took < std::chrono::seconds(5), std::string(k.what) + ": exit within 5 s");
            if (k.flood)
                replay.stop();
        }
        return checks.status();
    });
}

}  // namespace
