// Loading a list file: one million host/path entry lines with categories read through
// urllist_add_file, with the resident memory the loaded list adds per entry; and the piecewise
// reader urllist_add_buffer on long lines that arrive in many small pieces.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "urllist_file.h"
#include "process_memory.h"

namespace {

using qxbench::resident_bytes;

constexpr int LINES = 1000000;

// Host entries, host/path entries and deeper paths, about a third each, spread over shared
// second-level domains as real lists are.
std::string write_list_file()
{
    char name[] = "/tmp/qx_urllist_file_bench.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return "";
    FILE *out = fdopen(fd, "w");
    static const char *const tlds[] = {"com", "net", "org", "de", "co.uk"};
    std::mt19937_64 rng(7);
    fputs("# generated list\n", out);
    for (int i = 0; i < LINES; i++) {
        int kind = static_cast<int>(rng() % 3);
        unsigned long domain = rng() % 300000;
        const char *tld = tlds[rng() % 5];
        unsigned category = static_cast<unsigned>(rng() % 200 + 1);
        if (kind == 0)
            fprintf(out, "http://h%d.d%lu.%s/ %u\n", i, domain, tld, category);
        else if (kind == 1)
            fprintf(out, "http://www.d%lu.%s/p%d %u\n", domain, tld, i, category);
        else
            fprintf(out, "http://d%lu.%s/a%d/b/c%d.html %u,%u\n", domain, tld, i % 1000, i, category,
                    category + 1);
    }
    fclose(out);
    return name;
}

void BM_UrllistAddFile(benchmark::State &state)
{
    const std::string path = write_list_file();
    if (path.empty()) {
        state.SkipWithError("cannot write the list file");
        return;
    }
    double bytes_per_entry = 0;
    int loaded = 0;
    for (auto _ : state) {
        long before = resident_bytes();
        URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
        int rc = urllist_add_file(list, path.c_str(), 0);
        long after = resident_bytes();
        if (rc != 0)
            state.SkipWithError("urllist_add_file failed");
        loaded = list->loaded_count;
        bytes_per_entry = loaded > 0 ? static_cast<double>(after - before) / loaded : 0;
        state.PauseTiming();
        urllist_terminate(list);
        state.ResumeTiming();
    }
    state.counters["entries"] = loaded;
    state.counters["rss_bytes_per_entry"] = bytes_per_entry;
    unlink(path.c_str());
}
BENCHMARK(BM_UrllistAddFile)->Iterations(1)->Unit(benchmark::kMillisecond);

// Feeds `total` bytes of one line without a line end (then "\n") in pieces of `piece` bytes,
// going on after refused pieces as a careless caller would.
void feed_one_line(benchmark::State &state, size_t total, size_t piece)
{
    const std::string chunk(piece, 'a');
    long refused = 0;
    for (auto _ : state) {
        URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
        char *pending = nullptr;
        size_t size = 0;
        refused = 0;
        for (size_t fed = 0; fed < total; fed += piece) {
            if (urllist_add_buffer(list, chunk.c_str(), &pending, &size, 0) != 0)
                refused++;
        }
        if (urllist_add_buffer(list, "\n", &pending, &size, 0) != 0)
            refused++;
        free(pending);
        state.PauseTiming();
        urllist_terminate(list);
        state.ResumeTiming();
    }
    state.counters["refused_pieces"] = static_cast<double>(refused);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// A 32 MB line in 16 KB pieces: refused once it passes the pending-line cap.
void BM_UrllistAddBufferRunawayLine(benchmark::State &state)
{
    feed_one_line(state, 32u << 20, 16u << 10);
}
BENCHMARK(BM_UrllistAddBufferRunawayLine)->Iterations(3)->Unit(benchmark::kMillisecond);

// A line just under the cap in 64-byte pieces: each piece must cost its own bytes, not the
// pending text's.
void BM_UrllistAddBufferLongLineSmallPieces(benchmark::State &state)
{
    feed_one_line(state, (1u << 20) - 4096, 64);
}
BENCHMARK(BM_UrllistAddBufferLongLineSmallPieces)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
