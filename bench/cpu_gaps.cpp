// How much of each CPU the machine itself takes away: one thread pinned to each given CPU reads
// the monotonic clock in a tight loop for N seconds, and every gap between two reads is time the
// thread did not run. Reported per CPU: the gaps over 0.1, 1 and 4 ms, the longest, the time lost
// in gaps over 0.1 ms, the thread's involuntary context switches, and the gaps over 1 and 4 ms
// and the longest gap with no switch in them: those were not this system's scheduler running
// something else but the host keeping the virtual CPU (or an interrupt ran long). Last, the
// steal time /proc/stat counted for the CPU over the run.
// Usage: cpu_gaps <cpu list, e.g. 7-14 or 7,9,11> [seconds (10)]
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cpu_probe.h"

namespace {

using cpu_probe::now_ns;
using cpu_probe::pin_to_cpu;

// "7-14", "7,9,11" or a mix; false on anything else.
bool parse_cpus(const char *text, std::vector<int> *cpus)
{
    std::string s = text;
    size_t at = 0;
    while (at < s.size()) {
        size_t comma = s.find(',', at);
        std::string part = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? s.size() : comma + 1;
        int from = 0, to = 0;
        char extra = 0;
        const bool range = sscanf(part.c_str(), "%d-%d%c", &from, &to, &extra) == 2;
        if (!range) {
            if (sscanf(part.c_str(), "%d%c", &from, &extra) != 1)
                return false;
            to = from;
        }
        if (from < 0 || to < from || to >= CPU_SETSIZE)
            return false;
        for (int c = from; c <= to; c++)
            cpus->push_back(c);
    }
    std::sort(cpus->begin(), cpus->end());
    cpus->erase(std::unique(cpus->begin(), cpus->end()), cpus->end());
    return !cpus->empty();
}

struct cpu_times {
    unsigned long long total = 0;
    unsigned long long steal = 0;
};

// Per CPU from /proc/stat, in clock ticks.
std::map<int, cpu_times> read_cpu_times()
{
    std::map<int, cpu_times> times;
    FILE *f = fopen("/proc/stat", "r");
    if (f == nullptr)
        return times;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        int cpu = 0;
        unsigned long long v[8] = {};
        if (sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                   &v[5], &v[6], &v[7]) != 9)
            continue;
        cpu_times t;
        for (unsigned long long x : v)
            t.total += x;
        t.steal = v[7];
        times[cpu] = t;
    }
    fclose(f);
    return times;
}

struct spin_result {
    bool pinned = false;
    long over_01 = 0, over_1 = 0, over_4 = 0;
    int64_t longest_ns = 0;
    int64_t lost_ns = 0;  // in gaps over 0.1 ms
    long involuntary = 0;
    // Gaps in which the thread was not switched out.
    long unswitched_over_1 = 0, unswitched_over_4 = 0;
    int64_t unswitched_longest_ns = 0;
};

long switches_so_far()
{
    rusage now{};
    getrusage(RUSAGE_THREAD, &now);
    return now.ru_nivcsw + now.ru_nvcsw;
}

void spin(int cpu, int64_t duration_ns, std::atomic<int> *ready, int threads, spin_result *out)
{
    out->pinned = pin_to_cpu(cpu);
    // Every thread starts once all are pinned, so the runs cover the same time.
    ready->fetch_add(1);
    while (ready->load() < threads) {
    }
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    long switches = switches_so_far();
    int64_t last = now_ns();
    const int64_t end = last + duration_ns;
    while (last < end) {
        const int64_t t = now_ns();
        const int64_t gap = t - last;
        last = t;
        if (gap <= 100000)
            continue;
        out->over_01++;
        out->lost_ns += gap;
        if (gap > 1000000)
            out->over_1++;
        if (gap > 4000000)
            out->over_4++;
        out->longest_ns = std::max(out->longest_ns, gap);
        // Asked only after a gap, so the loop itself stays a clock read.
        const long now_switches = switches_so_far();
        if (now_switches == switches) {
            out->unswitched_over_1 += gap > 1000000;
            out->unswitched_over_4 += gap > 4000000;
            out->unswitched_longest_ns = std::max(out->unswitched_longest_ns, gap);
        }
        switches = now_switches;
        last = now_ns();  // the time asking took is not a gap
    }
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    out->involuntary = after.ru_nivcsw - before.ru_nivcsw;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<int> cpus;
    if (argc < 2 || !parse_cpus(argv[1], &cpus)) {
        fprintf(stderr, "usage: %s <cpu list, e.g. 7-14> [seconds]\n", argv[0]);
        return 1;
    }
    const double seconds = argc > 2 ? atof(argv[2]) : 10;
    if (seconds <= 0) {
        fprintf(stderr, "seconds must be positive\n");
        return 1;
    }
    const int64_t duration_ns = static_cast<int64_t>(seconds * 1e9);
    std::vector<spin_result> results(cpus.size());
    std::atomic<int> ready{0};
    const std::map<int, cpu_times> stat_before = read_cpu_times();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cpus.size(); i++)
        threads.emplace_back(spin, cpus[i], duration_ns, &ready, static_cast<int>(cpus.size()), &results[i]);
    for (std::thread &t : threads)
        t.join();
    const std::map<int, cpu_times> stat_after = read_cpu_times();

    printf("%.1f s on %zu CPUs\n", seconds, cpus.size());
    printf("%4s %8s %7s %7s %11s %11s %6s | %12s %12s %14s | %7s\n", "cpu", ">0.1ms", ">1ms", ">4ms", "longest ms",
           "lost ms", "invol", "no-sw >1ms", "no-sw >4ms", "no-sw long ms", "steal%");
    bool all_pinned = true;
    for (size_t i = 0; i < cpus.size(); i++) {
        const spin_result &r = results[i];
        all_pinned = all_pinned && r.pinned;
        double steal = -1;
        auto b = stat_before.find(cpus[i]);
        auto a = stat_after.find(cpus[i]);
        if (b != stat_before.end() && a != stat_after.end() && a->second.total > b->second.total)
            steal = 100.0 * static_cast<double>(a->second.steal - b->second.steal) /
                    static_cast<double>(a->second.total - b->second.total);
        printf("%4d %8ld %7ld %7ld %11.2f %11.2f %6ld | %12ld %12ld %14.2f | %7.1f%s\n", cpus[i], r.over_01, r.over_1,
               r.over_4, static_cast<double>(r.longest_ns) / 1e6, static_cast<double>(r.lost_ns) / 1e6, r.involuntary,
               r.unswitched_over_1, r.unswitched_over_4, static_cast<double>(r.unswitched_longest_ns) / 1e6, steal,
               r.pinned ? "" : " (not pinned)");
    }
    return all_pinned ? 0 : 2;
}
