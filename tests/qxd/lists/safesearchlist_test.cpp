// Module "safesearchlist" in-process: rules rewrite searches only for group policies holding the
// safe-search category, a rewrite that changes nothing decides nothing, and the traced twin
// leaves the new URL on the request without formulating.
#include "safesearchlist.h"

#include <gtest/gtest.h>

#include <string>

#include "category_sets.h"
#include "list_request.h"
#include "qxpolicy.h"
#include "urllist.h"

namespace {

using qxtest::CategoryNumbers;

// Keeps one rule list for both tests, attached to a bare policy, so a result depends only on these
// three rules and the request's categories.
class SafeSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_ = urllist_initialize(URLLIST_FLAG_NONE);
        ASSERT_NE(list_, nullptr);
        ASSERT_EQ(urllist_add(list_, "http://search.test/", "U", "Qa", "safe=active", 0), 0);
        ASSERT_EQ(urllist_add(list_, "http://allow.test/", "U", "A", nullptr, 0), 0);
        ASSERT_EQ(urllist_add(list_, "http://re.test/", "U", "R", "^(http://re\\.test/.*)$ $1", 0), 0);
        // The fixture never frees the list itself; TearDown reaches it only through this pointer.
        policy_.g_safesearchlist = list_;
    }
    void TearDown() override { safesearchlist_config_terminate(0, &policy_); }

    QuorvexPolicy policy_{};
    URLLIST *list_ = nullptr;
};

TEST_F(SafeSearch, RewritesOnlyWithTheCategoryAndARealChange)
{
    // A null newurl marks a row that must decide nothing: result -1 and no formulate call.
    // log_after is compared in every row, so a stray 245 shows up there too.
    struct Case {
        const char *url;
        CategoryNumbers policy_cats;
        CategoryNumbers log_cats;
        int result;
        const char *newurl;
        CategoryNumbers log_after;
    };
    // An existing safe parameter is replaced, not kept beside the new one: ?safe=off&q=x loses its
    // first parameter and gains safe=active at the end, giving ?q=x&safe=active. A URL without a
    // query gets "?" instead of "&".
    const Case cases[] = {
        {"http://search.test/find?q=x", {1, 245}, {}, 102, "http://search.test/find?q=x&safe=active", {245}},
        {"http://search.test/find?safe=off&q=x", {245}, {}, 102, "http://search.test/find?q=x&safe=active", {245}},
        {"http://search.test/find", {245}, {}, 102, "http://search.test/find?safe=active", {245}},
        // Already in its safe form, no category, an allow rule, a replacement giving the URL back.
        {"http://search.test/find?q=x&safe=active", {245}, {}, -1, nullptr, {}},
        {"http://search.test/find?q=x", {1, 244}, {}, -1, nullptr, {}},
        {"http://search.test/find?q=x", {}, {}, -1, nullptr, {}},
        {"http://allow.test/find?q=x", {245}, {}, -1, nullptr, {}},
        {"http://re.test/find?q=x", {245}, {}, -1, nullptr, {}},
        // 245 present already is not added twice.
        {"http://search.test/find?q=x", {245}, {3, 245}, 102, "http://search.test/find?q=x&safe=active", {3, 245}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // Must exist before the check runs, and be new for each row, since the count is expected
        // to be 1 again after earlier rewrites.
        qxtest::FormulateRecorder recorder;
        qxtest::ListRequestOptions o;
        o.policy_cats = c.policy_cats;
        o.log_cats = c.log_cats;
        qxtest::ListRequest r(c.url, o);
        EXPECT_EQ(safesearchlist_checkurl(&r.req, &policy_), c.result);
        EXPECT_EQ(qxtest::category_numbers(r.req.log_cats), c.log_after);
        EXPECT_EQ(qxtest::FormulateRecorder::count(), c.newurl ? 1 : 0);
        if (c.newurl) {
            EXPECT_EQ(qxtest::FormulateRecorder::url(), c.newurl);
        }
    }
}

// The same URL and category make safesearchlist_checkurl return 102; the twin returns 2.
TEST_F(SafeSearch, TwinLeavesTheNewUrlAndFormulatesNothing)
{
    qxtest::FormulateRecorder recorder;
    qxtest::ListRequestOptions o;
    o.policy_cats = {245};
    qxtest::ListRequest r("http://search.test/find?q=x", o);
    char *detail = nullptr;
    EXPECT_EQ(safesearchlist_checkurl_diag(&r.req, &policy_, &detail), 2);
    EXPECT_STREQ(r.req.rewritten_url, "http://search.test/find?q=x&safe=active");
    EXPECT_NE(detail, nullptr);
    free(detail);
    EXPECT_EQ(qxtest::FormulateRecorder::count(), 0);

    qxtest::ListRequest miss("http://other.test/", o);
    // Cleared because the first text is already freed: if the miss leaves detail untouched, the
    // last free gets null, which is harmless, instead of a stale pointer.
    detail = nullptr;
    EXPECT_EQ(safesearchlist_checkurl_diag(&miss.req, &policy_, &detail), -1);
    EXPECT_EQ(miss.req.rewritten_url, nullptr);
    free(detail);
}

}  // namespace
