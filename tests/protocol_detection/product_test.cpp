// The product machine: the compiler's product stage (numbering, minimality, its stop) and the
// product runner under threads. That it behaves as the lock-step runner does is shown by the
// corpus on both engines, the probe, the differential fuzz target and the soak.
#include <dirent.h>
#include <stdio.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flows_while_rows_flip.h"
#include "pde_diff.h"

#include "pde.h"
#include "pde_engine.h"
#include "pde_product.h"
#include "pdec.h"

namespace {

bool compile_file(const std::string &path, pdec::Signature *sig)
{
    std::string text, error;
    return pdeengine::read_text(path, &text) && pdec::compile(path, text, sig, &error);
}

// A signature alone has no tuple but its own positions: without C++ actions (whose outcomes give
// further successors) its product is its own minimal machine, renumbered with the finals last.
// With guards it may be smaller: a state that reads a row whose value changes nothing on that byte
// is the product's twin of one that does not read it.
TEST(ProductStage, ASignatureAloneIsItsOwnMinimalMachine)
{
    int checked = 0;
    DIR *d = opendir(QX_PDE_TOY_DIR);
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() < 5 || n.compare(n.size() - 4, 4, ".sig") != 0)
            continue;
        pdec::Signature sig;
        ASSERT_TRUE(compile_file(std::string(QX_PDE_TOY_DIR) + "/" + n, &sig)) << n;
        if (!sig.calls.empty())
            continue;
        pdec::Product p;
        std::string error;
        ASSERT_TRUE(pdec::build_product({&sig}, sig.transport, &p, &error)) << n << ": " << error;
        uint32_t finals = 0;
        for (const pdec::State &s : sig.states)
            finals += (s.flags & PDE_SIG_FINAL) != 0;
        if (sig.rows.empty()) {
            EXPECT_EQ(p.state_count, sig.states.size()) << n;
            EXPECT_EQ(p.first_final, p.state_count - finals) << n;
        } else {
            EXPECT_LE(p.state_count, sig.states.size()) << n;
        }
        checked++;
    }
    closedir(d);
    EXPECT_GE(checked, 10);
}

// Past its state limit (65,535 in the build; a small one here, to keep the test short) the stage
// stops and names the pair that multiplies: two counters of coprime periods give 7 x 11 positions.
TEST(ProductStage, StopsPastTheStateLimitNamingThePairsThatMultiply)
{
    const char *const defs[] = {
        "signature ca tcp\nid 1\npattern\n(any{7})* 'Z' complete(1)\n",
        "signature cb tcp\nid 2\npattern\n(any{11})* 'Y' complete(2)\n",
    };
    std::vector<pdec::Signature> sigs(2);
    for (int i = 0; i < 2; i++) {
        std::string error;
        ASSERT_TRUE(pdec::compile("counter.sig", defs[i], &sigs[i], &error)) << error;
    }
    pdec::Product p;
    std::string error;
    ASSERT_TRUE(pdec::build_product({&sigs[0], &sigs[1]}, 6, &p, &error, 1000)) << error;
    EXPECT_GE(p.state_count, 7u * 11u);
    EXPECT_FALSE(pdec::build_product({&sigs[0], &sigs[1]}, 6, &p, &error, 70));
    EXPECT_NE(error.find("more than 70"), std::string::npos) << error;
    EXPECT_NE(error.find("ca_tcp x cb_tcp"), std::string::npos) << error;
}

// The counts beside the reference's (a diagnostic, not a gate), the tables and the record's size.
TEST(ProductStage, StateCountsBesideTheReference)
{
    const struct {
        const pde_product *m;
        unsigned ref_states, ref_first;
    } rows[] = {{pde_products_shipped.tcp, 14331, 10618}, {pde_products_shipped.udp, 1213, 659}};
    for (const auto &r : rows) {
        ASSERT_NE(r.m, nullptr);
        printf("product %s: %u states, non-final %u, final %u (first final %u), tables %u bytes; reference %u "
               "states, non-final %u, final %u\n",
               r.m->name, r.m->state_count, r.m->first_final, r.m->state_count - r.m->first_final, r.m->first_final,
               r.m->table_bytes, r.ref_states, r.ref_first, r.ref_states - r.ref_first);
        EXPECT_GT(r.m->first_final, 1u);
        EXPECT_LE(r.m->first_final, r.m->state_count);
        EXPECT_LE(r.m->table_bytes, 16u << 20);
    }
    printf("sizeof(struct pde) = %zu\n", sizeof(struct pde));
}

std::string be16(size_t v)
{
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// A ClientHello record with a 32-byte session id, four suites and the name after an extension
// that is passed over.
std::string hello(const std::string &name)
{
    const std::string sni = be16(0) + be16(name.size() + 5) + be16(name.size() + 3) + std::string(1, '\0') +
                            be16(name.size()) + name;
    const std::string ext = be16(0x17) + be16(3) + "abc" + sni;
    std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\x20') +
                       std::string(32, 's') + be16(8) + std::string(8, '\x13') + std::string("\x01\x00", 2) +
                       be16(ext.size()) + ext;
    const std::string hs = std::string("\x01\x00", 2) + be16(body.size()) + body;
    return std::string("\x16\x03\x01", 3) + be16(hs.size()) + hs;
}

// Counts the bytes the runner shows its hook.
void count_byte(void *context, int)
{
    ++*static_cast<int *>(context);
}

// The shipped path runs without a hook and passes over stretches and calls the hooked runs (which
// the corpus and the differential target check against the oracle) take byte by byte in the
// tests: cut anywhere into two calls, under all rows and the tracker's, it ends where they end
// and with the same record, and the hook was shown the bytes the lock-step runner examines.
TEST(ProductRunner, TheShippedPathEndsAsTheHookedOneOnEveryCut)
{
    const std::string payloads[] = {hello("www.example.test"), "GET /a HTTP/1.1\r\nHost: hostA\r\n\r\n",
                                    "USER x\r\nPASS p\r\nSTAT\r\n",
                                    std::string("\x00\x00\x00\x47", 4) + std::string(12, 'z') + "ANDROID_"};
    pdediff::Flags saved;
    saved.save();
    const pde_product *m = pde_products_shipped.tcp;
    for (int rows = 0; rows < 2; rows++) {
        pdediff::set_rows(rows, 0);
        for (const std::string &p : payloads)
            for (size_t cut = 0; cut <= p.size(); cut++) {
                struct pde shipped, hooked, oracle;
                pde_reset_fresh(&shipped);
                pde_reset_fresh(&hooked);
                pde_reset_fresh(&oracle);
                const std::string pieces[] = {p.substr(0, cut), p.substr(cut)};
                for (const std::string &piece : pieces) {
                    const int len = static_cast<int>(piece.size());
                    const int rs = pde_product_execute(m, &shipped, &shipped.machine_state_tcp_cs, piece.data(), len);
                    int shown = 0, examined = 0;
                    pde_lockstep_hook hp{count_byte, &shown, 0, nullptr};
                    const int rh = pde_product_execute_hooked(m, &hooked, &hooked.machine_state_tcp_cs, piece.data(),
                                                              len, &hp);
                    pde_lockstep_hook hl{count_byte, &examined, 0, nullptr};
                    pde_lockstep_execute_hooked(&pde_set_shipped, &oracle, 6, piece.data(), len, &hl);
                    EXPECT_EQ(pdediff::view(shipped, rs, shipped.machine_state_tcp_cs, hp.examined),
                              pdediff::view(hooked, rh, hooked.machine_state_tcp_cs, hp.examined))
                        << "rows " << rows << " payload of " << p.size() << " cut " << cut;
                    EXPECT_EQ(shown, examined) << "rows " << rows << " payload of " << p.size() << " cut " << cut;
                    EXPECT_EQ(hp.examined, hl.examined) << "rows " << rows << " payload of " << p.size() << " cut " << cut;
                }
                pde_reset(&shipped);
                pde_reset(&hooked);
                pde_reset(&oracle);
            }
    }
    saved.restore();
}

// Four workers run flows through the shipped product while a fifth thread flips the rows the
// states test; the flags are read with relaxed loads only.
TEST(ProductThread, WorkersRunFlowsWhileTheFlagsChange)
{
    const std::string payloads[] = {"USER x\r\nPASS p\r\nSTAT\r\n", "a1 NOOP\r\n", "GET /.hash=Kazaa",
                                    std::string("\x16\x03\x01\x00\x30\x01\x00\x00\x2c\x03\x03", 11),
                                    "GET / HTTP/1.0\r\nHost: h\r\n\r\n", "NICK a\r\nUSER b c d e\r\n"};
    const int flows = pde_flows_while_rows_flip({5, 6, 10, 13, 18, 19, 36, 43, 45}, [&](std::mt19937 &rng) {
        struct pde s;
        pde_reset_fresh(&s);
        const std::string &p = payloads[rng() % 6];
        const int cut = static_cast<int>(rng() % p.size());
        pde_tcp_execute(&s, 6, 1, 2, p.data(), cut);
        const int r = pde_tcp_execute(&s, 6, 1, 2, p.data() + cut, static_cast<int>(p.size()) - cut);
        const uint32_t st = static_cast<uint32_t>(s.machine_state_tcp_cs);
        if (r < -1 || r > 1 || st >= pde_products_shipped.tcp->state_count ||
            (r == 1 && s.pde_id < 0 && st < pde_products_shipped.tcp->first_final))
            ADD_FAILURE() << r;
        pde_reset(&s);
    });
    EXPECT_EQ(flows, 8000);
}

}  // namespace
