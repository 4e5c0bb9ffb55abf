/*
 * Exercises a list that copies strings into chained pools and keeps their addresses in a separate
 * pointer array. The tests create a list, add texts, read them back through contents() or by
 * index, and look straight at the record's fields to check how memory was sized and reused. A list
 * from string_list_initialize_size is handed over as a pointer, while string_list_initialize fills
 * a record the caller owns; both end with string_list_destroy. Bad indexes are checked through
 * errno as well, which has to be cleared before the call.
 */
#include "string_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Counts from the newest pool back through prev, so the walk relies on a null prev in the oldest
// pool and gives 0 when current_pool is null.
size_t pool_count(const string_list_type *list)
{
    size_t n = 0;
    for (const string_list_pool_type *p = list->current_pool; p; p = p->prev)
        n++;
    return n;
}

std::vector<std::string> contents(const string_list_type *list)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < string_list_get_size(list); i++)
        out.emplace_back(string_list_get_str(list, i));
    return out;
}

}  // namespace

TEST(StringListCreate, InitializeSizeHoldsPoolAndStepInBounds)
{
    // Both results are clamped, the pool size to 50..10000 and the step to 5..200. Between the
    // bounds the step is the count plus one: 10 gives 11 and 199 gives 200. With SIZE_MAX that
    // addition would wrap to 0 and end at the lower bound 5, hence the row expecting 200.
    struct Case {
        size_t total_len, total_count;
        size_t pool_size, step;
    } cases[] = {
        {0, 0, 50, 5},
        {100000, 1000, 10000, 200},
        {100, 10, 100, 11},
        {60, 3, 60, 5},
        {10000, 199, 10000, 200},
        {SIZE_MAX, SIZE_MAX, 10000, 200},
    };
    for (const Case &c : cases) {
        string_list_type *list = string_list_initialize_size(c.total_len, c.total_count);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->pool_size, c.pool_size) << c.total_len;
        EXPECT_EQ(list->ptr_array_resize_len, c.step) << c.total_count;
        EXPECT_EQ(list->ptr_array_len, c.step * sizeof(char *));
        EXPECT_EQ(list->ptr_count, 0u);
        EXPECT_EQ(list->pool_bytes_used, 0u);
        EXPECT_EQ(pool_count(list), 1u);
        string_list_destroy(list);
    }
}

TEST(StringListCreate, InitializeCallerRecord)
{
    // Here the sizes follow from averages: 10 characters plus a terminator, times 20 strings, is
    // 220, and half of 20 is step 10. For 3 and 4 the same sums give 16 and 2, which are raised to
    // 50 and 5.
    struct Case {
        size_t avg_len, avg_count;
        size_t pool_size, step;
    } cases[] = {
        {10, 20, 220, 10},
        {0, 0, 50, 5},
        {3, 4, 50, 5},
        {1000, 1000, 10000, 200},
        {SIZE_MAX, SIZE_MAX, 10000, 200},
    };
    for (const Case &c : cases) {
        string_list_type list;  // caller-owned, on the stack
        ASSERT_EQ(string_list_initialize(&list, c.avg_len, c.avg_count), 0);
        EXPECT_EQ(list.pool_size, c.pool_size) << c.avg_len << "x" << c.avg_count;
        EXPECT_EQ(list.ptr_array_resize_len, c.step) << c.avg_len;
        ASSERT_EQ(string_list_add(&list, "hello", nullptr), 0);
        EXPECT_STREQ(string_list_get_str(&list, 0), "hello");
        // Destroying releases the contents only: the record is not ours to free.
        string_list_destroy(&list);
        EXPECT_EQ(list.ptr_count, 0u);
        EXPECT_EQ(list.current_pool, nullptr);
        EXPECT_EQ(list.ptr_array, nullptr);
    }
    EXPECT_EQ(string_list_initialize(nullptr, 1, 1), -1);
}

TEST(StringListAdd, CopiesTextsAndKeepsThemInPlace)
{
    string_list_type *list = string_list_initialize_size(0, 0);
    ASSERT_NE(list, nullptr);
    const char *source = "alpha beta";
    ASSERT_EQ(string_list_add(list, source, source + 5), 0);
    ASSERT_EQ(string_list_add(list, source + 6, nullptr), 0);
    ASSERT_EQ(string_list_add(list, source, source), 0);  // empty range
    ASSERT_EQ(string_list_add_v(list, "H", "example", ".", "com", nullptr), 0);
    ASSERT_EQ(string_list_add_v(list, nullptr), 0);
    EXPECT_EQ(contents(list), (std::vector<std::string>{"alpha", "beta", "", "Hexample.com", ""}));

    // Many more strings: several pools and pointer-array growths; earlier strings never move.
    const char *first = string_list_get_str(list, 0);
    std::vector<std::string> expected = contents(list);
    // The pools hold 50 bytes and the 500 entries need 80 + 810 + 4000 = 4890 bytes with their
    // terminators, so at least 98 pools are filled and the bound of 50 below leaves room.
    for (int i = 0; i < 500; i++) {
        std::string s = "entry-" + std::to_string(i);
        ASSERT_EQ(string_list_add(list, s.c_str(), nullptr), 0);
        expected.push_back(s);
    }
    EXPECT_EQ(string_list_get_str(list, 0), first);
    EXPECT_EQ(contents(list), expected);
    EXPECT_EQ(string_list_get_size(list), expected.size());
    EXPECT_GT(pool_count(list), 50u);
    EXPECT_GE(list->ptr_array_len, expected.size() * sizeof(char *));
    // The array grows by whole steps, so its byte length stays a multiple of step times pointer
    // size.
    EXPECT_EQ(list->ptr_array_len % (list->ptr_array_resize_len * sizeof(char *)), 0u);

    EXPECT_EQ(string_list_add(list, nullptr, nullptr), -1);
    EXPECT_EQ(string_list_add(list, source + 3, source), -1);  // end before start
    EXPECT_EQ(string_list_add(nullptr, "x", nullptr), -1);
    EXPECT_EQ(string_list_add_v(nullptr, "x", nullptr), -1);
    EXPECT_EQ(string_list_get_size(list), expected.size());
    string_list_destroy(list);
    string_list_destroy(nullptr);
}

TEST(StringListAdd, LongStringGetsAPoolOfItsOwn)
{
    string_list_type *list = string_list_initialize_size(50, 0);
    ASSERT_NE(list, nullptr);
    // 60 characters and a terminator need 61 bytes, more than the usual 50, so a pool of exactly
    // 61 is chained after the first one. It is full at once, which sends the next string to a new
    // pool of 50.
    std::string long_text(60, 'L');
    ASSERT_EQ(string_list_add(list, long_text.c_str(), nullptr), 0);
    EXPECT_EQ(list->current_pool->size, 61u);
    EXPECT_EQ(list->pool_bytes_used, 61u);
    EXPECT_EQ(pool_count(list), 2u);

    ASSERT_EQ(string_list_add(list, "ab", nullptr), 0);
    EXPECT_EQ(list->current_pool->size, 50u);
    EXPECT_EQ(list->pool_bytes_used, 3u);
    EXPECT_EQ(pool_count(list), 3u);

    // A string that fits exactly (used + length + 1 == pool size) stays in the pool.
    std::string fill(46, 'f');
    ASSERT_EQ(string_list_add(list, fill.c_str(), nullptr), 0);
    EXPECT_EQ(list->pool_bytes_used, 50u);
    EXPECT_EQ(pool_count(list), 3u);
    EXPECT_EQ(contents(list), (std::vector<std::string>{long_text, "ab", fill}));
    string_list_destroy(list);
}

TEST(StringListDelete, RemovesAndShifts)
{
    struct Case {
        size_t index;
        int result;
        std::vector<std::string> after;
    } cases[] = {
        {0, 0, {"b", "c"}},
        {1, 0, {"a", "c"}},
        {2, 0, {"a", "b"}},
        {3, -1, {"a", "b", "c"}},
        {SIZE_MAX, -1, {"a", "b", "c"}},
    };
    for (const Case &c : cases) {
        string_list_type *list = string_list_initialize_size(0, 0);
        ASSERT_NE(list, nullptr);
        for (const char *s : {"a", "b", "c"})
            ASSERT_EQ(string_list_add(list, s, nullptr), 0);
        // Cleared for each row, as the ENOENT of the fourth row would otherwise satisfy the check
        // in the fifth.
        errno = 0;
        EXPECT_EQ(string_list_del_str(list, c.index), c.result) << c.index;
        if (c.result != 0) {
            EXPECT_EQ(errno, ENOENT);
        }
        EXPECT_EQ(contents(list), c.after) << c.index;
        string_list_destroy(list);
    }
    EXPECT_EQ(string_list_del_str(nullptr, 0), -1);
}

TEST(StringListGet, OutOfRangeIsENOENT)
{
    string_list_type *list = string_list_initialize_size(0, 0);
    ASSERT_NE(list, nullptr);
    errno = 0;
    EXPECT_EQ(string_list_get_str(list, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(string_list_add(list, "x", nullptr), 0);
    EXPECT_STREQ(string_list_get_str(list, 0), "x");
    errno = 0;
    EXPECT_EQ(string_list_get_str(list, list->ptr_count), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(string_list_get_str(nullptr, 0), nullptr);
    EXPECT_EQ(string_list_get_size(nullptr), 0u);
    string_list_destroy(list);
}

TEST(StringListClear, ReusesTheFirstPoolFromItsStart)
{
    string_list_type *list = string_list_initialize_size(50, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(string_list_add(list, "first", nullptr), 0);
    char *first_slot = string_list_get_str(list, 0);
    // Each text takes 17 bytes. After the 6 bytes of "first" just two fit into 50 (6 + 34 = 40),
    // so these adds are sure to open further pools.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(string_list_add(list, "some longer text", nullptr), 0);
    size_t ptr_len = list->ptr_array_len;
    ASSERT_GT(pool_count(list), 1u);

    string_list_clear(list);
    EXPECT_EQ(string_list_get_size(list), 0u);
    EXPECT_EQ(list->pool_bytes_used, 0u);
    EXPECT_EQ(pool_count(list), 1u);
    EXPECT_EQ(list->ptr_array_len, ptr_len);

    ASSERT_EQ(string_list_add(list, "again", nullptr), 0);
    // The same address proves that clearing kept the oldest pool, not the newest, and went back to
    // its start.
    EXPECT_EQ(string_list_get_str(list, 0), first_slot);
    EXPECT_STREQ(first_slot, "again");
    string_list_clear(nullptr);
    string_list_destroy(list);
}
