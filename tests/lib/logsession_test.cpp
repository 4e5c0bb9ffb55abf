/*
 * Checks the log sessions: named ring buffers in a set that receive each inserted line passing
 * their filter and hand their content over when sampled. Most tests build a set, add sessions with
 * a query string, insert lines through offer() and read them back through take(), which empties
 * the session. Sets created without callbacks hold text, while the binary tests supply callbacks
 * that match, render, compare and free a record query. The expiry test drives the cached clock by
 * hand, and the last test runs writers, a sampler and session changes against one locked set.
 */
#include "logsession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qxlog.h"
#include "debug_stderr.h"
#include "qxtest.h"
#include "qxtime.h"

namespace {

constexpr time_t kBase = 1893499200;  // any fixed instant; only differences matter here

// Lets SetPtr destroy the set on each way out of a test, including the early return of a failed
// ASSERT.
struct SetDeleter {
    void operator()(logsession_set_t *set) const { logsession_set_destroy(set); }
};
using SetPtr = std::unique_ptr<logsession_set_t, SetDeleter>;

// With all four callbacks null the set takes text lines only; records offered to it are ignored.
SetPtr text_set()
{
    return SetPtr(logsession_set_create(LOGSESSION_SET_LOCKED, nullptr, nullptr, nullptr, nullptr));
}

void offer(logsession_set_t *set, const std::string &line)
{
    logsession_set_insert(set, line.c_str(), static_cast<int>(line.size()));
}

struct Sampled {
    bool present = false;
    unsigned int overflow = 0;
    std::vector<std::string> lines;
};

// Sampling moves the content out: the session's lines and overflow count start again from nothing.
// An unknown name leaves present false, which tells it apart from a session that has no lines. The
// sample belongs to the caller, so the lines are copied before it is destroyed.
Sampled take(logsession_set_t *set, const char *name)
{
    Sampled out;
    logsession_sample_t *sample = logsession_set_sample(set, name);
    if (!sample)
        return out;
    out.present = true;
    out.overflow = sample->overflow;
    EXPECT_EQ(sample->size, sample->entries.size());
    out.lines = sample->entries;
    logsession_sample_destroy(sample);
    return out;
}

class LogsessionClock : public ::testing::Test {
protected:
    // Starts 1000 seconds past the later of the cached time and kBase, so the clock does not step
    // back from one test to the next.
    void SetUp() override { qxtime_update_time_set(std::max<time_t>(current_time.load(), kBase) + 1000); }
    // Offsets count from start_, which is 0 until remember_start() has run, so that call must come
    // first.
    void at(time_t offset) { qxtime_update_time_set(start_ + offset); }
    time_t start_ = 0;
    void remember_start() { start_ = current_time.load(); }
};

}  // namespace

TEST(LogsessionRing, KeepsTheLatestLinesOldestFirstAndCountsOverflow)
{
    struct Case {
        int slots;
        int fed;
        std::vector<std::string> expected;
        unsigned int overflow;
    } cases[] = {
        {3, 5, {"line 3\n", "line 4\n", "line 5\n"}, 2},
        {3, 3, {"line 1\n", "line 2\n", "line 3\n"}, 0},
        {3, 1, {"line 1\n"}, 0},
        {1, 4, {"line 4\n"}, 3},
        {5, 0, {}, 0},
    };
    for (const Case &c : cases) {
        SetPtr set = text_set();
        ASSERT_EQ(logsession_set_add(set.get(), "s", "", nullptr, c.slots, 256), 0);
        for (int i = 1; i <= c.fed; i++)
            offer(set.get(), "line " + std::to_string(i) + "\n");
        Sampled first = take(set.get(), "s");
        ASSERT_TRUE(first.present);
        EXPECT_EQ(first.lines, c.expected) << c.slots << " slots, " << c.fed << " lines";
        EXPECT_EQ(first.overflow, c.overflow) << c.slots << " slots, " << c.fed << " lines";
        Sampled second = take(set.get(), "s");
        ASSERT_TRUE(second.present);
        EXPECT_TRUE(second.lines.empty());
        EXPECT_EQ(second.overflow, 0u);
    }
}

TEST(LogsessionRing, RingKeepsWorkingAcrossSamples)
{
    SetPtr set = text_set();
    ASSERT_EQ(logsession_set_add(set.get(), "s", nullptr, nullptr, 3, 256), 0);
    offer(set.get(), "a\n");
    offer(set.get(), "b\n");
    EXPECT_EQ(take(set.get(), "s").lines, (std::vector<std::string>{"a\n", "b\n"}));
    // Four lines go into three slots, so only c is lost. The overflow of 1 counts from the
    // previous sample; a and b were already handed out and are not part of it.
    for (const char *l : {"c\n", "d\n", "e\n", "f\n"})
        offer(set.get(), l);
    Sampled s = take(set.get(), "s");
    EXPECT_EQ(s.lines, (std::vector<std::string>{"d\n", "e\n", "f\n"}));
    EXPECT_EQ(s.overflow, 1u);
}

// A line ends after its first newline. A line of exactly 256 characters fits a 256-byte buffer
// whole, while one of 301 is cut to 252 characters plus "...", 255 in all. The newline is looked
// for before the size matters: with one at position 10 the stored text has no dots, although the
// whole input is far too long.
TEST(LogsessionLines, StoredTextIsCutAtNewlineAndAtBufferSize)
{
    const std::string long_line = std::string(300, 'x') + "\n";
    struct Case {
        const char *what;
        std::string line;
        int buffer_size;
        std::string stored;
    } cases[] = {
        {"two parts", "first part\nsecond part\n", 256, "first part\n"},
        {"no newline", "no newline", 256, "no newline"},
        {"exactly the buffer", std::string(255, 'y') + "\n", 256, std::string(255, 'y') + "\n"},
        {"longer than the buffer", long_line, 256, std::string(252, 'x') + "..."},
        {"cut before an inner newline", std::string(10, 'a') + "\n" + std::string(300, 'b'), 256,
         std::string(10, 'a') + "\n"},
        {"empty", "", 256, ""},
    };
    for (const Case &c : cases) {
        SetPtr set = text_set();
        ASSERT_EQ(logsession_set_add(set.get(), "s", "", nullptr, 4, c.buffer_size), 0);
        offer(set.get(), c.line);
        Sampled s = take(set.get(), "s");
        // An empty line still takes up an entry, so the size is 1 in the "empty" case too.
        ASSERT_EQ(s.lines.size(), 1u) << c.what;
        EXPECT_EQ(s.lines[0], c.stored) << c.what;
    }
}

TEST(LogsessionLines, InsertHonoursTheGivenLengthNotTheTerminator)
{
    SetPtr set = text_set();
    ASSERT_EQ(logsession_set_add(set.get(), "s", "filter=abc", nullptr, 4, 256), 0);
    const char text[] = "xyz\nabc";
    logsession_set_insert(set.get(), text, 3);  // "xyz": rejected although the buffer holds abc
    // Skips "xyz" and its newline. The stored text is "abc" without a newline, as none is added.
    logsession_set_insert(set.get(), text + 4, 3);
    EXPECT_EQ(take(set.get(), "s").lines, (std::vector<std::string>{"abc"}));
}

// Plain values are alternatives: one match is enough. A value after "!" rejects the line when it
// matches, even if a plain value matches as well, so "abc and def" is dropped. With only negated
// values, whatever they do not match is stored. Values are regular expressions and ignore case, as
// "xx ABC yy" and "abXd" show.
TEST(LogsessionFilter, QueryTokensSelectLines)
{
    struct Case {
        const char *query;
        const char *line;
        bool stored;
    } cases[] = {
        {"filter=abc filter=!def", "xx ABC yy\n", true},
        {"filter=abc filter=!def", "abc and def\n", false},
        {"filter=abc filter=!def", "nothing here\n", false},
        {"filter=!def", "abc\n", true},
        {"filter=!def", "DEF\n", false},
        {"filter=abc filter=xyz", "only xyz\n", true},
        {"filter=ab.d", "abXd\n", true},
        {"filter=^start", "start of line\n", true},
        {"filter=^start", "not start\n", false},
        {"", "anything\n", true},
        {"filter=", "anything\n", true},          // empty value ignored: no filter
        {"filter=!", "anything\n", true},         // "!" alone adds nothing
        {"other=abc", "anything\n", true},        // another key is not a filter
        {"filter=abc  filter=!zzz", "abc\n", true},  // double blank gives an empty token
        {"group=x filter=abc", "abc\n", true},
        {"group=x filter=abc", "group=x\n", false},
    };
    for (const Case &c : cases) {
        SetPtr set = text_set();
        ASSERT_EQ(logsession_set_add(set.get(), "s", c.query, nullptr, 4, 256), 0) << c.query;
        offer(set.get(), c.line);
        EXPECT_EQ(take(set.get(), "s").lines.size(), c.stored ? 1u : 0u) << c.query << " / " << c.line;
    }
}

TEST(LogsessionFilter, FilterObjectRunAndExpressions)
{
    // Values of each kind are joined with "|" inside one pair of parentheses, in query order, with
    // the "!" removed.
    logsession_filter *f = logsession_filter_create("filter=abc filter=!def filter=xyz filter=!q1", "filter=");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->regstr_match, "(abc|xyz)");
    EXPECT_EQ(f->regstr_negate, "(def|q1)");
    // The run returns 0 for a line to keep and 1 for one to reject. "abc Q1" gives 1 because the
    // negated q1 wins over the matching abc.
    struct Case {
        const char *text;
        int expected;
    } cases[] = {{"abc", 0}, {"XYZ", 0}, {"abc def", 1}, {"abc Q1", 1}, {"none", 1}};
    for (const Case &c : cases)
        EXPECT_EQ(logsession_filter_run(f, c.text), c.expected) << c.text;
    // Null text and a null filter both count as a pass, so a session without a filter needs no
    // special case.
    EXPECT_EQ(logsession_filter_run(f, nullptr), 0);
    EXPECT_EQ(logsession_filter_run(nullptr, "abc"), 0);
    logsession_filter_free(f);

    // A query that yields no usable value gives no filter object at all, which is the same null
    // that means "keep everything".
    EXPECT_EQ(logsession_filter_create("filter=", "filter="), nullptr);
    EXPECT_EQ(logsession_filter_create(nullptr, "filter="), nullptr);
    logsession_filter_free(nullptr);
}

TEST(LogsessionFilter, DebugLinesNameTheQueryAndTheExpressions)
{
    qxtest::DebugToStderr debug;
    ASSERT_TRUE(debug.ready());
    // The "%s" inside the query has to come out unchanged, which proves that the query is printed
    // as data and not used as a format.
    struct Case {
        const char *query;
        const char *expected;
    } cases[] = {
        {"filter=abc filter=!d%sf",
         "Logsession: Parsing for token filter= from query filter=abc filter=!d%sf\n"
         "Logsession: Created match regular expression for regular exp (abc)\n"
         "Logsession: Created match regular expression for regular exp (d%sf)\n"},
        {"other=x", "Logsession: Parsing for token filter= from query other=x\n"},
    };
    for (const Case &c : cases) {
        qxtest::StderrCapture cap;
        logsession_filter_free(logsession_filter_create(c.query, "filter="));
        EXPECT_EQ(cap.text(), c.expected) << c.query;
    }
    qxtest::StderrCapture cap;
    // The same parser serves the joining function, so it logs its own key, here group=. The
    // returned string is allocated and has to be freed.
    free(logsession_filter_string("group=a group=b", "group=", ","));
    EXPECT_EQ(cap.text(), "Logsession: Parsing for token group= from query group=a group=b\n");
}

TEST(LogsessionFilter, BadExpressionLogsAndSessionHasNoFilter)
{
    struct Case {
        const char *query;
        const char *message;
    } cases[] = {
        {"filter=(", "Logsession: Failed to compile match regular expression (()"},
        {"filter=!a[", "Logsession: Failed to compile negate regular expression (a[)"},
    };
    for (const Case &c : cases) {
        SetPtr set = text_set();
        qxtest::StderrCapture cap;
        // Adding succeeds although the expression does not compile. The session is left with a
        // null filter and therefore stores every line instead of none.
        ASSERT_EQ(logsession_set_add(set.get(), "s", c.query, nullptr, 4, 256), 0);
        std::string err = cap.text();
        // Searches for a part of the output only, because the text after the expression depends on
        // the regular expression library.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        logsession_t *session = logsession_set_find(set.get(), "s");
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->filter, nullptr);
        offer(set.get(), "any line\n");
        EXPECT_EQ(take(set.get(), "s").lines.size(), 1u);
    }
}

// The C library copies the operand of "+" and of an interval once per count: stacked or nested
// repetitions in a few bytes of query would take gigabytes. Chains of empty-matching items grow
// its closure sets with the square of their length, and copies of an empty-matching anchor take it
// minutes. Such an expression is refused like one that does not compile; ordinary ones, long
// intervals and long lists of names included, still compile.
TEST(LogsessionFilter, ExpressionsThatWouldGrowWithoutBoundAreRefused)
{
    // Each name starts with "|", so putting "x" in front gives one valid alternation of 1001
    // branches, from x to group1000999.
    std::string names;
    for (int i = 0; i < 1000; i++)
        names += "|group" + std::to_string(1000000 + i);
    // Several pairs sit on either side of the limit: (a{100}){100} expands to 10,000 copies and
    // compiles, (a{1000}){1000} would need a million and is refused. (a?){1000} passes and
    // (a?){4000} does not. A "+" within brackets is a literal and must not count as a repetition.
    // In the last case the doubled backslash is a literal one, so the parenthesis after it still
    // opens a group.
    struct Case {
        std::string value;
        bool compiles;
    } cases[] = {
        {"a" + std::string(32, '+'), false},
        {"(a{1000}){1000}", false},
        {"((a{100}){100}){100}", false},
        {"x|((((((((((((((((((((a+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)", false},
        {"sal|tipadoup=tipaal?++++++++++++++", false},
        {"a?++++++++++", false},
        {"(a?){4000}", false},
        {"(x*){0,1000}", false},
        {"(^|$)++++", false},
        {"(\\b|a?)++++", false},
        {"a?+++++++++", false},
        {"slpatipaal?+++++++$l?+++++", false},
        {"(a?++){1000}", false},
        {"(a?+){1000}", false},
        {"a?+", true},
        {"a*?|b+*", true},
        {"(a?){1000}", true},
        {"(^|$)++", true},
        {"^(a|b)+$", true},
        {"\\bfoo\\b", true},
        {"x" + names, true},
        {"sal" + std::string(10, '+'), false},
        {"sal++", true},
        {"a{1000}", true},
        {"(a{100}){100}", true},
        {"[a-z]+\\.example\\.(com|net){1,3}", true},
        {"[[:alpha:]+]*[]+]{2,}x{3}", true},
        {"\\\\(a+\\\\)+", true},
    };
    for (const Case &c : cases) {
        qxtest::StderrCapture cap;
        std::string query = "filter=" + c.value;
        logsession_filter *filter = logsession_filter_create(query.c_str(), "filter=");
        std::string err = cap.text();
        EXPECT_EQ(filter != nullptr, c.compiles) << c.value << "\n" << err;
        if (!c.compiles) {
            // The message must carry the reason "expression too large", so a refusal by the size
            // check is not mistaken for an ordinary syntax error.
            EXPECT_NE(err.find("Logsession: Failed to compile match regular expression (" + c.value +
                               "): expression too large"),
                      std::string::npos)
                << err;
        }
        logsession_filter_free(filter);
    }
}

// Values are joined in query order without being interpreted: "2,3" stays one value and "!4" keeps
// its mark. An empty value is skipped and adds no delimiter, so "cats= cats=5" gives "5". The key
// includes its "=", which keeps catsx=1 from matching. Without any value the result is null, not
// an empty string.
TEST(LogsessionFilter, FilterStringJoinsValues)
{
    struct Case {
        const char *query;
        const char *key;
        const char *delimiter;
        const char *expected;  // null: none
    } cases[] = {
        {"cats=1 cats=2,3 user=x", "cats=", ",", "1,2,3"},
        {"output=url output=user", "output=", " ", "url user"},
        {"cats= cats=5", "cats=", ",", "5"},
        {"user=x", "cats=", ",", nullptr},
        {"", "cats=", ",", nullptr},
        {"catsx=1", "cats=", ",", nullptr},
        {"cats=!4", "cats=", ",", "!4"},
    };
    for (const Case &c : cases) {
        char *got = logsession_filter_string(c.query, c.key, c.delimiter);
        if (c.expected) {
            ASSERT_NE(got, nullptr) << c.query;
            EXPECT_STREQ(got, c.expected) << c.query;
        } else {
            EXPECT_EQ(got, nullptr) << c.query;
        }
        free(got);
    }
    EXPECT_EQ(logsession_filter_string(nullptr, "cats=", ","), nullptr);
}

TEST(LogsessionSet, NamesAreUniqueAndRemovable)
{
    SetPtr set = text_set();
    ASSERT_EQ(logsession_set_add(set.get(), "one", "filter=keep", nullptr, 3, 256), 0);
    offer(set.get(), "keep me\n");
    // A second session of the same name fails and leaves the first as it was.
    EXPECT_EQ(logsession_set_add(set.get(), "one", "", nullptr, 10, 256), -1);
    EXPECT_EQ(logsession_set_get_count(set.get()), 1);
    offer(set.get(), "drop me\n");
    EXPECT_EQ(take(set.get(), "one").lines, (std::vector<std::string>{"keep me\n"}));

    ASSERT_EQ(logsession_set_add(set.get(), "two", "", nullptr, 3, 256), 0);
    // The empty string is a valid name of its own; only a null name is refused.
    ASSERT_EQ(logsession_set_add(set.get(), "", "", nullptr, 3, 256), 0);
    EXPECT_EQ(logsession_set_get_count(set.get()), 3);
    EXPECT_NE(logsession_set_find(set.get(), "two"), nullptr);
    // Names are compared whole, so a prefix finds nothing.
    EXPECT_EQ(logsession_set_find(set.get(), "tw"), nullptr);
    EXPECT_EQ(logsession_set_remove(set.get(), "two"), 0);
    EXPECT_EQ(logsession_set_remove(set.get(), "two"), -1);
    EXPECT_EQ(logsession_set_find(set.get(), "two"), nullptr);
    EXPECT_FALSE(take(set.get(), "two").present);
    EXPECT_EQ(logsession_set_get_count(set.get()), 2);
    // Sessions are kept in insertion order.
    std::vector<std::string> order;
    for (logsession_t *s : set->sessions)
        order.push_back(s->name);
    EXPECT_EQ(order, (std::vector<std::string>{"one", ""}));
}

// The smallest buffer is 4 bytes, enough for "..." and its terminator, and at least one slot is
// needed. A refused session is not left behind in the set, as the count of 0 shows.
TEST(LogsessionSet, RefusesSessionsThatCannotHoldALine)
{
    struct Case {
        int max_entries;
        int buffer_size;
        int expected;
    } cases[] = {{0, 256, -1}, {-3, 256, -1}, {1, 3, -1}, {1, 4, 0}, {1, 256, 0}};
    for (const Case &c : cases) {
        SetPtr set = text_set();
        EXPECT_EQ(logsession_set_add(set.get(), "s", "", nullptr, c.max_entries, c.buffer_size), c.expected)
            << c.max_entries << "/" << c.buffer_size;
        EXPECT_EQ(logsession_set_get_count(set.get()), c.expected == 0 ? 1 : 0);
    }
    SetPtr set = text_set();
    ASSERT_EQ(logsession_set_add(set.get(), "s", "", nullptr, 1, 4), 0);
    // Six characters do not fit 4 bytes, and after the dots no room is left for any of them, so
    // the sample is just "...".
    offer(set.get(), "abcdef");
    EXPECT_EQ(take(set.get(), "s").lines, (std::vector<std::string>{"..."}));
}

// Every call accepts a null set: adding and removing report -1, lookups return null, counts are 0
// and the rest do nothing. A null name on a real set is refused the same way.
TEST(LogsessionSet, OperationsWithoutSetDoNothing)
{
    EXPECT_EQ(logsession_set_add(nullptr, "s", "", nullptr, 3, 256), -1);
    EXPECT_EQ(logsession_set_remove(nullptr, "s"), -1);
    EXPECT_EQ(logsession_set_sample(nullptr, "s"), nullptr);
    EXPECT_EQ(logsession_set_find(nullptr, "s"), nullptr);
    EXPECT_EQ(logsession_set_get_count(nullptr), 0);
    logsession_set_flush(nullptr);
    logsession_set_insert(nullptr, "x", 1);
    logsession_set_insert_binary(nullptr, "x");
    logsession_set_destroy(nullptr);
    EXPECT_TRUE(logsession_set_matches(nullptr, "x", 1).empty());
    EXPECT_TRUE(logsession_set_matches_binary(nullptr, "x").empty());

    SetPtr set = text_set();
    EXPECT_EQ(logsession_set_add(set.get(), nullptr, "", nullptr, 3, 256), -1);
    EXPECT_EQ(logsession_set_remove(set.get(), nullptr), -1);
    EXPECT_EQ(logsession_set_sample(set.get(), nullptr), nullptr);
    offer(set.get(), "no sessions: nothing happens\n");
    EXPECT_EQ(logsession_set_get_count(set.get()), 0);
}

// The lock mode changes nothing a single thread can see. The set made here is used by this thread
// alone.
TEST(LogsessionSet, UnlockedSetWorksTheSame)
{
    SetPtr set(logsession_set_create(LOGSESSION_SET_UNLOCKED, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->locked_set, LOGSESSION_SET_UNLOCKED);
    ASSERT_EQ(logsession_set_add(set.get(), "s", "", nullptr, 2, 256), 0);
    offer(set.get(), "a\n");
    EXPECT_EQ(take(set.get(), "s").lines, (std::vector<std::string>{"a\n"}));
}

// A session goes when more than 60 seconds have passed since it was added or last sampled. Here
// "young" is added at +30 and never sampled, so it survives the flush at +90 and goes at +91. The
// sample at +50 moves the end of "old" from +61 to +111.
TEST_F(LogsessionClock, UnsampledSessionsExpireAfterSixtySeconds)
{
    SetPtr set = text_set();
    remember_start();
    ASSERT_EQ(logsession_set_add(set.get(), "old", "", nullptr, 3, 256), 0);
    at(30);
    ASSERT_EQ(logsession_set_add(set.get(), "young", "", nullptr, 3, 256), 0);
    struct Step {
        time_t offset;
        bool sample_old;
        int count_after_flush;
    } steps[] = {
        {50, true, 2},   // "old" sampled at +50: its minute starts again
        {90, false, 2},  // young: 60 seconds exactly, not more: kept
        {91, false, 1},  // young: 61 seconds: dropped
        {110, false, 1}, // old: 60 seconds after its sample: kept
        {111, false, 0}, // old: 61 seconds: dropped
    };
    for (const Step &s : steps) {
        // The clock has to be set before sampling, since the sample restarts the session's minute
        // from the current time.
        at(s.offset);
        if (s.sample_old) {
            EXPECT_TRUE(take(set.get(), "old").present);
        }
        logsession_set_flush(set.get());
        EXPECT_EQ(logsession_set_get_count(set.get()), s.count_after_flush) << "at +" << s.offset;
    }
    EXPECT_FALSE(take(set.get(), "old").present);
}

namespace {

// Binary records for the request-log style of set: a number and the output format a session
// asks for.
struct Record {
    int value;
    int length;  // rendered text length, 0 for the short form
};
// Allocated with new and handed to logsession_set_add, which owns it from then on, even when the
// add fails. The freed counter may be null.
struct Query {
    int min_value;  // the match callback passes values >= min_value
    int format;     // sessions of equal format render identically
    std::atomic<int> *freed;
};
// Counts calls of query_totext. A test sets it to 0 before each insert whose renderings it wants
// to count.
std::atomic<int> g_renders{0};

// Needs non-null data. Sessions added with null data rely on the set not calling this for them.
void query_free(void *data)
{
    Query *q = static_cast<Query *>(data);
    if (q->freed)
        (*q->freed)++;
    delete q;
}
// Returns 0 for a match, like a comparison: with a minimum of 10, value 17 gives 0 and value 5
// gives 1. It reads data unchecked, so a session with null data has to pass without this call.
int query_match(void *data, const void *record)
{
    return static_cast<const Record *>(record)->value >= static_cast<Query *>(data)->min_value ? 0 : 1;
}
// Returns the length without the terminator. Text that does not fit is cut so that it still ends
// in a newline: for a size of 256 that is 254 characters, the newline and the terminator. The size
// must be at least 2, or the subtraction wraps around.
int query_totext(char *buf, size_t size, const void *record, void *data)
{
    g_renders++;
    const Record *r = static_cast<const Record *>(record);
    int format = data ? static_cast<Query *>(data)->format : 0;
    std::string text = "fmt" + std::to_string(format) + " value " + std::to_string(r->value);
    if (r->length > 0)
        text += " " + std::string(static_cast<size_t>(r->length), 'z');
    text += "\n";
    if (text.size() >= size)
        text = text.substr(0, size - 2) + "\n";
    memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}
// Returning 0 allows two sessions to share one rendering. Null data counts as format 0 here and in
// query_totext; if the two disagreed, a session could receive text in the wrong format.
int query_cmp(void *a, void *b)
{
    int fa = a ? static_cast<Query *>(a)->format : 0;
    int fb = b ? static_cast<Query *>(b)->format : 0;
    return fa == fb ? 0 : 1;
}

}  // namespace

TEST(LogsessionBinary, RecordsAreMatchedRenderedOncePerFormatAndFiltered)
{
    // Declared before the set so that it is destroyed after it, because destroying the set still
    // increments this counter through query_free.
    std::atomic<int> freed{0};
    SetPtr set(logsession_set_create(LOGSESSION_SET_LOCKED, query_free, query_match, query_totext, query_cmp));
    ASSERT_EQ(logsession_set_add(set.get(), "all", "", nullptr, 10, 1000), 0);
    ASSERT_EQ(logsession_set_add(set.get(), "big", "", new Query{10, 0, &freed}, 10, 1000), 0);
    ASSERT_EQ(logsession_set_add(set.get(), "seven", "filter=value.*7", new Query{0, 0, &freed}, 10, 1000), 0);
    ASSERT_EQ(logsession_set_add(set.get(), "json", "", new Query{0, 1, &freed}, 10, 1000), 0);
    ASSERT_EQ(logsession_set_add(set.get(), "plain", "", new Query{0, 0, &freed}, 10, 1000), 0);

    // Set order: all(fmt0) big(fmt0) seven(fmt0) json(fmt1) plain(fmt0). A session shares the
    // rendering of the most recently rendered session when their formats agree, so plain renders
    // again after json.
    struct Case {
        Record record;
        int renders;
    } cases[] = {{{5, 0}, 3}, {{17, 0}, 3}, {{27, 0}, 3}};
    for (const Case &c : cases) {
        g_renders = 0;
        logsession_set_insert_binary(set.get(), &c.record);
        EXPECT_EQ(g_renders.load(), c.renders) << c.record.value;
    }
    ASSERT_EQ(logsession_set_remove(set.get(), "plain"), 0);
    g_renders = 0;
    Record r{37, 0};
    logsession_set_insert_binary(set.get(), &r);
    EXPECT_EQ(g_renders.load(), 2);  // one per distinct format once the formats are grouped

    using Lines = std::vector<std::string>;
    EXPECT_EQ(take(set.get(), "all").lines,
              (Lines{"fmt0 value 5\n", "fmt0 value 17\n", "fmt0 value 27\n", "fmt0 value 37\n"}));
    EXPECT_EQ(take(set.get(), "big").lines, (Lines{"fmt0 value 17\n", "fmt0 value 27\n", "fmt0 value 37\n"}));
    EXPECT_EQ(take(set.get(), "json").lines,
              (Lines{"fmt1 value 5\n", "fmt1 value 17\n", "fmt1 value 27\n", "fmt1 value 37\n"}));
    // Value 5 is missing because the filter value.*7 runs on the rendered text, after the match
    // callback has let the record through.
    EXPECT_EQ(take(set.get(), "seven").lines, (Lines{"fmt0 value 17\n", "fmt0 value 27\n", "fmt0 value 37\n"}));
    EXPECT_EQ(freed.load(), 1);  // plain's query data went with it
}

TEST(LogsessionBinary, LongRenderingIsRenderedAgainWithTheSessionLimit)
{
    SetPtr set(logsession_set_create(LOGSESSION_SET_LOCKED, query_free, query_match, query_totext, query_cmp));
    ASSERT_EQ(logsession_set_add(set.get(), "small", "", nullptr, 4, 256), 0);
    ASSERT_EQ(logsession_set_add(set.get(), "large", "", nullptr, 4, 5000), 0);
    // Renders to 2014 characters: 13 for "fmt0 value 3 ", 2000 for the filler and 1 for the
    // newline. Both sessions have the same format, but "small" comes first and its cut text must
    // not be reused for "large".
    Record r{3, 2000};
    logsession_set_insert_binary(set.get(), &r);
    Sampled small = take(set.get(), "small");
    ASSERT_EQ(small.lines.size(), 1u);
    EXPECT_EQ(small.lines[0].size(), 255u);  // the callback's own cut for a 256-byte limit
    EXPECT_EQ(small.lines[0].back(), '\n');
    Sampled large = take(set.get(), "large");
    ASSERT_EQ(large.lines.size(), 1u);
    EXPECT_EQ(large.lines[0].size(), std::string("fmt0 value 3 ").size() + 2000 + 1);
}

// Ownership passes with the call to add, whether it succeeds or not. The counter rises by one for
// the duplicate name, for the zero slots and for the removal, then by two when the set is
// destroyed with "b" and "c" still in it.
TEST(LogsessionBinary, QueryDataIsReleasedExactlyOnce)
{
    std::atomic<int> freed{0};
    SetPtr set(logsession_set_create(LOGSESSION_SET_LOCKED, query_free, query_match, query_totext, query_cmp));
    ASSERT_EQ(logsession_set_add(set.get(), "a", "", new Query{0, 0, &freed}, 4, 256), 0);
    EXPECT_EQ(freed.load(), 0);
    // A refused add still takes the data and releases it.
    EXPECT_EQ(logsession_set_add(set.get(), "a", "", new Query{0, 0, &freed}, 4, 256), -1);
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(logsession_set_add(set.get(), "bad", "", new Query{0, 0, &freed}, 0, 256), -1);
    EXPECT_EQ(freed.load(), 2);
    EXPECT_EQ(logsession_set_remove(set.get(), "a"), 0);
    EXPECT_EQ(freed.load(), 3);
    ASSERT_EQ(logsession_set_add(set.get(), "b", "", new Query{0, 0, &freed}, 4, 256), 0);
    ASSERT_EQ(logsession_set_add(set.get(), "c", "", new Query{0, 0, &freed}, 4, 256), 0);
    set.reset();
    EXPECT_EQ(freed.load(), 5);
}

TEST(LogsessionBinary, TextSetIgnoresRecords)
{
    SetPtr set = text_set();
    ASSERT_EQ(logsession_set_add(set.get(), "s", "", nullptr, 4, 256), 0);
    Record r{1, 0};
    logsession_set_insert_binary(set.get(), &r);
    EXPECT_TRUE(take(set.get(), "s").lines.empty());
}

// Each line is either sampled or counted as overflow, so the two together must reach 4 times 3000,
// or 12,000, however the threads interleave. The session has no filter, as a filtered line would
// show up in neither number.
TEST(LogsessionThreadStress, ConcurrentInsertSampleAddAndRemoveLoseNoCountedLine)
{
    SetPtr set = text_set();
    ASSERT_EQ(logsession_set_add(set.get(), "watch", "", nullptr, 50, 256), 0);
    constexpr int kWriters = 4;
    constexpr int kLines = 3000;
    std::atomic<bool> writers_done{false};
    std::atomic<unsigned long> received{0};
    std::atomic<bool> bad_line{false};

    // Runs on the sampler thread and, at the end, on the main thread. The session going missing
    // counts as an error, because nothing here removes "watch".
    auto drain = [&] {
        Sampled s = take(set.get(), "watch");
        if (!s.present) {
            bad_line = true;
            return;
        }
        received += s.lines.size() + s.overflow;
        for (const std::string &l : s.lines) {
            // The prefix test comes first, so back() is not called on an empty line.
            if (l.rfind("writer ", 0) != 0 || l.back() != '\n')
                bad_line = true;
        }
    };
    std::thread sampler([&] {
        while (!writers_done)
            drain();
    });
    // Sessions come and go beside the watched one while lines flow.
    std::thread churn([&] {
        int n = 0;
        while (!writers_done) {
            // Reuses five names, tmp0 to tmp4. The flush covers the watched session as well, which
            // stays because it keeps being sampled.
            std::string name = "tmp" + std::to_string(n++ % 5);
            logsession_set_add(set.get(), name.c_str(), "filter=line", nullptr, 5, 256);
            logsession_set_flush(set.get());
            logsession_set_remove(set.get(), name.c_str());
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        // The writer number is captured by value, since the loop variable changes while the thread
        // runs.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; i++)
                offer(set.get(), "writer " + std::to_string(w) + " line " + std::to_string(i) + "\n");
        });
    }
    for (std::thread &t : writers)
        t.join();
    // Set only after all writers have been joined. The other two threads are joined next, and the
    // final drain then collects the lines that arrived after the sampler's last pass; without it
    // the total could fall short.
    writers_done = true;
    sampler.join();
    churn.join();
    drain();
    EXPECT_FALSE(bad_line.load());
    EXPECT_EQ(received.load(), static_cast<unsigned long>(kWriters) * kLines);
}
