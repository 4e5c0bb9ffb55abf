// The "pfring" capture plug-in: captures from an interface, or one receive channel of it, through
// a packet ring and hands every frame to its capture module's network processor. Also the
// plug-in of the `cmauto` auto-configuration. Owns one ring per instance; the capture thread is
// the capture module's.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "capturemodule.h"
#include "qxnet.h"
#include "qxpf.h"

struct configuration;
struct QuorvexPolicy;

#define DEFAULT_WATERMARK 32
#define DEFAULT_POLLWAIT 1

// One instance, or an auto-configuration template (which opens nothing). Freed by
// capturemodule_pfring_plugin_config_terminate.
struct capturemodule_pfring_config {
    char *device = nullptr;  // owned
    long long snaplen = 9000;
    int promisc = 1;
    // The setting; while capturing, the receive mode of the moment (1 blocking). Read by the dump.
    std::atomic<int> wait{0};
    int ifup = 1;
    int ifdown = 0;
    qxpf::pfring *ring = nullptr;     // owned; null in a template
    char *reflector_device = nullptr;  // owned, may be null
    int watermark = DEFAULT_WATERMARK;
    long long pollwait = DEFAULT_POLLWAIT;
    qxpf::pfring_pkthdr header{};
    time_t stats_time = 0;
    qxpf::pfring_stat stats_last{};
    qxpf::pfring_stat stats_current{};
    int device_set_irq = 1;
    char *irq_thread_affinity = nullptr;  // owned, may be null
    qxcpuinfo cpuinfo;
};

// ---- Module "capturemodule_pfring" ----
// Registers the plug-in at start-up: 0, or -1 when the registry refuses it.
int32_t capturemodule_pfring_plugin_register(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                             void *db);
extern const capturemodule_plugin capturemodule_pfring_plugin;

// ---- The members of the table ----
void *capturemodule_pfring_plugin_config_initialize(const char *name, configuration *config, networkprocessor *np);
char *capturemodule_pfring_plugin_config_dump(const char *name, void *instance);
void capturemodule_pfring_plugin_config_terminate(void *instance);
int capturemodule_pfring_plugin_capture_run(networkprocessor *np, void *instance, const std::atomic<int> *running);
void *capturemodule_pfring_plugin_config_read(const char *prefix, configuration *config);
void capturemodule_pfring_plugin_cmauto_explode(void *templ, const char *interface, int channel,
                                                configuration *config);
void capturemodule_pfring_plugin_capture_breakloop(void *instance);

// The statistics sample of one capture loop turn: at most once a second of current_time, the
// ring's received and dropped frames since the last sample go to the capture counters.
void capturemodule_pfring_stats(capturemodule_pfring_config *cfg);

// capturemodule_pfring_cmauto_get_ifup and capturemodule_pfring_get_rx_queues: capturemodule.h.
