// The AF_PACKET backend of the packet-ring layer over a veth pair d0/c0 in a namespace of the
// test: frames replayed into c0 by tcpreplay arrive on d0 as they were sent (802.1Q tag
// included), channels share an interface's frames, and zero-copy sends keep to the MTU.
#include <errno.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
#include "netns.h"
#include "process.h"
#include "qxpf.h"
#include "qxtest.h"

namespace {

using qxtest::ChildChecks;
using qxtest::frames::Bytes;
namespace frames = qxtest::frames;

std::vector<std::string> veth_setup(int mtu)
{
    const std::string m = std::to_string(mtu);
    return {
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
        "ip link add d0 type veth peer name c0",
        "ip link set d0 mtu " + m,
        "ip link set c0 mtu " + m,
        "ip link add q0 numtxqueues 4 numrxqueues 4 type veth peer name q1",
        "ip link set d0 up",
        "ip link set c0 up",
        "ip link set q0 up",
        "ip link set q1 up",
        "i=0; until ip link show d0 | grep -q 'state UP' && ip link show c0 | grep -q 'state UP' && "
        "ip link show q1 | grep -q 'state UP'; do i=$((i+1)); [ $i -gt 400 ] && exit 1; sleep 0.05; done",
    };
}

void write_pcap(const std::string &path, const std::vector<Bytes> &list)
{
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            out.put(static_cast<char>(v >> (8 * i)));
    };
    u32(0xa1b2c3d4);
    u32(0x00040002);  // version 2.4
    u32(0);
    u32(0);
    u32(65535);
    u32(1);  // Ethernet
    for (const Bytes &f : list) {
        u32(0);
        u32(0);
        u32(static_cast<uint32_t>(f.size()));
        u32(static_cast<uint32_t>(f.size()));
        out.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
    }
}

bool replay(const std::string &pcap)
{
    return std::system(("tcpreplay -q --topspeed -i c0 '" + pcap + "' >/dev/null 2>&1").c_str()) == 0;
}

// A TCP frame from the client to the server, padded with payload to `size` bytes.
Bytes tcp_frame(size_t size, uint16_t sport = 40000, uint16_t vlan = 0, uint8_t priority = 0)
{
    frames::Ip4 ip;
    ip.src = "192.0.2.10";
    ip.dst = "192.0.2.20";
    const size_t overhead = 14 + (vlan ? 4 : 0) + 20 + 20;
    Bytes payload(size > overhead ? size - overhead : 0, 'x');
    Bytes l3 = frames::ipv4(6, frames::tcp(sport, 80, frames::kPsh | frames::kAck, payload), ip);
    return vlan ? frames::vlan(vlan, priority, 0x0800, l3) : frames::ether(0x0800, l3);
}

struct Received {
    Bytes bytes;
    qxpf::pfring_pkthdr hdr{};
};

// Waits for the next frame of a ring.
bool next_frame(qxpf::pfring *ring, Received *out)
{
    return qxtest::wait_until([&] {
        unsigned char *data = nullptr;
        if (qxpf::pfring_recv(ring, &data, 0, &out->hdr, 0) != 1)
            return false;
        out->bytes.assign(data, data + out->hdr.caplen);
        return true;
    });
}

// Sends a raw frame out of an interface, as another program of this host would.
bool send_raw(const char *ifname, const Bytes &frame)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
        return false;
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    sll.sll_halen = 6;
    bool ok = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) ==
              static_cast<ssize_t>(frame.size());
    close(fd);
    return ok;
}

// Waits until a thread sleeps in the kernel (state S), i.e. blocks in its receive.
bool sleeping(pid_t tid)
{
    return qxtest::wait_until([&] {
        std::string stat = qxtest::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
    });
}

// Runs a blocking receive on a thread, breaks it once the thread sleeps: the receive's result.
template <typename Receive, typename Break>
int broken_receive(Receive receive, Break breakloop, bool *slept)
{
    std::atomic<pid_t> tid{0};
    int result = -2;
    std::thread t([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = receive();
    });
    *slept = qxtest::wait_until([&] { return tid.load() != 0; }) && sleeping(tid.load());
    breakloop();
    t.join();
    return result;
}

void run_child(const std::vector<std::string> &setup, const std::function<int()> &body)
{
    auto r = qxtest::run_in_netns(setup, body);
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

TEST(QxpfAfPacket, RingsReceiveFramesAsSentAndOnlyOnceAcrossChannels)
{
    qxtest::TempDir dir;
    const Bytes g = tcp_frame(120, 40000, 10, 3);
    const Bytes marker = tcp_frame(80, 40001);
    const Bytes own = tcp_frame(90, 40002);
    const Bytes jumbo = tcp_frame(9100, 40003);
    write_pcap(dir.file("g.pcap"), {g});
    write_pcap(dir.file("marker.pcap"), {marker});
    write_pcap(dir.file("jumbo.pcap"), {jumbo});
    const std::vector<Bytes> flows = frames::read_pcap(frames::pcap_path("flows64.pcap"));
    ASSERT_EQ(flows.size(), 320u);

    run_child(veth_setup(9100), [&] {
        ChildChecks checks;
        using namespace qxpf;
        checks.expect(pfring_open("nosuch0", 9000, 0) == nullptr && errno == ENODEV, "unknown interface: ENODEV");
        pfring *rx = pfring_open("d0", 9000, PF_RING_PROMISC | PF_RING_ZC_SYMMETRIC_RSS);
        pfring *both = pfring_open("d0", 9000, 0);
        pfring *idle = pfring_open("d0", 9000, 0);
        if (rx == nullptr || both == nullptr || idle == nullptr) {
            checks.expect(false, std::string("open d0: ") + strerror(errno));
            return checks.status();
        }
        pfring_set_direction(rx, rx_only_direction);
        pfring_enable_ring(rx);
        pfring_enable_ring(both);

        Received got;
        checks.expect(replay(dir.file("g.pcap")), "tcpreplay g");
        checks.expect(next_frame(rx, &got), "tagged frame received");
        checks.expect(got.bytes == g, "tagged frame byte-identical to the one sent (tag restored)");
        checks.expect_eq(got.hdr.len, g.size(), "wire length of the tagged frame");
        checks.expect(next_frame(both, &got) && got.bytes == g, "the other ring gets it too");

        // Sent by this host: a ring of both directions sees it, the receive-only one does not
        // (the marker replayed after it comes first).
        checks.expect(send_raw("d0", own), "send on d0");
        checks.expect(next_frame(both, &got) && got.bytes == own, "own frame on the ring of both directions");
        checks.expect(replay(dir.file("marker.pcap")), "tcpreplay marker");
        checks.expect(next_frame(rx, &got) && got.bytes == marker, "own frame not received, the marker next");

        checks.expect(replay(dir.file("jumbo.pcap")), "tcpreplay jumbo");
        checks.expect(next_frame(rx, &got), "jumbo frame received");
        checks.expect_eq(got.hdr.caplen, 9000u, "jumbo caplen");
        checks.expect_eq(got.hdr.len, 9100u, "jumbo wire length");
        checks.expect(got.bytes == Bytes(jumbo.begin(), jumbo.begin() + 9000), "jumbo bytes up to caplen");

        unsigned char *data = nullptr;
        checks.expect_eq(pfring_recv(idle, &data, 0, &got.hdr, 0), 0, "a ring not enabled receives nothing");

        pfring_stat st{};
        checks.expect_eq(pfring_stats(rx, &st), 0, "stats");
        checks.expect_eq(st.recv, 3u, "frames delivered to the receive-only ring");
        checks.expect_eq(st.drop, 0u, "drops");

        bool slept = false;
        int r = broken_receive([&] { return pfring_recv(rx, &data, 0, &got.hdr, 1); },
                               [&] { pfring_breakloop(rx); }, &slept);
        checks.expect(slept, "the receive blocked");
        checks.expect_eq(r, 0, "a broken blocking receive returns 0");

        pfring_close(rx);
        pfring_close(both);
        pfring_close(idle);

        // Four channels of d0: every frame reaches exactly one, a flow always the same one.
        std::vector<pfring *> channels;
        for (int n = 0; n < 4; n++) {
            pfring *c = pfring_open(("d0@" + std::to_string(n)).c_str(), 9000, PF_RING_PROMISC);
            checks.expect(c != nullptr, "open d0@" + std::to_string(n));
            if (c == nullptr)
                return checks.status();
            pfring_enable_ring(c);
            channels.push_back(c);
        }
        checks.expect(replay(frames::pcap_path("flows64.pcap")), "tcpreplay flows64");
        std::map<Bytes, int> seen;
        std::map<uint16_t, std::set<int>> flow_channels;
        std::vector<int> per_channel(4, 0);
        size_t total = 0;
        qxtest::wait_until([&] {
            for (int n = 0; n < 4; n++) {
                pfring_pkthdr hdr;
                while (pfring_recv(channels[n], &data, 0, &hdr, 0) == 1) {
                    Bytes f(data, data + hdr.caplen);
                    seen[f]++;
                    const uint16_t sport = static_cast<uint16_t>(f[34] << 8 | f[35]);
                    const uint16_t dport = static_cast<uint16_t>(f[36] << 8 | f[37]);
                    flow_channels[sport == 80 ? dport : sport].insert(n);
                    per_channel[n]++;
                    total++;
                }
            }
            return total >= flows.size();
        });
        checks.expect_eq(total, flows.size(), "frames across the four channels");
        for (const Bytes &f : flows)
            checks.expect_eq(seen[f], 1, "each frame once");
        for (const auto &[port, set] : flow_channels)
            checks.expect_eq(set.size(), 1u, "flow of port " + std::to_string(port) + " on one channel");
        for (int n = 0; n < 4; n++)
            checks.expect(per_channel[n] > 0, "channel " + std::to_string(n) + " takes a share");
        for (pfring *c : channels)
            pfring_close(c);
        return checks.status();
    });
}

TEST(QxpfAfPacket, InterfaceFactsAndTheReflector)
{
    qxtest::TempDir dir;
    const Bytes f = tcp_frame(100, 40010);
    write_pcap(dir.file("f.pcap"), {f});
    run_child(veth_setup(1500), [&] {
        ChildChecks checks;
        using namespace qxpf;
        pfring *d0 = pfring_open("d0", 1536, PF_RING_PROMISC | PF_RING_ZC_NOT_REPROGRAM_RSS);
        pfring *q0 = pfring_open("q0", 9000, 0);
        pfring *q1 = pfring_open("q1", 9000, 0);
        if (d0 == nullptr || q0 == nullptr || q1 == nullptr) {
            checks.expect(false, std::string("open: ") + strerror(errno));
            return checks.status();
        }
        pfring_card_settings cs{};
        checks.expect_eq(pfring_get_card_settings(d0, &cs), 0, "card settings");
        checks.expect_eq(cs.max_packet_size, 1518u, "MTU 1500 + 18");
        checks.expect_eq(pfring_get_num_rx_channels(q0), 4, "veth with 4 receive queues");
        checks.expect_eq(pfring_get_num_rx_channels(d0), 1, "veth with 1 receive queue");

        checks.expect(pfring_set_reflector_device(d0, "nosuch1") < 0, "reflector to an unknown device fails");
        checks.expect_eq(pfring_set_reflector_device(d0, "q0"), 0, "reflector q0");
        pfring_set_direction(d0, rx_only_direction);
        pfring_enable_ring(d0);
        pfring_enable_ring(q1);
        checks.expect(replay(dir.file("f.pcap")), "tcpreplay");
        Received got;
        checks.expect(next_frame(d0, &got) && got.bytes == f, "received on d0");
        checks.expect(next_frame(q1, &got) && got.bytes == f, "reflected out of q0, seen on q1");
        pfring_close(d0);
        pfring_close(q0);
        pfring_close(q1);
        return checks.status();
    });
}

TEST(QxpfAfPacket, ZeroCopyQueuesKeepToTheMtuAndOneReceiverPerDevice)
{
    run_child(veth_setup(1500), [&] {
        ChildChecks checks;
        using namespace qxpf;
        pfring_zc_cluster *cluster = pfring_zc_create_cluster(7, 1518, 0, 4, pfring_zc_numa_get_cpu_node(0), nullptr);
        if (cluster == nullptr) {
            checks.expect(false, std::string("cluster: ") + strerror(errno));
            return checks.status();
        }
        checks.expect(pfring_zc_create_cluster(7, 1518, 0, 4, 0, nullptr) == nullptr && errno == EBUSY,
                      "a second cluster of the same id: EBUSY");
        pfring_zc_queue *tx = pfring_zc_open_device(cluster, "zc:d0", tx_only, 0);
        pfring_zc_queue *rx = pfring_zc_open_device(cluster, "zc:c0", rx_only, 0);
        checks.expect(tx != nullptr && rx != nullptr, "open d0 for sending, c0 for receiving");
        checks.expect(pfring_zc_open_device(cluster, "zc:c0", rx_only, 0) == nullptr && errno == EBUSY,
                      "a second receiver on c0: EBUSY");
        checks.expect(pfring_zc_open_device(cluster, "zc:nosuch0", tx_only, 0) == nullptr && errno == ENODEV,
                      "unknown interface: ENODEV");
        if (tx == nullptr || rx == nullptr)
            return checks.status();

        pfring_zc_pkt_buff *out = pfring_zc_get_packet_handle(cluster);
        pfring_zc_pkt_buff *in = pfring_zc_get_packet_handle(cluster);
        struct Case {
            size_t size;
            uint16_t vlan;
            bool sent;
        };
        const Case cases[] = {{1515, 0, false}, {1514, 0, true}, {1519, 10, false}, {1518, 10, true}};
        for (const Case &c : cases) {
            const std::string what = std::to_string(c.size) + (c.vlan ? " tagged" : " untagged");
            const Bytes frame = tcp_frame(c.size, 40020, c.vlan, 3);
            std::memcpy(pfring_zc_pkt_buff_data(out, tx), frame.data(), frame.size());
            out->len = static_cast<uint32_t>(frame.size());
            errno = 0;
            int r = pfring_zc_send_pkt(tx, &out, 1);
            if (!c.sent) {
                checks.expect(r == -1 && errno == EMSGSIZE, what + ": EMSGSIZE");
                continue;
            }
            checks.expect(r >= 0, what + ": sent");
            bool arrived = qxtest::wait_until([&] { return pfring_zc_recv_pkt(rx, &in, 0) > 0; });
            checks.expect(arrived, what + ": received on c0");
            checks.expect(arrived && Bytes(pfring_zc_pkt_buff_data(in, rx), pfring_zc_pkt_buff_data(in, rx) + in->len) ==
                                         frame,
                          what + ": byte-identical");
        }
        pfring_zc_sync_queue(tx, tx_only);

        pfring_zc_pkt_buff *third = pfring_zc_get_packet_handle(cluster);
        pfring_zc_pkt_buff *fourth = pfring_zc_get_packet_handle(cluster);
        checks.expect(third != nullptr && fourth != nullptr, "four buffers in the cluster");
        checks.expect(pfring_zc_get_packet_handle(cluster) == nullptr, "a fifth: none left");
        pfring_zc_release_packet_handle(cluster, fourth);
        checks.expect(pfring_zc_get_packet_handle(cluster) == fourth, "a released buffer is handed out again");

        bool slept = false;
        int r = broken_receive([&] { return pfring_zc_recv_pkt(rx, &in, 1); },
                               [&] { pfring_zc_queue_breakloop(rx); }, &slept);
        checks.expect(slept, "the receive blocked");
        checks.expect_eq(r, 0, "a broken blocking receive returns 0");

        pfring_zc_destroy_cluster(cluster);
        pfring_zc_cluster *again = pfring_zc_create_cluster(7, 1518, 0, 4, 0, nullptr);
        checks.expect(again != nullptr, "the id is free again after destroy");
        if (again != nullptr) {
            checks.expect(pfring_zc_open_device(again, "zc:c0", rx_only, 0) != nullptr, "c0 receives again");
            pfring_zc_destroy_cluster(again);
        }
        return checks.status();
    });
}

}  // namespace
