/*
 * Exercises the extension table through its life: create, fill, look up, terminate. Entries arrive
 * one by one with the caller's data, with a category list parsed from text, or from a file through
 * two kinds of reader, and a lookup hands back the stored data pointer. The create call fixes the
 * bucket count and the callback that releases entry data, so the callback has to match who owns
 * the data: null for static or local objects, the category wrapper for parsed sets. Some tests
 * also walk the buckets directly, which ties them to the hash layout and not just to lookup
 * results.
 */
#include "extlist.h"

#include "category.h"
#include "entry_expiry.h"
#include "file_buffer.h"
#include "qxtest.h"
#include "urllist_action.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Data tags the tests store: distinct addresses that need no freeing.
int tag[8];

// Walks one bucket in stored order. A bucket is an array closed by an entry whose item is null,
// and an empty bucket still needs that closing entry because the loop reads the first element
// without a null check. The bucket number must be in 0..hash_count-1.
std::vector<std::string> bucket_items(const EXTLIST_TABLE *table, int bucket)
{
    std::vector<std::string> items;
    for (const EXTLIST_ITEM *entry = table->hash[bucket]; entry->item != nullptr; entry++)
        items.emplace_back(entry->item);
    return items;
}

// Copies the numbers out of a category set so that they can be compared as a vector. The data
// pointer is dereferenced unchecked, so callers assert that the lookup found something first.
std::vector<uint32_t> numbers_of(const void *data)
{
    const cat_t *set = static_cast<const cat_t *>(data);
    return std::vector<uint32_t>(set->catnums, set->catnums + set->num);
}

// Adapts category_free to the table's void pointer callback. It suits tables whose entries all
// hold category sets; pointers such as the static tags must not reach it.
void free_category(void *data)
{
    category_free(static_cast<cat_t *>(data));
}

// The callback receives just the data pointer, so the count has to live outside it. A test that
// uses it resets it first.
int freed_count;
void count_free(void *)
{
    freed_count++;
}

// The bucket is the first min(4, length, bucket count) characters, lower-cased, packed first
// character lowest, modulo the bucket count.
TEST(ExtlistTable, EntryLandsInItsBucket)
{
    struct Case {
        int buckets;
        const char *ext;
        int bucket;
    } cases[] = {
        {50, "gif", 5},     // 0x666967 % 50
        {50, "GIF", 5},     // same bucket whatever the case
        {50, "jpeg", 12},   // 0x6765706a % 50
        {50, "html5", 2},   // only "html" counts
        {50, "x", 20},
        {3, "abcd", 0},     // three buckets: only "abc" counts (all four would give 1)
        {3, "bcde", 0},     // all four would give 2
        {7, "tar.gz", 1},
        {1, "anything", 0},
    };
    // A new table for each row keeps earlier extensions out of the buckets being compared.
    for (const Case &c : cases) {
        EXTLIST_TABLE *table = extlist_initialize(c.buckets, nullptr);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(extlist_add_item(table, c.ext, &tag[0]), 0) << c.ext;
        std::string lower(c.ext);
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF, which a plain char can hold.
        for (char &ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // Checking every bucket, not just the expected one, also catches an entry stored twice or
        // in a second place. For "GIF" in 50 buckets, bucket 5 must hold "gif" and the other 49
        // must be empty.
        for (int b = 0; b < c.buckets; b++) {
            std::vector<std::string> expected;
            if (b == c.bucket)
                expected.push_back(lower);
            EXPECT_EQ(bucket_items(table, b), expected) << c.ext << " bucket " << b;
        }
        extlist_terminate(table);
    }
}

// A count of zero or less still yields a real table that has to be terminated. It has no bucket
// array, so adding must fail and lookup must miss before any modulo by the bucket count takes
// place.
TEST(ExtlistTable, BucketCountBelowOneMeansNoBuckets)
{
    for (int count : {0, -1, -50}) {
        EXTLIST_TABLE *table = extlist_initialize(count, nullptr);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->hash_count, 0);
        EXPECT_EQ(table->hash, nullptr);
        EXPECT_EQ(extlist_add_item(table, "jpg", &tag[0]), -1);
        EXPECT_EQ(extlist_lookup(table, "jpg"), nullptr);
        EXPECT_EQ(extlist_add_category_item(table, "exe", "12"), -1);
        extlist_terminate(table);
    }
}

TEST(ExtlistTable, AddRefusesMissingOrEmptyArguments)
{
    EXTLIST_TABLE *table = extlist_initialize(50, nullptr);
    ASSERT_NE(table, nullptr);
    // Null data is refused along with the missing table and extension: lookup returns null for a
    // miss, so an entry holding null could not be told from an absent one.
    struct Case {
        EXTLIST_TABLE *table;
        const char *ext;
        void *data;
    } cases[] = {
        {nullptr, "jpg", &tag[0]},
        {table, nullptr, &tag[0]},
        {table, "jpg", nullptr},
        {table, "", &tag[0]},
    };
    for (const Case &c : cases)
        EXPECT_EQ(extlist_add_item(c.table, c.ext, c.data), -1) << (c.ext ? c.ext : "(null)");
    // A refused add must also leave nothing behind, which the return value alone would not show.
    for (int b = 0; b < table->hash_count; b++)
        EXPECT_TRUE(bucket_items(table, b).empty());
    extlist_terminate(table);
}

TEST(ExtlistTable, DuplicatesAreKeptAndTheFirstWins)
{
    EXTLIST_TABLE *table = extlist_initialize(50, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(extlist_add_item(table, "JPG", &tag[0]), 0);
    ASSERT_EQ(extlist_add_item(table, "jpg", &tag[1]), 0);
    ASSERT_EQ(extlist_add_item(table, "gif", &tag[2]), 0);  // same bucket as nothing above
    // The three bytes of "jpg" packed first character lowest are 0x67706a, or 6778986, which gives
    // bucket 36. "gif" goes to bucket 5, so the chain read here holds just the two "jpg" entries,
    // both stored in lower case.
    int bucket = static_cast<int>(0x67706a % 50);
    EXPECT_EQ(bucket_items(table, bucket), (std::vector<std::string>{"jpg", "jpg"}));

    // Matching covers the whole extension apart from case: a prefix, a longer text, a trailing
    // blank or a leading dot all miss.
    struct Case {
        const char *ext;
        void *data;
    } cases[] = {
        {"Jpg", &tag[0]}, {"jpg", &tag[0]}, {"JPG", &tag[0]}, {"GiF", &tag[2]},
        {"jp", nullptr},  {"jpgx", nullptr}, {"jpg ", nullptr}, {".jpg", nullptr},
        {"", nullptr},    {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        const char *shown = c.ext ? c.ext : "(null)";
        EXPECT_EQ(extlist_lookup(table, c.ext), c.data) << shown;
        // Starts as a non-null pointer so that a miss is seen to reset it to null. Had it started
        // as null, a lookup that left it untouched would pass too.
        char *matched = reinterpret_cast<char *>(&tag[7]);
        EXPECT_EQ(extlist_lookup_diag(table, c.ext, &matched), c.data) << shown;
        if (c.data != nullptr) {
            ASSERT_NE(matched, nullptr);
            std::string expected(c.ext);
            for (char &ch : expected)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(std::string(matched), expected);
            // The matched text is a heap copy that belongs to the caller, so each hit has to be
            // freed here.
            free(matched);
        } else {
            EXPECT_EQ(matched, nullptr) << shown;
        }
    }
    // The out-parameter is optional.
    EXPECT_EQ(extlist_lookup_diag(table, "jpg", nullptr), &tag[0]);
    EXPECT_EQ(extlist_lookup(nullptr, "jpg"), nullptr);
    extlist_terminate(table);
}

// Case is folded in ASCII only: other bytes must be equal.
TEST(ExtlistTable, OnlyAsciiLettersFoldCase)
{
    EXTLIST_TABLE *table = extlist_initialize(50, nullptr);
    ASSERT_NE(table, nullptr);
    // 0xc4 and 0xe4 differ by 0x20, just as an ASCII capital and its small letter do, so folding
    // by that bit alone would wrongly make them equal. The "x" beside them still folds.
    ASSERT_EQ(extlist_add_item(table, "\xc4x", &tag[0]), 0);
    EXPECT_EQ(extlist_lookup(table, "\xc4X"), &tag[0]);
    EXPECT_EQ(extlist_lookup(table, "\xe4x"), nullptr);
    extlist_terminate(table);
}

TEST(ExtlistTable, TerminateFreesEveryEntryDataOnce)
{
    freed_count = 0;
    EXTLIST_TABLE *table = extlist_initialize(4, count_free);
    ASSERT_NE(table, nullptr);
    // "a" occurs twice and all eight entries share one data pointer. The expected count of 8
    // therefore means one call for each entry, with no merging of equal extensions or equal
    // pointers.
    const char *exts[] = {"a", "b", "c", "d", "e", "f", "a", "mp3"};
    for (const char *ext : exts)
        ASSERT_EQ(extlist_add_item(table, ext, &tag[1]), 0);
    extlist_terminate(table);
    EXPECT_EQ(freed_count, 8);
    extlist_terminate(nullptr);
}

// The stored set is sorted upwards without duplicates: "12,7,12" becomes 7, 12. Text that yields
// no number at all returns -1 and leaves no entry, while text that goes wrong after a number keeps
// what was read before that point.
TEST(ExtlistCategory, ItemTakesTheParsedSet)
{
    struct Case {
        const char *categories;
        int result;
        std::vector<uint32_t> set;
    } cases[] = {
        {"12,7,12", 0, {7, 12}},
        {"5", 0, {5}},
        {"5,x", 0, {5}},         // parsing stops at the first character after a number that is no comma
        {"5 6", 0, {5}},
        {"300,1", 0, {1, 300}},
        {"x", -1, {}},
        {"", -1, {}},
        {",", -1, {}},
        {nullptr, -1, {}},
    };
    for (const Case &c : cases) {
        const char *shown = c.categories ? c.categories : "(null)";
        EXTLIST_TABLE *table = extlist_initialize(50, free_category);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(extlist_add_category_item(table, "EXE", c.categories), c.result) << shown;
        void *data = extlist_lookup(table, "exe");
        if (c.result == 0) {
            ASSERT_NE(data, nullptr) << shown;
            EXPECT_EQ(numbers_of(data), c.set) << shown;
        } else {
            EXPECT_EQ(data, nullptr) << shown;
        }
        extlist_terminate(table);
    }
    // A refused extension frees the set it built (the sanitizer build reports a leak otherwise).
    EXTLIST_TABLE *table = extlist_initialize(50, free_category);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(extlist_add_category_item(table, "", "12"), -1);
    EXPECT_EQ(extlist_add_category_item(nullptr, "exe", "12"), -1);
    extlist_terminate(table);
}

// Both category readers (line buffer and stream) over one file.
class ExtlistFile : public ::testing::TestWithParam<bool> {
protected:
    // Opens the file with the source the parameter selects, runs the category or the plain reader,
    // and returns its count of added entries. The -100 for a failed open cannot be mistaken for a
    // count. EXPECT is used with an explicit return because ASSERT macros need a function that
    // returns void.
    int read(EXTLIST_TABLE *table, const std::string &path, bool categories)
    {
        if (GetParam()) {
            file_buffer *fb = file_buffer_open(path.c_str());
            EXPECT_NE(fb, nullptr);
            if (fb == nullptr)
                return -100;
            int n = categories ? extlist_add_category_file_buffer(table, fb) : extlist_add_file_buffer(table, fb);
            file_buffer_close(fb);
            return n;
        }
        FILE *stream = fopen(path.c_str(), "r");
        EXPECT_NE(stream, nullptr);
        if (stream == nullptr)
            return -100;
        int n = categories ? extlist_add_category_file(table, stream) : extlist_add_file(table, stream);
        fclose(stream);
        return n;
    }
    qxtest::TempDir dir_;
};

TEST_P(ExtlistFile, CategoryReaderAddsWellFormedLines)
{
    std::string path = dir_.file("bvnextlist.dat");
    qxtest::write_file(path,
                       "exe 12,7,12\n"
                       "EXE 3\n"           // stored again; the first stays the one found
                       "gif x\n"           // no number: nothing
                       "bmp\n"             // one field: skipped
                       "\n"                // empty extension: refused
                       "zip  5\n"          // double blank: the second field is empty
                       "rar 9 extra\n"     // later fields are ignored
                       "png 4\r\n"         // the reader drops the CR
                       " 6\n"              // empty extension with categories: refused
                       "#doc 8\n"          // no comment rule: an extension "#doc"
                       "tar.gz 11,-1\n");
    EXTLIST_TABLE *table = extlist_initialize(22, free_category);
    ASSERT_NE(table, nullptr);
    // The six are both "exe" lines, "rar", "png", "#doc" and "tar.gz". The duplicate counts
    // although lookup does not reach it.
    EXPECT_EQ(read(table, path, true), 6);

    // The -1 in the last line of the file wraps to 4294967295 as an unsigned 32-bit number, and so
    // sorts after 11.
    struct Case {
        const char *ext;
        std::vector<uint32_t> set;  // empty: no entry
    } cases[] = {
        {"exe", {7, 12}}, {"gif", {}}, {"bmp", {}},  {"zip", {}},
        {"rar", {9}},     {"png", {4}}, {"#doc", {8}}, {"tar.gz", {11, 4294967295u}},
    };
    for (const Case &c : cases) {
        void *data = extlist_lookup(table, c.ext);
        if (c.set.empty()) {
            EXPECT_EQ(data, nullptr) << c.ext;
        } else {
            ASSERT_NE(data, nullptr) << c.ext;
            EXPECT_EQ(numbers_of(data), c.set) << c.ext;
        }
    }
    extlist_terminate(table);
}

// The plain reader has no data of its own to store, so its entries share one marker that tells a
// hit from a miss. The marker is not heap data of the entry, hence the null callback. " avi"
// begins with a blank, which makes its first field empty, so three lines count.
TEST_P(ExtlistFile, PlainReaderAddsFirstFieldsWithMarker)
{
    std::string path = dir_.file("plain.dat");
    qxtest::write_file(path, "exe\nGIF 12\n\n avi\nmov\n");
    EXTLIST_TABLE *table = extlist_initialize(10, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(read(table, path, false), 3);
    for (const char *ext : {"exe", "gif", "mov"})
        EXPECT_EQ(extlist_lookup(table, ext), EXTLIST_DATA_MARKER) << ext;
    EXPECT_EQ(extlist_lookup(table, "avi"), nullptr);
    extlist_terminate(table);
}

// A file of no lines gives a table of no buckets: the readers add nothing at once.
TEST_P(ExtlistFile, TableWithoutBucketsReadsNothing)
{
    std::string path = dir_.file("some.dat");
    qxtest::write_file(path, "exe 12\n");
    for (bool categories : {true, false}) {
        EXTLIST_TABLE *table = extlist_initialize(0, free_category);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(read(table, path, categories), 0);
        EXPECT_EQ(extlist_lookup(table, "exe"), nullptr);
        extlist_terminate(table);
    }
}

INSTANTIATE_TEST_SUITE_P(Extlist, ExtlistFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // The suffix becomes part of the test name, where Google Test accepts
                             // letters, digits and underscores and needs each name to be unique.
                             return info.param ? std::string("FileBuffer") : std::string("Stream");
                         });

TEST(ExtlistFileArgs, MissingTableOrSourceReadsNothing)
{
    EXTLIST_TABLE *table = extlist_initialize(5, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(extlist_add_category_file_buffer(table, nullptr), 0);
    EXPECT_EQ(extlist_add_file_buffer(table, nullptr), 0);
    EXPECT_EQ(extlist_add_category_file(table, nullptr), 0);
    EXPECT_EQ(extlist_add_file(table, nullptr), 0);
    EXPECT_EQ(extlist_add_category_file_buffer(nullptr, nullptr), 0);
    extlist_terminate(table);
}

// The table hands back the entry's own data, on which the URL list decides expiry: an entry is
// skipped only when 0 < ttl < current_time, compared as 64-bit time.
TEST(ExtlistExpiry, FoundEntryExpiresOnlyPastItsSecond)
{
    const auto &cases = qxtest::entry_expiry_cases();
    // Sized in full before any address is taken. Growing the vector later would move its elements
    // and leave the table with dangling pointers. It also owns the data, so the table gets no
    // callback.
    std::vector<URLLIST_ITEM_DATA> data(cases.size());
    EXTLIST_TABLE *table = extlist_initialize(50, nullptr);
    ASSERT_NE(table, nullptr);
    for (size_t i = 0; i < cases.size(); i++) {
        data[i] = URLLIST_ITEM_DATA{1, UA_DENY, cases[i].ttl, nullptr};
        // The key is a temporary that dies with this statement, so the later lookup works only if
        // the table holds its own copy.
        ASSERT_EQ(extlist_add_item(table, ("ext" + std::to_string(i)).c_str(), &data[i]), 0);
    }
    // The clock is replaced for the whole loop and set for each case, so the outcome does not
    // depend on the real time.
    qxtest::ClockGuard clock(0);
    for (size_t i = 0; i < cases.size(); i++) {
        clock.set(cases[i].now);
        auto *found = static_cast<URLLIST_ITEM_DATA *>(extlist_lookup(table, ("EXT" + std::to_string(i)).c_str()));
        ASSERT_EQ(found, &data[i]) << cases[i].name;
        EXPECT_EQ(found->ttl, cases[i].ttl) << cases[i].name;
        EXPECT_EQ(urllist_action_expired(found), cases[i].expired) << cases[i].name;
    }
    extlist_terminate(table);
}

// A filled table is read-only: lookups from many threads need no lock.
TEST(ExtlistThread, ConcurrentLookupsAgree)
{
    EXTLIST_TABLE *table = extlist_initialize(50, free_category);
    ASSERT_NE(table, nullptr);
    std::vector<std::string> exts;
    for (int i = 0; i < 200; i++) {
        exts.push_back("e" + std::to_string(i));
        // Extension number i carries the single category i + 1, so a lookup that returns a
        // neighbour's set is noticed. Many keys share a bucket, since "e100" to "e109" differ in
        // the fourth character but "e10" is a prefix of them all.
        ASSERT_EQ(extlist_add_category_item(table, exts.back().c_str(), std::to_string(i + 1).c_str()), 0);
    }
    // Each thread writes to its own element, so the counters need no lock. They are compared after
    // the joins, when no thread can still be writing.
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; round++) {
                for (int i = 0; i < 200; i++) {
                    std::string upper = "E" + std::to_string(i);
                    char *matched = nullptr;
                    const cat_t *set = static_cast<const cat_t *>(extlist_lookup_diag(table, upper.c_str(), &matched));
                    if (set == nullptr || set->num != 1 || set->catnums[0] != static_cast<uint32_t>(i + 1) ||
                        matched == nullptr || exts[i] != matched)
                        bad[t]++;
                    free(matched);
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
    extlist_terminate(table);
}

}  // namespace
