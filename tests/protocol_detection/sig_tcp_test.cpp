// The shipped TCP signatures through the union: the texts' caps, streams cut anywhere give the
// same answers, the byte at which a detection-mode flow becomes unknown, and the stand-alone
// operations on the other transport.
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde_lockstep.h"
#include "pde_text.h"
#include "pde_toys.h"

namespace {

using pdetoy::Flow;
using pdetoy::text;

struct Outcome {
    int r;
    int id;
    int sub;
    std::string cmd, host, path, rtsp;
    bool operator==(const Outcome &o) const
    {
        return r == o.r && id == o.id && sub == o.sub && cmd == o.cmd && host == o.host && path == o.path &&
               rtsp == o.rtsp;
    }
};

std::ostream &operator<<(std::ostream &o, const Outcome &x)
{
    return o << "r=" << x.r << " id=" << x.id << " sub=" << x.sub << " cmd=" << x.cmd << " host=" << x.host
             << " path=" << x.path << " rtsp=" << x.rtsp;
}

Outcome outcome(const Flow &f, int r)
{
    return {r, f.s.pde_id, f.s.pde_http_sub_id, text(f.s.http_cmd), text(f.s.http_host), text(f.s.http_path),
            text(f.s.rtsp_url)};
}

TEST(PdeHttpSignature, TextsStopAtTheirCapsAndStayTerminated)
{
    pdetoy::Rows saved;
    pdetext::set_rows("all");
    struct Case {
        const char *what;
        std::string payload;
        int id;
        qx_growable_string pde::*field;
        int length;
    };
    const Case cases[] = {
        {"target", "GET /" + std::string(12000, 'a') + " HTTP/1.1\r\n\r\n", 6, &pde::http_path, 10237},
        {"host", "GET / HTTP/1.1\r\nHost: " + std::string(4000, 'h') + "\r\n\r\n", 6, &pde::http_host, 3069},
        {"rtsp url", "PLAY rtsp://" + std::string(9000, 'b') + " RTSP/1.0\r\n", 37, &pde::rtsp_url, 8445},
        {"method", "GET /a HTTP/1.1\r\n\r\n", 6, &pde::http_cmd, 3},
    };
    for (const Case &c : cases) {
        Flow f;
        const pdetoy::Result res = pdetoy::run(pde_set_shipped, f, 6, c.payload);
        EXPECT_EQ(res.r, QX_PDE_MATCH) << c.what;
        EXPECT_EQ(f.s.pde_id, c.id) << c.what;
        const qx_growable_string &g = f.s.*c.field;
        ASSERT_NE(g.chars, nullptr) << c.what;
        EXPECT_EQ(g.index, c.length) << c.what;
        EXPECT_EQ(strlen(g.chars), static_cast<size_t>(c.length)) << c.what;
    }
}

// The streams of the signatures' cases, each as one payload; cut into pieces at random points
// (never after a byte that tested whether it ends the call, never after a completion) every
// stream ends with the same answer and texts.
TEST(PdeHttpSignature, StreamsCutAnywhereGiveTheSameAnswers)
{
    pdetoy::Rows saved;
    struct Case {
        const char *rows;
        std::string stream;
    };
    const Case cases[] = {
        {"tracker", "GET /index.html HTTP/1.1\r\nHost: h.test\r\n\r\n"},
        {"tracker", "GET  /x  HTTP/1.0\r\n\r\n"},
        {"tracker", "GET /x HTTP/1.2\r\n\r\n"},
        {"tracker", "GET / HTTP/1.0x\r\r\n\r\n"},
        {"tracker", "GET / HTTP/1.0\r\r\nHost: a\r\n\r\n"},
        {"tracker", "GET / HTTP/1.0\r\nHost:   hostA  \r\n\r\n"},
        {"tracker", "GET / HTTP/1.0\r\nHost:\r\nAccept: x\r\n\r\n"},
        {"tracker", "GET / HTTP/1.0\r\nHost:\r\nHost: hostB\r\n\r\n"},
        {"tracker", "GET / HTTP/1.0\r\nHost: a\r\nHost:\r\n\r\n"},
        {"tracker", "GET / HTTP/1.0\r\nHost: \t \r\nHost:\t\r\nx\r\n\r\n"},
        {"all", "GET / HTTP/1.1\r\nUser-Agent: winampX\r\nUser-Agent: itunes\r\n\r\n"},
        {"all", "GET / HTTP/1.1\r\nHost:\r\nUser-Agent:  WinAmp\r\n\r\n"},
        {"all", "GET /.hash=1 HTTP/1.1\r\nHost: Kazaa1\r\n\r\n"},
        {"all", "GET /abcdefgANDROID_x HTTP/1.1\r\n"},
        {"all", "OPTIONS rtsp://media.test:554/stream RTSP/1.0\r\n"},
        {"all", "PLAY RtSp://x/y\r\nz RTSP/1.0\r\n"},
        {"all", "OPTIONS rtsp://host/x HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"all", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"},
        {"none", std::string("\x00\x00\x00\x00\x00\x08\x00\x01\x00\x00\x00\x02\x00\x7f\x00\x33", 16)},
        {"none", std::string("\x00\x00\x00\x47", 4) + "abcdefghijklANDROID_"},
        {"none", std::string("\x00\x00\x00\xf4", 4) + "abcdefgTANGO"},
        {"none", std::string("ED\x00\x01", 4)},
        {"none", std::string("\x60\x00\x00\x00\x00\x00\xfc\xff\x03\x80\x59\x00", 12)},
    };
    std::mt19937 rng(88);
    for (const Case &c : cases) {
        pdetext::set_rows(c.rows);
        Flow whole;
        std::vector<uint8_t> tested(c.stream.size() + 1, 0);
        pde_lockstep_hook hook{};
        hook.last_tested = tested.data();
        const int r = pdetoy::run(pde_set_shipped, whole, 6, c.stream, &hook).r;
        const Outcome expected = outcome(whole, r);
        const size_t used = static_cast<size_t>(hook.examined);
        for (int round = 0; round < 30; round++) {
            Flow cut;
            int got = QX_PDE_CONTINUE;
            size_t at = 0;
            while (at < used) {
                size_t end = at + 1 + rng() % (used - at);
                // A cut right after a byte that tested for the call's end would change the answer.
                while (end < used && tested[end - 1] != 0)
                    end++;
                got = pdetoy::run(pde_set_shipped, cut, 6, c.stream.substr(at, end - at)).r;
                at = end;
            }
            ASSERT_EQ(outcome(cut, got), expected) << pdetext::escape(c.stream.data(), c.stream.size());
        }
    }
}

// With the tracker's rows a payload that begins nothing dies where Tango's offsets end: at its
// 13th byte, or by its 23rd when byte 12 can still begin a marker.
TEST(PdeHttpSignature, UnknownFlowsEndAtTheTangoWindow)
{
    pdetoy::Rows saved;
    pdetext::set_rows("tracker");
    std::mt19937 rng(13107);
    const std::string first = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 10000; i++) {
        std::string p(13 + rng() % 1488, '\0');
        for (char &c : p)
            c = static_cast<char>(rng());
        p[0] = first[rng() % first.size()];
        if (i % 7 == 0)
            p[12] = i % 2 ? 'A' : 'I';
        Flow f;
        const pdetoy::Result res = pdetoy::run(pde_set_shipped, f, 6, p);
        if (p[12] == 'A' || p[12] == 'I') {
            EXPECT_LE(res.n, 23) << i;
            if (res.r == QX_PDE_MATCH)
                EXPECT_EQ(f.s.pde_id, QX_PDE_ID_TANGO);
            else
                EXPECT_EQ(res.r, QX_PDE_UNKNOWN) << i;
        } else {
            EXPECT_EQ(res.r, QX_PDE_UNKNOWN) << i;
            EXPECT_EQ(res.n, 13) << i;
        }
    }
}

TEST(PdeHttpSignature, StandaloneOperationIgnoresTheOtherTransport)
{
    const char payload[] = "GET / HTTP/1.0\r\n\r\n";
    const int len = static_cast<int>(strlen(payload));
    Flow f;
    pde before = f.s;
    EXPECT_EQ(pde_http_tcp_execute(&f.s, 17, 1, 2, payload, len), QX_PDE_CONTINUE);
    EXPECT_EQ(memcmp(&before, &f.s, sizeof(pde)), 0);
    EXPECT_EQ(pde_http_tcp_execute(&f.s, 6, 1, 2, payload, len), QX_PDE_MATCH);
    EXPECT_EQ(f.s.pde_id, QX_PDE_ID_HTTP);
    EXPECT_EQ(f.s.machine_state_tcp_cs, 1);  // the union's member is not the stand-alone one's
    EXPECT_EQ(text(f.s.http_path), "/");
}

}  // namespace
