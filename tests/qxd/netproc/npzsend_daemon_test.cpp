// Zero-copy queues in the real qxd, in a namespace of its own: an inline network processor
// mirrors every replayed frame to a "zc:" device, and heartbeat answers of a "zc:" heartbeat
// device leave through that device's queue. The frames are read off the far end of each veth.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "frames.h"
#include "netns.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

namespace fr = qxtest::frames;

const std::vector<std::string> kSetup = {
    "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
    "sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
    "ip link add d0 type veth peer name t0",
    "ip link add m0 type veth peer name m1",
    "ip link set d0 up",
    "ip link set t0 up",
    "ip link set m0 up",
    "ip link set m1 up",
};

// Every frame that arrives on one interface, from the moment it is made.
class FrameTap {
public:
    explicit FrameTap(const char *interface)
    {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ < 0)
            return;
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = static_cast<int>(if_nametoindex(interface));
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FrameTap()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Reads until done(frames) holds or the event wait ends; the frames read so far.
    std::vector<fr::Bytes> until(const std::function<bool(const std::vector<fr::Bytes> &)> &done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qxtest::kEventWait);
        while (!done(frames_) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            unsigned char buf[9100];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0)
                frames_.emplace_back(buf, buf + n);
        }
        return frames_;
    }
    // Adds what has arrived already, without waiting (after the sender has ended); every frame.
    std::vector<fr::Bytes> drain()
    {
        unsigned char buf[9100];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            frames_.emplace_back(buf, buf + n);
        }
        return frames_;
    }

private:
    int fd_ = -1;
    std::vector<fr::Bytes> frames_;
};

std::string np_lines(const std::string &extra, const std::string &pcap, const std::string &loop)
{
    const std::string n = "networkprocessor[np1]->", c = "capturemodule[cm1]->";
    return "networkprocessor np1\n" + n + "policy_enabled 0\n" + extra + "capturemodule cm1\n" + c +
           "type pcapfile\n" + c + "networkprocessor np1\n" + c + "filename " + fr::pcap_path(pcap) + "\n" + c +
           "loop " + loop + "\n";
}

int be16(const fr::Bytes &f, size_t at) { return f[at] << 8 | f[at + 1]; }

size_t count_of(const std::vector<fr::Bytes> &frames, const fr::Bytes &f)
{
    size_t n = 0;
    for (const fr::Bytes &x : frames)
        n += x == f;
    return n;
}

#define RUN_IN_ZC_NETNS(...)                                   \
    do {                                                       \
        if (!qxtest::file_exists(qxtest::qxd_program()))       \
            GTEST_SKIP() << "qxd is not built";                \
        auto r = qxtest::run_in_netns(kSetup, __VA_ARGS__);    \
        if (r.unavailable())                                   \
            GTEST_SKIP() << r.message;                         \
        ASSERT_TRUE(r.ran()) << r.message;                     \
        EXPECT_EQ(r.status, 0);                                \
    } while (0)

TEST(NpzsendDaemon, InlineMirrorCopiesEveryReplayedFrame)
{
    RUN_IN_ZC_NETNS([] {
        qxtest::ChildChecks checks;
        FrameTap m1("m1");
        checks.expect(m1.ok(), "packet socket on m1");
        const std::vector<fr::Bytes> g = fr::read_pcap(fr::pcap_path("deny_get.pcap"));
        checks.expect_eq(g.size(), 1u, "frames of deny_get.pcap");
        if (!m1.ok() || g.size() != 1)
            return checks.status();
        qxtest::DaemonRoot root;
        root.write_conf(np_lines("networkprocessor[np1]->inline 1\nnetworkprocessor[np1]->npzsend_device zc:m0\n",
                                 "deny_get.pcap", "3"));
        qxtest::Process proc;
        checks.expect(proc.start(qxtest::qxd_foreground(root)), "qxd starts");
        checks.expect(qxtest::wait_for_text(root.log("message"), "npzsend configured with device zc:m0\n"),
                      "mirror line " + root.collect());
        m1.until([&](const std::vector<fr::Bytes> &f) { return count_of(f, g[0]) >= 3; });
        checks.expect_eq(qxtest::describe_status(proc.stop()), std::string("exit 0"), "stop " + root.collect());
        const std::vector<fr::Bytes> seen = m1.drain();
        checks.expect_eq(count_of(seen, g[0]), 3u, "copies of G on m1");
        checks.expect_eq(seen.size(), 3u, "frames on m1");
        return checks.status();
    });
}

// The answers of hb.pcap: the untagged ARP request and the echo with 56 data bytes; the short
// echo and the tagged request stay unanswered.
TEST(NpzsendDaemon, HeartbeatAnswersLeaveThroughTheQueue)
{
    RUN_IN_ZC_NETNS([] {
        qxtest::ChildChecks checks;
        FrameTap t0("t0");
        checks.expect(t0.ok(), "packet socket on t0");
        if (!t0.ok())
            return checks.status();
        const std::string h = "networkprocessor[np1]->npheartbeat_";
        qxtest::DaemonRoot root;
        root.write_conf(np_lines(h + "device zc:d0\n" + h + "my_mac 02:00:00:00:00:99\n" + h + "my_ip 192.0.2.99\n",
                                 "hb.pcap", "1"));
        qxtest::Process proc;
        checks.expect(proc.start(qxtest::qxd_foreground(root)), "qxd starts");
        auto is = [](const fr::Bytes &f, uint16_t type, size_t at, uint8_t value) {
            return f.size() > at && be16(f, 12) == type && f[at] == value;
        };
        auto arp_reply = [&](const fr::Bytes &f) { return is(f, 0x0806, 21, 2); };
        auto echo_reply = [&](const fr::Bytes &f) { return is(f, 0x0800, 34, 0); };
        t0.until([&](const std::vector<fr::Bytes> &fs) {
            bool arp = false, echo = false;
            for (const fr::Bytes &f : fs) {
                arp = arp || arp_reply(f);
                echo = echo || echo_reply(f);
            }
            return arp && echo;
        });
        // Whatever was still on its way is in when qxd has ended.
        checks.expect_eq(qxtest::describe_status(proc.stop()), std::string("exit 0"), "stop " + root.collect());
        const std::vector<fr::Bytes> seen = t0.drain();
        size_t arps = 0, echoes = 0;
        for (const fr::Bytes &f : seen) {
            arps += arp_reply(f);
            echoes += echo_reply(f);
            if (echo_reply(f)) {
                checks.expect_eq(f.size(), 14u + 20u + 8u + 56u, "echo reply length");
                checks.expect_eq(be16(f, 18), 0, "first reply's ip.id");
            }
        }
        checks.expect_eq(arps, 1u, "ARP replies");
        checks.expect_eq(echoes, 1u, "echo replies");
        checks.expect(qxtest::file_contains(root.log("message"), "npheartbeat setup with device zc:d0, mac "
                                                                 "02:00:00:00:00:99, ip 192.0.2.99 and vlan -1\n"),
                      "setup line " + root.collect());
        return checks.status();
    });
}

// A mirror device that does not open fails its network processor and the load.
TEST(NpzsendDaemon, MirrorThatDoesNotOpenFailsTheStart)
{
    RUN_IN_ZC_NETNS([] {
        qxtest::ChildChecks checks;
        qxtest::DaemonRoot root;
        root.write_conf("networkprocessor np1\nnetworkprocessor[np1]->policy_enabled 0\n"
                        "networkprocessor[np1]->inline 1\nnetworkprocessor[np1]->npzsend_device zc:nosuch\n");
        qxtest::RunResult run = qxtest::self_test_qxd(root);
        checks.expect_eq(run.ended ? run.exit_code() : -1, 1, "start-up check " + root.collect());
        const std::string errors = qxtest::read_file(root.log("error"));
        size_t at = 0;
        for (const char *line :
             {"pfring_zc_open_device error [No such device] Please check that zc:nosuch is up and not already used\n",
              "Network processor np1 could not init npzsend configuration\n",
              "Module 'networkprocessor' failed to initialize see log for error\n"}) {
            const size_t found = errors.find(line, at);
            checks.expect(found != std::string::npos, std::string(line) + errors);
            if (found != std::string::npos)
                at = found;
        }
        return checks.status();
    });
}

}  // namespace
