// The diagnostic logs of the real daemon when the log directory stops being writable: the worker
// runs as nobody (its default user) and keeps no right to override file permissions, so a
// directory without write permission really refuses its renames.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

const char LOADED[] = "Configuration data loaded from file (../etc/qxd.conf) in ";

}  // namespace

TEST(QxlogDaemon, RotationInAnUnwritableDirectoryFailsOnceThenResumes)
{
    // No request log: its writer needs a writable logs/ to start, which this test takes away.
    qxtest::DaemonRoot root("log_message_max_size 100000\nlogger_disabled 1\n");
    // A message log already past its limit: the first line written tries to rotate it. The
    // logs exist, so the worker can open them in a directory it cannot write to.
    std::string filler;
    for (int i = 0; i < 2000; i++)
        filler += "filler line " + std::to_string(i) + " " + std::string(60, '.') + "\n";  // 150 KB
    qxtest::write_file(root.log("message"), filler);
    qxtest::write_file(root.log("error"), "");
    qxtest::write_file(root.log("remoteadmin"), "");
    std::string logs = root.file("logs");
    if (geteuid() == 0) {
        for (const char *kind : {"message", "error", "remoteadmin"})
            ASSERT_EQ(chown(root.log(kind).c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(logs.c_str(), 0555), 0);
    // Whatever happens, the root can be removed afterwards.
    struct Writable {
        std::string dir;
        ~Writable() { chmod(dir.c_str(), 0755); }
    } writable{logs};

    qxtest::QxdDaemon daemon(root);
    ASSERT_TRUE(daemon.start({"-u", "nobody"})) << daemon.error();

    const std::string error = "Could not rotate log file ../logs/qxd_message.log: Permission denied\n";
    ASSERT_TRUE(qxtest::wait_for_text(root.log("error"), error)) << root.collect();
    // More lines and a forced rotation while the directory stays unwritable.
    ASSERT_EQ(kill(daemon.watchdog(), SIGUSR2), 0);
    ASSERT_TRUE(qxtest::wait_until([&] { return count_of(qxtest::read_file(root.log("message")), LOADED) >= 2; }))
        << root.collect();
    ASSERT_EQ(kill(daemon.watchdog(), SIGUSR1), 0);
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "All Log files rotated forcefully.")) << root.collect();
    ASSERT_TRUE(qxtest::wait_for_text(
        root.log("error"), "Could not rotate log file ../logs/qxd_error.log: Permission denied\n", 30))
        << root.collect();
    EXPECT_EQ(count_of(qxtest::read_file(root.log("error")), "Could not rotate log file ../logs/qxd_message.log"), 1u)
        << root.collect();
    EXPECT_FALSE(qxtest::file_contains(root.log("message"), "Rotated log file ../logs/qxd_message.log"));
    EXPECT_FALSE(qxtest::file_exists(root.log("message") + ".0"));
    EXPECT_TRUE(qxtest::file_contains(root.log("message"), "filler line 1999 "));

    // Writable again: the next lines rotate the file by themselves (a try a second at most, so
    // reloads go on making lines until it happens).
    ASSERT_EQ(chmod(logs.c_str(), 0755), 0);
    size_t loads = count_of(qxtest::read_file(root.log("message")), LOADED);
    for (int reload = 0; reload < 5 && !qxtest::file_exists(root.log("message") + ".0"); reload++) {
        ASSERT_EQ(kill(daemon.watchdog(), SIGUSR2), 0);
        loads++;
        ASSERT_TRUE(qxtest::wait_until(
            [&] {
                return qxtest::file_exists(root.log("message") + ".0") ||
                       count_of(qxtest::read_file(root.log("message")), LOADED) >= loads;
            }))
            << root.collect();
    }
    ASSERT_TRUE(qxtest::file_exists(root.log("message") + ".0")) << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("message") + ".0", "filler line 1999 "));
    EXPECT_TRUE(qxtest::wait_for_text(root.log("message"), LOADED)) << root.collect();
    struct stat st {};
    ASSERT_EQ(stat(root.log("message").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 100000);
    EXPECT_EQ(count_of(qxtest::read_file(root.log("error")), "Could not rotate log file ../logs/qxd_message.log"), 1u);
}
