// Regular-expression lists: the rule-line readers (decoding choice, invalid field layouts,
// refused expressions), the rule-file reader with its counters and messages, and the rewrite a
// loaded rule performs.

#include "pcrelist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qxtest.h"
#include "urllist_fixture.h"

namespace {

using qxtest::ListPtr;
using qxtest::new_list;

std::string data_file(const char *name)
{
    return qxtest::list_data_file(name);
}

// The exploded URL is needed just for the lookup and is freed on both outcomes. The returned data
// belongs to the list and must not be used after the list is gone. Null means that the URL could
// not be split or that no entry matched.
const URLLIST_ITEM_DATA *entry_for(URLLIST *list, const char *url)
{
    URLLIST_EXPLODED_URL *eu = urllist_explode(url, nullptr, 1);
    if (eu == nullptr)
        return nullptr;
    URLLIST_ITEM_DATA *data = nullptr;
    int rc = urllist_lookup_data(list, eu, &data);
    urllist_free_urllist_exploded_url(eu);
    return rc == 0 ? data : nullptr;
}

// The URL the list's rewrite makes of `url`, or "-" when nothing matches or changes.
std::string rewrite(URLLIST *list, const char *url)
{
    const URLLIST_ITEM_DATA *data = entry_for(list, url);
    if (data == nullptr)
        return "-";
    // The action allocates the new text and the caller frees it. It starts as null so that free is
    // harmless when no text was made, and the result is copied into a string first.
    char *out = nullptr;
    int rc = urllist_action_process_action(data, nullptr, url, &out, nullptr);
    std::string result = rc == URLLIST_ACTION_RESULT_NEWTEXT && out != nullptr ? out : "-";
    free(out);
    return result;
}

using LineFn = int (*)(URLLIST *, char *);

// The line functions take a writable buffer and may change it, so each call gets a fresh copy and
// the literals stay untouched.
int add_rule(LineFn fn, URLLIST *list, const char *line)
{
    std::string copy(line);
    return fn(list, copy.data());
}

TEST(PcrelistLine, DecodingChoosesTheAction)
{
    struct Case {
        LineFn fn;
        const char *line;
        int postprocess;  // second letter of the action, 0 for plain "R"
    };
    // The fourth field selects the decoding by how it starts: 0 gives none and 1 gives 'u', even
    // with other characters after them, while 2 and x both give 'b'.
    const Case cases[] = {
        {pcrelist_embeddedlist_add_line, "http://a.test/ ^(.*)$ $1 0", 0},
        {pcrelist_embeddedlist_add_line, "http://a.test/ ^(.*)$ $1 1", 'u'},
        {pcrelist_embeddedlist_add_line, "http://a.test/ ^(.*)$ $1 2", 'b'},
        {pcrelist_embeddedlist_add_line, "http://a.test/ ^(.*)$ $1 x", 'b'},
        {pcrelist_embeddedlist_add_line, "http://a.test/ ^(.*)$ $1 0whatever", 0},
        {pcrelist_embeddedlist_add_line, "http://a.test/ ^(.*)$ $1 1x", 'u'},
        // The rewrite list ignores the fourth field.
        {pcrelist_rewritelist_add_line, "http://a.test/ ^(.*)$ $1 1", 0},
        {pcrelist_rewritelist_add_line, "http://a.test/ ^(.*)$ $1 2", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A new list for each case keeps the loaded count at 1 and stops an earlier rule from
        // answering the lookup.
        ListPtr list = new_list();
        ASSERT_EQ(add_rule(c.fn, list.get(), c.line), 0);
        const URLLIST_ITEM_DATA *data = entry_for(list.get(), "http://a.test/");
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->action, UA_REGREPLACE);
        EXPECT_EQ(data->ttl, 0);
        // action_data has no type of its own. Reading it as RegRData is right for the
        // UA_REGREPLACE action checked above.
        const auto *rule = static_cast<const RegRData *>(data->action_data);
        ASSERT_NE(rule, nullptr);
        EXPECT_STREQ(rule->regexp, "^(.*)$");
        EXPECT_STREQ(rule->replace, "$1");
        EXPECT_EQ(rule->postprocess, c.postprocess);
        EXPECT_EQ(list->loaded_url_count, 1);
    }
}

TEST(PcrelistLine, InvalidLayoutsAreSkipped)
{
    struct Case {
        const char *line;
        int rc;
        const char *message;  // expected in the log
    };
    // A rule needs exactly four non-empty fields with single spaces between them. Two spaces in a
    // row make an empty field, so they are refused and not skipped over. The messages quote the
    // full line, so it must still be whole when it is logged.
    const Case cases[] = {
        {"http://a.test/ a b 0 extra", URLLIST_ERROR_ACTION,
         "Rewrite URL list: Skip invalid entry 'http://a.test/ a b 0 extra'\n"},
        {"http://a.test/  b 0", URLLIST_ERROR_ACTION, "Rewrite URL list: Skip invalid entry 'http://a.test/  b 0'\n"},
        {"http://a.test/ a  0", URLLIST_ERROR_ACTION, "Rewrite URL list: Skip invalid entry 'http://a.test/ a  0'\n"},
        {"http://a.test/ a b ", URLLIST_ERROR_ACTION, "Rewrite URL list: Skip invalid entry 'http://a.test/ a b '\n"},
        {" a b 0", URLLIST_ERROR_ACTION, "Rewrite URL list: Skip invalid entry ' a b 0'\n"},
        {"http://a.test/ a b", URLLIST_ERROR_ACTION, "Rewrite URL list: Skip invalid entry 'http://a.test/ a b'\n"},
        {"http://a.test/", URLLIST_ERROR_ACTION, "Rewrite URL list: Skip invalid entry 'http://a.test/'\n"},
        {"", URLLIST_ERROR_ACTION, "Rewrite URL list: Skip invalid entry ''\n"},
        // The rewrite action refuses the expression.
        {"http://a.test/ ( $1 0", URLLIST_ERROR_ACTION, "bad action argument '( $1' for action 'R'"},
    };
    // Both readers share the layout check: the rewrite list ignores the value of the fourth field
    // but still refuses a line without it.
    for (LineFn fn : {LineFn(pcrelist_embeddedlist_add_line), LineFn(pcrelist_rewritelist_add_line)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string("'") + c.line + "'");
            ListPtr list = new_list();
            qxtest::StderrCapture capture;
            EXPECT_EQ(add_rule(fn, list.get(), c.line), c.rc);
            std::string err = capture.text();
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            // A refused rule must leave nothing behind: neither a count nor a partly built branch
            // below the root.
            EXPECT_EQ(list->loaded_count, 0);
            EXPECT_EQ(list->root.child, nullptr);
        }
    }
}

TEST(PcrelistLine, MissingArguments)
{
    char line[] = "http://a.test/ a b 0";
    EXPECT_EQ(pcrelist_embeddedlist_add_line(nullptr, line), URLLIST_ERROR_NULL);
    ListPtr list = new_list();
    EXPECT_EQ(pcrelist_embeddedlist_add_line(list.get(), nullptr), URLLIST_ERROR_NULL);
    EXPECT_EQ(pcrelist_rewritelist_add_line(list.get(), nullptr), URLLIST_ERROR_NULL);
}

TEST(PcrelistFile, EmbeddedRuleFile)
{
    ListPtr list = new_list();
    // The counters start at different non-zero values, so a reader that reset them or mixed them
    // up would give other sums.
    int loaded = 10;
    int total = 100;
    qxtest::StderrCapture capture;
    const std::string path = data_file("embedded_rules.dat");
    ASSERT_EQ(pcrelist_add_file(list.get(), path.c_str(), pcrelist_embeddedlist_add_line, &loaded, &total), 0);
    std::string err = capture.text();
    // Counters are incremented, not reset: 3 rules loaded of 7 (the unterminated last is not read).
    EXPECT_EQ(loaded, 13);
    EXPECT_EQ(total, 107);
    // Lines with a bad layout are reported twice, once by the line function and once by the file
    // reader, which adds its own message for each line it skips.
    for (const char *message : {
             "Rewrite URL list: Skip invalid entry 'http://five.test/ a b 0 extra'\n",
             "PCRE List load: Skip Malformed URL entry 'http://five.test/ a b 0 extra'\n",
             "Rewrite URL list: Skip invalid entry 'http://empty.test/  b 0'\n",
             "PCRE List load: Skip Malformed URL entry 'http://empty.test/  b 0'\n",
             "PCRE List load: Skip Malformed URL entry 'http://badre.test/ ( $1 0'\n",
             "PCRE List load: Skip Malformed URL entry 'http://three.test/ a b'\n",
         })
        EXPECT_NE(err.find(message), std::string::npos) << message << err;
    const std::string warning = "File " + path + " ends without a line feed: its last line is not read\n";
    size_t at = err.find(warning);
    EXPECT_NE(at, std::string::npos) << err;
    // Searching on from just behind the first hit shows that the warning is given once.
    EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;

    struct Case {
        const char *url;
        const char *rewritten;
    };
    // The first three rows reach the inner URL by the three decodings: as it stands,
    // percent-decoded and base64-decoded. The others belong to lines that were refused or, for
    // last.test, not read, so nothing is rewritten.
    const Case cases[] = {
        {"http://plain.test/?u=http://inner.test/a", "http://inner.test/a"},
        {"http://urlenc.test/?u=http%3A%2F%2Finner.test%2Fb", "http://inner.test/b"},
        {"http://b64.test/?u=aHR0cDovL2lubmVyLnRlc3QvYw==", "http://inner.test/c"},
        {"http://five.test/", "-"},
        {"http://badre.test/", "-"},
        {"http://last.test/", "-"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rewrite(list.get(), c.url), c.rewritten) << c.url;
}

TEST(PcrelistFile, CountersAreOptional)
{
    ListPtr list = new_list();
    qxtest::StderrCapture quiet;
    // Null counters are allowed, and the list still counts for itself. The rewrite reader accepts
    // the same three rules, since the layout it requires is the same.
    EXPECT_EQ(pcrelist_add_file(list.get(), data_file("embedded_rules.dat").c_str(), pcrelist_rewritelist_add_line,
                                nullptr, nullptr),
              0);
    EXPECT_EQ(list->loaded_url_count, 3);
}

TEST(PcrelistFile, MissingArgumentsAndUnreadableFile)
{
    ListPtr list = new_list();
    const std::string path = data_file("embedded_rules.dat");
    int loaded = 0;
    int total = 0;
    EXPECT_EQ(pcrelist_add_file(nullptr, path.c_str(), pcrelist_embeddedlist_add_line, &loaded, &total), -1);
    EXPECT_EQ(pcrelist_add_file(list.get(), nullptr, pcrelist_embeddedlist_add_line, &loaded, &total), -1);
    EXPECT_EQ(pcrelist_add_file(list.get(), path.c_str(), nullptr, &loaded, &total), -1);

    qxtest::TempDir dir;
    // The directory exists but the file does not, so opening it is what fails. The counters and
    // the list must then stay as they were.
    const std::string missing = dir.file("missing.dat");
    qxtest::StderrCapture capture;
    EXPECT_EQ(pcrelist_add_file(list.get(), missing.c_str(), pcrelist_embeddedlist_add_line, &loaded, &total), -1);
    EXPECT_NE(capture.text().find("PCRE LIST: could not open file " + missing + " for reading\n"), std::string::npos);
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(list->total_count, 0);
}

// A line function that reports the given result for lines naming it ("... -2") and adds nothing.
int scripted_line(URLLIST *, char *line)
{
    // The number after the last space becomes the result, so "r -2" returns -2. A line without a
    // space returns 0, which counts as loaded.
    const char *last = strrchr(line, ' ');
    int rc = last != nullptr ? atoi(last + 1) : 0;
    line[0] = '\0';  // the reader must not depend on the line after the call
    return rc;
}

TEST(PcrelistFile, LineResultsDecideSkipOrStop)
{
    struct Case {
        const char *text;
        int rc;
        int loaded;
        int total;
        const char *message;
    };
    // Results -9 and -3 skip the line and reading goes on; -2 and -5 stop it with -1. The failing
    // line is in the total but not among the loaded ones, so "r 0", "r -2", "r 0" gives 1 of 2 and
    // the third line is not reached. The comment line "#r -2" would stop the reader if it were
    // passed on, so it and the empty line must be dropped before counting.
    const Case cases[] = {
        {"r 0\nr 0\n", 0, 2, 2, nullptr},
        {"r -9\nr 0\n", 0, 1, 2, "PCRE List load: Skip Malformed URL entry 'r -9'\n"},
        {"r -3\nr 0\n", 0, 1, 2, "PCRE List load: Skip Malformed URL entry 'r -3'\n"},
        {"r 0\nr -2\nr 0\n", -1, 1, 2, "PCRE List load: Could not add to URL list for 'r -2'\n"},
        {"r -5\nr 0\n", -1, 0, 1, "PCRE List load: Could not add to URL list for 'r -5'\n"},
        {"#r -2\n\nr 0\r\n", 0, 1, 1, nullptr},
        {"", 0, 0, 0, nullptr},
    };
    qxtest::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        qxtest::write_file(dir.file("rules.dat"), c.text);
        ListPtr list = new_list();
        int loaded = 0;
        int total = 0;
        qxtest::StderrCapture capture;
        EXPECT_EQ(pcrelist_add_file(list.get(), dir.file("rules.dat").c_str(), scripted_line, &loaded, &total), c.rc);
        std::string err = capture.text();
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_EQ(total, c.total);
        // A case without a message demands silence: nothing at all may be written to the error
        // output.
        if (c.message != nullptr)
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}

}  // namespace
