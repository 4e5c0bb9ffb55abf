// Log graph loader (module "logmod5_dynamic_loader"): registers the graph's configuration macros
// and the real-time reporter node types with the graph back end, once per process, during the
// first configuration load and so before the graph is built. Owns nothing else.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

// ---- Module operations ----
// The first call registers the three macros, then the reporter types: 0, or 1 at the first
// failing registration. Later calls do nothing and return 0.
int32_t logmod5_dynamic_loader_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy,
                                                 void *db);
// None: the module has no settings.
char *logmod5_dynamic_loader_config_dump(configuration *config, QuorvexPolicy *policy);
void logmod5_dynamic_loader_config_terminate(int32_t onShutdown, QuorvexPolicy *policy);

// ---- Calls into the reporters ----
// Registers the seven reporter node types in order: 0, or -1 from the first failing one.
int qxd_lm5_reporter_nodes_register(void);

// Test seams: the reporter registration the loader calls (qxd_lm5_reporter_nodes_register
// unless replaced), and the once-per-process flag set back.
extern int (*logmod5_dynamic_loader_register_reporters)(void);
void logmod5_dynamic_loader_reset(void);
