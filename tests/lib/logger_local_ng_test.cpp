// The local request-log writer on a temporary runtime root: which file an entry goes to, list
// order, names made in one second, rotation by the caps, by the rotate flag and by a clock
// change, oversize records, failed writes and a full disk, files a crash left, writers fed by
// remote entries, the name filter, the configuration checks and standard-error mode.
#include "logger_local_ng.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "netns.h"
#include "process.h"
#include "qxtime.h"
#include "reqlog_fixture.h"
#include "reqlog_reader.h"
#include "reqfileutils.h"

namespace {

using qxtest::Entry;

struct Writer {
    logger_local_ng_globals_type g{};
    int rc = -99;
    ~Writer() { logger_local_ng_config_terminate(&g, 1, nullptr); }
};

class LocalWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        ASSERT_EQ(chdir(root_.bin().c_str()), 0);
        saved_time_ = current_time.load();
        // The inventory dates an empty file by its modification time: the clock must be real.
        now_ = time(nullptr);
        current_time = now_;
    }
    void TearDown() override
    {
        writers_.clear();  // closes the files while the working directory is still the root's
        current_time = saved_time_;
        qxtime_reset_time = 0;
        logger_local_ng_force_rotate = 0;
        ASSERT_EQ(chdir(saved_cwd_), 0);
    }

    Writer &start(const std::string &name, const std::vector<std::string> &lines, std::string *messages = nullptr)
    {
        configuration *conf = config_configuration_create();
        for (const std::string &line : lines)
            config_configuration_add_line(conf, "%s", line.c_str());
        writers_.push_back(std::make_unique<Writer>());
        Writer &w = *writers_.back();
        {
            qxtest::StderrCapture capture;
            w.rc = logger_local_ng_config_initialize(&w.g, 0, name.c_str(), 1, conf, nullptr, nullptr);
            if (messages != nullptr)
                *messages = capture.text();
        }
        config_configuration_free(conf);
        return w;
    }

    // The ".log" files of the logs directory whose name contains part, in name order.
    std::vector<std::string> logs(const std::string &part = "") const
    {
        std::vector<std::string> out;
        DIR *d = opendir(root_.file("logs").c_str());
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0 && n.find(part) != std::string::npos)
                out.push_back(n);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Records per file of writer w, head first.
    static std::vector<int> records(Writer &w)
    {
        std::vector<int> out;
        for (LogFilePtr f = w.g.logger_log_files.head; f != nullptr; f = f->previous)
            out.push_back(f->records);
        return out;
    }

    // Writes one batch of entries made by make_entry_e at the given times and sources.
    static int write(Writer &w, const std::vector<std::pair<time_t, int>> &entries, const std::string &url = "x")
    {
        std::vector<std::unique_ptr<Entry>> owned;
        for (const auto &[when, source] : entries) {
            owned.push_back(std::make_unique<Entry>());
            qxtest::make_entry_e(*owned.back(), when);
            Entry::set(&(*owned.back())->url, url);
            (*owned.back())->time_source_address = source;
        }
        for (size_t i = 0; i + 1 < owned.size(); i++)
            (*owned[i])->next = owned[i + 1]->e;
        int rc;
        {
            qxtest::StderrCapture quiet;
            rc = logger_local_ng_process(&w.g, owned.empty() ? nullptr : owned[0]->e, static_cast<int>(owned.size()));
        }
        for (auto &e : owned)
            (*e)->next = nullptr;
        return rc;
    }

    qxtest::RuntimeRoot root_;
    char saved_cwd_[4096];
    time_t saved_time_ = 0;
    time_t now_ = 0;
    std::vector<std::unique_ptr<Writer>> writers_;
};

// Entries are written in order, one batch each; the files are counted with their records.
TEST_F(LocalWriter, FileChoice)
{
    const time_t T = 1700000000;
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        std::vector<std::pair<time_t, int>> entries;
        std::vector<int> records;  // head first
    };
    const std::vector<Case> cases = {
        {"empty head takes the first", {}, {{T, 0}}, {1}},
        {"later entries stay", {}, {{T, 0}, {T, 0}, {T + 5, 0}}, {3}},
        {"an older entry starts a file", {}, {{T, 0}, {T - 1, 0}}, {1, 1}},
        {"an older entry goes to a file that accepts it", {}, {{T, 0}, {T - 10, 0}, {T + 1, 0}, {T - 9, 0}}, {2, 2}},
        {"another time source", {}, {{T, 7}, {T, 8}, {T + 1, 7}, {T + 1, 8}}, {2, 2}},
        {"gap reaching max_time_gap", {"w->max_time_gap 100"}, {{T - 200, 0}, {T - 100, 0}, {T - 99, 0}}, {2, 1}},
        {"gap below max_time_gap", {"w->max_time_gap 100"}, {{T - 200, 0}, {T - 101, 0}}, {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writers_.clear();
        for (const std::string &n : logs())
            logfileload_unlink_file((root_.file("logs/") + n).c_str());
        std::string messages;
        Writer &w = start("w", c.lines, &messages);
        ASSERT_EQ(w.rc, 0) << messages;
        for (const auto &e : c.entries)
            ASSERT_EQ(write(w, {e}), 1);
        std::vector<int> got = records(w);
        EXPECT_EQ(got, c.records);
    }
}

// A file that reaches max_file_size is closed as full and never written again.
TEST_F(LocalWriter, FullFileTakesNoMore)
{
    Writer &w = start("w", {"w->max_file_size 100000", "w->logfile_type 2"});
    ASSERT_EQ(w.rc, 0);
    std::string url(60000, 'u');
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(write(w, {{1700000000 + i, 0}}, url), 1);
    EXPECT_EQ(records(w), (std::vector<int>{1, 2}));
    EXPECT_EQ(w.g.logger_log_files.tail->full, 1);
    EXPECT_EQ(w.g.logger_log_files.tail->fd, -1);
}

// Records written to an older file by a batch between two cycles reach disk at the next cycle,
// even when that cycle's own batch writes only to the head.
TEST_F(LocalWriter, OlderFileRecordsReachDiskAtNextCycle)
{
    Writer &w = start("w", {"w->flush_interval_sec 1"});
    ASSERT_EQ(w.rc, 0);
    const time_t T = 1700000000;
    ASSERT_EQ(write(w, {{T, 0}}), 1);       // a cycle: head only
    ASSERT_EQ(write(w, {{T - 10, 0}}), 1);  // an older file
    ASSERT_EQ(write(w, {{T + 1, 0}}), 1);   // back to the first file, now the head again
    ASSERT_EQ(write(w, {{T - 9, 0}}), 1);   // the older file again, no cycle within the interval
    ASSERT_EQ(records(w), (std::vector<int>{2, 2}));
    LogFilePtr older = w.g.logger_log_files.tail;
    ASSERT_NE(older, w.g.logger_log_files.head);
    ASSERT_GT(older->bytes, 0);
    current_time = now_ + 1;
    ASSERT_EQ(write(w, {{T + 2, 0}}), 1);  // the next cycle, its batch on the head only
    for (LogFilePtr f = w.g.logger_log_files.head; f != nullptr; f = f->previous) {
        SCOPED_TRACE(f->filename);
        EXPECT_EQ(f->bytes, 0);
        struct stat st{};
        ASSERT_EQ(stat(f->filename, &st), 0);
        EXPECT_EQ(st.st_size, f->filesize);
    }
}

TEST_F(LocalWriter, ListNodeToHeadKeepsOrder)
{
    struct Case {
        std::vector<time_t> ends;  // head first
        int moved;                 // index of the file whose end becomes new_end
        time_t new_end;
        std::vector<time_t> after;
    };
    const std::vector<Case> cases = {
        {{30, 20, 10}, 2, 25, {30, 25, 20}},
        {{30, 20, 10}, 2, 40, {40, 30, 20}},
        {{30, 20, 10}, 1, 25, {30, 25, 10}},
        {{30, 20, 10}, 2, 20, {30, 20, 20}},
        {{30, 20, 10}, 2, 5, {30, 20, 5}},
        {{30}, 0, 50, {50}},
    };
    for (const Case &c : cases) {
        logfilelist list{nullptr, nullptr, 0};
        std::vector<LogFile> files(c.ends.size());
        for (size_t i = c.ends.size(); i-- > 0;) {  // tail first, each new one at the head
            files[i] = LogFile{};
            files[i].fd = -1;
            files[i].end = c.ends[i];
            logger_local_ng_list_insert(&list, &files[i]);
        }
        files[static_cast<size_t>(c.moved)].end = c.new_end;
        logger_local_ng_listnode_to_head(&list, &files[static_cast<size_t>(c.moved)]);
        std::vector<time_t> got;
        for (LogFilePtr f = list.head; f != nullptr; f = f->previous)
            got.push_back(f->end);
        std::vector<time_t> back;
        for (LogFilePtr f = list.tail; f != nullptr; f = f->next)
            back.insert(back.begin(), f->end);
        EXPECT_EQ(got, c.after);
        EXPECT_EQ(back, c.after);
        EXPECT_EQ(list.count, static_cast<int>(c.ends.size()));
    }
}

TEST_F(LocalWriter, NamesMadeInOneSecondGetACounter)
{
    Writer &w = start("my node", {});
    ASSERT_EQ(w.rc, 0);
    logger_local_ng_force_rotate = 1;
    ASSERT_EQ(write(w, {}), 0);
    logger_local_ng_force_rotate = 1;
    ASSERT_EQ(write(w, {}), 0);
    std::vector<std::string> names = logs();
    ASSERT_EQ(names.size(), 3u);
    const std::string base = "qxlogger_requests_ext_my_node_" + names[0].substr(30, 19);
    EXPECT_EQ(names, (std::vector<std::string>{base + "-1.log", base + "-2.log", base + ".log"}));
}

// A clock change rotates once per raising of the flag, however many batches see it set.
TEST_F(LocalWriter, ClockChangeRotatesOncePerRaising)
{
    Writer &w = start("w", {});
    ASSERT_EQ(w.rc, 0);
    qxtime_reset_time = 1;
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(write(w, {{1700000000 + i, 0}}), 1);
    EXPECT_EQ(logs().size(), 2u);
    qxtime_reset_time = 0;
    ASSERT_EQ(write(w, {}), 0);
    qxtime_reset_time = 1;  // cleared by the cron pass, then raised again
    ASSERT_EQ(write(w, {}), 0);
    ASSERT_EQ(write(w, {}), 0);
    EXPECT_EQ(logs().size(), 3u);
}

TEST_F(LocalWriter, RotateFlagRotatesOnlyTheFirstWriterCalled)
{
    Writer &a = start("a", {});
    Writer &b = start("b", {});
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    logger_local_ng_force_rotate = 1;
    ASSERT_EQ(write(b, {}), 0);
    ASSERT_EQ(write(a, {}), 0);
    EXPECT_EQ(logs("_ext_a_").size(), 1u);
    EXPECT_EQ(logs("_ext_b_").size(), 2u);
}

TEST_F(LocalWriter, RotationKeepsMaxFileCountFiles)
{
    std::string messages;
    Writer &w = start("w", {"w->max_file_count 3"}, &messages);
    ASSERT_EQ(w.rc, 0);
    for (int i = 0; i < 5; i++) {
        current_time = now_ + i;  // new names without counters
        logger_local_ng_force_rotate = 1;
        ASSERT_EQ(write(w, {{1700000000 + i, 0}}), 1);
        EXPECT_LE(logs().size(), 3u);
    }
    EXPECT_EQ(logs().size(), 3u);
    EXPECT_EQ(w.g.logger_log_files.count, 3);
}

// A record that can never fit is skipped and counted; the entries around it are written.
TEST_F(LocalWriter, OversizeEntryIsSkipped)
{
    Writer &w = start("w", {"w->logfile_type 2"});
    ASSERT_EQ(w.rc, 0);
    Entry e1, e2, e3;
    qxtest::make_entry_e(e1);
    qxtest::make_entry_e(e2);
    qxtest::make_entry_e(e3);
    Entry::set(&e2->url, std::string(LOG_WRITE_BUFFER + 10, 'u'));
    e1->next = e2.e;
    e2->next = e3.e;
    unsigned long errors = logger_disk_stats.qxdLoggerFileWriteErrors;
    int rc = logger_local_ng_process(&w.g, e1.e, 3);
    e1->next = nullptr;
    e2->next = nullptr;
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(logger_disk_stats.qxdLoggerFileWriteErrors - errors, 1u);
    EXPECT_EQ(records(w), std::vector<int>{2});
}

// A buffer that cannot be written costs the entries it held and no more: the file goes back to
// its last whole record, stays the one written, and takes the records after it once the disk
// takes them again. Only records on disk count as logged.
TEST_F(LocalWriter, FailedBufferWriteKeepsItsFile)
{
    for (auto [type, prefix] : {std::pair{"2", "_txt_"}, std::pair{"3", "_ext_"}}) {
        SCOPED_TRACE(type);
        auto result = qxtest::run_in_child([&] {
            qxtest::ChildChecks checks;
            Writer &w = start("w", {std::string("w->logfile_type ") + type});
            checks.expect_eq(w.rc, 0, "start");
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {200000, 400000};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 2;
            const std::string url(20000, 'u');
            unsigned long logged = logger_disk_stats.qxdLoggerRequestsLogged;
            unsigned long errors = logger_disk_stats.qxdLoggerFileWriteErrors;
            uint64_t on_disk = logger_disk_stats.qxdLoggerDiskRecords;
            int cycle = 0;
            auto batch = [&](int first, int n) {
                std::vector<std::pair<time_t, int>> entries;
                for (int i = 0; i < n; i++)
                    entries.push_back({1700000000 + first + i, 0});
                int rc = write(w, entries, url);
                logger_local_ng_files_flush(&w.g, 1);
                std::string messages;
                {
                    qxtest::StderrCapture capture;
                    cycle = logger_local_ng_process(&w.g, nullptr, 0);  // the flush cycle
                    messages = capture.text();
                }
                checks.expect_eq(rc, n, "batch result");
                return messages;
            };
            batch(0, 5);  // 100 kB: on disk
            checks.expect_eq(cycle, 0, "cycle result");
            checks.expect_eq(logger_disk_stats.qxdLoggerRequestsLogged - logged, 5ul, "logged before");
            std::string messages = batch(5, 10);  // 200 kB more: past the limit
            checks.expect(messages.find("Request logfile write error at ") != std::string::npos, messages);
            checks.expect(messages.find("Request logfile write error lost 10 entries of ") != std::string::npos,
                          messages);
            checks.expect_eq(cycle, -1, "the cycle that lost entries fails");
            checks.expect_eq(logger_disk_stats.qxdLoggerFileWriteErrors - errors, 1ul, "write errors");
            checks.expect_eq(logger_disk_stats.qxdLoggerRequestsLogged - logged, 5ul, "lost entries not logged");
            LogFilePtr file = w.g.logger_log_files.head;
            checks.expect(file->full == 0, "the file takes more");
            checks.expect_eq(file->records, 5, "records after the loss");
            limit.rlim_cur = 400000;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 2;
            batch(15, 3);
            checks.expect_eq(cycle, 0, "cycle result once the disk takes them");
            checks.expect_eq(logs(prefix).size(), static_cast<size_t>(1), "one file throughout");
            checks.expect_eq(logger_disk_stats.qxdLoggerRequestsLogged - logged, 8ul, "logged");
            checks.expect_eq(logger_disk_stats.qxdLoggerDiskRecords - on_disk, 8ul, "records on disk");
            qxtest::RecordCounts found = qxtest::count_records(file->filename);
            checks.expect_eq(found.in_order, static_cast<size_t>(8), "records read");
            checks.expect_eq(found.by_number, static_cast<size_t>(8), "records by number");
            checks.expect_eq(found.index_entries, static_cast<size_t>(8), "index entries");
            checks.expect(found.offsets_inside, "offsets inside the file");
            return checks.status();
        });
        ASSERT_TRUE(result.ran()) << result.message;
        EXPECT_EQ(result.status, 0);
    }
}

// The index buffer, flushed on its own when full, names only records already in the log: a
// process that ends right after it (no final flush) leaves no offset past the log's end.
TEST_F(LocalWriter, IndexBufferFlushedWhenFullNamesOnlyWrittenRecords)
{
    const std::string dir = root_.file("logs");
    auto result = qxtest::run_in_child([&] {
        qxtest::ChildChecks checks;
        Writer &w = start("w", {});
        checks.expect_eq(w.rc, 0, "start");
        std::vector<Entry> owned(1000);
        for (size_t i = 0; i < owned.size(); i++) {
            qxtest::make_entry_e(owned[i], now_);
            if (i > 0)
                owned[i - 1]->next = owned[i].e;
        }
        for (int batches = 0; batches < 400; batches++) {
            logger_local_ng_process(&w.g, owned[0].e, 1000);
            LogFilePtr head = w.g.logger_log_files.head;
            if (head->index != nullptr && head->index->filesize >= LOG_WRITE_BUFFER) {
                checks.expect(head->bytes > 0, "records still buffered");
                _exit(checks.status());
            }
        }
        for (Entry &e : owned)
            e->next = nullptr;
        return 3;
    });
    ASSERT_TRUE(result.ran()) << result.message;
    ASSERT_EQ(result.status, 0);
    std::vector<std::string> files = logs();
    ASSERT_EQ(files.size(), 1u);
    qxtest::RecordCounts crashed = qxtest::count_records(dir + "/" + files[0]);
    EXPECT_TRUE(crashed.offsets_inside);
    EXPECT_EQ(crashed.by_number, crashed.index_entries);
    EXPECT_GE(crashed.in_order, crashed.index_entries);
    // A restarted writer indexes what the index lacks and appends behind it.
    Writer &w = start("w", {});
    ASSERT_EQ(w.rc, 0);
    ASSERT_EQ(write(w, {{now_, 0}, {now_, 0}}), 2);
    writers_.clear();
    ASSERT_EQ(logs(), files);
    qxtest::RecordCounts after = qxtest::count_records(dir + "/" + files[0]);
    EXPECT_EQ(after.in_order, crashed.in_order + 2);
    EXPECT_EQ(after.by_number, after.in_order);
    EXPECT_EQ(after.index_entries, after.in_order);
    EXPECT_EQ(after.by_time, after.in_order);
    EXPECT_TRUE(after.offsets_inside);
}

// A head file left by a crash with its index out of step with its log: before the restarted
// writer appends to it, offsets past the log go, records the index lacks are indexed and a torn
// last record is cut, so every record is found by number and by time.
TEST_F(LocalWriter, StartupMendsAHeadFileOutOfStepWithItsIndex)
{
    const std::string dir = root_.file("logs");
    struct Case {
        const char *name;
        const char *type;
        // Changes the closed file (log, index) as a crash would have left it; the records it keeps.
        std::function<size_t(const std::string &, const std::string &)> crash;
    };
    auto append = [](const std::string &path, const std::string &bytes) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0)
            close(fd);
        return ok;
    };
    auto cut = [](const std::string &path, off_t by) {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 && truncate(path.c_str(), st.st_size - by) == 0;
    };
    const std::vector<Case> cases = {
        {"index ahead", "3",
         [&](const std::string &log, const std::string &ndx) {
             struct stat st{};
             stat(log.c_str(), &st);
             std::string offsets;
             for (uint32_t i = 0; i < 20; i++)
                 for (int b = 0; b < 4; b++)
                     offsets.push_back(static_cast<char>(((st.st_size + 40 * i) >> (8 * b)) & 0xFF));
             return append(ndx, offsets) ? 10u : 0u;
         }},
        {"index behind", "3", [&](const std::string &, const std::string &ndx) { return cut(ndx, 4 * 6) ? 10u : 0u; }},
        {"index behind, text", "2",
         [&](const std::string &, const std::string &ndx) { return cut(ndx, 4 * 6) ? 10u : 0u; }},
        {"index behind, fixed binary", "1",
         [&](const std::string &, const std::string &ndx) { return cut(ndx, 4 * 6) ? 10u : 0u; }},
        {"torn last record", "3", [&](const std::string &log, const std::string &) { return cut(log, 3) ? 9u : 0u; }},
        {"torn last record, not indexed", "2",
         [&](const std::string &log, const std::string &ndx) { return cut(log, 3) && cut(ndx, 4) ? 9u : 0u; }},
        {"torn offset", "3", [&](const std::string &, const std::string &ndx) { return cut(ndx, 2) ? 10u : 0u; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writers_.clear();
        for (const std::string &n : logs())
            logfileload_unlink_file((dir + "/" + n).c_str());
        const std::vector<std::string> lines = {std::string("w->logfile_type ") + c.type};
        std::vector<std::pair<time_t, int>> ten;
        for (int i = 0; i < 10; i++)
            ten.push_back({now_ - 20 + i, 0});
        ASSERT_EQ(start("w", lines).rc, 0);
        ASSERT_EQ(write(*writers_.back(), ten), 10);
        writers_.clear();
        std::vector<std::string> files = logs();
        ASSERT_EQ(files.size(), 1u);
        const std::string log = dir + "/" + files[0];
        const std::string ndx = qxtest::companion(log, ".ndx");
        size_t kept = c.crash(log, ndx);
        ASSERT_GT(kept, 0u);
        unlink(qxtest::companion(log, ".rep").c_str());  // a crashed writer never closed the file

        ASSERT_EQ(start("w", lines).rc, 0);
        ASSERT_EQ(write(*writers_.back(), {{now_ - 5, 0}, {now_ - 4, 0}}), 2);
        writers_.clear();
        ASSERT_EQ(logs(), files) << "the restarted writer appends to the same file";
        qxtest::RecordCounts found = qxtest::count_records(log);
        EXPECT_EQ(found.in_order, kept + 2);
        EXPECT_EQ(found.by_number, kept + 2);
        EXPECT_EQ(found.index_entries, kept + 2);
        EXPECT_EQ(found.by_time, kept + 2);
        EXPECT_TRUE(found.offsets_inside);
    }
}

// On a small disk that fills up: the counters say what the readers find in the files, the
// writer keeps to its file instead of opening one per failed buffer, and writes again once
// there is room.
TEST_F(LocalWriter, AFullDiskKeepsTheFileAndTheCountersTrue)
{
    const std::string dir = root_.file("logs");
    auto result = qxtest::run_in_mountns({"mount -t tmpfs -o size=3m qxtestlogs " + dir}, [&] {
        qxtest::ChildChecks checks;
        Writer &w = start("w", {});
        checks.expect_eq(w.rc, 0, "start");
        const std::string filler = dir + "/filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        std::string block(65536, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        // Room for a few buffers' worth, then none.
        struct stat st{};
        stat(filler.c_str(), &st);
        checks.expect_eq(truncate(filler.c_str(), st.st_size - 300000), 0, "room made");
        uint64_t on_disk = logger_disk_stats.qxdLoggerDiskRecords;
        unsigned long logged = logger_disk_stats.qxdLoggerRequestsLogged;
        auto found = [&] {
            size_t n = 0;
            for (const std::string &name : logs()) {
                qxtest::RecordCounts c = qxtest::count_records(dir + "/" + name);
                checks.expect(c.offsets_inside && c.by_number == c.in_order && c.index_entries == c.in_order,
                              name + " indexed");
                n += c.in_order;
            }
            return n;
        };
        int next = 0;
        auto cycles = [&](int n) {
            for (int i = 0; i < n; i++) {
                std::vector<std::pair<time_t, int>> entries(300, {now_, 0});
                current_time = ++now_;
                for (auto &e : entries)
                    e.first = now_;
                write(w, entries, std::string(400, 'a' + next++ % 26));
                checks.expect(logs().size() <= 2, "files while full: " + std::to_string(logs().size()));
            }
        };
        cycles(20);
        logger_local_ng_files_flush(&w.g, 1);
        logger_local_ng_process(&w.g, nullptr, 0);
        size_t while_full = found();
        checks.expect(while_full > 0 && while_full < 20 * 300, "some written: " + std::to_string(while_full));
        checks.expect_eq(logger_disk_stats.qxdLoggerDiskRecords - on_disk, static_cast<uint64_t>(while_full),
                         "records on disk while full");
        checks.expect_eq(logger_disk_stats.qxdLoggerRequestsLogged - logged, static_cast<unsigned long>(while_full),
                         "logged while full");
        unlink(filler.c_str());
        cycles(5);
        logger_local_ng_files_flush(&w.g, 1);
        logger_local_ng_process(&w.g, nullptr, 0);
        size_t after = found();
        checks.expect(after > while_full + 4 * 300, "written again: " + std::to_string(after));
        checks.expect_eq(logger_disk_stats.qxdLoggerDiskRecords - on_disk, static_cast<uint64_t>(after),
                         "records on disk");
        checks.expect_eq(logger_disk_stats.qxdLoggerRequestsLogged - logged, static_cast<unsigned long>(after),
                         "logged");
        writers_.clear();
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(result);
}

// A writer fed by remote entries writes each batch to its file when the batch ends, within the
// flush interval too; its dump says so.
TEST_F(LocalWriter, RemoteFedWriterWritesEveryBatch)
{
    Writer &w = start("w", {"w->flush_interval_sec 60"});
    ASSERT_EQ(w.rc, 0);
    ASSERT_EQ(write(w, {{now_, 0}}), 1);  // the first cycle
    ASSERT_EQ(write(w, {{now_, 0}}), 1);
    EXPECT_GT(w.g.logger_log_files.head->bytes, 0) << "a plain writer keeps the batch until its cycle";
    w.g.flush_every_batch = true;
    ASSERT_EQ(write(w, {{now_, 0}}), 1);
    LogFilePtr head = w.g.logger_log_files.head;
    EXPECT_EQ(head->bytes, 0);
    EXPECT_EQ(head->index->bytes, 0);
    EXPECT_EQ(qxtest::count_records(head->filename).in_order, 3u);
    char *dump = logger_local_ng_config_dump(&w.g, nullptr, nullptr);
    ASSERT_NE(dump, nullptr);
    EXPECT_NE(std::string(dump).find("\n# w->flush_interval_sec does not apply: fed by remote entries, every batch is "
                                     "written to the file when it ends\n"),
              std::string::npos)
        << dump;
    free(dump);
}

// Descriptors of this process: the write-back thread works on copies of its own.
int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own
}

// Records of the single file each 20000-byte url: a buffer holds 65 of them.
const std::string kLongUrl(20000, 'u');

// How many of the file's records, found through its index, carry the url whole.
size_t records_with_url(const std::string &log, const std::string &url)
{
    std::string data = qxtest::read_file(log);
    std::string index = qxtest::read_file(qxtest::companion(log, ".ndx"));
    size_t found = 0;
    for (size_t at = 0; at + 4 <= index.size(); at += 4) {
        uint32_t offset = static_cast<unsigned char>(index[at]) | static_cast<unsigned char>(index[at + 1]) << 8 |
                          static_cast<unsigned char>(index[at + 2]) << 16 |
                          static_cast<uint32_t>(static_cast<unsigned char>(index[at + 3])) << 24;
        size_t url_at = data.find(url, offset);
        found += url_at != std::string::npos && url_at < offset + 64;
    }
    return found;
}

// Written buffers go to disk and leave the page cache behind the writer, while every record
// stays in the file where its index offset says; once idle the thread holds no descriptor.
TEST_F(LocalWriter, WriteBackThreadDropsWrittenDataAndKeepsEveryByte)
{
    Writer &w = start("w", {});
    ASSERT_EQ(w.rc, 0);
    ASSERT_NE(w.g.writeback, nullptr);
    const int batches = 10;
    const int per_batch = 60;
    for (int b = 0; b < batches; b++) {
        std::vector<std::pair<time_t, int>> entries(per_batch, {1700000000 + b, 0});
        ASSERT_EQ(write(w, entries, kLongUrl), per_batch);
    }
    logger_local_ng_files_flush(&w.g, 1);
    ASSERT_EQ(write(w, {}), 0);  // the cycle that writes what is buffered
    ASSERT_EQ(logs().size(), 1u);
    std::string log = root_.file("logs/" + logs()[0]);
    ASSERT_TRUE(qxtest::wait_until([&] { return logger_local_writeback_held(w.g.writeback) == 0; }));

    // The first buffers are on disk and out of the cache (a file system without a page cache
    // of its own, as tmpfs, keeps them).
    struct statfs fs{};
    ASSERT_EQ(statfs(log.c_str(), &fs), 0);
    if (fs.f_type != 0x01021994) {
        int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        long page = sysconf(_SC_PAGESIZE);
        size_t span = 2 * LOG_WRITE_BUFFER;
        void *map = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        std::vector<unsigned char> resident(span / static_cast<size_t>(page));
        ASSERT_EQ(mincore(map, span, resident.data()), 0);
        // The header page was written in place, not handed over.
        size_t cached = std::count_if(resident.begin() + 1, resident.end(), [](unsigned char r) { return r & 1; });
        munmap(map, span);
        close(fd);
        EXPECT_EQ(cached, 0u);
    }
    EXPECT_EQ(records_with_url(log, kLongUrl), static_cast<size_t>(batches * per_batch));
    EXPECT_EQ(records(w), std::vector<int>{batches * per_batch});
}

// Shutdown right behind a run of buffer writes: every record is in the file and no descriptor
// is left open, whatever the thread still held.
TEST_F(LocalWriter, WriteBackThreadStopsWithRangesHeld)
{
    int before = open_descriptors();
    Writer &w = start("w", {"w->max_file_size 3000000", "w->max_file_count 2"});
    ASSERT_EQ(w.rc, 0);
    // Past one full file: the rotation deletes files whose ranges the thread may still hold.
    for (int b = 0; b < 6; b++) {
        std::vector<std::pair<time_t, int>> entries(60, {1700000000 + b, 0});
        ASSERT_EQ(write(w, entries, kLongUrl), 60);
    }
    std::vector<std::string> names = logs();
    logger_local_ng_config_terminate(&w.g, 1, nullptr);
    EXPECT_EQ(open_descriptors(), before);
    size_t found = 0;
    for (const std::string &name : names)
        found += records_with_url(root_.file("logs/" + name), kLongUrl);
    size_t on_disk = 0;
    for (const std::string &name : names)
        on_disk += qxtest::read_file(qxtest::companion(root_.file("logs/" + name), ".ndx")).size() / 4;
    EXPECT_EQ(found, on_disk);
    EXPECT_GT(found, 0u);
}

// Scheduling policy of each thread of this process, by thread id (field 41 of its stat line).
std::vector<std::pair<int, int>> thread_policies()
{
    std::vector<std::pair<int, int>> policies;
    DIR *d = opendir("/proc/self/task");
    while (struct dirent *e = readdir(d)) {
        int tid = atoi(e->d_name);
        if (tid <= 0)
            continue;
        std::string line = qxtest::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < line.size()) {
            size_t blank = line.find(' ', at);
            fields.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
            at = blank == std::string::npos ? line.size() : blank + 1;
        }
        if (fields.size() > 38)
            policies.emplace_back(tid, atoi(fields[38].c_str()));  // field 3 is fields[0]
    }
    closedir(d);
    return policies;
}

int threads_with_policy(int policy)
{
    std::vector<std::pair<int, int>> all = thread_policies();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [policy](const auto &p) { return p.second == policy; }));
}

// The write-back thread must not take the CPU of the writer or of the threads queueing entries
// when it wakes: it alone runs in the batch class, the thread that started it keeps its own, and
// the class leaves with the thread.
TEST_F(LocalWriter, WriteBackThreadRunsInTheBatchClass)
{
    const int batch_before = threads_with_policy(SCHED_BATCH);
    const int own_policy = sched_getscheduler(0);
    Writer &w = start("w", {});
    ASSERT_EQ(w.rc, 0);
    ASSERT_NE(w.g.writeback, nullptr);
    EXPECT_EQ(threads_with_policy(SCHED_BATCH), batch_before + 1);
    EXPECT_EQ(sched_getscheduler(0), own_policy);
    logger_local_ng_config_terminate(&w.g, 1, nullptr);
    EXPECT_EQ(threads_with_policy(SCHED_BATCH), batch_before);
}

// Descriptors of this process that lead to a removed file under dir.
int descriptors_of_removed_files(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (len <= 0)
            continue;
        std::string t(target, static_cast<size_t>(len));
        n += t.compare(0, dir.size(), dir) == 0 && t.find(" (deleted)") != std::string::npos;
    }
    closedir(d);
    return n;
}

// Files beyond the cap lose their names, companions included, within the rotation that removes
// them; their blocks are freed behind the writer, and no descriptor of a removed file outlives
// the write-back thread's next round or the writer.
TEST_F(LocalWriter, RemovedFilesGoAtOnceAndTheirBlocksBehindTheWriter)
{
    int before = open_descriptors();
    Writer &w = start("w", {"w->max_file_count 2"});
    ASSERT_EQ(w.rc, 0);
    ASSERT_NE(w.g.writeback, nullptr);
    std::string dir = root_.file("logs");
    char real[4096];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    std::vector<std::string> seen;
    for (int i = 0; i < 6; i++) {
        current_time = now_ + i;  // new names without counters
        logger_local_ng_force_rotate = 1;
        ASSERT_EQ(write(w, {{1700000000 + i, 0}}, kLongUrl), 1);
        std::vector<std::string> now = logs();
        EXPECT_LE(now.size(), 2u);
        for (const std::string &name : now)
            if (std::find(seen.begin(), seen.end(), name) == seen.end())
                seen.push_back(name);
        for (const std::string &name : seen) {
            if (std::find(now.begin(), now.end(), name) != now.end())
                continue;
            std::string path = root_.file("logs/" + name);
            for (const char *ext : {".log", ".ndx", ".rep"})
                EXPECT_NE(access(qxtest::companion(path, ext).c_str(), F_OK), 0) << name << ext;
        }
    }
    EXPECT_GE(seen.size(), 5u);
    EXPECT_TRUE(qxtest::wait_until([&] { return descriptors_of_removed_files(real) == 0; }));
    // A descriptor handed over without a thread is closed at once.
    std::string spare = root_.file("logs/spare");
    int fd = open(spare.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    unlink(spare.c_str());
    logger_local_writeback_close(nullptr, fd);
    EXPECT_EQ(descriptors_of_removed_files(real), 0);
    logger_local_ng_config_terminate(&w.g, 1, nullptr);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(LocalWriter, DisabledWriterWritesNothing)
{
    Writer &w = start("w", {"w->disabled 1"});
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(write(w, {{1700000000, 0}}), 0);
    EXPECT_TRUE(logs().empty());
}

TEST_F(LocalWriter, StatsString)
{
    struct Saved {
        unsigned long start = logger_disk_stats.qxdLoggerDiskStart, end = logger_disk_stats.qxdLoggerDiskEnd;
        uint64_t files = logger_disk_stats.qxdLoggerDiskFiles, bytes = logger_disk_stats.qxdLoggerDiskBytes;
        uint64_t records = logger_disk_stats.qxdLoggerDiskRecords;
        ~Saved()
        {
            logger_disk_stats.qxdLoggerDiskStart = start;
            logger_disk_stats.qxdLoggerDiskEnd = end;
            logger_disk_stats.qxdLoggerDiskFiles = files;
            logger_disk_stats.qxdLoggerDiskBytes = bytes;
            logger_disk_stats.qxdLoggerDiskRecords = records;
        }
    } saved;
    logger_disk_stats.qxdLoggerDiskStart = 11;
    logger_disk_stats.qxdLoggerDiskEnd = 22;
    logger_disk_stats.qxdLoggerDiskFiles = 3;
    logger_disk_stats.qxdLoggerDiskBytes = 4000000000ULL;
    logger_disk_stats.qxdLoggerDiskRecords = 5;
    char *text = logger_local_stats_string();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "11 22 3 4000000000 5");
    free(text);
}

// A writer's files are exactly its prefix, the creation time, an optional counter and ".log".
TEST(LocalWriterNames, FilterMatchesWholeNames)
{
    char prefix[] = "/qxlogger_requests_ext_disk_";
    const struct {
        const char *path;
        int expected;
    } cases[] = {
        {"../logs/qxlogger_requests_ext_disk_2024-01-01T00-00-00.log", 1},
        {"../logs/qxlogger_requests_ext_disk_2024-01-01T00-00-00-1.log", 1},
        {"../logs/qxlogger_requests_ext_disk_2024-01-01T00-00-00-999.log", 1},
        {"../logs/qxlogger_requests_ext_disk_2024-01-01T00-00-00-1000.log", 0},
        {"../logs/qxlogger_requests_ext_disk_2024-01-01T00-00-00-.log", 0},
        {"../logs/qxlogger_requests_ext_disk_2_2024-01-01T00-00-00.log", 0},
        {"../logs/qxlogger_requests_ext_disk_x_2024-01-01T00-00-00.log", 0},
        {"../logs/qxlogger_requests_ext_disk_2024-01-01T00-00-00.log.bak", 0},
        {"../logs/qxlogger_requests_ext_disk_2024-01-01.log", 0},
        {"../logs/qxlogger_requests_txt_disk_2024-01-01T00-00-00.log", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(logger_local_ng_name_filter(c.path, prefix), c.expected) << c.path;
    EXPECT_EQ(logger_local_ng_name_filter("anything", nullptr), 1);
}

// Start-up: empty files of the writer go with their companions; another node's files stay.
TEST_F(LocalWriter, StartupPrunesOnlyItsOwnEmptyFiles)
{
    const std::string own = root_.file("logs/qxlogger_requests_ext_disk_2024-01-01T00-00-00.log");
    const std::string other = root_.file("logs/qxlogger_requests_ext_disk_2_2024-01-01T00-00-00.log");
    qxtest::write_file(own, "");
    qxtest::write_file(qxtest::companion(own, ".ndx"), "");
    {
        Writer &w2 = start("disk_2", {});
        ASSERT_EQ(w2.rc, 0);
        ASSERT_EQ(write(w2, {{1700000000, 0}}), 1);
        writers_.clear();
    }
    std::vector<std::string> disk2 = logs("_disk_2_");
    ASSERT_EQ(disk2.size(), 1u);
    ASSERT_TRUE(rename(root_.file("logs/" + disk2[0]).c_str(), other.c_str()) == 0);
    uint64_t files = logger_disk_stats.qxdLoggerDiskFiles;
    Writer &w = start("disk", {});
    ASSERT_EQ(w.rc, 0);
    EXPECT_FALSE(qxtest::file_exists(own));
    EXPECT_FALSE(qxtest::file_exists(qxtest::companion(own, ".ndx")));
    EXPECT_TRUE(qxtest::file_exists(other));
    EXPECT_EQ(w.g.logger_log_files.count, 1);
    EXPECT_EQ(logger_disk_stats.qxdLoggerDiskFiles - files, 1u);
    logger_local_ng_force_rotate = 1;
    ASSERT_EQ(write(w, {}), 0);
    EXPECT_TRUE(qxtest::file_exists(other));
}

TEST_F(LocalWriter, ConfigurationChecks)
{
    struct Case {
        std::vector<std::string> lines;
        int rc;
        const char *message;  // part of what the writer logged
        const char *dump_line;
    };
    const std::vector<Case> cases = {
        {{"n->max_file_size 50000"}, 0, "CAUTION: max_file_size is less than 100000, set to 100000.\n",
         "n->max_file_size 100000\n"},
        {{"n->max_file_size 200000", "n->max_disk_usage_size 100000"}, 0,
         "CAUTION: max_file_size 200000 is larger then the max_disk_usage_size 100000.  Set max_disk_usage_size to "
         "200000\n",
         "n->max_disk_usage_size 200000\n"},
        {{"n->ip_type 2", "n->logfile_type 2"}, 0,
         "CAUTION: ip_type 2 and 3 can only be used when using extended binary log format\n", "n->ip_type 1\n"},
        {{"n->ip_type 7"}, 0, "CAUTION: wrong value for ip_type, set it to default 3\n", "n->ip_type 3\n"},
        {{"n->max_file_count 5", "n->logger_local_ng_max_file_count 2"}, 0, "", "n->max_file_count 2\n"},
        {{"n->logfile_type 9"}, 0, "", "n->logfile_type 3\n"},
        {{"n->logfile_type 1", "n->logger_fields url"}, 1,
         "disk writer logger_fields can't be used with fixed binary log format\n", nullptr},
        {{"n->logfile_type 1", "n->log_identifier_enabled 1"}, 1,
         "log_peeraddress_enabled and log_identifier_enabled can't be used with fixed binary log format\n", nullptr},
        {{"n->logger_fields url ip user group denied cats"}, 0, "",
         "n->logger_fields url ip client group denied deniedcategory allcategory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.back());
        std::string messages;
        Writer &w = start("n", c.lines, &messages);
        EXPECT_EQ(w.rc, c.rc);
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        if (c.dump_line == nullptr)
            continue;
        char *dump = logger_local_ng_config_dump(&w.g, nullptr, nullptr);
        ASSERT_NE(dump, nullptr);
        EXPECT_NE(std::string(dump).find(c.dump_line), std::string::npos) << dump;
        free(dump);
        writers_.clear();
    }
}

TEST_F(LocalWriter, DefaultDump)
{
    std::string messages;
    Writer &w = start("disk", {}, &messages);
    ASSERT_EQ(w.rc, 0) << messages;
    char *dump = logger_local_ng_config_dump(&w.g, nullptr, nullptr);
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump,
                 "disk->disabled 0\ndisk->max_disk_usage_size 5368709120\ndisk->max_file_size 1000000000\n"
                 "disk->max_file_count 0\ndisk->max_file_time_range 0\ndisk->max_file_age 0\n"
                 "disk->max_time_gap 86400\ndisk->flush_interval_sec 1\ndisk->logfile_type 3\n"
                 "disk->log_peeraddress_enabled 0\ndisk->log_identifier_enabled 0\ndisk->ip_type 3\n"
                 "disk->stderr_allowed 0\n");
    free(dump);
}

// Standard-error mode cuts a long url, then long short fields, and skips what still does not fit;
// alike for an entry whose texts are separate blocks and one whose texts lie in its own block (a
// decision's entry), where a cut text must not be freed on its own.
TEST_F(LocalWriter, StandardErrorLines)
{
    Writer &w = start("e", {"e->stderr_allowed 1"});
    ASSERT_EQ(w.rc, 0);
    struct Case {
        const char *name;
        std::string url, user, group, cats;
        std::string line;  // empty: skipped
    };
    const std::string u6000(6000, 'a');
    const std::vector<Case> cases = {
        {"plain", "x", "u", "g", "5", "1700000000 x 10.1.2.3 u g 1 5\n"},
        {"long url", u6000, "u", "g", "5", "1700000000 " + std::string(179, 'a') + "... 10.1.2.3 u g 1 5\n"},
        {"long user too", u6000, std::string(4900, 'b'), "g", "5",
         "1700000000 " + std::string(179, 'a') + "... 10.1.2.3 bbbbbb... g 1 5\n"},
        {"missing texts", "", "", "", "", "1700000000 - 10.1.2.3 - - 1 -\n"},
    };
    for (const Case &c : cases)
        for (bool in_block : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (in_block ? ", texts in the entry's block" : ""));
            Entry e;
            qxtest::make_entry_e(e);
            Entry::set(&e->url, c.url.empty() ? nullptr : c.url.c_str());
            Entry::set(&e->user, c.user.empty() ? nullptr : c.user.c_str());
            Entry::set(&e->group, c.group.empty() ? nullptr : c.group.c_str());
            Entry::set(&e->catstr, c.cats.empty() ? nullptr : c.cats.c_str());
            logger_entry *entry = e.e;
            if (in_block) {
                entry = logger_logger_entry_block(e.e);
                ASSERT_NE(entry, nullptr);
                e->cats = nullptr;  // taken over by the block entry
            }
            unsigned long logged = logger_disk_stats.qxdLoggerRequestsLogged;
            unsigned long errors = logger_disk_stats.qxdLoggerFileWriteErrors;
            std::string out;
            int rc;
            {
                qxtest::StderrCapture capture;
                rc = logger_local_ng_process(&w.g, entry, 1);
                out = capture.text();
            }
            if (in_block)
                logger_logger_entry_free(entry);
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(out, c.line);
            EXPECT_EQ(logger_disk_stats.qxdLoggerRequestsLogged - logged, c.line.empty() ? 0u : 1u);
            EXPECT_EQ(logger_disk_stats.qxdLoggerFileWriteErrors - errors, c.line.empty() ? 1u : 0u);
        }
}

}  // namespace
