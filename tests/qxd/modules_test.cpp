// The module table: its rows and their order, the registration, and the settings-only modules
// "ipfque" and "device".
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "modules.h"
#include "qxpolicy.h"

namespace {

// The load order; the DPDK build adds "dpdk" and moves the capture plug-ins and "policyprocessor"
// in front of it, right after "patterns".
std::vector<std::string> expected_order()
{
    std::vector<std::string> names = {
        "configmanager", "qxlog", "rdns", "webdb", "snmp_lib", "stats_qxd", "stats_uniqueip",
        "logmod5_dynamic_loader", "eventtype", "filterbypasslist", "auth", "read", "cachehelper", "lookup",
        "userlogin", "patterns",
#ifdef QX_WITH_DPDK
        "capturemodule_pcapfile", "capturemodule_pcaplive", "capturemodule_pfring", "capturemodule_nfqueue",
        "policyprocessor", "dpdk",
#endif
        "denypage", "group", "grouppolicy", "locallist", "timesegment", "usergroup", "disablelist",
        "searchkeywords", "categoryurllist", "systemlist", "bvnextlist", "bvntldlist", "categorymapping", "policy",
        "localnetworkdetection", "vantor", "kap", "actionlist", "safesearchlist", "embeddedlist", "suggestlist",
        "geoiplist", "protocollist", "protocolbvnlist", "iwflist", "clfdlist", "ctirulist", "preemptivelist",
        "masterlist", "auxlists", "ipv4ipv6prefix", "groupclient", "squid", "icapsvr", "logger", "qxlogger",
        "device", "soap", "ipfque",
#ifndef QX_WITH_DPDK
        "capturemodule_pcapfile", "capturemodule_pcaplive", "capturemodule_pfring", "capturemodule_nfqueue",
        "policyprocessor",
#endif
        "networkprocessor", "capturemodule", "zbounce", "request", "groupclient_update", "webdb_loadcheck",
    };
    return names;
}

// A store holding the given lines (no file, no persistent lines of other tests).
struct Store {
    configuration *conf = nullptr;
    explicit Store(const std::vector<std::string> &lines)
    {
        conf = config_configuration_create();
        for (const std::string &line : lines)
            config_configuration_add_line(conf, "%s", line.c_str());
    }
    ~Store() { config_configuration_free(conf); }
};

std::string take(char *text)
{
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

}  // namespace

TEST(ModuleTable, RowsInLoadOrder)
{
    size_t count = 0;
    const qxd_module_row *rows = modules_table(&count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; i++)
        names.push_back(rows[i].name);
    EXPECT_EQ(names, expected_order());
#ifdef QX_WITH_DPDK
    EXPECT_EQ(count, 67u);
#else
    EXPECT_EQ(count, 66u);
#endif
}

TEST(ModuleTable, EveryRowInitializesAndInitializeOnlyRowsHaveNothingElse)
{
    const char *const initialize_only[] = {"capturemodule_pcapfile", "capturemodule_pcaplive",
                                           "capturemodule_pfring",   "capturemodule_nfqueue",
                                           "groupclient_update",     "webdb_loadcheck"};
    size_t count = 0;
    const qxd_module_row *rows = modules_table(&count);
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_NE(rows[i].config_initialize, nullptr);
        for (const char *name : initialize_only) {
            if (std::string(name) == rows[i].name) {
                EXPECT_EQ(rows[i].config_dump, nullptr);
                EXPECT_EQ(rows[i].config_terminate, nullptr);
            }
        }
    }
}

TEST(ModuleTable, RowsWithSettingsAreRealModules)
{
    // The modules that own a dump block in every load.
    const char *const real[] = {"configmanager", "qxlog", "snmp_lib", "stats_qxd", "stats_uniqueip", "device", "ipfque"};
    size_t count = 0;
    const qxd_module_row *rows = modules_table(&count);
    for (const char *name : real) {
        SCOPED_TRACE(name);
        bool found = false;
        for (size_t i = 0; i < count; i++) {
            if (std::string(name) == rows[i].name) {
                found = true;
                EXPECT_NE(rows[i].config_dump, nullptr);
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST(ModuleTable, RegistersOnceAndUnloads)
{
    ASSERT_EQ(init_modules_load(), 0);
    // A second registration while the registry exists fails.
    EXPECT_EQ(init_modules_load(), 1);
    init_modules_unload();
    // After the unload the table registers again.
    EXPECT_EQ(init_modules_load(), 0);
    init_modules_unload();
}

TEST(ModuleTable, IpfqueAndDeviceReadSettingsOnlyAtStartup)
{
    struct Case {
        const char *name;
        std::vector<std::string> startup;
        std::vector<std::string> reload;
        std::string ipfque;
        std::string device;
    };
    const Case cases[] = {
        {"defaults", {}, {}, "ipfque_enabled 1\nipfque_threads 128\nipfque_thread_stacksize 2097152\nipfque_verbose 1\n",
         "device_thread_stacksize 2097152\n"},
        {"every key",
         {"ipfque_enabled off", "ipfque_threads 8", "ipfque_verbose 0", "ipfque_thread_stacksize 4096",
          "device_thread_stacksize 8192", "ethernet_device eth0"},
         {},
         "ipfque_enabled 0\nipfque_threads 8\nipfque_thread_stacksize 4096\nipfque_verbose 0\n",
         "ethernet_device eth0\ndevice_thread_stacksize 8192\n"},
        {"reload keeps the start-up values",
         {"ipfque_threads 8", "ethernet_device eth0"},
         {"ipfque_threads 99", "ethernet_device eth9", "thread_stacksize 1024"},
         "ipfque_enabled 1\nipfque_threads 8\nipfque_thread_stacksize 2097152\nipfque_verbose 1\n",
         "ethernet_device eth0\ndevice_thread_stacksize 2097152\n"},
        {"general stack size", {"thread_stacksize 65536"}, {},
         "ipfque_enabled 1\nipfque_threads 128\nipfque_thread_stacksize 65536\nipfque_verbose 1\n",
         "device_thread_stacksize 65536\n"},
        {"key without value keeps the default", {"ethernet_device", "ipfque_threads"}, {},
         "ipfque_enabled 1\nipfque_threads 128\nipfque_thread_stacksize 2097152\nipfque_verbose 1\n",
         "device_thread_stacksize 2097152\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Store first(c.startup);
            ASSERT_EQ(ipfque_config_initialize(1, first.conf, nullptr, nullptr), 0);
            ASSERT_EQ(device_config_initialize(1, first.conf, nullptr, nullptr), 0);
        }
        {
            Store second(c.reload);
            EXPECT_EQ(ipfque_config_initialize(0, second.conf, nullptr, nullptr), 0);
            EXPECT_EQ(device_config_initialize(0, second.conf, nullptr, nullptr), 0);
            // A reload's terminate of the old generation leaves the settings alone.
            ipfque_config_terminate(0, nullptr);
            device_config_terminate(0, nullptr);
            EXPECT_EQ(take(ipfque_config_dump(second.conf, nullptr)), c.ipfque);
            EXPECT_EQ(take(device_config_dump(second.conf, nullptr)), c.device);
        }
        ipfque_config_terminate(1, nullptr);
        device_config_terminate(1, nullptr);
        // After the shutdown the device is forgotten.
        Store empty({});
        EXPECT_EQ(take(device_config_dump(empty.conf, nullptr)).find("ethernet_device"), std::string::npos);
    }
}
