// Decision procedure of the policy engine: one request against the active policy object, with
// its reverse-DNS name passes, embedded-URL re-runs, the ordered checks of each pass, the
// category rule, the portal redirect and the deny-page passes. Runs on the request's thread
// under the policy read lock; the only shared state it writes is policy_stats.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>

#include "configmanager.h"
#include "logger.h"
#include "lookup.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "timesegment.h"
#include "traceurl.h"
#include "webdb.h"

namespace {

const policy_calls policy_real_calls = {
    eventtype_need_process,
    eventtype_checkurl,
    policy_decode_cookie_username,
    actionlist_checkurl,
    filterbypasslist_checkurl,
    webdb_database_check,
    iwflist_checkurl,
    clfdlist_checkurl,
    ctirulist_checkurl,
    iwflist_not_empty,
    clfdlist_not_empty,
    ctirulist_not_empty,
    systemlist_checkurl,
    safesearchlist_checkurl,
    safesearchlist_checkurl_diag,
    locallist_checkurl,
    locallist_shared_checkurl,
    disablelist_checkurl,
    disablelist_checkurl_diag,
    disablelist_policy_checkurl,
    disablelist_policy_checkurl_diag,
    disablelist_checkcats,
    disablelist_checkcats_diag,
    embeddedlist_lookup,
    embeddedlist_lookup_diag,
    categorymapping_map_urlcat,
    rdns_get_ip_hostnames,
    rdns_add_binding,
    rdns_cache_prepopulate,
    rdns_prepopulate_from_capture,
    groupclient_module_lookup,
    timesegment_inline_update_group,
    userlogin_find,
    usergroup_lookup,
    lookup_url,
    lookup_url_trace,
    policy_response_formulate,
    policy_auth_redirect,
    logger_request_log,
};

const policy_calls *policy_active_calls = &policy_real_calls;

uint32_t policy_break_numbers[] = {CAT_FILTER_BYPASS_LIST, CAT_LOCAL_LIST, CAT_GLOBAL_LIST, CAT_SYSTEM_LIST};
const cat_t policy_break_set = {4, 4, policy_break_numbers};

bool policy_holds_any(const cat_t *set, const cat_t *numbers)
{
    return category_empty(set) != CATEGORY_IS_EMPTY && category_match(set, numbers) == CATEGORY_MATCH;
}

// The group named in warnings about a request.
const char *policy_group_name(const policy_request *request)
{
    return request->group != nullptr && request->group->groupname != nullptr ? request->group->groupname : "(none)";
}

// The embedded-URL re-runs stopped at their bound while the last inner URL was allowed: whatever
// that URL still wraps is not decided, which the administrator has to be able to see.
void policy_embedded_cut(const policy_request *request)
{
    const char *url = request->request_url_original != nullptr ? request->request_url_original : request->request_url;
    qxlog_send(QXLOG_ERROR,
               "WARNING: Hit the embedded URL limit of %d while processing request for url %s in group %s\n",
               POLICY_EMBEDDED_LOOP_MAX, url != nullptr ? url : "-", policy_group_name(request));
}

// A "dns:" URL; the test stops at the text's end.
bool policy_is_dns_url(const char *url)
{
    return url != nullptr && url[0] == 'd' && url[1] == 'n' && url[2] == 's' && url[3] == ':';
}

// The URL's host when it is a name, not an address.
const char *policy_host_name(const policy_request *request)
{
    const URLLIST_EXPLODED_URL *eu = request->exploded_url;
    if (eu == nullptr || eu->isIP || eu->host == nullptr || eu->host[0] == '\0')
        return nullptr;
    return eu->host;
}

// The end of the host name of policy_host_name: the exploded URL's host is not terminated.
const char *policy_host_name_end(const policy_request *request)
{
    return request->exploded_url->host + request->exploded_url->host_length;
}

void policy_trace(policy_request *request, int32_t point, char *item, char *newurl, int32_t result)
{
    if (request->traceurl_list == nullptr) {
        // Most calls hand over no text: no call to free nothing.
        if (item != nullptr)
            free(item);
        if (newurl != nullptr)
            free(newurl);
        return;
    }
    traceurl_append(request->traceurl_list, point, item, newurl, result, request->log_cats);
}

// The answer of the last deny-page pass, kept while the next pass writes its own: in its own
// room when it fits, as deny page URLs do, else in a heap copy.
class policy_saved_answer {
public:
    policy_saved_answer() = default;
    policy_saved_answer(const policy_saved_answer &) = delete;
    policy_saved_answer &operator=(const policy_saved_answer &) = delete;
    ~policy_saved_answer()
    {
        if (heap_ != nullptr)
            free(heap_);
    }

    // False (nothing held) when a heap copy was needed and memory ran out.
    bool keep(const char *answer)
    {
        text_ = nullptr;
        length_ = strlen(answer);
        char *room = local_;
        if (length_ >= sizeof local_) {
            free(heap_);
            heap_ = static_cast<char *>(malloc(length_ + 1));
            if (heap_ == nullptr) {
                qxlog_memory_error();
                return false;
            }
            room = heap_;
        }
        memcpy(room, answer, length_ + 1);
        text_ = room;
        return true;
    }
    bool held() const { return text_ != nullptr; }
    const char *text() const { return text_; }
    size_t length() const { return length_; }

private:
    char local_[2048];
    char *heap_ = nullptr;
    const char *text_ = nullptr;
    size_t length_ = 0;
};

// A copy of the request URL for a trace item; none without a trace, which would only free it.
char *policy_trace_url(const policy_request *request)
{
    return request->traceurl_list != nullptr ? policy_strdup(request->request_url) : nullptr;
}

// Sets the reason of a deny and adds it to the request's categories.
void policy_deny_reason(policy_request *request, uint32_t category, bool replace)
{
    if (replace)
        category_set_number(request->denied_cats, category);
    else
        category_add_number(request->denied_cats, category);
    category_add_number(request->log_cats, category);
}

// Binds the request's host name to its destination, unless only HTTPS requests are bound.
void policy_rdns_bind(const policy_calls *calls, policy_request *request)
{
    const char *host = policy_host_name(request);
    if (host == nullptr || request->destIP.family == 0)
        return;
    if (policy_config.policy_rdns_prepopulate_https_only && !request->request_https)
        return;
    calls->rdns_add_binding(host, policy_host_name_end(request), &request->destIP);
}

// One block-list check (IWF, Cleanfeed, CTIRU): -1, or the formulated deny of a hit with the
// destination hidden. Traced when the list holds entries (hits_only: only hits). Inlined: three
// run on every pass, and a call with nine arguments cost more than the empty checks themselves.
__attribute__((always_inline)) inline int policy_block_list(const policy_calls *calls, policy_request *request,
                                                             QuorvexPolicy *policy,
                                                             int (*check)(policy_request *, QuorvexPolicy *),
                                                             int (*not_empty)(QuorvexPolicy *), uint32_t category,
                                                             int32_t point, bool replace, bool hits_only)
{
    int ret = check(request, policy);
    if (ret == POLICY_REQUEST_DENY) {
        policy_request_hide_destination(request);
        policy_deny_reason(request, category, replace);
        ret = calls->policy_response_formulate(request, policy, POLICY_REQUEST_DENY, nullptr);
    } else {
        ret = POLICY_REQUEST_CONTINUE;
    }
    // Whether the list holds entries matters only to a trace.
    if (request->traceurl_list != nullptr && (!hits_only || ret != POLICY_REQUEST_CONTINUE) && not_empty(policy))
        policy_trace(request, point, nullptr, nullptr, ret);
    return ret;
}

// The IWF, Cleanfeed and CTIRU block lists in turn: -1, or the formulated deny of the first hit.
int policy_block_lists(const policy_calls *calls, policy_request *request, QuorvexPolicy *policy, bool hits_only)
{
    int ret = policy_block_list(calls, request, policy, calls->iwflist_checkurl, calls->iwflist_not_empty,
                                CAT_IWF_LIST, TRACE_IWFLIST, true, hits_only);
    if (ret == POLICY_REQUEST_CONTINUE)
        ret = policy_block_list(calls, request, policy, calls->clfdlist_checkurl, calls->clfdlist_not_empty,
                                CAT_CLEANFEED_LIST, TRACE_CLFDLIST, false, hits_only);
    if (ret == POLICY_REQUEST_CONTINUE)
        ret = policy_block_list(calls, request, policy, calls->ctirulist_checkurl, calls->ctirulist_not_empty,
                                CAT_CTIRU_LIST, TRACE_CTIRULIST, false, hits_only);
    return ret;
}

// The configuration database check; a failure is a formulated deny with 109.
int policy_database_step(const policy_calls *calls, policy_request *request, QuorvexPolicy *policy, bool hits_only)
{
    int ret = policy_database_check();
    if (ret == POLICY_REQUEST_DENY) {
        policy_deny_reason(request, CAT_DATABASE_ERROR, true);
        ret = calls->policy_response_formulate(request, policy, POLICY_REQUEST_DENY, nullptr);
    }
    if (!hits_only || ret != POLICY_REQUEST_CONTINUE)
        policy_trace(request, TRACE_WEBDBCHECK, nullptr, nullptr, ret);
    return ret;
}

// The checks of one pass up to the system lists: -1 when none decided.
int policy_list_checks(const policy_calls *calls, policy_request *request, QuorvexPolicy *policy)
{
    int ret = calls->actionlist_checkurl(request, policy);
    if (ret == POLICY_REQUEST_CONTINUE)
        ret = calls->filterbypasslist_checkurl(request, policy, 1);
    if (ret == POLICY_REQUEST_CONTINUE)
        ret = policy_database_step(calls, request, policy, false);
    if (ret == POLICY_REQUEST_CONTINUE)
        ret = policy_block_lists(calls, request, policy, false);
    if (ret == POLICY_REQUEST_CONTINUE)
        ret = calls->systemlist_checkurl(request, policy);
    return ret;
}

// One disable check: -1, or the formulated decision of an entry (reason 103).
int policy_disable_step(const policy_calls *calls, policy_request *request, QuorvexPolicy *policy,
                        int (*check)(policy_request *), int (*diag)(policy_request *, char **), int32_t point)
{
    int ret = check(request);
    if (ret == POLICY_REQUEST_CONTINUE) {
        policy_trace(request, point, nullptr, nullptr, POLICY_REQUEST_CONTINUE);
        return ret;
    }
    policy_deny_reason(request, CAT_OVERRIDE, true);
    char *detail = nullptr;
    if (request->traceurl_list != nullptr)
        diag(request, &detail);
    policy_trace(request, point, detail, nullptr, ret);
    return calls->policy_response_formulate(request, policy, ret, nullptr);
}

bool policy_method_redirectable(const policy_request *request)
{
    switch (request->http_method) {
    case HTTP_NONE:
    case HTTP_GET:
        return true;
    case HTTP_POST:
        return policy_config.policy_auth_redirect_post_requests ||
               (request->group != nullptr && request->group->auth_redirect_post);
    default:
        return false;
    }
}

bool policy_style_or_script(const policy_request *request)
{
    const char *ext = request->exploded_url != nullptr ? request->exploded_url->fileExtension : nullptr;
    return ext != nullptr && (strcmp(ext, "css") == 0 || strcmp(ext, "js") == 0);
}

// The portal redirect of an identified request whose result is `ret`: the final answer.
int policy_auth_step(const policy_calls *calls, policy_request *request, QuorvexPolicy *policy, int ret)
{
    const policy_settings &s = policy_config;
    const POLICY_GP *group = request->group;
    if (!s.policy_auth_redirect_enabled || !(s.policy_auth_redirect_all_groups || (group && group->auth_redirect)))
        return calls->policy_response_formulate(request, policy, ret, nullptr);
    if (request->origin != nullptr && policy_setting_load(s.policy_auth_redirect_allow_origin))
        return calls->policy_response_formulate(request, policy, POLICY_REQUEST_ALLOW, nullptr);

    bool can_redirect = s.policy_auth_redirect_all_protocols_enabled || request->authRedirectEnabled;
    bool from_cookie = request->authRedirectUsernameSource != 0;
    bool redirect = false;
    if (ret == POLICY_REQUEST_DENY) {
        redirect = can_redirect && (!from_cookie || s.policy_auth_redirect_reauthorize_denied ||
                                    (group && group->auth_redirect_reauthorize_denied));
    } else if (s.policy_auth_redirect_allowed_requests || (group && group->auth_redirect_allowed)) {
        if (can_redirect) {
            redirect = !from_cookie && request->origin == nullptr && !policy_style_or_script(request);
        } else if (s.policy_auth_redirect_deny_unsupported_protocols) {
            policy_deny_reason(request, CAT_UNAUTHORIZED_ACCESS, true);
            return calls->policy_response_formulate(request, policy, POLICY_REQUEST_DENY, nullptr);
        }
    }
    if (redirect && policy_method_redirectable(request)) {
        category_add_number(request->log_cats, CAT_AUTH_REDIRECT);
        if (category_empty(request->denied_cats) == CATEGORY_IS_EMPTY)
            category_add_number(request->denied_cats, CAT_AUTH_REDIRECT);
        if (calls->policy_auth_redirect(request, policy, ret, 0) == POLICY_REQUEST_DENY)
            return POLICY_REQUEST_DENY;
    }
    return calls->policy_response_formulate(request, policy, ret, nullptr);
}

// The deny-page URL the response holds when another pass should decide it.
bool policy_deny_page_pass_due(const policy_request *request, int ret)
{
    return request->policy_loop_disabled == 0 && (ret == POLICY_REQUEST_DENY || ret == POLICY_REQUEST_NEWURL) &&
           (request->denypage_response & DENYPAGE_RESPONSE_HTTP_URL) != 0 && request->response_buffer != nullptr &&
           request->response_buffer[0] != '\0';
}

}  // namespace

const cat_t *const rdns_break_lists = &policy_break_set;

const policy_calls *policy_default_calls(void)
{
    return &policy_real_calls;
}

const policy_calls *policy_current_calls(void)
{
    return policy_active_calls;
}

void policy_set_calls(const policy_calls *calls)
{
    policy_active_calls = calls != nullptr ? calls : &policy_real_calls;
}

void policy_stats_raise(std::atomic<uint64_t> *counter, uint64_t value)
{
    uint64_t seen = counter->load(std::memory_order_relaxed);
    while (seen < value && !counter->compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

int policy_database_check(void)
{
    return policy_active_calls->webdb_database_check() != 0 ? POLICY_REQUEST_DENY : POLICY_REQUEST_CONTINUE;
}

int policy_request_process(policy_request *request)
{
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr)
        return POLICY_REQUEST_ALLOW;
    int ret = policy_request_process_policy(request, policy);
    configmanager_policy_readunlock(policy);
    return ret;
}

int policy_request_process_policy(policy_request *request, QuorvexPolicy *policy)
{
    const policy_calls *calls = policy_active_calls;
    const policy_settings &s = policy_config;
    int ret = POLICY_REQUEST_CONTINUE;
    size_t loop_number = 0;
    size_t max_loops = 1;
    const bool isip = request->exploded_url != nullptr && request->exploded_url->isIP;

    // Mapped IPv4 addresses are unwrapped even without downloaded prefixes.
    policy_request_extract_ipv4(request, policy);
    if (policy_setting_load(s.policy_fastpath))
        return policy_request_process_policy_fast(request, policy);

    string_list_type *aliases = nullptr;
    size_t names = 0;
    if (isip && s.policy_rdns_lookup_enabled) {
        int most = static_cast<int>(std::min<size_t>(s.policy_rdns_max_loops, INT_MAX));
        if (request->exploded_ipv6_url != nullptr)
            aliases = calls->rdns_get_ip_hostnames(&request->exploded_ipv6_url->ip, most);
        if ((aliases == nullptr || string_list_get_size(aliases) == 0) && request->exploded_url != nullptr) {
            string_list_destroy(aliases);
            aliases = calls->rdns_get_ip_hostnames(&request->exploded_url->ip, most);
        }
        names = aliases != nullptr ? string_list_get_size(aliases) : 0;
        // Skipping the address pass only when some name will be tried: with no name pass the
        // request would be left undecided.
        const size_t tried = std::min(names, s.policy_rdns_max_loops);
        loop_number = tried > 0 && !s.policy_rdns_run_original_ip ? 1 : 0;
        max_loops = tried + 1;
    }

    if (s.policy_rdns_prepopulate_all)
        policy_rdns_bind(calls, request);

    while (ret != POLICY_REQUEST_DENY && loop_number < max_loops) {
        if (loop_number > 0) {
            if (loop_number == 1 && policy_holds_any(request->log_cats, rdns_break_lists))
                break;
            const char *name = string_list_get_str(aliases, loop_number - 1);
            if (name == nullptr || name[0] == '\0' ||
                policy_request_change_request_hostname(request, name + 1, name[0] == 'H') != 0)
                loop_number = max_loops;  // this pass, on the unchanged URL, is the last
            policy_trace(request, TRACE_RDNS, nullptr, policy_trace_url(request), TRACEURL_HIT);
        }
        const int checkip = isip && loop_number == 0 && max_loops >= 2 ? 1 : 0;
        ret = policy_request_process_policy_loop(request, policy, checkip);

        int rerun = 0;
        for (; ret == POLICY_REQUEST_ALLOW && rerun < POLICY_EMBEDDED_LOOP_MAX; rerun++) {
            char *detail = nullptr;
            char *url = request->traceurl_list != nullptr ? calls->embeddedlist_lookup_diag(request, policy, &detail)
                                                          : calls->embeddedlist_lookup(request, policy);
            url = policy_request_embedded_url(request, url);
            if (url == nullptr) {
                policy_trace(request, TRACE_EMBEDDEDLIST, detail, nullptr, TRACEURL_MISS);
                break;
            }
            policy_trace(request, TRACE_EMBEDDEDLIST, detail,
                         request->traceurl_list != nullptr ? policy_strdup(url) : nullptr, TRACEURL_HIT);
            policy_request_change_request_url(request, url, 1, 0, 1);
            ret = policy_request_process_policy_loop(request, policy, 0);
        }
        if (rerun == POLICY_EMBEDDED_LOOP_MAX && ret == POLICY_REQUEST_ALLOW)
            policy_embedded_cut(request);

        if (checkip && ret == POLICY_REQUEST_ALLOW && policy_holds_any(request->log_cats, rdns_break_lists))
            break;
        loop_number++;
    }

    if (isip) {
        if (loop_number > 0)
            policy_stats_raise(&policy_stats.rdnsMostLooped, loop_number - 1);
        policy_stats_raise(&policy_stats.rdnsBiggestIP, names);
        policy_stats.rdnsIPs.fetch_add(1, std::memory_order_relaxed);
        if (names > 0)
            policy_stats.rdnsRecognizedIPs.fetch_add(1, std::memory_order_relaxed);
    }
    string_list_destroy(aliases);

    if (ret == POLICY_REQUEST_DENY && !s.policy_rdns_prepopulate_all && s.policy_rdns_prepopulate_denied)
        policy_rdns_bind(calls, request);
    return ret;
}

int policy_request_process_policy_loop(policy_request *request, QuorvexPolicy *policy, int lists_only)
{
    const policy_calls *calls = policy_active_calls;
    const policy_settings &s = policy_config;
    // Made at the first deny-page pass only: most requests never run one.
    cat_t *last_log_cats = nullptr;
    policy_saved_answer last_response;
    int loop = 0;
    int ret = POLICY_REQUEST_CONTINUE;
    policy_lookup(request, policy);

    for (;;) {
        if (policy_is_dns_url(request->request_url)) {
            // A "dns:" URL sent through a listener is any client's say-so: never recorded.
            if (s.policy_rdns_dnscapt_prepopulate && request->packet_path && request->exploded_url != nullptr)
                calls->rdns_prepopulate_from_capture(request->exploded_url);
            if (!s.policy_rdns_dnscapt_filter) {
                category_add_number(request->log_cats, CATEGORY_GENERAL);
                policy_trace(request, TRACE_STOPDNSPROCESS, nullptr, nullptr, POLICY_REQUEST_ALLOW);
                policy_request_set_give(last_log_cats);
                return calls->policy_response_formulate(request, policy, POLICY_REQUEST_ALLOW, nullptr);
            }
        }

        int event = calls->eventtype_checkurl(request, policy);
        policy_trace(request, TRACE_EVENTTYPECHECK, nullptr, nullptr, event);
        if (event != POLICY_REQUEST_CONTINUE) {
            ret = calls->policy_response_formulate(request, policy, event, nullptr);
            break;
        }

        ret = policy_list_checks(calls, request, policy);
        if (ret == POLICY_REQUEST_CONTINUE) {
            if (lists_only) {
                ret = POLICY_REQUEST_ALLOW;
                break;
            }
            if (request->validated == 1) {
                ret = policy_request_checkurl(request, policy);
            } else {
                policy_deny_reason(request, CAT_UNAUTHORIZED_ACCESS, true);
                ret = calls->policy_response_formulate(request, policy, POLICY_REQUEST_DENY, nullptr);
                policy_trace(request, TRACE_VALIDPOLICY, nullptr, nullptr, ret);
            }
        }

        const char *host = policy_host_name(request);
        if (host != nullptr && ((s.policy_rdns_lookup_hosts == 1 && ret == POLICY_REQUEST_DENY) ||
                                s.policy_rdns_lookup_hosts == 2))
            calls->rdns_cache_prepopulate(host, policy_host_name_end(request));

        if (!policy_deny_page_pass_due(request, ret))
            break;
        if (!last_response.held()) {
            last_log_cats = policy_request_set_take();
            if (last_log_cats != nullptr)
                category_copy(last_log_cats, request->log_cats);
            if (last_log_cats == nullptr || last_log_cats->num != request->log_cats->num) {
                qxlog_memory_error();
                break;
            }
        }
        if (!last_response.keep(request->response_buffer) ||
            policy_request_change_request_url_copy(request, last_response.text(), last_response.length(), 0, 0, 0) != 0)
            break;
        policy_trace(request, TRACE_RESPONSE, nullptr, policy_trace_url(request), ret);
        loop++;
        if (loop > s.policy_process_deny_loop_max) {
            qxlog_send(QXLOG_ERROR,
                       "WARNING: Hit policy_process_deny_loop_max of %d while processing request for url %s in "
                       "group %s\n",
                       s.policy_process_deny_loop_max, request->request_url != nullptr ? request->request_url : "-",
                       policy_group_name(request));
            break;
        }
    }

    if (last_response.held()) {
        if (ret == POLICY_REQUEST_ALLOW && request->response_buffer != nullptr && request->response_buffer_size > 0) {
            size_t room = static_cast<size_t>(request->response_buffer_size) - 1;
            size_t length = std::min(last_response.length(), room);
            memcpy(request->response_buffer, last_response.text(), length);
            request->response_buffer[length] = '\0';
            ret = POLICY_REQUEST_DENY;
        }
        category_copy(request->log_cats, last_log_cats);
    }
    policy_request_set_give(last_log_cats);
    return ret;
}

int policy_request_process_policy_fast(policy_request *request, QuorvexPolicy *policy)
{
    const policy_calls *calls = policy_active_calls;
    if (policy_setting_load(policy_config.policy_fastpath_grouplookup))
        policy_lookup(request, policy);
    int ret = calls->filterbypasslist_checkurl(request, policy, 1);
    if (ret != POLICY_REQUEST_CONTINUE)
        return ret;
    ret = policy_database_step(calls, request, policy, true);
    if (ret == POLICY_REQUEST_CONTINUE)
        ret = policy_block_lists(calls, request, policy, true);
    if (ret != POLICY_REQUEST_CONTINUE)
        return ret;
    ret = calls->systemlist_checkurl(request, policy);
    if (ret != POLICY_REQUEST_CONTINUE)
        return ret;
    return calls->policy_response_formulate(request, policy, POLICY_REQUEST_ALLOW, nullptr);
}

int policy_request_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    const policy_calls *calls = policy_active_calls;
    int ret = policy_disable_step(calls, request, policy, calls->disablelist_checkurl, calls->disablelist_checkurl_diag,
                                  TRACE_DISABLELIST);
    if (ret != POLICY_REQUEST_CONTINUE)
        return ret;
    ret = policy_disable_step(calls, request, policy, calls->disablelist_policy_checkurl,
                              calls->disablelist_policy_checkurl_diag, TRACE_DISABLEPOLICYLIST);
    if (ret != POLICY_REQUEST_CONTINUE)
        return ret;

    if (calls->safesearchlist_checkurl(request, policy) != POLICY_REQUEST_CONTINUE) {
        if (request->traceurl_list != nullptr) {
            char *detail = nullptr;
            int diag = calls->safesearchlist_checkurl_diag(request, policy, &detail);
            policy_trace(request, TRACE_SAFESEARCHLIST, detail, request->rewritten_url, diag);
            request->rewritten_url = nullptr;
        }
        return POLICY_REQUEST_DENY;
    }
    policy_trace(request, TRACE_SAFESEARCHLIST, nullptr, nullptr, TRACEURL_MISS);

    ret = calls->locallist_checkurl(request, policy);
    if (ret == POLICY_REQUEST_CONTINUE)
        ret = calls->locallist_shared_checkurl(request, policy);
    if (ret == POLICY_REQUEST_NEWURL)
        return ret;
    if (ret == POLICY_REQUEST_CONTINUE) {
        if (request->traceurl_list != nullptr)
            calls->lookup_url_trace(request, policy, request->traceurl_list);
        else
            calls->lookup_url(request, policy);
        ret = policy_checkurl(request, policy);
    }
    return policy_auth_step(calls, request, policy, ret);
}

int policy_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    (void)policy;
    policy_active_calls->categorymapping_map_urlcat(request);
    if (category_empty(request->log_cats) == CATEGORY_IS_EMPTY)
        qxlog_send(QXLOG_ERROR, "policy_checkurl: empty category information returned from lookup_url (url=%s).\n",
                   request->request_url != nullptr ? request->request_url : "-");
    // The intersection, built in place: both sets are ascending.
    category_clear(request->denied_cats);
    const cat_t *own = request->policy_cats;
    for (uint32_t i = 0; own != nullptr && i < own->num; i++)
        if (category_has_number(request->log_cats, own->catnums[i]) == CATEGORY_PRESENT)
            category_add_number(request->denied_cats, own->catnums[i]);

    int ret = POLICY_REQUEST_ALLOW;
    const int default_deny = request->grouppolicy != nullptr ? request->grouppolicy->defaultDeny : 0;
    const bool none_denied = category_empty(request->denied_cats) == CATEGORY_IS_EMPTY;
    if (default_deny == 2 && !none_denied) {
        ret = POLICY_REQUEST_DENY;
    } else if (default_deny == 1 && none_denied) {
        ret = POLICY_REQUEST_DENY;
        category_copy(request->denied_cats, request->log_cats);
    }
    policy_trace(request, TRACE_POLICY, nullptr, nullptr, ret);
    return ret;
}
