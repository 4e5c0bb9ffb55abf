// Client-filter transport on a connection record: what reaches the processing function (URL,
// destination, token, agent address) for each request form, and the exact replies, HTTP
// envelope and error reply included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "connection.h"
#include "request.h"
#include "vantor.h"

namespace {

// What the last call of the processing function saw, and what it answers.
struct Recorded {
    int calls = 0;
    std::string protocol, url, ip, token;
    const char *destIP = nullptr, *destPort = nullptr, *destProtocol = nullptr;
    std::string dest_ip, dest_port, dest_protocol;
    bool brand_absent = false;
    // Answer.
    int result = 1;
    std::string response_url;  // empty: none
    bool set_response_url = false;
    std::string new_token, new_uninst;
    int system_flag = 0;
};
Recorded rec;

int recording_func(const char *protocol, vantorRequest *request, vantorResponse *response)
{
    rec.calls++;
    rec.protocol = protocol ? protocol : "";
    rec.url = request->requestURL ? request->requestURL : "(null)";
    rec.ip = request->IPAddress;
    rec.token = request->cookie.encodedSecret;
    rec.destIP = request->destIP;
    rec.destPort = request->destPort;
    rec.destProtocol = request->destProtocol;
    rec.dest_ip = request->destIP ? request->destIP : "";
    rec.dest_port = request->destPort ? request->destPort : "";
    rec.dest_protocol = request->destProtocol ? request->destProtocol : "";
    rec.brand_absent = request->brand_settings == nullptr;
    vantor_decodeCookie(request, response);
    if (rec.set_response_url)
        response->responseURL = strdup(rec.response_url.c_str());
    if (!rec.new_token.empty())
        snprintf(response->cookie.encodedSecret, sizeof(response->cookie.encodedSecret), "%s", rec.new_token.c_str());
    if (!rec.new_uninst.empty())
        snprintf(response->cookie.uninst, sizeof(response->cookie.uninst), "%s", rec.new_uninst.c_str());
    response->systemFlag = rec.system_flag;
    return rec.result;
}

const char kError[] = "ERROR - - 0\r\n";
const char kAllow[] = "ALLOW - - 0\r\n";

std::string http(const std::string &line)
{
    return "HTTP/1.1 200 Found\r\nContent-Length: " + std::to_string(line.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + line;
}

class ThinclientTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_suffix_ = vantor_config.vantor_protocol_check_suffix;
        vantor_config.vantor_protocol_check_suffix = ".pcheck.test";
        rec = Recorded{};
    }
    void TearDown() override
    {
        vantor_config.vantor_protocol_check_suffix = saved_suffix_;
        request_conn_free(conn_);
    }
    // Runs the wrapper on a record of the listener holding bytes; the peer is 10.0.0.5.
    int run(const std::string &bytes, const char *listener = "thinclient", const char *peer = "10.0.0.5")
    {
        request_conn_free(conn_);
        conn_ = request_conn_init(0, request_protocol_find(listener));
        memcpy(conn_->rxbuf, bytes.data(), bytes.size());
        conn_->rxbuflen = (ssize_t)bytes.size();
        conn_->rxbuf[conn_->rxbuflen] = 0;
        qxnet_aton(peer, &conn_->ipaddr);
        snprintf(conn_->ip, sizeof(conn_->ip), "%s", strchr(peer, ':') ? "" : peer);
        return thinclient_process_wrapper(conn_, recording_func);
    }
    std::string reply() const { return std::string(conn_->txbuf, (size_t)conn_->txbuflen); }

    Connection *conn_ = nullptr;
    std::string saved_suffix_;
};

TEST_F(ThinclientTransport, RequestFormsReachProcessingAsUrlAndDestination)
{
    struct Case {
        const char *line;
        const char *url;
        const char *dest_ip = nullptr, *dest_port = nullptr, *dest_protocol = nullptr;
    };
    const Case cases[] = {
        {"http://example.com/ -\n", "http://example.com/"},
        {"1.0 http://example.com/ -\r\n", "http://example.com/"},
        {"http://10.1.2.3.ssl.x.pcheck.test:443 -\n", "ssl://10.1.2.3:443", "10.1.2.3", "443", "ssl.x"},
        {"http://10.1.2.3.ssl.x.pcheck.test/some/path -\n", "ssl://10.1.2.3/some/path", "10.1.2.3", "", "ssl.x"},
        {"1.0 http://www.example.com.imap.tcp.pcheck.test:143/x -\n", "imap://www.example.com:143",
         "www.example.com", "143", "imap.tcp"},
        {"001 - tcp 10.1.2.3 443 -\n", "tcp://10.1.2.3:443", "10.1.2.3", "443", "tcp"},
        {"001 http://h.ssl.x.pcheck.test/abc tcp 10.1.2.3 443 -\n", "tcp://10.1.2.3:443/abc", "10.1.2.3", "443",
         "tcp"},
        {"001 - udp 10.1.2.3  -\n", "udp://10.1.2.3", "10.1.2.3", "", "udp"},
        {"0015 http://a.test/ tcp 10.0.0.1 80 -\n", "http://a.test/", "10.0.0.1", "80", "tcp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        rec = Recorded{};
        EXPECT_EQ(run(c.line), 0);
        EXPECT_EQ(reply(), kAllow);
        ASSERT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.url, c.url);
        EXPECT_EQ(rec.protocol, "thinclient");
        EXPECT_EQ(rec.ip, "10.0.0.5");
        EXPECT_EQ(rec.token, "-");
        EXPECT_TRUE(rec.brand_absent);
        EXPECT_EQ(rec.destIP != nullptr, c.dest_ip != nullptr);
        EXPECT_EQ(rec.dest_ip, c.dest_ip ? c.dest_ip : "");
        EXPECT_EQ(rec.destPort != nullptr, c.dest_port != nullptr);
        EXPECT_EQ(rec.dest_port, c.dest_port ? c.dest_port : "");
        EXPECT_EQ(rec.destProtocol != nullptr, c.dest_protocol != nullptr);
        EXPECT_EQ(rec.dest_protocol, c.dest_protocol ? c.dest_protocol : "");
        EXPECT_EQ(conn_->rxbuflen, 0);
    }
}

TEST_F(ThinclientTransport, MalformedRequestsGetTheErrorReply)
{
    for (const char *line : {"a b c d\n", "http://example.com/\n", "001 - tcp 10.1.2.3 -\n",
                             "http://example.com/ - x\n", "http://ssl.x.pcheck.test/ -\n", "http://.pcheck.test/ -\n",
                             "1.0\n"}) {
        SCOPED_TRACE(line);
        rec = Recorded{};
        EXPECT_EQ(run(line), 1);
        EXPECT_EQ(reply(), kError);
        EXPECT_EQ(rec.calls, 0);
        EXPECT_EQ(conn_->rxbuflen, 0);
    }
}

TEST_F(ThinclientTransport, IncompleteRequestsWaitWithTheirBytes)
{
    for (const std::string &bytes : {std::string("http://example.com/ -"), std::string("GET /aHR0cDovL2V4YW1wbGUuY29tLyAt HTTP/1.1\r\nHost: x\r\n")}) {
        EXPECT_EQ(run(bytes), 2);
        EXPECT_EQ(conn_->txbuflen, 0);
        EXPECT_EQ(conn_->rxbuflen, (ssize_t)bytes.size());
        EXPECT_EQ(rec.calls, 0);
    }
}

TEST_F(ThinclientTransport, HttpWrappedRequestsAnswerInTheEnvelope)
{
    struct Case {
        std::string bytes;
        std::string reply;
        int result;
    };
    const Case cases[] = {
        {"GET /aHR0cDovL2V4YW1wbGUuY29tLyAt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", http(kAllow), 0},
        {"POST /aHR0cDovL2V4YW1wbGUuY29tLyAt HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", http(kAllow), 0},
        {"GET /YSBiIGMgZA== HTTP/1.1\r\n\r\n", http(kError), 1},
        {"GET x HTTP/1.0\r\n\r\n", http(kError), 1},
        {"GET / HTTP/1.0\r\n\r\n", http(kError), 1},
        {"GET\r\n\r\n", http(kError), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(run(c.bytes), c.result);
        EXPECT_EQ(reply(), c.reply);
    }
}

TEST_F(ThinclientTransport, TokenAndPasswordFieldsOfTheReply)
{
    // A changed token and a password digest are sent; an unchanged one and an empty one are "-".
    rec.new_token = "NEWTOKEN";
    rec.new_uninst = "1B2M2Y8AsgTpgAmY7PhCfg==";
    rec.system_flag = 1;
    EXPECT_EQ(run("http://example.com/ OLD\n"), 0);
    EXPECT_EQ(reply(), "ALLOW NEWTOKEN 1B2M2Y8AsgTpgAmY7PhCfg== 1\r\n");
    rec = Recorded{};
    EXPECT_EQ(run("http://example.com/ OLD\n"), 0);
    EXPECT_EQ(reply(), kAllow);
    // A token longer than the field is cut.
    rec = Recorded{};
    EXPECT_EQ(run("http://example.com/ " + std::string(3000, 'Q') + "\n"), 0);
    EXPECT_EQ(rec.token, std::string(2047, 'Q'));
}

TEST_F(ThinclientTransport, AnswerIsTheResponseUrlOnlyForResultTwo)
{
    struct Case {
        int result;
        bool with_url;
        std::string reply;
    };
    const Case cases[] = {
        {2, true, "http://deny.test/x - - 0\r\n"},
        {2, false, kAllow},
        {1, true, kAllow},
        {-1, true, kAllow},
    };
    for (const Case &c : cases) {
        rec = Recorded{};
        rec.result = c.result;
        rec.set_response_url = c.with_url;
        rec.response_url = "http://deny.test/x";
        EXPECT_EQ(run("http://example.com/ -\n", "kap"), 0);
        EXPECT_EQ(reply(), c.reply);
        EXPECT_EQ(rec.protocol, "kap");
    }
}

TEST_F(ThinclientTransport, ReplyTooLongForTheBufferBecomesTheErrorReply)
{
    rec.result = 2;
    rec.set_response_url = true;
    rec.response_url = std::string(16000, 'u');
    EXPECT_EQ(run("http://example.com/ -\n"), 0);
    EXPECT_EQ(reply(), rec.response_url + " - - 0\r\n");
    rec.response_url = std::string(16400, 'u');
    EXPECT_EQ(run("http://example.com/ -\n"), 1);
    EXPECT_EQ(reply(), kError);
}

TEST_F(ThinclientTransport, OneRequestPerBatchAndIpv6PeersKeepTheirAddress)
{
    EXPECT_EQ(run("http://a.example/ -\nhttp://b.example/ -\n"), 0);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.url, "http://a.example/");
    EXPECT_EQ(conn_->rxbuflen, 0);
    rec = Recorded{};
    EXPECT_EQ(run("http://a.example/ -\n", "thinclient", "fd00:1234:5678:9abc::1"), 0);
    EXPECT_EQ(rec.ip, "fd00:1234:5678:9abc::1");
}

}  // namespace
