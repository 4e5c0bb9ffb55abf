// A tracker wrapper loaded from a policy object built in-process, for the pattern-loading tests:
// the protocol definition file P (the sample file with the test protocols), the webdb and
// patterns modules against the fake administration server whose "protocols_enabled" rows the
// test gives, and frames handed to the wrapper as a network-processor worker hands them.
// Header-only: for the programs that link the daemon's library.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config.h"
#include "fake_admin.h"
#include "patterns.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "tracker_frames.h"
#include "webdb.h"

namespace qxtest {

// The sample definition file with bittorrent, rtsp and crlf (tcp), qq (udp) and an "sctp" array
// holding x, written into dir; its path.
inline std::string write_tracker_protocols(const TempDir &dir)
{
    std::ifstream in(std::string(QX_SOURCE_DIR) + "/runtime/etc/protocols/protocols.xml");
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string xml = buffer.str();
    auto protocol = [](const std::string &name, const std::string &group, const std::string &regex) {
        return "    <Protocol>\n      <ProtocolName>" + name + "</ProtocolName>\n      <ProtocolAlias group=\"" +
               group + "\">" + name + "</ProtocolAlias>\n      <ProtocolRegex>" + regex +
               "</ProtocolRegex>\n    </Protocol>\n";
    };
    const std::string tcp_end = "  </ProtocolArray>\n";
    const size_t first = xml.find(tcp_end);
    xml.insert(first, protocol("bittorrent", "p2p", "^\\x13BitTorrent protocol") +
                          protocol("rtsp", "media", "^(DESCRIBE|SETUP|PLAY) rtsp://") +
                          protocol("crlf", "misc", "^AB\\r\\nCD"));
    const size_t second = xml.find(tcp_end, xml.find("layer3name=\"udp\""));
    xml.insert(second, protocol("qq", "im", "^\\x02[\\x01-\\xff]"));
    xml.insert(xml.find("</ProtocolDefinitions>"),
               "  <ProtocolArray layer3name=\"sctp\" layer3id=\"132\">\n" + protocol("x", "misc", "^x") + tcp_end);
    const std::string path = dir.file("protocols.xml");
    std::ofstream(path) << xml;
    return path;
}

// A policy object whose pattern record comes from P and the fake server's rows.
class TrackerPolicy {
public:
    TrackerPolicy() : file_(write_tracker_protocols(dir_)) {}
    ~TrackerPolicy()
    {
        if (started_) {
            patterns_config_terminate(1, &policy_);
            webdb_config_terminate(1, nullptr);
        }
    }
    TrackerPolicy(const TrackerPolicy &) = delete;
    TrackerPolicy &operator=(const TrackerPolicy &) = delete;

    bool start()
    {
        if (!server_.start())
            return false;
        configuration *config = config_configuration_create();
        for (const char *line : {"webdb_database qx", "webdb_applysettingscheck_enabled 0", "webdb_diskcache_enabled 0",
                                 "webdb_memorycache_enabled 0", "webdb_download_canfail 0", "webdb_failure_retries 0"})
            config_configuration_add_line(config, "%s", line);
        config_configuration_add_line(config, "webdb_url %s", server_.url_prefix().c_str());
        const int rc = webdb_config_initialize(1, config, nullptr, nullptr);
        config_configuration_free(config);
        started_ = rc == 0;
        return started_;
    }
    // A new generation from these rows (JSON rows of "protocols_enabled"), or from a failed
    // download when rows is empty; the log it wrote.
    std::string load(const std::string &rows)
    {
        if (rows.empty())
            server_.set_script(R"({"apis": {"protocols_enabled": {"text": "DB down"}}})");
        else
            server_.set_script(R"({"apis": {"protocols_enabled": {"rows": )" + rows + "}}}");
        configuration *config = config_configuration_create();
        config_configuration_add_line(config, "patterns_file %s", file_.c_str());
        StderrCapture err;
        if (!first_)
            webdb_config_initialize(0, config, nullptr, nullptr);
        patterns_config_initialize(first_ ? 1 : 0, config, &policy_, nullptr);
        first_ = false;
        config_configuration_free(config);
        return err.text();
    }
    QuorvexPolicy *policy() { return &policy_; }
    qxdpatterns *record() { return static_cast<qxdpatterns *>(policy_.patterns); }

private:
    TempDir dir_;
    std::string file_;
    FakeAdminServer server_;
    QuorvexPolicy policy_{};
    bool started_ = false;
    bool first_ = true;
};

// The wrapper of one test, gone with it.
struct WrapperDeleter {
    void operator()(nptracker_thread_data *w) const { nptracker_free(w); }
};
using WrapperPtr = std::unique_ptr<nptracker_thread_data, WrapperDeleter>;

inline trackertest::Answer replay(nptracker_thread_data *wrapper, const trackertest::Bytes &frame)
{
    return trackertest::feed_with(
        [wrapper](const pcap_pkthdr *h, const u_char *d, pattern_protocol_info *i) {
            return nptracker_next_packet(wrapper, h, d, i);
        },
        frame);
}

}  // namespace qxtest
