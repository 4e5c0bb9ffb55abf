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

int pde_h323_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_rdp_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_socks_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_ssh_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_ventrilo_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_pcanywhere_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_rogerwilco_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_myspace_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_jabber_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_qq_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_imap_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_smtp_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_nntp_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_yahoo_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_msnmessenger_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_msnfiletransfer_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_mute_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_pop3_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_ftp_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_irc_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_gnutella_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_napster_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_edonkey_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_soulseek_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_ares_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_bittorrent_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_directconnect_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);
int pde_oscar_tcp_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);

namespace {

using pdetoy::Flow;
using pdetoy::text;

struct Outcome {
    int r;
    int id;
    int sub;
    int mc;
    std::string cmd, host, path, rtsp;
    bool operator==(const Outcome &o) const
    {
        return r == o.r && id == o.id && sub == o.sub && mc == o.mc && cmd == o.cmd && host == o.host && path == o.path &&
               rtsp == o.rtsp;
    }
};

std::ostream &operator<<(std::ostream &o, const Outcome &x)
{
    return o << "r=" << x.r << " id=" << x.id << " sub=" << x.sub << " mc=" << x.mc << " cmd=" << x.cmd << " host=" << x.host
             << " path=" << x.path << " rtsp=" << x.rtsp;
}

Outcome outcome(const Flow &f, int r)
{
    return {r, f.s.pde_id, f.s.pde_http_sub_id, f.s.match_count, text(f.s.http_cmd), text(f.s.http_host), text(f.s.http_path),
            text(f.s.rtsp_url)};
}

// A stream for expect_cuts_agree, under `rows` with the row `enable` on too (0: none).
struct CutCase {
    const char *rows;
    int enable;
    std::string stream;
};

// Runs `stream` whole, then cut into pieces at random points (never after a byte that tested
// whether it ends the call, never after a completion), and expects the same answer and texts.
void expect_cuts_agree(const char *rows, int enable, const std::string &stream, std::mt19937 &rng)
{
    pdetext::set_rows(rows);
    if (enable != 0)
        pde_info[enable].disabled.store(0);
    Flow whole;
    std::vector<uint8_t> tested(stream.size() + 1, 0);
    pde_lockstep_hook hook{};
    hook.last_tested = tested.data();
    const int r = pdetoy::run(pde_set_shipped, whole, 6, stream, &hook).r;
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
            got = pdetoy::run(pde_set_shipped, cut, 6, stream.substr(at, end - at)).r;
            at = end;
        }
        ASSERT_EQ(outcome(cut, got), expected) << rows << "+" << enable << " " << pdetext::escape(stream.data(), stream.size());
    }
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
    for (const Case &c : cases)
        expect_cuts_agree(c.rows, 0, c.stream, rng);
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

// The IMAP tag class, byte by byte: a one-byte tag completes exactly when the byte may stand in
// a tag; CR may, the lower-case r may not.
TEST(PdeMailSignatures, ImapTagClassByteByByte)
{
    pdetoy::Rows saved;
    pdetext::set_rows("tracker");
    saved.enable(QX_PDE_ID_IMAP);
    const std::string excluded("\x00\x0a\x20\x22\x25\x27\x28\x29\x2a\x2b\x5c\x72\x7b", 13);
    for (int b = 0; b < 256; b++) {
        Flow f;
        const pdetoy::Result res = pdetoy::run(pde_set_shipped, f, 6, std::string(1, static_cast<char>(b)) + " NOOP\r\n");
        const bool tag = excluded.find(static_cast<char>(b)) == std::string::npos;
        if (tag) {
            EXPECT_EQ(res.r, QX_PDE_MATCH) << b;
            EXPECT_EQ(f.s.pde_id, QX_PDE_ID_IMAP) << b;
            EXPECT_EQ(res.n, 8) << b;
        } else {
            EXPECT_NE(f.s.pde_id, QX_PDE_ID_IMAP) << b;
        }
    }
}

// The mail, news and messaging streams of the cases, cut anywhere, end as they do whole.
TEST(PdeMailSignatures, StreamsCutAnywhereGiveTheSameAnswers)
{
    pdetoy::Rows saved;
    const std::string ymsg("YMSG\x00\x10\x00\x00\x00\x20\x00\x57", 12);
    const CutCase cases[] = {
        {"tracker", 18, "a1 NOOP\r\n"},
        {"tracker", 18, "abcde CAPABILITY\r\n"},
        {"tracker", 18, "a1 login u p\r\n"},
        {"tracker", 18, "a1 LOGOUT \r\n"},
        {"tracker", 18, "a1 SELECT INBOX\r\r\n"},
        {"tracker", 18, "\r NOOP\r\n"},
        {"tracker", 17, "EHLO x\r\nMAIL FROM:x\r\n\r\n"},
        {"tracker", 17, "MAIL FROM:x\n\r\n"},
        {"tracker", 17, "EHLO x\r\nRCPT  TO:x\r\nRCPT TO:y\r\n"},
        {"all", 0, "EHLO LOGIN FROM:x\r\n"},
        {"all", 0, "EHLO login RCPT TO:x\r\n"},
        {"all", 0, "MAIL NOOP\r\nMAIL FROM:<a>\r\n"},
        {"all", 0, "YHOO LOGIN x y\r\n"},
        {"all", 0, "00000 LOGIN ANDROID_x\r\n"},
        {"all", 0, "abcde LOGIN IOS_iphone7\r\n"},
        {"all", 0, "EHLO authentIOS_iphone5"},
        {"tracker", 22, "XOVER 1-20\r\n"},
        {"tracker", 22, "MODE READER\r\n"},
        {"tracker", 22, "MODE READER\r\r\n"},
        {"tracker", 8, ymsg},
        {"tracker", 8, std::string("YMSG\x00\x00\x00\x00\x00\x00\x00L", 12)},
        {"tracker", 7, "VER 12 MSNP15 MSNP14 CVR0"},
        {"tracker", 7, "VER 1 MSNP8 CVCVR"},
        {"tracker", 32, "ver  msnftp\r\nver msnftp\r\nusr"},
        {"tracker", 32, "ver  00TANGOmsnftp\r\nver msnftp\r\nusr"},
        {"tracker", 21, "AESKey: 0a1b\nEndAESKey\n$"},
        {"tracker", 21, "PublicKey: \nEndPublicKey\n$"},
        {"tracker", 21, "AESKey: 0a1b\r\nEndAESKey\n$"},
    };
    std::mt19937 rng(90);
    for (const CutCase &c : cases)
        expect_cuts_agree(c.rows, c.enable, c.stream, rng);
}

// A signature alone on its own member, its row on: nothing at all for the other transport, for
// TCP its id on `payload` with every other member left at the start, and a first byte
// `refused` that begins none of its forms rejects it for good.
struct StandaloneCase {
    PDE_EXECUTE_FN fn;
    int id;
    int pde::*member;
    std::string payload;
    std::string refused = std::string(1, '\0');
};

void expect_standalone(const StandaloneCase &c)
{
    pde_info[c.id].disabled.store(0);
    const int len = static_cast<int>(c.payload.size());
    Flow f;
    const pde before = f.s;
    EXPECT_EQ(c.fn(&f.s, 17, 1, 2, c.payload.data(), len), QX_PDE_CONTINUE) << c.id;
    EXPECT_EQ(memcmp(&before, &f.s, sizeof(pde)), 0) << c.id;
    EXPECT_EQ(c.fn(&f.s, 6, 1, 2, c.payload.data(), len), QX_PDE_MATCH) << c.id;
    EXPECT_EQ(f.s.pde_id, c.id);
    EXPECT_EQ(f.s.match_count, 1) << c.id;
    EXPECT_NE(f.s.*c.member, 1) << c.id;
    f.s.*c.member = 1;
#define QX_ALONE_MEMBER(name) EXPECT_EQ(f.s.machine_state_##name##_cs, 1) << c.id << " " #name;
    QX_PDE_ALL_MACHINES(QX_ALONE_MEMBER)  // the union's members are not the stand-alone one's
#undef QX_ALONE_MEMBER
    Flow g;
    EXPECT_EQ(c.fn(&g.s, 6, 1, 2, c.refused.data(), static_cast<int>(c.refused.size())), QX_PDE_UNKNOWN) << c.id;
    EXPECT_EQ(c.fn(&g.s, 6, 1, 2, c.payload.data(), len), QX_PDE_UNKNOWN) << c.id;
    EXPECT_EQ(g.s.pde_id, -1) << c.id;
    pde_info[c.id].disabled.store(1);
}

// Each stand-alone machine: nothing at all for the other transport, and for TCP the answer of the
// union over that signature alone.
TEST(PdeMailSignatures, StandaloneMachinesAgreeWithTheUnionAndIgnoreUdp)
{
    pdetoy::Rows saved;
    pdetext::set_rows("none");
    const StandaloneCase cases[] = {
        {pde_imap_tcp_execute, QX_PDE_ID_IMAP, &pde::machine_state_imap_tcp_cs, "a1 NOOP\r\n"},
        {pde_smtp_tcp_execute, QX_PDE_ID_SMTP, &pde::machine_state_smtp_tcp_cs, "EHLO x\r\nMAIL FROM:x\r\n"},
        {pde_nntp_tcp_execute, QX_PDE_ID_NNTP, &pde::machine_state_nntp_tcp_cs, "ARTICLE 12\r\n"},
        {pde_yahoo_tcp_execute, QX_PDE_ID_YAHOO, &pde::machine_state_yahoo_tcp_cs, "YMSGL"},
        {pde_msnmessenger_tcp_execute, QX_PDE_ID_MSNMESSENGER, &pde::machine_state_msnmessenger_tcp_cs,
         "VER 1 MSNP8 CVR0"},
        {pde_msnfiletransfer_tcp_execute, QX_PDE_ID_MSNFILETRANSFER, &pde::machine_state_msnfiletransfer_tcp_cs,
         "ver  msnftp\r\nver msnftp\r\nusr"},
        {pde_mute_tcp_execute, QX_PDE_ID_MUTE, &pde::machine_state_mute_tcp_cs, "AESKey: 0a1b\nEndAESKey\n$"},
        {pde_pop3_tcp_execute, QX_PDE_ID_POP3, &pde::machine_state_pop3_tcp_cs, "USER u\r\nPASS p\r\nRETR 1\r\n"},
        {pde_ftp_tcp_execute, QX_PDE_ID_FTP, &pde::machine_state_ftp_tcp_cs, "USER u\r\nPASS p\r\nPWD"},
        {pde_irc_tcp_execute, QX_PDE_ID_IRC, &pde::machine_state_irc_tcp_cs, "NICK a\r\nUSER"},
    };
    for (const StandaloneCase &c : cases)
        expect_standalone(c);
}

// The voice, remote-access, proxy and binary chat signatures alone: nothing for the other
// transport, their own id for TCP, the union's member and the other machines' members left at
// the start; QQ writes its id on the SSL tie's payload, SOCKS 5's header accepts without one.
TEST(PdeVoiceSignatures, StandaloneMachinesIgnoreUdpAndKeepToTheirMember)
{
    pdetoy::Rows saved;
    pdetext::set_rows("none");
    // NUL begins Ventrilo and pcAnywhere: each refuses a first byte of its own.
    const StandaloneCase cases[] = {
        {pde_h323_tcp_execute, QX_PDE_ID_H323, &pde::machine_state_h323_tcp_cs, std::string("\x03\x00\x00\x10\x02" "AB", 7), "\x04"},
        {pde_rdp_tcp_execute, QX_PDE_ID_RDP, &pde::machine_state_rdp_tcp_cs,
         std::string("\x03\x00\x00\x2a\x25\xe0\x00\x00\x00\x00\x00" "Cookie: mstsh", 24), "\x04"},
        {pde_socks_tcp_execute, QX_PDE_ID_SOCKS, &pde::machine_state_socks_tcp_cs,
         std::string("\x04\x01\x00\x50\x0a\x00\x00\x01$", 9), "\x03"},
        {pde_ssh_tcp_execute, QX_PDE_ID_SSH, &pde::machine_state_ssh_tcp_cs, "SSH-2.0", "s\x01"},
        {pde_ventrilo_tcp_execute, QX_PDE_ID_VENTRILO, &pde::machine_state_ventrilo_tcp_cs,
         std::string("\x00T\xaaV0\xcf\x9f\xafq\xc6\xc0\xfe\xeb\xb5" "a/", 16), "\x01"},
        {pde_pcanywhere_tcp_execute, QX_PDE_ID_PCANYWHERE, &pde::machine_state_pcanywhere_tcp_cs,
         std::string("\x00\x00\x00\x00o\x06\xfe", 7), "\x01"},
        {pde_rogerwilco_tcp_execute, QX_PDE_ID_ROGERWILCO, &pde::machine_state_rogerwilco_tcp_cs,
         "\\gamename\\rogerwilco\\", "/"},
        {pde_myspace_tcp_execute, QX_PDE_ID_MYSPACE, &pde::machine_state_myspace_tcp_cs,
         "\\login2\\a\\username\\b\\response\\", "/"},
        {pde_jabber_tcp_execute, QX_PDE_ID_JABBER, &pde::machine_state_jabber_tcp_cs, "<stream:stream", "x"},
        {pde_qq_tcp_execute, QX_PDE_ID_QQ, &pde::machine_state_qq_tcp_cs, std::string("\x00\x02\x01\x03\x03", 5), "\x01\x01"},
    };
    for (const StandaloneCase &c : cases)
        expect_standalone(c);
    pde_info[QX_PDE_ID_SOCKS].disabled.store(0);
    Flow socks5;
    EXPECT_EQ(pde_socks_tcp_execute(&socks5.s, 6, 1, 2, "\x05\x01\x00\x01", 4), QX_PDE_MATCH);
    EXPECT_EQ(socks5.s.pde_id, -1);
    EXPECT_EQ(socks5.s.match_count, 0);
    EXPECT_EQ(pde_socks_tcp_execute(&socks5.s, 6, 1, 2, "\x0a", 1), QX_PDE_UNKNOWN);
    // Any union run leaves every stand-alone member at its start.
    pdetext::set_rows("all");
#define QX_VOICE_MEMBER(name) EXPECT_EQ(f.s.machine_state_##name##_cs, 1) << c.id << " " #name;
    for (const StandaloneCase &c : cases) {
        Flow f;
        pdetoy::run(pde_set_shipped, f, 6, c.payload);
        QX_PDE_SIGNATURE_MACHINES(QX_VOICE_MEMBER)
    }
#undef QX_VOICE_MEMBER
}

// Once QQ has its start byte nothing ends it: a tail of any length, whole or in many calls, keeps
// the union waiting, with every row enabled.
TEST(PdeVoiceSignatures, QqTailKeepsTheUnionWaiting)
{
    pdetoy::Rows saved;
    pdetext::set_rows("all");
    const std::string tail(10000, 'A');
    Flow whole;
    EXPECT_EQ(pdetoy::run(pde_set_shipped, whole, 6, "\x02").r, QX_PDE_CONTINUE);
    EXPECT_EQ(pdetoy::run(pde_set_shipped, whole, 6, tail).r, QX_PDE_CONTINUE);
    EXPECT_EQ(whole.s.pde_id, -1);
    Flow cut;
    EXPECT_EQ(pdetoy::run(pde_set_shipped, cut, 6, "\x02").r, QX_PDE_CONTINUE);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(pdetoy::run(pde_set_shipped, cut, 6, tail.substr(static_cast<size_t>(i) * 100, 100)).r,
                  QX_PDE_CONTINUE)
            << i;
    // Its 03 at the end of a later call still completes, the count wrapping after 255.
    for (int i = 1; i <= 256; i++) {
        ASSERT_EQ(pdetoy::run(pde_set_shipped, cut, 6, "\x03").r, QX_PDE_MATCH) << i;
        ASSERT_EQ(cut.s.match_count, i % 256) << i;
    }
    EXPECT_EQ(cut.s.pde_id, QX_PDE_ID_QQ);
}

// Streams of these signatures and of the ties they take part in, cut anywhere, end as they do
// whole.
TEST(PdeVoiceSignatures, StreamsCutAnywhereGiveTheSameAnswers)
{
    pdetoy::Rows saved;
    const CutCase cases[] = {
        {"all", 0, std::string("\x03\x00\x00\x10\x0e" "abcdefghijklmnXYZ", 22)},
        {"all", 0, std::string("\x03\x00\x00\x0c\x07\x00\x00" "TANGO", 12)},
        {"all", 0, std::string("\x03\x00\x00\x20\x0f" "AAAAAAAAAAAAAAA\x05", 21)},
        {"all", 0, std::string("\x03\x00\x00\x2a\x25\xe0\x00\x00\x00\x00\x00" "Cookie: mstshash=user\r\n", 34)},
        {"all", 0, std::string("\x04\x01\x00\x50\x0a\x00\x00\x01$\x00", 10)},
        {"all", 0, std::string("\x04\x02\x00\x50\x0a\x00\x00\x03", 8)},
        {"all", 0, std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50", 10)},
        {"all", 0, "SSH-1.99-OpenSSH"},
        {"all", 0, "\\gamename\\rogerwilco\\"},
        {"all", 0, std::string("\x00T\xaaV0\xcf\x9f\xafq\xc6\xc0\xfe\xeb\xb5" "a/", 16)},
        {"all", 0, std::string("\x00\x00\x00\x00o\x06\xfe", 7)},
        {"none", 25, "\\login2\\x\\response\\y\\username\\z\\response\\"},
        {"none", 20, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n \t<stream:stream to='x'>"},
        {"all", 0, std::string("0\x02\x01\x03\x04\x03", 6)},
        {"all", 0, std::string("\x00\x02\x01\x03\x03", 5)},
        {"all", 0, std::string("\x02\x00\x00\x00\x00\x00\x00TANGO\x00\x03", 14)},
    };
    std::mt19937 rng(93);
    for (const CutCase &c : cases)
        expect_cuts_agree(c.rows, c.enable, c.stream, rng);
}

// The login streams (POP3, FTP, IRC and their races), cut anywhere, end as they do whole.
TEST(PdeLoginSignatures, StreamsCutAnywhereGiveTheSameAnswers)
{
    pdetoy::Rows saved;
    const CutCase cases[] = {
        {"tracker", 19, "USER abc\r\nPASS x\r\nSTAT\r\n"},
        {"tracker", 19, "APOP abc 123\r\nSTAT\r\n"},
        {"tracker", 19, "CAPA\r\nUSER abc\r\nPASS x\r\nUIDL\r\n"},
        {"tracker", 19, "CAPA\r\r\nUSER abc\r\nPASS x\r\nUIDL\r\n"},
        {"tracker", 19, "USER x\r\nPASS STAT\r\n"},
        {"tracker", 19, "USER x\nPASS \r\nSTAT\r\n"},
        {"tracker", 19, "USER x\r\nPASS y\r\nRETRETR 5\r\n"},
        {"tracker", 19, "USER x\r\nPASS y\r\nRETRETR5\r\n"},
        {"tracker", 19, "USER x\r\nPASS y\r\nRETR  1\r\n"},
        {"tracker", 11, "USER x\r\nPASS p\r\nSYST\r\n"},
        {"tracker", 11, "USER\r\nPASS\r\nCWD"},
        {"tracker", 11, "USER u\r\nPASS\r\nPPWD\r\n"},
        {"tracker", 11, "USERPASS\r\nCWD\r\n"},
        {"tracker", 10, "NICK alice\r\nUSER alice 0 * :A\r\n"},
        {"tracker", 10, "NICKUSUSER"},
        {"tracker", 10, "PASS x\r\nNICK a\r\nUSER b\r\n"},
        {"all", 0, "USER x\r\nPASS p\r\nSYST\r\nSTAT\r\n"},
        {"all", 0, "USER x\r\nNICK z\r\nPASS p\r\nSYST\r\n"},
        {"all", 0, "USER x\r\nPASS STAT\r\nPWD"},
        {"all", 0, "USER x\r\nPASSSTAT\r\nPWD"},
        {"all", 0, "APOP CAPABILITY\r\n"},
        {"all", 0, "APOP login STAT\r\n"},
        {"all", 0, "USER NOOP\r\nPASS\r\nCWD\r\n"},
        {"all", 0, "USERNICK"},
        {"all", 0, "APOPSTATANGO\r\n"},
        {"all", 0, std::string("USER\x00\x00\x00TANGO\r\nPASS \r\nSTAT\r\n", 26)},
        {"all", 0, "USERr EXAMINE x\r\n"},
        {"all", 0, "USER\r EXAMINE x\r\n"},
    };
    std::mt19937 rng(91);
    for (const CutCase &c : cases)
        expect_cuts_agree(c.rows, c.enable, c.stream, rng);
}

// The peer-to-peer streams, cut anywhere, end as they do whole.
TEST(PdeP2pSignatures, StreamsCutAnywhereGiveTheSameAnswers)
{
    pdetoy::Rows saved;
    struct Case {
        const char *rows;
        int enable;
        std::string stream;
    };
    const Case cases[] = {
        {"all", 0, "gnutella connect/0.6\r\nx"},
        {"all", 0, "gnutella connect/0.66\r\ncontent-type: application/x-gnutella"},
        {"all", 0, "get /x\r\nuser-agent: gnucleuser-agent: imesh"},
        {"all", 0, "get /uri-res/n2r?urn:sha1:ABC"},
        {"all", 0, "queue 0123abcd1.2.3.4:6346"},
        {"all", 0, std::string("gnd\x02\x00\x00\x01", 7)},
        {"all", 0, "giv 0:0123abcdef/file\n"},
        {"all", 0, "0\x06nick pw 6699 \"x\" 10"},
        {"all", 0, "a\x06" "aaaa TANGO 6699 \"c\" 3"},
        {"all", 0, "1getali\"ce\"x\""},
        {"all", 0, "1get!!\"TANGO\""},
        {"all", 0, std::string("\xe3\x00\x00\x00\x00\x03\x01\x0f\x36\x12\xe3\x00\x00", 13)},
        {"all", 0, std::string("\xd4\x03\x03\x01\x0f\x36\x12\xd4", 8)},
        {"all", 0, std::string("\xe3\x00\x00\x00\x00\x00\x00TANGO\x03\x01\x0f\x36\x12\xc5", 18)},
        {"all", 0, "\x13" "BitTorrent protocol and more"},
        {"all", 0, "Caa\x01\x01" "aaa\x05"},
        {"tracker", 28, "C\x01\x05"},
        {"tracker", 26, "\x03Z\x06\x06\x05"},
        {"tracker", 30, "$mynick x"},
        {"tracker", 9, "*\x01\xab\xcd\x0c\x01\x80\x03"},
    };
    std::mt19937 rng(92);
    for (const Case &c : cases)
        expect_cuts_agree(c.rows, c.enable, c.stream, rng);
}

// The searches that never end by themselves keep the flow pending, a call at a time, and read
// nothing past their payload (the sanitizers watch the exact-size copies).
TEST(PdeP2pSignatures, SearchesStayPendingOverLongFlows)
{
    pdetoy::Rows saved;
    pdetext::set_rows("all");
    const std::string openings[] = {"\xe3", "gnutella", "get /", std::string("0\x06nick pw 6699 \"", 16)};
    for (const std::string &opening : openings) {
        const std::string rest(10000, 'x');
        Flow whole;
        EXPECT_EQ(pdetoy::run(pde_set_shipped, whole, 6, opening + rest).r, QX_PDE_CONTINUE) << opening;
        EXPECT_EQ(whole.s.pde_id, -1) << opening;
        Flow cut;
        EXPECT_EQ(pdetoy::run(pde_set_shipped, cut, 6, opening).r, QX_PDE_CONTINUE) << opening;
        for (size_t at = 0; at < rest.size(); at += 100) {
            const pdetoy::Result res = pdetoy::run(pde_set_shipped, cut, 6, rest.substr(at, 100));
            ASSERT_EQ(res.r, QX_PDE_CONTINUE) << opening << " " << at;
            ASSERT_EQ(res.n, 100) << opening << " " << at;
        }
    }
    // The flag is read on eDonkey's first byte only: set before it, the key never counts.
    Flow off;
    pde_info[QX_PDE_ID_EDONKEY].disabled.store(1);
    EXPECT_EQ(pdetoy::run(pde_set_shipped, off, 6, "\xe3").r, QX_PDE_CONTINUE);
    pde_info[QX_PDE_ID_EDONKEY].disabled.store(0);
    EXPECT_EQ(pdetoy::run(pde_set_shipped, off, 6, "\x03\x01\x0f\x36\x12\xe3").r, QX_PDE_CONTINUE);
    Flow on;
    EXPECT_EQ(pdetoy::run(pde_set_shipped, on, 6, "\xe3").r, QX_PDE_CONTINUE);
    pde_info[QX_PDE_ID_EDONKEY].disabled.store(1);
    {
        pde_lockstep_hook hook{};
        const std::string key("\x03\x01\x0f\x36\x12\xe3", 6);
        EXPECT_EQ(pdetoy::run(pde_set_shipped, on, 6, key, &hook).r, QX_PDE_MATCH);
        EXPECT_EQ(on.s.pde_id, QX_PDE_ID_EDONKEY);
        EXPECT_EQ(hook.examined, 6);
    }
}

// The eight stand-alone machines: nothing at all for the other transport, and for TCP the answer
// of the union over that signature alone, in their own member only.
TEST(PdeP2pSignatures, StandaloneMachinesAgreeWithTheUnionAndIgnoreUdp)
{
    pdetoy::Rows saved;
    pdetext::set_rows("none");
    struct Case {
        PDE_EXECUTE_FN fn;
        int id;
        int pde::*member;
        std::string payload;
        int examined;
    };
    const Case cases[] = {
        {pde_gnutella_tcp_execute, QX_PDE_ID_GNUTELLA, &pde::machine_state_gnutella_tcp_cs, "queue 1.2.3.4:6346", 15},
        {pde_napster_tcp_execute, QX_PDE_ID_NAPSTER, &pde::machine_state_napster_tcp_cs, "0\x06n p 1 \"x\" 10", 13},
        {pde_edonkey_tcp_execute, QX_PDE_ID_EDONKEY, &pde::machine_state_edonkey_tcp_cs,
         std::string("\xe3\x03\x01\x0f\x36\x12\x03\x01\x0f", 9), 8},
        {pde_soulseek_tcp_execute, QX_PDE_ID_SOULSEEK, &pde::machine_state_soulseek_tcp_cs, "C\x01\x05\x05", 3},
        {pde_ares_tcp_execute, QX_PDE_ID_ARES, &pde::machine_state_ares_tcp_cs, "\x03Z\x06\x06\x05", 5},
        {pde_bittorrent_tcp_execute, QX_PDE_ID_BITTORRENT, &pde::machine_state_bittorrent_tcp_cs,
         "\x13" "BitTorrent protocolxxxxxxxx", 20},
        {pde_directconnect_tcp_execute, QX_PDE_ID_DIRECTCONNECT, &pde::machine_state_directconnect_tcp_cs, "$key x", 5},
        {pde_oscar_tcp_execute, QX_PDE_ID_OSCAR, &pde::machine_state_oscar_tcp_cs,
         std::string("*\x01\x00\x00\x0c\x01\x80\x03", 8), 8},
    };
    for (const Case &c : cases) {
        pde_info[c.id].disabled.store(0);
        const int len = static_cast<int>(c.payload.size());
        Flow f;
        const pde before = f.s;
        EXPECT_EQ(c.fn(&f.s, 17, 1, 2, c.payload.data(), len), QX_PDE_CONTINUE) << c.id;
        EXPECT_EQ(memcmp(&before, &f.s, sizeof(pde)), 0) << c.id;
        EXPECT_EQ(c.fn(&f.s, 6, 1, 2, c.payload.data(), len), QX_PDE_MATCH) << c.id;
        EXPECT_EQ(f.s.pde_id, c.id);
        EXPECT_EQ(f.s.match_count, 1) << c.id;
        EXPECT_EQ(f.s.machine_state_tcp_cs, 1) << c.id;  // the union's member is not the stand-alone one's
        // The union over the same bytes completes on the same byte.
        Flow u;
        const pdetoy::Result res = pdetoy::run(pde_set_shipped, u, 6, c.payload);
        EXPECT_EQ(res.r, QX_PDE_MATCH) << c.id;
        EXPECT_EQ(res.n, c.examined) << c.id;
        EXPECT_EQ(u.s.pde_id, c.id);
        // 7F 7F begins none of them (Napster's login takes any first byte, not 7F second).
        Flow g;
        const int r = c.fn(&g.s, 6, 1, 2, "\x7f\x7f", 2);
        EXPECT_EQ(r, QX_PDE_UNKNOWN) << c.id;
        EXPECT_EQ(g.s.pde_id, -1) << c.id;
        pde_info[c.id].disabled.store(1);
    }
}

}  // namespace
