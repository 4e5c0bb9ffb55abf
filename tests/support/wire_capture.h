// A capture of the loopback (or one interface's) traffic of a test (dumpcap) and tshark's reading of it: the frames a
// real client sent, as bytes for the parser under test and as tshark's fields for the oracle.
// Meant for a test's own network namespace (see netns.h).
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "qxtest.h"

namespace qxtest {

class WireCapture {
public:
    // The capture file goes to dir. Captures on `interface`; with a marker device, the end marker
    // is a broadcast datagram sent out of that device (one whose frames reach `interface`, such
    // as the other end of a veth pair) instead of a loopback datagram.
    explicit WireCapture(const std::string &dir, const std::string &interface = "lo",
                         const std::string &marker_device = "");
    ~WireCapture();
    WireCapture(const WireCapture &) = delete;
    WireCapture &operator=(const WireCapture &) = delete;

    // Runs dumpcap inside a named network namespace ("ip netns exec"); call before start. The
    // marker device stays one of the calling namespace whose frames reach the interface.
    void set_netns(const std::string &ns) { netns_ = ns; }
    // Starts dumpcap and waits until it captures (with a marker device: until a probe datagram
    // sent out of it is in the file); false with *error.
    bool start(std::string *error);
    // Sends a marker datagram, waits until its bytes are in the file (every earlier frame is
    // then there too) and stops dumpcap with SIGINT; false with *error.
    bool stop(std::string *error);
    const std::string &path() const { return path_; }

    // tshark -r <file> <args> -T fields -e <field>...: one row per frame, one column per field
    // (several values of one field joined by ","). Empty on failure.
    std::vector<std::vector<std::string>> fields(const std::vector<std::string> &args,
                                                 const std::vector<std::string> &names) const;

private:
    std::string dir_;
    std::string interface_;
    std::string marker_device_;
    std::string netns_;
    std::string path_;
    std::string stderr_path_;
    Process dumpcap_;
};

// The bytes of a tshark hex field ("16030100" or "16:03:01:00").
std::string hex_bytes(const std::string &hex);

}  // namespace qxtest
