// The logger in-process with a recording output: the entry points, queue limits and stopped
// queues, failure modes, routing, flush and shutdown.
#include <arpa/inet.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "debug_stderr.h"
#include "logger.h"
#include "logger_recording.h"
#include "qxtest.h"
#include "qxtime.h"
#include "stats_uniqueip.h"

namespace {

using qxtest::LoggerRecorder;
using qxtest::RecordedEntry;

// The tests' clock starts here and moves only when a test sets current_time, so entry times and
// the one-second delay of shutdown mode do not depend on real time.
const time_t T0 = 1893456000;

qx_ipaddr v4(const char *text)
{
    // Cleared as a whole first, because addresses are compared with memcmp and the bytes that IPv4
    // does not use have to agree too.
    qx_ipaddr ip{};
    ip.family = AF_INET;
    ip.addr.ip = inet_addr(text);
    return ip;
}

// A policy request that owns what the engine would own.
struct Request {
    policy_request r{};
    // By default the request has one category, 5, and the user "alice". The user is borrowed and
    // not freed, so a test may point it at a literal or at a string that outlives the request.
    Request(const char *url = "http://a.test/", std::vector<uint32_t> cats = {5})
    {
        r.log_cats = category_new();
        for (uint32_t c : cats)
            category_add_number(r.log_cats, c);
        r.request_url = url != nullptr ? strdup(url) : nullptr;
        r.log_username = const_cast<char *>("alice");
        r.clientid = -1;
        r.request_ipaddr = v4("10.0.0.1");
        r.connection_ipaddr = v4("10.0.0.254");
    }
    ~Request()
    {
        // A test that fills one of these fields must give it heap memory, as it is released here;
        // those left null are passed on as null. Group, policy and masked URL are not released and
        // point at the test's own objects or literals.
        category_free(r.log_cats);
        category_free(r.denied_cats);
        free(r.request_url);
        free(r.protocol_url);
        free(r.user_agent);
        free(r.referrer);
        free(r.data);
    }
};

int queue_size(const logger_queue *queue)
{
    int size = 0;
    // The state call takes null for a value that is not wanted, so size and stop mark can be read
    // separately.
    logger_queue_state(queue, &size, nullptr);
    return size;
}

int queue_stopped(const logger_queue *queue)
{
    int stopped = 0;
    logger_queue_state(queue, nullptr, &stopped);
    return stopped;
}

// Appends one entry whose batch the output fails with result, and from then on every empty pass
// of rows too. The empty passes fail only once that batch is in the output: one failing before it
// would stop the queue first, and the entry would be discarded or left waiting.
::testing::AssertionResult first_entry_then_failures(int result, std::vector<int> rows)
{
    LoggerRecorder &rec = LoggerRecorder::get();
    // The script covers the first batch alone. What later passes without entries report is set by
    // set_empty_result below.
    rec.script(LOGGER_POLICY_HANDLER, {result});
    // Has to be set before the entry is logged, or the thread could carry the entry through the
    // output before the hold is in place.
    rec.hold_next();
    Request first;
    if (logger_request_log(&first.r, nullptr, 1) != 0)
        return ::testing::AssertionFailure() << "the first entry was refused";
    if (!rec.wait_holding(qxtest::kEventWait))
        return ::testing::AssertionFailure() << "the first entry never reached the output";
    // The thread stands inside the output at this point, so no empty pass can run before its
    // result is set.
    for (int row : rows)
        rec.set_empty_result(row, result);
    rec.release();
    // Recorded does not yet mean that the logger has acted on the result, so callers that need the
    // queue stopped go on to wait for queue_stopped.
    if (!rec.wait_entries(LOGGER_POLICY_HANDLER, 1, qxtest::kEventWait))
        return ::testing::AssertionFailure() << "the first batch was not recorded";
    return ::testing::AssertionSuccess();
}

// Counts the entries a queue accepted. Requests let through while logging is disabled appear
// neither here nor in failed().
unsigned long okay() { return logger_stats.qxdLoggerQueueAddOkayCount; }
// Counts refused and discarded entries alike, so it also rises for a discard, where the caller
// still gets 0.
unsigned long failed() { return logger_stats.qxdLoggerQueueAddFailedCount; }

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        current_time = T0;
        LoggerRecorder::get().reset();
    }
    void TearDown() override
    {
        // The hook is cleared only after the thread has stopped, because until then the thread may
        // still call it.
        qxtest::logger_test_stop();
        logger_set_self_signal(nullptr);
    }
    void start(std::vector<std::string> extra = {})
    {
        // The identifier is inserted in front, and the start's messages are captured and shown
        // just on failure. A failed ASSERT in here returns to the test, which then runs on unless
        // it checks for that.
        extra.insert(extra.begin(), "logger_identifier qx1");
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_start(extra), 0) << quiet.text();
    }
    // Starts the logger with small queue limits that discard at the hard limit, and holds its
    // thread inside the output with one first entry, so that what is added next stays queued.
    void start_held_with_small_limits()
    {
        // The first entry has left the queue by the time the output holds it, so five more fit
        // before the hard limit takes effect.
        start({"logger_queue_soft_limit 3", "logger_queue_hard_limit 5", "logger_queue_hard_limit_discard 1"});
        LoggerRecorder::get().hold_next();
        Request first("http://first.test/");
        ASSERT_EQ(logger_request_log(&first.r, nullptr, 1), 0);
        ASSERT_TRUE(LoggerRecorder::get().wait_holding(30));
    }
    // Logs one request and returns its recorded entry.
    RecordedEntry log_one(Request &req, int ret = 1)
    {
        // The recorder keeps what earlier calls in the same test logged, so the new entry is
        // recognised by the count going up by one.
        size_t before = LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER).size();
        EXPECT_EQ(logger_request_log(&req.r, nullptr, ret), 0);
        logger_flush();
        std::vector<RecordedEntry> all = LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER);
        EXPECT_EQ(all.size(), before + 1);
        // Gives a blank record when nothing arrived, since back() on an empty vector is undefined;
        // the failed count above has reported it by then.
        return all.empty() ? RecordedEntry() : all.back();
    }
};

// ---- E: entry points ----

TEST_F(LoggerTest, EmptyCategoriesLogAsNewUrlAndAbsentOnesAreNotLogged)
{
    qxtest::DebugToStderr debug;
    current_time = T0;
    start();
    Request req("http://a.test/", {});
    std::string log;
    RecordedEntry e;
    {
        qxtest::StderrCapture capture;
        e = log_one(req);
        log = capture.text();
    }
    EXPECT_NE(log.find("log_send_access: Category list is empty when saving to the access log file\n"),
              std::string::npos)
        << log;
    // An empty set is logged as category 254, and the number is written into the request's own set
    // as well, which is why its size is 1 below.
    EXPECT_EQ(e.cats, std::vector<uint32_t>{254});
    EXPECT_EQ(e.catstr, "254");
    EXPECT_EQ(e.all_catstr, "254");
    EXPECT_EQ(req.r.log_cats->num, 1u);
    EXPECT_TRUE(category_has_number(req.r.log_cats, 254));

    Request absent;
    // The set made by the constructor is freed first, since the destructor will see only the null
    // put in its place.
    category_free(absent.r.log_cats);
    absent.r.log_cats = nullptr;
    unsigned long ok_before = okay();
    // A missing set, unlike an empty one, is an error: the call returns -1 and nothing is queued,
    // so neither the accepted count nor the recorded entries change.
    EXPECT_EQ(logger_request_log(&absent.r, nullptr, 1), -1);
    logger_flush();
    EXPECT_EQ(okay(), ok_before);
    EXPECT_EQ(LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER).size(), 1u);
}

TEST_F(LoggerTest, RequestEntryFieldsTable)
{
    start();
    struct Case {
        const char *name;
        const char *request_url;
        const char *protocol_url;
        std::vector<uint32_t> cats;
        std::vector<uint32_t> denied;  // empty: no denied set
        int ret;
        const char *url;
        int status;
        const char *catstr;
        const char *all_catstr;
    };
    // A result of 1 gives status 0 and the full category text; 2 and 4 give status 1 and the text
    // of the denied set, which is empty when there is none. The number set of the entry is the
    // full one in all cases. The URL "-" gives way to the protocol URL only if there is one.
    const Case cases[] = {
        {"allowed", "http://a.test/", nullptr, {5, 17}, {}, 1, "http://a.test/", 0, "5,17", "5,17"},
        {"denied 2", "http://a.test/", nullptr, {5, 17}, {17}, 2, "http://a.test/", 1, "17", "5,17"},
        {"denied 4", "http://a.test/", nullptr, {5, 17}, {17}, 4, "http://a.test/", 1, "17", "5,17"},
        {"denied without denied set", "http://a.test/", nullptr, {5}, {}, 2, "http://a.test/", 1, "", "5"},
        {"dash url takes the protocol url", "-", "tcp://10.0.0.9:443", {5}, {}, 1, "tcp://10.0.0.9:443", 0, "5",
         "5"},
        {"dash url without protocol url", "-", nullptr, {5}, {}, 1, "-", 0, "5", "5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new request per case, so a denied set or protocol URL from one case cannot reach the
        // next.
        Request req(c.request_url, c.cats);
        if (c.protocol_url != nullptr)
            req.r.protocol_url = strdup(c.protocol_url);
        if (!c.denied.empty()) {
            req.r.denied_cats = category_new();
            for (uint32_t d : c.denied)
                category_add_number(req.r.denied_cats, d);
        }
        RecordedEntry e = log_one(req, c.ret);
        EXPECT_EQ(e.url, c.url);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.catstr, c.catstr);
        EXPECT_EQ(e.all_catstr, c.all_catstr);
        EXPECT_EQ(e.cats, c.cats);
        EXPECT_EQ(e.logger_identifier, "qx1");
        EXPECT_EQ(e.time, T0);
        EXPECT_EQ(e.time_source_address, -1);
    }
    // Sets too large for the usual few categories' text room are still logged whole.
    std::vector<uint32_t> many;
    std::string many_text;
    // Sixty numbers of five digits with 59 commas make a text of 359 characters.
    for (uint32_t c = 10000; c < 10060; c++) {
        many.push_back(c);
        many_text += (many_text.empty() ? "" : ",") + std::to_string(c);
    }
    // Result 1 takes the text from the full set and 2 from the denied set. Both hold the same
    // numbers, so one expected text serves for both.
    for (int ret : {1, 2}) {
        SCOPED_TRACE(ret);
        Request req("http://a.test/", many);
        req.r.denied_cats = category_new();
        for (uint32_t c : many)
            category_add_number(req.r.denied_cats, c);
        RecordedEntry e = log_one(req, ret);
        EXPECT_EQ(e.catstr, many_text);
        EXPECT_EQ(e.all_catstr, many_text);
        EXPECT_EQ(e.cats, many);
    }
}

// The category text as the entry must carry it: ten bytes a number and the NUL, whole numbers only.
std::string category_text_of(const cat_t *set)
{
    std::string text;
    // Without a set the text is empty, as for a denied request that has no denied set.
    if (set == nullptr)
        return text;
    // The room grows with the count of numbers and takes no account of commas, so several
    // ten-digit numbers can need more than there is.
    const size_t room = static_cast<size_t>(set->num) * MAX_CAT_STR_LENTH + 1;
    for (uint32_t i = 0; i < set->num; i++) {
        std::string item = (text.empty() ? "" : ",") + std::to_string(set->catnums[i]);
        // The item includes its leading comma, and the extra 1 is the NUL. Stopping before an item
        // that does not fit keeps half a number or a trailing comma out of the text.
        if (text.size() + item.size() + 1 > room)
            break;
        text += item;
    }
    return text;
}

// Every field of the entry a request makes, worked out from the request on its own: texts
// absent, empty, long enough to leave the recycled block size (and just within it), group and
// policy without names, addresses of both families, and ten-digit categories that the text room
// cuts. A field the entry's one-block build gets wrong shows here by name.
TEST_F(LoggerTest, RequestEntriesMatchTheRequestFieldByField)
{
    start();
    // The tag here is an empty string and not null. The two must stay apart in the entry: an empty
    // tag is recorded as "", a missing one as "<null>".
    POLICY_GP named{};
    named.id = 9;
    named.groupname = const_cast<char *>("g 1");
    named.enable_ext_stats = 1;
    named.logfiletag = const_cast<char *>("");
    // Zeroed apart from the id, so the group exists but has no name or tag: the entry must carry
    // the number 3 together with the name "-".
    POLICY_GP nameless{};
    nameless.id = 3;
    POLICY_TP policy{};
    policy.name = const_cast<char *>("p1");
    POLICY_TP policy_nameless{};
    const size_t fixed = sizeof(logger_entry);
    // A URL that makes the entry ask for exactly a recycled block, and one byte more: besides the
    // URL and its NUL it asks for "alice", "-", "-" and "qx1" with their NULs (14 bytes) and the
    // text room of one category twice (11 bytes each).
    const size_t fill = LOGGER_ENTRY_POOL_BLOCK - fixed - 1 - 14 - 22;
    // The prefix is 14 characters long, so the whole URL has exactly `fill` characters.
    const std::string at_bound = "http://b.test/" + std::string(fill - 14, 'x');
    const std::string past_bound = at_bound + "y";
    struct Case {
        const char *name;
        std::string url;
        int ret;
        std::function<void(Request &)> shape;
        // For the URL one byte too long, the expected size is the fixed part, the URL and 37 more
        // bytes: 1 for the URL's NUL, 14 for the short texts and 22 for the two category texts.
        size_t block;  // block size the entry must have; 0: any
    };
    const Case cases[] = {
        {"bare allowed", "http://a.test/", 1, [](Request &) {}, LOGGER_ENTRY_POOL_BLOCK},
        {"everything present, denied", "http://a.test/p?q=1", 2,
         [&](Request &q) {
             // The group and policy are captured by reference and only pointed to, while the texts
             // are duplicated because the request's destructor frees them.
             q.r.group = &named;
             q.r.grouppolicy = &policy;
             q.r.user_agent = strdup("Mozilla/5.0+(X11)");
             q.r.referrer = strdup("http://ref.test/");
             q.r.data = strdup("event data");
             q.r.denied_cats = category_new();
             category_add_number(q.r.denied_cats, 17);
             q.r.destIP = v4("192.0.2.7");
             q.r.clientid = 77;
             q.r.client_enable_ext_stats = 1;
             q.r.http_method = HTTP_POST;
             q.r.type = 4;
         },
         LOGGER_ENTRY_POOL_BLOCK},
        {"empty texts", "http://a.test/", 1,
         [&](Request &q) {
             // An empty user has to arrive empty. The "-" is for a missing user and not for one
             // without characters.
             q.r.log_username = "";
             q.r.user_agent = strdup("");
             q.r.referrer = strdup("");
             q.r.data = strdup("");
             q.r.group = &named;
             q.r.grouppolicy = &policy_nameless;
         },
         0},
        {"group and policy without names, no user", "http://a.test/", 4,
         [&](Request &q) {
             q.r.log_username = nullptr;
             q.r.group = &nameless;
             q.r.grouppolicy = &policy_nameless;
         },
         0},
        {"IPv6 addresses", "http://[2001:db8::1]/", 1,
         [](Request &q) {
             // inet_pton writes all 16 bytes over the IPv4 address set by the constructor; the
             // family has to follow, as it tells which form is meant.
             inet_pton(AF_INET6, "2001:db8::7", q.r.request_ipaddr.addr.ip6);
             q.r.request_ipaddr.family = AF_INET6;
             inet_pton(AF_INET6, "2001:db8::fe", q.r.destIP.addr.ip6);
             q.r.destIP.family = AF_INET6;
         },
         0},
        {"masked URL", "http://a.test/?pw=secret", 1, [](Request &q) { q.r.log_url_masked = "http://a.test/?pw=***"; },
         0},
        {"ten-digit categories are cut by the text room", "http://a.test/", 2,
         [](Request &q) {
             // The full set has four numbers and 41 bytes of room and needs 35, so it is whole.
             // The denied set has two numbers and 21 bytes: the first takes 10, the second with
             // its comma 11, and the NUL would make 22, so just 4000000001 remains.
             for (uint32_t c : {4000000000u, 4000000001u, 4000000002u})
                 category_add_number(q.r.log_cats, c);
             q.r.denied_cats = category_new();
             for (uint32_t c : {4000000001u, 4000000002u})
                 category_add_number(q.r.denied_cats, c);
         },
         0},
        {"categories of every digit count, allowed", "http://a.test/", 1,
         [](Request &q) {
             // Adds both sides of each step in length: 0 and 1, 9 and 10, 99 and 100, up to
             // 99999999 and 100000000. The number after the loop is the largest that 32 bits hold.
             // The loop's own c ends at 1000000000, which still fits.
             for (uint32_t c = 1; c < 1000000000u; c *= 10) {
                 category_add_number(q.r.log_cats, c - 1);
                 category_add_number(q.r.log_cats, c);
             }
             category_add_number(q.r.log_cats, 4294967295u);
         },
         0},
        {"categories of every digit count, denied", "http://a.test/", 2,
         [](Request &q) {
             q.r.denied_cats = category_new();
             // Gives 18, 99, 909 and so on up to 900000009, with the ten-digit 1000000000 added
             // after the loop. None of these products overflows 32 bits.
             for (uint32_t c = 1; c < 1000000000u; c *= 10)
                 category_add_number(q.r.denied_cats, c * 9 + 9);
             category_add_number(q.r.denied_cats, 1000000000u);
         },
         0},
        {"entry exactly a recycled block", at_bound, 1, [](Request &) {}, LOGGER_ENTRY_POOL_BLOCK},
        {"entry one byte past a recycled block", past_bound, 1, [](Request &) {}, fixed + past_bound.size() + 37},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Request req(c.url.c_str());
        c.shape(req);
        const policy_request &r = req.r;
        // The expected values are worked out before the request is logged, because logging may
        // change the request, as it does with an empty category set.
        RecordedEntry want;
        // The masked URL takes precedence, so the password in the request's real URL must not show
        // up in the entry.
        const char *url = r.log_url_masked != nullptr ? r.log_url_masked : r.request_url;
        want.url = url;
        want.user = r.log_username != nullptr ? r.log_username : "-";
        want.group = r.group != nullptr && r.group->groupname != nullptr ? r.group->groupname : "-";
        // "<null>" is how the recorder shows a text pointer that was null, which keeps it distinct
        // from an empty text. The user, group and policy get "-" instead, so they are not null in
        // the entry.
        want.tag = r.group != nullptr && r.group->logfiletag != nullptr ? r.group->logfiletag : "<null>";
        want.policy = r.grouppolicy != nullptr && r.grouppolicy->name != nullptr ? r.grouppolicy->name : "-";
        want.gid = r.group != nullptr ? r.group->id : -1;
        want.group_enable_ext_stats = r.group != nullptr ? r.group->enable_ext_stats : 0;
        want.status = c.ret == 1 ? 0 : 1;
        want.all_catstr = category_text_of(r.log_cats);
        want.catstr = c.ret == 1 ? want.all_catstr : category_text_of(r.denied_cats);
        want.user_agent = r.user_agent != nullptr ? r.user_agent : "<null>";
        want.referrer = r.referrer != nullptr ? r.referrer : "<null>";
        want.data = r.data != nullptr ? r.data : "<null>";

        RecordedEntry e = log_one(req, c.ret);
        EXPECT_EQ(e.url, want.url);
        EXPECT_EQ(e.user, want.user);
        EXPECT_EQ(e.group, want.group);
        EXPECT_EQ(e.tag, want.tag);
        EXPECT_EQ(e.policy, want.policy);
        EXPECT_EQ(e.gid, want.gid);
        EXPECT_EQ(e.group_enable_ext_stats, want.group_enable_ext_stats);
        EXPECT_EQ(e.status, want.status);
        EXPECT_EQ(e.catstr, want.catstr);
        EXPECT_EQ(e.all_catstr, want.all_catstr);
        EXPECT_EQ(e.user_agent, want.user_agent);
        EXPECT_EQ(e.referrer, want.referrer);
        EXPECT_EQ(e.data, want.data);
        EXPECT_EQ(e.logger_identifier, "qx1");
        EXPECT_EQ(e.clientid, r.clientid);
        EXPECT_EQ(e.client_enable_ext_stats, static_cast<int>(r.client_enable_ext_stats));
        EXPECT_EQ(e.http_method, r.http_method);
        EXPECT_EQ(e.type, r.type);
        // Compares family and address in one go, so an IPv6 address has to arrive with all its
        // bytes.
        EXPECT_EQ(memcmp(&e.ip, &r.request_ipaddr, sizeof e.ip), 0);
        EXPECT_EQ(memcmp(&e.peer_address, &r.connection_ipaddr, sizeof e.ip), 0);
        qx_ipaddr dst{};
        if (r.destIP.family != 0) {
            dst = r.destIP;
        } else {
            dst.family = AF_INET;
            dst.addr.ip = 0xFFFFFFFFu;
        }
        EXPECT_EQ(memcmp(&e.dstip, &dst, sizeof dst), 0);
        EXPECT_TRUE(e.has_cats);
        // The number set must be complete even in the case where the category text was cut.
        EXPECT_EQ(e.cats, std::vector<uint32_t>(r.log_cats->catnums, r.log_cats->catnums + r.log_cats->num));
        EXPECT_EQ(e.cats_size, r.log_cats->size);
        EXPECT_EQ(e.time, T0);
        EXPECT_EQ(e.time_source_address, -1);
        // From here on come the fields a policy request has no value for; they must be null or
        // zero and not left over from an entry that used the same block before.
        EXPECT_EQ(e.module, "<null>");
        EXPECT_EQ(e.workstation, "<null>");
        EXPECT_EQ(e.screenshot, "<null>");
        EXPECT_EQ(e.pid, 0);
        EXPECT_EQ(e.cat, 0);
        EXPECT_EQ(e.protected_fields, 0);
        EXPECT_TRUE(e.texts_in_block);
        // Where no exact size is given, the block must at least hold the fixed part and the URL
        // with its NUL.
        if (c.block != 0)
            EXPECT_EQ(e.block_size, c.block);
        else
            EXPECT_GE(e.block_size, fixed + e.url.size() + 1);
    }
}

// Short texts are copied in fixed-size moves chosen by length: every length across those
// classes and past them, in every text field at once (each its own letters, so a text that runs
// into its neighbour shows), with group and policy names measured at load or not.
TEST_F(LoggerTest, TextsOfEveryLengthAroundTheShortCopiesArriveWhole)
{
    start();
    // Letters run on from `first` and start again after 23, so the highest character, 'h' plus 22,
    // is '~' and all of them stay printable.
    auto text = [](size_t length, char first) {
        std::string out;
        for (size_t i = 0; i < length; i++)
            out += static_cast<char>(first + i % 23);
        return out;
    };
    for (bool measured : {false, true}) {
        // The text sits in all the fields at the same length, from none to 40 characters, so
        // neighbouring copies change size together.
        for (size_t length = 0; length <= 40; length++) {
            SCOPED_TRACE(std::to_string(length) + (measured ? " measured at load" : " measured per entry"));
            const std::string url = "http://a.test/" + text(length, 'a');
            const std::string user = text(length, 'b');
            const std::string group_name = text(length, 'c');
            const std::string tag = text(length, 'd');
            const std::string policy_name = text(length, 'e');
            const std::string agent = text(length, 'f');
            const std::string referrer = text(length, 'g');
            const std::string data = text(length, 'h');
            POLICY_GP group{};
            group.id = 5;
            group.groupname = const_cast<char *>(group_name.c_str());
            // The stored size includes the NUL, and 0 means not measured. An empty name that was
            // measured therefore has size 1 and is not mistaken for an unmeasured one.
            group.groupname_size = measured ? group_name.size() + 1 : 0;
            group.logfiletag = const_cast<char *>(tag.c_str());
            POLICY_TP policy{};
            policy.name = const_cast<char *>(policy_name.c_str());
            policy.name_size = measured ? policy_name.size() + 1 : 0;
            Request req(url.c_str());
            // This and the names above point into the strings of this round, which live until
            // log_one has flushed and returned the record.
            req.r.log_username = user.c_str();
            req.r.group = &group;
            req.r.grouppolicy = &policy;
            req.r.user_agent = strdup(agent.c_str());
            req.r.referrer = strdup(referrer.c_str());
            req.r.data = strdup(data.c_str());
            RecordedEntry e = log_one(req, 1);
            EXPECT_EQ(e.url, url);
            EXPECT_EQ(e.user, user);
            EXPECT_EQ(e.group, group_name);
            EXPECT_EQ(e.tag, tag);
            EXPECT_EQ(e.policy, policy_name);
            EXPECT_EQ(e.user_agent, agent);
            EXPECT_EQ(e.referrer, referrer);
            EXPECT_EQ(e.data, data);
            EXPECT_EQ(e.logger_identifier, "qx1");
        }
    }
    // A user of "-" needs no measuring; one that only begins with it does.
    for (const char *user : {"-", "-x", "--", ""}) {
        SCOPED_TRACE(user);
        Request req;
        req.r.log_username = user;
        EXPECT_EQ(log_one(req).user, user);
    }
}

TEST_F(LoggerTest, GroupPolicyAndAddressesOfTheRequest)
{
    start();
    Request bare;
    // With neither group nor policy the names become "-" and the group number -1, which a real
    // group with number 0 could not be confused with.
    RecordedEntry e = log_one(bare);
    EXPECT_EQ(e.group, "-");
    EXPECT_EQ(e.gid, -1);
    EXPECT_EQ(e.tag, "<null>");
    EXPECT_EQ(e.policy, "-");
    EXPECT_EQ(e.group_enable_ext_stats, 0);
    EXPECT_EQ(e.dstip.family, AF_INET);
    EXPECT_EQ(e.dstip.addr.ip, 0xFFFFFFFFu);
    EXPECT_EQ(e.ip.addr.ip, inet_addr("10.0.0.1"));
    EXPECT_EQ(e.peer_address.addr.ip, inet_addr("10.0.0.254"));
    EXPECT_EQ(e.user, "alice");
    EXPECT_EQ(e.user_agent, "<null>");

    Request full;
    POLICY_GP group{};
    group.id = 7;
    group.groupname = const_cast<char *>("g1");
    group.enable_ext_stats = 1;
    group.logfiletag = const_cast<char *>("t1");
    POLICY_TP policy{};
    policy.name = const_cast<char *>("p1");
    full.r.group = &group;
    full.r.grouppolicy = &policy;
    full.r.destIP = v4("192.0.2.7");
    full.r.clientid = 42;
    full.r.client_enable_ext_stats = 1;
    full.r.user_agent = strdup("ua");
    full.r.referrer = strdup("http://ref.test/");
    full.r.data = strdup("d");
    full.r.http_method = HTTP_POST;
    full.r.type = 3;
    e = log_one(full);
    EXPECT_EQ(e.group, "g1");
    EXPECT_EQ(e.gid, 7);
    EXPECT_EQ(e.group_enable_ext_stats, 1);
    EXPECT_EQ(e.tag, "t1");
    EXPECT_EQ(e.policy, "p1");
    EXPECT_EQ(e.dstip.addr.ip, inet_addr("192.0.2.7"));
    EXPECT_EQ(e.clientid, 42);
    EXPECT_EQ(e.client_enable_ext_stats, 1);
    EXPECT_EQ(e.user_agent, "ua");
    EXPECT_EQ(e.referrer, "http://ref.test/");
    EXPECT_EQ(e.data, "d");
    EXPECT_EQ(e.http_method, HTTP_POST);
    EXPECT_EQ(e.type, 3);
}

TEST_F(LoggerTest, AccessLogEntry)
{
    start();
    cat_t *cats = category_new();
    category_add_number(cats, 5);
    // The address goes in by itself, without a family, and must come out as IPv4. The set remains
    // the caller's and is freed at the end.
    EXPECT_EQ(logger_access_log(inet_addr("10.1.2.3"), const_cast<char *>("BVNaddurl"), const_cast<char *>("-"),
                                const_cast<char *>("x"), 1, cats, const_cast<char *>("q")),
              0);
    logger_flush();
    std::vector<RecordedEntry> all = LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER);
    ASSERT_EQ(all.size(), 1u);
    const RecordedEntry &e = all[0];
    EXPECT_EQ(e.ip.family, AF_INET);
    EXPECT_EQ(e.ip.addr.ip, inet_addr("10.1.2.3"));
    EXPECT_EQ(e.user, "BVNaddurl");
    EXPECT_EQ(e.group, "-");
    EXPECT_EQ(e.url, "x");
    EXPECT_EQ(e.user_agent, "q");
    EXPECT_EQ(e.policy, "-");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.catstr, "5");
    EXPECT_EQ(e.all_catstr, "5");
    // Peer and destination stay blank on this path, unlike a policy request, whose missing
    // destination is filled with 255.255.255.255.
    EXPECT_EQ(e.peer_address.family, 0);
    EXPECT_EQ(e.dstip.family, 0);
    EXPECT_EQ(e.logger_identifier, "qx1");
    // A missing set gives 1 here, while logger_request_log answers the same lack with -1, so
    // callers cannot test both functions for the same value.
    EXPECT_EQ(logger_access_log(inet_addr("10.1.2.3"), const_cast<char *>("BVNaddurl"), const_cast<char *>("-"),
                                const_cast<char *>("x"), 1, nullptr, nullptr),
              1);
    category_free(cats);
}

TEST_F(LoggerTest, DisabledLoggingAcceptsEverythingAndBuildsNothing)
{
    {
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_start({"logger_disabled 1"}), 0);
        EXPECT_EQ(quiet.text().find("Logger initializing"), std::string::npos);
    }
    EXPECT_FALSE(logger_running());
    Request req;
    // The result is 0 although nothing is logged: with logging switched off, a request must not be
    // denied for want of a log entry.
    EXPECT_EQ(logger_request_log(&req.r, nullptr, 1), 0);
    cat_t *cats = category_new();
    EXPECT_EQ(logger_access_log(1, const_cast<char *>("u"), const_cast<char *>("g"), const_cast<char *>("x"), 1, cats,
                                nullptr),
              0);
    category_free(cats);
    // As 0 means that the entry was taken, the logger has to free it even though no queue will
    // ever carry it.
    EXPECT_EQ(logger_from_remote_log(logger_logger_entry_new()), 0);  // freed: LSan checks
    logger_flush();  // returns at once without a thread
    EXPECT_EQ(okay(), 0u);
    EXPECT_EQ(failed(), 0u);
}

TEST_F(LoggerTest, ReloadThatEnablesLoggingStartsTheLogger)
{
    {
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_start({"logger_disabled 1", "logger_identifier qx1"}), 0);
    }
    char *dump = logger_config_dump(nullptr, nullptr);
    ASSERT_NE(dump, nullptr);
    // rfind with position 0 looks at the start of the text alone. The identifier is empty although
    // the configuration names qx1, so the other settings are not taken over while logging is
    // disabled.
    EXPECT_EQ(std::string(dump).rfind("logger_disabled 1\nlogger_thread_affinity ALL\nlogger_failure denypage\n"
                                      "logger_identifier \n",
                                      0),
              0u)
        << dump;
    free(dump);
    std::string log;
    {
        qxtest::StderrCapture capture;
        // The second argument 0 makes this a reload and not a first start, so the thread has to be
        // brought up by the reload itself.
        EXPECT_EQ(qxtest::logger_test_start({"logger_identifier qx1"}, 0), 0);
        log = capture.text();
    }
    EXPECT_NE(log.find("Logger initializing\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Logger Thread started\n"), std::string::npos) << log;
    EXPECT_TRUE(logger_running());
    Request req;
    EXPECT_EQ(log_one(req).url, "http://a.test/");
}

// Whether a request is logged now: its entry reaches the output, or it is accepted and dropped.
bool request_logged()
{
    // Both outcomes return 0 from the call, so just the number of recorded entries after a flush
    // can tell them apart.
    size_t before = LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER).size();
    Request req;
    EXPECT_EQ(logger_request_log(&req.r, nullptr, 1), 0);
    logger_flush();
    return LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER).size() > before;
}

TEST_F(LoggerTest, ReloadsChangeLoggerDisabledOnlyOnceInstalled)
{
    start();
    // The steps build on one another: each starts from the state the one before left. `installed`
    // says whether the load goes through as a whole or is given up after the logger has taken
    // part.
    struct Step {
        const char *what;
        std::vector<std::string> lines;
        bool installed;
        bool logged;
    };
    const Step steps[] = {
        {"disabling reload fails", {"logger_disabled 1"}, false, true},
        {"disabling reload installed", {"logger_disabled 1"}, true, false},
        {"enabling reload fails", {}, false, false},
        {"enabling reload installed", {}, true, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(qxtest::logger_test_reload(s.lines, s.installed), 0);
        // Holds after the disabling step too: the thread keeps running and the entries are dropped
        // before they reach it.
        EXPECT_TRUE(logger_running());
        EXPECT_EQ(request_logged(), s.logged);
    }
    // Entries dropped because logging is disabled are not failures.
    EXPECT_EQ(failed(), 0u);
}

TEST_F(LoggerTest, AFailedReloadThatStartedTheLoggerStopsItAgain)
{
    {
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_start({"logger_disabled 1", "logger_identifier qx1"}), 0);
    }
    std::string log;
    {
        qxtest::StderrCapture capture;
        // Fails in the logger's own start, before its thread.
        EXPECT_NE(qxtest::logger_test_reload({"logger_identifier qx1", "logger_queue_soft_limit 10000"}, false), 0);
        // A soft limit of 10000 is refused while the default hard limit of 10000 stands, so no
        // thread was created.
        EXPECT_FALSE(logger_running());
        // Starts the thread, and another module fails the load.
        EXPECT_EQ(qxtest::logger_test_reload({"logger_identifier qx1", "logger_queue_hard_limit 20000"}, false), 0);
        EXPECT_FALSE(logger_running());
        log = capture.text();
    }
    // The first attempt ended before its thread existed, so this message can only come from the
    // second, whose thread was started and then stopped again.
    EXPECT_NE(log.find("Logger Thread shutting down queues are empty\n"), std::string::npos) << log;
    // Logging stays off as the configuration in service says: no entry is refused.
    EXPECT_FALSE(request_logged());
    EXPECT_EQ(failed(), 0u);

    // The next enabling load starts the logger with its own settings, none of the failed ones'.
    {
        qxtest::StderrCapture quiet;
        ASSERT_EQ(qxtest::logger_test_reload({"logger_identifier qx2"}, true), 0) << quiet.text();
    }
    EXPECT_TRUE(logger_running());
    Request req;
    EXPECT_EQ(log_one(req).logger_identifier, "qx2");
    char *dump = logger_config_dump(nullptr, nullptr);
    ASSERT_NE(dump, nullptr);
    // These are the default limits. Neither the 10000 nor the 20000 of the two failed loads has
    // been left behind.
    EXPECT_NE(std::string(dump).find("logger_queue_soft_limit 4000\nlogger_queue_hard_limit 10000\n"),
              std::string::npos)
        << dump;
    free(dump);
}

// ---- Q: queues and the thread ----

TEST_F(LoggerTest, ThreadHardLimitWithDiscard)
{
    // An ASSERT that fails inside the helper returns from the helper alone; this wrapper makes the
    // test stop as well.
    ASSERT_NO_FATAL_FAILURE(start_held_with_small_limits());
    LoggerRecorder &rec = LoggerRecorder::get();
    for (int i = 0; i < 7; i++) {
        Request req(("http://e" + std::to_string(i) + ".test/").c_str());
        // The call returns 0 for the discarded entries as well: in discard mode a full queue loses
        // the entry and does not deny the request.
        EXPECT_EQ(logger_request_log(&req.r, nullptr, 1), 0) << i;
    }
    EXPECT_EQ(queue_size(&logger_policy_queue), 5);  // the thread is held in the output
    // Of seven adds, five fit. Two of those five lie above the soft limit of 3, and the last two
    // meet the hard limit and are discarded.
    EXPECT_EQ(logger_stats.qxdLoggerQueueSoftLimitHitCount, 2u);
    EXPECT_EQ(logger_stats.qxdLoggerQueueAddHardLimitDiscardCount, 2u);
    EXPECT_EQ(failed(), 2u);
    // This counter is for adds that wait at the hard limit, which does not happen in discard mode.
    EXPECT_EQ(logger_stats.qxdLoggerQueueHardLimitHitCount, 0u);
    rec.release();
    ASSERT_TRUE(rec.wait_entries(LOGGER_POLICY_HANDLER, 6, 30));
    std::vector<RecordedEntry> all = rec.entries(LOGGER_POLICY_HANDLER);
    // The entry held in the output comes first, then e0 to e4 in the order they were added; hence
    // the index shifted by one below.
    ASSERT_EQ(all.size(), 6u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(all[static_cast<size_t>(i) + 1].url, "http://e" + std::to_string(i) + ".test/");
}

// Received entries added as one list under one lock hold are counted and limited one by one, as
// single adds would be, and keep their order; a refused list is left whole with its receiver.
TEST_F(LoggerTest, ThreadListAddCountsEachEntryAndLeavesARefusedOneWithTheCaller)
{
    ASSERT_NO_FATAL_FAILURE(start_held_with_small_limits());
    LoggerRecorder &rec = LoggerRecorder::get();
    std::vector<logger_entry *> list;
    for (int i = 0; i < 7; i++) {
        list.push_back(logger_logger_entry_new());
        list.back()->url = strdup(("http://r" + std::to_string(i) + ".test/").c_str());
    }
    // The result is the number of entries taken over, which includes the discarded ones. The
    // limits count per queue, so the policy entry held in the output takes no place here.
    EXPECT_EQ(logger_from_remote_log_list(list.data(), 7), 7);  // two of them discarded and freed
    EXPECT_EQ(queue_size(&logger_qxlogger_queue), 5);
    EXPECT_EQ(logger_stats.qxdLoggerQueueSoftLimitHitCount, 2u);
    EXPECT_EQ(logger_stats.qxdLoggerQueueAddHardLimitDiscardCount, 2u);
    EXPECT_EQ(logger_stats.qxdLoggerQueueAddOkayCount, 6u);  // the policy entry and five received
    rec.release();
    ASSERT_TRUE(rec.wait_entries(LOGGER_QXLOGGER_HANDLER, 5, 30));
    std::vector<RecordedEntry> remote = rec.entries(LOGGER_QXLOGGER_HANDLER);
    ASSERT_EQ(remote.size(), 5u);
    for (size_t i = 0; i < remote.size(); i++)
        EXPECT_EQ(remote[i].url, "http://r" + std::to_string(i) + ".test/");

    // Makes the next policy batch fail for good, which switches the whole logger to refusing, the
    // remote queue included.
    rec.script(LOGGER_POLICY_HANDLER, {-1});
    Request fatal;
    {
        qxtest::StderrCapture quiet;
        ASSERT_EQ(logger_request_log(&fatal.r, nullptr, 1), 0);
        ASSERT_TRUE(rec.wait_entries(LOGGER_POLICY_HANDLER, 2, 30));
        // The entry is recorded before the logger has dealt with the failed result; the flush
        // makes sure that it has before the refused list is offered.
        logger_flush();
    }
    logger_entry *refused[2] = {logger_logger_entry_new(), logger_logger_entry_new()};
    unsigned long deny_before = logger_stats.qxdLoggerQueueAddDenyPageCount;
    // A list is refused as a whole: 0 entries taken, and all the pointers remain valid for the
    // caller.
    EXPECT_EQ(logger_from_remote_log_list(refused, 2), 0);
    EXPECT_EQ(logger_stats.qxdLoggerQueueAddDenyPageCount, deny_before + 1) << "one refusal, not one per entry";
    for (logger_entry *e : refused)
        logger_logger_entry_free(e);  // still the caller's: LSan checks
}

TEST_F(LoggerTest, ThreadHardLimitWithoutDiscardWaitsForTheNextDrain)
{
    start({"logger_queue_soft_limit 3", "logger_queue_hard_limit 5"});
    LoggerRecorder &rec = LoggerRecorder::get();
    rec.hold_next();
    Request first;
    ASSERT_EQ(logger_request_log(&first.r, nullptr, 1), 0);
    ASSERT_TRUE(rec.wait_holding(30));
    // These five fill the queue to its hard limit without waiting; the sixth, added from a thread
    // of its own, is the first that must wait.
    for (int i = 0; i < 5; i++) {
        Request req;
        EXPECT_EQ(logger_request_log(&req.r, nullptr, 1), 0);
    }
    std::atomic<bool> returned{false};
    std::thread adder([&] {
        Request req("http://sixth.test/");
        EXPECT_EQ(logger_request_log(&req.r, nullptr, 1), 0);
        returned = true;
    });
    // Polls for up to 30 seconds, until the adder has counted itself as waiting. Without this the
    // next checks could run before it had reached the queue.
    for (int i = 0; i < 3000 && logger_stats.qxdLoggerQueueHardLimitHitCount == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // EXPECT and not ASSERT while the adder runs: returning from here would destroy a joinable
    // thread and end the process.
    EXPECT_EQ(logger_stats.qxdLoggerQueueHardLimitHitCount, 1u);
    EXPECT_FALSE(returned);  // the drain has not happened yet: the output still holds
    rec.release();
    adder.join();
    EXPECT_TRUE(returned);
    // Seven are the held entry, the five queued ones and the one that waited.
    ASSERT_TRUE(rec.wait_entries(LOGGER_POLICY_HANDLER, 7, 30));
    EXPECT_EQ(failed(), 0u);
}

TEST_F(LoggerTest, ThreadStoppedQueueDiscardsOrWaits)
{
    for (int discard : {1, 0}) {
        SCOPED_TRACE(discard);
        // Entries and results of the first round must go, or the counts waited for in the second
        // would be met too early.
        LoggerRecorder::get().reset();
        start({"logger_queue_hard_limit_discard " + std::to_string(discard), "logger_queue_check_interval_msec 10"});
        LoggerRecorder &rec = LoggerRecorder::get();
        ASSERT_TRUE(first_entry_then_failures(-2, {LOGGER_POLICY_HANDLER}));
        // The output may have recorded the batch before the logger marks the queue as stopped, so
        // the mark itself is awaited.
        for (int i = 0; i < 3000 && queue_stopped(&logger_policy_queue) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(logger_stats.qxdLoggerQueueAddStoppedCount, 1u);
        if (discard) {
            Request req;
            // With discard set, the caller gets 0 and the entry is dropped; the loss shows up in
            // the two counters that follow.
            EXPECT_EQ(logger_request_log(&req.r, nullptr, 1), 0);
            EXPECT_EQ(logger_stats.qxdLoggerQueueAddStoppedDiscardCount, 1u);
            EXPECT_EQ(failed(), 1u);
        } else {
            std::atomic<bool> returned{false};
            std::thread adder([&] {
                Request req("http://waiting.test/");
                EXPECT_EQ(logger_request_log(&req.r, nullptr, 1), 0);
                returned = true;
            });
            // Three more passes after this one give the adder time to reach the queue, and the
            // logger the chance to let it through wrongly.
            long passes = rec.passes(LOGGER_POLICY_HANDLER);
            ASSERT_TRUE(rec.wait_passes(LOGGER_POLICY_HANDLER, passes, 3, 30));
            EXPECT_FALSE(returned);  // every pass so far reported "stopped"
            // An empty pass that succeeds reopens the queue, and that is what lets the waiting
            // adder finish.
            rec.set_empty_result(LOGGER_POLICY_HANDLER, 0);
            adder.join();
            ASSERT_TRUE(rec.wait_entries(LOGGER_POLICY_HANDLER, 2, 30));
            EXPECT_EQ(rec.entries(LOGGER_POLICY_HANDLER).back().url, "http://waiting.test/");
        }
        qxtest::logger_test_stop();
    }
}

TEST_F(LoggerTest, ThreadFatalFailureInDenyPageMode)
{
    start();
    LoggerRecorder &rec = LoggerRecorder::get();
    rec.script(LOGGER_POLICY_HANDLER, {-1, -1});
    std::string log;
    {
        qxtest::StderrCapture capture;
        Request one, two;
        ASSERT_EQ(logger_request_log(&one.r, nullptr, 1), 0);
        ASSERT_TRUE(rec.wait_entries(LOGGER_POLICY_HANDLER, 1, 30));
        // Waits until the failure has been handled, since the entry is recorded first; otherwise
        // the second request might still be accepted.
        logger_flush();
        ASSERT_EQ(logger_request_log(&two.r, nullptr, 1), -1);
        log = capture.text();
    }
    size_t at = log.find("Unable to continue logging, switch to deny page\n");
    EXPECT_NE(at, std::string::npos) << log;
    // The message must appear once and not again for requests refused afterwards.
    EXPECT_EQ(log.find("Unable to continue logging", at + 1), std::string::npos) << log;
    EXPECT_EQ(logger_stats.qxdLoggerQueueAddDenyPageCount, 1u);
    EXPECT_EQ(failed(), 1u);
    // A received entry is refused and stays with its receiver.
    logger_entry *received = logger_logger_entry_new();
    // Refusing covers both queues, though it was the policy output that failed. The result -1
    // leaves the entry with the caller, who frees it.
    EXPECT_EQ(logger_from_remote_log(received), -1);
    logger_logger_entry_free(received);
    EXPECT_EQ(logger_stats.qxdLoggerQueueAddDenyPageCount, 2u);
    // A reload keeps the state.
    EXPECT_EQ(qxtest::logger_test_start({"logger_identifier qx1"}, 0), 0);
    Request three;
    EXPECT_EQ(logger_request_log(&three.r, nullptr, 1), -1);
    EXPECT_EQ(logger_stats.qxdLoggerQueueAddDenyPageCount, 3u);
    // A new start leaves it.
    qxtest::logger_test_stop();
    // The state belongs to one run of the logger: a reload leaves it in place, while a stop
    // followed by a start clears it.
    start();
    Request four;
    EXPECT_EQ(logger_request_log(&four.r, nullptr, 1), 0);
}

// Atomic because the logger thread raises it while the test thread reads it.
std::atomic<int> self_signals{0};
void count_self_signal(void)
{
    self_signals++;
}

TEST_F(LoggerTest, ThreadFatalFailureInShutdownModeSignalsAfterOneSecond)
{
    self_signals = 0;
    // Set before the start, so that a failure calls the counter and no signal reaches the test
    // process.
    logger_set_self_signal(count_self_signal);
    start({"logger_failure SHUTDOWN", "logger_queue_check_interval_msec 10"});
    LoggerRecorder &rec = LoggerRecorder::get();
    std::string log;
    {
        qxtest::StderrCapture capture;
        // Every later pass fails too (a pass that succeeds would reopen the queues).
        ASSERT_TRUE(first_entry_then_failures(-1, {LOGGER_POLICY_HANDLER, LOGGER_QXLOGGER_HANDLER}));
        // Failing for good stops both queues, although the first failure came from the policy
        // output alone.
        for (int i = 0; i < 3000 && !(queue_stopped(&logger_policy_queue) && queue_stopped(&logger_qxlogger_queue)); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = capture.text();
    }
    EXPECT_NE(log.find("Unable to continue logging, shutdown the server\n"), std::string::npos) << log;
    EXPECT_EQ(queue_stopped(&logger_policy_queue), 1);
    EXPECT_EQ(queue_stopped(&logger_qxlogger_queue), 1);
    // Further failures in the same second: no signal.
    long passes = rec.passes(LOGGER_POLICY_HANDLER);
    ASSERT_TRUE(rec.wait_passes(LOGGER_POLICY_HANDLER, passes, 3, 30));
    EXPECT_EQ(self_signals, 0);
    // More than one second after the first failure at T0. The next failing pass, at most a few
    // check intervals of 10 ms away, may then signal.
    current_time = T0 + 2;
    for (int i = 0; i < 3000 && self_signals == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // At least one and not exactly one, since passes go on failing after the first signal until
    // the results are reset below.
    EXPECT_GE(self_signals, 1);
    // Empty passes succeed again from here, so that TearDown does not have to stop the logger
    // against a failing output.
    rec.set_empty_result(LOGGER_POLICY_HANDLER, 0);
    rec.set_empty_result(LOGGER_QXLOGGER_HANDLER, 0);
}

TEST_F(LoggerTest, ThreadShutdownModeKillsTheProcessForReal)
{
    // In this style the child runs the test binary anew instead of going on from a fork, which
    // would carry over just one of the process's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No hook is set here, so the signal is real. The child leaves with code 1 if its preparation
    // fails, and otherwise loops until it is killed; only death by SIGTERM passes.
    EXPECT_EXIT(
        {
            current_time = T0;
            qxtest::logger_test_start({"logger_identifier qx1", "logger_failure shutdown",
                                       "logger_queue_check_interval_msec 10"});
            if (!first_entry_then_failures(-1, {LOGGER_POLICY_HANDLER}))
                _exit(1);
            // The clock moves only once the first failure has been taken at T0.
            while (queue_stopped(&logger_policy_queue) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            current_time = T0 + 5;
            for (;;)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// A queue that reaches an eighth of the soft limit wakes the sleeping thread at once, long before
// its check interval, and once per sleep: the whole run up to the mark arrives as one batch.
TEST_F(LoggerTest, ThreadWakesEarlyWhenAQueueReachesItsWakeMark)
{
    // An eighth of 80. The hard limit of 200 is far off, so no add has to wait.
    const int mark = 10;  // soft limit 80
    for (int row : {LOGGER_POLICY_HANDLER, LOGGER_QXLOGGER_HANDLER}) {
        SCOPED_TRACE(row);
        LoggerRecorder &rec = LoggerRecorder::get();
        rec.reset();
        // An interval no wait below outlasts: only the mark can bring the entries out.
        start({"logger_queue_soft_limit 80", "logger_queue_hard_limit 200",
               "logger_queue_check_interval_msec 3600000"});
        // Zero stands for the time before the first batch; later it holds the pass that carried
        // the latest one.
        long asleep_after = 0;  // the row's pass after which the thread finds nothing and sleeps
        // The second round shows that the early wake works again after the thread has gone back to
        // sleep.
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            // Entries added while the thread was still busy could be picked up in a smaller batch,
            // so the round begins only after a further pass that found the queue empty.
            ASSERT_TRUE(rec.wait_passes(row, asleep_after, 1, qxtest::kEventWait));
            for (int i = 0; i < mark; i++) {
                if (row == LOGGER_POLICY_HANDLER) {
                    Request req;
                    ASSERT_EQ(logger_request_log(&req.r, nullptr, 1), 0);
                } else {
                    ASSERT_EQ(logger_from_remote_log(logger_logger_entry_new()), 0);
                }
            }
            ASSERT_TRUE(rec.wait_entries(row, static_cast<size_t>(mark) * (round + 1), qxtest::kEventWait));
            std::vector<qxtest::RecordedBatch> mine;
            for (const qxtest::RecordedBatch &b : rec.batches())
                if (b.row == row)
                    mine.push_back(b);
            // One batch per round: had the thread woken before the mark, the ten entries would be
            // spread over several.
            ASSERT_EQ(mine.size(), static_cast<size_t>(round + 1));
            EXPECT_EQ(mine.back().count, mark);
            asleep_after = mine.back().pass;
        }
        // The mark lies well below the soft limit, so reaching it must not count as a soft limit
        // hit.
        EXPECT_EQ(logger_stats.qxdLoggerQueueSoftLimitHitCount, 0u);
        qxtest::logger_test_stop();
    }
}

TEST_F(LoggerTest, ThreadRoutesBothQueuesAndCountsClients)
{
    configuration *conf = config_configuration_create();
    ASSERT_EQ(stats_uniqueip_config_initialize(1, conf, nullptr, nullptr), 0);
    // The configuration is needed for the call above alone; the client statistics go on without
    // it.
    config_configuration_free(conf);
    start();
    LoggerRecorder &rec = LoggerRecorder::get();
    rec.hold_next();
    Request one;
    ASSERT_EQ(logger_request_log(&one.r, nullptr, 1), 0);
    ASSERT_TRUE(rec.wait_holding(30));
    // While the first entry is held, one more policy entry and two remote ones gather, so that a
    // single drain finds both queues filled.
    Request two;
    two.r.request_ipaddr = v4("10.0.0.2");
    ASSERT_EQ(logger_request_log(&two.r, nullptr, 1), 0);
    for (const char *ip : {"10.0.0.3", "10.0.0.4"}) {
        logger_entry *remote = logger_logger_entry_new();
        remote->ip = v4(ip);
        remote->url = strdup("http://remote.test/");
        // Differs from the clock's T0 on purpose, to show that the logger does not stamp received
        // entries anew.
        remote->time = 12345;
        ASSERT_EQ(logger_from_remote_log(remote), 0);
    }
    rec.release();
    ASSERT_TRUE(rec.wait_entries(LOGGER_QXLOGGER_HANDLER, 2, 30));
    logger_flush();
    std::vector<RecordedEntry> remote = rec.entries(LOGGER_QXLOGGER_HANDLER);
    ASSERT_EQ(remote.size(), 2u);
    EXPECT_EQ(remote[0].url, "http://remote.test/");
    EXPECT_EQ(remote[0].time, 12345);  // a received time stays
    EXPECT_EQ(rec.entries(LOGGER_POLICY_HANDLER).size(), 2u);
    // The second drain took one policy and two remote entries at once.
    bool found = false;
    for (const qxtest::RecordedBatch &b : rec.batches())
        found = found || (b.row == LOGGER_QXLOGGER_HANDLER && b.count == 2);
    EXPECT_TRUE(found);
    uint32_t keys[8];
    EXPECT_EQ(stats_uniqueip_keys(keys, 8), 4);
    // The logger stops first, because its thread counts clients in the statistics taken down next.
    qxtest::logger_test_stop();
    stats_uniqueip_config_terminate(1, nullptr);
}

// A drain of hundreds of entries reaches its output in slices, in queue order, every entry once;
// once the output fails, the rest of that drain is not offered to it but still counts its
// clients and is freed (the leak check sees a lost one), as one whole failed batch would.
TEST_F(LoggerTest, ThreadLargeDrainGoesOutInSlicesInOrder)
{
    // 600 is 256 + 256 + 88, which gives the three slices expected in each case.
    const int kQueued = 600;  // behind the held entry: two full slices and a part
    struct Case {
        const char *name;
        int row;
        // -1 is a failure for good and -2 a stop of the queue; the other values are the number of
        // entries taken. An empty list leaves the recorder to its usual success.
        std::vector<int> results;      // the output's results after the held batch's
        std::vector<int> slice_counts;  // what the output saw of the drain
        const char *message;           // logged once, or none
        unsigned long stopped;         // batches that stopped their queue
    };
    const Case cases[] = {
        {"policy taken", LOGGER_POLICY_HANDLER, {}, {256, 256, 88}, nullptr, 0},
        {"remote taken", LOGGER_QXLOGGER_HANDLER, {}, {256, 256, 88}, nullptr, 0},
        // A failing or stopping output is still handed the rest of the drain, as it was handed
        // the whole drain in one call: what a stopped output keeps must not be lost.
        {"policy fails at once", LOGGER_POLICY_HANDLER, {-1}, {256, 256, 88}, "Unable to continue logging, switch to deny page\n", 0},
        {"remote stops midway", LOGGER_QXLOGGER_HANDLER, {256, -2}, {256, 256, 88}, nullptr, 1},
        {"policy stops, then fails", LOGGER_POLICY_HANDLER, {-2, -1, 88}, {256, 256, 88}, "Unable to continue logging, switch to deny page\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configuration *conf = config_configuration_create();
        ASSERT_EQ(stats_uniqueip_config_initialize(1, conf, nullptr, nullptr), 0);
        config_configuration_free(conf);
        LoggerRecorder &rec = LoggerRecorder::get();
        rec.reset();
        start();
        // The leading 1 is for the batch of the held entry; the results of the case begin with the
        // first slice of the drain.
        std::vector<int> script{1};
        script.insert(script.end(), c.results.begin(), c.results.end());
        rec.script(c.row, script);
        auto add = [&](int n) {
            char url[64];
            snprintf(url, sizeof url, "http://slice.test/%d", n);
            qx_ipaddr ip = v4("10.1.0.0");
            // Added in host order so that the sum carries into the next byte: entry 600 gets
            // 10.1.2.88. Each entry is thus a different client.
            ip.addr.ip = htonl(ntohl(ip.addr.ip) + static_cast<uint32_t>(n));
            if (c.row == LOGGER_POLICY_HANDLER) {
                Request req(url);
                req.r.request_ipaddr = ip;
                return logger_request_log(&req.r, nullptr, 1);
            }
            logger_entry *e = logger_logger_entry_new();
            e->ip = ip;
            e->url = strdup(url);
            return logger_from_remote_log(e);
        };
        rec.hold_next();
        ASSERT_EQ(add(0), 0);
        ASSERT_TRUE(rec.wait_holding(qxtest::kEventWait));
        for (int n = 1; n <= kQueued; n++)
            ASSERT_EQ(add(n), 0);
        std::string log;
        {
            qxtest::StderrCapture capture;
            // The drain's first slice is held: the drain took every queued entry at once.
            rec.hold_next();
            rec.release();
            ASSERT_TRUE(rec.wait_holding(qxtest::kEventWait));
            // The size covers the whole drain and not the slice of 256 that is in the output just
            // now.
            EXPECT_EQ(logger_stats.qxdLoggerQueueSize, kQueued);
            rec.release();
            // The recorder also counts the held entry, so 601 entries are awaited.
            size_t seen = 1;
            for (int count : c.slice_counts)
                seen += static_cast<size_t>(count);
            ASSERT_TRUE(rec.wait_entries(c.row, seen, qxtest::kEventWait));
            logger_flush();
            log = capture.text();
        }
        std::vector<int> counts;
        for (const qxtest::RecordedBatch &b : rec.batches())
            if (b.row == c.row)
                counts.push_back(b.count);
        ASSERT_FALSE(counts.empty());
        // What remains are the slices of the drain itself.
        counts.erase(counts.begin());  // the held entry's
        EXPECT_EQ(counts, c.slice_counts);
        std::vector<RecordedEntry> entries = rec.entries(c.row);
        for (size_t i = 0; i < entries.size(); i++)
            ASSERT_EQ(entries[i].url, "http://slice.test/" + std::to_string(i)) << i;
        // Every client of the drain was counted, also those the output never saw.
        uint32_t keys[kQueued + 8];
        // 600 clients of the drain and the one of the held entry; the spare places in the array
        // would reveal extra ones.
        EXPECT_EQ(stats_uniqueip_keys(keys, kQueued + 8), kQueued + 1);
        // Where a message is expected the logger has switched to refusing. It must stay so
        // although a later slice succeeded, as in the last case, so one more entry gets -1.
        if (c.message != nullptr) {
            size_t at = log.find(c.message);
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(c.message, at + 1), std::string::npos) << log;
            EXPECT_EQ(add(kQueued + 1), -1);
        }
        // In the last case the -2 is followed by a failure for good within the same drain, and the
        // batch then does not count as one that stopped its queue.
        EXPECT_EQ(logger_stats.qxdLoggerQueueAddStoppedCount, c.stopped);
        qxtest::logger_test_stop();
        stats_uniqueip_config_terminate(1, nullptr);
    }
}

TEST_F(LoggerTest, ThreadQueueSizeIsTheSumOfBothBatches)
{
    start();
    LoggerRecorder &rec = LoggerRecorder::get();
    rec.hold_next();
    Request one;
    ASSERT_EQ(logger_request_log(&one.r, nullptr, 1), 0);
    ASSERT_TRUE(rec.wait_holding(30));
    // The number counts the entries of the pass now in the output, not those waiting in the queue,
    // so the held one gives 1.
    EXPECT_EQ(logger_stats.qxdLoggerQueueSize, 1);
    Request two, three;
    ASSERT_EQ(logger_request_log(&two.r, nullptr, 1), 0);
    ASSERT_EQ(logger_request_log(&three.r, nullptr, 1), 0);
    ASSERT_EQ(logger_from_remote_log(logger_logger_entry_new()), 0);
    // Set before the release, so that the next batch is caught as well and the number can be read
    // while it stands still.
    rec.hold_next();
    rec.release();
    ASSERT_TRUE(rec.wait_holding(30));
    // Two policy entries and one remote entry, taken by the same pass.
    EXPECT_EQ(logger_stats.qxdLoggerQueueSize, 3);
    // Without this the thread would stay in the output, and TearDown could not stop the logger.
    rec.release();
}

TEST_F(LoggerTest, ThreadFlushRunsOnAnEmptyPolicyQueue)
{
    start();
    Request req;
    ASSERT_EQ(logger_request_log(&req.r, nullptr, 1), 0);
    logger_flush();
    EXPECT_EQ(LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER).size(), 1u);
    std::vector<std::pair<int, int>> flushes = LoggerRecorder::get().flushes();
    ASSERT_FALSE(flushes.empty());
    // Just the last flush is compared, since how many passes ran before it depends on timing.
    EXPECT_EQ(flushes.back(), std::make_pair(1, 0));
}

TEST_F(LoggerTest, ThreadTerminateDrainsReleasesAndRefusesLaterAppends)
{
    start({"logger_queue_soft_limit 3", "logger_queue_hard_limit 5"});
    LoggerRecorder &rec = LoggerRecorder::get();
    rec.hold_next();
    Request first;
    ASSERT_EQ(logger_request_log(&first.r, nullptr, 1), 0);
    ASSERT_TRUE(rec.wait_holding(30));
    // Together with the held entry these bring the queue to its hard limit, and discarding is off,
    // so the next adder has to wait.
    for (int i = 0; i < 5; i++) {
        Request req;
        ASSERT_EQ(logger_request_log(&req.r, nullptr, 1), 0);
    }
    // A waiting adder above the hard limit: its entry is queued and stays taken.
    std::atomic<int> waiter_rc{99};
    std::thread waiter([&] {
        Request req;
        waiter_rc = logger_request_log(&req.r, nullptr, 1);
    });
    // The shutdown must find the adder already waiting, so it begins only after that add has been
    // counted.
    for (int i = 0; i < 3000 && logger_stats.qxdLoggerQueueHardLimitHitCount == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string log;
    {
        qxtest::StderrCapture capture;
        // Termination has to wait for the thread, which is still held in the output, so it runs
        // beside this one; called here directly, it would block before the release below.
        std::thread stopper([] { logger_config_terminate(1, nullptr); });
        rec.release();
        stopper.join();
        waiter.join();
        log = capture.text();
    }
    EXPECT_EQ(waiter_rc, 0);
    // The held entry, the five queued ones and the waiter's: shutting down writes what is queued
    // and does not drop it.
    EXPECT_EQ(rec.entries(LOGGER_POLICY_HANDLER).size(), 7u);
    EXPECT_NE(log.find("Logger Thread shutting down queues are empty\n"), std::string::npos) << log;
    std::vector<std::pair<int, int>> flushes = rec.flushes();
    ASSERT_FALSE(flushes.empty());
    EXPECT_EQ(flushes.back().first, 1);
    unsigned long failed_before = failed();
    Request late;
    {
        qxtest::StderrCapture capture;
        // After the stop an add fails at once and does not wait for a thread that no longer
        // exists. The request keeps its own data, so the test can free it as usual.
        EXPECT_EQ(logger_request_log(&late.r, nullptr, 1), -1);
        log = capture.text();
    }
    EXPECT_NE(log.find("Logger item attempted to be queued when logger was not running\n"), std::string::npos);
    EXPECT_EQ(failed(), failed_before + 1);
    logger_flush();  // returns at once after shutdown
}

TEST_F(LoggerTest, ThreadTerminateReleasesEveryAdderOfAStoppedQueue)
{
    start({"logger_queue_check_interval_msec 10"});
    LoggerRecorder &rec = LoggerRecorder::get();
    // Empty passes keep reporting -2 for the rest of the test, so the queue does not reopen and
    // termination has to release the adders by itself.
    ASSERT_TRUE(first_entry_then_failures(-2, {LOGGER_POLICY_HANDLER}));
    for (int i = 0; i < 3000 && queue_stopped(&logger_policy_queue) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> adders;
    for (int i = 0; i < 4; i++) {
        adders.emplace_back([&] {
            Request req;
            // Either outcome is allowed for an adder, depending on how far it came before the
            // shutdown; what counts is that it returns.
            if (logger_request_log(&req.r, nullptr, 1) == -1)
                refused++;
            done++;
        });
    }
    {
        qxtest::StderrCapture quiet;
        // Runs at once, without waiting for the adders to reach the queue, so the shutdown may
        // meet them at different points of their call.
        logger_config_terminate(1, nullptr);
        for (std::thread &t : adders)
            t.join();
    }
    EXPECT_EQ(done, 4);
    // Adders that reached the stopped queue were refused; none was stranded in it.
    EXPECT_EQ(refused + static_cast<int>(rec.entries(LOGGER_POLICY_HANDLER).size()) - 1, 4);
    // An entry left in the queue now would have no thread to write or free it.
    EXPECT_EQ(queue_size(&logger_policy_queue), 0);
}

}  // namespace
