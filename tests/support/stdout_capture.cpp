/*
 * Points descriptor 1 at a temporary file until text() or the destructor puts the saved descriptor
 * back.
 */
#include "stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "qxtest.h"

namespace qxtest {

StdoutCapture::StdoutCapture()
{
    char name[] = "/tmp/qxstdout.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    path_ = name;
    fflush(stdout);
    saved_fd_ = dup(1);
    dup2(fd, 1);
    close(fd);
}

std::string StdoutCapture::text()
{
    if (done_)
        return text_;
    // Flushing must precede dup2, or text still buffered would reach the restored output instead
    // of the file.
    fflush(stdout);
    dup2(saved_fd_, 1);
    close(saved_fd_);
    saved_fd_ = -1;
    text_ = read_file(path_);
    unlink(path_.c_str());
    done_ = true;
    return text_;
}

StdoutCapture::~StdoutCapture()
{
    text();
}

}  // namespace qxtest
