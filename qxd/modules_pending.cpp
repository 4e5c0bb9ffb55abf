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

MODULES_PENDING_ROW(logmod5_dynamic_loader, "logmod5_dynamic_loader");
MODULES_PENDING_ROW(policyprocessor, "policyprocessor");
#ifdef QX_WITH_DPDK
MODULES_PENDING_ROW(dpdk, "dpdk");
#endif
MODULES_PENDING_ROW(capturemodule_pcapfile, "capturemodule_pcapfile");
MODULES_PENDING_ROW(capturemodule_pcaplive, "capturemodule_pcaplive");
MODULES_PENDING_ROW(capturemodule_pfring, "capturemodule_pfring");
MODULES_PENDING_ROW(capturemodule_nfqueue, "capturemodule_nfqueue");
MODULES_PENDING_ROW(networkprocessor, "networkprocessor");
MODULES_PENDING_ROW(capturemodule, "capturemodule");
MODULES_PENDING_ROW(zbounce, "zbounce");

// ---- Placeholder listener handlers ----
// Operations the listener table points at for front-end protocols not built yet: the connection
// is accepted and its bytes are read, but nothing is ever answered (the buffer fills and the
// connection is closed, or it idles out). Building a protocol deletes its operations here.
#include "connection.h"

namespace {

int modules_pending_process(Connection *)
{
    return 2;
}

}  // namespace

void remoteadmin_open(Connection *, QuorvexPolicy *) {}
int remoteadmin_process(Connection *conn) { return modules_pending_process(conn); }

// ---- Placeholder zero-copy send queues ----
// The zero-copy layer is not built: no "zc:" device opens, so its network processor fails.
#include "npheartbeat.h"

npzsend *npzsend_init(const char *) { return nullptr; }
int npzsend_send(npzsend *, const unsigned char *, int) { return -1; }
void npzsend_terminate(npzsend *) {}
