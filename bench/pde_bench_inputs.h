// What the detection engine's benchmarks share: the rows as the tracker sets them, the loop of a
// reset and one call, the 400-byte GET of a flow's first payload and the TLS hellos.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pde.h"
#include "pde_sig_def.h"

namespace pdebench {

// The rows as the tracker sets them (every row off but HTTP, and `also` when given) or all on;
// restored after the run.
struct Rows {
    int saved[QX_PDE_MAX_ID];
    explicit Rows(bool tracker, int also = 0)
    {
        for (int i = 0; i < QX_PDE_MAX_ID; i++) {
            saved[i] = pde_info[i].disabled.load();
            pde_info[i].disabled.store(tracker && i != QX_PDE_ID_HTTP && i != also ? 1 : 0);
        }
    }
    ~Rows()
    {
        for (int i = 0; i < QX_PDE_MAX_ID; i++)
            pde_info[i].disabled.store(saved[i]);
    }
};

// Per iteration pde_reset(s) and one `call(s)`, whose answer is kept from the optimiser.
template <typename Call>
void reset_and_call(benchmark::State &state, struct pde *s, Call call)
{
    for (auto _ : state) {
        pde_reset(s);
        benchmark::DoNotOptimize(call(s));
    }
}

// Blocks of 64 calls of `a` and of 64 of `b` (each after pde_reset) in turn, timed apart, so that a
// change of the clock or of the machine's load falls on both alike: counters "a_ns" and "b_ns"
// per call and "b_over_a", the ratio of the two in this run.
template <typename A, typename B>
void alternate(benchmark::State &state, struct pde *s, A a, B b)
{
    using clock = std::chrono::steady_clock;
    clock::duration in_a{}, in_b{};
    double calls = 0;
    for (auto _ : state) {
        const clock::time_point t0 = clock::now();
        for (int i = 0; i < 64; i++) {
            pde_reset(s);
            benchmark::DoNotOptimize(a(s));
        }
        const clock::time_point t1 = clock::now();
        for (int i = 0; i < 64; i++) {
            pde_reset(s);
            benchmark::DoNotOptimize(b(s));
        }
        in_a += t1 - t0;
        in_b += clock::now() - t1;
        calls += 64;
    }
    const double a_ns = std::chrono::duration<double, std::nano>(in_a).count() / calls;
    const double b_ns = std::chrono::duration<double, std::nano>(in_b).count() / calls;
    state.counters["a_ns"] = a_ns;
    state.counters["b_ns"] = b_ns;
    state.counters["b_over_a"] = b_ns / a_ns;
}

// 64 pseudo-random payloads of 1500 bytes (the same in every run).
inline std::vector<std::string> random_1500()
{
    std::vector<std::string> payloads;
    uint32_t x = 88;
    for (int i = 0; i < 64; i++) {
        std::string p(1500, '\0');
        for (char &c : p) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        payloads.push_back(p);
    }
    return payloads;
}

// Per iteration pde_reset(s) and one `call(s, payload, hook)` on the next of `payloads` in turn;
// gives the bytes a call examined on average.
template <typename Call>
double reset_and_call_each(benchmark::State &state, struct pde *s, const std::vector<std::string> &payloads, Call call)
{
    size_t i = 0;
    long examined = 0;
    for (auto _ : state) {
        pde_reset(s);
        pde_lockstep_hook hook{};
        benchmark::DoNotOptimize(call(s, payloads[i++ % payloads.size()], &hook));
        examined += hook.examined;
    }
    return static_cast<double>(examined) / static_cast<double>(state.iterations());
}

inline std::string get_400()
{
    std::string head = "GET /index/page.html?query=1 HTTP/1.1\r\nHost: www.example.test\r\n"
                       "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n";
    std::string filler = "X-Filler: ";
    filler += std::string(400 - head.size() - filler.size() - 4, 'f');
    return head + filler + "\r\n\r\n";
}

inline std::string be16(int v)
{
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

inline std::string le32(uint32_t v)
{
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                       static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}

// A QUIC client hello of `tags` tags, the second 'SNI' 00 with the name host.test, padded with
// zeros up to `size` bytes.
inline std::string quic_hello(int tags, size_t size)
{
    std::string entries, values;
    uint32_t end = 0;
    for (int i = 0; i < tags; i++) {
        const std::string value = i == 1 ? "host.test" : std::string(i == 0 ? 4 : 8, 'v');
        end += static_cast<uint32_t>(value.size());
        entries += (i == 1 ? std::string("SNI\0", 4) : std::string("T") + char('A' + i) + "G" + '\0') + le32(end);
        values += value;
    }
    std::string h = std::string("\x09") + std::string(8, '\x11') + "Q043\x01" + std::string(12, '\0') +
                    std::string("\xa0\x01\x00\x00" "CHLO", 8) + le32(static_cast<uint32_t>(tags)) + entries + values;
    if (h.size() < size)
        h += std::string(size - h.size(), '\0');
    return h;
}

inline std::string tls_ext(uint16_t type, const std::string &data)
{
    std::string e;
    e += static_cast<char>(type >> 8);
    e += static_cast<char>(type & 0xff);
    e += static_cast<char>(data.size() >> 8);
    e += static_cast<char>(data.size() & 0xff);
    return e + data;
}

// The TLS ClientHellos: 0 X (76 bytes, the name first), 1 an s_client-shaped one (32-byte session
// id, 31 cipher suites, 6 extensions before the name, 1 KiB of padding after), 2 a curl-shaped one
// (a 0x0023 ticket and 8 extensions before the name), 3 X with a 16,000-byte extension before the
// name.
inline std::string tls_hello(int kind)
{
    const std::string name = kind == 0 || kind == 3 ? "host.example.xy" : "www.example.test";
    std::string sn;
    sn += '\0';
    sn += static_cast<char>(name.size() >> 8);
    sn += static_cast<char>(name.size());
    sn += name;
    std::string list;
    list += static_cast<char>(sn.size() >> 8);
    list += static_cast<char>(sn.size());
    std::string before, after;
    if (kind == 1) {
        for (uint16_t t : {0x000b, 0x000a, 0x0023, 0x0016, 0x0017, 0x000d})
            before += tls_ext(t, std::string(t == 0x000d ? 30 : 4, '\x01'));
        after = tls_ext(0x0015, std::string(1024, '\0'));
    } else if (kind == 2) {
        for (uint16_t t : {0x0023, 0xff01, 0x000a, 0x000b, 0x0010, 0x0005, 0x0012, 0x0033})
            before += tls_ext(t, std::string(t == 0x0033 ? 38 : 6, '\x02'));
    } else if (kind == 3) {
        before = tls_ext(0x1234, std::string(16000, '\0'));
    }
    const std::string block = before + tls_ext(0x0000, list + sn) + after;
    const size_t sid = kind == 1 || kind == 2 ? 32 : 0;
    const size_t ciphers = kind == 0 || kind == 3 ? 2 : 62;
    std::string body = std::string("\x03\x03", 2) + std::string(32, '\x11');
    body += static_cast<char>(sid);
    body += std::string(sid, '\x22');
    body += static_cast<char>(ciphers >> 8);
    body += static_cast<char>(ciphers);
    body += std::string(ciphers, '\x13');
    body += std::string("\x01\x00", 2);
    body += static_cast<char>(block.size() >> 8);
    body += static_cast<char>(block.size());
    body += block;
    std::string hs = std::string("\x01\x00", 2);
    hs += static_cast<char>(body.size() >> 8);
    hs += static_cast<char>(body.size());
    hs += body;
    const size_t record = std::min<size_t>(hs.size(), 0xffff);
    std::string out = std::string("\x16\x03\x01", 3);
    out += static_cast<char>(record >> 8);
    out += static_cast<char>(record);
    return out + hs;
}

}  // namespace pdebench
