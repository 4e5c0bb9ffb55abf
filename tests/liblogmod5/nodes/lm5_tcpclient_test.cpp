// TCP client node: settings checks, the resend point, the packet handler's buffer rules, the
// stream a collector receives (also across a collector that closes), connect errors that are
// retried or end the worker, and stop and destroy while the worker waits. Producer P -> client
// T; the collector is a listening socket of the test on 127.0.0.1, or a socket pair put in
// place of the connection through the connect hook (its bytes count as unacknowledged until
// the test reads them).
#include "nodes/lm5_tcpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "../lm5_test_nodes.h"
#include "lm5_pkt_f_log_entries.h"

using namespace lm5test;

namespace {

logger_entry *make_entries(int first, int count, size_t url_length = 8)
{
    logger_entry *head = nullptr;
    logger_entry **tail = &head;
    for (int i = 0; i < count; i++) {
        logger_entry *e = logger_logger_entry_new();
        std::string url = "e" + std::to_string(first + i);
        url.resize(std::max(url_length, url.size()), 'u');
        e->url = strdup(url.c_str());
        *tail = e;
        tail = &e->next;
    }
    return head;
}

std::string serialized(int first, int count, size_t url_length = 8)
{
    lm5_packet_type packet;
    EXPECT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, make_entries(first, count, url_length),
                                           static_cast<size_t>(count), 1));
    std::string out(1 << 20, '\0');
    size_t written = 0;
    EXPECT_EQ(0, lm5_packet_serialize(nullptr, &packet, out.data(), out.size(), &written));
    lm5_packet_free(&packet);
    out.resize(written);
    return out;
}

// Restores the process-wide seams a test changed.
struct SeamGuard {
    int64_t stop_wait = lm5_tcpclient_stop_wait_ms.load();
    int64_t idle_wait = lm5_tcpclient_idle_wait_ms.load();
    lm5_tcpclient_socket_func socket_call = lm5_tcpclient_socket_call.load();
    lm5_tcpclient_connect_func connect_call = lm5_tcpclient_connect_call.load();
    SeamGuard() { lm5_tcpclient_idle_wait_ms = 20; }
    ~SeamGuard()
    {
        lm5_tcpclient_stop_wait_ms = stop_wait;
        lm5_tcpclient_idle_wait_ms = idle_wait;
        lm5_tcpclient_socket_call = socket_call;
        lm5_tcpclient_connect_call = connect_call;
    }
};

// A collector on 127.0.0.1: every connection's bytes, in order of connections.
struct Collector {
    int listener = -1;
    int port = 0;
    std::thread thread;
    std::atomic<int> done{0};
    std::atomic<int> close_now{0};  // closes the current connection once it has read everything
    std::mutex lock;
    std::vector<std::string> connections;

    Collector()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
        EXPECT_EQ(0, listen(listener, 4));
        socklen_t length = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { run(); });
    }
    ~Collector()
    {
        done = 1;
        thread.join();
        close(listener);
    }
    void run()
    {
        while (!done.load()) {
            struct pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            {
                std::lock_guard<std::mutex> hold(lock);
                connections.emplace_back();
            }
            char buffer[65536];
            while (!done.load()) {
                struct pollfd q = {fd, POLLIN, 0};
                if (poll(&q, 1, 10) <= 0) {
                    if (close_now.exchange(0))
                        break;
                    continue;
                }
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> hold(lock);
                connections.back().append(buffer, static_cast<size_t>(n));
            }
            close(fd);
        }
    }
    std::string all()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::string out;
        for (const std::string &c : connections)
            out += c;
        return out;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return connections.size();
    }
};

lm5_tcpclient_config_type client_config(int port)
{
    lm5_tcpclient_config_type c = lm5_tcpclient_config_default;
    auto *a = reinterpret_cast<sockaddr_in *>(&c.ip);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    c.hostport = static_cast<uint16_t>(port);
    c.send_buffer_len = 8 * SEND_BUFFER_SIZE;
    return c;
}

// P -> T.
struct ClientGraph {
    TestNode producer;
    lm5_node_type client{};
    LogCapture log;
    lm5_graph_type graph;
    bool alive = true;
    std::mutex signals_lock;
    std::vector<int> signals;  // what the producer heard, read beside the worker

    explicit ClientGraph(const lm5_tcpclient_config_type &config)
    {
        producer.on_signal = [this](TestNode &, int, int sig) {
            std::lock_guard<std::mutex> hold(signals_lock);
            signals.push_back(sig);
        };
        EXPECT_EQ(0, lm5_tcpclient_create(&client, "T", &config));
        EXPECT_EQ(0, producer.init("P", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
        EXPECT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &producer.node));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &client));
        EXPECT_EQ(0, lm5_graph_set_connection(&graph, "P", "T", nullptr));
        EXPECT_EQ(0, lm5_graph_finalize(&graph));
    }
    ~ClientGraph() { close(); }
    void close()
    {
        if (!alive)
            return;
        alive = false;
        lm5_graph_destroy(&graph);
        lm5_node_free(&client);
    }
    tcpclient_priv_type *priv() { return static_cast<tcpclient_priv_type *>(client.private_data); }
    int send(int first, int count, size_t url_length = 8)
    {
        lm5_packet_type packet;
        EXPECT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, make_entries(first, count, url_length),
                                               static_cast<size_t>(count), 1));
        int rc = lm5_graph_send_packet_blocking(&graph, &producer.node, &packet, 0);
        lm5_packet_free(&packet);
        return rc;
    }
    lm5_tcpclient_stats_type stats() { return *static_cast<lm5_tcpclient_stats_type *>(lm5_node_get_stats(&client)); }
    bool connected()
    {
        return wait_for([&] { return priv()->conn_stat.load() == CONN_ESTABLISHED; });
    }
    size_t free_buffers()
    {
        std::lock_guard<std::mutex> hold(priv()->freeq_lock);
        return priv()->freeq.size();
    }
    size_t count_line(const std::string &line)
    {
        std::lock_guard<std::mutex> hold(log.lock);
        return static_cast<size_t>(std::count(log.lines.begin(), log.lines.end(), line));
    }
    std::vector<int> producer_signals()
    {
        std::lock_guard<std::mutex> hold(signals_lock);
        return signals;
    }
};

TEST(Lm5TcpClient, BuffersAndReconnectDelay)
{
    struct Case {
        int32_t delay;
        int result;
    };
    const Case cases[] = {{0, -1}, {86400, -1}, {1, 0}, {86399, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delay);
        lm5_tcpclient_config_type config = client_config(9);
        config.send_buffer_len = 100000;
        config.reconnect_delay_sec = c.delay;
        lm5_node_type client{};
        ASSERT_EQ(0, lm5_tcpclient_create(&client, "T", &config));
        EXPECT_EQ(3u, static_cast<tcpclient_priv_type *>(client.private_data)->freeq.size());
        LogCapture log;
        lm5_graph_type graph;
        ASSERT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log));
        EXPECT_EQ(c.result, lm5_graph_add_node(&graph, &client));
        std::vector<std::string> lines = log.take();
        if (c.result != 0) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ("tcpclient_add:reconnect_delay_sec param invalid (must be > 0 and < 1 day)\n", lines[0]);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        lm5_graph_destroy(&graph);
        lm5_node_free(&client);
    }
}

TEST(Lm5TcpClient, ResendPointIsTheFirstRecordNotWhollyAcknowledged)
{
    // Records of 10, 20 and 30 bytes back to back.
    SendBuffer buffer{};
    int32_t at = 0;
    for (int32_t length : {10, 20, 30}) {
        unsigned char *p = reinterpret_cast<unsigned char *>(buffer.buf + at);
        p[0] = static_cast<unsigned char>(length);
        at += length;
    }
    buffer.size = at;
    struct Case {
        int64_t acked;
        int32_t resume;
    };
    const Case cases[] = {{0, 0}, {9, 0}, {10, 10}, {29, 10}, {30, 30}, {59, 30}, {60, 60}};
    for (const Case &c : cases)
        EXPECT_EQ(c.resume, lm5_tcpclient_resend_point(&buffer, c.acked)) << c.acked;
    // A damaged length stops the walk where it is.
    buffer.buf[10] = 0;
    EXPECT_EQ(10, lm5_tcpclient_resend_point(&buffer, 60));
}

TEST(Lm5TcpClient, ResumeAfterABreakTable)
{
    // Three buffers written on the connection: 3 records of 10 bytes (the first of them already
    // resent from its second record: 20 bytes on this connection), 2 of 30, and a head buffer of
    // 4 of 5 written up to 10 bytes.
    struct Case {
        uint64_t acked;
        size_t freed;
        std::vector<int32_t> starts;  // of the buffers kept
        int resend;
    };
    const Case cases[] = {
        {0, 0, {10, 0, 0}, 20 + 60 + 10},  {9, 0, {10, 0, 0}, 20 + 60 + 10}, {10, 0, {20, 0, 0}, 10 + 60 + 10},
        {19, 0, {20, 0, 0}, 10 + 60 + 10}, {20, 1, {0, 0}, 60 + 10},          {49, 1, {0, 0}, 60 + 10},
        {50, 1, {30, 0}, 30 + 10},         {80, 2, {0}, 10},                   {84, 2, {0}, 10},
        {85, 2, {5}, 5},                   {90, 2, {10}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.acked);
        static SendBuffer b[3];
        auto fill = [](SendBuffer &buffer, int32_t records, int32_t length) {
            buffer = SendBuffer{};
            for (int32_t i = 0; i < records; i++)
                buffer.buf[i * length] = static_cast<char>(length);
            buffer.size = records * length;
        };
        fill(b[0], 3, 10);
        fill(b[1], 2, 30);
        fill(b[2], 4, 5);
        b[0].start = 30, b[0].on_conn = 1, b[0].conn_first = 10, b[0].conn_begin = 0;
        b[1].start = 60, b[1].on_conn = 1, b[1].conn_first = 0, b[1].conn_begin = 20;
        b[2].start = 10, b[2].on_conn = 1, b[2].conn_first = 0, b[2].conn_begin = 80;
        SendBuffer *order[] = {&b[0], &b[1], &b[2]};
        int resend = 0;
        size_t freed = lm5_tcpclient_resume(order, 3, c.acked, &resend);
        EXPECT_EQ(c.freed, freed);
        std::vector<int32_t> starts;
        for (size_t i = freed; i < 3; i++)
            starts.push_back(order[i]->start);
        EXPECT_EQ(c.starts, starts);
        EXPECT_EQ(c.resend, resend);
    }
}

TEST(Lm5TcpClientThread, CollectorGetsTheStreamAndStopWaitsForAcknowledgement)
{
    SeamGuard seams;
    Collector collector;
    ClientGraph g(client_config(collector.port));
    ASSERT_TRUE(g.connected());
    ASSERT_TRUE(wait_for([&] { return g.producer.signal_count.load() >= 1; }));
    std::string expected;
    int next = 0;
    for (int i = 0; i < 80; i++) {
        // Eight buffers: the producer waits for one the worker has seen acknowledged.
        ASSERT_TRUE(wait_for([&] { return g.free_buffers() > 0; }));
        ASSERT_EQ(0, g.send(next, 50, 100));
        expected += serialized(next, 50, 100);
        next += 50;
    }
    // Stop returns once every byte is acknowledged.
    lm5_node_run_stop(&g.client);
    lm5_tcpclient_stats_type stats = g.stats();
    EXPECT_EQ(expected.size(), stats.bytesSent);
    EXPECT_EQ(1u, stats.connectAttempts);
    EXPECT_EQ(1u, stats.connectSuccess);
    EXPECT_EQ(0u, stats.lostInSndBuf);
    EXPECT_EQ(0, g.priv()->kept_count.load());
    ASSERT_TRUE(wait_for([&] { return collector.all().size() >= expected.size(); }));
    EXPECT_TRUE(collector.all() == expected);
    EXPECT_EQ(-1, g.send(next, 1));
}

TEST(Lm5TcpClientThread, CollectorClosingCostsNothingAndRepeatsNothing)
{
    SeamGuard seams;
    Collector collector;
    ClientGraph g(client_config(collector.port));
    ASSERT_TRUE(g.connected());
    std::string expected;
    int next = 0;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 20; i++) {
            // A busy worker may still hold every buffer for the acknowledgement it has not read yet.
            ASSERT_TRUE(wait_for(
                [&] { return g.priv()->conn_stat.load() == CONN_ESTABLISHED && g.free_buffers() > 0; }));
            ASSERT_EQ(0, g.send(next, 30, 60));
            expected += serialized(next, 30, 60);
            next += 30;
        }
        // The collector reads everything and closes; the client reconnects at once.
        ASSERT_TRUE(wait_for([&] { return collector.all().size() >= expected.size(); }));
        collector.close_now = 1;
        ASSERT_TRUE(wait_for([&] { return g.stats().connectSuccess >= static_cast<size_t>(round) + 2; }));
    }
    EXPECT_TRUE(collector.all() == expected);
    EXPECT_EQ(0u, g.stats().lostInSndBuf);
    EXPECT_EQ(0u, g.stats().connectFailures);
    std::vector<int> signals = g.producer_signals();
    EXPECT_GE(std::count(signals.begin(), signals.end(), LM5_SIG_STOP), 3);
}

// The connect hook's peer: one end of a socket pair stands in for the connection.
std::atomic<int> pair_peer{-1};
std::atomic<int> pair_local{-1};
int connect_to_pair(int fd, const sockaddr *, socklen_t)
{
    return dup2(pair_local.load(), fd) < 0 ? -1 : 0;
}

struct PairConnection {
    int fds[2] = {-1, -1};
    PairConnection()
    {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds));
        pair_local = fds[0];
        pair_peer = fds[1];
        lm5_tcpclient_connect_call = connect_to_pair;
    }
    ~PairConnection()
    {
        close(fds[0]);
        close(fds[1]);
    }
    size_t drain()
    {
        char buffer[65536];
        size_t total = 0;
        ssize_t n;
        while ((n = read(fds[1], buffer, sizeof buffer)) > 0)
            total += static_cast<size_t>(n);
        return total;
    }
};

std::string read_exactly(int fd, size_t length)
{
    std::string out;
    char buffer[65536];
    wait_for([&] {
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, length - out.size()));
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out.size() >= length;
    });
    return out;
}

TEST(Lm5TcpClientThread, PacketHandlerBufferRules)
{
    SeamGuard seams;
    // Destroy finds buffers the peer never read: it need not wait for them.
    lm5_tcpclient_stop_wait_ms = 50;
    PairConnection pair;
    lm5_tcpclient_config_type config = client_config(9);
    config.send_buffer_len = 2 * SEND_BUFFER_SIZE;
    config.block_on_full_buffer = 1;
    // Long enough for the reader below to take the buffers back while the handler waits, on a
    // busy machine too.
    config.block_timeout = 1000;
    config.block_attempts = 2;
    ClientGraph g(config);
    ASSERT_TRUE(g.connected());
    ASSERT_TRUE(wait_for([&] { return g.producer.signal_count.load() >= 1; }));

    // One entry larger than a send buffer.
    EXPECT_EQ(-1, g.send(0, 1, 40000));
    EXPECT_EQ(1u, g.count_line("tcpclient_packet: packet too big to serialize\n"));
    EXPECT_EQ(2u, g.free_buffers());

    // The written buffers stay kept until the peer reads them: the last one taken says STOP once.
    ASSERT_EQ(0, g.send(0, 1));
    ASSERT_EQ(0, g.send(1, 1));
    EXPECT_EQ((std::vector<int>{LM5_SIG_START, LM5_SIG_STOP}), g.producer_signals());
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, g.send(2, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(config.block_timeout));
    EXPECT_EQ(1u, g.priv()->block_waits.load());
    EXPECT_EQ((std::vector<int>{LM5_SIG_START, LM5_SIG_STOP}), g.producer_signals());

    // Read: the buffers come back, and the next writable pass says START once.
    EXPECT_EQ(serialized(0, 2).size(), pair.drain());
    ASSERT_TRUE(wait_for([&] { return g.free_buffers() == 2; }));
    ASSERT_TRUE(wait_for([&] { return g.producer.signal_count.load() >= 3; }));
    EXPECT_EQ((std::vector<int>{LM5_SIG_START, LM5_SIG_STOP, LM5_SIG_START}), g.producer_signals());

    // A packet needing five buffers, one entry in each: the peer reads the first two while the
    // handler waits, and nothing more. Two waits at most, however those two come back.
    g.priv()->block_waits = 0;
    const std::string first_two = serialized(10, 1, 20000) + serialized(11, 1, 20000);
    std::string read_back;
    std::thread reader([&] {
        wait_for([&] { return g.priv()->block_waits.load() >= 1; });
        read_back = read_exactly(pair.fds[1], first_two.size());
    });
    EXPECT_EQ(-1, g.send(10, 5, 20000));
    reader.join();
    EXPECT_TRUE(read_back == first_two);
    EXPECT_EQ(2u, g.priv()->block_waits.load());
}

// Each connection is a new socket pair; the test keeps the peers' ends.
std::mutex pairs_lock;
std::vector<int> pair_peers;
int connect_new_pair(int fd, const sockaddr *, socklen_t)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0 || dup2(fds[0], fd) < 0)
        return -1;
    close(fds[0]);
    std::lock_guard<std::mutex> hold(pairs_lock);
    pair_peers.push_back(fds[1]);
    return 0;
}

int pair_peer_at(size_t index)
{
    std::lock_guard<std::mutex> hold(pairs_lock);
    return index < pair_peers.size() ? pair_peers[index] : -1;
}

TEST(Lm5TcpClientThread, BreakResendsWhatThePeerDidNotTake)
{
    SeamGuard seams;
    lm5_tcpclient_stop_wait_ms = 50;
    lm5_tcpclient_connect_call = connect_new_pair;
    // Two kept buffers of three records each; the peer reads nothing or all, then ends its side.
    // (A socket pair counts unread memory, not bytes, so partial reads are the table's below.)
    const size_t record = serialized(0, 1, 200).size();
    const std::string stream = serialized(0, 3, 200) + serialized(3, 3, 200);
    const size_t acked_cases[] = {0, 6 * record};
    for (size_t acked : acked_cases) {
        SCOPED_TRACE(acked);
        {
            std::lock_guard<std::mutex> hold(pairs_lock);
            pair_peers.clear();
        }
        lm5_tcpclient_config_type config = client_config(9);
        config.send_buffer_len = 4 * SEND_BUFFER_SIZE;
        ClientGraph g(config);
        ASSERT_TRUE(g.connected());
        ASSERT_EQ(0, g.send(0, 3, 200));
        ASSERT_EQ(0, g.send(3, 3, 200));
        ASSERT_TRUE(wait_for([&] { return g.stats().bytesSent == stream.size(); }));
        int first = pair_peer_at(0);
        EXPECT_EQ(stream.substr(0, acked), read_exactly(first, acked));
        ASSERT_EQ(0, shutdown(first, SHUT_WR));
        ASSERT_TRUE(wait_for([&] { return pair_peer_at(1) >= 0; }));
        // The new connection starts at the first record not wholly read.
        size_t resume = acked / record * record;
        EXPECT_TRUE(stream.substr(resume) == read_exactly(pair_peer_at(1), stream.size() - resume));
        ASSERT_TRUE(wait_for([&] { return g.free_buffers() == 4; }));
        EXPECT_EQ(0u, g.stats().lostInSndBuf);
        std::string line = resume < stream.size()
                               ? "tcpclient_worker: connection was closed. lost 0 bytes in tcp send buffer. Will "
                                 "resend " + std::to_string(stream.size() - resume) + " bytes\n"
                               : "tcpclient_worker: connection was closed. No bytes lost in tcp send buffer.\n";
        EXPECT_EQ(1u, g.count_line(line));
        g.close();
        std::lock_guard<std::mutex> hold(pairs_lock);
        for (int fd : pair_peers)
            close(fd);
        pair_peers.clear();
    }
}

TEST(Lm5TcpClientThread, NotConnectedPacketIsRefused)
{
    SeamGuard seams;
    lm5_tcpclient_stop_wait_ms = 50;
    // A port nobody listens on: connecting is refused and retried after the pause.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    ClientGraph g(client_config(ntohs(a.sin_port)));
    ASSERT_TRUE(wait_for([&] { return g.stats().connectFailures >= 1; }));
    EXPECT_EQ(-1, g.send(0, 1));
    EXPECT_EQ(1u, g.count_line("tcpclient_packet: I got a packet but I'm not connected\n"));
    EXPECT_EQ(1u, g.count_line("tcpclient_worker: connect attempt failed (Connection refused). sleep and then try "
                               "again\n"));
    close(fd);
}

std::atomic<int> hook_errno{0};
std::atomic<int> hook_calls{0};
int connect_failing(int, const sockaddr *, socklen_t)
{
    hook_calls.fetch_add(1);
    errno = hook_errno.load();
    return -1;
}
int socket_failing(int, int, int)
{
    hook_calls.fetch_add(1);
    errno = EMFILE;
    return -1;
}

TEST(Lm5TcpClientThread, ConnectErrorsAreRetriedOrEndTheWorker)
{
    SeamGuard seams;
    lm5_tcpclient_stop_wait_ms = 50;
    struct Case {
        int error;
        bool fatal;
    };
    const Case cases[] = {{EPERM, false},   {EACCES, false},       {ECONNREFUSED, false},
                          {EBADF, true},    {ENOTSOCK, true},      {EFAULT, true},        {EAFNOSUPPORT, true},
                          {EISCONN, true},  {EALREADY, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(strerror(c.error));
        hook_errno = c.error;
        hook_calls = 0;
        lm5_tcpclient_connect_call = connect_failing;
        ClientGraph g(client_config(9));
        if (c.fatal) {
            ASSERT_TRUE(wait_for([&] { return g.priv()->thread_ended.load() == 1; }));
            EXPECT_EQ(1u, g.count_line("tcpclient_worker: fatal error (" + std::string(strerror(c.error)) +
                                       ").  shutdown connect thread\n"));
            EXPECT_EQ(1, hook_calls.load());
        } else {
            // reconnect_delay_sec is 1: the second attempt comes after the pause.
            ASSERT_TRUE(wait_for([&] { return hook_calls.load() >= 2; }));
            EXPECT_EQ(0, g.priv()->thread_ended.load());
            EXPECT_GE(g.stats().connectFailures, 1u);
            EXPECT_GE(g.count_line("tcpclient_worker: connect attempt failed (" + std::string(strerror(c.error)) +
                                   "). sleep and then try again\n"),
                      1u);
        }
    }
    // socket() failing: retried, then the connection is made once it works again.
    Collector collector;
    hook_calls = 0;
    lm5_tcpclient_connect_call = seams.connect_call;
    lm5_tcpclient_config_type config = client_config(collector.port);
    ClientGraph g(config);
    ASSERT_TRUE(g.connected());
    lm5_tcpclient_socket_call = socket_failing;
    collector.close_now = 1;
    ASSERT_TRUE(wait_for([&] { return hook_calls.load() >= 2; }));
    EXPECT_GE(g.count_line("tcpclient_worker: cant create socket (Too many open files). sleep and then try again\n"), 1u);
    lm5_tcpclient_socket_call = seams.socket_call;
    ASSERT_TRUE(wait_for([&] { return g.stats().connectSuccess >= 2; }));
    EXPECT_EQ(0, g.priv()->thread_ended.load());
}

TEST(Lm5TcpClientThread, DestroyWakesTheWorkerAndStopStartResumes)
{
    SeamGuard seams;
    lm5_tcpclient_stop_wait_ms = 50;
    {
        // In a day-long reconnect pause.
        hook_errno = ECONNREFUSED;
        hook_calls = 0;
        lm5_tcpclient_connect_call = connect_failing;
        lm5_tcpclient_config_type config = client_config(9);
        config.reconnect_delay_sec = 86399;
        ClientGraph g(config);
        ASSERT_TRUE(wait_for([&] { return g.stats().connectFailures >= 1; }));
        auto before = std::chrono::steady_clock::now();
        g.close();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    }
    lm5_tcpclient_connect_call = seams.connect_call;
    Collector collector;
    ClientGraph g(client_config(collector.port));
    ASSERT_TRUE(g.connected());
    // Waiting on an empty send queue; stop lets it pause, start resumes it with its connection.
    lm5_node_run_stop(&g.client);
    ASSERT_TRUE(wait_for([&] { return g.priv()->paused.load() == 1; }));
    EXPECT_EQ(0, lm5_node_run_start(&g.client));
    ASSERT_TRUE(wait_for([&] { return g.priv()->paused.load() == 0; }));
    ASSERT_EQ(0, g.send(0, 5));
    ASSERT_TRUE(wait_for([&] { return collector.all() == serialized(0, 5); }));
    EXPECT_EQ(1u, g.stats().connectSuccess);
    auto before = std::chrono::steady_clock::now();
    g.close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
