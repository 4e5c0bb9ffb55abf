// XRoads line front-end: answers one-line requests on the "xroads" listener with xroads_process,
// giving the URL's categories or a deny code or deny page URL. Client address, user and master
// account come from the gateway unchecked, so bind the listener to the gateways' side.
#pragma once

#include "connection.h"
#include "xroads_codec.h"

// Answers the line at the front of the receive buffer (one per call; see request.h for
// rxbuftaken and rxbufmore). 2 while no whole line is there, 0 after a decision, 1 after "3".
int xroads_process(Connection *conn);
