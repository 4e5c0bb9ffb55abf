// What the floor servers (icap_floor, line_floor) share: the listening socket on 127.0.0.1, the
// stop signals and a worker's epoll loop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace floor_server {

// A listening TCP socket on 127.0.0.1:port, or -1 (with the reason on stderr).
inline int listen_on(int port)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        perror("socket");
        return -1;
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listener, 500) != 0) {
        perror("bind");
        close(listener);
        return -1;
    }
    return listener;
}

// SIGINT and SIGTERM call `stop` (without SA_RESTART, so a blocked accept returns).
inline void on_stop(void (*stop)(int))
{
    struct sigaction sa {};
    sa.sa_handler = stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// A worker's loop over its epoll set until `stopping`: each ready peer (a Peer* with `fd` and
// `out`) is read once, take(peer, data, length) leaves the replies in peer.out, and they are
// sent; a peer that closed or failed is dropped and `peers` counts it out.
template <typename Peer, typename Take>
void serve_epoll(int epfd, std::atomic<int> &peers, const std::atomic<bool> &stopping, Take take)
{
    epoll_event events[16];
    char chunk[16384];
    while (!stopping.load(std::memory_order_relaxed)) {
        int n = epoll_wait(epfd, events, 16, 200);
        for (int i = 0; i < n; i++) {
            Peer *peer = static_cast<Peer *>(events[i].data.ptr);
            ssize_t got = recv(peer->fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0) {
                epoll_ctl(epfd, EPOLL_CTL_DEL, peer->fd, nullptr);
                close(peer->fd);
                delete peer;
                peers--;
                continue;
            }
            take(*peer, chunk, static_cast<size_t>(got));
            if (!peer->out.empty() && send(peer->fd, peer->out.data(), peer->out.size(), MSG_NOSIGNAL) < 0)
                shutdown(peer->fd, SHUT_RDWR);
        }
    }
}

}  // namespace floor_server
