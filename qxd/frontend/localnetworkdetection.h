// Module "localnetworkdetection": the configuration file's client-filter local networks, each
// with the mode that agents inside it get (profile processing, sign-on variant, allow). The list
// is built at start-up, read by every worker without a lock, and freed at shutdown; brand lists
// of the same form live with their policy generation (vantor.h).
#pragma once

#include <stdint.h>

#include <string>

#include "qxnet.h"

struct configuration;
struct QuorvexPolicy;
struct iphead;

#define LOCALNETWORKDETECTION_PROFILEMANAGER 0
#define LOCALNETWORKDETECTION_KAP 1
#define LOCALNETWORKDETECTION_ALLOW 2

// Results of localnetworkdetection_parse_network.
#define LOCALNETWORKDETECTION_ADDED 0
#define LOCALNETWORKDETECTION_INVALID_MODE 1
#define LOCALNETWORKDETECTION_ADD_FAILED 2

// One network of a list: a heap block freed with the list.
typedef struct localnetworkdetection_item {
    int32_t mode;
    char *network;  // as configured
} localnetworkdetection_item;

// The configuration file's networks, or null when none is configured.
extern iphead *localnetworkdetection_list;

int32_t localnetworkdetection_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                                void *db);
char *localnetworkdetection_config_dump(configuration *config, QuorvexPolicy *policy);
void localnetworkdetection_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Adds network with the named mode (case-insensitive) to *list, creating the list when *list is
// null. LOCALNETWORKDETECTION_ADDED, _INVALID_MODE (nothing created) or _ADD_FAILED (not an
// address or prefix, already present, no memory).
int localnetworkdetection_parse_network(const char *network, const char *mode, iphead **list);
// Mode of the best-matching network: the configuration file's list when it has networks, else
// brand_list; 0 when nothing matches.
int localnetworkdetection_is_local(iphead *brand_list, const qx_ipaddr *ip);
localnetworkdetection_item *localnetworkdetection_item_new(const char *network, int32_t mode);
// "profilemanager", "kap" or "allow"; -1 for any other name. And back.
int localnetworkdetection_mode_aton(const char *name);
const char *localnetworkdetection_mode_name(int32_t mode);
// A new list with the same networks and modes; null when list is null or memory fails.
iphead *localnetworkdetection_list_copy(iphead *list);
// Frees a list and its items; null is ignored.
void localnetworkdetection_list_free(iphead *list);
// Dump lines of a list, in walk order.
std::string localnetworkdetection_list_dump(iphead *list);
