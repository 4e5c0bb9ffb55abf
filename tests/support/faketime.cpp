#include "faketime.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "qxtest.h"

namespace qxtest {

// The synchronized build first: the plain one, called from several of the daemon's threads while
// the time file is read, now and then gives the real time instead of the faked one.
std::string find_libfaketime()
{
    for (const char *name : {"libfaketimeMT.so.1", "libfaketime.so.1"}) {
        for (const char *dir : {"/usr/lib/x86_64-linux-gnu/faketime/", "/usr/lib/aarch64-linux-gnu/faketime/",
                                "/usr/lib/faketime/", "/usr/local/lib/faketime/"}) {
            const std::string p = std::string(dir) + name;
            if (access(p.c_str(), R_OK) == 0)
                return p;
        }
    }
    return "";
}

std::vector<std::string> faketime_env(const std::string &lib, const std::string &stamp_file, bool fake_monotonic)
{
    const char *asan_env = getenv("ASAN_OPTIONS");
    std::string asan = asan_env ? asan_env : "";
    std::vector<std::string> env = {
        "LD_PRELOAD=" + lib, "FAKETIME_NO_CACHE=1", "FAKETIME_TIMESTAMP_FILE=" + stamp_file,
        "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
    if (!fake_monotonic)
        env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    return env;
}

std::vector<std::string> faketime_env_at(const std::string &lib, const std::string &spec)
{
    const char *asan_env = getenv("ASAN_OPTIONS");
    std::string asan = asan_env ? asan_env : "";
    return {"LD_PRELOAD=" + lib, "FAKETIME=" + spec, "FAKETIME_DONT_FAKE_MONOTONIC=1",
            "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
}

void faketime_set(const std::string &stamp_file, const std::string &spec)
{
    write_file(stamp_file + ".new", spec + "\n");
    std::rename((stamp_file + ".new").c_str(), stamp_file.c_str());
}

}  // namespace qxtest
