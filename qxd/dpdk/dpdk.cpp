// Module "dpdk": the two-port bridge. Owns the EAL (the loading thread becomes its main lcore), the
// mbuf pool, ports 0 and 1 and the 15 worker lcores. A frame is received, then sent in its burst,
// held by a verdict context until its policy processor decides (then sent on queue k+14 or freed),
// or freed. Ports and pool stay until the process ends.
#include "dpdk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>

#include <rte_cycles.h>
#include <rte_debug.h>
#include <rte_eal.h>
#include <rte_ethdev.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_spinlock.h>

#include "config.h"
#include "patterns.h"
#include "policyprocessor.h"
#include "protocol_info.h"
#include "qxlog.h"

namespace {

constexpr uint16_t DPDK_WORKERS = 14;  // tracking workers, one per port-0 receive queue
constexpr uint16_t PORT0_RX_QUEUES = DPDK_WORKERS, PORT0_TX_QUEUES = 1;
constexpr uint16_t PORT1_RX_QUEUES = 1, PORT1_TX_QUEUES = 2 * DPDK_WORKERS;
constexpr uint16_t RX_RING_SIZE = 256;
constexpr uint16_t TX_RING_SIZE = 512;
constexpr uint16_t BURST_SIZE = 32;
constexpr unsigned NUM_MBUFS = 65535;  // per port
constexpr unsigned MBUF_CACHE_SIZE = 250;
constexpr unsigned RETURN_LCORE = 2 * DPDK_WORKERS + 1;
constexpr int CLASSIFY_TEXT_SIZE = 9000;
constexpr uint32_t TRACKER_CAPLEN = 9000, TRACKER_BUCKETS = 8192, TRACKER_FLOWS = 65536;

// What one worker lcore is given; on DPDK's heap, kept until the process ends.
struct lcore_params {
    uint32_t worker_id;
    int srcport;
    int srcqueue;
    int dstport;
    int dstqueue;
    nptracker_thread_data *tracker;  // absent for the return worker
    ::policyprocessor *policyprocessor;
};

// The verdict context of one frame waiting for its policy processor; freed by the callback.
struct lcore_pp {
    rte_mbuf *buf;
    int dstport;
    int dstqueue;
};

// Written by the loading thread only.
int dpdk_enabled = 0;
dpdk_test_hooks test_hooks;
nptracker_thread_data *dpdk_trackers[DPDK_WORKERS];
// The EAL keeps pointers into its arguments.
std::vector<std::string> *eal_arguments = nullptr;

std::atomic<bool> quit_signal_rx{false};
// One per verdict queue (port 1, queues 14-27): every thread of the policy processor that serves
// worker k transmits on queue k+14, and a DPDK transmit queue takes one thread at a time.
rte_spinlock_t verdict_queue_lock[DPDK_WORKERS];

void pcallback(void *ctx, int action, const unsigned char *, int)
{
    auto *held = static_cast<lcore_pp *>(ctx);
    const int lock = held->dstqueue - DPDK_WORKERS;
    if (action == 1 && lock >= 0 && lock < DPDK_WORKERS) {
        rte_spinlock_lock(&verdict_queue_lock[lock]);
        const uint16_t sent = rte_eth_tx_burst(static_cast<uint16_t>(held->dstport),
                                               static_cast<uint16_t>(held->dstqueue), &held->buf, 1);
        rte_spinlock_unlock(&verdict_queue_lock[lock]);
        if (sent == 0)
            rte_pktmbuf_free(held->buf);
    } else {
        rte_pktmbuf_free(held->buf);
    }
    rte_free(held);
}

// Hands one frame with a URL to the worker's policy processor; the frame is dropped when no
// context can be had or the processor refuses it.
void lcore_decide(const lcore_params *p, rte_mbuf *m, const u_char *data, uint32_t caplen,
                  pattern_protocol_info *info)
{
    auto *held = static_cast<lcore_pp *>(rte_malloc(nullptr, sizeof(lcore_pp), 0));
    if (held == nullptr) {
        rte_pktmbuf_free(m);
        return;
    }
    *held = lcore_pp{m, p->dstport, p->dstqueue + DPDK_WORKERS};
    if (policyprocessor_process(p->policyprocessor, data, static_cast<int>(caplen), info, pcallback, held) != 0) {
        rte_pktmbuf_free(m);
        rte_free(held);
    }
}

int lcore_rx(void *arg)
{
    const auto *p = static_cast<const lcore_params *>(arg);
    const auto srcport = static_cast<uint16_t>(p->srcport), srcqueue = static_cast<uint16_t>(p->srcqueue);
    const auto dstport = static_cast<uint16_t>(p->dstport), dstqueue = static_cast<uint16_t>(p->dstqueue);
    nptracker_thread_data *tracker = p->tracker;
    auto *info = static_cast<pattern_protocol_info *>(calloc(1, sizeof(pattern_protocol_info) + CLASSIFY_TEXT_SIZE));
    if (info == nullptr) {
        qxlog_memory_error();
        tracker = nullptr;  // forwards everything, like a worker whose tracker could not be made
    }
    const int socket = rte_eth_dev_socket_id(srcport);
    if (socket > 0 && socket != static_cast<int>(rte_socket_id()))
        printf("WARNING, port %u is on remote NUMA node to RX thread.\n\tPerformance will not be optimal.\n",
               srcport);
    printf("\nCore %u doing packet RX on port %d queue %d nptracker %p.\n", rte_lcore_id(), p->srcport,
           p->srcqueue, static_cast<void *>(tracker));
    fflush(stdout);

    rte_mbuf *bufs[BURST_SIZE];
    rte_mbuf *send[BURST_SIZE];
    while (!quit_signal_rx.load(std::memory_order_relaxed)) {
        const uint16_t n = rte_eth_rx_burst(srcport, srcqueue, bufs, BURST_SIZE);
        if (n == 0)
            continue;
        uint16_t nsend = 0;
        if (tracker == nullptr) {
            memcpy(send, bufs, n * sizeof(bufs[0]));
            nsend = n;
        } else {
            pcap_pkthdr header{};
            gettimeofday(&header.ts, nullptr);
            for (uint16_t i = 0; i < n; i++) {
                rte_mbuf *m = bufs[i];
                const auto *data = rte_pktmbuf_mtod(m, const u_char *);
                // Only the first segment is contiguous; the wire length is the whole frame's.
                header.caplen = rte_pktmbuf_data_len(m);
                header.len = rte_pktmbuf_pkt_len(m);
                memset(info, 0, sizeof(*info));
                info->buf_size = CLASSIFY_TEXT_SIZE;
                nptracker_next_packet(tracker, &header, data, info);
                // Without a policy processor a frame that needs a decision goes on like the rest.
                if (info->urlbuf == nullptr || p->policyprocessor == nullptr)
                    send[nsend++] = m;
                else
                    lcore_decide(p, m, data, header.caplen, info);
            }
        }
        const uint16_t sent = nsend ? rte_eth_tx_burst(dstport, dstqueue, send, nsend) : 0;
        for (uint16_t i = sent; i < nsend; i++)
            rte_pktmbuf_free(send[i]);
    }
    printf("Loop broken\n");
    fflush(stdout);
    free(info);
    return 0;
}

void check_link_status(uint16_t port)
{
    printf("\nChecking link status");
    fflush(stdout);
    for (int i = 0; i < 10; i++) {
        rte_eth_link link{};
        if (rte_eth_link_get(port, &link) == 0 && link.link_status == RTE_ETH_LINK_UP) {
            printf("port %d link up - speed %u mbps - %s\n", port, link.link_speed,
                   link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? "full-duplex" : "half-duplex\n");
            printf("UP");
            break;
        }
        printf(".");
        fflush(stdout);
        rte_delay_ms(10);
    }
    printf("done\n");
    fflush(stdout);
}

int port_init(uint16_t port, rte_mempool *pool, uint16_t rx_queues, uint16_t tx_queues)
{
    if (port >= rte_eth_dev_count_avail())
        return -1;
    rte_eth_dev_info dev_info{};
    int rc = rte_eth_dev_info_get(port, &dev_info);
    if (rc != 0)
        return rc;
    if (rx_queues > dev_info.max_rx_queues || tx_queues > dev_info.max_tx_queues) {
        printf("Port %u has %u receive and %u transmit queues, the bridge needs %u and %u\n", port,
               dev_info.max_rx_queues, dev_info.max_tx_queues, rx_queues, tx_queues);
        return -EINVAL;
    }
    rte_eth_conf conf{};
    conf.rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
    conf.rxmode.mtu = RTE_ETHER_MTU;  // frames of at most 1518 bytes
    conf.rx_adv_conf.rss_conf.rss_key = nullptr;
    conf.rx_adv_conf.rss_conf.rss_hf =
        (RTE_ETH_RSS_IP | RTE_ETH_RSS_TCP | RTE_ETH_RSS_UDP | RTE_ETH_RSS_SCTP) & dev_info.flow_type_rss_offloads;
    rc = rte_eth_dev_configure(port, rx_queues, tx_queues, &conf);
    if (rc != 0)
        return rc;
    const int socket = rte_eth_dev_socket_id(port);
    for (uint16_t q = 0; q < rx_queues; q++) {
        rc = rte_eth_rx_queue_setup(port, q, RX_RING_SIZE, static_cast<unsigned>(socket), nullptr, pool);
        if (rc < 0)
            return rc;
    }
    for (uint16_t q = 0; q < tx_queues; q++) {
        rc = rte_eth_tx_queue_setup(port, q, TX_RING_SIZE, static_cast<unsigned>(socket), nullptr);
        if (rc < 0)
            return rc;
    }
    rc = rte_eth_dev_start(port);
    if (rc < 0)
        return rc;
    if (rte_eth_promiscuous_enable(port) != 0)
        printf("Failed to enable promiscuous mode on port %d\n", port);
    // Drivers without link control (af_packet) refuse; the link may be up all the same.
    if (rte_eth_dev_set_link_up(port) != 0)
        printf("Failed to set link up on port %d\n", port);
    check_link_status(port);
    return 0;
}

lcore_params *lcore_params_new()
{
    auto *p = static_cast<lcore_params *>(rte_zmalloc(nullptr, sizeof(lcore_params), 0));
    if (p == nullptr)
        rte_panic("malloc failure\n");
    return p;
}

void dpdk_startup(configuration *store, QuorvexPolicy *policy)
{
    char *cores = nullptr;
    config_parse_string(store, "dpdk_cores", &cores);
    const char *extra = test_hooks.eal_args ? test_hooks.eal_args : getenv(DPDK_EAL_ARGS_ENV);
    eal_arguments = new std::vector<std::string>(
        dpdk_eal_arguments(cores != nullptr && cores[0] != '\0' ? cores : DPDK_DEFAULT_CORES, extra));
    free(cores);
    std::vector<char *> argv;
    for (std::string &a : *eal_arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (rte_eal_init(static_cast<int>(eal_arguments->size()), argv.data()) < 0)
        rte_exit(EXIT_FAILURE, "Error with EAL initialization\n");

    std::vector<unsigned> enabled;
    for (unsigned l = 0; l < RTE_MAX_LCORE; l++)
        if (rte_lcore_is_enabled(l))
            enabled.push_back(l);
    const std::string unfit = dpdk_lcore_check(enabled);
    if (!unfit.empty())
        rte_exit(EXIT_FAILURE, "%s", unfit.c_str());

    const unsigned mbufs = test_hooks.mbufs ? test_hooks.mbufs : NUM_MBUFS * 2;
    rte_mempool *pool = rte_pktmbuf_pool_create("MBUF_POOL", mbufs, MBUF_CACHE_SIZE, 0, RTE_MBUF_DEFAULT_BUF_SIZE,
                                                static_cast<int>(rte_socket_id()));
    if (pool == nullptr)
        rte_exit(EXIT_FAILURE, "Cannot create mbuf pool\n");
    if (test_hooks.make_ports && test_hooks.make_ports() != 0)
        rte_exit(EXIT_FAILURE, "Cannot initialize port %u\n", 0u);
    if (port_init(0, pool, PORT0_RX_QUEUES, PORT0_TX_QUEUES) != 0)
        rte_exit(EXIT_FAILURE, "Cannot initialize port %u\n", 0u);
    if (port_init(1, pool, PORT1_RX_QUEUES, PORT1_TX_QUEUES) != 0)
        rte_exit(EXIT_FAILURE, "Cannot initialize port %u\n", 1u);

    // Every worker is set up before the first one polls: once they spin, the loading thread
    // may share its CPU with them.
    lcore_params *workers[DPDK_WORKERS];
    for (int k = 0; k < DPDK_WORKERS; k++) {
        lcore_params *p = workers[k] = lcore_params_new();
        p->srcport = 0;
        p->srcqueue = k;
        p->dstport = 1;
        p->dstqueue = k;
        p->worker_id = 0;
        p->tracker = nptracker_init(TRACKER_CAPLEN, TRACKER_BUCKETS, TRACKER_FLOWS, TRACKER_HTTPS_MANGLING);
        if (p->tracker != nullptr)
            nptracker_nppatterns_load(policy, p->tracker);
        dpdk_trackers[k] = p->tracker;
        char name[32];
        snprintf(name, sizeof(name), "dpdk@%d", k);
        p->policyprocessor = policyprocessor_find(name);
        if (p->policyprocessor == nullptr)
            p->policyprocessor = policyprocessor_find("dpdk");
        if (p->policyprocessor == nullptr)
            qxlog_send(QXLOG_ERROR, "networkprocessor thread %d could not find policyprocessor %s or %s\n",
                       static_cast<int>(p->worker_id), name, "dpdk");
        else
            policyprocessor_attach(p->policyprocessor);
    }
    lcore_params *back = lcore_params_new();
    *back = lcore_params{0, 1, 0, 0, 0, nullptr, nullptr};
    for (int k = 0; k < DPDK_WORKERS; k++) {
        printf("Starting lcore_rx\n");
        fflush(stdout);
        const unsigned lcore = 2 * static_cast<unsigned>(k) + 1;
        if (rte_eal_remote_launch(lcore_rx, workers[k], lcore) != 0)
            rte_exit(EXIT_FAILURE, "Cannot launch lcore_rx on lcore %u\n", lcore);
    }
    if (rte_eal_remote_launch(lcore_rx, back, RETURN_LCORE) != 0)
        rte_exit(EXIT_FAILURE, "Cannot launch lcore_rx on lcore %u\n", RETURN_LCORE);
}

}  // namespace

int32_t dpdk_config_initialize(int32_t onstartup, configuration *store, QuorvexPolicy *policy, void *)
{
    if (!onstartup)
        return 0;
    dpdk_enabled = 0;
    config_parse_boolean(store, "dpdk_enabled", &dpdk_enabled);
    if (dpdk_enabled)
        dpdk_startup(store, policy);
    return 0;
}

char *dpdk_config_dump(configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void dpdk_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown || !dpdk_enabled)
        return;
    printf("DPDK Shutdown...\n");
    fflush(stdout);
    quit_signal_rx.store(true);
    unsigned lcore;
    RTE_LCORE_FOREACH_WORKER(lcore)
    {
        if (rte_eal_wait_lcore(lcore) < 0)
            return;
    }
    dpdk_enabled = 0;
    // No worker runs any more: nobody tracks with these.
    for (nptracker_thread_data *&tracker : dpdk_trackers) {
        nptracker_free(tracker);
        tracker = nullptr;
    }
    printf("Shutdown complete...\n");
    fflush(stdout);
}

std::vector<unsigned> dpdk_mask_lcores(const char *mask)
{
    std::vector<unsigned> lcores;
    if (mask == nullptr)
        return lcores;
    const char *digits = mask;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    const size_t n = strlen(digits);
    for (size_t i = 0; i < n; i++) {
        const char c = digits[n - 1 - i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return {};
        for (unsigned bit = 0; bit < 4; bit++)
            if (v & (1 << bit))
                lcores.push_back(static_cast<unsigned>(4 * i + bit));
    }
    return lcores;
}

std::string dpdk_lcore_check(const std::vector<unsigned> &enabled)
{
    if (enabled.size() < 3)
        return "Error, This application needs at least 3 logical cores to run:\n1 lcore for packet nworker\n"
               "1 lcore for pp\n1 lcore for nworker with no nptracker\n";
    if (enabled.size() % 2 == 0)
        return "Error, This application needs a txrx core and x+x other cores\n";
    // The main lcore 0, the tracking workers' lcores 1, 3, ..., 27 and the return worker's 29.
    for (unsigned lcore = 0; lcore <= RETURN_LCORE; lcore += lcore == 0 ? 1 : 2) {
        bool found = false;
        for (unsigned e : enabled)
            found = found || e == lcore;
        if (!found) {
            char text[160];
            snprintf(text, sizeof(text),
                     "Error, DPDK lcore %u is not enabled; the bridge needs lcores 0, 1, 3, ..., 27 and 29\n", lcore);
            return text;
        }
    }
    return "";
}

std::vector<std::string> dpdk_eal_arguments(const char *mask, const char *extra)
{
    std::vector<std::string> tail;
    bool lcores = false;
    for (const char *at = extra ? extra : ""; *at != '\0';) {
        const size_t blank = strspn(at, " \t\n");
        at += blank;
        const size_t len = strcspn(at, " \t\n");
        if (len == 0)
            break;
        tail.emplace_back(at, len);
        const std::string &t = tail.back();
        lcores = lcores || t.rfind("--lcores", 0) == 0 || (t.rfind("-l", 0) == 0 && t.rfind("--", 0) != 0);
        at += len;
    }
    std::vector<std::string> args = {"qxd"};
    if (!lcores) {
        args.emplace_back("-c");
        args.emplace_back(mask);
    }
    args.emplace_back("-n");
    args.emplace_back("8");
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

void dpdk_set_test_hooks(const dpdk_test_hooks *hooks)
{
    test_hooks = hooks ? *hooks : dpdk_test_hooks{};
}
