// Capture of what the code under test writes to standard output (stdio and descriptor 1).
#pragma once

#include <string>

namespace qxtest {

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Ends the capture on the first call and returns everything written meanwhile.
    std::string text();

private:
    int saved_fd_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

}  // namespace qxtest
