// The README's first answer: the commands of its "Ask it" block, run exactly as written against
// a runtime root laid out from runtime/ as the run command lays it out, give the answers the
// README shows, and both requests land in the root's request log.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "reqlog_reader.h"

namespace {

// The squid30 port the README's commands use.
const int kReadmePort = 3428;

struct ReadmeCommand {
    std::string command;
    std::string output;  // the lines shown after it, each with its line end
};

// The "$ " lines of the first indented block after "### Ask it" and the lines shown after each;
// "myhost" in them stands for the host name.
std::vector<ReadmeCommand> readme_commands(const std::string &readme)
{
    std::vector<ReadmeCommand> out;
    size_t at = readme.find("\n### Ask it\n");
    if (at == std::string::npos)
        return out;
    bool in_block = false;
    for (const std::string &line : qxtest::split_lines(readme.substr(at + 1))) {
        if (line.rfind("    ", 0) == 0) {
            in_block = true;
            std::string text = line.substr(4);
            if (text.rfind("$ ", 0) == 0)
                out.push_back({text.substr(2), ""});
            else if (!out.empty())
                out.back().output += text + "\n";
        } else if (in_block) {
            break;
        }
    }
    return out;
}

// The sample root listens on fixed ports, so the daemon and the commands run in a network namespace
// of their own: a daemon of the run command, or another test's, cannot take the ports first.
TEST(Readme, AskItCommandsGetTheAnswersShownFromTheSampleRoot)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    if (access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat is not installed";
    const std::vector<ReadmeCommand> commands = readme_commands(qxtest::read_file(QX_SOURCE_DIR "/README.md"));
    ASSERT_EQ(commands.size(), 3u);

    // The run command's root: runtime/ copied over a fresh root (whose logs/ and var/ the
    // unprivileged worker may write).
    qxtest::DaemonRoot root;
    namespace fs = std::filesystem;
    fs::copy(QX_SOURCE_DIR "/runtime", root.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    qxtest::TempDir out;
    auto r = qxtest::run_in_netns({}, [&] {
        qxtest::ChildChecks checks;
        qxtest::ProcessOptions options = qxtest::qxd_foreground(root);
        options.env = {"HOSTNAME=myhost", "SNMPCONFPATH=" + root.file("etc")};
        qxtest::Process proc;
        checks.expect(proc.start(options), "qxd starts");
        bool up = qxtest::wait_for_text(root.log("message"),
                                        "QXP accepting squid30 connections on port " + std::to_string(kReadmePort)) &&
                  qxtest::wait_for_text(root.log("message"), "Configuration Manager started successfully.");
        checks.expect(up, "started\n" + root.collect());
        for (const ReadmeCommand &c : up ? commands : std::vector<ReadmeCommand>{}) {
            qxtest::Process shell;
            qxtest::ProcessOptions run;
            run.program = "bash";
            run.args = {"-c", c.command};
            run.stdout_path = out.file("stdout");
            int status = -1;
            checks.expect(shell.start(run) && shell.wait_exit(qxtest::kEventWait, &status), c.command + " ran");
            checks.expect_eq(qxtest::describe_status(status), std::string("exit 0"), c.command);
            checks.expect_eq(qxtest::read_file(out.file("stdout")), c.output, c.command + "\n" + root.collect());
        }
        checks.expect_eq(qxtest::describe_status(proc.stop()), std::string("exit 0"), "stop\n" + root.collect());
        return checks.status();
    });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);

    // Every request is in the default request log, with its decision.
    std::vector<std::pair<std::string, int>> logged;
    for (const auto &f : fs::directory_iterator(root.file("logs"))) {
        std::string name = f.path().filename().string();
        if (name.rfind("qxlogger_requests_ext_disk_", 0) != 0 || f.path().extension() != ".log")
            continue;
        qxtest::LogReader reader(f.path().string());
        if (reader.r != nullptr)
            reader.each([&] { logged.emplace_back(reader.text(FIELD_URI), reader.flag(FIELD_DENIED_FLAG)); });
    }
    const std::vector<std::pair<std::string, int>> expected = {
        {"http://www.example.com/", 0}, {"http://192.0.2.7/", 1}, {"/index.html", 1}};
    auto first = std::find(logged.begin(), logged.end(), expected[0]);
    auto second = first != logged.end() ? std::find(first, logged.end(), expected[1]) : logged.end();
    EXPECT_TRUE(second != logged.end() && std::find(second, logged.end(), expected[2]) != logged.end())
        << ::testing::PrintToString(logged) << root.collect();
}

}  // namespace
