// Shared test support: temporary directories laid out as a runtime root, file helpers and
// capture of what the code under test writes to standard error.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qxtest {

// The deadline, in seconds, of a wait for an event that comes at once on an idle machine (a log
// line, a request, a process starting or ending). Far beyond what a busy 2-core machine running
// the tests in parallel under the sanitizers needs, so that only a fault runs it out.
constexpr int kEventWait = 120;

// A temporary directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// A runtime root: bin/, etc/, var/run, var/lib/qxd, var/lib/lists and logs under a temporary
// directory. The daemon runs with bin/ as its working directory, so "../etc" and friends resolve.
class RuntimeRoot : public TempDir {
public:
    RuntimeRoot();
    std::string bin() const { return file("bin"); }
};

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);

// Number of open descriptors of this process (for leak checks).
int open_fd_count();

// Captures what is written to a standard stream (stdio and its descriptor) between
// construction and text().
class StreamCapture {
public:
    StreamCapture(int fd, FILE *stream);
    ~StreamCapture();
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;
    // Ends the capture on the first call and returns everything written meanwhile.
    std::string text();

private:
    int fd_;
    FILE *stream_;
    int saved_fd_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

class StderrCapture : public StreamCapture {
public:
    StderrCapture() : StreamCapture(2, stderr) {}
};

class StdoutCapture : public StreamCapture {
public:
    StdoutCapture() : StreamCapture(1, stdout) {}
};

}  // namespace qxtest
