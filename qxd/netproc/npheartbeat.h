// Heartbeat responder: an inline network processor answers ARP requests and ICMP echo requests
// for its own IPv4 and MAC address, untagged or on one VLAN, and drops the answered frames. Each
// worker thread sends through its own libnet context; the echo identification is process-wide.
#pragma once

#include <stdint.h>

#include <atomic>

struct configuration;
typedef struct libnet_context libnet_t;
struct npzsend;

struct npheartbeat_config {
    int zc = 0;
    char *device = nullptr;      // owned
    char *my_mac_str = nullptr;  // owned
    unsigned char my_mac[6] = {};
    int16_t vlan_id = -1;
    char *my_ip_str = nullptr;  // owned
    uint32_t my_ip = 0;         // network byte order
};

// Answers written and answers dropped (a refused write or a failed zero-copy send), by every worker.
struct npheartbeat_counters {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> dropped{0};
};
extern npheartbeat_counters npheartbeat_stats;

struct npheartbeat_threadData {
    libnet_t *libnet = nullptr;
    npzsend *zc = nullptr;
};

int npheartbeat_create(const char *module, configuration *config, npheartbeat_config **out);
void npheartbeat_destroy(npheartbeat_config *config);
const char *npheartbeat_get_device(const npheartbeat_config *config);
const char *npheartbeat_get_mac(const npheartbeat_config *config);
const char *npheartbeat_get_ip(const npheartbeat_config *config);
int npheartbeat_get_vlan_id(const npheartbeat_config *config);

npheartbeat_threadData *npheartbeat_threadData_init(const npheartbeat_config *config);
void npheartbeat_threadData_terminate(npheartbeat_threadData *handles);
// 0 when the frame was a request for the configured address and was answered; else 1.
int npheartbeat_handle_packet(const npheartbeat_config *config, const unsigned char *frame, int length,
                              npheartbeat_threadData *handles);

int npheartbeat_mac_validate(const char *text, unsigned char mac[6]);

// The zero-copy mirror's queue of a "zc:" device, shared by its users.
int npzsend_create(const char *module, configuration *config, npzsend **out);
npzsend *npzsend_init(const char *device);
int npzsend_send(npzsend *queue, const unsigned char *frame, int length);
void npzsend_terminate(npzsend *queue);

// ---- Answer plans: every field of the reply, taken from the request ----

enum npheartbeat_kind { NPHEARTBEAT_ARP = 1, NPHEARTBEAT_ECHO = 2 };

struct npheartbeat_answer {
    npheartbeat_kind kind = NPHEARTBEAT_ARP;
    unsigned char dmac[6] = {}, smac[6] = {};
    int tagged = 0;
    uint8_t vlan_priority = 0, vlan_cfi = 0;
    uint16_t vlan_id = 0;
    // ARP: target hardware and protocol address (the request's sender).
    unsigned char target_mac[6] = {};
    unsigned char target_ip[4] = {};
    // Echo.
    uint8_t tos = 0, code = 0;
    unsigned char src[4] = {}, dst[4] = {};
    uint16_t ident = 0, seq = 0;
    const unsigned char *data = nullptr;
    uint32_t data_len = 0;
};

// 0 with the answer when the frame is a request for the configured address; else 1.
int npheartbeat_plan(const npheartbeat_config *config, const unsigned char *frame, uint32_t length,
                     npheartbeat_answer *out);
