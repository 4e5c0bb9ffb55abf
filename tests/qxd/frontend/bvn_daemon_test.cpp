// The bvn listener of the real qxd (daemon B: installation qxb, no upstream server, a category
// cache holding a.test/x {5,17}, b.test {301} and c.test {5,254}): the answers of every version,
// refusals, requests cut into pieces or sent back to back, and the text commands. The protocol
// list entry that sends http URLs to the cache adds category 0 to every decision: versions 103
// and 104 write it, the one-byte lists of 101 and 102 leave it out.
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bvn_codec.h"
#include "bvn_peer.h"
#include "gateway_daemon.h"
#include "module_dump.h"
#include "process.h"
#include "qxtest.h"
#include "sockets.h"

namespace {

using qxtest::kEventWait;

using qxtest::b;
using qxtest::BvnClient;
using qxtest::le32;
using qxtest::Q2;
using qxtest::Q3;
using qxtest::R1;
using qxtest::ttl_of;

class BvnServerDaemon : public qxtest::GatewayDaemonSuite {
protected:
    static void SetUpTestSuite()
    {
        qxtest::GatewayDaemonOptions options;
        options.listeners = {{"bvn"}};
        options.extra_conf = "installation_id qxb\nlookup_newurl_hostname_enabled 0\n";
        expiry_ = time(nullptr) + 3600;
        const std::string expiry = std::to_string(expiry_);
        options.files = {{"var/lib/lists/protocolbvnlist.dat", "http S C 0\n"},
                         {"var/lib/qxd/memcache.dat", std::string("\xff\xff\xff\xff", 4) + "2.0.2\n" +
                                                          "http://a.test/x 5,17 " + expiry + "\n" +
                                                          "http://b.test 301 " + expiry + "\n" +
                                                          "http://c.test 5,254 " + expiry + "\n"}};
        start_suite(options);
    }
    static void TearDownTestSuite() { stop_suite(); }
    int port() const { return daemon_->port("bvn"); }
    // The least time to live an answer may carry now: the cached expiry less the time gone by
    // (a slow start must not fail the test).
    static long min_ttl() { return static_cast<long>(expiry_ - time(nullptr)) - 1; }
    static inline time_t expiry_ = 0;
};

// The cached categories in every version's layout, twice on one connection.
TEST_F(BvnServerDaemon, AnswersEveryVersionFromTheCache)
{
    BvnClient c(port());
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(c.send(Q3("peerA", R1, "http://a.test/x")));
        std::string a = c.answer(103);
        ASSERT_EQ(a.size(), 3 + 6 + 4 + 1 + 4 + 6 + 2u) << daemon_->root.collect();
        EXPECT_EQ(a.substr(0, 14), b({1, 0, 3}) + "peerA\n" + R1 + b({1}));
        EXPECT_GE(ttl_of(a, 14), min_ttl());
        EXPECT_LE(ttl_of(a, 14), 3600);
        EXPECT_EQ(a.substr(18), "0,5,17\n\n");
    }
    ASSERT_TRUE(c.send(Q2("peerA", "http://a.test/x")));
    std::string a2 = c.answer(102);
    ASSERT_EQ(a2.size(), 268u);
    EXPECT_EQ(a2.substr(0, 6), b({1, 0, 2, 5, 17, 0}));
    EXPECT_EQ(a2.substr(6, 254), std::string(254, '\0'));
    EXPECT_GE(ttl_of(a2, 260), min_ttl());
    EXPECT_EQ(a2.substr(264), b({1, 0, 0, 0}));

    ASSERT_TRUE(c.send(Q2("peerA", "http://a.test/x", 101)));
    std::string a1 = c.answer(101);
    ASSERT_EQ(a1.size(), 262u);
    EXPECT_EQ(a1.substr(0, 6), b({1, 0, 1, 5, 17, 0}));
    int ttl16 = (unsigned char)a1[258] | ((unsigned char)a1[259] << 8);
    EXPECT_GE(ttl16, min_ttl());
    EXPECT_EQ(a1.substr(260), b({1, 0}));

    ASSERT_TRUE(c.send(Q3("peerA", R1, "http://a.test/x", 104) ));
    EXPECT_EQ(c.answer(104).substr(0, 14), b({1, 0, 4}) + "peerA\n" + R1 + b({1}));
}

TEST_F(BvnServerDaemon, CategorySetsAndNewUrls)
{
    BvnClient c(port());
    ASSERT_TRUE(c.send(Q2("peerA", "http://b.test/")));
    std::string a = c.answer(102);
    ASSERT_EQ(a.size(), 268u);
    EXPECT_EQ(a.substr(3, 2), b({0x2d, 0}));
    EXPECT_EQ(a[264], 1);
    ASSERT_TRUE(c.send(Q3("peerA", R1, "http://b.test/")));
    a = c.answer(103);
    EXPECT_EQ(a[13], 1);
    EXPECT_EQ(a.substr(18), "0,301\n\n");

    ASSERT_TRUE(c.send(Q2("peerA", "http://c.test/")));
    a = c.answer(102);
    EXPECT_EQ(a.substr(3, 3), b({5, 0xfe, 0}));
    EXPECT_EQ(a[264], 1);
    ASSERT_TRUE(c.send(Q3("peerA", R1, "http://c.test/")));
    a = c.answer(103);
    EXPECT_EQ(a[13], 2);
    EXPECT_EQ(a.substr(14), le32(-250) + "0,5,254\n\n");

    // No upstream server: a new URL is left "new" and "service unavailable".
    ASSERT_TRUE(c.send(Q3("peerA", R1, "http://new.test/")));
    a = c.answer(103);
    EXPECT_EQ(a[13], 2);
    EXPECT_EQ(a.substr(14), le32(-250) + "0,252,254\n\n");
}

// Refusals (code 0) leave the connection open: own identifier, a blank in the URL, an
// identifier past the protocol's 16 characters (whose echo could overflow the answer).
TEST_F(BvnServerDaemon, RefusalsKeepTheConnection)
{
    BvnClient c(port());
    ASSERT_TRUE(c.send(Q2("qxb", "http://a.test/x")));
    EXPECT_EQ(c.answer(102), b({1, 0, 2}) + std::string(265, '\0'));
    ASSERT_TRUE(c.send(Q3("qxb", b({7, 0, 0, 0}), "http://a.test/x")));
    EXPECT_EQ(c.answer(103), b({1, 0, 3}) + "qxb\n" + b({7, 0, 0, 0, 0}) + "\n\n");
    EXPECT_TRUE(qxtest::wait_for_text(daemon_->root.log("error"),
                                      "bvn_loopbackCheck: dropped loopback request from installation 'qxb'"));

    ASSERT_TRUE(c.send(Q2("peerA", "http://a.test/x y", 101)));
    EXPECT_EQ(c.answer(101), b({1, 0, 1}) + std::string(259, '\0'));
    ASSERT_TRUE(c.send(Q2("peerA", "http://a.test/x y")));
    EXPECT_EQ(c.answer(102), b({1, 0, 2}) + std::string(265, '\0'));
    for (int v : {103, 104}) {
        ASSERT_TRUE(c.send(Q3("peerA", R1, "http://a.test/x y", v)));
        EXPECT_EQ(c.answer(v), b({1, 0, v - 100}) + "peerA\n" + R1 + b({0}) + "\n\n");
    }
    for (size_t len : {17u, 16000u}) {
        std::string id(len, 'i');
        ASSERT_TRUE(c.send(Q3(id, R1, "http://a.test/x")));
        EXPECT_EQ(c.answer(103), b({1, 0, 3}) + id + "\n" + R1 + b({0}) + "\n\n") << len;
    }
    ASSERT_TRUE(c.send(Q3("peerA", R1, "http://a.test/x")));
    EXPECT_EQ(c.answer(103)[13], 1);
}

// Requests cut into pieces get one answer once whole; requests sent back to back are each
// answered, in order; an unknown prefix closes the connection.
TEST_F(BvnServerDaemon, FramesPiecesAndPipelinedRequests)
{
    {
        BvnClient c(port());
        std::string q1 = Q2("peerA", "http://a.test/x", 101);
        ASSERT_TRUE(c.send(q1.substr(0, 19)));
        EXPECT_TRUE(c.silent(300));
        ASSERT_TRUE(c.send(q1.substr(19)));
        EXPECT_EQ(c.answer(101).substr(0, 6), b({1, 0, 1, 5, 17, 0}));

        std::string q3 = Q3("peerA", b({0x0a, 0x0a, 0, 0}), "http://a.test/x");
        ASSERT_TRUE(c.send(q3.substr(0, q3.size() - 1)));
        EXPECT_TRUE(c.silent(300));
        ASSERT_TRUE(c.send("\n"));
        std::string a = c.answer(103);
        EXPECT_EQ(a.substr(0, 14), b({1, 0, 3}) + "peerA\n" + b({0x0a, 0x0a, 0, 0, 1}));
        EXPECT_EQ(a.substr(18), "0,5,17\n\n");

        for (int round = 0; round < 2; round++) {
            ASSERT_TRUE(c.send(Q3("peerA", b({1, 0, 0, 0}), "http://a.test/x") +
                               Q3("peerA", b({2, 0, 0, 0}), "http://b.test/")));
            EXPECT_EQ(c.answer(103).substr(9, 5), b({1, 0, 0, 0, 1}));
            EXPECT_EQ(c.answer(103).substr(18), "0,301\n\n");
        }
        std::string q2 = Q2("peerA", "http://c.test/");
        ASSERT_TRUE(c.send(Q3("peerA", R1, "http://a.test/x") + q2.substr(0, 10)));
        EXPECT_EQ(c.answer(103).substr(18), "0,5,17\n\n");
        EXPECT_TRUE(c.silent(300));
        ASSERT_TRUE(c.send(q2.substr(10)));
        EXPECT_EQ(c.answer(102).substr(3, 3), b({5, 0xfe, 0}));
    }
    BvnClient bad(port());
    ASSERT_TRUE(bad.send("XYZ" + std::string(20, 'a')));
    EXPECT_TRUE(bad.ends());
}

TEST_F(BvnServerDaemon, TextCommands)
{
    struct Case {
        std::string line;
        std::string reply;
        std::string admin_log;  // a remote-administration log line it writes, or ""
    } cases[] = {
        {"BVNgeturlcat a b\n", "INVALID\n", "bvnBVN_decode: BVNgeturlcat had wrong parameter count of 2 should be 1"},
        {"BVNfoo\n", "INVALID\n", ""},
        {"BVN\n", "INVALID\n", ""},
        {"BVNsavecache x\n", "INVALID\n", ""},
        {"BVNreload\n", "OK\n", "BVN got valid command to reload via BVNreload command"},
        {"BVNaddurl http://n.test 7 600\n", "OK\n", ""},
        {"BVNaddurl a 7\n", "INVALID\n", "bvnBVN_decode: BVNaddurl wrong parameter count of 2 should be more than 3"},
    };
    BvnClient c(port());
    ASSERT_TRUE(c.send("BVNgeturlcat http://a.test/x\n"));
    std::string reply = c.answer(0);
    EXPECT_EQ(reply.substr(0, 7), "0,5,17 ") << daemon_->root.collect();
    EXPECT_EQ(reply.substr(reply.size() - 2), " \n");
    for (const Case &k : cases) {
        ASSERT_TRUE(c.send(k.line));
        EXPECT_EQ(c.answer(0), k.reply) << k.line;
        if (!k.admin_log.empty()) {
            EXPECT_TRUE(qxtest::wait_for_text(daemon_->root.log("remoteadmin"), k.admin_log)) << k.line;
        }
    }
    // The name-service plug-in stores nothing: n.test is still new.
    ASSERT_TRUE(c.send(Q3("peerA", R1, "http://n.test/")));
    EXPECT_EQ(c.answer(103)[13], 2);
}

// Without read_protocol the version-104 client is chosen; its settings and the identifier are
// dumped.
TEST_F(BvnServerDaemon, ReadModuleDump)
{
    ASSERT_TRUE(qxtest::wait_for_file(daemon_->root.dump_file()));
    EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(daemon_->root.dump_file()), "read"),
              "read_protocol bvn104\nbvn_server_max_connections 100\nbvn_server_idle_timeout 60\n"
              "bvn_server_failed_ttl 10\nbvn_server_connect_timeout 10\nbvn_server_recategorize_timeout 10\n"
              "thread_stacksize 2097152\ninstallation_id qxb\n");
}

// True when a socket can be bound to ::1 here.
bool has_ipv6_loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// An IPv6 peer is admitted to the text commands by its own remote-administration entry, and a
// peer that only the request allow list admits gets answers to queries but no text reply.
TEST(BvnServerIpv6, TextCommandsAdmitAPeerByItsOwnAddress)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no ::1";
    struct Case {
        std::string conf;
        std::vector<std::string> allow_rows;
        bool text_admitted;
    } cases[] = {
        {"remoteadmin_allow ::1\n", {}, true},
        {"", {"::1"}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.conf);
        qxtest::GatewayDaemonOptions options;
        options.listeners = {{"bvn", false, "[::1]"}};
        options.extra_conf = "installation_id qxb\nlookup_newurl_hostname_enabled 0\n" + k.conf;
        options.files = {{"var/lib/lists/protocolbvnlist.dat", "http S C 0\n"}};
        if (!k.allow_rows.empty())
            options.extra_rows = {{"requestallowip", k.allow_rows}};
        qxtest::GatewayDaemon d;
        ASSERT_TRUE(d.start(options));
        BvnClient q = BvnClient::ipv6_loopback(d.port("bvn"));
        ASSERT_GE(q.fd(), 0);
        ASSERT_TRUE(q.send(Q3("peerA", R1, "http://n.test/")));
        EXPECT_EQ(q.answer(103).substr(13, 1), b({2})) << d.root.collect();
        BvnClient t = BvnClient::ipv6_loopback(d.port("bvn"));
        ASSERT_TRUE(t.send("BVNgeturlcat http://n.test/\n"));
        if (k.text_admitted) {
            const std::string reply = t.answer(0);
            EXPECT_EQ(reply.substr(0, 10), "0,252,254 ") << d.root.collect();  // no upstream server
        } else {
            EXPECT_TRUE(t.ends()) << d.root.collect();
        }
        EXPECT_TRUE(d.stop());
    }
}

}  // namespace
