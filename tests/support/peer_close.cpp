/*
 * Polls the socket once and takes a recv of 0 or an error as a close.
 */
#include "peer_close.h"

#include <poll.h>
#include <sys/socket.h>

namespace qxtest {

bool closed_by_server(int fd, int seconds)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

double seconds_until_closed(int fd, std::chrono::steady_clock::time_point since, int seconds)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0)
        return -1;
    char c;
    // MSG_PEEK leaves any data in the socket, so the caller can still read it afterwards.
    if (recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace qxtest
