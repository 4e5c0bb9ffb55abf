// The cache helper's periodic writes in the real daemon when the wall clock steps back
// (libfaketime; the monotonic clock stays real).
#include <gtest/gtest.h>

#include <string>

#include "faketime.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

const char DUMPED[] = "Cache successfully dumped to ../var/lib/qxd/memcache.dat";

// A line of the message log or its rotated files stamped with the given hour that says text.
bool logged_at_hour(const qxtest::DaemonRoot &root, const std::string &hour, const std::string &text)
{
    for (const char *suffix : {"", ".0", ".1", ".2", ".3", ".4"}) {
        for (const std::string &line : qxtest::split_lines(qxtest::read_file(root.log("message") + suffix))) {
            if (line.rfind("2030-01-01 " + hour + ":", 0) == 0 && line.find(text) != std::string::npos)
                return true;
        }
    }
    return false;
}

}  // namespace

TEST(CachehelperDaemon, PeriodicWritesGoOnAfterTheClockStepsBack)
{
    std::string lib;
    QX_FAKETIME_OR_SKIP(lib);
    qxtest::DaemonRoot root("cache_dump_interval 5\n");
    std::string stamp = root.file("faketime");
    qxtest::faketime_set(stamp, "@2030-01-01 12:00:00");
    qxtest::QxdDaemon daemon(root);
    ASSERT_TRUE(daemon.start({"-u", "nobody"}, qxtest::faketime_env(lib, stamp))) << daemon.error();
    ASSERT_TRUE(qxtest::wait_until([&] { return logged_at_hour(root, "12", DUMPED); })) << root.collect();

    // An hour back: the next periodic write comes an interval later, not an hour later.
    qxtest::faketime_set(stamp, "@2030-01-01 11:00:00");
    EXPECT_TRUE(qxtest::wait_until([&] { return logged_at_hour(root, "11", DUMPED); })) << root.collect();
}
