// Module "dpdk": the DPDK two-port bridge of the DPDK build. At start-up it brings up the EAL, the
// mbuf pool and two ports, and launches 14 tracking workers (port 0 -> port 1, decisions through
// policy processors) and one return worker (port 1 -> port 0); they poll until shutdown.
// This header carries no DPDK type, so the module table includes it without DPDK's flags.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct configuration;
struct QuorvexPolicy;

#define DPDK_DEFAULT_CORES "7FFFFFFF"  // lcores 0-30: the main lcore and the 15 workers
#define DPDK_EAL_ARGS_ENV "QXD_DPDK_EAL_ARGS"

int32_t dpdk_config_initialize(int32_t onstartup, configuration *store, QuorvexPolicy *policy, void *db);
char *dpdk_config_dump(configuration *store, QuorvexPolicy *policy);
void dpdk_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// The lcores a hexadecimal core mask enables, ascending (as the EAL reads "-c").
std::vector<unsigned> dpdk_mask_lcores(const char *mask);
// Why these enabled lcores cannot carry the bridge, as rte_exit is told, or "" when they can.
std::string dpdk_lcore_check(const std::vector<unsigned> &enabled);
// The EAL's arguments: "qxd" "-c" mask "-n" "8", then the blank-separated extra ones; an extra
// "--lcores" or "-l" replaces the core mask.
std::vector<std::string> dpdk_eal_arguments(const char *mask, const char *extra);

// Seams of the in-process tests; the daemon never sets them.
struct dpdk_test_hooks {
    unsigned mbufs = 0;              // pool size instead of the bridge's (0: the bridge's)
    const char *eal_args = nullptr;  // extra EAL arguments instead of the environment's
    int (*make_ports)() = nullptr;   // after the EAL and the pool, before the ports: makes them; 0 ok
};
void dpdk_set_test_hooks(const dpdk_test_hooks *hooks);
