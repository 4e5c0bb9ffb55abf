// Test-side IPv4 sockets: a client connected to, or a socket bound on, address:port, and the
// line exchanges of line protocols over them.
#pragma once

#include <string>

namespace qxtest {

// A socket of type (SOCK_STREAM or SOCK_DGRAM) connected to address:port, or bound there when
// bind_only is set; -1 when that fails.
int ipv4_socket(int type, const char *address, int port, bool bind_only = false);
// A stream socket bound to source (any port) and connected to address:port; -1 when that fails.
int ipv4_stream_from(const char *source, const char *address, int port);

// A port for a daemon to listen on, free for TCP and UDP on every address when picked; -1 when
// none is. Every test process on the machine draws from one counter, below the ephemeral range.
int free_port();

// Sends all of text (no SIGPIPE); false when the peer took less.
bool send_text(int fd, const std::string &text);
// Reads until the text holds `lines` line feeds, the peer closed or the wait (milliseconds) for
// the next bytes ran out; everything read.
std::string read_lines(int fd, size_t lines, int wait_ms);
// One datagram, or "" when none came within wait_ms milliseconds.
std::string read_datagram(int fd, int wait_ms);
// True when the peer ends (or resets) the stream within wait_ms milliseconds, with nothing to
// read before.
bool stream_ends(int fd, int wait_ms);

}  // namespace qxtest
