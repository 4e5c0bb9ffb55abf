// Capture modules: named instances that join one capture plug-in (the source of frames) to one
// network processor, each with one capture thread that pulls frames from the plug-in and hands
// them on. Plug-ins register a table of operations under their type name. Also the capture
// counters shared by the plug-ins, the interface and NUMA helpers they call, and the
// auto-configuration that turns `cmauto` lines and `qxqueue_enabled` into ordinary capture,
// network-processor and policy-processor lines before any of those instances exists.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "packet_callback.h"
#include "qxnet.h"
#include "rwlock.h"

struct configuration;
struct QuorvexPolicy;
struct networkprocessor;

// The table of one capture plug-in: static, registered once, never freed. A plug-in instance is
// whatever its config_initialize returns; only the plug-in looks inside it.
struct capturemodule_plugin {
    const char *type;
    // Reads the instance's settings (module keys of "capturemodule[<name>]") and opens the
    // source; null on failure, which the plug-in has logged.
    void *(*config_initialize)(const char *name, configuration *config, networkprocessor *np);
    // The settings as configuration lines ("capturemodule[<name>]->device eth1\n"...); heap text
    // the caller frees.
    char *(*config_dump)(const char *name, void *instance);
    // Closes the source and frees the instance (null allowed).
    void (*config_terminate)(void *instance);
    // Captures frames and hands each to networkprocessor_process_packet; returns when *running
    // is 0, when capture_breakloop was called, or after one frame for one-frame plug-ins. The
    // capture thread calls it again while *running is 1. The result is not used.
    int (*capture_run)(networkprocessor *np, void *instance, const std::atomic<int> *running);
    // Optional (null): reads the plug-in's auto-configuration keys under the prefix
    // ("cmauto[eth1]", "qxqueue") into a template instance that opens nothing.
    void *(*config_read)(const char *prefix, configuration *config);
    // Optional: adds the plug-in's lines for one generated capture module; channel -1 means the
    // interface without a channel suffix.
    void (*cmauto_explode)(void *templ, const char *interface, int channel, configuration *config);
    // Optional: makes a blocked capture_run return (called from another thread).
    void (*capture_breakloop)(void *instance);
};

// The record handed to the capture thread.
struct capturemodule_thread_data {
    int threadno = 1;
    pthread_t threadHandle{};
    rwlock_t *startlock = nullptr;
    struct capturemodule *cm = nullptr;
};

// One configured capture module (or an auto-configuration template, which is never started).
struct capturemodule {
    char *name = nullptr;  // owned
    char *type = nullptr;  // owned
    qxcpuinfo cpuinfo;
    int node = -1;
    char *networkprocessor_name = nullptr;  // owned
    ::networkprocessor *networkprocessor = nullptr;  // attached, not owned
    ::capturemodule_thread_data *capturemodule_thread_data = nullptr;  // owned, null until started
    std::atomic<int> capturemodule_running{0};
    rwlock_t capturemodule_thread_lock;
    const capturemodule_plugin *plugin = nullptr;
    void *pluginconfig = nullptr;  // owned through plugin->config_terminate
};

// Capture counters of every capture thread, read by the SNMP agent. Relaxed atomics; the 32-bit
// values are the low halves of the 64-bit counts.
struct capturemodule_stats {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> drops{0};
};
extern capturemodule_stats cmstats;

// What a plug-in calls for frames it captured and frames the capture lost.
void capturemodule_stats_add(uint64_t packets, uint64_t drops);
uint32_t capturemodule_stats_packets32(void);
uint32_t capturemodule_stats_drops32(void);

// ---- Module "capturemodule" ----
int32_t capturemodule_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *capturemodule_config_dump(configuration *config, QuorvexPolicy *policy);
void capturemodule_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- Plug-in modules "capturemodule_pcapfile" and "capturemodule_pcaplive" ----
int32_t capturemodule_pcapfile_plugin_register(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                               void *db);
int32_t capturemodule_pcaplive_plugin_register(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                               void *db);
extern const capturemodule_plugin capturemodule_pcapfile_plugin;
extern const capturemodule_plugin capturemodule_pcaplive_plugin;

// ---- Registry and lookups ----
// 0, or 1 when the type is registered already (logged) or the registry cannot take it.
int capturemodule_plugin_register(const capturemodule_plugin *plugin);
// The table registered under the type, or null.
const capturemodule_plugin *capturemodule_plugin_find(const char *type);
capturemodule *capturemodule_find(const char *name);
const char *capturemodule_name(const capturemodule *cm);
// Start-up only: empties the registry (the tables themselves are static). For tests.
void capturemodule_plugin_registry_clear(void);

// ---- Helpers of the plug-ins and bridges ----
// Binds the calling thread's CPUs and memory to the NUMA node: 0, or -1 when the node is
// negative, NUMA is unavailable or the node does not exist (nothing bound then).
int capturemodule_bind2node(int node);
// The same for the node of the CPU: 0 or -1.
int capturemodule_bind2core(int cpu);
// Bring the interface of a device up / down; an "@<channel>" suffix names a channel of it, and
// only channel 0 (or no channel) takes an interface down.
void capturemodule_interface_up(const char *device);
void capturemodule_interface_down(const char *device);

// ---- Auto-configuration (called by the policy processors' start-up, in this order) ----
int capturemodule_cmautoconfig_explode(configuration *config);  // always 0
int capturemodule_qxqueue_explode(configuration *config);       // always 0
// A never-started module record: type, placement (keys "cmauto[<interface>]->cm_..."), and the
// names of channel 0. Freed with capturemodule_terminate.
capturemodule *capturemodule_config_cmauto_read(const char *prefix, const char *type, const char *interface,
                                                configuration *config);
// Adds the lines of one generated capture module "cmauto_<interface>_<channel>"; channel -1: the
// interface without a suffix (module number 0). 0, or 1 when a line could not be added.
int capturemodule_cmauto_explode(const capturemodule *templ, const char *interface, int channel,
                                 configuration *config);

// ---- Internal, open for tests ----
capturemodule *capturemodule_create(const char *name, configuration *config);
void capturemodule_terminate(capturemodule *cm);

// ---- The PF_RING layer as the auto-configuration sees it ----
// The template's `ifup` setting.
int capturemodule_pfring_cmauto_get_ifup(void *templ);
// Receive channels of the interface, or -1 when it cannot be opened.
int capturemodule_pfring_get_rx_queues(const char *interface);
// What the auto-configuration calls; the defaults are the two functions above. Tests swap them.
struct capturemodule_pfring_seam {
    int (*get_ifup)(void *templ);
    int (*get_rx_queues)(const char *interface);
};
extern capturemodule_pfring_seam capturemodule_pfring_calls;
