// Module "request": request_protocol tokens, settings with their bounds, logging switches, the
// allow lists and the dump; then the real qxd process with its listeners on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "fake_admin.h"
#include "iplist.h"
#include "netns.h"
#include "peer_close.h"
#include "process.h"
#include "sockets.h"
#include "qxd_daemon.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "request.h"
#include "snmptest.h"

namespace {

// A macro and not a string constant, so that it joins with the literal after it at compile time:
// E3 ".1.1.2.2" becomes ".1.3.6.1.4.1.47113.1.1.2.2". The SNMP test builds its three object
// identifiers this way.
#define E3 ".1.3.6.1.4.1.47113"

// Builds a configuration from text as a file would give it, one setting per line. Empty text gives
// a configuration without lines, which the tests use to read the defaults. The caller owns the
// result and releases it with config_configuration_free.
configuration *make_config(const std::string &text)
{
    configuration *config = config_configuration_create();
    // config_configuration_add_lines is given a writable, null-terminated buffer, so the const
    // text is copied and ended with a zero here.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    if (config && !text.empty())
        config_configuration_add_lines(config, buffer.data());
    return config;
}

std::string ip_text(const qx_ipaddr &ip)
{
    // The longest IPv6 text needs 46 bytes with its terminator, so 64 holds either family. An
    // address that can't be printed comes back as "?", which matches no expected address and so
    // fails the comparison.
    char buf[64];
    return qxnet_ntop(&ip, buf, sizeof(buf)) ? buf : "?";
}

// Each case runs in three steps: request_config_read puts the bind address into the global
// settings, request_protocol_parse fills a row from the token, and request_config_reset clears the
// settings again.
TEST(RequestProtocolParse, TokensGiveNameAddressAndPortOrTheirMessage)
{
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
        configuration *config = make_config(c.bind ? std::string("request_bind_address ") + c.bind + "\n" : "");
        ASSERT_EQ(request_config_read(config), 0);
        // Freed before the token is parsed, so the parser can rely on nothing but what
        // request_config_read has kept in the global settings.
        config_configuration_free(config);
        protocoldef row{};
        // Capture starts after the configuration was read, so the text holds what the parser
        // itself reports.
        qxtest::StderrCapture err;
        protocoldef *out = request_protocol_parse(&row, c.token);
        std::string text = err.text();
        if (c.name) {
            // On success the parser returns the row it was given. The ASSERT ends the test on a
            // refusal, before the fields of an unfilled row are compared.
            ASSERT_EQ(out, &row) << text;
            EXPECT_STREQ(row.name, c.name);
            EXPECT_EQ(ip_text(row.address), c.address);
            EXPECT_EQ(row.port, c.port);
        } else {
            EXPECT_EQ(out, nullptr);
            // The empty token is refused too, but its expected message is empty. Searching for an
            // empty string would match whatever was printed, so the search is left out for it.
            if (*c.message) {
                EXPECT_NE(text.find(c.message), std::string::npos) << text;
            }
        }
        request_config_reset();
    }
}

// Pins the table by position. Other tests here pick rows by number, such as rows[3] and rows[9],
// so a row that is inserted or moved changes what they test as well as this one.
TEST(RequestProtocolTable, SixteenRowsInOrderWithTheirSocketsAndBuffers)
{
    size_t count = 0;
    const protocoldef *rows = request_protocol_table(&count);
    ASSERT_EQ(count, 16u);
    // Names and ports are parallel arrays in table order: index 9 is qxlogger on 3000 and index 13
    // is remoteadmin on 3434. A new row needs an entry at the same index in both, and the row
    // numbers used below must be moved to match.
    const char *names[] = {"squid25udp", "squid25", "squid26", "squid30", "pop3",       "websense", "websenseudp", "ifp",
                           "bvn",        "qxlogger", "thinclient", "kap", "xroads", "remoteadmin", "icap",        "soap"};
    const int ports[] = {3453, 3435, 3429, 3428, 34110, 15868, 15868, 4005, 3436, 3000, 3432, 3431, 3430, 3434, 1344, 18000};
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_STREQ(rows[i].name, names[i]);
        EXPECT_EQ(rows[i].port, ports[i]);
        // Rows 0 and 6 are squid25udp and websenseudp, the two datagram listeners. They alone
        // default to loopback; the stream listeners default to every address.
        bool udp = i == 0 || i == 6;
        EXPECT_EQ(rows[i].sock_type, udp ? SOCK_DGRAM : SOCK_STREAM);
        // 17 and 6 are the IP protocol numbers of UDP and TCP, and must agree with the socket type
        // checked above.
        EXPECT_EQ(rows[i].sock_protocol, udp ? 17 : 6);
        EXPECT_EQ(ip_text(rows[i].address), udp ? "127.0.0.1" : "0.0.0.0");
        // Row 9, qxlogger, has the one large receive buffer, 1 MiB. The others use 16384 bytes,
        // the size the remoteadmin test further down fills to force a close.
        EXPECT_EQ(rows[i].rxbufsize, i == 9 ? 1048576 : 16384);
        // Only the remote-administration buffer grows, from the usual size to 51 MiB.
        EXPECT_EQ(rows[i].txbufsize, 16384);
        // 53477376 is 51 times 1048576. A zero in this field marks a row whose send buffer has no
        // larger limit.
        EXPECT_EQ(rows[i].txbufmax, i == 13 ? 53477376 : 0);
        EXPECT_NE(rows[i].process_func, nullptr);
        EXPECT_EQ(rows[i].init_func, nullptr);
    }
    // The datagram and stream forms of a protocol share one handler: rows 0 and 1 are the squid25
    // pair, rows 5 and 6 the websense pair.
    EXPECT_EQ(rows[0].process_func, rows[1].process_func);
    EXPECT_EQ(rows[5].process_func, rows[6].process_func);
    EXPECT_NE(rows[4].open_func, nullptr);
    EXPECT_NE(rows[4].close_func, nullptr);
    EXPECT_NE(rows[13].open_func, nullptr);
}

// Pages of [p, p + n) the process holds.
size_t resident_pages(const char *p, size_t n)
{
    // mincore fills one byte per page, so the length is rounded up to whole pages: with 4096-byte
    // pages, 1048576 bytes need 256 entries. The start address must lie on a page boundary or the
    // call fails.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in((n + page - 1) / page);
    // A failure gives the largest size_t, so that the "at most" checks fail instead of passing on
    // a count of zero.
    if (mincore(const_cast<char *>(p), n, in.data()) != 0)
        return (size_t)-1;
    size_t held = 0;
    // Bit 0 of each byte says whether the page is in memory. The other bits are reserved, so they
    // are masked off before adding.
    for (unsigned char v : in)
        held += v & 1;
    return held;
}

// The receiver's 1-MiB buffer is a mapping of its own that holds pages only for the bytes in
// hand: written full, then cut to the few bytes of a next frame's start, it gives the rest back.
// The usual buffers stay in the record.
TEST(RequestConnRecord, ALargeReceiveBufferHoldsOnlyThePagesInHand)
{
    size_t count = 0;
    const protocoldef *rows = request_protocol_table(&count);
    // Checked before rows[3] and rows[9] are used, so a shorter table ends the test here instead
    // of being read past its end.
    ASSERT_EQ(count, 16u);
    // Row 3 has the 16384-byte receive buffer, which needs no mapping, so rxmap stays null.
    Connection *usual = request_conn_init(0, &rows[3]);
    ASSERT_NE(usual, nullptr);
    EXPECT_EQ(usual->rxmap, nullptr);
    request_conn_free(usual);

    Connection *conn = request_conn_init(0, &rows[9]);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->rxmap, conn->rxbuf);
    ASSERT_EQ(conn->rxmaplen, 1048576u);
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // A fresh mapping takes no memory until it is written. One page is allowed for whatever the
    // setup itself writes into the buffer.
    EXPECT_LE(resident_pages(conn->rxmap, conn->rxmaplen), 1u);
    // One million bytes cover 244 whole pages of 4096 bytes, and writing them makes each of those
    // pages resident.
    const size_t frame = 1000000;
    memset(conn->rxbuf, 'x', frame);
    // The length is one less than the bytes written, so the terminator at index 999999 still falls
    // inside the written part.
    conn->rxbuflen = (ssize_t)frame - 1;
    conn->rxbuf[conn->rxbuflen] = 0;
    // The test writes into the buffer directly rather than through a receive, so it has to note
    // the fill itself before it asks for a trim.
    request_conn_note_rxbuf(conn);
    request_conn_trim_rxbuf(conn);
    // With 999999 bytes still in hand the trim must give nothing back: all 244 whole pages have to
    // remain.
    EXPECT_GE(resident_pages(conn->rxmap, conn->rxmaplen), frame / page);
    // The frame was taken; three bytes of the next one are at the front.
    conn->rxbuflen = 3;
    conn->rxbuf[3] = 0;
    request_conn_trim_rxbuf(conn);
    // With 4096-byte pages this is 16387 / 4096 = 4, plus 2, so at most 6 of the 256 pages may
    // stay. That leaves room for about one usual buffer's worth of memory and for rounding at the
    // edges.
    EXPECT_LE(resident_pages(conn->rxmap, conn->rxmaplen), (3 + 16384) / page + 2);
    // The trim may release pages behind the bytes in hand but must not touch the bytes themselves,
    // or the next frame would lose its start.
    EXPECT_EQ(std::string(conn->rxbuf, 3), "xxx");
    request_conn_free(conn);
}

// A number out of range is not an error: it is moved to the nearest bound, a message is printed,
// and request_config_read still returns 0. An address that can't be parsed has no nearest value,
// so there the read returns 1.
TEST(RequestSettings, BoundsAreHeldWithTheirCautionMessages)
{
    struct Case {
        const char *line;
        int threads;
        int connections;
        const char *message;  // null: silent
    };
    // Each line changes one setting, and the other column shows the default that must stay: 16
    // threads or 800 connections. The allowed ranges are 1 to 10000 threads and 100 to 200000
    // connections. So 99 becomes 100 with a message, while 100 itself passes silently.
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
        ASSERT_EQ(request_config_read(config), 0);
        std::string text = err.text();
        config_configuration_free(config);
        EXPECT_EQ(request_config.request_categorization_threads, c.threads);
        EXPECT_EQ(request_config.request_max_connections, c.connections);
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        } else {
            // A value on the bound must print no caution at all, so the common word is searched
            // for and not one particular message.
            EXPECT_EQ(text.find("CAUTION"), std::string::npos) << text;
        }
        request_config_reset();
    }
    configuration *config = make_config("request_bind_address not-an-address\n");
    qxtest::StderrCapture err;
    EXPECT_EQ(request_config_read(config), 1);
    EXPECT_NE(err.text().find("Could not parse request_bind_address of not-an-address\n"), std::string::npos);
    config_configuration_free(config);
    request_config_reset();
}

// Sets the plain key and one bracketed key to opposite values, in both directions: closing is
// logged for icap alone, opening for every listener but soap. The timeout switch is given in
// neither form and stays 0.
TEST(RequestLogging, PerListenerKeysOverrideThePlainKey)
{
    configuration *config = make_config(
        "request_connection_close_logging 0\nrequest_connection_close_logging[icap] 1\n"
        "request_connection_open_logging 1\nrequest_connection_open_logging[soap] 0\n");
    ASSERT_EQ(request_config_read(config), 0);
    // This call stores the switches in the rows of the shared protocol table, which is why the
    // loop below reads them from request_protocol_table.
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
    // The switches live in the table for as long as the test program runs. Resetting the settings
    // and then filling the rows from an empty configuration puts them back to 0 for the tests that
    // follow; the reset comes first so that no old plain value is copied in.
    config = make_config("");
    request_config_reset();
    request_init_connection_logging(config);
    config_configuration_free(config);
}

// One remoteadmin_allow line has to reach two lists, request_allow and remoteadmin_allow, so each
// sample address is looked up in both.
TEST(RequestAllowList, RemoteadminLinesFillBothListsAndWarnAboutWideOrOctalEntries)
{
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
        // The policy is zeroed so that both lists start out null before the load fills them.
        QuorvexPolicy policy{};
        qxtest::StderrCapture err;
        ASSERT_EQ(request_allow_load_config(config, &policy), 0);
        std::string text = err.text();
        for (iphead *list : {policy.request_allow, policy.remoteadmin_allow}) {
            qx_ipaddr ip;
            if (c.inside) {
                ASSERT_EQ(qxnet_aton(c.inside, &ip), 0);
                // iplist_find returns 0 when the address is in the list and something else when it
                // is not.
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
        // The lists belong to the policy and are released through it. The pointer must be null
        // afterwards, so that the policy doesn't keep one to a freed list.
        request_config_terminate(0, &policy);
        EXPECT_EQ(policy.request_allow, nullptr);
        config_configuration_free(config);
    }
}

// Calls the row callback directly, once per downloaded row. It returns 0 for unusable rows as
// well, so one bad entry doesn't count as a failure of the download.
TEST(RequestAllowList, DownloadRowsAreCountedAddedOrSkipped)
{
    QuorvexPolicy policy{};
    // The callback gets this struct through a plain pointer and has no type to check against. The
    // members must therefore keep the order and types it expects: policy, rows, added.
    struct {
        QuorvexPolicy *policy;
        int rows;
        int added;
    } data{&policy, 0, 0};
    // Arrays rather than literals, because the callback takes the columns as writable strings.
    char a[] = "10.0.0.0/8", b[] = "", c[] = "junk", d[] = "10.0.0.0/8";
    // Five rows: a network, an empty string, a null column, a malformed entry and the first
    // network again. All five raise rows; the first and the last raise added, which gives 5 and 2.
    char *rows[][2] = {{a, nullptr}, {b, nullptr}, {nullptr, nullptr}, {c, nullptr}, {d, nullptr}};
    for (auto &row : rows)
        EXPECT_EQ(request_load_callback(&data, row), 0);
    EXPECT_EQ(data.rows, 5);
    EXPECT_EQ(data.added, 2);  // the repeat counts, empty and malformed entries do not
    qx_ipaddr ip;
    qxnet_aton("10.9.8.7", &ip);
    EXPECT_EQ(iplist_find(policy.request_allow, &ip), 0);
    request_config_terminate(0, &policy);
}

// Compares the dump as one string, so a change in the order, spacing or default of a setting fails
// here.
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
    // Each listener adds three lines in table order. Opening is 1 for all of them because the
    // plain key is 1 and no bracketed key overrides it.
    for (size_t i = 0; i < count; i++) {
        std::string n = rows[i].name;
        expected += "request_connection_open_logging[" + n + "] 1\nrequest_connection_close_logging[" + n +
                    "] 0\nrequest_connection_timeout_logging[" + n + "] 0\n";
    }
    EXPECT_EQ(std::string(dump), expected);
    // The dump is allocated for the caller, who releases it with free.
    free(dump);
    request_config_terminate(0, &policy);
    config_configuration_free(config);
    config = make_config("");
    request_config_reset();
    request_init_connection_logging(config);
    // A null policy is accepted and gives no allow lines.
    dump = request_config_dump(config, nullptr);
    ASSERT_NE(dump, nullptr);
    // Searching backwards from position 0 makes this a test of the start of the text. The bind
    // address must follow the heading directly, which shows that neither a request_protocol line
    // nor an allow line was written.
    EXPECT_EQ(std::string(dump).rfind("# request_protocol will not show up if empty\nrequest_bind_address 0.0.0.0\n", 0), 0u);
    free(dump);
    config_configuration_free(config);
}

// ---- The real daemon ----

int tcp_connect(int port)
{
    return qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port);
}

// Returns the standard output of a shell command, or an empty string when it can't be run. The
// exit status is not reported, so a failed ss shows up as a listener that isn't found.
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

// Runs one qxd process in a directory tree of its own. A test calls start, then asserts started,
// works with the listeners on squid_ and admin_, and ends with stop, which also checks the exit
// status.
class RequestDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program())) {
            GTEST_SKIP() << "qxd is not built";
        }
        // Both ports are picked before the daemon runs, so the configuration can name them and
        // tests don't depend on the default ports being free.
        squid_ = qxtest::free_tcp_port();
        admin_ = qxtest::free_tcp_port();
    }
    // The common configuration. The allow lines are a parameter, so that a test can leave them out
    // and have its peer refused.
    std::string base(const std::string &allow = "remoteadmin_allow 127.0.0.1\n") const
    {
        return "webdb_download_enabled 0\nlog_debug_enabled 0\n" + allow + "request_protocol squid25:" +
               std::to_string(squid_) + " remoteadmin:" + std::to_string(admin_) +
               "\nrequest_connection_open_logging 1\nrequest_connection_close_logging 1\n"
               "request_connection_timeout_logging 1\n";
    }
    // A failed ASSERT in this function returns from start alone and not from the test that called
    // it, which is why each caller goes on to assert started().
    void start(const std::string &conf, bool empty_allow_source = false)
    {
        root_.write_conf_exact(conf + qxtest::seed_deny_page_conf());
        // Puts a stored answer with no rows in place as the allow list's source. Together with a
        // configuration without allow lines, the daemon starts with a list that admits nobody.
        if (empty_allow_source) {
            mkdir(root_.file("var/lib/qxd/config").c_str(), 0777);
            qxtest::write_file(root_.file("var/lib/qxd/config/requestallowip.cache"), qxtest::webdb_answer(std::vector<qxtest::WebdbRow>{}));
        }
        qxtest::ProcessOptions options;
        options.program = qxtest::qxd_program();
        // With -n the process stays in the foreground, so the one started here is the one that
        // stop signals and waits for. Without it, as in the watchdog test, the launcher ends and
        // the daemon lives on under another process id.
        options.args = {"-n"};
        options.cwd = root_.bin();
        options.env = {"HOSTNAME=qxtest"};
        options.stdout_path = root_.out_file();
        options.stderr_path = root_.err_file();
        ASSERT_TRUE(proc_.start(options));
    }
    ::testing::AssertionResult started() { return qxtest::wait_for_start(proc_, root_); }
    // Asks for an orderly end with SIGTERM and requires "exit 0", so a daemon killed by the
    // signal, or one that hangs past the wait, fails the test.
    void stop()
    {
        ASSERT_TRUE(proc_.signal(SIGTERM));
        int status = -1;
        ASSERT_TRUE(proc_.wait_exit(qxtest::kEventWait, &status)) << root_.collect();
        EXPECT_EQ(qxtest::describe_status(status), "exit 0") << root_.collect();
    }
    std::string message() const { return qxtest::read_file(root_.log("message")); }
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
    std::string ss = run_text("ss -ltnH 2>/dev/null");
    // The space after the port ends the number, so that port 1343 is not found inside 13435.
    EXPECT_NE(ss.find(":" + p + " "), std::string::npos) << ss;
    EXPECT_NE(ss.find(":" + a + " "), std::string::npos) << ss;

    // An allowed peer is logged at open and close.
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    // The open line is awaited before the socket is closed, so opening and closing are seen as
    // separate events. Waiting is needed because the log reaches its file with a delay.
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Succeed - 127.0.0.1 type = squid25\n"));
    close(fd);
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Close - 127.0.0.1 type = squid25\n"));

    // The dump block.
    std::string dump = qxtest::read_file(root_.dump_file());
    std::string block = "# request_protocol will not show up if empty\nrequest_protocol squid25:" + p +
                        " remoteadmin:" + a +
                        "\nremoteadmin_allow 127.0.0.1\nrequest_bind_address 0.0.0.0\n"
                        "request_unauthorized_close_delay 2\nrequest_max_connections 800\n"
                        "request_categorization_threads 16\nrequest_max_idle_time 60\nrequest_listen_ipv6 0\n"
                        "request_thread_stacksize 2097152\nrequest_connection_open_logging 1\n";
    EXPECT_NE(dump.find(block), std::string::npos) << dump;
    EXPECT_NE(dump.find("request_connection_timeout_logging[soap] 1\n"), std::string::npos);

    stop();
    // Read again, because the first copy was taken before the stop and can't hold the shutdown
    // lines.
    log = message();
    size_t stopping = log.find("Connection Manager service stopping...\n");
    size_t stopped = log.find("Connection Manager service stopped successfully.\n");
    // A line that isn't found has the largest possible position, so the order check below would
    // pass with the second line absent. Both are therefore checked for presence first.
    EXPECT_NE(stopping, std::string::npos) << root_.collect();
    EXPECT_NE(stopped, std::string::npos) << root_.collect();
    EXPECT_LT(stopping, stopped);
}

// The same refusals as in the parse test, now seen from outside: the message goes to the error
// log, the start fails and the process ends with a non-zero status.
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
        // Each token gets a fresh root, so a message left in the log by the previous case can't
        // satisfy this one. The remoteadmin token beside it is valid, which leaves the tested
        // token as the cause of the failure.
        qxtest::DaemonRoot root("webdb_download_enabled 0\nremoteadmin_allow 127.0.0.1\nrequest_protocol " +
                                std::string(c.token) + " remoteadmin:" + std::to_string(admin_) + "\n");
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
    const auto since = std::chrono::steady_clock::now();
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    // Held for the 2 s delay: still open 1 s after the connect (measured from before it, so a
    // slow test thread cannot make it look short). The log line may reach the file later than
    // that (logs are flushed once a second), so it is checked afterwards.
    EXPECT_GE(qxtest::seconds_until_closed(fd, since), 1.0);
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Failed (Refused) - 127.0.0.1\n"));
    close(fd);
    stop();
}

TEST_F(RequestDaemon, SilentConnectionTimesOut)
{
    // Lowers the idle limit from its default of 60 to 1. The client then sends nothing, so the
    // server has to be the side that closes.
    start(base() + "request_max_idle_time 1\n");
    ASSERT_TRUE(started()) << root_.collect();
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(qxtest::closed_by_server(fd));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Timeout - 127.0.0.1 type = squid25\n"));
    close(fd);
    stop();
}

TEST_F(RequestDaemon, LineWithoutItsEndFillsTheBufferAndCloses)
{
    // Every front-end is built now: remoteadmin answers a whole line, keeps one without its
    // newline, and a peer that fills the receive buffer without one is closed.
    std::string conf = base();
    // Renames the first listener in place, so the port in squid_ now speaks remoteadmin. The 8 is
    // the length of "squid25:".
    conf.replace(conf.find("squid25:"), 8, "remoteadmin:");
    start(conf);
    ASSERT_TRUE(started()) << root_.collect();
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    std::string line = "300\n";
    ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), (ssize_t)line.size());
    // Reading the answer first makes sure the complete line has been taken, so the filler below
    // starts in an empty buffer.
    EXPECT_EQ(qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000), "OK\n");
    // As many bytes as the remoteadmin receive buffer holds, with no newline among them, so no
    // line can ever be completed.
    std::string fill(16384, 'x');
    // MSG_NOSIGNAL keeps a connection the server has already closed from raising SIGPIPE, which
    // would end the whole test program. How much was sent doesn't matter; the close is what is
    // checked.
    send(fd, fill.data(), fill.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(qxtest::closed_by_server(fd));
    close(fd);
    stop();
}

// The two listeners differ on purpose: squid25 takes the wildcard address for both families, while
// remoteadmin has an IPv4 address in its token. The daemon must still stop cleanly although
// remoteadmin can't be reached on 127.0.0.1.
TEST_F(RequestDaemon, StopsWithRemoteadminOnAnotherAddressAndListensDualStack)
{
    start("webdb_download_enabled 0\nremoteadmin_allow 127.0.0.1\nrequest_listen_ipv6 1\n"
          "request_connection_open_logging 1\nrequest_protocol squid25:" + std::to_string(squid_) +
          " 127.0.0.2:remoteadmin:" + std::to_string(admin_) + "\n");
    ASSERT_TRUE(started()) << root_.collect();
    std::string ss = run_text("ss -ltnH 2>/dev/null");
    // ss prints "*" for a socket that listens on both families. The IPv4 client connecting to it
    // below must still be matched and logged as 127.0.0.1.
    EXPECT_NE(ss.find("*:" + std::to_string(squid_) + " "), std::string::npos) << ss;
    EXPECT_NE(ss.find("127.0.0.2:" + std::to_string(admin_) + " "), std::string::npos) << ss;
    int fd = tcp_connect(squid_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), "QXP Connection Succeed - 127.0.0.1 type = squid25\n"));
    close(fd);
    stop();
    EXPECT_TRUE(qxtest::file_contains(root_.log("message"), "Connection Manager service stopped successfully.\n"));
}

// The default remote-administration port is fixed, so this daemon runs in a network namespace of
// its own: another daemon on the machine (the sample root's, say) must not decide the outcome.
TEST_F(RequestDaemon, RemoteadminIsAlwaysOpened)
{
    // The protocol line names squid25udp alone. The daemon has to add the remoteadmin listener by
    // itself, on its default port 3434.
    root_.write_conf_exact("webdb_download_enabled 0\nremoteadmin_allow 127.0.0.1\nrequest_protocol squid25udp:" +
                           std::to_string(squid_) + "\n" + qxtest::seed_deny_page_conf());
    auto r = qxtest::run_in_netns({}, [this] {
        // The checks inside the namespace are collected in this object and come back as a status,
        // which the test compares with 0 after the call.
        qxtest::ChildChecks checks;
        checks.expect(proc_.start(qxtest::qxd_foreground(root_)), "qxd starts");
        checks.expect(started(), "started\n" + root_.collect());
        checks.expect(qxtest::file_contains(root_.log("message"), "QXP accepting squid25udp connections on port " +
                                                                      std::to_string(squid_) + " type UDP\n"),
                      "squid25udp listener");
        checks.expect(qxtest::file_contains(root_.log("message"), "QXP accepting remoteadmin connections on port 3434"),
                      "remoteadmin on its default port");
        std::string udp = run_text("ss -lunH 2>/dev/null"), tcp = run_text("ss -ltnH 2>/dev/null");
        checks.expect(udp.find("127.0.0.1:" + std::to_string(squid_) + " ") != std::string::npos, udp);
        checks.expect(tcp.find(":3434 ") != std::string::npos, tcp);
        int status = -1;
        checks.expect(proc_.signal(SIGTERM) && proc_.wait_exit(qxtest::kEventWait, &status), "stops");
        checks.expect_eq(qxtest::describe_status(status), std::string("exit 0"), "exit status\n" + root_.collect());
        return checks.status();
    });
    // A machine that can't provide a network namespace skips the test; a namespace that was set up
    // but whose run failed is an error.
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}


// Lines of a log that contain text.
std::vector<std::string> log_lines_with(const std::string &path, const std::string &text)
{
    std::vector<std::string> out;
    std::string all = qxtest::read_file(path);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        // The newline stays part of the line, because callers search for text that ends in one.
        // "a\nb" gives "a\n" and then "b", so a last line still being written doesn't match such a
        // text.
        std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        if (line.find(text) != std::string::npos)
            out.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Seconds of a log line's "%Y-%m-%d %H:%M:%S" stamp; -1 when it has none.
long log_line_time(const std::string &line)
{
    // The stamp is converted as if it were UTC, so daylight saving can't shift it. Callers compare
    // two stamps with each other, which makes the real time zone irrelevant.
    struct tm tm {};
    const char *end = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return end ? (long)timegm(&tm) : -1;
}

// A UDP socket bound to address:port, or -1 when that is taken.
int udp_bound(const char *address, int port)
{
    return qxtest::ipv4_socket(SOCK_DGRAM, address, port, true);
}

// A listening TCP socket on 127.0.0.1:port, like a program already serving that port. Not
// inherited by the daemon, so that closing it here frees the port.
int tcp_holder(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the port be taken again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding alone would not be enough: on Linux two sockets that both set SO_REUSEADDR can share
    // a port as long as neither listens. Listening makes the daemon's own bind fail with "Address
    // already in use".
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Still connected: no end of data, reset or bytes waiting right now.
bool still_open(int fd)
{
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    // A timeout of 0 makes this a snapshot that doesn't block. poll reports hang-ups and errors
    // even when they aren't asked for, so a result of 0 means that none of them, and no data, is
    // pending.
    return poll(&p, 1, 0) == 0;
}

// The default port is fixed, so the daemons run in a network namespace of their own, where
// 127.0.0.2 is on loopback too and no other daemon can hold the port.
TEST_F(RequestDaemon, DatagramListenerBindsLoopbackOrTheBindAddress)
{
    // The squid25udp default from the protocol table. The token in the configuration has no port,
    // so the daemon must come to the same number.
    const int port = 3453;
    struct Case {
        const char *bind;  // request_bind_address, or null
        const char *bound;  // where the UDP row listens
    };
    const Case cases[] = {{nullptr, "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bound);
        qxtest::DaemonRoot root;
        root.write_conf_exact(qxtest::seed_deny_page_conf() + "webdb_download_enabled 0\nremoteadmin_allow 127.0.0.1\n" +
                              (c.bind ? "request_bind_address " + std::string(c.bind) + "\n" : std::string()) +
                              "request_connection_open_logging 1\nrequest_protocol squid25udp remoteadmin:" +
                              std::to_string(qxtest::free_tcp_port()) + "\n");
        auto r = qxtest::run_in_netns({}, [&] {
            qxtest::ChildChecks checks;
            qxtest::Process proc;
            checks.expect(proc.start(qxtest::qxd_foreground(root)), "qxd starts");
            checks.expect(qxtest::wait_for_text(root.log("message"), "Configuration Manager started successfully."),
                          "started\n" + root.collect());
            checks.expect(qxtest::file_contains(root.log("message"), "QXP accepting squid25udp connections on port " +
                                                                         std::to_string(port) + " type UDP\n"),
                          "listener line");
            std::string ss = run_text("ss -lunH 2>/dev/null");
            checks.expect(ss.find(std::string(c.bound) + ":" + std::to_string(port) + " ") != std::string::npos, ss);
            // With a bind address the listener has to move, not be added: nothing may remain on
            // 127.0.0.1.
            if (c.bind)
                checks.expect(ss.find("127.0.0.1:" + std::to_string(port) + " ") == std::string::npos, ss);

            // A datagram from an allowed sender is admitted on that address.
            int client = udp_bound("127.0.0.1", 0);
            checks.expect(client >= 0, "client socket");
            struct sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_port = htons((uint16_t)port);
            inet_pton(AF_INET, c.bound, &to.sin_addr);
            const char request[] = "http://a.example/ 127.0.0.1/- - GET\n";
            // The size is reduced by one so that the terminating zero of the literal is not sent.
            checks.expect_eq(sendto(client, request, sizeof(request) - 1, 0, reinterpret_cast<struct sockaddr *>(&to),
                                    sizeof(to)),
                             (ssize_t)sizeof(request) - 1, "datagram sent");
            checks.expect(qxtest::wait_for_text(root.log("message"),
                                                "QXP Connection Succeed - 127.0.0.1 type = squid25udp\n"),
                          "datagram admitted\n" + root.collect());
            close(client);

            int status = -1;
            checks.expect(proc.signal(SIGTERM) && proc.wait_exit(qxtest::kEventWait, &status), "stops");
            checks.expect_eq(qxtest::describe_status(status), std::string("exit 0"), "exit status\n" + root.collect());
            return checks.status();
        });
        if (r.unavailable())
            GTEST_SKIP() << r.message;
        ASSERT_TRUE(r.ran()) << r.message;
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(RequestDaemon, ConnectionLimitRefusesTheRecordBeyondItAndKeepsTheOthers)
{
    // Two listeners take two of the 100 records: clients 1-98 fit, the 99th is one too many.
    start(base() + "request_max_connections 100\n");
    ASSERT_TRUE(started()) << root_.collect();
    std::vector<int> fds;
    for (int i = 0; i < 99; i++) {
        int fd = tcp_connect(squid_);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    const std::string succeed = "QXP Connection Succeed - 127.0.0.1 type = squid25\n";
    const std::string refused = "QXP Connection Failed (Max Connections Reached) - 127.0.0.1\n";
    // Index 98 is the 99th client: 2 listeners and 98 clients already make 100 records.
    EXPECT_TRUE(qxtest::closed_by_server(fds[98]));
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("message"), refused)) << root_.collect();
    // Waits for at least 98 lines and then compares exactly, so one admission too many is caught
    // rather than waited out.
    EXPECT_TRUE(qxtest::wait_until([&] { return log_lines_with(root_.log("message"), succeed).size() >= 98; }));
    EXPECT_EQ(log_lines_with(root_.log("message"), succeed).size(), 98u);
    EXPECT_EQ(log_lines_with(root_.log("message"), refused).size(), 1u);
    for (int i = 0; i < 98; i++) {
        EXPECT_TRUE(still_open(fds[i])) << i;
    }

    // A freed slot is taken by the next client. The refused client's record is closed and logged
    // too, so the slot is free once the second close is logged; a client connecting after the
    // first alone can still meet the limit.
    close(fds[0]);
    close(fds[98]);
    const std::string closed = "QXP Connection Close - 127.0.0.1 type = squid25\n";
    EXPECT_TRUE(qxtest::wait_until([&] { return log_lines_with(root_.log("message"), closed).size() >= 2; }))
        << root_.collect();
    int next = tcp_connect(squid_);
    ASSERT_GE(next, 0);
    // 98 clients from the first round and this one make 99. The refused count must still be 1,
    // which shows that the new client took the freed slot.
    EXPECT_TRUE(qxtest::wait_until([&] { return log_lines_with(root_.log("message"), succeed).size() == 99; }));
    EXPECT_TRUE(still_open(next));
    EXPECT_EQ(log_lines_with(root_.log("message"), refused).size(), 1u);
    close(next);
    for (int i = 1; i < 98; i++)
        close(fds[i]);
    stop();
}

TEST_F(RequestDaemon, BusyPortIsTriedTenTimesThenTheWorkerShutsDown)
{
    int holder = tcp_holder(squid_);
    ASSERT_GE(holder, 0);
    qxtest::DaemonRoot root(base());
    qxtest::RunResult result = qxtest::run_qxd(root, {"-n"}, {"HOSTNAME=qxtest"}, true, 60);
    close(holder);
    EXPECT_TRUE(result.ended);
    EXPECT_NE(result.exit_code(), 0);
    // 98 is EADDRINUSE on Linux. The text ends with its newline, so complete lines are counted.
    std::vector<std::string> lines = log_lines_with(
        root.log("error"), "Failed to bind to port " + std::to_string(squid_) + " for protocol squid25: 98 Address already in use\n");
    ASSERT_EQ(lines.size(), 10u) << root.collect();
    // One attempt a second: the stamps never go back and the ten span several seconds.
    for (size_t i = 1; i < lines.size(); i++) {
        // Stamps have a resolution of one second, so two neighbours may be equal.
        EXPECT_LE(log_line_time(lines[i - 1]), log_line_time(lines[i])) << lines[i];
    }
    // Ten attempts a second apart leave nine gaps, about 9 seconds. Asking for 5 leaves room for
    // timing, and still fails if the attempts come in one burst or the lines carry no stamp, as -1
    // minus -1 is 0.
    EXPECT_GE(log_line_time(lines.back()) - log_line_time(lines.front()), 5) << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("error"), "Connection Manager failed to start.\n")) << root.collect();
    EXPECT_FALSE(qxtest::file_contains(root.log("message"), "Configuration Manager started successfully."));
}

TEST_F(RequestDaemon, BusyPortInDaemonModeIsRetriedByTheWatchdogUntilItIsFree)
{
    int holder = tcp_holder(squid_);
    ASSERT_GE(holder, 0);
    qxtest::DaemonRoot root(base());
    // Declared after root, so it is destroyed first: the processes are gone before the directory
    // tree they use.
    qxtest::QxdDaemon cleanup(root);  // kills whatever still runs in the root at the end
    qxtest::RunResult launcher = qxtest::run_qxd(root, {"-u", "nobody"}, {"HOSTNAME=qxtest"});
    ASSERT_EQ(launcher.exit_code(), 0) << root.collect();
    // The launcher can return before the daemon has written its pid file, so the file is waited
    // for before its number is used.
    ASSERT_TRUE(qxtest::wait_until([&] { return qxtest::read_pid_file(root.pid_file()) > 0; }));
    pid_t watchdog = qxtest::read_pid_file(root.pid_file());
    // The worker is a child of the watchdog. Its pid is kept so that its end, and the start of a
    // different one, can be told apart.
    std::vector<pid_t> first = qxtest::child_pids(watchdog);
    ASSERT_FALSE(first.empty()) << root.collect();
    const std::string failed =
        "Failed to bind to port " + std::to_string(squid_) + " for protocol squid25: 98 Address already in use\n";

    // The first worker gives up after ten attempts and the watchdog starts another.
    ASSERT_TRUE(qxtest::wait_until([&] { return !qxtest::pid_alive(first.front()); })) << root.collect();
    EXPECT_EQ(log_lines_with(root.log("error"), failed).size(), 10u) << root.collect();
    ASSERT_TRUE(qxtest::wait_until(
        [&] {
            std::vector<pid_t> now = qxtest::child_pids(watchdog);
            return !now.empty() && now.front() != first.front();
        }))
        << root.collect();
    EXPECT_TRUE(qxtest::pid_alive(watchdog));

    // Once the port is free the new worker binds it and the daemon comes up.
    close(holder);
    // Reached by whichever worker is running when the port becomes free. The listener was never up
    // before, so this line can't stem from an earlier success.
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "Configuration Manager started successfully."))
        << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("message"), "QXP accepting squid25 connections on port " +
                                                               std::to_string(squid_) + " type TCP\n"));
    int fd = tcp_connect(squid_);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    ASSERT_EQ(kill(watchdog, SIGTERM), 0);
    // The daemon detached from the launcher and is no child of the test, so its end is found by
    // checking the pid and not by waiting for an exit status.
    EXPECT_TRUE(qxtest::wait_until([&] { return !qxtest::pid_alive(watchdog); })) << root.collect();
}

TEST_F(RequestDaemon, SnmpShowsWorkersRecordsAndIdleWorkers)
{
    std::string snmp_dir = root_.snmp_dir();
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    root_.write_conf_exact(base() + qxtest::seed_deny_page_conf());
    ASSERT_TRUE(proc_.start(qxtest::qxd_foreground_snmp(root_, snmp_dir, port)));
    ASSERT_TRUE(started()) << root_.collect();
    ASSERT_TRUE(qxtest::wait_for_text(root_.log("message"), "SNMP: Service Started for agent qxd-snmp."))
        << root_.collect();

    const std::string threads = E3 ".1.1.2.2", count = E3 ".1.1.2.3", idle = E3 ".1.1.1.1.25";
    // Values of the three objects once they read as expected (workers go idle as they start).
    auto reads = [&](const std::string &want_count, const std::string &want_idle) {
        std::string last;
        bool ok = qxtest::wait_until(
            [&] {
                qxtest::SnmpGetResult r = qxtest::snmpget(snmp_dir, port, {threads, count, idle});
                last = r.output;
                return r.exit_code == 0 && qxtest::snmp_value(r.output, threads) == "INTEGER: 16" &&
                       qxtest::snmp_value(r.output, count) == want_count &&
                       qxtest::snmp_value(r.output, idle) == want_idle;
            });
        return ok ? testing::AssertionSuccess() : testing::AssertionFailure() << last;
    };
    // Two listeners, sixteen idle workers.
    EXPECT_TRUE(reads("INTEGER: 2", "INTEGER: 16"));
    std::vector<int> fds;
    for (int i = 0; i < 3; i++) {
        fds.push_back(tcp_connect(squid_));
        ASSERT_GE(fds.back(), 0);
    }
    // Three clients on top of two listeners make 5 records. All 16 workers stay idle, because an
    // open connection that sends nothing occupies none of them.
    EXPECT_TRUE(reads("INTEGER: 5", "INTEGER: 16"));
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(reads("INTEGER: 2", "INTEGER: 16"));
    // The objects sit at exactly these identifiers: nothing below them.
    for (const std::string &oid : {threads, count, idle}) {
        // SNMP scalars usually end in ".0", but these objects are registered without it, so the
        // longer identifier must get a "No Such" answer.
        qxtest::SnmpGetResult zero = qxtest::snmpget(snmp_dir, port, {oid + ".0"});
        EXPECT_NE(zero.output.find("No Such"), std::string::npos) << oid << ".0\n" << zero.output;
    }
    stop();
}

}  // namespace
