// URL lookup key: creation, copies, ownership and the flag bits.
#include "url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "category_sets.h"
#include "url_keys.h"

using qxtest::category_numbers;
using qxtest::CategoryNumbers;
using qxtest::make_category_set;
using qxtest::UrlKey;

TEST(UrlInit, FieldsFromArguments)
{
    struct Case {
        const char *name;
        const char *text;
        int master;
        int32_t ttl;
        const char *matched;
        int32_t flags;
        uint32_t data_len;
    };
    const Case cases[] = {
        {"master key", "http://a.example/", 1, 3600, nullptr, 7, 18},
        {"plain key", "http://a.example/", 0, 3600, nullptr, 6, 18},
        {"any non-zero master", "x", -3, 0, nullptr, 7, 2},
        {"empty text", "", 0, 0, nullptr, 6, 1},
        {"negative marker kept", "b.example", 0, -250, nullptr, 6, 10},
        {"matched queries copied", "c.example/?q=1", 0, 60, "q=1", 6, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UrlKey key(url_init(c.text, nullptr, c.ttl, c.master, c.matched));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->flags, c.flags);
        EXPECT_EQ(key->ttl, c.ttl);
        EXPECT_EQ(key->data_len, c.data_len);
        EXPECT_STREQ(key->url, c.text);
        ASSERT_NE(key->cat, nullptr);
        // Without a set to copy, the key still gets one of its own, empty and with 10 slots.
        EXPECT_EQ(key->cat->num, 0u);
        EXPECT_EQ(key->cat->size, 10u);
        if (c.matched == nullptr) {
            EXPECT_EQ(key->matched_queries, nullptr);
        } else {
            ASSERT_NE(key->matched_queries, nullptr);
            EXPECT_STREQ(key->matched_queries, c.matched);
            // A different address shows that the key holds its own copy, so the caller's string
            // may go away.
            EXPECT_NE(key->matched_queries, c.matched);
        }
    }
}

TEST(UrlInit, CopiesTheCategorySetWithItsCapacity)
{
    // Twenty adds and 17 resets leave 117, 118 and 119 in a set that keeps its 20 slots. The gap
    // between num and size is what tells a copy of the capacity from one sized to its contents.
    cat_t *set = category_new();
    ASSERT_NE(set, nullptr);
    for (uint32_t n = 100; n < 120; n++)
        category_add_number(set, n);  // grows the set to 20 slots
    for (uint32_t n = 100; n < 117; n++)
        category_reset_number(set, n);
    ASSERT_EQ(set->size, 20u);
    ASSERT_EQ(set->num, 3u);

    UrlKey key(url_init("http://a/", set, 10, 0, nullptr));
    ASSERT_NE(key, nullptr);
    EXPECT_NE(key->cat, set);
    EXPECT_EQ(key->cat->size, 20u);
    EXPECT_EQ(category_numbers(key->cat), (CategoryNumbers{117, 118, 119}));

    // A different number goes into each set, so storage shared between them would show up in both
    // lists.
    category_add_number(set, 5);
    category_add_number(key->cat, 7);
    EXPECT_EQ(category_numbers(set), (CategoryNumbers{5, 117, 118, 119}));
    EXPECT_EQ(category_numbers(key->cat), (CategoryNumbers{7, 117, 118, 119}));
    category_free(set);
}

TEST(UrlInit, NullTextGivesNoKey)
{
    EXPECT_EQ(url_init(nullptr, nullptr, 0, 0, nullptr), nullptr);
}

// A key made for a request takes over its set and holds its text whole at every length: short
// ones in the blocks a thread reuses (a block coming back must hold nothing of its last key),
// longer ones in records of their own size; a copy is a plain record either way. LSan reports
// a block or record left behind, ASan a key written past its block.
TEST(UrlInit, WithSetHoldsTheWholeTextAtEveryLength)
{
    // The seven characters of the scheme come on top, so the lengths 250 to 320 test texts of 257
    // to 327 characters in close steps.
    std::vector<std::string> texts;
    for (size_t length : {0, 1, 17, 200, 250, 270, 280, 300, 320, 1000, 5000})
        texts.push_back("http://" + std::string(length, 'k'));
    for (int round = 0; round < 3; round++) {
        // Keys with an even i stay here until the round ends while the odd ones are released at
        // once, so memory is given back both early and late.
        std::vector<UrlKey> held;
        for (size_t i = 0; i < texts.size(); i++) {
            // Each round reuses what the round before gave back, in another order.
            const std::string &text = texts[(i * 5 + static_cast<size_t>(round)) % texts.size()];
            SCOPED_TRACE(text.size());
            cat_t *set = category_new();
            ASSERT_NE(set, nullptr);
            // Gives the set something to lose: the key has to take over this very set and empty
            // it, which the checks on cat and num show.
            category_add_number(set, 9);
            // Every other key is made from the text's known length.
            UrlKey key((i + static_cast<size_t>(round)) % 2 == 0
                           ? url_init_with_set(text.c_str(), set, -100, round % 2)
                           : url_init_with_set_length(text.c_str(), text.size(), set, -100, round % 2));
            ASSERT_NE(key, nullptr);
            // The set now belongs to the key and must not be freed here.
            EXPECT_EQ(key->cat, set);
            EXPECT_EQ(key->cat->num, 0u);
            EXPECT_EQ(key->data_len, text.size() + 1);
            EXPECT_EQ(std::string(key->url), text);
            EXPECT_EQ(key->ttl, -100);
            EXPECT_EQ(key->matched_queries, nullptr);
            // The pooled bit depends on where the key's memory came from, so it is masked out, and
            // a copy must not inherit it.
            EXPECT_EQ(key->flags & ~URLF_POOLED, round % 2 ? 7 : 6);
            UrlKey copy(url_dup(key.get()));
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->flags, key->flags & ~URLF_POOLED);
            EXPECT_EQ(std::string(copy->url), text);
            memset(key->url, 'x', key->data_len - 1);  // the whole text is the key's to write
            copy.reset();
            if (i % 2 == 0)
                held.push_back(std::move(key));
        }
    }
    // A refused call leaves the set with the caller: one set serves the failing calls and is freed
    // once at the end.
    cat_t *set = category_new();
    EXPECT_EQ(url_init_with_set(nullptr, set, 0, 0), nullptr);
    EXPECT_EQ(url_init_with_set("a", nullptr, 0, 0), nullptr);
    EXPECT_EQ(url_init_with_set_length(nullptr, 0, set, 0, 0), nullptr);
    EXPECT_EQ(url_init_with_set_length("a", 1, nullptr, 0, 0), nullptr);
    category_free(set);
}

TEST(UrlDup, CopiesEverythingIndependently)
{
    auto set = make_category_set({3, 12});
    UrlKey key(url_init("http://www.example.com/path/", set.get(), -200, 1, "mq"));
    ASSERT_NE(key, nullptr);
    key->flags |= URLF_HASHED | URLF_ROOT_SITE;
    // Shortened in place by a normaliser: the buffer keeps its size.
    key->url[10] = '\0';

    UrlKey copy(url_dup(key.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->flags, key->flags);
    EXPECT_EQ(copy->ttl, -200);
    EXPECT_EQ(copy->data_len, key->data_len);
    EXPECT_STREQ(copy->url, "http://www");
    // Compares all 29 bytes, so the text behind the terminator written at index 10 has to be
    // copied as well.
    EXPECT_EQ(memcmp(copy->url, key->url, key->data_len), 0);
    EXPECT_NE(copy->cat, key->cat);
    EXPECT_EQ(copy->cat->size, key->cat->size);
    EXPECT_EQ(category_numbers(copy->cat), (CategoryNumbers{3, 12}));
    ASSERT_NE(copy->matched_queries, nullptr);
    EXPECT_NE(copy->matched_queries, key->matched_queries);
    EXPECT_STREQ(copy->matched_queries, "mq");

    category_add_number(key->cat, 99);
    EXPECT_EQ(category_numbers(copy->cat), (CategoryNumbers{3, 12}));
}

TEST(UrlDup, WithoutCategorySetOrKeyGivesNone)
{
    UrlKey key(url_init("a", nullptr, 0, 0, nullptr));
    ASSERT_NE(key, nullptr);
    category_free(key->cat);
    // The set is already freed; a stale pointer would make url_dup read freed memory.
    key->cat = nullptr;
    EXPECT_EQ(url_dup(key.get()), nullptr);
    EXPECT_EQ(url_dup(nullptr), nullptr);
}

TEST(UrlFree, NullIsHarmless)
{
    url_free(nullptr);
}

TEST(UrlFlags, SetAndClearEachBit)
{
    struct Case {
        const char *name;
        void (*set)(URL *, int);
        int (*is)(const URL *);
        int32_t bit;
    };
    const Case cases[] = {
        {"master", url_set_master, url_is_master, URLF_MASTER},
        {"hashed", url_set_hashed, url_is_hashed, URLF_HASHED},
        {"root site", url_set_root_site_lookup_done, url_is_root_site_lookup_done, URLF_ROOT_SITE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UrlKey key(url_init("a", nullptr, 0, 0, nullptr));
        ASSERT_NE(key, nullptr);
        key->flags = 0;
        // Five stands for a non-zero argument: it must set the flag's own bit and not be stored or
        // or-ed in as 5.
        c.set(key.get(), 5);
        EXPECT_EQ(key->flags, c.bit);
        // The "is" calls answer the bit itself, not 1.
        EXPECT_EQ(c.is(key.get()), c.bit);
        // Starting with five bits set shows that clearing removes one bit and keeps the other
        // four.
        key->flags = 0x1f;
        c.set(key.get(), 0);
        EXPECT_EQ(key->flags, 0x1f & ~c.bit);
        EXPECT_EQ(c.is(key.get()), 0);
    }
}

TEST(UrlFlags, DisableOperationsClearOnlyTheirBit)
{
    // Created with master 1, so the flags start at 7 and lose one action bit at a time, until the
    // master bit alone is left.
    UrlKey key(url_init("a", nullptr, 0, 1, nullptr));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(url_is_urlque_enabled(key.get()), URLF_URLQUE_ACTION);
    EXPECT_EQ(url_is_cache_enabled(key.get()), URLF_CACHE_ACTION);
    url_disable_urlque_action(key.get());
    EXPECT_EQ(key->flags, URLF_MASTER | URLF_CACHE_ACTION);
    EXPECT_EQ(url_is_urlque_enabled(key.get()), 0);
    url_disable_cache_action(key.get());
    EXPECT_EQ(key->flags, URLF_MASTER);
    EXPECT_EQ(url_is_cache_enabled(key.get()), 0);
}

TEST(UrlFlags, RootSiteClearedFrom0x17Leaves0x7)
{
    UrlKey key(url_init("a", nullptr, 0, 1, nullptr));
    ASSERT_NE(key, nullptr);
    // 0x17 is 0x10 plus 0x07, so clearing the root-site bit 0x10 must leave 0x07. The 0x11 below
    // is that bit together with the master bit 0x01.
    key->flags = 0x17;
    url_set_root_site_lookup_done(key.get(), 0);
    EXPECT_EQ(key->flags, 0x7);
    EXPECT_EQ(URL_CACHE_FLAGS, 0x11);
}
