// The per-packet flow step: one flow per key, the status of a found flow, the packet and byte
// budgets, and the payload copy.
#include "flow.h"

#include <string.h>

#include <memory>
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
    // Not the start of a request line (which the packet budget leaves open until its end).
    for (int n = 1; n <= 17; n++) {
        bool analysed = false;
        EXPECT_EQ(track(key_v4(3), "\x01", &analysed), TRACKER_ALLOW);
        EXPECT_TRUE(analysed) << n;
    }
    EXPECT_EQ(qx_counter_get(flow_.flow_exceed_packet_count), 0u);
    bool analysed = true;
    EXPECT_EQ(track(key_v4(3), "\x01", &analysed), TRACKER_ALLOW);
    EXPECT_FALSE(analysed);
    EXPECT_TRUE(find(key_v4(3))->status & QX_IGNORED_BIT);
    EXPECT_EQ(qx_counter_get(flow_.flow_exceed_packet_count), 1u);
    track(key_v4(3), "\x01", &analysed);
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

// The copy's edges: the room counts source bytes (NULs too) while only the others are stored,
// the block's last byte is the terminator, and only captured bytes past the offset are read
// (each frame sits in a buffer of exactly its captured length).
TEST(FlowCopy, StoresCapturedBytesAfterTheOffsetWithoutNulsUpToTheBlockEnd)
{
    struct Step {
        std::string captured;
        uint32_t dataoff;
        int appended;
    };
    struct Case {
        const char *name;
        uint32_t capture_len;
        std::vector<Step> steps;
        std::string stored;
        bool ignored;
    };
    using namespace std::string_literals;
    std::string mixed(3000, 'x'), mixed_kept;
    for (size_t i = 0; i < mixed.size(); i++)
        mixed[i] = i % 7 == 0 ? '\0' : static_cast<char>('a' + i % 26);
    // Whole first payload (2,571 bytes kept), then as many source bytes as the block has room for.
    const std::string twice = mixed + mixed;
    for (char c : twice.substr(0, 3000 + 4095 - 2571))
        if (c != '\0')
            mixed_kept += c;
    const Case cases[] = {
        {"plain", 8, {{"abc", 0, 3}}, "abc", false},
        {"nuls at both ends and in runs", 16, {{"\0\0a\0\0b\0"s, 0, 2}}, "ab", false},
        {"only nuls", 16, {{"\0\0\0"s, 0, 0}}, "", false},
        {"fills the block, then spent", 8, {{"abcdefg", 0, 7}, {"h", 0, -1}}, "abcdefg", true},
        {"cut at the block end", 8, {{"abcde", 0, 5}, {"fghij", 0, 2}}, "abcdefg", false},
        {"a nul spends room", 8, {{"abcde", 0, 5}, {"\0f\0gh"s, 0, 1}, {"xyz", 0, 1}}, "abcdefx", false},
        {"after the offset", 16, {{"HDRpayload", 3, 7}}, "payload", false},
        {"offset at the capture end", 16, {{"abcd", 4, 0}}, "", false},
        {"offset past the capture", 16, {{"abcd", 6, -1}}, "", false},
        {"block of one byte", 1, {{"a", 0, -1}}, "", true},
        {"spans across payloads", 4096, {{mixed, 0, 2571}, {mixed, 0, static_cast<int>(mixed_kept.size()) - 2571}},
         mixed_kept, false},
    };
    for (const Case &c : cases) {
        qx_flow_instance flow{};
        ASSERT_EQ(flow_init(&flow, c.capture_len, 16, 0, 0), 0);
        qx_info r{};
        for (const Step &s : c.steps) {
            std::unique_ptr<unsigned char[]> frame(new unsigned char[s.captured.size()]);
            memcpy(frame.get(), s.captured.data(), s.captured.size());
            pcap_pkthdr header{};
            header.caplen = static_cast<bpf_u_int32>(s.captured.size());
            header.len = 1500;  // a short capture: the wire length is never read
            const pcap_skb skb{&header, frame.get(), 0, 0, 0};
            EXPECT_EQ(flow_data_copy(&flow, &r, &skb, s.dataoff), s.appended) << c.name;
        }
        const std::string stored = r.data != nullptr ? std::string(r.data) : std::string();
        EXPECT_EQ(stored, c.stored) << c.name;
        EXPECT_EQ(r.data_len, c.stored.size()) << c.name;
        EXPECT_EQ((r.status & QX_IGNORED_BIT) != 0, c.ignored) << c.name;
        flow_data_free(&r);
        flow_exit(&flow);
    }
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
