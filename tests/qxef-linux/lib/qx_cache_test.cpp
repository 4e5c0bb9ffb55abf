// The object cache: reuse order, counts, and what destruction reports.
#include "qx_cache.h"

#include <gtest/gtest.h>

#include "qxtest.h"

namespace {

TEST(QxCache, CacheOfCountZeroKeepsTheBlockItMade)
{
    qx_cache *c = qx_cache_create("zero", 32, 0);
    ASSERT_NE(c, nullptr);
    void *block = qx_cache_alloc(c, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(c->count_inuse, 1u);
    qx_cache_free(c, block);
    EXPECT_EQ(c->count_free, 1u);
    EXPECT_EQ(c->count_inuse, 0u);
    EXPECT_EQ(qx_cache_alloc(c, 0), block);
    qx_cache_free(c, block);
    EXPECT_EQ(qx_cache_size(c), 32u);
    EXPECT_STREQ(qx_cache_name(c), "zero");
    qx_cache_destroy(c);
}

TEST(QxCache, BlockFreedLongestAgoComesBackFirst)
{
    qx_cache *c = qx_cache_create("order", 16, 3);
    ASSERT_EQ(c->count_free, 3u);
    void *a = qx_cache_alloc(c, 0);
    void *b = qx_cache_alloc(c, 0);
    void *d = qx_cache_alloc(c, 0);
    EXPECT_EQ(c->count_free, 0u);
    qx_cache_free(c, b);
    qx_cache_free(c, a);
    qx_cache_free(c, d);
    EXPECT_EQ(qx_cache_alloc(c, 0), b);
    EXPECT_EQ(qx_cache_alloc(c, 0), a);
    EXPECT_EQ(qx_cache_alloc(c, 0), d);
    EXPECT_EQ(c->count_inuse, 3u);
    qx_cache_grow(c, 2);
    EXPECT_EQ(c->count_free, 2u);
    for (void *p : {a, b, d})
        qx_cache_free(c, p);
    qxtest::StreamCapture out(1, stdout);
    qx_cache_destroy(c);
    EXPECT_EQ(out.text(), "") << "a normal destruction says nothing";
}

TEST(QxCache, DestructionAndExitReportWhatIsLeft)
{
    const uint32_t live_before = qx_stat_caches_current.load();
    qx_cache *t = qx_cache_create("t", 8, 1);
    qx_cache_alloc(t, 0);
    qx_cache_alloc(t, 0);
    EXPECT_EQ(qx_stat_caches_current.load(), live_before + 1);
    {
        qxtest::StreamCapture out(1, stdout);
        EXPECT_EQ(qx_cache_exit(), 1);
        EXPECT_EQ(out.text(), "ERROR: not all caches have been destroyed\n");
    }
    {
        qxtest::StreamCapture out(1, stdout);
        qx_cache_destroy(t);  // frees the blocks out too (LeakSanitizer)
        EXPECT_EQ(out.text(), "ERROR: t in-use list not empty at exit; 2 remaining\n");
    }
    EXPECT_EQ(qx_stat_caches_current.load(), live_before);
    {
        qxtest::StreamCapture out(1, stdout);
        qx_cache_destroy(nullptr);
        EXPECT_EQ(out.text(), "ERROR: trying to destroy NULL cache\n");
    }
    if (live_before == 0) {
        EXPECT_EQ(qx_cache_init(), 0);
        EXPECT_EQ(qx_cache_exit(), 0);
    }
}

}  // namespace
