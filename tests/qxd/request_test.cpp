// Module "request": request_protocol tokens, settings with their bounds, logging switches, the
// allow lists and the dump; then the real qxd process with its listeners on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "fake_admin.h"
#include "iplist.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "request.h"

namespace {

// Builds a configuration from whole setting lines, for the caller to release with
// config_configuration_free. Empty text adds no lines, so the tests use make_config("") to see the
// defaults.
configuration *make_config(const std::string &text)
{
    configuration *config = config_configuration_create();
    // The characters go into a writable buffer with their own ending NUL, because the text itself
    // is const and the call below gets a plain pointer without a length.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    if (config && !text.empty())
        config_configuration_add_lines(config, buffer.data());
    return config;
}

// Gives "?" when the address cannot be turned into text, so a comparison fails with a readable
// value instead of building a string from a null pointer.
std::string ip_text(const qx_ipaddr &ip)
{
    char buf[64];
    return qxnet_ntop(&ip, buf, sizeof(buf)) ? buf : "?";
}

TEST(RequestProtocolParse, TokensGiveNameAddressAndPortOrTheirMessage)
{
    // A null name marks a token that must be refused; address and port are then not looked at. For
    // accepted tokens the message is not looked at.
    struct Case {
        const char *bind;   // request_bind_address, or null
        const char *token;
        const char *name;   // null: refused
        const char *address;
        int port;
        const char *message;  // error text when refused
    };
    const Case cases[] = {
        {nullptr, "squid25", "squid25", "0.0.0.0", 3435, nullptr},
        {nullptr, "icap:11344", "icap", "0.0.0.0", 11344, nullptr},
        {nullptr, "10.0.0.5:soap", "soap", "10.0.0.5", 18000, nullptr},
        {nullptr, "10.0.0.5:icap:1345", "icap", "10.0.0.5", 1345, nullptr},
        {nullptr, "[::1]:remoteadmin", "remoteadmin", "::1", 3434, nullptr},
        {nullptr, "[fe80::1]:xroads:4000", "xroads", "fe80::1", 4000, nullptr},
        {nullptr, "squid25udp", "squid25udp", "127.0.0.1", 3453, nullptr},
        {nullptr, "icap:65535", "icap", "0.0.0.0", 65535, nullptr},
        {"127.0.0.2", "squid25udp", "squid25udp", "127.0.0.2", 3453, nullptr},
        {"127.0.0.2", "10.0.0.5:icap", "icap", "10.0.0.5", 1344, nullptr},
        {nullptr, "10.0.0.5:3435", nullptr, nullptr, 0, "Unknown request_protocol name 10.0.0.5:3435\n"},
        {nullptr, "::1:icap", nullptr, nullptr, 0, "Unknown request_protocol format for ::1:icap\n"},
        {nullptr, "icap:-5", nullptr, nullptr, 0, "Unknown request_protocol port -5 for icap:-5\n"},
        {nullptr, "icap:70000", nullptr, nullptr, 0, "Unknown request_protocol port 70000 for icap:70000\n"},
        {nullptr, "icap:12ab", nullptr, nullptr, 0, "Unknown request_protocol port 12 for icap:12ab\n"},
        {nullptr, "Squid25", nullptr, nullptr, 0, "Unknown request_protocol name Squid25\n"},
        {nullptr, "bad.address:icap", nullptr, nullptr, 0,
         "Unknown request_protocol address bad.address for bad.address:icap\n"},
        {nullptr, "", nullptr, nullptr, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        // request_protocol_parse takes no configuration: the bind address reaches it through the
        // settings that request_config_read stores. The read must therefore come first, and the
        // configuration can be freed before the parse.
        configuration *config = make_config(c.bind ? std::string("request_bind_address ") + c.bind + "\n" : "");
        ASSERT_EQ(request_config_read(config), 0);
        config_configuration_free(config);
        protocoldef row{};
        // The capture starts after the settings are read, so the text compared below comes from
        // the parse.
        qxtest::StderrCapture err;
        protocoldef *out = request_protocol_parse(&row, c.token);
        std::string text = err.text();
        if (c.name) {
            // Success is reported by returning the caller's own row, now filled in. With any other
            // result the row's fields mean nothing, so the test ends here.
            ASSERT_EQ(out, &row) << text;
            EXPECT_STREQ(row.name, c.name);
            EXPECT_EQ(ip_text(row.address), c.address);
            EXPECT_EQ(row.port, c.port);
        } else {
            EXPECT_EQ(out, nullptr);
            // The empty token is refused too, but its expected message is empty and there is no
            // text to look for.
            if (*c.message) {
                EXPECT_NE(text.find(c.message), std::string::npos) << text;
            }
        }
        request_config_reset();
    }
}

TEST(RequestProtocolTable, SixteenRowsInOrderWithTheirSocketsAndBuffers)
{
    size_t count = 0;
    const protocoldef *rows = request_protocol_table(&count);
    // Must stop the test on a mismatch: the loop indexes names and ports by count, and a longer
    // table would run past the end of both arrays.
    ASSERT_EQ(count, 16u);
    const char *names[] = {"squid25udp", "squid25", "squid26", "squid30", "pop3",       "websense", "websenseudp", "ifp",
                           "bvn",        "qxlogger", "thinclient", "kap", "xroads", "remoteadmin", "icap",        "soap"};
    const int ports[] = {3453, 3435, 3429, 3428, 34110, 15868, 15868, 4005, 3436, 3000, 3432, 3431, 3430, 3434, 1344, 18000};
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_STREQ(rows[i].name, names[i]);
        EXPECT_EQ(rows[i].port, ports[i]);
        // Rows 0 and 6 are squid25udp and websenseudp. The fixed indexes used from here on depend
        // on the table order, so a row inserted in the table shifts them all.
        bool udp = i == 0 || i == 6;
        EXPECT_EQ(rows[i].sock_type, udp ? SOCK_DGRAM : SOCK_STREAM);
        // 17 and 6 are the IP protocol numbers of UDP and TCP, and have to agree with the socket
        // type checked above.
        EXPECT_EQ(rows[i].sock_protocol, udp ? 17 : 6);
        EXPECT_EQ(ip_text(rows[i].address), udp ? "127.0.0.1" : "0.0.0.0");
        // Row 9, qxlogger, receives into 1 MiB (1048576 bytes); the others use 16 KiB.
        EXPECT_EQ(rows[i].rxbufsize, i == 9 ? 1048576 : 16384);
        // Row 13, remoteadmin, has a send buffer of 51 MiB: 51 * 1048576 = 53477376.
        EXPECT_EQ(rows[i].txbufsize, i == 13 ? 53477376 : 16384);
        EXPECT_NE(rows[i].process_func, nullptr);
        EXPECT_EQ(rows[i].init_func, nullptr);
    }
    // The UDP and TCP forms of a protocol share one handler: squid25udp with squid25, and websense
    // with websenseudp.
    EXPECT_EQ(rows[0].process_func, rows[1].process_func);
    EXPECT_EQ(rows[5].process_func, rows[6].process_func);
    EXPECT_NE(rows[4].open_func, nullptr);
    EXPECT_NE(rows[4].close_func, nullptr);
    EXPECT_NE(rows[13].open_func, nullptr);
}

TEST(RequestSettings, BoundsAreHeldWithTheirCautionMessages)
{
    // Both values are checked in each case, so a case that changes one setting also proves that
    // the other keeps its default, 16 threads or 800 connections.
    struct Case {
        const char *line;
        int threads;
        int connections;
        const char *message;  // null: silent
    };
    // The limits themselves are accepted silently: 1 thread and 100 connections give no message.
    // One step outside is moved to the nearest limit with a caution: 99 connections become 100,
    // 10001 threads become 10000.
    const Case cases[] = {
        {"request_categorization_threads 1", 1, 800, nullptr},
        {"request_categorization_threads 0", 1, 800, "CAUTION: request_categorization_threads is less than 1, set to 1\n"},
        {"request_categorization_threads -4", 1, 800,
         "CAUTION: request_categorization_threads is less than 1, set to 1\n"},
        {"request_categorization_threads 10001", 10000, 800,
         "CAUTION: request_categoriziation_threads is beyond 10000, set to 10000.\n"},
        {"request_max_connections 100", 16, 100, nullptr},
        {"request_max_connections 99", 16, 100, "CAUTION: request_max_connections is less than 100, set to 100.\n"},
        {"request_max_connections 200001", 16, 200000,
         "CAUTION: request_max_connections is beyond 200000, set to 200000.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        configuration *config = make_config(std::string(c.line) + "\n");
        qxtest::StderrCapture err;
        // A value out of range is corrected and does not fail the read, so the result is 0 in
        // these cases as well.
        ASSERT_EQ(request_config_read(config), 0);
        std::string text = err.text();
        config_configuration_free(config);
        EXPECT_EQ(request_config.request_categorization_threads, c.threads);
        EXPECT_EQ(request_config.request_max_connections, c.connections);
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("CAUTION"), std::string::npos) << text;
        }
        request_config_reset();
    }
    // Unlike a number out of range, an address that cannot be parsed has no nearest valid value:
    // the read fails with 1 and names the text it could not use.
    configuration *config = make_config("request_bind_address not-an-address\n");
    qxtest::StderrCapture err;
    EXPECT_EQ(request_config_read(config), 1);
    EXPECT_NE(err.text().find("Could not parse request_bind_address of not-an-address\n"), std::string::npos);
    config_configuration_free(config);
    request_config_reset();
}

// The override is tried in both directions: closing is off in general but on for icap, opening is
// on in general but off for soap. Timeout logging has no key at all here and must stay 0 in each
// row.
TEST(RequestLogging, PerListenerKeysOverrideThePlainKey)
{
    configuration *config = make_config(
        "request_connection_close_logging 0\nrequest_connection_close_logging[icap] 1\n"
        "request_connection_open_logging 1\nrequest_connection_open_logging[soap] 0\n");
    ASSERT_EQ(request_config_read(config), 0);
    request_init_connection_logging(config);
    size_t count = 0;
    const protocoldef *rows = request_protocol_table(&count);
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(rows[i].name);
        bool icap = strcmp(rows[i].name, "icap") == 0;
        bool soap = strcmp(rows[i].name, "soap") == 0;
        EXPECT_EQ(rows[i].log_close_connect, icap ? 1 : 0);
        EXPECT_EQ(rows[i].log_open_connect, soap ? 0 : 1);
        EXPECT_EQ(rows[i].log_timeout_connect, 0);
    }
    config_configuration_free(config);
    // The switches are kept in the protocol table, which outlives this test. Applying an empty
    // configuration puts the defaults back, so the icap and soap exceptions do not stay behind for
    // later tests.
    config = make_config("");
    request_config_reset();
    request_init_connection_logging(config);
    config_configuration_free(config);
}

TEST(RequestAllowList, RemoteadminLinesFillBothListsAndWarnAboutWideOrOctalEntries)
{
    // A null inside or outside skips that lookup. The two /0 entries have no outside address
    // because they cover their whole address family.
    struct Case {
        const char *entry;
        const char *inside;   // an address the entry allows
        const char *outside;  // one it does not, or null
        const char *warning;  // part of the warning, or null
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.2", nullptr},
        {"10.1.0.0/16", "10.1.2.3", "10.2.0.1", nullptr},
        {"192.168.1.10-192.168.1.20", "192.168.1.15", "192.168.1.21", nullptr},
        {"::1", "::1", "::2", nullptr},
        {"0.0.0.0/0", "8.8.8.8", nullptr, "allows every IPv4 address"},
        {"::/0", "2001:db8::1", nullptr, "allows every IPv6 address"},
        {"010.0.0.1", nullptr, nullptr, "has an address group with a leading zero"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        configuration *config = make_config(std::string("remoteadmin_allow ") + c.entry + "\n");
        QuorvexPolicy policy{};
        qxtest::StderrCapture err;
        // Wide or oddly written entries give a warning but do not fail the load, so the result is
        // 0 for them too.
        ASSERT_EQ(request_allow_load_config(config, &policy), 0);
        std::string text = err.text();
        // One remoteadmin_allow line must reach both lists: an address allowed to administer is
        // also allowed to send requests.
        for (iphead *list : {policy.request_allow, policy.remoteadmin_allow}) {
            qx_ipaddr ip;
            if (c.inside) {
                ASSERT_EQ(qxnet_aton(c.inside, &ip), 0);
                // iplist_find returns 0 when the address is found and something else when it is
                // not.
                EXPECT_EQ(iplist_find(list, &ip), 0);
            }
            if (c.outside) {
                ASSERT_EQ(qxnet_aton(c.outside, &ip), 0);
                EXPECT_NE(iplist_find(list, &ip), 0);
            }
        }
        if (c.warning) {
            EXPECT_NE(text.find(std::string("remoteadmin_allow entry ") + c.entry), std::string::npos) << text;
            EXPECT_NE(text.find(c.warning), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
        }
        // Ends the use of the lists made by the load above; the pointer must be null afterwards so
        // that nothing can reach the old list through the policy.
        request_config_terminate(0, &policy);
        EXPECT_EQ(policy.request_allow, nullptr);
        config_configuration_free(config);
    }
}

TEST(RequestAllowList, DownloadRowsAreCountedAddedOrSkipped)
{
    QuorvexPolicy policy{};
    // Passed to request_load_callback as an untyped pointer, so the fields must keep the types and
    // order the callback reads. A change on its side has to be repeated here, and the compiler
    // will not point it out.
    struct {
        QuorvexPolicy *policy;
        int rows;
        int added;
    } data{&policy, 0, 0};
    char a[] = "10.0.0.0/8", b[] = "", c[] = "junk", d[] = "10.0.0.0/8";
    // Covers a good entry, an empty one, a null one, a malformed one and a repeat of the first.
    // The counters go from 1 row and 1 added after the first, to 4 and 1 after the malformed one,
    // to 5 and 2 at the end.
    char *rows[][2] = {{a, nullptr}, {b, nullptr}, {nullptr, nullptr}, {c, nullptr}, {d, nullptr}};
    // A row that is skipped still returns 0, so one bad entry does not turn into an error for the
    // rows after it.
    for (auto &row : rows)
        EXPECT_EQ(request_load_callback(&data, row), 0);
    EXPECT_EQ(data.rows, 5);
    EXPECT_EQ(data.added, 2);  // the repeat counts, empty and malformed entries do not
    qx_ipaddr ip;
    qxnet_aton("10.9.8.7", &ip);
    EXPECT_EQ(iplist_find(policy.request_allow, &ip), 0);
    request_config_terminate(0, &policy);
}

TEST(RequestDump, SettingsThenEveryListenersSwitchesInTableOrder)
{
    configuration *config = make_config(
        "request_protocol squid25:13435  remoteadmin:13434\nremoteadmin_allow 127.0.0.1\nremoteadmin_allow 10.0.0.0/8\n"
        "request_connection_open_logging 1\n");
    ASSERT_EQ(request_config_read(config), 0);
    request_init_connection_logging(config);
    QuorvexPolicy policy{};
    ASSERT_EQ(request_allow_load_config(config, &policy), 0);
    char *dump = request_config_dump(config, &policy);
    ASSERT_NE(dump, nullptr);
    std::string expected =
        "# request_protocol will not show up if empty\nrequest_protocol squid25:13435 remoteadmin:13434\n"
        "remoteadmin_allow 10.0.0.0/8\nremoteadmin_allow 127.0.0.1\nrequest_bind_address 0.0.0.0\n"
        "request_unauthorized_close_delay 2\nrequest_max_connections 800\nrequest_categorization_threads 16\n"
        "request_max_idle_time 60\nrequest_listen_ipv6 0\nrequest_thread_stacksize 2097152\n"
        "request_connection_open_logging 1\nrequest_connection_close_logging 0\n"
        "request_connection_timeout_logging 0\n";
    size_t count = 0;
    const protocoldef *rows = request_protocol_table(&count);
    // Each listener adds three lines, in the order open, close, timeout. No listener has a key of
    // its own here, so each takes the plain values 1, 0 and 0. Listeners absent from
    // request_protocol are listed as well.
    for (size_t i = 0; i < count; i++) {
        std::string n = rows[i].name;
        expected += "request_connection_open_logging[" + n + "] 1\nrequest_connection_close_logging[" + n +
                    "] 0\nrequest_connection_timeout_logging[" + n + "] 0\n";
    }
    EXPECT_EQ(std::string(dump), expected);
    // The dump is handed over to the caller, who releases it with free.
    free(dump);
    request_config_terminate(0, &policy);
    config_configuration_free(config);
    // With no settings and no policy, the request_protocol and remoteadmin_allow lines are left
    // out, so the bind address follows directly after the heading. This also puts the shared
    // settings and switches back to their defaults.
    config = make_config("");
    request_config_reset();
    request_init_connection_logging(config);
    dump = request_config_dump(config, nullptr);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(std::string(dump).rfind("# request_protocol will not show up if empty\nrequest_bind_address 0.0.0.0\n", 0), 0u);
    free(dump);
    config_configuration_free(config);
}

// ---- The real daemon ----

int tcp_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success means that the kernel completed the connection on the listening socket; the daemon
    // may not have accepted it yet. Tests that need that wait for its log line.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool closed_by_server(int fd, int seconds)
{
    struct pollfd p = {fd, POLLIN, 0};
    // Waits until something arrives or the time is up. A close ends the wait at once, so a
    // generous limit costs nothing when the test passes. A timeout counts as not closed.
    if (poll(&p, 1, seconds * 1000) <= 0)
        return false;
    char c;
    // After poll reports the socket ready, 0 is an orderly close and -1 a reset, and both count as
    // closed. A byte sent by the server gives false and is consumed.
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Returns what the command writes to its standard output. If it cannot be run the text is empty,
// so a search in it fails with nothing to show.
std::string run_text(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Runs a real daemon per test: start() writes the configuration and launches it, started() waits
// until it is up, and stop() ends it and checks its exit. A test must call them in that order,
// since the log and the ports mean nothing before started() is true.
class RequestDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program())) {
            GTEST_SKIP() << "qxd is not built";
        }
        // Chosen ports instead of the table's 3435 and 3434, so that the listeners do not meet a
        // daemon already running on the machine.
        squid_ = qxtest::free_tcp_port();
        admin_ = qxtest::free_tcp_port();
    }
    // The allow argument replaces the whole allow line, so base("") gives a configuration that
    // allows nobody. The three logging switches are on because the tests follow connections
    // through the message log.
    std::string base(const std::string &allow = "remoteadmin_allow 127.0.0.1\n") const
    {
        return "webdb_download_enabled 0\nlog_debug_enabled 0\n" + allow + "request_protocol squid25:" +
               std::to_string(squid_) + " remoteadmin:" + std::to_string(admin_) +
               "\nrequest_connection_open_logging 1\nrequest_connection_close_logging 1\n"
               "request_connection_timeout_logging 1\n";
    }
    void start(const std::string &conf, bool empty_allow_source = false)
    {
        root_.write_conf_exact(conf);
        // Puts an answer without rows in the daemon's cache of allowed addresses. It has to be
        // there before the process starts.
        if (empty_allow_source) {
            mkdir(root_.file("var/lib/qxd/config").c_str(), 0777);
            qxtest::write_file(root_.file("var/lib/qxd/config/requestallowip.cache"), qxtest::webdb_answer(std::vector<qxtest::WebdbRow>{}));
        }
        qxtest::ProcessOptions options;
        options.program = qxtest::qxd_program();
        options.args = {"-n"};
        options.cwd = root_.bin();
        options.env = {"HOSTNAME=qxtest"};
        options.stdout_path = root_.out_file();
        options.stderr_path = root_.err_file();
        // A failed ASSERT leaves just this function, not the test that called it, so callers go on
        // to check started().
        ASSERT_TRUE(proc_.start(options));
    }
    // The tests read the log right after this and expect the listener lines in it, so they rely on
    // this message coming after those lines.
    bool started() { return qxtest::wait_for_text(root_.log("message"), "Configuration Manager started successfully.", 30); }
    // SIGTERM must lead to a normal exit with status 0 within 30 seconds; being killed by the
    // signal would be described differently and fail.
    void stop()
    {
        ASSERT_TRUE(proc_.signal(SIGTERM));
        int status = -1;
        ASSERT_TRUE(proc_.wait_exit(30, &status)) << root_.collect();
        EXPECT_EQ(qxtest::describe_status(status), "exit 0") << root_.collect();
    }
    std::string message() const { return qxtest::read_file(root_.log("message")); }
    // Declared before proc_ on purpose of order: members are destroyed in reverse, so the process
    // object goes before the root it runs in.
    qxtest::DaemonRoot root_;
    qxtest::Process proc_;
    int squid_ = -1, admin_ = -1;
};

TEST_F(RequestDaemon, StartsListenersLogsThemAndStopsInOrder)
{
    start(base());
    ASSERT_TRUE(started()) << root_.collect();
    std::string p = std::to_string(squid_), a = std::to_string(admin_);
    std::string log = message();
    for (const std::string &line :
         {std::string("Connection Service creating thread pool (pool size=16).\n"),
          std::string("Connection Service started 16 threads handling a maximum of 800 connections.\n"),
          "QXP accepting squid25 connections on port " + p + " type TCP\n",
          "QXP accepting remoteadmin connections on port " + a + " type TCP\n",
          std::string("Connection Manager started successfully.\n")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << root_.collect();
    }
    // Asks the system itself for listening TCP sockets, as a log line alone does not prove that a
    // port is open. The space after the port keeps 3435 from matching 34350.
    std::string ss = run_text("ss -ltnH 2>/dev/null");
    EXPECT_NE(ss.find(":" + p + " "), std::string::npos) << ss;
    EXPECT_NE(ss.find(":" + a + " "), std::string::npos) << ss;

    // An allowed peer is logged at open and close.
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    // The open line is awaited before the socket is closed, so the daemon has certainly taken the
    // connection when the close happens.
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Succeed - 127.0.0.1 type = squid25\n", 10));
    close(fd);
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Close - 127.0.0.1 type = squid25\n", 10));

    // The dump block.
    std::string dump = qxtest::read_file(root_.dump_file());
    std::string block = "# request_protocol will not show up if empty\nrequest_protocol squid25:" + p +
                        " remoteadmin:" + a +
                        "\nremoteadmin_allow 127.0.0.1\nrequest_bind_address 0.0.0.0\n"
                        "request_unauthorized_close_delay 2\nrequest_max_connections 800\n"
                        "request_categorization_threads 16\nrequest_max_idle_time 60\nrequest_listen_ipv6 0\n"
                        "request_thread_stacksize 2097152\nrequest_connection_open_logging 1\n";
    EXPECT_NE(dump.find(block), std::string::npos) << dump;
    // soap is not among the listeners started here, yet its switch is dumped with the value of the
    // plain key.
    EXPECT_NE(dump.find("request_connection_timeout_logging[soap] 1\n"), std::string::npos);

    // The log is read again after the process has ended, so the lines written during shutdown are
    // in it.
    stop();
    log = message();
    size_t stopping = log.find("Connection Manager service stopping...\n");
    size_t stopped = log.find("Connection Manager service stopped successfully.\n");
    // Both positions must be checked on their own: npos is the largest size_t, so a missing
    // "stopped" line would satisfy the order check below.
    EXPECT_NE(stopping, std::string::npos) << root_.collect();
    EXPECT_NE(stopped, std::string::npos) << root_.collect();
    EXPECT_LT(stopping, stopped);
}

TEST_F(RequestDaemon, BadTokensFailTheFirstLoad)
{
    struct Case {
        const char *token;
        const char *message;
    };
    const Case cases[] = {
        {"10.0.0.5:3435", "Unknown request_protocol name 10.0.0.5:3435\n"},
        {"::1:icap", "Unknown request_protocol format for ::1:icap\n"},
        {"icap:-5", "Unknown request_protocol port -5 for icap:-5\n"},
        {"icap:70000", "Unknown request_protocol port 70000 for icap:70000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        // Each case gets a fresh root, so a message found in the error log belongs to this token.
        // The valid remoteadmin token beside it does not save the load.
        qxtest::DaemonRoot root("webdb_download_enabled 0\nremoteadmin_allow 127.0.0.1\nrequest_protocol " +
                                std::string(c.token) + " remoteadmin:" + std::to_string(admin_) + "\n");
        // The daemon has to give up by itself: ended is checked apart from the exit code, which
        // must not be 0.
        qxtest::RunResult result = qxtest::run_qxd(root, {"-n"}, {"HOSTNAME=qxtest"});
        EXPECT_TRUE(result.ended);
        EXPECT_NE(result.exit_code(), 0);
        EXPECT_TRUE(qxtest::file_contains(root.log("error"), c.message)) << root.collect();
        EXPECT_TRUE(qxtest::file_contains(root.log("error"), "Connection Manager failed to start.\n")) << root.collect();
    }
}

TEST_F(RequestDaemon, RefusedPeerIsHeldUnreadThenClosed)
{
    start(base(""), true);
    ASSERT_TRUE(started()) << root_.collect();
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    // Held for the 2 s delay: still open 1 s after the connect. The log line may reach the file
    // later than that (logs are flushed once a second), so it is checked afterwards.
    EXPECT_FALSE(closed_by_server(fd, 1));
    EXPECT_TRUE(closed_by_server(fd, 10));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Failed (Refused) - 127.0.0.1\n", 10));
    close(fd);
    stop();
}

TEST_F(RequestDaemon, SilentConnectionTimesOut)
{
    // The default idle time of 60 seconds would outlast the 10 second wait below. The client sends
    // nothing, so one second of silence is enough.
    start(base() + "request_max_idle_time 1\n");
    ASSERT_TRUE(started()) << root_.collect();
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_server(fd, 10));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Timeout - 127.0.0.1 type = squid25\n", 5));
    close(fd);
    stop();
}

TEST_F(RequestDaemon, PlaceholderHandlerNeverRepliesAndAFullBufferCloses)
{
    start(base());
    ASSERT_TRUE(started()) << root_.collect();
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    std::string line = "http://a.example/ 127.0.0.1/- - GET\n";
    ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), (ssize_t)line.size());
    EXPECT_FALSE(closed_by_server(fd, 1));  // nothing comes back
    // Together with the 36 bytes already sent this makes 16420, more than the 16384 byte receive
    // buffer of squid25.
    std::string fill(16384, 'x');
    // The result is not checked because the server may close while data is still being sent.
    // MSG_NOSIGNAL turns the broken pipe into an error return, where SIGPIPE would end the test
    // program.
    send(fd, fill.data(), fill.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_server(fd, 10));
    close(fd);
    stop();
}

TEST_F(RequestDaemon, StopsWithRemoteadminOnAnotherAddressAndListensDualStack)
{
    // Written out instead of using base(), because here the remoteadmin token carries an address
    // of its own.
    start("webdb_download_enabled 0\nremoteadmin_allow 127.0.0.1\nrequest_listen_ipv6 1\n"
          "request_connection_open_logging 1\nrequest_protocol squid25:" + std::to_string(squid_) +
          " 127.0.0.2:remoteadmin:" + std::to_string(admin_) + "\n");
    ASSERT_TRUE(started()) << root_.collect();
    std::string ss = run_text("ss -ltnH 2>/dev/null");
    EXPECT_NE(ss.find("*:" + std::to_string(squid_) + " "), std::string::npos) << ss;
    EXPECT_NE(ss.find("127.0.0.2:" + std::to_string(admin_) + " "), std::string::npos) << ss;
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Succeed - 127.0.0.1 type = squid25\n", 10));
    close(fd);
    stop();
    EXPECT_TRUE(qxtest::file_contains(root_.log("message"), "Connection Manager service stopped successfully.\n"));
}

TEST_F(RequestDaemon, RemoteadminIsAlwaysOpened)
{
    // request_protocol names one UDP listener and no remoteadmin; the daemon must add that by
    // itself, on its table port 3434 and not on admin_.
    start("webdb_download_enabled 0\nremoteadmin_allow 127.0.0.1\nrequest_protocol squid25udp:" +
          std::to_string(squid_) + "\n");
    ASSERT_TRUE(started()) << root_.collect();
    EXPECT_TRUE(qxtest::file_contains(root_.log("message"),
                                      "QXP accepting squid25udp connections on port " + std::to_string(squid_) +
                                          " type UDP\n"));
    EXPECT_TRUE(qxtest::file_contains(root_.log("message"), "QXP accepting remoteadmin connections on port 3434"));
    std::string ss = run_text("ss -lunH 2>/dev/null");
    // Without a bind address squid25udp listens on loopback, unlike the TCP listeners, which
    // default to 0.0.0.0.
    EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(squid_) + " "), std::string::npos) << ss;
    stop();
}

}  // namespace
