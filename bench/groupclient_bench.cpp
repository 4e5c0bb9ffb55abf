// Client identification at production size: a policy loaded by the module registry from answer
// caches (downloads off) with the chain `dbclientname dbsubnet dbip` and 100k rows in each table
// (dbsubnet: /24 prefixes). Measures one `groupclient_module_lookup` (time segments and found
// action included) for a request the last module finds after two misses and for one the first
// module finds, on 1 and 8 threads; a full load of the 100k "groupclient_dbip" rows; and the time
// the policy write lock is held while an incremental load applies 10k changed rows (timestamps
// around the write-locked apply, the part of an update requests wait for).
#include <stdlib.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "answer_cache.h"
#include "category.h"
#include "config.h"
#include "configmanager.h"
#include "dbip.h"
#include "groupclient_load.h"
#include "groupclient_module.h"
#include "policy_root.h"
#include "qxnet.h"
#include "qxpolicy.h"

namespace {

constexpr int kRows = 100000;
constexpr int kChanged = 10000;

using Rows = std::vector<qxbench::CacheRow>;
using qxbench::cache_answer;
using qxbench::cache_write_file;

std::string dotted(unsigned v)
{
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

// Client i of each table: name "user<i>", subnet 100.0.0.0 + i*256 (/24), address 10.0.0.1 + i.
std::string client_name(int i) { return "user" + std::to_string(i); }
std::string subnet_address(int i) { return dotted(0x64000000u + static_cast<unsigned>(i) * 256u); }
std::string dbip_address(int i) { return dotted(0x0a000001u + static_cast<unsigned>(i)); }

qxbench::CacheRow dbip_row(int i, const char *categories)
{
    return {std::to_string(i + 1), "1", dbip_address(i), "-", std::string(categories), "2"};
}

bool lay_out_root(const std::string &root)
{
    if (!qxbench::make_root_dirs(root, false))
        return false;
    const std::string config = root + "/var/lib/qxd/config/";
    const auto N = std::nullopt;
    Rows names, subnets, addresses;
    for (int i = 0; i < kRows; i++) {
        names.push_back({std::to_string(i + 1), "1", client_name(i), N, "", "2"});
        subnets.push_back({std::to_string(i + 1), "1", subnet_address(i), "255.255.255.0", "-", "", "2"});
        addresses.push_back(dbip_row(i, ""));
    }
    bool ok = cache_write_file(config + "groups.cache", cache_answer({{"g1", "1", N, "1", N, N, "1", N, N, N, N, N, N, N, N, N}}));
    ok = ok && cache_write_file(config + "grouppolicy.cache", cache_answer({{"10", "p1", N, N, N, "5,245", "2", "1", N, "0"}}));
    ok = ok && cache_write_file(config + "timesegment.cache", cache_answer({{"00:00:00", "0", "1", "10", "100"}}));
    ok = ok && cache_write_file(config + "grouprestriction.cache", cache_answer({}));
    ok = ok && cache_write_file(config + "groupclientmoduleservers.cache", cache_answer({}));
    ok = ok && cache_write_file(config + "groupclient_dbclientname.cache", cache_answer(names));
    ok = ok && cache_write_file(config + "groupclient_dbsubnet.cache", cache_answer(subnets));
    ok = ok && cache_write_file(config + "groupclient_dbip.cache", cache_answer(addresses));
    ok = ok && cache_write_file(root + "/etc/qxd.conf",
                                "program_name qxd\nlog_message_enabled 0\nlog_error_enabled 1\nlog_debug_enabled 0\n"
                                "listmanager_directory ../var/lib/lists\nwebdb_download_enabled 0\n"
                                "webdb_applysettingscheck_enabled 0\n"
                                "groupclient_lookup_order dbclientname dbsubnet dbip\n");
    return ok;
}

const std::vector<const char *> kModules = {"qxlog", "webdb", "group", "grouppolicy", "timesegment", "groupclient"};

struct World {
    std::string root;
    QuorvexPolicy *policy = nullptr;
    groupclient_module_list *chain = nullptr;
    groupclient_module *dbip = nullptr;
};

World *world = nullptr;

bool load()
{
    if (world != nullptr)
        return world->policy != nullptr;
    world = new World;
    qxbench::remove_at_exit(&world->root);
    world->policy = qxbench::load_policy("groupclient_bench", lay_out_root, kModules, &world->root);
    if (world->policy == nullptr)
        return false;
    world->chain = static_cast<groupclient_module_list *>(world->policy->groupclient_modules);
    world->dbip = world->chain != nullptr ? groupclient_module_list_find(world->chain, DBIP_MODULE_NAME) : nullptr;
    if (world->chain == nullptr || groupclient_module_list_count(world->chain) != 3 || world->dbip == nullptr) {
        fprintf(stderr, "the chain was not loaded; see %s/logs\n", world->root.c_str());
        world->policy = nullptr;
        return false;
    }
    configmanager_set(world->policy);
    return true;
}

// A request of client i: by the first module (its name) or by the last (its address, after a
// name and a subnet that are not in the tables).
policy_request make_request(int i, bool by_first)
{
    policy_request req{};
    req.log_username = "-";
    static const std::string nobody = "nobody";
    static std::vector<std::string> names;
    if (names.empty())
        for (int n = 0; n < kRows; n++)
            names.push_back(client_name(n));
    req.request_username = const_cast<char *>(by_first ? names[i].c_str() : nobody.c_str());
    qxnet_aton(by_first ? "192.0.2.1" : dbip_address(i).c_str(), &req.request_ipaddr);
    qxnet_aton("127.0.0.1", &req.request_context_ipaddr);
    return req;
}

// Arg 1: the policy read lock is taken around each lookup, as a request does; arg 0: each thread
// holds it for the whole run, so only the walk itself is measured (the read lock is a mutex-guarded
// lock shared by all request threads).
void run_lookups(benchmark::State &state, bool by_first)
{
    const bool lock_each = state.range(0) != 0;
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    // Spread over the table so the lookups do not stay in one cache line.
    std::vector<policy_request> requests;
    for (int i = 0; i < 1024; i++)
        requests.push_back(make_request((i * 9973 + state.thread_index() * 131) % kRows, by_first));
    cat_t *cats = category_new();
    size_t n = 0;
    long unanswered = 0;
    QuorvexPolicy *held = lock_each ? nullptr : configmanager_policy_readlock();
    for (auto _ : state) {
        QuorvexPolicy *active = lock_each ? configmanager_policy_readlock() : held;
        policy_request req = requests[n++ & 1023];
        req.policy_cats = cats;
        int answer = groupclient_module_lookup(&req, world->chain, active);
        if (lock_each)
            configmanager_policy_readunlock(active);
        unanswered += answer != GROUPCLIENT_ALLOW || req.grouppolicy == nullptr;
        benchmark::DoNotOptimize(req.group);
    }
    if (held != nullptr)
        configmanager_policy_readunlock(held);
    category_free(cats);
    state.counters["unanswered"] = static_cast<double>(unanswered);
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LookupFoundByLast(benchmark::State &state) { run_lookups(state, false); }
void BM_LookupFoundByFirst(benchmark::State &state) { run_lookups(state, true); }
BENCHMARK(BM_LookupFoundByLast)->ArgName("lock_each")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LookupFoundByFirst)->ArgName("lock_each")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();

// The full load of the address table: each iteration starts from an empty table.
void BM_DbipFullLoad(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    int failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        void **slot = groupclient_module_default_server_data(world->dbip);
        if (*slot != nullptr && world->dbip->server_data_free_func != nullptr)
            world->dbip->server_data_free_func(*slot);
        *slot = nullptr;
        state.ResumeTiming();
        failed += dbip_load(world->dbip, world->policy, 0) != 0;
    }
    state.counters["failed"] = failed;
    state.counters["rows"] = kRows;
}
BENCHMARK(BM_DbipFullLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

// The write-lock hold of an incremental load of the active generation: 10k rows that change
// clients already in the table, applied by the address module's row callback under the lock.
void BM_DbipIncrementalWriteLockHold(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    // Fields as the download hands them to the callback; alternate categories so every round
    // changes each row.
    std::vector<std::vector<std::string>> rounds[2];
    for (int r = 0; r < 2; r++)
        for (int i = 0; i < kChanged; i++) {
            qxbench::CacheRow row = dbip_row(i * (kRows / kChanged), r == 0 ? "5" : "6");
            std::vector<std::string> fields;
            for (const auto &f : row)
                fields.push_back(*f);
            rounds[r].push_back(fields);
        }
    int round = 0;
    int replaced = 0;
    int failed = 0;
    for (auto _ : state) {
        groupclient_load_callback_data data{};
        data.module = world->dbip;
        data.policy = world->policy;
        data.incremental = 1;
        std::vector<std::vector<char *>> argv;
        for (auto &fields : rounds[round & 1]) {
            std::vector<char *> row;
            for (auto &f : fields)
                row.push_back(f.data());
            argv.push_back(row);
        }
        round++;
        QuorvexPolicy *active = configmanager_policy_readlock();
        if (active == nullptr || configmanager_policy_upgrade(active) != 0) {
            state.SkipWithError("write lock not taken");
            return;
        }
        auto start = std::chrono::steady_clock::now();
        for (auto &row : argv)
            failed += dbip_load_callback(&data, static_cast<int>(row.size()), row.data(), nullptr) != 0;
        auto end = std::chrono::steady_clock::now();
        configmanager_policy_downgrade(active);
        configmanager_policy_readunlock(active);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        replaced = data.replaced_count;
    }
    state.counters["replaced"] = replaced;
    state.counters["failed"] = failed;
}
BENCHMARK(BM_DbipIncrementalWriteLockHold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
