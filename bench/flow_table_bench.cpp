// The flow table's per-packet pair (hash_find + hash_entry_put) over 65,536 live flows in 8192
// buckets, in trains of 8 packets per flow and in uniform random order; the recycle of a full
// table at four sizes (constant time: run under callgrind with --toggle-collect=recycle_batch
// for instructions per recycle); and the memory of a 65,536-entry table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "flow.h"
#include "process_memory.h"

namespace {

qx_conntrack_tuple key_of(uint32_t n)
{
    qx_conntrack_tuple t;
    memset(&t, 0, sizeof(t));
    t.ip_v = 4;
    t.src.u3.ip = htonl(0x0a000000 + n);
    t.dst.u3.ip = htonl(0xc0a80000 + (n * 2654435761u >> 20));
    t.src.u.all = htons(static_cast<uint16_t>(1024 + n % 60000));
    t.dst.u.all = htons(443);
    t.dst.protonum = 6;
    return t;
}

struct Table {
    qx_hash_instance hash{};
    explicit Table(uint32_t entries, uint32_t buckets)
    {
        if (tuple_hash_init(&hash, buckets, entries) != 0)
            abort();
    }
    ~Table() { tuple_hash_destroy(&hash); }
    void fill(uint32_t count)
    {
        for (uint32_t n = 0; n < count; n++) {
            const qx_conntrack_tuple k = key_of(n);
            hash_entry_put(hash_add(&hash, &k));
        }
    }
};

constexpr uint32_t kFlows = 65536;

void find_put(benchmark::State &state, const std::vector<qx_conntrack_tuple> &keys, uint32_t flows)
{
    Table table(kFlows, 8192);
    table.fill(flows);
    size_t i = 0, missed = 0;
    for (auto _ : state) {
        qx_hash_item *e = hash_find(&table.hash, &keys[i++ % keys.size()]);
        if (e == nullptr)
            missed++;
        else
            hash_entry_put(e);
    }
    if (missed)
        state.SkipWithError("a flow was not found");
    state.SetItemsProcessed(state.iterations());
}

// Argument: live flows; 65,536 fill the table, 1,024 stay in the caches (the path without misses).
void BM_FindPutTrainsOf8(benchmark::State &state)
{
    const uint32_t flows = static_cast<uint32_t>(state.range(0));
    std::vector<uint32_t> order(flows);
    for (uint32_t n = 0; n < flows; n++)
        order[n] = n;
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    std::vector<qx_conntrack_tuple> keys;
    for (uint32_t n : order)
        for (int p = 0; p < 8; p++)
            keys.push_back(key_of(n));
    find_put(state, keys, flows);
}
BENCHMARK(BM_FindPutTrainsOf8)->Arg(kFlows)->Arg(1024);

void BM_FindPutUniform(benchmark::State &state)
{
    const uint32_t flows = static_cast<uint32_t>(state.range(0));
    std::mt19937 random(2);
    std::vector<qx_conntrack_tuple> keys;
    for (uint32_t i = 0; i < 8 * kFlows; i++)
        keys.push_back(key_of(random() % flows));
    find_put(state, keys, flows);
}
BENCHMARK(BM_FindPutUniform)->Arg(kFlows)->Arg(1024);

// Kept out of line so that callgrind can count its instructions alone.
__attribute__((noinline)) void recycle_batch(qx_hash_instance *hash, const qx_conntrack_tuple *keys, size_t count)
{
    for (size_t i = 0; i < count; i++)
        hash_entry_put(hash_add(hash, &keys[i]));
}

void BM_RecycleFullTable(benchmark::State &state)
{
    const uint32_t entries = static_cast<uint32_t>(state.range(0));
    Table table(entries, entries / 8);
    table.fill(entries);
    constexpr size_t kBatch = 1024;
    std::vector<qx_conntrack_tuple> keys;
    for (uint32_t n = 0; n < kBatch * 64; n++)
        keys.push_back(key_of(entries + n));
    size_t at = 0;
    for (auto _ : state) {
        recycle_batch(&table.hash, &keys[at], kBatch);
        at = (at + kBatch) % keys.size();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RecycleFullTable)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18)->Arg(1 << 20);

void BM_TableMemory(benchmark::State &state)
{
    for (auto _ : state) {
        const long before = qxbench::resident_bytes();
        Table table(kFlows, 8192);
        table.fill(kFlows);
        const long after = qxbench::resident_bytes();
        state.counters["rss_bytes"] = static_cast<double>(after - before);
        state.counters["rss_per_entry"] = static_cast<double>(after - before) / kFlows;
    }
    // Entry and record blocks (back link included) with their cache items, and an entry's share of
    // the buckets.
    auto block = [](size_t size) { return static_cast<double>(size + 8 + sizeof(qx_cache_item)); };
    state.counters["entry_bytes"] = block(sizeof(qx_hash_item));
    state.counters["record_bytes"] = block(sizeof(qx_info));
    state.counters["bucket_bytes_per_entry"] = 8192.0 * sizeof(list_head) / kFlows;
}
BENCHMARK(BM_TableMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
