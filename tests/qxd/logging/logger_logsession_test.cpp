// Request-log sessions fed by the real logger thread in-process: entries from the policy queue and
// from the remote queue reach the sessions after their pass, in each session's own form; sessions
// keep the latest lines, expire unsampled, and exist only while logging runs.
#include "logger_logsession.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debug_stderr.h"
#include "logger.h"
#include "logger_protocol.h"
#include "logger_recording.h"
#include "qxtest.h"
#include "qxtime.h"

namespace {

using Lines = std::vector<std::string>;

// SetUp puts this into current_time, and the frame of entry V carries no time of its own, so each
// expected line starts with these ten digits.
const time_t kTime = 1700000000;

// The 18-byte version-1 frame of entry V: 10.1.2.3, user u, group g, categories "5", allowed, url x.
const unsigned char kFrameV[] = {0x12, 0x00, 0x00, 0x00, 0x01, 0x03, 0x02, 0x01, 0x0a,
                                 0x75, 0x00, 0x67, 0x00, 0x05, 0x00, 0x00, 0x78, 0x00};

// A decoded entry's texts lie in its own block: only a text replaced before is freed here, the
// entry's release frees the new one.
void set_text(logger_entry *e, char **field, const char *value)
{
    // The addresses are compared as integers because ordering pointers into unrelated blocks is
    // not defined. The block is the half-open range from start to start + block_size. A null field
    // lies below start and goes to free, which ignores it.
    const uintptr_t start = reinterpret_cast<uintptr_t>(e);
    const uintptr_t at = reinterpret_cast<uintptr_t>(*field);
    if (at < start || at >= start + e->block_size)
        free(*field);
    *field = value != nullptr ? strdup(value) : nullptr;
}

// Replaces the number set alone. The entry's all_catstr keeps the text it was decoded with, so
// after this call the set may hold 9 while the text still says "5"; the cats=abc case depends on
// that.
void set_cats(logger_entry *e, std::initializer_list<uint32_t> cats)
{
    category_free(e->cats);
    e->cats = category_new();
    for (uint32_t c : cats)
        category_add_number(e->cats, c);
}

// Entry V as the remote-log receiver decodes it, changed by `change`, onto the remote queue.
void offer_v(void (*change)(logger_entry *) = nullptr)
{
    // The decoder is given a writable copy that begins after the header, since kFrameV is const
    // and the header is not part of the body.
    std::vector<unsigned char> body(kFrameV + LOGGER_PROTOCOL_HEADER_SIZE, kFrameV + sizeof(kFrameV));
    logger_buffer in{static_cast<int32_t>(body.size()), body.data()};
    logger_entry *entry = nullptr;
    // A failed ASSERT here leaves this helper alone, not the test that called it. `change` is a
    // plain function pointer, so the lambdas passed in cannot capture anything.
    ASSERT_EQ(logger_protocol_decode_v1(&in, &entry), 1);
    if (change != nullptr)
        change(entry);
    // On 0 the logger owns the entry, and its thread may already be using or freeing it, so
    // `change` has to run before this call. On any other result the entry is still ours to free.
    if (logger_from_remote_log(entry) != 0) {
        logger_logger_entry_free(entry);
        ADD_FAILURE() << "the logger refused the entry";
    }
}

// Holds copies, so it outlives the sample it was filled from. `present` tells a session that does
// not exist from one that merely has no lines.
struct Taken {
    bool present = false;
    unsigned int overflow = 0;
    Lines lines;
};

// After the pass that carried every entry offered so far.
Taken take(const char *name)
{
    logger_flush();
    Taken out;
    // Sampling also empties the session: a second take of the same name returns no lines and an
    // overflow of 0. Each expectation on a session therefore needs all its entries offered
    // beforehand.
    logsession_sample_t *sample = logger_logsession_sample(name);
    if (sample == nullptr)
        return out;
    out.present = true;
    out.overflow = sample->overflow;
    out.lines = sample->entries;
    EXPECT_EQ(sample->size, sample->entries.size());
    // The sample belongs to the caller, and its strings have been copied into `out` by now.
    logsession_sample_destroy(sample);
    return out;
}

// Expands exactly user=alice into two group names and answers null to anything else. The result is
// a fresh heap string that nothing here keeps, so freeing it falls to the receiver.
char *expand_g1_g2(const char *name, const char *value)
{
    return strcmp(name, "user") == 0 && strcmp(value, "alice") == 0 ? strdup("g1,g2") : nullptr;
}
// An expander that finds nothing is not the same as no expander: with this one user=alice stores
// neither g1 nor g3, while with a null callback it stores both.
char *expand_none(const char *, const char *)
{
    return nullptr;
}

class LoggerLogsessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is a global shared with the other tests of the process, so the value found
        // here is put back in TearDown.
        saved_time_ = current_time.load();
        current_time = kTime;
        qxtest::LoggerRecorder::get().reset();
    }
    void TearDown() override
    {
        // The logger stops before the clock is restored, so that its thread does not run a pass,
        // with its check for expired sessions, on a time that has jumped.
        qxtest::logger_test_stop();
        current_time = saved_time_;
    }
    void start(std::vector<std::string> extra = {})
    {
        // The identifier goes in front, so lines given by a test come after it in the
        // configuration.
        extra.insert(extra.begin(), "logger_identifier qx1");
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_start(extra), 0) << quiet.text();
    }
    time_t saved_time_ = 0;
};

// A request as the policy engine hands it to the logger.
struct Request {
    // Value-initialised, so whatever the constructor leaves out is zero or null: no group, no
    // policy, no denied set, no user agent.
    policy_request r{};
    Request(const char *url, const char *user)
    {
        r.log_cats = category_new();
        category_add_number(r.log_cats, 5);
        r.request_url = strdup(url);
        // Borrowed, unlike the category set and the URL: the destructor does not free it, so the
        // caller's string has to outlive the request.
        r.log_username = const_cast<char *>(user);
        r.clientid = -1;
        r.request_ipaddr.family = AF_INET;
        r.request_ipaddr.addr.ip = inet_addr("10.0.0.1");
    }
    ~Request()
    {
        category_free(r.log_cats);
        free(r.request_url);
    }
    // A copy would hold the same set and URL pointers, and both destructors would free them.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
};

}  // namespace

TEST_F(LoggerLogsessionTest, DeniedRequestsWithChosenColumns)
{
    start();
    // The two numbers are the lines the session keeps and the bytes allowed for one line. output=
    // picks the columns after the time, here the URL and then the user.
    ASSERT_EQ(logger_logsession_create("s1", "deniedflag=1 output=url,user", 10, 256, nullptr), 0);
    Request denied("http://a/", "bob");
    Request allowed("http://b/", "bob");
    // The last argument is the verdict: 0 makes this a denied request, 1 in the next call an
    // allowed one. With deniedflag=1 just the first may reach the session.
    ASSERT_EQ(logger_request_log(&denied.r, nullptr, 0), 0);
    ASSERT_EQ(logger_request_log(&allowed.r, nullptr, 1), 0);
    Taken t = take("s1");
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.lines, (Lines{"1700000000 http://a/ bob\n"}));
    EXPECT_EQ(t.overflow, 0u);
}

TEST_F(LoggerLogsessionTest, FormsOfRemoteEntries)
{
    start();
    // The five sessions see the same two entries, so the differences below come from the queries
    // alone. A null query gives plain text with all columns.
    ASSERT_EQ(logger_logsession_create("json", "json=1", 10, 256, nullptr), 0);
    ASSERT_EQ(logger_logsession_create("text", nullptr, 10, 256, nullptr), 0);
    ASSERT_EQ(logger_logsession_create("agent", "output=agent", 10, 256, nullptr), 0);
    ASSERT_EQ(logger_logsession_create("url", "output=url", 10, 256, nullptr), 0);
    ASSERT_EQ(logger_logsession_create("urljson", "output=url json=1", 10, 256, nullptr), 0);
    offer_v();
    // The second entry carries characters that could break a line apart. In text the space in the
    // user becomes ";", so the column count holds, while JSON keeps it. The newline in the agent
    // is written as %0A, and an absent agent as "-".
    offer_v([](logger_entry *e) {
        set_text(e, &e->user, "a b");
        set_text(e, &e->user_agent, "a\nb");
    });
    // JSON members are keyed by column number, with "7" for the time and "1" for the URL, and
    // these lines have no trailing newline, unlike the text form.
    EXPECT_EQ(take("json").lines,
              (Lines{R"({"7":"1700000000","1":"x","2":"10.1.2.3","3":"u","4":"g","6":"0","5":"5"})",
                     R"({"7":"1700000000","1":"x","2":"10.1.2.3","3":"a b","4":"g","6":"0","5":"5"})"}));
    EXPECT_EQ(take("text").lines,
              (Lines{"1700000000 x 10.1.2.3 u g 0 5\n", "1700000000 x 10.1.2.3 a;b g 0 5\n"}));
    EXPECT_EQ(take("agent").lines, (Lines{"1700000000 -\n", "1700000000 a%0Ab\n"}));
    EXPECT_EQ(take("url").lines, (Lines{"1700000000 x\n", "1700000000 x\n"}));
    EXPECT_EQ(take("urljson").lines, (Lines{R"({"7":"1700000000","1":"x"})", R"({"7":"1700000000","1":"x"})"}));
}

TEST_F(LoggerLogsessionTest, LongUrlInA256ByteSessionFitsInBothForms)
{
    start();
    ASSERT_EQ(logger_logsession_create("text", nullptr, 4, 256, nullptr), 0);
    ASSERT_EQ(logger_logsession_create("json", "json=1", 4, 256, nullptr), 0);
    // The lambda builds the URL itself because it cannot capture one. The temporary string lives
    // until set_text has copied it.
    offer_v([](logger_entry *e) { set_text(e, &e->url, ("http://x/" + std::string(1991, 'a')).c_str()); });
    std::string url = "http://x/" + std::string(1991, 'a');
    Lines text = take("text").lines;
    ASSERT_EQ(text.size(), 1u);
    // Only the URL is shortened; the columns after it stay whole. The line is 11 bytes of time and
    // space, 221 of URL, 3 dots and 18 for the remaining columns with the newline, which makes
    // 253.
    EXPECT_EQ(text[0], "1700000000 " + url.substr(0, 221) + "... 10.1.2.3 u g 0 5\n");
    EXPECT_EQ(text[0].size(), 253u);
    Lines json = take("json").lines;
    ASSERT_EQ(json.size(), 1u);
    EXPECT_LE(json[0].size(), 253u);
    // Parsing shows that the cut left valid JSON, with its quotes and braces closed. Column "5"
    // checked below comes after the URL, so it shows that later members survived too.
    cJSON *parsed = cJSON_Parse(json[0].c_str());
    ASSERT_NE(parsed, nullptr) << json[0];
    // Copied into a string because valuestring belongs to the parsed tree, which is deleted at the
    // end.
    std::string member = cJSON_GetObjectItemCaseSensitive(parsed, "1")->valuestring;
    EXPECT_EQ(member.substr(member.size() - 3), "...");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(parsed, "5")->valuestring, "5");
    cJSON_Delete(parsed);
}

TEST_F(LoggerLogsessionTest, CreationResultsAndTakenNames)
{
    start();
    struct Case {
        const char *name;
        const char *query;
        int rc;
    } cases[] = {
        {"bad", "foo=1", -1},
        {"empty", "group=", 0},
        {"all", nullptr, 0},
        {"all", "output=url", -1},  // the name is taken
    };
    // The order of the table matters: the second "all" can be refused only after the first one
    // exists.
    for (const Case &c : cases)
        EXPECT_EQ(logger_logsession_create(c.name, c.query, 10, 256, nullptr), c.rc) << c.name;
    offer_v();
    EXPECT_FALSE(take("bad").present);
    // A filter with an empty value, as in group=, is accepted and filters nothing out.
    EXPECT_EQ(take("empty").lines, (Lines{"1700000000 x 10.1.2.3 u g 0 5\n"}));
    // Had the refused second creation replaced the query, output=url would have given "1700000000
    // x" here instead of the full set of columns.
    EXPECT_EQ(take("all").lines, (Lines{"1700000000 x 10.1.2.3 u g 0 5\n"}));  // untouched
}

TEST_F(LoggerLogsessionTest, QueriesSelectEntries)
{
    start();
    // A null change offers entry V as decoded; `stored` says whether the session's query should
    // let the entry in.
    struct Offer {
        void (*change)(logger_entry *);
        bool stored;
    };
    struct Case {
        const char *query;
        logger_logsession_expand_func expand;
        std::vector<Offer> offers;
    } cases[] = {
        {"cats=9 negcats=14",
         nullptr,
         {{[](logger_entry *e) { set_cats(e, {9, 20}); }, true},
          {[](logger_entry *e) { set_cats(e, {9, 14}); }, false}}},
        {"cats=abc",
         nullptr,
         {{[](logger_entry *e) { set_cats(e, {9}); }, false},
          {nullptr, false},  // a v1 entry: its all_catstr "5" counts
          {[](logger_entry *e) { set_text(e, &e->all_catstr, ""); }, true}}},
        {"group=sal",
         nullptr,
         {{[](logger_entry *e) { set_text(e, &e->group, "SALES-EU"); }, true},
          {[](logger_entry *e) { set_text(e, &e->group, "mkt"); }, false}}},
        {"group=!sales",
         nullptr,
         {{[](logger_entry *e) { set_text(e, &e->group, "SALES-EU"); }, false},
          {[](logger_entry *e) { set_text(e, &e->group, "mkt"); }, true}}},
        {"clientname=^b",
         nullptr,
         {{[](logger_entry *e) { set_text(e, &e->user, "bob"); }, true}, {nullptr, false}}},
        {"clientipaddress=^10\\.1\\.",
         nullptr,
         {{nullptr, true}, {[](logger_entry *e) { e->ip.addr.ip = inet_addr("10.11.2.3"); }, false}}},
        {"type=auth",
         nullptr,
         {{[](logger_entry *e) { e->type = PREQ_AUTH; }, true}, {nullptr, false}}},
        {"deniedflag=0", nullptr, {{nullptr, true}, {[](logger_entry *e) { e->status = 1; }, false}}},
        {"user=alice",
         expand_g1_g2,
         {{[](logger_entry *e) { set_text(e, &e->group, "g1"); }, true},
          {[](logger_entry *e) { set_text(e, &e->group, "g3"); }, false}}},
        {"user=alice",
         expand_none,
         {{[](logger_entry *e) { set_text(e, &e->group, "g1"); }, false},
          {[](logger_entry *e) { set_text(e, &e->group, "g3"); }, false}}},
        {"user=alice",
         nullptr,
         {{[](logger_entry *e) { set_text(e, &e->group, "g1"); }, true},
          {[](logger_entry *e) { set_text(e, &e->group, "g3"); }, true}}},
        {"filter=!x.example",
         nullptr,
         {{[](logger_entry *e) { set_text(e, &e->url, "http://x.example/"); }, false},
          {[](logger_entry *e) { set_text(e, &e->url, "http://y.example/"); }, true}}},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "q" + std::to_string(n++);
        ASSERT_EQ(logger_logsession_create(name.c_str(), c.query, 10, 256, c.expand), 0) << c.query;
        Lines expected;
        for (const Offer &o : c.offers) {
            offer_v(o.change);
            if (o.stored)
                expected.push_back("stored");
        }
        Lines got = take(name.c_str()).lines;
        // The texts differ from case to case, so each line is reduced to one word and the
        // comparison comes down to how many entries were stored.
        for (std::string &line : got)
            line = "stored";
        EXPECT_EQ(got, expected) << c.query;
        // Closing the session before the next case leaves a single session open at a time.
        EXPECT_EQ(logger_logsession_destroy(name.c_str()), 0);
    }
}

TEST_F(LoggerLogsessionTest, RingKeepsTheLatestEntries)
{
    start();
    ASSERT_EQ(logger_logsession_create("ring", "output=user", 3, 256, nullptr), 0);
    // Static so that the capture-free lambda can read it. offer_v runs the lambda before it
    // returns, so the logger thread does not touch this variable.
    static const char *next_user;
    for (const char *user : {"u1", "u2", "u3", "u4", "u5"}) {
        next_user = user;
        offer_v([](logger_entry *e) { set_text(e, &e->user, next_user); });
    }
    Taken first = take("ring");
    // Five entries into three places: u4 replaces u1 and u5 replaces u2, which leaves u3 to u5 in
    // order and an overflow of 2.
    EXPECT_EQ(first.lines, (Lines{"1700000000 u3\n", "1700000000 u4\n", "1700000000 u5\n"}));
    EXPECT_EQ(first.overflow, 2u);
    Taken second = take("ring");
    EXPECT_TRUE(second.present);
    EXPECT_TRUE(second.lines.empty());
    EXPECT_EQ(second.overflow, 0u);
}

TEST_F(LoggerLogsessionTest, UnsampledSessionExpiresOnTheLoggerThread)
{
    start();
    ASSERT_EQ(logger_logsession_create("old", nullptr, 3, 256, nullptr), 0);
    // One second past the minute a session may stay unsampled, counted from its creation at kTime.
    current_time = kTime + 61;
    logger_flush();  // a pass of the thread, which checks the sessions once the minute is over
    EXPECT_FALSE(take("old").present);
    // Destroying a name that is already gone counts as success.
    EXPECT_EQ(logger_logsession_destroy("old"), 0);
}

TEST_F(LoggerLogsessionTest, NoSessionsWhileLoggingIsDisabled)
{
    {
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_start({"logger_disabled 1", "logger_identifier qx1"}), 0);
    }
    // With logging disabled, creation fails and sampling finds nothing, yet destroying an unknown
    // name still returns 0.
    EXPECT_EQ(logger_logsession_create("s", nullptr, 3, 256, nullptr), -1);
    EXPECT_EQ(logger_logsession_sample("s"), nullptr);
    EXPECT_EQ(logger_logsession_destroy("s"), 0);
    {
        qxtest::StderrCapture quiet;
        // A reload that enables logging is enough for sessions to work; no stop and fresh start is
        // needed.
        ASSERT_EQ(qxtest::logger_test_reload({"logger_identifier qx1"}, true), 0) << quiet.text();
    }
    EXPECT_EQ(logger_logsession_create("s", nullptr, 3, 256, nullptr), 0);
    offer_v();
    EXPECT_EQ(take("s").lines, (Lines{"1700000000 x 10.1.2.3 u g 0 5\n"}));
    // Stopped here rather than in TearDown, to see that "s", open until now, goes away with the
    // logger and that no new session can be made.
    qxtest::logger_test_stop();
    EXPECT_EQ(logger_logsession_create("s2", nullptr, 3, 256, nullptr), -1);
    EXPECT_EQ(logger_logsession_sample("s"), nullptr);
}

// Administrators open, sample and close sessions while the logger thread offers entries: the
// count read without the set lock never lets an entry reach a half-made or a closed session.
TEST_F(LoggerLogsessionTest, ThreadSessionsComeAndGoWhileEntriesFlow)
{
    start();
    ASSERT_EQ(logger_logsession_create("steady", "output=user", 1000, 256, nullptr), 0);
    std::atomic<bool> done{false};
    std::thread admin([&done] {
        for (int i = 0; !done; i++) {
            // Four names are used in turn, so a session is soon created again under a name just
            // closed. Just this thread uses them, and "steady" stays out of its reach.
            std::string name = "t" + std::to_string(i % 4);
            logger_logsession_create(name.c_str(), i % 2 ? "json=1" : "deniedflag=0", 8, 256, nullptr);
            logsession_sample_destroy(logger_logsession_sample(name.c_str()));
            logger_logsession_destroy(name.c_str());
        }
    });
    const int kEntries = 300;
    for (int i = 0; i < kEntries; i++)
        offer_v();
    // Taken while the admin thread is still at work. No ASSERT stands in this body between the
    // thread's start and its join, because leaving early would destroy a joinable thread and end
    // the process.
    Taken t = take("steady");
    // Has to come before the join, since the admin loop ends on nothing else.
    done = true;
    admin.join();
    // Kept and overwritten lines together must account for each offered entry, however the other
    // sessions came and went meanwhile.
    EXPECT_EQ(t.lines.size() + t.overflow, static_cast<size_t>(kEntries));
    EXPECT_EQ(t.lines.front(), "1700000000 u\n");
}
