// Request-log file inventory: listing in start order with record counts, type and name filters,
// cleanup and rotation with companions, removal, totals and deletion by name.
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reqfileutils.h"
#include "reqlog_fixture.h"

namespace {

using qxtest::Entry;
using qxtest::FormatFile;

constexpr time_t kT = 1700000000;

class LogFileLoad : public ::testing::Test {
protected:
    // Declared before dir on purpose: members are initialised in declaration order, and dir is
    // built from tmp.path().
    qxtest::TempDir tmp;
    std::string dir = tmp.path() + "/";

    // Writes one record per entry of times through format row and returns the full path. The
    // FormatFile goes out of scope at the return, so a caller lists the directory only after the
    // writer is gone. The check is EXPECT_GT because a fatal ASSERT cannot be used in a function
    // that returns a value.
    std::string write(int row, const std::string &name, const std::vector<time_t> &times)
    {
        std::string log = dir + name;
        FormatFile f(row, log, {"ip_type 3"});
        for (time_t t : times) {
            Entry e;
            qxtest::make_entry_e(e, t);
            EXPECT_GT(f.process(e.e), 0);
        }
        return log;
    }

    // Walks the list from head through next, so a wrong link shows up as well as a wrong count.
    // Each filename must contain a slash, since the result of strrchr is used unchecked. Counts
    // are appended to records in the same order as the names.
    static std::vector<std::string> names(ReqLogFilesPtr files, std::vector<off_t> *records = nullptr)
    {
        std::vector<std::string> out;
        for (ReqLogFilePtr f = files->head; f != nullptr; f = f->next) {
            out.push_back(strrchr(f->filename, '/') + 1);
            if (records != nullptr)
                records->push_back(f->records);
        }
        return out;
    }
};

std::string base(const char *path)
{
    std::string text(path);
    return text.substr(text.rfind('/') + 1);
}

// The window opens at kT, so the file whose records end at kT - 99 drops out. other.log and the
// lone .ndx are passed over because of their names. That leaves five of the files in the
// directory.
TEST_F(LogFileLoad, ListsFilesInStartOrder)
{
    write(1, "qxlogger_requests_txt_a_keep.log", {kT + 1, kT + 2, kT + 3});
    write(2, "qxlogger_requests_ext_a.log", {kT + 2, kT + 3, kT + 4});
    write(0, "qxlogger_requests_bin_a_keep.log", {kT + 5, kT + 6});
    write(0, "qxlogger_requests_2019.log", {kT + 7});
    write(2, "qxlogger_requests_ext_early.log", {kT - 100, kT - 99});
    std::string empty = dir + "qxlogger_requests_ext_empty.log";
    qxtest::write_file(empty, "");
    // An empty file has no record to take a start from, so its modification time places it. kT + 5
    // ties it with the bin_a_keep file, and the expected list puts it just after that one.
    struct utimbuf times = {kT + 5, kT + 5};
    ASSERT_EQ(utime(empty.c_str(), &times), 0);
    qxtest::write_file(dir + "other.log", "1700000000 x\n");
    qxtest::write_file(dir + "qxlogger_requests_txt_b.ndx", "");

    // Lies after the record times used here and after the modification times of files created by
    // this run.
    time_t until = time(nullptr) + 100;
    ReqLogFilesPtr files = logfileload_init_dir(dir.c_str(), kT, until, 1, REQFILEUTILS_REQUEST_TYPE_ALL, nullptr, nullptr);
    ASSERT_NE(files, nullptr);
    std::vector<off_t> records;
    EXPECT_EQ(names(files, &records),
              (std::vector<std::string>{"qxlogger_requests_txt_a_keep.log", "qxlogger_requests_ext_a.log",
                                        "qxlogger_requests_bin_a_keep.log", "qxlogger_requests_ext_empty.log",
                                        "qxlogger_requests_2019.log"}));
    // Same order as the names above; the empty file gives the 0, and 3 + 3 + 2 + 0 + 1 is the
    // total of 9 checked below.
    EXPECT_EQ(records, (std::vector<off_t>{3, 3, 2, 0, 1}));
    EXPECT_EQ(files->count, 5);
    EXPECT_EQ(files->records, 9);
    EXPECT_EQ(files->current, files->head);
    EXPECT_EQ(base(logfileload_last(files)->filename), "qxlogger_requests_2019.log");
    logfileload_free(files);

    struct Case {
        int type;
        bool keep_filter;
        size_t count;
    };
    // Captures nothing, so it converts to the plain function pointer the loader takes. The search
    // word arrives through the untyped argument and is only read, which is why casting away its
    // const below does no harm.
    ReqFileFilterFunc keep = [](const char *name, void *word) {
        return strstr(name, static_cast<const char *>(word)) != nullptr ? 1 : 0;
    };
    // The file with the bare 2019 name counts as fixed binary, which makes 2 for that type. The
    // extended type also has 2, the empty file being one of them. With the filter on, only the two
    // names containing "keep" remain.
    for (const Case &c : {Case{REQFILEUTILS_REQUEST_TYPE_BINARY, false, 2}, Case{REQFILEUTILS_REQUEST_TYPE_TEXT, false, 1},
                          Case{REQFILEUTILS_REQUEST_TYPE_BINARY_EXT, false, 2}, Case{REQFILEUTILS_REQUEST_TYPE_ALL, false, 5},
                          Case{REQFILEUTILS_REQUEST_TYPE_ALL, true, 2}}) {
        ReqLogFilesPtr some = logfileload_init_dir(dir.c_str(), kT, until, 1, c.type, c.keep_filter ? keep : nullptr,
                                                   const_cast<char *>("keep"));
        ASSERT_NE(some, nullptr);
        EXPECT_EQ(names(some).size(), c.count) << c.type << " " << c.keep_filter;
        logfileload_free(some);
    }

    // A directory that cannot be found gives a null list, not an empty one.
    EXPECT_EQ(logfileload_init_dir((dir + "missing/").c_str(), 0, until, 0, -1, nullptr, nullptr), nullptr);
    time_t first = 0, last = 0;
    off_t size = 0, nrecs = 0;
    ASSERT_EQ(logfileload_filestats_dir(dir.c_str(), REQFILEUTILS_REQUEST_TYPE_BINARY, &first, &last, &size, &nrecs), 0);
    // The binary files hold kT + 5, kT + 6 and kT + 7, so the range spans both files and the
    // record count is 2 + 1.
    EXPECT_EQ(first, kT + 5);
    EXPECT_EQ(last, kT + 7);
    EXPECT_EQ(nrecs, 3);
    EXPECT_EQ(size, filesize((dir + "qxlogger_requests_bin_a_keep.log").c_str()) +
                        filesize((dir + "qxlogger_requests_2019.log").c_str()));
}

TEST_F(LogFileLoad, CleanupRotateAndRemove)
{
    std::vector<std::string> logs;
    // File i starts at kT + 10 * i, so the ranges do not overlap and the number in the name is
    // also the age order, 0 being the oldest.
    for (int i = 0; i < 5; i++)
        logs.push_back(write(0, "qxlogger_requests_bin_" + std::to_string(i) + ".log", {kT + 10 * i, kT + 10 * i + 1}));
    std::string empty = dir + "qxlogger_requests_bin_empty.log";
    qxtest::write_file(empty, "");
    qxtest::write_file(qxtest::companion(empty, NDXFILE_EXT), "");
    qxtest::write_file(qxtest::companion(empty, REPFILE_EXT), std::string(12, '\0'));

    time_t until = time(nullptr) + 100;
    ReqLogFilesPtr files = logfileload_init_dir(dir.c_str(), 0, until, 1, REQFILEUTILS_REQUEST_TYPE_ALL, nullptr, nullptr);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->count, 6);
    // Six files are listed and three may stay: the empty one and files 0 and 1 go, which leaves 2,
    // 3 and 4.
    logfileload_rotate(files, 3);
    EXPECT_EQ(names(files), (std::vector<std::string>{"qxlogger_requests_bin_2.log", "qxlogger_requests_bin_3.log",
                                                      "qxlogger_requests_bin_4.log"}));
    // Removal has to take the log and both companions together. File 2 is the oldest survivor, so
    // it shows that rotation stopped at the right place.
    for (const char *ext : {LOGFILE_EXT, NDXFILE_EXT, REPFILE_EXT}) {
        EXPECT_FALSE(qxtest::file_exists(qxtest::companion(empty, ext))) << ext;
        EXPECT_FALSE(qxtest::file_exists(qxtest::companion(logs[0], ext))) << ext;
        EXPECT_FALSE(qxtest::file_exists(qxtest::companion(logs[1], ext))) << ext;
        EXPECT_TRUE(qxtest::file_exists(qxtest::companion(logs[2], ext))) << ext;
    }
    // Takes the entry out of the list only; the log itself stays on disk, as the check after the
    // names shows.
    logfileload_remove_by_name(files, logs[3].c_str());
    EXPECT_EQ(names(files), (std::vector<std::string>{"qxlogger_requests_bin_2.log", "qxlogger_requests_bin_4.log"}));
    EXPECT_TRUE(qxtest::file_exists(logs[3]));
    EXPECT_EQ(logfileload_last(files)->filename, logs[4]);
    logfileload_free(files);
}

TEST_F(LogFileLoad, UnlinkOnlyLogNames)
{
    for (const char *name : {"x.txt", "x.ndx", "x.rep", "x.log"})
        qxtest::write_file(dir + name, "1");
    // The refusal must come before anything is deleted: x.txt shares its stem with the .ndx, .rep
    // and .log files, and all four have to survive the call.
    EXPECT_EQ(logfileload_unlink_file((dir + "x.txt").c_str()), -1);
    for (const char *name : {"x.txt", "x.ndx", "x.rep", "x.log"})
        EXPECT_TRUE(qxtest::file_exists(dir + name)) << name;
    EXPECT_EQ(logfileload_unlink_file((dir + "x.log").c_str()), 0);
    for (const char *name : {"x.ndx", "x.rep", "x.log"})
        EXPECT_FALSE(qxtest::file_exists(dir + name)) << name;
    EXPECT_TRUE(qxtest::file_exists(dir + "x.txt"));
}

TEST(ReqFileUtils, NamesAndSizes)
{
    EXPECT_EQ(CheckFileName("../logs/qxlogger_requests_bin_a.log", "qxlogger_requests_bin_"), 1);
    EXPECT_EQ(CheckFileName("qxlogger_requests_bin_a.log", "qxlogger_requests"), 1);
    // The prefix is matched against the last path component, so a directory with a matching name
    // does not count.
    EXPECT_EQ(CheckFileName("qxlogger_requests_x/other.log", "qxlogger_requests"), 0);
    // A missing file gives -1, which keeps it apart from an empty file of size 0.
    EXPECT_EQ(filesize("/nonexistent/file"), -1);
}

}  // namespace
