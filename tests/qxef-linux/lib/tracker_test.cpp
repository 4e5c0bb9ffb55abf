// The flow tracker frame by frame: pattern-mode reports (HTTP, server names, DNS, connections,
// unknown flows), the policy-in-progress mark, bandwidth events, detection mode with the stand-in
// machines, and frames cut short or malformed.
#include "tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow_fixture.h"
#include "stats.h"
#include "tracker_frames.h"

namespace {

using namespace trackertest;
using fr::kAck;
using fr::kFin;
using fr::kPsh;
using fr::kRst;
using fr::kSyn;

// One frame and what the tracker must answer; an empty url means no report.
struct Step {
    const char *what;
    Bytes frame;
    flow_tracker_result result;
    std::string name;
    std::string url;
};

void run(qx_flow_tracker *t, const std::vector<Step> &steps, const std::string &label = "")
{
    for (const Step &s : steps) {
        const Answer a = feed(t, s.frame);
        EXPECT_EQ(a.result, s.result) << label << s.what;
        EXPECT_EQ(a.url, s.url) << label << s.what;
        if (!s.url.empty()) {
            EXPECT_EQ(a.name, s.name) << label << s.what;
        }
    }
}

qx_info *find(qx_flow_tracker *t, const Bytes &frame, qx_hash_item **entry)
{
    network_headers hdrs{};
    EXPECT_EQ(protocol_parse_network_headers(frame.data(), static_cast<uint32_t>(frame.size()), &hdrs, 0), 0);
    qx_conntrack_tuple key;
    EXPECT_EQ(flow_create_tuple(&key, &hdrs), 0);
    *entry = hash_find(&t->hash, &key);
    return *entry != nullptr ? flowtest::record(*entry) : nullptr;
}

// The flow's status bits, or -1 when the table has no entry for it.
long status_of(qx_flow_tracker *t, const Bytes &frame)
{
    qx_hash_item *entry = nullptr;
    qx_info *record = find(t, frame, &entry);
    if (record == nullptr)
        return -1;
    const long status = record->status;
    hash_entry_put(entry);
    return status;
}

TEST(FlowTracker, HttpRequestsOfOneConnectionAreEachReported)
{
    for (const Conn &conn : {Conn{}, Conn{.vlan = 10}, Conn{"2001:db8::1", "2001:db8::7", kClientPort, 80, true}}) {
        TrackerPtr t = make_tracker(0);
        ASSERT_TRUE(t);
        add_sample_patterns(t.get());
        const std::string label = conn.v6 ? "IPv6: " : conn.vlan ? "VLAN: " : "IPv4: ";
        run(t.get(),
            {
                {"SYN", conn.c(kSyn), TRACKER_ALLOW, "", ""},
                {"SYN-ACK", conn.s(kSyn | kAck), TRACKER_ALLOW, "", ""},
                {"ACK", conn.c(kAck), TRACKER_ALLOW, "", ""},
            },
            label);
        EXPECT_EQ(status_of(t.get(), conn.c(kAck)), -1) << label << "empty packets leave the table alone";
        const Answer a = feed(t.get(), conn.c(kPsh | kAck, kGetA));
        EXPECT_EQ(a.result, TRACKER_POLICY) << label;
        EXPECT_EQ(a.name, "http") << label;
        EXPECT_EQ(a.url, "http://h/a") << label;
        EXPECT_EQ(a.method, 1) << label;
        EXPECT_EQ(a.agent, "Moz 5") << label;
        run(t.get(),
            {
                {"response", conn.s(kPsh | kAck, kOk), TRACKER_ALLOW, "", ""},
                {"second request", conn.c(kPsh | kAck, kGetB), TRACKER_POLICY, "http", "http://h/b"},
            },
            label);
    }
}

TEST(FlowTracker, VlansKeepEqualAddressesApart)
{
    TrackerPtr t = make_tracker(0);
    add_sample_patterns(t.get());
    const Conn ten{.vlan = 10};
    const Conn twenty{.vlan = 20};
    EXPECT_EQ(feed(t.get(), ten.c(kPsh | kAck, kGetA)).url, "http://h/a");
    EXPECT_EQ(feed(t.get(), twenty.c(kPsh | kAck, kGetA)).url, "http://h/a");
    EXPECT_EQ(t->hash.hash_entry_count, 2u);
}

TEST(FlowTracker, TlsServerNamesAndNamelessHellos)
{
    struct Case {
        const char *what;
        uint32_t flags;
        uint16_t port;
        std::string server_name;
        std::string name;
        std::string url;
    } cases[] = {
        {"named to 443", 0, 443, "s", "https", "https://s"},
        {"named to 8443", 0, 8443, "s", "https", "https://s:8443"},
        {"nameless, mangling", TRACKER_HTTPS_MANGLING, 443, "", "https", "https://192.0.2.7:443/"},
        {"nameless, no mangling", 0, 443, "", "ssl.misc", "ssl://192.0.2.7:443/"},
    };
    for (const Case &c : cases) {
        TrackerPtr t = make_tracker(c.flags);
        add_sample_patterns(t.get());
        const Conn conn{.sport = c.port};
        const Answer a = feed(t.get(), conn.c(kPsh | kAck, fr::tls_client_hello(c.server_name)));
        EXPECT_EQ(a.result, TRACKER_POLICY) << c.what;
        EXPECT_EQ(a.name, c.name) << c.what;
        EXPECT_EQ(a.url, c.url) << c.what;
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "more")).result, TRACKER_ALLOW) << c.what << ": classified";
    }
}

TEST(FlowTracker, EveryDnsMessageOfAResolverIsReported)
{
    TrackerPtr t = make_tracker(0);
    add_sample_patterns(t.get());
    flow_tracker_pattern_add_flag(t.get(), PROTO_FLAG_DNS, 1);
    const Conn conn{.sport = 53};
    const Bytes query = conn.cu(fr::dns_message("a.example.com"));
    run(t.get(), {
                     {"query", query, TRACKER_POLICY, "dns", "dns://a.example.com/"},
                     {"response", conn.su(fr::dns_message("a.example.com", {{"192.0.2.1", 300}})), TRACKER_POLICY,
                      "dns", "dns://a.example.com/?a=192.0.2.1:300"},
                 });
    // More than the 16 packets a flow may take: each query still reaches policy.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(feed(t.get(), query).url, "dns://a.example.com/") << "query " << i;

    flow_tracker_pattern_add_flag(t.get(), PROTO_FLAG_DNS, 0);
    const Answer off = feed(t.get(), conn.cu(fr::dns_message("b.example.com")));
    EXPECT_EQ(off.result, TRACKER_ALLOW);
    EXPECT_FALSE(off.has_url);
}

TEST(FlowTracker, ConnectionsAndUnknownFlows)
{
    {
        SCOPED_TRACE("connect");
        for (const uint32_t flags : {0u, static_cast<uint32_t>(TRACKER_POLICY_INPROGRESS_MARK)}) {
            TrackerPtr t = make_tracker(flags);
            flow_tracker_pattern_add_flag(t.get(), PROTO_FLAG_CONNECT, 1);
            const Conn conn{.sport = 443};
            EXPECT_EQ(feed(t.get(), conn.c(kSyn)).result, TRACKER_ALLOW);
            const Answer a = feed(t.get(), conn.c(kAck));
            EXPECT_EQ(a.result, TRACKER_POLICY);
            EXPECT_EQ(a.name, "");
            EXPECT_EQ(a.url, "connect://192.0.2.7:443/");
            EXPECT_EQ((status_of(t.get(), conn.c(kAck)) & QX_POLICY_INPROGRESS) != 0, flags != 0);
        }
    }
    {
        SCOPED_TRACE("unknown");
        TrackerPtr t = make_tracker(0);
        add_sample_patterns(t.get());
        flow_tracker_pattern_add_flag(t.get(), PROTO_FLAG_UNKNOWN, 1);
        const Conn conn{.sport = 9999};
        EXPECT_EQ(feed(t.get(), conn.c(kSyn)).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), conn.c(kAck)).result, TRACKER_ALLOW);
        for (int i = 1; i <= 13; ++i)
            EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "zzzz")).result, TRACKER_ALLOW) << "payload " << i;
        const Answer a = feed(t.get(), conn.c(kPsh | kAck, "zzzz"));
        EXPECT_EQ(a.result, TRACKER_POLICY);
        EXPECT_EQ(a.name, "");
        EXPECT_EQ(a.url, "unknown://192.0.2.7:9999/");
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "zzzz")).result, TRACKER_ALLOW);
    }
}

TEST(FlowTracker, PolicyInProgressHoldsTheFlowUntilTheDecision)
{
    flowtest::FakeClock clock;
    const Conn conn;
    for (const int denied : {0, 1}) {
        SCOPED_TRACE(denied ? "denied" : "allowed");
        TrackerPtr t = make_tracker(TRACKER_POLICY_INPROGRESS_MARK);
        add_sample_patterns(t.get());
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, kGetA)).result, TRACKER_POLICY);
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "body")).result, TRACKER_DROP);
        EXPECT_EQ(feed(t.get(), conn.c(kAck)).result, TRACKER_ALLOW);
        EXPECT_EQ(policy(t.get(), conn.c(kAck), denied), TRACKER_ALLOW);
        if (!denied) {
            const Answer a = feed(t.get(), conn.c(kPsh | kAck, "body"));
            EXPECT_EQ(a.result, TRACKER_ALLOW);
            EXPECT_FALSE(a.has_url);
            continue;
        }
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "body")).result, TRACKER_DROP);
        flowtest::FakeClock::step(6);
        const Answer a = feed(t.get(), conn.c(kPsh | kAck, kGetB));
        EXPECT_EQ(a.result, TRACKER_POLICY) << "classified afresh";
        EXPECT_EQ(a.url, "http://h/b");
    }
    EXPECT_EQ(policy(make_tracker(0).get(), conn.c(kAck), 1), TRACKER_ALLOW) << "unknown flow";
}

TEST(FlowTracker, MarkModeSynResetsAndFinOrRstCloses)
{
    flowtest::FakeClock clock;
    const Conn conn;
    for (const uint8_t closing : {kFin, kRst}) {
        TrackerPtr t = make_tracker(TRACKER_POLICY_INPROGRESS_MARK);
        add_sample_patterns(t.get());
        ASSERT_EQ(feed(t.get(), conn.c(kPsh | kAck, kGetA)).result, TRACKER_POLICY);
        EXPECT_EQ(feed(t.get(), conn.c(kSyn)).result, TRACKER_ALLOW);
        // The table's only entry, read without a lookup (which would refresh its timeout).
        ASSERT_EQ(t->hash.hash_entry_count, 1u);
        const qx_hash_item *entry = qx_list_entry(t->hash.hash_use_list.next, qx_hash_item, uselist);
        const qx_info *record = flowtest::record(const_cast<qx_hash_item *>(entry));
        EXPECT_EQ(record->status, 0u) << "record reset";
        EXPECT_EQ(record->packets, 0u);
        EXPECT_EQ(entry->timeout, flowtest::FakeClock::now() + 10);

        EXPECT_EQ(feed(t.get(), conn.c(closing | kAck)).result, TRACKER_ALLOW);
        EXPECT_NE(record->status & QX_POLICY_DENIED, 0u);
        EXPECT_EQ(entry->timeout, flowtest::FakeClock::now() + 1);

        const Conn other{.cport = 40001};
        EXPECT_EQ(feed(t.get(), other.c(closing | kAck)).result, TRACKER_ALLOW);
        EXPECT_EQ(status_of(t.get(), other.c(kAck)), -1) << "no entry made";
    }
}

TEST(FlowTracker, BandwidthEventAtTheClientFin)
{
    const Conn conn;
    const uint32_t a = 0x1000;
    {
        SCOPED_TRACE("bandwidth with URL");
        TrackerPtr t = make_tracker(TRACKER_BANDWIDTH_TRACKING | TRACKER_BANDWIDTH_URL);
        add_sample_patterns(t.get());
        EXPECT_EQ(feed(t.get(), conn.c(kSyn, "", 0xFFFFFFEF)).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), conn.c(kAck, "", 0xFFFFFFF0, a)).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, kGetA, 0xFFFFFFF0, a)).url, "http://h/a");
        const long before = status_of(t.get(), conn.c(kAck));
        const Answer fin = feed(t.get(), conn.c(kFin | kAck, "", 0x10, a + 1000));
        EXPECT_EQ(fin.result, TRACKER_POLICY);
        EXPECT_EQ(fin.type, 1);
        EXPECT_EQ(fin.output_bytes, 32);
        EXPECT_EQ(fin.input_bytes, 1000);
        EXPECT_EQ(fin.url, "http://h/a");
        EXPECT_EQ(status_of(t.get(), conn.c(kAck)), before) << "no status change";
    }
    {
        SCOPED_TRACE("bandwidth without URL; mid-stream flow");
        TrackerPtr t = make_tracker(TRACKER_BANDWIDTH_TRACKING);
        add_sample_patterns(t.get());
        feed(t.get(), conn.c(kSyn, "", 0xFFFFFFEF));
        feed(t.get(), conn.c(kAck, "", 0xFFFFFFF0, a));
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, kGetA, 0xFFFFFFF0, a)).result, TRACKER_POLICY);
        const Answer fin = feed(t.get(), conn.c(kFin | kAck, "", 0x10, a + 1000));
        EXPECT_EQ(fin.type, 1);
        EXPECT_FALSE(fin.has_url);
        const Conn mid{.cport = 40002};
        EXPECT_EQ(feed(t.get(), mid.c(kPsh | kAck, "zz")).result, TRACKER_ALLOW);
        const Answer other = feed(t.get(), mid.c(kFin | kAck, kGetA));
        EXPECT_EQ(other.type, 0) << "goes on like any packet";
        EXPECT_EQ(other.result, TRACKER_ALLOW);
    }
    {
        SCOPED_TRACE("bandwidth with the mark");
        TrackerPtr t = make_tracker(TRACKER_BANDWIDTH_TRACKING | TRACKER_POLICY_INPROGRESS_MARK);
        feed(t.get(), conn.c(kSyn, "", 0xFFFFFFEF));
        feed(t.get(), conn.c(kAck, "", 0xFFFFFFF0, a));
        const Answer fin = feed(t.get(), conn.c(kFin | kAck, "", 0x10, a + 1000));
        EXPECT_EQ(fin.result, TRACKER_ALLOW);
        EXPECT_EQ(fin.type, 0);
    }
}

TEST(FlowTracker, DetectionModeReportsTheDetectedProtocol)
{
    TrackerPtr t = make_tracker(TRACKER_USE_PDE);
    ASSERT_TRUE(t);
    const Conn conn;
    EXPECT_EQ(feed(t.get(), conn.c(kSyn)).result, TRACKER_ALLOW);
    const Answer get = feed(t.get(), conn.c(kPsh | kAck, kGetA));
    EXPECT_EQ(get.result, TRACKER_POLICY);
    EXPECT_EQ(get.name, "http");
    EXPECT_EQ(get.url, "http://h/a");

    // A payload that completes nothing: followed while Tango's offsets are alive, ignored once the
    // machine errs at its thirteenth byte.
    const Conn other{.sport = 40001};
    const Bytes first = other.c(kPsh | kAck, "abcdefghijkl");
    const Answer a = feed(t.get(), first);
    EXPECT_EQ(a.result, TRACKER_ALLOW);
    EXPECT_FALSE(a.has_url);
    EXPECT_EQ(status_of(t.get(), first) & QX_IGNORED_BIT, 0) << "flow followed";
    const Bytes thirteenth = other.c(kPsh | kAck, "X", 1000 + 12);
    EXPECT_EQ(feed(t.get(), thirteenth).result, TRACKER_ALLOW);
    EXPECT_NE(status_of(t.get(), thirteenth) & QX_IGNORED_BIT, 0) << "flow ignored";

    // No UDP signature yet: a DNS query's flow is ignored at its first byte.
    const Conn dns{.sport = 53};
    const Bytes query = dns.cu(fr::dns_message("a.example.com"));
    const Answer q = feed(t.get(), query);
    EXPECT_EQ(q.result, TRACKER_ALLOW);
    EXPECT_FALSE(q.has_url);
    EXPECT_NE(status_of(t.get(), query) & QX_IGNORED_BIT, 0) << "flow ignored";
}

TEST(FlowTracker, CutOrMalformedFramesAreAllowedUnread)
{
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        TrackerPtr t = make_tracker(TRACKER_BANDWIDTH_TRACKING);
        add_sample_patterns(t.get());
        flow_tracker_pattern_add_flag(t.get(), PROTO_FLAG_UNKNOWN, 1);
        Conn conn;
        if (v6) {
            conn.client = "2001:db8::1";
            conn.server = "2001:db8::7";
            conn.v6 = true;
        }
        const size_t tcp_at = 14 + (v6 ? 40 : 20);
        // Captures cut short of the wire length: only the captured bytes are read.
        const Bytes big = conn.c(kPsh | kAck, kGetA + std::string(1400, 'x'));
        EXPECT_EQ(feed(t.get(), big, 60, 1500).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), big, static_cast<long>(tcp_at) + 10, 1500).result, TRACKER_ALLOW);

        Bytes low_offset = conn.c(kPsh | kAck, kGetA);
        low_offset[tcp_at + 12] = 4 << 4;
        EXPECT_EQ(feed(t.get(), low_offset).result, TRACKER_ALLOW);

        // A data offset of 60 bytes with 20 captured.
        Bytes past = conn.c(kPsh | kAck);
        past[tcp_at + 12] = 15 << 4;
        EXPECT_EQ(feed(t.get(), past).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, kGetB), static_cast<long>(tcp_at) + 23).result, TRACKER_ALLOW);
        EXPECT_EQ(t->tracker_packet_count.load(), 5u);
    }
}

TEST(FlowTracker, CountersLeaveTheRegistryWithTheTracker)
{
    int before = 0;
    stats_iterate([](stat_entry *, void *n) { ++*static_cast<int *>(n); }, &before);
    TrackerPtr t = make_tracker(0);
    int during = 0;
    stats_iterate([](stat_entry *, void *n) { ++*static_cast<int *>(n); }, &during);
    EXPECT_EQ(during, before + 15);
    t.reset();
    int after = 0;
    stats_iterate([](stat_entry *, void *n) { ++*static_cast<int *>(n); }, &after);
    EXPECT_EQ(after, before);
}

}  // namespace
