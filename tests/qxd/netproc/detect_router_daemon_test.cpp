// The real qxd in detection mode inline in the router lab: real clients (curl, openssl, dig, ssh,
// socat, python) against real and stub servers, every connection to the queued ports decided by
// the protocol the engine detects (fixture F: address hosts denied), the decisions read from the
// text request log, and the client side's capture replayed through a detection tracker against
// tshark's reading of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "detect_lab.h"
#include "module_dump.h"
#include "nfqueue_proc.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxtest.h"
#include "router_lab.h"
#include "tracker_replay.h"
#include "wire_capture.h"

namespace {

using qxtest::ChildChecks;
using qxtest::RequestRecord;
using qxtest::RouterLab;

const std::string kQueued = "policyprocessor pp1\nnetworkprocessor np1\nnetworkprocessor[np1]->policyprocessor pp1\n"
                            "networkprocessor[np1]->pde_enabled 1\ncapturemodule cm1\ncapturemodule[cm1]->type qxqueue\n"
                            "capturemodule[cm1]->networkprocessor np1\n";
const std::string kInline = "networkprocessor[np1]->inline 1\npolicyprocessor[pp1]->inline 1\n";
// The generated modules with the in-progress mark: SYN, FIN and RST handled by it too.
const std::string kGeneratedMarked = "qxqueue_enabled 1\nqxqueue->pde_enabled 1\nqxqueue->policy_inprogress_mark 1\n";

// M11's handshake: the BitTorrent greeting, 8 reserved bytes and 40 bytes of hashes and id.
const std::string kBitTorrent = "\x13" "BitTorrent protocol" + std::string(8, '\0') + std::string(40, 'Z');

const char kSshClient[] = "timeout 3 ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                          "-o ConnectTimeout=3 t@192.0.2.130 true";

// A denied SSH client ends on the reset (255), never on its time-out (124). The stub's banner may
// cross the client's, and then the first reset, which follows the sequence the client's banner
// acknowledged, falls behind what the client has taken and is ignored; the banner it sends again
// is dropped with the rest of the denied flow and gets a reset of its own, from where the client
// is now. Nothing of it reaches the stub, which the callers check.
bool ssh_refused(int rc) { return rc == 255; }

// Sends a file's bytes twice at once, the second segment behind the first while its decision is
// pending, then waits until the kernel has sent them again twice (the resets are lost, see
// denied_openings) or they are acknowledged (they got through), for 3 s at most.
const char kSendTwice[] = R"(import socket, struct, sys, time
data = open(sys.argv[3], 'rb').read()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def info(offset):
    return struct.unpack_from('I', s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104), offset)[0]
s.send(data)
s.send(data)
end = time.time() + 3
while info(24) and info(100) < 2 and time.time() < end:
    time.sleep(0.01)
s.close()
)";

// Sends a file's bytes once and waits for the reset (exit 0), the server's close (2) or 3 s (1).
const char kSendOnce[] = R"(import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
s.send(open(sys.argv[3], 'rb').read())
try:
    sys.exit(2 if s.recv(1) == b'' else 3)
except ConnectionResetError:
    sys.exit(0)
except socket.timeout:
    sys.exit(1)
)";

// Sends 30 bytes of 0x7F, then, once they are acknowledged, a request in a segment of its own.
const char kSevensThenGet[] = R"(import socket, struct, time
s = socket.create_connection(('192.0.2.130', 5000), timeout=3)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def unacked():
    return struct.unpack_from('I', s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104), 24)[0]
s.sendall(b'\x7f' * 30)
end = time.time() + 3
while unacked() and time.time() < end:
    time.sleep(0.01)
s.sendall(b'GET / HTTP/1.1\r\nHost: 192.0.2.130\r\n\r\n')
while unacked() and time.time() < end:
    time.sleep(0.01)
s.close()
)";

// The server namespace's peers: the "ok" origin, TLS, DNS, the recording stubs on 22 (with a
// banner), 5000, 6667 and 6881, the SOCKS stub on 1080 and the path echo on 8080.
struct Peers {
    qxtest::Process web, tls, dns, stubs, socks, echo;
    std::string stub_dir;

    bool start(const RouterLab &lab)
    {
        stub_dir = lab.dir().file("stubs");
        const std::string src = std::string(QX_SOURCE_DIR) + "/tests/fixtures/";
        return lab.run(lab.server(), "mkdir -p " + stub_dir) == 0 && lab.start_ok_origin(web) &&
               lab.start_tls_and_dns(tls, dns) &&
               lab.spawn(stubs, lab.server(),
                         "exec /usr/bin/python3 " + src + "record_stub.py --address 192.0.2.130 --dir " + stub_dir +
                             " --port 22 --port 5000 --port 6667 --port 6881 --banner '22=SSH-2.0-stub\\r\\n'") &&
               lab.spawn(socks, lab.server(), "exec /usr/bin/python3 " + src + "socks_stub.py --address 192.0.2.130 --port 1080") &&
               lab.spawn(echo, lab.server(),
                         "exec /usr/bin/python3 " + src + "path_echo_server.py --address 192.0.2.130 --port 8080 --label ORIGIN "
                         "--port-file " + lab.dir().file("echo.port") + " --requests " + lab.dir().file("echo.requests")) &&
               lab.wait_listening({":22 ", ":1080 ", ":5000 ", ":6667 ", ":6881 ", ":8080 "}) &&
               qxtest::wait_until([&] { return qxtest::file_exists(stub_dir + "/stub.6881"); }) &&
               lab.queue_tcp_ports("22,1080,5000,6667,6881,8080");
    }
    std::string received(int port) const { return qxtest::read_file(stub_dir + "/stub." + std::to_string(port)); }
};

// A daemon of fixture F in detection mode on the lab's queue.
struct Daemon {
    qxtest::TempDir dir;
    std::unique_ptr<qxtest::PolicyFixture> f;

    bool start(ChildChecks &checks, const std::string &conf, const std::string &without = "")
    {
        f = std::make_unique<qxtest::PolicyFixture>(qxtest::detect_options(dir, conf, without));
        const ::testing::AssertionResult started = f->start();
        checks.expect(static_cast<bool>(started), std::string("start: ") + started.message());
        if (!started)
            return false;
        const bool capturing = qxtest::wait_for_text(f->root.log("message"), "capture module ");
        checks.expect(capturing, "capture module started");
        return capturing;
    }
    // Stops the daemon; every record it wrote.
    std::vector<RequestRecord> stop(ChildChecks &checks)
    {
        checks.expect(!qxtest::file_contains(f->root.log("error"), "Error setting packet verdict"), "no verdict errors");
        checks.expect(static_cast<bool>(f->stop()), "stop");
        return qxtest::text_request_records(f->root);
    }
    std::string page(const std::string &url) const { return f->q("policyprocessor", 244, 0, "192.0.2.10", url); }
};

// Runs the body in the router lab with the peers up.
void in_detect_lab(const std::function<void(RouterLab &, ChildChecks &, Peers &)> &body)
{
    qxtest::in_lab(1500, [&](RouterLab &lab, ChildChecks &checks) {
        Peers peers;
        const bool up = peers.start(lab);
        checks.expect(up, "peers");
        if (up)
            body(lab, checks, peers);
        return 0;
    });
}

RequestRecord allowed(const std::string &uri) { return {uri, "192.0.2.10", false, "-"}; }
RequestRecord denied(const std::string &uri) { return {uri, "192.0.2.10", true, "244"}; }

// How R5's openings are sent: once by socat; twice at once by a client whose resets are all lost
// (dropped at the client's and the server's input), so that its kernel sends them again and
// again; once by a client whose first reset is lost, so that only the one its sending again gets
// (built from where it is now) can end it.
enum class Send { once, twice_resets_lost, first_reset_lost };

// R5's three openings, each denied at its first payload only: a denied flow lets nothing of it
// through, whatever is sent again. Nothing of any reaches its stub (checked by the callers once
// the queue is drained).
void denied_openings(RouterLab &lab, ChildChecks &checks, std::vector<RequestRecord> *want, Send send)
{
    const struct {
        int port;
        std::string opening;
        const char *uri;
    } openings[] = {
        {6881, kBitTorrent, "bittorrent://192.0.2.130:6881/"},
        {6667, "NICK a\r\nUSER a 0 * :a\r\n", "irc://192.0.2.130:6667/"},
        {5000, "xxxxxxxTANGO", "tango://192.0.2.130:5000/"},
    };
    const std::string twice = lab.dir().file("send_twice.py"), once = lab.dir().file("send_once.py");
    qxtest::write_file(twice, kSendTwice);
    qxtest::write_file(once, kSendOnce);
    const std::string lose = " INPUT -p tcp --tcp-flags RST RST -m multiport --";
    const std::string ports = "ports 5000,6667,6881 -j DROP";
    if (send == Send::twice_resets_lost)
        checks.expect(lab.run(lab.client(), "iptables -I" + lose + "s" + ports) == 0 &&
                          lab.run(lab.server(), "iptables -I" + lose + "d" + ports) == 0,
                      "resets lost");
    for (const auto &o : openings) {
        const std::string port = std::to_string(o.port);
        const std::string file = lab.dir().file("opening." + port);
        qxtest::write_file(file, o.opening);
        if (send == Send::once) {
            lab.run(lab.client(), "socat -t1 -u FILE:" + file + " TCP:192.0.2.130:" + port);
        } else if (send == Send::twice_resets_lost) {
            lab.run(lab.client(), "/usr/bin/python3 " + twice + " 192.0.2.130 " + port + " " + file);
        } else {
            // A fresh rule drops the first reset of this connection alone.
            const std::string first = " INPUT -p tcp --sport " + port +
                                      " --tcp-flags RST RST -m statistic --mode nth --every 1000000 --packet 0 -j DROP";
            checks.expect(lab.run(lab.client(), "iptables -I" + first) == 0, "first reset lost");
            const int rc = lab.run(lab.client(), "/usr/bin/python3 " + once + " 192.0.2.130 " + port + " " + file);
            checks.expect_eq(rc, 0, "reset again at the opening sent again to " + port);
            lab.run(lab.client(), "iptables -D" + first);
        }
        want->push_back(denied(o.uri));
    }
    if (send == Send::twice_resets_lost)
        checks.expect(lab.run(lab.client(), "iptables -D" + lose + "s" + ports) == 0 &&
                          lab.run(lab.server(), "iptables -D" + lose + "d" + ports) == 0,
                      "resets found again");
}

void expect_records(ChildChecks &checks, std::vector<RequestRecord> got, const std::vector<RequestRecord> &want,
                    const std::string &what)
{
    for (RequestRecord &r : got)
        if (!r.denied)
            r.cats = "-";
    checks.expect(got == want, what + ": records\n" + qxtest::describe_records(got) + "expected\n" +
                                   qxtest::describe_records(want));
}

// The reports a detection tracker must give for the client side's capture, by tshark's reading:
// "<frame> <URL>". A Host line without a host gives the address; what is tunnelled through SOCKS
// and what follows bytes no signature takes (ports 1080 and 5000) goes unreported, but the Tango
// opening and a SOCKS 4 request with a user id are reported.
std::vector<std::string> tshark_reports(qxtest::WireCapture &capture)
{
    const auto rows = capture.fields(
        {"-d", "tcp.port==8080,http"},
        {"http.request.full_uri", "tls.handshake.type", "tls.handshake.extensions_server_name", "ip.dst", "dns.qry.name",
         "dns.flags.response", "dns.a", "dns.resp.ttl", "ssh.protocol", "bittorrent.protocol.name",
         "irc.request.command", "tcp.dstport", "tcp.payload", "tcp.stream"});
    std::vector<std::string> reports;
    std::set<std::string> raw_reported;  // streams whose first payload was read
    for (size_t n = 0; n < rows.size(); ++n) {
        const auto &r = rows[n];
        const std::string at = std::to_string(n + 1) + " ";
        const std::string where = r[3] + ":" + r[11] + "/";
        const bool tunnel_or_ignored = r[11] == "1080" || r[11] == "5000";
        // A payload sent again (retransmitted, out of order) of a reported flow is not reported
        // again; tshark reads only its raw bytes there, not its protocol.
        std::string payload;
        if (!r[12].empty() && raw_reported.insert(r[13]).second)
            payload = qxtest::hex_bytes(r[12]);
        if (r[11] == "5000" && payload == "xxxxxxxTANGO")
            reports.push_back(at + "tango://" + where);
        else if (r[11] == "1080" && payload == std::string("\x04\x01\x00\x50\xc0\x00\x02\x83$u", 10) + '\0')
            reports.push_back(at + "socks://" + where);
        else if (!r[0].empty() && !tunnel_or_ignored)
            reports.push_back(at + (r[0].rfind("http:///", 0) == 0 ? "http://" + r[3] + r[0].substr(7) : r[0]));
        else if (r[1] == "1")
            reports.push_back(at + "https://" + (r[2].empty() ? r[3] : r[2]));
        else if (!r[4].empty())
            reports.push_back(at + "dns://" + r[4] + "/" +
                              ((r[5] == "1" || r[5] == "True") && !r[6].empty() ? "?a=" + r[6] + ":" + r[7] : ""));
        else if (!r[8].empty())
            reports.push_back(at + "ssh://" + where);
        else if (!r[9].empty())
            reports.push_back(at + "bittorrent://" + where);
        else if (r[10].rfind("NICK", 0) == 0)
            reports.push_back(at + "irc://" + where);
    }
    return reports;
}

std::string listing(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += "  " + l + "\n";
    return out;
}

}  // namespace

// R1 to R7 in one daemon, the client side captured for the tracker's replay.
TEST(DetectRouterDaemon, RealClientsAreDecidedByTheDetectedProtocol)
{
    for (const char *tool : {"/usr/bin/ssh", "/usr/bin/socat", "/usr/bin/dig", "/usr/sbin/dnsmasq", "/usr/bin/dumpcap"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed";
    in_detect_lab([](RouterLab &lab, ChildChecks &checks, Peers &peers) {
        Daemon d;
        if (!d.start(checks, kQueued))
            return;
        qxtest::TempDir capture_dir;
        qxtest::WireCapture capture(capture_dir.path(), "r0", "r0");
        std::string error;
        checks.expect(capture.start(&error), "capture: " + error);
        std::vector<RequestRecord> want;
        std::string out;
        const std::string c = lab.client();

        // R1: web requests, a Host line that names no host, two requests on one connection.
        lab.run(c, "curl -s -m 3 -H 'Host: allowed.test' http://192.0.2.130/", &out);
        checks.expect_eq(out, std::string("ok"), "R1 allowed");
        want.push_back(allowed("http://allowed.test/"));
        for (const std::string host : {"", " -H 'Host;'"}) {
            lab.run(c, "curl -s -i -m 3" + host + " http://192.0.2.130/x", &out);
            checks.expect(out.find(d.page("http://192.0.2.130/x")) != std::string::npos,
                          "R1 deny page" + host + ": " + out);
            want.push_back(denied("http://192.0.2.130/x"));
        }
        lab.run(c, "curl -s -m 3 -H 'Host: allowed.test' http://192.0.2.130:8080/a http://192.0.2.130:8080/b", &out);
        checks.expect_eq(out, std::string("ORIGIN /a\nORIGIN /b\n"), "R1 one connection");
        want.push_back(allowed("http://allowed.test/a"));
        want.push_back(allowed("http://allowed.test/b"));

        // R2: TLS with and without a server name.
        int rc = lab.run(c, "openssl s_client -connect 192.0.2.130:443 -servername allowed.test </dev/null", &out);
        checks.expect(rc == 0 && out.find("Cipher is") != std::string::npos, "R2 named handshake: " + out);
        want.push_back(allowed("https://allowed.test"));
        rc = lab.run(c, "openssl s_client -connect 192.0.2.130:443 -noservername </dev/null", &out);
        checks.expect(rc != 0 && out.find("Server certificate") == std::string::npos,
                      "R2 nameless handshake reset: " + out);
        want.push_back(denied("https://192.0.2.130"));

        // R3: DNS, the answer reported too; a name that is an address is dropped.
        lab.run(c, "dig +time=1 +tries=1 +short @192.0.2.130 allowed.test A", &out);
        checks.expect_eq(out, std::string("192.0.2.131\n"), "R3 answered");
        want.push_back(allowed("dns://allowed.test/"));
        want.push_back({"dns://allowed.test/?a=192.0.2.131:0", "192.0.2.130", false, "-"});
        rc = lab.run(c, "dig +time=1 +tries=1 +short @192.0.2.130 192.0.2.55 A", &out);
        checks.expect(rc != 0 && out.find("192.0.2.132") == std::string::npos, "R3 address name dropped: " + out);
        want.push_back(denied("dns://192.0.2.55/"));

        // R4: SSH, denied at the client's banner.
        rc = lab.run(c, kSshClient);
        checks.expect(ssh_refused(rc), "R4 ssh exit " + std::to_string(rc));
        checks.expect_eq(peers.received(22), std::string(), "R4 the stub received nothing");
        want.push_back(denied("ssh://192.0.2.130:22/"));

        // R5: BitTorrent, IRC and Tango, each denied at its first payload.
        denied_openings(lab, checks, &want, Send::once);

        // R6: bytes no signature takes: the flow is ignored, the request after them unexamined.
        qxtest::write_file(lab.dir().file("sevens.py"), kSevensThenGet);
        checks.expect_eq(lab.run(c, "/usr/bin/python3 " + lab.dir().file("sevens.py")), 0, "R6 client");

        // R7: SOCKS 4 with an empty user id (ignored), with one (denied), SOCKS 5 (followed on).
        lab.run(c, "curl -s -m 3 --socks4 192.0.2.130:1080 http://192.0.2.131/", &out);
        checks.expect_eq(out, std::string("socks-ok"), "R7 SOCKS 4");
        rc = lab.run(c, "curl -s -m 3 -x 'socks4://$u@192.0.2.130:1080' http://192.0.2.131/", &out);
        checks.expect(rc != 0 && out.empty(), "R7 SOCKS 4 with a user id fails: " + out);
        want.push_back(denied("socks://192.0.2.130:1080/"));
        lab.run(c, "curl -s -m 3 --socks5 192.0.2.130:1080 http://192.0.2.131/", &out);
        checks.expect_eq(out, std::string("socks-ok"), "R7 SOCKS 5");

        qxtest::queue_drained(0);
        checks.expect(capture.stop(&error), "capture stopped: " + error);
        // R5 again with the openings sent again (not captured: tshark reads each copy afresh).
        denied_openings(lab, checks, &want, Send::twice_resets_lost);
        denied_openings(lab, checks, &want, Send::first_reset_lost);
        checks.expect(qxtest::queue_drained(0), "queue drained");
        const std::vector<unsigned long> q = qxtest::nfqueue_line(0);
        checks.expect(q.size() >= 7 && q[5] == 0 && q[6] == 0, "nothing dropped at the queue");
        // The stubs got nothing of the denied flows, all of the ignored one.
        checks.expect_eq(peers.received(6667), std::string(), "R5 IRC stub");
        checks.expect(peers.received(5000) == std::string(30, '\x7f') + "GET / HTTP/1.1\r\nHost: 192.0.2.130\r\n\r\n",
                      "R5 and R6 on 5000: " + peers.received(5000));
        checks.expect_eq(peers.received(6881), std::string(), "R5 BitTorrent stub");
        expect_records(checks, d.stop(checks), want, "R1-R7");

        // T7: the client side's frames through a detection tracker, reported as tshark reads them.
        std::vector<std::string> expected = tshark_reports(capture);
        const std::vector<trackertest::Bytes> frames = qxtest::read_frames(capture.path(), &error);
        qxtest::DetectTracker tracker;
        const std::string failed = tracker.start();
        checks.expect_eq(failed, std::string(), "detection tracker");
        if (!failed.empty())
            return;
        std::vector<std::string> reported;
        for (size_t n = 0; n < frames.size(); ++n) {
            const trackertest::Answer a = tracker.replay(frames[n]);
            if (a.result == TRACKER_POLICY)
                reported.push_back(std::to_string(n + 1) + " " + a.url);
        }
        checks.expect(reported == expected, "replayed reports\n" + listing(reported) + "tshark\n" + listing(expected));
    });
}

// R4 with the ssh row left out (a fresh daemon), and R8: a denied web request and R4 with the
// processors inline, then with the queue's generated modules and the in-progress mark, there with
// R5's openings sent once and again, each a daemon of its own.
TEST(DetectRouterDaemon, ARowLeftOutAndTheOtherQueueConfigurations)
{
    if (access("/usr/bin/ssh", X_OK) != 0)
        GTEST_SKIP() << "ssh is not installed";
    in_detect_lab([](RouterLab &lab, ChildChecks &checks, Peers &peers) {
        {
            Daemon d;
            if (!d.start(checks, kQueued, "ssh.misc"))
                return;
            // The client waits for the stub's key exchange, which never comes: it is stopped once
            // the stub has its banner.
            qxtest::Process ssh;
            checks.expect(lab.spawn(ssh, lab.client(), std::string("exec ") + kSshClient), "ssh started");
            checks.expect(qxtest::wait_until([&] { return peers.received(22).rfind("SSH-2.0-OpenSSH_", 0) == 0; }),
                          "R4 without the row: the stub has the banner: " + peers.received(22));
            ssh.stop();
            expect_records(checks, d.stop(checks), {}, "R4 without the row");
        }
        const struct {
            const char *what;
            std::string conf;
        } runs[] = {
            {"inline", kQueued + kInline},
            {"generated", kGeneratedMarked},
        };
        for (const auto &run : runs) {
            for (const int port : {22, 5000, 6667, 6881})
                qxtest::write_file(peers.stub_dir + "/stub." + std::to_string(port), "");
            Daemon d;
            if (!d.start(checks, run.conf))
                return;
            const std::string what = run.what;
            std::string out;
            lab.run(lab.client(), "curl -s -i -m 3 http://192.0.2.130/x", &out);
            checks.expect(out.find(d.page("http://192.0.2.130/x")) != std::string::npos, what + ": deny page: " + out);
            std::vector<RequestRecord> want = {denied("http://192.0.2.130/x")};
            const int ssh_rc = lab.run(lab.client(), kSshClient);
            checks.expect(ssh_refused(ssh_rc), what + ": ssh exit " + std::to_string(ssh_rc));
            checks.expect_eq(peers.received(22), std::string(), what + ": the stub received nothing");
            want.push_back(denied("ssh://192.0.2.130:22/"));
            if (what == "generated") {
                // The first reset towards the client lost, as when the stub's banner is there
                // before it (it is then behind what the client has taken and ignored): the client
                // still ends on a reset, the one its banner sent again gets or the stub's answer
                // to what it acknowledges after the stub's own reset.
                const std::string first = " INPUT -p tcp --sport 22 --tcp-flags RST RST -m statistic --mode nth "
                                          "--every 1000000 --packet 0 -j DROP";
                checks.expect_eq(lab.run(lab.client(), "iptables -I" + first), 0, "first reset lost");
                const int lost_rc = lab.run(lab.client(), kSshClient);
                checks.expect(ssh_refused(lost_rc), what + ": ssh with its first reset lost, exit " + std::to_string(lost_rc));
                lab.run(lab.client(), "iptables -D" + first);
                checks.expect_eq(peers.received(22), std::string(), what + ": the stub received nothing");
                want.push_back(denied("ssh://192.0.2.130:22/"));
                for (const Send send : {Send::once, Send::twice_resets_lost, Send::first_reset_lost})
                    denied_openings(lab, checks, &want, send);
            }
            checks.expect(qxtest::queue_drained(0), what + ": queue drained");
            for (const int port : {5000, 6667, 6881})
                checks.expect_eq(peers.received(port), std::string(), what + ": stub " + std::to_string(port));
            const std::vector<unsigned long> q = qxtest::nfqueue_line(0);
            checks.expect(q.size() >= 7 && q[5] == 0 && q[6] == 0, what + ": nothing dropped at the queue");
            if (what == "generated")
                for (const char *line : {"networkprocessor[cmauto_0_0_np]->pde_enabled 1\n",
                                         "networkprocessor[cmauto_0_0_np]->policy_inprogress_mark 1\n"})
                    checks.expect(qxtest::read_file(d.f->root.dump_file()).find(line) != std::string::npos,
                                  std::string("the generated processor's dump: ") + line);
            expect_records(checks, d.stop(checks), want, what);
        }
    });
}
