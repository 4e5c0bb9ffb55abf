// The lock-step runner: the fixed cost of a call (a 1-byte payload and the reset after it), the
// cost per byte with 1, 4, 16 and 37 live search-forever signatures against a floor of one
// dependent table load per byte, whether a run allocates, and the signature compiler's run time.
// The shipped TCP signatures: an HTTP flow's first payload with the tracker's rows and with all,
// a Host value run up to its cap, FastTrack's search over a long target, and the bytes a payload
// that begins nothing costs before the union errs; an SMTP and an MSN search that never complete,
// and the first IMAP line; the eDonkey, Gnutella and Napster searches that never complete.
// Report: "per_sig_byte" over "floor_byte" gives the ratio of a live signature's step to the bare
// transition measured in the same run. The shipped UDP union on a flow's first datagram (a reset
// and one call) is measured against the reset alone (BM_ResetOnly): a DNS response and query, a
// client hello of 79 bytes and one of 1350 with 20 tags, an INVITE and random bytes, each with
// the tracker's rows plus DNS and with every row; "n" is the bytes examined.
// The voice and binary chat signatures: QQ's tail, MySpace's key search and Jabber's white space
// over 64 KiB, and an RDP and a SOCKS 4 request as a flow's first payload against the reset alone.
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pde_bench_inputs.h"
#include "pde_lockstep.h"
#include "pdec.h"

extern const pde_sig_set pde_set_toy;

namespace {

using pdebench::get_400;
using pdebench::reset_and_call;
using pdebench::Rows;
using pdebench::tls_hello;

// One call of the shipped TCP union on `p`.
int shipped_tcp(struct pde *s, const std::string &p)
{
    return pde_lockstep_execute(&pde_set_shipped, s, 6, p.data(), static_cast<int>(p.size()));
}

const pde_sig_def *search()
{
    return pde_lockstep_find(&pde_set_toy, "search_tcp");
}

// A payload the search toys never complete on.
std::string stream(size_t n)
{
    std::string s(n, 'a');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7) % 23);
    return s;
}

pde_sig_set copies(std::vector<const pde_sig_def *> &sigs, int n)
{
    sigs.assign(static_cast<size_t>(n), search());
    return {"bench", sigs.data(), n, nullptr, 0};
}

// A call of one byte and the reset after it, on the shipped set (0) or one signature (1).
void BM_Call(benchmark::State &state)
{
    std::vector<const pde_sig_def *> sigs;
    const pde_sig_set one = copies(sigs, 1);
    const pde_sig_set *set = state.range(0) == 0 ? &pde_set_shipped : &one;
    struct pde s;
    pde_reset_fresh(&s);
    const char byte = 'x';
    for (auto _ : state) {
        benchmark::DoNotOptimize(pde_lockstep_execute(set, &s, 6, &byte, 1));
        pde_reset(&s);
    }
}
BENCHMARK(BM_Call)->Arg(0)->Arg(1);

// The floor of a call's cost: the reset alone.
void BM_ResetOnly(benchmark::State &state)
{
    struct pde s;
    pde_reset_fresh(&s);
    for (auto _ : state) {
        benchmark::DoNotOptimize(&s);
        pde_reset(&s);
    }
}
BENCHMARK(BM_ResetOnly);

void BM_PerByte(benchmark::State &state)
{
    const int live = static_cast<int>(state.range(0));
    std::vector<const pde_sig_def *> sigs;
    const pde_sig_set set = copies(sigs, live);
    const std::string payload = stream(4096);
    struct pde s;
    pde_reset_fresh(&s);
    struct mallinfo2 before = mallinfo2();
    reset_and_call(state, &s, [&](struct pde *r) {
        return pde_lockstep_execute(&set, r, 6, payload.data(), static_cast<int>(payload.size()));
    });
    struct mallinfo2 after = mallinfo2();
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(payload.size());
    state.counters["per_byte"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_sig_byte"] =
        benchmark::Counter(bytes * live, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["heap_growth"] = static_cast<double>(after.uordblks) - static_cast<double>(before.uordblks);
    pde_reset(&s);
}
BENCHMARK(BM_PerByte)->Arg(1)->Arg(4)->Arg(16)->Arg(37);

// The floor: one dependent load per byte, from the machine's own step table and byte classes,
// which is the least a table-driven signature can cost.
void BM_FloorTransition(benchmark::State &state)
{
    const pde_sig_def *d = search();
    const std::string payload = stream(4096);
    for (auto _ : state) {
        uint32_t row = 1u << d->class_shift;
        for (char c : payload)
            row = d->step[row + d->classes[static_cast<uint8_t>(c)]];
        benchmark::DoNotOptimize(row);
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(payload.size());
    state.counters["floor_byte"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FloorTransition);

// The general lookup, for comparison: class, transition index (keyed by state, class and flag
// combination) and the transition itself, two dependent loads and a multiply per byte.
void BM_FloorGeneralLookup(benchmark::State &state)
{
    const pde_sig_def *d = search();
    const std::string payload = stream(4096);
    const int combos = 1 << (d->row_count + 1);
    for (auto _ : state) {
        unsigned s = 1;
        for (char c : payload)
            s = d->transitions[d->next[(s * d->class_count + d->classes[static_cast<uint8_t>(c)]) * combos]].target;
        benchmark::DoNotOptimize(s);
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(payload.size());
    state.counters["lookup_byte"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FloorGeneralLookup);

// pde_reset and one whole request: arg 0 the tracker's rows, 1 all rows.
void BM_Http_get_400(benchmark::State &state)
{
    Rows rows(state.range(0) == 0);
    const std::string p = get_400();
    struct pde s;
    pde_reset_fresh(&s);
    reset_and_call(state, &s, [&](struct pde *r) { return shipped_tcp(r, p); });
    state.counters["bytes"] = static_cast<double>(p.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
    pde_reset(&s);
}
BENCHMARK(BM_Http_get_400)->Arg(0)->Arg(1)->ArgName("all");

// TLS ClientHellos: a reset and one call. Arg 0 picks the hello: pdebench::tls_hello's four, then
// the captured s_client and curl hellos (below); arg 1: the tracker's rows plus TLS (0) or all (1).
// "heap_growth" over the run stays 0 when the name is the only block and the reset frees it.
// Hellos 4 and 5: the s_client and curl hellos (named www.example.test) captured on a loopback, as
// kept among the TLS fuzz target's seeds behind its three bytes of rows and cuts.
std::string captured_hello(const char *seed)
{
    std::ifstream in(std::string(QX_SOURCE_DIR "/fuzz/corpus/qxef_pde_tls/") + seed, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string bytes = out.str();
    return bytes.size() > 3 ? bytes.substr(3) : std::string();
}

void BM_Tls_hello(benchmark::State &state)
{
    Rows rows(state.range(1) == 0);
    pde_info[QX_PDE_ID_SSL].disabled.store(0);
    const int kind = static_cast<int>(state.range(0));
    const std::string p = kind == 4   ? captured_hello("wire_sclient_all")
                          : kind == 5 ? captured_hello("wire_curl_all")
                                      : tls_hello(kind);
    struct pde s;
    pde_reset_fresh(&s);
    pde_lockstep_execute(&pde_set_shipped, &s, 6, p.data(), static_cast<int>(p.size()));
    if (s.tls_server_name == nullptr)
        state.SkipWithError("no name");
    struct mallinfo2 before = mallinfo2();
    reset_and_call(state, &s, [&](struct pde *r) { return shipped_tcp(r, p); });
    struct mallinfo2 after = mallinfo2();
    state.counters["bytes"] = static_cast<double>(p.size());
    state.counters["heap_growth"] = static_cast<double>(after.uordblks) - static_cast<double>(before.uordblks);
    pde_reset(&s);
}
BENCHMARK(BM_Tls_hello)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})->ArgNames({"hello", "all"});

// X (a) against X with a 16,000-byte extension before the name (b), in alternating blocks: the
// extension is passed over by one skip, so "b_over_a" stays near 1. Arg: the tracker's rows plus
// TLS (0) or all (1).
void BM_Tls_16k_vs_x(benchmark::State &state)
{
    Rows rows(state.range(0) == 0, QX_PDE_ID_SSL);
    const std::string x = tls_hello(0), big = tls_hello(3);
    struct pde s;
    pde_reset_fresh(&s);
    pdebench::alternate(
        state, &s, [&](struct pde *r) { return shipped_tcp(r, x); }, [&](struct pde *r) { return shipped_tcp(r, big); });
    pde_reset(&s);
}
BENCHMARK(BM_Tls_16k_vs_x)->Arg(0)->Arg(1)->ArgName("all");

// "Host:" CR LF, then one 8 KiB line that the value takes in, appended up to the cap.
void BM_Http_host_run_8KiB(benchmark::State &state)
{
    Rows rows(true);
    const std::string p = "GET / HTTP/1.1\r\nHost:\r\n" + std::string(8192, 'h') + "\r\n";
    struct pde s;
    pde_reset_fresh(&s);
    int grown = 0;
    for (auto _ : state) {
        pde_reset(&s);
        benchmark::DoNotOptimize(pde_lockstep_execute(&pde_set_shipped, &s, 6, p.data(), static_cast<int>(p.size())));
        grown = s.http_host.size / pde_text_step[PDE_FIELD_HTTP_HOST];
    }
    state.counters["ns_per_byte"] =
        benchmark::Counter(static_cast<double>(state.iterations() * p.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = grown;  // the first allocation and each growth by the step
    state.counters["host_bytes"] = s.http_host.index;
    pde_reset(&s);
}
BENCHMARK(BM_Http_host_run_8KiB);

// pde_reset and one call with payload p, per iteration, under the rows the caller set; gives the
// id the last call left.
int reset_and_run(benchmark::State &state, const std::string &p)
{
    struct pde s;
    pde_reset_fresh(&s);
    reset_and_call(state, &s, [&](struct pde *r) { return shipped_tcp(r, p); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
    const int id = s.pde_id;
    pde_reset(&s);
    return id;
}

// "GET /.hash=" and 64 KiB without the client word, every row on.
void BM_Search_fasttrack_kazaa_64KiB(benchmark::State &state)
{
    Rows rows(false);
    reset_and_run(state, "GET /.hash=" + stream(65536));
}
BENCHMARK(BM_Search_fasttrack_kazaa_64KiB);

// "EHLO x" and 64 KiB of lines without a sender or recipient marker.
void BM_Search_smtp_ehlo_64KiB(benchmark::State &state)
{
    std::string p = "EHLO x\r\n";
    while (p.size() < 65536 + 8)
        p += "X-Line: " + stream(40) + "\r\n";
    Rows rows(false);
    reset_and_run(state, p);
}
BENCHMARK(BM_Search_smtp_ehlo_64KiB);

// "VER 1 MSNP8 " and 64 KiB without CVR or USR.
void BM_Search_msn_ver_64KiB(benchmark::State &state)
{
    Rows rows(false);
    reset_and_run(state, "VER 1 MSNP8 " + stream(65536));
}
BENCHMARK(BM_Search_msn_ver_64KiB);

// The flows the voice and binary chat signatures keep alive without bound, every row on: QQ's
// tail after its start byte (a last-byte test on each 03), MySpace's key search after
// '\login2\' and Jabber's leading white space.
void BM_Search_qq_tail_64KiB(benchmark::State &state)
{
    std::string tail(65536, '\0');
    uint32_t x = 2463534242u;
    for (char &c : tail) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    if (tail.back() == '\x03')
        tail.back() = '\x04';
    Rows rows(false);
    reset_and_run(state, "\x02" + tail);
}
BENCHMARK(BM_Search_qq_tail_64KiB)->Name("BM_Search/qq_tail_64KiB");

void BM_Search_myspace_64KiB(benchmark::State &state)
{
    // Text with a backslash now and then, so that the key search starts and fails.
    std::string text = stream(65536);
    for (size_t i = 0; i < text.size(); i += 37)
        text[i] = '\\';
    Rows rows(false);
    reset_and_run(state, "\\login2\\" + text);
}
BENCHMARK(BM_Search_myspace_64KiB)->Name("BM_Search/myspace_64KiB");

void BM_Search_jabber_ws_64KiB(benchmark::State &state)
{
    std::string ws;
    while (ws.size() < 65536)
        ws += " \r\n\t";
    Rows rows(false);
    reset_and_run(state, ws);
}
BENCHMARK(BM_Search_jabber_ws_64KiB)->Name("BM_Search/jabber_ws_64KiB");

// A flow's first payload, reset included, every row on, against the reset alone: an RDP
// connection request of 42 bytes and a SOCKS 4 request of 9.
void BM_FirstPayload_rdp_42(benchmark::State &state)
{
    Rows rows(false);
    const std::string p = std::string("\x03\x00\x00\x2a\x25\xe0\x00\x00\x00\x00\x00", 11) +
                          "Cookie: mstshash=user\r\n" + std::string("\x01\x00\x08\x00\x03\x00\x00\x00", 8);
    if (reset_and_run(state, p) != QX_PDE_ID_RDP)
        state.SkipWithError("the request is not RDP");
}
BENCHMARK(BM_FirstPayload_rdp_42)->Name("BM_FirstPayload/rdp_42");

void BM_FirstPayload_socks4_9(benchmark::State &state)
{
    Rows rows(false);
    if (reset_and_run(state, std::string("\x04\x01\x00\x50\x0a\x00\x00\x01$", 9)) != QX_PDE_ID_SOCKS)
        state.SkipWithError("the request is not SOCKS");
}
BENCHMARK(BM_FirstPayload_socks4_9)->Name("BM_FirstPayload/socks4_9");

// pde_reset and a 200-byte IMAP LOGIN line: arg 0 the tracker's rows and IMAP's, 1 all rows.
void BM_Imap_login_200(benchmark::State &state)
{
    Rows rows(state.range(0) == 0, QX_PDE_ID_IMAP);
    std::string p = "a1 LOGIN user ";
    p += std::string(200 - p.size() - 2, 'p') + "\r\n";
    if (reset_and_run(state, p) != QX_PDE_ID_IMAP)
        state.SkipWithError("the LOGIN line is not IMAP");
}
BENCHMARK(BM_Imap_login_200)->Arg(0)->Arg(1)->ArgName("all");

// The login searches that never complete, the widest lock-step case of the TCP set: FTP, POP3,
// IRC and a dying IMAP tag alive on USER flows. `tracker_plus` adds one row to the tracker's
// rows; 0 keeps every row on.
void login_search(benchmark::State &state, const std::string &p, int tracker_plus)
{
    Rows rows(tracker_plus != 0);
    if (tracker_plus != 0)
        pde_info[tracker_plus].disabled.store(0);
    reset_and_run(state, p);
}

// 64 KiB of lines that begin with 'z' (no FTP word) and hold lower-case letters only (no POP3
// word, no NICK).
std::string plain_lines(size_t n)
{
    std::string s;
    const std::string body = stream(58);
    while (s.size() < n)
        s += "z" + body + "\r\n";
    s.resize(n);
    return s;
}

void BM_Search_pop3_apop_64KiB(benchmark::State &state)
{
    login_search(state, "APOP x " + stream(65536), 0);
}
BENCHMARK(BM_Search_pop3_apop_64KiB)->Name("BM_Search/pop3_apop_64KiB");

void BM_Search_irc_user_64KiB(benchmark::State &state)
{
    login_search(state, "USER x\r\n" + stream(65536), QX_PDE_ID_IRC);
}
BENCHMARK(BM_Search_irc_user_64KiB)->Name("BM_Search/irc_user_64KiB");

void BM_Search_user_all_64KiB(benchmark::State &state)
{
    login_search(state, "USER x\r\nPASS y\r\n" + plain_lines(65536), 0);
}
BENCHMARK(BM_Search_user_all_64KiB)->Name("BM_Search/user_all_64KiB");

// The peer-to-peer searches that never end by themselves, every row on: each call must stay
// pending over the whole payload.
void p2p_search(benchmark::State &state, const std::string &p)
{
    Rows rows(false);
    struct pde s;
    pde_reset_fresh(&s);
    const int r = pde_lockstep_execute(&pde_set_shipped, &s, 6, p.data(), static_cast<int>(p.size()));
    pde_reset(&s);
    if (r != QX_PDE_CONTINUE) {
        state.SkipWithError("the payload does not keep the search pending");
        return;
    }
    reset_and_run(state, p);
}

// E3 and 64 KiB of pseudo-random bytes with no 03, so that the key can never begin.
void BM_Search_edonkey_64KiB(benchmark::State &state)
{
    std::string p = "\xe3";
    uint32_t x = 2463534242u;
    while (p.size() < 65536 + 1) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const char c = static_cast<char>(x >> 24);
        p += c == '\x03' ? '\x04' : c;
    }
    p2p_search(state, p);
}
BENCHMARK(BM_Search_edonkey_64KiB)->Name("BM_Search/edonkey_64KiB");

// "get /" and 64 KiB of header lines that name no client and carry no content type.
void BM_Search_gnutella_get_64KiB(benchmark::State &state)
{
    std::string p = "get / HTTP/1.1\r\n";
    while (p.size() < 65536 + 5)
        p += "x-header: " + stream(40) + "\r\n";
    p2p_search(state, p);
}
BENCHMARK(BM_Search_gnutella_get_64KiB)->Name("BM_Search/gnutella_get_64KiB");

// A Napster login up to its opening quote, then 64 KiB of printable text with no quote.
void BM_Search_napster_text_64KiB(benchmark::State &state)
{
    std::string text = stream(65536);
    for (size_t i = 0; i < text.size(); i += 9)
        text[i] = ' ';
    p2p_search(state, std::string("0\x06nick pw 6699 \"", 16) + text);
}
BENCHMARK(BM_Search_napster_text_64KiB)->Name("BM_Search/napster_text_64KiB");

// Random 1500-byte payloads that begin nothing, the tracker's rows: the call's cost and the bytes
// it examines before the union errs.
void BM_Unknown_random_1500_tracker(benchmark::State &state)
{
    Rows rows(true);
    std::vector<std::string> payloads = pdebench::random_1500();
    for (size_t i = 0; i < payloads.size(); i++) {
        payloads[i][0] = static_cast<char>('a' + i % 26);
        payloads[i][12] = 'z';
    }
    struct pde s;
    pde_reset_fresh(&s);
    state.counters["examined"] = pdebench::reset_and_call_each(
        state, &s, payloads, [](struct pde *r, const std::string &p, pde_lockstep_hook *hook) {
            return pde_lockstep_execute_hooked(&pde_set_shipped, r, 6, p.data(), static_cast<int>(p.size()), hook);
        });
    pde_reset(&s);
}
BENCHMARK(BM_Unknown_random_1500_tracker);

std::string udp_payload(int which)
{
    using pdebench::be16;
    const std::string question = std::string("\x04host\x04test\0", 11) + be16(1) + be16(1);
    switch (which) {
    case 0:  // a response with one A answer
        return std::string("\x12\x34\x81\x80", 4) + be16(1) + be16(1) + std::string(4, '\0') + question +
               std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\x01\x02\x03\x04", 16);
    case 1:  // the query
        return std::string("\x12\x34\x01\x00", 4) + be16(1) + std::string(6, '\0') + question;
    case 2:
        return pdebench::quic_hello(3, 0);
    case 3:
        return pdebench::quic_hello(20, 1350);
    case 4: {
        std::string invite = "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nCall-ID: 1\r\n";
        return invite + std::string(200 - invite.size() - 4, 'x') + "\r\n\r\n";
    }
    default: {
        std::string r(1500, '\0');
        uint32_t x = 12345;
        for (char &c : r) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        return r;
    }
    }
}

// A flow's first datagram through the shipped UDP union: the reset and one call.
void BM_UdpFirstDatagram(benchmark::State &state)
{
    static const char *const names[] = {"dns_response", "dns_query", "hello", "hello_1350", "invite", "random"};
    const std::string payload = udp_payload(static_cast<int>(state.range(0)));
    const bool tracker = state.range(1) == 0;
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(tracker && id != QX_PDE_ID_HTTP && id != QX_PDE_ID_DNS ? 1 : 0);
    struct pde s;
    pde_reset_fresh(&s);
    pde_lockstep_hook hook{};
    const int r = pde_lockstep_execute_hooked(&pde_set_shipped, &s, 17, payload.data(), static_cast<int>(payload.size()),
                                              &hook);
    state.SetLabel(std::string(names[state.range(0)]) + (tracker ? " tracker+dns" : " all") + " r=" +
                   std::to_string(r) + " id=" + std::to_string(s.pde_id));
    state.counters["n"] = hook.examined;
    struct mallinfo2 before = mallinfo2();
    reset_and_call(state, &s, [&](struct pde *r) {
        return pde_lockstep_execute(&pde_set_shipped, r, 17, payload.data(), static_cast<int>(payload.size()));
    });
    pde_reset(&s);
    struct mallinfo2 after = mallinfo2();
    state.counters["heap_growth"] = static_cast<double>(after.uordblks) - static_cast<double>(before.uordblks);
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(0);
}
BENCHMARK(BM_UdpFirstDatagram)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}});

void BM_PdecCompile(benchmark::State &state)
{
    std::ifstream in(std::string(QX_SOURCE_DIR) + "/tests/protocol_detection/toy/http_tcp.sig");
    std::stringstream text;
    text << in.rdbuf();
    for (auto _ : state) {
        pdec::Signature sig;
        std::string error;
        benchmark::DoNotOptimize(pdec::compile("http_tcp.sig", text.str(), &sig, &error));
    }
    state.counters["sizeof_pde"] = sizeof(struct pde);
}
BENCHMARK(BM_PdecCompile);

}  // namespace

BENCHMARK_MAIN();
