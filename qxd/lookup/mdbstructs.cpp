// Master-database records; see mdbstructs.h.
#include "mdbstructs.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "qxlog.h"
#include "qxnet.h"

namespace {

struct connthread_start {
    mdbstructs_thread_func func;
    mdbstructs_server *server;
    void *func_data;
};

void *connthread_main(void *arg)
{
    connthread_start *start = static_cast<connthread_start *>(arg);
    connthread_start copy = *start;
    delete start;
    copy.func(copy.server, copy.func_data);
    return nullptr;
}

void server_free_texts(mdbstructs_server *server)
{
    free(server->name);
    free(server->database);
    free(server->ip);
    free(server->user);
    if (server->password != nullptr)
        explicit_bzero(server->password, strlen(server->password));
    free(server->password);
    server->name = server->database = server->ip = server->user = server->password = nullptr;
}

void close_conn(mdbstructs_server *server, mdbstructs_conn_type *conn)
{
    if (server->close_conn_func != nullptr)
        server->close_conn_func(conn);
    else
        delete conn;
}

// A decimal number at the start of text, or 0 when there is none.
long leading_number(const char *text)
{
    if (text == nullptr)
        return 0;
    return strtol(text, nullptr, 10);
}

}  // namespace

// ---- Servers ----

int mdbstructs_server_init(mdbstructs_server *server, const char *host, const char *database, const char *user,
                           const char *password, mdbstructs_thread_func thread_func, void *thread_data,
                           mdbstructs_open_func open_func, void *open_data, mdbstructs_close_func close_func)
{
    if (server == nullptr || host == nullptr || database == nullptr || user == nullptr || password == nullptr)
        return -1;
    server->ip = strdup(host);
    server->database = strdup(database);
    server->user = strdup(user);
    server->password = strdup(password);
    if (asprintf(&server->name, "%s:%s", host, database) < 0)
        server->name = nullptr;
    if (!server->ip || !server->database || !server->user || !server->password || !server->name) {
        server_free_texts(server);
        qxlog_memory_error();
        return -1;
    }
    server->connected = 0;
    server->suppress_conn_error = 0;
    server->matched_queries_on = 0;
    server->get_conn_func = open_func;
    server->get_conn_func_data = open_data;
    server->close_conn_func = close_func;
    server->thread_started = false;
    if (thread_func == nullptr)
        return 0;
    connthread_start *start = new (std::nothrow) connthread_start{thread_func, server, thread_data};
    pthread_attr_t attr;
    if (start == nullptr || pthread_attr_init(&attr) != 0) {
        delete start;
        server_free_texts(server);
        return -1;
    }
    pthread_attr_setstacksize(&attr, 2097152);
    int rc = pthread_create(&server->connect_thread, &attr, connthread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        server_free_texts(server);
        return -1;
    }
    server->thread_started = true;
    return 0;
}

void mdbstructs_server_destroy(mdbstructs_server *server)
{
    if (server == nullptr)
        return;
    if (server->thread_started) {
        pthread_join(server->connect_thread, nullptr);
        server->thread_started = false;
    }
    mdbstructs_server_destroy_conns(server);
    server_free_texts(server);
}

int mdbstructs_server_add_conn(mdbstructs_server *server, mdbstructs_conn_type *conn)
{
    if (server == nullptr || conn == nullptr)
        return -1;
    try {
        std::lock_guard<std::mutex> guard(server->lock);
        server->unused_conns.push_back(conn);
    } catch (...) {
        return -1;
    }
    server->connected = 1;
    return 0;
}

int mdbstructs_server_free_conn(mdbstructs_server *server, mdbstructs_conn_type *conn)
{
    return mdbstructs_server_add_conn(server, conn);
}

mdbstructs_conn_type *mdbstructs_server_get_conn(mdbstructs_server *server)
{
    if (server == nullptr || !server->connected)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        if (!server->unused_conns.empty()) {
            mdbstructs_conn_type *conn = server->unused_conns.back();
            server->unused_conns.pop_back();
            return conn;
        }
    }
    if (server->get_conn_func == nullptr)
        return nullptr;
    return server->get_conn_func(server, server->get_conn_func_data);
}

void mdbstructs_server_destroy_conns(mdbstructs_server *server)
{
    if (server == nullptr)
        return;
    std::vector<mdbstructs_conn_type *> idle;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        idle.swap(server->unused_conns);
        server->connected = 0;
    }
    for (mdbstructs_conn_type *conn : idle)
        close_conn(server, conn);
}

int mdbstructs_server_conn_count(mdbstructs_server *server)
{
    std::lock_guard<std::mutex> guard(server->lock);
    return static_cast<int>(server->unused_conns.size());
}

void mdbstructs_server_set_matched_queries(mdbstructs_server *server, long long missing)
{
    server->matched_queries_on = missing == 0 ? 1 : 0;
}

int mdbstructs_server_print(mdbstructs_server *server, char *buffer, int length)
{
    if (server == nullptr || buffer == nullptr || length <= 0)
        return -1;
    int n = snprintf(buffer, static_cast<size_t>(length), "%s\n\t%s:%s (%s)\n\t%d available connections in pool\n",
                     server->name, server->ip, server->database, server->user, mdbstructs_server_conn_count(server));
    if (n < 0 || n >= length)
        return -1;
    return n;
}

// ---- Server list ----

int mdbstructs_serverlist_init(mdbstructs_server_list_type *list)
{
    if (list == nullptr)
        return -1;
    list->list.clear();
    return 0;
}

void mdbstructs_serverlist_destroy(mdbstructs_server_list_type *list)
{
    if (list == nullptr)
        return;
    for (mdbstructs_server *server : list->list) {
        mdbstructs_server_destroy(server);
        delete server;
    }
    list->list.clear();
}

mdbstructs_server *mdbstructs_serverlist_add(mdbstructs_server_list_type *list, const char *host,
                                             const char *database, const char *user, const char *password,
                                             mdbstructs_thread_func thread_func, void *thread_data,
                                             mdbstructs_open_func open_func, void *open_data,
                                             mdbstructs_close_func close_func)
{
    if (list == nullptr)
        return nullptr;
    mdbstructs_server *server = new (std::nothrow) mdbstructs_server;
    if (server == nullptr)
        return nullptr;
    try {
        list->list.reserve(list->list.size() + 1);
    } catch (...) {
        delete server;
        return nullptr;
    }
    if (mdbstructs_server_init(server, host, database, user, password, thread_func, thread_data, open_func,
                               open_data, close_func) != 0) {
        delete server;
        return nullptr;
    }
    list->list.push_back(server);
    return server;
}

int mdbstructs_serverlist_print(mdbstructs_server_list_type *list, char *buffer, int length)
{
    int used = 0;
    if (buffer != nullptr && length > 0)
        buffer[0] = '\0';
    for (auto it = list->list.rbegin(); it != list->list.rend(); ++it) {
        int n = mdbstructs_server_print(*it, buffer + used, length - used);
        if (n < 0)
            return -1;
        used += n;
    }
    return used;
}

int mdbstructs_serverlist_count(mdbstructs_server_list_type *list)
{
    return static_cast<int>(list->list.size());
}

// ---- Pools ----

int mdbstructs_poollist_init(mdbstructs_tbl_list_type *list, int num_pools)
{
    if (list == nullptr || num_pools <= 0)
        return -1;
    list->tblpools = new (std::nothrow) mdbstructs_pool_info_type[num_pools];
    if (list->tblpools == nullptr)
        return -1;
    if (qxcond_init(&list->count_cond) != 0) {
        delete[] list->tblpools;
        list->tblpools = nullptr;
        return -1;
    }
    pthread_mutex_init(&list->count_cond_lock, nullptr);
    list->num_pools = num_pools;
    list->good_pool_count = 0;
    return 0;
}

void mdbstructs_poollist_destroy(mdbstructs_tbl_list_type *list)
{
    if (list == nullptr || list->tblpools == nullptr)
        return;
    delete[] list->tblpools;
    list->tblpools = nullptr;
    pthread_cond_destroy(&list->count_cond);
    pthread_mutex_destroy(&list->count_cond_lock);
    list->num_pools = 0;
}

namespace {

void good_count_change(mdbstructs_tbl_list_type *list, int delta)
{
    pthread_mutex_lock(&list->count_cond_lock);
    list->good_pool_count += delta;
    pthread_cond_broadcast(&list->count_cond);
    pthread_mutex_unlock(&list->count_cond_lock);
}

}  // namespace

int mdbstructs_poollist_bindserver(mdbstructs_tbl_list_type *list, int pool, mdbstructs_server *server)
{
    if (list == nullptr || pool < 0 || pool >= list->num_pools || server == nullptr)
        return -1;
    mdbstructs_pool_info_type &info = list->tblpools[pool];
    bool first = false;
    {
        std::unique_lock<std::shared_mutex> guard(info.lock);
        if (std::find(info.list.begin(), info.list.end(), server) != info.list.end())
            return 0;
        try {
            info.list.push_back(server);
        } catch (...) {
            return -1;
        }
        first = info.list.size() == 1;
    }
    if (first)
        good_count_change(list, 1);
    return 0;
}

int mdbstructs_poollist_unbindserver(mdbstructs_tbl_list_type *list, int pool, mdbstructs_server *server)
{
    if (list == nullptr || pool < 0 || pool >= list->num_pools)
        return -1;
    mdbstructs_pool_info_type &info = list->tblpools[pool];
    bool last = false;
    {
        std::unique_lock<std::shared_mutex> guard(info.lock);
        auto it = std::find(info.list.begin(), info.list.end(), server);
        if (it == info.list.end())
            return -1;
        info.list.erase(it);
        last = info.list.empty();
    }
    if (last)
        good_count_change(list, -1);
    return 0;
}

int mdbstructs_poollist_get_server_count(mdbstructs_tbl_list_type *list, int pool)
{
    if (list == nullptr || pool < 0 || pool >= list->num_pools)
        return -1;
    std::shared_lock<std::shared_mutex> guard(list->tblpools[pool].lock);
    return static_cast<int>(list->tblpools[pool].list.size());
}

int mdbstructs_poollist_good_count(mdbstructs_tbl_list_type *list)
{
    pthread_mutex_lock(&list->count_cond_lock);
    int n = list->good_pool_count;
    pthread_mutex_unlock(&list->count_cond_lock);
    return n;
}

int mdbstructs_poollist_get_servers(mdbstructs_tbl_list_type *list, int pool, mdbstructs_servers *out)
{
    if (list == nullptr || out == nullptr || pool < 0 || pool >= list->num_pools)
        return -1;
    out->clear();
    mdbstructs_pool_info_type &info = list->tblpools[pool];
    try {
        std::shared_lock<std::shared_mutex> guard(info.lock);
        out->reserve(info.list.size());
        for (mdbstructs_server *server : info.list)
            if (server->connected)
                out->push_back(server);
    } catch (...) {
        out->clear();
        return -1;
    }
    return 0;
}

namespace {

int pool_line(mdbstructs_tbl_list_type *list, int pool, char *buffer, int length)
{
    mdbstructs_pool_info_type &info = list->tblpools[pool];
    std::shared_lock<std::shared_mutex> guard(info.lock);
    int used = snprintf(buffer, static_cast<size_t>(length), "Pool %d (%ld servers): ", pool,
                        static_cast<long>(info.list.size()));
    if (used < 0 || used >= length)
        return -1;
    for (auto it = info.list.rbegin(); it != info.list.rend(); ++it) {
        int n = snprintf(buffer + used, static_cast<size_t>(length - used), "%s ", (*it)->name);
        if (n < 0 || n >= length - used) {
            buffer[used] = '\0';
            break;
        }
        used += n;
    }
    // The last blank becomes the line end; a pool without servers ends its head with ":\n".
    if (buffer[used - 1] == ' ') {
        buffer[used - 1] = '\n';
    } else if (used + 1 < length) {
        buffer[used++] = '\n';
        buffer[used] = '\0';
    } else {
        return -1;
    }
    return used;
}

}  // namespace

int mdbstructs_poollist_print(mdbstructs_tbl_list_type *list, int pool, char *buffer, int length)
{
    if (list == nullptr || buffer == nullptr || length <= 0)
        return -1;
    buffer[0] = '\0';
    if (pool >= 0) {
        if (pool >= list->num_pools)
            return -2;
        return pool_line(list, pool, buffer, length);
    }
    int used = 0;
    for (int p = 0; p < list->num_pools; p++) {
        int n = pool_line(list, p, buffer + used, length - used);
        if (n < 0)
            return -1;
        used += n;
    }
    return used;
}

// ---- Results ----

int mdbstructs_results_init(mdbstructs_result_set_type *set, int num_servers)
{
    if (set == nullptr || num_servers < 0)
        return -1;
    try {
        set->results.assign(static_cast<size_t>(num_servers), mdbstructs_lookup_result_type{});
        set->best_results.assign(static_cast<size_t>(num_servers), 0);
    } catch (...) {
        set->results.clear();
        set->best_results.clear();
        return -1;
    }
    set->expected_num_results = num_servers;
    set->num_results = 0;
    set->best_time = LONG_MIN;
    set->best_result_count = 0;
    set->no_pool_servers.clear();
    set->no_conn_servers.clear();
    set->no_record_servers.clear();
    set->stale_servers.clear();
    return 0;
}

namespace {

void result_clear(mdbstructs_lookup_result_type *r)
{
    category_free(r->categories);
    free(r->url);
    free(r->matched_queries);
    *r = mdbstructs_lookup_result_type{};
}

// The category text's numbers: each read number is taken, a "," after it continues, anything
// else ends the list.
int parse_categories(cat_t *set, const char *text)
{
    const char *p = text;
    while (p != nullptr && *p >= '0' && *p <= '9') {
        char *end = nullptr;
        errno = 0;
        unsigned long n = strtoul(p, &end, 10);
        if (errno == 0 && n <= UINT32_MAX && category_add_number(set, static_cast<uint32_t>(n)) < 0)
            return -1;
        if (*end != ',')
            break;
        p = end + 1;
    }
    return 0;
}

}  // namespace

int mdbstructs_results_add_result(mdbstructs_result_set_type *set, mdbstructs_server *server, const char *ttl,
                                  const char *insert_time, const char *cat, const char *matched_queries,
                                  const char *url, const unsigned char *sha1, int pool)
{
    if (set == nullptr || set->num_results >= set->expected_num_results) {
        qxlog_send(QXLOG_ERROR, "mdbstructs: Too many results\n");
        return MDBSTRUCTS_RESULT_REJECTED;
    }
    mdbstructs_lookup_result_type *r = &set->results[static_cast<size_t>(set->num_results)];
    result_clear(r);
    r->insert_time = leading_number(insert_time);
    r->ttl = leading_number(ttl);
    // A zero ttl beside a real insert time means the expiry could not be read (a NULL column).
    if (r->ttl == 0 && insert_time != nullptr && insert_time[0] != '0') {
        qxlog_send(QXLOG_ERROR, "mdbstructs: Could not parse insert time and/or ttl (%s) for MDB result!\n",
                   ttl ? ttl : "(null)");
        return MDBSTRUCTS_RESULT_UNREADABLE;
    }
    r->categories = category_new();
    if (r->categories == nullptr || parse_categories(r->categories, cat) != 0) {
        result_clear(r);
        qxlog_memory_error();
        return MDBSTRUCTS_RESULT_REJECTED;
    }
    r->server = server;
    r->url = strdup(url ? url : "");
    if (r->url == nullptr) {
        qxlog_send(QXLOG_ERROR, "mdbstructs: Can't add result.  url = %s\n", url ? url : "");
        result_clear(r);
        return MDBSTRUCTS_RESULT_REJECTED;
    }
    if (matched_queries != nullptr && (r->matched_queries = strdup(matched_queries)) == nullptr) {
        qxlog_send(QXLOG_ERROR, "mdbstructs: Can't add result.  matched_queries = %s\n", matched_queries);
        result_clear(r);
        return MDBSTRUCTS_RESULT_REJECTED;
    }
    if (sha1 != nullptr)
        memcpy(r->sha1, sha1, MDB_SHA1_LEN);
    r->poolId = pool;

    int index = set->num_results;
    bool sole = false;
    if (set->best_result_count == 0 || r->insert_time > set->best_time) {
        sole = true;
    } else if (r->insert_time == set->best_time) {
        const mdbstructs_lookup_result_type &best = set->results[static_cast<size_t>(set->best_results[0])];
        bool mine = server != nullptr && server->matched_queries_on;
        bool theirs = best.server != nullptr && best.server->matched_queries_on;
        if (mine && !theirs)
            sole = true;
        else
            set->best_results[static_cast<size_t>(set->best_result_count++)] = index;
    }
    if (sole) {
        set->best_result_count = 1;
        set->best_results[0] = index;
        set->best_time = r->insert_time;
    }
    set->num_results++;
    return 0;
}

namespace {

int add_to(mdbstructs_servers &list, mdbstructs_server *server)
{
    try {
        list.push_back(server);
    } catch (...) {
        return -1;
    }
    return 0;
}

}  // namespace

int mdbstructs_results_add_noconn(mdbstructs_result_set_type *set, mdbstructs_server *server)
{
    return add_to(set->no_conn_servers, server);
}

int mdbstructs_results_add_nopool(mdbstructs_result_set_type *set, mdbstructs_server *server)
{
    return add_to(set->no_pool_servers, server);
}

int mdbstructs_results_add_notfound(mdbstructs_result_set_type *set, mdbstructs_server *server)
{
    return add_to(set->no_record_servers, server);
}

int mdbstructs_results_add_stale(mdbstructs_result_set_type *set, mdbstructs_server *server)
{
    return add_to(set->stale_servers, server);
}

int mdbstructs_results_count_results(const mdbstructs_result_set_type *set)
{
    return set->num_results + static_cast<int>(set->no_pool_servers.size() + set->no_conn_servers.size() +
                                               set->no_record_servers.size() + set->stale_servers.size());
}

mdbstructs_lookup_result_type *mdbstructs_results_extract_latest(const mdbstructs_result_set_type *set)
{
    if (set == nullptr || set->best_result_count == 0)
        return nullptr;
    const mdbstructs_lookup_result_type &best = set->results[static_cast<size_t>(set->best_results[0])];
    mdbstructs_lookup_result_type *copy = static_cast<mdbstructs_lookup_result_type *>(calloc(1, sizeof *copy));
    if (copy == nullptr)
        return nullptr;
    *copy = best;
    copy->categories = nullptr;
    copy->url = nullptr;
    copy->matched_queries = nullptr;
    category_dup(&copy->categories, best.categories);
    copy->url = strdup(best.url);
    if (best.matched_queries != nullptr)
        copy->matched_queries = strdup(best.matched_queries);
    if (copy->categories == nullptr || copy->url == nullptr ||
        (best.matched_queries != nullptr && copy->matched_queries == nullptr)) {
        mdbstructs_result_destroy(copy);
        return nullptr;
    }
    return copy;
}

mdbstructs_servers mdbstructs_results_get_old(const mdbstructs_result_set_type *set)
{
    mdbstructs_servers out;
    for (int i = set->num_results - 1; i >= 0; i--)
        if (set->results[static_cast<size_t>(i)].insert_time < set->best_time)
            out.push_back(set->results[static_cast<size_t>(i)].server);
    for (mdbstructs_server *server : set->stale_servers)
        out.push_back(server);
    return out;
}

mdbstructs_servers mdbstructs_results_get_good(const mdbstructs_result_set_type *set)
{
    mdbstructs_servers out;
    if (set->best_result_count == 0)
        return out;
    for (int i = set->num_results - 1; i >= 0; i--)
        if (set->results[static_cast<size_t>(i)].insert_time == set->best_time)
            out.push_back(set->results[static_cast<size_t>(i)].server);
    return out;
}

void mdbstructs_results_destroy(mdbstructs_result_set_type *set)
{
    if (set == nullptr)
        return;
    for (auto &r : set->results)
        result_clear(&r);
    set->results.clear();
    set->best_results.clear();
    set->no_pool_servers.clear();
    set->no_conn_servers.clear();
    set->no_record_servers.clear();
    set->stale_servers.clear();
    set->num_results = 0;
    set->best_result_count = 0;
}

void mdbstructs_result_destroy(mdbstructs_lookup_result_type *result)
{
    if (result == nullptr)
        return;
    result_clear(result);
    free(result);
}

mdbstructs_lookup_result_type *mdbstructs_create_result_url(const MDBURL *key, long ttl, long insert_time,
                                                            const cat_t *categories, const char *matched_queries)
{
    if (key == nullptr || categories == nullptr || key->url == nullptr)
        return nullptr;
    mdbstructs_lookup_result_type *r = static_cast<mdbstructs_lookup_result_type *>(calloc(1, sizeof *r));
    if (r == nullptr)
        return nullptr;
    r->ttl = ttl;
    r->insert_time = insert_time;
    r->poolId = key->poolId;
    memcpy(r->sha1, key->sha1, MDB_SHA1_LEN);
    category_dup(&r->categories, categories);
    r->url = strdup(key->url);
    if (matched_queries != nullptr)
        r->matched_queries = strdup(matched_queries);
    if (r->categories == nullptr || r->url == nullptr || (matched_queries != nullptr && r->matched_queries == nullptr)) {
        mdbstructs_result_destroy(r);
        return nullptr;
    }
    return r;
}

int mdbstructs_table_pool(const char *name, int num_pools)
{
    static const char prefix[] = "tblpool";
    if (name == nullptr || strncmp(name, prefix, sizeof prefix - 1) != 0)
        return -1;
    const char *digits = name + sizeof prefix - 1;
    if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != '\0'))
        return -1;
    long n = 0;
    for (const char *p = digits; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
        if (n >= num_pools)
            return -1;
    }
    return static_cast<int>(n);
}
