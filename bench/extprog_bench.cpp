// The external programs: a policy loaded by the module registry from answer caches (downloads
// off) with the chain `groupexternal`, 5 copies of a trivial sh program answering
// "OK group=g1 cachettl=100000", and 5 copies of an authentication program answering "OK".
// Measures a "groupexternal" lookup answered from its cache (1 and 8 threads), uncached lookups
// (each from a new address: one exchange with a copy plus the cache insertion; 1 and 5 threads),
// and an "auth" check answered from the remembered pairs.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "answer_cache.h"
#include "auth.h"
#include "category.h"
#include "configmanager.h"
#include "groupclient_module.h"
#include "groupexternal.h"
#include "policy_root.h"
#include "qxnet.h"
#include "qxpolicy.h"

namespace {

using qxbench::cache_answer;
using qxbench::cache_write_file;

bool write_program(const std::string &path, const std::string &answer)
{
    if (!cache_write_file(path, "#!/bin/sh\nwhile IFS= read -r line; do echo \"" + answer + "\"; done\n"))
        return false;
    return chmod(path.c_str(), 0755) == 0;
}

bool lay_out_root(const std::string &root)
{
    if (!qxbench::make_root_dirs(root, false))
        return false;
    const std::string config = root + "/var/lib/qxd/config/";
    const auto N = std::nullopt;
    bool ok = cache_write_file(config + "groups.cache", cache_answer({{"g1", "1", N, "1", N, N, "1", N, N, N, N, N, N, N, N, N}}));
    ok = ok && cache_write_file(config + "grouppolicy.cache", cache_answer({{"10", "p1", N, N, N, "5", "2", "1", N, "0"}}));
    ok = ok && cache_write_file(config + "timesegment.cache", cache_answer({{"00:00:00", "0", "1", "10", "100"}}));
    ok = ok && cache_write_file(config + "grouprestriction.cache", cache_answer({}));
    ok = ok && cache_write_file(config + "groupclientmoduleservers.cache", cache_answer({}));
    ok = ok && write_program(root + "/bin/group.sh", "OK group=g1 cachettl=100000");
    ok = ok && write_program(root + "/bin/auth.sh", "OK");
    ok = ok && cache_write_file(root + "/etc/qxd.conf",
                                "program_name qxd\nlog_message_enabled 0\nlog_error_enabled 1\nlog_debug_enabled 0\n"
                                "listmanager_directory ../var/lib/lists\nwebdb_download_enabled 0\n"
                                "webdb_applysettingscheck_enabled 0\ngroupclient_lookup_order groupexternal\n"
                                "groupexternal_children 5\ngroupexternal_program " +
                                    root + "/bin/group.sh\nauth_children 5\nauth_program " + root + "/bin/auth.sh\n");
    return ok;
}

const std::vector<const char *> kModules = {"qxlog", "webdb", "auth", "group", "grouppolicy", "timesegment",
                                            "groupclient"};

struct World {
    std::string root;
    QuorvexPolicy *policy = nullptr;
    groupclient_module_list *chain = nullptr;
};

World *world = nullptr;

std::mutex world_lock;

// The threads of a run all call it; the first loads.
bool load()
{
    std::lock_guard<std::mutex> hold(world_lock);
    if (world != nullptr)
        return world->policy != nullptr;
    // As in the worker.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    world = new World;
    qxbench::remove_at_exit(&world->root);
    world->policy = qxbench::load_policy("extprog_bench", lay_out_root, kModules, &world->root);
    if (world->policy == nullptr)
        return false;
    world->chain = static_cast<groupclient_module_list *>(world->policy->groupclient_modules);
    if (world->chain == nullptr || groupclient_module_list_find(world->chain, GROUPEXTERNAL_MODULE_NAME) == nullptr) {
        fprintf(stderr, "the chain was not loaded; see %s/logs\n", world->root.c_str());
        world->policy = nullptr;
        return false;
    }
    configmanager_set(world->policy);
    return true;
}

policy_request make_request(uint32_t address)
{
    policy_request req{};
    req.log_username = "-";
    static char none[] = "-";
    req.request_username = none;
    req.request_ipaddr.family = AF_INET;
    char text[QXNET_IPV4_TEXT_SIZE];
    snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
             address & 255);
    qxnet_aton(text, &req.request_ipaddr);
    qxnet_aton("127.0.0.1", &req.request_context_ipaddr);
    return req;
}

int lookup(policy_request *req)
{
    QuorvexPolicy *active = configmanager_policy_readlock();
    int answer = groupclient_module_lookup(req, world->chain, active);
    configmanager_policy_readunlock(active);
    return answer;
}

// 256 addresses of each thread asked once before the timing, then answered from the cache. With
// more threads than copies a priming lookup may find every copy busy (it does not wait): it is
// asked again.
void BM_GroupexternalCached(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    cat_t *cats = category_new();
    std::vector<policy_request> requests;
    for (uint32_t i = 0; i < 256; i++) {
        requests.push_back(make_request(0x0a000000u + static_cast<uint32_t>(state.thread_index()) * 256u + i));
        requests.back().policy_cats = cats;
        int answer = GROUPCLIENT_CONTINUE;
        for (int tries = 0; tries < 10000 && answer != GROUPCLIENT_ALLOW; tries++) {
            if (tries > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            answer = lookup(&requests.back());
        }
        if (answer != GROUPCLIENT_ALLOW) {
            state.SkipWithError("the program did not answer");
            category_free(cats);
            return;
        }
    }
    size_t n = 0;
    long unanswered = 0;
    for (auto _ : state) {
        policy_request req = requests[n++ & 255];
        unanswered += lookup(&req) != GROUPCLIENT_ALLOW;
        benchmark::DoNotOptimize(req.group);
    }
    category_free(cats);
    state.counters["unanswered"] = static_cast<double>(unanswered);
}
BENCHMARK(BM_GroupexternalCached)->Threads(1)->Threads(8)->UseRealTime();

// Every lookup from an address not asked about before: one exchange and one cache insertion.
std::atomic<uint32_t> next_address{0x14000000u};

void BM_GroupexternalUncached(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    cat_t *cats = category_new();
    long unanswered = 0;
    for (auto _ : state) {
        policy_request req = make_request(next_address.fetch_add(1));
        req.policy_cats = cats;
        unanswered += lookup(&req) != GROUPCLIENT_ALLOW;
    }
    category_free(cats);
    state.counters["unanswered"] = static_cast<double>(unanswered);
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GroupexternalUncached)->Threads(1)->Threads(5)->UseRealTime();

// A check of a remembered pair (the program asked once before the timing).
void BM_AuthRemembered(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    if (auth_request("bob", "secret") != AUTH_SUCCESS) {
        state.SkipWithError("the program did not accept");
        return;
    }
    long refused = 0;
    for (auto _ : state)
        refused += auth_request("bob", "secret") != AUTH_SUCCESS;
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_AuthRemembered)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
