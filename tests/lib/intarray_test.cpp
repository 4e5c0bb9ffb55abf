/*
 * Exercises an array of pointers indexed by integer id that starts at a given size and grows on
 * demand up to a maximum. Insert reports 0 for success and 1 for refusal, while get and delete
 * return the stored pointer or null. The array keeps the pointers it is given, so the tests
 * compare addresses of local variables. Each test works on arrays of its own and destroys them
 * itself.
 */
#include "intarray.h"

#include <gtest/gtest.h>

// Creation needs an initial size of at least 1, a maximum no smaller than that and a step that is
// not negative; 0 is a legal step.
TEST(IntarrayCreate, RejectsBadSizes)
{
    struct Case {
        int initial, maxsize, step;
        bool created;
    } cases[] = {
        {8, 4096, 8, true},
        {8, 8, 0, true},
        {1, 1, 1, true},
        {0, 10, 1, false},
        {-1, 10, 1, false},
        {8, 4, 1, false},
        {8, 16, -1, false},
    };
    for (const Case &c : cases) {
        intarray *a = intarray_create(c.initial, c.maxsize, c.step);
        EXPECT_EQ(a != nullptr, c.created) << c.initial << "/" << c.maxsize << "/" << c.step;
        if (a) {
            EXPECT_EQ(a->size, c.initial);
            EXPECT_EQ(a->maxsize, c.maxsize);
            for (int i = 0; i < a->size; i++)
                EXPECT_EQ(intarray_get(a, i), nullptr);
        }
        // Also runs with null for the rejected rows, which the destroy call has to accept.
        intarray_destroy(a);
    }
}

// The size grows by whole steps until the id fits: from 8 in steps of 8, id 100 needs 8 + 12 * 8 =
// 104 slots. A refused id leaves the size as it was.
TEST(IntarrayInsert, GrowsInStepsUpToTheMaximum)
{
    struct Case {
        int initial, maxsize, step;
        int id;
        int result;
        int size_after;
    } cases[] = {
        {8, 4096, 8, 100, 0, 104},
        {8, 4096, 8, 7, 0, 8},
        {8, 4096, 8, 8, 0, 16},
        {8, 4096, 8, 4095, 0, 4096},
        {8, 4096, 8, 4096, 1, 8},
        {8, 4096, 8, -1, 1, 8},
        {4, 50, 0, 10, 0, 50},   // a step of 0 jumps to the maximum
        {4, 4, 0, 3, 0, 4},
        {4, 4, 0, 4, 1, 4},
        {4, 10, 4, 9, 0, 10},    // 4 -> 8 -> 10 (held at the maximum)
        {4, 10, 100, 5, 0, 10},
    };
    int item = 0;
    for (const Case &c : cases) {
        intarray *a = intarray_create(c.initial, c.maxsize, c.step);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(intarray_insert(a, c.id, &item), c.result) << "id " << c.id;
        EXPECT_EQ(a->size, c.size_after) << "id " << c.id;
        if (c.result == 0) {
            EXPECT_EQ(intarray_get(a, c.id), &item);
        }
        // Slots gained by growing must read as null, not as leftover memory, so every slot but the
        // used one is checked.
        for (int i = 0; i < a->size; i++) {
            if (i != c.id || c.result != 0) {
                EXPECT_EQ(intarray_get(a, i), nullptr) << "slot " << i;
            }
        }
        intarray_destroy(a);
    }
    EXPECT_EQ(intarray_insert(nullptr, 0, &item), 1);
}

TEST(IntarrayInsert, UsedSlotKeepsTheOldItem)
{
    intarray *a = intarray_create(8, 4096, 8);
    ASSERT_NE(a, nullptr);
    int first = 1, second = 2;
    EXPECT_EQ(intarray_insert(a, 3, &first), 0);
    EXPECT_EQ(intarray_insert(a, 3, &second), 1);
    EXPECT_EQ(intarray_get(a, 3), &first);
    intarray_destroy(a);
}

TEST(IntarrayGetDelete, BoundsAndEmptySlots)
{
    intarray *a = intarray_create(8, 4096, 8);
    ASSERT_NE(a, nullptr);
    int item = 7;
    ASSERT_EQ(intarray_insert(a, 5, &item), 0);

    struct Case {
        int id;
        void *expected;
    } gets[] = {{5, &item}, {0, nullptr}, {8, nullptr}, {-1, nullptr}, {4096, nullptr}};
    for (const Case &c : gets)
        EXPECT_EQ(intarray_get(a, c.id), c.expected) << c.id;

    EXPECT_EQ(intarray_delete(a, 4), nullptr);  // empty: nothing changes
    EXPECT_EQ(intarray_get(a, 5), &item);
    EXPECT_EQ(intarray_delete(a, 8), nullptr);
    EXPECT_EQ(intarray_delete(a, -3), nullptr);
    // Delete hands the stored pointer back and empties the slot without shrinking the array, so
    // the size is still 8 at the end.
    EXPECT_EQ(intarray_delete(a, 5), &item);
    EXPECT_EQ(intarray_get(a, 5), nullptr);
    EXPECT_EQ(intarray_delete(a, 5), nullptr);
    EXPECT_EQ(intarray_insert(a, 5, &item), 0);  // the slot is free again
    EXPECT_EQ(a->size, 8);

    EXPECT_EQ(intarray_get(nullptr, 0), nullptr);
    EXPECT_EQ(intarray_delete(nullptr, 0), nullptr);
    intarray_destroy(a);
    intarray_destroy(nullptr);
}
