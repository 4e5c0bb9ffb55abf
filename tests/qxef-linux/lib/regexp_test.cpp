// The regular-expression engine: compile errors, matching positions, the literal prefilter, the
// step budget and heap-held backtracking on hostile subjects, and agreement with PCRE2 on the
// syntax both read alike.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regexp.h"

#include <pcre2.h>
#include <pthread.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "qxtest.h"

namespace {

struct Freer {
    void operator()(qx_regexp *r) const { free(r); }
};
using Regexp = std::unique_ptr<qx_regexp, Freer>;

Regexp compile(const char *exp, std::string *out = nullptr)
{
    qxtest::StdoutCapture capture;
    int size = 0;
    Regexp r(qx_regcomp(exp, &size));
    if (r) {
        EXPECT_GT(size, static_cast<int>(sizeof(qx_regexp)));
    }
    if (out != nullptr)
        *out = capture.text();
    return r;
}

TEST(Regexp, CompileErrors)
{
    std::string out;
    EXPECT_TRUE(compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)", &out));
    EXPECT_EQ(out, "");
    const std::pair<const char *, const char *> cases[] = {
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
        {"a**", "nested *?+"},
        {"*a", "?+* follows nothing"},
        {"(a*)*", "*+ operand could be empty"},
        {"[z-a]", "invalid [] range"},
        {"a\\", "trailing \\"},
        {"a)", "unmatched ()"},
        {"(a", "unmatched ()"},
        {"[a", "unmatched []"},
        {nullptr, "NULL argument"},
    };
    for (const auto &[exp, message] : cases) {
        EXPECT_FALSE(compile(exp, &out)) << (exp ? exp : "NULL");
        EXPECT_EQ(out, std::string("ERROR: <3>Regexp: ") + message + "\n") << (exp ? exp : "NULL");
    }
}

TEST(Regexp, MatchesAndPositions)
{
    struct Case {
        const char *exp;
        const char *subject;
        int matched;
        int start, end;  // slot 0 when matched
    } cases[] = {
        {"^GET", "GET /", 1, 0, 3},
        {"^GET", " GET /", 0, 0, 0},
        {"host: *[a-z]+", "x\r\nhost: abc\r\n", 1, 3, 12},
        {"x$", "ax", 1, 1, 2},
        {"x$", "xa", 0, 0, 0},
        {"a+", "xaaay", 1, 1, 4},
        {"(ab)*c", "ababc", 1, 0, 5},
        {"a|ab", "ab", 1, 0, 1},
        {"[]x]+", "a]x]b", 1, 1, 4},
        {"[^a-c]", "abcd", 1, 3, 4},
        {"a\\.b", "axb a.b", 1, 4, 7},
    };
    for (const Case &c : cases) {
        Regexp r = compile(c.exp);
        ASSERT_TRUE(r) << c.exp;
        EXPECT_EQ(qx_regexec(r.get(), c.subject), c.matched) << c.exp << " on " << c.subject;
        if (c.matched) {
            EXPECT_EQ(r->startp[0] - c.subject, c.start) << c.exp;
            EXPECT_EQ(r->endp[0] - c.subject, c.end) << c.exp;
        }
    }
}

TEST(Regexp, TrackerHttpExpressionGroups)
{
    Regexp r = compile("^(GET|POST) +([^ \t\r\n]*) +HTTP/1\\.[01].*\r\nHost: *([^ \t\r\n]*)[ \t]*\r\n");
    ASSERT_TRUE(r);
    const char subject[] = "GET /a HTTP/1.1\r\nHost: h\r\n";
    ASSERT_EQ(qx_regexec(r.get(), subject), 1);
    const char *groups[] = {"GET", "/a", "h"};
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(std::string(r->startp[i], r->endp[i]), groups[i - 1]) << i;
    EXPECT_EQ(r->startp[4], nullptr);
}

TEST(Regexp, BadArgumentsAndThePrefilter)
{
    Regexp r = compile(".*abcdef");
    ASSERT_TRUE(r);
    const std::string payload(8192, 'x');
    const char *untouched = "sentinel";
    r->startp[0] = untouched;
    EXPECT_EQ(qx_regexec(r.get(), payload.c_str()), 0);
    EXPECT_EQ(r->startp[0], untouched) << "a try was made";
    EXPECT_EQ(r->exhausted, 0u);

    qxtest::StdoutCapture out;
    EXPECT_EQ(qx_regexec(nullptr, "x"), 0);
    EXPECT_EQ(qx_regexec(r.get(), nullptr), 0);
    r->program[0] = 'x';
    EXPECT_EQ(qx_regexec(r.get(), "abcdef"), 0);
    EXPECT_EQ(out.text(), "ERROR: <3>Regexp: arg 'prog' to qx_regexec is NULL\n"
                          "ERROR: <3>Regexp: arg 'string' to qx_regexec is NULL\n"
                          "ERROR: <3>Regexp: corrupted program\n");
}

struct ThreadRun {
    qx_regexp *r;
    const char *subject;
    int result;
};

void *run_match(void *arg)
{
    auto *run = static_cast<ThreadRun *>(arg);
    run->result = qx_regexec(run->r, run->subject);
    return nullptr;
}

// Matches on a thread with a small stack, as a worker of the network processor would.
int match_on_small_stack(qx_regexp *r, const std::string &subject)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    ThreadRun run{r, subject.c_str(), -1};
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, run_match, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return run.result;
}

TEST(Regexp, HostileSubjectsAreBounded)
{
    struct Case {
        const char *exp;
        std::string subject;
        int matched;
        bool exhausts;
    } cases[] = {
        {"(a|aa)+b", std::string(8191, 'a'), 0, true},
        {"(x+x+)+y", std::string(8191, 'x'), 0, true},
        {"(ab)*c", [] {
             std::string s;
             for (int i = 0; i < 4095; ++i)
                 s += "ab";
             return s + "c";
         }(),
         1, false},
        {"(a|b)*c", std::string(8190, 'a') + "c", 1, false},
    };
    for (const Case &c : cases) {
        Regexp r = compile(c.exp);
        ASSERT_TRUE(r) << c.exp;
        EXPECT_EQ(match_on_small_stack(r.get(), c.subject), c.matched) << c.exp;
        EXPECT_EQ(r->exhausted, c.exhausts ? 1u : 0u) << c.exp;
    }
}

// A random expression of the syntax this engine and PCRE2 read alike.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string expression(int depth = 0)
    {
        std::string e = branch(depth);
        while (pick(5) == 0)
            e += "|" + branch(depth);
        return e;
    }

    std::string subject()
    {
        std::string s;
        const int length = pick(12);
        for (int i = 0; i < length; ++i)
            s += "abcd\n"[pick(5)];
        return s;
    }

private:
    std::mt19937 rng_;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    std::string branch(int depth)
    {
        std::string b;
        const int pieces = pick(4);
        for (int i = 0; i < pieces; ++i)
            b += piece(depth);
        return b;
    }

    std::string piece(int depth)
    {
        std::string a = atom(depth);
        switch (pick(6)) {
        case 0:
            return a + "*";
        case 1:
            return a + "+";
        case 2:
            return a + "?";
        default:
            return a;
        }
    }

    std::string atom(int depth)
    {
        static const char *const classes[] = {"[ab]", "[^a]", "[a-c]", "[]a]", "[-b]", "[b-]", "[^\n]", "[a-bd]"};
        switch (pick(depth < 3 ? 9 : 7)) {
        case 0:
            return ".";
        case 1:
            return classes[pick(8)];
        case 2:
            return "^";
        case 3:
            return "$";
        case 4:
            return std::string(1, "abc"[pick(3)]) + std::string(1, "abc"[pick(3)]);
        case 7:
        case 8:
            return "(" + expression(depth + 1) + ")";
        default:
            return std::string(1, "abcd"[pick(4)]);
        }
    }
};

TEST(Regexp, AgreesWithPcre2)
{
    Generator gen(20261218);
    pcre2_match_context *context = pcre2_match_context_create(nullptr);
    int compared = 0;
    qxtest::StdoutCapture refusals;
    for (int i = 0; i < 20000; ++i) {
        const std::string exp = gen.expression();
        const std::string subject = gen.subject();
        Regexp ours(qx_regcomp(exp.c_str(), nullptr));
        if (!ours)
            continue;
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code *theirs = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(exp.c_str()), exp.size(),
                                           PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        if (theirs == nullptr)
            continue;
        pcre2_match_data *data = pcre2_match_data_create_from_pattern(theirs, nullptr);
        const int rc = pcre2_match(theirs, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0, data,
                                   context);
        const int mine = qx_regexec(ours.get(), subject.c_str());
        if (rc != PCRE2_ERROR_MATCHLIMIT && ours->exhausted == 0) {
            ++compared;
            ASSERT_EQ(mine, rc >= 0 ? 1 : 0) << "/" << exp << "/ on \"" << subject << "\"";
            if (mine) {
                const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
                EXPECT_EQ(static_cast<PCRE2_SIZE>(ours->startp[0] - subject.c_str()), ovector[0])
                    << "/" << exp << "/ on \"" << subject << "\"";
                EXPECT_EQ(static_cast<PCRE2_SIZE>(ours->endp[0] - subject.c_str()), ovector[1])
                    << "/" << exp << "/ on \"" << subject << "\"";
            }
        }
        pcre2_match_data_free(data);
        pcre2_code_free(theirs);
    }
    pcre2_match_context_free(context);
    EXPECT_GT(compared, 10000);
}

}  // namespace
