// Password checks of logins ($6$ hashes, as POP3 logins make them) on 1, 8 and 32 threads at
// once: as the daemon runs them, each with its own hashing state, and the same checks made one
// at a time under a single process-wide lock, which is what a shared-state hash function forces.
// Real time is reported, so logins per second are items_per_second.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qxpolicy.h"
#include "qxtime.h"
#include "userlogin.h"

namespace {

// openssl passwd -6 Other-Pass-2
const char kHash[] = "$6$s6bLtQx2$mafp7.n.xW0mhheuqYf1Hz.v..wNJ0Z2cmGNewN5YgLJpj/Vx/4Tl5ZFpjSBFX5DsrCuF7YkSmaszx7mLYmQC0";
const char kPassword[] = "Other-Pass-2";

QuorvexPolicy *bench_policy()
{
    static QuorvexPolicy *policy = [] {
        auto *p = new QuorvexPolicy{};
        p->userlogin_userid_tree = new userlogin_id_map();
        p->userlogin_username_tree = new userlogin_name_map();
        userlogin_defaults defaults{0, 0, nullptr, 1};
        userlogin_load_data load{0, 0, 0, 0, 0, &defaults, p};
        for (int i = 0; i < 32; i++) {
            std::string id = std::to_string(i + 1), name = "user" + std::to_string(i), hash = kHash, cls = "user";
            char *fields[] = {id.data(), name.data(), hash.data(), cls.data()};
            int lengths[] = {static_cast<int>(id.size()), static_cast<int>(name.size()), static_cast<int>(hash.size()),
                             static_cast<int>(cls.size())};
            userlogin_load_callback(&load, 4, fields, lengths);
        }
        return p;
    }();
    return policy;
}

std::mutex global_lock;

void BM_Login(benchmark::State &state)
{
    QuorvexPolicy *policy = bench_policy();
    const std::string name = "user" + std::to_string(state.thread_index() % 32);
    for (auto _ : state) {
        if (userlogin_authorize(policy, name.c_str(), kPassword, USERLOGIN_CLASS_USER) != 0) {
            state.SkipWithError("login refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Login)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_LoginGlobalLock(benchmark::State &state)
{
    QuorvexPolicy *policy = bench_policy();
    const std::string name = "user" + std::to_string(state.thread_index() % 32);
    for (auto _ : state) {
        std::lock_guard<std::mutex> guard(global_lock);
        if (userlogin_authorize(policy, name.c_str(), kPassword, USERLOGIN_CLASS_USER) != 0) {
            state.SkipWithError("login refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginGlobalLock)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
