// Module "request": the static listener table, request_protocol tokens, the connection settings
// and logging switches read on the first load, connection records, and the two allow lists
// (remoteadmin_allow lines and the "requestallowip" download) that every load builds into its
// policy. The event loop and the workers that use them live in connection.cpp.
#include "request.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "connection.h"
#include "iplist.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "webdb.h"

request_settings request_config = {nullptr,
                                   {AF_INET, {0}},
                                   nullptr,
                                   nullptr,
                                   REQUEST_DEFAULT_UNAUTHORIZED_CLOSE_DELAY,
                                   REQUEST_DEFAULT_MAX_CONNECTIONS,
                                   REQUEST_DEFAULT_CATEGORIZATION_THREADS,
                                   REQUEST_DEFAULT_THREAD_STACKSIZE,
                                   REQUEST_DEFAULT_MAX_IDLE_TIME,
                                   0,
                                   0,
                                   0,
                                   0};

namespace {

protocoldef request_row(const char *name, int port, request_process_func_t process, int udp = 0,
                        ssize_t rxbufsize = REQUEST_DEFAULT_BUFSIZE, ssize_t txbufsize = REQUEST_DEFAULT_BUFSIZE)
{
    protocoldef row{};
    row.name = name;
    row.port = port;
    row.address.family = AF_INET;
    row.address.addr.ip = udp ? htonl(INADDR_LOOPBACK) : 0;
    row.process_func = process;
    row.sock_type = udp ? SOCK_DGRAM : SOCK_STREAM;
    row.sock_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
    row.rxbufsize = rxbufsize;
    row.txbufsize = txbufsize;
    return row;
}

// The order is the order of tokens, logging keys and the dump.
protocoldef *request_protocol_def()
{
    static protocoldef rows[REQUEST_PROTOCOL_COUNT] = {
        request_row("squid25udp", 3453, squid_squid25_process, 1),
        request_row("squid25", 3435, squid_squid25_process),
        request_row("squid26", 3429, squid_squid26_process),
        request_row("squid30", 3428, squid_squid30_process),
        [] {
            protocoldef r = request_row("pop3", 34110, pop3_process);
            r.open_func = pop3_open;
            r.close_func = pop3_close;
            return r;
        }(),
        request_row("websense", 15868, websense_process),
        request_row("websenseudp", 15868, websense_process, 1),
        request_row("ifp", 4005, ifp_process),
        request_row("bvn", 3436, bvn_process),
        request_row("qxlogger", 3000, qxlogger_process, 0, REQUEST_QXLOGGER_RXBUFSIZE),
        request_row("thinclient", 3432, vantor_process),
        request_row("kap", 3431, kap_process),
        request_row("xroads", 3430, xroads_process),
        [] {
            protocoldef r = request_row(REQUEST_REMOTEADMIN_NAME, 3434, remoteadmin_process);
            r.open_func = remoteadmin_open;
            // Most replies are a line: the whole size is for the dumps that need it.
            r.txbufmax = REQUEST_REMOTEADMIN_TXBUFSIZE;
            r.max_connections = REQUEST_REMOTEADMIN_MAX_CONNECTIONS;
            r.pool_refusal = "RemoteAdmin Connection Failed (Refused)";
            return r;
        }(),
        request_row("icap", 1344, icapsvr_process),
        request_row("soap", 18000, soap_process),
    };
    return rows;
}

// Splits at every ':' keeping empty pieces.
std::vector<std::string> request_split(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(':', start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

void request_free_tokens(char **tokens)
{
    if (!tokens)
        return;
    for (char **t = tokens; *t; t++)
        free(*t);
    free(tokens);
}

// ---- Allow lists ----

// An IPv4 group written with a leading zero ("010") is read by the address parser in a way an
// administrator rarely means; returns 1 when the text has one.
int request_allow_leading_zero(const char *text)
{
    if (strchr(text, ':'))
        return 0;
    const char *p = text;
    while (*p) {
        if (p[0] == '0' && p[1] >= '0' && p[1] <= '9' && (p == text || p[-1] == '.' || p[-1] == '-'))
            return 1;
        p++;
    }
    return 0;
}

int request_allow_add(iphead *list, const char *text, void *data)
{
    if (strchr(text, '-') != nullptr)
        return iplist_add_range(list, text, data);
    return iplist_add_string(list, text, data);
}

// The entry alone in a list of its own finds both ends of a family: it grants every address.
const char *request_allow_whole_family(const char *text)
{
    iphead *probe = iplist_init(nullptr, nullptr);
    if (!probe)
        return nullptr;
    const char *family = nullptr;
    if (request_allow_add(probe, text, nullptr) == IPLIST_SUCCESS) {
        uint8_t low6[16] = {0};
        uint8_t high6[16];
        memset(high6, 0xff, sizeof(high6));
        if (iplist_ipv4_find(probe, 0) == 0 && iplist_ipv4_find(probe, 0xffffffffu) == 0)
            family = "IPv4";
        else if (iplist_ipv6_find(probe, low6) == 0 && iplist_ipv6_find(probe, high6) == 0)
            family = "IPv6";
    }
    iplist_terminate(probe);
    return family;
}

// Keeps the list's semantics but tells the administrator what an entry grants.
void request_allow_warn(const char *source, const char *text)
{
    const char *family = request_allow_whole_family(text);
    if (family)
        qxlog_send(QXLOG_WARNING, "WARNING: %s entry %s allows every %s address\n", source, text, family);
    if (request_allow_leading_zero(text))
        qxlog_send(QXLOG_WARNING, "WARNING: %s entry %s has an address group with a leading zero\n", source, text);
}

typedef struct request_load_data {
    QuorvexPolicy *policy;
    int rows;
    int added;
} request_load_data;

void request_dump_walk(prefix_t *, void *data, void *arg)
{
    auto *seen = static_cast<std::pair<std::set<void *>, std::vector<const char *>> *>(arg);
    // A range is stored as several prefixes sharing one text: list it once.
    if (data && seen->first.insert(data).second)
        seen->second.push_back(static_cast<const char *>(data));
}

}  // namespace

// ---- The listener table ----

const protocoldef *request_protocol_table(size_t *count)
{
    if (count)
        *count = REQUEST_PROTOCOL_COUNT;
    return request_protocol_def();
}

const protocoldef *request_protocol_find(const char *name)
{
    if (!name)
        return nullptr;
    protocoldef *rows = request_protocol_def();
    for (int i = 0; i < REQUEST_PROTOCOL_COUNT; i++)
        if (strcmp(rows[i].name, name) == 0)
            return &rows[i];
    return nullptr;
}

int request_protocol_set_handlers(const char *name, request_open_func_t open_func,
                                  request_process_func_t process_func, request_close_func_t close_func)
{
    protocoldef *row = const_cast<protocoldef *>(request_protocol_find(name));
    if (!row)
        return 1;
    row->open_func = open_func;
    row->process_func = process_func;
    row->close_func = close_func;
    return 0;
}

protocoldef *request_protocol_parse(protocoldef *row, const char *token)
{
    if (!row || !token || !*token)
        return nullptr;
    std::string text(token);
    std::vector<std::string> pieces;
    size_t open = text.find('[');
    size_t close = text.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        pieces = request_split(text.substr(close + 1));
        pieces[0] = text.substr(open + 1, close - open - 1);
    } else {
        pieces = request_split(text);
    }

    const std::string *address = nullptr;
    const std::string *name = nullptr;
    const std::string *port = nullptr;
    switch (pieces.size()) {
    case 1:
        name = &pieces[0];
        break;
    case 2:
        if (request_protocol_find(pieces[0].c_str())) {
            name = &pieces[0];
            port = &pieces[1];
        } else {
            address = &pieces[0];
            name = &pieces[1];
        }
        break;
    case 3:
        address = &pieces[0];
        name = &pieces[1];
        port = &pieces[2];
        break;
    default:
        qxlog_send(QXLOG_ERROR, "Unknown request_protocol format for %s\n", token);
        return nullptr;
    }

    const protocoldef *found = request_protocol_find(name->c_str());
    if (!found) {
        qxlog_send(QXLOG_ERROR, "Unknown request_protocol name %s\n", token);
        return nullptr;
    }
    *row = *found;
    if (!address && request_config.request_bind_address)
        row->address = request_config.bind_address;
    if (address) {
        qx_ipaddr parsed;
        if (qxnet_aton(address->c_str(), &parsed) != 0) {
            qxlog_send(QXLOG_ERROR, "Unknown request_protocol address %s for %s\n", address->c_str(), token);
            return nullptr;
        }
        row->address = parsed;
    }
    if (port) {
        // Truncating to 16 bits would bind some other port than the one written.
        errno = 0;
        char *end = nullptr;
        long value = strtol(port->c_str(), &end, 10);
        int shown = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : (int)value;
        if (errno != 0 || end == port->c_str() || *end != '\0' || value < 0 || value > REQUEST_MAX_PORT) {
            qxlog_send(QXLOG_ERROR, "Unknown request_protocol port %d for %s\n", shown, token);
            return nullptr;
        }
        row->port = (int)value;
    }
    if (row->init_func)
        row->init_func();
    return row;
}

void request_init_connection_logging(configuration *config)
{
    protocoldef *rows = request_protocol_def();
    struct Switch {
        const char *key;
        int *plain;
        uint16_t protocoldef::*flag;
    };
    const Switch switches[] = {
        {"request_connection_open_logging", &request_config.request_connection_open_logging,
         &protocoldef::log_open_connect},
        {"request_connection_close_logging", &request_config.request_connection_close_logging,
         &protocoldef::log_close_connect},
        {"request_connection_timeout_logging", &request_config.request_connection_timeout_logging,
         &protocoldef::log_timeout_connect},
    };
    for (int i = 0; i < REQUEST_PROTOCOL_COUNT; i++) {
        for (const Switch &s : switches) {
            int value = *s.plain;
            std::string key = std::string(s.key) + "[" + rows[i].name + "]";
            config_parse_boolean(config, key.c_str(), &value);
            rows[i].*s.flag = (uint16_t)(value ? 1 : 0);
        }
    }
}

// ---- Connection records ----

Connection *request_conn_init(int inlist, const protocoldef *row)
{
    if (!row || row->rxbufsize < 1 || row->txbufsize < 0)
        return nullptr;
    // A growing transmit buffer is a block of its own; a fixed one shares the record's.
    int grows = row->txbufmax > row->txbufsize;
    size_t inline_tx = grows ? 0 : (size_t)row->txbufsize;
    size_t record = (sizeof(Connection) + 15) & ~(size_t)15;
    size_t event_size = (event_get_struct_event_size() + 15) & ~(size_t)15;
    // A large receive buffer from the heap would stay with the allocator after the close (and
    // every page written once stays taken): it is mapped on its own instead.
    bool mapped = row->rxbufsize > REQUEST_MAPPED_RXBUFSIZE;
    char *rxmap = nullptr;
    if (mapped) {
        void *m = mmap(nullptr, (size_t)row->rxbufsize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) {
            qxlog_memory_error();
            return nullptr;
        }
        rxmap = static_cast<char *>(m);
    }
    size_t total = record + event_size + (mapped ? 0 : (size_t)row->rxbufsize) + inline_tx;
    void *memory = malloc(total);
    char *txbuf = grows ? static_cast<char *>(malloc((size_t)(row->txbufsize > 0 ? row->txbufsize : 1))) : nullptr;
    if (!memory || (grows && !txbuf)) {
        free(memory);
        free(txbuf);
        if (rxmap)
            munmap(rxmap, (size_t)row->rxbufsize);
        qxlog_memory_error();
        return nullptr;
    }
    Connection *conn = new (memory) Connection{};
    char *base = static_cast<char *>(memory);
    conn->event_ev = reinterpret_cast<struct event *>(base + record);
    char *inline_base = base + record + event_size;
    if (mapped) {
        conn->rxbuf = conn->rxmap = rxmap;
        conn->rxmaplen = (size_t)row->rxbufsize;
        conn->rxtouched = 1;
    } else {
        conn->rxbuf = inline_base;
        inline_base += row->rxbufsize;
    }
    conn->txbuf = grows ? txbuf : inline_base;
    conn->txowned = grows;
    memset(conn->event_ev, 0, event_size);
    conn->rxbuf[0] = 0;
    conn->protocol = *row;
    if (grows && conn->protocol.txbufsize > 0)
        conn->txbuf[0] = 0;
    conn->sockid = -1;
    conn->lasttime = current_time.load();
    if (inlist) {
        conn->next = request_connection_list;
        if (request_connection_list)
            request_connection_list->prev = conn;
        request_connection_list = conn;
        conn->ll = 1;
        request_stats.qxdConCount++;
    }
    return conn;
}

ssize_t request_txbuf_grow(Connection *conn, ssize_t size)
{
    ssize_t held = conn->protocol.txbufsize;
    if (conn->protocol.txbufmax <= held || size <= held)
        return held;
    // Doubling keeps a reply built from many appends from copying itself for each.
    ssize_t want = held * 2 > size ? held * 2 : size;
    if (want > conn->protocol.txbufmax)
        want = conn->protocol.txbufmax;
    if (want <= held)
        return held;
    char *grown = static_cast<char *>(realloc(conn->txbuf, (size_t)want));
    if (!grown) {
        qxlog_memory_error();
        return held;
    }
    conn->txbuf = grown;
    conn->protocol.txbufsize = want;
    return want;
}

// ---- Settings ----

void request_config_reset(void)
{
    free(request_config.request_bind_address);
    free(request_config.request_protocol);
    request_free_tokens(request_config.request_protocol_tokens);
    request_config.request_bind_address = nullptr;
    request_config.bind_address = qx_ipaddr{AF_INET, {0}};
    request_config.request_protocol = nullptr;
    request_config.request_protocol_tokens = nullptr;
    request_config.request_unauthorized_close_delay = REQUEST_DEFAULT_UNAUTHORIZED_CLOSE_DELAY;
    request_config.request_max_connections = REQUEST_DEFAULT_MAX_CONNECTIONS;
    request_config.request_categorization_threads = REQUEST_DEFAULT_CATEGORIZATION_THREADS;
    request_config.request_thread_stacksize = REQUEST_DEFAULT_THREAD_STACKSIZE;
    request_config.request_max_idle_time = REQUEST_DEFAULT_MAX_IDLE_TIME;
    request_config.request_listen_ipv6 = 0;
    request_config.request_connection_open_logging = 0;
    request_config.request_connection_close_logging = 0;
    request_config.request_connection_timeout_logging = 0;
}

int request_config_read(configuration *config)
{
    request_config_reset();
    request_settings &s = request_config;
    if (config_parse_string(config, "request_bind_address", &s.request_bind_address) == 0) {
        if (qxnet_aton(s.request_bind_address, &s.bind_address) != 0) {
            qxlog_send(QXLOG_ERROR, "Could not parse request_bind_address of %s\n", s.request_bind_address);
            return 1;
        }
    }
    if (config_parse_line(config, "request_protocol", &s.request_protocol) == 0) {
        std::vector<char *> tokens;
        const char *p = s.request_protocol;
        while (true) {
            const char *blank = strchr(p, ' ');
            size_t len = blank ? (size_t)(blank - p) : strlen(p);
            if (len > 0) {
                char *t = strndup(p, len);
                if (!t) {
                    qxlog_memory_error();
                    for (char *x : tokens)
                        free(x);
                    return 1;
                }
                tokens.push_back(t);
            }
            if (!blank)
                break;
            p = blank + 1;
        }
        char **array = static_cast<char **>(calloc(tokens.size() + 1, sizeof(char *)));
        if (!array) {
            qxlog_memory_error();
            for (char *x : tokens)
                free(x);
            return 1;
        }
        for (size_t i = 0; i < tokens.size(); i++)
            array[i] = tokens[i];
        s.request_protocol_tokens = array;
    }
    config_parse_sec(config, "request_unauthorized_close_delay", &s.request_unauthorized_close_delay);
    config_parse_int(config, "request_max_connections", &s.request_max_connections);
    if (s.request_max_connections < REQUEST_MIN_MAX_CONNECTIONS) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: request_max_connections is less than 100, set to 100.\n");
        s.request_max_connections = REQUEST_MIN_MAX_CONNECTIONS;
    } else if (s.request_max_connections > REQUEST_MAX_MAX_CONNECTIONS) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: request_max_connections is beyond 200000, set to 200000.\n");
        s.request_max_connections = REQUEST_MAX_MAX_CONNECTIONS;
    }
    config_parse_int(config, "request_categorization_threads", &s.request_categorization_threads);
    if (s.request_categorization_threads < REQUEST_MIN_CATEGORIZATION_THREADS) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: request_categorization_threads is less than 1, set to 1\n");
        s.request_categorization_threads = REQUEST_MIN_CATEGORIZATION_THREADS;
    } else if (s.request_categorization_threads > REQUEST_MAX_CATEGORIZATION_THREADS) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: request_categoriziation_threads is beyond 10000, set to 10000.\n");
        s.request_categorization_threads = REQUEST_MAX_CATEGORIZATION_THREADS;
    }
    config_parse_thread_stacksize(config, "request", &s.request_thread_stacksize);
    config_parse_sec(config, "request_max_idle_time", &s.request_max_idle_time);
    config_parse_boolean(config, "request_listen_ipv6", &s.request_listen_ipv6);
    config_parse_boolean(config, "request_connection_open_logging", &s.request_connection_open_logging);
    config_parse_boolean(config, "request_connection_close_logging", &s.request_connection_close_logging);
    config_parse_boolean(config, "request_connection_timeout_logging", &s.request_connection_timeout_logging);
    return 0;
}

// ---- Allow lists ----

int request_allow_load_config(configuration *config, QuorvexPolicy *policy)
{
    for (int i = 0;; i++) {
        int count = 0;
        if (!config_parse_tokens_index(config, "remoteadmin_allow", &count, i))
            break;
        const char *text = config_parse_string_index(config, "remoteadmin_allow", i);
        if (!text || !*text)
            continue;
        if (!policy->remoteadmin_allow && !(policy->remoteadmin_allow = iplist_init(free, nullptr))) {
            qxlog_memory_error();
            return 1;
        }
        if (!policy->request_allow && !(policy->request_allow = iplist_init(nullptr, nullptr))) {
            qxlog_memory_error();
            return 1;
        }
        char *copy = strdup(text);
        if (!copy) {
            qxlog_memory_error();
            return 1;
        }
        if (request_allow_add(policy->remoteadmin_allow, text, copy) != IPLIST_SUCCESS)
            free(copy);
        request_allow_add(policy->request_allow, text, nullptr);
        request_allow_warn("remoteadmin_allow", text);
    }
    return 0;
}

int request_load_callback(void *data, char **fields)
{
    auto *load = static_cast<request_load_data *>(data);
    load->rows++;
    if (!fields || !fields[0] || !fields[0][0])
        return 0;
    QuorvexPolicy *policy = load->policy;
    if (!policy->request_allow && !(policy->request_allow = iplist_init(nullptr, nullptr))) {
        qxlog_memory_error();
        return 0;
    }
    int rc = request_allow_add(policy->request_allow, fields[0], nullptr);
    if (rc == IPLIST_SUCCESS || rc == IPLIST_ERR_EXIST) {
        load->added++;
        request_allow_warn(REQUEST_ALLOW_API, fields[0]);
    }
    return 0;
}

int request_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Loading Request Servers\n");
    request_load_data data{policy, 0, 0};
    libwebdb_object *obj = webdb_open_api(REQUEST_ALLOW_API, request_load_callback, &data);
    if (webdb_load_api(obj, "Request Servers") != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Request Servers: Loaded %d of %d Servers From The Database\n", data.added, data.rows);
    g_stats_qxd.temp_load_vars.qxdRequestServerCountValid = data.added;
    g_stats_qxd.temp_load_vars.qxdRequestServerCountInValid = data.rows - data.added;
    return 0;
}

// ---- Module operations ----

int32_t request_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        if (request_config_read(config) != 0)
            return 1;
        request_init_connection_logging(config);
        request_register_snmp();
    }
    if (!policy)
        return 1;
    if (request_allow_load_config(config, policy) != 0)
        return 1;
    if (request_load(policy) != 0)
        return 1;
    if (onstartup && !request_running())
        return request_initialize();
    return 0;
}

char *request_config_dump(configuration *, QuorvexPolicy *policy)
{
    std::string out;
    char line[256];
    try {
        out += "# request_protocol will not show up if empty\n";
        if (request_config.request_protocol) {
            out += "request_protocol";
            for (char **t = request_config.request_protocol_tokens; t && *t; t++) {
                out += ' ';
                out += *t;
            }
            out += '\n';
        }
        if (policy && policy->remoteadmin_allow) {
            std::pair<std::set<void *>, std::vector<const char *>> seen;
            iplist_walk(policy->remoteadmin_allow, request_dump_walk, &seen);
            for (const char *text : seen.second)
                out += std::string("remoteadmin_allow ") + text + "\n";
        }
        out += "request_bind_address ";
        out += request_config.request_bind_address ? request_config.request_bind_address : "0.0.0.0";
        out += '\n';
        const request_settings &s = request_config;
        snprintf(line, sizeof(line),
                 "request_unauthorized_close_delay %d\nrequest_max_connections %d\n"
                 "request_categorization_threads %d\nrequest_max_idle_time %d\nrequest_listen_ipv6 %d\n"
                 "request_thread_stacksize %zu\nrequest_connection_open_logging %d\n",
                 s.request_unauthorized_close_delay, s.request_max_connections, s.request_categorization_threads,
                 s.request_max_idle_time, s.request_listen_ipv6, s.request_thread_stacksize,
                 s.request_connection_open_logging);
        out += line;
        snprintf(line, sizeof(line), "request_connection_close_logging %d\nrequest_connection_timeout_logging %d\n",
                 s.request_connection_close_logging, s.request_connection_timeout_logging);
        out += line;
        const protocoldef *rows = request_protocol_def();
        for (int i = 0; i < REQUEST_PROTOCOL_COUNT; i++) {
            snprintf(line, sizeof(line),
                     "request_connection_open_logging[%s] %d\nrequest_connection_close_logging[%s] %d\n"
                     "request_connection_timeout_logging[%s] %d\n",
                     rows[i].name, rows[i].log_open_connect, rows[i].name, rows[i].log_close_connect, rows[i].name,
                     rows[i].log_timeout_connect);
            out += line;
        }
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
    char *text = strdup(out.c_str());
    if (!text)
        qxlog_memory_error();
    return text;
}

void request_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (onshutdown)
        request_terminate();
    if (policy) {
        iplist_terminate(policy->remoteadmin_allow);
        iplist_terminate(policy->request_allow);
        policy->remoteadmin_allow = nullptr;
        policy->request_allow = nullptr;
    }
    if (onshutdown)
        request_config_reset();
}
