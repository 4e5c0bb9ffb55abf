// The regular-expression engine: a two-pass compiler to a program of nodes linked by next
// offsets, and a backtracking matcher. The matcher keeps its choice points and group records on
// the heap, not the thread stack, and gives up after a step budget that grows with the subject:
// worker threads match hostile payloads of up to 8 KB, where nested repetitions would otherwise
// run for ever or recurse thousands of levels deep.
#include "regexp.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "user_fake.h"

namespace {

// Opcodes; each node is the opcode, a 2-byte big-endian next offset and its operand.
enum : unsigned char {
    END = 0,
    BOL = 1,
    EOL = 2,
    ANY = 3,
    ANYOF = 4,
    ANYBUT = 5,
    BRANCH = 6,
    BACK = 7,
    EXACTLY = 8,
    NOTHING = 9,
    STAR = 10,
    PLUS = 11,
    OPEN = 20,
    CLOSE = 30,
};

constexpr unsigned char kMagic = 0234;
constexpr long kMaxProgram = 32767;
const char kMeta[] = "^$.[()|?+*\\";

// Parse results.
constexpr int HASWIDTH = 1;  // never matches the empty string
constexpr int SIMPLE = 2;    // one byte wide: STAR or PLUS may take it
constexpr int SPSTART = 4;   // starts with * or ?
constexpr int WORST = 0;

// Steps a match may take: enough for any match linear in the subject, not for exponential ones.
constexpr uint64_t kBudgetBase = 100000;
constexpr uint64_t kBudgetPerByte = 64;

unsigned char op_of(const char *p) { return static_cast<unsigned char>(*p); }
char *operand_of(char *p) { return p + 3; }
const char *operand_of(const char *p) { return p + 3; }
bool is_mult(char c) { return c == '*' || c == '+' || c == '?'; }

struct match_globals {
    const char *reginput = nullptr;
    const char *regbol = nullptr;
    const char **regstartp = nullptr;
    const char **regendp = nullptr;
    const char *regparse = nullptr;
    int regnpar = 0;
    char regdummy = 0;
    char *regcode = nullptr;
    long regsize = 0;
    bool failed = false;
};

char *fail(match_globals *g, const char *message)
{
    qx_regerror(message);
    g->failed = true;
    return nullptr;
}

template <typename P>
P regnext(const match_globals *g, P p)
{
    if (p == &g->regdummy)
        return nullptr;
    const int offset = (static_cast<unsigned char>(p[1]) << 8) | static_cast<unsigned char>(p[2]);
    if (offset == 0)
        return nullptr;
    return op_of(p) == BACK ? p - offset : p + offset;
}

char *regnode(match_globals *g, unsigned char op)
{
    char *ret = g->regcode;
    if (ret == &g->regdummy) {
        g->regsize += 3;
        return ret;
    }
    ret[0] = static_cast<char>(op);
    ret[1] = 0;
    ret[2] = 0;
    g->regcode = ret + 3;
    return ret;
}

void regc(match_globals *g, char b)
{
    if (g->regcode != &g->regdummy)
        *g->regcode++ = b;
    else
        g->regsize++;
}

// Moves the operand up to make room for a node in front of it.
void reginsert(match_globals *g, unsigned char op, char *opnd)
{
    if (g->regcode == &g->regdummy) {
        g->regsize += 3;
        return;
    }
    memmove(opnd + 3, opnd, static_cast<size_t>(g->regcode - opnd));
    g->regcode += 3;
    opnd[0] = static_cast<char>(op);
    opnd[1] = 0;
    opnd[2] = 0;
}

// Points the last node of the chain at p to val.
void regtail(match_globals *g, char *p, char *val)
{
    if (p == &g->regdummy)
        return;
    char *scan = p;
    for (char *next = regnext(g, scan); next != nullptr; next = regnext(g, scan))
        scan = next;
    const long offset = op_of(scan) == BACK ? scan - val : val - scan;
    scan[1] = static_cast<char>((offset >> 8) & 0377);
    scan[2] = static_cast<char>(offset & 0377);
}

// regtail on the operand of a BRANCH.
void regoptail(match_globals *g, char *p, char *val)
{
    if (p == nullptr || p == &g->regdummy || op_of(p) != BRANCH)
        return;
    regtail(g, operand_of(p), val);
}

char *reg(match_globals *g, bool paren, int *flagp);

char *regatom(match_globals *g, int *flagp)
{
    char *ret = nullptr;
    *flagp = WORST;
    const char c = *g->regparse++;
    switch (c) {
    case '^':
        ret = regnode(g, BOL);
        break;
    case '$':
        ret = regnode(g, EOL);
        break;
    case '.':
        ret = regnode(g, ANY);
        *flagp |= HASWIDTH | SIMPLE;
        break;
    case '[': {
        if (*g->regparse == '^') {
            ret = regnode(g, ANYBUT);
            g->regparse++;
        } else {
            ret = regnode(g, ANYOF);
        }
        if (*g->regparse == ']' || *g->regparse == '-')
            regc(g, *g->regparse++);
        while (*g->regparse != '\0' && *g->regparse != ']') {
            if (*g->regparse != '-') {
                regc(g, *g->regparse++);
                continue;
            }
            g->regparse++;
            if (*g->regparse == ']' || *g->regparse == '\0') {
                regc(g, '-');
                continue;
            }
            int from = static_cast<unsigned char>(g->regparse[-2]) + 1;
            const int to = static_cast<unsigned char>(g->regparse[0]);
            if (from > to + 1)
                return fail(g, "invalid [] range");
            for (; from <= to; from++)
                regc(g, static_cast<char>(from));
            g->regparse++;
        }
        regc(g, '\0');
        if (*g->regparse != ']')
            return fail(g, "unmatched []");
        g->regparse++;
        *flagp |= HASWIDTH | SIMPLE;
        break;
    }
    case '(': {
        int flags = 0;
        ret = reg(g, true, &flags);
        if (ret == nullptr)
            return nullptr;
        *flagp |= flags & (HASWIDTH | SPSTART);
        break;
    }
    case '\0':
    case '|':
    case ')':
        return fail(g, "internal urp");  // the callers stop before these
    case '?':
    case '+':
    case '*':
        return fail(g, "?+* follows nothing");
    case '\\':
        if (*g->regparse == '\0')
            return fail(g, "trailing \\");
        ret = regnode(g, EXACTLY);
        regc(g, *g->regparse++);
        regc(g, '\0');
        *flagp |= HASWIDTH | SIMPLE;
        break;
    default: {
        g->regparse--;
        size_t len = strcspn(g->regparse, kMeta);
        if (len == 0)
            return fail(g, "internal disaster");
        // A run followed by * + or ?: the operator takes only its last byte.
        if (len > 1 && is_mult(g->regparse[len]))
            len--;
        *flagp |= HASWIDTH;
        if (len == 1)
            *flagp |= SIMPLE;
        ret = regnode(g, EXACTLY);
        for (; len > 0; len--)
            regc(g, *g->regparse++);
        regc(g, '\0');
        break;
    }
    }
    return ret;
}

char *regpiece(match_globals *g, int *flagp)
{
    int flags = 0;
    char *ret = regatom(g, &flags);
    if (ret == nullptr)
        return nullptr;
    const char op = *g->regparse;
    if (!is_mult(op)) {
        *flagp = flags;
        return ret;
    }
    if (!(flags & HASWIDTH) && op != '?')
        return fail(g, "*+ operand could be empty");
    *flagp = op != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);

    if (op == '*' && (flags & SIMPLE)) {
        reginsert(g, STAR, ret);
    } else if (op == '*') {
        // x* as (x&|): the & loops back to the branch.
        reginsert(g, BRANCH, ret);
        regoptail(g, ret, regnode(g, BACK));
        regoptail(g, ret, ret);
        regtail(g, ret, regnode(g, BRANCH));
        regtail(g, ret, regnode(g, NOTHING));
    } else if (op == '+' && (flags & SIMPLE)) {
        reginsert(g, PLUS, ret);
    } else if (op == '+') {
        // x+ as x(&|).
        char *next = regnode(g, BRANCH);
        regtail(g, ret, next);
        regtail(g, regnode(g, BACK), ret);
        regtail(g, next, regnode(g, BRANCH));
        regtail(g, ret, regnode(g, NOTHING));
    } else {
        // x? as (x|).
        reginsert(g, BRANCH, ret);
        regtail(g, ret, regnode(g, BRANCH));
        char *next = regnode(g, NOTHING);
        regtail(g, ret, next);
        regoptail(g, ret, next);
    }
    g->regparse++;
    if (is_mult(*g->regparse))
        return fail(g, "nested *?+");
    return ret;
}

char *regbranch(match_globals *g, int *flagp)
{
    *flagp = WORST;
    char *ret = regnode(g, BRANCH);
    char *chain = nullptr;
    while (*g->regparse != '\0' && *g->regparse != '|' && *g->regparse != ')') {
        int flags = 0;
        char *latest = regpiece(g, &flags);
        if (latest == nullptr)
            return nullptr;
        *flagp |= flags & HASWIDTH;
        if (chain == nullptr)
            *flagp |= flags & SPSTART;
        else
            regtail(g, chain, latest);
        chain = latest;
    }
    if (chain == nullptr)
        regnode(g, NOTHING);
    return ret;
}

char *reg(match_globals *g, bool paren, int *flagp)
{
    *flagp = HASWIDTH;
    char *ret = nullptr;
    int parno = 0;
    if (paren) {
        if (g->regnpar >= NSUBEXP)
            return fail(g, "too many ()");
        parno = g->regnpar++;
        ret = regnode(g, static_cast<unsigned char>(OPEN + parno));
    }
    int flags = 0;
    char *br = regbranch(g, &flags);
    if (br == nullptr)
        return nullptr;
    if (ret != nullptr)
        regtail(g, ret, br);
    else
        ret = br;
    if (!(flags & HASWIDTH))
        *flagp &= ~HASWIDTH;
    *flagp |= flags & SPSTART;
    while (*g->regparse == '|') {
        g->regparse++;
        br = regbranch(g, &flags);
        if (br == nullptr)
            return nullptr;
        regtail(g, ret, br);
        if (!(flags & HASWIDTH))
            *flagp &= ~HASWIDTH;
        *flagp |= flags & SPSTART;
    }
    char *ender = regnode(g, static_cast<unsigned char>(paren ? CLOSE + parno : END));
    regtail(g, ret, ender);
    for (char *b = ret; b != nullptr; b = regnext(g, b))
        regoptail(g, b, ender);
    if (paren && *g->regparse++ != ')')
        return fail(g, "unmatched ()");
    if (!paren && *g->regparse != '\0') {
        if (*g->regparse == ')')
            return fail(g, "unmatched ()");
        return fail(g, "junk on end");
    }
    return ret;
}

// One run of the program from one start. Choice points and group records live in vectors, not
// in recursion; their order reproduces the recursive matcher: branches in order, repetitions
// longest first, and a group slot set by the innermost (latest) boundary on the match path.
struct Matcher {
    struct Choice {
        const char *node;   // BRANCH: the alternative tried; STAR: the node after the repetition
        const char *input;  // BRANCH: the position to restore; STAR: where the repetition began
        uint32_t trail;
        int32_t count;  // STAR: the next count to try
        int32_t min;
        char nextch;
        bool star;
    };
    struct Boundary {
        const char *at;
        unsigned char op;
    };

    match_globals *g = nullptr;
    uint64_t steps = 0;
    uint64_t budget = 0;
    bool exhausted = false;
    std::vector<Choice> choices;
    std::vector<Boundary> trail;

    bool spend()
    {
        if (++steps <= budget)
            return true;
        exhausted = true;
        return false;
    }

    int regrepeat(const char *p)
    {
        const char *scan = g->reginput;
        const char *opnd = operand_of(p);
        switch (op_of(p)) {
        case ANY:
            scan += strlen(scan);
            break;
        case EXACTLY:
            while (*opnd == *scan)
                scan++;
            break;
        case ANYOF:
            while (*scan != '\0' && strchr(opnd, *scan) != nullptr)
                scan++;
            break;
        case ANYBUT:
            while (*scan != '\0' && strchr(opnd, *scan) == nullptr)
                scan++;
            break;
        default:
            qx_regerror("internal foulup");
            return 0;
        }
        const int count = static_cast<int>(scan - g->reginput);
        g->reginput = scan;
        // Long runs cost steps too, so that retrying them from every start stays bounded.
        steps += static_cast<uint64_t>(count) / 8;
        return count;
    }

    // The next node to run after a failure, or null when no choice is left.
    const char *backtrack()
    {
        while (!choices.empty()) {
            Choice &c = choices.back();
            trail.resize(c.trail);
            if (!c.star) {
                g->reginput = c.input;
                const char *alternative = regnext(g, c.node);
                if (alternative == nullptr || op_of(alternative) != BRANCH) {
                    choices.pop_back();
                    continue;
                }
                c.node = alternative;
                return operand_of(alternative);
            }
            while (c.count >= c.min) {
                if (!spend())
                    return nullptr;
                const char *at = c.input + c.count--;
                if (c.nextch == '\0' || *at == c.nextch) {
                    g->reginput = at;
                    return c.node;
                }
            }
            choices.pop_back();
        }
        return nullptr;
    }

    bool regmatch(const char *prog)
    {
        choices.clear();
        trail.clear();
        const char *scan = prog;
        while (scan != nullptr) {
            if (!spend())
                return false;
            const char *next = regnext(g, scan);
            const unsigned char op = op_of(scan);
            bool ok = true;
            switch (op) {
            case BOL:
                ok = g->reginput == g->regbol;
                break;
            case EOL:
                ok = *g->reginput == '\0';
                break;
            case ANY:
                ok = *g->reginput != '\0';
                if (ok)
                    g->reginput++;
                break;
            case EXACTLY: {
                const char *opnd = operand_of(scan);
                const size_t len = strlen(opnd);
                ok = *opnd == *g->reginput && (len == 1 || strncmp(opnd, g->reginput, len) == 0);
                if (ok)
                    g->reginput += len;
                break;
            }
            case ANYOF:
                ok = *g->reginput != '\0' && strchr(operand_of(scan), *g->reginput) != nullptr;
                if (ok)
                    g->reginput++;
                break;
            case ANYBUT:
                ok = *g->reginput != '\0' && strchr(operand_of(scan), *g->reginput) == nullptr;
                if (ok)
                    g->reginput++;
                break;
            case NOTHING:
            case BACK:
                break;
            case BRANCH:
                if (next == nullptr || op_of(next) != BRANCH) {
                    next = operand_of(scan);  // one alternative: no choice to keep
                } else {
                    choices.push_back({scan, g->reginput, static_cast<uint32_t>(trail.size()), 0, 0, 0, false});
                    next = operand_of(scan);
                }
                break;
            case STAR:
            case PLUS: {
                const char nextch = next != nullptr && op_of(next) == EXACTLY ? *operand_of(next) : '\0';
                const char *save = g->reginput;
                const int count = regrepeat(operand_of(scan));
                choices.push_back(
                    {next, save, static_cast<uint32_t>(trail.size()), count, op == STAR ? 0 : 1, nextch, true});
                next = backtrack();
                if (next == nullptr)
                    return false;
                break;
            }
            case END:
                // Unwinding order of the recursive matcher: the latest boundary sets its slot first.
                for (size_t i = trail.size(); i-- > 0;) {
                    const Boundary &b = trail[i];
                    const char **slot = b.op >= CLOSE ? &g->regendp[b.op - CLOSE] : &g->regstartp[b.op - OPEN];
                    if (*slot == nullptr)
                        *slot = b.at;
                }
                return true;
            default:
                if (op > OPEN && op < OPEN + NSUBEXP) {
                    trail.push_back({g->reginput, op});
                    break;
                }
                if (op > CLOSE && op < CLOSE + NSUBEXP) {
                    trail.push_back({g->reginput, op});
                    break;
                }
                qx_regerror("memory corruption");
                return false;
            }
            if (ok && next == nullptr) {
                qx_regerror("corrupted pointers");
                return false;
            }
            scan = ok ? next : backtrack();
        }
        return false;
    }
};

// The bytes a match from node scan can begin with, added to set; false when that cannot be
// told (a match may be empty there, may begin with any byte, or the program is too deep).
bool first_bytes(const match_globals *g, const char *scan, unsigned char *set, int depth)
{
    if (depth > 32)
        return false;
    for (; scan != nullptr; scan = regnext(g, scan)) {
        const char *opnd = operand_of(scan);
        switch (op_of(scan)) {
        case EXACTLY:
            set[static_cast<unsigned char>(opnd[0]) >> 3] |= static_cast<unsigned char>(1u << (opnd[0] & 7));
            return true;
        case ANYOF:
            for (; *opnd != '\0'; opnd++)
                set[static_cast<unsigned char>(*opnd) >> 3] |= static_cast<unsigned char>(1u << (*opnd & 7));
            return true;
        case ANYBUT:
            for (int c = 1; c < 256; c++)
                if (strchr(opnd, c) == nullptr)
                    set[c >> 3] |= static_cast<unsigned char>(1u << (c & 7));
            return true;
        case BOL:
        case NOTHING:
        case BACK:
            break;
        case BRANCH: {
            const char *next = regnext(g, scan);
            if (next == nullptr || op_of(next) != BRANCH)
                return first_bytes(g, opnd, set, depth + 1);
            for (const char *alt = scan; alt != nullptr && op_of(alt) == BRANCH; alt = regnext(g, alt))
                if (!first_bytes(g, operand_of(alt), set, depth + 1))
                    return false;
            return true;
        }
        case STAR:
            if (!first_bytes(g, opnd, set, depth + 1))
                return false;
            break;  // none taken: what follows
        case PLUS:
            return first_bytes(g, opnd, set, depth + 1);
        default: {
            const unsigned char op = op_of(scan);
            if ((op > OPEN && op < OPEN + NSUBEXP) || (op > CLOSE && op < CLOSE + NSUBEXP))
                break;
            return false;  // END, EOL, ANY
        }
        }
    }
    return false;
}

bool regtry(qx_regexp *prog, Matcher *m, const char *string)
{
    m->g->reginput = string;
    for (int i = 0; i < NSUBEXP; i++) {
        prog->startp[i] = nullptr;
        prog->endp[i] = nullptr;
    }
    if (!m->regmatch(prog->program + 1))
        return false;
    prog->startp[0] = string;
    prog->endp[0] = m->g->reginput;
    return true;
}

}  // namespace

void qx_regerror(const char *message) { qxef_error("ERROR: <3>Regexp: %s\n", message); }

qx_regexp *qx_regcomp(const char *exp, int *patternsize)
{
    if (exp == nullptr) {
        qx_regerror("NULL argument");
        return nullptr;
    }
    match_globals g;
    int flags = 0;
    // First pass: count the program.
    g.regparse = exp;
    g.regnpar = 1;
    g.regcode = &g.regdummy;
    regc(&g, static_cast<char>(kMagic));
    if (reg(&g, false, &flags) == nullptr)
        return nullptr;
    if (g.regsize >= kMaxProgram) {
        qx_regerror("regexp too big");
        return nullptr;
    }
    const size_t size = sizeof(qx_regexp) + static_cast<size_t>(g.regsize);
    auto *r = static_cast<qx_regexp *>(calloc(1, size));
    if (r == nullptr) {
        qx_regerror("out of space");
        return nullptr;
    }
    // Second pass: emit it.
    g.regparse = exp;
    g.regnpar = 1;
    g.regcode = r->program;
    regc(&g, static_cast<char>(kMagic));
    if (reg(&g, false, &flags) == nullptr) {
        free(r);
        return nullptr;
    }
    // Hints for the matcher, from a program of one top-level branch.
    const char *scan = r->program + 1;
    if (op_of(regnext(&g, scan)) == END) {
        scan = operand_of(scan);
        if (op_of(scan) == EXACTLY)
            r->regstart = *operand_of(scan);
        else if (op_of(scan) == BOL)
            r->reganch = 1;
        if (flags & SPSTART) {
            const char *longest = nullptr;
            size_t len = 0;
            for (; scan != nullptr; scan = regnext(&g, scan)) {
                if (op_of(scan) == EXACTLY && strlen(operand_of(scan)) >= len) {
                    longest = operand_of(scan);
                    len = strlen(operand_of(scan));
                }
            }
            r->regmust = longest;
            r->regmlen = static_cast<int>(len);
        }
    }
    // Unanchored searches then skip every start no match can begin at.
    r->regfirst_valid = first_bytes(&g, r->program + 1, r->regfirst, 0) ? 1 : 0;
    if (patternsize != nullptr)
        *patternsize = static_cast<int>(size);
    return r;
}

int qx_regexec(qx_regexp *prog, const char *string)
{
    if (prog == nullptr || string == nullptr) {
        qxef_error("ERROR: <3>Regexp: arg '%s' to qx_regexec is NULL", prog == nullptr ? "prog" : "string");
        return 0;
    }
    if (static_cast<unsigned char>(prog->program[0]) != kMagic) {
        qx_regerror("corrupted program");
        return 0;
    }
    if (prog->regmust != nullptr && strstr(string, prog->regmust) == nullptr)
        return 0;
    match_globals g;
    g.regbol = string;
    g.regstartp = prog->startp;
    g.regendp = prog->endp;
    Matcher m;
    m.g = &g;
    m.budget = kBudgetBase + kBudgetPerByte * strlen(string);
    bool found = false;
    try {
        m.choices.reserve(32);
        m.trail.reserve(32);
        if (prog->reganch) {
            found = regtry(prog, &m, string);
        } else if (prog->regstart != '\0') {
            for (const char *s = strchr(string, prog->regstart); s != nullptr && !m.exhausted;
                 s = strchr(s + 1, prog->regstart)) {
                if ((found = regtry(prog, &m, s)))
                    break;
            }
        } else if (prog->regfirst_valid) {
            for (const char *s = string; *s != '\0' && !m.exhausted; s++) {
                const auto c = static_cast<unsigned char>(*s);
                if ((prog->regfirst[c >> 3] & (1u << (c & 7))) == 0)
                    continue;
                if ((found = regtry(prog, &m, s)))
                    break;
            }
        } else {
            const char *s = string;
            do {
                if ((found = regtry(prog, &m, s)))
                    break;
            } while (!m.exhausted && *s++ != '\0');
        }
    } catch (const std::bad_alloc &) {
        found = false;
    }
    if (m.exhausted) {
        prog->exhausted++;
        return 0;
    }
    return found ? 1 : 0;
}
