// The shipped UDP signatures beyond the case corpus: payloads cut at every position, each in a
// heap buffer of its exact size (AddressSanitizer sees any read outside it), the stand-alone
// operations, repeat completions and the DNS text's limits.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "pde_lockstep.h"
#include "pde_toys.h"

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// A response for host.test with the given answer records (owner c0 0c each).
std::string response(int answers, const std::string &records)
{
    return bytes({0x12, 0x34, 0x81, 0x80, 0, 1, answers >> 8, answers & 0xff, 0, 0, 0, 0}) + "\x04host\x04test" +
           bytes({0, 0, 1, 0, 1}) + records;
}

std::string a_record(int a, int b, int c, int d, uint32_t ttl)
{
    return bytes({0xc0, 0x0c, 0, 1, 0, 1, int(ttl >> 24), int((ttl >> 16) & 0xff), int((ttl >> 8) & 0xff),
                  int(ttl & 0xff), 0, 4, a, b, c, d});
}

const std::string kResponse = response(1, a_record(1, 2, 3, 4, 3600));

const std::string kHello = std::string("\x0d") + std::string(8, '\x11') + "Q043\x01" + std::string(12, '\0') +
                           bytes({0xa0, 1, 0, 0}) + "CHLO" + bytes({3, 0, 0, 0}) + std::string("PAD\0\x04\0\0\0", 8) +
                           std::string("SNI\0\x0d\0\0\0", 8) + std::string("VER\0\x11\0\0\0", 8) + "----host.testQ043";

// One call on an exact-size heap copy, freed before the next call.
int call(pdetoy::Flow &f, const std::string &payload)
{
    char *copy = static_cast<char *>(malloc(payload.size() == 0 ? 1 : payload.size()));
    memcpy(copy, payload.data(), payload.size());
    const int r = pde_lockstep_execute(&pde_set_shipped, &f.s, 17, copy, static_cast<int>(payload.size()));
    free(copy);
    pdetoy::check_record(f.s);
    return r;
}

TEST(UdpSignatures, DnsResponseCutAnywhereKeepsItsCountAndReadsOnlyTheCurrentPayload)
{
    pdetoy::Rows rows;
    ASSERT_EQ(kResponse.size(), 43u);
    for (size_t k = 1; k < kResponse.size(); k++) {
        pdetoy::Flow f;
        const int first = call(f, kResponse.substr(0, k));
        const int second = first == QX_PDE_CONTINUE ? call(f, kResponse.substr(k)) : first;
        if (k > 26)
            continue;  // the answers lie in a later payload than the question: checked by the corpus
        EXPECT_EQ(second, QX_PDE_MATCH) << k;
        EXPECT_EQ(f.s.pde_id, QX_PDE_ID_DNS) << k;
        EXPECT_EQ(f.s.dns_an_count, 0) << k;
        // A name begun in the earlier payload is not collected; the answer is, from either count byte.
        const bool name_cut = k > 12 && k <= 22;
        EXPECT_EQ(pdetoy::text(f.s.dns_name), name_cut ? "&a=1.2.3.4:3600" : "host.test/?a=1.2.3.4:3600") << k;
    }
}

TEST(UdpSignatures, QuicHelloCutAnywhereKeepsItsCountAndCopiesOnlyAWholeValue)
{
    pdetoy::Rows rows;
    ASSERT_EQ(kHello.size(), 79u);
    for (size_t k = 1; k < kHello.size(); k++) {
        pdetoy::Flow f;
        const int first = call(f, kHello.substr(0, k));
        if (first != QX_PDE_MATCH || f.s.pde_id < 0) {
            EXPECT_EQ(call(f, kHello.substr(k)), QX_PDE_MATCH) << k;
        }
        EXPECT_EQ(f.s.pde_id, QX_PDE_ID_QUIC) << k;
        EXPECT_EQ(f.s.quic_tag_count, 3u) << k;
        // Up to the padding the table lies in the second payload; later cuts walk it in the first,
        // where the name is whole only from offset 75 on.
        const bool named = k <= 38 || k >= 75;
        EXPECT_STREQ(f.s.quic_server_name, named ? "host.test" : nullptr) << k;
    }
}

TEST(UdpSignatures, StandAloneOperationsTheirTransportAndTheResetsMemory)
{
    pdetoy::Rows rows;
    for (const char *name : {"dns_udp", "quic_udp", "sip_udp", "qq_udp", "wechat_udp", "whatsappvoice_udp"}) {
        const pde_sig_def *d = pde_lockstep_find(&pde_set_shipped, name);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_NE(d->standalone, nullptr) << name;
    }
    pdetoy::Flow f;
    const pde before = f.s;
    EXPECT_EQ(pde_dns_udp_execute(&f.s, 6, 1, 2, kResponse.data(), static_cast<int>(kResponse.size())),
              QX_PDE_CONTINUE);
    EXPECT_EQ(memcmp(&before, &f.s, sizeof(pde)), 0);
    EXPECT_EQ(pde_dns_udp_execute(&f.s, 17, 1, 2, kResponse.data(), static_cast<int>(kResponse.size())),
              QX_PDE_MATCH);
    EXPECT_EQ(pdetoy::text(f.s.dns_name), "host.test/?a=1.2.3.4:3600");
    EXPECT_EQ(f.s.machine_state_udp_cs, 1);
    pde_reset(&f.s);
    EXPECT_EQ(f.s.pde_execute_fn, pde_dns_udp_execute);
}

// Kept state (no reset between): the second hello completes again without a second copy.
TEST(UdpSignatures, QuicRepeatCompletionKeepsTheFirstCopy)
{
    pdetoy::Rows rows;
    pdetoy::Flow f;
    const int len = static_cast<int>(kHello.size());
    EXPECT_EQ(pde_quic_udp_execute(&f.s, 17, 1, 2, kHello.data(), len), QX_PDE_MATCH);
    char *first = f.s.quic_server_name;
    ASSERT_STREQ(first, "host.test");
    EXPECT_EQ(pde_quic_udp_execute(&f.s, 17, 1, 2, kHello.data(), len), QX_PDE_MATCH);
    EXPECT_EQ(f.s.match_count, 2);
    EXPECT_EQ(f.s.quic_server_name, first);  // LeakSanitizer sees a lost copy
}

TEST(UdpSignatures, DnsTextStopsAtItsLimitsAndLaterShorterPiecesStillFit)
{
    pdetoy::Rows rows;
    std::string records;
    for (int i = 0; i < 120; i++)
        records += a_record(10, 20, 30, i, 4000000000u);
    pdetoy::Flow f;
    EXPECT_EQ(call(f, response(120, records)), QX_PDE_MATCH);
    EXPECT_EQ(f.s.pde_id, QX_PDE_ID_DNS);
    const std::string text = pdetoy::text(f.s.dns_name);
    EXPECT_EQ(f.s.dns_name.size, 1280);
    EXPECT_EQ(text.size(), 1277u);
    EXPECT_EQ(text.rfind("host.test/?a=10.20.30.0:4000000000&a=10.20.30.1:4000000000&", 0), 0u);
    // The items that no longer fit are left out whole; their one-character separators still go in.
    EXPECT_EQ(text.substr(text.size() - 2), "&&");
}

}  // namespace
