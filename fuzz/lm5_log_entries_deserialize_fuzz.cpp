// Stored log-entry bundles (disk-queue files) read back into a packet: every read stays inside
// the buffer, what was decoded serializes again, and those bytes decode to equal entries.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "lm5_pkt_f_log_entries.h"
#include "qxlog.h"

namespace {

const char *text_of(const char *text)
{
    return text == nullptr || text[0] == '\0' ? "-" : text;
}

bool same_address(const qx_ipaddr &a, const qx_ipaddr &b)
{
    // An address without family travels as 16 zero bytes.
    int fa = a.family == AF_INET ? AF_INET : AF_INET6;
    int fb = b.family == AF_INET ? AF_INET : AF_INET6;
    if (fa != fb)
        return false;
    uint8_t zero[16] = {};
    const void *pa = a.family == AF_INET || a.family == AF_INET6 ? static_cast<const void *>(&a.addr) : zero;
    const void *pb = b.family == AF_INET || b.family == AF_INET6 ? static_cast<const void *>(&b.addr) : zero;
    return memcmp(pa, pb, fa == AF_INET ? 4 : 16) == 0;
}

// Equal as the version-2 encoding carries them: the time's low 32 bits, the low byte of the
// one-byte numbers, absent and empty texts as "-".
bool same_entry(const logger_entry *a, const logger_entry *b)
{
    const char *const ta[] = {a->user, a->group, a->catstr, a->all_catstr, a->url, a->logger_identifier,
                              a->user_agent, a->referrer, a->policy, a->tag, a->data, a->module,
                              a->workstation, a->screenshot};
    const char *const tb[] = {b->user, b->group, b->catstr, b->all_catstr, b->url, b->logger_identifier,
                              b->user_agent, b->referrer, b->policy, b->tag, b->data, b->module,
                              b->workstation, b->screenshot};
    for (size_t i = 0; i < sizeof ta / sizeof ta[0]; i++) {
        if (strcmp(text_of(ta[i]), text_of(tb[i])) != 0)
            return false;
    }
    return static_cast<uint32_t>(a->time) == static_cast<uint32_t>(b->time) && same_address(a->ip, b->ip) &&
           same_address(a->peer_address, b->peer_address) && same_address(a->dstip, b->dstip) &&
           (a->status & 0xFF) == (b->status & 0xFF) && (a->http_method & 0xFF) == (b->http_method & 0xFF) &&
           (a->type & 0xFF) == (b->type & 0xFF);
}

// The packet's entries written out whole, through buffers that grow for a long entry.
bool serialize_all(lm5_packet_type *packet, std::vector<char> *out)
{
    qxd_lm5_serializer_config config{0, 1};
    std::vector<char> buffer(4096);
    for (;;) {
        size_t written = 0;
        int rc = lm5_packet_serialize(&config, packet, buffer.data(), buffer.size(), &written);
        if (written > buffer.size())
            abort();
        out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<long>(written));
        if (rc == 0)
            return true;
        if (rc != -1)
            return false;
        if (written == 0)
            buffer.resize(buffer.size() * 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    // An exact copy, so a read past the end is caught.
    char *copy = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (copy == nullptr)
        return 0;
    if (size > 0)
        memcpy(copy, data, size);
    lm5_packet_type packet{};
    ssize_t consumed = qxd_lm5_pkt_f_log_entries_deserialize(&packet, copy, size);
    if (consumed < 0) {
        if (consumed != -1 && consumed != -2)
            abort();
        free(copy);
        return 0;
    }
    if (consumed == 0 || static_cast<size_t>(consumed) > size)
        abort();
    logger_entry *first = nullptr;
    size_t count = 0;
    qxd_lm5_pkt_f_log_entries_extract(&packet, &first, &count);
    if (count == 0 || count > QXD_LM5_PKT_F_LOG_ENTRIES_DESERIALIZE_MAX)
        abort();
    std::vector<char> bytes;
    if (!serialize_all(&packet, &bytes))
        abort();
    lm5_packet_type again{};
    if (qxd_lm5_pkt_f_log_entries_deserialize(&again, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    logger_entry *second = nullptr;
    size_t count2 = 0;
    qxd_lm5_pkt_f_log_entries_extract(&again, &second, &count2);
    if (count2 != count)
        abort();
    for (logger_entry *a = first, *b = second; a != nullptr || b != nullptr; a = a->next, b = b->next) {
        if (a == nullptr || b == nullptr || !same_entry(a, b))
            abort();
    }
    lm5_packet_free(&again);
    lm5_packet_free(&packet);
    free(copy);
    return 0;
}
