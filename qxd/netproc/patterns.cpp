// Module "patterns": reads the protocol definition file into every policy generation together
// with the set of protocols the administration server enables and the three switches for
// connect requests, unknown protocols and DNS; and loads them into the flow trackers of the
// workers, whose wrappers live here too.
#include "patterns.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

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

// The tracker being loaded, its set being built and the names of the protocols added to it.
// Held under the mutex for a whole load: network processors and bridges load one at a time.
struct nppatterns_loading {
    std::mutex mutex;
    qx_flow_tracker *tracker = nullptr;
    qx_pattern_instance *built = nullptr;
    std::vector<std::string> names;
};
nppatterns_loading loading;

// Every occurrence of from replaced by to.
void patterns_replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

const char nptracker_http_pattern[] = "^(GET|POST) +([^ \t\r\n]*) +HTTP/1\\.[01].*\r\nHost: *([^ \t\r\n]*)[ \t]*\r\n";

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

int patterns_load(QuorvexPolicy *policy, protocols_item_function fn)
{
    qxdpatterns *record = policy ? static_cast<qxdpatterns *>(policy->patterns) : nullptr;
    if (!record) {
        qxlog_send(QXLOG_ERROR, "%s:%u: failed to load patterns, no configuration loaded.\n", __func__, __LINE__);
        return 1;
    }
    if (protocols_iterator(record->table, fn, record) != 0) {
        qxlog_send(QXLOG_ERROR, "Error loading patterns, could not load all protocols into kernel\n");
        return 1;
    }
    // The whole new set at once, then the switches and detection rows it goes with.
    flow_tracker_pattern_commit(loading.tracker, loading.built);
    loading.built = nullptr;
    nppatterns_load_miscellaneous(record);
    for (const std::string &name : loading.names)
        flow_tracker_pde_enable(loading.tracker, name.c_str());
    qxlog_send(QXLOG_MESSAGE, "patterns have been successfully loaded\n");
    return 0;
}

int nppatterns_load(QuorvexPolicy *policy, qx_flow_tracker *tracker)
{
    if (!policy || !tracker)
        return 1;
    std::lock_guard<std::mutex> guard(loading.mutex);
    loading.tracker = tracker;
    loading.names.clear();
    loading.built = flow_tracker_pattern_build(tracker);
    int result = 1;
    if (!loading.built)
        qxlog_memory_error();
    else
        result = patterns_load(policy, nppatterns_load_callback);
    flow_tracker_pattern_abort(loading.built);
    loading.built = nullptr;
    loading.tracker = nullptr;
    loading.names.clear();
    return result;
}

// The new set replaces the old one whole (no moment without patterns), and a generation without
// record leaves the tracker's patterns, switches and rows as they are.
int nppatterns_reload(QuorvexPolicy *policy, qx_flow_tracker *tracker) { return nppatterns_load(policy, tracker); }

int nppatterns_load_callback(protocols_item *item, void *data)
{
    auto *record = static_cast<qxdpatterns *>(data);
    if (!item->ProtocolAliasName || !item->ProtocolRegex || !item->ProtocolArrayLayer3Name) {
        qxlog_send(QXLOG_ERROR, "%s:%u: protocol is invalid\n", __func__, __LINE__);
        return 0;
    }
    if (!patterns_protocol_enabled_protocolid(record, item->ProtocolID))
        return 0;
    int protocol;
    if (strcmp(item->ProtocolArrayLayer3Name, "tcp") == 0) {
        protocol = 6;
    } else if (strcmp(item->ProtocolArrayLayer3Name, "udp") == 0) {
        protocol = 17;
    } else {
        qxlog_send(QXLOG_ERROR, "%s:%u: can't convert protocol type(%s)\n", __func__, __LINE__,
                   item->ProtocolArrayLayer3Name);
        return 0;
    }
    try {
        std::string expression = item->ProtocolRegex;
        patterns_replace_all(expression, "\\\\x0D", "\r");
        patterns_replace_all(expression, "\\\\x0A", "\n");
        if (loading.built)
            pattern_add(loading.built, static_cast<unsigned>(item->ProtocolID), item->ProtocolAliasName, protocol,
                        expression.c_str());
        loading.names.emplace_back(item->ProtocolAliasName);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
    }
    return 0;
}

void nppatterns_load_miscellaneous(qxdpatterns *record)
{
    if (!record)
        return;
    flow_tracker_pattern_add_flag(loading.tracker, PROTO_FLAG_UNKNOWN, record->unknown_enabled);
    flow_tracker_pattern_add_flag(loading.tracker, PROTO_FLAG_CONNECT, record->connect_enabled);
    flow_tracker_pattern_add_flag(loading.tracker, PROTO_FLAG_DNS, record->dns_enabled);
}

nptracker_thread_data *nptracker_init(uint32_t max_capture_len, uint32_t hash_buckets, uint32_t max_hash_entries,
                                      uint32_t flags)
{
    auto *wrapper = static_cast<nptracker_thread_data *>(calloc(1, sizeof(nptracker_thread_data)));
    if (!wrapper) {
        qxlog_memory_error();
        return nullptr;
    }
    int size = 0;
    wrapper->preg = qx_regcomp(nptracker_http_pattern, &size);
    if (!wrapper->preg) {
        free(wrapper);
        return nullptr;
    }
    wrapper->tracker = flow_tracker_create(max_capture_len, 16, 0, hash_buckets, max_hash_entries, 0, flags);
    if (!wrapper->tracker) {
        free(wrapper->preg);
        free(wrapper);
        return nullptr;
    }
    return wrapper;
}

void nptracker_free(nptracker_thread_data *wrapper)
{
    if (!wrapper)
        return;
    flow_tracker_destroy(wrapper->tracker);
    free(wrapper->preg);
    free(wrapper);
}

flow_tracker_result nptracker_next_packet(nptracker_thread_data *wrapper, const pcap_pkthdr *header,
                                          const u_char *frame, pattern_protocol_info *classification)
{
    if (!wrapper)
        return TRACKER_ALLOW;
    return flow_tracker_track(wrapper->tracker, wrapper->preg, header, frame, classification, 0);
}

flow_tracker_result nptracker_policy(nptracker_thread_data *wrapper, const pcap_pkthdr *header, const u_char *frame,
                                     int denied)
{
    if (!wrapper)
        return TRACKER_ALLOW;
    return flow_tracker_policy(wrapper->tracker, header, frame, denied, 0);
}

int nptracker_nppatterns_load(QuorvexPolicy *policy, nptracker_thread_data *wrapper)
{
    return nppatterns_load(policy, wrapper ? wrapper->tracker : nullptr);
}

int nptracker_nppatterns_reload(QuorvexPolicy *policy, nptracker_thread_data *wrapper)
{
    return nppatterns_reload(policy, wrapper ? wrapper->tracker : nullptr);
}
