// Live log sessions and session sets: rings of recent lines per session, text filters built from
// "filter=" query tokens, expiry of unsampled sessions. Owns no threads; a locked set serialises
// every operation on its own mutex.
#include "logsession.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qxlog.h"
#include "qxtime.h"

namespace {

// Creation and sampling stamp sessions with this value and logsession_set_flush subtracts those
// stamps from it, so session ages are measured on one clock.
time_t logsession_now()
{
    return current_time;
}

// Allocation failures met while a set lock is held are reported once the lock is released:
// the report is itself a log line that may be offered to that very set.
thread_local int logsession_lock_depth = 0;
// Null means nothing is pending. One slot per thread is enough: a second failure under the same
// lock overwrites the first, and one report is sent for both.
thread_local const char *logsession_failed_file = nullptr;
thread_local int logsession_failed_line = 0;

// Inside a guard it just records the place, and the outermost guard's destructor sends the report.
// Outside, it reports at once. Logging directly under the lock could come back through
// logsession_set_insert and lock the same non-recursive mutex twice in one thread.
void logsession_memory_error__(const char *file, int line)
{
    if (logsession_lock_depth > 0) {
        logsession_failed_file = file;
        logsession_failed_line = line;
        return;
    }
    qxlog_memory_error__(file, line);
}
// A macro, so that file and line name the failing call and not the helper.
#define logsession_memory_error() logsession_memory_error__(__FILE__, __LINE__)

// Holds the set's mutex for the scope when the set was created locked.
class logsession_set_guard {
public:
    // The mutex is bound without being locked, so an unlocked set gets a guard too. The depth
    // rises in both cases; reports are therefore put off for unlocked sets as well, whose session
    // list may be in the middle of a walk.
    explicit logsession_set_guard(logsession_set_t *set) : lock_(set->lock, std::defer_lock)
    {
        if (set->locked_set)
            lock_.lock();
        logsession_lock_depth++;
    }
    // The mutex is released before the report goes out. With nested guards only the last one to
    // leave reports, when no set lock of this thread is held any more.
    ~logsession_set_guard()
    {
        if (lock_.owns_lock())
            lock_.unlock();
        if (--logsession_lock_depth == 0 && logsession_failed_file) {
            const char *file = logsession_failed_file;
            // Cleared before the call: the report may enter a set again and create a new guard,
            // whose destructor would otherwise find the same failure pending and report it once
            // more.
            logsession_failed_file = nullptr;
            qxlog_memory_error__(file, logsession_failed_line);
        }
    }
    logsession_set_guard(const logsession_set_guard &) = delete;
    logsession_set_guard &operator=(const logsession_set_guard &) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// The values of the query's tokens that begin with key, in order; tokens are separated by single
// blanks and tokens with an empty value are ignored.
std::vector<std::string> logsession_query_values(const char *query, const char *key)
{
    std::vector<std::string> values;
    size_t keylen = strlen(key);
    const char *p = query;
    while (true) {
        const char *end = strchr(p, ' ');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // The strict comparison drops tokens that are just the key, and also the zero-length
        // tokens between two blanks. With key "filter=", the query "filter=a filter= x=1 filter=b"
        // gives "a" and "b". Values are thus at least one character long, which
        // logsession_filter_create relies on when it reads value[0].
        if (len > keylen && strncmp(p, key, keylen) == 0)
            values.emplace_back(p + keylen, len - keylen);
        if (!end)
            break;
        p = end + 1;
    }
    return values;
}

std::string logsession_join(const std::vector<std::string> &parts, const char *delimiter)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i)
            out += delimiter;
        out += parts[i];
    }
    return out;
}

// What the C library builds for an extended expression, estimated from above. It copies the
// operand of "+" and of an interval once per count, so stacked or nested repetitions ("a++++",
// "(a{1000}){1000}") grow exponentially; and every empty-matching path (an optional or starred
// item, an alternation) gives each node before it a closure set that reaches across it, so chains
// of such items ("a?++++++++++", "(a?){30000}", thousands of alternatives) grow with the square of
// their length. Either way a short query could take all memory. Copies of an empty-matching
// item that holds an anchor ("(^|$)++++", "(\\b|a?)++++") take the library time that doubles
// with each further copy, so only two levels of copying are let through over an anchor.
struct logsession_expression_cost {
    uint64_t nodes = 0;     // nodes of the parse tree
    uint64_t closures = 0;  // members of all closure sets together
    uint64_t first = 0;     // nodes an empty-matching path reaches from the start
    uint64_t tail = 0;      // nodes whose closure reaches the end
    // A default object stands for the empty sequence: no nodes, matches empty. Joining it to an
    // item with logsession_cost_concat leaves the item's figures unchanged, so it serves as the
    // start value for sequences and as the empty side of "a?".
    bool empty = true;      // matches the empty string
    bool anchored = false;  // holds an anchor or a word boundary
    unsigned anchor_copies = 0;  // copying repetitions nested over an anchor
};

// Bounds: some ten megabytes of tree, some thirty of closure sets.
constexpr uint64_t LOGSESSION_MAX_EXPRESSION_NODES = 1 << 16;
constexpr uint64_t LOGSESSION_MAX_EXPRESSION_CLOSURES = 1 << 21;
constexpr unsigned LOGSESSION_MAX_ANCHOR_COPIES = 2;
// Counts saturate here. The cap lies far above both bounds, so a saturated cost is still refused,
// and low enough that the sum of two capped values cannot wrap 64 bits.
constexpr uint64_t LOGSESSION_COST_CAP = uint64_t{1} << 40;

uint64_t logsession_cost_add(uint64_t a, uint64_t b)
{
    return std::min(a + b, LOGSESSION_COST_CAP);
}

// The test divides because the product of two capped values, up to 2^80, would wrap before it
// could be compared. The zero check keeps b from being a zero divisor.
uint64_t logsession_cost_mul(uint64_t a, uint64_t b)
{
    if (a == 0 || b == 0)
        return 0;
    return a > LOGSESSION_COST_CAP / b ? LOGSESSION_COST_CAP : a * b;
}

// One node whose closure is itself. The flag is set for anchors, which consume no character: they
// match empty, so their closure reaches the end, and they count as anchored.
logsession_expression_cost logsession_cost_atom(bool empty)
{
    logsession_expression_cost c;
    c.nodes = c.closures = c.first = 1;
    c.tail = empty ? 1 : 0;
    c.empty = empty;
    c.anchored = empty;
    return c;
}

// The maximum and not the sum, because the limit is on nesting: two copied anchors side by side
// are no deeper than one.
void logsession_cost_join_anchors(logsession_expression_cost &c, const logsession_expression_cost &a,
                                  const logsession_expression_cost &b)
{
    c.anchored = a.anchored || b.anchored;
    c.anchor_copies = std::max(a.anchor_copies, b.anchor_copies);
}

// a then b: what may end a reaches what may begin b.
logsession_expression_cost logsession_cost_concat(const logsession_expression_cost &a, const logsession_expression_cost &b)
{
    logsession_expression_cost c;
    c.nodes = logsession_cost_add(a.nodes, b.nodes);
    // The product is the quadratic part. One "a?" costs 3 closures with first 2 and tail 1; two in
    // a row cost 3 + 3 + 1*2 = 8, three cost 8 + 3 + 2*2 = 15, and n cost n*n + 2n. A chain of
    // 1448 such items is the first to pass the closure bound.
    c.closures = logsession_cost_add(logsession_cost_add(a.closures, b.closures), logsession_cost_mul(a.tail, b.first));
    c.first = a.empty ? logsession_cost_add(a.first, b.first) : a.first;
    c.tail = b.empty ? logsession_cost_add(b.tail, a.tail) : b.tail;
    c.empty = a.empty && b.empty;
    logsession_cost_join_anchors(c, a, b);
    return c;
}

// a|b: one branch node whose closure holds both beginnings.
logsession_expression_cost logsession_cost_alt(const logsession_expression_cost &a, const logsession_expression_cost &b)
{
    logsession_expression_cost c;
    c.nodes = logsession_cost_add(logsession_cost_add(a.nodes, b.nodes), 1);
    // The extra one is the branch node itself. For "a|b" this gives first 3 and closures 1 + 1 + 3
    // = 5.
    c.first = logsession_cost_add(logsession_cost_add(a.first, b.first), 1);
    c.closures = logsession_cost_add(logsession_cost_add(a.closures, b.closures), c.first);
    c.empty = a.empty || b.empty;
    // The branch node reaches the end by itself only if one side can be skipped.
    c.tail = logsession_cost_add(logsession_cost_add(a.tail, b.tail), c.empty ? 1 : 0);
    logsession_cost_join_anchors(c, a, b);
    return c;
}

// a*: a loop node; every end of a leads back to it.
logsession_expression_cost logsession_cost_star(const logsession_expression_cost &a)
{
    logsession_expression_cost c;
    c.nodes = logsession_cost_add(a.nodes, 1);
    c.first = logsession_cost_add(a.first, 1);
    // Each end of the operand sees everything reachable from the loop node. "a*" costs 1 + 2 + 0 =
    // 3, as a plain character has no tail; starring the group "(a*)" costs 3 + 3 + 1*3 = 9.
    c.closures = logsession_cost_add(logsession_cost_add(a.closures, c.first), logsession_cost_mul(a.tail, c.first));
    c.tail = logsession_cost_add(a.tail, 1);
    c.empty = true;
    c.anchored = a.anchored;
    c.anchor_copies = a.anchor_copies;
    return c;
}

// An item the library copies: one more level over its anchors.
logsession_expression_cost logsession_cost_copied(logsession_expression_cost c, const logsession_expression_cost &a)
{
    // The level is taken from the operand as it was before copying. "((^a)+)+" reaches 2 and
    // passes; a third group with "+" around it reaches 3 and is refused.
    if (a.anchored)
        c.anchor_copies = std::max(c.anchor_copies, a.anchor_copies + 1);
    return c;
}

// a{n} as n copies, by doubling so that counts up to the library's maximum cost little.
logsession_expression_cost logsession_cost_repeat(const logsession_expression_cost &a, uint64_t times)
{
    // Walks the bits of the count while power holds 1, 2, 4... copies. For 5 (binary 101) it takes
    // one copy, skips two and adds four. A count of 0 returns the empty sequence.
    logsession_expression_cost result;
    logsession_expression_cost power = a;
    while (times > 0) {
        if (times & 1)
            result = logsession_cost_concat(result, power);
        times >>= 1;
        if (times > 0)
            power = logsession_cost_concat(power, power);
    }
    return result;
}

// Parses an interval "{m}", "{m,}" or "{m,n}" at expr[i] and leaves i at its "}"; false when it is
// not an interval (the library then reads the brace as a literal).
bool logsession_interval(const std::string &expr, size_t &i, uint64_t &low, uint64_t &high, bool &open_end)
{
    // Works on its own index, so a failed parse leaves i at the "{" and the caller can go on with
    // the characters after it as ordinary ones.
    size_t j = i + 1;
    uint64_t numbers[2] = {0, 0};
    int count = 0;
    open_end = false;
    for (; count < 2; count++) {
        size_t start = j;
        while (j < expr.size() && expr[j] >= '0' && expr[j] <= '9') {
            // Clamped at 1048576 so that a long run of digits cannot wrap. The clamped value is
            // still large enough to be refused: even one node copied that often is over the node
            // bound.
            numbers[count] = std::min<uint64_t>(numbers[count] * 10 + static_cast<uint64_t>(expr[j] - '0'), 1 << 20);
            j++;
        }
        if (count == 1 && j == start)
            open_end = true;
        else if (j == start)
            return false;
        // A comma after the first number starts the second round; a comma after the second leaves
        // the loop and fails the test for "}".
        if (j < expr.size() && expr[j] == ',' && count == 0) {
            j++;
            continue;
        }
        break;
    }
    if (j >= expr.size() || expr[j] != '}')
        return false;
    i = j;
    low = numbers[0];
    // Never below low. "{3}" gives 3 and 3, "{2,5}" gives 2 and 5, "{3,}" gives 3 and 3 with
    // open_end set.
    high = count == 0 ? numbers[0] : std::max(numbers[0], numbers[1]);
    return true;
}

// Reads the expression once from left to right, with a stack of frames in place of recursion, so
// deep nesting of groups uses heap and not call stack. It does not check the syntax; that is left
// to regcomp.
logsession_expression_cost logsession_expression_estimate(const std::string &expr)
{
    // The state of one open group; frames[0] is the expression outside all groups. The newest item
    // stays apart from seq because a repetition sign binds to that item alone: in "ab*" the star
    // must apply to b, not to ab.
    struct frame {
        logsession_expression_cost branches;  // earlier alternatives, joined
        bool has_branches = false;
        logsession_expression_cost seq;   // items before the last one
        logsession_expression_cost last;  // the item a repetition applies to
        bool has_last = false;
    };
    std::vector<frame> frames(1);
    // Duplication symbols in a row on one item: POSIX leaves a run undefined, and the library
    // nests each on the last, whose closures then grow past any bound the cost below can follow.
    int run = 0;
    bool stacked = false;
    // Appends an item: the previous one can no longer be repeated and is folded into seq. A new
    // item also ends a run of repetition signs.
    auto atom = [&](const logsession_expression_cost &item) {
        run = 0;
        frame &f = frames.back();
        if (f.has_last)
            f.seq = logsession_cost_concat(f.seq, f.last);
        f.last = item;
        f.has_last = true;
    };
    // The cost of a frame as it stands: the pending item joined to its sequence, then to the
    // alternatives before it. It changes nothing in the frame.
    auto whole = [](const frame &f) {
        logsession_expression_cost branch = f.has_last ? logsession_cost_concat(f.seq, f.last) : f.seq;
        return f.has_branches ? logsession_cost_alt(f.branches, branch) : branch;
    };
    // The group's cost is computed by value before its frame is popped; it then becomes a single
    // item of the enclosing frame, so that a following repetition applies to the whole group.
    auto close = [&]() {
        logsession_expression_cost group = whole(frames.back());
        frames.pop_back();
        group.nodes = logsession_cost_add(group.nodes, 2);  // the group's open and close
        atom(group);
    };
    for (size_t i = 0; i < expr.size(); i++) {
        char c = expr[i];
        // This reference dies when a frame is pushed or popped. The branches that do so must not
        // use f afterwards; the atom helper fetches the top frame anew for that reason.
        frame &f = frames.back();
        if (c == '\\') {
            // The escaped character is consumed together with the backslash, so "\\(" opens no
            // group and "\\*" repeats nothing. A backslash at the very end counts as one ordinary
            // node.
            i++;
            // Word boundaries and buffer ends are anchors.
            atom(logsession_cost_atom(i < expr.size() && strchr("bB<>`'", expr[i]) != nullptr && expr[i] != '\0'));
        } else if (c == '[') {
            // A bracket expression is one node: skip to its end.
            size_t j = i + 1;
            if (j < expr.size() && expr[j] == '^')
                j++;
            // A "]" right after "[" or "[^" is a member of the set, not its end: "[]a]" is one
            // bracket expression.
            if (j < expr.size() && expr[j] == ']')
                j++;
            while (j < expr.size() && expr[j] != ']') {
                if (expr[j] == '[' && j + 1 < expr.size() && strchr(":.=", expr[j + 1])) {
                    // Classes such as "[:alpha:]" contain a "]" of their own and are jumped over
                    // as a unit; in "[[:alpha:]]" the scan then stops at the last bracket. Without
                    // a closing part the scan goes to the end of the expression.
                    size_t end = expr.find(std::string(1, expr[j + 1]) + "]", j + 2);
                    j = end == std::string::npos ? expr.size() : end + 2;
                } else {
                    j++;
                }
            }
            // Left on the closing bracket; the loop's increment steps past it.
            i = j;
            atom(logsession_cost_atom(false));
        } else if (c == '(') {
            frames.emplace_back();
        } else if (c == ')' && frames.size() > 1) {
            close();
        } else if (c == '|') {
            // Folds the branch just ended into the earlier ones and starts an empty one. For
            // "a|b|c" the first bar stores a, the second stores the cost of "a|b", and c is joined
            // when the frame is closed.
            logsession_expression_cost branch = whole(f);
            f.branches = branch;
            f.has_branches = true;
            f.seq = logsession_expression_cost();
            f.has_last = false;
        } else if (c == '^' || c == '$') {
            atom(logsession_cost_atom(true));
        } else if ((c == '*' || c == '?' || c == '+') && f.has_last && ++run > 2) {
            // The counter is advanced only when there is an item to repeat, so the third sign in a
            // row gets here: "a**" is estimated, "a***" is refused whatever its size.
            stacked = true;
            break;
        } else if (c == '*' && f.has_last) {
            f.last = logsession_cost_star(f.last);
        } else if (c == '?' && f.has_last) {
            // Counted as an alternation with the empty sequence.
            f.last = logsession_cost_alt(f.last, logsession_expression_cost());
        } else if (c == '+' && f.has_last) {
            // "a+" is a followed by a*, so the operand enters twice. Nodes go from 1 for "a" to 3
            // for "a+" and 7 for "a++", roughly doubling with each level.
            f.last = logsession_cost_copied(logsession_cost_concat(f.last, logsession_cost_star(f.last)), f.last);
        } else if (c == '{' && f.has_last) {
            uint64_t low = 0;
            uint64_t high = 0;
            bool open_end = false;
            if (!logsession_interval(expr, i, low, high, open_end)) {
                // The brace alone becomes an item here; its digits follow as further items in the
                // next rounds.
                atom(logsession_cost_atom(false));
                continue;
            }
            // The required copies come first, then a loop for an open end or high - low optional
            // copies. "a{2,4}" is 2 nodes plus two "a?" of 2 nodes each, 6 in all.
            // "(a{1000}){1000}" comes to 1002 * 1000 nodes and is refused.
            logsession_expression_cost item = logsession_cost_repeat(f.last, low);
            if (open_end)
                item = logsession_cost_concat(item, logsession_cost_star(f.last));
            else if (high > low)
                item = logsession_cost_concat(
                    item, logsession_cost_repeat(logsession_cost_alt(f.last, logsession_expression_cost()), high - low));
            f.last = high > 1 ? logsession_cost_copied(item, f.last) : item;
        } else {
            // Signs without their usual role end up here too: a repetition sign with no item
            // before it, or a ")" while no group is open.
            atom(logsession_cost_atom(false));
        }
    }
    // The scan stopped early, so the figures gathered so far cover just part of the expression.
    // The largest node count makes logsession_expression_too_large refuse it.
    if (stacked) {
        logsession_expression_cost refused;
        refused.nodes = UINT64_MAX;
        return refused;
    }
    // Groups still open are folded in as if closed, so that their cost is counted in the total.
    while (frames.size() > 1)
        close();
    return whole(frames.back());
}

// Any one bound is enough to refuse. The estimate works on counts alone and builds no tree, so its
// result is there before regcomp allocates anything.
bool logsession_expression_too_large(const std::string &expr)
{
    logsession_expression_cost cost = logsession_expression_estimate(expr);
    return cost.nodes > LOGSESSION_MAX_EXPRESSION_NODES || cost.closures > LOGSESSION_MAX_EXPRESSION_CLOSURES ||
           cost.anchor_copies > LOGSESSION_MAX_ANCHOR_COPIES;
}

// Compiles "(a|b|...)"; none after logging the library's error text.
regex_t *logsession_compile(const std::string &expr, const char *failure_format)
{
    // Must come before regcomp, whose memory use is what the bounds limit. The failure format
    // takes two strings, the expression and the reason, in that order.
    if (logsession_expression_too_large(expr)) {
        qxlog_send(QXLOG_ERROR, failure_format, expr.c_str(), "expression too large");
        return nullptr;
    }
    regex_t *re = new (std::nothrow) regex_t;
    if (!re) {
        logsession_memory_error();
        return nullptr;
    }
    // Extended syntax makes "|" and "(" operators, which the joined filter text needs. Matching
    // ignores case. Match positions are not kept, which is why logsession_filter_run passes no
    // match array.
    int rc = regcomp(re, expr.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (rc != 0) {
        char err[256];
        // Called before the delete, since regerror is handed the same structure.
        regerror(rc, re, err, sizeof(err));
        qxlog_send(QXLOG_ERROR, failure_format, expr.c_str(), err);
        delete re;
        return nullptr;
    }
    qxlog_send(QXLOG_DEBUG, "Logsession: Created match regular expression for regular exp %s\n", expr.c_str());
    return re;
}

// The caller holds the set's guard. The index entry goes first because its key is read from the
// session, which the last step frees together with its query data. The iterator is invalid
// afterwards.
void logsession_remove_entry(logsession_set_t *set, std::list<logsession_t *>::iterator it)
{
    logsession_t *session = *it;
    set->session_index.erase(session->name);
    set->sessions.erase(it);
    set->size--;
    logsession_destroy(session);
}

}  // namespace

// ---- filters ----

char *logsession_filter_string(const char *query, const char *key, const char *delimiter)
{
    // The result comes from strdup, so the caller releases it with free(). With key "filter=" and
    // delimiter ",", the query "filter=x n=1 filter=y" gives "x,y"; a null delimiter joins the
    // values directly. Null is returned when no token has a value.
    if (!query || !key)
        return nullptr;
    qxlog_send(QXLOG_DEBUG, "Logsession: Parsing for token %s from query %s\n", key, query);
    std::vector<std::string> values = logsession_query_values(query, key);
    if (values.empty())
        return nullptr;
    std::string joined = logsession_join(values, delimiter ? delimiter : "");
    char *out = strdup(joined.c_str());
    if (!out)
        logsession_memory_error();
    return out;
}

logsession_filter *logsession_filter_create(const char *query, const char *key)
{
    if (!query || !key)
        return nullptr;
    qxlog_send(QXLOG_DEBUG, "Logsession: Parsing for token %s from query %s\n", key, query);
    std::vector<std::string> match, negate;
    for (std::string &value : logsession_query_values(query, key)) {
        // A leading "!" turns a value into an exclusion, and a lone "!" is ignored. "filter=GET
        // filter=!bot filter=POST" becomes the match text "(GET|POST)" and the negate text
        // "(bot)", so one regexec per kind tests all values.
        if (value[0] == '!') {
            if (value.size() > 1)
                negate.push_back(value.substr(1));
        } else {
            match.push_back(std::move(value));
        }
    }
    if (match.empty() && negate.empty())
        return nullptr;

    logsession_filter *filter = new (std::nothrow) logsession_filter;
    if (!filter) {
        logsession_memory_error();
        return nullptr;
    }
    if (!match.empty()) {
        filter->regstr_match = "(" + logsession_join(match, "|") + ")";
        filter->regexp_match =
            logsession_compile(filter->regstr_match, "Logsession: Failed to compile match regular expression %s: %s\n");
        if (!filter->regexp_match) {
            // logsession_filter_free also takes a half-built filter, so what was compiled up to
            // this point is released too.
            logsession_filter_free(filter);
            return nullptr;
        }
    }
    if (!negate.empty()) {
        filter->regstr_negate = "(" + logsession_join(negate, "|") + ")";
        filter->regexp_negate = logsession_compile(filter->regstr_negate,
                                                   "Logsession: Failed to compile negate regular expression %s: %s\n");
        if (!filter->regexp_negate) {
            logsession_filter_free(filter);
            return nullptr;
        }
    }
    return filter;
}

// Returns 0 when the text is wanted and 1 when it is rejected. The text must be zero-terminated.
// It has to match at least one positive value, if there are any, and none of the negated ones; no
// filter at all lets it through.
int logsession_filter_run(const logsession_filter *filter, const char *text)
{
    if (!filter || !text)
        return 0;
    if (filter->regexp_match && regexec(filter->regexp_match, text, 0, nullptr, 0) != 0)
        return 1;
    if (filter->regexp_negate && regexec(filter->regexp_negate, text, 0, nullptr, 0) == 0)
        return 1;
    return 0;
}

void logsession_filter_free(logsession_filter *filter)
{
    if (!filter)
        return;
    // Either expression may be absent. regfree releases what regcomp allocated inside the
    // structure, and delete releases the structure itself.
    for (regex_t *re : {filter->regexp_match, filter->regexp_negate}) {
        if (re) {
            regfree(re);
            delete re;
        }
    }
    delete filter;
}

// ---- sessions ----

logsession_t *logsession_create(logsession_set_t *set, const char *name, const char *query, void *query_data,
                                int max_entries, int buffer_size, int locked)
{
    // A ring without slots cannot hold a line, and a buffer under 4 cannot hold the "..." of a cut.
    if (!name || max_entries < 1 || buffer_size < 4)
        return nullptr;
    // On a null return the query data still belongs to the caller, and logsession_set_add releases
    // it in that case. On success the session owns it, and logsession_destroy hands it to the
    // set's free function.
    logsession_t *session = new (std::nothrow) logsession_t;
    if (!session) {
        logsession_memory_error();
        return nullptr;
    }
    try {
        session->name = name;
        // All slots exist from the start; later code indexes them modulo max_entries and never
        // resizes the ring.
        session->entries.resize(static_cast<size_t>(max_entries));
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        delete session;
        return nullptr;
    }
    // The area into which logsession_set_matches_binary renders records for this session,
    // allocated once here and not for each record.
    session->record_buff.reset(new (std::nothrow) char[LOGSESSION_MAX_LINE_SIZE]);
    if (!session->record_buff) {
        logsession_memory_error();
        delete session;
        return nullptr;
    }
    session->set = set;
    session->query_binary_data = query_data;
    session->max_entries = max_entries;
    session->buffer_size = buffer_size;
    session->locked_session = locked ? 1 : 0;
    if (query)
        session->filter = logsession_filter_create(query, "filter=");
    // Creation counts as a first sampling, so a session that is never sampled expires as well.
    session->last_time = logsession_now();
    return session;
}

void logsession_insert(logsession_t *session, const char *text, int length)
{
    if (!session || !text || length < 0)
        return;
    size_t len = static_cast<size_t>(length);
    // Only the first line is kept, with its newline: "ab\ncd" is stored as "ab\n".
    if (const void *nl = memchr(text, '\n', len))
        len = static_cast<size_t>(static_cast<const char *>(nl) - text) + 1;
    try {
        // Stored before pointer and count move, so when memory runs out the line is lost but the
        // ring's bookkeeping stays as it was.
        session->entries[static_cast<size_t>(session->pointer)].assign(text, len);
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        return;
    }
    // pointer is the next slot to write and, once the ring is full, also the oldest line. With 3
    // slots, a fourth line overwrites slot 0 and leaves pointer 1, count 3, overflow 1.
    session->pointer = (session->pointer + 1) % session->max_entries;
    session->count++;
    if (session->count > session->max_entries) {
        session->overflow++;
        session->count = session->max_entries;
    }
}

// Takes the lines out of the ring, oldest first, and leaves the session empty. The caller owns the
// sample and releases it with logsession_sample_destroy.
logsession_sample_t *logsession_sample(logsession_t *session)
{
    if (!session)
        return nullptr;
    logsession_sample_t *sample = new (std::nothrow) logsession_sample_t;
    if (!sample) {
        logsession_memory_error();
        return nullptr;
    }
    try {
        // Reserving first means the push_back calls below need no memory of their own. A failure
        // is therefore met here, while the ring still holds all its lines.
        sample->entries.reserve(static_cast<size_t>(session->count));
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        delete sample;
        return nullptr;
    }
    // The slot of the oldest line. With 3 slots, pointer 2 and count 2 give (2 + 3 - 2) % 3 = 0; a
    // full ring with pointer 1 gives 1. Adding max_entries keeps the left side from going
    // negative.
    int slot = (session->pointer + session->max_entries - session->count) % session->max_entries;
    for (int i = 0; i < session->count; i++) {
        std::string &entry = session->entries[static_cast<size_t>(slot)];
        sample->entries.push_back(std::move(entry));
        // A moved-from string has unspecified content, so it is emptied explicitly.
        entry.clear();
        entry.shrink_to_fit();
        slot = (slot + 1) % session->max_entries;
    }
    sample->size = static_cast<unsigned int>(session->count);
    sample->overflow = session->overflow;
    // Being sampled is what keeps a session alive: logsession_set_flush compares this time, and
    // inserted lines do not renew it.
    session->last_time = logsession_now();
    session->pointer = 0;
    session->count = 0;
    // Starts again at zero, so each sample tells how many lines were overwritten since the one
    // before.
    session->overflow = 0;
    return sample;
}

void logsession_sample_destroy(logsession_sample_t *sample)
{
    delete sample;
}

// Does not unlink the session; a caller whose set lives on must take it out of the list and the
// index first. The set must still exist, because the free function is read from it.
void logsession_destroy(logsession_t *session)
{
    if (!session)
        return;
    logsession_filter_free(session->filter);
    if (session->query_binary_data && session->set && session->set->query_binary_data_free_func)
        session->set->query_binary_data_free_func(session->query_binary_data);
    delete session;
}

// ---- sets ----

logsession_set_t *logsession_set_create(int locked, logsession_query_free_func free_func,
                                        logsession_query_match_func match_func,
                                        logsession_query_totext_func totext_func,
                                        logsession_query_cmp_output_func cmp_func)
{
    // The functions may be null and are tested before use. The match function returns 0 for a
    // wanted record, the compare function 0 for equal output, and the text function a negative
    // value when it has no text.
    logsession_set_t *set = new (std::nothrow) logsession_set_t;
    if (!set) {
        logsession_memory_error();
        return nullptr;
    }
    set->query_binary_data_free_func = free_func;
    set->query_binary_data_match_func = match_func;
    set->query_binary_data2text_func = totext_func;
    set->query_binary_data_cmp_output_func = cmp_func;
    set->locked_set = locked ? LOGSESSION_SET_LOCKED : LOGSESSION_SET_UNLOCKED;
    return set;
}

void logsession_set_destroy(logsession_set_t *set)
{
    if (!set)
        return;
    // Takes no lock, as the mutex dies with the set: no other thread may be using it. Sessions go
    // first because destroying them reads the set's free function.
    for (logsession_t *session : set->sessions)
        logsession_destroy(session);
    delete set;
}

// Takes over query_data whether it succeeds or not, so the caller must not free it after a -1. A
// null set is the exception, since there is no free function to call.
int logsession_set_add(logsession_set_t *set, const char *name, const char *query, void *query_data,
                       int max_entries, int buffer_size)
{
    if (!set)
        return -1;
    auto release_query_data = [&] {
        if (query_data && set->query_binary_data_free_func)
            set->query_binary_data_free_func(query_data);
    };
    if (!name) {
        release_query_data();
        return -1;
    }
    {
        // An early look, so that a duplicate name does not cost a filter compilation. The guard's
        // own scope ends before the session is built.
        logsession_set_guard guard(set);
        if (set->session_index.count(name)) {
            release_query_data();
            return -1;
        }
    }
    // Built outside the lock: compiling the filter logs, and logging may offer lines to this set.
    logsession_t *session = logsession_create(set, name, query, query_data, max_entries, buffer_size, 0);
    if (!session) {
        release_query_data();
        return -1;
    }
    logsession_set_guard guard(set);
    // Looked up again because another thread may have added the name while the lock was free. Here
    // the session already owns the query data, so destroying it is enough; calling
    // release_query_data too would free the data twice.
    if (set->session_index.count(name)) {
        logsession_destroy(session);
        return -1;
    }
    try {
        // The list comes first because the index stores the iterator. List iterators stay valid
        // while other sessions are added and removed.
        auto it = set->sessions.insert(set->sessions.end(), session);
        try {
            set->session_index.emplace(session->name, it);
        } catch (const std::bad_alloc &) {
            // Takes the session out of the list again, so that list and index hold the same
            // sessions; the outer handler then destroys it.
            set->sessions.erase(it);
            throw;
        }
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        logsession_destroy(session);
        return -1;
    }
    set->size++;
    return 0;
}

int logsession_set_remove(logsession_set_t *set, const char *name)
{
    if (!set || !name)
        return -1;
    logsession_set_guard guard(set);
    auto found = set->session_index.find(name);
    if (found == set->session_index.end())
        return -1;
    logsession_remove_entry(set, found->second);
    return 0;
}

// The sample is independent of the set and can be read after the lock is released. Null stands for
// an unknown name as well as for a failed allocation.
logsession_sample_t *logsession_set_sample(logsession_set_t *set, const char *name)
{
    if (!set || !name)
        return nullptr;
    logsession_set_guard guard(set);
    auto found = set->session_index.find(name);
    if (found == set->session_index.end())
        return nullptr;
    return logsession_sample(*found->second);
}

void logsession_set_flush(logsession_set_t *set)
{
    if (!set)
        return;
    logsession_set_guard guard(set);
    time_t now = logsession_now();
    for (auto it = set->sessions.begin(); it != set->sessions.end();) {
        // Fetched before the removal, which invalidates the current iterator.
        auto next = std::next(it);
        // A session idle for exactly the timeout stays; it goes once the age is greater.
        if (now - (*it)->last_time > LOGSESSION_TIMEOUT)
            logsession_remove_entry(set, it);
        it = next;
    }
}

// The lock covers the lookup alone. The session still belongs to the set, and the pointer must not
// be used once the session is removed or flushed.
logsession_t *logsession_set_find(logsession_set_t *set, const char *name)
{
    if (!set || !name)
        return nullptr;
    logsession_set_guard guard(set);
    auto found = set->session_index.find(name);
    return found == set->session_index.end() ? nullptr : *found->second;
}

int logsession_set_get_count(logsession_set_t *set)
{
    if (!set)
        return 0;
    logsession_set_guard guard(set);
    return set->size;
}

// Takes no lock itself; logsession_set_insert calls it with the guard held. The line must be
// zero-terminated for the filters, as length is merely passed on to the matches.
std::vector<logsession_match> logsession_set_matches(logsession_set_t *set, const char *line, int length)
{
    std::vector<logsession_match> matches;
    if (!set || !line || length < 0)
        return matches;
    for (logsession_t *session : set->sessions) {
        if (logsession_filter_run(session->filter, line) == 0)
            matches.push_back({session, line, static_cast<size_t>(length)});
    }
    return matches;
}

void logsession_set_insert(logsession_set_t *set, const char *line, int length)
{
    if (!set || !line || length < 0)
        return;
    logsession_set_guard guard(set);
    if (set->sessions.empty())
        return;
    try {
        // The filters need a terminated text of exactly this length.
        std::string text(line, static_cast<size_t>(length));
        for (const logsession_match &m : logsession_set_matches(set, text.c_str(), length)) {
            logsession_t *session = m.session;
            if (m.length > static_cast<size_t>(session->buffer_size)) {
                // Leaves room for a terminator: with buffer_size 10, a line of 15 bytes becomes
                // its first 6 plus "...", 9 in all. The minimum of 4 enforced at creation keeps
                // the subtraction from wrapping. Each session is cut to its own size, while the
                // filters have seen the full line.
                std::string cut = text.substr(0, static_cast<size_t>(session->buffer_size) - 4) + "...";
                logsession_insert(session, cut.c_str(), static_cast<int>(cut.size()));
            } else {
                logsession_insert(session, m.text, static_cast<int>(m.length));
            }
        }
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
    }
}

// The caller must hold the set's guard until it has used the matches: their text lies in the
// sessions' own record buffers, which the next record overwrites.
std::vector<logsession_match> logsession_set_matches_binary(logsession_set_t *set, const void *record)
{
    std::vector<logsession_match> matches;
    if (!set || !record || !set->query_binary_data2text_func)
        return matches;
    logsession_t *rendered = nullptr;  // the session whose buffer holds the latest rendering
    size_t rendered_len = 0;
    for (logsession_t *session : set->sessions) {
        // Checked before rendering, so a record the session does not want costs no formatting. A
        // session without query data skips this check.
        if (set->query_binary_data_match_func && session->query_binary_data &&
            set->query_binary_data_match_func(session->query_binary_data, record) != 0)
            continue;
        const char *text;
        size_t len;
        // Just the latest rendering is compared. Sessions with output settings A, A, B, A are
        // rendered three times, the second reusing the first. Without a compare function all
        // sessions share one text.
        bool shared = rendered && (!set->query_binary_data_cmp_output_func ||
                                   set->query_binary_data_cmp_output_func(rendered->query_binary_data,
                                                                          session->query_binary_data) == 0);
        if (shared) {
            text = rendered->record_buff.get();
            len = rendered_len;
        } else {
            char *buf = session->record_buff.get();
            buf[0] = '\0';
            int rc = set->query_binary_data2text_func(buf, LOGSESSION_MAX_LINE_SIZE, record, session->query_binary_data);
            // The session is skipped, while the previous successful rendering stays available to
            // the sessions after it.
            if (rc < 0)
                continue;
            // Terminated here whatever the text function did, so that strnlen and the filters stay
            // inside the buffer.
            buf[LOGSESSION_MAX_LINE_SIZE - 1] = '\0';
            len = strnlen(buf, LOGSESSION_MAX_LINE_SIZE);
            rendered = session;
            rendered_len = len;
            text = buf;
        }
        if (logsession_filter_run(session->filter, text) == 0)
            matches.push_back({session, text, len});
    }
    return matches;
}

void logsession_set_insert_binary(logsession_set_t *set, const void *record)
{
    if (!set || !record)
        return;
    logsession_set_guard guard(set);
    if (set->sessions.empty())
        return;
    std::vector<logsession_match> matches;
    try {
        matches = logsession_set_matches_binary(set, record);
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        return;
    }
    for (const logsession_match &m : matches) {
        logsession_t *session = m.session;
        // The filter has already run on the full text; from here on only the stored form depends
        // on the session's buffer size.
        if (m.length <= static_cast<size_t>(session->buffer_size)) {
            logsession_insert(session, m.text, static_cast<int>(m.length));
            continue;
        }
        // An oversized record is rendered again into a buffer of the session's size instead of
        // being cut, which leaves the shortening to the text function. A failure costs this
        // session the record, and the others still get theirs.
        std::unique_ptr<char[]> shorter(new (std::nothrow) char[static_cast<size_t>(session->buffer_size)]);
        if (!shorter) {
            logsession_memory_error();
            continue;
        }
        shorter[0] = '\0';
        // Not tested for null here: without a text function logsession_set_matches_binary returns
        // no matches and the loop does not run.
        int rc = set->query_binary_data2text_func(shorter.get(), static_cast<size_t>(session->buffer_size), record,
                                                  session->query_binary_data);
        if (rc < 0)
            continue;
        shorter[static_cast<size_t>(session->buffer_size) - 1] = '\0';
        size_t len = strnlen(shorter.get(), static_cast<size_t>(session->buffer_size));
        logsession_insert(session, shorter.get(), static_cast<int>(len));
    }
}
