// Module "filterbypasslist": the deny page and portal settings of every policy object. "$HOST"
// in each URL setting stands for the deny page host ("deny_page_host", else HOSTNAME).
#include "filterbypasslist.h"

#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxstring.h"

namespace {

// Read at start-up only; the interval is shown in the dump.
struct filterbypasslist_settings {
    int filterbypasslist_ipscan_interval_secs = FILTERBYPASSLIST_DEFAULT_IPSCAN;
};

filterbypasslist_settings filterbypasslist_config;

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

}  // namespace

int32_t filterbypasslist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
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

void filterbypasslist_config_terminate(int32_t, QuorvexPolicy *policy)
{
    filterbypasslist_terminate(policy);
}

void filterbypasslist_terminate(QuorvexPolicy *policy)
{
    if (!policy)
        return;
    for (char **text : {&policy->deny_page_http, &policy->deny_page_https, &policy->deny_page_https_host,
                        &policy->auth_portal_url, &policy->auth_dispatcher_url}) {
        free(*text);
        *text = nullptr;
    }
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
