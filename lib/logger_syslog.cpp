// Syslog output of request-log entries. Each output keeps its own datagram connection to the
// syslog socket and writes what the C library's syslog() would write ("<PRI>", the local time,
// "IDENT: ", the text), so that outputs with different identities can live side by side and the
// diagnostic logs' own syslog identity is never changed.
#include "logger_syslog.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "config.h"
#include "http_method.h"
#include "logger_local_formats.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxtime.h"

namespace {

const char *socket_path = "/dev/log";

const char kDefaultFields[] = "url ip user group denied cats";

struct named_value {
    const char *name;
    int value;
};

const named_value syslog_facilities[10] = {
    {"LOG_DAEMON", LOG_DAEMON}, {"LOG_LOCAL0", LOG_LOCAL0}, {"LOG_LOCAL1", LOG_LOCAL1}, {"LOG_LOCAL2", LOG_LOCAL2},
    {"LOG_LOCAL3", LOG_LOCAL3}, {"LOG_LOCAL4", LOG_LOCAL4}, {"LOG_LOCAL5", LOG_LOCAL5}, {"LOG_LOCAL6", LOG_LOCAL6},
    {"LOG_LOCAL7", LOG_LOCAL7}, {"LOG_USER", LOG_USER},
};

const named_value syslog_levels[7] = {
    {"LOG_ALERT", LOG_ALERT},     {"LOG_CRIT", LOG_CRIT}, {"LOG_ERR", LOG_ERR},     {"LOG_WARNING", LOG_WARNING},
    {"LOG_NOTICE", LOG_NOTICE},   {"LOG_INFO", LOG_INFO}, {"LOG_DEBUG", LOG_DEBUG},
};

#define SYSLOG_MEMBER(m) offsetof(logger_entry, m)

// The columns this output can print; the date row is never used (syslog stamps its own time).
const logger_field_row syslog_field_desc[17] = {
    {FIELD_DATE, 0x43, "DATE", SYSLOG_MEMBER(time)},
    {FIELD_USER, 0x16, "USER", SYSLOG_MEMBER(user)},
    {FIELD_GROUP, 0x16, "GROUP", SYSLOG_MEMBER(group)},
    {FIELD_CATS, 0x16, "CATS", SYSLOG_MEMBER(catstr)},
    {FIELD_ALL_CATS, 0x16, "AllCats", SYSLOG_MEMBER(all_catstr)},
    {FIELD_DENIED_FLAG, 0x71, "DENIEDFLAG", SYSLOG_MEMBER(status)},
    {FIELD_URI, 0x16, "URI", SYSLOG_MEMBER(url)},
    {FIELD_IP, 0x57, "IP", SYSLOG_MEMBER(ip)},
    {FIELD_DST_IP, 0x57, "DstIP", SYSLOG_MEMBER(dstip)},
    {FIELD_PEER_IP, 0x57, "InterceptorIP", SYSLOG_MEMBER(peer_address)},
    {FIELD_LOGGER_ID, 0x16, "ServerID", SYSLOG_MEMBER(logger_identifier)},
    {FIELD_HTTP_METHOD, 0x01, "httpMethod", SYSLOG_MEMBER(http_method)},
    {FIELD_HTTP_AGENT, 0x16, "UserAgent", SYSLOG_MEMBER(user_agent)},
    {FIELD_HTTP_REF, 0x16, "Referrer", SYSLOG_MEMBER(referrer)},
    {FIELD_POLICY, 0x16, "Policy", SYSLOG_MEMBER(policy)},
    {FIELD_TYPE, 0x03, "Type", SYSLOG_MEMBER(type)},
    {FIELD_DATA, 0x16, "Data", SYSLOG_MEMBER(data)},
};

const named_value *find_name(const named_value *rows, size_t n, const char *name)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(rows[i].name, name) == 0)
            return &rows[i];
    return nullptr;
}

int connect_socket(void)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// "<PRI>Mmm dd hh:mm:ss IDENT: text", the time in the C locale's month names.
std::string frame(const logger_syslog_globals_type *g, const char *text)
{
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm parts;
    pthread_rwlock_rdlock(&timezone_env_lock);
    localtime_r(&now, &parts);
    pthread_rwlock_unlock(&timezone_env_lock);
    char head[64];
    snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", g->syslog_level, months[parts.tm_mon % 12],
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string out = head;
    out += g->syslog_ident != nullptr ? g->syslog_ident : program_invocation_short_name;
    out += ": ";
    out += text;
    return out;
}

// Sends one message without waiting: a syslog service that stalls must not hold the logger
// thread (and through its queue the requests). A message that cannot go at once is dropped and
// counted; a service that went away is connected again once.
void send_message(logger_syslog_globals_type *g, const std::string &message)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (g->fd < 0)
            g->fd = connect_socket();
        if (g->fd < 0)
            break;
        ssize_t n;
        do
            n = send(g->fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n >= 0)
            return;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            break;
        close(g->fd);
        g->fd = -1;
    }
    g->dropped++;
}

// At most one line a second, while the count has grown since the last one.
void report_dropped(logger_syslog_globals_type *g)
{
    if (g->dropped == g->dropped_reported)
        return;
    time_t now = time(nullptr);
    if (now == g->dropped_report_time)
        return;
    qxlog_send(QXLOG_ERROR, "logger_syslog: %s: %lu entries dropped, the syslog service did not take them\n",
               g->config_prefix != nullptr ? g->config_prefix : "", g->dropped);
    g->dropped_reported = g->dropped;
    g->dropped_report_time = now;
}

void release(logger_syslog_globals_type *g)
{
    free(g->config_prefix);
    free(g->logger_fields);
    free(g->syslog_facility_str);
    free(g->syslog_level_str);
    free(g->syslog_ident);
    free(g->fields);
    if (g->fd >= 0)
        close(g->fd);
    memset(g, 0, sizeof *g);
    g->fd = -1;
}

}  // namespace

void logger_syslog_set_socket_path(const char *path)
{
    socket_path = path != nullptr ? path : "/dev/log";
}

int logger_syslog_config_initialize(logger_syslog_globals_type *g, const char *config_prefix, int onStartup,
                                    configuration *config, QuorvexPolicy *, void *)
{
    if (!onStartup)
        return 0;
    memset(g, 0, sizeof *g);
    g->fd = -1;
    g->syslog_facility = LOG_USER;
    g->syslog_level = LOG_INFO;
    g->config_prefix = strdup(config_prefix != nullptr ? config_prefix : "");
    if (g->config_prefix == nullptr) {
        qxlog_send(QXLOG_ERROR, "logger_syslog_init: error in malloc\n");
        return 1;
    }
    const char *m = g->config_prefix;
    config_module_parse_line(config, m, "syslog_ident", &g->syslog_ident);
    char *name = nullptr;
    if (config_module_parse_line(config, m, "syslog_facility", &name) == 0) {
        const named_value *row = find_name(syslog_facilities, 10, name);
        if (row == nullptr) {
            qxlog_send(QXLOG_ERROR, "logger_syslog_init: unknown syslog facility %s\n", name);
            free(name);
        } else {
            g->syslog_facility = row->value;
            g->syslog_facility_str = name;
        }
        name = nullptr;
    }
    if (config_module_parse_line(config, m, "syslog_level", &name) == 0) {
        const named_value *row = find_name(syslog_levels, 7, name);
        if (row == nullptr) {
            qxlog_send(QXLOG_ERROR, "logger_syslog_init: unknown syslog level %s\n", name);
            free(name);
        } else {
            g->syslog_level = row->value;
            g->syslog_level_str = name;
        }
    }
    g->syslog_level |= g->syslog_facility;
    g->fd = connect_socket();

    config_module_parse_line(config, m, "logger_fields", &g->logger_fields);
    char *list = nullptr;
    if (g->logger_fields != nullptr)
        list = strdup(g->logger_fields);
    else if (config_parse_line(config, "logger_fields", &list) != 0)
        list = strdup(kDefaultFields);
    char *codes = nullptr;
    int count = list != nullptr ? logger_parse_fields(list, &codes) : 0;
    free(list);
    if (count > 0)
        g->fields = static_cast<TxtLogFieldDesc *>(calloc(static_cast<size_t>(count) + 1, sizeof(TxtLogFieldDesc)));
    if (count <= 0 || g->fields == nullptr) {
        if (count > 0)
            qxlog_send(QXLOG_ERROR, "logger_syslog_init: error in malloc\n");
        qxlog_send(QXLOG_ERROR, "logger_syslog_init: settings of %s were not parsed\n", g->config_prefix);
        free(codes);
        release(g);
        return 1;
    }
    int n = 0;
    for (int i = 1; i < count; i++) {  // the leading date code is skipped
        for (const logger_field_row &row : syslog_field_desc) {
            if (row.code != static_cast<unsigned char>(codes[i]) || row.code == FIELD_DATE)
                continue;
            TxtLogFieldDesc &col = g->fields[n++];
            col.code = row.code;
            col.ptype = row.ptype;
            col.name = row.name;
            col.field_offset = row.field_offset;
            break;
        }
    }
    free(codes);
    g->initialized = 1;
    return 0;
}

char *logger_syslog_format_entry(logger_syslog_globals_type *g, const logger_entry *entry)
{
    std::string line;
    const char *base = reinterpret_cast<const char *>(entry);
    for (TxtLogFieldDesc *col = g->fields; col != nullptr && col->code != 0; col++) {
        if (col != g->fields)
            line.push_back(' ');
        const char *at = base + col->field_offset;
        // Only addresses and numbers go through the fixed column buffer; texts are never cut.
        col->text[0] = '\0';
        switch (col->code) {
        case FIELD_IP:
        case FIELD_DST_IP:
        case FIELD_PEER_IP:
            if (qxnet_ntop(reinterpret_cast<const qx_ipaddr *>(at), col->text, sizeof col->text) == nullptr)
                col->text[0] = '\0';
            line += col->text;
            break;
        case FIELD_DENIED_FLAG:
            snprintf(col->text, sizeof col->text, "%u", static_cast<unsigned>(entry->status & 0xFF));
            line += col->text;
            break;
        case FIELD_HTTP_METHOD: {
            const char *method = http_method_etoa(static_cast<_method_t>(entry->http_method & 0xFF));
            logger_text_put_escaped(line, method != nullptr ? method : "-");
            break;
        }
        case FIELD_TYPE: {
            const char *event = policyevent_ntoa(entry->type);
            logger_text_put_escaped(line, event != nullptr ? event : "-");
            break;
        }
        default: {
            const char *text = *reinterpret_cast<char *const *>(at);
            logger_text_put_escaped(line, text != nullptr ? text : "-");
            break;
        }
        }
    }
    char *out = strdup(line.c_str());
    if (out == nullptr)
        qxlog_memory_error();
    return out;
}

int logger_syslog_process(logger_syslog_globals_type *g, logger_entry *entries, int, int *num_processed,
                          long long *bytes_processed)
{
    int seen = 0;
    long long bytes = 0;
    if (g != nullptr && g->initialized) {
        for (logger_entry *entry = entries; entry != nullptr; entry = entry->next) {
            seen++;
            char *text = logger_syslog_format_entry(g, entry);
            if (text == nullptr)
                continue;
            bytes += static_cast<long long>(strlen(text));
            send_message(g, frame(g, text));
            free(text);
        }
        report_dropped(g);
    }
    if (num_processed != nullptr)
        *num_processed = seen;
    if (bytes_processed != nullptr)
        *bytes_processed = bytes;
    return seen;
}

char *logger_syslog_config_dump(logger_syslog_globals_type *g, configuration *, QuorvexPolicy *)
{
    if (g == nullptr || g->config_prefix == nullptr)
        return nullptr;
    std::string p = std::string(g->config_prefix) + "->";
    std::string out;
    if (g->logger_fields != nullptr) {
        char *copy = strdup(g->logger_fields);
        char *codes = nullptr;
        if (copy != nullptr && logger_parse_fields(copy, &codes) > 0) {
            char *names = logger_dump_fields(codes);
            if (names != nullptr)
                out += p + "logger_fields " + names + "\n";
            free(names);
        }
        free(codes);
        free(copy);
    }
    if (g->syslog_ident != nullptr)
        out += p + "syslog_ident " + g->syslog_ident + "\n";
    if (g->syslog_facility_str != nullptr)
        out += p + "syslog_facility " + g->syslog_facility_str + "\n";
    if (g->syslog_level_str != nullptr)
        out += p + "syslog_level " + g->syslog_level_str + "\n";
    char *text = strdup(out.c_str());
    if (text == nullptr)
        qxlog_memory_error();
    return text;
}

void logger_syslog_config_terminate(logger_syslog_globals_type *g, int onShutdown, QuorvexPolicy *)
{
    if (!onShutdown || g == nullptr || g->config_prefix == nullptr)
        return;  // never set up: nothing is held
    release(g);
}
