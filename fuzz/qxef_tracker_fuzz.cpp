// Frames through two flow trackers kept across inputs: a pattern-mode one (sample patterns, every
// reporting switch, mangling, bandwidth events with URLs and the policy-in-progress mark) and a
// detection-mode one running the engine with every row switched on. The input is cut into frames by 2-byte big-endian length prefixes; each
// frame lies in a block of exactly its size, and a reported flow gets its decision at once,
// denied or not by the frame's last byte.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "pde.h"
#include "tracker.h"

namespace {

qx_flow_tracker *pattern_tracker;
qx_flow_tracker *detection_tracker;

qx_flow_tracker *make(uint32_t flags)
{
    qx_flow_tracker *t = flow_tracker_create(512, 16, 0, 64, 256, 0, flags);
    if (t == nullptr)
        abort();
    return t;
}

void feed(qx_flow_tracker *t, const uint8_t *frame, size_t len, pattern_protocol_info *info, size_t buf_size)
{
    memset(info, 0, sizeof *info);
    info->buf_size = static_cast<long long>(buf_size);
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(len);
    if (flow_tracker_track(t, nullptr, &header, frame, info, 0) == TRACKER_POLICY)
        flow_tracker_policy(t, &header, frame, len > 0 && (frame[len - 1] & 1), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pattern_tracker = make(TRACKER_HTTPS_MANGLING | TRACKER_BANDWIDTH_TRACKING | TRACKER_BANDWIDTH_URL |
                           TRACKER_POLICY_INPROGRESS_MARK);
    flow_tracker_pattern_add(pattern_tracker, 1, "http", 6, "^[\r\n]*[-!#$%&'*+.^_`|~0-9A-Za-z]+[ \t]+[^ ]+ HTTP/1[.][01]");
    flow_tracker_pattern_add(pattern_tracker, 2, "ssl.misc", 6, "^\x16\x03[\x01-\x03]");
    flow_tracker_pattern_add(pattern_tracker, 3, "rtsp.media", 6, "^(DESCRIBE|SETUP|PLAY) rtsp://");
    flow_tracker_pattern_add(pattern_tracker, 4, "sip.voip", 17, "^(INVITE|REGISTER) sip:");
    for (int flag : {PROTO_FLAG_UNKNOWN, PROTO_FLAG_CONNECT, PROTO_FLAG_DNS})
        flow_tracker_pattern_add_flag(pattern_tracker, flag, 1);
    // Its decisions are recorded as the network processor records them, without the mark.
    detection_tracker = make(TRACKER_USE_PDE | TRACKER_POLICY_DECISIONS);
    // A pattern of a row's full name switches the row on; DNS has its flag.
    for (int row = 1; row < QX_PDE_MAX_ID; ++row)
        if (pde_info[row].full_name != nullptr)
            flow_tracker_pattern_add(detection_tracker, static_cast<unsigned>(row), pde_info[row].full_name, 6, nullptr);
    flow_tracker_pattern_add_flag(detection_tracker, PROTO_FLAG_DNS, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A short result buffer on purpose: URLs are cut to fit.
    constexpr size_t kBuf = 96;
    std::unique_ptr<char[]> storage(new char[sizeof(pattern_protocol_info) + kBuf]);
    auto *info = reinterpret_cast<pattern_protocol_info *>(storage.get());
    size_t at = 0;
    while (at + 2 <= size) {
        size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (len > size - at)
            len = size - at;
        std::unique_ptr<uint8_t[]> frame(new uint8_t[len ? len : 1]);
        if (len > 0)
            memcpy(frame.get(), data + at, len);
        at += len;
        feed(pattern_tracker, frame.get(), len, info, kBuf);
        feed(detection_tracker, frame.get(), len, info, kBuf);
    }
    return 0;
}
