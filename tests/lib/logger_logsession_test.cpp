// Request-log session queries: parsing, matching, the text and JSON renderings and their
// shortening, the sharing of renderings, and the session set without a logger.
#include "logger_logsession.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http_method.h"
#include "qxtest.h"

namespace {

struct EntryDeleter {
    void operator()(logger_entry *e) const { logger_logger_entry_free(e); }
};
using EntryPtr = std::unique_ptr<logger_entry, EntryDeleter>;

struct QueryDeleter {
    void operator()(logger_logsession_filters *q) const { logger_logsession_query_free(q); }
};
using QueryPtr = std::unique_ptr<logger_logsession_filters, QueryDeleter>;

void set_text(char **field, const char *value)
{
    free(*field);
    *field = value != nullptr ? strdup(value) : nullptr;
}

// Entry V of a version-1 frame: 10.1.2.3, user u, group g, categories "5", allowed, url x.
EntryPtr entry_v()
{
    EntryPtr e(logger_logger_entry_new());
    e->time = 1700000000;
    e->ip.family = AF_INET;
    e->ip.addr.ip = inet_addr("10.1.2.3");
    set_text(&e->user, "u");
    set_text(&e->group, "g");
    set_text(&e->catstr, "5");
    set_text(&e->all_catstr, "5");
    set_text(&e->url, "x");
    return e;
}

void set_cats(logger_entry *e, std::vector<uint32_t> cats)
{
    category_free(e->cats);
    e->cats = category_new();
    for (uint32_t c : cats)
        category_add_number(e->cats, c);
}

QueryPtr parse(const char *query, logger_logsession_expand_func expand = nullptr, int *rc = nullptr)
{
    logger_logsession_filters *q = nullptr;
    int result = logger_logsession_query_parse(query, expand, &q);
    if (rc != nullptr)
        *rc = result;
    else
        EXPECT_EQ(result, 0) << query;
    return QueryPtr(q);
}

std::string render(const logger_entry *e, logger_logsession_filters *q, size_t size)
{
    std::vector<char> buf(size + 16, '#');
    int len = logger_logsession_entry2text(buf.data(), size, e, q);
    EXPECT_GE(len, 0);
    EXPECT_LT(static_cast<size_t>(len), size);
    EXPECT_EQ(buf[static_cast<size_t>(len)], '\0');
    for (size_t i = size; i < buf.size(); i++)
        EXPECT_EQ(buf[i], '#') << "written past the buffer at " << i;
    return std::string(buf.data(), static_cast<size_t>(len));
}

char *expand_g1_g2(const char *name, const char *)
{
    return strcmp(name, "user") == 0 ? strdup("g1,,g2,") : nullptr;
}
char *expand_none(const char *, const char *)
{
    return nullptr;
}
std::string g_expanded_value;
char *expand_record(const char *, const char *value)
{
    g_expanded_value = value;
    return strdup("g1");
}

std::string columns_of(const logger_logsession_filters *q)
{
    std::string out;
    for (const char *c = q->output_fields; c != nullptr && *c != '\0'; c++)
        out += std::to_string(static_cast<int>(*c)) + ",";
    return out;
}

}  // namespace

TEST(LoggerLogsessionQuery, ParseTable)
{
    struct Case {
        const char *query;
        int rc;
        bool data;
        int json;
        const char *columns;  // column numbers, "" for the default
    } cases[] = {
        {nullptr, 0, false, 0, ""},
        {"", 0, false, 0, ""},
        {"foo=1", -1, false, 0, ""},
        {"group=x foo=1", -1, false, 0, ""},
        {"groupx=1", -1, false, 0, ""},
        {"group", -1, false, 0, ""},
        {"group=", 0, false, 0, ""},  // empty values are ignored
        {"filter=abc", 0, false, 0, ""},  // the set's own line filter, not query data
        {"user=alice", 0, false, 0, ""},  // no callback: ignored
        {"json=1", 0, true, 1, ""},
        {"json=0", 0, true, 1, ""},  // any non-empty value
        {"json=", 0, false, 0, ""},
        {"output=url,user", 0, true, 0, "14,3,9,"},
        {"output=url output=agent", 0, true, 0, "14,3,2,"},
        {"output=cats,deniedflag,referer", 0, true, 0, "14,13,12,18,1,"},
        {"output=nosuchname", 0, true, 0, "14,"},
        {"group=a  deniedflag=1", 0, true, 0, ""},  // an empty token between two blanks
        {"cats=abc", 0, true, 0, ""},
        {"type=auth json=yes output=url", 0, true, 1, "14,3,"},
    };
    for (const Case &c : cases) {
        int rc = 0;
        qxtest::StderrCapture quiet;  // the unknown field name is reported
        QueryPtr q = parse(c.query, nullptr, &rc);
        std::string name = c.query != nullptr ? c.query : "(none)";
        EXPECT_EQ(rc, c.rc) << name;
        ASSERT_EQ(q != nullptr, c.data) << name;
        if (q) {
            EXPECT_EQ(q->json, c.json) << name;
            EXPECT_EQ(columns_of(q.get()), c.columns) << name;
        }
    }
}

TEST(LoggerLogsessionQuery, UserValuesGoToTheCallbackAndItsTextBecomesTheGroupSet)
{
    QueryPtr q = parse("user=alice user=bob", expand_record);
    ASSERT_TRUE(q && q->groups);
    EXPECT_EQ(g_expanded_value, "alice,bob");
    q = parse("user=alice", expand_g1_g2);
    ASSERT_TRUE(q && q->groups);
    EXPECT_EQ(*q->groups, (std::set<std::string, std::less<>>{"g1", "g2"}));
    q = parse("user=alice", expand_none);
    ASSERT_TRUE(q && q->groups);
    EXPECT_TRUE(q->groups->empty());
}

TEST(LoggerLogsessionMatch, MatchTable)
{
    struct Case {
        const char *query;
        logger_logsession_expand_func expand;
        void (*setup)(logger_entry *);
        int expected;  // 0 stored, 1 rejected
    } cases[] = {
        {"cats=9 negcats=14", nullptr, [](logger_entry *e) { set_cats(e, {9, 20}); }, 0},
        {"cats=9 negcats=14", nullptr, [](logger_entry *e) { set_cats(e, {9, 14}); }, 1},
        {"cats=9", nullptr, [](logger_entry *e) { set_cats(e, {20}); }, 1},
        {"negcats=14", nullptr, [](logger_entry *e) { set_cats(e, {20}); }, 0},
        {"cats=abc", nullptr, [](logger_entry *e) { set_cats(e, {9}); }, 1},
        {"cats=abc", nullptr, [](logger_entry *) {}, 1},  // all_catstr "5" counts
        {"cats=5", nullptr, [](logger_entry *) {}, 0},
        {"cats=7", nullptr, [](logger_entry *e) { set_text(&e->all_catstr, "3,7"); }, 0},
        {"cats=7", nullptr, [](logger_entry *e) { set_text(&e->all_catstr, "3,8"); }, 1},
        {"cats=abc", nullptr, [](logger_entry *e) { set_text(&e->all_catstr, ""); }, 0},  // no categories at all
        {"cats=7", nullptr, [](logger_entry *e) { set_cats(e, {}); set_text(&e->all_catstr, "7"); }, 0},
        {"group=sal", nullptr, [](logger_entry *e) { set_text(&e->group, "SALES-EU"); }, 0},
        {"group=sal", nullptr, [](logger_entry *e) { set_text(&e->group, "mkt"); }, 1},
        {"group=sal", nullptr, [](logger_entry *e) { set_text(&e->group, nullptr); }, 1},
        {"group=!sales", nullptr, [](logger_entry *e) { set_text(&e->group, "SALES-EU"); }, 1},
        {"group=!sales", nullptr, [](logger_entry *e) { set_text(&e->group, "mkt"); }, 0},
        {"group=mkt group=sal", nullptr, [](logger_entry *e) { set_text(&e->group, "mkt"); }, 0},
        {"clientname=^b", nullptr, [](logger_entry *e) { set_text(&e->user, "bob"); }, 0},
        {"clientname=^b", nullptr, [](logger_entry *e) { set_text(&e->user, "abby"); }, 1},
        {"clientipaddress=^10\\.1\\.", nullptr, [](logger_entry *) {}, 0},
        {"clientipaddress=^10\\.1\\.", nullptr, [](logger_entry *e) { e->ip.addr.ip = inet_addr("10.11.2.3"); }, 1},
        {"clientipaddress=^$", nullptr, [](logger_entry *e) { e->ip.family = 0; }, 0},
        {"type=auth", nullptr, [](logger_entry *e) { e->type = PREQ_AUTH; }, 0},
        {"type=auth", nullptr, [](logger_entry *e) { e->type = PREQ_POLICY; }, 1},
        {"deniedflag=0", nullptr, [](logger_entry *) {}, 0},
        {"deniedflag=0", nullptr, [](logger_entry *e) { e->status = 1; }, 1},
        {"deniedflag=1", nullptr, [](logger_entry *) {}, 1},
        {"user=alice", expand_g1_g2, [](logger_entry *e) { set_text(&e->group, "g1"); }, 0},
        {"user=alice", expand_g1_g2, [](logger_entry *e) { set_text(&e->group, "g3"); }, 1},
        {"user=alice", expand_g1_g2, [](logger_entry *e) { set_text(&e->group, "G1"); }, 1},
        {"user=alice", expand_none, [](logger_entry *e) { set_text(&e->group, "g1"); }, 1},
        {"user=alice", nullptr, [](logger_entry *e) { set_text(&e->group, "g3"); }, 0},
        {"user=alice group=1", expand_g1_g2, [](logger_entry *e) { set_text(&e->group, "g2"); }, 1},
    };
    for (const Case &c : cases) {
        EntryPtr e = entry_v();
        c.setup(e.get());
        QueryPtr q = parse(c.query, c.expand);
        EXPECT_EQ(logger_logsession_entry_match(q.get(), e.get()), c.expected) << c.query;
    }
}

TEST(LoggerLogsessionMatch, RememberedVerdictFollowsTheSubject)
{
    QueryPtr q = parse("group=sal deniedflag=0");
    const char *groups[] = {"sales", "sales", "mkt", "mkt", "sales", "SAL"};
    int expected[] = {0, 0, 1, 1, 0, 0};
    for (size_t i = 0; i < 6; i++) {
        EntryPtr e = entry_v();
        set_text(&e->group, groups[i]);
        EXPECT_EQ(logger_logsession_entry_match(q.get(), e.get()), expected[i]) << i;
        e->status = 1;
        EXPECT_EQ(logger_logsession_entry_match(q.get(), e.get()), 1) << i;
    }
}

TEST(LoggerLogsessionRender, ExactLines)
{
    struct Case {
        const char *query;
        void (*setup)(logger_entry *);
        size_t size;
        std::string expected;
    } cases[] = {
        {nullptr, [](logger_entry *) {}, 256, "1700000000 x 10.1.2.3 u g 0 5\n"},
        {"json=1", [](logger_entry *) {}, 256,
         R"({"7":"1700000000","1":"x","2":"10.1.2.3","3":"u","4":"g","6":"0","5":"5"})"},
        {nullptr, [](logger_entry *e) { set_text(&e->user, "a b"); }, 256, "1700000000 x 10.1.2.3 a;b g 0 5\n"},
        {"output=agent", [](logger_entry *e) { set_text(&e->user_agent, "a\nb"); }, 256, "1700000000 a%0Ab\n"},
        {"output=agent", [](logger_entry *e) { set_text(&e->user_agent, "t\tx\x7f y"); }, 256,
         "1700000000 t%09x%7F;y\n"},
        {"output=agent json=1", [](logger_entry *e) { set_text(&e->user_agent, "a\"\\\n\x01/ \x7f"); }, 256,
         "{\"7\":\"1700000000\",\"56\":\"a\\\"\\\\\\n\\u0001/ \x7f\"}"},
        {"output=agent,referrer", [](logger_entry *) {}, 256, "1700000000 - -\n"},
        {"output=deniedflag,method,type,dst,peer",
         [](logger_entry *e) {
             e->status = 1;
             e->http_method = HTTP_GET;
             e->type = PREQ_AUTH;
             e->peer_address.family = AF_INET;
             e->peer_address.addr.ip = inet_addr("192.0.2.1");
         },
         256, std::string("1700000000 1 GET ") + policyevent_ntoa(PREQ_AUTH) + " 255.255.255.255 192.0.2.1\n"},
        {"output=ip", [](logger_entry *e) { inet_pton(AF_INET6, "2001:db8::1", e->ip.addr.ip6), e->ip.family = AF_INET6; },
         256, "1700000000 2001:db8::1\n"},
        // A line that ends early, because a column no longer fits, still ends with a newline.
        {"output=user,group", [](logger_entry *e) { set_text(&e->group, "abcdefghij"); }, 16, "1700000000 u\n"},
        // A line that reaches size - 2 is cut there and gets a newline.
        {"output=user", [](logger_entry *e) { set_text(&e->user, "abcd"); }, 16, "1700000000 abc\n"},
        {"output=user", [](logger_entry *e) { set_text(&e->user, "abc"); }, 16, "1700000000 abc\n"},
        {"output=user", [](logger_entry *e) { set_text(&e->user, "ab"); }, 16, "1700000000 ab\n"},
    };
    for (const Case &c : cases) {
        EntryPtr e = entry_v();
        c.setup(e.get());
        QueryPtr q = parse(c.query);
        EXPECT_EQ(render(e.get(), q.get(), c.size), c.expected) << (c.query ? c.query : "(none)");
    }
}

TEST(LoggerLogsessionRender, LongUrlIsShortenedToFitBothForms)
{
    EntryPtr e = entry_v();
    std::string url = "http://x/" + std::string(1991, 'a');
    set_text(&e->url, url.c_str());
    std::string line = render(e.get(), nullptr, 256);
    EXPECT_EQ(line, "1700000000 " + url.substr(0, 221) + "... 10.1.2.3 u g 0 5\n");
    EXPECT_EQ(line.size(), 253u);

    QueryPtr q = parse("json=1");
    std::string object = render(e.get(), q.get(), 256);
    EXPECT_LE(object.size(), 253u);
    cJSON *parsed = cJSON_Parse(object.c_str());
    ASSERT_NE(parsed, nullptr) << object;
    const cJSON *u = cJSON_GetObjectItemCaseSensitive(parsed, "1");
    ASSERT_TRUE(cJSON_IsString(u));
    std::string value = u->valuestring;
    EXPECT_EQ(value.substr(value.size() - 3), "...");
    EXPECT_EQ(value.substr(0, value.size() - 3), url.substr(0, value.size() - 3));
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(parsed, "2")->valuestring, "10.1.2.3");
    cJSON_Delete(parsed);
}

// Every column at a length around and far above its floor, in both forms and at buffer sizes
// from 256 to 2000: the result stays below the buffer size, a text line ends with exactly one
// newline, and a JSON object that needed shortening still parses, with every member present.
TEST(LoggerLogsessionRender, ColumnsBySizeByFormTable)
{
    const char *outputs[] = {
        "output=url",
        "output=url,agent,referrer",
        "output=referrer,agent,url,data,module,workstation,screenshot,serverid,user,group,policy,allcats,"
        "deniedcats,ip,dst,peer,denied,method,type",
    };
    const size_t lengths[] = {5, 40, 300, 3000};
    const size_t sizes[] = {256, 300, 512, 1024, 2000};
    const char *fillers[] = {"a", "\"", "\n", "\x01", " "};
    for (const char *output : outputs) {
        for (int json = 0; json < 2; json++) {
            std::string query = std::string(output) + (json ? " json=1" : "");
            QueryPtr q = parse(query.c_str());
            for (size_t length : lengths) {
                for (const char *filler : fillers) {
                    EntryPtr e = entry_v();
                    std::string text;
                    while (text.size() < length)
                        text += std::string("b") + filler;
                    for (char **field : {&e->url, &e->user_agent, &e->referrer, &e->data, &e->module,
                                         &e->workstation, &e->screenshot, &e->logger_identifier, &e->user,
                                         &e->group, &e->policy, &e->all_catstr, &e->catstr})
                        set_text(field, text.c_str());
                    for (size_t size : sizes) {
                        std::string out = render(e.get(), q.get(), size);
                        std::string where = query + " len " + std::to_string(length) + " filler " +
                                            std::to_string(filler[0]) + " size " + std::to_string(size);
                        if (!json) {
                            ASSERT_FALSE(out.empty()) << where;
                            EXPECT_EQ(out.back(), '\n') << where;
                            EXPECT_EQ(out.find('\n'), out.size() - 1) << where;
                            continue;
                        }
                        // Escaped fillers at least double the floors; the floors of the long
                        // column list alone exceed the smaller buffers.
                        bool plain = filler[0] == 'a' || filler[0] == ' ';
                        bool floors_fit = strcmp(output, "output=url") == 0 ||
                                          (plain && (strcmp(output, outputs[2]) != 0 || size >= 1024));
                        cJSON *parsed = cJSON_Parse(out.c_str());
                        if (parsed == nullptr) {
                            EXPECT_FALSE(floors_fit) << where << "\n" << out;
                            EXPECT_EQ(out.size(), size - 1) << where;
                            EXPECT_EQ(out.back(), '\n') << where;
                            continue;
                        }
                        EXPECT_LT(out.size(), size - 2) << where;
                        cJSON *item = nullptr;
                        int members = 0;
                        cJSON_ArrayForEach(item, parsed) members++;
                        EXPECT_EQ(members, static_cast<int>(strlen(q->output_fields))) << where;
                        cJSON_Delete(parsed);
                    }
                }
            }
        }
    }
}

TEST(LoggerLogsessionRender, ObjectCutOnlyWhenTheFloorsDoNotFit)
{
    // Thirteen shortened columns keep about 300 characters: a 256-byte buffer cannot hold them.
    QueryPtr q = parse("output=referrer,agent,url,data,module,workstation,screenshot,serverid,user,group,"
                       "policy,allcats,deniedcats json=1");
    EntryPtr e = entry_v();
    std::string text(500, 'z');
    for (char **field : {&e->url, &e->user_agent, &e->referrer, &e->data, &e->module, &e->workstation,
                         &e->screenshot, &e->logger_identifier, &e->user, &e->group, &e->policy, &e->all_catstr,
                         &e->catstr})
        set_text(field, text.c_str());
    std::string out = render(e.get(), q.get(), 256);
    EXPECT_EQ(out.size(), 255u);
    EXPECT_EQ(out.back(), '\n');
}

TEST(LoggerLogsessionRender, SmallBuffersStayInside)
{
    EntryPtr e = entry_v();
    QueryPtr json = parse("json=1");
    for (size_t size = 1; size < 40; size++) {
        render(e.get(), nullptr, size);
        render(e.get(), json.get(), size);
    }
    char buf[1] = {'#'};
    EXPECT_EQ(logger_logsession_entry2text(buf, 0, e.get(), nullptr), -1);
    EXPECT_EQ(buf[0], '#');
}

TEST(LoggerLogsessionRender, SharedRenderingTable)
{
    struct Case {
        const char *a;
        const char *b;
        int same;  // 0 when the two render identically
    } cases[] = {
        {nullptr, nullptr, 0},
        {nullptr, "group=x", 0},  // query data with default columns in text form
        {nullptr, "json=1", 1},
        {"output=url", "output=url", 0},
        {"output=url", "output=url json=1", 1},
        {"output=url json=1", "output=url json=1 group=y", 0},
        {"output=url", "output=user", 1},
        {"output=url", nullptr, 1},
        {"output=url,user", "output=user,url", 1},
    };
    for (const Case &c : cases) {
        QueryPtr a = parse(c.a);
        QueryPtr b = parse(c.b);
        EXPECT_EQ(logger_logsession_cmp_output(a.get(), b.get()), c.same) << (c.a ? c.a : "-") << " / " << (c.b ? c.b : "-");
        EXPECT_EQ(logger_logsession_cmp_output(b.get(), a.get()), c.same);
    }
}

// Without a set every call refuses or answers none; the set exists from init to terminate.
TEST(LoggerLogsessionSet, CallsWithoutSetAndAroundInitAndTerminate)
{
    struct Terminate {
        ~Terminate() { logger_logsession_terminate(); }
    } leave_no_set;
    EXPECT_EQ(logger_logsession_create("s", "", 4, 256, nullptr), -1);
    EXPECT_EQ(logger_logsession_sample("s"), nullptr);
    EXPECT_EQ(logger_logsession_destroy("s"), 0);
    EntryPtr e = entry_v();
    logger_logsession_insert(e.get());
    logger_logsession_flush();

    logger_logsession_init();
    EXPECT_EQ(logger_logsession_create("s", "output=url", 4, 256, nullptr), 0);
    EXPECT_EQ(logger_logsession_create("s", "", 4, 256, nullptr), -1);
    EXPECT_EQ(logger_logsession_create("t", "foo=1", 4, 256, nullptr), -1);
    logger_logsession_insert(e.get());
    logsession_sample_t *sample = logger_logsession_sample("s");
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->entries, (std::vector<std::string>{"1700000000 x\n"}));
    logsession_sample_destroy(sample);
    EXPECT_EQ(logger_logsession_destroy("s"), 0);
    EXPECT_EQ(logger_logsession_destroy("s"), 0);
    EXPECT_EQ(logger_logsession_sample("s"), nullptr);
    EXPECT_EQ(logger_logsession_create("s", "", 4, 256, nullptr), 0);
    logger_logsession_terminate();
    EXPECT_EQ(logger_logsession_sample("s"), nullptr);
    EXPECT_EQ(logger_logsession_create("s", "", 4, 256, nullptr), -1);
}
