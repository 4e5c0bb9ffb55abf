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
//
// Only for tests that step the clock: libfaketime rereads the file at every clock call into one
// buffer that all threads share, after first writing its default "+0" there. A thread that
// parses the buffer in between takes the real time, and the next parse of the stamp restarts an
// "@" clock at the stamp, so a program with several threads now and then sees its clock jump to
// the real time and back to the stamp (a step back, which rotates the daemon's logs).
std::vector<std::string> faketime_env(const std::string &lib, const std::string &stamp_file,
                                      bool fake_monotonic = false);

// Environment entries that preload lib with a wall clock that starts at spec
// ("@YYYY-MM-DD hh:mm:ss", read in the program's TZ) when the program starts and then runs at
// real speed; the monotonic clock stays real. The time is given in the environment, which
// libfaketime parses once at start-up and only compares afterwards, so no thread ever sees
// another time base.
std::vector<std::string> faketime_env_at(const std::string &lib, const std::string &spec);

// Writes the stamp file in one step: libfaketime rereads it on every clock call, and a
// half-written file would read as a different time. spec is "@YYYY-MM-DD hh:mm:ss" or "+Ns".
void faketime_set(const std::string &stamp_file, const std::string &spec);

}  // namespace qxtest
