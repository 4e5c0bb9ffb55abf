/*
 * Exercises the logger through its public calls and judges it by what can be observed: text on
 * standard error, files on disk, session samples and fields of the log records. The first tests
 * run with no log records at all; the fixture tests build records from configuration lines in a
 * temporary directory and drive a simulated clock. A sent line goes first to a memory buffer and
 * to matching sessions, and reaches its file on a cron pass, an explicit flush, a full buffer or a
 * shutdown, so tests must force one of these before reading a file. Silent mode, forced rotation
 * and syslog are process-wide settings, which is why they are put back after use. The last tests
 * run senders in parallel with rotation, sampling, shutdown and restart.
 */
#include "qxlog.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "process.h"
#include "qxtest.h"
#include "qxtime.h"

// Needs a process with no log records, because each result here is the fallback used when there is
// no log to write to. The valid types run from 1 to 4, so 0 and 5 test both edges, and both are
// dropped without output.
TEST(QxlogBeforeInit, MessagesGoBareToStderrUnlessSilent)
{
    struct Case {
        int type;
        int silent;
        const char *expected;
    } cases[] = {
        {QXLOG_MESSAGE, 0, "hello 1\n"},
        {QXLOG_ERROR, 0, "hello 4\n"},
        {QXLOG_REMOTEADMIN, 0, "hello 2\n"},
        {QXLOG_DEBUG, 0, ""},  // no debug record yet: dropped
        {QXLOG_MESSAGE, 1, ""},
        {QXLOG_ERROR, 1, ""},
        {0, 0, ""},
        {5, 0, ""},
    };
    for (const Case &c : cases) {
        qxlog_silent_mode = c.silent;
        // A new capture for each case keeps the output of one case out of the comparison for the
        // next.
        qxtest::StderrCapture cap;
        qxlog_send(c.type, "hello %d\n", c.type);
        EXPECT_EQ(cap.text(), c.expected) << "type " << c.type << " silent " << c.silent;
    }
    // The setting is global and the last cases leave it changed or tested, so it is put back to 0
    // for the tests that follow.
    qxlog_silent_mode = 0;
}

TEST(QxlogBeforeInit, OutsideTextIsNeverAFormat)
{
    qxtest::StderrCapture cap;
    // The text with percent signs is an argument, not the format. If it were formatted a second
    // time, %s would read an argument that was not passed and %n would write to memory, so the
    // exact echo shows that only one formatting takes place.
    qxlog_send(QXLOG_MESSAGE, "%s\n", "50%s %n done");
    EXPECT_EQ(cap.text(), "50%s %n done\n");
}

TEST(QxlogBeforeInit, LookupsWithoutRecords)
{
    // The name must match in full and in case: a longer name, a name without its prefix, upper
    // case, an empty string and a null pointer all give -1.
    struct Case {
        const char *name;
        int type;
    } cases[] = {
        {"qxd_message", 1}, {"qxd_remoteadmin", 2}, {"qxd_debug", 3}, {"qxd_error", 4},
        {"qxd_messages", -1}, {"message", -1}, {"QXD_MESSAGE", -1}, {"", -1}, {nullptr, -1},
    };
    // The type comes from the name alone, so it is found even though no record exists yet.
    for (const Case &c : cases)
        EXPECT_EQ(qxlog_get_type(c.name), c.type) << (c.name ? c.name : "(null)");
    for (int type = 0; type <= 5; type++)
        EXPECT_EQ(qxlog_get_by_type(type), nullptr);
    EXPECT_EQ(qxlog_debug_enabled(), 0);

    qxtest::StderrCapture cap;
    // The first name maps to type 1 but has no record, which gives -1 and the one line expected
    // below. The unknown name also gives -1, yet prints nothing, and neither do the destroy and
    // sample calls; comparing the whole captured text proves that.
    EXPECT_EQ(qxlog_logsession_create("qxd_message", "s", "", 10, 256), -1);
    EXPECT_EQ(qxlog_logsession_create("nolog", "s", "", 10, 256), -1);
    EXPECT_EQ(qxlog_logsession_destroy("qxd_message", "s"), 1);
    EXPECT_EQ(qxlog_logsession_sample("qxd_message", "s"), nullptr);
    EXPECT_EQ(cap.text(), "qxlog_create_session: unknown log type 1\n");
}

namespace {

// A fixed start for the simulated clock, so time stamps and intervals do not depend on when the
// tests run.
constexpr time_t kStart = 1893499200;

std::vector<std::string> lines_of(const std::string &path)
{
    return qxtest::split_lines(qxtest::read_file(path));
}

size_t count_of(const std::string &path, const std::string &text)
{
    std::string all = qxtest::read_file(path);
    size_t n = 0;
    // The search goes on one character after each match, so overlapping matches count separately:
    // "aa" is found twice in "aaa". The texts looked for in this file do not overlap themselves.
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
        n++;
    return n;
}

// Gives -1 for a file that cannot be examined, so a comparison with 0 proves both that the file
// exists and that it is empty.
off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The logs under a temporary directory, the time service in simulated mode: every pass() is one
// cron pass, so flushing and rotation happen exactly when a test asks.
class QxlogFiles : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs on a clock
    // that was not set up.
    void SetUp() override
    {
        qxlog_silent_mode = 0;
        qxlog_force_rotate = 0;
        ASSERT_EQ(qxtime_sim_initialize(kStart), 0);
    }
    // Runs after a failed test too, so it must cope with records in any state. The logs are shut
    // down while the time service is still running, and the global settings are cleared last
    // because they outlive the fixture object.
    void TearDown() override
    {
        qxlog_silent_mode = 1;  // "Shutdown Completed" of a test without logs goes nowhere
        qxlog_config_terminate(1, nullptr);
        qxtime_terminate();
        qxlog_silent_mode = 0;
        qxlog_force_rotate = 0;
        qxlog_syslog_enabled = 0;
    }
    std::string path(const char *kind) const { return dir_.file(std::string(kind) + ".log"); }
    // Extra lines come first, so they win over the defaults below them.
    int init(const std::vector<std::string> &extra, bool default_files = true)
    {
        // The -1 for a configuration that could not be created is distinct from the 0 and 1 that
        // the tests expect from the initialization itself.
        configuration *conf = config_configuration_create();
        if (!conf)
            return -1;
        std::vector<std::string> lines = extra;
        lines.push_back("program_name qxd");
        lines.push_back("stderr_allowed 1");
        if (default_files) {
            for (const char *kind : {"message", "remoteadmin", "debug", "error"})
                lines.push_back(std::string("log_") + kind + "_filename " + path(kind));
        }
        // Each line is passed as an argument of "%s", so a percent sign in a path or setting is
        // not taken as a format.
        for (const std::string &l : lines)
            config_configuration_add_line(conf, "%s", l.c_str());
        // The leading 1 marks a start-up load, which builds the records. With 0 the call is a
        // reload and leaves them alone, as ReloadsChangeNothing checks.
        int rc = qxlog_config_initialize(1, conf, nullptr, nullptr);
        // The configuration is freed while the logs live on, so names and settings in the records
        // must not point into it.
        config_configuration_free(conf);
        return rc;
    }
    // Moves the simulated clock first and then waits for the cron work to finish, so files can be
    // read as soon as this returns. The assertion leaves only this helper: the test records the
    // failure but carries on with its next line.
    void pass(int seconds = 1)
    {
        qxtime_sim_inctime(seconds);
        ASSERT_EQ(qxtime_cron_wait_idle(10), 0);
    }
    // The dump is returned as allocated text that the caller must free. A null result becomes an
    // empty string, so a comparison fails with a readable difference instead of crashing.
    std::string dump()
    {
        char *text = qxlog_config_dump(nullptr, nullptr);
        std::string out = text ? text : "";
        free(text);
        return out;
    }
    qxtest::TempDir dir_;
};

}  // namespace

TEST_F(QxlogFiles, DefaultsGiveThreeLogsNamedAfterTheProgram)
{
    // The default names are relative, "../logs/...", so the test has to work from the bin
    // directory of a temporary tree for them to resolve inside it.
    qxtest::RuntimeRoot root;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(chdir(root.bin().c_str()), 0);
    // Passing false leaves out the four filename lines, so the names must come from the program
    // name and the log kind.
    int rc = init({}, false);
    std::vector<std::string> present;
    for (const char *name : {"qxd_message.log", "qxd_remoteadmin.log", "qxd_debug.log", "qxd_error.log"}) {
        if (qxtest::file_exists(root.file(std::string("logs/") + name)))
            present.push_back(name);
    }
    std::string text = dump();
    // The working directory is restored before the results are asserted. A fatal assertion between
    // the two chdir calls would leave later tests in a directory that is about to be removed.
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_EQ(rc, 0);
    // The debug log is off by default, so its file is absent although the dump below still shows
    // its name and limits.
    EXPECT_EQ(present, (std::vector<std::string>{"qxd_message.log", "qxd_remoteadmin.log", "qxd_error.log"}));
    EXPECT_EQ(text,
              "log_syslog_enabled 0\nlog_remoteadmin_enabled 1\nlog_remoteadmin_filename ../logs/qxd_remoteadmin.log\n"
              "log_remoteadmin_max_size 1000000\nlog_remoteadmin_history 5\nlog_message_enabled 1\n"
              "log_message_filename ../logs/qxd_message.log\nlog_message_max_size 1000000\nlog_message_history 5\n"
              "log_debug_enabled 0\nlog_debug_filename ../logs/qxd_debug.log\nlog_debug_max_size 1000000\n"
              "log_debug_history 5\n"
              "log_error_enabled 1\nlog_error_filename ../logs/qxd_error.log\nlog_error_max_size 1000000\n"
              "log_error_history 5\n");
    EXPECT_EQ(qxlog_debug_enabled(), 0);
}

TEST_F(QxlogFiles, DumpWithoutRecordsShowsZeroes)
{
    // No init() comes first, so there are no records to describe. The dump still prints each
    // setting, with zeroes and empty names, rather than leaving lines out.
    EXPECT_EQ(dump(),
              "log_syslog_enabled 0\nlog_remoteadmin_enabled 0\nlog_remoteadmin_filename \n"
              "log_remoteadmin_max_size 0\nlog_remoteadmin_history 0\nlog_message_enabled 0\n"
              "log_message_filename \nlog_message_max_size 0\nlog_message_history 0\n"
              "log_debug_enabled 0\nlog_debug_filename \nlog_debug_max_size 0\nlog_debug_history 0\n"
              "log_error_enabled 0\nlog_error_filename \nlog_error_max_size 0\nlog_error_history 0\n");
}

TEST_F(QxlogFiles, SettingsAreReadWithTheirGetters)
{
    // Size suffixes are decimal: 2m becomes 2000000 and 300k becomes 300000. The syslog setting is
    // kept as the number 2 and is not reduced to an on or off value.
    ASSERT_EQ(init({"log_syslog_enabled 2", "log_message_enabled no", "log_debug_enabled yes",
                    "log_remoteadmin_max_size 2m", "log_error_history 7", "log_debug_max_size 300k"}),
              0);
    LOGFILE *message = qxlog_get_by_type(QXLOG_MESSAGE);
    LOGFILE *remoteadmin = qxlog_get_by_type(QXLOG_REMOTEADMIN);
    LOGFILE *debug = qxlog_get_by_type(QXLOG_DEBUG);
    LOGFILE *error = qxlog_get_by_type(QXLOG_ERROR);
    ASSERT_TRUE(message && remoteadmin && debug && error);
    EXPECT_EQ(qxlog_syslog_enabled.load(), 2);
    // A disabled log still has a record, so lookups by type succeed, but its descriptor stays at
    // -1 and no file is created.
    EXPECT_EQ(message->enabled, 0);
    EXPECT_EQ(message->fd, -1);
    EXPECT_FALSE(qxtest::file_exists(path("message")));
    EXPECT_EQ(debug->enabled, 1);
    EXPECT_EQ(qxlog_debug_enabled(), 1);
    EXPECT_EQ(remoteadmin->max_size, 2000000);
    EXPECT_EQ(debug->max_size, 300000);
    EXPECT_EQ(error->history, 7);
    EXPECT_EQ(remoteadmin->history, 5);
    // Cleared here because TearDown resets it only after the shutdown call, which would otherwise
    // still run with syslog on.
    qxlog_syslog_enabled = 0;
}

// Sizes from 100000 to 1000000000 are accepted, both ends included, and values outside are moved
// to the nearer end. For example 99999 is raised to 100000 with a caution, while 100000 itself
// passes without one. A history below zero becomes zero. Fields the setting does not touch show
// the defaults, 1000000 and 5.
TEST_F(QxlogFiles, LimitsAreHeldWithACaution)
{
    struct Case {
        const char *setting;
        long long max_size;
        int history;
        const char *caution;
    } cases[] = {
        {"log_remoteadmin_max_size 5000", 100000, 5, "CAUTION: %s max_size is less than 100000, set to 100000.\n"},
        {"log_remoteadmin_max_size 99999", 100000, 5, "CAUTION: %s max_size is less than 100000, set to 100000.\n"},
        {"log_remoteadmin_max_size 100000", 100000, 5, nullptr},
        {"log_remoteadmin_max_size 1000000000", 1000000000, 5, nullptr},
        {"log_remoteadmin_max_size 2g", 1000000000, 5, "CAUTION: %s max_size is larger than 1g, set to 1g\n"},
        {"log_remoteadmin_history -1", 1000000, 0, "CAUTION: %s history less than zero, set to zero\n"},
        {"log_remoteadmin_history 0", 1000000, 0, nullptr},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(init({c.setting}), 0) << c.setting;
        LOGFILE *log = qxlog_get_by_type(QXLOG_REMOTEADMIN);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->max_size, c.max_size) << c.setting;
        EXPECT_EQ(log->history, c.history) << c.setting;
        // The shutdown writes out what is buffered, so the message file can be read without a
        // pass. The record pointer taken above must not be used after this.
        qxlog_config_terminate(1, nullptr);
        // The remoteadmin log is created after the message log, so its caution is a logged line.
        std::string message = qxtest::read_file(path("message"));
        if (c.caution) {
            char expected[512];
            // The caution texts hold one %s, filled with the path of the log whose setting was
            // corrected.
            snprintf(expected, sizeof(expected), c.caution, path("remoteadmin").c_str());
            EXPECT_NE(message.find(expected), std::string::npos) << c.setting << "\n" << message;
        } else {
            EXPECT_EQ(message.find("CAUTION"), std::string::npos) << c.setting << "\n" << message;
        }
        // Log files are appended to, so without this removal a caution from one case would be
        // found again in the next.
        unlink(path("message").c_str());
    }
}

TEST_F(QxlogFiles, CautionsBeforeTheMessageLogGoToStderrUnlessSilent)
{
    struct Case {
        const char *stderr_allowed;
        bool shown;
    } cases[] = {{"stderr_allowed 1", true}, {"stderr_allowed 0", false}};
    for (const Case &c : cases) {
        qxtest::StderrCapture cap;
        // The stderr_allowed line of the case comes before the default one that init() adds, so it
        // wins. Both faulty settings belong to logs set up before the message log can take a line,
        // so their cautions have nowhere to go but standard error.
        ASSERT_EQ(init({c.stderr_allowed, "log_error_max_size 5000", "log_message_history -2"}), 0);
        // Taken before the shutdown, so only start-up output is judged.
        std::string err = cap.text();
        qxlog_config_terminate(1, nullptr);
        std::string expected_error = "CAUTION: " + path("error") + " max_size is less than 100000, set to 100000.\n";
        std::string expected_message = "CAUTION: " + path("message") + " history less than zero, set to zero\n";
        EXPECT_EQ(err.find(expected_error) != std::string::npos, c.shown) << err;
        EXPECT_EQ(err.find(expected_message) != std::string::npos, c.shown) << err;
        EXPECT_EQ(qxtest::read_file(path("message")).find("CAUTION"), std::string::npos);
    }
}

TEST_F(QxlogFiles, MissingProgramNameFails)
{
    // The configuration is built by hand because init() always adds a program name.
    configuration *conf = config_configuration_create();
    ASSERT_NE(conf, nullptr);
    config_configuration_add_line(conf, "%s", "stderr_allowed 1");
    qxtest::StderrCapture cap;
    EXPECT_EQ(qxlog_config_initialize(1, conf, nullptr, nullptr), 1);
    config_configuration_free(conf);
    EXPECT_EQ(cap.text(),
              "Could not get program name from configuration.  Required for log file name generation.\n");
    // A failed start must leave no record behind, so the logger stays in its state from before
    // initialization.
    EXPECT_EQ(qxlog_get_by_type(QXLOG_MESSAGE), nullptr);
}

// When standard error is allowed, a log that cannot be opened is tolerated: the start returns 0
// and its messages go to standard error. When it is not allowed those messages would be lost, so
// the start returns 1.
TEST_F(QxlogFiles, UnopenableLogFailsOnlyInSilentMode)
{
    struct Case {
        const char *stderr_allowed;
        int rc;
        const char *stderr_expected;
    } cases[] = {
        {"stderr_allowed 1", 0,
         "Could not open log file /nonexistent/dir/m.log\nFailed to open message log file /nonexistent/dir/m.log\n"},
        {"stderr_allowed 0", 1, ""},
    };
    for (const Case &c : cases) {
        // The capture lives until the end of the case, so it also takes in whatever the shutdown
        // prints while the message log has no file.
        qxtest::StderrCapture cap;
        int rc = init({c.stderr_allowed, "log_message_filename /nonexistent/dir/m.log"});
        // The failed log's messages go to standard error bare, the others to their files.
        qxlog_send(QXLOG_MESSAGE, "to the message log\n");
        qxlog_send(QXLOG_ERROR, "to the error log\n");
        // Read before the pass and the shutdown, so it holds just the start-up errors and the bare
        // message. The line for the error log must not show up here, since that log did open.
        std::string err = cap.text();
        EXPECT_EQ(rc, c.rc) << c.stderr_allowed;
        std::string expected = c.stderr_expected;
        if (c.rc == 0)
            expected += "to the message log\n";
        EXPECT_EQ(err, expected) << c.stderr_allowed;
        pass();
        if (c.rc == 0) {
            EXPECT_TRUE(qxtest::file_contains(path("error"), " to the error log\n"));
        }
        qxlog_config_terminate(1, nullptr);
        unlink(path("error").c_str());
    }
}

// Unlike the time before any record exists, a debug record whose file failed to open sends its
// messages to standard error (unless silent).
TEST_F(QxlogFiles, DebugRecordWithoutItsFileSendsDebugLinesToStderrUnlessSilent)
{
    struct Case {
        const char *stderr_allowed;
        const char *expected;
    } cases[] = {
        {"stderr_allowed 1", "debug 50%s line\n"},
        {"stderr_allowed 0", ""},
    };
    for (const Case &c : cases) {
        {
            // Start-up complaints about the bad path are caught in a capture of their own, which
            // ends with this block, so the next capture sees the debug line alone.
            qxtest::StderrCapture init_cap;
            init({c.stderr_allowed, "log_debug_enabled 1", "log_debug_filename /nonexistent/dir/d.log"});
        }
        ASSERT_NE(qxlog_get_by_type(QXLOG_DEBUG), nullptr) << c.stderr_allowed;
        // The debug log counts as enabled even though its file did not open; without that the
        // message would be dropped before reaching standard error.
        EXPECT_EQ(qxlog_debug_enabled(), 1) << c.stderr_allowed;
        qxtest::StderrCapture cap;
        qxlog_send(QXLOG_DEBUG, "debug %s line\n", "50%s");
        EXPECT_EQ(cap.text(), c.expected) << c.stderr_allowed;
        // Silences the shutdown, which has no part in what this test compares.
        qxlog_silent_mode = 1;
        qxlog_config_terminate(1, nullptr);
        qxlog_silent_mode = 0;
    }
}

// A debug message is formatted, and its arguments evaluated, only while the debug log of the
// current records is on; a start-up load or shutdown changes that for the very next message.
TEST_F(QxlogFiles, DebugMessagesFollowTheCurrentDebugRecord)
{
    struct Step {
        const char *setting;  // nullptr: after shutdown, no records
        bool written;
    } steps[] = {
        {"log_debug_enabled 0", false},
        {"log_debug_enabled 1", true},
        {nullptr, false},
        {"log_debug_enabled 1", true},
        {"log_debug_enabled 0", false},
    };
    int step = 0;
    // Some steps start on top of the running records and one starts after a shutdown, so both ways
    // of changing the debug setting are covered.
    for (const Step &st : steps) {
        if (st.setting)
            ASSERT_EQ(init({st.setting}), 0);
        else
            qxlog_config_terminate(1, nullptr);
        int evaluated = 0;
        // The counter starts at 0 in each step, so a value of 1 means the argument was evaluated
        // once and 0 means the call was skipped before its arguments were touched. It is also why
        // a written line reads "debug 1 step ...".
        auto arg = [&evaluated] { return ++evaluated; };
        qxtest::StderrCapture cap;
        qxlog_send(QXLOG_DEBUG, "debug %d step %d 50%s\n", arg(), step, "%s");
        EXPECT_EQ(evaluated, st.written ? 1 : 0) << step;
        EXPECT_EQ(qxlog_debug_enabled(), st.written ? 1 : 0) << step;
        if (st.setting) {
            // After a shutdown there is no log to flush, so the file is examined only in steps
            // that have a setting.
            pass();
            std::vector<std::string> lines;
            if (qxtest::file_exists(path("debug")))
                lines = lines_of(path("debug"));
            bool found = false;
            // The debug file is kept across steps, so lines of earlier steps are still in it and
            // the step number tells them apart. The first 20 characters are the time and the blank
            // after it.
            for (const std::string &l : lines)
                found = found || (l.size() > 20 && l.substr(20) == "debug 1 step " + std::to_string(step) + " 50%s");
            EXPECT_EQ(found, st.written) << step;
        }
        EXPECT_EQ(cap.text(), "") << step;
        step++;
    }
}

TEST_F(QxlogFiles, ReloadsChangeNothing)
{
    ASSERT_EQ(init({}), 0);
    LOGFILE *before = qxlog_get_by_type(QXLOG_MESSAGE);
    configuration *conf = config_configuration_create();
    ASSERT_NE(conf, nullptr);
    // This configuration would fail a start-up load, since it has no program name and an unusable
    // path. A result of 0 with the same record afterwards shows that a reload does not apply it.
    config_configuration_add_line(conf, "%s", "log_message_filename /nonexistent/x.log");
    EXPECT_EQ(qxlog_config_initialize(0, conf, nullptr, nullptr), 0);
    config_configuration_free(conf);
    // A shutdown call with 0 likewise keeps the records; the pointer compared below is still valid
    // only because of that.
    qxlog_config_terminate(0, nullptr);
    EXPECT_EQ(qxlog_get_by_type(QXLOG_MESSAGE), before);
    EXPECT_EQ(before->name, path("message"));
}

TEST_F(QxlogFiles, LinesAreTimeStampedAndReachDiskOnlyOnAPass)
{
    ASSERT_EQ(init({}), 0);
    struct Case {
        int type;
        const char *kind;
    } cases[] = {{QXLOG_MESSAGE, "message"}, {QXLOG_REMOTEADMIN, "remoteadmin"}, {QXLOG_ERROR, "error"}};
    for (const Case &c : cases) {
        qxlog_send(c.type, "first %s line\n", c.kind);
        qxlog_send(c.type, "second %s 50%% line\n", c.kind);
    }
    qxlog_send(QXLOG_DEBUG, "debug line vanishes\n");
    std::string stamp_at_send;
    {
        // The time text is shared with the time service, so it is copied under its lock. The copy
        // has to be made before the pass, which moves the clock by one second.
        std::lock_guard<std::mutex> guard(current_time_str_lock);
        stamp_at_send = current_time_str;
    }
    // Zero rather than -1 means the files were created at start-up, with the lines still waiting
    // in the buffers.
    for (const Case &c : cases)
        EXPECT_EQ(size_of(path(c.kind)), 0) << c.kind;
    pass();
    const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)$");
    for (const Case &c : cases) {
        std::vector<std::string> lines = lines_of(path(c.kind));
        // Exactly two lines also shows that start-up wrote nothing of its own to these files.
        ASSERT_EQ(lines.size(), 2u) << c.kind;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, stamp)) << lines[0];
        EXPECT_EQ(m[1].str(), std::string("first ") + c.kind + " line");
        ASSERT_TRUE(std::regex_match(lines[1], m, stamp)) << lines[1];
        EXPECT_EQ(m[1].str(), std::string("second ") + c.kind + " 50% line");
    }
    EXPECT_FALSE(qxtest::file_exists(path("debug")));
    // The time text is the cached clock at the call, not the moment of the write.
    EXPECT_EQ(lines_of(path("message"))[0].substr(0, 19), stamp_at_send);
}

// The size on disk at start counts towards the limit. The new line has 1000 characters, a newline
// and 20 for the time and blank, 1021 in all. Since 99001 + 1021 = 100022 passes the limit, the
// send rotates at once: the old file keeps its 99001 bytes and the new line starts the next file.
TEST_F(QxlogFiles, FileSizeStartsAtTheExistingLength)
{
    qxtest::write_file(path("message"), std::string(99000, 'o') + "\n");
    ASSERT_EQ(init({"log_message_max_size 100000"}), 0);
    EXPECT_EQ(qxlog_get_by_type(QXLOG_MESSAGE)->size, 99001);
    qxlog_send(QXLOG_MESSAGE, "%s\n", std::string(1000, 'n').c_str());  // 99001 + 1021 reaches 100000
    EXPECT_TRUE(qxtest::file_exists(path("message") + ".0"));
    EXPECT_EQ(size_of(path("message") + ".0"), 99001);
    pass();
    EXPECT_EQ(size_of(path("message")), 1021);
}

// A line needs 20 bytes for the time and blank, its own length and one for the terminator. With a
// message of room - 1 bytes that is 20 + (QXLOG_WRITE_BUFFER - 21) + 1, exactly the buffer. One
// byte more cannot fit even in an empty buffer, so the message is dropped whole and not cut.
TEST_F(QxlogFiles, MessagesThatDoNotFitFlushFirstOrAreDropped)
{
    ASSERT_EQ(init({}), 0);
    const int room = QXLOG_WRITE_BUFFER - 20;  // an empty buffer less the time and the blank
    struct Case {
        size_t length;     // message length, newline included
        bool kept;
    } cases[] = {
        {static_cast<size_t>(room - 1), true},  // exactly fills the buffer with its terminator
        {static_cast<size_t>(room), false},
        {40000, false},
    };
    for (const Case &c : cases) {
        // The file grows across the cases, so each one is measured by what it adds.
        off_t before = size_of(path("message"));
        std::string msg(c.length - 1, 'm');
        qxlog_send(QXLOG_MESSAGE, "%s\n", msg.c_str());
        pass();
        off_t added = size_of(path("message")) - before;
        EXPECT_EQ(added, c.kept ? static_cast<off_t>(20 + c.length) : 0) << c.length;
    }
    unlink(path("message").c_str());
    qxlog_rotate_file(qxlog_get_by_type(QXLOG_MESSAGE));  // a fresh file
    pass();
    unlink(path("message").c_str());
    {
        // Start the pair below from an empty buffer and file.
        LOGFILE *log = qxlog_get_by_type(QXLOG_MESSAGE);
        // A rotation writes a "Rotated log file" line to the message log, which is the log being
        // rotated here. Setting the fill count to zero under the lock of the record discards such
        // a buffered line; left in place, it would upset the exact sizes checked below.
        std::lock_guard<std::mutex> guard(log->lock);
        log->buff_size = 0;
    }
    qxlog_rotate_file(qxlog_get_by_type(QXLOG_MESSAGE));
    {
        LOGFILE *log = qxlog_get_by_type(QXLOG_MESSAGE);
        std::lock_guard<std::mutex> guard(log->lock);
        log->buff_size = 0;
    }

    // Two 20000-byte messages do not share the buffer: the first is written when the second comes.
    std::string big(19999, 'b');
    // Each message takes 20000 + 20 = 20020 bytes. The first stays in memory, so the file is still
    // empty; the second does not fit beside it and pushes it to disk, giving 20020, and the pass
    // adds the other for 40040.
    qxlog_send(QXLOG_MESSAGE, "%s\n", big.c_str());
    EXPECT_EQ(size_of(path("message")), 0);
    qxlog_send(QXLOG_MESSAGE, "%s\n", big.c_str());
    EXPECT_EQ(size_of(path("message")), 20020);
    pass();
    EXPECT_EQ(size_of(path("message")), 40040);
    EXPECT_EQ(lines_of(path("message")).size(), 2u);
}

TEST_F(QxlogFiles, SizeRotationKeepsEveryLineAndLogsNothing)
{
    ASSERT_EQ(init({"log_message_max_size 100000", "log_message_history 3"}), 0);
    const int kLines = 2000;  // 2000 lines of 120 bytes: 240000 bytes, two rotations
    for (int i = 0; i < kLines; i++) {
        qxlog_send(QXLOG_MESSAGE, "line %04d %s\n", i, std::string(89, 'x').c_str());
        if (i % 100 == 99)
            pass();
    }
    pass();
    std::vector<std::string> all;
    // Reading the oldest file first puts the lines back in the order they were sent, so a lost,
    // doubled or reordered line shows up in the number check below.
    for (const char *suffix : {".1", ".0", ""}) {
        std::string p = path("message") + suffix;
        ASSERT_TRUE(qxtest::file_exists(p)) << p;
        EXPECT_LT(size_of(p), 100000 + QXLOG_WRITE_BUFFER) << p;
        for (const std::string &l : lines_of(p))
            all.push_back(l);
    }
    EXPECT_FALSE(qxtest::file_exists(path("message") + ".2"));
    ASSERT_EQ(all.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; i++) {
        char expected[16];
        snprintf(expected, sizeof(expected), "line %04d", i);
        EXPECT_EQ(all[static_cast<size_t>(i)].substr(20, 9), expected);
    }
    // A rotation caused by size is not announced. A line about it in the same log would also break
    // the exact count of 2000.
    EXPECT_EQ(count_of(path("message"), "Rotated log file"), 0u);
    EXPECT_EQ(count_of(path("message") + ".0", "Rotated log file"), 0u);
}

// The history is the number of rotated files kept besides the current one. With history 1 and
// three rotations the current file holds generation 3, ".0" holds generation 2, and generations 0
// and 1 are gone. With history 0 the old contents are dropped at each rotation.
TEST_F(QxlogFiles, HistoryDecidesWhichRotatedFilesExist)
{
    struct Case {
        int history;
        int rotations;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {0, 2, {""}, {".0", ".1"}},
        {1, 3, {"", ".0"}, {".1"}},
        {3, 3, {"", ".0", ".1", ".2"}, {".3"}},
        {3, 4, {"", ".0", ".1", ".2"}, {".3"}},
    };
    for (const Case &c : cases) {
        qxtest::TempDir d;
        std::string name = d.file("r.log");
        ASSERT_EQ(init({"log_remoteadmin_filename " + name, "log_remoteadmin_history " + std::to_string(c.history)}),
                  0);
        LOGFILE *log = qxlog_get_by_type(QXLOG_REMOTEADMIN);
        for (int i = 0; i < c.rotations; i++) {
            qxlog_send(QXLOG_REMOTEADMIN, "generation %d\n", i);
            // Without this flush the line would still be in the buffer at the rotation and would
            // land in the new file, shifting each generation by one.
            qxlog_flush(log);
            qxlog_rotate_file(log);
        }
        qxlog_send(QXLOG_REMOTEADMIN, "generation %d\n", c.rotations);
        qxlog_flush(log);
        for (const std::string &s : c.present)
            EXPECT_TRUE(qxtest::file_exists(name + s)) << "history " << c.history << " " << s;
        for (const std::string &s : c.absent)
            EXPECT_FALSE(qxtest::file_exists(name + s)) << "history " << c.history << " " << s;
        // Newest first: the current file, then .0, .1, ...
        int generation = c.rotations;
        for (const std::string &s : c.present) {
            EXPECT_TRUE(qxtest::file_contains(name + s, " generation " + std::to_string(generation) + "\n"))
                << "history " << c.history << " " << s;
            generation--;
        }
        qxlog_config_terminate(1, nullptr);
        // Unlike a rotation by size, a direct call is announced in the message log, once for each
        // rotation. The shutdown just before has put those lines on disk.
        EXPECT_EQ(count_of(path("message"), "Rotated log file " + name + "\n"), static_cast<size_t>(c.rotations));
        unlink(path("message").c_str());
    }
}

TEST_F(QxlogFiles, RotationThatCannotRenameKeepsTheFileReportsOnceAndRetries)
{
    // A directory in the way of ".0" makes the rename fail even for root.
    std::string name = path("remoteadmin");
    ASSERT_EQ(mkdir((name + ".0").c_str(), 0755), 0);
    // A file inside makes the directory impossible to remove with a plain rmdir, so a rotation
    // that first tries to clear the oldest name fails too. The test later checks that this file is
    // still there.
    qxtest::write_file(name + ".0/keep", "x");
    ASSERT_EQ(init({"log_remoteadmin_max_size 100000", "log_remoteadmin_history 1"}), 0);
    LOGFILE *log = qxlog_get_by_type(QXLOG_REMOTEADMIN);
    const std::string filler(100, 'x');
    int sent = 0;
    for (; sent < 1500; sent++) {  // 150 KB: past the limit
        qxlog_send(QXLOG_REMOTEADMIN, "line %04d %s\n", sent, filler.c_str());
        if (sent % 100 == 99)
            pass();
    }
    qxlog_rotate_file(log);  // a forced rotation fails the same way
    pass();
    const std::string error = "Could not rotate log file " + name + ": Is a directory\n";
    // The rename is tried again many times while the lines are sent and once more by the direct
    // call, yet the error log may hold only one report.
    EXPECT_EQ(count_of(path("error"), error), 1u) << qxtest::read_file(path("error"));
    EXPECT_EQ(count_of(path("message"), "Rotated log file"), 0u);
    // Nothing was lost or moved: every line is in the file that could not be renamed.
    EXPECT_EQ(count_of(name, " line "), static_cast<size_t>(sent));
    EXPECT_TRUE(qxtest::file_exists(name + ".0/keep"));

    // Once the way is free, a later write rotates the file (tries are at most a second apart).
    ASSERT_EQ(unlink((name + ".0/keep").c_str()), 0);
    ASSERT_EQ(rmdir((name + ".0").c_str()), 0);
    // The lambda increases the same counter as the loop above, so lines sent while waiting are
    // part of the total compared after the rotation.
    EXPECT_TRUE(qxtest::wait_until(
        [&] {
            qxlog_send(QXLOG_REMOTEADMIN, "line %04d %s\n", sent++, filler.c_str());
            return qxtest::file_exists(name + ".0");
        },
        10));
    pass();
    // Lines still buffered at the rotation went to the new file, as with any rotation.
    EXPECT_TRUE(qxtest::file_contains(name + ".0", " line 1499 "));
    // A line may be in either file, depending on whether it was still buffered at the rotation, so
    // only the sum is fixed.
    EXPECT_EQ(count_of(name + ".0", " line ") + count_of(name, " line "), static_cast<size_t>(sent));
    EXPECT_LT(size_of(name), 100000);
    // The count stays at one: the rotation that finally worked adds no further report.
    EXPECT_EQ(count_of(path("error"), "Could not rotate log file"), 1u);
}

TEST_F(QxlogFiles, ForcedRotationRotatesAllLogsAndWritesOnTheNextPass)
{
    ASSERT_EQ(init({"log_debug_enabled 1"}), 0);
    // Relies on the four type numbers being consecutive, from the message log to the error log.
    for (int type = QXLOG_MESSAGE; type <= QXLOG_ERROR; type++)
        qxlog_send(type, "before the rotation\n");
    pass();
    // The session receives lines as they are sent, so the rotation messages can be checked while
    // they are still buffered.
    ASSERT_EQ(qxlog_logsession_create("qxd_message", "watch", "", 10, 256), 0);
    qxlog_force_rotate = 1;
    // The step of 61 seconds is longer than an unsampled session normally lives. The session still
    // being there, and the new files still being empty, show that the forced pass did nothing but
    // rotate.
    pass(61);  // the forced pass neither flushes nor expires sessions
    EXPECT_EQ(qxlog_force_rotate.load(), 0);
    for (const char *kind : {"message", "remoteadmin", "debug", "error"}) {
        EXPECT_TRUE(qxtest::file_contains(path(kind) + ".0", " before the rotation\n")) << kind;
        EXPECT_EQ(size_of(path(kind)), 0) << kind;
    }
    logsession_sample_t *sample = qxlog_logsession_sample("qxd_message", "watch");
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->entries, (std::vector<std::string>{
                                   "Rotated log file " + path("message") + "\n",
                                   "Rotated log file " + path("remoteadmin") + "\n",
                                   "Rotated log file " + path("debug") + "\n",
                                   "Rotated log file " + path("error") + "\n",
                                   "All Log files rotated forcefully.\n",
                               }));
    // A sample belongs to whoever asked for it and has to be released with this call.
    logsession_sample_destroy(sample);
    pass();
    std::vector<std::string> lines = lines_of(path("message"));
    // The message log is rotated first, so its own notice, those of the other three logs and the
    // closing line all land in the new file, five in total.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].substr(20), "All Log files rotated forcefully.");
    // The request flag was cleared by the first pass, so the second one flushes and does not
    // rotate again.
    EXPECT_FALSE(qxtest::file_exists(path("message") + ".1"));
}

TEST_F(QxlogFiles, BackwardClockStepRotatesOnce)
{
    ASSERT_EQ(init({}), 0);
    qxlog_send(QXLOG_MESSAGE, "before the step\n");
    pass();
    qxtime_sim_settime(current_time.load() - 3600);
    // Waits directly instead of using pass(), which would also move the clock forward.
    ASSERT_EQ(qxtime_cron_wait_idle(10), 0);
    // Zero means the logger has taken note of the clock step. If the mark stayed set, the two
    // passes below would rotate again and create ".1".
    EXPECT_EQ(qxtime_reset_time.load(), 0);
    EXPECT_TRUE(qxtest::file_contains(path("message") + ".0", " before the step\n"));
    pass();
    pass();
    EXPECT_FALSE(qxtest::file_exists(path("message") + ".1"));
    std::string now = qxtest::read_file(path("message"));
    EXPECT_NE(now.find(" Logger: Detected Clock Change! Rotating Log Files.\n"), std::string::npos) << now;
    EXPECT_NE(now.find(" All Log files rotated forcefully.\n"), std::string::npos) << now;
}

TEST_F(QxlogFiles, SessionsSeeBareMessagesOfTheirLog)
{
    ASSERT_EQ(init({}), 0);
    struct Case {
        const char *log;
        const char *session;
        const char *query;
        int rc;
    } cases[] = {
        {"qxd_message", "all", "", 0},
        {"qxd_message", "errors", "filter=error", 0},
        {"qxd_error", "all", "", 0},
        {"qxd_message", "all", "", -1},  // name taken on that log
        {"qxd_debug", "d", "", -1},      // disabled
        {"qxd_nothing", "x", "", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qxlog_logsession_create(c.log, c.session, c.query, 10, 256), c.rc) << c.log << " " << c.session;
    qxlog_send(QXLOG_MESSAGE, "a message about an error\n");
    qxlog_send(QXLOG_MESSAGE, "a plain message\n");
    qxlog_send(QXLOG_ERROR, "an error %d\n", 7);

    struct Expect {
        const char *log;
        const char *session;
        std::vector<std::string> lines;
    } expects[] = {
        {"qxd_message", "all", {"a message about an error\n", "a plain message\n"}},
        {"qxd_message", "errors", {"a message about an error\n"}},
        {"qxd_error", "all", {"qxlog_create_session: log qxd_debug is disabled\n", "an error 7\n"}},
    };
    for (const Expect &e : expects) {
        logsession_sample_t *sample = qxlog_logsession_sample(e.log, e.session);
        ASSERT_NE(sample, nullptr) << e.log << " " << e.session;
        EXPECT_EQ(sample->entries, e.lines) << e.log << " " << e.session;
        logsession_sample_destroy(sample);
    }
    EXPECT_EQ(qxlog_logsession_sample("qxd_message", "none"), nullptr);
    EXPECT_EQ(qxlog_logsession_sample("qxd_other", "all"), nullptr);
    EXPECT_EQ(qxlog_logsession_destroy("qxd_message", "errors"), 0);
    EXPECT_EQ(qxlog_logsession_destroy("qxd_message", "errors"), 0);  // a missing session is no error
    // Destroying fails only when the log itself is unknown; a session that is already gone counts
    // as success.
    EXPECT_EQ(qxlog_logsession_destroy("qxd_other", "all"), 1);
    EXPECT_EQ(qxlog_logsession_sample("qxd_message", "errors"), nullptr);
}

TEST_F(QxlogFiles, UnsampledSessionsExpireOnTheMaintenancePass)
{
    ASSERT_EQ(init({}), 0);
    ASSERT_EQ(qxlog_logsession_create("qxd_message", "s", "", 10, 256), 0);
    LOGFILE *log = qxlog_get_by_type(QXLOG_MESSAGE);
    // An idle time of exactly 60 seconds still keeps the session, and the next second removes it,
    // so the limit has to be exceeded and not just reached.
    pass(60);
    EXPECT_EQ(logsession_set_get_count(log->sessions), 1);
    pass(1);
    EXPECT_EQ(logsession_set_get_count(log->sessions), 0);
}

TEST_F(QxlogFiles, MemoryFailuresAreReportedOnceAMinuteWithACount)
{
    ASSERT_EQ(init({}), 0);
    // Start from a quiet state whatever ran before in this process (other tests may have
    // reported at a later simulated time).
    pass(100000);
    // This call is far enough from earlier ones to be reported, which clears a count left by
    // another test. The wait after it is longer than the interval, so the first step below is
    // reported without a count.
    qxlog_memory_error__("warmup.cpp", 1);
    pass(QXLOG_MEMORY_MESSAGE_INTERVAL + 1);
    unlink(path("error").c_str());
    qxlog_rotate_file(qxlog_get_by_type(QXLOG_ERROR));

    // Calls at 0, 1, 59 and 60 seconds give a report, two silent counts and a report naming those
    // 2; the failure being reported is not part of the number. After 100 quiet seconds the count
    // is zero and the suffix is left out. A clock that went back counts as a new start, so
    // failures are not muted until the old time is reached again.
    struct Step {
        int advance;   // seconds before the call
        int line;
        const char *expected;  // null: only counted
    } steps[] = {
        {0, 10, "Failed to allocate memory in file f.cpp line 10\n"},
        {1, 11, nullptr},
        {58, 12, nullptr},
        {1, 13, "Failed to allocate memory in file f.cpp line 13 (failed 2 times in last 60 seconds)\n"},
        {100, 14, "Failed to allocate memory in file f.cpp line 14\n"},
        {-30, 15, "Failed to allocate memory in file f.cpp line 15\n"},  // the clock went back
        {1, 16, nullptr},
    };
    LOGFILE *error = qxlog_get_by_type(QXLOG_ERROR);
    for (const Step &s : steps) {
        if (s.advance > 0)
            pass(s.advance);
        if (s.advance < 0) {
            qxtime_sim_settime(current_time.load() + s.advance);
            ASSERT_EQ(qxtime_cron_wait_idle(10), 0);
        }
        qxlog_flush(error);
        // Read after the clock step, because going back in time rotates the files and the error
        // log starts again from empty.
        std::string before = qxtest::read_file(path("error"));
        qxlog_memory_error__("f.cpp", s.line);
        qxlog_flush(error);
        std::string after = qxtest::read_file(path("error"));
        ASSERT_GE(after.size(), before.size());
        std::string added = after.substr(before.size());
        if (s.expected) {
            // The 20 extra characters are the time and blank. Comparing the full length makes sure
            // that just one line was added.
            ASSERT_EQ(added.size(), 20 + strlen(s.expected)) << "line " << s.line << ": " << added;
            EXPECT_EQ(added.substr(20), s.expected);
        } else {
            EXPECT_EQ(added, "") << "line " << s.line;
        }
    }
}

namespace {
// Atomic because the handler may run on another thread than the one reading the count.
std::atomic<int> g_sigterms{0};
void count_sigterm(int)
{
    g_sigterms++;
}
}  // namespace

TEST_F(QxlogFiles, WriteFailureSendsSigtermOnce)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = count_sigterm;
    sigemptyset(&sa.sa_mask);
    // The handler must be in place before the first failing write, since the default action of
    // SIGTERM would end the test process.
    ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
    g_sigterms = 0;
    // This device can be opened, but writes to it fail with a full disk error, so the start
    // succeeds and the failure comes only when a buffer is written.
    ASSERT_EQ(init({"log_error_filename /dev/full"}), 0);
    for (int i = 0; i < 3; i++) {
        qxlog_send(QXLOG_ERROR, "cannot be written %d\n", i);
        pass();
    }
    // The signal may arrive a little after the pass has finished, so the test waits for it instead
    // of reading the count once.
    EXPECT_TRUE(qxtest::wait_until([] { return g_sigterms.load() >= 1; }));
    qxlog_send(QXLOG_MESSAGE, "other logs still work\n");
    pass();
    EXPECT_TRUE(qxtest::file_contains(path("message"), " other logs still work\n"));
    // Shut down while the counting handler is still installed, so a signal sent by this last write
    // attempt would be counted and not end the process. The final count of 1 covers the three
    // passes and the shutdown.
    qxlog_config_terminate(1, nullptr);
    sigaction(SIGTERM, &old, nullptr);
    EXPECT_EQ(g_sigterms.load(), 1);
}

TEST_F(QxlogFiles, RecreatingOnASecondStartReplacesTheRecords)
{
    ASSERT_EQ(init({}), 0);
    qxlog_send(QXLOG_MESSAGE, "first generation\n");
    qxtest::TempDir other;
    // Starts again without a shutdown or pass in between. The first line is still buffered at this
    // point, so finding it in the old file shows that replacing the records writes out their
    // buffers first.
    ASSERT_EQ(init({"log_message_filename " + other.file("m.log")}), 0);
    qxlog_send(QXLOG_MESSAGE, "second generation\n");
    pass();
    EXPECT_TRUE(qxtest::file_contains(path("message"), " first generation\n"));
    EXPECT_TRUE(qxtest::file_contains(other.file("m.log"), " second generation\n"));
    EXPECT_FALSE(qxtest::file_contains(path("message"), "second generation"));
}

TEST_F(QxlogFiles, ThreadStressSendersKeepEveryLineWhole)
{
    // The 10000 lines take at most 72 bytes each, 720000 in all, so at 200000 bytes a file there
    // are only a few rotations. A history of 50 is far more than needed, which means no line can
    // be dropped by age.
    ASSERT_EQ(init({"log_message_max_size 200000", "log_message_history 50"}), 0);
    ASSERT_EQ(qxlog_logsession_create("qxd_message", "watch", "filter=sender", 100, 256), 0);
    constexpr int kThreads = 4;
    constexpr int kLines = 2500;
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                qxlog_send(QXLOG_MESSAGE, "sender %d line %d %s\n", t, i, "................................");
        });
    }
    // Sampling runs against the senders on purpose, as both work on the same session.
    std::thread sampler([&] {
        while (!done) {
            if (logsession_sample_t *s = qxlog_logsession_sample("qxd_message", "watch"))
                logsession_sample_destroy(s);
        }
    });
    // These passes flush while the senders are still writing. A failed assertion inside pass()
    // returns only from that helper, so the joins below are still reached.
    for (int i = 0; i < 20; i++)
        pass();
    for (std::thread &t : senders)
        t.join();
    done = true;
    sampler.join();
    pass();

    // Holds the next line number expected from each sender. Lines of different senders may mix
    // freely, but those of one sender must appear in order and without gaps, even across files.
    std::vector<int> next(kThreads, 0);
    size_t total = 0;
    const std::regex shape("^[0-9-]{10} [0-9:]{8} sender ([0-9]) line ([0-9]+) \\.{32}$");
    // Oldest rotated file first.
    for (int gen = 49; gen >= -1; gen--) {
        std::string p = path("message") + (gen >= 0 ? "." + std::to_string(gen) : "");
        if (!qxtest::file_exists(p))
            continue;
        for (const std::string &l : lines_of(p)) {
            std::smatch m;
            // A line that was torn or mixed with another does not match this shape. Nor would a
            // rotation notice, which is fine because rotation by size writes none.
            ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
            int t = std::stoi(m[1].str());
            EXPECT_EQ(std::stoi(m[2].str()), next[static_cast<size_t>(t)]) << l;
            next[static_cast<size_t>(t)] = std::stoi(m[2].str()) + 1;
            total++;
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

// The senders keep logging while the records are created and destroyed under them 20 times. The
// test is mainly that no call uses a record that has gone; the checks at the end confirm that
// lines did get through.
TEST_F(QxlogFiles, ThreadStressSendersRaceWithShutdownAndRestart)
{
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; t++) {
        senders.emplace_back([&, t] {
            while (!stop) {
                qxlog_send(QXLOG_MESSAGE, "sender %d\n", t);
                qxlog_send(QXLOG_ERROR, "sender %d error\n", t);
                qxlog_send(QXLOG_DEBUG, "sender %d debug\n", t);
                if (logsession_sample_t *s = qxlog_logsession_sample("qxd_message", "watch"))
                    logsession_sample_destroy(s);
                // The result is not used; the call is there to race with the records being
                // replaced.
                qxlog_debug_enabled();
                sent++;
            }
        });
    }
    for (int round = 0; round < 20; round++) {
        // Silent: between shutdown and the next start the messages go nowhere.
        // Every other generation has the debug log on, so senders see it come and go.
        ASSERT_EQ(init({"stderr_allowed 0", round % 2 ? "log_debug_enabled 1" : "log_debug_enabled 0"}), 0);
        qxlog_logsession_create("qxd_message", "watch", "", 10, 256);
        // Waits until the senders have gone round more than ten further times, so the new records
        // are really used before they are torn down.
        long before = sent.load();
        qxtest::wait_until([&] { return sent.load() > before + 10; });
        // This test makes no pass, so the shutdown is what brings lines still in the buffers to
        // disk.
        qxlog_config_terminate(1, nullptr);
    }
    stop = true;
    for (std::thread &t : senders)
        t.join();
    // The files keep the lines of all rounds, so it is enough that some round wrote them. For the
    // debug file that can only be an odd round, when its log was on.
    EXPECT_TRUE(qxtest::file_contains(path("message"), " sender "));
    EXPECT_TRUE(qxtest::file_contains(path("debug"), " debug\n"));
    EXPECT_EQ(qxlog_get_by_type(QXLOG_MESSAGE), nullptr);
}
