// The request-path checks of the System list, the disable list, the local and shared lists and
// the custom category mapping, at production sizes: the added cost per decision at 1 and 16
// threads, with the disable tables empty and holding 1k entries.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "categorymapping.h"
#include "config.h"
#include "disablelist.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "urllist.h"

namespace {

constexpr int kSystem = 10000;
constexpr int kPolicies = 100;
constexpr int kLocalPerPolicy = 1000;
constexpr int kSharedLists = 10;
constexpr int kSharedEntries = 10000;
constexpr int kAssignments = 20;
constexpr int kDisableEntries = 1000;
constexpr int kMappingRules = 200;
constexpr int kRequests = 4096;

URLLIST *new_list()
{
    return urllist_with_charset_initialize(URLLIST_FLAG_NO_DEF_ACTION, "UTF-8");
}

struct Fixture {
    QuorvexPolicy policy{};
    std::vector<POLICY_TP> grouppolicies = std::vector<POLICY_TP>(kPolicies);
    std::vector<URLLIST *> shared_sets;
    std::vector<policy_request> requests = std::vector<policy_request>(kRequests);
    std::vector<std::string> users;
    bool filled = false;  // touched by thread 0 before the threads start timing

    Fixture()
    {
        current_time.store(time(nullptr));
        URLLIST *system = new_list();
        for (int i = 0; i < kSystem; i++)
            urllist_add(system, ("http://sys" + std::to_string(i) + ".test/").c_str(), "U", "D", nullptr, 0);
        policy.SystemList[URLLIST_FOR_URL] = system;

        // Ten shared lists, combined into twenty distinct assignments of two lists each.
        for (int a = 0; a < kAssignments; a++) {
            URLLIST *set = new_list();
            for (int l : {a % kSharedLists, (a + 3) % kSharedLists})
                for (int i = 0; i < kSharedEntries; i++)
                    urllist_add(set, ("http://s" + std::to_string(l) + "-" + std::to_string(i) + ".test/").c_str(),
                                "U", "D", nullptr, 0);
            shared_sets.push_back(set);
        }
        for (int p = 0; p < kPolicies; p++) {
            POLICY_TP &gp = grouppolicies[p];
            gp.id = p + 1;
            gp.defaultDeny = 2;
            gp.localURLList[URLLIST_FOR_URL] = new_list();
            for (int i = 0; i < kLocalPerPolicy; i++)
                urllist_add(gp.localURLList[URLLIST_FOR_URL],
                            ("http://l" + std::to_string(p) + "-" + std::to_string(i) + ".test/").c_str(), "U", "D",
                            nullptr, 0);
            gp.sharedURLList[URLLIST_FOR_URL] = shared_sets[p % kAssignments];
        }

        // The custom mapping: 200 rules from a file, no version mapping file.
        char rules[] = "/tmp/policylists2_bench_rules_XXXXXX";
        int fd = mkstemp(rules);
        std::string text;
        for (int i = 0; i < kMappingRules; i++)
            text += "0 " + std::to_string(300 + i) + " " + std::to_string(600 + i) + "\n";
        if (fd >= 0) {
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                fprintf(stderr, "rules file not written\n");
            close(fd);
        }
        configuration *config = config_configuration_create();
        config_configuration_add_line(config, "custom_category_mapping_loadfromfile 1");
        config_configuration_add_line(config, "custom_category_mapping_file %s", rules);
        config_configuration_add_line(config, "category_mapping_file /nonexistent/catmapping.dat");
        categorymapping_config_initialize(1, config, nullptr, nullptr);
        disablelist_config_initialize(1, config, nullptr, nullptr);
        config_configuration_free(config);
        categorymapping_custom_load(1);
        unlink(rules);

        for (int i = 0; i < kRequests; i++) {
            users.push_back(std::string(1, static_cast<char>('a' + i % 26)) + "user" + std::to_string(i));
        }
        for (int i = 0; i < kRequests; i++) {
            qx_ipaddr client{};
            std::string ip = "10." + std::to_string(i % 200) + "." + std::to_string(i / 200) + ".9";
            qxnet_aton(ip.c_str(), &client);
            // Mostly misses; every 64th request a local hit, every 64th a shared hit.
            std::string url = i % 64 == 1   ? "http://l" + std::to_string(i % kPolicies) + "-5.test/a"
                              : i % 64 == 2 ? "http://s" + std::to_string((i % kPolicies) % kAssignments % kSharedLists) +
                                                  "-7.test/a"
                                            : "http://miss" + std::to_string(i) + ".example.test/path?q=1";
            policy_request &r = requests[i];
            policy_request_init_event(&r, "bench", 0, nullptr, url.c_str(), nullptr, nullptr, HTTP_GET, 0, 0, &client,
                                      nullptr, users[i].c_str(), DENYPAGE_RESPONSE_NONE, nullptr, 0);
            r.grouppolicy = &grouppolicies[i % kPolicies];
            category_free(r.policy_cats);
            r.policy_cats = category_new();
            category_add_number(r.policy_cats, 5);
            category_add_number(r.policy_cats, 9);
        }
        // A mapped category really changes.
        cat_t *probe = category_new();
        category_add_number(probe, 301);
        categorymapping_custom_mapcats(probe);
        if (category_has_number(probe, 601) != CATEGORY_PRESENT)
            fprintf(stderr, "custom mapping not in force\n");
        category_free(probe);
    }

    // 1k disable entries: half by user name, half by address, URL and category entries alike.
    void fill_disables_once()
    {
        if (filled)
            return;
        filled = true;
        const int32_t expiry = static_cast<int32_t>(time(nullptr) + 3600);
        for (int i = 0; i < kDisableEntries / 4; i++) {
            std::string user = std::string(1, static_cast<char>('a' + i % 26)) + "admin" + std::to_string(i);
            std::string ip = "10.250." + std::to_string(i % 250) + "." + std::to_string(i / 250 + 1);
            disablelist_modify(("http://d" + std::to_string(i) + ".test/").c_str(), expiry, user.c_str());
            disablelist_cat_modify("5,7", expiry, user.c_str());
            disablelist_modify(("http://d" + std::to_string(i) + ".test/").c_str(), expiry, ip.c_str());
            disablelist_cat_modify("5,7", expiry, ip.c_str());
        }
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

// Every check of this group on one request, as the decision runs them on a miss.
void run_checks(policy_request *r, QuorvexPolicy *policy)
{
    benchmark::DoNotOptimize(systemlist_checkurl(r, policy));
    benchmark::DoNotOptimize(disablelist_checkurl(r));
    benchmark::DoNotOptimize(disablelist_policy_checkurl(r));
    benchmark::DoNotOptimize(disablelist_checkcats(r));
    benchmark::DoNotOptimize(locallist_checkurl(r, policy));
    benchmark::DoNotOptimize(locallist_shared_checkurl(r, policy));
    category_set_number(r->log_cats, 301);
    benchmark::DoNotOptimize(categorymapping_map_urlcat(r));
}

void BM_ChecksPerDecision(benchmark::State &state)
{
    Fixture &f = fixture();
    if (state.thread_index() == 0 && state.range(0) != 0)
        f.fill_disables_once();
    // Each thread works on its own slice of requests (the checks change only the request).
    const int slice = kRequests / state.threads();
    const int base = state.thread_index() * slice;
    int i = 0;
    for (auto _ : state) {
        policy_request *r = &f.requests[base + i];
        run_checks(r, &f.policy);
        if (++i == slice)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The three disable checks alone.
void BM_DisableChecks(benchmark::State &state)
{
    Fixture &f = fixture();
    if (state.thread_index() == 0 && state.range(0) != 0)
        f.fill_disables_once();
    const int slice = kRequests / state.threads();
    const int base = state.thread_index() * slice;
    int i = 0;
    for (auto _ : state) {
        policy_request *r = &f.requests[base + i];
        benchmark::DoNotOptimize(disablelist_checkurl(r));
        benchmark::DoNotOptimize(disablelist_policy_checkurl(r));
        benchmark::DoNotOptimize(disablelist_checkcats(r));
        if (++i == slice)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
// Arg 0: empty disable tables; arg 1: 1k entries, filled on first use and kept from then on,
// so the empty runs come first.
BENCHMARK(BM_DisableChecks)->Arg(0)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ChecksPerDecision)->Arg(0)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_DisableChecks)->Arg(1)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ChecksPerDecision)->Arg(1)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
