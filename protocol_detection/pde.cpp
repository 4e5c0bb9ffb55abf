// The detection state's lifecycle, the protocol table, the entry point and the growable strings.
// No lock and no log: the only output is the growable string's message and the debugging dump.
#include "pde.h"

#include <ctype.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The record is exactly its members, in their order, with nothing after them.
#define QX_PDE_MEMBER_ORDER(a, b) static_assert(offsetof(pde, a) < offsetof(pde, b), #a " before " #b);
#define QX_PDE_MACHINE_NEXT(name) +1
static_assert(offsetof(pde, machine_state_wechat_udp_cs) == 0);
static_assert(offsetof(pde, machine_state_udp_cs) == sizeof(int) * (0 QX_PDE_ALL_MACHINES(QX_PDE_MACHINE_NEXT) - 1));
#undef QX_PDE_MACHINE_NEXT
QX_PDE_MEMBER_ORDER(machine_state_tcp_cs, machine_state_udp_cs)
QX_PDE_MEMBER_ORDER(machine_state_udp_cs, pde_execute_fn)
QX_PDE_MEMBER_ORDER(pde_execute_fn, pde_id)
QX_PDE_MEMBER_ORDER(pde_id, pde_http_sub_id)
QX_PDE_MEMBER_ORDER(pde_http_sub_id, ip_protocol)
QX_PDE_MEMBER_ORDER(ip_protocol, match_count)
QX_PDE_MEMBER_ORDER(match_count, all_machines_rejected)
QX_PDE_MEMBER_ORDER(all_machines_rejected, http_cmd)
QX_PDE_MEMBER_ORDER(http_cmd, http_host)
QX_PDE_MEMBER_ORDER(http_host, http_path)
QX_PDE_MEMBER_ORDER(http_path, tls_server_name)
QX_PDE_MEMBER_ORDER(tls_server_name, fb_ssl_data_start)
QX_PDE_MEMBER_ORDER(fb_ssl_data_start, fb_ssl_last_data_offset)
QX_PDE_MEMBER_ORDER(fb_ssl_last_data_offset, rtsp_url)
QX_PDE_MEMBER_ORDER(rtsp_url, quic_tag_count)
QX_PDE_MEMBER_ORDER(quic_tag_count, quic_server_name)
QX_PDE_MEMBER_ORDER(quic_server_name, dns_name)
QX_PDE_MEMBER_ORDER(dns_name, dns_name_start)
QX_PDE_MEMBER_ORDER(dns_name_start, dns_an_count)
#undef QX_PDE_MEMBER_ORDER
// dns_an_count is the last member: what follows it is padding only.
static_assert(sizeof(pde) - offsetof(pde, dns_an_count) - sizeof(uint16_t) < alignof(pde));

pde_metadata pde_info[QX_PDE_MAX_ID] = {
    {nullptr, nullptr, 0},
    {"winamp", "winamp.media", 0},
    {"itunes", "itunes.media", 0},
    {"windowsmedia", "windowsmedia.media", 0},
    {"realplayer", "realplayer.media", 0},
    {"fasttrack", "fasttrack.p2p", 0},
    {"http", "http", 0},
    {"msnmessenger", "msnmessenger.im", 0},
    {"yahoo", "yahoo.im", 0},
    {"oscar", "oscar.im", 0},
    {"irc", "irc.im", 0},
    {"ftp", "ftp.misc", 0},
    {"ssh", "ssh.misc", 0},
    {"ssl", "ssl.misc", 0},
    {"gnutella", "gnutella.p2p", 0},
    {"bittorrent", "bittorrent.p2p", 0},
    {"edonkey", "edonkey.p2p", 0},
    {"smtp", "smtp.mail", 0},
    {"imap", "imap.mail", 0},
    {"pop3", "pop3.mail", 0},
    {"jabber", "jabber.im", 0},
    {"mute", "mute.p2p", 0},
    {"nntp", "nntp.misc", 0},
    {"rogerwilco", "rogerwilco.voip", 0},
    {"ventrilo", "ventrilo.voip", 0},
    {"myspace", "myspace.im", 0},
    {"ares", "ares.p2p", 0},
    {"rdp", "rdp.misc", 0},
    {"soulseek", "soulseek.p2p", 0},
    {"pcanywhere", "pcanywhere.misc", 0},
    {"directconnect", "directconnect.p2p", 0},
    {"h323", "h323.voip", 0},
    {"msnfiletransfer", "msn-filetransfer.im", 0},
    {"napster", "napster.p2p", 0},
    {"openft", "openft.p2p", 0},
    {"socks", "socks.misc", 0},
    {"qq", "qq.im", 0},
    {"rtsp", "rtsp.media", 0},
    {"tango", "tango.im", 0},
    {"viber", "viber.im", 0},
    {"wechat", "wechat.im", 0},
    {"whatsapp", "whatsapp.im", 0},
    {"whatsappvoice", "whatsappvoice.im", 0},
    {"quic", "quic.misc", 0},
    {"sip", "sip.voip", 0},
    {"dns", "dns.misc", 0},
    {nullptr, nullptr, 0},
    {nullptr, nullptr, 0},
};

// Every machine starts in state 1 (0 is the error state).
#define QX_PDE_START_DEF(name) \
    int pde_##name##_get_start(void) { return 1; }
QX_PDE_ALL_MACHINES(QX_PDE_START_DEF)
#undef QX_PDE_START_DEF

int pde_execute(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2, const char *payload,
                int len)
{
    switch (ip_protocol) {
    case 6:
        return pde_tcp_execute(state, ip_protocol, port1, port2, payload, len);
    case 17:
        return pde_udp_execute(state, ip_protocol, port1, port2, payload, len);
    default:
        return QX_PDE_UNKNOWN;
    }
}

int pde_result(const struct pde *state, int machine_state, int accepting)
{
    if (state->pde_id == QX_PDE_RESET)
        return QX_PDE_RESET;
    if (machine_state == 0)
        return QX_PDE_UNKNOWN;
    if (accepting || state->pde_id > 0)
        return QX_PDE_MATCH;
    return QX_PDE_CONTINUE;
}

void pde_reset_fresh(struct pde *state)
{
    memset(state, 0, sizeof(*state));
    state->pde_id = -1;
#define QX_PDE_START_SET(name) state->machine_state_##name##_cs = pde_##name##_get_start();
    QX_PDE_ALL_MACHINES(QX_PDE_START_SET)
#undef QX_PDE_START_SET
}

void pde_reset(struct pde *state)
{
    const int id = state->pde_id;
    const PDE_EXECUTE_FN fn = state->pde_execute_fn;
    free(state->http_cmd.chars);
    free(state->http_host.chars);
    free(state->http_path.chars);
    free(state->tls_server_name);
    free(state->fb_ssl_data_start);
    free(state->rtsp_url.chars);
    free(state->quic_server_name);
    free(state->dns_name.chars);
    pde_reset_fresh(state);
    if (id == QX_PDE_ID_HTTP)
        state->pde_execute_fn = pde_http_tcp_execute;
    else if (id == QX_PDE_ID_DNS)
        state->pde_execute_fn = pde_dns_udp_execute;
    else
        state->pde_execute_fn = fn;
}

void qx_growable_string_append_chars(qx_growable_string *s, const char *chars, int n, int step, int max)
{
    if (n < 0 || (n > 0 && chars == nullptr))
        return;
    const long length = s->index;
    const long allocated = s->size;
    // The size is 16 bits wide: a growth past it is a failed growth.
    if (length + n + 2 >= allocated && length + n <= max && step > 0 && allocated + step <= UINT16_MAX) {
        char *grown = static_cast<char *>(realloc(s->chars, static_cast<size_t>(allocated + step)));
        if (grown != nullptr) {
            if (s->chars == nullptr)
                grown[0] = '\0';
            s->chars = grown;
            s->size = static_cast<uint16_t>(allocated + step);
        }
    }
    if (s->chars == nullptr) {
        fputs("Can't Append Chars are NULL\n", stdout);
        return;
    }
    if (length + n + 2 < s->size) {
        memcpy(s->chars + length, chars, static_cast<size_t>(n));
        s->index = static_cast<uint16_t>(length + n);
        s->chars[s->index] = '\0';
    }
}

void qx_growable_string_append_char(qx_growable_string *s, char c, int step, int max)
{
    qx_growable_string_append_chars(s, &c, 1, step, max);
}

void pde_hexdump(int base, const char *data, int len)
{
    for (int line = 0; line < len; line += 16) {
        printf("%04x:  ", base + line);
        for (int i = 0; i < 16; i++) {
            if (line + i < len)
                printf("%02x", static_cast<unsigned char>(data[line + i]));
            else
                fputs("  ", stdout);
            if (i % 4 == 3)
                putchar(' ');
        }
        fputs("   ", stdout);
        for (int i = 0; i < 16; i++) {
            if (line + i < len) {
                const unsigned char c = static_cast<unsigned char>(data[line + i]);
                putchar(isprint(c) ? c : '.');
            } else {
                putchar(' ');
            }
        }
        putchar('\n');
    }
}
