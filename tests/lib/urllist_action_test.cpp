// URL list entry actions: parsing action texts and arguments, applying them to request texts,
// dumping them, expiry and freeing.
#include "urllist_action.h"

// pcre2.h needs this before it is included: the width 8 maps generic names such as pcre2_compile
// to their 8-bit versions and makes PCRE2_SPTR a pointer to bytes, which the casts from char below
// rely on.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "entry_expiry.h"
#include "qxtest.h"
#include "qxtime.h"
#include "urllist.h"

using qxtest::StderrCapture;

namespace {

// One parsed entry, its action data freed with it.
struct Entry {
    URLLIST_ITEM_DATA data{};

    // Writes the action type and its data into one record, because later calls read action to know
    // what action_data points to. A failed parse still gives an object, with UA_ERROR in action,
    // so a test has to check the action before it relies on the data.
    Entry(const char *action, const char *args)
    {
        data.action = urllist_action_parse_action(action, args, &data.action_data);
    }
    ~Entry() { urllist_action_data_free(&data); }
    // A copy would hold the same action_data pointer and both destructors would free it.
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
};

struct Applied {
    int rc;
    std::optional<std::string> text;
};

// Applies an entry to a request text; a new text is taken over and freed.
Applied apply(const Entry &entry, const char *text)
{
    // Starts as null, so a call that stores nothing leaves the optional empty. The text is copied
    // before its buffer is freed. The null arguments mean that this helper gives a category action
    // no set and a header action no place for its lines.
    char *out = nullptr;
    int rc = urllist_action_process_action(&entry.data, nullptr, text, &out, nullptr);
    Applied result{rc, std::nullopt};
    if (out != nullptr) {
        result.text = out;
        free(out);
    }
    return result;
}

std::vector<std::string> header_lines(const Entry &entry)
{
    // Only the last out-parameter is given, so other kinds of action end in an empty vector. The
    // block is an array of line pointers closed by a null, with the texts in the same allocation,
    // which is why one free releases it all.
    char **block = nullptr;
    std::vector<std::string> lines;
    if (urllist_action_process_action(&entry.data, nullptr, nullptr, nullptr, &block) !=
        URLLIST_ACTION_RESULT_HEADERS)
        return lines;
    for (char **line = block; *line != nullptr; line++)
        lines.emplace_back(*line);
    free(block);
    return lines;
}

std::string dump(const URLLIST_ITEM_DATA &data, size_t size = 1024)
{
    // One byte more than the size passed on, filled with Z and closed with a terminator of its
    // own. If the dump left out its terminator, the string would run through the Z bytes to the
    // full size, and the caller would see a result that is too long instead of reading past the
    // buffer.
    std::vector<char> buf(size + 1, 'Z');
    buf[size] = '\0';
    urllist_action_dump_action(&data, buf.data(), size);
    return std::string(buf.data());
}

std::string set_text(const cat_t *set)
{
    char buf[256];
    category_btoa(set, buf, sizeof buf);
    return buf;
}

// Sets the shared clock for one test and puts it back afterwards.
class ClockAt {
public:
    // Saves the old value before storing the new one; the destructor restores it, also when an
    // ASSERT leaves the test early. The clock is shared, so two of these with overlapping
    // lifetimes have to be destroyed in reverse order.
    explicit ClockAt(time_t now) : saved_(current_time.load()) { current_time.store(now); }
    ~ClockAt() { current_time.store(saved_); }

private:
    time_t saved_;
};

std::string repeat(const char *piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

// The order matters: the value is used as an index into the three-element limit arrays that
// pcre_run reads as match, depth and heap.
enum class PcreLimit { match, depth, heap };

const char *limit_name(PcreLimit limit)
{
    return limit == PcreLimit::match ? "match" : limit == PcreLimit::depth ? "depth" : "heap";
}

// The limits the rewrites are meant to run under (heap in KiB).
uint32_t pcre_configured(PcreLimit limit)
{
    // 8192 KiB are 8 MiB. These numbers repeat what the rewrites are expected to use, so a change
    // of those limits has to be made here too.
    return limit == PcreLimit::match ? 1000000u : limit == PcreLimit::depth ? 50000u : 8192u;
}

// Owns a compiled pattern for the helpers below. code stays null when compilation fails, which
// they test before matching, and copying is barred because both copies would free the same code.
struct PcreCode {
    pcre2_code *code = nullptr;
    explicit PcreCode(const char *pattern)
    {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset,
                             nullptr);
    }
    ~PcreCode() { pcre2_code_free(code); }
    PcreCode(const PcreCode &) = delete;
    PcreCode &operator=(const PcreCode &) = delete;
};

// pcre2_match's result with the given limits (heap in KiB), or with PCRE2's own defaults.
int pcre_run(const PcreCode &re, const std::string &subject, const uint32_t *limits)
{
    // A null context makes pcre2_match use the library's built-in limits, which is how the
    // defaults are tested.
    pcre2_match_context *ctx = nullptr;
    if (limits != nullptr) {
        ctx = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(ctx, limits[0]);
        pcre2_set_depth_limit(ctx, limits[1]);
        pcre2_set_heap_limit(ctx, limits[2]);
    }
    // Room for 20 pairs, the whole match and 19 groups. With more groups pcre2_match returns 0
    // even when it matched, which a test for a result above 0 would take as no match.
    pcre2_match_data *md = pcre2_match_data_create(20, nullptr);
    int rc = pcre2_match(re.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, ctx);
    pcre2_match_data_free(md);
    pcre2_match_context_free(ctx);
    return rc;
}

// True when the engine finishes matching `subject` (match or no match) with one limit set to
// `value` and the others out of the way; false when that limit stops it.
bool pcre_finishes_under(const char *pattern, const std::string &subject, PcreLimit limit, uint32_t value)
{
    PcreCode re(pattern);
    EXPECT_NE(re.code, nullptr) << pattern;
    const uint32_t huge = 2000000000u;
    uint32_t limits[3] = {huge, huge, huge};
    // Lowers one limit and leaves the others at two billion, so that a limit error points to the
    // one under test.
    limits[static_cast<int>(limit)] = value;
    // A pattern that didn't compile is given PCRE2_ERROR_NULL and counts as not finished. A plain
    // no-match does count as finished, since the engine reached an answer.
    int rc = re.code != nullptr ? pcre_run(re, subject, limits) : PCRE2_ERROR_NULL;
    return rc != PCRE2_ERROR_MATCHLIMIT && rc != PCRE2_ERROR_DEPTHLIMIT && rc != PCRE2_ERROR_HEAPLIMIT &&
           rc != PCRE2_ERROR_NULL;
}

// True when the engine matches under the configured limits with one of them lifted.
bool pcre_matches_without(const char *pattern, const std::string &subject, PcreLimit lifted)
{
    PcreCode re(pattern);
    // The array is in the order of PcreLimit, and the lifted entry is then overwritten. A match
    // shows that the other two limits aren't what stops the subject.
    uint32_t limits[3] = {pcre_configured(PcreLimit::match), pcre_configured(PcreLimit::depth),
                          pcre_configured(PcreLimit::heap)};
    limits[static_cast<int>(lifted)] = 2000000000u;
    return re.code != nullptr && pcre_run(re, subject, limits) > 0;
}

bool pcre_matches_with_defaults(const char *pattern, const std::string &subject)
{
    PcreCode re(pattern);
    return re.code != nullptr && pcre_run(re, subject, nullptr) > 0;
}

}  // namespace

// ---- parsing ---------------------------------------------------------------------------------

TEST(UrllistActionParse, TypeComesFromTheFirstLetterInEitherCase)
{
    // The first character decides: Deny is read as D, while a leading space isn't skipped and
    // gives unknown. Null and empty texts give unknown as well.
    struct Case {
        const char *action;
        UrlAction expected;
    } cases[] = {
        {"N", UA_NONE},        {"n", UA_NONE},       {"D", UA_DENY},       {"d", UA_DENY},
        {"A", UA_ALLOW},       {"a", UA_ALLOW},      {"C", UA_CATEGORY},   {"c", UA_CATEGORY},
        {"Q", UA_MODQUERY},    {"Qa", UA_MODQUERY},  {"q", UA_MODQUERY},   {"S", UA_REPLACE},
        {"s", UA_REPLACE},     {"R", UA_REGREPLACE}, {"rb", UA_REGREPLACE}, {"T", UA_TEXT},
        {"t", UA_TEXT},        {"H", UA_HEADER},     {"h", UA_HEADER},     {"L", UA_LIST},
        {"l", UA_LIST},        {"Deny", UA_DENY},    {"X", UA_UNKNOWN},    {"z", UA_UNKNOWN},
        {"1", UA_UNKNOWN},     {" D", UA_UNKNOWN},   {"", UA_UNKNOWN},     {nullptr, UA_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(urllist_action_parse_action_type(c.action), c.expected) << (c.action ? c.action : "(null)");
}

TEST(UrllistActionParse, ArgumentsGiveTheActionOrAnError)
{
    // The rows show what each kind needs. S wants a space after a non-empty search text, so "x"
    // and " y" fail, and R fails without a template. A Q item needs a name and, to be added, a
    // value. The number of L has to be followed by a space or the end, so 12x fails, as does a
    // number too large to hold; an empty L argument is accepted.
    struct Case {
        const char *action;
        const char *args;
        UrlAction expected;
    } cases[] = {
        {"N", nullptr, UA_NONE},
        {"D", "ignored", UA_DENY},
        {"A", nullptr, UA_ALLOW},
        {"C", "0", UA_CATEGORY},
        {"C", "5,12", UA_CATEGORY},
        {"C", "", UA_ERROR},
        {"C", "abc", UA_ERROR},
        {"C", nullptr, UA_ERROR},
        {"Q", "-debug", UA_MODQUERY},
        {"Q", "x y=1", UA_MODQUERY},
        {"Q", "x", UA_ERROR},
        {"Q", "-", UA_ERROR},
        {"Q", "-=1", UA_ERROR},
        {"Q", "", UA_ERROR},
        {"Q", nullptr, UA_ERROR},
        {"S", "a aa", UA_REPLACE},
        {"S", "x  ", UA_REPLACE},
        {"S", "a b c", UA_REPLACE},
        {"S", "x", UA_ERROR},
        {"S", " y", UA_ERROR},
        {"S", nullptr, UA_ERROR},
        {"R", "a(b+)c X$1Y", UA_REGREPLACE},
        {"R", "abc", UA_ERROR},
        {"R", "a(b X", UA_ERROR},
        {"R", nullptr, UA_ERROR},
        {"T", "any text at all", UA_TEXT},
        {"T", "", UA_ERROR},
        {"T", nullptr, UA_ERROR},
        {"H", "X-A: 1", UA_HEADER},
        {"H", "", UA_ERROR},
        {"H", nullptr, UA_ERROR},
        {"L", "12", UA_LIST},
        {"L", "12 and more", UA_LIST},
        {"L", "", UA_LIST},
        {"L", "-3", UA_LIST},
        {"L", "12x", UA_ERROR},
        {"L", "x", UA_ERROR},
        {"L", "99999999999999999999", UA_ERROR},
        {"L", nullptr, UA_ERROR},
        {"X", "whatever", UA_UNKNOWN},
        {"", "whatever", UA_UNKNOWN},
    };
    StderrCapture quiet;
    for (const Case &c : cases) {
        // A non-null start value shows that the failing kinds write null themselves. Without that,
        // the release at the end of the loop would be handed the address 1.
        void *data = reinterpret_cast<void *>(0x1);
        URLLIST_ITEM_DATA item{};
        item.action = urllist_action_parse_action(c.action, c.args, &data);
        item.action_data = data;
        std::string label = std::string(c.action) + " '" + (c.args ? c.args : "(null)") + "'";
        EXPECT_EQ(item.action, c.expected) << label;
        if (c.expected == UA_ERROR || c.expected == UA_UNKNOWN) {
            EXPECT_EQ(data, nullptr) << label;
        }
        urllist_action_data_free(&item);
    }
    quiet.text();
}

// Values other modules store, compare and print as numbers.
TEST(UrllistActionParse, ActionValuesAndResultCodes)
{
    struct Case {
        // Checked as plain numbers: an enumerator inserted in the middle would shift the ones
        // behind it and change what stored values mean.
        const char *name;
        long value, expected;
    } cases[] = {
        {"UA_NONE", UA_NONE, 0}, {"UA_DENY", UA_DENY, 1}, {"UA_ALLOW", UA_ALLOW, 2},
        {"UA_CATEGORY", UA_CATEGORY, 3}, {"UA_MODQUERY", UA_MODQUERY, 4}, {"UA_REPLACE", UA_REPLACE, 5},
        {"UA_REGREPLACE", UA_REGREPLACE, 6}, {"UA_TEXT", UA_TEXT, 7}, {"UA_HEADER", UA_HEADER, 8},
        {"UA_LIST", UA_LIST, 9}, {"UA_UNKNOWN", UA_UNKNOWN, 10}, {"UA_ERROR", UA_ERROR, 11},
        {"allow", URLLIST_ACTION_RESULT_ALLOW, 1}, {"deny", URLLIST_ACTION_RESULT_DENY, 2},
        {"category", URLLIST_ACTION_RESULT_CATEGORY, 3}, {"new text", URLLIST_ACTION_RESULT_NEWTEXT, 4},
        {"headers", URLLIST_ACTION_RESULT_HEADERS, 5}, {"list", URLLIST_ACTION_RESULT_LIST, 6},
        {"nothing", URLLIST_ACTION_RESULT_NOTHING, -1},
        {"MATCH_VECTOR_SIZE", MATCH_VECTOR_SIZE, 60}, {"MAX_QUERY_MOD", MAX_QUERY_MOD, 64},
        {"URLLIST_QM_DELETE", URLLIST_QM_DELETE, 1}, {"URLLIST_QM_NAME_ONLY", URLLIST_QM_NAME_ONLY, 2},
        {"URLLIST_QM_MORE_VALUES", URLLIST_QM_MORE_VALUES, 4},
        {"URLLIST_QM_OP_ADDQUERY", URLLIST_QM_OP_ADDQUERY, 1},
        {"ULA_HDR_DEL", ULA_HDR_DEL, '-'}, {"ULA_HDR_ADD", ULA_HDR_ADD, '+'},
        {"ULA_HDR_REPLACE", ULA_HDR_REPLACE, '?'},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(UrllistActionParse, MissingOutParameterIsAnError)
{
    // The type is settled before the out-parameter counts: T without a place for its data is an
    // error, while X stays unknown.
    EXPECT_EQ(urllist_action_parse_action("T", "text", nullptr), UA_ERROR);
    EXPECT_EQ(urllist_action_parse_action("X", "text", nullptr), UA_UNKNOWN);
}

TEST(UrllistActionParse, ListNumberTravelsInTheDataPointer)
{
    // The number is stored as the pointer value and not behind it, so it must never be
    // dereferenced or freed, and an empty argument, giving 0, looks the same as a null pointer.
    // The row with INT64_MAX needs 64-bit pointers.
    struct Case {
        const char *args;
        intptr_t number;
    } cases[] = {
        {"12", 12}, {"12 more text", 12}, {"", 0}, {"-3", -3}, {"9223372036854775807", INT64_MAX},
    };
    for (const Case &c : cases) {
        Entry entry("L", c.args);
        ASSERT_EQ(entry.data.action, UA_LIST) << c.args;
        EXPECT_EQ(reinterpret_cast<intptr_t>(urllist_action_get_raw_data(&entry.data)), c.number) << c.args;
        EXPECT_EQ(apply(entry, "http://x/").rc, URLLIST_ACTION_RESULT_LIST);
    }
}

TEST(UrllistActionParse, RawDataIsKeptAsGivenAndNeverFreed)
{
    static char owned[] = "caller's record";
    Entry entry("N", owned);
    ASSERT_EQ(entry.data.action, UA_NONE);
    EXPECT_EQ(urllist_action_get_raw_data(&entry.data), owned);

    static int other = 7;
    urllist_action_set_raw_data(&entry.data, &other);
    EXPECT_EQ(urllist_action_get_raw_data(&entry.data), &other);
    // For this kind the release leaves the pointer alone: the record belongs to the caller, here
    // static storage that must not reach free.
    urllist_action_data_free(&entry.data);
    EXPECT_EQ(urllist_action_get_raw_data(&entry.data), &other);
    urllist_action_set_raw_data(&entry.data, nullptr);
    EXPECT_EQ(urllist_action_get_raw_data(nullptr), nullptr);
}

TEST(UrllistActionParse, CategoryArgumentBecomesASet)
{
    // Order and repeats vanish when the text becomes a set, so 5,3,5 equals 3,5, and -1 wraps to
    // the largest unsigned 32-bit number, 4294967295.
    struct Case {
        const char *action;
        const char *args;
        const char *set;
    } cases[] = {
        {"C", "0", "0"}, {"c", "12,5", "5,12"}, {"C", "5,3,5", "3,5"}, {"C", "-1", "4294967295"},
    };
    for (const Case &c : cases) {
        Entry entry(c.action, c.args);
        ASSERT_EQ(entry.data.action, UA_CATEGORY) << c.args;
        cat_t *set = category_new();
        ASSERT_NE(set, nullptr);
        // The 1 is there before the action runs and is added to the expected set too, which shows
        // that the action merges its numbers into the set and doesn't replace its contents.
        category_add_number(set, 1);
        EXPECT_EQ(urllist_action_get_category(&entry.data, set), 1);
        cat_t *expected = category_new();
        category_atob(expected, c.set);
        category_add_number(expected, 1);
        EXPECT_EQ(set_text(set), set_text(expected)) << c.args;
        // With a null set the call just tells that this is a category action.
        EXPECT_EQ(urllist_action_get_category(&entry.data, nullptr), 1);
        category_free(expected);
        category_free(set);
    }

    Entry deny("D", nullptr);
    cat_t *set = category_new();
    EXPECT_EQ(urllist_action_get_category(&deny.data, set), 0);
    EXPECT_EQ(set->num, 0u);
    EXPECT_EQ(urllist_action_get_category(nullptr, set), 0);
    category_free(set);
}

// ---- applying actions ---------------------------------------------------------------------------

TEST(UrllistActionProcess, ResultCodesByActionAndArguments)
{
    Entry deny("D", nullptr);
    Entry allow("A", nullptr);
    Entry cat("C", "5,12");
    Entry list("L", "4");
    Entry none("N", nullptr);
    Entry text("T", "blocked here");
    Entry query("Q", "-debug");
    Entry header("H", "X-A: 1");
    // Hand-made records without data. 42 lies above the largest UrlAction, 11, so a table indexed
    // by the action has to be guarded by a range check.
    URLLIST_ITEM_DATA unknown{0, UA_UNKNOWN, 0, nullptr};
    URLLIST_ITEM_DATA error{0, UA_ERROR, 0, nullptr};
    URLLIST_ITEM_DATA beyond{0, static_cast<UrlAction>(42), 0, nullptr};

    struct Case {
        const char *name;
        const URLLIST_ITEM_DATA *data;
        // The flags choose which optional arguments are passed. An action yields its code only
        // when it has what it needs: a category a set, a text a place for the copy, a query both
        // the request text and such a place. Otherwise the result is nothing, the same as for a
        // query that changes nothing.
        bool give_set;
        const char *text;
        bool give_new_text;
        bool give_headers;
        int expected;
    } cases[] = {
        {"deny", &deny.data, false, nullptr, false, false, URLLIST_ACTION_RESULT_DENY},
        {"allow", &allow.data, false, nullptr, false, false, URLLIST_ACTION_RESULT_ALLOW},
        {"category with set", &cat.data, true, nullptr, false, false, URLLIST_ACTION_RESULT_CATEGORY},
        {"category without set", &cat.data, false, nullptr, true, true, URLLIST_ACTION_RESULT_NOTHING},
        {"list", &list.data, false, nullptr, false, false, URLLIST_ACTION_RESULT_LIST},
        {"raw data", &none.data, true, "http://x/", true, true, URLLIST_ACTION_RESULT_NOTHING},
        {"text", &text.data, false, nullptr, true, false, URLLIST_ACTION_RESULT_NEWTEXT},
        {"text without out-parameter", &text.data, true, "http://x/", false, true, URLLIST_ACTION_RESULT_NOTHING},
        {"query", &query.data, false, "http://x/?debug=1", true, false, URLLIST_ACTION_RESULT_NEWTEXT},
        {"query without request text", &query.data, false, nullptr, true, false, URLLIST_ACTION_RESULT_NOTHING},
        {"query without out-parameter", &query.data, false, "http://x/?debug=1", false, true,
         URLLIST_ACTION_RESULT_NOTHING},
        {"query without change", &query.data, false, "http://x/?a=1", true, false, URLLIST_ACTION_RESULT_NOTHING},
        {"header", &header.data, false, nullptr, false, true, URLLIST_ACTION_RESULT_HEADERS},
        {"header without out-parameter", &header.data, true, "http://x/", true, false, URLLIST_ACTION_RESULT_NOTHING},
        {"unknown", &unknown, true, "http://x/", true, true, URLLIST_ACTION_RESULT_NOTHING},
        {"error", &error, true, "http://x/", true, true, URLLIST_ACTION_RESULT_NOTHING},
        {"value above the table", &beyond, true, "http://x/", true, true, URLLIST_ACTION_RESULT_NOTHING},
        {"no data", nullptr, true, "http://x/", true, true, URLLIST_ACTION_RESULT_NOTHING},
    };
    for (const Case &c : cases) {
        cat_t *set = c.give_set ? category_new() : nullptr;
        char *new_text = nullptr;
        char **headers = nullptr;
        int rc = urllist_action_process_action(c.data, set, c.text, c.give_new_text ? &new_text : nullptr,
                                               c.give_headers ? &headers : nullptr);
        EXPECT_EQ(rc, c.expected) << c.name;
        // An out-parameter must be filled exactly when the code announces it, as callers decide by
        // the code what they have to free.
        EXPECT_EQ(new_text != nullptr, rc == URLLIST_ACTION_RESULT_NEWTEXT) << c.name;
        EXPECT_EQ(headers != nullptr, rc == URLLIST_ACTION_RESULT_HEADERS) << c.name;
        if (rc == URLLIST_ACTION_RESULT_CATEGORY) {
            EXPECT_EQ(set_text(set), "5,12") << c.name;
        } else if (set != nullptr) {
            EXPECT_EQ(set->num, 0u) << c.name;
        }
        free(new_text);
        free(headers);
        category_free(set);
    }
}

TEST(UrllistActionProcess, TextActionHandsBackACopy)
{
    Entry text("T", "Access denied by policy");
    // apply frees the text of the first call, so the second would read freed memory if the action
    // gave away its own string.
    Applied first = apply(text, nullptr);
    Applied second = apply(text, "http://x/");
    EXPECT_EQ(first.rc, URLLIST_ACTION_RESULT_NEWTEXT);
    EXPECT_EQ(first.text, "Access denied by policy");
    EXPECT_EQ(second.text, "Access denied by policy");
}

TEST(UrllistActionQuery, ModifiesTheRequestQuery)
{
    // A deletion by name removes repeated parameters of that name, while -a=1 removes just that
    // value. An addition first drops other values of its name and then appends at the end, so
    // safe=off&q=x turns into q=x&safe=active; when the wanted pair is already there, nothing
    // changes. Two additions of one name keep both values: with a=1 a=2, the query a=1&a=3 loses
    // a=3 and gains a=2.
    struct Case {
        const char *action;
        const char *args;
        const char *url;
        const char *expected;  // null: no result (-1)
    } cases[] = {
        {"Q", "-debug", "http://h/p?a=1&debug=2&b=3", "http://h/p?a=1&b=3"},
        {"Q", "-debug", "http://h/p?debug=2", "http://h/p?"},
        {"Q", "-debug", "http://h/p?a=1&debug=2", "http://h/p?a=1"},
        {"Q", "-debug", "http://h/p?debug=1&debug=2&a=1", "http://h/p?a=1"},
        {"Q", "-debug", "http://h/p?a=1&debug=1&debug=2", "http://h/p?a=1"},
        {"Q", "-debug", "http://h/p?a=1", nullptr},
        {"Q", "-debug", "http://h/p", nullptr},
        {"Q", "-Debug", "http://h/p?debug=1", nullptr},
        {"Q", "-debug=", "http://h/p?debug=7&x=1", "http://h/p?x=1"},
        {"Q", "-debug", "http://h/p?flag&debug=2", nullptr},
        {"Q", "-a=1", "http://h/p?a=1&a=2", "http://h/p?a=2"},
        {"Q", "-a=1", "http://h/p?a=2", nullptr},
        {"Q", "-a=1 -a=2", "http://h/p?a=2&b=1", "http://h/p?b=1"},
        {"Q", "safe=active", "http://s.test/search?safe=off&q=x", "http://s.test/search?q=x&safe=active"},
        {"Q", "safe=active", "http://s.test/search?safe=active", nullptr},
        {"Q", "safe=active", "http://s.test/search?q=x", "http://s.test/search?q=x&safe=active"},
        {"Q", "safe=active", "http://s.test/search?", "http://s.test/search?safe=active"},
        {"Q", "safe=active", "http://s.test/", nullptr},
        {"Qa", "safe=active", "http://s.test/", "http://s.test/?safe=active"},
        {"QA", "safe=active", "http://s.test/", nullptr},
        {"Qa", "-debug", "http://s.test/", nullptr},
        {"Qa", "safe=on lang=en", "http://s.test/", "http://s.test/?safe=on&lang=en"},
        {"Q", "+safe=on", "http://s.test/?q=1", "http://s.test/?q=1&safe=on"},
        {"Q", "safe=on lang=en", "http://s.test/?lang=de", "http://s.test/?safe=on&lang=en"},
        {"Q", "a=1 a=2", "http://h/p?a=1&a=3", "http://h/p?a=1&a=2"},
        {"Q", "a=1 a=2", "http://h/p?a=2&a=1", nullptr},
        {"Q", "x y=1", "http://h/p?x=5", "http://h/p?x=5&y=1"},
        {"Q", "x y=1", "http://h/p?y=1", nullptr},
        {"Q", "v=a=b", "http://h/p?v=a=b", nullptr},
        {"Q", "-debug safe=on", "http://h/p?debug=1&safe=off", "http://h/p?safe=on"},
    };
    StderrCapture quiet;
    // Without a question mark in the URL, Q has no query to change. Qa, with a lower-case a, may
    // start one, though not for a deletion.
    for (const Case &c : cases) {
        Entry entry(c.action, c.args);
        std::string label = std::string(c.action) + " " + c.args + " on " + c.url;
        ASSERT_EQ(entry.data.action, UA_MODQUERY) << label;
        Applied got = apply(entry, c.url);
        if (c.expected == nullptr) {
            EXPECT_EQ(got.rc, URLLIST_ACTION_RESULT_NOTHING) << label;
            EXPECT_FALSE(got.text.has_value()) << label;
        } else {
            EXPECT_EQ(got.rc, URLLIST_ACTION_RESULT_NEWTEXT) << label;
            EXPECT_EQ(got.text, c.expected) << label;
        }
    }
    quiet.text();
}

TEST(UrllistActionQuery, ItemsAreCutIntoFlagsAndNames)
{
    StderrCapture quiet;
    // The later a=2 makes a=1 carry URLLIST_QM_MORE_VALUES, while a=2 itself, with no successor of
    // its name, carries no flag. A deletion with an empty value, -b=, goes by name only, like
    // -debug. The valueless x keeps its slot with an empty name, so num is still 6.
    Entry entry("Qa", "-debug +safe=on a=1 -b= a=2 x");
    quiet.text();
    ASSERT_EQ(entry.data.action, UA_MODQUERY);
    const QModData *qmod = static_cast<const QModData *>(entry.data.action_data);
    ASSERT_EQ(qmod->num, 6);
    EXPECT_EQ(qmod->options, URLLIST_QM_OP_ADDQUERY);
    struct Expected {
        int flags;
        std::string name;
        std::string complete;
    } expected[] = {
        {URLLIST_QM_DELETE | URLLIST_QM_NAME_ONLY, "debug", "debug"},
        {0, "safe", "safe=on"},
        {URLLIST_QM_MORE_VALUES, "a", "a=1"},
        {URLLIST_QM_DELETE | URLLIST_QM_NAME_ONLY, "b", "b="},
        {0, "a", "a=2"},
        {0, "", "x"},
    };
    for (int i = 0; i < qmod->num; i++) {
        const QModItem &item = qmod->items[i];
        EXPECT_EQ(item.flags, expected[i].flags) << i;
        // Name and complete text are both read by their stored lengths, 4 and 7 for safe=on; no
        // terminator is relied on to end them.
        EXPECT_EQ(std::string(item.name, static_cast<size_t>(item.name_len)), expected[i].name) << i;
        EXPECT_EQ(std::string(item.complete, static_cast<size_t>(item.complete_len)), expected[i].complete) << i;
    }
}

TEST(UrllistActionQuery, ValuelessAddItemIsLoggedAndIgnored)
{
    struct Case {
        // The message names the item without a leading plus but with a trailing equals sign. The
        // entry survives because y=1 is left; when x is the sole item, nothing usable remains and
        // the parse fails.
        const char *args;
        const char *logged;  // the field named in the message
    } cases[] = {{"x y=1", "x"}, {"+x y=1", "x"}, {"x= y=1", "x="}};
    for (const Case &c : cases) {
        StderrCapture cap;
        Entry entry("Q", c.args);
        std::string text = cap.text();
        EXPECT_EQ(entry.data.action, UA_MODQUERY) << c.args;
        EXPECT_EQ(text, std::string("urllist: query modification for adding '") + c.logged +
                            "' has no value, ignored\n")
            << c.args;
    }
    StderrCapture cap;
    Entry only("Q", "x");
    EXPECT_EQ(only.data.action, UA_ERROR);
    EXPECT_NE(cap.text().find("'x' has no value"), std::string::npos);
}

TEST(UrllistActionQuery, MoreThanSixtyFourItemsAreTruncatedWithAMessage)
{
    // Builds p0=0 to p64=64 separated by spaces, one more than MAX_QUERY_MOD, so that just p64 is
    // cut off.
    std::string args;
    for (int i = 0; i < 65; i++)
        args += (i ? " p" : "p") + std::to_string(i) + "=" + std::to_string(i);
    StderrCapture cap;
    Entry entry("Qa", args.c_str());
    std::string text = cap.text();
    ASSERT_EQ(entry.data.action, UA_MODQUERY);
    EXPECT_EQ(text, "urllist: too many query modifications (65) in '" + args + "', truncate to 64\n");
    EXPECT_EQ(static_cast<const QModData *>(entry.data.action_data)->num, MAX_QUERY_MOD);

    Applied got = apply(entry, "http://h/");
    ASSERT_TRUE(got.text.has_value());
    EXPECT_NE(got.text->find("&p63=63"), std::string::npos);
    EXPECT_EQ(got.text->find("p64"), std::string::npos);
    // rfind from position 0 can match only at the start, so this checks the prefix: the first item
    // opens the query with a question mark and the next ones follow with ampersands.
    EXPECT_EQ(got.text->rfind("http://h/?p0=0&p1=1&", 0), 0u);

    std::string dumped = dump(entry.data, 4096);
    EXPECT_NE(dumped.find(" p63=63"), std::string::npos);
    EXPECT_EQ(dumped.find("p64"), std::string::npos);
}

TEST(UrllistActionReplace, ReplacesEveryOccurrenceOnce)
{
    // Scanning goes on behind the inserted text: a to aa turns aaa into six letters, where
    // rescanning would never end. The replacement stops at the next space, so "ab " deletes ab and
    // the third word of "a b extra" is ignored.
    struct Case {
        const char *args;
        const char *text;
        const char *expected;
    } cases[] = {
        {"a aa", "aaa", "aaaaaa"},
        {"x y", "abc", nullptr},
        {"ab ", "xabyab", "xy"},
        {"a b", "a", "b"},
        {"/ //", "http://h/p", "http:////h//p"},
        {"ad xx", "http://ads.test/ad/", "http://xxs.test/xx/"},
        {"a b extra", "banana", "bbnbnb"},
    };
    for (const Case &c : cases) {
        Entry entry("S", c.args);
        ASSERT_EQ(entry.data.action, UA_REPLACE) << c.args;
        Applied got = apply(entry, c.text);
        if (c.expected == nullptr) {
            EXPECT_EQ(got.rc, URLLIST_ACTION_RESULT_NOTHING) << c.args;
        } else {
            EXPECT_EQ(got.rc, URLLIST_ACTION_RESULT_NEWTEXT) << c.args;
            EXPECT_EQ(got.text, c.expected) << c.args;
        }
    }
}

TEST(UrllistActionRegexp, RewritesFromTheTemplate)
{
    // Nineteen groups and the whole match fill 20 pairs; a twentieth group would need a 21st. That
    // case is expected to give no result, even though the 25 letters are enough for both patterns
    // and the template asks just for $1.
    std::string nineteen_groups;
    std::string twenty_groups;
    for (int i = 0; i < 19; i++)
        nineteen_groups += "(a)";
    twenty_groups = nineteen_groups + "(a)";
    std::string many_a(25, 'a');
    std::string nineteen_args = nineteen_groups + " <$19>";
    std::string twenty_args = twenty_groups + " <$1>";

    // The result is the expanded template alone; text around the match is dropped, so zabbbcz
    // gives XbbbY without its z's. The digits after a dollar sign are read as a number, $01 being
    // $1, and a group that doesn't exist or took no part gives nothing. A dollar sign without
    // digits stays as it is.
    struct Case {
        const char *action;
        std::string args;
        std::string url;
        const char *expected;
    } cases[] = {
        {"R", "a(b+)c X$1Y", "zabbbcz", "XbbbY"},
        {"R", "a(b+)c X$5Y", "zabbbcz", "XY"},
        {"R", "a(b+)c <$0>", "zabbbcz", "<abbbc>"},
        {"R", "a(b+)c X$01Y", "zabbbcz", "XbbbY"},
        {"R", "(a)|(b) [$1][$2]", "b", "[][b]"},
        {"R", "(a)|(b) [$1][$2]", "a", "[a][]"},
        {"R", "a(b+)c $X$", "zabbbcz", "$X$"},
        {"R", "a(b+)c $1$99999999999999999999$", "zabbbcz", "bbb$"},
        {"R", "a(b+)c X$1Y", "nothing here", nullptr},
        {"R", "^(.*)$ $1", "same", nullptr},
        {"R", "a ", "a", nullptr},
        {"R", "x(y) $1", "xy", "y"},
        {"R", nineteen_args, many_a, "<a>"},
        {"R", twenty_args, many_a, nullptr},
        {"R", "^h(t+)p(.*) H$1P$2", "http://x/", "HttP://x/"},
        {"Rx", "a(b+)c X$1Y", "zabbbcz", "XbbbY"},
        {"Rb", "^http://r\\.test/\\?u=(.*)$ $1", "http://r.test/?u=aHR0cDovL3guY29tLw==", "http://x.com/"},
        {"RB", "^http://r\\.test/\\?u=(.*)$ $1", "http://r.test/?u=aHR0cDovL3guY29tLw==", "http://x.com/"},
        {"Rb", "^http://r\\.test/\\?u=(.*)$ $1", "http://r.test/?u=aHR0cDovL3kudGVzdC9hIGI=", "http://y.test/a b"},
        {"Ru", "^http://r\\.test/\\?u=(.*)$ $1", "http://r.test/?u=http%3A%2F%2Fx.com%2F", "http://x.com/"},
        {"Ru", "^http://r\\.test/\\?u=(.*)$ $1", "http://r.test/?u=a+b", "a b"},
    };
    // No result also covers a rewrite that changes nothing, as with "same", and one that comes out
    // empty. The second letter picks the decoding applied to the expanded text, b in either case
    // here; x leaves the text unchanged.
    for (const Case &c : cases) {
        Entry entry(c.action, c.args.c_str());
        std::string label = std::string(c.action) + " " + c.args + " on " + c.url;
        ASSERT_EQ(entry.data.action, UA_REGREPLACE) << label;
        Applied got = apply(entry, c.url.c_str());
        if (c.expected == nullptr) {
            EXPECT_EQ(got.rc, URLLIST_ACTION_RESULT_NOTHING) << label;
            EXPECT_FALSE(got.text.has_value()) << label;
        } else {
            EXPECT_EQ(got.rc, URLLIST_ACTION_RESULT_NEWTEXT) << label;
            EXPECT_EQ(got.text, c.expected) << label;
        }
    }
}

TEST(UrllistActionRegexp, PostprocessingLetterIsLowerCased)
{
    // A missing letter is stored as 0. One without a decoding, such as X, is kept in lower case
    // and not refused; it has no effect on the text.
    struct Case {
        const char *action;
        int postprocess;
    } cases[] = {{"R", 0}, {"Rb", 'b'}, {"RB", 'b'}, {"ru", 'u'}, {"RX", 'x'}};
    for (const Case &c : cases) {
        Entry entry(c.action, "a b");
        ASSERT_EQ(entry.data.action, UA_REGREPLACE) << c.action;
        EXPECT_EQ(static_cast<const RegRData *>(entry.data.action_data)->postprocess, c.postprocess) << c.action;
    }
}

TEST(UrllistActionRegexp, DecodedResultWithControlBytesIsNoResult)
{
    const char *args = "^http://r\\.test/\\?u=(.*)$ $1";
    // Refusal has to come after decoding: a%0D%0Ab is printable as it stands and gains its line
    // break only when decoded. 0x7f counts as a control byte too.
    struct Case {
        const char *action;
        const char *url;
    } cases[] = {
        {"Rb", "http://r.test/?u=YQpi"},          // "a\nb"
        {"Rb", "http://r.test/?u=YQ1i"},          // "a\rb"
        {"Rb", "http://r.test/?u=YQBi"},          // "a\0b"
        {"Rb", "http://r.test/?u=AAAA"},          // only NULs
        {"Rb", "http://r.test/?u=!!!!"},          // nothing decodable
        {"Ru", "http://r.test/?u=a%0D%0Ab"},
        {"Ru", "http://r.test/?u=a%00b"},
        {"Ru", "http://r.test/?u=a%7fb"},
        {"Ru", "http://r.test/?u=a%g0b"},         // an escape whose byte is not defined
        {"Ru", "http://r.test/?u=%00"},
    };
    for (const Case &c : cases) {
        Entry entry(c.action, args);
        ASSERT_EQ(entry.data.action, UA_REGREPLACE);
        Applied got = apply(entry, c.url);
        EXPECT_EQ(got.rc, URLLIST_ACTION_RESULT_NOTHING) << c.action << " " << c.url;
        EXPECT_FALSE(got.text.has_value()) << c.url;
    }
}

TEST(UrllistActionRegexp, PostprocessTakesOverTheText)
{
    // The function owns its input from the call on, so the test hands it a strdup and frees just
    // what comes back, which is null when the text was refused. An empty text gives null too, and
    // the escape cut short in 50% is dropped.
    struct Case {
        int letter;
        const char *input;
        const char *expected;
    } cases[] = {
        {'b', "aHR0cDovL3guY29tLw==", "http://x.com/"},
        {'b', "YQ==", "a"},
        {'b', "YQpi", nullptr},
        {'b', "YQBi", nullptr},
        {'u', "http%3A%2F%2Fx.com%2F", "http://x.com/"},
        {'u', "50%", "50"},
        {'u', "a%0Ab", nullptr},
        {'u', "a%1fb", nullptr},
        // Escapes of other characters decode by the decoder's own rule: only a control byte
        // refuses the text ("zz" gives "3", "gg" gives 0x10, "g0" a NUL).
        {'u', "a%zzb", "a3b"},
        {'u', "a%ggb", nullptr},
        {'u', "a%G0b", nullptr},
        {'u', "a%4Zb", "acb"},
        {'u', "", nullptr},
        {'x', "kept as it is", "kept as it is"},
        {0, "kept as it is", "kept as it is"},
    };
    // The odd escapes agree with z and Z counting as 35 (0x23): %4Z is 0x40 | 0x23 = 0x63, the
    // letter c, and in %zz the low byte of 0x230 is 0x30, which with 0x23 gives 0x33, the digit 3.
    for (const Case &c : cases) {
        char *out = urlist_action_url_postprocess(c.letter, strdup(c.input));
        if (c.expected == nullptr) {
            EXPECT_EQ(out, nullptr) << c.input;
        } else {
            ASSERT_NE(out, nullptr) << c.input;
            EXPECT_STREQ(out, c.expected) << c.input;
        }
        free(out);
    }
    EXPECT_EQ(urlist_action_url_postprocess('b', nullptr), nullptr);
}

TEST(UrllistActionRegexp, CompileErrorIsLoggedWithPatternMessageAndOffset)
{
    StderrCapture cap;
    Entry entry("R", "a(b X");
    std::string text = cap.text();
    EXPECT_EQ(entry.data.action, UA_ERROR);
    EXPECT_EQ(entry.data.action_data, nullptr);
    // The message in the second pair of quotes is worded by the library, so other text is accepted
    // there. The offset is fixed: a(b has three characters and the missing bracket is noticed at
    // its end, char 3.
    EXPECT_TRUE(std::regex_match(text, std::regex("urllist: error compiling pcre \"a\\(b\" regex \"[^\"\n]+\" at char 3\n")))
        << text;
}

TEST(UrllistActionRegexp, ChainedEntriesAreTriedInTheOrderAdded)
{
    // The second and third patterns both match the hosts two and three, so the second- results
    // below prove that the chain is walked in the order of the appends and stops at the first
    // match.
    Entry first("R", "^http://one\\. first");
    Entry second("R", "^http://(two|three)\\. second-$1");
    Entry third("R", "^http://(t\\w+)\\. third-$1");
    Entry deny("D", nullptr);

    // Both sides have to be regular-expression entries; otherwise the call returns 0 and the data
    // stays where it was.
    EXPECT_EQ(urllist_action_append_action_data(&first.data, &deny.data), 0);
    EXPECT_EQ(urllist_action_append_action_data(&deny.data, &second.data), 0);
    EXPECT_EQ(urllist_action_append_action_data(&first.data, &second.data), 1);
    // Appending moves the rules: the source is left with null, so its destructor can't free what
    // the first entry now owns.
    EXPECT_EQ(second.data.action_data, nullptr);
    EXPECT_EQ(urllist_action_append_action_data(&first.data, &third.data), 1);
    EXPECT_EQ(third.data.action_data, nullptr);

    int rules = 0;
    for (const RegRData *r = static_cast<const RegRData *>(first.data.action_data); r != nullptr; r = r->next)
        rules++;
    EXPECT_EQ(rules, 3);

    struct Case {
        const char *url;
        const char *expected;
    } cases[] = {
        {"http://one.test/", "first"},
        {"http://two.test/", "second-two"},
        {"http://three.test/", "second-three"},
        {"http://ten.test/", "third-ten"},
        {"http://zero.test/", nullptr},
    };
    for (const Case &c : cases) {
        Applied got = apply(first, c.url);
        if (c.expected == nullptr) {
            EXPECT_EQ(got.rc, URLLIST_ACTION_RESULT_NOTHING) << c.url;
        } else {
            EXPECT_EQ(got.text, c.expected) << c.url;
        }
    }
    // The dump shows just the head of the chain.
    EXPECT_EQ(dump(first.data), "R ^http://one\\. first");
}

// The engine limits the rewrites run under: steps 1,000,000 (PCRE2 allows 10,000,000), depth
// 50,000 and backtracking memory 8 MiB (PCRE2 allows about 20 GB). Each case states, and checks
// with the engine itself, what its URL needs of the limit it is about: a case above one of our
// limits gives no match (and PCRE2's own limits would have let it match), a case below them
// matches.
TEST(UrllistActionRegexp, EngineLimitsEndRunawayMatchesAndLetRealisticOnesMatch)
{
    // Each a/ is one path segment, so the repeat count sets how often the group in the pattern has
    // to repeat. 52,000 segments go just over the depth limit of 50,000, while 12,000 stay well
    // below it.
    const std::string segments12k = "http://h/" + repeat("a/", 12000) + "x";
    const std::string segments52k = "http://h/" + repeat("a/", 52000) + "x";
    const std::string segments15k = "http://h/" + repeat("a/", 15000) + "x";
    // Nine groups for the literal letters, one for the segment and one for the last x make eleven.
    // $11 has to be read as that x and not as group 1 followed by a 1, which makes the result yx.
    const char *many_groups = "^(h)(t)(t)(p)(:)(/)(/)(h)(/)(?:([^/]+)/)*(x)$ y$11";
    struct Case {
        const char *rule;
        std::string url;
        PcreLimit limit;     // the limit the case is about: the URL needs more than
        // Together with finishes_at this brackets what a URL needs. For 18 letters it lies between
        // 100,000 and 1,000,000 steps, for 21 above 1,000,000: each further letter roughly doubles
        // the work, so three make a factor of about eight.
        uint32_t stops_at;   // this much of it (the match stops there)
        uint32_t finishes_at;  // and no more than this
        const char *expected;  // null: no match
    } cases[] = {
        // Exponential backtracking before the second branch matches.
        {"^(?:a+)+b|^a+$ matched", std::string(18, 'a'), PcreLimit::match, 100000, 1000000, "matched"},
        {"^(?:a+)+b|^a+$ matched", std::string(21, 'a'), PcreLimit::match, 1000000, 10000000, nullptr},
        // A repeated group over every path segment: one level per segment.
        {"^http://h/(?:[^/]+/)*(x)$ y$1", segments12k, PcreLimit::depth, 10000, 50000, "yx"},
        {"^http://h/(?:[^/]+/)*(x)$ y$1", segments52k, PcreLimit::depth, 50000, 10000000, nullptr},
        // Eleven groups make each level large: memory ends the match before the depth does.
        {many_groups, segments12k, PcreLimit::heap, 4096, 8192, "yx"},
        {many_groups, segments15k, PcreLimit::heap, 8192, 20000000, nullptr},
    };
    // Advanced by an hour for each row, as log lines come at most once a minute and a row that
    // hits a limit would otherwise be silent after an earlier one.
    time_t clock = 1900000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " on " + std::to_string(c.url.size()) + " bytes");
        // Cuts the rule at its first space, where the parser separates pattern and template too,
        // so that the direct engine runs use the same pattern.
        std::string pattern(c.rule, strchr(c.rule, ' '));
        EXPECT_FALSE(pcre_finishes_under(pattern.c_str(), c.url, c.limit, c.stops_at));
        EXPECT_TRUE(pcre_finishes_under(pattern.c_str(), c.url, c.limit, c.finishes_at));
        if (c.expected == nullptr) {
            // Only this limit stops it, and PCRE2's own limits would not.
            EXPECT_TRUE(pcre_matches_without(pattern.c_str(), c.url, c.limit));
            EXPECT_TRUE(pcre_matches_with_defaults(pattern.c_str(), c.url));
        }

        Entry entry("R", c.rule);
        ASSERT_EQ(entry.data.action, UA_REGREPLACE);
        ClockAt at(clock);
        clock += 3600;
        // The counter keeps running from test to test, so the increase is checked and not the
        // value.
        uint64_t hits = urllist_action_limit_count();
        StderrCapture cap;
        Applied got = apply(entry, c.url.c_str());
        std::string log = cap.text();
        if (c.expected != nullptr) {
            EXPECT_EQ(got.text, c.expected);
            EXPECT_EQ(urllist_action_limit_count(), hits);
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(got.rc, URLLIST_ACTION_RESULT_NOTHING);
            EXPECT_FALSE(got.text.has_value());
            EXPECT_EQ(urllist_action_limit_count(), hits + 1);
            EXPECT_EQ(log, "urllist: pcre \"" + pattern + "\" reached its " + limit_name(c.limit) +
                               " limit, taken as no match (" + std::to_string(hits + 1) + " times since start)\n");
        }
    }
}

TEST(UrllistActionRegexp, ReachedLimitsAreLoggedAtMostOnceAMinute)
{
    Entry entry("R", "^(?:a+)+b|^a+$ matched");
    ASSERT_EQ(entry.data.action, UA_REGREPLACE);
    const std::string runaway(21, 'a');
    // The rows depend on their order. 1700000059 is 59 seconds after the first line and stays
    // silent, 1700000060 reports. The step back to 1700000030 is reported and becomes the new
    // start, so one second later it is quiet again.
    struct Case {
        time_t now;
        bool logged;
    } cases[] = {
        {1700000000, true},
        {1700000000, false},
        {1700000059, false},
        {1700000060, true},
        {1700000030, true},   // the clock went back: reported at once
        {1700000031, false},
    };
    for (const Case &c : cases) {
        ClockAt at(c.now);
        uint64_t hits = urllist_action_limit_count();
        StderrCapture cap;
        EXPECT_EQ(apply(entry, runaway.c_str()).rc, URLLIST_ACTION_RESULT_NOTHING) << c.now;
        std::string log = cap.text();
        // Silent hits are counted all the same; just the line is held back.
        EXPECT_EQ(urllist_action_limit_count(), hits + 1) << c.now;
        if (c.logged) {
            EXPECT_EQ(log, "urllist: pcre \"^(?:a+)+b|^a+$\" reached its match limit, taken as no match (" +
                               std::to_string(hits + 1) + " times since start)\n")
                << c.now;
        } else {
            EXPECT_EQ(log, "") << c.now;
        }
    }
}

TEST(UrllistActionRegexp, LimitHitsFromManyThreadsAreAllCountedAndLoggedOnce)
{
    Entry entry("R", "^(?:a+)+b|^a+$ matched");
    ASSERT_EQ(entry.data.action, UA_REGREPLACE);
    const std::string runaway(21, 'a');
    // Differs by far more than a minute from the times used in the tests above, so the first hit
    // is due for a line. It stays fixed while the threads run, so no second line can fall due.
    ClockAt at(1800000000);
    uint64_t hits = urllist_action_limit_count();
    StderrCapture cap;
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the values are read after
    // the joins.
    std::vector<int> matched(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; i++) {
                if (apply(entry, runaway.c_str()).rc != URLLIST_ACTION_RESULT_NOTHING)
                    matched[static_cast<size_t>(t)]++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    std::string log = cap.text();
    EXPECT_EQ(matched, std::vector<int>(4, 0));
    // Four threads with five hits each; a lost update would give fewer than 20.
    EXPECT_EQ(urllist_action_limit_count(), hits + 20);
    // One line for all: the count in it is whichever hit reported.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.rfind("urllist: pcre \"^(?:a+)+b|^a+$\" reached its match limit, taken as no match (", 0), 0u) << log;
}

TEST(UrllistActionRegexp, ThreadsShareOneCompiledRule)
{
    // One entry, compiled once, serves all four threads. Match state kept in the shared rule could
    // let one thread's host show up in another's result, which is why each request has a host of
    // its own, made from the thread and loop numbers.
    Entry entry("R", "^http://([^/]+)/(.*)$ https://$1/secure/$2");
    ASSERT_EQ(entry.data.action, UA_REGREPLACE);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".test";
                Applied got = apply(entry, ("http://" + host + "/p").c_str());
                if (got.text != "https://" + host + "/secure/p")
                    wrong[static_cast<size_t>(t)]++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << t;
}

// ---- header lines -------------------------------------------------------------------------------

TEST(UrllistActionHeader, ArgumentsGiveHeaderLines)
{
    // Text that starts with a digit is a row of counted lines, each a length, an optional space
    // and that many characters; other text is a single line. In "10 X-A: 1 2 3 3 B:2" the length
    // 10 covers "X-A: 1 2 3", so the digits inside aren't taken for a length, and the next 3
    // starts B:2.
    struct Case {
        const char *args;
        std::vector<std::string> lines;  // empty: invalid
    } cases[] = {
        {"5 X-A:1 3 B:2", {"X-A:1", "B:2"}},
        {"X-Forwarded-For: 10.0.0.1", {"X-Forwarded-For: 10.0.0.1"}},
        {"-Cookie: session", {"-Cookie: session"}},
        {"?User-Agent: qx", {"?User-Agent: qx"}},
        {"10 X-A: 1 2 3 3 B:2", {"X-A: 1 2 3", "B:2"}},
        {"5X-A:13B:2", {"X-A:1", "B:2"}},
        {"5 X-A:1  3 B:2", {"X-A:1", "B:2"}},
        {"5 X-A:1 ", {"X-A:1"}},
        {"5 X-A:1\r", {"X-A:1"}},
        {"X-A: 1\r", {"X-A: 1"}},
        {"9 abc", {}},
        {"5 X-A:1 x", {}},
        {"5 X-A:1 -3 abc", {}},
        {"X-A: 1\r\r", {}},
        {"X-A: 1\rX-B: 2", {}},
        {"X-A: 1\nX-B: 2", {}},
        {"6 X-A:\r1", {}},
        {"6 X-A:\n1", {}},
        {"\r", {}},
        {"", {}},
        // An empty line, also once its add or replace mark is stripped, would end the
        // request's header block.
        {"0", {}},
        {"0 ", {}},
        {"1 +", {}},
        {"1 ?", {}},
        {"+", {}},
        {"?", {}},
        {"+\r", {}},
        {"5 X-A:1 0", {}},
        {"5 X-A:1 1 + 3 B:2", {}},
        {"2 +a", {"+a"}},
        {"1 -", {"-"}},
    };
    // One carriage return at the very end is dropped; elsewhere a carriage return or line feed
    // makes the whole argument invalid. So do a length beyond the rest of the text and leftovers
    // that aren't a counted line. A lone minus passes, unlike a lone plus or question mark.
    for (const Case &c : cases) {
        Entry entry("H", c.args);
        if (c.lines.empty()) {
            EXPECT_EQ(entry.data.action, UA_ERROR) << c.args;
            continue;
        }
        ASSERT_EQ(entry.data.action, UA_HEADER) << c.args;
        EXPECT_EQ(header_lines(entry), c.lines) << c.args;
        const HdrData *hdr = static_cast<const HdrData *>(entry.data.action_data);
        EXPECT_EQ(hdr->num, static_cast<int>(c.lines.size())) << c.args;
        EXPECT_EQ(hdr->lines[hdr->num], nullptr) << c.args;
        // The stored size counts the whole argument, lengths and spaces included, less that
        // carriage return. For "5 X-A:1 3 B:2" with 8-byte pointers this is 3 * 8 + 13 + 1 = 38.
        std::string kept = c.args;
        if (!kept.empty() && kept.back() == '\r')
            kept.pop_back();
        EXPECT_EQ(static_cast<size_t>(hdr->size), sizeof(char *) * (c.lines.size() + 1) + kept.size() + 1) << c.args;
    }
}

TEST(UrllistActionHeader, BlockHoldsPointersThenTexts)
{
    Entry entry("H", "5 X-A:1 3 B:2");
    ASSERT_EQ(entry.data.action, UA_HEADER);
    const HdrData *hdr = static_cast<const HdrData *>(entry.data.action_data);
    char **block = urllist_action_header(hdr);
    ASSERT_NE(block, nullptr);
    // The texts start behind three pointers: two lines and the closing null. X-A:1 takes 6 bytes
    // with its terminator, which puts B:2 at offset 6, and its 4 bytes end at 10, within the
    // block.
    char *texts = reinterpret_cast<char *>(block) + 3 * sizeof(char *);
    EXPECT_EQ(block[0], texts);
    EXPECT_EQ(block[1], texts + 6);
    EXPECT_EQ(block[2], nullptr);
    EXPECT_LE(block[1] + 4, reinterpret_cast<char *>(block) + hdr->size);
    free(block);
    EXPECT_EQ(urllist_action_header(nullptr), nullptr);
}

// ---- expiry, names, dump, release -------------------------------------------------------------

TEST(UrllistActionExpiry, ExpiredOnlyAfterTheExpirySecond)
{
    const time_t now = 1000;
    // Widened before the addition, as INT32_MAX + 1000 would overflow an int.
    const time_t late = static_cast<time_t>(INT32_MAX) + 1000;  // after 2038
    // An entry is expired when 0 < ttl < now. A ttl of 0 or below means no expiry, and in the
    // expiry second itself the entry is still live: with now 1000, 999 is expired and 1000 isn't.
    struct Case {
        time_t now;
        time_t ttl;
        int expired;
    } cases[] = {
        {now, 0, 0},
        {now, -1, 0},
        {now, now - 1, 1},
        {now, now, 0},
        {now, now + 1, 0},
        {now, 1, 1},
        {now, (static_cast<time_t>(1) << 32) + 5, 0},  // low 32 bits would read as 5
        {late, late - 1, 1},
        {late, late, 0},
        {late, late + 3600, 0},
        {late, now, 1},
    };
    for (const Case &c : cases) {
        ClockAt clock(c.now);
        URLLIST_ITEM_DATA data{0, UA_DENY, c.ttl, nullptr};
        EXPECT_EQ(urllist_action_expired(&data), c.expired) << "now " << c.now << " ttl " << c.ttl;
    }
    EXPECT_EQ(urllist_action_expired(nullptr), 0);
}

// The same expiry cases applied to entries found through a URL list: URL tree, query and
// regular-expression entries are live only while current_time < ttl, digest, extension and
// keyword entries until 0 < ttl < current_time. The two rules differ in the expiry second.
TEST(UrllistActionExpiry, ListEntriesOfEveryKindHonourTheirRule)
{
    struct Kind {
        const char *name;
        const char *item;
        const char *type;
        const char *url;
        bool live_before_ttl;  // true: tree rule (current_time < ttl)
    } kinds[] = {
        {"url tree", "http://exp.test/a", "U", "http://exp.test/a", true},
        {"query element", "http://exp.test/s?k=v", "U", "http://exp.test/s?x=1&k=v", true},
        {"query entry", "?utm=1", "Q", "http://any.test/p?utm=1", true},
        {"regular expression", "|exp[0-9]+|", "R", "http://h.test/exp42", true},
        {"digest", "6caa44d7efa5a306cef024865f1646498e9329f5", "D", "http://Example.COM/Path", false},
        {"extension", "exe", "E", "http://f.test/a.exe", false},
        {"keyword", "badword", "K", "http://f.test/badword", false},
    };
    for (const Kind &k : kinds) {
        for (const qxtest::EntryExpiryCase &c : qxtest::entry_expiry_cases()) {
            std::string label = std::string(k.name) + ": " + c.name;
            qxtest::ClockGuard clock(c.now);
            URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(urllist_add(list, k.item, k.type, "D", nullptr, c.ttl), 0) << label;
            URLLIST_EXPLODED_URL *eu = urllist_explode(k.url, nullptr, 1);
            ASSERT_NE(eu, nullptr) << label;
            URLLIST_ITEM_DATA *found = nullptr;
            int rc = urllist_lookup_data(list, eu, &found);
            // For the tree kinds the rule is written out: a ttl below 1 means no expiry, and now
            // equal to ttl is already too late. For the others the shared cases carry the answer
            // in expired.
            bool live = k.live_before_ttl ? (c.ttl < 1 || c.now < c.ttl) : c.expired == 0;
            EXPECT_EQ(rc, live ? 0 : 1) << label;
            if (live) {
                ASSERT_NE(found, nullptr) << label;
                EXPECT_EQ(found->ttl, c.ttl) << label;
            }
            urllist_free_urllist_exploded_url(eu);
            urllist_terminate(list);
        }
    }
}

TEST(UrllistActionDump, NamesOfActions)
{
    // The last two rows lie just outside the enum at either end: 12 follows UA_ERROR, and -1 would
    // index in front of a table. UA_ERROR has no name of its own and reads as unknown.
    struct Case {
        UrlAction action;
        const char *name;
    } cases[] = {
        {UA_NONE, "no_action"},       {UA_DENY, "deny"},     {UA_ALLOW, "allow"},
        {UA_CATEGORY, "category"},    {UA_MODQUERY, "modify_query"}, {UA_REPLACE, "search_replace"},
        {UA_REGREPLACE, "regexp_replace"}, {UA_TEXT, "text"}, {UA_HEADER, "header"},
        {UA_LIST, "list"},            {UA_UNKNOWN, "unknown"}, {UA_ERROR, "unknown"},
        {static_cast<UrlAction>(12), "unknown"}, {static_cast<UrlAction>(-1), "unknown"},
    };
    for (const Case &c : cases) {
        URLLIST_ITEM_DATA data{0, c.action, 0, nullptr};
        EXPECT_STREQ(urllist_action_name(&data), c.name) << c.action;
    }
    EXPECT_STREQ(urllist_action_name(nullptr), "unknown");
}

TEST(UrllistActionDump, WritesTheActionAsText)
{
    // The dump is built from the parsed data and not from the original argument: categories come
    // out sorted, a single counted header loses its length, and a list number is printed as a
    // pointer, 12 being 0xc. The decoding letter of Rb isn't written, while the a of Qa is.
    struct Case {
        const char *action;
        const char *args;
        const char *expected;
    } cases[] = {
        {"N", nullptr, "N"},
        {"D", "ignored", "D"},
        {"A", nullptr, "A"},
        {"C", "12,5", "C 5,12"},
        {"Q", "-debug +safe=on x=1", "Q -debug +safe=on x=1"},
        {"Qa", "safe=active", "Qa safe=active"},
        {"S", "a aa", "S a aa"},
        {"S", "x  ", "S x "},
        {"Rb", "a(b+)c X$1Y", "R a(b+)c X$1Y"},
        {"T", "hello world", "T hello world"},
        {"H", "X-A: 1", "H X-A: 1"},
        {"H", "5 X-A:1 3 B:2", "H 5 X-A:1 3 B:2"},
        {"H", "6 X-A: 1", "H X-A: 1"},
        {"L", "12", "L 0xc"},
    };
    for (const Case &c : cases) {
        Entry entry(c.action, c.args);
        ASSERT_NE(entry.data.action, UA_ERROR) << c.action;
        EXPECT_EQ(dump(entry.data), c.expected) << c.action;
    }
    URLLIST_ITEM_DATA unknown{0, UA_UNKNOWN, 0, nullptr};
    URLLIST_ITEM_DATA error{0, UA_ERROR, 0, nullptr};
    URLLIST_ITEM_DATA beyond{0, static_cast<UrlAction>(42), 0, nullptr};
    EXPECT_EQ(dump(unknown), "unknown");
    EXPECT_EQ(dump(error), "unknown");
    // A value beyond the enum gives an empty string, whereas the unknown and error actions are
    // written as a word.
    EXPECT_EQ(dump(beyond), "");
}

TEST(UrllistActionDump, StaysInsideTheBuffer)
{
    // The size includes the terminator. Q and H drop an item that doesn't fit whole: "H 3 abc 3
    // def" has 13 characters, so 14 bytes hold it and 13 bring it down to "H 3 abc". S and T are
    // cut at the character: five bytes leave "S ab".
    struct Case {
        const char *action;
        const char *args;
        size_t size;
        const char *expected;
    } cases[] = {
        {"Q", "a=1 b=2", 8, "Q a=1"},
        {"Q", "a=1 b=2", 10, "Q a=1 b=2"},
        {"Qa", "a=1", 2, ""},
        {"H", "3 abc 3 def", 9, "H 3 abc"},
        {"H", "3 abc 3 def", 13, "H 3 abc"},
        {"H", "3 abc 3 def", 14, "H 3 abc 3 def"},
        {"C", "5,12", 2, "C"},
        {"C", "5,12", 4, "C 5"},
        {"C", "5,12", 1, ""},
        {"S", "abc def", 5, "S ab"},
        {"T", "long text", 3, "T "},
        {"D", nullptr, 1, ""},
    };
    for (const Case &c : cases) {
        Entry entry(c.action, c.args);
        ASSERT_NE(entry.data.action, UA_ERROR) << c.action;
        std::string got = dump(entry.data, c.size);
        EXPECT_EQ(got, c.expected) << c.action << " " << c.size;
        EXPECT_LT(got.size(), c.size);
    }
    Entry deny("D", nullptr);
    // With size 0 there isn't even room for a terminator, so not one byte may be written.
    char untouched = 'Z';
    urllist_action_dump_action(&deny.data, &untouched, 0);
    EXPECT_EQ(untouched, 'Z');
}

TEST(UrllistActionFree, ReleasesEveryKindOnce)
{
    const char *actions[][2] = {
        {"C", "1,2,3"}, {"Q", "-a b=1"}, {"S", "a b"}, {"R", "a b"}, {"T", "text"}, {"H", "2 ab 2 cd"},
        {"D", nullptr}, {"A", nullptr}, {"L", "3"},
    };
    for (const auto &a : actions) {
        URLLIST_ITEM_DATA data{};
        data.action = urllist_action_parse_action(a[0], a[1], &data.action_data);
        ASSERT_NE(data.action, UA_ERROR) << a[0];
        urllist_action_data_free(&data);
        // A list entry holds its number in the pointer itself, so the release has nothing to free
        // and isn't required to leave null.
        if (data.action != UA_LIST) {
            EXPECT_EQ(data.action_data, nullptr) << a[0];
        }
        // A second release finds nothing to free.
        urllist_action_data_free(&data);
    }
    // A kind that normally has data but holds a null pointer, and a null record, must both be
    // accepted.
    URLLIST_ITEM_DATA empty{0, UA_REGREPLACE, 0, nullptr};
    urllist_action_data_free(&empty);
    urllist_action_data_free(nullptr);
}
