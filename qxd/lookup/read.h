// Category read plug-in (module "read"): the category service client or master database that the
// categorisation walk asks about a URL, and to which it hands keys it has changed. The plug-in is
// chosen by read_protocol at start-up; the module also reads this installation's identifier.
#pragma once

#include <stdint.h>

#include "policy.h"
#include "url.h"

struct configuration;
struct QuorvexPolicy;

#define READ_LOOKUP_FOUND 0
#define READ_LOOKUP_NOTFOUND 1
#define READ_LOOKUP_ERROR (-1)

#define READ_PLUGIN_MDB 100
#define READ_PLUGIN_101 101
#define READ_PLUGIN_102 102
#define READ_PLUGIN_103 103
#define READ_PLUGIN_104 104

#define READPLUGIN_OKAY 0
#define READPLUGIN_ERROR 1
#define READPLUGIN_FATAL_ERROR (-1)

// One plug-in, a static table never freed. Any operation may be null.
typedef struct read_plugin {
    int read_plugin_type;
    int32_t (*config_initialize)(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
    char *(*config_dump)(configuration *config, QuorvexPolicy *policy);
    void (*config_terminate)(int32_t onshutdown, QuorvexPolicy *policy);
    // Puts the answer for the request's key into the key's categories and ttl; a
    // READ_LOOKUP_* result (callers look only at the key).
    int (*lookup_url)(policy_request *request, int read_plugin_type);
    // Stores the key's URL, categories and ttl; 0 on success.
    int (*add_url)(URL *url);
} read_plugin;

// The four plug-ins (the name-service clients in readbvn.cpp).
extern const read_plugin readbvn_plugin;
extern const read_plugin readbvn103_plugin;
extern const read_plugin readbvn104_plugin;
extern const read_plugin readmdb_plugin;

// ---- Module operations ----
// At start-up selects the plug-in by read_protocol ("bvn102", "bvn103", "bvn104", "mdb", any case;
// bvn104 when absent; another value fails with -1) and reads installation_id; on every load
// forwards to the plug-in's initialise.
int32_t read_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *read_config_dump(configuration *config, QuorvexPolicy *policy);
void read_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Selects `plugin` (null: none) without running any of its operations (tests). The previous
// table must stay valid until no walk can still be using it.
void read_select_plugin(const read_plugin *plugin);
// The selected plug-in, or null.
const read_plugin *read_selected_plugin(void);
// Terminates the selected plug-in (onshutdown 1) under the policy read lock, then selects
// `plugin` without initialising it. 0, or -1 when the lock cannot be taken.
int read_set_plugin(const read_plugin *plugin);

// The selected plug-in's lookup on the request, and its result; 0 with the key unchanged when no
// plug-in or no lookup operation is selected.
int read_lookup_url(policy_request *request);
// The selected plug-in's add of the key, and its result; 0 when there is none.
int read_add_url(URL *url);
