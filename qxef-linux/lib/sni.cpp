// Server names of TLS flows, read from a ClientHello or a tagged handshake. Every length taken
// from the wire is checked against what is left before it is used: the payload is hostile.
#include "sni.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t kHelloMin = 64;
constexpr size_t kSessionIdAt = 43;

unsigned be16(const unsigned char *p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool tls_version(unsigned major, unsigned minor) { return major == 3 && minor >= 1 && minor <= 3; }

}  // namespace

int sni_parse_TLS(const unsigned char *buf, size_t len, const char **name, size_t *name_len)
{
    if (buf == nullptr || len < kHelloMin)
        return -2;
    if (buf[0] != 22 || !tls_version(buf[1], buf[2]) || be16(buf + 3) + 5u > len)
        return -2;
    if (buf[5] != 1 || !tls_version(buf[9], buf[10]))
        return -2;
    // pos only ever grows by lengths checked against len, so it never passes len.
    size_t pos = kSessionIdAt + 1 + buf[kSessionIdAt];
    if (len < pos + 2)
        return -2;
    pos += 2 + be16(buf + pos);
    if (pos > len || len - pos < 9)
        return -2;
    pos += 1 + buf[pos];
    if (pos > len || len - pos < 9)
        return -2;
    const size_t extensions = be16(buf + pos);
    pos += 2;
    if (extensions > len - pos)
        return -2;
    // Only the extension block's own bytes are extensions: what lies behind it is not.
    const size_t end = pos + extensions;
    while (end - pos >= 4) {
        const unsigned type = be16(buf + pos);
        const size_t length = be16(buf + pos + 2);
        pos += 4;
        if (length > end - pos)
            return -2;
        if (type == 0 && length > 5) {
            *name = reinterpret_cast<const char *>(buf + pos + 5);
            *name_len = length - 5;
            return 0;
        }
        pos += length;
    }
    return -1;
}

int sni_parse_fbmess_TLS(const unsigned char *buf, size_t len, const char **name, size_t *name_len)
{
    if (buf == nullptr || len <= FB_SSL_MIN_SIZE || memcmp(buf, FB_SSL_SIZE, 5) != 0)
        return -2;
    const uint64_t size = le32(buf + 5);
    if (size > len - 9 || memcmp(buf + 9, "CHLO", 4) != 0)
        return -2;
    // 64-bit arithmetic: a tag count times 8 must not wrap; the table lies inside the message.
    const uint64_t tags = le32(buf + 13);
    const uint64_t table_end = 17 + tags * 8;
    const uint64_t message_end = 9 + size;
    if (tags * 8 > size || table_end > message_end)
        return -2;
    uint64_t previous = table_end;
    for (uint64_t i = 0; i < tags; ++i) {
        const unsigned char *entry = buf + 17 + i * 8;
        const uint64_t end = table_end + le32(entry + 4);
        if (end > message_end || end <= previous)
            return -2;
        if (memcmp(entry, "SNI\0", 4) == 0) {
            *name = reinterpret_cast<const char *>(buf + previous);
            *name_len = static_cast<size_t>(end - previous);
            return 0;
        }
        previous = end;
    }
    return -2;
}

int sni_parse(const unsigned char *buf, size_t len, const char **name, size_t *name_len)
{
    const int result = sni_parse_TLS(buf, len, name, name_len);
    if (result != -2)
        return result;
    return sni_parse_fbmess_TLS(buf, len, name, name_len);
}

int flow_data_parse_sni_buffer(qx_info *record, const unsigned char *payload, size_t len)
{
    if (payload == nullptr || len < kHelloMin)
        return -2;
    const char *name = nullptr;
    size_t name_len = 0;
    const int result = sni_parse(payload, len, &name, &name_len);
    if (result != 0)
        return result;
    if (name_len == 0)
        return -1;
    char *copy = static_cast<char *>(malloc(name_len + 1));
    if (copy == nullptr)
        return -1;
    memcpy(copy, name, name_len);
    copy[name_len] = '\0';
    free(record->sniname);
    record->sniname = copy;
    return 0;
}

int flow_data_parse_sni(qx_info *record, const pcap_skb *skb, uint32_t dataoff)
{
    if (record->data_packets != 1 || skb->header->caplen < dataoff || skb->header->caplen - dataoff < kHelloMin)
        return -2;
    const size_t len = skb->header->caplen - dataoff;
    return flow_data_parse_sni_buffer(record, skb_header_pointer(skb, dataoff, static_cast<uint32_t>(len), nullptr),
                                      len);
}
