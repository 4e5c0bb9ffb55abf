/*
 * Checks a C string library with GoogleTest, mostly through tables of inputs and expected results
 * that a loop runs one by one. Functions that edit text in place get a writable std::string copy
 * of the table's literal. Results that come back as heap memory go through take_tokens, take_text
 * or a unique_ptr with FreeDeleter, so they are compared as C++ values and released with free. The
 * tests build their own data and do not depend on each other's order, but inside the buffer and
 * growing tests each step relies on the state left by the one before.
 */
#include "qxstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Makes unique_ptr release C heap memory with free(). The default deleter would use delete, which
// is undefined for memory that came from malloc.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using heap_text = std::unique_ptr<char, FreeDeleter>;

// Copies a token array into strings and frees the array (the tokens live in the caller's text).
std::vector<std::string> take_tokens(char **tokens)
{
    std::vector<std::string> out;
    // A null pointer ends the array, so tokens itself must not be null: the loop reads the first
    // entry at once. The strings are copied here because the caller's buffer may go away later.
    for (char **t = tokens; *t; t++)
        out.emplace_back(*t);
    free(tokens);
    return out;
}

// Takes ownership of a heap text and returns a copy. Null becomes "<null>", so an unexpected null
// result shows up as a failed comparison, since building a std::string from a null pointer is
// undefined.
std::string take_text(char *text)
{
    // The owner frees the text only after the return value has been built from it.
    heap_text owner(text);
    return text ? std::string(text) : std::string("<null>");
}

using Tokens = std::vector<std::string>;

}  // namespace

// N delimiters give N+1 tokens: ",a," has two commas and yields "", "a", "". For the same reason
// an empty text yields one empty token, not an empty array.
TEST(QxstringExplode, CutsAtEveryDelimiterKeepingEmptyTokens)
{
    struct Case {
        const char *text;
        char delimiter;
        Tokens expected;
    } cases[] = {
        {",a,", ',', {"", "a", ""}},
        {"a,,b", ',', {"a", "", "b"}},
        {"", ',', {""}},
        {"abc", ',', {"abc"}},
        {"a b  c", ' ', {"a", "b", "", "c"}},
        {",", ',', {"", ""}},
    };
    for (const Case &c : cases) {
        // The tokens point into this buffer, so it must be writable and must outlive the
        // take_tokens call below.
        std::string buf = c.text;
        char **tokens = string_explode(buf.data(), c.delimiter);
        // ASSERT rather than EXPECT, because take_tokens would dereference a null array.
        ASSERT_NE(tokens, nullptr) << c.text;
        EXPECT_EQ(take_tokens(tokens), c.expected) << c.text;
    }
    EXPECT_EQ(string_explode(nullptr, ','), nullptr);
}

// The limit is the highest number of tokens, so limit 4 allows three cuts and "a b c d e" ends in
// "d e". Limits of zero or less act like 1, and a limit above the token count changes nothing.
// Blanks after the last cut stay: "a  b" with limit 2 gives "a" and " b".
TEST(QxstringExplode, LimitKeepsTheRestInTheLastToken)
{
    struct Case {
        const char *text;
        int limit;
        Tokens expected;
    } cases[] = {
        {"a b c d e", 4, {"a", "b", "c", "d e"}},
        {"a b c d e", 1, {"a b c d e"}},
        {"a b c d e", 0, {"a b c d e"}},
        {"a b c d e", -3, {"a b c d e"}},
        {"a b c d e", 10, {"a", "b", "c", "d", "e"}},
        {"a  b", 2, {"a", " b"}},
        {"item type  action args more", 4, {"item", "type", "", "action args more"}},
        {"", 3, {""}},
    };
    for (const Case &c : cases) {
        std::string buf = c.text;
        // Starts at a count no row expects, so a call that failed to write it would be noticed.
        int num = -1;
        char **tokens = string_explode_limit(buf.data(), ' ', c.limit, &num);
        ASSERT_NE(tokens, nullptr) << c.text;
        EXPECT_EQ(num, static_cast<int>(c.expected.size())) << c.text << " limit " << c.limit;
        EXPECT_EQ(take_tokens(tokens), c.expected) << c.text << " limit " << c.limit;
    }
    // The count pointer is optional; passing null must still give the tokens.
    std::string buf = "x y";
    EXPECT_EQ(take_tokens(string_explode_limit(buf.data(), ' ', 2, nullptr)), (Tokens{"x", "y"}));
    // The nonzero start value shows that null text resets the count to 0 instead of leaving it
    // alone.
    int num = 7;
    EXPECT_EQ(string_explode_limit(nullptr, ' ', 2, &num), nullptr);
    EXPECT_EQ(num, 0);
}

// Only blanks outside double quotes cut. The quotes and backslashes stay in the token, and a quote
// may open or close in the middle of one: k="v w"x is a single token. Two blanks in a row still
// give an empty token.
TEST(QxstringExplode, QuotesProtectBlanks)
{
    struct Case {
        const char *text;
        Tokens expected;
    } cases[] = {
        {"a \"b c\" d", {"a", "\"b c\"", "d"}},
        {"a  b", {"a", "", "b"}},
        {"\"x\\\" y\" z", {"\"x\\\" y\"", "z"}},  // escaped quote does not close
        {"\"open a b", {"\"open a b"}},          // never closed: runs to the end
        {"k=\"v w\"x y", {"k=\"v w\"x", "y"}},
        {"", {""}},
        {"\\ a", {"\\", "a"}},  // backslash outside quotes is ordinary
    };
    for (const Case &c : cases) {
        std::string buf = c.text;
        char **tokens = string_explode_quotes(buf.data());
        ASSERT_NE(tokens, nullptr) << c.text;
        EXPECT_EQ(take_tokens(tokens), c.expected) << c.text;
    }
    EXPECT_EQ(string_explode_quotes(nullptr), nullptr);
}

// The delimiter also follows the last token, so joining does not exactly undo string_explode. In
// string_nimplode the count is an upper bound: 2 of three tokens gives "a,b,", while 9 stops at
// the null that ends the array.
TEST(QxstringImplode, EveryTokenIsFollowedByTheDelimiter)
{
    const char *xy[] = {"x", "y", nullptr};
    const char *abc[] = {"a", "b", "c", nullptr};
    const char *none[] = {nullptr};
    struct Case {
        const char **tokens;
        const char *delimiter;
        int num;  // -1: string_implode
        const char *expected;
    } cases[] = {
        {xy, ";", -1, "x;y;"},
        {none, ";", -1, ""},
        {abc, ", ", -1, "a, b, c, "},
        {abc, ",", 2, "a,b,"},
        {abc, ",", 0, ""},
        {abc, ",", 9, "a,b,c,"},
        {xy, "", -1, "xy"},
    };
    for (const Case &c : cases) {
        // The parameter type is char **, but these tokens are literals, so the cast holds only as
        // long as the functions just read them.
        char **tokens = const_cast<char **>(c.tokens);
        char *out = c.num < 0 ? string_implode(tokens, c.delimiter)
                              : string_nimplode(tokens, c.delimiter, c.num);
        EXPECT_EQ(take_text(out), c.expected);
    }
    EXPECT_EQ(string_implode(nullptr, ","), nullptr);
    EXPECT_EQ(string_nimplode(nullptr, ",", 1), nullptr);
}

// The bytes 0xC0 and 0xDF must come through unchanged, although Latin-1 has a lower-case form for
// 0xC0. string_tolower returns 0 for null as well, while string_lcase returns the pointer it was
// given.
TEST(QxstringCase, LowerCasesAsciiLettersOnly)
{
    std::string buf = "MiXeD 123 \xC0\xDF Z";
    EXPECT_EQ(string_tolower(buf.data()), 0);
    EXPECT_EQ(buf, "mixed 123 \xC0\xDF z");
    std::string other = "ABC";
    EXPECT_EQ(string_lcase(other.data()), other.data());
    EXPECT_EQ(other, "abc");
    EXPECT_EQ(string_tolower(nullptr), 0);
}

// Letters that come out of an escape are folded too, so "%41%42" becomes "ab". A space turns into
// '+', whether it was written plainly or as %20, so it can't be told from a decoded %2B. An escape
// that is cut short or has a non-hex digit stays as text.
TEST(QxstringCase, LowercaseUrlDecodesAndFoldsCase)
{
    struct Case {
        const char *text;
        const char *expected;
    } cases[] = {
        {"A%20B%2fC%zz", "a+b/c%zz"},
        {"%41%42", "ab"},
        {"Hello World", "hello+world"},
        {"%4", "%4"},
        {"%", "%"},
        {"50%", "50%"},
        {"%2F%2f", "//"},
        {"%C3%89x", "\xC3\x89x"},
        {"%2B", "+"},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string buf = c.text;
        string_lowercase_url(buf.data());
        EXPECT_STREQ(buf.c_str(), c.expected) << c.text;
    }
    // There is no result to compare; the check is that the call returns.
    string_lowercase_url(nullptr);
}

TEST(QxstringCase, ReplaceCharacter)
{
    std::string buf = "a.b.c";
    EXPECT_EQ(string_replace(buf.data(), '.', '/'), buf.data());
    EXPECT_EQ(buf, "a/b/c");
    EXPECT_EQ(string_replace(nullptr, 'a', 'b'), nullptr);
}

// The two sides work differently: string_ltrim returns a pointer further into the same text, while
// string_rtrim shortens the text in place and returns its start.
TEST(QxstringTrim, LeftAndRightWhiteSpace)
{
    struct Case {
        const char *text;
        const char *ltrimmed;
        const char *rtrimmed;
    } cases[] = {
        {" \t\n\v\f\rx y \r\n", "x y \r\n", " \t\n\v\f\rx y"},
        {"   ", "", ""},
        {"", "", ""},
        {"abc", "abc", "abc"},
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // 0xA0 is not a space in the POSIX locale
    };
    for (const Case &c : cases) {
        std::string buf = c.text;
        // The left trim has to come first, because the right trim changes the buffer that both
        // expectations start from.
        EXPECT_STREQ(string_ltrim(buf.data()), c.ltrimmed);
        EXPECT_EQ(buf, c.text);  // ltrim leaves the text alone
        EXPECT_EQ(string_rtrim(buf.data()), buf.data());
        // Compared as a C string, because buf keeps its old size even when a terminator has been
        // written inside it.
        EXPECT_STREQ(buf.c_str(), c.rtrimmed);
    }
    // A literal can't be written to, and the result must be the same pointer moved past the two
    // blanks.
    const char *constant = "  k";
    EXPECT_EQ(string_ltrim(constant), constant + 2);
}

// Octal 101 and hex 41 are both 65, the letter A. An unknown escape such as \q drops its
// backslash. In "\1234" the three digits 123 make 83, the letter S, and the 4 stays as text; in
// "\18" the 8 is no octal digit, so it ends the number.
TEST(QxstringEscapes, UnescapeString)
{
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"\\101\\x41\\q", "AAq"},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        {"a\\\\b", "a\\b"},
        {"\\\"quoted\\\"", "\"quoted\""},
        {"\\777", "\xFF"},      // 511 modulo 256
        {"\\1234", "S4"},       // at most three octal digits
        {"\\18", std::string("\x01" "8")},
        {"\\xAf", "\xAF"},
        {"\\xg1", "\x01"},      // (0x67 & 0x1F) + 9 = 16 -> 16*16 + 1 = 257 -> 1
        {"ab\\", "ab"},         // a final backslash ends the text
        {"ab\\x4", "ab"},       // cut-short \x ends the text
        {"ab\\x", "ab"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string buf = c.text;
        // This is the terminator the function sees. The one std::string adds by itself comes only
        // after the Z.
        buf.push_back('\0');
        buf.push_back('Z');  // a byte after the terminator must never be read into the result
        string_unescape_string(buf.data());
        EXPECT_EQ(std::string(buf.c_str()), c.expected) << c.text;
    }
    string_unescape_string(nullptr);
}

// Growing may move the block, so each successful call's result replaces the old pointer. The
// lengths add up to 6 + 0 + 100000 = 100006.
TEST(QxstringGrow, AppendAndAdd)
{
    char *text = string_add(nullptr, "abc");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "abc");
    text = string_append(text, "defXYZ", 3);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "abcdef");
    text = string_add(text, "");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "abcdef");
    std::string big(100000, 'q');
    text = string_add(text, big.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), 100006u);
    // The null result must not be stored in text, or the block that is still checked and freed
    // below would be lost.
    EXPECT_EQ(string_append(text, nullptr, 5), nullptr);  // refused, text still valid
    EXPECT_EQ(strncmp(text, "abcdefqq", 8), 0);
    free(text);
}

// Matches do not overlap: "aaaa" holds "aa" twice and "aaa" only once. An empty pattern counts as
// 0.
TEST(QxstringSearch, CountOccurrences)
{
    struct Case {
        const char *text;
        const char *pattern;
        int expected;
    } cases[] = {
        {"aaaa", "aa", 2},
        {"aaa", "aa", 1},
        {"abcabc", "bc", 2},
        {"abc", "x", 0},
        {"abc", "", 0},
        {nullptr, "a", 0},
        {"a", nullptr, 0},
        {"", "a", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(string_count_string_occurences(c.text, c.pattern), c.expected)
            << (c.text ? c.text : "null") << " / " << (c.pattern ? c.pattern : "null");
    // The _l form takes the pattern's length, so only "ab" of "abX" is compared.
    EXPECT_EQ(string_count_string_occurences_l("abab", "abX", 2), 2);
    EXPECT_EQ(string_count_string_occurences_l("abab", "ab", 0), 0);
}

// The search goes on after the inserted text and never inside it, so replacing "x" by "xx" in "xx"
// ends at four letters. With no match or an empty pattern the result is still a heap copy of the
// text, which the caller must free.
TEST(QxstringSearch, ReplaceString)
{
    struct Case {
        const char *text;
        const char *pattern;
        const char *replacement;
        const char *global;
        const char *first;
    } cases[] = {
        {"aaa", "aa", "b", "ba", "ba"},
        {"a.b.c", ".", "::", "a::b::c", "a::b.c"},
        {"abcabc", "b", "", "acac", "acabc"},
        {"abc", "x", "y", "abc", "abc"},
        {"abc", "", "y", "abc", "abc"},
        {"", "a", "b", "", ""},
        {"xx", "x", "xx", "xxxx", "xxx"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take_text(string_replace_string_global(c.text, c.pattern, c.replacement)), c.global)
            << c.text << " " << c.pattern;
        EXPECT_EQ(take_text(string_replace_string(c.text, c.pattern, c.replacement)), c.first)
            << c.text << " " << c.pattern;
    }
    const char *nulls[][3] = {{nullptr, "a", "b"}, {"a", nullptr, "b"}, {"a", "a", nullptr}};
    for (const auto &n : nulls) {
        EXPECT_EQ(string_replace_string_global(n[0], n[1], n[2]), nullptr);
        EXPECT_EQ(string_replace_string(n[0], n[1], n[2]), nullptr);
    }
}

// The size counts the terminator: with 10, nine characters fit unchanged, while ten are cut to six
// plus three dots plus the terminator. With 4, "abcd" keeps no characters of its own.
TEST(QxstringSearch, TruncateWithDots)
{
    struct Case {
        const char *text;
        int shortsize;
        const char *expected;
    } cases[] = {
        {"123456789", 10, "123456789"},
        {"1234567890", 10, "123456..."},
        {"12345678901234", 10, "123456..."},
        {"abc", 4, "abc"},
        {"abcd", 4, "..."},
        {"abcd", 1, "..."},  // below the minimum counts as 4
        {"", 4, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take_text(string_truncate_withdots(c.text, c.shortsize)), c.expected)
            << c.text << " " << c.shortsize;
    EXPECT_EQ(string_truncate_withdots(nullptr, 10), nullptr);
}

// Quotes without a backslash are dropped and escaped ones are kept, so x\""y" becomes x"y. Unlike
// string_unescape_string, an unknown escape such as \q and a lone final backslash stay as they
// are.
TEST(QxstringExtract, FromQuotes)
{
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"\"hello world\"", "hello world"},
        {"a\\\"b", "a\"b"},
        {"\\'\\\\", "'\\"},
        {"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
        {"\\q", "\\q"},
        {"\\", "\\"},
        {"x\\\"\"y\"", "x\"y"},
        {"\"\"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take_text(string_extract_from_quotes(c.text.c_str())), c.expected) << c.text;
    EXPECT_EQ(string_extract_from_quotes(nullptr), nullptr);
}

// Leading blanks are skipped, reading stops at the first character that is no digit, and text
// without digits gives 0 rather than null. Values too large stop at the type's maximum. A minus
// sign wraps in the unsigned forms, so -42 reads as 2^64 - 42.
TEST(QxstringExtract, Numbers)
{
    struct Case {
        const char *text;
        uint64_t unsigned_value;
        int64_t signed_value;
    } cases[] = {
        {"123", 123, 123},
        {"  42abc", 42, 42},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-42", static_cast<uint64_t>(-42), -42},
        {"+7", 7, 7},
        {"18446744073709551615", UINT64_MAX, INT64_MAX},
        {"99999999999999999999", UINT64_MAX, INT64_MAX},
    };
    for (const Case &c : cases) {
        std::unique_ptr<uint64_t, FreeDeleter> u(string_extract_number(c.text));
        std::unique_ptr<uint64_t, FreeDeleter> l(string_extract_long_number(c.text));
        std::unique_ptr<int64_t, FreeDeleter> s(string_extract_number_signed(c.text));
        ASSERT_TRUE(u && l && s) << c.text;
        EXPECT_EQ(*u, c.unsigned_value) << c.text;
        EXPECT_EQ(*l, c.unsigned_value) << c.text;
        EXPECT_EQ(*s, c.signed_value) << c.text;
    }
    EXPECT_EQ(string_extract_number(nullptr), nullptr);
    EXPECT_EQ(string_extract_number_signed(nullptr), nullptr);
}

// The first part lands in the highest byte: 192 is C0 and 168 is A8, hence 0xC0A80102. Exactly
// four parts from 0 to 255 are needed.
TEST(QxstringExtract, IpAddress)
{
    struct Case {
        const char *text;
        bool valid;
        uint32_t expected;
    } cases[] = {
        {"192.168.1.2", true, 0xC0A80102},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"7x.0.0.1", true, 0x07000001},  // decimal prefix
        {"1..2.3", true, 0x01000203},    // empty part reads 0
        {"10.0.0.256", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"-1.0.0.0", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        std::string buf = c.text;
        std::unique_ptr<uint32_t, FreeDeleter> ip(string_extract_ip(buf.data()));
        EXPECT_EQ(ip != nullptr, c.valid) << c.text;
        if (ip && c.valid) {
            EXPECT_EQ(*ip, c.expected) << c.text;
        }
        // This holds for refused addresses as well, so callers can't reuse the text after a
        // failure.
        EXPECT_EQ(buf.find('.'), std::string::npos) << "dots are cut in place: " << c.text;
    }
    EXPECT_EQ(string_extract_ip(nullptr), nullptr);
}

// Bytes are read as Latin-1, not UTF-8. The apostrophe, 0x9F and 0xFF have no replacement here and
// pass through.
TEST(QxstringEncode, HtmlEntities)
{
    struct Case {
        const char *text;
        const char *expected;
    } cases[] = {
        {"a<b", "a&lt;b"},
        {"\"&'<>", "&quot;&amp;'&lt;&gt;"},
        {"\xA0\xA9\xC0\xDF\xF7\xFE\xFF", "&nbsp;&copy;&Agrave;&szlig;&divide;&thorn;\xFF"},
        {"\xAD\xD7\xDE\xF0\x9F", "&shy;&times;&THORN;&eth;\x9F"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take_text(string_html_entities(c.text)), c.expected) << c.text;
    EXPECT_EQ(string_html_entities(nullptr), nullptr);

    // Every Latin-1 byte from 0xA0 to 0xFE has its own named reference.
    std::set<std::string> names;
    for (int b = 0xA0; b <= 0xFE; b++) {
        char in[2] = {static_cast<char>(b), '\0'};
        std::string out = take_text(string_html_entities(in));
        // Has to stop the test on failure, since front() and back() are undefined on an empty
        // string.
        ASSERT_GE(out.size(), 4u) << b;
        EXPECT_EQ(out.front(), '&') << b;
        EXPECT_EQ(out.back(), ';') << b;
        names.insert(out);
    }
    // 0xFE - 0xA0 + 1 = 95; two bytes sharing a name would make the set smaller.
    EXPECT_EQ(names.size(), 95u);
}

// Inside single quotes the shell treats nothing as special, so only the quote itself needs work:
// it closes the string, adds \' and opens a new one. Empty text still gives '' and so remains an
// argument, whereas null gives an empty result without quotes.
TEST(QxstringEncode, EscapeShellArg)
{
    struct Case {
        const char *text;
        const char *expected;
    } cases[] = {
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"a b", "'a b'"},
        {nullptr, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take_text(string_escapeshellarg(c.text)), c.expected);

    // What the shell receives is exactly the original text.
    const char *nasty[] = {"a'b", "$(echo x)`echo y`;|&\"\\ *", "''", "end'"};
    for (const char *text : nasty) {
        // printf %s adds no newline, so the output can be compared byte for byte with the text.
        std::string cmd = "printf %s " + take_text(string_escapeshellarg(text));
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string got;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            got.append(buf, n);
        pclose(p);
        EXPECT_EQ(got, text);
    }
}

// Two digits make a byte, and a missing last digit counts as 0: "abc" gives AB C0. Each digit is
// stored as it is read, so "0g" has already written 00 when it fails, while "g0" writes nothing.
// After a result of 1 the buffer may therefore be partly filled.
TEST(QxstringEncode, HexToBin)
{
    struct Case {
        const char *hex;
        size_t size;
        int result;
        std::vector<unsigned char> bytes;  // the buffer afterwards (starts as EE EE EE EE)
    } cases[] = {
        {"abc", 4, 0, {0xAB, 0xC0, 0xEE, 0xEE}},
        {"0g", 4, 1, {0x00, 0xEE, 0xEE, 0xEE}},
        {"g0", 4, 1, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"", 4, 0, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"AbCdEf01", 2, 0, {0xAB, 0xCD, 0xEE, 0xEE}},
        {"abcdzz", 2, 0, {0xAB, 0xCD, 0xEE, 0xEE}},  // stops after size bytes
        {"0102 3", 4, 1, {0x01, 0x02, 0xEE, 0xEE}},
        {"abcd", 0, 1, {0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case &c : cases) {
        // No row decodes to EE, so bytes the call did not touch are visible.
        unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(string_hex_to_bin(c.hex, buf, c.size), c.result) << c.hex;
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), c.bytes) << c.hex;
    }
    unsigned char buf[1];
    EXPECT_EQ(string_hex_to_bin(nullptr, buf, 1), 1);
    EXPECT_EQ(string_hex_to_bin("ab", nullptr, 1), 1);
}

TEST(QxstringEncode, SecurityKeyUsesTheWholeAlphabet)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    std::set<char> seen;
    std::set<std::string> keys;
    for (int i = 0; i < 300; i++) {
        std::string key = take_text(string_security_key());
        ASSERT_EQ(key.size(), 20u);
        for (char ch : key) {
            ASSERT_NE(alphabet.find(ch), std::string::npos) << key;
            seen.insert(ch);
        }
        keys.insert(key);
    }
    // A repeated key would leave fewer than 300 entries in the set.
    EXPECT_EQ(keys.size(), 300u);
    // 6000 draws: the chance that one of 62 characters never shows is far below 1e-30.
    EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(QxstringBuffer, StrAddAppendsAndGrows)
{
    STRING *s = str_new();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, 0);
    EXPECT_EQ(s->allocated, 1000);
    EXPECT_STREQ(s->data, "");

    EXPECT_EQ(str_add(s, "%s=%d\n", "key", 5), -1);  // -1 means appended
    EXPECT_STREQ(s->data, "key=5\n");
    EXPECT_EQ(s->length, 6);

    EXPECT_EQ(str_add(s, "%s", "100% %s %n"), -1);  // outside text as an argument
    EXPECT_STREQ(s->data, "key=5\n100% %s %n");

    std::string big(1500, 'x');
    // The length is 16 here: 6 from the first line plus 10 from the second text. The 1500 letters
    // don't fit into 1000, so the room grows by the added length plus 3000, to 5500.
    int before = s->length;
    EXPECT_EQ(str_add(s, "%s", big.c_str()), -1);
    EXPECT_EQ(s->allocated, 1000 + 1500 + 3000);
    EXPECT_EQ(s->length, before + 1500);
    EXPECT_EQ(strlen(s->data), static_cast<size_t>(s->length));

    // Exactly filling the room (length + n + 1 == allocated) does not grow.
    int room = s->allocated - s->length - 1;
    // A width with an empty argument prints exactly room blanks: 5500 - 1516 - 1 = 3983, which
    // brings the length to 5499 with the last byte left for the terminator. The single "y" after
    // it then forces the next growth, to 8501.
    EXPECT_EQ(str_add(s, "%*s", room, ""), -1);
    EXPECT_EQ(s->allocated, 5500);
    EXPECT_EQ(s->length, 5499);
    EXPECT_EQ(str_add(s, "y"), -1);
    EXPECT_EQ(s->allocated, 5500 + 1 + 3000);
    EXPECT_EQ(s->data[s->length - 1], 'y');

    EXPECT_EQ(str_add(nullptr, "x"), 0);
    str_free(s);
    str_free(nullptr);
}

TEST(QxstringBuffer, StringPrintfFitsEveryLength)
{
    EXPECT_EQ(string_printf("%s=%d", "key", 5), "key=5");
    EXPECT_EQ(string_printf("%s", ""), "");
    EXPECT_EQ(string_printf("%s", "100% %s %n"), "100% %s %n");
    // Around the first pass's room and well past it; embedded NULs come through as written.
    for (size_t n : {254u, 255u, 256u, 257u, 5000u}) {
        std::string want(n, 'x');
        EXPECT_EQ(string_printf("%s", want.c_str()), want) << n;
    }
    // The expected string needs its explicit length 3, because building it from the literal alone
    // would stop at the embedded NUL.
    EXPECT_EQ(string_printf("a%cb", 0), std::string("a\0b", 3));
}
