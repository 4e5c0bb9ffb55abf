// The daemon's detection mode as the lab tests run it: fixture F with the definitions P_D, the
// "protocols_enabled" rows E_D and the text request log, whose records (one line per request,
// "<T> <URI> <IP> <USER> <GROUP> <DENIEDFLAG> <CATS> <AllCats>") tell the decisions. Header-only.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "policy_fixture.h"
#include "qxtest.h"
#include "tracker_replay.h"

namespace qxtest {

// The fixture's options for detection mode: P_D written into dir, E_D (less the row named
// without), and the text request log; conf goes before the fixture's own lines.
inline PolicyFixtureOptions detect_options(const TempDir &dir, const std::string &conf, const std::string &without = "")
{
    PolicyFixtureOptions o;
    o.protocols_file = write_detect_protocols(dir);
    o.extra_rows["protocols_enabled"] = rows_without(kDetectRows, without);
    o.extra_conf = conf + "disk->logfile_type 2\n";
    return o;
}

// One record of the text request log.
struct RequestRecord {
    std::string uri, ip;
    bool denied = false;
    std::string cats;
    bool operator==(const RequestRecord &) const = default;
};

// Every record of the daemon's text request logs, oldest file first.
inline std::vector<RequestRecord> text_request_records(const DaemonRoot &root)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(root.file("logs").c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("qxlogger_requests_txt_disk_", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".log") == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<RequestRecord> records;
    constexpr size_t kHeader = 117;
    for (const std::string &name : names) {
        const std::string text = read_file(root.file("logs/" + name));
        if (text.size() <= kHeader)
            continue;
        for (const std::string &line : split_lines(text.substr(kHeader))) {
            std::vector<std::string> f;
            size_t from = 0;
            while (from <= line.size()) {
                const size_t blank = line.find(' ', from);
                f.push_back(line.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
                if (blank == std::string::npos)
                    break;
                from = blank + 1;
            }
            if (f.size() >= 7)
                records.push_back({f[1], f[2], f[5] != "0", f[6]});
        }
    }
    return records;
}

inline std::string describe_records(const std::vector<RequestRecord> &records)
{
    std::string out;
    for (const RequestRecord &r : records)
        out += "  " + r.uri + " " + r.ip + " " + (r.denied ? "denied " + r.cats : "0") + "\n";
    return out;
}

// Waits until the logs hold at least n records; the records then.
inline std::vector<RequestRecord> wait_records(const DaemonRoot &root, size_t n)
{
    std::vector<RequestRecord> records;
    wait_until([&] {
        records = text_request_records(root);
        return records.size() >= n;
    });
    return records;
}

}  // namespace qxtest
