// Remote-logger encodings: golden records of both versions, text lengths, category bytes,
// bounded decoding of damaged bodies, and round trips of every version-2 field.
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger_protocol.h"
#include "qxtest.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Owns one entry: the default constructor makes a fresh one to fill and encode, the explicit one
// takes over what a decoder returned, and the destructor frees either. Don't copy an EntryPtr,
// because both copies would free the same entry. Texts put into an entry are strdup copies, since
// the entry releases them.
struct EntryPtr {
    logger_entry *e = nullptr;
    EntryPtr() : e(logger_logger_entry_new()) {}
    explicit EntryPtr(logger_entry *entry) : e(entry) {}
    ~EntryPtr() { logger_logger_entry_free(e); }
    logger_entry *operator->() const { return e; }
};

qx_ipaddr v4(const char *text)
{
    qx_ipaddr ip{};
    ip.family = AF_INET;
    ip.addr.ip = inet_addr(text);
    return ip;
}

Bytes encode_v1(logger_entry *e)
{
    // The encoder allocates out.buffer and the caller frees it. Here the return value is the
    // record's size, and a result of zero or less becomes an empty vector, which then fails the
    // comparison in the test.
    logger_buffer out{};
    int n = logger_protocol_encode_v1(&out, e);
    Bytes bytes(out.buffer, out.buffer + (n > 0 ? n : 0));
    free(out.buffer);
    return bytes;
}

// Bits set in ignore name the fields to leave out, so tests pass LOGGER_ENTRY_RECORD with the
// wanted bits cleared. A nonzero unlimited sends categories as decimal text instead of one byte
// each. Unlike version 1, the size is taken from out.length, and the return value is just checked
// for not being negative.
Bytes encode_v2(logger_entry *e, int ignore, int unlimited = 0)
{
    logger_buffer out{};
    int rc = logger_protocol_encode_v2(&out, e, ignore, unlimited);
    EXPECT_GE(rc, 0);
    Bytes bytes(out.buffer, out.buffer + out.length);
    free(out.buffer);
    return bytes;
}

// Decodes the body of a whole record (frame and version byte skipped).
int decode(int version, Bytes body, logger_entry **out, std::string *log = nullptr)
{
    // The body is passed by value, so the decoder gets a writable private copy and a caller's
    // constant test data can't change.
    logger_buffer in{static_cast<int32_t>(body.size()), body.empty() ? nullptr : body.data()};
    // An empty body still needs a readable address for the decoders.
    unsigned char none = 0;
    if (in.buffer == nullptr)
        in.buffer = &none;
    // The decoders report parse errors on stderr. Capturing around the call lets a test compare
    // the messages and keeps expected errors out of the test output.
    qxtest::StderrCapture capture;
    int rc = version == 1 ? logger_protocol_decode_v1(&in, out) : logger_protocol_decode_v2(&in, out);
    std::string text = capture.text();
    if (log != nullptr)
        *log = text;
    return rc;
}

Bytes body_of(const Bytes &record)
{
    // The header is five bytes: a four-byte little-endian length that counts itself, then the
    // version. An 18-byte version-1 record therefore leaves a 13-byte body. The record must be at
    // least as long as the header.
    return Bytes(record.begin() + LOGGER_PROTOCOL_HEADER_SIZE, record.end());
}

TEST(LoggerProtocol, GoldenVersion1RecordAndItsDecoding)
{
    EntryPtr e;
    e->ip = v4("10.1.2.3");
    e->user = strdup("u");
    e->group = strdup("g");
    e->catstr = strdup("5,300");
    e->status = 0;
    e->url = strdup("x");
    // 0x12 is 18, the size of the whole record. The address goes out in reverse order, 03 02 01
    // 0A. User and group end in a zero byte, the categories are one byte each up to a zero byte,
    // and then come the status byte and the URL. Category 300 doesn't fit in a byte and is
    // dropped, so just 05 remains.
    Bytes expected = {0x12, 0, 0, 0, 0x01, 0x03, 0x02, 0x01, 0x0A, 0x75, 0, 0x67, 0, 0x05, 0, 0, 0x78, 0};
    Bytes record = encode_v1(e.e);
    EXPECT_EQ(record, expected);
    logger_entry *out = nullptr;
    // Success is 1 for the version-1 decoder but 0 for the version-2 decoder, so the two can't be
    // checked with the same comparison.
    ASSERT_EQ(decode(1, body_of(record), &out), 1);
    EntryPtr got(out);
    EXPECT_EQ(got->ip.family, AF_INET);
    EXPECT_EQ(got->ip.addr.ip, inet_addr("10.1.2.3"));
    EXPECT_STREQ(got->user, "u");
    EXPECT_STREQ(got->group, "g");
    EXPECT_STREQ(got->catstr, "5");
    EXPECT_STREQ(got->all_catstr, "5");
    EXPECT_STREQ(got->url, "x");
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(got->protected_fields, 0x7E);
    // Version 1 carries no time, so the decoder leaves it at 0 for the caller to see.
    EXPECT_EQ(got->time, 0);
}

TEST(LoggerProtocol, Version1WritesDashForMissingTextsAndFFForOtherFamilies)
{
    EntryPtr e;  // as a decoded version-2 entry may be: no user, group or URL, no address
    Bytes record = encode_v1(e.e);
    // Missing user, group and URL become "-", but missing categories are a lone zero byte, because
    // a dash there would read as category 45. The total is 5 header, 4 address, 2 + 2 texts, 1
    // categories, 1 status and 2 URL bytes, which is 17 or 0x11.
    Bytes expected = {0x11, 0, 0, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, '-', 0, '-', 0, 0, 0, '-', 0};
    EXPECT_EQ(record, expected);
}

TEST(LoggerProtocol, Version1DecoderRejectsDamagedBodies)
{
    // This body is valid as it stands, and the first two cases each change one thing in it. The
    // URL's zero byte has to be the last byte of the body: one byte more is refused, and so is a
    // body that ends without it.
    const Bytes good = {0x03, 0x02, 0x01, 0x0A, 'u', 0, 'g', 0, 0x05, 0, 0, 'x', 0};
    struct Case {
        const char *name;
        Bytes body;
    };
    Bytes longer = good;
    longer.push_back(0);
    Bytes unterminated = good;
    unterminated.back() = 'y';
    const Case cases[] = {
        {"trailing byte", longer},
        {"URL without zero byte", unterminated},
        {"no status", Bytes{1, 2, 3, 4, 'u', 0, 'g', 0, 0}},
        {"short address", Bytes{1, 2, 3}},
        {"empty", Bytes{}},
        {"user runs to the end", Bytes{1, 2, 3, 4, 'u', 'u'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null marker that must never be dereferenced. It proves that the decoder itself
        // sets the result to null on failure; starting from null would hide a decoder that leaves
        // it untouched.
        logger_entry *out = reinterpret_cast<logger_entry *>(0x1);
        EXPECT_EQ(decode(1, c.body, &out), -1);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(LoggerProtocol, GoldenVersion2StatusAndUrlOnly)
{
    EntryPtr e;
    e->url = strdup("x");
    Bytes record = encode_v2(e.e, LOGGER_ENTRY_RECORD & ~(LOGGER_ENTRY_STATUS | LOGGER_ENTRY_URL));
    // After the header comes the number of items, here 2. An item is a tag byte, a type digit and
    // a value: 'F' '1' 00 is a one-byte status, and 'A' '6' 02 'x' 00 is a text with its length in
    // front. The total is 14, or 0x0E.
    Bytes expected = {0x0E, 0, 0, 0, 0x02, 0x02, 0x46, 0x31, 0x00, 0x41, 0x36, 0x02, 0x78, 0x00};
    EXPECT_EQ(record, expected);
}

TEST(LoggerProtocol, Version2TextLengthBytes)
{
    struct Case {
        size_t size;
        Bytes length;
    };
    // The length counts the closing zero byte, so 126 characters give 127, the last value that
    // fits in one byte. From 128 on, the first byte is 0x80 plus the number of length bytes, high
    // byte first: 300 characters give 301, written 82 01 2D. There is no three-byte form here, so
    // 70001 takes four bytes.
    const Case cases[] = {
        {126, {0x7F}},
        {127, {0x81, 0x80}},
        {200, {0x81, 0xC9}},
        {300, {0x82, 0x01, 0x2D}},
        {70000, {0x84, 0x00, 0x01, 0x11, 0x71}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        EntryPtr e;
        std::string url(c.size, 'u');
        e->url = strdup(url.c_str());
        Bytes record = encode_v2(e.e, LOGGER_ENTRY_RECORD & ~LOGGER_ENTRY_URL);
        // Checked with ASSERT because the next line builds a range inside the record, which would
        // run past its end if the record were too short. The 8 is the five-byte header plus the
        // item count, tag and type.
        ASSERT_GT(record.size(), 8u + c.length.size());
        EXPECT_EQ(Bytes(record.begin() + 8, record.begin() + 8 + static_cast<long>(c.length.size())), c.length);
        EXPECT_EQ(record.size(), 8 + c.length.size() + c.size + 1);
        logger_entry *out = nullptr;
        ASSERT_EQ(decode(2, body_of(record), &out), 0);
        EntryPtr got(out);
        EXPECT_EQ(std::string(got->url), url);
    }
}

TEST(LoggerProtocol, CategoryBytes)
{
    struct Case {
        const char *catstr;
        int unlimited;
        Bytes item;        // the categories item
        const char *back;  // catstr after decoding
    };
    // In the byte form the categories are sorted, repeats are merged and 300 is dropped:
    // "17,5,300,5" becomes 05 11. The form loses information, since "301" alone goes out as 0x2D
    // and comes back as "45". The unlimited form uses another tag, 0x74, and keeps the text as it
    // was.
    const Case cases[] = {
        {"301", 0, {0x45, 0x36, 0x02, 0x2D, 0x00}, "45"},
        {"17,5,300,5", 0, {0x45, 0x36, 0x03, 0x05, 0x11, 0x00}, "5,17"},
        {"", 0, {0x45, 0x36, 0x01, 0x00}, ""},
        // Category 0 has no byte: alone it is sent as the empty set, never as "-" (category 45).
        {"0", 0, {0x45, 0x36, 0x01, 0x00}, ""},
        {"0,0", 0, {0x45, 0x36, 0x01, 0x00}, ""},
        {"0,5", 0, {0x45, 0x36, 0x02, 0x05, 0x00}, "5"},
        {"0,301", 0, {0x45, 0x36, 0x02, 0x2D, 0x00}, "45"},
        {"5,300", 1, {0x74, 0x36, 0x06, '5', ',', '3', '0', '0', 0x00}, "5,300"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.catstr);
        EntryPtr e;
        e->catstr = strdup(c.catstr);
        Bytes record = encode_v2(e.e, LOGGER_ENTRY_RECORD & ~LOGGER_ENTRY_CATS, c.unlimited);
        // The categories item starts at byte 6, after the header and the item count, and is the
        // only one because ignore leaves everything else out.
        EXPECT_EQ(Bytes(record.begin() + 6, record.end()), c.item);
        logger_entry *out = nullptr;
        ASSERT_EQ(decode(2, body_of(record), &out), 0);
        EntryPtr got(out);
        EXPECT_STREQ(got->catstr, c.back);
        // No separate item for all_catstr was sent, so the decoder fills it from the categories it
        // received.
        EXPECT_STREQ(got->all_catstr, c.back);
    }
}

TEST(LoggerProtocol, ProtectedFieldsAndTagAreAlwaysSent)
{
    EntryPtr e;
    e->url = strdup("x");
    e->tag = strdup("t");
    // A protected field is sent even when ignore names it. Here ignore covers the whole record,
    // yet the URL goes out because of this bit, and the tag goes out without any bit set.
    e->protected_fields = LOGGER_ENTRY_URL;
    Bytes record = encode_v2(e.e, LOGGER_ENTRY_RECORD);
    Bytes expected = {0x10, 0, 0, 0, 0x02, 0x02, 'A', '6', 0x02, 'x', 0, '{', '6', 0x02, 't', 0};
    EXPECT_EQ(record, expected);
}

TEST(LoggerProtocol, Version2DecodingEdges)
{
    struct Case {
        const char *name;
        Bytes body;
        int rc;
        const char *url;
        int status;
        std::vector<std::string> messages;
    };
    // The type digit fixes the size of a number: '1' is one byte, '3' four, '4' eight. '6' is a
    // text whose length must fit in what is left of the body. An empty text decodes as "-". The
    // length FF FF FF FF is reported as -1, so it has to be refused as negative and not just as
    // too large.
    const Case cases[] = {
        {"no G: time 0, empty A is -", {1, 'A', '6', 0x01, 0x00}, 0, "-", 0, {}},
        {"A of length 0", {1, 'A', '6', 0x00}, 0, "-", 0, {}},
        {"last item one byte", {2, 'A', '6', 0x02, 'x', 0, 'F', '1', 0x01}, 0, "x", 1, {}},
        {"text without zero byte is its L bytes", {1, 'A', '6', 0x02, 'x', 'y'}, 0, "xy", 0, {}},
        {"text stops at its zero byte", {1, 'A', '6', 0x03, 'x', 0, 'y'}, 0, "x", 0, {}},
        {"unknown tag after good items",
         {2, 'A', '6', 0x02, 'x', 0, 0x5A, 0x31, 0x00},
         -1,
         nullptr,
         0,
         {"Unknown field 90 in packet\n", "logger_protocol_decode_v2: parsing error very bad\n"}},
        {"length past the body",
         {1, 'A', '6', 0x05, 'x', 0},
         -1,
         nullptr,
         0,
         {"asn.1 length of string 5 was to long max was 2\n", "logger_protocol_decode_v2: parsing error very bad\n"}},
        {"long length past the body", {1, 'A', '6', 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, -1, nullptr, 0,
         {"asn.1 length of string -1 was to long max was 1\n"}},
        {"length bytes past the body", {1, 'A', '6', 0x82, 0x01}, -1, nullptr, 0, {}},
        {"length byte 0x80", {1, 'A', '6', 0x80, 'x', 0}, -1, nullptr, 0, {}},
        {"five length bytes", {1, 'A', '6', 0x85, 0, 0, 0, 0, 1, 0}, -1, nullptr, 0, {}},
        {"unknown type", {1, 'F', '9', 0}, -1, nullptr, 0, {"unknown parsing of target 57\n"}},
        {"text for a number", {1, 'F', '6', 0x01, 0}, -1, nullptr, 0, {}},
        {"number for a text", {1, 'A', '1', 0}, -1, nullptr, 0, {}},
        {"number wider than the field", {1, 'F', '4', 1, 0, 0, 0, 0, 0, 0, 0}, -1, nullptr, 0, {}},
        {"number past the body", {1, 'G', '3', 1, 0}, -1, nullptr, 0, {}},
        {"two bytes left", {1, 'F', '1'}, -1, nullptr, 0, {}},
        {"empty body", {}, -1, nullptr, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logger_entry *out = reinterpret_cast<logger_entry *>(0x1);
        std::string log;
        ASSERT_EQ(decode(2, c.body, &out, &log), c.rc);
        // The messages are matched as parts of the log, so a case can name just the ones it cares
        // about. The closing "very bad" line is required for every failing case further down.
        for (const std::string &m : c.messages)
            EXPECT_NE(log.find(m), std::string::npos) << log;
        if (c.rc != 0) {
            // A failure gives back no entry at all, even when earlier items were good, as in the
            // unknown tag case where a valid URL came first.
            EXPECT_EQ(out, nullptr);
            EXPECT_NE(log.find("logger_protocol_decode_v2: parsing error very bad\n"), std::string::npos) << log;
            continue;
        }
        EntryPtr got(out);
        EXPECT_STREQ(got->url, c.url);
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(got->time, 0);
    }
}

TEST(LoggerProtocol, EmptyAndPrefixedCategoryItems)
{
    struct Case {
        Bytes body;
        const char *catstr;
    };
    // Unlike other texts, an empty categories item stays "" and doesn't become "-". A first byte
    // of 0xFF says that decimal text follows, with or without a closing zero byte. That leaves 254
    // as the highest category shown in the byte form.
    const Case cases[] = {
        {{1, 'E', '6', 0x00}, ""},
        {{1, 'E', '6', 0x05, 0xFF, '3', '0', '1', 0}, "301"},
        {{1, 'E', '6', 0x04, 0xFF, '3', '0', '1'}, "301"},
        {{1, 'E', '6', 0x03, 0x05, 0xFE, 0x00}, "5,254"},
    };
    for (const Case &c : cases) {
        logger_entry *out = nullptr;
        ASSERT_EQ(decode(2, c.body, &out), 0);
        EntryPtr got(out);
        EXPECT_STREQ(got->catstr, c.catstr);
        EXPECT_STREQ(got->all_catstr, c.catstr);
    }
}

TEST(LoggerProtocol, EveryVersion2FieldRoundTrips)
{
    for (int unlimited : {0, 1}) {
        for (int family : {AF_INET, AF_INET6}) {
            SCOPED_TRACE(std::to_string(unlimited) + "/" + std::to_string(family));
            EntryPtr e;
            e->time = 1893456000;
            // Gives the address in the family under test, so the same three fields are checked
            // once as IPv4 and once as IPv6.
            auto addr = [&](const char *four, const char *six) {
                qx_ipaddr ip{};
                if (family == AF_INET)
                    return v4(four);
                ip.family = AF_INET6;
                inet_pton(AF_INET6, six, ip.addr.ip6);
                return ip;
            };
            e->ip = addr("10.1.2.3", "2001:db8::1");
            e->peer_address = addr("127.0.0.1", "2001:db8::2");
            e->dstip = addr("192.168.1.9", "2001:db8::3");
            e->user = strdup("alice");
            e->group = strdup("staff");
            // Category 300 is here to tell the two forms apart: it survives as text but not as a
            // byte. all_catstr has its own item and keeps 300 in both.
            e->catstr = strdup("5,17,254,300");
            e->all_catstr = strdup("1,5,17,254,300");
            e->status = 1;
            e->url = strdup("http://example.test/a");
            e->logger_identifier = strdup("qx1");
            e->http_method = 2;
            e->user_agent = strdup("agent+1");
            e->referrer = strdup("http://ref.test/");
            e->policy = strdup("p1");
            e->tag = strdup("t1");
            e->type = 8;
            e->data = strdup("d");
            e->module = strdup("m");
            e->workstation = strdup("w");
            e->screenshot = strdup("s");
            Bytes record = encode_v2(e.e, 0, unlimited);
            // Byte 5 is the item count. With nothing ignored, 21 items are expected, so a new
            // field in the encoder needs this number changed and a matching check below.
            EXPECT_EQ(record[5], 21);
            logger_entry *out = nullptr;
            ASSERT_EQ(decode(2, body_of(record), &out), 0);
            EntryPtr got(out);
            EXPECT_EQ(got->time, e->time);
            for (auto pair : {std::make_pair(&got->ip, &e->ip), std::make_pair(&got->peer_address, &e->peer_address),
                              std::make_pair(&got->dstip, &e->dstip)}) {
                EXPECT_EQ(pair.first->family, family);
                // The comparison covers 4 bytes for IPv4 and 16 for IPv6, the part of the address
                // that the family uses.
                EXPECT_EQ(memcmp(&pair.first->addr, &pair.second->addr, family == AF_INET ? 4 : 16), 0);
            }
            EXPECT_STREQ(got->catstr, unlimited ? "5,17,254,300" : "5,17,254");
            for (auto pair : {std::make_pair(got->user, e->user), std::make_pair(got->group, e->group),
                              std::make_pair(got->all_catstr, e->all_catstr), std::make_pair(got->url, e->url),
                              std::make_pair(got->logger_identifier, e->logger_identifier),
                              std::make_pair(got->user_agent, e->user_agent),
                              std::make_pair(got->referrer, e->referrer), std::make_pair(got->policy, e->policy),
                              std::make_pair(got->tag, e->tag), std::make_pair(got->data, e->data),
                              std::make_pair(got->module, e->module), std::make_pair(got->workstation, e->workstation),
                              std::make_pair(got->screenshot, e->screenshot)})
                EXPECT_STREQ(pair.first, pair.second);
            EXPECT_EQ(got->status, 1);
            EXPECT_EQ(got->http_method, 2);
            EXPECT_EQ(got->type, 8);
            // The decoder sets a bit for the fields it received, so a full record comes back with
            // all the record's bits set. Encoding that entry again would send these fields
            // whatever ignore says.
            EXPECT_EQ(got->protected_fields, LOGGER_ENTRY_RECORD);
        }
    }
}

TEST(LoggerProtocol, EncodeIntoBufferMatchesTheAllocatingEncoder)
{
    EntryPtr full;
    full->time = 1893456000;
    full->ip = v4("10.1.2.3");
    full->user = strdup("alice");
    full->catstr = strdup("5,17,300");
    // With the zero byte these are 301 and 70001 bytes, so one record holds the two-byte and the
    // four-byte length forms next to one-byte ones.
    full->url = strdup(std::string(300, 'u').c_str());
    full->user_agent = strdup(std::string(70000, 'a').c_str());
    full->tag = strdup("t1");
    // Makes the user go out even in the case below whose ignore mask would leave it out, so both
    // encoders have to apply the same override.
    full->protected_fields = LOGGER_ENTRY_USER;
    EntryPtr bare;
    struct Case {
        logger_entry *entry;
        int ignore;
        int unlimited;
    };
    for (const Case &c : {Case{full.e, 0, 0}, Case{full.e, 0, 1}, Case{full.e, 0x1FFF9F, 0}, Case{bare.e, 0, 1},
                          Case{bare.e, 0x1FFFFF, 0}}) {
        Bytes expected = encode_v2(c.entry, c.ignore, c.unlimited);
        // A null buffer with no room asks for the size alone. The return value is the size the
        // record needs, not the number of bytes written, so a caller can measure first and then
        // allocate.
        EXPECT_EQ(static_cast<int64_t>(expected.size()),
                  logger_protocol_encode_v2_into(nullptr, 0, c.entry, c.ignore, c.unlimited));
        // Exact room, spare room, one byte short, and room for little more than the header. The
        // returned size has to be the same in all four.
        for (size_t room : {expected.size(), expected.size() + 3, expected.size() - 1, size_t{6}}) {
            // Bytes beyond the room are never touched, whether the record fits or not.
            Bytes buffer(room + 8, 0xEE);
            EXPECT_EQ(static_cast<int64_t>(expected.size()),
                      logger_protocol_encode_v2_into(buffer.data(), room, c.entry, c.ignore, c.unlimited));
            EXPECT_EQ(Bytes(8, 0xEE), Bytes(buffer.begin() + static_cast<long>(room), buffer.end()));
            // The content is compared just when the record fits. With too little room, the test
            // leaves open what the bytes inside the room hold.
            if (room >= expected.size()) {
                EXPECT_EQ(expected, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(expected.size())));
            }
        }
    }
}

// The buffer encoder lays each record out before writing it: every text field at the bounds
// of each length form, empty and absent texts, each address family, both category forms.
TEST(LoggerProtocol, EncodeIntoBufferMatchesAtTextLengthBounds)
{
    // Pointers to members let one loop put the long text into each field in turn while the others
    // keep their defaults.
    char *logger_entry::*const texts[] = {&logger_entry::user,       &logger_entry::group,
                                          &logger_entry::catstr,     &logger_entry::url,
                                          &logger_entry::logger_identifier, &logger_entry::all_catstr,
                                          &logger_entry::user_agent, &logger_entry::referrer,
                                          &logger_entry::policy,     &logger_entry::tag,
                                          &logger_entry::data,       &logger_entry::module,
                                          &logger_entry::workstation, &logger_entry::screenshot};
    // Text sizes whose length (with the zero byte) sits on each side of the 1-, 2- and 3-byte forms.
    const size_t sizes[] = {0, 1, 126, 127, 254, 255, 65534, 65535};
    // The 0 stands for an entry without an address. The two uses below are one step apart in this
    // list, so ip and dstip have different families in the same round.
    const int families[] = {AF_INET, AF_INET6, 0};
    int round = 0;
    for (char *logger_entry::*field : texts) {
        for (size_t size : sizes) {
            for (int unlimited : {0, 1}) {
                // The round number varies the time, status, families and fill digit, so
                // neighbouring records differ. Reordering the loops changes which combinations are
                // covered.
                round++;
                SCOPED_TRACE(std::to_string(round) + ": size " + std::to_string(size));
                EntryPtr e;
                e->time = 1893456000 + round;
                e->ip.family = families[round % 3];
                e->peer_address = v4("127.0.0.1");
                e->dstip.family = families[(round + 1) % 3];
                if (e->dstip.family == AF_INET6)
                    inet_pton(AF_INET6, "2001:db8::3", e->dstip.addr.ip6);
                e->status = 300 + round;  // only its low byte travels
                e->http_method = 2;
                e->type = 8;
                e->url = strdup("http://example.test/");
                // Digits, so the category forms stay valid texts at any length.
                std::string text(size, static_cast<char>('0' + round % 10));
                // The field may already hold a text, as the URL does from a few lines above, so
                // the old one is released before it is replaced.
                free(e.e->*field);
                e.e->*field = strdup(text.c_str());
                // Absent texts elsewhere go as "-"; one round in four leaves most fields out.
                const int ignore = round % 4 == 0 ? 0x1FFF9F & ~LOGGER_ENTRY_URL : 0;
                Bytes expected = encode_v2(e.e, ignore, unlimited);
                for (size_t room : {expected.size(), expected.size() - 1}) {
                    Bytes buffer(room + 8, 0xEE);
                    ASSERT_EQ(static_cast<int64_t>(expected.size()),
                              logger_protocol_encode_v2_into(buffer.data(), room, e.e, ignore, unlimited));
                    EXPECT_EQ(Bytes(8, 0xEE), Bytes(buffer.begin() + static_cast<long>(room), buffer.end()));
                    if (room == expected.size()) {
                        EXPECT_EQ(expected, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(room)));
                    }
                }
            }
        }
    }
}

// Short texts are copied sixteen bytes at a time: every length up to past that, with a zero
// byte at each place or none, as the first item, as the last (fewer than sixteen bytes after it)
// and after a URL that leaves the block a little room or none.
TEST(LoggerProtocol, ShortTextsAtEveryLengthAndZeroPlace)
{
    // Writes the text exactly as given and adds no zero byte, because the tests below decide
    // whether and where one appears. A 701-byte URL gets the length 82 02 BD.
    auto text_item = [](Bytes &body, char tag, const Bytes &text) {
        body.push_back(static_cast<unsigned char>(tag));
        body.push_back('6');
        if (text.size() < 128) {
            body.push_back(static_cast<unsigned char>(text.size()));
        } else {
            body.push_back(0x82);
            body.push_back(static_cast<unsigned char>(text.size() >> 8));
            body.push_back(static_cast<unsigned char>(text.size()));
        }
        body.insert(body.end(), text.begin(), text.end());
    };
    enum Place { FIRST, LAST, AFTER_URL };
    for (Place place : {FIRST, LAST, AFTER_URL}) {
        // After the URL: the block left with room for about a short text, and then for none.
        const std::vector<size_t> url_sizes = place == AFTER_URL ? std::vector<size_t>{700, 730, 736, 740, 745, 750}
                                                                : std::vector<size_t>{20};
        for (size_t url_size : url_sizes) {
            for (size_t len = 0; len <= 18; len++) {
                for (size_t zero = 0; zero <= len; zero++) {  // zero == len: no zero byte in it
                    SCOPED_TRACE(std::to_string(place) + "/" + std::to_string(url_size) + ": " +
                                 std::to_string(len) + " zero at " + std::to_string(zero));
                    Bytes text(len);
                    // Stepping by seven letters makes neighbouring bytes differ, so a shifted or
                    // misplaced copy shows up. Length 4 with the zero at 2 gives 'e', 'l', 0, 'z',
                    // which must decode as "el".
                    for (size_t i = 0; i < len; i++)
                        text[i] = static_cast<unsigned char>(i == zero ? 0 : 'a' + (i * 7 + len) % 26);
                    Bytes url(url_size, 'u');
                    url.push_back(0);
                    Bytes body = {2};
                    if (place == LAST) {
                        text_item(body, 'A', url);
                        text_item(body, 'C', text);
                    } else if (place == FIRST) {
                        text_item(body, 'C', text);
                        text_item(body, 'A', url);
                    } else {
                        text_item(body, 'A', url);
                        text_item(body, 'C', text);
                        // The count in the first byte has to match the items that follow. The
                        // extra status item makes three, and it shows that decoding goes on at the
                        // right place after the short text.
                        body[0]++;
                        body.insert(body.end(), {'F', '1', 1});
                    }
                    logger_entry *out = nullptr;
                    ASSERT_EQ(decode(2, body, &out), 0);
                    EntryPtr got(out);
                    const size_t end = zero < len ? zero : len;
                    // A text that starts with its zero byte counts as empty and becomes "-",
                    // whatever bytes come after it.
                    const std::string expected = end == 0 ? "-" : std::string(text.begin(), text.begin() + end);
                    EXPECT_EQ(std::string(got->user), expected);
                    // The URL lies next to the short text in the entry, so this shows that a block
                    // copy of the short text didn't spill into it.
                    EXPECT_EQ(std::string(got->url), std::string(url_size, 'u'));
                }
            }
        }
    }
}

TEST(LoggerProtocol, CategoryNumberItemIsReadOnly)
{
    logger_entry *out = nullptr;
    // Numbers in items are little-endian: 2C 01 is 0x012C, or 300. The value goes to the numeric
    // cat field and sets no bit in protected_fields.
    ASSERT_EQ(decode(2, Bytes{1, 'H', '2', 0x2C, 0x01}, &out), 0);
    EntryPtr got(out);
    EXPECT_EQ(got->cat, 300);
    EXPECT_EQ(got->protected_fields, 0);
}

// A decoded entry holds its texts in its own block; a field given twice keeps the later text, a
// long category text keeps its bound, and a field replaced afterwards is still released.
TEST(LoggerProtocol, DecodedEntryIsOneBlock)
{
    // 255 times category 254 would make a text of 255 x 4 - 1 = 1019 characters, which is meant to
    // run into the decoder's bound. The length 255 is written 81 FF.
    Bytes cats(255, 254);
    Bytes many = {1, 'E', '6', 0x81, 0xFF};
    many.insert(many.end(), cats.begin(), cats.end());
    struct Case {
        const char *name;
        int version;
        Bytes body;
        const char *url;
        const char *catstr;
        const char *all_catstr;
    };
    // The order of items matters for the last two cases. A separate item for all categories, tag
    // 'v', comes first and must not be overwritten by the later 'E' item; without it, the
    // categories are copied.
    const Case cases[] = {
        {"version 1", 1, {3, 2, 1, 10, 'u', 0, 'g', 0, 5, 7, 0, 1, 'x', 0}, "x", "5,7", "5,7"},
        {"a field given twice", 2, {2, 'A', '6', 0x02, 'a', 0, 'A', '6', 0x02, 'b', 0}, "b", nullptr, nullptr},
        {"categories and all categories", 2, {2, 'v', '6', 0x02, '9', 0, 'E', '6', 0x01, 3}, nullptr, "3", "9"},
        {"categories copied to all categories", 2, {1, 'E', '6', 0x02, 3, 4}, nullptr, "3,4", "3,4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logger_entry *out = nullptr;
        // Both versions run through this loop, and success is 1 for one and 0 for the other, so
        // any result that isn't negative is accepted.
        ASSERT_GE(decode(c.version, c.body, &out), 0);
        EntryPtr got(out);
        EXPECT_STREQ(got->url, c.url);
        EXPECT_STREQ(got->catstr, c.catstr);
        EXPECT_STREQ(got->all_catstr, c.all_catstr);
        const uintptr_t start = reinterpret_cast<uintptr_t>(out);
        for (const char *text : {got->user, got->group, got->catstr, got->all_catstr, got->url}) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(text);
            if (text != nullptr) {
                // The block starts with the entry itself, so a text has to lie strictly after its
                // start and before start + block_size. Fields that never arrived are null and are
                // skipped.
                EXPECT_TRUE(at > start && at < start + out->block_size) << text;
            }
        }
        // After this the entry holds texts of both kinds, some inside its block and one allocated
        // on its own. Freeing it has to tell them apart, and a leak checker would show the
        // difference.
        got->tag = strdup("replaced");  // released with the entry, not leaked
    }
    logger_entry *out = nullptr;
    ASSERT_EQ(decode(2, many, &out), 0);
    EntryPtr got(out);
    std::string expected;
    // Adds whole numbers while a comma, three digits and the closing zero byte still fit. The
    // decoder must stop at the same point and never cut a category in the middle.
    while (expected.size() + 4 < LOGGER_PROTOCOL_CATSTR_SIZE)
        expected += expected.empty() ? "254" : ",254";
    EXPECT_EQ(std::string(got->catstr), expected);
}

}  // namespace

// Small bodies are decoded straight into the entry's block and larger ones the general way: at
// every URL length across that block's room, with short and long category texts, a field given
// twice and the copy of the categories, the entry is the same.
TEST(LoggerProtocol, Version2TextsOfEveryLengthAcrossTheEntryBlock)
{
    // This helper adds the closing zero byte itself, unlike the one in the short-text test.
    // Lengths from 128 to 255 are written with two bytes, for example 128 as 82 00 80, a longer
    // form than the encoder uses that the decoder accepts too.
    auto text_item = [](Bytes &body, char tag, const std::string &text) {
        body.push_back(static_cast<unsigned char>(tag));
        body.push_back('6');
        size_t length = text.size() + 1;
        if (length < 128) {
            body.push_back(static_cast<unsigned char>(length));
        } else {
            body.push_back(0x82);
            body.push_back(static_cast<unsigned char>(length >> 8));
            body.push_back(static_cast<unsigned char>(length));
        }
        body.insert(body.end(), text.begin(), text.end());
        body.push_back(0);
    };
    std::string many_cats;  // 200 category bytes: a long decimal text
    Bytes many;
    // The numbers 1 to 200 take 492 digits and 199 commas, so 200 bytes in the body grow to 691
    // characters in the entry. Room has to be judged by the decoded size, not the size in the
    // body.
    for (int i = 1; i <= 200; i++) {
        many.push_back(static_cast<unsigned char>(i));
        many_cats += (i > 1 ? "," : "") + std::to_string(i);
    }
    struct Shape {
        const char *name;
        bool long_cats;
        bool twice;  // the URL first given short, then at its length
    };
    const Shape shapes[] = {{"short categories", false, false},
                            {"long categories", true, false},
                            {"URL given twice", false, true}};
    for (const Shape &shape : shapes) {
        for (size_t len = 0; len <= 1100; len++) {
            SCOPED_TRACE(std::string(shape.name) + " at " + std::to_string(len));
            const std::string url(len, static_cast<char>('a' + len % 26));
            // Counts the URL, the categories and the first address, plus the extra URL if there is
            // one. The second address is added to the count after it is appended.
            Bytes body = {static_cast<unsigned char>(shape.twice ? 4 : 3)};
            if (shape.twice)
                text_item(body, 'A', "first");
            text_item(body, 'A', url);
            body.insert(body.end(), {'E', '6'});
            if (shape.long_cats) {
                // The length is 81 C8 for the 200 bytes, and there is no closing zero byte, so the
                // length alone ends the list.
                body.insert(body.end(), {0x81, static_cast<unsigned char>(many.size())});
                body.insert(body.end(), many.begin(), many.end());
            } else {
                body.insert(body.end(), {0x03, 5, 17, 0});
            }
            // An address given as 16 bytes, then as 4: the later value alone.
            body.insert(body.end(), {'B', '5', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
            body.insert(body.end(), {'B', '3', 0x03, 0x02, 0x01, 0x0A});
            body[0]++;
            logger_entry *out = nullptr;
            ASSERT_EQ(decode(2, body, &out), 0);
            EntryPtr got(out);
            EXPECT_EQ(got->url, len == 0 ? std::string("-") : url);
            const char *cats = shape.long_cats ? many_cats.c_str() : "5,17";
            EXPECT_STREQ(got->catstr, cats);
            EXPECT_STREQ(got->all_catstr, cats);
            // The copy must be a separate text. If both fields shared one, replacing or changing
            // one would also affect the other.
            EXPECT_NE(got->catstr, got->all_catstr);
            EXPECT_EQ(got->ip.family, AF_INET);
            EXPECT_EQ(got->ip.addr.ip, inet_addr("10.1.2.3"));
            // The 16-byte address came first, so the twelve bytes after the IPv4 address would
            // still hold 5 to 16 if the decoder didn't clear them.
            const uint8_t rest[12] = {};
            EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t *>(&got->ip.addr) + 4, rest, sizeof rest), 0);
            // A field given twice sets its bit once, and the copied all_catstr adds none, because
            // it didn't arrive as an item.
            EXPECT_EQ(got->protected_fields, LOGGER_ENTRY_URL | LOGGER_ENTRY_CATS | LOGGER_ENTRY_IP);
            EXPECT_EQ(got->time, 0);
            // A user that was never sent stays null, while an empty one in the body would have
            // become "-".
            EXPECT_EQ(got->user, nullptr);
        }
    }
}
