// The classification result of one frame, which a worker lends to its flow tracker and hands to a
// policy processor, and the tracker's answer. Every text in buf is NUL-terminated.
#pragma once

#include "http_method.h"

typedef enum {
    TRACKER_POLICY = 0,  // hand the result to policy
    TRACKER_DROP = 1,
    TRACKER_ALLOW = 2,
} flow_tracker_result;

// The caller zeroes the fixed part and sets buf_size before every call. The URL, Referer and
// User-Agent sizes count the NUL, the cookie's does not (a copy takes aocookie_size + 1 bytes).
struct pattern_protocol_info {
    _method_t method;
    char protocolName[33];  // a name of 32 characters keeps its NUL
    char *aocookie;
    long long aocookie_size;
    char *urlbuf;
    long long urlbuffer_size;
    char *refbuf;
    long long refbuffer_size;
    char *agentbuf;
    long long agentbuffer_size;
    int type;  // 0 request, 1 bandwidth event
    long long input_bytes;
    long long output_bytes;
    // 1: the frame also carries a further whole request not decided yet, so it must not pass
    // whatever this decision is; its sender sends it again and the next request is decided then.
    int hold_frame;
    // 1 with TRACKER_DROP: the frame is a TCP payload of a flow denied before, sent again (or
    // more of it). It is dropped, and its ends get the deny resets again, built from it: a reset
    // that followed an earlier segment lies behind what the client has taken since (a server that
    // spoke first) and is ignored, and a lost one is never sent again otherwise.
    int deny_again;
    long long buf_size;
    char buf[];
};
