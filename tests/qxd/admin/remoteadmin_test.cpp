// Remote administration in process: the reply buffer's overflow rule and invariants on a small
// transmit buffer, the code and word reading of a line, the framing that keeps a partial line,
// a decision given no room after an overflow, a buffer that grows as replies need it, the
// disable-until clock of command 1, and the bounds of command 98 and the pause it asks for.
#include "remoteadmin.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "qxd.h"
#include "request.h"

namespace {

const std::string kNotice = REMOTEADMIN_OVERFLOW_NOTICE;

// A remoteadmin record with a 256-byte transmit buffer instead of 51 MiB.
class RemoteadminBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        protocoldef row = *request_protocol_find("remoteadmin");
        row.txbufsize = kSize;
        row.txbufmax = 0;
        conn_ = request_conn_init(0, &row);
        ASSERT_NE(conn_, nullptr);
        strcpy(conn_->ip, "127.0.0.1");
    }
    void TearDown() override { request_conn_free(conn_); }

    // The invariants every append keeps.
    void expect_bounded() const
    {
        EXPECT_LE(conn_->txbuflen, kSize - 1);
        EXPECT_EQ(conn_->txbuf[conn_->txbuflen], 0);
    }
    std::string text() const { return std::string(conn_->txbuf, (size_t)conn_->txbuflen); }
    void prefill(ssize_t length)
    {
        memset(conn_->txbuf, 'p', (size_t)length);
        conn_->txbuflen = length;
        conn_->txbuf[length] = 0;
    }

    static constexpr ssize_t kSize = 256;
    Connection *conn_ = nullptr;
};

TEST_F(RemoteadminBuffer, AppendsFillExactlyOrEndWithTheNoticeOnlyWhenItFits)
{
    struct Case {
        const char *name;
        ssize_t prefill;        // bytes already in the buffer
        size_t append;          // bytes appended in one call
        bool notice;            // the buffer ends with the notice
    };
    const Case cases[] = {
        {"fills exactly", 0, 255, false},
        {"one byte over", 0, 256, true},
        {"78 bytes free, cut", 178, 100, true},
        {"77 bytes free, cut", 179, 100, false},
        {"fits in the last 77", 179, 76, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prefill(c.prefill);
        std::string text(c.append, 'a');
        remoteadmin_response(conn_, 1, text.c_str());
        expect_bounded();
        bool cut = (ssize_t)c.append >= kSize - c.prefill;
        EXPECT_EQ(conn_->txbuflen, cut ? kSize - 1 : c.prefill + (ssize_t)c.append);
        std::string all = this->text();
        bool ends_with_notice = all.size() >= kNotice.size() && all.substr(all.size() - kNotice.size()) == kNotice;
        EXPECT_EQ(ends_with_notice, c.notice);
        if (!c.notice) {
            EXPECT_EQ(all, std::string((size_t)c.prefill, 'p') + text.substr(0, all.size() - (size_t)c.prefill));
        }
    }
}

TEST_F(RemoteadminBuffer, AppendsAfterACutChangeNothing)
{
    std::string big(300, 'a');
    remoteadmin_response(conn_, 1, big.c_str());
    std::string cut = text();
    ASSERT_EQ(cut.size(), (size_t)kSize - 1);
    remoteadmin_response(conn_, 1, "OK\n");
    remoteadmin_response_printf(conn_, 0, "%s %d\n", "more", 5);
    EXPECT_EQ(text(), cut);
    expect_bounded();
    // Empty formats and missing connections are ignored.
    remoteadmin_response_printf(conn_, 1, "%s", "");
    remoteadmin_response(nullptr, 1, "x");
    EXPECT_EQ(text(), cut);
}

TEST_F(RemoteadminBuffer, AccountingOfTextWrittenByOthers)
{
    strcpy(conn_->txbuf, "written elsewhere\n");
    remoteadmin_settxbufsize(conn_, -1);
    EXPECT_EQ(text(), "written elsewhere\n");
    // An unterminated buffer is measured within its size.
    memset(conn_->txbuf, 'z', (size_t)kSize);
    conn_->txbuflen = 0;
    remoteadmin_settxbufsize(conn_, -1);
    EXPECT_EQ(conn_->txbuflen, kSize - 1);
    expect_bounded();
    conn_->txbuflen = 10;
    remoteadmin_settxbufsize(conn_, 10000);
    EXPECT_EQ(conn_->txbuflen, kSize - 1);
    expect_bounded();
    conn_->txbuflen = 250;
    remoteadmin_response_direct(conn_, "0123456789\n");
    EXPECT_EQ(conn_->txbuflen, kSize - 1);
    expect_bounded();
}

// After an overflow earlier in the batch the decision commands had a negative room, read as a
// huge size: they must leave the buffer as it is.
TEST_F(RemoteadminBuffer, DecisionWithoutRoomWritesNothing)
{
    for (ssize_t free_bytes : {1, 2}) {
        for (const char *line : {"114 http://a.test/", "118 http://a.test/", "115 http://a.test/ u 10.0.0.1 g1",
                                 "117 http://a.test/ x 10.0.0.2 80 tcp 10.0.0.1",
                                 "120 http://a.test/ u 10.0.0.1 g1", "121 http://a.test/ - - - u 10.0.0.1 g1"}) {
            SCOPED_TRACE(std::string(line) + " free " + std::to_string(free_bytes));
            prefill(kSize - free_bytes);
            std::string before(conn_->txbuf, (size_t)kSize);
            std::vector<char> copy(line, line + strlen(line) + 1);
            int count = 0;
            char **words = remoteadmin_split(copy.data(), &count);
            ASSERT_NE(words, nullptr);
            remoteadmin_dispatch(conn_, words, count);
            free(words);
            EXPECT_EQ(conn_->txbuflen, kSize - free_bytes);
            EXPECT_EQ(std::string(conn_->txbuf, (size_t)kSize), before);
        }
    }
}

TEST(RemoteadminLine, CodesAndWords)
{
    struct Case {
        const char *word;
        int code;
    };
    const Case codes[] = {
        {"", -1},  {"0", 0},  {"foo", 0},       {"0abc", 0},      {"12x", 12},
        {"-1", -1}, {"353", 353}, {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
    };
    for (const Case &c : codes)
        EXPECT_EQ(remoteadmin_code(c.word), c.code) << c.word;
    EXPECT_EQ(remoteadmin_code(nullptr), -1);

    struct Split {
        const char *line;
        std::vector<std::string> words;
    };
    const Split splits[] = {
        {"", {""}},
        {"0", {"0"}},
        {" 0", {"", "0"}},
        {"16  x", {"16", "", "x"}},
        {"307 10 request s a=1 b=2 ", {"307", "10", "request", "s", "a=1", "b=2", ""}},
        {"1\tx", {"1\tx"}},
    };
    for (const Split &s : splits) {
        std::vector<char> copy(s.line, s.line + strlen(s.line) + 1);
        int count = -1;
        char **words = remoteadmin_split(copy.data(), &count);
        ASSERT_NE(words, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < count; i++)
            got.push_back(words[i]);
        EXPECT_EQ(words[count], nullptr);
        EXPECT_EQ(got, s.words) << s.line;
        free(words);
    }
}

// The lines taken are reported, not dropped here: a partial line behind complete ones stays for
// the worker to keep.
TEST_F(RemoteadminBuffer, FramingReportsTheLinesTakenAndKeepsThePartialLine)
{
    struct Case {
        std::string received;
        ssize_t taken;
        std::string reply;
    };
    const Case cases[] = {
        {"300\n30", 4, "OK\n"},
        {"300\r\n301\n", 9, "OK\nOK\n"},
        {"30", 0, ""},
        {"\n353\n 0\n", 8,
         "ERR: Invalid command specified\nERR: Invalid command specified\nERR: Invalid command specified\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.received);
        conn_->txbuflen = 0;
        conn_->txbuf[0] = 0;
        memcpy(conn_->rxbuf, c.received.data(), c.received.size());
        conn_->rxbuflen = (ssize_t)c.received.size();
        conn_->rxbuf[conn_->rxbuflen] = 0;
        conn_->rxbuftaken = -1;
        conn_->rxbufmore = 1;
        EXPECT_EQ(remoteadmin_process(conn_), 2);
        EXPECT_EQ(conn_->rxbuftaken, c.taken);
        EXPECT_EQ(conn_->rxbufmore, 0);
        EXPECT_EQ(text(), c.reply);
        EXPECT_EQ(std::string(conn_->rxbuf + c.taken), c.received.substr((size_t)c.taken));
    }
}

// Command 1's end of the disable, in UTC at 10:30:20 on a day.
TEST(RemoteadminDisable, UntilTheNextClockTime)
{
    const char *saved = getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm day {};
    day.tm_year = 2026 - 1900;
    day.tm_mon = 11;
    day.tm_mday = 18;
    day.tm_hour = 10;
    day.tm_min = 30;
    day.tm_sec = 20;
    time_t now = timegm(&day);
    struct Case {
        int hhmm;
        time_t until;
    };
    const Case cases[] = {
        {1030, now},                                      // this minute: ends at once
        {1029, now + 86340},                              // a minute ago: tomorrow
        {1275, now + 2 * 3600 + 45 * 60},                 // minutes roll over: 13:15:20
        {0, now - (10 * 3600 + 30 * 60) + 86400},         // midnight tomorrow
        {2359, now + 13 * 3600 + 29 * 60},
    };
    for (const Case &c : cases)
        EXPECT_EQ(remoteadmin_disable_until(now, c.hhmm), c.until) << c.hhmm;
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(RemoteadminDelay, BoundedSeconds)
{
    struct Case {
        const char *word;
        int seconds;
    };
    const Case cases[] = {
        {nullptr, REMOTEADMIN_DELAY_DEFAULT}, {"0", 0}, {"1", 1}, {"-3", 0}, {"", 0}, {"x", 0},
        {"300", 300}, {"999999", REMOTEADMIN_DELAY_MAX}, {"99999999999999999999", REMOTEADMIN_DELAY_MAX},
    };
    for (const Case &c : cases)
        EXPECT_EQ(remoteadmin_delay_seconds(c.word), c.seconds) << (c.word ? c.word : "(none)");
}

// Command 98 holds no worker: it asks the connection manager to put the connection aside for the
// delay, and the lines behind it wait in the buffer. The next call, when the delay has passed,
// starts with its reply. Asked while the daemon stops, or for no time, it answers at once.
TEST_F(RemoteadminBuffer, DelayPausesTheConnectionAndAnswersWhenCalledAgain)
{
    struct Case {
        const char *name;
        std::string received;
        bool stopping;
        long pause_ms;              // asked of the connection manager
        std::string reply;          // of this call
        std::string after_pause;    // of the call once the pause has passed
    };
    const std::string version = version_line();
    const Case cases[] = {
        {"a delay and a line behind it", "301\n98 300\n0\n", false, 300000, "OK\n",
         "OK: remoteadmin delay done\n" + version},
        {"no time", "98 0\n301\n", false, 0, "OK: remoteadmin delay done\nOK\n", ""},
        {"while the daemon stops", "98 300\n301\n", true, 0, "OK: remoteadmin delay done\nOK\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memcpy(conn_->rxbuf, c.received.data(), c.received.size());
        conn_->rxbuflen = (ssize_t)c.received.size();
        conn_->rxbuf[conn_->rxbuflen] = 0;
        conn_->txbuflen = 0;
        conn_->txbuf[0] = 0;
        conn_->rxpause_ms = 0;
        init_exit.store(c.stopping ? 1 : 0);
        EXPECT_EQ(remoteadmin_process(conn_), 2);
        init_exit.store(0);
        EXPECT_EQ(conn_->rxpause_ms, c.pause_ms);
        EXPECT_EQ(text(), c.reply);
        if (c.pause_ms == 0) {
            EXPECT_EQ(conn_->rxbuftaken, conn_->rxbuflen);
            continue;
        }
        // What the connection manager does with the lines taken, and its call after the pause.
        ssize_t taken = conn_->rxbuftaken;
        ASSERT_GT(taken, 0);
        memmove(conn_->rxbuf, conn_->rxbuf + taken, (size_t)(conn_->rxbuflen - taken));
        conn_->rxbuflen -= taken;
        conn_->rxbuf[conn_->rxbuflen] = 0;
        conn_->txbuflen = 0;
        conn_->rxpause_ms = 0;
        EXPECT_EQ(remoteadmin_process(conn_), 2);
        EXPECT_EQ(conn_->rxpause_ms, 0);
        EXPECT_EQ(text(), c.after_pause);
        EXPECT_EQ(conn_->rxbuftaken, conn_->rxbuflen);
    }
}

// A buffer that starts small and grows as replies need it ends with the same text, cut and notice
// as one of the whole size from the start, and grows no further than its replies ask.
TEST(RemoteadminGrowingBuffer, SameRepliesAsAWholeBuffer)
{
    constexpr ssize_t kSize = 256;
    struct Case {
        const char *name;
        std::vector<size_t> appends;  // bytes of each append
        ssize_t most_held;            // the growing buffer holds at most this much after
    };
    const Case cases[] = {
        {"one short line", {10}, 16},
        {"lines that grow it step by step", {10, 20, 40}, 128},
        {"one reply over the whole size", {300}, kSize},
        {"fills exactly", {100, 155}, kSize},
        {"cut after filling", {200, 100, 3}, kSize},
    };
    protocoldef row = *request_protocol_find("remoteadmin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        protocoldef whole_row = row;
        whole_row.txbufsize = kSize;
        whole_row.txbufmax = 0;
        protocoldef growing_row = row;
        growing_row.txbufsize = 16;
        growing_row.txbufmax = kSize;
        Connection *whole = request_conn_init(0, &whole_row);
        Connection *growing = request_conn_init(0, &growing_row);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(growing, nullptr);
        EXPECT_EQ(growing->protocol.txbufsize, 16);
        EXPECT_EQ(remoteadmin_txbuf_limit(growing), kSize);
        char fill = 'a';
        for (size_t n : c.appends) {
            std::string text(n, fill++);
            remoteadmin_response(whole, 1, text.c_str());
            remoteadmin_response(growing, 1, text.c_str());
        }
        EXPECT_EQ(std::string(growing->txbuf, (size_t)growing->txbuflen), std::string(whole->txbuf, (size_t)whole->txbuflen));
        EXPECT_EQ(growing->txbuf[growing->txbuflen], 0);
        EXPECT_LE(growing->protocol.txbufsize, c.most_held);
        // Text another part writes straight in gets the whole room.
        EXPECT_EQ(remoteadmin_txbuf_reserve_all(growing), kSize - growing->txbuflen);
        request_conn_free(whole);
        request_conn_free(growing);
    }
}

}  // namespace
