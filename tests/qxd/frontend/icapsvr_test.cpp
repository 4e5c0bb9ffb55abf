// The ICAP front-end in this process with the decision replaced: which reply each decision gets
// (204, echo, rebuilt request, deny response, CONNECT), what the policy request is made of, how
// back-to-back and unfinished messages are taken, the error replies and the settings.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "category.h"
#include "config.h"
#include "connection.h"
#include "http_method.h"
#include "icap.h"
#include "icapsvr.h"
#include "policy.h"
#include "qxnet.h"
#include "qxtime.h"
#include "request.h"

namespace {

// These tests drive icapsvr_process in this process on hand-made connection records and compare
// its reply bytes. The fixture fixes the shared date string, loads settings and installs
// fake_decide as the decision. A case sets the globals decision, modify and answer, process()
// fills the receive buffer and runs the server once, and fake_decide copies the policy request
// into seen. A test then checks the reply text, seen and the record's counters. Since these
// globals outlive a case, a test that reads seen clears it before each run.
const char *const kDate = "Thu, 17 Dec 2026 12:00:00 UTC";
// 55 bytes with the closing blank line, the number the echoed case expects as null-body=55.
const std::string G = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
// Holds the header block only. Its Content-Length of 5 matches the "hello" chunk that body_req
// puts after it.
const std::string P = "POST http://example.com/up HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n\r\n";
const std::string CONNECT = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";

// Wraps a bodiless HTTP header block in a REQMOD message. null-body is the offset where the header
// block ends, so it equals http.size(), 55 for G. Each line in headers must bring its own CRLF,
// because Encapsulated follows directly.
std::string reqmod(const std::string &headers, const std::string &http, const std::string &path = "qx")
{
    return "REQMOD icap://127.0.0.1/" + path + " ICAP/1.0\r\n" + headers +
           "Encapsulated: req-hdr=0, null-body=" + std::to_string(http.size()) + "\r\n\r\n" + http;
}

// The start of a reply up to the Service line. It leaves the header block open, so the caller must
// add an Encapsulated line and the blank line, for example with NULL_BODY.
std::string h(const std::string &status)
{
    return "ICAP/1.0 " + status + "\r\nDate: " + kDate + "\r\nService: Quorvex Policy Server\r\n";
}

const std::string NULL_BODY = "Encapsulated: null-body=0\r\n\r\n";

// What the decision saw and what it does.
struct Seen {
    // calls starts at 0 and the numbers below at -1, a value the fake would not normally record,
    // so a field still at -1 shows that the decision was not reached.
    int calls = 0;
    std::string url, user, user_agent, data, request_ip, connection_ip, cats;
    int type = -1, https = -1, loop_disabled = -1, auth_redirect = -1, url_max = -1;
    _method_t method = HTTP_NONE;
    dpresponse options = -1;
};
// The fake is a plain function that is handed only the policy request, so its inputs and its
// findings have to live in globals.
Seen seen;
int decision = 1;
bool modify = false;
std::string answer;

// An address with family 0 becomes an empty string, which keeps "not set" apart from a real
// address such as 255.255.255.255. The text from qxnet_ntoa belongs to the caller and is freed
// here; a null result turns into "?".
std::string ip_text(const qx_ipaddr &ip)
{
    if (ip.family == 0)
        return "";
    char *t = qxnet_ntoa(&ip);
    std::string out = t ? t : "?";
    free(t);
    return out;
}

// Stands in for the real decision. It copies what it needs out of the request as strings, with
// null pointers read as empty, then writes answer into the response buffer and returns the preset
// decision.
int fake_decide(policy_request *r)
{
    seen.calls++;
    seen.url = r->request_url ? r->request_url : "";
    seen.user = r->request_username ? r->request_username : "";
    seen.user_agent = r->user_agent ? r->user_agent : "";
    seen.data = r->data ? r->data : "";
    seen.request_ip = ip_text(r->request_ipaddr);
    seen.connection_ip = ip_text(r->connection_ipaddr);
    char cats[256] = "";
    category_btoa(r->log_cats, cats, sizeof(cats));
    seen.cats = cats;
    seen.type = r->type;
    seen.url_max = r->denypage_url_max;
    seen.https = r->request_https;
    seen.loop_disabled = r->policy_loop_disabled;
    seen.auth_redirect = r->authRedirectEnabled;
    seen.method = r->http_method;
    seen.options = r->denypage_response;
    // Written whatever the decision is; snprintf cuts an answer that would not fit and always ends
    // it with a zero. With an empty answer the buffer holds an empty string.
    snprintf(r->response_buffer, (size_t)r->response_buffer_size, "%s", answer.c_str());
    // Tells the server that the response buffer holds a rebuilt request to send on in place of the
    // original.
    if (modify)
        r->modified_headers = 1;
    return decision;
}

class Icapsvr : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The date string is shared state under this lock. Fixing it makes the Date line of
            // each reply equal to the one h() builds.
            std::lock_guard<std::mutex> hold(current_time_str_lock);
            snprintf(current_time_rfc822, sizeof(current_time_rfc822), "%s", kDate);
        }
        settings("");
        icapsvr_set_decide(fake_decide);
        // Googletest makes a new fixture for each test, but these globals stay, so leftovers of
        // the previous test must be wiped here.
        seen = Seen{};
        decision = 1;
        modify = false;
        answer.clear();
    }
    void TearDown() override
    {
        // Takes the fake out again, so it does not stay installed after the test.
        icapsvr_set_decide(nullptr);
        request_conn_free(conn_);
        icapsvr_config_terminate(1, nullptr);
    }
    // Loads settings from configuration text, one per line; empty text gives the defaults. A test
    // may call it again to change settings midway. The configuration object is created and freed
    // here.
    static void settings(const std::string &text)
    {
        configuration *config = config_configuration_create();
        // add_lines is given a writable, zero-ended buffer, so the text is copied into a vector
        // and closed with a 0.
        std::vector<char> lines(text.begin(), text.end());
        lines.push_back(0);
        config_configuration_add_lines(config, lines.data());
        icapsvr_config_initialize(1, config, nullptr, nullptr);
        config_configuration_free(config);
    }
    // The icap listener's record with the bytes received; the peer is 127.0.0.9.
    Connection *record(const std::string &bytes)
    {
        // Frees the record of the previous run, so conn_ is the only owner and pointers into an
        // older record are void after each call.
        request_conn_free(conn_);
        conn_ = request_conn_init(0, request_protocol_find("icap"));
        // The copy does not check the size: bytes must fit rxbuf with one place left for the
        // closing zero. The error test, which has the largest inputs, asserts at most 16383 bytes.
        memcpy(conn_->rxbuf, bytes.data(), bytes.size());
        conn_->rxbuflen = (ssize_t)bytes.size();
        conn_->rxbuf[conn_->rxbuflen] = 0;
        // Starting at -1 makes an expected 0, as for an unfinished message, proof that the server
        // set the field.
        conn_->rxbuftaken = -1;
        conn_->rxbufmore = 0;
        qxnet_aton("127.0.0.9", &conn_->ipaddr);
        return conn_;
    }
    // Runs the server once on a new record and returns a copy of the reply. conn_ stays valid
    // afterwards, so tests can look at rxbuftaken, rxbufmore and tag.
    std::string process(const std::string &bytes)
    {
        conn_ = record(bytes);
        icapsvr_process(conn_);
        return std::string(conn_->txbuf, (size_t)conn_->txbuflen);
    }
    Connection *conn_ = nullptr;
};

// Decision 1 allows; 2 and 4 both deny. An allowed, unchanged request gets 204 if the client sent
// Allow: 204 or Preview: 0, otherwise it is echoed. A rebuilt request or a denial needs a 200 with
// content even when 204 was allowed. A denied CONNECT is answered with another request (req-hdr)
// instead of a response (res-hdr).
TEST_F(Icapsvr, ReplyFollowsDecisionModifiedHeadersAndAllow204)
{
    const std::string rebuilt = "GET http://example.com/ HTTP/1.1\r\nX-New: 1\r\nHost: example.com\r\n\r\n";
    const std::string deny_page = "HTTP/1.1 302 Found\r\nLocation: http://d.test/\r\n\r\n";
    const std::string to_deny_host = "CONNECT d:8443 HTTP/1.1\r\nHost: d:8443\r\n\r\n";
    // The body starts right after the header block, so req-body is P.size(). The chunk "5, hello"
    // and the closing zero chunk follow.
    const std::string body_req = "REQMOD icap://h/qx ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=" +
                                 std::to_string(P.size()) + "\r\n\r\n" + P + "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        const char *what;
        std::string input;
        int decision;
        bool modify;
        std::string answer;
        std::string reply;
    };
    const Case cases[] = {
        {"allowed with Allow 204", reqmod("Allow: 204\r\n", G), 1, false, "", h("204 Not Modified") + NULL_BODY},
        {"allowed with Preview 0", reqmod("Preview: 0\r\n", G), 1, false, "", h("204 Not Modified") + NULL_BODY},
        {"allowed, echoed", reqmod("", G), 1, false, "",
         h("200 OK") + "Encapsulated: req-hdr=0, null-body=55\r\n\r\n" + G},
        {"allowed, body echoed as one chunk", body_req, 1, false, "",
         h("200 OK") + "Encapsulated: req-hdr=0, req-body=" + std::to_string(P.size()) + "\r\n\r\n" + P +
             "5\r\nhello\r\n0\r\n\r\n"},
        {"allowed, rebuilt even with Allow 204", reqmod("Allow: 204\r\n", G), 1, true, rebuilt,
         h("200 OK") + "Encapsulated: req-hdr=0, null-body=" + std::to_string(rebuilt.size()) + "\r\n\r\n" + rebuilt},
        {"allowed, rebuilt keeps the body", body_req, 1, true, P,
         h("200 OK") + "Encapsulated: req-hdr=0, req-body=" + std::to_string(P.size()) + "\r\n\r\n" + P +
             "5\r\nhello\r\n0\r\n\r\n"},
        {"denied", reqmod("Allow: 204\r\n", G), 2, false, deny_page,
         h("200 OK") + "Encapsulated: res-hdr=0, null-body=" + std::to_string(deny_page.size()) + "\r\n\r\n" +
             deny_page},
        {"denied any other way", reqmod("", G), 4, false, deny_page,
         h("200 OK") + "Encapsulated: res-hdr=0, null-body=" + std::to_string(deny_page.size()) + "\r\n\r\n" +
             deny_page},
        {"denied without an answer", reqmod("", G), 2, false, "", h("200 OK") + "Encapsulated: res-hdr=0, null-body=0\r\n\r\n"},
        {"denied CONNECT", reqmod("", CONNECT), 2, false, to_deny_host,
         h("200 OK") + "Encapsulated: req-hdr=0, null-body=" + std::to_string(to_deny_host.size()) + "\r\n\r\n" +
             to_deny_host},
        {"URL only, denied", reqmod("X-URL-Only: 1\r\n", "http://example.com/"), 2, false, "http://d.test/?x",
         h("200 OK") + "Encapsulated: res-hdr=0, null-body=16\r\n\r\nhttp://d.test/?x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        decision = c.decision;
        modify = c.modify;
        answer = c.answer;
        EXPECT_EQ(process(c.input), c.reply);
        // The whole input, chunked body included, must be used up, with nothing left to process.
        EXPECT_EQ(conn_->rxbuftaken, (ssize_t)c.input.size());
        EXPECT_EQ(conn_->rxbufmore, 0);
    }
}

// Category lists are sorted and empty items skipped: "7,,5" gives "5,7". Reading stops at other
// text, so "5;7" gives "5" and "x5" gives none. A missing user becomes "-". The ICAP User-Agent
// counts only with X-URL-Only; in the normal case it is left out.
TEST_F(Icapsvr, PolicyRequestIsMadeFromTheIcapHeaders)
{
    // A proxy that names no client gives the address no text can name.
    const std::string kNoClient = "255.255.255.255";
    struct Case {
        const char *what;
        std::string input;
        std::string url, user, user_agent, data, request_ip, cats;
        int type, https, loop_disabled;
        _method_t method;
        dpresponse options;
    };
    const Case cases[] = {
        {"normal", reqmod("X-Client-IP: 10.0.0.1\r\nUser-Agent: icap/1\r\nX-Category: 7,,5\r\n", G),
         "http://example.com/", "-", "", "", "10.0.0.1", "5,7", 0, 0, 0, HTTP_GET, 52},
        {"CONNECT", reqmod("X-SSL: 1\r\n", CONNECT), "https://example.com:443", "-", "", "", kNoClient, "", 0, 1, 0, HTTP_CONNECT,
         52},
        {"categories stop at other text", reqmod("X-Category: 5;7\r\n", G), "http://example.com/", "-", "", "", kNoClient, "5",
         0, 0, 0, HTTP_GET, 52},
        {"categories not read", reqmod("X-Category: x5\r\nX-Authenticated-User: bob\r\n", G), "http://example.com/",
         "bob", "", "", kNoClient, "", 0, 0, 0, HTTP_GET, 52},
        {"URL only", reqmod("X-URL-Only: 1\r\nX-Event-Type: bogus\r\nUser-Agent: UA\r\nX-Event-Data: d\r\n",
                            "http://example.com/"),
         "http://example.com/", "-", "UA", "d", kNoClient, "", 0, 0, 1, HTTP_OTHER, 9},
        {"URL only, event type", reqmod("X-URL-Only: 1\r\nX-Event-Type: bandwidth\r\nX-SSL: 1\r\n", "https://e.test/"),
         "https://e.test/", "-", "", "", kNoClient, "", 1, 1, 1, HTTP_OTHER, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset, a run that never reached the decision would be judged by the values
        // of the case before.
        seen = Seen{};
        process(c.input);
        ASSERT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.url, c.url);
        EXPECT_EQ(seen.user, c.user);
        EXPECT_EQ(seen.user_agent, c.user_agent);
        EXPECT_EQ(seen.data, c.data);
        EXPECT_EQ(seen.request_ip, c.request_ip);
        EXPECT_EQ(seen.connection_ip, "127.0.0.9");
        EXPECT_EQ(seen.cats, c.cats);
        EXPECT_EQ(seen.https, c.https);
        EXPECT_EQ(seen.loop_disabled, c.loop_disabled);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.options, c.options);
        // The browser fetches the deny page through the proxy: its URL stays within squid's limit.
        EXPECT_EQ(seen.url_max, 8191);
    }
}

// One call answers one message. rxbuftaken is the length of that message, and rxbufmore is 1 only
// if the rest can be handled at once: a whole message or a bad line, but not the first 10 bytes of
// one. A lone piece takes 0 bytes and gets no reply. A bad first line takes everything behind it
// too, here 7 + one.size() bytes.
TEST_F(Icapsvr, BackToBackMessagesAreTakenOneByOne)
{
    const std::string options = "OPTIONS icap://127.0.0.1/qx ICAP/1.0\r\n\r\n";
    const std::string one = reqmod("Allow: 204\r\n", G);
    struct Case {
        const char *what;
        std::string input;
        ssize_t taken;
        int more;
        std::string status;
    };
    const Case cases[] = {
        {"two whole", one + options, (ssize_t)one.size(), 1, "204 Not Modified"},
        {"whole and a piece", one + options.substr(0, 10), (ssize_t)one.size(), 0, "204 Not Modified"},
        {"whole and a bad one", one + "bogus\r\n", (ssize_t)one.size(), 1, "204 Not Modified"},
        {"a piece", one.substr(0, one.size() - 1), 0, 0, ""},
        {"a bad one takes everything", "bogus\r\n" + one, (ssize_t)(7 + one.size()), 0, "501 Not implemented"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string reply = process(c.input);
        EXPECT_EQ(conn_->rxbuftaken, c.taken);
        EXPECT_EQ(conn_->rxbufmore, c.more);
        // For an empty reply find returns npos, and substr then gives an empty string, which
        // matches the empty status.
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status.empty() ? "" : "ICAP/1.0 " + c.status);
    }
}

// Errors with known message bounds leave the connection usable. If the end of the message cannot
// be found, the reply is 400 and tag becomes non-null, which marks the connection as shut for
// reading.
TEST_F(Icapsvr, ErrorsAnswerWithTheirStatusAndLostFramingShutsReading)
{
    struct Case {
        const char *what;
        std::string input;
        std::string status;
        bool shut;
    };
    const std::string respmod = "RESPMOD icap://h/qx ICAP/1.0\r\nEncapsulated: res-hdr=0, null-body=19\r\n\r\n"
                                "HTTP/1.1 200 OK\r\n\r\n";
    std::string full = "OPTIONS icap://h/qx ICAP/1.0\r\nX-Pad: ";
    // Pads the header to exactly 16383 bytes without ending the line, so the message is still
    // unfinished when the buffer is full.
    full.append(16383 - full.size(), 'a');
    const Case cases[] = {
        {"respmod", respmod, "501 Not implemented", false},
        {"no Encapsulated", "REQMOD icap://h/qx ICAP/1.0\r\n\r\n", "500 Server error", false},
        {"other version", "OPTIONS icap://h/qx ICAP/1.1\r\n\r\n", "505 Unsupported version", false},
        {"framing lost", "REQMOD icap://h/qx ICAP/1.0\r\nEncapsulated: req-hdr=40, null-body=10\r\n\r\n",
         "400 Bad request", true},
        {"buffer full", full, "400 Bad request", true},
        {"reply too large", reqmod("", "GET / HTTP/1.1\r\nX: " + std::string(16290 - 23, 'a') + "\r\n\r\n"),
         "500 Server error", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.input.size(), 16383u);
        std::string reply = process(c.input);
        // Compared inside EXPECT_TRUE so that a failure prints 200 bytes of the reply instead of
        // up to 16 kilobytes.
        EXPECT_TRUE(reply == h(c.status) + NULL_BODY) << reply.substr(0, 200);
        EXPECT_EQ(conn_->rxbuftaken, (ssize_t)c.input.size());
        EXPECT_EQ(conn_->tag != nullptr, c.shut);
        if (c.shut) {
            // Whatever still arrives is taken without a word.
            conn_->txbuflen = 0;
            EXPECT_EQ(icapsvr_process(conn_), 2);
            EXPECT_EQ(conn_->txbuflen, 0);
        }
    }
}

// Max-Connections is 1 by default, follows request_categorization_threads if that is set, and
// icap_max_connections overrides both. The dump shows the resulting number, and the service name
// only when one is set.
TEST_F(Icapsvr, OptionsAndPathsFollowTheSettings)
{
    const std::string options = "OPTIONS icap://127.0.0.1/qx ICAP/1.0\r\n\r\n";
    const std::string caps = "Methods: REQMOD\r\nAllow: 204\r\nPreview: 0\r\nTransfer-Preview: *\r\n";
    struct Case {
        const char *what;
        std::string conf;
        std::string dump;
        std::string max;
    };
    const Case cases[] = {
        {"defaults", "", "icap_max_connections 1\n", "1"},
        {"from the worker count", "request_categorization_threads 4\n", "icap_max_connections 4\n", "4"},
        {"own value first", "request_categorization_threads 4\nicap_max_connections 9\nicap_service_name qx\n",
         "icap_max_connections 9\nicap_service_name qx\n", "9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        settings(c.conf);
        char *dump = icapsvr_config_dump(nullptr, nullptr);
        EXPECT_STREQ(dump, c.dump.c_str());
        // The dump text belongs to the caller.
        free(dump);
        EXPECT_EQ(process(options), h("200 OK") + caps + "Max-Connections: " + c.max + "\r\n" + NULL_BODY);
    }

    // With a service name set, the first path part must match it exactly, including case; later
    // parts are free. A later part equal to "noauth" switches the auth redirect off, with or
    // without a trailing slash, while "noauthx" does not.
    settings("icap_service_name qx\nicap_no_auth_redirect noauth\n");
    struct Path {
        std::string path;
        std::string status;
        int auth_redirect;  // -1: not decided
    };
    const Path paths[] = {
        {"qx", "204 Not Modified", 1},       {"other", "404 Service not found", -1},
        {"qx/x", "204 Not Modified", 1},     {"", "404 Service not found", -1},
        {"Qx", "404 Service not found", -1}, {"qx/a/noauth", "204 Not Modified", 0},
        {"qx/noauth/", "204 Not Modified", 0}, {"qx/noauthx", "204 Not Modified", 1},
    };
    for (const Path &p : paths) {
        SCOPED_TRACE(p.path);
        // A 404 must not reach the decision, so auth_redirect has to keep the -1 set here.
        seen = Seen{};
        std::string reply = process(reqmod("Allow: 204\r\n", G, p.path));
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "ICAP/1.0 " + p.status);
        EXPECT_EQ(seen.auth_redirect, p.auth_redirect);
    }
    // Without a path there is nothing to check.
    std::string reply = process("OPTIONS icap://127.0.0.1 ICAP/1.0\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "ICAP/1.0 200 OK");
}

}  // namespace
