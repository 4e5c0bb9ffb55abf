// Server names of TLS flows: the name a client sends in its ClientHello or in a "1QTV0" tagged
// handshake, read in place from one packet's payload; and the flow's copy of it.
#pragma once

#include <stddef.h>

#include "flow.h"

#define FB_SSL_SIZE "1QTV0"
#define FB_SSL_MIN_SIZE 25

// 0 with *name inside buf; -1 for a ClientHello without server name; -2 for anything else,
// a field that would lie outside [buf, buf + len) included.
int sni_parse_TLS(const unsigned char *buf, size_t len, const char **name, size_t *name_len);
// 0 and the name of the "SNI" tag, or -2.
int sni_parse_fbmess_TLS(const unsigned char *buf, size_t len, const char **name, size_t *name_len);
// The ClientHello result unless it is -2, then the tagged form's.
int sni_parse(const unsigned char *buf, size_t len, const char **name, size_t *name_len);
// On the first payload packet only (data_packets 1, at least 64 bytes): a heap copy of the name
// in record->sniname. 0; -1 no name or no memory; -2 not such a packet or not a hello.
int flow_data_parse_sni(qx_info *record, const pcap_skb *skb, uint32_t dataoff);
// The same on a hello gathered across segments (any packet of the flow).
int flow_data_parse_sni_buffer(qx_info *record, const unsigned char *payload, size_t len);
