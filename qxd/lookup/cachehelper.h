// Cache helper: the "cachehelper" configuration module. Reads the category cache's settings on
// the start-up load, creates the cache, loads its file (at once or in its thread) and runs the
// dumper thread that writes the file at an interval and on request; at shutdown it stops the
// thread and destroys the cache, which writes the file one last time.
#pragma once

#include <cstddef>

#include "qxpolicy.h"

#define CACHEHELPER_DEFAULT_FILENAME "../var/lib/qxd/memcache.dat"
#define CACHEHELPER_DEFAULT_MAX_SIZE 300000000LL
#define CACHEHELPER_DEFAULT_DUMP_INTERVAL 86400

int32_t cachehelper_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db);
// Heap text (free()) of the six main settings.
char *cachehelper_config_dump(configuration *config, QuorvexPolicy *policy);
void cachehelper_config_terminate(int32_t onShutdown, QuorvexPolicy *policy);

// Asks the dumper thread for a write within about a second. 1 when a request is already
// pending, else 0.
int cachehelper_signal_dump(void);
