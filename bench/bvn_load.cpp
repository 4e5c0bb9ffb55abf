// Load driver for the bvn listener: N lockstep connections each send a version-103 request for
// one of the URLs seeded in the answering daemon's category cache and wait for its answer; the
// driver reports queries per second, the answer latency (p50, p99, p99.9) and, given the
// daemon's process id, its CPU time per query (utime + stime from /proc/<pid>/stat). Every answer
// must carry code 1, so a daemon answering "new URL" cannot flatter the figures.
// Usage:
//   bvn_load --write-cache FILE [--urls N]     writes a memcache.dat holding http://uN.test/x
//   bvn_load PORT [--connections N] [--seconds S] [--urls N] [--pid PID]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bvn_codec.h"
#include "load_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string bvn_load_url(int n)
{
    return "http://u" + std::to_string(n) + ".test/x";
}

int write_cache(const char *path, int urls)
{
    FILE *out = fopen(path, "wb");
    if (out == nullptr)
        return 1;
    fwrite("\xff\xff\xff\xff", 1, 4, out);
    fprintf(out, "2.0.2\n");
    long expiry = (long)time(nullptr) + 86400;
    for (int i = 0; i < urls; i++)
        fprintf(out, "%s 5,17 %ld\n", bvn_load_url(i).c_str(), expiry);
    return fclose(out) == 0 ? 0 : 1;
}

// utime + stime of the process in clock ticks, or -1.
long long cpu_ticks(int pid)
{
    if (pid <= 0)
        return -1;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[4096];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    const char *p = strrchr(line, ')');
    if (p == nullptr)
        return -1;
    long long utime = 0, stime = 0;
    // Fields after the command: state (3), then 4..13, utime 14, stime 15.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

struct Worker {
    std::vector<double> latencies_us;
    long long answers = 0;
    long long wrong = 0;
};

void run_worker(int port, int index, int urls, Clock::time_point end, Worker *w)
{
    int fd = load_driver::connect_to(port);
    if (fd < 0) {
        w->wrong++;
        return;
    }
    std::vector<char> request(BVN_REQUEST_MAX);
    std::vector<unsigned char> buf(BVN_REQUEST_MAX);
    uint32_t id = 0;
    int n = index;
    while (Clock::now() < end) {
        std::string url = bvn_load_url(n % urls);
        n += 7919;
        size_t len = bvn_request1034(BVN_VERSION_103, "bench", ++id, url.c_str(), nullptr, request.data());
        auto start = Clock::now();
        if (!load_driver::send_all(fd, request.data(), len))
            break;
        size_t have = 0;
        size_t done = 0;
        while ((done = bvn_answer_complete(BVN_VERSION_103, buf.data(), have)) == 0) {
            ssize_t got = recv(fd, buf.data() + have, buf.size() - have, 0);
            if (got <= 0) {
                close(fd);
                return;
            }
            have += (size_t)got;
        }
        w->latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        bvn_answer answer;
        if (bvn_decode_answer1034(buf.data(), done, BVN_VERSION_103, &answer) != BVN_ANSWER_OK ||
            answer.code != READBVN_RC_GOOD)
            w->wrong++;
        else
            w->answers++;
    }
    close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    int port = 0, connections = 32, urls = 10000, pid = 0;
    double seconds = 10;
    const char *cache = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : "0";
        if (a == "--connections")
            connections = atoi(next), i++;
        else if (a == "--seconds")
            seconds = atof(next), i++;
        else if (a == "--urls")
            urls = atoi(next), i++;
        else if (a == "--pid")
            pid = atoi(next), i++;
        else if (a == "--write-cache")
            cache = next, i++;
        else
            port = atoi(argv[i]);
    }
    if (cache != nullptr)
        return write_cache(cache, urls);
    if (port <= 0 || connections <= 0 || urls <= 0) {
        fprintf(stderr, "usage: bvn_load PORT [--connections N] [--seconds S] [--urls N] [--pid PID]\n");
        return 2;
    }
    std::vector<Worker> workers((size_t)connections);
    std::vector<std::thread> threads;
    long long cpu_before = cpu_ticks(pid);
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto start = Clock::now();
    for (int i = 0; i < connections; i++)
        threads.emplace_back(run_worker, port, i, urls, end, &workers[(size_t)i]);
    for (std::thread &t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long long cpu_after = cpu_ticks(pid);
    std::vector<double> all;
    long long answers = 0, wrong = 0;
    for (const Worker &w : workers) {
        all.insert(all.end(), w.latencies_us.begin(), w.latencies_us.end());
        answers += w.answers;
        wrong += w.wrong;
    }
    std::sort(all.begin(), all.end());
    printf("connections %d  answers %lld  wrong %lld  q/s %.0f  p50 %.1f us  p99 %.1f us  p99.9 %.1f us", connections,
           answers, wrong, (double)answers / elapsed, load_driver::percentile(all, 0.5),
           load_driver::percentile(all, 0.99), load_driver::percentile(all, 0.999));
    if (cpu_before >= 0 && cpu_after >= 0 && answers > 0)
        printf("  server cpu %.2f us/query", (double)(cpu_after - cpu_before) * 1e6 / (double)sysconf(_SC_CLK_TCK) /
                                                 (double)answers);
    printf("\n");
    return wrong == 0 ? 0 : 1;
}
