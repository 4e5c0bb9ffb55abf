// Request-log entries: the field-name table, field lists, masks and category texts.
#include <string.h>

#include <set>
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger_entry.h"
#include "qxtest.h"

namespace {

std::string codes_of(const char *fields, std::string *log)
{
    char *codes = nullptr;
    qxtest::StderrCapture capture;
    int n = logger_parse_fields(const_cast<char *>(fields), &codes);
    *log = capture.text();
    std::string out = codes != nullptr ? std::string(codes, static_cast<size_t>(n)) : std::string("<none>");
    free(codes);
    return out;
}

TEST(LoggerEntry, FieldNameTableHasTheRowsInOrder)
{
    const char *names[] = {"url", "ip", "clientip", "client_ip", "client", "user", "group", "policy", "category",
                           "cat", "categories", "cats", "deniedcategory", "deniedcat", "deniedcategories",
                           "deniedcats", "allcategory", "allcat", "allcategories", "allcats", "denied",
                           "deniedflag", "denied_flag", "dst", "dstip", "dst_ip", "destinationip",
                           "destination_ip", "peer", "interceptor", "peerip", "peer_ip", "interceptorip",
                           "interceptor_ip", "serverid", "server_id", "method", "httpmethod", "http_method",
                           "agent", "useragent", "user_agent", "referrer", "referer", "type", "event",
                           "event_type", "data", "module", "workstation", "screenshot", "image"};
    ASSERT_EQ(sizeof names / sizeof names[0], static_cast<size_t>(LOGGER_FIELD_NAMES_COUNT));
    for (int i = 0; i < LOGGER_FIELD_NAMES_COUNT; i++)
        EXPECT_STREQ(logger_field_names[i].name, names[i]) << i;
    EXPECT_EQ(logger_field_names[0].number, FIELD_URI);
    EXPECT_EQ(logger_field_names[51].number, FIELD_SCREENSHOT);
}

TEST(LoggerEntry, ParseFieldsTable)
{
    struct Case {
        const char *fields;
        std::string codes;
        std::vector<std::string> messages;  // each must appear exactly once
        size_t message_lines;
    };
    const Case cases[] = {
        {"cats cats", std::string("\x07\x05\x36", 3), {"logger_fields: ignore duplicated field 'cats'\n"}, 1},
        {"deniedcats cats", std::string("\x07\x05\x36", 3), {}, 0},
        {"URL", std::string("\x07", 1), {"logger_fields: unknown field name 'URL'\n"}, 1},
        {"foo", std::string("\x07", 1), {"logger_fields: unknown field name 'foo'\n"}, 1},
        {"  url   ip  ", std::string("\x07\x01\x02", 3), {}, 0},
        {"ip clientip", std::string("\x07\x02", 2), {"logger_fields: ignore duplicated field 'clientip'\n"}, 1},
        {"", std::string("\x07", 1), {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        std::string log;
        EXPECT_EQ(codes_of(c.fields, &log), c.codes);
        for (const std::string &m : c.messages) {
            size_t at = log.find(m);
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(m, at + 1), std::string::npos) << log;
        }
        EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), c.message_lines) << log;
    }
    char *codes = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(logger_parse_fields(nullptr, &codes), 0);
}

TEST(LoggerEntry, DumpFieldsNamesFirstRowsAndSkipsUnnamedCodes)
{
    std::string log;
    char *codes = nullptr;
    ASSERT_GT(logger_parse_fields(const_cast<char *>("url ip user group denied cats"), &codes), 0);
    char *text = logger_dump_fields(codes);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "url ip client group denied deniedcategory allcategory");
    free(text);
    free(codes);
    char only_unnamed[] = {FIELD_DATE, FIELD_LOGFILE_TAG, 0};
    EXPECT_EQ(logger_dump_fields(only_unnamed), nullptr);
    EXPECT_EQ(logger_dump_fields(nullptr), nullptr);
    char empty[] = "";
    EXPECT_EQ(logger_dump_fields(empty), nullptr);
}

TEST(LoggerEntry, FieldsMaskTable)
{
    struct Case {
        std::string codes;
        int mask;
    };
    const Case cases[] = {
        {std::string("\x07\x01\x02", 3), 0x1FFFBC},
        {"", 0},
        {std::string("\x08", 1), 0x1FFFFF},
        {std::string("\x07\x05\x36\x3b", 4), 0x1FFFFF & ~(0x1 | 0x10 | 0x400 | 0x8000)},
    };
    for (const Case &c : cases) {
        std::string copy = c.codes;
        EXPECT_EQ(logger_protocol_fields_mask(copy.data()), c.mask);
    }
    EXPECT_EQ(logger_protocol_fields_mask(nullptr), 0);
}

TEST(LoggerEntry, CategoryTextTable)
{
    struct Case {
        std::vector<uint32_t> numbers;
        const char *text;
    };
    const Case cases[] = {{{}, ""}, {{5}, "5"}, {{17, 5}, "5,17"}, {{254, 301, 5}, "5,254,301"}};
    for (const Case &c : cases) {
        cat_t *set = category_new();
        for (uint32_t n : c.numbers)
            category_add_number(set, n);
        char *text = logger_category_text(set);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        free(text);
        category_free(set);
    }
    char *text = logger_category_text(nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    free(text);
}

TEST(LoggerEntry, NewIsZeroedAndFreeReleasesEverything)
{
    logger_entry *entry = logger_logger_entry_new();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->url, nullptr);
    EXPECT_EQ(entry->cats, nullptr);
    EXPECT_EQ(entry->time, 0);
    EXPECT_EQ(entry->ip.family, 0);
    entry->url = strdup("u");
    entry->screenshot = strdup("s");
    entry->cats = category_new();
    logger_logger_entry_free(entry);  // LSan reports anything left behind
    logger_logger_entry_free(nullptr);
}

// An entry made in one block holds its own copies of the texts, and freeing it releases a text
// replaced after it was made (as a log node does with cats or tag) but not the block's own
// texts: ASan reports a free of a block-inner text, LSan a replaced text left behind.
TEST(LoggerEntry, BlockEntryCopiesTextsAndFreesReplacedFieldsOnTheirOwn)
{
    std::string url = "http://a.test/";
    char user[] = "u1";
    logger_entry shape{};
    shape.url = url.data();
    shape.user = user;
    shape.group = const_cast<char *>("g1");
    shape.catstr = const_cast<char *>("5,17");
    shape.all_catstr = shape.catstr;
    shape.status = 1;
    shape.gid = 7;
    shape.cats = category_new();
    logger_entry *entry = logger_logger_entry_block(&shape);
    ASSERT_NE(entry, nullptr);
    url[0] = 'X';
    user[0] = 'X';
    EXPECT_STREQ(entry->url, "http://a.test/");
    EXPECT_STREQ(entry->user, "u1");
    EXPECT_STREQ(entry->group, "g1");
    EXPECT_STREQ(entry->catstr, "5,17");
    EXPECT_STREQ(entry->all_catstr, "5,17");
    EXPECT_NE(entry->catstr, entry->all_catstr);
    EXPECT_EQ(entry->policy, nullptr);
    EXPECT_EQ(entry->tag, nullptr);
    EXPECT_EQ(entry->status, 1);
    EXPECT_EQ(entry->gid, 7);
    EXPECT_EQ(entry->cats, shape.cats);
    EXPECT_EQ(entry->next, nullptr);
    entry->tag = strdup("t");
    entry->catstr = strdup("9");
    category_free(entry->cats);
    entry->cats = category_new();
    logger_logger_entry_free(entry);

    const logger_entry empty{};
    logger_entry *bare = logger_logger_entry_block(&empty);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->url, nullptr);
    logger_logger_entry_free(bare);
}

// Entry blocks released in a batch come back to the next thread that makes entries, whole and
// without the replaced texts and category sets of their last use (LSan reports those if kept,
// ASan a block handed out still poisoned). An entry too large for a recycled block has its own.
TEST(LoggerEntry, BlocksReleasedByOneThreadAreReusedByAnotherAndLargeEntriesKeepTheirOwn)
{
    auto make = [](const std::string &url) {
        logger_entry shape{};
        shape.url = const_cast<char *>(url.c_str());
        shape.user = const_cast<char *>("u1");
        return logger_logger_entry_block(&shape);
    };
    std::set<logger_entry *> released;
    // Fresh threads: neither holds spares of its own, so the second takes the bundle just given back.
    std::thread([&] {
        logger_entry *list = nullptr;
        for (int i = 0; i < 3; i++) {
            logger_entry *e = make("http://a.test/" + std::to_string(i));
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->block_size, static_cast<size_t>(LOGGER_ENTRY_POOL_BLOCK));
            e->tag = strdup("replaced");
            e->cats = category_new();
            e->next = list;
            list = e;
            released.insert(e);
        }
        logger_entry_pool_release(list);
    }).join();
    std::thread([&] {
        for (int i = 0; i < 3; i++) {
            logger_entry *e = make("http://b.test/");
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(released.count(e), 1u) << i;
            EXPECT_STREQ(e->url, "http://b.test/");
            EXPECT_STREQ(e->user, "u1");
            EXPECT_EQ(e->tag, nullptr);
            EXPECT_EQ(e->cats, nullptr);
            logger_logger_entry_free(e);
        }
        logger_entry *large = make(std::string(LOGGER_ENTRY_POOL_BLOCK, 'x'));
        ASSERT_NE(large, nullptr);
        EXPECT_GT(large->url, reinterpret_cast<char *>(large));
        EXPECT_LT(large->url, reinterpret_cast<char *>(large) + large->block_size);
        EXPECT_GT(large->block_size, static_cast<size_t>(LOGGER_ENTRY_POOL_BLOCK));
        EXPECT_EQ(strlen(large->url), static_cast<size_t>(LOGGER_ENTRY_POOL_BLOCK));
        logger_entry_pool_release(large);
    }).join();
}

// The category set of a released entry goes round with its block when it holds its numbers in
// its own block: the next entry made from that block copies into it (same numbers, capacity of
// the source), a set too small for the source or grown out of its block is not used (LSan
// reports one left behind, ASan a copy past its room), and a thread that ends frees what it kept.
TEST(LoggerEntry, CategorySetsGoRoundWithTheirBlocksBetweenThreads)
{
    auto set_of = [](std::vector<uint32_t> numbers, uint32_t capacity) {
        cat_t *src = category_new();
        for (uint32_t n : numbers)
            category_add_number(src, n);
        src->size = std::max(src->size, capacity);
        cat_t *packed = category_dup_packed(src);
        category_free(src);
        return packed;
    };
    struct Case {
        const char *name;
        std::function<cat_t *()> released;  // the set the released entry had
        std::vector<uint32_t> next;          // numbers of the next entry's source set
        uint32_t next_capacity;
        bool reused;
        bool kept;  // the released set comes with the block (so its address tells)
    };
    const Case cases[] = {
        {"same capacity", [&] { return set_of({5, 17}, 10); }, {9}, 10, true, true},
        {"larger than needed", [&] { return set_of({5}, 30); }, {1, 2, 3}, 10, true, true},
        {"too small", [&] { return set_of({5}, 10); }, {1, 2}, 20, false, true},
        {"grown out of its block",
         [&] {
             cat_t *set = set_of({5}, 10);
             for (uint32_t n = 100; n < 115; n++)
                 category_add_number(set, n);
             return set;
         },
         {7}, 10, false, false},
        {"separate array", [] {
             cat_t *set = category_new();
             category_add_number(set, 4);
             return set;
         },
         {7}, 10, false, false},
        {"none", [] { return static_cast<cat_t *>(nullptr); }, {7}, 10, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cat_t *given = nullptr;
        std::thread([&] {
            logger_entry shape{};
            shape.url = const_cast<char *>("http://a.test/");
            logger_entry *e = logger_logger_entry_block(&shape);
            ASSERT_NE(e, nullptr);
            e->cats = c.released();
            given = e->cats;
            logger_entry_pool_release(e);
        }).join();
        std::thread([&] {
            logger_entry shape{};
            shape.url = const_cast<char *>("http://b.test/");
            logger_entry *e = logger_logger_entry_block(&shape);
            ASSERT_NE(e, nullptr);
            cat_t *src = category_new();
            for (uint32_t n : c.next)
                category_add_number(src, n);
            src->size = std::max(src->size, c.next_capacity);
            e->cats = logger_entry_pool_cats(src);
            ASSERT_NE(e->cats, nullptr);
            if (c.kept) {
                EXPECT_EQ(e->cats == given, c.reused);
            }
            EXPECT_TRUE(category_slots_packed(e->cats));
            EXPECT_EQ(std::vector<uint32_t>(e->cats->catnums, e->cats->catnums + e->cats->num), c.next);
            EXPECT_EQ(e->cats->size, src->size);
            category_free(src);
            logger_logger_entry_free(e);
        }).join();
    }
    EXPECT_EQ(logger_entry_pool_cats(nullptr), nullptr);
}

// A decision's entry holds its set in one block (numbers right after the record): a node that
// grows it in place, or frees and replaces it, leaves an entry that frees cleanly (ASan reports
// a free inside the set's block, LSan a set left behind).
TEST(LoggerEntry, BlockEntryWithAPackedSetIsGrownOrReplacedLikeAnyOther)
{
    struct Case {
        const char *name;
        void (*node)(logger_entry *entry);
        std::vector<uint32_t> want;
    } cases[] = {
        {"kept", [](logger_entry *) {}, {5, 17}},
        {"grown past its capacity",
         [](logger_entry *e) {
             for (uint32_t n = 100; n < 130; n++)
                 category_add_number(e->cats, n);
         },
         [] {
             std::vector<uint32_t> all = {5, 17};
             for (uint32_t n = 100; n < 130; n++)
                 all.push_back(n);
             return all;
         }()},
        {"cleared", [](logger_entry *e) { category_set_number(e->cats, 9); }, {9}},
        {"replaced",
         [](logger_entry *e) {
             category_free(e->cats);
             e->cats = category_new();
             category_add_number(e->cats, 3);
         },
         {3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cat_t *request_set = category_new();
        category_add_number(request_set, 17);
        category_add_number(request_set, 5);
        logger_entry shape{};
        shape.url = const_cast<char *>("http://a.test/");
        shape.cats = category_dup_packed(request_set);
        category_free(request_set);
        ASSERT_NE(shape.cats, nullptr);
        logger_entry *entry = logger_logger_entry_block(&shape);
        ASSERT_NE(entry, nullptr);
        c.node(entry);
        EXPECT_EQ(std::vector<uint32_t>(entry->cats->catnums, entry->cats->catnums + entry->cats->num), c.want);
        logger_logger_entry_free(entry);
    }
}

}  // namespace
