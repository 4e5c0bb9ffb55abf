// The protocol detection engine's face: the per-flow detection state embedded in every flow
// record, the protocol table, the result codes, the entry point the flow tracker calls with each
// payload, the resets, and the growable strings the signatures extract text into.
// The engine holds no lock and no thread; a state is used only under its flow record's lock.
#pragma once

#include <stdint.h>

#include <atomic>

#define QX_PDE_RESET (-2)
#define QX_PDE_CONTINUE (-1)
#define QX_PDE_UNKNOWN 0
#define QX_PDE_MATCH 1

// A text that the signatures extend byte by byte; zeroed it is the empty text with no buffer.
struct qx_growable_string {
    char *chars;     // heap, NUL-terminated while it holds text
    uint16_t index;  // text length
    uint16_t size;   // bytes allocated
};

// The 43 per-signature machines, in member order; X(name) gives machine_state_<name>_cs and
// pde_<name>_get_start.
#define QX_PDE_SIGNATURE_MACHINES(X)                                                                          \
    X(wechat_udp) X(dns_udp) X(whatsappvoice_udp) X(qq_tcp) X(soulseek_tcp) X(tango_tcp) X(openft_tcp)        \
    X(ssl_tcp) X(fasttrack_tcp) X(http_tcp) X(oscar_tcp) X(napster_tcp) X(h323_tcp) X(directconnect_tcp)     \
    X(ssh_tcp) X(myspace_tcp) X(imap_tcp) X(ventrilo_tcp) X(ftp_tcp) X(pop3_tcp) X(wechat_tcp)               \
    X(msnfiletransfer_tcp) X(viber_tcp) X(irc_tcp) X(nntp_tcp) X(smtp_tcp) X(rogerwilco_tcp) X(jabber_tcp)   \
    X(sip_udp) X(msnmessenger_tcp) X(gnutella_tcp) X(edonkey_tcp) X(yahoo_tcp) X(rtsp_tcp) X(socks_tcp)      \
    X(ares_tcp) X(rdp_tcp) X(qq_udp) X(quic_udp) X(mute_tcp) X(whatsapp_tcp) X(pcanywhere_tcp)               \
    X(bittorrent_tcp)
// ... followed by the two union machines.
#define QX_PDE_ALL_MACHINES(X) QX_PDE_SIGNATURE_MACHINES(X) X(tcp) X(udp)

struct pde;
typedef int (*PDE_EXECUTE_FN)(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2,
                              const char *payload, int len);

// The detection state of one flow; the record owns every buffer and string in it, freed only by
// pde_reset.
struct pde {
#define QX_PDE_STATE_MEMBER(name) int machine_state_##name##_cs;
    QX_PDE_ALL_MACHINES(QX_PDE_STATE_MEMBER)
#undef QX_PDE_STATE_MEMBER
    PDE_EXECUTE_FN pde_execute_fn;
    int pde_id;
    int pde_http_sub_id;
    uint8_t ip_protocol;
    uint8_t match_count;
    uint8_t all_machines_rejected;
    qx_growable_string http_cmd;
    qx_growable_string http_host;
    qx_growable_string http_path;
    char *tls_server_name;
    char *fb_ssl_data_start;
    uint32_t fb_ssl_last_data_offset;
    qx_growable_string rtsp_url;
    uint32_t quic_tag_count;
    char *quic_server_name;
    qx_growable_string dns_name;
    const char *dns_name_start;  // into the payload being scanned; valid during that call only
    uint16_t dns_an_count;
};

// One row of the protocol table. `disabled` is written by the configuration thread and read by
// the workers, hence relaxed atomic.
struct pde_metadata {
    const char *short_name;
    const char *full_name;
    std::atomic<int> disabled;
};
static_assert(sizeof(std::atomic<int>) == sizeof(int));

enum {
    QX_PDE_ID_WINAMP = 1,
    QX_PDE_ID_ITUNES,
    QX_PDE_ID_WINDOWSMEDIA,
    QX_PDE_ID_REALPLAYER,
    QX_PDE_ID_FASTTRACK,
    QX_PDE_ID_HTTP,
    QX_PDE_ID_MSNMESSENGER,
    QX_PDE_ID_YAHOO,
    QX_PDE_ID_OSCAR,
    QX_PDE_ID_IRC,
    QX_PDE_ID_FTP,
    QX_PDE_ID_SSH,
    QX_PDE_ID_SSL,
    QX_PDE_ID_GNUTELLA,
    QX_PDE_ID_BITTORRENT,
    QX_PDE_ID_EDONKEY,
    QX_PDE_ID_SMTP,
    QX_PDE_ID_IMAP,
    QX_PDE_ID_POP3,
    QX_PDE_ID_JABBER,
    QX_PDE_ID_MUTE,
    QX_PDE_ID_NNTP,
    QX_PDE_ID_ROGERWILCO,
    QX_PDE_ID_VENTRILO,
    QX_PDE_ID_MYSPACE,
    QX_PDE_ID_ARES,
    QX_PDE_ID_RDP,
    QX_PDE_ID_SOULSEEK,
    QX_PDE_ID_PCANYWHERE,
    QX_PDE_ID_DIRECTCONNECT,
    QX_PDE_ID_H323,
    QX_PDE_ID_MSNFILETRANSFER,
    QX_PDE_ID_NAPSTER,
    QX_PDE_ID_OPENFT,
    QX_PDE_ID_SOCKS,
    QX_PDE_ID_QQ,
    QX_PDE_ID_RTSP,
    QX_PDE_ID_TANGO,
    QX_PDE_ID_VIBER,
    QX_PDE_ID_WECHAT,
    QX_PDE_ID_WHATSAPP,
    QX_PDE_ID_WHATSAPPVOICE,
    QX_PDE_ID_QUIC,
    QX_PDE_ID_SIP,
    QX_PDE_ID_DNS,
    QX_PDE_MAX_ID = 48
};

extern pde_metadata pde_info[QX_PDE_MAX_ID];

// One payload of a flow: 6 goes to the TCP union machine, 17 to the UDP one, anything else is
// QX_PDE_UNKNOWN with the state untouched.
int pde_execute(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2, const char *payload,
                int len);
// Only for memory that holds no state yet: frees nothing.
void pde_reset_fresh(struct pde *state);
// Frees the extracted texts and starts every machine again, remembering the HTTP or DNS
// detection in pde_execute_fn.
void pde_reset(struct pde *state);

#define QX_PDE_START_DECL(name) int pde_##name##_get_start(void);
QX_PDE_ALL_MACHINES(QX_PDE_START_DECL)
#undef QX_PDE_START_DECL

// The union machines.
int pde_tcp_execute(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2, const char *payload,
                    int len);
int pde_udp_execute(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2, const char *payload,
                    int len);
// The per-signature operations that pde_reset remembers.
int pde_http_tcp_execute(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2,
                         const char *payload, int len);
int pde_ssl_tcp_execute(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2,
                        const char *payload, int len);
int pde_viber_tcp_execute(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2,
                          const char *payload, int len);
int pde_dns_udp_execute(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2,
                        const char *payload, int len);
// The other UDP signatures alone, each over its own machine member.
#define QX_PDE_UDP_ALONE_DECL(name)                                                                      \
    int pde_##name##_udp_execute(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2, \
                                 const char *payload, int len);
QX_PDE_UDP_ALONE_DECL(quic)
QX_PDE_UDP_ALONE_DECL(sip)
QX_PDE_UDP_ALONE_DECL(qq)
QX_PDE_UDP_ALONE_DECL(wechat)
QX_PDE_UDP_ALONE_DECL(whatsappvoice)
#undef QX_PDE_UDP_ALONE_DECL

// True from a ClientHello's random until its walk to the server name ends (a name, a stop at the
// record's or extension block's end, a completion or a rejection): a match with the TLS id may
// still gain its name in a later payload.
bool pde_tls_walk_pending(const struct pde *state);

// The result every execute operation gives once its machine state is stored back.
int pde_result(const struct pde *state, int machine_state, int accepting);

void qx_growable_string_append_char(qx_growable_string *s, char c, int step, int max);
void qx_growable_string_append_chars(qx_growable_string *s, const char *chars, int n, int step, int max);

// One byte appended as qx_growable_string_append_char does, its two common cases without a call:
// room left (no growth is due) and a text at its cap (the byte is dropped). The first allocation
// and each growth take the call.
inline void qx_growable_string_put_char(qx_growable_string *s, char c, int step, int max)
{
    if (s->chars != nullptr) {
        const int length = s->index;
        if (length + 3 < s->size) {
            s->chars[length] = c;
            s->chars[length + 1] = '\0';
            s->index = static_cast<uint16_t>(length + 1);
            return;
        }
        if (length + 1 > max || step <= 0 || s->size + step > UINT16_MAX)
            return;
    }
    qx_growable_string_append_char(s, c, step, max);
}

// Debugging aid: 16 bytes a line, hexadecimal and printable, to standard output.
void pde_hexdump(int base, const char *data, int len);
