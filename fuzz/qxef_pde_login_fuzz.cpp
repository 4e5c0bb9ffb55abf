// Login streams (POP3, FTP, IRC) through the shipped TCP union beside those signatures alone and
// beside the POP3 and IRC references. The first byte picks POP3, FTP, IRC or all three, on top
// of the tracker's rows. Then each call is a length byte and that many bytes; an operation byte
// 0xff flips the picked rows' flags before the next call, 0xfe followed by an index flips them
// when the next call reaches that byte. Up to the union's first completion: when the union
// reports one of the picked signatures, that one alone completes on the same byte; a stand-alone
// completion means the union completed on that byte or before. The references agree with the
// stand-alone POP3 and IRC on every call. Throughout, the result follows the class and the id,
// and no call answers unknown after a completion.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "pde_lockstep.h"
#include "pde_fuzz_calls.h"
#include "pde_union_call.h"
#include "pde_login_reference.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

namespace {

const pde_fuzz_signature kSignatures[] = {
    {QX_PDE_ID_POP3, "pop3_tcp"},
    {QX_PDE_ID_FTP, "ftp_tcp"},
    {QX_PDE_ID_IRC, "irc_tcp"},
};

// The tracker's rows: every row off but HTTP's, as in the other engine targets.
bool tracker_row(int id)
{
    return id == QX_PDE_ID_HTTP;
}

struct Flip {
    const bool *picked;
    int at;
};

void set_picked(const bool *picked, bool disabled)
{
    for (const pde_fuzz_signature &s : kSignatures)
        if (picked[s.id])
            pde_info[s.id].disabled.store(disabled);
}

void flip_at(void *context, int index)
{
    const Flip *f = static_cast<const Flip *>(context);
    if (index == f->at)
        for (const pde_fuzz_signature &s : kSignatures)
            if (f->picked[s.id])
                pde_info[s.id].disabled.store(pde_info[s.id].disabled.load() ^ 1);
}

struct Alone {
    const pde_sig_def *def = nullptr;
    struct pde state;
    int *member = nullptr;
    bool picked = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool picked[QX_PDE_MAX_ID] = {};
    const int choice = data[0] % 4;
    for (int k = 0; k < 3; k++)
        picked[kSignatures[k].id] = choice == 3 || choice == k;
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(!tracker_row(id) && !picked[id]);
    struct pde u;
    pde_reset_fresh(&u);
    Alone alone[3];
    for (int k = 0; k < 3; k++) {
        alone[k].def = pde_lockstep_find(&pde_set_shipped, kSignatures[k].name);
        pde_fuzz_check(alone[k].def != nullptr && alone[k].def->standalone != nullptr);
        pde_reset_fresh(&alone[k].state);
        alone[k].member = reinterpret_cast<int *>(reinterpret_cast<char *>(&alone[k].state) + alone[k].def->member_offset);
        alone[k].picked = picked[kSignatures[k].id];
    }
    pdelogin::Pop3Reference pop3_ref;
    pdelogin::IrcReference irc_ref;
    bool compared = true;
    auto set_flag = [&](bool disabled) { set_picked(picked, disabled); };
    pde_fuzz_run_calls(data, size, 1, set_flag, [&](const char *payload, int len, bool disabled, int at) {
        Flip flip{picked, at};
        pde_lockstep_hook hook{flip_at, &flip, 0, nullptr};
        const bool completed = pde_fuzz_union_call(&u, payload, len, &hook);
        const std::string bytes(payload, static_cast<size_t>(len));
        for (int k = 0; k < 3; k++) {
            if (!alone[k].picked)
                continue;
            set_picked(picked, disabled);
            const uint8_t before = alone[k].state.match_count;
            pde_lockstep_hook own{flip_at, &flip, 0, nullptr};
            const int ra =
                pde_lockstep_standalone_hooked(alone[k].def, &alone[k].state, alone[k].member, 6, payload, len, &own);
            const bool alone_completed = alone[k].state.match_count != before;
            if (alone[k].state.match_count != 0)
                pde_fuzz_check(ra != QX_PDE_UNKNOWN);
            if (compared) {
                if (completed && u.pde_id == kSignatures[k].id)
                    pde_fuzz_check(alone_completed && own.examined == hook.examined);
                if (alone_completed)
                    pde_fuzz_check(completed && hook.examined <= own.examined);
            }
            pdelogin::Reference *ref = kSignatures[k].id == QX_PDE_ID_POP3 ? static_cast<pdelogin::Reference *>(&pop3_ref)
                                       : kSignatures[k].id == QX_PDE_ID_IRC ? &irc_ref
                                                                             : nullptr;
            if (ref != nullptr) {
                const int cls = *alone[k].member == 0 ? pdelogin::PDELOGIN_ERR
                                : *alone[k].member == 1 ? pdelogin::PDELOGIN_START
                                : (alone[k].def->flags[*alone[k].member] & PDE_SIG_FINAL) ? pdelogin::PDELOGIN_FINAL
                                                                                           : pdelogin::PDELOGIN_MID;
                const pdelogin::Answer want = ref->call(bytes, disabled, at);
                pde_fuzz_check(want == pdelogin::Answer{ra, own.examined, cls});
            }
        }
        if (completed)
            compared = false;
        return hook.examined;
    });
    pde_reset(&u);
    for (Alone &a : alone)
        pde_reset(&a.state);
    pde_fuzz_rows_on();
    return 0;
}
