// The floor of the netfilter-queue comparison (bench/nfq_compare.sh): the least a queue reader can
// do. It binds queue 0 with the copy mode, range, queue length and receive buffer the qxqueue
// plug-in asks for, and accepts every packet as soon as it is read, one verdict per packet. What
// the comparison measures with it is the kernel's own queue path; what qxd adds on top is ours.
//
//   nfq_floor [queue]   prints "ready" once the queue is bound; SIGTERM or SIGINT ends it
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <climits>

namespace {

volatile sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

unsigned long verdict_errors = 0;

int accept_packet(nfq_q_handle *qh, nfgenmsg *, nfq_data *nfad, void *)
{
    nfqnl_msg_packet_hdr *hdr = nfq_get_msg_packet_hdr(nfad);
    if (hdr == nullptr)
        return 0;
    const uint32_t id = ntohl(hdr->packet_id);
    int rc = nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
    if (rc < 0) {
        verdict_errors++;
        fprintf(stderr, "Error setting packet verdict for packet id %u: %s\n", id, strerror(errno));
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    const int queue = argc > 1 ? atoi(argv[1]) : 0;
    const int queue_maxlen = 2048, packet_size = 8192;

    // No SA_RESTART: the signal ends the blocking receive.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    nfq_handle *h = nfq_open();
    if (h == nullptr) {
        fprintf(stderr, "nfq_open failed\n");
        return 1;
    }
    nfq_q_handle *qh = nfq_create_queue(h, static_cast<uint16_t>(queue), accept_packet, nullptr);
    if (qh == nullptr) {
        fprintf(stderr, "could not create queue %d\n", queue);
        nfq_close(h);
        return 1;
    }
    if (nfq_set_mode(qh, NFQNL_COPY_PACKET, 0xffff) < 0 ||
        nfq_set_queue_maxlen(qh, static_cast<uint32_t>(queue_maxlen)) < 0) {
        fprintf(stderr, "could not set up queue %d\n", queue);
        nfq_destroy_queue(qh);
        nfq_close(h);
        return 1;
    }
    nfnl_rcvbufsiz(nfq_nfnlh(h), static_cast<unsigned int>(queue_maxlen) * packet_size);
    const int fd = nfq_fd(h);
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one));

    printf("ready\n");
    fflush(stdout);

    static char buf[65536 + 4096];
    while (!stop) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
            nfq_handle_packet(h, buf, n > INT_MAX ? INT_MAX : static_cast<int>(n));
        else if (n < 0 && errno != EINTR && errno != ENOBUFS) {
            perror("recv");
            break;
        }
    }
    nfq_destroy_queue(qh);
    nfq_close(h);
    printf("verdict errors %lu\n", verdict_errors);
    return 0;
}
