// The client-filter listeners of the real qxd: lines and HTTP-wrapped requests on "thinclient"
// and "kap" with their exact replies (the agents' address lies in an "allow" local network, so
// "thinclient" allows without an account check; "kap" answers get-profile events), incomplete
// and oversized requests, and the start-up settings of the "vantor",
// "kap" and "localnetworkdetection" modules in the dump and the logs.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_daemon_test.h"
#include "fake_admin.h"
#include "module_dump.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "sockets.h"

namespace {

const int kWaitMs = qxtest::kEventWait * 1000;
const std::string kAllow = "ALLOW - - 0\r\n";
const std::string kError = "ERROR - - 0\r\n";
const std::string kA5Path = "/aHR0cDovL2V4YW1wbGUuY29tLyAt";  // "http://example.com/ -"
// "http://getprofile.events.test/1.0/en -"
const std::string kProfilePath = "/aHR0cDovL2dldHByb2ZpbGUuZXZlbnRzLnRlc3QvMS4wL2VuIC0=";
const std::string kNoProfile = "- - - 0\r\n";
const std::string kAllowLocal = "localnetworkdetection_network 127.0.0.0/8 allow\n";

std::string http(const std::string &line)
{
    return "HTTP/1.1 200 Found\r\nContent-Length: " + std::to_string(line.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + line;
}

// The settings block of a module in the dump: up to the next module's header (the vantor block
// starts with a comment line of its own).
std::string dump_block(const std::string &dump, const std::string &name)
{
    return qxtest::module_dump_block(dump, name, "# Module Dump ");
}

class ThinclientDaemon : public qxtest::AdminDaemonTest {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        ASSERT_TRUE(server_.start());
        p1_ = qxtest::free_tcp_port();
        p2_ = qxtest::free_tcp_port();
    }
    std::string d0(const std::string &extra = "") const
    {
        return conf("deny_page_host 127.0.0.1\nremoteadmin_allow 127.0.0.1\nrequest_protocol thinclient:" +
                    std::to_string(p1_) + " kap:" + std::to_string(p2_) +
                    // A port of its own: the default administration port may be taken by another daemon.
                    " remoteadmin:" + std::to_string(qxtest::free_tcp_port()) +
                    "\nvantor_event_domain events.test\nvantor_protocol_check_suffix .pcheck.test\n"
                    "deny_page_http http://deny.test/block\ndeny_page_https https://127.0.0.1:8443\n" + extra);
    }
    bool start_d0(const std::string &extra = "")
    {
        root_.write_conf(d0(extra));
        return start(root_, qxtest::qxd_foreground(root_)) &&
               qxtest::wait_for_text(root_.log("message"), "Connection Manager started successfully.");
    }
    // One connection: sends the bytes, reads until `lines` line feeds came (or the peer closed).
    std::string exchange(int port, const std::string &bytes, size_t lines) const
    {
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return "";
        EXPECT_TRUE(qxtest::send_text(fd, bytes));
        std::string out = qxtest::read_lines(fd, lines, kWaitMs);
        close(fd);
        return out;
    }
    std::string curl(const std::vector<std::string> &args, std::string *err = nullptr) const
    {
        qxtest::Process proc;
        qxtest::ProcessOptions options;
        options.program = "curl";
        options.args = {"-s", "--max-time", "60"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = {"http_proxy=", "HTTP_PROXY=", "no_proxy=", "NO_PROXY=", "all_proxy=", "ALL_PROXY="};
        options.stdout_path = root_.file("curl.out");
        options.stderr_path = root_.file("curl.err");
        int status = -1;
        EXPECT_TRUE(proc.start(options));
        EXPECT_TRUE(proc.wait_exit(qxtest::kEventWait, &status));
        if (err)
            *err = qxtest::read_file(root_.file("curl.err"));
        return qxtest::read_file(root_.file("curl.out"));
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(p1_) + path; }

    qxtest::DaemonRoot root_;
    int p1_ = -1, p2_ = -1;
};

TEST_F(ThinclientDaemon, LinesAndHttpRequestsGetExactReplies)
{
    ASSERT_TRUE(start_d0("vantor_webadmin_url http://$HOST:9090/admin//\n" + kAllowLocal)) << root_.collect();
    struct Case {
        const char *what;
        int port;
        std::string bytes;
        std::string reply;
        size_t lines;
    };
    const std::string profile_get = "GET " + kProfilePath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const Case cases[] = {
        {"A1 thinclient", p1_, "http://example.com/ -\n", kAllow, 1},
        {"A1 kap", p2_, "http://getprofile.events.test/1.0/en -\n", kNoProfile, 1},
        {"A2 four fields", p1_, "a b c d\n", kError, 1},
        {"A2 no token", p1_, "http://example.com/\n", kError, 1},
        {"A2 extended form without token", p1_, "001 - tcp 10.1.2.3 -\n", kError, 1},
        {"A3 versioned, CR LF", p1_, "1.0 http://example.com/ -\r\n", kAllow, 1},
        {"A6 path without slash", p1_, "GET x HTTP/1.0\r\n\r\n", http(kError), 5},
        {"A6 empty path", p1_, "GET / HTTP/1.0\r\n\r\n", http(kError), 5},
        {"A8 POST", p1_, "POST " + kA5Path + " HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", http(kAllow), 5},
        {"A9 two requests in one write", p1_, "http://a.example/ -\nhttp://b.example/ -\n", kAllow, 1},
        {"kap GET", p2_, profile_get, http(kNoProfile), 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange(c.port, c.bytes, c.lines), c.reply) << root_.collect();
    }
    // A9: the second request of the batch got no reply of its own.
    int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", p1_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qxtest::send_text(fd, "http://a.example/ -\nhttp://b.example/ -\n"));
    EXPECT_EQ(qxtest::read_lines(fd, 1, kWaitMs), kAllow);
    ASSERT_TRUE(qxtest::send_text(fd, "http://c.example/ -\n"));
    EXPECT_EQ(qxtest::read_lines(fd, 1, kWaitMs), kAllow);  // the next reply is the third request's
    close(fd);

    // A4 and A5 with curl: the envelope, and two requests on one connection.
    EXPECT_EQ(curl({"-i", url("/YSBiIGMgZA==")}), http(kError));
    std::string err;
    EXPECT_EQ(curl({"-i", "-v", url(kA5Path), url(kA5Path)}, &err), http(kAllow) + http(kAllow));
    EXPECT_NE(err.find("Re-using existing connection"), std::string::npos) << err;

    // B2: the configured URL with the host put in and the trailing slashes gone.
    EXPECT_NE(qxtest::read_file(root_.dump_file()).find("\nvantor_webadmin_url http://127.0.0.1:9090/admin\n"),
              std::string::npos);
}

TEST_F(ThinclientDaemon, IncompleteRequestsWaitAndOversizedOnesAreClosed)
{
    ASSERT_TRUE(start_d0(kAllowLocal)) << root_.collect();
    // A7: a GET without its final empty line is answered once the line arrives.
    int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", p1_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qxtest::send_text(fd, "GET " + kA5Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // A whole request on a second connection is answered meanwhile; the first has nothing.
    EXPECT_EQ(exchange(p1_, "http://example.com/ -\n", 1), kAllow);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ASSERT_TRUE(qxtest::send_text(fd, "\r\n"));
    EXPECT_EQ(qxtest::read_lines(fd, 5, kWaitMs), http(kAllow));
    close(fd);

    // A10: a buffer filled without a line feed ends the connection without a reply.
    fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", p1_);
    ASSERT_GE(fd, 0);
    qxtest::send_text(fd, std::string(16400, 'x'));
    EXPECT_TRUE(qxtest::stream_ends(fd, kWaitMs)) << root_.collect();
    close(fd);
}

TEST_F(ThinclientDaemon, StartupSettingsInTheDumpAndLogs)
{
    ASSERT_TRUE(start_d0("vantor_login beta /betalogin\nvantor_login acme acmelogin\nkap_append domain bogus\n"
                         "kap_auth_redirect_enabled yes\nvantor_firsttimelogin_redirect maybe\n"
                         "localnetworkdetection_network 10.1.0.0/16 kap\n"
                         "localnetworkdetection_network 192.168.0.0/16 ALLOW\n"
                         "localnetworkdetection_network fd00::/8 profilemanager\n"
                         "localnetworkdetection_network 10.2.0.0/16\n"
                         "localnetworkdetection_network 10.3.0.0/16 block\n"
                         "localnetworkdetection_network 10.1.0.0/16 allow\n"))
        << root_.collect();
    ASSERT_TRUE(qxtest::wait_for_file(root_.dump_file()));
    std::string dump = qxtest::read_file(root_.dump_file());
    EXPECT_EQ(dump_block(dump, "vantor"), "# vantor uses the deny_page_host setting for vantor_webadmin_url\n"
                                          "vantor_webadmin_url http://127.0.0.1:8080/webadmin\n"
                                          "vantor_firsttimelogin_redirect 2\nvantor_systemflag_default 0\n"
                                          "vantor_validate_group 1\nvantor_login acme acmelogin\n"
                                          "vantor_login beta betalogin\n")
        << dump;
    EXPECT_EQ(qxtest::module_dump_block(dump, "kap"),
              "kap_append  domain\nkap_auth_redirect_enabled 1\nkap_auth_redirect_clean_windows_username 1\n");
    EXPECT_EQ(qxtest::module_dump_block(dump, "localnetworkdetection"),
              "localnetworkdetection_network 10.1.0.0/16 kap\n"
              "localnetworkdetection_network 192.168.0.0/16 allow\n"
              "localnetworkdetection_network fd00::/8 profilemanager\n");
    const std::string errors = root_.log("error");
    for (const char *line : {"kap_append had invalid option 'bogus'\n",
                             "localnetworkdetection_network setting in configuration did not have values for network "
                             "and mode\n",
                             "localnetworkdetection_network setting for network 10.3.0.0/16 had invalid mode block\n",
                             "localnetworkdetection_network could not allocate memory (item  10.1.0.0/16 allow)\n",
                             "Could not parse vantor_firsttimelogin_redirect modes can be default, allow, kap, "
                             "kapnoprofile\n"})
        EXPECT_EQ(qxtest::count_text(errors, line), 1u) << line << root_.collect();
    EXPECT_TRUE(qxtest::file_contains(root_.log("message"), "Vantor Settings Loading\n"));
    EXPECT_TRUE(qxtest::file_contains(root_.log("message"), "Vantor Settings Loaded\n"));
    std::vector<qxtest::FakeAdminRequest> defaults = server_.requests("vantordefaultsettings");
    ASSERT_FALSE(defaults.empty());
    EXPECT_NE(defaults[0].query.find("brand=default"), std::string::npos) << defaults[0].query;
    EXPECT_FALSE(server_.requests("vantorbrandsettings").empty());
}

TEST_F(ThinclientDaemon, RepeatedBrandLineStopsTheStartup)
{
    root_.write_conf(d0("vantor_login acme a\nvantor_login acme b\n"));
    qxtest::RunResult run = qxtest::run_qxd(root_, {"-n"}, {"HOSTNAME=qxtest"});
    EXPECT_TRUE(run.ended);
    EXPECT_NE(run.exit_code(), 0);
    EXPECT_TRUE(qxtest::file_contains(root_.log("error"), "Error adding vantor_login with name acme, already exists"))
        << root_.collect();
}

}  // namespace
