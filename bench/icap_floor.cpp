// The floor under an ICAP server's cost per request on this machine: a trivial server on
// 127.0.0.1 with the daemon's thread layout (one thread accepts, each of W workers waits on its own
// epoll set holding the connections given to it, connections go to the worker with the fewest) that
// answers every REQMOD message with a fixed 204 reply and does nothing else. Each request costs it
// one epoll wait, one recv and one send, so icap_load against it (with --pid of this process)
// shows what the kernel alone charges for those on loopback.
// With --uring (built when liburing is installed) each worker drives its connections through its
// own io_uring instead: one io_uring_enter per wake submits the replies and the next receives and
// waits, which shows what fewer kernel entries per request would save. It expects what icap_load
// does, one request in flight per connection: a peer's reply buffer is not reused while sent.
// Usage: icap_floor PORT [--workers W] [--uring]   (runs until SIGINT or SIGTERM)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef QX_HAVE_LIBURING
#include <liburing.h>
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "floor_server.h"

namespace {

const char kReply[] = "ICAP/1.0 204 Not Modified\r\nService: floor\r\nEncapsulated: null-body=0\r\n\r\n";

struct Peer {
    int fd;
    std::string buffer;
    std::string out;     // replies being sent (io_uring: must live until the send completes)
    char chunk[16384];   // io_uring: this peer's receive buffer
    int sending = 0;     // io_uring: sends not yet completed
    bool closed = false; // io_uring: the peer has gone; freed once no send is outstanding
};

struct Worker : floor_server::Worker {
#ifdef QX_HAVE_LIBURING
    io_uring ring{};
    int efd = -1;  // the acceptor's doorbell: new sockets wait in `incoming`
    uint64_t efd_value = 0;
    std::mutex lock;
    std::vector<int> incoming;
#endif
};

std::atomic<bool> stopping{false};

// Where the first message of the buffer ends: its ICAP head, then the "null-body" offset of its
// "Encapsulated" header (the driver sends no bodies); 0 while incomplete.
size_t message_end(const std::string &b)
{
    size_t head = b.find("\r\n\r\n");
    if (head == std::string::npos)
        return 0;
    size_t null_body = b.find("null-body=");
    size_t offset = null_body < head ? strtoul(b.c_str() + null_body + 10, nullptr, 10) : 0;
    size_t end = head + 4 + offset;
    return b.size() >= end ? end : 0;
}

// Takes the received bytes and leaves the replies to every complete message in peer.out.
void take(Peer &peer, const char *data, size_t len)
{
    peer.buffer.append(data, len);
    peer.out.clear();
    for (size_t end; (end = message_end(peer.buffer)) != 0;) {
        peer.buffer.erase(0, end);
        peer.out += kReply;
    }
}

void serve(Worker &worker) { floor_server::serve_epoll<Peer>(worker.epfd, worker.peers, stopping, take); }

#ifdef QX_HAVE_LIBURING
// Completion tags in the low bits of a Peer pointer; the doorbell's read has no pointer.
enum : uint64_t { TAG_RECV = 0, TAG_SEND = 1, TAG_DOORBELL = 2 };

io_uring_sqe *uring_sqe(io_uring *ring)
{
    io_uring_sqe *sqe = io_uring_get_sqe(ring);
    if (sqe == nullptr) {
        io_uring_submit(ring);
        sqe = io_uring_get_sqe(ring);
    }
    return sqe;
}

void uring_recv(Worker &worker, Peer *peer)
{
    io_uring_sqe *sqe = uring_sqe(&worker.ring);
    io_uring_prep_recv(sqe, peer->fd, peer->chunk, sizeof(peer->chunk), 0);
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(peer) | TAG_RECV);
}

void uring_doorbell(Worker &worker)
{
    io_uring_sqe *sqe = uring_sqe(&worker.ring);
    io_uring_prep_read(sqe, worker.efd, &worker.efd_value, sizeof(worker.efd_value), 0);
    io_uring_sqe_set_data64(sqe, TAG_DOORBELL);
}

void uring_completion(Worker &worker, uint64_t data, int res)
{
    if (data == TAG_DOORBELL) {
        std::vector<int> fds;
        {
            std::lock_guard<std::mutex> guard(worker.lock);
            fds.swap(worker.incoming);
        }
        for (int fd : fds)
            uring_recv(worker, new Peer{fd, {}, {}, {}, 0, false});
        uring_doorbell(worker);
        return;
    }
    Peer *peer = reinterpret_cast<Peer *>(data & ~static_cast<uint64_t>(3));
    if ((data & 3) == TAG_SEND) {
        if (--peer->sending == 0 && peer->closed)
            delete peer;
        return;
    }
    if (res <= 0) {
        close(peer->fd);
        worker.peers--;
        peer->closed = true;
        if (peer->sending == 0)
            delete peer;
        return;
    }
    take(*peer, peer->chunk, static_cast<size_t>(res));
    if (!peer->out.empty()) {
        io_uring_sqe *sqe = uring_sqe(&worker.ring);
        io_uring_prep_send(sqe, peer->fd, peer->out.data(), peer->out.size(), MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(peer) | TAG_SEND);
        peer->sending++;
    }
    uring_recv(worker, peer);
}

void serve_uring(Worker &worker)
{
    // The ring is made by the thread that submits to it (a single-issuer ring belongs to it).
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (io_uring_queue_init_params(256, &worker.ring, &params) != 0) {
        io_uring_params plain{};
        if (io_uring_queue_init_params(256, &worker.ring, &plain) != 0) {
            fprintf(stderr, "io_uring set-up failed\n");
            exit(1);
        }
    }
    uring_doorbell(worker);
    while (!stopping.load(std::memory_order_relaxed)) {
        io_uring_submit_and_wait(&worker.ring, 1);
        io_uring_cqe *cqe;
        unsigned head;
        unsigned seen = 0;
        io_uring_for_each_cqe(&worker.ring, head, cqe)
        {
            seen++;
            uring_completion(worker, cqe->user_data, cqe->res);
        }
        io_uring_cq_advance(&worker.ring, seen);
    }
}
#endif

void stop(int) { stopping = true; }

}  // namespace

int main(int argc, char **argv)
{
    int port = 0;
    int workers = 0;
    bool uring = false;
    if (!floor_server::parse_command(argc, argv, "PORT [--workers W] [--uring]", &port, &workers,
                                     [&uring](const char *arg) {
                                         if (strcmp(arg, "--uring") != 0)
                                             return false;
                                         uring = true;
                                         return true;
                                     }))
        return 2;
#ifndef QX_HAVE_LIBURING
    if (uring) {
        fprintf(stderr, "built without liburing: --uring is not available\n");
        return 2;
    }
#endif
    int listener = floor_server::listen_on(port);
    if (listener < 0)
        return 1;
    floor_server::on_stop(stop);
    std::vector<std::unique_ptr<Worker>> pool;
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; i++) {
        pool.push_back(std::make_unique<Worker>());
#ifdef QX_HAVE_LIBURING
        if (uring) {
            pool.back()->efd = eventfd(0, EFD_CLOEXEC);
            threads.emplace_back(serve_uring, std::ref(*pool.back()));
            continue;
        }
#endif
        pool.back()->epfd = epoll_create1(EPOLL_CLOEXEC);
        threads.emplace_back(serve, std::ref(*pool.back()));
    }
    printf("icap_floor listening on 127.0.0.1:%d with %d workers%s\n", port, workers, uring ? " on io_uring" : "");
    fflush(stdout);
    floor_server::accept_until(listener, pool, stopping, [uring](Worker &worker, int fd) {
#ifdef QX_HAVE_LIBURING
        if (uring) {
            {
                std::lock_guard<std::mutex> guard(worker.lock);
                worker.incoming.push_back(fd);
            }
            uint64_t one_more = 1;
            if (write(worker.efd, &one_more, sizeof(one_more)) < 0)
                perror("eventfd");
            return;
        }
#endif
        (void)uring;
        floor_server::watch(worker, fd, new Peer{fd, {}, {}, {}, 0, false});
    });
#ifdef QX_HAVE_LIBURING
    // Rings wait without a time-out: ring each doorbell so that every worker sees the stop.
    for (auto &w : pool) {
        uint64_t wake = 1;
        if (uring && write(w->efd, &wake, sizeof(wake)) < 0)
            perror("eventfd");
    }
#endif
    for (std::thread &t : threads)
        t.join();
    close(listener);
    return 0;
}
