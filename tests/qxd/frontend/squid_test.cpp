// The squid front-end in this process with the decision replaced by a recorder: what each dialect
// makes of a line (fields, channel ID, extras, CONNECT), which lines are parse errors, how a
// stream buffer is framed into lines and a datagram kept whole, the reply text and the settings.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "connection.h"
#include "http_method.h"
#include "policy.h"
#include "qxnet.h"
#include "request.h"
#include "squid.h"

namespace {

// What the decision was asked, and what it answers.
struct Seen {
    // Tells a decision that was asked with empty fields from one that was not asked at all; the
    // strings alone would look the same.
    bool called = false;
    std::string protocol, url, referrer, user_agent, data, user, request_ip, connection_ip, dest_ip;
    _method_t method = HTTP_NONE;
    // The numbers start at -1 so that a field the recorder did not fill stands out from a real 0,
    // such as the 0 expected in https for a plain GET.
    int https = -1, type = -1, response_size = -1, url_max = -1;
    dpresponse options = -1;
};

// The recorder is handed over as a plain function and carries no state of its own, so what it saw
// and what it is to answer live in these globals. SetUp resets them for each test, and tests that
// loop over cases reset seen again where an earlier case could otherwise satisfy a check.
Seen seen;
const char *answer = nullptr;  // null: the request URL, as an allowed request is answered
// In the cases below 1 goes with an allowed request, and 2 and 4 with a deny or rewrite. The
// front-end treats the same answer text differently by this value.
int decision = 1;              // what the decision returns

// Turns an address into text that can be compared. Family 0, an address that was not set, gives
// the empty string, so a missing dst= and a missing request both compare equal to "".
std::string ip_text(const qx_ipaddr &ip)
{
    if (ip.family == 0)
        return "";
    // The text comes from the heap and belongs to the caller: it is copied into the string and
    // then freed. A null result shows as "?", which matches no expected address.
    char *text = qxnet_ntoa(&ip);
    std::string out = text ? text : "?";
    free(text);
    return out;
}

// Stands in for the policy engine. It copies each field into seen, because the request's pointers
// need not outlive the call while the checks run after squid_parse has returned. A null string is
// stored as "", so the tests do not tell null from empty.
int recording_decide(policy_request *r)
{
    seen.called = true;
    seen.protocol = r->protocol ? r->protocol : "";
    seen.url = r->request_url ? r->request_url : "";
    seen.referrer = r->referrer ? r->referrer : "";
    seen.user_agent = r->user_agent ? r->user_agent : "";
    seen.data = r->data ? r->data : "";
    seen.user = r->request_username ? r->request_username : "";
    seen.request_ip = ip_text(r->request_ipaddr);
    seen.connection_ip = ip_text(r->connection_ipaddr);
    seen.dest_ip = ip_text(r->destIP);
    seen.method = r->http_method;
    seen.https = r->request_https;
    seen.type = r->type;
    seen.response_size = r->response_buffer_size;
    seen.options = r->denypage_response;
    seen.url_max = r->denypage_url_max;
    // The answer is passed as an argument and not as the format, so a percent sign in a URL stays
    // as it is. The write is bounded by the size the front-end gave, so a longer answer would
    // arrive cut.
    snprintf(r->response_buffer, (size_t)r->response_buffer_size, "%s", answer ? answer : r->request_url);
    return decision;
}

// Set through the configuration in SetUp. Because it is not the built-in default, a reply that
// carries it also shows that the setting was read.
const char *const kParseError = "http://pe.test/";

// Gives each test the recorder, a known parse-error URL and at most one connection record. A test
// puts bytes in with record(), calls squid_parse on conn_ with a dialect, and reads the outcome
// from reply(), the record's counters and seen.
class Squid : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings("squid_parse_error_url " + std::string(kParseError) + "\n");
        squid_set_decide(recording_decide);
        seen = Seen{};
        answer = nullptr;
        decision = 1;
    }
    void TearDown() override
    {
        // The hook and the settings belong to the whole process and not to the fixture, so both
        // are put back here. Loading an empty configuration returns the settings to their
        // defaults, and the next test does not inherit, say, squid_fast_response 1.
        squid_set_decide(nullptr);
        request_conn_free(conn_);
        settings("");
    }
    // Loads the text as a start-up configuration. Settings the text does not name go back to their
    // defaults: after a load with squid_fast_response 1, a load without that key dumps 0 again.
    static void settings(const std::string &text)
    {
        configuration *config = config_configuration_create();
        // The parser takes a writable, NUL-terminated buffer, so the text is copied and the
        // terminator added by hand.
        std::vector<char> lines(text.begin(), text.end());
        lines.push_back(0);
        config_configuration_add_lines(config, lines.data());
        // The first argument, 1, marks a start-up load; with 0 it is a reload, which leaves these
        // settings alone. The configuration is freed right after, so the front-end cannot depend
        // on it later.
        squid_config_initialize(1, config, nullptr, nullptr);
        config_configuration_free(config);
    }
    // A record of the listener with bytes received; the peer is 127.0.0.9.
    Connection *record(const char *listener, const std::string &bytes)
    {
        // Only one record exists at a time. A pointer from an earlier call is dead once this runs,
        // and TearDown frees the last one. On the first call of a test conn_ is still null.
        request_conn_free(conn_);
        // The listener's name decides how the buffer is framed: "squid25" is read as a stream of
        // lines, "squid25udp" as one whole datagram.
        conn_ = request_conn_init(0, request_protocol_find(listener));
        // Copied by length and not as a C string, because some cases hold NUL bytes. The size is
        // not checked here: the bytes and the NUL written after them must fit, so the longest
        // input used is REQUEST_DEFAULT_BUFSIZE - 1.
        memcpy(conn_->rxbuf, bytes.data(), bytes.size());
        conn_->rxbuflen = (ssize_t)bytes.size();
        conn_->rxbuf[conn_->rxbuflen] = 0;
        // Minus one means that the parser has reported nothing taken. A line that has to wait for
        // more bytes must leave it so, which 0 could not show.
        conn_->rxbuftaken = -1;
        conn_->rxbufmore = 0;
        qxnet_aton("127.0.0.9", &conn_->ipaddr);
        return conn_;
    }
    // Built from the counted length, so bytes sent after the line end, or a NUL in the reply,
    // would show in a comparison.
    std::string reply() const { return std::string(conn_->txbuf, (size_t)conn_->txbuflen); }
    Connection *conn_ = nullptr;
};

// The case tables write the dialects as plain numbers: 0 for squid25, 1 for squid26 and 2 for
// squid30. The name returned is both the listener to look up and the protocol the decision should
// see.
const char *listener_of(int dialect)
{
    return dialect == SQUID_DIALECT_25 ? "squid25" : dialect == SQUID_DIALECT_26 ? "squid26" : "squid30";
}

TEST_F(Squid, DialectsTakeTheirFieldsOrGiveTheParseError)
{
    struct Case {
        const char *what;
        int dialect;
        std::string line;
        std::string reply;  // the parse-error reply: no request was made
        // What the decision should have seen unless a case says otherwise. Parse-error cases leave
        // these alone, since no request is there to compare.
        std::string url = "http://a.test/", ip = "10.0.0.1", user = "-";
        _method_t method = HTTP_GET;
    };
    const std::string pe = std::string(kParseError) + "\n";
    // After an optional channel ID, squid26 wants exactly five fields and squid30 at least four;
    // squid25 takes exactly four and no ID. An ID is echoed as its text and not as a number, so
    // "+7" keeps its sign and 24 digits come back whole. The NUL case gives its length, 35 (31
    // characters up to GET and 4 after), because a plain literal would end at the NUL.
    const Case cases[] = {
        {"squid25", 0, "http://a.test/ 10.0.0.1/- - GET\n", "http://a.test/\n"},
        {"squid25 host name and user", 0, "http://a.test/ 10.0.0.1/pc.test bob POST\n", "http://a.test/\n",
         "http://a.test/", "10.0.0.1", "bob", HTTP_POST},
        {"squid25 CR LF", 0, "http://a.test/ 10.0.0.1/- - GET\r\n", "http://a.test/\n"},
        {"squid25 trailing NULs and CRs", 0, std::string("http://a.test/ 10.0.0.1/- - GET\r\0\r\n", 35),
         "http://a.test/\n"},
        {"squid25 three fields", 0, "http://a.test/ 10.0.0.1/- -\n", pe},
        {"squid25 five fields", 0, "http://a.test/ 10.0.0.1/- - GET -\n", pe},
        {"squid25 two blanks in a row", 0, "http://a.test/  10.0.0.1/- - GET\n", pe},
        {"squid25 address without /", 0, "http://a.test/ 10.0.0.1 - GET\n", pe},
        {"squid25 takes no channel ID", 0, "7 http://a.test/ 10.0.0.1/- - GET\n", pe},
        {"squid25 empty line", 0, "\n", pe},
        {"squid26 ID", 1, "7 http://a.test/ 10.0.0.1/- - GET -\n", "7 http://a.test/\n"},
        {"squid26 without ID", 1, "http://a.test/ 10.0.0.1/- - GET -\n", "http://a.test/\n"},
        {"squid26 ID with a sign", 1, "+7 http://a.test/ 10.0.0.1/- - GET -\n", "+7 http://a.test/\n"},
        {"squid26 empty first field is an ID", 1, " http://a.test/ 10.0.0.1/- - GET -\n", " http://a.test/\n"},
        {"squid26 ID and four fields", 1, "7 http://a.test/ 10.0.0.1/- - GET\n", pe},
        {"squid26 ID and six fields", 1, "7 http://a.test/ 10.0.0.1/- - GET - x\n", pe},
        {"squid26 four fields", 1, "http://a.test/ 10.0.0.1/- - GET\n", pe},
        {"squid26 ID not wholly a number", 1, "7a http://a.test/ 10.0.0.1/- - GET -\n", pe},
        {"squid26 ID beyond the range of a long", 1, "123456789012345678901234 http://a.test/ 10.0.0.1/- - GET -\n",
         "123456789012345678901234 http://a.test/\n"},
        {"squid26 ID after white space", 1, "\t7 http://a.test/ 10.0.0.1/- - GET -\n", "\t7 http://a.test/\n"},
        {"squid26 digits then a sign are no ID", 1, "7- http://a.test/ 10.0.0.1/- - GET -\n", pe},
        {"squid26 a sign alone is no ID", 1, "- http://a.test/ 10.0.0.1/- - GET -\n", pe},
        {"squid30 ID and extras (squid 5.7)", 2, "0 http://a.test/ 10.0.0.1/- - GET myip=127.0.0.1 myport=3128\n",
         "0 http://a.test/\n"},
        {"squid30 four fields", 2, "http://a.test/ 10.0.0.1/- - GET\n", "http://a.test/\n"},
        {"squid30 further fields", 2, "http://a.test/ 10.0.0.1/- - GET x y\n", "http://a.test/\n"},
        {"squid30 a query is no extra", 2, "http://a.test/?a=b 10.0.0.1/- - GET\n", "http://a.test/?a=b\n",
         "http://a.test/?a=b"},
        {"squid30 = in the user field is no extra", 2, "http://a.test/ 10.0.0.1/- u=v GET\n", "http://a.test/\n",
         "http://a.test/", "10.0.0.1", "u=v"},
        {"squid30 three fields", 2, "http://a.test/ 10.0.0.1/- -\n", pe},
        {"squid30 ID and three fields", 2, "1 http://a.test/ 10.0.0.1/- -\n", pe},
        {"squid30 extras before the method", 2, "1 http://a.test/ 10.0.0.1/- - type=virus\n", pe},
        {"squid30 address without /", 2, "http://a.test/ 10.0.0.1 - GET\n", pe},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        Connection *conn = record(listener_of(c.dialect), c.line);
        int rc = squid_parse(conn, c.dialect);
        EXPECT_EQ(reply(), c.reply);
        // The whole line counts as taken even when it is refused; otherwise the same bad line
        // would be read again.
        EXPECT_EQ(conn->rxbuftaken, (ssize_t)c.line.size());
        EXPECT_EQ(conn->rxbufmore, 0);
        // The expected reply doubles as the case's kind: the parse-error URL means that no
        // decision may have been asked, so the checks on the request are skipped.
        if (c.reply == pe) {
            EXPECT_EQ(rc, SQUID_PARSE_ERROR);
            EXPECT_FALSE(seen.called);
            continue;
        }
        EXPECT_EQ(rc, SQUID_PARSE_REPLIED);
        ASSERT_TRUE(seen.called);
        EXPECT_EQ(seen.protocol, listener_of(c.dialect));
        EXPECT_EQ(seen.url, c.url);
        EXPECT_EQ(seen.request_ip, c.ip);
        EXPECT_EQ(seen.connection_ip, "127.0.0.9");
        EXPECT_EQ(seen.user, c.user);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.https, 0);
        EXPECT_EQ(seen.type, 0);
        // With the default settings the full URL is wanted for allowed requests too. The ALLOW bit
        // is the one that squid_fast_response takes away.
        EXPECT_EQ(seen.options, DENYPAGE_RESPONSE_HTTP_URL | DENYPAGE_RESPONSE_HTTP_URL_ALLOW |
                                    DENYPAGE_RESPONSE_HTTPS_URL);
        // The response buffer leaves room for the ID prefix and the line end.
        size_t prefix = c.reply.size() - c.url.size() - 1;
        EXPECT_EQ(seen.response_size, REQUEST_DEFAULT_BUFSIZE - (int)prefix - 2);
    }
}

TEST_F(Squid, ExtrasOfSquid30IgnoreCaseAndTheLastRepeatWins)
{
    struct Case {
        const char *what;
        std::string extras;
        std::string user_agent, referrer, type_name, data, dest;
        int type;
    };
    // Keys without a meaning here, such as foo= and the myip= put before every case, change
    // nothing. Values are not decoded: a%20b arrives with its percent sign.
    const Case cases[] = {
        {"every key", "user-agent=UA1 referrer=http://r.test/ type=virus data=d1 dst=192.0.2.9", "UA1",
         "http://r.test/", "virus", "d1", "192.0.2.9", PREQ_VIRUS},
        {"keys in any case, repeats", "User-Agent=UA1 TYPE=Virus foo=bar USER-AGENT=UA2 type=bandwidth", "UA2", "",
         "", "", "", PREQ_BANDWIDTH},
        {"an unknown event type is the policy event", "type=nonsense", "", "", "", "", "", PREQ_POLICY},
        {"values as they stand", "data=a%20b referrer=", "", "", "", "a%20b", "", PREQ_POLICY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        record("squid30", "5 http://a.test/ 10.0.0.1/- - GET myip=127.0.0.1 " + c.extras + "\n");
        EXPECT_EQ(squid_parse(conn_, SQUID_DIALECT_30), SQUID_PARSE_REPLIED);
        EXPECT_EQ(reply(), "5 http://a.test/\n");
        EXPECT_EQ(seen.user_agent, c.user_agent);
        EXPECT_EQ(seen.referrer, c.referrer);
        EXPECT_EQ(seen.data, c.data);
        EXPECT_EQ(seen.dest_ip, c.dest);
        EXPECT_EQ(seen.type, c.type);
    }
}

// Lines of few fields are split in the line's own room and longer ones on the heap: around
// that bound every field still counts, the last repeat of a key still wins, and a squid26 line
// of too many fields is still the parse error (LSan reports a heap split left behind).
TEST_F(Squid, LinesOfManyFieldsAreReadWhole)
{
    // The squid30 line has five fields before its extras, so the counts run from 5 to
    // SQUID_LINE_INLINE_FIELDS + 9 and pass the bound one field at a time. An error of one at the
    // switch to the heap would show.
    for (int extras = 0; extras <= SQUID_LINE_INLINE_FIELDS + 4; extras++) {
        SCOPED_TRACE(extras);
        std::string line = "5 http://a.test/ 10.0.0.1/- - GET";
        for (int i = 0; i < extras; i++)
            line += " user-agent=UA" + std::to_string(i);
        seen = Seen{};
        record("squid30", line + "\n");
        EXPECT_EQ(squid_parse(conn_, SQUID_DIALECT_30), SQUID_PARSE_REPLIED);
        EXPECT_EQ(reply(), "5 http://a.test/\n");
        // The extras are numbered, so the value names the field that won: with 3 extras it must be
        // UA2. Losing the last field would give UA1.
        EXPECT_EQ(seen.user_agent, extras > 0 ? "UA" + std::to_string(extras - 1) : "");

        std::string more;
        for (int i = 0; i < extras; i++)
            more += " x";
        record("squid26", "5 http://a.test/ 10.0.0.1/- - GET -" + more + "\n");
        // The line already has its ID and five fields, so one " x" more is enough to refuse it,
        // whether the split was in the line's own room or on the heap.
        EXPECT_EQ(squid_parse(conn_, SQUID_DIALECT_26), extras == 0 ? SQUID_PARSE_REPLIED : SQUID_PARSE_ERROR);
        EXPECT_EQ(reply(), extras == 0 ? "5 http://a.test/\n" : std::string(kParseError) + "\n");
    }
}

// The decision sees the line's client address exactly as the daemon's address parser reads the
// text: an address, or the parser's default for a text it refuses.
TEST_F(Squid, TheClientAddressIsReadAsTheAddressParserReadsIt)
{
    // Texts around the edges of a dotted address: parts over 255, leading zeros, too few or too
    // many parts, stray characters, no text at all, and IPv6. The "/" is added when the line is
    // built, so even the empty text makes a line that parses, and a tab does not split the field.
    const char *const texts[] = {
        "10.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.100.200", "1.2.3.4", "256.0.0.1", "1.2.3.256",
        "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "1.2.3.00", "1.2.3.0004", "1234.1.1.1", "1..3.4", ".1.2.3",
        "1.2.3.", "1.2.3.4x", "1.2.3.4\t", "", "-", "::1", "fe80::1", "::ffff:10.0.0.1", "a.b.c.d",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        qx_ipaddr expected{};
        qxnet_addr(text, &expected);
        seen = Seen{};
        record("squid25", "http://a.test/ " + std::string(text) + "/- - GET\n");
        EXPECT_EQ(squid_parse(conn_, SQUID_DIALECT_25), SQUID_PARSE_REPLIED);
        ASSERT_TRUE(seen.called);
        EXPECT_EQ(seen.request_ip, ip_text(expected));
    }
}

TEST_F(Squid, ConnectIsDecidedAsHttpsAndAnsweredAsHostAndPort)
{
    struct Case {
        const char *what;
        int dialect;
        std::string line;
        const char *answer;  // null: the request URL
        std::string url, reply;
    };
    const Case cases[] = {
        {"host and port", 0, "a.test:443 10.0.0.1/- - CONNECT\n", nullptr, "https://a.test:443", "a.test:443\n"},
        {"already a URL", 0, "https://a.test:443 10.0.0.1/- - CONNECT\n", nullptr, "https://a.test:443",
         "a.test:443\n"},
        {"denied: the HTTPS deny text", 0, "b.test:443 10.0.0.1/- - CONNECT\n", "https://deny.test:8443",
         "https://b.test:443", "deny.test:8443\n"},
        {"with an ID", 2, "3 a.test:443 10.0.0.1/- - CONNECT\n", nullptr, "https://a.test:443", "3 a.test:443\n"},
        {"only the exact prefix is cut", 0, "a.test:443 10.0.0.1/- - CONNECT\n", "HTTPS://x.test", "https://a.test:443",
         "HTTPS://x.test\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        answer = c.answer;
        record(listener_of(c.dialect), c.line);
        EXPECT_EQ(squid_parse(conn_, c.dialect), SQUID_PARSE_REPLIED);
        EXPECT_EQ(seen.url, c.url);
        EXPECT_EQ(seen.https, 1);
        EXPECT_EQ(seen.method, HTTP_CONNECT);
        EXPECT_EQ(reply(), c.reply);
    }
}

TEST_F(Squid, AReplyIsOneLineWhateverTheAnswerHolds)
{
    // A portal or redirect URL with a line end would answer the proxy's next request too. An
    // allow answer is the URL whole or no change: cut at a control byte it would be a rewrite.
    struct Case {
        int decision;
        const char *answer;
        std::string reply;
    };
    // A deny is cut at whichever of CR and LF comes first, hence both orders. An allow with a
    // control byte becomes an empty answer, which squid takes as no change; a blank is no control
    // byte and stays. The literal after \x7f is split because a hex escape would swallow the
    // digits that follow it.
    const Case cases[] = {
        {2, "http://x.test/\r\nhttp://evil.test/", "7 http://x.test/\n"},
        {2, "http://x.test/\nmore", "7 http://x.test/\n"},
        {2, "http://x.test/a\rb\nc", "7 http://x.test/a\n"},
        {2, "http://x.test/a\nb\rc", "7 http://x.test/a\n"},
        {2, "http://x.test/\n", "7 http://x.test/\n"},
        {1, "http://x.test/\r\nhttp://evil.test/", "7 \n"},
        {1, "http://x.test/a\rb\nc", "7 \n"},
        {1, "\rhttp://x.test/", "7 \n"},
        {1, "http://x.test/a\x01", "7 \n"},
        {1, "http://x.test/a\x7f", "7 \n"},
        {1, "", "7 \n"},
        {1, "http://x.test/a b", "7 http://x.test/a b\n"},
        // Long answers, whose bytes are looked at sixteen at a time: a control byte in any
        // place, and bytes beyond ASCII, which stay.
        {1, "http://x.test/0123456789abcdef0123456789/\x1f", "7 \n"},
        {1, "http://x.test/0123\x7f" "56789abcdef0123456789/", "7 \n"},
        {1, "http://x.test/0123456789abcdef0123456789\t/", "7 \n"},
        {1, "http://x.test/caf\xc3\xa9/\xff\x80/0123456789abcdef",
         "7 http://x.test/caf\xc3\xa9/\xff\x80/0123456789abcdef\n"},
        {1, "http://x.test/0123456789abcdef0123456789abcdef0",
         "7 http://x.test/0123456789abcdef0123456789abcdef0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        answer = c.answer;
        decision = c.decision;
        record("squid26", "7 http://a.test/ 10.0.0.1/- - GET -\n");
        EXPECT_EQ(squid_parse(conn_, SQUID_DIALECT_26), SQUID_PARSE_REPLIED);
        EXPECT_EQ(reply(), c.reply);
    }
}

// Squid reads an empty answer as "no change" and refuses one longer than its URL limit, and
// fetches the original URL both times: a deny that would be answered so gets the parse-error URL
// (after the channel ID, which a concurrent helper's answer must carry).
TEST_F(Squid, ADenyIsNeverAnsweredEmptyOrLongerThanSquidTakes)
{
    // The two lengths sit on either side of the limit. The limit counts the answer alone: the
    // longest one is still accepted with "7 " in front of it.
    const std::string longest(SQUID_ANSWER_MAX, 'a');
    const std::string too_long(SQUID_ANSWER_MAX + 1, 'a');
    const std::string pe = std::string(kParseError) + "\n";
    struct Case {
        const char *what;
        int decision;
        std::string line, answer, reply;
    };
    const Case cases[] = {
        {"deny, empty", 2, "7 http://a.test/ 10.0.0.1/- - GET -\n", "", "7 " + pe},
        {"deny, empty first line", 2, "7 http://a.test/ 10.0.0.1/- - GET -\n", "\r\nhttp://x.test/", "7 " + pe},
        {"deny without ID, empty", 2, "http://a.test/ 10.0.0.1/- - GET -\n", "", pe},
        {"rewrite (4), empty", 4, "http://a.test/ 10.0.0.1/- - GET -\n", "", pe},
        {"deny, bare https:// on CONNECT", 2, "a.test:443 10.0.0.1/- - CONNECT -\n", "https://", pe},
        {"deny, longest squid takes", 2, "7 http://a.test/ 10.0.0.1/- - GET -\n", longest, "7 " + longest + "\n"},
        {"deny, one longer", 2, "7 http://a.test/ 10.0.0.1/- - GET -\n", too_long, "7 " + pe},
        {"deny, long first line only", 2, "7 http://a.test/ 10.0.0.1/- - GET -\n", "http://x.test/\n" + too_long,
         "7 http://x.test/\n"},
        {"allow, empty", 1, "7 http://a.test/ 10.0.0.1/- - GET -\n", "", "7 \n"},
        {"allow, one longer: unchanged", 1, "7 http://a.test/ 10.0.0.1/- - GET -\n", too_long, "7 \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        decision = c.decision;
        // Borrows the case's characters without copying; cases lives until the test ends, and
        // SetUp clears the pointer before the next test parses anything.
        answer = c.answer.c_str();
        record("squid26", c.line);
        EXPECT_EQ(squid_parse(conn_, SQUID_DIALECT_26), SQUID_PARSE_REPLIED);
        // The decision is told the limit as well, which lets it choose a shorter deny page URL
        // before the front-end has to fall back on the parse-error URL.
        EXPECT_EQ(seen.url_max, SQUID_ANSWER_MAX);
        EXPECT_EQ(reply(), c.reply);
    }
}

TEST_F(Squid, StreamsAreFramedByLineAndDatagramsKeptWhole)
{
    // The body has 31 characters and s1 has 32. In the first case the buffer holds 64 bytes, 32
    // are taken, and more is 1 because the rest holds another whole line.
    const std::string body = "http://a.test/ 10.0.0.1/- - GET";
    const std::string s1 = body + "\n";
    const std::string pe = std::string(kParseError) + "\n";
    struct Case {
        const char *what;
        const char *listener;
        std::string bytes;
        // 0 goes with a decided line, 1 with the parse error and 2 with waiting for more bytes; a
        // waiting case has no reply and reports nothing taken.
        int rc;
        std::string reply;
        ssize_t taken;  // -1: nothing reported
        int more;
    };
    // Fills the buffer but for the NUL. With no room left for a line end, waiting could not help,
    // so the bytes are refused and all taken.
    const std::string full(REQUEST_DEFAULT_BUFSIZE - 1, 'x');
    const Case cases[] = {
        {"two lines: the first, another follows", "squid25", s1 + s1, 0, "http://a.test/\n", (ssize_t)s1.size(), 1},
        {"a line and a partial one", "squid25", s1 + "http://b", 0, "http://a.test/\n", (ssize_t)s1.size(), 0},
        {"a bad line among good ones", "squid25", "bad\n" + s1, 1, pe, 4, 1},
        {"a partial line waits", "squid25", "http://a.test/ 10.0.0.1/- - G", 2, "", -1, 0},
        {"an empty buffer waits", "squid25", "", 2, "", -1, 0},
        {"a full buffer without a line end", "squid25", full, 1, pe, (ssize_t)full.size(), 0},
        {"datagram", "squid25udp", s1, 0, "http://a.test/\n", (ssize_t)s1.size(), 0},
        {"datagram of two lines", "squid25udp", s1 + s1, 1, pe, (ssize_t)(2 * s1.size()), 0},
        {"datagram of a line and a partial one", "squid25udp", s1 + "http://b", 2, "", -1, 0},
        {"datagram without a line end", "squid25udp", s1.substr(0, s1.size() - 1), 2, "", -1, 0},
        // What the line's end cuts, and where a line feed inside a request is one too many.
        {"a line ending in CR NUL CR LF", "squid25", body + std::string("\r\0\r\n", 4), 0, "http://a.test/\n",
         (ssize_t)body.size() + 4, 0},
        {"a line followed by CR and NUL only", "squid25", s1 + std::string("\r\0", 2), 0, "http://a.test/\n",
         (ssize_t)s1.size(), 0},
        {"a line of nothing but CR", "squid25", "\r\n" + s1, 1, pe, 2, 1},
        {"datagram ending in blank lines", "squid25udp", s1 + "\r\n\n", 0, "http://a.test/\n",
         (ssize_t)s1.size() + 3, 0},
        {"datagram with a line feed after CR inside", "squid25udp", "http://a.test/\r\n10.0.0.1/- - GET\n", 1, pe,
         (ssize_t)strlen("http://a.test/\r\n10.0.0.1/- - GET\n"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        record(c.listener, c.bytes);
        EXPECT_EQ(squid_parse(conn_, SQUID_DIALECT_25), c.rc);
        EXPECT_EQ(reply(), c.reply);
        EXPECT_EQ(conn_->rxbuftaken, c.taken);
        EXPECT_EQ(conn_->rxbufmore, c.more);
        // The bytes after the taken line are untouched.
        if (c.taken >= 0) {
            // A taken line may be changed while it is split, but what follows belongs to the next
            // line and must still read as it was received. When everything was taken, both sides
            // are empty.
            EXPECT_EQ(std::string(conn_->rxbuf + c.taken, (size_t)(conn_->rxbuflen - c.taken)),
                      c.bytes.substr((size_t)c.taken));
        }
    }
}

TEST_F(Squid, AStreamShutForReadingAfterAFullBufferAnswersNothingMore)
{
    // This record is kept for the second half of the test. Another call of record() would make a
    // fresh connection, which knows nothing of the overflow.
    record("squid25", std::string(REQUEST_DEFAULT_BUFSIZE - 1, 'x'));
    EXPECT_EQ(squid_parse(conn_, SQUID_DIALECT_25), SQUID_PARSE_ERROR);
    EXPECT_EQ(reply(), std::string(kParseError) + "\n");
    // Bytes that were already on their way are read all the same.
    conn_->txbuflen = 0;
    const std::string late = "http://a.test/ 10.0.0.1/- - GET\n";
    // Refills the buffer by hand, with the string's NUL, as if more bytes had arrived on the same
    // connection.
    memcpy(conn_->rxbuf, late.data(), late.size() + 1);
    conn_->rxbuflen = (ssize_t)late.size();
    conn_->rxbuftaken = -1;
    // The late line is well formed, yet it gets no answer and no decision, since it may be the
    // tail of the request that was refused. Its bytes are still reported as taken, so they do not
    // pile up in the buffer.
    EXPECT_EQ(squid_parse(conn_, SQUID_DIALECT_25), SQUID_PARSE_INCOMPLETE);
    EXPECT_EQ(conn_->txbuflen, 0);
    EXPECT_EQ(conn_->rxbuftaken, (ssize_t)late.size());
    EXPECT_FALSE(seen.called);
}

TEST_F(Squid, SettingsChangeTheClientAndTheAllowedAnswerAndAreDumped)
{
    struct Case {
        std::string conf;
        std::string line;
        std::string reply;
        // Empty when the line is a parse error and no client address was recorded.
        std::string client;
        dpresponse options;
        std::string dump;
    };
    const dpresponse base = DENYPAGE_RESPONSE_HTTP_URL | DENYPAGE_RESPONSE_HTTPS_URL;
    const Case cases[] = {
        {"", "7 http://a.test/ 10.0.0.1/- - GET -\n", "7 http://a.test/\n", "10.0.0.1",
         base | DENYPAGE_RESPONSE_HTTP_URL_ALLOW, "squid_use_connectionaddress 0\nsquid_fast_response 0\n"},
        {"squid_use_connectionaddress 1\nsquid_fast_response 1\n", "7 http://a.test/ 10.0.0.1/- - GET -\n", "7 \n",
         "127.0.0.9", base, "squid_use_connectionaddress 1\nsquid_fast_response 1\n"},
        // The address field still needs its "/".
        {"squid_use_connectionaddress 1\n", "7 http://a.test/ 10.0.0.1 - GET -\n",
         std::string(SQUID_DEFAULT_PARSE_ERROR_URL) + "\n", "", base | DENYPAGE_RESPONSE_HTTP_URL_ALLOW,
         "squid_use_connectionaddress 1\nsquid_fast_response 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        // Replaces the configuration from SetUp, parse-error URL included, which is why the bad
        // line in the third case is answered with the built-in default.
        settings(c.conf);
        seen = Seen{};
        // What a fast response looks like: the engine writes nothing for an allowed request.
        answer = c.options & DENYPAGE_RESPONSE_HTTP_URL_ALLOW ? nullptr : "";
        record("squid26", c.line);
        squid_parse(conn_, SQUID_DIALECT_26);
        EXPECT_EQ(reply(), c.reply);
        EXPECT_EQ(squid_response_options(), c.options);
        if (!c.client.empty()) {
            EXPECT_EQ(seen.request_ip, c.client);
        }
        // The dump is a heap string that the caller frees. It lists the two switches but not the
        // parse-error URL.
        char *dump = squid_config_dump(nullptr, nullptr);
        ASSERT_NE(dump, nullptr);
        EXPECT_EQ(std::string(dump), c.dump);
        free(dump);
    }
    // A reload changes nothing.
    settings("squid_fast_response 1\n");
    // Built by hand because settings() loads as at start-up, and this load has to be a reload.
    configuration *config = config_configuration_create();
    char line[] = "squid_fast_response 0\nsquid_parse_error_url http://other.test/\n";
    config_configuration_add_lines(config, line);
    EXPECT_EQ(squid_config_initialize(0, config, nullptr, nullptr), 0);
    config_configuration_free(config);
    // The ALLOW bit is still missing, so squid_fast_response is still 1 although the reload said
    // 0.
    EXPECT_EQ(squid_response_options(), base);
    // One field is a parse error in squid25, so the reply shows which URL is in force: the
    // default, and not the one from the reload.
    record("squid25", "x\n");
    squid_parse(conn_, SQUID_DIALECT_25);
    EXPECT_EQ(reply(), std::string(SQUID_DEFAULT_PARSE_ERROR_URL) + "\n");
}

}  // namespace
