// The detection state: fresh and reset records, the entry point over the shipped signatures, the
// growable strings' growth and limits, the debugging dump and the table.
#include "pde.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde_product.h"
#include "qxtest.h"

namespace {

struct FreshState {
    pde state;
    FreshState() { pde_reset_fresh(&state); }
    ~FreshState() { pde_reset(&state); }
};

std::vector<int> machine_states(const pde &s)
{
    return {
#define QX_TEST_STATE(name) s.machine_state_##name##_cs,
        QX_PDE_ALL_MACHINES(QX_TEST_STATE)
#undef QX_TEST_STATE
    };
}

TEST(PdeReset, FreshRecordStartsEveryMachineWithNothingExtracted)
{
    pde state;
    memset(&state, 0xa5, sizeof(state));
    pde_reset_fresh(&state);
    EXPECT_EQ(state.pde_id, -1);
    EXPECT_EQ(state.pde_execute_fn, nullptr);
    const std::vector<int> states = machine_states(state);
    EXPECT_EQ(states.size(), 45u);
    for (int s : states)
        EXPECT_EQ(s, 1);
    for (const qx_growable_string *g : {&state.http_cmd, &state.http_host, &state.http_path, &state.rtsp_url,
                                        &state.dns_name}) {
        EXPECT_EQ(g->chars, nullptr);
        EXPECT_EQ(g->index, 0);
        EXPECT_EQ(g->size, 0);
    }
    EXPECT_EQ(state.tls_server_name, nullptr);
    EXPECT_EQ(state.quic_server_name, nullptr);
    EXPECT_EQ(state.dns_name_start, nullptr);
}

TEST(PdeReset, ResetRemembersTheHttpOrDnsOperationAndFreesTheTexts)
{
    struct Case {
        int detected;
        PDE_EXECUTE_FN expected;
    };
    FreshState f;
    // In sequence: a later detection of another protocol keeps what the earlier one left.
    for (const Case &c : std::vector<Case>{{QX_PDE_ID_HTTP, pde_http_tcp_execute},
                                           {QX_PDE_ID_DNS, pde_dns_udp_execute},
                                           {QX_PDE_ID_SSH, pde_dns_udp_execute}}) {
        f.state.pde_id = c.detected;
        qx_growable_string_append_chars(&f.state.http_host, "example.com", 11, 1024, 2048);
        f.state.tls_server_name = strdup("example.com");
        f.state.machine_state_tcp_cs = 0;
        pde_reset(&f.state);  // LeakSanitizer sees a text left behind
        EXPECT_EQ(f.state.pde_execute_fn, c.expected) << c.detected;
        EXPECT_EQ(f.state.pde_id, -1);
        EXPECT_EQ(f.state.http_host.chars, nullptr);
        EXPECT_EQ(f.state.tls_server_name, nullptr);
        EXPECT_EQ(f.state.machine_state_tcp_cs, 1);
    }
}

TEST(PdeExecute, MachinesWithoutSignaturesRejectPayloadOfTheirTransport)
{
    const char payload[] = "hello";
    struct Case {
        uint8_t protocol;
        int len;
        int expected;
        int tcp_state;
        int udp_state;
    };
    const Case cases[] = {
        {1, 5, QX_PDE_UNKNOWN, 1, 1},     // not a transport of the engine: untouched
        {6, 0, QX_PDE_CONTINUE, 1, 1},    // empty payload: nothing consumed
        {6, 5, QX_PDE_CONTINUE, -1, 1},   // Tango's offsets keep the flow alive to its 13th byte
        {17, 5, QX_PDE_UNKNOWN, 1, 0},
        {17, 0, QX_PDE_CONTINUE, 1, 1},
    };
    for (const Case &c : cases) {
        FreshState f;
        pde before = f.state;
        const int r = pde_execute(&f.state, c.protocol, 1024, 80, payload, c.len);
        EXPECT_EQ(r, c.expected) << int(c.protocol) << "/" << c.len;
        // -1: a live product state that is not final.
        if (c.tcp_state == -1) {
            EXPECT_GT(f.state.machine_state_tcp_cs, 1);
            EXPECT_LT(static_cast<uint32_t>(f.state.machine_state_tcp_cs), pde_products_shipped.tcp->first_final);
        } else {
            EXPECT_EQ(f.state.machine_state_tcp_cs, c.tcp_state);
        }
        EXPECT_EQ(f.state.machine_state_udp_cs, c.udp_state);
        if (c.protocol == 1) {
            EXPECT_EQ(memcmp(&before, &f.state, sizeof(pde)), 0);
        }
    }
}

TEST(PdeExecute, ResultRulesOfTheMachinesAfterRejectionAndOnTheOtherTransport)
{
    const char payload[] = "x";
    FreshState f;
    // One byte starts nothing but Tango's offsets; the thirteenth byte rejects them.
    EXPECT_EQ(pde_tcp_execute(&f.state, 6, 1, 2, payload, 1), QX_PDE_CONTINUE);
    const char rest[] = "bcdefghijklX";
    EXPECT_EQ(pde_tcp_execute(&f.state, 6, 1, 2, rest, 12), QX_PDE_UNKNOWN);
    // Rejected already: an empty payload keeps the answer.
    EXPECT_EQ(pde_tcp_execute(&f.state, 6, 1, 2, payload, 0), QX_PDE_UNKNOWN);
    // The other transport changes nothing.
    EXPECT_EQ(pde_udp_execute(&f.state, 6, 1, 2, payload, 1), QX_PDE_CONTINUE);
    EXPECT_EQ(f.state.machine_state_udp_cs, 1);
    EXPECT_EQ(pde_http_tcp_execute(&f.state, 17, 1, 2, payload, 1), QX_PDE_CONTINUE);
    // The DNS signature takes any first byte as its identifier's.
    EXPECT_EQ(pde_dns_udp_execute(&f.state, 17, 1, 2, payload, 1), QX_PDE_CONTINUE);
    EXPECT_GT(f.state.machine_state_dns_udp_cs, 1);
    f.state.pde_id = QX_PDE_RESET;
    EXPECT_EQ(pde_udp_execute(&f.state, 17, 1, 2, payload, 1), QX_PDE_RESET);
}

TEST(PdeGrowableString, GrowsByTheStepAndStopsAtTheMaximum)
{
    // http_cmd: step 32, maximum 1024.
    qx_growable_string s{};
    std::vector<uint16_t> sizes;
    for (int i = 0; i < 40; i++) {
        qx_growable_string_append_char(&s, static_cast<char>('a' + i % 26), 32, 1024);
        sizes.push_back(s.size);
    }
    EXPECT_EQ(sizes[0], 32);
    EXPECT_EQ(sizes[28], 32);
    EXPECT_EQ(sizes[29], 64);  // the 30th byte
    EXPECT_EQ(s.index, 40);
    EXPECT_EQ(strlen(s.chars), 40u);
    for (int i = 40; i < 1100; i++) {
        const uint16_t before = s.size;
        qx_growable_string_append_char(&s, 'x', 32, 1024);
        if (i == 1021) {
            EXPECT_EQ(before, 1024);
            EXPECT_EQ(s.size, 1056);  // the 1022nd byte
        }
    }
    EXPECT_EQ(s.size, 1056);
    EXPECT_EQ(s.index, 1053);
    EXPECT_EQ(strlen(s.chars), 1053u);
    free(s.chars);

    // dns_name: an append that does not fit the first buffer is dropped whole.
    qx_growable_string d{};
    const std::string text(300, 'n');
    qx_growable_string_append_chars(&d, text.data(), 300, 256, 1048);
    EXPECT_EQ(d.size, 256);
    EXPECT_EQ(d.index, 0);
    ASSERT_NE(d.chars, nullptr);
    EXPECT_EQ(d.chars[0], '\0');
    free(d.chars);
}

// The inline append takes no call while there is room or the text is at its cap: it must leave
// the same text, length and size as the call after every byte, growth and drop alike.
TEST(PdeGrowableString, TheInlineAppendAgreesWithTheCall)
{
    struct Case {
        int step, max, bytes;
    } cases[] = {
        {32, 1024, 1100},        // the step and the cap
        {1024, 2048, 3200},      // a cap below the last growth's size
        {256, 1048, 1100},       // a cap that is no multiple of the step
        {4, 2, 10},              // a cap below the first buffer
        {0, 100, 5},             // no step: nothing is ever allocated
        {16384, 65535, 70000},   // the 16-bit size stops the growth
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << " max " << c.max);
        qx_growable_string call{}, put{};
        qxtest::StreamCapture out(1, stdout);
        int unbuffered = 0;
        for (int i = 0; i < c.bytes; i++) {
            unbuffered += call.chars == nullptr && c.step <= 0 ? 1 : 0;
            const char ch = static_cast<char>('a' + i % 26);
            qx_growable_string_append_char(&call, ch, c.step, c.max);
            qx_growable_string_put_char(&put, ch, c.step, c.max);
            ASSERT_EQ(put.index, call.index) << "byte " << i;
            ASSERT_EQ(put.size, call.size) << "byte " << i;
            ASSERT_EQ(put.chars == nullptr, call.chars == nullptr) << "byte " << i;
        }
        if (call.chars != nullptr) {
            EXPECT_STREQ(put.chars, call.chars);
        }
        // Without a buffer both report every byte.
        std::string reports;
        for (int i = 0; i < 2 * unbuffered; i++)
            reports += "Can't Append Chars are NULL\n";
        EXPECT_EQ(out.text(), reports);
        free(call.chars);
        free(put.chars);
    }
}

TEST(PdeGrowableString, AnAppendPastTheMaximumWithoutBufferIsReported)
{
    qx_growable_string s{};
    const std::string text(40, 'a');
    qxtest::StreamCapture out(1, stdout);
    qx_growable_string_append_chars(&s, text.data(), 40, 32, 16);
    EXPECT_EQ(out.text(), "Can't Append Chars are NULL\n");
    EXPECT_EQ(s.chars, nullptr);
    EXPECT_EQ(s.index, 0);
}

TEST(PdeHexdump, TwoLinesWithBlanksPastTheEnd)
{
    qxtest::StreamCapture out(1, stdout);
    pde_hexdump(0, "0123456789ABCDEFGHIJ", 20);
    EXPECT_EQ(out.text(), "0000:  30313233 34353637 38394142 43444546    0123456789ABCDEF\n"
                          "0010:  4748494a" +
                              std::string(31, ' ') + "GHIJ" + std::string(12, ' ') + "\n");
}

TEST(PdeInfo, RowsNamesAndFlags)
{
    struct Case {
        int id;
        const char *short_name;
        const char *full_name;
    };
    const Case cases[] = {
        {0, nullptr, nullptr},
        {QX_PDE_ID_HTTP, "http", "http"},
        {QX_PDE_ID_MSNFILETRANSFER, "msnfiletransfer", "msn-filetransfer.im"},
        {QX_PDE_ID_DNS, "dns", "dns.misc"},
        {46, nullptr, nullptr},
        {47, nullptr, nullptr},
    };
    EXPECT_EQ(QX_PDE_ID_MSNFILETRANSFER, 32);
    EXPECT_EQ(QX_PDE_ID_DNS, 45);
    for (const Case &c : cases) {
        const pde_metadata &row = pde_info[c.id];
        if (c.short_name == nullptr) {
            EXPECT_EQ(row.short_name, nullptr) << c.id;
            EXPECT_EQ(row.full_name, nullptr) << c.id;
        } else {
            EXPECT_STREQ(row.short_name, c.short_name);
            EXPECT_STREQ(row.full_name, c.full_name);
        }
    }
    for (int id = 0; id < QX_PDE_MAX_ID; id++) {
        EXPECT_EQ(pde_info[id].disabled.load(), 0) << id;
        if (id >= 1 && id <= 45) {
            EXPECT_NE(pde_info[id].short_name, nullptr) << id;
        }
    }
}

}  // namespace
