// URL list entry lines: the line forms under every hint, refusal messages, the file reader,
// the piecewise reader against the file reader, and the dump of the URL tree.

#include "urllist_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxtest.h"
#include "urllist_fixture.h"

namespace {

using qxtest::ListPtr;
using qxtest::new_list;

std::string data_file(const char *name)
{
    return qxtest::list_data_file(name);
}

// What a lookup of one URL finds: "-" for no match, else the action letter and its payload
// ("C:5,7", "T:text", "A", "D").
std::string find(URLLIST *list, const char *url)
{
    URLLIST_EXPLODED_URL *eu = urllist_explode(url, nullptr, 1);
    if (eu == nullptr)
        return "explode failed";
    URLLIST_ITEM_DATA *data = nullptr;
    int rc = urllist_lookup_data(list, eu, &data);
    urllist_free_urllist_exploded_url(eu);
    if (rc != 0 || data == nullptr)
        return "-";
    switch (data->action) {
    case UA_ALLOW:
        return "A";
    case UA_DENY:
        return "D";
    case UA_CATEGORY: {
        char text[256];
        category_btoa(static_cast<const cat_t *>(data->action_data), text, sizeof(text));
        return std::string("C:") + text;
    }
    case UA_TEXT:
        return std::string("T:") + static_cast<const char *>(data->action_data);
    default:
        return "action " + std::to_string(data->action);
    }
}

int add_text_line(URLLIST *list, const char *line, int hint)
{
    std::string copy(line);
    return urllist_add_line(list, copy.data(), hint);
}

// ---- line forms --------------------------------------------------------------------------------

TEST(UrllistFileLine, FormsUnderEveryHint)
{
    struct Case {
        int hint;
        const char *line;
        const char *url;     // looked up afterwards
        const char *found;   // what the lookup finds
        int total;           // entries the list was asked to add
    };
    const Case cases[] = {
        // Two fields: the hint decides; 0, 4 and unknown hints read the value as categories.
        {0, "http://a.test/x 5,7", "http://a.test/x", "C:5,7", 1},
        {1, "http://a.test/x 5", "http://a.test/x", "D", 1},
        {2, "http://a.test/x 5", "http://a.test/x", "A", 1},
        {3, "http://a.test/x 1", "http://a.test/x", "A", 1},
        {3, "http://a.test/x 0", "http://a.test/x", "D", 1},
        {3, "http://a.test/x 10", "http://a.test/x", "A", 1},
        {3, "http://a.test/x yes", "http://a.test/x", "D", 1},
        {4, "http://a.test/x 8", "http://a.test/x", "C:8", 1},
        {5, "http://a.test/x 9", "http://a.test/x", "C:9", 1},
        {77, "http://a.test/x 6", "http://a.test/x", "C:6", 1},
        // Untyped items are classified as usual: without "://" the item is a keyword.
        {3, "a.test/x 1", "http://a.test/x", "A", 1},
        {3, "b.test/x 0", "http://b.test/x", "D", 1},
        // Three fields, second starting with a digit: the third field is the value.
        {0, "http://a.test/x 42 12", "http://a.test/x", "C:12", 1},
        {3, "http://a.test/x 9 1", "http://a.test/x", "A", 1},
        {4, "http://a.test/x 7 5", "http://a.test/x", "C:5", 1},
        // Three fields: item, type, action.
        {0, "http://a.test/x U D", "http://a.test/x", "D", 1},
        {1, "http://a.test/x U A", "http://a.test/x", "D", 1},
        {2, "http://a.test/x U D", "http://a.test/x", "A", 1},
        {3, "http://a.test/x U A", "http://a.test/x", "A", 1},
        {3, "http://a.test/x U D", "http://a.test/x", "D", 1},
        {3, "http://a.test/x U C", "http://a.test/x", "-", 0},
        {4, "http://a.test/x U D", "http://a.test/x", "-", 0},
        {4, "http://a.test/x U C", "http://a.test/x", "-", 0},
        {5, "http://a.test/x U A", "http://a.test/x", "A", 1},
        // Four fields: item, type, action, arguments.
        {0, "http://a.test/x U C 3,4", "http://a.test/x", "C:3,4", 1},
        {1, "http://a.test/x U C 3", "http://a.test/x", "D", 1},
        {2, "http://a.test/x U C 3", "http://a.test/x", "A", 1},
        {3, "http://a.test/x U D whatever", "http://a.test/x", "D", 1},
        {3, "http://a.test/x U C 3", "http://a.test/x", "-", 0},
        {4, "http://a.test/x U C 3", "http://a.test/x", "C:3", 1},
        {4, "http://a.test/x U A 3", "http://a.test/x", "-", 0},
        {5, "http://a.test/x U C 2", "http://a.test/x", "C:2", 1},
        // The fourth field keeps the rest of the line, blanks included.
        {0, "http://a.test/x U T w4 w5", "http://a.test/x", "T:w4 w5", 1},
        {0, "http://a.test/x U T w4  w5 ", "http://a.test/x", "T:w4  w5 ", 1},
        // Two blanks make an empty type field: the item is classified untyped.
        {1, "http://a.test/x  5", "http://a.test/x", "D", 1},
        {0, "http://a.test/x  D", "http://a.test/x", "D", 1},
        // One field says nothing.
        {0, "http://a.test/x", "http://a.test/x", "-", 0},
        {3, "http://a.test/x", "http://a.test/x", "-", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hint) + " '" + c.line + "'");
        ListPtr list = new_list();
        qxtest::StderrCapture quiet;
        EXPECT_EQ(add_text_line(list.get(), c.line, c.hint), 0);
        EXPECT_EQ(find(list.get(), c.url), c.found);
        EXPECT_EQ(list->total_count, c.total);
    }
}

TEST(UrllistFileLine, EntriesNeverExpire)
{
    ListPtr list = new_list();
    ASSERT_EQ(add_text_line(list.get(), "http://a.test/x 1", 3), 0);
    URLLIST_EXPLODED_URL *eu = urllist_explode("http://a.test/x", nullptr, 1);
    ASSERT_NE(eu, nullptr);
    URLLIST_ITEM_DATA *data = nullptr;
    EXPECT_EQ(urllist_lookup_data(list.get(), eu, &data), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->ttl, -1);
    urllist_free_urllist_exploded_url(eu);
}

TEST(UrllistFileLine, RefusedEntriesAreLoggedAndReportSuccess)
{
    struct Case {
        int hint;
        const char *line;
        const char *message;
    };
    const Case cases[] = {
        {0, "http://a.test/x U Z", "urllist_add_file: failed to add item 'http://a.test/x' type: 'U' action: 'Z'\n"},
        {0, "http://a.test/x U Z more args",
         "urllist_add_file: failed to add item 'http://a.test/x' type: 'U' action: 'Z more args'\n"},
        {0, "http://a.test/x  5", "urllist_add_file: failed to add item 'http://a.test/x' type: '' action: '5'\n"},
        {0, "http://a.test/x abc", "urllist_add_file: failed to add url 'http://a.test/x' with categories 'abc'\n"},
        {0, "http://a.test/x ", "urllist_add_file: failed to add url 'http://a.test/x' with categories ''\n"},
        {5, "http://a.test/x abc", "urllist_add_file: failed to add url 'http://a.test/x' with categories 'abc'\n"},
        {0, "http://a.test/x U R (", "urllist_add_file: failed to add item 'http://a.test/x' type: 'U' action: 'R ('\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ListPtr list = new_list();
        qxtest::StderrCapture capture;
        EXPECT_EQ(add_text_line(list.get(), c.line, c.hint), 0);
        std::string err = capture.text();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(list->loaded_count, 0);
    }
}

TEST(UrllistFileLine, MissingArguments)
{
    ListPtr list = new_list();
    char line[] = "http://a.test/ 1";
    EXPECT_EQ(urllist_add_line(nullptr, line, 0), URLLIST_ERROR_NULL);
    EXPECT_EQ(urllist_add_line(list.get(), nullptr, 0), URLLIST_ERROR_NULL);
    EXPECT_EQ(urllist_add_file(nullptr, data_file("allow_deny_hint.dat").c_str(), 3), URLLIST_ERROR_NULL);
    EXPECT_EQ(urllist_add_file(list.get(), nullptr, 3), URLLIST_ERROR_NULL);
    char *pending = nullptr;
    size_t size = 0;
    EXPECT_EQ(urllist_add_buffer(nullptr, "x\n", &pending, &size, 0), URLLIST_ERROR_NULL);
    EXPECT_EQ(urllist_add_buffer(list.get(), "x\n", nullptr, &size, 0), URLLIST_ERROR_NULL);
    EXPECT_EQ(list->total_count, 0);
}

// ---- files -----------------------------------------------------------------------------------------

TEST(UrllistFileRead, AllowDenyFile)
{
    ListPtr list = new_list();
    ASSERT_EQ(urllist_add_file(list.get(), data_file("allow_deny_hint.dat").c_str(), URLLIST_FILE_HINT_ALLOW_DENY), 0);
    struct Case {
        const char *url;
        const char *found;
    };
    const Case cases[] = {
        {"http://allow.test/x", "A"},   {"http://deny.test/x", "D"},      {"http://ten.test/", "A"},
        {"http://typed.test/", "A"},    {"http://typed-deny.test/", "D"}, {"http://skipped.test/", "-"},
        {"http://skipped4.test/", "-"}, {"http://digit.test/", "A"},      {"http://comment.test/", "-"},
        {"http://single.test/", "-"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(find(list.get(), c.url), c.found) << c.url;
    EXPECT_EQ(list->total_count, 6);
    EXPECT_EQ(list->loaded_count, 6);
}

TEST(UrllistFileRead, UnopenableFileAddsNothing)
{
    qxtest::TempDir dir;
    ListPtr list = new_list();
    EXPECT_EQ(urllist_add_file(list.get(), dir.file("missing.dat").c_str(), 0), URLLIST_ERROR_FILE);
    EXPECT_EQ(list->total_count, 0);
    EXPECT_EQ(list->root.child.at, 0u);
}

TEST(UrllistFileRead, UnterminatedLastLineIsDroppedWithOneWarning)
{
    ListPtr list = new_list();
    qxtest::StderrCapture capture;
    std::string path = data_file("unterminated_last_line.dat");
    EXPECT_EQ(urllist_add_file(list.get(), path.c_str(), URLLIST_FILE_HINT_ALL_DENY), 0);
    std::string err = capture.text();
    EXPECT_EQ(find(list.get(), "http://first.test/"), "D");
    EXPECT_EQ(find(list.get(), "http://last.test/"), "-");
    const std::string warning = "File " + path + " ends without a line feed: its last line is not read\n";
    size_t at = err.find(warning);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
}

TEST(UrllistFileRead, FileReaderDropsCarriageReturns)
{
    ListPtr list = new_list();
    ASSERT_EQ(urllist_add_file(list.get(), data_file("crlf_lines.dat").c_str(), 0), 0);
    EXPECT_EQ(find(list.get(), "http://crlf.test/"), "T:hello");
    EXPECT_EQ(find(list.get(), "http://crlf2.test/"), "C:1");
}

TEST(UrllistFileRead, EmptyFile)
{
    qxtest::TempDir dir;
    qxtest::write_file(dir.file("empty.dat"), "");
    ListPtr list = new_list();
    EXPECT_EQ(urllist_add_file(list.get(), dir.file("empty.dat").c_str(), 0), 0);
    EXPECT_EQ(list->total_count, 0);
}

// An add that runs out of memory (here: the add-action callback's failure, which adds report
// as a memory failure) stops the file with the memory error instead of leaving a short list
// that looks complete; refused lines before it are passed over as usual.
TEST(UrllistFileRead, MemoryFailureOfAnAddStopsTheFile)
{
    qxtest::TempDir dir;
    const std::string path = dir.file("five.dat");
    qxtest::write_file(path, "http://one.test/ 1\nhttp://bad.test/ U Z\nhttp://two.test/ 2\n"
                             "http://three.test/ 3\nhttp://four.test/ 4\n");
    ListPtr list = new_list();
    int calls = 0;
    urllist_set_add_action_callback(
        list.get(),
        [](void *data, URLLIST_ITEM_DATA *) {
            int *count = static_cast<int *>(data);
            return ++*count == 3 ? -1 : 0;
        },
        &calls);
    qxtest::StderrCapture capture;
    EXPECT_EQ(urllist_add_file(list.get(), path.c_str(), 0), URLLIST_ERROR_MEMORY);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(find(list.get(), "http://two.test/"), "C:2");
    EXPECT_EQ(find(list.get(), "http://four.test/"), "-");

    char line[] = "http://five.test/ 5";
    calls = 2;
    EXPECT_EQ(urllist_add_line(list.get(), line, 0), URLLIST_ERROR_MEMORY);
}

// ---- pieces ------------------------------------------------------------------------------------------

// Everything a list shows from outside: its dump, its counters and a few lookups.
std::string list_state(URLLIST *list)
{
    std::string state;
    {
        qxtest::StdoutCapture capture;
        urllist_dump(list);
        state = capture.text();
    }
    state += "total " + std::to_string(list->total_count) + " loaded " + std::to_string(list->loaded_count);
    state += " url " + std::to_string(list->loaded_url_count) + " ext " + std::to_string(list->loaded_ext_count);
    state += " kw " + std::to_string(list->loaded_keyword_count) + "\n";
    for (const char *url : {"http://www.example.com/", "http://www.example.com/a/b", "http://example.org/",
                            "http://example.org/path?x=1&y", "https://x.wild.test/", "http://text.test/",
                            "http://case.test/path", "http://num.test/", "http://192.0.2.1/", "http://f.test/a.exe",
                            "http://f.test/badword", "http://www.example.net/deep/er/path"})
        state += std::string(url) + " " + find(list, url) + "\n";
    return state;
}

TEST(UrllistFileBuffer, PiecesSplitAnywhereMatchTheFile)
{
    const std::string path = data_file("mixed_entries.dat");
    const std::string text = qxtest::read_file(path);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.find('\r'), std::string::npos);

    ListPtr from_file = new_list();
    ASSERT_EQ(urllist_add_file(from_file.get(), path.c_str(), 0), 0);
    const std::string expected = list_state(from_file.get());
    ASSERT_NE(expected.find("T:two words"), std::string::npos) << expected;

    for (size_t cut = 0; cut <= text.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ListPtr list = new_list();
        char *pending = nullptr;
        size_t size = 0;
        const std::string first = text.substr(0, cut);
        const std::string second = text.substr(cut);
        EXPECT_EQ(urllist_add_buffer(list.get(), first.c_str(), &pending, &size, 0), 0);
        EXPECT_EQ(urllist_add_buffer(list.get(), second.c_str(), &pending, &size, 0), 0);
        ASSERT_NE(pending, nullptr);
        EXPECT_STREQ(pending, "");
        EXPECT_EQ(list_state(list.get()), expected);
        free(pending);
    }
}

TEST(UrllistFileBuffer, ByteByBytePiecesMatchTheFile)
{
    const std::string path = data_file("mixed_entries.dat");
    const std::string text = qxtest::read_file(path);
    ListPtr from_file = new_list();
    ASSERT_EQ(urllist_add_file(from_file.get(), path.c_str(), 0), 0);

    ListPtr list = new_list();
    char *pending = nullptr;
    size_t size = 0;
    for (char c : text) {
        const char piece[2] = {c, '\0'};
        ASSERT_EQ(urllist_add_buffer(list.get(), piece, &pending, &size, 0), 0);
    }
    EXPECT_EQ(list_state(list.get()), list_state(from_file.get()));
    free(pending);
}

TEST(UrllistFileBuffer, UnfinishedLineStaysPending)
{
    ListPtr list = new_list();
    char *pending = nullptr;
    size_t size = 0;
    ASSERT_EQ(urllist_add_buffer(list.get(), "http://one.test/ 1\nhttp://two.test/ 2", &pending, &size, 0), 0);
    ASSERT_NE(pending, nullptr);
    EXPECT_STREQ(pending, "http://two.test/ 2");
    EXPECT_GE(size, strlen(pending) + 1);
    EXPECT_EQ(find(list.get(), "http://one.test/"), "C:1");
    EXPECT_EQ(find(list.get(), "http://two.test/"), "-");

    // An empty piece changes nothing; the next line feed completes the line.
    ASSERT_EQ(urllist_add_buffer(list.get(), "", &pending, &size, 0), 0);
    EXPECT_STREQ(pending, "http://two.test/ 2");
    ASSERT_EQ(urllist_add_buffer(list.get(), "\n#http://three.test/ 3\n\n", &pending, &size, 0), 0);
    EXPECT_STREQ(pending, "");
    EXPECT_EQ(find(list.get(), "http://two.test/"), "C:2");
    EXPECT_EQ(find(list.get(), "http://three.test/"), "-");
    EXPECT_EQ(list->total_count, 2);
    free(pending);
}

TEST(UrllistFileBuffer, CarriageReturnStaysInTheLine)
{
    ListPtr list = new_list();
    char *pending = nullptr;
    size_t size = 0;
    ASSERT_EQ(urllist_add_buffer(list.get(), "http://crlf.test/ U T hello\r\n", &pending, &size, 0), 0);
    EXPECT_EQ(find(list.get(), "http://crlf.test/"), "T:hello\r");
    free(pending);
}

// A line past the cap, finished or not and wherever the pieces cut it, is refused with one
// error line and dropped up to its line end; the lines around it are read, and the pending
// text stays bounded.
TEST(UrllistFileBuffer, LinesPastTheCapAreRefusedAndTheRestIsRead)
{
    const size_t cap = URLLIST_BUFFER_LINE_MAX;
    const int M = URLLIST_ERROR_MEMORY;
    const std::string before = "http://before.test/ 1\n";
    const std::string after = "http://after.test/ 2\n";
    // Comment lines: the cap, not the entry, decides what happens to them.
    const std::string at_cap = "#" + std::string(cap - 1, 'a');
    const std::string past_cap = "#" + std::string(cap, 'a');
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
        std::vector<int> results;
        bool refused;
    } cases[] = {
        {"a finished line at the cap", {before + at_cap + "\n" + after}, {0}, false},
        {"an unfinished line at the cap",
         {before + "#", std::string(cap / 2, 'a'), std::string(cap / 2 - 1, 'a'), "\n" + after},
         {0, 0, 0, 0},
         false},
        {"a finished line past the cap", {before + past_cap + "\n" + after}, {M}, true},
        {"an unfinished line past the cap, later pieces of it dropped",
         {before + "#", std::string(cap / 2, 'a'), std::string(cap / 2, 'a'), "aaa", "a\n" + after,
          "http://third.test/ 3\n"},
         {0, 0, M, M, M, 0},
         true},
        {"a piece ending in a line past the cap", {before + past_cap, "aa\n" + after}, {M, M}, true},
        {"a line past the cap in one piece after pending text", {before + "#aa", past_cap + "\n" + after}, {0, M}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ListPtr list = new_list();
        char *pending = nullptr;
        size_t size = 0;
        std::vector<int> results;
        std::string log;
        {
            qxtest::StderrCapture capture;
            for (const std::string &piece : c.pieces) {
                results.push_back(urllist_add_buffer(list.get(), piece.c_str(), &pending, &size, 0));
                EXPECT_LE(size, 3 * cap);
            }
            log = capture.text();
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(log, c.refused ? "urllist_add_buffer: line longer than 1048576 bytes refused\n" : "");
        EXPECT_EQ(find(list.get(), "http://before.test/"), "C:1");
        EXPECT_EQ(find(list.get(), "http://after.test/"), "C:2");
        ASSERT_NE(pending, nullptr);
        EXPECT_STREQ(pending, "");
        free(pending);
    }
}

// Long lines cut into pieces of every size, so the pending text grows and moves many times
// while a line is unfinished, give the entries of the whole text.
TEST(UrllistFileBuffer, SmallPiecesOfLongLinesMatchTheWholeText)
{
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "http://p" + std::to_string(i) + ".test/" + std::string(static_cast<size_t>(i) * 997, 'x') + " " +
                std::to_string(i + 1) + "\n";
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, text.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        ListPtr list = new_list();
        char *pending = nullptr;
        size_t size = 0;
        for (size_t at = 0; at < text.size(); at += piece)
            ASSERT_EQ(urllist_add_buffer(list.get(), text.substr(at, piece).c_str(), &pending, &size, 0), 0);
        EXPECT_STREQ(pending, "");
        EXPECT_EQ(list->total_count, 40);
        for (int i = 0; i < 40; i++) {
            std::string url = "http://p" + std::to_string(i) + ".test/" + std::string(static_cast<size_t>(i) * 997, 'x');
            EXPECT_EQ(find(list.get(), url.c_str()), "C:" + std::to_string(i + 1)) << i;
        }
        free(pending);
    }
}

// ---- dump --------------------------------------------------------------------------------------------

std::string hash_text(const char *token)
{
    myhash_t hash;
    urllist_hash(token, strlen(token), &hash);
    char text[17];
    urllist_hash2str(&hash, text, sizeof(text));
    return text;
}

std::string action_text(URLLIST *list, const char *url)
{
    URLLIST_EXPLODED_URL *eu = urllist_explode(url, nullptr, 1);
    URLLIST_ITEM_DATA *data = nullptr;
    urllist_lookup_data(list, eu, &data);
    urllist_free_urllist_exploded_url(eu);
    char text[1024] = "";
    urllist_action_dump_action(data, text, sizeof(text));
    return text;
}

std::vector<std::string> dump_lines(URLLIST *list)
{
    qxtest::StdoutCapture capture;
    urllist_dump(list);
    return qxtest::split_lines(capture.text());
}

TEST(UrllistFileDump, WritesHostLabelsInUsualOrder)
{
    ListPtr list = new_list();
    // Entries below the host go through the port token.
    const std::string port80 = ":" + hash_text("80");
    ASSERT_EQ(urllist_add(list.get(), "http://www.example.com/path", "U", "D", nullptr, 0), 0);
    const std::string line = hash_text("http") + "://" + hash_text("www") + "." + hash_text("example") + "." +
                             hash_text("com") + port80 + "/" + hash_text("path") + " Uh " +
                             action_text(list.get(), "http://www.example.com/path");
    EXPECT_EQ(dump_lines(list.get()), std::vector<std::string>{line});
}

TEST(UrllistFileDump, EveryEntryOfTheTreeOnce)
{
    ListPtr list = new_list();
    ASSERT_EQ(urllist_add(list.get(), "http://a.test/", "U", "A", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "http://a.test/p/q", "U", "D", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "https://b.test/", "U", "C", "5", 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "http://c.b.test/r", "U", "A", nullptr, 0), 0);
    std::vector<std::string> lines = dump_lines(list.get());
    const std::string http = hash_text("http") + "://";
    const std::string https = hash_text("https") + "://";
    const std::string port80 = ":" + hash_text("80");
    const std::string a = hash_text("a") + "." + hash_text("test");
    std::vector<std::string> expected = {
        http + a + " Uh " + action_text(list.get(), "http://a.test/"),
        http + a + port80 + "/" + hash_text("p") + "/" + hash_text("q") + " Uh " + action_text(list.get(), "http://a.test/p/q"),
        https + hash_text("b") + "." + hash_text("test") + " Uh " + action_text(list.get(), "https://b.test/"),
        http + hash_text("c") + "." + hash_text("b") + "." + hash_text("test") + port80 + "/" + hash_text("r") + " Uh " +
            action_text(list.get(), "http://c.b.test/r"),
    };
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST(UrllistFileDump, QueryItemsFollowTheirNode)
{
    ListPtr list = new_list();
    ASSERT_EQ(urllist_add(list.get(), "http://q.test/p?x=1&y", "U", "D", nullptr, 0), 0);
    ASSERT_EQ(urllist_add(list.get(), "http://q.test/p?Z=2", "Uc", "A", nullptr, 0), 0);
    std::vector<std::string> lines = dump_lines(list.get());
    std::sort(lines.begin(), lines.end());
    // Case-insensitive query elements are stored lower-cased.
    const std::string node =
        hash_text("http") + "://" + hash_text("q") + "." + hash_text("test") + ":" + hash_text("80") + "/" + hash_text("p");
    std::vector<std::string> expected = {
        node + "?" + hash_text("x=1") + "?" + hash_text("y") + " Uh D",
        node + "?" + hash_text("z=2") + " Uch A",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST(UrllistFileDump, EmptyListAndStack)
{
    ListPtr list = new_list();
    EXPECT_TRUE(dump_lines(list.get()).empty());
    EXPECT_EQ(urllist_dump_empty(), 1);
    EXPECT_EQ(urllist_dump_pop(), nullptr);
    urllist_dump(nullptr);
}

TEST(UrllistFileDump, FullStackDropsPushes)
{
    URLLIST_ITEM node{};
    for (int i = 0; i < 8192 + 10; i++)
        urllist_dump_push(&node);
    int popped = 0;
    while (!urllist_dump_empty()) {
        EXPECT_EQ(urllist_dump_pop(), &node);
        popped++;
    }
    EXPECT_EQ(popped, 8192);
}

}  // namespace
