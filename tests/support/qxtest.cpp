/*
 * Temporary directories, whole-file helpers, a descriptor count and stream capture for tests,
 * built on POSIX calls and the standard library. A capture points the stream's descriptor at a
 * temporary file, and the first text() call puts the descriptor back and loads that file through
 * read_file. A static initializer also sets a resolver variable in the environment.
 */
#include "qxtest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qxtest {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qxtest.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

RuntimeRoot::RuntimeRoot()
{
    for (const char *d : {"bin", "etc", "var/run", "var/lib/qxd", "var/lib/lists", "logs"})
        std::filesystem::create_directories(file(d));
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // Keeps an unterminated last line: "a\nb" and "a\nb\n" both give {a, b}, while "a\n\n" gives
    // {a, ""}.
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}

int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(d);
    return n - 1;  // the directory stream itself
}

StreamCapture::StreamCapture(int fd, FILE *stream) : fd_(fd), stream_(stream)
{
    char tmpl[] = "/tmp/qxcapture.XXXXXX";
    int tmp = mkstemp(tmpl);
    if (tmp < 0)
        throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    // Text buffered before the capture must reach the old target, not the temporary file.
    fflush(stream_);
    saved_fd_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
}

std::string StreamCapture::text()
{
    if (!done_) {
        // Flushed while the descriptor still leads to the temporary file; after the dup2 this text
        // would miss the capture.
        fflush(stream_);
        dup2(saved_fd_, fd_);
        close(saved_fd_);
        saved_fd_ = -1;
        text_ = read_file(path_);
        unlink(path_.c_str());
        done_ = true;
    }
    return text_;
}

StreamCapture::~StreamCapture()
{
    // Restores the stream if text() was never called; otherwise done_ makes this harmless.
    text();
}

}  // namespace qxtest

namespace {

// The daemon resolves list host names through GNU adns, which reads the system's resolver files
// and then this variable. Every process a test starts inherits it, so no query ever leaves the
// loopback; tests that serve DNS themselves run their server on 127.0.0.1:53 in a namespace.
const bool qxtest_adns_loopback_only = [] {
    // The final 0 keeps a value already set in the environment.
    return setenv("ADNS_RES_CONF_TEXT", "clearnameservers\nnameserver 127.0.0.1\n", 0) == 0;
}();

}  // namespace
