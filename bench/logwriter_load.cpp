// Local request-log writer under load: the logger in this process with its default back end (the
// disk writer "disk", or a syslog output), 8 producer threads calling logger_request_log with an
// 80-byte URL, 3 categories and 1000 client addresses. Reports the sustained rate to the last
// entry written, the loss (written against produced), the append latency and soft-limit hits of a
// run paced at half that rate, and optionally the resident memory over a long paced run.
// Usage: logwriter_load <scratch dir> [ext|text|syslog] [seconds per phase (10)] [rss minutes (0)]
//                       [configuration line...]
// Further arguments are logger configuration lines, e.g. "logger_queue_check_interval_msec 1".
// LOGWRITER_PACED_RATE=<entries/s> paces the second run at that total rate instead of half the
// first run's, to compare builds whose full speeds differ at one rate. The paced run also reports
// the CPU time (user + system) each thread the logger started spent in it.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "category.h"
#include "config.h"
#include "logger.h"
#include "logger_local_file.h"
#include "logger_syslog.h"
#include "process_memory.h"
#include "qxpolicy.h"
#include "qxtime.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kProducers = 8;

POLICY_GP bench_group{};
POLICY_TP bench_policy{};

struct Producer {
    policy_request r{};
    Producer()
    {
        std::string url = "http://www.example-shop.test/catalogue/items/";
        url.resize(80, 'x');
        r.request_url = strdup(url.c_str());
        r.log_cats = category_new();
        for (uint32_t c : {5u, 17u, 43u})
            category_add_number(r.log_cats, c);
        r.log_username = const_cast<char *>("alice.example");
        r.group = &bench_group;
        r.grouppolicy = &bench_policy;
        r.request_ipaddr.family = AF_INET;
        r.connection_ipaddr.family = AF_INET;
        r.connection_ipaddr.addr.ip = inet_addr("127.0.0.1");
    }
    ~Producer()
    {
        free(r.request_url);
        category_free(r.log_cats);
    }
    // One entry from the next of 1000 clients; false when the logger refused it.
    bool log(unsigned long n)
    {
        r.request_ipaddr.addr.ip = htonl(0x0a000000u + static_cast<uint32_t>(n % 1000));
        return logger_request_log(&r, nullptr, 1) == 0;
    }
};

std::atomic<unsigned long> syslog_received{0};
int syslog_fd = -1;

unsigned long written(bool syslog)
{
    return syslog ? syslog_received.load() : logger_disk_stats.qxdLoggerRequestsLogged.load();
}

// Produces from 8 threads for `seconds`, each at most `per_thread_rate` entries a second (0: as
// fast as it can); per-call latencies in microseconds when asked for.
unsigned long produce(double seconds, double per_thread_rate, std::vector<double> *latencies, unsigned long *refused)
{
    std::atomic<unsigned long> produced{0}, failed{0};
    std::vector<std::vector<double>> lat(kProducers);
    std::vector<std::thread> threads;
    Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int t = 0; t < kProducers; t++) {
        threads.emplace_back([&, t] {
            Producer p;
            unsigned long n = static_cast<unsigned long>(t) * 125;
            Clock::time_point start = Clock::now();
            while (true) {
                Clock::time_point now = Clock::now();
                if (now >= end)
                    break;
                if (per_thread_rate > 0) {
                    Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>((n - static_cast<unsigned long>(t) * 125) / per_thread_rate));
                    if (due > now)
                        std::this_thread::sleep_until(due);
                }
                Clock::time_point before = Clock::now();
                bool ok = p.log(n++);
                if (latencies != nullptr)
                    lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                (ok ? produced : failed).fetch_add(1);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    if (latencies != nullptr)
        for (const auto &l : lat)
            latencies->insert(latencies->end(), l.begin(), l.end());
    *refused = failed.load();
    return produced.load();
}

// Waits until `target` entries are written (up to 60 s); false on a loss.
bool drain(bool syslog, unsigned long target)
{
    for (int i = 0; i < 6000 && written(syslog) < target; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return written(syslog) >= target;
}

// CPU time in clock ticks (utime + stime) of every thread of this process, by thread id.
std::map<int, unsigned long long> thread_cpu_ticks()
{
    std::map<int, unsigned long long> ticks;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ticks;
    while (dirent *d = readdir(dir)) {
        int tid = atoi(d->d_name);
        if (tid <= 0)
            continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
        FILE *f = fopen(path, "r");
        if (f == nullptr)
            continue;
        char line[1024];
        size_t n = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        line[n] = 0;
        // The fields after the name (which may hold blanks): state is field 3, utime 14, stime 15.
        const char *at = strrchr(line, ')');
        unsigned long long utime = 0, stime = 0;
        if (at != nullptr && sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
            ticks[tid] = utime + stime;
    }
    closedir(dir);
    return ticks;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <scratch dir> [ext|text|syslog] [seconds] [rss minutes] [configuration line...]\n", argv[0]);
        return 1;
    }
    std::string dir = argv[1];
    std::string format = argc > 2 ? argv[2] : "ext";
    double seconds = argc > 3 ? atof(argv[3]) : 10;
    int rss_minutes = argc > 4 ? atoi(argv[4]) : 0;
    bool syslog = format == "syslog";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/bin").c_str(), 0755);
    mkdir((dir + "/logs").c_str(), 0755);
    if (chdir((dir + "/bin").c_str()) != 0)
        return 1;
    bench_group.id = 7;
    bench_group.groupname = const_cast<char *>("staff");
    bench_policy.name = const_cast<char *>("default-policy");
    if (qxtime_initialize() != 0)
        return 1;

    std::thread receiver;
    std::string sock = dir + "/log.sock";
    if (syslog) {
        // A socket of the benchmark's own stands in for the syslog service and counts messages.
        unlink(sock.c_str());
        syslog_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        int size = 8 << 20;
        setsockopt(syslog_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (bind(syslog_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return 1;
        logger_syslog_set_socket_path(sock.c_str());
        receiver = std::thread([] {
            char buf[4096];
            while (recv(syslog_fd, buf, sizeof buf, 0) > 0)
                syslog_received.fetch_add(1);
        });
    }
    const std::map<int, unsigned long long> own_threads = thread_cpu_ticks();
    configuration *conf = config_configuration_create();
    if (syslog) {
        for (const char *line : {"lm5_entry entry", "lm5_syslog sys", "logger_logmod5_connect entry sys"})
            config_configuration_add_line(conf, "%s", line);
    } else {
        config_configuration_add_line(conf, "%s", "disk->max_file_size 268435456");
        config_configuration_add_line(conf, "%s", "disk->max_disk_usage_size 2147483648");
        config_configuration_add_line(conf, "disk->logfile_type %d", format == "text" ? 2 : 3);
    }
    config_configuration_add_line(conf, "%s", "logger_identifier qx1");
    for (int i = 5; i < argc; i++)
        config_configuration_add_line(conf, "%s", argv[i]);
    if (logger_config_initialize(1, conf, nullptr, nullptr) != 0) {
        fprintf(stderr, "logger did not start\n");
        return 1;
    }
    config_configuration_free(conf);

    unsigned long refused = 0;
    unsigned long base = written(syslog);
    Clock::time_point start = Clock::now();
    unsigned long produced = produce(seconds, 0, nullptr, &refused);
    bool complete = drain(syslog, base + produced);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    unsigned long got = written(syslog) - base;
    double rate = got / elapsed;
    printf("%s full speed: produced %lu (refused %lu), written %lu in %.2f s: %.0f entries/s, loss %ld\n",
           format.c_str(), produced, refused, got, elapsed, rate, static_cast<long>(produced) - static_cast<long>(got));

    const char *fixed = getenv("LOGWRITER_PACED_RATE");
    const double paced = fixed != nullptr && atof(fixed) > 0 ? atof(fixed) : rate / 2;
    std::vector<double> lat;
    unsigned long soft_before = logger_stats.qxdLoggerQueueSoftLimitHitCount.load();
    unsigned long hard_before = logger_stats.qxdLoggerQueueHardLimitHitCount.load();
    base = written(syslog);
    const std::map<int, unsigned long long> cpu_before = thread_cpu_ticks();
    produced = produce(seconds, paced / kProducers, &lat, &refused);
    complete = drain(syslog, base + produced) && complete;
    const std::map<int, unsigned long long> cpu_after = thread_cpu_ticks();
    std::sort(lat.begin(), lat.end());
    double p50 = lat.empty() ? 0 : lat[lat.size() / 2];
    double p99 = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
    double p999 = lat.empty() ? 0 : lat[lat.size() * 999 / 1000];
    printf("%s paced at %.0f/s: produced %lu, written %lu, soft-limit hits %lu, hard-limit hits %lu, append p50 %.2f us, "
           "p99 %.2f us, p99.9 %.2f us\n",
           format.c_str(), paced, produced, written(syslog) - base,
           logger_stats.qxdLoggerQueueSoftLimitHitCount.load() - soft_before,
           logger_stats.qxdLoggerQueueHardLimitHitCount.load() - hard_before, p50, p99, p999);
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto &[tid, ticks] : cpu_after) {
        auto was = cpu_before.find(tid);
        if (own_threads.count(tid) != 0 || was == cpu_before.end())
            continue;
        printf("%s paced: logger-side thread %d CPU %.0f ms\n", format.c_str(), tid,
               static_cast<double>(ticks - was->second) * tick_ms);
    }

    if (rss_minutes > 0) {
        // Paced in one-minute runs; the largest resident size of minutes 1-2 and of 5-N.
        long early = 0, late = 0;
        for (int m = 1; m <= rss_minutes; m++) {
            base = written(syslog);
            produced = produce(60, paced / kProducers, nullptr, &refused);
            complete = drain(syslog, base + produced) && complete;
            long rss = qxbench::resident_kib();
            printf("minute %d: VmRSS %ld KiB\n", m, rss);
            fflush(stdout);
            if (m <= 2)
                early = std::max(early, rss);
            if (m >= 5)
                late = std::max(late, rss);
        }
        printf("VmRSS max minutes 1-2 %ld KiB, minutes 5-%d %ld KiB (flat: %s)\n", early, rss_minutes, late,
               late <= early + 16 * 1024 ? "yes" : "no");
    }
    logger_config_terminate(1, nullptr);
    if (syslog) {
        shutdown(syslog_fd, SHUT_RDWR);
        close(syslog_fd);
        receiver.detach();
    }
    qxtime_terminate();
    return complete ? 0 : 2;
}
