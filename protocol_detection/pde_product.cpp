// The product runner. One state stands for every signature's position at once: a byte costs one
// load of its class and one of the next state, and only a transition that tests a condition or
// runs actions leaves that path. Actions run in the merged order the compiler wrote, and the first
// that ends the call keeps the rest of the byte's list from running; the outcomes of its calls
// choose among the transition's successors.
#include "pde_product.h"

#include "pde.h"
#include "pde_sig_def.h"

namespace {

const int kPow3[] = {1, 3, 9, 27, 81, 243};

// What the byte's actions decided for the whole union.
struct Effect {
    bool ended = false;
    int skip = -1;
    bool carried = false;
    int carried_ordinal = 0;
};

// A skip of `n` bytes after `*p` (the next byte to examine): true when it reaches the call's end.
bool pass_over(int n, int len, int *p)
{
    if (n >= len - *p) {
        *p = len;
        return true;
    }
    *p += n;
    return false;
}

// A call's outcome, as the union's runner takes it: returns the successor digit (0 the position
// stays, 1 its completed twin, 2 dead).
int apply(struct pde *state, const pde_outcome &o, int ordinal, Effect *e)
{
    switch (o.kind) {
    case PDE_GO_ON:
        return 0;
    case PDE_END_CALL:
        e->ended = true;
        return 0;
    case PDE_COMPLETE:
        state->match_count++;
        state->pde_id = o.value;
        e->ended = true;
        return 1;
    case PDE_STORE_ID:
        state->pde_id = o.value;
        return 0;
    case PDE_RESET:
        state->pde_id = QX_PDE_RESET;
        e->ended = true;
        return 0;
    case PDE_ACCEPT_END:
        e->ended = true;
        return 1;
    case PDE_ACCEPT:
        return 1;
    case PDE_REJECT:
        return 2;
    case PDE_END_CARRIED:
        e->ended = true;
        if (e->skip < 0) {
            e->carried = true;
            e->carried_ordinal = ordinal;
        }
        return 0;
    case PDE_SKIP:
    case PDE_SKIP_CARRIED:
        if (e->skip < 0 && o.value >= 0) {
            e->skip = o.value;
            e->carried = o.kind == PDE_SKIP_CARRIED;
            e->carried_ordinal = ordinal;
        }
        return 0;
    }
    return 0;
}

// After a byte's actions: moves `*p` past the byte, or past a skipped field, and returns the
// successor's choice. A stretch past the payload's end, or an end that carries, goes on in the next
// call.
inline int settle(Effect *e, int call_count, int len, int *p, int choice)
{
    ++*p;
    if ((e->skip > 0 && pass_over(e->skip, len, p)) || (e->skip < 0 && e->carried)) {
        e->ended = true;
        if (e->carried)
            choice += kPow3[call_count] * (1 + e->carried_ordinal);
    }
    return choice;
}

struct Tables {
    const pde_product_state *states;
    const uint8_t *maps;
    const uint64_t *next;
    const pde_product_slow *slow;
    const uint8_t *conds;
    const pde_product_outcome *outcomes;
    const pde_product_action *actions;
    const uint64_t *succ;
};

// The transition the next table alone does not take: reads its conditions, runs the outcome's
// actions and returns the successor. `*p` is past the byte on return, or past a skipped field.
// The values of a transition's conditions at the byte `p`: bit j for its condition j.
inline unsigned conditions(const Tables &t, const pde_product_slow &sl, int p, int len)
{
    unsigned combo = 0;
    for (uint32_t j = 0; j < sl.cond_count; j++) {
        const uint8_t cond = t.conds[sl.cond_begin + j];
        const bool holds = cond == 0 ? p + 1 == len : pde_info[cond].disabled.load(std::memory_order_relaxed) == 0;
        combo |= static_cast<unsigned>(holds) << j;
    }
    return combo;
}

__attribute__((noinline)) uint64_t slow_step(const pde_product *m, const Tables &t, uint64_t entry,
                                             struct pde *state, const char *payload, int len, int *p, bool *ended,
                                             unsigned combo)
{
    const pde_product_slow &sl = t.slow[entry & PDE_PRODUCT_SLOW_INDEX_MASK];
    const pde_product_outcome &o = t.outcomes[sl.outcome_begin + combo];
    const char *const at = payload + *p;
    Effect e;
    int choice = 0;
    for (int i = 0; i < o.action_count && !e.ended; i++) {
        const pde_product_action &a = t.actions[o.action_begin + i];
        switch (a.kind) {
        case PDE_ACT_CALL: {
            const pde_call *call = m->calls[a.a];
            choice += kPow3[a.ordinal] * apply(state, call->act(state, at, payload, payload + len), a.ordinal, &e);
            break;
        }
        case PDE_ACT_COMPLETE:
            state->match_count++;
            state->pde_id = a.a;
            e.ended = true;
            break;
        default:
            pde_record_action(state, a.kind, a.a, a.b, *at);
            break;
        }
    }
    choice = settle(&e, o.call_count, len, p, choice);
    *ended = e.ended;
    return t.succ[o.succ_begin + choice];
}

// A transition that tests nothing and runs one call, taken without the slow tables: the call's
// index and its successors are in the entry.
inline uint64_t one_call(const pde_product *m, const Tables &t, uint64_t entry, struct pde *state,
                         const char *payload, int len, int *p, bool *ended)
{
    const pde_call *call = m->calls[entry >> PDE_PRODUCT_CALL_SHIFT & 0xffffu];
    const pde_outcome o = call->act(state, payload + *p, payload, payload + len);
    const uint64_t *const succ = t.succ + (entry & PDE_PRODUCT_SLOW_INDEX_MASK);
    // Most calls of a walk only count their byte: the position stays and the call goes on.
    if (__builtin_expect(o.kind == PDE_GO_ON, 1)) {
        ++*p;
        *ended = false;
        return succ[0];
    }
    Effect e;
    const int digit = apply(state, o, 0, &e);
    const int choice = settle(&e, 1, len, p, digit);
    *ended = e.ended;
    return succ[choice];
}

// Bytes from `p` that the state `entry` leads to loops on with the same entry (and append):
// returns the first byte that leaves the loop (its transition not yet taken) or `len`.
// The hook sees each byte as the main loop would show it.
template <bool kHooked>
inline int self_run(const Tables &t, struct pde *state, uint64_t entry, uint32_t field, const char *payload,
                    int p, int len, pde_lockstep_hook *hook)
{
    const uint64_t *const row = t.next + (entry & PDE_PRODUCT_BASE_MASK);
    const uint8_t *const map = t.maps + ((entry >> PDE_PRODUCT_MAP_SHIFT & 0xffffu) << 8);
    const bool tests_last =
        kHooked && (t.states[pde_product_entry_state(entry)].flags & PDE_PRODUCT_TESTS_LAST) != 0;
    // The tables alone decide a plain step, so the hook is called only for a byte the run takes
    // (the main loop calls it for the byte that leaves).
    const auto looped = [&](int at) {
        if (row[map[static_cast<uint8_t>(payload[at])]] != entry)
            return false;
        if (kHooked && hook->before_byte != nullptr)
            hook->before_byte(hook->context, at);
        if (kHooked && hook->last_tested != nullptr)
            hook->last_tested[at] = tests_last;
        return true;
    };
    if (field == 0) {
        while (p < len && looped(p))
            p++;
        return p;
    }
    qx_growable_string *const text = pde_text(state, static_cast<int>(field - 1));
    const int step = pde_text_step[field - 1];
    const int max = pde_text_max[field - 1];
    while (p < len && looped(p)) {
        qx_growable_string_put_char(text, payload[p], step, max);
        p++;
    }
    return p;
}

template <bool kHooked>
uint32_t run(const pde_product *m, struct pde *state, uint32_t s, const char *payload, int len,
             pde_lockstep_hook *hook)
{
    const unsigned char *blob = m->blob;
    const Tables t = {reinterpret_cast<const pde_product_state *>(blob + m->states_off),
                      blob + m->maps_off,
                      reinterpret_cast<const uint64_t *>(blob + m->next_off),
                      reinterpret_cast<const pde_product_slow *>(blob + m->slow_off),
                      blob + m->conds_off,
                      reinterpret_cast<const pde_product_outcome *>(blob + m->outcomes_off),
                      reinterpret_cast<const pde_product_action *>(blob + m->actions_off),
                      reinterpret_cast<const uint64_t *>(blob + m->succ_off)};
    int p = 0;
    // A field carried from the previous call is finished first (by the call that carried it).
    if ((t.states[s].flags & PDE_PRODUCT_RESUME) != 0) {
        const pde_call *call = m->calls[t.states[s].class_map];
        const uint32_t partner = t.states[s].base;
        if (call->resume != nullptr) {
            const pde_outcome o = call->resume(state, payload, payload, payload + len);
            if ((o.kind == PDE_SKIP || o.kind == PDE_SKIP_CARRIED) && o.value > 0 && pass_over(o.value, len, &p)) {
                if (kHooked)
                    hook->examined = p;
                return o.kind == PDE_SKIP_CARRIED ? s : partner;  // the same call carries again
            }
        }
        s = partner;
    }
    const pde_product_state &first = t.states[s];
    uint64_t cur = pde_product_entry(first.base, first.class_map, s);
    while (p < len) {
        if (kHooked && hook->before_byte != nullptr)
            hook->before_byte(hook->context, p);
        if (kHooked && hook->last_tested != nullptr)
            hook->last_tested[p] = (t.states[pde_product_entry_state(cur)].flags & PDE_PRODUCT_TESTS_LAST) != 0;
        const uint8_t byte = static_cast<uint8_t>(payload[p]);
        const uint64_t entry =
            t.next[(cur & PDE_PRODUCT_BASE_MASK) +
                   t.maps[((cur >> PDE_PRODUCT_MAP_SHIFT & 0xffffu) << 8) + byte]];
        if (__builtin_expect((entry & PDE_PRODUCT_SLOW) == 0, 1)) {
            const uint32_t field = static_cast<uint32_t>(entry >> PDE_PRODUCT_APPEND_SHIFT) & PDE_PRODUCT_APPEND_MASK;
            if (field != 0)
                qx_growable_string_put_char(pde_text(state, static_cast<int>(field - 1)), static_cast<char>(byte),
                                            pde_text_step[field - 1], pde_text_max[field - 1]);
            p++;
            if (entry == cur) {
                // A loop on the state (a name, a line, a search): its row stays, so each byte's
                // load waits for no earlier load and only the compare leaves the run.
                p = self_run<kHooked>(t, state, entry, field, payload, p, len, hook);
                continue;
            }
            cur = entry;
            // A run of plain steps that ends inside the payload is passed over at once. Its states
            // test nothing, so the hook is only shown its bytes.
            if ((entry & PDE_PRODUCT_RUN) != 0) {
                const int k = t.states[pde_product_entry_state(entry)].run;
                if (k <= len - p) {
                    for (int i = p; kHooked && i < p + k; i++) {
                        if (hook->before_byte != nullptr)
                            hook->before_byte(hook->context, i);
                        if (hook->last_tested != nullptr)
                            hook->last_tested[i] = false;
                    }
                    cur = t.next[(entry & PDE_PRODUCT_BASE_MASK) + 1];
                    p += k;
                }
            }
            if (pde_product_entry_state(cur) == 0)
                break;
            continue;
        }
        if ((entry & PDE_PRODUCT_CALL) != 0) {
            bool ended = false;
            cur = one_call(m, t, entry, state, payload, len, &p, &ended);
            if (pde_product_entry_state(cur) == 0 || ended)
                break;
            continue;
        }
        if ((entry & PDE_PRODUCT_ROWS) != 0) {
            // A gated step: one or two rows' flags pick the successor. The usual answer (every row
            // enabled) is taken by a branch, so the next byte's loads need not wait for the flags.
            const uint32_t row = static_cast<uint32_t>(entry >> PDE_PRODUCT_ROW_SHIFT) & 0xffu;
            const uint32_t row2 = static_cast<uint32_t>(entry >> PDE_PRODUCT_ROW2_SHIFT) & 0xffu;
            const uint64_t *q = t.succ + (entry & PDE_PRODUCT_SLOW_INDEX_MASK);
            const unsigned all = row2 != 0 ? 3 : 1;
            const auto enabled = [&] {
                unsigned combo = pde_info[row].disabled.load(std::memory_order_relaxed) == 0;
                if (row2 != 0)
                    combo |= static_cast<unsigned>(pde_info[row2].disabled.load(std::memory_order_relaxed) == 0) << 1;
                return combo;
            };
            const unsigned combo = enabled();
            const uint64_t taken = __builtin_expect(combo == all, 1) ? q[all] : q[combo];
            p++;
            if (taken == cur) {
                // A loop on the state while its rows' flags stay as they are (a search for a
                // line's end): as the plain loop, with the flags read at each byte.
                const uint64_t *const next = t.next + (cur & PDE_PRODUCT_BASE_MASK);
                const uint8_t *const map = t.maps + ((cur >> PDE_PRODUCT_MAP_SHIFT & 0xffffu) << 8);
                const bool tests_last =
                    kHooked && (t.states[pde_product_entry_state(cur)].flags & PDE_PRODUCT_TESTS_LAST) != 0;
                while (p < len && next[map[static_cast<uint8_t>(payload[p])]] == entry) {
                    if (kHooked && hook->before_byte != nullptr)
                        hook->before_byte(hook->context, p);
                    if (kHooked && hook->last_tested != nullptr)
                        hook->last_tested[p] = tests_last;
                    const unsigned now = enabled();
                    p++;
                    if (__builtin_expect(now != combo, 0)) {
                        cur = q[now];
                        break;
                    }
                }
            } else {
                cur = taken;
            }
            if (pde_product_entry_state(cur) == 0)
                break;
            continue;
        }
        const pde_product_slow &sl = t.slow[entry & PDE_PRODUCT_SLOW_INDEX_MASK];
        if ((entry & PDE_PRODUCT_TESTS_ONLY) != 0) {
            // Flags or the last byte pick the successor; nothing runs.
            cur = t.succ[sl.succ_begin + conditions(t, sl, p, len)];
            p++;
            if (pde_product_entry_state(cur) == 0)
                break;
            continue;
        }
        bool ended = false;
        cur = slow_step(m, t, entry, state, payload, len, &p, &ended, conditions(t, sl, p, len));
        if (pde_product_entry_state(cur) == 0 || ended)
            break;
    }
    s = pde_product_entry_state(cur);
    if (kHooked)
        hook->examined = p;
    return s;
}

}  // namespace

int pde_product_execute_hooked(const pde_product *m, struct pde *state, int *machine_state, const char *payload,
                               int len, pde_lockstep_hook *hook)
{
    if (hook != nullptr)
        hook->examined = 0;
    // A negative length would send the cursor outside the payload: nothing to examine.
    if (len < 0 || payload == nullptr)
        len = 0;
    // A state outside the machine (never written by it) is taken as dead rather than read past
    // the tables.
    uint32_t s = static_cast<uint32_t>(*machine_state);
    if (s >= m->state_count)
        s = 0;
    if (s != 0 && len != 0) {
        s = hook != nullptr ? run<true>(m, state, s, payload, len, hook) : run<false>(m, state, s, payload, len, nullptr);
        // The payload is gone after the call: no action may keep a pointer into it.
        state->dns_name_start = nullptr;
    }
    *machine_state = static_cast<int>(s);
    return pde_result(state, static_cast<int>(s), s >= m->first_final);
}

int pde_product_execute(const pde_product *m, struct pde *state, int *machine_state, const char *payload, int len)
{
    return pde_product_execute_hooked(m, state, machine_state, payload, len, nullptr);
}
