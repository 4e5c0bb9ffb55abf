// Both engines behind one call for the corpus, the probe and the differential checks: the lock-step
// runner (the oracle) and the product machine. A set's product is the one the build compiled for
// the shipped and the toy sets; for another selection of their signatures it is compiled here, from
// the same compiled signatures, once per selection.
#pragma once

#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pde.h"
#include "pde_lockstep.h"
#include "pde_product.h"
#include "pdec.h"

extern const pde_sig_set pde_set_toy;
extern const pde_product_pair pde_products_toy;
extern const pde_product *const pde_alone_products_shipped[];
extern const pde_product *const pde_alone_products_toy[];

namespace pdeengine {

enum class Engine { Product, Lockstep };

inline const char *engine_name(Engine e)
{
    return e == Engine::Product ? "product" : "lockstep";
}

// A product compiled in the test from the definitions of a selection of signatures.
struct Built {
    pdec::Product product;
    std::vector<const pde_call *> calls;
    pde_product machine;
};

inline bool read_text(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    fclose(f);
    return true;
}

// A compiled signature as the compiler held it, rebuilt from the tables the build linked.
inline pdec::Signature signature_of(const pde_sig_def *d)
{
    pdec::Signature sig;
    sig.file = d->name;
    const std::string name = d->name;
    sig.short_name = name.substr(0, name.size() - 4);
    sig.transport = d->transport;
    sig.id = d->id;
    for (int i = 0; i < d->row_count; i++)
        sig.rows.push_back(d->rows[i]);
    sig.class_count = d->class_count;
    memcpy(sig.classes, d->classes, 256);
    const int combos = sig.combos();
    int transitions = 0;
    for (int s = 0; s < d->state_count; s++) {
        pdec::State st;
        st.mask = d->masks[s];
        st.flags = d->flags[s];
        for (int k = 0; k < d->class_count * combos; k++) {
            const int t = d->next[s * d->class_count * combos + k];
            st.next.push_back(t);
            transitions = std::max(transitions, t + 1);
        }
        sig.states.push_back(st);
    }
    for (int t = 0; t < transitions; t++) {
        const pde_sig_transition &tr = d->transitions[t];
        pdec::Transition out{tr.target, tr.twin, {}};
        for (int i = 0; i < tr.action_count; i++) {
            const pde_sig_action &a = d->actions[tr.action_begin + i];
            out.actions.push_back({a.kind, a.a, a.b});
        }
        sig.transitions.push_back(out);
    }
    sig.done = d->done;
    return sig;
}

inline const pde_product *compile_selection(const pde_sig_def *const *sigs, int count, int protocol)
{
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Built>> built;
    std::string key = std::to_string(protocol);
    for (int i = 0; i < count; i++)
        key += std::string(" ") + sigs[i]->name;
    std::lock_guard<std::mutex> guard(lock);
    auto it = built.find(key);
    if (it != built.end())
        return it->second ? &it->second->machine : nullptr;
    std::unique_ptr<Built> b(new Built);
    std::vector<pdec::Signature> defs;
    for (int i = 0; i < count; i++)
        defs.push_back(signature_of(sigs[i]));
    std::vector<const pdec::Signature *> comps;
    for (const pdec::Signature &d : defs)
        comps.push_back(&d);
    bool ok = count > 0;
    std::string error;
    if (ok)
        ok = pdec::build_product(comps, protocol, &b->product, &error);
    if (!ok) {
        built[key] = nullptr;
        return nullptr;
    }
    for (const auto &[comp, call] : b->product.calls)
        b->calls.push_back(sigs[comp]->calls[call]);
    const pdec::Product &p = b->product;
    b->machine = {"test",        static_cast<uint8_t>(protocol), p.state_count,   p.first_final,
                  p.blob.data(), p.states_off,                   p.maps_off,      p.next_off,
                  p.slow_off,    p.conds_off,                    p.outcomes_off,  p.actions_off,
                  p.succ_off,    static_cast<uint32_t>(p.blob.size()), b->calls.data()};
    const pde_product *m = &b->machine;
    built[key] = std::move(b);
    return m;
}

// The product machine of `set`'s union over `protocol`, or null when it has no signature there.
inline const pde_product *product_of(const pde_sig_set *set, int protocol)
{
    if (set == &pde_set_shipped)
        return protocol == 6 ? pde_products_shipped.tcp : pde_products_shipped.udp;
    if (set == &pde_set_toy)
        return protocol == 6 ? pde_products_toy.tcp : pde_products_toy.udp;
    return protocol == 6 ? compile_selection(set->tcp, set->tcp_count, 6)
                         : compile_selection(set->udp, set->udp_count, 17);
}

// What a call gave, with the lock-step runner's union class.
struct Run {
    int r = 0;
    int cls = 0;  // 0 err, 1 start, 2 mid, 3 final
};

inline bool in_set(const pde_sig_set &set, const pde_sig_def *sig)
{
    for (int i = 0; i < set.tcp_count; i++)
        if (set.tcp[i] == sig)
            return true;
    for (int i = 0; i < set.udp_count; i++)
        if (set.udp[i] == sig)
            return true;
    return false;
}

// The product a signature's stand-alone operation runs, or null.
inline const pde_product *alone_product(const pde_sig_def *sig)
{
    const pde_product *const *list = in_set(pde_set_shipped, sig) ? pde_alone_products_shipped
                                     : in_set(pde_set_toy, sig)   ? pde_alone_products_toy
                                                                  : nullptr;
    for (; list != nullptr && *list != nullptr; list++)
        if (strcmp((*list)->name, sig->name) == 0)
            return *list;
    return nullptr;
}

// One call of a signature alone, over its member, on the chosen engine; `cls` as for the union.
inline Run call_alone(Engine engine, const pde_sig_def *sig, struct pde *s, int *member, int protocol,
                      const char *payload, int len, pde_lockstep_hook *hook)
{
    Run out;
    const pde_product *m = engine == Engine::Product ? alone_product(sig) : nullptr;
    if (m == nullptr) {
        out.r = pde_lockstep_standalone_hooked(sig, s, member, static_cast<uint8_t>(protocol), payload, len, hook);
        out.cls = *member == 0 ? 0 : *member == 1 ? 1 : (sig->flags[*member] & PDE_SIG_FINAL) ? 3 : 2;
        return out;
    }
    if (protocol != sig->transport) {
        if (hook != nullptr)
            hook->examined = 0;
        out.r = QX_PDE_CONTINUE;
    } else {
        out.r = pde_product_execute_hooked(m, s, member, payload, len, hook);
    }
    const uint32_t st = static_cast<uint32_t>(*member);
    out.cls = st == 0 ? 0 : st == 1 ? 1 : st >= m->first_final ? 3 : 2;
    return out;
}

// One call of `set`'s union on the chosen engine.
inline Run call_union(Engine engine, const pde_sig_set *set, struct pde *s, int protocol, const char *payload,
                      int len, pde_lockstep_hook *hook)
{
    Run out;
    int *member = protocol == 17 ? &s->machine_state_udp_cs : &s->machine_state_tcp_cs;
    if (engine == Engine::Lockstep) {
        out.r = pde_lockstep_execute_hooked(set, s, static_cast<uint8_t>(protocol), payload, len, hook);
        out.cls = *member;
        return out;
    }
    const pde_product *m = product_of(set, protocol);
    if (m == nullptr) {
        // No signature of the transport: the lock-step union of none.
        out.r = pde_lockstep_execute_hooked(set, s, static_cast<uint8_t>(protocol), payload, len, hook);
        out.cls = *member;
        return out;
    }
    const bool fresh = *member == 1;
    out.r = pde_product_execute_hooked(m, s, member, payload, len, hook);
    const uint32_t st = static_cast<uint32_t>(*member);
    const bool examined = len > 0 && payload != nullptr;
    out.cls = st == 0 ? 0 : st >= m->first_final ? 3 : (fresh && !examined) ? 1 : 2;
    return out;
}

}  // namespace pdeengine
