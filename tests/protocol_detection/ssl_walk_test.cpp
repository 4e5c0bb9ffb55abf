// The TLS walk over hellos cut anywhere: every payload lives in a heap block of exactly its size,
// freed after the call, so that a read past it shows under the address sanitizer; the name comes
// out whole however the hello is cut.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde_lockstep.h"
#include "pde_toys.h"

namespace {

std::string unhex(const char *hex)
{
    std::string out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

const std::string kX = unhex(
    "16030100470100004303030000000000000000000000000000000000000000000000000000000000000000000002c02f010000"
    "1800000014001200000f686f73742e6578616d706c652e7879");
const std::string kH = unhex(
    "160301003f0100003b03030000000000000000000000000000000000000000000000000000000000000000000004002f0035"
    "0100000e0000000a00080000056e616d6531");
const std::string kT = unhex(
    "31515456305130343343484c4f03000000504144000a000000534e49000f00000056455200130000002d2d2d2d2d2d2d2d2d2d"
    "6e616d653151303433");
const std::string kV = unhex(
    "16030111220133445503010000000000000000000000000000000000000000000000000000000000000000000000000000002300"
    "60600000000000fcff03805900");
const std::string kW = unhex(
    "1603011122013344550301000000000000000000000000000000000000000000000000000000000000000020aaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa000000000000230060600000000000fcff03805900");

enum class Mode { Union, Ssl, Viber };

// One call on an exact-size heap copy of the piece.
int feed(struct pde *s, Mode mode, const std::string &piece)
{
    char *copy = static_cast<char *>(malloc(piece.size()));
    memcpy(copy, piece.data(), piece.size());
    const int len = static_cast<int>(piece.size());
    int r;
    if (mode == Mode::Union)
        r = pde_tcp_execute(s, 6, 1, 443, copy, len);
    else if (mode == Mode::Ssl)
        r = pde_ssl_tcp_execute(s, 6, 1, 443, copy, len);
    else
        r = pde_viber_tcp_execute(s, 6, 1, 443, copy, len);
    free(copy);
    if (s->tls_server_name != nullptr) {
        EXPECT_LE(strlen(s->tls_server_name), 300u);
    }
    return r;
}

std::string name_of(const struct pde &s)
{
    return s.tls_server_name == nullptr ? "-" : s.tls_server_name;
}

// The hello in the given pieces; returns the name held at the end.
std::string run_cut(Mode mode, const std::string &m, const std::vector<size_t> &cuts, bool *pending)
{
    pdetoy::Flow f;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t to = i < cuts.size() ? cuts[i] : m.size();
        feed(&f.s, mode, m.substr(from, to - from));
        from = to;
    }
    *pending = pde_tls_walk_pending(&f.s);
    return name_of(f.s);
}

TEST(SslWalk, NamesComeOutWholeHoweverTheHelloIsCut)
{
    pdetoy::Rows rows;
    struct {
        const std::string *m;
        const char *name;
    } named[] = {{&kX, "host.example.xy"}, {&kH, "name1"}};
    for (Mode mode : {Mode::Union, Mode::Ssl})
        for (const auto &c : named) {
            bool pending = true;
            EXPECT_EQ(run_cut(mode, *c.m, {}, &pending), c.name);
            for (size_t k = 1; k < c.m->size(); k++) {
                EXPECT_EQ(run_cut(mode, *c.m, {k}, &pending), c.name) << "cut after " << k;
                EXPECT_FALSE(pending) << k;
                for (size_t j = k + 1; j < c.m->size(); j++)
                    ASSERT_EQ(run_cut(mode, *c.m, {k, j}, &pending), c.name) << "cut after " << k << " and " << j;
            }
            // One byte a call: the name still gathered whole.
            std::vector<size_t> every;
            for (size_t k = 1; k < c.m->size(); k++)
                every.push_back(k);
            EXPECT_EQ(run_cut(mode, *c.m, every, &pending), c.name);
        }
}

TEST(SslWalk, EveryCutStaysInsideItsPayload)
{
    pdetoy::Rows rows;
    rows.enable(QX_PDE_ID_SSL);
    rows.enable(QX_PDE_ID_VIBER);
    for (const std::string *m : {&kX, &kH, &kT, &kV, &kW})
        for (Mode mode : {Mode::Union, Mode::Ssl, Mode::Viber})
            for (size_t k = 1; k < m->size(); k++)
                for (size_t j = k; j <= m->size(); j++) {
                    bool pending;
                    std::vector<size_t> cuts = {k};
                    if (j > k && j < m->size())
                        cuts.push_back(j);
                    run_cut(mode, *m, cuts, &pending);
                }
    // The tag table's name is taken when the table's first byte opens a payload too.
    bool pending;
    EXPECT_EQ(run_cut(Mode::Union, kT, {17}, &pending), "name1");
    EXPECT_EQ(run_cut(Mode::Ssl, kT, {13, 17}, &pending), "name1");
}

TEST(SslWalk, StandAloneFedAgainAfterItsMatch)
{
    pdetoy::Flow f;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(feed(&f.s, Mode::Ssl, kH), QX_PDE_MATCH);
        EXPECT_EQ(name_of(f.s), "name1");
    }
    EXPECT_EQ(feed(&f.s, Mode::Ssl, kX), QX_PDE_MATCH);
    pdetoy::Flow g;
    EXPECT_EQ(feed(&g.s, Mode::Viber, kV), QX_PDE_MATCH);
    EXPECT_EQ(g.s.pde_id, QX_PDE_ID_VIBER);
    EXPECT_EQ(feed(&g.s, Mode::Viber, kW), QX_PDE_MATCH);
}

// The stand-alone operations answer only TCP: another protocol leaves the record as it was.
TEST(SslWalk, StandAloneIgnoresOtherProtocols)
{
    pdetoy::Flow f;
    EXPECT_EQ(pde_ssl_tcp_execute(&f.s, 17, 1, 443, kH.data(), static_cast<int>(kH.size())), QX_PDE_CONTINUE);
    EXPECT_EQ(pde_viber_tcp_execute(&f.s, 17, 1, 443, kV.data(), static_cast<int>(kV.size())), QX_PDE_CONTINUE);
    EXPECT_EQ(f.s.machine_state_ssl_tcp_cs, 1);
    EXPECT_EQ(f.s.machine_state_viber_tcp_cs, 1);
    EXPECT_EQ(f.s.pde_id, -1);
    EXPECT_EQ(f.s.tls_server_name, nullptr);
    EXPECT_FALSE(pde_tls_walk_pending(&f.s));
}

// A cut name's block is freed by the reset when the rest never comes.
TEST(SslWalk, ResetFreesACutName)
{
    pdetoy::Flow f;
    feed(&f.s, Mode::Union, kX.substr(0, 66));
    EXPECT_NE(f.s.fb_ssl_data_start, nullptr);
    EXPECT_TRUE(pde_tls_walk_pending(&f.s));
    pde_reset(&f.s);
    EXPECT_EQ(f.s.fb_ssl_data_start, nullptr);
    EXPECT_FALSE(pde_tls_walk_pending(&f.s));
    EXPECT_EQ(feed(&f.s, Mode::Union, kX), QX_PDE_MATCH);
    EXPECT_EQ(name_of(f.s), "host.example.xy");
}

}  // namespace
