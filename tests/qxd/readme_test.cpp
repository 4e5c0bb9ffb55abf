// The README's first answer: the commands of its "Ask it" block, run exactly as written against
// a runtime root laid out from runtime/ as the run command lays it out, give the answers the
// README shows.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"
#include "sockets.h"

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

bool port_busy(int port)
{
    int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port, true);
    if (fd < 0)
        return true;
    close(fd);
    return false;
}

TEST(Readme, AskItCommandsGetTheAnswersShownFromTheSampleRoot)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    if (access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat is not installed";
    if (port_busy(kReadmePort))
        GTEST_SKIP() << "port " << kReadmePort << " is taken (is a daemon of the run command running?)";
    const std::vector<ReadmeCommand> commands = readme_commands(qxtest::read_file(QX_SOURCE_DIR "/README.md"));
    ASSERT_EQ(commands.size(), 2u);

    // The run command's root: runtime/ copied over a fresh root (whose logs/ and var/ the
    // unprivileged worker may write); only the SNMP agent gets a free port, so that it never
    // meets another test's.
    qxtest::DaemonRoot root;
    namespace fs = std::filesystem;
    fs::copy(QX_SOURCE_DIR "/runtime", root.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    int snmp_port = qxtest::free_udp_port();
    std::string snmp = qxtest::read_file(root.file("etc/qxd-snmp.conf"));
    size_t agent = snmp.find("udp:127.0.0.1:16161");
    ASSERT_NE(agent, std::string::npos);
    snmp.replace(agent, 19, "udp:127.0.0.1:" + std::to_string(snmp_port));
    qxtest::write_file(root.file("etc/qxd-snmp.conf"), snmp);

    qxtest::ProcessOptions options = qxtest::qxd_foreground(root);
    options.env = {"HOSTNAME=myhost", "SNMPCONFPATH=" + root.file("etc")};
    qxtest::Process proc;
    ASSERT_TRUE(proc.start(options));
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"),
                                      "QXP accepting squid30 connections on port " + std::to_string(kReadmePort)))
        << root.collect();
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "Configuration Manager started successfully."))
        << root.collect();

    qxtest::TempDir out;
    for (const ReadmeCommand &c : commands) {
        SCOPED_TRACE(c.command);
        qxtest::Process shell;
        qxtest::ProcessOptions run;
        run.program = "bash";
        run.args = {"-c", c.command};
        run.stdout_path = out.file("stdout");
        ASSERT_TRUE(shell.start(run));
        int status = -1;
        ASSERT_TRUE(shell.wait_exit(qxtest::kEventWait, &status));
        EXPECT_EQ(qxtest::describe_status(status), "exit 0");
        EXPECT_EQ(qxtest::read_file(out.file("stdout")), c.output) << root.collect();
    }
    EXPECT_EQ(qxtest::describe_status(proc.stop()), "exit 0") << root.collect();
}

}  // namespace
