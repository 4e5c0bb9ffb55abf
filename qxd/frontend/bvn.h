// Category name server: the process operation of the bvn listener. Answers other policy servers'
// category requests (versions 101 to 104) from this server's own categorisation and carries out
// the "BVN" text commands of admitted peers. Owns no thread, socket or setting.
#pragma once

#include <stddef.h>

struct Connection;

// 0 when the first request of the receive buffer was answered or the connection is closed, 2
// while no request is complete. Requests sent back to back are answered one per call, in order
// (the Connection's rxbuftaken and rxbufmore).
int bvn_process(Connection *conn);

// 1 when the identifier (id_len bytes as received) is this server's own: a loopback request,
// logged and refused. Else 0.
int bvn_loopbackCheck(const char *id, size_t id_len);
// 1 when the URL holds a blank.
int bvn_urlCheck(const char *url);
