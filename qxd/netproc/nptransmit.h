// Deny packet injection: when a TCP flow is denied, the client gets the deny text and a reset and
// the server a reset, built from the denied frame's headers. A transmitter holds a default and
// per-VLAN send configurations; each policy-processor thread opens its own libnet contexts.
#pragma once

#include <stdint.h>

#include <atomic>

struct configuration;
struct network_headers;
typedef struct libnet_context libnet_t;

#define NPTRANSMIT_VLAN_MAX 4095

// Fixed header fields of every sent packet.
#define NPTRANSMIT_IP_ID 242
#define NPTRANSMIT_TTL 64
#define NPTRANSMIT_WINDOW 4096
// Raw sockets report no device MTU.
#define NPTRANSMIT_RAW_MTU 1500
// A write failing with EAGAIN or ENOBUFS is tried again this many times, the pause doubling.
#define NPTRANSMIT_WRITE_RETRIES 8
#define NPTRANSMIT_WRITE_PAUSE_USEC 50

struct nptransmit_config_inst {
    char *device = nullptr;  // owned
    char *smac = nullptr;    // owned
    unsigned char smac_array[6] = {};
    char *dmac = nullptr;  // owned
    unsigned char dmac_array[6] = {};
    int flipmac = 0;
    int ip_layer = 0;
    int send_payload = 1;
    int send_reset = 1;
    int vlan_strip = 1;
    int vlan_id = -1;
};

// Owns def and every vlan entry.
struct nptransmit_config {
    nptransmit_config_inst *def = nullptr;
    nptransmit_config_inst *vlan[NPTRANSMIT_VLAN_MAX] = {};
};

// One thread's contexts of one transmitter; either def or def_ipv4 and def_ipv6 exist. The MTU of
// each context's device bounds the deny text carried by one segment.
struct nptransmit_thread_data {
    libnet_t *def = nullptr;
    libnet_t *def_ipv4 = nullptr;
    libnet_t *def_ipv6 = nullptr;
    int def_mtu = NPTRANSMIT_RAW_MTU;
    libnet_t *vlan[NPTRANSMIT_VLAN_MAX] = {};
    int vlan_mtu[NPTRANSMIT_VLAN_MAX] = {};
};

// Written by every policy-processor thread.
struct nptransmit_counters {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> dropped{0};
};
extern nptransmit_counters nptransmit_stats;

// 1 when a dropped packet may be logged now: at most one line a second over every thread, so a
// wedged device does not flood the error log.
int nptransmit_drop_log_due(void);

nptransmit_config *nptransmit_create(const char *prefix, configuration *config);
nptransmit_config_inst *nptransmit_create_inst(const char *prefix, configuration *config, int vlan);
void nptransmit_destroy(nptransmit_config *transmitter);
void nptransmit_destroy_inst(nptransmit_config_inst *inst);

int nptransmit_thread_data_create(nptransmit_config *transmitter, nptransmit_thread_data **out);
libnet_t *nptransmit_thread_data_create_inst(const nptransmit_config_inst *inst, int family);
// A link-layer handle only sends, yet libnet opens its socket for every frame of every device:
// each frame that passes, on the path of the deny packets and of all other traffic, would be
// handed to a receive queue nobody reads. This swaps in a socket that receives nothing.
// 0, or -1 when the handle keeps its socket.
int nptransmit_link_receive_nothing(libnet_t *l);
void nptransmit_thread_data_destroy(nptransmit_thread_data *handles);

int nptransmit_send_client_deny(nptransmit_thread_data *handles, nptransmit_config *transmitter, const char *deny,
                                const network_headers *hdrs);
int nptransmit_send_server_deny(nptransmit_thread_data *handles, nptransmit_config *transmitter,
                                const network_headers *hdrs);

// Heap text (free()); null when memory fails.
char *nptransmit_dump(const char *prefix, const nptransmit_config *transmitter);
// Adds the lines that rebuild the transmitter under `prefix` to the store.
int nptransmit_cmauto_explode(configuration *config, const char *prefix, const nptransmit_config *transmitter);

int nptransmit_mac_validate(const char *text, unsigned char mac[6]);

// ---- Packet plans: every field of one packet, taken from the denied frame's headers ----

enum nptransmit_kind { NPTRANSMIT_CLIENT_FIN, NPTRANSMIT_CLIENT_RST, NPTRANSMIT_SERVER_RST };

struct nptransmit_packet {
    int link = 0;  // an Ethernet header goes in front
    unsigned char dmac[6] = {}, smac[6] = {};
    int tagged = 0;
    uint8_t vlan_priority = 0, vlan_cfi = 0;
    uint16_t vlan_id = 0;
    uint16_t ether_type = 0;
    int ip_version = 0;  // 4 or 6
    unsigned char src[16] = {}, dst[16] = {};
    uint32_t flow_label = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    const unsigned char *payload = nullptr;
    uint32_t payload_len = 0;
};

// The configuration for the frame: a VLAN one (its id in *vlan) or the default (*vlan = -1).
const nptransmit_config_inst *nptransmit_find_vlan_config_inst(const nptransmit_config *transmitter,
                                                               const network_headers *hdrs, int *vlan);
// Deny text bytes one segment carries on a device of this MTU.
uint32_t nptransmit_payload_room(int mtu, int ip_version);
// The packet of `kind`; for the deny response the segment of the text starting at `offset`, at
// most `room` bytes, the last one closing the connection. -1 when the frame lacks an Ethernet,
// TCP or IP header.
int nptransmit_plan(const nptransmit_config_inst *inst, int link, const network_headers *hdrs, nptransmit_kind kind,
                    const unsigned char *text, uint32_t text_len, uint32_t offset, uint32_t room,
                    nptransmit_packet *out);

// Calls write(ctx) until it succeeds or fails with an error other than EAGAIN or ENOBUFS, at most
// NPTRANSMIT_WRITE_RETRIES more times. Its last result; *err the errno of the last failure.
int nptransmit_write_retry(int (*write)(void *ctx), void *ctx, int *err);
