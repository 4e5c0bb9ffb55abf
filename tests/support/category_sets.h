// Category sets for tests: an owning handle, building a set from numbers and reading its
// numbers back for comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "category.h"

namespace qxtest {

struct CategorySetFree {
    void operator()(cat_t *set) const { category_free(set); }
};
using CategorySet = std::unique_ptr<cat_t, CategorySetFree>;

using CategoryNumbers = std::vector<uint32_t>;

// A new set holding `numbers`.
inline CategorySet make_category_set(const CategoryNumbers &numbers)
{
    CategorySet set(category_new());
    EXPECT_NE(set, nullptr);
    for (uint32_t n : numbers)
        category_add_number(set.get(), n);
    return set;
}

// The numbers of a set in order; none for a missing set.
inline CategoryNumbers category_numbers(const cat_t *set)
{
    if (set == nullptr)
        return {};
    return CategoryNumbers(set->catnums, set->catnums + set->num);
}

}  // namespace qxtest
