// A worker's tracker on what real clients send: curl against the keep-alive HTTP origin, openssl
// and curl against a TLS server, dig against dnsmasq, captured once on the loopback of a namespace
// of the test and replayed frame by frame through a wrapper loaded with http, ssl.misc and
// dns.misc (HTTPS mangling on), then through a detection-mode wrapper (fixture T). tshark's
// reading of the same capture says which frames must be reported and with what; every other frame
// must pass without a report.
#include <pcap/pcap.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnsmasq.h"
#include "netns.h"
#include "patterns.h"
#include "tracker_replay.h"
#include "wire_capture.h"
#include "wire_peers.h"

namespace {

using qxtest::ChildChecks;
using qxtest::Process;
using qxtest::run_shell;
using qxtest::WireCapture;

const char kRowsWire[] = R"([["http", "tcp"], ["ssl.misc", "tcp"], ["dns.misc", "udp"]])";

// One report: the frame (from 1, as tshark numbers them), the protocol and the URL.
struct Report {
    size_t frame;
    std::string name;
    std::string url;
    bool operator==(const Report &) const = default;
};

std::string describe(const std::vector<Report> &reports)
{
    std::string out;
    for (const Report &r : reports)
        out += "  #" + std::to_string(r.frame) + " " + r.name + " " + r.url + "\n";
    return out;
}

bool has_value(const std::string &list, const std::string &value)
{
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const size_t end = comma == std::string::npos ? list.size() : comma;
        if (list.compare(start, end - start, value) == 0)
            return true;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return false;
}

std::string last_of(const std::string &list)
{
    const size_t comma = list.rfind(',');
    return comma == std::string::npos ? list : list.substr(comma + 1);
}

TEST(NpTrackerWire, RealClientsReportedExactlyAsTsharkReadsThem)
{
    for (const char *tool : {"/usr/bin/dumpcap", "/usr/bin/tshark", "/usr/bin/curl", "/usr/bin/openssl",
                             "/usr/bin/dig", qxtest::kDnsmasq})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed";
    const qxtest::ChildResult r = qxtest::run_in_netns({}, [] {
        ChildChecks checks;
        qxtest::TempDir dir;
        WireCapture capture(dir.path());
        std::string error;
        if (!capture.start(&error)) {
            checks.expect(false, error);
            return checks.status();
        }
        // One session for every client: each flow is its own in the tracker.
        Process origin, tls;
        std::string port;
        checks.expect(qxtest::start_path_echo_origin(&origin, dir.path(), &port), "origin listening");
        checks.expect(qxtest::start_tls_server(&tls, dir.path()), "TLS server ready");
        auto dns = qxtest::start_dnsmasq(dir, {"--local-ttl=300", "--host-record=a.example.test,192.0.2.1"});
        checks.expect(dns != nullptr, "dnsmasq answers");
        const std::string clients[] = {
            "curl -s -o /dev/null -o /dev/null -H 'Host: h.test' -A 'Moz 5' http://127.0.0.1:" + port +
                "/a http://127.0.0.1:" + port + "/b?q=1",
            "openssl s_client -connect 127.0.0.1:443 -servername www.example.test </dev/null",
            "openssl s_client -connect 127.0.0.1:443 -noservername </dev/null",
            "curl -s -k -o /dev/null --resolve s.example.test:443:127.0.0.1 https://s.example.test/",
            "dig +tries=1 @127.0.0.1 a.example.test A",
        };
        for (const std::string &client : clients)
            checks.expect(run_shell(client, dir.path()), client);
        checks.expect(capture.stop(&error), error);
        if (checks.failures() != 0)
            return checks.status();

        // tshark's reading, one row per frame in file order.
        const auto rows = capture.fields(
            {"-d", "tcp.port==" + port + ",http"},
            {"http.request.full_uri", "tls.handshake.type", "tls.handshake.extensions_server_name", "tcp.dstport",
             "dns.flags.response", "dns.qry.name", "dns.a", "dns.resp.ttl"});
        // Detection mode reads the same frames: TLS hellos by their name or the server address,
        // DNS messages as "dns.misc", and nothing for server hellos.
        std::vector<Report> expected, detected_expected;
        size_t https = 0, hellos_back = 0, dns_messages = 0, http_requests = 0;
        for (size_t n = 0; n < rows.size(); ++n) {
            const auto &row = rows[n];
            if (!row[0].empty()) {
                expected.push_back({n + 1, "http", row[0]});
                detected_expected.push_back({n + 1, "http", row[0]});
                ++http_requests;
            } else if (has_value(row[1], "1")) {
                expected.push_back({n + 1, "https", row[2].empty() ? "https://127.0.0.1:443/" : "https://" + row[2]});
                detected_expected.push_back({n + 1, "https", "https://" + (row[2].empty() ? "127.0.0.1" : row[2])});
                ++https;
            } else if (has_value(row[1], "2")) {
                expected.push_back({n + 1, "ssl.misc", "ssl://127.0.0.1:" + row[3] + "/"});
                ++hellos_back;
            } else if (!row[5].empty()) {
                const bool response = row[4] == "1" || row[4] == "True";
                std::string url = "dns://" + row[5] + "/";
                if (response && !row[6].empty())
                    url += "?a=" + row[6] + ":" + last_of(row[7]);
                expected.push_back({n + 1, "dns", url});
                detected_expected.push_back({n + 1, "dns.misc", url});
                ++dns_messages;
            }
        }
        checks.expect_eq(http_requests, 2u, "HTTP requests read by tshark");
        checks.expect_eq(https, 3u, "client hellos read by tshark");
        checks.expect_eq(hellos_back, 3u, "server hellos read by tshark");
        checks.expect(dns_messages >= 2, "DNS messages read by tshark");

        const std::vector<trackertest::Bytes> frames = qxtest::read_frames(capture.path(), &error);
        checks.expect_eq(frames.size(), rows.size(), "frames read " + error);
        auto replay_all = [&](nptracker_thread_data *wrapper, const std::string &mode) {
            std::vector<Report> reported;
            for (size_t n = 0; n < frames.size(); ++n) {
                const trackertest::Answer a = qxtest::replay(wrapper, frames[n]);
                if (a.result == TRACKER_POLICY)
                    reported.push_back({n + 1, a.name, a.url});
                else
                    checks.expect_eq(a.result, TRACKER_ALLOW, mode + ": frame " + std::to_string(n + 1));
            }
            return reported;
        };
        {
            qxtest::TrackerPolicy policy;
            checks.expect(policy.start(), "fake administration server");
            const std::string built = policy.load(kRowsWire);
            checks.expect(policy.record() != nullptr, "pattern record " + built);
            qxtest::WrapperPtr wrapper(nptracker_init(8192, 1024, 4096, TRACKER_HTTPS_MANGLING));
            checks.expect(wrapper != nullptr, "wrapper");
            if (checks.failures() != 0)
                return checks.status();
            checks.expect_eq(nptracker_nppatterns_load(policy.policy(), wrapper.get()), 0, "loaded");
            const std::vector<Report> reported = replay_all(wrapper.get(), "patterns");
            checks.expect(reported == expected, "reports\n" + describe(reported) + "expected\n" + describe(expected));
        }
        qxtest::DetectTracker detection;
        const std::string failed = detection.start();
        checks.expect_eq(failed, std::string(), "detection tracker");
        if (!failed.empty())
            return checks.status();
        const std::vector<Report> detected = replay_all(detection.wrapper(), "detection");
        checks.expect(detected == detected_expected,
                      "detection reports\n" + describe(detected) + "expected\n" + describe(detected_expected));
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

}  // namespace
