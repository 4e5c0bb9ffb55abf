// Reading the configuration dump a daemon writes: the settings block of one module.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qxtest {

// The lines after "# Module Dump <name>: ..." up to the next line starting with `next` ("# ", or
// "# Module Dump " for a block with comment lines of its own); "<missing>" when the module has no
// block.
inline std::string module_dump_block(const std::string &dump, const std::string &name, const std::string &next = "# ")
{
    const std::string head = "# Module Dump " + name + ": ";
    size_t at = dump.find(head);
    if (at == std::string::npos)
        return "<missing>";
    size_t start = dump.find('\n', at);
    if (start == std::string::npos)
        return "<missing>";
    start++;
    size_t end = dump.find("\n" + next, start - 1);
    return dump.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// The dump lines of network processor np1 as the netproc daemon tests configure it: these
// choices, every other setting at its default (no heartbeat lines, no stack size line).
inline std::string np1_dump_lines(const std::string &policyprocessor, const std::string &inline_ = "0",
                                  const std::string &threads = "1")
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"inline", inline_},
        {"fail_open", "1"},
        {"threads", threads},
        {"ringbuffer_buckets", "4096"},
        {"ringbuffer_size", "9000"},
        {"ringbuffer_signal", "1"},
        {"nptracker_enabled", "1"},
        {"policy_enabled", policyprocessor.empty() ? "0" : "1"},
        {"policyprocessor", policyprocessor},
        {"urlbuffer_size", "8192"},
        {"max_capture_len", "8192"},
        {"hash_buckets", "8192"},
        {"max_hash_entries", "65536"},
        {"sandvine_udp_encap", "0"},
        {"pde_enabled", "0"},
        {"protocol_detection_enabled", "1"},
        {"bandwidth_events_enabled", "0"},
        {"bandwidth_with_url", "0"},
        {"policy_inprogress_mark", "0"},
        {"thread_affinity", "ALL"},
    };
    std::string out = "networkprocessor np1\n";
    for (const auto &[key, value] : rows)
        out += "networkprocessor[np1]->" + key + " " + value + "\n";
    return out;
}

}  // namespace qxtest
