// The request-log receiver and the default disk writer in the real qxd program: a forwarded
// entry lands in the extended-binary file with its index, is counted by SNMP, and a bad frame
// ends the connection.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_dump.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "reqlog_fixture.h"
#include "snmptest.h"
#include "sockets.h"

namespace {

using qxtest::unhex;

#define E2 ".1.3.6.1.4.1.47113.1.1.2."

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
        root_.write_conf("request_protocol qxlogger:" + std::to_string(listen_port_) +
                         "\nremoteadmin_allow 127.0.0.0/8\n");
        ASSERT_TRUE(proc_.start(qxtest::qxd_foreground_snmp(root_, snmp_dir_, snmp_port_)));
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
    // The writer's ".log" files, in name order.
    std::vector<std::string> logs() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(root_.file("logs").c_str());
        while (d != nullptr) {
            struct dirent *e = readdir(d);
            if (e == nullptr)
                break;
            std::string n = e->d_name;
            if (n.rfind("qxlogger_requests_ext_disk_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log")
                out.push_back(root_.file("logs/" + n));
        }
        if (d != nullptr)
            closedir(d);
        return out;
    }
    std::string snmp(const std::string &oid)
    {
        qxtest::SnmpGetResult r = qxtest::snmpget(snmp_dir_, snmp_port_, {oid});
        return qxtest::snmp_value(r.output, oid);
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
    ASSERT_TRUE(send(unhex("04 00 00 00 02")));
    EXPECT_TRUE(qxtest::stream_ends(fd_, qxtest::kEventWait * 1000));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("error"), "qxlogger error: frame length below 5, socketid="))
        << root_.collect();
    EXPECT_EQ(snmp(E2 "49"), "Counter32: 1");
    EXPECT_EQ(snmp(E2 "48"), "Counter32: 0");
}

}  // namespace
