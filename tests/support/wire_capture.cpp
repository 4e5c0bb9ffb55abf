// Loopback and interface captures with dumpcap, read back with tshark.
#include "wire_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "qxstring.h"

namespace qxtest {

namespace {

std::atomic<unsigned> marker_count{0};

// To the loopback address, or as a broadcast out of the device.
bool send_datagram(const std::string &payload, const std::string &device)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!device.empty()) {
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
            close(fd);
            return false;
        }
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    }
    const ssize_t sent =
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    close(fd);
    return sent == static_cast<ssize_t>(payload.size());
}

}  // namespace

WireCapture::WireCapture(const std::string &dir, const std::string &interface, const std::string &marker_device)
    : dir_(dir),
      interface_(interface),
      marker_device_(marker_device),
      path_(dir + "/wire.pcapng"),
      stderr_path_(dir + "/dumpcap.err")
{
}

WireCapture::~WireCapture()
{
    if (dumpcap_.pid() > 0 && dumpcap_.running()) {
        dumpcap_.signal(SIGINT);
        if (!dumpcap_.wait_exit(kEventWait))
            dumpcap_.stop();
    }
}

bool WireCapture::start(std::string *error)
{
    ProcessOptions options;
    options.program = "dumpcap";
    // A bigger kernel buffer than the 2 MiB default: a busy machine can leave dumpcap unscheduled
    // while a burst of deny frames arrives.
    options.args = {"-q", "-B", "16", "-i", interface_, "-w", path_};
    if (!netns_.empty()) {
        // ip execs dumpcap in the namespace: the process, and its signals, stay the same.
        options.args.insert(options.args.begin(), {"netns", "exec", netns_, "dumpcap"});
        options.program = "ip";
    }
    options.stderr_path = stderr_path_;
    if (!dumpcap_.start(options)) {
        *error = "dumpcap cannot be started";
        return false;
    }
    if (!wait_until([&] { return file_contains(stderr_path_, "Capturing on") || !dumpcap_.running(); }) ||
        !dumpcap_.running()) {
        *error = "dumpcap did not start capturing: " + read_file(stderr_path_);
        return false;
    }
    {
        // The capture can go live a while after dumpcap reports it, on the loopback too: a
        // probe datagram each poll until one is in the file.
        const std::string probe = "qx-wire-probe-" + std::to_string(getpid()) + "-" +
                                  std::to_string(marker_count.fetch_add(1)) + "-" + std::to_string(time(nullptr));
        if (!wait_until([&] { return send_datagram(probe, marker_device_) && file_contains(path_, probe); })) {
            *error = "no probe reached the capture file";
            return false;
        }
    }
    return true;
}

bool WireCapture::stop(std::string *error)
{
    const std::string marker = "qx-wire-marker-" + std::to_string(getpid()) + "-" +
                               std::to_string(marker_count.fetch_add(1)) + "-" + std::to_string(time(nullptr));
    if (!send_datagram(marker, marker_device_)) {
        *error = "the marker datagram cannot be sent";
        return false;
    }
    // Reading the file's bytes is far cheaper than a tshark run per poll.
    if (!wait_until([&] { return file_contains(path_, marker); })) {
        *error = "the marker never reached the capture file";
        return false;
    }
    dumpcap_.signal(SIGINT);
    int status = 0;
    if (!dumpcap_.wait_exit(kEventWait, &status)) {
        *error = "dumpcap did not end on SIGINT";
        return false;
    }
    // Frames the kernel dropped before dumpcap read them are missing from the file: counts read
    // from it would blame the daemon.
    const std::string report = read_file(stderr_path_);
    const size_t at = report.find("Packets received/dropped");
    const size_t slash = at == std::string::npos ? std::string::npos : report.find(": ", at);
    if (slash != std::string::npos) {
        const size_t dropped_at = report.find('/', slash);
        if (dropped_at != std::string::npos && atol(report.c_str() + dropped_at + 1) > 0) {
            *error = "dumpcap dropped frames: " + report.substr(at, report.find('\n', at) - at);
            return false;
        }
    }
    return true;
}

std::vector<std::vector<std::string>> WireCapture::fields(const std::vector<std::string> &args,
                                                          const std::vector<std::string> &names) const
{
    ProcessOptions options;
    options.program = "tshark";
    options.args = {"-r", path_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.args.insert(options.args.end(), {"-T", "fields", "-E", "separator=/t", "-E", "aggregator=,"});
    for (const std::string &name : names)
        options.args.insert(options.args.end(), {"-e", name});
    static std::atomic<unsigned> run{0};
    options.stdout_path = dir_ + "/tshark." + std::to_string(run.fetch_add(1)) + ".out";
    options.stderr_path = options.stdout_path + ".err";
    Process tshark;
    int status = -1;
    if (!tshark.start(options) || !tshark.wait_exit(kEventWait, &status) || status != 0)
        return {};
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : split_lines(read_file(options.stdout_path))) {
        std::vector<std::string> row;
        size_t from = 0;
        for (;;) {
            const size_t tab = line.find('\t', from);
            row.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        row.resize(names.size());
        rows.push_back(row);
    }
    return rows;
}

std::string hex_bytes(const std::string &hex)
{
    std::string out;
    int high = -1;
    for (const char c : hex) {
        const int v = string_hex_value(c);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    return out;
}

}  // namespace qxtest
