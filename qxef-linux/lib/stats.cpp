// The statistics registry: a list under a readers-writer lock.
#include "stats.h"

#include <stdlib.h>
#include <string.h>

namespace {

qx_rwlock_t registry_lock = {PTHREAD_RWLOCK_INITIALIZER};
list_head registry = {&registry, &registry};

}  // namespace

// The list and its lock are ready from the start, so nothing is left to create.
void stats_init(void) {}

int stats_register(const char *name, qx_counter_t *variable)
{
    const size_t length = name != nullptr ? strlen(name) : 0;
    if (length == 0 || length > sizeof(stat_entry::name) - 1) {
        qxef_error("ERROR: WARNINGstats: Invalid length of statistic name");
        return -1;
    }
    auto *entry = static_cast<stat_entry *>(calloc(1, sizeof(stat_entry)));
    if (entry == nullptr)
        return -1;
    memcpy(entry->name, name, length + 1);
    entry->variable = variable;
    qx_rwlock_wrlock(&registry_lock);
    qx_list_add_tail(&entry->list, &registry);
    qx_rwlock_unlock(&registry_lock);
    return 0;
}

void stats_unregister(const qx_counter_t *variable)
{
    qx_rwlock_wrlock(&registry_lock);
    for (list_head *at = registry.next; at != &registry;) {
        list_head *next = at->next;
        stat_entry *entry = qx_list_entry(at, stat_entry, list);
        if (entry->variable == variable) {
            list_del(at);
            free(entry);
        }
        at = next;
    }
    qx_rwlock_unlock(&registry_lock);
}

void stats_iterate(QX_STATS_ITERATOR callback, void *userp)
{
    qx_rwlock_wrlock(&registry_lock);
    for (list_head *at = registry.next; at != &registry; at = at->next)
        callback(qx_list_entry(at, stat_entry, list), userp);
    qx_rwlock_unlock(&registry_lock);
}

void stats_exit(void)
{
    qx_rwlock_wrlock(&registry_lock);
    while (!list_empty(&registry)) {
        list_head *first = registry.next;
        list_del(first);
        free(qx_list_entry(first, stat_entry, list));
    }
    qx_rwlock_unlock(&registry_lock);
}
