// Deny packet injection with libnet: configurations read under a key prefix, per-thread contexts,
// and the deny response, client reset and server reset derived from the denied frame. libnet's
// headers stay inside this file (they clash with net-snmp's).
#include "nptransmit.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <libnet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "config.h"
#include "protocol_parse.h"
#include "qxlog.h"

nptransmit_counters nptransmit_stats;

namespace {

constexpr uint16_t kTypeVlan = 0x8100;
constexpr uint8_t kFlagsFin = 0x19, kFlagsPsh = 0x18, kFlagsRstAck = 0x14, kFlagsRst = 0x04;

std::string key_of(const char *prefix, const char *name) { return std::string(prefix) + name; }

std::string vlan_prefix(const char *prefix, int v)
{
    char tail[32];
    snprintf(tail, sizeof(tail), "vlan[%d]->", v);
    return std::string(prefix) + tail;
}

void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *format, ...)
{
    char buff[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buff, sizeof(buff), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof(buff)) {
        out.append(buff, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    out.append(big.data(), static_cast<size_t>(n));
}

void dump_inst(std::string &out, const char *prefix, const nptransmit_config_inst *c)
{
    if (c->device)
        appendf(out, "%sdevice %s\n", prefix, c->device);
    if (c->smac)
        appendf(out, "%ssmac %s\n", prefix, c->smac);
    if (c->dmac)
        appendf(out, "%sdmac %s\n", prefix, c->dmac);
    appendf(out, "%sflipmac %d\n", prefix, c->flipmac);
    appendf(out, "%sip_layer %d\n", prefix, c->ip_layer);
    appendf(out, "%ssend_payload %d\n", prefix, c->send_payload);
    appendf(out, "%ssend_reset %d\n", prefix, c->send_reset);
    appendf(out, "%svlan_strip %d\n", prefix, c->vlan_strip);
    appendf(out, "%svlan_id %d\n", prefix, c->vlan_id);
}

int explode_inst(configuration *config, const char *prefix, const nptransmit_config_inst *c)
{
    int rc = 0;
    if (c->device) {
        rc |= config_configuration_add_line(config, "%sdevice %s", prefix, c->device);
        rc |= config_configuration_add_line(config, "%sflipmac %d", prefix, c->flipmac);
        rc |= config_configuration_add_line(config, "%svlan_strip %d", prefix, c->vlan_strip);
    }
    if (c->smac)
        rc |= config_configuration_add_line(config, "%ssmac %s", prefix, c->smac);
    if (c->dmac)
        rc |= config_configuration_add_line(config, "%sdmac %s", prefix, c->dmac);
    rc |= config_configuration_add_line(config, "%ssend_payload %d", prefix, c->send_payload);
    rc |= config_configuration_add_line(config, "%ssend_reset %d", prefix, c->send_reset);
    if (c->vlan_id >= 0)
        rc |= config_configuration_add_line(config, "%svlan_id %d", prefix, c->vlan_id);
    return rc ? 1 : 0;
}

int device_mtu(const char *device)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NPTRANSMIT_RAW_MTU;
    ifreq req{};
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", device);
    int mtu = ioctl(fd, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 60 ? req.ifr_mtu : NPTRANSMIT_RAW_MTU;
    close(fd);
    return mtu;
}

uint16_t vlan_tci(const network_headers *hdrs)
{
    return qx_read16(reinterpret_cast<const unsigned char *>(hdrs->evlanhdr) + 14);
}

bool frame_tagged(const network_headers *hdrs)
{
    return hdrs->evlanhdr != nullptr && hdrs->ethhdr != nullptr &&
           qx_read16(reinterpret_cast<const unsigned char *>(hdrs->ethhdr) + 12) == kTypeVlan;
}

// TCP payload length of the denied segment; 32-bit wrap-around like the sequence space.
uint32_t tcp_payload_len(const network_headers *hdrs)
{
    const auto *tcp = reinterpret_cast<const unsigned char *>(hdrs->tcphdr);
    uint32_t tcp_len = static_cast<uint32_t>(tcp[12] >> 4) * 4;
    if (hdrs->ipheader) {
        const auto *ip = reinterpret_cast<const unsigned char *>(hdrs->ipheader);
        return qx_read16(ip + 2) - static_cast<uint32_t>(ip[0] & 0x0f) * 4 - tcp_len;
    }
    const auto *ip6 = reinterpret_cast<const unsigned char *>(hdrs->ipv6hdr);
    return 40u + qx_read16(ip6 + 4) - static_cast<uint32_t>(tcp - ip6) - tcp_len;
}

struct WriteCtx {
    libnet_t *l;
    int result;
};

int libnet_write_once(void *ctx)
{
    auto *w = static_cast<WriteCtx *>(ctx);
    errno = 0;
    w->result = libnet_write(w->l);
    return w->result;
}

std::atomic<int64_t> g_last_drop_log{0};

// Writes the packet built in the context, then clears it. 0 when it went out; -1 when it was
// dropped and logged, -2 when dropped within the second of an earlier logged drop.
int send_built(libnet_t *l)
{
    WriteCtx w{l, 0};
    int err = 0;
    int rc = nptransmit_write_retry(libnet_write_once, &w, &err);
    int result = 0;
    if (rc < 0) {
        nptransmit_stats.dropped.fetch_add(1, std::memory_order_relaxed);
        result = -2;
        if (nptransmit_drop_log_due()) {
            qxlog_send(QXLOG_ERROR, "nptransmit_send error code %d %s\n", rc, libnet_geterror(l));
            result = -1;
        }
    } else {
        nptransmit_stats.sent.fetch_add(1, std::memory_order_relaxed);
    }
    libnet_clear_packet(l);
    return result;
}

struct Messages {
    const char *tcp, *ip4, *ip6, *ether, *send_raw, *send_link;
};

const Messages kFinMessages = {
    "nptransmit_send_client_deny_url_fin: libnet_build_tcp failed.\n",
    "nptransmit_send_client_deny_url_fin: libnet_build_ip failed.\n",
    "nptransmit_send_client_deny_url_fin: libnet_build_ipv6 failed.\n",
    "nptransmit_send_client_deny_url_fin: libnet_build_ether failed.\n",
    "nptransmit_send_client_deny_url_fin: failed to send client reset packet\n",
    "nptransmit_send_client_deny_url_fin: failed to send server reset packet\n",
};
const Messages kRstMessages = {
    "nptransmit_send_client_deny_url_rst: libnet_build_tcp failed.\n",
    "nptransmit_send_client_deny_url_rst: libnet_build_ipv4 failed.\n",
    "nptransmit_send_client_deny_url_rst: libnet_build_ipv6 failed.\n",
    "nptransmit_send_client_deny_url_rst: libnet_build_ether failed.\n",
    "nptransmit_send_client_deny_url_rst: failed to send client reset packet\n",
    "nptransmit_send_client_deny_url_rst: failed to send client reset packet\n",
};
const Messages kServerMessages = {
    "nptransmit_send_server_deny: libnet_build_tcp failed.\n",
    "nptransmit_send_server_deny: libnet_build_ip failed.\n",
    "nptransmit_send_server_deny: libnet_build_ipb6 failed.\n",
    "nptransmit_send_server_deny: libnet_build_ether failed.\n",
    "nptransmit_send_server_deny: failed to send server reset packet\n",
    "nptransmit_send_server_deny: failed to send server reset packet\n",
};

// libnet's IPv6 builder writes the flow label's low byte into both of its low bytes; the built
// header gets the planned label back (it is outside every checksum).
void set_flow_label(libnet_t *l, libnet_ptag_t tag, uint32_t label)
{
    libnet_pblock_t *b = libnet_pblock_find(l, tag);
    if (b == nullptr || b->buf == nullptr || b->b_len < 4)
        return;
    b->buf[1] = static_cast<uint8_t>((b->buf[1] & 0xf0) | ((label >> 16) & 0x0f));
    b->buf[2] = static_cast<uint8_t>((label >> 8) & 0xff);
    b->buf[3] = static_cast<uint8_t>(label & 0xff);
}

// Builds the planned packet in the context (fresh, checksums by libnet) and writes it.
int send_packet(libnet_t *l, const nptransmit_packet &p, const Messages &m)
{
    if (libnet_build_tcp(p.sport, p.dport, p.seq, p.ack, p.flags, NPTRANSMIT_WINDOW, 0, 0,
                         static_cast<uint32_t>(LIBNET_TCP_H + p.payload_len), p.payload, p.payload_len, l,
                         0) == -1)
        qxlog_send(QXLOG_ERROR, "%s", m.tcp);
    if (p.ip_version == 4) {
        uint32_t src, dst;
        memcpy(&src, p.src, 4);
        memcpy(&dst, p.dst, 4);
        if (libnet_build_ipv4(static_cast<uint16_t>(LIBNET_IPV4_H + LIBNET_TCP_H + p.payload_len), 0,
                              NPTRANSMIT_IP_ID, 0, NPTRANSMIT_TTL, IPPROTO_TCP, 0, src, dst, nullptr, 0, l,
                              0) == -1)
            qxlog_send(QXLOG_ERROR, "%s", m.ip4);
    } else {
        libnet_in6_addr src, dst;
        memcpy(&src, p.src, 16);
        memcpy(&dst, p.dst, 16);
        libnet_ptag_t t = libnet_build_ipv6(0, p.flow_label, static_cast<uint16_t>(LIBNET_TCP_H + p.payload_len),
                                            IPPROTO_TCP, NPTRANSMIT_TTL, src, dst, nullptr, 0, l, 0);
        if (t == -1)
            qxlog_send(QXLOG_ERROR, "%s", m.ip6);
        else
            set_flow_label(l, t, p.flow_label);
    }
    if (p.link) {
        int rc = p.tagged ? libnet_build_802_1q(p.dmac, p.smac, kTypeVlan, p.vlan_priority, p.vlan_cfi, p.vlan_id,
                                                p.ether_type, nullptr, 0, l, 0)
                          : libnet_build_ethernet(p.dmac, p.smac, p.ether_type, nullptr, 0, l, 0);
        if (rc == -1)
            qxlog_send(QXLOG_ERROR, "%s", m.ether);
    }
    int rc = send_built(l);
    if (rc == -1)
        qxlog_send(QXLOG_ERROR, "%s", p.link ? m.send_link : m.send_raw);
    return rc == 0 ? 0 : -1;
}

// The context and MTU for the frame under the chosen configuration; null when missing.
libnet_t *context_for(nptransmit_thread_data *h, const network_headers *hdrs, int vlan, int *mtu, int *link)
{
    if (vlan >= 0) {
        *mtu = h->vlan_mtu[vlan];
        *link = 1;
        return h->vlan[vlan];
    }
    *mtu = h->def_mtu;
    if (h->def) {
        *link = 1;
        return h->def;
    }
    *link = 0;
    if (hdrs->ipheader)
        return h->def_ipv4;
    return hdrs->ipv6hdr ? h->def_ipv6 : nullptr;
}

}  // namespace

int nptransmit_drop_log_due(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t last = g_last_drop_log.load(std::memory_order_relaxed);
    return now.tv_sec != last && g_last_drop_log.compare_exchange_strong(last, now.tv_sec, std::memory_order_relaxed)
               ? 1
               : 0;
}

int nptransmit_mac_validate(const char *text, unsigned char mac[6])
{
    if (text == nullptr)
        return 1;
    unsigned char out[6];
    int parts = 0;
    const char *p = text;
    for (;;) {
        if (parts == 6)
            return 1;
        unsigned value = 0;
        int digits = 0;
        for (; *p != '\0' && *p != ':'; p++, digits++) {
            int d;
            if (*p >= '0' && *p <= '9')
                d = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                d = *p - 'A' + 10;
            else
                return 1;
            value = ((value << 4) | static_cast<unsigned>(d)) & 0xff;
        }
        if (digits == 0)
            return 1;
        out[parts++] = static_cast<unsigned char>(value);
        if (*p == '\0')
            break;
        p++;
    }
    if (parts != 6)
        return 1;
    memcpy(mac, out, 6);
    return 0;
}

nptransmit_config_inst *nptransmit_create_inst(const char *prefix, configuration *config, int vlan)
{
    auto *c = new (std::nothrow) nptransmit_config_inst;
    if (c == nullptr) {
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        return nullptr;
    }
    config_parse_string(config, key_of(prefix, "device").c_str(), &c->device);
    config_parse_string(config, key_of(prefix, "smac").c_str(), &c->smac);
    config_parse_string(config, key_of(prefix, "dmac").c_str(), &c->dmac);
    config_parse_boolean(config, key_of(prefix, "flipmac").c_str(), &c->flipmac);
    config_parse_boolean(config, key_of(prefix, "ip_layer").c_str(), &c->ip_layer);
    config_parse_boolean(config, key_of(prefix, "send_payload").c_str(), &c->send_payload);
    config_parse_boolean(config, key_of(prefix, "send_reset").c_str(), &c->send_reset);
    config_parse_boolean(config, key_of(prefix, "vlan_strip").c_str(), &c->vlan_strip);
    std::string vlan_key = key_of(prefix, "vlan_id");
    config_parse_int(config, vlan_key.c_str(), &c->vlan_id);
    if (c->vlan_id > NPTRANSMIT_VLAN_MAX - 1) {
        qxlog_send(QXLOG_ERROR, "VLAN ID to large reset to -1 for %s\n", vlan_key.c_str());
        c->vlan_id = -1;
    }
    if (c->vlan_id < -1)
        c->vlan_id = -1;
    if (c->device == nullptr) {
        if (vlan) {
            nptransmit_destroy_inst(c);
            return nullptr;
        }
        c->ip_layer = 1;
        return c;
    }
    if (c->smac == nullptr) {
        qxlog_send(QXLOG_ERROR, "You must set the smac to something for nptransmit framework!\n");
        nptransmit_destroy_inst(c);
        return nullptr;
    }
    if (nptransmit_mac_validate(c->smac, c->smac_array) != 0) {
        qxlog_send(QXLOG_ERROR, "The smac must be a valid mac address, %s was not\n", c->smac);
        nptransmit_destroy_inst(c);
        return nullptr;
    }
    if (c->dmac && nptransmit_mac_validate(c->dmac, c->dmac_array) != 0) {
        qxlog_send(QXLOG_ERROR, "The dmac must be a valid mac address, %s was not\n", c->dmac);
        nptransmit_destroy_inst(c);
        return nullptr;
    }
    return c;
}

void nptransmit_destroy_inst(nptransmit_config_inst *inst)
{
    if (inst == nullptr)
        return;
    free(inst->device);
    free(inst->smac);
    free(inst->dmac);
    delete inst;
}

nptransmit_config *nptransmit_create(const char *prefix, configuration *config)
{
    auto *t = new (std::nothrow) nptransmit_config;
    if (t == nullptr) {
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        return nullptr;
    }
    t->def = nptransmit_create_inst(prefix, config, 0);
    bool any = t->def != nullptr;
    for (int v = 0; v < NPTRANSMIT_VLAN_MAX; v++) {
        std::string p = vlan_prefix(prefix, v);
        // A VLAN configuration exists only with a device: the other keys need not be looked at.
        if (config_parse_string_index(config, key_of(p.c_str(), "device").c_str(), 0) == nullptr)
            continue;
        t->vlan[v] = nptransmit_create_inst(p.c_str(), config, 1);
        any = any || t->vlan[v] != nullptr;
    }
    if (!any) {
        nptransmit_destroy(t);
        return nullptr;
    }
    return t;
}

void nptransmit_destroy(nptransmit_config *transmitter)
{
    if (transmitter == nullptr)
        return;
    nptransmit_destroy_inst(transmitter->def);
    for (auto *v : transmitter->vlan)
        nptransmit_destroy_inst(v);
    delete transmitter;
}

libnet_t *nptransmit_thread_data_create_inst(const nptransmit_config_inst *inst, int family)
{
    char err[LIBNET_ERRBUF_SIZE] = "";
    libnet_t *l;
    if (family == 2)
        l = libnet_init(LIBNET_RAW4, nullptr, err);
    else if (family == 10)
        l = libnet_init(LIBNET_RAW6, nullptr, err);
    else
        l = libnet_init(LIBNET_LINK, inst->device, err);
    if (l == nullptr)
        qxlog_send(QXLOG_ERROR, "Could not open libnet for nptransmit: %s\n", err);
    else if (family != 2 && family != 10)
        nptransmit_link_receive_nothing(l);
    return l;
}

int nptransmit_link_receive_nothing(libnet_t *l)
{
    const int fd = l != nullptr ? libnet_getfd(l) : -1;
    if (fd < 0)
        return -1;
    // A packet socket of protocol 0 is on no receive list at all, so no frame even reaches it;
    // libnet sends to an explicit device and protocol, which such a socket does as well. It
    // takes the place of libnet's socket under the same descriptor.
    const int quiet = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (quiet < 0)
        return -1;
    const int rc = dup3(quiet, fd, O_CLOEXEC) == fd ? 0 : -1;
    close(quiet);
    return rc;
}

void nptransmit_thread_data_destroy(nptransmit_thread_data *handles)
{
    if (handles == nullptr)
        return;
    for (libnet_t *l : {handles->def, handles->def_ipv4, handles->def_ipv6})
        if (l)
            libnet_destroy(l);
    for (libnet_t *l : handles->vlan)
        if (l)
            libnet_destroy(l);
    delete handles;
}

int nptransmit_thread_data_create(nptransmit_config *transmitter, nptransmit_thread_data **out)
{
    *out = nullptr;
    if (transmitter == nullptr || transmitter->def == nullptr)
        return 0;
    auto *h = new (std::nothrow) nptransmit_thread_data;
    if (h == nullptr) {
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        return -1;
    }
    const nptransmit_config_inst *def = transmitter->def;
    if (def->ip_layer) {
        h->def_ipv4 = nptransmit_thread_data_create_inst(def, 2);
        h->def_ipv6 = h->def_ipv4 ? nptransmit_thread_data_create_inst(def, 10) : nullptr;
        if (h->def_ipv6 == nullptr) {
            nptransmit_thread_data_destroy(h);
            return -1;
        }
    } else {
        h->def = nptransmit_thread_data_create_inst(def, 0);
        if (h->def == nullptr) {
            nptransmit_thread_data_destroy(h);
            return -1;
        }
        h->def_mtu = device_mtu(def->device);
    }
    for (int v = 0; v < NPTRANSMIT_VLAN_MAX; v++) {
        if (transmitter->vlan[v] == nullptr)
            continue;
        h->vlan[v] = nptransmit_thread_data_create_inst(transmitter->vlan[v], 0);
        if (h->vlan[v] == nullptr) {
            nptransmit_thread_data_destroy(h);
            return -1;
        }
        h->vlan_mtu[v] = device_mtu(transmitter->vlan[v]->device);
    }
    *out = h;
    return 0;
}

const nptransmit_config_inst *nptransmit_find_vlan_config_inst(const nptransmit_config *transmitter,
                                                               const network_headers *hdrs, int *vlan)
{
    *vlan = -1;
    if (transmitter == nullptr)
        return nullptr;
    if (frame_tagged(hdrs)) {
        int id = vlan_tci(hdrs) & 0x0fff;
        if (id < NPTRANSMIT_VLAN_MAX && transmitter->vlan[id] != nullptr) {
            *vlan = id;
            return transmitter->vlan[id];
        }
    }
    return transmitter->def;
}

uint32_t nptransmit_payload_room(int mtu, int ip_version)
{
    int headers = ip_version == 6 ? 60 : 40;
    return mtu > headers ? static_cast<uint32_t>(mtu - headers) : 1u;
}

int nptransmit_plan(const nptransmit_config_inst *inst, int link, const network_headers *hdrs, nptransmit_kind kind,
                    const unsigned char *text, uint32_t text_len, uint32_t offset, uint32_t room,
                    nptransmit_packet *out)
{
    if (inst == nullptr || hdrs->ethhdr == nullptr || hdrs->tcphdr == nullptr ||
        (hdrs->ipheader == nullptr && hdrs->ipv6hdr == nullptr))
        return -1;
    *out = nptransmit_packet{};
    const auto *eth = reinterpret_cast<const unsigned char *>(hdrs->ethhdr);
    const auto *tcp = reinterpret_cast<const unsigned char *>(hdrs->tcphdr);
    const uint16_t fsport = qx_read16(tcp), fdport = qx_read16(tcp + 2);
    const uint32_t s = qx_read32(tcp + 4), a = qx_read32(tcp + 8);
    const uint8_t fflags = tcp[13];
    const bool to_client = kind != NPTRANSMIT_SERVER_RST;

    if (hdrs->ipheader) {
        const auto *ip = reinterpret_cast<const unsigned char *>(hdrs->ipheader);
        out->ip_version = 4;
        memcpy(out->src, ip + (to_client ? 16 : 12), 4);
        memcpy(out->dst, ip + (to_client ? 12 : 16), 4);
        out->ether_type = 0x0800;
    } else {
        const auto *ip6 = reinterpret_cast<const unsigned char *>(hdrs->ipv6hdr);
        out->ip_version = 6;
        memcpy(out->src, ip6 + (to_client ? 24 : 8), 16);
        memcpy(out->dst, ip6 + (to_client ? 8 : 24), 16);
        out->ether_type = 0x86dd;
        if (!to_client)
            out->flow_label = (static_cast<uint32_t>(ip6[0] % 16) + 16u * ip6[1] + 4096u * ip6[2]) & 0xfffff;
    }

    if (to_client) {
        out->sport = fdport;
        out->dport = fsport;
        out->seq = a;
        out->ack = s + tcp_payload_len(hdrs) + ((fflags & 0x02) ? 1 : 0) + ((fflags & 0x01) ? 1 : 0);
        if (kind == NPTRANSMIT_CLIENT_FIN) {
            uint32_t left = offset < text_len ? text_len - offset : 0;
            uint32_t n = left < room ? left : room;
            out->seq = a + offset;
            out->payload = text ? text + offset : nullptr;
            out->payload_len = n;
            out->flags = offset + n >= text_len ? kFlagsFin : kFlagsPsh;
        } else {
            out->flags = kFlagsRstAck;
        }
    } else {
        out->sport = fsport;
        out->dport = fdport;
        out->seq = s;
        out->ack = a;
        out->flags = a != 0 ? kFlagsRstAck : kFlagsRst;
    }

    out->link = link;
    if (link) {
        if (inst->dmac)
            memcpy(out->dmac, inst->dmac_array, 6);
        else
            memcpy(out->dmac, eth + (inst->flipmac ? 6 : 0), 6);
        memcpy(out->smac, inst->smac_array, 6);
        const bool tagged = frame_tagged(hdrs);
        if (!(inst->vlan_strip || (!tagged && inst->vlan_id == -1))) {
            out->tagged = 1;
            if (tagged) {
                uint16_t tci = vlan_tci(hdrs);
                out->vlan_priority = static_cast<uint8_t>(tci >> 13);
                out->vlan_cfi = static_cast<uint8_t>((tci >> 12) & 1);
                out->vlan_id = static_cast<uint16_t>(inst->vlan_id >= 0 ? inst->vlan_id : (tci & 0x0fff));
            } else {
                out->vlan_priority = 7;
                out->vlan_cfi = 1;
                out->vlan_id = static_cast<uint16_t>(inst->vlan_id);
            }
        }
    }
    return 0;
}

int nptransmit_write_retry(int (*write)(void *ctx), void *ctx, int *err)
{
    *err = 0;
    useconds_t pause = NPTRANSMIT_WRITE_PAUSE_USEC;
    for (int attempt = 0;; attempt++) {
        int rc = write(ctx);
        if (rc >= 0)
            return rc;
        *err = errno;
        if ((*err != EAGAIN && *err != ENOBUFS) || attempt == NPTRANSMIT_WRITE_RETRIES)
            return rc;
        usleep(pause);
        pause *= 2;
    }
}

// The configuration and the sending context for a denied flow's frame, or null when the frame
// has no configuration or its context cannot be opened.
static libnet_t *deny_context(nptransmit_thread_data *handles, nptransmit_config *transmitter,
                              const network_headers *hdrs, const nptransmit_config_inst **inst, int *mtu, int *link)
{
    if (handles == nullptr || transmitter == nullptr)
        return nullptr;
    int vlan;
    *inst = nptransmit_find_vlan_config_inst(transmitter, hdrs, &vlan);
    if (*inst == nullptr)
        return nullptr;
    return context_for(handles, hdrs, vlan, mtu, link);
}

int nptransmit_send_client_deny(nptransmit_thread_data *handles, nptransmit_config *transmitter, const char *deny,
                                const network_headers *hdrs)
{
    const nptransmit_config_inst *inst;
    int mtu, link;
    libnet_t *l = deny_context(handles, transmitter, hdrs, &inst, &mtu, &link);
    if (l == nullptr)
        return -1;
    nptransmit_packet p;
    const auto *text = reinterpret_cast<const unsigned char *>(deny);
    uint32_t text_len = deny ? static_cast<uint32_t>(strlen(deny)) : 0;
    if (text_len > 0) {
        if (inst->send_payload) {
            // Raw and packet sockets do not fragment: a long text goes out as consecutive segments.
            uint32_t room = nptransmit_payload_room(mtu, hdrs->ipheader ? 4 : 6);
            for (uint32_t off = 0; off < text_len; off += room) {
                if (nptransmit_plan(inst, link, hdrs, NPTRANSMIT_CLIENT_FIN, text, text_len, off, room, &p) != 0)
                    return 0;
                if (send_packet(l, p, kFinMessages) != 0)
                    break;
            }
        }
        if (inst->send_reset && nptransmit_plan(inst, link, hdrs, NPTRANSMIT_CLIENT_RST, nullptr, 0, 0, 0, &p) == 0)
            send_packet(l, p, kRstMessages);
    } else if ((inst->send_payload || inst->send_reset) &&
               nptransmit_plan(inst, link, hdrs, NPTRANSMIT_CLIENT_RST, nullptr, 0, 0, 0, &p) == 0) {
        send_packet(l, p, kRstMessages);
    }
    return 0;
}

int nptransmit_send_server_deny(nptransmit_thread_data *handles, nptransmit_config *transmitter,
                                const network_headers *hdrs)
{
    const nptransmit_config_inst *inst;
    int mtu, link;
    libnet_t *l = deny_context(handles, transmitter, hdrs, &inst, &mtu, &link);
    if (l == nullptr)
        return -1;
    nptransmit_packet p;
    if (inst->send_reset && nptransmit_plan(inst, link, hdrs, NPTRANSMIT_SERVER_RST, nullptr, 0, 0, 0, &p) == 0)
        send_packet(l, p, kServerMessages);
    return 0;
}

char *nptransmit_dump(const char *prefix, const nptransmit_config *transmitter)
{
    std::string out;
    if (transmitter != nullptr) {
        if (transmitter->def)
            dump_inst(out, prefix, transmitter->def);
        for (int v = 0; v < NPTRANSMIT_VLAN_MAX; v++)
            if (transmitter->vlan[v])
                dump_inst(out, vlan_prefix(prefix, v).c_str(), transmitter->vlan[v]);
    }
    return strdup(out.c_str());
}

int nptransmit_cmauto_explode(configuration *config, const char *prefix, const nptransmit_config *transmitter)
{
    if (transmitter == nullptr)
        return 0;
    int rc = 0;
    if (transmitter->def)
        rc |= explode_inst(config, prefix, transmitter->def);
    for (int v = 0; v < NPTRANSMIT_VLAN_MAX; v++)
        if (transmitter->vlan[v])
            rc |= explode_inst(config, vlan_prefix(prefix, v).c_str(), transmitter->vlan[v]);
    return rc;
}
