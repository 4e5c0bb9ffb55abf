// One local request-log file: its time-bounds file on close, and a failed buffer write, which
// must leave the log and its index agreeing and the file closed to further records.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "logfilereader.h"
#include "netns.h"
#include "reqfileutils.h"
#include "reqlog_fixture.h"

namespace {

using qxtest::Entry;
using qxtest::FormatFile;

constexpr time_t kT = 1700000000;

TEST(LoggerLocalFile, CloseWritesTheTimeBounds)
{
    qxtest::TempDir dir;
    std::string log = dir.file("qxlogger_requests_bin_k7.log");
    std::string rep = qxtest::companion(log, REPFILE_EXT);
    FormatFile f(0, log, {});
    ASSERT_EQ(f.open(), 0);
    f.close();
    EXPECT_FALSE(qxtest::file_exists(rep));  // an empty log gets none

    Entry e;
    qxtest::make_entry_e(e, kT);
    Entry::set(&e->url, std::string(1000 - 18 + 1, 'u'));  // a 1000-byte record
    ASSERT_EQ(f.process(e.e), 1000);
    qxtest::make_entry_e(e, kT + 9);
    ASSERT_EQ(f.process(e.e), 18);
    f.close();
    EXPECT_EQ(qxtest::hex(qxtest::read_file(rep)), qxtest::hex(qxtest::le32(kT) + qxtest::le32(kT + 9) + qxtest::le32(1018)));
    time_t dates[2] = {0, 0};
    off_t size = 0;
    EXPECT_EQ(GetDatesFromREPFile(log.c_str(), dates, &size), 0);
    EXPECT_EQ(dates[1], kT + 9);
    EXPECT_EQ(size, 1018);

    // Once the log grows by a record, the stored bounds are no longer used.
    ASSERT_EQ(f.process(e.e), 18);
    ASSERT_EQ(f.flush(), 0);
    EXPECT_EQ(GetDatesFromREPFile(log.c_str(), dates, &size), -1);
    EXPECT_EQ(size, 1036);
}

TEST(LoggerLocalFile, FailedWriteCutsTheFileBackAndKeepsIt)
{
    for (int row : {0, 1, 2}) {
        SCOPED_TRACE(row);
        qxtest::TempDir dir;
        std::string log = dir.file(std::string(LogWritersNG[row].filename_prefix) + "k8.log");
        auto result = qxtest::run_in_child([&] {
            qxtest::ChildChecks checks;
            struct rlimit limit = {200000, 200000};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 2;
            unsigned long errors_before = logger_disk_stats.qxdLoggerFileWriteErrors.load();
            FormatFile f(row, log, {"ip_type 3"});
            qxtest::StderrCapture capture;
            int written = 0;
            int failed_at = -1;
            for (int i = 0; i < 400 && failed_at < 0; i++) {
                Entry e;
                qxtest::make_entry_e(e, kT + i);
                Entry::set(&e->url, std::string(1000, 'a' + i % 26));
                int rc = f.process(e.e);
                if (rc < 0)
                    failed_at = i;
                else
                    written++;
                // The writer's flush cycle.
                if (i % 25 == 24 && logger_local_ng_file_flush_all(f.file()) != 0 && failed_at < 0)
                    failed_at = i;
            }
            std::string text = capture.text();
            checks.expect(failed_at > 0, "a write failed");
            checks.expect(text.find("Request logfile write error at ") != std::string::npos, "error logged: " + text);
            checks.expect_eq(logger_disk_stats.qxdLoggerFileWriteErrors.load() - errors_before, 1ul, "write errors");
            checks.expect(f.file()->full == 0, "the file takes records after the failure");
            Entry late;
            qxtest::make_entry_e(late, kT + 1000);
            checks.expect(f.process(late.e) > 0, "the next record is taken");
            int64_t size = f.file()->filesize + f.file()->bytes;
            int records = f.file()->records;
            f.close();
            checks.expect_eq(static_cast<int64_t>(filesize(log.c_str())), size, "log size");
            std::string ndx = qxtest::read_file(qxtest::companion(log, NDXFILE_EXT));
            checks.expect_eq(static_cast<int>(ndx.size() / 4), records, "index entries");
            checks.expect(records > 1 && records - 1 < written, "some records were cut: " + std::to_string(records));
            LogFileReaderPtr r = LogFileTest(log.c_str(), 0, nullptr, nullptr);
            checks.expect(r != nullptr, "reader");
            if (r == nullptr)
                return checks.status();
            RecordPtr rec = r->methods->AllocateRecords(r, 0);
            int read = 0;
            // The records before the lost buffer, then the one taken after it.
            for (int rc = r->methods->GetFirstRec(r, rec); rc == 0; rc = r->methods->GetNextRec(r, rec)) {
                checks.expect_eq(r->methods->RecordTime(r, rec), read == records - 1 ? kT + 1000 : kT + read,
                                 "record time");
                read++;
            }
            checks.expect_eq(read, records, "records read");
            checks.expect_eq(r->methods->GetRecByNumber(r, rec, -1), 0, "last record");
            checks.expect_eq(r->methods->RecordTime(r, rec), kT + 1000, "last record time");
            r->methods->FreeRecords(r, rec);
            r->methods->FreeReader(r);
            return checks.status();
        });
        ASSERT_TRUE(result.ran()) << result.message;
        EXPECT_EQ(result.status, 0);
    }
}

}  // namespace
