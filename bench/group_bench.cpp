// Groups on the request path and at load: lookups by id and name among 10,000 groups, the
// per-request time-segment check, the once-a-minute computation, and building a generation of
// 10,000 groups, policies and restrictions with 20,000 segments from their rows.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "group.h"
#include "grouppolicy.h"
#include "process_memory.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "timesegment.h"

namespace {

constexpr int GROUPS = 10000;

typedef int (*counted_callback)(void *data, int count, char **fields, const int *lengths);

// Hands one row (fields separated by "|", "\N" NULL) to a row callback as the download client does.
int feed(counted_callback callback, void *data, std::string text)
{
    std::vector<char *> fields;
    std::vector<int> lengths;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        size_t end = bar == std::string::npos ? text.size() : bar;
        text[end] = 0;
        char *field = &text[start];
        bool null = end - start == 2 && field[0] == '\\' && field[1] == 'N';
        fields.push_back(null ? nullptr : field);
        lengths.push_back(null ? 0 : static_cast<int>(end - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    fields.push_back(nullptr);
    return callback(data, static_cast<int>(lengths.size()), fields.data(), lengths.data());
}

// One generation: groups g0..g9999 with one policy, one restriction range and two segments each
// (a zone on every other group when zoned).
QuorvexPolicy *build_generation(bool zoned)
{
    auto *policy = static_cast<QuorvexPolicy *>(calloc(1, sizeof(QuorvexPolicy)));
    policy->policyGroupsGroupIdTree = new group_id_map();
    policy->policyGroupsGroupNameTree = new group_name_map();
    policy->grouppolicy_globalid_tree = new grouppolicy_global_map();
    group_load_data groups{0, 0, 0, policy};
    group_restriction_load_data restrictions{0, 0, policy};
    grouppolicy_load_data policies{0, 0, policy};
    timesegment_load_data segments;
    segments.policy = policy;
    for (int i = 0; i < GROUPS; i++) {
        std::string id = std::to_string(i);
        std::string row = "group-" + id + "|" + id + "|\\N|" + (i == 0 ? "1" : "0") + "|\\N|\\N|8";
        if (zoned && i % 2)
            row += "|\\N|\\N|\\N|\\N|\\N|\\N|Etc/GMT-2";
        feed(group_load_callback, &groups, row);
    }
    for (int i = 0; i < GROUPS; i++) {
        std::string id = std::to_string(i);
        feed(group_restriction_load_callback, &restrictions,
             id + "|10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1|r" + id + "|10." +
                 std::to_string(i / 256) + "." + std::to_string(i % 256) + ".6");
        feed(grouppolicy_load_callback, &policies, id + "|p" + id + "|\\N|\\N|\\N|1,2,3|2|" + id + "|\\N|0");
        feed(timesegment_load_callback, &segments, "08:00:00|1|" + id + "|" + id + "|" + id + "|17:00:00|5");
        feed(timesegment_load_callback, &segments, "17:00:01|5|" + id + "|" + id + "|" + id + "|07:59:59|1");
    }
    timesegment_load_build(&segments);
    timesegment_update(policy);
    return policy;
}

void free_generation(QuorvexPolicy *policy)
{
    timesegment_terminate(policy);
    grouppolicy_terminate(policy);
    group_terminate(policy);
    free(policy);
}

// Resident growth of the first generation built in this process.
long first_generation_kib = 0;

QuorvexPolicy *shared_generation()
{
    static QuorvexPolicy *policy = [] {
        qxlog_silent_mode = 1;
        qxtime_sim_initialize(1704974400);  // a Thursday noon
        long before = qxbench::resident_kib();
        QuorvexPolicy *built = build_generation(false);
        first_generation_kib = qxbench::resident_kib() - before;
        return built;
    }();
    return policy;
}

void BM_group_lookup_groupid(benchmark::State &state)
{
    QuorvexPolicy *policy = shared_generation();
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
    std::vector<int> ids(4096);
    for (int &id : ids)
        id = static_cast<int>(rng() % GROUPS);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(group_lookup_groupid(ids[i++ & 4095], policy));
}
BENCHMARK(BM_group_lookup_groupid)->Threads(1)->Threads(8)->UseRealTime();

void BM_group_lookup_groupname(benchmark::State &state)
{
    QuorvexPolicy *policy = shared_generation();
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
    std::vector<std::string> names(4096);
    for (auto &name : names)
        name = "group-" + std::to_string(rng() % GROUPS);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(group_lookup_groupname(names[i++ & 4095].c_str(), policy));
}
BENCHMARK(BM_group_lookup_groupname)->Threads(1)->Threads(8)->UseRealTime();

// The check every request makes within the minute.
void BM_timesegment_inline_update_group(benchmark::State &state)
{
    QuorvexPolicy *policy = shared_generation();
    POLICY_GP *group = group_lookup_groupid(42, policy);
    for (auto _ : state) {
        timesegment_inline_update_group(group);
        benchmark::DoNotOptimize(group->active_grouppolicy.load(std::memory_order_relaxed));
    }
}
BENCHMARK(BM_timesegment_inline_update_group)->Threads(1)->Threads(8)->UseRealTime();

// The once-a-minute computation of one group with 10 segments, with and without its own zone.
void BM_timesegment_minute_computation(benchmark::State &state)
{
    shared_generation();
    auto *policy = static_cast<QuorvexPolicy *>(calloc(1, sizeof(QuorvexPolicy)));
    policy->policyGroupsGroupIdTree = new group_id_map();
    policy->policyGroupsGroupNameTree = new group_name_map();
    policy->grouppolicy_globalid_tree = new grouppolicy_global_map();
    group_load_data groups{0, 0, 0, policy};
    feed(group_load_callback, &groups,
         state.range(0) ? "z|1|\\N|1|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|America/New_York" : "z|1|\\N|1|\\N|\\N|8");
    grouppolicy_load_data policies{0, 0, policy};
    feed(grouppolicy_load_callback, &policies, "1|p|\\N|\\N|\\N|1|2|1|\\N|0");
    timesegment_load_data segments;
    segments.policy = policy;
    for (int day = 0; day < 5; day++) {
        std::string d = std::to_string(day + 1);
        feed(timesegment_load_callback, &segments, "08:00:00|" + d + "|1|1|1|12:00:00|" + d);
        feed(timesegment_load_callback, &segments, "13:00:00|" + d + "|1|1|2|17:00:00|" + d);
    }
    timesegment_load_build(&segments);
    POLICY_GP *group = group_lookup_groupid(1, policy);
    for (auto _ : state) {
        group->timesegments.last_rotate_time = 0;
        timesegment_update_group(group);
    }
    free_generation(policy);
}
BENCHMARK(BM_timesegment_minute_computation)->Arg(0)->Arg(1);

// Every group of a generation of 10,000 groups (every other one zoned) reaching a new minute at
// once from 16 request threads: the time until each thread has passed every group.
void BM_timesegment_minute_boundary_16_threads(benchmark::State &state)
{
    shared_generation();
    QuorvexPolicy *policy = build_generation(true);
    std::vector<POLICY_GP *> groups;
    group_traverse(policy, [](POLICY_GP *g, void *arg) { static_cast<std::vector<POLICY_GP *> *>(arg)->push_back(g); },
                   &groups);
    for (auto _ : state) {
        state.PauseTiming();
        qxtime_sim_inctime(60);
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; t++) {
            threads.emplace_back([&groups, t] {
                for (size_t i = 0; i < groups.size(); i++)
                    timesegment_inline_update_group(groups[(i + static_cast<size_t>(t) * 625) % groups.size()]);
            });
        }
        for (auto &t : threads)
            t.join();
    }
    free_generation(policy);
}
BENCHMARK(BM_timesegment_minute_boundary_16_threads)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Building and freeing one generation from its rows (the download's parsing not included).
void BM_generation_build(benchmark::State &state)
{
    shared_generation();
    for (auto _ : state) {
        QuorvexPolicy *policy = build_generation(state.range(0) != 0);
        state.PauseTiming();
        free_generation(policy);
        state.ResumeTiming();
    }
    // Later builds reuse what the allocator kept of earlier ones: the first build tells the size.
    state.counters["rss_kib_per_generation"] = static_cast<double>(first_generation_kib);
}
BENCHMARK(BM_generation_build)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
