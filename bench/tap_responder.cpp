// The floor of the deny race's tap latency (bench/deny_race.sh): a responder that does no work.
// It reads the tap with a packet socket and answers every request frame (TCP to port 80 with a
// payload) at once with that frame turned round (addresses and ports swapped) under the local
// experimental ethertype, which no host takes; the capture pairs the two frames.
//
//   tap_responder <device>    runs until killed; prints "ready" once it reads the device
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: tap_responder <device>\n");
        return 2;
    }
    // Every protocol: a bridge port's frames go to the bridge before sockets of one protocol.
    const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
    if (fd < 0 || at.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0) {
        perror("tap_responder");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    unsigned char f[65536];
    for (;;) {
        sockaddr_ll from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(fd, f, sizeof(f), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 34 || from.sll_pkttype == PACKET_OUTGOING || f[12] != 0x08 || f[13] != 0 || f[23] != IPPROTO_TCP)
            continue;
        const size_t ip = 14, tcp = ip + static_cast<size_t>(f[ip] & 15) * 4;
        if (static_cast<size_t>(n) < tcp + 20 || f[tcp + 2] != 0 || f[tcp + 3] != 80)
            continue;
        if (static_cast<size_t>(n) <= tcp + static_cast<size_t>(f[tcp + 12] >> 4) * 4)
            continue;
        std::swap_ranges(f, f + 6, f + 6);
        std::swap_ranges(f + ip + 12, f + ip + 16, f + ip + 16);
        std::swap_ranges(f + tcp, f + tcp + 2, f + tcp + 2);
        f[12] = 0x88;
        f[13] = 0xb5;
        send(fd, f, static_cast<size_t>(n), 0);
    }
}
