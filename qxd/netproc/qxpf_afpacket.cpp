// The AF_PACKET backend of the packet-ring layer: a ring is a raw packet socket bound to one
// interface (channels "@n" share a hash fanout group per interface), woken out of a blocking
// receive by an eventfd. A zero-copy cluster is one reserved mapping cut into buffers; its
// queues are packet sockets that receive into and send from those buffers.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <numa.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "qxpf.h"

namespace qxpf {

namespace {

constexpr uint32_t vlan_tag_len = 4;
constexpr uint32_t default_poll_slice_ms = 1000;
constexpr int receive_buffer_bytes = 4 << 20;

// "zc:if@n" -> ("if", n); n is -1 without a channel. False for a malformed name.
bool parse_device(const char *dev, std::string *ifname, int *channel)
{
    std::string name = dev;
    if (name.compare(0, 3, "zc:") == 0)
        name.erase(0, 3);
    *channel = -1;
    size_t at = name.find('@');
    if (at != std::string::npos) {
        std::string n = name.substr(at + 1);
        if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *channel = std::stoi(n);
        name.erase(at);
    }
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    *ifname = name;
    return true;
}

bool interface_ioctl(const std::string &ifname, unsigned long request, struct ifreq *ifr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    memset(ifr->ifr_name, 0, sizeof(ifr->ifr_name));
    memcpy(ifr->ifr_name, ifname.data(), ifname.size());
    bool ok = ioctl(fd, request, ifr) == 0;
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

uint32_t interface_mtu(const std::string &ifname)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    if (!interface_ioctl(ifname, SIOCGIFMTU, &ifr) || ifr.ifr_mtu <= 0)
        return 1500;
    return static_cast<uint32_t>(ifr.ifr_mtu);
}

// A packet socket bound to an interface; protocol 0 receives nothing until it is bound again
// with ETH_P_ALL.
int packet_socket(int ifindex, uint16_t protocol)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(protocol));
    if (fd < 0)
        return -1;
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(protocol);
    sll.sll_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// One fanout group per interface and process, so that the channels of an interface share its
// frames and nobody else's socket joins them. Guarded by registry_lock.
std::mutex registry_lock;
std::map<int, int> fanout_groups;            // ifindex -> group id
std::set<uint32_t> cluster_ids;              // live clusters
std::set<int> zc_receivers;                  // ifindex of rx queues

// The receiving side shared by rings and zero-copy receive queues.
struct receiver {
    int fd = -1;
    int wake = -1;  // eventfd written by breakloop
    int ifindex = 0;
    std::string ifname;
    int channel = -1;
    bool enabled = false;
    uint32_t poll_slice_ms = default_poll_slice_ms;
    int reflector = -1;  // send socket of the reflector device
    uint64_t total_recv = 0, total_drop = 0;

    ~receiver()
    {
        if (fd >= 0)
            ::close(fd);
        if (wake >= 0)
            ::close(wake);
        if (reflector >= 0)
            ::close(reflector);
    }

    // 0 or -1 with errno.
    int open(const char *dev, bool promisc)
    {
        if (!parse_device(dev, &ifname, &channel)) {
            errno = ENODEV;
            return -1;
        }
        ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        if (ifindex == 0) {
            errno = ENODEV;
            return -1;
        }
        fd = packet_socket(ifindex, 0);
        if (fd < 0)
            return -1;
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            return -1;
        int one = 1;
        if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) != 0)
            return -1;
        int bytes = receive_buffer_bytes;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        if (promisc) {
            struct packet_mreq mr;
            memset(&mr, 0, sizeof(mr));
            mr.mr_ifindex = ifindex;
            mr.mr_type = PACKET_MR_PROMISC;
            if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0)
                return -1;
        }
        return 0;
    }

    int ignore_outgoing()
    {
        int one = 1;
        return setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    }

    void drain()
    {
        unsigned char byte;
        while (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        }
    }

    int join_fanout()
    {
        std::lock_guard<std::mutex> g(registry_lock);
        auto it = fanout_groups.find(ifindex);
        if (it != fanout_groups.end()) {
            int arg = it->second | (PACKET_FANOUT_HASH << 16);
            if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg)) == 0)
                return 0;
            // The group ended with its last member: make a new one.
            fanout_groups.erase(it);
        }
        int arg = (PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
        if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg)) != 0)
            return -1;
        int got = 0;
        socklen_t len = sizeof(got);
        if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &got, &len) != 0)
            return -1;
        fanout_groups[ifindex] = got & 0xffff;
        return 0;
    }

    int enable()
    {
        if (enabled)
            return 0;
        struct sockaddr_ll sll;
        memset(&sll, 0, sizeof(sll));
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = ifindex;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) != 0)
            return -1;
        if (channel >= 0) {
            if (join_fanout() != 0)
                return -1;
            // Frames queued between the bind and the join also went to the other channels.
            drain();
        }
        struct tpacket_stats st;
        socklen_t len = sizeof(st);
        getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len);
        enabled = true;
        return 0;
    }

    // Waits for a frame or a breakloop: 1 readable, 0 broken out of, -1 error.
    int wait_readable()
    {
        for (;;) {
            struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            int n = poll(p, 2, static_cast<int>(poll_slice_ms));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if (p[1].revents & POLLIN) {
                uint64_t count;
                if (read(wake, &count, sizeof(count)) < 0) {
                }
                return 0;
            }
            if (p[0].revents & (POLLERR | POLLNVAL))
                return -1;
            if (p[0].revents & POLLIN)
                return 1;
        }
    }

    // Receives one frame into room[vlan_tag_len .. room_len): 1 with *frame at the frame's first
    // byte (the 802.1Q tag the kernel took off put back), *caplen bytes of it in the buffer and
    // *wire its length on the wire; 0 nothing; -1 error.
    int receive(unsigned char *room, uint32_t room_len, bool wait, unsigned char **frame, uint32_t *caplen,
                uint32_t *wire)
    {
        if (!enabled)
            return 0;
        for (;;) {
            union {
                struct cmsghdr hdr;
                char bytes[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
            } control;
            struct iovec iov = {room + vlan_tag_len, room_len - vlan_tag_len};
            struct msghdr msg;
            memset(&msg, 0, sizeof(msg));
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.bytes;
            msg.msg_controllen = sizeof(control.bytes);
            ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return -1;
                if (!wait)
                    return 0;
                int r = wait_readable();
                if (r <= 0)
                    return r;
                continue;
            }
            uint32_t got = static_cast<uint32_t>(n);
            uint32_t copied = got < iov.iov_len ? got : static_cast<uint32_t>(iov.iov_len);
            unsigned char *start = room + vlan_tag_len;
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
                    c->cmsg_len < CMSG_LEN(sizeof(struct tpacket_auxdata)))
                    continue;
                struct tpacket_auxdata aux;
                memcpy(&aux, CMSG_DATA(c), sizeof(aux));
                if (!(aux.tp_status & TP_STATUS_VLAN_VALID) || copied < 12)
                    continue;
                uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
                memmove(room, start, 12);
                room[12] = static_cast<unsigned char>(tpid >> 8);
                room[13] = static_cast<unsigned char>(tpid);
                room[14] = static_cast<unsigned char>(aux.tp_vlan_tci >> 8);
                room[15] = static_cast<unsigned char>(aux.tp_vlan_tci);
                start = room;
                got += vlan_tag_len;
                copied += vlan_tag_len;
            }
            *frame = start;
            *caplen = copied;
            *wire = got;
            if (reflector >= 0)
                send(reflector, start, copied, MSG_DONTWAIT);
            return 1;
        }
    }

    void breakloop()
    {
        uint64_t one = 1;
        if (write(wake, &one, sizeof(one)) < 0) {
        }
    }
};

struct af_ring : pfring {
    receiver rx;
    uint32_t caplen = 0;
    std::vector<unsigned char> buffer;  // caplen plus room for a tag put back
};

struct af_cluster;

struct af_buffer : pfring_zc_pkt_buff {
    unsigned char *base = nullptr;
    uint32_t offset = 0;  // where the frame starts after a receive
    af_buffer *next_free = nullptr;
    bool out = false;
};

struct af_queue : pfring_zc_queue {
    af_cluster *cluster = nullptr;
    pfring_zc_queue_mode mode = rx_only;
    receiver rx;   // receive queues
    int tx = -1;   // transmit queues
    uint32_t mtu = 1500;
    int receiving_on = 0;  // ifindex this queue holds in zc_receivers

    ~af_queue()
    {
        if (tx >= 0)
            ::close(tx);
        if (receiving_on != 0) {
            std::lock_guard<std::mutex> g(registry_lock);
            zc_receivers.erase(receiving_on);
        }
    }
};

struct af_cluster : pfring_zc_cluster {
    uint32_t id = 0;
    uint32_t buffer_len = 0;
    uint32_t num_buffers = 0;
    unsigned char *memory = nullptr;  // num_buffers * buffer_len, reserved, touched when used
    af_buffer *handles = nullptr;     // num_buffers records, reserved the same way
    size_t memory_len = 0, handles_len = 0;
    std::mutex lock;
    af_buffer *free_list = nullptr;
    uint32_t fresh = 0;  // handles below this index have been made
    std::set<af_queue *> queues;
};

void *reserve(size_t len)
{
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

class afpacket final : public backend {
public:
    pfring *open(const char *device_name, uint32_t caplen, uint32_t flags) override
    {
        auto *r = new af_ring;
        r->owner = this;
        r->caplen = caplen;
        if (r->rx.open(device_name, (flags & PF_RING_PROMISC) != 0) != 0) {
            int saved = errno;
            delete r;
            errno = saved;
            return nullptr;
        }
        r->buffer.resize(static_cast<size_t>(caplen) + vlan_tag_len);
        return r;
    }

    void close(pfring *ring) override { delete static_cast<af_ring *>(ring); }

    // Recorded only: the kernel socket has no such knobs.
    int set_application_name(pfring *, const char *) override { return 0; }
    int set_socket_mode(pfring *, socket_mode) override { return 0; }
    int set_poll_watermark(pfring *, uint16_t) override { return 0; }

    int set_direction(pfring *ring, packet_direction direction) override
    {
        if (direction != rx_only_direction)
            return 0;
        return static_cast<af_ring *>(ring)->rx.ignore_outgoing() == 0 ? 0 : -1;
    }

    int set_poll_duration(pfring *ring, uint32_t duration) override
    {
        static_cast<af_ring *>(ring)->rx.poll_slice_ms = duration > 0 ? duration : default_poll_slice_ms;
        return 0;
    }

    int set_reflector_device(pfring *ring, const char *device_name) override
    {
        auto *r = static_cast<af_ring *>(ring);
        std::string ifname;
        int channel;
        int ifindex = 0;
        if (device_name != nullptr && parse_device(device_name, &ifname, &channel))
            ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        if (ifindex == 0) {
            errno = ENODEV;
            return -1;
        }
        int fd = packet_socket(ifindex, 0);
        if (fd < 0)
            return -1;
        if (r->rx.reflector >= 0)
            ::close(r->rx.reflector);
        r->rx.reflector = fd;
        return 0;
    }

    int enable_ring(pfring *ring) override { return static_cast<af_ring *>(ring)->rx.enable(); }

    int recv(pfring *ring, unsigned char **buffer, uint32_t, pfring_pkthdr *hdr, uint8_t wait) override
    {
        auto *r = static_cast<af_ring *>(ring);
        unsigned char *frame;
        uint32_t caplen, wire;
        int rc = r->rx.receive(r->buffer.data(), static_cast<uint32_t>(r->buffer.size()), wait != 0, &frame, &caplen,
                               &wire);
        if (rc <= 0)
            return rc;
        *buffer = frame;
        gettimeofday(&hdr->ts, nullptr);
        hdr->caplen = caplen < r->caplen ? caplen : r->caplen;
        hdr->len = wire;
        return 1;
    }

    int stats(pfring *ring, pfring_stat *stats) override
    {
        auto *r = static_cast<af_ring *>(ring);
        struct tpacket_stats st;
        socklen_t len = sizeof(st);
        if (getsockopt(r->rx.fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0)
            return -1;
        // The kernel counts drops among the packets and resets both on every read.
        r->rx.total_recv += st.tp_packets >= st.tp_drops ? st.tp_packets - st.tp_drops : 0;
        r->rx.total_drop += st.tp_drops;
        stats->recv = r->rx.total_recv;
        stats->drop = r->rx.total_drop;
        return 0;
    }

    int breakloop(pfring *ring) override
    {
        static_cast<af_ring *>(ring)->rx.breakloop();
        return 0;
    }

    int get_num_rx_channels(pfring *ring) override
    {
        struct ethtool_channels ch;
        memset(&ch, 0, sizeof(ch));
        ch.cmd = ETHTOOL_GCHANNELS;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        ifr.ifr_data = reinterpret_cast<char *>(&ch);
        if (!interface_ioctl(static_cast<af_ring *>(ring)->rx.ifname, SIOCETHTOOL, &ifr))
            return 1;
        uint32_t n = ch.rx_count + ch.combined_count;
        return n > 0 ? static_cast<int>(n) : 1;
    }

    int get_card_settings(pfring *ring, pfring_card_settings *settings) override
    {
        settings->max_packet_size = interface_mtu(static_cast<af_ring *>(ring)->rx.ifname) + 18;
        settings->rx_ring_slots = 0;
        settings->tx_ring_slots = 0;
        return 0;
    }

    int zc_numa_get_cpu_node(int cpu) override
    {
        if (numa_available() < 0)
            return 0;
        int node = numa_node_of_cpu(cpu);
        return node >= 0 ? node : 0;
    }

    pfring_zc_cluster *zc_create_cluster(uint32_t cluster_id, uint32_t buffer_len, uint32_t, uint32_t num_buffers,
                                         int32_t) override
    {
        {
            std::lock_guard<std::mutex> g(registry_lock);
            if (!cluster_ids.insert(cluster_id).second) {
                errno = EBUSY;
                return nullptr;
            }
        }
        auto *c = new af_cluster;
        c->owner = this;
        c->id = cluster_id;
        // Room for a tag put back in front of a received frame.
        c->buffer_len = buffer_len + vlan_tag_len;
        c->num_buffers = num_buffers;
        c->memory_len = static_cast<size_t>(c->buffer_len) * num_buffers;
        c->handles_len = sizeof(af_buffer) * static_cast<size_t>(num_buffers);
        c->memory = static_cast<unsigned char *>(reserve(c->memory_len));
        c->handles = static_cast<af_buffer *>(reserve(c->handles_len));
        if (c->memory == nullptr || c->handles == nullptr) {
            free_cluster(c);
            errno = ENOMEM;
            return nullptr;
        }
        return c;
    }

    void zc_destroy_cluster(pfring_zc_cluster *cluster) override
    {
        auto *c = static_cast<af_cluster *>(cluster);
        std::set<af_queue *> queues;
        {
            std::lock_guard<std::mutex> g(c->lock);
            queues.swap(c->queues);
        }
        for (af_queue *q : queues)
            delete q;
        free_cluster(c);
    }

    pfring_zc_pkt_buff *zc_get_packet_handle(pfring_zc_cluster *cluster) override
    {
        auto *c = static_cast<af_cluster *>(cluster);
        std::lock_guard<std::mutex> g(c->lock);
        af_buffer *b = c->free_list;
        if (b != nullptr) {
            c->free_list = b->next_free;
        } else if (c->fresh < c->num_buffers) {
            b = new (&c->handles[c->fresh]) af_buffer;
            b->base = c->memory + static_cast<size_t>(c->fresh) * c->buffer_len;
            c->fresh++;
        } else {
            errno = ENOBUFS;
            return nullptr;
        }
        b->next_free = nullptr;
        b->out = true;
        b->len = 0;
        b->offset = 0;
        return b;
    }

    void zc_release_packet_handle(pfring_zc_cluster *cluster, pfring_zc_pkt_buff *handle) override
    {
        auto *c = static_cast<af_cluster *>(cluster);
        auto *b = static_cast<af_buffer *>(handle);
        std::lock_guard<std::mutex> g(c->lock);
        if (!b->out)
            return;
        b->out = false;
        b->next_free = c->free_list;
        c->free_list = b;
    }

    pfring_zc_queue *zc_open_device(pfring_zc_cluster *cluster, const char *dev, pfring_zc_queue_mode mode,
                                    uint32_t) override
    {
        auto *c = static_cast<af_cluster *>(cluster);
        auto *q = new af_queue;
        q->owner = this;
        q->cluster = c;
        q->mode = mode;
        if (open_queue(q, dev) != 0) {
            int saved = errno;
            delete q;
            errno = saved;
            return nullptr;
        }
        std::lock_guard<std::mutex> g(c->lock);
        c->queues.insert(q);
        return q;
    }

    void zc_close_device(pfring_zc_queue *queue) override
    {
        auto *q = static_cast<af_queue *>(queue);
        {
            std::lock_guard<std::mutex> g(q->cluster->lock);
            q->cluster->queues.erase(q);
        }
        delete q;
    }

    unsigned char *zc_pkt_buff_data(pfring_zc_pkt_buff *handle, pfring_zc_queue *) override
    {
        auto *b = static_cast<af_buffer *>(handle);
        return b->base + b->offset;
    }

    int zc_recv_pkt(pfring_zc_queue *queue, pfring_zc_pkt_buff **handle, uint8_t wait) override
    {
        auto *q = static_cast<af_queue *>(queue);
        auto *b = static_cast<af_buffer *>(*handle);
        if (q->mode != rx_only) {
            errno = EINVAL;
            return -1;
        }
        unsigned char *frame;
        uint32_t caplen, wire;
        int rc = q->rx.receive(b->base, q->cluster->buffer_len, wait != 0, &frame, &caplen, &wire);
        if (rc <= 0)
            return rc;
        b->offset = static_cast<uint32_t>(frame - b->base);
        b->len = caplen;
        return static_cast<int>(caplen > 0 ? caplen : 1);
    }

    int zc_send_pkt(pfring_zc_queue *queue, pfring_zc_pkt_buff **handle, uint8_t) override
    {
        auto *q = static_cast<af_queue *>(queue);
        auto *b = static_cast<af_buffer *>(*handle);
        if (q->mode != tx_only) {
            errno = EINVAL;
            return -1;
        }
        const unsigned char *frame = b->base + b->offset;
        bool tagged = b->len >= 14 && frame[12] == 0x81 && frame[13] == 0x00;
        if (b->len > q->mtu + 14 + (tagged ? vlan_tag_len : 0) || b->offset + b->len > q->cluster->buffer_len) {
            errno = EMSGSIZE;
            return -1;
        }
        ssize_t n = ::send(q->tx, frame, b->len, MSG_DONTWAIT);
        if (n < 0)
            return -1;
        // Sent at once: the same buffer is free for the next frame.
        b->offset = 0;
        return static_cast<int>(n);
    }

    void zc_sync_queue(pfring_zc_queue *, pfring_zc_queue_mode) override {}

    void zc_queue_breakloop(pfring_zc_queue *queue) override
    {
        auto *q = static_cast<af_queue *>(queue);
        if (q->mode == rx_only)
            q->rx.breakloop();
    }

private:
    static void free_cluster(af_cluster *c)
    {
        if (c->memory != nullptr)
            munmap(c->memory, c->memory_len);
        if (c->handles != nullptr)
            munmap(c->handles, c->handles_len);
        {
            std::lock_guard<std::mutex> g(registry_lock);
            cluster_ids.erase(c->id);
        }
        delete c;
    }

    static int open_queue(af_queue *q, const char *dev)
    {
        std::string ifname;
        int channel;
        if (!parse_device(dev, &ifname, &channel)) {
            errno = ENODEV;
            return -1;
        }
        int ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        if (ifindex == 0) {
            errno = ENODEV;
            return -1;
        }
        q->mtu = interface_mtu(ifname);
        if (q->mode == tx_only) {
            q->tx = packet_socket(ifindex, 0);
            return q->tx >= 0 ? 0 : -1;
        }
        {
            std::lock_guard<std::mutex> g(registry_lock);
            if (!zc_receivers.insert(ifindex).second) {
                errno = EBUSY;
                return -1;
            }
        }
        q->receiving_on = ifindex;
        if (q->rx.open(dev, true) != 0 || q->rx.ignore_outgoing() != 0 || q->rx.enable() != 0)
            return -1;
        return 0;
    }
};

}  // namespace

backend *afpacket_backend()
{
    static afpacket instance;
    return &instance;
}

}  // namespace qxpf
