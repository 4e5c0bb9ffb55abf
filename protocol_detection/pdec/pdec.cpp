// The signature compiler. A definition is a header of `key value` lines and, after the line
// `pattern`, one expression in the engine's notation with its annotations. The expression becomes
// a Thompson automaton whose byte edges carry the annotations; subset construction gives the
// deterministic machine, with a completed bit beside each set of positions so that a signature
// that has completed keeps accepting; Moore refinement minimises it.
#include "pdec.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <bitset>
#include <map>
#include <set>
#include <sstream>

#include "pde_sig_def.h"

namespace pdec {
namespace {

const int kLimbo = -2;  // stands for the position that accepts nothing (a `last` byte too early)

struct Node {
    enum Type { Leaf, Seq, Alt, Star, Opt, Empty } type = Empty;
    std::vector<int> kids;
    std::bitset<256> cls;
    std::vector<int> guards;  // rows
    bool last = false;
    bool accept = false;
    std::vector<Action> acts;
};

struct Parser {
    std::string file;
    const std::string &text;
    size_t pos = 0;
    int line = 1;
    std::string error;
    std::vector<Node> nodes;
    std::map<std::string, int> defines;  // named parts of the definition
    Signature *sig;

    Parser(const std::string &f, const std::string &t, Signature *s) : file(f), text(t), sig(s) {}

    bool fail(const std::string &message)
    {
        if (error.empty())
            error = file + ":" + std::to_string(line) + ": " + message;
        return false;
    }

    void blanks()
    {
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == '\n') {
                line++;
                pos++;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                pos++;
            } else if (c == '#') {
                while (pos < text.size() && text[pos] != '\n')
                    pos++;
            } else {
                break;
            }
        }
    }

    bool peek(char c)
    {
        blanks();
        return pos < text.size() && text[pos] == c;
    }

    std::string word()
    {
        blanks();
        size_t start = pos;
        while (pos < text.size() && (isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_'))
            pos++;
        return text.substr(start, pos - start);
    }

    bool number(long *out)
    {
        blanks();
        size_t start = pos;
        bool negative = false;
        if (pos < text.size() && text[pos] == '-') {
            negative = true;
            pos++;
        }
        long v = 0;
        bool any = false;
        while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
            v = v * 10 + (text[pos] - '0');
            if (v > 100000)
                return fail("number too large");
            pos++;
            any = true;
        }
        if (!any) {
            pos = start;
            return fail("number expected");
        }
        *out = negative ? -v : v;
        return true;
    }

    int add(Node n)
    {
        nodes.push_back(std::move(n));
        return static_cast<int>(nodes.size() - 1);
    }

    int leaf(const std::bitset<256> &cls)
    {
        Node n;
        n.type = Node::Leaf;
        n.cls = cls;
        return add(n);
    }

    int seq(std::vector<int> kids)
    {
        Node n;
        n.type = Node::Seq;
        n.kids = std::move(kids);
        return add(n);
    }

    int wrap(Node::Type type, int kid)
    {
        Node n;
        n.type = type;
        n.kids = {kid};
        return add(n);
    }

    int copy(int id)
    {
        Node n = nodes[id];
        for (int &k : n.kids)
            k = copy(k);
        return add(n);
    }

    bool hexbyte(int *out)
    {
        if (pos + 4 > text.size() || !(text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) ||
            !isxdigit(static_cast<unsigned char>(text[pos + 2])) || !isxdigit(static_cast<unsigned char>(text[pos + 3])))
            return fail("hex byte 0xNN expected");
        *out = static_cast<int>(strtol(text.substr(pos + 2, 2).c_str(), nullptr, 16));
        pos += 4;
        return true;
    }

    bool named(const std::string &w, std::bitset<256> *cls)
    {
        cls->reset();
        if (w == "any") {
            cls->set();
        } else if (w == "digit") {
            for (int c = '0'; c <= '9'; c++)
                cls->set(c);
        } else if (w == "xdigit") {
            for (int c = 0; c < 256; c++)
                if (isxdigit(c))
                    cls->set(c);
        } else if (w == "alpha") {
            for (int c = 0; c < 256; c++)
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                    cls->set(c);
        } else if (w == "space") {
            cls->set(' ');
        } else {
            return false;
        }
        return true;
    }

    bool bracket(std::bitset<256> *cls)
    {
        pos++;  // '['
        bool negate = false;
        if (peek('^')) {
            negate = true;
            pos++;
        }
        cls->reset();
        for (;;) {
            if (peek(']')) {
                pos++;
                break;
            }
            if (pos >= text.size())
                return fail("unterminated class");
            int lo = 0;
            if (!hexbyte(&lo))
                return false;
            int hi = lo;
            if (pos < text.size() && text[pos] == '-') {
                pos++;
                if (!hexbyte(&hi))
                    return false;
                if (hi < lo)
                    return fail("empty range");
            }
            for (int c = lo; c <= hi; c++)
                cls->set(c);
        }
        if (negate)
            cls->flip();
        if (cls->none())
            return fail("class matches no byte");
        return true;
    }

    bool literal(int *out)
    {
        pos++;  // opening quote
        std::string bytes;
        while (pos < text.size() && text[pos] != '\'') {
            if (text[pos] == '\n')
                return fail("unterminated text");
            bytes += text[pos++];
        }
        if (pos >= text.size())
            return fail("unterminated text");
        pos++;
        bool fold = false;
        if (pos < text.size() && text[pos] == 'i') {
            fold = true;
            pos++;
        }
        if (bytes.empty())
            return fail("empty text");
        std::vector<int> kids;
        for (char ch : bytes) {
            const unsigned char c = static_cast<unsigned char>(ch);
            std::bitset<256> cls;
            cls.set(c);
            if (fold && isalpha(c)) {
                cls.set(static_cast<unsigned char>(tolower(c)));
                cls.set(static_cast<unsigned char>(toupper(c)));
            }
            kids.push_back(leaf(cls));
        }
        *out = seq(kids);
        return true;
    }

    bool atom(int *out)
    {
        blanks();
        if (pos >= text.size())
            return fail("item expected");
        const char c = text[pos];
        if (c == '(') {
            pos++;
            if (!alternation(out))
                return false;
            if (!peek(')'))
                return fail("')' expected");
            pos++;
            return true;
        }
        if (c == '\'')
            return literal(out);
        if (c == '[') {
            std::bitset<256> cls;
            if (!bracket(&cls))
                return false;
            *out = leaf(cls);
            return true;
        }
        if (c == '0' && pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
            int b = 0;
            if (!hexbyte(&b))
                return false;
            std::bitset<256> cls;
            cls.set(b);
            *out = leaf(cls);
            return true;
        }
        const size_t start = pos;
        const std::string w = word();
        std::bitset<256> cls;
        if (w == "crlf") {
            std::bitset<256> cr, lf;
            cr.set(0x0d);
            lf.set(0x0a);
            *out = seq({leaf(cr), leaf(lf)});
            return true;
        }
        if (named(w, &cls)) {
            *out = leaf(cls);
            return true;
        }
        // A defined part stands for a fresh copy of itself, so each use takes annotations of its own.
        auto def = defines.find(w);
        if (def != defines.end()) {
            *out = copy(def->second);
            return true;
        }
        pos = start;
        return fail(w.empty() ? std::string("unexpected '") + c + "'" : "unknown item '" + w + "'");
    }

    bool nullable(int id)
    {
        const Node &n = nodes[id];
        switch (n.type) {
        case Node::Leaf:
            return false;
        case Node::Seq:
            for (int k : n.kids)
                if (!nullable(k))
                    return false;
            return true;
        case Node::Alt:
            for (int k : n.kids)
                if (nullable(k))
                    return true;
            return false;
        default:
            return true;
        }
    }

    void leaves(int id, std::vector<int> *out)
    {
        if (nodes[id].type == Node::Leaf)
            out->push_back(id);
        for (int k : nodes[id].kids)
            leaves(k, out);
    }

    void final_leaves(int id, std::vector<int> *out)
    {
        const Node &n = nodes[id];
        switch (n.type) {
        case Node::Leaf:
            out->push_back(id);
            break;
        case Node::Seq:
            for (size_t i = n.kids.size(); i-- > 0;) {
                final_leaves(n.kids[i], out);
                if (!nullable(n.kids[i]))
                    break;
            }
            break;
        case Node::Empty:
            break;
        default:
            for (int k : n.kids)
                final_leaves(k, out);
        }
    }

    int field(const std::string &w)
    {
        static const char *const names[] = {"http_cmd", "http_host", "http_path", "rtsp_url", "dns_name"};
        for (int i = 0; i < PDE_FIELD_COUNT; i++)
            if (w == names[i])
                return i;
        return -1;
    }

    bool row(long r)
    {
        if (r < 1 || r > 47)
            return fail("guard row " + std::to_string(r) + " is not a row of the protocol table");
        return true;
    }

    // Reads one annotation word's arguments and applies it to item `id`.
    bool annotate(const std::string &w, int id)
    {
        std::vector<int> targets;
        const bool every = w == "guard" || w == "append" || w == "subid" || w == "empty";
        if (every)
            leaves(id, &targets);
        else
            final_leaves(id, &targets);
        if (targets.empty())
            return fail("'" + w + "' on an item that consumes no byte");
        std::vector<long> args;
        std::string name;
        if (w != "last" && w != "accept") {
            if (!peek('('))
                return fail("'(' expected after " + w);
            pos++;
            for (;;) {
                blanks();
                if ((w == "append" || w == "empty" || w == "call") && args.empty() && name.empty()) {
                    name = word();
                    if (name.empty())
                        return fail("name expected in " + w);
                } else if (w == "append" && pos + 1 < text.size() && text[pos] == '0' && text[pos + 1] == 'x') {
                    int b = 0;
                    if (!hexbyte(&b))
                        return false;
                    args.push_back(b);
                } else {
                    long v = 0;
                    if (!number(&v))
                        return false;
                    args.push_back(v);
                }
                if (peek(',')) {
                    pos++;
                    continue;
                }
                if (!peek(')'))
                    return fail("')' expected after " + w);
                pos++;
                break;
            }
        }
        for (int t : targets) {
            Node &n = nodes[t];
            if (w == "guard") {
                if (args.empty())
                    return fail("guard names no row");
                for (long r : args) {
                    if (!row(r))
                        return false;
                    if (std::find(n.guards.begin(), n.guards.end(), r) == n.guards.end())
                        n.guards.push_back(static_cast<int>(r));
                }
            } else if (w == "last") {
                n.last = true;
            } else if (w == "accept") {
                n.accept = true;
            } else if (w == "complete" || w == "storeid" || w == "subid") {
                if (args.size() != 1)
                    return fail(w + " takes one number");
                const int kind = w == "complete" ? PDE_ACT_COMPLETE : w == "storeid" ? PDE_ACT_STOREID : PDE_ACT_SUBID;
                if (kind == PDE_ACT_COMPLETE && (args[0] < 1 || args[0] > 255))
                    return fail("completion id out of range");
                n.acts.push_back({kind, static_cast<int>(args[0]), 0});
            } else if (w == "append" || w == "empty") {
                const int f = field(name);
                if (f < 0)
                    return fail("unknown text field '" + name + "'");
                if (w == "empty" && !args.empty())
                    return fail("empty takes one field");
                if (args.size() > 1)
                    return fail("append takes a field and at most one byte");
                n.acts.push_back({w == "append" ? PDE_ACT_APPEND : PDE_ACT_EMPTY, f, args.empty() ? -1 : static_cast<int>(args[0])});
            } else if (w == "call") {
                if (!args.empty())
                    return fail("call takes one name");
                auto it = std::find(sig->calls.begin(), sig->calls.end(), name);
                int index = static_cast<int>(it - sig->calls.begin());
                if (it == sig->calls.end())
                    sig->calls.push_back(name);
                n.acts.push_back({PDE_ACT_CALL, index, 0});
            }
        }
        return true;
    }

    bool repeat(int *id)
    {
        pos++;  // '{'
        long m = 0, n = 0;
        if (!number(&m))
            return false;
        n = m;
        if (peek(',')) {
            pos++;
            if (!number(&n))
                return false;
        }
        if (!peek('}'))
            return fail("'}' expected");
        pos++;
        if (m < 0 || n < m || n > 4096)
            return fail("bad repetition count");
        std::vector<int> kids;
        for (long i = 0; i < n; i++) {
            const int c = i == 0 ? *id : copy(*id);
            kids.push_back(i < m ? c : wrap(Node::Opt, c));
        }
        if (kids.empty()) {
            Node e;
            *id = add(e);
        } else {
            *id = seq(kids);
        }
        return true;
    }

    bool postfix(int *out)
    {
        int id = 0;
        if (!atom(&id))
            return false;
        for (;;) {
            blanks();
            if (pos >= text.size())
                break;
            const char c = text[pos];
            if (c == '*' || c == '?') {
                pos++;
                id = wrap(c == '*' ? Node::Star : Node::Opt, id);
            } else if (c == '+') {
                pos++;
                const int again = copy(id);
                id = seq({id, wrap(Node::Star, again)});
            } else if (c == '{') {
                if (!repeat(&id))
                    return false;
            } else if (isalpha(static_cast<unsigned char>(c))) {
                const size_t start = pos;
                const int start_line = line;
                const std::string w = word();
                static const char *const annotations[] = {"guard", "last", "complete", "append", "subid",
                                                          "empty", "storeid", "accept", "call"};
                if (std::find_if(std::begin(annotations), std::end(annotations),
                                 [&](const char *a) { return w == a; }) == std::end(annotations)) {
                    pos = start;
                    line = start_line;
                    break;
                }
                if (!annotate(w, id))
                    return false;
            } else {
                break;
            }
        }
        *out = id;
        return true;
    }

    bool sequence(int *out)
    {
        std::vector<int> kids;
        for (;;) {
            blanks();
            if (pos >= text.size() || text[pos] == '|' || text[pos] == ')')
                break;
            int id = 0;
            if (!postfix(&id))
                return false;
            kids.push_back(id);
        }
        if (kids.empty())
            return fail("empty alternative");
        *out = kids.size() == 1 ? kids[0] : seq(kids);
        return true;
    }

    bool alternation(int *out)
    {
        std::vector<int> kids;
        for (;;) {
            int id = 0;
            if (!sequence(&id))
                return false;
            kids.push_back(id);
            if (!peek('|'))
                break;
            pos++;
        }
        if (kids.size() == 1) {
            *out = kids[0];
        } else {
            Node n;
            n.type = Node::Alt;
            n.kids = kids;
            *out = add(n);
        }
        return true;
    }

    // The header lines, up to and including `pattern`.
    bool header()
    {
        bool have_signature = false, have_id = false;
        for (;;) {
            blanks();
            if (pos >= text.size())
                return fail("no pattern");
            const std::string key = word();
            if (key == "pattern")
                break;
            if (key == "signature") {
                sig->short_name = word();
                const std::string transport = word();
                if (sig->short_name.empty() || (transport != "tcp" && transport != "udp"))
                    return fail("signature <short> tcp|udp expected");
                sig->transport = transport == "tcp" ? 6 : 17;
                have_signature = true;
            } else if (key == "id") {
                long v = 0;
                if (!number(&v))
                    return false;
                if (v < 1 || v > 255)
                    return fail("id out of range");
                sig->id = static_cast<int>(v);
                have_id = true;
            } else if (key == "define") {
                // define NAME (expression): a part written once and used by name in what follows.
                const std::string name = word();
                std::bitset<256> cls;
                if (name.empty() || name == "crlf" || named(name, &cls) || defines.count(name) != 0)
                    return fail("define needs a new name");
                blanks();
                if (!peek('('))
                    return fail("'(' expected after define " + name);
                int id = 0;
                if (!atom(&id))
                    return false;
                defines[name] = id;
            } else if (key == "member") {
                sig->member = word();
                if (sig->member.empty())
                    return fail("member name expected");
            } else {
                return fail(key.empty() ? "header line expected" : "unknown header key '" + key + "'");
            }
        }
        if (!have_signature || !have_id)
            return fail("signature and id lines are required");
        return true;
    }
};

struct Nfa {
    struct Edge {
        int from, to, leaf;
    };
    int count = 0;
    std::vector<std::vector<int>> eps;
    std::vector<Edge> edges;  // in leaf order
    std::vector<bool> accepting;
    int start = 0;

    int node()
    {
        eps.emplace_back();
        accepting.push_back(false);
        return count++;
    }

    std::pair<int, int> build(const std::vector<Node> &nodes, int id)
    {
        const Node &n = nodes[id];
        const int s = node();
        int t = -1;
        switch (n.type) {
        case Node::Leaf:
            t = node();
            edges.push_back({s, t, id});
            accepting[t] = n.accept;
            break;
        case Node::Seq: {
            int cur = s;
            for (int k : n.kids) {
                auto f = build(nodes, k);
                eps[cur].push_back(f.first);
                cur = f.second;
            }
            t = cur;
            break;
        }
        case Node::Alt:
            t = node();
            for (int k : n.kids) {
                auto f = build(nodes, k);
                eps[s].push_back(f.first);
                eps[f.second].push_back(t);
            }
            break;
        case Node::Star:
        case Node::Opt: {
            t = node();
            auto f = build(nodes, n.kids[0]);
            eps[s].push_back(f.first);
            eps[s].push_back(t);
            eps[f.second].push_back(t);
            if (n.type == Node::Star)
                eps[f.second].push_back(f.first);
            break;
        }
        case Node::Empty:
            t = node();
            eps[s].push_back(t);
            break;
        }
        return {s, t};
    }

    std::vector<int> closure(std::vector<int> set) const
    {
        std::vector<bool> seen(count, false);
        std::vector<int> stack;
        for (int n : set)
            if (n >= 0 && !seen[n]) {
                seen[n] = true;
                stack.push_back(n);
            }
        bool limbo = std::find(set.begin(), set.end(), kLimbo) != set.end();
        std::vector<int> out;
        while (!stack.empty()) {
            const int n = stack.back();
            stack.pop_back();
            out.push_back(n);
            for (int m : eps[n])
                if (!seen[m]) {
                    seen[m] = true;
                    stack.push_back(m);
                }
        }
        std::sort(out.begin(), out.end());
        if (limbo)
            out.insert(out.begin(), kLimbo);
        return out;
    }
};

typedef std::pair<std::vector<int>, bool> Key;

struct Builder {
    const std::vector<Node> &nodes;
    const Nfa &nfa;
    Signature &sig;
    std::map<Key, int> index;
    std::vector<Key> keys;
    std::map<std::tuple<int, int, std::vector<std::tuple<int, int, int>>>, int> transition_index;

    Builder(const std::vector<Node> &n, const Nfa &a, Signature &s) : nodes(n), nfa(a), sig(s) {}

    int state(const Key &k)
    {
        auto it = index.find(k);
        if (it != index.end())
            return it->second;
        const int id = static_cast<int>(keys.size());
        index[k] = id;
        keys.push_back(k);
        sig.states.emplace_back();
        return id;
    }

    int transition(int target, int twin, const std::vector<Action> &acts)
    {
        std::vector<std::tuple<int, int, int>> flat;
        for (const Action &a : acts)
            flat.emplace_back(a.kind, a.a, a.b);
        auto key = std::make_tuple(target, twin, flat);
        auto it = transition_index.find(key);
        if (it != transition_index.end())
            return it->second;
        const int id = static_cast<int>(sig.transitions.size());
        transition_index[key] = id;
        sig.transitions.push_back({target, twin, acts});
        return id;
    }

    int row_bit(int row) const
    {
        return static_cast<int>(std::find(sig.rows.begin(), sig.rows.end(), row) - sig.rows.begin());
    }

    void run(int class_count, const std::vector<int> &representative)
    {
        state({{}, false});                     // 0: dead
        state({nfa.closure({nfa.start}), false});  // 1: start
        if (!sig.calls.empty())
            sig.done = state({{}, true});
        const int combos = sig.combos();
        for (size_t s = 0; s < keys.size(); s++) {
            const Key key = keys[s];
            // Edges leaving the state's positions, in pattern order.
            std::vector<const Nfa::Edge *> out;
            for (const Nfa::Edge &e : nfa.edges)
                if (std::binary_search(key.first.begin(), key.first.end(), e.from))
                    out.push_back(&e);
            uint8_t mask = 0;
            for (const Nfa::Edge *e : out) {
                for (int r : nodes[e->leaf].guards)
                    mask |= static_cast<uint8_t>(1u << row_bit(r));
                if (nodes[e->leaf].last)
                    mask |= PDE_SIG_TESTS_LAST;
            }
            uint8_t flags = key.second ? (PDE_SIG_FINAL | PDE_SIG_COMPLETED) : 0;
            for (int n : key.first)
                if (n >= 0 && nfa.accepting[n])
                    flags |= PDE_SIG_FINAL;
            std::vector<int> next(static_cast<size_t>(class_count * combos), 0);
            for (int c = 0; c < class_count; c++) {
                const int byte = representative[c];
                for (int combo = 0; combo < combos; combo++) {
                    // Untested flags take the answer of the combination without them.
                    const int tested = ((mask & 0x7f) << 1) | ((mask & PDE_SIG_TESTS_LAST) ? 1 : 0);
                    if ((combo & ~tested) != 0) {
                        next[c * combos + combo] = next[c * combos + (combo & tested)];
                        continue;
                    }
                    const bool last = combo & 1;
                    std::vector<int> targets;
                    std::vector<Action> acts;
                    int complete = 0;
                    bool completes = key.second;
                    bool calls = false;
                    for (const Nfa::Edge *e : out) {
                        const Node &leaf = nodes[e->leaf];
                        if (!leaf.cls.test(byte))
                            continue;
                        bool allowed = true;
                        for (int r : leaf.guards)
                            if (!(combo & (1 << (row_bit(r) + 1))))
                                allowed = false;
                        if (!allowed)
                            continue;
                        if (leaf.last && !last) {
                            targets.push_back(kLimbo);
                            continue;
                        }
                        targets.push_back(e->to);
                        for (const Action &a : leaf.acts) {
                            if (a.kind == PDE_ACT_COMPLETE) {
                                complete = complete == 0 ? a.a : std::min(complete, a.a);
                                completes = true;
                            } else if (std::find(acts.begin(), acts.end(), a) == acts.end()) {
                                acts.push_back(a);
                                calls |= a.kind == PDE_ACT_CALL;
                            }
                        }
                    }
                    if (complete)
                        acts.push_back({PDE_ACT_COMPLETE, complete, 0});
                    std::vector<int> positions = nfa.closure(targets);
                    // A completed signature never dies: a refused byte leads to the absorbing done state.
                    const int target = state({positions, completes});
                    const int twin = calls ? state({positions, true}) : target;
                    next[c * combos + combo] = transition(target, twin, acts);
                }
            }
            sig.states[s].mask = mask;
            sig.states[s].flags = flags;
            sig.states[s].next = std::move(next);
        }
    }
};

// Moore refinement; state 0 stays the dead state and state 1 the start.
void minimise(Signature &sig)
{
    const int n = static_cast<int>(sig.states.size());
    std::vector<int> block(n);
    {
        // The dead state stands alone: a live signature that can no longer complete still keeps
        // the union alive.
        std::map<std::tuple<bool, int, int>, int> initial;
        for (int s = 0; s < n; s++) {
            auto k = std::make_tuple(s == 0, int(sig.states[s].flags), int(sig.states[s].mask));
            auto it = initial.emplace(k, static_cast<int>(initial.size())).first;
            block[s] = it->second;
        }
    }
    for (;;) {
        std::map<std::vector<int>, int> refined;
        std::vector<int> next_block(n);
        for (int s = 0; s < n; s++) {
            std::vector<int> k{block[s]};
            for (int t : sig.states[s].next) {
                const Transition &tr = sig.transitions[t];
                k.push_back(block[tr.target]);
                k.push_back(block[tr.twin]);
                k.push_back(static_cast<int>(tr.actions.size()));
                for (const Action &a : tr.actions) {
                    k.push_back(a.kind);
                    k.push_back(a.a);
                    k.push_back(a.b);
                }
            }
            auto it = refined.emplace(k, static_cast<int>(refined.size())).first;
            next_block[s] = it->second;
        }
        const bool stable = refined.size() == std::set<int>(block.begin(), block.end()).size();
        block = next_block;
        if (stable)
            break;
    }
    // Number the blocks: dead 0, start 1, then in order of first appearance.
    std::map<int, int> number;
    number[block[0]] = 0;
    bool start_alone = block[1] == block[0];
    if (!start_alone)
        number[block[1]] = 1;
    int next_number = 2;
    std::vector<int> renumber(n);
    for (int s = 0; s < n; s++) {
        if (s == 1 && start_alone) {
            renumber[s] = 1;
            continue;
        }
        auto it = number.find(block[s]);
        if (it == number.end())
            it = number.emplace(block[s], next_number++).first;
        renumber[s] = it->second;
    }
    std::vector<State> states(next_number);
    std::vector<Transition> transitions;
    std::map<std::tuple<int, int, std::vector<std::tuple<int, int, int>>>, int> index;
    std::vector<bool> done(next_number, false);
    for (int s = 0; s < n; s++) {
        const int b = renumber[s];
        if (done[b])
            continue;
        done[b] = true;
        states[b].mask = sig.states[s].mask;
        states[b].flags = sig.states[s].flags;
        for (int t : sig.states[s].next) {
            const Transition &tr = sig.transitions[t];
            std::vector<std::tuple<int, int, int>> flat;
            for (const Action &a : tr.actions)
                flat.emplace_back(a.kind, a.a, a.b);
            auto key = std::make_tuple(renumber[tr.target], renumber[tr.twin], flat);
            auto it = index.find(key);
            if (it == index.end()) {
                it = index.emplace(key, static_cast<int>(transitions.size())).first;
                transitions.push_back({renumber[tr.target], renumber[tr.twin], tr.actions});
            }
            states[b].next.push_back(it->second);
        }
    }
    sig.states = std::move(states);
    sig.transitions = std::move(transitions);
    sig.done = renumber[sig.done];
}

}  // namespace

bool compile(const std::string &file, const std::string &text, Signature *out, std::string *error)
{
    *out = Signature();
    out->file = file;
    Parser p(file, text, out);
    int root = 0;
    if (!p.header() || !p.alternation(&root) || (p.blanks(), p.pos < text.size() && p.fail("unexpected ')'"))) {
        *error = p.error;
        return false;
    }
    // Rows in order of first use.
    for (const Node &n : p.nodes)
        for (int r : n.guards)
            if (std::find(out->rows.begin(), out->rows.end(), r) == out->rows.end())
                out->rows.push_back(r);
    if (out->rows.size() > 7) {
        *error = file + ": more than 7 rows guard the signature";
        return false;
    }
    Nfa nfa;
    auto frag = nfa.build(p.nodes, root);
    nfa.start = frag.first;
    // Byte classes: bytes that every leaf treats alike.
    std::map<std::vector<bool>, int> class_of;
    std::vector<int> representative;
    for (int b = 0; b < 256; b++) {
        std::vector<bool> k;
        for (const Nfa::Edge &e : nfa.edges)
            k.push_back(p.nodes[e.leaf].cls.test(b));
        auto it = class_of.find(k);
        if (it == class_of.end()) {
            it = class_of.emplace(k, static_cast<int>(representative.size())).first;
            representative.push_back(b);
        }
        out->classes[b] = static_cast<uint8_t>(it->second);
    }
    out->class_count = static_cast<int>(representative.size());
    Builder builder(p.nodes, nfa, *out);
    builder.run(out->class_count, representative);
    minimise(*out);
    if (out->states.size() > 65535 || out->transitions.size() > 65535) {
        *error = file + ": machine too large";
        return false;
    }
    return true;
}

// The quoted texts of a definition, outside comments.
void literals(const std::string &text, std::set<std::string> *out)
{
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '#') {
            while (i < text.size() && text[i] != '\n')
                i++;
        } else if (text[i] == '\'') {
            const size_t end = text.find_first_of("'\n", i + 1);
            if (end == std::string::npos || text[end] != '\'')
                return;
            if (end > i + 1)
                out->insert(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            i++;
        }
    }
}

int step(const Signature &sig, int state, uint8_t byte, const std::vector<bool> &row_enabled, bool last)
{
    const State &s = sig.states[state];
    int combo = (s.mask & PDE_SIG_TESTS_LAST) && last ? 1 : 0;
    for (size_t i = 0; i < sig.rows.size(); i++)
        if ((s.mask & (1u << i)) && row_enabled[sig.rows[i]])
            combo |= 1 << (i + 1);
    return s.next[sig.classes[byte] * sig.combos() + combo];
}

namespace {

// Rows of the step table are a power of two wide, so that a state's row is a shift away.
int class_shift(const Signature &sig)
{
    int shift = 0;
    while ((1 << shift) < sig.class_count)
        shift++;
    return shift;
}

}  // namespace

std::vector<const Signature *> runner_order(const std::vector<Signature> &sigs, int transport)
{
    std::vector<const Signature *> out;
    for (const Signature &s : sigs)
        if (s.transport == transport)
            out.push_back(&s);
    auto rank = [](const Signature *s) {
        static const int udp_order[] = {43, 36, 45, 40, 42, 44};
        for (int i = 0; i < 6; i++)
            if (s->transport == 17 && udp_order[i] == s->id)
                return i;
        return 6 + s->id;
    };
    auto before = [&](const Signature *a, const Signature *b) {
        const int ra = a->transport == 6 ? a->id : rank(a), rb = b->transport == 6 ? b->id : rank(b);
        return ra != rb ? ra < rb : a->name() < b->name();
    };
    std::sort(out.begin(), out.end(), before);
    return out;
}

std::string emit(const std::string &set, const std::string &prefix, const std::vector<Signature> &sigs,
                 const std::vector<NamedProduct> *products, const std::string &blob_path)
{
    std::ostringstream o;
    o << "// Written by pdec from the signature definitions; do not edit.\n"
         "#include <stddef.h>\n\n#include \"pde.h\"\n#include \"pde_lockstep.h\"\n#include \"pde_product.h\"\n\nnamespace {\n";
    std::set<std::string> calls;
    for (const Signature &s : sigs)
        for (const std::string &c : s.calls)
            calls.insert(c);
    o << "}\n";
    for (const std::string &c : calls)
        o << "extern const pde_call pde_call_" << c << ";\n";
    o << "namespace {\n";
    for (const Signature &s : sigs) {
        const std::string n = s.name();
        o << "\n// " << s.file << "\n";
        o << "const uint8_t " << n << "_rows[] = {0";
        for (int r : s.rows)
            o << ", " << r;
        o << "};\nconst uint8_t " << n << "_classes[256] = {";
        for (int b = 0; b < 256; b++)
            o << (b % 32 == 0 ? "\n    " : " ") << int(s.classes[b]) << ",";
        o << "\n};\nconst uint8_t " << n << "_masks[] = {";
        for (size_t i = 0; i < s.states.size(); i++)
            o << (i % 32 == 0 ? "\n    " : " ") << int(s.states[i].mask) << ",";
        o << "\n};\nconst uint8_t " << n << "_flags[] = {";
        for (size_t i = 0; i < s.states.size(); i++)
            o << (i % 32 == 0 ? "\n    " : " ") << int(s.states[i].flags) << ",";
        o << "\n};\nconst uint16_t " << n << "_next[] = {";
        size_t k = 0;
        for (const State &st : s.states)
            for (int t : st.next)
                o << (k++ % 32 == 0 ? "\n    " : " ") << t << ",";
        std::vector<Action> actions;
        o << "\n};\nconst pde_sig_transition " << n << "_transitions[] = {";
        for (const Transition &t : s.transitions) {
            o << "\n    {" << t.target << ", " << t.twin << ", " << actions.size() << ", " << t.actions.size() << ", "
              << int(s.states[t.target].flags) << "},";
            actions.insert(actions.end(), t.actions.begin(), t.actions.end());
        }
        o << "\n};\nconst pde_sig_action " << n << "_actions[] = {{0, 0, 0}";
        for (const Action &a : actions)
            o << ", {" << a.kind << ", " << a.a << ", " << a.b << "}";
        o << "};\nconst uint32_t " << n << "_step[] = {";
        const int shift = class_shift(s);
        k = 0;
        for (const State &st : s.states)
            for (int c = 0; c < (1 << shift); c++) {
                uint32_t e = 0;
                if (c < s.class_count) {
                    const Transition &t = s.transitions[st.next[c * s.combos()]];
                    // A state that tests flags or the call's end takes the table too for the classes
                    // whose step depends on neither (the other bytes of a search for an end byte or
                    // of white space before a gated word).
                    bool plain = true;
                    for (int combo = 1; combo < s.combos(); combo++)
                        plain &= st.next[c * s.combos() + combo] == st.next[c * s.combos()];
                    e = !plain || !t.actions.empty() ? PDE_SIG_STEP_SLOW : static_cast<uint32_t>(t.target) << shift;
                }
                o << (k++ % 16 == 0 ? "\n    " : " ") << e << "u,";
            }
        o << "\n};\nconst uint32_t " << n << "_append[] = {";
        k = 0;
        for (const State &st : s.states)
            for (int c = 0; c < (1 << shift); c++) {
                uint32_t e = 0;
                if (c < s.class_count && st.mask == 0) {
                    const Transition &t = s.transitions[st.next[c * s.combos()]];
                    const uint32_t row = static_cast<uint32_t>(t.target) << shift;
                    if (t.actions.size() == 1 && t.actions[0].kind == PDE_ACT_APPEND && t.actions[0].b < 0 &&
                        row <= PDE_SIG_APPEND_ROW_MASK)
                        e = static_cast<uint32_t>(t.actions[0].a + 1) << PDE_SIG_APPEND_FIELD_SHIFT | row;
                }
                o << (k++ % 16 == 0 ? "\n    " : " ") << e << "u,";
            }
        o << "\n};\nconst pde_sig_guard " << n << "_guard[] = {";
        k = 0;
        for (const State &st : s.states)
            for (int c = 0; c < (1 << shift); c++) {
                uint32_t clear = 0, set = 0;
                int b = 0;
                while (b < static_cast<int>(s.rows.size()) && st.mask != 1u << b)
                    b++;
                if (c < s.class_count && b < static_cast<int>(s.rows.size())) {
                    // Combination bit b + 1 is set while the row is enabled, its flag clear.
                    const Transition &on = s.transitions[st.next[c * s.combos() + (2 << b)]];
                    const Transition &off = s.transitions[st.next[c * s.combos()]];
                    const uint32_t on_row = static_cast<uint32_t>(on.target) << shift;
                    const uint32_t off_row = static_cast<uint32_t>(off.target) << shift;
                    if (on.actions.empty() && off.actions.empty() && s.rows[b] < 255 &&
                        on_row <= PDE_SIG_GUARD_TARGET_MASK) {
                        clear = static_cast<uint32_t>(s.rows[b] + 1) << PDE_SIG_GUARD_ROW_SHIFT | on_row;
                        set = off_row;
                    }
                }
                o << (k++ % 8 == 0 ? "\n    " : " ") << "{" << clear << "u, " << set << "u},";
            }
        // A slow entry whose state tests nothing and whose transition's one action is a call: the
        // runner takes it from `lone` without the general lookup.
        o << "\n};\nconst uint16_t " << n << "_call[] = {";
        std::vector<const Transition *> lone;
        k = 0;
        for (const State &st : s.states)
            for (int c = 0; c < (1 << shift); c++) {
                size_t e = 0;
                if (c < s.class_count && st.mask == 0) {
                    const Transition &t = s.transitions[st.next[c * s.combos()]];
                    if (t.actions.size() == 1 && t.actions[0].kind == PDE_ACT_CALL && lone.size() < 0xffff &&
                        (static_cast<uint64_t>(t.target) << shift) <= 0xffffffffu) {
                        const auto at = std::find(lone.begin(), lone.end(), &t);
                        e = static_cast<size_t>(at - lone.begin()) + 1;
                        if (at == lone.end())
                            lone.push_back(&t);
                    }
                }
                o << (k++ % 32 == 0 ? "\n    " : " ") << e << ",";
            }
        o << "\n};\nconst pde_call *const " << n << "_calls[] = {nullptr";
        for (const std::string &c : s.calls)
            o << ", &pde_call_" << c;
        o << "};\nconst pde_sig_lone_call " << n << "_lone[] = {{nullptr, 0, 0, 0, 0}";
        for (const Transition *t : lone)
            o << ",\n    {&pde_call_" << s.calls[static_cast<size_t>(t->actions[0].a)] << ", " << (static_cast<uint32_t>(t->target) << shift)
              << "u, " << t->twin << ", " << t->actions[0].a << ", " << int(s.states[t->target].flags) << "}";
        o << "};\n";
    }
    o << "}  // namespace\n\n";
    for (const Signature &s : sigs)
        if (!s.member.empty())
            o << "int pde_" << prefix << s.name()
              << "_execute(struct pde *, uint8_t, uint16_t, uint16_t, const char *, int);\n";
    for (const Signature &s : sigs) {
        const std::string n = s.name();
        o << "extern const pde_sig_def pde_sig_" << prefix << n << " = {\"" << n << "\", " << s.transport << ", " << s.id
          << ", " << s.rows.size() << ", " << n << "_rows + 1, " << s.states.size() << ", " << s.class_count << ", "
          << n << "_classes, " << n << "_masks, " << n << "_flags, " << n << "_next, " << n << "_transitions, " << n
          << "_actions + 1, " << n << "_calls + 1, "
          << (s.member.empty() ? std::string("nullptr, -1")
                               : "pde_" + prefix + n + "_execute, static_cast<int>(offsetof(struct pde, machine_state_" +
                                     s.member + "_cs))")
          << ", " << class_shift(s) << ", " << n << "_step, " << n << "_append, " << n << "_guard, " << s.done
          << ", " << n << "_call, " << n << "_lone};\n";
        if (!s.member.empty())
            o << "extern const pde_product pde_product_" << set << "_" << n << ";\n"
              << "int pde_" << prefix << n << "_execute(struct pde *state, uint8_t ip_protocol, uint16_t, uint16_t, "
                 "const char *payload, int len)\n{\n    if (ip_protocol != " << s.transport
              << ")\n        return QX_PDE_CONTINUE;\n    return pde_product_execute(&pde_product_" << set << "_" << n
              << ", state, &state->machine_state_" << s.member << "_cs, payload, len);\n}\n";
    }
    const std::vector<const Signature *> tcp = runner_order(sigs, 6), udp = runner_order(sigs, 17);
    o << "namespace {\nconst pde_sig_def *const tcp_sigs[] = {nullptr";
    for (const Signature *s : tcp)
        o << ", &pde_sig_" << prefix << s->name();
    o << "};\nconst pde_sig_def *const udp_sigs[] = {nullptr";
    for (const Signature *s : udp)
        o << ", &pde_sig_" << prefix << s->name();
    o << "};\n}  // namespace\n";
    std::string product_names[2] = {"nullptr", "nullptr"};
    std::vector<std::string> alone_names;
    if (products != nullptr && !products->empty()) {
        const std::string blob = "pde_blob_" + set;
        std::vector<uint8_t> bytes;
        for (const NamedProduct &np : *products)
            bytes.insert(bytes.end(), np.product.blob.begin(), np.product.blob.end());
        // The tables' bytes come in whole; their digest here rebuilds the object when they change.
        unsigned long digest = 1469598103934665603ul;
        for (uint8_t b : bytes)
            digest = (digest ^ b) * 1099511628211ul;
        o << "\n// The product machines: tables " << bytes.size() << " bytes, digest " << std::hex << digest << std::dec
          << "\n";
        o << "asm(\".pushsection .rodata\\n.balign 16\\n.globl " << blob << "\\n.hidden " << blob << "\\n.type "
          << blob << ", @object\\n" << blob << ":\\n.incbin \\\"" << blob_path << "\\\"\\n.size " << blob << ", "
          << bytes.size() << "\\n.popsection\");\n";
        o << "extern \"C\" const unsigned char " << blob << "[];\n";
        size_t base = 0;
        for (const NamedProduct &np : *products) {
            const Product &pr = np.product;
            const std::string n = "pde_product_" + set + "_" + np.name;
            o << "namespace {\nconst pde_call *const " << n << "_calls[] = {nullptr";
            for (const auto &[comp, call] : pr.calls)
                o << ", &pde_call_" << np.comps[comp]->calls[call];
            o << "};\n}  // namespace\n";
            o << "extern const pde_product " << n << " = {\"" << np.name << "\", " << pr.transport << ", "
              << pr.state_count << ", " << pr.first_final << ", " << blob << " + " << base << ", " << pr.states_off
              << ", " << pr.maps_off << ", " << pr.next_off << ", " << pr.slow_off << ", " << pr.conds_off << ", "
              << pr.outcomes_off << ", " << pr.actions_off << ", " << pr.succ_off << ", " << pr.blob.size() << ", " << n
              << "_calls + 1};\n";
            base += pr.blob.size();
            if (np.name == "tcp")
                product_names[0] = "&" + n;
            else if (np.name == "udp")
                product_names[1] = "&" + n;
            else
                alone_names.push_back(n);
        }
    }
    o << "extern const pde_sig_set pde_set_" << set << " = {\"" << set << "\", tcp_sigs + 1, " << tcp.size()
      << ", udp_sigs + 1, " << udp.size() << "};\n";
    o << "extern const pde_product_pair pde_products_" << set << " = {" << product_names[0] << ", " << product_names[1]
      << "};\n";
    o << "extern const pde_product *const pde_alone_products_" << set << "[] = {";
    for (const std::string &n : alone_names)
        o << "&" << n << ", ";
    o << "nullptr};\n";
    return o.str();
}

}  // namespace pdec
