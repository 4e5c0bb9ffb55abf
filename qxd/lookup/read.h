// Category read plug-in: the category service or master database that the categorisation walk
// asks about a URL, and to which it hands keys it has changed. At most one plug-in is selected
// at a time (by the "read" module); with none selected both calls leave the key alone.
#pragma once

#include <stdint.h>

#include "policy.h"
#include "url.h"

#define READ_LOOKUP_FOUND 0
#define READ_LOOKUP_NOTFOUND 1
#define READ_LOOKUP_ERROR (-1)

// One plug-in. Either operation may be null. The table must outlive its selection.
typedef struct read_plugin {
    const char *name;
    // Puts the answer for the request's key into the key's categories and ttl (the plug-in
    // decides whether the answer replaces the key's categories or is added to them); a
    // READ_LOOKUP_* result.
    int (*lookup_url)(policy_request *request);
    // Hands over the key's URL, categories and ttl.
    int (*add_url)(URL *url);
} read_plugin;

// Selects `plugin` (null: none). Safe against concurrent lookups; the previous table must stay
// valid until no walk can still be using it.
void read_select_plugin(const read_plugin *plugin);
// The selected plug-in, or null.
const read_plugin *read_selected_plugin(void);

// The selected plug-in's lookup on the request, and its result; 0 with the key unchanged when no
// plug-in or no lookup operation is selected.
int read_lookup_url(policy_request *request);
// The selected plug-in's add of the key, and its result; 0 when there is none.
int read_add_url(URL *url);
