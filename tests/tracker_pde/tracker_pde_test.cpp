// The flow tracker in detection mode against a scripted detection engine: this program links its
// own union machines in place of the real drivers, each call counted and answered as the test says
// (result, protocol row, HTTP sub-row and the texts a signature would extract), so every row of
// the report table can be reached before the signatures exist.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "pde.h"
#include "tracker.h"
#include "tracker_frames.h"

namespace {

// What the next calls answer.
struct Script {
    // The defaults describe a match that names no row: id -1 and no texts. An empty text stands
    // for one the signature did not extract.
    int result = QX_PDE_MATCH;
    int id = -1;
    int sub_id = 0;
    std::string cmd{}, host{}, path{}, tls{}, dns{}, rtsp{}, quic{};
    int calls = 0;
};
// Shared by the tests, which set it before they feed a packet, and the union functions below,
// which read it and count in it.
Script script;

// An empty text appends nothing, so the state's string stays untouched and the tracker sees no
// text, not an empty one.
void put(qx_growable_string *s, const std::string &text)
{
    if (!text.empty())
        qx_growable_string_append_chars(s, text.data(), static_cast<int>(text.size()), 64, 4096);
}

// The state gets a heap copy of its own, so a later change of the script cannot reach into it.
char *copy_or_null(const std::string &text) { return text.empty() ? nullptr : strdup(text.c_str()); }

// Counts first, so calls answered with reset, continue or unknown are counted as well. Only a
// match writes to the state; the other results leave the row and the texts as they were.
int scripted(struct pde *state)
{
    script.calls++;
    if (script.result != QX_PDE_MATCH)
        return script.result;
    state->pde_id = script.id;
    state->pde_http_sub_id = script.sub_id;
    put(&state->http_cmd, script.cmd);
    put(&state->http_host, script.host);
    put(&state->http_path, script.path);
    put(&state->dns_name, script.dns);
    put(&state->rtsp_url, script.rtsp);
    state->tls_server_name = copy_or_null(script.tls);
    state->quic_server_name = copy_or_null(script.quic);
    return QX_PDE_MATCH;
}

}  // namespace

// These definitions satisfy the linker for both unions. They ignore the payload and the ports, so
// what a test feeds decides only whether detection is called, never what it answers.
int pde_tcp_execute(struct pde *state, uint8_t, uint16_t, uint16_t, const char *, int) { return scripted(state); }
int pde_udp_execute(struct pde *state, uint8_t, uint16_t, uint16_t, const char *, int) { return scripted(state); }

namespace {

using namespace trackertest;
using fr::kAck;
using fr::kPsh;

// pde_info is global to the program, so each row's disabled flag is saved before a test and put
// back after it. Without that, rows switched by one test would leak into the next. The script
// starts from its defaults each time.
class TrackerPde : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int row = 0; row < QX_PDE_MAX_ID; ++row)
            saved_[row] = pde_info[row].disabled.load();
        script = Script{};
    }
    void TearDown() override
    {
        for (int row = 0; row < QX_PDE_MAX_ID; ++row)
            pde_info[row].disabled.store(saved_[row]);
    }

private:
    int saved_[QX_PDE_MAX_ID];
};

TEST_F(TrackerPde, ReportsFollowTheDetectedRowAndItsTexts)
{
    // One row is a scripted answer and the report it must lead to. The method keeps its HTTP_NONE
    // default in the rows that are not HTTP.
    struct Case {
        const char *what;
        Script script;
        uint16_t port;
        bool v6;
        std::string name;
        std::string url;
        int method = HTTP_NONE;
    } cases[] = {
        {"CONNECT to 443", {.id = 6, .cmd = "CONNECT", .path = "h:443"}, 80, false, "http", "https://h:443", HTTP_CONNECT},
        {"CONNECT to 8080", {.id = 6, .cmd = "CONNECT", .path = "h:8080"}, 80, false, "http", "http://h:8080", HTTP_CONNECT},
        {"absolute path", {.id = 6, .cmd = "GET", .path = "http://x/y"}, 80, false, "http", "http://x/y", HTTP_GET},
        {"GET with Host", {.id = 6, .cmd = "GET", .host = "h", .path = "/a"}, 80, false, "http", "http://h/a", HTTP_GET},
        {"HTTP sub-row", {.id = 6, .sub_id = 2, .cmd = "GET", .host = "h", .path = "/a"}, 80, false, "itunes.media",
         "http://h/a", HTTP_GET},
        {"GET without Host", {.id = 6, .cmd = "GET", .path = "/a"}, 80, false, "http", "http://192.0.2.7/a", HTTP_GET},
        {"GET without path", {.id = 6, .cmd = "GET", .host = "h"}, 80, false, "http", "http://h", HTTP_GET},
        // A Host text is a host only without the blanks around it and without a line break.
        {"Host with CR LF", {.id = 6, .cmd = "GET", .host = "a\r\nb", .path = "/p q"}, 80, false, "http",
         "http://192.0.2.7/p%20q", HTTP_GET},
        {"Host running into the next line", {.id = 6, .cmd = "GET", .host = "\r\nAccept: y", .path = "/x"}, 80, false,
         "http", "http://192.0.2.7/x", HTTP_GET},
        {"Host of blanks", {.id = 6, .cmd = "GET", .host = " \t ", .path = "/x"}, 80, false, "http",
         "http://192.0.2.7/x", HTTP_GET},
        {"Host in blanks", {.id = 6, .cmd = "GET", .host = "\tfoo ", .path = "/x"}, 80, false, "http",
         "http://foo/x", HTTP_GET},
        {"Host with an inner blank", {.id = 6, .cmd = "GET", .host = "a b", .path = "/x"}, 80, false, "http",
         "http://a%20b/x", HTTP_GET},
        {"Host of blanks, IPv6", {.id = 6, .cmd = "GET", .host = " ", .path = "/x"}, 80, true, "http",
         "http://[2001:db8::1]/x", HTTP_GET},
        {"other method", {.id = 6, .cmd = "PROPFIND", .host = "h", .path = "/x"}, 80, false, "http", "http://h/x",
         HTTP_PROPFIND},
        {"token outside the table", {.id = 6, .cmd = "BREW", .host = "h", .path = "/x"}, 80, false, "http",
         "http://h/x", HTTP_OTHER},
        {"TLS name to 443", {.id = 13, .tls = "s"}, 443, false, "https", "https://s"},
        {"TLS name to 8443", {.id = 13, .tls = "s"}, 8443, false, "ssl.misc", "ssl://s:8443/"},
        {"TLS nameless to 443", {.id = 13}, 443, false, "https", "https://192.0.2.7"},
        {"DNS", {.id = 45, .dns = "a.example.com/"}, 53, false, "dns.misc", "dns://a.example.com/"},
        {"RTSP", {.id = 37, .rtsp = "h/m"}, 554, false, "rtsp.media", "rtsp://h/m"},
        {"QUIC", {.id = 43, .quic = "q"}, 443, false, "quic.misc", "quic://q"},
        {"no text, IPv6", {.id = 15}, 6881, true, "bittorrent.p2p", "bittorrent://[2001:db8::1]:6881/"},
    };
    // Most cases share the same addresses and port, so a tracker of its own makes each case's
    // packet the first of its flow.
    for (const Case &c : cases) {
        TrackerPtr t = make_tracker(TRACKER_USE_PDE);
        ASSERT_TRUE(t);
        // The copy also sets calls back to 0, which is why the check at the end of the loop can
        // expect exactly 1.
        script = c.script;
        Conn conn{.sport = c.port};
        if (c.v6) {
            conn.client = "2001:db8::2";
            conn.server = "2001:db8::1";
            conn.v6 = true;
        }
        // The payload is filler. The URL comes from the scripted texts and, where a host is
        // lacking, from the server's address.
        const Answer a = feed(t.get(), conn.c(kPsh | kAck, "payload"));
        EXPECT_EQ(a.result, TRACKER_POLICY) << c.what;
        EXPECT_EQ(a.name, c.name) << c.what;
        EXPECT_EQ(a.url, c.url) << c.what;
        EXPECT_EQ(a.method, c.method) << c.what;
        EXPECT_EQ(script.calls, 1) << c.what;
    }
}

TEST_F(TrackerPde, RowsWithoutReportAndFollowUps)
{
    const Conn conn;
    {
        SCOPED_TRACE("reset, continue, match without row");
        TrackerPtr t = make_tracker(TRACKER_USE_PDE);
        // All three answers go to one flow, and none of them ends its detection: each next packet
        // is run again, which makes three calls.
        for (const int result : {QX_PDE_RESET, QX_PDE_CONTINUE, QX_PDE_MATCH}) {
            script.result = result;
            script.id = -1;
            const Answer a = feed(t.get(), conn.c(kPsh | kAck, "payload"));
            EXPECT_EQ(a.result, TRACKER_ALLOW) << result;
            EXPECT_FALSE(a.has_url) << result;
        }
        EXPECT_EQ(script.calls, 3);
        // Unknown is the answer that ends it. The first of the two packets makes call 4, and the
        // second makes none.
        script.result = QX_PDE_UNKNOWN;
        feed(t.get(), conn.c(kPsh | kAck, "payload"));
        feed(t.get(), conn.c(kPsh | kAck, "payload"));
        EXPECT_EQ(script.calls, 4) << "an ignored flow is not run again";
    }
    {
        SCOPED_TRACE("HTTP follow-ups");
        TrackerPtr t = make_tracker(TRACKER_USE_PDE);
        // A whole new script, so calls counts from 0 again in this block.
        script = Script{.id = 6, .cmd = "GET", .host = "h", .path = "/a"};
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, kGetA)).url, "http://h/a");
        // A response, ten bytes that begin no known method and a "GET" cut off after three bytes:
        // all pass without a report and without a detection call.
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, kOk)).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "xxxxxxxxxx")).result, TRACKER_ALLOW);
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "GET")).result, TRACKER_ALLOW);
        EXPECT_EQ(script.calls, 1) << "the rest of the exchange, and what may not start a request, is not run";
        // Only the path changes, so the count goes on from 1, and the URL proves that the second
        // request was detected afresh and not reported from the first.
        script.path = "/b";
        EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, kGetB)).url, "http://h/b");
        EXPECT_EQ(script.calls, 2);
    }
    {
        SCOPED_TRACE("DNS messages beyond the packet budget");
        TrackerPtr t = make_tracker(TRACKER_USE_PDE);
        script = Script{.id = 45, .dns = "a.example.com/"};
        const Conn dns{.sport = 53};
        // One tracker and one flow for all twenty messages: each must be reported again, so a
        // report neither ends the flow's detection nor uses it up.
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(feed(t.get(), dns.cu(fr::dns_message("a.example.com"))).url, "dns://a.example.com/") << i;
    }
}

// A detected flow's report holds it until the decision is recorded, with the mark or with a caller
// that records decisions: its opening sent again is dropped unread while pending, and for good
// once denied (then marked to be reset again); allowed, the flow goes on classified, unreported.
TEST_F(TrackerPde, ADetectedFlowsDecisionHoldsWithOrWithoutTheMark)
{
    // Four runs: each of the two modes, once with the flow allowed and once with it denied.
    for (const uint32_t mode : {static_cast<uint32_t>(TRACKER_POLICY_INPROGRESS_MARK),
                                static_cast<uint32_t>(TRACKER_POLICY_DECISIONS)})
        for (const int denied : {0, 1}) {
            SCOPED_TRACE(std::string(mode == TRACKER_POLICY_DECISIONS ? "decisions" : "mark") +
                         (denied ? ", denied" : ", allowed"));
            TrackerPtr t = make_tracker(TRACKER_USE_PDE | mode);
            script = Script{.id = 15};
            const Conn conn{.sport = 6881};
            // The literal is split because a hex escape takes every hex digit that follows: in one
            // piece, the B of BitTorrent would become part of the escape.
            const Bytes opening = conn.c(kPsh | kAck, "\x13" "BitTorrent protocol");
            EXPECT_EQ(feed(t.get(), opening).url, "bittorrent://192.0.2.7:6881/");
            // No decision is recorded yet, so the copy is dropped but not marked for another
            // reset.
            const Answer pending = feed(t.get(), opening);
            EXPECT_EQ(pending.result, TRACKER_DROP);
            EXPECT_EQ(pending.deny_again, 0);
            // Recording answers TRACKER_ALLOW even for a denial; the decision shows only on the
            // packets that follow.
            EXPECT_EQ(policy(t.get(), conn.c(kAck), denied), TRACKER_ALLOW);
            const Answer again = feed(t.get(), opening);
            EXPECT_EQ(again.result, denied ? TRACKER_DROP : TRACKER_ALLOW);
            EXPECT_FALSE(again.has_url);
            // Of the four runs only the denied one under TRACKER_POLICY_DECISIONS expects 1. A
            // denial under the mark drops the copy as well, but leaves this at 0.
            EXPECT_EQ(again.deny_again, denied && mode == TRACKER_POLICY_DECISIONS ? 1 : 0);
            // New bytes follow the decision just as the repeated opening does.
            EXPECT_EQ(feed(t.get(), conn.c(kPsh | kAck, "more")).result, denied ? TRACKER_DROP : TRACKER_ALLOW);
            EXPECT_EQ(script.calls, 1) << "detection ran on the first copy alone";
        }
}

}  // namespace
