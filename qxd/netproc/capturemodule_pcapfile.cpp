// The "pcapfile" capture plug-in: replays a capture file through libpcap into the module's
// network processor, a set number of passes or without end, optionally slowed down or thinned
// out. Frames are handed on without a verdict callback.
#include <pcap/pcap.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "capturemodule.h"
#include "config.h"
#include "networkprocessor.h"
#include "qxlog.h"

namespace {

// How long a finished replay waits before its capture thread asks again.
constexpr unsigned long kFinishedPauseMs = 100;

struct capturemodule_pcapfile_config {
    char *filename = nullptr;
    int loop = 0;
    int loop_current = 0;
    long long delay = 0;
    int random_drop = 0;
    pcap_t *pcap = nullptr;
    char *filter = nullptr;
    int filter_optimize = 1;
    int fp_set = 0;
    bpf_program fp{};
};

void pcapfile_terminate(void *instance)
{
    auto *pc = static_cast<capturemodule_pcapfile_config *>(instance);
    if (pc == nullptr)
        return;
    free(pc->filename);
    if (pc->fp_set)
        pcap_freecode(&pc->fp);
    if (pc->pcap)
        pcap_close(pc->pcap);
    free(pc->filter);
    delete pc;
}

// Opens the file and installs the compiled filter on the new handle; false when it cannot be
// opened (errbuf says why).
bool pcapfile_open(capturemodule_pcapfile_config *pc, char *errbuf)
{
    pc->pcap = pcap_open_offline(pc->filename, errbuf);
    if (pc->pcap == nullptr)
        return false;
    // Every pass is filtered, not only the first.
    if (pc->fp_set && pcap_setfilter(pc->pcap, &pc->fp) != 0) {
        pcap_close(pc->pcap);
        pc->pcap = nullptr;
        return false;
    }
    return true;
}

void *pcapfile_initialize(const char *name, configuration *config, networkprocessor *)
{
    auto *pc = new (std::nothrow) capturemodule_pcapfile_config;
    if (pc == nullptr)
        return nullptr;
    const std::string prefix = std::string("capturemodule[") + name + "]";
    const char *m = prefix.c_str();
    if (config_module_parse_string(config, m, "filename", &pc->filename) != 0) {
        qxlog_send(QXLOG_ERROR, "capturemodule %s missing required configuration setting %s\n", name,
                   (prefix + "->filename").c_str());
        pcapfile_terminate(pc);
        return nullptr;
    }
    config_module_parse_int(config, m, "loop", &pc->loop);
    config_module_parse_msec(config, m, "delay", &pc->delay);
    if (config_module_parse_line(config, m, "filter", &pc->filter) == 0 && pc->filter[0] == '\0') {
        free(pc->filter);
        pc->filter = nullptr;
    }
    config_module_parse_boolean(config, m, "filter_optimize", &pc->filter_optimize);
    config_module_parse_int(config, m, "random_drop", &pc->random_drop);

    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pc->pcap = pcap_open_offline(pc->filename, errbuf);
    if (pc->pcap == nullptr) {
        qxlog_send(QXLOG_ERROR, "capturemodule %s could not open pcapfile filename %s: %s\n", name, pc->filename,
                   errbuf);
        pcapfile_terminate(pc);
        return nullptr;
    }
    if (pc->filter != nullptr) {
        if (pcap_compile(pc->pcap, &pc->fp, pc->filter, pc->filter_optimize, 0) != 0) {
            qxlog_send(QXLOG_ERROR, "Could not parse the filter %s: %s\n", pc->filter, pcap_geterr(pc->pcap));
            pcapfile_terminate(pc);
            return nullptr;
        }
        pc->fp_set = 1;
        if (pcap_setfilter(pc->pcap, &pc->fp) != 0) {
            qxlog_send(QXLOG_ERROR, "Could not install filter %s: %s\n", pc->filter, pcap_geterr(pc->pcap));
            pcapfile_terminate(pc);
            return nullptr;
        }
    }
    return pc;
}

char *pcapfile_dump(const char *name, void *instance)
{
    auto *pc = static_cast<capturemodule_pcapfile_config *>(instance);
    char *out = nullptr;
    if (asprintf(&out,
                 "capturemodule[%s]->filename %s\ncapturemodule[%s]->loop %d\ncapturemodule[%s]->delay %lld\n"
                 "capturemodule[%s]->filter %s\ncapturemodule[%s]->filter_optimize %d\n"
                 "capturemodule[%s]->random_drop %d\n",
                 name, pc->filename, name, pc->loop, name, pc->delay, name, pc->filter ? pc->filter : "", name,
                 pc->filter_optimize, name, pc->random_drop) < 0)
        return nullptr;
    return out;
}

int pcapfile_run(networkprocessor *np, void *instance, const std::atomic<int> *running)
{
    auto *pc = static_cast<capturemodule_pcapfile_config *>(instance);
    if (pc->loop > 0 && pc->loop_current >= pc->loop) {
        // The replay is over; without a pause the capture thread would spin until shutdown.
        qxusleep(kFinishedPauseMs);
        return 0;
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    if (pc->pcap == nullptr) {
        pc->loop_current++;
        if (!pcapfile_open(pc, errbuf))
            return 0;
    }
    pcap_pkthdr *hdr = nullptr;
    const u_char *data = nullptr;
    int rc = pcap_next_ex(pc->pcap, &hdr, &data);
    if (rc == 0)
        return 0;
    if (rc == 1) {
        if (pc->random_drop != 0) {
            // The product wraps as a 32-bit value, computed unsigned so it never overflows.
            const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(rand()) * 1000u);
            if (product % pc->random_drop == 0)
                return 0;
        }
        // A file loses nothing by waiting: a full worker ring is waited for, never dropped into.
        networkprocessor_process_packet_waiting(np, data, static_cast<int>(hdr->caplen), running);
        if (pc->delay > 0)
            qxusleep(static_cast<unsigned long>(pc->delay));
        return 0;
    }
    // End of the file (or a read error): the next pass begins.
    pcap_close(pc->pcap);
    pc->pcap = nullptr;
    pc->loop_current++;
    if (pc->loop > 0 && pc->loop_current >= pc->loop)
        return 0;
    pcapfile_open(pc, errbuf);
    return 0;
}

}  // namespace

const capturemodule_plugin capturemodule_pcapfile_plugin = {
    "pcapfile", pcapfile_initialize, pcapfile_dump, pcapfile_terminate, pcapfile_run, nullptr, nullptr, nullptr,
};
