// The first-setup wizard in the real qxd behind the action list's "mini_config" entry: logins,
// configurations refused before the master is asked, the master's answers and failures, old
// sessions, secrets kept out of every file, and (in a private mount namespace with stub scripts
// over /usr/local) the remote and standalone switches that replace the daemon.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_rows.h"
#include "fake_admin.h"
#include "netns.h"
#include "policy_fixture.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "urlstr.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

const std::string R = "http://setup.test/mc.php";
const std::string kCode = "authcode=[0-9]{10}Qv7";
const std::string kInvalidConfig =
    "SW52YWxpZCBjb25maWd1cmF0aW9uLiAgSW4gc2VydmVyIG5hbWUsIHVzZXJuYW1lLCBhbmQgcGFzc3dvcmQgYXJlIGFsbCByZXF1aXJlZC4=";

std::string re_quote(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)");
}

std::string base64(const std::string &text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 4, '\0');
    int n = base64_encode(text.c_str(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string unbase64(const std::string &text)
{
    std::string out(text.size() + 4, '\0');
    int n = base64_decode(text.c_str(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Fixture W: fixture F with admin1 (ADMIN) and op1 (SysOp), both with the other password, and the
// wizard's action-list line.
std::unique_ptr<PolicyFixture> wizard_fixture()
{
    PolicyFixtureOptions options;
    options.extra_rows["userlogin"] = {"4|admin1|" + qxtest::kAccountHash6 + "|ADMIN",
                                       "5|op1|" + qxtest::kAccountHash6 + "|SysOp"};
    options.extra_rows["userlogin_defaults"] = qxtest::kAccountDefaultsRows;
    auto f = std::make_unique<PolicyFixture>(options);
    qxtest::write_file(f->root.file("var/lib/lists/actionlist.dat"), R + " mini_config admin\n");
    return f;
}

// The wizard as a browser behind squid drives it.
class Wizard {
public:
    explicit Wizard(PolicyFixture &f) : f_(f) {}
    std::string ask(const std::string &url) const { return f_.tcp_lines(f_.p30, url + " 10.0.0.1/- - GET\n", 1); }
    // The answer X to the code of a first visit; empty when the visit was not answered so.
    std::string answer() const
    {
        std::smatch m;
        std::string reply = ask(R);
        if (!std::regex_match(reply, m, std::regex("^" + re_quote(R) + "\\?authcode=([0-9]{10})Qv7\n$")))
            return "";
        return "Xa" + m[1].str() + "k4";
    }
    // A login of admin1; the session token, or empty.
    std::string login(const std::string &x) const
    {
        std::smatch m;
        std::string reply = ask(R + "?xauthcode=" + x + "&username=admin1&password=" + qxtest::kAccountOtherPassword);
        if (!std::regex_match(reply, m, std::regex("^" + re_quote(R) + "\\?" + kCode + "&session=([0-9]{5}[0-9a-f]{32})\n$")))
            return "";
        return m[1].str();
    }
    std::string remote(const std::string &x, const std::string &session, const std::string &mserver) const
    {
        return ask(R + "?xauthcode=" + x + "&session=" + session + "&remotemode=1&mserver=" + mserver +
                   "&username=muser&password=Mpass-7");
    }
    std::string poll(const std::string &session) const { return ask(R + "?authcode=1&session=" + session + "&waiting=1"); }
    // Polls until the page is no longer the ordinary answer; that answer.
    std::string poll_until_done(const std::string &session) const
    {
        const std::string echo = R + "?authcode=1&session=" + session + "&waiting=1\n";
        std::string reply;
        qxtest::wait_until([&] { return (reply = poll(session)) != echo; });
        return reply;
    }

private:
    PolicyFixture &f_;
};

::testing::AssertionResult matches(const std::string &text, const std::string &pattern)
{
    if (std::regex_match(text, std::regex(pattern)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "'" << text << "' does not match " << pattern;
}

bool matches_text(const std::string &text, const std::string &pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

// Every file under dir with its content.
std::vector<std::pair<std::string, std::string>> files_under(const std::string &dir)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, ec))
        if (entry.is_regular_file())
            out.emplace_back(entry.path().string(), qxtest::read_file(entry.path().string()));
    return out;
}

class MiniconfigDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
    }
};

// Logins, refused configurations, the master's answers and failures, old sessions, and no secret
// in any file of the root afterwards.
TEST_F(MiniconfigDaemon, LoginsChecksAndSessionsKeepTheirSecrets)
{
    auto f = wizard_fixture();
    ASSERT_TRUE(f->start());
    Wizard w(*f);
    qxtest::FakeAdminServer master;
    ASSERT_TRUE(master.start("{}"));
    const std::string m = "127.0.0.1:" + std::to_string(master.port());
    const std::string error_log = f->root.log("error");
    std::vector<std::string> secrets = {qxtest::kAccountOtherPassword, "Mpass-7"};

    // Logins (W1-W3).
    const std::string X = w.answer();
    ASSERT_FALSE(X.empty());
    secrets.push_back(X);
    const std::string T = w.login(X);
    ASSERT_FALSE(T.empty());
    secrets.push_back(T);
    const std::string bad = "^" + re_quote(R) + "\\?" + kCode + "&badpassword=1\n$";
    EXPECT_TRUE(matches(w.ask(R + "?xauthcode=" + X + "&username=admin1&password=wrong"), bad));
    EXPECT_TRUE(matches(w.ask(R + "?xauthcode=" + X + "&username=op1&password=" + qxtest::kAccountOtherPassword), bad));
    const std::string empty = R + "?xauthcode=" + X + "&username=admin1&password=";
    EXPECT_EQ(w.ask(empty), empty + "\n");
    EXPECT_TRUE(qxtest::wait_for_text(error_log, "miniconfig: Couldnt find username and/or password: " + R + "\n"));

    // Configurations refused before the master is asked (W4).
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"session=" + T + "&remotemode=1&mserver=&username=muser&password=Mpass-7", T},
        {"session=" + T + "&remotemode=1&mserver=evil.test/x?&username=muser&password=Mpass-7", T},
        {"session=" + T + "&remotemode=1&mserver=a@b&username=muser&password=Mpass-7", T},
        {"session=00001deadbeef&localmode=1", "00001deadbeef"},
    };
    for (const auto &[query, session] : refused) {
        SCOPED_TRACE(query);
        EXPECT_TRUE(matches(w.ask(R + "?xauthcode=" + X + "&" + query),
                            "^" + re_quote(R) + "\\?" + kCode + "&session=" + session + "&error=" + re_quote(kInvalidConfig) + "\n$"));
    }
    EXPECT_TRUE(qxtest::wait_for_count(error_log, "miniconfig: invalid config : '" + R + "'\n", 4));
    EXPECT_TRUE(master.requests().empty());

    // The master's answers and failures (W7), each after a fresh login.
    const std::string closed = "127.0.0.1:" + std::to_string(qxtest::free_tcp_port());
    struct Case {
        std::string script;
        std::string mserver;
        std::string error;  // empty: the download's own text
    };
    const std::string api = R"({"apis":{"applysettingscheck":)";
    const Case cases[] = {
        {api + R"({"rows":[["0"]]}}})", m, "username/password not valid"},
        {api + R"({"rows":[["1"],["1"]]}}})", m, "Callback returned non-zero return value of 2"},
        {api + R"({"rows":[["1","x"]]}}})", m, "Callback returned non-zero return value of 3"},
        {api + R"({"rows":[["2"]]}}})", m, "Callback returned non-zero return value of 4"},
        {api + R"({"status":500}}})", m, ""},
        {"{}", closed, ""},
    };
    size_t failures = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script + " " + c.mserver);
        master.set_script(c.script);
        const std::string t = w.login(X);
        ASSERT_FALSE(t.empty());
        secrets.push_back(t);
        // The answer page is decided again as a wizard address: a check that has already failed by
        // then (a refused connection can) is answered with its outcome instead of the waiting page.
        const std::string first = w.remote(X, t, c.mserver);
        const bool waiting = matches(first, "^" + re_quote(R) + "\\?" + kCode + "&session=" + t + "&waiting=1\n$");
        std::smatch found;
        std::string reply = waiting ? w.poll_until_done(t) : first;
        ASSERT_TRUE(std::regex_match(reply, found, std::regex("^" + re_quote(R) + "\\?" + kCode + "&session=" + t + "&error=([A-Za-z0-9+/=]+)\n$")))
            << reply;
        const std::string error = unbase64(found[1].str());
        if (!c.error.empty()) {
            EXPECT_EQ(found[1].str(), base64(c.error));
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find("Callback"), std::string::npos) << error;
        }
        failures++;
        EXPECT_TRUE(qxtest::wait_for_count(error_log, "miniconfig_check_worker: ", failures));
        std::string lines = qxtest::read_file(error_log);
        EXPECT_NE(lines.find("miniconfig_check_worker: " + error + " (username muser, mserver " + c.mserver + ")\n"),
                  std::string::npos)
            << lines;
    }
    EXPECT_EQ(master.requests("applysettingscheck").size(), 5u);

    // Old and missing sessions (W8): the duplicate is not started.
    master.set_script(api + R"({"rows":[["0"]],"delay":1}}})");
    const std::string T1 = w.login(X);
    secrets.push_back(T1);
    const std::string waiting = R + "?xauthcode=" + X + "&session=" + T1 + "&remotemode=1&mserver=" + m +
                                "&username=muser&password=Mpass-7";
    EXPECT_TRUE(matches(w.remote(X, T1, m), "^" + re_quote(R) + "\\?" + kCode + "&session=" + T1 + "&waiting=1\n$"));
    EXPECT_EQ(w.remote(X, T1, m), waiting + "\n");
    EXPECT_TRUE(qxtest::wait_for_text(error_log, "miniconfig_start_check_values: duplicate session (" + T1.substr(0, 5) +
                                                     "***).  Can't do it.\n"));
    const std::string T2 = w.login(X);
    secrets.push_back(T2);
    EXPECT_TRUE(matches(w.remote(X, T2, m), "^" + re_quote(R) + "\\?" + kCode + "&session=" + T2 + "&waiting=1\n$"));
    EXPECT_TRUE(matches(w.poll(T1), "^" + re_quote(R) + "\\?" + kCode + "&session=" + T1 +
                                         "&error=VGhpcyBzZXNzaW9uIGlzIG5vIGxvbmdlciB2YWxpZC4=\n$"));
    EXPECT_TRUE(matches(w.ask(R + "?authcode=1&session=&waiting=1"),
                        "^" + re_quote(R) + "\\?" + kCode + "&error=aW52YWxpZCBzZXNzaW9u\n$"));
    // The handler's own error line masks the session as well.
    EXPECT_EQ(w.ask(R + "?xauthcode=Xa0&session=" + T2 + "&localmode=1"),
              R + "?xauthcode=Xa0&session=" + T2 + "&localmode=1\n");
    EXPECT_TRUE(qxtest::wait_for_text(error_log, "(" + R + "?xauthcode=***&session=***&localmode=1)"));
    // Both checks of T1 and T2 end before the files are read.
    EXPECT_TRUE(qxtest::wait_for_count(error_log, "miniconfig_check_worker: ", failures + 2));
    EXPECT_EQ(master.requests("applysettingscheck").size(), 7u);
    for (const auto &req : master.requests("applysettingscheck")) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.path.substr(0, req.path.find('?')), "/webadmin/webdb/download.php");
        EXPECT_NE(req.body.find("username=muser&password=Mpass-7"), std::string::npos) << req.body;
    }

    // No secret in any file of the root (W9): logs, dump, captured output, caches.
    ASSERT_TRUE(f->stop());
    for (const auto &[path, content] : files_under(f->root.path())) {
        for (const std::string &secret : secrets)
            EXPECT_EQ(content.find(secret), std::string::npos) << path << " holds " << secret;
    }
}

// ---- The switches, which end the daemon ----

// The stub scripts record their process id and arguments in logs/switch.txt, their open
// descriptors in logs/fds.txt, and end with 7.
void write_stub_scripts(const std::string &root)
{
    const std::string body = "ls /proc/$$/fd > " + root + "/logs/fds.txt\necho \"$$ $*\" > " + root +
                             "/logs/switch.txt; exit 7\n";
    for (const char *name : {"go_standalone.sh", "go_remote.sh"}) {
        std::string path = std::string("/usr/local/quorvex/bin/") + name;
        qxtest::write_file(path, body);
        chmod(path.c_str(), 0755);
    }
}

const std::vector<std::string> kScriptDirSetup = {
    "mount -t tmpfs -o mode=0755 qxtest-usrlocal /usr/local",
    "mkdir -p /usr/local/quorvex/bin",
};

// Runs a switch in a child with its own mount namespace; skips where none can be made.
void run_switch(const std::function<void(qxtest::ChildChecks &)> &body)
{
    qxtest::ChildResult r = qxtest::run_in_mountns(kScriptDirSetup, [&] {
        qxtest::ChildChecks checks;
        body(checks);
        return checks.status();
    });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0) << r.message;
}

// No descriptor of the daemon reached the script: only the standard three and the one bash
// reads the script from (it moves that one to the top, 255).
void expect_no_leaked_descriptors(qxtest::ChildChecks &checks, const std::string &root)
{
    const std::string listing = qxtest::read_file(root + "/logs/fds.txt");
    checks.expect(!listing.empty(), "the script listed its descriptors");
    for (const std::string &fd : qxtest::split_lines(listing)) {
        int n = atoi(fd.c_str());
        checks.expect(n <= 2 || n >= 255, "descriptor " + fd + " reached the script");
    }
}

// Starts the wizard's daemon and logs admin1 in: the answer to the code in *x and the session in
// *t; false when the daemon did not start.
bool start_and_log_in(PolicyFixture &f, qxtest::ChildChecks &checks, std::string *x, std::string *t)
{
    ::testing::AssertionResult started = f.start();
    checks.expect(static_cast<bool>(started), started.message());
    if (!started)
        return false;
    Wizard w(f);
    *x = w.answer();
    *t = w.login(*x);
    checks.expect(!t->empty(), "logged in");
    return true;
}

// Waits for the daemon's end; its exit code, or -1.
int exit_code(PolicyFixture &f)
{
    int status = -1;
    if (!f.proc.wait_exit(qxtest::kEventWait, &status) || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(MiniconfigDaemon, RemoteSwitchRunsTheScriptInPlaceOfTheDaemon)
{
    run_switch([](qxtest::ChildChecks &checks) {
        qxtest::FakeAdminServer master;
        checks.expect(master.start(R"({"apis":{"applysettingscheck":{"rows":[["1"]],"delay":2}}})"), "master started");
        const std::string m = "127.0.0.1:" + std::to_string(master.port());
        auto f = wizard_fixture();
        write_stub_scripts(f->root.path());
        std::string X, T;
        if (!start_and_log_in(*f, checks, &X, &T))
            return;
        Wizard w(*f);
        checks.expect(matches_text(w.remote(X, T, m), "^" + re_quote(R) + "\\?" + kCode + "&session=" + T + "&waiting=1\n$"),
                      "waiting");
        checks.expect_eq(w.poll(T), R + "?authcode=1&session=" + T + "&waiting=1\n", "poll during the delay");
        std::string reply = w.poll_until_done(T);
        auto answered = std::chrono::steady_clock::now();
        checks.expect(matches_text(reply, "^" + re_quote(R) + "\\?" + kCode + "&session=" + T + "&success=1\n$"), reply);
        std::vector<qxtest::FakeAdminRequest> asked = master.requests("applysettingscheck");
        checks.expect_eq(asked.size(), 1u, "one check");
        if (!asked.empty()) {
            checks.expect_eq(asked[0].method, std::string("POST"), "method");
            checks.expect_eq(asked[0].path.substr(0, asked[0].path.find('?')), std::string("/webadmin/webdb/download.php"), "path");
            checks.expect(asked[0].body.find("username=muser&password=Mpass-7") != std::string::npos, asked[0].body);
        }
        pid_t pid = f->proc.pid();
        checks.expect_eq(exit_code(*f), 7, "the script's exit status");
        auto ended = std::chrono::steady_clock::now();
        checks.expect(ended - answered >= std::chrono::milliseconds(900), "the switch waits a second");
        checks.expect_eq(qxtest::read_file(f->root.file("logs/switch.txt")),
                         std::to_string(pid) + " " + m + " muser Mpass-7 1\n", "switch.txt");
        expect_no_leaked_descriptors(checks, f->root.path());
        checks.expect(qxtest::file_contains(f->root.log("error"),
                                            "miniconfig_doit_remote_worker: now switching to remote mode (mserver " + m +
                                                ", username muser)\n"),
                      qxtest::read_file(f->root.log("error")));
    });
}

TEST_F(MiniconfigDaemon, StandaloneSwitchRunsTheScriptInPlaceOfTheDaemon)
{
    run_switch([](qxtest::ChildChecks &checks) {
        auto f = wizard_fixture();
        write_stub_scripts(f->root.path());
        std::string X, T;
        if (!start_and_log_in(*f, checks, &X, &T))
            return;
        Wizard w(*f);
        checks.expect(matches_text(w.ask(R + "?xauthcode=" + X + "&session=" + T + "&localmode=1"),
                              "^" + re_quote(R) + "\\?" + kCode + "&session=" + T + "&success=1\n$"),
                      "success");
        pid_t pid = f->proc.pid();
        checks.expect_eq(exit_code(*f), 7, "the script's exit status");
        checks.expect_eq(qxtest::read_file(f->root.file("logs/switch.txt")), std::to_string(pid) + " \n", "switch.txt");
        expect_no_leaked_descriptors(checks, f->root.path());
        checks.expect(qxtest::file_contains(f->root.log("error"),
                                            "miniconfig_doit_local_worker: now switching to standalone mode\n"),
                      qxtest::read_file(f->root.log("error")));
    });
}

// With no script where the switch looks for it (an empty /usr/local), the standalone switch is
// answered with an error and the daemon keeps deciding.
TEST_F(MiniconfigDaemon, StandaloneSwitchWithoutItsScriptIsAnErrorAndTheDaemonServesOn)
{
    run_switch([](qxtest::ChildChecks &checks) {
        auto f = wizard_fixture();
        std::string X, T;
        if (!start_and_log_in(*f, checks, &X, &T))
            return;
        Wizard w(*f);
        std::string reply = w.ask(R + "?xauthcode=" + X + "&session=" + T + "&localmode=1");
        checks.expect(matches_text(reply, "^" + re_quote(R) + "\\?" + kCode + "&session=" + T + "&error=" +
                                              re_quote(base64("error running standalone script")) + "\n$"),
                      reply);
        checks.expect(qxtest::wait_for_text(f->root.log("error"),
                                            "miniconfig_doit_local_worker: error running standalone script\n"),
                      qxtest::read_file(f->root.log("error")));
        // Still the same daemon, still answering.
        checks.expect(f->proc.running(), "qxd runs");
        checks.expect_eq(w.ask("http://allowed.test/"), std::string("http://allowed.test/\n"), "a decision");
        checks.expect(static_cast<bool>(f->stop()), "stops");
    });
}

}  // namespace
