// Module "policy": the engine's settings, the checks of the cookie key material, and the SNMP
// objects of policy_stats with their rate and average states (which live for the process). The
// key and vector are secrets: they are never written to a log or the dump.
#include "policy_settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "config.h"
#include "policy_cookie.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxstring.h"
#include "snmp_lib.h"

const int policy_snmp_intervals[POLICY_SNMP_INTERVALS] = {60, 300, 900, 3600, 18400};

namespace {

#define POLICY_SNMP_BASE 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 1, 1, 1

// How a setting's value is read.
enum class policy_getter { boolean, integer, seconds, size };

// The numeric settings in dump order. Only the every-load ones are read on a reload; the fast
// path pair is dumped as "true" lines at the end instead. policy_rdns_max_loops is a size and has
// no int field.
struct policy_key {
    const char *key;
    int32_t policy_settings::*field;
    policy_getter getter;
    bool every_load;
};

const policy_key policy_keys[] = {
    {"policy_request_context_ipaddr_override", &policy_settings::policy_request_context_ipaddr_override,
     policy_getter::boolean, false},
    {"mdb_strip_cgi", &policy_settings::mdb_strip_cgi, policy_getter::boolean, false},
    {"policy_stats_cats_enabled", &policy_settings::policy_stats_cats_enabled, policy_getter::boolean, false},
    {"policy_process_deny_loop_max", &policy_settings::policy_process_deny_loop_max, policy_getter::integer, false},
    {"policy_mangle_https", &policy_settings::policy_mangle_https, policy_getter::boolean, false},
    {"policy_rdns_max_loops", nullptr, policy_getter::size, false},
    {"policy_rdns_prepopulate_all", &policy_settings::policy_rdns_prepopulate_all, policy_getter::boolean, false},
    {"policy_rdns_prepopulate_denied", &policy_settings::policy_rdns_prepopulate_denied, policy_getter::boolean,
     false},
    {"policy_rdns_prepopulate_https_only", &policy_settings::policy_rdns_prepopulate_https_only,
     policy_getter::boolean, false},
    {"policy_rdns_run_original_ip", &policy_settings::policy_rdns_run_original_ip, policy_getter::boolean, false},
    {"policy_rdns_lookup_hosts", &policy_settings::policy_rdns_lookup_hosts, policy_getter::integer, false},
    {"policy_rdns_lookup_enabled", &policy_settings::policy_rdns_lookup_enabled, policy_getter::boolean, false},
    {"policy_rdns_dnscapt_prepopulate", &policy_settings::policy_rdns_dnscapt_prepopulate, policy_getter::boolean,
     false},
    {"policy_rdns_dnscapt_filter", &policy_settings::policy_rdns_dnscapt_filter, policy_getter::boolean, false},
    {"policy_auth_redirect_enabled", &policy_settings::policy_auth_redirect_enabled, policy_getter::boolean, false},
    {"policy_auth_redirect_allow_origin", &policy_settings::policy_auth_redirect_allow_origin,
     policy_getter::boolean, true},
    {"policy_auth_redirect_all_protocols_enabled", &policy_settings::policy_auth_redirect_all_protocols_enabled,
     policy_getter::boolean, false},
    {"policy_auth_redirect_deny_unsupported_protocols",
     &policy_settings::policy_auth_redirect_deny_unsupported_protocols, policy_getter::boolean, false},
    {"policy_auth_redirect_all_groups", &policy_settings::policy_auth_redirect_all_groups, policy_getter::boolean,
     false},
    {"policy_auth_redirect_allowed_requests", &policy_settings::policy_auth_redirect_allowed_requests,
     policy_getter::boolean, false},
    {"policy_auth_redirect_post_requests", &policy_settings::policy_auth_redirect_post_requests,
     policy_getter::boolean, false},
    {"policy_auth_redirect_reauthorize_denied", &policy_settings::policy_auth_redirect_reauthorize_denied,
     policy_getter::boolean, false},
    {"policy_auth_redirect_replay_ttl", &policy_settings::policy_auth_redirect_replay_ttl, policy_getter::seconds,
     false},
    {"policy_auth_cookie_encryption", &policy_settings::policy_auth_cookie_encryption, policy_getter::integer,
     false},
};

const policy_key policy_fastpath_keys[] = {
    {"policy_fastpath", &policy_settings::policy_fastpath, policy_getter::boolean, true},
    {"policy_fastpath_grouplookup", &policy_settings::policy_fastpath_grouplookup, policy_getter::boolean, true},
};

// Reads one numeric setting; a missing or malformed key leaves the value as it is. Every-load
// values are stored atomically: request threads read them during a reload.
void policy_read_key(configuration *config, const policy_key &k)
{
    if (!k.field) {
        long long loops = 0;
        if (config_parse_size(config, k.key, &loops) == 0 && loops >= 0)
            policy_config.policy_rdns_max_loops = static_cast<size_t>(loops);
        return;
    }
    int32_t value = policy_setting_load(policy_config.*k.field);
    int rc = 1;
    switch (k.getter) {
    case policy_getter::boolean:
        rc = config_parse_boolean(config, k.key, &value);
        break;
    case policy_getter::integer:
        rc = config_parse_int(config, k.key, &value);
        break;
    default:
        rc = config_parse_sec(config, k.key, &value);
        break;
    }
    if (rc == 0)
        policy_setting_store(policy_config.*k.field, value);
}

// A text setting into a string; a missing key leaves it as it is.
void policy_read_text(configuration *config, const char *key, std::string *out)
{
    char *value = nullptr;
    if (config_parse_string(config, key, &value) != 0 || !value)
        return;
    try {
        out->assign(value);
    } catch (...) {
        qxlog_memory_error();
    }
    // The text may be a secret: wipe the copy before it goes back to the allocator.
    explicit_bzero(value, strlen(value));
    free(value);
}

void policy_read_startup(configuration *config)
{
    policy_settings &s = policy_config;
    for (const policy_key &k : policy_keys)
        if (!k.every_load)
            policy_read_key(config, k);
    policy_read_text(config, "policy_auth_cookie_encryption_key", &s.policy_auth_cookie_encryption_key);
    policy_read_text(config, "policy_auth_cookie_encryption_iv", &s.policy_auth_cookie_encryption_iv);
    // An address that does not read keeps the default.
    config_parse_ipaddr(config, "policy_request_context_ipaddr", &s.policy_request_context_ipaddr);
}

void policy_check_cookie_key_blowfish(const std::string &key, const std::string &iv)
{
    policy_settings &s = policy_config;
    if (key.empty() || iv.empty()) {
        qxlog_send(QXLOG_ERROR,
                   "policy: cookie encryption 2 (Blowfish) requires encryption key and initialization vector.\n");
        return;
    }
    if (key.size() > 2 * sizeof(s.policy_auth_cookie_key_bin))
        qxlog_send(QXLOG_ERROR, "policy: cookie encryption key is longer that required 16 bytes, key was truncated.\n");
    if (iv.size() > 2 * sizeof(s.policy_auth_cookie_iv_bin))
        qxlog_send(QXLOG_ERROR, "policy: cookie encryption initialization vector is longer that required 8 bytes, "
                                "vector was truncated.\n");
    if (string_hex_to_bin(key.c_str(), s.policy_auth_cookie_key_bin, sizeof(s.policy_auth_cookie_key_bin)) != 0)
        qxlog_send(QXLOG_ERROR, "policy: cookie encryption key is not a valid hexadecimal string.\n");
    if (string_hex_to_bin(iv.c_str(), s.policy_auth_cookie_iv_bin, sizeof(s.policy_auth_cookie_iv_bin)) != 0)
        qxlog_send(QXLOG_ERROR, "policy: cookie encryption initialization vector is not a valid hexadecimal string.\n");
}

// Mode 2 needs a hexadecimal key and vector, mode 1 a key text. Problems are reported and the
// codec stays off for a mode without usable key material. The texts themselves are never quoted.
void policy_check_cookie_key(void)
{
    policy_settings &s = policy_config;
    const std::string &key = s.policy_auth_cookie_encryption_key;
    const std::string &iv = s.policy_auth_cookie_encryption_iv;
    if (s.policy_auth_cookie_encryption == 1 && key.empty() && !policy_cookie_fallback_key())
        qxlog_send(QXLOG_ERROR, "policy: cookie encryption 1 (XOR) requires encryption key.\n");
    if (s.policy_auth_cookie_encryption == 0 && s.policy_auth_redirect_enabled)
        qxlog_send(QXLOG_ERROR,
                   "policy: auth redirect is enabled with cookie encryption 0, cookie user names can be forged.\n");
    if (s.policy_auth_cookie_encryption == 2)
        policy_check_cookie_key_blowfish(key, iv);
    policy_cookie_setup();
}

void policy_wipe_secrets(void)
{
    policy_settings &s = policy_config;
    for (std::string *text : {&s.policy_auth_cookie_encryption_key, &s.policy_auth_cookie_encryption_iv}) {
        explicit_bzero(text->data(), text->size());
        text->clear();
        text->shrink_to_fit();
    }
    explicit_bzero(s.policy_auth_cookie_key_bin, sizeof(s.policy_auth_cookie_key_bin));
    explicit_bzero(s.policy_auth_cookie_iv_bin, sizeof(s.policy_auth_cookie_iv_bin));
    policy_cookie_clear();
}

// ---- SNMP ----

// Rates of requests, allowed and denied per interval; averages of URL length per decided request
// and of data size per sized request.
snmp_rate_stats policy_rates[3][POLICY_SNMP_INTERVALS];
snmp_average_stats policy_averages[2][POLICY_SNMP_INTERVALS];

const char *const policy_rate_names[3] = {"qxdRequests", "qxdRequestsAllowed", "qxdRequestsDenied"};
const char *const policy_rate_interval_words[POLICY_SNMP_INTERVALS] = {"1Minute", "5Minutes", "15Minutes",
                                                                       "1Hour", "1Day"};
const char *const policy_average_names[2] = {"qxdRequestUrlLen", "qxdRequestPacketLen"};
const char *const policy_average_interval_words[POLICY_SNMP_INTERVALS] = {"1min", "5min", "15min", "1Hour",
                                                                          "1Day"};

const striped_counter *policy_rate_counter(int c)
{
    switch (c) {
    case 0:
        return &policy_stats.requestsAccess;
    case 1:
        return &policy_stats.requestsAllowed;
    default:
        return &policy_stats.requestsDenied;
    }
}

void policy_clear_stats(void)
{
    POLICY_STAT &s = policy_stats;
    for (const striped_counter *c : {&s.requestsAccess, &s.requestsAllowed, &s.requestsDenied, &s.totalUrlLen,
                                     &s.totalHttpReq, &s.totalBandWidth, &s.totalBandWidthPackets})
        c->store(0);
    for (std::atomic<uint64_t> *c : {&s.rdnsMostLooped, &s.rdnsBiggestIP, &s.rdnsIPs, &s.rdnsRecognizedIPs})
        c->store(0, std::memory_order_relaxed);
    for (int c = 0; c < POLICY_STATS_BIGGEST_CAT; c++) {
        s.catsAccess[c].store(0, std::memory_order_relaxed);
        s.catsAllowed[c].store(0, std::memory_order_relaxed);
        s.catsDenied[c].store(0, std::memory_order_relaxed);
    }
}

void policy_register_rates(void)
{
    int k = 1;
    for (int c = 0; c < 3; c++) {
        for (int i = 0; i < POLICY_SNMP_INTERVALS; i++) {
            snmp_rate_stats *rate = &policy_rates[c][i];
            *rate = snmp_rate_stats{};
            rate->max_size = SNMP_RATE_HISTORY;
            snmp_add_rate_calc(policy_snmp_intervals[i], policy_rate_counter(c), rate);
            const struct {
                const char *word;
                uint64_t *value;
            } values[4] = {{"Current", &rate->cur}, {"Min", &rate->min}, {"Max", &rate->max}, {"Average", &rate->avg}};
            for (const auto &v : values) {
                char name[80];
                snprintf(name, sizeof(name), "%s%sRate%s", policy_rate_names[c], policy_rate_interval_words[i], v.word);
                snmp_lib_add_counter32(name, v.value, POLICY_SNMP_BASE, 7, k++, 0);
            }
        }
    }
    const striped_counter *sums[2] = {&policy_stats.totalUrlLen, &policy_stats.totalBandWidth};
    const striped_counter *counts[2] = {&policy_stats.totalHttpReq, &policy_stats.totalBandWidthPackets};
    for (int a = 0; a < 2; a++) {
        for (int i = 0; i < POLICY_SNMP_INTERVALS; i++) {
            snmp_average_stats *average = &policy_averages[a][i];
            *average = snmp_average_stats{};
            average->max_size = SNMP_RATE_HISTORY;
            snmp_add_avg_calc(policy_snmp_intervals[i], sums[a], counts[a], average);
            const struct {
                const char *word;
                uint64_t *value;
            } values[3] = {{"Avg", &average->cur}, {"Min", &average->min}, {"Max", &average->max}};
            for (const auto &v : values) {
                char name[80];
                snprintf(name, sizeof(name), "%s%s%s", policy_average_names[a], policy_average_interval_words[i],
                         v.word);
                // The name this object has always been published under.
                if (k == 83)
                    snprintf(name, sizeof(name), "qxdRequestPakcetLen15minMin");
                snmp_lib_add_counter32(name, v.value, POLICY_SNMP_BASE, 7, k++, 0);
            }
        }
    }
}

void policy_register_categories(void)
{
    const struct {
        const char *format;
        int arc;
        const striped_array &counters;
    } rows[3] = {{"catsAccess%d", 4, policy_stats.catsAccess},
                 {"catsAllowed%d", 5, policy_stats.catsAllowed},
                 {"catsDenied%d", 6, policy_stats.catsDenied}};
    for (const auto &row : rows) {
        for (int c = 1; c < POLICY_STATS_BIGGEST_CAT; c++) {
            char name[32];
            snprintf(name, sizeof(name), row.format, c);
            striped_counter counter = row.counters[c];
            counter.store(0);
            snmp_lib_add_counter32(name, &counter, POLICY_SNMP_BASE, row.arc, c, 0);
        }
    }
}

}  // namespace

int32_t policy_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        // No request thread runs yet: the whole record starts from its defaults.
        policy_wipe_secrets();
        policy_config = policy_settings{};
    }
    for (const policy_key &k : policy_fastpath_keys)
        policy_read_key(config, k);
    for (const policy_key &k : policy_keys)
        if (k.every_load)
            policy_read_key(config, k);
    if (!onstartup)
        return 0;

    policy_read_startup(config);
    policy_check_cookie_key();
    if (policy_config.policy_auth_redirect_enabled && (!policy || !policy->auth_portal_url))
        qxlog_send(QXLOG_ERROR, "policy: auth redirect is enabled but the URL for redirect is not set.\n");
    policy_register_snmp();
    return 0;
}

char *policy_config_dump(configuration *, QuorvexPolicy *)
{
    const policy_settings &s = policy_config;
    char *address = config_dump_ipaddr("policy_request_context_ipaddr", &s.policy_request_context_ipaddr);
    if (!address)
        return nullptr;
    // 24 lines of a key under 50 characters and a number, and the two fast-path lines.
    char out[4096];
    size_t used = static_cast<size_t>(snprintf(out, sizeof(out), "%s", address));
    free(address);
    for (const policy_key &k : policy_keys) {
        if (used >= sizeof(out))
            break;
        if (k.field)
            used += static_cast<size_t>(
                snprintf(out + used, sizeof(out) - used, "%s %d\n", k.key, policy_setting_load(s.*k.field)));
        else
            used += static_cast<size_t>(snprintf(out + used, sizeof(out) - used, "%s %zu\n", k.key,
                                                 s.policy_rdns_max_loops));
    }
    for (const policy_key &k : policy_fastpath_keys)
        if (used < sizeof(out) && policy_setting_load(s.*k.field))
            used += static_cast<size_t>(snprintf(out + used, sizeof(out) - used, "%s true\n", k.key));
    char *text = strdup(out);
    if (!text)
        qxlog_memory_error();
    return text;
}

void policy_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown)
        return;
    policy_wipe_secrets();
    policy_unregister_snmp();
}

void policy_register_snmp(void)
{
    policy_clear_stats();
    // Registrations and jobs last for the process: a second start-up load in one process (tests)
    // only clears the counters.
    static std::atomic<bool> registered{false};
    if (registered.exchange(true))
        return;
    POLICY_STAT &s = policy_stats;
    const struct {
        const char *name;
        const striped_counter *value;
        int arc;
    } striped[] = {
        {"qxdRequests", &s.requestsAccess, 1},
        {"qxdRequestsAllowed", &s.requestsAllowed, 2},
        {"qxdRequestsDenied", &s.requestsDenied, 3},
    };
    for (const auto &scalar : striped)
        snmp_lib_add_counter32(scalar.name, scalar.value, POLICY_SNMP_BASE, scalar.arc, 0);
    const struct {
        const char *name;
        std::atomic<uint64_t> *value;
        int arc;
    } scalars[] = {
        {"rdnsMostLooped", &s.rdnsMostLooped, 8},
        {"rdnsBiggestIP", &s.rdnsBiggestIP, 9},
        {"rdnsIPs", &s.rdnsIPs, 10},
        {"rdnsRecognizedIPs", &s.rdnsRecognizedIPs, 11},
    };
    for (const auto &scalar : scalars)
        snmp_lib_add_counter32(scalar.name, scalar.value, POLICY_SNMP_BASE, scalar.arc, 0);
    snmp_lib_add_counter32("qxdTotalBandWidthPackets", &s.totalBandWidthPackets, POLICY_SNMP_BASE, 19, 0);
    snmp_lib_add_counter32("qxdTotalHttpRequests", &s.totalHttpReq, POLICY_SNMP_BASE, 21, 0);
    snmp_lib_add_counter64("qxdTotalBandWidth", &s.totalBandWidth, POLICY_SNMP_BASE, 18, 0);
    snmp_lib_add_counter64("qxdTotalUrlLen", &s.totalUrlLen, POLICY_SNMP_BASE, 20, 0);
    if (policy_config.policy_stats_cats_enabled)
        policy_register_categories();
    policy_register_rates();
}

void policy_unregister_snmp(void) {}
