// Capture modules: the module "capturemodule" with its instances and capture threads, the
// plug-in registry, the capture counters, the interface and NUMA helpers that the plug-ins and
// bridges share, and the auto-configuration of PF_RING interfaces and netfilter queues.
#include "capturemodule.h"

#include <net/if.h>
#include <numa.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <map>
#include <new>
#include <string>

#include "config.h"
#include "packet_thread.h"
#include "configmanager.h"
#include "networkprocessor.h"
#include "policyprocessor.h"
#include "qxlog.h"
#include "qxstring.h"
#include "snmp_lib.h"

capturemodule_stats cmstats;

capturemodule_pfring_seam capturemodule_pfring_calls = {capturemodule_pfring_cmauto_get_ifup,
                                                        capturemodule_pfring_get_rx_queues};

namespace {

// The keys built from a module's name must fit the 128-byte texts peers format them into.
constexpr size_t kMaxNameLength = 110;

// Written only by the loading thread at start-up and shutdown; looked up there too.
std::map<std::string, const capturemodule_plugin *> *capturemodule_plugin_list = nullptr;
std::map<std::string, capturemodule *> *capturemodule_list = nullptr;
std::list<capturemodule *> *capturemodule_terminate_list = nullptr;  // newest first, owns
int capturemodule_node = -1;
size_t capturemodule_thread_stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
bool counters_registered = false;

// A generated name or prefix, cut to the room the peers keep for it.
std::string cut(std::string text, size_t room)
{
    if (text.size() >= room)
        text.resize(room - 1);
    return text;
}

std::string module_prefix(const char *name) { return string_printf("capturemodule[%s]", name); }

capturemodule *capturemodule_new(void)
{
    auto *cm = new (std::nothrow) capturemodule;
    if (cm == nullptr)
        return nullptr;
    qxcpuinfo_init(&cm->cpuinfo);
    rwl_init(&cm->capturemodule_thread_lock);
    return cm;
}

void *capturemodule_thread(void *arg)
{
    auto *td = static_cast<capturemodule_thread_data *>(arg);
    capturemodule *cm = td->cm;
    qxlog_send(QXLOG_DEBUG, "capturemodule %s thread %d started\n", cm->name, td->threadno);
    // Before the configured placement, which may choose a real-time policy instead.
    qxcpuinfo_short_slice();
    qxcpuinfo_set(pthread_self(), &cm->cpuinfo);
    packet_thread_running(&cm->capturemodule_thread_lock, &td->startlock);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (cm->capturemodule_running.load(std::memory_order_acquire) && !configmanager_policy_ready())
        qxusleep(1);
    while (cm->capturemodule_running.load(std::memory_order_acquire))
        cm->plugin->capture_run(cm->networkprocessor, cm->pluginconfig, &cm->capturemodule_running);
    rwl_readunlock(&cm->capturemodule_thread_lock);
    return nullptr;
}

// Starts the capture thread; on failure the module is terminated and the result is 1.
int capturemodule_initialize(capturemodule *cm)
{
    cm->capturemodule_running.store(1, std::memory_order_release);
    auto *td = new (std::nothrow) capturemodule_thread_data;
    if (td == nullptr) {
        qxlog_memory_error();
        capturemodule_terminate(cm);
        return 1;
    }
    td->threadno = 1;
    td->cm = cm;
    if (packet_thread_start(&td->startlock, &td->threadHandle, capturemodule_thread_stacksize, capturemodule_thread,
                            td) != 0) {
        delete td;
        qxlog_send(QXLOG_ERROR, "capturemodule could not create capture thread for module %s\n", cm->name);
        capturemodule_terminate(cm);
        return 1;
    }
    // Set only once the thread runs: terminate waits for a recorded thread.
    cm->capturemodule_thread_data = td;
    qxlog_send(QXLOG_MESSAGE, "capture module %s started\n", cm->name);
    return 0;
}

std::string dump_module(const capturemodule *cm)
{
    const char *n = cm->name ? cm->name : "";
    std::string out = string_printf("capturemodule %s\ncapturemodule[%s]->type %s\ncapturemodule[%s]->node %d\n"
                                    "capturemodule[%s]->networkprocessor %s\n",
                                    n, n, cm->type ? cm->type : "", n, cm->node, n,
                                    cm->networkprocessor_name ? cm->networkprocessor_name : "");
    if (cm->plugin && cm->plugin->config_dump) {
        if (char *t = cm->plugin->config_dump(n, cm->pluginconfig)) {
            out += t;
            free(t);
        }
    }
    if (char *t = config_dump_cpuinfo(string_printf("capturemodule[%s]->", n).c_str(), &cm->cpuinfo)) {
        out += t;
        free(t);
    }
    return out;
}

void register_counters(void)
{
    if (counters_registered)
        return;
    counters_registered = true;
    snmp_lib_add_counter64("cmCapturemoduleCapturePackets64", &cmstats.packets, 1, 3, 6, 1, 4, 1,
                           SNMP_LIB_ENTERPRISE, 1, 8, 3, 1, 0);
    snmp_lib_add_counter64("cmCapturemoduleDropPackets64", &cmstats.drops, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1,
                           8, 3, 2, 0);
    // A Counter32 over a 64-bit count serves its low half.
    snmp_lib_add_counter32("cmCapturemoduleCapturePackets", &cmstats.packets, 1, 3, 6, 1, 4, 1,
                           SNMP_LIB_ENTERPRISE, 1, 8, 3, 3, 0);
    snmp_lib_add_counter32("cmCapturemoduleDropPackets", &cmstats.drops, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 8,
                           3, 4, 0);
}

// Reads the flags of the interface named by the device text up to any "@": the socket (or -1)
// and, through *req, the request ready for a flags write.
int interface_flags(const char *device, ifreq *req)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return -1;
    memset(req, 0, sizeof(*req));
    size_t n = strcspn(device, "@");
    if (n >= sizeof(req->ifr_name))
        n = sizeof(req->ifr_name) - 1;
    memcpy(req->ifr_name, device, n);
    if (ioctl(sock, SIOCGIFFLAGS, req) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// The channel number after "@", or -1 without one.
long device_channel(const char *device)
{
    const char *at = strchr(device, '@');
    if (at == nullptr)
        return -1;
    return strtol(at + 1, nullptr, 10);
}

}  // namespace

// ---- Counters ----

void capturemodule_stats_add(uint64_t packets, uint64_t drops)
{
    if (packets)
        cmstats.packets.fetch_add(packets, std::memory_order_relaxed);
    if (drops)
        cmstats.drops.fetch_add(drops, std::memory_order_relaxed);
}

uint32_t capturemodule_stats_packets32(void)
{
    return static_cast<uint32_t>(cmstats.packets.load(std::memory_order_relaxed));
}

uint32_t capturemodule_stats_drops32(void) { return static_cast<uint32_t>(cmstats.drops.load(std::memory_order_relaxed)); }

// ---- Registry ----

int capturemodule_plugin_register(const capturemodule_plugin *plugin)
{
    if (plugin == nullptr || plugin->type == nullptr)
        return 1;
    if (capturemodule_plugin_list == nullptr) {
        capturemodule_plugin_list = new (std::nothrow) std::map<std::string, const capturemodule_plugin *>;
        if (capturemodule_plugin_list == nullptr) {
            qxlog_send(QXLOG_ERROR, "Could not create capturemodule plugin lookup structure\n");
            return 1;
        }
    }
    if (capturemodule_plugin_list->count(plugin->type) != 0) {
        qxlog_send(QXLOG_ERROR, "Capture module plugin of type %s already is registered\n", plugin->type);
        return 1;
    }
    try {
        (*capturemodule_plugin_list)[plugin->type] = plugin;
    } catch (...) {
        qxlog_send(QXLOG_ERROR, "Failed to add capturemodule plugin %s to the capturemodule list\n", plugin->type);
        return 1;
    }
    return 0;
}

const capturemodule_plugin *capturemodule_plugin_find(const char *type)
{
    if (type == nullptr || capturemodule_plugin_list == nullptr)
        return nullptr;
    auto it = capturemodule_plugin_list->find(type);
    return it == capturemodule_plugin_list->end() ? nullptr : it->second;
}

void capturemodule_plugin_registry_clear(void)
{
    delete capturemodule_plugin_list;
    capturemodule_plugin_list = nullptr;
}

// ---- NUMA ----

int capturemodule_bind2node(int node)
{
    if (node < 0 || numa_available() < 0)
        return -1;
    // A node that does not exist parses to no mask at all; binding to it would be meaningless.
    if (node > numa_max_node())
        return -1;
    char text[12];
    snprintf(text, sizeof(text), "%d", node);
    bitmask *mask = numa_parse_nodestring(text);
    if (mask == nullptr)
        return -1;
    numa_bind(mask);
    numa_bitmask_free(mask);
    return 0;
}

int capturemodule_bind2core(int cpu)
{
    if (cpu < 0 || numa_available() < 0)
        return -1;
    int node = numa_node_of_cpu(cpu);
    if (node < 0)
        return -1;
    return capturemodule_bind2node(node);
}

// ---- Interfaces ----

void capturemodule_interface_up(const char *device)
{
    if (device == nullptr)
        return;
    ifreq req;
    int sock = interface_flags(device, &req);
    if (sock < 0)
        return;
    if ((req.ifr_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        qxlog_send(QXLOG_MESSAGE, "Try to bring up downed interface %s\n", device);
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        if (ioctl(sock, SIOCSIFFLAGS, &req) != 0)
            qxlog_send(QXLOG_ERROR, "Fail to ifup interface %s\n", device);
    }
    close(sock);
}

void capturemodule_interface_down(const char *device)
{
    if (device == nullptr)
        return;
    // Channels above 0 share the interface with channel 0, which alone takes it down.
    if (device_channel(device) > 0) {
        qxlog_send(QXLOG_MESSAGE, "Try to bring down interface %s\n", device);
        return;
    }
    ifreq req;
    int sock = interface_flags(device, &req);
    if (sock < 0)
        return;
    if (req.ifr_flags & (IFF_UP | IFF_RUNNING)) {
        qxlog_send(QXLOG_MESSAGE, "Try to bring down interface %s\n", device);
        req.ifr_flags = static_cast<short>(req.ifr_flags & ~(IFF_UP | IFF_RUNNING));
        if (ioctl(sock, SIOCSIFFLAGS, &req) != 0)
            qxlog_send(QXLOG_ERROR, "Fail to ifdown interface %s\n", req.ifr_name);
    }
    close(sock);
}

// ---- Module operations ----

int32_t capturemodule_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    cmstats.packets.store(0, std::memory_order_relaxed);
    cmstats.drops.store(0, std::memory_order_relaxed);
    if (config_parse_int(config, "capturemodule_node", &capturemodule_node) == 0)
        capturemodule_bind2node(capturemodule_node);
    config_parse_thread_stacksize(config, "capturemodule", &capturemodule_thread_stacksize);
    capturemodule_list = new (std::nothrow) std::map<std::string, capturemodule *>;
    if (capturemodule_list == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not create capturemodule module lookup structure\n");
        return 1;
    }
    capturemodule_terminate_list = new (std::nothrow) std::list<capturemodule *>;
    if (capturemodule_terminate_list == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not create capturemodule module terminate list\n");
        return 1;
    }
    for (int i = 0;; i++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, "capturemodule", &count, i);
        if (tokens == nullptr)
            break;
        if (count < 2)
            continue;
        capturemodule *cm = capturemodule_create(tokens[1], config);
        if (cm == nullptr) {
            qxlog_send(QXLOG_ERROR, "Could not create new capturemodule with name %s\n", tokens[1]);
            return 1;
        }
        try {
            (*capturemodule_list)[cm->name] = cm;
        } catch (...) {
            qxlog_send(QXLOG_ERROR, "Failed to add capturemodule %s to the capturemodule list\n", tokens[1]);
            capturemodule_list->erase(cm->name);
            capturemodule_terminate(cm);
            return 1;
        }
        try {
            capturemodule_terminate_list->push_front(cm);
        } catch (...) {
            qxlog_send(QXLOG_ERROR, "Failed to add capturemodule %s to the capturemodule terminate list\n",
                       tokens[1]);
            capturemodule_list->erase(cm->name);
            capturemodule_terminate(cm);
            return 1;
        }
    }
    register_counters();
    return 0;
}

char *capturemodule_config_dump(configuration *, QuorvexPolicy *)
{
    std::string out;
    if (capturemodule_terminate_list != nullptr)
        for (const capturemodule *cm : *capturemodule_terminate_list)
            out += dump_module(cm);
    out += string_printf("capturemodule_thread_stacksize %zu\ncapturemodule_node %d\n", capturemodule_thread_stacksize,
                         capturemodule_node);
    return strdup(out.c_str());
}

void capturemodule_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown)
        return;
    delete capturemodule_list;
    capturemodule_list = nullptr;
    if (capturemodule_terminate_list != nullptr) {
        for (capturemodule *cm : *capturemodule_terminate_list)
            capturemodule_terminate(cm);
        delete capturemodule_terminate_list;
        capturemodule_terminate_list = nullptr;
    }
    capturemodule_plugin_registry_clear();
}

int32_t capturemodule_pcapfile_plugin_register(int32_t onstartup, configuration *, QuorvexPolicy *, void *)
{
    return onstartup ? capturemodule_plugin_register(&capturemodule_pcapfile_plugin) : 0;
}

int32_t capturemodule_pcaplive_plugin_register(int32_t onstartup, configuration *, QuorvexPolicy *, void *)
{
    return onstartup ? capturemodule_plugin_register(&capturemodule_pcaplive_plugin) : 0;
}

// ---- Lookups ----

capturemodule *capturemodule_find(const char *name)
{
    if (name == nullptr || capturemodule_list == nullptr)
        return nullptr;
    auto it = capturemodule_list->find(name);
    return it == capturemodule_list->end() ? nullptr : it->second;
}

const char *capturemodule_name(const capturemodule *cm) { return cm ? cm->name : nullptr; }

// ---- Instances ----

capturemodule *capturemodule_create(const char *name, configuration *config)
{
    if (name == nullptr || strlen(name) > kMaxNameLength)
        return nullptr;
    const std::string prefix = module_prefix(name);
    int node = -1;
    config_module_parse_int(config, prefix.c_str(), "node", &node);
    capturemodule_bind2node(node);
    capturemodule *cm = capturemodule_new();
    if (cm == nullptr)
        return nullptr;
    if (node == -1 && capturemodule_node == -1) {
        int cpu = -1;
        config_module_parse_int(config, prefix.c_str(), "thread_affinity", &cpu);
        capturemodule_bind2core(cpu);
    }
    cm->node = node;
    cm->name = strdup(name);
    config_module_parse_string(config, prefix.c_str(), "type", &cm->type);
    config_module_parse_string(config, prefix.c_str(), "networkprocessor", &cm->networkprocessor_name);
    config_parse_cpuinfo(config, (prefix + "->").c_str(), &cm->cpuinfo);
    if (cm->name == nullptr) {
        qxlog_memory_error();
        capturemodule_terminate(cm);
        return nullptr;
    }
    cm->plugin = capturemodule_plugin_find(cm->type);
    if (cm->plugin == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not find capture module plugin %s\n", cm->type ? cm->type : "(none)");
        capturemodule_terminate(cm);
        return nullptr;
    }
    cm->networkprocessor = networkprocessor_find(cm->networkprocessor_name);
    if (cm->networkprocessor == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not find network processor %s for capture module %s of type %s\n",
                   cm->networkprocessor_name ? cm->networkprocessor_name : "(none)", cm->name, cm->type);
        capturemodule_terminate(cm);
        return nullptr;
    }
    networkprocessor_attach(cm->networkprocessor);
    cm->pluginconfig = cm->plugin->config_initialize(cm->name, config, cm->networkprocessor);
    if (cm->pluginconfig == nullptr) {
        capturemodule_terminate(cm);
        return nullptr;
    }
    if (capturemodule_initialize(cm) != 0)
        return nullptr;
    return cm;
}

void capturemodule_terminate(capturemodule *cm)
{
    if (cm == nullptr)
        return;
    if (cm->capturemodule_thread_data != nullptr) {
        cm->capturemodule_running.store(0, std::memory_order_release);
        if (cm->plugin->capture_breakloop)
            cm->plugin->capture_breakloop(cm->pluginconfig);
        rwl_writelock(&cm->capturemodule_thread_lock);
        rwl_writeunlock(&cm->capturemodule_thread_lock);
        delete cm->capturemodule_thread_data;
        cm->capturemodule_thread_data = nullptr;
    }
    // An instance that never got a thread (a failed start) is closed here too.
    if (cm->pluginconfig != nullptr && cm->plugin != nullptr)
        cm->plugin->config_terminate(cm->pluginconfig);
    cm->pluginconfig = nullptr;
    free(cm->name);
    free(cm->type);
    free(cm->networkprocessor_name);
    if (cm->networkprocessor != nullptr)
        networkprocessor_detach(cm->networkprocessor);
    rwl_destroy(&cm->capturemodule_thread_lock);
    delete cm;
}

// ---- Auto-configuration ----

capturemodule *capturemodule_config_cmauto_read(const char *, const char *type, const char *interface,
                                                configuration *config)
{
    capturemodule *cm = capturemodule_new();
    if (cm == nullptr)
        return nullptr;
    cm->type = strdup(type);
    cm->name = strdup(cut(string_printf("cmauto_%s_%d", interface, 0), 64).c_str());
    cm->networkprocessor_name = strdup(cut(string_printf("cmauto_%s_%d_np", interface, 0), 64).c_str());
    config_parse_cpuinfo(config, cut(string_printf("cmauto[%s]->cm_", interface), 128).c_str(), &cm->cpuinfo);
    return cm;
}

int capturemodule_cmauto_explode(const capturemodule *templ, const char *interface, int channel,
                                 configuration *config)
{
    if (templ == nullptr || config == nullptr)
        return 1;
    const std::string m = cut(string_printf("cmauto_%s_%d", interface, channel < 0 ? 0 : channel), 64);
    const char *n = m.c_str();
    int rc = 0;
    if (char *cpu = config_dump_cpuinfo(string_printf("capturemodule[%s]->", n).c_str(), &templ->cpuinfo)) {
        rc |= config_configuration_add_lines(config, cpu);
        free(cpu);
    }
    rc |= config_configuration_add_line(config, "capturemodule %s", n);
    if (channel < 0)
        rc |= config_configuration_add_line(config, "capturemodule[%s]->device %s", n, interface);
    else
        rc |= config_configuration_add_line(config, "capturemodule[%s]->device %s@%d", n, interface, channel);
    rc |= config_configuration_add_line(config, "capturemodule[%s]->networkprocessor %s_np", n, n);
    return rc ? 1 : 0;
}

namespace {

// The network-processor and policy-processor lines of `count` generated channels.
void explode_processors(networkprocessor *nt, policyprocessor *pt, const char *interface, int count,
                        configuration *config)
{
    for (int n = 0; n < count; n++)
        networkprocessor_cmauto_explode(nt, interface, n, config);
    int threads = nt ? networkprocessor_auto_config_threads(nt) : 0;
    for (int n = 0; n < count; n++)
        for (int j = 1; j <= threads; j++)
            policyprocessor_cmauto_explode(pt, interface, n, j, config);
}

void free_templates(const capturemodule_plugin *plugin, void *t, capturemodule *ct, networkprocessor *nt,
                    policyprocessor *pt)
{
    if (t != nullptr)
        plugin->config_terminate(t);
    capturemodule_terminate(ct);
    networkprocessor_terminate(nt);
    policyprocessor_terminate(pt);
}

}  // namespace

int capturemodule_cmautoconfig_explode(configuration *config)
{
    if (config == nullptr)
        return 0;
    const capturemodule_plugin *plugin = capturemodule_plugin_find("pfring");
    if (plugin == nullptr) {
        qxlog_send(QXLOG_ERROR, "Can not find 'pfring' plugin required for cmauto configuration\n");
        return 0;
    }
    for (int i = 0;; i++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, "cmauto", &count, i);
        if (tokens == nullptr)
            break;
        if (count < 2)
            continue;
        // The store may move its tokens while lines are added.
        const std::string interface = tokens[1];
        const char *ifc = interface.c_str();
        const std::string prefix = cut(string_printf("cmauto[%s]", ifc), 64);
        void *t = plugin->config_read ? plugin->config_read(prefix.c_str(), config) : nullptr;
        capturemodule *ct = capturemodule_config_cmauto_read(prefix.c_str(), "pfring", ifc, config);
        networkprocessor *nt = networkprocessor_config_cmauto_read(prefix.c_str(), config);
        policyprocessor *pt = policyprocessor_config_cmauto_read(prefix.c_str(), config);
        if (t != nullptr && capturemodule_pfring_calls.get_ifup(t) == 1)
            capturemodule_interface_up(ifc);
        int channels = capturemodule_pfring_calls.get_rx_queues(ifc);
        if (channels > 8)
            qxlog_send(QXLOG_ERROR,
                       "Warning: Interface %s is using %d RX Queues (Channels).   This is normally to many for "
                       "properly configured systems, Quorvex recommends 8 channels/queues maximum.\n",
                       ifc, channels);
        for (int n = 0; n < channels; n++) {
            int c = channels == 1 ? -1 : n;
            capturemodule_cmauto_explode(ct, ifc, c, config);
            if (plugin->cmauto_explode)
                plugin->cmauto_explode(t, ifc, c, config);
        }
        explode_processors(nt, pt, ifc, channels, config);
        free_templates(plugin, t, ct, nt, pt);
    }
    return 0;
}

int capturemodule_qxqueue_explode(configuration *config)
{
    if (config == nullptr)
        return 0;
    int enabled = 0;
    config_parse_boolean(config, "qxqueue_enabled", &enabled);
    if (!enabled)
        return 0;
    int queues = 1;
    config_parse_int(config, "qxqueue_queues", &queues);
    const capturemodule_plugin *plugin = capturemodule_plugin_find("qxqueue");
    if (plugin == nullptr) {
        qxlog_send(QXLOG_ERROR, "Can not find 'nfqueue' plugin required for QXQUEUE auto configuration\n");
        return 0;
    }
    void *t = plugin->config_read ? plugin->config_read("qxqueue", config) : nullptr;
    capturemodule *ct = capturemodule_config_cmauto_read("qxqueue", "qxqueue", "0", config);
    networkprocessor *nt = networkprocessor_config_cmauto_read("qxqueue", config);
    policyprocessor *pt = policyprocessor_config_cmauto_read("qxqueue", config);
    for (int i = 0; i < queues; i++) {
        capturemodule_cmauto_explode(ct, "0", i, config);
        if (plugin->cmauto_explode)
            plugin->cmauto_explode(t, "0", i, config);
    }
    explode_processors(nt, pt, "0", queues, config);
    free_templates(plugin, t, ct, nt, pt);
    return 0;
}
