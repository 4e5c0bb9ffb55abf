// Logins against a pop3 listener through Python's POP3 client.
#include "pop3_client.h"

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "process.h"

namespace qxtest {

// Runs the client to its end before reading its output. A failed start or an exit status other
// than 0 marks the calling test as failed, yet the lines printed so far are still returned.
std::vector<std::string> pop3_logins(int port, const std::vector<std::string> &pairs, const TempDir &scratch, bool stat)
{
    ProcessOptions run;
    run.program = QX_PYTHON3;
    run.args = {fixture_path("pop3_login.py"), "--port", std::to_string(port)};
    if (stat)
        run.args.push_back("--stat");
    // pairs is a flat list of name, password, name, password, handed on in that order.
    run.args.insert(run.args.end(), pairs.begin(), pairs.end());
    // Each run truncates both files, so calls running at once need separate scratch directories.
    run.stdout_path = scratch.file("logins.out");
    run.stderr_path = scratch.file("logins.err");
    Process proc;
    int status = -1;
    EXPECT_TRUE(proc.start(run) && proc.wait_exit(kEventWait, &status));
    EXPECT_EQ(describe_status(status), "exit 0") << read_file(scratch.file("logins.err"));
    return split_lines(read_file(scratch.file("logins.out")));
}

std::string pop3_login(int port, const std::string &name, const std::string &password, const TempDir &scratch)
{
    std::vector<std::string> out = pop3_logins(port, {name, password}, scratch);
    return out.empty() ? "<none>" : out[0];
}

}  // namespace qxtest
