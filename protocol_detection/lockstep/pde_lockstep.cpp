// The lock-step runner. Per byte every live signature reads the flags its state tests and takes
// its transition; actions run in the set's order, and the first one that ends the call keeps the
// later signatures' actions of that byte from running while every state still advances. A skip
// passes over a field for the whole union.
#include "pde_lockstep.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

// The runner's own per-flow block, kept beside the record rather than in it: each signature's
// position (by its place in the set) and the pending resumes. Set up on a call's first byte while
// the union class member is 1, so the resets need not know it.
struct Block {
    uint16_t tcp[37];
    uint16_t udp[6];
    uint8_t resume_sig[3];   // per TCP, UDP, stand-alone: 1 + the signature whose skip is carried, or 0
    uint8_t resume_call[3];  // its call's index
};

Block &block_of(const struct pde *state)
{
    static std::mutex lock;
    static std::unordered_map<const struct pde *, Block> blocks;  // its entries never move
    std::lock_guard<std::mutex> guard(lock);
    return blocks.try_emplace(state, Block{}).first->second;
}

enum { CLASS_ERROR = 0, CLASS_START = 1, CLASS_MID = 2, CLASS_FINAL = 3 };

struct Run {
    const pde_sig_def *const *sigs;
    int count;
    uint16_t *slots;
    uint8_t *resume_sig;
    uint8_t *resume_call;
};

// What the byte's actions decided for the whole union.
struct ByteEffect {
    bool ended = false;
    int skip = -1;
    bool carried = false;
    int carried_sig = 0;
    int carried_call = 0;
};

void complete(struct pde *state, int id, ByteEffect *e)
{
    state->match_count++;
    state->pde_id = id;
    e->ended = true;
}

// `twin` and `target_flags` are the transition's: its target as a completed position and that
// target's state flags.
void apply_outcome(struct pde *state, const pde_outcome &o, ByteEffect *e, uint16_t *next, uint16_t twin,
                   uint8_t target_flags, uint16_t done, int sig, int call)
{
    switch (o.kind) {
    case PDE_GO_ON:
        break;
    case PDE_END_CALL:
        e->ended = true;
        break;
    case PDE_COMPLETE:
        complete(state, o.value, e);
        *next = twin;
        break;
    case PDE_STORE_ID:
        state->pde_id = o.value;
        break;
    case PDE_RESET:
        state->pde_id = QX_PDE_RESET;
        e->ended = true;
        break;
    case PDE_ACCEPT_END:
        *next = twin;
        e->ended = true;
        break;
    case PDE_ACCEPT:
        *next = twin;
        break;
    case PDE_REJECT:
        // A signature that has completed since the reset rests in its done state.
        *next = (target_flags & PDE_SIG_COMPLETED) != 0 ? done : 0;
        break;
    case PDE_END_CARRIED:
        e->ended = true;
        if (e->skip < 0) {
            e->carried = true;
            e->carried_sig = sig;
            e->carried_call = call;
        }
        break;
    case PDE_SKIP:
    case PDE_SKIP_CARRIED:
        if (e->skip < 0 && o.value >= 0) {
            e->skip = o.value;
            e->carried = o.kind == PDE_SKIP_CARRIED;
            e->carried_sig = sig;
            e->carried_call = call;
        }
        break;
    }
}

// Runs the transition's actions; returns with `e` telling whether the call ends.
void run_actions(struct pde *state, const pde_sig_def *sig, int index, const pde_sig_transition &t, uint16_t *next,
                 const char *p, const char *first, const char *pe, ByteEffect *e)
{
    for (int i = 0; i < t.action_count && !e->ended; i++) {
        const pde_sig_action &a = sig->actions[t.action_begin + i];
        switch (a.kind) {
        case PDE_ACT_CALL: {
            const pde_call *call = sig->calls[a.a];
            apply_outcome(state, call->act(state, p, first, pe), e, next, t.twin, t.target_flags, sig->done, index,
                          a.a);
            break;
        }
        case PDE_ACT_COMPLETE:
            complete(state, a.a, e);
            break;
        default:
            pde_record_action(state, a.kind, a.a, a.b, *p);
            break;
        }
    }
}

// A skip of `n` bytes after `p` (the next byte to examine): returns the new position and whether
// the field reached the call's end.
bool pass_over(int n, int len, int *p)
{
    if (n >= len - *p) {
        *p = len;
        return true;
    }
    *p += n;
    return false;
}

// A live signature during a call, its position kept as the row of its step table.
struct Live {
    const uint32_t *step;
    const uint8_t *classes;
    uint32_t row;
    uint8_t shift;
    uint8_t index;  // its place in the set
    const pde_sig_def *sig;
    const pde_sig_guard *guard;
    const uint16_t *call;
    // The flag of the signature's only row, or null: its address is then known before the guard
    // entry is read, which takes the flag's load off the chain from byte to byte.
    const std::atomic<int> *flag;
};

constexpr int kMaxLive = static_cast<int>(sizeof(Block::tcp) / sizeof(uint16_t));

// The step the table alone does not take: reads the flags the state tests, takes the transition
// and runs its actions unless an earlier signature ended the call on this byte. Returns the new
// row. Kept out of the byte loop so that the common step stays a few instructions.
__attribute__((noinline)) uint32_t slow_step(const Live &l, struct pde *state, uint8_t byte, bool last,
                                             const char *p, const char *first, const char *pe, ByteEffect *e,
                                             bool *tested_last)
{
    const pde_sig_def *sig = l.sig;
    const size_t s = l.row >> l.shift;
    const uint8_t mask = sig->masks[s];
    int combo = 0;
    if (mask != 0) {
        if ((mask & PDE_SIG_TESTS_LAST) != 0) {
            *tested_last = true;
            combo = last ? 1 : 0;
        }
        for (int b = 0; b < sig->row_count; b++)
            if ((mask & (1u << b)) != 0 && pde_info[sig->rows[b]].disabled.load(std::memory_order_relaxed) == 0)
                combo |= 1 << (b + 1);
    }
    const pde_sig_transition &t =
        sig->transitions[sig->next[((s * sig->class_count + sig->classes[byte]) << (sig->row_count + 1)) + combo]];
    uint16_t next = t.target;
    if (t.action_count != 0 && !e->ended)
        run_actions(state, sig, l.index, t, &next, p, first, pe, e);
    return static_cast<uint32_t>(next) << l.shift;
}

template <bool kHooked>
int run(const Run &r, struct pde *state, int *cls, const char *payload, int len, pde_lockstep_hook *hook)
{
    if (kHooked)
        hook->examined = 0;
    // A negative length would send the cursor outside the payload: nothing to examine.
    if (len < 0 || payload == nullptr)
        len = 0;
    if (*cls == CLASS_ERROR || len == 0)
        return *cls;
    if (*cls == CLASS_START) {
        for (int i = 0; i < r.count; i++)
            r.slots[i] = 1;
        *r.resume_sig = 0;
        *r.resume_call = 0;
    }
    const char *const pe = payload + len;
    int p = 0;
    int result = *cls;
    // A field carried from the previous call is finished first (by the call that carried it).
    const int pending = *r.resume_sig;
    *r.resume_sig = 0;
    if (pending != 0 && pending <= r.count && r.sigs[pending - 1]->calls[*r.resume_call]->resume != nullptr) {
        const int sig = pending - 1;
        const pde_call *call = r.sigs[sig]->calls[*r.resume_call];
        const pde_outcome o = call->resume(state, payload, payload, pe);
        if ((o.kind == PDE_SKIP || o.kind == PDE_SKIP_CARRIED) && o.value > 0 && pass_over(o.value, len, &p)) {
            if (o.kind == PDE_SKIP_CARRIED)
                *r.resume_sig = static_cast<uint8_t>(sig + 1);  // the same call carries again
            if (kHooked)
                hook->examined = p;
            return result;
        }
    }
    // Only the live signatures take steps; a dead one leaves the array, in order, on the byte it dies.
    Live live[kMaxLive];
    int n = 0;
    const int count = std::min(r.count, kMaxLive);
    for (int i = 0; i < count; i++) {
        if (r.slots[i] == 0)
            continue;
        const pde_sig_def *sig = r.sigs[i];
        live[n++] = {sig->step,
                     sig->classes,
                     static_cast<uint32_t>(r.slots[i]) << sig->class_shift,
                     sig->class_shift,
                     static_cast<uint8_t>(i),
                     sig,
                     sig->guard,
                     sig->call,
                     sig->row_count == 1 && sig->rows[0] < QX_PDE_MAX_ID ? &pde_info[sig->rows[0]].disabled : nullptr};
    }
    ByteEffect e;
    bool tested_last = false;
    while (p < len) {
        if (kHooked && hook->before_byte != nullptr)
            hook->before_byte(hook->context, p);
        const uint8_t byte = static_cast<uint8_t>(payload[p]);
        // Set when a signature died or left the common step: the byte may have ended the call.
        bool eventful = n == 0;
        bool died = false;
        for (int i = 0; i < n; i++) {
            Live &l = live[i];
            const uint32_t key = l.row + l.classes[byte];
            uint32_t t = l.step[key];
            // One compare for both the dead target (0) and the slow mark.
            if (__builtin_expect(t - 1u >= PDE_SIG_STEP_SLOW - 1u, 0)) {
                const uint32_t a = t != 0 ? l.sig->append[key] : 0;
                if (a != 0) {
                    // A lone append neither ends the call nor kills: the byte stays uneventful.
                    const int field = static_cast<int>(a >> PDE_SIG_APPEND_FIELD_SHIFT) - 1;
                    if (!e.ended)
                        qx_growable_string_put_char(pde_text(state, field), static_cast<char>(byte),
                                                    pde_text_step[field], pde_text_max[field]);
                    t = a & PDE_SIG_APPEND_ROW_MASK;
                } else if (t != 0 && l.guard[key].clear != 0) {
                    // A lone guard without actions: the flag read at this byte picks the target, and
                    // only a death makes the byte eventful.
                    const pde_sig_guard &g = l.guard[key];
                    const std::atomic<int> *flag =
                        l.flag != nullptr ? l.flag
                                          : &pde_info[(g.clear >> PDE_SIG_GUARD_ROW_SHIFT) - 1].disabled;
                    t = flag->load(std::memory_order_relaxed) == 0 ? g.clear & PDE_SIG_GUARD_TARGET_MASK : g.set;
                    died |= t == 0;
                    eventful |= t == 0;
                } else if (t != 0 && l.call[key] != 0) {
                    // A lone call (a TLS walk's byte): the action runs here, and only an outcome
                    // other than going on makes the byte eventful. After an earlier signature
                    // ended the call on this byte the position still advances, without the action.
                    const pde_sig_lone_call &c = l.sig->lone[l.call[key]];
                    t = c.row;
                    if (!e.ended) {
                        const pde_outcome o = c.call->act(state, payload + p, payload, pe);
                        if (o.kind != PDE_GO_ON) {
                            uint16_t next = static_cast<uint16_t>(c.row >> l.shift);
                            apply_outcome(state, o, &e, &next, c.twin, c.target_flags, l.sig->done, l.index,
                                          c.call_index);
                            t = static_cast<uint32_t>(next) << l.shift;
                            eventful = true;
                        }
                    }
                    died |= t == 0;
                    eventful |= t == 0;
                } else {
                    if (t != 0)
                        t = slow_step(l, state, byte, p + 1 == len, payload + p, payload, pe, &e, &tested_last);
                    died |= t == 0;
                    eventful = true;
                }
            }
            l.row = t;
        }
        if (kHooked && hook->last_tested != nullptr)
            hook->last_tested[p] = tested_last;
        p++;
        if (!eventful)
            continue;
        // Compacted only on a death: copying an entry right after its row's store stalls the loop.
        if (died) {
            int kept = 0;
            for (int i = 0; i < n; i++) {
                if (live[i].row != 0)
                    live[kept++] = live[i];
                else
                    r.slots[live[i].index] = 0;
            }
            n = kept;
        }
        // A stretch past the payload's end, or an end that carries, goes on in the next call.
        if ((e.skip > 0 && pass_over(e.skip, len, &p)) || (e.skip < 0 && e.carried)) {
            e.ended = true;
            if (e.carried) {
                *r.resume_sig = static_cast<uint8_t>(e.carried_sig + 1);
                *r.resume_call = static_cast<uint8_t>(e.carried_call);
            }
        }
        if (n == 0 || e.ended)
            break;
        e = ByteEffect();
        tested_last = false;
    }
    bool final_ = false;
    for (int i = 0; i < n; i++) {
        const uint32_t s = live[i].row >> live[i].shift;
        r.slots[live[i].index] = static_cast<uint16_t>(s);
        final_ |= (live[i].sig->flags[s] & PDE_SIG_FINAL) != 0;
    }
    result = final_ ? CLASS_FINAL : n != 0 ? CLASS_MID : CLASS_ERROR;
    // The payload is gone after the call: no action may keep a pointer into it.
    state->dns_name_start = nullptr;
    *cls = result;
    if (kHooked)
        hook->examined = p;
    return result;
}

int run(const Run &r, struct pde *state, int *cls, const char *payload, int len, pde_lockstep_hook *hook)
{
    if (hook != nullptr)
        return run<true>(r, state, cls, payload, len, hook);
    return run<false>(r, state, cls, payload, len, nullptr);
}

int answer(const struct pde *state, int cls)
{
    return pde_result(state, cls, cls == CLASS_FINAL);
}

}  // namespace

int pde_lockstep_execute_hooked(const pde_sig_set *set, struct pde *state, uint8_t ip_protocol,
                                const char *payload, int len, pde_lockstep_hook *hook)
{
    if (hook != nullptr)
        hook->examined = 0;
    Run r;
    int *cls;
    if (ip_protocol == 6) {
        Block &b = block_of(state);
        r = {set->tcp, set->tcp_count, b.tcp, &b.resume_sig[0], &b.resume_call[0]};
        cls = &state->machine_state_tcp_cs;
    } else if (ip_protocol == 17) {
        Block &b = block_of(state);
        r = {set->udp, set->udp_count, b.udp, &b.resume_sig[1], &b.resume_call[1]};
        cls = &state->machine_state_udp_cs;
    } else {
        return QX_PDE_CONTINUE;
    }
    run(r, state, cls, payload, len, hook);
    return answer(state, *cls);
}

int pde_lockstep_execute(const pde_sig_set *set, struct pde *state, uint8_t ip_protocol, const char *payload,
                         int len)
{
    return pde_lockstep_execute_hooked(set, state, ip_protocol, payload, len, nullptr);
}

int pde_lockstep_standalone_hooked(const pde_sig_def *sig, struct pde *state, int *machine_state,
                                   uint8_t ip_protocol, const char *payload, int len, pde_lockstep_hook *hook)
{
    if (hook != nullptr)
        hook->examined = 0;
    if (ip_protocol != sig->transport)
        return QX_PDE_CONTINUE;
    // The member holds the machine's own state: 0 dead, 1 start. A state outside the machine
    // (never written by it) is taken as dead rather than read past the tables.
    int s = *machine_state;
    if (s < 0 || s >= sig->state_count)
        s = 0;
    uint16_t slot = static_cast<uint16_t>(s);
    int cls = s == 0 ? CLASS_ERROR : s == 1 ? CLASS_START : CLASS_MID;
    const pde_sig_def *sigs[1] = {sig};
    Block &b = block_of(state);
    Run r = {sigs, 1, &slot, &b.resume_sig[2], &b.resume_call[2]};
    run(r, state, &cls, payload, len, hook);
    *machine_state = slot;
    return pde_result(state, slot, slot != 0 && (sig->flags[slot] & PDE_SIG_FINAL) != 0);
}

int pde_lockstep_standalone(const pde_sig_def *sig, struct pde *state, int *machine_state, uint8_t ip_protocol,
                            const char *payload, int len)
{
    return pde_lockstep_standalone_hooked(sig, state, machine_state, ip_protocol, payload, len, nullptr);
}

void *pde_lockstep_block(const struct pde *state, size_t *size)
{
    *size = sizeof(Block);
    return &block_of(state);
}

const pde_sig_def *pde_lockstep_find(const pde_sig_set *set, const char *name)
{
    for (int i = 0; i < set->tcp_count; i++)
        if (strcmp(set->tcp[i]->name, name) == 0)
            return set->tcp[i];
    for (int i = 0; i < set->udp_count; i++)
        if (strcmp(set->udp[i]->name, name) == 0)
            return set->udp[i];
    return nullptr;
}

void pde_lockstep_order(const pde_sig_def **sigs, int count)
{
    auto rank = [](const pde_sig_def *s) {
        static const int udp_order[] = {QX_PDE_ID_QUIC, QX_PDE_ID_QQ,            QX_PDE_ID_DNS,
                                        QX_PDE_ID_WECHAT, QX_PDE_ID_WHATSAPPVOICE, QX_PDE_ID_SIP};
        if (s->transport == 17)
            for (int i = 0; i < 6; i++)
                if (udp_order[i] == s->id)
                    return i;
        return s->transport == 17 ? 6 + s->id : int(s->id);
    };
    std::stable_sort(sigs, sigs + count, [&](const pde_sig_def *a, const pde_sig_def *b) {
        const int ra = rank(a), rb = rank(b);
        return ra != rb ? ra < rb : strcmp(a->name, b->name) < 0;
    });
}
