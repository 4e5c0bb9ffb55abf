// The product stage: one transport's signatures, each a minimal machine, become one machine over
// the tuples of their positions that a payload can reach, found breadth first from the start
// tuple. A dead component leaves the tuple; a completed one stays with its completed bit. A state
// tests only what its live components test for the byte, so its transitions are keyed by the byte
// class and those conditions; the actions of a transition are its components' in the runner's
// order. A call's outcome picks among its successors at run time, and a field carried into the
// next call gives a state that awaits that call's resume. Moore refinement then merges the states
// that behave alike, and the tables are written as one block of bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>

#include "pde_product.h"
#include "pdec.h"

namespace pdec {
namespace {

// Checked against the finished block, alignment padding included: 16u << 20 is 16,777,216 bytes.
const size_t kMaxTableBytes = 16u << 20;
// Each condition doubles the outcomes that a shape spells out, so 12 conditions already mean 4,096
// outcomes for one byte class.
const int kMaxConds = 12;
// Each call has three results and may also be the one carried over, so an outcome with 4 calls
// holds (4 + 1) * 81 = 405 successors.
const int kMaxCalls = 4;
// The longest run of plain steps passed over at once (it fits the state's byte).
const int kMaxRun = 255;

// Three to the power n. pow3(0) is 1, which gives an outcome without calls exactly one successor.
int pow3(int n)
{
    int v = 1;
    while (n-- > 0)
        v *= 3;
    return v;
}

// One outcome of a transition before numbering: actions and successor states.
struct Outcome {
    // The actions of all live components in component order, kept as one list.
    std::vector<pde_product_action> actions;
    int calls = 0;
    // Laid out in blocks of 3^calls entries: first the block with nothing carried, then one block
    // per call whose field is carried. With one call that is 6 entries, and 3 to 5 are resume
    // states.
    std::vector<int> succ;
};

// A transition of a state for the bytes of one class.
struct Shape {
    // Sorted and free of duplicates. 0 stands for the last-byte test, any other value is a row
    // number of the signatures.
    std::vector<uint8_t> conds;
    // Indexed by the combination of conditions that hold: bit j is set when conds[j] holds, so the
    // size is 2^conds.
    std::vector<Outcome> outcomes;
};

// A tuple once expanded. Two kinds have no shapes: the dead state 0 and the resume states, whose
// bytes are handled by their partner. Code that reads `map` or `shapes` must rule these out first.
struct PState {
    bool resume = false;
    int partner = 0;     // of a resume state
    int resume_call = 0;  // of a resume state
    // True as soon as one live component is final; the others may still be undecided.
    bool final_ = false;
    bool tests_last = false;
    uint8_t map[256] = {};           // byte -> index into shapes
    std::vector<Shape> shapes;
    std::vector<int> first_order;  // shapes in the order of their first byte
    uint64_t map_digest = 0;       // of `map` renumbered in that order
};

// The key takes the raw bytes of the struct, so each byte of an action has to be set before it
// gets here, or equal actions would give different keys.
void put_action(std::string *k, const pde_product_action &a)
{
    k->append(reinterpret_cast<const char *>(&a), sizeof a);
}

// Writes a value at its fixed width in the host's byte order. That is enough because the keys are
// compared only within one run and never written out.
template <typename T>
void put(std::string *k, T v)
{
    k->append(reinterpret_cast<const char *>(&v), sizeof v);
}

// Explores the tuples. The id of a tuple is its index in both `keys` and `states`, and `ids` maps
// a key back to it. `keys` doubles as the work queue: interning an unseen tuple appends it, and
// run() later expands it.
struct Construction {
    const std::vector<const Signature *> &comps;
    std::vector<std::pair<int, int>> calls;  // (component, its call)
    std::unordered_map<std::string, int> ids;
    std::vector<std::string> keys;  // tuple: component positions, then the pending resume
    std::vector<PState> states;
    std::map<std::pair<int, int>, long> pair_weight;  // for the report when the stage stops
    // shape() returns a Shape and has no other way to report failure, so its caller must test this
    // for text after each call.
    std::string error;
    int max_states;

    // The component list is kept by reference and has to outlive this object.
    Construction(const std::vector<const Signature *> &c, int limit) : comps(c), max_states(limit) {}

    // Gives a component's call its number in the whole product, in order of first use. Entries are
    // never removed or reordered, so a number already stored in an action or a resume key stays
    // valid.
    int call_index(int comp, int call)
    {
        const std::pair<int, int> k(comp, call);
        auto it = std::find(calls.begin(), calls.end(), k);
        if (it != calls.end())
            return static_cast<int>(it - calls.begin());
        calls.push_back(k);
        return static_cast<int>(calls.size() - 1);
    }

    // Two bytes per component, then four for the resume: three components make a 10-byte key. With
    // the resume in the key, equal positions that await different calls remain separate states.
    static std::string key_of(const std::vector<uint16_t> &t, int resume)
    {
        std::string k(reinterpret_cast<const char *>(t.data()), t.size() * 2);
        put(&k, static_cast<int32_t>(resume));
        return k;
    }

    int intern(const std::vector<uint16_t> &t, int resume)
    {
        // When no component is alive the result is the dead state, even with a resume pending,
        // since nothing is left that could use it. State 0 therefore never appears in `ids`.
        bool any = false;
        for (uint16_t s : t)
            any |= s != 0;
        if (!any)
            return 0;
        std::string k = key_of(t, resume);
        auto it = ids.find(k);
        if (it != ids.end())
            return it->second;
        const int id = static_cast<int>(keys.size());
        ids.emplace(k, id);
        // The new id is the old size of `keys`, so this append both stores the tuple and queues it
        // for expansion.
        keys.push_back(std::move(k));
        return id;
    }

    // The inverse of key_of(). Id 0 must not be passed: its key is the empty string, so there are
    // no positions to copy. Both callers start at id 1.
    std::vector<uint16_t> tuple(int id, int *resume) const
    {
        const std::string &k = keys[id];
        std::vector<uint16_t> t(comps.size());
        memcpy(t.data(), k.data(), t.size() * 2);
        int32_t r;
        memcpy(&r, k.data() + t.size() * 2, sizeof r);
        *resume = r;
        return t;
    }

    // The conditions a component's transition for class `c` really depends on.
    static void conds_of(const Signature &sig, int s, int c, std::vector<uint8_t> *out)
    {
        const State &st = sig.states[s];
        const int combos = sig.combos();
        // Bit 0 of a component's combination is the last-byte test and bit b is rows[b - 1]. With
        // two rows there are 8 combinations, and the loop visits bits 0, 1 and 2.
        for (int bit = 0; bit < combos && (1 << bit) < combos; bit++) {
            const bool tested = bit == 0 ? (st.mask & PDE_SIG_TESTS_LAST) != 0 : (st.mask & (1u << (bit - 1))) != 0;
            if (!tested)
                continue;
            // The mask speaks for the whole state, while this class may ignore the condition.
            // Comparing each transition with the one whose bit is flipped drops such conditions,
            // which halves the outcomes for each one dropped.
            bool depends = false;
            for (int combo = 0; combo < combos && !depends; combo++)
                depends = st.next[c * combos + combo] != st.next[c * combos + (combo ^ (1 << bit))];
            if (!depends)
                continue;
            // `out` collects over all the live components, so a row that two signatures both test
            // is listed once.
            const uint8_t cond = bit == 0 ? 0 : static_cast<uint8_t>(sig.rows[bit - 1]);
            if (std::find(out->begin(), out->end(), cond) == out->end())
                out->push_back(cond);
        }
    }

    bool expand(int id)
    {
        int resume = 0;
        std::vector<uint16_t> t = tuple(id, &resume);
        PState ps;
        // The key holds the call's index plus one, with 0 for no resume. The partner has the same
        // positions with nothing pending; interning it here queues it if it is new.
        if (resume != 0) {
            ps.resume = true;
            ps.resume_call = resume - 1;
            ps.partner = intern(t, 0);
        }
        for (size_t i = 0; i < comps.size(); i++) {
            if (t[i] == 0)
                continue;
            const uint8_t f = comps[i]->states[t[i]].flags;
            ps.final_ |= (f & PDE_SIG_FINAL) != 0;
            ps.tests_last |= (comps[i]->states[t[i]].mask & PDE_SIG_TESTS_LAST) != 0;
        }
        if (ps.resume) {
            states[id] = std::move(ps);
            return true;
        }
        // Bytes that every live component puts in the same class behave alike.
        std::unordered_map<std::string, int> group_of;
        for (int b = 0; b < 256; b++) {
            // The group key is the string of classes given by the live components alone. If two
            // live components put both 'a' and 'b' in classes 3 and 1, those bytes share one
            // shape. Dead components are skipped because their classes would split groups for
            // nothing.
            std::string g;
            for (size_t i = 0; i < comps.size(); i++)
                if (t[i] != 0)
                    g.push_back(static_cast<char>(comps[i]->classes[b]));
            auto it = group_of.find(g);
            if (it == group_of.end()) {
                it = group_of.emplace(g, static_cast<int>(ps.shapes.size())).first;
                ps.shapes.push_back(shape(t, static_cast<uint8_t>(b)));
                if (!error.empty())
                    return false;
            }
            // At most 256 groups can arise, one per byte, so the index fits in eight bits.
            ps.map[b] = static_cast<uint8_t>(it->second);
        }
        states[id] = std::move(ps);
        return true;
    }

    // Works out what one byte does to the tuple under each combination of conditions. Any byte of
    // the group gives the same answer, so expand() passes the first one. Successors are interned
    // on the way, which adds tuples to the queue.
    Shape shape(const std::vector<uint16_t> &t, uint8_t byte)
    {
        Shape sh;
        for (size_t i = 0; i < comps.size(); i++)
            if (t[i] != 0)
                conds_of(*comps[i], t[i], comps[i]->classes[byte], &sh.conds);
        // The order is relied on twice: equal sets must give equal keys, and the last-byte test,
        // being 0, comes first, so that build_product() can rule it out by looking at conds[0]
        // alone.
        std::sort(sh.conds.begin(), sh.conds.end());
        if (sh.conds.size() > kMaxConds) {
            error = "a state tests more than " + std::to_string(kMaxConds) + " conditions on one byte";
            return sh;
        }
        const int k = static_cast<int>(sh.conds.size());
        for (int combo = 0; combo < (1 << k); combo++) {
            Outcome o;
            // Dead components keep 0 in both vectors and thus stay dead in every successor.
            std::vector<uint16_t> target(t.size(), 0), twin(t.size(), 0);
            // Per call ordinal: its component.
            std::vector<int> call_comp;
            std::vector<int> call_global;
            for (size_t i = 0; i < comps.size(); i++) {
                if (t[i] == 0)
                    continue;
                const Signature &sig = *comps[i];
                const State &st = sig.states[t[i]];
                // Translates the product's combination into this component's own numbering. With
                // rows {4, 9}, both tested, conds {0, 9} and combo 3, bit 0 adds 1 and row 9 adds
                // 2 << 1, so cc is 5. Conditions that only other components test are left out.
                int cc = 0;
                for (int j = 0; j < k; j++) {
                    if ((combo & (1 << j)) == 0)
                        continue;
                    const uint8_t cond = sh.conds[j];
                    if (cond == 0) {
                        if (st.mask & PDE_SIG_TESTS_LAST)
                            cc |= 1;
                    } else {
                        for (size_t r = 0; r < sig.rows.size(); r++)
                            if (sig.rows[r] == cond && (st.mask & (1u << r)))
                                cc |= 2 << r;
                    }
                }
                const Transition &tr = sig.transitions[st.next[sig.classes[byte] * sig.combos() + cc]];
                target[i] = static_cast<uint16_t>(tr.target);
                twin[i] = static_cast<uint16_t>(tr.twin);
                for (const Action &a : tr.actions) {
                    pde_product_action pa{static_cast<uint8_t>(a.kind), 0, static_cast<int16_t>(a.a),
                                          static_cast<int16_t>(a.b)};
                    if (a.kind == PDE_ACT_CALL) {
                        // The ordinal counts the calls of this transition across its components
                        // and selects the base-3 digit that holds the call's result. The
                        // component's own call number is replaced by the product-wide one.
                        pa.ordinal = static_cast<uint8_t>(call_comp.size());
                        pa.a = static_cast<int16_t>(call_index(static_cast<int>(i), a.a));
                        call_comp.push_back(static_cast<int>(i));
                        call_global.push_back(pa.a);
                    }
                    o.actions.push_back(pa);
                }
            }
            o.calls = static_cast<int>(call_comp.size());
            // Must come before the powers of three are taken, since it is what bounds the
            // successor loops below.
            if (o.calls > kMaxCalls) {
                error = "a transition runs more than " + std::to_string(kMaxCalls) + " calls";
                return sh;
            }
            const int choices = pow3(o.calls);
            // Writes the successors in the order the Outcome layout promises: `carried` 0 is no
            // pending field, and `carried` j means that call j - 1 awaits its resume.
            for (int carried = 0; carried <= o.calls; carried++)
                for (int v = 0; v < choices; v++) {
                    std::vector<uint16_t> next = target;
                    // Each base-3 digit is one call's result, ordinal 0 lowest: 0 keeps the
                    // target, 1 takes the twin, 2 is a refusal. With two calls v = 5 reads as
                    // digits 2 and 1: the first call is refused and the second takes its twin.
                    int digits = v;
                    for (int j = 0; j < o.calls; j++, digits /= 3) {
                        const int c = call_comp[j];
                        if (digits % 3 == 1)
                            next[c] = twin[c];
                        else if (digits % 3 == 2)  // refused: a completed component rests done
                            next[c] = (comps[c]->states[target[c]].flags & PDE_SIG_COMPLETED) != 0
                                          ? static_cast<uint16_t>(comps[c]->done)
                                          : 0;
                    }
                    o.succ.push_back(intern(next, carried == 0 ? 0 : 1 + call_global[carried - 1]));
                }
            sh.outcomes.push_back(std::move(o));
        }
        return sh;
    }

    // The component pairs that are live together most often, for the report of a stage that stops.
    std::string multiplying() const
    {
        // Counts the distinct position pairs two components are seen in, not the tuples. Positions
        // 0 and 1, dead and start, are ignored because they multiply nothing.
        std::map<std::pair<int, int>, std::map<std::pair<int, int>, bool>> seen;
        std::map<std::pair<int, int>, int> count;
        for (size_t id = 1; id < keys.size(); id++) {
            int resume = 0;
            const std::vector<uint16_t> t = tuple(static_cast<int>(id), &resume);
            for (size_t i = 0; i < t.size(); i++)
                for (size_t j = i + 1; j < t.size(); j++)
                    if (t[i] > 1 && t[j] > 1 && seen[{int(i), int(j)}].emplace(std::make_pair(t[i], t[j]), true).second)
                        count[{int(i), int(j)}]++;
        }
        std::vector<std::pair<int, std::pair<int, int>>> v;
        for (auto &[k, n] : count)
            v.push_back({n, k});
        // Sorting through reverse iterators puts the largest counts first; the report names at
        // most five pairs.
        std::sort(v.rbegin(), v.rend());
        std::string s;
        for (size_t i = 0; i < v.size() && i < 5; i++)
            s += (i ? ", " : "") + comps[v[i].second.first]->name() + " x " + comps[v[i].second.second]->name() +
                 " (" + std::to_string(v[i].first) + " pairs of positions)";
        return s;
    }

    bool run()
    {
        // Position 1 is the start state of each signature.
        std::vector<uint16_t> start(comps.size(), 1);
        // This placeholder has to be pushed before the start tuple is interned, so that dead is 0
        // and start is 1. The numbering in build_product() depends on both.
        keys.push_back(std::string());  // 0: every component dead
        intern(start, 0);
        // The bound is read again on each pass because expand() appends to `keys`; the loop ends
        // when no unexpanded tuple is left.
        for (size_t id = 1; id < keys.size(); id++) {
            // Minimising may merge many tuples, so four times the state limit is allowed here:
            // 262,140 tuples for the default 65,535. The exact limit is applied after the merge.
            if (keys.size() > static_cast<size_t>(max_states) * 4) {
                error = "more than " + std::to_string(max_states) + " states (" + std::to_string(keys.size()) +
                        " tuples before minimising); most multiplying: " +
                        multiplying();
                return false;
            }
            states.resize(keys.size());
            if (!expand(static_cast<int>(id)))
                return false;
            states.resize(keys.size());
        }
        states.resize(keys.size());
        return true;
    }
};

// The part of a shape that does not name a state.
std::string static_key(const Shape &sh)
{
    // Successors enter only by their count, because their blocks change during the refinement and
    // are digested separately. The counts written ahead of each list keep two different splits of
    // the same bytes from giving one key.
    std::string k;
    put(&k, static_cast<uint32_t>(sh.conds.size()));
    k.append(reinterpret_cast<const char *>(sh.conds.data()), sh.conds.size());
    for (const Outcome &o : sh.outcomes) {
        put(&k, static_cast<uint32_t>(o.actions.size()));
        for (const pde_product_action &a : o.actions)
            put_action(&k, a);
        put(&k, static_cast<uint32_t>(o.succ.size()));
    }
    return k;
}

// A 128-bit digest, two independent mixes: the refinement compares digests instead of keys.
struct Digest {
    // The halves start from different values and take in each input differently, so they do not
    // simply repeat each other.
    uint64_t a = 0x9e3779b97f4a7c15ull, b = 0xc2b2ae3d27d4eb4full;
    // Each step, a shift-xor or a multiplication by an odd number, can be undone, so two different
    // inputs never mix to the same value.
    static uint64_t mix(uint64_t x)
    {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    }
    void add(uint64_t v)
    {
        // The running value is part of the input, so the result depends on the order of the
        // additions. Callers must add fields in one fixed order.
        a = mix(a ^ (v + 0x632be59bd9b4e019ull));
        b = mix(b + (v ^ 0x8cb92ba72f3d8dd7ull) * 0x100000001b3ull);
    }
    bool operator==(const Digest &o) const { return a == o.a && b == o.b; }
};
// The first half is already well mixed and serves as the hash; equality still compares both
// halves.
struct DigestHash {
    size_t operator()(const Digest &d) const { return static_cast<size_t>(d.a); }
};

uint64_t map_digest(const uint8_t *m)
{
    Digest d;
    // Takes the 256 bytes as 32 words; memcpy reads them without any demand on the alignment of
    // `m`.
    for (int b = 0; b < 256; b += 8) {
        uint64_t v;
        memcpy(&v, m + b, 8);
        d.add(v);
    }
    return d.a;
}

// A state's behaviour under the current blocks: its byte partition made canonical (parts with the
// same behaviour merged, numbered by their first byte) and each part's shape.
Digest state_digest(const PState &ps, const std::vector<int> &static_ids, int block_of_self,
                    const std::vector<int> &block, uint8_t *canon_map, std::vector<int> *part_shape)
{
    Digest k;
    k.add(static_cast<uint64_t>(block_of_self));
    if (ps.resume) {
        // The awaited call need not be added: the initial partition already separates resume
        // states by call, and blocks are only ever split.
        k.add(static_cast<uint64_t>(block[ps.partner]));
        return k;
    }
    if (ps.shapes.empty())  // the dead state
        return k;
    // Buffers kept between calls to save allocations, as this runs for many states in each round.
    // Their contents mean nothing after the return.
    static thread_local std::vector<Digest> ids;
    static thread_local std::vector<uint64_t> sorted;
    ids.resize(ps.shapes.size());
    // Two shapes behave alike when their fixed parts are equal and their successors lie in the
    // same blocks, in the same order.
    for (size_t i = 0; i < ps.shapes.size(); i++) {
        Digest d;
        d.add(static_cast<uint64_t>(static_ids[i]));
        for (const Outcome &o : ps.shapes[i].outcomes)
            for (int s : o.succ)
                d.add(static_cast<uint64_t>(block[s]));
        ids[i] = d;
    }
    // Most states have no two parts alike: their canonical partition is their own, and its digest
    // was taken once.
    sorted.clear();
    // Only the first halves are compared here. A chance match merely leads to the longer path
    // below, where whole digests decide.
    for (const Digest &d : ids)
        sorted.push_back(d.a);
    std::sort(sorted.begin(), sorted.end());
    const bool alike = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    std::vector<Digest> parts;  // the shape of each canonical class
    // Both paths must give the same digest for the same behaviour. They do because each lists the
    // parts by first byte and digests the map in that numbering.
    if (!alike && canon_map == nullptr) {
        k.add(ps.map_digest);
        for (int local : ps.first_order)
            parts.push_back(ids[local]);
    } else {
        uint8_t scratch[256];
        uint8_t *m = canon_map != nullptr ? canon_map : scratch;
        std::vector<int> part_of(ps.shapes.size(), -1);
        if (part_shape != nullptr)
            part_shape->clear();
        // Shapes found equal share one part. If shapes 0, 1 and 2 first appear in that order and 2
        // behaves like 0, the canonical map uses 0, 1, 0, and part_shape keeps shapes 0 and 1 as
        // representatives.
        for (int b = 0; b < 256; b++) {
            const int local = ps.map[b];
            if (part_of[local] < 0) {
                auto it = std::find(parts.begin(), parts.end(), ids[local]);
                if (it == parts.end()) {
                    parts.push_back(ids[local]);
                    if (part_shape != nullptr)
                        part_shape->push_back(local);
                    it = parts.end() - 1;
                }
                part_of[local] = static_cast<int>(it - parts.begin());
            }
            m[b] = static_cast<uint8_t>(part_of[local]);
        }
        k.add(map_digest(m));
    }
    // The parts follow in canonical order, so the digest ties each class of the map to its
    // behaviour.
    for (const Digest &d : parts) {
        k.add(d.a);
        k.add(d.b);
    }
    return k;
}

// Copies the elements as raw bytes, so T must be a plain type without pointers. The start is
// padded to a multiple of 8 to suit the 64-bit entries. An empty table adds no elements but still
// gets an offset.
template <typename T>
uint32_t append_table(std::vector<uint8_t> *blob, const std::vector<T> &v)
{
    while (blob->size() % 8 != 0)
        blob->push_back(0);
    const uint32_t off = static_cast<uint32_t>(blob->size());
    const uint8_t *p = reinterpret_cast<const uint8_t *>(v.data());
    blob->insert(blob->end(), p, p + v.size() * sizeof(T));
    return off;
}

}  // namespace

// Runs in stages that depend on each other: explore the tuples, refine them into blocks, number
// the blocks, then lay out rows before writing the entries that point at them. On failure `error`
// is set and `out` may be partly filled, so the caller must not use it.
bool build_product(const std::vector<const Signature *> &comps, int transport, Product *out, std::string *error,
                   int max_states)
{
    const auto began = std::chrono::steady_clock::now();
    *out = Product();
    out->transport = transport;
    Construction c(comps, max_states);
    if (!c.run()) {
        *error = c.error;
        return false;
    }
    const int n = static_cast<int>(c.states.size());
    out->reachable = n;
    // Prepares the quick path of state_digest(): the parts by first byte and the digest of the map
    // in that numbering, both unaffected by the refinement.
    for (PState &ps : c.states) {
        if (ps.shapes.empty())
            continue;
        std::vector<int> order(ps.shapes.size(), -1);
        uint8_t m[256];
        for (int b = 0; b < 256; b++) {
            if (order[ps.map[b]] < 0) {
                order[ps.map[b]] = static_cast<int>(ps.first_order.size());
                ps.first_order.push_back(ps.map[b]);
            }
            m[b] = static_cast<uint8_t>(order[ps.map[b]]);
        }
        ps.map_digest = map_digest(m);
    }
    // Moore refinement from: the dead state alone, then finality, the last-byte test and the resume.
    std::vector<int> block(n);
    {
        // The starting blocks hold what the digests leave out. Two states that differ in any of
        // these five values must never merge, and refinement can only split further.
        std::map<std::tuple<int, int, int, int, int>, int> initial;
        for (int s = 0; s < n; s++) {
            const PState &ps = c.states[s];
            auto k = std::make_tuple(s == 0, int(ps.final_), int(ps.tests_last), int(ps.resume),
                                     ps.resume ? ps.resume_call : -1);
            // The size is read before the insertion, so a new key gets the next free number and a
            // known key keeps its own. The other index maps below work the same way.
            block[s] = initial.emplace(k, static_cast<int>(initial.size())).first->second;
        }
    }
    std::vector<std::vector<uint8_t>> canon(n, std::vector<uint8_t>(256));
    std::vector<std::vector<int>> static_ids(n);
    {
        std::unordered_map<std::string, int> index;
        for (int s = 0; s < n; s++)
            for (const Shape &sh : c.states[s].shapes)
                static_ids[s].push_back(index.emplace(static_key(sh), static_cast<int>(index.size())).first->second);
    }
    std::vector<std::vector<int>> part_shape(n);
    // Block numbers stay put where a block does not split, so that only the predecessors of a state
    // whose block changed need their behaviour taken again.
    int blocks = 0;
    for (int b : block)
        blocks = std::max(blocks, b + 1);
    // Lists who must be looked at again when a state changes block. States are visited in
    // ascending order, so comparing with the last entry is enough to avoid duplicates. A resume
    // state depends on its partner alone.
    std::vector<std::vector<int>> preds(n);
    for (int s = 0; s < n; s++) {
        const PState &ps = c.states[s];
        if (ps.resume)
            preds[ps.partner].push_back(s);
        for (const Shape &sh : ps.shapes)
            for (const Outcome &o : sh.outcomes)
                for (int x : o.succ)
                    if (preds[x].empty() || preds[x].back() != s)
                        preds[x].push_back(s);
    }
    std::vector<Digest> digest(n);
    // The first round has no digests yet, so each state counts as changed.
    std::vector<bool> dirty(n, true);
    for (;;) {
        for (int s = 0; s < n; s++)
            if (dirty[s])
                digest[s] = state_digest(c.states[s], static_ids[s], 0, block, nullptr, nullptr);
        // Per old block, the first behaviour seen keeps the block's number.
        std::unordered_map<Digest, int, DigestHash> split;
        // The first state met in a block sets the behaviour that keeps the old number. If block 3
        // holds behaviours A, A, B and there are 7 blocks, A stays in 3 and B moves to block 7,
        // the first free number.
        std::vector<Digest> first(blocks);
        std::vector<bool> seen(blocks, false);
        std::vector<int> next_block(block);
        const int before = blocks;
        for (int s = 0; s < n; s++) {
            const int b = block[s];
            if (!seen[b]) {
                seen[b] = true;
                first[b] = digest[s];
                continue;
            }
            if (digest[s] == first[b])
                continue;
            // The old block goes into the key, so states from different blocks never join, even
            // when their digests are equal.
            Digest k = digest[s];
            k.add(static_cast<uint64_t>(b));
            next_block[s] = split.emplace(k, blocks + static_cast<int>(split.size())).first->second;
        }
        blocks += static_cast<int>(split.size());
        std::fill(dirty.begin(), dirty.end(), false);
        // A digest depends on the block numbers of the successors only, so those of all other
        // states are still valid in the next round.
        for (int s = 0; s < n; s++)
            if (next_block[s] != block[s])
                for (int p : preds[s])
                    dirty[p] = true;
        block = std::move(next_block);
        // No block was split, so the partition is stable. The count can only grow and never passes
        // n, so the loop ends.
        if (blocks == before)
            break;
    }
    // The canonical partitions under the final blocks.
    for (int s = 0; s < n; s++)
        state_digest(c.states[s], static_ids[s], block[s], block, canon[s].data(), &part_shape[s]);
    // Numbering: 0 dead, 1 start, the other non-final states in order of discovery, finals last.
    std::vector<int> rep(blocks, -1);
    // The representative is the state of the block found first, which makes the numbering below
    // follow discovery order.
    for (int s = 0; s < n; s++)
        if (rep[block[s]] < 0)
            rep[block[s]] = s;
    std::vector<int> number(blocks, -1);
    number[block[0]] = 0;
    int next_number = 1;
    if (number[block[1]] < 0)
        number[block[1]] = next_number++;
    // Non-final blocks are numbered in the first pass and final ones in the second, so a single
    // comparison with first_final tells them apart. With dead 0, start 1, two more non-final
    // blocks and one final block, first_final is 4.
    for (int pass = 0; pass < 2; pass++)
        for (int s = 0; s < n; s++) {
            const int b = block[s];
            if (number[b] < 0 && c.states[s].final_ == (pass == 1)) {
                if (pass == 1 && out->first_final == 0)
                    out->first_final = static_cast<uint32_t>(next_number);
                number[b] = next_number++;
            }
        }
    // With no final state the boundary lies just past the last number.
    if (out->first_final == 0)
        out->first_final = static_cast<uint32_t>(next_number);
    // The start takes number 1 whatever its kind, so a final start would sit below first_final and
    // break that comparison.
    if (c.states[1].final_) {
        *error = "the start state is final";
        return false;
    }
    const int count = next_number;
    if (count > max_states) {
        *error = std::to_string(count) + " states, more than " + std::to_string(max_states) + "; most multiplying: " +
                 c.multiplying();
        return false;
    }
    std::vector<int> by_number(count);
    for (int b = 0; b < blocks; b++)
        by_number[number[b]] = rep[b];
    auto succ_number = [&](int s) { return number[block[s]]; };
    // The tables.
    std::vector<pde_product_state> st(count);
    std::vector<uint8_t> maps;
    std::unordered_map<std::string, int> map_index;
    std::vector<uint64_t> next;
    std::vector<pde_product_slow> slow;
    std::vector<uint8_t> conds;
    std::vector<pde_product_outcome> outcomes;
    std::vector<pde_product_action> actions;
    std::vector<uint64_t> succ;
    std::map<std::string, uint32_t> slow_index;
    // A state whose every byte takes one plain step to another state (a fixed stretch: a random, a
    // length's bytes nobody reads) starts a run: its length and where it ends let the runner pass
    // over it at once, the end's entry in a slot after the state's row.
    std::vector<int> uniform_to(count, -1);
    for (int id = 1; id < count; id++) {
        const PState &ps = c.states[by_number[id]];
        // Needs a single canonical class, meaning that all 256 bytes act alike. States that test
        // for the last byte are left out, so no run steps over one.
        if (ps.resume || ps.tests_last || part_shape[by_number[id]].size() != 1)
            continue;
        const Shape &sh = ps.shapes[part_shape[by_number[id]][0]];
        if (sh.conds.empty() && sh.outcomes[0].calls == 0 && sh.outcomes[0].actions.empty() &&
            succ_number(sh.outcomes[0].succ[0]) != id)
            uniform_to[id] = succ_number(sh.outcomes[0].succ[0]);
    }
    std::vector<int> run_length(count, 0), run_end(count, 0);
    // For a chain 5, 6, 7, 8 where 8 is not uniform, state 5 gets length 3 and state 6 length 2,
    // both ending at 8. State 7 gets none: a single step gains nothing over its plain entry. The
    // cap also stops the walk in a cycle.
    for (int id = 1; id < count; id++) {
        int at = id, k = 0;
        while (uniform_to[at] >= 0 && k < kMaxRun) {
            at = uniform_to[at];
            k++;
        }
        if (k >= 2) {
            run_length[id] = k;
            run_end[id] = at;
        }
    }
    // First the rows and class maps of every state, which the entries pointing at it carry.
    uint32_t rows = 0;
    for (int id = 0; id < count; id++) {
        const int s = by_number[id];
        const PState &ps = c.states[s];
        pde_product_state &e = st[id];
        e.flags = static_cast<uint8_t>((ps.tests_last ? PDE_PRODUCT_TESTS_LAST : 0) |
                                       (ps.resume ? PDE_PRODUCT_RESUME : 0));
        // A resume state has no row of its own, so its fields are reused: `base` holds the
        // partner's state number and `class_map` the call that it awaits.
        if (ps.resume) {
            e.base = static_cast<uint32_t>(succ_number(ps.partner));
            e.class_map = static_cast<uint16_t>(ps.resume_call);
            continue;
        }
        if (id == 0)
            continue;
        const std::vector<uint8_t> &m = canon[s];
        // States with the same canonical partition share one 256-byte map.
        const std::string mk(m.begin(), m.end());
        auto mi = map_index.find(mk);
        if (mi == map_index.end()) {
            mi = map_index.emplace(mk, static_cast<int>(map_index.size())).first;
            maps.insert(maps.end(), m.begin(), m.end());
        }
        e.class_map = static_cast<uint16_t>(mi->second);
        e.base = rows;
        e.run = static_cast<uint8_t>(run_length[id]);
        // One slot per canonical class, plus one for the end of a run. A run state has one class
        // and so takes two slots, its step and then the run's end. The writing loop below must
        // push exactly as many entries in the same state order.
        rows += static_cast<uint32_t>(part_shape[s].size()) + (run_length[id] != 0 ? 1 : 0);
    }
    if (rows > PDE_PRODUCT_BASE_MASK || map_index.size() > 0xffff) {
        *error = "the next table or the class maps outgrow their entry's fields";
        return false;
    }
    // An entry carries its target's row, class map and run mark along with the number. Dead and
    // resume targets have no row, so only their number is filled in.
    auto entry_of_number = [&](int id) -> uint64_t {
        if (id == 0 || (st[id].flags & PDE_PRODUCT_RESUME) != 0)
            return pde_product_entry(0, 0, static_cast<uint32_t>(id));
        return pde_product_entry(st[id].base, st[id].class_map, static_cast<uint32_t>(id)) |
               (st[id].run != 0 ? PDE_PRODUCT_RUN : 0);
    };
    auto entry_of = [&](int s) { return entry_of_number(succ_number(s)); };
    for (int id = 1; id < count; id++) {
        const int s = by_number[id];
        const PState &ps = c.states[s];
        if (ps.resume)
            continue;
        for (int shape_index : part_shape[s]) {
            const Shape &sh = ps.shapes[shape_index];
            const Outcome &o0 = sh.outcomes[0];
            // A plain entry needs no further lookup: no condition, no call, and at most one append
            // whose `b` is negative.
            if (sh.conds.empty() && o0.calls == 0 &&
                (o0.actions.empty() ||
                 (o0.actions.size() == 1 && o0.actions[0].kind == PDE_ACT_APPEND && o0.actions[0].b < 0))) {
                uint64_t v = entry_of(o0.succ[0]);
                // The append's `a` is stored plus one so that 0 can mean no append: an `a` of 2 is
                // stored as 3.
                if (!o0.actions.empty())
                    v |= static_cast<uint64_t>(o0.actions[0].a + 1) << PDE_PRODUCT_APPEND_SHIFT;
                next.push_back(v);
                continue;
            }
            // Slow entries shared between states when they are the same.
            std::string key;
            key.append(reinterpret_cast<const char *>(sh.conds.data()), sh.conds.size());
            key.push_back('|');
            for (const Outcome &o : sh.outcomes) {
                put(&key, static_cast<uint32_t>(o.actions.size()));
                for (const pde_product_action &a : o.actions)
                    put_action(&key, a);
                for (int x : o.succ)
                    put(&key, static_cast<int32_t>(succ_number(x)));
            }
            // Without actions there are no calls either, so each outcome has exactly one
            // successor. These lie side by side in combination order, and succ_begin plus the
            // combination finds the right one.
            bool tests_only = true;
            for (const Outcome &o : sh.outcomes)
                tests_only &= o.actions.empty();
            auto si = slow_index.find(key);
            if (si == slow_index.end()) {
                // The current table sizes become the start indexes, so they have to be read before
                // the insertions below.
                pde_product_slow sl{static_cast<uint32_t>(conds.size()), static_cast<uint32_t>(outcomes.size()),
                                    static_cast<uint16_t>(sh.conds.size()),
                                    static_cast<uint16_t>(sh.conds.empty() ? 0 : sh.conds[0]),
                                    static_cast<uint32_t>(succ.size())};
                conds.insert(conds.end(), sh.conds.begin(), sh.conds.end());
                for (const Outcome &o : sh.outcomes) {
                    outcomes.push_back({static_cast<uint32_t>(actions.size()), static_cast<uint32_t>(succ.size()),
                                        static_cast<uint16_t>(o.actions.size()), static_cast<uint16_t>(o.calls)});
                    actions.insert(actions.end(), o.actions.begin(), o.actions.end());
                    for (int x : o.succ)
                        succ.push_back(entry_of(x));
                }
                si = slow_index.emplace(key, static_cast<uint32_t>(slow.size())).first;
                slow.push_back(sl);
            }
            const pde_product_slow &sl = slow[si->second];
            const pde_product_outcome &first = outcomes[sl.outcome_begin];
            // Two frequent cases put what they need in the entry itself instead of a slow record's
            // index: a lone call, with its number and first successor, and a test of one or two
            // rows. The last-byte test is excluded by conds[0] != 0. If the successor index is too
            // large for its field, the general form is used.
            if (sh.conds.empty() && o0.calls == 1 && o0.actions.size() == 1 && o0.actions[0].kind == PDE_ACT_CALL &&
                o0.actions[0].ordinal == 0 && o0.actions[0].a >= 0 && first.succ_begin <= PDE_PRODUCT_SLOW_INDEX_MASK)
                next.push_back(PDE_PRODUCT_SLOW | PDE_PRODUCT_CALL |
                               static_cast<uint64_t>(o0.actions[0].a) << PDE_PRODUCT_CALL_SHIFT | first.succ_begin);
            else if (tests_only && (sh.conds.size() == 1 || sh.conds.size() == 2) && sh.conds[0] != 0 &&
                sl.succ_begin <= PDE_PRODUCT_SLOW_INDEX_MASK)
                next.push_back(PDE_PRODUCT_SLOW | PDE_PRODUCT_TESTS_ONLY | PDE_PRODUCT_ROWS |
                               static_cast<uint64_t>(sh.conds[0]) << PDE_PRODUCT_ROW_SHIFT |
                               static_cast<uint64_t>(sh.conds.size() == 2 ? sh.conds[1] : 0) << PDE_PRODUCT_ROW2_SHIFT |
                               sl.succ_begin);
            else
                next.push_back(PDE_PRODUCT_SLOW | (tests_only ? PDE_PRODUCT_TESTS_ONLY : 0) | si->second);
        }
        // Goes straight after the state's row, in the extra slot counted when the bases were
        // assigned.
        if (run_length[id] != 0)
            next.push_back(entry_of_number(run_end[id]));
    }
    out->state_count = static_cast<uint32_t>(count);
    // A call action's `a` is an index into this list, so its order must be kept.
    out->calls = c.calls;
    // Offsets are relative to this product's own block, so blocks can be joined one after the
    // other without changing them.
    out->states_off = append_table(&out->blob, st);
    out->maps_off = append_table(&out->blob, maps);
    out->next_off = append_table(&out->blob, next);
    out->slow_off = append_table(&out->blob, slow);
    out->conds_off = append_table(&out->blob, conds);
    out->outcomes_off = append_table(&out->blob, outcomes);
    out->actions_off = append_table(&out->blob, actions);
    out->succ_off = append_table(&out->blob, succ);
    // Products follow one another in the set's block: each starts aligned.
    while (out->blob.size() % 16 != 0)
        out->blob.push_back(0);
    out->class_maps = static_cast<int>(map_index.size());
    out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Measured only once all tables and the padding are in place, so `out` is already filled when
    // this fails.
    if (out->blob.size() > kMaxTableBytes) {
        *error = std::to_string(out->blob.size()) + " bytes of tables, more than 16 MB; most multiplying: " +
                 c.multiplying();
        return false;
    }
    return true;
}

}  // namespace pdec
