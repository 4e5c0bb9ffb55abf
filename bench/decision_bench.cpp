// Whole decisions in this process, no sockets: a policy loaded through the module registry from
// answer caches written into a temporary runtime root (one group g1 whose policy p1 denies
// address hosts, category 244, with default-deny 2), then init + process + free of one request.
// Allow path (`http://allowed.test/`) with the group's request log off (logmode 1) and on (8),
// and the deny path (`http://192.0.2.7/`, whose deny-page URL takes a second pass).
// BM_FrontEnd puts one allowed line through a front-end's whole process call on a connection
// record, on 1 and 8 threads: the squid30 line next to a signed-in client-filter agent's line
// (token decode, brand, account and profile check, decision, re-encode).
// Callgrind: QX_DECISION_BENCH_CALLGRIND=allow|allowlog|deny [QX_DECISION_BENCH_DECISIONS=n]
// runs n decisions (10000) in decision_bench_loop instead of the benchmarks; count only that
// function with --toggle-collect='*decision_bench_loop*'. Valgrind's default scheduler hardly lets
// the logger thread run during the loop, so allowlog then makes every entry from fresh memory; with
// --fair-sched=yes the thread drains and hands its blocks back during the loop, as in a daemon,
// though not the same way each run. QX_DECISION_BENCH_WARM=n first makes n decisions and waits
// for the logger to drain them, so the counted loop starts with the recycled blocks of a running
// daemon, the same in every run.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <mutex>

#include "answer_cache.h"
#include "configmanager.h"
#include "logger.h"
#include "connection.h"
#include "modules.h"
#include "policy_root.h"
#include "policy.h"
#include "qxnet.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "request.h"
#include "squid.h"
#include "vantor.h"

namespace {

// ---- Answer caches ----

using Row = qxbench::CacheRow;

// "|" separates fields, "\N" is NULL.
Row parse_row(const std::string &line)
{
    Row row;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        std::string field = line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        row.push_back(field == "\\N" ? std::nullopt : std::optional<std::string>(field));
        if (bar == std::string::npos)
            return row;
        start = bar + 1;
    }
}

std::string answer(const std::vector<std::string> &lines)
{
    std::vector<Row> rows;
    for (const std::string &line : lines)
        rows.push_back(parse_row(line));
    return qxbench::cache_answer(rows);
}

bool write_file(const std::string &path, const std::string &text) { return qxbench::cache_write_file(path, text); }

// ---- The loaded policy ----

// "rdns" as in the daemon: without it every address URL logs that reverse names are not ready.
const std::vector<const char *> kModules = {"qxlog",       "rdns",     "webdb",       "filterbypasslist",
                                            "lookup",      "userlogin", "patterns",   "denypage",
                                            "group",       "grouppolicy", "timesegment", "policy",
                                            "localnetworkdetection", "vantor", "squid", "logger"};

struct Loaded {
    std::string root;
    QuorvexPolicy *policy = nullptr;
    qx_ipaddr client{};
    qx_ipaddr connection{};
};

Loaded *loaded = nullptr;

bool lay_out_root(const std::string &root)
{
    if (!qxbench::make_root_dirs(root, true))
        return false;
    const std::string config = root + "/var/lib/qxd/config/";
    bool ok = write_file(config + "groups.cache", answer({"g1|1|\\N|1|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}));
    ok = ok && write_file(config + "grouppolicy.cache", answer({"10|p1|\\N|\\N|\\N|244|2|1|\\N|0"}));
    ok = ok && write_file(config + "timesegment.cache", answer({"00:00:00|0|1|10|100"}));
    ok = ok && write_file(config + "denypages.cache", answer({"1|dp1|denypage|http://deny.test:8081/block|1|0|1"}));
    ok = ok && write_file(config + "dprules.cache", answer({"1|r1|1|1|default|\\N"}));
    ok = ok && write_file(config + "requestallowip.cache", answer({"127.0.0.1"}));
    ok = ok && write_file(config + "grouprestriction.cache", answer({}));
    ok = ok && write_file(config + "protocols_enabled.cache", answer({}));
    ok = ok && write_file(config + "listmanager_deny.cache", answer({}));
    ok = ok && write_file(config + "vantordefaultsettings.cache", answer({}));
    ok = ok && write_file(config + "userlogin_defaults.cache", answer({"0|0|\\N"}));
    ok = ok && write_file(config + "userlogin.cache", answer({"1|master1|\\N|user|\\N|\\N|\\N|\\N|\\N|\\N"}));
    ok = ok && write_file(config + "vantorbrandsettings.cache",
                          answer({"acme|vantor_webadmin_url|http://$HOST:8080/acme/", "acme|vantor_login|/acmelogin"}));
    ok = ok && write_file(root + "/etc/qxd.conf",
                          "program_name qxd\nlog_message_enabled 1\nlog_error_enabled 1\nlog_debug_enabled 0\n"
                          "listmanager_directory ../var/lib/lists\nwebdb_download_enabled 0\n"
                          "webdb_applysettingscheck_enabled 0\ndeny_page_http http://deny.test:8081/block\n"
                          "deny_page_https https://deny.test:8443\nlogger_identifier bench\n"
                          "vantor_event_domain events.test\n");
    return ok;
}

// Loads once for the process; false (with the reason on stderr) when anything failed.
bool load()
{
    if (loaded != nullptr)
        return loaded->policy != nullptr;
    loaded = new Loaded;
    loaded->policy = qxbench::load_policy("decision_bench", lay_out_root, kModules, &loaded->root);
    if (loaded->policy == nullptr || loaded->policy->defaultGroup == nullptr) {
        fprintf(stderr, "no default group was loaded; see %s/logs\n", loaded->root.c_str());
        loaded->policy = nullptr;
        return false;
    }
    configmanager_set(loaded->policy);
    qxnet_aton("10.0.0.1", &loaded->client);
    qxnet_aton("127.0.0.1", &loaded->connection);
    return true;
}

void unload()
{
    if (loaded == nullptr)
        return;
    const bool keep_root = loaded->policy == nullptr;
    if (loaded->policy != nullptr) {
        configmanager_set(nullptr);
        qxpolicy_free(loaded->policy, 1);
        qxpolicy_module_terminate();
        qxtime_terminate();
    }
    std::error_code ec;
    // A failed load keeps its root: its logs say why.
    if (!loaded->root.empty() && !keep_root)
        std::filesystem::remove_all(loaded->root, ec);
    delete loaded;
    loaded = nullptr;
}

enum Path { kAllow = 0, kAllowLogged = 1, kDeny = 2 };

const char *path_url(int path) { return path == kDeny ? "http://192.0.2.7/" : "http://allowed.test/"; }

// One whole decision as the squid front-end makes it: init, process, free.
int decide(const char *url, char *response, int size)
{
    policy_request req;
    policy_request_init_event(&req, "squid30", 0, nullptr, url, nullptr, nullptr, HTTP_GET, 0, 0, &loaded->client,
                              &loaded->connection, nullptr, DENYPAGE_RESPONSE_HTTP_URL, response, size);
    int rc = policy_request_process(&req);
    policy_request_free(&req);
    return rc;
}

void set_path(int path) { loaded->policy->defaultGroup->logmode = path == kAllowLogged ? 8 : 1; }

int expected(int path) { return path == kDeny ? POLICY_REQUEST_DENY : 1; }

void BM_Decision(benchmark::State &state)
{
    if (!load()) {
        state.SkipWithError("the policy did not load");
        return;
    }
    const int path = static_cast<int>(state.range(0));
    set_path(path);
    const char *url = path_url(path);
    char response[2048];
    if (decide(url, response, sizeof response) != expected(path)) {
        state.SkipWithError("unexpected decision");
        return;
    }
    for (auto _ : state) {
        response[0] = '\0';
        benchmark::DoNotOptimize(decide(url, response, sizeof response));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(path == kAllow ? "allow, log off" : path == kAllowLogged ? "allow, log on" : "deny, 2 passes");
}
BENCHMARK(BM_Decision)->ArgName("path")->Arg(kAllow)->Arg(kAllowLogged)->Arg(kDeny);

// A signed-in agent of g1: "1234 master1 g1 - - - - 1.0-acme - en_US - - 0 -", scrambled.
const char kAgentLine[] = "http://allowed.test/ QGtoaW56NzspLj8oa3o9a3p3end6d3p3emt0anc7OTc/end6PzQFDwl6d3p3emp6d0A=\n";
const char kSquidLine[] = "http://allowed.test/ 10.0.0.1/- - GET\n";

enum FrontEnd { kSquid30 = 0, kThinclient = 1 };

void BM_FrontEnd(benchmark::State &state)
{
    static std::mutex load_lock;
    bool ok;
    {
        std::lock_guard<std::mutex> hold(load_lock);
        ok = load();
        if (ok)
            set_path(kAllow);
    }
    if (!ok) {
        state.SkipWithError("the policy did not load");
        return;
    }
    const bool agent = state.range(0) == kThinclient;
    Connection *conn = request_conn_init(0, request_protocol_find(agent ? "thinclient" : "squid30"));
    if (conn == nullptr) {
        state.SkipWithError("no connection record");
        return;
    }
    qxnet_aton("127.0.0.1", &conn->ipaddr);
    strcpy(conn->ip, "127.0.0.1");
    const std::string line = agent ? kAgentLine : kSquidLine;
    const std::string want = agent ? "ALLOW - - 0\r\n" : "http://allowed.test/\n";
    auto once = [&]() {
        memcpy(conn->rxbuf, line.data(), line.size());
        conn->rxbuflen = static_cast<ssize_t>(line.size());
        conn->rxbuf[conn->rxbuflen] = 0;
        conn->txbuflen = 0;
        return agent ? vantor_process(conn) : squid_squid30_process(conn);
    };
    once();
    if (std::string(conn->txbuf, static_cast<size_t>(conn->txbuflen)) != want) {
        state.SkipWithError(("unexpected answer: " + std::string(conn->txbuf, static_cast<size_t>(conn->txbuflen))).c_str());
        request_conn_free(conn);
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(once());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(agent ? "thinclient agent" : "squid30");
    request_conn_free(conn);
}
BENCHMARK(BM_FrontEnd)->ArgName("frontend")->Arg(kSquid30)->Arg(kThinclient)->Threads(1)->Threads(8)->UseRealTime();

// Kept out of line so callgrind can count exactly this loop.
__attribute__((noinline)) int decision_bench_loop(const char *url, int decisions, int want)
{
    char response[2048];
    int right = 0;
    for (int i = 0; i < decisions; i++)
        right += decide(url, response, sizeof response) == want ? 1 : 0;
    return right;
}

int run_callgrind(const char *which, int decisions)
{
    const std::string name = which;
    const int path = name == "deny" ? kDeny : name == "allowlog" ? kAllowLogged : kAllow;
    if (!load())
        return 1;
    set_path(path);
    char response[2048];
    if (decide(path_url(path), response, sizeof response) != expected(path)) {
        fprintf(stderr, "unexpected decision: %s\n", response);
        return 1;
    }
    fprintf(stderr, "answer: %s\n", response);
    const char *warm = getenv("QX_DECISION_BENCH_WARM");
    if (warm != nullptr) {
        for (int i = atoi(warm); i > 0; i--)
            decide(path_url(path), response, sizeof response);
        logger_flush();
    }
    int right = decision_bench_loop(path_url(path), decisions, expected(path));
    return right == decisions ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    int rc = 0;
    const char *callgrind = getenv("QX_DECISION_BENCH_CALLGRIND");
    if (callgrind != nullptr) {
        const char *decisions = getenv("QX_DECISION_BENCH_DECISIONS");
        rc = run_callgrind(callgrind, decisions != nullptr ? atoi(decisions) : 10000);
    } else {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    unload();
    return rc;
}
