/*
 * Checks the line readers and the file and directory helpers against real files in temporary
 * directories. The buffered reader, the whole-file reader and the stream reader must split the
 * same bytes into the same lines, so small helpers turn each reader's output into a vector for
 * comparison. An independent splitter supplies the expected lines where contents are generated.
 * The other tests cover what callers depend on: who frees a result, which descriptors stay open,
 * what is logged, and the return values, whose meaning differs between helpers.
 */
#include "file_buffer.h"

#include "qxlog.h"
#include "qxtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const std::string warning_tail = " ends without a line feed: its last line is not read\n";

// Independent reference: lines end at "\n", a "\r" before it is dropped, the unterminated
// rest is not a line.
Lines reference_lines(const std::string &text)
{
    Lines lines;
    size_t start = 0;
    // After each line feed the search restarts one past it. For "a\r\nb" the first round stores
    // "a" and moves start to 3; no further line feed is found, so "b" is left out.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Collects the lines of the buffered reader. Each one is copied into a string, so the result does
// not depend on the buffer once it is closed. The flag is likewise read before the close, and
// after the loop has reached the end of the file, where a rest without a line feed is known.
Lines buffer_lines(const std::string &path, int *unterminated = nullptr)
{
    Lines lines;
    file_buffer *fb = file_buffer_open(path.c_str());
    EXPECT_NE(fb, nullptr) << path;
    if (!fb)
        return lines;
    while (file_buffer_read_string(fb) == 0)
        lines.emplace_back(fb->line);
    if (unterminated)
        *unterminated = fb->unterminated;
    file_buffer_close(fb);
    return lines;
}

Lines whole_file_lines(const std::string &path)
{
    Lines lines;
    char *text = file_read_all(path.c_str());
    EXPECT_NE(text, nullptr) << path;
    // The reader advances the cursor, so the start of the block is kept in text for the one free
    // below. The returned lines point into that block and must not be freed singly. After a failed
    // read both pointers are null, the loop ends at once and free does nothing.
    char *cursor = text;
    while (char *line = file_read_all_string(&cursor))
        lines.emplace_back(line);
    free(text);
    return lines;
}

// Here each line is a separate heap block that the caller frees, unlike the two readers above.
Lines stream_lines(const std::string &path)
{
    Lines lines;
    FILE *f = fopen(path.c_str(), "r");
    EXPECT_NE(f, nullptr) << path;
    if (!f)
        return lines;
    while (char *line = file_read_string(f)) {
        lines.emplace_back(line);
        free(line);
    }
    fclose(f);
    return lines;
}

// One file content with the lines that all readers must give. The flag says whether text is left
// after the last line feed, which also decides whether a warning is expected.
struct LineCase {
    const char *name;
    std::string content;
    Lines lines;
    bool unterminated;
};

const std::vector<LineCase> &line_cases()
{
    // Just one carriage return is dropped per line, and only directly before the line feed:
    // "a\rb\r\r\n" keeps the inner one and one of the last two. A lone "\r" at the end of the file
    // is still a rest, so it sets the flag.
    static const std::vector<LineCase> cases = {
        {"last line without line feed", "a\nb\nc", {"a", "b"}, true},
        {"crlf", "a\r\nb\n", {"a", "b"}, false},
        {"lone carriage return and empty line", "\r\n\n", {"", ""}, false},
        {"carriage return inside", "a\rb\r\r\n", {"a\rb\r"}, false},
        {"empty file", "", {}, false},
        {"only unterminated text", "x", {}, true},
        {"unterminated carriage return", "a\n\r", {"a"}, true},
        {"blank lines", "\n\n\n", {"", "", ""}, false},
        {"long line", std::string(1200, 'w') + "\nz\n", {std::string(1200, 'w'), "z"}, false},
    };
    return cases;
}

}  // namespace

TEST(FileBufferWholeFile, ReadAllSize)
{
    qxtest::TempDir dir;
    struct Case {
        const char *name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"text", "abc\ndef\n"},
        {"binary", std::string("a\0b\0c", 5)},
    };
    for (const Case &c : cases) {
        std::string path = dir.file(c.name);
        qxtest::write_file(path, c.content);
        // A value that no case has, so a reader that left the size unset would be noticed, even
        // for the empty file.
        size_t size = 12345;
        char *text = file_read_all_size(path.c_str(), &size);
        ASSERT_NE(text, nullptr) << c.name;
        EXPECT_EQ(size, c.content.size()) << c.name;
        EXPECT_EQ(std::string(text, size), c.content) << c.name;
        // The block has one byte more than the file so that the text can be used as a C string.
        // This byte is not part of the reported size.
        EXPECT_EQ(text[size], '\0') << c.name;
        free(text);
        text = file_read_all(path.c_str());
        ASSERT_NE(text, nullptr);
        free(text);
    }
    // A failed read returns null and leaves the caller's size as it was.
    size_t size = 99;
    EXPECT_EQ(file_read_all_size(dir.file("missing").c_str(), &size), nullptr);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(file_read_all(nullptr), nullptr);
}

TEST(FileBufferWholeFile, UnreadableFileGivesNone)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: permissions do not stop reading";
    qxtest::TempDir dir;
    std::string path = dir.file("secret");
    qxtest::write_file(path, "x\n");
    chmod(path.c_str(), 0);
    // Comparing the number of open descriptors before and after shows that a failed open leaves
    // none behind.
    int fds = qxtest::open_fd_count();
    EXPECT_EQ(file_read_all(path.c_str()), nullptr);
    EXPECT_EQ(file_buffer_open(path.c_str()), nullptr);
    EXPECT_EQ(qxtest::open_fd_count(), fds);
}

TEST(FileBufferWholeFile, ReadAllStringCutsLinesInPlace)
{
    // The reader writes terminators into the text it is given, so it needs a writable buffer and
    // not a literal. The cursor moves through the same memory as lines are cut off.
    std::string text = "a\r\nb\n\r\n\nlast";
    char *cursor = text.data();
    Lines lines;
    while (char *line = file_read_all_string(&cursor))
        lines.emplace_back(line);
    EXPECT_EQ(lines, (Lines{"a", "b", "", ""}));
    EXPECT_STREQ(cursor, "last");  // the unread rest stays at the cursor

    // A null cursor is what a failed whole-file read leaves, and it ends a reading loop just as
    // the end of the text does.
    char *none = nullptr;
    EXPECT_EQ(file_read_all_string(&none), nullptr);
    EXPECT_EQ(file_read_all_string(nullptr), nullptr);
}

TEST(FileBufferUnterminated, WarningHelperLogsOnlyForARest)
{
    struct Case {
        const char *rest;
        int result;
        std::string log;
    } cases[] = {
        {"tail", 1, "File /x/list.dat" + warning_tail},
        {"", 0, ""},
        {nullptr, 0, ""},
    };
    // A new capture for each row keeps one row's message out of the next comparison. The result 1
    // goes together with a logged line, 0 with silence.
    for (const Case &c : cases) {
        qxtest::StderrCapture cap;
        EXPECT_EQ(file_warn_unterminated("/x/list.dat", c.rest), c.result);
        EXPECT_EQ(cap.text(), c.log);
    }
}

TEST(FileBufferLines, AllReadersAgree)
{
    qxtest::TempDir dir;
    for (const LineCase &c : line_cases()) {
        std::string path = dir.file("case");
        qxtest::write_file(path, c.content);
        int unterminated = -1;
        qxtest::StderrCapture cap;
        // The buffered reader runs first, and the log is compared before the other two run, so the
        // warning checked is the one it wrote.
        EXPECT_EQ(buffer_lines(path, &unterminated), c.lines) << c.name;
        EXPECT_EQ(unterminated, c.unterminated ? 1 : 0) << c.name;
        EXPECT_EQ(cap.text(), c.unterminated ? "File " + path + warning_tail : "") << c.name;
        EXPECT_EQ(whole_file_lines(path), c.lines) << c.name;
        EXPECT_EQ(stream_lines(path), c.lines) << c.name;
        EXPECT_EQ(reference_lines(c.content), c.lines) << c.name;
    }
}

TEST(FileBufferLines, WarnsOncePerFile)
{
    qxtest::TempDir dir;
    std::string path = dir.file("list.dat");
    qxtest::write_file(path, "a\nb");
    file_buffer *fb = file_buffer_open(path.c_str());
    ASSERT_NE(fb, nullptr);
    qxtest::StderrCapture cap;
    EXPECT_EQ(file_buffer_read_string(fb), 0);
    EXPECT_STREQ(fb->line, "a");
    // The return value 1 means that no further complete line exists. Asking again gives the same
    // answer, and the log must still hold a single warning afterwards.
    EXPECT_EQ(file_buffer_read_string(fb), 1);
    EXPECT_EQ(file_buffer_read_string(fb), 1);
    EXPECT_EQ(cap.text(), "File " + path + warning_tail);
    file_buffer_close(fb);
}

TEST(FileBufferLines, ChunkBoundaries)
{
    // Reads ask for 16383 bytes, so a byte at offset 16382 is the last of the first read.
    const size_t edge = FILE_BUFFER_SIZE - 1;
    auto line_of = [](size_t len, char fill) { return std::string(len, fill); };
    struct Case {
        const char *name;
        std::string content;
    };
    // Offsets count from zero, so edge - 1 filler bytes put the line feed at offset 16382, the
    // last byte of the first read. In the second-edge case, 2 bytes and 2 * edge - 3 more put it
    // at 2 * edge - 1, the last byte of the second read.
    std::vector<Case> cases = {
        {"line feed is the last byte of a read", line_of(edge - 1, 'a') + "\nb\n"},
        {"line feed is the first byte of the next read", line_of(edge, 'a') + "\nb\n"},
        {"line feed one past the edge", line_of(edge + 1, 'a') + "\nb\n"},
        {"carriage return and line feed split by the edge", line_of(edge - 1, 'a') + "\r\nb\r\n"},
        {"empty line at the edge", line_of(edge - 2, 'a') + "\n\n" + "c\n"},
        {"line feed at the second edge", "x\n" + line_of(2 * edge - 3, 'a') + "\ny\n"},
        {"100000-byte line", "s\n" + line_of(100000, 'L') + "\nt\n"},
        {"line longer than two chunks then unterminated", line_of(40000, 'M') + "\nrest"},
        {"exactly one read, terminated", line_of(edge - 1, 'e') + "\n"},
    };
    // Many short lines of varying length, so the edges fall everywhere.
    std::string varied;
    // Lengths run through 0 to 300 in a scattered order, because 37 and 301 share no factor. Every
    // third line, beginning with the first, ends in a carriage return and line feed, so both
    // endings meet the edges.
    for (int i = 0; varied.size() < 5 * FILE_BUFFER_SIZE; i++)
        varied += line_of(static_cast<size_t>(i * 37 % 301), static_cast<char>('a' + i % 26)) +
                  (i % 3 ? "\n" : "\r\n");
    cases.push_back({"varied short lines", varied});

    qxtest::TempDir dir;
    for (const Case &c : cases) {
        std::string path = dir.file("chunks");
        qxtest::write_file(path, c.content);
        Lines expected = reference_lines(c.content);
        // Guards the comparisons below: with an empty expectation, readers that return nothing
        // would pass.
        ASSERT_FALSE(expected.empty()) << c.name;
        qxtest::StderrCapture quiet;
        EXPECT_EQ(buffer_lines(path), expected) << c.name;
        EXPECT_EQ(whole_file_lines(path), expected) << c.name;
        EXPECT_EQ(stream_lines(path), expected) << c.name;
    }
}

TEST(FileBufferLines, BufferGrowsByChunks)
{
    qxtest::TempDir dir;
    std::string path = dir.file("long");
    std::string line(100000, 'q');
    qxtest::write_file(path, line + "\n");
    file_buffer *fb = file_buffer_open(path.c_str());
    ASSERT_NE(fb, nullptr);
    // The buffer starts at two chunks, before anything has been read, and next is null until the
    // first read.
    EXPECT_EQ(fb->buffer_size, 2 * FILE_BUFFER_SIZE);
    EXPECT_EQ(fb->buffer_chunk_size, FILE_BUFFER_SIZE);
    EXPECT_EQ(fb->next, nullptr);
    ASSERT_EQ(file_buffer_read_string(fb), 0);
    EXPECT_EQ(std::string(fb->line), line);
    // Growth goes in whole chunks and stays near the need. With chunks of 16384 bytes the size
    // must be a multiple above 100000 and at most 149152, so 7 to 9 chunks pass, while repeated
    // doubling to 131072 would also fit at 8.
    EXPECT_EQ(fb->buffer_size % FILE_BUFFER_SIZE, 0);
    EXPECT_GT(fb->buffer_size, 100000);
    EXPECT_LE(fb->buffer_size, 100000 + 3 * FILE_BUFFER_SIZE);
    EXPECT_EQ(file_buffer_read_string(fb), 1);
    EXPECT_EQ(fb->unterminated, 0);
    file_buffer_close(fb);
}

TEST(FileBufferLines, ReadAllThenCountAndRead)
{
    qxtest::TempDir dir;
    std::string path = dir.file("all");
    std::string content;
    for (int i = 0; i < 5000; i++)
        content += "line" + std::to_string(i) + "\n";
    content += "tail";
    qxtest::write_file(path, content);
    file_buffer *fb = file_buffer_open(path.c_str());
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(file_buffer_read_string(fb), 0);  // consume one line first
    EXPECT_STREQ(fb->line, "line0");
    EXPECT_EQ(file_buffer_read_all(fb), 0);
    // The first line, "line0" and its line feed, took 6 bytes. The length covers what is still
    // unread, including the "tail" that has no line feed.
    EXPECT_EQ(fb->buffer_len, static_cast<int>(content.size() - 6));
    // 5000 lines less the one already read. "tail" is not counted, and counting consumes nothing,
    // as the loop below still starts at "line1".
    EXPECT_EQ(file_buffer_line_count(fb), 4999);
    int read = 1;
    // The capture starts after the whole file is in memory, so the warning it sees comes from
    // reading up to the end and not from loading.
    qxtest::StderrCapture cap;
    while (file_buffer_read_string(fb) == 0) {
        EXPECT_EQ(std::string(fb->line), "line" + std::to_string(read));
        read++;
    }
    EXPECT_EQ(read, 5000);
    EXPECT_EQ(cap.text(), "File " + path + warning_tail);
    file_buffer_close(fb);
}

TEST(FileBufferOpen, FailuresAndDescriptors)
{
    qxtest::TempDir dir;
    int fds = qxtest::open_fd_count();
    EXPECT_EQ(file_buffer_open(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(file_buffer_open(nullptr), nullptr);
    EXPECT_EQ(qxtest::open_fd_count(), fds);

    std::string path = dir.file("f");
    qxtest::write_file(path, "a\n");
    file_buffer *fb = file_buffer_open(path.c_str());
    ASSERT_NE(fb, nullptr);
    // An open reader holds exactly one descriptor until it is closed.
    EXPECT_EQ(qxtest::open_fd_count(), fds + 1);
    file_buffer_close(fb);
    EXPECT_EQ(qxtest::open_fd_count(), fds);

    // Null is treated as an ended file: no line, a count of zero, and a close that does nothing.
    EXPECT_EQ(file_buffer_read_string(nullptr), 1);
    EXPECT_EQ(file_buffer_line_count(nullptr), 0);
    file_buffer_close(nullptr);
}

TEST(FileBufferStream, LineCountRewinds)
{
    qxtest::TempDir dir;
    struct Case {
        std::string content;
        int count;
    } cases[] = {{"a\nb\nc", 2}, {"", 0}, {"\n\n", 2}, {"x", 0}, {"a\r\nb\r\n", 2}};
    for (const Case &c : cases) {
        std::string path = dir.file("s");
        qxtest::write_file(path, c.content);
        FILE *f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        // Moves the position off zero. Counting from there would give 1 for "\n\n" instead of 2.
        fgetc(f);  // counting starts from the beginning whatever the position
        EXPECT_EQ(file_line_count(f), c.count) << c.content;
        // The stream is left at its start, so a caller can count first and then read without
        // seeking.
        EXPECT_EQ(ftell(f), 0) << c.content;
        fclose(f);
    }
    EXPECT_EQ(file_read_string(nullptr), nullptr);
}

// Reads successive NUL-terminated texts from one descriptor. The second call has to return "def",
// so the first may not leave the descriptor beyond the NUL it stopped at. Text without a NUL, such
// as the final "gh", gives null, whereas an empty text gives an empty string that must be freed.
TEST(FileBufferStream, ReadStringFdStopsAtNul)
{
    struct Case {
        std::string content;
        Lines texts;
    } cases[] = {
        {std::string("abc\0def\0gh", 10), {"abc", "def"}},
        {std::string("\0\0", 2), {"", ""}},
        {"no terminator", {}},
        {"", {}},
        {std::string(1300, 'n') + std::string(1, '\0'), {std::string(1300, 'n')}},
    };
    qxtest::TempDir dir;
    for (const Case &c : cases) {
        std::string path = dir.file("fd");
        qxtest::write_file(path, c.content);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        Lines got;
        while (char *text = file_read_string_fd(fd)) {
            got.emplace_back(text);
            free(text);
        }
        EXPECT_EQ(got, c.texts);
        close(fd);
    }
    EXPECT_EQ(file_read_string_fd(-1), nullptr);
}

TEST(FileBufferPaths, OpenLogsFailure)
{
    qxtest::TempDir dir;
    // The parent directory does not exist, so opening fails whatever the permissions are.
    std::string missing = dir.file("nope/file");
    {
        qxtest::StderrCapture cap;
        EXPECT_EQ(file_open(missing.c_str(), "r"), nullptr);
        EXPECT_EQ(cap.text(), "Could not open file " + missing + " mode r\n");
    }
    {
        // Outside text is never a format.
        std::string odd = dir.file("%s%n%d");
        qxtest::StderrCapture cap;
        EXPECT_EQ(file_open(odd.c_str(), "r"), nullptr);
        EXPECT_EQ(cap.text(), "Could not open file " + odd + " mode r\n");
    }
    std::string path = dir.file("w");
    FILE *f = file_open(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("x\n", f);
    // Closing flushes the stream; before that the written text may not be in the file yet.
    fclose(f);
    EXPECT_EQ(qxtest::read_file(path), "x\n");
}

TEST(FileBufferPaths, Queries)
{
    qxtest::TempDir dir;
    std::string file = dir.file("file");
    qxtest::write_file(file, "12345");
    // The first time is the access time, the second the modification time. They differ so that the
    // test can tell which one is returned: file_last_accessed must give 1234567890, the
    // modification time.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::string missing = dir.file("missing");

    // The two existence checks answer in opposite ways. file_exists gives 0 for yes and -1 for no,
    // while dir_exists gives -1 for yes and 0 for no. file_exists also says yes to a directory.
    struct Case {
        std::string path;
        int exists;
        off_t size;
        time_t mtime;
        int is_dir;
    } cases[] = {
        {file, 0, 5, 1234567890, 0},
        {missing, -1, -1, -1, 0},
        {dir.path(), 0, -2, -2, -1},  // -2: not checked
    };
    for (const Case &c : cases) {
        EXPECT_EQ(file_exists(c.path.c_str()), c.exists) << c.path;
        if (c.size != -2) {
            EXPECT_EQ(file_size(c.path.c_str()), c.size) << c.path;
        }
        if (c.mtime != -2) {
            EXPECT_EQ(file_last_accessed(c.path.c_str()), c.mtime) << c.path;
        }
        EXPECT_EQ(dir_exists(c.path.c_str()), c.is_dir) << c.path;
    }
    struct stat st;
    EXPECT_EQ(file_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(file_stat(missing.c_str(), &st), -1);
    EXPECT_EQ(file_stat(nullptr, &st), -1);
    EXPECT_EQ(file_exists(nullptr), -1);
    EXPECT_EQ(dir_exists(nullptr), 0);
}

TEST(FileBufferPaths, DirCreate)
{
    qxtest::TempDir dir;
    // Here -1 means created and 0 means not created. The order of the rows matters, as the second
    // one relies on the directory made by the first. One level is made per call, so "a/b/c" fails
    // without its parents.
    struct Case {
        std::string path;
        int result;
    } cases[] = {
        {dir.file("new"), -1},
        {dir.file("new"), 0},           // exists now
        {dir.file("a/b/c"), 0},         // parent missing
        {dir.path(), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dir_create(c.path.c_str()), c.result) << c.path;
    EXPECT_EQ(dir_exists(dir.file("new").c_str()), -1);
    EXPECT_EQ(dir_create(nullptr), 0);
}

TEST(FileBufferPaths, ClearAllRemovesTreeButNotLinkTargets)
{
    qxtest::TempDir dir;
    std::string outside = dir.file("outside");
    mkdir(outside.c_str(), 0700);
    qxtest::write_file(outside + "/keep", "k");
    std::string root = dir.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0700), 0);
    qxtest::write_file(root + "/a", "a");
    qxtest::write_file(root + "/sub/b", "b");
    qxtest::write_file(root + "/sub/deeper/c", "c");
    // A link has to be removed as a link. Following this one would delete "keep", which lies
    // outside the tree.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (root + "/filelink").c_str()), 0);
    // A chain of long names: deeper than any fixed-size path buffer.
    std::string deep = root;
    // Each level adds 201 characters, 2412 in all. A name of 200 stays within the usual limit of
    // 255 for one component, so mkdir still accepts the full path.
    for (int i = 0; i < 12; i++) {
        deep += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    qxtest::write_file(deep + "/leaf", "l");

    file_clear_all((root + "/").c_str());
    // The top directory goes too, not just its contents.
    EXPECT_FALSE(qxtest::file_exists(root));
    EXPECT_EQ(qxtest::read_file(outside + "/keep"), "k");
}

TEST(FileBufferPaths, ClearAllRefusesShortAndMissingPaths)
{
    qxtest::TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
    // The length rule applies to the path as given, and a full temporary path would be too long to
    // test it. Relative names from inside the directory bring it down to 4 and 5 characters.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    mkdir("abc", 0700);
    qxtest::write_file("abc/x", "x");
    mkdir("abcd", 0700);
    qxtest::write_file("abcd/y", "y");

    file_clear_all("abc/");  // 4 characters: too short
    EXPECT_TRUE(qxtest::file_exists("abc/x"));
    file_clear_all(nullptr);
    file_clear_all("nonexistent/");
    file_clear_all("abcd/");  // 5 characters
    EXPECT_FALSE(qxtest::file_exists("abcd"));
    // Checked again at the end, since neither the null nor the missing path may have removed
    // anything here.
    EXPECT_TRUE(qxtest::file_exists("abc/x"));
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(chdir(saved), 0);
}
