// Load driver for the squid redirector listener: a real qxd answers over TCP on 127.0.0.1 while
// this program keeps a number of connections busy and reports decisions per second and the
// answer latency. Two modes:
//   lockstep  - each connection sends one line and waits for its answer (as squid does with
//               concurrency 0); one thread per connection, so the driver is not the limit;
//   pipelined - one connection keeps DEPTH lines outstanding (squid with a large concurrency).
// The lines alternate between an allowed host name and a denied address URL; every answer is
// checked against what that line must get, so a driver that counts wrong answers as decisions
// cannot flatter the figures.
// With --line TEXT every request is that one line and every answer must be REPLY (escapes \r and
// \n are read in both), so the driver also serves the other line-based listeners.
// With --allow LINE --allow-reply REPLY and --deny LINE --deny-reply REPLY (each pair repeatable)
// the lines still alternate between allowed and denied, each kind going round its own lines, and
// every answer must be the exact reply given with its line: so two servers that answer in their
// own forms are driven with the same mix and checked alike.
// Usage: squid_load PORT [--connections N] [--seconds S] [--warmup S] [--pipeline DEPTH]
//                   [--line TEXT --reply REPLY]
//                   [--allow LINE --allow-reply REPLY]... [--deny LINE --deny-reply REPLY]...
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

const char kAllowedLine[] = "http://allowed.test/ 10.0.0.1/- - GET\n";
const char kAllowedReply[] = "http://allowed.test/\n";
const char kDeniedLine[] = "http://192.0.2.7/ 10.0.0.1/- - GET\n";

struct Options {
    int port = 0;
    int connections = 16;
    double seconds = 30;
    double warmup = 3;
    int pipeline = 0;
    std::string line;  // one fixed request line instead of the allowed/denied pair
    std::string reply;
    // Given lines with their exact replies, in place of the built-in pair.
    std::vector<std::string> allow_lines, allow_replies, deny_lines, deny_replies;
};

bool has_given_lines(const Options &options) { return !options.allow_lines.empty(); }

// The request line number `index` of a stream: even ones allowed, odd ones denied.
const std::string &given_line(const Options &options, uint64_t index, const std::string **reply)
{
    const std::vector<std::string> &lines = index % 2 == 0 ? options.allow_lines : options.deny_lines;
    const std::vector<std::string> &replies = index % 2 == 0 ? options.allow_replies : options.deny_replies;
    size_t k = static_cast<size_t>(index / 2) % lines.size();
    if (reply)
        *reply = &replies[k];
    return lines[k];
}

const char *request_line(const Options &options, uint64_t index)
{
    if (!options.line.empty())
        return options.line.c_str();
    if (has_given_lines(options))
        return given_line(options, index, nullptr).c_str();
    return index % 2 == 0 ? kAllowedLine : kDeniedLine;
}

// "\r" and "\n" written out on the command line become the bytes.
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
            out += text[i + 1] == 'r' ? '\r' : '\n';
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Reads answer lines from one connection; keeps a partial line between reads. Lines are taken
// from a moving start, so a read of many answers is not moved once per line: at a million
// answers a second that alone would make the driver the limit.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next complete line (with its LF) in `line`; false when the peer closed or failed.
    bool next(std::string &line)
    {
        for (;;) {
            size_t lf = buffer_.find('\n', scanned_);
            if (lf != std::string::npos) {
                line.assign(buffer_, start_, lf + 1 - start_);
                start_ = scanned_ = lf + 1;
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            scanned_ = buffer_.size();
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    size_t start_ = 0;    // where the next line begins
    size_t scanned_ = 0;  // no line feed before this
};

bool answer_is_right(const Options &options, uint64_t index, const std::string &reply)
{
    if (!options.line.empty())
        return reply == options.reply;
    if (has_given_lines(options)) {
        const std::string *expected = nullptr;
        given_line(options, index, &expected);
        return reply == *expected;
    }
    bool allowed_line = index % 2 == 0;
    if (allowed_line)
        return reply == kAllowedReply;
    // A denied address URL is answered with a deny-page URL, never with itself.
    return reply.size() > 1 && reply.compare(0, 17, "http://192.0.2.7/") != 0;
}

struct Tally {
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> decisions{0};
    std::atomic<uint64_t> wrong{0};
    std::atomic<uint64_t> failed_connections{0};
};

void lockstep_worker(const Options &options, Tally &tally, std::vector<double> &latencies_us)
{
    int fd = connect_to(options.port);
    if (fd < 0) {
        tally.failed_connections++;
        return;
    }
    LineReader reader(fd);
    std::string reply;
    uint64_t sent = 0;
    while (!tally.stop.load(std::memory_order_relaxed)) {
        uint64_t index = sent++;
        const char *line = request_line(options, index);
        Clock::time_point start = Clock::now();
        if (!send_all(fd, line, strlen(line)) || !reader.next(reply)) {
            tally.failed_connections++;
            break;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!answer_is_right(options, index, reply))
            tally.wrong++;
        if (tally.measuring.load(std::memory_order_relaxed)) {
            tally.decisions.fetch_add(1, std::memory_order_relaxed);
            latencies_us.push_back(us);
        }
    }
    close(fd);
}

// One connection, `depth` lines outstanding: a writer thread refills as the reader takes answers.
void pipelined_run(const Options &options, Tally &tally)
{
    int fd = connect_to(options.port);
    if (fd < 0) {
        tally.failed_connections++;
        return;
    }
    std::atomic<int64_t> outstanding{0};
    std::thread writer([&] {
        std::string batch;
        uint64_t sent = 0;
        while (!tally.stop.load(std::memory_order_relaxed)) {
            int64_t room = options.pipeline - outstanding.load(std::memory_order_acquire);
            if (room <= 0) {
                std::this_thread::yield();
                continue;
            }
            batch.clear();
            for (int64_t i = 0; i < room; i++)
                batch += request_line(options, sent + static_cast<uint64_t>(i));
            outstanding.fetch_add(room, std::memory_order_acq_rel);
            sent += static_cast<uint64_t>(room);
            if (!send_all(fd, batch.data(), batch.size())) {
                tally.failed_connections++;
                break;
            }
        }
        // Lets the reader finish: the daemon answers what was sent, then sees the end.
        shutdown(fd, SHUT_WR);
    });
    LineReader reader(fd);
    std::string reply;
    uint64_t index = 0;
    while (reader.next(reply)) {
        if (!answer_is_right(options, index++, reply))
            tally.wrong++;
        outstanding.fetch_sub(1, std::memory_order_acq_rel);
        if (tally.measuring.load(std::memory_order_relaxed))
            tally.decisions.fetch_add(1, std::memory_order_relaxed);
    }
    writer.join();
    close(fd);
}

bool parse_options(int argc, char **argv, Options &options)
{
    if (argc < 2)
        return false;
    options.port = atoi(argv[1]);
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        double value = atof(argv[i + 1]);
        if (name == "--connections")
            options.connections = static_cast<int>(value);
        else if (name == "--seconds")
            options.seconds = value;
        else if (name == "--warmup")
            options.warmup = value;
        else if (name == "--pipeline")
            options.pipeline = static_cast<int>(value);
        else if (name == "--line")
            options.line = unescape(argv[i + 1]) + "\n";
        else if (name == "--reply")
            options.reply = unescape(argv[i + 1]);
        else if (name == "--allow")
            options.allow_lines.push_back(unescape(argv[i + 1]) + "\n");
        else if (name == "--allow-reply")
            options.allow_replies.push_back(unescape(argv[i + 1]));
        else if (name == "--deny")
            options.deny_lines.push_back(unescape(argv[i + 1]) + "\n");
        else if (name == "--deny-reply")
            options.deny_replies.push_back(unescape(argv[i + 1]));
        else
            return false;
    }
    bool given_ok = options.allow_lines.size() == options.allow_replies.size() &&
                    options.deny_lines.size() == options.deny_replies.size() &&
                    options.allow_lines.empty() == options.deny_lines.empty() &&
                    (options.allow_lines.empty() || options.line.empty());
    return options.port > 0 && options.connections > 0 && options.seconds > 0 &&
           options.line.empty() == options.reply.empty() && given_ok;
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        fprintf(stderr,
                "usage: %s PORT [--connections N] [--seconds S] [--warmup S] [--pipeline DEPTH] "
                "[--line TEXT --reply REPLY] [--allow LINE --allow-reply REPLY]... "
                "[--deny LINE --deny-reply REPLY]...\n",
                argv[0]);
        return 2;
    }
    Tally tally;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(options.connections));
    std::vector<std::thread> threads;
    if (options.pipeline > 0) {
        threads.emplace_back(pipelined_run, std::cref(options), std::ref(tally));
    } else {
        for (int i = 0; i < options.connections; i++)
            threads.emplace_back(lockstep_worker, std::cref(options), std::ref(tally),
                                 std::ref(latencies[static_cast<size_t>(i)]));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
    Clock::time_point start = Clock::now();
    tally.measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    tally.measuring = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    tally.stop = true;
    for (std::thread &thread : threads)
        thread.join();

    std::vector<double> all;
    for (std::vector<double> &one : latencies)
        all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    double rate = static_cast<double>(tally.decisions.load()) / elapsed;
    if (options.pipeline > 0)
        printf("pipelined depth %d: %.0f decisions/s", options.pipeline, rate);
    else
        printf("lockstep %d connections: %.0f decisions/s, p50 %.1f us, p99 %.1f us, p99.9 %.1f us",
               options.connections, rate, percentile(all, 0.5), percentile(all, 0.99),
               percentile(all, 0.999));
    printf(", wrong answers %llu, failed connections %llu\n",
           static_cast<unsigned long long>(tally.wrong.load()),
           static_cast<unsigned long long>(tally.failed_connections.load()));
    return tally.wrong.load() == 0 && tally.failed_connections.load() == 0 ? 0 : 1;
}
