// What the floor servers (icap_floor, line_floor) share: the listening socket on 127.0.0.1 and
// the stop signals.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace floor_server {

// A listening TCP socket on 127.0.0.1:port, or -1 (with the reason on stderr).
inline int listen_on(int port)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        perror("socket");
        return -1;
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listener, 500) != 0) {
        perror("bind");
        close(listener);
        return -1;
    }
    return listener;
}

// SIGINT and SIGTERM call `stop` (without SA_RESTART, so a blocked accept returns).
inline void on_stop(void (*stop)(int))
{
    struct sigaction sa {};
    sa.sa_handler = stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace floor_server
