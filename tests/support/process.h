// Starting and stopping a program under test (the daemon or a test harness) from a black-box
// test: a working directory, an explicit environment, output captured to files, signals, waits
// for a text to show up in a file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "qxtest.h"

namespace qxtest {

struct ProcessOptions {
    std::string program;            // a path, or a name looked up in PATH
    std::vector<std::string> args;  // without the program name
    std::string cwd;                // empty: the test's own working directory
    // The child's whole environment as NAME=VALUE entries; with inherit_env the test's own
    // environment comes first and these entries replace or add to it.
    std::vector<std::string> env;
    bool inherit_env = true;
    // Standard output and error go to these files (truncated); empty: /dev/null.
    std::string stdout_path;
    std::string stderr_path;
    // The child leads its own process group, and stopping or destroying the Process signals the
    // whole group: peers that fork handlers (socat fork, shells) leave nothing running behind.
    bool own_group = false;
};

// One child process. The destructor kills and reaps a child that is still running.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // false when the program cannot be found or the fork fails. An exec failure shows as exit
    // status 127.
    bool start(const ProcessOptions &options);
    pid_t pid() const { return pid_; }
    bool running();
    bool signal(int sig);
    // Waits up to seconds for the end; true with the wait status when it ended.
    bool wait_exit(int seconds = kEventWait, int *status = nullptr);
    // SIGTERM, then SIGKILL when it has not ended within seconds. The wait status, or -1 when
    // there was no child.
    int stop(int seconds = kEventWait);
    // Wait status of the ended child (valid once running() is false).
    int status() const { return status_; }

private:
    // Whom stop() and the destructor signal: the child, or its whole group.
    pid_t target() const { return own_group_ ? -pid_ : pid_; }

    pid_t pid_ = -1;
    int status_ = -1;
    bool own_group_ = false;
};

// Polls (every 20 ms) until cond holds or seconds have passed; the result of the last check.
bool wait_until(const std::function<bool()> &cond, int seconds = kEventWait);
// The file exists and contains text.
bool file_contains(const std::string &path, const std::string &text);
// How often text occurs in the file (0 when it does not exist).
size_t count_text(const std::string &path, const std::string &text);
bool wait_for_text(const std::string &path, const std::string &text, int seconds = kEventWait);
bool wait_for_file(const std::string &path, int seconds = kEventWait);
// Waits until text occurs at least n times in the file (a log written behind the replies); true
// when it then occurs exactly n times.
bool wait_for_count(const std::string &path, const std::string &text, size_t n, int seconds = kEventWait);
// Decimal process id read from a pid file; -1 when unreadable.
pid_t read_pid_file(const std::string &path);
// Readable description of a wait status ("exit 0", "signal 9").
std::string describe_status(int status);

}  // namespace qxtest
