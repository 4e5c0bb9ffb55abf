#include "qxlog.h"
#include "qxtest.h"

#include <gtest/gtest.h>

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
        qxtest::StderrCapture cap;
        qxlog_send(c.type, "hello %d\n", c.type);
        EXPECT_EQ(cap.text(), c.expected) << "type " << c.type << " silent " << c.silent;
    }
    qxlog_silent_mode = 0;
}

TEST(QxlogBeforeInit, OutsideTextIsNeverAFormat)
{
    qxtest::StderrCapture cap;
    qxlog_send(QXLOG_MESSAGE, "%s\n", "50%s %n done");
    EXPECT_EQ(cap.text(), "50%s %n done\n");
}
