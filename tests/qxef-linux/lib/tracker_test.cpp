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
        EXPECT_EQ(status_of(t.get(), conn.c(kAck)), 0)
            << label << "the SYN made the entry (its sequence number orders the segments)";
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

// A report holds its flow until the decision is recorded, with the mark or with a caller that
// records every decision: meanwhile no payload passes, the reported one sent again included. A
// denied flow stays denied (its opening sent again is dropped, not passed as classified) until it
// has been idle for the denied timeout; an allowed one goes on classified, not reported again.
TEST(FlowTracker, PolicyInProgressHoldsTheFlowUntilTheDecision)
{
    flowtest::FakeClock clock;
    const struct {
        const char *what;
        uint16_t port;
        Bytes opening;
        std::string url;
    } openings[] = {
        {"HTTP", 80, fr::bytes(kGetA), "http://h/a"},
        {"TLS", 443, fr::tls_client_hello("s.example"), "https://s.example"},
        {"RTSP", 554, fr::bytes("DESCRIBE rtsp://r/x RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "rtsp://r/x"},
    };
    for (const uint32_t flags : {static_cast<uint32_t>(TRACKER_POLICY_INPROGRESS_MARK),
                                 static_cast<uint32_t>(TRACKER_POLICY_DECISIONS)})
        for (const auto &o : openings)
            for (const int denied : {0, 1}) {
                SCOPED_TRACE(std::string(flags == TRACKER_POLICY_DECISIONS ? "decisions, " : "mark, ") + o.what +
                             (denied ? ", denied" : ", allowed"));
                const Conn conn{.sport = o.port};
                TrackerPtr t = make_tracker(flags);
                add_sample_patterns(t.get());
                const Bytes first = conn.c(kPsh | kAck, o.opening);
                const Answer reported = feed(t.get(), first);
                EXPECT_EQ(reported.result, TRACKER_POLICY);
                EXPECT_EQ(reported.url, o.url);
                EXPECT_NE(status_of(t.get(), conn.c(kAck)) & QX_POLICY_INPROGRESS, 0);
                // Pending: the opening sent again and the segment behind it are dropped (their sender
                // sends them again), an empty ACK passes.
                const Answer pending = feed(t.get(), first);
                EXPECT_EQ(pending.result, TRACKER_DROP);
                EXPECT_EQ(pending.deny_again, 0) << "not decided yet";
                const Bytes body = conn.c(kPsh | kAck, "body");
                EXPECT_EQ(feed(t.get(), body).result, TRACKER_DROP);
                EXPECT_EQ(feed(t.get(), conn.c(kAck)).result, TRACKER_ALLOW);
                EXPECT_EQ(policy(t.get(), conn.c(kAck), denied), TRACKER_ALLOW);
                EXPECT_EQ(status_of(t.get(), conn.c(kAck)) & (QX_POLICY_INPROGRESS | QX_POLICY_DENIED),
                          denied ? QX_POLICY_DENIED : 0);
                if (!denied) {
                    const Answer a = feed(t.get(), body);
                    EXPECT_EQ(a.result, TRACKER_ALLOW);
                    EXPECT_FALSE(a.has_url);
                    continue;
                }
                // A second decision (a late duplicate) leaves the denial as it is.
                EXPECT_EQ(policy(t.get(), conn.c(kAck), 0), TRACKER_ALLOW);
                // Dropped again, and (for a caller that records decisions) reset again from it.
                const Answer again = feed(t.get(), first);
                EXPECT_EQ(again.result, TRACKER_DROP) << "the opening sent again";
                EXPECT_EQ(again.deny_again, flags == TRACKER_POLICY_DECISIONS ? 1 : 0);
                EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "body")).result, TRACKER_DROP);
                EXPECT_EQ(feed(t.get(), conn.c(kAck)).result, TRACKER_ALLOW);
                flowtest::FakeClock::step(4);
                EXPECT_EQ(feed(t.get(), first).result, TRACKER_DROP) << "within the denied timeout";
                flowtest::FakeClock::step(6);
                const Answer a = feed(t.get(), conn.c(kPsh | kAck, o.port == 80 ? fr::bytes(kGetB) : o.opening));
                EXPECT_EQ(a.result, TRACKER_POLICY) << "classified afresh";
                EXPECT_EQ(a.url, o.port == 80 ? "http://h/b" : o.url);
            }
    const Conn conn;
    EXPECT_EQ(policy(make_tracker(0).get(), conn.c(kAck), 1), TRACKER_ALLOW) << "unknown flow";
    // A tracker whose caller records no decision leaves a reported flow classified at once.
    TrackerPtr t = make_tracker(0);
    add_sample_patterns(t.get());
    const Bytes first = Conn{.sport = 554}.c(kPsh | kAck, fr::bytes("DESCRIBE rtsp://r/x RTSP/1.0\r\n\r\n"));
    EXPECT_EQ(feed(t.get(), first).result, TRACKER_POLICY);
    EXPECT_EQ(status_of(t.get(), first) & QX_POLICY_INPROGRESS, 0);
    EXPECT_EQ(feed(t.get(), first).result, TRACKER_ALLOW);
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
    // Payload on a FIN or SYN is decided like any other, never passed unread as closing or
    // opening: a request riding on a FIN is reported, and one of a denied flow dropped; a SYN with
    // payload starts the flow afresh and its payload is decided.
    TrackerPtr t = make_tracker(TRACKER_POLICY_INPROGRESS_MARK);
    add_sample_patterns(t.get());
    const Conn riding{.cport = 40010};
    const Answer fin = feed(t.get(), riding.c(kFin | kPsh | kAck, kGetA));
    EXPECT_EQ(fin.result, TRACKER_POLICY);
    EXPECT_EQ(fin.url, "http://h/a");
    EXPECT_EQ(policy(t.get(), riding.c(kAck), 1), TRACKER_ALLOW);
    EXPECT_EQ(feed(t.get(), riding.c(kFin | kPsh | kAck, kGetB)).result, TRACKER_DROP);
    EXPECT_EQ(feed(t.get(), riding.c(kPsh | kAck, kGetB)).result, TRACKER_DROP);
    const Answer syn = feed(t.get(), riding.c(kSyn, kGetB));
    EXPECT_EQ(syn.result, TRACKER_POLICY);
    EXPECT_EQ(syn.url, "http://h/b");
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
        EXPECT_EQ(feed(t.get(), mid.c(kPsh | kAck, "\x01z")).result, TRACKER_ALLOW);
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

    // Bytes no signature takes: the flow is ignored at its first payload, and a request after
    // them goes unexamined.
    const Conn junk{.sport = 7000};
    const Bytes sevens = junk.c(kPsh | kAck, std::string(30, '\x7f'));
    EXPECT_EQ(feed(t.get(), sevens).result, TRACKER_ALLOW);
    EXPECT_NE(status_of(t.get(), sevens) & QX_IGNORED_BIT, 0) << "flow ignored";
    EXPECT_FALSE(feed(t.get(), junk.c(kPsh | kAck, kGetA)).has_url);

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
        const uint32_t after_big = conn.next_seq;
        const long wire = static_cast<long>(big.size());
        EXPECT_EQ(feed(t.get(), big, 60, wire).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), big, static_cast<long>(tcp_at) + 10, wire).result, TRACKER_ALLOW);

        Bytes low_offset = conn.c(kPsh | kAck, kGetA);
        low_offset[tcp_at + 12] = 4 << 4;
        EXPECT_EQ(feed(t.get(), low_offset).result, TRACKER_ALLOW);

        // A data offset of 60 bytes with 20 captured.
        Bytes past = conn.c(kPsh | kAck);
        past[tcp_at + 12] = 15 << 4;
        EXPECT_EQ(feed(t.get(), past).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, kGetB, after_big), static_cast<long>(tcp_at) + 23).result,
                  TRACKER_ALLOW);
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
    EXPECT_EQ(during, before + 16);
    t.reset();
    int after = 0;
    stats_iterate([](stat_entry *, void *n) { ++*static_cast<int *>(n); }, &after);
    EXPECT_EQ(after, before);
}

}  // namespace

namespace segments {

// A connection opened with its SYN, so that its segments are ordered from its first byte.
Conn opened(qx_flow_tracker *t, uint16_t cport, uint16_t sport = 80)
{
    Conn conn{.cport = cport, .sport = sport};
    EXPECT_EQ(feed(t, conn.c(kSyn)).result, TRACKER_ALLOW);
    return conn;
}

// The text in pieces cut at the given offsets.
std::vector<std::string> cut(const std::string &text, const std::vector<size_t> &at)
{
    std::vector<std::string> pieces;
    size_t from = 0;
    for (const size_t a : at) {
        pieces.push_back(text.substr(from, a - from));
        from = a;
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

// Every piece but the last is accepted unreported; the last one is reported with url.
void expect_decided_at_the_end(qx_flow_tracker *t, const Conn &conn, const std::vector<std::string> &pieces,
                               const std::string &url, const std::string &label)
{
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        const Answer a = feed(t, conn.c(kPsh | kAck, pieces[i]));
        EXPECT_EQ(a.result, TRACKER_ALLOW) << label << ", piece " << i;
        EXPECT_FALSE(a.has_url) << label << ", piece " << i << ": " << a.url;
    }
    const Answer last = feed(t, conn.c(kPsh | kAck, pieces.back()));
    EXPECT_EQ(last.result, TRACKER_POLICY) << label;
    EXPECT_EQ(last.url, url) << label;
}

}  // namespace segments

// The rules that keep a denied request from passing hold in both modes: pattern mode with the
// sample patterns, and detection mode with the engine's HTTP and TLS rows.
class FlowTrackerRules : public ::testing::TestWithParam<bool> {
protected:
    bool detection() const { return GetParam(); }
    TrackerPtr tracker(uint32_t max_capture_len = 8192) const
    {
        TrackerPtr t = make_tracker(detection() ? TRACKER_USE_PDE : 0, max_capture_len);
        if (detection())
            flow_tracker_pde_enable(t.get(), "ssl.misc");
        else
            add_sample_patterns(t.get());
        return t;
    }

private:
    qxtest::PdeRowsKept rows_;
};

INSTANTIATE_TEST_SUITE_P(Modes, FlowTrackerRules, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &mode) { return mode.param ? "Detection" : "Pattern"; });

// However a head is cut, no segment of it is decided before its blank line, and the decision
// names its Host: a fallback to the address would let a denied host through.
TEST_P(FlowTrackerRules, RequestHeadsCutAnywhereAreDecidedOnTheirHost)
{
    struct Case {
        const char *what;
        std::string head;
        std::string url;
    } cases[] = {
        {"Host last", "GET /s1 HTTP/1.1\r\nUser-Agent: u\r\nHost: denied.test\r\n\r\n", "http://denied.test/s1"},
        {"lower-case host", "GET /s2 HTTP/1.1\r\nhost: denied.test\r\n\r\n", "http://denied.test/s2"},
        {"upper-case host, no blank", "GET /s3 HTTP/1.1\r\nHOST:denied.test\r\n\r\n", "http://denied.test/s3"},
        {"leading CR LF", "\r\nGET /s4 HTTP/1.1\r\nHost: denied.test\r\n\r\n", "http://denied.test/s4"},
        {"PROPFIND", "PROPFIND /s5 HTTP/1.1\r\nHost: denied.test\r\n\r\n", "http://denied.test/s5"},
        {"two blanks after the method", "GET  /s6 HTTP/1.1\r\nHost: denied.test\r\n\r\n", "http://denied.test/s6"},
        {"tab after the method", "GET\t/s7 HTTP/1.1\r\nHost: denied.test\r\n\r\n", "http://denied.test/s7"},
        {"bare LF", "GET /s8 HTTP/1.1\nHost: denied.test\n\n", "http://denied.test/s8"},
    };
    uint16_t port = 41000;
    for (const Case &c : cases) {
        TrackerPtr t = tracker();
        {
            const Conn conn = segments::opened(t.get(), port++);
            segments::expect_decided_at_the_end(t.get(), conn, {c.head}, c.url, std::string(c.what) + ", whole");
        }
        for (size_t at = 1; at < c.head.size(); ++at) {
            const Conn conn = segments::opened(t.get(), port++);
            segments::expect_decided_at_the_end(t.get(), conn, segments::cut(c.head, {at}), c.url,
                                                std::string(c.what) + ", cut at " + std::to_string(at));
        }
        std::vector<size_t> every;
        for (size_t at = 1; at < c.head.size(); ++at)
            every.push_back(at);
        const Conn conn = segments::opened(t.get(), port++);
        segments::expect_decided_at_the_end(t.get(), conn, segments::cut(c.head, every), c.url,
                                            std::string(c.what) + ", one byte a segment");
    }
}

TEST_P(FlowTrackerRules, AHeadThatFillsTheCopyIsDecidedOnWhatItHolds)
{
    TrackerPtr t = tracker(256);
    const Conn conn = segments::opened(t.get(), 41001);
    const std::string head = "GET /big HTTP/1.1\r\nHost: denied.test\r\nX-Pad: " + std::string(400, 'p');
    const Answer a = feed(t.get(), conn.c(kPsh | kAck, head));
    EXPECT_EQ(a.result, TRACKER_POLICY);
    EXPECT_EQ(a.url, "http://denied.test/big");
}

// Segments past the next byte are dropped (sent again later); bytes already taken are not
// taken twice. Either way the copy reads the request as the origin does.
TEST_P(FlowTrackerRules, SegmentsAreTakenInSequenceOrder)
{
    const std::string line = "GET /ooo1 HTTP/1.1\r\n";
    const std::string host = "Host: denied.test\r\n\r\n";
    TrackerPtr t = tracker();
    {
        SCOPED_TRACE("Host first");
        const Conn conn = segments::opened(t.get(), 41100);
        const uint32_t start = conn.next_seq;
        const Bytes late = conn.c(kPsh | kAck, host, start + line.size());
        EXPECT_EQ(feed(t.get(), late).result, TRACKER_DROP);
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, line, start)).result, TRACKER_ALLOW);
        const Answer a = feed(t.get(), late);
        EXPECT_EQ(a.result, TRACKER_POLICY);
        EXPECT_EQ(a.url, "http://denied.test/ooo1");
    }
    {
        SCOPED_TRACE("sent again, whole and in part");
        const Conn conn = segments::opened(t.get(), 41101);
        const uint32_t start = conn.next_seq;
        const Bytes first = conn.c(kPsh | kAck, line, start);
        EXPECT_EQ(feed(t.get(), first).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), first).result, TRACKER_ALLOW);
        // Overlapping the line's last bytes: only the new ones count.
        const Answer a = feed(t.get(), conn.c(kPsh | kAck, "1\r\n" + host, start + line.size() - 3));
        EXPECT_EQ(a.result, TRACKER_POLICY);
        EXPECT_EQ(a.url, "http://denied.test/ooo1");
        // A decided request sent again whole is decided again, never passed as old bytes.
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, line + host, start)).url, "http://denied.test/ooo1");
    }
    {
        SCOPED_TRACE("picked up without its SYN");
        Conn conn{.cport = 41102};
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, line)).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, host)).url, "http://denied.test/ooo1");
    }
}

// Whatever shares a connection or a segment with an allowed request is decided on its own:
// a frame that carries a further whole request is held (hold), and each time it is sent again
// the next request is decided.
TEST_P(FlowTrackerRules, PipelinedRequestsAreEachDecided)
{
    const std::string allowed = "GET /a HTTP/1.1\r\nHost: ok.test\r\n\r\n";
    const std::string denied = "GET /d HTTP/1.1\r\nHost: denied.test\r\n\r\n";
    // A NUL inside: the copy leaves it out, the origin counts it.
    const std::string body = std::string("x") + '\0' + "GET /hidden HTTP/1.1\r\nHost: hidden.test\r\n\r\n";
    const std::string post = "POST /p HTTP/1.1\r\nHost: ok.test\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
    const std::string chunked = "POST /c HTTP/1.1\r\nHost: ok.test\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string("5\r\nGET /\r\n") + "0\r\n\r\n";
    struct Case {
        const char *what;
        std::string segment;
        std::vector<std::string> urls;
    } cases[] = {
        {"pair", allowed + denied, {"http://ok.test/a", "http://denied.test/d"}},
        {"triple", allowed + allowed + denied, {"http://ok.test/a", "http://ok.test/a", "http://denied.test/d"}},
        {"after a length body", post + denied, {"http://ok.test/p", "http://denied.test/d"}},
        {"after a chunked body", chunked + denied, {"http://ok.test/c", "http://denied.test/d"}},
        {"HEAD behind GET", allowed + "HEAD /h HTTP/1.1\r\nHost: denied.test\r\n\r\n",
         {"http://ok.test/a", "http://denied.test/h"}},
    };
    uint16_t port = 41200;
    for (const Case &c : cases) {
        TrackerPtr t = tracker();
        const Conn conn = segments::opened(t.get(), port++);
        const Bytes frame = conn.c(kPsh | kAck, c.segment);
        for (size_t i = 0; i < c.urls.size(); ++i) {
            const Answer a = feed(t.get(), frame);
            EXPECT_EQ(a.result, TRACKER_POLICY) << c.what << ", request " << i;
            EXPECT_EQ(a.url, c.urls[i]) << c.what << ", request " << i;
            EXPECT_EQ(a.hold, i + 1 < c.urls.size() ? 1 : 0) << c.what << ", request " << i;
        }
        // Sent once more after all were decided: decided again from its first request.
        const Answer after = feed(t.get(), frame);
        EXPECT_EQ(after.url, c.urls[0]) << c.what << ": sent again";
    }
    {
        SCOPED_TRACE("a body across segments, then the next request");
        TrackerPtr t = tracker();
        const Conn conn = segments::opened(t.get(), port++);
        const std::vector<std::string> pieces = segments::cut(post + denied, {60, 70, 100});
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, pieces[0])).url, "http://ok.test/p");
        for (size_t i = 1; i + 1 < pieces.size(); ++i)
            EXPECT_FALSE(feed(t.get(), conn.c(kPsh | kAck, pieces[i])).has_url) << "piece " << i;
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, pieces.back())).url, "http://denied.test/d");
    }
}

// After a reported request the next one is decided whatever its method; the server's answer
// in between is not a request.
TEST_P(FlowTrackerRules, FollowUpRequestsOfAnyMethodAreDecided)
{
    uint16_t port = 41300;
    for (const char *method : {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PROPFIND", "PATCH"}) {
        TrackerPtr t = tracker();
        const Conn conn = segments::opened(t.get(), port++);
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "GET /a HTTP/1.1\r\nHost: ok.test\r\n\r\n")).url,
                  "http://ok.test/a");
        EXPECT_EQ(feed(t.get(), conn.s(kPsh | kAck, kOk)).result, TRACKER_ALLOW) << method;
        const Answer a =
            feed(t.get(), conn.c(kPsh | kAck, std::string(method) + " /f HTTP/1.1\r\nHost: denied.test\r\n\r\n"));
        EXPECT_EQ(a.result, TRACKER_POLICY) << method;
        EXPECT_EQ(a.url, "http://denied.test/f") << method;
    }
}

// A hello is gathered across segments and records to its handshake length; only then is the
// flow decided, on its server name.
TEST_P(FlowTrackerRules, TlsHellosCutAnywhereAreDecidedOnTheirName)
{
    const Bytes hello = fr::tls_client_hello("denied.test", 1930, true);
    ASSERT_GT(hello.size(), 2000u);
    TrackerPtr t = tracker();
    uint16_t port = 20000;
    auto run_pieces = [&](const Bytes &stream, const std::vector<size_t> &at, const std::string &label) {
        const Conn conn = segments::opened(t.get(), port++, 443);
        size_t from = 0;
        std::vector<size_t> ends = at;
        ends.push_back(stream.size());
        for (size_t i = 0; i < ends.size(); ++i) {
            const Bytes piece(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(ends[i]));
            from = ends[i];
            const Answer a = feed(t.get(), conn.c(kPsh | kAck, piece));
            if (i + 1 < ends.size()) {
                ASSERT_EQ(a.result, TRACKER_ALLOW) << label << ", piece " << i;
                ASSERT_FALSE(a.has_url) << label << ", piece " << i << ": " << a.url;
            } else {
                EXPECT_EQ(a.result, TRACKER_POLICY) << label;
                EXPECT_EQ(a.url, "https://denied.test") << label;
            }
        }
    };
    for (size_t at = 1; at < hello.size(); ++at)
        run_pieces(hello, {at}, "cut at " + std::to_string(at));
    run_pieces(hello, {3, 5, 60, 1448}, "cut at 3, 5, 60 and one MSS");
    for (const size_t at : {size_t{2}, size_t{40}, size_t{1000}}) {
        const Bytes two = fr::tls_two_records(hello, at);
        run_pieces(two, {}, "two records cut at handshake byte " + std::to_string(at));
        run_pieces(two, {7, 1448}, "two records cut at handshake byte " + std::to_string(at) + ", in segments");
    }
}

// A TCP fragment that reaches the tracker (the kernel did not put the packet together) carries
// request bytes no flow reads: it is dropped and counted, never passed. Other fragments pass.
TEST(FlowTracker, TcpFragmentsAreDroppedAndCounted)
{
    TrackerPtr t = make_tracker(0);
    add_sample_patterns(t.get());
    const Bytes get = fr::bytes("GET /f HTTP/1.1\r\nHost: denied.test\r\n\r\n");
    struct Case {
        const char *what;
        uint8_t proto;
        uint16_t fragment;
        flow_tracker_result result;
    } cases[] = {
        {"first TCP fragment", 6, 0x2000, TRACKER_DROP},
        {"later TCP fragment", 6, 3, TRACKER_DROP},
        {"last TCP fragment", 6, 6, TRACKER_DROP},
        {"UDP fragment", 17, 3, TRACKER_ALLOW},
    };
    uint32_t dropped = 0;
    for (const Case &c : cases) {
        const Bytes segment = c.proto == 6 ? fr::tcp(kClientPort, 80, kPsh | kAck, get) : fr::udp(kClientPort, 53, get);
        const Bytes frame = fr::ether(0x0800, fr::ipv4(c.proto, segment, fr::Ip4{kClient, kServer, 5, c.fragment}));
        EXPECT_EQ(feed(t.get(), frame).result, c.result) << c.what;
        dropped += c.result == TRACKER_DROP ? 1 : 0;
        EXPECT_EQ(t->tracker_fragment_drops.load(), dropped) << c.what;
    }
}
