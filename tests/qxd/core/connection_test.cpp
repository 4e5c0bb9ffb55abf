// The connection manager in this process over real sockets on 127.0.0.1, with test handlers in
// place of the front-end protocols: replies on streams and datagrams, partial input, bytes that
// arrive while a worker holds the record, full buffers, refusals and their cap, the connection
// limit, the open greeting and the stop with remoteadmin bound elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "process.h"
#include "qxd.h"
#include "qxd_daemon.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "qxtime.h"
#include "request.h"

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

void test_greeting_open(Connection *conn, QuorvexPolicy *)
{
    const char greeting[] = "+OK ready\r\n";
    memcpy(conn->txbuf, greeting, sizeof(greeting) - 1);
    conn->txbuflen = sizeof(greeting) - 1;
}

// ---- Client side ----

int tcp_connect(const char *address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &addr.sin_addr);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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

}  // namespace
