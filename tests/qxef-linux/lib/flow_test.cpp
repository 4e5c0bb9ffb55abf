// The per-packet flow step: one flow per key, the status of a found flow, the packet and byte
// budgets, and the payload copy.
#include "flow.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow_fixture.h"
#include "stats.h"
#include "qxtest.h"

namespace {

using flowtest::FakeClock;
using flowtest::key_v4;
using flowtest::Payload;
using flowtest::record;

class FlowTrack : public ::testing::Test {
protected:
    void TearDown() override
    {
        tuple_hash_destroy(&table_);
        flow_exit(&flow_);
    }
    void make(uint32_t capture_len, uint32_t max_packet, uint32_t no_copy)
    {
        ASSERT_EQ(tuple_hash_init(&table_, 16, 0), 0);
        ASSERT_EQ(flow_init(&flow_, capture_len, max_packet, 0, no_copy), 0);
    }
    // One packet; the entry to analyse is released at once and told back.
    flow_tracker_result track(const qx_conntrack_tuple &key, const std::string &payload, bool *analysed = nullptr)
    {
        Payload p(payload);
        qx_hash_item *entry = reinterpret_cast<qx_hash_item *>(1);
        const flow_tracker_result r = flow_track_packet(&flow_, &table_, p.skb(), &key, nullptr, &entry);
        if (analysed)
            *analysed = entry != nullptr;
        if (entry)
            hash_entry_put(entry);
        return r;
    }
    qx_info *find(const qx_conntrack_tuple &key)
    {
        qx_hash_item *e = hash_find(&table_, &key);
        if (!e)
            return nullptr;
        hash_entry_put(e);
        return record(e);
    }
    FakeClock clock_;
    qx_hash_instance table_{};
    qx_flow_instance flow_{};
};

TEST_F(FlowTrack, PacketBudgetFromTheSetting)
{
    make(64, 0, 0);
    struct Case {
        uint32_t max_packet, range;
    };
    for (const Case &c : {Case{0, 16}, Case{65, 16}, Case{64, 64}, Case{1, 1}}) {
        qx_flow_instance flow{};
        ASSERT_EQ(flow_init(&flow, 64, c.max_packet, 0, 0), 0);
        EXPECT_EQ(flow.flow_packet_range, c.range) << c.max_packet;
        flow_exit(&flow);
    }
}

TEST_F(FlowTrack, PacketsDifferingOnlyInTcpFlagsAreOneFlowKeepingTheFirstFlags)
{
    make(64, 16, 0);
    track(key_v4(1, 0, 0x02), "");
    track(key_v4(1, 0, 0x10), "x");
    track(key_v4(1, 10), "");
    track(key_v4(1, 20), "");
    EXPECT_EQ(qx_counter_get(flow_.flow_hash_add), 3u);
    EXPECT_EQ(qx_counter_get(flow_.flow_hash_find), 1u);
    const qx_info *r = find(key_v4(1));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tuple.dst.u.tcp.flags, 0x02);
    EXPECT_EQ(r->packets, 2u);
    EXPECT_EQ(r->data_packets, 1u);
}

TEST_F(FlowTrack, UnclassifiedFlowIsAnalysedFor17PacketsThenIgnored)
{
    make(4096, 16, 0);
    for (int n = 1; n <= 17; n++) {
        bool analysed = false;
        EXPECT_EQ(track(key_v4(3), "p", &analysed), TRACKER_ALLOW);
        EXPECT_TRUE(analysed) << n;
    }
    EXPECT_EQ(qx_counter_get(flow_.flow_exceed_packet_count), 0u);
    bool analysed = true;
    EXPECT_EQ(track(key_v4(3), "p", &analysed), TRACKER_ALLOW);
    EXPECT_FALSE(analysed);
    EXPECT_TRUE(find(key_v4(3))->status & QX_IGNORED_BIT);
    EXPECT_EQ(qx_counter_get(flow_.flow_exceed_packet_count), 1u);
    track(key_v4(3), "p", &analysed);
    EXPECT_FALSE(analysed);
    EXPECT_EQ(qx_counter_get(flow_.flow_exceed_packet_count), 1u) << "counted once";
    EXPECT_EQ(qx_counter_get(flow_.flow_packets_marked_ignore), 1u);
}

TEST_F(FlowTrack, CopyModeHoldsOneByteLessThanTheCaptureLengthWithoutNuls)
{
    make(8192, 16, 0);
    track(key_v4(1), std::string(5000, 'a'));
    track(key_v4(1), std::string(4000, 'b'));
    const qx_info *r = find(key_v4(1));
    EXPECT_EQ(r->data_len, 8191u);
    EXPECT_EQ(strlen(r->data), 8191u);
    EXPECT_EQ(std::string(r->data + 4990, 20), std::string(10, 'a') + std::string(10, 'b'));
    bool analysed = true;
    EXPECT_EQ(track(key_v4(1), "c"), TRACKER_ALLOW);
    track(key_v4(1), "c", &analysed);
    EXPECT_FALSE(analysed);
    EXPECT_EQ(qx_counter_get(flow_.flow_exceed_byte_count), 1u);
    EXPECT_TRUE(r->status & QX_IGNORED_BIT);

    track(key_v4(2), std::string("a\0b", 3));
    const qx_info *second = find(key_v4(2));
    EXPECT_STREQ(second->data, "ab");
    EXPECT_EQ(second->data_len, 2u);
}

// Fault: the room was computed unsigned, huge for a capture length of 0, and the payload was
// written into a block of 0 bytes.
TEST_F(FlowTrack, CaptureLengthZeroIgnoresTheFlowAndWritesNothing)
{
    make(0, 16, 0);
    bool analysed = true;
    EXPECT_EQ(track(key_v4(1), std::string(100, 'z'), &analysed), TRACKER_ALLOW);
    EXPECT_FALSE(analysed);
    const qx_info *r = find(key_v4(1));
    EXPECT_EQ(r->data, nullptr);
    EXPECT_TRUE(r->status & QX_IGNORED_BIT);
    EXPECT_EQ(qx_counter_get(flow_.flow_exceed_byte_count), 1u);
}

TEST_F(FlowTrack, CountingModeSpendsTheByteBudgetOnlyOnEquality)
{
    make(10, 16, 1);
    bool analysed = false;
    track(key_v4(1), std::string(9, 'a'), &analysed);
    EXPECT_TRUE(analysed);
    track(key_v4(1), "b", &analysed);
    EXPECT_FALSE(analysed);
    EXPECT_EQ(qx_counter_get(flow_.flow_exceed_byte_count), 1u);
    // A long request passes the budget without meeting it: later requests are still analysed.
    track(key_v4(2), std::string(20, 'a'), &analysed);
    track(key_v4(2), "GET /next", &analysed);
    EXPECT_TRUE(analysed);
    const qx_info *r = find(key_v4(2));
    EXPECT_EQ(r->data, nullptr);
    EXPECT_EQ(r->data_len, 29u);
    EXPECT_EQ(r->packets, 2u);
}

TEST_F(FlowTrack, StatusOfAFoundFlowDecidesTheAnswer)
{
    struct Case {
        uint32_t status;
        bool payload;
        flow_tracker_result result;
        bool analysed;
        int timeout;  // seconds from now, 3600 when refreshed only
        qx_counter_t qx_flow_instance::*counter;
    };
    const Case cases[] = {
        {QX_POLICY_INPROGRESS, true, TRACKER_DROP, false, 10, nullptr},
        {QX_POLICY_INPROGRESS, false, TRACKER_ALLOW, false, 10, nullptr},
        {QX_POLICY_DENIED, true, TRACKER_DROP, false, 5, nullptr},
        {QX_POLICY_DENIED, false, TRACKER_ALLOW, false, 5, nullptr},
        {QX_IGNORED_BIT, true, TRACKER_ALLOW, false, 3600, &qx_flow_instance::flow_packets_marked_ignore},
        {QX_IGNORED_BIT, false, TRACKER_ALLOW, false, 3600, &qx_flow_instance::flow_packets_marked_ignore},
        {QX_CLASSIFIED_BIT, true, TRACKER_ALLOW, false, 3600, &qx_flow_instance::flow_packets_marked_classified},
        {QX_CLASSIFIED_BIT, false, TRACKER_ALLOW, false, 3600, &qx_flow_instance::flow_packets_marked_classified},
        {QX_CLASSIFIED_HTTP_BIT, true, TRACKER_ALLOW, true, 3600, nullptr},
        {QX_CLASSIFIED_HTTP_BIT, false, TRACKER_ALLOW, true, 3600, nullptr},
    };
    make(256, 16, 0);
    uint32_t n = 0;
    for (const Case &c : cases) {
        const qx_conntrack_tuple key = key_v4(++n);
        track(key, "first");
        qx_hash_item *e = hash_find(&table_, &key);
        record(e)->status = c.status;
        hash_entry_put(e);
        const uint32_t before = c.counter ? qx_counter_get(flow_.*c.counter) : 0;
        Payload p(c.payload ? "more" : "");
        qx_hash_item *entry = nullptr;
        EXPECT_EQ(flow_track_packet(&flow_, &table_, p.skb(), &key, nullptr, &entry), c.result) << n;
        EXPECT_EQ(entry, c.analysed ? e : nullptr) << n;
        if (entry)
            hash_entry_put(entry);
        EXPECT_EQ(e->timeout, FakeClock::now() + c.timeout) << n;
        if (c.counter) {
            EXPECT_EQ(qx_counter_get(flow_.*c.counter), before + 1) << n;
        }
    }
}

TEST_F(FlowTrack, ShortTimeoutsOfPendingAndDeniedFlows)
{
    make(256, 16, 0);
    struct Case {
        uint32_t status;
        int seconds;
    };
    uint32_t n = 100;
    for (const Case &c : {Case{QX_POLICY_INPROGRESS, 10}, Case{QX_POLICY_DENIED, 5}}) {
        const qx_conntrack_tuple key = key_v4(++n);
        track(key, "first");
        find(key)->status = c.status;
        track(key, "more");
        // Just before the short timeout the flow keeps its status; just after it is fresh.
        FakeClock::step(c.seconds);
        EXPECT_EQ(find(key)->status, c.status) << c.seconds;
        // That lookup refreshed it: set the short timeout again and pass it.
        track(key, "more");
        FakeClock::step(c.seconds + 1);
        EXPECT_EQ(find(key)->status, 0u) << c.seconds;
    }
}

TEST_F(FlowTrack, PolicyLookupFindsKnownFlowsOnlyAndCountsThem)
{
    make(256, 16, 0);
    track(key_v4(1), "x");
    const qx_conntrack_tuple known = key_v4(1), unknown = key_v4(2);
    qx_hash_item *e = flow_track_policy(&flow_, &table_, &known);
    ASSERT_NE(e, nullptr);
    flow_release(e);
    EXPECT_EQ(flow_track_policy(&flow_, &table_, &unknown), nullptr);
    EXPECT_EQ(qx_counter_get(flow_.flow_hash_find), 1u);
}

// Fault: the room test caplen - offset >= len wrapped for an offset past the capture.
TEST(FlowSkb, HeaderPointerOnlyInsideTheCapture)
{
    Payload p("0123456789");
    struct Case {
        uint32_t offset, len;
        bool inside;
    };
    const Case cases[] = {{0, 10, true}, {4, 6, true}, {10, 0, true}, {4, 7, false}, {11, 0, false},
                          {0xffffffffu, 1, false}, {20, 4, false}};
    for (const Case &c : cases) {
        const unsigned char *at = skb_header_pointer(p.skb(), c.offset, c.len, nullptr);
        EXPECT_EQ(at != nullptr, c.inside) << c.offset << "+" << c.len;
        if (at) {
            EXPECT_EQ(at, p.skb()->raw + c.offset);
        }
    }
}

}  // namespace
