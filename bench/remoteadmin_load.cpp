// Load driver for the remote administration listener: one connection to a real qxd asks lookup
// commands (11, 113 and 119 in turn) over a list of URLs and reports the reply latency.
//   paced    - commands are sent at a fixed rate whatever the replies do; each reply's latency is
//              measured from its command's scheduled send time, so a backlog shows as growing
//              latency instead of a lower rate (no coordinated omission);
//   lockstep - one command, then its reply, as fast as the daemon answers: the highest rate of
//              one connection.
// Every lookup reply is one line; a reply that does not look like "<categories> <ttl>..." counts
// as an error.
// Usage: remoteadmin_load PORT URLFILE [--rate R] [--seconds S] [--lockstep]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "load_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *const kCodes[] = {"11", "113", "119"};

struct Options {
    int port = 0;
    std::string url_file;
    double rate = 1000;
    double seconds = 30;
    bool lockstep = false;
};

std::vector<std::string> read_urls(const std::string &path)
{
    std::vector<std::string> urls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            urls.push_back(line);
    }
    return urls;
}

std::string command(const std::vector<std::string> &urls, size_t i)
{
    return std::string(kCodes[i % 3]) + " " + urls[(i / 3) % urls.size()] + "\n";
}

// Reads whole lines into `lines` as they come; false when the peer closed or the wait ran out.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    bool next(std::string *line, int wait_ms)
    {
        for (;;) {
            size_t at = buffer_.find('\n', start_);
            if (at != std::string::npos) {
                line->assign(buffer_, start_, at + 1 - start_);
                start_ = at + 1;
                if (start_ > 65536) {
                    buffer_.erase(0, start_);
                    start_ = 0;
                }
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                return false;
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    size_t start_ = 0;
};

bool looks_like_lookup(const std::string &line)
{
    return line.find(' ') != std::string::npos && line.rfind("ERR", 0) != 0;
}

void report(const char *mode, size_t sent, size_t answered, size_t errors, double seconds,
            std::vector<double> &latencies_ms)
{
    std::sort(latencies_ms.begin(), latencies_ms.end());
    printf("%s: sent %zu answered %zu errors %zu in %.1f s = %.0f replies/s; latency ms p50 %.3f p99 %.3f "
           "p99.9 %.3f max %.3f\n",
           mode, sent, answered, errors, seconds, static_cast<double>(answered) / seconds,
           load_driver::percentile(latencies_ms, 0.5), load_driver::percentile(latencies_ms, 0.99),
           load_driver::percentile(latencies_ms, 0.999), latencies_ms.empty() ? 0.0 : latencies_ms.back());
}

int run_paced(const Options &o, const std::vector<std::string> &urls)
{
    int fd = load_driver::connect_to(o.port);
    if (fd < 0) {
        perror("connect");
        return 1;
    }
    const size_t total = static_cast<size_t>(o.rate * o.seconds);
    const auto interval = std::chrono::duration<double>(1.0 / o.rate);
    std::vector<Clock::time_point> scheduled(total);
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(10);
    for (size_t i = 0; i < total; i++)
        scheduled[i] = start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(i));
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        for (size_t i = 0; i < total; i++) {
            std::this_thread::sleep_until(scheduled[i]);
            std::string line = command(urls, i);
            if (!load_driver::send_all(fd, line.data(), line.size()))
                break;
            sent.store(i + 1);
        }
    });
    std::vector<double> latencies;
    latencies.reserve(total);
    size_t errors = 0;
    LineReader reader(fd);
    std::string line;
    for (size_t i = 0; i < total; i++) {
        if (!reader.next(&line, 5000))
            break;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - scheduled[i]).count());
        errors += !looks_like_lookup(line);
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    close(fd);
    char mode[64];
    snprintf(mode, sizeof mode, "paced %.0f/s", o.rate);
    size_t answered = latencies.size();
    report(mode, sent.load(), answered, errors, took, latencies);
    return answered == total && errors == 0 ? 0 : 1;
}

int run_lockstep(const Options &o, const std::vector<std::string> &urls)
{
    int fd = load_driver::connect_to(o.port);
    if (fd < 0) {
        perror("connect");
        return 1;
    }
    std::vector<double> latencies;
    size_t errors = 0;
    LineReader reader(fd);
    std::string line;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(o.seconds));
    size_t i = 0;
    for (; Clock::now() < end; i++) {
        std::string text = command(urls, i);
        Clock::time_point at = Clock::now();
        if (!load_driver::send_all(fd, text.data(), text.size()) || !reader.next(&line, 5000))
            break;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
        errors += !looks_like_lookup(line);
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    report("lockstep", i, latencies.size(), errors, took, latencies);
    return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT URLFILE [--rate R] [--seconds S] [--lockstep]\n", argv[0]);
        return 2;
    }
    Options o;
    o.port = atoi(argv[1]);
    o.url_file = argv[2];
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            o.rate = atof(argv[++i]);
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            o.seconds = atof(argv[++i]);
        else if (strcmp(argv[i], "--lockstep") == 0)
            o.lockstep = true;
        else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<std::string> urls = read_urls(o.url_file);
    if (urls.empty() || o.rate <= 0 || o.seconds <= 0) {
        fprintf(stderr, "no URLs in %s, or a bad rate or duration\n", o.url_file.c_str());
        return 2;
    }
    return o.lockstep ? run_lockstep(o, urls) : run_paced(o, urls);
}
