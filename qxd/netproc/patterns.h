// Module "patterns": the protocol pattern record of every policy generation, made of the
// protocol definition file and the protocols the administration server enables ("protocols_enabled").
// Owns the record of each policy object and the process-wide definition file name.
#pragma once

#include <stdint.h>

#include <map>

#include "protocols.h"

struct configuration;
struct QuorvexPolicy;

#define PATTERNS_DEFAULT_FILE "../etc/protocols/protocols.xml"
#define PATTERNS_ENABLED_API "protocols_enabled"

// The pattern record of one policy generation (policy->patterns).
struct qxdpatterns {
    protocols_table *table = nullptr;                 // owned
    std::map<int, protocols_item *> enabled_idtree;   // by ProtocolID; items belong to table
    char connect_enabled = 0;                         // row "connect.misc"
    char unknown_enabled = 0;                         // row "unknownproto.misc"
    char dns_enabled = 0;                             // row "dns.misc"
};

// Context of one "protocols_enabled" download.
struct qxdpatterns_config_load_data {
    int count_loaded;
    int count_total;
    qxdpatterns *patterns;
};

// ---- Module operations ----
int32_t patterns_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *patterns_config_dump(configuration *config, QuorvexPolicy *policy);
void patterns_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Builds policy->patterns from the definition file; 1 when no record could be built.
int patterns_new(QuorvexPolicy *policy);
void patterns_free(QuorvexPolicy *policy);

// The record of a file: the table read, the enabled set downloaded. None on failure (logged).
qxdpatterns *patterns_config_new(const char *file);
qxdpatterns *patterns_config_load(const char *file);
int patterns_config_load_callback(void *data, char **fields);
void patterns_config_free(qxdpatterns *patterns);

// 1 when the id is enabled, or when there is no record; else 0.
int patterns_protocol_enabled_protocolid(const qxdpatterns *patterns, int protocolid);

