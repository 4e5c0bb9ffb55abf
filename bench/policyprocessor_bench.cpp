// The policy processor's hot path: a classified frame handed to a worker's ring, a decision of
// the inline path, and the deny set (deny response, client reset, server reset) written through
// contexts opened once, with the heap allocations each deny set makes. The deny benchmark needs a
// device to send on: run it in a network namespace with a veth pair, e.g.
//   unshare -n sh -c 'ip link add d0 type veth peer name d1; ip link set d0 up; ip link set d1 up;
//                     build/bench/policyprocessor_bench'
// (QX_BENCH_DEVICE names another device). Without the device it reports an error and skips.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "nptransmit.h"
#include "policyprocessor.h"
#include "protocol_info.h"
#include "protocol_parse.h"

// Every operator new of the process is counted: a deny set must not allocate.
static std::atomic<uint64_t> g_news{0};

static void *counted_new(size_t size) noexcept
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    return malloc(size ? size : 1);
}
// The replaced operators are not inlined: GCC would otherwise see malloc's block reach operator
// delete, or free() take an operator-new result, and warn of a mismatch that is not one.
__attribute__((noinline)) void *operator new(size_t size)
{
    if (void *p = counted_new(size))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void *operator new[](size_t size)
{
    if (void *p = counted_new(size))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void *operator new(size_t size, const std::nothrow_t &) noexcept { return counted_new(size); }
__attribute__((noinline)) void *operator new[](size_t size, const std::nothrow_t &) noexcept { return counted_new(size); }
__attribute__((noinline)) void operator delete(void *p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { free(p); }
__attribute__((noinline)) void operator delete[](void *p) noexcept { free(p); }
__attribute__((noinline)) void operator delete[](void *p, size_t) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
__attribute__((noinline)) void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace {

// Frame G: 192.0.2.10:40000 -> 192.0.2.20:80, PSH+ACK seq 1000 ack 5000, a 37-byte GET.
std::vector<unsigned char> frame_g()
{
    const std::string get = "GET /a HTTP/1.1\r\nHost: 192.0.2.20\r\n\r\n";
    const unsigned char eth[14] = {2, 0, 0, 0, 0, 0x14, 2, 0, 0, 0, 0, 0x0a, 0x08, 0x00};
    const unsigned char ip[20] = {0x45, 0, 0, static_cast<unsigned char>(40 + get.size()), 0, 1, 0, 0, 64, 6, 0, 0,
                                  192, 0, 2, 10, 192, 0, 2, 20};
    const unsigned char tcp[20] = {0x9c, 0x40, 0, 80, 0, 0, 0x03, 0xe8, 0, 0, 0x13, 0x88, 0x50, 0x18, 0xff, 0xff};
    // Sized once and copied into: GCC 12 reports a false array-bounds overlap for inserts that
    // grow a vector from a small initializer.
    std::vector<unsigned char> f(sizeof eth + sizeof ip + sizeof tcp + get.size());
    memcpy(f.data(), eth, sizeof eth);
    memcpy(f.data() + sizeof eth, ip, sizeof ip);
    memcpy(f.data() + sizeof eth + sizeof ip, tcp, sizeof tcp);
    memcpy(f.data() + sizeof eth + sizeof ip + sizeof tcp, get.data(), get.size());
    return f;
}

struct Classification {
    std::vector<char> mem = std::vector<char>(sizeof(pattern_protocol_info) + 64);
    pattern_protocol_info *info = reinterpret_cast<pattern_protocol_info *>(mem.data());
    Classification()
    {
        strcpy(info->protocolName, "http");
        strcpy(info->buf, "http://192.0.2.20/a");
        info->urlbuf = info->buf;
        info->urlbuffer_size = 20;
        info->method = HTTP_GET;
    }
};

configuration *store(const std::vector<std::string> &lines)
{
    configuration *conf = config_configuration_create();
    for (const auto &l : lines)
        config_configuration_add_line(conf, "%s", l.c_str());
    return conf;
}

std::atomic<uint64_t> g_verdicts{0};
void count_verdict(void *, int, const unsigned char *, int) { g_verdicts.fetch_add(1, std::memory_order_relaxed); }

// ns per queued hand-over to one worker; a full ring is counted, not waited for.
void BM_QueuedHandOver(benchmark::State &state)
{
    configuration *conf = store({"policyprocessor pp1", "policyprocessor[pp1]->ringbuffer_buckets 65536",
                                 "policyprocessor[pp1]->nptransmit_deny_server_device lo",
                                 "policyprocessor[pp1]->nptransmit_deny_server_smac 02:00:00:00:00:01"});
    policyprocessor *pp = policyprocessor_create("pp1", conf);
    config_configuration_free(conf);
    if (pp == nullptr) {
        state.SkipWithError("the policy processor did not start");
        return;
    }
    std::vector<unsigned char> g = frame_g();
    Classification c;
    uint64_t full = 0;
    for (auto _ : state)
        full += policyprocessor_process(pp, g.data(), static_cast<int>(g.size()), c.info, count_verdict, nullptr) != 0;
    state.counters["refused"] = static_cast<double>(full);
    policyprocessor_terminate(pp);
}
BENCHMARK(BM_QueuedHandOver);

// ns per inline decision (no active policy: the engine's path without lists).
void BM_InlineDecision(benchmark::State &state)
{
    configuration *conf = store({"policyprocessor pp2", "policyprocessor[pp2]->inline 1",
                                 "policyprocessor[pp2]->nptransmit_deny_server_device lo",
                                 "policyprocessor[pp2]->nptransmit_deny_server_smac 02:00:00:00:00:01"});
    policyprocessor *pp = policyprocessor_create("pp2", conf);
    config_configuration_free(conf);
    if (pp == nullptr) {
        state.SkipWithError("the policy processor did not start");
        return;
    }
    std::vector<unsigned char> g = frame_g();
    Classification c;
    for (auto _ : state)
        policyprocessor_process(pp, g.data(), static_cast<int>(g.size()), c.info, count_verdict, nullptr);
    policyprocessor_terminate(pp);
}
BENCHMARK(BM_InlineDecision);

// Deny sets per second on a device, and operator new calls per set.
void BM_DenySet(benchmark::State &state)
{
    const char *device = getenv("QX_BENCH_DEVICE") ? getenv("QX_BENCH_DEVICE") : "d0";
    const std::string c = "bench->nptransmit_deny_client_", s = "bench->nptransmit_deny_server_";
    configuration *conf = store({c + "device " + device, c + "smac 02:00:00:00:00:d0", c + "flipmac 1",
                                 s + "device " + device, s + "smac 02:00:00:00:00:d0"});
    nptransmit_config *client = nptransmit_create(c.c_str(), conf);
    nptransmit_config *server = nptransmit_create(s.c_str(), conf);
    config_configuration_free(conf);
    nptransmit_thread_data *hc = nullptr, *hs = nullptr;
    if (client == nullptr || server == nullptr || nptransmit_thread_data_create(client, &hc) != 0 ||
        nptransmit_thread_data_create(server, &hs) != 0 || hc == nullptr || hs == nullptr) {
        state.SkipWithError("no device to send on (see the header comment)");
    } else {
        std::vector<unsigned char> g = frame_g();
        network_headers h{};
        protocol_parse_network_headers(g.data(), static_cast<uint32_t>(g.size()), &h, 0);
        const char *deny = "HTTP/1.1 403 Forbidden\r\n\r\n";
        const uint64_t news_before = g_news.load();
        for (auto _ : state) {
            nptransmit_send_client_deny(hc, client, deny, &h);
            nptransmit_send_server_deny(hs, server, &h);
        }
        state.counters["news_per_set"] =
            static_cast<double>(g_news.load() - news_before) / static_cast<double>(state.iterations());
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    }
    nptransmit_thread_data_destroy(hc);
    nptransmit_thread_data_destroy(hs);
    nptransmit_destroy(client);
    nptransmit_destroy(server);
}
BENCHMARK(BM_DenySet);

}  // namespace

BENCHMARK_MAIN();
