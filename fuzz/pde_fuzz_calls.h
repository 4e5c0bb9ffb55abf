// The input of the engine targets that flip a row's flag between calls or at a byte of one: a
// sequence of calls, each a length byte and that many bytes (cut at the input's end), among them
// the operation 0xff (flip before the next call) and 0xfe followed by an index (flip when the
// next call reaches that byte).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "exact_copy.h"
#include "pde_lockstep.h"

struct pde_fuzz_step {
    enum Kind { FLIP, FLIP_AT, CALL } kind;
    int at;         // FLIP_AT: the byte of the next call
    size_t begin;   // CALL: where its bytes begin in the input
    size_t length;  // CALL: how many
};

// Reads the element at *i and moves past it; false at the input's end.
inline bool pde_fuzz_next(const uint8_t *data, size_t size, size_t *i, pde_fuzz_step *out)
{
    if (*i >= size)
        return false;
    const uint8_t op = data[(*i)++];
    if (op == 0xff) {
        *out = {pde_fuzz_step::FLIP, -1, 0, 0};
        return true;
    }
    if (op == 0xfe) {
        *out = {pde_fuzz_step::FLIP_AT, *i < size ? data[(*i)++] : -1, 0, 0};
        return true;
    }
    const size_t len = op < size - *i ? op : size - *i;
    *out = {pde_fuzz_step::CALL, -1, *i, len};
    *i += len;
    return true;
}

// Runs the calls of `data` from `i`: a flip turns the flag over and hands it to `set_flag`; a flip
// at a byte is kept for the next call. Each call gets an exact-size copy: `call(payload, len,
// disabled, at)` (the flag before the call, the byte it flips at or -1) gives the bytes the union
// examined, and the flag as that flip left it goes to `set_flag` for the next call. Stops at the
// input's end or a failed copy.
template <typename SetFlag, typename Call>
void pde_fuzz_run_calls(const uint8_t *data, size_t size, size_t i, SetFlag set_flag, Call call)
{
    bool disabled = false;
    int at = -1;
    pde_fuzz_step step;
    while (pde_fuzz_next(data, size, &i, &step)) {
        if (step.kind == pde_fuzz_step::FLIP) {
            disabled = !disabled;
            set_flag(disabled);
            continue;
        }
        if (step.kind == pde_fuzz_step::FLIP_AT) {
            at = step.at;
            continue;
        }
        fuzz_exact_copy copy(data + step.begin, step.length);
        if (!copy.ok())
            break;
        const int examined = call(static_cast<const char *>(copy.text()), static_cast<int>(step.length), disabled, at);
        if (at >= 0 && at < examined)
            disabled = !disabled;
        set_flag(disabled);
        at = -1;
    }
}

// The plainer input of the mail and request targets: each operation byte is a payload of that
// many bytes (cut at the input's end) on an exact-size copy, handed to `call(payload, len)`, or
// 0xff, after which `flip(data, size, &i)` reads what it needs and flips. Stops at the input's end
// or a failed copy.
template <typename Flip, typename Call>
void pde_fuzz_run_payloads(const uint8_t *data, size_t size, size_t i, Flip flip, Call call)
{
    while (i < size) {
        const uint8_t op = data[i++];
        if (op == 0xff) {
            flip(data, size, &i);
            continue;
        }
        const size_t len = op < size - i ? op : size - i;
        fuzz_exact_copy copy(data + i, len);
        if (!copy.ok())
            break;
        call(static_cast<const char *>(copy.text()), static_cast<int>(len));
        i += len;
    }
}

// A flip of one row's flag when a call reaches byte `at`: the hook's context.
struct pde_fuzz_flip {
    int row;
    int at;
};

inline void pde_fuzz_flip_at(void *context, int index)
{
    const pde_fuzz_flip *f = static_cast<const pde_fuzz_flip *>(context);
    if (index == f->at)
        pde_info[f->row].disabled.store(pde_info[f->row].disabled.load() ^ 1);
}

// The TCP signatures that no row turns off: they may complete first in a one-row union.
inline bool pde_fuzz_ungated(int id)
{
    return id == QX_PDE_ID_OPENFT || id == QX_PDE_ID_TANGO || id == QX_PDE_ID_VIBER || id == QX_PDE_ID_WECHAT ||
           id == QX_PDE_ID_WHATSAPP;
}

// The result rule of a stand-alone machine over its own member.
inline int pde_fuzz_alone_result(const pde_sig_def *def, const struct pde &s, int member)
{
    if (s.pde_id == QX_PDE_RESET)
        return QX_PDE_RESET;
    if (member == 0)
        return QX_PDE_UNKNOWN;
    if ((def->flags[member] & PDE_SIG_FINAL) || s.pde_id > 0)
        return QX_PDE_MATCH;
    return QX_PDE_CONTINUE;
}
