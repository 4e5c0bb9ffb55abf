// URL list: hash texts, nodes, the exploder, adding entries of every kind with their counters,
// lookups with their rendered entry texts, tree invariants, cloning and concurrent use.

#include "urllist.h"
#include "urllist_file.h"
#include "urllist_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qxtest.h"
#include "qxtime.h"

namespace {

using qxtest::ListPtr;

// Ties a cut's lifetime to a scope: unique_ptr runs the deleter once, at scope exit or on reset(),
// and skips it for a null pointer. Tests can therefore hold the result of a failed explode in a
// UrlPtr and compare it with nullptr, with no special case for the release.
struct UrlDeleter {
    void operator()(URLLIST_EXPLODED_URL *url) const { urllist_free_urllist_exploded_url(url); }
};
using UrlPtr = std::unique_ptr<URLLIST_EXPLODED_URL, UrlDeleter>;

// One entry line: (item, type, action, arguments) for urllist_add; without an action the
// arguments are the category text of urllist_add_category_string.
struct Line {
    const char *item;
    const char *type;
    const char *action;
    const char *args;
};

// Hands the list's result code back untouched, so a table can expect a refusal as well as 0. The
// last argument of both calls is an expiry time, and 0 marks an entry that does not expire:
// ExpiredEntriesArePassedOver sets the clock to 1000 and still finds its entry that was added with
// 0.
int add_line(URLLIST *list, const Line &line)
{
    if (line.action == nullptr)
        return urllist_add_category_string(list, line.item, line.type, line.args, 0);
    return urllist_add(list, line.item, line.type, line.action, line.args, 0);
}

// Gives "" for a null record and for actions other than a category, so one string comparison
// covers hits with categories, hits without them and misses. The action has to be tested before
// the cast, because action_data is an untyped pointer that holds other things for other actions,
// such as the plain int in DataAndCategoryVariants.
std::string cats_text(const URLLIST_ITEM_DATA *data)
{
    if (data == nullptr || data->action != UA_CATEGORY)
        return "";
    char buffer[256];
    category_btoa(static_cast<const cat_t *>(data->action_data), buffer, sizeof(buffer));
    return buffer;
}

// The result of one diagnostic lookup. The data pointer is borrowed from the list and is not
// released by the tests that read it, so it must be used while the list still holds the entry. The
// text is a copy of its own and stays valid after the buffer the lookup allocated is freed.
struct Outcome {
    int rc;
    URLLIST_ITEM_DATA *data;
    std::string text;
};

// Each call runs two lookups: the diagnostic one, whose answer is returned, and the plain one,
// which must give the same code and the same record pointer. Tests that seem to check only a
// result code, or that ignore the returned value altogether, still compare the two lookup paths
// through this helper.
Outcome lookup(URLLIST *list, const char *url)
{
    UrlPtr eu(urllist_explode(url, nullptr, 1));
    EXPECT_NE(eu, nullptr) << url;
    // EXPECT_NE above records the failure but lets the function go on, so the null record has to
    // be stopped here. The returned values are those of a miss, with code 1, and the caller's own
    // expectations run on without a record to look up.
    if (!eu)
        return {1, nullptr, ""};
    URLLIST_ITEM_DATA *data = nullptr;
    char *text = nullptr;
    int rc = urllist_lookup_diag(list, eu.get(), &data, &text);
    // The text is copied into the Outcome before free() gives the buffer back, so these two lines
    // cannot be swapped. A null text, as after a miss, turns into "", and free() accepts null as
    // well.
    Outcome out{rc, data, text != nullptr ? text : ""};
    free(text);
    // The plain lookup must agree with the diagnostic one.
    UrlPtr again(urllist_explode(url, nullptr, 1));
    // The second lookup gets a cut of its own, since a lookup can fill caches in the record it was
    // given. The pointer starts as null and must still be null after a miss, so a plain lookup
    // that wrote a record and yet returned 1 would show up in the comparison below.
    URLLIST_ITEM_DATA *plain = nullptr;
    EXPECT_EQ(urllist_lookup_data(list, again.get(), &plain), rc) << url;
    EXPECT_EQ(plain, rc == 0 ? data : nullptr) << url;
    return out;
}

// Walks the token array up to the entry whose item is null and ignores tokens_num, so a wrong
// terminator changes the text. The letters are indexed by the numeric token type: the table has to
// stay in the order of the type values, and a type value above 5 would read past its end.
std::vector<std::string> token_texts(const URLLIST_EXPLODED_URL *eu)
{
    std::vector<std::string> out;
    for (const URLLIST_TOKEN *t = eu->tokens; t->item != nullptr; t++) {
        static const char *const kinds[] = {"S:", "H:", "O:", "P:", "Q:", "N:"};
        out.push_back(std::string(kinds[t->type]) + t->item);
    }
    return out;
}

// Puts one space between the parts and none in front. An empty vector gives "", which the path
// tables use as the expected text of a URL whose segments all cancel out.
std::string join(const std::vector<std::string> &parts)
{
    std::string out;
    for (const std::string &p : parts)
        out += (out.empty() ? "" : " ") + p;
    return out;
}

// What a cut says about its URL, as one text ("none" without a cut).
std::string cut_facts(const URLLIST_EXPLODED_URL *eu)
{
    if (eu == nullptr)
        return "none";
    // A null pointer is shown as "-", which keeps it apart from an empty string: a field that was
    // never set and a field that was set to nothing give different texts.
    auto text = [](const char *p) { return std::string(p != nullptr ? p : "-"); };
    // The host is copied by its length, because what follows it in the record's text need not be a
    // terminator. The IP flag, the root flag and the port are written without separators: a host
    // name with a path on port 80 gives "0080", that is 0, 0 and 80.
    return join(token_texts(eu)) + " |" + std::string(eu->host, static_cast<size_t>(eu->host_length)) + "|" +
           text(eu->asciihost) + "|" + text(eu->userinfo) + "|" + text(eu->fileExtension) + "|" +
           text(eu->topLevelDomain) + "|" + std::to_string(eu->isIP) + std::to_string(eu->isRootURL) +
           std::to_string(eu->num_port) + "|" + std::to_string(eu->tokens_num) + "|" + std::to_string(eu->paths_num) +
           "|" + std::to_string(eu->host_url_length);
}

// ---- hashes, character sets, nodes -------------------------------------------------------------

TEST(UrllistHash, HashTextVectors)
{
    // Fixed vectors tie the hash function to known texts, so a change of the function cannot pass
    // unnoticed: lists hold entries written as hash texts, and those would stop matching. Each
    // vector goes through both directions, from token to text and from text back to the same
    // number.
    struct Case {
        const char *token;
        const char *text;
    } cases[] = {{"*", "5b91f9d796555833"}, {"http", "444dfa716abcd695"}, {"https", "4665a4d453113f0c"}};
    for (const Case &c : cases) {
        myhash_t hash;
        ASSERT_EQ(urllist_hash(c.token, strlen(c.token), &hash), 0);
        // Room for 16 hexadecimal digits and the terminator. BadHashTexts shows the other side of
        // this rule: a buffer of 15 bytes makes the same call return -1.
        char text[17];
        ASSERT_EQ(urllist_hash2str(&hash, text, sizeof(text)), 0);
        EXPECT_STREQ(text, c.text) << c.token;
        // Starts at 1, so that a conversion which returned 0 without writing anything would not be
        // taken for a result.
        myhash_t back{1};
        EXPECT_EQ(urllist_str2hash(c.text, 16, &back), 0);
        EXPECT_EQ(back.city, hash.city);
        // Upper-case digits read the same.
        std::string upper = c.text;
        for (char &ch : upper)
            ch = static_cast<char>(toupper(ch));
        EXPECT_EQ(urllist_str2hash(upper.c_str(), 16, &back), 0);
        EXPECT_EQ(back.city, hash.city);
    }
    // The three constants are written out by hand in a header while the hashes here are computed,
    // and the exploder's scheme tokens are compared with the constants in later tests. This is the
    // place where a constant that no longer fits the hash function shows up first.
    myhash_t star;
    urllist_hash("*", 1, &star);
    EXPECT_EQ(star.city, URLLIST_HASH_STAR);
    urllist_hash("http", 4, &star);
    EXPECT_EQ(star.city, URLLIST_HASH_HTTP);
    urllist_hash("https", 5, &star);
    EXPECT_EQ(star.city, URLLIST_HASH_HTTPS);
}

TEST(UrllistHash, BadHashTexts)
{
    // One row for each way a text can fail: one digit too few, one too many, a letter outside the
    // hexadecimal digits, and no text at all. The variable starts at 42 in each round, so the
    // expected 0 proves that a failed conversion clears the result and does not leave the old
    // value behind.
    struct Case {
        const char *text;
        size_t length;
    } cases[] = {{"5b91f9d79655583", 15}, {"5b91f9d7965558333", 17}, {"5b91f9d79655583g", 16}, {"", 0}};
    for (const Case &c : cases) {
        myhash_t hash{42};
        EXPECT_EQ(urllist_str2hash(c.text, c.length, &hash), -1) << c.text;
        EXPECT_EQ(hash.city, 0) << c.text;
    }
    myhash_t hash{1};
    char small[15];
    EXPECT_EQ(urllist_hash2str(&hash, small, sizeof(small)), -1);
}

TEST(UrllistCharset, FlagsByName)
{
    // The expected flags show how the name is compared: "UTF-8x" gets the same value as "UTF-8",
    // so the beginning of the name counts, while "utf-8" gets the value of ISO-8859-1, so letter
    // case counts too. Code that builds a list from a configured name depends on both.
    struct Case {
        const char *name;
        int flags;
    } cases[] = {{"UTF-8", 1}, {"UTF-8x", 1}, {"utf-8", 3}, {"ISO-8859-1", 3}};
    for (const Case &c : cases) {
        CHARSET *charset = urllist_init_charset(c.name);
        ASSERT_NE(charset, nullptr);
        EXPECT_EQ(charset->flags, c.flags) << c.name;
        EXPECT_STREQ(charset->charset, c.name);
        urllist_free_charset(charset);
    }
    // Null input is part of the contract here: no name gives no character set, and terminating a
    // null list is accepted. ListPtr and error paths can therefore pass null on without testing
    // it.
    EXPECT_EQ(urllist_init_charset(nullptr), nullptr);
    urllist_terminate(nullptr);
}

TEST(UrllistNode, PortRangesAndHashes)
{
    // The port's bounds are read through the list, since the accessors take list and node
    // together. A single number gives equal bounds, "443" becoming 443 to 443, and an empty text
    // gives 0 to 0. The node's text stays as it was written, whatever the bounds are.
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    struct Case {
        const char *text;
        unsigned lower, upper;
    } cases[] = {{"8080-8090", 8080, 8090}, {"443", 443, 443}, {"", 0, 0}, {"0-65535", 0, 65535}};
    for (const Case &c : cases) {
        URLLIST_ITEM *node = urllist_new_urllist_item(list.get(), c.text, UP_PORT, 0);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(urllist_node_port_lower(list.get(), node), c.lower) << c.text;
        EXPECT_EQ(urllist_node_port_upper(list.get(), node), c.upper) << c.text;
        EXPECT_STREQ(urllist_node_text(list.get(), node), c.text);
    }
    // Four ways to get a node's hash. Without flags the text is hashed as written; the
    // case-insensitive flag hashes "foo" for "Foo"; the hash flag reads 16 digits as the hash
    // itself. "zz" is no hash text, so despite that flag it is hashed like an ordinary token and
    // not rejected.
    URLLIST_ITEM *plain = urllist_new_urllist_item(list.get(), "Foo", UP_PATH, 0);
    URLLIST_ITEM *nocase = urllist_new_urllist_item(list.get(), "Foo", UP_PATH, URLLIST_TYPE_NOCASE);
    URLLIST_ITEM *hashed = urllist_new_urllist_item(list.get(), "5b91f9d796555833", UP_HOST, URLLIST_TYPE_HASH);
    URLLIST_ITEM *badhash = urllist_new_urllist_item(list.get(), "zz", UP_HOST, URLLIST_TYPE_HASH);
    myhash_t foo, lower, zz;
    urllist_hash("Foo", 3, &foo);
    urllist_hash("foo", 3, &lower);
    urllist_hash("zz", 2, &zz);
    EXPECT_EQ(plain->hash.city, foo.city);
    EXPECT_EQ(nocase->hash.city, lower.city);
    EXPECT_EQ(nocase->nocase, 1);
    EXPECT_EQ(hashed->hash.city, URLLIST_HASH_STAR);
    EXPECT_EQ(badhash->hash.city, zz.city);
    // This constructor leaves the hash at 0, so such a node cannot be found by its hash. The
    // letter-case rule still applies to the text, which is why FE80 is stored in lower case.
    URLLIST_ITEM *address = urllist_new_urllist_nohashed_item(list.get(), "[FE80::1]", UP_HOST, URLLIST_TYPE_NOCASE);
    EXPECT_EQ(address->hash.city, 0);
    EXPECT_STREQ(urllist_node_text(list.get(), address), "[fe80::1]");
}

// ---- exploder ------------------------------------------------------------------------------------

struct ExplodeCase {
    const char *url;
    int request;  // not_list_url
    int flags;
    const char *tokens;  // "" when the cut fails
    // The port as a number: -1 in the rows whose port token is the full range 0-65535, and 0 where
    // the URL neither writes nor implies a port. The number can exist without a token, as for a
    // list entry that writes port 80 and has no path.
    int num_port;
    int is_root;
    int cat;  // category left in the set: 0 none, 244 or 247
};

// Tokens come out as scheme, host labels from right to left, port, path segments and then the
// query in one piece. A request for host h with path p and query a=1&b gives S:http H:h O:80 P:p
// Q:a=1&b. List trees are walked in the same order, so a changed order here would break matching,
// not just the printed text.
TEST(UrllistExplode, Table)
{
    // The rows for http list entries follow one port rule. Without a path, port 80 gives no port
    // token, so the entry holds for every port of the host; with a path, O:80 is written; another
    // port, such as 8080, is kept in both cases. A request carries its port token even for 80. An
    // entry with a path but no scheme gets the full range 0-65535, and so does one with the
    // all-ports flag.
    const ExplodeCase cases[] = {
        // A request needs a scheme; a list entry gets "*".
        {"www.example.com/a", 1, 0, "", 0, 0, 247},
        {"www.example.com/a", 0, 0, "S:* H:com H:example H:www O:0-65535 P:a", -1, 0, 0},
        // An embedded URL in a path is no scheme separator for an entry.
        {"host.test/redir/http://x.test/", 0, 0, "S:* H:test H:host O:0-65535 P:redir P:http: P:x.test", -1, 0, 0},
        {"host.test?u=http://x", 0, 0, "S:* H:test H:host Q:u=http://x", 0, 0, 0},
        // The http:80 rule.
        {"http://example.com:80", 0, 0, "S:http H:com H:example", 80, 1, 0},
        {"http://example.com:80/a", 0, 0, "S:http H:com H:example O:80 P:a", 80, 0, 0},
        {"http://example.com:80", 1, 0, "S:http H:com H:example O:80", 80, 1, 0},
        {"http://example.com:8080", 0, 0, "S:http H:com H:example O:8080", 8080, 1, 0},
        {"http://example.com/a", 1, 0, "S:http H:com H:example O:80 P:a", 80, 0, 0},
        {"https://example.com/", 1, 0, "S:https H:com H:example O:443", 443, 1, 0},
        {"ftp://example.com/a", 0, 0, "S:ftp H:com H:example O: P:a", 0, 0, 0},
        {"http://example.com/a", 0, URLLIST_TYPE_ALL_PORTS, "S:http H:com H:example O:0-65535 P:a", -1, 0, 0},
        // Labels from the top-level domain down; empty labels and segments dropped.
        {"http://a.b.c./", 1, 0, "S:http H:c H:b H:a O:80", 80, 1, 0},
        {"http://a..b/", 1, 0, "S:http H:b H:a O:80", 80, 1, 0},
        {"http://.../", 1, 0, "", 0, 0, 247},
        {"http:///x", 1, 0, "", 0, 0, 247},
        {"http:///x", 0, 0, "", 0, 0, 247},
        {"http://h/a//b/", 1, 0, "S:http H:h O:80 P:a P:b", 80, 0, 0},
        // Queries.
        {"http://h/?&&", 1, 0, "S:http H:h O:80", 80, 1, 0},
        {"http://h/p?a=1&b", 1, 0, "S:http H:h O:80 P:p Q:a=1&b", 80, 0, 0},
        {"http://h?x=1", 1, 0, "S:http H:h O:80 Q:x=1", 80, 0, 0},
        // Case: only scheme and host without the flag; everything with it.
        {"HTTP://WWW.Ex.COM/Path?Q=A", 1, 0, "S:http H:com H:ex H:www O:80 P:Path Q:Q=A", 80, 0, 0},
        {"HTTP://WWW.Ex.COM/Path?Q=A", 0, URLLIST_TYPE_NOCASE, "S:http H:com H:ex H:www O:80 P:path Q:q=a", 80, 0, 0},
        // Addresses.
        {"http://[::1]:8080/x", 1, 0, "S:http H:::1 O:8080 P:x", 8080, 0, 244},
        {"http://10.1.2.3/", 1, 0, "S:http H:10.1.2.3 O:80", 80, 1, 244},
        {"http://0x0a.1.1.5/", 1, 0, "S:http H:0x0a.1.1.5 O:80", 80, 1, 244},
        {"http://user:pw@h.test:81/", 1, 0, "S:http H:test H:h O:81", 81, 1, 0},
        // The labels as the authority scan notes them: dots and case of user information, port
        // and bracket are not the host's; escapes, long hosts and dotted tails go the long way.
        {"http://U.Ser@A.B.Test/x", 1, 0, "S:http H:test H:b H:a O:80 P:x", 80, 0, 0},
        {"http://A.b@c.D@e.F.g:8.1/", 1, 0, "S:http H:g H:f H:e O:8.1", 8, 1, 0},
        {"http://a.b:8080.x?y.z", 1, 0, "S:http H:b H:a O:8080.x Q:y.z", 8080, 0, 0},
        {"http://a.b[c.d]/", 1, 0, "S:http H:d H:c O:80", 80, 1, 0},
        {"http://a.b:1[c.d]/", 1, 0, "S:http H:b H:a O:1[c.d]", 1, 1, 0},
        {"http://%41.Test/", 1, 0, "S:http H:test H:a O:80", 80, 1, 0},
        {"https://w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v/", 1, 0,
         "S:https H:v H:u H:t H:s H:r H:q H:p H:o H:n H:m H:l H:k H:j H:i H:h H:g H:f H:e H:d H:c H:b H:a H:z H:y H:x "
         "H:w O:443", 443, 1, 0},
        {"HTTPS://A.B", 1, 0, "S:https H:b H:a O:443", 443, 1, 0},
        {"Http://a.B/", 0, 0, "S:http H:b H:a", 0, 1, 0},
        {"Mixed.Case.Test/P", 0, 0, "S:* H:test H:case H:mixed O:0-65535 P:P", -1, 0, 0},
        {"http://10.1.2.3./", 1, 0, "S:http H:10.1.2.3 O:80", 80, 1, 244},
        {"", 1, 0, "", 0, 0, 247},
    };
    for (const ExplodeCase &c : cases) {
        SCOPED_TRACE(c.url);
        // The set starts with 99 in its first slot and a count of 1. A well-formed host name must
        // leave it alone. A malformed URL or an address host must replace its content: the count
        // is still 1 afterwards and the slot holds 247 or 244, so the category is not added behind
        // the 99.
        uint32_t slots[CAT_INCREMENT] = {99};
        cat_t cats{1, CAT_INCREMENT, slots};
        UrlPtr eu(urllist_explode_hash(c.url, &cats, c.request, c.flags));
        // An empty token text marks a row whose cut must fail. It cannot stand for a successful
        // cut, because those carry at least a scheme token. The category check below runs for both
        // kinds of rows, since a failed cut is the one that leaves 247.
        if (c.tokens[0] == '\0') {
            EXPECT_EQ(eu, nullptr);
        } else {
            ASSERT_NE(eu, nullptr);
            EXPECT_EQ(join(token_texts(eu.get())), c.tokens);
            EXPECT_EQ(eu->num_port, c.num_port);
            EXPECT_EQ(eu->isRootURL, c.is_root);
        }
        if (c.cat == 0) {
            EXPECT_EQ(cats.num, 1u);
            EXPECT_EQ(cats.catnums[0], 99u);
        } else {
            ASSERT_EQ(cats.num, 1u);
            EXPECT_EQ(cats.catnums[0], static_cast<uint32_t>(c.cat));
        }
    }
}

// A caller that knows the URL's length gets the cut the text alone gives, as a request and as a
// list entry, with the same category left for a malformed URL; a host that runs to the end of
// the URL ends there in both.
TEST(UrllistExplode, GivenLengthCutsAsTheText)
{
    // Three hundred segments make a text of more than 3000 characters, so the comparison also
    // covers records larger than the short rows need, with and without a query behind the path.
    std::string long_path = "http://long.test";
    for (int i = 0; i < 300; i++)
        long_path += "/segment" + std::to_string(i);
    // No results are written down for these URLs: each is only compared between the two ways of
    // calling. That allows odd rows such as the bracket that is not closed, where the point is
    // that both calls agree. Many rows stop in the host, the port or a bracket, where one scan
    // ends at the given length and the other at the terminator.
    const std::string urls[] = {
        "http://h",
        "h.test:443",
        "http://u@h.test",
        "http://u@h.test:8080",
        "http://[::1",
        "http://[2001:db8::1]:8080",
        "http://[2001:db8::1]",
        "http://a.b.c./x.gz?y=1#z",
        "HTTPS://A.B",
        "http://h/?",
        "ftp://x",
        "http://b\xc3\xbc" "cher.example",
        "http://10.1.2.3",
        "http:///x",
        "www.example.com/a",
        "",
        long_path,
        long_path + "?q=1",
    };
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        for (int request : {1, 0}) {
            for (int flags : {0, URLLIST_TYPE_NOCASE, URLLIST_TYPE_HOST_HASH}) {
                // Both category sets start empty and are carried through the two rounds without a
                // reset. Their counts and numbers must agree after each round, so a category added
                // twice by one variant and once by the other would be noticed.
                uint32_t slots_text[CAT_INCREMENT] = {};
                uint32_t slots_length[CAT_INCREMENT] = {};
                cat_t cats_text{0, CAT_INCREMENT, slots_text};
                cat_t cats_length{0, CAT_INCREMENT, slots_length};
                // Twice each: the second cut of a text may be laid out from the first.
                for (int round = 0; round < 2; round++) {
                    UrlPtr by_text(urllist_explode_charset(url.c_str(), &cats_text, request, flags, nullptr));
                    UrlPtr by_length(
                        urllist_explode_charset_length(url.c_str(), url.size(), &cats_length, request, flags, nullptr));
                    EXPECT_EQ(cut_facts(by_length.get()), cut_facts(by_text.get())) << request << " " << flags;
                    // When just one of the two cuts failed, the texts compared above already
                    // differ, as one of them is "none". This test only keeps the length comparison
                    // away from null pointers.
                    if (by_text != nullptr && by_length != nullptr) {
                        EXPECT_EQ(by_length->length, by_text->length);
                    }
                    ASSERT_EQ(cats_length.num, cats_text.num);
                    for (uint32_t i = 0; i < cats_text.num; i++)
                        EXPECT_EQ(cats_length.catnums[i], cats_text.catnums[i]);
                }
            }
        }
    }
    // The loops above would pass if both calls placed the host's end wrongly in the same way. This
    // check names the expected host outright: neither the user information in front nor the port
    // behind belongs to it, and the port is still read as 8080.
    UrlPtr host_only(urllist_explode("http://u@h.test:8080", nullptr, 1));
    ASSERT_NE(host_only, nullptr);
    EXPECT_EQ(std::string(host_only->host, static_cast<size_t>(host_only->host_length)), "h.test");
    EXPECT_EQ(host_only->num_port, 8080);
}

// Records are cut in reused blocks up to a size and in blocks of their own beyond it: URLs of
// every length, each cut after a record that filled its caches and was freed, come out as a
// fresh cut does (no state left over from the block's last use, no record cut short).
TEST(UrllistExplode, ReusedAndOwnBlocksCutAlike)
{
    // The record is freed when the lambda returns, so its block can be used again by the next cut.
    // Facts therefore have to leave as text; a pointer into the record would be dead by then.
    auto facts = [](const char *url) {
        UrlPtr eu(urllist_explode(url, nullptr, 1));
        return cut_facts(eu.get());
    };
    auto path_of = [](int segments) {
        std::string path;
        for (int i = 0; i < segments; i++)
            path += "/s" + std::to_string(i);
        return path;
    };
    // A request that fills the record's caches: a converted host, a query a lookup parses.
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    ASSERT_EQ(urllist_add(list.get(), "http://q.test/?k=v", "U", "D", nullptr, 0), 0);
    // Each part of this URL sets a field that the compared URLs leave unset or set differently:
    // user information, a converted host, port 81, the extension gz and a query. A leftover would
    // replace a "-" or the 80 in the expected text. The literal is split after \xbc because the
    // following c and e are hexadecimal digits and would be read into the escape.
    const std::string dirty = "http://u@b\xc3\xbc" "cher.example:81/a.gz?k=v&x=1" + path_of(3);
    for (int segments : {0, 1, 8, 20, 30, 40, 60, 120, 400}) {
        const std::string url = "http://h.test" + path_of(segments) + "/f.txt";
        SCOPED_TRACE(segments);
        const std::string fresh = facts(url.c_str());
        std::string want = "S:http H:test H:h O:80";
        for (int i = 0; i < segments; i++)
            want += " P:s" + std::to_string(i);
        // For 0 segments the counts are 5 tokens, namely scheme, two labels, port and f.txt, and 1
        // path segment; each further segment adds one to both. The last number is the length of
        // the URL up to the end of the host, 13 characters for this host, whatever the path is.
        want += " P:f.txt |h.test|-|-|txt|test|0080|" + std::to_string(segments + 5) + "|" +
                std::to_string(segments + 1) + "|13";
        EXPECT_EQ(fresh, want);
        for (int round = 0; round < 3; round++) {
            UrlPtr used(urllist_explode(dirty.c_str(), nullptr, 1));
            ASSERT_NE(used, nullptr);
            ASSERT_NE(used->asciihost, nullptr);
            URLLIST_ITEM_DATA *data = nullptr;
            urllist_lookup_data(list.get(), used.get(), &data);
            // The used record has to be given back before the next cut is made. If it were still
            // held, the next cut could not be laid out in its block, and the loop would compare
            // fresh records with fresh records.
            used.reset();
            EXPECT_EQ(facts(url.c_str()), fresh);
        }
    }
}

// Everything an exploded URL holds, pointers as the place they point to (working copy, caller's
// text, record, other) with the text there.
std::string exploded_facts(const URLLIST_EXPLODED_URL *eu, const char *url, const cat_t &cats)
{
    std::string out = "cats";
    for (uint32_t i = 0; i < cats.num; i++)
        out += " " + std::to_string(cats.catnums[i]);
    if (eu == nullptr)
        return out + " none";
    // The addresses of a record differ from thread to thread, so pointers are later written as
    // offsets from this working copy, from the caller's text or from the record itself. Two
    // records are then equal when each pointer leads to the same place within its own
    // surroundings.
    const char *copy = eu->mangledURL;
    const size_t url_length = strlen(url);
    auto where = [&](const void *at) -> std::string {
        const char *p = static_cast<const char *>(at);
        if (p == nullptr)
            return "null";
        // The upper bound is included because a pointer to the terminator of the copy is a valid
        // place, for instance an empty text at the end. The ranges are tried in turn, and the text
        // is added where it helps to see a difference; for the caller's URL the offset is enough.
        if (p >= copy && p <= copy + eu->length)
            return "copy+" + std::to_string(p - copy) + "'" + p + "'";
        if (p >= url && p <= url + url_length)
            return "url+" + std::to_string(p - url);
        if (p >= reinterpret_cast<const char *>(eu) && p < reinterpret_cast<const char *>(eu + 1))
            return "record+" + std::to_string(p - reinterpret_cast<const char *>(eu)) + "'" + p + "'";
        return std::string("other'") + p + "'";
    };
    // Path and query point into the record's token array, so they are given as an index. A URL
    // without a path or query shows "null", which is different from index 0.
    auto token_index = [&](const URLLIST_TOKEN *t) {
        return t == nullptr ? std::string("null") : std::to_string(t - eu->tokens);
    };
    auto add = [&](const char *name, const std::string &value) { out += std::string(" ") + name + "=" + value; };
    auto num = [](long long value) { return std::to_string(value); };
    add("ip", num(eu->isIP) + num(eu->isPrivateIP) + num(eu->isRootURL) + num(eu->hostHasBrackets));
    add("family", num(eu->ip.family));
    // Takes all bytes of the address field, whichever family is set. Bytes that an IPv4 address
    // does not use are compared too, so they have to be the same in a record laid out from an
    // earlier cut as in a fresh one. The same holds for the whole port text array below.
    add("addr", std::string(reinterpret_cast<const char *>(&eu->ip.addr), sizeof eu->ip.addr));
    add("ext", where(eu->fileExtension));
    add("tld", where(eu->topLevelDomain));
    add("anchor", where(eu->anchor));
    add("scheme", where(eu->scheme) + "#" + num(eu->scheme_hash.city));
    add("userinfo", where(eu->userinfo));
    add("port", num(eu->num_port) + "'" + std::string(eu->portstr, sizeof eu->portstr) + "'");
    // The record is expected to point at the text the caller passed and not at the text of an
    // earlier URL from which the cut was taken over. With "other" here, the record would depend on
    // memory that belongs to a different call.
    add("url", eu->url == url ? "given" : "other");
    add("length", num(eu->length));
    add("host", where(eu->host) + "/" + std::string(eu->host, static_cast<size_t>(eu->host_length)));
    add("host_url_length", num(eu->host_url_length));
    add("counts", num(eu->domains_num) + "/" + num(eu->paths_num) + "/" + num(eu->tokens_num));
    add("path", token_index(eu->path));
    add("query", token_index(eu->query));
    add("ascii", std::string(eu->asciihost != nullptr ? eu->asciihost : "-") + "/" +
                     (eu->mangled_asciihost != nullptr ? eu->mangled_asciihost : "-"));
    // These are the marks of work that lookups do lazily. The facts are collected before the
    // record's first lookup, so a mark taken over from an earlier, already used record makes the
    // text differ from the fresh one.
    add("caches", num(eu->query_parsed) + num(eu->query_hashed) + num(eu->query_nocase_done) +
                      num(eu->nocase_tokens_done) + num(eu->nocase_url_done) + num(eu->digest_done) +
                      num(eu->queryelements) + num(eu->digest[0]));
    add("copy", std::string(copy, static_cast<size_t>(eu->length) + 1));
    // Runs up to and including tokens_num, so the terminating token is part of the text. Its item
    // is null, which the where lambda writes as "null".
    for (int i = 0; i <= eu->tokens_num; i++) {
        const URLLIST_TOKEN &t = eu->tokens[i];
        add("token", num(t.type) + "/" + num(t.case_state) + "/" + num(t.hash.city) + "/" + num(t.nocase_hash.city) +
                         "/" + where(t.item));
    }
    return out;
}

// A web URL with a query is laid out from the cut of an earlier URL with the same text before
// its query: each URL explodes exactly as in a thread that never exploded another (cut, tokens,
// pointers, categories), whether or not an earlier URL applies. Earlier URLs differ in query,
// separator, flags, or in the text before the query by a character, and some can never be kept
// (brackets, converted hosts, long texts, many tokens, list entries, case-folding flags).
TEST(UrllistExplode, UrlsWithQueriesCutAsInAFreshThread)
{
    // The earlier URLs are exploded as requests without flags, whatever this case itself asks for.
    // A case with flags or with request 0 therefore tests that a cut made under other settings is
    // not taken over.
    struct Case {
        std::vector<std::string> before;  // exploded (and looked up) first, in this order
        std::string url;
        int request;
        int flags;
    };
    const std::string deny = "http://deny.test:8081/block";
    const std::string long_path = "http://h.test/" + std::string(600, 'p');
    std::string many = "http://h.test";
    for (int i = 0; i < 30; i++)
        many += "/s" + std::to_string(i);
    const std::string long_query = "?q=" + std::string(3000, 'x');
    // The pairs differ by as little as possible. After /block?dpid=1 was seen, /block?d may share
    // the cut, but /bloc?dpid=1, port 8082 or /block/x?dpid=1 may not, since their text before the
    // query differs. In the bracket rows the first question mark lies inside the host, so the text
    // in front of it is not a whole URL without its query.
    const Case cases[] = {
        {{deny + "?dpid=1&url=a"}, deny + "?dpid=2&userip=10.0.0.1&url=http%3a%2f%2f192%2e0%2e2%2e7%2f", 1, 0},
        {{deny + "?dpid=1"}, deny + "?d", 1, 0},
        {{deny + "?dpid=1"}, deny + "#frag", 1, 0},
        {{deny + "#f"}, deny + "?a=1", 1, 0},
        {{deny + "?dpid=1"}, deny + "?", 1, 0},
        {{deny + "?dpid=1"}, deny + "?&&?", 1, 0},
        {{deny + "?dpid=1"}, deny, 1, 0},
        {{deny + "?dpid=1"}, deny + "/x?dpid=1", 1, 0},
        {{deny + "?dpid=1"}, "http://deny.test:8081/bloc?dpid=1", 1, 0},
        {{deny + "?dpid=1"}, "http://deny.test:8082/block?dpid=1", 1, 0},
        {{deny + "?dpid=1"}, deny + long_query, 1, 0},
        {{deny + long_query}, deny + "?x", 1, 0},
        {{deny + "?dpid=1"}, deny + "?dpid=1", 1, URLLIST_TYPE_HOST_HASH},
        {{deny + "?dpid=1"}, deny + "?dpid=1", 0, 0},
        {{"http://192.0.2.7/a.php?x=1"}, "http://192.0.2.7/a.php?y=2", 1, 0},
        {{"http://10.1.2.3./x?a"}, "http://10.1.2.3./x?b", 1, 0},
        {{"http://[::1]:8080/x?a"}, "http://[::1]:8080/x?b", 1, 0},
        {{"http://[::1?a]/x?a"}, "http://[::1?a]/x?b]", 1, 0},
        {{"http://WWW.Example.COM/Path/File.TXT?Q=1"}, "http://WWW.Example.COM/Path/File.TXT?R=2", 1, 0},
        {{"http://%41.Test/x?a"}, "http://%41.Test/x?b", 1, 0},
        {{"http://%31%30.1.2.3/x?a"}, "http://%31%30.1.2.3/x?b", 1, 0},
        {{"http://b\xc3\xbc" "cher.example/x?a"}, "http://b\xc3\xbc" "cher.example/x?b", 1, 0},
        {{"http://U:pw@h.test:81/p?a"}, "http://U:pw@h.test:81/p?b@x.test/", 1, 0},
        {{"https://h.test:443/p?a"}, "https://h.test:443/p?b", 1, 0},
        {{"http://h.test?x=1"}, "http://h.test?y=1", 1, 0},
        {{"http://h.test?x=1"}, "http://h.test#y", 1, 0},
        {{"http://h.test:8080/p/q.gz?x"}, "http://h.test:8080/p/q.gz?y", 1, URLLIST_TYPE_HOST_HASH},
        {{"http://h.test:8080/p/q.gz?x"}, "http://h.test:8080/p/q.gz?y", 1, URLLIST_TYPE_ALL_PORTS},
        {{"http://h.test:8080/p/q.gz?x"}, "http://h.test:8080/p/q.gz?y", 1, URLLIST_TYPE_NOCASE},
        {{"http://h.test/ab?x"}, "http://h.test/a?x", 1, 0},
        {{"http://h.test/ab?x"}, "http://h.test/abc?x", 1, 0},
        {{"http://h.test/ab?x"}, "http://h.test/aB?x", 1, 0},
        {{long_path + "?x"}, long_path + "?y", 1, 0},
        {{many + "?x"}, many + "?y", 1, 0},
        {{"ftp://h.test/p?x"}, "ftp://h.test/p?y", 1, 0},
        // Kept cuts pushed out by later ones, or kept for their use; texts seen once are not kept.
        {{deny + "?a", "http://a.test/?q", "http://b.test/?q", "http://c.test/?q", "http://d.test/?q"}, deny + "?b", 1, 0},
        {{deny + "?a", deny + "?b", "http://a.test/?q", "http://b.test/?q", "http://c.test/?q", "http://d.test/?q"},
         deny + "?c", 1, 0},
        // The kept cut that applies is not the first: one before it ends where the URL's query
        // starts too, another differs only in its flags.
        {{"http://a.test/x?q", "http://b.test/x?q"}, "http://b.test/x?r", 1, 0},
        {{"http://b.test/x?q", "http://a.test/x?q"}, "http://a.test/x#r", 1, 0},
        {{"http://b.test/x?q", deny + "?q"}, deny + "?r", 1, URLLIST_TYPE_HOST_HASH},
    };
    // A list with a query entry, so that lookups fill the records' caches before they are freed.
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    ASSERT_EQ(urllist_add(list.get(), "http://deny.test:8081/block?dpid=1", "U", "D", nullptr, 0), 0);
    // The order inside matters: the facts are read first, then a lookup fills the record's caches,
    // then the record is freed on return. Reading the facts after the lookup would compare cache
    // states and not cuts. The lookup's answer is not looked at; it is there to leave a used
    // record behind.
    auto explode = [&](const std::string &url, int request, int flags) {
        uint32_t slots[CAT_INCREMENT] = {99};
        cat_t cats{1, CAT_INCREMENT, slots};
        UrlPtr eu(urllist_explode_hash(url.c_str(), &cats, request, flags));
        std::string facts = exploded_facts(eu.get(), url.c_str(), cats);
        if (eu) {
            URLLIST_ITEM_DATA *data = nullptr;
            char *text = nullptr;
            urllist_lookup_diag(list.get(), eu.get(), &data, &text);
            free(text);
        }
        return facts;
    };
    for (const Case &c : cases) {
        // Only the first 80 characters go into the trace, because some of these URLs carry a query
        // of 3000 characters.
        SCOPED_TRACE(c.url.substr(0, 80) + " flags " + std::to_string(c.flags) + " request " + std::to_string(c.request));
        std::string fresh;
        // A new thread has exploded nothing yet, so its result serves as the reference for the
        // case. It is joined before the text is used, which also makes the write to the captured
        // string visible here.
        std::thread([&] { fresh = explode(c.url, c.request, c.flags); }).join();
        std::string after;
        std::string twice;
        std::string third;
        // The earlier URLs and the three cuts under test run in one and the same thread, since
        // what an earlier URL leaves behind is kept for its thread. In a thread of its own, each
        // of these cuts would be a fresh one and the case would prove nothing.
        std::thread([&] {
            // A text before a query is kept once it was seen twice.
            for (const std::string &before : c.before) {
                explode(before, 1, 0);
                explode(before, 1, 0);
            }
            // Three cuts of one URL cover different sources. The first may come from one of the
            // earlier URLs. By the third, the URL's own text before the query has been seen twice,
            // so that one may be laid out from the URL's own earlier cut.
            after = explode(c.url, c.request, c.flags);
            twice = explode(c.url, c.request, c.flags);
            third = explode(c.url, c.request, c.flags);
        }).join();
        EXPECT_EQ(after, fresh);
        EXPECT_EQ(twice, fresh);
        EXPECT_EQ(third, fresh);
    }
}

// The exploder knows the hashes of the schemes and implied ports nearly every URL has, and
// hashes the other tokens from the lengths it cut them with: every token must still carry the
// hash of its own text (a hash text's value in hashed entries), the query none, and the
// terminator must follow the last token.
TEST(UrllistExplode, TokensCarryTheHashesOfTheirTexts)
{
    struct Case {
        const char *url;
        int request;
        int flags;
    };
    const Case cases[] = {
        {"http://h.test/", 1, 0},
        {"HTTP://H.TEST/A", 1, 0},
        {"https://h.test/", 1, 0},
        {"HtTpS://h.test:443/x", 1, 0},
        {"httpx://h.test/", 1, 0},
        {"htt://h.test/", 1, 0},
        {"ftp://h.test/a", 0, 0},
        {"svn+ssh://h.test/a", 1, 0},
        {"http://h.test:8080/a?b=1&c", 1, 0},
        {"h.test/a", 0, 0},
        {"http://h.test/a", 0, URLLIST_TYPE_ALL_PORTS},
        {"http://10.1.2.3/a", 1, 0},
        {"http://[fe80::1]:81/a", 1, 0},
        {"http://a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h/p", 1, 0},
        // Hashed entries: host labels and path segments written as hash texts, or not.
        {"http://a1b2c3d4e5f60718.test/0123456789abcdef/plain", 0, URLLIST_TYPE_HASH},
        {"https://0123456789abcdef/a", 1, URLLIST_TYPE_HOST_HASH},
        {"http://h.test:0123456789abcdef/a", 0, URLLIST_TYPE_HASH},
        {"HTTP://H.Test/Path", 0, URLLIST_TYPE_NOCASE | URLLIST_TYPE_HASH},
    };
    // Recomputes each token's hash from its text with strlen and compares it with what the
    // exploder stored. The lengths used by the exploder are thus checked indirectly: a token
    // hashed with one character too many or too few gives another number, though its text looks
    // right.
    auto check = [](const URLLIST_EXPLODED_URL *eu, int flags) {
        const int hashed = (flags & URLLIST_TYPE_HASH) != 0;
        // The general hash flag covers all tokens, the host flag just the host labels. A URL with
        // the host flag still has its path hashed as ordinary text, even if a segment consists of
        // 16 hexadecimal digits.
        const int host_hashed = hashed || (flags & URLLIST_TYPE_HOST_HASH) != 0;
        int count = 0;
        for (const URLLIST_TOKEN *t = eu->tokens; t->item != nullptr; t++, count++) {
            SCOPED_TRACE(t->item);
            // Stays 0 for a query token, as none of the branches below applies to it. Query
            // matching does not use the token's hash, so a query token with a hash would be an
            // unexpected state.
            myhash_t want{0};
            if (t->type == UP_PROTO && t->item[0] == '*')
                want.city = URLLIST_HASH_STAR;
            else if (t->type == UP_PROTO || t->type == UP_PORT)
                urllist_hash_token(t->item, strlen(t->item), hashed, &want);
            else if (t->type == UP_HOST)
                urllist_hash_token(t->item, strlen(t->item), host_hashed, &want);
            else if (t->type == UP_PATH)
                urllist_hash_token(t->item, strlen(t->item), hashed, &want);
            EXPECT_EQ(t->hash.city, want.city);
            // Right after the cut, the case-insensitive hash is a copy of the plain one, and the
            // case state says whether it may be relied on: unknown until somebody works it out.
            // Path tokens of hashed entries are marked as differing from the start, since a hash
            // text cannot be lower-cased back into the word behind it.
            EXPECT_EQ(t->nocase_hash.city, want.city);
            EXPECT_EQ(t->case_state, t->type == UP_PATH && hashed ? URLLIST_CASE_DIFFERS : URLLIST_CASE_UNKNOWN);
            if (t->type == UP_PROTO) {
                EXPECT_EQ(t->hash.city, eu->scheme_hash.city);
            }
        }
        // The count comes from walking to the null item, so this ties the two ways of finding the
        // end together: the stored number and the terminator. The terminator's type is checked as
        // well, because code may stop on either field.
        EXPECT_EQ(count, eu->tokens_num);
        EXPECT_EQ(eu->tokens[count].type, UP_NULL);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        UrlPtr eu(urllist_explode_hash(c.url, nullptr, c.request, c.flags));
        ASSERT_NE(eu, nullptr);
        check(eu.get(), c.flags);
    }
    // Lengths on both sides of a reused block's size, with tokens that fit the rest of the
    // block, tokens that do not, and blocks of their own.
    for (int segments : {1, 12, 40}) {
        std::string path;
        for (int i = 0; i < segments; i++)
            path += "/S" + std::to_string(i);
        // Raises the URL's length in steps of 3 characters across the size at which a record
        // changes from a reused block to one of its own. Few or many segments change how much
        // space the tokens take, so the same length falls on different sides of the limit.
        for (size_t total = 1650; total <= 2100; total += 3) {
            std::string url = "http://h.test" + path + "/";
            url += std::string(total > url.size() ? total - url.size() : 0, 'x');
            SCOPED_TRACE(url.size());
            UrlPtr eu(urllist_explode(url.c_str(), nullptr, 1));
            ASSERT_NE(eu, nullptr);
            check(eu.get(), 0);
            ASSERT_EQ(eu->paths_num, segments + 1);
            // The padding is the last segment. For one segment, the part in front of it is 13
            // characters up to the path, 3 for /S0 and 1 for the slash, so a URL of 1650
            // characters must end in a segment of 1633. A record that was cut short would lose
            // part of it.
            EXPECT_EQ(eu->path[segments].item, std::string(total - (url.find('/', 7) + path.size() + 1), 'x'));
            EXPECT_EQ(eu->length, static_cast<int>(url.size()));
        }
    }
}

// A written port's number is read as atoi reads its text, the usual digits without a call.
TEST(UrllistExplode, PortNumbersAreReadAsAtoiReadsThem)
{
    // The expected number comes from atoi itself, so its reading rules carry over: "80x" is 80,
    // "0012" is 12, blanks and signs in front are accepted, and "x1" is 0 as it has no leading
    // digits. The texts of nine and ten digits lie on both sides of the length where a simple
    // digit loop stops being enough for an int.
    const char *const ports[] = {"8081", "0", "0012", "80x", "123456789", "1234567890", "2147483647",
                                 "2147483648", "99999999999", "-5", "+7", " 8", "x1"};
    for (const char *port : ports) {
        SCOPED_TRACE(port);
        const std::string url = std::string("http://h.test:") + port + "/a";
        UrlPtr eu(urllist_explode(url.c_str(), nullptr, 1));
        ASSERT_NE(eu, nullptr);
        EXPECT_EQ(eu->num_port, atoi(port));
    }
}

TEST(UrllistExplode, Facts)
{
    // One URL that uses nearly all parts at once. The extension is what follows the last dot of
    // the last segment, in its written case, so file.tar.GZ gives GZ. An address has no top-level
    // domain, and the brackets are reported by a flag and are not part of the host.
    UrlPtr eu(urllist_explode("http://u@[fe80::1]:81/dir/file.tar.GZ?q#frag", nullptr, 1));
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(eu->isIP, 1);
    EXPECT_EQ(eu->isPrivateIP, 1);
    EXPECT_EQ(eu->hostHasBrackets, 1);
    EXPECT_EQ(std::string(eu->host, static_cast<size_t>(eu->host_length)), "fe80::1");
    EXPECT_STREQ(eu->userinfo, "u");
    EXPECT_STREQ(eu->fileExtension, "GZ");
    EXPECT_EQ(eu->topLevelDomain, nullptr);
    EXPECT_EQ(eu->host_url_length, static_cast<int>(strlen("http://u@[fe80::1]:81")));
    EXPECT_EQ(eu->paths_num, 2);
    EXPECT_EQ(eu->domains_num, 1);
    // The offset is the index of the first path token. An address host is one token, so scheme,
    // host and port take the indexes 0 to 2 and the path begins at 3, with dir and the file name
    // making 2 segments. The last call of this test shows the other answer: without a path it
    // returns 1.
    int offset = 0, count = 0;
    EXPECT_EQ(urllist_parent_url_path_offset_number(eu.get(), &offset, &count), 0);
    EXPECT_EQ(offset, 3);
    EXPECT_EQ(count, 2);

    UrlPtr entry(urllist_explode("http://h/s?a=1#top", nullptr, 0));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->anchor, "top");
    EXPECT_STREQ(entry->topLevelDomain, "h");
    // A question mark with nothing behind it adds neither a path nor a query token, so the part up
    // to the end of the host is as long as the record's whole length.
    UrlPtr trailing(urllist_explode("http://h.test?", nullptr, 1));
    ASSERT_NE(trailing, nullptr);
    EXPECT_EQ(trailing->host_url_length, trailing->length);
    EXPECT_EQ(urllist_parent_url_path_offset_number(trailing.get(), &offset, &count), 1);
}

TEST(UrllistExplode, PrivateAddresses)
{
    // The rows sit at the edges of the ranges: 172.16 to 172.31 is private and 172.32 is not, febf
    // still belongs to the link-local block that starts at fe80, and fd12 to the block that starts
    // at fc00. An IPv6 address that maps an IPv4 one is judged by the IPv4 address inside it.
    struct Case {
        const char *text;
        int is_private;
    } cases[] = {{"10.0.0.1", 1},   {"127.1.2.3", 1},   {"169.254.9.9", 1}, {"172.16.0.1", 1},
                 {"172.31.255.255", 1}, {"172.32.0.1", 0}, {"192.168.1.1", 1}, {"8.8.8.8", 0},
                 {"::1", 1},        {"fe80::1", 1},     {"febf::1", 1},     {"fc00::1", 1},
                 {"fd12::1", 1},    {"2001:db8::1", 0}, {"::ffff:10.0.0.1", 1}, {"::ffff:8.8.8.8", 0}};
    for (const Case &c : cases) {
        // The structure is zeroed first, and the family is then taken from the text: a colon
        // appears in IPv6 texts and not in dotted ones. The family has to be set, because the
        // function under test gets nothing else that says which address field is filled.
        qx_ipaddr ip{};
        if (strchr(c.text, ':') != nullptr) {
            ip.family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.text, ip.addr.ip6), 1);
        } else {
            ip.family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.text, &ip.addr.ip), 1);
        }
        EXPECT_EQ(urllist_isPrivateIP(&ip), c.is_private) << c.text;
    }
}

TEST(UrllistExplode, AddressToExplodedUrl)
{
    qx_ipaddr ip{};
    ip.family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::5", ip.addr.ip6);
    UrlPtr eu(urllist_ip_to_exploded_url(&ip, "https"));
    ASSERT_NE(eu, nullptr);
    // A record made from an address differs from one cut from text: the host token keeps its
    // brackets, and there is no port and no path token. Lookups must therefore not expect a port
    // token to be present.
    EXPECT_EQ(join(token_texts(eu.get())), "S:https H:[2001:db8::5]");
    EXPECT_EQ(eu->scheme_hash.city, URLLIST_HASH_HTTPS);
    EXPECT_EQ(eu->hostHasBrackets, 1);
    EXPECT_EQ(eu->isRootURL, 1);
    // Pins the length field for a record that has no text to measure: 5 for the scheme, 13 for the
    // bracketed address and 2 more, 20 in all. The url pointer checked next is null, and code that
    // reads the URL's text has to allow for that.
    EXPECT_EQ(eu->length, static_cast<int>(strlen("https") + strlen("[2001:db8::5]") + 2));
    EXPECT_EQ(eu->url, nullptr);

    // An address entry of the list matches the exploded address.
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    ASSERT_EQ(urllist_add(list.get(), "https://[2001:db8::5]/", "U", "D", nullptr, 0), 0);
    URLLIST_ITEM_DATA *data = nullptr;
    EXPECT_EQ(urllist_lookup_data(list.get(), eu.get(), &data), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->action, UA_DENY);
}

// An exploded address has no URL text: regular expressions have nothing to match and are
// passed over, so the default still answers; a keyword list ends the lookup there.
TEST(UrllistExplode, AddressWithoutTextReachesDefault)
{
    qx_ipaddr ip{};
    ip.family = AF_INET;
    inet_pton(AF_INET, "192.0.2.9", &ip.addr.ip);
    struct Case {
        const char *name;
        std::vector<Line> lines;
        int rc;
    };
    // The default entry is the marker in these rows: answer 9 means the lookup got past the
    // expressions, and code 1 means it ended before reaching the default. The item text "x" of a
    // default entry plays no part in matching.
    const Case cases[] = {
        {"expression, no keyword", {{"a+", "R", "D", nullptr}, {"x", "N", "C", "9"}}, 0},
        {"case-insensitive expression", {{"A+", "Rc", "D", nullptr}, {"x", "N", "C", "9"}}, 0},
        {"keyword", {{"word", "K", "D", nullptr}, {"x", "N", "C", "9"}}, 1},
        {"default only", {{"x", "N", "C", "9"}}, 0},
    };
    for (const Case &c : cases) {
        ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
        for (const Line &line : c.lines)
            ASSERT_EQ(add_line(list.get(), line), 0) << c.name;
        UrlPtr eu(urllist_ip_to_exploded_url(&ip, "http"));
        ASSERT_NE(eu, nullptr);
        URLLIST_ITEM_DATA *data = nullptr;
        EXPECT_EQ(urllist_lookup_data(list.get(), eu.get(), &data), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(cats_text(data), "9") << c.name;
        }
    }
}

// Asks the command line tool for the ASCII form and returns "" when it cannot be started or prints
// nothing. A system without the tool also ends up there: the shell starts, its error message is
// discarded and nothing can be read. The host is placed between single quotes, so it must not
// contain one itself.
std::string idn_command(const char *utf8_host)
{
    std::string command = std::string("idn --quiet --idna-to-ascii '") + utf8_host + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    char buffer[256] = {0};
    std::string out = fgets(buffer, sizeof(buffer), pipe) != nullptr ? buffer : "";
    pclose(pipe);
    // The tool ends its output with a line break, which would make every comparison fail; a
    // carriage return in front of it is taken off too.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(UrllistExplode, InternationalHostNames)
{
    std::string expected = "xn--bcher-kva.example";
    // Cross-check the expectation with the library's own command where it is installed.
    std::string by_command = idn_command("b\xc3\xbc" "cher.example");
    if (!by_command.empty()) {
        EXPECT_EQ(by_command, expected);
    }
    // The same name in two encodings: one byte FC in ISO-8859-1, the two bytes C3 BC in UTF-8.
    // Only the character set passed to the exploder tells them apart, and both must end in the
    // same ASCII labels.
    struct Case {
        const char *charset;
        const char *url;
    } cases[] = {{"ISO-8859-1", "http://b\xfc" "cher.example/x"}, {"UTF-8", "http://b\xc3\xbc" "cher.example/x"}};
    for (const Case &c : cases) {
        CHARSET *charset = urllist_init_charset(c.charset);
        UrlPtr eu(urllist_explode_charset(c.url, nullptr, 0, 0, charset));
        // The character set is released before the record is read. The converted host must
        // therefore live in the record itself, with no pointer back into the character set.
        urllist_free_charset(charset);
        ASSERT_NE(eu, nullptr) << c.charset;
        EXPECT_EQ(join(token_texts(eu.get())), "S:http H:example H:xn--bcher-kva O:80 P:x") << c.charset;
        EXPECT_EQ(std::string(eu->host, static_cast<size_t>(eu->host_length)), expected);
        EXPECT_STREQ(eu->asciihost, expected.c_str());
    }
    // A list with that character set matches the ASCII request.
    ListPtr list(urllist_with_charset_initialize(URLLIST_FLAG_NONE, "ISO-8859-1"));
    // The entry is converted while it is added, with the list's own character set, so the tree
    // holds ASCII labels. The request below is already ASCII and needs no conversion; it has www
    // in front, so the entry must also match as a parent domain.
    ASSERT_EQ(urllist_add(list.get(), "http://b\xfc" "cher.example/", "U", "D", nullptr, 0), 0);
    EXPECT_EQ(lookup(list.get(), "http://www.xn--bcher-kva.example/a").rc, 0);
    // A request host holding UTF-8 is converted without a character set, like the entries of
    // a UTF-8 list, so the entry matches it; an ASCII host is left as written.
    UrlPtr raw(urllist_explode("http://b\xc3\xbc" "cher.example/", nullptr, 1));
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(raw->asciihost, expected.c_str());
    ListPtr utf8(urllist_with_charset_initialize(URLLIST_FLAG_NONE, "UTF-8"));
    ASSERT_EQ(urllist_add(utf8.get(), "http://b\xc3\xbc" "cher.example/", "U", "D", nullptr, 0), 0);
    // The capital letter and the percent-escaped bytes both lead to the entry's spelling. Escapes
    // have to be decoded and letters folded before the conversion; a conversion of the raw text
    // would give other labels.
    EXPECT_EQ(lookup(utf8.get(), "http://B\xc3\x9c" "CHER.example/a").rc, 0);
    EXPECT_EQ(lookup(utf8.get(), "http://b%C3%BCcher.example/a").rc, 0);
    UrlPtr ascii(urllist_explode("http://Plain.Example/", nullptr, 1));
    ASSERT_NE(ascii, nullptr);
    // A null ASCII host means that no conversion took place, although the host was written with
    // capitals. Code that needs the ASCII name has to fall back to the host itself.
    EXPECT_EQ(ascii->asciihost, nullptr);
}

// A request host is read as a browser reads it: percent-escapes decoded (not NUL), UTF-8
// converted to IDNA, one trailing dot dropped before the address test. List entries and hashed
// hosts are taken as written.
TEST(UrllistExplode, RequestHostsAsBrowsersReadThem)
{
    struct Case {
        const char *url;
        int request;
        int flags;
        const char *tokens;
        const char *host;
        int cat;  // 0 none, 244
    };
    // Request and entry rows form pairs. The escaped digits become an address in a request, while
    // in an entry they stay a label with percent signs. One trailing dot is dropped before the
    // address test, so two dots leave a name with the labels 7, 2, 0 and 192. For the name a.test
    // the dot stays in the host text but adds no label.
    const Case cases[] = {
        {"http://b\xc3\xbc" "cher.test/", 1, 0, "S:http H:test H:xn--bcher-kva O:80", "xn--bcher-kva.test", 0},
        {"http://B%C3%BCcher.test/", 1, 0, "S:http H:test H:xn--bcher-kva O:80", "xn--bcher-kva.test", 0},
        {"http://B\xc3\x9c" "CHER.test/", 1, 0, "S:http H:test H:xn--bcher-kva O:80", "xn--bcher-kva.test", 0},
        {"http://bl%6Fcked.test/a", 1, 0, "S:http H:test H:blocked O:80 P:a", "blocked.test", 0},
        {"http://192.0.2.7./", 1, 0, "S:http H:192.0.2.7 O:80", "192.0.2.7", 244},
        {"http://%31%39%32.0.2.7/", 1, 0, "S:http H:192.0.2.7 O:80", "192.0.2.7", 244},
        {"http://0300.0.2.7./", 1, 0, "S:http H:0300.0.2.7 O:80", "0300.0.2.7", 244},
        {"http://0xc0.0.2.7/", 1, 0, "S:http H:0xc0.0.2.7 O:80", "0xc0.0.2.7", 244},
        {"http://a.test./", 1, 0, "S:http H:test H:a O:80", "a.test.", 0},
        {"http://192.0.2.7../", 1, 0, "S:http H:7 H:2 H:0 H:192 O:80", "192.0.2.7..", 0},
        {"http://h%00x.test/", 1, 0, "S:http H:test H:h%00x O:80", "h%00x.test", 0},
        {"http://h%zz.test/", 1, 0, "S:http H:test H:h%zz O:80", "h%zz.test", 0},
        {"http://%31%39%32.0.2.7/", 0, 0, "S:http H:7 H:2 H:0 H:%31%39%32", "%31%39%32.0.2.7", 0},
        {"http://192.0.2.7./a", 0, 0, "S:http H:7 H:2 H:0 H:192 O:80 P:a", "192.0.2.7.", 0},
        {"http://%41.test/", 1, URLLIST_TYPE_HOST_HASH, nullptr, "%41.test", 0},
        // Full-width digits and ideographic full stops: an address once mapped, as in a name.
        {"http://\xef\xbc\x91\xef\xbc\x99\xef\xbc\x98.51.100.9/", 1, 0, "S:http H:198.51.100.9 O:80", "198.51.100.9",
         244},
        {"http://198\xe3\x80\x82" "51\xe3\x80\x82" "100\xe3\x80\x82" "9/a", 1, 0, "S:http H:198.51.100.9 O:80 P:a",
         "198.51.100.9", 244},
        {"http://%EF%BC%91%EF%BC%99%EF%BC%98.51.100.9/", 1, 0, "S:http H:198.51.100.9 O:80", "198.51.100.9", 244},
        {"http://\xef\xbc\x91\xef\xbc\x90.0.0.1/", 1, 0, "S:http H:10.0.0.1 O:80", "10.0.0.1", 244},
        {"http://\xef\xbd\x82locked.test/", 1, 0, "S:http H:test H:blocked O:80", "blocked.test", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        uint32_t slots[CAT_INCREMENT] = {99};
        cat_t cats{1, CAT_INCREMENT, slots};
        UrlPtr eu(urllist_explode_hash(c.url, &cats, c.request, c.flags));
        ASSERT_NE(eu, nullptr);
        // The row with hashed hosts gives no token text, because its point is the host, which must
        // stay undecoded. The other fields are still compared for it.
        if (c.tokens != nullptr) {
            EXPECT_EQ(join(token_texts(eu.get())), c.tokens);
        }
        EXPECT_EQ(std::string(eu->host, static_cast<size_t>(eu->host_length)), c.host);
        EXPECT_EQ(eu->isIP, c.cat == 244 ? 1 : 0);
        EXPECT_EQ(cats.catnums[0], c.cat == 0 ? 99u : static_cast<uint32_t>(c.cat));
    }
}

// An address host is read as inet_aton reads it, whichever way the exploder parses it: the
// plain dotted form and its edges, short, octal and hexadecimal forms, and near misses (a
// trailing dot has its own rule, above).
TEST(UrllistExplode, IPv4HostsAreReadAsInetAtonReadsThem)
{
    const char *hosts[] = {"192.0.2.7",  "0.0.0.0",   "255.255.255.255", "256.0.0.1", "1.2.3.256", "1.2.3",
                           "1.2",        "16909060",  "010.0.0.1",       "01.2.3.4",  "1.2.3.09",  "0x7f.0.0.1",
                           "1.2.3.4.5",  "1..2.3",    "1.2.3.4x",        ".1.2.3",    "1234.0.0.1", "1.2.3.4a",
                           "99.100.101.102", "9.99.199.249"};
    for (const char *host : hosts) {
        SCOPED_TRACE(host);
        struct in_addr want;
        const bool is_ip = inet_aton(host, &want) != 0;
        const std::string url = std::string("http://") + host + "/";
        UrlPtr eu(urllist_explode(url.c_str(), nullptr, 1));
        // A host that is no address is still a valid host, so the cut must succeed for all of
        // them. Only the IP flag and, for addresses, the stored value differ. Both values compared
        // below are in network byte order.
        ASSERT_NE(eu, nullptr);
        EXPECT_EQ(eu->isIP, is_ip ? 1 : 0);
        if (is_ip) {
            EXPECT_EQ(eu->ip.family, AF_INET);
            EXPECT_EQ(eu->ip.addr.ip, want.s_addr);
        }
    }
}

// IPv6 addresses that carry IPv4 in every network: mapped (dotted or hex) and the deprecated
// compatible form; loopback, the unspecified address and translation prefixes do not.
TEST(UrllistExplode, IPv6CarryingIPv4)
{
    // The dotted and the hexadecimal spelling are the same bytes: c000:237 is c0, 00, 02 and 37,
    // that is 192, 0, 2 and 55. The rows with null include some that look close: loopback has the
    // shape of the compatible form, and fffe is one digit away from the mapped prefix.
    struct Case {
        const char *text;
        const char *ipv4;  // null: none
    } cases[] = {{"::ffff:192.0.2.55", "192.0.2.55"}, {"::ffff:c000:237", "192.0.2.55"},
                 {"::192.0.2.55", "192.0.2.55"},     {"::ffff:10.0.0.1", "10.0.0.1"},
                 {"::1", nullptr},                    {"::", nullptr},
                 {"::0.1.2.3", nullptr},              {"64:ff9b::c000:237", nullptr},
                 {"::fffe:c000:237", nullptr},        {"2001:db8::c000:237", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        qx_ipaddr ip{};
        ip.family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, c.text, ip.addr.ip6), 1);
        qx_ipaddr v4{};
        ASSERT_EQ(urllist_ipv6_embedded_ipv4(&ip, &v4), c.ipv4 != nullptr ? 1 : 0);
        if (c.ipv4 != nullptr) {
            char text[INET_ADDRSTRLEN];
            EXPECT_EQ(v4.family, AF_INET);
            EXPECT_STREQ(inet_ntop(AF_INET, &v4.addr.ip, text, sizeof(text)), c.ipv4);
        }
    }
    // An address that is IPv4 already is answered with 0, and the output pointer may be null in
    // that case because nothing is written.
    qx_ipaddr v4{};
    v4.family = AF_INET;
    EXPECT_EQ(urllist_ipv6_embedded_ipv4(&v4, nullptr), 0);
}

// ---- adding and looking up ---------------------------------------------------------------------------

struct LookupCase {
    const char *name;
    std::vector<Line> lines;
    int flags;
    const char *url;
    int rc;
    UrlAction action;
    const char *cats;
    const char *text;  // expected rendered text, or null to skip
};

TEST(UrllistLookup, Table)
{
    // The expected texts show how an entry is rendered, which is not the way it was typed: an
    // extension loses its dot, an expression stands between slashes, a query name without value
    // gets a "=", case-insensitive entries appear in lower case and the default shows as "*".
    // Users of the diagnostic text see these forms.
    const LookupCase cases[] = {
        {"host entry matches subdomain", {{"example.com", "U", "C", "10"}}, 0, "http://www.example.com/x", 0,
         UA_CATEGORY, "10", "example.com"},
        {"host entry is no suffix match", {{"example.com", "U", "C", "10"}}, 0, "http://example.com.evil.net/", 1,
         UA_NONE, "", nullptr},
        {"host entry needs a label boundary", {{"example.com", "U", "C", "10"}}, 0, "http://notexample.com/", 1,
         UA_NONE, "", nullptr},
        {"untyped host is a keyword", {{"example.com", nullptr, nullptr, "10"}}, 0, "http://notexample.com/", 0,
         UA_CATEGORY, "10", "example.com"},
        {"wildcard label matches the host", {{"*.ads.test", "U", "D", nullptr}}, 0, "http://ads.test/", 0, UA_DENY,
         "", "*.ads.test"},
        {"wildcard label matches below", {{"*.ads.test", "U", "D", nullptr}}, 0, "http://a.b.ads.test/", 0, UA_DENY,
         "", "*.ads.test"},
        {"address range", {{"http://10.1.1.1-10.1.1.20/", "U", "C", "7"}}, 0, "http://10.1.1.5/x", 0, UA_CATEGORY,
         "7", "http://10.1.1.1-10.1.1.20"},
        {"address outside the range", {{"http://10.1.1.1-10.1.1.20/", "U", "C", "7"}}, 0, "http://10.1.1.21/", 1,
         UA_NONE, "", nullptr},
        {"address in hexadecimal", {{"http://10.1.1.1-10.1.1.20/", "U", "C", "7"}}, 0, "http://0x0a.1.1.5/", 0,
         UA_CATEGORY, "7", nullptr},
        {"range is per scheme", {{"http://10.1.1.1-10.1.1.20/", "U", "C", "7"}}, 0, "https://10.1.1.5/", 1, UA_NONE,
         "", nullptr},
        {"range without scheme", {{"10.0.0.0-10.0.0.255", "U", "D", nullptr}}, 0, "ftp://10.0.0.9/a", 0, UA_DENY,
         "", "10.0.0.0-10.0.0.255"},
        // Address lists of more schemes than are found by their hash alone: each scheme finds
        // its own list, the one past those too, and an unlisted scheme none.
        {"sixth scheme's address list",
         {{"http://10.3.0.1/", "U", "C", "1"}, {"https://10.3.0.1/", "U", "C", "2"}, {"ftp://10.3.0.1/", "U", "C", "3"},
          {"s4://10.3.0.1/", "U", "C", "4"}, {"s5://10.3.0.1/", "U", "C", "5"}, {"s6://10.3.0.1/", "U", "C", "6"}},
         0, "s6://10.3.0.1/", 0, UA_CATEGORY, "6", "s6://10.3.0.1"},
        {"second scheme's address list among six",
         {{"http://10.3.0.1/", "U", "C", "1"}, {"https://10.3.0.1/", "U", "C", "2"}, {"ftp://10.3.0.1/", "U", "C", "3"},
          {"s4://10.3.0.1/", "U", "C", "4"}, {"s5://10.3.0.1/", "U", "C", "5"}, {"s6://10.3.0.1/", "U", "C", "6"}},
         0, "https://10.3.0.1/a", 0, UA_CATEGORY, "2", "https://10.3.0.1"},
        {"unlisted scheme among six address lists",
         {{"http://10.3.0.1/", "U", "C", "1"}, {"https://10.3.0.1/", "U", "C", "2"}, {"ftp://10.3.0.1/", "U", "C", "3"},
          {"s4://10.3.0.1/", "U", "C", "4"}, {"s5://10.3.0.1/", "U", "C", "5"}, {"s6://10.3.0.1/", "U", "C", "6"}},
         0, "s7://10.3.0.1/", 1, UA_NONE, "", nullptr},
        {"single address with path", {{"http://10.2.2.2/x", "U", "D", nullptr}}, 0, "http://10.2.2.2/x/y", 0,
         UA_DENY, "", "http://10.2.2.2/x"},
        {"single address other path", {{"http://10.2.2.2/x", "U", "D", nullptr}}, 0, "http://10.2.2.2/z", 1, UA_NONE,
         "", nullptr},
        {"range swapped", {{"http://10.1.1.20-10.1.1.1/", "U", "D", nullptr}}, 0, "http://10.1.1.3/", 0, UA_DENY,
         "", nullptr},
        {"extension", {{".exe", nullptr, nullptr, "30"}}, 0, "http://h/dl/setup.EXE", 0, UA_CATEGORY, "30", "exe"},
        {"keyword", {{"poker", nullptr, nullptr, "40"}}, 0, "http://h/Poker", 0, UA_CATEGORY, "40", "poker"},
        {"regular expression", {{"|casino[0-9]+|", nullptr, nullptr, "50"}}, 0, "http://h/casino77", 0, UA_CATEGORY,
         "50", "/casino[0-9]+/"},
        {"regular expression is case-sensitive", {{"|casino[0-9]+|", nullptr, nullptr, "50"}}, 0,
         "http://h/CASINO77", 1, UA_NONE, "", nullptr},
        {"case-insensitive regular expression", {{"|Casino[0-9]+|", "Rc", "D", nullptr}}, 0, "http://h/CASINO77", 0,
         UA_DENY, "", "/casino[0-9]+/"},
        {"digest", {{"6caa44d7efa5a306cef024865f1646498e9329f5", "D", "C", "12"}}, 0, "http://Example.COM/Path", 0,
         UA_CATEGORY, "12", "6caa44d7efa5a306cef024865f1646498e9329f5"},
        {"digest keeps the path case", {{"6caa44d7efa5a306cef024865f1646498e9329f5", "D", "C", "12"}}, 0,
         "http://example.com/path", 1, UA_NONE, "", nullptr},
        {"default", {{"x", "N", "C", "99"}}, 0, "http://unlisted.test/", 0, UA_CATEGORY, "99", "*"},
        {"no default action", {{"x", "N", "C", "99"}}, URLLIST_FLAG_NO_DEF_ACTION, "http://unlisted.test/", 1,
         UA_NONE, "", nullptr},
        {"query element", {{"http://h/search?safe=off", "U", "D", nullptr}}, 0, "http://h/search?q=x&safe=off", 0,
         UA_DENY, "", "http://h/search?safe=off"},
        {"query element other value", {{"http://h/search?safe=off", "U", "D", nullptr}}, 0,
         "http://h/search?safe=on", 1, UA_NONE, "", nullptr},
        {"query name alone", {{"http://h/s?debug", "U", "D", nullptr}}, 0, "http://h/s?debug=anything", 0, UA_DENY,
         "", "http://h/s?debug="},
        {"repeated element needs two", {{"http://h/s?a=1&a=1", "U", "D", nullptr}}, 0, "http://h/s?a=1", 1, UA_NONE,
         "", nullptr},
        {"repeated element given twice", {{"http://h/s?a=1&a=1", "U", "D", nullptr}}, 0, "http://h/s?a=1&b&a=1", 0,
         UA_DENY, "", "http://h/s?a=1&a=1"},
        {"repeated name needs two occurrences", {{"http://h/s?a&a", "U", "D", nullptr}}, 0, "http://h/s?a", 1,
         UA_NONE, "", nullptr},
        {"query entry", {{"?utm=1", "Q", "D", nullptr}}, 0, "http://any.test/p?x&utm=1", 0, UA_DENY, "", "?utm=1"},
        {"case-insensitive query", {{"http://h/s?Key=V", "Uc", "D", nullptr}}, 0, "http://h/s?KEY=v", 0, UA_DENY, "",
         "http://h/s?key=v"},
        {"path entry", {{"/a/b", "P", "D", nullptr}}, 0, "http://x.test/a/b/c", 0, UA_DENY, "", "/a/b"},
        {"path entry needs its first segment", {{"/a/b", "P", "D", nullptr}}, 0, "http://x.test/z/a/b", 1, UA_NONE,
         "", nullptr},
        {"case-insensitive path", {{"example.com/Foo", "Uc", "D", nullptr}}, 0, "http://example.com/FOO/x", 0,
         UA_DENY, "", "example.com/foo"},
        {"case-sensitive path", {{"example.com/Foo", "U", "D", nullptr}}, 0, "http://example.com/FOO/x", 1, UA_NONE,
         "", nullptr},
        {"host with path only on that host", {{"example.com/a", "U", "D", nullptr}}, 0, "http://www.example.com/a",
         1, UA_NONE, "", nullptr},
        {"host with path any port", {{"example.com/a", "U", "D", nullptr}}, 0, "http://example.com:81/a", 0, UA_DENY,
         "", "example.com/a"},
        {"http entry only port 80", {{"http://example.com/a", "U", "D", nullptr}}, 0, "http://example.com:81/a", 1,
         UA_NONE, "", nullptr},
        {"http entry port 80", {{"http://example.com/a", "U", "D", nullptr}}, 0, "http://example.com/a", 0, UA_DENY,
         "", "http://example.com/a"},
        {"port range", {{"http://example.com:8000-8100/a", "U", "D", nullptr}}, 0, "http://example.com:8050/a", 0,
         UA_DENY, "", "http://example.com:8000-8100/a"},
        {"all ports modifier", {{"http://example.com/a", "Upc", "D", nullptr}}, 0, "http://example.com:9/A", 0,
         UA_DENY, "", nullptr},
        {"deepest entry wins",
         {{"example.com", "U", "A", nullptr}, {"example.com/a", "U", "D", nullptr}},
         0,
         "http://example.com/a/b",
         0,
         UA_DENY,
         "",
         "example.com/a"},
        {"shallower entry on another path",
         {{"example.com", "U", "A", nullptr}, {"example.com/a", "U", "D", nullptr}},
         0,
         "http://example.com/b",
         0,
         UA_ALLOW,
         "",
         "example.com"},
        {"later duplicate replaces", {{"example.com", "U", "C", "1"}, {"example.com", "U", "C", "2"}}, 0,
         "http://example.com/", 0, UA_CATEGORY, "2", nullptr},
        {"first keyword stays", {{"poker", "K", "C", "1"}, {"poker", "K", "C", "2"}}, 0, "http://h/poker", 0,
         UA_CATEGORY, "1", nullptr},
        {"later digest wins",
         {{"6caa44d7efa5a306cef024865f1646498e9329f5", "D", "C", "1"},
          {"6caa44d7efa5a306cef024865f1646498e9329f5", "D", "C", "2"}},
         0,
         "http://example.com/Path",
         0,
         UA_CATEGORY,
         "2",
         nullptr},
        {"path tree before URL tree", {{"example.com", "U", "A", nullptr}, {"/x", "P", "D", nullptr}}, 0,
         "http://example.com/x", 0, UA_DENY, "", "/x"},
        {"URL tree before keyword", {{"poker", "K", "D", nullptr}, {"example.com", "U", "A", nullptr}}, 0,
         "http://example.com/poker", 0, UA_ALLOW, "", nullptr},
        {"scheme entry", {{"ftp", "S", "D", nullptr}}, 0, "ftp://a.b/c", 0, UA_DENY, "", nullptr},
        {"scheme entry other scheme", {{"ftp", "S", "D", nullptr}}, 0, "http://a.b/c", 1, UA_NONE, "", nullptr},
        // A wildcard below a case-insensitive path is no alternative for another path.
        {"no match through an unmatched branch", {{"http://h/Foo/*", "Uc", "D", nullptr}}, 0, "http://h/bar/x", 1,
         UA_NONE, "", nullptr},
        {"wildcard below a case-insensitive path", {{"http://h/Foo/*", "Uc", "D", nullptr}}, 0, "http://h/FOO/x", 0,
         UA_DENY, "", "http://h/foo/*"},
        {"wildcard address list", {{"10.9.0.0-10.9.255.255/p", "U", "D", nullptr}}, 0, "https://10.9.1.1/p/q", 0,
         UA_DENY, "", "10.9.0.0-10.9.255.255/p"},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The list is built anew for each row with the row's flags, so entries cannot influence
        // each other and the order within a row is the order of adding. Rows on duplicates depend
        // on that order: a later URL or digest entry replaces the first, a later keyword does not.
        ListPtr list(urllist_initialize(c.flags));
        for (const Line &line : c.lines)
            ASSERT_EQ(add_line(list.get(), line), 0) << line.item;
        Outcome out = lookup(list.get(), c.url);
        EXPECT_EQ(out.rc, c.rc);
        // For an expected miss, the row's action, categories and text are fillers and are not
        // compared. If the lookup did find something, the check of the code above has already
        // failed.
        if (c.rc != 0)
            continue;
        ASSERT_NE(out.data, nullptr);
        EXPECT_EQ(out.data->action, c.action);
        EXPECT_EQ(cats_text(out.data), c.cats);
        if (c.text != nullptr) {
            EXPECT_EQ(out.text, c.text);
        }
    }
}

// A scheme's address list is found by the scheme's hash whether it was made under the hash
// text the hash writes or under another spelling of that text, which only the text finds.
TEST(UrllistLookup, AddressListsByTheSchemeHash)
{
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    myhash_t hash;
    urllist_hash("gopher", 6, &hash);
    // Scheme lists are filed under a text of 16 digits and not under the scheme's name. Searching
    // by hash writes the number as such a text, in lower case, so the test builds the same text
    // and an upper-case twin of it.
    char text[17];
    ASSERT_EQ(urllist_hash2str(&hash, text, sizeof(text)), 0);
    std::string upper = text;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Makes sure the hash text contains at least one letter. With digits alone, the upper-case
    // form would be the same text and the two lists below would be one.
    ASSERT_NE(upper, text);
    EXPECT_EQ(urllist_find_iplist_for_scheme_hash(list.get(), hash.city), nullptr);
    iphead *other = urllist_add_iplist_for_scheme(list.get(), upper.c_str());
    ASSERT_NE(other, nullptr);
    // The upper-case text stands for the same number, yet the list made under it is not found by
    // hash, because the search compares texts. Afterwards a second list is made under the exact
    // text, and the two exist side by side, as the last line of the test confirms.
    EXPECT_EQ(urllist_find_iplist_for_scheme_hash(list.get(), hash.city), nullptr);
    iphead *own = urllist_add_iplist_for_scheme(list.get(), text);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(urllist_find_iplist_for_scheme_hash(list.get(), hash.city), own);
    myhash_t missing;
    urllist_hash("wais", 4, &missing);
    EXPECT_EQ(urllist_find_iplist_for_scheme_hash(list.get(), missing.city), nullptr);
    // Past the lists found by hash alone, the rest are still found.
    std::vector<std::pair<int64_t, iphead *>> made;
    for (int i = 0; i < 6; i++) {
        const std::string scheme = "s" + std::to_string(i);
        myhash_t h;
        urllist_hash(scheme.c_str(), scheme.size(), &h);
        char t[17];
        urllist_hash2str(&h, t, sizeof(t));
        // The head's address is remembered together with the hash, and the check runs after all
        // six were made. A search that finds only the first lists, or an earlier list that moves
        // when later ones are added, would show here.
        made.emplace_back(h.city, urllist_add_iplist_for_scheme(list.get(), t));
    }
    for (const auto &[h, head] : made) {
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(urllist_find_iplist_for_scheme_hash(list.get(), h), head);
    }
    EXPECT_EQ(urllist_find_iplist_for_scheme_hash(list.get(), hash.city), own);
    EXPECT_EQ(urllist_find_iplist_for_scheme(list.get(), upper.c_str()), other);
}

TEST(UrllistLookup, ExpiredEntriesArePassedOver)
{
    // The clock is a process-wide value, so it is saved here and put back at the end; other tests
    // in the same run read it as well.
    time_t saved = current_time.load();
    current_time = 1000;
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    ASSERT_EQ(urllist_add(list.get(), "example.com", "U", "A", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "example.com/a", "U", "D", nullptr, 999), 0);
    ASSERT_EQ(urllist_add(list.get(), "old", "K", "D", nullptr, 999), 0);
    ASSERT_EQ(urllist_add(list.get(), "fresh", "K", "D", nullptr, 1000), 0);
    // The deeper entry expired one second before the clock's 1000, so the lookup must fall back to
    // the entry for the host and not end in a miss. An expired entry counts as not there.
    Outcome out = lookup(list.get(), "http://example.com/a");
    EXPECT_EQ(out.rc, 0);
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.data->action, UA_ALLOW);
    EXPECT_EQ(lookup(list.get(), "http://other.test/old").rc, 1);
    // Keyword entries still match during their expiry second.
    EXPECT_EQ(lookup(list.get(), "http://other.test/fresh").rc, 0);
    current_time = saved;
}

// The plain lookup takes a shortcut through lists whose nodes offer no alternative; the
// diagnostic lookup always walks with its backtracking state. Both must give the entry the
// table names, at host, port and path boundaries, with expired and repeated entries, address
// hosts and the node kinds that send the plain lookup back to the full walk.
TEST(UrllistLookup, PlainLookupsAnswerAsTheFullWalk)
{
    struct Entry {
        const char *item;
        const char *type;
        const char *cats;
        // A point in time that is compared with the clock, not a duration: now - 1 is already past
        // and now + 1 is still ahead. 0 means no expiry.
        time_t ttl;
    };
    struct Probe {
        const char *url;
        const char *cats;  // null: no entry decides
    };
    struct Case {
        const char *name;
        std::vector<Entry> entries;
        std::vector<Probe> probes;
    };
    const time_t now = 5000;
    // Enough hosts below "com" for their sibling tree to be indexed.
    std::vector<std::string> names;
    for (int i = 0; i < 60; i++)
        names.push_back("http://h" + std::to_string(i) + ".com");
    std::vector<Entry> many_hosts;
    // Host 17 gets a category of its own and the others share one, so the probe for it proves that
    // the search ended at exactly that node and not at a neighbour.
    for (int i = 0; i < 60; i++)
        many_hosts.push_back({names[i].c_str(), "U", i == 17 ? "17" : "1", 0});
    // The expiry rows fix the exact second. With the clock at 5000, the URL entry that expires at
    // 5000 is already passed over and its host's entry answers with 4, while the one for 5001
    // still gives 27. Keyword entries differ: they still match in their expiry second, as the test
    // above shows.
    const Case cases[] = {
        {"empty list", {}, {{"http://a.test/", nullptr}, {"http://10.0.0.1/", nullptr}}},
        {"host and port",
         {{"http://deny.test:8081", "U", "1", 0}},
         {{"http://deny.test:8081/block?x=1&y", "1"},
          // The port follows the entry's host, not a host below it.
          {"http://a.deny.test:8081/", nullptr},
          {"http://deny.test:8082/", nullptr},
          {"http://deny.test/", nullptr},
          {"https://deny.test:8081/", nullptr},
          {"http://test:8081/", nullptr},
          {"http://xdeny.test:8081/", nullptr}}},
        {"host without port",
         {{"http://qxbench", "U", "2", 0}},
         {{"http://qxbench/", "2"},
          {"http://qxbench:8080/x", "2"},
          {"http://www.qxbench/", "2"},
          {"http://qxbench.test/", nullptr},
          {"https://qxbench/", nullptr}}},
        {"path boundaries and case",
         {{"http://a.test/p", "U", "3", 0}},
         {{"http://a.test/p", "3"},
          {"http://a.test/p/q?z", "3"},
          {"http://a.test/p2", nullptr},
          {"http://a.test/P", nullptr},
          {"http://a.test/", nullptr},
          {"http://a.test/x/p", nullptr}}},
        {"deepest live entry",
         {{"http://a.test", "U", "4", 0},
          {"http://a.test/x", "U", "5", now - 1},
          {"http://a.test/y", "U", "6", now},
          {"http://a.test/z", "U", "27", now + 1}},
         {{"http://a.test/x", "4"}, {"http://a.test/x/z", "4"}, {"http://a.test/y/z", "4"}, {"http://a.test/z/y", "27"}}},
        {"only entry expired", {{"http://a.test/x", "U", "5", now - 1}}, {{"http://a.test/x", nullptr}}},
        {"later duplicate replaces",
         {{"http://a.test", "U", "7", 0}, {"http://a.test", "U", "8", 0}},
         {{"http://b.a.test/", "8"}}},
        {"duplicate gives its expiry",
         {{"http://a.test", "U", "7", 0}, {"http://a.test", "U", "7", now - 1}},
         {{"http://a.test/", nullptr}}},
        {"host and port siblings",
         {{"http://h.test:8080", "U", "9", 0}, {"http://sub.h.test", "U", "10", 0}},
         {{"http://sub.h.test/", "10"},
          {"http://h.test:8080/", "9"},
          {"http://x.h.test:8080/", nullptr},
          {"http://sub.h.test:8080/", "10"}}},
        {"all ports",
         {{"http://p.test/a", "Up", "11", 0}},
         {{"http://p.test:9/a", "11"}, {"http://p.test/a", "11"}, {"http://p.test:9/b", nullptr}}},
        {"address hosts",
         {{"http://10.0.0.1", "U", "12", 0}, {"http://n.test", "U", "13", 0}},
         {{"http://10.0.0.1/", "12"},
          {"http://10.0.0.2/", nullptr},
          {"https://10.0.0.1/", nullptr},
          {"http://n.test/", "13"},
          {"http://[2001:db8::1]/", nullptr}}},
        {"schemeless address range",
         {{"10.9.0.0-10.9.255.255", "U", "14", 0}, {"http://n.test", "U", "13", 0}},
         {{"https://10.9.1.1/", "14"}, {"https://10.8.1.1/", nullptr}, {"http://n.test/", "13"}}},
        {"schemeless host",
         {{"example.com", "U", "15", 0}, {"http://other.test", "U", "16", 0}},
         {{"http://www.example.com/", "15"}, {"ftp://example.com/", "15"}, {"http://other.test/", "16"},
          {"https://other.test/", nullptr}}},
        {"the scheme's own line before schemeless entries",
         {{"http://a.test", "U", "30", 0}, {"www.a.test", "U", "31", 0}},
         {{"http://www.a.test/", "30"}, {"ftp://www.a.test/", "31"}, {"http://b.a.test/", "30"},
          {"https://www.a.test/", "31"}}},
        {"schemeless entry expired on the scheme's line",
         {{"http://a.test", "U", "30", now - 1}, {"www.a.test", "U", "31", 0}},
         {{"http://www.a.test/", "31"}, {"http://a.test/", nullptr}}},
        {"any scheme",
         {{"*", "S", "32", 0}, {"http://n.test", "U", "13", 0}},
         {{"http://x.test/", "32"}, {"http://n.test/", "13"}, {"gopher://n.test/", "32"}}},
        {"wildcard below a host",
         {{"http://w.test/*/z", "U", "18", 0}, {"http://w.test", "U", "19", 0}},
         {{"http://w.test/a/z", "18"}, {"http://w.test/a/b", "19"}}},
        {"schemeless paths for every port: the port wildcard is the only way on",
         {{"u1.test/dir1/page1.html", "U", "40", 0},
          {"u1.test/dir1", "U", "41", now - 1},
          {"u2.test/d", "U", "42", now - 1},
          {"u2.test", "U", "43", 0},
          {"u3.test/*/x", "U", "44", 0}},
         {{"http://u1.test/dir1/page1.html", "40"},
          {"https://u1.test:8443/dir1/page1.html/more", "40"},
          // The port wildcard follows the entry's host, not a host below it.
          {"http://www.u1.test/dir1/page1.html", nullptr},
          {"http://u1.test/dir1/other.html", nullptr},
          {"http://u1.test/dir1", nullptr},
          {"http://u1.test/", nullptr},
          {"http://u1.test/?dir1", nullptr},
          {"http://u1.test/dir1?page1.html", nullptr},
          {"http://u2.test/d/e", "43"},
          {"http://u2.test:81/", "43"},
          {"http://u3.test/a/x", "44"},
          {"http://u3.test/a/y", nullptr},
          {"http://u3.test/a?x", nullptr},
          {"http://u3.test/x", nullptr}}},
        {"all ports below a host with a scheme's port beside them",
         {{"http://v.test/a", "Up", "45", 0}, {"http://v.test/b", "U", "46", 0}},
         {{"http://v.test:9/a", "45"}, {"http://v.test/b", "46"}, {"http://v.test/a", "45"},
          {"http://v.test:9/b", nullptr}}},
        {"case-insensitive path",
         {{"http://c.test/Foo", "Uc", "20", 0}, {"http://c.test/bar", "U", "21", 0}},
         {{"http://c.test/FOO", "20"}, {"http://c.test/foo/x", "20"}, {"http://c.test/bar", "21"},
          {"http://c.test/BAR", nullptr}}},
        {"query items",
         {{"http://q.test/s?k=1", "U", "22", 0}, {"http://q.test", "U", "23", 0}},
         {{"http://q.test/s?a&k=1", "22"}, {"http://q.test/s?k=2", "23"}, {"http://q.test/t?k=1", "23"}}},
        {"path and query entries",
         {{"/a/b", "P", "24", 0}, {"?utm=1", "Q", "25", 0}, {"http://r.test", "U", "26", 0}},
         {{"http://x.test/a/b/c", "24"},
          {"http://r.test/a/b", "24"},
          {"http://r.test/a", "26"},
          {"http://x.test/p?utm=1", "25"},
          {"http://x.test/a", nullptr}}},
        {"indexed sibling tree",
         many_hosts,
         {{"http://h17.com/", "17"}, {"http://www.h3.com/x", "1"}, {"http://h60.com/", nullptr},
          {"http://com/", nullptr}}},
    };
    const time_t saved = current_time.load();
    current_time = now;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
        for (const Entry &e : c.entries)
            ASSERT_EQ(urllist_add_category_string(list.get(), e.item, e.type, e.cats, e.ttl), 0) << e.item;
        for (const Probe &p : c.probes) {
            // The helper compares plain and diagnostic lookup with each other; the two checks
            // below compare the shared answer with the table. Both are needed, because two walks
            // that agree can still be wrong together.
            Outcome out = lookup(list.get(), p.url);
            EXPECT_EQ(out.rc, p.cats != nullptr ? 0 : 1) << p.url;
            if (p.cats != nullptr && out.rc == 0) {
                EXPECT_EQ(cats_text(out.data), p.cats) << p.url;
            }
        }
    }
    current_time = saved;
}

// A large list files its new nodes through the sibling trees' index alone until a walk needs the
// trees linked: the plain lookup finds them there, before and after the links are made.
TEST(UrllistLookup, PlainLookupsFindNodesFiledInTheIndexOnly)
{
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    // The hosts are spread over seven parent domains and five path names, which gives large
    // sibling trees below each domain and small ones below each host.
    std::vector<std::string> hosts;
    // Two new nodes an entry: the list passes the size from which linking waits.
    for (int i = 0; i < 40000; i++)
        hosts.push_back("http://h" + std::to_string(i) + ".d" + std::to_string(i % 7) + ".test/p" + std::to_string(i % 5));
    for (const std::string &host : hosts)
        ASSERT_EQ(urllist_add(list.get(), host.c_str(), "U", "D", nullptr, 0), 0) << host;
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "before the links are made" : "after");
        for (size_t i = 0; i < hosts.size(); i += 97) {
            // The hit adds a segment below the entry's path, which the entry covers. The miss adds
            // a letter to the last segment itself, so /p3 becomes /p3x, a different segment with a
            // different hash; it must fail although all levels above it match.
            UrlPtr hit(urllist_explode((hosts[i] + "/x").c_str(), nullptr, 1));
            UrlPtr miss(urllist_explode((hosts[i] + "x").c_str(), nullptr, 1));
            ASSERT_NE(hit, nullptr);
            ASSERT_NE(miss, nullptr);
            EXPECT_EQ(urllist_lookup_data(list.get(), hit.get(), nullptr), 0) << hosts[i];
            EXPECT_EQ(urllist_lookup_data(list.get(), miss.get(), nullptr), 1) << hosts[i];
        }
        // Makes the pending links between the two passes. The first pass reads nodes that are
        // known to the index alone, the second the same nodes once they hang in their trees, and
        // the answers must be equal.
        urllist_settle_links(list.get());
    }
}

// An index search numbers its tree by the tree's node slot, and each thread keeps the last number
// it found: lookups that go from list to list, and a list made where a freed one lay, with its
// nodes in other slots, find each list's own entries.
TEST(UrllistLookup, IndexSearchesFromListToListFindEachListsOwnEntries)
{
    // `padding` entries under another top-level domain move the list's nodes to other slots.
    auto make = [](int padding, int first, int last, const char *cats) {
        // Padding entries carry category 9, which is none of the sides' own categories. A search
        // that ended at a node of the wrong kind would therefore return a category that no check
        // accepts.
        ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
        for (int i = 0; i < padding; i++)
            EXPECT_EQ(urllist_add_category_string(list.get(), ("p" + std::to_string(i) + ".pad").c_str(), "U", "9", 0),
                      0);
        for (int i = first; i < last; i++)
            EXPECT_EQ(urllist_add_category_string(list.get(), ("h" + std::to_string(i) + ".test").c_str(), "U", cats, 0),
                      0);
        return list;
    };
    struct Side {
        URLLIST *list;
        // The range is half open: first belongs to it and last does not, in the same way as the
        // loop that adds the entries.
        int first, last;
        const char *cats;
    };
    auto probe = [](const std::vector<Side> &sides) {
        for (int i = 0; i < 320; i += 3) {
            const std::string url = "http://www.h" + std::to_string(i) + ".test/x";
            // The inner loop goes through the lists for one URL before the next URL comes, so
            // consecutive searches hit different lists. The numbers from 0 to 318 cover names in
            // one list, names in both and, from 300 on, names in neither.
            for (const Side &side : sides) {
                Outcome out = lookup(side.list, url.c_str());
                const bool listed = i >= side.first && i < side.last;
                EXPECT_EQ(out.rc, listed ? 0 : 1) << url << " in the list of " << side.cats;
                if (listed && out.rc == 0) {
                    EXPECT_EQ(cats_text(out.data), side.cats) << url;
                }
            }
        }
    };
    ListPtr a = make(0, 0, 200, "1");
    ListPtr b = make(70, 100, 300, "2");
    probe({{a.get(), 0, 200, "1"}, {b.get(), 100, 300, "2"}});
    // The first list is destroyed before the third is made, so that the new one may be given the
    // freed memory. Its padding of 150 puts its nodes in other slots than before, and a number
    // remembered from the old list would point to the wrong tree.
    a.reset();
    ListPtr c = make(150, 50, 250, "3");
    probe({{c.get(), 50, 250, "3"}, {b.get(), 100, 300, "2"}});
    probe({{c.get(), 50, 250, "3"}});
}

// Lists drawn from entries of every node kind, against URLs from the same words: the plain
// lookup finds the entry the full walk of the diagnostic lookup finds, whichever node of the
// line sends it back to that walk.
TEST(UrllistLookup, PlainLookupsAnswerAsTheFullWalkOnRandomLists)
{
    static const char *const entries[] = {
        "http://a.test", "http://b.a.test/p", "http://a.test:8080", "https://a.test/p/q", "a.test/p",
        "http://a.test/*/q", "*.b.test", "http://b.test/P", "http://10.1.1.1", "10.1.0.0-10.1.0.255",
        "http://a.test/p?k=v", "/p/q", "?k=v", "http://c.test:8000-8100/p", "ftp", "http://c.test/p/q/r",
    };
    // Runs in parallel with the entries above: the type at an index belongs to the entry at that
    // index. The static assertion below keeps the two equally long, but it cannot notice a swapped
    // pair.
    static const char *const types[] = {"U", "U", "U", "U", "U", "U", "U", "Uc", "U", "U", "U", "P", "Q", "U", "S", "U"};
    static const char *const urls[] = {
        "http://a.test/",         "http://b.a.test/p/q",  "http://a.test:8080/p",   "https://a.test/p/q/r",
        "http://a.test/x/q",      "http://x.b.test/",     "http://b.test/p",        "http://10.1.1.1/p",
        "http://10.1.0.9/",       "http://a.test/p?k=v",  "http://z.test/p/q",      "http://z.test/?k=v",
        "http://c.test:8050/p/q", "ftp://c.test/",        "http://c.test/p/q/r/s",  "http://a.test/p",
        "https://b.a.test/p",     "http://c.test:8101/p", "http://10.1.1.2/p/q",    "http://a.test:8080/",
    };
    constexpr size_t kinds = sizeof entries / sizeof entries[0];
    static_assert(sizeof types / sizeof types[0] == kinds, "one type per entry");
    // A fixed seed gives the same engine sequence in each run, so the same 200 lists are drawn and
    // a failing round can be repeated. The trace names the entries drawn, which is enough to
    // rebuild the list by hand.
    std::mt19937 random(47);
    for (int round = 0; round < 200; round++) {
        ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
        std::string drawn;
        for (size_t k = 0; k < kinds; k++) {
            // Each entry is taken with a chance of one in three. Its category is its position plus
            // one, so no two entries of a list share a category and a wrong node cannot hide
            // behind an equal answer.
            if (random() % 3 != 0)
                continue;
            const std::string cats = std::to_string(k + 1);
            ASSERT_EQ(urllist_add_category_string(list.get(), entries[k], types[k], cats.c_str(), 0), 0);
            drawn += std::string(" ") + entries[k];
        }
        for (const char *url : urls) {
            SCOPED_TRACE(std::string(url) + " in" + drawn);
            // The result is not used, because the comparison of the two lookups happens inside the
            // helper. No expected answers are needed for the random lists.
            lookup(list.get(), url);
        }
    }
}

// More distinct port texts than a list shares records for, some repeated on a second host:
// every port node keeps its own range.
TEST(UrllistLookup, ManyDistinctPortRangesKeepTheirOwnRanges)
{
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    // A port text that starts another one has a record of its own.
    ASSERT_EQ(urllist_add_category_string(list.get(), "http://c.test:9090/", "U", "30", 0), 0);
    // 90 is the beginning of 9090, which was added first. Records shared by port text must compare
    // the whole text; with a comparison by prefix, this entry would get the range of the other
    // one.
    ASSERT_EQ(urllist_add_category_string(list.get(), "http://c.test:90/", "U", "31", 0), 0);
    EXPECT_EQ(cats_text(lookup(list.get(), "http://c.test:90/").data), "31");
    EXPECT_EQ(cats_text(lookup(list.get(), "http://c.test:9090/").data), "30");
    for (int i = 0; i < 20; i++) {
        // The ranges leave gaps: for i = 0 it is 8000 to 8004 and the next begins at 8010. The
        // probes below take both ends of each range and then the first port behind it, 8005, which
        // must miss.
        std::string range = std::to_string(8000 + 10 * i) + "-" + std::to_string(8004 + 10 * i);
        std::string cats = std::to_string(i + 1);
        ASSERT_EQ(urllist_add_category_string(list.get(), ("http://a.test:" + range + "/").c_str(), "U",
                                              cats.c_str(), 0),
                  0);
        ASSERT_EQ(urllist_add_category_string(list.get(), ("http://b.test:" + range + "/").c_str(), "U",
                                              cats.c_str(), 0),
                  0);
    }
    for (int i = 0; i < 20; i++) {
        for (const char *host : {"a.test", "b.test"}) {
            for (int offset : {0, 4}) {
                std::string url = "http://" + std::string(host) + ":" + std::to_string(8000 + 10 * i + offset) + "/";
                Outcome out = lookup(list.get(), url.c_str());
                EXPECT_EQ(out.rc, 0) << url;
                EXPECT_EQ(cats_text(out.data), std::to_string(i + 1)) << url;
            }
            std::string outside = "http://" + std::string(host) + ":" + std::to_string(8005 + 10 * i) + "/";
            EXPECT_EQ(lookup(list.get(), outside.c_str()).rc, 1) << outside;
        }
    }
}

TEST(UrllistLookup, StringNumberAndCategoryLookups)
{
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    // Four kinds that are not URL entries. The expression has no type and is recognised by the
    // bars around it, and the event entries are found by number further down.
    ASSERT_EQ(urllist_add(list.get(), "bot", "K", "D", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "|^Mozilla|", nullptr, "A", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "virus", "T", "C", "5", 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "auth", "T", "D", nullptr, 0), 0);

    char *slot = nullptr;
    URLLIST_ITEM_DATA *data = nullptr;
    char *text = nullptr;
    // The string is normalised before the keyword search: the escaped blank becomes "+" and
    // letters go to lower case, so "Some%20BOT" is searched as "some+bot". The normalised text is
    // handed out through the slot and belongs to the caller, who frees it below.
    EXPECT_EQ(urllist_lookup_string_diag(list.get(), "Some%20BOT", &slot, &data, &text), 0);
    EXPECT_STREQ(slot, "some+bot");
    EXPECT_STREQ(text, "bot");
    free(text);
    // The expression sees the letters as they were passed, in contrast to the keyword: the capital
    // M is needed, and the lower-case string on the next lines misses. Null is accepted here in
    // place of the slot.
    EXPECT_EQ(urllist_lookup_string_data(list.get(), "Mozilla/5.0", nullptr, &data), 0);
    EXPECT_EQ(data->action, UA_ALLOW);
    EXPECT_EQ(urllist_lookup_string_data(list.get(), "mozilla/5.0", nullptr, &data), 1);
    free(slot);

    EXPECT_EQ(urllist_lookup_num_diag(list.get(), PREQ_VIRUS, &data, &text), 0);
    EXPECT_EQ(data->action, UA_CATEGORY);
    EXPECT_STREQ(text, policyevent_ntoa(PREQ_VIRUS));
    free(text);
    struct NumCase {
        int number;
        int rc;
    } nums[] = {{PREQ_AUTH, 0}, {PREQ_POLICY, 1}, {-1, 1}, {9, 1}};
    for (const NumCase &n : nums)
        EXPECT_EQ(urllist_lookup_num_data(list.get(), n.number, nullptr), n.rc) << n.number;

    ASSERT_EQ(urllist_add(list.get(), "cat.test", "U", "C", "3,4", 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "deny.test", "U", "D", nullptr, 0), 0);
    cat_t *cats = category_new();
    category_add_number(cats, 1);
    UrlPtr hit(urllist_explode("http://cat.test/", nullptr, 1));
    // A hit adds the entry's categories to the caller's set and does not replace it: the set held
    // 1 and gets 3 and 4, which makes three. An entry with another action counts as a miss here,
    // and the set stays as it was.
    EXPECT_EQ(urllist_lookup_category(list.get(), hit.get(), cats), 0);
    EXPECT_EQ(cats->num, 3u);
    UrlPtr other(urllist_explode("http://deny.test/", nullptr, 1));
    EXPECT_EQ(urllist_lookup_category(list.get(), other.get(), cats), 1);
    EXPECT_EQ(cats->num, 3u);
    category_free(cats);

    // A null list or a null URL is answered like a miss, so callers need no test of their own. The
    // last call shows that the result pointer may be null as well when only the code matters.
    EXPECT_EQ(urllist_lookup_data(nullptr, hit.get(), &data), 1);
    EXPECT_EQ(urllist_lookup_data(list.get(), nullptr, &data), 1);
    EXPECT_EQ(urllist_lookup_data_urlonly(list.get(), hit.get(), nullptr), 0);
}

TEST(UrllistLookup, UrlOnlySkipsOtherKinds)
{
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    ASSERT_EQ(urllist_add(list.get(), "/p", "P", "D", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "kw", "K", "D", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "x", "N", "D", nullptr, 0), 0);
    UrlPtr eu(urllist_explode("http://h/p/kw", nullptr, 1));
    char *text = nullptr;
    // The path, keyword and default entries would each decide this request in a full lookup. The
    // URL-only lookup passes over all three and leaves the text pointer null, so there is nothing
    // to free until the host entry is added.
    EXPECT_EQ(urllist_lookup_diag_urlonly(list.get(), eu.get(), nullptr, &text), 1);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(urllist_add(list.get(), "h", "U", "A", nullptr, 0), 0);
    EXPECT_EQ(urllist_lookup_diag_urlonly(list.get(), eu.get(), nullptr, &text), 0);
    EXPECT_STREQ(text, "h");
    free(text);
}

// ---- adding: kinds, counters, messages -----------------------------------------------------------------

TEST(UrllistAdd, ResultsAndCounters)
{
    struct Case {
        const char *name;
        Line line;
        int rc;
        // Pointers to members let each row name the two counters of its kind. The total counts
        // what was tried and the loaded counter what was accepted. Rows whose type or action is
        // refused use the overall counters.
        int URLLIST::*total;
        int URLLIST::*loaded;
        int loaded_value;
        const char *message;  // expected in the error output, or null
    } cases[] = {
        {"url", {"example.com", "U", "D", nullptr}, 0, &URLLIST::total_url_count, &URLLIST::loaded_url_count, 1,
         nullptr},
        {"scheme", {"ftp", "S", "D", nullptr}, 0, &URLLIST::total_scheme_count, &URLLIST::loaded_scheme_count, 1,
         nullptr},
        {"path", {"/a", "P", "D", nullptr}, 0, &URLLIST::total_path_count, &URLLIST::loaded_path_count, 1, nullptr},
        {"query", {"?a=1", "Q", "D", nullptr}, 0, &URLLIST::total_query_count, &URLLIST::loaded_query_count, 1,
         nullptr},
        {"digest", {"00ff", "D", "D", nullptr}, 0, &URLLIST::total_digest_count, &URLLIST::loaded_digest_count, 1,
         nullptr},
        {"bad digest", {"zz11", "D", "D", nullptr}, URLLIST_ERROR_URLEXPLODE, &URLLIST::total_digest_count,
         &URLLIST::loaded_digest_count, 0, "urllist_add: failed to add url 'zz11'"},
        {"extension", {".EXE", "E", "D", nullptr}, 0, &URLLIST::total_ext_count, &URLLIST::loaded_ext_count, 1,
         nullptr},
        {"keyword", {"a", "K", "D", nullptr}, 0, &URLLIST::total_keyword_count, &URLLIST::loaded_keyword_count, 1,
         nullptr},
        {"word", {"a", "W", "D", nullptr}, 0, &URLLIST::total_word_count, &URLLIST::loaded_word_count, 1, nullptr},
        {"multi keyword", {"a+b", "k", "D", nullptr}, 0, &URLLIST::total_multi_keyword_count,
         &URLLIST::loaded_multi_keyword_count, 1, nullptr},
        {"multi word", {"a+b", "w", "D", nullptr}, 0, &URLLIST::total_multi_word_count,
         &URLLIST::loaded_multi_word_count, 1, nullptr},
        {"regexp", {"a+", "R", "D", nullptr}, 0, &URLLIST::total_regexp_count, &URLLIST::loaded_regexp_count, 1,
         nullptr},
        {"bad regexp", {"a(", "R", "D", nullptr}, URLLIST_ERROR_REGEXP, &URLLIST::total_regexp_count,
         &URLLIST::loaded_regexp_count, 0, "urllist_add: failed to add url 'a('"},
        {"event", {"virus", "T", "D", nullptr}, 0, &URLLIST::total_eventtype_count,
         &URLLIST::loaded_eventtype_count, 1, nullptr},
        {"bad event", {"nonsense", "T", "D", nullptr}, URLLIST_ERROR_EVENTTYPE, &URLLIST::total_eventtype_count,
         &URLLIST::loaded_eventtype_count, 0, nullptr},
        {"malformed url", {"http:///x", "U", "D", nullptr}, URLLIST_ERROR_URLEXPLODE, &URLLIST::total_url_count,
         &URLLIST::loaded_url_count, 0, nullptr},
        {"bad type", {"x", "Z", "D", nullptr}, URLLIST_ERROR_TYPE, &URLLIST::total_count, &URLLIST::loaded_count, 0,
         nullptr},
        {"unknown action", {"x.test", "U", "X", nullptr}, URLLIST_ERROR_ACTION, &URLLIST::total_count,
         &URLLIST::loaded_count, 0, "urllist_add: failed to add url 'x.test' unknown action 'X'"},
        {"bad action argument", {"x.test", "U", "C", "none"}, URLLIST_ERROR_ACTION, &URLLIST::total_count,
         &URLLIST::loaded_count, 0, "urllist_add: failed to add url 'x.test' bad action argument 'none' for action 'C'"},
        {"ipv6 range high to low", {"http://[2001:db8::9-2001:db8::1]/", "U", "D", nullptr}, URLLIST_ERROR_URLEXPLODE,
         &URLLIST::total_url_count, &URLLIST::loaded_url_count, 0, "urllist_add: divide range to subnets"},
        {"range too wide to split", {"http://10.0.0.1-10.255.255.254/", "U", "D", nullptr}, 0,
         &URLLIST::total_url_count, &URLLIST::loaded_url_count, 1, nullptr},
        {"default", {"x", "N", "D", nullptr}, 0, &URLLIST::total_count, &URLLIST::loaded_count, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
        // The capture must be in place before the entry is added, because the messages are written
        // during the call. It is read out before the checks, so their own output does not mix with
        // it.
        qxtest::StderrCapture capture;
        EXPECT_EQ(add_line(list.get(), c.line), c.rc);
        std::string err = capture.text();
        EXPECT_EQ((*list).*(c.total), 1);
        EXPECT_EQ((*list).*(c.loaded), c.loaded_value);
        // Refused entries count in the overall total too, whatever the reason was. The difference
        // between total and loaded is thus the number of entries that did not make it.
        EXPECT_EQ(list->total_count, 1);
        EXPECT_EQ(list->loaded_count, c.rc == 0 ? 1 : 0);
        if (c.message != nullptr) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
}

TEST(UrllistAdd, DuplicatesAndSpecialItems)
{
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    {
        qxtest::StderrCapture capture;
        ASSERT_EQ(urllist_add(list.get(), "poker", "K", "C", "1", 0), 0);
        EXPECT_EQ(urllist_add(list.get(), "poker", "K", "C", "2", 0), 0);
        EXPECT_NE(capture.text().find("urllist_add: Duplicate keyword entry 'poker'"), std::string::npos);
    }
    // A repeated keyword is no error: the call returns 0 and the entry counts as tried, but it is
    // not loaded and the first one stays in force. Repeated events keep the first as well. URL
    // entries behave differently, see below: both count as loaded and the later one decides.
    EXPECT_EQ(list->total_keyword_count, 2);
    EXPECT_EQ(list->loaded_keyword_count, 1);
    EXPECT_EQ(urllist_add(list.get(), "virus", "T", "D", nullptr, 0), 0);
    EXPECT_EQ(urllist_add(list.get(), "virus", "T", "A", nullptr, 0), 0);
    URLLIST_ITEM_DATA *data = nullptr;
    ASSERT_EQ(urllist_lookup_num_data(list.get(), PREQ_VIRUS, &data), 0);
    EXPECT_EQ(data->action, UA_DENY);

    // Two URL entries: both count as loaded, the later data is kept.
    EXPECT_EQ(urllist_add(list.get(), "dup.test", "U", "A", nullptr, 0), 0);
    EXPECT_EQ(urllist_add(list.get(), "dup.test", "U", "D", nullptr, 0), 0);
    EXPECT_EQ(list->loaded_url_count, 2);

    // Digest lengths: 300 digits are 150 bytes; an odd digit is dropped.
    std::string digits(300, 'a');
    EXPECT_EQ(urllist_add(list.get(), digits.c_str(), "D", "D", nullptr, 0), 0);
    EXPECT_EQ(urllist_add(list.get(), "abc", "D", "D", nullptr, 0), 0);
    ASSERT_NE(urllist_extra_of(list.get()).digest_list, nullptr);
    std::vector<size_t> sizes;
    // The first byte of a stored digest is its length in bytes. The cast is needed because 150
    // does not fit a signed char and would come out negative. "abc" gives length 1, since two
    // digits make a byte and the third is dropped. The shorter digest comes first although it was
    // added last, so the container does not keep the order of adding.
    for (auto &entry : *urllist_extra_of(list.get()).digest_list)
        sizes.push_back(static_cast<unsigned char>(entry.first[0]));
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 150}));

    // Untyped regular expressions: three characters keep their slashes.
    EXPECT_EQ(urllist_add(list.get(), "/a/", nullptr, "D", nullptr, 0), 0);
    EXPECT_EQ(urllist_add(list.get(), "/ab/", nullptr, "D", nullptr, 0), 0);
    ASSERT_NE(urllist_extra_of(list.get()).regexp, nullptr);
    // The text between slashes is taken out only from four characters on: "/ab/" is stored as ab,
    // while "/a/" keeps its slashes and is an expression that contains them. The chain follows the
    // order of adding.
    EXPECT_STREQ(urllist_extra_of(list.get()).regexp->strexp, "/a/");
    ASSERT_NE(urllist_extra_of(list.get()).regexp->next, nullptr);
    EXPECT_STREQ(urllist_extra_of(list.get()).regexp->next->strexp, "ab");

    EXPECT_EQ(urllist_add(nullptr, "x", "U", "D", nullptr, 0), URLLIST_ERROR_NULL);
    EXPECT_EQ(urllist_add(list.get(), nullptr, "U", "D", nullptr, 0), URLLIST_ERROR_NULL);
    EXPECT_EQ(urllist_add(list.get(), "x", "U", nullptr, nullptr, 0), URLLIST_ERROR_NULL);
}

TEST(UrllistAdd, PathAndUrlEntriesAreSeparate)
{
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    ASSERT_EQ(urllist_add(list.get(), "/a", "P", "D", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "h.test/a", "U", "A", nullptr, 0), 0);
    // Path entries hang below a root of their own, while the entry without a scheme hangs below
    // the wildcard child of the main root. The request fits both, and the lookup asks the path
    // tree first, so the answer is deny.
    ASSERT_NE(list->path_root, nullptr);
    EXPECT_NE(urllist_node(list.get(), list->path_root)->child, nullptr);
    EXPECT_NE(list->root.wildcard_child, nullptr);
    Outcome out = lookup(list.get(), "http://h.test/a");
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.data->action, UA_DENY);
}

// The counters live outside the callbacks because those are plain functions, and the argument
// pointer is already used to ask for a failure. The test sets both to 0 at its start, since they
// keep their values between tests.
int g_callback_hosts = 0;
int g_callback_data = 0;

int count_hosts(void *, URLLIST_EXPLODED_URL *)
{
    g_callback_hosts++;
    return 0;
}

// A non-null argument makes the callback refuse by returning -1. Just the pointer is tested, not
// the value behind it.
int count_data(void *arg, URLLIST_ITEM_DATA *)
{
    g_callback_data++;
    return arg != nullptr ? -1 : 0;
}

TEST(UrllistAdd, Callbacks)
{
    g_callback_hosts = 0;
    g_callback_data = 0;
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    urllist_set_addcallback(list.get(), count_hosts, nullptr);
    urllist_set_add_action_callback(list.get(), count_data, nullptr);
    ASSERT_EQ(urllist_add(list.get(), "a.test", "U", "D", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "5b91f9d796555833", "Uh", "D", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "http://10.0.0.1/", "U", "D", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "kw", "K", "D", nullptr, 0), 0);
    EXPECT_EQ(g_callback_hosts, 1);  // host names only, not hashed entries or addresses
    EXPECT_EQ(g_callback_data, 4);
    // Two rewrite entries for one URL merge; the callback hears of the first only.
    ASSERT_EQ(urllist_add(list.get(), "r.test", "U", "R", "^(.*)$ $1x", 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "r.test", "U", "R", "^(a)$ b", 0), 0);
    EXPECT_EQ(g_callback_data, 5);
    // A failing callback fails the add with a memory error; the entry stays filed.
    int refuse = 1;
    urllist_set_add_action_callback(list.get(), count_data, &refuse);
    EXPECT_EQ(urllist_add_internal(list.get(), "b.test", "U", UA_DENY, nullptr, 0), URLLIST_ERROR_MEMORY);
    EXPECT_EQ(lookup(list.get(), "http://b.test/").rc, 0);
}

TEST(UrllistAdd, DataAndCategoryVariants)
{
    // The marker's address is stored as given and comes back unchanged with the action UA_NONE.
    // The list does not know what it points to, so it has to live at least as long as the lookups
    // that hand it out.
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    int marker = 0;
    ASSERT_EQ(urllist_add_data(list.get(), "d.test", "U", &marker, 0), 0);
    cat_t *cats = category_new();
    category_add_number(cats, 17);
    ASSERT_EQ(urllist_add_category(list.get(), "c.test", "U", cats, 0, nullptr), 0);
    // The set is freed right after the add, and the lookup further down still returns 17: the list
    // holds categories of its own and does not keep the caller's pointer.
    category_free(cats);
    EXPECT_EQ(urllist_add_category(list.get(), "c.test", "U", nullptr, 0, nullptr), -1);
    EXPECT_EQ(urllist_add_category_string(list.get(), "e.test", "U", "", 0), URLLIST_ERROR_ACTION);
    Outcome d = lookup(list.get(), "http://d.test/");
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.data->action, UA_NONE);
    EXPECT_EQ(d.data->action_data, &marker);
    Outcome c = lookup(list.get(), "http://c.test/");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(cats_text(c.data), "17");
}

// Entries with equal categories share one record; a record whose last entry is overwritten
// goes, and the next entry with those categories gets a new one. Each step's answers are checked,
// so a record forgotten too late (or shared with the wrong categories) shows.
TEST(UrllistAdd, SharedCategoryRecordsFollowTheirEntries)
{
    struct Step {
        const char *item;
        const char *cats;
    };
    // The steps let each record lose its last entry. "1" is held by a.test and c.test; these move
    // to 5 and 6, so the record goes and e.test needs a new one. "2" goes once b.test and f.test
    // have both moved to 1, and "3,4" once d.test and g.test have left it.
    const Step steps[] = {
        {"a.test", "1"},   {"b.test", "2"},   {"c.test", "1"},   {"d.test", "3,4"}, {"a.test", "5"},
        {"c.test", "6"},   {"e.test", "1"},   {"f.test", "2"},   {"b.test", "1"},   {"f.test", "1"},
        {"g.test", "3,4"}, {"d.test", "2"},   {"h.test", "2"},   {"g.test", "7"},   {"i.test", "3,4"},
    };
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    std::map<std::string, std::string> expected;
    // After each step all items added so far are looked up again, not just the changed one. Damage
    // to a shared record shows at the other entries that use it, often at a host that the step did
    // not touch.
    for (const Step &step : steps) {
        ASSERT_EQ(urllist_add_category_string(list.get(), step.item, "U", step.cats, 0), 0) << step.item;
        expected[step.item] = step.cats;
        for (const auto &[item, cats] : expected) {
            Outcome out = lookup(list.get(), ("http://" + item + "/").c_str());
            ASSERT_EQ(out.rc, 0) << item << " after " << step.item;
            EXPECT_EQ(cats_text(out.data), cats) << item << " after " << step.item;
        }
    }
    // Equal categories answer with one record.
    EXPECT_EQ(lookup(list.get(), "http://e.test/").data, lookup(list.get(), "http://b.test/").data);
    EXPECT_EQ(lookup(list.get(), "http://h.test/").data, lookup(list.get(), "http://d.test/").data);
    EXPECT_NE(lookup(list.get(), "http://e.test/").data, lookup(list.get(), "http://h.test/").data);
}

// ---- structure ---------------------------------------------------------------------------------------

// Checks one sibling tree: AVL balance and in-order = sibling order. Returns height.
int check_siblings(const URLLIST *list, const URLLIST_ITEM *node, std::vector<const URLLIST_ITEM *> &order)
{
    if (node == nullptr)
        return 0;
    // The recursion goes low side, node, high side, so the vector ends up in sibling order while
    // the heights come back as return values. An empty subtree has height 0.
    int low = check_siblings(list, urllist_node(list, node->low), order);
    order.push_back(node);
    int high = check_siblings(list, urllist_node(list, node->high), order);
    // The stored field has to name the taller side, recomputed here from the real heights. A field
    // that is off by one step would not disturb searches at once, but the next insert would rotate
    // on a false assumption.
    UL_DISBALANCE expected = low > high ? ULD_LOW : (high > low ? ULD_HIGH : ULD_NONE);
    EXPECT_LE(std::abs(low - high), 1);
    EXPECT_EQ(node->disbalance, expected);
    return 1 + std::max(low, high);
}

void check_trie(const URLLIST *list, const URLLIST_ITEM *root, size_t *nodes)
{
    // One call covers one sibling tree and then goes down into the trees below each of its nodes:
    // the normal, the case-insensitive and the wildcard children. A null root is an empty tree and
    // adds nothing to the count, so the calls need no test for the first two.
    std::vector<const URLLIST_ITEM *> order;
    check_siblings(list, root, order);
    for (size_t i = 1; i < order.size(); i++) {
        // Each node lies on the low side of the next one in order.
        const URLLIST_ITEM *a = order[i - 1];
        const URLLIST_ITEM *b = order[i];
        // Ports are ordered by their lower bound, so that value has to be passed for a port node.
        // For other kinds the parameter plays no part and gets 0.
        int port = a->itemtype == UP_PORT ? urllist_node_port_lower(list, a) : 0;
        EXPECT_LT(urllist_compare_add(list, b, a->hash.city, static_cast<UrlPart>(a->itemtype), port), 0);
    }
    *nodes += order.size();
    for (const URLLIST_ITEM *n : order) {
        check_trie(list, urllist_node(list, n->child), nodes);
        check_trie(list, urllist_node_nocase_child(list, n), nodes);
        if (n->wildcard_child != nullptr)
            check_trie(list, urllist_node(list, n->wildcard_child), nodes);
    }
}

TEST(UrllistStructure, AvlInvariantsAfterRandomInserts)
{
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    std::mt19937 random(7);
    std::vector<std::string> urls;
    for (int i = 0; i < 100000; i++) {
        std::string url = "h" + std::to_string(random() % 50000) + ".t" + std::to_string(random() % 5) + "/p" +
                          std::to_string(random() % 7);
        // Every tenth URL is rebuilt as an http entry with a port and the fixed path x. The
        // substring up to the first slash is the host, so the host names come from the same pool
        // as the others and fall below the same kind of labels.
        if (i % 10 == 0)
            url = "http://" + url.substr(0, url.find('/')) + ":" + std::to_string(1000 + random() % 300) + "/x";
        urls.push_back(url);
        ASSERT_EQ(urllist_add(list.get(), url.c_str(), (i % 7 == 0) ? "Uc" : "U", "D", nullptr, 0), 0);
    }
    // Linking is deferred in indexed trees until something walks them.
    urllist_settle_links(list.get());
    size_t nodes = 0;
    check_trie(list.get(), urllist_node(list.get(), list->root.child), &nodes);
    check_trie(list.get(), urllist_node(list.get(), list->root.wildcard_child), &nodes);
    EXPECT_GT(nodes, 50000u);
    for (size_t i = 0; i < urls.size(); i += 997) {
        // Entries without a scheme are asked for with ftp, which no entry here mentions, so they
        // can match only through the wildcard scheme. The http entries are asked for exactly as
        // they were added.
        std::string request = urls[i].rfind("http://", 0) == 0 ? urls[i] : "ftp://" + urls[i];
        EXPECT_EQ(lookup(list.get(), request.c_str()).rc, 0) << request;
    }
}

// Every tree below `ref` in a pre-order of (hash, type, low, high, child, case-insensitive
// child, wildcard child).
std::string shape_text(const URLLIST *list, urllist_node_ref ref)
{
    const URLLIST_ITEM *node = urllist_node(list, ref);
    if (node == nullptr)
        return "-";
    const URLLIST_ITEM *nocase = urllist_node_nocase_child(list, node);
    // Nodes are written by hash and type and not by their position in memory, so two lists that
    // were filled in different ways can be compared. A child that is not there gives "-", which
    // keeps a left child apart from a right one.
    return "(" + std::to_string(node->hash.city) + ":" + std::to_string(node->itemtype) + " " +
           shape_text(list, node->low) + shape_text(list, node->high) + shape_text(list, node->child) +
           shape_text(list, urllist_node_ref_of(list, nocase)) + shape_text(list, node->wildcard_child) + ")";
}

std::string dump_text(URLLIST *list)
{
    // The capture has to exist before the dump starts writing. The dump also walks the trees and
    // thereby makes pending links, so a shape without them has to be taken before this function is
    // called.
    qxtest::StdoutCapture capture;
    urllist_dump(list);
    return capture.text();
}

// Nodes added to indexed trees are linked into their trees only when a walk needs them. The
// trees must then take the shape that linking each node at its add gives (the dump shows the
// shape), and searches must find the unlinked nodes through the index meanwhile. The entries
// make tall trees that later take port tokens (searches walk those), and an address entry
// below a range clones a subtree in the middle.
TEST(UrllistStructure, DeferredLinksGiveTheShapeOfLinkingEachAdd)
{
    std::mt19937 random(11);
    struct Entry {
        std::string url;
        const char *type;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < 60000; i++) {
        std::string host = "h" + std::to_string(random() % 4000) + ".d" + std::to_string(random() % 3) + ".test";
        std::string path = "/p" + std::to_string(random() % 60);
        int kind = static_cast<int>(random() % 100);
        if (i % 1000 == 0)
            entries.push_back({"http://10.0.0.0-10.0.0.255/a" + std::to_string(i / 1000), "U"});
        // Pushed after the range entry for the same i, which is a59, so all 60 paths of the range
        // exist when the single address is added. The address is cut out of the range and takes a
        // copy of them, and the test later asks for each of the 60.
        if (i == 59000)
            entries.push_back({"http://10.0.0.7/b", "U"});
        if (kind < 50)
            entries.push_back({host + path, "U"});
        else if (kind < 60)
            entries.push_back({host + "/Q" + std::to_string(random() % 60), "Uc"});
        else if (kind < 65)
            entries.push_back({"http://" + host + ":" + std::to_string(8000 + random() % 50) + path, "U"});
        else
            entries.push_back({host, "U"});
    }
    // Tall trees of case-insensitive and case-sensitive paths below a wildcard, searched in other
    // letter cases; added last, since only a large list indexes its trees.
    for (int j = 0; j < 40; j++) {
        entries.push_back({"mixed.test/*/Q" + std::to_string(j), "Uc"});
        if (j >= 8)
            entries.push_back({"mixed.test/*/p" + std::to_string(j), "U"});
    }
    ListPtr each(urllist_initialize(URLLIST_FLAG_NONE));
    ListPtr deferred(urllist_initialize(URLLIST_FLAG_NONE));
    // Both lists get the same entries in the same order; the one called each is settled after
    // every add, the other not at all. The settled list is the reference for the tree shapes that
    // late linking has to reach.
    for (const Entry &e : entries) {
        ASSERT_EQ(urllist_add(each.get(), e.url.c_str(), e.type, "D", nullptr, 0), 0) << e.url;
        urllist_settle_links(each.get());
        ASSERT_EQ(urllist_add(deferred.get(), e.url.c_str(), e.type, "D", nullptr, 0), 0) << e.url;
    }
    // Searches before any walk: every entry, in other letter cases where that must not matter,
    // and near misses.
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &e = entries[i];
        if (e.url.find('-') != std::string::npos)
            continue;  // the address range
        std::string request = e.url.rfind("http://", 0) == 0 ? e.url : "http://" + e.url;
        EXPECT_EQ(lookup(deferred.get(), request.c_str()).rc, 0) << request;
        if (strcmp(e.type, "Uc") == 0) {
            std::string lower = request;
            for (char &c : lower)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(lookup(deferred.get(), lower.c_str()).rc, 0) << lower;
        }
        // Whether the longer name matches depends on the other random entries: an extra letter can
        // make p1 into a path that misses while the host still decides. The expected answer is
        // therefore taken from the settled list.
        EXPECT_EQ(lookup(deferred.get(), (request + "x").c_str()).rc, lookup(each.get(), (request + "x").c_str()).rc)
            << request;
    }
    for (int j = 0; j < 40; j++) {
        for (const char *form : {"Q", "q"})
            EXPECT_EQ(lookup(deferred.get(), ("http://mixed.test/x/" + std::string(form) + std::to_string(j)).c_str()).rc,
                      0)
                << form << j;
        EXPECT_EQ(lookup(deferred.get(), ("http://mixed.test/x/P" + std::to_string(j)).c_str()).rc, 1) << j;
    }
    // The address entry below the range took a copy of the range's paths.
    for (int k = 0; k < 60; k++)
        EXPECT_EQ(lookup(deferred.get(), ("http://10.0.0.7/a" + std::to_string(k)).c_str()).rc, 0) << k;
    EXPECT_EQ(lookup(deferred.get(), "http://h1.d1.test/nothere").rc, lookup(each.get(), "http://h1.d1.test/nothere").rc);
    // Only a large list defers: make sure this one did.
    std::string shape_early = shape_text(deferred.get(), deferred->root.child) +
                              shape_text(deferred.get(), deferred->root.wildcard_child);
    // The dump links the trees, so the early shape above had to be taken first. If the dump came
    // before it, the comparison of sizes at the end would find no difference and could not show
    // that linking was deferred.
    std::string linked_each = dump_text(each.get());
    std::string linked_late = dump_text(deferred.get());
    // Two empty dumps would also be equal, so a minimum of lines is required before the comparison
    // says anything. The size check on the shapes below has the same purpose.
    EXPECT_GT(std::count(linked_each.begin(), linked_each.end(), '\n'), 300);
    // Compared with EXPECT_TRUE so that a failure prints one short message. EXPECT_EQ would write
    // out both texts, which are very long here.
    EXPECT_TRUE(linked_each == linked_late) << "the dumps differ";
    // The dump shows the entries with a scheme; the shape of every tree is compared too.
    std::string shape_each = shape_text(each.get(), each->root.child) + shape_text(each.get(), each->root.wildcard_child);
    EXPECT_GT(shape_each.size(), 100000u);
    EXPECT_TRUE(shape_each == shape_text(deferred.get(), deferred->root.child) +
                                  shape_text(deferred.get(), deferred->root.wildcard_child))
        << "the tree shapes differ";
    EXPECT_LT(shape_early.size(), shape_each.size());
    size_t nodes = 0;
    check_trie(deferred.get(), urllist_node(deferred.get(), deferred->root.child), &nodes);
    check_trie(deferred.get(), urllist_node(deferred.get(), deferred->root.wildcard_child), &nodes);
    EXPECT_GT(nodes, 6000u);
}

TEST(UrllistStructure, CloneSharesData)
{
    URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
    // Both entries end at the same path node: the one with a query is stored in the node's query
    // list, the other as the node's own data. The clone thus has to handle both kinds of shared
    // records.
    ASSERT_EQ(urllist_add(list, "http://h.test/a?x=1", "U", "C", "5", 0), 0);
    ASSERT_EQ(urllist_add(list, "http://h.test/a", "U", "C", "6", 0), 0);
    URLLIST_ITEM *scheme = urllist_node(list, list->root.child);
    ASSERT_NE(scheme, nullptr);
    URLLIST_ITEM *clone = nullptr;
    ASSERT_EQ(urllist_clone_urllist_item(list, scheme, &clone), 0);
    ASSERT_NE(clone, nullptr);
    // Walk to the path node of both.
    auto path_node = [list](URLLIST_ITEM *s) {
        // Four steps lead from the scheme to the path: the labels test and h, then the port, then
        // the segment a. Each tree on this way has a single node, so its root is the node wanted.
        for (int i = 0; i < 4; i++)
            s = urllist_node(list, s->child);
        return s;
    };
    URLLIST_ITEM *original = path_node(scheme);
    URLLIST_ITEM *copy = path_node(clone);
    URLLIST_ITEM_DATA *original_data = urllist_node_data(list, original);
    ASSERT_NE(original_data, nullptr);
    EXPECT_EQ(urllist_node_data(list, copy), original_data);
    // Cloning does not copy the records: source and clone point to the same one, and the count of
    // 2 says that it has two holders. The query item's record is counted in the same way further
    // down.
    EXPECT_EQ(original_data->refcount, 2u);
    URLLIST_QUERY_TREE *copy_head = urllist_node_queryhead(list, copy, 0);
    URLLIST_QUERY_TREE *original_head = urllist_node_queryhead(list, original, 0);
    ASSERT_NE(copy_head, nullptr);
    ASSERT_EQ(copy_head->querylist.size(), 1u);
    ASSERT_NE(original_head, nullptr);
    URLLIST_QUERY_ITEM *item = copy_head->querylist[0];
    EXPECT_EQ(item->data, original_head->querylist[0]->data);
    EXPECT_EQ(item->hash[0].city, original_head->querylist[0]->hash[0].city);
    EXPECT_EQ(item->data->refcount, 2u);

    // Data outlives the release of one holder.
    URLLIST_ITEM_DATA *shared = original_data;
    // Gives back one of the two references. The source node's pointer must be cleared right after
    // it, since otherwise urllist_terminate would release the same reference a second time while
    // the clone still uses the record.
    urllist_destroy_url_item_data(shared);
    urllist_node_set_data(list, original, nullptr);
    EXPECT_EQ(shared->refcount, 1u);
    EXPECT_EQ(urllist_node_data(list, copy)->action, UA_CATEGORY);
    urllist_terminate(list);
}

TEST(UrllistStructure, AddressCloneKeepsEnclosingPaths)
{
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    ASSERT_EQ(urllist_add(list.get(), "http://10.0.0.0-10.0.0.255/a", "U", "C", "1", 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "http://10.0.0.7/b", "U", "C", "2", 0), 0);
    // The single address must answer for its own path and for the one of the range around it,
    // while the new path must not spread to the other addresses of the range. The last row asks
    // for exactly that and expects a miss.
    struct Case {
        const char *url;
        int rc;
        const char *cats;
    } cases[] = {{"http://10.0.0.7/b", 0, "2"}, {"http://10.0.0.7/a", 0, "1"}, {"http://10.0.0.8/a", 0, "1"},
                 {"http://10.0.0.8/b", 1, ""}};
    for (const Case &c : cases) {
        Outcome out = lookup(list.get(), c.url);
        EXPECT_EQ(out.rc, c.rc) << c.url;
        EXPECT_EQ(cats_text(out.data), c.cats) << c.url;
    }
}

// A walk keeps at most WILDCARD_STACK_SIZE alternatives. Every level of the path below has a
// wildcard branch, so each level leaves one open; the entry that matches needs the deepest.
TEST(UrllistStructure, AlternativesOverflowIsCountedAndWarnedOnce)
{
    // Each level adds a segment x and an entry with a wildcard below it. All but the last end in a
    // decoy that the request does not contain; the last ends in the wanted name. The request
    // follows all x segments and then q and the wanted name, so each level's wildcard is a
    // possible way that has to be remembered.
    auto build = [](int depth) {
        ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
        std::string path;
        for (int level = 0; level < depth; level++) {
            path += "/x";
            const char *last = level + 1 == depth ? "/*/only" : "/*/decoy";
            EXPECT_EQ(urllist_add(list.get(), ("h.test" + path + last + std::to_string(depth)).c_str(), "U", "D",
                                  nullptr, 0),
                      0);
        }
        return std::make_pair(std::move(list), "http://h.test" + path + "/q/only" + std::to_string(depth));
    };

    // Twenty levels stay below the limit of 32 alternatives, so the entry is found and nothing is
    // counted. The 35 levels used further down exceed it.
    auto [shallow, shallow_url] = build(20);
    urllist_set_name(shallow.get(), "shallow");
    qxtest::StderrCapture quiet;
    Outcome found = lookup(shallow.get(), shallow_url.c_str());
    EXPECT_EQ(found.rc, 0);
    EXPECT_NE(found.text.find("/*/only20"), std::string::npos) << found.text;
    EXPECT_EQ(shallow->wildcard_stack_overflows.load(), 0u);
    EXPECT_EQ(quiet.text().find("alternatives"), std::string::npos);

    auto [deep, deep_url] = build(35);
    urllist_set_name(deep.get(), "deep-list");
    qxtest::StderrCapture capture;
    // Kept bound: the deepest alternatives are dropped and the entry is missed, with a trace.
    EXPECT_EQ(lookup(deep.get(), deep_url.c_str()).rc, 1);
    EXPECT_GT(deep->wildcard_stack_overflows.load(), 0u);
    // Each call of the helper makes two lookups, so four have run by now on the overfull list. The
    // checks below want the warning once in the whole output: the second search starts behind the
    // first find and must come back empty.
    EXPECT_EQ(lookup(deep.get(), deep_url.c_str()).rc, 1);
    std::string err = capture.text();
    const std::string warning = "URL list deep-list: a lookup had more than 32 alternatives open";
    size_t at = err.find(warning);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
}

// ---- letter case ------------------------------------------------------------------------------------------

// Case-sensitive ("U") and case-insensitive ("Uc") path entries below one node: each kind
// matches as its own rule says, whatever the other kind's entries beside it.
TEST(UrllistCase, KindsBesideEachOther)
{
    struct Entry {
        std::string item;
        const char *type;
    };
    struct Case {
        std::vector<Entry> entries;
        std::vector<std::pair<std::string, int>> requests;  // URL, expected rc
    };
    // 200 case-sensitive siblings around 20 case-insensitive ones.
    Case many;
    // The case-sensitive names s0 to s199 surround the 20 mixed ones. The request with a capital S
    // must miss even though case-insensitive siblings exist at the same level, so the other kind's
    // rule must not leak into this one.
    for (int i = 0; i < 200; i++)
        many.entries.push_back({"h.test/*/s" + std::to_string(i), "U"});
    for (int i = 0; i < 20; i++) {
        many.entries.push_back({"h.test/*/Mixed" + std::to_string(i), "Uc"});
        many.requests.emplace_back("http://h.test/q/MIXED" + std::to_string(i), 0);
        many.requests.emplace_back("http://h.test/q/mixed" + std::to_string(i), 0);
        many.requests.emplace_back("http://h.test/q/s" + std::to_string(i), 0);
        many.requests.emplace_back("http://h.test/q/S" + std::to_string(i), 1);
    }
    // A case-insensitive entry folds its whole path, not just its last segment: the entry a/Foo is
    // reached by A/FOO, although another entry has a case-sensitive A at that level. The entry
    // dir/other stays case-sensitive, so DIR/other misses even with a case-insensitive Dir beside
    // it.
    const Case cases[] = {
        {{{"h.test/*/Mixed3", "Uc"}, {"h.test/*/c0", "U"}},
         {{"http://h.test/q/MIXED3", 0},
          {"http://h.test/q/mixed3", 0},
          {"http://h.test/q/Mixed3", 0},
          {"http://h.test/q/c0", 0},
          {"http://h.test/q/C0", 1}}},
        many,
        {{{"h/*/foo", "U"}, {"h/*/Foo", "Uc"}}, {{"http://h/q/foo", 0}, {"http://h/q/FOO", 0}, {"http://h/q/fOo", 0}}},
        {{{"h/a/Foo", "Uc"}, {"h/a/foo", "U"}, {"h/A/x", "U"}},
         {{"http://h/a/FOO", 0}, {"http://h/a/foo", 0}, {"http://h/A/FOO", 0}, {"http://h/A/x", 0}, {"http://h/A/X", 1}}},
        // Deeper case-insensitive paths below a case-insensitive path and below wildcards.
        {{{"h/Dir/Sub/Leaf", "Uc"}, {"h/dir/other", "U"}, {"h/*/*/Deep", "Uc"}},
         {{"http://h/DIR/SUB/LEAF", 0},
          {"http://h/dir/sub/leaf", 0},
          {"http://h/DIR/other", 1},
          {"http://h/x/y/DEEP", 0},
          {"http://h/dir/other", 0}}},
    };
    for (const Case &c : cases) {
        ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
        for (const Entry &entry : c.entries)
            ASSERT_EQ(urllist_add(list.get(), entry.item.c_str(), entry.type, "D", nullptr, 0), 0) << entry.item;
        for (const auto &[url, rc] : c.requests)
            EXPECT_EQ(lookup(list.get(), url.c_str()).rc, rc) << url << " after " << c.entries[0].item;
    }
    // The "Uc" entry added after an equal "U" one is case-insensitive, and each keeps its data.
    ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
    ASSERT_EQ(urllist_add(list.get(), "h/*/foo", "U", "C", "1", 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "h/*/Foo", "Uc", "C", "2", 0), 0);
    // Both entries fit the request foo, and the case-sensitive one answers it. FOO fits just the
    // case-insensitive one. Each therefore has a record of its own, although their lower-cased
    // texts are equal.
    EXPECT_EQ(cats_text(lookup(list.get(), "http://h/q/FOO").data), "2");
    EXPECT_EQ(cats_text(lookup(list.get(), "http://h/q/foo").data), "1");
}

// Entries of one host with one to three path segments, mixed-case texts, wildcards and both
// case kinds, against a plain model: an entry matches when each of its segments is "*", equals
// the request's segment, or (case-insensitive entries) equals it in lower case.
TEST(UrllistCase, RandomAgainstReferenceModel)
{
    struct Entry {
        std::vector<std::string> segments;
        bool nocase;
    };
    auto lower = [](std::string text) {
        for (char &c : text)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return text;
    };
    static const char *const words[] = {"a", "b", "ab", "mix", "seg", "x1", "ok", "Zz"};
    for (unsigned seed = 1; seed <= 12; seed++) {
        std::mt19937 random(seed);
        auto cased = [&](const char *word) {
            // Turns each letter to upper case with a chance of one half; digits stay as they are.
            // Entries and requests use the same words, so many pairs differ in letter case alone,
            // which is where the two kinds of entries part.
            std::string text = word;
            for (char &c : text)
                if (random() % 2)
                    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            return text;
        };
        auto some_word = [&]() {
            // Many distinct siblings make the trees tall enough to be indexed.
            std::string word = words[random() % 8];
            return random() % 3 == 0 ? word + std::to_string(random() % 40) : word;
        };
        ListPtr list(urllist_initialize(URLLIST_FLAG_NONE));
        std::vector<Entry> entries;
        int count = 50 + static_cast<int>(random() % 400);
        for (int i = 0; i < count; i++) {
            Entry entry{{}, random() % 2 == 0};
            size_t length = 1 + random() % 3;
            std::string item = "h.test";
            for (size_t k = 0; k < length; k++) {
                std::string segment = random() % 6 == 0 ? "*" : cased(some_word().c_str());
                entry.segments.push_back(segment);
                item += "/" + segment;
            }
            ASSERT_EQ(urllist_add(list.get(), item.c_str(), entry.nocase ? "Uc" : "U", "D", nullptr, 0), 0) << item;
            entries.push_back(entry);
        }
        int mismatches = 0;
        for (int r = 0; r < 1500; r++) {
            std::vector<std::string> segments;
            std::string url = "http://h.test";
            size_t length = 1 + random() % 3;
            for (size_t k = 0; k < length; k++) {
                std::string segment = cased(some_word().c_str());
                // A quarter of the segments is forced to lower case, and of the rest a quarter to
                // upper case. Uniform spellings would be rare among random mixtures, and they are
                // the ones that meet case-sensitive entries most readily.
                if (random() % 4 == 0)
                    segment = lower(segment);
                else if (random() % 4 == 0)
                    for (char &c : segment)
                        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                segments.push_back(segment);
                url += "/" + segment;
            }
            bool expected = false;
            for (const Entry &entry : entries) {
                // An entry covers all paths below it, so a shorter entry is compared by its own
                // segments alone. One that is longer than the request cannot match, and skipping
                // it also keeps the index below within the request's segments.
                if (entry.segments.size() > segments.size())
                    continue;
                bool all = true;
                for (size_t k = 0; k < entry.segments.size() && all; k++) {
                    const std::string &want = entry.segments[k];
                    all = want == "*" || want == segments[k] || (entry.nocase && lower(want) == lower(segments[k]));
                }
                expected = expected || all;
            }
            UrlPtr eu(urllist_explode(url.c_str(), nullptr, 1));
            ASSERT_NE(eu, nullptr);
            // The model says whether anything matches, not which entry wins, so only the code is
            // compared. Rules on precedence are covered by the tables above.
            bool got = urllist_lookup_data(list.get(), eu.get(), nullptr) == 0;
            // The counter rises only for a real difference, because the second operand is not
            // evaluated otherwise. Each seed prints its first five, and the total is checked after
            // the loop.
            if (got != expected && ++mismatches <= 5)
                ADD_FAILURE() << "seed " << seed << ": " << url << " expected " << expected << " got " << got;
        }
        EXPECT_EQ(mismatches, 0) << "seed " << seed;
        // Alternatives that were dropped for lack of space would cause misses the model does not
        // know. A count of 0 shows that the comparison was not affected by that limit.
        EXPECT_EQ(list->wildcard_stack_overflows.load(), 0u);
    }
}

// A list that never had an entry answers every lookup without its lock or a walk: what it answers
// must be what a list with entries of other kinds answers for the same request, and an entry of
// any kind, the default included, makes the list answer as before.
TEST(UrllistLookup, ListWithoutEntriesAnswersAsEveryKindOfLookupDid)
{
    struct Case {
        const char *name;
        std::vector<Line> lines;
        // The expected codes for three lookups on the same list: by URL, by string and by event
        // number. A default entry answers the first two but not the number, and an event entry
        // answers only the number.
        int url_rc, string_rc, num_rc;
    };
    const Case cases[] = {
        {"never filled", {}, 1, 1, 1},
        {"entries elsewhere", {{"other.test", "U", "D", nullptr}}, 1, 1, 1},
        {"default", {{"*", "N", "D", nullptr}}, 0, 0, 1},
        {"matching url", {{"a.test", "U", "D", nullptr}}, 0, 1, 1},
        {"keyword", {{"needle", "K", "D", nullptr}}, 0, 0, 1},
        {"event type", {{"virus", "T", "D", nullptr}}, 1, 1, 0},
        {"refused entry", {{"a.test", "U", "Z", nullptr}}, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int flags : {URLLIST_FLAG_NONE, URLLIST_FLAG_LOCKED}) {
            ListPtr list(urllist_initialize(flags));
            // The result of the add is not checked on purpose: the refused row needs an entry that
            // fails with an unknown action, after which the list has to behave like one that was
            // never filled.
            for (const Line &line : c.lines)
                add_line(list.get(), line);
            EXPECT_EQ(lookup(list.get(), "http://a.test/needle").rc, c.url_rc);
            UrlPtr eu(urllist_explode("http://a.test/needle", nullptr, 1));
            URLLIST_ITEM_DATA *data = nullptr;
            char *text = nullptr;
            // Default and keyword entries are not considered by the URL-only lookup, so of all
            // rows that find the URL in a full lookup only the one with a host entry succeeds
            // here. The text must be set in exactly that row.
            EXPECT_EQ(urllist_lookup_diag_urlonly(list.get(), eu.get(), &data, &text),
                      c.url_rc == 0 && std::string(c.name) == "matching url" ? 0 : 1);
            EXPECT_EQ(text != nullptr, c.url_rc == 0 && std::string(c.name) == "matching url");
            free(text);
            char *lower = nullptr;
            EXPECT_EQ(urllist_lookup_string_data(list.get(), "Some needle here", &lower, &data), c.string_rc);
            free(lower);
            // The pointer still holds the freed text's address. It is cleared because a miss may
            // leave it untouched, and both the check for null and the second free() below would
            // then work on the old value.
            text = nullptr;
            EXPECT_EQ(urllist_lookup_num_diag(list.get(), PREQ_VIRUS, &data, &text), c.num_rc);
            EXPECT_EQ(text != nullptr, c.num_rc == 0);
            free(text);
        }
    }
}

// ---- concurrency -----------------------------------------------------------------------------------------

TEST(UrllistThread, ReadersWhileOneWriterAdds)
{
    // Declared before the threads, so the list outlives them. The locked flag is what permits
    // lookups while another thread adds entries; the one entry added here must be found by all
    // readers at any moment.
    ListPtr list(urllist_initialize(URLLIST_FLAG_LOCKED));
    ASSERT_EQ(urllist_add(list.get(), "fixed.test", "U", "D", nullptr, 0), 0);
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 16; r++) {
        readers.emplace_back([&, r]() {
            int i = 0;
            while (!done.load()) {
                // The first label changes from round to round, and the readers start at different
                // numbers. The request still falls under fixed.test, so each lookup must hit,
                // whatever part of the tree the writer is changing.
                std::string url = "http://w" + std::to_string((i++ * 31 + r) % 100000) + ".fixed.test/p";
                UrlPtr eu(urllist_explode(url.c_str(), nullptr, 1));
                char *text = nullptr;
                if (urllist_lookup_diag(list.get(), eu.get(), nullptr, &text) != 0)
                    misses++;
                free(text);
                // Sixteen readers that never wait for each other would otherwise take nearly all
                // the CPU of a small machine from the one writer.
                std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < 100000; i++) {
        std::string item = "e" + std::to_string(i) + ".test/" + std::to_string(i % 13);
        ASSERT_EQ(urllist_add(list.get(), item.c_str(), "U", "C", "1", 0), 0);
    }
    // The readers loop until they see this flag, so it has to be set before they are joined. The
    // miss counter is read once all of them have ended.
    done = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(list->loaded_url_count, 100001);
}

// A reader that finds a locked list empty without its lock must see the entry a writer adds as
// soon as the add has returned: every lookup after the writer's word finds it, none before does.
TEST(UrllistThread, EmptyListSeesTheFirstEntryOnceAdded)
{
    for (int round = 0; round < 50; round++) {
        ListPtr list(urllist_initialize(URLLIST_FLAG_LOCKED));
        std::atomic<bool> added{false};
        // Tells the main thread that the reader has finished at least one lookup on the empty
        // list. Without it the entry could be added before the reader had started, and the round
        // would test nothing.
        std::atomic<bool> reading{false};
        int wrong = 0;
        std::thread reader([&]() {
            UrlPtr eu(urllist_explode("http://first.test/", nullptr, 1));
            for (;;) {
                // The flag is read before the lookup, not after it. If it is already set here, the
                // add had returned before this lookup began, and a miss is then an error. Read
                // afterwards, it could turn true between the two and blame a lookup that was
                // allowed to miss.
                const bool after = added.load(std::memory_order_acquire);
                URLLIST_ITEM_DATA *data = nullptr;
                const int rc = urllist_lookup_data(list.get(), eu.get(), &data);
                reading.store(true);
                if (after) {
                    wrong += rc == 0 && data != nullptr ? 0 : 1;
                    return;
                }
            }
        });
        while (!reading.load())
            std::this_thread::yield();
        ASSERT_EQ(urllist_add(list.get(), "first.test", "U", "A", nullptr, 0), 0);
        // The release store pairs with the reader's acquire load. The plain counter needs no
        // atomic type: the reader alone writes it, and it is read here after join().
        added.store(true, std::memory_order_release);
        reader.join();
        EXPECT_EQ(wrong, 0) << "round " << round;
    }
}

// ---- paths as an origin reads them ---------------------------------------------------------------

std::string path_tokens(const char *url, int not_list_url, int flags = 0)
{
    UrlPtr eu(urllist_explode_hash(url, nullptr, not_list_url, flags));
    // A failed cut gives "none", so it cannot be mistaken for a URL whose path came out empty,
    // which gives "".
    if (!eu)
        return "none";
    std::vector<std::string> out;
    for (const URLLIST_TOKEN *t = eu->tokens; t->item != nullptr; t++)
        if (t->type == UP_PATH || t->type == UP_QUERY)
            out.push_back(std::string(t->type == UP_PATH ? "P:" : "Q:") + t->item);
    return join(out);
}

// The dot-segment examples of RFC 3986 section 5.4 (their merged paths against the base
// /b/c/d;p), escapes of unreserved characters in either hex case, and what stays as written:
// other escapes (with one case of hex), parameters, letter case and the query. Request URLs
// and list entries are cut alike.
TEST(UrllistExplode, PathsAreCutAsAnOriginReadsThem)
{
    struct Case {
        const char *path;
        const char *tokens;
    };
    // Escaped dots are decoded before the dot rule applies, but an escaped slash does not divide
    // segments. Thus /a/%2e%2e%2fb has the segments a and ..%2Fb, and the second is no dot segment
    // because more follows the two dots. Surplus ".." at the top are dropped, so /b/c/../../../g
    // still gives g.
    const Case cases[] = {
        {"/b/c/g", "P:b P:c P:g"},
        {"/b/c/./g", "P:b P:c P:g"},
        {"/b/c/g/", "P:b P:c P:g"},
        {"/b/c/.", "P:b P:c"},
        {"/b/c/./", "P:b P:c"},
        {"/b/c/..", "P:b"},
        {"/b/c/../", "P:b"},
        {"/b/c/../g", "P:b P:g"},
        {"/b/c/../..", ""},
        {"/b/c/../../", ""},
        {"/b/c/../../g", "P:g"},
        {"/b/c/../../../g", "P:g"},
        {"/b/c/../../../../g", "P:g"},
        {"/./g", "P:g"},
        {"/../g", "P:g"},
        {"/b/c/g.", "P:b P:c P:g."},
        {"/b/c/.g", "P:b P:c P:.g"},
        {"/b/c/g..", "P:b P:c P:g.."},
        {"/b/c/..g", "P:b P:c P:..g"},
        {"/b/c/./../g", "P:b P:g"},
        {"/b/c/./g/.", "P:b P:c P:g"},
        {"/b/c/g/./h", "P:b P:c P:g P:h"},
        {"/b/c/g/../h", "P:b P:c P:h"},
        {"/b/c/g;x=1/./y", "P:b P:c P:g;x=1 P:y"},
        {"/b/c/g;x=1/../y", "P:b P:c P:y"},
        // An empty segment is one the ".." after it removes, as an origin that keeps "//" does.
        {"/a//../c", "P:a P:c"},
        // Escaped dots are dots; escapes of unreserved characters in either case of hex.
        {"/%2e/private/s", "P:private P:s"},
        {"/x/%2e%2e/private/s", "P:private P:s"},
        {"/x/%2E%2e/private", "P:private"},
        {"/x/.%2E/private", "P:private"},
        {"/%70rivate/s", "P:private P:s"},
        {"/privat%65/s", "P:private P:s"},
        {"/%41%5a%61%7A%30%39%2D%2E%5F%7E", "P:AZaz09-._~"},
        {"/%7e%5f", "P:~_"},
        // Other escapes stay escapes, their hex in upper case; ";..", "..;" and a bad escape
        // are no dot segments.
        {"/a%2fb/%2F", "P:a%2Fb P:%2F"},
        {"/%00/%25/%ff%C3%bc", "P:%00 P:%25 P:%FF%C3%BC"},
        {"/a/..;x/b", "P:a P:..;x P:b"},
        {"/a/;../b", "P:a P:;.. P:b"},
        {"/%zz/%2/%", "P:%zz P:%2 P:%"},
        {"/a/%2e%2e%2fb", "P:a P:..%2Fb"},
        // The query is not touched.
        {"/a/../b?x=/../%41", "P:b Q:x=/../%41"},
        {"/a/%2e?%2e", "P:a Q:%2e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = std::string("http://allowed.test") + c.path;
        EXPECT_EQ(path_tokens(url.c_str(), 1), c.tokens);
        EXPECT_EQ(path_tokens(url.c_str(), 0), c.tokens);
        // A list entry without a scheme cuts its path alike.
        EXPECT_EQ(path_tokens((std::string("allowed.test") + c.path).c_str(), 0), c.tokens);
    }
    // A lower-cased entry has its escapes in lower case too, as lookups without case read
    // request tokens; a hashed one is hash text and stays as written.
    EXPECT_EQ(path_tokens("allowed.test/%70RIVATE/%2F/./X", 0, URLLIST_TYPE_NOCASE), "P:private P:%2f P:x");
    EXPECT_EQ(path_tokens("allowed.test/%41/.", 0, URLLIST_TYPE_HASH), "P:%41 P:.");
}

// List entries spelt in any of these ways decide the requests of every other spelling.
TEST(UrllistLookup, PathEntriesOfAnySpellingMatchEverySpelling)
{
    struct Case {
        const char *entry;
        const char *url;
        int rc;
    };
    // Both sides are brought to the same form, the entry when it is added and the request when it
    // is cut. The misses show the limits: /private/../public has left the folder, and an escaped
    // slash makes %2Fprivate one segment of its own, which is not the segment private.
    const Case cases[] = {
        {"allowed.test/private/", "http://allowed.test/%70rivate/secret.txt", 0},
        {"allowed.test/private/", "http://allowed.test/privat%65/secret.txt", 0},
        {"allowed.test/private/", "http://allowed.test/./private/secret.txt", 0},
        {"allowed.test/private/", "http://allowed.test/x/../private/secret.txt", 0},
        {"allowed.test/private/", "http://allowed.test/%2e/private/secret.txt", 0},
        {"allowed.test/private/", "http://allowed.test/x/%2e%2e/private/secret.txt", 0},
        {"allowed.test/private/", "http://allowed.test/private2/", 1},
        {"allowed.test/private/", "http://allowed.test/private/../public", 1},
        {"allowed.test/private/", "http://allowed.test/%2Fprivate/", 1},
        {"allowed.test/%70rivate/", "http://allowed.test/private/a", 0},
        {"allowed.test/x/../private/", "http://allowed.test/private/a", 0},
        {"allowed.test/a%2fb/", "http://allowed.test/a%2Fb/c", 0},
        {"allowed.test/a%2fb/", "http://allowed.test/a/b/c", 1},
        {"allowed.test/%7Euser/", "http://allowed.test/~user/c", 0},
        {"http://allowed.test/private/", "http://allowed.test:80/%2E%2E/private", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.url);
        ListPtr list = qxtest::new_list();
        ASSERT_EQ(urllist_add(list.get(), c.entry, "U", "D", nullptr, 0), 0);
        EXPECT_EQ(lookup(list.get(), c.url).rc, c.rc);
    }
}

// RFC 3986 as it is written, for the randomised test: escapes of unreserved characters decoded
// and the rest in upper case (section 6.2.2), then the buffer algorithm of section 5.2.4.
std::string rfc3986_path(const std::string &path)
{
    auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Decoding comes first and runs over the whole path, since the dot rules below must see
    // "%2e%2e" as "..". In the other order such a segment would survive as an ordinary one. A
    // percent sign without two hexadecimal digits behind it is copied as it stands.
    std::string in;
    for (size_t i = 0; i < path.size(); i++) {
        if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) && hex(path[i + 2])) {
            const char value = static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            if (isalnum(static_cast<unsigned char>(value)) || strchr("-._~", value) != nullptr)
                in += value;
            else
                in += std::string("%") + static_cast<char>(toupper(path[i + 1])) +
                      static_cast<char>(toupper(path[i + 2]));
            i += 2;
        } else {
            in += path[i];
        }
    }
    std::string out;
    // Takes the last segment off the output together with its slash. On an output without a slash
    // it empties the text, so going up from the top is harmless.
    auto pop = [&out] {
        const size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    auto starts = [&in](const char *prefix) { return in.rfind(prefix, 0) == 0; };
    // Each round removes something from the front of the input or moves a segment to the output,
    // until nothing is left. For /x/../private the output is first /x; then /../ becomes / and /x
    // is taken off again; the rest moves over and the result is /private.
    while (!in.empty()) {
        if (starts("../")) {
            in.erase(0, 3);
        } else if (starts("./")) {
            in.erase(0, 2);
        } else if (starts("/./")) {
            in.replace(0, 3, "/");
        } else if (in == "/.") {
            in = "/";
        } else if (starts("/../")) {
            in.replace(0, 4, "/");
            pop();
        } else if (in == "/..") {
            in = "/";
            pop();
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // The search starts behind a leading slash, so the segment is moved together with the
            // slash in front of it and the next slash stays in the input, where the dot rules
            // expect it.
            const size_t end = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, end);
            in.erase(0, end == std::string::npos ? in.size() : end);
        }
    }
    return out;
}

// Splits at slashes and drops empty pieces, so "/private/" and "/private" give the same single
// segment. This is the view the tokens give of a path, and it is applied after normalisation: an
// empty segment still has to be there when a ".." removes it.
std::vector<std::string> nonempty_segments(const std::string &path)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!segment.empty())
            out.push_back(segment);
        if (slash == std::string::npos)
            return out;
        start = slash + 1;
    }
}

// Random paths of segments, dots and escapes: a request is denied by a path entry exactly when
// the segments of its path's RFC 3986 normal form begin with those of the entry's.
TEST(UrllistLookup, RandomPathsAreDecidedByTheirNormalForm)
{
    const unsigned seed = 81813;
    std::mt19937 random(seed);
    // The entries themselves need normalising: the last one becomes A and c, the second x and %2F.
    // Their expected segments come from the reference function above and not from the exploder, so
    // a shared mistake cannot cancel out.
    const std::vector<std::string> entries = {"/private/", "/x/%2f/", "/%7Euser/a", "/A/b/../c"};
    ListPtr list = qxtest::new_list();
    std::vector<std::vector<std::string>> entry_segments;
    for (const std::string &entry : entries) {
        ASSERT_EQ(urllist_add(list.get(), ("allowed.test" + entry).c_str(), "U", "D", nullptr, 0), 0) << entry;
        entry_segments.push_back(nonempty_segments(rfc3986_path(entry)));
    }
    const char *const pieces[] = {"private", "%70rivate", "privat%65", "PRIVATE", "private2", ".", "..", "%2e",
                                  "%2E%2e", ".%2e", "x", "%2f", "%2F", "%78", "~user", "%7euser", "%7E%75ser",
                                  "a", "%61", "A", "b", "c", "", "..;p", "%25", "%zz", "%", "g.", ".g"};
    const size_t piece_count = sizeof(pieces) / sizeof(pieces[0]);
    for (int n = 0; n < 10000; n++) {
        std::string path;
        const int segments = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < segments; i++) {
            path += "/";
            // One segment in three is glued together from two pieces. This creates cases the list
            // does not hold as such: two single dots become "..", and "%2e" with "." becomes a dot
            // segment in mixed spelling.
            const int parts = 1 + static_cast<int>(random() % 3 == 0 ? 1 : 0);
            for (int j = 0; j < parts; j++)
                path += pieces[random() % piece_count];
        }
        const std::vector<std::string> normal = nonempty_segments(rfc3986_path(path));
        // An entry applies when its segments stand at the beginning of the request's. The size is
        // compared first, because std::equal reads as many elements from the request as the entry
        // has.
        bool expected = false;
        for (const std::vector<std::string> &entry : entry_segments)
            expected |= normal.size() >= entry.size() && std::equal(entry.begin(), entry.end(), normal.begin());
        // A quarter of the requests get a query that looks like a path leading to the denied
        // folder. The expected value is worked out from the path alone, so a cut that let the
        // query influence the path would fail.
        const std::string url = "http://allowed.test" + path + (random() % 4 == 0 ? "?q=/../private/" : "");
        UrlPtr eu(urllist_explode(url.c_str(), nullptr, 1));
        ASSERT_NE(eu, nullptr) << url;
        URLLIST_ITEM_DATA *data = nullptr;
        const bool denied = urllist_lookup_data(list.get(), eu.get(), &data) == 0;
        // The first difference ends the test and prints the seed, the case number, the URL and its
        // normal form. That is enough to decide which side is wrong without running the 10000
        // cases again.
        ASSERT_EQ(denied, expected) << "seed " << seed << " case " << n << ": " << url << " (normal form "
                                    << rfc3986_path(path) << ")";
    }
}

}  // namespace
