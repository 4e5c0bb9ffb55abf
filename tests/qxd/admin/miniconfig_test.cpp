// The first-setup wizard in process: result URLs, the master's answer row, the masters credentials
// may go to, the three steps with the account check, the download, the threads and the exec
// stubbed, a late answer of an older check, and a login while the policy read lock is held and a
// reload waits for the write lock.
#include "miniconfig.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "account_rows.h"
#include "actionlist_actions.h"
#include "configmanager.h"
#include "../policy/policy_rows.h"
#include "process.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "urlstr.h"
#include "userlogin.h"

namespace {

std::string text_of(char *p)
{
    std::string out = p ? p : "<none>";
    free(p);
    return out;
}

std::string base64(const std::string &text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 4, '\0');
    int n = base64_encode(text.c_str(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

TEST(MiniconfigUrl, ParametersInOrderValuesAsTheyAreErrorInBase64)
{
    const std::string long_error(100, 'e');
    struct Case {
        const char *url;
        const char *authcode, *session, *badpassword, *waiting, *success, *error;
        std::string expected;
    };
    const Case cases[] = {
        {"http://s.test/mc.php?authcode=9&x=1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         "http://s.test/mc.php"},
        {"http://s.test/mc.php", "c1", nullptr, nullptr, nullptr, nullptr, nullptr, "http://s.test/mc.php?authcode=c1"},
        {"http://s.test/mc.php?q", nullptr, "S", nullptr, nullptr, nullptr, nullptr, "http://s.test/mc.php?session=S"},
        {"http://s.test/mc.php?q", "c", "S", "1", "1", "1", "E",
         "http://s.test/mc.php?authcode=c&session=S&badpassword=1&waiting=1&success=1&error=" + base64("E")},
        {"http://s.test/mc.php?q", nullptr, nullptr, "1", nullptr, nullptr, nullptr,
         "http://s.test/mc.php?badpassword=1"},
        {"http://s.test/mc.php?q", nullptr, nullptr, nullptr, "1", nullptr, nullptr, "http://s.test/mc.php?waiting=1"},
        {"http://s.test/mc.php?q", "c", nullptr, nullptr, nullptr, "yes", nullptr,
         "http://s.test/mc.php?authcode=c&success=yes"},
        // Values go in as they are, even ones a URL would escape.
        {"http://s.test/a?b", "a b%", "x&y", nullptr, nullptr, nullptr, nullptr,
         "http://s.test/a?authcode=a b%&session=x&y"},
        {"http://s.test/a?b", "c", "S", nullptr, nullptr, nullptr, "invalid session",
         "http://s.test/a?authcode=c&session=S&error=aW52YWxpZCBzZXNzaW9u"},
        {"http://s.test/a?b", nullptr, nullptr, nullptr, nullptr, nullptr, "This session is no longer valid.",
         "http://s.test/a?error=VGhpcyBzZXNzaW9uIGlzIG5vIGxvbmdlciB2YWxpZC4="},
        {"http://s.test/a", "c", nullptr, nullptr, nullptr, nullptr, long_error.c_str(),
         "http://s.test/a?authcode=c&error=" + base64(long_error)},
        {"http://s.test/a", nullptr, nullptr, nullptr, nullptr, nullptr, "", "http://s.test/a?error="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(text_of(miniconfig_build_url(c.url, c.authcode, c.session, c.badpassword, c.waiting, c.success,
                                               c.error)),
                  c.expected);
    }
    // 100 characters: 136 Base64 characters ending in one "=".
    std::string encoded = base64(long_error);
    EXPECT_EQ(encoded.size(), 136u);
    EXPECT_EQ(encoded.back(), '=');
    EXPECT_EQ(miniconfig_build_url(nullptr, "c", nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(MiniconfigCallback, OneRowOfOneFieldZeroOrOne)
{
    struct Case {
        bool variable;
        int before;
        std::string row;
        int rc;
        int after;
    };
    const Case cases[] = {
        {false, 2, "1", 1, 2}, {true, 1, "1", 2, 1},  {true, 0, "0", 2, 0},   {true, 2, "1|x", 3, 2},
        {true, 2, "1|\\N", 3, 2}, {true, 2, "2", 4, 2}, {true, 2, "\\N", 4, 2}, {true, 2, "", 4, 2},
        {true, 2, "10", 4, 2}, {true, 2, "1", 0, 1},  {true, 2, "0", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row + " before " + std::to_string(c.before));
        int answer = c.before;
        EXPECT_EQ(qxtest::feed(miniconfig_check_callback, c.variable ? &answer : nullptr, c.row), c.rc);
        EXPECT_EQ(answer, c.after);
    }
    // A row of no fields at all.
    int answer = 2;
    char *none[1] = {nullptr};
    int lengths[1] = {0};
    EXPECT_EQ(miniconfig_check_callback(&answer, 0, none, lengths), 4);
}

// A master that takes the connection and never answers: the check fails once the download's
// time-out passes, with the transfer's text, instead of leaving the browser to poll forever.
TEST(MiniconfigCheckDownload, MasterThatNeverAnswersFailsAtTheTimeout)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);  // the kernel completes the connection; nobody reads it
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string master = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_NE(miniconfig_check_download_within(master.c_str(), "muser", "Mpass-7", &error, 1, 1), 0);
    // One-second time-outs: far less than the 5 s bound means the time-outs were kept, with
    // room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("Mpass-7"), std::string::npos) << error;
    close(listener);
}

TEST(MiniconfigMserver, OnlyAHostOrAddressWithAnOptionalPort)
{
    struct Case {
        const char *mserver;
        int valid;
    };
    const Case cases[] = {
        {"admin.example.test", 1}, {"127.0.0.1:8080", 1}, {"Admin-1.test:1", 1}, {"[2001:db8::1]:443", 1},
        {"[::1]", 1},              {"h:65535", 1},        {"", 0},               {"evil.test/x?", 0},
        {"a@b", 0},                {" ", 0},              {"h:0", 0},            {"h:65536", 0},
        {"h:", 0},                 {"h:80x", 0},          {"h:123456", 0},       {"[2001:db8::1", 0},
        {"[nothost]:80", 0},       {"h#x", 0},            {"h%2fx", 0},          {"user:pw@h", 0},
        {":80", 0},                {"[]", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mserver);
        EXPECT_EQ(miniconfig_mserver_valid(c.mserver), c.valid);
    }
    EXPECT_EQ(miniconfig_mserver_valid(nullptr), 0);
}

// ---- The steps with every outside call stubbed ----

struct Stubs {
    std::mutex lock;
    std::vector<std::pair<void *(*)(void *), void *>> threads;  // started, not run yet
    int start_fails = 0;                                        // refuse this many starts
    int verify_result = 0;
    std::vector<std::string> verified;                          // "name password classes"
    std::function<int(const std::string &, std::string *)> download;  // by user name
    std::vector<std::string> downloads;                               // "mserver username password"
    std::vector<std::vector<std::string>> replaced;                   // argv of each exec
    std::string missing_script;                                       // a script path not there
};
Stubs *stubs = nullptr;

const miniconfig_calls stub_calls = {
    [](QuorvexPolicy *, const char *name, const char *password, int classes) {
        stubs->verified.push_back(std::string(name) + " " + password + " " + std::to_string(classes));
        return stubs->verify_result;
    },
    [](const char *mserver, const char *username, const char *password, std::string *error) {
        {
            std::lock_guard<std::mutex> hold(stubs->lock);
            stubs->downloads.push_back(std::string(mserver) + " " + username + " " + password);
        }
        return stubs->download ? stubs->download(username, error) : 0;
    },
    [](void *(*proc)(void *), void *arg) {
        std::lock_guard<std::mutex> hold(stubs->lock);
        if (stubs->start_fails > 0) {
            stubs->start_fails--;
            return 1;
        }
        stubs->threads.emplace_back(proc, arg);
        return 0;
    },
    [] {},
    [](char *const argv[]) {
        std::vector<std::string> args;
        for (int i = 0; argv[i]; i++)
            args.push_back(argv[i]);
        std::lock_guard<std::mutex> hold(stubs->lock);
        stubs->replaced.push_back(args);
    },
    [](const char *path) {
        std::lock_guard<std::mutex> hold(stubs->lock);
        return stubs->missing_script == path ? 0 : 1;
    },
};

const std::string R = "http://setup.test/mc.php";
const std::string kInvalidConfig =
    base64("Invalid configuration.  In server name, username, and password are all required.");

class MiniconfigSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        stubs = &stubs_;
        miniconfig_reset();
        miniconfig_set_calls(&stub_calls);
    }
    void TearDown() override
    {
        qxtest::StderrCapture quiet;  // the failed exec lines of switches nobody ran
        run_threads();
        miniconfig_set_calls(nullptr);
        miniconfig_reset();
        stubs = nullptr;
    }
    // Runs the started threads on this thread, in order; the number run.
    size_t run_threads()
    {
        size_t n = 0;
        for (;;) {
            std::pair<void *(*)(void *), void *> t;
            {
                std::lock_guard<std::mutex> hold(stubs_.lock);
                if (stubs_.threads.empty())
                    return n;
                t = stubs_.threads.front();
                stubs_.threads.erase(stubs_.threads.begin());
            }
            t.first(t.second);
            n++;
        }
    }
    size_t started()
    {
        std::lock_guard<std::mutex> hold(stubs_.lock);
        return stubs_.threads.size();
    }
    std::string login(const std::string &user = "admin1", const std::string &password = "pw")
    {
        std::string url = text_of(miniconfig_process_credentials(
            (R + "?xauthcode=X&username=" + user + "&password=" + password).c_str(), "C", 1, nullptr));
        char *session = urlstr_get_cgi(url.c_str(), "session");
        return text_of(session);
    }
    std::string configure(const std::string &query) { return text_of(miniconfig_process_configuration((R + "?xauthcode=X&" + query).c_str(), "C")); }
    std::string poll(const std::string &query) { return text_of(miniconfig_check_waiting((R + "?" + query).c_str(), "C")); }

    Stubs stubs_;
};

TEST_F(MiniconfigSteps, LoginIssuesAnOpaqueTokenOrBadPassword)
{
    qxtest::StderrCapture err;
    std::string url = text_of(miniconfig_process_credentials(
        (R + "?xauthcode=X&username=admin1&password=Other-Pass-2").c_str(), "C1", 3, nullptr));
    ASSERT_EQ(url.rfind(R + "?authcode=C1&session=", 0), 0u) << url;
    const std::string token = url.substr((R + "?authcode=C1&session=").size());
    EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9]{5}[0-9a-f]{32}$"))) << token;
    EXPECT_EQ(stubs_.verified, std::vector<std::string>({"admin1 Other-Pass-2 3"}));
    // Each token is new; the counter goes up.
    std::string second = login();
    EXPECT_NE(second, token);
    EXPECT_EQ(std::stoi(second.substr(0, 5)), std::stoi(token.substr(0, 5)) + 1);

    stubs_.verify_result = 1;
    EXPECT_EQ(text_of(miniconfig_process_credentials((R + "?xauthcode=X&username=admin1&password=wrong").c_str(), "C2",
                                                     1, nullptr)),
              R + "?authcode=C2&badpassword=1");
    struct Missing {
        std::string query;
    };
    const Missing missing[] = {{"username=admin1&password="}, {"username=&password=Other-Pass-2"},
                               {"password=Other-Pass-2"}, {"username=admin1"}};
    for (const Missing &m : missing) {
        SCOPED_TRACE(m.query);
        EXPECT_EQ(miniconfig_process_credentials((R + "?xauthcode=X&" + m.query).c_str(), "C", 1, nullptr), nullptr);
    }
    EXPECT_EQ(stubs_.verified.size(), 3u);
    std::string log = err.text();
    EXPECT_EQ(qxtest::split_lines(log),
              std::vector<std::string>(4, "miniconfig: Couldnt find username and/or password: " + R));
    EXPECT_EQ(log.find("Other-Pass-2"), std::string::npos);
}

TEST_F(MiniconfigSteps, ConfigurationNeedsAnIssuedSessionAndAValidMaster)
{
    const std::string T = login();
    const std::string good = "&username=muser&password=Mpass-7";
    struct Case {
        std::string query;
        std::string session;  // shown in the answer; empty: none
    };
    const Case cases[] = {
        {"session=" + T + "&remotemode=1&mserver=" + good, T},
        {"session=" + T + "&remotemode=1&mserver=evil.test/x?" + good, T},
        {"session=" + T + "&remotemode=1&mserver=a@b" + good, T},
        {"session=" + T + "&remotemode=1&mserver=m.test&username=&password=Mpass-7", T},
        {"session=" + T + "&remotemode=1&mserver=m.test&username=muser", T},
        {"session=" + T + "&remotemode&password=Mpass-7&username=muser", T},
        {"session=00001deadbeef&localmode=1", "00001deadbeef"},
        {"session=00001deadbeef&remotemode=1&mserver=m.test" + good, "00001deadbeef"},
        {"session=" + T.substr(0, 36) + "&localmode=1", T.substr(0, 36)},
        {"session=" + T + "x&localmode=1", T + "x"},
        {"session=&localmode=1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        qxtest::StderrCapture err;
        EXPECT_EQ(configure(c.query), R + "?authcode=C&session=" + c.session + "&error=" + kInvalidConfig);
        std::string log = err.text();
        EXPECT_EQ(log, "miniconfig: invalid config : '" + R + "'\n");
    }
    EXPECT_EQ(started(), 0u);
    EXPECT_TRUE(stubs_.downloads.empty());
}

TEST_F(MiniconfigSteps, RemoteCheckThenWaitingThenOneSwitch)
{
    const std::string T = login();
    EXPECT_EQ(configure("session=" + T + "&remotemode=1&mserver=127.0.0.1:81&username=muser&password=Mpass-7"),
              R + "?authcode=C&session=" + T + "&waiting=1");
    ASSERT_EQ(started(), 1u);
    // While the check runs: the ordinary answer; a second configuration of the session is refused.
    EXPECT_EQ(poll("authcode=1&session=" + T + "&waiting=1"), "<none>");
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(configure("session=" + T + "&remotemode=1&mserver=127.0.0.1:81&username=muser&password=Mpass-7"),
                  "<none>");
        EXPECT_EQ(err.text(), "miniconfig_start_check_values: duplicate session (" + T.substr(0, 5) +
                                  "***).  Can't do it.\n");
    }
    EXPECT_EQ(started(), 1u);
    EXPECT_EQ(run_threads(), 1u);
    EXPECT_EQ(stubs_.downloads, std::vector<std::string>({"127.0.0.1:81 muser Mpass-7"}));
    // The result: success and one switch, however often the page is polled.
    EXPECT_EQ(poll("authcode=1&session=" + T + "&waiting=1"), R + "?authcode=C&session=" + T + "&success=1");
    EXPECT_EQ(poll("authcode=1&session=" + T + "&waiting=1"), R + "?authcode=C&session=" + T + "&success=1");
    ASSERT_EQ(started(), 1u);
    qxtest::StderrCapture err;
    run_threads();
    const std::vector<std::vector<std::string>> argv = {
        {MINICONFIG_SHELL, MINICONFIG_REMOTE_SCRIPT, "127.0.0.1:81", "muser", "Mpass-7", "1"}};
    EXPECT_EQ(stubs_.replaced, argv);
    EXPECT_EQ(err.text(),
              "miniconfig_doit_remote_worker: now switching to remote mode (mserver 127.0.0.1:81, username muser)\n"
              "miniconfig_doit_remote_worker: error running remote script\n");
}

TEST_F(MiniconfigSteps, WaitingPageSessionsAndErrors)
{
    const std::string T = login();
    EXPECT_EQ(poll("authcode=1&session=&waiting=1"), R + "?authcode=C&error=" + base64("invalid session"));
    EXPECT_EQ(poll("authcode=1&waiting=1"), R + "?authcode=C&error=" + base64("invalid session"));
    const std::string old = R + "?authcode=C&session=" + T + "&error=" + base64("This session is no longer valid.");
    EXPECT_EQ(poll("authcode=1&session=" + T + "&waiting=1"), old);

    stubs_.download = [](const std::string &, std::string *error) {
        *error = "username/password not valid";
        return 1;
    };
    configure("session=" + T + "&remotemode=1&mserver=m.test&username=muser&password=Mpass-7");
    {
        qxtest::StderrCapture err;
        run_threads();
        EXPECT_EQ(err.text(), "miniconfig_check_worker: username/password not valid (username muser, mserver m.test)\n");
    }
    EXPECT_EQ(poll("authcode=1&session=" + T + "&waiting=1"),
              R + "?authcode=C&session=" + T + "&error=dXNlcm5hbWUvcGFzc3dvcmQgbm90IHZhbGlk");
    // A newer login's check makes the old session's page invalid.
    const std::string T2 = login();
    configure("session=" + T2 + "&remotemode=1&mserver=m.test&username=muser&password=Mpass-7");
    EXPECT_EQ(poll("authcode=1&session=" + T + "&waiting=1"), old);
    EXPECT_EQ(started(), 1u);
}

TEST_F(MiniconfigSteps, StandaloneSwitchOncePerSession)
{
    const std::string T = login();
    EXPECT_EQ(configure("session=" + T + "&localmode=1"), R + "?authcode=C&session=" + T + "&success=1");
    EXPECT_EQ(configure("session=" + T + "&localmode=1"), R + "?authcode=C&session=" + T + "&success=1");
    ASSERT_EQ(started(), 1u);
    qxtest::StderrCapture err;
    run_threads();
    EXPECT_EQ(stubs_.replaced, std::vector<std::vector<std::string>>({{MINICONFIG_SHELL, MINICONFIG_LOCAL_SCRIPT}}));
    EXPECT_EQ(err.text(), "miniconfig_doit_local_worker: now switching to standalone mode\n"
                          "miniconfig_doit_local_worker: error running standalone script\n");
}

// A switch whose script is not there is refused with an error answer before any switch starts,
// with the error line of a failed switch; once the script is there the same session switches. A
// script gone between the answer and the switch is not run.
TEST_F(MiniconfigSteps, SwitchWithoutItsScriptIsAnErrorAndStartsNothing)
{
    struct Case {
        const char *name;
        const char *script;
        bool remote;
        const char *line;
        const char *error;
    };
    const Case cases[] = {
        {"standalone", MINICONFIG_LOCAL_SCRIPT, false, "miniconfig_doit_local_worker: error running standalone script\n",
         "error running standalone script"},
        {"remote", MINICONFIG_REMOTE_SCRIPT, true, "miniconfig_doit_remote_worker: error running remote script\n",
         "error running remote script"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        miniconfig_reset();
        stubs_.replaced.clear();
        stubs_.missing_script = c.script;
        const std::string T = login();
        auto ask = [&] {
            if (!c.remote)
                return configure("session=" + T + "&localmode=1");
            return poll("authcode=1&session=" + T + "&waiting=1");
        };
        if (c.remote) {
            configure("session=" + T + "&remotemode=1&mserver=m.test&username=muser&password=Mpass-7");
            ASSERT_EQ(run_threads(), 1u);
        }
        {
            qxtest::StderrCapture err;
            EXPECT_EQ(ask(), R + "?authcode=C&session=" + T + "&error=" + base64(c.error));
            EXPECT_EQ(err.text(), c.line);
        }
        EXPECT_EQ(started(), 0u);
        stubs_.missing_script.clear();
        EXPECT_EQ(ask(), R + "?authcode=C&session=" + T + "&success=1");
        ASSERT_EQ(started(), 1u);
        stubs_.missing_script = c.script;
        qxtest::StderrCapture err;
        run_threads();
        EXPECT_TRUE(stubs_.replaced.empty());
        EXPECT_NE(err.text().find(c.line), std::string::npos) << err.text();
        stubs_.missing_script.clear();
    }
}

TEST_F(MiniconfigSteps, ThreadsThatCannotStartLeaveNoCheck)
{
    const std::string T = login();
    stubs_.start_fails = 1;
    qxtest::StderrCapture err;
    EXPECT_EQ(configure("session=" + T + "&remotemode=1&mserver=m.test&username=muser&password=Mpass-7"), "<none>");
    EXPECT_EQ(err.text(), "miniconfig_start_check_values: can't create thread\n");
    // Nothing is current: the page says so, and the same session may start its check now.
    EXPECT_EQ(poll("authcode=1&session=" + T + "&waiting=1"),
              R + "?authcode=C&session=" + T + "&error=" + base64("This session is no longer valid."));
    EXPECT_EQ(configure("session=" + T + "&remotemode=1&mserver=m.test&username=muser&password=Mpass-7"),
              R + "?authcode=C&session=" + T + "&waiting=1");
}

// The older check's download answers after the newer check stored its result.
TEST_F(MiniconfigSteps, ThreadOlderCheckAnsweringLastIsDropped)
{
    std::mutex gate_lock;
    std::condition_variable gate;
    bool entered = false, released = false;
    stubs_.download = [&](const std::string &user, std::string *error) {
        if (user == "older") {
            std::unique_lock<std::mutex> hold(gate_lock);
            entered = true;
            gate.notify_all();
            gate.wait(hold, [&] { return released; });
            *error = "older failed";  // too late
            return 1;
        }
        return 0;
    };
    const std::string A = login();
    const std::string B = login();
    configure("session=" + A + "&remotemode=1&mserver=m.test&username=older&password=p");
    ASSERT_EQ(started(), 1u);
    std::pair<void *(*)(void *), void *> older = stubs_.threads.front();
    stubs_.threads.clear();
    std::thread running(older.first, older.second);
    {
        std::unique_lock<std::mutex> hold(gate_lock);
        gate.wait(hold, [&] { return entered; });
    }
    configure("session=" + B + "&remotemode=1&mserver=m.test&username=newer&password=p");
    {
        qxtest::StderrCapture quiet;
        EXPECT_EQ(run_threads(), 1u);
    }
    {
        std::lock_guard<std::mutex> hold(gate_lock);
        released = true;
    }
    gate.notify_all();
    running.join();
    EXPECT_EQ(poll("authcode=1&session=" + B + "&waiting=1"), R + "?authcode=C&session=" + B + "&success=1");
    EXPECT_EQ(poll("authcode=1&session=" + A + "&waiting=1"),
              R + "?authcode=C&session=" + A + "&error=" + base64("This session is no longer valid."));
    EXPECT_EQ(started(), 1u);  // the newer check's switch
}

size_t thread_count()
{
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

// The daemon's own detached threads, started with the handshake: the check stores its result and
// the switch runs once the page has seen it.
TEST_F(MiniconfigSteps, ThreadDetachedCheckAndSwitch)
{
    static miniconfig_calls calls;
    calls = *miniconfig_default_calls();
    calls.verify_account = stub_calls.verify_account;
    calls.check_download = stub_calls.check_download;
    calls.switch_pause = stub_calls.switch_pause;
    calls.replace_process = stub_calls.replace_process;
    calls.script_ready = stub_calls.script_ready;
    miniconfig_set_calls(&calls);
    // A sanitizer starts its own helper thread with the process's first thread: start one first,
    // so only the wizard's threads are counted.
    std::thread([] {}).join();
    const size_t threads_before = thread_count();
    const std::string T = login();
    EXPECT_EQ(configure("session=" + T + "&remotemode=1&mserver=m.test&username=muser&password=Mpass-7"),
              R + "?authcode=C&session=" + T + "&waiting=1");
    const std::string success = R + "?authcode=C&session=" + T + "&success=1";
    qxtest::StderrCapture quiet;  // the switch's lines
    std::string reply;
    EXPECT_TRUE(qxtest::wait_until([&] { return (reply = poll("authcode=1&session=" + T + "&waiting=1")) != "<none>"; }));
    EXPECT_EQ(reply, success);
    EXPECT_TRUE(qxtest::wait_until([&] {
        std::lock_guard<std::mutex> hold(stubs_.lock);
        return !stubs_.replaced.empty();
    }));
    // Both threads end on their own; none may still write when the next test begins.
    EXPECT_TRUE(qxtest::wait_until([&] { return thread_count() <= threads_before; }));
    std::lock_guard<std::mutex> hold(stubs_.lock);
    EXPECT_EQ(stubs_.downloads, std::vector<std::string>({"m.test muser Mpass-7"}));
    EXPECT_EQ(stubs_.replaced.size(), 1u);
}

// ---- The login under the policy read lock ----

// A policy with admin1 (ADMIN) and op1 (SysOp), both with the other password.
class Accounts : public qxtest::PolicyObject {
public:
    Accounts()
    {
        policy.userlogin_userid_tree = new userlogin_id_map();
        policy.userlogin_username_tree = new userlogin_name_map();
        load.defaults = &defaults;
        for (const std::string &row : {"4|admin1|" + qxtest::kAccountHash6 + "|ADMIN",
                                       "5|op1|" + qxtest::kAccountHash6 + "|SysOp"})
            qxtest::feed(userlogin_load_callback, &load, row);
    }
    ~Accounts() { userlogin_terminate(&policy); }
    userlogin_defaults defaults{0, 0, nullptr, 1};
    userlogin_load_data load{0, 0, 0, 0, 0, nullptr, &policy};
};

// The state of a thread of this process ('R', 'S', ...), from /proc.
char thread_state(pid_t tid)
{
    std::string stat = qxtest::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(MiniconfigCredentialsThread, HeldReadLockAndWaitingReloadDoNotStopTheLogin)
{
    Accounts accounts;
    Accounts next;
    QuorvexPolicy *before = configmanager_set(&accounts.policy);
    QuorvexPolicy *held = configmanager_policy_readlock();
    ASSERT_EQ(held, &accounts.policy);
    std::atomic<pid_t> reload_tid{0};
    std::atomic<bool> reloaded{false};
    std::thread reload([&] {
        reload_tid = static_cast<pid_t>(syscall(SYS_gettid));
        configmanager_set(&next.policy);
        reloaded = true;
    });
    // The reload sleeps once it waits for the write lock behind this thread's read hold.
    EXPECT_TRUE(qxtest::wait_until([&] { return reload_tid != 0 && thread_state(reload_tid) == 'S'; }, 10));
    EXPECT_FALSE(reloaded);
    struct Case {
        const char *query;
        int classes;
        const char *shape;
    };
    const Case cases[] = {
        {"username=admin1&password=Other-Pass-2", 1, "^http://setup\\.test/mc\\.php\\?authcode=C&session=[0-9]{5}[0-9a-f]{32}$"},
        {"username=admin1&password=wrong", 1, "^http://setup\\.test/mc\\.php\\?authcode=C&badpassword=1$"},
        {"username=op1&password=Other-Pass-2", 1, "^http://setup\\.test/mc\\.php\\?authcode=C&badpassword=1$"},
        {"username=op1&password=Other-Pass-2", 3, "^http://setup\\.test/mc\\.php\\?authcode=C&session=[0-9]{5}[0-9a-f]{32}$"},
    };
    // A login stuck behind the reload can never be freed: the program is ended with a message.
    std::mutex done_lock;
    std::condition_variable done_cond;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(done_lock);
        if (!done_cond.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) {
            std::fprintf(stderr, "the login under the held read lock did not return within 10 s\n");
            _exit(3);
        }
    });
    std::vector<std::string> answers;
    {
        // The step runs on the thread that holds the read lock, as inside a decision.
        qxtest::StderrCapture quiet;  // the refusals' lines
        for (const Case &c : cases)
            answers.push_back(text_of(miniconfig_process_credentials(
                ("http://setup.test/mc.php?xauthcode=X&" + std::string(c.query)).c_str(), "C", c.classes, held)));
    }
    {
        std::lock_guard<std::mutex> hold(done_lock);
        done = true;
    }
    done_cond.notify_all();
    watchdog.join();
    for (size_t i = 0; i < answers.size(); i++)
        EXPECT_TRUE(std::regex_match(answers[i], std::regex(cases[i].shape))) << cases[i].query << " -> " << answers[i];
    EXPECT_FALSE(reloaded);
    configmanager_policy_readunlock(held);
    reload.join();
    EXPECT_TRUE(reloaded);
    configmanager_set(before);
    miniconfig_reset();
}

}  // namespace
