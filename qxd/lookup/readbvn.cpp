// Category name client: asks the configured upstream name servers about URLs over pooled TCP
// connections, in request version 102, 103 or 104. Owns the server list (built at start-up, freed
// at shutdown), the available and monitor pools, the monitor thread that closes idle connections
// and applies answers that came after the wait, and the SNMP counters.
#include "readbvn.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "bvn_codec.h"
#include "cache.h"
#include "config.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxtime.h"
#include "rdns_dns.h"
#include "snmp_lib.h"

const read_plugin readbvn_plugin = {READ_PLUGIN_102,        readbvn_config_initialize, readbvn_config_dump,
                                    readbvn_config_terminate, readbvn_lookup_url,      nullptr};
const read_plugin readbvn103_plugin = {READ_PLUGIN_103,        readbvn_config_initialize, readbvn_config_dump,
                                       readbvn_config_terminate, readbvn103_lookup_url,   nullptr};
const read_plugin readbvn104_plugin = {READ_PLUGIN_104,        readbvn_config_initialize, readbvn_config_dump,
                                       readbvn_config_terminate, readbvn104_lookup_url,   nullptr};

readbvn_stats_t readbvn_stats;

namespace {

// Settings, read at start-up only.
struct readbvn_settings {
    int bvn_server_max_connections = 100;
    int bvn_server_idle_timeout = 60;         // s
    int bvn_server_failed_ttl = 10;           // s
    int bvn_server_connect_timeout = 10;      // s
    int bvn_server_read_timeout = 10;         // s
    long long bvn_server_recategorize_timeout = 10;  // ms
    size_t thread_stacksize = 2097152;
};

readbvn_settings readbvn_config;

// A pool: the most recently released connection is at the front.
struct readbvn_pool {
    std::mutex lock;
    std::deque<BVNConnection *> list;
};

readbvn_pool *readbvn_available = nullptr;
readbvn_pool *readbvn_monitor_pool = nullptr;

BVNServer *readbvn_bvnServerList = nullptr;
std::atomic<int> readbvn_active_connections{0};
std::atomic<int> readbvn_exit{0};
std::atomic<uint32_t> readbvn_bvnrequestid{0};
std::atomic<time_t> readbvn_failed_log_time{-1};

std::mutex readbvn_wait_lock;
std::condition_variable readbvn_wait_cond;
pthread_t readbvn_monitor_thread;
bool readbvn_monitor_running = false;

// Resolver callbacks may come after the servers were freed: they find their server by handle,
// under this lock, and the stop removes every handle under it before freeing.
std::mutex readbvn_handles_lock;
std::map<uint64_t, BVNServer *> readbvn_handles;
uint64_t readbvn_next_handle = 1;

const int readbvn_rate_windows[5] = {60, 300, 900, 3600, 18400};
const char *const readbvn_rate_words[5] = {"1Minute", "5Minutes", "15Minutes", "1Hour", "1Day"};
snmp_rate_stats readbvn_rates[2][5];

time_t readbvn_now()
{
    return current_time.load(std::memory_order_relaxed);
}

void readbvn_count(std::atomic<unsigned long> &counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// ---- Addresses ----

void readbvn_free_addresses(addrinfo *list)
{
    while (list) {
        addrinfo *next = list->ai_next;
        free(list->ai_addr);
        free(list);
        list = next;
    }
}

addrinfo *readbvn_make_addresses(int n, const qx_ipaddr *ips, int port)
{
    addrinfo *head = nullptr;
    addrinfo **tail = &head;
    for (int i = 0; i < n; i++) {
        addrinfo *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
        if (ai == nullptr) {
            readbvn_free_addresses(head);
            return nullptr;
        }
        ai->ai_socktype = SOCK_STREAM;
        if (ips[i].family == AF_INET) {
            sockaddr_in *sa = static_cast<sockaddr_in *>(calloc(1, sizeof(sockaddr_in)));
            if (sa) {
                sa->sin_family = AF_INET;
                sa->sin_port = htons((uint16_t)port);
                sa->sin_addr.s_addr = ips[i].addr.ip;
            }
            ai->ai_addr = reinterpret_cast<sockaddr *>(sa);
            ai->ai_addrlen = sizeof(sockaddr_in);
        } else {
            sockaddr_in6 *sa = static_cast<sockaddr_in6 *>(calloc(1, sizeof(sockaddr_in6)));
            if (sa) {
                sa->sin6_family = AF_INET6;
                sa->sin6_port = htons((uint16_t)port);
                memcpy(&sa->sin6_addr, ips[i].addr.ip6, 16);
            }
            ai->ai_addr = reinterpret_cast<sockaddr *>(sa);
            ai->ai_addrlen = sizeof(sockaddr_in6);
        }
        if (ai->ai_addr == nullptr) {
            free(ai);
            readbvn_free_addresses(head);
            return nullptr;
        }
        ai->ai_family = ips[i].family;
        *tail = ai;
        tail = &ai->ai_next;
    }
    return head;
}

void readbvn_save_addr(void *data, char *host, int n, qx_ipaddr *ips, time_t expires);

// Starts a name lookup for a host name when none runs; the caller holds addrlock for writing.
void readbvn_start_lookup(BVNServer *server)
{
    if (server->host_is_ip || server->lookup_start.load() != 0)
        return;
    server->lookup_start = readbvn_now() ? readbvn_now() : 1;
    if (rdns_dns_lookup(server->bvnhost, readbvn_save_addr, reinterpret_cast<void *>(server->handle)) != 0)
        server->lookup_start = 0;
}

void readbvn_start_lookup_locked(BVNServer *server)
{
    if (server->host_is_ip)
        return;
    pthread_rwlock_wrlock(&server->addrlock);
    readbvn_start_lookup(server);
    pthread_rwlock_unlock(&server->addrlock);
}

void readbvn_save_addr(void *data, char *host, int n, qx_ipaddr *ips, time_t)
{
    std::lock_guard<std::mutex> guard(readbvn_handles_lock);
    auto found = readbvn_handles.find(reinterpret_cast<uint64_t>(data));
    if (found == readbvn_handles.end())
        return;  // the client stopped meanwhile
    BVNServer *server = found->second;
    if (n > 0) {
        addrinfo *list = readbvn_make_addresses(n, ips, server->bvnport);
        if (list == nullptr)
            return;
        pthread_rwlock_wrlock(&server->addrlock);
        readbvn_free_addresses(server->address);
        server->address = list;
        server->lookup_start = 0;
        pthread_rwlock_unlock(&server->addrlock);
        return;
    }
    time_t started = server->lookup_start.load();
    if (host != nullptr && started != 0 && started + readbvn_config.bvn_server_failed_ttl < readbvn_now()) {
        server->lookup_start = readbvn_now();
        if (rdns_dns_lookup(server->bvnhost, readbvn_save_addr, data) != 0)
            server->lookup_start = 0;
        return;
    }
    server->lookup_start = 0;
}

// ---- Servers ----

void readbvn_server_free(BVNServer *server)
{
    readbvn_free_addresses(server->address);
    pthread_rwlock_destroy(&server->addrlock);
    free(server->bvnhost);
    delete server;
}

int readbvn_BVNServer_add(const char *host, int port, int timeout, int max_connect_ttl)
{
    BVNServer **tail = &readbvn_bvnServerList;
    for (; *tail; tail = &(*tail)->next)
        if (strcmp((*tail)->bvnhost, host) == 0 && (*tail)->bvnport == port)
            return 0;
    BVNServer *server = new (std::nothrow) BVNServer;
    if (server == nullptr || (server->bvnhost = strdup(host)) == nullptr) {
        delete server;
        qxlog_memory_error();
        return 0;
    }
    pthread_rwlock_init(&server->addrlock, nullptr);
    server->bvnport = port;
    if (timeout < 0) {
        timeout = -1;
        qxlog_send(QXLOG_ERROR,
                   "BVN: BVN Server '%s:%d' will wait forever for response.  Dangerous in production environment!\n",
                   host, port);
    }
    server->timeout = timeout;
    server->max_connect_ttl = max_connect_ttl < 1 ? -1 : max_connect_ttl;
    {
        std::lock_guard<std::mutex> guard(readbvn_handles_lock);
        server->handle = readbvn_next_handle++;
        readbvn_handles[server->handle] = server;
    }
    *tail = server;
    qx_ipaddr ip{};
    if (qxnet_aton(host, &ip) == 0) {
        server->address = readbvn_make_addresses(1, &ip, port);
        server->host_is_ip = 1;
    } else {
        readbvn_start_lookup_locked(server);
    }
    return 0;
}

int readbvn_BVNServer_connect(BVNServer *server)
{
    time_t now = readbvn_now();
    time_t failed = server->lastfailure.load();
    if (failed != 0 && now < failed + readbvn_config.bvn_server_failed_ttl) {
        if (readbvn_failed_log_time.load() < now) {
            qxlog_send(QXLOG_MESSAGE,
                       "BVN: BVN Server marked failed. Waiting for %d seconds to connect to '%s:%d'\n",
                       (int)(failed + readbvn_config.bvn_server_failed_ttl - now), server->bvnhost, server->bvnport);
            readbvn_failed_log_time = now + readbvn_config.bvn_server_failed_ttl;
            server->status = 2;
        }
        return -1;
    }
    pthread_rwlock_rdlock(&server->addrlock);
    bool resolved = server->address != nullptr;
    int sock = resolved ? qxconnect_addr_nb(server->address) : -1;
    pthread_rwlock_unlock(&server->addrlock);
    if (!resolved) {
        readbvn_count(readbvn_stats.bvnConnConnectFailed);
        qxlog_send(QXLOG_MESSAGE, "BVN: Connection '%s:%d' failed! Server name is not resolved yet\n",
                   server->bvnhost, server->bvnport);
        server->lastfailure = now;
        int answering = 0;
        server->status.compare_exchange_strong(answering, 2);
        readbvn_start_lookup_locked(server);
        return -1;
    }
    if (sock >= 0) {
        qxlog_send(QXLOG_MESSAGE, "BVN: Connecting to server '%s:%d' fd %d\n", server->bvnhost, server->bvnport,
                   sock);
        server->lastfailure = 0;
        return sock;
    }
    readbvn_count(readbvn_stats.bvnConnConnectFailed);
    qxlog_send(QXLOG_MESSAGE, "BVN: Connection to server '%s:%d' failed!\n", server->bvnhost, server->bvnport);
    server->lastfailure = now;
    server->status = 2;
    readbvn_start_lookup_locked(server);
    return -1;
}

// ---- Pools ----

int readbvn_pool_push_front(readbvn_pool *pool, BVNConnection *conn)
{
    if (pool == nullptr) {
        readbvn_BVNConnection_free(conn);
        return 1;
    }
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->list.push_front(conn);
    return 0;
}

BVNConnection *readbvn_pool_pop(readbvn_pool *pool, bool back)
{
    std::lock_guard<std::mutex> guard(pool->lock);
    if (pool->list.empty())
        return nullptr;
    BVNConnection *conn;
    if (back) {
        conn = pool->list.back();
        pool->list.pop_back();
    } else {
        conn = pool->list.front();
        pool->list.pop_front();
    }
    return conn;
}

size_t readbvn_pool_size(readbvn_pool *pool)
{
    std::lock_guard<std::mutex> guard(pool->lock);
    return pool->list.size();
}

void readbvn_pool_destroy(readbvn_pool *&pool)
{
    if (pool == nullptr)
        return;
    for (BVNConnection *conn : pool->list)
        readbvn_BVNConnection_free(conn);
    delete pool;
    pool = nullptr;
}

// Opens the connection on the first server that takes it; -1 when none did (a connection still
// connecting keeps its socket).
int readbvn_BVNConnection_open(BVNConnection *conn)
{
    for (BVNServer *server = readbvn_bvnServerList; server; server = server->next) {
        conn->status = -1;
        int sock = readbvn_BVNServer_connect(server);
        if (sock < 0)
            continue;
        conn->sockid = sock;
        conn->server = server;
        conn->connectTime = conn->lastTime = readbvn_now();
        conn->status = -2;
        readbvn_count(readbvn_stats.bvnConnOpens);
        readbvn_active_connections.fetch_add(1);
        if (readbvn_BVNConnection_check(conn, 1) == 0)
            return 0;
        // A refusal shows only at the check, and fails the server: the next one is tried. A
        // connect still under way stays with this server.
        if (conn->sockid >= 0)
            return -1;
    }
    return -1;
}

// ---- Answers ----

void readbvn_mark(URL *url, uint32_t second, int64_t ttl, bool set_ttl)
{
    if (url->cat == nullptr)
        url->cat = category_new();
    category_clear(url->cat);
    url->cat->num = 0;
    category_add_number(url->cat, CATEGORY_NEWURL);
    if (second)
        category_add_number(url->cat, second);
    if (set_ttl)
        url->ttl = ttl;
}

struct readbvn_counters {
    std::atomic<unsigned long> *total, *good, *master, *nocat, *error;
};

readbvn_counters readbvn_counters_for(int inline_answer)
{
    readbvn_stats_t &s = readbvn_stats;
    if (inline_answer)
        return {&s.bvnReceivedTotal, &s.bvnReceivedGood, &s.bvnReceivedGoodMaster, &s.bvnReceivedNoCat,
                &s.bvnReceivedError};
    return {&s.bvnOutOfBandReceivedTotal, &s.bvnOutOfBandReceivedGood, &s.bvnOutOfBandReceivedGoodMaster,
            &s.bvnOutOfBandReceivedNoCat, &s.bvnOutOfBandReceivedError};
}

int readbvn_unusable(URL *url, const readbvn_counters &c, int64_t marker, const char *message)
{
    readbvn_count(*c.error);
    if (url->ttl == 0)
        readbvn_mark(url, 0, marker, true);
    qxlog_send(QXLOG_MESSAGE, "%s", message);
    return -1;
}

// What both versions do with a code once categories (if any) are in the URL's set.
int readbvn_apply_code(URL *url, const readbvn_counters &c, int code, int32_t ttl)
{
    switch (code) {
    case READBVN_RC_GOOD:
    case READBVN_RC_GOOD_MASTER:
        if (url->ttl != 0 && category_has_number(url->cat, CATEGORY_NEWURL)) {
            readbvn_count(*c.nocat);
            return 0;
        }
        readbvn_count(code == READBVN_RC_GOOD_MASTER ? *c.master : *c.good);
        url_set_master(url, code == READBVN_RC_GOOD_MASTER);
        url->ttl = ttl;
        cache_insert(url);
        return 0;
    case READBVN_RC_NOCAT:
        readbvn_count(*c.nocat);
        if (url->ttl == 0)
            readbvn_mark(url, 0, -502, true);
        return 0;
    case READBVN_RC_INVALIDID:
        if (url->ttl == 0)
            readbvn_mark(url, 0, -503, true);
        return 0;
    default:
        if (url->ttl == 0) {
            readbvn_count(*c.error);
            readbvn_mark(url, 0, -504, true);
        }
        qxlog_send(QXLOG_MESSAGE, "BVN communication failed: wrong response code %d.\n", code);
        return -1;
    }
}

// Reads what is there of the answer into conn->partial without waiting. 1 once complete, 0 while
// not, -1 when the peer closed or the read failed first.
int readbvn_read_some(BVNConnection *conn)
{
    int version = conn->read_plugin_type;
    size_t max = version == READ_PLUGIN_102 ? BVN_ANSWER102_SIZE : BVN_REQUEST_MAX - 1;
    for (;;) {
        size_t have = conn->partial.size();
        if (bvn_answer_complete(version, conn->partial.data(), have) > 0)
            return 1;
        if (have >= max)
            return -1;
        conn->partial.resize(max);
        ssize_t n = recv(conn->sockid, conn->partial.data() + have, max - have, MSG_DONTWAIT);
        conn->partial.resize(have + (n > 0 ? (size_t)n : 0));
        if (n > 0)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        return -1;
    }
}

// 0 applied, -1 not. *surplus is set when bytes beyond the answer were read: the server sent
// more than was asked, and what follows on the connection would answer the wrong request.
int readbvn_apply(BVNConnection *conn, URL *url, int inline_answer, bool *surplus)
{
    size_t length = bvn_answer_complete(conn->read_plugin_type, conn->partial.data(), conn->partial.size());
    if (length == 0)
        length = conn->partial.size();
    *surplus = length < conn->partial.size();
    int rc = conn->read_plugin_type == READ_PLUGIN_102
                 ? readbvn102_parse_response(url, conn->partial.data(), length, inline_answer)
                 : readbvn1034_parse_response(url, conn->partial.data(), length, inline_answer,
                                              conn->read_plugin_type, &conn->request_id);
    conn->partial.clear();
    // Any answer shows the server is alive again.
    conn->server->timeouts = 0;
    return rc;
}

// A server that accepts connects but never answers would cost every lookup its whole wait: after
// a few time-outs in a row it is failed as a refused connect fails it, until it answers again
// or its failed period ends.
constexpr int readbvn_timeouts_to_fail = 3;

void readbvn_server_timed_out(BVNServer *server)
{
    if (server->timeouts.fetch_add(1) + 1 < readbvn_timeouts_to_fail)
        return;
    if (server->lastfailure.exchange(readbvn_now()) == 0)
        qxlog_send(QXLOG_MESSAGE, "BVN: Server '%s:%d' did not answer %d requests in time, marked failed\n",
                   server->bvnhost, server->bvnport, readbvn_timeouts_to_fail);
    server->status = 2;
}

bool readbvn_server_failed(const BVNServer *server)
{
    time_t failed = server->lastfailure.load();
    return failed != 0 && readbvn_now() < failed + readbvn_config.bvn_server_failed_ttl;
}

long long readbvn_ms_left(const struct timespec &deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

void readbvn_fail_conn(BVNConnection *conn, URL *url, int64_t marker, const char *what)
{
    readbvn_mark(url, CATEGORY_NETWORK_UNAVAILABLE, marker, true);
    qxlog_send(QXLOG_MESSAGE, "BVN: Connection exception on %s, bvn server '%s:%d' fd %d\n", what,
               conn->server->bvnhost, conn->server->bvnport, conn->sockid);
    conn->server->status = 2;
    readbvn_count(readbvn_stats.bvnConnCloseParseError);
    readbvn_BVNConnection_free(conn);
}

int readbvn_lookup(policy_request *request, int type)
{
    readbvn_count(readbvn_stats.bvnOutRequests);
    URL *url = request->bvn_url;
    if (url == nullptr)
        return READ_LOOKUP_FOUND;
    BVNConnection *conn = readbvn_BVNConnection_aquire(type);
    if (conn == nullptr) {
        readbvn_count(readbvn_stats.bvnProcessNoResources);
        readbvn_mark(url, CATEGORY_NETWORK_UNAVAILABLE, 0, false);
        return READ_LOOKUP_FOUND;
    }
    thread_local char buffer[BVN_REQUEST_MAX];
    size_t length;
    if (type == READ_PLUGIN_102) {
        size_t need = 20 + strlen(url->url);
        unsigned char *out = need <= sizeof buffer ? reinterpret_cast<unsigned char *>(buffer)
                                                   : static_cast<unsigned char *>(malloc(need));
        if (out == nullptr) {
            readbvn_mark(url, 0, -403, true);
            qxlog_memory_error();
            readbvn_BVNConnection_release_available(conn);
            return READ_LOOKUP_FOUND;
        }
        length = bvn_request102(installation_id, url->url, out);
        ssize_t sent = send(conn->sockid, out, length, MSG_NOSIGNAL);
        if (out != reinterpret_cast<unsigned char *>(buffer))
            free(out);
        if (sent != (ssize_t)length) {
            readbvn_count(readbvn_stats.bvnProcessSendError);
            readbvn_fail_conn(conn, url, -404, "send");
            return READ_LOOKUP_FOUND;
        }
    } else {
        bvn_options opts;
        if (type == READ_PLUGIN_104) {
            opts.dest = &request->destIP;
            if (request->referrer != nullptr) {
                if (request->bvn_referrer_url == nullptr) {
                    request->bvn_referrer_url = url_init(request->referrer, nullptr, 0, 0, nullptr);
                    if (request->bvn_referrer_url)
                        policy_url_bvn_format(request->bvn_referrer_url);
                }
                if (request->bvn_referrer_url)
                    opts.referrer = request->bvn_referrer_url->url;
            }
            opts.method = request->http_method;
        }
        uint32_t id = readbvn_bvnrequestid.fetch_add(1, std::memory_order_relaxed) + 1;
        conn->request_id = id;
        length = bvn_request1034(type, installation_id, id, url->url, &opts, buffer);
        if (send(conn->sockid, buffer, length, MSG_NOSIGNAL) != (ssize_t)length) {
            readbvn_count(readbvn_stats.bvnProcessSendError);
            readbvn_fail_conn(conn, url, -404, "send");
            return READ_LOOKUP_FOUND;
        }
    }
    readbvn_count(readbvn_stats.bvnRequestsSent);
    const bool full_wait = category_empty(url->cat);
    long long wait = full_wait ? conn->server->timeout : readbvn_config.bvn_server_recategorize_timeout;
    struct timespec deadline;
    qxtimespec(&deadline, 0, wait > 0 ? wait : 0);
    conn->partial.clear();
    int state = 0;
    for (;;) {
        struct pollfd pfd = {conn->sockid, POLLIN, 0};
        long long left = wait < 0 ? -1 : readbvn_ms_left(deadline);
        int ready = poll(&pfd, 1, wait < 0 ? -1 : (int)(left > 0 ? left : 0));
        conn->lastTime = readbvn_now();
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (pfd.revents & (POLLERR | POLLNVAL)) ||
            ((pfd.revents & POLLHUP) && !(pfd.revents & POLLIN))) {
            readbvn_count(readbvn_stats.bvnProcessReceiveError);
            readbvn_fail_conn(conn, url, -405, "poll");
            return READ_LOOKUP_FOUND;
        }
        if (ready == 0)
            break;
        state = readbvn_read_some(conn);
        if (state != 0)
            break;
        if (wait >= 0 && readbvn_ms_left(deadline) <= 0)
            break;
    }
    if (state == 0) {
        // No whole answer in time: the monitor waits for the rest and caches it.
        conn->url123 = url_dup(url);
        readbvn_mark(url, CATEGORY_NETWORK_TIMEOUT, -406, true);
        readbvn_count(readbvn_stats.bvnProcessTimeout);
        // A re-categorisation's short wait says nothing about a stalled server.
        if (full_wait)
            readbvn_server_timed_out(conn->server);
        readbvn_BVNConnection_release_monitor(conn);
        return READ_LOOKUP_FOUND;
    }
    if (type == READ_PLUGIN_102)
        conn->server->status = 0;
    conn->lastTime = readbvn_now();
    bool surplus = false;
    if (readbvn_apply(conn, url, 1, &surplus) == 0 && state == 1) {
        readbvn_count(readbvn_stats.bvnProcessedInline);
        if (surplus)
            readbvn_BVNConnection_free(conn);
        else
            readbvn_BVNConnection_release_available(conn);
        return READ_LOOKUP_FOUND;
    }
    if (url->cat)
        category_add_number(url->cat, CATEGORY_NETWORK_UNAVAILABLE);
    readbvn_count(readbvn_stats.bvnProcessReceiveError);
    readbvn_count(readbvn_stats.bvnConnCloseParseError);
    readbvn_BVNConnection_free(conn);
    return READ_LOOKUP_FOUND;
}

// A late answer on the monitor thread: 0 applied, 1 not (yet): *waiting is set while it is
// still incomplete.
int readbvn_parse_response(BVNConnection *conn, bool *waiting, bool *surplus)
{
    *waiting = false;
    if (conn->read_plugin_type != READ_PLUGIN_102 && conn->read_plugin_type != READ_PLUGIN_103 &&
        conn->read_plugin_type != READ_PLUGIN_104)
        return 1;
    int state = readbvn_read_some(conn);
    conn->lastTime = readbvn_now();
    if (state == 0) {
        *waiting = true;
        return 1;
    }
    return readbvn_apply(conn, conn->url123, 0, surplus) == 0 && state == 1 ? 0 : 1;
}

void readbvn_monitor_pass()
{
    time_t now = readbvn_now();
    for (size_t n = readbvn_pool_size(readbvn_monitor_pool); n > 0; n--) {
        BVNConnection *conn = readbvn_pool_pop(readbvn_monitor_pool, true);
        if (conn == nullptr)
            break;
        BVNServer *server = conn->server;
        if (conn->sockid < 0 || conn->url123 == nullptr) {
            qxlog_send(QXLOG_MESSAGE, "BVN: Monitoring invalid connection, closing\n");
            if (server)
                server->status = 2;
            readbvn_BVNConnection_free(conn);
            continue;
        }
        if (readbvn_BVNConnection_check(conn, 0) == 1) {
            qxlog_send(QXLOG_MESSAGE, "BVN: Monitoring errored connection, closing\n");
            server->status = 2;
            readbvn_BVNConnection_free(conn);
            readbvn_count(readbvn_stats.bvnProcessOutOfBandReceiveError);
            continue;
        }
        if (conn->lastTime + readbvn_config.bvn_server_read_timeout < now) {
            readbvn_count(readbvn_stats.bvnProcessOutOfBandTimeout);
            readbvn_count(readbvn_stats.bvnConnCloseReadTimeout);
            qxlog_send(QXLOG_MESSAGE, "BVN: Read timeout occurred, bvn server '%s:%d' fd %d url %s\n",
                       server->bvnhost, server->bvnport, conn->sockid, conn->url123->url);
            server->status = 3;
            readbvn_BVNConnection_free(conn);
            continue;
        }
        struct pollfd pfd = {conn->sockid, POLLIN, 0};
        int ready = poll(&pfd, 1, 0);
        if (ready == 0) {
            readbvn_pool_push_front(readbvn_monitor_pool, conn);
            continue;
        }
        if (ready < 0 || !(pfd.revents & POLLIN)) {
            readbvn_count(readbvn_stats.bvnProcessOutOfBandReceiveError);
            readbvn_count(readbvn_stats.bvnConnCloseParseError);
            qxlog_send(QXLOG_MESSAGE, "BVN: Connection exception, bvn server '%s:%d' fd %d url %s\n",
                       server->bvnhost, server->bvnport, conn->sockid, conn->url123->url);
            server->status = 2;
            readbvn_BVNConnection_free(conn);
            continue;
        }
        bool waiting = false, surplus = false;
        if (readbvn_parse_response(conn, &waiting, &surplus) == 0) {
            readbvn_count(readbvn_stats.bvnProcessedOutOfBand);
            url_free(conn->url123);
            conn->url123 = nullptr;
            // A server failed for its time-outs is taken back once it answers.
            server->lastfailure = 0;
            server->status = 0;
            if (surplus)
                readbvn_BVNConnection_free(conn);
            else
                readbvn_BVNConnection_release_available(conn);
        } else if (waiting) {
            readbvn_pool_push_front(readbvn_monitor_pool, conn);
        } else {
            readbvn_count(readbvn_stats.bvnProcessOutOfBandReceiveError);
            readbvn_count(readbvn_stats.bvnConnCloseParseError);
            readbvn_BVNConnection_free(conn);
        }
    }
    for (size_t n = readbvn_pool_size(readbvn_available); n > 0; n--) {
        BVNConnection *conn = readbvn_pool_pop(readbvn_available, true);
        if (conn == nullptr)
            break;
        if (readbvn_BVNConnection_check(conn, 0) == 1 && conn->sockid < 0)
            readbvn_BVNConnection_free(conn);
        else
            readbvn_pool_push_front(readbvn_available, conn);
    }
}

void *readbvn_monitor(void *)
{
    while (!readbvn_exit.load()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        readbvn_monitor_pass();
        std::unique_lock<std::mutex> guard(readbvn_wait_lock);
        readbvn_wait_cond.wait_until(guard, deadline, [] { return readbvn_exit.load() != 0; });
    }
    return nullptr;
}

int readbvn_init()
{
    readbvn_available = new (std::nothrow) readbvn_pool;
    if (readbvn_available == nullptr) {
        qxlog_send(QXLOG_ERROR, "BVN Service could not create available connection queue\n");
        return 1;
    }
    readbvn_monitor_pool = new (std::nothrow) readbvn_pool;
    if (readbvn_monitor_pool == nullptr) {
        qxlog_send(QXLOG_ERROR, "BVN Service could not create monitor connection queue\n");
        readbvn_pool_destroy(readbvn_available);
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, readbvn_config.thread_stacksize);
    int rc = pthread_create(&readbvn_monitor_thread, &attr, readbvn_monitor, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        readbvn_pool_destroy(readbvn_available);
        readbvn_pool_destroy(readbvn_monitor_pool);
        qxlog_send(QXLOG_ERROR, "BVN Service failed to start.\n");
        return 1;
    }
    readbvn_monitor_running = true;
    qxlog_send(QXLOG_MESSAGE, "BVN Service started successfully.\n");
    return 0;
}

void readbvn_terminate()
{
    qxlog_send(QXLOG_MESSAGE, "BVN service stopping...\n");
    {
        std::lock_guard<std::mutex> guard(readbvn_wait_lock);
        readbvn_exit = 1;
    }
    readbvn_wait_cond.notify_all();
    if (readbvn_monitor_running) {
        pthread_join(readbvn_monitor_thread, nullptr);
        readbvn_monitor_running = false;
    }
    readbvn_pool_destroy(readbvn_available);
    readbvn_pool_destroy(readbvn_monitor_pool);
    {
        std::lock_guard<std::mutex> guard(readbvn_handles_lock);
        readbvn_handles.clear();
    }
    while (readbvn_bvnServerList) {
        BVNServer *next = readbvn_bvnServerList->next;
        readbvn_server_free(readbvn_bvnServerList);
        readbvn_bvnServerList = next;
    }
    qxlog_send(QXLOG_MESSAGE, "BVN service stopped successfully.\n");
    readbvn_exit = 0;
}

void readbvn_register_snmp()
{
    readbvn_stats_t &s = readbvn_stats;
    const struct {
        const char *name;
        std::atomic<unsigned long> *var;
        int group, item;
    } counters[] = {
        {"bvnOutRequests", &s.bvnOutRequests, 1, 1},
        {"bvnRequestsSent", &s.bvnRequestsSent, 1, 2},
        {"bvnReceivedTotal", &s.bvnReceivedTotal, 2, 1},
        {"bvnReceivedGood", &s.bvnReceivedGood, 2, 2},
        {"bvnReceivedGoodMaster", &s.bvnReceivedGoodMaster, 2, 3},
        {"bvnReceivedNoCat", &s.bvnReceivedNoCat, 2, 4},
        {"bvnReceivedError", &s.bvnReceivedError, 2, 5},
        {"bvnOutOfBandReceivedTotal", &s.bvnOutOfBandReceivedTotal, 2, 6},
        {"bvnOutOfBandReceivedGood", &s.bvnOutOfBandReceivedGood, 2, 7},
        {"bvnOutOfBandReceivedGoodMaster", &s.bvnOutOfBandReceivedGoodMaster, 2, 8},
        {"bvnOutOfBandReceivedNoCat", &s.bvnOutOfBandReceivedNoCat, 2, 9},
        {"bvnOutOfBandReceivedError", &s.bvnOutOfBandReceivedError, 2, 10},
        {"bvnProcessedInline", &s.bvnProcessedInline, 3, 1},
        {"bvnProcessedOutOfBand", &s.bvnProcessedOutOfBand, 3, 2},
        {"bvnProcessNoResources", &s.bvnProcessNoResources, 3, 3},
        {"bvnProcessSendError", &s.bvnProcessSendError, 3, 4},
        {"bvnProcessTimeout", &s.bvnProcessTimeout, 3, 5},
        {"bvnProcessReceiveError", &s.bvnProcessReceiveError, 3, 6},
        {"bvnProcessOutOfBandReceiveError", &s.bvnProcessOutOfBandReceiveError, 3, 7},
        {"bvnProcessOutOfBandTimeout", &s.bvnProcessOutOfBandTimeout, 3, 8},
        {"bvnConnOpens", &s.bvnConnOpens, 4, 1},
        {"bvnConnCloses", &s.bvnConnCloses, 4, 2},
        {"bvnConnConnectFailed", &s.bvnConnConnectFailed, 4, 3},
        {"bvnConnCloseIdleTimeout", &s.bvnConnCloseIdleTimeout, 4, 4},
        {"bvnConnCloseMaxTimeout", &s.bvnConnCloseMaxTimeout, 4, 5},
        {"bvnConnCloseParseError", &s.bvnConnCloseParseError, 4, 6},
        {"bvnConnCloseReadTimeout", &s.bvnConnCloseReadTimeout, 4, 7},
    };
    for (const auto &c : counters) {
        c.var->store(0, std::memory_order_relaxed);
        snmp_lib_add_counter32(c.name, c.var, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 2, c.group, c.item, 0);
    }
    std::atomic<unsigned long> *rated[2] = {&s.bvnOutRequests, &s.bvnRequestsSent};
    const char *rated_names[2] = {"bvnOutRequests", "bvnRequestsSent"};
    int k = 1;
    for (int c = 0; c < 2; c++) {
        for (int w = 0; w < 5; w++) {
            snmp_rate_stats *rate = &readbvn_rates[c][w];
            *rate = snmp_rate_stats{};
            rate->max_size = SNMP_RATE_HISTORY;
            snmp_add_rate_calc(readbvn_rate_windows[w], rated[c], rate);
            const struct {
                const char *word;
                uint64_t *value;
            } values[4] = {{"Current", &rate->cur}, {"Min", &rate->min}, {"Max", &rate->max}, {"Average", &rate->avg}};
            for (const auto &v : values) {
                char name[80];
                snprintf(name, sizeof name, "%s%sRate%s", rated_names[c], readbvn_rate_words[w], v.word);
                snmp_lib_add_counter32(name, v.value, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 2, 1, 3, k++, 0);
            }
        }
    }
}

}  // namespace

// ---- Module operations ----

int readbvn_parse_server_values(const char *timeout, const char *max_ttl, int *timeout_ms, int *max_ttl_s)
{
    long long value = strtoll(timeout, nullptr, 10);
    const char *unit = config_parse_find_name(timeout);
    if (unit != nullptr) {
        long long factor = config_parse_msec_name(unit);
        if (factor <= 0)
            return 1;
        value *= factor;
    }
    *timeout_ms = (int)value;
    value = strtoll(max_ttl, nullptr, 10);
    unit = config_parse_find_name(max_ttl);
    if (unit != nullptr) {
        long long factor = config_parse_msec_name(unit) / 1000;
        if (factor <= 0)
            return 1;
        value *= factor;
    }
    *max_ttl_s = (int)value;
    return 0;
}

int32_t readbvn_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    readbvn_config = readbvn_settings();
    readbvn_settings &s = readbvn_config;
    config_parse_int(config, "bvn_server_max_connections", &s.bvn_server_max_connections);
    config_parse_sec(config, "bvn_server_idle_timeout", &s.bvn_server_idle_timeout);
    config_parse_sec(config, "bvn_server_failed_ttl", &s.bvn_server_failed_ttl);
    config_parse_sec(config, "bvn_server_connect_timeout", &s.bvn_server_connect_timeout);
    config_parse_sec(config, "bvn_server_read_timeout", &s.bvn_server_read_timeout);
    config_parse_msec(config, "bvn_server_recategorize_timeout", &s.bvn_server_recategorize_timeout);
    config_parse_thread_stacksize(config, "readbvn", &s.thread_stacksize);
    for (int i = 0;; i++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, "bvn_server", &count, i);
        if (tokens == nullptr)
            break;
        if (count < 5)
            continue;
        int timeout = 0, max_ttl = 0;
        if (readbvn_parse_server_values(tokens[3], tokens[4], &timeout, &max_ttl) != 0)
            return 1;
        readbvn_BVNServer_add(tokens[1], (int)strtol(tokens[2], nullptr, 10), timeout, max_ttl);
    }
    readbvn_register_snmp();
    return readbvn_init();
}

char *readbvn_config_dump(configuration *, QuorvexPolicy *)
{
    const readbvn_settings &s = readbvn_config;
    std::string out;
    char line[512];
    snprintf(line, sizeof line,
             "bvn_server_max_connections %d\nbvn_server_idle_timeout %d\nbvn_server_failed_ttl %d\n"
             "bvn_server_connect_timeout %d\nbvn_server_recategorize_timeout %lld\nthread_stacksize %lu\n",
             s.bvn_server_max_connections, s.bvn_server_idle_timeout, s.bvn_server_failed_ttl,
             s.bvn_server_connect_timeout, s.bvn_server_recategorize_timeout, (unsigned long)s.thread_stacksize);
    out = line;
    for (BVNServer *server = readbvn_bvnServerList; server; server = server->next) {
        snprintf(line, sizeof line, "bvn_server %s %d %d %d\n", server->bvnhost, server->bvnport, server->timeout,
                 server->max_connect_ttl);
        out += line;
    }
    char *text = strdup(out.c_str());
    if (text == nullptr)
        qxlog_memory_error();
    return text;
}

void readbvn_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (onshutdown)
        readbvn_terminate();
}

// ---- Lookups ----

int readbvn_lookup_url(policy_request *request, int)
{
    return readbvn_lookup(request, READ_PLUGIN_102);
}

int readbvn103_lookup_url(policy_request *request, int)
{
    return readbvn_lookup(request, READ_PLUGIN_103);
}

int readbvn104_lookup_url(policy_request *request, int)
{
    return readbvn_lookup(request, READ_PLUGIN_104);
}

int readbvn102_parse_response(URL *url, const unsigned char *answer, size_t size, int inline_answer)
{
    readbvn_counters c = readbvn_counters_for(inline_answer);
    readbvn_count(*c.total);
    bvn_answer a;
    int rc = bvn_decode_answer102(answer, size, &a);
    if (rc == BVN_ANSWER_SIZE)
        return readbvn_unusable(url, c, -506, "BVN communication failed: invalid response size.\n");
    if (rc != BVN_ANSWER_OK)
        return readbvn_unusable(url, c, -505, "BVN communication failed: wrong protocol version returned.\n");
    if (a.code == READBVN_RC_GOOD || a.code == READBVN_RC_GOOD_MASTER) {
        if (url->cat == nullptr)
            url->cat = category_new();
        for (size_t i = 0; i < a.cats_len; i++)
            category_add_number(url->cat, (unsigned char)a.cats[i]);
    }
    return readbvn_apply_code(url, c, a.code, a.ttl);
}

int readbvn1034_parse_response(URL *url, const unsigned char *data, size_t size, int inline_answer,
                               int read_plugin_type, const uint32_t *request_id)
{
    static const char *const messages[] = {
        "",
        "BVN communication failed: invalid response size.\n",
        "BVN communication failed: invalid protocol version read.\n",
        "BVN internal error: unknown protocol version requested.\n",
        "BVN communication failed: invalid installation id read.\n",
        "BVN communication failed: invalid bvn request id and response code to read.\n",
        "BVN communication failed: invalid ttl to read.\n",
        "BVN communication failed: invalid categories read.\n",
    };
    readbvn_counters c = readbvn_counters_for(inline_answer);
    readbvn_count(*c.total);
    bvn_answer a;
    int rc = bvn_decode_answer1034(data, size, read_plugin_type, &a);
    if (rc != BVN_ANSWER_OK)
        return readbvn_unusable(url, c, -506, messages[rc]);
    if (request_id != nullptr && a.request_id != *request_id)
        return readbvn_unusable(url, c, -506, "BVN communication failed: answer to another request id.\n");
    if (a.code == READBVN_RC_GOOD || a.code == READBVN_RC_GOOD_MASTER) {
        if (url->cat == nullptr)
            url->cat = category_new();
        category_clear(url->cat);
        url->cat->num = 0;
        bvn_read_numbers(a.cats, a.cats_len, url->cat);
    }
    return readbvn_apply_code(url, c, a.code, a.ttl);
}

// ---- Connections ----

namespace {

// An idle connection has nothing to read: bytes waiting would answer the next request in place
// of its own. A connection to a server in its failed period is not used either. Either is closed.
bool readbvn_conn_reusable(BVNConnection *conn)
{
    struct pollfd pfd = {conn->sockid, POLLIN, 0};
    if (poll(&pfd, 1, 0) == 0 && !readbvn_server_failed(conn->server))
        return true;
    readbvn_BVNConnection_close(conn);
    return false;
}

}  // namespace

BVNConnection *readbvn_BVNConnection_aquire(int read_plugin_type)
{
    if (readbvn_exit.load() || readbvn_available == nullptr)
        return nullptr;
    std::vector<BVNConnection *> busy;
    BVNConnection *found = nullptr;
    for (size_t n = readbvn_pool_size(readbvn_available); n > 0 && found == nullptr; n--) {
        BVNConnection *conn = readbvn_pool_pop(readbvn_available, false);
        if (conn == nullptr)
            break;
        if (readbvn_BVNConnection_check(conn, 0) == 0 && readbvn_conn_reusable(conn))
            found = conn;
        else if (conn->sockid < 0)
            readbvn_BVNConnection_free(conn);
        else
            busy.push_back(conn);
    }
    for (auto it = busy.rbegin(); it != busy.rend(); ++it)
        readbvn_pool_push_front(readbvn_available, *it);
    if (found)
        return found;
    if (readbvn_active_connections.load() > readbvn_config.bvn_server_max_connections)
        return nullptr;
    BVNConnection *conn = new (std::nothrow) BVNConnection;
    if (conn == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    conn->read_plugin_type = read_plugin_type;
    if (readbvn_BVNConnection_open(conn) == 0)
        return conn;
    if (conn->sockid < 0)
        readbvn_BVNConnection_free(conn);
    else
        readbvn_BVNConnection_release_available(conn);
    return nullptr;
}

int readbvn_BVNConnection_release_available(BVNConnection *conn)
{
    return readbvn_pool_push_front(readbvn_available, conn);
}

int readbvn_BVNConnection_release_monitor(BVNConnection *conn)
{
    return readbvn_pool_push_front(readbvn_monitor_pool, conn);
}

void readbvn_BVNConnection_free(BVNConnection *conn)
{
    if (conn == nullptr)
        return;
    url_free(conn->url123);
    conn->url123 = nullptr;
    if (conn->sockid >= 0)
        readbvn_BVNConnection_close(conn);
    delete conn;
}

void readbvn_BVNConnection_close(BVNConnection *conn)
{
    if (conn->url123 != nullptr) {
        qxlog_send(QXLOG_DEBUG, "readbvn_BVNConnection_close: tried to close a connection with an active url\n");
        url_free(conn->url123);
        conn->url123 = nullptr;
    }
    if (conn->sockid >= 0) {
        close(conn->sockid);
        conn->sockid = -1;
        readbvn_active_connections.fetch_sub(1);
    }
    conn->status = -1;
    conn->partial.clear();
    readbvn_count(readbvn_stats.bvnConnCloses);
}

int readbvn_BVNConnection_check(BVNConnection *conn, int block)
{
    if (conn->sockid < 0)
        return 1;
    BVNServer *server = conn->server;
    int wait = (block && (conn->status == -1 || conn->status == -2)) ? server->timeout : 0;
    int state = qxconnect_checkstatus(conn->sockid, wait);
    time_t now = readbvn_now();
    if (state == -1) {
        if (conn->status != 0) {
            server->lastfailure = now;
            readbvn_start_lookup_locked(server);
        } else if (conn->url123 == nullptr) {
            qxlog_send(QXLOG_MESSAGE, "BVN: Peer closed inactive BVN connection, bvn server '%s:%d' fd %d\n",
                       server->bvnhost, server->bvnport, conn->sockid);
            readbvn_BVNConnection_close(conn);
            return 1;
        }
        qxlog_send(QXLOG_MESSAGE, "BVN: Connection exception, bvn server '%s:%d' fd %d\n", server->bvnhost,
                   server->bvnport, conn->sockid);
        readbvn_BVNConnection_close(conn);
        server->status = 2;
        return 1;
    }
    if (state == 0) {
        if (conn->status != 0)
            qxlog_send(QXLOG_MESSAGE, "BVN: Connection opened to bvn server '%s:%d' fd %d\n", server->bvnhost,
                       server->bvnport, conn->sockid);
        conn->status = 0;
        server->status = 0;
        if (now >= conn->lastTime + readbvn_config.bvn_server_idle_timeout) {
            qxlog_send(QXLOG_MESSAGE, "BVN: Closing inactive BVN connection, inactive for %d seconds fd %d.\n",
                       (int)(now - conn->lastTime), conn->sockid);
            readbvn_count(readbvn_stats.bvnConnCloseIdleTimeout);
            readbvn_BVNConnection_close(conn);
            return 1;
        }
        if (server->max_connect_ttl > 0 && conn->connectTime + server->max_connect_ttl < now) {
            readbvn_count(readbvn_stats.bvnConnCloseMaxTimeout);
            qxlog_send(QXLOG_MESSAGE, "BVN: Max connection time reached, disconnecting... fd %d\n", conn->sockid);
            readbvn_BVNConnection_close(conn);
            return 1;
        }
        return 0;
    }
    if (conn->connectTime + readbvn_config.bvn_server_connect_timeout < now) {
        qxlog_send(QXLOG_MESSAGE, "BVN: Connection to server '%s:%d' timed out fd %d!\n", server->bvnhost,
                   server->bvnport, conn->sockid);
        server->lastfailure = now;
        server->status = 2;
        readbvn_BVNConnection_close(conn);
        readbvn_count(readbvn_stats.bvnConnConnectFailed);
    }
    return 1;
}

// ---- Remote-administration texts ----

namespace {

char *readbvn_server_text(size_t size, bool status, const char *alloc_message)
{
    char *out = static_cast<char *>(malloc(size));
    if (out == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s", alloc_message);
        return nullptr;
    }
    size_t at = 0;
    out[0] = 0;
    for (BVNServer *server = readbvn_bvnServerList; server; server = server->next) {
        int n = snprintf(out + at, size - at, "%s:%d ", server->bvnhost,
                         status ? server->status.load() : server->bvnport);
        if (n < 0 || (size_t)n >= size - at) {
            qxlog_send(QXLOG_ERROR, "readbvn: couldnt print bvnserverlist.\n");
            free(out);
            return nullptr;
        }
        at += (size_t)n;
    }
    if (at > 0)
        out[at - 1] = 0;
    return out;
}

}  // namespace

char *readbvn_get_bvnServerList(void)
{
    return readbvn_server_text(1024, false, "Failed to allocate buffer for remoteadmin command 310");
}

char *readbvn_get_bvnServerStatus(void)
{
    return readbvn_server_text(65535, true, "Failed to allocate buffer for remoteadmin command 311");
}
