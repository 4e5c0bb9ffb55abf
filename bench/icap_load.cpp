// Load driver for an ICAP REQMOD service on 127.0.0.1: N persistent connections each send one
// REQMOD and wait for its reply (as a proxy does), and the driver reports replies per second,
// the p50 and p99 reply latency and, given the server's process ids, the server CPU time per
// request (utime + stime of /proc/<pid>/stat, all threads, over the measured span).
// Every reply must carry the status its request gets, so wrong answers cannot count.
// Usage: icap_load PORT [--connections N] [--seconds S] [--warmup S] [--mode allow|deny]
//                       [--path /qx] [--pid PID]...
//   allow: "Allow: 204" and no category (the 204 path); deny: "X-Category: 5" (a deny reply).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "load_driver.h"

namespace {

using load_driver::connect_to;
using load_driver::percentile;
using load_driver::send_all;

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    int connections = 16;
    double seconds = 12;
    double warmup = 2;
    bool deny = false;
    std::string path = "/qx";
    std::vector<int> pids;
};

std::string icap_request(const Options &options)
{
    const std::string http = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
    return "REQMOD icap://127.0.0.1" + options.path + " ICAP/1.0\r\nHost: 127.0.0.1\r\nX-Client-IP: 10.0.0.1\r\n" +
           (options.deny ? "X-Category: 5\r\n" : "Allow: 204\r\n") +
           "Encapsulated: req-hdr=0, null-body=" + std::to_string(http.size()) + "\r\n\r\n" + http;
}

// Reads one reply: its head up to the empty line and then, from the last "Encapsulated" entry,
// a null body of that offset or a chunked body. Keeps extra bytes for the next reply.
class ReplyReader {
public:
    explicit ReplyReader(int fd) : fd_(fd) {}

    bool next(std::string &status)
    {
        for (;;) {
            size_t end = framed();
            if (end) {
                status.assign(buffer_, 0, buffer_.find("\r\n"));
                buffer_.erase(0, end);
                return true;
            }
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    size_t framed() const
    {
        size_t head = buffer_.find("\r\n\r\n");
        if (head == std::string::npos)
            return 0;
        size_t enc = buffer_.find("\r\nEncapsulated: ");
        if (enc == std::string::npos || enc > head)
            return head + 4;
        size_t line_end = buffer_.find("\r\n", enc + 2);
        size_t eq = buffer_.rfind('=', line_end);
        size_t pos = head + 4 + strtoul(buffer_.c_str() + eq + 1, nullptr, 10);
        if (buffer_.compare(eq - 9, 9, "null-body") == 0)
            return buffer_.size() >= pos ? pos : 0;
        for (;;) {
            size_t crlf = buffer_.find("\r\n", pos);
            if (crlf == std::string::npos)
                return 0;
            size_t size = strtoul(buffer_.c_str() + pos, nullptr, 16);
            pos = crlf + 2 + size + 2;
            if (buffer_.size() < pos)
                return 0;
            if (size == 0)
                return pos;
        }
    }
    int fd_;
    std::string buffer_;
};

struct Tally {
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> replies{0};
    std::atomic<uint64_t> wrong{0};
    std::atomic<uint64_t> failed_connections{0};
};

void worker(const Options &options, const std::string &request, Tally &tally, std::vector<double> &latencies_us)
{
    int fd = connect_to(options.port);
    if (fd < 0) {
        tally.failed_connections++;
        return;
    }
    // Status codes only: servers word their reasons differently ("204 Unmodified").
    const std::string expected = options.deny ? "ICAP/1.0 200" : "ICAP/1.0 204";
    ReplyReader reader(fd);
    std::string status;
    while (!tally.stop.load(std::memory_order_relaxed)) {
        Clock::time_point start = Clock::now();
        if (!send_all(fd, request.data(), request.size()) || !reader.next(status)) {
            tally.failed_connections++;
            break;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (status.compare(0, expected.size(), expected) != 0)
            tally.wrong++;
        if (tally.measuring.load(std::memory_order_relaxed)) {
            tally.replies.fetch_add(1, std::memory_order_relaxed);
            latencies_us.push_back(us);
        }
    }
    close(fd);
}

// utime + stime of a process (all its threads), in clock ticks; 0 when it is gone.
unsigned long long cpu_ticks(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char line[4096];
    size_t n = fread(line, 1, sizeof(line) - 1, f);
    fclose(f);
    line[n] = 0;
    // Fields after the command name, which may hold blanks, start behind its ")".
    const char *p = strrchr(line, ')');
    if (!p)
        return 0;
    unsigned long long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    return utime + stime;
}

unsigned long long cpu_ticks_all(const std::vector<int> &pids)
{
    unsigned long long sum = 0;
    for (int pid : pids)
        sum += cpu_ticks(pid);
    return sum;
}

bool parse_options(int argc, char **argv, Options &options)
{
    if (argc < 2)
        return false;
    options.port = atoi(argv[1]);
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--connections")
            options.connections = atoi(value);
        else if (name == "--seconds")
            options.seconds = atof(value);
        else if (name == "--warmup")
            options.warmup = atof(value);
        else if (name == "--mode")
            options.deny = strcmp(value, "deny") == 0;
        else if (name == "--path")
            options.path = value;
        else if (name == "--pid")
            options.pids.push_back(atoi(value));
        else
            return false;
    }
    return options.port > 0 && options.connections > 0 && options.seconds > 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        fprintf(stderr,
                "usage: %s PORT [--connections N] [--seconds S] [--warmup S] [--mode allow|deny] [--path P] "
                "[--pid PID]...\n",
                argv[0]);
        return 2;
    }
    const std::string request = icap_request(options);
    Tally tally;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(options.connections));
    std::vector<std::thread> threads;
    for (int i = 0; i < options.connections; i++)
        threads.emplace_back(worker, std::cref(options), std::cref(request), std::ref(tally),
                             std::ref(latencies[static_cast<size_t>(i)]));
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
    unsigned long long ticks_before = cpu_ticks_all(options.pids);
    Clock::time_point start = Clock::now();
    tally.measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    tally.measuring = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    unsigned long long ticks = cpu_ticks_all(options.pids) - ticks_before;
    tally.stop = true;
    for (std::thread &thread : threads)
        thread.join();

    std::vector<double> all;
    for (const std::vector<double> &one : latencies)
        all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    uint64_t replies = tally.replies.load();
    printf("%s, %d connections: %.0f req/s, p50 %.1f us, p99 %.1f us", options.deny ? "deny" : "allow (204)",
           options.connections, static_cast<double>(replies) / elapsed, percentile(all, 0.5), percentile(all, 0.99));
    if (!options.pids.empty() && replies > 0)
        printf(", server CPU %.1f us/request",
               static_cast<double>(ticks) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                   static_cast<double>(replies));
    printf(", wrong %llu, failed connections %llu\n", static_cast<unsigned long long>(tally.wrong.load()),
           static_cast<unsigned long long>(tally.failed_connections.load()));
    return tally.wrong.load() == 0 && tally.failed_connections.load() == 0 ? 0 : 1;
}
