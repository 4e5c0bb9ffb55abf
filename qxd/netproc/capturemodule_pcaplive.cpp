// The "pcaplive" capture plug-in: captures from a live Ethernet interface through libpcap into
// the module's network processor, one frame per call, without a verdict callback.
#include <pcap/pcap.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <new>
#include <string>

#include "capturemodule.h"
#include "config.h"
#include "networkprocessor.h"
#include "packet_thread.h"
#include "qxlog.h"

namespace {

// Longest wait for a frame before the capture loop looks at its running flag again.
constexpr int kWaitMs = 2;
// How long the capture loop looks for a next frame, once frames have come, before it sleeps.
constexpr std::chrono::microseconds kLookBeforeSleep{50};

struct capturemodule_pcaplive_config {
    char *device = nullptr;
    long long snaplen = 9000;
    pcap_t *pcap = nullptr;
    int ifup = 1;
    int ifdown = 0;
    char *filter = nullptr;
    int filter_usenet = 1;
    int filter_optimize = 1;
    int fp_set = 0;
    bpf_program fp{};
    bpf_u_int32 mask = 0;
    bpf_u_int32 net = 0;
    unsigned since_wait = packet_thread_alone_after_wait;  // frames read since the last wait
    bool looking = false;  // a frame came since the thread last slept
};

struct capturemodule_pass_struct {
    networkprocessor *np;
    capturemodule_pcaplive_config *pc;
};

void pcaplive_terminate(void *instance)
{
    auto *pc = static_cast<capturemodule_pcaplive_config *>(instance);
    if (pc == nullptr)
        return;
    free(pc->filter);
    if (pc->fp_set)
        pcap_freecode(&pc->fp);
    if (pc->device != nullptr) {
        if (pc->ifdown)
            capturemodule_interface_down(pc->device);
        free(pc->device);
    }
    if (pc->pcap)
        pcap_close(pc->pcap);
    delete pc;
}

// Live capture with immediate delivery: the settings of a classic live open, without the
// block delay of memory-mapped capture, so every frame is handed on when it arrives. Reads do not
// wait: the run loop waits on the descriptor itself, so that it knows which frame came after a wait.
pcap_t *open_live(const char *device, int snaplen, char *errbuf)
{
    pcap_t *p = pcap_create(device, errbuf);
    if (p == nullptr)
        return nullptr;
    if (pcap_set_snaplen(p, snaplen) != 0 || pcap_set_promisc(p, 1) != 0 || pcap_set_timeout(p, kWaitMs) != 0 ||
        pcap_set_immediate_mode(p, 1) != 0 || pcap_activate(p) < 0 || pcap_setnonblock(p, 1, errbuf) != 0 ||
        pcap_get_selectable_fd(p) < 0) {
        pcap_close(p);
        return nullptr;
    }
    return p;
}

void *pcaplive_initialize(const char *name, configuration *config, networkprocessor *)
{
    auto *pc = new (std::nothrow) capturemodule_pcaplive_config;
    if (pc == nullptr)
        return nullptr;
    const std::string prefix = std::string("capturemodule[") + name + "]";
    const char *m = prefix.c_str();
    if (config_module_parse_string(config, m, "device", &pc->device) != 0) {
        qxlog_send(QXLOG_ERROR, "Missing required configuration setting %s\n", (prefix + "->device").c_str());
        pcaplive_terminate(pc);
        return nullptr;
    }
    config_module_parse_size(config, m, "snaplen", &pc->snaplen);
    if (config_module_parse_line(config, m, "filter", &pc->filter) == 0 && pc->filter[0] == '\0') {
        free(pc->filter);
        pc->filter = nullptr;
    }
    config_module_parse_boolean(config, m, "filter_usenet", &pc->filter_usenet);
    config_module_parse_boolean(config, m, "filter_optimize", &pc->filter_optimize);
    config_module_parse_boolean(config, m, "ifup", &pc->ifup);
    config_module_parse_boolean(config, m, "ifdown", &pc->ifdown);
    if (pc->ifup)
        capturemodule_interface_up(pc->device);

    char errbuf[PCAP_ERRBUF_SIZE] = "";
    // libpcap takes an int; a larger setting means "whole frames".
    const int snaplen = pc->snaplen > 0 && pc->snaplen < INT32_MAX ? static_cast<int>(pc->snaplen) : 262144;
    pc->pcap = open_live(pc->device, snaplen, errbuf);
    if (pc->pcap == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not open pcaplive interface %s\n", pc->device);
        pcaplive_terminate(pc);
        return nullptr;
    }
    if (pcap_datalink(pc->pcap) != DLT_EN10MB) {
        qxlog_send(QXLOG_ERROR, "The device %s is not an Ethernet device\n", pc->device);
        pcaplive_terminate(pc);
        return nullptr;
    }
    if (pc->filter == nullptr)
        return pc;
    if (pc->filter_usenet && pcap_lookupnet(pc->device, &pc->net, &pc->mask, errbuf) != 0) {
        qxlog_send(QXLOG_ERROR, "could not get net mask\n");
        pc->net = 0;
        pc->mask = 0;
    }
    if (pcap_compile(pc->pcap, &pc->fp, pc->filter, pc->filter_optimize, pc->filter_usenet ? pc->mask : 0) != 0) {
        qxlog_send(QXLOG_ERROR, "Could not parse the filter %s: %s\n", pc->filter, pcap_geterr(pc->pcap));
        pcaplive_terminate(pc);
        return nullptr;
    }
    pc->fp_set = 1;
    if (pcap_setfilter(pc->pcap, &pc->fp) != 0) {
        qxlog_send(QXLOG_ERROR, "Could not install filter %s: %s\n", pc->filter, pcap_geterr(pc->pcap));
        pcaplive_terminate(pc);
        return nullptr;
    }
    return pc;
}

char *pcaplive_dump(const char *name, void *instance)
{
    auto *pc = static_cast<capturemodule_pcaplive_config *>(instance);
    char *out = nullptr;
    if (asprintf(&out,
                 "capturemodule[%s]->device %s\ncapturemodule[%s]->snaplen %lld\ncapturemodule[%s]->filter %s\n"
                 "capturemodule[%s]->filter_usenet %d\ncapturemodule[%s]->filter_optimize %d\n"
                 "capturemodule[%s]->ifup %d\ncapturemodule[%s]->ifdown %d\n",
                 name, pc->device, name, pc->snaplen, name, pc->filter ? pc->filter : "", name, pc->filter_usenet,
                 name, pc->filter_optimize, name, pc->ifup, name, pc->ifdown) < 0)
        return nullptr;
    return out;
}

void pcaplive_handle_packet(u_char *user, const pcap_pkthdr *hdr, const u_char *bytes)
{
    auto *pass = reinterpret_cast<capturemodule_pass_struct *>(user);
    networkprocessor_process_packet(pass->np, NETWORKPROCESSOR_DATALAYER_ETHERNET, bytes,
                                    static_cast<int>(hdr->caplen), nullptr, nullptr);
}

// One frame, or the wait's bound, or a break: a stop on a silent interface is never held up by a
// frame that does not come. The first frames after a wait have usually come alone, and the worker
// they go to may be spared a wake-up for them; a longer run of frames already waiting is a burst.
// Once frames have come, the next one is looked for a short while before the thread sleeps: a
// request's frames come tens of microseconds apart, and a wake-up costs as much again; a silent
// interface is never looked at so.
int pcaplive_run(networkprocessor *np, void *instance, const std::atomic<int> *)
{
    auto *pc = static_cast<capturemodule_pcaplive_config *>(instance);
    capturemodule_pass_struct pass = {np, pc};
    auto *user = reinterpret_cast<u_char *>(&pass);
    packet_thread_alone = pc->since_wait < packet_thread_alone_after_wait;
    int got = pcap_dispatch(pc->pcap, 1, pcaplive_handle_packet, user);
    if (got == 0 && pc->looking) {
        // Nothing was waiting: what comes now comes alone.
        pc->since_wait = 0;
        packet_thread_alone = true;
        const auto end = std::chrono::steady_clock::now() + kLookBeforeSleep;
        do {
            got = pcap_dispatch(pc->pcap, 1, pcaplive_handle_packet, user);
        } while (got == 0 && std::chrono::steady_clock::now() < end);
    }
    packet_thread_alone = false;
    if (got != 0) {
        pc->looking = true;
        pc->since_wait += pc->since_wait < packet_thread_alone_after_wait ? 1 : 0;
        return 0;
    }
    pc->looking = false;
    pollfd p = {pcap_get_selectable_fd(pc->pcap), POLLIN, 0};
    if (poll(&p, 1, kWaitMs) > 0)
        pc->since_wait = 0;
    return 0;
}

void pcaplive_breakloop(void *instance)
{
    auto *pc = static_cast<capturemodule_pcaplive_config *>(instance);
    if (pc->pcap)
        pcap_breakloop(pc->pcap);
}

}  // namespace

const capturemodule_plugin capturemodule_pcaplive_plugin = {
    "pcaplive", pcaplive_initialize, pcaplive_dump, pcaplive_terminate, pcaplive_run, nullptr, nullptr,
    pcaplive_breakloop,
};
