// Remote administration's questions to the running daemon: the status of a client, a URL's
// categories on the ordinary lookup path or from one source, the decision and response text of a
// made-up request, and traces of both. Each builds its request in the connection's own record,
// runs the code real traffic runs and frees the request before the next line.
#include <stdlib.h>
#include <string.h>

#include "cache.h"
#include "category.h"
#include "categorymapping.h"
#include "configmanager.h"
#include "lookup.h"
#include "policy.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "read.h"
#include "remoteadmin.h"
#include "traceurl.h"
#include "url.h"

namespace {

// Response options of the decisions: the deny URL, also for allowed requests; 11 adds HTTPS.
constexpr dpresponse REMOTEADMIN_RESPONSE_URL = DENYPAGE_RESPONSE_HTTP_URL | DENYPAGE_RESPONSE_HTTP_URL_ALLOW;
constexpr dpresponse REMOTEADMIN_RESPONSE_URL_HTTPS = REMOTEADMIN_RESPONSE_URL | DENYPAGE_RESPONSE_HTTPS_URL;
// The decision's response text needs room for itself, then "\n" and the NUL.
constexpr ssize_t REMOTEADMIN_RESPONSE_RESERVE = 2;

// The address a test request gets when none is given or it does not parse.
qx_ipaddr remoteadmin_default_address(void)
{
    qx_ipaddr ip;
    qxnet_aton("", &ip);
    return ip;
}

qx_ipaddr remoteadmin_address(const char *text)
{
    qx_ipaddr ip;
    qxnet_aton(text != nullptr ? text : "", &ip);
    return ip;
}

// An optional word of 121 and 122: empty or "-" counts as absent.
const char *remoteadmin_optional(char **words, int count, int index)
{
    if (index >= count || words[index][0] == 0 || strcmp(words[index], "-") == 0)
        return nullptr;
    return words[index];
}

// The category list text of a set (the empty text for none).
struct remoteadmin_cats_text {
    char text[MAX_CAT_CHAR_BUF];
    explicit remoteadmin_cats_text(const cat_t *cats) { category_btoa(cats, text, sizeof text); }
};

int64_t remoteadmin_key_ttl(const policy_request *request)
{
    return request->bvn_url != nullptr ? request->bvn_url->ttl : 0;
}

// The free tail of the transmit buffer a decision writes its response into, less the room kept
// for "\n" and the NUL; 0 when no response text fits. The decision does not say how long its
// text may be, so the buffer is grown to its most first.
ssize_t remoteadmin_response_room(Connection *conn)
{
    ssize_t room = remoteadmin_txbuf_reserve_all(conn) - REMOTEADMIN_RESPONSE_RESERVE;
    return room > 0 ? room : 0;
}

void remoteadmin_request_event(Connection *conn, const char *url, const qx_ipaddr *request_ip,
                               const qx_ipaddr *connection_ip, const char *user, _method_t method, int https,
                               dpresponse options, bool with_buffer)
{
    ssize_t room = with_buffer ? remoteadmin_response_room(conn) : 0;
    char *buffer = room > 0 ? conn->txbuf + conn->txbuflen : nullptr;
    int size = room > INT32_MAX ? INT32_MAX : (int)room;
    policy_request_init_event(&conn->info, REMOTEADMIN_PROTOCOL, 0, nullptr, url, nullptr, nullptr, method, -1, https,
                              request_ip, connection_ip, user, options, buffer, size);
}

// Trace lines of a lookup: source, item, categories, result.
void remoteadmin_trace_lookup_lines(Connection *conn, const traceurl_list *list)
{
    for (const traceurl_item *item = list->head; item != nullptr; item = item->next) {
        remoteadmin_cats_text cats(item->cat);
        remoteadmin_response_printf(conn, 1, "%d %s %s %d\n", item->source, item->item ? item->item : "-",
                                    cats.text[0] ? cats.text : "-", item->result);
    }
}

// Trace lines of a decision: source, item, new URL, result, categories.
void remoteadmin_trace_decide_lines(Connection *conn, const traceurl_list *list)
{
    for (const traceurl_item *item = list->head; item != nullptr; item = item->next) {
        remoteadmin_cats_text cats(item->cat);
        remoteadmin_response_printf(conn, 1, "%d %s %s %d %s\n", item->source, item->item ? item->item : "-",
                                    item->newurl ? item->newurl : "-", item->result, cats.text[0] ? cats.text : "-");
    }
}

}  // namespace

// ---- 5: client status ----

void remoteadmin_check_status(Connection *conn, const char *client, const char *connection_address)
{
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr) {
        remoteadmin_response(conn, 1, "ERR: Could not aquire policy.\n");
        return;
    }
    qx_ipaddr request_ip;
    bool is_address = qxnet_aton(client, &request_ip) == 0;
    const char *user = is_address ? nullptr : client;
    qx_ipaddr connection_ip =
        connection_address != nullptr ? remoteadmin_address(connection_address) : remoteadmin_default_address();
    policy_request *request = &conn->info;
    policy_request_init_event(request, REMOTEADMIN_PROTOCOL, 0, nullptr, nullptr, nullptr, nullptr, HTTP_NONE, -1, 0,
                              &request_ip, &connection_ip, user, 0, nullptr, 0);
    policy_request_init_logname(request, user);
    policy_lookup(request, policy);
    if (!request->validated) {
        remoteadmin_response(conn, 1, "ERR: IP is not in the system.\n");
    } else {
        const POLICY_TP *grouppolicy = request->grouppolicy;
        const char *status = "Unknown Allow";
        if (grouppolicy != nullptr && grouppolicy->defaultDeny == 2)
            status = "Deny";
        else if (grouppolicy != nullptr && grouppolicy->defaultDeny == 1)
            status = "Allow";
        remoteadmin_cats_text cats(request->policy_cats);
        remoteadmin_response_printf(conn, 1, "IP Address: %s\n", is_address ? client : "-");
        remoteadmin_response_printf(conn, 1, "Client Name: %s\n",
                                    request->log_username && request->log_username[0] ? request->log_username : "-");
        remoteadmin_response_printf(conn, 1, "Group Name: %s\n",
                                    request->group && request->group->groupname ? request->group->groupname : "-");
        remoteadmin_response_printf(conn, 1, "Policy Name: %s\n",
                                    grouppolicy && grouppolicy->name ? grouppolicy->name : "-");
        remoteadmin_response_printf(conn, 1, "Default Status: %s\n", status);
        remoteadmin_response_printf(conn, 1, "Categories: %s\n", cats.text);
        remoteadmin_response(conn, 1, "OK\n");
    }
    policy_request_free(request);
    configmanager_policy_readunlock(policy);
}

void remoteadmin_cmd_status(Connection *conn, char **words, int count)
{
    if (count < 2) {
        remoteadmin_response(conn, 1, "ERR: provide clientname|ip\n");
        return;
    }
    remoteadmin_check_status(conn, words[1], count > 2 ? words[2] : nullptr);
}

// ---- 11, 111, 119, 112, 113: categories of a URL ----

void remoteadmin_cmd_lookup(Connection *conn, char **words, int count)
{
    if (count < 2) {
        remoteadmin_response(conn, 1, "ERR: provide URL\n");
        return;
    }
    int code = remoteadmin_code(words[0]);
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr) {
        remoteadmin_response(conn, 1, "ERR: could not aquire policy.\n");
        return;
    }
    qx_ipaddr request_ip = remoteadmin_default_address();
    policy_request *request = &conn->info;
    remoteadmin_request_event(conn, words[1], &request_ip, &conn->ipaddr, nullptr, HTTP_NONE, 0, 0, false);
    // 111 asks without touching the category cache or the URL queue.
    if (code == 111 && request->bvn_url != nullptr) {
        url_disable_cache_action(request->bvn_url);
        url_disable_urlque_action(request->bvn_url);
    }
    lookup_url(request, policy);
    if (code != 119 && request->log_cats != nullptr)
        categorymapping_custom_mapcats(request->log_cats);
    remoteadmin_cats_text cats(request->log_cats);
    remoteadmin_response_printf(conn, 1, "%s %ld\n", cats.text, (long)remoteadmin_key_ttl(request));
    policy_request_free(request);
    configmanager_policy_readunlock(policy);
}

void remoteadmin_cmd_read_plugin(Connection *conn, char **words, int count)
{
    if (count < 2) {
        remoteadmin_response(conn, 1, "ERR: provide URL\n");
        return;
    }
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr) {
        remoteadmin_response(conn, 1, "ERR: Could not aquire policy.\n");
        return;
    }
    qx_ipaddr request_ip = remoteadmin_default_address();
    policy_request *request = &conn->info;
    remoteadmin_request_event(conn, words[1], &request_ip, &conn->ipaddr, nullptr, HTTP_NONE, 0, 0, false);
    if (request->bvn_url != nullptr) {
        url_disable_cache_action(request->bvn_url);
        url_disable_urlque_action(request->bvn_url);
        read_lookup_url(request);
    }
    remoteadmin_cats_text cats(request->bvn_url ? request->bvn_url->cat : nullptr);
    remoteadmin_response_printf(conn, 1, "%s %ld\n", cats.text, (long)remoteadmin_key_ttl(request));
    policy_request_free(request);
    configmanager_policy_readunlock(policy);
}

void remoteadmin_cmd_cache_lookup(Connection *conn, char **words, int count)
{
    if (count < 2) {
        remoteadmin_response(conn, 1, "ERR: provide URL\n");
        return;
    }
    URL *key = url_init(words[1], nullptr, 0, 0, nullptr);
    if (key == nullptr) {
        remoteadmin_response(conn, 1, "ERR: Could not allocate URL.\n");
        return;
    }
    policy_url_bvn_format(key);
    char *stored = nullptr;
    if (cache_search(key, &stored) != 0 && key->cat != nullptr) {
        // A URL the cache does not serve is a new URL.
        category_clear(key->cat);
        category_add_number(key->cat, CATEGORY_NEWURL);
    }
    remoteadmin_cats_text cats(key->cat);
    remoteadmin_response_printf(conn, 1, "%s %ld %s\n", cats.text, (long)key->ttl, stored ? stored : "");
    free(stored);
    url_free(key);
}

// ---- 114, 115, 117, 118: decision and response text ----

void remoteadmin_cmd_decide(Connection *conn, char **words, int count)
{
    int code = remoteadmin_code(words[0]);
    if (code == 118 && count < 2) {
        remoteadmin_response(conn, 1, "err: provide url\n");
        return;
    }
    if (code == 114 && count < 2) {
        remoteadmin_response(conn, 1, "ERR: provide URL\n");
        return;
    }
    if (code == 115) {
        if (count < 5) {
            remoteadmin_response(conn, 1, "ERR: please provide URL webadminuser ip group [policy]\n");
            return;
        }
        if (words[2][0] == 0 || words[3][0] == 0) {
            remoteadmin_response(conn, 1, "ERR: Invalid parameter\n");
            return;
        }
    }
    if (code == 117 && count < 7) {
        remoteadmin_response(conn, 1, "ERR: please provide URL SRCIP DESTIP DESTPORT PROTOCOL CLIENTIP\n");
        return;
    }
    // After a reply that filled the buffer nothing more fits: the decision would be given no room.
    if (remoteadmin_response_room(conn) <= 0)
        return;
    policy_request *request = &conn->info;
    const char *url = words[1];
    qx_ipaddr request_ip = remoteadmin_default_address();
    switch (code) {
    case 115:
        request_ip = remoteadmin_address(words[3]);
        remoteadmin_request_event(conn, url, &request_ip, &conn->ipaddr, nullptr, HTTP_NONE, policy_url_https(url),
                                  REMOTEADMIN_RESPONSE_URL, true);
        policy_request_init_logname(request, words[2]);
        if (words[4][0] != 0)
            policy_request_init_groupPol(request, words[4], count > 5 && words[5][0] != 0 ? words[5] : nullptr);
        break;
    case 117: {
        request_ip = remoteadmin_address(words[6]);
        remoteadmin_request_event(conn, url, &request_ip, &conn->ipaddr, nullptr, HTTP_NONE, 0,
                                  REMOTEADMIN_RESPONSE_URL, true);
        qx_ipaddr dest;
        bool parsed = qxnet_aton(words[3], &dest) == 0;
        policy_request_init_connection_tcp_info(request, parsed ? &dest : nullptr, words[3], words[4], words[5]);
        break;
    }
    case 118:
        remoteadmin_request_event(conn, url, &request_ip, &conn->ipaddr, nullptr, HTTP_NONE, policy_url_https(url),
                                  DENYPAGE_RESPONSE_CONTENT, true);
        break;
    default:
        remoteadmin_request_event(conn, url, &request_ip, &conn->ipaddr, nullptr, HTTP_NONE, policy_url_https(url),
                                  REMOTEADMIN_RESPONSE_URL_HTTPS, true);
        break;
    }
    int result = policy_request_process(request);
    char *text = conn->txbuf + conn->txbuflen;
    size_t room = (size_t)remoteadmin_response_room(conn);
    size_t length = strnlen(text, room);
    if (code == 118 && result == POLICY_REQUEST_DENY) {
        remoteadmin_settxbufsize(conn, (ssize_t)length);
    } else {
        if (code == 118)
            length = 0;
        text[length] = '\n';
        text[length + 1] = 0;
        remoteadmin_settxbufsize(conn, (ssize_t)length + 1);
    }
    policy_request_free(request);
}

// ---- 116, 122, 120, 121: traces ----

void remoteadmin_cmd_trace_lookup(Connection *conn, char **words, int count)
{
    int code = remoteadmin_code(words[0]);
    traceurl_list *list = traceurl_tracelist_init();
    if (list == nullptr) {
        remoteadmin_response(conn, 1, "ERR: Memory allocation error\n");
        return;
    }
    if (count < 2) {
        remoteadmin_response(conn, 1, "ERR: please provide url\n");
        traceurl_destroy(list);
        return;
    }
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr) {
        remoteadmin_response(conn, 1, "ERR: could not aquire policy.\n");
        traceurl_destroy(list);
        return;
    }
    policy_request *request = &conn->info;
    if (code == 122) {
        policy_request_init_event(request, REMOTEADMIN_PROTOCOL, 0, nullptr, words[1],
                                  remoteadmin_optional(words, count, 3), remoteadmin_optional(words, count, 4),
                                  HTTP_GET, -1, 0, &conn->ipaddr, &conn->ipaddr, nullptr, 0, nullptr, 0);
        const char *dest_text = remoteadmin_optional(words, count, 2);
        if (dest_text != nullptr) {
            qx_ipaddr dest;
            bool parsed = qxnet_aton(dest_text, &dest) == 0;
            policy_request_init_connection_tcp_info(request, parsed ? &dest : nullptr, dest_text, nullptr, nullptr);
        }
    } else {
        qx_ipaddr request_ip = remoteadmin_default_address();
        remoteadmin_request_event(conn, words[1], &request_ip, &conn->ipaddr, nullptr, HTTP_NONE, 0, 0, false);
    }
    policy_request_init_traceurl(request, list);
    lookup_url_trace(request, policy, list);
    remoteadmin_trace_lookup_lines(conn, list);
    remoteadmin_response_printf(conn, 1, "ttl %d\n", (int)remoteadmin_key_ttl(request));
    remoteadmin_response(conn, 1, "OK\n");
    policy_request_free(request);
    configmanager_policy_readunlock(policy);
    traceurl_destroy(list);
}

void remoteadmin_cmd_trace_decide(Connection *conn, char **words, int count)
{
    int code = remoteadmin_code(words[0]);
    traceurl_list *list = traceurl_tracelist_init();
    if (list == nullptr) {
        remoteadmin_response(conn, 1, "ERR: Memory allocation error\n");
        return;
    }
    if (count < (code == 121 ? 8 : 5)) {
        remoteadmin_response(conn, 1, "ERR: please provide URL webadminuser ip group [policy]\n");
        traceurl_destroy(list);
        return;
    }
    if (code == 120 && (words[2][0] == 0 || words[3][0] == 0)) {
        remoteadmin_response(conn, 1, "ERR: Invalid parameter\n");
        traceurl_destroy(list);
        return;
    }
    if (remoteadmin_response_room(conn) <= 0) {
        traceurl_destroy(list);
        return;
    }
    policy_request *request = &conn->info;
    const char *url = words[1];
    if (code == 120) {
        qx_ipaddr request_ip = remoteadmin_address(words[3]);
        const char *user = strcmp(words[2], "-") != 0 ? words[2] : nullptr;
        int type = count > 6 ? policyevent_aton(words[6]) : 0;
        ssize_t room = remoteadmin_response_room(conn);
        policy_request_init_event(request, REMOTEADMIN_PROTOCOL, type > 0 ? type : 0, nullptr, url, nullptr, nullptr,
                                  HTTP_NONE, -1, 0, &request_ip, &conn->ipaddr, user, REMOTEADMIN_RESPONSE_URL_HTTPS,
                                  conn->txbuf + conn->txbuflen, room > INT32_MAX ? INT32_MAX : (int)room);
        policy_request_init_logname(request, words[2]);
        if (words[4][0] != 0)
            policy_request_init_groupPol(request, words[4], count > 5 && words[5][0] != 0 ? words[5] : nullptr);
    } else {
        const char *dest_text = remoteadmin_optional(words, count, 2);
        const char *user = remoteadmin_optional(words, count, 5);
        const char *client = remoteadmin_optional(words, count, 6);
        qx_ipaddr request_ip = remoteadmin_address(client);
        ssize_t room = remoteadmin_response_room(conn);
        policy_request_init_event(request, REMOTEADMIN_PROTOCOL, 0, nullptr, url, remoteadmin_optional(words, count, 3),
                                  remoteadmin_optional(words, count, 4), HTTP_GET, -1, policy_url_https(url),
                                  &request_ip, &conn->ipaddr, user, REMOTEADMIN_RESPONSE_URL_HTTPS,
                                  conn->txbuf + conn->txbuflen, room > INT32_MAX ? INT32_MAX : (int)room);
        policy_request_init_logname(request, user);
        if (dest_text != nullptr) {
            qx_ipaddr dest;
            bool parsed = qxnet_aton(dest_text, &dest) == 0;
            policy_request_init_connection_tcp_info(request, parsed ? &dest : nullptr, dest_text, nullptr, nullptr);
        }
        const char *group = remoteadmin_optional(words, count, 7);
        if (group != nullptr)
            policy_request_init_groupPol(request, group, remoteadmin_optional(words, count, 8));
    }
    policy_request_init_traceurl(request, list);
    policy_request_process(request);
    // The trace replaces the response text the decision wrote at the same place.
    conn->txbuf[conn->txbuflen] = 0;
    remoteadmin_trace_decide_lines(conn, list);
    remoteadmin_response(conn, 1, "OK\n");
    policy_request_free(request);
    traceurl_destroy(list);
}
