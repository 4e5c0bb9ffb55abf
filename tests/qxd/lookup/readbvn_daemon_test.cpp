// The category name client of the real qxd: daemon A asks daemon B (or a fake upstream server)
// about URLs its cache does not hold, and answers its own bvn peers from what came back. Each
// TEST is one set-up of daemons.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bvn_peer.h"
#include "bvn_upstream.h"
#include "dnsmasq.h"
#include "gateway_daemon.h"
#include "module_dump.h"
#include "netns.h"
#include "qxd_daemon.h"
#include "process.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

using qxtest::b;
using qxtest::BvnClient;
using qxtest::le32;
using qxtest::Q3;
using qxtest::R1;
using qxtest::ttl_of;

std::string cache_file()
{
    const std::string expiry = std::to_string(time(nullptr) + 3600);
    return std::string("\xff\xff\xff\xff", 4) + "2.0.2\nhttp://a.test/x 5,17 " + expiry + "\n";
}

// A daemon with a bvn listener, asking upstream through conf's lines.
qxtest::GatewayDaemonOptions daemon_options(const std::string &installation, const std::string &conf,
                                            bool cached)
{
    qxtest::GatewayDaemonOptions options;
    options.listeners = {{"bvn"}};
    options.extra_conf = "installation_id " + installation + "\nlookup_newurl_hostname_enabled 0\n" + conf;
    options.files = {{"var/lib/lists/protocolbvnlist.dat", "http S C 0\n"}};
    if (cached)
        options.files["var/lib/qxd/memcache.dat"] = cache_file();
    return options;
}

// A counter of the client (below E.1) as snmpget shows it.
std::string counter(const qxtest::GatewayDaemon &d, const std::string &below)
{
    return d.snmp_value(below);
}

// Waits (at most kEventWait) until the counter shows the value.
bool wait_counter(const qxtest::GatewayDaemon &d, const std::string &below, int value)
{
    const std::string want = "Counter32: " + std::to_string(value);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qxtest::kEventWait);
    while (std::chrono::steady_clock::now() < deadline) {
        if (counter(d, below) == want)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class ReadBvnDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
    }
};

// A asks B; with B gone, A answers from its own cache what B told it. Every request version of
// the client reaches B.
TEST_F(ReadBvnDaemon, ChainedDaemonsAnswerUpstreamCategories)
{
    qxtest::GatewayDaemon daemon_b;
    ASSERT_TRUE(daemon_b.start(daemon_options("qxb", "", true)));
    const int pb = daemon_b.port("bvn");
    for (const char *version : {"bvn103", "bvn102", "bvn104"}) {
        SCOPED_TRACE(version);
        qxtest::GatewayDaemon daemon_a;
        ASSERT_TRUE(daemon_a.start(daemon_options(
            "qxa", std::string("read_protocol ") + version + "\nbvn_server 127.0.0.1 " + std::to_string(pb) + " 1000 0\n",
            false)));
        BvnClient c(daemon_a.port("bvn"));
        ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://a.test/x")));
        std::string a = c.answer(103);
        ASSERT_EQ(a.size(), 3 + 6 + 4 + 1 + 4 + 8u) << daemon_a.root.collect();
        EXPECT_EQ(a.substr(0, 14), b({1, 0, 3}) + "peerZ\n" + R1 + b({1}));
        EXPECT_LE(ttl_of(a, 14), 3600);
        EXPECT_GT(ttl_of(a, 14), 3000);
        EXPECT_EQ(a.substr(18), "0,5,17\n\n");
        EXPECT_TRUE(daemon_a.stop());
    }
    // B's own answer for a URL it does not know, passed on by A: new, and B had no upstream.
    qxtest::GatewayDaemon daemon_a;
    ASSERT_TRUE(daemon_a.start(daemon_options(
        "qxa", "read_protocol bvn103\nbvn_server 127.0.0.1 " + std::to_string(pb) + " 1000 0\n", false)));
    BvnClient c(daemon_a.port("bvn"));
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://a.test/x")));
    EXPECT_EQ(c.answer(103).substr(13, 1), b({1}));
    EXPECT_TRUE(daemon_b.stop());
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://a.test/x")));
    std::string again = c.answer(103);
    EXPECT_EQ(again.substr(13, 1), b({1})) << daemon_a.root.collect();
    EXPECT_EQ(again.substr(18), "0,5,17\n\n");
    EXPECT_TRUE(daemon_a.stop());
}

// B refuses A when both carry one identifier: A's walk gets "service unavailable".
TEST_F(ReadBvnDaemon, SameIdentifierIsRefusedUpstream)
{
    qxtest::GatewayDaemon daemon_b;
    ASSERT_TRUE(daemon_b.start(daemon_options("qxb", "", true)));
    qxtest::GatewayDaemon daemon_a;
    ASSERT_TRUE(daemon_a.start(daemon_options(
        "qxb", "read_protocol bvn103\nbvn_server 127.0.0.1 " + std::to_string(daemon_b.port("bvn")) + " 1000 0\n",
        false)));
    BvnClient c(daemon_a.port("bvn"));
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://a.test/x")));
    std::string a = c.answer(103);
    EXPECT_EQ(a.substr(13), b({2}) + le32(-250) + "0,252,254\n\n") << daemon_a.root.collect();
    EXPECT_TRUE(qxtest::wait_for_text(daemon_a.root.log("message"), "BVN communication failed: wrong response code 0."));
    EXPECT_TRUE(daemon_a.stop());
    EXPECT_TRUE(daemon_b.stop());
}

// A (version 104) against the fake: the request bytes it sends, answers split across writes,
// answers that come after the wait (applied later, then served from the cache), unusable and
// missing answers.
TEST_F(ReadBvnDaemon, RequestsAndAnswersAgainstAFakeUpstream)
{
    qxtest::BvnUpstream fake;
    ASSERT_TRUE(fake.start("{\"http://late.test\": {\"code\": 1, \"ttl\": 600, \"cats\": [7], \"delay\": 1},"
                           " \"http://split.test\": {\"code\": 1, \"ttl\": 600, \"cats\": [9], \"split\": 11, \"split_ms\": 20},"
                           " \"http://slow.test\": {\"silent\": true},"
                           " \"http://zero.test\": {\"code\": 0}}"));
    qxtest::GatewayDaemon daemon_a;
    qxtest::GatewayDaemonOptions options = daemon_options("qxa",
                                              "read_protocol bvn104\nbvn_server_read_timeout 2\nbvn_server 127.0.0.1 " +
                                                  std::to_string(fake.port()) + " 500 0\n",
                                              false);
    options.snmp = true;
    ASSERT_TRUE(daemon_a.start(options));
    BvnClient c(daemon_a.port("bvn"));
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://a.test/x\nD4C0000207\nRhttp://ref.test/p/\nM2", 104)));
    EXPECT_EQ(c.answer(104).substr(13, 1), b({2})) << daemon_a.root.collect();
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://a.test/y", 103)));
    c.answer(103);
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://a.test/z\nD6" + std::string(31, '0') + "1", 104)));
    c.answer(104);
    auto hex = [](const std::string &s) {
        static const char *d = "0123456789abcdef";
        std::string out;
        for (unsigned char ch : s) {
            out += d[ch >> 4];
            out += d[ch & 15];
        }
        return out;
    };
    std::vector<std::string> seen = fake.requests();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], hex(b({1, 0, 4}) + "qxa\n" + b({1, 0, 0, 0}) +
                           "http://a.test/x\nD4C0000207\nRhttp://ref.test/p\nM2\n\n"));
    EXPECT_EQ(seen[1], hex(b({1, 0, 4}) + "qxa\n" + b({2, 0, 0, 0}) + "http://a.test/y\nM0\n\n"));
    EXPECT_EQ(seen[2], hex(b({1, 0, 4}) + "qxa\n" + b({3, 0, 0, 0}) + "http://a.test/z\nD6" + std::string(31, '0') +
                           "1\n\n"));

    // Split answers are read whole.
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://split.test/")));
    std::string a = c.answer(103);
    EXPECT_EQ(a.substr(13, 1), b({1})) << daemon_a.root.collect();
    EXPECT_EQ(a.substr(18), "0,9\n\n");

    // After the 500 ms wait the walk goes on as timed out; the late answer is cached.
    fake.set_script("{\"http://late.test\": {\"code\": 1, \"ttl\": 600, \"cats\": [7], \"delay\": 1},"
                    " \"http://slow.test\": {\"silent\": true}, \"http://zero.test\": {\"code\": 0}}");
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://late.test/")));
    a = c.answer(103);
    EXPECT_EQ(a.substr(13), b({2}) + le32(-250) + "0,246,254\n\n");
    // Once the monitor applied the late answer, the URL comes from A's cache.
    EXPECT_TRUE(wait_counter(daemon_a, "1.2.3.2", 1)) << daemon_a.root.collect();
    size_t asked = fake.requests().size();
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://late.test/")));
    a = c.answer(103);
    EXPECT_EQ(a.substr(13, 1), b({1})) << daemon_a.root.collect();
    EXPECT_LE(ttl_of(a, 14), 600);
    EXPECT_EQ(a.substr(18), "0,7\n\n");
    EXPECT_EQ(fake.requests().size(), asked);
    EXPECT_EQ(counter(daemon_a, "1.2.3.5"), "Counter32: 1");
    EXPECT_EQ(counter(daemon_a, "1.2.2.7"), "Counter32: 1");
    // Five lookups reached the client (the repeated one came from the cache), each sent; the
    // rate objects are served too.
    EXPECT_EQ(counter(daemon_a, "1.2.1.1"), "Counter32: 5");
    EXPECT_EQ(counter(daemon_a, "1.2.1.2"), "Counter32: 5");
    EXPECT_EQ(counter(daemon_a, "1.2.1.3.20"), "Counter32: 0");
    EXPECT_EQ(counter(daemon_a, "1.2.1.3.40"), "Counter32: 0");
    EXPECT_EQ(counter(daemon_a, "1.2.4.7"), "Counter32: 0");

    // A silent server: the late answer is given up after the read time-out.
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://slow.test/")));
    EXPECT_EQ(c.answer(103).substr(18), "0,246,254\n\n");
    EXPECT_TRUE(qxtest::wait_for_text(daemon_a.root.log("message"), "BVN: Read timeout occurred, bvn server '127.0.0.1:" +
                                                                         std::to_string(fake.port()) + "'"));
    // Code 0 from upstream: unavailable.
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://zero.test/")));
    EXPECT_EQ(c.answer(103).substr(18), "0,252,254\n\n");
    EXPECT_TRUE(qxtest::wait_for_text(daemon_a.root.log("message"), "BVN communication failed: wrong response code 0."));
    EXPECT_TRUE(daemon_a.stop());
    EXPECT_TRUE(qxtest::wait_for_text(daemon_a.root.log("message"), "BVN service stopped successfully."));
}

// An idle pooled connection is closed after bvn_server_idle_timeout; a stop while a late answer
// is awaited ends cleanly.
TEST_F(ReadBvnDaemon, IdleConnectionsCloseAndStopWhileWaiting)
{
    qxtest::BvnUpstream fake;
    ASSERT_TRUE(fake.start("{\"http://slow.test\": {\"silent\": true}}"));
    qxtest::GatewayDaemon daemon_a;
    ASSERT_TRUE(daemon_a.start(daemon_options("qxa",
                                              "read_protocol bvn103\nbvn_server_idle_timeout 2\nbvn_server 127.0.0.1 " +
                                                  std::to_string(fake.port()) + " 200 0\n",
                                              false)));
    BvnClient c(daemon_a.port("bvn"));
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://idle.test/")));
    EXPECT_EQ(c.answer(103).substr(13, 1), b({2}));
    EXPECT_TRUE(qxtest::wait_for_text(daemon_a.root.log("message"), "BVN: Closing inactive BVN connection, inactive for "))
        << daemon_a.root.collect();
    EXPECT_TRUE(qxtest::wait_for_text(fake.requests_file(), "close"));
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://slow.test/")));
    EXPECT_EQ(c.answer(103).substr(18), "0,246,254\n\n");
    EXPECT_TRUE(daemon_a.stop());
    const std::string log = qxtest::read_file(daemon_a.root.log("message"));
    EXPECT_NE(log.find("BVN service stopping..."), std::string::npos);
    EXPECT_NE(log.find("BVN service stopped successfully."), std::string::npos);
}

// Settings that fail the start-up load, and the dump of the ones that do not.
TEST_F(ReadBvnDaemon, SettingsFailOrAreDumped)
{
    struct Case {
        std::string conf;
        int exit_code;
        std::string error;  // a line of the error log
    } cases[] = {
        {"read_protocol bvn101\n", 1, "Unknown read_protocol 'bvn101'"},
        {"read_protocol bvn102\nbvn_server h 1 5s 30ms\n", 1, ""},
        {"read_protocol bvn102\nbvn_server h 1 5x 0\n", 1, ""},
        {"read_protocol BVN103\nbvn_server 127.0.0.1 7 5s 0\nbvn_server 127.0.0.1 7 5s 0\n"
         "bvn_server 127.0.0.1 8 -1 1m\nbvn_server 127.0.0.1 9 1\n",
         0, "BVN: BVN Server '127.0.0.1:8' will wait forever for response.  Dangerous in production environment!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        qxtest::DaemonRoot root("logger_identifier selftest\ninstallation_id qxa\n" + c.conf);
        qxtest::RunResult r = qxtest::run_qxd(root, {"-t"}, {"PATH=/usr/bin:/bin", "HOSTNAME=qxtest"}, false);
        ASSERT_TRUE(r.ended);
        if (c.exit_code == 0) {
            EXPECT_EQ(r.exit_code(), 0) << root.collect();
        } else {
            EXPECT_NE(r.exit_code(), 0) << root.collect();
        }
        if (!c.error.empty()) {
            EXPECT_NE(qxtest::read_file(root.log("error")).find(c.error), std::string::npos) << root.collect();
        }
        if (c.exit_code == 0) {
            EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(root.dump_file()), "read"),
                      "read_protocol bvn103\nbvn_server_max_connections 100\nbvn_server_idle_timeout 60\n"
                      "bvn_server_failed_ttl 10\nbvn_server_connect_timeout 10\nbvn_server_recategorize_timeout 10\n"
                      "thread_stacksize 2097152\nbvn_server 127.0.0.1 7 5000 -1\nbvn_server 127.0.0.1 8 -1 60\n"
                      "installation_id qxa\n");
        }
    }
}

// A first server that refuses the connect is failed at once and the same lookup goes on to the
// next, whose pooled connection serves the lookups after it.
TEST_F(ReadBvnDaemon, RefusedServerFailsOverToTheNext)
{
    qxtest::GatewayDaemon daemon_b;
    ASSERT_TRUE(daemon_b.start(daemon_options("qxb", "", true)));
    const int closed = qxtest::free_port();
    qxtest::GatewayDaemon daemon_a;
    ASSERT_TRUE(daemon_a.start(daemon_options(
        "qxa",
        "read_protocol bvn103\nbvn_server_failed_ttl 2\nbvn_server 127.0.0.1 " + std::to_string(closed) +
            " 200 0\nbvn_server 127.0.0.1 " + std::to_string(daemon_b.port("bvn")) + " 1000 0\n",
        false)));
    BvnClient c(daemon_a.port("bvn"));
    for (int i = 1; i <= 20; i++) {
        const std::string url = "http://n" + std::to_string(i) + ".test/";
        ASSERT_TRUE(c.send(Q3("peerZ", R1, url)));
        // B's "no category" (it has no upstream), never A's "service unavailable".
        EXPECT_EQ(c.answer(103).substr(13), b({2}) + le32(-250) + "0,254\n\n") << url << daemon_a.root.collect();
    }
    // The loopback refusal shows at the connect itself here; either way the server is failed.
    EXPECT_TRUE(qxtest::wait_for_text(daemon_a.root.log("message"),
                                      "BVN: Connection to server '127.0.0.1:" + std::to_string(closed) + "' failed!"));
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://a.test/x")));
    EXPECT_EQ(c.answer(103).substr(18), "0,5,17\n\n");
    EXPECT_TRUE(daemon_a.stop());
    EXPECT_TRUE(daemon_b.stop());
}

// A server that stops answering (B stopped with SIGSTOP still accepts connects) costs at most
// three time-outs: then it is failed and lookups get "service unavailable" at once; once B runs
// again its late answers take it back.
TEST_F(ReadBvnDaemon, StalledServerIsFailedAfterThreeTimeoutsAndTakenBack)
{
    qxtest::GatewayDaemon daemon_b;
    ASSERT_TRUE(daemon_b.start(daemon_options("qxb", "", true)));
    qxtest::GatewayDaemon daemon_a;
    ASSERT_TRUE(daemon_a.start(daemon_options("qxa",
                                              "read_protocol bvn103\nbvn_server_failed_ttl 120\nbvn_server 127.0.0.1 " +
                                                  std::to_string(daemon_b.port("bvn")) + " 1000 0\n",
                                              false)));
    BvnClient c(daemon_a.port("bvn"));
    ASSERT_TRUE(c.send(Q3("peerZ", R1, "http://a.test/x")));
    EXPECT_EQ(c.answer(103).substr(18), "0,5,17\n\n") << daemon_a.root.collect();
    ASSERT_TRUE(daemon_b.proc.signal(SIGSTOP));
    // A lookup that waited out the server's time answers 246; one that did not wait, 252.
    int timed_out = 0, failed = 0;
    for (int i = 1; i <= 12; i++) {
        const std::string url = "http://s" + std::to_string(i) + ".test/";
        ASSERT_TRUE(c.send(Q3("peerZ", R1, url)));
        const std::string a = c.answer(103).substr(18);
        if (a == "0,246,254\n\n") {
            timed_out++;
            EXPECT_EQ(0, failed) << url << ": a time-out after the server was failed";
            continue;
        }
        EXPECT_EQ(a, "0,252,254\n\n") << url;
        failed++;
    }
    EXPECT_EQ(3, timed_out);
    EXPECT_EQ(9, failed);
    EXPECT_TRUE(qxtest::wait_for_text(daemon_a.root.log("message"), "did not answer 3 requests in time, marked failed"));
    ASSERT_TRUE(daemon_b.proc.signal(SIGCONT));
    // B answers the requests it held; within the 120-s failed period only that brings it back.
    int n = 0;
    EXPECT_TRUE(qxtest::wait_until([&] {
        if (!c.send(Q3("peerZ", R1, "http://back" + std::to_string(++n) + ".test/")))
            return false;
        return c.answer(103).substr(13) == b({2}) + le32(-250) + "0,254\n\n";
    })) << daemon_a.root.collect();
    EXPECT_TRUE(daemon_a.stop());
    EXPECT_TRUE(daemon_b.stop());
}

// An upstream that sends every answer twice: the second copy never answers the next request. A
// copy that is already waiting closes the pooled connection before its reuse; one that comes
// after the next request was sent carries the wrong request id and is unusable. No URL is
// answered, or cached, with another URL's categories.
TEST_F(ReadBvnDaemon, AnswerSentTwiceNeverAnswersAnotherUrl)
{
    std::string script = "{";
    for (int i = 1; i <= 6; i++)
        script += (i > 1 ? ", " : "") + std::string("\"http://u") + std::to_string(i) +
                  ".test\": {\"code\": 1, \"ttl\": 600, \"cats\": [" + std::to_string(10 + i) +
                  "], \"twice_ms\": " + (i <= 3 ? "0" : "300") + "}";
    script += "}";
    qxtest::BvnUpstream fake;
    ASSERT_TRUE(fake.start(script));
    qxtest::GatewayDaemon daemon_a;
    ASSERT_TRUE(daemon_a.start(daemon_options("qxa",
                                              "read_protocol bvn103\nbvn_server 127.0.0.1 " +
                                                  std::to_string(fake.port()) + " 1000 0\n",
                                              false)));
    BvnClient c(daemon_a.port("bvn"));
    auto ask = [&](int i) {
        EXPECT_TRUE(c.send(Q3("peerZ", R1, "http://u" + std::to_string(i) + ".test/")));
        return c.answer(103).substr(18);
    };
    auto own = [](int i) { return "0," + std::to_string(10 + i) + "\n\n"; };
    // Copies sent at once: each URL gets its own answer.
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(ask(i), own(i)) << i << daemon_a.root.collect();
    // Copies sent late: an answer is the URL's own or unusable, never another URL's.
    for (int i = 4; i <= 6; i++) {
        const std::string a = ask(i);
        if (a != own(i)) {
            EXPECT_NE(a.find("252"), std::string::npos) << i << ": " << a;
        }
    }
    EXPECT_TRUE(qxtest::wait_for_text(daemon_a.root.log("message"),
                                      "BVN communication failed: answer to another request id."));
    // What the cache holds is each URL's own.
    for (int i = 1; i <= 6; i++) {
        const std::string a = ask(i);
        if (i <= 3 || a.find("252") == std::string::npos) {
            EXPECT_EQ(a, own(i)) << i;
        }
    }
    EXPECT_TRUE(daemon_a.stop());
}

// A server given by name is reached once the daemon's resolver has its address: dnsmasq is the
// only name server of a network namespace of the test's own, with both daemons in it. Until the
// address comes, lookups get "service unavailable"; then B answers.
TEST_F(ReadBvnDaemon, ServerNameResolvedThroughDnsmasq)
{
    if (!qxtest::file_exists(qxtest::kDnsmasq))
        GTEST_SKIP() << "dnsmasq is not installed";
    qxtest::ChildResult r = qxtest::run_in_netns({}, [] {
        qxtest::ChildChecks c;
        qxtest::dnsmasq_resolver_env();
        qxtest::TempDir dir;
        auto dns = qxtest::start_dnsmasq(dir, {"--host-record=up.example.test,127.0.0.1"});
        c.expect(dns != nullptr, "dnsmasq started");
        if (!dns)
            return c.status();
        qxtest::GatewayDaemon daemon_b;
        c.expect(static_cast<bool>(daemon_b.start(daemon_options("qxb", "", true))), "B started");
        qxtest::GatewayDaemon daemon_a;
        c.expect(static_cast<bool>(daemon_a.start(daemon_options(
                     "qxa",
                     "read_protocol bvn103\nbvn_server_failed_ttl 1\nbvn_server up.example.test " +
                         std::to_string(daemon_b.port("bvn")) + " 500 0\n",
                     false))),
                 "A started");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        BvnClient q(daemon_a.port("bvn"));
        bool from_b = false;
        bool unresolved = false;
        for (int i = 1; !from_b && std::chrono::steady_clock::now() < deadline; i++) {
            const std::string url = "http://n" + std::to_string(i) + ".test/";
            if (!q.send(Q3("peerZ", R1, url)))
                break;
            const std::string a = q.answer(103);
            from_b = a.substr(13) == b({2}) + le32(-250) + "0,254\n\n";
            if (!from_b) {
                c.expect(a.substr(13, 1) == b({2}) && a.substr(18) == "0,252,254\n\n", url + " unavailable before");
                unresolved = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        c.expect(from_b, "answered by B within 3 s\n" + daemon_a.root.collect());
        if (unresolved) {
            c.expect(qxtest::wait_for_text(daemon_a.root.log("message"),
                                           "BVN: Connection 'up.example.test:" + std::to_string(daemon_b.port("bvn")) +
                                               "' failed! Server name is not resolved yet"),
                     "unresolved name logged");
        }
        c.expect(qxtest::read_file(dir.file("dns.log")).find("query[A] up.example.test") != std::string::npos,
                 "the name was asked");
        c.expect(q.send(Q3("peerZ", R1, "http://a.test/x")), "asked for a.test");
        c.expect_eq(q.answer(103).substr(18), std::string("0,5,17\n\n"), "B's categories");
        c.expect(static_cast<bool>(daemon_a.stop()), "A stopped");
        c.expect(static_cast<bool>(daemon_b.stop()), "B stopped");
        return c.status();
    });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

}  // namespace
