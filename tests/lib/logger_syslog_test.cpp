// The syslog output through its socket seam: a datagram socket of the test stands in for the
// syslog service, so each message is read exactly as the output sent it.
#include "logger_syslog.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "config.h"
#include "reqlog_fixture.h"
#include "syslog_socket.h"

namespace {

using qxtest::Entry;

class SyslogOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(catcher_->ok());
        logger_syslog_set_socket_path(path_.c_str());
    }
    // Terminate runs here even after a test that already terminated the output, and after one that
    // never started it, so it has to accept both.
    void TearDown() override
    {
        logger_syslog_config_terminate(&g_, 1, nullptr);
        logger_syslog_set_socket_path(nullptr);
    }

    // Builds a short-lived configuration, initializes the output from it under the name "sys" and
    // frees it before any entry is sent. The lines pass through "%s", so a percent sign in one
    // stays plain text. The result is the initialize call's own code, 0 on success.
    int start(const std::vector<std::string> &lines, std::string *messages = nullptr)
    {
        configuration *conf = config_configuration_create();
        for (const std::string &line : lines)
            config_configuration_add_line(conf, "%s", line.c_str());
        int rc;
        {
            qxtest::StderrCapture capture;
            rc = logger_syslog_config_initialize(&g_, "sys", 1, conf, nullptr, nullptr);
            if (messages != nullptr)
                *messages = capture.text();
        }
        config_configuration_free(conf);
        return rc;
    }

    // The message the output sends for entry; empty when nothing arrives.
    std::string send(Entry &entry)
    {
        int processed = -1;
        long long bytes = -1;
        EXPECT_EQ(logger_syslog_process(&g_, entry.e, 1, &processed, &bytes), 1);
        EXPECT_EQ(processed, 1);
        return catcher_->next();
    }

    // Members are built in this order and destroyed in reverse: the directory comes before the
    // path formed in it, and the path before the catcher opened on it.
    qxtest::TempDir dir_;
    const std::string path_ = dir_.file("log.sock");  // outlives the outputs, as the seam needs
    std::unique_ptr<qxtest::SyslogCatcher> catcher_ = std::make_unique<qxtest::SyslogCatcher>(path_);
    logger_syslog_globals_type g_{};
};

// The allowed request of a/b from 10.0.0.1 by u in g with categories 7 and 9.
void make_ab(Entry &e)
{
    qxnet_aton("10.0.0.1", &e->ip);
    Entry::set(&e->url, "a/b");
    Entry::set(&e->user, "u");
    Entry::set(&e->group, "g");
    Entry::set(&e->catstr, "7,9");
    Entry::set(&e->all_catstr, "7,9");
    e->status = 0;
}

TEST_F(SyslogOutput, Messages)
{
    const std::string prog = program_invocation_short_name;
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        const char *agent;
        // The number is facility times 8 plus severity: user (1) and info (6) give 14, local3 (19)
        // and notice (5) give 157.
        std::string head;  // "<PRI>"
        std::string ident_and_text;
        const char *logged;
    };
    // A facility without its LOG_ prefix is reported and the default stays. A missing destination
    // address leaves an empty column, hence two blanks between a/b and u, while absent agent text
    // becomes a dash.
    const std::vector<Case> cases = {
        {"defaults", {}, nullptr, "<14>", prog + ": a/b 10.0.0.1 u g 0 7,9 7,9", ""},
        {"unknown facility", {"sys->syslog_facility local0"}, nullptr, "<14>", prog + ": a/b 10.0.0.1 u g 0 7,9 7,9",
         "logger_syslog_init: unknown syslog facility local0\n"},
        {"facility, level and ident",
         {"sys->syslog_facility LOG_LOCAL3", "sys->syslog_level LOG_NOTICE", "sys->syslog_ident qxreq"}, nullptr,
         "<157>", "qxreq: a/b 10.0.0.1 u g 0 7,9 7,9", ""},
        {"columns without a syslog row", {"sys->logger_fields module workstation"}, nullptr, "<14>", prog + ": ", ""},
        {"no destination address", {"sys->logger_fields url dst user"}, nullptr, "<14>", prog + ": a/b  u", ""},
        {"control bytes", {"sys->logger_fields agent"}, "a\nb", "<14>", prog + ": a%0Ab", ""},
        {"absent text", {"sys->logger_fields agent url"}, nullptr, "<14>", prog + ": - a/b", ""},
    };
    // The stamp is 16 characters with its closing blank: 3 for the month, a blank, 2 for the day,
    // a blank, 8 for the time. A day below 10 is padded with a blank.
    const std::regex stamp("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] ");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string logged;
        ASSERT_EQ(start(c.lines, &logged), 0);
        EXPECT_EQ(logged, c.logged);
        Entry e;
        make_ab(e);
        if (c.agent != nullptr)
            Entry::set(&e->user_agent, c.agent);
        std::string msg = send(e);
        // Must stop the test when the message is short, since substr throws for a start beyond the
        // end.
        ASSERT_GE(msg.size(), c.head.size() + 16);
        EXPECT_EQ(msg.substr(0, c.head.size()), c.head);
        EXPECT_TRUE(std::regex_match(msg.substr(c.head.size(), 16), stamp)) << msg;
        EXPECT_EQ(msg.substr(c.head.size() + 16), c.ident_and_text);
        logger_syslog_config_terminate(&g_, 1, nullptr);
    }
}

TEST_F(SyslogOutput, DumpShowsOnlyKnownNames)
{
    // NOTICE lacks the LOG_ prefix, so the level line is missing from the dump. The columns come
    // back under other names than they were given: user as client, cats as deniedcategory and
    // allcategory.
    ASSERT_EQ(start({"sys->syslog_ident qxreq", "sys->syslog_facility LOG_LOCAL3", "sys->syslog_level NOTICE",
                     "sys->logger_fields url ip user group denied cats"}),
              0);
    char *dump = logger_syslog_config_dump(&g_, nullptr, nullptr);
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump,
                 "sys->logger_fields url ip client group denied deniedcategory allcategory\n"
                 "sys->syslog_ident qxreq\nsys->syslog_facility LOG_LOCAL3\n");
    free(dump);
}

// The syslog service restarting (a new socket at the same path) loses no later message.
TEST_F(SyslogOutput, ConnectsAgainWhenTheServiceWentAway)
{
    ASSERT_EQ(start({}), 0);
    Entry e;
    make_ab(e);
    EXPECT_FALSE(send(e).empty());
    // The old socket has to be closed and its name unlinked first, because binding to an existing
    // path fails. The output is not initialized again, so the second send succeeds only if it
    // reconnects by itself.
    catcher_.reset();
    unlink(path_.c_str());
    catcher_ = std::make_unique<qxtest::SyslogCatcher>(path_);
    ASSERT_TRUE(catcher_->ok());
    EXPECT_FALSE(send(e).empty());
}

// A service that does not read, then one that is gone: the output never waits, each entry not
// taken is counted, and the error line names the count, at most once a second.
TEST_F(SyslogOutput, EntriesTheServiceDoesNotTakeAreDroppedAndCounted)
{
    ASSERT_EQ(start({}), 0);
    Entry e;
    make_ab(e);
    const int n = 3000;  // far beyond a datagram socket's queue
    std::string logged;
    {
        qxtest::StderrCapture capture;
        // Nothing reads during this loop, so the queue fills up. Process still returns 1 for a
        // dropped entry; only the counter tells the difference.
        for (int i = 0; i < n; i++)
            EXPECT_EQ(logger_syslog_process(&g_, e.e, 1, nullptr, nullptr), 1);
        logged = capture.text();
    }
    const unsigned long stalled = g_.dropped;
    EXPECT_GT(stalled, 0ul);
    EXPECT_LT(stalled, (unsigned long)n);
    // The first drop is reported at once, which is why the line names a count of 1.
    EXPECT_NE(logged.find("logger_syslog: sys: 1 entries dropped, the syslog service did not take them\n"),
              std::string::npos)
        << logged;
    size_t got = 0;
    // Emptying the queue accounts for the whole run: each of the 3000 entries was either delivered
    // or counted as dropped.
    while (!catcher_->next().empty())
        got++;
    EXPECT_EQ(got + stalled, (size_t)n);

    catcher_.reset();
    unlink(path_.c_str());
    for (int i = 0; i < 10; i++)
        logger_syslog_process(&g_, e.e, 1, nullptr, nullptr);
    // The counter keeps adding up across both kinds of failure, so the ten sends without a socket
    // come on top of the stalled ones.
    EXPECT_EQ(g_.dropped, stalled + 10);
}

TEST_F(SyslogOutput, NotSetUpWritesNothing)
{
    Entry e;
    make_ab(e);
    EXPECT_EQ(logger_syslog_process(&g_, e.e, 1, nullptr, nullptr), 0);
}

}  // namespace
