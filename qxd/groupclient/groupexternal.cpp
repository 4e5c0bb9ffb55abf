// Group-client module "groupexternal": asks copies of a site's program which group and user a
// client has, one request line per uncached lookup, and caches the answers per data table.
// Owns the program's argument vector and the stack of idle copies (process-wide, start-up to
// shutdown).
#include "groupexternal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string_view>

#include "config.h"
#include "configmanager.h"
#include "group.h"
#include "groupclient_username.h"
#include "qxlog.h"
#include "qxtime.h"
#include "timesegment.h"

namespace {

// Answers a lookup from a per-table cache when it can, and otherwise exchanges one line with a
// running copy of the configured program and caches the reply. A lookup takes a copy off the idle
// stack, asks it, puts it back, stores the answer and then replies from the stored entry. Settings
// and argument vector are filled on the start-up load and read without a lock afterwards; the
// stack has its own mutex. The caches rely on the policy lock, held for reading during a lookup
// and upgraded to store an answer, so cache pointers must be fetched again after storing.
groupexternal_settings groupexternal_config = {nullptr, 5, 2, 2000, 600, 1};

char **groupexternal_argv = nullptr;
// Idle copies, last pushed taken first. The lock is held only to take or return one.
groupexternal_child *groupexternal_queue = nullptr;
std::mutex groupexternal_queue_lock;

const extprog_texts groupexternal_texts = {
    "Group External Helper Handler: Started\n",
    "Group External Helper Handler: Error starting program\n",
    QXLOG_MESSAGE,
    "Group External: failed to fork groupexternal_handler\n",
};

// Pops the head of the stack, or gives null when every copy is in use or none was made; it does
// not wait for one. The caller then owns the copy alone, so the exchange itself needs no lock, and
// must hand it back with groupexternal_give_back or the pool shrinks for good.
groupexternal_child *groupexternal_take(void)
{
    std::lock_guard<std::mutex> hold(groupexternal_queue_lock);
    groupexternal_child *child = groupexternal_queue;
    if (child != nullptr)
        groupexternal_queue = child->next;
    return child;
}

// Pushing at the head makes the copy used last the next one taken, so a retry in
// groupexternal_lookup usually gets the same copy again, restarted if respawn is on.
void groupexternal_give_back(groupexternal_child *child)
{
    std::lock_guard<std::mutex> hold(groupexternal_queue_lock);
    child->next = groupexternal_queue;
    groupexternal_queue = child;
}

// Names that would break the request line, or that no client record may carry, count as none.
const char *groupexternal_field(const char *text)
{
    if (text == nullptr || text[0] == '\0' || extprog_field_unsafe(text, 1))
        return GROUPCLIENT_NO_USER;
    return text;
}

// The GROUPCLIENT_NO_USER marker counts as no name. It must not act as a cache key in
// groupexternal_cache_find, where every nameless client would otherwise share one entry.
bool groupexternal_has_user(const char *name)
{
    return name != nullptr && name[0] != '\0' && strcmp(name, GROUPCLIENT_NO_USER) != 0;
}

// The value of " <token>" in the answer line, up to the next blank; empty when missing.
std::string groupexternal_answer_value(std::string_view line, std::string_view token)
{
    // The token carries its leading blank, so " user=" does not match inside "xuser=". With "OK
    // user=bob group=staff" it is found at 2, the value starts at 2 + 6 = 8, and the next blank
    // ends it at "bob". A value can therefore hold no blank, and the first of two equal tokens
    // wins.
    size_t at = line.find(token);
    if (at == std::string_view::npos)
        return std::string();
    std::string_view value = line.substr(at + token.size());
    return std::string(value.substr(0, value.find(' ')));
}

int groupexternal_full_length(const qx_ipaddr *ip)
{
    return ip->family == AF_INET ? 32 : 128;
}

// 0, or 998 (no copy of the key), -3 (not inserted), 999 (unknown type), or an IPLIST_* code.
int groupexternal_cache_add_internal(groupexternal_cache *cache, int cachetype, const qx_ipaddr *ip,
                                     const char *username, groupclient *client)
{
    // Stores the client in exactly one of the two containers. Ownership passes to the cache only
    // on 0; after any other code the client still belongs to the caller, which frees it.
    if (cachetype == GROUPEXTERNAL_CACHE_IP) {
        qx_ipaddr key = *ip;
        return iplist_add_cidr(cache->iphead, &key, groupexternal_full_length(ip), client);
    }
    if (cachetype != GROUPEXTERNAL_CACHE_USER)
        return 999;
    // Both the key copy and the map node can run out of memory, so both stand inside the try.
    // emplace leaves an existing entry alone and reports it through second, which becomes
    // IPLIST_ERR_TREE.
    try {
        std::string key(username != nullptr ? username : GROUPCLIENT_NO_USER);
        return cache->avltree.emplace(std::move(key), client).second ? 0 : IPLIST_ERR_TREE;
    } catch (const std::bad_alloc &) {
        return 998;
    }
}

// The entry stored under the key an answer of this cache type goes to, or none.
groupclient *groupexternal_cache_find_stored(groupexternal_cache *cache, int cachetype, const qx_ipaddr *ip,
                                             const char *username)
{
    if (cache == nullptr)
        return nullptr;
    if (cachetype == GROUPEXTERNAL_CACHE_USER) {
        // The map compares with std::less<>, so a string_view is enough to search it; no
        // std::string is built, and the search cannot fail for lack of memory.
        auto it = cache->avltree.find(std::string_view(username != nullptr ? username : GROUPCLIENT_NO_USER));
        return it != cache->avltree.end() ? it->second : nullptr;
    }
    // Every address entry is a full-length prefix, so the best match is the address's own.
    return static_cast<groupclient *>(iplist_find_data(cache->iphead, ip));
}

// Gives the client destructor the void pointer signature that iplist_init expects for its data.
void groupexternal_client_free(void *client)
{
    groupclient_module_groupclient_free(static_cast<groupclient *>(client));
}

// Under the write lock: brings an entry up to date with a new answer. 0, or 1 when the user name
// could not be copied.
int groupexternal_cache_refresh(groupclient *client, POLICY_GP *group, const char *user, time_t expiry)
{
    // Both copies are made before the entry is touched, so a failure leaves the old user, group
    // and expiry in place. The old strings are freed only when their successors exist, and the
    // entry keeps its address, so the container that holds it needs no change.
    char *name = strdup(user != nullptr ? user : GROUPCLIENT_NO_USER);
    char *groupname = strdup(group->groupname != nullptr ? group->groupname : "");
    if (name == nullptr || groupname == nullptr) {
        free(name);
        free(groupname);
        return 1;
    }
    client->ttl = expiry;
    client->group.store(group, std::memory_order_release);
    free(client->username);
    client->username = name;
    free(client->groupname);
    client->groupname = groupname;
    return 0;
}

}  // namespace

// Registers the operations under the module name. groupexternal_cache_free is handed over as the
// destructor of the per-table data, which is why it takes a void pointer and accepts null.
groupclient_module *groupexternal_module_init(void)
{
    return groupclient_module_init(GROUPEXTERNAL_MODULE_NAME, groupexternal_config_initialize, nullptr,
                                   groupexternal_config_dump, groupexternal_config_terminate,
                                   groupexternal_cache_free, groupexternal_lookup);
}

// ---- Module operations ----

int groupexternal_config_initialize(groupclient_module *module, int onstartup, configuration *config,
                                    QuorvexPolicy *, void *)
{
    // Settings and copies belong to the process, so a reload skips this block and keeps both; only
    // the module's data tables are loaded again below.
    if (onstartup) {
        // Starts from the defaults and overwrites a value only when its line parses, so a missing
        // or malformed line leaves, for example, 2 retries.
        groupexternal_settings read = {nullptr, 5, 2, 2000, 600, 1};
        char *line = nullptr;
        // The parsed string is heap memory: it either moves into the settings, which own it from
        // then on, or is freed here when it is empty.
        if (config_parse_line(config, "groupexternal_program", &line) == 0 && line != nullptr && line[0] != '\0')
            read.groupexternal_program = line;
        else
            free(line);
        int value = 0;
        if (config_parse_int(config, "groupexternal_children", &value) == 0)
            read.groupexternal_children = value;
        if (config_parse_int(config, "groupexternal_retry", &value) == 0)
            read.groupexternal_retry = value;
        long long ms = 0;
        // The value arrives as a long long but is kept as an int, so anything negative or above
        // 0x7fffffff is ignored and 2000 ms stays.
        if (config_parse_msec(config, "groupexternal_timeout", &ms) == 0 && ms >= 0 && ms <= 0x7fffffff)
            read.groupexternal_timeout = static_cast<int>(ms);
        if (config_parse_sec(config, "groupexternal_cache_ttl", &value) == 0)
            read.groupexternal_cache_ttl = value;
        if (config_parse_boolean(config, "groupexternal_respawn", &value) == 0)
            read.groupexternal_respawn = value;
        // The old program string is released before the struct copy overwrites the only pointer to
        // it. The settings must be in place before groupexternal_initialize, which reads them from
        // the global.
        free(groupexternal_config.groupexternal_program);
        groupexternal_config = read;
        if (groupexternal_initialize() != 0)
            return 1;
    }
    return groupclient_module_server_load(module) != 0 ? 1 : 0;
}

char *groupexternal_config_dump(groupclient_module *, configuration *, QuorvexPolicy *)
{
    const groupexternal_settings &s = groupexternal_config;
    char *out = nullptr;
    // asprintf allocates the text, which passes to the caller. The pointer is not used after a
    // negative result because its content is then undefined, and a null program is printed as an
    // empty string because "%s" must not be given null.
    if (asprintf(&out,
                 "groupexternal_children %d\ngroupexternal_retry %d\ngroupexternal_program %s\n"
                 "groupexternal_cache_ttl %d\ngroupexternal_respawn %d\ngroupexternal_timeout %d\n",
                 s.groupexternal_children, s.groupexternal_retry,
                 s.groupexternal_program != nullptr ? s.groupexternal_program : "", s.groupexternal_cache_ttl,
                 s.groupexternal_respawn, s.groupexternal_timeout) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void groupexternal_config_terminate(groupclient_module *, int onshutdown, QuorvexPolicy *)
{
    // A reload also terminates the outgoing generation, but the copies and settings serve the next
    // one too, so nothing happens before shutdown.
    if (!onshutdown)
        return;
    groupexternal_terminate();
    free(groupexternal_config.groupexternal_program);
    groupexternal_config.groupexternal_program = nullptr;
}

// ---- Copies ----

int groupexternal_initialize(void)
{
    // Fills the idle stack from the settings. Having no program or no children is a valid set-up
    // and returns 0, so the load carries on with an empty stack and uncached lookups end in
    // GROUPCLIENT_CONTINUE.
    const groupexternal_settings &s = groupexternal_config;
    if (s.groupexternal_program == nullptr || s.groupexternal_children <= 0) {
        qxlog_send(QXLOG_MESSAGE,
                   "Group External Helper Disabled: no groupexternal_program or groupexternal_children is set to zero\n");
        return 0;
    }
    free(groupexternal_argv);
    groupexternal_argv = extprog_argv_split(s.groupexternal_program);
    if (groupexternal_argv == nullptr)
        return 2;
    std::lock_guard<std::mutex> hold(groupexternal_queue_lock);
    for (int i = 0; i < s.groupexternal_children; i++) {
        groupexternal_child *child = new (std::nothrow) groupexternal_child();
        // Copies pushed before this point stay on the stack, where groupexternal_terminate finds
        // and stops them.
        if (child == nullptr) {
            qxlog_memory_error();
            return 2;
        }
        child->copy = {-1, -1, -1};
        // The record joins the stack whatever became of the start. A lookup that then gets
        // GROUPEXTERNAL_ERROR from it starts it again when respawn is on.
        extprog_start(&child->copy, groupexternal_argv, &groupexternal_texts);
        child->next = groupexternal_queue;
        groupexternal_queue = child;
    }
    return 0;
}

// Stops the idle copies and frees the argument vector. No lookup may be running: a copy in use is
// not on the stack and would be missed, and a respawn would read the freed vector.
void groupexternal_terminate(void)
{
    groupexternal_child *children;
    {
        // The whole list is detached under the lock and stopped outside it, so the lock is not
        // held while programs end.
        std::lock_guard<std::mutex> hold(groupexternal_queue_lock);
        children = groupexternal_queue;
        groupexternal_queue = nullptr;
    }
    if (children != nullptr)
        qxlog_send(QXLOG_MESSAGE, "Group External Helper service stopping...\n");
    const bool any = children != nullptr;
    while (children != nullptr) {
        groupexternal_child *next = children->next;
        extprog_stop(&children->copy);
        delete children;
        children = next;
    }
    free(groupexternal_argv);
    groupexternal_argv = nullptr;
    if (any)
        qxlog_send(QXLOG_MESSAGE, "Group External Helper service stopped successfully.\n");
}

// Writes "<ip> <user> <organisation> <context ip>" and a line feed, then waits for the reply in
// the same buffer. Blanks separate the fields, so username and orgname must have passed
// groupexternal_field. ERROR makes the caller try again and perhaps restart the copy; FAILURE ends
// the lookup. Once the stream may be out of step the copy is closed, since a late reply would
// otherwise be read as the answer to the next request.
int groupexternal_program_check(groupexternal_child *child, const qx_ipaddr *ip, const char *username,
                                const char *orgname, const qx_ipaddr *context, char *buffer, size_t size)
{
    char ip_text[QXNET_IPV6_TEXT_SIZE];
    char context_text[QXNET_IPV6_TEXT_SIZE];
    if (qxnet_ntop(ip, ip_text, sizeof ip_text) == nullptr ||
        qxnet_ntop(context, context_text, sizeof context_text) == nullptr) {
        qxlog_send(QXLOG_DEBUG, "Group External Lookup: %s ERR converting network ip address to string.\n", username);
        return GROUPEXTERNAL_ERROR;
    }
    int length = snprintf(buffer, size, "%s %s %s %s\n", ip_text, username, orgname, context_text);
    // snprintf returns the length it wanted, so a cut line shows up here. With 2056 bytes the
    // longest line sent is 2054 characters including its line feed. The result is FAILURE and not
    // ERROR because another attempt would build the same line.
    if (length < 0 || static_cast<size_t>(length) >= size - 1)
        return GROUPEXTERNAL_FAILURE;
    extprog_copy *copy = &child->copy;
    // Bytes waiting before we ask belong to no request of ours: reading them as this answer could
    // hand one client another's group.
    if (extprog_out_of_step(copy) == 1) {
        extprog_close(copy);
        qxlog_send(QXLOG_ERROR, "Group External Lookup: %s:%s ERR external app out of step\n", ip_text, username);
        return GROUPEXTERNAL_ERROR;
    }
    const int timeout = groupexternal_config.groupexternal_timeout;
    if (extprog_send(copy, buffer, static_cast<size_t>(length), timeout) != 0) {
        extprog_close(copy);
        qxlog_send(QXLOG_ERROR, "Group External Lookup: %s:%s ERR writting to external app\n", ip_text, username);
        return GROUPEXTERNAL_ERROR;
    }
    // One byte is held back because the answer is read as a null-terminated string afterwards.
    ssize_t got = extprog_receive(copy, buffer, size - 1, timeout);
    if (got == -2) {
        extprog_close(copy);
        qxlog_send(QXLOG_ERROR, "Group External Lookup: %s:%s ERR reading from external app, timeout at %d\n", ip_text,
                   username, timeout);
        return GROUPEXTERNAL_ERROR;
    }
    // End of file is a program that has gone, not an empty answer.
    if (got <= 0) {
        extprog_close(copy);
        qxlog_send(QXLOG_ERROR, "Group External Lookup: %s:%s ERR reading from external app\n", ip_text, username);
        return GROUPEXTERNAL_ERROR;
    }
    // Only the first two characters decide; the rest of the line is left in buffer for
    // groupexternal_lookup to take apart.
    if (strncmp(buffer, "OK", 2) == 0) {
        qxlog_send(QXLOG_DEBUG, "Group External Lookup: %s:%s OK\n", ip_text, username);
        return GROUPEXTERNAL_SUCCESS;
    }
    qxlog_send(QXLOG_DEBUG, "Group External Lookup: %s:%s ERR\n", ip_text, username);
    return GROUPEXTERNAL_FAILURE;
}

// ---- Lookup ----

int groupexternal_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy)
{
    // Serves a live cache entry or asks the program. The caller must hold the policy read lock; it
    // is given up for a moment inside groupexternal_cache_add.
    const char *requested = groupexternal_field(request->request_username);
    void **slot = groupclient_module_find_server_data_byip(module, &request->request_context_ipaddr);
    auto *cache = static_cast<groupexternal_cache *>(*slot);
    if (cache != nullptr) {
        groupclient *client = groupexternal_cache_find(cache, &request->request_ipaddr, requested);
        // An expired entry is not removed here. The lookup goes on to the program, and
        // groupexternal_cache_add renews the entry in place if the answer has the same key.
        if (client != nullptr && groupclient_module_groupclient_check_ttl(client) == 1) {
            // Another request thread may have moved the group to a time segment without a policy
            // since check_ttl looked.
            POLICY_GP *group = client->group.load(std::memory_order_acquire);
            POLICY_TP *grouppolicy = group != nullptr ? group->active_grouppolicy.load(std::memory_order_acquire)
                                                      : nullptr;
            // A live entry whose group has no policy at this hour ends the lookup without asking
            // the program, whose answer is still valid.
            if (grouppolicy == nullptr)
                return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
            return GROUPCLIENT_RETURN_SET(request, client, grouppolicy, GROUPCLIENT_ALLOW);
        }
    }

    const char *orgname =
        groupexternal_field(groupclient_module_find_server_orgname_byip(module, &request->request_context_ipaddr));
    char buffer[GROUPEXTERNAL_BUFFER_SIZE];
    int result = GROUPEXTERNAL_ERROR;
    // Only GROUPEXTERNAL_ERROR is tried again: a retry setting of 2 gives at most three attempts.
    // Finding no idle copy also uses up an attempt, without waiting.
    for (int attempts = 0; result == GROUPEXTERNAL_ERROR && attempts < 1 + groupexternal_config.groupexternal_retry;
         attempts++) {
        groupexternal_child *child = groupexternal_take();
        if (child == nullptr) {
            qxlog_send(QXLOG_MESSAGE, "groupexternal_children not high enough for load.  No children free.\n");
            continue;
        }
        result = groupexternal_program_check(child, &request->request_ipaddr, requested, orgname,
                                             &request->request_context_ipaddr, buffer, sizeof buffer);
        // Stopping first releases what is left of the old process and its descriptors before the
        // same record is started again. This is done while the copy is off the stack, so no other
        // thread sees it half started.
        if (result == GROUPEXTERNAL_ERROR && groupexternal_config.groupexternal_respawn) {
            extprog_stop(&child->copy);
            extprog_start(&child->copy, groupexternal_argv, &groupexternal_texts);
        }
        groupexternal_give_back(child);
    }
    // A refusal is not cached, so the next request of this client asks the program again.
    if (result != GROUPEXTERNAL_SUCCESS) {
        qxlog_send(QXLOG_DEBUG, "groupexternal_lookup: failed to run helper\n");
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    }

    // Only the first line counts, without its line end. From "OK group=staff cacheby=username
    // cachettl=60" come the group "staff", a missing user that falls back to the requested name,
    // the name as cache key and 60 seconds.
    std::string_view line(buffer);
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, line.find('\r'));
    std::string user = groupexternal_answer_value(line, " user=");
    std::string group = groupexternal_answer_value(line, " group=");
    std::string cacheby = groupexternal_answer_value(line, " cacheby=");
    std::string cachettl = groupexternal_answer_value(line, " cachettl=");
    // An empty value and a missing one give the same empty string, so presence is tested apart: a
    // missing setting is normal, an empty one is logged.
    bool has_cacheby = line.find(" cacheby=") != std::string_view::npos;
    bool has_cachettl = line.find(" cachettl=") != std::string_view::npos;
    if (user.empty())
        user = requested;

    // The address is the default key, also for an unknown cacheby word, which is logged but does
    // not spoil the answer.
    int cachetype = GROUPEXTERNAL_CACHE_IP;
    if (cacheby == "username") {
        cachetype = GROUPEXTERNAL_CACHE_USER;
    } else if (has_cacheby && cacheby != "ip") {
        qxlog_send(QXLOG_ERROR, "groupexternal_lookup: couldnt parse 'cacheby=%s' in external response\n",
                   cacheby.c_str());
    }
    int ttl = groupexternal_config.groupexternal_cache_ttl;
    if (has_cachettl) {
        // strtol gives 0 for text without digits, so "abc", "0" and "-5" all fall back to the
        // configured lifetime, while "60s" counts as 60.
        long value = strtol(cachettl.c_str(), nullptr, 10);
        if (value > 0 && value <= 0x7fffffff)
            ttl = static_cast<int>(value);
        else
            qxlog_send(QXLOG_ERROR, "groupexternal_lookup: couldnt parse (or invalid) 'cachettl=%s' in external response\n",
                       cachettl.c_str());
    }
    qxlog_send(QXLOG_DEBUG, "groupexternal_lookup: adding user=%s (request name %s) group=%s cacheby=%s cachettl=%d\n",
               user.c_str(), requested, group.empty() ? "nogroup" : group.c_str(),
               groupexternal_cachetypetostring(cachetype), ttl);

    // Null stands for an answer without a group; groupexternal_cache_add then takes the policy's
    // default group.
    const char *groupname = group.empty() ? nullptr : group.c_str();
    if (groupexternal_cache_add(module, policy, &request->request_context_ipaddr, &request->request_ipaddr, groupname,
                                user.c_str(), requested, ttl, cachetype) != 0)
        qxlog_send(QXLOG_DEBUG, "groupexternal_lookup: failed to find default group or group %s for client %s\n",
                   groupname != nullptr ? groupname : "(no group was returned)",
                   groupexternal_has_user(user.c_str()) ? user.c_str() : GROUPCLIENT_NO_USER);

    // The entry this answer went to: a lookup by name or address could reach another user's.
    slot = groupclient_module_find_server_data_byip(module, &request->request_context_ipaddr);
    cache = static_cast<groupexternal_cache *>(*slot);
    // The slot was read again just above because the add may have created the cache, and the
    // pointer from the start of the lookup would still be null.
    groupclient *client = groupexternal_cache_find_stored(cache, cachetype, &request->request_ipaddr, requested);
    POLICY_GP *found = client != nullptr ? client->group.load(std::memory_order_acquire) : nullptr;
    if (found != nullptr) {
        // A fresh entry has not been through check_ttl, so the group's time segments must be
        // brought up to date here before its active policy is read.
        timesegment_inline_update_group(found);
        POLICY_TP *grouppolicy = found->active_grouppolicy.load(std::memory_order_acquire);
        if (grouppolicy != nullptr)
            return GROUPCLIENT_RETURN_SET(request, client, grouppolicy, GROUPCLIENT_ALLOW);
    }
    return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
}

// ---- Cache ----

groupexternal_cache *groupexternal_cache_create(void)
{
    groupexternal_cache *cache = new (std::nothrow) groupexternal_cache();
    if (cache == nullptr)
        return nullptr;
    // The address list gets a destructor for its clients. The map has none, which is why
    // groupexternal_cache_free walks it by hand.
    cache->iphead = iplist_init(groupexternal_client_free, nullptr);
    if (cache->iphead == nullptr) {
        delete cache;
        return nullptr;
    }
    return cache;
}

void groupexternal_cache_free(void *data)
{
    auto *cache = static_cast<groupexternal_cache *>(data);
    if (cache == nullptr)
        return;
    // Terminating the list frees the address clients, the loop frees the named ones. A client sits
    // in only one of the two, so none is freed twice.
    iplist_terminate(cache->iphead);
    for (auto &[name, client] : cache->avltree)
        groupclient_module_groupclient_free(client);
    delete cache;
}

groupclient *groupexternal_cache_find(groupexternal_cache *cache, const qx_ipaddr *ip, const char *username)
{
    if (cache == nullptr)
        return nullptr;
    // A name entry goes before the address entry, so users sharing an address can each have their
    // own group. A name without an entry falls through to whatever is stored for the address.
    if (groupexternal_has_user(username)) {
        auto it = cache->avltree.find(std::string_view(username));
        if (it != cache->avltree.end())
            return it->second;
    }
    return static_cast<groupclient *>(iplist_find_data(cache->iphead, ip));
}

groupclient *groupexternal_cache_lookup(groupclient_module *module, policy_request *request)
{
    // Uses the same key order as groupexternal_lookup but does not check the expiry, so the entry
    // returned may be out of date.
    void **slot = groupclient_module_find_server_data_byip(module, &request->request_context_ipaddr);
    return groupexternal_cache_find(static_cast<groupexternal_cache *>(*slot), &request->request_ipaddr,
                                    groupexternal_field(request->request_username));
}

// Checks what it can under the read hold, then upgrades and creates or refreshes one entry. The
// caller holds the policy read lock and has it again on return. username is the name the answer
// gave and goes into the client; requestedusername is the key for GROUPEXTERNAL_CACHE_USER, so the
// next request with the same name finds the entry even if the program renamed the user.
int groupexternal_cache_add(groupclient_module *module, QuorvexPolicy *policy, const qx_ipaddr *context,
                            const qx_ipaddr *ip, const char *groupname, const char *username,
                            const char *requestedusername, int ttl, int cachetype)
{
    // The expiry is absolute: at time 1000 a ttl of 600 gives 1600.
    const time_t expiry = current_time.load() + ttl;
    const char *shown_group = groupname != nullptr ? groupname : "(null)";
    char ip_text[QXNET_IPV6_TEXT_SIZE];
    if (qxnet_ntop(ip, ip_text, sizeof ip_text) == nullptr) {
        qxlog_send(QXLOG_ERROR, "Group External: Failed to convert network ip to char string for group %s, username '%s'.\n",
                   shown_group, username != nullptr ? username : GROUPCLIENT_NO_USER);
        return 1;
    }
    const char *user = groupexternal_has_user(username) ? username : nullptr;
    const char *shown_user = user != nullptr ? user : GROUPCLIENT_NO_USER;
    // The name comes from an outside program, so it must pass the same rule as other client names.
    // The marker for no user is exempt, since user is null then.
    if (user != nullptr && groupclient_module_groupclient_validate_username(user) != 0) {
        qxlog_send(QXLOG_ERROR, "Group External: Failed to add (%s:%s) to group %s, username '%s' was invalid.\n",
                   shown_user, ip_text, shown_group, user);
        return 1;
    }
    // A group that is missing or unknown to this policy falls back to the default group; only a
    // policy without a default makes the add fail.
    POLICY_GP *group = groupname != nullptr ? group_lookup_groupname(groupname, policy) : nullptr;
    if (group == nullptr)
        group = policy->defaultGroup;
    if (group == nullptr) {
        qxlog_send(QXLOG_ERROR, "Group External: Failed to add (%s:%s) to group %s, group did not exist.\n", shown_user,
                   ip_text, shown_group);
        return 1;
    }
    if (configmanager_policy_upgrade(policy) != 0)
        return 1;
    // The upgrade let other upgraders in: everything below is read afresh under the write lock.
    int rc = 1;
    void **slot = groupclient_module_find_server_data_byip(module, context);
    // The name and the address must lead to the same table slot, or the answer would be stored
    // where lookups for one of them do not search.
    if (groupclient_module_find_server_data_byusername(module, user) != slot) {
        qxlog_send(QXLOG_ERROR,
                   "Group External: Failed to add (%s:%s) to group %s, found two server contexts by username and "
                   "connection ip\n",
                   shown_user, ip_text, shown_group);
        configmanager_policy_downgrade(policy);
        return 1;
    }
    auto *cache = static_cast<groupexternal_cache *>(*slot);
    if (cache == nullptr) {
        cache = groupexternal_cache_create();
        if (cache == nullptr) {
            qxlog_send(QXLOG_ERROR, "Group External: Failed to add (%s:%s) to group %s, could create cache structure.\n",
                       shown_user, ip_text, shown_group);
            configmanager_policy_downgrade(policy);
            return 1;
        }
        *slot = cache;
    }
    // Only the entry under this answer's own key is refreshed: the address entry reached by a
    // name lookup belongs to whoever else used the address, and a name entry is that user's.
    groupclient *client = groupexternal_cache_find_stored(cache, cachetype, ip, requestedusername);
    if (client != nullptr) {
        if (groupexternal_cache_refresh(client, group, user, expiry) != 0) {
            qxlog_send(QXLOG_ERROR, "Group External: Failed to add (%s:%s) to group %s, could not allocate username.\n",
                       shown_user, ip_text, shown_group);
        } else {
            rc = 0;
        }
    } else {
        qx_ipaddr mask;
        qxnet_singleip_subnet(ip, &mask);
        client = groupclient_module_groupclient_init(group, ip, &mask, user, nullptr, nullptr, expiry, nullptr, 0, 0);
        if (client == nullptr) {
            qxlog_send(QXLOG_ERROR, "Group External: Failed to add (%s:%s) to group %s, could not create client.\n",
                       shown_user, ip_text, shown_group);
        } else {
            // On success the cache owns the client. Otherwise it is freed here, still under the
            // write lock.
            int added = groupexternal_cache_add_internal(cache, cachetype, ip, requestedusername, client);
            if (added != 0) {
                groupclient_module_groupclient_free(client);
                qxlog_send(QXLOG_ERROR,
                           "Group External: Failed to add (%s:%s) to group %s, could not add client to ip lookup "
                           "structure: %s.\n",
                           shown_user, ip_text, shown_group,
                           groupclient_iplist_add_reason(added, "IP address already exists"));
            } else {
                rc = 0;
            }
        }
    }
    // From the upgrade on, each way out must pass exactly one downgrade; the early returns above
    // carry their own.
    configmanager_policy_downgrade(policy);
    if (rc == 0)
        qxlog_send(QXLOG_MESSAGE, "Group External: Assigned ip/username/requestedusername %s/%s/%s to group %s with "
                                  "cachetype %s\n",
                   ip_text, shown_user, requestedusername, shown_group, groupexternal_cachetypetostring(cachetype));
    return rc;
}

// Words for the log. The key type set by "cacheby=username" is shown as "user".
const char *groupexternal_cachetypetostring(int cachetype)
{
    switch (cachetype) {
    case GROUPEXTERNAL_CACHE_IP:
        return "ip";
    case GROUPEXTERNAL_CACHE_USER:
        return "user";
    default:
        return "invalid cachetype";
    }
}
