// URL queue client; see urlque.h.
#include "urlque.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "config.h"
#include "qxlog.h"
#include "snmp_lib.h"

urlque_stats_t urlque_stats;

namespace {

char *urlque_store_host = nullptr;
int urlque_store_port = 0;
int urlque_logging_enabled = 0;
std::mutex urlque_connections_lock;
std::deque<int> urlque_connections;
bool urlque_snmp_registered = false;

// Adds wait here for the module's one sending thread, so that a queue that stalls costs the
// workers nothing; a full queue drops the add.
constexpr size_t urlque_pending_max = 1024;
struct urlque_pending_add {
    std::string line, user, url;
};
std::mutex urlque_pending_lock;
std::condition_variable urlque_pending_wake;
std::deque<urlque_pending_add> urlque_pending;
bool urlque_sender_stop = false;
std::thread urlque_sender;
std::atomic<unsigned long> urlque_dropped{0};
std::atomic<time_t> urlque_dropped_logged{0};
// After one failed exchange is written the failures that follow are only counted, until the
// queue answers again: a queue that refuses, or drops every connection, would otherwise write a
// line per add.
std::atomic<bool> urlque_failing{false};
std::atomic<unsigned long> urlque_failures_unlogged{0};

template <typename... Args>
void urlque_failure(const char *format, Args... args)
{
    if (urlque_failing.exchange(true)) {
        urlque_failures_unlogged.fetch_add(1);
        return;
    }
    qxlog_send(QXLOG_ERROR, format, args...);
    qxlog_send(QXLOG_ERROR, "URLQueue: Further errors suppressed until the queue answers again.\n");
}

void urlque_answered()
{
    if (!urlque_failing.exchange(false))
        return;
    unsigned long unlogged = urlque_failures_unlogged.exchange(0);
    if (unlogged > 0)
        qxlog_send(QXLOG_ERROR, "URLQueue: The queue answers again; %lu failed adds were not logged.\n", unlogged);
}

void urlque_close(int sock)
{
    close(sock);
    qxlog_send(QXLOG_MESSAGE, "URLQueue Connection Closed %s:%d\n", urlque_store_host ? urlque_store_host : "",
               urlque_store_port);
}

void urlque_give_back(int sock)
{
    try {
        std::lock_guard<std::mutex> guard(urlque_connections_lock);
        urlque_connections.push_back(sock);
        return;
    } catch (...) {
    }
    urlque_close(sock);
}

int urlque_aquire_connection()
{
    int sock = -1;
    {
        std::lock_guard<std::mutex> guard(urlque_connections_lock);
        if (!urlque_connections.empty()) {
            sock = urlque_connections.front();
            urlque_connections.pop_front();
        }
    }
    if (sock >= 0) {
        // An idle connection has nothing to read: readable means the queue closed it.
        struct pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, 1) == 0)
            return sock;
        urlque_close(sock);
    }
    if (urlque_store_host == nullptr)
        return -1;
    sock = qxconnect(urlque_store_host, urlque_store_port, 1);
    if (sock < 0) {
        urlque_failure("URLQueue: Failed to Connect to %s:%d'\n", urlque_store_host, urlque_store_port);
        return -1;
    }
    qxlog_send(QXLOG_MESSAGE, "URLQueue Connection Opened %s:%d\n", urlque_store_host, urlque_store_port);
    return sock;
}

// Appends a field; a blank would shift the queue's fields, so it goes as "%20".
bool append_field(std::string *line, const char *text)
{
    for (const char *p = text; *p; p++) {
        if (*p == '\r' || *p == '\n')
            return false;
        if (*p == ' ')
            line->append("%20");
        else
            line->push_back(*p);
    }
    return true;
}

}  // namespace

bool urlque_build_line(const char *url, int priority, const char *username, const char *referrer,
                       const qx_ipaddr *dest, std::string *line)
{
    char dest_text[64] = "";
    bool has_dest = dest != nullptr && (dest->family == AF_INET || dest->family == AF_INET6) &&
                    qxnet_ntop(dest, dest_text, sizeof dest_text) != nullptr;
    bool has_ref = referrer != nullptr && referrer[0] != '\0';
    if (username == nullptr || username[0] == '\0')
        username = "-";
    try {
        line->assign("addurlprio ");
        if (!append_field(line, url ? url : ""))
            return false;
        line->append(" ").append(std::to_string(priority)).append(" ");
        if (!append_field(line, username))
            return false;
        if (has_ref) {
            line->append(" ");
            if (!append_field(line, referrer))
                return false;
        } else if (has_dest) {
            line->append(" ");
        }
        if (has_dest)
            line->append(" ").append(dest_text);
        line->append("\n");
    } catch (...) {
        return false;
    }
    return true;
}

int urlque_add_remote(const std::string &line, const char *user, const char *url)
{
    int sock = urlque_aquire_connection();
    if (sock < 0)
        return -1;
    ssize_t sent = send(sock, line.data(), line.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
        urlque_failure("URLQueue: Failed to Send to Remote URLQueue (username=%s url=%s)\n", user, url);
        urlque_close(sock);
        return -1;
    }
    struct pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) {
        urlque_failure("URLQueue: Timeout on Response (username=%s url=%s)\n", user, url);
        urlque_close(sock);
        return -1;
    }
    char answer[1025];
    ssize_t got = recv(sock, answer, 1024, 0);
    if (got <= 0) {
        urlque_failure("URLQueue: Recieved Empty Repsonse (username=%s url=%s)\n", user, url);
        urlque_close(sock);
        return -1;
    }
    answer[got - 1] = '\0';
    answer[got] = '\0';
    urlque_answered();
    if (urlque_logging_enabled) {
        if (strncmp(answer, "OK", 2) == 0)
            qxlog_send(QXLOG_MESSAGE, "URLQueue: Successful Add (username=%s url=%s)\n", user, url);
        else
            qxlog_send(QXLOG_ERROR, "URLQueue: Error Response(%s) (username=%s url=%s)\n", answer, user, url);
    }
    urlque_give_back(sock);
    return 0;
}

namespace {

void urlque_sender_main()
{
    std::unique_lock<std::mutex> guard(urlque_pending_lock);
    for (;;) {
        urlque_pending_wake.wait(guard, [] { return urlque_sender_stop || !urlque_pending.empty(); });
        if (urlque_sender_stop)
            return;
        urlque_pending_add add = std::move(urlque_pending.front());
        urlque_pending.pop_front();
        guard.unlock();
        urlque_add_remote(add.line, add.user.c_str(), add.url.c_str());
        guard.lock();
    }
}

void urlque_count_drop()
{
    unsigned long dropped = urlque_dropped.fetch_add(1) + 1;
    time_t now = time(nullptr), last = urlque_dropped_logged.load();
    if (now != last && urlque_dropped_logged.compare_exchange_strong(last, now))
        qxlog_send(QXLOG_ERROR, "URLQueue: Queue full, add dropped (%lu dropped in all)\n", dropped);
}

void urlque_sender_start()
{
    std::lock_guard<std::mutex> guard(urlque_pending_lock);
    urlque_sender_stop = false;
    if (!urlque_sender.joinable())
        urlque_sender = std::thread(urlque_sender_main);
}

void urlque_sender_end()
{
    {
        std::lock_guard<std::mutex> guard(urlque_pending_lock);
        urlque_sender_stop = true;
        urlque_pending.clear();
    }
    urlque_pending_wake.notify_all();
    if (urlque_sender.joinable())
        urlque_sender.join();
}

}  // namespace

int urlque_add(const URL *url, int priority, const char *username, const char *referrer, const qx_ipaddr *dest)
{
    if (url == nullptr || !url_is_urlque_enabled(url))
        return 0;
    urlque_stats.urlqAdds.fetch_add(1, std::memory_order_relaxed);
    try {
        urlque_pending_add add;
        if (!urlque_build_line(url->url, priority, username, referrer, dest, &add.line))
            return -1;
        add.user = username && username[0] ? username : "-";
        add.url = url->url;
        {
            std::lock_guard<std::mutex> guard(urlque_pending_lock);
            if (urlque_sender.joinable() && !urlque_sender_stop && urlque_pending.size() < urlque_pending_max) {
                urlque_pending.push_back(std::move(add));
                urlque_pending_wake.notify_one();
                return 0;
            }
        }
    } catch (...) {
        qxlog_memory_error();
        return -1;
    }
    urlque_count_drop();
    return -1;
}

unsigned long urlque_dropped_count(void)
{
    return urlque_dropped.load();
}

int32_t urlque_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    free(urlque_store_host);
    urlque_store_host = nullptr;
    urlque_store_port = 0;
    int count = 0;
    char **tokens = config_parse_tokens_index(config, "urlque_store_host", &count, 0);
    if (tokens != nullptr && count >= 3) {
        urlque_store_host = strdup(tokens[1]);
        urlque_store_port = (int)strtol(tokens[2], nullptr, 10);
        if (urlque_store_host == nullptr)
            qxlog_memory_error();
    }
    urlque_stats.urlqCount = 0;
    urlque_stats.urlqAdds = 0;
    urlque_stats.urlqDups = 0;
    urlque_stats.urlqGets = 0;
    urlque_stats.urlqUpdates = 0;
    if (!urlque_snmp_registered) {
        urlque_snmp_registered = true;
        const struct {
            const char *name;
            std::atomic<unsigned long> *var;
        } counters[] = {{"urlqCount", &urlque_stats.urlqCount},
                        {"urlqAdds", &urlque_stats.urlqAdds},
                        {"urlqDups", &urlque_stats.urlqDups},
                        {"urlqGets", &urlque_stats.urlqGets},
                        {"urlqUpdates", &urlque_stats.urlqUpdates}};
        int arc = 1;
        for (const auto &c : counters)
            snmp_lib_add_counter32(c.name, c.var, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 4, arc++, 0);
    }
    if (urlque_store_host == nullptr || urlque_store_port <= 0) {
        qxlog_send(QXLOG_ERROR, "urlque_init: urlque_store_host not set in configuration!\n");
        free(urlque_store_host);
        urlque_store_host = nullptr;
        return -1;
    }
    urlque_logging_enabled = 0;
    config_parse_boolean(config, "urlque_logging_enabled", &urlque_logging_enabled);
    urlque_dropped = 0;
    urlque_failing = false;
    urlque_failures_unlogged = 0;
    try {
        urlque_sender_start();
    } catch (...) {
        qxlog_send(QXLOG_ERROR, "urlque_init: cannot start the sending thread\n");
        return -1;
    }
    return 0;
}

char *urlque_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    int rc = urlque_store_host == nullptr
                 ? asprintf(&out, "#urlque_store_host not set\n")
                 : asprintf(&out, "urlque_store_host %s %d\nurlque_logging_enabled %d\n", urlque_store_host,
                            urlque_store_port, urlque_logging_enabled);
    if (rc < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void urlque_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown)
        return;
    urlque_sender_end();
    std::deque<int> idle;
    {
        std::lock_guard<std::mutex> guard(urlque_connections_lock);
        idle.swap(urlque_connections);
    }
    for (int sock : idle)
        urlque_close(sock);
    free(urlque_store_host);
    urlque_store_host = nullptr;
    urlque_store_port = 0;
}

int urlque_idle_count(void)
{
    std::lock_guard<std::mutex> guard(urlque_connections_lock);
    return static_cast<int>(urlque_connections.size());
}
