// The master-database plug-in of the real qxd against private MariaDB servers and a socat URL
// queue: lookups answered from the newest row, stale and missing servers repaired, unknown URLs
// queued, added URLs written to every server of the pool. Each TEST starts its servers once.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bvn_peer.h"
#include "fake_admin.h"
#include "gateway_daemon.h"
#include "mariadb_peer.h"
#include "mdburl.h"
#include "module_dump.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "sockets.h"

namespace {

using qxtest::b;
using qxtest::BvnClient;
using qxtest::Q3;
using qxtest::R1;
using qxtest::ttl_of;

const char kTable[] =
    " (sha1 BINARY(20) NOT NULL, url VARCHAR(2048) NOT NULL, expire DATETIME, insert_time DATETIME, "
    "cat VARCHAR(1024), matched_queries TEXT, KEY (sha1))";

// Root statements that give a server fresh databases mdb1 and mdb2, user qx and the pool tables.
std::string schema(int pools)
{
    std::string s = "SET GLOBAL sql_mode = DEFAULT; DROP DATABASE IF EXISTS mdb1; DROP DATABASE IF EXISTS mdb2;"
                    "CREATE USER IF NOT EXISTS 'qx'@'127.%' IDENTIFIED BY 'pw';";
    for (const char *db : {"mdb1", "mdb2"}) {
        s += std::string("CREATE DATABASE ") + db + "; GRANT SELECT, INSERT, UPDATE ON " + db + ".* TO 'qx'@'127.%';";
        for (int p = 0; p < pools; p++)
            s += std::string("CREATE TABLE ") + db + ".tblpool" + std::to_string(p) + kTable + ";";
    }
    return s;
}

std::string row(const std::string &db, const std::string &url, const std::string &expire,
                const std::string &inserted, const std::string &cat, int pool = 0)
{
    return "INSERT INTO " + db + ".tblpool" + std::to_string(pool) +
           " (sha1, url, expire, insert_time, cat) VALUES (UNHEX(SHA1('" + url + "')), '" + url + "', " + expire +
           ", " + inserted + ", '" + cat + "');";
}

// The socat URL queue: every line it gets is appended to q.log and answered as the mode file
// says: "OK" (no file), nothing ("silent"), "OK" and then the connection's end ("once"), or
// "ERR full" and the end ("full").
class UrlQueue {
public:
    // On a free port, or on the given one (a queue that comes back).
    bool start(int at = 0)
    {
        port = at > 0 ? at : qxtest::free_port();
        qxtest::write_file(dir.file("q.sh"),
                           "#!/bin/sh\nwhile IFS= read -r l; do printf '%s\\n' \"$l\" >> " + dir.file("q.log") +
                               "; case $(cat " + dir.file("mode") +
                               " 2>/dev/null) in silent) ;; once) echo OK; exit ;; full) echo 'ERR full'; exit ;; "
                               "*) echo OK ;; esac; done\n");
        chmod(dir.file("q.sh").c_str(), 0755);
        qxtest::ProcessOptions o;
        o.program = "socat";
        o.args = {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:" + dir.file("q.sh")};
        if (!proc.start(o))
            return false;
        return qxtest::wait_until([&] {
            int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        });
    }
    std::string log() const { return dir.file("q.log"); }
    void set_mode(const std::string &mode) { qxtest::write_file(dir.file("mode"), mode + "\n"); }
    // True while a connection to the queue has been ended by the queue and not yet by its client
    // (CLOSE_WAIT, state 08, in /proc/net/tcp with the queue's port as the remote one: only the
    // remote port is followed by the state).
    bool ended_by_queue() const
    {
        char remote[16];
        snprintf(remote, sizeof remote, ":%04X 08 ", port);
        for (const std::string &line : qxtest::split_lines(qxtest::read_file("/proc/net/tcp")))
            if (line.find(remote) != std::string::npos)
                return true;
        return false;
    }
    qxtest::TempDir dir;
    qxtest::Process proc;
    int port = -1;
};

// The two servers (127.0.0.2 and 127.0.0.3 on one port) start once per test program; every test
// gets fresh databases.
class ReadMdbDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!qxtest::file_exists(qxtest::qxd_program()) || !qxtest::mariadb_available())
            return;
        port_ = qxtest::free_port();
        p1_ = new qxtest::MariadbPeer;
        p2_ = new qxtest::MariadbPeer;
        started_ = p1_->start("127.0.0.2", port_);
        if (started_.empty())
            started_ = p2_->start("127.0.0.3", port_);
    }
    static void TearDownTestSuite()
    {
        delete p1_;
        delete p2_;
        p1_ = p2_ = nullptr;
    }
    void SetUp() override
    {
        std::string why;
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        if (!qxtest::mariadb_available(&why))
            GTEST_SKIP() << why;
        ASSERT_EQ("", started_);
        bool ok = false;
        for (qxtest::MariadbPeer *p : {p1_, p2_}) {
            std::string out = p->sql(schema(1), &ok);
            ASSERT_TRUE(ok) << out;
        }
        ASSERT_TRUE(queue_.start());
    }

    // Daemon M with the given "readmdb" rows and extra settings.
    qxtest::GatewayDaemonOptions options(const std::vector<std::string> &servers, const std::string &conf = "")
    {
        qxtest::GatewayDaemonOptions o;
        o.listeners = {{"bvn"}};
        o.extra_conf = conf + "installation_id qxm\nlookup_newurl_hostname_enabled 0\nread_protocol mdb\n"
                              "readmdb_numpools 1\nreadmdb_disable_local_socket 1\n"
                              "readmdb_initial_conns_per_server 2\nreadmdb_startup_pause_msec 3000\n"
                              "urlque_store_host 127.0.0.1 " + std::to_string(queue_.port) +
                       "\nurlque_logging_enabled 1\n";
        o.files = {{"var/lib/lists/protocolbvnlist.dat", "http S C 0\n"}};
        o.extra_rows = {{"readmdb", servers}};
        o.env = {"MYSQL_TCP_PORT=" + std::to_string(port_)};
        o.debug = true;
        return o;
    }

    // One answer to Q3 from peerA.
    static std::string ask(qxtest::GatewayDaemon &d, const std::string &url, const std::string &id = "peerA")
    {
        BvnClient c(d.port("bvn"));
        EXPECT_TRUE(c.send(Q3(id, R1, url)));
        return c.answer(103);
    }

    static inline int port_ = -1;
    static inline qxtest::MariadbPeer *p1_ = nullptr, *p2_ = nullptr;
    static inline std::string started_ = "not started";
    UrlQueue queue_;
};

const std::string kS1 = "mdb1|127.0.0.2|qx|pw", kS2 = "mdb1|127.0.0.3|qx|pw", kS3 = "mdb2|127.0.0.2|qx|pw";

// One server: the row is answered with its remaining time; connections, pool discovery and the
// dump are as configured, and the password shows nowhere.
TEST_F(ReadMdbDaemon, OneServerAnswersItsRowAndDumpsTheSettings)
{
    bool ok = false;
    const auto inserted = std::chrono::steady_clock::now();
    p1_->sql(row("mdb1", "http://a.test/x", "NOW() + INTERVAL 1 DAY", "NOW()", "5,17"), &ok);
    ASSERT_TRUE(ok);
    qxtest::GatewayDaemon d;
    qxtest::GatewayDaemonOptions o = options({kS1});
    o.listeners.push_back({"remoteadmin"});
    ASSERT_TRUE(d.start(o));
    std::string a = ask(d, "http://a.test/x");
    // The remaining time shrinks by the seconds the start took on this machine, counted here.
    const long waited =
        (long)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - inserted).count();
    ASSERT_GE(a.size(), 18u) << d.root.collect();
    EXPECT_EQ(a.substr(0, 14), b({1, 0, 3}) + "peerA\n" + R1 + b({1})) << d.root.collect();
    EXPECT_LE(ttl_of(a, 14), 86400);
    EXPECT_GE(ttl_of(a, 14), 86400 - waited - 2);
    EXPECT_NE(a.find("5,17\n\n"), std::string::npos);
    const std::string message = qxtest::read_file(d.root.log("message"));
    EXPECT_EQ(2u, qxtest::count_text(d.root.log("message"), "readmdb: connect_server - MySQL Connection Opened: 127.0.0.2:mdb1"));
    EXPECT_NE(message.find("readmdb: get_pools - Success Server (127.0.0.2:mdb1) Pool (tblpool0) Rows(1) Pool(0)"),
              std::string::npos);
    EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(d.root.dump_file()), "read"),
              "read_protocol mdb\nreadmdb_network_timeout 2\nreadmdb_numpools 1\nreadmdb_initial_conns_per_server 2\n"
              "readmdb_startup_pause_msec 3000\nreadmdb_que_nopool 0\nreadmdb_disable_local_socket 1\n"
              "readmdb_urlque_priority_expired_modifier 0\nreadmdb_urlque_priority_notfound_modifier 0\n"
              "urlque_store_host 127.0.0.1 " + std::to_string(queue_.port) + "\nurlque_logging_enabled 1\n"
              "installation_id qxm\n");
    // Remote administration's 41 reports the running instance's server and pool, never the password.
    for (const auto &[line, want] : std::vector<std::pair<std::string, std::string>>{
             {"41\n", "OK:\n127.0.0.2:mdb1\n\t127.0.0.2:mdb1 (qx)\n\t2 available connections in pool\n"
                      "Pool 0 (1 servers): 127.0.0.2:mdb1\n"},
             {"41 0\n", "OK:\n127.0.0.2:mdb1\n\t127.0.0.2:mdb1 (qx)\n\t2 available connections in pool\n"
                        "Pool 0 (1 servers): 127.0.0.2:mdb1\n"},
             {"41 abc\n", "ERR: invalid pool number given.  Must be a number greater than or equal to zero\n"}}) {
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", d.port("remoteadmin"));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(qxtest::send_text(fd, line));
        size_t lines = static_cast<size_t>(std::count(want.begin(), want.end(), '\n'));
        EXPECT_EQ(qxtest::read_lines(fd, lines, qxtest::kEventWait * 1000), want) << line;
        close(fd);
    }
    EXPECT_TRUE(d.stop());
    for (const char *log : {"message", "error", "debug", "remoteadmin"})
        EXPECT_EQ(0u, qxtest::count_text(d.root.log(log), "|pw")) << log;
    EXPECT_EQ(0u, qxtest::count_text(d.root.log("remoteadmin"), "pw\n"));
}

// Three servers: the newest row wins, the older server is updated and the one without the row
// gets it; a second query writes nothing. A row whose expiry is NULL is updated, never doubled.
TEST_F(ReadMdbDaemon, NewestRowWinsAndStaleServersAreRepaired)
{
    bool ok = false;
    p1_->sql(row("mdb1", "http://a.test/x", "NOW() + INTERVAL 1 DAY", "NOW() - INTERVAL 2 HOUR", "5") +
                row("mdb1", "http://n.test/x", "NULL", "NOW() - INTERVAL 2 HOUR", "5"),
            &ok);
    ASSERT_TRUE(ok);
    p2_->sql(row("mdb1", "http://a.test/x", "NOW() + INTERVAL 1 DAY", "NOW() - INTERVAL 1 HOUR", "9") +
                row("mdb1", "http://n.test/x", "NOW() + INTERVAL 1 DAY", "NOW() - INTERVAL 1 HOUR", "9"),
            &ok);
    ASSERT_TRUE(ok);
    qxtest::GatewayDaemon d;
    ASSERT_TRUE(d.start(options({kS1, kS2, kS3})));
    for (const char *url : {"http://a.test/x", "http://n.test/x"}) {
        SCOPED_TRACE(url);
        for (int round = 0; round < 2; round++) {
            std::string a = ask(d, url);
            ASSERT_GE(a.size(), 18u) << d.root.collect();
            EXPECT_EQ(a.substr(13, 1), b({1})) << d.root.collect();
            EXPECT_NEAR(ttl_of(a, 14), 86400 - 30, 30);
            EXPECT_NE(a.find("9\n\n"), std::string::npos);
        }
        // S1 and S3 end with S2's row: its categories, insert time and expiry (the expiry is
        // written as remaining seconds, so within a second or two).
        const std::string q = std::string("SELECT cat, UNIX_TIMESTAMP(insert_time), UNIX_TIMESTAMP(expire) FROM ") +
                              "%s.tblpool0 WHERE url = '" + url + "'";
        auto fetch = [&](qxtest::MariadbPeer &p, const char *db, std::string *cat, long *inserted, long *expire) {
            std::string sql = q;
            sql.replace(sql.find("%s"), 2, db);
            std::string out = p.sql(sql);
            char text[16] = "";
            EXPECT_EQ(3, sscanf(out.c_str(), "%15s %ld %ld", text, inserted, expire)) << db << ": " << out;
            EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << db << " rows: " << out;
            *cat = text;
        };
        std::string cat2, cat;
        long inserted2 = 0, expire2 = 0, inserted = 0, expire = 0;
        fetch(*p2_, "mdb1", &cat2, &inserted2, &expire2);
        for (const char *db : {"mdb1", "mdb2"}) {
            fetch(*p1_, db, &cat, &inserted, &expire);
            EXPECT_EQ("9", cat) << db;
            EXPECT_EQ(inserted2, inserted) << db;
            EXPECT_NEAR(expire2, expire, 2) << db;
        }
    }
    const std::string admin = d.root.log("remoteadmin");
    EXPECT_TRUE(qxtest::wait_for_text(admin, "readmdb: run_insert_update - success running update: server = "
                                             "'127.0.0.2:mdb1' table = tblpool0 cat = 9 expirettl = "));
    EXPECT_EQ(2u, qxtest::count_text(admin, "readmdb: run_insert_update - success running insert: server = '127.0.0.2:mdb2'"));
    EXPECT_EQ(2u, qxtest::count_text(admin, "success running update: server = '127.0.0.2:mdb1'"));
    EXPECT_EQ(0u, qxtest::count_text(admin, "'127.0.0.3:mdb1'"));
    EXPECT_TRUE(d.stop());
}

// Unknown URLs go to the queue with the request's fields; a blank in the user name is sent as
// %20; a text query asks no queue. Expired rows and rows without categories are answered and
// queued with their priority modifiers. A queue that stays silent, ends its connections, is gone
// or refuses costs the add, never the answer.
TEST_F(ReadMdbDaemon, UnknownUrlsAreQueued)
{
    bool ok = false;
    const auto inserted = std::chrono::steady_clock::now();
    p1_->sql(row("mdb1", "http://e.test", "NOW() - INTERVAL 1 HOUR", "NOW() - INTERVAL 2 HOUR", "5") +
                 row("mdb1", "http://z.test", "NOW() + INTERVAL 1 DAY", "NOW()", ""),
             &ok);
    ASSERT_TRUE(ok);
    {
        qxtest::GatewayDaemon d;
        ASSERT_TRUE(d.start(options({kS1}, "readmdb_urlque_priority_expired_modifier 2\n"
                                           "readmdb_urlque_priority_notfound_modifier 4\n")));
        std::string a = ask(d, "http://e.test/");
        // Expired for as long as the start took on this machine, counted here.
        const long waited = (long)std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now() - inserted)
                                .count();
        ASSERT_GE(a.size(), 18u) << d.root.collect();
        EXPECT_EQ(a.substr(13, 1), b({1})) << d.root.collect();
        EXPECT_LE(ttl_of(a, 14), -3600);
        EXPECT_GE(ttl_of(a, 14), -3600 - waited - 2);
        EXPECT_EQ(a.substr(18), "0,5\n\n");
        a = ask(d, "http://z.test/");
        ASSERT_GE(a.size(), 18u) << d.root.collect();
        EXPECT_EQ(a.substr(13, 1), b({2})) << d.root.collect();
        EXPECT_EQ(a.substr(18), "0,254\n\n");
        EXPECT_TRUE(qxtest::wait_for_text(
            d.root.log("debug"), "readmdb: process_lookup_request - MDB had no category for url=http://z.test/"));
        ask(d, "http://u.test/");
        EXPECT_TRUE(qxtest::wait_for_count(queue_.log(), "\n", 3));
        EXPECT_EQ("addurlprio http://e.test 3 peerA\naddurlprio http://z.test 5 peerA\n"
                  "addurlprio http://u.test 5 peerA\n",
                  qxtest::read_file(queue_.log()));
        EXPECT_TRUE(d.stop());
    }
    qxtest::write_file(queue_.log(), "");

    qxtest::GatewayDaemon d;
    qxtest::GatewayDaemonOptions o = options({kS1});
    o.snmp = true;
    ASSERT_TRUE(d.start(o));
    const std::string code2 = b({2, 6, 0xff, 0xff, 0xff}) + "0,254\n\n";
    std::string a = ask(d, "http://u.test/");
    ASSERT_GE(a.size(), 18u) << d.root.collect();
    EXPECT_EQ(a.substr(13), code2) << d.root.collect();
    {
        BvnClient c(d.port("bvn"));
        // A referrer and a destination, then a destination alone.
        for (const char *lines : {"http://u2.test/\nD4C0000207\nRhttp://ref.test/p", "http://u3.test/\nD4C0000207"}) {
            ASSERT_TRUE(c.send(Q3("peerA", R1, lines, 104)));
            EXPECT_EQ(c.answer(104).substr(13, 1), b({2})) << lines;
        }
        ASSERT_TRUE(c.send("BVNgeturlcat http://u5.test\n"));
        EXPECT_NE("", qxtest::read_lines(c.fd(), 1, qxtest::kEventWait * 1000));
    }
    ask(d, "http://u4.test/", "a b");
    // The sending thread keeps the order of the lookups; none came from the text query.
    EXPECT_TRUE(qxtest::wait_for_count(queue_.log(), "\n", 4));
    EXPECT_EQ("addurlprio http://u.test 1 peerA\naddurlprio http://u2.test 1 peerA http://ref.test/p 192.0.2.7\n"
              "addurlprio http://u3.test 1 peerA  192.0.2.7\naddurlprio http://u4.test 1 a%20b\n",
              qxtest::read_file(queue_.log()));
    for (const auto &[below, want] : std::vector<std::pair<std::string, std::string>>{
             {"1.4.1", "0"}, {"1.4.2", "4"}, {"1.4.3", "0"}, {"1.4.4", "0"}, {"1.4.5", "0"}})
        EXPECT_EQ("Counter32: " + want, d.snmp_value(below)) << below;
    // The message log is written behind the answers.
    const std::string message = d.root.log("message"), error = d.root.log("error");
    const std::string queue = "127.0.0.1:" + std::to_string(queue_.port);
    EXPECT_TRUE(qxtest::wait_for_text(message, "URLQueue: Successful Add (username=peerA url=http://u.test)"));
    EXPECT_TRUE(qxtest::wait_for_count(message, "URLQueue Connection Opened " + queue, 1));

    // Silent: the sending thread waits out the second for the queue's answer, the connection is
    // dropped; the lookup was answered without it.
    queue_.set_mode("silent");
    EXPECT_EQ(ask(d, "http://k1.test/").substr(13), code2);
    EXPECT_TRUE(qxtest::wait_for_text(error, "URLQueue: Timeout on Response (username=peerA url=http://k1.test)"));
    EXPECT_TRUE(qxtest::wait_for_count(message, "URLQueue Connection Closed " + queue, 1));
    // Answers once and ends: the next add finds the pooled connection ended and opens another.
    queue_.set_mode("once");
    EXPECT_EQ(ask(d, "http://k2.test/").substr(13), code2);
    EXPECT_TRUE(qxtest::wait_until([&] { return queue_.ended_by_queue(); }));
    EXPECT_EQ(ask(d, "http://k3.test/").substr(13), code2);
    EXPECT_TRUE(qxtest::wait_for_text(message, "URLQueue: Successful Add (username=peerA url=http://k3.test)"));
    EXPECT_TRUE(qxtest::wait_for_count(message, "URLQueue Connection Closed " + queue, 2));
    EXPECT_TRUE(qxtest::wait_for_count(message, "URLQueue Connection Opened " + queue, 3));
    // Refuses: logged, answered as always.
    EXPECT_TRUE(qxtest::wait_until([&] { return queue_.ended_by_queue(); }));
    queue_.set_mode("full");
    EXPECT_EQ(ask(d, "http://k4.test/").substr(13), code2);
    EXPECT_TRUE(qxtest::wait_for_text(error, "URLQueue: Error Response(ERR full) (username=peerA url=http://k4.test)"));
    // Gone: nothing listens any more.
    EXPECT_TRUE(qxtest::wait_until([&] { return queue_.ended_by_queue(); }));
    queue_.proc.stop();
    EXPECT_EQ(ask(d, "http://k5.test/").substr(13), code2);
    EXPECT_TRUE(qxtest::wait_for_text(error, "URLQueue: Failed to Connect to " + queue + "'"));
    EXPECT_EQ(4u, qxtest::count_text(message, "URLQueue Connection Opened " + queue));
    const std::string sent = qxtest::read_file(queue_.log());
    EXPECT_EQ("addurlprio http://k1.test 1 peerA\naddurlprio http://k2.test 1 peerA\naddurlprio http://k3.test 1 peerA\n"
              "addurlprio http://k4.test 1 peerA\n",
              sent.substr(std::min(sent.size(), sent.find("addurlprio http://k1"))));
    EXPECT_TRUE(d.stop());
}

// A queue that accepts and never answers: lookups of known and unknown URLs are answered without
// waiting for it, the adds it cannot take are dropped and the error line counts them. Of its
// failures, and of those once it is gone, only the first is written; when it is back, one line
// counts the rest.
TEST_F(ReadMdbDaemon, AStalledQueueNeverHoldsALookup)
{
    bool ok = false;
    p1_->sql(row("mdb1", "http://known.test", "NOW() + INTERVAL 1 DAY", "NOW()", "5"), &ok);
    ASSERT_TRUE(ok);
    queue_.set_mode("silent");
    qxtest::GatewayDaemon d;
    qxtest::GatewayDaemonOptions o = options({kS1});
    o.debug = false;
    ASSERT_TRUE(d.start(o));
    BvnClient c(d.port("bvn"));
    // More unknown URLs than the hand-over queue holds, while the queue takes a second per add.
    // A lookup that waited for the queue would let it take one add per unknown URL before the
    // next answer; lookups that do not wait leave it far behind them (one add per second of the
    // whole run), however slowly this machine answers.
    const int kUnknown = 1100;
    for (int i = 0; i < kUnknown; i++) {
        for (bool is_known : {false, true}) {
            if (is_known && i % 10 != 0)
                continue;
            std::string url = is_known ? "http://known.test/" : "http://n" + std::to_string(i) + ".test/";
            ASSERT_TRUE(c.send(Q3("peerA", R1, url)));
            std::string a = c.answer(103);
            ASSERT_GE(a.size(), 18u) << url << d.root.collect();
            EXPECT_EQ(a.substr(13, 1), b({is_known ? 1 : 2})) << url;
        }
        if (i == 99) {
            ASSERT_LT(qxtest::count_text(queue_.log(), "\n"), 50u) << "lookups waited for the queue";
        }
    }
    EXPECT_LT(qxtest::count_text(queue_.log(), "\n"), static_cast<size_t>(kUnknown / 2));
    const std::string error = d.root.log("error");
    EXPECT_TRUE(qxtest::wait_for_text(error, "URLQueue: Queue full, add dropped ("));
    // Errors of the full queue come at most once a second.
    EXPECT_LT(qxtest::count_text(error, "URLQueue: Queue full"), 60u);

    // The queue has taken a third add (it goes on taking one a second while adds wait): the
    // time-outs after the first are unlogged.
    EXPECT_TRUE(qxtest::wait_until([&] { return qxtest::count_text(queue_.log(), "\n") >= 3; }));
    EXPECT_EQ(1u, qxtest::count_text(error, "URLQueue: Timeout on Response"));
    EXPECT_EQ(1u, qxtest::count_text(error, "URLQueue: Further errors suppressed until the queue answers again."));

    // Gone, then back: the adds that failed meanwhile are counted in one line.
    queue_.proc.stop();
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(c.send(Q3("peerA", R1, "http://gone" + std::to_string(i) + ".test/")));
        c.answer(103);
    }
    UrlQueue back;
    ASSERT_TRUE(back.start(queue_.port));
    int n = 0;
    EXPECT_TRUE(qxtest::wait_until([&] {
        if (!c.send(Q3("peerA", R1, "http://back" + std::to_string(++n) + ".test/")))
            return false;
        c.answer(103);
        return qxtest::count_text(error, "URLQueue: The queue answers again; ") > 0;
    })) << d.root.collect();
    EXPECT_TRUE(d.stop());
    EXPECT_EQ(1u, qxtest::count_text(error, "URLQueue: Timeout on Response"));
    EXPECT_EQ(0u, qxtest::count_text(error, "URLQueue: Failed to Connect to"));
    EXPECT_EQ(1u, qxtest::count_text(error, "URLQueue: Further errors suppressed"));
}

// BVNaddurl writes to every server of the pool; with inserts refused everywhere it fails.
TEST_F(ReadMdbDaemon, AddedUrlsAreWrittenToTheWholePool)
{
    bool ok = false;
    // S1 and S3 lack the column in their pool table; another table of S1 has it and must not count.
    p1_->sql("ALTER TABLE mdb1.tblpool0 DROP COLUMN matched_queries; ALTER TABLE mdb2.tblpool0 DROP COLUMN "
             "matched_queries; CREATE TABLE mdb1.notes (matched_queries TEXT);",
             &ok);
    ASSERT_TRUE(ok);
    p2_->sql("SET GLOBAL sql_mode = 'ANSI_QUOTES'", &ok);
    ASSERT_TRUE(ok);
    // A tie: rows of one insert time, the one of the server with the column wins.
    p2_->sql(row("mdb1", "http://t.test", "NOW() + INTERVAL 1 DAY", "'2026-01-01 00:00:00'", "7"), &ok);
    ASSERT_TRUE(ok);
    p1_->sql(row("mdb2", "http://t.test", "NOW() + INTERVAL 1 DAY", "'2026-01-01 00:00:00'", "8"), &ok);
    ASSERT_TRUE(ok);
    qxtest::GatewayDaemon d;
    qxtest::GatewayDaemonOptions o = options({kS1, kS2, kS3});
    o.snmp = true;
    ASSERT_TRUE(d.start(o));
    EXPECT_NE(ask(d, "http://t.test/").find("0,7\n\n"), std::string::npos) << d.root.collect();
    EXPECT_TRUE(qxtest::file_contains(d.root.log("message"),
                                      "readmdb: get_pool_matched_queries - Success Server (127.0.0.3:mdb1) "
                                      "Match_queries number(1) Pool number(1)"));
    EXPECT_TRUE(qxtest::file_contains(d.root.log("message"),
                                      "readmdb: get_pool_matched_queries - Success Server (127.0.0.2:mdb1) "
                                      "Match_queries number(0) Pool number(1)"));
    BvnClient c(d.port("bvn"));
    const time_t before = time(nullptr);
    ASSERT_TRUE(c.send("BVNaddurl http://w.test 7,9 600 q1\n"));
    EXPECT_EQ("OK\n", qxtest::read_lines(c.fd(), 1, qxtest::kEventWait * 1000)) << d.root.collect();
    EXPECT_EQ("7,9\t\n", p1_->sql("SELECT cat, '' FROM mdb1.tblpool0 WHERE url = 'http://w.test'"));
    EXPECT_EQ("7,9\t\n", p1_->sql("SELECT cat, '' FROM mdb2.tblpool0 WHERE url = 'http://w.test'"));
    // The insert and expiry times lie between the request and now, however slow the machine.
    const std::string written = p2_->sql("SELECT cat, matched_queries, UNIX_TIMESTAMP(insert_time), "
                                         "UNIX_TIMESTAMP(expire) - 600 FROM mdb1.tblpool0 WHERE url = 'http://w.test'");
    const time_t after = time(nullptr);
    ASSERT_EQ(0u, written.rfind("7,9\tq1\t", 0)) << written;
    for (size_t at = written.find('\t', 4) + 1, field = 0; field < 2; field++) {
        const time_t t = static_cast<time_t>(std::stoll(written.substr(at)));
        EXPECT_GE(t, before - 1) << written;
        EXPECT_LE(t, after + 1) << written;
        at = written.find('\t', at) + 1;
    }
    ASSERT_TRUE(c.send("BVNgeturlcat http://w.test\n"));
    const std::string text = qxtest::read_lines(c.fd(), 1, qxtest::kEventWait * 1000);
    int ttl = -1;
    char queries[8] = "";
    EXPECT_EQ(2, sscanf(text.c_str(), "0,7,9 %d %7s\n", &ttl, queries)) << text;
    EXPECT_STREQ("q1", queries) << text;
    EXPECT_LE(ttl, 600);
    EXPECT_GE(ttl, 600 - static_cast<int>(time(nullptr) - before) - 2);
    // The ANSI_QUOTES server answers lookups like the others: no lookup failed.
    std::string a = ask(d, "http://w.test/");
    EXPECT_NE(a.find("7,9\n\n"), std::string::npos) << d.root.collect();
    EXPECT_EQ("Counter32: 0", d.snmp_value("1.2.5.1"));
    EXPECT_EQ("Counter32: 0", d.snmp_value("1.2.5.2"));
    for (qxtest::MariadbPeer *p : {p1_, p2_})
        p->sql("CREATE TRIGGER mdb1.no_insert BEFORE INSERT ON mdb1.tblpool0 FOR EACH ROW "
               "SIGNAL SQLSTATE '45000'; CREATE TRIGGER mdb2.no_insert BEFORE INSERT ON mdb2.tblpool0 FOR EACH ROW "
               "SIGNAL SQLSTATE '45000'", &ok);
    ASSERT_TRUE(c.send("BVNaddurl http://w2.test 7 600\n"));
    EXPECT_EQ("ERR: Could not add url\n", qxtest::read_lines(c.fd(), 1, qxtest::kEventWait * 1000)) << d.root.collect();
    EXPECT_TRUE(qxtest::wait_for_text(d.root.log("remoteadmin"),
                                      "bvnBVN_decode: Error adding url='http://w2.test' cat='7' ttl='600'"));
    EXPECT_EQ(0u, qxtest::count_text(d.root.log("debug"), "readmdb: get_lookup_result - query"));
    // One refused insert per server of the pool.
    EXPECT_EQ("Counter32: 3", d.snmp_value("1.2.5.3"));
    EXPECT_TRUE(d.stop());
    p2_->sql("SET GLOBAL sql_mode = DEFAULT");
}

// Tables outside the pools are warned about and ignored; a pool table dropped under the daemon
// unbinds the server from that pool at the first lookup, and the URL is not queued while the
// pool has no server.
TEST_F(ReadMdbDaemon, PoolTablesAreCheckedAndAMissingTableUnbindsTheServer)
{
    bool ok = false;
    p1_->sql(std::string("CREATE TABLE mdb1.tblpool1") + kTable + "; CREATE TABLE mdb1.tblpool5" + kTable +
                 "; CREATE TABLE mdb1.tblpool1x" + kTable,
             &ok);
    ASSERT_TRUE(ok);
    // A URL of pool 1 of 2.
    std::string url;
    for (int n = 0; url.empty(); n++) {
        std::string candidate = "http://p" + std::to_string(n) + ".test";
        if (mdburl_poolid(candidate.c_str(), candidate.size(), 2) == 1)
            url = candidate;
    }
    qxtest::GatewayDaemon d;
    qxtest::GatewayDaemonOptions o = options({kS1}, "readmdb_numpools 2\n");
    o.listeners.push_back({"remoteadmin"});
    o.snmp = true;
    ASSERT_TRUE(d.start(o));
    for (const char *table : {"tblpool5", "tblpool1x"})
        EXPECT_TRUE(qxtest::wait_for_text(d.root.log("error"),
                                          std::string("readmdb: get_pools - WARNING!!!! Found Out of Bounds Pool on "
                                                      "'127.0.0.2:mdb1' ( ") + table + " )"))
            << table;
    p1_->sql("DROP TABLE mdb1.tblpool1", &ok);
    ASSERT_TRUE(ok);
    std::string a = ask(d, url);
    ASSERT_GE(a.size(), 18u) << d.root.collect();
    EXPECT_EQ(a.substr(13), b({2, 6, 0xff, 0xff, 0xff}) + "0,254\n\n") << d.root.collect();
    EXPECT_TRUE(qxtest::wait_for_text(d.root.log("debug"), "readmdb: get_lookup_result - no such table tblpool1 on "
                                                           "'127.0.0.2:mdb1': Table 'mdb1.tblpool1' doesn't exist"));
    // Pool 0 still answers and queues; pool 1 queues nothing.
    ask(d, url);
    ask(d, "http://u.test/");
    EXPECT_TRUE(qxtest::wait_for_text(queue_.log(), "addurlprio http://u.test 1 peerA"));
    EXPECT_EQ("addurlprio http://u.test 1 peerA\n", qxtest::read_file(queue_.log()));
    EXPECT_EQ(1u, qxtest::count_text(d.root.log("debug"), "no such table tblpool1"));
    EXPECT_EQ("Counter32: 1", d.snmp_value("1.2.5.2"));
    int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", d.port("remoteadmin"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qxtest::send_text(fd, "41\n"));
    EXPECT_EQ("OK:\n127.0.0.2:mdb1\n\t127.0.0.2:mdb1 (qx)\n\t2 available connections in pool\n"
              "Pool 0 (1 servers): 127.0.0.2:mdb1\nPool 1 (0 servers):\n",
              qxtest::read_lines(fd, 6, qxtest::kEventWait * 1000));
    close(fd);
    EXPECT_TRUE(d.stop());

    // Told to, the URLs of a pool without servers are queued too (the start waits out the pause
    // for pool 1).
    qxtest::write_file(queue_.log(), "");
    qxtest::GatewayDaemon q;
    ASSERT_TRUE(q.start(options({kS1}, "readmdb_numpools 2\nreadmdb_que_nopool 1\nreadmdb_startup_pause_msec 200\n")));
    ask(q, url);
    EXPECT_TRUE(qxtest::wait_for_text(queue_.log(), "addurlprio " + url));
    EXPECT_EQ("addurlprio " + url + " 1 peerA\n", qxtest::read_file(queue_.log()));
    EXPECT_TRUE(q.stop());
}

// A server that never answers is logged once and does not hold up the start; a server stopped
// under the daemon is left out until it is back, and then its newer row wins.
TEST_F(ReadMdbDaemon, ServersThatGoAwayAreLeftOutAndTakenBackWhenTheyReturn)
{
    bool ok = false;
    for (qxtest::MariadbPeer *p : {p1_, p2_}) {
        p->sql(row("mdb1", "http://a.test/x", "NOW() + INTERVAL 1 DAY", "NOW() - INTERVAL 1 HOUR", "5"), &ok);
        ASSERT_TRUE(ok);
    }
    qxtest::GatewayDaemon d;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.start(options({kS1, kS2, "mdb1|127.0.0.4|qx|pw"})));
    const std::string message = d.root.log("message");
    EXPECT_EQ(0u, qxtest::count_text(message, "Timed out waiting"));
    EXPECT_TRUE(qxtest::wait_for_text(d.root.log("error"), "readmdb: connect_server - Failed to connect to: "
                                                           "127.0.0.4:mdb1 ("));
    EXPECT_EQ(0u, qxtest::count_text(d.root.log("error"), "Failed to connect to: 127.0.0.2"));
    std::string a = ask(d, "http://a.test/x");
    EXPECT_NE(a.find("0,5\n\n"), std::string::npos) << d.root.collect();

    p2_->stop();
    auto asked = std::chrono::steady_clock::now();
    a = ask(d, "http://a.test/x");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_NE(a.find("0,5\n\n"), std::string::npos) << d.root.collect();
    a = ask(d, "http://a.test/x");
    EXPECT_NE(a.find("0,5\n\n"), std::string::npos) << d.root.collect();
    // The server comes back only after a reconnect has failed, however quickly the asks ran.
    EXPECT_TRUE(qxtest::wait_for_text(d.root.log("error"), "Failed to connect to: 127.0.0.3:mdb1 ("));

    ASSERT_EQ("", p2_->start("127.0.0.3", port_));
    EXPECT_TRUE(qxtest::wait_for_count(message, "readmdb: connect_server - MySQL Connection Opened: 127.0.0.3:mdb1", 4));
    p2_->sql("UPDATE mdb1.tblpool0 SET cat = '9', insert_time = NOW()", &ok);
    ASSERT_TRUE(ok);
    a = ask(d, "http://a.test/x");
    EXPECT_NE(a.find("0,9\n\n"), std::string::npos) << d.root.collect();
    // The unreachable server's failures stay one line however often it is retried.
    EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(1u, qxtest::count_text(d.root.log("error"), "Failed to connect to: 127.0.0.4:mdb1 ("));
    EXPECT_EQ(1u, qxtest::count_text(d.root.log("error"), "Failed to connect to: 127.0.0.3:mdb1 ("));
    EXPECT_TRUE(d.stop());
}

// A reload builds a new instance with its own connections while lookups go on, then closes the
// old instance's connections.
TEST_F(ReadMdbDaemon, ReloadSwapsInstancesWhileLookupsGoOn)
{
    bool ok = false;
    p1_->sql(row("mdb1", "http://a.test/x", "NOW() + INTERVAL 1 DAY", "NOW()", "5"), &ok);
    ASSERT_TRUE(ok);
    qxtest::GatewayDaemon d;
    ASSERT_TRUE(d.start(options({kS1})));
    const std::string count = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'qx'";
    EXPECT_TRUE(qxtest::wait_until([&] { return p1_->sql(count) == "2\n"; }));
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, wrong{0};
    std::atomic<long> slowest_ms{0};
    std::thread asker([&] {
        while (!done) {
            auto start = std::chrono::steady_clock::now();
            std::string a = ask(d, "http://a.test/x");
            long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                          .count();
            slowest_ms = std::max(slowest_ms.load(), ms);
            (a.find("0,5\n\n") == std::string::npos ? wrong : answered)++;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_TRUE(qxtest::wait_until([&] { return answered > 0; }));
    ASSERT_EQ(0, kill(d.proc.pid(), SIGUSR2));
    const std::string opened = "readmdb: connect_server - MySQL Connection Opened: 127.0.0.2:mdb1";
    EXPECT_TRUE(qxtest::wait_for_count(d.root.log("message"), opened, 4)) << d.root.collect();
    EXPECT_TRUE(qxtest::wait_until([&] { return p1_->sql(count) == "2\n"; }, 5)) << p1_->sql(count);
    int before = answered;
    EXPECT_TRUE(qxtest::wait_until([&] { return answered > before; }));
    done = true;
    asker.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_LT(slowest_ms.load(), 2000);
    EXPECT_TRUE(d.stop());
}

// A reload whose server list cannot be downloaded fails and leaves the running instance, its
// connections and its answers alone.
TEST_F(ReadMdbDaemon, FailedServerListDownloadKeepsTheOldInstance)
{
    bool ok = false;
    p1_->sql(row("mdb1", "http://a.test/x", "NOW() + INTERVAL 1 DAY", "NOW()", "5"), &ok);
    ASSERT_TRUE(ok);
    qxtest::GatewayDaemon d;
    ASSERT_TRUE(d.start(options({kS1}, "webdb_download_canfail 0\nwebdb_failure_retries 0\n")));
    const std::string count = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'qx'";
    EXPECT_TRUE(qxtest::wait_until([&] { return p1_->sql(count) == "2\n"; }));
    EXPECT_NE(ask(d, "http://a.test/x").find("0,5\n\n"), std::string::npos);
    // A well-formed but empty answer behind the error status: taken, it would leave no server.
    const std::string servers = "\"readmdb\": {\"rows\": " + qxtest::json_rows({kS1}) + "}";
    std::string script = d.admin_script;
    size_t at = script.find(servers);
    ASSERT_NE(at, std::string::npos) << script;
    d.admin.set_script(script.replace(at, servers.size(), "\"readmdb\": {\"status\": 500}"));
    ASSERT_EQ(0, kill(d.proc.pid(), SIGUSR2));
    EXPECT_TRUE(qxtest::wait_for_text(d.root.log("error"), "readmdb: mod_data_init - Error getting server list"))
        << d.root.collect();
    EXPECT_TRUE(qxtest::file_contains(d.root.log("error"),
                                      "readmdb: populate_serverlist: Loading master database servers failed: "
                                      "Web API answered with HTTP status 500"))
        << d.root.collect();
    EXPECT_NE(ask(d, "http://a.test/x").find("0,5\n\n"), std::string::npos);
    EXPECT_EQ("2\n", p1_->sql(count));
    EXPECT_EQ(2u, qxtest::count_text(d.root.log("message"), "MySQL Connection Opened: 127.0.0.2:mdb1"));
    EXPECT_TRUE(d.stop());
}

// Settings that fail the start-up load, each with its error line (no database is reached).
TEST(ReadMdbSettings, InvalidSettingsFailTheLoad)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    const std::string queue = "urlque_store_host 127.0.0.1 9\n";
    const std::string numpools = "readmdb_numpools 8\n";
    const struct {
        std::string conf;
        std::vector<std::string> errors;
    } cases[] = {
        {queue, {"readmdb: parse_config - Invalid or missing readmdb_numpools setting"}},
        {queue + "readmdb_numpools 0\n", {"readmdb: parse_config - Invalid or missing readmdb_numpools setting"}},
        {queue + "readmdb_numpools 3\n", {"readmdb: parse_config - Invalid or missing readmdb_numpools setting"}},
        {queue + "readmdb_numpools 6000\n", {"readmdb: parse_config - Invalid or missing readmdb_numpools setting"}},
        {queue + numpools + "readmdb_initial_conns_per_server 5001\n",
         {"readmdb: parse_config - Invalid or missing readmdb_initial_conns_per_server"}},
        {queue + numpools + "readmdb_network_timeout -1\n", {"readmdb: parse_config - Invalid readmdb_network_timeout setting"}},
        {queue + numpools + "readmdb_startup_pause_msec -1\n",
         {"readmdb: parse_config - Invalid readmdb_startup_pause_msec"}},
        {numpools,
         {"urlque_init: urlque_store_host not set in configuration!", "readmdb: config_initialize cant initialize urlque"}},
        {numpools + "urlque_store_host 127.0.0.1 0\n",
         {"urlque_init: urlque_store_host not set in configuration!", "readmdb: config_initialize cant initialize urlque"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        qxtest::DaemonRoot root("logger_identifier selftest\ninstallation_id qxm\nread_protocol mdb\n" + c.conf);
        qxtest::RunResult r = qxtest::run_qxd(root, {"-t"}, {"PATH=/usr/bin:/bin", "HOSTNAME=qxtest"}, false);
        ASSERT_TRUE(r.ended);
        EXPECT_NE(r.exit_code(), 0) << root.collect();
        for (const std::string &e : c.errors)
            EXPECT_TRUE(qxtest::file_contains(root.log("error"), e)) << e << "\n" << root.collect();
    }
    // The largest settings with an empty server list (from the disk cache) pass once the pause
    // for the pools has run out.
    qxtest::DaemonRoot root("logger_identifier selftest\ninstallation_id qxm\nread_protocol mdb\n" + queue +
                            "readmdb_numpools 8192\nreadmdb_initial_conns_per_server 5000\n"
                            "readmdb_startup_pause_msec 100\nwebdb_download_enabled 0\n");
    mkdir(root.file("var/lib/qxd/config").c_str(), 0777);
    qxtest::write_file(root.file("var/lib/qxd/config/readmdb.cache"),
                       qxtest::webdb_answer(std::vector<qxtest::WebdbRow>{}));
    qxtest::RunResult r = qxtest::run_qxd(root, {"-t"}, {"PATH=/usr/bin:/bin", "HOSTNAME=qxtest"}, false);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exit_code(), 0) << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("message"),
                                      "readmdb: Timed out waiting for \"good pool count\" (0) to reach num pools"))
        << root.collect();
}

}  // namespace
