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

MODULES_PENDING_ROW(rdns, "rdns");
MODULES_PENDING_ROW(webdb, "webdb");
MODULES_PENDING_ROW(logmod5_dynamic_loader, "logmod5_dynamic_loader");
MODULES_PENDING_ROW(eventtype, "eventtype");
MODULES_PENDING_ROW(filterbypasslist, "filterbypasslist");
MODULES_PENDING_ROW(auth, "auth");
MODULES_PENDING_ROW(read, "read");
MODULES_PENDING_ROW(lookup, "lookup");
MODULES_PENDING_ROW(userlogin, "userlogin");
MODULES_PENDING_ROW(patterns, "patterns");
MODULES_PENDING_ROW(policyprocessor, "policyprocessor");
#ifdef QX_WITH_DPDK
MODULES_PENDING_ROW(dpdk, "dpdk");
#endif
MODULES_PENDING_ROW(denypage, "denypage");
MODULES_PENDING_ROW(group, "group");
MODULES_PENDING_ROW(grouppolicy, "grouppolicy");
MODULES_PENDING_ROW(locallist, "locallist");
MODULES_PENDING_ROW(timesegment, "timesegment");
MODULES_PENDING_ROW(usergroup, "usergroup");
MODULES_PENDING_ROW(disablelist, "disablelist");
MODULES_PENDING_ROW(searchkeywords, "searchkeywords");
MODULES_PENDING_ROW(categoryurllist, "categoryurllist");
MODULES_PENDING_ROW(systemlist, "systemlist");
MODULES_PENDING_ROW(bvnextlist, "bvnextlist");
MODULES_PENDING_ROW(bvntldlist, "bvntldlist");
MODULES_PENDING_ROW(categorymapping, "categorymapping");
MODULES_PENDING_ROW(policy, "policy");
MODULES_PENDING_ROW(localnetworkdetection, "localnetworkdetection");
MODULES_PENDING_ROW(vantor, "vantor");
MODULES_PENDING_ROW(kap, "kap");
MODULES_PENDING_ROW(actionlist, "actionlist");
MODULES_PENDING_ROW(safesearchlist, "safesearchlist");
MODULES_PENDING_ROW(embeddedlist, "embeddedlist");
MODULES_PENDING_ROW(suggestlist, "suggestlist");
MODULES_PENDING_ROW(geoiplist, "geoiplist");
MODULES_PENDING_ROW(protocollist, "protocollist");
MODULES_PENDING_ROW(protocolbvnlist, "protocolbvnlist");
MODULES_PENDING_ROW(iwflist, "iwflist");
MODULES_PENDING_ROW(clfdlist, "clfdlist");
MODULES_PENDING_ROW(ctirulist, "ctirulist");
MODULES_PENDING_ROW(preemptivelist, "preemptivelist");
MODULES_PENDING_ROW(masterlist, "masterlist");
MODULES_PENDING_ROW(auxlists, "auxlists");
MODULES_PENDING_ROW(ipv4ipv6prefix, "ipv4ipv6prefix");
MODULES_PENDING_ROW(groupclient, "groupclient");
MODULES_PENDING_ROW(squid, "squid");
MODULES_PENDING_ROW(icapsvr, "icapsvr");
MODULES_PENDING_ROW(logger, "logger");
MODULES_PENDING_ROW(qxlogger, "qxlogger");
MODULES_PENDING_ROW(soap, "soap");
MODULES_PENDING_ROW(capturemodule_pcapfile, "capturemodule_pcapfile");
MODULES_PENDING_ROW(capturemodule_pcaplive, "capturemodule_pcaplive");
MODULES_PENDING_ROW(capturemodule_pfring, "capturemodule_pfring");
MODULES_PENDING_ROW(capturemodule_nfqueue, "capturemodule_nfqueue");
MODULES_PENDING_ROW(networkprocessor, "networkprocessor");
MODULES_PENDING_ROW(capturemodule, "capturemodule");
MODULES_PENDING_ROW(zbounce, "zbounce");
MODULES_PENDING_ROW(request, "request");
MODULES_PENDING_ROW(groupclient_update, "groupclient_update");
MODULES_PENDING_ROW(webdb_loadcheck, "webdb_loadcheck");
