// Placeholder rows of the module table: modules whose code is not in the daemon yet. Each keeps
// its name and its place in the load order with an initialize that does nothing, so that the
// order is fixed now. Building a module replaces its row in modules.cpp and deletes it here.
// Nothing may call or depend on these rows.
#include "modules.h"

namespace {

[[maybe_unused]] int32_t modules_pending_initialize(int32_t, configuration *, QuorvexPolicy *, void *)
{
    return 0;
}

}  // namespace

#define MODULES_PENDING_ROW(id, name) \
    extern const qxd_module_row modules_pending_##id = {name, modules_pending_initialize, nullptr, nullptr}
