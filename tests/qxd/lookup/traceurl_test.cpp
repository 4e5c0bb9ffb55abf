// URL trace list: append order, category copies, texts taken over or left to the caller, the
// encoded new URL and destruction.
#include "traceurl.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "category_sets.h"

using qxtest::CategoryNumbers;
using qxtest::category_numbers;
using qxtest::make_category_set;

namespace {

struct TraceList {
    traceurl_list *list = traceurl_tracelist_init();
    ~TraceList() { traceurl_destroy(list); }
};

std::vector<const traceurl_item *> items_of(const traceurl_list *list)
{
    std::vector<const traceurl_item *> items;
    for (const traceurl_item *item = list->head; item != nullptr; item = item->next)
        items.push_back(item);
    return items;
}

std::string text_or_none(const char *text)
{
    return text != nullptr ? text : "<none>";
}

}  // namespace

TEST(TraceurlList, NewListIsEmpty)
{
    TraceList t;
    ASSERT_NE(t.list, nullptr);
    EXPECT_EQ(t.list->head, nullptr);
    EXPECT_EQ(t.list->tail, nullptr);
}

TEST(TraceurlList, AppendWithoutListLeavesTextsWithCaller)
{
    char item[] = "caller-owned item";
    char newurl[] = "http://caller.example/";
    // Stack texts: freeing them would crash under the sanitizer.
    traceurl_append(nullptr, TRACE_BVNCACHE, item, newurl, TRACEURL_RESULT_ENCODED, nullptr);
    EXPECT_STREQ(item, "caller-owned item");
    EXPECT_STREQ(newurl, "http://caller.example/");
}

TEST(TraceurlList, StoresEachItemAsGiven)
{
    struct Case {
        const char *name;
        int32_t source;
        const char *item;
        const char *newurl;
        int32_t result;
        bool with_cat;
        CategoryNumbers cats;
        const char *stored_newurl;
        CategoryNumbers stored_cats;
    };
    const Case cases[] = {
        {"no categories gives an empty set", TRACE_BVNEXTLIST, nullptr, nullptr, TRACEURL_MISS, false, {}, nullptr, {}},
        {"categories are copied", TRACE_BVNTLDLIST, "entry", nullptr, TRACEURL_HIT, true, {23, 243}, nullptr, {23, 243}},
        {"result 5 stores the encoded URL", TRACE_ACTIONLIST, "rule", "http://a.example/x y", TRACEURL_RESULT_ENCODED,
         false, {}, "http%3a%2f%2fa%2eexample%2fx+y", {}},
        {"other results store the URL unchanged", TRACE_ACTIONLIST, "rule", "http://a.example/x y", 4, false, {},
         "http://a.example/x y", {}},
        {"result 5 without a new URL", TRACE_ACTIONLIST, nullptr, nullptr, TRACEURL_RESULT_ENCODED, false, {}, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TraceList t;
        ASSERT_NE(t.list, nullptr);
        auto cats = make_category_set(c.cats);
        traceurl_append(t.list, c.source, c.item ? strdup(c.item) : nullptr, c.newurl ? strdup(c.newurl) : nullptr,
                        c.result, c.with_cat ? cats.get() : nullptr);
        auto items = items_of(t.list);
        ASSERT_EQ(items.size(), 1u);
        const traceurl_item *it = items[0];
        EXPECT_EQ(it->source, c.source);
        EXPECT_EQ(it->result, c.result);
        EXPECT_EQ(text_or_none(it->item), text_or_none(c.item));
        EXPECT_EQ(text_or_none(it->newurl), text_or_none(c.stored_newurl));
        ASSERT_NE(it->cat, nullptr);
        EXPECT_EQ(category_numbers(it->cat), c.stored_cats);
        if (c.with_cat) {
            EXPECT_NE(it->cat, cats.get());
        }
        EXPECT_EQ(t.list->tail, it);
    }
}

TEST(TraceurlList, KeepsAppendOrderAndCategoriesOfTheMoment)
{
    TraceList t;
    ASSERT_NE(t.list, nullptr);
    auto request_cats = make_category_set({23});
    traceurl_append(t.list, TRACE_BVNEXTLIST, strdup("first"), nullptr, TRACEURL_HIT, request_cats.get());
    category_add_number(request_cats.get(), 32);
    traceurl_append(t.list, TRACE_BVNTLDLIST, strdup("second"), nullptr, TRACEURL_HIT, request_cats.get());
    traceurl_append(t.list, TRACE_GEOIPLIST, nullptr, nullptr, TRACEURL_MISS, nullptr);

    auto items = items_of(t.list);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->source, TRACE_BVNEXTLIST);
    EXPECT_EQ(category_numbers(items[0]->cat), (CategoryNumbers{23}));
    EXPECT_EQ(items[1]->source, TRACE_BVNTLDLIST);
    EXPECT_EQ(category_numbers(items[1]->cat), (CategoryNumbers{23, 32}));
    EXPECT_EQ(items[2]->source, TRACE_GEOIPLIST);
    EXPECT_EQ(t.list->head, items[0]);
    EXPECT_EQ(t.list->tail, items[2]);
    EXPECT_EQ(items[2]->next, nullptr);
}

TEST(TraceurlList, DestroysListsOfAnyLength)
{
    // The leak checker of the sanitizer build reports anything left behind.
    for (int length : {0, 1, 2, 50}) {
        SCOPED_TRACE(length);
        traceurl_list *list = traceurl_tracelist_init();
        ASSERT_NE(list, nullptr);
        auto cats = make_category_set({1, 2, 3});
        for (int i = 0; i < length; i++)
            traceurl_append(list, TRACE_POLICY, strdup("item"), strdup("http://x.example/a b"),
                            i % 2 == 0 ? TRACEURL_RESULT_ENCODED : 0, cats.get());
        traceurl_destroy(list);
    }
    traceurl_destroy(nullptr);
}
