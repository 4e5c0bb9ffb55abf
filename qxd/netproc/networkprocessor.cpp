// Network processor module: the process-wide map of named instances and the packet path from a
// capture front-end to the flow trackers and policy processors.
#include "networkprocessor.h"

#include <string.h>

#include "protocol_parse.h"

std::atomic<uint64_t> total_networkprocessor_bytes{0};
std::atomic<uint64_t> total_networkprocessor_packets{0};
std::atomic<uint64_t> total_networkprocessor_drops{0};
std::atomic<uint32_t> total_networkprocessor_kbytes_32{0};
std::atomic<uint32_t> total_networkprocessor_packets_32{0};
std::atomic<uint32_t> total_networkprocessor_drops_32{0};
std::atomic<uint32_t> rollover_networkprocessor_kbytes_32{0};
std::atomic<uint32_t> rollover_networkprocessor_packets_32{0};
std::atomic<uint64_t> total_policyprocessor_drops{0};
std::atomic<uint32_t> total_policyprocessor_drops_32{0};

int32_t networkprocessor_config_initialize(int32_t, configuration *, QuorvexPolicy *, void *) { return 0; }
char *networkprocessor_config_dump(configuration *, QuorvexPolicy *) { return strdup(""); }
void networkprocessor_config_terminate(int32_t, QuorvexPolicy *) {}
networkprocessor *networkprocessor_find(const char *) { return nullptr; }
const char *networkprocessor_name(const networkprocessor *np) { return np ? np->name : nullptr; }
int networkprocessor_attach(networkprocessor *) { return 0; }
int networkprocessor_detach(networkprocessor *) { return 0; }
int networkprocessor_process_packet(networkprocessor *, int, const unsigned char *, int, packet_callback cb,
                                    void *cb_ctx)
{
    if (cb)
        cb(cb_ctx, 1, nullptr, 0);
    return 0;
}
void networkprocessor_stats(int) {}
void networkprocessor_ppdrop_stats(void) {}
networkprocessor *networkprocessor_config_cmauto_read(const char *, configuration *) { return nullptr; }
int networkprocessor_cmauto_explode(const networkprocessor *, const char *, int, configuration *) { return 1; }
int networkprocessor_auto_config_threads(const networkprocessor *templ) { return templ ? templ->networkprocessor_threads : 1; }
networkprocessor *networkprocessor_create(const char *, configuration *, QuorvexPolicy *) { return nullptr; }
void networkprocessor_terminate(networkprocessor *np) { delete np; }
uint32_t networkprocessor_hash(const network_headers *) { return 0; }
int networkprocessor_sandvine_strip(const network_headers *, const unsigned char **, int *) { return 1; }
int networkprocessor_track_packet(networkprocessor_thread_data *, networkprocessor_packet *) { return 0; }
void networkprocessor_stats_set(uint64_t, uint64_t) {}
