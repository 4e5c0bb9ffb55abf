// The logger's two output rows until the log graph is built, for the graphs that need no more
// than an entry node per row and disk-writer or syslog outputs: the default (entry to the disk
// writer "disk"), or "lm5_entry", at most one "lm5_entry_remote", "lm5_diskwriter" and
// "lm5_syslog" nodes and one "logger_logmod5_connect <entry> <output>" line per entry node. Any
// other node type fails the load. The graph will wrap the same writer and syslog calls as nodes.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "config.h"
#include "logger.h"
#include "logger_local_ng.h"
#include "logger_syslog.h"
#include "qxlog.h"
#include "qxtime.h"

namespace {

// The built-in node types of the graph, in its registry order.
const char *const kNodeTypes[26] = {
    "lm5_group_hash",        "lm5_ip_hash",         "lm5_username_hash",     "lm5_denied_hash",
    "lm5_url_hash",          "lm5_type_hash",       "lm5_group_filter",      "lm5_ip_filter",
    "lm5_username_filter",   "lm5_denied_filter",   "lm5_url_filter",        "lm5_type_filter",
    "lm5_category_filter",   "lm5_group_multiwriter", "lm5_tag_multiwriter", "lm5_type_multiwriter",
    "lm5_diskwriter",        "lm5_syslog",          "lm5_disk_queue",        "lm5_tcpclient",
    "lm5_failover",          "lm5_devnull",         "lm5_mirror",            "lm5_lb_rr",
    "lm5_lb_size",           "lm5_timer",
};
const char kDiskType[] = "lm5_diskwriter";
const char kSyslogType[] = "lm5_syslog";
const char kConnect[] = "logger_logmod5_connect";

struct output {
    std::string type;
    std::string name;
    logger_local_ng_globals_type *disk = nullptr;
    logger_syslog_globals_type *sys = nullptr;
    std::atomic<int> failed{0};  // a negative result is final
    time_t empty_second = -1;    // clock second of the last empty call
};

std::vector<output *> outputs;
output *row_output[LOGGER_HANDLER_COUNT] = {nullptr, nullptr};

std::vector<std::string> values(configuration *config, const char *key)
{
    std::vector<std::string> out;
    for (int i = 0;; i++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, key, &count, i);
        if (tokens == nullptr)
            break;
        std::string joined;
        for (int t = 1; t < count; t++)
            joined += (t > 1 ? " " : "") + std::string(tokens[t]);
        out.push_back(joined);
    }
    return out;
}

void release_outputs(void)
{
    for (output *o : outputs) {
        if (o->disk != nullptr) {
            logger_local_ng_config_terminate(o->disk, 1, nullptr);
            delete o->disk;
        }
        if (o->sys != nullptr) {
            logger_syslog_config_terminate(o->sys, 1, nullptr);
            delete o->sys;
        }
        delete o;
    }
    outputs.clear();
    row_output[0] = row_output[1] = nullptr;
}

output *find_output(const std::string &name)
{
    for (output *o : outputs)
        if (o->name == name)
            return o;
    return nullptr;
}

int call(output *o, logger_entry *entries, int count)
{
    if (o == nullptr)
        return count;
    if (o->failed.load())
        return -1;
    if (entries == nullptr) {
        // Empty batches come every check interval: at most one reaches the output per second.
        time_t now = current_time.load();
        if (o->empty_second == now)
            return 0;
        o->empty_second = now;
    }
    int rc = o->disk != nullptr ? logger_local_ng_process(o->disk, entries, count)
                                : logger_syslog_process(o->sys, entries, count, nullptr, nullptr);
    if (rc < 0) {
        o->failed = 1;
        return -1;
    }
    return entries == nullptr ? 0 : count;
}

int fail_shape(void)
{
    qxlog_send(QXLOG_ERROR, "logger_logmod5: the log graph is needed for this configuration\n");
    return -1;
}

}  // namespace

int32_t logger_logmod5_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db)
{
    if (!onStartup || !outputs.empty())
        return 0;
    for (const char *type : kNodeTypes) {
        if (strcmp(type, kDiskType) == 0 || strcmp(type, kSyslogType) == 0)
            continue;
        if (!values(config, type).empty()) {
            qxlog_send(QXLOG_ERROR, "logger_logmod5: node type %s needs the log graph\n", type);
            return -1;
        }
    }
    std::vector<std::string> disks = values(config, kDiskType);
    std::vector<std::string> syslogs = values(config, kSyslogType);
    std::vector<std::string> entries = values(config, "lm5_entry");
    std::vector<std::string> remotes = values(config, "lm5_entry_remote");
    std::vector<std::string> connects = values(config, kConnect);
    if (disks.empty() && syslogs.empty()) {
        if (!entries.empty() || !remotes.empty() || !connects.empty())
            return fail_shape();
        disks = {"disk"};
        entries = {"entry"};
        connects = {"entry disk"};
    }
    if (entries.size() != 1 || remotes.size() > 1 || connects.size() != entries.size() + remotes.size())
        return fail_shape();
    bool snmp = true;
    for (const std::string &name : disks) {
        output *o = new output();
        o->type = kDiskType;
        o->name = name;
        outputs.push_back(o);
        o->disk = new logger_local_ng_globals_type();
        if (logger_local_ng_config_initialize(o->disk, snmp ? 1 : 0, name.c_str(), 1, config, policy, db) != 0) {
            delete o->disk;
            o->disk = nullptr;
            release_outputs();
            return -1;
        }
        snmp = false;
    }
    for (const std::string &name : syslogs) {
        output *o = new output();
        o->type = kSyslogType;
        o->name = name;
        outputs.push_back(o);
        o->sys = new logger_syslog_globals_type();
        if (logger_syslog_config_initialize(o->sys, name.c_str(), 1, config, policy, db) != 0) {
            delete o->sys;
            o->sys = nullptr;
            release_outputs();
            return -1;
        }
    }
    // Each entry node has one down channel: its connect line names the output it feeds.
    for (const std::string &line : connects) {
        size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            release_outputs();
            return fail_shape();
        }
        std::string from = line.substr(0, blank);
        output *to = find_output(line.substr(blank + 1));
        int row = from == entries[0] ? LOGGER_POLICY_HANDLER
                  : !remotes.empty() && from == remotes[0] ? LOGGER_QXLOGGER_HANDLER
                                                           : -1;
        if (to == nullptr || row < 0 || row_output[row] != nullptr) {
            release_outputs();
            return fail_shape();
        }
        row_output[row] = to;
    }
    if (remotes.empty())
        row_output[LOGGER_QXLOGGER_HANDLER] = row_output[LOGGER_POLICY_HANDLER];
    return 0;
}

char *logger_logmod5_config_dump(configuration *config, QuorvexPolicy *policy)
{
    std::string out;
    for (output *o : outputs) {
        char *text = o->disk != nullptr ? logger_local_ng_config_dump(o->disk, config, policy)
                                        : logger_syslog_config_dump(o->sys, config, policy);
        out += o->type + " " + o->name + "\n" + (text != nullptr ? text : "") + "\n";
        free(text);
    }
    return outputs.empty() ? nullptr : strdup(out.c_str());
}

void logger_logmod5_config_terminate(int32_t onShutdown, QuorvexPolicy *)
{
    if (onShutdown)
        release_outputs();
}

void logger_logmod5_flush(int)
{
    for (output *o : outputs) {
        if (o->failed.load() || o->disk == nullptr)
            continue;
        logger_local_ng_files_flush(o->disk, 1);
        if (logger_local_ng_process(o->disk, nullptr, 0) < 0)
            o->failed = 1;
    }
}

int logger_logmod5_process(logger_entry *entries, int count)
{
    return call(row_output[LOGGER_POLICY_HANDLER], entries, count);
}

int logger_logmod5_process_remote(logger_entry *entries, int count)
{
    return call(row_output[LOGGER_QXLOGGER_HANDLER], entries, count);
}
