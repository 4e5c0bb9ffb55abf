// The SOAP service in process: the framing of soap_process and the engine's I/O hooks on a
// connection whose socket is one end of a socketpair, the four operations on the in-memory
// policy of the decision tests, and the cookie domain of the module.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../policy/policy_fakes.h"
#include "config.h"
#include "configmanager.h"
#include "lookup.h"
#include "request.h"
#include "soap.h"
#include "soapH.h"
#include "vantor.h"

namespace {

// A soap connection record whose socket is one end of a socketpair; the test holds the other.
class SoapConn {
public:
    // Filled by the constructor and released by the destructor. Tests reach through it to the
    // buffers and the socket number.
    Connection *conn = nullptr;
    // Held open until the destructor: if this end closed early, the other end would read an end of
    // stream and reading_shut would report true without any shutdown.
    int peer = -1;

    SoapConn()
    {
        int fds[2];
        // Expectations here are non-fatal because gtest's fatal ones return from the function,
        // which a constructor does not allow.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn = request_conn_init(0, request_protocol_find("soap"));
        EXPECT_NE(conn, nullptr);
        conn->sockid = fds[0];
        peer = fds[1];
        // The text and the binary form of the address are set from one value. The client request
        // test expects to find this address again as client and as destination.
        snprintf(conn->ip, sizeof(conn->ip), "10.9.8.7");
        qxnet_aton(conn->ip, &conn->ipaddr);
    }
    ~SoapConn()
    {
        // The socket number is read from the record, so it is closed before the record is freed.
        close(conn->sockid);
        close(peer);
        request_conn_free(conn);
    }
    SoapConn(const SoapConn &) = delete;
    SoapConn &operator=(const SoapConn &) = delete;

    // Appends to the receive buffer directly, bypassing the socket, so nothing is ever queued
    // there for reading_shut to find. Repeated calls add up, as pieces of a stream would.
    void receive(const std::string &bytes)
    {
        // Strictly less, because the terminating zero goes at index rxbuflen: a buffer of N bytes
        // takes at most N - 1. A failure here leaves only this helper, not the calling test.
        ASSERT_LT(conn->rxbuflen + (ssize_t)bytes.size(), conn->protocol.rxbufsize);
        memcpy(conn->rxbuf + conn->rxbuflen, bytes.data(), bytes.size());
        conn->rxbuflen += (ssize_t)bytes.size();
        conn->rxbuf[conn->rxbuflen] = 0;
    }
    std::string rx() const { return std::string(conn->rxbuf, (size_t)conn->rxbuflen); }
    // The length is -1 after an overflow, and casting that to size_t would ask for a huge string.
    // An empty result therefore means either nothing written or overflowed; check txbuflen to tell
    // them apart.
    std::string tx() const { return conn->txbuflen > 0 ? std::string(conn->txbuf, (size_t)conn->txbuflen) : ""; }
};

// An engine whose user data is a connection, as soap_process sets it up.
class Engine {
public:
    struct soap engine;
    explicit Engine(Connection *conn)
    {
        soap_init(&engine);
        // Set after soap_init, which resets the whole context, the user pointer included.
        engine.user = conn;
    }
    ~Engine()
    {
        // Class instances go first, then the engine's other managed memory, then the cookies, and
        // the context itself last. Tests declare the Engine after its SoapConn, so it is torn down
        // while the connection still exists.
        soap_destroy(&engine);
        soap_end(&engine);
        soap_free_cookies(&engine);
        soap_done(&engine);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
};

const std::string kBody =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:qx=\"urn:qxd\">"
    "<SOAP-ENV:Body><qx:doLookupGroup><client>10.0.0.1</client></qx:doLookupGroup></SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>";
// Ends after a complete header line but without the blank line, so that a case can add headers of
// its own before closing the block.
const std::string kHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n";

// Our end of the socketpair no longer reads: the connection manager sees the end of the stream
// once the reply is out and closes the connection.
bool reading_shut(int fd)
{
    char byte;
    // On an open stream with nothing queued, recv fails with -1 instead of blocking, which gives
    // false. Zero means end of stream, and since the peer stays open it can only come from a
    // shutdown of this end.
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Result 2 means the request is incomplete and more bytes are awaited, 0 that it was handed to the
// engine and answered, 1 that the connection is finished without serving a request.
TEST(SoapFraming, RequestsOnASocketpair)
{
    // The policy behind the group name g1 in the replies; it has to outlive all the cases.
    qxtest::PolicyWorld world;
    const std::string length = std::to_string(kBody.size());
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    // Chunk sizes are hexadecimal, so "10" announces the 16 bytes taken from the body. The zero
    // chunk ends it, making this a well-formed body that is refused for its encoding alone.
    std::string chunks = "10\r\n" + kBody.substr(0, 16) + "\r\n0\r\n\r\n";
    struct Case {
        const char *what;
        std::string bytes;
        int result;
        const char *reply_start;  // every complete request is answered, and the reply closes
    };
    // The second case lacks just one byte of its body. In the last, 16300 passes as a number where
    // 16385 does not, but 98 bytes of headers come before the body, and the 16398 bytes together
    // are too many.
    const std::vector<Case> cases = {
        {"headers without the end of the block", kHead + "Content-Length: " + length + "\r\n", 2, ""},
        {"body shorter than its length", kHead + "Content-Length: " + length + "\r\n\r\n" + kBody.substr(1), 2, ""},
        {"whole request", kHead + "Content-Length: " + length + "\r\n\r\n" + kBody, 0, "HTTP/1.1 200 OK\r\n"},
        {"lower-case header, no blank", kHead + "content-length:" + length + "\r\n\r\n" + kBody, 0,
         "HTTP/1.1 200 OK\r\n"},
        {"blanks around the value", kHead + "CONTENT-LENGTH: \t" + length + " \r\n\r\n" + kBody, 0,
         "HTTP/1.1 200 OK\r\n"},
        {"no Content-Length", kHead + "\r\n" + kBody, 1, "HTTP/1.1 411 Length Required\r\n"},
        {"Content-Length only in the body", kHead + "\r\n" + kBody + "\r\nContent-Length: 3\r\n\r\n", 1,
         "HTTP/1.1 411 Length Required\r\n"},
        {"name only as part of another header", kHead + "X-Content-Length: " + length + "\r\n\r\n" + kBody, 1,
         "HTTP/1.1 411 Length Required\r\n"},
        {"chunked body", kHead + chunked + "\r\n" + chunks, 1, "HTTP/1.1 411 Length Required\r\n"},
        {"chunked body beside a Content-Length", kHead + chunked + "Content-Length: 3\r\n\r\n" + chunks, 1,
         "HTTP/1.1 411 Length Required\r\n"},
        {"signed value", kHead + "Content-Length: +" + length + "\r\n\r\n" + kBody, 1,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"value with trailing text", kHead + "Content-Length: " + length + "x\r\n\r\n" + kBody, 1,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"value beyond the receive buffer", kHead + "Content-Length: 16385\r\n\r\n" + kBody, 1,
         "HTTP/1.1 413 Content Too Large\r\n"},
        {"body that cannot fit behind its headers", kHead + "Content-Length: 16300\r\n\r\n" + kBody, 1,
         "HTTP/1.1 413 Content Too Large\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh connection for each case, since one that has sent a closing reply serves nothing
        // more.
        SoapConn s;
        s.receive(c.bytes);
        EXPECT_EQ(soap_process(s.conn), c.result);
        // The connection manager still owns an open socket.
        EXPECT_NE(fcntl(s.conn->sockid, F_GETFD), -1);
        // An incomplete request must leave no trace: its bytes stay buffered for the rest to be
        // appended, no reply is started and the socket still reads.
        if (c.result == 2) {
            EXPECT_EQ(s.rx(), c.bytes);
            EXPECT_EQ(s.tx(), "");
            EXPECT_FALSE(reading_shut(s.conn->sockid));
            continue;
        }
        // The buffer is emptied for refused requests too, including the body bytes behind the
        // rejected headers.
        EXPECT_EQ(s.rx(), "");
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(s.tx().rfind(c.reply_start, 0), 0u) << s.tx();
        EXPECT_NE(s.tx().find("\r\nConnection: close\r\n"), std::string::npos) << s.tx();
        EXPECT_TRUE(reading_shut(s.conn->sockid));
        const char *expected = c.result == 0 ? "<groupName>g1</groupName>" : "\r\nContent-Length: 0\r\n";
        EXPECT_NE(s.tx().find(expected), std::string::npos) << s.tx();
        if (c.result == 1) {
            // The first blank line is also the last four bytes of the reply: a refusal has no
            // body, in keeping with its zero length.
            EXPECT_EQ(s.tx().find("\r\n\r\n"), s.tx().size() - 4) << s.tx();
        }
    }
    // Bytes that arrive behind a closing reply are dropped unserved.
    SoapConn s;
    std::string request = kHead + "Content-Length: " + length + "\r\n\r\n" + kBody;
    s.receive(request);
    EXPECT_EQ(soap_process(s.conn), 0);
    // Plays the part of the first reply having been sent, so the check below shows that the second
    // call writes nothing.
    s.conn->txbuflen = 0;
    s.receive(request);
    // Unlike the refusals in the table, this 1 comes without a reply.
    EXPECT_EQ(soap_process(s.conn), 1);
    EXPECT_EQ(s.tx(), "");
    EXPECT_EQ(s.rx(), "");
}

TEST(SoapFraming, FailedOperationIsTheEnginesFaultAndAPipelinedRequestIsDropped)
{
    // With no configuration the lookup returns an error to the engine, which turns it into a fault
    // reply.
    configmanager_set(nullptr);
    SoapConn s;
    std::string request = kHead + "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    // Both requests are complete and arrive together; the second must vanish from the buffer
    // instead of being served after the first.
    s.receive(request + request);
    // Still 0, because the framing was valid and a reply was produced; the failure shows only in
    // the HTTP status and the fault.
    EXPECT_EQ(soap_process(s.conn), 0);
    EXPECT_EQ(s.tx().rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << s.tx();
    EXPECT_NE(s.tx().find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << s.tx();
    EXPECT_NE(s.tx().find("<faultstring>End of file or no input"), std::string::npos) << s.tx();
    EXPECT_NE(s.tx().find("\r\nConnection: close\r\n"), std::string::npos) << s.tx();
    EXPECT_EQ(s.rx(), "");
}

TEST(SoapEngineIo, ReceiveHandsOutPiecesAndSendStopsAtTheBufferEnd)
{
    SoapConn s;
    Engine e(s.conn);
    s.receive("abcdefgh");
    char piece[16] = {};
    // Bytes handed out are removed: after three of eight, the other five move to the front of the
    // buffer and the terminating zero follows them.
    EXPECT_EQ(soap_frecv(&e.engine, piece, 3), 3u);
    EXPECT_EQ(std::string(piece, 3), "abc");
    EXPECT_EQ(s.rx(), "defgh");
    EXPECT_EQ(s.conn->rxbuf[s.conn->rxbuflen], 0);
    EXPECT_EQ(soap_frecv(&e.engine, piece, sizeof(piece)), 5u);
    EXPECT_EQ(std::string(piece, 5), "defgh");
    // Zero bytes is how the engine learns that the input has ended.
    EXPECT_EQ(soap_frecv(&e.engine, piece, sizeof(piece)), 0u);

    const ssize_t size = s.conn->protocol.txbufsize;
    // Ten bytes short of the buffer, so that the next send fills it to the last byte and the one
    // after that is the first to fail.
    std::string bytes((size_t)size - 10, 'a');
    s.conn->txbuflen = 0;
    EXPECT_EQ(soap_fsend(&e.engine, bytes.data(), bytes.size()), SOAP_OK);
    EXPECT_EQ(soap_fsend(&e.engine, "0123456789", 10), SOAP_OK);  // exactly full
    EXPECT_EQ(s.conn->txbuflen, size);
    EXPECT_EQ(soap_fsend(&e.engine, "x", 1), SOAP_EOF);
    // The length doubles as the overflow mark. It is sticky, so even an empty send fails
    // afterwards and a cut reply cannot pass for a whole one.
    EXPECT_EQ(s.conn->txbuflen, -1);
    EXPECT_EQ(soap_fsend(&e.engine, "", 0), SOAP_EOF);  // stays overflowed
}

TEST(SoapOperations, LookupGroupStatusAndCategories)
{
    std::vector<uint32_t> many;
    std::string many_text;
    for (uint32_t n = 1; n <= 300; n++)
        many.push_back(n);
    // Builds the expected text of the long case: numbers are added while the text, a comma and the
    // next number stay below the size, which leaves room for the terminating zero. The numbers 1
    // to 300 joined take 1091 characters, so the case tests cutting only while the size is no
    // larger than that.
    for (uint32_t n = 1; many_text.size() + 1 + std::to_string(n).size() < SOAPSVC_CATEGORIES_SIZE; n++)
        many_text += (n > 1 ? "," : "") + std::to_string(n);
    struct Case {
        int default_deny;
        std::vector<uint32_t> cats;
        const char *status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {2, {5, 7}, "Deny", "5,7"},
        {1, {}, "Allow", ""},
        {0, {250}, "Unknown Allow", "250"},
        {2, many, "Deny", many_text},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.default_deny);
        qxtest::PolicyWorld world;
        world.rule(c.default_deny, c.cats);
        SoapConn s;
        Engine e(s.conn);
        struct qx__doLookupGroupResponse response{};
        // The generated signature takes a non-const string, hence the cast.
        ASSERT_EQ(qx__doLookupGroup(&e.engine, const_cast<char *>("10.0.0.1"), &response), SOAP_OK);
        ASSERT_NE(response.result, nullptr);
        EXPECT_STREQ(response.result->ipAddress, "10.0.0.1");
        EXPECT_STREQ(response.result->groupName, "g1");
        EXPECT_STREQ(response.result->policyName, "p1");
        EXPECT_STREQ(response.result->policyDefaultStatus, c.status);
        std::string text = response.result->policyCategories;
        EXPECT_EQ(text, c.text);
        EXPECT_LT(text.size(), (size_t)SOAPSVC_CATEGORIES_SIZE);
    }
    char buffer[8];
    auto set = qxtest::make_category_set({1, 22, 333});
    // "1,22,333" has 8 characters and needs 9 bytes with its terminating zero. The number that
    // does not fit is left out whole, not shortened to a different category such as 33.
    EXPECT_STREQ(soap_join_categories(set.get(), buffer, sizeof(buffer)), "1,22");
}

TEST(SoapOperations, LookupFailsWithoutAPolicyOrAGroup)
{
    configmanager_set(nullptr);
    SoapConn s;
    Engine e(s.conn);
    struct qx__doLookupURLResponse url{};
    struct qx__doLookupGroupResponse group{};
    EXPECT_EQ(qx__doLookupURL(&e.engine, const_cast<char *>("http://example.com/"), &url), SOAP_EOF);
    EXPECT_EQ(qx__doLookupGroup(&e.engine, const_cast<char *>("10.0.0.1"), &group), SOAP_EOF);
    qxtest::PolicyWorld world;
    // A policy now exists but the address resolves to no group, which must fail in the same way as
    // having no policy. The same engine is used, so the operation looks up the configuration at
    // each call.
    world.policy.defaultGroup = nullptr;
    EXPECT_EQ(qx__doLookupGroup(&e.engine, const_cast<char *>("10.0.0.1"), &group), SOAP_EOF);
}

TEST(SoapOperations, LookupUrlWithoutCategoriesGivesAnEmptyText)
{
    // Static because lookup_set_calls is given its address. It starts as a copy of the default
    // table, so calls not replaced below keep their normal behaviour.
    static lookup_calls nothing = *lookup_default_calls();
    // For the list lookups 1 means no match; the one exception below returns 0.
    nothing.bvnextlist_lookup = [](policy_request *, QuorvexPolicy *) { return 1; };
    nothing.bvntldlist_lookup = [](policy_request *, QuorvexPolicy *) { return 1; };
    nothing.suggestlist_lookup = [](policy_request *, QuorvexPolicy *) { return 1; };
    nothing.geoiplist_lookup = [](policy_request *, QuorvexPolicy *) { return 1; };
    nothing.geoiplist_not_empty = [](QuorvexPolicy *) { return 0; };
    // A web page protocol, known to the loaded list: nothing added for it.
    nothing.protocolbvnlist_lookup = [](policy_request *, QuorvexPolicy *) { return 0; };
    nothing.protocolbvnlist_not_empty = [](QuorvexPolicy *) { return 1; };
    nothing.protocollist_lookup = [](policy_request *, QuorvexPolicy *) { return 1; };
    nothing.categoryurllist_lookup = [](policy_request *, QuorvexPolicy *) { return 1; };
    nothing.preemptivelist_lookup = [](policy_request *, QuorvexPolicy *) { return 1; };
    nothing.preeemptivelist_not_empty = [](QuorvexPolicy *) { return 0; };
    nothing.masterlist_lookup = [](policy_request *, QuorvexPolicy *) { return 1; };
    nothing.masterlist_not_empty = [](QuorvexPolicy *) { return 0; };
    nothing.searchkeywords_lookup = [](policy_request *, QuorvexPolicy *) { return 1; };
    lookup_set_calls(&nothing);
    {
        qxtest::PolicyWorld world;
        SoapConn s;
        Engine e(s.conn);
        struct qx__doLookupURLResponse response{};
        EXPECT_EQ(qx__doLookupURL(&e.engine, const_cast<char *>("http://example.com/"), &response), SOAP_OK);
        ASSERT_NE(response.result, nullptr);
        // The field must be an empty string and not null, which this comparison would reject.
        EXPECT_STREQ(response.result->categories, "");
    }
    // The table applies to the whole process, so it is withdrawn before other tests run.
    lookup_set_calls(nullptr);
}

// What the client-filter processing was handed, and what it answers.
struct ClientCall {
    std::string protocol, url, ip, dest_ip, dest_protocol, secret;
    int result = 1;
    std::string answer;
};
// Global because the processing hook is a plain function pointer, with no argument through which a
// test could pass its own record.
ClientCall client_call;

int record_client(const char *protocol, vantorRequest *request, vantorResponse *response)
{
    client_call.protocol = protocol;
    client_call.url = request->requestURL;
    client_call.ip = request->IPAddress;
    // A std::string must not be assigned a null pointer, so a missing value is recorded as a
    // visible marker that fails the comparison.
    client_call.dest_ip = request->destIP ? request->destIP : "(null)";
    client_call.dest_protocol = request->destProtocol ? request->destProtocol : "(null)";
    client_call.secret = request->cookie.encodedSecret;
    // The slash and the equals sign check that the value reaches the cookie list unaltered.
    snprintf(response->cookie.encodedSecret, sizeof(response->cookie.encodedSecret), "NEW/TOKEN=");
    // Without an answer responseURL stays as the caller prepared it, which is how the cases reach
    // the fallback.
    if (!client_call.answer.empty())
        response->responseURL = strdup(client_call.answer.c_str());
    return client_call.result;
}

TEST(SoapOperations, ClientRequestHandsThePeerToTheProcessingAndSetsTheCookie)
{
    soap_set_client_process(record_client);
    struct Case {
        int result;
        std::string answer;
        std::string expected;
    };
    // A URL from the processing is returned as it is; without one the requested URL comes back,
    // whether the result is 1 or 2.
    const std::vector<Case> cases = {
        {2, "http://portal.test/login", "http://portal.test/login"},
        {1, "", "http://example.com/"},
        {2, "", "http://example.com/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // Clears what the previous case recorded, so a hook that was not called cannot pass on old
        // values.
        client_call = ClientCall{};
        client_call.result = c.result;
        client_call.answer = c.answer;
        SoapConn s;
        Engine e(s.conn);
        char *response_url = nullptr;
        EXPECT_EQ(qx__doQXClientRequest(&e.engine, const_cast<char *>("http://example.com/"), &response_url), SOAP_OK);
        EXPECT_STREQ(response_url, c.expected.c_str());
        EXPECT_EQ(client_call.protocol, "soap");
        EXPECT_EQ(client_call.url, "http://example.com/");
        EXPECT_EQ(client_call.ip, "10.9.8.7");
        EXPECT_EQ(client_call.dest_ip, "10.9.8.7");
        EXPECT_EQ(client_call.dest_protocol, "soap");
        EXPECT_EQ(client_call.secret, "-");  // no cookie came
        int cookies = 0;
        for (struct soap_cookie *cookie = e.engine.cookies; cookie; cookie = cookie->next) {
            cookies++;
            EXPECT_STREQ(cookie->name, SOAPSVC_SECRET_COOKIE);
            EXPECT_STREQ(cookie->value, "NEW/TOKEN=");
            EXPECT_EQ(cookie->version, 1u);
            EXPECT_EQ(cookie->session, 1);  // no expiry
        }
        // Without this count, an empty cookie list would skip the loop and pass.
        EXPECT_EQ(cookies, 1);
    }
    soap_set_client_process(nullptr);
}

TEST(SoapModule, CookieDomainFromTheDenyPageHostOrTheHostName)
{
    const char *saved = getenv("HOSTNAME");
    // Copied at once, because the setenv and unsetenv calls below may invalidate the pointer from
    // getenv.
    std::string saved_host = saved ? saved : "";
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        const char *hostname;  // null: unset
        int result;
        const char *domain;
    };
    // The deny page host takes precedence over HOSTNAME, both for $HOST and as the default. The
    // leading dot belongs to the configured text: ".$HOST" gives ".policy.test", while the default
    // has no dot.
    const std::vector<Case> cases = {
        {"$HOST is the deny page host", {"soap_cookie_domain .$HOST", "deny_page_host policy.test"}, "h1", 0,
         ".policy.test"},
        {"$HOST falls back to HOSTNAME", {"soap_cookie_domain .$HOST"}, "h1", 0, ".h1"},
        {"default: the deny page host", {"deny_page_host policy.test"}, "h1", 0, "policy.test"},
        {"plain domain", {"soap_cookie_domain example.test", "deny_page_host policy.test"}, nullptr, 0,
         "example.test"},
        {"neither key, no HOSTNAME", {}, nullptr, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hostname)
            setenv("HOSTNAME", c.hostname, 1);
        else
            unsetenv("HOSTNAME");
        configuration *conf = config_configuration_create();
        ASSERT_NE(conf, nullptr);
        for (const std::string &line : c.lines)
            config_configuration_add_line(conf, "%s", line.c_str());
        // The first argument marks the initial load. The call after it passes 0 and no
        // configuration at all, and must succeed even where the initial one failed.
        EXPECT_EQ(soap_config_initialize(1, conf, nullptr, nullptr), c.result);
        // A later load changes nothing.
        EXPECT_EQ(soap_config_initialize(0, nullptr, nullptr, nullptr), 0);
        if (c.domain) {
            EXPECT_STREQ(soap_cookie_domain_get(), c.domain);
        } else {
            EXPECT_EQ(soap_cookie_domain_get(), nullptr);
        }
        // Clears the stored domain, so that each case starts from nothing and the last one really
        // finds null.
        soap_config_terminate(1, nullptr);
        EXPECT_EQ(soap_cookie_domain_get(), nullptr);
        config_configuration_free(conf);
    }
    // The environment is shared by the whole process, so the caller's value, or its absence, is
    // put back.
    if (saved)
        setenv("HOSTNAME", saved_host.c_str(), 1);
    else
        unsetenv("HOSTNAME");
}

}  // namespace
