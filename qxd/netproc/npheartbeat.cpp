// Heartbeat responder with libnet: settings of one network processor, each worker's link-level
// context, and the ARP and echo replies built from the request. libnet's headers stay inside
// this file (they clash with net-snmp's).
#include "npheartbeat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libnet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "config.h"
#include "nptransmit.h"
#include "protocol_parse.h"
#include "qxlog.h"

npheartbeat_counters npheartbeat_stats;

namespace {

// Every worker's replies share one identification sequence.
std::atomic<uint16_t> g_echo_id{0};

bool parse_my_ip(const char *text, uint32_t *ip)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1 || a.s_addr == 0xffffffffu)
        return false;
    *ip = a.s_addr;
    return true;
}

void tag_from(const unsigned char *frame, npheartbeat_answer *out)
{
    uint16_t tci = qx_read16(frame + 14);
    out->tagged = 1;
    out->vlan_priority = static_cast<uint8_t>(tci >> 13);
    out->vlan_cfi = static_cast<uint8_t>((tci >> 12) & 1);
    out->vlan_id = static_cast<uint16_t>(tci & 0x0fff);
}

int plan_arp(const npheartbeat_config *c, const unsigned char *frame, const unsigned char *arp,
             npheartbeat_answer *out)
{
    if (qx_read16(arp) != 1 || qx_read16(arp + 2) != 0x0800 || arp[4] != 6 || arp[5] != 4 ||
        qx_read16(arp + 6) != 1 || memcmp(arp + 24, &c->my_ip, 4) != 0)
        return 1;
    out->kind = NPHEARTBEAT_ARP;
    memcpy(out->dmac, frame + 6, 6);
    memcpy(out->smac, c->my_mac, 6);
    memcpy(out->target_mac, arp + 8, 6);
    memcpy(out->target_ip, arp + 14, 4);
    return 0;
}

int plan_echo(const npheartbeat_config *c, const unsigned char *frame, uint32_t length, const network_headers &h,
              npheartbeat_answer *out)
{
    if (h.ipheader == nullptr || h.icmphdr == nullptr)
        return 1;
    const auto *ip = reinterpret_cast<const unsigned char *>(h.ipheader);
    const auto *icmp = reinterpret_cast<const unsigned char *>(h.icmphdr);
    if (icmp[0] != 8 || memcmp(ip + 16, &c->my_ip, 4) != 0 || memcmp(frame, c->my_mac, 6) != 0)
        return 1;
    // The data ends at the IP packet's end: Ethernet padding after it is not echoed.
    const unsigned char *end = frame + length;
    const unsigned char *ip_end = ip + qx_read16(ip + 2);
    if (ip_end < end)
        end = ip_end;
    const unsigned char *data = icmp + 8;
    if (end <= data || end - data <= 7)
        return 1;
    out->kind = NPHEARTBEAT_ECHO;
    memcpy(out->dmac, frame + 6, 6);
    memcpy(out->smac, frame, 6);
    out->tos = ip[1];
    memcpy(out->src, ip + 16, 4);
    memcpy(out->dst, ip + 12, 4);
    out->code = icmp[1];
    out->ident = qx_read16(icmp + 4);
    out->seq = qx_read16(icmp + 6);
    out->data = data;
    out->data_len = static_cast<uint32_t>(end - data);
    return 0;
}

struct WriteCtx {
    libnet_t *l;
};

int write_once(void *ctx)
{
    errno = 0;
    return libnet_write(static_cast<WriteCtx *>(ctx)->l);
}

// A "zc:" device sends through its shared queue: the built headers joined into one frame.
int npheartbeat_zc_send(libnet_t *l, npzsend *zc)
{
    uint8_t *packet = nullptr;
    uint32_t size = 0;
    if (libnet_pblock_coalesce(l, &packet, &size) == -1) {
        qxlog_send(QXLOG_ERROR, "npheartbeat_send: packet corruption: %s", libnet_geterror(l));
        return -1;
    }
    int rc = npzsend_send(zc, packet, static_cast<int>(size));
    libnet_adv_free_packet(l, packet);
    return rc;
}

// Sends the answer built in the context and clears it. 0 when it went out; -1 when it was dropped
// (counted), -2 when dropped within the second of an earlier logged drop, so the caller's
// message stays quiet.
int send_built(libnet_t *l, npzsend *zc)
{
    int rc;
    if (zc != nullptr) {
        rc = npheartbeat_zc_send(l, zc);
    } else {
        WriteCtx w{l};
        int err;
        rc = nptransmit_write_retry(write_once, &w, &err);
    }
    libnet_clear_packet(l);
    if (rc >= 0) {
        npheartbeat_stats.sent.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    npheartbeat_stats.dropped.fetch_add(1, std::memory_order_relaxed);
    return nptransmit_drop_log_due() ? -1 : -2;
}

void build_link(libnet_t *l, const npheartbeat_answer &a, uint16_t type, const char *message)
{
    int rc = a.tagged ? libnet_build_802_1q(a.dmac, a.smac, 0x8100, a.vlan_priority, a.vlan_cfi, a.vlan_id, type,
                                            nullptr, 0, l, 0)
                      : libnet_build_ethernet(a.dmac, a.smac, type, nullptr, 0, l, 0);
    if (rc == -1)
        qxlog_send(QXLOG_ERROR, "%s", message);
}

}  // namespace

int npheartbeat_mac_validate(const char *text, unsigned char mac[6]) { return nptransmit_mac_validate(text, mac); }

int npheartbeat_create(const char *module, configuration *config, npheartbeat_config **out)
{
    char *device = nullptr;
    if (config_module_parse_string(config, module, "npheartbeat_device", &device) != 0 || device == nullptr)
        return 0;
    auto *c = new (std::nothrow) npheartbeat_config;
    if (c == nullptr) {
        free(device);
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        return 1;
    }
    c->device = device;
    c->zc = strncmp(device, "zc:", 3) == 0;
    config_module_parse_string(config, module, "npheartbeat_my_mac", &c->my_mac_str);
    config_module_parse_string(config, module, "npheartbeat_my_ip", &c->my_ip_str);
    int vlan = -1;
    config_module_parse_int(config, module, "npheartbeat_vlan_id", &vlan);
    const char *error = nullptr;
    if (c->my_mac_str == nullptr) {
        qxlog_send(QXLOG_ERROR, "You must set the my_mac to something for npheartbeat framework!\n");
        error = "";
    } else if (c->my_ip_str == nullptr) {
        qxlog_send(QXLOG_ERROR, "You must set the my_ip to something for npheartbeat framework!\n");
        error = "";
    } else if (npheartbeat_mac_validate(c->my_mac_str, c->my_mac) != 0) {
        qxlog_send(QXLOG_ERROR, "The my_mac must be a valid mac address, %s was not\n", c->my_mac_str);
        error = "";
    } else if (!parse_my_ip(c->my_ip_str, &c->my_ip)) {
        qxlog_send(QXLOG_ERROR, "Could not parse my_ip ip: %s\n", c->my_ip_str);
        error = "";
    } else if (vlan > 4095) {
        qxlog_send(QXLOG_ERROR, "vlan_id too big: %d\n", vlan);
        error = "";
    }
    if (error) {
        npheartbeat_destroy(c);
        return 1;
    }
    c->vlan_id = static_cast<int16_t>(vlan >= 0 ? (vlan & 0x0fff) : -1);
    qxlog_send(QXLOG_MESSAGE, "npheartbeat setup with device %s, mac %s, ip %s and vlan %d\n", c->device,
               c->my_mac_str, c->my_ip_str, c->vlan_id);
    *out = c;
    return 0;
}

void npheartbeat_destroy(npheartbeat_config *config)
{
    if (config == nullptr)
        return;
    free(config->device);
    free(config->my_mac_str);
    free(config->my_ip_str);
    delete config;
}

const char *npheartbeat_get_device(const npheartbeat_config *config) { return config->device; }
const char *npheartbeat_get_mac(const npheartbeat_config *config) { return config->my_mac_str; }
const char *npheartbeat_get_ip(const npheartbeat_config *config) { return config->my_ip_str; }
int npheartbeat_get_vlan_id(const npheartbeat_config *config) { return config->vlan_id; }

npheartbeat_threadData *npheartbeat_threadData_init(const npheartbeat_config *config)
{
    auto *h = new (std::nothrow) npheartbeat_threadData;
    if (h == nullptr) {
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        return nullptr;
    }
    const char *device = config->device;
    if (config->zc) {
        h->zc = npzsend_init(config->device);
        if (h->zc == nullptr) {
            delete h;
            return nullptr;
        }
        device += 3;
    }
    char err[LIBNET_ERRBUF_SIZE] = "";
    h->libnet = libnet_init(LIBNET_LINK, device, err);
    if (h->libnet == nullptr) {
        qxlog_send(QXLOG_ERROR, "npheartbeat: Could not open device '%s' for sending of packets: %s\n", device,
                   err);
        npheartbeat_threadData_terminate(h);
        return nullptr;
    }
    nptransmit_link_receive_nothing(h->libnet);
    return h;
}

void npheartbeat_threadData_terminate(npheartbeat_threadData *handles)
{
    if (handles == nullptr)
        return;
    if (handles->zc)
        npzsend_terminate(handles->zc);
    if (handles->libnet)
        libnet_destroy(handles->libnet);
    delete handles;
}

int npheartbeat_plan(const npheartbeat_config *config, const unsigned char *frame, uint32_t length,
                     npheartbeat_answer *out)
{
    if (config == nullptr)
        return 1;
    network_headers h{};
    protocol_parse_network_headers(frame, length, &h, 0);
    if (h.ethhdr == nullptr)
        return 1;
    *out = npheartbeat_answer{};
    uint16_t type;
    if (config->vlan_id < 0) {
        if (h.evlanhdr != nullptr || (length >= 14 && qx_read16(frame + 12) == 0x8100))
            return 1;
        type = qx_read16(frame + 12);
    } else {
        if (h.evlanhdr == nullptr || qx_read16(frame + 12) != 0x8100 ||
            (qx_read16(frame + 14) & 0x0fff) != config->vlan_id)
            return 1;
        type = qx_read16(frame + 16);
        tag_from(frame, out);
    }
    if (type == 0x0806) {
        // The parser vouches for the fixed ARP header only; the addresses must be captured too.
        const auto *arp = reinterpret_cast<const unsigned char *>(h.arphdr);
        if (arp == nullptr || static_cast<size_t>(frame + length - arp) < 28)
            return 1;
        return plan_arp(config, frame, arp, out);
    }
    if (type == 0x0800)
        return plan_echo(config, frame, length, h, out);
    return 1;
}

int npheartbeat_handle_packet(const npheartbeat_config *config, const unsigned char *frame, int length,
                              npheartbeat_threadData *handles)
{
    npheartbeat_answer a;
    if (length < 0 || npheartbeat_plan(config, frame, static_cast<uint32_t>(length), &a) != 0)
        return 1;
    if (handles == nullptr || handles->libnet == nullptr)
        return 0;
    libnet_t *l = handles->libnet;
    if (a.kind == NPHEARTBEAT_ARP) {
        if (libnet_build_arp(ARPHRD_ETHER, ETHERTYPE_IP, 6, 4, ARPOP_REPLY, config->my_mac,
                             reinterpret_cast<const uint8_t *>(&config->my_ip), a.target_mac, a.target_ip, nullptr,
                             0, l, 0) == -1)
            qxlog_send(QXLOG_ERROR, "NPHEARTBEAT: libnet_build_arp failed.\n");
        build_link(l, a, ETHERTYPE_ARP, "NPHEARTBEAT: libnet_build_ethernet arp failed.\n");
        if (send_built(l, handles->zc) == -1)
            qxlog_send(QXLOG_ERROR, "NPHEARTBEAT: failed to transmit arp.\n");
        return 0;
    }
    if (libnet_build_icmpv4_echo(ICMP_ECHOREPLY, a.code, 0, a.ident, a.seq, a.data, a.data_len, l, 0) == -1)
        qxlog_send(QXLOG_ERROR, "NPHEARTBEAT: libnet_build_icmpv4_echo failed.\n");
    uint32_t src, dst;
    memcpy(&src, a.src, 4);
    memcpy(&dst, a.dst, 4);
    uint16_t id = g_echo_id.fetch_add(1, std::memory_order_relaxed);
    if (libnet_build_ipv4(static_cast<uint16_t>(LIBNET_IPV4_H + LIBNET_ICMPV4_ECHO_H + a.data_len), a.tos, id, 0,
                          255, IPPROTO_ICMP, 0, src, dst, nullptr, 0, l, 0) == -1)
        qxlog_send(QXLOG_ERROR, "NPHEARTBEAT: libnet_build_ipv4 failed.\n");
    build_link(l, a, ETHERTYPE_IP, "NPHEARTBEAT: libnet_build_ethernet icmp failed.\n");
    if (send_built(l, handles->zc) == -1)
        qxlog_send(QXLOG_ERROR, "NPHEARTBEAT: failed to transmit icmp.\n");
    return 0;
}

int npzsend_create(const char *module, configuration *config, npzsend **out)
{
    char *device = nullptr;
    if (config_module_parse_string(config, module, "npzsend_device", &device) != 0 || device == nullptr)
        return 0;
    int rc = 1;
    if (strncmp(device, "zc:", 3) != 0) {
        qxlog_send(QXLOG_ERROR, "Error, the npzsend device must be a zero copy device, device loaded was '%s'\n",
                   device);
    } else if (npzsend *q = npzsend_init(device)) {
        qxlog_send(QXLOG_MESSAGE, "npzsend configured with device %s\n", device);
        *out = q;
        rc = 0;
    }
    free(device);
    return rc;
}
