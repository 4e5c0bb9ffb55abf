// Module "zbounce": the zero-copy bridge. One thread per port receives into a cluster buffer,
// tracks the frame when the port tracks, and forwards the same buffer on the output queue, or
// holds it with the policy processor until the verdict puts it on the port's approved list.
#include "zbounce.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "capturemodule.h"
#include "config.h"
#include "networkprocessor.h"
#include "npzsend.h"
#include "patterns.h"
#include "policyprocessor.h"
#include "protocol_info.h"
#include "qxlog.h"

zbounce_settings zbounce_config;
qxpf::pfring_zc_cluster *zbounce_zc = nullptr;
std::atomic<int> zbounce_shutdown{0};
zbounce_handover_fn zbounce_handover = policyprocessor_process;
zbounce_counters zbounce_stats;

namespace {

// Sends are not flushed one by one; idle turns and send retries sleep 1 microsecond.
constexpr int flush_packet = 0;
constexpr int wait_for_packet = 1;
// How long shutdown waits for the policy processors to give back the frames they hold.
constexpr auto kVerdictDrain = std::chrono::seconds(2);

std::vector<zbounce_port *> zbounce_ports;  // loading thread; in creation order

// Set on a port thread while it hands a frame over: an inline policy processor calls the
// verdict callback on this thread and still reads the frame afterwards (deny packets), so a
// dropped frame's buffer goes back only when the hand-over has returned.
thread_local qxpf::pfring_zc_pkt_buff **tl_release_later = nullptr;

qxpf::pfring_zc_pkt_buff *zbounce_get_handle()
{
    qxpf::pfring_zc_pkt_buff *b = qxpf::pfring_zc_get_packet_handle(zbounce_zc);
    if (b != nullptr)
        zbounce_stats.handles_out.fetch_add(1);
    return b;
}

void zbounce_release_handle(qxpf::pfring_zc_pkt_buff *b)
{
    if (b == nullptr)
        return;
    qxpf::pfring_zc_release_packet_handle(zbounce_zc, b);
    zbounce_stats.handles_out.fetch_sub(1);
}

void zbounce_send(zbounce_port *port, qxpf::pfring_zc_pkt_buff **b)
{
    errno = 0;
    while (qxpf::pfring_zc_send_pkt(port->outzq, b, flush_packet) < 0) {
        if (errno == EMSGSIZE || zbounce_shutdown.load())
            break;
        if (wait_for_packet)
            usleep(1);
        errno = 0;
    }
    port->tx_pending = 1;
}

qxpf::pfring_zc_pkt_buff *zbounce_list_take(zbounce_list *list)
{
    std::lock_guard<std::mutex> guard(list->lock);
    if (list->entries.empty())
        return nullptr;
    qxpf::pfring_zc_pkt_buff *b = list->entries.back();
    list->entries.pop_back();
    return b;
}

int zbounce_list_insert(zbounce_list *list, qxpf::pfring_zc_pkt_buff *b)
{
    try {
        std::lock_guard<std::mutex> guard(list->lock);
        list->entries.push_front(b);
        return 0;
    } catch (...) {
        return -1;
    }
}

// A frame that needs a decision, held until the verdict.
void zbounce_hold(zbounce_port *port, const unsigned char *data, int len, pattern_protocol_info *info)
{
    qxpf::pfring_zc_pkt_buff *b = port->tmpbuff;
    port->tmpbuff = nullptr;
    auto *e = new (std::nothrow) ppe{b, port->list};
    if (e != nullptr)
        zbounce_stats.ppe_outstanding.fetch_add(1);
    qxpf::pfring_zc_pkt_buff *later = nullptr;
    tl_release_later = &later;
    int rc = e != nullptr ? zbounce_handover(port->policyprocessor, data, len, info, zbounce_pcallback, e) : -1;
    tl_release_later = nullptr;
    zbounce_release_handle(later);
    if (rc == 0)
        return;
    networkprocessor_ppdrop_stats();
    if (zbounce_config.zbounce_failopen)
        port->tmpbuff = b;
    else
        zbounce_release_handle(b);
    if (e != nullptr) {
        delete e;
        zbounce_stats.ppe_outstanding.fetch_sub(1);
    }
}

void *zbounce_process(void *arg)
{
    auto *port = static_cast<zbounce_port *>(arg);
    std::unique_ptr<char[]> storage(new (std::nothrow) char[sizeof(pattern_protocol_info) + ZBOUNCE_CAPTURE_LEN]);
    if (!storage) {
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        return nullptr;
    }
    auto *info = reinterpret_cast<pattern_protocol_info *>(storage.get());
    if (port->bind_core >= 0) {
        // libnuma fills its per-node CPU cache without a lock: port threads binding at once
        // would lose one of the allocations.
        static std::mutex bind_lock;
        std::lock_guard<std::mutex> guard(bind_lock);
        capturemodule_bind2core(port->bind_core);
    }
    while (!zbounce_shutdown.load())
        zbounce_port_turn(port, info);
    if (port->outzq != nullptr)
        qxpf::pfring_zc_sync_queue(port->outzq, qxpf::tx_only);
    qxpf::pfring_zc_sync_queue(port->inzq, qxpf::rx_only);
    return nullptr;
}

void zbounce_log_open_error(const char *device)
{
    qxlog_send(QXLOG_ERROR, "pfring_zc_open_device error [%s] Please check that %s is up and not already used\n",
               strerror(errno), device);
}

bool zbounce_line(configuration *config, int index, char ***tokens, int *count)
{
    *count = 0;
    *tokens = config_parse_tokens_index(config, "zbounce", count, index);
    return *tokens != nullptr;
}

}  // namespace

int32_t zbounce_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (!onstartup) {
        for (zbounce_port *port : zbounce_ports)
            if (port->tracker != nullptr)
                nptracker_nppatterns_reload(policy, port->tracker);
        return 0;
    }
    zbounce_config = zbounce_settings{};
    config_parse_int(config, "zbounce_core", &zbounce_config.zbounce_core);
    int ports = 0;
    int buffer_len = 0;
    char **tokens = nullptr;
    int count = 0;
    for (int i = 0; zbounce_line(config, i, &tokens, &count); i++) {
        if (count < 4)
            continue;
        if (zbounce_config.zbounce_core < 0)
            zbounce_config.zbounce_core = atoi(tokens[3]);
        if (ports == 0)
            buffer_len = zbounce_max_packet_len(tokens[1]);
        ports++;
    }
    if (ports == 0)
        return 0;
    try {
        zbounce_ports.reserve(static_cast<size_t>(ports));
    } catch (...) {
        qxlog_send(QXLOG_ERROR, "Error allocated memory for zbounce port configuration\n");
        return -1;
    }
    config_parse_boolean(config, "zbounce_tap", &zbounce_config.zbounce_tap);
    config_parse_boolean(config, "zbounce_failopen", &zbounce_config.zbounce_failopen);
    config_parse_int(config, "zbounce_cluster", &zbounce_config.zbounce_cluster);
    zbounce_config.zbounce_buffers = ports * ZBOUNCE_BUFFERS_PER_PORT;
    config_parse_int(config, "zbounce_buffers", &zbounce_config.zbounce_buffers);
    if (zbounce_config.zbounce_buffers < ports * ZBOUNCE_MIN_BUFFERS_PER_PORT) {
        zbounce_config.zbounce_buffers = ports * ZBOUNCE_MIN_BUFFERS_PER_PORT;
        qxlog_send(QXLOG_ERROR, "zbounce_buffers to small, reset to %d\n", zbounce_config.zbounce_buffers);
    }
    qxlog_send(QXLOG_MESSAGE,
               "Starting zbounce zbounce_failopen:%d zbounce_tap:%d zbounce_buffers:%d zbounce_cluster:%d total "
               "devices %d\n",
               zbounce_config.zbounce_failopen, zbounce_config.zbounce_tap, zbounce_config.zbounce_buffers,
               zbounce_config.zbounce_cluster, ports);
    if (zbounce_cluster_create(buffer_len, zbounce_config.zbounce_buffers) != 0)
        return -1;
    for (int i = 0; zbounce_line(config, i, &tokens, &count); i++) {
        if (count < 4)
            continue;
        // A line without np_enabled bridges without tracking.
        int np_enabled = count >= 5 ? atoi(tokens[4]) : 0;
        zbounce_port *port = zbounce_port_create(policy, tokens[1], tokens[2], atoi(tokens[3]), np_enabled);
        if (port == nullptr)
            return -1;
        if (zbounce_port_add(port) != 0) {
            zbounce_port_destroy(port);
            return -1;
        }
    }
    for (zbounce_port *port : zbounce_ports)
        if (zbounce_port_start(port) != 0)
            return -1;
    return 0;
}

char *zbounce_config_dump(configuration *, QuorvexPolicy *)
{
    if (zbounce_ports.empty())
        return nullptr;
    std::string lines;
    char line[512];
    for (const zbounce_port *port : zbounce_ports) {
        snprintf(line, sizeof line, "zbounce %s %s %d %d\n", port->in_dev, port->out_dev, port->bind_core,
                 port->tracker != nullptr ? 1 : 0);
        lines += line;
    }
    char *out = nullptr;
    if (asprintf(&out, "zbounce_core %d\nzbounce_tap %d\nzbounce_failopen %d\nzbounce_cluster %d\nzbounce_buffers %d\n%s",
                 zbounce_config.zbounce_core, zbounce_config.zbounce_tap, zbounce_config.zbounce_failopen,
                 zbounce_config.zbounce_cluster, zbounce_config.zbounce_buffers, lines.c_str()) < 0)
        return nullptr;
    return out;
}

void zbounce_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (onshutdown)
        zbounce_terminate();
}

void zbounce_pcallback(void *ctx, int action, const unsigned char *, int)
{
    auto *e = static_cast<ppe *>(ctx);
    zbounce_stats.callbacks_in_flight.fetch_add(1);
    // Once shutdown has begun no port thread drains the lists any more: the buffer goes back to
    // the cluster, so that every handle is back before the cluster is destroyed.
    if (zbounce_shutdown.load() || action != 1 || zbounce_list_insert(e->list, e->tmpbuff) != 0) {
        if (tl_release_later != nullptr)
            *tl_release_later = e->tmpbuff;
        else
            zbounce_release_handle(e->tmpbuff);
    }
    delete e;
    zbounce_stats.ppe_outstanding.fetch_sub(1);
    zbounce_stats.callbacks_in_flight.fetch_sub(1);
}

void zbounce_terminate(void)
{
    zbounce_shutdown.store(1);
    for (zbounce_port *port : zbounce_ports) {
        if (port->thread_started) {
            qxpf::pfring_zc_queue_breakloop(port->inzq);
            pthread_join(port->thread, nullptr);
            port->thread_started = 0;
        }
    }
    // Verdicts still on their way come back as released buffers (see the callback); lists and
    // trackers go only when no callback can touch them any more.
    auto deadline = std::chrono::steady_clock::now() + kVerdictDrain;
    while ((zbounce_stats.ppe_outstanding.load() > 0 || zbounce_stats.callbacks_in_flight.load() > 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool quiet = zbounce_stats.ppe_outstanding.load() == 0 && zbounce_stats.callbacks_in_flight.load() == 0;
    if (!quiet)
        qxlog_send(QXLOG_ERROR, "zbounce: %lld frames still with the policy at shutdown, their buffers are left\n",
                   static_cast<long long>(zbounce_stats.ppe_outstanding.load()));
    for (zbounce_port *port : zbounce_ports) {
        if (!quiet) {
            // A late callback may still reach the list: leave it and the tracker to the exit.
            port->list = nullptr;
            port->tracker = nullptr;
        }
        zbounce_port_destroy(port);
    }
    zbounce_ports.clear();
    zbounce_ports.shrink_to_fit();
    if (zbounce_zc != nullptr && quiet && zbounce_stats.handles_out.load() == 0) {
        qxpf::pfring_zc_destroy_cluster(zbounce_zc);
        zbounce_zc = nullptr;
    } else if (zbounce_zc != nullptr) {
        // Buffers still out: the cluster stays until the process ends.
        zbounce_zc = nullptr;
    }
    zbounce_shutdown.store(0);
}

int zbounce_max_packet_len(const char *device) { return max_packet_len(device); }

int zbounce_cluster_create(int buffer_len, int buffers)
{
    int node = qxpf::pfring_zc_numa_get_cpu_node(zbounce_config.zbounce_core);
    zbounce_zc = qxpf::pfring_zc_create_cluster(static_cast<uint32_t>(zbounce_config.zbounce_cluster),
                                                static_cast<uint32_t>(buffer_len), 0, static_cast<uint32_t>(buffers),
                                                node, nullptr);
    if (zbounce_zc == nullptr) {
        qxlog_send(QXLOG_ERROR, "pfring_zc_create_cluster error [%s] Please check your hugetlb configuration\n",
                   strerror(errno));
        return -1;
    }
    return 0;
}

zbounce_port *zbounce_port_create(QuorvexPolicy *policy, const char *in_dev, const char *out_dev, int core,
                                  int np_enabled)
{
    auto *port = new (std::nothrow) zbounce_port;
    if (port == nullptr) {
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        return nullptr;
    }
    qxlog_send(QXLOG_MESSAGE, "Starting zbounce in:%s -> out:%s cpu:%d np_enabled:%d\n", in_dev, out_dev, core,
               np_enabled);
    port->in_dev = strdup(in_dev);
    port->out_dev = strdup(out_dev);
    port->bind_core = core;
    if (port->in_dev == nullptr || port->out_dev == nullptr) {
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        zbounce_port_destroy(port);
        return nullptr;
    }
    port->tmpbuff = zbounce_get_handle();
    if (port->tmpbuff == nullptr) {
        qxlog_send(QXLOG_ERROR, "pfring_zc_get_packet_handle error on init\n");
        zbounce_port_destroy(port);
        return nullptr;
    }
    port->inzq = qxpf::pfring_zc_open_device(zbounce_zc, in_dev, qxpf::rx_only, 0);
    if (port->inzq == nullptr) {
        zbounce_log_open_error(in_dev);
        zbounce_port_destroy(port);
        return nullptr;
    }
    if (strcmp(out_dev, "-") != 0) {
        port->outzq = qxpf::pfring_zc_open_device(zbounce_zc, out_dev, qxpf::tx_only, 0);
        if (port->outzq == nullptr) {
            zbounce_log_open_error(out_dev);
            zbounce_port_destroy(port);
            return nullptr;
        }
    }
    if (np_enabled == 0)
        return port;
    port->tracker = nptracker_init(ZBOUNCE_CAPTURE_LEN, 8192, 65536, TRACKER_HTTPS_MANGLING);
    if (port->tracker == nullptr) {
        qxlog_send(QXLOG_ERROR, "Error initializing tracker for zbounce\n");
        zbounce_port_destroy(port);
        return nullptr;
    }
    port->list = new (std::nothrow) zbounce_list;
    if (port->list == nullptr) {
        qxlog_send(QXLOG_ERROR, "Error initializing policyprocessor to zbounce packet queue\n");
        zbounce_port_destroy(port);
        return nullptr;
    }
    if (nptracker_nppatterns_load(policy, port->tracker) != 0) {
        zbounce_port_destroy(port);
        return nullptr;
    }
    std::string own = std::string("zbounce_") + in_dev;
    port->policyprocessor = policyprocessor_find(own.c_str());
    if (port->policyprocessor == nullptr)
        port->policyprocessor = policyprocessor_find("zbounce");
    if (port->policyprocessor == nullptr)
        qxlog_send(QXLOG_ERROR, "networkprocessor could not find policyprocessor %s or %s\n", own.c_str(),
                   "zbounce");
    else
        policyprocessor_attach(port->policyprocessor);
    return port;
}

void zbounce_port_destroy(zbounce_port *port)
{
    if (port == nullptr)
        return;
    zbounce_release_handle(port->tmpbuff);
    port->tmpbuff = nullptr;
    if (port->policyprocessor != nullptr)
        policyprocessor_detach(port->policyprocessor);
    if (port->list != nullptr) {
        for (qxpf::pfring_zc_pkt_buff *b : port->list->entries)
            zbounce_release_handle(b);
        delete port->list;
    }
    if (port->tracker != nullptr)
        nptracker_free(port->tracker);
    if (port->outzq != nullptr)
        qxpf::pfring_zc_close_device(port->outzq);
    if (port->inzq != nullptr)
        qxpf::pfring_zc_close_device(port->inzq);
    free(port->in_dev);
    free(port->out_dev);
    delete port;
}

int zbounce_port_add(zbounce_port *port)
{
    try {
        zbounce_ports.push_back(port);
        return 0;
    } catch (...) {
        qxlog_send(QXLOG_ERROR, "Error allocated memory for zbounce port configuration\n");
        return -1;
    }
}

int zbounce_port_start(zbounce_port *port)
{
    if (pthread_create(&port->thread, nullptr, zbounce_process, port) != 0) {
        qxlog_send(QXLOG_ERROR, "Could not start zbounce thread for %s\n", port->in_dev);
        return -1;
    }
    port->thread_started = 1;
    return 0;
}

int zbounce_port_turn(zbounce_port *port, pattern_protocol_info *info)
{
    int worked = 0;
    if (port->tmpbuff != nullptr && qxpf::pfring_zc_recv_pkt(port->inzq, &port->tmpbuff, 0) > 0) {
        worked = 1;
        int len = port->tmpbuff->len;
        const unsigned char *data = qxpf::pfring_zc_pkt_buff_data(port->tmpbuff, port->inzq);
        networkprocessor_stats(len);
        bool decide = false;
        if (port->tracker != nullptr) {
            pcap_pkthdr header{};
            gettimeofday(&header.ts, nullptr);
            header.caplen = static_cast<bpf_u_int32>(len);
            header.len = static_cast<bpf_u_int32>(len);
            memset(info, 0, sizeof *info);
            info->buf_size = ZBOUNCE_CAPTURE_LEN;
            nptracker_next_packet(port->tracker, &header, data, info);
            decide = info->urlbuf != nullptr && port->policyprocessor != nullptr;
        }
        if (decide && zbounce_config.zbounce_tap) {
            if (zbounce_handover(port->policyprocessor, data, len, info, nullptr, nullptr) != 0) {
                networkprocessor_ppdrop_stats();
                if (!zbounce_config.zbounce_failopen) {
                    zbounce_release_handle(port->tmpbuff);
                    port->tmpbuff = nullptr;
                }
            }
        } else if (decide) {
            zbounce_hold(port, data, len, info);
        }
        if (port->outzq != nullptr && port->tmpbuff != nullptr)
            zbounce_send(port, &port->tmpbuff);
    }
    if (port->list != nullptr) {
        while (qxpf::pfring_zc_pkt_buff *b = zbounce_list_take(port->list)) {
            worked = 1;
            if (port->outzq != nullptr)
                zbounce_send(port, &b);
            zbounce_release_handle(b);
        }
    }
    if (!worked) {
        if (port->tx_pending && port->outzq != nullptr) {
            qxpf::pfring_zc_sync_queue(port->outzq, qxpf::tx_only);
            port->tx_pending = 0;
        }
        if (wait_for_packet)
            usleep(1);
    }
    if (port->tmpbuff == nullptr)
        port->tmpbuff = zbounce_get_handle();
    return worked;
}
