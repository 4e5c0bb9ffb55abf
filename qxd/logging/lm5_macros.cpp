// The log graph's configuration macros. Expansion runs in the loading thread (the main thread at
// start-up, the configuration-manager thread on reload) and only reads the running graph's node
// names; everything it makes is configuration lines.
#include "lm5_macros.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "group.h"
#include "http_method.h"
#include "mdburl.h"
#include "policy.h"
#include "qxlog.h"

const char *const qxd_lm5_disk_writer_settings[] = {
    "disabled",      "max_disk_usage_size", "max_file_size", "max_file_count", "max_file_time_range", "max_file_age",
    "flush_interval_sec", "max_time_gap", "logfile_type", "stderr_allowed", "logger_fields",   "ip_type",
};
const size_t qxd_lm5_disk_writer_settings_count =
    sizeof(qxd_lm5_disk_writer_settings) / sizeof(qxd_lm5_disk_writer_settings[0]);

namespace {

const char kConnect[] = "logger_logmod5_connect";
const int kMaxHashSize = 1073741824;

// A heap text made like printf, or none.
char *make_text_v(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
char *make_text_v(const char *format, va_list ap)
{
    char *text = nullptr;
    return vasprintf(&text, format, ap) < 0 ? nullptr : text;
}

char *make_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *make_text(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = make_text_v(format, ap);
    va_end(ap);
    return text;
}

struct heap_text {
    char *text;
    explicit heap_text(char *t) : text(t) {}
    ~heap_text() { free(text); }
    heap_text(const heap_text &) = delete;
    heap_text &operator=(const heap_text &) = delete;
};

// ---- Hash macro ----

enum hash_name_kind { HASH_NAME_STRING, HASH_NAME_IP, HASH_NAME_FIXED };

struct hash_type_row {
    const char *hash_type;
    const char *declaration;
    hash_name_kind naming;
};

const hash_type_row kHashTypes[] = {
    {"group", "lm5_group_hash", HASH_NAME_STRING},   {"ip", "lm5_ip_hash", HASH_NAME_IP},
    {"username", "lm5_username_hash", HASH_NAME_STRING}, {"denied", "lm5_denied_hash", HASH_NAME_FIXED},
    {"url", "lm5_url_hash", HASH_NAME_FIXED},        {"type", "lm5_type_hash", HASH_NAME_FIXED},
};

char *hash_name(configuration *config, const char *macro, const hash_type_row &row)
{
    switch (row.naming) {
    case HASH_NAME_STRING:
        return qxd_lm5_macros_make_string_hash_name(config, macro, row.hash_type);
    case HASH_NAME_IP: {
        int mask = 0;
        if (config_module_parse_int(config, macro, "mask_size", &mask) == 0)
            return make_text("%s%d", row.hash_type, mask);
        return strdup(row.hash_type);
    }
    case HASH_NAME_FIXED:
        break;
    }
    return strdup(row.hash_type);
}

// ---- Multi-writer macro ----

typedef void (*name_collector)(QuorvexPolicy *policy, std::vector<std::string> *names);

// Names in order of first appearance, each once.
struct name_list {
    std::vector<std::string> names;
    std::set<std::string> seen;
    bool failed = false;
    void add(const char *name)
    {
        if (name == nullptr || failed)
            return;
        try {
            if (seen.insert(name).second)
                names.push_back(name);
        } catch (const std::bad_alloc &) {
            failed = true;
        }
    }
};

void collect_groups(QuorvexPolicy *policy, name_list *list)
{
    group_traverse(
        policy, [](POLICY_GP *group, void *arg) { static_cast<name_list *>(arg)->add(group->groupname); }, list);
}

void collect_tags(QuorvexPolicy *policy, name_list *list)
{
    group_traverse(
        policy, [](POLICY_GP *group, void *arg) { static_cast<name_list *>(arg)->add(group->logfiletag); }, list);
}

// Event 0 is left to the default writer.
void collect_types(QuorvexPolicy *, name_list *list)
{
    for (int event = 1; event <= PREQ_MAX_NUMBER; event++)
        list->add(policyevent_ntoa(event));
}

struct multiwriter_field_row {
    const char *field;
    const char *declaration;
    void (*collect)(QuorvexPolicy *policy, name_list *list);
};

const multiwriter_field_row kMultiwriterFields[] = {
    {"group", "lm5_group_multiwriter", collect_groups},
    {"tag", "lm5_tag_multiwriter", collect_tags},
    {"type", "lm5_type_multiwriter", collect_types},
};

// A name becomes one token of a connect line and part of a node and file name: a blank or a
// control byte would split the line or the name.
bool usable_writer_name(const std::string &name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return true;
}

// The row whose key text is value, or none.
template <typename Row, size_t N, typename Key>
const Row *find_row(const Row (&rows)[N], Key Row::*key, const char *value)
{
    for (const Row &r : rows)
        if (strcmp(r.*key, value) == 0)
            return &r;
    return nullptr;
}

void report_no_writer(const std::string &name, const std::string &default_writer)
{
    qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_multiwriter_expand: '%s' gets no writer of its own, its entries go to %s\n",
               name.c_str(), default_writer.c_str());
}

}  // namespace

// ---- Expansions ----

int qxd_lm5_macros_hash_expand(int onStartup, lm5_graph_type *, const char *name, configuration *config,
                               QuorvexPolicy *, configuration *out)
{
    if (!onStartup)
        return 0;
    int size = 0;
    if (config_module_parse_int(config, name, "hash_size", &size) != 0 || size > kMaxHashSize ||
        !mdburl_numpool_ispower2(size)) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_hash_expand: missing or invalid (must be a power of 2) param %s->hash_size\n",
                   name);
        return -1;
    }
    const char *type = config_module_parse_string_index(config, name, "hash_type", 0);
    if (type == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_hash_expand: missing required param %s->hash_type\n", name);
        return -1;
    }
    const hash_type_row *row = find_row(kHashTypes, &hash_type_row::hash_type, type);
    if (row == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_hash_expand: invalid hash type: %s\n", type);
        return -1;
    }
    qxd_lm5_macros_add_config_line(out, "%s %s", row->declaration, name);
    heap_text prefix(hash_name(config, name, *row));
    if (prefix.text == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_hash_expand: can't create hash name for file name prefix\n");
        return -1;
    }
    for (int i = 0; i < size; i++) {
        heap_text writer(make_text("hash_%s_%d_of_%d", prefix.text, i, size));
        if (writer.text == nullptr) {
            qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_hash_expand: error printing disk name %d", i);
            return -1;
        }
        qxd_lm5_macros_add_config_line(out, "lm5_diskwriter %s", writer.text);
        qxd_lm5_macros_add_config_line(out, "%s %s %s %d", kConnect, name, writer.text, i);
        qxd_lm5_macros_clone_disk_settings(config, out, name, writer.text);
    }
    return 0;
}

int qxd_lm5_macros_multiwriter_expand(int onStartup, lm5_graph_type *graph, const char *name, configuration *config,
                                      QuorvexPolicy *policy, configuration *out)
{
    const char *field = config_module_parse_string_index(config, name, "logger_field", 0);
    if (field == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_multiwriter_expand: missing required param %s->logger_field\n", name);
        return -1;
    }
    const multiwriter_field_row *row = find_row(kMultiwriterFields, &multiwriter_field_row::field, field);
    if (row == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_multiwriter_expand: invalid value '%s' for %s->logger_field\n", field,
                   name);
        return -1;
    }
    try {
        name_list list;
        row->collect(policy, &list);
        if (list.failed) {
            qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_multiwriter_expand: memory error\n");
            return -1;
        }
        const std::string default_writer = std::string(field) + "_-";
        if (onStartup) {
            qxd_lm5_macros_add_config_line(out, "%s %s", row->declaration, name);
            qxd_lm5_macros_add_config_line(out, "lm5_diskwriter %s", default_writer.c_str());
            qxd_lm5_macros_add_config_line(out, "%s %s %s", kConnect, name, default_writer.c_str());
            qxd_lm5_macros_clone_disk_settings(config, out, name, default_writer.c_str());
        }
        // Writer names this expansion has handed out: a second name mapping onto one of them
        // would declare that node twice.
        std::set<std::string> made = {default_writer};
        for (const std::string &x : list.names) {
            if (!usable_writer_name(x)) {
                report_no_writer(x, default_writer);
                continue;
            }
            std::string writer = std::string(field) + "_" + x;
            for (size_t i = strlen(field) + 1; i < writer.size(); i++)
                if (writer[i] == '_' || writer[i] == '/')
                    writer[i] = '-';
            if (!made.insert(writer).second) {
                report_no_writer(x, default_writer);
                continue;
            }
            if (!onStartup && graph != nullptr && lm5_graph_has_node(graph, writer.c_str()))
                continue;
            qxd_lm5_macros_add_config_line(out, "lm5_diskwriter %s", writer.c_str());
            qxd_lm5_macros_add_config_line(out, "%s %s %s %s", kConnect, name, writer.c_str(), x.c_str());
            qxd_lm5_macros_clone_disk_settings(config, out, name, writer.c_str());
        }
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_macro_multiwriter_expand: memory error\n");
        return -1;
    }
    return 0;
}

int qxd_lm5_macros_all_snmp_expand(int onStartup, lm5_graph_type *, const char *name, configuration *config,
                                   QuorvexPolicy *, configuration *)
{
    if (!onStartup)
        return 0;
    std::string target;
    for (int i = 0;; i++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, kConnect, &count, i);
        if (tokens == nullptr)
            return -1;
        if (count < 2 || strcmp(tokens[1], name) != 0)
            continue;
        if (count < 3 || tokens[2][0] == '\0')
            return -1;
        // The removal below frees the line the tokens point into.
        try {
            target = tokens[2];
        } catch (const std::bad_alloc &) {
            return -1;
        }
        break;
    }
    heap_text line(make_text("%s %s %s", kConnect, name, target.c_str()));
    if (line.text == nullptr)
        return -1;
    config_configuration_remove_line(config, line.text);
    const char *const reporters[][2] = {
        {"lm5_snmp_cats", name},
        {"lm5_snmp_groupcats", "groupcats"},
        {"lm5_snmp_groupreqs", "groupreqs"},
        {"lm5_snmp_clientcats", "clientcats"},
        {"lm5_snmp_clientreqs", "clientreqs"},
        {"lm5_snmp_topdomains", "topdomains"},
        {"lm5_snmp_grouptopdomains", "grouptopdomains"},
    };
    for (const auto &reporter : reporters)
        qxd_lm5_macros_add_config_line(config, "%s %s", reporter[0], reporter[1]);
    const char *previous = name;
    for (size_t i = 1; i < sizeof(reporters) / sizeof(reporters[0]); i++) {
        qxd_lm5_macros_add_config_line(config, "%s %s %s", kConnect, previous, reporters[i][1]);
        previous = reporters[i][1];
    }
    qxd_lm5_macros_add_config_line(config, "%s %s %s", kConnect, previous, target.c_str());
    return 0;
}

// ---- Helpers ----

int qxd_lm5_macros_add_config_line(configuration *store, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    heap_text line(make_text_v(format, ap));
    va_end(ap);
    if (line.text == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_macros_add_config_line: memory error\n");
        return -1;
    }
    return config_configuration_add_line(store, "%s", line.text);
}

int qxd_lm5_macros_clone_disk_settings(configuration *config, configuration *out, const char *macro,
                                       const char *writer)
{
    heap_text source(make_text("%s->diskwriter", macro));
    if (source.text == nullptr) {
        qxlog_send(QXLOG_ERROR, "memory error at disk settings cloning\n");
        return -1;
    }
    for (size_t i = 0; i < qxd_lm5_disk_writer_settings_count; i++) {
        const char *setting = qxd_lm5_disk_writer_settings[i];
        int count = 0;
        if (config_module_parse_tokens_index(out, writer, setting, &count, 0) != nullptr)
            continue;
        char *value = nullptr;
        if (config_module_parse_line(config, source.text, setting, &value) != 0)
            continue;
        heap_text held(value);
        if (value == nullptr) {
            qxlog_send(QXLOG_ERROR, "memory error at disk settings cloning\n");
            return -1;
        }
        qxd_lm5_macros_add_config_line(out, "%s->%s %s", writer, setting, value);
    }
    return 0;
}

char *qxd_lm5_macros_make_string_hash_name(configuration *config, const char *macro, const char *hash_type)
{
    int length = 0;
    int offset = 0;
    if (config_module_parse_int(config, macro, "substring_length", &length) != 0 || length < 0)
        length = 0;
    if (config_module_parse_int(config, macro, "substring_offset", &offset) != 0)
        offset = 0;
    if (offset != 0)
        return make_text("%s%d-%d", hash_type, length, offset);
    if (length > 0)
        return make_text("%s%d", hash_type, length);
    return strdup(hash_type);
}
