// Category sets on the request path: membership tests against a policy's denied categories,
// set matches, building a URL's set and its text form for the request log.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "category.h"

namespace {

constexpr size_t PROBES = 1024;

// A set of `count` distinct numbers below 400 (the range of real category numbers).
cat_t *make_set(size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    cat_t *set = category_new();
    while (set != nullptr && set->num < count)
        category_add_number(set, rng() % 400);
    return set;
}

void BM_CategoryHasNumber(benchmark::State &state)
{
    cat_t *set = make_set(static_cast<size_t>(state.range(0)), 1);
    std::mt19937 rng(2);
    std::vector<uint32_t> probes(PROBES);
    for (uint32_t &p : probes)
        p = rng() % 400;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(category_has_number(set, probes[i]));
        i = (i + 1) & (PROBES - 1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    category_free(set);
}
BENCHMARK(BM_CategoryHasNumber)->Arg(3)->Arg(10)->Arg(40);

void BM_CategoryMatch(benchmark::State &state)
{
    // A URL's few categories against a group's denied set; mostly no match, the common case.
    cat_t *url = make_set(3, 3);
    cat_t *denied = make_set(static_cast<size_t>(state.range(0)), 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(category_match(url, denied));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    category_free(url);
    category_free(denied);
}
BENCHMARK(BM_CategoryMatch)->Arg(10)->Arg(40);

void BM_CategoryBuildSet(benchmark::State &state)
{
    // Adding numbers in random order, growing past the first capacity step when large.
    const size_t count = static_cast<size_t>(state.range(0));
    std::mt19937 rng(5);
    std::vector<uint32_t> numbers(count);
    for (uint32_t &n : numbers)
        n = rng() % 400;
    for (auto _ : state) {
        cat_t *set = category_new();
        for (uint32_t n : numbers)
            category_add_number(set, n);
        benchmark::DoNotOptimize(set->num);
        category_free(set);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_CategoryBuildSet)->Arg(5)->Arg(25);

void BM_CategoryTextRoundTrip(benchmark::State &state)
{
    cat_t *set = make_set(static_cast<size_t>(state.range(0)), 6);
    char text[MAX_CAT_CHAR_BUF];
    for (auto _ : state) {
        category_btoa(set, text, sizeof text);
        cat_t *back = category_new();
        category_atob(back, text);
        benchmark::DoNotOptimize(back->num);
        category_free(back);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    category_free(set);
}
BENCHMARK(BM_CategoryTextRoundTrip)->Arg(3)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
