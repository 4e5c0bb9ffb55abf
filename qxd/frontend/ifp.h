// IFP gateway front-end: answers URL requests and heartbeats on the "ifp" listener with
// ifp_process. Client address and user come from the gateway unchecked, so bind the listener to
// the gateways' side.
#pragma once

#include "connection.h"
#include "ifp_codec.h"

// Answers the message at the front of the receive buffer (one per call; see request.h for
// rxbuftaken and rxbufmore). Returns 2.
int ifp_process(Connection *conn);
