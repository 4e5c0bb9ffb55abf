// The floor under a squid redirector's cost per line on this machine: a trivial server on
// 127.0.0.1 with the daemon's thread layout (one thread accepts, each of W workers waits on its own
// epoll set holding the connections given to it, connections go to the worker with the fewest) that
// answers every line with its first word (the URL, as an allowed line is answered) and decides
// nothing. Each line costs it one epoll wait, one recv and one send, so squid_load against it shows
// what the kernel and the driver alone charge for a line on loopback.
// Usage: line_floor PORT [--workers W]   (runs until SIGINT or SIGTERM)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "floor_server.h"

namespace {

struct Peer {
    int fd;
    std::string buffer;  // a partial line between reads
    std::string out;
};

using floor_server::Worker;

std::atomic<bool> stopping{false};

// Takes the received bytes and leaves in peer.out the answer to every complete line: its text up
// to the first blank (the whole line when it has none), then LF.
void take(Peer &peer, const char *data, size_t len)
{
    peer.buffer.append(data, len);
    peer.out.clear();
    size_t start = 0;
    for (size_t lf; (lf = peer.buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
        size_t blank = peer.buffer.find(' ', start);
        size_t end = blank < lf ? blank : lf;
        peer.out.append(peer.buffer, start, end - start);
        peer.out += '\n';
    }
    peer.buffer.erase(0, start);
}

void serve(Worker &worker) { floor_server::serve_epoll<Peer>(worker.epfd, worker.peers, stopping, take); }

void stop(int) { stopping = true; }

}  // namespace

int main(int argc, char **argv)
{
    int port = 0;
    int workers = 0;
    if (!floor_server::parse_command(argc, argv, "PORT [--workers W]", &port, &workers,
                                     [](const char *) { return false; }))
        return 2;
    int listener = floor_server::listen_on(port);
    if (listener < 0)
        return 1;
    floor_server::on_stop(stop);
    std::vector<std::unique_ptr<Worker>> pool;
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; i++) {
        pool.push_back(std::make_unique<Worker>());
        pool.back()->epfd = epoll_create1(EPOLL_CLOEXEC);
        threads.emplace_back(serve, std::ref(*pool.back()));
    }
    printf("line_floor listening on 127.0.0.1:%d with %d workers\n", port, workers);
    fflush(stdout);
    floor_server::accept_until(listener, pool, stopping,
                               [](Worker &worker, int fd) { floor_server::watch(worker, fd, new Peer{fd, {}, {}}); });
    for (std::thread &t : threads)
        t.join();
    close(listener);
    return 0;
}
