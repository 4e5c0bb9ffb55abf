// The list stage of the categorisation walk and the three block checks at production sizes:
// cost per request (miss and hit mixes, 1 and 16 threads) and the load cost of the large lists
// (master list read and its memory, the take-over of a reload, the category URL rows).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bvnextlist.h"
#include "bvntldlist.h"
#include "categoryurllist.h"
#include "clfdlist.h"
#include "config.h"
#include "configmanager.h"
#include "ctirulist.h"
#include "geoiplist.h"
#include "iwflist.h"
#include "keywordlist.h"
#include "process_memory.h"
#include "listlookup.h"
#include "listmanager.h"
#include "lookup_lists.h"
#include "masterlist.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "preemptivelist.h"
#include "protocolbvnlist.h"
#include "protocollist.h"
#include "qxpolicy.h"
#include "searchkeywords.h"
#include "urllist_file.h"

namespace {

// Everything here hangs on one World, built on first use. Its constructor writes generated list
// files to a temporary directory, loads them through the modules' initialize functions into a
// single QuorvexPolicy, and feeds category and keyword rows straight to the load callbacks. The
// stage benchmarks run list_stage over that shared policy, with separate request objects for each
// thread. BM_LoadFigures reports what the constructor recorded and times a reload into a second
// policy. The URLs in hit_urls are computed from the name patterns and sizes used here, so the two
// must change together.
constexpr int kMaster = 1000000;
// Must stay above 93000: hit_urls asks for p(i * 1500) with i up to 62.
constexpr int kPreemptive = 100000;
constexpr int kCategoryRows = 1000000;
constexpr int kSuggest = 10000;
constexpr int kGeoip = 300000;
constexpr int kTld = 1500;
constexpr int kExtensions = 200;
constexpr int kBlock = 100000;
constexpr int kKeywords = 10000;

// Counts the calling thread only. Set beside the wall time of the same span it shows how much was
// waiting; work done on other threads is not in it.
double thread_cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void write_lines(const std::string &path, int count, const std::string &prefix, const std::string &suffix)
{
    FILE *f = fopen(path.c_str(), "w");
    for (int i = 0; i < count; i++)
        fprintf(f, "%s%d%s\n", prefix.c_str(), i, suffix.c_str());
    fclose(f);
}

// Adapter for the keyword list, whose release callback takes an untyped pointer.
void free_cats(void *data)
{
    category_free(static_cast<cat_t *>(data));
}

// One policy object with every list of the stage at its production size.
struct World {
    std::string dir;
    configuration *config = nullptr;
    QuorvexPolicy policy{};
    double master_seconds = 0;
    double master_cpu_seconds = 0;
    double rows_cpu_seconds = 0;
    // Growth of the resident set across the master list load alone, in KiB.
    long master_kib = 0;
    double rows_seconds = 0;

    // Runs at process exit, since the one World is a static local. Only the directory is removed;
    // the lists and the configuration last as long as the process.
    ~World() { std::filesystem::remove_all(dir); }

    // The steps depend on each other: files first, then the configuration, then the modules that
    // read them, and last the lists filled row by row.
    World()
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/qxlistbench.XXXXXX";
        dir = mkdtemp(tmpl);
        configmanager_listmanager_directory = strdup(dir.c_str());
        write_lines(dir + "/masterlist.dat", kMaster, "http://m", ".test/ 55");
        write_lines(dir + "/preemptivelist.dat", kPreemptive, "http://p", ".test/ 56");
        FILE *g = fopen((dir + "/geoiplist.dat").c_str(), "w");
        for (int i = 0; i < kGeoip; i++)
            fprintf(g, "http://%d.%d.%d.%d/ 77\n", 11 + i / 65536, (i / 256) % 256, i % 256, 1);
        fclose(g);
        write_lines(dir + "/protocolbvnlist.dat", 1, "http", " S C 0");
        write_lines(dir + "/protocollist.dat", 1, "ftp", " S C 41");
        write_lines(dir + "/iwflist.dat", kBlock, "http://iwf", ".test/ 1");
        write_lines(dir + "/cleanfeedlist.dat", kBlock, "http://clfd", ".test/ 1");
        write_lines(dir + "/ctirulist.dat", kBlock, "http://ctiru", ".test/ 1");
        // The endings com and test are added by hand because the benchmark's host names end in one
        // of them.
        FILE *t = fopen((dir + "/tld.dat").c_str(), "w");
        fprintf(t, "com 0\ntest 0\n");
        for (int i = 0; i < kTld; i++)
            fprintf(t, "t%d 0\n", i);
        fclose(t);
        // The gif row is the one that the x.gif URLs of hit_urls look for.
        FILE *e = fopen((dir + "/bvnextlist.dat").c_str(), "w");
        fprintf(e, "gif 23\n");
        for (int i = 0; i < kExtensions; i++)
            fprintf(e, "x%d 24\n", i);
        fclose(e);
        config = config_configuration_create();

        // The registration order: the master list comes last and ends the re-read.
        masterlist_reload_set();
        preemptivelist_config_initialize(1, config, &policy, nullptr);
        geoiplist_config_initialize(1, config, &policy, nullptr);
        protocolbvnlist_config_initialize(1, config, &policy, nullptr);
        protocollist_config_initialize(1, config, &policy, nullptr);
        iwflist_config_initialize(1, config, &policy, nullptr);
        clfdlist_config_initialize(1, config, &policy, nullptr);
        // Taken after the other lists are loaded, so that their memory and time stay out of the
        // master list's figures.
        long before = qxbench::resident_kib();
        double cpu = thread_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        masterlist_config_initialize(1, config, &policy, nullptr);
        master_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        master_cpu_seconds = thread_cpu_seconds() - cpu;
        master_kib = qxbench::resident_kib() - before;
        // The CTIRU deny page needs the deny page data of a full load: the list alone is enough here.
        URLLIST *ctiru = urllist_initialize(URLLIST_FLAG_NONE);
        urllist_add_file(ctiru, (dir + "/ctirulist.dat").c_str(), URLLIST_FILE_HINT_ALL_DENY);
        policy.CTIRUList = ctiru;
        // These two modules get their file names from configuration lines, so the lines must be
        // added before the initialize calls below.
        config_configuration_add_line(config, "bvntldlist_filename %s/tld.dat", dir.c_str());
        config_configuration_add_line(config, "bvnextlist_filename %s/bvnextlist.dat", dir.c_str());
        bvntldlist_config_initialize(1, config, &policy, nullptr);
        bvnextlist_config_initialize(1, config, &policy, nullptr);

        // Category URL rows through the download row callback, as every load downloads them.
        URLLIST *lists[URLLIST_LISTS_NUM] = {};
        // Creates the empty lists, one slot per kind, that the callback fills. The policy sees
        // none of it until listlookup_set_finish.
        listlookup_set_new(lists);
        start = std::chrono::steady_clock::now();
        cpu = thread_cpu_seconds();
        char item[64];
        for (int i = 0; i < kCategoryRows; i++) {
            snprintf(item, sizeof item, "http://c%d.test/", i);
            // Mimics one download row of six columns. The casts are needed because the callback
            // takes writable char pointers.
            char *fields[] = {item, const_cast<char *>("U"), const_cast<char *>("C"), const_cast<char *>("57"), nullptr,
                              nullptr, nullptr};
            int lengths[6] = {};
            categoryurllist_load_callback(lists, 6, fields, lengths);
        }
        // Both clocks are read before the set is finished, so the row figures cover the callback
        // and the formatting of each item, but not listlookup_set_finish.
        rows_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rows_cpu_seconds = thread_cpu_seconds() - cpu;
        int loaded = 0, total = 0;
        listlookup_set_finish(lists, policy.categoryurllist, nullptr, &loaded, &total);

        URLLIST *suggest[URLLIST_LISTS_NUM] = {};
        listlookup_set_new(suggest);
        // No request URL in this benchmark has a host of this form, so the suggest lookup is
        // measured on misses even in the hit mix.
        for (int i = 0; i < kSuggest; i++) {
            snprintf(item, sizeof item, "http://s%d.test/", i);
            urllist_add(suggest[URLLIST_FOR_URL], item, "U", "C", "58", 0);
        }
        listlookup_set_finish(suggest, policy.SuggestList, nullptr, &loaded, &total);

        // free_cats lets the list release the category data attached to its keywords.
        policy.searchkeywords = keywordlist_initialize(nullptr, nullptr, free_cats);
        searchkeywords_load_callback_data data{0, 0, &policy};
        for (int i = 0; i < kKeywords; i++) {
            // word5 from this loop is the keyword that a quarter of the hit URLs carry in their
            // query.
            snprintf(item, sizeof item, "word%d", i);
            char *fields[] = {item, const_cast<char *>("60"), const_cast<char *>("NO"), nullptr};
            int lengths[3] = {};
            searchkeywords_load_callback(&data, 3, fields, lengths);
        }
    }
};

// The language guarantees a single construction: when 16 threads arrive together, one builds and
// the rest block here. Callers ask for it before their timed loop, so the build is not charged to
// a request.
World &world()
{
    static World w;
    return w;
}

// The list stage of one request as the walk runs it, then the three block checks.
void list_stage(policy_request *r, QuorvexPolicy *p)
{
    // DoNotOptimize keeps the otherwise unused results, so the compiler can't drop the checks.
    benchmark::DoNotOptimize(iwflist_checkurl(r, p));
    benchmark::DoNotOptimize(clfdlist_checkurl(r, p));
    benchmark::DoNotOptimize(ctirulist_checkurl(r, p));
    benchmark::DoNotOptimize(bvnextlist_lookup(r, p));
    benchmark::DoNotOptimize(bvntldlist_lookup(r, p));
    suggestlist_lookup(r, p);
    geoiplist_lookup(r, p);
    // The second protocol list is asked only when the first returns nonzero.
    if (protocolbvnlist_lookup(r, p) != 0)
        protocollist_lookup(r, p);
    // A chain that stops at the first zero: the preemptive list is asked only if the category list
    // returns nonzero, and the master list only if both do. Reordering it would change which lists
    // a hit pays for.
    if (categoryurllist_lookup(r, p) != 0 && preemptivelist_lookup(r, p) != 0)
        masterlist_lookup(r, p);
    searchkeywords_lookup(r, p);
}

// Runs once per benchmark thread. Preparing and freeing the requests lies outside the state loop
// and is not timed. The policy is shared between the threads, while the requests, which the
// lookups modify, are not.
void run_stage(benchmark::State &state, const std::vector<std::string> &urls)
{
    World &w = world();
    // Sized once and never grown, so the request addresses stay valid throughout.
    std::vector<policy_request> requests(urls.size());
    for (size_t i = 0; i < urls.size(); i++) {
        policy_request_init_event(&requests[i], "bench", 0, nullptr, urls[i].c_str(), nullptr, "Mozilla/5.0", HTTP_GET,
                                  0, 0, nullptr, nullptr, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        // The same starting category is put back after each pass below, so a reused request begins
        // like a fresh one.
        category_add_number(requests[i].log_cats, 254);
    }
    size_t i = 0;
    for (auto _ : state) {
        policy_request *r = &requests[i];
        list_stage(r, &w.policy);
        // Without this reset, categories added by one pass would still be there when the request
        // comes round again. The reset is inside the timed loop, so its small cost is part of each
        // figure.
        category_clear(r->log_cats);
        category_add_number(r->log_cats, 254);
        r->search_keywords_done = 0;
        // Cycles through the 64 prepared requests, 63 being followed by 0, so that consecutive
        // passes use different URLs.
        i = (i + 1) % requests.size();
    }
    for (policy_request &r : requests)
        policy_request_free(&r);
}

// The hosts, the html extension and the query word are in none of the generated lists, so URL
// lookups run to their end. The com ending is listed, though.
std::vector<std::string> miss_urls()
{
    std::vector<std::string> urls;
    for (int i = 0; i < 64; i++)
        urls.push_back("http://www.site" + std::to_string(i) + ".com/path/page" + std::to_string(i) + ".html?q=x");
    return urls;
}

// Sixteen URLs for each of four kinds, interleaved so that neighbouring requests are answered by
// different lists.
std::vector<std::string> hit_urls()
{
    std::vector<std::string> urls;
    for (int i = 0; i < 64; i++) {
        // The multipliers spread the hits across each list while staying in range: the largest are
        // m900000 and c915000 of 1,000,000 rows, and p93000 of 100,000.
        switch (i % 4) {
        case 0: urls.push_back("http://m" + std::to_string(i * 15000) + ".test/a"); break;
        // Matches twice: a category row by host and a search keyword by query.
        case 1: urls.push_back("http://c" + std::to_string(i * 15000) + ".test/b?q=word5"); break;
        case 2: urls.push_back("http://p" + std::to_string(i * 1500) + ".test/"); break;
        default: urls.push_back("http://11." + std::to_string(i) + ".3.1/x.gif"); break;
        }
    }
    return urls;
}

void BM_ListStageMiss(benchmark::State &state)
{
    run_stage(state, miss_urls());
}
// Wall time is used so that any waiting between the 16 threads on the shared policy shows up in
// the result.
BENCHMARK(BM_ListStageMiss)->Threads(1)->Threads(16)->UseRealTime();

void BM_ListStageHit(benchmark::State &state)
{
    run_stage(state, hit_urls());
}
BENCHMARK(BM_ListStageHit)->Threads(1)->Threads(16)->UseRealTime();

// Load figures of the large lists, measured once while the world was built.
void BM_LoadFigures(benchmark::State &state)
{
    World &w = world();
    for (auto _ : state) {
        // A reload without "loadmasterlist": every shared list is taken over.
        QuorvexPolicy next{};
        auto start = std::chrono::steady_clock::now();
        // The leading 0, where World passes 1, selects the reload path. The five lists are set up
        // in a fresh policy while World's own policy still exists.
        preemptivelist_config_initialize(0, w.config, &next, nullptr);
        geoiplist_config_initialize(0, w.config, &next, nullptr);
        iwflist_config_initialize(0, w.config, &next, nullptr);
        clfdlist_config_initialize(0, w.config, &next, nullptr);
        masterlist_config_initialize(0, w.config, &next, nullptr);
        double takeover = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["takeover_ms"] = takeover * 1000;
        // Gives back what next took, one terminate for each of the five initializes above, before
        // next goes out of scope. It comes after the clock is read and is not part of takeover_ms.
        masterlist_config_terminate(0, &next);
        preemptivelist_config_terminate(0, &next);
        geoiplist_config_terminate(0, &next);
        iwflist_config_terminate(0, &next);
        clfdlist_config_terminate(0, &next);
    }
    // Copied from the World, so these stay the same however often this benchmark runs.
    state.counters["master_1M_load_s"] = w.master_seconds;
    state.counters["master_1M_rss_MiB"] = static_cast<double>(w.master_kib) / 1024.0;
    state.counters["category_rows_1M_s"] = w.rows_seconds;
    state.counters["master_1M_load_cpu_s"] = w.master_cpu_seconds;
    state.counters["category_rows_1M_cpu_s"] = w.rows_cpu_seconds;
}
// One pass is enough, as the results are the counters and not the time per iteration.
BENCHMARK(BM_LoadFigures)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
