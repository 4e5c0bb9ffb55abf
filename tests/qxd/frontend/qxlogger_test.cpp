// The request-log receiver over a connection record: frames queued on the logger's remote queue
// (recorded in-process), the addresses it completes, what it reports taken, the counters, and
// the end of the connection on a bad or refused frame.
#include "qxlogger.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_admin.h"
#include "logger_recording.h"
#include "qxnet.h"
#include "registry_policy.h"
#include "reqlog_fixture.h"
#include "request.h"

namespace {

using qxtest::unhex;

const std::string kV1 = unhex("12 00 00 00 01 03 02 01 0a 75 00 67 00 05 00 00 78 00");
const std::string kV2 = unhex("0e 00 00 00 02 02 46 31 00 41 36 02 78 00");
const std::string kG = unhex("14 00 00 00 02 03 47 33 00 f1 53 65 46 31 00 41 36 02 78 00");
const std::string kP = unhex("14 00 00 00 02 03 72 33 07 08 09 0a 46 31 00 41 36 02 78 00");

struct Counts {
    uint64_t received, bytes, errors;
    static Counts now()
    {
        return {qxlogger_stats.qxdLoggerPktsReceived, qxlogger_stats.qxdLoggerBytesReceived,
                qxlogger_stats.qxdLoggerPktsParseErrors};
    }
};

class QxloggerReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A receiver runs beside the time service: forwarded times are checked against its clock.
        saved_time_ = current_time.load();
        current_time = time(nullptr);
        qxtest::LoggerRecorder::get().reset();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        conn_ = request_conn_init(0, request_protocol_find("qxlogger"));
        ASSERT_NE(conn_, nullptr);
        conn_->sockid = pair_[0];
        snprintf(conn_->ip, sizeof conn_->ip, "127.0.0.2");
        qxnet_aton("127.0.0.2", &conn_->ipaddr);
    }
    void TearDown() override
    {
        if (started_)
            qxtest::logger_test_stop();
        conn_->sockid = -1;
        request_conn_free(conn_);
        close(pair_[0]);
        close(pair_[1]);
        current_time = saved_time_;
    }
    // A new connection record on a new socket pair.
    void reconnect()
    {
        conn_->sockid = -1;
        request_conn_free(conn_);
        close(pair_[0]);
        close(pair_[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        conn_ = request_conn_init(0, request_protocol_find("qxlogger"));
        ASSERT_NE(conn_, nullptr);
        conn_->sockid = pair_[0];
        snprintf(conn_->ip, sizeof conn_->ip, "127.0.0.2");
        qxnet_aton("127.0.0.2", &conn_->ipaddr);
    }
    void start()
    {
        ASSERT_EQ(qxtest::logger_test_start({}), 0);
        started_ = true;
    }
    // Appends bytes to the receive buffer and runs the receiver; the taken bytes leave the front
    // as the connection manager moves them.
    int receive(const std::string &bytes, std::string *logged = nullptr)
    {
        memcpy(conn_->rxbuf + conn_->rxbuflen, bytes.data(), bytes.size());
        conn_->rxbuflen += static_cast<ssize_t>(bytes.size());
        conn_->rxbuftaken = -1;
        int rc;
        {
            qxtest::StderrCapture capture;
            rc = qxlogger_process(conn_);
            if (logged != nullptr)
                *logged = capture.text();
        }
        if (rc == 0 && conn_->rxbuftaken > 0) {
            memmove(conn_->rxbuf, conn_->rxbuf + conn_->rxbuftaken,
                    static_cast<size_t>(conn_->rxbuflen - conn_->rxbuftaken));
            conn_->rxbuflen -= conn_->rxbuftaken;
        }
        return rc;
    }
    // True when the peer side sees the connection ended.
    bool peer_closed()
    {
        char c;
        return recv(pair_[1], &c, 1, MSG_DONTWAIT) == 0;
    }

    int pair_[2] = {-1, -1};
    Connection *conn_ = nullptr;
    bool started_ = false;
    time_t saved_time_ = 0;
};

TEST_F(QxloggerReceiver, FramesAcrossReceives)
{
    start();
    qxtest::LoggerRecorder &rec = qxtest::LoggerRecorder::get();
    Counts before = Counts::now();
    EXPECT_EQ(receive(kV1 + kV2 + kV1.substr(0, 3)), 0);
    EXPECT_EQ(conn_->rxbuftaken, 32);
    EXPECT_EQ(conn_->rxbuflen, 3);
    EXPECT_EQ(receive(kV1.substr(3, 1)), 2);  // four bytes: still nothing
    EXPECT_EQ(conn_->rxbuflen, 4);
    EXPECT_EQ(receive(kV1.substr(4)), 0);
    EXPECT_EQ(conn_->rxbuflen, 0);
    ASSERT_TRUE(rec.wait_entries(LOGGER_QXLOGGER_HANDLER, 3, qxtest::kEventWait));
    Counts after = Counts::now();
    EXPECT_EQ(after.received - before.received, 3u);
    EXPECT_EQ(after.bytes - before.bytes, 18u + 14u + 18u);
    EXPECT_EQ(after.errors - before.errors, 0u);
    EXPECT_FALSE(peer_closed());
}

// Peer address and time source: kept when carried, else the sender's.
TEST_F(QxloggerReceiver, AddressesOfTheSender)
{
    start();
    qxtest::LoggerRecorder &rec = qxtest::LoggerRecorder::get();
    ASSERT_EQ(receive(kV1 + kV2 + kG + kP), 0);
    ASSERT_TRUE(rec.wait_entries(LOGGER_QXLOGGER_HANDLER, 4, qxtest::kEventWait));
    std::vector<qxtest::RecordedEntry> got = rec.entries(LOGGER_QXLOGGER_HANDLER);
    ASSERT_EQ(got.size(), 4u);
    auto text = [](const qx_ipaddr &ip) {
        char buffer[64] = "";
        qxnet_ntop(&ip, buffer, sizeof buffer);
        return std::string(buffer);
    };
    qx_ipaddr sender;
    qxnet_aton("127.0.0.2", &sender);
    EXPECT_EQ(text(got[0].peer_address), "127.0.0.2");
    EXPECT_EQ(text(got[1].peer_address), "127.0.0.2");
    EXPECT_EQ(got[1].time_source_address, -1);  // stamped by the queue
    EXPECT_EQ(got[2].time, 1700000000);
    EXPECT_EQ(got[2].time_source_address, static_cast<int>(sender.addr.ip));
    EXPECT_EQ(text(got[3].peer_address), "10.9.8.7");
}

TEST_F(QxloggerReceiver, BadFramesEndTheConnection)
{
    start();
    struct Case {
        const char *name;
        std::string bytes;
        const char *reason;
        uint64_t received, bytes_count, errors;
        size_t queued;
    };
    const std::vector<Case> cases = {
        {"v2 with an unknown field after a good v1", kV1 + unhex("09 00 00 00 02 01 5a 31 00"), "v2 packet corrupted", 2,
         27, 1, 1},
        {"unknown version", unhex("05 00 00 00 03"), "unknown protocol version", 1, 5, 1, 0},
        {"length below 5", unhex("04 00 00 00 02"), "frame length below 5", 0, 0, 1, 0},
    };
    size_t queued = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        Counts before = Counts::now();
        std::string logged;
        EXPECT_EQ(receive(c.bytes, &logged), 1);
        EXPECT_NE(logged.find(std::string("qxlogger error: ") + c.reason + ", socketid=" +
                              std::to_string(pair_[0]) + " ipaddr=127.0.0.2\n"),
                  std::string::npos)
            << logged;
        Counts after = Counts::now();
        EXPECT_EQ(after.received - before.received, c.received);
        EXPECT_EQ(after.bytes - before.bytes, c.bytes_count);
        EXPECT_EQ(after.errors - before.errors, c.errors);
        EXPECT_TRUE(peer_closed());
        queued += c.queued;
    }
    // Frames before the bad one were queued.
    EXPECT_TRUE(qxtest::LoggerRecorder::get().wait_entries(LOGGER_QXLOGGER_HANDLER, queued, qxtest::kEventWait));
}

// A version-2 frame of URL "u<n>" (and the allowed flag).
std::string url_frame(int n)
{
    const std::string url = "u" + std::to_string(n);
    std::string body = unhex("02 02 46 31 00 41 36");
    body.push_back(static_cast<char>(url.size() + 1));
    body += url;
    body.push_back('\0');
    const uint32_t length = static_cast<uint32_t>(body.size() + 4);
    std::string frame(4, '\0');
    for (int i = 0; i < 4; i++)
        frame[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return frame + body;
}

// One receive of many frames, more than the receiver handles at once: every good frame before
// a bad one is queued in order; after a refused entry the rest is still read and counted, but
// nothing more is queued.
TEST_F(QxloggerReceiver, ManyFramesInOneReceive)
{
    struct Case {
        const char *name;
        bool logger;  // a logger runs (else every entry is refused)
        int bad_at;   // a frame of an unknown version there, or -1
        int rc;
        size_t queued;
        uint64_t received, errors;
    };
    const int frames = 300;
    const std::vector<Case> cases = {
        {"all good", true, -1, 0, 300, 300, 0},
        {"a bad frame late in the receive", true, 200, 1, 200, 201, 1},
        {"refused from the first entry", false, -1, 1, 0, 300, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::LoggerRecorder::get().reset();
        if (c.logger)
            start();
        reconnect();
        std::string bytes;
        for (int i = 0; i < frames; i++)
            bytes += i == c.bad_at ? unhex("05 00 00 00 03") : url_frame(i);
        Counts before = Counts::now();
        std::string logged;
        EXPECT_EQ(receive(bytes, &logged), c.rc) << logged;
        Counts after = Counts::now();
        EXPECT_EQ(after.received - before.received, c.received);
        EXPECT_EQ(after.errors - before.errors, c.errors);
        EXPECT_EQ(peer_closed(), c.rc == 1);
        if (c.logger) {
            qxtest::LoggerRecorder &rec = qxtest::LoggerRecorder::get();
            ASSERT_TRUE(rec.wait_entries(LOGGER_QXLOGGER_HANDLER, c.queued, qxtest::kEventWait));
            logger_flush();
            std::vector<qxtest::RecordedEntry> got = rec.entries(LOGGER_QXLOGGER_HANDLER);
            ASSERT_EQ(got.size(), c.queued);
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_EQ(got[i].url, "u" + std::to_string(i)) << i;
            qxtest::logger_test_stop();
            started_ = false;
        }
    }
}

// With no logger running the entry is refused: freed, counted, and the connection ends.
TEST_F(QxloggerReceiver, RefusedEntryEndsTheConnection)
{
    Counts before = Counts::now();
    std::string logged;
    EXPECT_EQ(receive(kV1 + kV2, &logged), 1);
    EXPECT_NE(logged.find("qxlogger error: v1 packet corrupted"), std::string::npos) << logged;
    Counts after = Counts::now();
    EXPECT_EQ(after.received - before.received, 2u);
    EXPECT_EQ(after.errors - before.errors, 1u);
    EXPECT_TRUE(peer_closed());
}

// An entry of a group gets the group's log-file tag from the policy in service; a tag the entry
// carries is kept, and an entry without a group gets none.
TEST_F(QxloggerReceiver, GroupTagFromThePolicyInService)
{
    qxtest::FakeAdminServer server;
    ASSERT_TRUE(server.start(
        qxtest::fake_admin_rows_script({{"groups", {"g2|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|0|t2"}}})));
    qxtest::RegistryPolicy loaded({"qxlog", "webdb", "group"});
    ASSERT_TRUE(loaded.ready());
    ASSERT_NE(loaded.load("program_name qxd\nwebdb_url " + server.url_prefix() + "\nwebdb_applysettingscheck_enabled 0\n"),
              nullptr)
        << loaded.root().collect();
    start();
    // Group "g2"; then the same with its own tag "tc"; then no group.
    const std::string group = unhex("14 00 00 00 02 03 46 31 00 41 36 02 78 00 44 36 03 67 32 00");
    const std::string carried = unhex("1a 00 00 00 02 04 46 31 00 41 36 02 78 00 44 36 03 67 32 00 7b 36 03 74 63 00");
    ASSERT_EQ(receive(group + carried + kV2), 0);
    qxtest::LoggerRecorder &rec = qxtest::LoggerRecorder::get();
    ASSERT_TRUE(rec.wait_entries(LOGGER_QXLOGGER_HANDLER, 3, qxtest::kEventWait));
    std::vector<qxtest::RecordedEntry> got = rec.entries(LOGGER_QXLOGGER_HANDLER);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].group, "g2");
    EXPECT_EQ(got[0].tag, "t2");
    EXPECT_EQ(got[1].tag, "tc");
    EXPECT_EQ(got[2].tag, "<null>");
}

// Once the output failed and the logger serves the deny page, the next entry is refused: it is
// counted as a parse error, nothing after it is queued, and the connection ends.
TEST_F(QxloggerReceiver, EntryRefusedInTheDenyPageState)
{
    start();
    qxtest::LoggerRecorder &rec = qxtest::LoggerRecorder::get();
    rec.script(LOGGER_QXLOGGER_HANDLER, {-1});
    long passes = rec.passes(LOGGER_QXLOGGER_HANDLER);
    {
        qxtest::StderrCapture quiet;
        ASSERT_EQ(receive(kV1), 0);
        // The failed batch, then the next call: the state is set between them.
        ASSERT_TRUE(rec.wait_passes(LOGGER_QXLOGGER_HANDLER, passes, 2, qxtest::kEventWait));
    }
    Counts before = Counts::now();
    std::string logged;
    EXPECT_EQ(receive(kV1 + kV2, &logged), 1);
    EXPECT_NE(logged.find("qxlogger error: v1 packet corrupted, socketid=" + std::to_string(pair_[0]) +
                          " ipaddr=127.0.0.2\n"),
              std::string::npos)
        << logged;
    Counts after = Counts::now();
    EXPECT_EQ(after.received - before.received, 2u);
    EXPECT_EQ(after.errors - before.errors, 1u);
    EXPECT_TRUE(peer_closed());
    EXPECT_EQ(rec.entries(LOGGER_QXLOGGER_HANDLER).size(), 1u);
}

TEST(QxloggerModule, DumpSaysThereIsNoConfiguration)
{
    char *dump = qxlogger_config_dump(nullptr, nullptr);
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump, "# qxlogger has no configuration\n");
    free(dump);
}

}  // namespace
