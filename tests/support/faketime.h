// libfaketime for a program under test: the fake wall clock (and, when asked, the monotonic
// clock) is read from a stamp file on every clock call, so a test steps the program's time by
// replacing the file.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

// The installed libfaketime; "" when there is none.
std::string find_libfaketime();

// Sets lib (a std::string declared by the caller) to the installed libfaketime, or skips the
// test where it cannot be preloaded: not installed, or a ThreadSanitizer build.
#if defined(__SANITIZE_THREAD__)
#define QX_FAKETIME_OR_SKIP(lib) GTEST_SKIP() << "libfaketime cannot be preloaded into a ThreadSanitizer build"
#else
#define QX_FAKETIME_OR_SKIP(lib)                          \
    do {                                                  \
        (lib) = qxtest::find_libfaketime();               \
        if ((lib).empty()) {                              \
            GTEST_SKIP() << "libfaketime not installed";  \
        }                                                 \
    } while (0)
#endif

// Environment entries that preload lib with its time read from stamp_file. The monotonic clock
// stays real unless fake_monotonic is set. The sanitizer runtime's link-order check is relaxed,
// since it must otherwise come first in the library list.
std::vector<std::string> faketime_env(const std::string &lib, const std::string &stamp_file,
                                      bool fake_monotonic = false);

// Writes the stamp file in one step: libfaketime rereads it on every clock call, and a
// half-written file would read as a different time. spec is "@YYYY-MM-DD hh:mm:ss" or "+Ns".
void faketime_set(const std::string &stamp_file, const std::string &spec);

}  // namespace qxtest
