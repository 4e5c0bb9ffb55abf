// Websense URL-filter front-end: answers gateways on the listeners "websense" (TCP) and
// "websenseudp" (datagrams, loopback by default: it answers whatever sender a datagram names)
// with websense_process. Owns the heartbeat statistics. Client address and user come from the
// gateway unchecked, so bind the listeners to the gateways' side.
#pragma once

#include "connection.h"
#include "websense_codec.h"

// Answers the message at the front of the receive buffer (one per call; see request.h for
// rxbuftaken and rxbufmore). Returns 2.
int websense_process(Connection *conn);

// Counts one heartbeat and logs the per-minute notice.
void websense_statistics(void);
// Forgets the heartbeat statistics (start-up and tests).
void websense_statistics_reset(void);
