// What the kernel tells of its netfilter queues in /proc/net/netfilter/nfnetlink_queue.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "qxtest.h"

namespace qxtest {

// The queue's line as its numbers: queue, portid, queue_total, copy_mode, copy_range,
// queue_dropped, user_dropped, id_sequence (and what newer kernels add); empty without the queue.
inline std::vector<unsigned long> nfqueue_line(int queue)
{
    std::istringstream in(read_file("/proc/net/netfilter/nfnetlink_queue"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<unsigned long> v;
        unsigned long x;
        while (f >> x)
            v.push_back(x);
        if (v.size() >= 8 && v[0] == static_cast<unsigned long>(queue))
            return v;
    }
    return {};
}

}  // namespace qxtest
