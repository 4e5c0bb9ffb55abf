// The detection engine's two forms side by side on the shipped signatures: the product machine
// (arg "engine" 0, the shipped path) and the lock-step runner it is checked against (1).
// - BM_FirstPayload: pde_reset and one call on a flow's first payload (a 400-byte GET, a 517-byte
//   ClientHello, an 80-byte DNS response, a 1350-byte QUIC hello, the 76-byte hello X and X with a
//   16,000-byte extension before the name), rows the tracker's (with the payload's own) or all.
// - BM_Search: a 64 KiB payload that a search keeps alive and never completes (POP3 APOP, IRC USER,
//   SMTP EHLO, FastTrack's GET), every row; bytes/s is over the bytes examined.
// - BM_Random1500: random 1500-byte payloads with the tracker's rows: "examined" is the bytes a
//   call examines before the union errs.
// - BM_Tls16kVsX: the hello X against X with a 16,000-byte extension before the name, in
//   alternating blocks of calls: "b_over_a" is their ratio in the same stretch of time.
// - BM_FloorLoad: the floor, one dependent table load per byte, measured in the same run: a
//   figure is read as its ratio to "floor_byte".
// "allocs" counts the heap calls per call (the texts' growth and the two name copies only);
// "table_bytes" and "sizeof_pde" are the product's tables and the record's size.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pde_bench_inputs.h"
#include "pde_lockstep.h"
#include "pde_product.h"

// Counts the heap calls made while `g_counting` is set.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
namespace {

using pdebench::get_400;
using pdebench::reset_and_call;
using pdebench::Rows;
using pdebench::tls_hello;
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
}  // namespace
extern "C" void *malloc(size_t n)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

int call(int engine, struct pde *s, int protocol, const std::string &p, pde_lockstep_hook *hook)
{
    const int len = static_cast<int>(p.size());
    if (engine == 1)
        return pde_lockstep_execute_hooked(&pde_set_shipped, s, static_cast<uint8_t>(protocol), p.data(), len, hook);
    const pde_product *m = protocol == 17 ? pde_products_shipped.udp : pde_products_shipped.tcp;
    int *member = protocol == 17 ? &s->machine_state_udp_cs : &s->machine_state_tcp_cs;
    return pde_product_execute_hooked(m, s, member, p.data(), len, hook);
}

using pdebench::be16;

// A TLS 1.2-framed ClientHello of 517 bytes: 32-byte session id, 16 suites, the name, then padding.
std::string tls_ch_517()
{
    const std::string name = "www.example.test";
    std::string sni = be16(0) + be16(static_cast<int>(name.size()) + 5) + be16(static_cast<int>(name.size()) + 3) +
                      std::string(1, '\0') + be16(static_cast<int>(name.size())) + name;
    std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\x20') +
                       std::string(32, 's') + be16(32) + std::string(32, '\x13') + std::string("\x01\x00", 2);
    const size_t fixed = 5 + 4 + body.size() + 2 + sni.size() + 4;
    std::string pad = be16(0x15) + be16(static_cast<int>(517 - fixed)) + std::string(517 - fixed, '\0');
    const std::string ext = sni + pad;
    body += be16(static_cast<int>(ext.size())) + ext;
    std::string hs = std::string("\x01\x00", 2) + be16(static_cast<int>(body.size())) + body;
    return std::string("\x16\x03\x01", 3) + be16(static_cast<int>(hs.size())) + hs;
}

std::string dns_resp_80()
{
    const std::string question = std::string("\x03www\x07" "example\x04test\0", 18) + be16(1) + be16(1);
    std::string r = std::string("\x12\x34\x81\x80", 4) + be16(1) + be16(2) + std::string(4, '\0') + question;
    const std::string answer = std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04", 12);
    r += answer + "\x01\x02\x03\x04" + answer + "\x05\x06\x07\x08";
    return r + std::string(80 - r.size(), '\0');
}

std::string quic_chlo_1350()
{
    return pdebench::quic_hello(20, 1350);
}

void BM_FirstPayload(benchmark::State &state)
{
    static const char *const names[] = {"http_get_400",   "tls_ch_517", "dns_resp_80",
                                        "quic_chlo_1350", "tls_x_76",   "tls_x_16k"};
    const int which = static_cast<int>(state.range(0));
    const bool tracker = state.range(1) == 0;
    const int engine = static_cast<int>(state.range(2));
    const std::string p = which == 0   ? get_400()
                          : which == 1 ? tls_ch_517()
                          : which == 2 ? dns_resp_80()
                          : which == 3 ? quic_chlo_1350()
                                       : tls_hello(which == 4 ? 0 : 3);
    const int protocol = which == 2 || which == 3 ? 17 : 6;
    const bool tls = which == 1 || which >= 4;
    Rows rows(tracker, tls ? QX_PDE_ID_SSL : which == 2 ? QX_PDE_ID_DNS : which == 3 ? QX_PDE_ID_QUIC : 0);
    struct pde s;
    pde_reset_fresh(&s);
    pde_lockstep_hook hook{};
    const int r = call(engine, &s, protocol, p, &hook);
    state.SetLabel(std::string(names[which]) + (tracker ? " tracker" : " all") + (engine ? " lockstep" : " product") +
                   " r=" + std::to_string(r) + " id=" + std::to_string(s.pde_id) +
                   (s.tls_server_name != nullptr ? std::string(" sni=") + s.tls_server_name : std::string()));
    g_allocs = 0;
    g_counting = true;
    reset_and_call(state, &s, [&](struct pde *r) { return call(engine, r, protocol, p, nullptr); });
    g_counting = false;
    state.counters["allocs"] = static_cast<double>(g_allocs.load()) / static_cast<double>(state.iterations());
    state.counters["n"] = hook.examined;
    state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    pde_reset(&s);
}
BENCHMARK(BM_FirstPayload)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}, {0, 1}})->ArgNames({"payload", "all", "engine"});

// X (a) against X with a 16,000-byte extension before the name (b) in alternating blocks, rows the
// tracker's plus TLS or all: "b_over_a" is the cost of the passed-over extension.
void BM_Tls16kVsX(benchmark::State &state)
{
    const bool tracker = state.range(0) == 0;
    const int engine = static_cast<int>(state.range(1));
    Rows rows(tracker, QX_PDE_ID_SSL);
    const std::string x = tls_hello(0), big = tls_hello(3);
    struct pde s;
    pde_reset_fresh(&s);
    pdebench::alternate(
        state, &s, [&](struct pde *r) { return call(engine, r, 6, x, nullptr); },
        [&](struct pde *r) { return call(engine, r, 6, big, nullptr); });
    state.SetLabel(std::string(tracker ? "tracker" : "all") + (engine ? " lockstep" : " product"));
    pde_reset(&s);
}
BENCHMARK(BM_Tls16kVsX)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"all", "engine"});

std::string search_payload(int which)
{
    static const char *const heads[] = {"APOP user ", "USER ", "EHLO ", "GET /"};
    std::string p = heads[which];
    while (p.size() < 65536)
        p += static_cast<char>('a' + p.size() % 26);
    return p;
}

void BM_Search(benchmark::State &state)
{
    static const char *const names[] = {"pop3_apop_64KiB", "irc_user_64KiB", "smtp_ehlo_64KiB", "fasttrack_get_64KiB"};
    const int which = static_cast<int>(state.range(0));
    const int engine = static_cast<int>(state.range(1));
    Rows rows(false, 0);
    const std::string p = search_payload(which);
    struct pde s;
    pde_reset_fresh(&s);
    pde_lockstep_hook hook{};
    const int r = call(engine, &s, 6, p, &hook);
    state.SetLabel(std::string(names[which]) + (engine ? " lockstep" : " product") + " r=" + std::to_string(r));
    const long examined = hook.examined;
    reset_and_call(state, &s, [&](struct pde *r) { return call(engine, r, 6, p, nullptr); });
    state.counters["n"] = static_cast<double>(examined);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * examined);
    pde_reset(&s);
}
BENCHMARK(BM_Search)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->ArgNames({"payload", "engine"});

void BM_Random1500(benchmark::State &state)
{
    const int engine = static_cast<int>(state.range(0));
    Rows rows(true, 0);
    const std::vector<std::string> payloads = pdebench::random_1500();
    struct pde s;
    pde_reset_fresh(&s);
    const double examined = pdebench::reset_and_call_each(
        state, &s, payloads,
        [&](struct pde *r, const std::string &p, pde_lockstep_hook *hook) { return call(engine, r, 6, p, hook); });
    state.SetLabel(engine ? "lockstep" : "product");
    state.counters["examined"] = examined;
    pde_reset(&s);
}
BENCHMARK(BM_Random1500)->Arg(0)->Arg(1)->ArgName("engine");

// One dependent load per byte over a table of the product's size: the least a table-driven
// machine can cost on this machine in this run.
void BM_FloorLoad(benchmark::State &state)
{
    const pde_product *m = pde_products_shipped.tcp;
    std::vector<uint32_t> table(m->state_count * 64u);
    uint32_t x = 7;
    for (uint32_t &e : table) {
        x = x * 1103515245u + 12345u;
        e = (x >> 8) % m->state_count;
    }
    const std::string p = search_payload(0);
    for (auto _ : state) {
        uint32_t s = 1;
        for (char c : p)
            s = table[(s << 6) + (static_cast<uint8_t>(c) & 63)];
        benchmark::DoNotOptimize(s);
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(p.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["floor_byte"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["table_bytes_tcp"] = m->table_bytes;
    state.counters["table_bytes_udp"] = pde_products_shipped.udp->table_bytes;
    state.counters["sizeof_pde"] = sizeof(struct pde);
}
BENCHMARK(BM_FloorLoad);

}  // namespace

BENCHMARK_MAIN();
