// The dump blocks of the engine's settings and event table in a configuration without their keys.
#pragma once

namespace qxtest {

inline constexpr const char *kEventTypeDefaultDump =
    "policy_event policy process\n"
    "policy_event bandwidth allow\n"
    "policy_event interim allow\n"
    "policy_event virus allow\n"
    "policy_event auth process\n"
    "policy_event decrypt process\n"
    "policy_event connect process\n"
    "policy_event unknown process\n"
    "policy_event keyword process\n";

inline constexpr const char *kPolicyDefaultDump =
    "policy_request_context_ipaddr 127.0.0.1\n"
    "policy_request_context_ipaddr_override 0\n"
    "mdb_strip_cgi 1\n"
    "policy_stats_cats_enabled 1\n"
    "policy_process_deny_loop_max 3\n"
    "policy_mangle_https 1\n"
    "policy_rdns_max_loops 10\n"
    "policy_rdns_prepopulate_all 0\n"
    "policy_rdns_prepopulate_denied 0\n"
    "policy_rdns_prepopulate_https_only 1\n"
    "policy_rdns_run_original_ip 1\n"
    "policy_rdns_lookup_hosts 0\n"
    "policy_rdns_lookup_enabled 1\n"
    "policy_rdns_dnscapt_prepopulate 0\n"
    "policy_rdns_dnscapt_filter 1\n"
    "policy_auth_redirect_enabled 0\n"
    "policy_auth_redirect_allow_origin 0\n"
    "policy_auth_redirect_all_protocols_enabled 1\n"
    "policy_auth_redirect_deny_unsupported_protocols 1\n"
    "policy_auth_redirect_all_groups 0\n"
    "policy_auth_redirect_allowed_requests 0\n"
    "policy_auth_redirect_post_requests 0\n"
    "policy_auth_redirect_reauthorize_denied 0\n"
    "policy_auth_redirect_replay_ttl 120\n"
    "policy_auth_cookie_encryption 0\n";

}  // namespace qxtest
