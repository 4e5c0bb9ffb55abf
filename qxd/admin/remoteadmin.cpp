// Remote administration: admission, line framing, the reply buffer with its overflow rule, the
// command table and the commands of information, reloads, filter disabling, caches, category
// services and log sessions. The lookups and policy tests are in remoteadmin_lookup.cpp.
#include "remoteadmin.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>

#include "auth.h"
#include "cache.h"
#include "cachehelper.h"
#include "capturemodule_nfqueue.h"
#include "configmanager.h"
#include "disablelist.h"
#include "groupclient_load.h"
#include "iplist.h"
#include "logger_local_ng.h"
#include "logger_logmod5.h"
#include "logger_logsession.h"
#include "qxd.h"
#include "qxlam.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "rdns.h"
#include "readbvn.h"
#include "readmdb.h"
#include "stats_qxd.h"
#include "string_list.h"
#include "usergroup.h"
#include "webdb.h"

namespace {

// Fixed text sizes of the design: the clock line, the master-database and reverse-DNS dumps and
// the first line of a reverse-DNS dump.
constexpr size_t REMOTEADMIN_CLOCK_SIZE = 99;
constexpr int REMOTEADMIN_MDB_TEXT_SIZE = 1500;
constexpr size_t REMOTEADMIN_RDNS_TEXT_SIZE = 5000;
constexpr size_t REMOTEADMIN_RDNS_HEAD_SIZE = 100;
constexpr const char *REMOTEADMIN_REQUEST_LOG = "request";

typedef void (*remoteadmin_command_func)(Connection *conn, char **words, int count);

void remoteadmin_ok_or_err(Connection *conn, int result)
{
    remoteadmin_response(conn, 1, result == 0 ? "OK\n" : "ERR\n");
}

int remoteadmin_queue(const char *action, const char *parm1 = nullptr, const char *parm2 = nullptr,
                      const char *parm3 = nullptr)
{
    return configmanager_queue_command(action, parm1, parm2, parm3, nullptr);
}

// The seconds of a disable from now, without overflowing the list's 32-bit times.
int32_t remoteadmin_expiry_after(int seconds)
{
    long long until = (long long)current_time.load() + seconds;
    return until > INT32_MAX ? INT32_MAX : (int32_t)until;
}

// ---- Table 1: information, reloads and control ----

void cmd_version(Connection *conn, char **, int)
{
    remoteadmin_response(conn, 1, version_line());
}

void cmd_clock(Connection *conn, char **, int)
{
    char text[REMOTEADMIN_CLOCK_SIZE];
    time_t now = current_time.load();
    struct tm local;
    text[0] = 0;
    if (localtime_r(&now, &local) != nullptr)
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z\n", &local);
    remoteadmin_response(conn, 1, text);
}

void cmd_auth_cache_free(Connection *conn, char **, int)
{
    auth_cache_free();
    remoteadmin_response(conn, 1, "OK\n");
}

void cmd_reload(Connection *conn, char **words, int count)
{
    if (count > 2 && strcasecmp(words[1], "group") == 0)
        remoteadmin_ok_or_err(conn, remoteadmin_queue("reloadgroup", words[2]));
    else
        remoteadmin_ok_or_err(conn, remoteadmin_queue("reloadall"));
}

void cmd_rotate(Connection *conn, char **, int)
{
    qxlog_force_rotate.store(1);
    logger_local_ng_force_rotate.store(1);
    remoteadmin_response(conn, 1, "OK\n");
}

void cmd_remote_logging(Connection *conn, char **words, int count)
{
    if (count < 2) {
        remoteadmin_response(conn, 1, "ERR: Provide Enable/Disable\n");
        return;
    }
    int enable = remoteadmin_number(words[1]) != 0;
    logger_logmod5_remote_enable_toggle(enable);
    remoteadmin_response(conn, 1, enable ? "OK: Logging Enabled\n" : "OK: Logging Disabled\n");
}

void cmd_load_tld_list(Connection *conn, char **, int)
{
    remoteadmin_ok_or_err(conn, remoteadmin_queue("loadtldlist"));
}

void cmd_load_master_list(Connection *conn, char **, int)
{
    remoteadmin_ok_or_err(conn, remoteadmin_queue("loadmasterlist"));
}

void cmd_configinfo(Connection *conn, char **, int)
{
    char *info = webdb_applysettingscheck_configinfo();
    if (info == nullptr) {
        remoteadmin_response(conn, 1, "ERR: Failed to get configuration information\n");
        return;
    }
    remoteadmin_response_printf(conn, 1, "OK: %s\n", info);
    free(info);
}

// True once the daemon is asked to stop: a delay must not hold the shutdown up.
bool remoteadmin_stopping(void)
{
    return init_exit.load() != 0 || request_stopping();
}

// The tag of a connection whose delay is running: its next call starts with the delay's reply.
char remoteadmin_delay_mark;

// The connection waits, not its worker: the connection manager puts it aside for the delay and
// calls again when it has passed, while the worker serves the front-ends.
void cmd_delay(Connection *conn, char **words, int count)
{
    int seconds = remoteadmin_delay_seconds(count > 1 ? words[1] : nullptr);
    if (seconds == 0 || remoteadmin_stopping()) {
        remoteadmin_response(conn, 1, REMOTEADMIN_DELAY_DONE);
        return;
    }
    conn->rxpause_ms = seconds * 1000L;
    conn->tag = &remoteadmin_delay_mark;
}

void cmd_close(Connection *conn, char **, int)
{
    request_conn_shutdown(conn, SHUT_RDWR);
}

void remoteadmin_group_clients(Connection *conn, int wait)
{
    if (groupclient_module_update_disabled()) {
        remoteadmin_ok_or_err(conn, remoteadmin_queue("reloadall"));
        return;
    }
    configmanager_queue_command_wait("groupclientupdate", nullptr, nullptr, nullptr, nullptr, wait);
    remoteadmin_response(conn, 1, "OK\n");
}

void cmd_group_clients(Connection *conn, char **, int)
{
    remoteadmin_group_clients(conn, 0);
}

void cmd_group_clients_wait(Connection *conn, char **, int)
{
    remoteadmin_group_clients(conn, 1);
}

void remoteadmin_time_reply(Connection *conn, time_t t)
{
    char text[QXTIME_CALENDAR_SIZE + 1];
    calendar_time(text, t);
    strcat(text, "\n");
    remoteadmin_response_direct(conn, text);
}

void cmd_start_time(Connection *conn, char **, int)
{
    remoteadmin_time_reply(conn, qxdstartuptime.load());
}

void remoteadmin_policy_time(Connection *conn, time_t QuorvexPolicy::*field)
{
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr) {
        remoteadmin_response(conn, 1, "ERR: could not aquire policy.\n");
        return;
    }
    remoteadmin_time_reply(conn, policy->*field);
    configmanager_policy_readunlock(policy);
}

void cmd_master_list_time(Connection *conn, char **, int)
{
    remoteadmin_policy_time(conn, &QuorvexPolicy::masterlistloadtime);
}

void cmd_tld_list_time(Connection *conn, char **, int)
{
    remoteadmin_policy_time(conn, &QuorvexPolicy::bvntldlistloadtime);
}

void cmd_master_file_time(Connection *conn, char **, int)
{
    remoteadmin_policy_time(conn, &QuorvexPolicy::masterlistfileupdatetime);
}

void cmd_download_check(Connection *conn, char **, int)
{
    remoteadmin_response(conn, 1, webdb_database_check() ? "FAIL\n" : "OK\n");
}

void cmd_ok(Connection *conn, char **, int)
{
    remoteadmin_response(conn, 1, "OK\n");
}

void cmd_qxqueue(Connection *conn, char **, int)
{
    remoteadmin_response(conn, 1, capturemodule_nfqueue_is_online() ? "OK: qxqueue online\n" : "OK: qxqueue offline\n");
}

// ---- Table 2: filter disabling and logged-in clients ----

void cmd_disable_until(Connection *conn, char **words, int count)
{
    if (count > 1 && strcmp(words[1], "dump") == 0) {
        disablelist_dump();
        remoteadmin_response(conn, 1, "OK\n");
        return;
    }
    if (count < 4) {
        remoteadmin_response(conn, 1, "ERR: need url hhmm time and ip|clientname\n");
        return;
    }
    int hhmm = remoteadmin_number(words[2]);
    if (hhmm < 0 || hhmm > 2359) {
        remoteadmin_response(conn, 1, "ERR: Invalid time\n");
        return;
    }
    time_t until = remoteadmin_disable_until(current_time.load(), hhmm);
    if (disablelist_modify(words[1], (int32_t)until, words[3]) != 0)
        remoteadmin_response(conn, 1, "ERR: Could not add item to disable filtering list.\n");
    else
        remoteadmin_response(conn, 1, "OK\n");
}

void cmd_disable_for(Connection *conn, char **words, int count)
{
    if (count < 4) {
        remoteadmin_response(conn, 1, "ERR: provide ip|clientname seconds and url\n");
        return;
    }
    int seconds = remoteadmin_number(words[2]);
    if (seconds <= 0) {
        remoteadmin_response(conn, 1, "ERR: Invalid time\n");
        return;
    }
    if (disablelist_modify(words[3], remoteadmin_expiry_after(seconds), words[1]) != 0)
        remoteadmin_response(conn, 1, "ERR: Could not add item to disable filtering list.\n");
    else
        remoteadmin_response(conn, 1, "OK\n");
}

void cmd_disable_end(Connection *conn, char **words, int count)
{
    if (count < 2) {
        remoteadmin_response(conn, 1, "ERR: provide ip|clientname\n");
        return;
    }
    int result = disablelist_modify(" ", 0, words[1]);
    if (result == 0)
        result = disablelist_cat_modify(" ", 0, words[1]);
    remoteadmin_ok_or_err(conn, result);
}

void cmd_disable_cats(Connection *conn, char **words, int count)
{
    if (count < 4) {
        remoteadmin_response(conn, 1, "ERR: provide ip|clientname seconds and category\n");
        return;
    }
    int seconds = remoteadmin_number(words[2]);
    if (seconds <= 0) {
        remoteadmin_response(conn, 1, "ERR: Invalid time\n");
        return;
    }
    if (disablelist_cat_modify(words[3], remoteadmin_expiry_after(seconds), words[1]) != 0)
        remoteadmin_response(conn, 1, "ERR: Could not add item to disable category filtering list.\n");
    else
        remoteadmin_response(conn, 1, "OK\n");
}

void cmd_client_cats(Connection *conn, char **words, int count)
{
    remoteadmin_ok_or_err(conn, count < 3 ? 1 : qxlam_assign_cats(words[1], words[2]));
}

void cmd_login(Connection *conn, char **words, int count)
{
    remoteadmin_ok_or_err(conn, count < 3 ? 1 : qxlam_add_ip(words[1], words[2], words[3], 0));
}

void cmd_login_ttl(Connection *conn, char **words, int count)
{
    if (count < 4) {
        remoteadmin_response(conn, 1, "ERR\n");
        return;
    }
    remoteadmin_ok_or_err(conn, qxlam_add_ip(words[1], words[2], words[4], remoteadmin_number(words[3])));
}

void cmd_login_queued(Connection *conn, char **words, int count)
{
    remoteadmin_ok_or_err(conn, count < 3 ? 1 : remoteadmin_queue("qxlamadd", words[1], words[2], words[3]));
}

void cmd_login_save(Connection *conn, char **, int)
{
    remoteadmin_response(conn, 1, remoteadmin_queue("qxlamsave") == 0 ? "OK: Serialized QXLAM Users\n" : "ERR\n");
}

// ---- Table 3: caches and category services ----

void cmd_cache_dump(Connection *conn, char **, int)
{
    remoteadmin_response(conn, 1, cachehelper_signal_dump() == 0 ? "OK\n" : "ERR: Cache already dumping\n");
}

void cmd_cache_remove(Connection *conn, char **words, int count)
{
    if (count < 2 || words[1][0] == 0) {
        remoteadmin_response(conn, 1, "ERR: No URL provided.\n");
        return;
    }
    URL *key = url_init(words[1], nullptr, -1, 0, nullptr);
    if (key == nullptr) {
        remoteadmin_response(conn, 1, "ERR: Could not allocate URL.\n");
        return;
    }
    policy_url_bvn_format(key);
    remoteadmin_response(conn, 1, cache_remove(key) == 0 ? "OK\n" : "ERR: Failed to delete url.\n");
    url_free(key);
}

void cmd_cache_clear(Connection *conn, char **, int)
{
    remoteadmin_response(conn, 1, cache_clear() == 0 ? "OK\n" : "ERR: failed to reset cache.\n");
}

void cmd_cache_histogram(Connection *conn, char **, int)
{
    cache_histogram();
    remoteadmin_response(conn, 1, "OK: Cache histogram dumped\n");
}

void cmd_mdb_info(Connection *conn, char **words, int count)
{
    if (count > 2) {
        remoteadmin_response(conn, 1, "ERR: You may include up to one optional param\n");
        return;
    }
    int pool = -1;
    if (count == 2) {
        pool = remoteadmin_number(words[1]);
        if (pool < 0 || (pool == 0 && strcmp(words[1], "0") != 0)) {
            remoteadmin_response(
                conn, 1, "ERR: invalid pool number given.  Must be a number greater than or equal to zero\n");
            return;
        }
    }
    char *text = static_cast<char *>(calloc(1, REMOTEADMIN_MDB_TEXT_SIZE));
    if (text == nullptr) {
        qxlog_memory_error();
        remoteadmin_response(conn, 1, "ERR: Can't get memory for response\n");
        return;
    }
    int result = readmdb_dump_info(pool, text, REMOTEADMIN_MDB_TEXT_SIZE);
    text[REMOTEADMIN_MDB_TEXT_SIZE - 1] = 0;
    if (result < 0)
        remoteadmin_response_printf(conn, 1, "ERR:\n%d\n", result);
    else
        remoteadmin_response_printf(conn, 1, "OK:\n%s", text);
    free(text);
}

void cmd_bvn_servers(Connection *conn, char **, int count)
{
    if (count > 1) {
        remoteadmin_response(conn, 1, "ERR: expected no args\n");
        return;
    }
    char *list = readbvn_get_bvnServerList();
    if (list == nullptr)
        remoteadmin_response(conn, 1, "ERR: BVN Server List is null.\n");
    else if (list[0] == 0)
        remoteadmin_response(conn, 1, "ERR: no bvn servers defined!\n");
    else
        remoteadmin_response_printf(conn, 1, "OK: %s\n", list);
    free(list);
}

void cmd_bvn_status(Connection *conn, char **, int count)
{
    if (count > 1) {
        remoteadmin_response(conn, 1, "ERR: expected no args\n");
        return;
    }
    char *status = readbvn_get_bvnServerStatus();
    if (status == nullptr)
        remoteadmin_response(conn, 1, "ERR: Could not retrieve BVN status information\n");
    else if (status[0] == 0)
        remoteadmin_response(conn, 1, "OK:\n");
    else
        remoteadmin_response_printf(conn, 1, "OK: %s\n", status);
    free(status);
}

void cmd_rdns_dump(Connection *conn, char **words, int count)
{
    if (count != 3) {
        remoteadmin_response(conn, 1, "ERR: You must specify a cacheset and cachepart\n");
        return;
    }
    char *text = static_cast<char *>(calloc(1, REMOTEADMIN_RDNS_TEXT_SIZE));
    if (text == nullptr) {
        qxlog_memory_error();
        remoteadmin_response(conn, 1, "ERR: Can't get memory for response\n");
        return;
    }
    size_t total = 0;
    int result = rdns_radmin_dump(words[1], words[2], text, REMOTEADMIN_RDNS_TEXT_SIZE, &total);
    text[REMOTEADMIN_RDNS_TEXT_SIZE - 1] = 0;
    if (result < 0) {
        if (text[0] != 0) {
            remoteadmin_response(conn, 1, "ERR: ");
            remoteadmin_response(conn, 1, text);
        } else {
            remoteadmin_response(conn, 1, "ERR: rdns can't get cache dump\n");
        }
    } else {
        size_t lines = 0;
        for (const char *at = text; *at; at++)
            lines += *at == '\n';
        char head[REMOTEADMIN_RDNS_HEAD_SIZE];
        snprintf(head, sizeof head, "OK: %zu %zu\n", lines, total);
        remoteadmin_response(conn, 1, head);
        remoteadmin_response(conn, 0, text);
    }
    free(text);
}

void cmd_rdns_names(Connection *conn, char **words, int count)
{
    if (count < 2) {
        remoteadmin_response(conn, 1, "ERR: You must specify an IP\n");
        return;
    }
    qx_ipaddr ip;
    qxnet_aton(words[1], &ip);
    string_list_type *names = rdns_get_ip_hostnames(&ip, 0);
    if (names != nullptr) {
        for (size_t i = 0; i < string_list_get_size(names); i++) {
            const char *name = string_list_get_str(names, i);
            // Each name comes with the one-letter mark of its source in front.
            if (name != nullptr && name[0] != 0)
                remoteadmin_response_printf(conn, 1, "%s\n", name + 1);
        }
        string_list_destroy(names);
    }
    remoteadmin_response(conn, 1, "OK\n");
}

void cmd_rdns_save(Connection *conn, char **, int)
{
    rdns_serialize();
    remoteadmin_response(conn, 1, "OK: RDNS Cache Serialized\n");
}

// ---- Table 4: statistics and log sessions ----

void cmd_list_files(Connection *conn, char **, int)
{
    ssize_t room = remoteadmin_txbuf_reserve_all(conn);
    if (room <= 1)
        return;
    conn->txbuf[conn->txbuflen] = 0;
    stats_listfiles_dump(conn->txbuf + conn->txbuflen, (size_t)room);
    remoteadmin_settxbufsize(conn, (ssize_t)strnlen(conn->txbuf + conn->txbuflen, (size_t)room));
}

void cmd_log_stats(Connection *conn, char **, int)
{
    char *line = logger_local_stats_string();
    if (line == nullptr) {
        remoteadmin_response(conn, 1, "ERR\n");
        return;
    }
    remoteadmin_response_printf(conn, 1, "%s\n", line);
    free(line);
}

// The checked sizes, name and query of a session command (307, 312); false after an error reply.
struct remoteadmin_session_ask {
    const char *log = nullptr;
    const char *name = nullptr;
    std::string query;
    bool has_query = false;
    int entries = 0;
    int entry_size = 0;
};

bool remoteadmin_session_read(Connection *conn, char **words, int count, remoteadmin_session_ask *ask)
{
    if (count < 3) {
        remoteadmin_response(conn, 1,
                             "ERR: You must give the session size, the log, a unique session name, and (optionally) "
                             "a query.\n");
        return false;
    }
    ask->entries = remoteadmin_number(words[1]);
    if (ask->entries <= 0) {
        remoteadmin_response_printf(conn, 1, "ERR: You must specify a positive number of entries to keep. You gave %s.\n",
                                    words[1]);
        return false;
    }
    ssize_t size = (remoteadmin_txbuf_limit(conn) - REMOTEADMIN_LOGSESSION_HEAD) / ask->entries;
    if (size < REMOTEADMIN_LOGSESSION_MIN_BUFFER) {
        remoteadmin_response_printf(conn, 1,
                                    "ERR: You must specify a less number of entries to keep for a minimum log buffer "
                                    "size %d. You gave %s.\n",
                                    REMOTEADMIN_LOGSESSION_MIN_BUFFER, words[1]);
        return false;
    }
    ask->entry_size = size > INT_MAX ? INT_MAX : (int)size;
    if (count < 4 || words[3][0] == 0) {
        remoteadmin_response(conn, 1, "ERR: You must specify a session name\n");
        return false;
    }
    ask->log = words[2];
    ask->name = words[3];
    for (int i = 4; i < count; i++) {
        if (i > 4)
            ask->query += ' ';
        ask->query += words[i];
    }
    ask->has_query = count > 4;
    return true;
}

int remoteadmin_session_create(const remoteadmin_session_ask &ask)
{
    const char *query = ask.has_query ? ask.query.c_str() : nullptr;
    if (strcmp(ask.log, REMOTEADMIN_REQUEST_LOG) == 0)
        return logger_logsession_create(ask.name, query, ask.entries, ask.entry_size,
                                        remoteadmin_logsession_query_expand);
    return qxlog_logsession_create(ask.log, ask.name, query, ask.entries, ask.entry_size);
}

void cmd_session_create(Connection *conn, char **words, int count)
{
    try {
        remoteadmin_session_ask ask;
        if (!remoteadmin_session_read(conn, words, count, &ask))
            return;
        if (remoteadmin_session_create(ask) == 0)
            remoteadmin_response_printf(conn, 1, "OK: %s\n", ask.log);
        else
            remoteadmin_response(conn, 1, "ERR: Failed to create log session\n");
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        remoteadmin_response(conn, 1, "ERR: Failed to create log session\n");
    }
}

void cmd_session_recreate(Connection *conn, char **words, int count)
{
    try {
        remoteadmin_session_ask ask;
        if (!remoteadmin_session_read(conn, words, count, &ask))
            return;
        int result;
        if (strcmp(ask.log, REMOTEADMIN_REQUEST_LOG) == 0) {
            logger_logsession_destroy(ask.name);
            result = remoteadmin_session_create(ask);
        } else {
            result = qxlog_logsession_destroy(ask.log, ask.name) != 0 ? -1 : remoteadmin_session_create(ask);
        }
        if (result == 0)
            remoteadmin_response_printf(conn, 1, "OK: %s\n", ask.log);
        else if (result == -1)
            remoteadmin_response(conn, 1, "ERR: Invalid session name\n");
        else
            remoteadmin_response(conn, 1, "ERR: Failed to create log session\n");
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        remoteadmin_response(conn, 1, "ERR: Failed to create log session\n");
    }
}

void cmd_session_sample(Connection *conn, char **words, int count)
{
    if (count != 3) {
        remoteadmin_response(conn, 1, "ERR: You must specify a valid session name\n");
        return;
    }
    logsession_sample_t *sample = strcmp(words[1], REMOTEADMIN_REQUEST_LOG) == 0
                                      ? logger_logsession_sample(words[2])
                                      : qxlog_logsession_sample(words[1], words[2]);
    if (sample == nullptr) {
        remoteadmin_response(conn, 1, "ERR: No session with that ID (or sample error)\n");
        return;
    }
    try {
        char head[64];
        snprintf(head, sizeof head, "OK %u %u\n", sample->size, sample->overflow);
        std::string text = head;
        for (const std::string &line : sample->entries) {
            text += line;
            if (line.empty() || line.back() != '\n')
                text += '\n';
        }
        logsession_sample_destroy(sample);
        remoteadmin_response(conn, 0, text.c_str());
    } catch (const std::bad_alloc &) {
        logsession_sample_destroy(sample);
        qxlog_memory_error();
        remoteadmin_response(conn, 1, "ERR: Couldn't allocate memory\n");
    }
}

void cmd_session_close(Connection *conn, char **words, int count)
{
    if (count != 3) {
        remoteadmin_response(conn, 1, "ERR: You must specify a log file and session name\n");
        return;
    }
    int result = strcmp(words[1], REMOTEADMIN_REQUEST_LOG) == 0 ? logger_logsession_destroy(words[2])
                                                                 : qxlog_logsession_destroy(words[1], words[2]);
    remoteadmin_response(conn, 1, result == 0 ? "OK: Log session closed\n" : "ERR: Invalid session name\n");
}

// ---- The command table ----

struct remoteadmin_command_row {
    int code;
    remoteadmin_command_func func;
};

const remoteadmin_command_row remoteadmin_command_rows[] = {
    {0, cmd_version},
    {1, cmd_disable_until},
    {2, cmd_clock},
    {3, cmd_client_cats},
    {4, cmd_auth_cache_free},
    {5, remoteadmin_cmd_status},
    {7, cmd_login_queued},
    {8, cmd_login},
    {9, cmd_reload},
    {10, cmd_rotate},
    {11, remoteadmin_cmd_lookup},
    {12, cmd_remote_logging},
    {13, cmd_cache_dump},
    {14, cmd_load_tld_list},
    {15, cmd_load_master_list},
    {16, cmd_cache_remove},
    {20, cmd_login_ttl},
    {30, cmd_disable_for},
    {31, cmd_disable_end},
    {32, cmd_login_save},
    {33, cmd_disable_cats},
    {40, cmd_cache_histogram},
    {41, cmd_mdb_info},
    {90, cmd_configinfo},
    {98, cmd_delay},
    {99, cmd_close},
    {111, remoteadmin_cmd_lookup},
    {112, remoteadmin_cmd_read_plugin},
    {113, remoteadmin_cmd_cache_lookup},
    {114, remoteadmin_cmd_decide},
    {115, remoteadmin_cmd_decide},
    {116, remoteadmin_cmd_trace_lookup},
    {117, remoteadmin_cmd_decide},
    {118, remoteadmin_cmd_decide},
    {119, remoteadmin_cmd_lookup},
    {120, remoteadmin_cmd_trace_decide},
    {121, remoteadmin_cmd_trace_decide},
    {122, remoteadmin_cmd_trace_lookup},
    {161, cmd_cache_clear},
    {200, cmd_group_clients},
    {201, cmd_start_time},
    {202, cmd_master_list_time},
    {203, cmd_tld_list_time},
    {204, cmd_master_file_time},
    {210, cmd_list_files},
    {212, cmd_download_check},
    {213, cmd_log_stats},
    {220, cmd_group_clients_wait},
    {300, cmd_ok},
    {301, cmd_ok},
    {302, cmd_qxqueue},
    {303, cmd_ok},
    {304, cmd_ok},
    {305, cmd_ok},
    {306, cmd_ok},
    {307, cmd_session_create},
    {308, cmd_session_sample},
    {309, cmd_session_close},
    {310, cmd_bvn_servers},
    {311, cmd_bvn_status},
    {312, cmd_session_recreate},
    {350, cmd_rdns_dump},
    {351, cmd_rdns_names},
    {352, cmd_rdns_save},
};

// Indexed by code: built once from the rows above.
struct remoteadmin_command_index {
    remoteadmin_command_func funcs[REMOTEADMIN_MAX_CODE + 1] = {};
    remoteadmin_command_index()
    {
        for (const remoteadmin_command_row &row : remoteadmin_command_rows)
            funcs[row.code] = row.func;
    }
};

const remoteadmin_command_index remoteadmin_commands;

// The tag of a refused connection. Its socket is shut, but bytes that came before the shutdown
// can still be read: they must never run as commands.
char remoteadmin_refused_mark;

void remoteadmin_refuse(Connection *conn)
{
    conn->tag = &remoteadmin_refused_mark;
    shutdown(conn->sockid, SHUT_RDWR);
}

}  // namespace

// ---- The reply buffer ----

void remoteadmin_settxbufsize(Connection *conn, ssize_t length)
{
    ssize_t last = conn->protocol.txbufsize - 1;
    if (last < 0)
        return;
    if (length >= 0)
        conn->txbuflen += length;
    else
        conn->txbuflen = (ssize_t)strnlen(conn->txbuf, (size_t)last);
    if (conn->txbuflen > last)
        conn->txbuflen = last;
    conn->txbuf[conn->txbuflen] = 0;
}

ssize_t remoteadmin_txbuf_limit(const Connection *conn)
{
    return conn->protocol.txbufmax > conn->protocol.txbufsize ? conn->protocol.txbufmax : conn->protocol.txbufsize;
}

ssize_t remoteadmin_txbuf_reserve_all(Connection *conn)
{
    request_txbuf_grow(conn, remoteadmin_txbuf_limit(conn));
    return conn->protocol.txbufsize - conn->txbuflen;
}

void remoteadmin_response_vprintf(Connection *conn, int logflag, const char *format, va_list ap)
{
    if (conn == nullptr || format == nullptr || format[0] == 0 || conn->protocol.txbufsize <= 0)
        return;
    ssize_t start = conn->txbuflen;
    ssize_t room = conn->protocol.txbufsize - start;
    if (room <= 0)
        return;
    va_list again;
    va_copy(again, ap);
    int length = vsnprintf(conn->txbuf + start, (size_t)room, format, ap);
    if (length >= room && request_txbuf_grow(conn, start + (ssize_t)length + 1) > start + room) {
        room = conn->protocol.txbufsize - start;
        length = vsnprintf(conn->txbuf + start, (size_t)room, format, again);
    }
    va_end(again);
    ssize_t size = conn->protocol.txbufsize;
    if (length <= 0)
        return;
    if (length >= room && room >= REMOTEADMIN_OVERFLOW_NOTICE_SIZE)
        memcpy(conn->txbuf + size - REMOTEADMIN_OVERFLOW_NOTICE_SIZE, REMOTEADMIN_OVERFLOW_NOTICE,
               REMOTEADMIN_OVERFLOW_NOTICE_SIZE);
    remoteadmin_settxbufsize(conn, length);
    if (conn->txbuflen > 0 && conn->txbuf[conn->txbuflen - 1] == '\n') {
        if (logflag)
            qxlog_send(QXLOG_REMOTEADMIN, "%s Response Buffer Length: %d Response Length: %d%s%s", conn->ip,
                       (int)conn->txbuflen, length, " Response: ", conn->txbuf + start);
        else
            qxlog_send(QXLOG_REMOTEADMIN, "%s Response Buffer Length: %d Response Length: %d%s%s", conn->ip,
                       (int)conn->txbuflen, length, "", "\n");
    }
}

void remoteadmin_response_printf(Connection *conn, int logflag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    remoteadmin_response_vprintf(conn, logflag, format, ap);
    va_end(ap);
}

void remoteadmin_response(Connection *conn, int logflag, const char *text)
{
    remoteadmin_response_printf(conn, logflag, "%s", text);
}

void remoteadmin_response_direct(Connection *conn, const char *text)
{
    request_txbuf_grow(conn, conn->txbuflen + (ssize_t)strlen(text) + 1);
    ssize_t room = conn->protocol.txbufsize - conn->txbuflen;
    if (room <= 1)
        return;
    size_t length = strnlen(text, (size_t)room - 1);
    memcpy(conn->txbuf + conn->txbuflen, text, length);
    remoteadmin_settxbufsize(conn, (ssize_t)length);
}

// ---- Lines and words ----

char **remoteadmin_split(char *line, int *count)
{
    int words = 1;
    for (const char *at = line; *at; at++)
        words += *at == ' ';
    char **out = static_cast<char **>(malloc(sizeof(char *) * (size_t)(words + 1)));
    if (out == nullptr)
        return nullptr;
    int n = 0;
    out[n++] = line;
    for (char *at = line; *at; at++) {
        if (*at == ' ') {
            *at = 0;
            out[n++] = at + 1;
        }
    }
    out[n] = nullptr;
    *count = n;
    return out;
}

int remoteadmin_number(const char *word)
{
    if (word == nullptr)
        return 0;
    long value = strtol(word, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

int remoteadmin_code(const char *word)
{
    if (word == nullptr || word[0] == 0)
        return -1;
    return remoteadmin_number(word);
}

// ---- Handlers ----

void remoteadmin_open(Connection *conn, QuorvexPolicy *policy)
{
    if (policy == nullptr) {
        qxlog_send(QXLOG_ERROR, "RemoteAdmin Connection Failed (Could not aquire configuration) - %s\n", conn->ip);
        remoteadmin_refuse(conn);
        return;
    }
    if (iplist_find(policy->remoteadmin_allow, &conn->ipaddr) != 0) {
        qxlog_send(QXLOG_MESSAGE, "RemoteAdmin Connection Failed (Refused) - %s\n", conn->ip);
        remoteadmin_refuse(conn);
        return;
    }
    if (conn->protocol.log_open_connect)
        qxlog_send(QXLOG_MESSAGE, "RemoteAdmin Connection Succeed - %s\n", conn->ip);
}

void remoteadmin_dispatch(Connection *conn, char **words, int count)
{
    int code = remoteadmin_code(words[0]);
    remoteadmin_command_func func =
        code >= 0 && code <= REMOTEADMIN_MAX_CODE ? remoteadmin_commands.funcs[code] : nullptr;
    if (func == nullptr)
        remoteadmin_response(conn, 1, "ERR: Invalid command specified\n");
    else
        func(conn, words, count);
}

int remoteadmin_process(Connection *conn)
{
    if (conn->tag == &remoteadmin_refused_mark) {
        conn->rxbuftaken = conn->rxbuflen;
        conn->rxbufmore = 0;
        return 2;
    }
    if (conn->tag == &remoteadmin_delay_mark) {
        conn->tag = nullptr;
        remoteadmin_response(conn, 1, REMOTEADMIN_DELAY_DONE);
    }
    char *start = conn->rxbuf;
    char *end = conn->rxbuf + conn->rxbuflen;
    // The lines behind a delay wait for its end.
    while (start < end && conn->rxpause_ms <= 0) {
        char *newline = static_cast<char *>(memchr(start, '\n', (size_t)(end - start)));
        if (newline == nullptr)
            break;
        *newline = 0;
        if (newline > start && newline[-1] == '\r')
            newline[-1] = 0;
        char *line = start;
        start = newline + 1;
        qxlog_send(QXLOG_REMOTEADMIN, "%s Request Length: %d Request: %s\n", conn->ip, (int)strlen(line), line);
        int count = 0;
        char **words = remoteadmin_split(line, &count);
        if (words == nullptr) {
            qxlog_memory_error();
            remoteadmin_response(conn, 1, "ERR: allocation error\n");
            continue;
        }
        remoteadmin_dispatch(conn, words, count);
        free(words);
    }
    // The worker drops the lines taken once their replies have gone; a partial line stays in
    // front for the rest of its bytes.
    conn->rxbuftaken = start - conn->rxbuf;
    conn->rxbufmore = 0;
    return 2;
}

// ---- Command helpers ----

time_t remoteadmin_disable_until(time_t now, int hhmm)
{
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return now;
    local.tm_min = hhmm % 100;
    local.tm_hour = (hhmm - local.tm_min) / 100;
    local.tm_isdst = -1;
    time_t until = mktime(&local);
    if (until == (time_t)-1)
        return now;
    if (until < now)
        until += 86400;
    return (time_t)(int32_t)until;
}

int remoteadmin_delay_seconds(const char *word)
{
    if (word == nullptr)
        return REMOTEADMIN_DELAY_DEFAULT;
    int seconds = remoteadmin_number(word);
    if (seconds < 0)
        return 0;
    return seconds > REMOTEADMIN_DELAY_MAX ? REMOTEADMIN_DELAY_MAX : seconds;
}

char *remoteadmin_logsession_query_expand(const char *name, const char *value)
{
    if (name == nullptr || strcmp(name, "user") != 0)
        return nullptr;
    return usergroup_sysop_groups_list(value);
}
