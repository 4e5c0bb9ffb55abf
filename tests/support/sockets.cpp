#include "sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

int ipv4_stream_from(const char *source, const char *address, int port)
{
    int fd = ipv4_socket(SOCK_STREAM, source, 0, true);
    if (fd < 0)
        return -1;
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static bool port_is_free(int port)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool ok = bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (!ok)
            return false;
    }
    return true;
}

// A port picked by binding to port 0 and closing comes from the ephemeral range, where any
// client's outgoing connection may take it before the daemon binds it; under load that happened.
// So ports come from below that range, handed out in turn from a counter that every test
// process shares through a locked file.
int free_port()
{
    int ephemeral_low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
    const int first = 20000;
    const int count = ephemeral_low - first;
    if (count < 1000)
        return -1;
    const std::string path = "/tmp/qxtest-ports." + std::to_string(getuid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int port = -1;
    if (flock(fd, LOCK_EX) == 0) {
        char text[16] = {};
        ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        int next = n > 0 ? atoi(text) : static_cast<int>(getpid());
        for (int tries = 0; tries < count && port < 0; tries++) {
            int candidate = first + ((next % count) + count) % count;
            next = (next % count) + 1;
            if (port_is_free(candidate))
                port = candidate;
        }
        std::string saved = std::to_string(next);
        saved.resize(sizeof(text) - 1, ' ');
        if (pwrite(fd, saved.data(), saved.size(), 0) != static_cast<ssize_t>(saved.size()))
            port = -1;
        flock(fd, LOCK_UN);
    }
    close(fd);
    return port;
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
