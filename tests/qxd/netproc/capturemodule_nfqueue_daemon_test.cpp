// The real qxd inline in a router's forwarding path: the test's namespace routes between a client
// and a server namespace, iptables queues web, TLS, DNS and port-9999 traffic to netfilter queue
// 0, and the daemon (fixture F: address hosts denied) gives every queued packet its verdict.
// Peers are curl, socat, openssl, dnsmasq, dig and scapy; each TEST starts its daemons in one lab.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "module_dump.h"
#include "netns.h"
#include "nfqueue_proc.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "frames.h"
#include "qxtest.h"
#include "router_lab.h"
#include "snmptest.h"
#include "wire_capture.h"

namespace {

using qxtest::ChildChecks;
using qxtest::in_lab;
using qxtest::queue_drained;
using qxtest::RouterLab;

const std::string kPpNp = "policyprocessor pp1\nnetworkprocessor np1\nnetworkprocessor[np1]->policyprocessor pp1\n";
const std::string kCapture =
    "capturemodule cm1\ncapturemodule[cm1]->type qxqueue\ncapturemodule[cm1]->networkprocessor np1\n";

qxtest::PolicyFixtureOptions fixture(const std::string &conf)
{
    qxtest::PolicyFixtureOptions o;
    o.extra_rows["protocols_enabled"] = {"http|tcp", "ssl.misc|tcp", "dns.misc|udp"};
    o.extra_conf = conf;
    return o;
}

std::string snmp_int(qxtest::PolicyFixture &f, const std::string &oid)
{
    qxtest::SnmpGetResult r = qxtest::snmpget(f.root.path(), f.snmp_port, {oid});
    return qxtest::snmp_value(r.output, oid);
}

uint64_t snmp_count(qxtest::PolicyFixture &f, const std::string &oid)
{
    std::string v = snmp_int(f, oid);
    size_t colon = v.find(": ");
    return colon == std::string::npos ? ~0ull : std::stoull(v.substr(colon + 2));
}

const std::string kOnline = ".1.3.6.1.4.1.47113.1.5.15";
const std::string kNpDrops = ".1.3.6.1.4.1.47113.1.8.1.3";
const std::string kCmDrops = ".1.3.6.1.4.1.47113.1.8.3.2";

// The web checks: the allowed request gets the origin's answer, the denied one the deny page.
void web_checks(RouterLab &lab, ChildChecks &checks, const std::string &what)
{
    std::string out;
    lab.run(lab.client(), "curl -s -m 3 -H \"Host: allowed.test\" http://192.0.2.130/", &out);
    checks.expect_eq(out, std::string("ok"), what + ": allowed request");
    lab.run(lab.client(), "curl -s -i -m 3 http://192.0.2.130/x", &out);
    checks.expect(out.find("cat=244") != std::string::npos && out.find("userip=192.0.2.10") != std::string::npos,
                  what + ": deny page for the address host: " + out);
}

// The web checks with both sides of the router captured: the server sees only the allowed
// request, and the reset that stands in for the denied one's client carries that request's
// sequence number.
void wire_checks(RouterLab &lab, ChildChecks &checks)
{
    qxtest::TempDir client_dir, server_dir;
    qxtest::WireCapture client_side(client_dir.path(), "r0", "r0"), server_side(server_dir.path(), "r1", "r1");
    std::string error;
    checks.expect(client_side.start(&error) && server_side.start(&error), "captures: " + error);
    web_checks(lab, checks, "threaded");
    checks.expect(client_side.stop(&error) && server_side.stop(&error), "captures stopped: " + error);
    const auto requests = server_side.fields({"-Y", "http.request"}, {"http.request.uri"});
    checks.expect(requests == std::vector<std::vector<std::string>>{{"/"}}, "only the allowed request reaches the server");
    const auto denied = client_side.fields({"-Y", "http.request.uri == \"/x\""}, {"tcp.seq_raw"});
    const auto resets = server_side.fields({"-Y", "tcp.flags.reset == 1 && ip.src == 192.0.2.10"},
                                           {"ip.dst", "tcp.dstport", "tcp.flags", "tcp.seq_raw"});
    checks.expect_eq(denied.size(), size_t{1}, "the denied request sent once");
    checks.expect_eq(resets.size(), size_t{1}, "one reset towards the server");
    if (denied.size() == 1 && resets.size() == 1)
        checks.expect(resets[0] == std::vector<std::string>{"192.0.2.130", "80", "0x0014", denied[0][0]},
                      "the reset: " + resets[0][0] + " " + resets[0][1] + " " + resets[0][2] + " " + resets[0][3] +
                          " (request sequence " + denied[0][0] + ")");
}

void queue_checks(ChildChecks &checks, const std::string &what)
{
    checks.expect(queue_drained(0), what + ": queue 0 drained");
    std::vector<unsigned long> q = qxtest::nfqueue_line(0);
    if (q.size() < 8)
        return;
    checks.expect_eq(q[3], 2ul, what + ": copy_mode");
    checks.expect_eq(q[4], 65531ul, what + ": copy_range");
    checks.expect_eq(q[5], 0ul, what + ": queue_dropped");
    checks.expect_eq(q[6], 0ul, what + ": user_dropped");
}

// The origin answers once it has the request line, so a denied request, which never reaches it,
// gets no answer that could race the deny page.
bool start_web_server(RouterLab &lab, qxtest::Process &p)
{
    const std::string file = lab.dir().file("ok.http"), respond = lab.dir().file("respond.sh");
    qxtest::write_file(file, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    qxtest::write_file(respond, "read line\ncat " + file + "\n");
    if (!lab.spawn(p, lab.server(), "exec socat TCP-LISTEN:80,fork,reuseaddr SYSTEM:\"sh " + respond + "\""))
        return false;
    return qxtest::wait_until([&] { return lab.run(lab.server(), "ss -ltn | grep -q \":80 \"") == 0; });
}

}  // namespace

// Web decisions in three configurations (threaded, inline, generated by the auto-configuration),
// with the dump, the SNMP integer, the status command and a second daemon that cannot have the
// queue on the first, the generated queues on the third, and a daemon without a queue last.
TEST(NfqueueDaemon, TheQueueEnforcesDecisionsInline)
{
    in_lab(1500, [](RouterLab &lab, ChildChecks &checks) {
        qxtest::Process web;
        checks.expect(start_web_server(lab, web), "web server");
        struct Run {
            const char *what;
            std::string conf;
        };
        const std::vector<Run> runs = {
            {"threaded", kPpNp + kCapture},
            {"inline", kPpNp + kCapture + "networkprocessor[np1]->inline 1\npolicyprocessor[pp1]->inline 1\n"},
            {"generated", "qxqueue_enabled 1\nqxqueue_queues 2\nqxqueue_queue_maxlen 4096\n"},
        };
        for (size_t i = 0; i < runs.size(); i++) {
            const Run &run = runs[i];
            qxtest::PolicyFixture f(fixture(run.conf));
            ::testing::AssertionResult started = f.start();
            checks.expect(static_cast<bool>(started), std::string(run.what) + ": start: " + started.message());
            if (!started)
                continue;
            checks.expect(qxtest::wait_for_text(f.root.log("message"), "capture module "), run.what);
            if (i == 0)
                wire_checks(lab, checks);
            else
                web_checks(lab, checks, run.what);
            queue_checks(checks, run.what);
            const std::string dump = qxtest::read_file(f.root.dump_file());
            const std::string block = qxtest::module_dump_block(dump, "capturemodule");
            if (i == 0) {
                checks.expect(block.find("capturemodule[cm1]->networkprocessor np1\ncapturemodule[cm1]->fail_open 1\n"
                                         "capturemodule[cm1]->nfqueue_id 0\ncapturemodule[cm1]->packet_size 8192\n"
                                         "capturemodule[cm1]->queue_maxlen 2048\ncapturemodule[cm1]->thread_affinity "
                                         "ALL\n") != std::string::npos,
                              "dump: " + block);
                checks.expect_eq(snmp_int(f, kOnline), std::string("INTEGER: 1"), "numActiveConnections");
                checks.expect_eq(f.tcp_lines(f.pra, "302\n", 1), std::string("OK: qxqueue online\n"), "302");
                // A second daemon cannot have the queue.
                qxtest::DaemonRoot second;
                second.write_conf(kPpNp + kCapture);
                qxtest::RunResult r = qxtest::self_test_qxd(second);
                checks.expect(r.ended && r.exit_code() != 0, "the second daemon fails to start");
                const std::string errors = qxtest::read_file(second.log("error"));
                for (const char *line : {"Could not create queue 0\n", "Could not create new capturemodule with name cm1\n",
                                         "Module 'capturemodule' failed to initialize see log for error\n"})
                    checks.expect(errors.find(line) != std::string::npos, std::string("second daemon: ") + line + errors);
                web_checks(lab, checks, "after the second daemon");
                checks.expect_eq(snmp_int(f, kOnline), std::string("INTEGER: 1"), "still online");
            }
            if (i == 2) {
                const std::string m = "capturemodule[cmauto_0_1]->";
                const std::string gen = "capturemodule cmauto_0_1\n" + m + "type qxqueue\n" + m + "node -1\n" + m +
                                        "networkprocessor cmauto_0_1_np\n" + m + "fail_open 1\n" + m +
                                        "nfqueue_id 1\n" + m + "packet_size 8192\n" + m + "queue_maxlen 4096\n" + m +
                                        "thread_affinity ALL\ncapturemodule cmauto_0_0\n";
                checks.expect(block.find(gen) == 0, "generated modules, newest first: " + block);
                checks.expect(block.find("device 0@") == std::string::npos, "no device line: " + block);
                checks.expect(!qxtest::nfqueue_line(1).empty(), "queue 1 open");
                checks.expect(qxtest::wait_for_text(f.root.log("message"), "capture module cmauto_0_0 started\n"),
                              "generated module started");
            }
            checks.expect(!qxtest::file_contains(f.root.log("error"), "Error setting packet verdict"),
                          std::string(run.what) + ": no verdict errors");
            ::testing::AssertionResult stopped = f.stop();
            checks.expect(static_cast<bool>(stopped), std::string(run.what) + ": stop: " + stopped.message());
            checks.expect(qxtest::nfqueue_line(0).empty(), std::string(run.what) + ": queue 0 closed");
        }
        // Without a queue module, and no generated lines while the switch is off.
        qxtest::PolicyFixture f(fixture("qxqueue_enabled 0\nqxqueue_queues 2\n"));
        ::testing::AssertionResult started = f.start();
        checks.expect(static_cast<bool>(started), "no queue: start");
        if (started) {
            checks.expect_eq(snmp_int(f, kOnline), std::string("INTEGER: 0"), "numActiveConnections without queue");
            checks.expect_eq(f.tcp_lines(f.pra, "302\n", 1), std::string("OK: qxqueue offline\n"), "302 offline");
            checks.expect(qxtest::read_file(f.root.dump_file()).find("cmauto_") == std::string::npos,
                          "nothing generated");
            checks.expect(static_cast<bool>(f.stop()), "no queue: stop");
        }
        return 0;
    });
}

// TLS server names and DNS queries decided on the queue, then a stop while eight clients keep
// requesting through it.
TEST(NfqueueDaemon, TlsAndDnsThroughTheQueueAndAStopUnderLoad)
{
    in_lab(1500, [](RouterLab &lab, ChildChecks &checks) {
        qxtest::Process web, tls, dns;
        checks.expect(start_web_server(lab, web), "web server");
        const std::string d = lab.dir().path();
        checks.expect(lab.run(lab.server(), "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 1 -keyout " + d +
                                                "/key.pem -out " + d + "/cert.pem") == 0,
                      "certificate");
        checks.expect(lab.spawn(tls, lab.server(),
                                "exec openssl s_server -accept 443 -www -cert " + d + "/cert.pem -key " + d + "/key.pem"),
                      "TLS server");
        checks.expect(lab.spawn(dns, lab.server(),
                                "exec dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=192.0.2.130 "
                                "--bind-interfaces --address=/allowed.test/192.0.2.131 "
                                "--address=/192.0.2.55/192.0.2.132"),
                      "DNS server");
        checks.expect(qxtest::wait_until([&] {
                          return lab.run(lab.server(), "ss -ltn | grep -q \":443 \" && ss -lun | grep -q \":53 \"") == 0;
                      }),
                      "servers listening");
        qxtest::PolicyFixture f(fixture(kPpNp + kCapture + "policyprocessor[pp1]->threads 1\n"));
        ::testing::AssertionResult started = f.start();
        checks.expect(static_cast<bool>(started), std::string("start: ") + started.message());
        if (!started)
            return 0;
        checks.expect(qxtest::wait_for_text(f.root.log("message"), "capture module cm1 started"), "capture");
        std::string out;
        int rc = lab.run(lab.client(), "openssl s_client -connect 192.0.2.130:443 -noservername </dev/null", &out);
        checks.expect(rc != 0 && out.find("HTTP") == std::string::npos, "the handshake without a name is reset: " + out);
        rc = lab.run(lab.client(), "openssl s_client -connect 192.0.2.130:443 -servername allowed.test </dev/null", &out);
        checks.expect(rc == 0 && out.find("Cipher is") != std::string::npos, "the named handshake completes: " + out);
        lab.run(lab.client(), "dig +time=1 +tries=1 +short @192.0.2.130 allowed.test A", &out);
        checks.expect_eq(out, std::string("192.0.2.131\n"), "allowed name answered");
        rc = lab.run(lab.client(), "dig +time=1 +tries=1 +short @192.0.2.130 192.0.2.55 A", &out);
        checks.expect(rc != 0 && out.find("192.0.2.132") == std::string::npos, "the address name is dropped: " + out);
        queue_checks(checks, "tls and dns");

        // Eight clients keep asking while the daemon is stopped.
        std::vector<std::unique_ptr<qxtest::Process>> loops;
        for (int i = 0; i < 8; i++) {
            loops.push_back(std::make_unique<qxtest::Process>());
            lab.spawn(*loops.back(), lab.client(),
                      "while :; do curl -s -m 2 -H \"Host: allowed.test\" http://192.0.2.130/ >/dev/null; "
                      "curl -s -m 2 http://192.0.2.130/x >/dev/null; done");
        }
        checks.expect(qxtest::wait_until([&] {
                          std::vector<unsigned long> q = qxtest::nfqueue_line(0);
                          return !q.empty() && q[7] > 200;
                      }),
                      "load through the queue");
        checks.expect(f.proc.signal(SIGTERM), "SIGTERM");
        int status = -1;
        checks.expect(f.proc.wait_exit(qxtest::kEventWait, &status), "ended");
        checks.expect_eq(qxtest::describe_status(status), std::string("exit 0"), "exit status");
        checks.expect(qxtest::nfqueue_line(0).empty(), "queue 0 closed");
        for (auto &p : loops)
            p->stop();
        return 0;
    });
}

// Bursts of datagrams with the default ring, a two-slot ring and then fail_open 0; a datagram
// larger than the receive buffer on the first daemon (every link has an MTU of 9000).
TEST(NfqueueDaemon, BurstsGetOneVerdictPerPacketAndOversizedPacketsPass)
{
    in_lab(9000, [](RouterLab &lab, ChildChecks &checks) {
        const std::string d = lab.dir().path();
        // Counts the datagrams on :9999 until one holding "END" arrives; prints the count.
        qxtest::write_file(d + "/count.py",
                           "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "s.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)\ns.bind(('192.0.2.130', 9999))\n"
                           "open('" + d + "/ready', 'w').close()\nn = 0\nsizes = []\nwhile True:\n"
                           "    b = s.recv(65536)\n    if b == b'END':\n        break\n    n += 1\n"
                           "    sizes.append(len(b))\nprint(n, max(sizes) if sizes else 0, flush=True)\n");
        qxtest::write_file(d + "/send.py",
                           "import socket, sys\nn = int(sys.argv[1]); size = int(sys.argv[2])\n"
                           "socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(256)]\n"
                           "p = b'x' * (size - 28)\nfor i in range(n):\n    socks[i % 256].sendto(p, ('192.0.2.130', 9999))\n");
        qxtest::write_file(d + "/end.py", "import socket\n"
                                          "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'END', ('192.0.2.130', 9999))\n");
        struct Run {
            const char *what;
            std::string np;
        };
        // The default buffer holds the lab's 9000-byte MTU: the first run sets the old one so
        // that a datagram can still be larger than it.
        const std::vector<Run> runs = {
            {"default ring", "capturemodule[cm1]->packet_size 8192\n"},
            {"two-slot ring", "networkprocessor[np1]->ringbuffer_buckets 2\n"},
            {"two-slot ring, fail closed", "networkprocessor[np1]->ringbuffer_buckets 2\nnetworkprocessor[np1]->fail_open 0\n"},
        };
        for (size_t i = 0; i < runs.size(); i++) {
            const Run &run = runs[i];
            qxtest::PolicyFixture f(fixture(kPpNp + kCapture + run.np));
            ::testing::AssertionResult started = f.start();
            checks.expect(static_cast<bool>(started), std::string(run.what) + ": start: " + started.message());
            if (!started)
                continue;
            checks.expect(qxtest::wait_for_text(f.root.log("message"), "capture module cm1 started"), run.what);
            auto burst = [&](int n, int size, std::string *counted) {
                qxtest::Process rx;
                std::remove((d + "/ready").c_str());
                const std::string out = d + "/count.out";
                lab.spawn(rx, lab.server(), "exec " QX_PYTHON3 " " + d + "/count.py > " + out);
                checks.expect(qxtest::wait_for_file(d + "/ready"), "receiver ready");
                auto id_sequence = [] {
                    std::vector<unsigned long> q = qxtest::nfqueue_line(0);
                    return q.size() >= 8 ? q[7] : 0ul;
                };
                const unsigned long before = id_sequence();
                checks.expect(lab.run(lab.client(), QX_PYTHON3 " " + d + "/send.py " + std::to_string(n) + " " +
                                                        std::to_string(size)) == 0,
                              "sender");
                checks.expect(queue_drained(0), "drained");
                const unsigned long queued = id_sequence() - before;
                lab.run(lab.client(), QX_PYTHON3 " " + d + "/end.py");
                checks.expect(rx.wait_exit(qxtest::kEventWait), "receiver ended");
                *counted = qxtest::read_file(out);
                return queued;
            };
            std::string counted;
            const uint64_t np_before = snmp_count(f, kNpDrops), cm_before = snmp_count(f, kCmDrops);
            checks.expect(np_before != ~0ull && cm_before != ~0ull, "the drop counters are served");
            const unsigned long queued = burst(10000, 64, &counted);
            const uint64_t np_drops = snmp_count(f, kNpDrops) - np_before, cm_drops = snmp_count(f, kCmDrops) - cm_before;
            unsigned long received = 0;
            std::istringstream(counted) >> received;
            checks.expect(queued > 0, std::string(run.what) + ": datagrams queued");
            if (i == 0)
                checks.expect_eq(received, queued, std::string(run.what) + ": received = queued");
            else {
                checks.expect(np_drops > 0, std::string(run.what) + ": ring drops");
                checks.expect_eq(cm_drops, np_drops, std::string(run.what) + ": capture drops = ring drops");
                checks.expect_eq(received, i == 1 ? queued : queued - np_drops, std::string(run.what) + ": received");
            }
            std::vector<unsigned long> q = qxtest::nfqueue_line(0);
            checks.expect(q.size() >= 8 && q[6] == 0, std::string(run.what) + ": user_dropped 0");
            if (i == 0) {
                // One datagram larger than the receive buffer.
                const uint64_t before = snmp_count(f, kCmDrops);
                burst(1, 8500, &counted);
                checks.expect_eq(counted, std::string("1 8472\n"), "the oversized datagram, whole");
                const std::string line = "larger than the receive buffer (8178 bytes), verdict ALLOW\n";
                checks.expect(qxtest::wait_for_text(f.root.log("error"), line), "oversized line");
                checks.expect_eq(qxtest::count_text(f.root.log("error"), line), size_t{1}, "oversized line once");
                checks.expect_eq(snmp_count(f, kCmDrops) - before, uint64_t{1}, "oversized capture drop");
            }
            checks.expect(!qxtest::file_contains(f.root.log("error"), "Error setting packet verdict"),
                          std::string(run.what) + ": no verdict errors");
            checks.expect(static_cast<bool>(f.stop()), std::string(run.what) + ": stop");
        }
        return 0;
    });
}

namespace {

// The origin of the enforcement table: it records every byte it receives, connection by
// connection, and answers "ok" to each request head it reads.
const char kRecordingOrigin[] = R"(import socket, sys, threading
log = open(sys.argv[1], 'ab', buffering=0)
lock = threading.Lock()
def serve(c):
    seen = b''
    answered = 0
    while True:
        try:
            b = c.recv(65536)
        except OSError:
            break
        if not b:
            break
        with lock:
            log.write(b)
        seen += b
        heads = seen.replace(b'\r\n', b'\n').count(b'\n\n')
        while answered < heads:
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok')
            answered += 1
    c.close()
def listen(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(('::', port))
    s.listen(64)
    return s
def accept(s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
web, tls = listen(80), listen(443)
threading.Thread(target=accept, args=(tls,), daemon=True).start()
open(sys.argv[2], 'w').close()
accept(web)
)";

// The client of the table (address, or address,port): sends each piece (hex) in a segment of
// its own, waiting until the one before is acknowledged; "R" waits for an answer first. Then it
// waits for the answers the .want file names (a count of origin answers and 1 when a deny is
// due). Prints what came back: "ok" per origin answer, "DENY" for the deny page, "RESET", "EOF"
// or "TIMEOUT".
const char kSegmentClient[] = R"(import socket, struct, sys, time
to, _, port = sys.argv[1].partition(',')
s = socket.create_connection((to, int(port or 80)), timeout=5)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
got = b''
out = []
def unacked():
    return struct.unpack_from('I', s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104), 24)[0]
def read_some():
    global got
    try:
        b = s.recv(65536)
    except ConnectionResetError:
        out.append('RESET'); return False
    except socket.timeout:
        out.append('TIMEOUT'); return False
    if not b:
        out.append('EOF'); return False
    got += b
    return True
def answers():
    return got.count(b'\r\n\r\nok')
pieces = sys.argv[2:]
waited = 0
for i, p in enumerate(pieces):
    if p == 'R':
        waited += 1
        while answers() < waited and b'cat=' not in got and read_some():
            pass
        continue
    s.sendall(bytes.fromhex(p))
    if i + 1 < len(pieces) and pieces[i + 1] != 'R':
        deadline = time.monotonic() + 5
        while unacked() > 0 and time.monotonic() < deadline:
            time.sleep(0.001)
want, deny = (int(v) for v in open(sys.argv[0] + '.want').read().split())
while not out and (deny or answers() < want) and b'cat=' not in got and read_some():
    pass
print(' '.join(['ok'] * answers() + (['DENY'] if b'cat=' in got else []) + out))
)";

// The raw sender of the table (scapy builds, a raw socket sends, a packet socket on the client's
// link reads): device, source and destination address, then one case per argument,
// "mode:port:head:rest" (hex). It opens a connection of its own from port, then sends head and
// rest as one segment in IP fragments of 24 bytes ("frag"), or rest ahead of head, each in a
// segment of its own, sending rest again once head is acknowledged without it, as a sender does
// when the gap is filled ("ooo"). Prints a line per case: "ok", "DENY", "RESET" or "TIMEOUT".
const char kRawClient[] = R"(import random, select, socket, sys, time
from scapy.layers.inet import IP, TCP, fragment
dev, src, dst = sys.argv[1:4]
rx = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
rx.bind((dev, 0))
tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
def send(p):
    tx.sendto(bytes(p), (dst, 0))
def wait(sport, done):
    deadline = time.monotonic() + 5
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([rx], [], [], left)[0]:
            return None
        p = IP(rx.recv(65535))
        if p.src == dst and p.haslayer(TCP) and p[TCP].dport == sport and done(p[TCP]):
            return p[TCP]
def answer(t):
    if t.flags & 0x04:
        return 'RESET'
    body = bytes(t.payload)
    return 'DENY' if b'cat=' in body else 'ok' if b'\r\n\r\nok' in body else None
for spec in sys.argv[4:]:
    mode, sport, head, rest = spec.split(':')
    sport, head, rest = int(sport), bytes.fromhex(head), bytes.fromhex(rest)
    seq = random.randrange(1 << 31)
    ip = IP(src=src, dst=dst, id=random.randrange(1, 65535), flags=0)
    send(ip / TCP(sport=sport, dport=80, flags='S', seq=seq, window=65535))
    synack = wait(sport, lambda t: t.flags & 0x12 == 0x12)
    if synack is None:
        print('NO-SYNACK', flush=True)
        continue
    seq += 1
    ack = synack.seq + 1
    def seg(at, data, flags='PA'):
        return ip / TCP(sport=sport, dport=80, flags=flags, seq=at, ack=ack, window=65535) / data
    send(seg(seq, b'', 'A'))
    t = None
    if mode == 'frag':
        for f in fragment(IP(bytes(seg(seq, head + rest))), fragsize=24):
            send(f)
    else:
        send(seg(seq + len(head), rest))
        send(seg(seq, head))
        t = wait(sport, lambda t: t.ack >= seq + len(head) or answer(t))
        if t is not None and not answer(t):
            if t.ack < seq + len(head) + len(rest):
                send(seg(seq + len(head), rest))
            t = None
    if t is None:
        t = wait(sport, answer)
    print(answer(t) if t is not None else 'TIMEOUT', flush=True)
)";

// One counter of the IP lines of /proc/net/snmp, in the namespace of the caller.
uint64_t ip_counter(const std::string &name)
{
    std::istringstream lines(qxtest::read_file("/proc/net/snmp"));
    std::string names, values;
    while (std::getline(lines, names) && names.rfind("Ip: ", 0) != 0) {
    }
    std::getline(lines, values);
    std::istringstream n(names), v(values);
    for (std::string key, value; n >> key && v >> value;)
        if (key == name)
            return std::stoull(value);
    return 0;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// Denied requests never reach the origin whole, however they are cut, spelled or placed on the
// connection, nor do denied TLS hellos; the allowed control of each shape gets through. The
// policy denies the listed host denied.test (its http and https URLs) and the listed address
// 192.0.2.131 but not address hosts, so a decision that falls back to the destination address
// lets the request through and shows. The lab routes IPv6 as well, queued by the README's
// ip6tables rule. A raw sender adds what no socket sends: IP fragments and segments out of order.
TEST(NfqueueDaemon, DeniedRequestsNeverReachTheOriginWhole)
{
    in_lab(9000, [](RouterLab &lab, ChildChecks &checks) {
        const std::string d = lab.dir().path();
        qxtest::write_file(d + "/origin.py", kRecordingOrigin);
        qxtest::write_file(d + "/client.py", kSegmentClient);
        checks.expect(lab.run(lab.server(), "ip addr add 192.0.2.131/25 dev s0") == 0, "listed address");
        qxtest::Process origin;
        const std::string log = d + "/origin.log";
        checks.expect(lab.spawn(origin, lab.server(), "exec " QX_PYTHON3 " " + d + "/origin.py " + log + " " + d +
                                                          "/origin.ready"),
                      "origin");
        checks.expect(qxtest::wait_for_file(d + "/origin.ready"), "origin ready");
        qxtest::PolicyFixtureOptions o = fixture(kPpNp + kCapture);
        o.policy_cats = "3";
        o.extra_rows["policylocallists"] = {"10|http://denied.test/|U|D|\\N|\\N|\\N",
                                            "10|https://denied.test/|U|D|\\N|\\N|\\N",
                                            "10|http://192.0.2.131/|U|D|\\N|\\N|\\N"};
        qxtest::PolicyFixture f(o);
        ::testing::AssertionResult started = f.start();
        checks.expect(static_cast<bool>(started), std::string("start: ") + started.message());
        if (!started)
            return 0;
        checks.expect(qxtest::wait_for_text(f.root.log("message"), "capture module cm1 started"), "capture started");

        // Each shape with {H} for the Host and {P} for a path of the case's own.
        struct Case {
            const char *what;
            std::vector<std::string> pieces;  // "R": wait for the answer to what went before
            bool first_allowed = false;       // an allowed request ahead of the one under test
            const char *to = "192.0.2.130";
            bool bytes_apart = false;  // the one piece in segments of one byte each
        };
        const std::string ok = "GET /ok{P} HTTP/1.1\r\nHost: allowed.test\r\n\r\n";
        const std::vector<Case> cases = {
            {"Host in the next segment", {"GET {P} HTTP/1.1\r\nHo", "st: {H}\r\n\r\n"}},
            {"Host after other headers, next segment", {"GET {P} HTTP/1.1\r\nAccept: */*\r\n", "Host: {H}\r\n\r\n"}},
            {"one byte a segment", {"GET {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, false, "192.0.2.130", true},
            {"lower-case host", {"GET {P} HTTP/1.1\r\nhost: {H}\r\n\r\n"}},
            {"upper-case host", {"GET {P} HTTP/1.1\r\nHOST:{H}\r\n\r\n"}},
            {"pipelined behind an allowed one", {ok + "GET {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, true},
            {"behind a POST body", {"POST /okp{P} HTTP/1.1\r\nHost: allowed.test\r\nContent-Length: 5\r\n\r\nabcde"
                                    "GET {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, true},
            {"behind a chunked body", {"POST /okc{P} HTTP/1.1\r\nHost: allowed.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "3\r\nGET\r\n0\r\n\r\nGET {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, true},
            {"HEAD after an allowed GET", {ok, "R", "HEAD {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, true},
            {"DELETE after an allowed GET", {ok, "R", "DELETE {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, true},
            {"leading CR LF", {"\r\nGET {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}},
            {"PROPFIND", {"PROPFIND {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}},
            {"two blanks after the method", {"GET  {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}},
            {"bare LF", {"GET {P} HTTP/1.1\nHost: {H}\n\n"}},
            {"padded to 8,900 bytes", {"GET {P} HTTP/1.1\r\nHost: {H}\r\nX-Pad: " + std::string(8850, 'p') + "\r\n\r\n"}},
            {"listed address", {"GET {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, false, "192.0.2.131"},
            {"over IPv6", {"GET {P} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, false, "2001:db8:2::130"},
        };
        int n = 0;
        for (const Case &c : cases) {
            for (const bool denied : {true, false}) {
                const std::string path = "/c" + std::to_string(++n);
                const bool listed_address = std::string(c.to) == "192.0.2.131";
                const std::string host = listed_address ? (denied ? "192.0.2.131" : "192.0.2.130")
                                         : denied                           ? "denied.test"
                                                                            : "allowed.test";
                const char *to = denied || !listed_address ? c.to : "192.0.2.130";
                std::string args, whole;
                for (const std::string &piece : c.pieces) {
                    std::string text = piece;
                    for (const auto &[from, with] : {std::pair<std::string, std::string>{"{P}", path}, {"{H}", host}})
                        for (size_t at; (at = text.find(from)) != std::string::npos;)
                            text.replace(at, from.size(), with);
                    if (piece != "R")
                        whole += text;
                    if (piece == "R")
                        args += " R";
                    else if (c.bytes_apart)
                        for (const char b : text)
                            args += " " + hex(std::string(1, b));
                    else
                        args += " " + hex(text);
                }
                const int want = (c.first_allowed ? 1 : 0) + (denied ? 0 : 1);
                const std::string script = d + "/client" + std::to_string(n) + ".py";
                qxtest::write_file(script, kSegmentClient);
                qxtest::write_file(script + ".want", std::to_string(want) + (denied ? " 1" : " 0"));
                std::string out;
                lab.run(lab.client(), QX_PYTHON3 " " + script + " " + to + args, &out);
                const std::string label = std::string(c.what) + (denied ? ", denied: " : ", allowed: ") + out;
                const std::string recorded = qxtest::read_file(log);
                if (denied) {
                    checks.expect(out.find("DENY") != std::string::npos || out.find("RESET") != std::string::npos,
                                  label);
                    // The segments before the one that completes it may pass; the whole never does.
                    checks.expect(recorded.find(whole) == std::string::npos, label + ": reached the origin whole");
                } else {
                    checks.expect(out.find(std::string(want > 1 ? "ok ok" : "ok")) == 0, label);
                    checks.expect(recorded.find(whole) != std::string::npos, label + ": not at the origin whole");
                }
            }
        }
        // TLS hellos of a post-quantum size cut over segments and records: a denied name gets the
        // reset, and its hello never reaches the origin whole.
        struct Hello {
            const char *what;
            std::vector<size_t> cuts;  // segment ends
            size_t record_cut;         // 0: one record; else the handshake byte the second begins at
        } hellos[] = {
            {"hello cut at 3, 5 and 60", {3, 5, 60}, 0},
            {"hello over two segments", {1448}, 0},
            {"hello in two records", {}, 40},
        };
        for (const Hello &h : hellos) {
            for (const bool denied : {true, false}) {
                const qxtest::frames::Bytes hello =
                    qxtest::frames::tls_client_hello(denied ? "denied.test" : "allowed.test", 1930, true);
                const qxtest::frames::Bytes wire =
                    h.record_cut ? qxtest::frames::tls_two_records(hello, h.record_cut) : hello;
                const std::string whole(wire.begin(), wire.end());
                std::string args;
                size_t from = 0;
                std::vector<size_t> ends = h.cuts;
                ends.push_back(whole.size());
                for (const size_t end : ends) {
                    args += " " + hex(whole.substr(from, end - from));
                    from = end;
                }
                const std::string script = d + "/client" + std::to_string(++n) + ".py";
                qxtest::write_file(script, kSegmentClient);
                qxtest::write_file(script + ".want", denied ? "0 1" : "0 0");
                std::string out;
                lab.run(lab.client(), QX_PYTHON3 " " + script + " 192.0.2.130,443" + args, &out);
                const std::string label = std::string(h.what) + (denied ? ", denied: " : ", allowed: ") + out;
                if (denied) {
                    checks.expect(out.find("RESET") != std::string::npos, label);
                    checks.expect(qxtest::read_file(log).find(whole) == std::string::npos,
                                  label + ": reached the origin whole");
                } else {
                    const auto at_origin = [&] { return qxtest::read_file(log).find(whole) != std::string::npos; };
                    checks.expect(qxtest::wait_until(at_origin), label + ": not at the origin whole");
                }
            }
        }
        // Cut as no socket cuts: a request in IP fragments, which the README's rule has the kernel
        // put together before the queue, and a request whose Host segment goes ahead of its
        // request line. The raw sender's connections are its own: its kernel's resets stay home.
        qxtest::write_file(d + "/raw_client.py", kRawClient);
        const std::string own_resets = "iptables -A OUTPUT -p tcp --sport 20000:20999 --tcp-flags RST RST -j DROP";
        checks.expect(lab.run(lab.client(), own_resets) == 0, "the raw sender's ports");
        struct Raw {
            const char *what;
            const char *mode;
        } raws[] = {{"24-byte IP fragments", "frag"}, {"Host segment ahead of the request line", "ooo"}};
        std::string specs;
        std::vector<std::pair<std::string, bool>> sent;  // (whole request, denied)
        for (const Raw &r : raws) {
            for (const bool denied : {true, false}) {
                const std::string head = "GET /c" + std::to_string(++n) + " HTTP/1.1\r\n";
                const std::string rest = std::string("Host: ") + (denied ? "denied.test" : "allowed.test") +
                                         "\r\nAccept: */*\r\n\r\n";
                specs += std::string(" ") + r.mode + ":" + std::to_string(20000 + n) + ":" + hex(head) + ":" +
                         hex(rest);
                sent.emplace_back(head + rest, denied);
            }
        }
        const uint64_t reassembled = ip_counter("ReasmReqds");
        std::string out;
        // Debian's interpreter, whose scapy writes the test captures too.
        lab.run(lab.client(), "/usr/bin/python3 " + d + "/raw_client.py c0 192.0.2.10 192.0.2.130" + specs, &out);
        checks.expect(ip_counter("ReasmReqds") > reassembled, "the router got fragments");
        std::istringstream answers(out);
        for (size_t i = 0; i < sent.size(); i++) {
            std::string got;
            std::getline(answers, got);
            const auto &[whole, denied] = sent[i];
            const std::string label = std::string(raws[i / 2].what) + (denied ? ", denied: " : ", allowed: ") + got;
            const bool at_origin = qxtest::read_file(log).find(whole) != std::string::npos;
            if (denied) {
                checks.expect(got == "DENY" || got == "RESET", label);
                checks.expect(!at_origin, label + ": reached the origin whole");
            } else {
                checks.expect_eq(got, std::string("ok"), label);
                checks.expect(at_origin, label + ": not at the origin whole");
            }
        }
        checks.expect(static_cast<bool>(f.stop()), "stop");
        return 0;
    }, true);
}
