// CityHash64 over URL-list tokens: the exploder hashes every token of every request URL twice
// (as written and lower-cased), so this is on the path of each lookup. Token lengths span the
// hash's length branches: short host labels up to long query strings.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "cityhash.h"

namespace {

constexpr size_t TOKENS = 1024;

std::vector<std::string> make_tokens(size_t length)
{
    std::mt19937 rng(static_cast<unsigned>(length));
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789./-_?=&";
    std::vector<std::string> tokens(TOKENS);
    for (std::string &token : tokens) {
        token.resize(length);
        for (char &c : token)
            c = chars[rng() % (sizeof chars - 1)];
    }
    return tokens;
}

void BM_CityHash64(benchmark::State &state)
{
    const size_t length = static_cast<size_t>(state.range(0));
    const std::vector<std::string> tokens = make_tokens(length);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &token = tokens[i];
        benchmark::DoNotOptimize(CityHash64(token.data(), token.size()));
        i = (i + 1) & (TOKENS - 1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// 3: short branch; 12: 9-16; 24: 17-32; 48: 33-64; 100 and 300: block loop.
BENCHMARK(BM_CityHash64)->Arg(3)->Arg(12)->Arg(24)->Arg(48)->Arg(100)->Arg(300);

}  // namespace

BENCHMARK_MAIN();
