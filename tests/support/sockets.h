// Test-side IPv4 sockets: a client connected to, or a socket bound on, address:port.
#pragma once

namespace qxtest {

// A socket of type (SOCK_STREAM or SOCK_DGRAM) connected to address:port, or bound there when
// bind_only is set; -1 when that fails.
int ipv4_socket(int type, const char *address, int port, bool bind_only = false);

}  // namespace qxtest
