// The event table: "policy_event" lines folded into its rows as the dump shows them, the two
// refused lines, start-up-only reading, and requests of report types decided, categorised,
// counted and logged (or not) by the table through the decision procedure.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "config.h"
#include "engine_dumps.h"
#include "eventtype.h"
#include "policy_fakes.h"
#include "policy_response.h"

using qxtest::CategoryNumbers;
using qxtest::PolicyWorld;

namespace {

// Keeps the table as it was around each case.
class EventType : public ::testing::Test {
protected:
    void SetUp() override { memcpy(saved_, events, sizeof(saved_)); }
    void TearDown() override { memcpy(events, saved_, sizeof(saved_)); }

    // A start-up (or reload) load of these lines; what it wrote to the error output.
    static std::string load(const std::vector<std::string> &lines, int onstartup = 1)
    {
        configuration *conf = config_configuration_create();
        for (const std::string &line : lines)
            config_configuration_add_line(conf, "policy_event %s", line.c_str());
        qxtest::StderrCapture err;
        EXPECT_EQ(eventtype_config_initialize(onstartup, conf, nullptr, nullptr), 0);
        config_configuration_free(conf);
        return err.text();
    }
    static std::string dump()
    {
        char *text = eventtype_config_dump(nullptr, nullptr);
        std::string out = text ? text : "<null>";
        free(text);
        return out;
    }
    // The dump line of one event without its "policy_event " prefix and newline.
    static std::string row(const char *name)
    {
        const std::string text = dump();
        const std::string head = std::string("policy_event ") + name + " ";
        size_t at = text.find(head);
        if (at == std::string::npos)
            return "<missing>";
        size_t end = text.find('\n', at);
        return text.substr(at + 13, end - at - 13);
    }

private:
    eventtype saved_[PREQ_NUM];
};

TEST_F(EventType, DefaultsDumpInEventOrder)
{
    EXPECT_EQ(load({}), "");
    EXPECT_EQ(dump(), qxtest::kEventTypeDefaultDump);
}

TEST_F(EventType, LinesFoldIntoRowsFieldByField)
{
    struct Case {
        std::vector<std::string> lines;
        const char *event;
        const char *expected;
    };
    const Case cases[] = {
        {{"virus deny log 150"}, "virus", "virus deny log 150"},
        {{"inte log"}, "interim", "interim log"},
        {{"auth 200"}, "auth", "auth process"},
        {{"policy allow process deny"}, "policy", "policy process"},
        {{"virus 150 process", "virus deny"}, "virus", "virus deny 150"},
        {{"virus log", "virus process", "virus deny"}, "virus", "virus deny log"},
        {{"BANDWIDTH process"}, "bandwidth", "bandwidth process"},
        {{"bandwidth deny allow 107"}, "bandwidth", "bandwidth allow"},
        {{"keyword deny junk 12x 300"}, "keyword", "keyword deny 300"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.front());
        EXPECT_EQ(load(c.lines), "");
        EXPECT_EQ(row(c.event), c.expected);
    }
}

TEST_F(EventType, RefusedLinesAreLoggedAndSkipped)
{
    struct Case {
        const char *line;
        const char *message;
    };
    const Case cases[] = {
        {"virus", "Event type: no event type and/or action specified\n"},
        {"flood deny", "Event type: unknown event 'flood'\n"},
        {"vir deny", "Event type: unknown event 'vir'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string err = load({c.line});
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(dump(), qxtest::kEventTypeDefaultDump);
    }
}

TEST_F(EventType, ReloadsLeaveTheTableAlone)
{
    load({"virus deny"});
    load({"virus allow", "bandwidth process"}, 0);
    EXPECT_EQ(row("virus"), "virus deny");
    EXPECT_EQ(row("bandwidth"), "bandwidth allow");
    // The next start-up begins from the defaults again.
    load({"interim deny"});
    EXPECT_EQ(row("virus"), "virus allow");
    EXPECT_EQ(row("interim"), "interim deny");
}

// A report request as a front-end builds one.
struct EventRequest {
    policy_request req{};
    char response[256] = {};
    explicit EventRequest(int type)
    {
        qx_ipaddr ip{};
        EXPECT_EQ(qxnet_aton("10.0.0.9", &ip), 0);
        policy_request_init_event(&req, "test", type, nullptr, "http://example.com/", nullptr, nullptr, HTTP_GET, 0,
                                  0, &ip, nullptr, nullptr, DENYPAGE_RESPONSE_NONE, response, sizeof(response));
    }
    ~EventRequest() { policy_request_free(&req); }
    EventRequest(const EventRequest &) = delete;
    EventRequest &operator=(const EventRequest &) = delete;
};

TEST_F(EventType, OnlyNormallyProcessedTypesGetTheirUrlPrepared)
{
    load({"bandwidth process"});
    struct Case {
        int type;
        bool prepared;
    };
    for (const Case &c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}, Case{8, true}}) {
        SCOPED_TRACE(c.type);
        EventRequest r(c.type);
        EXPECT_EQ(eventtype_need_process(&r.req) != 0, c.prepared);
        EXPECT_EQ(r.req.exploded_url != nullptr, c.prepared);
        EXPECT_EQ(r.req.bvn_url != nullptr, c.prepared);
    }
}

// The whole decision with the real table and the real response: the table ends the pass before
// any list, the category lands in the request and the engine's counters, and the row's logging
// decides whether the pass is logged.
TEST_F(EventType, TableDecisionsAreCountedAndLoggedByTheRow)
{
    load({"virus deny log 150"});
    PolicyWorld world;
    static policy_calls calls;
    calls = *policy_current_calls();
    calls.eventtype_checkurl = eventtype_checkurl;
    calls.policy_response_formulate = policy_response_formulate;
    policy_set_calls(&calls);

    struct Case {
        int type;
        int result;
        CategoryNumbers cats;
        uint64_t allowed, denied;
        uint32_t cat;
        size_t logged;
    };
    const Case cases[] = {
        {PREQ_BANDWIDTH, 1, {107}, 1, 0, 107, 0},
        {PREQ_VIRUS, 2, {150}, 0, 1, 150, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const POLICY_STAT &s = policy_stats;
        uint64_t access = s.requestsAccess, allowed = s.requestsAllowed, denied = s.requestsDenied;
        uint64_t cat_allowed = s.catsAllowed[c.cat], cat_denied = s.catsDenied[c.cat];
        size_t before = PolicyWorld::entries().size();
        world.fakes.order.clear();
        EventRequest r(c.type);
        EXPECT_EQ(policy_request_process(&r.req), c.result);
        EXPECT_EQ(qxtest::category_numbers(r.req.log_cats), c.cats);
        EXPECT_FALSE(world.fakes.called("action"));
        EXPECT_FALSE(world.fakes.called("lookup"));
        EXPECT_EQ(s.requestsAccess - access, 1u);
        EXPECT_EQ(s.requestsAllowed - allowed, c.allowed);
        EXPECT_EQ(s.requestsDenied - denied, c.denied);
        EXPECT_EQ(s.catsAllowed[c.cat] - cat_allowed, c.allowed);
        EXPECT_EQ(s.catsDenied[c.cat] - cat_denied, c.denied);
        EXPECT_EQ(PolicyWorld::entries().size() - before, c.logged);
    }
    policy_set_calls(nullptr);
}

TEST_F(EventType, NormallyProcessedTypesGoOnToTheLists)
{
    load({"auth 200"});
    EventRequest r(PREQ_AUTH);
    EXPECT_EQ(eventtype_checkurl(&r.req, nullptr), POLICY_REQUEST_CONTINUE);
    EXPECT_EQ(qxtest::category_numbers(r.req.log_cats), CategoryNumbers({}));
    EXPECT_EQ(r.req.logmode, GROUP_LOG_ALL);
}

}  // namespace
