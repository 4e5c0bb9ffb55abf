// The module table of the daemon: every configuration module, in the one order that every load
// initializes them (and the reverse order that terminates them), registered with the module
// registry at the worker's start-up. Also the two settings-only modules "ipfque" and "device".
#pragma once

#include <stddef.h>
#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

// One row of the table. Rows without a dump or terminate leave them null.
typedef struct qxd_module_row {
    const char *name;
    int32_t (*config_initialize)(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
    char *(*config_dump)(configuration *config, QuorvexPolicy *policy);
    void (*config_terminate)(int32_t onshutdown, QuorvexPolicy *policy);
} qxd_module_row;

// The rows in registration order; *count receives their number.
const qxd_module_row *modules_table(size_t *count);

// Creates the registry and appends every row in order: 0, or 1 at the first failure (the
// registry is destroyed again).
int init_modules_load(void);
// Destroys the registry.
void init_modules_unload(void);

// Settings of the two settings-only modules, read on the first load only.
typedef struct ipfque_settings {
    int ipfque_enabled;              // 1
    int ipfque_threads;              // 128
    int ipfque_verbose;              // 1
    size_t ipfque_thread_stacksize;  // 2 MiB
} ipfque_settings;

typedef struct device_settings {
    char *ethernet_device;           // none; freed at shutdown
    size_t device_thread_stacksize;  // 2 MiB
} device_settings;

int32_t ipfque_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *ipfque_config_dump(configuration *config, QuorvexPolicy *policy);
void ipfque_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

int32_t device_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *device_config_dump(configuration *config, QuorvexPolicy *policy);
void device_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);
