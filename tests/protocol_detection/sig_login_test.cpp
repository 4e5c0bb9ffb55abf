// The login signatures against their references (pde_login_reference.h), fed the same random USER/APOP/NICK streams cut at random points, with the
// row's flag flipped at random before each call. Each call must end on the same byte with the
// same answer and class.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde_lockstep.h"
#include "pde_login_reference.h"
#include "pde_text.h"
#include "pde_toys.h"

extern const pde_sig_set pde_set_shipped;

namespace pdelogin {
std::ostream &operator<<(std::ostream &o, const Answer &a)
{
    return o << "r=" << a.r << " n=" << a.n << " st=" << a.cls;
}
}  // namespace pdelogin

namespace {

using pdelogin::Answer;
using pdelogin::IrcReference;
using pdelogin::Pop3Reference;

// A stream from the login family's pieces, opened most of the time by an opening.
std::string stream(std::mt19937 &rng)
{
    static const char *const pieces[] = {"USER", "PASS ", "APOP", "CAPA", "STAT", "RETR", "NICK", "USER", "\r", "\n",
                                         " ",    "1",     "7",    "x",    "\r\n", "RE",   "NI",   "CAPA\r\nUSER "};
    static const char *const openings[] = {"USER", "APOP", "NICK", "CAPA\r\nUSER ", "USER "};
    std::string s = rng() % 5 != 0 ? openings[rng() % 5] : "";
    const int count = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < count; i++)
        s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    return s;
}

Answer compiled_call(const pde_sig_def *d, pdetoy::Flow &f, const std::string &p)
{
    int *member = reinterpret_cast<int *>(reinterpret_cast<char *>(&f.s) + d->member_offset);
    char *copy = static_cast<char *>(malloc(p.size() + 1));
    memcpy(copy, p.data(), p.size());
    pde_lockstep_hook hook{};
    const int r = pde_lockstep_standalone_hooked(d, &f.s, member, 6, copy, static_cast<int>(p.size()), &hook);
    free(copy);
    const int cls = *member == 0 ? pdetoy::ERR : *member == 1 ? pdetoy::START
                    : (d->flags[*member] & PDE_SIG_FINAL) ? pdetoy::FINAL : pdetoy::MID;
    return {r, hook.examined, cls};
}

template <class Ref>
void expect_reference_agrees(const char *name, int row, uint32_t seed)
{
    pdetoy::Rows saved;
    const pde_sig_def *d = pde_lockstep_find(&pde_set_shipped, name);
    ASSERT_NE(d, nullptr);
    std::mt19937 rng(seed);
    int completions = 0;
    for (int i = 0; i < 100000; i++) {
        const std::string s = stream(rng);
        pdetoy::Flow f;
        Ref ref;
        size_t at = 0;
        while (at < s.size()) {
            const size_t end = at + 1 + rng() % (s.size() - at);
            const bool disabled = rng() % 6 == 0;
            pde_info[row].disabled.store(disabled ? 1 : 0);
            const std::string piece = s.substr(at, end - at);
            const Answer want = ref.call(piece, disabled);
            const Answer got = compiled_call(d, f, piece);
            ASSERT_EQ(got, want) << name << " stream " << pdetext::escape(s.data(), s.size()) << " call at " << at << " flag "
                                 << disabled;
            completions += want.r == QX_PDE_MATCH ? 1 : 0;
            // A call that ends on a completion leaves the rest of its piece for the next call.
            at = want.r == QX_PDE_MATCH ? at + static_cast<size_t>(want.n) : end;
        }
    }
    EXPECT_GT(completions, 1000) << "the streams must reach completions";
}

TEST(PdeLoginSignatures, Pop3AgreesWithItsReference)
{
    expect_reference_agrees<Pop3Reference>("pop3_tcp", QX_PDE_ID_POP3, 17107);
}

TEST(PdeLoginSignatures, IrcAgreesWithItsReference)
{
    expect_reference_agrees<IrcReference>("irc_tcp", QX_PDE_ID_IRC, 17106);
}

}  // namespace
