// Module "filterbypasslist": the list of addresses never filtered, its check with the
// whatismyfilteredip redirect, the interface-address scan that keeps the active list up to date,
// and the deny page and portal settings of every policy object. "$HOST" in each URL setting
// stands for the deny page host ("deny_page_host", else HOSTNAME).
#include "filterbypasslist.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "category.h"
#include "config.h"
#include "configmanager.h"
#include "listlookup.h"
#include "listmanager.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxpolicy.h"
#include "qxstring.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "traceurl.h"
#include "urllist.h"
#include "urlstr.h"
#include "webdb.h"

namespace {

// Read at start-up only; the interval is shown in the dump.
struct filterbypasslist_settings {
    int filterbypasslist_ipscan_interval_secs = FILTERBYPASSLIST_DEFAULT_IPSCAN;
};

filterbypasslist_settings filterbypasslist_config;
filterbypasslistip_cron_data *filterbypasslist_ipscan_task = nullptr;
std::atomic<unsigned long> filterbypasslist_write_lock_count{0};

constexpr size_t filterbypasslist_base64_size = 128;

// The setting's value with its first "$HOST" replaced; 0 when absent or replaced, 1 when
// memory ran out.
int filterbypasslist_read_url(configuration *config, const char *key, const char *host, char **out)
{
    *out = nullptr;
    char *raw = nullptr;
    if (config_parse_string(config, key, &raw) != 0 || !raw)
        return 0;
    *out = string_replace_string(raw, "$HOST", host);
    free(raw);
    if (!*out) {
        qxlog_memory_error();
        return 1;
    }
    return 0;
}

// Adds an allow entry without expiry; only a list out of memory is a failure (1).
int filterbypasslist_add_allow(URLLIST *list, const char *url)
{
    return urllist_add(list, url, "U", "A", nullptr, -1) == URLLIST_ERROR_MEMORY ? 1 : 0;
}

int filterbypasslist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "denylist", "Filter Bypass List: Failed to compile regular expression");
}

// Scheme and host (with port) of a URL, the path dropped; 1 without "://" or out of memory.
// A URL without a host names no server and adds nothing: its bare scheme as an entry would let
// every URL of that scheme bypass the filter.
int filterbypasslist_add_dhost(URLLIST *list, const char *url)
{
    const char *sep = strstr(url, "://");
    if (!sep)
        return 1;
    std::string host(url, static_cast<size_t>(sep + 3 - url));
    const char *rest = sep + 3;
    const size_t host_length = strcspn(rest, "/");
    if (host_length == 0)
        return 0;
    host.append(rest, host_length);
    return filterbypasslist_add_allow(list, host.c_str());
}

int filterbypasslist_add_dhost_prefix(URLLIST *list, const char *prefix, const char *host)
{
    return filterbypasslist_add_dhost(list, (std::string(prefix) + host).c_str());
}

void filterbypasslist_add_webdburl(QuorvexPolicy *policy)
{
    char *url = webdb_get_webdb_url();
    if (!url) {
        qxlog_send(QXLOG_ERROR,
                   "Filter Bypass List: Got null webdburl.  Warning: Policy Server Loading may fail if Filtered!\n");
        return;
    }
    url[strcspn(url, "?")] = '\0';
    qxlog_send(QXLOG_MESSAGE, "Filter Bypass List: Adding webdb url %s\n", url);
    filterbypasslist_add_allow(static_cast<URLLIST *>(policy->filterbypasslist), url);
    free(url);
}

int filterbypasslist_add_ipaddresses_cb(void *arg, const char *name, const char *address)
{
    return filterbypasslist_add_ipaddresses(static_cast<QuorvexPolicy *>(arg), name, address);
}

int filterbypasslist_load(QuorvexPolicy *policy)
{
    URLLIST *lists[LISTMANAGER_LISTS_ONE] = {};
    if (listmanager_load(policy, lists, LISTMANAGER_LISTS_ONE, "Filter Bypass List", "deny", "denylist",
                         filterbypasslist_filter, nullptr, nullptr, URLLIST_FILE_HINT_ALL_ALLOW, nullptr, nullptr) < 0)
        return 1;
    URLLIST *list = lists[0];
    policy->filterbypasslist = list;
    if (filterbypasslist_add_dhost(list, policy->deny_page_http)) {
        qxlog_send(QXLOG_ERROR, "Filter Bypass List Failed: Could not add deny_page_http '%s'\n", policy->deny_page_http);
        return 1;
    }
    if (filterbypasslist_add_dhost(list, policy->deny_page_https)) {
        qxlog_send(QXLOG_ERROR, "Filter Bypass List Failed: Could not add deny_page_https '%s'\n", policy->deny_page_https);
        return 1;
    }
    if ((policy->auth_portal_url && filterbypasslist_add_dhost(list, policy->auth_portal_url)) ||
        (policy->auth_dispatcher_url && filterbypasslist_add_dhost(list, policy->auth_dispatcher_url))) {
        qxlog_send(QXLOG_ERROR, "Filter Bypass List Failed: Could not add auth_portal_url '%s'\n",
                   policy->auth_portal_url ? policy->auth_portal_url : "");
        return 1;
    }
    const char *hostname = getenv("HOSTNAME");
    if (hostname) {
        for (const char *prefix : {"http://", "https://"}) {
            if (filterbypasslist_add_dhost_prefix(list, prefix, hostname)) {
                qxlog_send(QXLOG_ERROR, "Filter Bypass List Failed: Could not add deny_page_https '%s%s'\n", prefix,
                           hostname);
                return 1;
            }
        }
    } else {
        qxlog_send(QXLOG_ERROR, "Filter Bypass List Failed: Could not get hostname from environment\n");
    }
    qxlog_send(QXLOG_MESSAGE, "Filter Bypass List added deny_page_http and deny_page_https\n");
    StatsLoadVars &stats = g_stats_qxd.temp_load_vars;
    stats.qxdfilterbypasslistURLCountValid = list->loaded_count;
    stats.qxdfilterbypasslistURLCountInValid = list->total_count - list->loaded_count;
    stats_add_urllist_stats(&stats.bypass, list);
    return 0;
}

void filterbypasslist_trace(policy_request *request, char *item, int result)
{
    if (request->traceurl_list)
        traceurl_append(request->traceurl_list, TRACE_FILTERBYPASSLIST, item, nullptr, result, request->log_cats);
    else if (item != nullptr)
        free(item);
}

constexpr char filterbypasslist_script[] = FILTERBYPASSLIST_WHATISMYFILTEREDIP_SCRIPT;
constexpr size_t filterbypasslist_script_length = sizeof filterbypasslist_script - 1;

// Where the script's one "y" lies in its path.
constexpr size_t filterbypasslist_script_y()
{
    size_t at = filterbypasslist_script_length;
    int count = 0;
    for (size_t i = 0; i < filterbypasslist_script_length; i++)
        if (filterbypasslist_script[i] == 'y') {
            at = i;
            count++;
        }
    return count == 1 ? at : filterbypasslist_script_length;
}

constexpr size_t filterbypasslist_script_y_at = filterbypasslist_script_y();
static_assert(filterbypasslist_script_y_at < filterbypasslist_script_length, "the script path holds one y");

// strstr(url, script). Every deny-page pass hits the bypass list and asks, and URLs hold few
// "y"s: each occurrence of the script has its one "y" at the same place, so the search goes
// from "y" to "y" instead of trying every position.
const char *filterbypasslist_find_script(const char *url)
{
    for (const char *y = strchr(url, 'y'); y != nullptr; y = strchr(y + 1, 'y')) {
        if (static_cast<size_t>(y - url) < filterbypasslist_script_y_at)
            continue;
        // Byte by byte: a NUL differs from every byte of the script, so nothing past the URL's
        // end is read.
        const char *start = y - filterbypasslist_script_y_at;
        size_t i = 0;
        while (i < filterbypasslist_script_length && start[i] == filterbypasslist_script[i])
            i++;
        if (i == filterbypasslist_script_length)
            return start;
    }
    return nullptr;
}

// The request URL with the client's address attached as "?ip=", unless it already carries it.
int filterbypasslist_whatismyfilteredip(policy_request *request, QuorvexPolicy *policy)
{
    const char *url = request->request_url;
    const char *script = url ? filterbypasslist_find_script(url) : nullptr;
    if (!script)
        return POLICY_REQUEST_CONTINUE;
    char address[QXNET_IPV6_TEXT_SIZE];
    if (!qxnet_ntop(&request->request_ipaddr, address, sizeof(address)))
        return POLICY_REQUEST_CONTINUE;
    char b64[filterbypasslist_base64_size];
    if (base64_encode(address, b64, sizeof(b64)) < 0)
        return POLICY_REQUEST_CONTINUE;
    char *encoded = urlencode(b64);
    const char *query = strchr(url, '?');
    std::string newurl(url, query ? static_cast<size_t>(query - url) : strlen(url));
    if (encoded) {
        const char *arg = strstr(script, FILTERBYPASSLIST_WHATISMYFILTEREDIP_ARG);
        if (arg && strcmp(arg + strlen(FILTERBYPASSLIST_WHATISMYFILTEREDIP_ARG), encoded) == 0) {
            free(encoded);
            return POLICY_REQUEST_CONTINUE;
        }
        newurl.append(FILTERBYPASSLIST_WHATISMYFILTEREDIP_ARG).append(encoded);
        free(encoded);
    } else if (!query) {
        return POLICY_REQUEST_CONTINUE;
    }
    category_set_number(request->log_cats, CAT_FILTER_BYPASS_LIST);
    return policy_current_calls()->policy_response_formulate(request, policy, POLICY_REQUEST_DENY, newurl.c_str());
}

}  // namespace

int32_t filterbypasslist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (filterbypasslist_read_settings(onstartup, config, policy))
        return 1;
    if (onstartup && filterbypasslist_config.filterbypasslist_ipscan_interval_secs != 0 && !filterbypasslist_ipscan_task) {
        filterbypasslist_ipscan_task =
            filterbypasslistip_add_cron_task(filterbypasslist_config.filterbypasslist_ipscan_interval_secs,
                                             filterbypasslist_add_ipaddresses_activepolicy, nullptr);
        if (!filterbypasslist_ipscan_task) {
            qxlog_send(QXLOG_ERROR, "Filter Bypass List: Could not add ip scan task\n");
            return 1;
        }
    }
    if (filterbypasslist_load(policy))
        return 1;
    if (filterbypasslist_config.filterbypasslist_ipscan_interval_secs != 0)
        getifip_interface_iterate(filterbypasslist_add_ipaddresses_cb, policy, 0);
    filterbypasslist_add_webdburl(policy);
    return 0;
}

int filterbypasslist_read_settings(int32_t onstartup, configuration *config, QuorvexPolicy *policy)
{
    if (onstartup) {
        filterbypasslist_config = filterbypasslist_settings{};
        int secs = 0;
        if (config_parse_sec(config, "filterbypasslist_ipscan_interval_secs", &secs) == 0)
            filterbypasslist_config.filterbypasslist_ipscan_interval_secs = secs;
    }
    if (!policy)
        return 1;
    char *host = nullptr;
    if (config_parse_denypagehost(config, &host) != 0 || !host)
        return 1;
    filterbypasslist_terminate(policy);
    int failed = filterbypasslist_read_url(config, "deny_page_http", host, &policy->deny_page_http) |
                 filterbypasslist_read_url(config, "deny_page_https", host, &policy->deny_page_https) |
                 filterbypasslist_read_url(config, "auth_portal_url", host, &policy->auth_portal_url) |
                 filterbypasslist_read_url(config, "auth_dispatcher_url", host, &policy->auth_dispatcher_url);
    free(host);
    if (failed)
        return 1;
    if (policy->deny_page_https && !(policy->deny_page_https_host = filterbypasslist_https_host(policy->deny_page_https))) {
        qxlog_memory_error();
        return 1;
    }
    long long length = 0;
    if (config_parse_size(config, "deny_page_request_url_length", &length) != 0 || length <= 0 || length > INT32_MAX)
        length = length > INT32_MAX ? INT32_MAX : FILTERBYPASSLIST_DEFAULT_URL_LENGTH;
    policy->deny_page_request_url_length = static_cast<int32_t>(length);
    int full = 1;
    if (config_parse_boolean(config, "deny_page_send_full_info", &full) != 0)
        full = 1;
    policy->deny_page_send_full_info = full;
    if (!policy->deny_page_http) {
        qxlog_send(QXLOG_ERROR, "Failed: No deny_page_http set in configuration.\n");
        return 1;
    }
    if (!policy->deny_page_https) {
        qxlog_send(QXLOG_ERROR, "Failed: No deny_page_https set in configuration.\n");
        return 1;
    }
    return 0;
}

char *filterbypasslist_config_dump(configuration *, QuorvexPolicy *policy)
{
    auto text = [](const char *value) { return value ? value : ""; };
    char *out = nullptr;
    if (asprintf(&out,
                 "filterbypasslist_ipscan_interval_secs %d\n"
                 "# deny_page_host is parsed and transformed\n"
                 "# deny_page_http and deny_page_https use deny_page_host as $HOST\n"
                 "deny_page_http %s\ndeny_page_https %s\ndeny_page_https_host %s\n"
                 "deny_page_request_url_length %d\ndeny_page_send_full_info %d\n%s%s%s%s%s%s",
                 filterbypasslist_config.filterbypasslist_ipscan_interval_secs,
                 text(policy ? policy->deny_page_http : nullptr), text(policy ? policy->deny_page_https : nullptr),
                 text(policy ? policy->deny_page_https_host : nullptr),
                 policy ? policy->deny_page_request_url_length : 0, policy ? policy->deny_page_send_full_info : 0,
                 policy && policy->auth_portal_url ? "auth_portal_url " : "",
                 text(policy ? policy->auth_portal_url : nullptr), policy && policy->auth_portal_url ? "\n" : "",
                 policy && policy->auth_dispatcher_url ? "auth_dispatcher_url " : "",
                 text(policy ? policy->auth_dispatcher_url : nullptr),
                 policy && policy->auth_dispatcher_url ? "\n" : "") < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void filterbypasslist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    filterbypasslist_terminate(policy);
    if (onshutdown && filterbypasslist_ipscan_task) {
        filterbypasslistip_ip_del_cron_task(filterbypasslist_ipscan_task);
        filterbypasslist_ipscan_task = nullptr;
    }
}

void filterbypasslist_terminate(QuorvexPolicy *policy)
{
    if (!policy)
        return;
    urllist_terminate(static_cast<URLLIST *>(policy->filterbypasslist));
    policy->filterbypasslist = nullptr;
    for (char **text : {&policy->deny_page_http, &policy->deny_page_https, &policy->deny_page_https_host,
                        &policy->auth_portal_url, &policy->auth_dispatcher_url}) {
        free(*text);
        *text = nullptr;
    }
}

int filterbypasslist_checkurl(policy_request *request, QuorvexPolicy *policy, int log)
{
    URLLIST *list = policy ? static_cast<URLLIST *>(policy->filterbypasslist) : nullptr;
    if (!list || !request->exploded_url)
        return POLICY_REQUEST_CONTINUE;
    bool traced = request->traceurl_list != nullptr;
    char *matched = nullptr;
    auto lookup = [&](URLLIST_EXPLODED_URL *url) {
        return traced ? urllist_lookup_diag(list, url, nullptr, &matched) == 0
                      : urllist_lookup_data(list, url, nullptr) == 0;
    };
    bool url_hit = lookup(request->exploded_url);
    if (!url_hit) {
        bool has_proto = request->protocol_url && request->protocol_url[0] != '\0';
        if (has_proto && !request->exploded_proto_url)
            request->exploded_proto_url = urllist_explode_charset(request->protocol_url, nullptr, 0, 0, nullptr);
        if (!has_proto || !request->exploded_proto_url || !lookup(request->exploded_proto_url)) {
            // Only a traced lookup names the entry it matched.
            if (matched != nullptr)
                free(matched);
            filterbypasslist_trace(request, nullptr, POLICY_REQUEST_CONTINUE);
            return POLICY_REQUEST_CONTINUE;
        }
    }
    int redirected = url_hit ? filterbypasslist_whatismyfilteredip(request, policy) : POLICY_REQUEST_CONTINUE;
    if (redirected != POLICY_REQUEST_CONTINUE) {
        if (matched != nullptr)
            free(matched);
        filterbypasslist_trace(request, strdup("whatismyfilteredip"), POLICY_REQUEST_DENY);
        return redirected;
    }
    if (!log) {
        filterbypasslist_trace(request, matched, POLICY_REQUEST_ALLOW);
        return POLICY_REQUEST_ALLOW;
    }
    category_add_number(request->log_cats, CAT_FILTER_BYPASS_LIST);
    filterbypasslist_trace(request, matched, POLICY_REQUEST_ALLOW);
    return policy_current_calls()->policy_response_formulate(request, policy, POLICY_REQUEST_ALLOW, nullptr);
}

int filterbypasslist_add_ipaddresses(QuorvexPolicy *policy, const char *name, const char *address)
{
    qxlog_send(QXLOG_MESSAGE, "Filter Bypass List: Adding interface %s IP Address %s\n", name, address);
    URLLIST *list = static_cast<URLLIST *>(policy->filterbypasslist);
    if (!list)
        return -1;
    bool v6 = strchr(address, ':') != nullptr;
    static const char *const v4_forms[] = {"http://", "https://", "ssh://", "ssl://"};
    static const char *const v6_forms[] = {"http://", "https://"};
    const char *const *forms = v6 ? v6_forms : v4_forms;
    size_t count = v6 ? 2 : 4;
    for (size_t i = 0; i < count; i++) {
        std::string url = std::string(forms[i]) + (v6 ? "[" : "") + address + (v6 ? "]" : "");
        if (filterbypasslist_add_allow(list, url.c_str()))
            return -1;
    }
    return 0;
}

int filterbypasslist_add_ipaddresses_activepolicy(void *, const char *name, const char *address)
{
    std::string probe = strchr(address, ':') ? std::string("http://[") + address + "]" : std::string("ssh://") + address;
    URLLIST_EXPLODED_URL *url = urllist_explode_charset(probe.c_str(), nullptr, 0, 0, nullptr);
    if (!url)
        return 0;
    // Without the long-read hold a reload could free the generation while the upgrade waits.
    if (configmanager_long_read_begin() != 0) {
        urllist_free_urllist_exploded_url(url);
        return 0;
    }
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy) {
        auto listed = [&]() {
            URLLIST *list = static_cast<URLLIST *>(policy->filterbypasslist);
            return !list || urllist_lookup_data(list, url, nullptr) == 0;
        };
        if (!listed() && configmanager_policy_upgrade(policy) == 0) {
            filterbypasslist_write_lock_count.fetch_add(1);
            if (!listed())
                filterbypasslist_add_ipaddresses(policy, name, address);
            configmanager_policy_downgrade(policy);
        }
        configmanager_policy_readunlock(policy);
    }
    configmanager_long_read_end();
    urllist_free_urllist_exploded_url(url);
    return 0;
}

unsigned long filterbypasslist_write_locks(void)
{
    return filterbypasslist_write_lock_count.load();
}

filterbypasslistip_cron_data *filterbypasslistip_add_cron_task(int32_t interval, filterbypasslistip_func func, void *arg)
{
    auto *data = static_cast<filterbypasslistip_cron_data *>(calloc(1, sizeof(filterbypasslistip_cron_data)));
    if (!data)
        return nullptr;
    data->func = func;
    data->arg = arg;
    data->cron_task = add_cron_task(interval, filterbypasslistip_run_crontask, data);
    if (!data->cron_task) {
        free(data);
        return nullptr;
    }
    return data;
}

void filterbypasslistip_ip_del_cron_task(filterbypasslistip_cron_data *data)
{
    if (!data)
        return;
    del_cron_task(data->cron_task);
    free(data);
}

void filterbypasslistip_run_crontask(void *arg)
{
    auto *data = static_cast<filterbypasslistip_cron_data *>(arg);
    if (!data) {
        qxlog_send(QXLOG_ERROR, "filterbypasslistip: callback called with no data\n");
        return;
    }
    if (getifip_interface_iterate(data->func, data->arg, 0) != 0)
        qxlog_send(QXLOG_ERROR, "filterbypasslistip: Failed to run cron task\n");
    else
        qxlog_send(QXLOG_DEBUG, "filterbypasslistip: Cron task ran successfully\n");
}

char *filterbypasslist_https_host(const char *deny_page_https)
{
    if (!deny_page_https)
        return nullptr;
    const char *start = strstr(deny_page_https, "://");
    start = start ? start + 3 : deny_page_https;
    // The CONNECT line names a host and port only: the path, query and fragment are dropped.
    size_t len = strcspn(start, "/?#");
    bool has_port;
    if (start[0] == '[') {
        const char *close = static_cast<const char *>(memchr(start, ']', len));
        has_port = close && close + 1 < start + len && close[1] == ':';
    } else {
        has_port = memchr(start, ':', len) != nullptr;
    }
    const char *suffix = has_port ? "" : ":443";
    char *host = static_cast<char *>(malloc(len + strlen(suffix) + 1));
    if (!host)
        return nullptr;
    memcpy(host, start, len);
    strcpy(host + len, suffix);
    return host;
}
