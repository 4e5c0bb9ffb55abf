// Real requests through the shipped signatures: curl's requests to local servers in the test's
// own network namespace, captured on its loopback, each client segment handed to the probe in
// the order it was sent; tshark's reading of the same request is the oracle for the texts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "pde_toys.h"
#include "process.h"
#include "qxtest.h"
#include "wire_capture.h"

namespace {

// Starts three local servers, captures what curl and a small Python client send them, and replays
// the captured client payloads through the probe program, comparing its printed answers with
// expected text. The helpers come in two halves: one launches Python servers and waits until their
// ports accept, the other turns tshark's hex fields into probe arguments and runs the probe. The
// order in the test matters: servers must accept before the capture starts, and the capture must
// stop before its rows are read.
const char kPython[] = "/usr/bin/python3";

// Reads one request up to its empty line and answers it with argv[2]'s text.
const char kStub[] = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(8)
while True:
    c, _ = s.accept()
    data = b''
    while b'\r\n\r\n' not in data:
        more = c.recv(4096)
        if not more:
            break
        data += more
    c.sendall(sys.argv[2].encode().decode('unicode_escape').encode('latin-1'))
    c.close()
)";

// Sends argv[2] to the port and reads the answer.
const char kClient[] = R"(
import socket, sys
c = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
c.sendall(sys.argv[2].encode())
c.recv(4096)
c.close()
)";

// One connect attempt to the loopback port, true once something listens there. The connection
// sends nothing and closes at once, so the stub server sees an empty read; its break on that read
// lets it go on to the next client.
bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// True only when the process started and its port then accepted a connection, so a caller can send
// requests straight away.
bool start_python(qxtest::Process &p, const std::vector<std::string> &args, const std::string &cwd, int port)
{
    qxtest::ProcessOptions o;
    o.program = kPython;
    o.args = args;
    o.cwd = cwd;
    o.own_group = true;
    return p.start(o) && qxtest::wait_until([&] { return accepts(port); });
}

// tshark's hex field as the probe's -x argument.
std::string hex_arg(const std::string &field)
{
    std::string hex;
    // Drops colon separators, so both "16:03" and "1603" become " -x 1603". The leading blank lets
    // callers append the result directly to other arguments.
    for (char c : field)
        if (c != ':')
            hex += c;
    return " -x " + hex;
}

// The probe's answers to one call per -x argument.
std::string probe(const std::string &args)
{
    int status = 0;
    // The exit status is dropped: a probe that fails shows up as a text mismatch in the caller's
    // check.
    return pdetoy::command_output(std::string(QX_PDE_PROBE) + " tcp " + args, &status);
}

int run(const std::string &command)
{
    int status = 0;
    pdetoy::command_output(command, &status);
    return status;
}

// The probe's last answer for the client segments sent to `port`, one call each in capture order.
std::string probe_segments(const qxtest::WireCapture &cap, int port, const std::string &flags)
{
    std::string args = flags;
    // Segments without payload, such as bare ACKs, are filtered out, so each probe call gets at
    // least one byte.
    for (const auto &row : cap.fields({"-Y", "tcp.dstport==" + std::to_string(port) + " && tcp.len>0"}, {"tcp.payload"}))
        if (!row.empty())
            args += hex_arg(row[0]);
    const std::string out = probe(args);
    const size_t end = out.find_last_not_of('\n');
    const size_t start = out.rfind('\n', end);
    // Cuts out the last line without its newline: for "a\nb\n", end is 2 and start is 1, giving
    // "b". With a single line start is npos, and the unsigned end - start wraps to end + 1, the
    // full length. Empty output has end at npos and gives "".
    return end == std::string::npos ? "" : out.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

TEST(PdeCurlWire, CapturedRequestsAgreeWithTheSignatures)
{
    if (access(kPython, X_OK) != 0 || run("command -v curl") != 0 || run("command -v dumpcap") != 0)
        GTEST_SKIP() << "python3, curl or dumpcap missing";
    qxtest::TempDir dir;
    // The body reports through ChildChecks and returns its status, which the macro after it
    // judges.
    auto r = qxtest::run_in_netns({}, [&] {
        qxtest::ChildChecks checks;
        // Fixed ports do not clash with the host's, since the namespace has its own.
        const int web = 18080, proxy = 18081, media = 18554;
        const std::string docs = dir.path() + "/docs";
        // The files must exist before the requests; http.server serves its working directory,
        // which is set to docs below.
        run("mkdir -p " + docs + " && echo hi > " + docs + "/index.html && echo x > " + docs + "/a.pls");
        qxtest::Process http, stub, rtsp;
        checks.expect(start_python(http, {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(web)}, docs, web),
                      "http.server");
        // The refusal ends curl's exchange after CONNECT, so no TLS bytes follow to the proxy
        // port. The doubled backslashes pass the escapes on as text, which the stub decodes into
        // real line ends.
        checks.expect(start_python(stub, {"-c", kStub, std::to_string(proxy),
                                          "HTTP/1.1 403 no\\r\\nContent-Length: 0\\r\\n\\r\\n"}, "", proxy),
                      "proxy stub");
        checks.expect(start_python(rtsp, {"-c", kStub, std::to_string(media), "RTSP/1.0 200 OK\\r\\nCSeq: 1\\r\\n\\r\\n"},
                                   "", media),
                      "rtsp stub");
        if (checks.failures() != 0)
            return checks.status();
        // Started only now, so the connections made while waiting for the servers are not in the
        // capture.
        qxtest::WireCapture cap(dir.path());
        std::string error;
        if (!cap.start(&error)) {
            checks.expect(false, "capture: " + error);
            return checks.status();
        }
        const std::string w = "http://127.0.0.1:" + std::to_string(web);
        run("curl -s " + w + "/index.html");
        run("curl -s -A 'WinAmp/5.9' " + w + "/a.pls");
        run("curl -s -p -x http://127.0.0.1:" + std::to_string(proxy) + " https://example.test/");
        run("curl -s rtsp://127.0.0.1:" + std::to_string(media) + "/media/stream");
        // curl does not send PLAY here, so the small client does. Its source sits inside shell
        // double quotes and therefore must contain no double quote, dollar sign or backtick. The
        // line ends in the request are real bytes, because the client sends its argument
        // undecoded. This must run after curl's rtsp request: the rows are later read by position.
        run(std::string(kPython) + " -c \"" + kClient + "\" " + std::to_string(media) +
            " 'PLAY rtsp://127.0.0.1:" + std::to_string(media) + "/media/stream RTSP/1.0\r\nCSeq: 1\r\n\r\n'");
        checks.expect(cap.stop(&error), "capture stop: " + error);

        // The two GETs share the web port: tshark's rows for it, first request first.
        const auto gets = cap.fields({"-d", "tcp.port==" + std::to_string(web) + ",http", "-Y", "http.request && tcp.dstport==" + std::to_string(web)},
                                     {"http.request.method", "http.host", "http.request.uri", "tcp.payload"});
        checks.expect_eq(gets.size(), 2u, "GET requests seen by tshark");
        // A failed check does not leave the body, so the size is tested again before indexing.
        if (gets.size() == 2) {
            const std::string host = "127.0.0.1:" + std::to_string(web);
            checks.expect_eq(gets[0][1], host, "tshark's host");
            for (size_t i = 0; i < 2; i++) {
                const size_t length = qxtest::hex_bytes(gets[i][3]).size();
                // Method, host and path come from tshark's columns, and n must equal the request's
                // full payload length. The index doubles as the expected sub: 0 for index.html, 1
                // for a.pls, whose run also passes --enable 1.
                checks.expect_eq(probe(std::string("--rows tracker") + (i == 1 ? " --enable 1" : "") + hex_arg(gets[i][3])),
                                 "r=1 id=6 sub=" + std::to_string(i) + " mc=1 st=final n=" + std::to_string(length) +
                                     " cmd=\"" + gets[i][0] + "\" host=\"" + gets[i][1] + "\" path=\"" + gets[i][2] +
                                     "\"\n",
                                 "GET " + gets[i][2]);
            }
        }
        const std::string connect = probe_segments(cap, proxy, "--rows tracker");
        // Nine characters include the blank after the id, so an id of 60 would not pass as 6. An
        // empty answer compares unequal rather than throwing.
        checks.expect_eq(connect.substr(0, 9), std::string("r=1 id=6 "), "CONNECT detected");
        checks.expect(connect.find("cmd=\"CONNECT\" host=\"example.test:443\" path=\"example.test:443\"") !=
                          std::string::npos,
                      "CONNECT texts: " + connect);
        // curl's RTSP request is OPTIONS *: no RTSP line, unknown at Tango's window.
        const auto media_rows =
            cap.fields({"-Y", "tcp.dstport==" + std::to_string(media) + " && tcp.len>0"}, {"tcp.payload"});
        checks.expect_eq(media_rows.size(), 2u, "two requests to the media port");
        if (media_rows.size() == 2) {
            // Both row sets must give the same answer. The n=13 covers "OPTIONS * RTS", so the
            // probe gives up inside the protocol word, with the method and path already stored.
            for (const char *rows : {"tracker", "all"})
                checks.expect_eq(probe(std::string("--rows ") + rows + hex_arg(media_rows[0][0])),
                                 std::string("r=0 id=-1 sub=0 mc=0 st=err n=13 cmd=\"OPTIONS\" path=\"*\"\n"), std::string("curl rtsp, rows ") + rows);
            const std::string play = probe("--rows tracker --enable 37" + hex_arg(media_rows[1][0]));
            checks.expect(play.rfind("r=1 id=37 ", 0) == 0 &&
                              play.find("rtsp=\"127.0.0.1:" + std::to_string(media) + "/media/stream\"") != std::string::npos,
                          "PLAY: " + play);
        }
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

}  // namespace
