// The "pfring" capture plug-in: one packet ring per instance, received from on the capture
// thread without a copy, non-blocking while frames flow and blocking after an empty receive; the
// ring's statistics feed the capture counters once a second.
#include "capturemodule_pfring.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "config.h"
#include "libirq.h"
#include "networkprocessor.h"
#include "qxlog.h"
#include "qxtime.h"

namespace {

constexpr long long default_snaplen = 9000;
constexpr size_t prefix_size = 128;
constexpr size_t module_name_size = 64;

// The plug-in's own settings, in the order they are read and dumped.
void pfring_read_settings(capturemodule_pfring_config *cfg, const char *prefix, configuration *config)
{
    config_module_parse_string(config, prefix, "device", &cfg->device);
    config_module_parse_boolean(config, prefix, "device_set_irq", &cfg->device_set_irq);
    config_module_parse_string(config, prefix, "reflector_device", &cfg->reflector_device);
    config_module_parse_size(config, prefix, "snaplen", &cfg->snaplen);
    config_module_parse_boolean(config, prefix, "promisc", &cfg->promisc);
    int wait = cfg->wait.load();
    config_module_parse_boolean(config, prefix, "wait", &wait);
    cfg->wait = wait;
    config_module_parse_boolean(config, prefix, "ifup", &cfg->ifup);
    config_module_parse_boolean(config, prefix, "ifdown", &cfg->ifdown);
    config_module_parse_int(config, prefix, "watermark", &cfg->watermark);
    config_module_parse_msec(config, prefix, "pollwait", &cfg->pollwait);
}

// The interrupt's CPU set: "all CPUs" is every CPU.
void pfring_irq_cpus(const capturemodule_pfring_config *cfg, cpu_set_t *set)
{
    if (!cfg->cpuinfo.affinity_all) {
        *set = cfg->cpuinfo.affinity_set;
        return;
    }
    CPU_ZERO(set);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        CPU_SET(cpu, set);
}

void pfring_set_irq(const capturemodule_pfring_config *cfg)
{
    int irq = libirq_get_device(cfg->device);
    qxlog_send(QXLOG_DEBUG, "capturemodule: Found irq %d for device %s\n", irq, cfg->device);
    if (irq < 0)
        return;
    cpu_set_t set;
    pfring_irq_cpus(cfg, &set);
    libirq_set_irqmask(irq, &set);
}

}  // namespace

const capturemodule_plugin capturemodule_pfring_plugin = {
    "pfring",
    capturemodule_pfring_plugin_config_initialize,
    capturemodule_pfring_plugin_config_dump,
    capturemodule_pfring_plugin_config_terminate,
    capturemodule_pfring_plugin_capture_run,
    capturemodule_pfring_plugin_config_read,
    capturemodule_pfring_plugin_cmauto_explode,
    capturemodule_pfring_plugin_capture_breakloop,
};

int32_t capturemodule_pfring_plugin_register(int32_t onstartup, configuration *, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    return capturemodule_plugin_register(&capturemodule_pfring_plugin) == 0 ? 0 : -1;
}

void *capturemodule_pfring_plugin_config_read(const char *prefix, configuration *config)
{
    auto *cfg = new (std::nothrow) capturemodule_pfring_config;
    if (cfg == nullptr) {
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        return nullptr;
    }
    qxcpuinfo_init(&cfg->cpuinfo);
    char placement[prefix_size];
    snprintf(placement, sizeof(placement), "%s->", prefix);
    config_parse_cpuinfo(config, placement, &cfg->cpuinfo);
    config_module_parse_string(config, prefix, "irq_thread_affinity", &cfg->irq_thread_affinity);
    if (cfg->irq_thread_affinity != nullptr) {
        qxcpuinfo_init(&cfg->cpuinfo);
        snprintf(placement, sizeof(placement), "%s->irq_", prefix);
        config_parse_cpuinfo(config, placement, &cfg->cpuinfo);
    }
    pfring_read_settings(cfg, prefix, config);
    return cfg;
}

void *capturemodule_pfring_plugin_config_initialize(const char *name, configuration *config, networkprocessor *)
{
    char prefix[prefix_size];
    snprintf(prefix, sizeof(prefix), "capturemodule[%s]", name);
    auto *cfg = static_cast<capturemodule_pfring_config *>(capturemodule_pfring_plugin_config_read(prefix, config));
    if (cfg == nullptr)
        return nullptr;
    if (cfg->device == nullptr) {
        qxlog_send(QXLOG_ERROR, "Missing required configuration setting %s->device\n", prefix);
        capturemodule_pfring_plugin_config_terminate(cfg);
        return nullptr;
    }
    if (cfg->ifup)
        capturemodule_interface_up(cfg->device);
    uint32_t flags = qxpf::PF_RING_ZC_SYMMETRIC_RSS | (cfg->promisc ? qxpf::PF_RING_PROMISC : 0);
    uint32_t caplen = cfg->snaplen > 0 && cfg->snaplen <= UINT32_MAX ? static_cast<uint32_t>(cfg->snaplen) : 0;
    cfg->ring = qxpf::pfring_open(cfg->device, caplen, flags);
    if (cfg->ring == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not open pfring for device %s promisc %d snaplen %lld\n", cfg->device,
                   cfg->promisc, cfg->snaplen);
        capturemodule_pfring_plugin_config_terminate(cfg);
        return nullptr;
    }
    qxpf::pfring_set_application_name(cfg->ring, "qxd");
    qxpf::pfring_set_direction(cfg->ring, qxpf::rx_only_direction);
    qxpf::pfring_set_socket_mode(cfg->ring, qxpf::recv_only_mode);
    if (cfg->watermark > 0)
        qxpf::pfring_set_poll_watermark(cfg->ring, static_cast<uint16_t>(cfg->watermark > 0xffff ? 0xffff : cfg->watermark));
    if (cfg->pollwait > 0)
        qxpf::pfring_set_poll_duration(cfg->ring,
                                       static_cast<uint32_t>(cfg->pollwait > UINT32_MAX ? UINT32_MAX : cfg->pollwait));
    if (cfg->reflector_device != nullptr && qxpf::pfring_set_reflector_device(cfg->ring, cfg->reflector_device) < 0) {
        qxlog_send(QXLOG_ERROR, "Could not set reflector device to %s for device %s\n", cfg->reflector_device,
                   cfg->device);
        capturemodule_pfring_plugin_config_terminate(cfg);
        return nullptr;
    }
    return cfg;
}

char *capturemodule_pfring_plugin_config_dump(const char *name, void *instance)
{
    auto *cfg = static_cast<capturemodule_pfring_config *>(instance);
    if (cfg == nullptr || name == nullptr)
        return nullptr;
    char *text = nullptr;
    int n = asprintf(&text,
                     "capturemodule[%s]->device %s\ncapturemodule[%s]->device_set_irq %d\n"
                     "capturemodule[%s]->snaplen %lld\ncapturemodule[%s]->promisc %d\n"
                     "capturemodule[%s]->wait %d\ncapturemodule[%s]->ifup %d\ncapturemodule[%s]->ifdown %d\n"
                     "capturemodule[%s]->watermark %d\ncapturemodule[%s]->pollwait %lld ms\n",
                     name, cfg->device ? cfg->device : "", name, cfg->device_set_irq, name, cfg->snaplen, name,
                     cfg->promisc, name, cfg->wait.load(), name, cfg->ifup, name, cfg->ifdown, name, cfg->watermark,
                     name, cfg->pollwait);
    if (n < 0)
        return nullptr;
    std::string out = text;
    free(text);
    try {
        if (cfg->reflector_device != nullptr)
            out += std::string("capturemodule[") + name + "]->reflector_device " + cfg->reflector_device + "\n";
        if (cfg->irq_thread_affinity != nullptr)
            out += std::string("capturemodule[") + name + "]->irq_thread_affinity " + cfg->irq_thread_affinity + "\n";
    } catch (...) {
        return nullptr;
    }
    return strdup(out.c_str());
}

void capturemodule_pfring_plugin_config_terminate(void *instance)
{
    auto *cfg = static_cast<capturemodule_pfring_config *>(instance);
    if (cfg == nullptr)
        return;
    if (cfg->ring != nullptr)
        qxpf::pfring_close(cfg->ring);
    free(cfg->reflector_device);
    if (cfg->ifdown && cfg->device != nullptr)
        capturemodule_interface_down(cfg->device);
    free(cfg->device);
    free(cfg->irq_thread_affinity);
    delete cfg;
}

int capturemodule_pfring_plugin_capture_run(networkprocessor *np, void *instance, const std::atomic<int> *running)
{
    auto *cfg = static_cast<capturemodule_pfring_config *>(instance);
    if (cfg == nullptr || cfg->ring == nullptr)
        return -1;
    if (cfg->device_set_irq)
        pfring_set_irq(cfg);
    qxpf::pfring_enable_ring(cfg->ring);
    while (running->load() == 1) {
        unsigned char *frame = nullptr;
        if (qxpf::pfring_recv(cfg->ring, &frame, 0, &cfg->header, static_cast<uint8_t>(cfg->wait.load())) > 0) {
            cfg->wait = 0;
            networkprocessor_process_packet(np, NETWORKPROCESSOR_DATALAYER_ETHERNET, frame,
                                            static_cast<int>(cfg->header.caplen), nullptr, nullptr);
        } else {
            cfg->wait = 1;
        }
        capturemodule_pfring_stats(cfg);
    }
    return 0;
}

void capturemodule_pfring_stats(capturemodule_pfring_config *cfg)
{
    time_t now = current_time.load();
    if (cfg->stats_time == 0) {
        cfg->stats_time = now;
        cfg->stats_last = qxpf::pfring_stat{};
        return;
    }
    if (now == cfg->stats_time)
        return;
    if (qxpf::pfring_stats(cfg->ring, &cfg->stats_current) >= 0) {
        uint32_t received = static_cast<uint32_t>(cfg->stats_current.recv - cfg->stats_last.recv);
        uint32_t dropped = static_cast<uint32_t>(cfg->stats_current.drop - cfg->stats_last.drop);
        cfg->stats_last = cfg->stats_current;
        capturemodule_stats_add(received, dropped);
    }
    cfg->stats_time = now;
}

void capturemodule_pfring_plugin_capture_breakloop(void *instance)
{
    auto *cfg = static_cast<capturemodule_pfring_config *>(instance);
    if (cfg != nullptr && cfg->ring != nullptr)
        qxpf::pfring_breakloop(cfg->ring);
}

void capturemodule_pfring_plugin_cmauto_explode(void *templ, const char *interface, int channel,
                                                configuration *config)
{
    auto *t = static_cast<capturemodule_pfring_config *>(templ);
    if (t == nullptr || interface == nullptr)
        return;
    char m[module_name_size];
    if (channel < 0)
        snprintf(m, sizeof(m), "cmauto_%s_0", interface);
    else
        snprintf(m, sizeof(m), "cmauto_%s_%d", interface, channel);
    config_configuration_add_line(config, "capturemodule[%s]->type pfring", m);
    if (channel < 0)
        config_configuration_add_line(config, "capturemodule[%s]->device %s", m, interface);
    else
        config_configuration_add_line(config, "capturemodule[%s]->device %s@%d", m, interface, channel);
    if (t->snaplen != default_snaplen)
        config_configuration_add_line(config, "capturemodule[%s]->snaplen %lld", m, t->snaplen);
    if (t->promisc == 0)
        config_configuration_add_line(config, "capturemodule[%s]->promisc 0", m);
    if (t->wait.load() == 1)
        config_configuration_add_line(config, "capturemodule[%s]->wait 1", m);
    if (t->ifup == 0)
        config_configuration_add_line(config, "capturemodule[%s]->ifup 0", m);
    if (t->ifdown == 1)
        config_configuration_add_line(config, "capturemodule[%s]->ifdown 1", m);
    if (t->reflector_device != nullptr)
        config_configuration_add_line(config, "capturemodule[%s]->reflector_device %s", m, t->reflector_device);
    if (t->watermark != DEFAULT_WATERMARK)
        config_configuration_add_line(config, "capturemodule[%s]->watermark %d", m, t->watermark);
    if (t->pollwait != DEFAULT_POLLWAIT)
        config_configuration_add_line(config, "capturemodule[%s]->pollwait %lldms", m, t->pollwait);
}

int capturemodule_pfring_cmauto_get_ifup(void *templ)
{
    auto *t = static_cast<capturemodule_pfring_config *>(templ);
    return t != nullptr ? t->ifup : 0;
}

int capturemodule_pfring_get_rx_queues(const char *interface)
{
    qxpf::pfring *ring = qxpf::pfring_open(interface, default_snaplen, 0);
    if (ring == nullptr)
        return -1;
    int channels = qxpf::pfring_get_num_rx_channels(ring);
    qxpf::pfring_close(ring);
    return channels & 0xff;
}
