// The request-path checks of the action list, the filter-bypass list, the embedded-URL list and
// safe search at production sizes, on a policy loaded through the module registry from answer
// caches and list files in a temporary runtime root: bypass list 10k entries plus 100 interface
// addresses, 500 actions, 200 embedded and 100 safe-search rules, 10k public suffixes (the portal
// redirect on). Cost per decision of the four together and of each, at 1 and 16 threads (mostly
// misses, every 64th request a hit of each list); the reload time of each list; an interface
// scan over the 100 known addresses, with the write locks it took as a counter.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "actionlist.h"
#include "answer_cache.h"
#include "category.h"
#include "config.h"
#include "configmanager.h"
#include "embeddedlist.h"
#include "filterbypasslist.h"
#include "modules.h"
#include "policy_root.h"
#include "policy.h"
#include "qxnet.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "safesearchlist.h"

namespace {

using qxbench::cache_answer;
using qxbench::cache_write_file;

constexpr int kBypass = 10000;
constexpr int kInterfaces = 100;
constexpr int kActions = 500;
constexpr int kEmbedded = 200;
constexpr int kSafeSearch = 100;
constexpr int kSuffixes = 10000;
constexpr int kRequests = 4096;
constexpr int kResponseSize = 2048;

const char *const kConf =
    "program_name qxd\nlog_message_enabled 0\nlog_error_enabled 1\nlog_debug_enabled 0\n"
    "listmanager_directory ../var/lib/lists\nwebdb_download_enabled 0\nwebdb_applysettingscheck_enabled 0\n"
    "deny_page_host deny.test\ndeny_page_http http://deny.test/block\ndeny_page_https https://deny.test/block\n"
    "logger_identifier bench\nfilterbypasslist_ipscan_interval_secs 0\npolicy_auth_redirect_enabled 1\n"
    "auth_portal_url http://deny.test/portal\n";

const std::vector<const char *> kModules = {"qxlog",       "webdb",  "filterbypasslist", "lookup",         "userlogin",
                                "patterns",    "denypage", "group",          "grouppolicy",    "timesegment",
                                "policy",      "actionlist", "safesearchlist", "embeddedlist", "logger"};

void write_lines(const std::string &path, int count, const std::string &prefix, const std::string &suffix)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += prefix + std::to_string(i) + suffix + "\n";
    cache_write_file(path, text);
}

bool lay_out_root(const std::string &root)
{
    if (!qxbench::make_root_dirs(root, true))
        return false;
    const auto N = std::nullopt;
    const std::string config = root + "/var/lib/qxd/config/";
    // Request log off (logmode 1): the bench measures the checks, not the log.
    bool ok = cache_write_file(config + "groups.cache", cache_answer({{"g1", "1", N, "1", N, N, "1", N, N, N, N, N, N, N, N, N}}));
    ok = ok && cache_write_file(config + "grouppolicy.cache", cache_answer({{"10", "p1", N, N, N, "5,245", "2", "1", N, "0"}}));
    ok = ok && cache_write_file(config + "timesegment.cache", cache_answer({{"00:00:00", "0", "1", "10", "100"}}));
    ok = ok && cache_write_file(config + "denypages.cache", cache_answer({{"1", "dp1", "denypage", "http://deny.test/block", "1", "0", "1"}}));
    ok = ok && cache_write_file(config + "dprules.cache", cache_answer({{"1", "r1", "1", "1", "default", N}}));
    ok = ok && cache_write_file(config + "requestallowip.cache", cache_answer({{"127.0.0.1"}}));
    ok = ok && cache_write_file(config + "grouprestriction.cache", cache_answer({}));
    ok = ok && cache_write_file(config + "protocols_enabled.cache", cache_answer({}));
    ok = ok && cache_write_file(config + "listmanager_deny.cache", cache_answer({}));
    ok = ok && cache_write_file(config + "userlogin_defaults.cache", cache_answer({{"0", "0", N}}));
    ok = ok && cache_write_file(config + "userlogin.cache", cache_answer({}));
    const std::string lists = root + "/var/lib/lists/";
    write_lines(lists + "denylist.dat", kBypass, "http://bypass", ".test/ 1");
    write_lines(lists + "actionlist.dat", kActions, "http://act", ".test/ set_cookie");
    write_lines(lists + "embeddedurllist.dat", kEmbedded, "http://wrap", ".test/ ^.*[?&]u=([^&]*).*$ $1 1");
    write_lines(lists + "safesearchlist.dat", kSafeSearch, "http://search", ".test/ U Qa safe=active");
    write_lines(lists + "reportdomains.dat", kSuffixes, "sfx", ".test");
    return ok && cache_write_file(root + "/etc/qxd.conf", kConf);
}

struct World {
    std::string root;
    QuorvexPolicy *policy = nullptr;
    configuration *config = nullptr;
    std::vector<policy_request> requests = std::vector<policy_request>(kRequests);
    std::vector<std::vector<char>> responses;
    std::vector<std::string> addresses;
};

World *world = nullptr;

bool load()
{
    if (world != nullptr)
        return world->policy != nullptr;
    world = new World;
    qxbench::remove_at_exit(&world->root);
    world->policy = qxbench::load_policy("policylists3_bench", lay_out_root, kModules, &world->root);
    if (world->policy == nullptr || world->policy->g_actionlist == nullptr || world->policy->publicsuffixlist == nullptr) {
        fprintf(stderr, "the action or public-suffix list was not loaded; see %s/logs\n", world->root.c_str());
        world->policy = nullptr;
        return false;
    }
    configmanager_set(world->policy);
    world->config = config_configuration_create();
    std::string conf = kConf;
    for (size_t start = 0, end; (end = conf.find('\n', start)) != std::string::npos; start = end + 1)
        config_configuration_add_line(world->config, "%s", conf.substr(start, end - start).c_str());
    for (int i = 0; i < kInterfaces; i++) {
        world->addresses.push_back("10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
        filterbypasslist_add_ipaddresses(world->policy, "bench0", world->addresses.back().c_str());
    }

    qx_ipaddr client{}, connection{};
    qxnet_aton("10.0.0.1", &client);
    qxnet_aton("127.0.0.1", &connection);
    world->responses.assign(kRequests, std::vector<char>(kResponseSize, '\0'));
    for (int i = 0; i < kRequests; i++) {
        std::string url;
        switch (i % 64) {
        case 1: url = "http://bypass" + std::to_string(i % kBypass) + ".test/a"; break;
        case 2: url = "http://act" + std::to_string(i % kActions) + ".test/"; break;
        case 3: url = "http://wrap" + std::to_string(i % kEmbedded) + ".test/r?u=http%3A%2F%2Finner.test%2F"; break;
        // A search already in its safe form: looked up and rewritten to itself, so no answer.
        case 4: url = "http://search" + std::to_string(i % kSafeSearch) + ".test/find?q=x&safe=active"; break;
        case 5: url = "http://10.77.0." + std::to_string(i % 100 + 1) + "/"; break;
        default: url = "http://miss" + std::to_string(i) + ".example.test/path?q=1"; break;
        }
        policy_request &r = world->requests[i];
        policy_request_init_event(&r, "bench", 0, nullptr, url.c_str(), nullptr, nullptr, HTTP_GET, 0, 0, &client,
                                  &connection, nullptr, DENYPAGE_RESPONSE_HTTP_URL, world->responses[i].data(),
                                  kResponseSize);
        category_free(r.policy_cats);
        r.policy_cats = category_new();
        category_add_number(r.policy_cats, 5);
        category_add_number(r.policy_cats, 245);
    }
    return true;
}

enum Check { kAll = 0, kAction = 1, kBypassCheck = 2, kEmbeddedCheck = 3, kSafe = 4 };

void run_check(int which, policy_request *r, QuorvexPolicy *p)
{
    if (which == kAll || which == kAction)
        benchmark::DoNotOptimize(actionlist_checkurl(r, p));
    if (which == kAll || which == kBypassCheck)
        benchmark::DoNotOptimize(filterbypasslist_checkurl(r, p, 1));
    if (which == kAll || which == kEmbeddedCheck)
        free(embeddedlist_lookup(r, p));
    if (which == kAll || which == kSafe)
        benchmark::DoNotOptimize(safesearchlist_checkurl(r, p));
}

// Arg: which check (0 = the four in decision order).
void BM_Checks(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    const int which = static_cast<int>(state.range(0));
    const int slice = kRequests / state.threads();
    const int base = state.thread_index() * slice;
    int i = 0;
    for (auto _ : state) {
        run_check(which, &world->requests[base + i], world->policy);
        if (++i == slice)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Checks)->DenseRange(0, 4)->Threads(1)->Threads(16)->UseRealTime();

// One scan of the interface addresses when all are already listed.
void BM_InterfaceScanKnown(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    const unsigned long before = filterbypasslist_write_locks();
    for (auto _ : state) {
        for (const std::string &address : world->addresses)
            filterbypasslist_add_ipaddresses_activepolicy(nullptr, "bench0", address.c_str());
    }
    state.counters["write_locks"] = static_cast<double>(filterbypasslist_write_locks() - before);
    state.counters["addresses"] = kInterfaces;
}
BENCHMARK(BM_InterfaceScanKnown);

// Reload of one list module: terminate, then initialize as a later load does.
void BM_Reload(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("load failed");
        return;
    }
    // The engine's requests are not running here: a reload may free what they would hold.
    int failed = 0;
    for (auto _ : state) {
        switch (state.range(0)) {
        case kAction:
            actionlist_config_terminate(0, world->policy);
            failed += actionlist_config_initialize(0, world->config, world->policy, nullptr) != 0;
            break;
        case kBypassCheck:
            filterbypasslist_config_terminate(0, world->policy);
            failed += filterbypasslist_config_initialize(0, world->config, world->policy, nullptr) != 0;
            break;
        case kEmbeddedCheck:
            embeddedlist_config_terminate(0, world->policy);
            failed += embeddedlist_config_initialize(0, world->config, world->policy, nullptr) != 0;
            break;
        case kSafe:
            safesearchlist_config_terminate(0, world->policy);
            failed += safesearchlist_config_initialize(0, world->config, world->policy, nullptr) != 0;
            break;
        }
    }
    state.counters["failed"] = failed;
}
// Last: the bypass reload drops the interface addresses added above.
BENCHMARK(BM_Reload)->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
