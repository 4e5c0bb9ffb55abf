/*
 * Checks the category mapping library through its C interface: rule text is written to temporary
 * files, loaded into an object, applied to category sets, and the resulting sets, dumps and error
 * text are compared with tables. Rules of version N translate from N+1 down to N, so a set for an
 * older version passes through the rules of each version above it, newest first. The library
 * composes these steps into one cascade map per target version on demand and keeps it in the
 * object, which the dump tests make visible. Flags, fixed clean-up sets and error text belong to
 * the process, so the shared fixture resets them around each test, while the thread tests use one
 * object from many threads at once.
 */
#include "catmapping.h"

#include <gtest/gtest.h>

#include <barrier>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "category_sets.h"
#include "qxtest.h"

namespace {

// Versions 4 and 5, newest version 6.
const char EXAMPLE_RULES[] = "5 10 20\n5 11\n4 20 30\n";
const char NO_RULES[] = "No valid mapping rules in the category mapping file.\n";
// Reported for a target version outside the lowest to highest rule version of the object. With the
// example rules 4 and 5 are accepted; 6, the newest version, has no rules of its own and gives
// this text too.
const char RANGE_ERROR[] =
    "The destination cascade version exceeds ranges provided in catmapping file\n";
// Both headers are printed even when no rule follows them, so a fresh object still dumps the
// cascade header.
const char VERSION_RULES_HEADER[] = "Category Mappings for Versions\n#VERSION FROMCAT TOCAT\n";
const char CASCADE_RULES_HEADER[] = "Cascade Mappings for Versions\n#VERSION FROMCAT TOCAT\n";

using Nums = qxtest::CategoryNumbers;
using Set = qxtest::CategorySet;
using qxtest::make_category_set;

// Expected numbers in the tables are in ascending order, whatever order the input had: the text
// "31,30,5" is expected back as 5, 30, 31.
Nums numbers(const cat_t *set)
{
    return qxtest::category_numbers(set);
}

// Lets a failed assertion leave a test early without leaking the object. A unique_ptr skips its
// deleter when it holds null, so the library's handling of null needs explicit calls elsewhere.
struct ObjectFree {
    void operator()(catmapping_object *obj) const { catmapping_lib_terminate_catmappingobj(obj); }
};
using Object = std::unique_ptr<catmapping_object, ObjectFree>;

struct CustomFree {
    void operator()(custommapping_object *obj) const
    {
        catmapping_lib_terminate_custommappingobj(obj);
    }
};
using Custom = std::unique_ptr<custommapping_object, CustomFree>;

Set make_set(const Nums &input)
{
    return make_category_set(input);
}

// A set before and after mapping.
struct SetCase {
    Nums input;
    Nums expected;
};

// Builds a new set per case because the library rewrites the set in place. The object is shared by
// the cases, so the cascade map made for the first one also serves the later ones.
void expect_mapped(catmapping_object *obj, int version, const std::vector<SetCase> &cases)
{
    for (const SetCase &c : cases) {
        Set set = make_set(c.input);
        EXPECT_EQ(catmapping_lib_mapcats(obj, version, set.get()), 0);
        EXPECT_EQ(numbers(set.get()), c.expected)
            << "version " << version << " input " << ::testing::PrintToString(c.input);
    }
}

// The library's error text, "" when none is held.
std::string error_text()
{
    char *text = catmapping_lib_error();
    std::string copy = text != nullptr ? text : "";
    // The library hands out a heap copy that the caller must free; free accepts the null that
    // stands for no error.
    free(text);
    return copy;
}

// What `write` puts on a stream, with its result.
std::string capture(const std::function<int(FILE *)> &write, int *result = nullptr)
{
    char *buffer = nullptr;
    size_t size = 0;
    // The stream writes to memory that it allocates and grows itself, so a dump of any length can
    // be compared as a string.
    FILE *out = open_memstream(&buffer, &size);
    EXPECT_NE(out, nullptr);
    int rc = write(out);
    // Closing comes before the buffer is read: open_memstream guarantees the pointer and size only
    // after a flush or close.
    fclose(out);
    if (result != nullptr)
        *result = rc;
    std::string text(buffer, size);
    // The buffer outlives the stream and belongs to the caller, so it is freed once the text is
    // copied.
    free(buffer);
    return text;
}

std::string dump_all(catmapping_object *obj)
{
    return capture([obj](FILE *out) { return catmapping_lib_dump_mappings(obj, out); });
}

// The text of catmapping_lib_dump_mappings for these version and cascade rules.
std::string expected_dump(const std::string &rules, const std::string &cascades = "")
{
    return std::string(VERSION_RULES_HEADER) + rules + CASCADE_RULES_HEADER + cascades;
}

// Goes through the library call that makes the cascade map when it is not there yet, so calling
// this changes what a later dump_all shows.
std::string dump_version(catmapping_object *obj, int version, int *result = nullptr)
{
    return capture(
        [obj, version](FILE *out) { return catmapping_lib_dump_mapping(obj, out, &version); },
        result);
}

std::string dump_custom(const custommapping_object *obj)
{
    return capture([obj](FILE *out) { return catmapping_lib_custom_dump_mapping(obj, out); });
}

// The library's flags and fixed sets are process-wide: every test starts from the defaults
// and leaves them so.
class CatmappingTest : public ::testing::Test {
protected:
    void SetUp() override { reset_library(); }
    void TearDown() override { reset_library(); }

    // Terminate drops the fixed sets and the error text but leaves both flags as they were. Each
    // flag is therefore set back explicitly: append the general category, and keep the new-URL
    // marker.
    static void reset_library()
    {
        catmapping_lib_terminate();
        catmapping_lib_append_general(1);
        ASSERT_EQ(catmapping_lib_initialize(1), 0);
    }

    Object load_text(const std::string &rules, const char *removing = nullptr)
    {
        // The counter gives each load within a test its own file name, so a table of cases never
        // reads text written for an earlier one.
        std::string path = dir_.file("catmapping" + std::to_string(files_++) + ".dat");
        qxtest::write_file(path, rules);
        return Object(catmapping_lib_load(path.c_str(), removing));
    }

    std::string write_text(const std::string &content)
    {
        std::string path = dir_.file("rules" + std::to_string(files_++) + ".txt");
        qxtest::write_file(path, content);
        return path;
    }

    qxtest::TempDir dir_;
    // Shared by load_text and write_text; it grows by one with each file written.
    int files_ = 0;
};

using CatmappingMap = CatmappingTest;
using CatmappingFile = CatmappingTest;
using CatmappingCascade = CatmappingTest;
using CatmappingDump = CatmappingTest;
using CatmappingCustom = CatmappingTest;
using CatmappingThread = CatmappingTest;
using CatmappingLibrary = CatmappingTest;

}  // namespace

// ---- Mapping a set --------------------------------------------------------------------------

TEST_F(CatmappingMap, ExampleFileTranslatesSets)
{
    struct Case {
        const char *name;
        int version;
        const char *removing;
        Nums input;
        Nums expected;
    };
    // With the example rules, version 4 takes 10 to 20 by the version 5 rule and then 20 to 30 by
    // the version 4 rule, while 12 has no rule and stays: {10, 12} becomes {12, 30}. If 30 is
    // withdrawn, 10 disappears instead of staying as 10, and a set left empty receives 45.
    const Case cases[] = {
        {"two versions down, unmapped kept", 4, nullptr, {10, 12}, {12, 30}},
        {"rule without destination", 5, nullptr, {11}, {0}},
        {"one version down", 5, nullptr, {10}, {20}},
        {"cascade keeps second version's rule", 4, nullptr, {20}, {30}},
        {"destinations merge", 4, nullptr, {10, 20}, {30}},
        {"withdrawn destination drops source, empty gets general", 4, "30", {10}, {45}},
        {"withdrawn destination among others", 4, "30", {10, 12}, {12}},
        {"withdrawn only affects destinations", 4, "12", {12}, {12}},
        {"no source in set", 5, nullptr, {12, 13}, {12, 13}},
        {"empty set gets general", 5, nullptr, {}, {45}},
        {"http protocol alone gets general", 5, nullptr, {301}, {45, 301}},
        {"https protocol alone gets general", 4, nullptr, {302}, {45, 302}},
        {"both protocols: not exactly one", 5, nullptr, {301, 302}, {301, 302}},
        {"translated to a protocol set", 5, nullptr, {301, 11}, {0, 301}},
        {"new-URL marker kept by default", 4, nullptr, {11, 254}, {0, 254}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Withdrawn categories are fixed when the file is loaded, so each case needs its own
        // object.
        Object obj = load_text(EXAMPLE_RULES, c.removing);
        ASSERT_NE(obj, nullptr);
        Set set = make_set(c.input);
        EXPECT_EQ(catmapping_lib_mapcats(obj.get(), c.version, set.get()), 0);
        EXPECT_EQ(numbers(set.get()), c.expected);
        EXPECT_EQ(catmapping_lib_has_error(), 0);
    }
}

TEST_F(CatmappingMap, UnreachableVersionLeavesSetAndReportsRange)
{
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    // Covers the newest version, the numbers just outside 4 to 5, and both ends of int, where a
    // careless version + 1 or version - 1 would overflow.
    for (int version : {6, 3, 7, 0, -1, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(version);
        Set set = make_set({10, 301});
        // An unreachable version still returns 0. A caller learns of it from the error text, not
        // from the result.
        EXPECT_EQ(catmapping_lib_mapcats(obj.get(), version, set.get()), 0);
        EXPECT_EQ(numbers(set.get()), (Nums{10, 301}));
        EXPECT_EQ(error_text(), RANGE_ERROR);
    }
    // A failed attempt stores nothing.
    EXPECT_EQ(dump_all(obj.get()), expected_dump("4 20 30\n5 10 20\n5 11 0\n"));
}

// A null object or null set is a no-op with result 0.
TEST_F(CatmappingMap, MissingObjectOrSetChangesNothing)
{
    Set set = make_set({10});
    EXPECT_EQ(catmapping_lib_mapcats(nullptr, 4, set.get()), 0);
    EXPECT_EQ(numbers(set.get()), Nums{10});
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(catmapping_lib_mapcats(obj.get(), 4, nullptr), 0);
}

TEST_F(CatmappingMap, TranslatedNumbersAreNotTranslatedAgain)
{
    // 5 -> 7 and 7 -> 9: a category 5 is a 7 of the older version whatever else the set holds.
    Object obj = load_text("5 5 7\n5 7 9\n");
    ASSERT_NE(obj, nullptr);
    // Every member is looked up as it was before mapping. From {5, 7}, 5 gives 7 and 7 gives 9, so
    // the result is {7, 9}; applying the rules one after another to the same set would carry 5 on
    // to 9 and lose the 7.
    expect_mapped(obj.get(), 5, {
        {{5, 7}, {7, 9}},
        {{5}, {7}},
        {{7}, {9}},
        {{5, 7, 9}, {7, 9}},
    });
}

// The object is loaded once and the flags change afterwards, which shows that they take effect
// when a set is mapped, not when the rules are loaded.
TEST_F(CatmappingMap, CleanUpFlags)
{
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    struct Case {
        int append_general;
        int keep_newurl;
        std::vector<SetCase> sets;
    };
    // With keep off, 254 stays when it is alone or when its sole companion is 244, 246 or 252, and
    // goes beside 12 or 243 or in a set of three such as {246, 252, 254}. {301, 254} ends as {301}
    // without 45 although appending is on: a protocol category left alone by dropping the marker
    // does not gain the general one.
    const Case cases[] = {
        {1, 1,
         {{{301}, {45, 301}}, {{254}, {254}}, {{252, 254}, {252, 254}}, {{12, 254}, {12, 254}}}},
        {0, 1, {{{301}, {301}}, {{302}, {302}}, {{10}, {20}},
                {{}, {45}}}},  // an empty result still gets the general category
        {1, 0, {{{254}, {254}},
                {{252, 254}, {252, 254}},
                {{244, 254}, {244, 254}},
                {{246, 254}, {246, 254}},
                {{12, 254}, {12}},
                {{243, 254}, {243}},
                {{246, 252, 254}, {246, 252}},
                {{11, 254}, {0}},  // markers are checked on the translated set
                {{301, 254}, {301}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "append " << c.append_general << " keep " << c.keep_newurl);
        // The call returns the value just set. It is followed by initialize with the fixed sets
        // already present, which must still take over the new keep flag.
        EXPECT_EQ(catmapping_lib_append_general(c.append_general), c.append_general);
        ASSERT_EQ(catmapping_lib_initialize(c.keep_newurl), 0);
        expect_mapped(obj.get(), 5, c.sets);
    }
}

TEST_F(CatmappingMap, CleanUpNeedsTheFixedSets)
{
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(catmapping_lib_initialize(0), 0);
    catmapping_lib_terminate();  // the flag stays 0, the sets go
    // Without the fixed sets, neither a lone protocol category nor the 254 marker is recognised,
    // so {301} and {12, 254} stay as they are. Translation and the 45 for an empty set do not
    // depend on them.
    expect_mapped(obj.get(), 5, {
        {{301}, {301}},
        {{254}, {254}},
        {{12, 254}, {12, 254}},
        {{10}, {20}},
        {{}, {45}},
    });
}

// ---- Mapping file ---------------------------------------------------------------------------

TEST_F(CatmappingFile, LinesAreReadByTheFileRules)
{
    struct Case {
        const char *name;
        std::string text;
        std::string rules;  // version rules as dumped
        int minversion;
        int maxversion;
    };
    // Fields are separated by exactly one blank. Leading white space is skipped, but a tab between
    // fields, a doubled blank or a trailing blank makes the line unusable, and it is dropped
    // without an error. A carriage return ends the line's content, and a last line without a line
    // feed is ignored.
    const Case cases[] = {
        {"later rule replaces earlier", "5 10 20\n5 10 30\n", "5 10 30\n", 5, 5},
        {"missing destination is 0", "5 11\n", "5 11 0\n", 5, 5},
        {"trailing blank", "5 10 20 \n5 1 2\n", "5 1 2\n", 5, 5},
        {"trailing blank after two fields", "5 10 \n5 1 2\n", "5 1 2\n", 5, 5},
        {"two blanks in a row", "5  10 20\n5  10\n5 1 2\n", "5 1 2\n", 5, 5},
        {"tabs", "5\t10\t20\n5\t10 20\n5 10\t20\n5 1 2\n", "5 1 2\n", 5, 5},
        {"four fields", "5 10 20 30\n5 1 2\n", "5 1 2\n", 5, 5},
        {"one field", "5\n5 1 2\n", "5 1 2\n", 5, 5},
        {"comments and empty lines", "# head\n\n   # 4 1 2\n\t#x\n   \n5 1 2\n", "5 1 2\n", 5, 5},
        {"leading white space", "   5 1 2\n\t4 3 4\n", "4 3 4\n5 1 2\n", 4, 5},
        {"carriage return line ends", "5 1 2\r\n4 3\r\n", "4 3 0\n5 1 2\n", 4, 5},
        {"line cut at first carriage return", "5 1 2\rjunk 7\n", "5 1 2\n", 5, 5},
        {"last line without line feed", "5 1 2\n5 3 4", "5 1 2\n", 5, 5},
        {"text that is no number reads as 0", "5 abc 7\n", "5 0 7\n", 5, 5},
        {"negative numbers", "-2 -5 -7\n", "-2 -5 -7\n", -2, -2},
        {"ordered by version then source", "5 30 1\n4 9 9\n5 2 1\n", "4 9 9\n5 2 1\n5 30 1\n", 4,
         5},
        {"version 0 after others becomes lowest", "3 1 2\n0 1 2\n", "0 1 2\n3 1 2\n", 0, 3},
        {"version 0 first counts as not set", "0 1 2\n3 1 2\n", "0 1 2\n3 1 2\n", 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Object obj = load_text(c.text);
        ASSERT_NE(obj, nullptr) << error_text();
        // 0 doubles as the "not set" mark for the version range. With versions 3 then 0 the range
        // is 0 to 3; with 0 then 3 the first value is overwritten and the range is 3 to 3,
        // although the version 0 rule is still stored and dumped.
        EXPECT_EQ(obj->minversion, c.minversion);
        EXPECT_EQ(obj->maxversion, c.maxversion);
        EXPECT_EQ(dump_all(obj.get()),
                  expected_dump(c.rules));
        EXPECT_EQ(catmapping_lib_has_error(), 0);
    }
}

TEST_F(CatmappingFile, LoadFailuresSetTheErrorText)
{
    struct Case {
        const char *name;
        const char *text;  // null: no file
        const char *error;
    };
    // The unusable lines show three separate reasons for rejection: too many fields, a tab as
    // separator, and a missing final line feed. One usable line would be enough for the load to
    // succeed.
    const Case cases[] = {
        {"comments only", "# one\n  # two\n\n", NO_RULES},
        {"empty file", "", NO_RULES},
        {"only unusable lines", "5 1 2 3\n5\t1\n5 1 2", NO_RULES},
        {"no file", nullptr, "Could not open category mapping file.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A raw pointer, because the null result is passed to the terminate function below, a call
        // that unique_ptr would never make.
        catmapping_object *obj = nullptr;
        if (c.text != nullptr) {
            obj = load_text(c.text).release();
        } else {
            obj = catmapping_lib_load(dir_.file("missing.dat").c_str(), nullptr);
        }
        EXPECT_EQ(obj, nullptr);
        catmapping_lib_terminate_catmappingobj(obj);
        EXPECT_EQ(catmapping_lib_has_error(), 1);
        EXPECT_EQ(error_text(), c.error);
    }
    // A null path is reported like a file that cannot be opened.
    EXPECT_EQ(catmapping_lib_load(nullptr, nullptr), nullptr);
    EXPECT_EQ(error_text(), "Could not open category mapping file.\n");
}

TEST_F(CatmappingFile, SuccessfulLoadClearsEarlierError)
{
    // Leaves an error behind on purpose, so that the next load has something to clear.
    EXPECT_EQ(load_text("# nothing\n"), nullptr);
    ASSERT_EQ(catmapping_lib_has_error(), 1);
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(catmapping_lib_has_error(), 0);
    EXPECT_EQ(catmapping_lib_error(), nullptr);
}

TEST_F(CatmappingFile, WithdrawnCategoriesFromText)
{
    struct Case {
        const char *text;
        Nums expected;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"30", {30}},
        {"31,30,5", {5, 30, 31}},
    };
    for (const Case &c : cases) {
        Object obj = load_text(EXAMPLE_RULES, c.text);
        ASSERT_NE(obj, nullptr);
        // The text is a comma-separated list in any order; null gives an empty set rather than a
        // null pointer.
        EXPECT_EQ(numbers(obj->removingcats), c.expected) << (c.text ? c.text : "(null)");
    }
}

// ---- Cascade maps ---------------------------------------------------------------------------

TEST_F(CatmappingCascade, ComposedRules)
{
    struct Case {
        const char *name;
        const char *text;
        int version;
        std::string expected;  // dump of the cascade map of `version`
    };
    // To compose, each destination of the newer rules is looked up in the older version's rules,
    // and older rules for sources not yet covered are added. For "5 10 20" and "3 20 30" at
    // version 3 this gives 10 to 30 and 20 to 30; the gap at version 4 passes numbers through. A
    // source that ends at itself, as 1 to 2 to 1, gets no rule. The two largest versions check
    // that huge gaps are handled and that the top version does not rely on INT_MAX + 1 fitting an
    // int.
    const Case cases[] = {
        {"one version", EXAMPLE_RULES, 5, "5 10 20\n5 11 0\n"},
        {"two versions", EXAMPLE_RULES, 4, "4 10 30\n4 11 0\n4 20 30\n"},
        {"missing middle version adds nothing", "5 10 20\n3 20 30\n", 3, "3 10 30\n3 20 30\n"},
        {"above a missing version", "5 10 20\n3 20 30\n", 4, "4 10 20\n"},
        {"chain of three", "6 1 2\n5 2 3\n4 3 4\n", 4, "4 1 4\n4 2 4\n4 3 4\n"},
        // 2 -> 1 still holds for a category 2 of the newest version; only 1 -> 1 goes.
        {"rule back to its source", "5 1 2\n4 2 1\n", 4, "4 2 1\n"},
        {"swap and swap back cancel", "5 1 2\n5 2 1\n4 1 2\n4 2 1\n", 4, ""},
        // 3 -> 1 meets the older version's own rule for 1, not the rewritten 1 -> 8.
        {"destination rewritten for a smaller source", "5 1 5\n5 3 1\n4 1 7\n4 5 8\n", 4,
         "4 1 8\n4 3 7\n4 5 8\n"},
        {"versions far apart", "1000000000 1 2\n1 2 3\n", 1, "1 1 3\n1 2 3\n"},
        {"highest possible version", "2147483647 1 2\n", INT_MAX, "2147483647 1 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Object obj = load_text(c.text);
        ASSERT_NE(obj, nullptr);
        // None of the dump results checked in these tests is -2, so this start value shows whether
        // the result was really stored.
        int rc = -2;
        EXPECT_EQ(dump_version(obj.get(), c.version, &rc), c.expected);
        EXPECT_EQ(rc, 0);
    }
}

// For version 4 the two swaps undo each other and the set must stay {1, 2}. Version 5 applies the
// first swap alone, so 1 becomes 2, which shows that the rules themselves were loaded and work.
TEST_F(CatmappingCascade, IdentityCompositionLeavesSetUnchanged)
{
    Object obj = load_text("5 1 2\n5 2 1\n4 1 2\n4 2 1\n");
    ASSERT_NE(obj, nullptr);
    Set set = make_set({1, 2});
    catmapping_lib_mapcats(obj.get(), 4, set.get());
    EXPECT_EQ(numbers(set.get()), (Nums{1, 2}));
    set = make_set({1});
    catmapping_lib_mapcats(obj.get(), 5, set.get());
    EXPECT_EQ(numbers(set.get()), Nums{2});
}

TEST_F(CatmappingCascade, SourceSets)
{
    struct Case {
        catmapping_map map;
        Nums expected;
    };
    // Collects the left-hand numbers of a map, needing no object. A destination such as 30 or 0
    // does not appear in the result.
    const Case cases[] = {
        {{}, {}},
        {{{3, 1}, {1, 2}}, {1, 3}},
        {{{20, 0}, {10, 30}, {11, 0}}, {10, 11, 20}},
    };
    for (const Case &c : cases) {
        Set set(catmapping_lib_srccats(&c.map));
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(numbers(set.get()), c.expected);
    }
    // A null map still yields a set, with no members, so callers need no null check for this case.
    Set none(catmapping_lib_srccats(nullptr));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->num, 0u);
}

// ---- Dumps ----------------------------------------------------------------------------------

TEST_F(CatmappingDump, VersionAndCascadeRules)
{
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    // Version rules come out sorted by version and then source, with the omitted destination of 11
    // written as 0.
    const std::string versions = "4 20 30\n5 10 20\n5 11 0\n";
    EXPECT_EQ(dump_all(obj.get()), expected_dump(versions));

    Set set = make_set({10});
    // Mapping is what makes the cascade here; the set's content is irrelevant. The map covers all
    // sources of versions 5 and 4, not just the 10 in this set.
    catmapping_lib_mapcats(obj.get(), 4, set.get());
    EXPECT_EQ(dump_all(obj.get()), expected_dump(versions, "4 10 30\n4 11 0\n4 20 30\n"));
    // A second request for version 4 must not add its rules to the dump again, and version 5 gets
    // its own map beside it.
    catmapping_lib_mapcats(obj.get(), 4, set.get());  // reused, not made again
    catmapping_lib_mapcats(obj.get(), 5, set.get());
    EXPECT_EQ(dump_all(obj.get()),
              expected_dump(versions, "4 10 30\n4 11 0\n4 20 30\n5 10 20\n5 11 0\n"));
}

TEST_F(CatmappingDump, CascadesListedByVersionWhateverTheOrderMade)
{
    Object obj = load_text("6 1 2\n5 2 3\n4 3 4\n");
    ASSERT_NE(obj, nullptr);
    // Requested out of order on purpose: the dump must sort by version instead of listing maps as
    // they were made. For version 4, source 1 runs through 2 and 3 to 4.
    for (int version : {5, 6, 4}) {
        Set set = make_set({1});
        catmapping_lib_mapcats(obj.get(), version, set.get());
    }
    EXPECT_EQ(dump_all(obj.get()), expected_dump("4 3 4\n5 2 3\n6 1 2\n",
                                                 "4 1 4\n4 2 4\n4 3 4\n5 1 3\n5 2 3\n6 1 2\n"));
}

TEST_F(CatmappingDump, SingleCascadeMakesItOrReportsNone)
{
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    int rc = -2;
    // Here the missing map is reported twice: as a line in the output with result 1, and as the
    // library's error text.
    EXPECT_EQ(dump_version(obj.get(), 6, &rc), "No mapping rules for the category version 6\n");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(error_text(), RANGE_ERROR);
    EXPECT_EQ(dump_version(obj.get(), 4, &rc), "4 10 30\n4 11 0\n4 20 30\n");
    EXPECT_EQ(rc, 0);
    // The dump made the map that mapping then uses.
    EXPECT_EQ(dump_all(obj.get()),
              expected_dump("4 20 30\n5 10 20\n5 11 0\n", "4 10 30\n4 11 0\n4 20 30\n"));
}

TEST_F(CatmappingDump, MissingArguments)
{
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    const int version = 5;
    // The result for a missing argument differs by function: dump_mappings and dump_single_mapping
    // return 1, dump_mapping returns -1. Callers that compare codes depend on this difference.
    EXPECT_EQ(catmapping_lib_dump_mappings(nullptr, stdout), 1);
    EXPECT_EQ(catmapping_lib_dump_mappings(obj.get(), nullptr), 1);
    EXPECT_EQ(catmapping_lib_dump_mapping(nullptr, stdout, &version), -1);
    EXPECT_EQ(catmapping_lib_dump_mapping(obj.get(), nullptr, &version), -1);
    EXPECT_EQ(catmapping_lib_dump_mapping(obj.get(), stdout, nullptr), -1);
    EXPECT_EQ(catmapping_lib_dump_single_mapping(nullptr, stdout, &version), 1);
    // The pointer leads into the object's own map, so it is valid just as long as the object
    // lives; at() throws if version 5 was not loaded.
    const catmapping_map *map = &obj->versionmappings.at(5);
    EXPECT_EQ(catmapping_lib_dump_single_mapping(map, nullptr, &version), 1);
    EXPECT_EQ(catmapping_lib_dump_single_mapping(map, stdout, nullptr), 1);
}

TEST_F(CatmappingDump, SingleMapWithGivenVersion)
{
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    const catmapping_map *map = &obj->versionmappings.at(5);
    int rc = -2;
    std::string text = capture(
        [map](FILE *out) {
            // The version is merely the label printed in the first column. The rules were loaded
            // under 5, yet they must be dumped under 9.
            const int version = 9;
            return catmapping_lib_dump_single_mapping(map, out, &version);
        },
        &rc);
    EXPECT_EQ(text, "9 10 20\n9 11 0\n");
    EXPECT_EQ(rc, 0);
}

// ---- Custom mappings ------------------------------------------------------------------------

TEST_F(CatmappingCustom, BuiltFromVersionRulesAndCustomRules)
{
    Object example = load_text(EXAMPLE_RULES);
    ASSERT_NE(example, nullptr);
    struct Case {
        const char *name;
        bool with_versions;
        int version;
        const char *rules;
        const char *dump;  // null: the build fails
        const char *error;
        int srcversion;
    };
    // A custom map is the cascade down to the target version followed by the custom rules. For
    // version 4, 10 and 20 arrive at 30 and the rule 30 to 99 carries both on to 99; 30 itself
    // also maps to 99. From the newest version upwards there is no cascade, so the custom rules
    // stand alone. If the rule text holds several versions, those of the lowest one are used, with
    // a leading 0 again counting as not set.
    const Case cases[] = {
        {"version translation then custom rule", true, 4, "0 30 99\n",
         "4 10 99\n4 11 0\n4 20 99\n4 30 99\n", "", 6},
        {"newest version: custom rules only", true, 6, "0 30 99\n", "6 30 99\n", "", 6},
        {"above the newest version", true, 7, "0 30 99\n", "7 30 99\n", "", 6},
        {"empty rule text: cascade alone", true, 4, "", "4 10 30\n4 11 0\n4 20 30\n", NO_RULES, 6},
        {"no rule text: cascade alone", true, 4, nullptr, "4 10 30\n4 11 0\n4 20 30\n", "", 6},
        {"comments only: cascade alone", true, 5, "# x\n", "5 10 20\n5 11 0\n", NO_RULES, 6},
        {"below the lowest version", true, 3, "0 30 99\n", nullptr, "", 0},
        {"newest version without any rule", true, 6, "", nullptr, NO_RULES, 0},
        {"no version object", false, 2, "0 5 6\n", "2 5 6\n", "", 0},
        {"no version object, no rules", false, 2, nullptr, nullptr, "", 0},
        {"no version object, empty rules", false, 2, "", nullptr, NO_RULES, 0},
        {"lowest version of the text counts", false, 2, "2 1 2\n0 3 4\n", "2 3 4\n", "", 0},
        {"version 0 first counts as not set", false, 2, "0 3 4\n2 1 2\n", "2 1 2\n", "", 0},
        {"custom rule on an untranslated number", true, 4, "0 12 13\n",
         "4 10 30\n4 11 0\n4 12 13\n4 20 30\n", "", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Custom custom(catmapping_lib_custom_create_buffer(c.with_versions ? example.get() : nullptr,
                                                          c.version, c.rules, nullptr));
        // Error text does not mean failure here: rule text holding just a comment sets the
        // no-rules error, yet the build succeeds with the cascade alone. The returned pointer
        // decides.
        EXPECT_EQ(error_text(), c.error);
        if (c.dump == nullptr) {
            EXPECT_EQ(custom, nullptr);
            continue;
        }
        ASSERT_NE(custom, nullptr);
        EXPECT_EQ(dump_custom(custom.get()), c.dump);
        // The source version is the newest version of the mapping object, one above its highest
        // rule version: 6 for the example rules. Without an object it is 0.
        EXPECT_EQ(custom->srcversion, c.srcversion);
        EXPECT_EQ(custom->dstversion, c.version);
    }
}

TEST_F(CatmappingCustom, MapsSetsWithCleanUp)
{
    Object example = load_text(EXAMPLE_RULES);
    ASSERT_NE(example, nullptr);
    struct Case {
        const char *removing;
        Nums input;
        Nums expected;
    };
    // A custom map gets the same clean-up as a version map. 10 goes by 20 and 30 to 99; if 99 is
    // withdrawn, 10 is dropped, and a set emptied this way receives 45 while {10, 12} keeps 12.
    const Case cases[] = {
        {nullptr, {10, 12}, {12, 99}},
        {nullptr, {30}, {99}},
        {nullptr, {11}, {0}},
        {nullptr, {301}, {45, 301}},
        {nullptr, {}, {45}},
        {"99", {10}, {45}},
        {"99", {10, 12}, {12}},
    };
    for (const Case &c : cases) {
        Custom custom(
            catmapping_lib_custom_create_buffer(example.get(), 4, "0 30 99\n", c.removing));
        ASSERT_NE(custom, nullptr);
        Set set = make_set(c.input);
        EXPECT_EQ(catmapping_lib_custom_mapcats(custom.get(), set.get()), 0);
        EXPECT_EQ(numbers(set.get()), c.expected) << ::testing::PrintToString(c.input);
    }
}

TEST_F(CatmappingCustom, RuleTextStaysTheCallers)
{
    // The carriage return, line feeds and blanks are places where a parser splitting the text in
    // place would write terminators, so the comparison below would notice it working on the
    // caller's buffer.
    std::string rules = "0 30 99\r\n0 31\n";
    const std::string before = rules;
    Custom custom(catmapping_lib_custom_create_buffer(nullptr, 0, rules.c_str(), nullptr));
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(rules, before);
    EXPECT_EQ(dump_custom(custom.get()), "0 30 99\n0 31 0\n");
}

TEST_F(CatmappingCustom, CreateFromRuleFile)
{
    Object example = load_text(EXAMPLE_RULES);
    ASSERT_NE(example, nullptr);
    std::string path = write_text("0 30 99\n");
    Custom custom(catmapping_lib_custom_create(example.get(), 4, path.c_str(), "99"));
    ASSERT_NE(custom, nullptr);
    // The withdrawn 99 is still a destination in the dump. Withdrawal is not worked into the
    // rules; it applies when a set is mapped.
    EXPECT_EQ(dump_custom(custom.get()), "4 10 99\n4 11 0\n4 20 99\n4 30 99\n");
    EXPECT_EQ(numbers(custom->removingcats), Nums{99});

    // An unreadable rule file is no rule text: the version translation alone.
    std::string missing = dir_.file("missing.txt");
    Custom cascade_only(catmapping_lib_custom_create(example.get(), 4, missing.c_str(), nullptr));
    ASSERT_NE(cascade_only, nullptr);
    EXPECT_EQ(dump_custom(cascade_only.get()), "4 10 30\n4 11 0\n4 20 30\n");
    EXPECT_EQ(catmapping_lib_has_error(), 0);
    // With neither version rules nor readable custom rules nothing is left to build, so the result
    // is null.
    EXPECT_EQ(catmapping_lib_custom_create(nullptr, 4, missing.c_str(), nullptr), nullptr);
}

TEST_F(CatmappingCustom, LoadFromTwoFiles)
{
    std::string versions = write_text(EXAMPLE_RULES);
    std::string rules = write_text("0 30 99\n");
    std::string missing = dir_.file("missing.txt");
    struct Case {
        const char *name;
        int srcversion;
        int dstversion;
        std::string mapping;
        std::string custom;
        const char *dump;  // null: fails
        const char *error;
    };
    // The source version limits which rules join the cascade. From 6 to 4 both steps apply and 10
    // reaches 99; from 5 to 4 the version 5 rules are skipped, so 10 has no rule and just 20 and
    // 30 lead to 99.
    const Case cases[] = {
        {"newest down to 4", 6, 4, versions, rules, "4 10 99\n4 11 0\n4 20 99\n4 30 99\n", ""},
        {"from version 5", 5, 4, versions, rules, "4 20 99\n4 30 99\n", ""},
        {"source above newest", 7, 4, versions, rules, nullptr,
         "Source cat version given is greater than max cat version provided in catmapping file"},
        {"destination below lowest", 6, 3, versions, rules, nullptr,
         "Destination cat version given is lower than min cat version provided in catmapping "
         "file\n"},
        {"no mapping file: custom rules only", 6, 4, missing, rules, "4 30 99\n",
         "Could not open category mapping file.\n"},
        {"no rule file: cascade alone", 6, 4, versions, missing, "4 10 30\n4 11 0\n4 20 30\n", ""},
        {"neither file", 6, 4, missing, missing, nullptr,
         "Could not open category mapping file.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Custom custom(catmapping_lib_custom_load(c.srcversion, c.dstversion, c.mapping.c_str(),
                                                 c.custom.c_str(), nullptr));
        // A missing mapping file leaves its error text even when the custom rules alone make a
        // usable map, so this check comes before the split into failed and built cases.
        EXPECT_EQ(error_text(), c.error);
        if (c.dump == nullptr) {
            EXPECT_EQ(custom, nullptr);
            continue;
        }
        ASSERT_NE(custom, nullptr);
        EXPECT_EQ(dump_custom(custom.get()), c.dump);
        // The object records the source version that the caller passed in, not one worked out from
        // the file.
        EXPECT_EQ(custom->srcversion, c.srcversion);
    }
}

TEST_F(CatmappingCustom, MissingArguments)
{
    Custom custom(catmapping_lib_custom_create_buffer(nullptr, 1, "0 5 6\n", nullptr));
    ASSERT_NE(custom, nullptr);
    // The same set goes through both no-op calls below. The valid custom map would turn 5 into 6,
    // so a surviving 5 shows that nothing was applied.
    Set set = make_set({5});
    EXPECT_EQ(catmapping_lib_custom_mapcats(nullptr, set.get()), 0);
    EXPECT_EQ(numbers(set.get()), Nums{5});
    EXPECT_EQ(catmapping_lib_custom_mapcats(custom.get(), nullptr), 0);
    EXPECT_EQ(catmapping_lib_custom_dump_mapping(nullptr, stdout), -1);
    EXPECT_EQ(catmapping_lib_custom_dump_mapping(custom.get(), nullptr), -1);

    // An object without any map differs from a null object: the dump returns 1 instead of -1. It
    // lives on the stack, so it must not be given to the terminate function.
    custommapping_object empty{0, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(catmapping_lib_custom_dump_mapping(&empty, stdout), 1);
    EXPECT_EQ(catmapping_lib_custom_mapcats(&empty, set.get()), 0);
    EXPECT_EQ(numbers(set.get()), Nums{5});
    // Both terminate functions must accept null, which the unique_ptr deleters never pass.
    catmapping_lib_terminate_custommappingobj(nullptr);
    catmapping_lib_terminate_catmappingobj(nullptr);
}

// ---- Library state and error text -----------------------------------------------------------

TEST_F(CatmappingLibrary, ErrorTextIsTheCallersCopy)
{
    EXPECT_EQ(load_text("# none\n"), nullptr);
    // Held across a second failure with a different message. If the library returned its own
    // storage, this text would change or dangle when the new error replaced it.
    char *first = catmapping_lib_error();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(catmapping_lib_load(dir_.file("missing").c_str(), nullptr), nullptr);
    EXPECT_STREQ(first, NO_RULES);  // untouched by the later failure
    free(first);
    EXPECT_EQ(error_text(), "Could not open category mapping file.\n");

    // Terminate also discards the error text, which is why the fixture can use it to start each
    // test without an old error.
    catmapping_lib_terminate();
    EXPECT_EQ(catmapping_lib_has_error(), 0);
    EXPECT_EQ(catmapping_lib_error(), nullptr);
}

TEST_F(CatmappingLibrary, InitializeIsRepeatableAndKeepsFlagsOnTerminate)
{
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(catmapping_lib_initialize(0), 0);
    ASSERT_EQ(catmapping_lib_initialize(0), 0);  // sets already there
    catmapping_lib_append_general(0);
    catmapping_lib_terminate();
    ASSERT_EQ(catmapping_lib_initialize(0), 0);  // sets made again
    // The lone 301 shows that appending stayed off across terminate, and the dropped 254 beside 12
    // shows that the fixed sets are back, since without them the marker would be kept.
    expect_mapped(obj.get(), 5, {
        {{301}, {301}},  // the append-general flag survived terminate
        {{12, 254}, {12}},
        {{254}, {254}},
    });
}

// ---- Threads --------------------------------------------------------------------------------

TEST_F(CatmappingThread, SixteenThreadsBuildOneCascade)
{
    Object obj = load_text(EXAMPLE_RULES);
    ASSERT_NE(obj, nullptr);
    constexpr int threads = 16;
    // Holds the threads until all sixteen have their sets ready, so that their first requests for
    // the version 4 cascade overlap as far as possible.
    std::barrier start(threads);
    std::vector<Nums> results(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++) {
        // The index is captured by value because the loop changes it while threads run; the rest
        // is shared by reference. Each thread writes just its own element of results, so that
        // vector needs no lock.
        workers.emplace_back([&, i] {
            Set set = make_set({10, 12});
            start.arrive_and_wait();
            catmapping_lib_mapcats(obj.get(), 4, set.get());
            results[i] = numbers(set.get());
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    for (const Nums &result : results)
        EXPECT_EQ(result, (Nums{12, 30}));
    // Each version 4 rule must appear once although many threads may have asked for the map before
    // it existed.
    EXPECT_EQ(dump_all(obj.get()),
              "Category Mappings for Versions\n#VERSION FROMCAT TOCAT\n4 20 30\n5 10 20\n5 11 0\n"
              "Cascade Mappings for Versions\n#VERSION FROMCAT TOCAT\n4 10 30\n4 11 0\n4 20 30\n");
    EXPECT_EQ(catmapping_lib_has_error(), 0);
}

TEST_F(CatmappingThread, MixedVersionsDumpsAndErrorsAtOnce)
{
    Object obj = load_text("6 1 2\n5 2 3\n4 3 4\n");
    ASSERT_NE(obj, nullptr);
    constexpr int threads = 12;
    // One place more than there are workers: the main thread waits as well, so that its dumps run
    // alongside the mapping.
    std::barrier start(threads + 1);
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++) {
        workers.emplace_back([&, i] {
            // The index picks versions 3 to 7 in turn. 1 becomes 2 at version 6, 3 at version 5
            // and 4 at version 4; for 3 and 7 the set must stay {1} and the range error is set.
            const int version = 3 + i % 5;  // 3 and 7 are out of range
            const Nums expected = version == 4 ? Nums{4} : version == 5 ? Nums{3}
                                : version == 6 ? Nums{2} : Nums{1};
            start.arrive_and_wait();
            for (int round = 0; round < 50; round++) {
                Set set = make_set({1});
                catmapping_lib_mapcats(obj.get(), version, set.get());
                // Mismatches are counted per thread and checked after the join, so that a failure
                // names its thread once instead of up to fifty times.
                if (numbers(set.get()) != expected)
                    wrong[i]++;
                // Reads the shared error text while other threads may be setting it. Each call
                // gives a separate copy, or null if nothing has failed yet, and free takes both.
                free(catmapping_lib_error());
            }
        });
    }
    start.arrive_and_wait();
    // How many cascades exist during these dumps depends on timing, so their text cannot be
    // compared here; the exact content is checked after the join.
    for (int round = 0; round < 20; round++)
        EXPECT_FALSE(dump_all(obj.get()).empty());
    for (std::thread &worker : workers)
        worker.join();
    for (int i = 0; i < threads; i++)
        EXPECT_EQ(wrong[i], 0) << "thread " << i;
    EXPECT_EQ(dump_all(obj.get()), expected_dump("4 3 4\n5 2 3\n6 1 2\n",
                                                 "4 1 4\n4 2 4\n4 3 4\n5 1 3\n5 2 3\n6 1 2\n"));
    // The threads for versions 3 and 7 read the text right after each failure, and the main thread
    // still expects it here: the error is shared between threads, and reading it does not clear
    // it.
    EXPECT_EQ(error_text(), RANGE_ERROR);
}
