// The flow table: its size from the request, least-recently-used recycling of a full table, lazy
// expiry, and clearing and deleting without leaking records.
#include "hash.h"

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "flow.h"
#include "flow_fixture.h"
#include "qxtest.h"

namespace {

using flowtest::FakeClock;
using flowtest::key_v4;
using flowtest::record;

// Callbacks of a table whose records are 8 bytes, for the size tests.
int tiny_allocated(qx_hash_instance *, qx_hash_item *, const void *) { return 0; }
uint32_t tiny_hash(const void *, uint32_t) { return 0; }
void tiny_freed(qx_hash_instance *, char *) {}
int tiny_compare(const void *, const char *) { return 0; }
void tiny_reused(qx_hash_item *, const void *) {}

TEST(FlowHash, TableSizeFromTheRequest)
{
    struct Case {
        uint32_t buckets, max;
        uint32_t table_buckets, entries;
        const char *warning;
    };
    const Case cases[] = {
        {8192, 0, 8192, 65536, nullptr},
        {8192, 100000, 8192, 100000,
         "ERROR: WARNING: Increase hash buckets, recommended to have hash_entry_max = (8*hash_buckets)"},
        {0, 0, 16, 128, nullptr},
        {5, 0, 16, 128, nullptr},
    };
    for (const Case &c : cases) {
        qx_hash_instance table;
        qxtest::StreamCapture out(1, stdout);
        ASSERT_EQ(hash_init(&table, c.buckets, c.max, tiny_allocated, tiny_hash, tiny_freed, tiny_compare,
                            tiny_reused, 8),
                  0);
        const std::string said = out.text();
        EXPECT_EQ(table.hash_buckets, c.table_buckets) << c.buckets << "/" << c.max;
        EXPECT_EQ(table.hash_entry_max, c.entries) << c.buckets << "/" << c.max;
        EXPECT_EQ(table.qx_hash_item_cache->count_free, c.entries);
        EXPECT_EQ(table.qx_info_cache->count_free, c.entries);
        if (c.warning)
            EXPECT_NE(said.find(c.warning), std::string::npos) << said;
        else
            EXPECT_EQ(said, "");
        hash_exit(&table);
    }
}

TEST(FlowHash, LargeTablesAreWarnedOfBeforeAnyAllocation)
{
    struct Case {
        uint32_t buckets, max;
        const char *warning;
    };
    const Case cases[] = {
        {8192, 1048577, "ERROR: WARNING: Hash initialize with large number of max entries at 1048577\n"},
        {1048577, 0, "ERROR: WARNING: Hash initialize with large number of buckets at 1048577\n"},
    };
    for (const Case &c : cases) {
        uint32_t buckets = 0, entries = 0;
        qxtest::StreamCapture out(1, stdout);
        hash_init_geometry(c.buckets, c.max, &buckets, &entries);
        EXPECT_NE(out.text().find(c.warning), std::string::npos) << c.warning;
        EXPECT_EQ(buckets, c.buckets);
    }
}

class FlowTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tuple_hash_init(&table_, 16, 0), 0);
        ASSERT_EQ(table_.hash_entry_max, 128u);
        ASSERT_EQ(flow_init(&flow_, 64, 16, 0, 0), 0);
    }
    void TearDown() override
    {
        tuple_hash_destroy(&table_);
        flow_exit(&flow_);
    }
    qx_hash_item *add(uint32_t n)
    {
        const qx_conntrack_tuple k = key_v4(n);
        return hash_add(&table_, &k);
    }
    qx_hash_item *find(uint32_t n)
    {
        const qx_conntrack_tuple k = key_v4(n);
        return hash_find(&table_, &k);
    }
    void fill(uint32_t first, uint32_t last)
    {
        for (uint32_t n = first; n <= last; n++) {
            qx_hash_item *e = add(n);
            ASSERT_NE(e, nullptr) << n;
            hash_entry_put(e);
        }
    }
    FakeClock clock_;
    qx_hash_instance table_;
    qx_flow_instance flow_;
};

TEST_F(FlowTable, FullTableRecyclesTheFlowUsedLongestAgoEvenUnexpired)
{
    fill(1, 1);
    qx_hash_item *two = add(2);
    ASSERT_NE(two, nullptr);
    flowtest::Payload payload("held payload");
    ASSERT_GT(flow_data_copy(&flow_, record(two), payload.skb(), 0), 0);
    record(two)->status = QX_CLASSIFIED_BIT;
    record(two)->sniname = strdup("example.com");
    record(two)->pde.pde_id = 13;
    record(two)->pde.machine_state_tcp_cs = 0;
    char *block = record(two)->data;
    hash_entry_put(two);
    fill(3, 128);
    // Key 1 becomes the most recent, key 2 the oldest.
    qx_hash_item *one = find(1);
    ASSERT_NE(one, nullptr);
    hash_entry_put(one);

    qx_hash_item *reused = add(129);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused, two);
    const qx_info *r = record(reused);
    const qx_conntrack_tuple k129 = key_v4(129);
    EXPECT_TRUE(qx_ct_tuple_equal(&r->tuple, &k129));
    EXPECT_EQ(r->status, 0u);
    EXPECT_EQ(r->data, block);
    EXPECT_EQ(r->data[0], '\0');
    EXPECT_EQ(r->data_len, 0u);
    EXPECT_EQ(r->sniname, nullptr);
    EXPECT_EQ(r->pde.pde_id, -1);
    EXPECT_EQ(r->pde.machine_state_tcp_cs, 1);
    hash_entry_put(reused);

    EXPECT_EQ(find(2), nullptr);
    qx_hash_item *again = find(1);
    ASSERT_NE(again, nullptr);
    hash_entry_put(again);
    EXPECT_EQ(table_.hash_entry_count, 128u);
}

TEST_F(FlowTable, ExpiredFlowIsFoundAgainAsAFreshFlow)
{
    fill(1, 1);
    qx_hash_item *e = find(1);
    ASSERT_NE(e, nullptr);
    flowtest::Payload payload("GET / HTTP/1.1");
    ASSERT_GT(flow_data_copy(&flow_, record(e), payload.skb(), 0), 0);
    record(e)->packets = 3;
    record(e)->data_packets = 2;
    record(e)->status = QX_POLICY_DENIED;
    record(e)->sniname = strdup("example.com");
    record(e)->url = strdup("http://example.com/");
    hash_entry_timeout(e, 5);
    hash_entry_put(e);

    FakeClock::step(4);
    e = find(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(record(e)->status, static_cast<uint32_t>(QX_POLICY_DENIED)) << "not yet expired";
    hash_entry_timeout(e, 5);
    hash_entry_put(e);

    FakeClock::step(6);
    e = find(1);
    ASSERT_NE(e, nullptr);
    const qx_info *r = record(e);
    EXPECT_EQ(r->status, 0u);
    EXPECT_EQ(r->packets, 0u);
    EXPECT_EQ(r->data_packets, 0u);
    EXPECT_EQ(r->data_len, 0u);
    EXPECT_STREQ(r->data, "");
    EXPECT_EQ(r->sniname, nullptr);
    EXPECT_EQ(r->url, nullptr);
    EXPECT_EQ(e->timeout, FakeClock::now() + 3600);
    hash_entry_put(e);
}

// Fault: cleared entries kept poisoned links that a later recycle unlinked again, and the table's
// deletion walked only the buckets, so cleared entries' texts leaked (LeakSanitizer).
TEST_F(FlowTable, ClearedEntriesAreRecycledAndFreed)
{
    fill(1, 128);
    hash_clear(&table_);
    EXPECT_EQ(find(1), nullptr);
    EXPECT_EQ(table_.hash_entry_count, 128u);
    for (uint32_t n = 200; n < 200 + 129; n++) {
        qx_hash_item *e = add(n);
        ASSERT_NE(e, nullptr) << n;
        record(e)->sniname = strdup("recycled.example");
        hash_entry_put(e);
    }
    qx_hash_item *last = find(328);
    ASSERT_NE(last, nullptr);
    hash_entry_put(last);
    EXPECT_EQ(find(200), nullptr) << "recycled by the 129th add";
    hash_clear(&table_);
}

// Fault: a fixed seed let crafted flows be placed in one bucket; each table draws its own.
TEST(FlowHash, EachTableDrawsItsOwnSeed)
{
    qx_hash_instance a, b;
    ASSERT_EQ(tuple_hash_init(&a, 16, 0), 0);
    ASSERT_EQ(tuple_hash_init(&b, 16, 0), 0);
    EXPECT_NE(a.hash_initval, b.hash_initval);
    tuple_hash_destroy(&a);
    tuple_hash_destroy(&b);
}

TEST(FlowHash, AFailedOrNeverMadeTableIsSafeToClearAndDelete)
{
    qx_hash_instance table;
    memset(&table, 0, sizeof(table));
    hash_clear(&table);
    hash_exit(&table);
    hash_exit(&table);
    EXPECT_EQ(table.hash_table, nullptr);
}

}  // namespace
