// Master-database records: one record per database server with its idle connections and its
// connect thread, the server list of one plug-in instance, the pool table list (which connected
// servers hold which pool) and the result set that collects and classifies one lookup's answers.
// Nothing here speaks SQL: opening and closing a connection and the connect thread's work are
// functions the plug-in hands in.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "category.h"
#include "mdburl.h"

struct mdbstructs_server;

// One open database connection; `handle` is the client library's and is closed by the server's
// close function.
typedef struct mdbstructs_conn_type {
    void *handle;
} mdbstructs_conn_type;

// Opens one new connection for the server, or null.
typedef mdbstructs_conn_type *(*mdbstructs_open_func)(mdbstructs_server *server, void *data);
// Closes and frees a connection.
typedef void (*mdbstructs_close_func)(mdbstructs_conn_type *conn);
// Body of a server's connect thread.
typedef void (*mdbstructs_thread_func)(mdbstructs_server *server, void *data);

struct mdbstructs_server {
    char *name = nullptr;  // host ":" database
    char *database = nullptr;
    char *ip = nullptr;
    char *user = nullptr;
    char *password = nullptr;  // never printed
    std::atomic<int> connected{0};
    std::atomic<int> suppress_conn_error{0};
    std::atomic<int> matched_queries_on{0};
    std::mutex lock;                                  // guards unused_conns
    std::vector<mdbstructs_conn_type *> unused_conns;  // a stack: the back is lent first
    pthread_t connect_thread{};
    bool thread_started = false;
    mdbstructs_open_func get_conn_func = nullptr;
    void *get_conn_func_data = nullptr;
    mdbstructs_close_func close_conn_func = nullptr;
};

typedef std::vector<mdbstructs_server *> mdbstructs_servers;

// The servers of one instance; the server added last stands in front.
typedef struct mdbstructs_server_list_type {
    std::vector<mdbstructs_server *> list;  // back is the front
} mdbstructs_server_list_type;

typedef struct mdbstructs_pool_info_type {
    std::shared_mutex lock;
    std::vector<mdbstructs_server *> list;  // in bind order; the server bound last is the front
} mdbstructs_pool_info_type;

typedef struct mdbstructs_tbl_list_type {
    int num_pools = 0;
    mdbstructs_pool_info_type *tblpools = nullptr;
    int good_pool_count = 0;
    pthread_cond_t count_cond;  // on CLOCK_MONOTONIC
    pthread_mutex_t count_cond_lock;
} mdbstructs_tbl_list_type;

// One server's answer, or an entry to be written.
typedef struct mdbstructs_lookup_result_type {
    mdbstructs_server *server;
    cat_t *categories;
    long ttl;
    long insert_time;
    char *url;
    char *matched_queries;
    unsigned char sha1[MDB_SHA1_LEN];
    int poolId;
} mdbstructs_lookup_result_type;

typedef struct mdbstructs_result_set_type {
    int expected_num_results = 0;
    int num_results = 0;
    std::vector<mdbstructs_lookup_result_type> results;
    long best_time = 0;
    std::vector<int> best_results;
    int best_result_count = 0;
    mdbstructs_servers no_pool_servers;
    mdbstructs_servers no_conn_servers;
    mdbstructs_servers no_record_servers;
    // Servers whose row could not be read: they hold the URL, so a repair updates them.
    mdbstructs_servers stale_servers;
} mdbstructs_result_set_type;

// mdbstructs_results_add_result's rejections.
#define MDBSTRUCTS_RESULT_REJECTED (-1)  // too many answers, or memory
#define MDBSTRUCTS_RESULT_UNREADABLE (-2)  // ttl 0 with an insert time: the row exists but is unusable

// ---- Servers ----
int mdbstructs_server_init(mdbstructs_server *server, const char *host, const char *database, const char *user,
                           const char *password, mdbstructs_thread_func thread_func, void *thread_data,
                           mdbstructs_open_func open_func, void *open_data, mdbstructs_close_func close_func);
// Joins the connect thread (its body must have been told to end), closes the idle connections.
void mdbstructs_server_destroy(mdbstructs_server *server);
int mdbstructs_server_add_conn(mdbstructs_server *server, mdbstructs_conn_type *conn);
int mdbstructs_server_free_conn(mdbstructs_server *server, mdbstructs_conn_type *conn);
mdbstructs_conn_type *mdbstructs_server_get_conn(mdbstructs_server *server);
void mdbstructs_server_destroy_conns(mdbstructs_server *server);
int mdbstructs_server_conn_count(mdbstructs_server *server);
// missing: how many pool tables lack the column; 0 sets matched_queries_on.
void mdbstructs_server_set_matched_queries(mdbstructs_server *server, long long missing);
// Name, host:database (user), idle count; never the password. Length, or -1 when it does not fit.
int mdbstructs_server_print(mdbstructs_server *server, char *buffer, int length);

// ---- Server list ----
int mdbstructs_serverlist_init(mdbstructs_server_list_type *list);
void mdbstructs_serverlist_destroy(mdbstructs_server_list_type *list);
// A new record in front, connect thread started; null on failure (nothing left behind).
mdbstructs_server *mdbstructs_serverlist_add(mdbstructs_server_list_type *list, const char *host,
                                             const char *database, const char *user, const char *password,
                                             mdbstructs_thread_func thread_func, void *thread_data,
                                             mdbstructs_open_func open_func, void *open_data,
                                             mdbstructs_close_func close_func);
int mdbstructs_serverlist_print(mdbstructs_server_list_type *list, char *buffer, int length);
int mdbstructs_serverlist_count(mdbstructs_server_list_type *list);

// ---- Pools ----
int mdbstructs_poollist_init(mdbstructs_tbl_list_type *list, int num_pools);
void mdbstructs_poollist_destroy(mdbstructs_tbl_list_type *list);
int mdbstructs_poollist_bindserver(mdbstructs_tbl_list_type *list, int pool, mdbstructs_server *server);
int mdbstructs_poollist_unbindserver(mdbstructs_tbl_list_type *list, int pool, mdbstructs_server *server);
int mdbstructs_poollist_get_server_count(mdbstructs_tbl_list_type *list, int pool);
int mdbstructs_poollist_good_count(mdbstructs_tbl_list_type *list);
// The pool's connected servers, the earliest bound first; 0, or -1 for a pool out of range.
int mdbstructs_poollist_get_servers(mdbstructs_tbl_list_type *list, int pool, mdbstructs_servers *out);
int mdbstructs_poollist_print(mdbstructs_tbl_list_type *list, int pool, char *buffer, int length);

// ---- Results ----
int mdbstructs_results_init(mdbstructs_result_set_type *set, int num_servers);
// 0; MDBSTRUCTS_RESULT_REJECTED or MDBSTRUCTS_RESULT_UNREADABLE when the row is not taken.
int mdbstructs_results_add_result(mdbstructs_result_set_type *set, mdbstructs_server *server, const char *ttl,
                                  const char *insert_time, const char *cat, const char *matched_queries,
                                  const char *url, const unsigned char *sha1, int pool);
int mdbstructs_results_add_noconn(mdbstructs_result_set_type *set, mdbstructs_server *server);
int mdbstructs_results_add_nopool(mdbstructs_result_set_type *set, mdbstructs_server *server);
int mdbstructs_results_add_notfound(mdbstructs_result_set_type *set, mdbstructs_server *server);
int mdbstructs_results_add_stale(mdbstructs_result_set_type *set, mdbstructs_server *server);
int mdbstructs_results_count_results(const mdbstructs_result_set_type *set);
// A copy of the newest answer, or null.
mdbstructs_lookup_result_type *mdbstructs_results_extract_latest(const mdbstructs_result_set_type *set);
// Servers older than the newest answer (and those whose row could not be read), and those
// sharing its time; both in reverse answer order.
mdbstructs_servers mdbstructs_results_get_old(const mdbstructs_result_set_type *set);
mdbstructs_servers mdbstructs_results_get_good(const mdbstructs_result_set_type *set);
void mdbstructs_results_destroy(mdbstructs_result_set_type *set);
// Frees one result made by extract_latest or create_result_url (the record too).
void mdbstructs_result_destroy(mdbstructs_lookup_result_type *result);
mdbstructs_lookup_result_type *mdbstructs_create_result_url(const MDBURL *key, long ttl, long insert_time,
                                                            const cat_t *categories, const char *matched_queries);
// Pool number of a listed table name: "tblpool" and a decimal number without leading zeros,
// below num_pools; -1 otherwise.
int mdbstructs_table_pool(const char *name, int num_pools);
