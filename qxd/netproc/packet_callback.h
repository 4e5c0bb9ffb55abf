// The verdict hand-back of the packet path: whoever queued a frame learns what to do with it.
#pragma once

// action: the policy processor's verdict for the frame (1 accept, 2 deny).
typedef void (*packet_callback)(void *ctx, int action, const unsigned char *packet, int packet_len);
