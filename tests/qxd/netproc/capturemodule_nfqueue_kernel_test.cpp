// Netfilter-queue plug-in on a real kernel queue in the test's own network namespace: loopback
// datagrams to port 9999 are queued (iptables -j NFQUEUE), the plug-in receives them through
// libnetfilter_queue, and a stand-in network processor decides each by its first byte. What the
// kernel reports of the queue, accept and drop verdicts, and a datagram larger than the receive
// buffer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capturemodule.h"
#include "capturemodule_nfqueue.h"
#include "config.h"
#include "netns.h"
#include "nfqueue_proc.h"
#include "networkprocessor.h"
#include "qxtest.h"

namespace {

// Decides inline by the frame's first UDP payload byte: 'd' drops, anything else is accepted.
int decide(networkprocessor *, int, const unsigned char *frame, int len, packet_callback cb, void *ctx)
{
    // Ethernet, IPv4 without options and UDP headers: 14 + 20 + 8 = 42. For "d1" the frame is 44
    // bytes long and 'd' lies at index 42; an empty datagram is 42 bytes long, fails the length
    // test and is accepted.
    const int at = 14 + 20 + 8;
    // The verdict is given before the return, on the capture thread itself, so QUEUED here never
    // leaves a packet pending.
    cb(ctx, len > at && frame[at] == 'd' ? 2 : 1, frame, len);
    return NETWORKPROCESSOR_QUEUED;
}

// Port 0 skips the bind, and the kernel picks a source port at the first send. Returns -1 on
// failure; otherwise the caller closes the descriptor.
int udp_socket(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && port && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True only says that the kernel took the datagram. The verdict comes later, so "d1" must return
// true here as well.
bool send_to(int fd, const std::string &data, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
           static_cast<ssize_t>(data.size());
}

// The next datagram within the usual event wait; "" when none came.
std::string receive(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, qxtest::kEventWait * 1000) != 1)
        return "";
    // Larger than any UDP payload over IPv4 (65507 bytes), so recv never cuts a datagram and the
    // size check on the oversized one can be trusted.
    std::string buf(70000, '\0');
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    return n < 0 ? "" : buf.substr(0, static_cast<size_t>(n));
}

}  // namespace

TEST(NfqueueKernel, QueuedDatagramsGetTheirVerdictsAndOversizedOnesFailOpen)
{
    // Only OUTPUT is matched, so a loopback datagram is queued once, not again on its way in.
    const std::vector<std::string> setup = {"iptables -A OUTPUT -o lo -p udp --dport 9999 -j NFQUEUE --queue-num 0"};
    // The lambda's return value comes back as r.status: 77 asks for a skip, anything else but 0 is
    // a failed check.
    auto r = qxtest::run_in_netns(setup, [] {
        qxtest::ChildChecks checks;
        // The real library's table with one entry replaced: all queue traffic still goes through
        // the kernel, only the decision is local.
        capturemodule_nfqueue_calls calls = capturemodule_nfqueue_library_calls;
        calls.process_packet = decide;
        capturemodule_nfqueue_set_calls(&calls);
        configuration *conf = config_configuration_create();
        qxtest::StderrCapture err;
        auto *cfg = static_cast<capturemodule_nfqueue_config *>(
            capturemodule_nfqueue_config_initialize("k", conf, nullptr));
        config_configuration_free(conf);
        if (cfg == nullptr) {
            fprintf(stderr, "no queue: %s\n", err.text().c_str());
            return 77;  // no netfilter queue here
        }
        const std::vector<unsigned long> opened = qxtest::nfqueue_line(0);
        checks.expect(opened.size() >= 8, "the kernel lists queue 0");
        if (opened.size() >= 8) {
            checks.expect_eq(opened[3], 2ul, "copy_mode");
            // The copy range is limited to 65535 - 4: a netlink attribute's 16-bit length also
            // counts its own 4-byte header.
            checks.expect_eq(opened[4], 65531ul, "copy_range");
        }
        std::atomic<int> running{1};
        std::thread loop([&] { capturemodule_nfqueue_capture_run(nullptr, cfg, &running); });
        // The receiver is bound before the first send, so accepted datagrams wait in its socket
        // until they are read.
        const int rx = udp_socket(9999), tx = udp_socket(0);
        checks.expect(rx >= 0 && tx >= 0, "sockets");
        int big = 1 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        // The counter is global, so only its growth from here on is compared.
        const uint64_t drops = cmstats.drops.load();
        // 9000 bytes of payload, 9028 with the IP and UDP headers, against 8178 bytes of receive
        // room.
        const std::string oversized = "o" + std::string(8999, 'x');
        // The order matters: the kernel numbers packets from 1, which makes the oversized one id
        // 4, the id expected in the log below.
        checks.expect(send_to(tx, "a1", 9999) && send_to(tx, "d1", 9999) && send_to(tx, "a2", 9999) &&
                          send_to(tx, oversized, 9999),
                      "send");
        checks.expect_eq(receive(rx), std::string("a1"), "accepted");
        // Had "d1" been accepted, it would have been read here, ahead of "a2".
        checks.expect_eq(receive(rx), std::string("a2"), "the dropped one never arrives");
        checks.expect_eq(receive(rx).size(), oversized.size(), "the oversized datagram, whole");
        // A drop decided by the processor is not a capture drop, so "d1" adds nothing.
        checks.expect_eq(cmstats.drops.load() - drops, 1ul, "one capture drop: the oversized datagram");
        const std::vector<unsigned long> after = qxtest::nfqueue_line(0);
        if (after.size() >= 8) {
            // Nothing still waits for a verdict, and four packets were numbered.
            checks.expect_eq(after[2], 0ul, "queue_total");
            checks.expect_eq(after[5], 0ul, "queue_dropped");
            checks.expect_eq(after[6], 0ul, "user_dropped");
            checks.expect_eq(after[7], 4ul, "id_sequence");
        }
        // The loop uses cfg and the flag, so it is joined before the instance is terminated; the
        // call table is reset only after that.
        running.store(0);
        loop.join();
        capturemodule_nfqueue_config_terminate(cfg);
        capturemodule_nfqueue_set_calls(nullptr);
        checks.expect(qxtest::nfqueue_line(0).empty(), "queue 0 is gone");
        const std::string log = err.text();
        checks.expect(log.find("capturemodule_nfqueue: packet id 4 larger than the receive buffer (8178 bytes), "
                               "verdict ALLOW\n") != std::string::npos,
                      "the oversized line: " + log);
        checks.expect(log.find("Error setting packet verdict") == std::string::npos, "no verdict error: " + log);
        close(rx);
        close(tx);
        return checks.status();
    });
    if (r.unavailable() || (r.ran() && r.status == 77))
        GTEST_SKIP() << "no netfilter queue in a namespace here: " << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}
