// The ICAP codec on its own: how the reader frames and fills requests (every input also cut at
// every byte, in buffers of exactly the given size, and mutated at random), which inputs are
// refused with which status, and the writer's layout of encapsulated parts and its bound.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icap.h"
#include "qxnet.h"
#include "qxtime.h"

namespace {

// 55 bytes including the empty line. The offsets in the inputs below are written as numbers
// derived from this: 58 is 3 + 55 and 74 is 55 + 19.
const std::string G = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
// 125 bytes including the empty line, so a body that follows it directly starts at offset 125.
const std::string P =
    "POST http://example.com/up HTTP/1.1\r\nHost: example.com\r\nContent-Type: multipart/form-data; "
    "boundary=b\r\nContent-Length: 63\r\n\r\n";
// 63 bytes with an empty line in the middle, which a reader must not mistake for the end of a head
// or of the message.
const std::string M = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--b--\r\n";

// headers must be empty or whole lines ending in CR LF. The method is the first 6 bytes of the
// result, which is what the RESPMOD inputs rely on when they replace those bytes.
std::string reqmod(const std::string &headers, const std::string &encapsulated, const std::string &rest)
{
    return "REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nHost: 127.0.0.1\r\n" + headers +
           "Encapsulated: " + encapsulated + "\r\n\r\n" + rest;
}

// M as a chunk of 0x20 bytes and one of 0x1f.
std::string m_chunks()
{
    return "20\r\n" + M.substr(0, 32) + "\r\n1f\r\n" + M.substr(32) + "\r\n0\r\n\r\n";
}

std::string binary_body()
{
    // 300 bytes of i * 7 modulo 256, so every byte value occurs, also after the replacements at 10
    // to 13 and 20, whose values come again 256 bytes later. The empty line and the NUL catch code
    // that treats a body as text.
    std::string body;
    for (int i = 0; i < 300; i++)
        body.push_back(static_cast<char>(i * 7));
    body.replace(10, 4, "\r\n\r\n");
    body[20] = 0;
    return body;
}

// Parses bytes held in a heap block of exactly their size, so a read past them is caught.
struct Parsed {
    int rc = 0;
    // Start position going in and position behind the message coming out. The parser moves offset
    // forward and lowers size by the same amount when it reads a whole message, and leaves both
    // alone otherwise.
    int offset = 0;
    int size = 0;
    // Whoever calls parse() has to release this with icap_server_request_free, also after an
    // incomplete or refused message.
    icap_server_request req{};
    // False if the parser wrote into its input. Callers read again from the same buffer once more
    // bytes have arrived, so the input has to stay as it was.
    bool unchanged = true;
};

Parsed parse(const std::string &bytes)
{
    Parsed out;
    // An empty input still asks for 1 byte, because malloc(0) may return null. In that case size
    // is 0, so the parser may not read even that byte.
    char *block = static_cast<char *>(malloc(bytes.size() ? bytes.size() : 1));
    memcpy(block, bytes.data(), bytes.size());
    icap_server_request_init(&out.req);
    out.size = (int)bytes.size();
    out.rc = icap_server_parse_request(block, &out.offset, &out.size, &out.req);
    out.unchanged = memcmp(block, bytes.data(), bytes.size()) == 0;
    // The block is gone before a test looks at the request, so what req holds has to be the
    // parser's own copy and not a pointer into the input.
    free(block);
    return out;
}

std::string text(const char *p)
{
    return p ? p : "<null>";
}

// Built from the stored length and not up to a NUL, since binary_body() holds a NUL at index 20.
std::string body(const icap_server_request &r)
{
    return r.http_request_body ? std::string(r.http_request_body, (size_t)r.http_request_body_len) : "<null>";
}

struct Good {
    const char *what;
    std::string input;
    int method;
    std::string http_request;  // head
    std::string http_body;     // "<null>": none
    std::string http_response = "<null>";
};

// Inputs that must be read whole; three tests share them, cut short, joined together and mutated.
// They also cover entries in the order req-body, req-hdr, upper-case hex in a chunk size, and a
// trailer line that has to be skipped.
std::vector<Good> good_inputs()
{
    // In the chunk row, 5 + 2 bytes give "hello!!", with extensions and trailer left out. A
    // preview that holds only the last chunk gives an empty body, not a missing one, while a
    // null-body entry gives none at all. "header offset skips bytes" starts the head at 3, behind
    // "xyz".
    return {
        {"options", "OPTIONS icap://127.0.0.1/qx ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n", ICAP_METHOD_OPTIONS, "<null>",
         "<null>"},
        {"null body takes exactly its bytes", reqmod("", "req-hdr=0, null-body=55", G), ICAP_METHOD_REQMOD, G,
         "<null>"},
        {"header offset skips bytes", reqmod("", "req-hdr=3, null-body=58", "xyz" + G), ICAP_METHOD_REQMOD, G,
         "<null>"},
        {"multipart body with an empty line", reqmod("", "req-body=125, req-hdr=0", P + m_chunks()),
         ICAP_METHOD_REQMOD, P, M},
        {"body sent as one chunk of 3f", reqmod("", "req-hdr=0, req-body=125", P + "3f\r\n" + M + "\r\n0\r\n\r\n"),
         ICAP_METHOD_REQMOD, P, M},
        {"preview 0 with the last chunk only", reqmod("Preview: 0\r\n", "req-hdr=0, req-body=125", P + "0\r\n\r\n"),
         ICAP_METHOD_REQMOD, P, ""},
        {"ieof extension", reqmod("Preview: 63\r\n", "req-hdr=0, req-body=125", P + "3F\r\n" + M + "\r\n0; ieof\r\n\r\n"),
         ICAP_METHOD_REQMOD, P, M},
        {"chunk extensions and trailers",
         reqmod("", "req-hdr=0, req-body=125", P + "5;a=b\r\nhello\r\n2 ; c\r\n!!\r\n0\r\nX-T: 1\r\n\r\n"),
         ICAP_METHOD_REQMOD, P, "hello!!"},
        {"binary body", reqmod("", "req-hdr=0, req-body=125", P + "12c\r\n" + binary_body() + "\r\n0\r\n\r\n"),
         ICAP_METHOD_REQMOD, P, binary_body()},
        {"respmod", reqmod("", "res-hdr=0, null-body=19", "HTTP/1.1 200 OK\r\n\r\n").replace(0, 6, "RESPMOD"),
         ICAP_METHOD_RESPMOD, "<null>", "<null>", "HTTP/1.1 200 OK\r\n\r\n"},
        {"respmod with its request", reqmod("", "req-hdr=0, res-hdr=55, null-body=74", G + "HTTP/1.1 200 OK\r\n\r\n")
                                         .replace(0, 6, "RESPMOD"),
         ICAP_METHOD_RESPMOD, G, "<null>", "HTTP/1.1 200 OK\r\n\r\n"},
    };
}

TEST(IcapReader, FramesEveryMessageAndIsIncompleteUntilItsLastByte)
{
    for (const Good &g : good_inputs()) {
        SCOPED_TRACE(g.what);
        // Each proper prefix, the empty one included, has to be reported as incomplete with
        // nothing consumed. The caller can then append bytes and parse again from the same
        // position.
        for (size_t cut = 0; cut < g.input.size(); cut++) {
            Parsed p = parse(g.input.substr(0, cut));
            ASSERT_EQ(p.rc, ICAP_REQUEST_INCOMPLETE) << "cut at " << cut;
            EXPECT_EQ(p.offset, 0);
            EXPECT_EQ(p.size, (int)cut);
            EXPECT_TRUE(p.unchanged);
            icap_server_request_free(&p.req);
        }
        Parsed p = parse(g.input);
        ASSERT_EQ(p.rc, ICAP_REQUEST_OK);
        EXPECT_TRUE(p.unchanged);
        // offset ends at the input's length and size at 0, so the message claims its own bytes and
        // no more.
        EXPECT_EQ(p.offset, (int)g.input.size());
        EXPECT_EQ(p.size, 0);
        EXPECT_EQ(p.req.method, g.method);
        EXPECT_EQ(text(p.req.http_request), g.http_request);
        // The length is compared only when a request part was sent; for OPTIONS and a lone
        // response the pointer is null.
        if (p.req.http_request) {
            EXPECT_EQ(p.req.http_request_len, (int)g.http_request.size());
        }
        EXPECT_EQ(body(p.req), g.http_body);
        EXPECT_EQ(text(p.req.http_response), g.http_response);
        // The framing function is checked on its own against the same input and has to arrive at
        // the same end as the full parse.
        size_t end = 0;
        EXPECT_EQ(icap_server_frame_request(g.input.data(), g.input.size(), &end), ICAP_REQUEST_OK);
        EXPECT_EQ(end, g.input.size());
        icap_server_request_free(&p.req);
    }
}

// Messages back to back: each read ends exactly where the next starts.
TEST(IcapReader, BackToBackMessagesAreReadOneAtATime)
{
    std::string stream;
    std::vector<Good> inputs = good_inputs();
    for (const Good &g : inputs)
        stream += g.input;
    // offset and size carry over from one call to the next, as they would for a receive buffer
    // that holds several messages. An end that is off by one byte makes the next read fail.
    int offset = 0;
    int size = (int)stream.size();
    for (const Good &g : inputs) {
        SCOPED_TRACE(g.what);
        icap_server_request req;
        icap_server_request_init(&req);
        int before = offset;
        ASSERT_EQ(icap_server_parse_request(stream.data(), &offset, &size, &req), ICAP_REQUEST_OK);
        EXPECT_EQ(offset - before, (int)g.input.size());
        EXPECT_EQ(body(req), g.http_body);
        icap_server_request_free(&req);
    }
    EXPECT_EQ(size, 0);
}

TEST(IcapReader, RefusesMalformedMessagesWithTheirStatus)
{
    struct Case {
        const char *what;
        std::string input;
        int error;
        int framing_lost;
    };
    // 4000 in hex is 16384. No chunk data follows, so the size line alone has to be enough for the
    // refusal.
    const std::string big_chunk = reqmod("", "req-hdr=0, req-body=55", G + "4000\r\n");
    // framing_lost is 0 where the fault lies in the request line or in a missing entry, and 1
    // where offsets, chunks or the end of the head make the end of the message unknowable.
    // ICAP_ERROR_NONE marks messages that are refused without a status from the reader; the
    // daemon's tests get a 500 for a REQMOD without Encapsulated.
    const Case cases[] = {
        {"lower-case method", "reqmod icap://x/ ICAP/1.0\r\n\r\n", ICAP_ERROR_501, 0},
        {"unknown method", "GET icap://x/ ICAP/1.0\r\n\r\n", ICAP_ERROR_501, 0},
        {"http URL", "OPTIONS http://x/ ICAP/1.0\r\n\r\n", ICAP_ERROR_400, 0},
        {"no version", "OPTIONS icap://x/\r\n\r\n", ICAP_ERROR_400, 0},
        {"other version", "OPTIONS icap://x/ ICAP/1.1\r\n\r\n", ICAP_ERROR_505, 0},
        {"version with a tail", "OPTIONS icap://x/ ICAP/1.0 \r\n\r\n", ICAP_ERROR_505, 0},
        {"no Encapsulated", reqmod("", "", G).replace(reqmod("", "", G).find("Encapsulated: \r\n"), 16, ""),
         ICAP_ERROR_NONE, 0},
        {"no header part", reqmod("", "null-body=0", ""), ICAP_ERROR_NONE, 0},
        {"no body entry", reqmod("", "req-hdr=0", G), ICAP_ERROR_NONE, 0},
        {"respmod without res-hdr", reqmod("", "req-hdr=0, null-body=55", G).replace(0, 6, "RESPMOD"),
         ICAP_ERROR_NONE, 0},
        {"parts end before they start", reqmod("", "req-hdr=40, null-body=10", G), ICAP_ERROR_400, 1},
        {"offset too long", reqmod("", "req-hdr=0, null-body=99999999999", G), ICAP_ERROR_400, 1},
        {"offset not a number", reqmod("", "req-hdr=0, null-body=5x", G), ICAP_ERROR_400, 1},
        {"negative offset", reqmod("", "req-hdr=-1, null-body=5", G), ICAP_ERROR_400, 1},
        {"empty offset", reqmod("", "req-hdr=, null-body=55", G), ICAP_ERROR_400, 1},
        {"message beyond the buffer", reqmod("", "req-hdr=0, null-body=16400", G), ICAP_ERROR_400, 1},
        {"chunk size not hex", reqmod("", "req-hdr=0, req-body=55", G + "zz\r\nab\r\n0\r\n\r\n"), ICAP_ERROR_400, 1},
        {"chunk size too large", big_chunk, ICAP_ERROR_400, 1},
        {"chunk data without CR LF", reqmod("", "req-hdr=0, req-body=55", G + "2\r\nabc\r\n0\r\n\r\n"),
         ICAP_ERROR_400, 1},
        {"chunk size line with junk", reqmod("", "req-hdr=0, req-body=55", G + "2x\r\nab\r\n0\r\n\r\n"),
         ICAP_ERROR_400, 1},
        {"blank line without LF", "OPTIONS icap://x/ ICAP/1.0\r\n\rX", ICAP_ERROR_400, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every shorter piece either waits for more or is refused the same way.
        for (size_t cut = 0; cut < c.input.size(); cut++) {
            Parsed p = parse(c.input.substr(0, cut));
            // A piece may be refused before the whole input is there, as with the "zz" size line,
            // which is wrong as soon as it is complete. It then has to carry the same error, so
            // the status does not depend on how the bytes were split up.
            ASSERT_TRUE(p.rc == ICAP_REQUEST_INCOMPLETE || (p.rc == ICAP_REQUEST_INVALID && p.req.error == c.error))
                << "cut at " << cut << " rc " << p.rc;
            EXPECT_TRUE(p.unchanged);
            icap_server_request_free(&p.req);
        }
        Parsed p = parse(c.input);
        EXPECT_EQ(p.rc, ICAP_REQUEST_INVALID);
        EXPECT_EQ(p.req.error, c.error);
        EXPECT_EQ(p.req.framing_lost, c.framing_lost);
        // A refusal consumes nothing either, so the caller still has the whole message and decides
        // from framing_lost how to go on.
        EXPECT_EQ(p.offset, 0);
        EXPECT_EQ(p.size, (int)c.input.size());
        EXPECT_TRUE(p.unchanged);
        icap_server_request_free(&p.req);
    }
}

TEST(IcapReader, HeaderLinesFillTheRequest)
{
    struct Case {
        const char *what;
        std::string headers;
        // These defaults are the state of a request without any of the headers, so a row names
        // only what its headers change. "<null>" is a pointer that was never set.
        std::string user = "<null>", agent = "<null>", type = "<null>", data = "<null>", category = "<null>";
        // A preview of -1 means that no Preview header came, which has to differ from Preview: 0.
        int ssl = 0, url_only = 0, allow_204 = 0, preview = -1;
        std::string client_ip = "", server_ip = "";
    };
    // X-URL-Only: 2 gives 1, so flags are reduced to 0 or 1, and the text "x" gives 0. "204,
    // trailers" allows a 204 but "trailers, 204" does not. The reader passes "7,,5" on as it is;
    // sorting and dropping empty elements is left to later code.
    const Case cases[] = {
        {"none", ""},
        {"authenticated user replaces client user",
         "X-Client-Username: alice\r\nX-Authenticated-User: bob\r\n", "bob"},
        {"client user replaces authenticated user",
         "X-Authenticated-User: bob\r\nX-Client-Username: alice\r\n", "alice"},
        {"control byte: as if absent", std::string("X-Client-Username: a\x01") + "b\r\n"},
        {"delete byte: as if absent", "User-Agent: a\x7f\r\nX-Event-Type: b\x1b[0m\r\nX-Event-Data: \x02\r\n"},
        {"tab is kept", "X-Client-Username: a\tb\r\n", "a\tb"},
        {"texts", "User-Agent:  UA/1\r\nX-Event-Type: bogus\r\nX-Event-Data: d=1\r\nX-Category: 7,,5\r\n", "<null>",
         "UA/1", "bogus", "d=1", "7,,5"},
        {"flags", "X-SSL: 1\r\nX-URL-Only: 2\r\nAllow: 204, trailers\r\nPreview: 0\r\n", "<null>", "<null>", "<null>",
         "<null>", "<null>", 1, 1, 1, 0},
        {"flags off", "X-SSL: 0\r\nX-URL-Only: x\r\nAllow: trailers, 204\r\nPreview: 63\r\n", "<null>", "<null>",
         "<null>", "<null>", "<null>", 0, 0, 0, 63},
        {"names are case-sensitive", "x-ssl: 1\r\nx-client-username: z\r\nallow: 204\r\n"},
        {"addresses", "X-Client-IP: 10.0.0.1\r\nX-Server-IP: 192.0.2.7\r\n", "<null>", "<null>", "<null>", "<null>",
         "<null>", 0, 0, 0, -1, "10.0.0.1", "192.0.2.7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = parse(reqmod(c.headers, "req-hdr=0, null-body=55", G));
        ASSERT_EQ(p.rc, ICAP_REQUEST_OK);
        EXPECT_EQ(text(p.req.client_username), c.user);
        EXPECT_EQ(text(p.req.icap_user_agent), c.agent);
        EXPECT_EQ(text(p.req.event_type), c.type);
        EXPECT_EQ(text(p.req.event_data), c.data);
        EXPECT_EQ(text(p.req.category_str), c.category);
        EXPECT_EQ(p.req.ssl, c.ssl);
        EXPECT_EQ(p.req.url_only, c.url_only);
        EXPECT_EQ(p.req.allow_204_response, c.allow_204);
        EXPECT_EQ(p.req.preview, c.preview);
        // A family of 0 means that no address was sent, and it is then compared as an empty
        // string. qxnet_ntoa returns an allocated text that has to be freed; free accepts the null
        // of the other case.
        for (auto [ip, expected] : {std::pair{&p.req.client_ip, c.client_ip}, std::pair{&p.req.server_ip, c.server_ip}}) {
            char *t = ip->family ? qxnet_ntoa(ip) : nullptr;
            EXPECT_EQ(t ? std::string(t) : "", expected);
            free(t);
        }
        icap_server_request_free(&p.req);
    }
}

// Each entry name takes the number after its first occurrence anywhere in the value; entries
// not named stay -1, and a number that is not plain decimal digits ending the entry is bad (-2).
TEST(IcapReader, EncapsulatedEntriesTakeTheFirstOccurrenceOfEachName)
{
    struct Case {
        const char *value;
        int req_hdr, res_hdr, req_body, res_body, null_body;
    };
    // Names are found as plain text, so "xreq-hdr=4" sets req-hdr to 4, and of two req-hdr entries
    // the first counts. "1x", an empty number and 99999999999, which does not fit an int, all give
    // -2. One bad entry does not stop the others: null-body=9 is still read behind "req-hdr=1x".
    const Case cases[] = {
        {"req-hdr=0, null-body=55", 0, -1, -1, -1, 55},
        {"req-hdr=0, res-hdr=55, res-body=74", 0, 55, -1, 74, -1},
        {"req-hdr=1, req-hdr=2, req-body=3", 1, -1, 3, -1, -1},
        {"xreq-hdr=4,null-body=5", 4, -1, -1, -1, 5},
        {"req-hdr=0 null-body=7", 0, -1, -1, -1, 7},
        {"null-body=", -1, -1, -1, -1, -2},
        {"req-hdr=1x, null-body=9", -2, -1, -1, -1, 9},
        {"req-hdr=99999999999", -2, -1, -1, -1, -1},
        {"= req-hdr= =null-body=3 =", -2, -1, -1, -1, 3},
        {"opt-body=0", -1, -1, -1, -1, -1},
        {"", -1, -1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        icap_server_request req;
        // The init call supplies the -1 values that stay in place for entries the text does not
        // name.
        icap_server_request_init(&req);
        icap_server_parse_encapsulated(c.value, &req);
        EXPECT_EQ(req.req_hdr, c.req_hdr);
        EXPECT_EQ(req.res_hdr, c.res_hdr);
        EXPECT_EQ(req.req_body, c.req_body);
        EXPECT_EQ(req.res_body, c.res_body);
        EXPECT_EQ(req.null_body, c.null_body);
        icap_server_request_free(&req);
    }
}

TEST(IcapReader, UrlSplitsIntoHostAndPath)
{
    struct Case {
        const char *url;
        const char *host;
        const char *path;
    };
    const Case cases[] = {
        {"icap://127.0.0.1/qx", "127.0.0.1", "qx"},
        {"icap://h:1344/qx/noauth/", "h:1344", "qx/noauth/"},
        {"icap://h", "h", "<null>"},
        {"icap://h/", "h", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Parsed p = parse(std::string("OPTIONS ") + c.url + " ICAP/1.0\r\n\r\n");
        ASSERT_EQ(p.rc, ICAP_REQUEST_OK);
        // icap_url is expected to keep only the scheme and the host, without the path.
        EXPECT_EQ(text(p.req.icap_url), "icap://" + std::string(c.host));
        EXPECT_STREQ(p.req.icap_host, c.host);
        EXPECT_EQ(text(p.req.icap_path), c.path);
        icap_server_request_free(&p.req);
    }
}

// Random byte changes of every good input: the reader stays inside the bytes, leaves them as
// they are and, when it reads a message, ends inside them.
TEST(IcapReader, MutatedInputsStayInsideTheirBytes)
{
    // A fixed seed makes every run try the same inputs, so a failure can be repeated.
    std::mt19937 rng(24);
    std::vector<Good> inputs = good_inputs();
    // Bytes that matter to the parser, such as line ends, separators, signs and digits, so that
    // many changes hit a decision and not just filler text. The index below uses sizeof - 1 to
    // leave out the terminating NUL.
    const char specials[] = "\r\n0;, =-9af:";
    for (int round = 0; round < 3000; round++) {
        // The rounds take the inputs in turn, so each of the 11 is mutated at least 272 times.
        std::string input = inputs[(size_t)round % inputs.size()].input;
        int changes = 1 + (int)(rng() % 4);
        for (int i = 0; i < changes; i++) {
            size_t at = rng() % input.size();
            switch (rng() % 4) {
            case 0:
                input[at] = static_cast<char>(rng());
                break;
            case 1:
                input[at] = specials[rng() % (sizeof(specials) - 1)];
                break;
            case 2:
                // Removes up to 3 bytes; erase stops at the end of the string if fewer are left.
                input.erase(at, 1 + rng() % 3);
                break;
            default:
                input.insert(at, 1, specials[rng() % (sizeof(specials) - 1)]);
                break;
            }
            // The next change picks its position modulo the size, so the input must not become
            // empty.
            if (input.empty())
                input = "x";
        }
        Parsed p = parse(input);
        ASSERT_TRUE(p.unchanged);
        // A mutated message may still be valid, so no particular result is asked for. What must
        // hold is the accounting: a message that was read has taken at least one byte, offset and
        // size still add up to the input, and any other result leaves offset at 0.
        if (p.rc == ICAP_REQUEST_OK) {
            ASSERT_GT(p.offset, 0);
            ASSERT_EQ(p.offset + p.size, (int)input.size());
        } else {
            ASSERT_EQ(p.offset, 0);
        }
        icap_server_request_free(&p.req);
    }
}

// ---- Writer ----

const char *const kDate = "Thu, 17 Dec 2026 12:00:00 UTC";

class IcapWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The writer takes its Date line from this shared buffer, which is guarded by the lock.
        // Setting it before each test makes the expected reply a constant text.
        std::lock_guard<std::mutex> hold(current_time_str_lock);
        snprintf(current_time_rfc822, sizeof(current_time_rfc822), "%s", kDate);
    }
};

TEST_F(IcapWriter, LaysOutEncapsulatedPartsAndRefusesOneByteTooFew)
{
    const std::string head = "POST / HTTP/1.1\r\nA: b\r\n\r\n";  // 25 bytes
    // The length is given because a string built from the literal alone would end at the NUL.
    const std::string nul_body("a\0b", 3);
    struct Case {
        const char *what;
        std::string request = "<none>", request_head = "<none>", request_body = "<none>";
        std::string response = "<none>", options = "<none>";
        std::string expected;  // after the Date line
    };
    // The writer finds the end of a head by itself: the 25 bytes of head become req-body=25 and
    // the "hello" behind them one chunk of 5. An empty body counts as null-body. With a request
    // and a response the offsets add up, 55 and then 55 + 19 = 74.
    const Case cases[] = {
        {"nothing encapsulated", "<none>", "<none>", "<none>", "<none>", "<none>", "Encapsulated: null-body=0\r\n\r\n"},
        {"request without body", G, "<none>", "<none>", "<none>", "<none>",
         "Encapsulated: req-hdr=0, null-body=55\r\n\r\n" + G},
        {"request with a body", head + "hello", "<none>", "<none>", "<none>", "<none>",
         "Encapsulated: req-hdr=0, req-body=25\r\n\r\n" + head + "5\r\nhello\r\n0\r\n\r\n"},
        {"request head and a body with NUL", "<none>", head, nul_body, "<none>", "<none>",
         "Encapsulated: req-hdr=0, req-body=25\r\n\r\n" + head + "3\r\n" + nul_body + "\r\n0\r\n\r\n"},
        {"request head and an empty body", "<none>", head, "", "<none>", "<none>",
         "Encapsulated: req-hdr=0, null-body=25\r\n\r\n" + head},
        {"response", "<none>", "<none>", "<none>", "HTTP/1.1 403 No\r\n\r\n", "<none>",
         "Encapsulated: res-hdr=0, null-body=19\r\n\r\nHTTP/1.1 403 No\r\n\r\n"},
        {"response with a body", "<none>", "<none>", "<none>", "HTTP/1.1 403 No\r\n\r\nbody!", "<none>",
         "Encapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.1 403 No\r\n\r\n5\r\nbody!\r\n0\r\n\r\n"},
        {"empty response", "<none>", "<none>", "<none>", "", "<none>", "Encapsulated: res-hdr=0, null-body=0\r\n\r\n"},
        {"request and response", G, "<none>", "<none>", "HTTP/1.1 200 OK\r\n\r\n", "<none>",
         "Encapsulated: req-hdr=0, res-hdr=55, null-body=74\r\n\r\n" + G + "HTTP/1.1 200 OK\r\n\r\n"},
        {"options body", "<none>", "<none>", "<none>", "<none>", "opts", "Encapsulated: opt-body=0\r\n\r\nopts"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        icap_server_response r;
        icap_server_response_init(&r, icap_get_response_string(ICAP_RESPONSE_200));
        ASSERT_EQ(icap_server_response_add_header_line(&r, "Service: S"), 0);
        if (c.request != "<none>")
            icap_server_response_add_http_request(&r, c.request.c_str());
        if (c.request_head != "<none>")
            icap_server_response_add_http_request_parts(&r, c.request_head.data(), (int)c.request_head.size(),
                                                        c.request_body.data(), (int)c.request_body.size());
        if (c.response != "<none>")
            icap_server_response_add_http_response(&r, c.response.c_str());
        if (c.options != "<none>")
            icap_server_response_add_options_body(&r, c.options.c_str());
        const std::string expected = "ICAP/1.0 200 OK\r\nDate: " + std::string(kDate) + "\r\nService: S\r\n" + c.expected;
        // One byte more than the reply, for the terminating NUL, which the returned length does
        // not count. The '#' filling would show a NUL that was not written.
        std::vector<char> buf(expected.size() + 1, '#');
        ASSERT_EQ(icap_server_response_write(&r, buf.data(), (int)buf.size()), (int)expected.size());
        EXPECT_EQ(std::string(buf.data(), expected.size()), expected);
        EXPECT_EQ(buf[expected.size()], 0);
        // One byte less has room for the text but not for its NUL, and the writer has to report -1
        // instead of handing out an unterminated reply.
        std::vector<char> small(expected.size(), '#');
        EXPECT_EQ(icap_server_response_write(&r, small.data(), (int)small.size()), -1);
    }
}

TEST_F(IcapWriter, HoldsThirtyTwoHeaderLinesInOrder)
{
    icap_server_response r;
    icap_server_response_init(&r, icap_get_error_string(ICAP_ERROR_404));
    // The strings are all built before the first one is added and stay alive and in place until
    // the reply has been written.
    std::vector<std::string> lines;
    std::string expected = "ICAP/1.0 404 Service not found\r\nDate: " + std::string(kDate) + "\r\n";
    for (int i = 0; i < ICAP_MAX_HEADER_LINES; i++)
        lines.push_back("H" + std::to_string(i) + ": v");
    for (const std::string &line : lines) {
        ASSERT_EQ(icap_server_response_add_header_line(&r, line.c_str()), 0);
        expected += line + "\r\n";
    }
    // The limit counts added lines only; the status, Date and Encapsulated lines come on top of
    // it. The refused line must leave the earlier ones as they are.
    EXPECT_EQ(icap_server_response_add_header_line(&r, "Extra: x"), -1);
    expected += "Encapsulated: null-body=0\r\n\r\n";
    char buf[4096];
    ASSERT_EQ(icap_server_response_write(&r, buf, sizeof(buf)), (int)expected.size());
    EXPECT_EQ(std::string(buf), expected);
}

TEST(IcapStatus, TextsByCodeAndServerErrorOutsideTheTables)
{
    EXPECT_STREQ(icap_get_response_string(ICAP_RESPONSE_100), "100 Continue");
    EXPECT_STREQ(icap_get_response_string(ICAP_RESPONSE_204), "204 Not Modified");
    EXPECT_STREQ(icap_get_response_string(ICAP_RESPONSE_206), "206 Partial Content");
    // 5 and 13 lie outside the tables, and both functions have to answer with the server error
    // text instead of reading past the end.
    EXPECT_STREQ(icap_get_response_string(5), "500 Server error");
    EXPECT_STREQ(icap_get_error_string(ICAP_ERROR_400), "400 Bad request");
    EXPECT_STREQ(icap_get_error_string(ICAP_ERROR_407), "407 Authentication Required");
    EXPECT_STREQ(icap_get_error_string(ICAP_ERROR_505), "505 Unsupported version");
    EXPECT_STREQ(icap_get_error_string(13), "500 Server error");
}

}  // namespace
