/*
 * Starts a child by fork and exec, follows it to its end and polls files for expected text.
 * status_ stays -1 until running() reaps the child with waitpid; wait_exit() and stop() learn of
 * the end through it. Once status_ is set, signal() refuses to act, because the system may have
 * given the process id to another process. The waits all go through wait_until(), so they check at
 * least once, even with a limit of 0 seconds.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "qxtest.h"

extern char **environ;

namespace qxtest {

namespace {

// The lookup is done here because execve() does not search PATH. An empty result means not found.
std::string find_program(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // An empty entry stands for the current directory, and "<=" keeps one at the end: for "/bin:"
    // the second round starts at 5, the length of the text, and tries "./" and the program.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

std::vector<std::string> build_environment(const ProcessOptions &options)
{
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    // A later entry replaces an earlier one of the same name but keeps its place, so options.env
    // wins over the inherited environment and no name occurs twice.
    auto put = [&](const std::string &entry) {
        std::string name = entry.substr(0, entry.find('='));
        if (!vars.count(name))
            order.push_back(name);
        vars[name] = entry;
    };
    if (options.inherit_env) {
        for (char **e = environ; e && *e; e++)
            put(*e);
    }
    for (const std::string &entry : options.env)
        put(entry);
    std::vector<std::string> out;
    for (const std::string &name : order)
        out.push_back(vars[name]);
    return out;
}

// The result points into texts, which has to stay alive and unchanged until execve(); the closing
// null ends the list, as execve() requires.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (std::string &t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Process::~Process()
{
    if (pid_ > 0 && running()) {
        kill(target(), SIGKILL);
        wait_exit(10);
    }
    // stop() clears own_group_, so this is for a group whose leader ended by itself or was killed
    // just above.
    if (pid_ > 0 && own_group_)
        kill(-pid_, SIGKILL);
}

bool Process::start(const ProcessOptions &options)
{
    std::string path = find_program(options.program);
    if (path.empty())
        return false;
    // Everything the child needs is prepared before the fork: between fork and exec only
    // async-signal-safe calls are allowed in a threaded parent.
    std::vector<std::string> argv_texts{options.program};
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_texts = build_environment(options);
    std::vector<char *> argv = pointers(argv_texts);
    std::vector<char *> envp = pointers(env_texts);
    std::string out = options.stdout_path.empty() ? "/dev/null" : options.stdout_path;
    std::string err = options.stderr_path.empty() ? "/dev/null" : options.stderr_path;
    const char *cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    const bool own_group = options.own_group;

    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The signal mask survives exec, so a SIGTERM blocked in the test would stay blocked in
        // the program and stop() would have to wait for its SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (own_group && setpgid(0, 0) != 0)
            _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0)
            _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (cwd && chdir(cwd) != 0)
            _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        // _exit() leaves out the exit handlers and the output buffers copied from the test, which
        // exit() would run and write a second time.
        _exit(127);
    }
    // Set on both sides, so that a signal sent right after start reaches the group even before
    // the child has run.
    if (own_group)
        setpgid(pid, pid);
    pid_ = pid;
    status_ = -1;
    own_group_ = own_group;
    return true;
}

bool Process::running()
{
    if (pid_ <= 0)
        return false;
    if (status_ != -1)
        return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return false;
    }
    return r == 0;
}

bool Process::signal(int sig)
{
    return pid_ > 0 && status_ == -1 && kill(pid_, sig) == 0;
}

bool Process::wait_exit(int seconds, int *status)
{
    bool ended = wait_until([this] { return !running(); }, seconds);
    if (ended && status)
        *status = status_;
    return ended;
}

int Process::stop(int seconds)
{
    if (pid_ <= 0)
        return -1;
    if (running()) {
        kill(target(), SIGTERM);
        if (!wait_exit(seconds)) {
            kill(target(), SIGKILL);
            wait_exit(10);
        }
    }
    // Whatever the group's leader left running (a forked handler) goes with it.
    if (own_group_) {
        kill(-pid_, SIGKILL);
        // Keeps a second stop() and the destructor from signalling a group id that may have passed
        // to other processes.
        own_group_ = false;
    }
    return status_;
}

bool wait_until(const std::function<bool()> &cond, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        if (cond())
            return true;
        // The last check catches a condition that came true while the check before it was still
        // running.
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool file_contains(const std::string &path, const std::string &text)
{
    return file_exists(path) && read_file(path).find(text) != std::string::npos;
}

size_t count_text(const std::string &path, const std::string &text)
{
    // With an empty text the loop below would find the same position again and again and never
    // end.
    if (text.empty())
        return 0;
    const std::string content = read_file(path);
    size_t n = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa".
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size()))
        n++;
    return n;
}

bool wait_for_text(const std::string &path, const std::string &text, int seconds)
{
    return wait_until([&] { return file_contains(path, text); }, seconds);
}

bool wait_for_file(const std::string &path, int seconds)
{
    return wait_until([&] { return file_exists(path); }, seconds);
}

bool wait_for_count(const std::string &path, const std::string &text, size_t n, int seconds)
{
    // The wait also ends when there are too many, and the second count then rejects them: with n 2
    // and three occurrences the result is false at once, not after the full time.
    return wait_until([&] { return count_text(path, text) >= n; }, seconds) && count_text(path, text) == n;
}

pid_t read_pid_file(const std::string &path)
{
    std::string text = read_file(path);
    if (text.empty())
        return -1;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // Text behind the number is ignored, so "12" and a newline give 12. Zero and negative values
    // are refused because kill() would take them for process groups.
    if (end == text.c_str() || v <= 0)
        return -1;
    return static_cast<pid_t>(v);
}

std::string describe_status(int status)
{
    // -1 is what status_ holds before the child is reaped and no real wait status, so it is sorted
    // out before the macros see it.
    if (status == -1)
        return "not ended";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace qxtest
