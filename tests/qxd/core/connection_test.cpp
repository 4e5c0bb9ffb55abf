// The connection manager in this process over real sockets on 127.0.0.1, with test handlers in
// place of the front-end protocols: replies on streams and datagrams, partial input, bytes that
// arrive while a worker holds the record, full buffers, refusals and their cap, the connection
// limit, the open greeting and the stop with remoteadmin bound elsewhere. Then the real program
// with test reply handlers: peers that stop reading, a stop during their stall, a datagram flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "configmanager.h"
#include "connection.h"
#include "iplist.h"
#include "peer_close.h"
#include "policy.h"
#include "process.h"
#include "sockets.h"
#include "qxd.h"
#include "qxd_daemon.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "qxtime.h"
#include "request.h"
#include "snmptest.h"

namespace {

// ---- Test handlers ----

// Answers every complete line ("\n"-ended input) with "echo:" and the input.
int test_echo_process(Connection *conn)
{
    if (conn->rxbuflen == 0 || conn->rxbuf[conn->rxbuflen - 1] != '\n')
        return 2;
    std::string reply = "echo:" + std::string(conn->rxbuf, (size_t)conn->rxbuflen);
    memcpy(conn->txbuf, reply.data(), reply.size());
    conn->txbuflen = (ssize_t)reply.size();
    return 0;
}

// A gate the blocking handler waits at, so a test controls when a worker finishes.
std::mutex gate_lock;
std::condition_variable gate_cond;
bool gate_open = true;
std::atomic<int> gate_waiting{0};

void gate_set(bool open)
{
    std::lock_guard<std::mutex> lock(gate_lock);
    gate_open = open;
    gate_cond.notify_all();
}

int test_gated_process(Connection *conn)
{
    {
        std::unique_lock<std::mutex> lock(gate_lock);
        gate_waiting++;
        gate_cond.wait(lock, [] { return gate_open; });
        gate_waiting--;
    }
    return test_echo_process(conn);
}

// A reply that fills the whole transmit buffer.
int test_big_process(Connection *conn)
{
    if (conn->rxbuflen == 0 || conn->rxbuf[conn->rxbuflen - 1] != '\n')
        return 2;
    for (ssize_t i = 0; i < conn->protocol.txbufsize; i++)
        conn->txbuf[i] = (char)('a' + i % 26);
    conn->txbuflen = conn->protocol.txbufsize;
    return 0;
}

// Answers the first line of the buffer with "line:" and the line and reports it taken, with
// whether another complete line follows. "quiet" is taken without a reply; "close" ends the
// sending side first (as handlers do, through the manager), so its reply fails. Every line it saw
// is recorded.
std::mutex lines_lock;
std::vector<std::string> lines_seen;

int test_line_process(Connection *conn)
{
    const char *lf = static_cast<const char *>(memchr(conn->rxbuf, '\n', (size_t)conn->rxbuflen));
    if (!lf)
        return 2;
    std::string line(conn->rxbuf, (size_t)(lf - conn->rxbuf));
    {
        std::lock_guard<std::mutex> lock(lines_lock);
        lines_seen.push_back(line);
    }
    conn->rxbuftaken = lf + 1 - conn->rxbuf;
    conn->rxbufmore = memchr(lf + 1, '\n', (size_t)(conn->rxbuflen - conn->rxbuftaken)) != nullptr;
    if (line == "quiet")
        return 0;
    if (line == "close")
        request_conn_shutdown(conn, SHUT_WR);
    std::string reply = "line:" + line + "\n";
    memcpy(conn->txbuf, reply.data(), reply.size());
    conn->txbuflen = (ssize_t)reply.size();
    return 0;
}

// One line per call; "pause" and "long" ask for a pause (200 ms, 60 s) before the next line is
// read, and the call after it starts its reply with "resumed".
char pause_mark;
int test_pause_process(Connection *conn)
{
    std::string reply;
    if (conn->tag == &pause_mark) {
        conn->tag = nullptr;
        reply = "resumed\n";
    }
    const char *lf = static_cast<const char *>(memchr(conn->rxbuf, '\n', (size_t)conn->rxbuflen));
    if (lf) {
        std::string line(conn->rxbuf, (size_t)(lf - conn->rxbuf));
        conn->rxbuftaken = lf + 1 - conn->rxbuf;
        conn->rxbufmore = memchr(lf + 1, '\n', (size_t)(conn->rxbuflen - conn->rxbuftaken)) != nullptr;
        if (line == "pause" || line == "long") {
            conn->rxpause_ms = line == "pause" ? 200 : 60000;
            conn->tag = &pause_mark;
        } else {
            reply += "line:" + line + "\n";
        }
    }
    memcpy(conn->txbuf, reply.data(), reply.size());
    conn->txbuflen = (ssize_t)reply.size();
    return 0;
}

// test_line_process behind the gate, so a test can have bytes queue up in the socket while the
// worker is busy and find them all there when it reads next.
int test_gated_line_process(Connection *conn)
{
    {
        std::unique_lock<std::mutex> lock(gate_lock);
        gate_waiting++;
        gate_cond.wait(lock, [] { return gate_open; });
        gate_waiting--;
    }
    return test_line_process(conn);
}

// test_line_process that counts its calls: the manager calls once per read even when no line is
// complete yet, so a test can wait until a partial line has been read.
std::atomic<int> line_calls{0};

int test_counting_line_process(Connection *conn)
{
    line_calls++;
    return test_line_process(conn);
}

// Answers the first line with a reply that fills the transmit buffer: the line, a blank, dots,
// a line feed. Reports the line taken, with whether another follows.
int test_flood_process(Connection *conn)
{
    const char *lf = static_cast<const char *>(memchr(conn->rxbuf, '\n', (size_t)conn->rxbuflen));
    if (!lf)
        return 2;
    size_t length = (size_t)(lf - conn->rxbuf);
    conn->rxbuftaken = lf + 1 - conn->rxbuf;
    conn->rxbufmore = memchr(lf + 1, '\n', (size_t)(conn->rxbuflen - conn->rxbuftaken)) != nullptr;
    size_t size = (size_t)conn->protocol.txbufsize;
    memset(conn->txbuf, '.', size);
    memcpy(conn->txbuf, conn->rxbuf, length);
    conn->txbuf[length] = ' ';
    conn->txbuf[size - 1] = '\n';
    conn->txbuflen = (ssize_t)size;
    return 0;
}

// test_line_process that first counts the calls at which the client socket peek_fd of this
// process already has bytes waiting: answers already sent.
std::atomic<int> peek_fd{-1};
std::atomic<int> peek_answered{0};

int test_peek_line_process(Connection *conn)
{
    char byte;
    int fd = peek_fd.load();
    if (fd >= 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        peek_answered++;
    return test_line_process(conn);
}

void test_greeting_open(Connection *conn, QuorvexPolicy *)
{
    const char greeting[] = "+OK ready\r\n";
    memcpy(conn->txbuf, greeting, sizeof(greeting) - 1);
    conn->txbuflen = sizeof(greeting) - 1;
}

// Decides nothing: reads an HTTP head into the connection's request record and answers with the
// record's URL and key. The record is freed after each reply, except after a "Leave:" head,
// which leaves it to the connection's end.
int test_request_record_process(Connection *conn)
{
    if (strstr(conn->rxbuf, "\r\n\r\n") == nullptr)
        return 2;
    policy_request *request = &conn->info;
    policy_request_init_event(request, conn->protocol.name, 0, nullptr, nullptr, nullptr, nullptr, HTTP_NONE, 0, 0,
                              nullptr, &conn->ipaddr, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
    policy_request_extract_http_from_raw(request, conn->rxbuf, nullptr);
    std::string reply = std::string(request->request_url) + " " + request->bvn_url->url + "\n";
    memcpy(conn->txbuf, reply.data(), reply.size());
    conn->txbuflen = (ssize_t)reply.size();
    if (strstr(conn->rxbuf, "Leave:") == nullptr)
        policy_request_free(request);
    return 0;
}

// ---- Client side ----

int tcp_connect(const char *address, int port)
{
    return qxtest::ipv4_socket(SOCK_STREAM, address, port);
}

// Reads until want bytes arrived, the peer closed or seconds passed.
std::string read_some(int fd, size_t want, int seconds = qxtest::kEventWait)
{
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Nothing to read for now (a short look).
bool nothing_to_read(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 200) == 0;
}

bool send_all(int fd, const std::string &text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
}

// ---- The manager in this process ----

class ConnectionManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_exit.store(0);
        ASSERT_EQ(qxtime_initialize(), 0);
        const protocoldef *row = request_protocol_find("squid25");
        saved_ = *row;
        saved_udp_ = *request_protocol_find("squid25udp");
        saved_ra_ = *request_protocol_find("remoteadmin");
        stream_port_ = qxtest::free_tcp_port();
        admin_port_ = qxtest::free_tcp_port();
        udp_port_ = stream_port_;  // the UDP space is separate
    }
    void TearDown() override
    {
        request_terminate();
        QuorvexPolicy *old = configmanager_set(nullptr);
        if (old) {
            iplist_terminate(old->request_allow);
            iplist_terminate(old->remoteadmin_allow);
            free(old);
        }
        request_protocol_set_handlers("squid25", saved_.open_func, saved_.process_func, saved_.close_func);
        request_protocol_set_handlers("squid25udp", saved_udp_.open_func, saved_udp_.process_func,
                                      saved_udp_.close_func);
        request_protocol_set_handlers("remoteadmin", saved_ra_.open_func, saved_ra_.process_func,
                                      saved_ra_.close_func);
        request_config_reset();
        qxtime_terminate();
        init_exit.store(0);
        gate_set(true);
    }
    // Settings lines plus the two listeners; allow: the request allow list entries.
    void start(const std::string &settings, const std::vector<std::string> &allow = {"127.0.0.1"},
               const std::string &admin_address = "127.0.0.1")
    {
        configuration *config = config_configuration_create();
        ASSERT_NE(config, nullptr);
        std::string text = settings + "request_protocol squid25:" + std::to_string(stream_port_) + " 127.0.0.1:squid25udp:" +
                           std::to_string(udp_port_) + " " + admin_address + ":remoteadmin:" +
                           std::to_string(admin_port_) + "\n";
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back(0);
        ASSERT_EQ(config_configuration_add_lines(config, buffer.data()), 0);
        ASSERT_EQ(request_config_read(config), 0);
        request_init_connection_logging(config);
        config_configuration_free(config);
        QuorvexPolicy *policy = static_cast<QuorvexPolicy *>(calloc(1, sizeof(QuorvexPolicy)));
        policy->request_allow = iplist_init(nullptr, nullptr);
        for (const std::string &entry : allow)
            ASSERT_EQ(iplist_add_string(policy->request_allow, entry.c_str(), nullptr), IPLIST_SUCCESS);
        EXPECT_EQ(configmanager_set(policy), nullptr);
        ASSERT_EQ(request_initialize(), 0);
    }
    void handlers(request_process_func_t process, request_open_func_t open = nullptr)
    {
        request_protocol_set_handlers("squid25", open, process, nullptr);
        request_protocol_set_handlers("squid25udp", nullptr, process, nullptr);
        request_protocol_set_handlers("remoteadmin", nullptr, process, nullptr);
    }
    protocoldef saved_{}, saved_udp_{}, saved_ra_{};
    int stream_port_ = -1, admin_port_ = -1, udp_port_ = -1;
};

TEST_F(ConnectionManager, ThreadRepliesOnStreamsAndDatagrams)
{
    handlers(test_echo_process);
    start("request_categorization_threads 4\n");
    struct Case {
        const char *what;
        bool udp;
        int *port;
        std::string request;
    };
    const Case cases[] = {
        {"stream line", false, &stream_port_, "GET a\n"},
        {"remoteadmin line", false, &admin_port_, "status\n"},
        {"empty line", false, &stream_port_, "\n"},
        {"datagram", true, &udp_port_, "udp request\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd;
        if (c.udp) {
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in addr {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons((uint16_t)*c.port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
        } else {
            fd = tcp_connect("127.0.0.1", *c.port);
        }
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.request));
        EXPECT_EQ(read_some(fd, 5 + c.request.size()), "echo:" + c.request);
        // A second request on the same stream starts from an empty buffer.
        if (!c.udp) {
            ASSERT_TRUE(send_all(fd, "again\n"));
            EXPECT_EQ(read_some(fd, 11), "echo:again\n");
        }
        close(fd);
    }
}

TEST_F(ConnectionManager, ThreadHandlerReportingTakenBytesIsCalledForEveryCompleteRequest)
{
    handlers(test_line_process);
    start("");
    struct Step {
        std::string send;
        std::string expect;  // everything read after the send
    };
    struct Case {
        const char *what;
        bool udp;
        std::vector<Step> steps;
        std::vector<std::string> seen;  // lines the handler was called with
        bool closed;                    // the server ends the stream
    };
    const Case cases[] = {
        {"two requests in one buffer", false, {{"a\nb\n", "line:a\nline:b\n"}}, {"a", "b"}, false},
        {"a partial rest waits for its bytes",
         false,
         {{"a\nb", "line:a\n"}, {"c\n", "line:bc\n"}},
         {"a", "bc"},
         false},
        {"a request taken without a reply", false, {{"quiet\nb\n", "line:b\n"}}, {"quiet", "b"}, false},
        {"a failed send stops the loop", false, {{"a\nclose\nafter\n", "line:a\n"}}, {"a", "close"}, true},
        {"datagram: one reply per request", true, {{"a\nb\n", "line:a\nline:b\n"}}, {"a", "b"}, false},
        {"datagram: the partial rest is dropped with it", true, {{"a\nb", "line:a\n"}}, {"a"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(lines_lock);
            lines_seen.clear();
        }
        int fd = c.udp ? qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", udp_port_) : tcp_connect("127.0.0.1", stream_port_);
        ASSERT_GE(fd, 0);
        for (const Step &step : c.steps) {
            ASSERT_TRUE(send_all(fd, step.send));
            EXPECT_EQ(read_some(fd, step.expect.size()), step.expect);
        }
        if (c.closed) {
            EXPECT_TRUE(qxtest::closed_by_server(fd));
        } else {
            EXPECT_TRUE(nothing_to_read(fd));
        }
        close(fd);
        std::lock_guard<std::mutex> lock(lines_lock);
        EXPECT_EQ(lines_seen, c.seen);
    }
}

TEST_F(ConnectionManager, ThreadRequestRecordOfTheConnectionPerRequest)
{
    // Under LSan: a record left initialised when the connection ends is freed with it.
    handlers(test_request_record_process);
    start("");
    int fd = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(fd, 0);
    const std::string first = "GET /a HTTP/1.1\r\nHost: One.Example\r\n\r\n";
    ASSERT_TRUE(send_all(fd, first));
    const std::string first_reply = "http://One.Example/a http://one.example/a\n";
    EXPECT_EQ(read_some(fd, first_reply.size()), first_reply);
    const std::string second = "GET /b?x HTTP/1.1\r\nHost: two.example\r\nLeave: 1\r\n\r\n";
    ASSERT_TRUE(send_all(fd, second));
    const std::string second_reply = "http://two.example/b?x http://two.example/b\n";
    EXPECT_EQ(read_some(fd, second_reply.size()), second_reply);
    close(fd);
}

TEST_F(ConnectionManager, ThreadIncompleteInputIsKeptAndCompletedByLaterBytes)
{
    handlers(test_echo_process);
    start("");
    int fd = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "ab"));
    EXPECT_TRUE(nothing_to_read(fd));
    ASSERT_TRUE(send_all(fd, "c\n"));
    EXPECT_EQ(read_some(fd, 9), "echo:abc\n");
    close(fd);
}

TEST_F(ConnectionManager, ThreadReplyFillingTheTransmitBufferArrivesWhole)
{
    handlers(test_big_process);
    start("");
    int fd = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "x\n"));
    std::string reply = read_some(fd, REQUEST_DEFAULT_BUFSIZE);
    ASSERT_EQ(reply.size(), (size_t)REQUEST_DEFAULT_BUFSIZE);
    EXPECT_EQ(reply.substr(0, 3), "abc");
    EXPECT_EQ(reply[REQUEST_DEFAULT_BUFSIZE - 1], (char)('a' + (REQUEST_DEFAULT_BUFSIZE - 1) % 26));
    close(fd);
}

TEST_F(ConnectionManager, ThreadFullReceiveBufferClosesTheConnection)
{
    handlers(test_echo_process);  // never answers input without a line feed
    start("");
    struct Case {
        size_t bytes;
        bool closed;
    };
    // 16383 data bytes fit (the byte after them is the terminator); one more closes.
    const Case cases[] = {{REQUEST_DEFAULT_BUFSIZE - 1, false}, {REQUEST_DEFAULT_BUFSIZE, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        int fd = tcp_connect("127.0.0.1", stream_port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, std::string(c.bytes, 'z')));
        if (c.closed) {
            EXPECT_TRUE(qxtest::closed_by_server(fd));
        } else {
            EXPECT_TRUE(nothing_to_read(fd));
        }
        close(fd);
    }
}

TEST_F(ConnectionManager, ThreadBytesArrivingWhileQueuedAreReadAfterTheReply)
{
    handlers(test_gated_process);
    start("");
    gate_set(false);
    int fd = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "one\n"));
    ASSERT_TRUE(qxtest::wait_until([] { return gate_waiting.load() == 1; }));
    ASSERT_TRUE(send_all(fd, "two\n"));
    EXPECT_TRUE(nothing_to_read(fd));
    gate_set(true);
    EXPECT_EQ(read_some(fd, 18), "echo:one\necho:two\n");
    close(fd);
}

// Each worker reads only the connections given to it: they must be spread so that as many are
// served at once as there are workers, also after some have ended and new ones came.
TEST_F(ConnectionManager, ThreadConnectionsAreServedSideBySideAndEndedOnesFreeTheirWorker)
{
    const int workers = 4;
    handlers(test_gated_process);
    start("request_categorization_threads 4\n");
    // Listeners count as connections too.
    const int listeners = request_stats.qxdConCount.load();
    gate_set(false);
    std::vector<int> fds;
    auto ask_all = [&](const std::string &line) {
        for (int fd : fds)
            EXPECT_TRUE(send_all(fd, line));
        EXPECT_TRUE(qxtest::wait_until([&] { return gate_waiting.load() == workers; }))
            << gate_waiting.load() << " of " << workers << " served at once";
        gate_set(true);
        for (int fd : fds)
            EXPECT_EQ(read_some(fd, line.size() + 5), "echo:" + line);
        gate_set(false);
    };
    for (int i = 0; i < workers; i++) {
        fds.push_back(tcp_connect("127.0.0.1", stream_port_));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(qxtest::wait_until([&] { return request_stats.qxdConCount.load() == listeners + workers; }));
    ask_all("first\n");
    // The last two end; the two that come next must go to the workers they leave idle.
    for (int i = 0; i < 2; i++) {
        close(fds.back());
        fds.pop_back();
    }
    ASSERT_TRUE(qxtest::wait_until([&] { return request_stats.qxdConCount.load() == listeners + workers - 2; }));
    for (int i = 0; i < 2; i++) {
        fds.push_back(tcp_connect("127.0.0.1", stream_port_));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(qxtest::wait_until([&] { return request_stats.qxdConCount.load() == listeners + workers; }));
    ask_all("second\n");
    for (int fd : fds)
        close(fd);
}

TEST_F(ConnectionManager, ThreadPeerClosingWhileQueuedGetsTheReplyThenTheClose)
{
    handlers(test_gated_process);
    start("");
    gate_set(false);
    int fd = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "bye\n"));
    ASSERT_TRUE(qxtest::wait_until([] { return gate_waiting.load() == 1; }));
    shutdown(fd, SHUT_WR);
    gate_set(true);
    EXPECT_EQ(read_some(fd, 9), "echo:bye\n");
    EXPECT_TRUE(qxtest::closed_by_server(fd));
    EXPECT_TRUE(qxtest::wait_until([] { return request_stats.qxdConCount.load() == 3; }));
    close(fd);
}

// A handler's pause puts its connection aside, not the worker: with one worker, another peer is
// answered meanwhile; the paused one gets the replies before the pause at once, and the lines
// behind it, in order, once it has passed. A paused peer that resets is freed at once.
TEST_F(ConnectionManager, ThreadPausedConnectionHoldsNoWorkerAndResumesInOrder)
{
    handlers(test_pause_process);
    start("request_categorization_threads 1\n");
    int paused = tcp_connect("127.0.0.1", stream_port_);
    int other = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(paused, 0);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_all(paused, "a\nlong\nb\n"));
    EXPECT_EQ(read_some(paused, 7), "line:a\n");
    ASSERT_TRUE(send_all(other, "x\npause\ny\n"));
    EXPECT_EQ(read_some(other, 7 + 8 + 7), "line:x\nresumed\nline:y\n");
    EXPECT_TRUE(nothing_to_read(paused));
    ASSERT_TRUE(qxtest::wait_until([] { return request_stats.qxdConCount.load() == 5; }));
    struct linger reset = {1, 0};
    ASSERT_EQ(setsockopt(paused, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    close(paused);
    EXPECT_TRUE(qxtest::wait_until([] { return request_stats.qxdConCount.load() == 4; }));
    close(other);
    EXPECT_TRUE(qxtest::wait_until([] { return request_stats.qxdConCount.load() == 3; }));
}

TEST_F(ConnectionManager, ThreadOpenGreetingIsSentBeforeAnyInput)
{
    handlers(test_echo_process, test_greeting_open);
    start("");
    int fd = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_some(fd, 11), "+OK ready\r\n");
    ASSERT_TRUE(send_all(fd, "USER a\n"));
    EXPECT_EQ(read_some(fd, 12), "echo:USER a\n");
    close(fd);
}

TEST_F(ConnectionManager, ThreadRefusedPeersAreHeldThenClosedAndCappedAtATenth)
{
    handlers(test_echo_process);
    start("request_max_connections 100\nrequest_unauthorized_close_delay 1\n", {"10.9.9.9"});
    // The stream peer is held open and unread, then closed after the delay.
    const auto since = std::chrono::steady_clock::now();
    int held = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(send_all(held, "x\n"));
    // Measured from before the connect, so a slow test thread cannot make it look short.
    EXPECT_GE(qxtest::seconds_until_closed(held, since), 0.2);
    close(held);
    ASSERT_TRUE(qxtest::wait_until([] { return request_refused_count() == 0; }));

    // Beyond a tenth of the slots refused peers are closed at once.
    std::vector<int> fds;
    for (int i = 0; i < 10; i++) {
        fds.push_back(tcp_connect("127.0.0.1", stream_port_));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(qxtest::wait_until([] { return request_refused_count() == 10; }));
    int extra = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(qxtest::closed_by_server(extra));
    EXPECT_EQ(request_refused_count(), 10);
    close(extra);
    for (int fd : fds)
        close(fd);

    // A refused datagram gets no answer.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)udp_port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(udp, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(send_all(udp, "x\n"));
    EXPECT_TRUE(nothing_to_read(udp));
    close(udp);
}

TEST_F(ConnectionManager, ThreadConnectionLimitCountsListenersAndRefusesBeyondIt)
{
    handlers(test_echo_process);
    start("request_max_connections 100\n");
    EXPECT_EQ(request_stats.qxdConCount.load(), 3);  // three listeners
    std::vector<int> fds;
    // 97 clients fill 100 records; the 98th makes 101 and is refused.
    for (int i = 0; i < 97; i++) {
        int fd = tcp_connect("127.0.0.1", stream_port_);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ASSERT_TRUE(qxtest::wait_until([] { return request_stats.qxdConCount.load() == 100; }));
    int over = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(over, 0);
    EXPECT_TRUE(qxtest::closed_by_server(over));
    close(over);
    // The earlier ones are still served.
    ASSERT_TRUE(send_all(fds[0], "ok\n"));
    EXPECT_EQ(read_some(fds[0], 8), "echo:ok\n");
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(qxtest::wait_until([] { return request_stats.qxdConCount.load() == 3; }));
}

TEST_F(ConnectionManager, ThreadIdleConnectionsAreClosedAfterTheIdleTime)
{
    handlers(test_echo_process);
    start("request_max_idle_time 1\n");
    int fd = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(qxtest::closed_by_server(fd));
    close(fd);
}

TEST_F(ConnectionManager, ThreadStopsWithRemoteadminBoundToAnotherAddress)
{
    handlers(test_echo_process);
    start("request_categorization_threads 2\n", {"127.0.0.1"}, "127.0.0.2");
    int fd = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "a\n"));
    EXPECT_EQ(read_some(fd, 7), "echo:a\n");
    int before = qxtest::open_fd_count();
    request_terminate();  // returns: the loop is woken without a connection to remoteadmin
    EXPECT_FALSE(request_running());
    EXPECT_TRUE(qxtest::closed_by_server(fd));
    EXPECT_EQ(request_stats.qxdConCount.load(), 0);
    // Listeners and the connection were closed.
    EXPECT_LE(qxtest::open_fd_count(), before - 4);
    close(fd);
}

TEST_F(ConnectionManager, StressManyClientsEachGetEveryReplyOnce)
{
    handlers(test_echo_process);
    start("request_categorization_threads 8\n");
    const int clients = 32;
    const int requests = 100;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&, c] {
            int fd = tcp_connect("127.0.0.1", stream_port_);
            if (fd < 0) {
                wrong += requests;
                return;
            }
            for (int r = 0; r < requests; r++) {
                std::string line = "c" + std::to_string(c) + "r" + std::to_string(r) + "\n";
                if (!send_all(fd, line) || read_some(fd, line.size() + 5) != "echo:" + line)
                    wrong++;
            }
            close(fd);
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ConnectionManager, StressPipelinedRequestsOnManyConnectionsAreAnsweredInOrder)
{
    // More connections than workers, each with many requests in flight, sent in pieces that cut
    // requests apart and can fill the receive buffer: every answer arrives once, in order, on the
    // connection that asked.
    handlers(test_line_process);
    start("request_categorization_threads 4\n");
    {
        std::lock_guard<std::mutex> lock(lines_lock);
        lines_seen.clear();
    }
    const int clients = 24;
    const int requests = 1500;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&, c] {
            int fd = tcp_connect("127.0.0.1", stream_port_);
            if (fd < 0) {
                wrong++;
                return;
            }
            std::string sent, expected;
            for (int r = 0; r < requests; r++) {
                std::string line = "c" + std::to_string(c) + "r" + std::to_string(r) + std::string((size_t)(r % 40), 'x');
                sent += line + "\n";
                expected += "line:" + line + "\n";
            }
            std::thread writer([&sent, fd, c] {
                size_t piece = 1 + (size_t)c * 37 % 700;
                for (size_t at = 0; at < sent.size(); at += piece, piece = piece * 7 % 4099 + 1)
                    if (!send_all(fd, sent.substr(at, std::min(piece, sent.size() - at))))
                        return;
            });
            if (read_some(fd, expected.size()) != expected)
                wrong++;
            writer.join();
            close(fd);
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    std::lock_guard<std::mutex> lock(lines_lock);
    EXPECT_EQ(lines_seen.size(), (size_t)(clients * requests));
}

// Lines n0, n1, ... for the flood handler: together their replies are far more than a peer
// that does not read and the socket between can hold.
std::string flood_lines(int count)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += "n" + std::to_string(i) + "\n";
    return text;
}

// A client with a small receive buffer that sends text and reads nothing for now.
int non_reading_client(int port, const std::string &text)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 || !send_all(fd, text)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool readable_within(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// The one worker starts on a flood of replies for a client that does not read: the replies that
// do not fit wait with the connection, so a second client is answered at once; when the first
// reads at last, every reply arrives whole and in order, and its later request after them.
TEST_F(ConnectionManager, ThreadAReplyThatWaitsForRoomHoldsNoWorkerAndGoesOutWholeInOrder)
{
    handlers(test_flood_process);
    start("request_categorization_threads 1\n");
    const int lines = 600;  // 600 replies of 16 KiB: more than any socket buffers between
    int slow = non_reading_client(stream_port_, flood_lines(lines));
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(readable_within(slow, qxtest::kEventWait * 1000));
    ASSERT_TRUE(send_all(slow, "last\n"));

    int other = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_all(other, "other\n"));
    // Before, the worker sat in the first client's send until request_max_idle_time (60 s).
    auto asked = std::chrono::steady_clock::now();
    std::string answer = read_some(other, REQUEST_DEFAULT_BUFSIZE, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(answer.substr(0, 6), "other ");
    EXPECT_EQ(answer.size(), (size_t)REQUEST_DEFAULT_BUFSIZE);
    close(other);

    std::string got = read_some(slow, (size_t)(lines + 1) * REQUEST_DEFAULT_BUFSIZE);
    ASSERT_EQ(got.size(), (size_t)(lines + 1) * REQUEST_DEFAULT_BUFSIZE);
    int wrong = 0;
    for (int i = 0; i <= lines; i++) {
        std::string head = (i < lines ? "n" + std::to_string(i) : std::string("last")) + " .";
        size_t at = (size_t)i * REQUEST_DEFAULT_BUFSIZE;
        if (got.compare(at, head.size(), head) != 0 || got[at + REQUEST_DEFAULT_BUFSIZE - 1] != '\n')
            wrong++;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(nothing_to_read(slow));
    close(slow);
    EXPECT_EQ(request_send_stalls(), 0u);
}

// Two clients that never read again on the one worker: each waiting reply is given up once
// request_max_idle_time passes without progress (counted, the stream reset), and a client that
// comes meanwhile is answered at once instead of after them.
TEST_F(ConnectionManager, ThreadPeersThatStopReadingAreEndedAfterTheIdleTimeWithoutHoldingTheWorker)
{
    handlers(test_flood_process);
    start("request_categorization_threads 1\nrequest_max_idle_time 2\n");
    std::vector<int> stalled;
    for (int i = 0; i < 2; i++) {
        stalled.push_back(non_reading_client(stream_port_, flood_lines(600)));
        ASSERT_GE(stalled.back(), 0);
        ASSERT_TRUE(readable_within(stalled.back(), qxtest::kEventWait * 1000));
    }
    auto began = std::chrono::steady_clock::now();
    int other = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_all(other, "other\n"));
    // Before, it waited for both stalls in turn: twice the idle time.
    EXPECT_EQ(read_some(other, REQUEST_DEFAULT_BUFSIZE, 2).substr(0, 6), "other ");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(request_send_stalls(), 0u);  // not before the idle time
    close(other);
    EXPECT_TRUE(qxtest::wait_until([] { return request_send_stalls() == 2; })) << request_send_stalls();
    for (int fd : stalled) {
        struct pollfd p = {fd, 0, 0};
        EXPECT_TRUE(poll(&p, 1, qxtest::kEventWait * 1000) > 0 && (p.revents & (POLLHUP | POLLERR)));
        close(fd);
    }
}

// Lines that come together are answered together: of a thousand lines in one write, the answers
// reach the client only after the handler has been called for (nearly) all of them, in one send
// per batch instead of one per line, and in order.
TEST_F(ConnectionManager, ThreadPipelinedLinesAreAnsweredInOrderInBatches)
{
    handlers(test_peek_line_process);
    start("");
    {
        std::lock_guard<std::mutex> lock(lines_lock);
        lines_seen.clear();
    }
    std::string sent, expected;
    for (int i = 0; i < 1000; i++) {
        sent += "p" + std::to_string(i) + "\n";
        expected += "line:p" + std::to_string(i) + "\n";
    }
    int fd = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(fd, 0);
    peek_answered = 0;
    peek_fd = fd;
    ASSERT_TRUE(send_all(fd, sent));
    // Read only once every line was handled: the answers (12 kB) fit in the sockets meanwhile.
    EXPECT_TRUE(qxtest::wait_until([] {
        std::lock_guard<std::mutex> lock(lines_lock);
        return lines_seen.size() == 1000;
    }));
    peek_fd = -1;
    EXPECT_EQ(read_some(fd, expected.size()), expected);
    // One send per line: every call after the first found answers waiting.
    EXPECT_LT(peek_answered.load(), 10);
    close(fd);
}

// Lines that fill the receive buffer exactly, block after block ("b<block>l<line>" padded), and
// their answers.
void buffer_blocks(int blocks, std::string *lines, std::string *answers)
{
    const size_t block = REQUEST_DEFAULT_BUFSIZE - 1;
    for (int b = 0; b < blocks; b++) {
        size_t used = 0;
        for (int l = 0; used < block; l++) {
            std::string line = "b" + std::to_string(b) + "l" + std::to_string(l);
            size_t left = block - used;
            // The last line of a block takes what is left, so the block ends with its line feed.
            if (left < 2 * (line.size() + 1) + 8)
                line += std::string(left - line.size() - 1, 'x');
            *lines += line + "\n";
            *answers += "line:" + line + "\n";
            used += line.size() + 1;
        }
    }
}

// Reads that fill the receive buffer leave their answers together until the next read finds no
// more: whatever follows the last full read (nothing, the peer's end, a buffer without a line
// end, a partial line), every answer arrives once, in order, and nothing is answered twice.
TEST_F(ConnectionManager, ThreadAnswersHeldAcrossFullReadsAllArriveWhateverFollows)
{
    handlers(test_gated_line_process);
    start("request_categorization_threads 1\n");
    struct Case {
        const char *what;
        int blocks;
        std::string tail;       // sent right after the blocks
        bool shut;              // the client then ends its sending side
        std::string later;      // sent once the answers arrived
        std::string last;       // answered after that
        bool closed;            // the server ends the stream in the end
    };
    const std::string unended(REQUEST_DEFAULT_BUFSIZE - 1, 'z');
    const Case cases[] = {
        {"full reads, then nothing", 3, "", false, "more\n", "line:more\n", false},
        {"full reads, then the peer's end", 3, "", true, "", "", true},
        {"a full read, then a partial line", 1, "par", false, "tial\n", "line:partial\n", false},
        {"a full read, then a full buffer without a line end", 2, unended, false, "z", "", true},
        {"a full read, then a full buffer without a line end and the peer's end", 1, unended, true, "", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string lines, answers;
        buffer_blocks(c.blocks, &lines, &answers);
        gate_set(false);
        int fd = tcp_connect("127.0.0.1", stream_port_);
        ASSERT_GE(fd, 0);
        // The worker waits at the gate with the first line while everything else queues up.
        ASSERT_TRUE(send_all(fd, "first\n"));
        ASSERT_TRUE(qxtest::wait_until([] { return gate_waiting.load() == 1; }));
        std::thread writer([&] {
            send_all(fd, lines + c.tail);
            if (c.shut)
                shutdown(fd, SHUT_WR);
        });
        gate_set(true);
        std::string expected = "line:first\n" + answers;
        std::string got = read_some(fd, expected.size());
        // Thousands of lines: the sizes and the first difference say enough.
        auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
        EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes, first difference at "
                                     << (differ.first - got.begin());
        writer.join();
        if (!c.later.empty()) {
            ASSERT_TRUE(send_all(fd, c.later));
        }
        if (!c.last.empty()) {
            EXPECT_EQ(read_some(fd, c.last.size()), c.last);
        }
        if (c.closed) {
            EXPECT_TRUE(qxtest::closed_by_server(fd));
        } else {
            EXPECT_TRUE(nothing_to_read(fd));
        }
        close(fd);
    }
}

// A request split between two reads at any byte is answered once it is whole, and the requests
// before and after it as they come.
TEST_F(ConnectionManager, ThreadRequestsSplitBetweenReadsAtEveryByteAreAnsweredInOrder)
{
    handlers(test_counting_line_process);
    start("");
    const std::string text = "one\ntwo\nthree\n";
    const std::string answers = "line:one\nline:two\nline:three\n";
    for (size_t at = 1; at < text.size(); at++) {
        SCOPED_TRACE(at);
        int fd = tcp_connect("127.0.0.1", stream_port_);
        ASSERT_GE(fd, 0);
        int calls = line_calls.load();
        ASSERT_TRUE(send_all(fd, text.substr(0, at)));
        // The first piece has been read (and answered as far as it goes) before the rest is sent.
        ASSERT_TRUE(qxtest::wait_until([calls] { return line_calls.load() > calls; }));
        ASSERT_TRUE(send_all(fd, text.substr(at)));
        EXPECT_EQ(read_some(fd, answers.size()), answers);
        close(fd);
    }
}

TEST_F(ConnectionManager, ThreadIdleCheckSparesHeldAndWaitingConnections)
{
    // The one worker holds a connection across idle checks while a second connection's request
    // waits for it: neither may be closed or lost; both get their replies, and later checks end
    // them.
    handlers(test_gated_process);
    start("request_max_idle_time 1\nrequest_categorization_threads 1\n");
    gate_set(false);
    int held = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(send_all(held, "slow\n"));
    ASSERT_TRUE(qxtest::wait_until([] { return gate_waiting.load() == 1; }));
    int waiting = tcp_connect("127.0.0.1", stream_port_);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(send_all(waiting, "next\n"));
    const time_t since = current_time.load();
    ASSERT_TRUE(qxtest::wait_until([since] { return current_time.load() - since >= 3; }));
    gate_set(true);
    EXPECT_EQ(read_some(held, 10), "echo:slow\n");
    EXPECT_EQ(read_some(waiting, 10), "echo:next\n");
    EXPECT_TRUE(qxtest::closed_by_server(held));
    EXPECT_TRUE(qxtest::closed_by_server(waiting));
    EXPECT_TRUE(qxtest::wait_until([] { return request_stats.qxdConCount.load() == 3; }));
    close(held);
    close(waiting);
}

// ---- The real program with test reply handlers ----

using Clock = std::chrono::steady_clock;

// The largest send buffer the kernel grows a TCP socket to; a reply beyond it and the client's
// small receive buffer cannot all be taken by a peer that does not read.
size_t tcp_send_buffer_max()
{
    std::string text = qxtest::read_file("/proc/sys/net/ipv4/tcp_wmem");
    size_t last = text.find_last_of(" \t");
    long value = last == std::string::npos ? 0 : atol(text.c_str() + last + 1);
    return value > 0 ? (size_t)value : 4194304;
}

// Milliseconds left until deadline, at least 0.
int ms_until(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (int)left : 0;
}

// Reads until want bytes arrived, the peer closed or the deadline passed.
std::string read_until(int fd, size_t want, Clock::time_point deadline)
{
    std::string out;
    char buf[4096];
    while (out.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms_until(deadline)) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// True when the connection was reset or hung up by the deadline, without reading from it (its
// unread bytes would hide an end of data).
bool hung_up_by(int fd, Clock::time_point deadline)
{
    struct pollfd p = {fd, 0, 0};
    return poll(&p, 1, ms_until(deadline)) > 0 && (p.revents & (POLLHUP | POLLERR));
}

// A client with a small receive buffer that asks for a large reply and never reads.
int stalled_client(int port, size_t reply)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        !send_all(fd, "big " + std::to_string(reply) + "\n")) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t count_lines_with(const std::string &path, const std::string &text)
{
    size_t count = 0;
    for (const std::string &line : qxtest::split_lines(qxtest::read_file(path)))
        if (line.find(text) != std::string::npos)
            count++;
    return count;
}

class ConnectionDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_reply_program())) {
            GTEST_SKIP() << "qxd_reply is not built";
        }
        admin_port_ = qxtest::free_tcp_port();
        udp_port_ = qxtest::free_udp_port();
    }
    // listeners: the request_protocol tokens before remoteadmin.
    void start(const std::string &settings, const std::string &listeners = "")
    {
        root_.write_conf_exact(qxtest::seed_deny_page_conf() + "webdb_download_enabled 0\nlog_debug_enabled 0\nremoteadmin_allow 127.0.0.1\n" +
                               settings + "request_protocol " + listeners + "remoteadmin:" +
                               std::to_string(admin_port_) + "\n");
        qxtest::ProcessOptions options = qxtest::qxd_foreground(root_, qxtest::qxd_reply_program());
        options.env.push_back("QXD_REPLY_TXBUFSIZE=" + std::to_string(big_reply()));
        ASSERT_TRUE(proc_.start(options));
        ASSERT_TRUE(qxtest::wait_for_start(proc_, root_));
    }
    // SIGTERM, then the exit status within seconds.
    std::string stop(int seconds = qxtest::kEventWait)
    {
        if (!proc_.signal(SIGTERM))
            return "no process";
        int status = -1;
        if (!proc_.wait_exit(seconds, &status))
            return "still running after " + std::to_string(seconds) + " s";
        return qxtest::describe_status(status);
    }
    static size_t big_reply() { return tcp_send_buffer_max() + (1 << 20); }
    qxtest::DaemonRoot root_;
    qxtest::Process proc_;
    int admin_port_ = -1, udp_port_ = -1;
};

// The reply to one datagram, or "" after the deadline.
std::string datagram_reply(int fd, Clock::time_point deadline)
{
    char buf[512];
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms_until(deadline)) <= 0)
        return "";
    ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// The number after key= in a reply, or -1.
long reply_field(const std::string &reply, const std::string &key)
{
    size_t at = reply.find(key + "=");
    return at == std::string::npos ? -1 : atol(reply.c_str() + at + key.size() + 1);
}

int udp_client(int port)
{
    return qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", port);
}

const int STALLED_CLIENTS = 20;  // more than the sixteen workers

TEST_F(ConnectionDaemon, ThreadPeersThatStopReadingAreClosedAfterTheIdleTimeAndOthersAreServed)
{
    const int idle = 1;
    start("request_max_idle_time " + std::to_string(idle) + "\n", "squid25udp:" + std::to_string(udp_port_) + " ");
    std::vector<int> stalled;
    for (int i = 0; i < STALLED_CLIENTS; i++) {
        stalled.push_back(stalled_client(admin_port_, big_reply()));
        ASSERT_GE(stalled.back(), 0) << i;
    }
    // Without the send time-out the stalled peers hold the workers for ever, so any finite bound
    // proves the fault gone; it is the suite's event wait, because on a busy 2-core machine under
    // ThreadSanitizer filling twenty large replies alone takes longer than a few idle periods (the
    // last four stalled peers only get a worker once the first sixteen have timed out).
    const auto bound = std::chrono::seconds(qxtest::kEventWait);
    Clock::time_point sent = Clock::now();

    // Every worker may be stalled when this client comes: it is served as soon as one is free.
    int normal = tcp_connect("127.0.0.1", admin_port_);
    ASSERT_GE(normal, 0);
    ASSERT_TRUE(send_all(normal, "hello\n"));
    EXPECT_EQ(read_until(normal, 11, Clock::now() + bound), "echo:hello\n");
    close(normal);

    for (int i = 0; i < STALLED_CLIENTS; i++)
        EXPECT_TRUE(hung_up_by(stalled[i], sent + bound)) << i;
    const std::string line = "QXP Connection Send Timeout - 127.0.0.1 type = remoteadmin";
    EXPECT_TRUE(qxtest::wait_until([&] { return count_lines_with(root_.log("message"), line) == STALLED_CLIENTS; }))
        << root_.collect();
    for (int fd : stalled)
        close(fd);
    int status = udp_client(udp_port_);
    ASSERT_GE(status, 0);
    ASSERT_TRUE(send_all(status, "status\n"));
    std::string reply = datagram_reply(status, Clock::now() + std::chrono::seconds(qxtest::kEventWait));
    close(status);
    EXPECT_EQ(reply_field(reply, "stalls"), STALLED_CLIENTS) << reply;
    EXPECT_EQ(stop(), "exit 0") << root_.collect();
}

TEST_F(ConnectionDaemon, ThreadStopDuringAStallEndsPromptly)
{
    start("request_max_idle_time 600\n");
    std::vector<int> stalled;
    for (int i = 0; i < STALLED_CLIENTS; i++) {
        stalled.push_back(stalled_client(admin_port_, big_reply()));
        ASSERT_GE(stalled.back(), 0) << i;
    }
    // A client holding reply bytes has a reply waiting for room: wait for all of them (more than
    // the sixteen workers, since a waiting reply holds none).
    auto replying = [&] {
        int count = 0;
        for (int fd : stalled) {
            struct pollfd p = {fd, POLLIN, 0};
            count += poll(&p, 1, 0) > 0;
        }
        return count;
    };
    ASSERT_TRUE(qxtest::wait_until([&] { return replying() == STALLED_CLIENTS; })) << replying() << root_.collect();
    // The stop must not wait for the replies that can never go out.
    EXPECT_EQ(stop(), "exit 0") << root_.collect();
    for (int fd : stalled)
        close(fd);
}

TEST_F(ConnectionDaemon, StressDatagramFloodIsBoundedByTheConnectionLimitAndCounted)
{
    const int limit = 100;
    start("request_max_connections " + std::to_string(limit) + "\nrequest_categorization_threads 2\n",
          "squid25udp:" + std::to_string(udp_port_) + " ");
    int flood = udp_client(udp_port_);
    ASSERT_GE(flood, 0);
    Clock::time_point began = Clock::now();
    for (int i = 0; i < 50000; i++)
        send(flood, "slow\n", 5, MSG_NOSIGNAL);
    long flood_seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();

    // The queue drains: a slow datagram handled after the drops began has nothing behind it.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(qxtest::kEventWait);
    std::string reply;
    do {
        reply = datagram_reply(flood, deadline);
    } while (!reply.empty() && (reply_field(reply, "queued") != 0 || reply_field(reply, "dropped") == 0));
    ASSERT_EQ(reply_field(reply, "queued"), 0) << reply << root_.collect();
    close(flood);

    // And a new datagram is answered. The flood's tail may still fill the queue when the probe
    // arrives, and a datagram dropped then is lost, so the probe is sent again, as a UDP client
    // does, until one is answered.
    int probe = udp_client(udp_port_);
    ASSERT_GE(probe, 0);
    deadline = Clock::now() + std::chrono::seconds(qxtest::kEventWait);
    do {
        ASSERT_TRUE(send_all(probe, "status\n"));
        reply = datagram_reply(probe, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
    } while (reply.empty() && Clock::now() < deadline);
    close(probe);
    ASSERT_FALSE(reply.empty()) << root_.collect();
    EXPECT_GT(reply_field(reply, "peak"), 0) << reply;
    EXPECT_LE(reply_field(reply, "peak"), limit) << reply;
    EXPECT_GT(reply_field(reply, "dropped"), 0) << reply;

    const std::string line = "QXP Connection Failed (Datagram Queue Full) - 127.0.0.1 type = squid25udp, ";
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), line)) << root_.collect();
    // One line per interval, not one per datagram.
    size_t lines = count_lines_with(root_.log("message"), line);
    EXPECT_LE(lines, (size_t)(flood_seconds / REQUEST_DROP_LOG_INTERVAL + 2)) << lines;
    EXPECT_LT(lines, (size_t)reply_field(reply, "dropped"));
    EXPECT_EQ(stop(), "exit 0") << root_.collect();
}

// ---- Error lines about peers' input ----

// The limiter on its own clock: per listener and text, one line per interval, the next line
// written giving the count left out since the one before.
TEST(RequestPeerErrors, SameTextOncePerIntervalPerListenerWithTheCountLeftOut)
{
    request_peer_error_reset();
    const long long T = REQUEST_PEER_ERROR_INTERVAL_MS;
    struct Step {
        const char *listener;
        const char *text;
        long long now_ms;
        bool written;
        unsigned long suppressed;
    };
    const Step steps[] = {
        {"ifp a", "x", 0, true, 0},
        {"ifp a", "x", 1, false, 0},
        {"ifp a", "x", T - 1, false, 0},
        {"ifp b", "x", T - 1, true, 0},  // another listener
        {"ifp a", "y", T - 1, true, 0},  // another text
        {"ifp a", "x", T, true, 2},
        {"ifp a", "x", T + 1, false, 0},
        {"ifp a", "x", 5 * T, true, 1},
        {"ifp a", "x", 7 * T, true, 0},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(std::string(st.listener) + " " + st.text + " " + std::to_string(st.now_ms));
        unsigned long suppressed = 99;
        EXPECT_EQ(request_peer_error_admit(st.listener, st.text, st.now_ms, &suppressed), st.written);
        if (st.written) {
            EXPECT_EQ(suppressed, st.suppressed);
        }
    }

    // A listener full of texts makes room by forgetting those that owe no count.
    request_peer_error_reset();
    unsigned long suppressed = 0;
    EXPECT_TRUE(request_peer_error_admit("l", "owed", 10 * T, &suppressed));
    EXPECT_FALSE(request_peer_error_admit("l", "owed", 10 * T, &suppressed));
    for (int i = 0; i < REQUEST_PEER_ERROR_TEXTS - 1; i++)
        EXPECT_TRUE(request_peer_error_admit("l", "t" + std::to_string(i), 20 * T, &suppressed));
    EXPECT_TRUE(request_peer_error_admit("l", "new", 22 * T, &suppressed));
    EXPECT_TRUE(request_peer_error_admit("l", "owed", 22 * T, &suppressed));
    EXPECT_EQ(suppressed, 1u);
    request_peer_error_reset();
}

// Workers log side by side: of many threads with the same text at one instant exactly one line
// is written, and the next line counts all the others.
TEST(RequestPeerErrors, ThreadSameTextFromManyWorkersIsWrittenOnce)
{
    request_peer_error_reset();
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                unsigned long suppressed = 0;
                if (request_peer_error_admit("ifp", "bad frame", 1000, &suppressed))
                    written++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(written.load(), 1);
    unsigned long suppressed = 0;
    EXPECT_TRUE(request_peer_error_admit("ifp", "bad frame", 1000 + REQUEST_PEER_ERROR_INTERVAL_MS, &suppressed));
    EXPECT_EQ(suppressed, (unsigned long)(kThreads * kEach - 1));
    request_peer_error_reset();
}

}  // namespace
