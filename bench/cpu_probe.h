// Clock, placement and argument helpers shared by the probes that measure the machine itself
// (cpu_gaps, wake_latency, line_transfer).
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace cpu_probe {

inline int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Pins the calling thread to one CPU; false when the kernel refuses.
inline bool pin_to_cpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Appends the CPU pairs of a list "A:B,A:B,..."; false (with a message) on a malformed one.
inline bool parse_pairs(const std::string &list, std::vector<std::pair<int, int>> *out)
{
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        int a = -1, b = -1;
        if (sscanf(list.substr(at, end - at).c_str(), "%d:%d", &a, &b) != 2 || a < 0 || b < 0) {
            fprintf(stderr, "bad pair in %s\n", list.c_str());
            return false;
        }
        out->emplace_back(a, b);
        at = end + 1;
    }
    return true;
}

}  // namespace cpu_probe
