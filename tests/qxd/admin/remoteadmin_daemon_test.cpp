// Remote administration against the real qxd over its TCP listener: exact replies of the
// information, control, disable, logged-in client, cache, reverse-DNS and log-session commands,
// the status, lookup, decision and trace commands on fixture F, the framing of pipelined and
// split lines, the remote-administration log, the delay bounds and the closing command. One
// daemon serves the suite; each group of rows uses one connection.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "peer_close.h"
#include "policy.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "sockets.h"
#include "url.h"
#include "v2_collector.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

const char kInvalid[] = "ERR: Invalid command specified\n";
const char kCachedUrl[] = "http://cached.test/";
const char kListedUrl[] = "http://listed.test/";
const char kS1[] = "http://allowed.test/";
const char kS2[] = "http://192.0.2.7/";

// The text of a URL as the category cache keys it.
std::string cache_key(const char *url)
{
    URL *key = url_init(url, nullptr, 0, 0, nullptr);
    policy_url_bvn_format(key);
    std::string text = key->url;
    url_free(key);
    return text;
}

// What a shell command writes on its standard output.
std::string shell_output(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A stream the daemon neither answered on nor ended (yet).
bool open_and_silent(int fd)
{
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

size_t count_lines(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// One connection to the listener: replies are read line by line as the rows need them.
class AdminConnection {
public:
    explicit AdminConnection(int port) : fd_(qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port)) {}
    ~AdminConnection()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &text) const { return qxtest::send_text(fd_, text); }
    // The next `lines` lines of the replies.
    std::string lines(size_t lines)
    {
        while (count_lines(pending_) < lines) {
            std::string more = qxtest::read_lines(fd_, lines - count_lines(pending_), qxtest::kEventWait * 1000);
            if (more.empty())
                break;
            pending_ += more;
        }
        size_t at = 0;
        for (size_t i = 0; i < lines && at != std::string::npos; i++) {
            at = pending_.find('\n', at);
            if (at != std::string::npos)
                at++;
        }
        if (at == std::string::npos)
            at = pending_.size();
        std::string out = pending_.substr(0, at);
        pending_.erase(0, at);
        return out;
    }
    std::string ask(const std::string &line, size_t lines = 1)
    {
        send(line + "\n");
        return this->lines(lines);
    }
    // A sample reply: "OK <n> <lost>\n" and its n lines.
    std::string sample(const std::string &line)
    {
        std::string head = ask(line);
        unsigned n = 0, lost = 0;
        if (sscanf(head.c_str(), "OK %u %u", &n, &lost) != 2)
            return head;
        return head + lines(n);
    }

private:
    int fd_;
    std::string pending_;
};

struct Row {
    std::string send;
    std::string expected;
};

class RemoteadminDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            return;
        PolicyFixtureOptions options;
        options.extra_conf =
            "groupclient_lookup_order qxlam\nqxlam_file ../var/lib/qxd/qxlam.dat\nrequest_connection_open_logging 1\n";
        f_ = new PolicyFixture(options);
        qxtest::write_file(f_->root.file("var/lib/lists/masterlist.dat"), std::string(kListedUrl) + " 55\n");
        cache_expiry_ = time(nullptr) + 3600;
        qxtest::write_file(f_->root.file("var/lib/qxd/memcache.dat"), "\xff\xff\xff\xff" "2.0.2\n" +
                                                                          cache_key(kCachedUrl) + " 5,17 " +
                                                                          std::to_string(cache_expiry_) + "\n");
        started_ = (bool)f_->start();
        if (started_)
            version_ = qxtest::run_qxd(f_->root, {"-v"}, {"HOSTNAME=qxtest"}).out;
    }
    static void TearDownTestSuite()
    {
        if (f_ && f_->proc.running()) {
            EXPECT_TRUE(f_->stop());
        }
        delete f_;
        f_ = nullptr;
    }
    void SetUp() override
    {
        if (f_ == nullptr)
            GTEST_SKIP() << "qxd is not built";
        ASSERT_TRUE(started_) << f_->root.collect();
    }
    // Each row's line on one connection, its reply compared byte for byte.
    void expect_rows(const std::vector<Row> &rows)
    {
        AdminConnection c(f_->pra);
        ASSERT_TRUE(c.ok());
        for (const Row &r : rows)
            EXPECT_EQ(c.ask(r.send, count_lines(r.expected)), r.expected) << r.send;
    }
    std::string probe(const std::string &url, const std::string &client) const
    {
        return f_->tcp_lines(f_->p25, url + " " + client + "/- - GET\n", 1);
    }
    std::string deny_s2(const std::string &proto, const std::string &client) const
    {
        return f_->deny(proto, 244, 0, client, kS2) + "\n";
    }
    static std::string time_line(time_t t)
    {
        char text[100];
        struct tm local;
        localtime_r(&t, &local);
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z\n", &local);
        return text;
    }

    static PolicyFixture *f_;
    static time_t cache_expiry_;  // of the entry the cache file is seeded with
    static bool started_;
    static std::string version_;
};

PolicyFixture *RemoteadminDaemon::f_ = nullptr;
time_t RemoteadminDaemon::cache_expiry_ = 0;
bool RemoteadminDaemon::started_ = false;
std::string RemoteadminDaemon::version_;

TEST_F(RemoteadminDaemon, VersionClockAndInvalidCodes)
{
    ASSERT_TRUE(std::regex_match(version_, std::regex("Quorvex Policy Server 6\\.3\\.3 64-bit Build: "
                                                      "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
        << version_;
    expect_rows({
        {"0", version_},
        {"foo", version_},
        {"0abc", version_},
        {"", kInvalid},
        {" 0", kInvalid},
        {"353", kInvalid},
        {"-1", kInvalid},
        {"99999999999999999999", kInvalid},
        {"6", kInvalid},
        {"12x", "ERR: Provide Enable/Disable\n"},
        {"16  x", "ERR: No URL provided.\n"},
    });
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    time_t before = time(nullptr);
    std::string clock = c.ask("2");
    time_t after = time(nullptr);
    bool matches = false;
    for (time_t t = before - 1; t <= after + 1; t++)
        matches = matches || clock == time_line(t);
    EXPECT_TRUE(matches) << clock;
}

TEST_F(RemoteadminDaemon, PipelinedAndSplitLinesAreAnsweredInOrder)
{
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("0\n300\r\n999\n"));
    EXPECT_EQ(c.lines(3), version_ + "OK\n" + kInvalid);
    // A line that arrives behind a complete one keeps its start once the first reply has gone.
    ASSERT_TRUE(c.send("0\n30"));
    EXPECT_EQ(c.lines(1), version_);
    ASSERT_TRUE(c.send("1\n"));
    EXPECT_EQ(c.lines(1), "OK\n");
    ASSERT_TRUE(c.send("3"));
    ASSERT_TRUE(c.send("00\n"));
    EXPECT_EQ(c.lines(1), "OK\n");
}

TEST_F(RemoteadminDaemon, PeersThatCloseTheirSendingSideGetTheirReplies)
{
    if (system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no socat";
    const std::string port = std::to_string(f_->pra);
    EXPECT_EQ(shell_output("printf '0\\n300\\n' | socat -t5 - TCP:127.0.0.1:" + port), version_ + "OK\n");
    if (system("nc -h 2>&1 | grep -q -- ' -N'") == 0) {
        EXPECT_EQ(shell_output("printf '0\\n300\\n' | nc -N 127.0.0.1 " + port), version_ + "OK\n");
    }
}

TEST_F(RemoteadminDaemon, RequestsAndRepliesAreLogged)
{
    const std::string log = f_->root.log("remoteadmin");
    expect_rows({{"0", version_}});
    EXPECT_TRUE(qxtest::wait_for_text(log, "127.0.0.1 Request Length: 1 Request: 0\n"));
    const std::string reply = "127.0.0.1 Response Buffer Length: " + std::to_string(version_.size()) +
                              " Response Length: " + std::to_string(version_.size()) + " Response: " + version_;
    EXPECT_TRUE(qxtest::wait_for_text(log, reply)) << qxtest::read_file(log);
    EXPECT_TRUE(qxtest::wait_for_text(f_->root.log("message"), "RemoteAdmin Connection Succeed - 127.0.0.1\n"));
    // A sample is logged by its lengths only.
    expect_rows({{"307 5 qxd_error logtest", "OK: qxd_error\n"}});
    AdminConnection c(f_->pra);
    std::string sample = c.sample("308 qxd_error logtest");
    ASSERT_EQ(sample.rfind("OK ", 0), 0u) << sample;
    const std::string lengths = "Response Length: " + std::to_string(sample.size()) + "\n";
    EXPECT_TRUE(qxtest::wait_for_text(log, lengths)) << qxtest::read_file(log);
    expect_rows({{"309 qxd_error logtest", "OK: Log session closed\n"}});
}

// The replies of the lines before the close arrive, then the end of the stream; the lines after
// it still run, but their replies are never sent.
TEST_F(RemoteadminDaemon, CloseCommandSendsTheEarlierRepliesThenEnds)
{
    struct Case {
        std::string send;
        std::string expected;
    };
    const Case cases[] = {
        {"0\n99\n2\n", version_},
        {"301\n99\n301\n", "OK\n"},
        {"99\n0\n", ""},
    };
    const std::string log = f_->root.log("remoteadmin");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.send);
        size_t before = qxtest::count_text(log, "Request: 301\n");
        AdminConnection c(f_->pra);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(k.send));
        EXPECT_EQ(qxtest::read_lines(c.fd(), 100, qxtest::kEventWait * 1000), k.expected);
        EXPECT_TRUE(qxtest::stream_ends(c.fd(), qxtest::kEventWait * 1000));
        if (k.send.rfind("301", 0) == 0) {
            EXPECT_TRUE(qxtest::wait_for_count(log, "Request: 301\n", before + 2)) << qxtest::read_file(log);
        }
    }
}

TEST_F(RemoteadminDaemon, DelayIsBoundedAndNegativeMeansNone)
{
    struct Case {
        const char *line;
        double min_s;
        double max_s;
    };
    // No delay must end well before the 3 s that "-3" read as a length would take, even on a
    // loaded machine.
    const Case cases[] = {{"98 0", 0, 2.5}, {"98 -3", 0, 2.5}, {"98 1", 1, 30}};
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    for (const Case &k : cases) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.ask(k.line), "OK: remoteadmin delay done\n") << k.line;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, k.min_s) << k.line;
        EXPECT_LE(took, k.max_s) << k.line;
    }
    // The lines behind a delay run when it ends, in order.
    ASSERT_TRUE(c.send("98 1\n0\n"));
    EXPECT_EQ(c.lines(2), "OK: remoteadmin delay done\n" + version_);
}

TEST_F(RemoteadminDaemon, InformationAndControl)
{
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    // The start time: same form, within the daemon's life.
    std::string start = c.ask("201");
    EXPECT_TRUE(std::regex_match(start, std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                   "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}\n")))
        << start;
    for (const char *line : {"202", "203", "204"}) {
        std::string reply = c.ask(line);
        EXPECT_TRUE(reply == "Time not defined\n" || std::regex_match(reply, std::regex("[A-Z][a-z]{2}, .*\n")))
            << line << ": " << reply;
    }
    // F's administration server hands the daemon its configuration information.
    std::string info = c.ask("90");
    EXPECT_TRUE(std::regex_match(info, std::regex("OK: \\S+\n"))) << info;
    expect_rows({
        {"212", "OK\n"},
        {"4", "OK\n"},
        {"300", "OK\n"},
        {"301", "OK\n"},
        {"303", "OK\n"},
        {"304", "OK\n"},
        {"305", "OK\n"},
        {"306", "OK\n"},
        {"302", "OK: qxqueue offline\n"},
    });
}

TEST_F(RemoteadminDaemon, ReloadsAreQueued)
{
    size_t loads = f_->root.loads_ended();
    expect_rows({{"9", "OK\n"}, {"9 GROUP g1", "OK\n"}, {"9 a b", "OK\n"}, {"14", "OK\n"}, {"15", "OK\n"},
                 {"200", "OK\n"}, {"220", "OK\n"}});
    EXPECT_TRUE(qxtest::wait_until([&] { return f_->root.loads_ended() > loads; })) << f_->root.collect();
}

TEST_F(RemoteadminDaemon, DisablesLetDeniedRequestsThroughUntilEnded)
{
    const std::string s2_echo = std::string(kS2) + "\n";
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask("30 10.0.0.5 600 " + std::string(kS2)), "OK\n");
    EXPECT_EQ(probe(kS2, "10.0.0.5"), s2_echo);
    EXPECT_EQ(probe(kS2, "10.0.0.6"), deny_s2("squid25", "10.0.0.6"));
    EXPECT_EQ(c.ask("31 10.0.0.5"), "OK\n");
    EXPECT_EQ(probe(kS2, "10.0.0.5"), deny_s2("squid25", "10.0.0.5"));
    EXPECT_EQ(c.ask("33 10.0.0.5 600 244"), "OK\n");
    EXPECT_EQ(probe(kS2, "10.0.0.5"), s2_echo);
    EXPECT_EQ(c.ask("31 10.0.0.5"), "OK\n");
    EXPECT_EQ(probe(kS2, "10.0.0.5"), deny_s2("squid25", "10.0.0.5"));
}

TEST_F(RemoteadminDaemon, DisableArgumentErrors)
{
    expect_rows({
        {"30 a", "ERR: provide ip|clientname seconds and url\n"},
        {"30 10.0.0.5 x u", "ERR: Invalid time\n"},
        {"30 10.0.0.5 -5 u", "ERR: Invalid time\n"},
        {"33 10.0.0.5 0 5", "ERR: Invalid time\n"},
        {"33 10.0.0.5 5", "ERR: provide ip|clientname seconds and category\n"},
        {"1 u 2360 c", "ERR: Invalid time\n"},
        {"1 u -1 c", "ERR: Invalid time\n"},
        {"1 u 12", "ERR: need url hhmm time and ip|clientname\n"},
        {"31", "ERR: provide ip|clientname\n"},
        {"1 dump", "OK\n"},
    });
}

TEST_F(RemoteadminDaemon, ClientStatus)
{
    expect_rows({
        {"5 10.0.0.1", "IP Address: 10.0.0.1\nClient Name: -\nGroup Name: g1\nPolicy Name: p1\n"
                       "Default Status: Deny\nCategories: 244\nOK\n"},
        {"5 alice", "IP Address: -\nClient Name: alice\nGroup Name: g1\nPolicy Name: p1\n"
                    "Default Status: Deny\nCategories: 244\nOK\n"},
        {"5", "ERR: provide clientname|ip\n"},
    });
}

TEST_F(RemoteadminDaemon, LoggedInClients)
{
    expect_rows({
        {"8 10.0.0.7 g1 bob", "OK\n"},
        {"3 10.0.0.7 5,7", "OK\n"},
        {"5 10.0.0.7", "IP Address: 10.0.0.7\nClient Name: bob\nGroup Name: g1\nPolicy Name: p1\n"
                       "Default Status: Deny\nCategories: 5,7,244\nOK\n"},
        {"20 10.0.0.8 nosuch 60", "ERR\n"},
        {"20 10.0.0.8 g1", "ERR\n"},
        {"3 10.0.0.99 5", "ERR\n"},
        {"3 10.0.0.99", "ERR\n"},
        {"8 10.0.0.7", "ERR\n"},
        {"7 10.0.0.9 g1 carol", "OK\n"},
        {"32", "OK: Serialized QXLAM Users\n"},
    });
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    // The queued login runs on the configuration manager: the client is known once it has.
    std::string status;
    EXPECT_TRUE(qxtest::wait_until([&] {
        status = c.ask("5 10.0.0.9", 7);
        return status.find("Client Name: carol\n") != std::string::npos;
    })) << status;
}

TEST_F(RemoteadminDaemon, CategoryCache)
{
    const std::string stored = cache_key(kCachedUrl);
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    time_t before = time(nullptr);
    std::string hit = c.ask("113 " + std::string(kCachedUrl));
    time_t after = time(nullptr);
    long ttl = -1;
    char cats[64] = {};
    ASSERT_EQ(sscanf(hit.c_str(), "%63s %ld", cats, &ttl), 2) << hit;
    EXPECT_EQ(std::string(cats), "5,17");
    // The hour the entry was seeded with, less the time the suite has run.
    EXPECT_GE(ttl, (long)(cache_expiry_ - after - 1));
    EXPECT_LE(ttl, (long)(cache_expiry_ - before + 1));
    EXPECT_LE(ttl, 3600);
    EXPECT_EQ(hit, "5,17 " + std::to_string(ttl) + " " + stored + "\n");
    EXPECT_EQ(c.ask("16 " + std::string(kCachedUrl)), "OK\n");
    EXPECT_EQ(c.ask("113 " + std::string(kCachedUrl)), "254 0 \n");
    EXPECT_EQ(c.ask("16 " + std::string(kCachedUrl)), "OK\n");
    EXPECT_EQ(c.ask("16"), "ERR: No URL provided.\n");
    EXPECT_EQ(c.ask("113"), "ERR: provide URL\n");
    EXPECT_EQ(c.ask("161"), "OK\n");
    EXPECT_EQ(c.ask("40"), "OK: Cache histogram dumped\n");
    EXPECT_EQ(c.ask("13"), "OK\n");
    EXPECT_TRUE(qxtest::wait_for_text(f_->root.log("message"), "Cache successfully dumped to"));
}

TEST_F(RemoteadminDaemon, UrlLookups)
{
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    std::string eleven = c.ask("11 " + std::string(kListedUrl));
    EXPECT_TRUE(std::regex_match(eleven, std::regex("([0-9]+,)*55(,[0-9]+)* -?[0-9]+\n"))) << eleven;
    EXPECT_EQ(c.ask("111 " + std::string(kListedUrl)), eleven);
    EXPECT_EQ(c.ask("119 " + std::string(kListedUrl)), eleven);
    for (const char *code : {"11", "111", "112", "119"})
        EXPECT_EQ(c.ask(code), "ERR: provide URL\n") << code;
    std::string fresh = c.ask("111 http://new.test/");
    EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9,]* -?[0-9]+\n"))) << fresh;
    EXPECT_EQ(c.ask("113 http://new.test/"), "254 0 \n");
    std::string plugin = c.ask("112 http://new.test/");
    EXPECT_TRUE(std::regex_match(plugin, std::regex("[0-9,]* -?[0-9]+\n"))) << plugin;
    EXPECT_EQ(c.ask("113 http://new.test/"), "254 0 \n");
}

TEST_F(RemoteadminDaemon, DecisionsWithTheirResponseText)
{
    const std::string admin_deny = f_->deny("admin", 244, 0, "255.255.255.255", kS2) + "\n";
    std::string bob = f_->deny("admin", 244, 0, "10.0.0.4", kS2);
    bob.replace(bob.find("username=%2d"), 12, "username=bob");
    expect_rows({
        {"114 " + std::string(kS1), std::string(kS1) + "\n"},
        {"114 " + std::string(kS2), admin_deny},
        {"118 " + std::string(kS1), "\n"},
        {"118", "err: provide url\n"},
        {"114", "ERR: provide URL\n"},
        {"115 " + std::string(kS2) + " bob 10.0.0.4 g1", bob + "\n"},
        {"115 u  10.0.0.4 g1", "ERR: Invalid parameter\n"},
        {"115 u b 10.0.0.4", "ERR: please provide URL webadminuser ip group [policy]\n"},
        {"117 " + std::string(kS2) + " x 192.0.2.7 80 tcp 10.0.0.4",
         f_->deny("admin", 244, 0, "10.0.0.4", kS2) + "\n"},
        {"117 a b c d e", "ERR: please provide URL SRCIP DESTIP DESTPORT PROTOCOL CLIENTIP\n"},
    });
    // Several decisions of one batch, each behind the one before.
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("114 " + std::string(kS1) + "\n0\n114 " + std::string(kS2) + "\n"));
    EXPECT_EQ(c.lines(3), std::string(kS1) + "\n" + version_ + admin_deny);
}

TEST_F(RemoteadminDaemon, Traces)
{
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    const std::regex lookup_line("-?[0-9]+ \\S+ \\S+ -?[0-9]+\n");
    const std::regex decide_line("-?[0-9]+ \\S+ \\S+ -?[0-9]+ \\S+\n");
    for (const std::string &line : {"116 " + std::string(kS2), "122 " + std::string(kS2) + " - - -"}) {
        ASSERT_TRUE(c.send(line + "\n"));
        std::string next;
        size_t traced = 0;
        while (std::regex_match(next = c.lines(1), lookup_line))
            traced++;
        EXPECT_GT(traced, 0u) << line;
        EXPECT_TRUE(std::regex_match(next, std::regex("ttl -?[0-9]+\n"))) << line << ": " << next;
        EXPECT_EQ(c.lines(1), "OK\n") << line;
    }
    ASSERT_TRUE(c.send("120 " + std::string(kS2) + " - 10.0.0.4 g1\n"));
    std::string next;
    bool policy_point = false;
    while (std::regex_match(next = c.lines(1), decide_line))
        policy_point = policy_point || next.rfind("8 ", 0) == 0;
    EXPECT_TRUE(policy_point);
    EXPECT_EQ(next, "OK\n");
    EXPECT_EQ(c.ask("121 " + std::string(kS2) + " - - - u 10.0.0.4"),
              "ERR: please provide URL webadminuser ip group [policy]\n");
    EXPECT_EQ(c.ask("120 " + std::string(kS2) + " u  g1"), "ERR: Invalid parameter\n");
    EXPECT_EQ(c.ask("116"), "ERR: please provide url\n");
    EXPECT_EQ(c.ask("122"), "ERR: please provide url\n");
}

TEST_F(RemoteadminDaemon, ReverseDnsCaches)
{
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    std::string dump = c.ask("350 new elastic");
    unsigned long lines = 0, total = 0;
    ASSERT_EQ(sscanf(dump.c_str(), "OK: %lu %lu", &lines, &total), 2) << dump;
    dump += c.lines(lines);
    EXPECT_EQ(count_lines(dump), lines + 1);
    expect_rows({
        {"350 old elastic", "ERR: 'old' cacheset currently inactive\n"},
        {"350 new bogus", "ERR: invalid cachepart.  require:\"elastic\" or \"dynamic\"\n"},
        {"350 new", "ERR: You must specify a cacheset and cachepart\n"},
        {"351 192.0.2.99", "OK\n"},
        {"351", "ERR: You must specify an IP\n"},
        {"352", "OK: RDNS Cache Serialized\n"},
    });
    EXPECT_TRUE(qxtest::wait_for_text(f_->root.log("message"), "Saved RDNS Cache to disk"));
}

TEST_F(RemoteadminDaemon, DiagnosticLogSessions)
{
    size_t loads = f_->root.loads_ended();
    expect_rows({{"307 10 qxd_message m1", "OK: qxd_message\n"}});
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask("9"), "OK\n");
    ASSERT_TRUE(qxtest::wait_until([&] { return f_->root.loads_ended() > loads; }));
    std::string sample;
    EXPECT_TRUE(qxtest::wait_until([&] {
        sample += c.sample("308 qxd_message m1");
        return sample.find("Configuration data loaded") != std::string::npos;
    })) << sample;
    EXPECT_EQ(sample.rfind("OK ", 0), 0u) << sample;
    expect_rows({
        {"309 qxd_message m1", "OK: Log session closed\n"},
        {"308 qxd_message m1", "ERR: No session with that ID (or sample error)\n"},
        {"308 qxd_message", "ERR: You must specify a valid session name\n"},
        {"309 qxd_message", "ERR: You must specify a log file and session name\n"},
        {"307 10", "ERR: You must give the session size, the log, a unique session name, and (optionally) a query.\n"},
        {"307 10 request", "ERR: You must specify a session name\n"},
        {"307 10 request ", "ERR: You must specify a session name\n"},
        {"307 0 request s", "ERR: You must specify a positive number of entries to keep. You gave 0.\n"},
        {"307 x request s", "ERR: You must specify a positive number of entries to keep. You gave x.\n"},
        {"307 300000 request s2", "ERR: You must specify a less number of entries to keep for a minimum log buffer "
                                  "size 256. You gave 300000.\n"},
        {"307 10 qxd_nosuch s", "ERR: Failed to create log session\n"},
        {"312 10 qxd_message m2", "OK: qxd_message\n"},
        {"312 10 qxd_message m2", "OK: qxd_message\n"},
        {"309 qxd_message m2", "OK: Log session closed\n"},
    });
}

TEST_F(RemoteadminDaemon, ServicesNotConfigured)
{
    expect_rows({
        {"310", "ERR: no bvn servers defined!\n"},
        {"310 x", "ERR: expected no args\n"},
        {"311 x", "ERR: expected no args\n"},
        {"41", "ERR:\n-11\n"},
        {"41 abc", "ERR: invalid pool number given.  Must be a number greater than or equal to zero\n"},
        {"41 -1", "ERR: invalid pool number given.  Must be a number greater than or equal to zero\n"},
        {"41 0 1", "ERR: You may include up to one optional param\n"},
        {"12", "ERR: Provide Enable/Disable\n"},
        {"12 1", "OK: Logging Enabled\n"},
        {"12 0", "OK: Logging Disabled\n"},
        {"10", "OK\n"},
    });
}

}  // namespace

namespace {

TEST_F(RemoteadminDaemon, RequestLogSessions)
{
    // An address no other test asks for: the entries of earlier tests' decisions may still be on
    // their way to the sessions.
    const char kOwn[] = "http://192.0.2.121/";
    expect_rows({{"307 10 request s1 deniedflag=1 output=url,user", "OK: request\n"}});
    EXPECT_EQ(probe(kOwn, "10.0.0.21"), f_->deny("squid25", 244, 0, "10.0.0.21", kOwn) + "\n");
    EXPECT_EQ(probe(kS1, "10.0.0.21"), std::string(kS1) + "\n");
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    // The logger thread offers the entries to the session behind the replies; only denied ones
    // (an earlier test's may come first) in the asked form.
    std::string sample;
    EXPECT_TRUE(qxtest::wait_until([&] {
        std::string next = c.sample("308 request s1");
        sample += next.substr(next.find('\n') + 1);
        return sample.find(std::string(kOwn) + " -\n") != std::string::npos;
    })) << sample;
    for (const std::string &line : qxtest::split_lines(sample)) {
        EXPECT_TRUE(std::regex_match(line, std::regex("\\S+ http://192\\.0\\.2\\.[0-9]+/ -"))) << line;
    }
    expect_rows({
        {"309 request s1", "OK: Log session closed\n"},
        {"308 request s1", "ERR: No session with that ID (or sample error)\n"},
        {"307 10 request s3 foo=1", "ERR: Failed to create log session\n"},
        {"312 20 request s1 json=1", "OK: request\n"},
        {"309 request s1", "OK: Log session closed\n"},
    });
}

// Fixture F with a changed group or policy, each on its own daemon.
class RemoteadminStatusVariant : public qxtest::PolicyDaemonTest {};

TEST_F(RemoteadminStatusVariant, DefaultStatusAndLockedGroup)
{
    struct Case {
        const char *name;
        std::string default_deny;
        std::string group_lock;
        std::string expected;
    };
    const Case cases[] = {
        {"default-deny 0", "0", "\\N",
         "IP Address: 10.0.0.1\nClient Name: -\nGroup Name: g1\nPolicy Name: p1\nDefault Status: Unknown Allow\n"
         "Categories: 244\nOK\n"},
        {"default-deny 1", "1", "\\N",
         "IP Address: 10.0.0.1\nClient Name: -\nGroup Name: g1\nPolicy Name: p1\nDefault Status: Allow\n"
         "Categories: 244\nOK\n"},
        {"locked group", "2", "0", "ERR: IP is not in the system.\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        PolicyFixtureOptions options;
        options.default_deny = k.default_deny;
        options.group_lock = k.group_lock;
        ASSERT_TRUE(start_fixture(options, "QXP accepting remoteadmin connections on port "));
        AdminConnection c(f_->pra);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.ask("5 10.0.0.1", count_lines(k.expected)), k.expected) << f_->root.collect();
        EXPECT_TRUE(f_->stop());
    }
}

// A worker asleep in a long delay does not hold the daemon's stop up.
TEST(RemoteadminStop, DelayEndsWhenTheDaemonStops)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    const int port = qxtest::free_tcp_port();
    qxtest::DaemonRoot root("webdb_download_enabled 0\nremoteadmin_allow 127.0.0.1\nrequest_protocol remoteadmin:" +
                            std::to_string(port) + "\n");
    qxtest::Process proc;
    qxtest::ProcessOptions run = qxtest::qxd_foreground(root);
    run.env.push_back("HOSTNAME=qxtest");
    ASSERT_TRUE(proc.start(run));
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "QXP accepting remoteadmin connections on port " +
                                                               std::to_string(port)))
        << root.collect();
    AdminConnection c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("98 999999\n"));
    ASSERT_TRUE(qxtest::wait_for_text(root.log("remoteadmin"), "Request: 98 999999\n")) << root.collect();
    ASSERT_TRUE(proc.signal(SIGTERM));
    int status = -1;
    EXPECT_TRUE(proc.wait_exit(5, &status)) << root.collect();
    EXPECT_EQ(qxtest::describe_status(status), "exit 0");
}

}  // namespace

namespace {

// Admission: the connection manager admits by its request allow list (remoteadmin_allow lines and
// the downloaded "requestallowip" rows), then the listener by remoteadmin_allow alone.
TEST(RemoteadminAdmission, OnlyRemoteadminAllowAddressesMayCommand)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    struct Case {
        const char *name;
        std::string allow_line;
        std::vector<std::string> allow_rows;
        const char *refusal;  // in the message log
    };
    const Case cases[] = {
        {"another address allowed, peer only in the download", "remoteadmin_allow 192.0.2.1\n", {"127.0.0.1"},
         "RemoteAdmin Connection Failed (Refused) - 127.0.0.1\n"},
        {"no remoteadmin_allow line, peer only in the download", "", {"127.0.0.1"},
         "RemoteAdmin Connection Failed (Refused) - 127.0.0.1\n"},
        {"no line and no row", "", {}, "QXP Connection Failed (Refused) - 127.0.0.1\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        qxtest::FakeAdminServer admin;
        std::map<std::string, std::vector<std::string>> rows;
        if (!k.allow_rows.empty())
            rows["requestallowip"] = k.allow_rows;
        ASSERT_TRUE(admin.start(qxtest::fake_admin_rows_script(rows)));
        const int port = qxtest::free_tcp_port();
        qxtest::DaemonRoot root("webdb_url " + admin.url_prefix() + "\nwebdb_applysettingscheck_enabled 0\n" +
                                k.allow_line + "request_unauthorized_close_delay 0\nrequest_protocol remoteadmin:" +
                                std::to_string(port) + "\n");
        qxtest::Process proc;
        qxtest::ProcessOptions run = qxtest::qxd_foreground(root);
        run.env.push_back("HOSTNAME=qxtest");
        ASSERT_TRUE(proc.start(run));
        ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "QXP accepting remoteadmin connections on port " +
                                                                   std::to_string(port)))
            << root.collect();
        AdminConnection c(port);
        ASSERT_TRUE(c.ok());
        c.send("0\n");
        EXPECT_TRUE(qxtest::stream_ends(c.fd(), qxtest::kEventWait * 1000)) << root.collect();
        EXPECT_TRUE(qxtest::wait_for_text(root.log("message"), k.refusal)) << root.collect();
        EXPECT_EQ(qxtest::count_text(root.log("remoteadmin"), "Request: 0\n"), 0u);
        ASSERT_TRUE(proc.signal(SIGTERM));
        EXPECT_TRUE(proc.wait_exit());
    }
}

}  // namespace

namespace {

// Commands that read or change other services, on a daemon of their own: the rotation it asks
// for would move the shared daemon's logs away under the other tests.
class RemoteadminServices : public qxtest::PolicyDaemonTest {};

// The request-log files of the disk writer, oldest name first.
std::vector<std::string> request_logs(const qxtest::DaemonRoot &root)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(root.file("logs"))) {
        std::string name = e.path().filename().string();
        if (name.rfind("qxlogger_requests_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A delay holds its connection, not a categorisation worker: with every worker's connection
// delayed, decisions are still answered, a short delay still ends on time, and a delayed peer that
// resets is freed at once.
TEST_F(RemoteadminServices, DelaysHoldNoWorker)
{
    PolicyFixtureOptions options;
    options.extra_conf = "request_categorization_threads 4\nrequest_connection_close_logging 1\n";
    ASSERT_TRUE(start_fixture(options, "QXP accepting remoteadmin connections on port "));
    const std::string log = f_->root.log("remoteadmin");
    std::vector<std::unique_ptr<AdminConnection>> delayed;
    for (int i = 0; i < 4; i++) {
        delayed.push_back(std::make_unique<AdminConnection>(f_->pra));
        ASSERT_TRUE(delayed.back()->ok());
        ASSERT_TRUE(delayed.back()->send("98 3600\n"));
    }
    // A line is logged by the worker that runs it: all four delays have begun.
    ASSERT_TRUE(qxtest::wait_for_count(log, "Request: 98 3600\n", 4)) << f_->root.collect();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f_->tcp_lines(f_->p30, std::string(kS1) + " 10.0.0.1/- - GET\n", 1), std::string(kS1) + "\n");
    // Far below any delay: a worker asleep in one would keep the line for minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    AdminConnection shorter(f_->pra);
    ASSERT_TRUE(shorter.ok());
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(shorter.ask("98 1"), "OK: remoteadmin delay done\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    const std::string closed = "QXP Connection Close - 127.0.0.1 type = remoteadmin\n";
    size_t before = qxtest::count_text(f_->root.log("message"), closed);
    struct linger reset = {1, 0};
    ASSERT_EQ(setsockopt(delayed[0]->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    delayed.erase(delayed.begin());
    EXPECT_TRUE(qxtest::wait_for_count(f_->root.log("message"), closed, before + 1)) << f_->root.collect();
    for (const auto &c : delayed)
        EXPECT_TRUE(open_and_silent(c->fd())) << "a delay of an hour answered early";
}

// Administration peers have a pool of their own: however many connect, 64 are admitted and the
// rest refused with the listener's line, the front-ends keep being answered, a closed peer's place
// goes to the next one, and an admitted peer costs its reply buffer only as its replies need.
TEST_F(RemoteadminServices, AdministrationConnectionsHaveAPoolOfTheirOwn)
{
    PolicyFixtureOptions options;
    options.extra_conf = "request_connection_close_logging 1\n";
    ASSERT_TRUE(start_fixture(options, "QXP accepting remoteadmin connections on port "));
    auto vm_kb = [&] { return atol(qxtest::proc_status_field(f_->proc.pid(), "VmSize").c_str()); };
    const long vm_before = vm_kb();
    struct Peers {
        std::vector<int> fds;
        ~Peers()
        {
            for (int fd : fds)
                close(fd);
        }
    } peers;
    for (int i = 0; i < 2000; i++) {
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", f_->pra);
        ASSERT_GE(fd, 0) << i;
        peers.fds.push_back(fd);
    }
    const std::string refused = "RemoteAdmin Connection Failed (Refused) - 127.0.0.1\n";
    ASSERT_TRUE(qxtest::wait_for_count(f_->root.log("message"), refused, 2000 - 64)) << f_->root.collect();
    auto open_peers = [&] {
        std::vector<int> open;
        for (int fd : peers.fds) {
            if (open_and_silent(fd))
                open.push_back(fd);
        }
        return open;
    };
    std::vector<int> open;
    ASSERT_TRUE(qxtest::wait_until([&] {
        open = open_peers();
        return open.size() == 64;
    })) << open.size();
    EXPECT_EQ(f_->tcp_lines(f_->p30, std::string(kS1) + " 10.0.0.1/- - GET\n", 1), std::string(kS1) + "\n");
    ASSERT_TRUE(qxtest::send_text(open[0], "300\n"));
    EXPECT_EQ(qxtest::read_lines(open[0], 1, qxtest::kEventWait * 1000), "OK\n");
    // A whole reply buffer per peer would be 64 x 51 MiB.
    EXPECT_LT(vm_kb() - vm_before, 256L * 1024) << "VmSize grew from " << vm_before << " kB";
    // The place of a peer that leaves is free once its record is.
    const std::string closed = "QXP Connection Close - 127.0.0.1 type = remoteadmin\n";
    const size_t closed_before = qxtest::count_text(f_->root.log("message"), closed);
    peers.fds.erase(std::find(peers.fds.begin(), peers.fds.end(), open[1]));
    close(open[1]);
    ASSERT_TRUE(qxtest::wait_for_count(f_->root.log("message"), closed, closed_before + 1));
    AdminConnection next(f_->pra);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.ask("300"), "OK\n") << f_->root.collect();
    // A reply far above the usual 16 KiB still comes whole: the buffer grows to it.
    const std::string log = f_->root.log("remoteadmin");
    EXPECT_EQ(next.ask("307 1000 qxd_remoteadmin big"), "OK: qxd_remoteadmin\n");
    const size_t lines = 300;
    const size_t before = qxtest::count_text(log, "Request: 300\n");
    std::string batch, oks;
    for (size_t i = 0; i < lines; i++) {
        batch += "300\n";
        oks += "OK\n";
    }
    ASSERT_TRUE(next.send(batch));
    EXPECT_EQ(next.lines(lines), oks);
    ASSERT_TRUE(qxtest::wait_until([&] { return qxtest::count_text(log, "Request: 300\n") >= before + lines; }))
        << before << " " << qxtest::count_text(log, "Request: 300\n");
    std::string sample = next.sample("308 qxd_remoteadmin big");
    EXPECT_GT(sample.size(), 16384u);
    EXPECT_EQ(sample.find("ERR: full response"), std::string::npos);
    size_t requests = 0;
    for (size_t at = sample.find("Request: 300\n"); at != std::string::npos; at = sample.find("Request: 300\n", at + 1))
        requests++;
    EXPECT_EQ(requests, lines);
}

TEST_F(RemoteadminServices, NameServersWriterStatisticsAndRotation)
{
    const int bvn_port = qxtest::free_tcp_port();
    PolicyFixtureOptions options;
    options.extra_conf = "bvn_server 127.0.0.1 " + std::to_string(bvn_port) + " 500ms 0\n";
    ASSERT_TRUE(start_fixture(options, "QXP accepting remoteadmin connections on port "));
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask("310"), "OK: 127.0.0.1:" + std::to_string(bvn_port) + "\n");
    std::string status = c.ask("311");
    EXPECT_TRUE(std::regex_match(status, std::regex("OK: 127\\.0\\.0\\.1:\\S.*\n"))) << status;
    std::string stats = c.ask("213");
    EXPECT_TRUE(std::regex_match(stats, std::regex("[0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+\n"))) << stats;
    // The disk writer has a file before the rotation is asked for.
    f_->tcp_lines(f_->p25, std::string(kS1) + "?before=1 10.0.0.1/- - GET\n", 1);
    std::string first;
    ASSERT_TRUE(qxtest::wait_until([&] {
        std::vector<std::string> files = request_logs(f_->root);
        if (files.size() != 1 || !qxtest::file_contains(f_->root.file("logs/" + files[0]), "?before=1"))
            return false;
        first = files[0];
        return true;
    })) << f_->root.collect();
    EXPECT_EQ(c.ask("10"), "OK\n");
    EXPECT_TRUE(qxtest::wait_until([&] {
        for (const char *suffix : {"", ".0", ".1"}) {
            if (qxtest::file_contains(f_->root.log("message") + suffix, "All Log files rotated forcefully."))
                return true;
        }
        return false;
    })) << f_->root.collect();
    // The writer rotates at its next batch: what is logged next goes to a new file.
    f_->tcp_lines(f_->p25, std::string(kS1) + "?after=1 10.0.0.1/- - GET\n", 1);
    EXPECT_TRUE(qxtest::wait_until([&] {
        for (const std::string &name : request_logs(f_->root)) {
            if (name != first && qxtest::file_contains(f_->root.file("logs/" + name), "?after=1"))
                return true;
        }
        return false;
    })) << f_->root.collect();
    EXPECT_FALSE(qxtest::file_contains(f_->root.file("logs/" + first), "?after=1"));
}

// Command 12 starts and stops the log graph's forwarders: entries logged while forwarding is off
// reach the collector only once it is on again, after those before and before those after.
TEST_F(RemoteadminServices, LoggingSwitchStopsAndResumesForwarding)
{
    qxtest::V2Collector collector;
    ASSERT_TRUE(collector.start());
    PolicyFixtureOptions options;
    options.extra_conf = "lm5_entry entry\nlm5_tcpclient fwd\nfwd->remote_logger_host 127.0.0.1\n"
                         "fwd->remote_logger_port " +
                         std::to_string(collector.port()) + "\nlogger_logmod5_connect entry fwd\n";
    ASSERT_TRUE(start_fixture(options, "QXP accepting remoteadmin connections on port "));
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    auto log = [&](int first, int last) {
        std::string lines;
        for (int i = first; i <= last; i++)
            lines += std::string(kS1) + "?n=" + std::to_string(i) + " 10.0.0.1/- - GET\n";
        return f_->tcp_lines(f_->p25, lines, static_cast<size_t>(last - first + 1));
    };
    log(1, 3);
    ASSERT_TRUE(qxtest::wait_until([&] { return collector.sequence().size() >= 3; }))
        << collector.sequence().size() << f_->root.collect();
    EXPECT_EQ(c.ask("12 0"), "OK: Logging Disabled\n");
    // The logger offers each batch to the request-log sessions once the graph has taken it: a
    // session that shows 4 to 6 means they have passed the entry node, so that the forwarder
    // could have sent them by now.
    EXPECT_EQ(c.ask("307 10 request switch"), "OK: request\n");
    log(4, 6);
    std::string passed;
    EXPECT_TRUE(qxtest::wait_until([&] {
        passed += c.sample("308 request switch");
        return passed.find("?n=6") != std::string::npos;
    })) << passed;
    EXPECT_NE(passed.find("?n=4"), std::string::npos) << passed;
    EXPECT_EQ(collector.sequence(), (std::vector<int>{1, 2, 3})) << "nothing is forwarded while stopped";
    EXPECT_EQ(c.ask("309 request switch"), "OK: Log session closed\n");
    EXPECT_EQ(c.ask("12 1"), "OK: Logging Enabled\n");
    log(7, 9);
    // The stopped forwarder keeps what it was given in its send buffers and sends it after its
    // START, in order: nothing is lost, nothing overtakes.
    EXPECT_TRUE(qxtest::wait_until([&] { return collector.sequence().size() >= 9; }))
        << collector.sequence().size() << f_->root.collect();
    EXPECT_EQ(collector.sequence(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(qxtest::read_file(f_->root.log("error")).find("refused downstream"), std::string::npos);
    EXPECT_EQ(c.ask("12"), "ERR: Provide Enable/Disable\n");
}

}  // namespace

namespace {

TEST_F(RemoteadminDaemon, ListFileTable)
{
    AdminConnection c(f_->pra);
    ASSERT_TRUE(c.ok());
    // The table is written straight into the reply; the "OK" of 300 marks its end.
    ASSERT_TRUE(c.send("210\n300\n"));
    std::vector<std::string> table;
    for (std::string line; (line = c.lines(1)) != "OK\n" && !line.empty();)
        table.push_back(line);
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(std::regex_match(table[0], std::regex("[0-9]+\n"))) << table[0];
    // Files whose revision cannot be read are counted but get no row.
    EXPECT_LE(table.size(), (size_t)atoi(table[0].c_str()) + 1);
    const std::regex row("\\S+ \\S* -?[0-9]+ \\S+ \\S+ \\S+\n");
    for (size_t i = 1; i < table.size(); i++)
        EXPECT_TRUE(std::regex_match(table[i], row)) << table[i];
}

}  // namespace
