/*
 * Runs a C-style URL string library through tables of cases: splitting a URL into parts, editing
 * it, handling query parameters, percent-encoding and base64. The splitter returns pointers into
 * the caller's string, so the helpers turn pointer pairs and offset arrays into strings and
 * vectors that compare by value. Heap results are held in an owning pointer that frees them, while
 * functions that write into a caller's buffer are tried at and just below the size they need,
 * often with a guard byte behind it. Where one operation has several forms, the same table usually
 * drives them all, so that they must agree.
 */
#include "urlstr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The strings owned here are released with free(), so the default deleter of unique_ptr, which
// uses delete, would not match.
struct FreeText {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

const char *NONE = "<none>";

// A part as text, or NONE when it is absent.
std::string part(const char *start, const char *end)
{
    // Only a null start means absent; equal start and end pointers give an empty string instead.
    if (start == nullptr)
        return NONE;
    // Building a string up to a null end would be undefined, so a marker is returned that shows up
    // in the failed comparison.
    if (end == nullptr)
        return "<no end>";
    return std::string(start, end);
}

// Widens the values to int so that the result compares directly with positions(). The range is
// read straight from the pointer, so count must lie between 0 and the number of entries filled in.
std::vector<int> offsets(const uint16_t *array, int count)
{
    return std::vector<int>(array, array + count);
}

// Positions of every `ch` in text[from, to).
std::vector<int> positions(const std::string &text, char ch, size_t from, size_t to)
{
    // The indices count from the start of text, not from `from`, because the offsets they are
    // compared with also count from the start of the URL.
    std::vector<int> out;
    for (size_t i = from; i < to; i++) {
        if (text[i] == ch)
            out.push_back(static_cast<int>(i));
    }
    return out;
}

}  // namespace

TEST(UrlstrParts, WellFormedUrls)
{
    // NONE in a column expects a null start pointer and "" expects a part that is present but
    // empty. The last three numbers are the expected counts of recorded dots, slashes and
    // ampersands.
    struct Case {
        const char *url;
        std::string scheme, user, pass, host, port, path, file, params;
        int dots, slashes, amps;
    } cases[] = {
        // Every part; the dot of the user name is counted, then dropped at the "@".
        {"http://us.er:pw@www.example.com:8080/dir1/dir2/file.html?a=1&b=2",
         "http", "us.er", "pw", "www.example.com", "8080", "dir1/dir2", "file.html", "a=1&b=2", 2, 2, 1},
        {"http://h/?q=1", "http", NONE, NONE, "h", NONE, NONE, NONE, "q=1", 0, 0, 0},
        {"http://[::1]:8080/x", "http", NONE, NONE, "[::1]", "8080", NONE, "x", NONE, 0, 0, 0},
        {"http://[fe80::1.2.3.4]/", "http", NONE, NONE, "[fe80::1.2.3.4]", NONE, NONE, NONE, NONE, 3, 0, 0},
        {"http://h?x=1", "http", NONE, NONE, "h?x=1", NONE, NONE, NONE, NONE, 0, 0, 0},  // no "/": no query
        {"http://h", "http", NONE, NONE, "h", NONE, NONE, NONE, NONE, 0, 0, 0},
        {"http://", "http", NONE, NONE, "", NONE, NONE, NONE, NONE, 0, 0, 0},
        {"http://h/", "http", NONE, NONE, "h", NONE, NONE, NONE, NONE, 0, 0, 0},
        {"http://h/a/", "http", NONE, NONE, "h", NONE, "a", NONE, NONE, 0, 1, 0},
        {"http://h/f", "http", NONE, NONE, "h", NONE, NONE, "f", NONE, 0, 0, 0},
        {"http://h/a/b/c/f?", "http", NONE, NONE, "h", NONE, "a/b/c", "f", "", 0, 3, 0},
        {"http://h:/", "http", NONE, NONE, "h", "", NONE, NONE, NONE, 0, 0, 0},
        {"http://h:1:2/", "http", NONE, NONE, "h:1", "2", NONE, NONE, NONE, 0, 0, 0},
        {"http://h.example:80", "http", NONE, NONE, "h.example", "80", NONE, NONE, NONE, 1, 0, 0},
        {"http://h/a?b/c&d&e", "http", NONE, NONE, "h", NONE, NONE, "a", "b/c&d&e", 0, 0, 2},
        {"http://h/a#frag?x", "http", NONE, NONE, "h", NONE, NONE, "a#frag", "x", 0, 0, 0},
        {"http://u@h.com", "http", "u", NONE, "h.com", NONE, NONE, NONE, NONE, 1, 0, 0},
        {"http://u:p:q@h", "http", "u", "p:q", "h", NONE, NONE, NONE, NONE, 0, 0, 0},
        {"http://u:p@h:81/", "http", "u", "p", "h", "81", NONE, NONE, NONE, 0, 0, 0},
        {"HTTPS2://x.y/", "HTTPS2", NONE, NONE, "x.y", NONE, NONE, NONE, NONE, 1, 0, 0},
    };
    for (const Case &c : cases) {
        urlstr_url_parts parts;
        // Eight entries are more than any row needs, the largest expected count being 3, so
        // capacity never cuts a count short here.
        uint16_t dots[8], slashes[8], amps[8];
        // Starting at -1 proves that a count of 0 was written by the call and not left over.
        int ndots = -1, nslashes = -1, namps = -1;
        // This has to be an ASSERT, since the lines below follow the pointers in parts, which
        // starts uninitialised.
        ASSERT_EQ(urlstr_get_all_url_parts(c.url, &parts, dots, 8, &ndots, slashes, 8, &nslashes,
                                           amps, 8, &namps),
                  URLSTR_PARSE_OK)
            << c.url;
        std::string url = c.url;
        // The scheme begins where the URL does, so only its end pointer is needed; the next check
        // shows that this end is the ":" of "://".
        EXPECT_EQ(part(c.url, parts.escheme), c.scheme) << c.url;
        EXPECT_EQ(std::string(parts.escheme, 3), "://") << c.url;
        EXPECT_EQ(part(parts.user, parts.euser), c.user) << c.url;
        EXPECT_EQ(part(parts.pass, parts.epass), c.pass) << c.url;
        EXPECT_EQ(part(parts.hostname, parts.ehostname), c.host) << c.url;
        EXPECT_EQ(part(parts.port, parts.eport), c.port) << c.url;
        EXPECT_EQ(part(parts.path, parts.epath), c.path) << c.url;
        EXPECT_EQ(part(parts.file, parts.efile), c.file) << c.url;
        EXPECT_EQ(part(parts.params, parts.eparams), c.params) << c.url;
        // The end pointer lands on the terminating NUL, one past the last character.
        EXPECT_EQ(parts.eurl, c.url + url.size()) << c.url;
        EXPECT_EQ(ndots, c.dots) << c.url;
        EXPECT_EQ(nslashes, c.slashes) << c.url;
        EXPECT_EQ(namps, c.amps) << c.url;

        // The recorded offsets point at the characters themselves.
        size_t host_at = static_cast<size_t>(parts.hostname - c.url);
        // A null host end has already been reported above by an EXPECT, which lets the test go on,
        // so falling back to the URL's end keeps this subtraction meaningful.
        size_t host_end = static_cast<size_t>((parts.ehostname ? parts.ehostname : parts.eurl) - c.url);
        // Only dots within the host count. In the first row the host starts at 16, so the expected
        // offsets are 19 and 27; the dot at 9 in the user name and the one in "file.html" are left
        // out.
        EXPECT_EQ(offsets(dots, ndots), positions(url, '.', host_at, host_end)) << c.url;
        for (int i = 0; i < nslashes; i++)
            EXPECT_EQ(c.url[slashes[i]], '/') << c.url;
        for (int i = 0; i < namps; i++)
            EXPECT_EQ(c.url[amps[i]], '&') << c.url;

        // The short form gives the same parts.
        urlstr_url_parts plain;
        ASSERT_EQ(urlstr_get_url_parts(c.url, &plain), URLSTR_PARSE_OK);
        // Compares the raw bytes of two structs that both started uninitialised, so it also relies
        // on the parser setting the pointers of absent parts.
        EXPECT_EQ(memcmp(&plain, &parts, sizeof parts), 0) << c.url;
    }
}

TEST(UrlstrParts, MalformedUrls)
{
    // Each entry breaks one rule of the syntax. Only the return code is checked, so nothing here
    // says what parts holds after a failure.
    const char *cases[] = {
        "://h/",                 // starts with "://"
        "ht-tp://h/",            // a hyphen in the scheme
        "http:/h/",              // a single slash
        "http//h/",
        "http",                  // no "://"
        "",
        "http://@h/",            // empty user name
        "http://u:@h/",          // empty password
        "http://:80/",           // empty host before ":"
        "http://u@:80/",         // the same after user information
        "http://h]/",            // "]" without "["
        "http://[[::1]]/",       // "[" inside a literal
        "http://u@v@h/",         // a second "@"
        "http://:p@h/",
    };
    for (const char *url : cases) {
        urlstr_url_parts parts;
        EXPECT_EQ(urlstr_get_url_parts(url, &parts), URLSTR_PARSE_MALFORMED) << '"' << url << '"';
    }
    urlstr_url_parts parts;
    // A null URL or a null result struct is reported with the same code as bad syntax.
    EXPECT_EQ(urlstr_get_url_parts(nullptr, &parts), URLSTR_PARSE_MALFORMED);
    EXPECT_EQ(urlstr_get_url_parts("http://h/", nullptr), URLSTR_PARSE_MALFORMED);
}

TEST(UrlstrParts, OffsetArraysRespectCapacityAndMayBeAbsent)
{
    // The host dots sit at 8, 10, 12 and 14 and the directory slashes at 18, 20, 22 and 24, so
    // both arrays below are too small on purpose. Each must keep the first offsets, and its count
    // must stop at its capacity.
    const char *url = "http://a.b.c.d.e/1/2/3/4/f?x&y&z";
    urlstr_url_parts parts;
    uint16_t dots[2], slashes[3];
    // 77 is a value the parser would not produce for this URL, which has two ampersands, so it
    // reveals any write to the count.
    int ndots = -1, nslashes = -1, namps = 77;
    // The ampersand array is null but its capacity is 5, which shows that the missing array, not a
    // zero capacity, turns the recording off.
    ASSERT_EQ(urlstr_get_all_url_parts(url, &parts, dots, 2, &ndots, slashes, 3, &nslashes, nullptr, 5, &namps),
              URLSTR_PARSE_OK);
    EXPECT_EQ(ndots, 2);
    EXPECT_EQ(offsets(dots, 2), (std::vector<int>{8, 10}));
    EXPECT_EQ(nslashes, 3);
    EXPECT_EQ(offsets(slashes, 3), (std::vector<int>{18, 20, 22}));
    EXPECT_EQ(namps, 77);  // no array: its count is not touched
    // A full offset array does not shorten the parse: the path still holds all four directories.
    EXPECT_EQ(part(parts.path, parts.epath), "1/2/3/4");

    // Counts are reset even when the URL turns out malformed.
    ndots = 5;
    // The "_" in the scheme stops the parse before any host dot is reached, so the 0 checked below
    // can only come from a reset at the start.
    EXPECT_EQ(urlstr_get_all_url_parts("ht_tp://x", &parts, dots, 2, &ndots, nullptr, 0, nullptr, nullptr, 0, nullptr),
              URLSTR_PARSE_MALFORMED);
    EXPECT_EQ(ndots, 0);
}

TEST(UrlstrParts, OffsetsBeyondSixteenBitsAreRefusedNotWrapped)
{
    // Longer than the 65535 a uint16_t can hold. In the first case the dot is at 7 + 70000 =
    // 70007, which would wrap to 4471 and point into the middle of the host.
    const std::string longname(70000, 'a');
    struct Case {
        const char *name;
        std::string url;
        int which;  // 0 dots, 1 slashes, 2 ampersands
    } cases[] = {
        {"host dot", "http://" + longname + ".com/", 0},
        {"path slash", "http://h/" + longname + "/f", 1},
        {"query ampersand", "http://h/f?" + longname + "&b", 2},
    };
    for (const Case &c : cases) {
        urlstr_url_parts parts;
        uint16_t array[4];
        int count = 0;
        // One count can serve all three kinds because only the array chosen by `which` is
        // non-null, and a null array leaves its count alone.
        int rc = urlstr_get_all_url_parts(c.url.c_str(), &parts, c.which == 0 ? array : nullptr, 4, &count,
                                          c.which == 1 ? array : nullptr, 4, &count,
                                          c.which == 2 ? array : nullptr, 4, &count);
        EXPECT_EQ(rc, URLSTR_PARSE_MALFORMED) << c.name;
        // Without offset arrays the long URL parses.
        EXPECT_EQ(urlstr_get_url_parts(c.url.c_str(), &parts), URLSTR_PARSE_OK) << c.name;
    }
    // An offset past 65535 that the full array would not record anyway does not matter.
    std::string url = "http://a.b" + longname + ".c/";
    // The first dot is at 8 and the second at 70010. With room for one entry the array is full
    // before the second dot, so the range limit applies only to offsets that would be stored.
    urlstr_url_parts parts;
    uint16_t dots[1];
    int ndots = 0;
    EXPECT_EQ(urlstr_get_all_url_parts(url.c_str(), &parts, dots, 1, &ndots, nullptr, 0, nullptr, nullptr, 0, nullptr),
              URLSTR_PARSE_OK);
    EXPECT_EQ(ndots, 1);
    EXPECT_EQ(dots[0], 8);
}

TEST(UrlstrEdit, ChangeHostnameAndResource)
{
    // A null expected value means that the call must return null, as it does for a URL that cannot
    // be split.
    struct Case {
        const char *url, *host, *expected;
    } cases[] = {
        {"http://u:p@old.host:80/p?q=1", "new.example", "http://u:p@new.example:80/p?q=1"},
        {"http://old", "new", "http://new"},
        {"https://old/x", "", "https:///x"},
        {"http://[::1]:8/", "h", "http://h:8/"},
        {"http:/bad", "new", nullptr},
    };
    // Only the host is replaced: user information, port, path and query stay as they were. The
    // brackets of an address literal belong to the host and go with it, and an empty new host is
    // accepted.
    for (const Case &c : cases) {
        Text out(urlstr_change_hostname(c.url, c.host));
        if (c.expected == nullptr) {
            EXPECT_EQ(out, nullptr) << c.url;
        } else {
            ASSERT_NE(out, nullptr) << c.url;
            EXPECT_STREQ(out.get(), c.expected);
        }
    }
    // The text is cut at the first "?" and needs no valid URL: "?" alone gives an empty string,
    // not null.
    struct Resource {
        const char *url, *expected;
    } resources[] = {
        {"http://h/p?q=1?x", "http://h/p"},
        {"http://h/p", "http://h/p"},
        {"?", ""},
    };
    for (const Resource &r : resources) {
        Text out(urlstr_get_resource(r.url));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out.get(), r.expected);
    }
}

TEST(UrlstrCgi, FindingParameters)
{
    // A null value means that the parameter is absent, while "" means that it is present with
    // nothing after its name or after its "=".
    struct Case {
        const char *url, *name;
        const char *value;  // null: absent
    } cases[] = {
        {"http://h/p?ab=1&a=2", "a", "2"},     // "ab" only begins with the name
        {"http://h/p?ab=1&a=2", "b", nullptr},
        {"http://h/p?a&a=2", "a", ""},         // the first match wins
        {"http://h/p?x=1&a", "a", ""},
        {"http://h/p?a=1&b=", "b", ""},
        {"http://h/p?a=x=y&b=2", "a", "x=y"},
        {"http://h/p?A=1", "a", nullptr},      // case-sensitive
        {"http://h/p?a%3d=1", "a", nullptr},   // not decoded
        {"http://h/p?a=%41", "a", "%41"},
        {"http://h/p", "a", nullptr},
        {"http://h/p?q=1?a=2", "a", nullptr},  // only after the first "?" and each "&"
        {"http://h?a=1", "a", "1"},            // the first "?" anywhere
    };
    for (const Case &c : cases) {
        std::string where = std::string(c.url) + " " + c.name;
        // Found is 0 and absent is -1, so the result must not be used as a truth value.
        EXPECT_EQ(urlstr_contains_cgi(c.url, c.name), c.value ? 0 : -1) << where;

        // Cleared first so that the ENOENT checked below must come from this call and not from an
        // earlier row.
        errno = 0;
        Text value(urlstr_get_cgi(c.url, c.name));
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr) << where;
            EXPECT_EQ(errno, ENOENT) << where;
        } else {
            ASSERT_NE(value, nullptr) << where;
            EXPECT_STREQ(value.get(), c.value) << where;
        }

        // The longest value in the table has three characters, so a failure here can only mean an
        // absent parameter, never a short buffer.
        char buf[32];
        errno = 0;
        int rc = urlstr_get_cgi_buffer(buf, sizeof buf, c.url, c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(rc, -1) << where;
            EXPECT_EQ(errno, ENOENT) << where;
        } else {
            EXPECT_EQ(rc, 0) << where;
            EXPECT_STREQ(buf, c.value) << where;
        }
    }
}

TEST(UrlstrCgi, BufferMustHoldValueAndNul)
{
    const char *url = "http://h/?key=value";
    // "value" needs five characters and a NUL, so size 6 is the smallest that works and size 5
    // must fail.
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(urlstr_get_cgi_buffer(buf, 6, url, "key"), 0);
    EXPECT_STREQ(buf, "value");
    // Filled again because the successful call has overwritten it; otherwise the final check could
    // not tell whether the failing call wrote anything.
    memset(buf, 'Z', sizeof buf);
    errno = 0;
    EXPECT_EQ(urlstr_get_cgi_buffer(buf, 5, url, "key"), -1);
    // ENOMEM marks a value that does not fit, as opposed to ENOENT for one that is absent.
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(buf[0], 'Z');
}

TEST(UrlstrCgi, AddingParameters)
{
    // A null value adds the bare name, an empty one adds the name and "=". The separator is "?"
    // when the URL has none yet and "&" otherwise, even straight after a trailing "?", which gives
    // "?&n=".
    struct Case {
        const char *url, *name, *value, *expected;
    } cases[] = {
        {"http://h/p", "n", "v", "http://h/p?n=v"},
        {"http://h/p?a=1", "n", nullptr, "http://h/p?a=1&n"},
        {"http://h/p?", "n", "", "http://h/p?&n="},
        {"http://h/p", "a b", "c&d", "http://h/p?a b=c&d"},  // nothing is encoded
    };
    for (const Case &c : cases) {
        Text out(urlstr_add_cgi(c.url, c.name, c.value));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out.get(), c.expected);

        size_t need = strlen(c.expected) + 1;
        // The four spare bytes make buf[need] a valid place for a guard that shows writes past the
        // stated size.
        std::vector<char> buf(need + 4, 'Z');
        EXPECT_EQ(urlstr_add_cgi_buffer(buf.data(), need, c.url, c.name, c.value), 0);
        EXPECT_STREQ(buf.data(), c.expected);
        EXPECT_EQ(buf[need], 'Z');
        std::fill(buf.begin(), buf.end(), 'Z');
        errno = 0;
        EXPECT_EQ(urlstr_add_cgi_buffer(buf.data(), need - 1, c.url, c.name, c.value), -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(buf[0], 'Z');

        // This form extends the URL already in the buffer. The size passed is that of the whole
        // buffer, not of the space left over, which is why need - 1 is refused.
        std::vector<char> own(need + 4, 'Z');
        strcpy(own.data(), c.url);
        errno = 0;
        // The failing call goes first, because a successful one would change the URL that the
        // unchanged check relies on.
        EXPECT_EQ(urlstr_add_cgi_inplace(own.data(), need - 1, c.name, c.value), -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_STREQ(own.data(), c.url);  // unchanged
        EXPECT_EQ(urlstr_add_cgi_inplace(own.data(), need, c.name, c.value), 0);
        EXPECT_STREQ(own.data(), c.expected);
        EXPECT_EQ(own[need], 'Z');
    }
}

TEST(UrlstrEncoding, UrlencodeAndDecode)
{
    // ASCII letters and digits stay, a space becomes "+", and other bytes become "%" with two
    // lowercase hex digits, including "-", ".", "_" and "~".
    struct Encode {
        const char *text, *expected;
    } encodes[] = {
        {"a b/c", "a+b%2fc"},
        {"-._~", "%2d%2e%5f%7e"},
        {"AZaz09", "AZaz09"},
        {"\xe9\x01", "%e9%01"},
        {"", ""},
    };
    for (const Encode &e : encodes) {
        Text out(urlencode(e.text));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out.get(), e.expected);
        // Into a buffer: the whole length always; the text only with room for it and its NUL,
        // and never a byte past the buffer (the guard byte stays).
        const size_t length = strlen(e.expected);
        // With no buffer the call only measures. The result leaves out the NUL, so a caller has to
        // allocate one byte more: "a b/c" gives 7 and needs 8.
        EXPECT_EQ(urlencode_buffer(e.text, nullptr, 0), length);
        // The first size just fits the text and its NUL, the second is one byte short. Both must
        // return the same full length, so a short buffer is recognised by a result that is not
        // below its size.
        for (size_t room : {length + 1, length}) {
            std::string buffer(room + 1, '#');
            EXPECT_EQ(urlencode_buffer(e.text, buffer.data(), room), length);
            // When the text does not fit, the contents of the buffer are left unspecified here;
            // only the length and the guard are checked.
            if (room > length) {
                EXPECT_STREQ(buffer.c_str(), e.expected);
            }
            EXPECT_EQ(buffer[room], '#');
        }
    }
    // Hex digits are accepted in both cases. A "%" without two characters after it is dropped and
    // the rest kept, so "%4" gives "4". For "%zz", 35 * 16 is 0x230, or-ing in 0x23 gives 0x233,
    // and the low byte 0x33 is "3".
    struct Decode {
        const char *text, *expected;
    } decodes[] = {
        {"a+b%2Fc%4", "a b/c4"},
        {"a+b%2fc", "a b/c"},
        {"%41%62", "Ab"},
        {"%", ""},
        {"100%", "100"},
        {"%zz", "3"},     // not rejected: (35 * 16 | 35) & 0xff
        {"%4g", "P"},     // 4 * 16 | ('g' - 87 = 16) = 80
        {"plain", "plain"},
        {"", ""},
    };
    for (const Decode &d : decodes) {
        Text out(qxurldecode(d.text));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out.get(), d.expected) << '"' << d.text << '"';
    }
    EXPECT_EQ(qxurldecode(nullptr), nullptr);

    // Every byte survives encoding then decoding.
    std::string all;
    // Starts at 1 because a zero byte would end the C string handed to the encoder.
    for (int b = 1; b < 256; b++)
        all += static_cast<char>(b);
    Text encoded(urlencode(all.c_str()));
    Text decoded(qxurldecode(encoded.get()));
    EXPECT_EQ(std::string(decoded.get()), all);
}

TEST(UrlstrBase64, EncodeKnownTexts)
{
    // The result counts the characters without the NUL, padding included: the four bytes of "foob"
    // make two groups and so 8.
    struct Case {
        const char *text, *expected;
    } cases[] = {
        {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""},
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case &c : cases) {
        char out[64];
        EXPECT_EQ(base64_encode(c.text, out, sizeof out), static_cast<int>(strlen(c.expected))) << c.text;
        EXPECT_STREQ(out, c.expected);
    }
    // The first byte is zero, so the form with an explicit length is needed; one that stops at a
    // NUL would see nothing. 0xfb also brings up "+", the digit for 62.
    const unsigned char bytes[] = {0x00, 0xff, 0x10, 0xfb};
    char out[16];
    EXPECT_EQ(base64_encode_bin(bytes, sizeof bytes, out, sizeof out), 8);
    EXPECT_STREQ(out, "AP8Q+w==");
}

TEST(UrlstrBase64, EncodeReportsTruncation)
{
    // A group of four is written only if the text stays within size - 2 characters. Size 9 allows
    // 7, so only "Zm9v" fits, although 8 characters and a NUL would fill it exactly; size 5 allows
    // 3, so no group fits.
    struct Case {
        size_t size;
        int result;
        const char *text;
    } cases[] = {
        {10, 8, "Zm9vYmFy"},  // exactly enough: size - 2 characters
        {9, -1, "Zm9v"},      // input left over: reported, the cut text still written
        {6, -1, "Zm9v"},
        {5, -1, ""},
        {1, -1, ""},
    };
    for (const Case &c : cases) {
        std::vector<char> out(c.size + 1, 'Z');
        EXPECT_EQ(base64_encode("foobar", out.data(), c.size), c.result) << c.size;
        // The output ends in a NUL even when -1 is returned, so the cut text can be read as a
        // string.
        EXPECT_STREQ(out.data(), c.text) << c.size;
        EXPECT_EQ(out[c.size], 'Z') << c.size;
    }
    char out[1] = {'Z'};
    EXPECT_EQ(base64_encode("x", out, 0), -1);  // no room even for the NUL: nothing written
    EXPECT_EQ(out[0], 'Z');
    // With nothing to encode, one byte for the NUL is enough; the second spare byte matters only
    // once a group is to be written.
    EXPECT_EQ(base64_encode("", out, 1), 0);
    EXPECT_EQ(out[0], '\0');
}

TEST(UrlstrBase64, Decode)
{
    // Padding decodes to zero bytes that the binary form counts and the text form does not: "YQ=="
    // gives 3 and 1. A group is written only if the buffer exceeds the bytes decoded so far by at
    // least five, so "YWJj" needs size 5 and "Zm9vYmFy" needs 8.
    struct Case {
        const char *text;
        size_t size;
        std::string bin;  // the bytes base64_decode_bin writes
        int text_count;   // what base64_decode counts
    } cases[] = {
        {"YQ==", 16, std::string("a\0\0", 3), 1},
        {"Y Q\n=\r\n=", 16, std::string("a\0\0", 3), 1},   // white space skipped
        {"Zm9vYmFy", 16, "foobar", 6},
        {"Zm-9_v", 16, "foo", 3},                          // "-" and "_" skipped too
        {"Zm9vYg", 16, "foo", 3},                          // a short final group is dropped
        {"YWJj", 5, "abc", 3},
        {"YWJj", 4, "", 0},                                // no room for three bytes and the NUL
        {"Zm9vYmFy", 7, "foo", 3},
        {"Zm9vYmFy", 8, "foobar", 6},
        {"AAAA", 16, std::string("\0\0\0", 3), 0},
        {"", 16, "", 0},
    };
    for (const Case &c : cases) {
        // Filled with 0xaa so that the zero found just after the decoded bytes must have been
        // written by the decoder. It is not part of the returned count.
        std::vector<unsigned char> bin(c.size + 1, 0xaa);
        int n = base64_decode_bin(c.text, bin.data(), c.size);
        ASSERT_EQ(n, static_cast<int>(c.bin.size())) << c.text << " size " << c.size;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(bin.data()), c.bin.size()), c.bin) << c.text;
        EXPECT_EQ(bin[c.bin.size()], 0) << c.text;

        std::vector<char> text(c.size + 1, 'Z');
        EXPECT_EQ(base64_decode(c.text, text.data(), c.size), c.text_count) << c.text;
    }
    // Null input behaves like empty text: the count is 0 and the first byte is still set to zero.
    unsigned char out[4] = {1, 1, 1, 1};
    EXPECT_EQ(base64_decode_bin(nullptr, out, sizeof out), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(base64_decode_bin("YWJj", out, 0), 0);
}

TEST(UrlstrBase64, EveryByteRoundTrips)
{
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<unsigned char>(i);
    // The lengths run 0, 37, 74 up to 222. As 37 leaves 1 when divided by 3, they go through all
    // three remainders and so through all three amounts of padding.
    for (size_t len = 0; len <= all.size(); len += 37) {
        // Allows for the two spare bytes the encoder wants: 37 bytes become 52 characters, and 4 *
        // 13 + 2 is 54.
        std::vector<char> text(4 * (len / 3 + 1) + 2);
        int chars = base64_encode_bin(all.data(), len, text.data(), text.size());
        ASSERT_GE(chars, 0) << len;
        // The length passed leaves out the NUL, which would itself count as a foreign character.
        EXPECT_EQ(base64_isEncoded(text.data(), static_cast<size_t>(chars)), 0);
        std::vector<unsigned char> back(len + 8);
        int n = base64_decode_bin(text.data(), back.data(), back.size());
        // Padding decodes to zero bytes, up to two of them.
        ASSERT_GE(n, static_cast<int>(len));
        // For 37 bytes the 52 characters decode to 39, the last two being zeros from the padding.
        // The caller has to know the true length, so only the first len bytes are compared below.
        ASSERT_LE(n, static_cast<int>(len) + 2);
        EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + static_cast<long>(len)),
                  std::vector<unsigned char>(all.begin(), all.begin() + static_cast<long>(len)));
    }
}

TEST(UrlstrBase64, IsEncoded)
{
    // 0 means that every byte looked at is a base64 digit or "=", 1 that some other byte was
    // found. Size decides how far it looks: "YW!!" with size 2 passes, which also shows that the
    // length need not be a multiple of four. White space fails here although the decoder skips it.
    struct Case {
        const char *buffer;
        size_t size;
        int expected;
    } cases[] = {
        {"YWJj", 4, 0}, {"YQ==", 4, 0}, {"a+/9", 4, 0}, {"YW J", 4, 1}, {"YW\nJ", 4, 1},
        {"Zm-9", 4, 1}, {"YW!!", 2, 0}, {"", 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(base64_isEncoded(c.buffer, c.size), c.expected) << '"' << c.buffer << '"' << c.size;
    // A NUL within the size is rejected as a foreign byte and does not end the scan.
    const char with_nul[] = {'Y', '\0', 'Q'};
    EXPECT_EQ(base64_isEncoded(with_nul, 3), 1);
}

// To cover the very first call, this test has to run in a process of its own; otherwise the base64
// tests above have already called these functions.
TEST(UrlstrBase64, ConcurrentFirstUseThread)
{
    // The decoding table is shared by every thread, from the very first call on.
    std::vector<std::thread> threads;
    // Sized before any thread starts, so no element moves while it is written. Each thread writes
    // its own int; a vector of bool packs its elements into shared bits and would cause a data
    // race.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; t++) {
        // The index is captured by value because the loop goes on changing it, and ok by
        // reference, which holds because the threads are joined before it goes out of scope.
        threads.emplace_back([t, &ok] {
            int good = 1;
            for (int i = 0; i < 200; i++) {
                char text[16];
                unsigned char bytes[16];
                // The comparison runs only if the count is 6, so it never reads bytes that were
                // not decoded. One failed round leaves good at 0 for the rest of the loop.
                good &= base64_decode_bin("Zm9vYmFy", bytes, sizeof bytes) == 6 && memcmp(bytes, "foobar", 6) == 0;
                good &= base64_encode("foobar", text, sizeof text) == 8 && strcmp(text, "Zm9vYmFy") == 0;
                good &= base64_isEncoded("YQ==", 4) == 0;
            }
            ok[t] = good;
        });
    }
    // Joining comes before the results are read, so that the writes are visible here, and before
    // the vector is destroyed, since destroying a joinable thread terminates the program.
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(ok[t], 1) << "thread " << t;
}
