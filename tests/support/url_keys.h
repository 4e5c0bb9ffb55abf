// URL lookup keys for tests: an owning handle and a builder from text, numbers and ttl.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "category_sets.h"
#include "url.h"

namespace qxtest {

struct UrlKeyFree {
    void operator()(URL *url) const { url_free(url); }
};
using UrlKey = std::unique_ptr<URL, UrlKeyFree>;

// A key of `text` with the given numbers, ttl and master flag.
inline UrlKey make_url_key(const char *text, const CategoryNumbers &numbers = {}, int32_t ttl = 0,
                           int master = 0)
{
    CategorySet set = make_category_set(numbers);
    UrlKey key(url_init(text, set.get(), ttl, master, nullptr));
    EXPECT_NE(key, nullptr);
    return key;
}

}  // namespace qxtest
