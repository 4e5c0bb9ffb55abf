// The request-log receiver and the default disk writer in the real qxd program: a forwarded
// entry lands in the extended-binary file with its index, is counted by SNMP, and a bad frame
// ends the connection; forwarded times ahead of the clock, and a writer killed mid-stream.
#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <thread>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "module_dump.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "reqlog_fixture.h"
#include "reqlog_reader.h"
#include "rsyslog.h"
#include "snmptest.h"
#include "sockets.h"
#include "syslog_socket.h"

namespace {

using qxtest::unhex;

#define E2 ".1.3.6.1.4.1.47113.1.1.2."

const std::string kV2 = unhex("0e 00 00 00 02 02 46 31 00 41 36 02 78 00");
const std::string kG = unhex("14 00 00 00 02 03 47 33 00 f1 53 65 46 31 00 41 36 02 78 00");
const std::string kP = unhex("14 00 00 00 02 03 72 33 07 08 09 0a 46 31 00 41 36 02 78 00");
const std::string kV1 = unhex("12 00 00 00 01 03 02 01 0a 75 00 67 00 05 00 00 78 00");

class QxloggerDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        snmp_dir_ = root_.snmp_dir();
        listen_port_ = qxtest::free_port();
        snmp_port_ = qxtest::free_udp_port();
        ASSERT_GT(listen_port_, 0);
        ASSERT_GT(snmp_port_, 0);
    }
    // Starts the daemon with the receiver and the given further configuration lines; with a
    // syslog socket, in a namespace where /dev/log leads there.
    void start(const std::string &extra = "", const std::string &syslog_socket = "")
    {
        // The remote-administration listener always opens; its default port would clash with
        // daemons of tests running side by side.
        root_.write_conf("request_protocol qxlogger:" + std::to_string(listen_port_) + " remoteadmin:" +
                         std::to_string(qxtest::free_port()) + "\nremoteadmin_allow 127.0.0.0/8\n" + extra);
        qxtest::ProcessOptions options = qxtest::qxd_foreground_snmp(root_, snmp_dir_, snmp_port_);
        if (!syslog_socket.empty())
            options = qxtest::private_dev_log(options, root_.path(), syslog_socket);
        ASSERT_TRUE(proc_.start(options));
        ASSERT_TRUE(qxtest::wait_for_text(root_.log("message"), "Configuration Manager started successfully."))
            << root_.collect();
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        if (!proc_.running())
            return;
        proc_.signal(SIGTERM);
        int status = -1;
        EXPECT_TRUE(proc_.wait_exit(qxtest::kEventWait, &status)) << root_.collect();
    }
    // A writer's ".log" files (extended binary of "disk" unless prefix says otherwise), oldest
    // first: by time in the name, then by the "-N" of names made in the same second.
    std::vector<std::string> logs(const std::string &prefix = "qxlogger_requests_ext_disk_") const
    {
        std::vector<std::string> out;
        DIR *d = opendir(root_.file("logs").c_str());
        while (d != nullptr) {
            struct dirent *e = readdir(d);
            if (e == nullptr)
                break;
            std::string n = e->d_name;
            if (n.rfind(prefix, 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log" &&
                n.find('_', prefix.size()) == std::string::npos)
                out.push_back(root_.file("logs/" + n));
        }
        if (d != nullptr)
            closedir(d);
        auto key = [&](const std::string &path) {
            std::string rest = path.substr(root_.file("logs/").size() + prefix.size());
            rest.resize(rest.size() - 4);
            return std::make_pair(rest.substr(0, 19), rest.size() > 20 ? std::stoi(rest.substr(20)) : 0);
        };
        std::sort(out.begin(), out.end(), [&](const std::string &a, const std::string &b) { return key(a) < key(b); });
        return out;
    }
    // Every file in logs/ with its size, for failure messages.
    std::string listing() const
    {
        std::string out;
        for (const auto &f : std::filesystem::directory_iterator(root_.file("logs")))
            out += f.path().filename().string() + " " + std::to_string(f.is_regular_file() ? f.file_size() : 0) + "\n";
        return out;
    }
    std::string snmp(const std::string &oid)
    {
        qxtest::SnmpGetResult r = qxtest::snmpget(snmp_dir_, snmp_port_, {oid});
        return qxtest::snmp_value(r.output, oid);
    }
    // The number of a counter's answer ("Counter32: 5"), -1 without one.
    long long counter(const std::string &oid)
    {
        std::string v = snmp(oid);
        size_t colon = v.find(": ");
        return colon == std::string::npos ? -1 : std::stoll(v.substr(colon + 2));
    }
    bool wait_logged(long long n)
    {
        return qxtest::wait_until([&] { return counter(E2 "52") >= n; }) && counter(E2 "52") == n;
    }
    bool send(const std::string &bytes)
    {
        if (fd_ < 0)
            fd_ = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", listen_port_);
        return fd_ >= 0 && qxtest::send_text(fd_, bytes);
    }

    qxtest::DaemonRoot root_;
    qxtest::Process proc_;
    std::string snmp_dir_;
    int listen_port_ = 0;
    int snmp_port_ = 0;
    int fd_ = -1;
};

TEST_F(QxloggerDaemon, ForwardedEntryIsWrittenIndexedAndCounted)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(qxtest::wait_until([&] { return logs().size() == 1; })) << root_.collect();
    const std::string log = logs()[0];
    EXPECT_EQ(qxtest::read_file(log), "");
    ASSERT_TRUE(send(kV1));
    // The next flush cycle writes the header and the record.
    ASSERT_TRUE(qxtest::wait_until([&] { return qxtest::read_file(log).size() == 171; })) << root_.collect();
    std::string bytes = qxtest::read_file(log);
    EXPECT_EQ(qxtest::hex(bytes.substr(150)),
              "75 00 67 00 35 00 35 00 00 78 00 02 03 02 01 0a 02 ff ff ff ff");
    EXPECT_EQ(qxtest::hex(qxtest::read_file(qxtest::companion(log, ".ndx"))), "92 00 00 00");
    EXPECT_EQ(snmp(E2 "52"), "Counter32: 1");
    EXPECT_EQ(snmp(E2 "48"), "Counter32: 1");
    EXPECT_EQ(snmp(E2 "72"), "Counter32: 18");
    EXPECT_EQ(snmp(E2 "100.1"), "Counter64: 1");
    EXPECT_EQ(snmp(E2 "100.3"), "Counter64: 1");
    // The graph's part of the block has comment lines of its own.
    std::string block = qxtest::module_dump_block(qxtest::read_file(root_.dump_file()), "logger", "# Module Dump ");
    EXPECT_NE(block.find("lm5_diskwriter disk\n"
                         "disk->disabled 0\ndisk->max_disk_usage_size 5368709120\ndisk->max_file_size 1000000000\n"
                         "disk->max_file_count 0\ndisk->max_file_time_range 0\ndisk->max_file_age 0\n"
                         "disk->max_time_gap 86400\ndisk->flush_interval_sec 1\ndisk->logfile_type 3\n"
                         "disk->log_peeraddress_enabled 0\ndisk->log_identifier_enabled 0\ndisk->ip_type 3\n"
                         "disk->stderr_allowed 0\n"),
              std::string::npos)
        << block;
    EXPECT_NE(qxtest::read_file(root_.dump_file()).find("# qxlogger has no configuration\n"), std::string::npos);
}

TEST_F(QxloggerDaemon, ShortFrameEndsTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(send(unhex("04 00 00 00 02")));
    EXPECT_TRUE(qxtest::stream_ends(fd_, qxtest::kEventWait * 1000));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("error"), "qxlogger error: frame length below 5, socketid="))
        << root_.collect();
    EXPECT_EQ(snmp(E2 "49"), "Counter32: 1");
    EXPECT_EQ(snmp(E2 "48"), "Counter32: 0");
}

// The daemon's resident memory in MB, from /proc; -1 when unreadable.
long rss_mb(pid_t pid)
{
    for (const std::string &line : qxtest::split_lines(qxtest::read_file("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6) / 1024;
    return -1;
}

// 300 senders each holding a partial frame of nearly 1 MiB, in two rounds: while they are open the
// buffers hold what came, and once they are closed the daemon's memory is back near its start.
TEST_F(QxloggerDaemon, PartialLargeFramesGiveTheirMemoryBackOnClose)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const long start_mb = rss_mb(proc_.pid());
    ASSERT_GT(start_mb, 0);
    const long long listening = counter(E2 "3");
    ASSERT_GT(listening, 0);
    const uint32_t frame = 1048000;
    std::string header(4, '\0');
    for (int i = 0; i < 4; i++)
        header[(size_t)i] = (char)((frame >> (8 * i)) & 0xff);
    const std::string partial = header + "\x02" + std::string(frame - 1000, 'x');
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        std::vector<int> fds;
        for (int i = 0; i < 300; i++) {
            int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", listen_port_);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            ASSERT_TRUE(qxtest::send_text(fd, partial));
        }
        // Held while the frames are incomplete: most of 300 MB.
        EXPECT_TRUE(qxtest::wait_until([&] { return rss_mb(proc_.pid()) > start_mb + 200; }))
            << rss_mb(proc_.pid()) << " MB";
        for (int fd : fds)
            close(fd);
        ASSERT_TRUE(qxtest::wait_until([&] { return counter(E2 "3") == listening; })) << counter(E2 "3");
        EXPECT_LT(rss_mb(proc_.pid()), start_mb + 32) << "started at " << start_mb << " MB";
    }
    EXPECT_EQ(counter(E2 "48"), 0);
}

// The text format: its 117-byte header, a line per entry with absent values as "-", the index of
// line starts and the time bounds written when the daemon stops.
TEST_F(QxloggerDaemon, TextFileLinesIndexAndBoundsOnStop)
{
    ASSERT_NO_FATAL_FAILURE(start("disk->logfile_type 2\n"));
    const std::string prefix = "qxlogger_requests_txt_disk_";
    ASSERT_TRUE(qxtest::wait_until([&] { return logs(prefix).size() == 1; })) << root_.collect();
    const std::string log = logs(prefix)[0];
    time_t before = time(nullptr);
    ASSERT_TRUE(send(kV1 + kV2));
    ASSERT_TRUE(qxtest::wait_until([&] {
        std::string t = qxtest::read_file(log);
        return t.size() > 117 && std::count(t.begin() + 117, t.end(), '\n') == 2;
    })) << root_.collect();
    time_t after = time(nullptr);
    std::string text = qxtest::read_file(log);
    EXPECT_EQ(text[116], '\n');
    std::vector<std::string> lines = qxtest::split_lines(text.substr(117));
    ASSERT_EQ(lines.size(), 2u) << text;
    // Each line starts with the receive time in seconds.
    const char *const rest[] = {" x 10.1.2.3 u g 0 5 5", " x 255.255.255.255 - - 0 - -"};
    for (size_t i = 0; i < 2; i++) {
        size_t blank = lines[i].find(' ');
        ASSERT_NE(blank, std::string::npos) << lines[i];
        time_t t = std::stoll(lines[i].substr(0, blank));
        EXPECT_GE(t, before - 2) << lines[i];
        EXPECT_LE(t, after + 2) << lines[i];
        EXPECT_EQ(lines[i].substr(blank), rest[i]);
    }
    std::string ndx = qxtest::read_file(qxtest::companion(log, NDXFILE_EXT));
    EXPECT_EQ(qxtest::hex(ndx.substr(0, 4)), "75 00 00 00");
    ASSERT_TRUE(proc_.signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(proc_.wait_exit(qxtest::kEventWait, &status)) << root_.collect();
    EXPECT_EQ(qxtest::read_file(qxtest::companion(log, REPFILE_EXT)).size(), 12u);
}

// Settings out of range are corrected with a caution; the fixed binary format refuses field
// lists and the optional addresses, and the start fails.
TEST(QxloggerSettings, CorrectedOrRefusedAtStart)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    {
        qxtest::DaemonRoot root;
        // A writer without an upstream fails the start, so a mirror feeds all five.
        root.write_conf("lm5_entry entry\nlm5_mirror m\nlm5_diskwriter a\nlm5_diskwriter b\nlm5_diskwriter c\n"
                        "lm5_diskwriter d\nlm5_diskwriter e\nlogger_logmod5_connect entry m\n"
                        "logger_logmod5_connect m a\nlogger_logmod5_connect m b\nlogger_logmod5_connect m c\n"
                        "logger_logmod5_connect m d\nlogger_logmod5_connect m e\n"
                        "a->max_file_size 50000\n"
                        "b->max_file_size 200000\nb->max_disk_usage_size 100000\n"
                        "c->ip_type 2\nc->logfile_type 2\n"
                        "d->ip_type 7\n"
                        "e->max_file_count 5\ne->logger_local_ng_max_file_count 2\n");
        qxtest::RunResult r = qxtest::self_test_qxd(root);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.exit_code(), 0) << root.collect();
        std::string messages = qxtest::read_file(root.log("message"));
        for (const char *caution : {"CAUTION: max_file_size is less than 100000, set to 100000.\n",
                                    "CAUTION: ip_type 2 and 3 can only be used when using extended binary log format\n",
                                    "CAUTION: wrong value for ip_type, set it to default 3\n"})
            EXPECT_NE(messages.find(caution), std::string::npos) << caution << root.collect();
        EXPECT_TRUE(qxtest::file_contains(root.log("error"),
                                          "CAUTION: max_file_size 200000 is larger then the max_disk_usage_size 100000."
                                          "  Set max_disk_usage_size to 200000\n"))
            << root.collect();
        std::string block = qxtest::module_dump_block(qxtest::read_file(root.dump_file()), "logger", "# Module Dump ");
        for (const char *line : {"a->max_file_size 100000\n", "b->max_disk_usage_size 200000\n", "c->ip_type 1\n",
                                 "d->ip_type 3\n", "e->max_file_count 2\n"})
            EXPECT_NE(block.find(line), std::string::npos) << line << block;
    }
    struct Case {
        const char *conf;
        const char *error;
    };
    const Case refused[] = {
        {"disk->logfile_type 1\ndisk->logger_fields url\n",
         "disk writer logger_fields can't be used with fixed binary log format\n"},
        {"disk->logfile_type 1\ndisk->log_identifier_enabled 1\n",
         "log_peeraddress_enabled and log_identifier_enabled can't be used with fixed binary log format\n"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.conf);
        qxtest::DaemonRoot root;
        root.write_conf(c.conf);
        qxtest::RunResult r = qxtest::self_test_qxd(root);
        ASSERT_TRUE(r.ended);
        EXPECT_NE(r.exit_code(), 0) << root.collect();
        EXPECT_TRUE(qxtest::file_contains(root.log("error"), c.error)) << root.collect();
    }
}

// Files of a set size and count: full files hold whole records only, the oldest goes when a
// fourth would be kept, and the disk use is reported as files come and go.
TEST_F(QxloggerDaemon, FileSizeAndCountLimits)
{
    ASSERT_NO_FATAL_FAILURE(start("disk->max_file_size 100000\ndisk->max_file_count 3\n"));
    std::string many;
    for (int i = 0; i < 12000; i++)
        many += kV1;
    size_t most = 0;
    ASSERT_TRUE(send(many));
    ASSERT_TRUE(qxtest::wait_until([&] {
        most = std::max(most, logs().size());
        return counter(E2 "52") == 12000;
    })) << root_.collect();
    std::vector<std::string> files = logs();
    EXPECT_LE(std::max(most, files.size()), 3u);
    ASSERT_EQ(files.size(), 3u);
    std::string listing;
    for (const std::string &f : files)
        listing += f + " " + std::to_string(qxtest::read_file(f).size()) + "\n";
    for (size_t i = 0; i + 1 < files.size(); i++)
        EXPECT_EQ(qxtest::read_file(files[i]).size(), 100021u) << listing;
    // 12000 = 3 x 3995 + 15: the first file went, the last holds 15 records.
    ASSERT_TRUE(qxtest::wait_until([&] { return qxtest::read_file(files[2]).size() == 146u + 15 * 25; }))
        << root_.collect();
    // The writer's messages reach the log after its files change: wait for the whole sequence.
    const char *const sequence[] = {"Logger Local 'disk' disk utilization 2 files totalling 100021 bytes of data\n",
                                    "Logger Local 'disk' disk utilization 3 files totalling 200042 bytes of data\n",
                                    "Logger Local 'disk' removed 1 file(s) totalling 100021 bytes of data\n",
                                    "Logger Local 'disk' disk utilization 3 files totalling 200042 bytes of data\n"};
    std::string messages;
    EXPECT_TRUE(qxtest::wait_until([&] {
        messages = qxtest::read_file(root_.log("message"));
        size_t at = 0;
        for (const char *line : sequence) {
            size_t next = messages.find(line, at);
            if (next == std::string::npos)
                return false;
            at = next + 1;
        }
        return true;
    })) << messages;
}

// SIGUSR1: the next call of the writer closes its file with its time bounds and opens another.
TEST_F(QxloggerDaemon, RotationBySignal)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(send(kV1));
    ASSERT_TRUE(wait_logged(1)) << root_.collect();
    ASSERT_EQ(logs().size(), 1u);
    const std::string first = logs()[0];
    ASSERT_TRUE(proc_.signal(SIGUSR1));
    ASSERT_TRUE(qxtest::wait_until([&] { return logs().size() == 2; })) << root_.collect();
    EXPECT_EQ(logs()[0], first);
    EXPECT_EQ(qxtest::read_file(qxtest::companion(first, REPFILE_EXT)).size(), 12u);
    EXPECT_EQ(snmp(E2 "100.1"), "Counter64: 2");
}

// Records from two time sources never share a file; each entry goes to the file of its source.
TEST_F(QxloggerDaemon, EachTimeSourceHasItsOwnFile)
{
    ASSERT_NO_FATAL_FAILURE(start());
    int from[2] = {qxtest::ipv4_stream_from("127.0.0.1", "127.0.0.1", listen_port_),
                   qxtest::ipv4_stream_from("127.0.0.2", "127.0.0.1", listen_port_)};
    ASSERT_GE(from[0], 0);
    ASSERT_GE(from[1], 0);
    for (int i = 0; i < 8; i++) {
        ASSERT_TRUE(qxtest::send_text(from[i % 2], kG));
        ASSERT_TRUE(wait_logged(i + 1)) << i << root_.collect();
    }
    close(from[0]);
    close(from[1]);
    // Records on disk per file: the next flush cycle writes the older file's records too, before
    // any stop.
    auto counts = [&] {
        std::vector<size_t> out;
        for (const std::string &log : logs()) {
            qxtest::LogReader reader(log);
            if (reader.r == nullptr)
                continue;  // the empty first file
            size_t n = 0;
            for (int rc = reader.r->methods->GetFirstRec(reader.r, reader.rec); rc == 0;
                 rc = reader.r->methods->GetNextRec(reader.r, reader.rec)) {
                EXPECT_EQ(reader.time(), 1700000000);
                n++;
            }
            out.push_back(n);
        }
        return out;
    };
    EXPECT_TRUE(qxtest::wait_until([&] { return counts() == std::vector<size_t>{4, 4}; })) << listing();
    ASSERT_TRUE(proc_.signal(SIGTERM));
    ASSERT_TRUE(proc_.wait_exit(qxtest::kEventWait)) << root_.collect();
    EXPECT_EQ(counts(), (std::vector<size_t>{4, 4})) << listing();
}

// Frames sent as fast as the receiver takes them, on one connection, until stopped or the
// daemon ends.
class FrameFlood {
public:
    FrameFlood(int port, const std::string &frame, int per_send) : port_(port)
    {
        for (int i = 0; i < per_send; i++)
            block_ += frame;
    }
    ~FrameFlood() { stop(); }
    void start()
    {
        stopping_ = false;
        thread_ = std::thread([this] {
            int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port_);
            while (fd >= 0 && !stopping_ && qxtest::send_text(fd, block_)) {
            }
            if (fd >= 0)
                close(fd);
        });
    }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    int port_;
    std::string block_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A daemon writing its extended-binary log at full rate is killed at random points: after each
// restart the readers find every record of every file by number and by time, and no index
// offset lies past its log.
TEST_F(QxloggerDaemon, AKilledWriterLeavesFilesTheReadersReadWhole)
{
    // Flush cycles far apart: the log buffer is written whenever full, the index only when its
    // own buffer is, so a kill finds the two out of step.
    ASSERT_NO_FATAL_FAILURE(start("disk->flush_interval_sec 30\n"));
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string started = "Configuration Manager started successfully.";
    auto bytes_on_disk = [&] {
        uint64_t total = 0;
        for (const std::string &log : logs())
            total += std::filesystem::file_size(log);
        return total;
    };
    FrameFlood flood(listen_port_, kV2, 2000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int rounds = 0;
    while (rounds < 3 || std::chrono::steady_clock::now() < end) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        // A kill somewhere between a few buffers into the round and several seconds of writing.
        const uint64_t at = bytes_on_disk() + std::uniform_int_distribution<uint64_t>(100000, 10000000)(random);
        flood.start();
        ASSERT_TRUE(qxtest::wait_until([&] { return bytes_on_disk() >= at; })) << listing();
        ASSERT_TRUE(proc_.signal(SIGKILL));
        ASSERT_TRUE(proc_.wait_exit());
        flood.stop();
        size_t runs = qxtest::count_text(root_.log("message"), started);
        ASSERT_TRUE(proc_.start(qxtest::qxd_foreground_snmp(root_, snmp_dir_, snmp_port_)));
        ASSERT_TRUE(qxtest::wait_for_count(root_.log("message"), started, runs + 1)) << root_.collect();
        size_t records = 0;
        for (const std::string &log : logs()) {
            SCOPED_TRACE(log);
            qxtest::RecordCounts found = qxtest::count_records(log);
            EXPECT_TRUE(found.offsets_inside);
            EXPECT_EQ(found.by_number, found.in_order);
            EXPECT_EQ(found.index_entries, found.in_order);
            EXPECT_EQ(found.by_time, found.in_order);
            records += found.in_order;
        }
        EXPECT_GT(records, 0u) << listing();
        if (HasFailure())
            return;
        rounds++;
    }
    std::cout << "[ kills    ] " << rounds << " kills, seed " << seed << ", " << bytes_on_disk() << " bytes\n";
}

// A "G" frame (kG) carrying the time t.
std::string g_frame(uint32_t t)
{
    std::string frame = kG;
    for (int i = 0; i < 4; i++)
        frame[8 + i] = static_cast<char>((t >> (8 * i)) & 0xFF);
    return frame;
}

// Forwarded times far ahead of the receiver's clock are logged with its own time, so they open
// no file each and leave the newest time on disk true; times far behind are kept. One error
// line names how many were taken.
TEST_F(QxloggerDaemon, ForwardedTimesAheadOfTheClockTakeTheReceiversTime)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    const uint32_t ahead = now + 2 * 86400;
    const uint32_t further = now + 3 * 86400;
    const uint32_t behind = now - 2 * 86400;
    // Entries of a few seconds ago first, then two times ahead taking turns: kept as sent, each
    // turn would step back in time and open a file. The receiver's clock, ticking on its own,
    // may stand a second either side of `now`: no entry it stamps is older than those before.
    std::string frames;
    for (int i = 0; i < 1000; i++)
        frames += g_frame(now - 5);
    for (int i = 0; i < 2000; i++)
        frames += g_frame(i % 2 == 0 ? ahead : further);
    frames += g_frame(0xFFFFFFFFu) + g_frame(behind);
    ASSERT_TRUE(send(frames));
    ASSERT_TRUE(wait_logged(3002)) << root_.collect();
    EXPECT_LE(logs().size(), 2u) << listing();
    size_t kept_behind = 0;
    size_t records = 0;
    for (const std::string &log : logs()) {
        qxtest::LogReader reader(log);
        if (reader.r == nullptr)
            continue;
        records += reader.each([&] {
            time_t t = reader.time();
            kept_behind += t == static_cast<time_t>(behind);
            EXPECT_LE(t, static_cast<time_t>(now) + 60) << log;
        });
    }
    EXPECT_EQ(records, 3002u);
    EXPECT_EQ(kept_behind, 1u);
    long long disk_end = counter(E2 "100.5");
    EXPECT_GE(disk_end, static_cast<long long>(now));
    EXPECT_LE(disk_end, static_cast<long long>(now) + 60);
    EXPECT_EQ(qxtest::count_text(root_.log("error"), "qxlogger: 1 forwarded entries had a time more than 86400 seconds "
                                                      "ahead of this server's clock and were logged with its time\n"),
              1u)
        << root_.collect();
}

// The interceptor address: the sender's, or the one the entry carries.
TEST_F(QxloggerDaemon, InterceptorAddressOfSenderOrCarried)
{
    ASSERT_NO_FATAL_FAILURE(start("disk->log_peeraddress_enabled 1\n"));
    ASSERT_TRUE(send(kV1 + kP));
    ASSERT_TRUE(wait_logged(2)) << root_.collect();
    ASSERT_EQ(logs().size(), 1u);
    const std::string log = logs()[0];
    ASSERT_TRUE(qxtest::wait_until([&] {
        return qxtest::read_file(qxtest::companion(log, NDXFILE_EXT)).size() == 8;
    })) << root_.collect();
    qxtest::LogReader reader(log);
    ASSERT_NE(reader.r, nullptr);
    // IPv4 addresses come back in host order.
    std::vector<uint32_t> seen;
    for (int rc = reader.r->methods->GetFirstRec(reader.r, reader.rec); rc == 0;
         rc = reader.r->methods->GetNextRec(reader.r, reader.rec)) {
        const qx_ipaddr *ip = reader.address(FIELD_PEER_IP);
        seen.push_back(ip != nullptr ? ip->addr.ip : 0);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x7f000001u, 0x0a090807u}));
}

// At start the writer takes over only its own files: an empty one of its own is deleted with its
// companions, another writer's whose name merely starts alike is neither counted nor touched.
TEST_F(QxloggerDaemon, StartTakesOverOnlyItsOwnFiles)
{
    const std::string empty = root_.file("logs/qxlogger_requests_ext_disk_2024-01-01T00-00-00.log");
    const std::string other = root_.file("logs/qxlogger_requests_ext_disk_2_2024-01-01T00-00-00.log");
    qxtest::write_file(empty, "");
    qxtest::write_file(qxtest::companion(empty, NDXFILE_EXT), "");
    {
        qxtest::FormatFile f(2, other, {"ip_type 3"});
        qxtest::Entry e;
        qxtest::make_entry_e(e);
        ASSERT_GT(f.process(e.e), 0);
        ASSERT_EQ(f.flush(), 0);
    }
    const std::string other_bytes = qxtest::read_file(other);
    const std::string other_ndx = qxtest::read_file(qxtest::companion(other, NDXFILE_EXT));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(qxtest::wait_until([&] { return !qxtest::file_exists(empty); })) << root_.collect();
    EXPECT_FALSE(qxtest::file_exists(qxtest::companion(empty, NDXFILE_EXT)));
    ASSERT_TRUE(send(kV1));
    ASSERT_TRUE(wait_logged(1)) << root_.collect();
    EXPECT_EQ(qxtest::read_file(other), other_bytes);
    EXPECT_EQ(qxtest::read_file(qxtest::companion(other, NDXFILE_EXT)), other_ndx);
    EXPECT_EQ(snmp(E2 "100.1"), "Counter64: 1");
}

// A text file of the writer whose header lists other fields is never appended to.
TEST_F(QxloggerDaemon, TextFileWithAnotherHeaderIsLeftAlone)
{
    time_t now = time(nullptr);
    struct tm parts;
    localtime_r(&now, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &parts);
    const std::string foreign = root_.file(std::string("logs/qxlogger_requests_txt_disk_") + stamp + ".log");
    {
        qxtest::FormatFile f(1, foreign, {"logger_fields url ip", "ip_type 1"});
        qxtest::Entry e;
        qxtest::make_entry_e(e, now);
        ASSERT_GT(f.process(e.e), 0);
        ASSERT_EQ(f.flush(), 0);
    }
    if (geteuid() == 0) {
        // The worker could append: only the header keeps it out.
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(qxtest::companion(foreign, NDXFILE_EXT).c_str(), 65534, 65534), 0);
    }
    const std::string bytes = qxtest::read_file(foreign);
    ASSERT_NO_FATAL_FAILURE(start("disk->logfile_type 2\n"));
    ASSERT_TRUE(send(kV1));
    ASSERT_TRUE(wait_logged(1)) << root_.collect();
    // The entry is written to a file of its own.
    ASSERT_TRUE(qxtest::wait_until([&] {
        for (const std::string &log : logs("qxlogger_requests_txt_disk_"))
            if (log != foreign && qxtest::read_file(log).find(" x 10.1.2.3 u g 0 5 5\n") != std::string::npos)
                return true;
        return false;
    })) << root_.collect();
    EXPECT_EQ(qxtest::read_file(foreign), bytes);
}

// When no file can be opened the logger switches to the deny page, and the receiver refuses the
// next entry and ends the connection, so the forwarding server knows nothing is taken here.
TEST_F(QxloggerDaemon, UnwritableDirectoryEndsTheConnection)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the worker must lose the right to write logs/";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(send(kV1));
    ASSERT_TRUE(wait_logged(1)) << root_.collect();
    const std::string logs_dir = root_.file("logs");
    ASSERT_EQ(chown(logs_dir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(logs_dir.c_str(), 0755), 0);
    // Older than the file's last record and from another time source: a new file is needed.
    ASSERT_TRUE(send(kG));
    ASSERT_TRUE(qxtest::wait_for_text(root_.log("error"), "Unable to continue logging, switch to deny page\n"))
        << root_.collect();
    EXPECT_TRUE(qxtest::file_contains(root_.log("error"),
                                      "Failed to open new local log file ../logs/qxlogger_requests_ext_disk_"))
        << root_.collect();
    long long errors = counter(E2 "49");
    long long refused = counter(E2 "71.9");
    ASSERT_TRUE(send(kV1));
    EXPECT_TRUE(qxtest::stream_ends(fd_, qxtest::kEventWait * 1000));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("error"), "qxlogger error: v1 packet corrupted, socketid="))
        << root_.collect();
    EXPECT_TRUE(qxtest::file_contains(root_.log("error"), " ipaddr=127.0.0.1\n")) << root_.collect();
    EXPECT_EQ(counter(E2 "49"), errors + 1);
    EXPECT_EQ(counter(E2 "71.9"), refused + 1);
}

// A syslog output instead of the disk writer: a private rsyslogd, which the daemon's /dev/log
// leads to, files the entry with the facility, level and ident set.
TEST_F(QxloggerDaemon, EntryReachesSyslogWithItsFacilityLevelAndIdent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the worker runs as nobody in a mount namespace of its own";
    qxtest::PrivateRsyslog rsyslog;
    if (!rsyslog.start(root_.file("rsyslog")))
        GTEST_SKIP() << "no rsyslogd here";
    ASSERT_NO_FATAL_FAILURE(start("lm5_entry entry\nlm5_syslog sys\nsys->syslog_ident qxreq\n"
                                  "sys->syslog_facility LOG_LOCAL3\nsys->syslog_level LOG_NOTICE\n"
                                  "logger_logmod5_connect entry sys\n",
                                  rsyslog.socket()));
    ASSERT_TRUE(send(kV1));
    EXPECT_TRUE(qxtest::wait_for_text(rsyslog.output(), "local3.notice qxreq: x 10.1.2.3 u g 0 5 5\n"))
        << qxtest::read_file(rsyslog.output()) << root_.collect();
    std::string block = qxtest::module_dump_block(qxtest::read_file(root_.dump_file()), "logger", "# Module Dump ");
    EXPECT_NE(block.find("lm5_syslog sys\n"), std::string::npos) << block;
    EXPECT_NE(block.find("sys->syslog_ident qxreq\nsys->syslog_facility LOG_LOCAL3\nsys->syslog_level LOG_NOTICE\n"),
              std::string::npos)
        << block;
    for (const auto &f : std::filesystem::directory_iterator(root_.file("logs")))
        EXPECT_NE(f.path().filename().string().rfind("qxlogger_requests", 0), 0u) << f.path();
}

}  // namespace
