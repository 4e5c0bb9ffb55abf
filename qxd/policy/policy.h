// Policy engine: the per-request record every front-end fills and frees, with its constructor,
// setters, raw-HTTP extraction, the URL changes a decision makes, header edits and the
// normalisation of lookup keys. The decision procedure adds its own calls when it is built.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "category.h"
#include "http_method.h"
#include "qxnet.h"
#include "striped_counter.h"
#include "url.h"
#include "urllist.h"

struct traceurl_list;
struct QuorvexPolicy;
typedef struct POLICY_GP POLICY_GP;  // a group of the policy object
typedef struct POLICY_TP POLICY_TP;  // a group policy of the policy object
typedef struct POLICY_STAT POLICY_STAT;
typedef struct POLICY_TM POLICY_TM;  // a time segment of a group
struct denypage_content;
struct iphead;

// A group's policies by tpid and by name (byte-wise, case-sensitive). They refer to the records
// the policy object's global tpid tree owns.
typedef std::map<int, POLICY_TP *> grouppolicy_id_map;
typedef std::map<std::string, POLICY_TP *, std::less<>> grouppolicy_name_map;

// Which of a group's policies is in force: its time segments and where the once-a-minute
// computation stands. Only the thread holding `busy` touches the walk state.
typedef struct POLICY_TIMESEGMENTS {
    std::vector<POLICY_TM *> *segments;  // ascending start, carry-over copies first; none without segments
    int resumeSegment;                   // index where the next walk for a segment with a stop starts; -1 none
    int resumeEndlessSegment;            // the same for segments without a stop; -1 none
    std::atomic<time_t> last_rotate_time;  // start of the minute of the last computation; 0 before the first
    uint32_t last_num_time;              // weekly time value of the last computation
    std::atomic<int> busy;               // 1 while one thread computes
} POLICY_TIMESEGMENTS;

// Group record of the policy object. The group module owns the full record; the decision
// procedure and the request log read these fields.
typedef struct POLICY_GP {
    int id;                // group identifier
    char *groupname;       // the group's name
    char *groupname_query;         // the name as deny page URLs carry it, made at load; none: made per answer
    size_t groupname_query_length;
    size_t groupname_size;         // strlen(groupname) + 1, taken at load; 0: measured per use
    int enable_ext_stats;  // extended statistics flag as downloaded
    char *logfiletag;      // tag of the group in request-log file names, or none
    std::atomic<POLICY_TP *> active_grouppolicy;  // group policy in force now, or none
    char *dplanguage;      // deny page language, or none
    int locked;            // 1: requests of the group get no policy while the lock lasts
    time_t locked_until;   // end of the lock (seconds since the epoch); 0 for no end
    int logmode;           // GROUP_LOG_*; 0 or less means not set
    int auth_redirect;     // portal redirect for this group
    int auth_redirect_allowed;
    int auth_redirect_post;
    int auth_redirect_reauthorize_denied;
    POLICY_STAT *stats;    // the counters of the group's name, shared across loads, or none
    struct denypage_content *dpcontent;  // the group's own deny page, or none
    void *disablePolicy;                 // the group's disable-list entry
    int auth_redirect_expire;            // expiry of the portal login as downloaded
    char *auth_redirect_url;             // the group's own portal, or none
    int auth_redirect_response_type;     // 1: the portal answer is a page with an iframe
    int auth_redirect_lowercase_username;
    int auth_redirect_mangle_domain;
    int auth_redirect_override_domain;
    char *auth_redirect_domain;          // domain of the user-name changes, or none
    char *timezone;                      // zone of the group's time segments, or none (system time)
    POLICY_TIMESEGMENTS timesegments;
    struct iphead *groupRestrictions;    // addresses the group is restricted to; none: unrestricted
    void *usergroups;                    // member accounts
    grouppolicy_id_map *grouppolicy_id_tree;      // the group's policies by tpid, or none
    grouppolicy_name_map *grouppolicy_name_tree;  // the group's policies by name, or none
} POLICY_GP;

// Group policy record of the policy object (the fields the decision and the request log read).
typedef struct POLICY_TP {
    char *name;          // policy name, shown in logs and deny page URLs
    char *name_query;    // the name as deny page URLs carry it, made at load; none: made per answer
    size_t name_query_length;
    size_t name_size;    // strlen(name) + 1, taken at load; 0: measured per use
    int id;              // the tpid
    char *dplanguage;    // deny page language, or none
    cat_t *cat;          // the policy's categories, ascending without duplicates
    int8_t defaultDeny;  // 2: listed categories denied; 1: only listed categories allowed
    int logmode;         // GROUP_LOG_*; above 0 it overrides the group's
    struct denypage_content *dpcontent;  // the policy's own deny page, or none
    URLLIST *sharedURLList[7];           // filled by the local and shared lists
    URLLIST *localURLList[7];
} POLICY_TP;

// Weekly time value: day << 24 | hour << 16 | minute << 8 | second, day 0 for Sunday.
typedef uint32_t timesegment_weekly_t;

// One time segment of a group: its policy is in force from starttm to stoptm (inclusive).
typedef struct POLICY_TM {
    int tsid;
    timesegment_weekly_t starttm;
    timesegment_weekly_t stoptm;  // 0 without a stop time
    uint8_t created;              // 1 for a carry-over copy made at load
    uint8_t hasStopTime;
    POLICY_TP *timePol;
} POLICY_TM;

// Response options a front-end accepts (bits; several may be set).
typedef int32_t dpresponse;
enum {
    DENYPAGE_RESPONSE_NONE = 0,
    DENYPAGE_RESPONSE_HTTP_URL = 1,
    DENYPAGE_RESPONSE_HTTP_URL_ALLOW = 2,
    DENYPAGE_RESPONSE_CONTENT = 4,
    DENYPAGE_RESPONSE_HTTPS_URL = 8,
    DENYPAGE_RESPONSE_HTTPS_CONNECT = 16,
    DENYPAGE_RESPONSE_HTTP_REQUEST = 32,
};

// Logging modes of requests, groups and group policies; 0 or less means not set.
#define GROUP_LOG_NONE 1
#define GROUP_LOG_ALLOW 2
#define GROUP_LOG_DENY 4
#define GROUP_LOG_ALL 8

// Event types run from 0 to this value.
#define POLICY_EVENT_TYPE_MAX 8

// Lookup keys are cut to this many characters.
#define POLICY_URL_KEY_MAX 8191

// Shown instead of a URL when a raw request yields none.
#define POLICY_REQUEST_PLACEHOLDER_URL "http://qxd-request-parse-error.invalid/"

// One header line of a raw request: a view into the raw text.
typedef struct header_line {
    const char *line;  // start of the line inside the raw request
    int len;           // bytes including the ending CR LF and folded continuation lines
    char deleted;      // dropped from a rebuilt request
} header_line;

#define POLICY_STATS_BIGGEST_CAT 256

// Places of the request totals in a statistics block's row (they fit one cache line).
enum {
    POLICY_STAT_ACCESS,
    POLICY_STAT_ALLOWED,
    POLICY_STAT_DENIED,
    POLICY_STAT_URL_LEN,
    POLICY_STAT_HTTP_REQ,
    POLICY_STAT_BANDWIDTH,
    POLICY_STAT_BANDWIDTH_PACKETS,
    POLICY_STAT_TOTALS
};

// Request statistics: the engine's block and one per group. Every request bumps the totals and
// its categories' counters, on every request thread at once, so those are striped: each thread
// adds into rows of its own and a reader sums them (the fields read as before). The rdns
// counters, bumped only by name look-ups, stay single atomics.
typedef struct POLICY_STAT {
    POLICY_STAT() = default;
    POLICY_STAT(const POLICY_STAT &) = delete;
    POLICY_STAT &operator=(const POLICY_STAT &) = delete;

    striped_counters<POLICY_STAT_TOTALS> totals;
    // Accessed, allowed and denied per category, one after the other in a row. A row is 6 KB, so
    // the block keeps 8 stripes (at most 50 KB a block) where the totals keep one per slot.
    striped_counters<3 * POLICY_STATS_BIGGEST_CAT, 8> cats;

    striped_counter requestsAccess{&totals, POLICY_STAT_ACCESS};
    striped_counter requestsAllowed{&totals, POLICY_STAT_ALLOWED};
    striped_counter requestsDenied{&totals, POLICY_STAT_DENIED};
    striped_array catsAccess{&cats, 0};
    striped_array catsAllowed{&cats, POLICY_STATS_BIGGEST_CAT};
    striped_array catsDenied{&cats, 2 * POLICY_STATS_BIGGEST_CAT};
    std::atomic<uint64_t> rdnsMostLooped{0};
    std::atomic<uint64_t> rdnsBiggestIP{0};
    std::atomic<uint64_t> rdnsIPs{0};
    std::atomic<uint64_t> rdnsRecognizedIPs{0};
    striped_counter totalUrlLen{&totals, POLICY_STAT_URL_LEN};
    striped_counter totalHttpReq{&totals, POLICY_STAT_HTTP_REQ};
    striped_counter totalBandWidth{&totals, POLICY_STAT_BANDWIDTH};
    striped_counter totalBandWidthPackets{&totals, POLICY_STAT_BANDWIDTH_PACKETS};
} POLICY_STAT;

extern POLICY_STAT policy_stats;

// Engine settings, process-wide. Written by the start-up load (and the few marked "every load"
// by each load), read by the request threads. The defaults are those of a configuration
// without the key.
typedef struct policy_settings {
    int32_t policy_fastpath = 0;                    // every load: decide with the list-only fast path
    int32_t policy_fastpath_grouplookup = 0;        // every load: identify the group on the fast path
    int32_t policy_auth_redirect_allow_origin = 0;  // every load: allow requests with an Origin
    int32_t mdb_strip_cgi = 1;                      // cut query and fragment from lookup keys
    int32_t policy_stats_cats_enabled = 1;
    int32_t policy_process_deny_loop_max = 3;       // deny-page passes after the first pass
    size_t policy_rdns_max_loops = 10;              // host names tried for one address
    int32_t policy_mangle_https = 1;  // "443" with "ssl.misc" becomes an HTTPS URL of the address
    int32_t policy_rdns_prepopulate_all = 0;
    int32_t policy_rdns_prepopulate_denied = 0;
    int32_t policy_rdns_prepopulate_https_only = 1;
    int32_t policy_rdns_lookup_enabled = 1;
    int32_t policy_rdns_run_original_ip = 1;
    int32_t policy_rdns_lookup_hosts = 0;           // 0 never, 1 denied requests, 2 always
    int32_t policy_rdns_dnscapt_prepopulate = 0;
    int32_t policy_rdns_dnscapt_filter = 1;
    int32_t policy_auth_redirect_enabled = 0;
    int32_t policy_auth_redirect_all_protocols_enabled = 1;
    int32_t policy_auth_redirect_deny_unsupported_protocols = 1;
    int32_t policy_auth_redirect_all_groups = 0;
    int32_t policy_auth_redirect_allowed_requests = 0;
    int32_t policy_auth_redirect_post_requests = 0;
    int32_t policy_auth_redirect_reauthorize_denied = 0;
    int32_t policy_auth_redirect_replay_ttl = 120;  // seconds; 0 or less: no check
    int32_t policy_auth_cookie_encryption = 0;      // cookie codec mode 0, 1 or 2
    std::string policy_auth_cookie_encryption_key;  // secret: never dumped or logged
    std::string policy_auth_cookie_encryption_iv;
    unsigned char policy_auth_cookie_key_bin[16] = {};  // mode 2 key bytes from the key text; secret
    unsigned char policy_auth_cookie_iv_bin[8] = {};    // mode 2 vector bytes from the vector text
    qx_ipaddr policy_request_context_ipaddr = {AF_INET, {.ip6 = {127, 0, 0, 1}}};
    int32_t policy_request_context_ipaddr_override = 0;
} policy_settings;

extern policy_settings policy_config;

// The every-load settings change while request threads read them: both sides go through these.
inline int32_t policy_setting_load(const int32_t &field)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(field)).load(std::memory_order_relaxed);
}
inline void policy_setting_store(int32_t &field, int32_t value)
{
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}

// Bytes of the request URL kept inside the request record, its NUL included.
#define POLICY_REQUEST_URL_ROOM 256

// One request's policy state, embedded as `info` in every connection record. Used by the one
// thread that handles the request; nothing in it is locked. Texts marked borrowed belong to the
// caller or the active policy and must outlive the request; the rest is freed by
// policy_request_free.
typedef struct policy_request {
    int validated;                  // 1 once group identification succeeded
    const char *protocol;           // front-end's protocol name (borrowed)
    int type;                       // event type 0..8
    int64_t clientid;               // client record that identified the request; -1 until then
    int64_t client_enable_ext_stats;
    const char *log_username;       // user name of the request log; "-" until set (borrowed)
    cat_t *log_cats;                // the request's categories (owned; empty at start)
    cat_t *denied_cats;             // what caused a deny (owned)
    int search_keywords_done;
    const char *policy_dplanguage;  // deny page language; "-" until set (borrowed)
    cat_t *policy_cats;             // the group policy's categories (owned)
    POLICY_GP *group;               // identified group (borrowed from the policy object)
    POLICY_TP *grouppolicy;         // group policy in force (borrowed from the policy object)
    _method_t http_method;
    char *request_url;              // URL being decided
    char *request_url_original;     // URL before the first change that saved it
    char *protocol_url;             // scheme, destination address and port
    char *user_agent;               // blanks replaced by "+"
    char *referrer;
    char *origin;
    char *data;                     // event data
    URLLIST_EXPLODED_URL *exploded_url;  // request URL cut into its parts, or null
    URLLIST_EXPLODED_URL *exploded_proto_url;
    URLLIST_EXPLODED_URL *exploded_referrer_url;
    URLLIST_EXPLODED_URL *exploded_src_url;  // request scheme with the client address
    char *nocase_user_agent;        // lower-case copies made on first use by string lists
    char *nocase_data;
    char *request_ipv6_url;         // IPv6 form of the URL when request_url_original was taken
    char *protocol_ipv6_url;
    URLLIST_EXPLODED_URL *exploded_ipv6_url;
    URLLIST_EXPLODED_URL *exploded_ipv6_proto_url;
    const char *cookie;             // value of the "Cookie:" header in the raw request (borrowed)
    int cookie_offset;              // offset of "quorvex=" from the start of the raw request
    int cookie_size;                // "quorvex=" and its value, when it gave a user name
    int modified_headers;
    int has_deleted_headers;
    const char *request_ptr;        // the raw HTTP request (borrowed)
    int request_len;                // request line with its CR LF
    int header_lines;
    header_line *header;            // one entry per header line of the raw request
    char *new_headers;              // header lines to add, each ending in CR LF
    qx_ipaddr connection_ipaddr;    // peer of the front-end connection
    qx_ipaddr request_ipaddr;       // the client
    qx_ipaddr request_context_ipaddr;  // selects the tenant of the group-client modules
    qx_ipaddr destIP;               // destination server; family 0 when unknown
    int authRedirectEnabled;
    char authRedirectUsernameSource;  // the user name came from the authentication cookie
    char *authPortalUsername;
    char *request_username;         // "-" when none; owned only with request_username_free
    char request_username_free;
    const char *request_masterAccount;  // (borrowed)
    int request_https;
    URL *bvn_url;                   // lookup key of request_url, or null
    URL *bvn_referrer_url;
    const char *installation_id;    // (borrowed, process-wide)
    int32_t urlque_priority;        // 1 at start; passed on to the remote URL queue
    int root_lookup;                // the master database also looks up the URL's root
    dpresponse denypage_response;
    char *response_buffer;          // caller's buffer for the response text (borrowed)
    int response_buffer_size;
    // Longest deny page URL the front-end can hand on (0: no limit): a longer one is written
    // without the request URL, then with the short keys, then as the bare page. Set after init.
    int denypage_url_max;
    const char *request_groupName;  // (borrowed)
    const char *request_policyName; // (borrowed)
    int logmode;                    // GROUP_LOG_*; 8 at start
    int policy_loop_disabled;       // the deny-page loop must not run
    char *rewritten_url;            // owned until handed to a trace item
    struct traceurl_list *traceurl_list;  // trace list (owned by whoever traces), or null
    // What the request log shows in place of request_url when set: the URL with its secrets
    // masked (borrowed; set only while an answer is formulated).
    const char *log_url_masked;
    // Set only by the network processor's policy processors: the request comes from captured
    // traffic, so its "dns:" answers may be recorded as name bindings.
    int packet_path;
    // The request URL given at init, when it fits: most do, and it is then no heap copy.
    // request_url (or the field it moves to) points here; it is never freed.
    char request_url_room[POLICY_REQUEST_URL_ROOM];
} policy_request;

// The installation identifier the category service sends (at most 15 characters); empty until
// that service sets it.
extern char installation_id[16];

// Clears the record and fills it for one request. Copies url, referrer, user agent and event
// data; borrows protocol, user name and response buffer. Addresses may be null.
void policy_request_init_event(policy_request *request, const char *protocol, int type, const char *data,
                               const char *url, const char *referrer, const char *user_agent, _method_t method,
                               int data_size, int https, const qx_ipaddr *request_ip,
                               const qx_ipaddr *connection_ip, const char *username, dpresponse response,
                               char *response_buffer, int response_buffer_size);

void policy_request_init_logname(policy_request *request, const char *name);
// Makes `list` the request's trace list: every later check of the request appends to it.
void policy_request_init_traceurl(policy_request *request, struct traceurl_list *list);
void policy_request_init_groupPol(policy_request *request, const char *group, const char *policy);
void policy_request_init_masterAccount(policy_request *request, const char *name);
void policy_request_authredirect_enabled(policy_request *request, int enabled);
void policy_request_set_username_free(policy_request *request);
void policy_request_authredirect_username_source(policy_request *request);

// Destination of the request: the address, else its text ("-" for none); may turn the request
// into an HTTPS request of the address; builds the protocol URL.
void policy_request_init_connection_tcp_info(policy_request *request, const qx_ipaddr *dest, const char *dest_text,
                                             const char *port, const char *proto);

// URL, method, headers, user agent, referrer, origin and cookie user from a raw HTTP request,
// which must stay as it is while the request lives. Every scan ends at the text's NUL.
void policy_request_extract_http_from_raw(policy_request *request, const char *raw, const qx_ipaddr *dest);

// Replaces the URL being decided (taking ownership of url) and drops what was derived from the
// old one.
void policy_request_change_request_url(policy_request *request, char *url, int keep_proto, int hashed,
                                       int save_orig);
// As policy_request_change_request_url with a copy of the text (length bytes before its NUL),
// kept in the request's own room when that is free and large enough. 1 when no copy could be
// made: then nothing changed.
int policy_request_change_request_url_copy(policy_request *request, const char *text, size_t length,
                                           int keep_proto, int hashed, int save_orig);
// An embedded URL as the request URL it is to become (taking ownership of inner): one written
// "//host/..." takes the scheme of the URL it was found in, lower-cased ("http" when that has
// none). Null only when inner is null or a copy cannot be made.
char *policy_request_embedded_url(const policy_request *request, char *inner);
// 0 done, 1 when the host name cannot be substituted (nothing changed).
int policy_request_change_request_hostname(policy_request *request, const char *host, int hashed);

// Builds the exploded forms that the non-empty lists of a seven-slot list set need.
void policy_prepare_request_parts(policy_request *request, URLLIST *const *lists);

// Applies header edits ("Name: value", optionally led by "-", "?" or "+"); null-terminated.
void policy_add_header(policy_request *request, const char *const *edits);
void policy_add_new_header_line(policy_request *request, const char *line);

void policy_request_hide_destination(policy_request *request);
// Turns an IPv6 URL (and protocol URL) whose prefix the policy lists, or whose address is a
// mapped or compatible IPv4 address, into its IPv4 form.
void policy_request_extract_ipv4(policy_request *request, QuorvexPolicy *policy);

qx_ipaddr policy_request_context_ipaddr_lookup(void);
int policy_url_https(const char *url);

// Normalises the key's text in place for category lookup; a hashed key is left alone.
void url_bvn_format(URL *url, int strip_cgi);
// url_bvn_format with the mdb_strip_cgi setting. Always 0.
int policy_url_bvn_format(URL *url);

void policy_request_free(policy_request *request);
// An empty category set from the calling thread's kept sets (a new one when none is kept), and
// its return when done: for a set that lives as long as one decision. A failed allocation gives
// null; giving back null does nothing.
cat_t *policy_request_set_take(void);
void policy_request_set_give(cat_t *set);

// A heap copy of the text (null for null); a failed allocation is logged.
char *policy_strdup(const char *text);

// ---- Decision ----

// Decision codes of every check and of the decision itself. Front-ends treat 1 as allowed and
// everything else as denied.
#define POLICY_REQUEST_CONTINUE (-1)  // no decision yet
#define POLICY_REQUEST_ALLOW 1
#define POLICY_REQUEST_DENY 2         // the response is written
#define POLICY_REQUEST_NEWURL 4       // a list rewrote the URL and wrote the redirect

// Most re-runs of one pass on URLs the embedded-URL list finds inside the URL; rules whose
// rewrites keep yielding new URLs must not hold a request forever.
#define POLICY_EMBEDDED_LOOP_MAX 8

// Categories that show a list has decided an address itself: its host names are not tried.
extern const cat_t *const rdns_break_lists;

// Takes the policy read lock, decides, releases it. 1 (unlogged) without an active policy.
int policy_request_process(policy_request *request);
// The decision with its reverse-DNS passes and embedded-URL re-runs; the caller holds the lock.
int policy_request_process_policy(policy_request *request, QuorvexPolicy *policy);
// One pass with its deny-page passes; lists_only: only the lists up to the system lists decide.
int policy_request_process_policy_loop(policy_request *request, QuorvexPolicy *policy, int lists_only);
// The list-only fast path.
int policy_request_process_policy_fast(policy_request *request, QuorvexPolicy *policy);
// Disable, safe-search and local lists, categorisation, category rule and portal redirect of an
// identified request.
int policy_request_checkurl(policy_request *request, QuorvexPolicy *policy);
// The group policy's category rule: 1 or 2.
int policy_checkurl(policy_request *request, QuorvexPolicy *policy);
// 2 when the configuration from the administration server failed to load, else -1.
int policy_database_check(void);

// Group and group policy of the request: 0 identified (validated set), 1 not.
int policy_lookup(policy_request *request, QuorvexPolicy *policy);

// 1 when the request's logging mode logs a result of this decision code, else 0.
int policy_can_log(const policy_request *request, int mode);

// Raises a high-water counter to value; safe against concurrent raises.
void policy_stats_raise(std::atomic<uint64_t> *counter, uint64_t value);
