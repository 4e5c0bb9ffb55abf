// TCP client node: the packet handler (graph thread) fills send buffers; the worker thread owns
// the socket, writes the send queue, keeps written buffers until the peer's kernel acknowledged
// them (bytes written minus SIOCOUTQ) and, at a break, queues the unacknowledged rest again from
// its first record not wholly acknowledged. Every wait of the worker is woken by destroy.
#include "lm5_tcpclient.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <new>
#include <vector>
#include <string>

const lm5_tcpclient_config_type lm5_tcpclient_config_default = {
    nullptr, {}, 0, 0, 5242880, 1, 5, 60, 15, 30, 3, 1, 5000, 2, nullptr};

std::atomic<int64_t> lm5_tcpclient_stop_wait_ms{5000};
std::atomic<int64_t> lm5_tcpclient_idle_wait_ms{3000};
std::atomic<lm5_tcpclient_socket_func> lm5_tcpclient_socket_call{::socket};
std::atomic<lm5_tcpclient_connect_func> lm5_tcpclient_connect_call{::connect};

namespace {

void tcpclient_log(tcpclient_priv_type *priv, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void tcpclient_log(tcpclient_priv_type *priv, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    lm5_graph_log_va(priv->graph, priv->node, level, format, ap);
    va_end(ap);
}

void tcpclient_tell_upstream(tcpclient_priv_type *priv, int signal)
{
    for (int channel = 0; channel < priv->node->upcount; channel++)
        lm5_graph_send_sig_upstream(priv->graph, priv->node, channel, signal);
}

// STOP once per change. Under freeq_lock.
void tcpclient_stop_producers_locked(tcpclient_priv_type *priv)
{
    if (priv->started) {
        tcpclient_tell_upstream(priv, LM5_SIG_STOP);
        priv->started = 0;
    }
}

void tcpclient_free_buffer(tcpclient_priv_type *priv, SendBuffer *buffer, bool at_head)
{
    buffer->size = 0;
    buffer->start = 0;
    buffer->on_conn = 0;
    std::lock_guard<std::mutex> hold(priv->freeq_lock);
    if (at_head)
        priv->freeq.push_front(buffer);
    else
        priv->freeq.push_back(buffer);
    priv->freeq_cond.notify_all();
}

int tcpclient_setup_socket(tcpclient_priv_type *priv)
{
    const lm5_tcpclient_config_type &c = priv->config;
    int fd = lm5_tcpclient_socket_call.load()(c.ip.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    bool blocking = c.block_on_full_buffer && c.block_timeout <= 0;
    int ok = 1;
    if (!blocking) {
        int flags = fcntl(fd, F_GETFL);
        ok = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    }
    if (ok && c.use_keepalive) {
        int on = 1;
        struct {
            int option;
            int value;
            const char *line;
        } const rows[] = {
            {SO_KEEPALIVE, on, "tcpclient: error setting keepalive\n"},
            {TCP_KEEPCNT, c.keep_cnt, "tcpclient: error setting keepalive counter\n"},
            {TCP_KEEPIDLE, c.keep_idle, "tcpclient: error setting keepalive idle time\n"},
            {TCP_KEEPINTVL, c.keep_intvl, "tcpclient: error setting keepalive interval\n"},
        };
        for (const auto &row : rows) {
            int level = row.option == SO_KEEPALIVE ? SOL_SOCKET : IPPROTO_TCP;
            if (setsockopt(fd, level, row.option, &row.value, sizeof row.value) != 0) {
                tcpclient_log(priv, LM5_GRAPH_ERROR, "%s", row.line);
                ok = 0;
                break;
            }
        }
    }
    if (!ok) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    priv->socket.store(fd);
    return 0;
}

socklen_t tcpclient_address_length(const struct sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

// Waits `ms` milliseconds unless destroy comes first; false then.
bool tcpclient_pause(tcpclient_priv_type *priv, int64_t ms)
{
    std::unique_lock<std::mutex> hold(priv->start_lock);
    priv->start_cond.wait_for(hold, std::chrono::milliseconds(ms), [priv] { return priv->exiting.load() != 0; });
    return priv->exiting.load() == 0;
}

void tcpclient_reconnect_pause(tcpclient_priv_type *priv)
{
    tcpclient_pause(priv, static_cast<int64_t>(priv->config.reconnect_delay_sec) * 1000);
}

// Frees the kept buffers the peer's kernel has acknowledged; a failed read acknowledges
// nothing new.
void tcpclient_update_acks(tcpclient_priv_type *priv)
{
    int fd = priv->socket.load();
    int unacked = 0;
    if (fd >= 0 && ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked >= 0 &&
        static_cast<uint64_t>(unacked) <= priv->conn_written) {
        uint64_t acked = priv->conn_written - static_cast<uint64_t>(unacked);
        if (acked > priv->conn_acked)
            priv->conn_acked = acked;
    }
    bool freed = false;
    while (!priv->keptq.empty()) {
        SendBuffer *b = priv->keptq.front();
        uint64_t end = b->conn_begin + static_cast<uint64_t>(b->size - b->conn_first);
        if (end > priv->conn_acked)
            break;
        priv->keptq.pop_front();
        priv->kept_count.fetch_sub(1);
        tcpclient_free_buffer(priv, b, false);
        freed = true;
    }
    if (freed && priv->keptq.empty()) {
        std::lock_guard<std::mutex> hold(priv->sendq_lock);
        priv->drained_cond.notify_all();
    }
}

// Bytes of the buffer the peer's kernel has acknowledged, of `conn_acked` on this connection.
int64_t tcpclient_acked_bytes(const SendBuffer *b, uint64_t conn_acked)
{
    if (!b->on_conn)
        return b->start;
    int64_t in = conn_acked > b->conn_begin ? static_cast<int64_t>(conn_acked - b->conn_begin) : 0;
    int64_t acked = b->conn_first + in;
    return acked < b->size ? acked : b->size;
}

int64_t tcpclient_acked_in(const tcpclient_priv_type *priv, const SendBuffer *b)
{
    return tcpclient_acked_bytes(b, priv->conn_acked);
}

struct tcpclient_break_counts {
    int lost;
    int resend;
};

// At a break: the written but unacknowledged buffers go back to the head of the send queue, in
// order, each resuming at its first record not wholly acknowledged.
tcpclient_break_counts tcpclient_requeue(tcpclient_priv_type *priv)
{
    tcpclient_update_acks(priv);
    tcpclient_break_counts counts{0, 0};
    std::deque<SendBuffer *> back;
    back.swap(priv->keptq);
    priv->kept_count.store(0);
    {
        std::lock_guard<std::mutex> hold(priv->sendq_lock);
        if (!priv->sendq.empty() && priv->sendq.front()->on_conn) {
            back.push_back(priv->sendq.front());
            priv->sendq.pop_front();
        }
    }
    std::vector<SendBuffer *> order(back.begin(), back.end());
    size_t done_count = lm5_tcpclient_resume(order.data(), order.size(), priv->conn_acked, &counts.resend);
    std::deque<SendBuffer *> again(order.begin() + static_cast<std::ptrdiff_t>(done_count), order.end());
    std::deque<SendBuffer *> done(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(done_count));
    {
        std::lock_guard<std::mutex> hold(priv->sendq_lock);
        for (auto it = again.rbegin(); it != again.rend(); ++it)
            priv->sendq.push_front(*it);
    }
    for (SendBuffer *b : done)
        tcpclient_free_buffer(priv, b, false);
    return counts;
}

void tcpclient_disconnect(tcpclient_priv_type *priv)
{
    int fd = priv->socket.exchange(-1);
    if (fd >= 0)
        close(fd);
    {
        std::lock_guard<std::mutex> hold(priv->freeq_lock);
        tcpclient_stop_producers_locked(priv);
    }
    priv->conn_stat.store(CONN_INIT);
    priv->conn_written = 0;
    priv->conn_acked = 0;
}

void tcpclient_established(tcpclient_priv_type *priv)
{
    priv->counters.connectSuccess.fetch_add(1);
    priv->conn_written = 0;
    priv->conn_acked = 0;
    priv->failure_logged = 0;
    priv->conn_stat.store(CONN_ESTABLISHED);
    std::lock_guard<std::mutex> hold(priv->freeq_lock);
    if (!priv->started && !priv->shutdown.load() && !priv->freeq.empty()) {
        tcpclient_tell_upstream(priv, LM5_SIG_START);
        priv->started = 1;
    }
}

// A transient failure: the first of a run at error level, the rest at debug level.
int tcpclient_failure_level(tcpclient_priv_type *priv)
{
    if (priv->failure_logged)
        return LM5_GRAPH_DEBUG;
    priv->failure_logged = 1;
    return LM5_GRAPH_ERROR;
}

// false when the worker is to end.
bool tcpclient_connect_step(tcpclient_priv_type *priv)
{
    if (priv->socket.load() < 0 && tcpclient_setup_socket(priv) != 0) {
        tcpclient_log(priv, tcpclient_failure_level(priv),
                      "tcpclient_worker: cant create socket (%s). sleep and then try again\n", strerror(errno));
        priv->counters.connectFailures.fetch_add(1);
        tcpclient_reconnect_pause(priv);
        return true;
    }
    priv->counters.connectAttempts.fetch_add(1);
    int rc = lm5_tcpclient_connect_call.load()(priv->socket.load(), reinterpret_cast<const sockaddr *>(&priv->config.ip),
                                               tcpclient_address_length(priv->config.ip));
    if (rc == 0) {
        tcpclient_established(priv);
        return true;
    }
    int error = errno;
    switch (error) {
    case EINPROGRESS:
        priv->conn_stat.store(CONN_CONNECTING);
        return true;
    case EINTR:
        return true;
    case EBADF:
    case ENOTSOCK:
    case EFAULT:
    case EAFNOSUPPORT:
    case EISCONN:
    case EALREADY:
        tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_worker: fatal error (%s).  shutdown connect thread\n",
                      strerror(error));
        tcpclient_disconnect(priv);
        return false;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTUNREACH:
        tcpclient_log(priv, LM5_GRAPH_DEBUG, "tcpclient_worker: connect attempt failed (%s). sleep and then try again\n",
                      strerror(error));
        break;
    case EPERM:
    case EACCES:
        // A firewall rule or policy may change: retried, never fatal.
        tcpclient_log(priv, tcpclient_failure_level(priv),
                      "tcpclient_worker: connect attempt failed (%s). sleep and then try again\n", strerror(error));
        break;
    default:
        tcpclient_log(priv, tcpclient_failure_level(priv), "tcpclient_worker: unhandled errno (%s) in connect()\n",
                      strerror(error));
        break;
    }
    // A socket whose connect failed is not used again.
    tcpclient_disconnect(priv);
    priv->counters.connectFailures.fetch_add(1);
    tcpclient_reconnect_pause(priv);
    return true;
}

// false when the worker is to end.
bool tcpclient_connecting_step(tcpclient_priv_type *priv)
{
    int64_t left = static_cast<int64_t>(priv->config.reconnect_delay_sec) * 1000;
    struct pollfd p = {priv->socket.load(), POLLOUT, 0};
    int rc = 0;
    // In slices, so that destroy is not kept waiting.
    while (left > 0 && !priv->exiting.load()) {
        int slice = left < 100 ? static_cast<int>(left) : 100;
        p.revents = 0;
        rc = poll(&p, 1, slice);
        if (rc != 0)
            break;
        left -= slice;
    }
    if (priv->exiting.load())
        return false;
    if (rc < 0) {
        if (errno == EINTR)
            return true;
        tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_worker: pollout for connecting socket (%s) in connect()\n",
                      strerror(errno));
        tcpclient_disconnect(priv);
        return false;
    }
    if (rc == 0) {
        tcpclient_disconnect(priv);
        priv->counters.connectFailures.fetch_add(1);
        return true;
    }
    if (!(p.revents & (POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            tcpclient_established(priv);
            return true;
        }
        tcpclient_log(priv, LM5_GRAPH_DEBUG,
                      "tcpclient_worker: pollout for connecting socket (%s) in connect(), pause and try again\n",
                      strerror(error));
    } else {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
            tcpclient_log(priv, LM5_GRAPH_DEBUG,
                          "tcpclient_worker: connect attempt failed (%s). sleep and then try again\n", strerror(error));
    }
    tcpclient_disconnect(priv);
    priv->counters.connectFailures.fetch_add(1);
    tcpclient_reconnect_pause(priv);
    return true;
}

bool tcpclient_sendq_drained(tcpclient_priv_type *priv)
{
    // The buffer being written is in neither queue: it is not drained yet.
    return priv->sendq.empty() && priv->kept_count.load() == 0 && !priv->sending;
}

// The writable pass: the head of the send queue goes out.
void tcpclient_send_step(tcpclient_priv_type *priv)
{
    {
        std::lock_guard<std::mutex> hold(priv->freeq_lock);
        if (!priv->started && !priv->freeq.empty() && !priv->shutdown.load()) {
            tcpclient_tell_upstream(priv, LM5_SIG_START);
            priv->started = 1;
        }
    }
    SendBuffer *b = nullptr;
    {
        std::unique_lock<std::mutex> hold(priv->sendq_lock);
        if (priv->sendq.empty()) {
            if (priv->kept_count.load() == 0)
                priv->drained_cond.notify_all();
            tcpclient_log(priv, LM5_GRAPH_DEBUG, "tcpclient_worker: sendq pop head empty\n");
            // While buffers wait for acknowledgement the wait is short, so they return soon.
            auto wait = priv->kept_count.load() > 0 ? std::chrono::milliseconds(lm5_tcpclient_poll_freq)
                                                     : std::chrono::milliseconds(lm5_tcpclient_idle_wait_ms.load());
            priv->sendq_sleeping = 1;
            priv->sendq_cond.wait_for(hold, wait, [priv] {
                return !priv->sendq.empty() || priv->exiting.load() != 0 ||
                       (priv->shutdown.load() != 0 && priv->kept_count.load() == 0);
            });
            priv->sendq_sleeping = 0;
            return;
        }
        b = priv->sendq.front();
        priv->sendq.pop_front();
        priv->sending = 1;
    }
    ssize_t n = send(priv->socket.load(), b->buf + b->start, static_cast<size_t>(b->size - b->start), MSG_NOSIGNAL);
    if (n > 0) {
        priv->counters.pktsSent.fetch_add(1);
        priv->counters.bytesSent.fetch_add(static_cast<size_t>(n));
        if (!b->on_conn) {
            b->on_conn = 1;
            b->conn_first = b->start;
            b->conn_begin = priv->conn_written;
        }
        priv->conn_written += static_cast<uint64_t>(n);
        b->start += static_cast<int32_t>(n);
        if (b->start >= b->size) {
            priv->keptq.push_back(b);
            priv->kept_count.fetch_add(1);
            std::lock_guard<std::mutex> hold(priv->sendq_lock);
            priv->sending = 0;
        } else {
            std::lock_guard<std::mutex> hold(priv->sendq_lock);
            priv->sendq.push_front(b);
            priv->sending = 0;
        }
        tcpclient_update_acks(priv);
        return;
    }
    int error = errno;
    {
        std::lock_guard<std::mutex> hold(priv->sendq_lock);
        priv->sendq.push_front(b);
        priv->sending = 0;
    }
    if (n < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK))
        return;
    tcpclient_break_counts counts = tcpclient_requeue(priv);
    tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_worker: send error %s lost %d byte, will resend %d bytes\n",
                  strerror(n < 0 ? error : EPIPE), counts.lost, counts.resend);
    tcpclient_disconnect(priv);
}

// false when the worker is to end.
bool tcpclient_established_step(tcpclient_priv_type *priv)
{
    tcpclient_update_acks(priv);
    struct pollfd p = {priv->socket.load(), POLLIN | POLLOUT, 0};
    int rc = poll(&p, 1, lm5_tcpclient_poll_freq);
    if (rc < 0) {
        if (errno == EINTR)
            return true;
        tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_worker: fatal error in poll (%s).  shutting down connect thread\n",
                      strerror(errno));
        priv->counters.pktSendErrors.fetch_add(1);
        return false;
    }
    if (rc == 0) {
        std::lock_guard<std::mutex> hold(priv->freeq_lock);
        if (!priv->freeq.empty())
            tcpclient_stop_producers_locked(priv);
        return true;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        tcpclient_break_counts counts = tcpclient_requeue(priv);
        const char *err = (p.revents & POLLERR) ? "POLLERR" : "";
        const char *hup = (p.revents & POLLHUP) ? "POLLHUP" : "";
        const char *nval = (p.revents & POLLNVAL) ? "POLLNVAL" : "";
        tcpclient_disconnect(priv);
        if (counts.lost > 0 || counts.resend > 0)
            tcpclient_log(priv, LM5_GRAPH_ERROR,
                          "tcpclient_worker: %s %s %s detected on connection.  lost %d bytes in sendbuffer, will "
                          "resend %d bytes take a pause and then try again\n",
                          err, hup, nval, counts.lost, counts.resend);
        else
            tcpclient_log(priv, LM5_GRAPH_ERROR,
                          "tcpclient_worker: %s %s %s detected on connection.  No bytes lost in tcp sendbuffer. take "
                          "a pause and then try again\n",
                          err, hup, nval);
        tcpclient_reconnect_pause(priv);
        return true;
    }
    if (p.revents & POLLIN) {
        // The node never reads: the peer closed the connection (or talks, which it must not).
        tcpclient_break_counts counts = tcpclient_requeue(priv);
        tcpclient_disconnect(priv);
        if (counts.lost > 0 || counts.resend > 0)
            tcpclient_log(priv, LM5_GRAPH_DEBUG,
                          "tcpclient_worker: connection was closed. lost %d bytes in tcp send buffer. Will resend %d "
                          "bytes\n",
                          counts.lost, counts.resend);
        else
            tcpclient_log(priv, LM5_GRAPH_DEBUG,
                          "tcpclient_worker: connection was closed. No bytes lost in tcp send buffer.\n");
        return true;
    }
    if (p.revents & POLLOUT)
        tcpclient_send_step(priv);
    return true;
}

// After a stop the worker keeps sending until all is acknowledged or the stop wait is over,
// then waits for the next start. false when destroy came.
bool tcpclient_stopped_step(tcpclient_priv_type *priv)
{
    bool drained;
    {
        std::lock_guard<std::mutex> hold_sendq(priv->sendq_lock);
        drained = tcpclient_sendq_drained(priv);
    }
    std::unique_lock<std::mutex> hold(priv->start_lock);
    if (!priv->shutdown.load())
        return true;
    auto waited = std::chrono::steady_clock::now() - priv->stop_timestamp;
    if (!drained && waited < std::chrono::milliseconds(lm5_tcpclient_stop_wait_ms.load()))
        return true;
    priv->paused.store(1);
    priv->start_cond.wait(hold, [priv] { return priv->shutdown.load() == 0 || priv->exiting.load() != 0; });
    priv->paused.store(0);
    return priv->exiting.load() == 0;
}

void tcpclient_worker(tcpclient_priv_type *priv)
{
    bool running = true;
    while (running && !priv->exiting.load()) {
        if (priv->shutdown.load() && !tcpclient_stopped_step(priv))
            break;
        switch (priv->conn_stat.load()) {
        case CONN_INIT:
            running = tcpclient_connect_step(priv);
            break;
        case CONN_CONNECTING:
            running = tcpclient_connecting_step(priv);
            break;
        default:
            running = tcpclient_established_step(priv);
            break;
        }
    }
    if (!running)
        priv->thread_ended.store(1);
    std::lock_guard<std::mutex> hold(priv->sendq_lock);
    priv->drained_cond.notify_all();
}

void tcpclient_destroy(void *private_data)
{
    auto *priv = static_cast<tcpclient_priv_type *>(private_data);
    if (priv->thread_created) {
        {
            std::lock_guard<std::mutex> hold(priv->start_lock);
            priv->exiting.store(1);
            priv->shutdown.store(1);
            priv->start_cond.notify_all();
        }
        {
            std::lock_guard<std::mutex> hold(priv->sendq_lock);
            priv->sendq_cond.notify_all();
        }
        {
            std::lock_guard<std::mutex> hold(priv->freeq_lock);
            priv->freeq_cond.notify_all();
        }
        int fd = priv->socket.load();
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        priv->thread.join();
        priv->thread_created = 0;
    }
    size_t unsent = 0;
    for (SendBuffer *b : priv->keptq) {
        unsent += static_cast<size_t>(b->size - tcpclient_acked_in(priv, b));
        delete b;
    }
    for (SendBuffer *b : priv->sendq) {
        unsent += static_cast<size_t>(b->size - (b->on_conn ? tcpclient_acked_in(priv, b) : b->start));
        delete b;
    }
    if (unsent > 0 && priv->graph != nullptr) {
        tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_destroy: %zu bytes were never acknowledged by the peer\n",
                      unsent);
    }
    priv->counters.lostInSndBuf.fetch_add(unsent);
    for (SendBuffer *b : priv->freeq)
        delete b;
    int fd = priv->socket.exchange(-1);
    if (fd >= 0)
        close(fd);
    free(const_cast<char *>(priv->config.hostname));
    delete priv;
}

int tcpclient_create_priv(lm5_node_type *node, void *settings, void **private_data)
{
    const auto *config = settings != nullptr ? static_cast<const lm5_tcpclient_config_type *>(settings)
                                             : &lm5_tcpclient_config_default;
    auto *priv = new (std::nothrow) tcpclient_priv_type{};
    if (priv == nullptr)
        return -1;
    priv->node = node;
    priv->config = *config;
    priv->config.hostname = nullptr;
    priv->socket.store(-1);
    priv->conn_stat.store(CONN_INIT);
    priv->send_buffer_len = config->send_buffer_len;
    bool made = true;
    if (config->hostname != nullptr) {
        priv->config.hostname = strdup(config->hostname);
        made = priv->config.hostname != nullptr;
    }
    for (size_t i = 0; made && i < config->send_buffer_len / SEND_BUFFER_SIZE; i++) {
        auto *b = new (std::nothrow) SendBuffer{};
        if (b == nullptr)
            made = false;
        else
            priv->freeq.push_back(b);
    }
    if (!made) {
        tcpclient_destroy(priv);
        return -1;
    }
    *private_data = priv;
    return 0;
}

int tcpclient_add(void *private_data, lm5_graph_type *graph)
{
    auto *priv = static_cast<tcpclient_priv_type *>(private_data);
    priv->graph = graph;
    lm5_tcpclient_config_type &c = priv->config;
    if (c.reconnect_delay_sec <= 0 || c.reconnect_delay_sec >= 86400) {
        tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_add:reconnect_delay_sec param invalid (must be > 0 and < 1 day)\n");
        return -1;
    }
    if (c.hostname != nullptr) {
        struct addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *found = nullptr;
        std::string port = std::to_string(c.hostport);
        int rc = getaddrinfo(c.hostname, port.c_str(), &hints, &found);
        if (rc != 0 || found == nullptr || found->ai_addrlen < 16 || found->ai_addrlen > sizeof c.ip) {
            tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_setup_socket: error trying to resolve hostname (%s) '%s'\n",
                          rc != 0 ? gai_strerror(rc) : "-", c.hostname);
            if (found != nullptr)
                freeaddrinfo(found);
            return -1;
        }
        memset(&c.ip, 0, sizeof c.ip);
        memcpy(&c.ip, found->ai_addr, found->ai_addrlen);
        freeaddrinfo(found);
    }
    if (priv->socket.load() < 0 && tcpclient_setup_socket(priv) != 0)
        return -1;
    return 0;
}

void tcpclient_remove(void *private_data)
{
    auto *priv = static_cast<tcpclient_priv_type *>(private_data);
    // A worker that still runs owns its socket; destroy ends both.
    if (!priv->thread_created) {
        int fd = priv->socket.exchange(-1);
        if (fd >= 0)
            close(fd);
    }
}

int tcpclient_start(void *private_data)
{
    auto *priv = static_cast<tcpclient_priv_type *>(private_data);
    std::lock_guard<std::mutex> hold(priv->start_lock);
    priv->shutdown.store(0);
    if (priv->thread_created) {
        priv->start_cond.notify_all();
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold_freeq(priv->freeq_lock);
        priv->started = 0;
    }
    try {
        priv->thread = std::thread(tcpclient_worker, priv);
    } catch (...) {
        return -1;
    }
    priv->thread_created = 1;
    return 0;
}

void tcpclient_stop(void *private_data)
{
    auto *priv = static_cast<tcpclient_priv_type *>(private_data);
    {
        std::lock_guard<std::mutex> hold(priv->start_lock);
        priv->stop_timestamp = std::chrono::steady_clock::now();
        priv->shutdown.store(1);
    }
    {
        std::lock_guard<std::mutex> hold(priv->freeq_lock);
        tcpclient_stop_producers_locked(priv);
    }
    if (!priv->thread_created)
        return;
    // The worker goes on sending meanwhile: everything written and acknowledged, or the limit.
    std::unique_lock<std::mutex> hold(priv->sendq_lock);
    priv->sendq_cond.notify_all();
    priv->drained_cond.wait_for(hold, std::chrono::milliseconds(lm5_tcpclient_stop_wait_ms.load()), [priv] {
        return tcpclient_sendq_drained(priv) || priv->thread_ended.load() != 0 || priv->exiting.load() != 0;
    });
}

int tcpclient_packet(void *private_data, lm5_packet_type *packet)
{
    auto *priv = static_cast<tcpclient_priv_type *>(private_data);
    if (priv->shutdown.load())
        return -1;
    int waits_left = priv->config.block_attempts;
    for (;;) {
        if (priv->conn_stat.load() != CONN_ESTABLISHED) {
            tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_packet: I got a packet but I'm not connected\n");
            return -1;
        }
        SendBuffer *b = nullptr;
        {
            std::unique_lock<std::mutex> hold(priv->freeq_lock);
            if (priv->freeq.empty() && priv->config.block_on_full_buffer && priv->config.block_timeout > 0 &&
                waits_left > 0) {
                waits_left--;
                priv->block_waits.fetch_add(1);
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(priv->config.block_timeout);
                priv->freeq_cond.wait_until(hold, until, [priv] { return !priv->freeq.empty() || priv->exiting.load(); });
            }
            if (priv->freeq.empty()) {
                tcpclient_stop_producers_locked(priv);
                return -1;
            }
            b = priv->freeq.front();
            priv->freeq.pop_front();
            if (priv->freeq.empty())
                tcpclient_stop_producers_locked(priv);
        }
        size_t written = 0;
        int rc = lm5_packet_serialize(priv->config.serializer_config, packet, b->buf, SEND_BUFFER_SIZE, &written);
        if ((rc == -1 && written == 0) || rc < -1) {
            if (rc < -1)
                tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_packet: serialize error (%d)\n", rc);
            else
                tcpclient_log(priv, LM5_GRAPH_ERROR, "tcpclient_packet: packet too big to serialize\n");
            tcpclient_free_buffer(priv, b, true);
            return -1;
        }
        if (written == 0) {
            tcpclient_free_buffer(priv, b, true);
            return 0;
        }
        b->size = static_cast<int32_t>(written);
        b->start = 0;
        b->on_conn = 0;
        // The worker is woken only when it sleeps for want of a buffer (it looks at the queue
        // again after each send), and after the lock is let go, so it does not wake into it.
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(priv->sendq_lock);
            priv->sendq.push_back(b);
            wake = priv->sendq_sleeping != 0;
        }
        if (wake)
            priv->sendq_cond.notify_all();
        if (rc == 0)
            return 0;
    }
}

void *tcpclient_stats(void *private_data)
{
    auto *priv = static_cast<tcpclient_priv_type *>(private_data);
    priv->stats = lm5_tcpclient_stats_type{priv->counters.pktsSent.load(),       priv->counters.pktSendErrors.load(),
                                           priv->counters.bytesSent.load(),      priv->counters.connectAttempts.load(),
                                           priv->counters.connectSuccess.load(), priv->counters.connectFailures.load(),
                                           priv->counters.lostInSndBuf.load()};
    return &priv->stats;
}

}  // namespace

int lm5_tcpclient_create(lm5_node_type *node, const char *name, const lm5_tcpclient_config_type *config)
{
    lm5_node_functions_type functions = lm5_node_functions_initializer;
    functions.create_func = tcpclient_create_priv;
    functions.destroy_func = tcpclient_destroy;
    functions.add_func = tcpclient_add;
    functions.remove_func = tcpclient_remove;
    functions.start_func = tcpclient_start;
    functions.stop_func = tcpclient_stop;
    functions.packet_handler_func = tcpclient_packet;
    functions.stats_func = tcpclient_stats;
    lm5_node_config_type policy = lm5_node_config_initializer;
    policy.max_up = -1;
    policy.min_down = 0;
    policy.max_down = 0;
    return lm5_node_init(node, const_cast<lm5_tcpclient_config_type *>(config), name, &functions, &policy);
}

int32_t lm5_tcpclient_resend_point(const SendBuffer *buffer, int64_t acked)
{
    int32_t pos = 0;
    while (pos + 4 <= buffer->size) {
        const auto *p = reinterpret_cast<const unsigned char *>(buffer->buf + pos);
        int64_t length = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        if (length <= 0 || pos + length > buffer->size || pos + length > acked)
            break;
        pos += static_cast<int32_t>(length);
    }
    return pos;
}

size_t lm5_tcpclient_resume(SendBuffer *const *buffers, size_t count, uint64_t conn_acked, int *resend)
{
    size_t done = 0;
    bool acked_run = true;
    for (size_t i = 0; i < count; i++) {
        SendBuffer *b = buffers[i];
        int32_t written_end = b->start;  // a kept buffer was written to its end
        int32_t resume = 0;
        if (acked_run) {
            int64_t acked = tcpclient_acked_bytes(b, conn_acked);
            resume = lm5_tcpclient_resend_point(b, acked);
            acked_run = acked >= b->size;
        }
        b->on_conn = 0;
        if (resume >= b->size && done == i) {
            done++;
            continue;
        }
        if (written_end > resume)
            *resend += written_end - resume;
        b->start = resume;
    }
    return done;
}
