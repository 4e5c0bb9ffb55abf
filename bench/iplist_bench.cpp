// Best-match lookups in IP lists of 100k random prefixes, IPv4 and IPv6, the hot path of every
// access-list, client-table and URL-list address check.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "iplist.h"

namespace {

// Builds one list per address family from a seeded generator, then times single lookups that cycle
// through a prepared address array. The fixture is filled once, with its hits counted in an
// untimed pass, and later runs reuse it. That count is reported as a ratio beside the throughput.
constexpr int PREFIXES = 100000;
constexpr size_t LOOKUPS = 1 << 16;

struct Fixture {
    iphead *list = nullptr;
    std::vector<qx_ipaddr> lookups;
    int hits = 0;
};

// Prefixes and lookup addresses share a few random leading parts, so that lookups descend
// through nested prefixes instead of ending at the first branch.
Fixture build(int family)
{
    const int bytes = family == AF_INET ? 4 : 16;
    const int width = bytes * 8;
    // The fixed seed repeats the same prefixes and addresses from run to run, which keeps results
    // comparable.
    std::mt19937_64 rng(family);
    std::vector<std::vector<uint8_t>> bases(16, std::vector<uint8_t>(bytes));
    for (auto &base : bases)
        for (auto &b : base)
            b = static_cast<uint8_t>(rng());
    auto random_address = [&](qx_ipaddr *ip) {
        *ip = {};
        ip->family = family;
        uint8_t *out = family == AF_INET ? reinterpret_cast<uint8_t *>(&ip->addr.ip) : ip->addr.ip6;
        const auto &base = bases[rng() % bases.size()];
        int keep = static_cast<int>(rng() % (width + 1));
        for (int i = 0; i < bytes; i++) {
            uint8_t r = static_cast<uint8_t>(rng());
            int kept_bits = keep - i * 8;
            // Keeps the leading bits still due in this byte: with keep 13, byte 0 gets 0xff, byte
            // 1 has 5 left and gets 0xf8 (low byte of 0xff00 >> 5), and later bytes get 0.
            uint8_t mask = kept_bits >= 8 ? 0xff : kept_bits <= 0 ? 0 : static_cast<uint8_t>(0xff00 >> kept_bits);
            out[i] = static_cast<uint8_t>((base[i] & mask) | (r & ~mask));
        }
    };

    Fixture f;
    f.list = iplist_init(nullptr, nullptr);
    int added = 0;
    while (added < PREFIXES) {
        qx_ipaddr ip;
        random_address(&ip);
        // Lengths run from 8 to the full width, 32 or 128.
        int len = 8 + static_cast<int>(rng() % (width - 7));
        // Only successful adds count, so a refused prefix is replaced by a new draw. The data
        // pointer is just a non-null mark for the hit test.
        if (iplist_add_cidr(f.list, &ip, len, &f) == IPLIST_SUCCESS)
            added++;
    }
    f.lookups.resize(LOOKUPS);
    for (auto &ip : f.lookups)
        random_address(&ip);
    for (const auto &ip : f.lookups)
        f.hits += iplist_find_data(f.list, &ip) != nullptr;
    return f;
}

void run(benchmark::State &state, int family)
{
    // Both lists are built on the first call, whichever family it asks for, before timing starts.
    static Fixture v4 = build(AF_INET);
    static Fixture v6 = build(AF_INET6);
    Fixture &f = family == AF_INET ? v4 : v6;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(iplist_find_data(f.list, &f.lookups[i]));
        // The mask wraps 65535 to 0 and needs LOOKUPS to be a power of two.
        i = (i + 1) & (LOOKUPS - 1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["hit_ratio"] = static_cast<double>(f.hits) / LOOKUPS;
}

void BM_Ipv4BestMatch(benchmark::State &state)
{
    run(state, AF_INET);
}

void BM_Ipv6BestMatch(benchmark::State &state)
{
    run(state, AF_INET6);
}

BENCHMARK(BM_Ipv4BestMatch);
BENCHMARK(BM_Ipv6BestMatch);

}  // namespace

BENCHMARK_MAIN();
