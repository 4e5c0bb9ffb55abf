// Module "patterns": reads the protocol definition file into every policy generation together
// with the set of protocols the administration server enables and the three switches for
// connect requests, unknown protocols and DNS.
#include "patterns.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "config.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "webdb.h"

namespace {

// Read at start-up only; used by the configuration thread alone.
char *patterns_file = nullptr;

// Rows that set a switch instead of enabling a protocol.
struct patterns_switch_row {
    const char *alias;
    char qxdpatterns::*flag;
};

const patterns_switch_row patterns_switch_rows[] = {
    {"connect.misc", &qxdpatterns::connect_enabled},
    {"unknownproto.misc", &qxdpatterns::unknown_enabled},
    {"dns.misc", &qxdpatterns::dns_enabled},
};

}  // namespace

int32_t patterns_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        free(patterns_file);
        patterns_file = nullptr;
        if (config_parse_string(config, "patterns_file", &patterns_file) != 0 || !patterns_file) {
            patterns_file = strdup(PATTERNS_DEFAULT_FILE);
            if (!patterns_file) {
                qxlog_memory_error();
                return 1;
            }
        }
    }
    // A generation without a record still loads; its users report the missing record.
    if (policy)
        patterns_new(policy);
    return 0;
}

char *patterns_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    if (asprintf(&out, "%s%s%s", patterns_file ? "patterns_file " : "", patterns_file ? patterns_file : "",
                 patterns_file ? "\n" : "") < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void patterns_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy)
        patterns_free(policy);
    if (onshutdown) {
        free(patterns_file);
        patterns_file = nullptr;
    }
}

int patterns_new(QuorvexPolicy *policy)
{
    if (!policy)
        return 1;
    patterns_free(policy);
    qxdpatterns *patterns = patterns_config_load(patterns_file ? patterns_file : PATTERNS_DEFAULT_FILE);
    policy->patterns = patterns;
    return patterns ? 0 : 1;
}

void patterns_free(QuorvexPolicy *policy)
{
    if (!policy)
        return;
    patterns_config_free(static_cast<qxdpatterns *>(policy->patterns));
    policy->patterns = nullptr;
}

qxdpatterns *patterns_config_new(const char *file)
{
    qxdpatterns *patterns = new (std::nothrow) qxdpatterns;
    if (patterns)
        patterns->table = file ? protocols_init(file) : nullptr;
    if (!patterns || !patterns->table) {
        delete patterns;
        qxlog_send(QXLOG_ERROR, "%s:%u: failed to allocate the pattern structure\n", __func__, __LINE__);
        return nullptr;
    }
    return patterns;
}

qxdpatterns *patterns_config_load(const char *file)
{
    qxdpatterns *patterns = patterns_config_new(file);
    if (!patterns)
        return nullptr;
    qxlog_send(QXLOG_MESSAGE, "Loading protocol pattern config\n");
    qxdpatterns_config_load_data data{0, 0, patterns};
    libwebdb_object *obj = webdb_open_api(PATTERNS_ENABLED_API, patterns_config_load_callback, &data);
    if (!obj) {
        qxlog_send(QXLOG_ERROR, "%s:%u: failed to init webdb\n", __func__, __LINE__);
        patterns_config_free(patterns);
        return nullptr;
    }
    if (webdb_download(obj) != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "%s:%u: failed to load protocol patterns from webdb, %s\n", __func__, __LINE__,
                   error ? error : "");
        libwebdb_free(obj);
        patterns_config_free(patterns);
        return nullptr;
    }
    libwebdb_free(obj);
    qxlog_send(QXLOG_MESSAGE, "Loaded %d of %d protocol patterns\n", data.count_loaded, data.count_total);
    return patterns;
}

int patterns_config_load_callback(void *data, char **fields)
{
    auto *load = static_cast<qxdpatterns_config_load_data *>(data);
    load->count_total++;
    if (!fields || !fields[0] || !fields[0][0] || !fields[1] || !fields[1][0])
        return 0;
    qxdpatterns *patterns = load->patterns;
    for (const patterns_switch_row &row : patterns_switch_rows) {
        if (strcmp(fields[0], row.alias) == 0) {
            patterns->*row.flag = 1;
            return 0;
        }
    }
    protocols_layer3 *layer3 = protocols_layer3_lookupid(patterns->table, fields[1]);
    if (!layer3) {
        qxlog_send(QXLOG_ERROR, "%s:%u: unknown layer3 protocol %s for pattern %s\n", __func__, __LINE__, fields[1],
                   fields[0]);
        return 0;
    }
    protocols_item *item = protocols_lookup_protocolaliasname(patterns->table, layer3->id, fields[0]);
    if (!item)
        return 0;
    try {
        patterns->enabled_idtree.emplace(item->ProtocolID, item);
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "failed to add pattern %s to the tree with id %d\n", item->ProtocolName,
                   item->ProtocolID);
        return -1;
    }
    load->count_loaded++;
    return 0;
}

void patterns_config_free(qxdpatterns *patterns)
{
    if (!patterns)
        return;
    protocols_free(patterns->table);
    delete patterns;
}

int patterns_protocol_enabled_protocolid(const qxdpatterns *patterns, int protocolid)
{
    if (!patterns)
        return 1;
    return patterns->enabled_idtree.count(protocolid) != 0 ? 1 : 0;
}
