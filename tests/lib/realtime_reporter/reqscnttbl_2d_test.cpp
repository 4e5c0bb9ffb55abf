// Request-count tables: counting and refusals, names, signed iteration order, exact finds, and
// the sub-identifier order with its lower-bound search that the SNMP tables walk.
#include "reqscnttbl_2d.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Counts a few ids into small request-count tables and reads the rows back through iterators. Each
// test gets its own one-level or two-level table from a wrapper that destroys it at scope end. An
// iterator from a find or a get_first belongs to the caller: handing it to a next function gives
// it up, otherwise the test frees it. The signed order and the sub-identifier order are checked by
// the same walk, given the matching next function.
struct Table {
    explicit Table(int is_2d) { EXPECT_EQ(reqscnttbl_2d_init(&t, is_2d), 0); }
    ~Table() { reqscnttbl_2d_destroy(&t); }
    reqscnttbl_2d_type t{};
};

using Key = std::pair<int32_t, int32_t>;

// Every row from `it` on (the walk frees it), with next as given.
std::vector<Key> walk(reqscnttbl_2d_iterator_type *it, reqscnttbl_2d_iterator_type *(*next)(reqscnttbl_2d_iterator_type *))
{
    std::vector<Key> keys;
    while (it != nullptr) {
        // The -1 stays for a one-level table, where get is given a null inner pointer because it
        // refuses to report an inner id there.
        int32_t id = 0, inner = -1;
        EXPECT_EQ(reqscnttbl_2d_get(it, &id, it->tbl->is_2d ? &inner : nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
                  0);
        keys.emplace_back(id, inner);
        it = next(it);
    }
    return keys;
}

// A copy of a row's values, usable after its iterator is freed. has_name tells a row without a
// name from one whose name is empty.
struct Row {
    std::string name;
    bool has_name;
    size_t len;
    uint64_t access, allowed, denied;
};

Row read_row(reqscnttbl_2d_iterator_type *it)
{
    const char *name = nullptr;
    Row r{};
    EXPECT_EQ(reqscnttbl_2d_get(it, nullptr, nullptr, &name, &r.len, &r.access, &r.allowed, &r.denied), 0);
    r.has_name = name != nullptr;
    if (name != nullptr)
        r.name.assign(name, r.len);
    return r;
}

TEST(Reqscnttbl2d, OneLevelCountsNamesAndRefusals)
{
    Table tb(0);
    EXPECT_EQ(reqscnttbl_2d_increment(&tb.t, 7, -1, 0), 0);
    EXPECT_EQ(reqscnttbl_2d_increment(&tb.t, 7, -1, 1), 0);
    EXPECT_EQ(reqscnttbl_2d_increment(&tb.t, 7, -1, 0), 0);
    // A refused call must leave no trace: the counts read below stay at 3, 1 and 2, from one
    // allowed and two denied requests.
    EXPECT_EQ(reqscnttbl_2d_increment(&tb.t, 7, 3, 1), -1) << "an inner id in a one-level table";
    EXPECT_EQ(reqscnttbl_2d_attach_string(&tb.t, 9, "nine"), -1) << "naming before counting";
    EXPECT_EQ(reqscnttbl_2d_increment(&tb.t, 9, -1, 1), 0);

    reqscnttbl_2d_iterator_type *it = reqscnttbl_2d_find_1d(&tb.t, 7);
    ASSERT_NE(it, nullptr);
    Row r = read_row(it);
    EXPECT_EQ(std::tie(r.access, r.allowed, r.denied), std::make_tuple(3u, 1u, 2u));
    EXPECT_FALSE(r.has_name);
    int32_t inner = 0;
    EXPECT_EQ(reqscnttbl_2d_get(it, nullptr, &inner, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    reqscnttbl_2d_iterator_free(it);

    it = reqscnttbl_2d_find_1d(&tb.t, 9);
    r = read_row(it);
    EXPECT_FALSE(r.has_name) << "the earlier naming stored nothing";
    EXPECT_EQ(r.len, 0u);
    reqscnttbl_2d_iterator_free(it);

    ASSERT_EQ(reqscnttbl_2d_attach_string(&tb.t, 7, "carol"), 0);
    // Giving the same name again succeeds, and the longer name after it replaces the stored one.
    ASSERT_EQ(reqscnttbl_2d_attach_string(&tb.t, 7, "carol"), 0);
    ASSERT_EQ(reqscnttbl_2d_attach_string(&tb.t, 7, "fourteenletter"), 0);
    it = reqscnttbl_2d_find_1d(&tb.t, 7);
    r = read_row(it);
    EXPECT_EQ(r.name, "fourteenletter");
    EXPECT_EQ(r.len, 14u);
    reqscnttbl_2d_iterator_free(it);
    EXPECT_EQ(reqscnttbl_2d_find_2d(&tb.t, 7, -1), nullptr) << "a one-level table has no two-level rows";
}

TEST(Reqscnttbl2d, SignedOrderAndFinds)
{
    Table one(0);
    for (int32_t id : {3, -5, 12})
        reqscnttbl_2d_increment(&one.t, id, -1, 1);
    EXPECT_EQ(walk(reqscnttbl_2d_get_first(&one.t), reqscnttbl_2d_get_next),
              (std::vector<Key>{{-5, -1}, {3, -1}, {12, -1}}));

    Table two(1);
    for (Key k : std::vector<Key>{{3, 1}, {1, 5}, {1, 2}})
        reqscnttbl_2d_increment(&two.t, k.first, k.second, 1);
    EXPECT_EQ(walk(reqscnttbl_2d_get_first(&two.t), reqscnttbl_2d_get_next),
              (std::vector<Key>{{1, 2}, {1, 5}, {3, 1}}));
    // In a two-level table a find by id alone stands on that id's first row, and walking on from
    // there continues into the next id.
    EXPECT_EQ(walk(reqscnttbl_2d_find_1d(&two.t, 1), reqscnttbl_2d_get_next),
              (std::vector<Key>{{1, 2}, {1, 5}, {3, 1}}));
    EXPECT_EQ(walk(reqscnttbl_2d_find_2d(&two.t, 1, 5), reqscnttbl_2d_get_next), (std::vector<Key>{{1, 5}, {3, 1}}));
    EXPECT_EQ(reqscnttbl_2d_find_2d(&two.t, 1, 3), nullptr);
    EXPECT_EQ(reqscnttbl_2d_find_1d(&two.t, 2), nullptr);
    // The last row's next frees the iterator (ASan reports a leak otherwise).
    EXPECT_EQ(reqscnttbl_2d_get_next(reqscnttbl_2d_find_2d(&two.t, 3, 1)), nullptr);

    Table empty(1);
    EXPECT_EQ(reqscnttbl_2d_get_first(&empty.t), nullptr);
    EXPECT_EQ(reqscnttbl_2d_get_first_oid(&empty.t), nullptr);
    uint64_t none[] = {0};
    EXPECT_EQ(reqscnttbl_2d_find_next_oid(&empty.t, none, 1), nullptr);
}

TEST(Reqscnttbl2d, SubIdentifierOrderServesNegativeIdsLast)
{
    Table two(1);
    const int32_t big = -2147483647 - 1;  // 2^31 as a sub-identifier
    for (Key k : std::vector<Key>{{big, 5}, {5, 17}, {7, 5}, {7, -3}, {7, 12}, {-1, 2}})
        reqscnttbl_2d_increment(&two.t, k.first, k.second, 1);
    // As unsigned 32-bit numbers -3 is 4294967293, big is 2147483648 and -1 is 4294967295, so -3
    // ends id 7 and -1 ends the table.
    EXPECT_EQ(walk(reqscnttbl_2d_get_first_oid(&two.t), reqscnttbl_2d_get_next_oid),
              (std::vector<Key>{{5, 17}, {7, 5}, {7, 12}, {7, -3}, {big, 5}, {-1, 2}}));

    // next is compared only when found is true. 0xfffffffd is -3, the last row of id 7, so big
    // follows. An inner part of (1ull << 32) + 5 is above any 32-bit id and also leads to big; cut
    // to 5 it would give {7, 12}.
    struct Case {
        std::vector<uint64_t> index;
        bool found;
        Key next;
    } cases[] = {
        {{}, true, {5, 17}},
        {{5}, true, {5, 17}},            // an id alone: its first row
        {{6}, true, {7, 5}},             // an id without rows: the next id's first row
        {{7, 5}, true, {7, 12}},
        {{7, 6}, true, {7, 12}},         // an absent row: the next row of the same id
        {{7, 12}, true, {7, -3}},
        {{7, 0xfffffffd}, true, {big, 5}},
        {{7, 12, 1}, true, {7, -3}},     // longer than an index: after the row it extends
        {{(1ull << 32) + 5}, false, {}},  // never cut to 32 bits
        {{7, (1ull << 32) + 5}, true, {big, 5}},
        {{0x80000000u}, true, {big, 5}},
        {{0xffffffffu, 2}, false, {}},
        {{0xffffffffu, 1}, true, {-1, 2}},
    };
    for (const auto &c : cases) {
        // For an empty vector data() may be null, so only the zero size says that the search
        // starts from the beginning.
        reqscnttbl_2d_iterator_type *it = reqscnttbl_2d_find_next_oid(&two.t, c.index.data(), c.index.size());
        std::string what = ::testing::PrintToString(c.index);
        ASSERT_EQ(it != nullptr, c.found) << what;
        if (it == nullptr)
            continue;
        int32_t id = 0, inner = 0;
        reqscnttbl_2d_get(it, &id, &inner, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(Key(id, inner), c.next) << what;
        reqscnttbl_2d_iterator_free(it);
    }

    Table one(0);
    for (int32_t id : {3, 7, 12, big})
        reqscnttbl_2d_increment(&one.t, id, -1, 1);
    // 0 can stand for no row because no id here is 0, and the id read below keeps its 0 when
    // nothing is found. 0x80000000 is big itself, the last row, so nothing follows it.
    struct OneCase {
        std::vector<uint64_t> index;
        int32_t next;  // 0: none
    } one_cases[] = {
        {{}, 3}, {{3}, 7}, {{5}, 7}, {{12}, big}, {{0x80000000u}, 0}, {{(1ull << 32) + 3}, 0}, {{3, 1}, 7},
    };
    for (const auto &c : one_cases) {
        reqscnttbl_2d_iterator_type *it = reqscnttbl_2d_find_next_oid(&one.t, c.index.data(), c.index.size());
        int32_t id = 0;
        if (it != nullptr)
            reqscnttbl_2d_get(it, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(id, c.next) << ::testing::PrintToString(c.index);
        reqscnttbl_2d_iterator_free(it);
    }
}

}  // namespace
