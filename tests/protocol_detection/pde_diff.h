// The product machine against its oracle, the lock-step runner, on the shipped set: one flow's
// record per engine, the same calls, the same flag flips before each call and at a chosen examined
// byte, and after every call everything the record shows compared. Shared by the differential
// fuzz target and the soak.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pde.h"
#include "pde_lockstep.h"
#include "pde_product.h"

namespace pdediff {

// A flip of one row's flag inside a call, before the byte at `at` is examined.
struct Flip {
    int at = -1;
    int row = 0;
    bool fired = false;
};

inline void flip_at(void *context, int index)
{
    Flip *f = static_cast<Flip *>(context);
    if (index != f->at || f->fired)
        return;
    f->fired = true;
    pde_info[f->row].disabled.store(pde_info[f->row].disabled.load(std::memory_order_relaxed) ^ 1,
                                    std::memory_order_relaxed);
}

struct Flags {
    int v[QX_PDE_MAX_ID];
    void save()
    {
        for (int i = 0; i < QX_PDE_MAX_ID; i++)
            v[i] = pde_info[i].disabled.load(std::memory_order_relaxed);
    }
    void restore() const
    {
        for (int i = 0; i < QX_PDE_MAX_ID; i++)
            pde_info[i].disabled.store(v[i], std::memory_order_relaxed);
    }
};

inline std::string text_of(const qx_growable_string &g)
{
    if (g.chars == nullptr)
        return "(none)";
    return std::to_string(g.index) + ":" + std::string(g.chars, g.index) + (g.chars[g.index] == '\0' ? "" : "(no NUL)");
}

inline std::string name_of(const char *s)
{
    return s == nullptr ? "(none)" : std::string("=") + s;
}

// The cut name gathered so far: its block's bytes, not its address.
inline std::string cut_name(const struct pde &s)
{
    if (s.fb_ssl_data_start == nullptr)
        return "(none)";
    if ((s.fb_ssl_last_data_offset & (1u << 30)) == 0)
        return "(a block)";
    const uint32_t n = (s.fb_ssl_last_data_offset >> 15) & 0x7fffu;
    return std::string(s.fb_ssl_data_start, n + 1);
}

// What both records must agree on after a call, as one line per field.
inline std::string view(const struct pde &s, int r, int cls, int n)
{
    std::string v = "r=" + std::to_string(r) + " id=" + std::to_string(s.pde_id) + " sub=" +
                    std::to_string(s.pde_http_sub_id) + " mc=" + std::to_string(s.match_count) +
                    " cls=" + std::to_string(cls) + " n=" + std::to_string(n);
    v += "\ncmd " + text_of(s.http_cmd) + "\nhost " + text_of(s.http_host) + "\npath " + text_of(s.http_path) +
         "\nrtsp " + text_of(s.rtsp_url) + "\ndns " + text_of(s.dns_name);
    v += "\nsni " + name_of(s.tls_server_name) + "\nquic " + name_of(s.quic_server_name);
    v += "\nqtc " + std::to_string(s.quic_tag_count) + " an " + std::to_string(s.dns_an_count) + " ssl " +
         std::to_string(s.fb_ssl_last_data_offset) + " tw " + std::to_string(pde_tls_walk_pending(&s));
    v += "\ncut " + cut_name(s);
    return v;
}

// The two records of one flow.
struct Pair {
    struct pde product;
    struct pde lockstep;
    bool touched = false;  // bytes examined since the reset: the oracle's start class is over
    uint64_t examined[2] = {0, 0};

    Pair()
    {
        pde_reset_fresh(&product);
        pde_reset_fresh(&lockstep);
    }
    ~Pair()
    {
        pde_reset(&product);
        pde_reset(&lockstep);
    }
    void reset()
    {
        pde_reset(&product);
        pde_reset(&lockstep);
        touched = false;
    }

    // One call on both engines from the same flags, with the same flip inside; empty when they
    // agree, else both views.
    std::string call(int protocol, const char *payload, int len, int flip_index, int flip_row)
    {
        const pde_product *m = protocol == 17 ? pde_products_shipped.udp : pde_products_shipped.tcp;
        int *pm = protocol == 17 ? &product.machine_state_udp_cs : &product.machine_state_tcp_cs;
        int *lm = protocol == 17 ? &lockstep.machine_state_udp_cs : &lockstep.machine_state_tcp_cs;
        Flags before;
        before.save();
        Flip fp{flip_index, flip_row};
        pde_lockstep_hook hp{flip_at, &fp, 0, nullptr};
        const int rp = pde_product_execute_hooked(m, &product, pm, payload, len, &hp);
        Flags after;
        after.save();
        before.restore();
        Flip fl{flip_index, flip_row};
        pde_lockstep_hook hl{flip_at, &fl, 0, nullptr};
        const int rl = pde_lockstep_execute_hooked(&pde_set_shipped, &lockstep, static_cast<uint8_t>(protocol), payload,
                                                   len, &hl);
        after.restore();
        examined[0] += static_cast<uint64_t>(hp.examined);
        examined[1] += static_cast<uint64_t>(hl.examined);
        if (len > 0)
            touched = true;
        const uint32_t st = static_cast<uint32_t>(*pm);
        const int pcls = st == 0 ? 0 : st >= m->first_final ? 3 : (!touched ? 1 : 2);
        const int lcls = *lm;
        const std::string a = view(product, rp, pcls, hp.examined) + (fp.fired ? " flipped" : "");
        const std::string b = view(lockstep, rl, lcls, hl.examined) + (fl.fired ? " flipped" : "");
        if (a == b)
            return std::string();
        return "product:\n" + a + "\nlockstep:\n" + b;
    }
};

// The rows: all enabled, the tracker's (every row disabled but HTTP's), or at random from `seed`.
inline void set_rows(int mode, uint32_t seed)
{
    for (int id = 1; id < QX_PDE_MAX_ID; id++) {
        int disabled = 0;
        if (mode == 1)
            disabled = id != QX_PDE_ID_HTTP;
        else if (mode == 2)
            disabled = ((seed >> (id % 32)) ^ (id / 32)) & 1;
        pde_info[id].disabled.store(disabled, std::memory_order_relaxed);
    }
}

}  // namespace pdediff
