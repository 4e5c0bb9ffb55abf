/*
 * Checks the configuration library from the outside: splitting lines into tokens, adding and
 * removing stored lines, reading files with includes, and turning stored values into numbers,
 * addresses, texts and CPU placement. Many tests loop over a table of cases, build a fresh store
 * for each row, make one call and compare both the return code and the target variable. Code 0
 * means success and 1 a refusal, and a refused target is usually seeded beforehand to show that it
 * was not written. Stored content is read back through lines_of, which itself depends on the token
 * lookup. Persistent lines, HOSTNAME and the working directory belong to the process, so tests
 * that change them put them back.
 */
#include "config.h"
#include "netns.h"
#include "qxtest.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qxtest::StderrCapture;
using qxtest::TempDir;
using qxtest::write_file;

// Lets unique_ptr release a store through the library's own function, so the store is also freed
// when a failed ASSERT returns early from a test.
struct ConfDeleter {
    void operator()(configuration *c) const { config_configuration_free(c); }
};
using ConfPtr = std::unique_ptr<configuration, ConfDeleter>;

// Creation is checked with EXPECT because a failing ASSERT expands to a plain return, which does
// not compile in a function that returns a value. After a failed creation the caller therefore
// receives a null pointer with the failure already recorded.
ConfPtr new_conf()
{
    ConfPtr conf(config_configuration_create());
    EXPECT_NE(conf, nullptr);
    return conf;
}

// A store holding the given lines, as the reader would store them.
ConfPtr conf_of(const std::vector<std::string> &lines)
{
    ConfPtr conf = new_conf();
    // The line goes in through "%s" because config_configuration_add_line treats its argument as a
    // format. A test line holding a percent sign would otherwise read arguments that were not
    // passed.
    for (const std::string &l : lines)
        EXPECT_EQ(config_configuration_add_line(conf.get(), "%s", l.c_str()), 0) << l;
    return conf;
}

// Every stored line of a key, rebuilt from its tokens, in stored order.
std::vector<std::string> lines_of(configuration *conf, const char *key)
{
    std::vector<std::string> out;
    // The index has no upper bound here: the loop ends at the first index for which the lookup
    // returns null. The token arrays stay with the store and are not freed.
    for (int i = 0;; i++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(conf, key, &count, i);
        if (!tokens)
            break;
        std::string line;
        for (int t = 0; t < count; t++) {
            // Lines are split at each single blank and empty tokens are kept, so joining with one
            // blank gives back the stored text. For example "gap", "" and "x" become "gap  x" with
            // both blanks.
            if (t)
                line += ' ';
            line += tokens[t];
        }
        // The array must carry a null pointer after its last token, so callers may walk it without
        // the count.
        EXPECT_EQ(tokens[count], nullptr);
        out.push_back(line);
    }
    return out;
}

// The search restarts one character after the start of the last match, so overlapping matches
// count separately: "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Sets or unsets HOSTNAME for one scope.
class HostnameEnv {
public:
    // A null value means that the variable is to be absent during the scope, which is a different
    // case from being set to an empty text.
    explicit HostnameEnv(const char *value)
    {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the variable has changed.
        if (const char *old = getenv("HOSTNAME"))
            old_ = old;
        if (value)
            setenv("HOSTNAME", value, 1);
        else
            unsetenv("HOSTNAME");
    }
    ~HostnameEnv()
    {
        if (old_)
            setenv("HOSTNAME", old_->c_str(), 1);
        else
            unsetenv("HOSTNAME");
    }

private:
    // Stays without a value when HOSTNAME was not set on entry, so the destructor can remove the
    // variable again instead of leaving it set to an empty text.
    std::optional<std::string> old_;
};

// Removes the persistent lines a test registered, whatever the test's outcome.
struct PersistentLines {
    // Declare the guard before registering the first line, so that it also runs after an early
    // return. One test calls config_persistant_terminate itself while a guard is alive, so a
    // second call on the emptied list has to work.
    ~PersistentLines() { config_persistant_terminate(); }
};

}  // namespace

// ---- Items and tokenising ----

TEST(ConfigItem, LinesSplitAtEverySingleBlank)
{
    // A blank closes the current token even when that token is empty. In "key  10" the first blank
    // ends "key", the second ends an empty token, and "10" is left as the third. The text kept
    // beside the tokens is what follows the first blank, here " 10".
    struct Case {
        const char *line;
        std::vector<std::string> tokens;
        const char *after_key;  // null: key-only line
    } cases[] = {
        {"key", {"key"}, nullptr},
        {"key value", {"key", "value"}, "value"},
        {"key a b c", {"key", "a", "b", "c"}, "a b c"},
        {"key value ", {"key", "value", ""}, "value "},  // trailing blank: trailing empty token
        {"key  10", {"key", "", "10"}, " 10"},           // two blanks: empty token between
        {"key ", {"key", ""}, ""},
        {"key\tvalue", {"key\tvalue"}, nullptr},       // a tab is part of the token
        {"key a\tb", {"key", "a\tb"}, "a\tb"},
        {"key # note", {"key", "#", "note"}, "# note"},
        {"", {""}, nullptr},
    };
    for (const Case &c : cases) {
        configuration_item *item = config_configuration_item_create(c.line);
        ASSERT_NE(item, nullptr) << c.line;
        // The count is asserted before the loop, because with fewer tokens than expected the loop
        // would read past the end of the array.
        ASSERT_EQ(item->token_count, static_cast<int>(c.tokens.size())) << c.line;
        for (size_t i = 0; i < c.tokens.size(); i++)
            EXPECT_EQ(item->tokens[i], c.tokens[i]) << c.line << " token " << i;
        EXPECT_EQ(item->tokens[c.tokens.size()], nullptr) << c.line;
        // Null and empty text differ: "key" has no blank and so no text after it, while "key " has
        // one and yields an empty text.
        if (c.after_key) {
            ASSERT_NE(item->line, nullptr) << c.line;
            EXPECT_STREQ(item->line, c.after_key) << c.line;
        } else {
            EXPECT_EQ(item->line, nullptr) << c.line;
        }
        config_configuration_item_free(item);
    }
    // Null is accepted at both ends: freeing it does nothing harmful, and creating an item from it
    // gives null back.
    config_configuration_item_free(nullptr);
    EXPECT_EQ(config_configuration_item_create(nullptr), nullptr);
}

// ---- Store operations ----

TEST(ConfigStore, AddLineFormatsAndKeepsKeyOrder)
{
    ConfPtr conf = new_conf();
    // Formatting comes before splitting, so the key itself can hold a placeholder: this call
    // stores the key "capturemodule[c0]->device" with the value "eth1".
    EXPECT_EQ(config_configuration_add_line(conf.get(), "capturemodule[%s]->device %s", "c0", "eth1"), 0);
    EXPECT_EQ(config_configuration_add_line(conf.get(), "threads %d", 1), 0);
    EXPECT_EQ(config_configuration_add_line(conf.get(), "threads %d", 2), 0);
    // A line of another key is put between the "threads" lines to show that a key's own lines keep
    // their order when they were not added one after another.
    EXPECT_EQ(config_configuration_add_line(conf.get(), "other x"), 0);
    EXPECT_EQ(config_configuration_add_line(conf.get(), "threads %d", 3), 0);
    EXPECT_EQ(lines_of(conf.get(), "threads"), (std::vector<std::string>{"threads 1", "threads 2", "threads 3"}));
    EXPECT_EQ(lines_of(conf.get(), "capturemodule[c0]->device"),
              (std::vector<std::string>{"capturemodule[c0]->device eth1"}));
    // Keys are compared whole, so "thread" must not find the lines stored under "threads".
    EXPECT_TRUE(lines_of(conf.get(), "thread").empty());
    EXPECT_EQ(config_configuration_add_line(nullptr, "a b"), 1);
}

// Unlike the single-line call, this one takes ready text: it cuts the text at line feeds and
// stores the pieces without formatting them or dropping comments.
TEST(ConfigStore, AddLinesStoresPiecesAsTheyStand)
{
    struct Case {
        const char *text;
        const char *key;
        std::vector<std::string> expected;
    } cases[] = {
        {"a 1\nb 2\na 3\n", "a", {"a 1", "a 3"}},
        {"a 1\nb 2\na 3", "a", {"a 1", "a 3"}},  // the last piece needs no line feed
        {"a %s %d\n", "a", {"a %s %d"}},          // nothing is formatted
        {"a # x\n", "a", {"a # x"}},              // nor read as a comment
    };
    for (const Case &c : cases) {
        ConfPtr conf = new_conf();
        // The call writes into its argument, and a string literal must not be modified, so each
        // row passes a writable copy. The string keeps its full length, so the later find also
        // searches beyond the places where the text was cut.
        std::string text = c.text;
        EXPECT_EQ(config_configuration_add_lines(conf.get(), text.data()), 0) << c.text;
        EXPECT_EQ(lines_of(conf.get(), c.key), c.expected) << c.text;
        // The text was cut in place at each line feed.
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.text;
    }
    EXPECT_EQ(config_configuration_add_lines(nullptr, nullptr), 1);
}

// A line is removed when both its key and the whole text after the key match. The call returns 0
// if something was removed and 1 if nothing matched, in which case the store stays as it was.
TEST(ConfigStore, RemoveLineDropsMatchingTextsOnly)
{
    struct Case {
        const char *remove;
        int rc;
        std::vector<std::string> left;  // lines of key "k" afterwards
    } cases[] = {
        {"k 2", 0, {"k 1", "k 3", "k"}},
        {"k 9", 1, {"k 1", "k 2", "k 3", "k"}},
        {"k", 0, {"k 1", "k 2", "k 3"}},                  // key-only lines match each other
        {"k 2 ", 1, {"k 1", "k 2", "k 3", "k"}},          // the trailing blank is part of the text
        {"absent 1", 1, {"k 1", "k 2", "k 3", "k"}},
    };
    for (const Case &c : cases) {
        ConfPtr conf = conf_of({"k 1", "k 2", "other 2", "k 3", "k"});
        EXPECT_EQ(config_configuration_remove_line(conf.get(), c.remove), c.rc) << c.remove;
        EXPECT_EQ(lines_of(conf.get(), "k"), c.left) << c.remove;
        // "other 2" has the same text after its key as "k 2", so this line would vanish if the
        // removal compared texts without regard to the key.
        EXPECT_EQ(lines_of(conf.get(), "other"), (std::vector<std::string>{"other 2"})) << c.remove;
    }
}

TEST(ConfigStore, RemovingEveryLineOfAKeyMakesItMissing)
{
    ConfPtr conf = conf_of({"k 1", "k 1", "j 1"});
    // One call removes both copies of "k 1". The lookup below then reports the key as missing, and
    // a second removal finds nothing and returns 1.
    EXPECT_EQ(config_configuration_remove_line(conf.get(), "k 1"), 0);
    int n = 0;
    EXPECT_EQ(config_parse_int(conf.get(), "k", &n), 1);
    EXPECT_EQ(config_configuration_remove_line(conf.get(), "k 1"), 1);
    // An emptied key must be usable again: the new line is found as the first one, with no trace
    // of the removed lines.
    EXPECT_EQ(config_configuration_add_line(conf.get(), "k 5"), 0);
    EXPECT_EQ(config_parse_int(conf.get(), "k", &n), 0);
    EXPECT_EQ(n, 5);
}

TEST(ConfigStore, PersistentLinesComeFirstInEveryStore)
{
    // Comes before the registrations, so the lines do not leak into the stores of later tests if
    // one of the asserts below fails.
    PersistentLines cleanup;
    EXPECT_EQ(config_persistant_add_line(nullptr), 1);
    // The argument is a heap copy that the test does not free, because the library takes it over.
    // Passing a literal here would be wrong for the same reason.
    ASSERT_EQ(config_persistant_add_line(strdup("stderr_allowed 1")), 0);
    ASSERT_EQ(config_persistant_add_line(strdup("program_name qxd")), 0);
    ASSERT_EQ(config_persistant_add_line(strdup("stderr_allowed 2")), 0);

    for (int round = 0; round < 2; round++) {
        ConfPtr conf = new_conf();
        EXPECT_EQ(config_configuration_add_line(conf.get(), "stderr_allowed 0"), 0);
        // The persistent lines are already in the store when new_conf returns, so they stand
        // before the line added afterwards, in the order in which they were registered.
        EXPECT_EQ(lines_of(conf.get(), "stderr_allowed"),
                  (std::vector<std::string>{"stderr_allowed 1", "stderr_allowed 2", "stderr_allowed 0"}));
        // A getter for a single value reads the first line of a key. The persistent
        // "stderr_allowed 1" therefore wins over the later "stderr_allowed 0" and also over the
        // second persistent line.
        int v = -1;
        EXPECT_EQ(config_parse_int(conf.get(), "stderr_allowed", &v), 0);
        EXPECT_EQ(v, 1);
        // Changing one store leaves the persistent lines as they were for the next.
        EXPECT_EQ(config_configuration_remove_line(conf.get(), "stderr_allowed 1"), 0);
    }

    // Stores created after this point start without persistent lines. Loading an empty list still
    // counts as success, and only the null store is refused.
    config_persistant_terminate();
    ConfPtr empty = new_conf();
    EXPECT_TRUE(lines_of(empty.get(), "program_name").empty());
    EXPECT_EQ(config_configuration_readpersistant(empty.get()), 0);
    EXPECT_EQ(config_configuration_readpersistant(nullptr), 1);
}

// ---- File reader ----

TEST(ConfigReader, LineRules)
{
    // Each row gives a file's whole content and the lines expected under one key. White space
    // before the first token is dropped, and a carriage return ends the line's text, so "a 1\r2"
    // is stored as "a 1". A hash opens a comment only as the first character after the leading
    // white space; behind a value it is an ordinary token.
    struct Case {
        const char *name;
        std::string content;
        const char *key;
        std::vector<std::string> expected;
    } cases[] = {
        {"lf", "a 1\nb 2\na 3\n", "a", {"a 1", "a 3"}},
        {"crlf_equals_lf", "a 1\r\nb 2\r\na 3\r\n", "a", {"a 1", "a 3"}},
        {"last_line_without_lf_is_not_read", "a 1\na 2", "a", {"a 1"}},
        {"comment_lines", "# a 0\n   # a 0\n\t#a 0\na 1\n", "a", {"a 1"}},
        {"hash_after_value_is_a_token", "a 1 # two\n", "a", {"a 1 # two"}},
        {"leading_white_space_skipped", " \t\va 1\n", "a", {"a 1"}},
        {"empty_and_blank_lines", "\n   \n\r\na 1\n\n", "a", {"a 1"}},
        {"cr_inside_cuts_the_line", "a 1\r2\n", "a", {"a 1"}},
        {"tab_is_part_of_token", "a\t1\n", "a\t1", {"a\t1"}},
        {"format_text_stored_as_written", "a %s%d%n\n", "a", {"a %s%d%n"}},
        {"include_without_blank_is_a_key", "include\n", "include", {"include"}},
        {"capital_include_is_a_key", "Include x.conf\n", "Include", {"Include x.conf"}},
        {"key_only_line", "flag\n", "flag", {"flag"}},
        {"empty_file", "", "a", {}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string path = dir.file("qxd.conf");
        write_file(path, c.content);
        ConfPtr conf = new_conf();
        // The row without a final line feed makes the reader write a warning. It is captured and
        // dropped here, since another test checks the warnings.
        StderrCapture cap;
        EXPECT_EQ(config_configuration_readfile(conf.get(), path.c_str()), 0) << c.name;
        cap.text();
        EXPECT_EQ(lines_of(conf.get(), c.key), c.expected) << c.name;
    }
}

TEST(ConfigReader, MissingFinalLineFeedWarnsOncePerFile)
{
    // The warning depends on whether bytes remain after the last line feed, not on what they say,
    // so an unfinished comment also counts. An empty file has no such remainder and gives no
    // warning.
    struct Case {
        std::string content;
        size_t warnings;
    } cases[] = {
        {"a 1\na 2", 1},
        {"a 1\na 2\n", 0},
        {"", 0},
        {"a 1\n# trailing comment", 1},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string path = dir.file("tail.conf");
        write_file(path, c.content);
        ConfPtr conf = new_conf();
        StderrCapture cap;
        EXPECT_EQ(config_configuration_readfile(conf.get(), path.c_str()), 0);
        std::string err = cap.text();
        // Only a fragment of the message and the file's path are matched, so the wording around
        // them can change without breaking the test.
        EXPECT_EQ(count_of(err, "line feed"), c.warnings) << c.content << "\n" << err;
        if (c.warnings) {
            EXPECT_NE(err.find(path), std::string::npos) << err;
        }
    }
}

TEST(ConfigReader, UnreadableFileIsReported)
{
    TempDir dir;
    std::string path = dir.file("nowhere.conf");
    ConfPtr conf = new_conf();
    StderrCapture cap;
    EXPECT_EQ(config_configuration_readfile(conf.get(), path.c_str()), 1);
    // Here the whole message is compared, quotes and line feed included, so any change to its
    // wording must be made in both places.
    EXPECT_EQ(cap.text(), "Could not open configuration file '" + path + "'.\n");
    EXPECT_EQ(config_configuration_readfile(nullptr, path.c_str()), 1);
}

TEST(ConfigReaderInclude, FilesAreReadInPlaceDepthFirst)
{
    TempDir dir;
    mkdir(dir.file("sub").c_str(), 0755);
    write_file(dir.file("sub/inner.conf"), "k inner\n");
    // The name "inner.conf" has no directory. It is found beside middle.conf, in "sub", which
    // shows that the search uses the directory of the file holding the include line and not that
    // of the file read first.
    write_file(dir.file("sub/middle.conf"), "k middle1\ninclude inner.conf\nk middle2\n");
    // Only the token right after "include" is taken as the file name; the words behind it have no
    // effect.
    write_file(dir.file("main.conf"),
               "k main1\ninclude " + dir.file("sub/middle.conf") + " ignored tokens\nk main2\n");
    ConfPtr conf = new_conf();
    StderrCapture cap;
    EXPECT_EQ(config_configuration_readfile(conf.get(), dir.file("main.conf").c_str()), 0);
    EXPECT_EQ(cap.text(), "");
    // An included file is read completely at the place of its include line. Since getters for one
    // value take the first line of a key, this order decides which file's setting counts.
    EXPECT_EQ(lines_of(conf.get(), "k"),
              (std::vector<std::string>{"k main1", "k middle1", "k inner", "k middle2", "k main2"}));
    // Include lines are acted on and not stored, so they cannot be looked up as a key.
    EXPECT_TRUE(lines_of(conf.get(), "include").empty());
}

TEST(ConfigReaderInclude, NameTriedAsGivenThenBesideTheIncludingFile)
{
    TempDir dir;
    TempDir cwd;
    mkdir(dir.file("etc").c_str(), 0755);
    // Both directories hold a file of the same name with different content, so the stored value
    // tells which of the two was opened.
    write_file(dir.file("etc/extra.conf"), "k beside\n");
    write_file(cwd.file("extra.conf"), "k cwd\n");
    write_file(dir.file("etc/main.conf"), "include extra.conf\n");

    struct Case {
        bool in_cwd;
        std::vector<std::string> expected;
    } cases[] = {
        {true, {"k cwd"}},      // readable as given (relative to the working directory)
        {false, {"k beside"}},  // otherwise beside the including file
    };
    // The working directory belongs to the whole process, so it is saved here and set back after
    // the loop for the tests that follow.
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    for (const Case &c : cases) {
        // The second row moves to the root directory, where "extra.conf" is not expected to exist,
        // so the name as given fails and the search goes on beside main.conf.
        ASSERT_EQ(chdir(c.in_cwd ? cwd.path().c_str() : "/"), 0);
        ConfPtr conf = new_conf();
        EXPECT_EQ(config_configuration_readfile(conf.get(), dir.file("etc/main.conf").c_str()), 0);
        EXPECT_EQ(lines_of(conf.get(), "k"), c.expected) << c.in_cwd;
    }
    ASSERT_EQ(chdir(old), 0);
}

TEST(ConfigReaderInclude, MissingOrEmptyIncludeIsPassedOverSilently)
{
    TempDir dir;
    // Three include lines lead to no file: a missing one, one with an empty name, and one with two
    // blanks. In the last, the second token is empty, so "x" is not taken as the name. Reading
    // goes on after each of them up to "k 2".
    write_file(dir.file("main.conf"), "k 1\ninclude does-not-exist.conf\ninclude \ninclude  x\nk 2\n");
    ConfPtr conf = new_conf();
    StderrCapture cap;
    EXPECT_EQ(config_configuration_readfile(conf.get(), dir.file("main.conf").c_str()), 0);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(lines_of(conf.get(), "k"), (std::vector<std::string>{"k 1", "k 2"}));

    // The direct calls cover an include line without a name, and an including file whose path has
    // no slash and so gives no directory to search. Both return 0, since a missing include is not
    // an error.
    EXPECT_EQ(config_configuration_process_include(conf.get(), "include", "x.conf"), 0);
    EXPECT_EQ(config_configuration_process_include(conf.get(), "include nothing.conf", "no-slash.conf"), 0);
}

// A file that is still being read is not entered again; the reader writes one error line and goes
// on behind the include. In the mutual row the order is a1, b1, then a.conf is skipped, then b2
// and a2. The "./a.conf" row shows that comparing the names as written would not be enough to
// notice the cycle.
TEST(ConfigReaderInclude, CyclesAreSkippedWithAnErrorLine)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;  // first one is read
        std::vector<std::string> expected;
        const char *skipped;  // file named in the error line
    } cases[] = {
        {"self", {{"a.conf", "k a1\ninclude a.conf\nk a2\n"}}, {"k a1", "k a2"}, "a.conf"},
        {"self_other_spelling", {{"a.conf", "k a1\ninclude ./a.conf\nk a2\n"}}, {"k a1", "k a2"}, "a.conf"},
        {"mutual",
         {{"a.conf", "k a1\ninclude b.conf\nk a2\n"}, {"b.conf", "k b1\ninclude a.conf\nk b2\n"}},
         {"k a1", "k b1", "k b2", "k a2"},
         "a.conf"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        for (const auto &f : c.files)
            write_file(dir.file(f.first), f.second);
        ConfPtr conf = new_conf();
        StderrCapture cap;
        EXPECT_EQ(config_configuration_readfile(conf.get(), dir.file(c.files[0].first).c_str()), 0) << c.name;
        std::string err = cap.text();
        EXPECT_EQ(lines_of(conf.get(), "k"), c.expected) << c.name;
        // Exactly one line proves that the cycle was stopped at its first return and not after
        // some further rounds.
        EXPECT_EQ(qxtest::split_lines(err).size(), 1u) << c.name << ": " << err;
        EXPECT_NE(err.find(c.skipped), std::string::npos) << c.name << ": " << err;
    }
}

TEST(ConfigReaderInclude, NestingDepthIsBounded)
{
    // f0 includes f1 ... includes f19: the files up to the bound are read, the deeper ones not.
    TempDir dir;
    // With a bound of 16 this makes 20 files, f0 to f19. Files f0 to f16 are read, f17 is refused,
    // and f18 and f19 are not reached, which is why a single error line is expected.
    const int files = CONFIG_INCLUDE_MAX_DEPTH + 4;
    for (int i = 0; i < files; i++) {
        std::string text = "k " + std::to_string(i) + "\n";
        // The last file includes nothing, so the chain has an end and the file can be read alone
        // further below.
        if (i + 1 < files)
            text += "include f" + std::to_string(i + 1) + ".conf\n";
        write_file(dir.file("f" + std::to_string(i) + ".conf"), text);
    }
    ConfPtr conf = new_conf();
    StderrCapture cap;
    EXPECT_EQ(config_configuration_readfile(conf.get(), dir.file("f0.conf").c_str()), 0);
    std::string err = cap.text();
    std::vector<std::string> expected;
    // The limit is inclusive because the file read first has depth 0: a bound of N allows N nested
    // files below it, N + 1 in total.
    for (int i = 0; i <= CONFIG_INCLUDE_MAX_DEPTH; i++)
        expected.push_back("k " + std::to_string(i));
    EXPECT_EQ(lines_of(conf.get(), "k"), expected);
    EXPECT_EQ(qxtest::split_lines(err).size(), 1u) << err;
    EXPECT_NE(err.find("f" + std::to_string(CONFIG_INCLUDE_MAX_DEPTH + 1) + ".conf"), std::string::npos) << err;

    // The same file may be read again once its first reading is over.
    write_file(dir.file("twice.conf"), "include f19.conf\ninclude f19.conf\n");
    // Two includes in a row of the same file are not a cycle, since the first reading is over
    // before the second begins. The name f19.conf fits the last file of the chain only with a
    // bound of 16, so a changed bound needs a changed name here.
    ConfPtr again = new_conf();
    EXPECT_EQ(config_configuration_readfile(again.get(), dir.file("twice.conf").c_str()), 0);
    EXPECT_EQ(lines_of(again.get(), "k"), (std::vector<std::string>{"k 19", "k 19"}));
}

TEST(ConfigReader, PersistentLineSeenBeforeTheFilesLine)
{
    PersistentLines cleanup;
    // Registered before the store is created, because a store takes over the persistent lines at
    // its creation.
    ASSERT_EQ(config_persistant_add_line(strdup("log_debug_enabled 1")), 0);
    TempDir dir;
    write_file(dir.file("qxd.conf"), "log_debug_enabled 0\n");
    ConfPtr conf = new_conf();
    EXPECT_EQ(config_configuration_readfile(conf.get(), dir.file("qxd.conf").c_str()), 0);
    int v = -1;
    // Both lines are stored, but the getter stops at the first, so the registered 1 holds against
    // the 0 in the file.
    EXPECT_EQ(config_parse_boolean(conf.get(), "log_debug_enabled", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(lines_of(conf.get(), "log_debug_enabled"),
              (std::vector<std::string>{"log_debug_enabled 1", "log_debug_enabled 0"}));
}

// ---- Typed getters ----

namespace {

// Names the getters as plain values, so that one table can mix getters whose targets are int with
// others whose targets are long long.
enum class Getter { Int, LongLong, Boolean, Size, Msec, Sec };

// Without a default label, compilers can warn when an enumerator is added but not handled. The
// return after the switch covers values outside the enumeration.
const char *getter_name(Getter g)
{
    switch (g) {
    case Getter::Int: return "int";
    case Getter::LongLong: return "longlong";
    case Getter::Boolean: return "boolean";
    case Getter::Size: return "size";
    case Getter::Msec: return "msec";
    case Getter::Sec: return "sec";
    }
    return "?";
}

// Runs one numeric getter; *out starts as the sentinel and is copied back from the target.
int run_getter(Getter g, configuration *conf, const char *key, long long *out)
{
    // Both possible targets start with the caller's value. If the getter refuses and writes
    // nothing, that same value is copied back and the caller can see that its target was left
    // alone.
    int i = static_cast<int>(*out);
    long long ll = *out;
    int rc = 1;
    switch (g) {
    // The int getters copy back and return at once. If they left the switch with break, the shared
    // assignment below would overwrite the result with the untouched long long.
    case Getter::Int: rc = config_parse_int(conf, key, &i); *out = i; return rc;
    case Getter::Boolean: rc = config_parse_boolean(conf, key, &i); *out = i; return rc;
    case Getter::Sec: rc = config_parse_sec(conf, key, &i); *out = i; return rc;
    case Getter::LongLong: rc = config_parse_longlong(conf, key, &ll); break;
    case Getter::Size: rc = config_parse_size(conf, key, &ll); break;
    case Getter::Msec: rc = config_parse_msec(conf, key, &ll); break;
    }
    *out = ll;
    return rc;
}

// Has to fit into an int, as run_getter narrows it for some getters, and must not be the expected
// value of a row, or an unwritten target would pass for a result.
constexpr long long kSentinel = 777;

struct NumberCase {
    Getter getter;
    const char *line;  // null: the key is missing
    int rc;
    long long value;   // expected on 0; the target must still hold kSentinel on 1
};

// Every row is looked up under the key "k", so a line with another key would behave like a missing
// one. Each row gets its own store, and a null line leaves that store empty.
void check_numbers(const std::vector<NumberCase> &cases)
{
    for (const NumberCase &c : cases) {
        ConfPtr conf = c.line ? conf_of({c.line}) : new_conf();
        long long v = kSentinel;
        std::string what = std::string(getter_name(c.getter)) + " '" + (c.line ? c.line : "(missing)") + "'";
        EXPECT_EQ(run_getter(c.getter, conf.get(), "k", &v), c.rc) << what;
        // For rows that expect a refusal the value field is ignored, so the 0 written there is
        // just a filler.
        EXPECT_EQ(v, c.rc == 0 ? c.value : kSentinel) << what;
    }
}

}  // namespace

TEST(ConfigGetters, Integers)
{
    using G = Getter;
    // The first value token must be a number from end to end: "5 extra" passes because "extra" is
    // a separate token, while "10x" fails. The rows around 2147483647 and -2147483648 test the
    // ends of a 32-bit int. 4294967396 is 2^32 + 100, so the int getter must refuse it, while the
    // long long getter returns it unchanged.
    check_numbers({
        {G::Int, "k 42", 0, 42},
        {G::Int, "k -7", 0, -7},
        {G::Int, "k +5", 0, 5},
        {G::Int, "k 0", 0, 0},
        {G::Int, "k 5 extra", 0, 5},
        {G::Int, "k 10x", 1, 0},
        {G::Int, "k 0x10", 1, 0},
        {G::Int, "k 1.0", 1, 0},
        {G::Int, "k -", 1, 0},
        {G::Int, "k \t5", 1, 0},
        {G::Int, "k 2147483647", 0, 2147483647LL},
        {G::Int, "k -2147483648", 0, -2147483648LL},
        {G::Int, "k 2147483648", 1, 0},    // does not fit: malformed, not wrapped
        {G::Int, "k -2147483649", 1, 0},
        {G::Int, "k 4294967396", 1, 0},    // would otherwise read as 100
        {G::Int, "k  5", 1, 0},            // value after two blanks reads as missing
        {G::Int, "k", 1, 0},
        {G::Int, "k ", 1, 0},
        {G::Int, nullptr, 1, 0},
        {G::LongLong, "k 9223372036854775807", 0, LLONG_MAX},
        {G::LongLong, "k -9223372036854775808", 0, LLONG_MIN},
        {G::LongLong, "k 9223372036854775808", 1, 0},
        {G::LongLong, "k 4294967396", 0, 4294967396LL},
        {G::LongLong, "k 12abc", 1, 0},
        {G::LongLong, nullptr, 1, 0},
    });
}

TEST(ConfigGetters, Booleans)
{
    using G = Getter;
    // The known words are matched in full and without regard to case. Other text counts by its
    // leading number: "7days" gives 7 and so 1, while "maybe" and "yess" have no digits and give
    // 0. Those still return success, so code 1 is left for a missing or empty value.
    check_numbers({
        {G::Boolean, "k yes", 0, 1},   {G::Boolean, "k Y", 0, 1},     {G::Boolean, "k ON", 0, 1},
        {G::Boolean, "k TRUE", 0, 1},  {G::Boolean, "k true", 0, 1},  {G::Boolean, "k no", 0, 0},
        {G::Boolean, "k N", 0, 0},     {G::Boolean, "k Off", 0, 0},   {G::Boolean, "k FALSE", 0, 0},
        {G::Boolean, "k 5", 0, 1},     {G::Boolean, "k 0", 0, 0},     {G::Boolean, "k -3", 0, 1},
        {G::Boolean, "k 7days", 0, 1}, {G::Boolean, "k maybe", 0, 0}, {G::Boolean, "k yess", 0, 0},
        {G::Boolean, "k  yes", 1, 0},  {G::Boolean, "k", 1, 0},       {G::Boolean, nullptr, 1, 0},
    });
}

TEST(ConfigGetters, SizesWithUnits)
{
    using G = Getter;
    // The number is multiplied by the worth of its unit, which may be glued on or stand in a later
    // token. "3 kbit" is 3 * 125 = 375, since a bit unit is an eighth of the byte unit. In "1.5k"
    // the digits stop at the point, so the unit would be ".5k", which is no known word.
    check_numbers({
        {G::Size, "k 10", 0, 10},
        {G::Size, "k 10k", 0, 10000},
        {G::Size, "k 10 k", 0, 10000},
        {G::Size, "k 10  k", 0, 10000},  // the first non-empty token after the value is the unit
        {G::Size, "k 1 KiB", 0, 1024},
        {G::Size, "k 2MiB", 0, 2097152},
        {G::Size, "k 8m", 0, 8000000},
        {G::Size, "k 3 kbit", 0, 375},
        {G::Size, "k 1 Gbits", 0, 125000000},
        {G::Size, "k 1teb", 0, 1099511627776LL},
        {G::Size, "k 1tib", 1, 0},
        {G::Size, "k -2k", 0, -2000},
        {G::Size, "k 1.5k", 1, 0},
        {G::Size, "k 10furlong", 1, 0},
        {G::Size, "k 10 furlong", 1, 0},
        {G::Size, "k  10", 1, 0},  // after two blanks the number becomes the unit
        {G::Size, "k 9223372036854775807 k", 1, 0},  // overflow is malformed
        {G::Size, "k 99999999999999999999", 1, 0},
        {G::Size, "k", 1, 0},
        {G::Size, nullptr, 1, 0},
    });
}

TEST(ConfigGetters, TimesWithUnits)
{
    using G = Getter;
    // The letter "m" means minutes here, though it means a million for sizes. For the seconds
    // getter a unit's milliseconds are divided by 1000, so "1 hour" is 3600000 / 1000 = 3600.
    // "30000 d" would be 2592000000 seconds, above the int limit of 2147483647, and is refused
    // instead of wrapped.
    check_numbers({
        {G::Msec, "k 250", 0, 250},
        {G::Msec, "k 2s", 0, 2000},
        {G::Msec, "k 1m", 0, 60000},
        {G::Msec, "k 1 H", 0, 3600000},
        {G::Msec, "k 1d", 0, 86400000},
        {G::Msec, "k 5 ms", 0, 5},
        {G::Msec, "k 3 Milliseconds", 0, 3},
        {G::Msec, "k 2 fortnights", 1, 0},
        {G::Msec, nullptr, 1, 0},
        {G::Sec, "k 90", 0, 90},
        {G::Sec, "k 2m", 0, 120},
        {G::Sec, "k 1d", 0, 86400},
        {G::Sec, "k 2 s", 0, 2},
        {G::Sec, "k 1 hour", 0, 3600},
        {G::Sec, "k -1 m", 0, -60},
        {G::Sec, "k 500ms", 1, 0},  // millisecond words are worth 0 seconds
        {G::Sec, "k 30000 d", 1, 0},  // more seconds than 32 bits hold
        {G::Sec, "k 1.5m", 1, 0},
        {G::Sec, "k", 1, 0},
        {G::Sec, nullptr, 1, 0},
    });
}

TEST(ConfigGetters, UnitWords)
{
    // Each word is looked up in both unit lists, and 0 means that the list does not know it. Only
    // "m" stands in both, as 1000000 bytes and as 60000 milliseconds. Decimal words count in
    // powers of 1000 and binary ones in powers of 1024, and bit words are an eighth of these, as
    // in 1024 / 8 = 128 for "kibit".
    struct Case {
        const char *word;
        long long size;
        long long msec;
    } cases[] = {
        {"k", 1000, 0},           {"KB", 1000, 0},          {"kilobytes", 1000, 0},
        {"kbit", 125, 0},         {"kilobits", 125, 0},     {"kib", 1024, 0},
        {"KiBiBytes", 1024, 0},   {"kibit", 128, 0},        {"kibibits", 128, 0},
        {"m", 1000000, 60000},    {"megs", 1000000, 0},     {"mbit", 125000, 0},
        {"mib", 1048576, 0},      {"mebibytes", 1048576, 0}, {"mibit", 131072, 0},
        {"g", 1000000000, 0},     {"gigs", 1000000000, 0},  {"gbits", 125000000, 0},
        {"gib", 1073741824, 0},   {"gibit", 134217728, 0},  {"t", 1000000000000LL, 0},
        {"terabytes", 1000000000000LL, 0}, {"tbit", 125000000000LL, 0},
        {"teb", 1099511627776LL, 0}, {"tebibytes", 1099511627776LL, 0},
        {"tebit", 137438953472LL, 0}, {"tib", 0, 0},        {"", 0, 0},
        {"ms", 0, 1},             {"mseconds", 0, 1},       {"millis", 0, 1},
        {"s", 0, 1000},           {"Seconds", 0, 1000},     {"min", 0, 60000},
        {"minutes", 0, 60000},    {"h", 0, 3600000},        {"hours", 0, 3600000},
        {"d", 0, 86400000},       {"DAYS", 0, 86400000},    {"weeks", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(config_parse_size_name(c.word), c.size) << c.word;
        EXPECT_EQ(config_parse_msec_name(c.word), c.msec) << c.word;
    }
    EXPECT_EQ(config_parse_size_name(nullptr), 0);
    EXPECT_EQ(config_parse_msec_name(nullptr), 0);
}

TEST(ConfigGetters, GluedUnitIsFound)
{
    // The result is the text behind the leading digits, whatever it holds, so "10 k" gives " k"
    // with its blank. A minus sign is skipped only if a digit follows: "-5k" gives "k", but "-k"
    // and "--5" give null. Whether the unit exists is decided later, by the lookup of the word.
    struct Case {
        const char *number;
        const char *unit;  // null: no glued unit
    } cases[] = {
        {"10k", "k"}, {"10", nullptr}, {"-5k", "k"}, {"-k", nullptr}, {"k", "k"},
        {"1.5k", ".5k"}, {"", nullptr}, {"--5", nullptr}, {"-", nullptr}, {"10 k", " k"},
    };
    for (const Case &c : cases) {
        const char *unit = config_parse_find_name(c.number);
        if (c.unit) {
            ASSERT_NE(unit, nullptr) << c.number;
            EXPECT_STREQ(unit, c.unit) << c.number;
        } else {
            EXPECT_EQ(unit, nullptr) << c.number;
        }
    }
    EXPECT_EQ(config_parse_find_name(nullptr), nullptr);
}

TEST(ConfigGetters, Addresses)
{
    // An address is accepted only in the form in which the library would print it: lower case, no
    // leading zeros, and a long run of zero groups shortened to "::". Brackets, zone names, prefix
    // lengths and host names are refused as well.
    struct Case {
        const char *line;
        int rc;
    } cases[] = {
        {"k 192.168.1.1", 0},
        {"k 0.0.0.0", 0},
        {"k ::1", 0},
        {"k 2001:db8::1", 0},
        {"k ::ffff:1.2.3.4", 0},
        {"k 192.168.001.1", 1},  // not the canonical form
        {"k 2001:DB8::1", 1},
        {"k 2001:0db8::1", 1},
        {"k 2001:db8:0:0:0:0:0:1", 1},
        {"k 10.1", 1},
        {"k [::1]", 1},
        {"k fe80::1%eth0", 1},
        {"k 10.0.0.0/8", 1},
        {"k localhost", 1},
        {"k  10.0.0.1", 1},
        {"k", 1},
        {nullptr, 1},
    };
    // Holds an address that appears in none of the rows, so a target that still equals it after a
    // refusal was not written.
    qx_ipaddr sentinel;
    memset(&sentinel, 0, sizeof sentinel);
    ASSERT_EQ(qxnet_aton("10.9.8.7", &sentinel), 0);
    for (const Case &c : cases) {
        ConfPtr conf = c.line ? conf_of({c.line}) : new_conf();
        qx_ipaddr ip = sentinel;
        EXPECT_EQ(config_parse_ipaddr(conf.get(), "k", &ip), c.rc) << (c.line ? c.line : "(missing)");
        if (c.rc == 0) {
            char *text = qxnet_ntoa(&ip);
            ASSERT_NE(text, nullptr);
            // The offset of 2 skips "k " at the start of the line. Printing the parsed address
            // must give back exactly the text that was read.
            EXPECT_STREQ(text, c.line + 2);
            free(text);
        } else {
            // A refused address leaves the target as it was.
            EXPECT_EQ(qxnet_compare(&ip, &sentinel), 0) << c.line;
        }
    }
}

TEST(ConfigGetters, TextsAndTokens)
{
    // The three "k" lines have three, two and one token, which the index cases below rely on. "gap
    // x" has an empty first value, and "trail a " ends in a blank that must survive.
    ConfPtr conf = conf_of({"k first value", "k second", "k", "only", "gap  x", "trail a "});

    char *s = nullptr;
    // A text getter returns a heap copy that the caller frees, and this one takes just the first
    // token after the key.
    EXPECT_EQ(config_parse_string(conf.get(), "k", &s), 0);
    EXPECT_STREQ(s, "first");
    free(s);
    s = nullptr;
    EXPECT_EQ(config_parse_line(conf.get(), "k", &s), 0);
    EXPECT_STREQ(s, "first value");
    free(s);
    s = nullptr;
    EXPECT_EQ(config_parse_line(conf.get(), "trail", &s), 0);
    EXPECT_STREQ(s, "a ");
    free(s);
    s = nullptr;
    // The same line has a usable text but no usable first value: the line getter returns " x",
    // while the string getter further down refuses "gap" because its first value token is empty.
    EXPECT_EQ(config_parse_line(conf.get(), "gap", &s), 0);
    EXPECT_STREQ(s, " x");
    free(s);

    // Serves as a marker that is compared by address. It points at a literal, so it must not be
    // freed, and the single check after all the refusals shows that none of them changed the
    // pointer.
    char *keep = const_cast<char *>("unchanged");
    s = keep;
    for (const char *key : {"only", "gap", "missing"})
        EXPECT_EQ(config_parse_string(conf.get(), key, &s), 1) << key;
    EXPECT_EQ(config_parse_line(conf.get(), "only", &s), 1);  // key-only line
    EXPECT_EQ(config_parse_line(conf.get(), "missing", &s), 1);
    EXPECT_EQ(s, keep);

    struct IndexCase {
        int index;
        const char *value;
        int count;
    } index_cases[] = {{0, "first", 3}, {1, "second", 2}, {2, nullptr, 1}, {3, nullptr, -1}, {-1, nullptr, -1}};
    for (const IndexCase &c : index_cases) {
        // The indexed getter hands out a pointer that is not freed here, unlike the copies made by
        // the string and line getters above.
        const char *v = config_parse_string_index(conf.get(), "k", c.index);
        if (c.value) {
            EXPECT_STREQ(v, c.value) << c.index;
        } else {
            EXPECT_EQ(v, nullptr) << c.index;
        }
        int count = -1;
        char **tokens = config_parse_tokens_index(conf.get(), "k", &count, c.index);
        EXPECT_EQ(tokens != nullptr, c.count > 0) << c.index;
        EXPECT_EQ(count, c.count) << c.index;
    }

    char **tokens = nullptr;
    EXPECT_EQ(config_parse_tokens(conf.get(), "gap", &tokens), 0);
    ASSERT_NE(tokens, nullptr);
    EXPECT_STREQ(tokens[0], "gap");
    EXPECT_STREQ(tokens[1], "");
    EXPECT_STREQ(tokens[2], "x");
    EXPECT_EQ(tokens[3], nullptr);
    EXPECT_EQ(config_parse_tokens(conf.get(), "missing", &tokens), 1);
    int count = 0;
    // The count includes the key and covers the first line alone: "k first value" gives 3,
    // whatever the other two "k" lines hold.
    EXPECT_EQ(config_parse_token_count(conf.get(), "k", &count), 0);
    EXPECT_EQ(count, 3);
    count = 42;
    EXPECT_EQ(config_parse_token_count(conf.get(), "missing", &count), 1);
    EXPECT_EQ(count, 42);

    EXPECT_EQ(config_parse_string(nullptr, "k", &s), 1);
    EXPECT_EQ(config_parse_tokens_index(nullptr, "k", &count, 0), nullptr);
}

TEST(ConfigGetters, ModuleScopedTwinsReadModuleKeys)
{
    // The twins look up the module name and the option name joined by "->". The plain "n 99" is
    // there to catch a twin that ignores its module, as it would return 99 instead of 12.
    ConfPtr conf = conf_of({"mod->n 12", "mod->size 2k", "mod->time 3s", "mod->flag on", "mod->ip ::1",
                            "mod->list a b", "mod->list c", "mod->host plain.example", "n 99",
                            "cm[c0]->n 7"});
    int i = 0;
    long long ll = 0;
    EXPECT_EQ(config_module_parse_int(conf.get(), "mod", "n", &i), 0);
    EXPECT_EQ(i, 12);
    EXPECT_EQ(config_module_parse_int(conf.get(), "cm[c0]", "n", &i), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(config_module_parse_longlong(conf.get(), "mod", "n", &ll), 0);
    EXPECT_EQ(ll, 12);
    EXPECT_EQ(config_module_parse_size(conf.get(), "mod", "size", &ll), 0);
    EXPECT_EQ(ll, 2000);
    // The same line is read in two units: "3s" is 3000 for the millisecond getter and 3 for the
    // seconds getter.
    EXPECT_EQ(config_module_parse_msec(conf.get(), "mod", "time", &ll), 0);
    EXPECT_EQ(ll, 3000);
    EXPECT_EQ(config_module_parse_sec(conf.get(), "mod", "time", &i), 0);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(config_module_parse_boolean(conf.get(), "mod", "flag", &i), 0);
    EXPECT_EQ(i, 1);
    qx_ipaddr ip;
    EXPECT_EQ(config_module_parse_ipaddr(conf.get(), "mod", "ip", &ip), 0);
    EXPECT_EQ(ip.family, AF_INET6);

    char *s = nullptr;
    EXPECT_EQ(config_module_parse_string(conf.get(), "mod", "list", &s), 0);
    EXPECT_STREQ(s, "a");
    free(s);
    EXPECT_EQ(config_module_parse_line(conf.get(), "mod", "list", &s), 0);
    EXPECT_STREQ(s, "a b");
    free(s);
    EXPECT_EQ(config_module_parse_string_hostname(conf.get(), "mod", "host", &s), 0);
    EXPECT_STREQ(s, "plain.example");
    free(s);
    EXPECT_STREQ(config_module_parse_string_index(conf.get(), "mod", "list", 1), "c");
    int count = 0;
    char **tokens = config_module_parse_tokens_index(conf.get(), "mod", "list", &count, 0);
    ASSERT_NE(tokens, nullptr);
    EXPECT_EQ(count, 3);
    // The first token is the whole joined key, so the module prefix shows up in the tokens and the
    // key counts as one of the three.
    EXPECT_STREQ(tokens[0], "mod->list");
    EXPECT_EQ(config_module_parse_tokens(conf.get(), "mod", "list", &tokens), 0);
    EXPECT_EQ(config_module_parse_token_count(conf.get(), "mod", "list", &count), 0);
    EXPECT_EQ(count, 3);

    // An unknown module, a null module and a null option name are all refused, and one check at
    // the end shows that none of the three calls wrote to the target.
    i = 5;
    EXPECT_EQ(config_module_parse_int(conf.get(), "other", "n", &i), 1);
    EXPECT_EQ(config_module_parse_int(conf.get(), nullptr, "n", &i), 1);
    EXPECT_EQ(config_module_parse_int(conf.get(), "mod", nullptr, &i), 1);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(config_module_parse_string_index(conf.get(), nullptr, "list", 0), nullptr);
}

TEST(ConfigGetters, HostNames)
{
    // "$HOSTNAME" as the complete value is replaced by the environment variable, and a missing key
    // or a key without value is treated the same way. Any other text is returned as it stands,
    // even "$HOSTNAMEX", which merely starts with the same letters. If the variable is needed but
    // not set, the call refuses.
    struct Case {
        const char *line;       // null: key missing
        const char *env;        // HOSTNAME, null: unset
        int rc;
        const char *expected;   // null: target untouched
    } cases[] = {
        {"deny_page_host $HOSTNAME", "box1", 0, "box1"},
        {nullptr, "box1", 0, "box1"},
        {"deny_page_host", "box1", 0, "box1"},
        {"deny_page_host deny.example.com", "box1", 0, "deny.example.com"},
        {"deny_page_host deny.example.com", nullptr, 0, "deny.example.com"},
        {"deny_page_host $HOSTNAMEX", "box1", 0, "$HOSTNAMEX"},
        {"deny_page_host $HOSTNAME", nullptr, 1, nullptr},
        {nullptr, nullptr, 1, nullptr},
    };
    for (const Case &c : cases) {
        // Built anew for each row, so HOSTNAME is back to its outer value before the next row sets
        // or removes it.
        HostnameEnv env(c.env);
        ConfPtr conf = c.line ? conf_of({c.line}) : new_conf();
        char *keep = const_cast<char *>("kept");
        char *s = keep;
        std::string what = std::string(c.line ? c.line : "(missing)") + " env " + (c.env ? c.env : "(unset)");
        EXPECT_EQ(config_parse_denypagehost(conf.get(), &s), c.rc) << what;
        if (c.expected) {
            EXPECT_STREQ(s, c.expected) << what;
            // A successful call has replaced the marker by a heap copy, so freeing is right here,
            // whereas in the other branch the pointer still leads to a literal.
            free(s);
        } else {
            EXPECT_EQ(s, keep) << what;
        }
    }
    HostnameEnv env("envhost");
    char *s = nullptr;
    EXPECT_EQ(config_get_envhostname(&s), 0);
    EXPECT_STREQ(s, "envhost");
    free(s);
}

TEST(ConfigGetters, FailureModes)
{
    // The module's own key is tried first, then the general "failure" key, and without either the
    // result is to allow. A module key without a value does not end the search. An unknown word
    // does, and counts as allow. With a null module the call still succeeds and gives 1.
    struct Case {
        std::vector<std::string> lines;
        const char *module;
        int expected;
    } cases[] = {
        {{"webdb_failure ShUtDoWn"}, "webdb", CONFIG_FAIL_SHUTDOWN},
        {{"webdb_failure denypage"}, "webdb", CONFIG_FAIL_DENYPAGE},
        {{"webdb_failure DENYPAGE"}, "webdb", CONFIG_FAIL_DENYPAGE},
        {{"webdb_failure allow"}, "webdb", CONFIG_FAIL_ALLOW},
        {{"webdb_failure whatever"}, "webdb", CONFIG_FAIL_ALLOW},
        {{"failure shutdown"}, "webdb", CONFIG_FAIL_SHUTDOWN},               // general key
        {{"failure shutdown", "webdb_failure denypage"}, "webdb", CONFIG_FAIL_DENYPAGE},
        {{"webdb_failure", "failure shutdown"}, "webdb", CONFIG_FAIL_SHUTDOWN},  // no value: next key
        {{"other_failure shutdown"}, "webdb", CONFIG_FAIL_ALLOW},
        {{}, "webdb", CONFIG_FAIL_ALLOW},
        {{"failure shutdown"}, nullptr, 1},
    };
    for (const Case &c : cases) {
        ConfPtr conf = conf_of(c.lines);
        int v = -1;
        EXPECT_EQ(config_parse_failure(conf.get(), c.module, &v), 0);
        EXPECT_EQ(v, c.expected) << (c.lines.empty() ? "(none)" : c.lines[0]);
    }
}

TEST(ConfigGetters, ThreadStackSizes)
{
    // Unlike most getters here, this one writes its target on refusal too: it returns 1 and stores
    // the default size. The module's key goes before the general one, whichever comes first in the
    // store. A null module gets the default even though the general key is set.
    struct Case {
        std::vector<std::string> lines;
        const char *module;
        int rc;
        size_t expected;
    } cases[] = {
        {{"logger_thread_stacksize 8388608"}, "logger", 0, 8388608},
        {{"logger_thread_stacksize 8m"}, "logger", 0, 8},  // no unit words
        {{"thread_stacksize 1048576"}, "logger", 0, 1048576},
        {{"thread_stacksize 1", "logger_thread_stacksize 2"}, "logger", 0, 2},
        {{"other_thread_stacksize 5"}, "logger", 1, CONFIG_DEFAULT_PTHREAD_STACKSIZE},
        {{}, "logger", 1, CONFIG_DEFAULT_PTHREAD_STACKSIZE},
        {{"thread_stacksize 5"}, nullptr, 1, CONFIG_DEFAULT_PTHREAD_STACKSIZE},
    };
    for (const Case &c : cases) {
        ConfPtr conf = conf_of(c.lines);
        // Starts at a value that no line in the table contains, so a target left unwritten would
        // be noticed.
        size_t v = 3;
        EXPECT_EQ(config_parse_thread_stacksize(conf.get(), c.module, &v), c.rc);
        EXPECT_EQ(v, c.expected) << (c.lines.empty() ? "(none)" : c.lines[0]);
    }
    // The dump is a complete configuration line with its line feed, returned on the heap for the
    // caller to free.
    char *dump = config_dump_thread_stacksize("logger", 8388608);
    EXPECT_STREQ(dump, "logger_thread_stacksize 8388608\n");
    free(dump);
}

TEST(ConfigGetters, CpuPlacement)
{
    // A listed CPU switches the "all" flag off and joins the set, while the word "all" in any
    // position and any case switches it on for good. An empty token, as in "1  3", is skipped;
    // read as a number it would have added CPU 0. A key without values leaves the flag as the
    // caller had it.
    struct Case {
        std::vector<std::string> lines;
        int caller_all;  // affinity_all before the call
        int all;
        std::vector<int> cpus;  // null set when all: checked by count instead
        // The set flags are needed because 0 is also a real scheduler: SCHED_OTHER gives 0 with
        // scheduler_set at 1, while an unknown word leaves both at 0. In the same way "7x" is no
        // number and leaves the priority unset.
        int priority_set, priority, scheduler_set, scheduler;
    } cases[] = {
        {{"logger_thread_affinity 0 2 5"}, 1, 0, {0, 2, 5}, 0, 0, 0, 0},
        {{"logger_thread_affinity all"}, 0, 1, {}, 0, 0, 0, 0},
        {{"logger_thread_affinity 3 ALL 4"}, 0, 1, {}, 0, 0, 0, 0},
        {{"logger_thread_affinity x"}, 1, 0, {0}, 0, 0, 0, 0},       // no digits reads as CPU 0
        {{"logger_thread_affinity 1024"}, 1, 0, {}, 0, 0, 0, 0},     // clears "all", adds nothing
        {{"logger_thread_affinity 1025 -1"}, 1, 1, {}, 0, 0, 0, 0},  // passed over
        {{"logger_thread_affinity 1  3"}, 1, 0, {1, 3}, 0, 0, 0, 0},
        {{"logger_thread_affinity"}, 0, 0, {}, 0, 0, 0, 0},
        {{"logger_thread_priority 7", "logger_thread_scheduler sched_rr"}, 1, 1, {}, 1, 7, 1, 2},
        {{"logger_thread_priority 7x", "logger_thread_scheduler SCHED_DEADLINE"}, 1, 1, {}, 0, 0, 0, 0},
        {{"logger_thread_scheduler SCHED_BATCH"}, 1, 1, {}, 0, 0, 1, 3},
        {{"logger_thread_scheduler SCHED_OTHER"}, 1, 1, {}, 0, 0, 1, 0},
        {{"thread_affinity 1"}, 1, 1, {}, 0, 0, 0, 0},  // only the prefixed keys
    };
    for (const Case &c : cases) {
        ConfPtr conf = conf_of(c.lines);
        qxcpuinfo info;
        qxcpuinfo_init(&info);
        // Has to follow qxcpuinfo_init, which would otherwise overwrite the starting flag chosen
        // for the row.
        info.affinity_all = c.caller_all;
        std::string what = c.lines[0];
        // The prefix is put directly before "thread_affinity" and its relatives, so the underscore
        // has to be part of it.
        EXPECT_EQ(config_parse_cpuinfo(conf.get(), "logger_", &info), 0) << what;
        EXPECT_EQ(info.affinity_all, c.all) << what;
        if (c.all) {
            // With the flag on, the set must also hold its full 1024 CPUs, even if no affinity
            // line was given, so code that looks at the set alone sees the same placement.
            EXPECT_EQ(CPU_COUNT(&info.affinity_set), 1024) << what;
        } else {
            EXPECT_EQ(CPU_COUNT(&info.affinity_set), static_cast<int>(c.cpus.size())) << what;
            for (int cpu : c.cpus)
                EXPECT_TRUE(CPU_ISSET(cpu, &info.affinity_set)) << what << " cpu " << cpu;
        }
        EXPECT_EQ(info.priority_set, c.priority_set) << what;
        EXPECT_EQ(info.priority, c.priority) << what;
        EXPECT_EQ(info.scheduler_set, c.scheduler_set) << what;
        EXPECT_EQ(info.scheduler, c.scheduler) << what;
    }
}

TEST(ConfigGetters, CpuPlacementDump)
{
    // CPUs are written in rising order, so setting 1023 and then 5 gives "5 1023". The affinity
    // line appears in every row, the priority and scheduler lines only when their flags are set,
    // and an unknown scheduler number such as 9 is written as SCHED_OTHER.
    struct Case {
        int all;
        std::vector<int> cpus;
        int priority_set, priority, scheduler_set, scheduler;
        const char *expected;
    } cases[] = {
        {0, {0, 2}, 0, 0, 0, 0, "logger_thread_affinity 0 2\n"},
        {0, {1023, 5}, 0, 0, 0, 0, "logger_thread_affinity 5 1023\n"},
        {1, {}, 0, 0, 0, 0, "logger_thread_affinity ALL\n"},
        {1, {}, 1, -3, 1, 1, "logger_thread_affinity ALL\nlogger_thread_priority -3\nlogger_thread_scheduler SCHED_FIFO\n"},
        {1, {}, 0, 0, 1, 2, "logger_thread_affinity ALL\nlogger_thread_scheduler SCHED_RR\n"},
        {1, {}, 0, 0, 1, 3, "logger_thread_affinity ALL\nlogger_thread_scheduler SCHED_BATCH\n"},
        {1, {}, 0, 0, 1, 9, "logger_thread_affinity ALL\nlogger_thread_scheduler SCHED_OTHER\n"},
    };
    for (const Case &c : cases) {
        qxcpuinfo info;
        qxcpuinfo_init(&info);
        info.affinity_all = c.all;
        for (int cpu : c.cpus)
            CPU_SET(cpu, &info.affinity_set);
        info.priority_set = c.priority_set;
        info.priority = c.priority;
        info.scheduler_set = c.scheduler_set;
        info.scheduler = c.scheduler;
        char *dump = config_dump_cpuinfo("logger_", &info);
        ASSERT_NE(dump, nullptr);
        EXPECT_STREQ(dump, c.expected);
        free(dump);
    }

    // What the dump writes reads back to the same placement.
    ConfPtr conf = conf_of({"np_thread_affinity 4 1", "np_thread_priority 2", "np_thread_scheduler sched_fifo"});
    qxcpuinfo info;
    qxcpuinfo_init(&info);
    EXPECT_EQ(config_parse_cpuinfo(conf.get(), "np_", &info), 0);
    char *dump = config_dump_cpuinfo("np_", &info);
    // The content survives but the spelling is made uniform: "4 1" comes back as "1 4" and
    // "sched_fifo" in capitals. Compare placements and not texts when checking a round trip.
    EXPECT_STREQ(dump, "np_thread_affinity 1 4\nnp_thread_priority 2\nnp_thread_scheduler SCHED_FIFO\n");
    free(dump);
}

TEST(ConfigGetters, AddressDump)
{
    struct Case {
        const char *address;
        const char *expected;
    } cases[] = {
        {"10.0.0.1", "policy_request_context_ipaddr 10.0.0.1\n"},
        {"2001:db8::1", "policy_request_context_ipaddr 2001:db8::1\n"},
    };
    for (const Case &c : cases) {
        qx_ipaddr ip;
        ASSERT_EQ(qxnet_aton(c.address, &ip), 0);
        char *dump = config_dump_ipaddr("policy_request_context_ipaddr", &ip);
        EXPECT_STREQ(dump, c.expected);
        free(dump);
    }
    // A zeroed structure has an address family that is neither IPv4 nor IPv6, so there is no text
    // to write and the dump returns null instead of a line without a value.
    qx_ipaddr bad;
    memset(&bad, 0, sizeof bad);
    EXPECT_EQ(config_dump_ipaddr("x", &bad), nullptr);
}

TEST(ConfigGetters, InterfaceAddressHostNames)
{
    // In a namespace of the test's own: d0 holds 192.0.2.7, d1 exists without an address.
    auto result = qxtest::run_in_netns(qxtest::netns_veth_setup, [] {
        // The outcome of the lambda reaches the test only through the status it returns, so
        // failures are collected in this object instead of being raised as gtest assertions.
        qxtest::ChildChecks checks;
        // The text after "$IPADDR_" is taken as a device name, and the value becomes that device's
        // address. The three refusals differ in their system error: no such device, a device
        // without an address, and an empty name.
        struct Case {
            const char *value;
            int rc;
            const char *expected;  // on 0
            int err;               // on 1: the system error named in the line
        } cases[] = {
            {"$IPADDR_d0", 0, "192.0.2.7", 0},
            {"$IPADDR_nope", 1, nullptr, ENODEV},
            {"$IPADDR_d1", 1, nullptr, EADDRNOTAVAIL},
            {"$IPADDR_", 1, nullptr, EINVAL},
        };
        for (const Case &c : cases) {
            // Calls the library directly, because new_conf contains a gtest expectation.
            ConfPtr conf(config_configuration_create());
            config_configuration_add_line(conf.get(), "deny_page_host %s", c.value);
            char *keep = const_cast<char *>("kept");
            char *s = keep;
            StderrCapture cap;
            int rc = config_parse_string_hostname(conf.get(), "deny_page_host", &s);
            std::string err = cap.text();
            checks.expect_eq(rc, c.rc, std::string("result for ") + c.value);
            if (c.rc == 0) {
                checks.expect_eq(std::string(s ? s : "(null)"), std::string(c.expected), c.value);
                checks.expect_eq(err, std::string(), std::string("log for ") + c.value);
                // The target is freed only if it was replaced. Should the call report success
                // without writing, the marker would still point at a literal, and freeing that is
                // undefined.
                if (s != keep)
                    free(s);
            } else {
                checks.expect(s == keep, std::string("target untouched for ") + c.value);
                // The expected line is built with strerror from the row's error number, so the
                // system's own wording is used on both sides of the comparison.
                std::string line = std::string("config: couldnt convert ipaddr for 'deny_page_host' = '") +
                                   c.value + "': " + strerror(c.err) + ".  Expected valid ipv4 device name\n";
                checks.expect_eq(err, line, std::string("log for ") + c.value);
            }
        }
        // The module twin names the whole module key in its line.
        ConfPtr conf(config_configuration_create());
        config_configuration_add_line(conf.get(), "soap->host $IPADDR_d0");
        char *s = nullptr;
        checks.expect_eq(config_module_parse_string_hostname(conf.get(), "soap", "host", &s), 0, "module twin");
        checks.expect_eq(std::string(s ? s : "(null)"), std::string("192.0.2.7"), "module twin value");
        free(s);
        return checks.status();
    });
    // A system that does not permit the namespace setup skips the test instead of failing it.
    // Whether the lambda ran is then asserted before its status is compared, as the status means
    // nothing without a finished run.
    if (result.unavailable())
        GTEST_SKIP() << result.message;
    ASSERT_TRUE(result.ran()) << result.message;
    EXPECT_EQ(result.status, 0);
}
