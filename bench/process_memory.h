// The process's memory as the kernel counts it now: not the peak, which the other benchmarks of
// the run may have set.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace qxbench {

// Virtual and resident bytes; both 0 when /proc cannot be read.
inline void process_memory(long *virtual_bytes, long *resident_bytes)
{
    long pages_total = 0;
    long pages_resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2)
            pages_total = pages_resident = 0;
        fclose(statm);
    }
    *virtual_bytes = pages_total * sysconf(_SC_PAGESIZE);
    *resident_bytes = pages_resident * sysconf(_SC_PAGESIZE);
}

inline long resident_bytes()
{
    long virtual_bytes = 0;
    long resident = 0;
    process_memory(&virtual_bytes, &resident);
    return resident;
}

inline long resident_kib() { return resident_bytes() / 1024; }

}  // namespace qxbench
