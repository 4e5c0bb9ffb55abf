// The flow table under its three kinds of thread at once: a worker tracking packets, a verdict
// thread looking flows up and changing their status, and the configuration thread switching
// detection rows. Run under ThreadSanitizer (scripts/test-tsan.sh).
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "flow.h"
#include "flow_fixture.h"
#include "pde.h"

namespace {

using flowtest::key_v4;
using flowtest::Payload;
using flowtest::record;

// Leaves every detection row switched on, as the program starts.
struct DisabledFlags {
    ~DisabledFlags()
    {
        for (pde_metadata &row : pde_info)
            row.disabled.store(0, std::memory_order_relaxed);
    }
};

TEST(FlowTableThread, WorkerVerdictAndConfigurationThreadsShareTheTable)
{
    constexpr uint32_t kFlows = 65536;
    constexpr uint32_t kPasses = 2;
    qx_hash_instance table{};
    qx_flow_instance flow{};
    ASSERT_EQ(tuple_hash_init(&table, 8192, 0), 0);
    ASSERT_EQ(flow_init(&flow, 64, 16, 0, 0), 0);
    DisabledFlags restore;
    std::atomic<bool> done{false};
    uint64_t policy_found = 0;

    std::thread verdicts([&] {
        std::mt19937 random(7);
        while (!done.load()) {
            const qx_conntrack_tuple key = key_v4(random() % kFlows);
            qx_hash_item *e = flow_track_policy(&flow, &table, &key);
            if (e == nullptr)
                continue;
            policy_found++;
            qx_info *r = record(e);
            if (random() % 2)
                set_bit(QX_CLASSIFIED_BIT, &r->status);
            else
                clear_bit(QX_CLASSIFIED_BIT, &r->status);
            flow_release(e);
        }
    });
    std::thread configuration([&] {
        int round = 0;
        while (!done.load()) {
            for (int id = 1; id < QX_PDE_MAX_ID; id++)
                pde_info[id].disabled.store((id + round) % 2, std::memory_order_relaxed);
            round++;
            std::this_thread::yield();
        }
    });

    Payload payload("GET / HTTP/1.1\r\n");
    uint64_t tracked = 0, analysed = 0;
    for (uint32_t pass = 0; pass < kPasses; pass++) {
        for (uint32_t n = 0; n < kFlows; n++) {
            const qx_conntrack_tuple key = key_v4(n);
            qx_hash_item *entry = nullptr;
            flow_track_packet(&flow, &table, payload.skb(), &key, nullptr, &entry);
            tracked++;
            if (entry == nullptr)
                continue;
            analysed++;
            // What a signature guard reads on the worker.
            if (pde_info[QX_PDE_ID_HTTP].disabled.load(std::memory_order_relaxed) == 0)
                pde_execute(&record(entry)->pde, 6, 40000, 80, "GET", 3);
            hash_entry_put(entry);
        }
    }
    done.store(true);
    verdicts.join();
    configuration.join();

    EXPECT_EQ(qx_counter_get(flow.flow_hash_add), kFlows);
    EXPECT_EQ(qx_counter_get(flow.flow_hash_add_error), 0u);
    EXPECT_EQ(qx_counter_get(flow.flow_hash_add) + qx_counter_get(flow.flow_hash_find), tracked + policy_found);
    EXPECT_EQ(analysed + qx_counter_get(flow.flow_packets_marked_classified), tracked);
    EXPECT_EQ(table.hash_entry_count, kFlows);
    tuple_hash_destroy(&table);
    flow_exit(&flow);
}

}  // namespace
