// Master-database read plug-in; see readmdb.h. Statements use single-quoted literals escaped for
// their connection, so no text from a URL, a category or the administration server can change
// a statement (and ANSI_QUOTES servers read them the same way).
#include "readmdb.h"

#include <errno.h>
#include <mysql.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config.h"
#include "qxlog.h"
#include "qxnet.h"
#include "rwlock.h"
#include "snmp_lib.h"
#include "urllist.h"
#include "urlque.h"
#include "webdb.h"

// Keeps category answers for URLs in MySQL tables that are replicated by the client itself: a
// lookup asks each server bound to the URL's pool, takes the latest row and writes it back to
// servers that lack it or hold an older one. A connect thread for each server opens its
// connections, finds its pool tables and binds it to them, so lookups see only servers that got
// that far. The live instance sits in one global pointer under a read-write lock: lookups,
// additions and dumps hold it for reading, while a reload builds a complete new instance first and
// then swaps it in.
const read_plugin readmdb_plugin = {READ_PLUGIN_MDB,          readmdb_config_initialize, readmdb_config_dump,
                                    readmdb_config_terminate, readmdb_lookup_url,        readmdb_add_url};

readmdb_stats_t readmdb_stats;

namespace {

// A pool's table is this prefix followed by its number, so pool 3 is tblpool3. The table listing
// in real_get_pools spells the same prefix out in its own pattern, so the two must change
// together.
const char readmdb_tblpool_prefix[] = "tblpool";

// Read and replaced under readmdb_global_lock, except at start-up. Whoever uses the instance keeps
// the read lock for as long as it touches the instance or its servers, because a reload destroys
// the old one as soon as it has swapped the pointer.
readmdb_mod_data_type *readmdb_global = nullptr;
rwlock_t readmdb_global_lock = RWL_INITIALIZER;
bool readmdb_snmp_registered = false;

// ---- Connections ----

MYSQL *conn_mysql(mdbstructs_conn_type *conn)
{
    return static_cast<MYSQL *>(conn->handle);
}

// Frees both the client library handle and the wrapper around it, so the connection must already
// be out of its server's pool and must not be used again. Null is accepted and does nothing.
void readmdb_close_conn(mdbstructs_conn_type *conn)
{
    if (conn == nullptr)
        return;
    mysql_close(conn_mysql(conn));
    delete conn;
}

// Opens one connection for the server, or returns null with nothing left allocated. Each error
// path after mysql_init closes the handle itself, because no wrapper owns it until the end. It is
// handed to the server list by populate_row and called through get_conn_func in
// readmdb_connect_pass, where data is the instance.
mdbstructs_conn_type *readmdb_connect_server(mdbstructs_server *server, void *data)
{
    readmdb_mod_data_type *inst = static_cast<readmdb_mod_data_type *>(data);
    MYSQL *m = mysql_init(nullptr);
    if (m == nullptr) {
        qxlog_send(QXLOG_ERROR, "readmdb: connect_server - Failed to allocate MySQL object for: %s\n", server->name);
        return nullptr;
    }
    // Options take effect only when set before mysql_real_connect. The cast needs a value that is
    // not negative, which parse_config ensures; a negative one would turn into an enormous
    // timeout.
    unsigned int timeout = static_cast<unsigned int>(inst->config.readmdb_network_timeout);
    if (mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) != 0 ||
        mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout) != 0 ||
        mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout) != 0) {
        qxlog_send(QXLOG_ERROR, "readmdb: connect_server - Failed to set timeout for: %s (%s)\n", server->name,
                   mysql_error(m));
        mysql_close(m);
        return nullptr;
    }
    // The client library uses a Unix socket on its own for the host name localhost; forcing the
    // protocol makes such a server go through TCP like the others.
    if (inst->config.readmdb_disable_local_socket) {
        unsigned int protocol = MYSQL_PROTOCOL_TCP;
        if (mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol) != 0) {
            qxlog_send(QXLOG_ERROR, "readmdb: connect_server - Failed to force tcp for: %s (%s)\n", server->name,
                       mysql_error(m));
            mysql_close(m);
            return nullptr;
        }
    }
    if (mysql_real_connect(m, server->ip, server->user, server->password, server->database, 0, nullptr, 0) ==
        nullptr) {
        // The connect threads try again about once a second, so a server that is down would fill
        // the log. One message is written per outage; the flag is cleared further down, once a
        // connection has succeeded.
        if (!server->suppress_conn_error) {
            qxlog_send(QXLOG_ERROR,
                       "readmdb: connect_server - Failed to connect to: %s (%s).  Further conn errors suppressed.\n",
                       server->name, mysql_error(m));
            server->suppress_conn_error = 1;
        }
        mysql_close(m);
        return nullptr;
    }
    mdbstructs_conn_type *conn = new (std::nothrow) mdbstructs_conn_type{m};
    if (conn == nullptr) {
        mysql_close(m);
        return nullptr;
    }
    server->suppress_conn_error = 0;
    qxlog_send(QXLOG_MESSAGE, "readmdb: connect_server - MySQL Connection Opened: %s\n", server->name);
    return conn;
}

// Escaped copy of len bytes for the connection.
std::string escape(MYSQL *m, const char *text, size_t len)
{
    // mysql_real_escape_string needs room for two bytes per input byte plus a terminator. For the
    // three bytes a'b the buffer is 7 bytes, the escaped text takes 4, and the resize drops the
    // rest along with the terminator.
    std::string out(2 * len + 1, '\0');
    unsigned long n = mysql_real_escape_string(m, out.data(), text, static_cast<unsigned long>(len));
    out.resize(n);
    return out;
}

// Treats null as empty text, so an entry without matched_queries is written as an empty string. It
// measures with strlen, so binary values such as the SHA-1 must use the overload with a length.
std::string escape(MYSQL *m, const char *text)
{
    return escape(m, text ? text : "", text ? strlen(text) : 0);
}

// Client library errors (2000 and up) mean the connection itself is unusable.
bool connection_lost(MYSQL *m)
{
    unsigned int e = mysql_errno(m);
    return e >= 2000 && e < 3000;
}

// Ends a caller's use of a connection: it returns to the server's pool, or is closed if it is lost
// or the pool refuses it. The caller must work out lost beforehand, since the handle may no longer
// exist afterwards.
void give_back(mdbstructs_server *server, mdbstructs_conn_type *conn, bool lost)
{
    if (lost)
        readmdb_close_conn(conn);
    else if (mdbstructs_server_free_conn(server, conn) != 0)
        readmdb_close_conn(conn);
}

// ---- Discovery ----

int real_get_pools(readmdb_mod_data_type *inst, mdbstructs_server *server, std::vector<int> *pools)
{
    // Discovery borrows from the server's own pool, which is why readmdb_connect_pass adds the
    // opened connections before it calls this.
    mdbstructs_conn_type *conn = mdbstructs_server_get_conn(server);
    if (conn == nullptr) {
        qxlog_send(QXLOG_ERROR, "readmdb: get pools, cant get connection\n");
        return -1;
    }
    MYSQL *m = conn_mysql(conn);
    MYSQL_RES *tables = mysql_list_tables(m, "tblpool%");
    if (tables == nullptr) {
        qxlog_send(QXLOG_ERROR, "readmdb: get pools - Pool Test Could Not List Tables Error on '%s' ( %s )\n",
                   server->name, mysql_error(m));
        give_back(server, conn, connection_lost(m));
        return -1;
    }
    // The names are copied because row pointers die with the result, and the result is released
    // before more queries run on the same connection.
    std::vector<std::string> names;
    while (MYSQL_ROW row = mysql_fetch_row(tables))
        if (row[0] != nullptr)
            names.emplace_back(row[0]);
    mysql_free_result(tables);
    for (const std::string &name : names) {
        // The pattern also matches tables whose suffix is not a usable pool number. Those give a
        // negative pool here and are skipped, so the rest of the server's pools still count.
        int pool = mdbstructs_table_pool(name.c_str(), inst->config.readmdb_numpools);
        if (pool < 0) {
            qxlog_send(QXLOG_ERROR, "readmdb: get_pools - WARNING!!!! Found Out of Bounds Pool on '%s' ( %s )\n",
                       server->name, name.c_str());
            continue;
        }
        char query[128];
        // The count serves as a test that the table can be read; its value is only logged. An
        // empty table still returns one row holding 0 and so passes, while a table that fails any
        // step is left out of pools without failing the whole discovery.
        snprintf(query, sizeof query, "SELECT COUNT(*) AS c FROM %s%d", readmdb_tblpool_prefix, pool);
        if (mysql_query(m, query) != 0) {
            qxlog_send(QXLOG_ERROR, "readmdb: get_pools - Pool Test Fetch Failed on '%s' ( %s ) Error( %s )\n",
                       server->name, name.c_str(), mysql_error(m));
            continue;
        }
        MYSQL_RES *res = mysql_store_result(m);
        if (res == nullptr) {
            qxlog_send(QXLOG_ERROR, "readmdb: get_pools - Pool Failed on '%s' ( %s ) Error( %s )\n", server->name,
                       name.c_str(), mysql_error(m));
            continue;
        }
        MYSQL_ROW row = mysql_fetch_row(res);
        if (row == nullptr || row[0] == nullptr) {
            qxlog_send(QXLOG_ERROR, "readmdb: get_pools - Error Fetching Row on '%s' ( %s ) Rows( %s )\n",
                       server->name, name.c_str(), "(null)");
            mysql_free_result(res);
            continue;
        }
        qxlog_send(QXLOG_MESSAGE, "readmdb: get_pools - Success Server (%s) Pool (%s) Rows(%s) Pool(%d)\n",
                   server->name, name.c_str(), row[0], pool);
        mysql_free_result(res);
        pools->push_back(pool);
    }
    give_back(server, conn, connection_lost(m));
    return 0;
}

// Tells the server object how many of its pool tables lack the matched_queries column. Later
// statements name that column only if server->matched_queries_on is set, so this has to run before
// the server is bound to its pools.
int real_get_matched_queries(readmdb_mod_data_type *, mdbstructs_server *server, const std::vector<int> &pools)
{
    // Without pools the list below would become IN (), which MySQL rejects as a syntax error. The
    // value 1 is passed instead, the same as for one table without the column.
    if (pools.empty()) {
        mdbstructs_server_set_matched_queries(server, 1);
        return 0;
    }
    mdbstructs_conn_type *conn = mdbstructs_server_get_conn(server);
    if (conn == nullptr) {
        qxlog_send(QXLOG_ERROR, "readmdb: get pools, cant get connection\n");
        return -1;
    }
    MYSQL *m = conn_mysql(conn);
    std::string query = "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME = 'matched_queries' "
                        "AND TABLE_SCHEMA = '" + escape(m, server->database) + "' AND TABLE_NAME IN (";
    // Builds the quoted list: pools 0 and 3 give 'tblpool0', 'tblpool3' with the comma placed
    // before each name but the first.
    for (size_t i = 0; i < pools.size(); i++)
        query += (i ? ", '" : "'") + std::string(readmdb_tblpool_prefix) + std::to_string(pools[i]) + "'";
    query += ")";
    int rc = -1;
    MYSQL_RES *res = nullptr;
    MYSQL_ROW row = nullptr;
    if (mysql_query(m, query.c_str()) != 0) {
        qxlog_send(QXLOG_ERROR, "readmdb: get_pool_matched_queries - Pool Test Fetch Failed on '%s' Error( %s )\n",
                   server->name, mysql_error(m));
    } else if ((res = mysql_store_result(m)) == nullptr) {
        qxlog_send(QXLOG_ERROR, "readmdb: get_pool_matched_queries - Pool Failed on '%s' Error( %s )\n",
                   server->name, mysql_error(m));
    } else if ((row = mysql_fetch_row(res)) == nullptr || row[0] == nullptr) {
        qxlog_send(QXLOG_ERROR, "readmdb: get_pool_matched_queries - Error Fetching Row on '%s' Error( %s )\n",
                   server->name, mysql_error(m));
    } else {
        long long count = strtoll(row[0], nullptr, 10);
        long long held = static_cast<long long>(pools.size());
        // A table has at most one column of that name, so the difference is the number of tables
        // without it. Three pools with two matching columns give 1; the result is 0 only if all of
        // them have the column.
        mdbstructs_server_set_matched_queries(server, held - count);
        qxlog_send(QXLOG_MESSAGE,
                   "readmdb: get_pool_matched_queries - Success Server (%s) Match_queries number(%s) Pool "
                   "number(%lld)\n",
                   server->name, row[0], held);
        rc = 0;
    }
    if (res != nullptr)
        mysql_free_result(res);
    give_back(server, conn, connection_lost(m));
    return rc;
}

const readmdb_discovery real_discovery = {real_get_pools, real_get_matched_queries};
// readmdb_connect_pass loads this once per pass and calls both steps through that copy, so a swap
// by readmdb_set_discovery cannot mix two sets within one pass. Only the pointer is kept, so a
// replacement must outlive its use.
std::atomic<const readmdb_discovery *> readmdb_discovery_ops{&real_discovery};

// ---- Statements of a lookup ----

void real_get_lookup_result(readmdb_mod_data_type *, mdbstructs_server *server, const MDBURL *key,
                            mdbstructs_result_set_type *set)
{
    // Every path of this function files the server under one outcome in the set.
    // readmdb_lookup_url_internal compares the number of outcomes with the number of servers and
    // fails the lookup if they differ, so a new early return must add an outcome too.
    mdbstructs_conn_type *conn = mdbstructs_server_get_conn(server);
    if (conn == nullptr) {
        mdbstructs_results_add_noconn(set, server);
        qxlog_send(QXLOG_ERROR, "readmdb: get_lookup_result - cant get connection to '%s'\n", server->name);
        return;
    }
    MYSQL *m = conn_mysql(conn);
    bool mq = server->matched_queries_on;
    // Both times come from the database server's clock, so a clock difference to this host does
    // not shift the TTL. A row that expired a minute ago gives -60, and
    // readmdb_process_lookup_request treats a negative TTL as expired.
    std::string query = "SELECT UNIX_TIMESTAMP(expire) - UNIX_TIMESTAMP(NOW()) as ttl, UNIX_TIMESTAMP(insert_time), cat";
    if (mq)
        query += ", matched_queries";
    // The hash is raw bytes that may include zeros, so it is escaped by its fixed length.
    // Comparing the URL text as well keeps two URLs with the same hash apart.
    query += " FROM " + std::string(readmdb_tblpool_prefix) + std::to_string(key->poolId) + " WHERE sha1='" +
             escape(m, reinterpret_cast<const char *>(key->sha1), MDB_SHA1_LEN) + "' AND url = '" +
             escape(m, key->url) + "' LIMIT 1";
    if (mysql_query(m, query.c_str()) != 0) {
        unsigned int e = mysql_errno(m);
        // The two branches have different effects later: a no-pool server is unbound from this one
        // pool and keeps its connections, while a no-connection server has all its connections
        // destroyed. These error numbers take the first branch, anything else the second.
        if (e == 1024 || e == 1039 || e == 1051 || e == 1054 || e == 1146) {
            mdbstructs_results_add_nopool(set, server);
            readmdb_stats.error_no_pool.fetch_add(1, std::memory_order_relaxed);
            qxlog_send(QXLOG_DEBUG, "readmdb: get_lookup_result - no such table %s%d on '%s': %s\n",
                       readmdb_tblpool_prefix, key->poolId, server->name, mysql_error(m));
        } else {
            mdbstructs_results_add_noconn(set, server);
            readmdb_stats.error_no_connect.fetch_add(1, std::memory_order_relaxed);
            qxlog_send(QXLOG_DEBUG, "readmdb: get_lookup_result - query '%s' failed on '%s': %s\n", query.c_str(),
                       server->name, mysql_error(m));
        }
        give_back(server, conn, connection_lost(m));
        return;
    }
    MYSQL_RES *res = mysql_store_result(m);
    // A SELECT that succeeded must have a result set, so null means that reading it failed. The
    // server is filed as having no such pool and is unbound from it by the caller.
    if (res == nullptr) {
        mdbstructs_results_add_nopool(set, server);
        readmdb_stats.error_no_pool.fetch_add(1, std::memory_order_relaxed);
        qxlog_send(QXLOG_ERROR, "readmdb: get_lookup_result - failed to store results on  '%s' %s%d : corrupted table?\n",
                   server->name, readmdb_tblpool_prefix, key->poolId);
        give_back(server, conn, connection_lost(m));
        return;
    }
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row == nullptr) {
        mdbstructs_results_add_notfound(set, server);
    } else {
        // The field order must follow the SELECT list above. row[3] exists only if matched_queries
        // was selected, so reading it without mq would go past the end of the row.
        int rc = mdbstructs_results_add_result(set, server, row[0], row[1], row[2], mq ? row[3] : nullptr, key->url,
                                               key->sha1, key->poolId);
        // An unreadable row still exists, so it is filed as stale and not as missing; a server on
        // the not-found list would be sent an INSERT for a row it already has.
        if (rc == MDBSTRUCTS_RESULT_UNREADABLE)
            mdbstructs_results_add_stale(set, server);
        else if (rc != 0)
            mdbstructs_results_add_notfound(set, server);
    }
    mysql_free_result(res);
    give_back(server, conn, false);
}

// "5,7,9" from the set, at most 25600 bytes.
std::string category_text(const cat_t *cats)
{
    std::string out;
    if (cats == nullptr)
        return out;
    for (uint32_t i = 0; i < cats->num; i++) {
        std::string number = std::to_string(cats->catnums[i]);
        // The length is checked before a number is appended, so a long set is cut between numbers
        // and never inside one. Null and empty sets both give an empty string.
        if (out.size() + number.size() + 1 >= 25600)
            break;
        out += number;
        out += ",";
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// Writes one entry to one server with a connection borrowed for this statement. Having no
// connection counts as a failed write, in the log and in the counter. An UPDATE that matches no
// row still returns 0, since only the success of the statement is checked.
int real_run_insert_update(readmdb_mod_data_type *, mdbstructs_server *server, const mdbstructs_lookup_result_type *r,
                           int insert)
{
    const char *what = insert ? "insert" : "update";
    std::string cats = category_text(r->categories);
    int rc = -1;
    mdbstructs_conn_type *conn = mdbstructs_server_get_conn(server);
    bool lost = false;
    if (conn != nullptr) {
        MYSQL *m = conn_mysql(conn);
        bool mq = server->matched_queries_on;
        std::string table = std::string(readmdb_tblpool_prefix) + std::to_string(r->poolId);
        std::string sha1 = escape(m, reinterpret_cast<const char *>(r->sha1), MDB_SHA1_LEN);
        std::string url = escape(m, r->url);
        // The expiry is relative to each server's own clock, matching how the lookup computes the
        // TTL. The insert time is an absolute value taken from the entry, so all servers store the
        // same one and none looks newer than another after a copy.
        std::string expire = "NOW() + INTERVAL " + std::to_string(r->ttl) + " SECOND";
        std::string inserted = "FROM_UNIXTIME(" + std::to_string(r->insert_time) + ")";
        std::string q;
        if (insert) {
            q = "INSERT INTO " + table + " (sha1, url, expire, insert_time" + (mq ? ", matched_queries" : "") +
                ", cat) VALUES ('" + sha1 + "', '" + url + "', " + expire + ", " + inserted;
            if (mq)
                q += ", '" + escape(m, r->matched_queries) + "'";
            q += ", '" + escape(m, cats.c_str()) + "')";
        } else {
            q = "UPDATE " + table + " SET expire = " + expire + ", insert_time = " + inserted;
            if (mq)
                q += ", matched_queries = '" + escape(m, r->matched_queries) + "'";
            q += ", cat = '" + escape(m, cats.c_str()) + "' WHERE sha1 = '" + sha1 + "' AND url = '" + url + "'";
        }
        rc = mysql_query(m, q.c_str()) == 0 ? 0 : -1;
        // Taken straight after the query, because mysql_errno reports on the most recent call for
        // the handle.
        lost = rc != 0 && connection_lost(m);
    }
    qxlog_send(QXLOG_REMOTEADMIN,
               "readmdb: run_insert_update - %s running %s: server = '%s' table = %s%d cat = %s expirettl = %ld "
               "seconds url=%s\n",
               rc == 0 ? "success" : "Error", what, server->name, readmdb_tblpool_prefix, r->poolId, cats.c_str(),
               r->ttl, r->url);
    if (rc != 0)
        (insert ? readmdb_stats.error_insert : readmdb_stats.error_update).fetch_add(1, std::memory_order_relaxed);
    if (conn != nullptr)
        give_back(server, conn, lost);
    return rc;
}

const readmdb_statements real_statements = {real_get_lookup_result, real_run_insert_update};
// Lookups and writes reach MySQL through this pointer. Like the discovery pointer it is atomic
// because worker threads read it while readmdb_set_statements may replace it, and the table it
// points to is not copied.
std::atomic<const readmdb_statements *> readmdb_ops{&real_statements};

// Writes the entry to every listed server; -1 only when the list was not empty and every one
// failed.
int run_list(readmdb_mod_data_type *inst, const mdbstructs_servers &servers, const mdbstructs_lookup_result_type *r,
             int insert)
{
    if (servers.empty())
        return 0;
    int good = 0;
    for (mdbstructs_server *server : servers)
        if (readmdb_ops.load()->run_insert_update(inst, server, r, insert) == 0)
            good++;
    return good > 0 ? 0 : -1;
}

// Sorts the servers of one lookup by their outcome. The server pointers belong to the instance and
// stay valid only while its lock is held. latest is owned by whoever holds this struct and must be
// released with mdbstructs_result_destroy, as there is no destructor to do it.
struct lookup_lists {
    mdbstructs_servers no_pool, not_conn, not_found, old, good;
    mdbstructs_lookup_result_type *latest = nullptr;
};

// Asks every connected server of the key's pool, one after the other.
int readmdb_lookup_url_internal(readmdb_mod_data_type *inst, const MDBURL *key, lookup_lists *out)
{
    mdbstructs_servers servers;
    mdbstructs_result_set_type set;
    if (mdbstructs_poollist_get_servers(&inst->tables, key->poolId, &servers) != 0 ||
        mdbstructs_results_init(&set, static_cast<int>(servers.size())) != 0) {
        qxlog_send(QXLOG_ERROR, "readmdb: lookup_url_internal - Could not get serverlist for query!\n");
        return -1;
    }
    // Loaded once so that all servers of this lookup are asked through the same table.
    const readmdb_statements *ops = readmdb_ops.load();
    for (mdbstructs_server *server : servers)
        ops->get_lookup_result(inst, server, key, &set);
    int answers = mdbstructs_results_count_results(&set);
    if (answers != static_cast<int>(servers.size())) {
        qxlog_send(QXLOG_ERROR, "readmdb: lookup_url_internal - number of results (%d) != number of servers (%d)!\n",
                   answers, static_cast<int>(servers.size()));
        mdbstructs_results_destroy(&set);
        return -1;
    }
    // Copying the lists can throw when memory runs out. latest is taken from the set only
    // afterwards, so this path has no result of its own to release and out->latest stays null.
    try {
        out->no_pool = set.no_pool_servers;
        out->not_conn = set.no_conn_servers;
        out->not_found = set.no_record_servers;
        out->old = mdbstructs_results_get_old(&set);
        out->good = mdbstructs_results_get_good(&set);
    } catch (...) {
        qxlog_send(QXLOG_ERROR, "readmdb: lookup_url_internal - Error getting old entry servers!\n");
        mdbstructs_results_destroy(&set);
        return -1;
    }
    // Must come before the destroy: extracting moves the result out of the set to the caller, who
    // then owns it.
    out->latest = mdbstructs_results_extract_latest(&set);
    mdbstructs_results_destroy(&set);
    return 0;
}

// Applies what a lookup learned about failing servers. A missing table costs the server only this
// pool, while a failed connection drops all its connections. It runs before the write-backs, and
// so before the server count that decides on queueing.
void unbind_and_disconnect(readmdb_mod_data_type *inst, int pool, const lookup_lists &lists)
{
    for (mdbstructs_server *server : lists.no_pool)
        mdbstructs_poollist_unbindserver(&inst->tables, pool, server);
    for (mdbstructs_server *server : lists.not_conn)
        mdbstructs_server_destroy_conns(server);
}

// Replaces the URL's categories with the single number 254 and creates the set if there is none.
// If memory runs out, the URL is left without categories and the caller still returns its code.
void set_254(URL *u)
{
    if (u->cat == nullptr)
        u->cat = category_new();
    if (u->cat == nullptr)
        return;
    category_clear(u->cat);
    category_add_number(u->cat, 254);
}

// ---- Instances ----

int parse_config(configuration *config, readmdb_mod_config_type *c)
{
    *c = readmdb_mod_config_type();
    // The only setting without a usable default: it must be present, positive and a power of two,
    // so 64 is accepted and 48 refused. The calls below ignore a missing setting, which leaves the
    // default from the struct, and then check the range where one applies.
    if (config_parse_int(config, "readmdb_numpools", &c->readmdb_numpools) != 0 || c->readmdb_numpools <= 0 ||
        !mdburl_numpool_ispower2(c->readmdb_numpools)) {
        qxlog_send(QXLOG_ERROR, "readmdb: parse_config - Invalid or missing readmdb_numpools setting\n");
        return -1;
    }
    config_parse_int(config, "readmdb_network_timeout", &c->readmdb_network_timeout);
    if (c->readmdb_network_timeout < 0) {
        qxlog_send(QXLOG_ERROR, "readmdb: parse_config - Invalid readmdb_network_timeout setting\n");
        return -1;
    }
    config_parse_int(config, "readmdb_initial_conns_per_server", &c->readmdb_initial_conns_per_server);
    if (c->readmdb_initial_conns_per_server < 1 || c->readmdb_initial_conns_per_server > 5000) {
        qxlog_send(QXLOG_ERROR, "readmdb: parse_config - Invalid or missing readmdb_initial_conns_per_server\n");
        return -1;
    }
    config_parse_msec(config, "readmdb_startup_pause_msec", &c->readmdb_startup_pause_msec);
    if (c->readmdb_startup_pause_msec < 0) {
        qxlog_send(QXLOG_ERROR, "readmdb: parse_config - Invalid readmdb_startup_pause_msec\n");
        return -1;
    }
    config_parse_boolean(config, "readmdb_que_nopool", &c->readmdb_que_nopool);
    config_parse_int(config, "readmdb_disable_local_socket", &c->readmdb_disable_local_socket);
    config_parse_int(config, "readmdb_urlque_priority_expired_modifier",
                     &c->readmdb_urlque_priority_expired_modifier);
    config_parse_int(config, "readmdb_urlque_priority_notfound_modifier",
                     &c->readmdb_urlque_priority_notfound_modifier);
    return 0;
}

// Sleeps in steps of 50 ms so that a shutdown is noticed within about one step. The time is
// rounded up: 120 ms takes three steps, or 150 ms. Returns false once shutdown was requested, even
// if that happened during the last step.
bool sleep_unless_shutdown(readmdb_mod_data_type *inst, int msec)
{
    for (int waited = 0; waited < msec; waited += 50) {
        if (inst->thread_shutdown.load())
            return false;
        usleep(50000);
    }
    return !inst->thread_shutdown.load();
}

// Body of each server's connect thread. It tries a pass about every second whatever the last
// result was; on a connected server the pass returns at once, so the loop costs little and picks
// up a server that has lost its connected state.
void readmdb_connect_thread(mdbstructs_server *server, void *data)
{
    readmdb_mod_data_type *inst = static_cast<readmdb_mod_data_type *>(data);
    while (!inst->thread_shutdown.load()) {
        readmdb_connect_pass(inst, server);
        if (!sleep_unless_shutdown(inst, 1000))
            break;
    }
}

struct populate_data {
    readmdb_mod_data_type *inst;
    int failed;
};

int populate_row(void *data, char **fields)
{
    populate_data *p = static_cast<populate_data *>(data);
    // A row with a missing field is skipped with a 0 return, so one incomplete row does not stop
    // the list from loading.
    for (int i = 0; i < 4; i++)
        if (fields == nullptr || fields[i] == nullptr)
            return 0;
    // Note the order: the second field of the row goes in before the first. The server gets its
    // connect function and thread here, both working on the instance, which therefore must not be
    // freed before its servers.
    if (mdbstructs_serverlist_add(&p->inst->servers, fields[1], fields[0], fields[2], fields[3],
                                  readmdb_connect_thread, p->inst, readmdb_connect_server, p->inst,
                                  readmdb_close_conn) == nullptr) {
        qxlog_memory_error();
        // Recorded separately because instance_create checks it next to the download's own return
        // code, so an instance with a partly loaded server list is never used.
        p->failed = 1;
        return 1;
    }
    return 0;
}

// The shutdown flag goes up first so that connect threads leave their loops. The servers are
// destroyed before the pool lists and the instance, because those threads bind into the lists and
// read the instance.
void instance_destroy(readmdb_mod_data_type *inst)
{
    if (inst == nullptr)
        return;
    inst->thread_shutdown = 1;
    mdbstructs_serverlist_destroy(&inst->servers);
    mdbstructs_poollist_destroy(&inst->tables);
    delete inst;
}

// Builds a complete instance without touching the global one, so a reload that fails leaves the
// running one in place. Returns null on a bad configuration, a failed server list or an unexpected
// wait error. It blocks until the pools are served or the wait runs out.
readmdb_mod_data_type *instance_create(configuration *config)
{
    readmdb_mod_data_type *inst = new (std::nothrow) readmdb_mod_data_type;
    if (inst == nullptr)
        return nullptr;
    if (parse_config(config, &inst->config) != 0) {
        delete inst;
        return nullptr;
    }
    if (mdbstructs_poollist_init(&inst->tables, inst->config.readmdb_numpools) != 0) {
        qxlog_send(QXLOG_ERROR, "readmdb: mod_data_init - Error initializing poollist\n");
        delete inst;
        return nullptr;
    }
    mdbstructs_serverlist_init(&inst->servers);
    populate_data data = {inst, 0};
    libwebdb_object *obj = webdb_open_api("readmdb", populate_row, &data);
    int failed = 0;
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR,
                   "readmdb: populate_serverlist: Loading master database servers failed, could not init webdb\n");
        failed = 1;
    } else {
        if (webdb_download(obj) != 0 || data.failed) {
            const char *error = libwebdb_error(obj);
            qxlog_send(QXLOG_ERROR, "readmdb: populate_serverlist: Loading master database servers failed: %s\n",
                       error ? error : "");
            failed = 1;
        }
        libwebdb_free(obj);
    }
    if (failed) {
        qxlog_send(QXLOG_ERROR, "readmdb: mod_data_init - Error getting server list\n");
        instance_destroy(inst);
        return nullptr;
    }
    // Wait until every pool has a server, each new pool restarting the wait.
    mdbstructs_tbl_list_type *t = &inst->tables;
    pthread_mutex_lock(&t->count_cond_lock);
    // The count is tested and waited for under the same mutex, so a signal between the test and
    // the wait is not lost. With 2500 ms configured the deadline is 2 s and 500 ms ahead, computed
    // anew on each turn.
    while (t->good_pool_count < t->num_pools) {
        struct timespec deadline;
        long long pause = inst->config.readmdb_startup_pause_msec;
        qxtimespec(&deadline, static_cast<long>(pause / 1000), static_cast<long>(pause % 1000));
        int rc = pthread_cond_timedwait(&t->count_cond, &t->count_cond_lock, &deadline);
        // A timeout is not an error: the instance starts with the pools it has, and the connect
        // threads go on binding servers in the background.
        if (rc == ETIMEDOUT) {
            qxlog_send(QXLOG_MESSAGE, "readmdb: Timed out waiting for \"good pool count\" (%d) to reach num pools\n",
                       t->good_pool_count);
            break;
        }
        if (rc != 0) {
            pthread_mutex_unlock(&t->count_cond_lock);
            qxlog_send(QXLOG_ERROR, "readmdb: fatal error mod_data_init - Unexpected result from condtimedwait: %s\n",
                       strerror(rc));
            instance_destroy(inst);
            return nullptr;
        }
    }
    pthread_mutex_unlock(&t->count_cond_lock);
    return inst;
}

// Resets the counters on every call but registers them once, as the flag survives a shutdown
// followed by a new start.
void register_snmp()
{
    readmdb_stats.error_no_connect = 0;
    readmdb_stats.error_no_pool = 0;
    readmdb_stats.error_insert = 0;
    readmdb_stats.error_update = 0;
    if (readmdb_snmp_registered)
        return;
    readmdb_snmp_registered = true;
    const struct {
        const char *name;
        std::atomic<unsigned long> *var;
    } counters[] = {{"mdbErrorNoConnect", &readmdb_stats.error_no_connect},
                    {"mdbErrorNoPool", &readmdb_stats.error_no_pool},
                    {"mdbErrorInsert", &readmdb_stats.error_insert},
                    {"mdbErrorUpdate", &readmdb_stats.error_update}};
    // The last OID number follows the order of the table above, 1 to 4. A new counter belongs at
    // the end, otherwise the existing ones change their numbers for monitoring systems.
    int arc = 1;
    for (const auto &c : counters)
        snmp_lib_add_counter32(c.name, c.var, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 2, 5, arc++, 0);
}

}  // namespace

void readmdb_set_statements(const readmdb_statements *statements)
{
    readmdb_ops.store(statements ? statements : &real_statements);
}

void readmdb_set_discovery(const readmdb_discovery *discovery)
{
    readmdb_discovery_ops.store(discovery ? discovery : &real_discovery);
}

// Takes a server from unconnected to bound, all or nothing: 0 if it is already connected or
// everything succeeded, otherwise -1 with the server holding no connections from this pass. The
// connect thread simply calls it again.
int readmdb_connect_pass(readmdb_mod_data_type *inst, mdbstructs_server *server)
{
    if (server->connected)
        return 0;
    int wanted = inst->config.readmdb_initial_conns_per_server;
    std::vector<mdbstructs_conn_type *> opened;
    for (int i = 0; i < wanted && !inst->thread_shutdown.load(); i++) {
        mdbstructs_conn_type *conn = server->get_conn_func ? server->get_conn_func(server, server->get_conn_func_data)
                                                           : nullptr;
        if (conn == nullptr)
            break;
        opened.push_back(conn);
    }
    // A partial set is given up entirely: if 5 are wanted and the fifth fails, the 4 open ones are
    // closed. A shutdown during the loop ends here too.
    if (static_cast<int>(opened.size()) < wanted) {
        for (mdbstructs_conn_type *conn : opened)
            server->close_conn_func ? server->close_conn_func(conn) : (void)(delete conn);
        return -1;
    }
    for (mdbstructs_conn_type *conn : opened)
        if (mdbstructs_server_add_conn(server, conn) != 0)
            server->close_conn_func ? server->close_conn_func(conn) : (void)(delete conn);
    const readmdb_discovery *ops = readmdb_discovery_ops.load();
    std::vector<int> pools;
    if (ops->get_pools(inst, server, &pools) != 0 || ops->get_matched_queries(inst, server, pools) != 0) {
        // Bound to no pool it would serve nothing: start again from a fresh connect next pass.
        mdbstructs_server_destroy_conns(server);
        return -1;
    }
    // Binding comes last, because it is what lets lookups find the server in a pool; by then its
    // connections are in place and its matched_queries setting is known.
    for (int pool : pools)
        mdbstructs_poollist_bindserver(&inst->tables, pool, server);
    return 0;
}

// Answers one lookup and tells the caller through queue whether the URL should also be queued. The
// caller must hold the global lock, since inst and the server lists are used throughout.
// READ_LOOKUP_FOUND also covers expired entries, whose negative TTL is passed on, and entries
// without categories.
int readmdb_process_lookup_request(policy_request *request, readmdb_mod_data_type *inst, readmdb_queue_request *queue)
{
    queue->queue = 0;
    queue->priority = 0;
    URL *u = request->bvn_url;
    if (u == nullptr)
        return READ_LOOKUP_ERROR;
    MDBURL *key = mdburl_init_url(u, inst->config.readmdb_numpools);
    if (key == nullptr) {
        qxlog_send(QXLOG_ERROR, "readmdb: process_lookup_request - Could not parse url for MDB query!\n");
        set_254(u);
        u->ttl = -801;
        return READ_LOOKUP_ERROR;
    }
    lookup_lists lists;
    if (readmdb_lookup_url_internal(inst, key, &lists) != 0) {
        mdburl_free(key);
        set_254(u);
        u->ttl = -801;
        return READ_LOOKUP_ERROR;
    }
    unbind_and_disconnect(inst, key->poolId, lists);
    mdbstructs_lookup_result_type *r = lists.latest;
    // Repairs the servers that missed or held an older entry, before the result is judged, so an
    // expired or empty entry is copied too. Failed writes are only logged and do not change the
    // answer.
    if (r != nullptr) {
        if (run_list(inst, lists.not_found, r, 1) != 0)
            qxlog_send(QXLOG_ERROR, "readmdb: process_lookup_request - Error running inserts for missing entries.\n");
        if (run_list(inst, lists.old, r, 0) != 0)
            qxlog_send(QXLOG_ERROR, "readmdb: process_lookup_request - Error running updates for older entries.\n");
    }
    const readmdb_mod_config_type &c = inst->config;
    // Decides on queueing from the URL's own entry, before the host fallback below can replace r.
    // A request priority of 10 with a not-found modifier of 5 is queued at 15; an expired entry
    // uses the other modifier. A missing entry is queued only if the pool still has a server or
    // readmdb_que_nopool is set.
    if (r == nullptr) {
        if (c.readmdb_que_nopool || mdbstructs_poollist_get_server_count(&inst->tables, key->poolId) > 0)
            *queue = {1, request->urlque_priority + c.readmdb_urlque_priority_notfound_modifier};
    } else if (r->ttl < 0) {
        *queue = {1, request->urlque_priority + c.readmdb_urlque_priority_expired_modifier};
    } else if (category_empty(r->categories)) {
        *queue = {1, request->urlque_priority + c.readmdb_urlque_priority_notfound_modifier};
    }
    // If nothing is stored for the full URL, the host part alone is tried: for host/a with a host
    // length of 4, the second lookup is for host. Its server lists are dropped, so this lookup
    // repairs and unbinds nothing.
    if (r == nullptr && request->root_lookup && request->exploded_url != nullptr &&
        request->exploded_url->url != nullptr && request->exploded_url->host_url_length > 0) {
        std::string root(request->exploded_url->url, static_cast<size_t>(request->exploded_url->host_url_length));
        URL *root_url = url_init(root.c_str(), nullptr, 0, 0, nullptr);
        MDBURL *root_key = root_url ? mdburl_init_url(root_url, c.readmdb_numpools) : nullptr;
        lookup_lists root_lists;
        if (root_key != nullptr && readmdb_lookup_url_internal(inst, root_key, &root_lists) == 0) {
            r = root_lists.latest;
            // The stored TTL belongs to the host's entry and not to the URL asked for, so it is
            // replaced by 0.
            if (r != nullptr)
                r->ttl = 0;
        }
        mdburl_free(root_key);
        url_free(root_url);
    }
    mdburl_free(key);
    // Only the categories are set here; the URL's TTL keeps the value it came with, unlike on the
    // error paths above.
    if (r == nullptr) {
        set_254(u);
        return READ_LOOKUP_NOTFOUND;
    }
    if (category_empty(r->categories)) {
        qxlog_send(QXLOG_DEBUG, "readmdb: process_lookup_request - MDB had no category for url=%s\n",
                   request->request_url ? request->request_url : "");
        set_254(u);
        u->ttl = -803;
    } else {
        if (u->cat == nullptr)
            u->cat = category_new();
        if (u->cat != nullptr)
            category_copy(u->cat, r->categories);
        u->ttl = r->ttl;
        // The text is duplicated because r is destroyed below. An entry without one leaves the
        // URL's existing text in place.
        if (r->matched_queries != nullptr) {
            free(u->matched_queries);
            u->matched_queries = strdup(r->matched_queries);
        }
    }
    mdbstructs_result_destroy(r);
    return READ_LOOKUP_FOUND;
}

// Stores the URL's categories on every server of its pool. It looks the URL up first only to learn
// which servers need an INSERT and which an UPDATE; the result found is discarded. Returns 0 if at
// least one server took the entry, and -1 if none did, if the URL has no categories or if the
// lookup failed. The caller holds the global lock.
int readmdb_process_add_url_request(URL *v, readmdb_mod_data_type *inst)
{
    MDBURL *key = mdburl_init_url(v, inst->config.readmdb_numpools);
    if (key == nullptr) {
        qxlog_send(QXLOG_ERROR, "readmdb: process_add_url_request - Could not parse url for MDB query!\n");
        return -1;
    }
    // The entry is stamped with the current time, which makes it the newest one for later lookups.
    // Without categories no entry is created and the call fails before any server is asked.
    mdbstructs_lookup_result_type *entry =
        v->cat ? mdbstructs_create_result_url(key, static_cast<long>(v->ttl), static_cast<long>(time(nullptr)), v->cat,
                                              v->matched_queries)
               : nullptr;
    if (entry == nullptr) {
        qxlog_send(QXLOG_ERROR, "readmdb: process_add_url_request - couldnt create addurl for query!\n");
        mdburl_free(key);
        return -1;
    }
    lookup_lists lists;
    int rc = readmdb_lookup_url_internal(inst, key, &lists);
    mdburl_free(key);
    if (rc != 0) {
        mdbstructs_result_destroy(entry);
        return -1;
    }
    mdbstructs_result_destroy(lists.latest);
    unbind_and_disconnect(inst, entry->poolId, lists);
    int written = 0;
    // Unlike a lookup, this also updates the servers whose row is current, since the new
    // categories must replace the old everywhere. Empty lists are skipped because run_list reports
    // success for them, which would count as written with no server involved.
    const struct {
        const mdbstructs_servers *servers;
        int insert;
        const char *failure;
    } steps[] = {
        {&lists.not_found, 1, "readmdb: process_add_url_request - Error running inserts for missing entries.\n"},
        {&lists.old, 0, "readmdb: process_add_url_request - Error running updates for older entries.\n"},
        {&lists.good, 0, "readmdb: process_add_url_request - Error running updates for newer entries.\n"},
    };
    for (const auto &step : steps) {
        if (step.servers->empty())
            continue;
        if (run_list(inst, *step.servers, entry, step.insert) == 0)
            written = 1;
        else
            qxlog_send(QXLOG_ERROR, "%s", step.failure);
    }
    mdbstructs_result_destroy(entry);
    return written ? 0 : -1;
}

// ---- Plug-in slots ----

int32_t readmdb_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db)
{
    // The queue, the client library and the counters are set up only at start-up; a reload
    // replaces just the instance. No lock is taken here, as lookups do not run yet.
    if (onstartup) {
        if (urlque_config_initialize(onstartup, config, policy, db) != 0) {
            qxlog_send(QXLOG_ERROR, "readmdb: config_initialize cant initialize urlque\n");
            return -1;
        }
        // The client library's global set-up is not thread-safe: done once before the connect
        // threads open their first handles.
        if (mysql_library_init(0, nullptr, nullptr) != 0)
            return -1;
        readmdb_mod_data_type *inst = instance_create(config);
        if (inst == nullptr)
            return -1;
        readmdb_global = inst;
        register_snmp();
        return 0;
    }
    readmdb_mod_data_type *inst = instance_create(config);
    if (inst == nullptr)
        return -1;
    // The new instance is complete by now, so the write lock is held only for the pointer swap and
    // lookups are not kept waiting while servers connect.
    if (rwl_writelock(&readmdb_global_lock) != 0) {
        instance_destroy(inst);
        return -1;
    }
    readmdb_mod_data_type *old = readmdb_global;
    readmdb_global = inst;
    rwl_writeunlock(&readmdb_global_lock);
    // Users hold the read lock for as long as they use the instance, so once the write lock was
    // obtained nobody can still be using the old one. Destroying it after the unlock keeps lookups
    // running in the meantime.
    instance_destroy(old);
    return 0;
}

// Returns newly allocated text that the caller frees: these settings followed by the queue's. If
// the lock fails or there is no instance, only the queue's text is returned, which may be null.
char *readmdb_config_dump(configuration *config, QuorvexPolicy *policy)
{
    char *queue = urlque_config_dump(config, policy);
    char *out = nullptr;
    int rc;
    if (rwl_readlock(&readmdb_global_lock) != 0)
        return queue;
    if (readmdb_global == nullptr) {
        rwl_readunlock(&readmdb_global_lock);
        return queue;
    }
    const readmdb_mod_config_type &c = readmdb_global->config;
    rc = asprintf(&out,
                  "readmdb_network_timeout %d\nreadmdb_numpools %d\nreadmdb_initial_conns_per_server %d\n"
                  "readmdb_startup_pause_msec %lld\nreadmdb_que_nopool %d\nreadmdb_disable_local_socket %d\n"
                  "readmdb_urlque_priority_expired_modifier %d\nreadmdb_urlque_priority_notfound_modifier %d\n%s",
                  c.readmdb_network_timeout, c.readmdb_numpools, c.readmdb_initial_conns_per_server,
                  c.readmdb_startup_pause_msec, c.readmdb_que_nopool, c.readmdb_disable_local_socket,
                  c.readmdb_urlque_priority_expired_modifier, c.readmdb_urlque_priority_notfound_modifier,
                  queue ? queue : "");
    rwl_readunlock(&readmdb_global_lock);
    free(queue);
    // After a failed asprintf the content of out is undefined, so it must not be returned or
    // freed.
    if (rc < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void readmdb_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    urlque_config_terminate(onshutdown, policy);
    if (!onshutdown)
        return;
    // Getting the write lock waits for running lookups to finish. Later ones find a null instance
    // and report not found.
    if (rwl_writelock(&readmdb_global_lock) != 0)
        return;
    readmdb_mod_data_type *old = readmdb_global;
    readmdb_global = nullptr;
    instance_destroy(old);
    rwl_writeunlock(&readmdb_global_lock);
}

int readmdb_lookup_url(policy_request *request, int)
{
    if (rwl_readlock(&readmdb_global_lock) != 0)
        return READ_LOOKUP_ERROR;
    if (readmdb_global == nullptr) {
        rwl_readunlock(&readmdb_global_lock);
        return READ_LOOKUP_NOTFOUND;
    }
    readmdb_queue_request queue;
    // The call clears queue before anything else, and without a bvn_url it returns with queue
    // still 0, so urlque_add below is not reached with a null URL.
    int rc = readmdb_process_lookup_request(request, readmdb_global, &queue);
    rwl_readunlock(&readmdb_global_lock);
    // The queue may take seconds to answer: a reload's swap must not wait for it.
    if (queue.queue)
        urlque_add(request->bvn_url, queue.priority, request->request_username, request->referrer, &request->destIP);
    return rc;
}

// Returns -1 for a null URL, a failed lock or no instance, otherwise the result of the write. The
// read lock is held during the database work, so a reload waits for it to finish.
int readmdb_add_url(URL *url)
{
    if (url == nullptr || rwl_readlock(&readmdb_global_lock) != 0)
        return -1;
    int rc = readmdb_global ? readmdb_process_add_url_request(url, readmdb_global) : -1;
    rwl_readunlock(&readmdb_global_lock);
    return rc;
}

// Writes the server list and then the given pool's list into the buffer and returns the length
// used. -10 means the lock failed and -11 that there is no instance; other negative values come
// from printing the servers.
int readmdb_dump_info(int pool, char *buffer, int length)
{
    if (rwl_readlock(&readmdb_global_lock) != 0)
        return -10;
    if (readmdb_global == nullptr) {
        rwl_readunlock(&readmdb_global_lock);
        return -11;
    }
    int used = mdbstructs_serverlist_print(&readmdb_global->servers, buffer, length);
    if (used >= 0) {
        int n = mdbstructs_poollist_print(&readmdb_global->tables, pool, buffer + used, length - used);
        if (n >= 0)
            used += n;
        else
            buffer[used] = '\0';
    }
    rwl_readunlock(&readmdb_global_lock);
    return used;
}
