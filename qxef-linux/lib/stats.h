// The process-wide statistics registry of the flow classification library: every counter by a
// print format of its name. Owners enter their counters and remove them before they go.
#pragma once

#include "user_fake.h"

struct stat_entry {
    list_head list;
    char name[128];  // a print format with one %u
    qx_counter_t *variable;
};

typedef void (*QX_STATS_ITERATOR)(stat_entry *entry, void *userp);

// Idempotent.
void stats_init(void);
// 0, or -1 for an empty name, one longer than 127 characters, or no memory.
int stats_register(const char *name, qx_counter_t *variable);
// Removes every entry of that counter.
void stats_unregister(const qx_counter_t *variable);
// In the order of registration.
void stats_iterate(QX_STATS_ITERATOR callback, void *userp);
void stats_exit(void);
