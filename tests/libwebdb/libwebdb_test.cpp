// Download client without a network: answer parsing, caches, environments and objects.
#include "libwebdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_admin.h"
#include "qxtest.h"

using qxtest::webdb_answer;
using qxtest::webdb_md5_hex;
using qxtest::webdb_record;
using qxtest::webdb_row;
using qxtest::WebdbRow;
using qxtest::WebdbTrailer;

namespace {

// Recorder handed to the callbacks as their data pointer. Tests set refuse_at and widths before a
// parse and read rows and lengths after it. Only collect_lengths fills lengths, and only collect
// honours refuse_at.
struct Rows {
    std::vector<WebdbRow> rows;
    std::vector<std::vector<int>> lengths;
    int refuse_at = -1;  // row index whose callback answers 7
    // Field counts of the rows to come (a NULL entry may sit inside a row); past its end a
    // row ends at its first NULL entry.
    std::vector<size_t> widths;

    // Must run before the current row is pushed, because rows.size() serves as the index of the
    // row being delivered. Without an announced width the scan stops at the first NULL, so {"12",
    // NULL, "x"} would count as one field instead of three.
    size_t width(char **fields)
    {
        size_t i = rows.size();
        if (i < widths.size())
            return widths[i];
        size_t n = 0;
        while (fields[n])
            n++;
        return n;
    }
};

// Taking the widths from the rows that were sent lets a NULL in the middle of a row be told from
// the NULL that ends it.
std::vector<size_t> widths_of(const std::vector<WebdbRow> &rows)
{
    std::vector<size_t> out;
    for (const WebdbRow &r : rows)
        out.push_back(r.size());
    return out;
}

// Builds each value from a C string, so a field is cut at its first zero byte: the seven bytes
// "bin\0ary" are recorded as "bin". Tests that need such bytes intact use a callback that gets
// lengths.
int collect(void *data, char **fields)
{
    auto *rows = static_cast<Rows *>(data);
    // The refusal comes before the row is stored, so a refused row is missing from the count that
    // tests check.
    if (static_cast<int>(rows->rows.size()) == rows->refuse_at)
        return 7;
    size_t n = rows->width(fields);
    WebdbRow row;
    for (size_t i = 0; i < n; i++)
        row.push_back(fields[i] ? std::optional<std::string>(fields[i]) : std::nullopt);
    // The entry after the last field has to be NULL. This also catches an announced width that is
    // smaller than the real row.
    EXPECT_EQ(fields[n], nullptr);
    rows->rows.push_back(row);
    return 0;
}

// Uses the given length for each value, so embedded and trailing zero bytes survive. The length is
// stored for NULL fields too, which lets a test check what the parser reports for them.
int collect_lengths(void *data, char **fields, int *lengths)
{
    auto *rows = static_cast<Rows *>(data);
    size_t n = rows->width(fields);
    WebdbRow row;
    std::vector<int> lens;
    for (size_t i = 0; i < n; i++) {
        row.push_back(fields[i] ? std::optional<std::string>(std::string(fields[i], lengths[i])) : std::nullopt);
        lens.push_back(lengths[i]);
    }
    EXPECT_EQ(fields[n], nullptr);
    rows->rows.push_back(row);
    rows->lengths.push_back(lens);
    return 0;
}

// Gives each test a fresh environment and object. The disk cache is switched off, so the parser
// tests run on the memory buffer and leave no cache files behind.
class WebdbParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_ = libwebdb_env_init("test", LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir_.path().c_str(),
                                 LIBWEBDB_ENV_DISKCACHE_ENABLED, 0, LIBWEBDB_ENV_EOL);
        ASSERT_NE(env_, nullptr);
        obj_ = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_EOL);
        ASSERT_NE(obj_, nullptr);
    }
    void TearDown() override
    {
        // The object goes first, since it was created from the environment.
        libwebdb_free(obj_);
        libwebdb_env_free(env_);
    }

    // Feeds the answer in chunks of `chunk` bytes the way the transfer does in real time;
    // returns the completion check's result, or -1 when a parse failed.
    int parse(const std::string &answer, size_t chunk, bool qxup2d = false)
    {
        // Each parse starts from an empty cache buffer, but rows_ is left alone. A test that
        // parses twice must reset rows_ itself, or old rows stay in the list and shift the index
        // used for widths. The chunk size must not be zero for a non-empty answer, as the loop
        // would not advance.
        libwebdb_cache_empty(obj_->cache);
        // Exactly one of the two callbacks is set. The choice also decides which trailer the
        // parser accepts, so qxup2d has to match the way the answer was built.
        libwebdb_parser_init(&obj_->parser, qxup2d ? nullptr : collect, qxup2d ? collect_lengths : nullptr,
                             &rows_, 1, 0, obj_->cache, obj_);
        for (size_t pos = 0; pos < answer.size(); pos += chunk) {
            size_t n = std::min(chunk, answer.size() - pos);
            // The function follows curl's write callback convention: any return value other than
            // the number of bytes offered means the transfer must stop.
            if (libwebdb_download_curl_data_append(const_cast<char *>(answer.data() + pos), 1, n, &obj_->parser) != n)
                return -1;
        }
        // Rows have already been delivered by now. This last step judges the answer as a whole,
        // including its checksum and any bytes left over.
        return libwebdb_parser_callback_completed(&obj_->parser);
    }

    qxtest::TempDir dir_;
    libwebdb_env *env_ = nullptr;
    libwebdb_object *obj_ = nullptr;
    Rows rows_;
};

// One row for each awkward shape: a NULL between values, a row without fields, a field of 256
// bytes that needs the long length prefix, a field with a zero byte inside, and an empty string,
// which must stay distinct from NULL.
const std::vector<WebdbRow> kMixedRows = {
    {"127.0.0.1"},
    {"12", std::nullopt, "x"},
    {},
    {std::string(256, 'a'), "tail"},
    {std::string("bin\0ary", 7)},
    {"", "empty-first"},
};

TEST_F(WebdbParserTest, ChunkedAndWholeAnswersGiveTheSameRows)
{
    // The first record starts and ends with 0x01 and carries one byte, 0x41, between them. The
    // check on configinfo further down expects all three bytes, framing included.
    std::string answer = webdb_answer(kMixedRows, std::string("\x01\x41\x01", 3));
    rows_.widths = widths_of(kMixedRows);
    ASSERT_EQ(parse(answer, answer.size()), 0) << libwebdb_error(obj_);
    std::vector<WebdbRow> whole = rows_.rows;
    // A chunk of 1 splits every multi-byte length prefix and field, while 64 bytes can hold
    // several short records at once. The parser has to resume in both situations.
    for (size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
        // Rows from the previous round would otherwise be compared again and would make width()
        // look past the announced widths.
        rows_ = Rows{};
        rows_.widths = widths_of(kMixedRows);
        ASSERT_EQ(parse(answer, chunk), 0) << "chunk " << chunk << ": " << libwebdb_error(obj_);
        EXPECT_EQ(rows_.rows, whole) << "chunk " << chunk;
    }
    // Only the count is compared with kMixedRows as a whole, because collect shortens the field
    // that has a zero byte inside.
    ASSERT_EQ(whole.size(), kMixedRows.size());
    EXPECT_EQ(whole[1], (WebdbRow{"12", std::nullopt, "x"}));
    EXPECT_TRUE(whole[2].empty());
    EXPECT_EQ(std::string(obj_->configinfo), std::string("\x01\x41\x01", 3));
    EXPECT_FALSE(libwebdb_has_error(obj_));
}

TEST_F(WebdbParserTest, LongLengthPrefixAnnouncesBigEndianLength)
{
    // The prefix 82 01 00 holds the length in its last two bytes, high byte first: 1 * 256 + 0 =
    // 256.
    EXPECT_EQ(qxtest::webdb_length_prefix(256), std::string("\x82\x01\x00", 3));
    // One row whose record is exactly 256 bytes: a single 254-byte field with a 2-byte prefix.
    std::string field(254, 'z');
    std::string row = webdb_row({field});
    ASSERT_EQ(row.substr(0, 3), std::string("\x82\x01\x00", 3));
    std::string answer = webdb_answer({{field}});
    // With one byte per call the three-byte prefix arrives over three calls, so the parser must
    // wait for all of it before it can use the length.
    ASSERT_EQ(parse(answer, 1), 0) << libwebdb_error(obj_);
    ASSERT_EQ(rows_.rows.size(), 1u);
    EXPECT_EQ(rows_.rows[0][0], field);
}

TEST_F(WebdbParserTest, NullSecondFieldKeepsItsPlace)
{
    // The length-aware callback goes with the doubled form of the trailer. With the plain form the
    // same answer would fail the checksum test, as a case in fail_cases shows.
    std::string answer = webdb_answer({{"a", std::nullopt, "c"}}, "\x01", WebdbTrailer::twice);
    // The row record from the wire example: 07 02 31 32 01 17 01 78.
    EXPECT_EQ(webdb_row({"12", std::nullopt, "x"}), std::string("\x07\x02\x31\x32\x01\x17\x01\x78", 8));
    // Needed because the row has a NULL at index 1; a scan for the first NULL would report a width
    // of 1 and lose "c".
    rows_.widths = {3};
    ASSERT_EQ(parse(answer, answer.size(), true), 0) << libwebdb_error(obj_);
    ASSERT_EQ(rows_.rows.size(), 1u);
    EXPECT_EQ(rows_.rows[0], (WebdbRow{"a", std::nullopt, "c"}));
    // The NULL takes one byte on the wire, 0x17 with a length of 1, yet the callback is told a
    // length of 0.
    EXPECT_EQ(rows_.lengths[0], (std::vector<int>{1, 0, 1}));
}

TEST_F(WebdbParserTest, LengthAwareCallbackSeesBinaryFieldsWhole)
{
    std::string bin("a\0b\0", 4);
    std::string answer = webdb_answer({{bin, "x"}}, "\x01", WebdbTrailer::twice);
    // No widths are set here: width() looks at pointers and not at bytes, so zero bytes inside a
    // field do not shorten the row.
    ASSERT_EQ(parse(answer, 1, true), 0) << libwebdb_error(obj_);
    ASSERT_EQ(rows_.rows.size(), 1u);
    EXPECT_EQ(rows_.rows[0][0], bin);
    EXPECT_EQ(rows_.lengths[0], (std::vector<int>{4, 1}));
}

// Rows as the counted callback sees them: only the first `count` entries are read.
struct CountedRows {
    std::vector<WebdbRow> rows;
    std::vector<std::vector<int>> lengths;
};

// The count makes the NULL terminator unnecessary, so this callback needs no widths and does not
// look at entries past count.
int collect_counted(void *data, int count, char **fields, const int *lengths)
{
    auto *rows = static_cast<CountedRows *>(data);
    WebdbRow row;
    std::vector<int> lens;
    for (int i = 0; i < count; i++) {
        row.push_back(fields[i] ? std::optional<std::string>(std::string(fields[i], lengths[i])) : std::nullopt);
        lens.push_back(lengths[i]);
    }
    rows->rows.push_back(row);
    rows->lengths.push_back(lens);
    return 0;
}

// With a NULL-terminated array, 14 fields and 15 fields whose last is NULL look the same up to the
// first NULL. The count separates them as 14 and 15, and likewise separates {} as 0 from {NULL} as
// 1.
TEST_F(WebdbParserTest, CountedCallbackTellsANullLastFieldFromAShortRow)
{
    // A wide row first leaves the parser's arrays longer than the short rows after it.
    WebdbRow wide;
    for (int i = 0; i < 21; i++)
        wide.push_back("f" + std::to_string(i));
    WebdbRow short_row(14, std::string("s"));
    WebdbRow null_last(15, std::string("n"));
    null_last[14] = std::nullopt;
    const std::vector<WebdbRow> sent = {wide, short_row, null_last, {}, {std::nullopt}, {std::string("a\0b", 3)}};
    // This callback is an option of the object, so libwebdb_parser_init below gets null for both
    // of its callback arguments.
    libwebdb_object *obj = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_COUNTED_CALLBACK_FUNCTION, collect_counted,
                                         LIBWEBDB_OPTION_EOL);
    ASSERT_NE(obj, nullptr);
    // The answer keeps the plain trailer: the wire and the cache are those of the plain callback.
    const std::string answer = webdb_answer(sent);
    for (size_t chunk : {answer.size(), size_t{1}, size_t{5}}) {
        // Declared inside the loop so that each chunk size starts with no recorded rows.
        CountedRows got;
        libwebdb_cache_empty(obj->cache);
        libwebdb_parser_init(&obj->parser, nullptr, nullptr, &got, 1, 0, obj->cache, obj);
        for (size_t pos = 0; pos < answer.size(); pos += chunk) {
            size_t n = std::min(chunk, answer.size() - pos);
            ASSERT_EQ(libwebdb_download_curl_data_append(const_cast<char *>(answer.data() + pos), 1, n, &obj->parser),
                      n);
        }
        ASSERT_EQ(libwebdb_parser_callback_completed(&obj->parser), 0) << libwebdb_error(obj);
        EXPECT_EQ(got.rows, sent) << "chunk " << chunk;
        ASSERT_EQ(got.lengths.size(), sent.size());
        // Index 1 is the short row: exactly 14 lengths of 1, with nothing carried over from the
        // 21-field row before it.
        EXPECT_EQ(got.lengths[1], std::vector<int>(14, 1));
        EXPECT_EQ(got.lengths[2].back(), 0);
        EXPECT_EQ(got.lengths[5], std::vector<int>{3});
    }
    libwebdb_free(obj);
}

// One answer and its expected outcome. The row count matters for failures as well, because rows
// reach the callback while the answer is still arriving and a bad checksum is found only at the
// end.
struct FailCase {
    const char *name;
    std::string answer;
    const char *error;  // nullptr: the check passes
    size_t rows;        // rows delivered
    bool qxup2d = false;
};

std::string digest_of(const std::string &body)
{
    return webdb_md5_hex(body);
}

std::vector<FailCase> fail_cases()
{
    std::string good = webdb_answer({{"r1"}, {"r2"}});
    std::string no_trailer = webdb_answer({{"r1"}, {"r2"}}, "\x01", WebdbTrailer::none);
    // The digest covers the raw bytes of the first record and all rows, prefixes included, but not
    // the trailer itself.
    std::string body = webdb_record("\x01") + webdb_row({"r1"});
    // The same digest with its letters raised. The comparison is case-sensitive, yet the record is
    // still taken for a trailer and not for a row, which is why that case expects one row.
    std::string upper = digest_of(body);
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    // A trailer is a record holding one field of 0x04 plus the digest, hence the nested
    // webdb_record calls. A stray 05 announces five bytes that do not come, while a stray 00 is a
    // complete record of length zero and so a third row. The prefix 05 before "ab" claims five
    // bytes where two remain; 82 01 lacks its second length byte; 09 before "abc" waits for six
    // more bytes. In the last case the plain trailer itself is delivered as the third row.
    return {
        {"good", good, nullptr, 2},
        {"missing trailer", no_trailer, "Parser: MD5 checksum did not match", 2},
        {"wrong digest", body + webdb_record(webdb_record("\x04" + digest_of(body + "x"))),
         "Parser: MD5 checksum did not match", 1},
        {"upper-case digest", body + webdb_record(webdb_record("\x04" + upper)), "Parser: MD5 checksum did not match",
         1},
        {"stray non-zero byte after trailer", good + "\x05", "Parser: unable to parse the complete buffer", 2},
        {"stray zero byte after trailer is an empty row", good + std::string(1, '\0'), nullptr, 3},
        {"field overruns its record", webdb_record("\x01") + webdb_record("\x05" "ab"),
         "Corrupted string", 0},
        {"long field prefix overruns its record", webdb_record("\x01") + webdb_record("\x82\x01"),
         "Corrupted string", 0},
        {"record cut short", webdb_record("\x01") + "\x09" "abc", "Parser: unable to parse the complete buffer", 0},
        {"plain trailer with the length-aware callback", good, "Parser: MD5 checksum did not match", 3, true},
    };
}

TEST_F(WebdbParserTest, FailuresAndTheirTexts)
{
    for (const FailCase &c : fail_cases()) {
        SCOPED_TRACE(c.name);
        // An object keeps the first error it is given, so reusing one would show the text of an
        // earlier case.
        libwebdb_free(obj_);
        obj_ = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_EOL);
        ASSERT_NE(obj_, nullptr);
        rows_ = Rows{};
        int rc = parse(c.answer, 1, c.qxup2d);
        if (!c.error) {
            EXPECT_EQ(rc, 0) << libwebdb_error(obj_);
            EXPECT_FALSE(libwebdb_has_error(obj_));
        } else {
            EXPECT_NE(rc, 0);
            // No URL exists yet, so the text is the bare message.
            EXPECT_STREQ(libwebdb_error(obj_), c.error);
        }
        EXPECT_EQ(rows_.rows.size(), c.rows);
    }
}

// Rows that look a little like the trailer are rows: only a lone field of 0x04 and 32 hex
// digits ends the answer.
TEST_F(WebdbParserTest, OnlyAnExactTrailerIsTakenForOne)
{
    std::string hex32(32, 'a');
    // Each row misses the trailer form in one respect: extra text, a second field, 31 digits, a
    // "g" among the digits, the wrong position, or a doubled 0x04. Taking any of them for the
    // trailer would drop it from the recorded rows.
    std::vector<WebdbRow> rows = {
        {"\x04" "starts-with-four"},
        {"\x04" + hex32, "second"},            // the trailer's field plus another
        {"\x04" + hex32.substr(1)},            // 31 digits
        {"\x04" + std::string(31, 'a') + "g"}, // not hex
        {"x", "\x04"},
        {"\x04\x04" + hex32},                  // the length-aware form, for a plain callback
    };
    std::string answer = webdb_answer(rows);
    ASSERT_EQ(parse(answer, 1), 0) << libwebdb_error(obj_);
    ASSERT_EQ(rows_.rows.size(), rows.size());
    EXPECT_EQ(rows_.rows, rows);
}

TEST_F(WebdbParserTest, RefusedRowStopsTheParse)
{
    // Index 1 is "b": "a" is recorded, "b" is answered with 7, and "c" is not delivered. The
    // callback's own return value appears in the error text.
    rows_.refuse_at = 1;
    std::string answer = webdb_answer({{"a"}, {"b"}, {"c"}});
    EXPECT_NE(parse(answer, answer.size()), 0);
    EXPECT_STREQ(libwebdb_error(obj_), "Callback returned non-zero return value of 7");
    EXPECT_EQ(rows_.rows.size(), 1u);
}

TEST_F(WebdbParserTest, FirstRecordMustBeFramed)
{
    // The first record must both begin and end with 0x01. An empty record has no first character,
    // so it gets the same message as a wrong one.
    struct Case {
        std::string answer;
        const char *error;
    } cases[] = {
        {webdb_record("\x02\x01") + webdb_row({"a"}),
         "API call did not return valid response.  First line was corrupted: first character invalid."},
        {webdb_record("\x01\x02") + webdb_row({"a"}),
         "API call did not return valid response.  First line was corrupted: last character invalid."},
        {webdb_record("") + webdb_row({"a"}),
         "API call did not return valid response.  First line was corrupted: first character invalid."},
    };
    for (const Case &c : cases) {
        libwebdb_free(obj_);
        obj_ = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_EOL);
        libwebdb_cache_empty(obj_->cache);
        // The bytes go straight into the cache buffer so that the two parser steps can be called
        // by hand. The error is read after both, so the test fixes its text and not which step
        // records it.
        libwebdb_cache_append(obj_->cache, c.answer.data(), static_cast<int>(c.answer.size()));
        libwebdb_parser_init(&obj_->parser, collect, nullptr, &rows_, 1, 0, obj_->cache, obj_);
        EXPECT_EQ(libwebdb_parser_validate_firstline(&obj_->parser), 1);
        EXPECT_NE(libwebdb_parser_callback(&obj_->parser), 0);
        EXPECT_STREQ(libwebdb_error(obj_), c.error);
    }
}

TEST_F(WebdbParserTest, CompletionWithNothingParsed)
{
    // An empty buffer must count as a failure, so that a transfer which brought nothing is not
    // mistaken for an answer without rows.
    libwebdb_cache_empty(obj_->cache);
    libwebdb_parser_init(&obj_->parser, collect, nullptr, &rows_, 1, 0, obj_->cache, obj_);
    EXPECT_NE(libwebdb_parser_callback_completed(&obj_->parser), 0);
    EXPECT_STREQ(libwebdb_error(obj_), "Parser: nothing was available to parse");
}

// ---- Non-record answers ----

TEST_F(WebdbParserTest, NonRecordAnswersAreJudged)
{
    // A transport message, when given, wins over the body. Otherwise a body starting with NOUPDATE
    // is a success, and other text becomes the error with each control or non-ASCII byte turned
    // into a space: "DB down\r\n" ends in two spaces. An empty body names the URL instead.
    struct Case {
        std::string answer;
        const char *message;
        int rc;
        const char *error;  // nullptr: none recorded
    } cases[] = {
        {"NOUPDATE", nullptr, 0, nullptr},
        {"NOUPDATE and more text", nullptr, 0, nullptr},
        {"DB down\r\n", nullptr, 1, "DB down  "},
        {"<html>\n<b>Error</b>\t500\n</html>", nullptr, 1, "<html> <b>Error</b> 500 </html>"},
        {std::string("a\0b\x7f\xff", 5), nullptr, 1, "a b  "},
        {"", nullptr, 1, "Nothing from http://127.0.0.1/x"},
        {"ignored", "Couldn't connect to server", 1, "Couldn't connect to server"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        libwebdb_free(obj_);
        obj_ = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_EOL);
        libwebdb_cache_empty(obj_->cache);
        libwebdb_cache_append(obj_->cache, c.answer.data(), static_cast<int>(c.answer.size()));
        libwebdb_parser_init(&obj_->parser, collect, nullptr, &rows_, 1, 0, obj_->cache, obj_);
        // The URL carries a user and password on purpose; the text expected for the empty body
        // shows it without them.
        EXPECT_EQ(libwebdb_download_message("http://u:pw@127.0.0.1/x", &obj_->parser, c.message), c.rc);
        if (c.error)
            EXPECT_STREQ(libwebdb_error(obj_), c.error);
        else
            EXPECT_FALSE(libwebdb_has_error(obj_));
    }
}

// ---- Environments and objects ----

TEST(WebdbEnv, DefaultsAndOptions)
{
    libwebdb_env *env = libwebdb_env_init("main", LIBWEBDB_ENV_EOL);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->memcache_enabled, 1);
    EXPECT_EQ(env->diskcache_enabled, 1);
    EXPECT_NE(env->pcache, nullptr);
    EXPECT_EQ(env->download_enabled, 1);
    EXPECT_EQ(env->download_canfail, 0);
    EXPECT_EQ(env->io_timeout, -1);
    EXPECT_EQ(env->connect_timeout, -1);
    EXPECT_EQ(env->download_failed, 0);
    EXPECT_EQ(env->remember_download_fail, 0);
    EXPECT_EQ(env->api_arguments, nullptr);
    EXPECT_EQ(env->api_post_arguments, nullptr);
    EXPECT_EQ(env->auth_credentials, nullptr);
    EXPECT_EQ(libwebdb_env_get_urlprefix(env), nullptr);
    EXPECT_STREQ(env->name, "main");

    // Options are read as pairs from a variable argument list. Repeated API arguments are joined
    // with "&", and a null value is skipped without adding an empty part or clearing what was set
    // before. The casts give the null the pointer type, since no parameter type is there to
    // convert it.
    EXPECT_EQ(libwebdb_env_update(env, LIBWEBDB_ENV_API_ARGUMENT, "database=qx", LIBWEBDB_ENV_API_ARGUMENT,
                                  static_cast<const char *>(nullptr), LIBWEBDB_ENV_API_ARGUMENT, "version=6.3.3",
                                  LIBWEBDB_ENV_API_POST_ARGUMENT, "p=1", LIBWEBDB_ENV_DOWNLOAD_CANFAIL, 1,
                                  LIBWEBDB_ENV_IO_TIMEOUT, 30, LIBWEBDB_ENV_CONNECT_TIMEOUT, 5,
                                  LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL, 1, LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX,
                                  "https://h/d.php?api=", LIBWEBDB_ENV_AUTH_CREDENTIALS, "u:p",
                                  LIBWEBDB_ENV_AUTH_CREDENTIALS, static_cast<const char *>(nullptr),
                                  // Past the last option: ends the list, so the next pair is never read.
                                  15, LIBWEBDB_ENV_DOWNLOAD_ENABLED, 0),
              0);
    EXPECT_STREQ(env->api_arguments, "database=qx&version=6.3.3");
    EXPECT_STREQ(env->api_post_arguments, "p=1");
    EXPECT_EQ(env->download_canfail, 1);
    EXPECT_EQ(env->io_timeout, 30);
    EXPECT_EQ(env->connect_timeout, 5);
    EXPECT_EQ(env->remember_download_fail, 1);
    EXPECT_STREQ(env->auth_credentials, "u:p");
    // Still 1, which shows that the list ended at 15 and the pair after it was not applied.
    EXPECT_EQ(env->download_enabled, 1);
    char *prefix = libwebdb_env_get_urlprefix(env);
    ASSERT_NE(prefix, nullptr);
    EXPECT_STREQ(prefix, "https://h/d.php?api=");
    // The caller gets its own copy of the prefix and has to free it.
    EXPECT_NE(prefix, env->url_prefix);
    free(prefix);
    EXPECT_EQ(libwebdb_env_auth_in_clear(env), 0);
    // The credentials are still set, so only the scheme changes the result. Its upper case checks
    // that the comparison ignores case.
    libwebdb_env_update(env, LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, "HTTP://h/d.php?api=", LIBWEBDB_ENV_EOL);
    EXPECT_EQ(libwebdb_env_auth_in_clear(env), 1);
    libwebdb_env_free(env);

    libwebdb_env *nomem = libwebdb_env_init("x", LIBWEBDB_ENV_MEMCACHE_ENABLED, 0, LIBWEBDB_ENV_EOL);
    ASSERT_NE(nomem, nullptr);
    EXPECT_EQ(nomem->pcache, nullptr);
    // Switching it on later gives it a map to fill.
    EXPECT_EQ(libwebdb_env_update(nomem, LIBWEBDB_ENV_MEMCACHE_ENABLED, 1, LIBWEBDB_ENV_EOL), 0);
    EXPECT_NE(nomem->pcache, nullptr);
    libwebdb_env_free(nomem);
}

TEST(WebdbObject, DefaultsOptionsAndErrors)
{
    libwebdb_env *env = libwebdb_env_init("e", LIBWEBDB_ENV_EOL);
    // The object's own switch turns the disk cache off although the environment has it on; the
    // memory cache, not mentioned here, keeps its default of 1.
    libwebdb_object *obj = libwebdb_init(env, "groups", LIBWEBDB_OPTION_API_ARGUMENT, "a=1",
                                         LIBWEBDB_OPTION_API_ARGUMENT, "b=2", LIBWEBDB_OPTION_API_POST_ARGUMENT,
                                         "webdelay=3000", LIBWEBDB_OPTION_DISKCACHE_ENABLED, 0,
                                         LIBWEBDB_OPTION_EXIT_FD, 9, LIBWEBDB_OPTION_EOL);
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(obj->api, "groups");
    EXPECT_STREQ(obj->api_arguments, "a=1&b=2");
    EXPECT_STREQ(obj->api_post_arguments, "webdelay=3000");
    EXPECT_EQ(obj->cache->diskcache_enabled, 0);
    EXPECT_EQ(obj->cache->memcache_enabled, 1);
    EXPECT_EQ(obj->exit_fd, 9);
    EXPECT_EQ(obj->load_callback_realtime, 1);
    EXPECT_EQ(obj->load_callback_delayed, 0);
    EXPECT_EQ(obj->download_enabled, 1);
    EXPECT_EQ(obj->io_timeout, -1);
    EXPECT_EQ(libwebdb_get_source(obj), LIBWEBDB_SOURCE_UNKNOWN);
    EXPECT_STREQ(obj->cache->cache_filename, "../var/lib/qxd/config//groups.cache");

    EXPECT_STREQ(libwebdb_error(obj), "No Error Set");
    EXPECT_FALSE(libwebdb_has_error(obj));
    // The first error wins, so the root cause is not hidden by errors that follow from it. No URL
    // prefix is set yet, so the text stands alone.
    libwebdb_set_error(obj, "first");
    libwebdb_set_error(obj, "second");
    EXPECT_STREQ(libwebdb_error(obj), "first");
    libwebdb_free(obj);

    libwebdb_env_update(env, LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, "https://user:secret@h/d.php?api=",
                        LIBWEBDB_ENV_EOL);
    obj = libwebdb_init(env, "groups", LIBWEBDB_OPTION_EOL);
    // With a prefix in the environment the error text gains it in parentheses, with the user and
    // password removed, because such texts may end up in logs.
    libwebdb_set_error(obj, "before any URL");
    EXPECT_STREQ(libwebdb_error(obj), "before any URL (https://h/d.php?api=)");
    libwebdb_free(obj);

    EXPECT_EQ(libwebdb_init(env, "../etc/passwd", LIBWEBDB_OPTION_EOL), nullptr);
    EXPECT_EQ(libwebdb_init(nullptr, "groups", LIBWEBDB_OPTION_EOL), nullptr);
    libwebdb_free(nullptr);
    libwebdb_env_free(env);
}

TEST(WebdbObject, UrlUserInfoIsStripped)
{
    // Only an "@" in the host part counts, which ends at the first "/" or "?", so the one in
    // "?mail=a@b" stays. With several, the last one is the border: "a:b@c@host" becomes "host". A
    // URL without a scheme is handled too.
    struct Case {
        const char *url;
        const char *expected;
    } cases[] = {
        {"https://user:pw@host/d.php?api=x", "https://host/d.php?api=x"},
        {"http://user@host:8080/p", "http://host:8080/p"},
        {"http://a:b@c@host/p", "http://host/p"},
        {"http://host/p?mail=a@b", "http://host/p?mail=a@b"},
        {"http://host/p@x", "http://host/p@x"},
        {"https://host", "https://host"},
        {"u:p@host/x", "host/x"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char *out = libwebdb_url_strip_userinfo(c.url);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.expected) << c.url;
        // Each result is a new string owned by the caller, even when nothing was stripped.
        free(out);
    }
    EXPECT_EQ(libwebdb_url_strip_userinfo(nullptr), nullptr);
}

// ---- Caches ----

class WebdbCacheTest : public ::testing::Test {
protected:
    // Environments made here share the fixture's directory, so files left by one would be seen by
    // the next.
    libwebdb_env *make_env(int memcache, int diskcache)
    {
        return libwebdb_env_init("c", LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir_.path().c_str(),
                                 LIBWEBDB_ENV_MEMCACHE_ENABLED, memcache, LIBWEBDB_ENV_DISKCACHE_ENABLED, diskcache,
                                 LIBWEBDB_ENV_EOL);
    }
    std::vector<std::string> files()
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
            out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting makes the list comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    qxtest::TempDir dir_;
};

TEST_F(WebdbCacheTest, MemoryCacheInsertLookupReplace)
{
    libwebdb_memory_cache *mc = libwebdb_memory_cache_init();
    ASSERT_NE(mc, nullptr);
    char *content = nullptr;
    int size = -1;
    // A lookup answers 1 for a miss and 0 for a hit.
    EXPECT_EQ(libwebdb_memory_cache_lookup(mc, "groups", &content, &size), 1);
    EXPECT_EQ(libwebdb_memory_cache_insert(mc, "groups", "ab\0c", 4), 0);
    EXPECT_EQ(libwebdb_memory_cache_insert(mc, "users", "u", 1), 0);
    ASSERT_EQ(libwebdb_memory_cache_lookup(mc, "groups", &content, &size), 0);
    EXPECT_EQ(std::string(content, size), std::string("ab\0c", 4));
    EXPECT_EQ(libwebdb_memory_cache_insert(mc, "groups", "new", 3), 0);
    ASSERT_EQ(libwebdb_memory_cache_lookup(mc, "groups", &content, &size), 0);
    EXPECT_EQ(std::string(content, size), "new");
    // Three inserts under two names leave two entries, so the second insert for "groups" replaced
    // the first.
    EXPECT_EQ(mc->tree.size(), 2u);
    EXPECT_EQ(libwebdb_memory_cache_insert(nullptr, "groups", "x", 1), 1);
    libwebdb_memory_cache_free(mc);
    libwebdb_memory_cache_free(nullptr);
}

TEST_F(WebdbCacheTest, AcceptedAnswerReplacesTheCacheFileThroughAUniqueTempFile)
{
    libwebdb_env *env = make_env(1, 1);
    // Two caches with the same name stand for two downloads running at once. Each must write to
    // its own temp file, or their bytes would mix.
    libwebdb_cache *a = libwebdb_cache_init(env, "groups", 1, 1);
    libwebdb_cache *b = libwebdb_cache_init(env, "groups", 1, 1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::string(a->cache_filename), dir_.file("groups.cache"));
    ASSERT_EQ(libwebdb_cache_append(a, "first ", 6), 0);
    ASSERT_EQ(libwebdb_cache_append(a, "answer", 6), 0);
    ASSERT_EQ(libwebdb_cache_append(b, "other", 5), 0);
    ASSERT_TRUE(a->temp_path && b->temp_path);
    EXPECT_STRNE(a->temp_path, b->temp_path);
    EXPECT_EQ(a->size, 12);
    // The buffer has a zero byte after its content, which is not counted in size: 6 + 6 = 12, with
    // the terminator at index 12.
    EXPECT_EQ(a->memory[12], 0);
    EXPECT_FALSE(qxtest::file_exists(dir_.file("groups.temp")));

    // Only now does the answer appear under the final name, so a reader does not see a
    // half-written file.
    ASSERT_EQ(libwebdb_cache_serialize(a), 0);
    EXPECT_EQ(qxtest::read_file(dir_.file("groups.cache")), "first answer");
    libwebdb_cache_free(b);  // its unfinished temp file goes with it
    EXPECT_EQ(files(), std::vector<std::string>{"groups.cache"});

    // The memory copy serves the next load, even once the file is gone.
    unlink(dir_.file("groups.cache").c_str());
    ASSERT_EQ(libwebdb_cache_deserialize(a), 0);
    EXPECT_EQ(std::string(a->memory, a->size), "first answer");
    libwebdb_cache_free(a);
    libwebdb_env_free(env);
}

TEST_F(WebdbCacheTest, DiskSwitchesDecideWhetherFilesAppear)
{
    // Files appear only if both the environment and the object allow them. Serializing still
    // succeeds without the disk, since the memory cache takes the answer.
    struct Case {
        int env_disk, obj_disk;
        bool files;
    } cases[] = {{1, 1, true}, {0, 1, false}, {1, 0, false}};
    for (const Case &c : cases) {
        libwebdb_env *env = make_env(1, c.env_disk);
        libwebdb_cache *cache = libwebdb_cache_init(env, "t", 1, c.obj_disk);
        ASSERT_EQ(libwebdb_cache_append(cache, "abc", 3), 0);
        EXPECT_EQ(cache->temp_path != nullptr, c.files);
        EXPECT_EQ(libwebdb_cache_serialize(cache), 0);
        EXPECT_EQ(qxtest::file_exists(dir_.file("t.cache")), c.files);
        // The memory cache took it either way.
        EXPECT_EQ(libwebdb_cache_deserialize(cache), 0);
        EXPECT_EQ(std::string(cache->memory, cache->size), "abc");
        libwebdb_cache_free(cache);
        libwebdb_env_free(env);
        unlink(dir_.file("t.cache").c_str());
        // An empty directory also shows that no temp file was left behind, and gives the next case
        // a clean start.
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(WebdbCacheTest, LoadPrefersMemoryThenDiskAndFillsMemory)
{
    qxtest::write_file(dir_.file("groups.cache"), "from disk");
    libwebdb_env *env = make_env(1, 1);
    libwebdb_cache *cache = libwebdb_cache_init(env, "groups", 1, 1);
    ASSERT_EQ(libwebdb_cache_deserialize(cache), 0);
    EXPECT_EQ(std::string(cache->memory, cache->size), "from disk");
    // The first load put the content into the environment's memory cache, so a later change on
    // disk goes unnoticed by a cache that uses memory.
    qxtest::write_file(dir_.file("groups.cache"), "changed on disk");
    ASSERT_EQ(libwebdb_cache_deserialize(cache), 0);
    EXPECT_EQ(std::string(cache->memory, cache->size), "from disk");
    libwebdb_cache_free(cache);

    // Without the memory switch the file is read every time; without either nothing loads.
    cache = libwebdb_cache_init(env, "groups", 0, 1);
    ASSERT_EQ(libwebdb_cache_deserialize(cache), 0);
    EXPECT_EQ(std::string(cache->memory, cache->size), "changed on disk");
    libwebdb_cache_free(cache);
    cache = libwebdb_cache_init(env, "groups", 0, 0);
    // The file is still there, but this cache may use neither source, so the load reports 1 just
    // as it does for a missing entry.
    EXPECT_EQ(libwebdb_cache_deserialize(cache), 1);
    libwebdb_cache_free(cache);
    cache = libwebdb_cache_init(env, "missing", 1, 1);
    EXPECT_EQ(libwebdb_cache_deserialize(cache), 1);
    libwebdb_cache_free(cache);
    libwebdb_env_free(env);
}

TEST_F(WebdbCacheTest, SymbolicLinksAreNeverFollowed)
{
    qxtest::TempDir elsewhere;
    std::string victim = elsewhere.file("victim");
    qxtest::write_file(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), dir_.file("groups.cache").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), dir_.file("groups.temp").c_str()), 0);
    // The memory cache is off, so the load below cannot be answered from memory and has to deal
    // with the link on disk.
    libwebdb_env *env = make_env(0, 1);
    libwebdb_cache *cache = libwebdb_cache_init(env, "groups", 1, 1);
    EXPECT_EQ(libwebdb_cache_deserialize(cache), 1);
    ASSERT_EQ(libwebdb_cache_append(cache, "new", 3), 0);
    ASSERT_EQ(libwebdb_cache_serialize(cache), 0);
    EXPECT_EQ(qxtest::read_file(victim), "precious");
    // The rename replaced the link itself.
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report a regular file even if
    // the link were still in place.
    ASSERT_EQ(lstat(dir_.file("groups.cache").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(qxtest::read_file(dir_.file("groups.cache")), "new");
    libwebdb_cache_free(cache);
    libwebdb_env_free(env);
}

TEST_F(WebdbCacheTest, InitRefusesNamesThatLeaveTheDirectory)
{
    libwebdb_env *env = make_env(1, 1);
    // The name becomes part of the file path, so an empty name and names containing a slash are
    // refused with a null result. Letters, digits and underscores, as in "list_2_x", are accepted.
    for (const char *name : {"", "a/b", "/abs", "../up"})
        EXPECT_EQ(libwebdb_cache_init(env, name, 1, 1), nullptr) << name;
    EXPECT_EQ(libwebdb_cache_init(nullptr, "x", 1, 1), nullptr);
    libwebdb_cache *ok = libwebdb_cache_init(env, "list_2_x", 1, 1);
    EXPECT_NE(ok, nullptr);
    libwebdb_cache_free(ok);
    libwebdb_cache_free(nullptr);
    libwebdb_env_free(env);
}

}  // namespace
