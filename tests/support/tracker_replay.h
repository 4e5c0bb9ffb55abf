// A tracker wrapper loaded from a policy object built in-process, for the pattern-loading and
// detection tests: the protocol definition file P (the sample file with the test protocols) or
// P_D (the one detection mode names its rows by), the webdb and patterns modules against the fake
// administration server whose "protocols_enabled" rows the test gives, and frames handed to the
// wrapper as a network-processor worker hands them, from the test or from a capture file.
// Header-only: for the programs that link the daemon's library.
#pragma once

#include <pcap/pcap.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "fake_admin.h"
#include "patterns.h"
#include "pde.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "tracker_frames.h"
#include "webdb.h"

namespace qxtest {

inline std::string protocol_definition(const std::string &name, const std::string &group, const std::string &regex)
{
    return "    <Protocol>\n      <ProtocolName>" + name + "</ProtocolName>\n      <ProtocolAlias group=\"" + group +
           "\">" + name + "</ProtocolAlias>\n      <ProtocolRegex>" + regex + "</ProtocolRegex>\n    </Protocol>\n";
}

inline std::string sample_protocols()
{
    std::ifstream in(std::string(QX_SOURCE_DIR) + "/runtime/etc/protocols/protocols.xml");
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

constexpr const char *kProtocolArrayEnd = "  </ProtocolArray>\n";

// Definitions added at the end of the sample file's tcp array.
inline void add_tcp_protocols(std::string *xml, const std::string &definitions)
{
    xml->insert(xml->find(kProtocolArrayEnd), definitions);
}

inline std::string write_protocols(const TempDir &dir, const std::string &xml)
{
    const std::string path = dir.file("protocols.xml");
    std::ofstream(path) << xml;
    return path;
}

// The sample definition file with bittorrent, rtsp and crlf (tcp), qq (udp) and an "sctp" array
// holding x, written into dir; its path.
inline std::string write_tracker_protocols(const TempDir &dir)
{
    std::string xml = sample_protocols();
    add_tcp_protocols(&xml, protocol_definition("bittorrent", "p2p", "^\\x13BitTorrent protocol") +
                                protocol_definition("rtsp", "media", "^(DESCRIBE|SETUP|PLAY) rtsp://") +
                                protocol_definition("crlf", "misc", "^AB\\r\\nCD"));
    const size_t second = xml.find(kProtocolArrayEnd, xml.find("layer3name=\"udp\""));
    xml.insert(second, protocol_definition("qq", "im", "^\\x02[\\x01-\\xff]"));
    xml.insert(xml.find("</ProtocolDefinitions>"), "  <ProtocolArray layer3name=\"sctp\" layer3id=\"132\">\n" +
                                                       protocol_definition("x", "misc", "^x") + kProtocolArrayEnd);
    return write_protocols(dir, xml);
}

// P_D, the definitions detection mode is tested with: the sample file with ssh in the group "misc"
// and bittorrent, irc, socks and edonkey added to its tcp array, so that their pattern names are
// the detection rows' full names. Detection reads no expression: theirs match nothing in use.
inline std::string write_detect_protocols(const TempDir &dir)
{
    std::string xml = sample_protocols();
    const std::string ssh = "<ProtocolAlias group=\"remote\">ssh</ProtocolAlias>";
    xml.replace(xml.find(ssh), ssh.size(), "<ProtocolAlias group=\"misc\">ssh</ProtocolAlias>");
    add_tcp_protocols(&xml, protocol_definition("bittorrent", "p2p", "^\\x13BitTorrent protocol") +
                                protocol_definition("irc", "im", "^NICK ") + protocol_definition("socks", "misc", "^\\x04") +
                                protocol_definition("edonkey", "p2p", "^\\xe3"));
    return write_protocols(dir, xml);
}

// E_D, the "protocols_enabled" rows of detection mode: one per row the tests detect, and the
// same as the fixture's rows ("name|layer").
inline const std::vector<std::string> kDetectRows = {"http|tcp",           "ssl.misc|tcp",  "dns.misc|udp",
                                                     "ssh.misc|tcp",       "bittorrent.p2p|tcp", "irc.im|tcp",
                                                     "socks.misc|tcp",     "edonkey.p2p|tcp"};

// The rows less the one of this name.
inline std::vector<std::string> rows_without(const std::vector<std::string> &rows, const std::string &name)
{
    std::vector<std::string> out;
    for (const std::string &row : rows)
        if (row.substr(0, row.find('|')) != name)
            out.push_back(row);
    return out;
}

// A policy object whose pattern record comes from P (or the file write makes) and the fake
// server's rows.
class TrackerPolicy {
public:
    explicit TrackerPolicy(const std::function<std::string(const TempDir &)> &write = write_tracker_protocols)
        : file_(write(dir_))
    {
    }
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

// The frames of a capture file, each as captured.
inline std::vector<trackertest::Bytes> read_frames(const std::string &path, std::string *error)
{
    std::vector<trackertest::Bytes> frames;
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_t *file = pcap_open_offline(path.c_str(), message);
    if (file == nullptr) {
        *error = message;
        return frames;
    }
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    while (pcap_next_ex(file, &header, &data) == 1)
        frames.emplace_back(data, data + header->caplen);
    pcap_close(file);
    return frames;
}

// Fixture T: a detection-mode wrapper loaded from P_D with the rows given (E_D by default), the
// detection table put back when it goes.
class DetectTracker {
public:
    // Empty when all went well, else what failed.
    std::string start(const std::string &rows = json_rows(kDetectRows))
    {
        if (!policy_.start())
            return "fake administration server";
        const std::string built = policy_.load(rows);
        if (policy_.record() == nullptr)
            return "pattern record: " + built;
        wrapper_.reset(nptracker_init(8192, 1024, 4096, TRACKER_USE_PDE));
        if (!wrapper_)
            return "wrapper";
        if (nptracker_nppatterns_load(policy_.policy(), wrapper_.get()) != 0)
            return "load";
        return "";
    }
    nptracker_thread_data *wrapper() { return wrapper_.get(); }
    TrackerPolicy &policy() { return policy_; }
    trackertest::Answer replay(const trackertest::Bytes &frame) { return qxtest::replay(wrapper_.get(), frame); }

private:
    PdeRowsKept rows_;
    TrackerPolicy policy_{write_detect_protocols};
    WrapperPtr wrapper_;
};

}  // namespace qxtest
