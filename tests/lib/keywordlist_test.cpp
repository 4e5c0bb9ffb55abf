#include "keywordlist.h"

#include "entry_expiry.h"
#include "urllist_action.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Entry data: a heap text naming the entry, so a hit shows which entry matched and the
// sanitizer build catches a data freed twice or never.
void *tagged(const std::string &name)
{
    return strdup(name.c_str());
}

int freed_count;
void free_tag(void *data)
{
    freed_count++;
    free(data);
}

struct Entry {
    const char *keyword;
    int restricted;
    int multi;
};

// A table built from entries, each tagged with its keyword text as written.
struct Table {
    KEYWORDLIST_TABLE *table = nullptr;

    Table(const std::vector<Entry> &entries, const char *prefixes = nullptr, const char *postfixes = nullptr)
    {
        table = keywordlist_initialize(prefixes, postfixes, free_tag);
        EXPECT_NE(table, nullptr);
        for (const Entry &e : entries) {
            void *data = tagged(e.keyword);
            int rc = keywordlist_add_keyword(table, e.keyword, data, e.restricted, e.multi);
            EXPECT_EQ(rc, KEYWORDLIST_SUCCESS) << e.keyword;
            if (rc != KEYWORDLIST_SUCCESS)
                free(data);
        }
    }
    ~Table() { keywordlist_terminate(table); }

    // "" for no hit, else "<item>=<data tag>".
    std::string lookup(const char *text, keywordlist_data_check_fn check = nullptr, void *arg = nullptr) const
    {
        KEYWORDLIST_RESULT *hit = keywordlist_lookup(table, text, check, arg);
        if (hit == nullptr)
            return "";
        return std::string(hit->item) + "=" + static_cast<const char *>(hit->data);
    }
};

struct LookupCase {
    const char *text;
    const char *expected;  // "" for no hit
};

void expect_lookups(const Table &t, const std::vector<LookupCase> &cases, const char *what)
{
    for (const LookupCase &c : cases)
        EXPECT_EQ(t.lookup(c.text), c.expected) << what << ": " << c.text;
}

TEST(KeywordlistLookup, PlainWords)
{
    Table t({{"foo", 0, 0}, {"foobar", 0, 0}, {"ab", 0, 0}, {"bcdef", 0, 0}, {"SeX", 0, 0}});
    expect_lookups(t,
                   {
                       {"/foobar", "foobar=foobar"},  // longest word at a position first
                       {"/foo/", "foo=foo"},
                       {"/fo/", ""},
                       {"abcdef", "ab=ab"},           // the earlier position wins over the longer word
                       {"xbcdefab", "bcdef=bcdef"},
                       {"essex", "sex=SeX"},          // stored lower-cased, found anywhere
                       {"", ""},
                   },
                   "plain");
    EXPECT_EQ(keywordlist_lookup(t.table, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(keywordlist_lookup(nullptr, "foo", nullptr, nullptr), nullptr);
    EXPECT_EQ(t.table->count, 5);
}

TEST(KeywordlistLookup, EmptyTableFindsNothing)
{
    Table t({});
    EXPECT_EQ(t.lookup("anything"), "");
}

TEST(KeywordlistLookup, RestrictedWordWithoutBoundaryLists)
{
    Table t({{"car", 1, 0}});
    expect_lookups(t,
                   {
                       {"/car/", "car=car"},
                       {"/car", "car=car"},         // the end of the text is a boundary
                       {"car", "car=car"},
                       {"car/", "car=car"},         // so is its start
                       {"/car_x", "car=car"},       // any ASCII punctuation
                       {"~car~", "car=car"},
                       {"scare", ""},
                       {"/cars", ""},
                       {"/car1", ""},
                       {"1car/", ""},
                       {"/car\x80", ""},            // bytes above 0x7F are no punctuation
                       {"\x7f" "car", ""},
                       {"/car+", "car=car"},
                       {"scar/car/", "car=car"},    // a later occurrence between boundaries
                   },
                   "restricted");
}

TEST(KeywordlistLookup, RestrictedWordWithBoundaryLists)
{
    Table t({{"car", 1, 0}}, "/ q=", "/ &");
    expect_lookups(t,
                   {
                       {"/car/", "car=car"},
                       {"?q=car&x", "car=car"},
                       {"car", "car=car"},
                       {"/car", "car=car"},
                       {"-car-", ""},        // punctuation no longer counts once lists are set
                       {"/car-", ""},
                       {"-car/", ""},
                       {"x=car/", ""},
                   },
                   "lists");

    // An empty piece (two blanks, or an empty text) lets that side match anywhere.
    Table anywhere({{"car", 1, 0}}, "", nullptr);
    expect_lookups(anywhere, {{"scar/", "car=car"}, {"scare", ""}}, "empty prefix");
    Table two_blanks({{"car", 1, 0}}, "/", "x  y");
    expect_lookups(two_blanks, {{"/cars", "car=car"}, {"scars", ""}}, "empty postfix piece");
}

TEST(KeywordlistLookup, MultiKeywordPhrases)
{
    struct Case {
        const char *keyword;
        std::vector<LookupCase> lookups;
    } cases[] = {
        {"foo+bar", {{"/x/bar/y/foo", "foo+bar=foo+bar"}, {"/x/foo/y/bar", "foo+bar=foo+bar"},
                     {"/foobar", "foo+bar=foo+bar"}, {"/x/foo", ""}}},
        // An exclusion word cancels wherever it occurs.
        {"foo+!bar", {{"/x/foo/", "foo+!bar=foo+!bar"}, {"/x/foo/bar", ""}, {"/bar/foo", ""}}},
        // The ball inside football does not count.
        {"ball+^football+goal", {{"/football/goal", ""}, {"/footballgoal", ""},
                                 {"/ball/football/goal", "ball+^football+goal=ball+^football+goal"},
                                 {"/goal/ball", "ball+^football+goal=ball+^football+goal"}}},
        // A word twice needs two occurrences.
        {"go+go", {{"/go/", ""}, {"/go/go", "go+go=go+go"}, {"/gogo", "go+go=go+go"}}},
    };
    for (const Case &c : cases) {
        Table t({{c.keyword, 0, 1}});
        expect_lookups(t, c.lookups, c.keyword);
    }

    // Other phrases' words inside a skip word still count for those phrases.
    Table shared({{"ball+^football+goal", 0, 1}, {"foo+!baz", 0, 1}});
    expect_lookups(shared, {{"/football/goal", "foo+!baz=foo+!baz"}, {"/football/baz/goal", ""}}, "shared");
}

// A phrase that lacks an exclusion word and is as long as the longest phrase seen so far is
// returned at once; others wait in the completed list (longest first, later before earlier
// of the same length); plain words are only the last fallback.
TEST(KeywordlistLookup, PhraseChoice)
{
    Table t({{"plain", 0, 0},
             {"a1+b1", 0, 1},
             {"a1+b1+c1", 0, 1},
             {"p1+q1+!zz", 0, 1},
             {"p2+q2+!zz", 0, 1},
             {"r1+s1+!zz+t1", 0, 1}});
    expect_lookups(t,
                   {
                       {"/plain/", "plain=plain"},
                       {"/plain/a1/b1", "a1+b1=a1+b1"},
                       {"/a1/b1/c1", "a1+b1+c1=a1+b1+c1"},   // the shorter phrase waited
                       {"/c1/b1/a1", "a1+b1+c1=a1+b1+c1"},
                       {"/a1/b1", "a1+b1=a1+b1"},
                       {"/p1/q1/p2/q2", "p2+q2+!zz=p2+q2+!zz"},
                       {"/p2/q2/p1/q1", "p1+q1+!zz=p1+q1+!zz"},
                       {"/p1/q1/r1/s1/t1", "r1+s1+!zz+t1=r1+s1+!zz+t1"},
                       {"/r1/s1/t1/p1/q1", "r1+s1+!zz+t1=r1+s1+!zz+t1"},
                       {"/p1/q1/zz/plain", "plain=plain"},
                   },
                   "choice");
}

TEST(KeywordlistLookup, RestrictedPhrasesAndWordsUsedBothWays)
{
    Table phrase({{"car+red", 1, 1}});
    expect_lookups(phrase, {{"/car/red/", "car+red=car+red"}, {"/scar/red", ""}, {"/car/redx", ""}},
                   "restricted phrase");

    // A keyword added restricted keeps its boundaries although a phrase uses the word freely.
    Table restricted_word({{"car", 1, 0}, {"car+wash", 0, 1}});
    expect_lookups(restricted_word,
                   {{"/car/", "car=car"}, {"scare", ""}, {"scarwash", "car+wash=car+wash"}},
                   "restricted word, free phrase");

    // A free keyword matches anywhere although a restricted phrase needs boundaries.
    Table free_word({{"car+wash", 1, 1}, {"car", 0, 0}});
    expect_lookups(free_word,
                   {{"scare", "car=car"}, {"scarwash", "car=car"}, {"/car/wash", "car+wash=car+wash"}},
                   "free word, restricted phrase");
}

int accept_tag(void *arg, void *data)
{
    return strcmp(static_cast<const char *>(arg), static_cast<const char *>(data)) == 0;
}

int refuse_all(void *, void *)
{
    return 0;
}

TEST(KeywordlistLookup, CheckFunctionFiltersHits)
{
    Table words({{"foo", 0, 0}, {"bar", 0, 0}});
    char want_bar[] = "bar";
    EXPECT_EQ(words.lookup("/foo/bar", accept_tag, want_bar), "bar=bar");
    EXPECT_EQ(words.lookup("/foo/bar", refuse_all, nullptr), "");

    // Fallback words and waiting phrases are offered to the check as well.
    Table mixed({{"foo", 0, 0}, {"bar", 0, 0}, {"x1+y1+!zz", 0, 1}, {"x1+y1+w1", 0, 1}});
    char want_phrase[] = "x1+y1+!zz";
    EXPECT_EQ(mixed.lookup("/foo/bar", accept_tag, want_bar), "bar=bar");
    EXPECT_EQ(mixed.lookup("/foo/bar", refuse_all, nullptr), "");
    EXPECT_EQ(mixed.lookup("/foo/x1/y1/w1", accept_tag, want_phrase), "x1+y1+!zz=x1+y1+!zz");
    char want_long[] = "x1+y1+w1";
    EXPECT_EQ(mixed.lookup("/foo/x1/y1/w1", accept_tag, want_long), "x1+y1+w1=x1+y1+w1");
    EXPECT_EQ(mixed.lookup("/foo/x1/y1/w1", refuse_all, nullptr), "");
}

TEST(KeywordlistAdd, ResultCodes)
{
    struct Case {
        const char *keyword;
        int restricted;
        int multi;
        int result;
    } cases[] = {
        {"foo", 0, 0, KEYWORDLIST_SUCCESS},
        {"FOO", 1, 0, KEYWORDLIST_DUPLICATE_ENTRY},   // the same word once normalised
        {"f%6fo", 0, 0, KEYWORDLIST_DUPLICATE_ENTRY},
        {"+++", 0, 1, KEYWORDLIST_INVALID_ARGS},
        {"+", 0, 1, KEYWORDLIST_INVALID_ARGS},
        {"", 0, 0, KEYWORDLIST_INVALID_ARGS},
        {"", 0, 1, KEYWORDLIST_INVALID_ARGS},
        {"!+bar", 0, 1, KEYWORDLIST_INVALID_ARGS},    // a bare mark names no word
        {"foo+^", 0, 1, KEYWORDLIST_INVALID_ARGS},
        {"!a+^b", 0, 1, KEYWORDLIST_INVALID_ARGS},    // no ordinary word: could never match
        {"+foo+", 0, 1, KEYWORDLIST_DUPLICATE_ENTRY}, // one piece: the plain word foo
        {"+baz+", 0, 1, KEYWORDLIST_SUCCESS},
        {"foo+bar", 0, 1, KEYWORDLIST_SUCCESS},
        {"foo+bar", 0, 1, KEYWORDLIST_SUCCESS},       // phrases are not checked for duplicates
        {"bar", 0, 0, KEYWORDLIST_SUCCESS},           // a phrase word takes data of its own
        {"bar", 0, 0, KEYWORDLIST_DUPLICATE_ENTRY},
    };
    freed_count = 0;
    KEYWORDLIST_TABLE *table = keywordlist_initialize(nullptr, nullptr, free_tag);
    ASSERT_NE(table, nullptr);
    int owned = 0;
    for (const Case &c : cases) {
        void *data = tagged(c.keyword);
        int rc = keywordlist_add_keyword(table, c.keyword, data, c.restricted, c.multi);
        EXPECT_EQ(rc, c.result) << c.keyword << " multi " << c.multi;
        if (rc == KEYWORDLIST_SUCCESS)
            owned++;
        else
            free(data);
    }
    EXPECT_EQ(table->count, 3);  // foo, baz, bar
    // The first data of a duplicate is kept.
    KEYWORDLIST_RESULT *hit = keywordlist_lookup(table, "/foo", nullptr, nullptr);
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(static_cast<const char *>(hit->data), "foo");

    int dummy = 0;
    EXPECT_EQ(keywordlist_add_keyword(nullptr, "x", &dummy, 0, 0), KEYWORDLIST_INVALID_ARGS);
    EXPECT_EQ(keywordlist_add_keyword(table, nullptr, &dummy, 0, 0), KEYWORDLIST_INVALID_ARGS);
    EXPECT_EQ(keywordlist_add_keyword(table, "x", nullptr, 0, 0), KEYWORDLIST_INVALID_ARGS);
    keywordlist_terminate(table);
    EXPECT_EQ(freed_count, owned);
    keywordlist_terminate(nullptr);
}

TEST(KeywordlistAdd, SingleNonEmptyPieceIsAPlainWord)
{
    Table t({{"+foo+", 0, 1}, {"++!bar", 0, 1}});
    expect_lookups(t, {{"/foo", "foo=+foo+"}, {"/!bar", "!bar=++!bar"}, {"/bar", ""}}, "single piece");
    EXPECT_EQ(t.table->phrases_count, 0);
}

// Blanks and %20 become "+": literal without multi, a word separator with it.
TEST(KeywordlistAdd, BlanksAndEscapes)
{
    Table literal({{"a b", 0, 0}, {"c%20d", 0, 0}, {"E%46", 0, 0}});
    expect_lookups(literal,
                   {{"/x/a+b/", "a+b=a b"}, {"/a/b", ""}, {"/c+d", "c+d=c%20d"}, {"/ef", "ef=E%46"}},
                   "literal");
    Table phrase({{"A%20B", 0, 1}, {"c d", 0, 1}});
    expect_lookups(phrase, {{"/b/a", "a%20b=A%20B"}, {"/d/x/c", "c d=c d"}, {"/a", ""}}, "phrase");
}

TEST(KeywordlistAdd, WordsAreSharedBetweenPhrases)
{
    Table t({{"foo+bar", 0, 1}, {"bar+foo+baz", 0, 1}, {"foo", 0, 0}, {"a+a+a", 0, 1}});
    EXPECT_EQ(t.table->count, 4);  // foo, bar, baz, a
    EXPECT_EQ(t.table->phrases_count, 3);
    expect_lookups(t,
                   {{"/foo", "foo=foo"},
                    {"/bar/foo", "foo+bar=foo+bar"},
                    {"/baz/bar/foo", "bar+foo+baz=bar+foo+baz"},
                    {"/a/a", ""},
                    {"/aaa", "a+a+a=a+a+a"}},
                   "shared");
}

// The URL list maps these results onto its own codes, so the numbers are part of the contract.
TEST(KeywordlistTable, ConstantsAndResultCodes)
{
    struct Case {
        const char *name;
        long value, expected;
    } cases[] = {
        {"KEYWORDLIST_HASH_SIZE", KEYWORDLIST_HASH_SIZE, 256},
        {"KEYWORDLIST_PHRASES_CHUNK_SIZE", KEYWORDLIST_PHRASES_CHUNK_SIZE, 4},
        {"KEYWORDLIST_SUCCESS", KEYWORDLIST_SUCCESS, 0},
        {"KEYWORDLIST_MEMORY_ERROR", KEYWORDLIST_MEMORY_ERROR, -1},
        {"KEYWORDLIST_DUPLICATE_ENTRY", KEYWORDLIST_DUPLICATE_ENTRY, -2},
        {"KEYWORDLIST_INVALID_ARGS", KEYWORDLIST_INVALID_ARGS, -3},
        {"KWL_RESTR_NO", KWL_RESTR_NO, 0}, {"KWL_RESTR_SET", KWL_RESTR_SET, 1},
        {"KWL_RESTR_BOTH", KWL_RESTR_BOTH, 2},
        {"KWL_TYPE_REG", KWL_TYPE_REG, 0}, {"KWL_TYPE_NEG", KWL_TYPE_NEG, 1},
        {"KWL_TYPE_SKIP", KWL_TYPE_SKIP, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(KeywordlistTable, TerminateFreesEveryDataOnce)
{
    freed_count = 0;
    {
        Table t({{"one", 0, 0}, {"two+three", 1, 1}, {"three", 0, 0}, {"four+!five+^six", 0, 1}}, "/", "/");
    }
    EXPECT_EQ(freed_count, 4);
}

TEST(KeywordlistTable, BoundaryTextsAreSplitAtEveryBlank)
{
    KEYWORDLIST_TABLE *table = keywordlist_initialize("/ q=  x", nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->prefixes, "/ q=  x");
    EXPECT_EQ(table->postfixes, nullptr);
    EXPECT_EQ(table->postfix_list, nullptr);
    std::vector<std::string> pieces;
    std::vector<size_t> lens;
    for (int i = 0; table->prefix_list[i] != nullptr; i++) {
        pieces.emplace_back(table->prefix_list[i]);
        lens.push_back(table->prefix_list_len[i]);
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"/", "q=", "", "x"}));
    EXPECT_EQ(lens, (std::vector<size_t>{1, 2, 0, 1}));
    keywordlist_terminate(table);
}

// The table hands back the keyword's or phrase's own data, on which the URL list decides
// expiry: an entry is skipped only when 0 < ttl < current_time, compared as 64-bit time.
TEST(KeywordlistExpiry, FoundEntryExpiresOnlyPastItsSecond)
{
    const auto &cases = qxtest::entry_expiry_cases();
    std::vector<URLLIST_ITEM_DATA> words(cases.size());
    std::vector<URLLIST_ITEM_DATA> phrases(cases.size());
    KEYWORDLIST_TABLE *table = keywordlist_initialize(nullptr, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    for (size_t i = 0; i < cases.size(); i++) {
        std::string n = std::to_string(i);
        words[i] = URLLIST_ITEM_DATA{1, UA_DENY, cases[i].ttl, nullptr};
        phrases[i] = URLLIST_ITEM_DATA{1, UA_ALLOW, cases[i].ttl, nullptr};
        ASSERT_EQ(keywordlist_add_keyword(table, ("word" + n + "x").c_str(), &words[i], 0, 0), KEYWORDLIST_SUCCESS);
        ASSERT_EQ(keywordlist_add_keyword(table, ("p" + n + "x+q" + n + "x").c_str(), &phrases[i], 0, 1),
                  KEYWORDLIST_SUCCESS);
    }
    qxtest::ClockGuard clock(0);
    for (size_t i = 0; i < cases.size(); i++) {
        std::string n = std::to_string(i);
        clock.set(cases[i].now);
        struct Probe {
            std::string text;
            URLLIST_ITEM_DATA *data;
        } probes[] = {{"/word" + n + "x/", &words[i]}, {"/q" + n + "x/p" + n + "x", &phrases[i]}};
        for (const Probe &probe : probes) {
            KEYWORDLIST_RESULT *hit = keywordlist_lookup(table, probe.text.c_str(), nullptr, nullptr);
            ASSERT_NE(hit, nullptr) << probe.text;
            ASSERT_EQ(hit->data, probe.data) << probe.text;
            EXPECT_EQ(urllist_action_expired(static_cast<URLLIST_ITEM_DATA *>(hit->data)), cases[i].expired)
                << cases[i].name << " " << probe.text;
        }
    }
    keywordlist_terminate(table);
}

// Lookups keep their phrase state in their own copies, so a shared table needs no lock.
TEST(KeywordlistThread, ConcurrentLookupsAgree)
{
    Table t({{"foo+bar", 0, 1}, {"foo+!baz", 0, 1}, {"ball+^football+goal", 0, 1}, {"car", 1, 0}, {"plain", 0, 0}});
    const std::vector<LookupCase> cases = {
        {"/x/bar/y/foo", "foo+bar=foo+bar"},
        {"/foo/baz", ""},
        {"/foo/", "foo+!baz=foo+!baz"},
        {"/ball/football/goal", "ball+^football+goal=ball+^football+goal"},
        {"/goal/plain", "plain=plain"},
        {"/football/goal/plain", "foo+!baz=foo+!baz"},
        {"scare", ""},
        {"/car/", "car=car"},
    };
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; n++) {
        threads.emplace_back([&, n] {
            for (int round = 0; round < 200; round++)
                for (const LookupCase &c : cases)
                    if (t.lookup(c.text) != c.expected)
                        bad[n]++;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
