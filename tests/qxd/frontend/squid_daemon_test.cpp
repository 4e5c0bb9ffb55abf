// The squid front-end in the real qxd deciding against the policy fixture: the answers of the
// three dialects and of datagrams, the parse-error reply, lines written back to back or split
// across writes, a buffer without a line end, and the settings block of the dump.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module_dump.h"
#include "policy_fixture.h"
#include "qxd_daemon.h"
#include "request.h"
#include "qxtest.h"
#include "sockets.h"
#include "squid.h"

namespace {

using qxtest::PolicyFixture;

const std::string kAllowed = "http://allowed.test/";
const std::string kAddress = "http://192.0.2.7/";
const std::string S1 = kAllowed + " 10.0.0.1/- - GET\n";
const std::string S2 = kAddress + " 10.0.0.1/- - GET\n";
const int kWaitMs = qxtest::kEventWait * 1000;

class SquidDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        ASSERT_TRUE(f_.start());
    }
    void TearDown() override
    {
        // A missing answer says little by itself: the daemon's own logs tell what it was doing.
        if (HasFailure())
            std::cerr << f_.root.collect();
        if (f_.proc.running()) {
            EXPECT_TRUE(f_.stop());
        }
    }
    int connect_to(int port) const { return qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port); }
    std::string pe() const { return f_.parse_error_url + "\n"; }
    // S2's answer in a dialect.
    std::string s2_deny(const std::string &proto) const { return f_.deny(proto, 244, 0, "10.0.0.1", kAddress) + "\n"; }
    PolicyFixture f_;
};

TEST_F(SquidDaemon, EachDialectIsAnsweredFromThePolicy)
{
    struct Case {
        const char *what;
        int port;
        std::string line;
        std::string reply;
    };
    const Case cases[] = {
        {"squid25 allowed", f_.p25, S1, kAllowed + "\n"},
        {"squid25 address host denied", f_.p25, S2, s2_deny("squid25")},
        {"squid26 ID, denied", f_.p26, "7 " + kAddress + " 10.0.0.1/- - GET -\n", "7 " + s2_deny("squid26")},
        {"squid26 ID and a field short", f_.p26, "7 " + kAddress + " 10.0.0.1/- - GET\n", pe()},
        {"squid26 without ID", f_.p26, kAllowed + " 10.0.0.1/- - GET -\n", kAllowed + "\n"},
        {"squid30 as squid 5.7 writes it", f_.p30, "0 " + kAllowed + " 10.0.0.1/- - GET myip=127.0.0.1 myport=3128\n",
         "0 " + kAllowed + "\n"},
        {"squid30 a query", f_.p30, "http://allowed.test/?a=b 10.0.0.1/- - GET\n", "http://allowed.test/?a=b\n"},
        {"squid30 unknown event type", f_.p30, kAddress + " 10.0.0.1/- - GET type=nonsense\n", s2_deny("squid30")},
        {"CONNECT allowed", f_.p25, "allowed.test:443 10.0.0.1/- - CONNECT\n", "allowed.test:443\n"},
        {"CONNECT denied", f_.p25, "192.0.2.7:443 10.0.0.1/- - CONNECT\n", "deny.test:8443\n"},
        // Every spelling a browser reads as the address is an address host.
        {"address host with a trailing dot", f_.p25, "http://192.0.2.7./ 10.0.0.1/- - GET\n",
         f_.deny("squid25", 244, 0, "10.0.0.1", "http://192.0.2.7./") + "\n"},
        {"address host in escapes", f_.p25, "http://%31%39%32.0.2.7/ 10.0.0.1/- - GET\n",
         f_.deny("squid25", 244, 0, "10.0.0.1", "http://%31%39%32.0.2.7/") + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f_.tcp_lines(c.port, c.line, 1), c.reply) << f_.root.collect();
    }
    // The deny page URL's own pass is allowed: the first answer stands without a warning.
    EXPECT_FALSE(qxtest::file_contains(f_.root.log("error"), "Hit policy_process_deny_loop_max")) << f_.root.collect();
    EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(f_.root.dump_file()), "squid"),
              "squid_use_connectionaddress 0\nsquid_fast_response 0\n");
}

TEST_F(SquidDaemon, BadLinesGetTheParseErrorAndTheConnectionStaysOpen)
{
    int fd = connect_to(f_.p25);
    ASSERT_GE(fd, 0);
    const std::string lines[] = {
        kAllowed + " 10.0.0.1 - GET\n",          // address without "/"
        kAllowed + " 10.0.0.1/- -\n",            // three fields
        kAllowed + " 10.0.0.1/- - GET -\n",      // five fields
        kAllowed + "  10.0.0.1/- - GET\n",       // two blanks in a row
    };
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(qxtest::send_text(fd, line));
        EXPECT_EQ(qxtest::read_lines(fd, 1, kWaitMs), pe());
    }
    for (const std::string &line : {S1, kAllowed + " 10.0.0.1/- - GET\r\n"}) {
        ASSERT_TRUE(qxtest::send_text(fd, line));
        EXPECT_EQ(qxtest::read_lines(fd, 1, kWaitMs), kAllowed + "\n");
    }
    close(fd);
}

TEST_F(SquidDaemon, StreamLinesAreAnsweredInOrderHoweverTheyArrive)
{
    const std::string s1_reply = kAllowed + "\n";
    // Back to back in one write.
    EXPECT_EQ(f_.tcp_lines(f_.p25, S1 + S2 + S1, 3), s1_reply + s2_deny("squid25") + s1_reply);
    EXPECT_EQ(f_.tcp_lines(f_.p30, "1 " + S1 + "2 " + S2, 2), "1 " + s1_reply + "2 " + s2_deny("squid30"));

    // One line in two writes; a line and a half, then the rest.
    int fd = connect_to(f_.p25);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qxtest::send_text(fd, S1.substr(0, 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(qxtest::send_text(fd, S1.substr(10)));
    EXPECT_EQ(qxtest::read_lines(fd, 1, kWaitMs), s1_reply);
    ASSERT_TRUE(qxtest::send_text(fd, S1 + S2.substr(0, S2.size() / 2)));
    EXPECT_EQ(qxtest::read_lines(fd, 1, kWaitMs), s1_reply);
    ASSERT_TRUE(qxtest::send_text(fd, S2.substr(S2.size() / 2)));
    EXPECT_EQ(qxtest::read_lines(fd, 1, kWaitMs), s2_deny("squid25"));
    close(fd);

    // Far more than one receive buffer in one write, read while it is written.
    std::string many, expected;
    for (int i = 1; i <= 1000; i++) {
        bool deny = i % 10 == 0;
        many += std::to_string(i) + " " + (deny ? S2 : S1);
        expected += std::to_string(i) + " " + (deny ? s2_deny("squid30") : s1_reply);
    }
    ASSERT_GT(many.size(), 2u * REQUEST_DEFAULT_BUFSIZE);
    fd = connect_to(f_.p30);
    ASSERT_GE(fd, 0);
    std::thread writer([&] { qxtest::send_text(fd, many); });
    std::string got = qxtest::read_lines(fd, 1000, kWaitMs);
    writer.join();
    EXPECT_EQ(got, expected);
    close(fd);

    // A full buffer without a line end: the parse error, then nothing is read any more.
    fd = connect_to(f_.p25);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qxtest::send_text(fd, std::string(16383, 'x')));
    EXPECT_EQ(qxtest::read_lines(fd, 1, kWaitMs), pe());
    qxtest::send_text(fd, S1);  // may fail once the server has closed
    EXPECT_TRUE(qxtest::stream_ends(fd, kWaitMs));
    close(fd);
}

TEST_F(SquidDaemon, ADatagramIsOneRequest)
{
    EXPECT_EQ(f_.udp_reply(S2, kWaitMs), s2_deny("squid25udp"));
    EXPECT_EQ(f_.udp_reply(S1 + S2, kWaitMs), pe());

    // A datagram without a line end gets nothing: the next one's answer is the only one.
    int fd = qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", f_.pu);
    ASSERT_GE(fd, 0);
    const std::string partial = S2.substr(0, S2.size() - 1);
    ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), (ssize_t)partial.size());
    ASSERT_EQ(send(fd, S1.data(), S1.size(), 0), (ssize_t)S1.size());
    EXPECT_EQ(qxtest::read_datagram(fd, kWaitMs), kAllowed + "\n");
    EXPECT_EQ(qxtest::read_datagram(fd, 1000), "");
    close(fd);
}

// Squid refuses an answer longer than its URL limit and an empty one means "no change": both
// would let a denied request through, so the deny page URL shrinks to fit (the request URL first,
// then the full keys) and a deny that still cannot be written goes out as the parse-error URL.
class SquidDaemonAnswers : public qxtest::PolicyDaemonTest {};

TEST_F(SquidDaemonAnswers, DeniesAreAnsweredWithinSquidsLimitAndNeverEmpty)
{
    const std::string padded = "http://192.0.2.7/?pad=" + std::string(3000, '.');
    const std::string long_user(9000, 'u');
    struct Case {
        const char *what;
        std::string extra_conf;
        std::string deny_page_url;  // empty: the fixture's
        std::string line;
        std::function<std::string(const PolicyFixture &)> reply;
    };
    auto base = [](const PolicyFixture &f) {
        std::string full = f.deny("squid30", 244, 0, "10.0.0.1", kAddress);
        return full.substr(0, full.find('?'));
    };
    const Case cases[] = {
        {"request URL carried up to 16000 characters", "deny_page_request_url_length 16000\n", "",
         padded + " 10.0.0.1/- - GET\n",
         [&](const PolicyFixture &f) {
             std::string full = f.deny("squid30", 244, 0, "10.0.0.1", padded);
             return full.substr(0, full.find("&url=")) + "\n";
         }},
        {"a user name of 9000 characters", "", "", kAddress + " 10.0.0.1/- " + long_user + " GET\n",
         [&](const PolicyFixture &f) { return base(f) + "?dpid=1&dpruleid=1&cat=244&dplanguage=-\n"; }},
        {"a deny page of 9000 characters", "", "http://deny.test:{D}/" + std::string(9000, 'p'),
         kAddress + " 10.0.0.1/- - GET\n", [](const PolicyFixture &f) { return f.parse_error_url + "\n"; }},
        {"an HTTPS deny text that is only the scheme", "deny_page_https https://\n", "",
         "192.0.2.7:443 10.0.0.1/- - CONNECT\n", [](const PolicyFixture &f) { return f.parse_error_url + "\n"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qxtest::PolicyFixtureOptions options;
        options.extra_conf = c.extra_conf;
        if (!c.deny_page_url.empty())
            options.deny_page_url = c.deny_page_url;
        ASSERT_TRUE(start_fixture(options, "QXP accepting squid30 connections"));
        const std::string reply = f_->tcp_lines(f_->p30, c.line, 1);
        EXPECT_EQ(reply, c.reply(*f_)) << f_->root.collect();
        EXPECT_LE(reply.size(), (size_t)SQUID_ANSWER_MAX + 1);
        EXPECT_TRUE(f_->stop());
    }
}

// Many lockstep connections while the configuration is reloaded over and over: every answer
// is the right one for its line, on its own connection, and none is lost.
TEST_F(SquidDaemon, LockstepConnectionsAreAnsweredRightThroughReloads)
{
    const int connections = 64;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, answers{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; c++) {
        clients.emplace_back([&, c] {
            int fd = connect_to(f_.p25);
            if (fd < 0) {
                wrong++;
                return;
            }
            for (int i = 0; !done.load(); i++) {
                bool deny = (i + c) % 3 == 0;
                if (!qxtest::send_text(fd, deny ? S2 : S1) ||
                    qxtest::read_lines(fd, 1, kWaitMs) != (deny ? s2_deny("squid25") : kAllowed + "\n")) {
                    wrong++;
                    break;
                }
                answers++;
            }
            close(fd);
        });
    }
    // A reload asked for every 200 ms for three seconds (one asked for while another runs may
    // follow it or be merged into it), and at least one ended meanwhile or after.
    size_t before = f_.root.loads_ended();
    auto next = std::chrono::steady_clock::now();
    for (int r = 0; r < 15; r++) {
        ASSERT_TRUE(f_.proc.signal(SIGUSR2));
        next += std::chrono::milliseconds(200);
        std::this_thread::sleep_until(next);
    }
    EXPECT_TRUE(qxtest::wait_until([&] { return f_.root.loads_ended() > before; })) << f_.root.collect();
    int during = answers.load();
    done = true;
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(during, connections);
}

// Peers that send lines and never read the answers hold no worker: with four workers and 24
// such peers (each owed more than its socket can take), a client with one line is answered at
// once, every such peer is ended once request_max_idle_time passes without progress, and the
// stop is prompt.
class SquidDaemonStalls : public qxtest::PolicyDaemonTest {};

TEST_F(SquidDaemonStalls, PeersThatStopReadingHoldNoWorker)
{
    using Clock = std::chrono::steady_clock;
    // A long parse-error URL makes each answer to a bad line about 8 KiB, so that a few hundred
    // two-byte lines owe a peer more than the sockets between can hold.
    const std::string long_url = "http://parse-error.test/" + std::string(8000, 'e');
    qxtest::PolicyFixtureOptions options;
    options.extra_conf = "request_categorization_threads 4\nrequest_max_idle_time 1\nsquid_parse_error_url " + long_url +
                         "\n";
    ASSERT_TRUE(start_fixture(options, "QXP accepting squid25 connections"));
    std::string bad_lines;
    for (int i = 0; i < 700; i++)
        bad_lines += "x\n";
    const int peers = 24;
    std::vector<int> stalled;
    for (int i = 0; i < peers; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons((uint16_t)f_->p25);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
        ASSERT_TRUE(qxtest::send_text(fd, bad_lines));
        stalled.push_back(fd);
    }
    // As many peers as workers have been answered in part: before, each of those held a worker
    // until its send gave up, and the others waited behind them.
    auto answered = [&] {
        int count = 0;
        for (int fd : stalled) {
            struct pollfd p = {fd, POLLIN, 0};
            count += poll(&p, 1, 0) > 0;
        }
        return count;
    };
    ASSERT_TRUE(qxtest::wait_until([&] { return answered() >= 4; })) << f_->root.collect();
    Clock::time_point asked = Clock::now();
    EXPECT_EQ(f_->tcp_lines(f_->p25, S1, 1), kAllowed + "\n");
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));

    // Ended with a reset, found without reading (that would be progress).
    for (int fd : stalled) {
        struct pollfd p = {fd, 0, 0};
        EXPECT_TRUE(poll(&p, 1, kWaitMs) > 0 && (p.revents & (POLLHUP | POLLERR)));
    }
    const std::string line = "QXP Connection Send Timeout - 127.0.0.1 type = squid25";
    EXPECT_TRUE(qxtest::wait_until([&] {
        size_t count = 0;
        for (const std::string &l : qxtest::split_lines(qxtest::read_file(f_->root.log("message"))))
            count += l.find(line) != std::string::npos;
        return count == (size_t)peers;
    })) << f_->root.collect();
    for (int fd : stalled)
        close(fd);
    Clock::time_point stopping = Clock::now();
    EXPECT_TRUE(f_->stop());
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5));
}

}  // namespace
