#include "sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qxtest {

int ipv4_socket(int type, const char *address, int port, bool bind_only)
{
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&addr);
    int rc = bind_only ? bind(fd, sa, sizeof(addr)) : connect(fd, sa, sizeof(addr));
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_text(int fd, const std::string &text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string read_lines(int fd, size_t lines, int wait_ms)
{
    std::string out;
    size_t seen = 0;
    char buf[65536];
    while (seen < lines) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            seen += buf[i] == '\n';
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string read_datagram(int fd, int wait_ms)
{
    char buf[65536];
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return "";
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool stream_ends(int fd, int wait_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return false;
    char byte;
    ssize_t n = recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace qxtest
