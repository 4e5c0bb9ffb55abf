// Load driver for the SOAP listener: a number of clients, each on its own thread, send the group
// lookup of 10.0.0.1 one after another. Each request is a new connection, as
// SOAP clients make them (the replies say "Connection: close"). Reports requests per second and latency; a reply
// that is not a 200 naming a group counts as wrong, so failures cannot flatter the figures.
// Usage: soap_load PORT [--clients N] [--seconds S] [--warmup S]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "load_driver.h"
#include "soap_envelope.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> wrong{0};
    std::atomic<uint64_t> failed{0};
};

// One exchange: the reply's head and its Content-Length of body. The service keeps the
// connection open after a reply (although the reply says "Connection: close"), so the client
// closes it, as curl and zeep do.
bool exchange(int port, const std::string &request, std::string &reply)
{
    int fd = load_driver::connect_to(port);
    if (fd < 0)
        return false;
    bool ok = load_driver::send_all(fd, request.data(), request.size());
    reply.clear();
    char buffer[16384];
    size_t want = std::string::npos;
    while (ok && (want == std::string::npos || reply.size() < want)) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
        size_t end = reply.find("\r\n\r\n");
        size_t length = reply.find("Content-Length: ");
        if (want == std::string::npos && end != std::string::npos && length != std::string::npos && length < end)
            want = end + 4 + strtoul(reply.c_str() + length + 16, nullptr, 10);
    }
    close(fd);
    return ok;
}

void client(int port, Tally &tally, std::vector<double> &latencies_us)
{
    const std::string request = soap_request("<qx:doLookupGroup><client>10.0.0.1</client></qx:doLookupGroup>");
    std::string reply;
    while (!tally.stop.load(std::memory_order_relaxed)) {
        Clock::time_point start = Clock::now();
        if (!exchange(port, request, reply)) {
            tally.failed++;
            continue;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (reply.rfind("HTTP/1.1 200", 0) != 0 || reply.find("groupName") == std::string::npos)
            tally.wrong++;
        if (tally.measuring.load(std::memory_order_relaxed)) {
            tally.requests.fetch_add(1, std::memory_order_relaxed);
            latencies_us.push_back(us);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [--clients N] [--seconds S] [--warmup S]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    int clients = 8;
    double seconds = 10, warmup = 2;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        double value = atof(argv[i + 1]);
        if (name == "--clients")
            clients = static_cast<int>(value);
        else if (name == "--seconds")
            seconds = value;
        else if (name == "--warmup")
            warmup = value;
        else
            return 2;
    }
    if (port <= 0 || clients <= 0 || seconds <= 0)
        return 2;
    Tally tally;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back(client, port, std::ref(tally), std::ref(latencies[static_cast<size_t>(i)]));
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    Clock::time_point start = Clock::now();
    tally.measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    tally.measuring = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    tally.stop = true;
    for (std::thread &t : threads)
        t.join();
    std::vector<double> all;
    for (std::vector<double> &one : latencies)
        all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    printf("%d clients: %.0f requests/s, p50 %.1f us, p99 %.1f us, wrong replies %llu, failed exchanges %llu\n",
           clients, static_cast<double>(tally.requests.load()) / elapsed, load_driver::percentile(all, 0.5),
           load_driver::percentile(all, 0.99), static_cast<unsigned long long>(tally.wrong.load()),
           static_cast<unsigned long long>(tally.failed.load()));
    return tally.wrong.load() == 0 && tally.failed.load() == 0 ? 0 : 1;
}
