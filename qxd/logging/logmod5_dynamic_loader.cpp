// Log graph loader: one registration pass per process, in the thread of the first
// configuration load.
#include "logmod5_dynamic_loader.h"

#include <atomic>

#include "lm5_macros.h"
#include "logger_logmod5.h"

int (*logmod5_dynamic_loader_register_reporters)(void) = qxd_lm5_reporter_nodes_register;

namespace {

std::atomic<int> logmod5_dynamic_loader_done{0};

// In expansion order: multi-writers first, so that a later macro can use what they generate.
const logger_logmod5_macrodecl_type kMacros[] = {
    {"lm5_multiwriter_macro", qxd_lm5_macros_multiwriter_expand},
    {"lm5_hash_macro", qxd_lm5_macros_hash_expand},
    {"lm5_snmp_macro", qxd_lm5_macros_all_snmp_expand},
};

}  // namespace

int32_t logmod5_dynamic_loader_config_initialize(int32_t, configuration *, QuorvexPolicy *, void *)
{
    if (logmod5_dynamic_loader_done.exchange(1) != 0)
        return 0;
    for (const logger_logmod5_macrodecl_type &macro : kMacros)
        if (logger_logmod5_register_macro(macro.macro_type, macro.expansion_func) != 0)
            return 1;
    return logmod5_dynamic_loader_register_reporters() != 0 ? 1 : 0;
}

char *logmod5_dynamic_loader_config_dump(configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void logmod5_dynamic_loader_config_terminate(int32_t, QuorvexPolicy *) {}

void logmod5_dynamic_loader_reset(void)
{
    logmod5_dynamic_loader_done.store(0);
}
