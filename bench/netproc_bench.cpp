// The network processor's packet path per worker: a mix of frames from memory into
// networkprocessor_process_packet on fixture F's policy (one group whose policy denies address
// hosts, category 244), with the patterns classifying HTTP. The mix is 20,000 TCP flows of 12
// frames (handshake, one GET to one of 50 hosts of which 5 are addresses F denies, 6 server
// frames of 1460 bytes, the FIN pair) from varied sources, interleaved 64 flows at a time.
//   BM_Inline: network and policy processor inline, one thread doing everything.
//   BM_Threaded: one network-processor worker and one policy-processor worker; the producer
//     keeps fewer frames in flight than the smaller ring holds, so it waits for ring space
//     instead of dropping.
// Denied flows get their deny packets written when a device to send on exists (QX_BENCH_DEVICE,
// default d0): run it in a network namespace with a veth pair, pinned, e.g.
//   unshare -n sh -c 'ip link add d0 type veth peer name d1; ip link set d0 up; ip link set d1 up;
//                     taskset -c 11,12 build/bench/netproc_bench'
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "answer_cache.h"
#include "configmanager.h"
#include "networkprocessor.h"
#include "policy_root.h"
#include "qxpolicy.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char *p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t checksum(const unsigned char *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One Ethernet/IPv4/TCP frame with right checksums.
Bytes tcp_frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack,
                const std::string &payload)
{
    Bytes f(54 + payload.size(), 0);
    const unsigned char macs[12] = {2, 0, 0, 0, 0, 0x14, 2, 0, 0, 0, 0, 0x0a};
    memcpy(f.data(), macs, 12);
    put16(&f[12], 0x0800);
    unsigned char *ip = &f[14];
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint16_t>(40 + payload.size()));
    put16(ip + 4, 1);
    ip[8] = 64;
    ip[9] = 6;
    put32(ip + 12, src);
    put32(ip + 16, dst);
    put16(ip + 10, checksum(ip, 20));
    unsigned char *tcp = ip + 20;
    put16(tcp, sport);
    put16(tcp + 2, dport);
    put32(tcp + 4, seq);
    put32(tcp + 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    put16(tcp + 14, 65535);
    memcpy(tcp + 20, payload.data(), payload.size());
    unsigned char pseudo[12];
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    put16(pseudo + 10, static_cast<uint16_t>(20 + payload.size()));
    uint32_t sum = 0;
    for (int i = 0; i < 12; i += 2)
        sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    put16(tcp + 16, checksum(tcp, 20 + payload.size(), sum));
    return f;
}

constexpr uint8_t kFin = 1, kSyn = 2, kPsh = 8, kAck = 16;
constexpr int kFlows = 20000, kBatch = 64;

// The mix, flows interleaved in batches so the flow table holds many at once.
std::vector<Bytes> make_mix(int *denied_flows)
{
    std::vector<std::string> hosts;
    for (int h = 0; h < 50; h++)
        hosts.push_back(h % 10 == 0 ? "192.0.2." + std::to_string(100 + h) : "host" + std::to_string(h) + ".test");
    std::vector<std::vector<Bytes>> flows;
    *denied_flows = 0;
    const std::string body(1460, 'b');
    for (int i = 0; i < kFlows; i++) {
        const uint32_t client = 0x0a000000u | static_cast<uint32_t>(i * 7919 % 0xfffffe + 1);
        const uint32_t server = 0xc0000214u;  // 192.0.2.20
        const uint16_t cport = static_cast<uint16_t>(1024 + i % 60000);
        const std::string &host = hosts[static_cast<size_t>(i) % hosts.size()];
        *denied_flows += host[0] == '1';
        const std::string get = "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
        uint32_t cs = 1000, ss = 5000;
        std::vector<Bytes> f;
        f.push_back(tcp_frame(client, server, cport, 80, kSyn, cs, 0, ""));
        f.push_back(tcp_frame(server, client, 80, cport, kSyn | kAck, ss, cs + 1, ""));
        f.push_back(tcp_frame(client, server, cport, 80, kAck, cs + 1, ss + 1, ""));
        f.push_back(tcp_frame(client, server, cport, 80, kPsh | kAck, cs + 1, ss + 1, get));
        cs += 1 + static_cast<uint32_t>(get.size());
        ss += 1;
        for (int k = 0; k < 6; k++, ss += 1460)
            f.push_back(tcp_frame(server, client, 80, cport, kAck, ss, cs, body));
        f.push_back(tcp_frame(client, server, cport, 80, kFin | kAck, cs, ss, ""));
        f.push_back(tcp_frame(server, client, 80, cport, kFin | kAck, ss, cs + 1, ""));
        flows.push_back(std::move(f));
    }
    std::vector<Bytes> mix;
    mix.reserve(static_cast<size_t>(kFlows) * 12);
    for (int b = 0; b < kFlows; b += kBatch)
        for (int k = 0; k < 12; k++)
            for (int i = b; i < b + kBatch && i < kFlows; i++)
                mix.push_back(flows[static_cast<size_t>(i)][static_cast<size_t>(k)]);
    return mix;
}

// ---- F's policy and the processors ----

using Row = qxbench::CacheRow;

Row row(const std::string &line)
{
    Row r;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        std::string field = line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        r.push_back(field == "\\N" ? std::nullopt : std::optional<std::string>(field));
        if (bar == std::string::npos)
            return r;
        start = bar + 1;
    }
}

std::string answer(const std::vector<std::string> &lines)
{
    std::vector<Row> rows;
    for (const auto &l : lines)
        rows.push_back(row(l));
    return qxbench::cache_answer(rows);
}

std::string device()
{
    const char *d = getenv("QX_BENCH_DEVICE");
    return d != nullptr ? d : "d0";
}

// Both processors inline ("npi"/"ppi") and threaded with one worker each ("npt"/"ppt").
std::string processors()
{
    std::string conf;
    const bool has_device = if_nametoindex(device().c_str()) != 0;
    for (const char *pp : {"ppi", "ppt"}) {
        const std::string k = std::string("policyprocessor[") + pp + "]->";
        conf += std::string("policyprocessor ") + pp + "\n";
        if (std::string(pp) == "ppi")
            conf += k + "inline 1\n";
        if (has_device)
            for (const char *side : {"client", "server"})
                conf += k + "nptransmit_deny_" + side + "_device " + device() + "\n" + k + "nptransmit_deny_" + side +
                        "_smac 02:00:00:00:00:d0\n";
        if (has_device)
            conf += k + "nptransmit_deny_client_flipmac 1\n";
    }
    conf += "networkprocessor npi\nnetworkprocessor[npi]->inline 1\nnetworkprocessor[npi]->policyprocessor ppi\n";
    conf += "networkprocessor npt\nnetworkprocessor[npt]->policyprocessor ppt\n";
    return conf;
}

bool lay_out_root(const std::string &root)
{
    if (!qxbench::make_root_dirs(root, true))
        return false;
    const std::string c = root + "/var/lib/qxd/config/";
    bool ok = qxbench::cache_write_file(c + "groups.cache",
                                        answer({"g1|1|\\N|1|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}));
    ok = ok && qxbench::cache_write_file(c + "grouppolicy.cache", answer({"10|p1|\\N|\\N|\\N|244|2|1|\\N|0"}));
    ok = ok && qxbench::cache_write_file(c + "timesegment.cache", answer({"00:00:00|0|1|10|100"}));
    ok = ok && qxbench::cache_write_file(c + "denypages.cache",
                                         answer({"1|dp1|denypage|http://deny.test:8081/block|1|0|1"}));
    ok = ok && qxbench::cache_write_file(c + "dprules.cache", answer({"1|r1|1|1|default|\\N"}));
    ok = ok && qxbench::cache_write_file(c + "requestallowip.cache", answer({"127.0.0.1"}));
    ok = ok && qxbench::cache_write_file(c + "grouprestriction.cache", answer({}));
    ok = ok && qxbench::cache_write_file(c + "protocols_enabled.cache",
                                         answer({"http|tcp", "ssl.misc|tcp", "dns.misc|udp"}));
    ok = ok && qxbench::cache_write_file(c + "listmanager_deny.cache", answer({}));
    ok = ok && qxbench::cache_write_file(c + "vantordefaultsettings.cache", answer({}));
    ok = ok && qxbench::cache_write_file(c + "userlogin_defaults.cache", answer({}));
    ok = ok && qxbench::cache_write_file(c + "userlogin.cache", answer({}));
    ok = ok && qxbench::cache_write_file(
                   root + "/etc/qxd.conf",
                   "program_name qxd\nlog_message_enabled 1\nlog_error_enabled 1\nlog_debug_enabled 0\n"
                   "listmanager_directory ../var/lib/lists\nwebdb_download_enabled 0\n"
                   "webdb_applysettingscheck_enabled 0\ndeny_page_http http://deny.test:8081/block\n"
                   "deny_page_https https://deny.test:8443\nlogger_identifier bench\n" +
                       processors());
    return ok;
}

// "logger" as in the daemon: a decision whose log entry cannot be queued is denied.
const std::vector<const char *> kModules = {"qxlog",       "rdns",        "webdb",  "filterbypasslist",
                                            "lookup",      "patterns",    "denypage", "group",
                                            "grouppolicy", "timesegment", "policy", "localnetworkdetection",
                                            "logger",      "policyprocessor", "networkprocessor"};

struct Setup {
    std::string root;
    QuorvexPolicy *policy = nullptr;
    std::vector<Bytes> mix;
    int denied_flows = 0;
};

Setup *setup()
{
    static Setup *s = [] {
        auto *n = new Setup;
        n->policy = qxbench::load_policy("netproc_bench", lay_out_root, kModules, &n->root);
        qxbench::remove_at_exit(&n->root);
        if (n->policy != nullptr)
            configmanager_set(n->policy);
        n->mix = make_mix(&n->denied_flows);
        return n;
    }();
    return s;
}

struct Tally {
    std::atomic<uint64_t> given{0};
    std::atomic<uint64_t> dropped{0};
};

void tally(void *ctx, int verdict, const unsigned char *, int)
{
    auto *t = static_cast<Tally *>(ctx);
    if (verdict != 1)
        t->dropped.fetch_add(1, std::memory_order_relaxed);
    t->given.fetch_add(1, std::memory_order_release);
}

void BM_Inline(benchmark::State &state)
{
    Setup *s = setup();
    networkprocessor *np = networkprocessor_find("npi");
    if (s->policy == nullptr || np == nullptr) {
        state.SkipWithError("the policy or the processors did not load (see the root's logs)");
        return;
    }
    Tally t;
    size_t i = 0;
    const uint64_t drops = total_policyprocessor_drops.load();
    for (auto _ : state) {
        const Bytes &f = s->mix[i];
        if (++i == s->mix.size())
            i = 0;
        networkprocessor_process_packet(np, NETWORKPROCESSOR_DATALAYER_ETHERNET, f.data(), static_cast<int>(f.size()),
                                        tally, &t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["denied_per_flow"] =
        static_cast<double>(t.dropped.load()) * 12.0 / static_cast<double>(state.iterations());
    state.counters["pp_refused"] = static_cast<double>(total_policyprocessor_drops.load() - drops);
}
BENCHMARK(BM_Inline)->UseRealTime();

void BM_Threaded(benchmark::State &state)
{
    Setup *s = setup();
    networkprocessor *np = networkprocessor_find("npt");
    if (s->policy == nullptr || np == nullptr) {
        state.SkipWithError("the policy or the processors did not load (see the root's logs)");
        return;
    }
    // Below the policy processor's 1024 slots: neither ring can overflow.
    constexpr uint64_t kInFlight = 1000;
    Tally t;
    size_t i = 0;
    uint64_t fed = 0, full = 0;
    const uint64_t drops = total_policyprocessor_drops.load();
    for (auto _ : state) {
        while (fed - t.given.load(std::memory_order_acquire) >= kInFlight)
            std::this_thread::yield();
        const Bytes &f = s->mix[i];
        if (++i == s->mix.size())
            i = 0;
        full += networkprocessor_process_packet(np, NETWORKPROCESSOR_DATALAYER_ETHERNET, f.data(),
                                                static_cast<int>(f.size()), tally, &t) == NETWORKPROCESSOR_RING_FULL;
        fed++;
    }
    while (t.given.load(std::memory_order_acquire) < fed)
        std::this_thread::yield();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["ring_full"] = static_cast<double>(full);
    state.counters["pp_refused"] = static_cast<double>(total_policyprocessor_drops.load() - drops);
    state.counters["denied_per_flow"] =
        static_cast<double>(t.dropped.load()) * 12.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Threaded)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
