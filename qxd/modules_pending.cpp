// Placeholder rows of the module table: modules whose code is not in the daemon yet. Each keeps
// its name and its place in the load order with an initialize that does nothing, so that the
// order is fixed now. Building a module replaces its row in modules.cpp and deletes it here.
// Nothing may call or depend on these rows.
#include "modules.h"

namespace {

int32_t modules_pending_initialize(int32_t, configuration *, QuorvexPolicy *, void *)
{
    return 0;
}

}  // namespace

#define MODULES_PENDING_ROW(id, name) \
    extern const qxd_module_row modules_pending_##id = {name, modules_pending_initialize, nullptr, nullptr}

#ifdef QX_WITH_DPDK
MODULES_PENDING_ROW(dpdk, "dpdk");
#endif
MODULES_PENDING_ROW(capturemodule_pfring, "capturemodule_pfring");
MODULES_PENDING_ROW(zbounce, "zbounce");

// ---- Placeholder real-time reporter node types ----
// The reporters are not built: the log graph loader registers no reporter type, so a graph that
// declares one (or splices them in with "lm5_snmp_macro") fails to build on undeclared names.
#include "logmod5_dynamic_loader.h"

int qxd_lm5_reporter_nodes_register(void) { return 0; }

// ---- Placeholder zero-copy send queues ----
// The zero-copy layer is not built: no "zc:" device opens, so its network processor fails.
#include "npheartbeat.h"

npzsend *npzsend_init(const char *) { return nullptr; }
int npzsend_send(npzsend *, const unsigned char *, int) { return -1; }
void npzsend_terminate(npzsend *) {}

// ---- Placeholder PF_RING layer of the capture auto-configuration ----
// No "pfring" plug-in registers yet, so the auto-configuration never reaches these.
#include "capturemodule.h"

int capturemodule_pfring_cmauto_get_ifup(void *) { return 0; }
int capturemodule_pfring_get_rx_queues(const char *) { return -1; }
