// The login signatures against a reference: a small position-set matcher written from the
// written rules of POP3 (openings, login, search, words, line) and IRC (two words, a search
// between them), fed the same random USER/APOP/NICK streams cut at random points, with the
// row's flag flipped at random before each call. Each call must end on the same byte with the
// same answer and class.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde_lockstep.h"
#include "pde_text.h"
#include "pde_toys.h"

extern const pde_sig_set pde_set_shipped;

namespace {

// What a call of the reference gives: the result, bytes examined and the class.
struct Answer {
    int r, n, cls;
    bool operator==(const Answer &o) const { return r == o.r && n == o.n && cls == o.cls; }
};

std::ostream &operator<<(std::ostream &o, const Answer &a)
{
    return o << "r=" << a.r << " n=" << a.n << " st=" << a.cls;
}

// The reference for one signature: a set of positions, advanced one byte at a time.
class Reference {
  public:
    virtual ~Reference() = default;
    Answer call(const std::string &p, bool disabled)
    {
        if (dead_ && !completed_)
            return {QX_PDE_UNKNOWN, 0, pdetoy::ERR};
        for (size_t i = 0; i < p.size(); i++) {
            const bool done = step(static_cast<unsigned char>(p[i]), disabled);
            if (done) {
                completed_ = true;
                return {QX_PDE_MATCH, static_cast<int>(i + 1), pdetoy::FINAL};
            }
            if (dead_ && !completed_)
                return {QX_PDE_UNKNOWN, static_cast<int>(i + 1), pdetoy::ERR};
        }
        const int n = static_cast<int>(p.size());
        if (completed_)
            return {QX_PDE_MATCH, n, pdetoy::FINAL};
        if (p.empty() && started_ == false)
            return {QX_PDE_CONTINUE, 0, pdetoy::START};
        return {QX_PDE_CONTINUE, n, pdetoy::MID};
    }

  protected:
    // One byte; true when it completes. Sets dead_ when no position is left.
    virtual bool step(unsigned char b, bool disabled) = 0;
    bool dead_ = false;
    bool completed_ = false;
    bool started_ = false;
};

// POP3: the openings, the login up to CR+ LF "PASS ", the search and its four words ("RETR"
// with its digit directly or after one blank), the word's line up to CR+ LF. Openings, login and
// the search loop read the flag; the words and the line do not. After a completion every CR+ LF
// completes again and nothing dies.
class Pop3Reference : public Reference {
    // Positions as (kind, index) pairs.
    enum Kind { OPEN_APOP, OPEN_USER, OPEN_CAPA, LOGIN, LOGIN_CR, PASS_WORD, SEARCH, WORD, RETR_BLANK, RETR_DIGIT,
                LINE, LINE_CR };
    std::set<std::pair<int, int>> at_{{OPEN_APOP, 0}, {OPEN_USER, 0}, {OPEN_CAPA, 0}};
    bool after_cr_ = false;  // after a completion: the last bytes were CRs
    static constexpr const char *kWords[] = {"CAPA", "STAT", "UIDL", "RETR"};

    static void enter_search(std::set<std::pair<int, int>> &next) { next.insert({SEARCH, 0}); }

  protected:
    bool step(unsigned char b, bool disabled) override
    {
        started_ = true;
        if (completed_) {
            const bool done = after_cr_ && b == '\n';
            after_cr_ = b == '\r';
            return done;
        }
        std::set<std::pair<int, int>> next;
        bool done = false;
        for (const auto &[kind, k] : at_) {
            switch (kind) {
            case OPEN_APOP:
            case OPEN_USER:
            case OPEN_CAPA: {
                const std::string text = kind == OPEN_APOP ? "APOP" : kind == OPEN_USER ? "USER" : "CAPA\r\nUSER ";
                if (!disabled && b == static_cast<unsigned char>(text[k])) {
                    if (k + 1 < static_cast<int>(text.size()))
                        next.insert({kind, k + 1});
                    else if (kind == OPEN_APOP)
                        enter_search(next);
                    else
                        next.insert({LOGIN, 0});
                }
                break;
            }
            case LOGIN:
                if (!disabled) {
                    next.insert({LOGIN, 0});
                    if (b == '\r')
                        next.insert({LOGIN_CR, 0});
                }
                break;
            case LOGIN_CR:
                if (!disabled && b == '\r')
                    next.insert({LOGIN_CR, 0});
                if (!disabled && b == '\n')
                    next.insert({PASS_WORD, 0});
                if (!disabled)
                    next.insert({LOGIN, 0});
                break;
            case PASS_WORD:
                if (!disabled) {
                    next.insert({LOGIN, 0});
                    if (b == '\r')
                        next.insert({LOGIN_CR, 0});
                    if (b == static_cast<unsigned char>("PASS "[k])) {
                        if (k + 1 < 5)
                            next.insert({PASS_WORD, k + 1});
                        else
                            enter_search(next);
                    }
                }
                break;
            case SEARCH:
                // A word may begin on this byte whatever the flag says; the loop goes on only
                // while the flag is clear.
                if (!disabled)
                    next.insert({SEARCH, 0});
                for (int w = 0; w < 4; w++)
                    if (b == static_cast<unsigned char>(kWords[w][0]))
                        next.insert({WORD, w * 8 + 1});
                break;
            case WORD: {
                const int w = k / 8, i = k % 8;
                if (b == static_cast<unsigned char>(kWords[w][i])) {
                    if (i + 1 < 4)
                        next.insert({WORD, w * 8 + i + 1});
                    else if (w == 3)
                        next.insert({RETR_BLANK, 0});
                    else
                        next.insert({LINE, 0});
                }
                break;
            }
            case RETR_BLANK:
                if (b == ' ')
                    next.insert({RETR_DIGIT, 0});
                if (b >= '0' && b <= '9')
                    next.insert({LINE, 0});
                break;
            case RETR_DIGIT:
                if (b >= '0' && b <= '9')
                    next.insert({LINE, 0});
                break;
            case LINE:
                next.insert({b == '\r' ? LINE_CR : LINE, 0});
                break;
            case LINE_CR:
                if (b == '\n')
                    done = true;
                else
                    next.insert({b == '\r' ? LINE_CR : LINE, 0});
                break;
            }
        }
        at_ = next;
        if (done) {
            after_cr_ = false;
            return true;
        }
        dead_ = at_.empty();
        return false;
    }
};

// IRC: "NICK" then "USER" anywhere later, or the other way round; every byte reads the flag. A
// byte read with the flag set ends IRC, or after a completion leaves it final for good.
class IrcReference : public Reference {
    std::string seen_;         // the opening so far
    std::string second_;       // the word searched for
    std::set<int> partial_;    // prefixes of it under way
    bool frozen_ = false;      // final, completing no more

  protected:
    bool step(unsigned char b, bool disabled) override
    {
        started_ = true;
        if (frozen_)
            return false;
        if (disabled) {
            frozen_ = completed_;
            dead_ = true;
            return false;
        }
        if (second_.empty()) {
            seen_ += static_cast<char>(b);
            if (seen_ == "NICK")
                second_ = "USER";
            else if (seen_ == "USER")
                second_ = "NICK";
            else if (std::string("NICK").compare(0, seen_.size(), seen_) != 0 &&
                     std::string("USER").compare(0, seen_.size(), seen_) != 0)
                dead_ = true;
            return false;
        }
        std::set<int> next;
        bool done = false;
        partial_.insert(0);
        for (int k : partial_)
            if (b == static_cast<unsigned char>(second_[k])) {
                if (k + 1 == 4)
                    done = true;
                else
                    next.insert(k + 1);
            }
        partial_ = next;
        return done;
    }
};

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
