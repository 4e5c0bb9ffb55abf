// A captured frame and its classification texts through the policy processor's slot packing and
// request build: the texts and their sizes come from the input (each size at most its text's
// buffer, as the flow tracker guarantees), the slot has the input's size. Nothing may be
// written past the slot (ASan sees it: the slot is a buffer of its exact size) and every packed
// text must end inside it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "policy.h"
#include "policyprocessor.h"
#include "protocol_info.h"
#include "protocol_parse.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    std::vector<char> text(size_t len)
    {
        len = len < n ? len : n;
        std::vector<char> t(p, p + len);
        t.push_back('\0');
        p += len;
        n -= len;
        return t;
    }
};

bool ends_inside(const char *t, const unsigned char *data, size_t size)
{
    if (t == nullptr)
        return true;
    const auto *b = reinterpret_cast<const unsigned char *>(t);
    if (b < data || b >= data + size)
        return false;
    size_t room = static_cast<size_t>(data + size - b);
    return strnlen(t, room) < room;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    const uint8_t flags = in.byte();
    const int64_t slot_size = (in.byte() << 8 | in.byte()) % 10000;
    uint8_t lens[5], deltas[5];
    for (int i = 0; i < 5; i++) {
        lens[i] = in.byte();
        deltas[i] = in.byte();
    }
    std::vector<char> texts[5];
    for (int i = 0; i < 5; i++)
        texts[i] = in.text(lens[i]);
    std::vector<unsigned char> frame(in.p, in.p + in.n);

    pattern_protocol_info info{};
    snprintf(info.protocolName, sizeof(info.protocolName), "%s", texts[0].data());
    char **bufs[4] = {&info.urlbuf, &info.refbuf, &info.agentbuf, &info.aocookie};
    long long *sizes[4] = {&info.urlbuffer_size, &info.refbuffer_size, &info.agentbuffer_size, &info.aocookie_size};
    for (int i = 0; i < 4; i++) {
        if (!(flags & (1 << i)))
            continue;
        std::vector<char> &t = texts[i + 1];
        *bufs[i] = t.data();
        // Any size up to the text's buffer (zero byte included), some larger than its text.
        *sizes[i] = static_cast<long long>(deltas[i] % t.size()) + (deltas[i] & 0x80 ? 1 : 0);
        if (*sizes[i] > static_cast<long long>(t.size()))
            *sizes[i] = static_cast<long long>(t.size());
    }
    info.type = flags & 0x10 ? 1 : 0;
    info.method = flags & 0x20 ? HTTP_GET : HTTP_NONE;
    info.input_bytes = deltas[4];
    info.output_bytes = lens[4];

    std::vector<unsigned char> slot_mem(sizeof(policyprocessor_request) + static_cast<size_t>(slot_size));
    auto *slot = reinterpret_cast<policyprocessor_request *>(slot_mem.data());
    if (policyprocessor_slot_pack(slot, slot_size, frame.data(), static_cast<int>(frame.size()), &info, nullptr,
                                  nullptr) != 0)
        return 0;
    for (const char *t : {slot->url, slot->protocolName, slot->referer, slot->agent, slot->ao_cookie})
        if (!ends_inside(t, slot->buffer, static_cast<size_t>(slot_size)))
            abort();

    static policyprocessor *pp = new policyprocessor;
    network_headers hdrs{};
    protocol_parse_network_headers(slot->packet, static_cast<uint32_t>(slot->packet_len), &hdrs, 0);
    policyprocessor_request_args args;
    if (hdrs.ethhdr == nullptr || policyprocessor_request_build(pp, nullptr, slot, &hdrs, &args) != 0)
        return 0;
    policy_request request;
    policyprocessor_request_apply(&args, &request);
    if (request.packet_path != 1)
        abort();
    policy_request_free(&request);
    return 0;
}
