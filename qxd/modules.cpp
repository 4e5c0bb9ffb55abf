// The module table: every configuration module of the daemon in load order, registered with the
// module registry at the worker's start-up, and the settings-only modules "ipfque" and "device"
// whose start-up settings are kept and dumped but read by nobody else.
#include "modules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "actionlist.h"
#include "auth.h"
#include "auxlists.h"
#include "bvnextlist.h"
#include "bvntldlist.h"
#include "cachehelper.h"
#include "capturemodule.h"
#include "capturemodule_nfqueue.h"
#include "capturemodule_pfring.h"
#include "categorymapping.h"
#include "categoryurllist.h"
#include "clfdlist.h"
#include "config.h"
#include "configmanager.h"
#include "ctirulist.h"
#include "denypage.h"
#include "disablelist.h"
#ifdef QX_WITH_DPDK
#include "dpdk.h"
#endif
#include "embeddedlist.h"
#include "eventtype.h"
#include "filterbypasslist.h"
#include "geoiplist.h"
#include "group.h"
#include "groupclient_load.h"
#include "groupclient_module.h"
#include "grouppolicy.h"
#include "icapsvr.h"
#include "ipv4ipv6prefix.h"
#include "iwflist.h"
#include "kap.h"
#include "listmanager.h"
#include "locallist.h"
#include "localnetworkdetection.h"
#include "logger.h"
#include "logmod5_dynamic_loader.h"
#include "lookup.h"
#include "masterlist.h"
#include "networkprocessor.h"
#include "patterns.h"
#include "policyprocessor.h"
#include "policy_settings.h"
#include "preemptivelist.h"
#include "protocolbvnlist.h"
#include "protocollist.h"
#include "qxlog.h"
#include "qxlogger.h"
#include "qxpolicy.h"
#include "rdns.h"
#include "read.h"
#include "request.h"
#include "safesearchlist.h"
#include "searchkeywords.h"
#include "snmp_lib.h"
#include "soap.h"
#include "squid.h"
#include "stats_qxd.h"
#include "stats_uniqueip.h"
#include "suggestlist.h"
#include "systemlist.h"
#include "timesegment.h"
#include "usergroup.h"
#include "userlogin.h"
#include "vantor.h"
#include "webdb.h"
#include "zbounce.h"

// Placeholder rows (modules_pending.cpp).
#define MODULES_PENDING(id) extern const qxd_module_row modules_pending_##id

namespace {

#define MODULES_DEFAULT_STACKSIZE ((size_t)CONFIG_DEFAULT_PTHREAD_STACKSIZE)

// Only the thread that runs loads touches these (initialize and dump of one load, terminate at
// shutdown), one load at a time.
ipfque_settings ipfque_config = {1, 128, 1, MODULES_DEFAULT_STACKSIZE};
device_settings device_config = {nullptr, MODULES_DEFAULT_STACKSIZE};

#ifdef QX_WITH_DPDK
// In the DPDK build the policy processors start before the bridge, right after "patterns", and
// their start-up expands the capture auto-configuration, which looks the plug-ins up: the four
// capture plug-in rows move right after "patterns" too.
const qxd_module_row *modules_dpdk_order(const qxd_module_row *rows, size_t n)
{
    static const std::vector<qxd_module_row> ordered = [rows, n] {
        const char *const plugins[] = {"capturemodule_pcapfile", "capturemodule_pcaplive", "capturemodule_pfring",
                                       "capturemodule_nfqueue"};
        auto is_plugin = [&plugins](const qxd_module_row &row) {
            for (const char *name : plugins)
                if (strcmp(row.name, name) == 0)
                    return true;
            return false;
        };
        std::vector<qxd_module_row> out;
        for (size_t i = 0; i < n; i++) {
            if (is_plugin(rows[i]))
                continue;
            out.push_back(rows[i]);
            if (strcmp(rows[i].name, "patterns") == 0)
                for (size_t j = 0; j < n; j++)
                    if (is_plugin(rows[j]))
                        out.push_back(rows[j]);
        }
        return out;
    }();
    return ordered.data();
}
#endif

// The order is the daemon's dependency order: settings and logs first, then services, policy
// data, lists, front-ends, the packet path, and the listeners once everything else is loaded.
const qxd_module_row *modules_rows(size_t *count)
{
    static const qxd_module_row rows[] = {
        {"configmanager", configmanager_config_initialize, configmanager_config_dump, configmanager_config_terminate},
        {"qxlog", qxlog_config_initialize, qxlog_config_dump, qxlog_config_terminate},
        {"rdns", rdns_config_initialize, rdns_config_dump, rdns_config_terminate},
        {"webdb", webdb_config_initialize, webdb_config_dump, webdb_config_terminate},
        {"snmp_lib", snmp_lib_config_initialize, snmp_lib_config_dump, snmp_lib_config_terminate},
        {"stats_qxd", stats_qxd_config_initialize, stats_qxd_config_dump, stats_qxd_config_terminate},
        {"stats_uniqueip", stats_uniqueip_config_initialize, stats_uniqueip_config_dump, stats_uniqueip_config_terminate},
        {"logmod5_dynamic_loader", logmod5_dynamic_loader_config_initialize, logmod5_dynamic_loader_config_dump,
         logmod5_dynamic_loader_config_terminate},
        {"eventtype", eventtype_config_initialize, eventtype_config_dump, eventtype_config_terminate},
        {"filterbypasslist", filterbypasslist_config_initialize, filterbypasslist_config_dump, filterbypasslist_config_terminate},
        {"auth", auth_config_initialize, auth_config_dump, auth_config_terminate},
        {"read", read_config_initialize, read_config_dump, read_config_terminate},
        {"cachehelper", cachehelper_config_initialize, cachehelper_config_dump, cachehelper_config_terminate},
        {"lookup", lookup_config_initialize, lookup_config_dump, lookup_config_terminate},
        {"userlogin", userlogin_config_initialize, userlogin_config_dump, userlogin_config_terminate},
        {"patterns", patterns_config_initialize, patterns_config_dump, patterns_config_terminate},
#ifdef QX_WITH_DPDK
        {"policyprocessor", policyprocessor_config_initialize, policyprocessor_config_dump, policyprocessor_config_terminate},
        {"dpdk", dpdk_config_initialize, dpdk_config_dump, dpdk_config_terminate},
#endif
        {"denypage", denypage_config_initialize, denypage_config_dump, denypage_config_terminate},
        {"group", group_config_initialize, group_config_dump, group_config_terminate},
        {"grouppolicy", grouppolicy_config_initialize, grouppolicy_config_dump, grouppolicy_config_terminate},
        {"locallist", locallist_config_initialize, locallist_config_dump, locallist_config_terminate},
        {"timesegment", timesegment_config_initialize, timesegment_config_dump, timesegment_config_terminate},
        {"usergroup", usergroup_config_initialize, usergroup_config_dump, usergroup_config_terminate},
        {"disablelist", disablelist_config_initialize, disablelist_config_dump, disablelist_config_terminate},
        {"searchkeywords", searchkeywords_config_initialize, searchkeywords_config_dump, searchkeywords_config_terminate},
        {"categoryurllist", categoryurllist_config_initialize, categoryurllist_config_dump, categoryurllist_config_terminate},
        {"systemlist", systemlist_config_initialize, systemlist_config_dump, systemlist_config_terminate},
        {"bvnextlist", bvnextlist_config_initialize, bvnextlist_config_dump, bvnextlist_config_terminate},
        {"bvntldlist", bvntldlist_config_initialize, bvntldlist_config_dump, bvntldlist_config_terminate},
        {"categorymapping", categorymapping_config_initialize, categorymapping_config_dump, categorymapping_config_terminate},
        {"policy", policy_config_initialize, policy_config_dump, policy_config_terminate},
        {"localnetworkdetection", localnetworkdetection_config_initialize, localnetworkdetection_config_dump, localnetworkdetection_config_terminate},
        {"vantor", vantor_config_initialize, vantor_config_dump, vantor_config_terminate},
        {"kap", kap_config_initialize, kap_config_dump, kap_config_terminate},
        {"actionlist", actionlist_config_initialize, actionlist_config_dump, actionlist_config_terminate},
        {"safesearchlist", safesearchlist_config_initialize, safesearchlist_config_dump, safesearchlist_config_terminate},
        {"embeddedlist", embeddedlist_config_initialize, embeddedlist_config_dump, embeddedlist_config_terminate},
        {"suggestlist", suggestlist_config_initialize, suggestlist_config_dump, suggestlist_config_terminate},
        {"geoiplist", geoiplist_config_initialize, geoiplist_config_dump, geoiplist_config_terminate},
        {"protocollist", protocollist_config_initialize, protocollist_config_dump, protocollist_config_terminate},
        {"protocolbvnlist", protocolbvnlist_config_initialize, protocolbvnlist_config_dump, protocolbvnlist_config_terminate},
        {"iwflist", iwflist_config_initialize, iwflist_config_dump, iwflist_config_terminate},
        {"clfdlist", clfdlist_config_initialize, clfdlist_config_dump, clfdlist_config_terminate},
        {"ctirulist", ctirulist_config_initialize, ctirulist_config_dump, ctirulist_config_terminate},
        {"preemptivelist", preemptivelist_config_initialize, preemptivelist_config_dump, preemptivelist_config_terminate},
        {"masterlist", masterlist_config_initialize, masterlist_config_dump, masterlist_config_terminate},
        {"auxlists", auxlists_config_initialize, auxlists_config_dump, auxlists_config_terminate},
        {"ipv4ipv6prefix", ipv4ipv6prefix_config_initialize, nullptr, ipv4ipv6prefix_config_terminate},
        {"groupclient", groupclient_module_config_initialize, groupclient_module_config_dump,
         groupclient_module_config_terminate},
        {"squid", squid_config_initialize, squid_config_dump, squid_config_terminate},
        {"icapsvr", icapsvr_config_initialize, icapsvr_config_dump, icapsvr_config_terminate},
        {"logger", logger_config_initialize, logger_config_dump, logger_config_terminate},
        {"qxlogger", qxlogger_config_initialize, qxlogger_config_dump, qxlogger_config_terminate},
        {"device", device_config_initialize, device_config_dump, device_config_terminate},
        {"soap", soap_config_initialize, soap_config_dump, soap_config_terminate},
        {"ipfque", ipfque_config_initialize, ipfque_config_dump, ipfque_config_terminate},
        {"capturemodule_pcapfile", capturemodule_pcapfile_plugin_register, nullptr, nullptr},
        {"capturemodule_pcaplive", capturemodule_pcaplive_plugin_register, nullptr, nullptr},
        {"capturemodule_pfring", capturemodule_pfring_plugin_register, nullptr, nullptr},
        {"capturemodule_nfqueue", capturemodule_nfqueue_plugin_register, nullptr, nullptr},
#ifndef QX_WITH_DPDK
        // Without the DPDK bridge the policy processors come right before the network processors.
        {"policyprocessor", policyprocessor_config_initialize, policyprocessor_config_dump, policyprocessor_config_terminate},
#endif
        {"networkprocessor", networkprocessor_config_initialize, networkprocessor_config_dump,
         networkprocessor_config_terminate},
        {"capturemodule", capturemodule_config_initialize, capturemodule_config_dump, capturemodule_config_terminate},
        {"zbounce", zbounce_config_initialize, zbounce_config_dump, zbounce_config_terminate},
        {"request", request_config_initialize, request_config_dump, request_config_terminate},
        {"groupclient_update", groupclient_module_config_initialize_final_update, nullptr, nullptr},
        {"webdb_loadcheck", webdb_config_initialize_load_check, nullptr, nullptr},
    };
    *count = sizeof(rows) / sizeof(rows[0]);
#ifdef QX_WITH_DPDK
    return modules_dpdk_order(rows, *count);
#else
    return rows;
#endif
}

}  // namespace

const qxd_module_row *modules_table(size_t *count)
{
    size_t n = 0;
    const qxd_module_row *rows = modules_rows(&n);
    if (count)
        *count = n;
    return rows;
}

int init_modules_load(void)
{
    if (qxpolicy_module_init() != 0)
        return 1;
    // Lists loaded before "auxlists" ("systemlist", "locallist", "suggestlist") already need their
    // list references resolved as entries are added.
    listmanager_set_add_action_callback(auxlists_add_list);
    size_t count = 0;
    const qxd_module_row *rows = modules_rows(&count);
    for (size_t i = 0; i < count; i++) {
        if (qxpolicy_module_append(rows[i].name, rows[i].config_initialize, rows[i].config_dump,
                                   rows[i].config_terminate) != 0) {
            qxpolicy_module_terminate();
            return 1;
        }
    }
    return 0;
}

void init_modules_unload(void)
{
    qxpolicy_module_terminate();
}

// ---- ipfque ----

int32_t ipfque_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    ipfque_config = ipfque_settings{1, 128, 1, MODULES_DEFAULT_STACKSIZE};
    config_parse_boolean(config, "ipfque_enabled", &ipfque_config.ipfque_enabled);
    config_parse_int(config, "ipfque_threads", &ipfque_config.ipfque_threads);
    config_parse_int(config, "ipfque_verbose", &ipfque_config.ipfque_verbose);
    config_parse_thread_stacksize(config, "ipfque", &ipfque_config.ipfque_thread_stacksize);
    return 0;
}

char *ipfque_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    if (asprintf(&out, "ipfque_enabled %d\nipfque_threads %d\nipfque_thread_stacksize %zu\nipfque_verbose %d\n",
                 ipfque_config.ipfque_enabled, ipfque_config.ipfque_threads, ipfque_config.ipfque_thread_stacksize,
                 ipfque_config.ipfque_verbose) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void ipfque_config_terminate(int32_t, QuorvexPolicy *)
{
}

// ---- device ----

int32_t device_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    free(device_config.ethernet_device);
    device_config = device_settings{nullptr, MODULES_DEFAULT_STACKSIZE};
    config_parse_thread_stacksize(config, "device", &device_config.device_thread_stacksize);
    config_parse_string(config, "ethernet_device", &device_config.ethernet_device);
    return 0;
}

char *device_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    int rc;
    if (device_config.ethernet_device)
        rc = asprintf(&out, "ethernet_device %s\ndevice_thread_stacksize %zu\n", device_config.ethernet_device,
                      device_config.device_thread_stacksize);
    else
        rc = asprintf(&out, "device_thread_stacksize %zu\n", device_config.device_thread_stacksize);
    if (rc < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void device_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown)
        return;
    free(device_config.ethernet_device);
    device_config.ethernet_device = nullptr;
}
