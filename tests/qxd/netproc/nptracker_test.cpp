// Tracker wrappers loaded from policy generations: the enabled protocols and switches of the
// definition file P go into each tracker, a reload exchanges them whole while a worker
// classifies, a generation without pattern record leaves a tracker as it was, and detection
// rows follow creation and loading.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "patterns.h"
#include "pde.h"
#include "tracker_replay.h"

namespace {

using namespace trackertest;
using fr::kAck;
using fr::kPsh;
using qxtest::PdeRowsKept;
using qxtest::TrackerPolicy;
using qxtest::WrapperPtr;


std::vector<int> rows_on()
{
    std::vector<int> on;
    for (int row = 1; row <= 47; ++row)
        if (pde_info[row].full_name != nullptr && !pde_info[row].disabled.load())
            on.push_back(row);
    return on;
}


const char kRowsF12[] =
    R"([["http", "tcp"], ["ssl.misc", "tcp"], ["x.misc", "sctp"], ["crlf.misc", "tcp"], ["connect.misc", "tcp"]])";

TEST(NpTrackerLoad, EnabledProtocolsAndSwitchesGoIntoTheTracker)
{
    TrackerPolicy p;
    ASSERT_TRUE(p.start());
    const std::string built = p.load(kRowsF12);
    ASSERT_NE(p.record(), nullptr) << built;
    const size_t loaded = built.find("Loaded 4 of 5 protocol patterns\n");
    EXPECT_NE(loaded, std::string::npos) << built;
    WrapperPtr w(nptracker_init(8192, 1024, 4096, 0));
    ASSERT_TRUE(w);
    std::string log;
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(nptracker_nppatterns_load(p.policy(), w.get()), 0);
        log = err.text();
    }
    EXPECT_NE(log.find("can't convert protocol type(sctp)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("patterns have been successfully loaded\n"), std::string::npos) << log;

    std::vector<std::string> tcp;
    std::vector<unsigned> ids;
    list_head *head = &w->tracker->patterns.pattern_tcp;
    for (list_head *at = head->next; at != head; at = at->next) {
        tcp.push_back(qx_list_entry(at, pattern, list)->name);
        ids.push_back(qx_list_entry(at, pattern, list)->id);
    }
    ASSERT_EQ(tcp.size(), 3u);
    EXPECT_EQ(tcp[0], "http");
    EXPECT_LT(ids[1], ids[2]) << "then by ascending id";
    EXPECT_TRUE(list_empty(&w->tracker->patterns.pattern_udp));
    EXPECT_EQ(w->tracker->patterns.connect_enabled, 1);
    EXPECT_EQ(w->tracker->patterns.dns_enabled, 0);

    const Conn conn{.sport = 7000};
    const Answer crlf = qxtest::replay(w.get(), conn.c(kPsh | kAck, "AB\r\nCD"));
    EXPECT_EQ(crlf.result, TRACKER_POLICY);
    EXPECT_EQ(crlf.name, "crlf.misc");
    const Conn web;
    const Answer get = qxtest::replay(w.get(), web.c(kPsh | kAck, kGetA));
    EXPECT_EQ(get.name, "http");
    EXPECT_EQ(get.url, "http://h/a");
}

TEST(NpTrackerLoad, AGenerationWithoutRecordKeepsTheLoadedPatterns)
{
    TrackerPolicy p;
    ASSERT_TRUE(p.start());
    WrapperPtr w(nptracker_init(8192, 1024, 4096, 0));
    ASSERT_TRUE(w);
    const char failed[] = ": failed to load patterns, no configuration loaded.\n";
    auto load = [&](int (*fn)(QuorvexPolicy *, nptracker_thread_data *), std::string *log) {
        qxtest::StderrCapture err;
        const int rc = fn(p.policy(), w.get());
        *log = err.text();
        return rc;
    };
    std::string log = p.load("");
    ASSERT_EQ(p.record(), nullptr) << log;
    EXPECT_EQ(load(nptracker_nppatterns_load, &log), 1);
    EXPECT_NE(log.find(failed), std::string::npos) << log;
    const Conn first{.cport = 41000};
    EXPECT_EQ(qxtest::replay(w.get(), first.c(kPsh | kAck, kGetA)).result, TRACKER_ALLOW) << "no patterns";

    p.load(R"([["http", "tcp"], ["dns.misc", "udp"]])");
    ASSERT_NE(p.record(), nullptr);
    EXPECT_EQ(load(nptracker_nppatterns_reload, &log), 0) << log;
    const Conn second{.cport = 41001};
    EXPECT_EQ(qxtest::replay(w.get(), second.c(kPsh | kAck, kGetA)).url, "http://h/a");

    p.load("");
    ASSERT_EQ(p.record(), nullptr);
    EXPECT_EQ(load(nptracker_nppatterns_reload, &log), 1);
    EXPECT_NE(log.find(failed), std::string::npos) << log;
    const Conn third{.cport = 41002};
    EXPECT_EQ(qxtest::replay(w.get(), third.c(kPsh | kAck, kGetA)).url, "http://h/a") << "patterns kept";
    EXPECT_EQ(w->tracker->patterns.dns_enabled, 1) << "switches kept";
}

TEST(NpTrackerLoad, DetectionRowsFollowCreationAndLoading)
{
    PdeRowsKept kept;
    TrackerPolicy p;
    ASSERT_TRUE(p.start());
    p.load(R"([["ssl.misc", "tcp"], ["qq.im", "udp"], ["dns.misc", "udp"]])");
    ASSERT_NE(p.record(), nullptr);
    const std::vector<int> loaded = {QX_PDE_ID_HTTP, QX_PDE_ID_SSL, QX_PDE_ID_QQ, QX_PDE_ID_DNS};
    WrapperPtr a(nptracker_init(8192, 1024, 4096, TRACKER_USE_PDE));
    ASSERT_TRUE(a);
    EXPECT_EQ(nptracker_nppatterns_load(p.policy(), a.get()), 0);
    EXPECT_EQ(rows_on(), loaded);
    WrapperPtr b(nptracker_init(8192, 1024, 4096, TRACKER_USE_PDE));
    ASSERT_TRUE(b);
    EXPECT_EQ(rows_on(), std::vector<int>{QX_PDE_ID_HTTP}) << "creation switches the rows off";
    EXPECT_EQ(nptracker_nppatterns_load(p.policy(), b.get()), 0);
    EXPECT_EQ(rows_on(), loaded);

    p.load(R"([["http", "tcp"]])");
    EXPECT_EQ(nptracker_nppatterns_reload(p.policy(), a.get()), 0);
    EXPECT_EQ(nptracker_nppatterns_reload(p.policy(), b.get()), 0);
    EXPECT_EQ(rows_on(), (std::vector<int>{QX_PDE_ID_HTTP, QX_PDE_ID_SSL, QX_PDE_ID_QQ}))
        << "loading switches no row off but DNS";
}

TEST(NpTrackerLoad, ThreadReloadsWhileAWorkerClassifies)
{
    TrackerPolicy p;
    ASSERT_TRUE(p.start());
    p.load(R"([["http", "tcp"], ["ssl.misc", "tcp"], ["rtsp.media", "tcp"], ["bittorrent.p2p", "tcp"]])");
    ASSERT_NE(p.record(), nullptr);
    WrapperPtr w(nptracker_init(8192, 1024, 4096, TRACKER_POLICY_INPROGRESS_MARK));
    ASSERT_TRUE(w);
    ASSERT_EQ(nptracker_nppatterns_load(p.policy(), w.get()), 0);

    std::atomic<bool> done{false};
    std::atomic<int> requests{0};
    std::atomic<int> misses{0};
    std::atomic<uint16_t> reported_port{0};
    std::thread worker([&] {
        for (uint16_t port = 1024; !done.load(); port = port == 60000 ? 1024 : port + 1) {
            const Conn conn{.cport = port};
            const Answer a = qxtest::replay(w.get(), conn.c(kPsh | kAck, kGetA));
            requests++;
            if (a.result != TRACKER_POLICY || a.name != "http")
                misses++;
            reported_port.store(port);
        }
    });
    std::thread verdicts([&] {
        while (!done.load()) {
            const Conn conn{.cport = reported_port.load()};
            const Bytes ack = conn.c(kAck);
            pcap_pkthdr header{};
            header.caplen = header.len = static_cast<bpf_u_int32>(ack.size());
            nptracker_policy(w.get(), &header, ack.data(), 0);
        }
    });
    {
        qxtest::StderrCapture quiet;
        for (int i = 0; i < 1000; ++i)
            nptracker_nppatterns_reload(p.policy(), w.get());
    }
    done.store(true);
    worker.join();
    verdicts.join();
    EXPECT_GT(requests.load(), 0);
    EXPECT_EQ(misses.load(), 0) << "of " << requests.load() << " requests";
}

}  // namespace
