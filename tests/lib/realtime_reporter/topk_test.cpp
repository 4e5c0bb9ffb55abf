// Top-k counter sets and grouped sets: counting, dropping through the common offset, eviction,
// order among equal counts, the read cursor, group cursors and allocation failures.
#include "topk.h"

#include <string.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Rows = std::vector<std::pair<std::string, uint64_t>>;

// Counts streams of strings into small top-k sets and compares the rows read back, highest count
// first, with results worked by hand or with a plain vector model. Reading goes by position under
// the set's lock, and each string is copied with its length because a key may hold zero bytes.
// Grouped sets add an order by id and a cursor that has to be found again once a new group
// appears.
Rows topk_rows(topk_type *t)
{
    Rows rows;
    topk_set_lock(t, 1);
    for (size_t p = 0; p < topk_num_counters(t); p++) {
        uint64_t count = 0;
        size_t len = 0;
        const char *s = topk_get_counter_len(t, p, &count, &len);
        rows.emplace_back(std::string(s, len), count);
    }
    topk_set_lock(t, 0);
    return rows;
}

struct TopkSet {
    explicit TopkSet(int capacity) { EXPECT_EQ(topk_init(&t, capacity), 0); }
    ~TopkSet() { topk_destroy(&t); }
    void count(const std::vector<std::string> &strings)
    {
        for (const auto &s : strings)
            EXPECT_EQ(topk_increment_counter_p(&t, s.data(), s.data() + s.size()), 0) << s;
    }
    topk_type t{};
};

TEST(Topk, StreamsGiveTheCountsAndOrder)
{
    // In the first case a and b fill the set; c finds b at 1 and is dropped, which lowers the
    // offset to -1. b's effective count is now 0, so d takes its place, stored as 1 - (-1) = 2.
    // Rows report stored counts, so d reads 2, below a, which got there first.
    struct Case {
        const char *what;
        int capacity;
        std::vector<std::string> stream;
        Rows expected;
    } cases[] = {
        {"c dropped, d evicts b", 2, {"a", "a", "b", "c", "d"}, {{"a", 2}, {"d", 2}}},
        {"the first to reach a count reads first", 3, {"x", "y", "y", "x"}, {{"y", 2}, {"x", 2}}},
        {"equal counts keep arrival order", 4, {"p", "q", "r"}, {{"p", 1}, {"q", 1}, {"r", 1}}},
        {"the empty string counts", 2, {"", "", "e"}, {{"", 2}, {"e", 1}}},
        {"letter case makes two strings", 3, {"Host", "host", "host"}, {{"host", 2}, {"Host", 1}}},
        {"a full set of hot strings keeps counting", 2, {"a", "b", "a", "b", "b"}, {{"b", 3}, {"a", 2}}},
    };
    for (const auto &c : cases) {
        TopkSet s(c.capacity);
        s.count(c.stream);
        EXPECT_EQ(topk_rows(&s.t), c.expected) << c.what;
    }
}

TEST(Topk, NulTerminatedFormAndBytesInsideTheKey)
{
    TopkSet s(4);
    // A null end means the key runs to its terminating zero. The first three of the bytes below
    // are the same key, while all five make another one.
    ASSERT_EQ(topk_increment_counter_p(&s.t, "abc", nullptr), 0);
    const char bytes[] = {'a', 'b', 'c', '\0', 'd'};
    ASSERT_EQ(topk_increment_counter_p(&s.t, bytes, bytes + 3), 0);
    ASSERT_EQ(topk_increment_counter_p(&s.t, bytes, bytes + 5), 0);
    EXPECT_EQ(topk_rows(&s.t), (Rows{{"abc", 2}, {std::string(bytes, 5), 1}}));
}

TEST(Topk, ReadingByPositionMovesTheCursor)
{
    TopkSet s(8);
    // counts 7 (s0) down to 1 (s6)
    for (int i = 0; i < 7; i++)
        for (int n = 0; n < 7 - i; n++)
            s.count({"s" + std::to_string(i)});
    topk_set_lock(&s.t, 1);
    uint64_t count = 0;
    // Reading 5 and then 2 goes back past the cursor, and positions beyond the seven rows give
    // null without spoiling the read that follows.
    EXPECT_STREQ(topk_get_counter(&s.t, 5, &count), "s5");
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(topk_get_counter(&s.t, 2, &count), "s2");
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(topk_get_counter(&s.t, 7, &count), nullptr);
    EXPECT_EQ(topk_get_counter(&s.t, 100, &count), nullptr);
    EXPECT_STREQ(topk_get_counter(&s.t, 6, &count), "s6");
    topk_set_lock(&s.t, 0);
    // A count clears the cursor: reading starts again from the top.
    s.count({"s6", "s6", "s6", "s6", "s6", "s6", "s6"});
    topk_set_lock(&s.t, 1);
    EXPECT_STREQ(topk_get_counter(&s.t, 0, &count), "s6");
    EXPECT_EQ(count, 8u);
    topk_set_lock(&s.t, 0);
}

TEST(Topk, OffsetBelowThirtyTwoBitsKeepsCountsRight)
{
    TopkSet s(2);
    const int64_t start = -2147483648LL + 2;
    topk_set_offset(&s.t, start);
    s.count({"a", "a", "b"});
    // Drops and evictions alternate: every newcomer finds the head at effective 1 (drop) or 0
    // (evict), so the offset falls by four, past the 32-bit range.
    for (int i = 0; i < 10; i++)
        s.count({"x" + std::to_string(i)});
    // x0, x2, x5 and x8 are dropped and the other six evict, so the offset goes from -2147483646
    // to -2147483650.
    EXPECT_EQ(topk_offset(&s.t), start - 4);
    EXPECT_LT(topk_offset(&s.t), -2147483647LL - 1);
    // A newcomer is stored as 1 - offset: x9 enters after all four drops, 1 - (start - 4) = 5 -
    // start, and x6 after three, 4 - start. Both exceed the signed 32-bit range.
    EXPECT_EQ(topk_rows(&s.t), (Rows{{"x9", static_cast<uint64_t>(5 - start)}, {"x6", static_cast<uint64_t>(4 - start)}}));
}

TEST(Topk, OffsetDropsAndEvictionsMatchAPlainModel)
{
    // A small stream checked against counting by hand with the Part's rules.
    TopkSet s(3);
    s.count({"a", "a", "a", "b", "b", "c", "d", "e", "f", "g"});
    // a3 b2 c1 | d: drop(off -1) | e evicts c (stored 2) | f: head e eff 1 -> drop (off -2)
    // | g: head e eff 0 -> evict, stored 3
    EXPECT_EQ(topk_offset(&s.t), -2);
    // g is stored as 1 - (-2) = 3. It moves past b's 2 but not past a's equal 3, so a still reads
    // first.
    EXPECT_EQ(topk_rows(&s.t), (Rows{{"a", 3}, {"g", 3}, {"b", 2}}));
}

// -1 lets every allocation through, 0 fails each one, and a positive value allows that many before
// failing.
int fail_after = -1;
void *failing_realloc(void *block, size_t size)
{
    if (fail_after == 0)
        return nullptr;
    if (fail_after > 0)
        fail_after--;
    return realloc(block, size);
}

TEST(Topk, FailingAllocationLeavesAConsistentSet)
{
    // The hook is global, so it is put back at the end for the other tests. The inner scope ends
    // first, so the set is destroyed while the hook that served its allocations is still in place.
    auto *saved = topk_block_realloc;
    topk_block_realloc = failing_realloc;
    {
        TopkSet s(2);
        fail_after = 0;
        EXPECT_EQ(topk_increment_counter_p(&s.t, "a", nullptr), -1) << "a new counter that cannot be made";
        EXPECT_EQ(topk_num_counters(&s.t), 0u);
        fail_after = -1;
        s.count({"a", "a", "b", "c"});  // b dropped to effective 0
        fail_after = 0;
        // dd picks b for eviction, and the failed resize costs b its place, so only a remains.
        EXPECT_EQ(topk_increment_counter_p(&s.t, "dd", nullptr), -1) << "an evicted block that cannot be resized";
        fail_after = -1;
        EXPECT_EQ(topk_rows(&s.t), (Rows{{"a", 2}}));
        // b is gone from the map too: counting it again makes a new counter.
        s.count({"b"});
        // The offset is still -1 from dropping c, so b returns as 1 - (-1) = 2, below a, which
        // reached 2 earlier.
        EXPECT_EQ(topk_rows(&s.t), (Rows{{"a", 2}, {"b", 2}}));
    }
    topk_block_realloc = saved;
}

// The counting rules step by step over a plain vector (index 0 the head), for comparison.
struct TopkModel {
    size_t capacity = 1;
    // Zero or negative. A stored count plus offset is the effective count, so one decrement lowers
    // all of them without touching the list.
    int64_t offset = 0;
    std::vector<std::pair<std::string, uint64_t>> list;
    // Moves entry i up past strictly smaller counts and stops below an equal one, so the first to
    // reach a count stays nearer the top. The insert goes to to - 1 because the erase shifts later
    // entries down: with counts 3, 2, 3 and i = 0, to stops at 2 and the result is 2, 3, 3.
    void reorder(size_t i)
    {
        auto c = list[i];
        size_t to = i + 1;
        while (to < list.size() && list[to].second < c.second)
            to++;
        list.erase(list.begin() + static_cast<long>(i));
        list.insert(list.begin() + static_cast<long>(to - 1), c);
    }
    void count(const std::string &s)
    {
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i].first == s) {
                list[i].second++;
                reorder(i);
                return;
            }
        }
        if (list.size() < capacity) {
            // Storing 1 - offset makes the effective count 1. The entry starts at the head, the
            // lowest place, and reorder lifts it past smaller counts.
            list.insert(list.begin(), {s, static_cast<uint64_t>(1 - offset)});
            reorder(0);
        } else if (static_cast<int64_t>(list[0].second) + offset == 0) {
            list[0] = {s, static_cast<uint64_t>(1 - offset)};
            reorder(0);
        } else {
            // The newcomer is not kept, but its arrival brings the head one step nearer to
            // eviction.
            offset--;
        }
    }
    Rows rows() const { return Rows(list.rbegin(), list.rend()); }
};

TEST(Topk, RandomStreamsMatchTheStepByStepRules)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 60; round++) {
        size_t capacity = 1 + rng() % 12;
        size_t alphabet = 1 + rng() % 40;
        TopkSet s(static_cast<int>(capacity));
        TopkModel m;
        m.capacity = capacity;
        for (int i = 0; i < 400; i++) {
            // Skewed: low letters come far more often.
            size_t pick = (rng() % alphabet) * (rng() % alphabet) / alphabet;
            std::string str = "s" + std::to_string(pick);
            s.count({str});
            m.count(str);
        }
        ASSERT_EQ(topk_rows(&s.t), m.rows()) << "round " << round;
        // Rows show stored counts only, so a wrong number of drops may not show there; the offset
        // reveals it.
        ASSERT_EQ(topk_offset(&s.t), m.offset) << "round " << round;
    }
}

TEST(Topk, HashIsThePartsFunction)
{
    // A null range gives 0 while an empty one gives 1. One byte gives 1000000001 plus its value,
    // 97 for 'a', and 0xff adds -1 rather than 255, so bytes count as signed.
    EXPECT_EQ(topk_mystring_hash(nullptr, nullptr), 0u);
    const char *e = "";
    EXPECT_EQ(topk_mystring_hash(e, e), 1u);
    const char *a = "a";
    EXPECT_EQ(topk_mystring_hash(a, a + 1), 1000000001u + 97u);
    const char high[] = {static_cast<char>(0xff)};
    EXPECT_EQ(topk_mystring_hash(high, high + 1), 1000000001u - 1u);
}

struct Grouped {
    Grouped() { EXPECT_EQ(grouped_topk_init(&g, 2), 0); }
    ~Grouped() { grouped_topk_destroy(&g); }
    void count(int32_t id, const char *name, const char *s)
    {
        EXPECT_EQ(grouped_topk_increment_counter_p(&g, s, nullptr, name, id), 0);
    }
    grouped_topk_type g{};
};

TEST(GroupedTopk, GroupsWalkInIdOrderAndCursorsGoStale)
{
    Grouped gr;
    gr.count(7, "g7", "a");
    gr.count(3, "g3", "b");
    gr.count(3, "g3", "b");
    gr.count(3, "g3", "c");
    grouped_topk_set_lock(&gr.g, 1);
    EXPECT_EQ(grouped_topk_num_groups(&gr.g), 2u);
    std::vector<int32_t> ids;
    for (grouped_topk_internal_type *c = grouped_topk_get_first(&gr.g); c != nullptr;) {
        int32_t id = 0;
        size_t n = 0;
        ASSERT_NE(grouped_topk_access(&gr.g, c, &id, &n), nullptr);
        ids.push_back(id);
        // get_next changes the cursor in place and returns 0 even at the end, where the cursor
        // becomes null; a stale cursor gives -1 instead.
        ASSERT_EQ(grouped_topk_get_next(&gr.g, &c), 0);
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{3, 7}));
    grouped_topk_internal_type *kept = grouped_topk_find(&gr.g, 3);
    ASSERT_NE(kept, nullptr);
    uint64_t count = 0;
    EXPECT_STREQ(grouped_topk_get_counter(&gr.g, kept, 0, &count), "b");
    EXPECT_EQ(count, 2u);
    grouped_topk_set_lock(&gr.g, 0);

    gr.count(5, "g5", "z");  // a new group clears the cursor
    grouped_topk_set_lock(&gr.g, 1);
    EXPECT_EQ(grouped_topk_access(&gr.g, kept, nullptr, nullptr), nullptr);
    EXPECT_EQ(grouped_topk_get_counter(&gr.g, kept, 0, &count), nullptr);
    EXPECT_EQ(grouped_topk_get_next(&gr.g, &kept), -1);
    kept = grouped_topk_find(&gr.g, 3);
    EXPECT_STREQ(grouped_topk_access(&gr.g, kept, nullptr, nullptr), "g3");
    EXPECT_EQ(grouped_topk_find(&gr.g, 4), nullptr);
    EXPECT_EQ(grouped_topk_access(&gr.g, kept, nullptr, nullptr), nullptr) << "a failed find leaves no cursor";
    grouped_topk_set_lock(&gr.g, 0);
}

TEST(GroupedTopk, RenameKeepsCounts)
{
    Grouped gr;
    gr.count(4, "short", "a");
    // The id alone picks the group: the new name replaces the old one, and a goes on to 2 in the
    // same counter.
    gr.count(4, "a much longer name", "a");
    grouped_topk_set_lock(&gr.g, 1);
    grouped_topk_internal_type *c = grouped_topk_find(&gr.g, 4);
    size_t n = 0;
    EXPECT_STREQ(grouped_topk_access(&gr.g, c, nullptr, &n), "a much longer name");
    EXPECT_EQ(n, 1u);
    uint64_t count = 0;
    EXPECT_STREQ(grouped_topk_get_counter(&gr.g, c, 0, &count), "a");
    EXPECT_EQ(count, 2u);
    grouped_topk_set_lock(&gr.g, 0);
}

TEST(GroupedTopk, SubIdentifierOrderPutsNegativeIdsLast)
{
    Grouped gr;
    for (int32_t id : {-1, 9, -2147483647 - 1, 0, 2})
        gr.count(id, "g", "a");
    grouped_topk_set_lock(&gr.g, 1);
    std::vector<int32_t> ids;
    // The last argument 1 lets an equal id match, so id 0 is included; with 0 the search is for a
    // strictly greater id.
    for (grouped_topk_internal_type *c = grouped_topk_find_next_oid(&gr.g, 0, 1); c != nullptr;) {
        ids.push_back(c->group_id);
        ASSERT_EQ(grouped_topk_get_next_oid(&gr.g, &c), 0);
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 2, 9, -2147483647 - 1, -1}));
    EXPECT_EQ(grouped_topk_find_next_oid(&gr.g, 3, 0)->group_id, 9);
    EXPECT_EQ(grouped_topk_find_next_oid(&gr.g, 9, 0)->group_id, -2147483647 - 1);
    EXPECT_EQ(grouped_topk_find_next_oid(&gr.g, 0xffffffffu, 1)->group_id, -1);
    EXPECT_EQ(grouped_topk_find_next_oid(&gr.g, 0xffffffffu, 0), nullptr);
    // Cut to 32 bits the id would be 2, and the search would give 9.
    EXPECT_EQ(grouped_topk_find_next_oid(&gr.g, (1ull << 32) + 2, 0), nullptr) << "not cut to 32 bits";
    grouped_topk_set_lock(&gr.g, 0);
}

}  // namespace
