// What the floor servers (icap_floor, line_floor) share: their command line, the listening socket
// on 127.0.0.1, the stop signals, the acceptor that hands each connection to the worker with the
// fewest, and a worker's epoll loop.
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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace floor_server {

// A worker thread's share: its epoll set and the peers given to it.
struct Worker {
    int epfd = -1;
    std::atomic<int> peers{0};
};

// Reads "PORT [--workers W] [more]" (16 workers unless told): `more(arg)` says whether it took an
// argument of the server's own. False, with the reason on stderr, for a bad command line.
template <typename More>
bool parse_command(int argc, char **argv, const char *usage, int *port, int *workers, More more)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        return false;
    }
    *port = atoi(argv[1]);
    *workers = 16;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--workers") == 0 && i + 1 < argc)
            *workers = atoi(argv[++i]);
        else if (!more(argv[i]))
            *workers = 0;
    }
    if (*port <= 0 || *workers <= 0) {
        fprintf(stderr, "bad port or worker count\n");
        return false;
    }
    return true;
}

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

// Accepts connections until `stopping`, each counted in at the worker with the fewest peers and
// handed to hand(worker, fd).
template <typename W, typename Hand>
void accept_until(int listener, std::vector<std::unique_ptr<W>> &pool, const std::atomic<bool> &stopping, Hand hand)
{
    while (!stopping.load()) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;  // EINTR at a stop signal, or a transient failure
        W *best = pool[0].get();
        for (auto &w : pool)
            if (w->peers.load() < best->peers.load())
                best = w.get();
        best->peers++;
        hand(*best, fd);
    }
}

// Puts a new peer (its socket `fd`) in a worker's epoll set, to be read when it sends.
inline void watch(Worker &worker, int fd, void *peer)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = peer;
    epoll_ctl(worker.epfd, EPOLL_CTL_ADD, fd, &ev);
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
