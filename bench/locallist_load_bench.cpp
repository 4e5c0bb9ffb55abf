// Load time and memory of the local and shared lists at production size, through the real load
// path: a policy loaded by the module registry from answer caches written into a temporary
// runtime root (downloads off), 100 group policies with 1k local rows each (100k), and 10
// shared lists of 10k rows (100k) assigned in 20 distinct pairs, so 20 sets are built. Each
// iteration is one reload of module "locallist" alone (terminate, then initialize: three
// answers read and parsed, sets built per assignment). Counters: heap bytes the lists hold
// after a load, and the sets built.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "answer_cache.h"
#include "config.h"
#include "configmanager.h"
#include "locallist.h"
#include "modules.h"
#include "policy_root.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "stats_qxd.h"

namespace {

constexpr int kPolicies = 100;
constexpr int kLocalPerPolicy = 1000;
constexpr int kSharedLists = 10;
constexpr int kSharedEntries = 10000;
constexpr int kAssignments = 20;

using Rows = std::vector<qxbench::CacheRow>;
using qxbench::cache_answer;
using qxbench::cache_write_file;

bool lay_out_root(const std::string &root)
{
    if (!qxbench::make_root_dirs(root, false))
        return false;
    const std::string config = root + "/var/lib/qxd/config/";
    const auto N = std::nullopt;
    Rows groups = {{"g1", "1", N, "1", N, N, "8", N, N, N, N, N, N, N, N, N}};
    Rows policies, segments, local, assignments, entries;
    for (int p = 1; p <= kPolicies; p++) {
        policies.push_back({std::to_string(p), "p" + std::to_string(p), N, N, N, "5", "2", "1", N, "0"});
        for (int i = 0; i < kLocalPerPolicy; i++)
            local.push_back({std::to_string(p), "http://l" + std::to_string(p) + "-" + std::to_string(i) + ".test/",
                             "U", "D", N, N, N});
        const int a = p % kAssignments;
        // Twenty distinct ordered pairs of the ten lists.
        for (int list : {a % kSharedLists, (a / kSharedLists + a + 1) % kSharedLists})
            assignments.push_back({std::to_string(p), std::to_string(list + 1)});
    }
    segments.push_back({"00:00:00", "0", "1", "1", "100"});
    for (int l = 1; l <= kSharedLists; l++)
        for (int i = 0; i < kSharedEntries; i++)
            entries.push_back({std::to_string(l), "http://s" + std::to_string(l) + "-" + std::to_string(i) + ".test/",
                               "U", "D", N, N, N});
    bool ok = cache_write_file(config + "groups.cache", cache_answer(groups));
    ok = ok && cache_write_file(config + "grouppolicy.cache", cache_answer(policies));
    ok = ok && cache_write_file(config + "timesegment.cache", cache_answer(segments));
    ok = ok && cache_write_file(config + "grouprestriction.cache", cache_answer({}));
    ok = ok && cache_write_file(config + "policylocallists.cache", cache_answer(local));
    ok = ok && cache_write_file(config + "policylists.cache", cache_answer(assignments));
    ok = ok && cache_write_file(config + "policylistentries.cache", cache_answer(entries));
    ok = ok && cache_write_file(root + "/etc/qxd.conf",
                          "program_name qxd\nlog_message_enabled 0\nlog_error_enabled 1\nlog_debug_enabled 0\n"
                          "listmanager_directory ../var/lib/lists\nwebdb_download_enabled 0\n"
                          "webdb_applysettingscheck_enabled 0\n");
    return ok;
}

const std::vector<const char *> kModules = {"qxlog", "webdb", "group", "grouppolicy", "locallist"};

struct Loaded {
    std::string root;
    QuorvexPolicy *policy = nullptr;
    configuration *config = nullptr;
    double heap_mib = 0;
};

Loaded *loaded = nullptr;

size_t heap_bytes()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

bool load()
{
    if (loaded != nullptr)
        return loaded->policy != nullptr;
    loaded = new Loaded;
    qxbench::remove_at_exit(&loaded->root);
    loaded->policy = qxbench::load_policy("locallist_bench", lay_out_root, kModules, &loaded->root);
    if (loaded->policy == nullptr || loaded->policy->local_lists == nullptr) {
        fprintf(stderr, "no local lists were loaded; see %s/logs\n", loaded->root.c_str());
        loaded->policy = nullptr;
        return false;
    }
    loaded->config = config_configuration_create();
    // The lists' own heap: what a reload frees and builds again.
    size_t with = heap_bytes();
    locallist_config_terminate(0, loaded->policy);
    size_t without = heap_bytes();
    locallist_config_initialize(0, loaded->config, loaded->policy, nullptr);
    loaded->heap_mib = (static_cast<double>(with) - static_cast<double>(without)) / (1024.0 * 1024.0);
    return true;
}

void BM_LocalAndSharedReload(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    int failed = 0;
    for (auto _ : state) {
        locallist_config_terminate(0, loaded->policy);
        g_stats_qxd.temp_load_vars.uniqueShared = 0;
        failed += locallist_config_initialize(0, loaded->config, loaded->policy, nullptr) != 0;
    }
    state.counters["heap_MiB"] = loaded->heap_mib;
    state.counters["sets"] = static_cast<double>(g_stats_qxd.temp_load_vars.uniqueShared);
    state.counters["failed"] = failed;
    state.counters["rows"] = kPolicies * kLocalPerPolicy + kSharedLists * kSharedEntries;
}
BENCHMARK(BM_LocalAndSharedReload)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
