// The neighbours the network processor's packet code names, for fuzz builds without the daemon:
// no zero-copy queue opens, no capture auto-configuration exists, no cookie names a user and the
// engine allows, as the daemon's engine does without an active policy; no tracker is made, and
// a frame without one is accepted.
#include "npheartbeat.h"
#include "patterns.h"
#include "policy.h"

npzsend *npzsend_init(const char *) { return nullptr; }
int npzsend_send(npzsend *, const unsigned char *, int) { return -1; }
void npzsend_terminate(npzsend *) {}

int capturemodule_cmautoconfig_explode(configuration *) { return 0; }
int capturemodule_qxqueue_explode(configuration *) { return 0; }

char *policy_decode_cookie_username(const char *, int) { return nullptr; }
int policy_request_process(policy_request *) { return POLICY_REQUEST_ALLOW; }

nptracker_thread_data *nptracker_init(uint32_t, uint32_t, uint32_t, uint32_t) { return nullptr; }
void nptracker_free(nptracker_thread_data *) {}
flow_tracker_result nptracker_next_packet(nptracker_thread_data *, const pcap_pkthdr *, const u_char *,
                                          pattern_protocol_info *)
{
    return TRACKER_ALLOW;
}
flow_tracker_result nptracker_policy(nptracker_thread_data *, const pcap_pkthdr *, const u_char *, int)
{
    return TRACKER_ALLOW;
}
int nptracker_nppatterns_load(QuorvexPolicy *, nptracker_thread_data *) { return 1; }
int nptracker_nppatterns_reload(QuorvexPolicy *, nptracker_thread_data *) { return 1; }
