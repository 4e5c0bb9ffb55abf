// ICAP proxies against the real qxd: group g1 with policy p1 (denying categories 5 and 7) from
// the fake administration server, deny page 1 answered as a 302 to deny_page_http. OPTIONS,
// REQMOD decisions (204, echo, deny, CONNECT, URL only, login redirect), errors, messages in
// pieces and back to back, broken framing, and c-icap-client as a real peer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_daemon.h"
#include "module_dump.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "sockets.h"
#include "squid_peer.h"

namespace {

using qxtest::kEventWait;

const std::string G = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
// The head is 125 bytes up to and including its empty line, which is where the req-body=125
// entries below place the body. Its Content-Length is the size of M.
const std::string P =
    "POST http://example.com/up HTTP/1.1\r\nHost: example.com\r\nContent-Type: multipart/form-data; "
    "boundary=b\r\nContent-Length: 63\r\n\r\n";
// 63 bytes, 3f in hex. M has an empty line of its own after its header line, so a reader that took
// the next empty line for the end of the message would cut the body short.
const std::string M = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--b--\r\n";
const std::string I1 = "OPTIONS icap://127.0.0.1/qx ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
// The second CR LF is the empty line that ends the ICAP head, so no header line can be appended
// after this.
const std::string NULL_BODY = "Encapsulated: null-body=0\r\n\r\n";
const std::string EXAMPLE_HEX = "http%3a%2f%2fexample%2ecom%2f";

// Stops before the Encapsulated line, which each caller appends. IcapPeer::reply() puts the same
// mask in place of the real date, so whole replies can be compared as strings.
std::string H(const std::string &status)
{
    return "ICAP/1.0 " + status + "\r\nDate: <masked>\r\nService: Quorvex Policy Server\r\n";
}

// x goes between the fixed headers and the Encapsulated line, so it must be empty or consist of
// whole lines that each end in CR LF.
std::string R(const std::string &x, const std::string &path = "qx")
{
    return "REQMOD icap://127.0.0.1/" + path + " ICAP/1.0\r\nHost: 127.0.0.1\r\nX-Client-IP: 10.0.0.1\r\n" + x +
           "Encapsulated: req-hdr=0, null-body=55\r\n\r\n" + G;
}

// The tests compare this URL as text, so the order of the parameters counts too. The defaults fit
// a request from R that names no user: %2d is an escaped "-", and the address is the X-Client-IP
// that R sends.
std::string D(const std::string &cat, const std::string &user = "%2d", const std::string &ip = "10.0.0.1",
              const std::string &url = EXAMPLE_HEX)
{
    return "http://deny.test/block?dpid=1&dpruleid=1&cat=" + cat +
           "&ttl=0&groupname=g1&policyname=p1&username=" + user + "&userip=" + ip +
           "&connectionip=127.0.0.1&qxphostname=qxtest&protocol=icap&dplanguage=-&url=" + url;
}

// The reply to a denied request: the fixture's deny packet, a redirect to the deny page.
std::string deny_reply(const std::string &url)
{
    const std::string page = "HTTP/1.1 302 Found\r\nLocation: " + url + "\r\nContent-Length: 0\r\n\r\n";
    return H("200 OK") + "Encapsulated: res-hdr=0, null-body=" + std::to_string(page.size()) + "\r\n\r\n" + page;
}

std::string options_reply(int max)
{
    return H("200 OK") + "Methods: REQMOD\r\nAllow: 204\r\nPreview: 0\r\nTransfer-Preview: *\r\nMax-Connections: " +
           std::to_string(max) + "\r\n" + NULL_BODY;
}

// M as B1 sends it: chunks of 0x20 and 0x1f bytes, then the last chunk.
std::string b1(const std::string &headers = "", const std::string &chunks = "")
{
    // A non-empty chunks replaces the whole chunked body, so it must bring its own last chunk. The
    // default cut after 32 bytes falls inside the word form-data in M's header line, so the body
    // comes out right only when the pieces are joined without their size lines.
    return "REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nHost: 127.0.0.1\r\nX-Client-IP: 10.0.0.1\r\n" + headers +
           "Encapsulated: req-hdr=0, req-body=125\r\n\r\n" + P +
           (chunks.empty() ? "20\r\n" + M.substr(0, 32) + "\r\n1f\r\n" + M.substr(32) + "\r\n0\r\n\r\n" : chunks);
}

// The body comes back as a single chunk however it was cut on the way in: 3f is 63, the 32 + 31
// bytes that b1 sends.
const std::string B1_REPLY =
    H("200 OK") + "Encapsulated: req-hdr=0, req-body=125\r\n\r\n" + P + "3f\r\n" + M + "\r\n0\r\n\r\n";

// A connection to the icap listener that reads replies framed by their head, the last
// "Encapsulated" entry and the chunk sizes alone.
class IcapPeer {
public:
    explicit IcapPeer(int port) : fd_(qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port)) {}
    ~IcapPeer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &bytes) { return qxtest::send_text(fd_, bytes); }
    // One reply with its Date value masked; "<...>" when none came.
    std::string reply(int wait_ms = kEventWait * 1000)
    {
        // framed() is tried before any read, so a reply that arrived together with an earlier one
        // is returned without waiting. wait_ms applies to each read and not to the whole reply.
        size_t end = 0;
        while (!(end = framed())) {
            // A timeout, a closed stream and a read error all end here. The returned text shows
            // the bytes that did arrive, so a failed comparison tells how far the reply got.
            if (!fill(wait_ms))
                return "<no reply: " + pending_ + ">";
        }
        // Bytes behind the first reply stay in pending_ for the next call. The date is masked only
        // after the cut, because framed() measures the bytes as they were received.
        std::string one = pending_.substr(0, end);
        pending_.erase(0, end);
        return std::regex_replace(one, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: <masked>\r\n");
    }
    std::string exchange(const std::string &bytes) { return send(bytes) ? reply() : "<send failed>"; }
    // True when no byte arrives within wait_ms and nothing is left over.
    bool quiet(int wait_ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        // Only a plain timeout makes poll return 0. A close by the daemon makes the socket
        // readable as well, so true also means that the connection is still open.
        return pending_.empty() && poll(&p, 1, wait_ms) == 0;
    }
    bool ends(int wait_ms) { return pending_.empty() && qxtest::stream_ends(fd_, wait_ms); }
    int fd() const { return fd_; }

private:
    bool fill(int wait_ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        pending_.append(buf, (size_t)n);
        return true;
    }
    // Length of the first whole reply in pending_, or 0.
    size_t framed() const
    {
        // The search starts from the beginning of pending_ after every read, so no parsing state
        // has to be kept between calls and a reply may arrive in pieces of any size.
        size_t head = pending_.find("\r\n\r\n");
        if (head == std::string::npos)
            return 0;
        size_t enc = pending_.find("\r\nEncapsulated: ");
        // An Encapsulated line found behind the first empty line belongs to a part or to a later
        // reply and does not count. A head without one is a whole reply, and the 4 takes in its
        // empty line.
        if (enc == std::string::npos || enc > head)
            return head + 4;
        size_t line_end = pending_.find("\r\n", enc + 2);
        std::string line = pending_.substr(enc + 16, line_end - enc - 16);
        // For "req-hdr=0, req-body=125" the last "=" is at index 19 and the ", " before it at 9,
        // so the name is the 8 characters from index 11, "req-body", and the chunks start 125
        // bytes after the head. With a single entry there is no comma and the name starts at 0.
        size_t eq = line.rfind('=');
        size_t comma = line.rfind(", ", eq);
        std::string name = line.substr(comma == std::string::npos ? 0 : comma + 2, eq - (comma == std::string::npos ? 0 : comma + 2));
        size_t pos = head + 4 + std::stoul(line.substr(eq + 1));
        if (name == "null-body")
            return pending_.size() >= pos ? pos : 0;
        for (;;) {
            size_t crlf = pending_.find("\r\n", pos);
            if (crlf == std::string::npos)
                return 0;
            size_t size = std::stoul(pending_.substr(pos, crlf - pos), nullptr, 16);
            // Steps over the size line, the data and the CR LF behind the data: for "3f" and M
            // that is 4 + 63 + 2 = 69 bytes. For the last chunk the same sum with size 0 takes in
            // the closing empty line, so a reply with trailer lines would not be framed correctly.
            pos = crlf + 2 + size + 2;
            if (pending_.size() < pos)
                return 0;
            if (size == 0)
                return pos;
        }
    }
    int fd_;
    // Received bytes that reply() has not returned yet. They begin at a reply boundary, since
    // reply() removes exactly one framed reply at a time.
    std::string pending_;
};

// One daemon per suite with the icap listener.
class IcapSuite : public qxtest::GatewayDaemonSuite {
protected:
    static void start_suite(qxtest::GatewayDaemonOptions options)
    {
        // Replaces any listeners the caller has set; the other options pass through as the suite
        // filled them in.
        options.listeners = {{"icap"}};
        GatewayDaemonSuite::start_suite(options);
    }
    static int icap_port() { return daemon_->port("icap"); }
    // One message on a fresh connection, its one reply.
    static std::string ask(const std::string &message)
    {
        // The connection closes on return, so bytes left over from one message cannot reach the
        // next. Tests about what follows a reply on the same stream use an IcapPeer of their own.
        IcapPeer peer(icap_port());
        return peer.exchange(message);
    }
};

// ---- p1 denies categories 5 and 7; the service name is "qx" ----

class IcapAllow : public IcapSuite {
protected:
    // googletest runs this once before the first test of the suite. The tests share the daemon, so
    // each of them has to leave it serving.
    static void SetUpTestSuite()
    {
        qxtest::GatewayDaemonOptions options;
        options.extra_conf = "icap_service_name qx\n";
        start_suite(options);
    }
    static void TearDownTestSuite() { stop_suite(); }
};

// The suite configures the service name but not the connection limit. The 4 comes from elsewhere,
// and the OPTIONS reply and the dump have to agree on it.
TEST_F(IcapAllow, OptionsAnnounceTheServiceAndTheDumpItsSettings)
{
    EXPECT_EQ(ask(I1), options_reply(4));
    EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(daemon_->root.dump_file()), "icapsvr"),
              "icap_max_connections 4\nicap_service_name qx\n");
}

// A denied request gets the redirect in any case. An allowed one gets a 204 only if the proxy sent
// Allow: 204 or Preview: 0; without either, the daemon has to send the request back whole in a
// 200.
TEST_F(IcapAllow, RequestsAreDecidedAndAnswered)
{
    struct Case {
        const char *what;
        std::string message;
        std::string reply;
    };
    // "7,,5" must come out as cat=5,7, while "x5" counts as no category, so that request is
    // allowed. A user name with a control byte is dropped but the denial stands, with "-" as the
    // user. The 9000-byte name makes the redirect fall back to the short URL with only dpid,
    // dpruleid, cat and dplanguage.
    const Case cases[] = {
        {"proxy category denied", R("X-Category: 5\r\n"), deny_reply(D("5"))},
        {"categories sorted, empty element skipped", R("X-Category: 7,,5\r\n"), deny_reply(D("5,7"))},
        {"category list not read", R("X-Category: x5\r\n"), H("200 OK") + "Encapsulated: req-hdr=0, null-body=55\r\n\r\n" + G},
        {"Allow 204", R("Allow: 204\r\n"), H("204 Not Modified") + NULL_BODY},
        {"Preview 0", R("Preview: 0\r\n"), H("204 Not Modified") + NULL_BODY},
        {"echoed", R(""), H("200 OK") + "Encapsulated: req-hdr=0, null-body=55\r\n\r\n" + G},
        {"authenticated user last", R("X-Category: 5\r\nX-Client-Username: alice\r\nX-Authenticated-User: bob\r\n"),
         deny_reply(D("5", "bob"))},
        {"client user last", R("X-Category: 5\r\nX-Authenticated-User: bob\r\nX-Client-Username: alice\r\n"),
         deny_reply(D("5", "alice"))},
        {"user with a control byte", R(std::string("X-Category: 5\r\nX-Client-Username: a\x01") + "b\r\n"),
         deny_reply(D("5"))},
        {"path below the service", R("Allow: 204\r\n", "qx/x"), H("204 Not Modified") + NULL_BODY},
        // The browser fetches the deny page through the proxy, which takes no URL of 8192 bytes.
        {"a user name too long for the proxy's URL limit",
         R("X-Category: 5\r\nX-Client-Username: " + std::string(9000, 'u') + "\r\n"),
         deny_reply("http://deny.test/block?dpid=1&dpruleid=1&cat=5&dplanguage=-")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.message), c.reply) << daemon_->root.collect();
    }
    // The deny packet's length as the proxy sees it.
    EXPECT_NE(ask(R("X-Category: 5\r\n")).find("Encapsulated: res-hdr=0, null-body=264\r\n"), std::string::npos);
}

TEST_F(IcapAllow, ErrorRepliesKeepTheConnectionServing)
{
    struct Case {
        const char *what;
        std::string message;
        std::string status;
    };
    // The end of each of these messages can still be found, so the daemon can refuse it and go on
    // reading behind it. In the RESPMOD row that includes the 19 encapsulated bytes.
    const Case cases[] = {
        {"lower-case method", "reqmod icap://x/ ICAP/1.0\r\n\r\n", "501 Not implemented"},
        {"RESPMOD", "RESPMOD icap://127.0.0.1/qx ICAP/1.0\r\nEncapsulated: res-hdr=0, null-body=19\r\n\r\n"
                    "HTTP/1.1 200 OK\r\n\r\n",
         "501 Not implemented"},
        {"version", "OPTIONS icap://127.0.0.1/qx ICAP/1.1\r\n\r\n", "505 Unsupported version"},
        {"http URL", "OPTIONS http://x/ ICAP/1.0\r\n\r\n", "400 Bad request"},
        {"no version", "OPTIONS icap://127.0.0.1/qx\r\n\r\n", "400 Bad request"},
        {"no Encapsulated", "REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n", "500 Server error"},
        {"other service", "OPTIONS icap://127.0.0.1/other ICAP/1.0\r\n\r\n", "404 Service not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IcapPeer peer(icap_port());
        ASSERT_TRUE(peer.ok());
        EXPECT_EQ(peer.exchange(c.message), H(c.status) + NULL_BODY);
        // The second exchange uses the same connection. If the refused message had not been
        // consumed whole, its remaining bytes would be read as the start of this request.
        EXPECT_EQ(peer.exchange(I1), options_reply(4));
    }
    // A URL without any path names no service and is answered all the same, unlike the path
    // "other" above.
    EXPECT_EQ(ask("OPTIONS icap://127.0.0.1 ICAP/1.0\r\n\r\n"), options_reply(4));
}

TEST_F(IcapAllow, MessageInTwoWritesGetsOneReply)
{
    const std::string message = R("X-Category: 5\r\n");
    // The first cut falls inside the ICAP head, after "nul" of null-body. The second leaves the
    // last 10 bytes, "le.com" and two CR LF, so the ICAP head is complete but the encapsulated
    // request is not.
    for (size_t cut : {message.find("null-body") + 3, message.size() - 10}) {
        SCOPED_TRACE(cut);
        IcapPeer peer(icap_port());
        ASSERT_TRUE(peer.send(message.substr(0, cut)));
        // The first piece is received and read on its own before the rest is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(peer.send(message.substr(cut)));
        EXPECT_EQ(peer.reply(), deny_reply(D("5")));
        // An answer to each piece would show up here as a second reply.
        EXPECT_TRUE(peer.quiet(300));
    }
}

TEST_F(IcapAllow, BodiesAreFramedByTheirChunks)
{
    // 300 bytes of i * 13 modulo 256. As 13 is odd, the first 256 bytes take every value once, and
    // the values overwritten below at 20 to 23 and 40 come again 256 bytes later.
    std::string binary;
    for (int i = 0; i < 300; i++)
        binary.push_back(static_cast<char>(i * 13));
    // An empty line and a NUL inside the data: code that searched the body for its end, or handled
    // it as a C string, would cut it here.
    binary.replace(20, 4, "\r\n\r\n");
    binary[40] = 0;
    struct Case {
        const char *what;
        std::string message;
        std::string reply;
    };
    // The binary body goes in as a0 and 8c, 160 + 140 bytes, the second with a chunk extension,
    // and comes back as one chunk of 12c, 300 bytes. P still says Content-Length: 63 in that row,
    // so the result shows that the chunk sizes decide and the head is passed on unchanged.
    const Case cases[] = {
        {"multipart sent whole", b1(), B1_REPLY},
        {"Allow 204", b1("Allow: 204\r\n"), H("204 Not Modified") + NULL_BODY},
        {"Preview 0, last chunk only", b1("Preview: 0\r\n", "0\r\n\r\n"), H("204 Not Modified") + NULL_BODY},
        {"Preview 63 with ieof", b1("Preview: 63\r\n", "3f\r\n" + M + "\r\n0; ieof\r\n\r\n"),
         H("204 Not Modified") + NULL_BODY},
        {"binary body", b1("", "a0\r\n" + binary.substr(0, 160) + "\r\n8c; x=y\r\n" + binary.substr(160) + "\r\n0\r\n\r\n"),
         H("200 OK") + "Encapsulated: req-hdr=0, req-body=125\r\n\r\n" + P + "12c\r\n" + binary + "\r\n0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IcapPeer peer(icap_port());
        EXPECT_EQ(peer.exchange(c.message), c.reply);
        // Proves that the body was consumed up to its last chunk, also where the 204 reply says
        // nothing about it.
        EXPECT_EQ(peer.exchange(I1), options_reply(4));
        EXPECT_TRUE(peer.quiet(300));
    }
}

TEST_F(IcapAllow, MessagesBackToBackAreAnsweredInOrder)
{
    // Messages with and without a body alternate with different kinds of reply, so an answer out
    // of order or a wrong message end shows up as a mismatch.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {I1, options_reply(4)},
        {R("Allow: 204\r\n"), H("204 Not Modified") + NULL_BODY},
        {R("X-Category: 5\r\n"), deny_reply(D("5"))},
        {b1(), B1_REPLY},
        {R(""), H("200 OK") + "Encapsulated: req-hdr=0, null-body=55\r\n\r\n" + G},
    };
    IcapPeer peer(icap_port());
    for (const auto &[message, reply] : steps)
        EXPECT_EQ(peer.exchange(message), reply);
    // The same messages now go out in one write. The daemon has to find each boundary within the
    // bytes it already holds and must not wait for new input while a whole message is pending.
    std::string all;
    for (const auto &step : steps)
        all += step.first;
    ASSERT_TRUE(peer.send(all));
    for (const auto &[message, reply] : steps)
        EXPECT_EQ(peer.reply(), reply);
    EXPECT_TRUE(peer.quiet(300));
}

TEST_F(IcapAllow, LostFramingIsRefusedAndTheStreamEnded)
{
    const std::string head = "REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nHost: 127.0.0.1\r\n";
    // Padded to 16383 bytes inside a header line, so the empty line that ends the head never
    // comes. The daemon must refuse this instead of waiting for more.
    std::string unfinished = head + "X-Pad: ";
    unfinished.append(16383 - unfinished.size(), 'a');
    // The first three rows have a complete head but no usable end: a part that would end at 10
    // before it starts at 40, an offset too large for a 32-bit int, and a chunk size that is not
    // hex.
    const std::string cases[] = {
        head + "Encapsulated: req-hdr=40, null-body=10\r\n\r\n" + G,
        head + "Encapsulated: req-hdr=0, null-body=99999999999\r\n\r\n" + G,
        head + "Encapsulated: req-hdr=0, req-body=55\r\n\r\n" + G + "zz\r\nab\r\n0\r\n\r\n",
        unfinished,
    };
    for (const std::string &message : cases) {
        SCOPED_TRACE(message.substr(0, 120));
        IcapPeer peer(icap_port());
        EXPECT_EQ(peer.exchange(message), H("400 Bad request") + NULL_BODY);
        // Without a known end there is no place to look for the next request, so the connection
        // has to end after the 400, in contrast to the errors above that keep it.
        EXPECT_TRUE(peer.ends(1000));
    }
    // Only the broken connections are given up; the daemon goes on accepting new ones.
    EXPECT_EQ(ask(I1), options_reply(4));
}

TEST_F(IcapAllow, ReplyTooLargeForTheBufferIsAServerError)
{
    std::string get = "GET http://example.com/ HTTP/1.1\r\nX-Long: ";
    // The filler leaves room for the 4 closing bytes, so the request is exactly 16290 bytes, the
    // number written into null-body below.
    get.append(16290 - get.size() - 4, 'a');
    get += "\r\n\r\n";
    ASSERT_EQ(get.size(), 16290u);
    const std::string message =
        "REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=16290\r\n\r\n" + get;
    ASSERT_EQ(message.size(), 16371u);
    IcapPeer peer(icap_port());
    // The message itself is accepted with its 81-byte ICAP head. An echo would need the same 16290
    // bytes behind a longer head, as the status and Service lines alone outweigh the request line
    // and a Date line is added. The failure concerns only the reply, so the connection stays
    // usable.
    EXPECT_EQ(peer.exchange(message), H("500 Server error") + NULL_BODY);
    EXPECT_EQ(peer.exchange(I1), options_reply(4));
}

// ---- the category cache holds category 5 (denied by p1) for blocked.test ----

class IcapCachedCategory : public IcapSuite {
protected:
    static void SetUpTestSuite()
    {
        qxtest::GatewayDaemonOptions options;
        options.extra_conf = "icap_service_name qx\n";
        // With http in the name-service protocol list the category comes from the cache file:
        // its header, then "<key> <categories> <expiry>".
        options.files = {{"var/lib/lists/protocolbvnlist.dat", "http S C 0\n"},
                         {"var/lib/qxd/memcache.dat", std::string("\xff\xff\xff\xff", 4) + "2.0.2\nhttp://blocked.test 5 " +
                                                          std::to_string(time(nullptr) + 86400) + "\n"}};
        start_suite(options);
    }
    static void TearDownTestSuite() { stop_suite(); }
    // A REQMOD of "GET <url>" that allows a 204.
    static std::string reqmod(const std::string &url)
    {
        // The URL is put in as spelled, while the Host line names blocked.test for any URL. The
        // open.test request below therefore also shows that the category follows the URL and not
        // the Host line.
        const std::string get = "GET " + url + " HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
        return "REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nHost: 127.0.0.1\r\nX-Client-IP: 10.0.0.1\r\nAllow: 204\r\n"
               "Encapsulated: req-hdr=0, null-body=" + std::to_string(get.size()) + "\r\n\r\n" + get;
    }
};

// Schemes are case-insensitive: every spelling finds the cached category and is denied. The
// ttl is the cache entry's remaining life, so it and the length it gives are masked.
TEST_F(IcapCachedCategory, SchemeInAnyCaseFindsTheCachedCategory)
{
    // Applied to both sides of the comparison. The expected text has ttl=0; a real value such as
    // 86399 is 4 digits longer and raises the null-body number by 4, so both places have to be
    // masked.
    auto masked = [](const std::string &reply) {
        return std::regex_replace(std::regex_replace(reply, std::regex("&ttl=[0-9]+&"), "&ttl=T&"),
                                  std::regex("null-body=[0-9]+"), "null-body=N");
    };
    for (const char *url : {"http://blocked.test/", "HTTP://blocked.test/", "Http://Blocked.Test/"}) {
        SCOPED_TRACE(url);
        // The url parameter is expected from the spelling that was sent, so only the lookup may
        // ignore case.
        EXPECT_EQ(masked(ask(reqmod(url))),
                  masked(deny_reply(D("5", "%2d", "10.0.0.1", qxtest::policy_fixture_url_hex(url)))))
            << daemon_->root.collect();
    }
    // A host that is not in the cache file is allowed, so the denials above come from the cached
    // entry and not from the upper-case scheme.
    EXPECT_EQ(ask(reqmod("HTTP://open.test/")), H("204 Not Modified") + NULL_BODY);
}


// c-icap-client of the c-icap package: OPTIONS, then REQMOD with Allow 204, on one connection.
class CIcapClient {
public:
    static bool installed() { return qxtest::file_exists("/usr/bin/c-icap-client"); }
    // Returns the client's exit code, or -1 if it did not start, did not end in time or was killed
    // by a signal. extra is appended to the fixed arguments, so a further -x adds a header next to
    // X-Client-IP.
    int run(int port, const std::vector<std::string> &extra)
    {
        qxtest::ProcessOptions options;
        options.program = "/usr/bin/c-icap-client";
        options.args = {"-i", "127.0.0.1", "-p", std::to_string(port), "-s", "qx", "-x", "X-Client-IP: 10.0.0.1", "-v"};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.stdout_path = dir_.file("out");
        options.stderr_path = dir_.file("err");
        int status = -1;
        if (!process_.start(options) || !process_.wait_exit(kEventWait, &status))
            return -1;
        output = qxtest::read_file(dir_.file("out")) + qxtest::read_file(dir_.file("err"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Standard output followed by standard error. It stays empty if run() gave up before the
    // client ended.
    std::string output;

private:
    qxtest::TempDir dir_;
    qxtest::Process process_;
};

TEST_F(IcapAllow, CIcapClientIsAnswered)
{
    if (!CIcapClient::installed())
        GTEST_SKIP() << "c-icap-client is not installed";
    {
        CIcapClient client;
        ASSERT_EQ(client.run(icap_port(), {"-req", "http://example.com/"}), 0) << client.output;
        EXPECT_NE(client.output.find("No modification needed (Allow 204 response)"), std::string::npos) << client.output;
        EXPECT_NE(client.output.find("ICAP/1.0 204 Not Modified"), std::string::npos) << client.output;
    }
    {
        CIcapClient client;
        ASSERT_EQ(client.run(icap_port(), {"-req", "http://example.com/", "-x", "X-Category: 7"}), 0) << client.output;
        EXPECT_NE(client.output.find("ICAP/1.0 200 OK"), std::string::npos) << client.output;
        EXPECT_NE(client.output.find("HTTP/1.1 302 Found"), std::string::npos) << client.output;
        EXPECT_NE(client.output.find("Location: " + D("7")), std::string::npos) << client.output;
    }
    {
        qxtest::TempDir dir;
        qxtest::write_file(dir.file("m"), M);
        CIcapClient client;
        ASSERT_EQ(client.run(icap_port(), {"-req", "http://example.com/up", "-method", "POST", "-f", dir.file("m"),
                                             "-nopreview"}),
                  0)
            << client.output;
        // No further ICAP status line may follow the first 2xx one, so the POST with its body gets
        // a single final answer.
        size_t first = client.output.find("ICAP/1.0 2");
        EXPECT_NE(first, std::string::npos) << client.output;
        EXPECT_EQ(client.output.find("ICAP/1.0 ", first + 1), std::string::npos) << client.output;
    }
}

// curl through a proxy; the body, or what went wrong. data: a POST of these bytes.
std::string curl(int proxy_port, const std::string &url, const std::string &data = "", bool with_data = false)
{
    qxtest::TempDir dir;
    qxtest::ProcessOptions options;
    options.program = "curl";
    options.args = {"-s", "--max-time", std::to_string(kEventWait), "-x", "http://127.0.0.1:" + std::to_string(proxy_port),
                    "-D", dir.file("head")};
    // A flag of its own lets a POST with an empty body differ from a GET. --data-binary is needed
    // because curl's plain --data drops line breaks when it reads from a file, and M depends on
    // its CR LF pairs.
    if (with_data) {
        qxtest::write_file(dir.file("data"), data);
        options.args.insert(options.args.end(), {"--data-binary", "@" + dir.file("data")});
    }
    options.args.push_back(url);
    // A proxy exception for local addresses in the environment would bypass squid.
    options.env = {"NO_PROXY=", "no_proxy="};
    options.stdout_path = dir.file("body");
    qxtest::Process process;
    int status = -1;
    // The wait is 10 seconds longer than curl's own --max-time, so a stalled transfer ends with
    // curl's exit status and not with a process that has to be given up.
    if (!process.start(options) || !process.wait_exit(kEventWait + 10, &status))
        return "<curl did not run>";
    if (qxtest::describe_status(status) != "exit 0")
        return "<curl " + qxtest::describe_status(status) + ">";
    // The head file ends with its empty line, so callers can look for "\r\n\r\n" directly followed
    // by the start of the body.
    return qxtest::read_file(dir.file("head")) + qxtest::read_file(dir.file("body"));
}

std::string md5_hex(const std::string &bytes)
{
    return qxtest::webdb_md5_hex(bytes);
}

// Squid 5.7 sends every request as REQMOD with "Preview: 0" and "Allow: 204, trailers", and a
// POST's body only after a 100 Continue that never comes: the 204 lets it forward the body as
// it holds it.
TEST_F(IcapAllow, SquidForwardsAllowedRequestsUnchanged)
{
    if (qxtest::SquidPeer::program().empty())
        GTEST_SKIP() << "squid is not installed";
    // The origin answers with its name and the path, and for a POST with the MD5 of the body it
    // received, so a change to the body on its way through squid shows in the reply.
    qxtest::PathEchoServer origin("ORIGIN");
    ASSERT_TRUE(origin.start());
    qxtest::SquidPeer squid;
    qxtest::SquidPeerOptions options;
    options.icap_port = icap_port();
    ASSERT_TRUE(squid.start(options)) << squid.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    std::string got = curl(squid.port(), base + "/get");
    EXPECT_NE(got.find("\r\n\r\nORIGIN /get\n"), std::string::npos) << got << squid.collect() << daemon_->root.collect();
    got = curl(squid.port(), base + "/post", M, true);
    EXPECT_NE(got.find("\r\n\r\nORIGIN /post md5=" + md5_hex(M) + "\n"), std::string::npos)
        << got << squid.collect() << daemon_->root.collect();
    EXPECT_TRUE(squid.stop());
}

// ---- g1 locked: every request is denied with 101 ----

class IcapLocked : public IcapSuite {
protected:
    static void SetUpTestSuite()
    {
        qxtest::GatewayDaemonOptions options;
        options.group_lock = "0";
        // The origin squid is sent to is on the loopback address, which the scan of the server's
        // own addresses would let bypass the lock.
        options.extra_conf = "filterbypasslist_ipscan_interval_secs 0\n";
        start_suite(options);
    }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(IcapLocked, SquidSendsTheDeniedClientToTheDenyPage)
{
    if (qxtest::SquidPeer::program().empty())
        GTEST_SKIP() << "squid is not installed";
    qxtest::SquidPeer squid;
    qxtest::SquidPeerOptions options;
    options.icap_port = icap_port();
    ASSERT_TRUE(squid.start(options)) << squid.error();
    // Nothing has to listen on this port: the denial arrives before squid contacts any origin, so
    // a 302 can only come from the ICAP reply.
    const int op = qxtest::free_tcp_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(op) + "/x";
    std::string got = curl(squid.port(), url);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 302 Found") << got << squid.collect();
    EXPECT_NE(got.find("\r\nLocation: " + D("101", "%2d", "127.0.0.1", qxtest::policy_fixture_url_hex(url)) + "\r\n"),
              std::string::npos)
        << got << squid.collect() << daemon_->root.collect();
    EXPECT_TRUE(squid.stop());
}

TEST_F(IcapLocked, UrlOnlyAndConnectRequestsGetTheirDenyForms)
{
    const std::string url_only = "REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nX-URL-Only: 1\r\nX-Client-IP: 10.0.0.1\r\n"
                                 "X-Event-Type: bogus\r\n";
    // The encapsulated part is the bare 19-byte URL with no HTTP request around it. The deny
    // answer follows the same form: the 213 characters of the deny URL alone, without status line
    // or headers.
    const std::string tail = "Encapsulated: req-hdr=0, null-body=19\r\n\r\nhttp://example.com/";
    const std::string deny_url = D("101");
    EXPECT_EQ(ask(url_only + tail),
              H("200 OK") + "Encapsulated: res-hdr=0, null-body=" + std::to_string(deny_url.size()) + "\r\n\r\n" +
                  deny_url);
    EXPECT_EQ(deny_url.size(), 213u);
    // With X-SSL the answer is a bare https address of 22 bytes in place of the deny page's URL.
    EXPECT_EQ(ask(url_only + "X-SSL: 1\r\n" + tail),
              H("200 OK") + "Encapsulated: res-hdr=0, null-body=22\r\n\r\nhttps://127.0.0.1:8443");

    const std::string connect = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
    EXPECT_EQ(ask("REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nX-Client-IP: 10.0.0.1\r\n"
                           "Encapsulated: req-hdr=0, null-body=59\r\n\r\n" + connect),
              H("200 OK") + "Encapsulated: req-hdr=0, null-body=57\r\n\r\n"
                            "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n");
    EXPECT_EQ(ask(R("")), deny_reply(D("101")));
    // The URL-only requests must not have run the deny-page loop; the error log is complete once
    // the daemon has ended.
    ASSERT_TRUE(daemon_->stop());
    EXPECT_FALSE(qxtest::file_contains(daemon_->root.log("error"), "Hit policy_process_deny_loop_max"))
        << daemon_->root.collect();
}

// ---- authentication redirect to a login portal ----

class IcapAuthRedirect : public IcapSuite {
protected:
    static void SetUpTestSuite()
    {
        qxtest::GatewayDaemonOptions options;
        options.extra_conf = "policy_auth_redirect_enabled 1\npolicy_auth_redirect_all_groups 1\n"
                             "policy_auth_redirect_all_protocols_enabled 0\nauth_portal_url http://portal.test/login\n"
                             "icap_no_auth_redirect noauth\n";
        start_suite(options);
    }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(IcapAuthRedirect, DeniedRequestsGoToThePortalUnlessThePathSaysNot)
{
    const std::string d = D("5");
    const std::string query = d.substr(d.find("cat="));
    // The portal gets the deny URL's query from cat= on, without dpid and dpruleid, and with
    // error=0 inserted just before url: "cat=5&ttl=0 ... &dplanguage=-&error=0&url=...".
    const std::string q = query.substr(0, query.find("&url=")) + "&error=0" + query.substr(query.find("&url="));
    const std::string page = "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: http://portal.test/login?" + q +
                             "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
    EXPECT_EQ(ask(R("X-Category: 5\r\n")),
              H("200 OK") + "Encapsulated: res-hdr=0, null-body=" + std::to_string(page.size()) + "\r\n\r\n" + page)
        << daemon_->root.collect();
    // The path element behind the service name matches icap_no_auth_redirect, so the same denied
    // request gets the ordinary deny page.
    EXPECT_EQ(ask(R("X-Category: 5\r\n", "qx/noauth")), deny_reply(D("5")));
}

}  // namespace
