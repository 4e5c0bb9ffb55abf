// Zero-copy transmit queues over the scripted ring backend: one queue per device shared by its
// users with the cluster freed by the last, the size check, devices that do not open, and sends
// the queue keeps refusing, which are given up and counted instead of holding the sender.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "npheartbeat.h"
#include "npzsend.h"
#include "qxpf_fake.h"
#include "qxtest.h"

namespace {

using Fake = qxtest::QxpfFake;

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(NpzsendQueues, UsersOfOneDeviceShareItsQueueAndTheLastFreesIt)
{
    Fake fake;
    fake.add_interface("d0");
    fake.add_interface("m0", 1, 9000);
    npzsend *a = npzsend_init("zc:d0");
    ASSERT_NE(a, nullptr);
    npzsend *b = npzsend_init("zc:d0");
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->ref_count, 2);
    npzsend *m = npzsend_init("zc:m0");
    ASSERT_NE(m, nullptr);
    EXPECT_GE(a->cluster_id, NPZSEND_FIRST_CLUSTER_ID);
    EXPECT_EQ(m->cluster_id, a->cluster_id + 1);
    EXPECT_EQ(a->max_pkt_len, 1518);
    EXPECT_EQ(m->max_pkt_len, 9018);

    std::vector<Fake::Cluster> clusters = fake.clusters();
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].id, static_cast<uint32_t>(a->cluster_id));
    EXPECT_EQ(clusters[0].buffer_len, 1518u);
    EXPECT_EQ(clusters[0].num_buffers, 32770u + 256u);
    EXPECT_EQ(clusters[0].handles_out, 256);
    EXPECT_EQ(fake.queue("d0", qxpf::tx_only).mode, qxpf::tx_only);

    npzsend_terminate(b);
    EXPECT_FALSE(fake.clusters()[0].destroyed);
    npzsend_terminate(a);
    npzsend_terminate(m);
    for (const Fake::Cluster &c : fake.clusters()) {
        EXPECT_TRUE(c.destroyed) << c.id;
        EXPECT_EQ(c.handles_out_at_destroy, 0) << c.id;
    }
    EXPECT_EQ(fake.open_queues(), 0);
    // A device used again after its last user left gets a fresh queue.
    npzsend *again = npzsend_init("zc:d0");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ref_count, 1);
    npzsend_terminate(again);
}

TEST(NpzsendQueues, OversizedFramesAndAbsentQueuesAreNotSent)
{
    Fake fake;
    fake.add_interface("d0");
    npzsend *q = npzsend_init("zc:d0");
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> frame(1600, 0x5a);
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(npzsend_send(q, frame.data(), 1600), -1);
        EXPECT_NE(err.text().find("npheartbeat_send: packet to large packet 1600 max size 1518\n"), std::string::npos)
            << err.text();
    }
    EXPECT_EQ(npzsend_send(nullptr, frame.data(), 60), -1);
    EXPECT_EQ(npzsend_send(q, frame.data(), 1514), 0);
    std::vector<Fake::Send> sent = fake.sends("d0");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(frame.begin(), frame.begin() + 1514));
    EXPECT_EQ(sent[0].flush, 1);
    npzsend_terminate(q);
}

TEST(NpzsendQueues, DevicesThatDoNotOpenFailTheMirror)
{
    Fake fake;
    configuration *conf = config_configuration_create();
    config_configuration_add_line(conf, "networkprocessor[np1]->npzsend_device zc:nosuch");
    npzsend *q = nullptr;
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(npzsend_create("networkprocessor[np1]", conf, &q), 1);
        EXPECT_NE(err.text().find("pfring_zc_open_device error [No such device] Please check that zc:nosuch is up and "
                                  "not already used\n"),
                  std::string::npos)
            << err.text();
    }
    EXPECT_EQ(q, nullptr);
    config_configuration_free(conf);
    // What was made for the failed queue went back.
    ASSERT_EQ(fake.clusters().size(), 1u);
    EXPECT_TRUE(fake.clusters()[0].destroyed);
    EXPECT_EQ(fake.clusters()[0].handles_out_at_destroy, 0);

    fake.add_interface("d1");
    fake.fail_next_cluster(EBUSY);
    qxtest::StderrCapture err;
    EXPECT_EQ(npzsend_init("zc:d1"), nullptr);
    EXPECT_NE(err.text().find("npheartbeat: pfring_zc_create_cluster error [Device or resource busy] Please check "
                              "your hugetlb configuration\n"),
              std::string::npos)
        << err.text();
}

// A queue that keeps answering "try again" would hold the capture thread that mirrors inline:
// the send is given up after a bounded number of tries and counted, and said once a second.
TEST(NpzsendQueues, RefusedSendsAreGivenUpAfterBoundedTries)
{
    Fake fake;
    fake.add_interface("d0");
    npzsend *q = npzsend_init("zc:d0");
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> frame(60, 1);
    struct Case {
        int err;
        int failures;
        int rc;
        int attempts;  // sends tried for this frame
        int given_up;
    } cases[] = {
        {EAGAIN, NPZSEND_SEND_TRIES - 1, 0, NPZSEND_SEND_TRIES, 0},
        {ENOBUFS, NPZSEND_SEND_TRIES, -1, NPZSEND_SEND_TRIES, 1},
        {EMSGSIZE, 1, -1, 1, 1},  // never sendable: not tried again
        {EAGAIN, NPZSEND_SEND_TRIES + 50, -1, NPZSEND_SEND_TRIES, 1},
    };
    qxtest::StderrCapture err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failures);
        fake.push_send_failure("d0", c.err, c.failures);
        int before = fake.queue("d0", qxpf::tx_only).send_attempts;
        uint64_t given_up = npzsend_stats.given_up.load();
        EXPECT_EQ(npzsend_send(q, frame.data(), 60), c.rc);
        EXPECT_EQ(fake.queue("d0", qxpf::tx_only).send_attempts - before, c.attempts);
        EXPECT_EQ(npzsend_stats.given_up.load() - given_up, static_cast<uint64_t>(c.given_up));
    }
    // The next frame meets the 50 refusals left over and still goes out.
    EXPECT_EQ(npzsend_send(q, frame.data(), 60), 0);
    std::string log = err.text();
    size_t messages = count_of(log, "npzsend: gave up sending a packet of 60 bytes on zc:d0");
    // Three give-ups within a fraction of a second: one message, two when a second turned over.
    EXPECT_GE(messages, 1u) << log;
    EXPECT_LE(messages, 2u) << log;
    npzsend_terminate(q);
}

// Every send goes through the queue's one buffer: users sending at once each get their whole
// frame out, never a mix of two.
TEST(NpzsendQueues, UsersSendingFromTwoThreadsSendWholeFrames)
{
    Fake fake;
    fake.add_interface("d0");
    npzsend *first = npzsend_init("zc:d0");
    ASSERT_NE(first, nullptr);
    constexpr int kEach = 300;
    std::vector<std::thread> users;
    for (uint8_t fill : {uint8_t{0x11}, uint8_t{0x22}}) {
        users.emplace_back([fill] {
            // The second user joins while the first may already be sending.
            npzsend *q = npzsend_init("zc:d0");
            std::vector<uint8_t> frame(200, fill);
            for (int i = 0; i < kEach; i++)
                npzsend_send(q, frame.data(), static_cast<int>(frame.size()));
            npzsend_terminate(q);
        });
    }
    for (auto &t : users)
        t.join();
    std::vector<Fake::Send> sent = fake.sends("d0");
    EXPECT_EQ(sent.size(), 2u * kEach);
    for (const Fake::Send &s : sent)
        EXPECT_TRUE(s.bytes == std::vector<uint8_t>(200, 0x11) || s.bytes == std::vector<uint8_t>(200, 0x22));
    npzsend_terminate(first);
}

}  // namespace
