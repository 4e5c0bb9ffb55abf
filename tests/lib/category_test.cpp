/*
 * Exercises the cat_t number sets of category.h: building and growing them, searching, comparing,
 * combining, copying, and converting them to and from text, one-byte strings and uint32_t arrays.
 * Most tests build their sets through make_set, call one operation and compare the contents
 * through numbers, often walking a table of cases. Set owns a cat_t and releases it with
 * category_free, so code that hands a set over or receives a raw one must release or adopt it
 * explicitly. Several tests also read num, size and catnums directly, which ties them to the
 * layout of the record and to its growth in steps of ten. Output buffers are often prefilled with
 * a marker value, so that a write past the allowed size shows up.
 */
#include "category.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr free a set through category_free instead of delete, also when a failed ASSERT
// leaves the test early.
struct SetFree {
    void operator()(cat_t *set) const { category_free(set); }
};
using Set = std::unique_ptr<cat_t, SetFree>;

using Nums = std::vector<uint32_t>;

// Adds the numbers one at a time, so the list may be unsorted or hold duplicates: {3, 1, 2}
// becomes 1, 2, 3. The capacity is whatever that growth gives, for example 20 for eleven distinct
// numbers, and several tests depend on it. The null check is an EXPECT because a fatal ASSERT
// can't be used in a function that returns a value.
Set make_set(const Nums &numbers)
{
    Set set(category_new());
    EXPECT_NE(set, nullptr);
    for (uint32_t n : numbers)
        category_add_number(set.get(), n);
    return set;
}

// Copies the first num entries, not the whole capacity, so the result stays valid after the set
// changes or is freed. A null set and an empty set both give an empty vector; where the difference
// matters, the test has to check the pointer itself.
std::vector<uint32_t> numbers(const cat_t *set)
{
    if (set == nullptr)
        return {};
    return std::vector<uint32_t>(set->catnums, set->catnums + set->num);
}

// Text handed out by category_btoa_new and category_oldbinarytoa is released with free, not
// delete[].
struct FreeText {
    void operator()(char *p) const { free(p); }
};

}  // namespace

// Three ways to create a set must give the same empty state: category_new and category_alloc
// return it, category_init stores it through a pointer.
TEST(CategoryCreate, NewSetIsEmptyWithCapacityTen)
{
    Set a(category_new()), b(category_alloc());
    cat_t *c = nullptr;
    category_init(&c);
    // Takes ownership of the set that category_init stored in c; c stays usable as a plain pointer
    // for the loop below.
    Set owned_c(c);
    for (const cat_t *set : {a.get(), b.get(), c}) {
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->num, 0u);
        EXPECT_EQ(set->size, static_cast<uint32_t>(CAT_INCREMENT));
        EXPECT_NE(set->catnums, nullptr);
        // 56 although num is 0, so the reserved slots are counted and not just the numbers
        // present.
        EXPECT_EQ(category_size(set), 4 * (10 + 4));
        EXPECT_EQ(category_empty(set), 1);
    }
    EXPECT_EQ(category_size(nullptr), 0);
    category_free(nullptr);  // ignored
}

// One set goes through the whole table, so each row depends on the rows before it and a new row
// shifts the expected num of those after it.
TEST(CategoryAdd, GrowsByTenAndKeepsAscendingOrder)
{
    Set set = make_set({});
    struct Step {
        uint32_t number;
        // Expected state after the row's number has been added.
        uint32_t num, size;
    } steps[] = {
        {50, 1, 10}, {10, 2, 10}, {30, 3, 10}, {30, 3, 10},  // duplicate: nothing changes
        {20, 4, 10}, {40, 5, 10}, {60, 6, 10}, {70, 7, 10}, {80, 8, 10}, {90, 9, 10},
        {100, 10, 10},
        {5, 11, 20},  // smaller than all, into a full set: first in the grown array
        {15, 12, 20}, {25, 13, 20}, {35, 14, 20}, {45, 15, 20}, {55, 16, 20}, {65, 17, 20},
        {75, 18, 20}, {85, 19, 20}, {95, 20, 20},
        {95, 20, 20},
        {1000, 21, 30},  // largest, into a full set: last
    };
    // The repeated 95 arrives when num and size are both 20. Its row expects no growth, so a
    // duplicate must not enlarge a full set.
    for (const Step &s : steps) {
        category_add_number(set.get(), s.number);
        EXPECT_EQ(set->num, s.num) << "after " << s.number;
        EXPECT_EQ(set->size, s.size) << "after " << s.number;
    }
    Nums got = numbers(set.get());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // Equal neighbours are enough to look for, because the sorted order checked above puts
    // duplicates side by side. Together the two checks mean strictly ascending.
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_EQ(got.front(), 5u);
    EXPECT_EQ(got.back(), 1000u);
}

// Growth and insertion happen in one call here: ten numbers fill the set, and 6 has to land
// between 5 and 7 with the five larger numbers each moved up by one place.
TEST(CategoryAdd, InsertsIntoTheMiddleOfAFullSet)
{
    Set set = make_set({1, 2, 3, 4, 5, 7, 8, 9, 10, 11});
    // Guards the premise of the test: if the set weren't full, the add below would not have to
    // grow it.
    ASSERT_EQ(set->num, set->size);
    EXPECT_EQ(category_add_number(set.get(), 6), 1);
    EXPECT_EQ(numbers(set.get()), (Nums{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(set->size, 20u);
}

// The result is 1 when the number was added and 0 for a duplicate or a null set. The large values
// catch a signed comparison, which would read 4294967295 as -1 and 2147483648 as a negative number
// and sort both before 0.
TEST(CategoryAdd, ResultsAndUnsignedOrder)
{
    Set set = make_set({});
    EXPECT_EQ(category_add_number(set.get(), 4294967295u), 1);
    EXPECT_EQ(category_add_number(set.get(), 0), 1);
    EXPECT_EQ(category_add_number(set.get(), 2147483648u), 1);
    EXPECT_EQ(category_add_number(set.get(), 0), 0);
    EXPECT_EQ(category_add_number(nullptr, 1), 0);
    EXPECT_EQ(numbers(set.get()), (Nums{0, 2147483648u, 4294967295u}));
}

// Positions count from 1, which leaves 0 free to mean absent. An empty set and a null set give 0
// as well.
TEST(CategorySearch, PositionsAndAbsence)
{
    Set set = make_set({3, 9, 27, 81, 243, 729, 2187});
    Set empty = make_set({});
    struct Case {
        // Borrowed pointers: the sets declared above own them and must outlive the table.
        const cat_t *set;
        uint32_t number;
        uint32_t position;
    } cases[] = {
        {set.get(), 3, 1},    {set.get(), 9, 2},    {set.get(), 27, 3},    {set.get(), 81, 4},
        {set.get(), 243, 5},  {set.get(), 729, 6},  {set.get(), 2187, 7},
        {set.get(), 0, 0},    // below the first: the search must stop at position 0
        {set.get(), 2, 0},    {set.get(), 10, 0},   {set.get(), 2188, 0},
        {set.get(), 4294967295u, 0},
        {empty.get(), 0, 0},  {nullptr, 3, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(category_search(c.set, c.number), c.position) << c.number;
        // category_has_number must agree with the search, with any nonzero position reduced to 1.
        EXPECT_EQ(category_has_number(c.set, c.number), c.position != 0 ? 1 : 0) << c.number;
    }
    // Every size from 1 to 25: each member found at its place, the gaps not.
    for (uint32_t n = 1; n <= 25; n++) {
        Set s = make_set({});
        // Fills the set with the odd numbers 1, 3, up to 2n - 1, which leaves a gap around each
        // member.
        for (uint32_t i = 0; i < n; i++)
            category_add_number(s.get(), 2 * i + 1);
        // An odd v below 2n sits at position (v + 1) / 2. With n = 3 the set is {1, 3, 5}: 5 is
        // found at 3, 4 falls into a gap and gives 0, and 7, the last value tried, lies past the
        // end and gives 0.
        for (uint32_t v = 0; v <= 2 * n + 1; v++)
            EXPECT_EQ(category_search(s.get(), v), v % 2 == 1 && v < 2 * n ? (v + 1) / 2 : 0u) << n << " " << v;
    }
}

// category_get takes an index from 0, unlike the positions of category_search: 8 has index 1 here
// but position 2. A null set counts as empty.
TEST(CategorySearch, EmptyAndGet)
{
    Set set = make_set({4, 8});
    Set empty = make_set({});
    EXPECT_EQ(category_empty(nullptr), 1);
    EXPECT_EQ(category_empty(empty.get()), 1);
    EXPECT_EQ(category_empty(set.get()), 0);
    // Fatal on failure, since the next line dereferences the result.
    ASSERT_NE(category_get(set.get(), 0), nullptr);
    EXPECT_EQ(*category_get(set.get(), 0), 4u);
    EXPECT_EQ(*category_get(set.get(), 1), 8u);
    // The bound is num, not the capacity: slot 2 is reserved but holds no number, so the result is
    // null.
    EXPECT_EQ(category_get(set.get(), 2), nullptr);
    EXPECT_EQ(category_get(empty.get(), 0), nullptr);
    EXPECT_EQ(category_get(nullptr, 0), nullptr);
}

// Covers the three comparisons over the same pairs. category_match needs one common number,
// category_match_subset needs each number of the first set to be in the second, and
// category_match_exact needs the same numbers. The empty and null rows follow their own pattern
// and can't be derived from those definitions.
TEST(CategoryMatch, AnySubsetAndExact)
{
    Set empty = make_set({}), empty2 = make_set({});
    Set s123 = make_set({1, 2, 3}), s23 = make_set({2, 3}), s45 = make_set({4, 5}),
        s3 = make_set({3}), s132 = make_set({3, 1, 2}), s124 = make_set({1, 2, 4});
    struct Case {
        const char *name;
        const cat_t *one, *two;
        // Zero means success here, the reverse of category_has_number. A null on either side gives
        // 0, 1, 0, while two empty sets give 1, 1, 0, so null and empty are not interchangeable.
        int match, subset, exact;  // 0 = match
    } cases[] = {
        {"overlap", s23.get(), s123.get(), 0, 0, 1},
        {"superset first", s123.get(), s23.get(), 0, 1, 1},
        {"disjoint", s123.get(), s45.get(), 1, 1, 1},
        {"single inside", s3.get(), s123.get(), 0, 0, 1},
        {"same numbers", s123.get(), s132.get(), 0, 0, 0},
        {"same count, one differs", s123.get(), s124.get(), 0, 1, 1},
        {"empty first", empty.get(), s123.get(), 1, 1, 1},
        {"empty second", s123.get(), empty.get(), 1, 1, 1},
        {"both empty", empty.get(), empty2.get(), 1, 1, 0},
        {"first missing", nullptr, s123.get(), 0, 1, 0},
        {"second missing", s123.get(), nullptr, 0, 1, 0},
        {"both missing", nullptr, nullptr, 0, 1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(category_match(c.one, c.two), c.match) << c.name;
        EXPECT_EQ(category_match_subset(c.one, c.two), c.subset) << c.name;
        EXPECT_EQ(category_match_exact(c.one, c.two), c.exact) << c.name;
    }
}

// Removing one number closes the gap and keeps the order. The capacity stays as it was, even when
// the last number goes and num drops to 0.
TEST(CategoryChange, ResetNumber)
{
    struct Case {
        Nums start;
        uint32_t remove;
        Nums expected;
    } cases[] = {
        {{1, 2, 3}, 1, {2, 3}},
        {{1, 2, 3}, 2, {1, 3}},
        {{1, 2, 3}, 3, {1, 2}},
        {{1, 2, 3}, 4, {1, 2, 3}},  // absent: nothing changes
        {{7}, 7, {}},
        {{}, 7, {}},
    };
    for (const Case &c : cases) {
        Set set = make_set(c.start);
        uint32_t size = set->size;
        category_reset_number(set.get(), c.remove);
        EXPECT_EQ(numbers(set.get()), c.expected) << c.remove;
        EXPECT_EQ(set->size, size);
    }
    // Must simply return when there is no set.
    category_reset_number(nullptr, 1);
}

// Clearing a set that holds numbers brings its capacity back to 10, while clearing an empty one
// leaves it alone. category_set_number replaces the whole contents with one number.
TEST(CategoryChange, ClearAndSetNumber)
{
    Set grown = make_set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    ASSERT_EQ(grown->size, 20u);
    category_clear(grown.get());
    EXPECT_EQ(grown->num, 0u);
    EXPECT_EQ(grown->size, 10u);

    // An empty set keeps even an unusual capacity.
    Set src = make_set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    Set odd = make_set({});
    // Copying twelve numbers into a set with room for ten gives a capacity of exactly 12, a value
    // that growth by tens would not reach.
    category_copy(odd.get(), src.get());
    // Empties the set by hand, because category_clear is the call under test and would reset the
    // capacity of a set that still holds numbers.
    odd->num = 0;
    ASSERT_EQ(odd->size, 12u);
    category_clear(odd.get());
    EXPECT_EQ(odd->size, 12u);
    category_clear(nullptr);

    Set set = make_set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    // Thirteen numbers had grown the set to 20, so the 10 expected below shows that the capacity
    // is reset along with the contents.
    EXPECT_EQ(category_set_number(set.get(), 42), 1);
    EXPECT_EQ(numbers(set.get()), (Nums{42}));
    EXPECT_EQ(set->size, 10u);
    Set empty = make_set({});
    // Zero is an ordinary number: the set then holds one entry and is not empty.
    category_set_number(empty.get(), 0);
    EXPECT_EQ(numbers(empty.get()), (Nums{0}));
    EXPECT_EQ(category_set_number(nullptr, 1), 0);
}

// A copy enlarges the destination just to the source's count when it is too small, and otherwise
// keeps its capacity. category_dup creates a new set with its own array and the source's capacity.
TEST(CategoryCopy, CopyAndDup)
{
    Set twelve = make_set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    Set dest = make_set({99});
    category_copy(dest.get(), twelve.get());
    EXPECT_EQ(numbers(dest.get()), numbers(twelve.get()));
    EXPECT_EQ(dest->size, 12u);
    category_add_number(dest.get(), 13);  // grows from the odd capacity by 10
    EXPECT_EQ(dest->size, 22u);
    EXPECT_EQ(twelve->num, 12u);  // the source is not touched

    // A large destination keeps its capacity.
    Set big = make_set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
    Set small = make_set({5});
    // Twenty-one numbers gave big a capacity of 30; one number copied in must not shrink it.
    category_copy(big.get(), small.get());
    EXPECT_EQ(numbers(big.get()), (Nums{5}));
    EXPECT_EQ(big->size, 30u);

    // A null on either side, or a set copied onto itself, leaves the contents as they are.
    category_copy(nullptr, small.get());
    category_copy(small.get(), nullptr);
    category_copy(small.get(), small.get());
    EXPECT_EQ(numbers(small.get()), (Nums{5}));

    // Starts from a non-null value that is not a real set, so the checks can tell that
    // category_dup has written the pointer. It must not be dereferenced or freed.
    cat_t *dup = reinterpret_cast<cat_t *>(1);
    category_dup(&dup, twelve.get());
    Set owned(dup);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(numbers(dup), numbers(twelve.get()));
    EXPECT_EQ(dup->size, twelve->size);
    // The arrays must be distinct, or freeing both sets would free the same numbers twice.
    EXPECT_NE(dup->catnums, twelve->catnums);

    cat_t *none = reinterpret_cast<cat_t *>(1);
    // A null source must store null, replacing the marker, rather than leave the pointer
    // untouched.
    category_dup(&none, nullptr);
    EXPECT_EQ(none, nullptr);
}

// A set made in one block (its numbers right after the record) is changed and freed like any
// set: every operation that replaces or frees the numbers must leave the inner array alone
// (ASan reports a free inside the block) and give the set a heap array that works as before.
TEST(CategoryCopy, PackedDupIsChangedAndFreedLikeAnySet)
{
    const Nums twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        const char *name;
        Nums start;
        // A plain function pointer, so the lambdas in the table can't capture anything and build
        // the other sets they need themselves.
        void (*change)(cat_t *set);
        Nums want;
    } cases[] = {
        {"nothing", {4, 9}, [](cat_t *) {}, {4, 9}},
        {"add in room", {4, 9}, [](cat_t *s) { category_add_number(s, 6); }, {4, 6, 9}},
        {"add past its capacity", twelve,
         [](cat_t *s) {
             // Adds twenty numbers to the twelve present. The packed set starts with capacity 20,
             // so reaching 32 numbers forces it to grow beyond its inner array.
             for (uint32_t n = 20; n < 40; n++)
                 category_add_number(s, n);
         },
         [] {
             // The added numbers are larger than the first twelve and ascending, so appending them
             // gives the sorted result.
             Nums all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
             for (uint32_t n = 20; n < 40; n++)
                 all.push_back(n);
             return all;
         }()},
        {"clear from a grown capacity", twelve, [](cat_t *s) { category_clear(s); }, {}},
        {"set one number", twelve, [](cat_t *s) { category_set_number(s, 77); }, {77}},
        {"copy a larger set in",
         {5},
         [](cat_t *s) {
             // Twenty-one numbers exceed the capacity of 10 that the packed {5} starts with, so
             // the copy has to bring in a larger array.
             Set big = make_set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
             category_copy(s, big.get());
         },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
        {"reset some", twelve,
         [](cat_t *s) {
             Set some = make_set({1, 2, 3});
             category_reset(s, some.get());
         },
         {4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"intersect", twelve,
         [](cat_t *s) {
             // 50 is not in the set and must not appear in the result. The local set is freed when
             // the lambda ends, so the intersection can't keep pointers into it.
             Set some = make_set({2, 11, 50});
             category_intersect(s, some.get());
         },
         {2, 11}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Set source = make_set(c.start);
        Set packed(category_dup_packed(source.get()));
        ASSERT_NE(packed, nullptr);
        EXPECT_EQ(numbers(packed.get()), c.start);
        // The capacity is taken from the source, not trimmed to the count: 20 for the rows
        // starting with twelve numbers, 10 for the others.
        EXPECT_EQ(packed->size, source->size);
        EXPECT_NE(packed->catnums, source->catnums);
        c.change(packed.get());
        EXPECT_EQ(numbers(packed.get()), c.want);
        // Checked after the change, so an array shared between the two sets would show.
        EXPECT_EQ(numbers(source.get()), c.start);  // the source is not touched
    }
    EXPECT_EQ(category_dup_packed(nullptr), nullptr);
}

// Moving a set's numbers works whichever side holds them in its own block: an array inside
// the block that is freed must be copied out first (ASan reports the use after free).
TEST(CategoryCopy, MoveIntoWithPackedSets)
{
    const Nums from_nums = {3, 8, 15};
    for (bool packed_from : {false, true}) {
        for (bool packed_to : {false, true}) {
            SCOPED_TRACE(std::string(packed_from ? "packed" : "heap") + " into " + (packed_to ? "packed" : "heap"));
            Set to_source = make_set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
            // Both variants start with the same eleven old numbers, which the move has to replace,
            // not extend.
            Set to(packed_to ? category_dup_packed(to_source.get()) : category_new());
            if (!packed_to)
                category_copy(to.get(), to_source.get());
            Set from_source = make_set(from_nums);
            // A raw pointer on purpose: category_move_into frees it, so a Set that still owned it
            // would free it a second time. The heap variant therefore gives up ownership with
            // release().
            cat_t *from = packed_from ? category_dup_packed(from_source.get()) : make_set(from_nums).release();
            ASSERT_NE(from, nullptr);
            category_move_into(to.get(), from);  // frees `from`
            EXPECT_EQ(numbers(to.get()), from_nums);
            // Adding after the source is gone shows that the moved numbers sit in an array the set
            // can still use and change.
            category_add_number(to.get(), 99);
            EXPECT_EQ(numbers(to.get()), (Nums{3, 8, 15, 99}));
        }
    }
}

// Checks union, difference and intersection on the same pairs. For {1, 3, 5} and {2, 3, 4} they
// give {1, 2, 3, 4, 5}, {1, 5} and {3}.
TEST(CategoryChange, CombineResetIntersect)
{
    struct Case {
        Nums a, b;
        Nums combined, reset, intersected;
    } cases[] = {
        {{1, 3, 5}, {2, 3, 4}, {1, 2, 3, 4, 5}, {1, 5}, {3}},
        {{1, 2}, {3, 4}, {1, 2, 3, 4}, {1, 2}, {}},
        {{}, {3, 4}, {3, 4}, {}, {}},
        {{3, 4}, {}, {3, 4}, {3, 4}, {}},
        {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {}, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        Set a = make_set(c.a), b = make_set(c.b);
        category_combine(a.get(), b.get());
        EXPECT_EQ(numbers(a.get()), c.combined);

        // Each operation changes its first set, so each starts from a new copy of c.a. The second
        // set is just read, which is why b can serve throughout.
        Set r = make_set(c.a);
        category_reset(r.get(), b.get());
        EXPECT_EQ(numbers(r.get()), c.reset);

        Set i = make_set(c.a);
        EXPECT_EQ(category_intersect(i.get(), b.get()), c.intersected.empty() ? 0 : 1);
        EXPECT_EQ(numbers(i.get()), c.intersected);

        // A non-null marker, so that even storing null counts as touching dest when there is
        // nothing in common.
        cat_t *dest = reinterpret_cast<cat_t *>(8);
        Set src = make_set(c.a);
        int got = category_intersect_dup(&dest, src.get(), b.get());
        if (c.intersected.empty()) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(dest, reinterpret_cast<cat_t *>(8));  // left as it was
        } else {
            ASSERT_EQ(got, 1);
            // Adopted in this branch alone: after a result of 0 dest still holds the marker, which
            // must not be freed.
            Set owned(dest);
            EXPECT_EQ(numbers(dest), c.intersected);
            EXPECT_EQ(numbers(src.get()), numbers(make_set(c.a).get()));
        }
    }
}

// Unlike category_reset_number, these two operations choose the capacity anew: twelve numbers had
// grown each set to 20, and both the nine left and the empty result end up with 10.
TEST(CategoryChange, ResetAndIntersectGiveAFreshCapacity)
{
    Set grown = make_set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    Set some = make_set({1, 2, 3});
    category_reset(grown.get(), some.get());
    EXPECT_EQ(grown->num, 9u);
    EXPECT_EQ(grown->size, 10u);

    Set grown2 = make_set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    Set none = make_set({100});
    EXPECT_EQ(category_intersect(grown2.get(), none.get()), 0);
    EXPECT_EQ(grown2->num, 0u);
    EXPECT_EQ(grown2->size, 10u);
}

// A null set on either side turns the operations into no-ops.
TEST(CategoryChange, MissingSetsChangeNothing)
{
    Set set = make_set({1, 2});
    category_combine(set.get(), nullptr);
    category_combine(nullptr, set.get());
    category_reset(set.get(), nullptr);
    category_reset(nullptr, set.get());
    // Returns 0 but keeps the numbers, whereas a disjoint set also returns 0 and empties the first
    // set. The result alone doesn't tell the two apart.
    EXPECT_EQ(category_intersect(set.get(), nullptr), 0);
    EXPECT_EQ(category_intersect(nullptr, set.get()), 0);
    EXPECT_EQ(numbers(set.get()), (Nums{1, 2}));
    cat_t *dest = nullptr;
    EXPECT_EQ(category_intersect_dup(&dest, nullptr, set.get()), 0);
    EXPECT_EQ(category_intersect_dup(&dest, set.get(), nullptr), 0);
    EXPECT_EQ(dest, nullptr);
    // A set combined or reset with itself.
    category_combine(set.get(), set.get());
    EXPECT_EQ(numbers(set.get()), (Nums{1, 2}));
    // The set is both the list being emptied and the list of numbers to remove, so the removal
    // must not lose its place while the contents change.
    category_reset(set.get(), set.get());
    EXPECT_EQ(numbers(set.get()), Nums{});
}

// The size includes the terminating zero, and a number that doesn't fit is left out whole together
// with its comma. "1,22,333" has 8 characters, so size 9 holds it and size 8 gives "1,22". The
// return value is the length without the zero.
TEST(CategoryText, Btoa)
{
    Set many = make_set({});
    for (uint32_t i = 1; i <= 30; i++)
        category_add_number(many.get(), i * 1000);
    struct Case {
        const cat_t *set;
        uint32_t size;
        const char *expected;
    } cases[] = {
        {make_set({5, 12, 301}).release(), 100, "5,12,301"},
        {make_set({1, 22, 333}).release(), 5, "1,22"},
        {make_set({1, 22, 333}).release(), 4, "1"},  // "22," needs 3 bytes, 2 are left
        {make_set({1, 22, 333}).release(), 9, "1,22,333"},
        {make_set({1, 22, 333}).release(), 8, "1,22"},
        {make_set({1, 22, 333}).release(), 2, "1"},
        {make_set({1, 22, 333}).release(), 1, ""},
        {make_set({4294967295u}).release(), 11, "4294967295"},
        {make_set({4294967295u}).release(), 10, ""},
        {make_set({0}).release(), 2, "0"},
        {make_set({}).release(), 10, ""},
        {nullptr, 10, ""},
    };
    for (const Case &c : cases) {
        char buf[128];
        // Fills the buffer with a marker, so that the byte at index c.size reveals an overrun. The
        // sizes in the table must therefore stay below 128.
        memset(buf, 'Z', sizeof buf);
        int len = category_btoa(c.set, buf, c.size);
        EXPECT_STREQ(buf, c.expected) << "size " << c.size;
        EXPECT_EQ(len, static_cast<int>(strlen(c.expected)));
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past the buffer";
        // The table rows released their sets from unique_ptr, so they are freed by hand. The
        // checks above are non-fatal, which lets the loop reach this line for each row.
        category_free(const_cast<cat_t *>(c.set));
    }
    char buf[4] = "xyz";
    // With size 0 there is no room even for the terminating zero, so the buffer keeps its old
    // text.
    EXPECT_EQ(category_btoa(many.get(), buf, 0), 0);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(category_btoa(many.get(), nullptr, 10), 0);

    std::vector<char> big(MAX_CAT_CHAR_BUF);
    category_btoa(many.get(), big.data(), MAX_CAT_CHAR_BUF);
    EXPECT_EQ(std::string(big.data()).substr(0, 16), "1000,2000,3000,4");
    // Nine numbers of four digits and twenty-one of five, each with a comma, less the comma
    // missing after the last: 45 + 126 - 1 = 170.
    EXPECT_EQ(std::string(big.data()).size(), 9 * 5 + 21 * 6 - 1);
}

// category_btoa_new allocates the text itself and the caller frees it. An empty or null set still
// yields an allocated empty string, not a null pointer.
TEST(CategoryText, BtoaNewHoldsEveryNumber)
{
    struct Case {
        Nums set;
        const char *expected;
    } cases[] = {
        {{5, 12, 301}, "5,12,301"},
        {{}, ""},
        // Ten-digit numbers: the block holds them and their separators in full.
        {{4294967295u, 4294967294u, 1000000000u}, "1000000000,4294967294,4294967295"},
    };
    for (const Case &c : cases) {
        Set set = make_set(c.set);
        char *text = nullptr;
        int len = category_btoa_new(set.get(), &text);
        // Takes ownership before the checks, so a failing ASSERT doesn't leak the text.
        std::unique_ptr<char, FreeText> owned(text);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected);
        EXPECT_EQ(len, static_cast<int>(strlen(c.expected)));
    }
    char *text = nullptr;
    category_btoa_new(nullptr, &text);
    std::unique_ptr<char, FreeText> owned(text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
}

// Parsing goes from comma to comma. Empty fields are skipped rather than read as 0, and blanks
// before a number are accepted, but after a number anything except a comma ends the parse, as does
// a field without digits: "1 2" gives just 1 and "x,2" gives nothing.
TEST(CategoryText, Atob)
{
    struct Case {
        const char *text;
        Nums expected;
    } cases[] = {
        {"5,12,301", {5, 12, 301}},
        {"1,,2", {1, 2}},
        {"1, 2", {1, 2}},
        {"1 2", {1}},
        {"1;2", {1}},
        {"12abc,5", {12}},
        {"x,2", {}},
        {"5,3,5", {3, 5}},
        {"-1", {4294967295u}},
        {"+7", {7}},
        {"4294967296", {0}},  // low 32 bits
        {"99999999999999999999999", {4294967295u}},  // clamped like strtol, then cut to 32 bits
        {"", {}},
        {",", {}},
        {",8", {8}},
        {"3,", {3}},
    };
    for (const Case &c : cases) {
        Set set = make_set({});
        // The wrapped results come from keeping the low 32 bits of a wider signed value: -1 has
        // all of them set, 2^32 has none, and the clamped maximum 2^63 - 1 again has all of them
        // set.
        category_atob(set.get(), c.text);
        EXPECT_EQ(numbers(set.get()), c.expected) << '"' << c.text << '"';
    }
    Set set = make_set({7});
    // Parsing adds to what the set already holds, and 7 stays between the new numbers.
    category_atob(set.get(), "2,9");
    EXPECT_EQ(numbers(set.get()), (Nums{2, 7, 9}));
    category_atob(set.get(), nullptr);
    category_atob(nullptr, "1");
    EXPECT_EQ(numbers(set.get()), (Nums{2, 7, 9}));
}

// Includes 0, values around 255 and the largest uint32_t, so both directions must keep the full
// range.
TEST(CategoryText, TextRoundTrip)
{
    Set set = make_set({0, 1, 45, 254, 255, 256000, 4294967295u});
    char buf[MAX_CAT_CHAR_BUF];
    category_btoa(set.get(), buf, sizeof buf);
    Set back = make_set({});
    category_atob(back.get(), buf);
    EXPECT_EQ(numbers(back.get()), numbers(set.get()));
}

// Writes a zero-terminated string with one byte per number. Numbers from 255 up have no byte; if
// the set holds nothing else, the single byte 45 stands in, provided toSize leaves room for it.
TEST(CategoryOneByte, Btooldbinary)
{
    struct Case {
        const char *name;
        Nums set;
        bool missing;
        // Counts number bytes without the closing zero, so the buffer needs toSize + 1 bytes: a
        // toSize of 2 writes three.
        int toSize;
        std::string expected;  // bytes before the zero byte
    } cases[] = {
        {"only large", {300}, false, POLICY_MAX_SIZE, std::string(1, '\x2d')},
        {"small and large", {3, 300}, false, POLICY_MAX_SIZE, "\x03"},
        {"edge 254 kept, 255 left out", {1, 254, 255}, false, POLICY_MAX_SIZE, "\x01\xfe"},
        {"empty", {}, false, POLICY_MAX_SIZE, ""},
        {"missing", {}, true, POLICY_MAX_SIZE, ""},
        {"cut at toSize", {1, 2, 3, 4}, false, 2, "\x01\x02"},
        {"toSize 0", {1, 2}, false, 0, ""},
        {"toSize 0, only large", {400}, false, 0, ""},
    };
    for (const Case &c : cases) {
        Set set = make_set(c.set);
        // One extra byte for the closing zero and one more as a guard, which must keep 0xaa.
        unsigned char buf[POLICY_MAX_SIZE + 2];
        memset(buf, 0xaa, sizeof buf);
        int n = category_btooldbinary(c.missing ? nullptr : set.get(), buf, c.toSize);
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), c.expected.size()), c.expected) << c.name;
        EXPECT_EQ(buf[c.expected.size()], 0) << c.name;
        EXPECT_EQ(buf[c.expected.size() + 1], 0xaa) << c.name;
    }
    unsigned char buf[4] = {9, 9, 9, 9};
    Set set = make_set({1});
    // A negative size writes nothing, not even the closing zero that a size of 0 still gets.
    EXPECT_EQ(category_btooldbinary(set.get(), buf, -1), 0);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(category_btooldbinary(set.get(), nullptr, 4), 0);

    // Never a LOGGER_CATSTR_PREFIX byte, even for the full range.
    Set all = make_set({});
    // Of 1 to 300 just 1 to 254 have a byte, so the result is shorter than the 256 allowed.
    for (uint32_t i = 1; i <= 300; i++)
        category_add_number(all.get(), i);
    unsigned char field[POLICY_MAX_SIZE + 1];
    int n = category_btooldbinary(all.get(), field, POLICY_MAX_SIZE);
    EXPECT_EQ(n, MAX_OLD_BINARY_CAT);
    for (int i = 0; i < n; i++)
        EXPECT_NE(field[i], LOGGER_CATSTR_PREFIX);
}

// Reads the one-byte strings back, either into a set or straight into text. The text route builds
// no set, so it keeps the order of the bytes.
TEST(CategoryOneByte, OldbinaryToSetAndText)
{
    const unsigned char bytes[] = {3, 45, 0};
    Set set = make_set({});
    EXPECT_EQ(category_oldbinarytonew(set.get(), bytes), 2);
    EXPECT_EQ(numbers(set.get()), (Nums{3, 45}));
    category_oldbinarytonew(set.get(), nullptr);
    category_oldbinarytonew(nullptr, bytes);

    struct Case {
        std::vector<unsigned char> bytes;  // without the terminating zero
        size_t size;
        const char *expected;
    } cases[] = {
        {{3, 45}, 100, "3,45"},
        {{45, 3}, 100, "45,3"},  // the bytes' own order
        {{254, 1, 200}, 100, "254,1,200"},
        {{}, 100, ""},
        {{254, 1, 200}, 8, "254,1,2"},   // the cut number keeps the digits that fit
        {{254, 1, 200}, 6, "254,1"},
        {{254, 1, 200}, 7, "254,1,"},
        {{254}, 3, "25"},
        {{254}, 1, ""},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> str = c.bytes;
        str.push_back(0);
        // One byte longer than the size passed on, with the last one as a guard.
        std::vector<char> buf(c.size + 1, 'Z');
        // Cuts by character, unlike category_btoa, which drops whole numbers: 254, 1, 200 with
        // size 8 leaves seven characters, "254,1,2".
        int len = category_oldbinarytoa_internal(str.data(), buf.data(), c.size);
        EXPECT_STREQ(buf.data(), c.expected) << "size " << c.size;
        EXPECT_EQ(len, static_cast<int>(strlen(c.expected)));
        EXPECT_EQ(buf[c.size], 'Z');
    }
    char untouched[2] = "q";
    EXPECT_EQ(category_oldbinarytoa_internal(bytes, untouched, 0), 0);
    EXPECT_STREQ(untouched, "q");
    char empty[4] = "abc";
    // A null source still terminates the buffer, so the old text is replaced by an empty string.
    category_oldbinarytoa_internal(nullptr, empty, sizeof empty);
    EXPECT_STREQ(empty, "");
}

// Each byte takes three digits and a comma, except that the last has no comma: 254 * 4 - 1 = 1015
// characters. Repeated bytes are written out each time, as no set removes duplicates.
TEST(CategoryOneByte, OldbinarytoaHoldsTheWholeString)
{
    // A full one-byte field of 254 three-digit bytes.
    std::vector<unsigned char> str(254, 200);
    str.push_back(0);
    char *text = nullptr;
    int len = category_oldbinarytoa(str.data(), &text);
    std::unique_ptr<char, FreeText> owned(text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(len, 254 * 4 - 1);
    EXPECT_EQ(strlen(text), 254u * 4 - 1);
    EXPECT_EQ(std::string(text).substr(0, 8), "200,200,");

    char *none = nullptr;
    // A null source still hands back allocated text, which the caller has to free.
    category_oldbinarytoa(nullptr, &none);
    std::unique_ptr<char, FreeText> owned_none(none);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, "");
}

// Writes the numbers followed by a closing 0. toSize limits the numbers alone, so the array needs
// toSize + 1 entries; the return value leaves the 0 out.
TEST(CategoryArrays, Btoolduint32)
{
    struct Case {
        Nums set;
        bool missing;
        uint32_t toSize;
        Nums expected;  // entries including the closing 0
    } cases[] = {
        {{3, 7, 300}, false, 10, {3, 7, 300, 0}},
        {{3, 7, 300}, false, 2, {3, 7, 0}},
        {{3, 7, 300}, false, 0, {0}},
        {{}, false, 10, {0}},
        {{}, true, 10, {0}},
    };
    for (const Case &c : cases) {
        Set set = make_set(c.set);
        // Twelve entries cover the largest toSize of 10, its closing 0 and one guard entry.
        Nums out(12, 0xdeadu);
        int n = category_btoolduint32(c.missing ? nullptr : set.get(), out.data(), c.toSize);
        EXPECT_EQ(n, static_cast<int>(c.expected.size() - 1));
        EXPECT_EQ(Nums(out.begin(), out.begin() + static_cast<long>(c.expected.size())), c.expected);
        EXPECT_EQ(out[c.expected.size()], 0xdeadu);
    }
    Set set = make_set({1});
    EXPECT_EQ(category_btoolduint32(set.get(), nullptr, 4), 0);
}

// Adds one to the entry of each number below the bound, in one or two arrays. The second array is
// optional, the first is not: without it nothing is counted.
TEST(CategoryArrays, Bhitcount)
{
    Set set = make_set({0, 45, 255, 256, 301, 4294967295u});
    // One entry more than the bound, so a count written at index 256 would land in the vector and
    // be seen by the check on a[256].
    std::vector<unsigned long> a(POLICY_STATS_BIGGEST_CAT + 1, 0), b(POLICY_STATS_BIGGEST_CAT + 1, 0);
    category_bhitcount(set.get(), a.data(), b.data(), POLICY_STATS_BIGGEST_CAT);
    // A second pass without the second array, which is why a ends at 2 and b at 1.
    category_bhitcount(set.get(), a.data(), nullptr, POLICY_STATS_BIGGEST_CAT);
    EXPECT_EQ(a[0], 2u);
    EXPECT_EQ(a[45], 2u);
    EXPECT_EQ(a[255], 2u);
    EXPECT_EQ(a[256], 0u);  // not below the bound: the array has no such entry
    EXPECT_EQ(b[0], 1u);
    EXPECT_EQ(b[45], 1u);
    EXPECT_EQ(b[255], 1u);
    unsigned long total = 0;
    for (unsigned long v : a)
        total += v;
    // Three numbers lie below the bound (0, 45 and 255) and were counted twice, so a sum of 6
    // rules out stray counts elsewhere.
    EXPECT_EQ(total, 6u);
    category_bhitcount(nullptr, a.data(), b.data(), POLICY_STATS_BIGGEST_CAT);
    category_bhitcount(set.get(), nullptr, b.data(), POLICY_STATS_BIGGEST_CAT);
    EXPECT_EQ(b[45], 1u);
}

// Pins the numeric values, so changing a constant in the header fails here. Some values appear
// under two names, such as 110 and 111, so a number can't be mapped back to a single name. The
// result names also differ in sense: CATEGORY_MATCH is 0 while CATEGORY_PRESENT is 1.
TEST(CategoryConstants, ReservedNumbers)
{
    struct Case {
        long value, expected;
    } cases[] = {
        {CATEGORY_GENERAL, 45}, {CATEGORY_NEWURL, 254}, {CATEGORY_NETWORK_UNAVAILABLE, 252},
        {CATEGORY_NETWORK_TIMEOUT, 246}, {CATEGORY_INTRANET, 243}, {CATEGORY_HOSTISIP, 244},
        {CATEGORY_MALFORMED_URL, 247}, {CATEGORY_HTTP_PROTOCOL, 301}, {CATEGORY_HTTPS_PROTOCOL, 302},
        {CAT_UNKNOWN_PROTOCOL, 303}, {CAT_UNAUTHORIZED_ACCESS, 101}, {CAT_FILTER_BYPASS_LIST, 102},
        {CAT_OVERRIDE, 103}, {CAT_LOCAL_LIST, 104}, {CAT_GLOBAL_LIST, 105}, {CAT_QXLOGGER_ERROR, 106},
        {CAT_SYSTEM_LIST, 107}, {CAT_IWF_LIST, 108}, {CAT_DATABASE_ERROR, 109},
        {CAT_CLEANFEED_LIST, 110}, {CAT_CTIRU_LIST, 111}, {CAT_QXCLIENT_ALLOW, 110},
        {CAT_QXCLIENT_DENY, 111}, {CAT_SECRET_112, 112}, {CAT_SECRET_113, 113},
        {CAT_AUTH_REDIRECT, 119}, {CAT_AUXLIST_FAIL, 242}, {CAT_INCREMENT, 10},
        {MAX_CAT_STR_LENTH, 10}, {MAX_CAT_CHAR_BUF, 25600}, {MAX_OLD_BINARY_CAT, 254},
        {POLICY_MAX_SIZE, 256}, {LOGGER_CATSTR_PREFIX, 255}, {POLICY_STATS_BIGGEST_CAT, 256},
        {POLICY_BIGGEST_CAT, 256000},
        // Result names: the values callers may meet as literals elsewhere.
        {CATEGORY_MATCH, 0}, {CATEGORY_NO_MATCH, 1}, {CATEGORY_PRESENT, 1}, {CATEGORY_ABSENT, 0},
        {CATEGORY_IS_EMPTY, 1}, {CATEGORY_NOT_EMPTY, 0}, {CATEGORY_INTERSECTED, 1}, {CATEGORY_DISJOINT, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.value, c.expected);
}
