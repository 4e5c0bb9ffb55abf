#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

}  // namespace qxtest
