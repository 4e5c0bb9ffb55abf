// Load driver of the netfilter-queue comparison (bench/nfq_compare.sh): the peers on both sides
// of a router whose forwarded traffic goes through qxd's queue. Each mode runs in the namespace
// the script starts it in.
//
//   nfq_load count <port>                          counts datagrams until one reading "END", prints the count
//   nfq_load send <addr> <port> <rate> <seconds>   64-byte datagrams from 256 source ports at <rate>/s
//   nfq_load end <addr> <port>                     sends "END"
//   nfq_load echo <port>                           echoes every datagram
//   nfq_load ping <addr> <port> <rate> <count>     ping-pong at <rate>/s: "p50_us p99_us lost"
//   nfq_load pair <addr> <port> <bare_port> <rate> <count>
//                                                  ping pairs, port and bare_port interleaved: "p50_us p99_us
//                                                  lost p50_port_us p50_bare_us" (the first two per-pair differences)
//   nfq_load http <addr> <port> <conns> <seconds>  keep-alive GETs, a new Host name each: "requests/s"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

sockaddr_in address(const char *ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int bound_udp(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 16 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a = address("0.0.0.0", port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        perror("bind");
        exit(1);
    }
    return fd;
}

int count(int port)
{
    int fd = bound_udp(port);
    char buf[65536];
    unsigned long n = 0;
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r == 3 && memcmp(buf, "END", 3) == 0)
            break;
        if (r > 0)
            n++;
    }
    printf("%lu\n", n);
    return 0;
}

int send_load(const char *ip, int port, double rate, double seconds)
{
    std::vector<int> socks(256);
    for (int &s : socks)
        s = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = address(ip, port);
    char payload[64 - 28] = {};
    const auto start = clock_type::now();
    const auto total = static_cast<unsigned long>(rate * seconds);
    unsigned long sent = 0;
    while (sent < total) {
        // Paced by the clock: as many as the rate allows by now, in one go.
        double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        auto due = std::min(total, static_cast<unsigned long>(elapsed * rate) + 1);
        for (; sent < due; sent++)
            sendto(socks[sent % socks.size()], payload, sizeof(payload), 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof(to));
        std::this_thread::yield();
    }
    printf("%lu\n", sent);
    return 0;
}

int end(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = address(ip, port);
    sendto(fd, "END", 3, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    return 0;
}

int echo(int port)
{
    int fd = bound_udp(port);
    char buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t r = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (r > 0)
            sendto(fd, buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

int connected_udp(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = address(ip, port);
    connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    return fd;
}

// One datagram there and back: the round trip in microseconds, or a negative value when the echo
// did not come within 200 ms.
double round_trip(int fd, int i)
{
    char out[64] = {}, in[64];
    snprintf(out, sizeof(out), "%d", i);
    const auto t0 = clock_type::now();
    send(fd, out, sizeof(out), 0);
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 200) == 1) {
        if (recv(fd, in, sizeof(in), 0) == static_cast<ssize_t>(sizeof(in)) && strcmp(in, out) == 0)
            return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
    }
    return -1;
}

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// n rounds at rate/s, each calling one(i); sleeps between rounds so that the rate holds.
template <typename F>
void paced(double rate, int n, F one)
{
    const auto gap = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = clock_type::now();
    for (int i = 0; i < n; i++) {
        std::this_thread::sleep_until(next);
        next += gap;
        one(i);
    }
}

int ping(const char *ip, int port, double rate, int n)
{
    const int fd = connected_udp(ip, port);
    std::vector<double> rtts;
    int lost = 0;
    paced(rate, n, [&](int i) {
        const double rtt = round_trip(fd, i);
        if (rtt < 0)
            lost++;
        else
            rtts.push_back(rtt);
    });
    printf("%.1f %.1f %d\n", percentile(rtts, 0.5), percentile(rtts, 0.99), lost);
    return 0;
}

// Pairs of pings, one through the queue (port) and one beside it (bare_port), back to back and
// in alternating order, so that both see the same moment of a noisy host: the differences within
// each pair are what the queue adds.
int pair(const char *ip, int port, int bare_port, double rate, int n)
{
    const int queued = connected_udp(ip, port), bare = connected_udp(ip, bare_port);
    std::vector<double> added, through, beside;
    int lost = 0;
    paced(rate, n, [&](int i) {
        double q, b;
        if (i % 2 == 0) {
            q = round_trip(queued, i);
            b = round_trip(bare, i);
        } else {
            b = round_trip(bare, i);
            q = round_trip(queued, i);
        }
        if (q < 0 || b < 0) {
            lost++;
            return;
        }
        added.push_back(q - b);
        through.push_back(q);
        beside.push_back(b);
    });
    printf("%.1f %.1f %d %.1f %.1f\n", percentile(added, 0.5), percentile(added, 0.99), lost, percentile(through, 0.5),
           percentile(beside, 0.5));
    return 0;
}

int http(const char *ip, int port, int conns, double seconds)
{
    std::atomic<unsigned long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; c++)
        threads.emplace_back([&, c] {
            unsigned long n = 0;
            while (!stop.load()) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in to = address(ip, port);
                if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) != 0) {
                    close(fd);
                    continue;
                }
                char buf[4096];
                while (!stop.load()) {
                    std::string req = "GET / HTTP/1.1\r\nHost: h" + std::to_string(c) + "-" + std::to_string(n++) +
                                      ".test\r\n\r\n";
                    if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
                        break;
                    ssize_t r = recv(fd, buf, sizeof(buf), 0);
                    if (r <= 0)
                        break;
                    done++;
                }
                close(fd);
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto &t : threads)
        t.join();
    printf("%.0f\n", static_cast<double>(done.load()) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "count" && argc == 3)
        return count(atoi(argv[2]));
    if (mode == "send" && argc == 6)
        return send_load(argv[2], atoi(argv[3]), atof(argv[4]), atof(argv[5]));
    if (mode == "end" && argc == 4)
        return end(argv[2], atoi(argv[3]));
    if (mode == "echo" && argc == 3)
        return echo(atoi(argv[2]));
    if (mode == "ping" && argc == 6)
        return ping(argv[2], atoi(argv[3]), atof(argv[4]), atoi(argv[5]));
    if (mode == "pair" && argc == 7)
        return pair(argv[2], atoi(argv[3]), atoi(argv[4]), atof(argv[5]), atoi(argv[6]));
    if (mode == "http" && argc == 6)
        return http(argv[2], atoi(argv[3]), atoi(argv[4]), atof(argv[5]));
    fprintf(stderr, "usage: see the head of bench/nfq_load.cpp\n");
    return 2;
}
