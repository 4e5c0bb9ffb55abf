// Capture modules: the plug-in registry, the capture counters, and the interface and NUMA
// helpers that the plug-ins and bridges share.
#include "capturemodule.h"

#include <net/if.h>
#include <numa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <new>
#include <string>

#include "qxlog.h"

capturemodule_stats cmstats;

capturemodule_pfring_seam capturemodule_pfring_calls = {capturemodule_pfring_cmauto_get_ifup,
                                                        capturemodule_pfring_get_rx_queues};

namespace {

// Written only by the loading thread at start-up and shutdown.
std::map<std::string, const capturemodule_plugin *> *capturemodule_plugin_list = nullptr;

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
    char text[8];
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
