// The peer-to-peer signatures (Gnutella, Napster, eDonkey, Soulseek, Ares, BitTorrent, Direct
// Connect, OSCAR) through the shipped TCP union with only the picked row enabled, beside that
// signature alone. The first byte picks the signature; then each call is a length byte and that
// many bytes; an operation byte 0xff flips the row's flag before the next call, 0xfe followed by
// an index flips it when the next call reaches that byte. Up to the union's first completion:
// when the union reports the row, the signature alone completes on the same byte; when the
// signature alone completes, the union has completed on that byte or before, with the row's id or
// an ungated one. Throughout, each answer follows its state and id, and neither answers unknown
// after a completion.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "pde_lockstep.h"
#include "pde_fuzz_calls.h"
#include "pde_union_call.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

namespace {

const pde_fuzz_signature kSignatures[] = {
    {QX_PDE_ID_GNUTELLA, "gnutella_tcp"}, {QX_PDE_ID_NAPSTER, "napster_tcp"},
    {QX_PDE_ID_EDONKEY, "edonkey_tcp"},   {QX_PDE_ID_SOULSEEK, "soulseek_tcp"},
    {QX_PDE_ID_ARES, "ares_tcp"},         {QX_PDE_ID_BITTORRENT, "bittorrent_tcp"},
    {QX_PDE_ID_DIRECTCONNECT, "directconnect_tcp"}, {QX_PDE_ID_OSCAR, "oscar_tcp"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const pde_fuzz_signature &sig = kSignatures[data[0] % 8];
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(id != sig.id);
    const pde_sig_def *def = pde_lockstep_find(&pde_set_shipped, sig.name);
    pde_fuzz_check(def != nullptr && def->standalone != nullptr);
    struct pde u, a;
    pde_reset_fresh(&u);
    pde_reset_fresh(&a);
    int *member = reinterpret_cast<int *>(reinterpret_cast<char *>(&a) + def->member_offset);
    bool compared = true;
    auto set_flag = [&](bool disabled) { pde_info[sig.id].disabled.store(disabled); };
    pde_fuzz_run_calls(data, size, 1, set_flag, [&](const char *payload, int len, bool disabled, int at) {
        pde_fuzz_flip flip{sig.id, at};
        pde_lockstep_hook hook{pde_fuzz_flip_at, &flip, 0, nullptr};
        const bool completed = pde_fuzz_union_call(&u, payload, len, &hook);
        pde_fuzz_check(hook.examined <= len);
        // The signature alone sees the flags as the union did.
        pde_info[sig.id].disabled.store(disabled);
        const uint8_t before = a.match_count;
        pde_lockstep_hook own{pde_fuzz_flip_at, &flip, 0, nullptr};
        const int ra = pde_lockstep_standalone_hooked(def, &a, member, 6, payload, len, &own);
        const bool alone_completed = a.match_count != before;
        pde_fuzz_check(own.examined <= len);
        pde_fuzz_check(ra == pde_fuzz_alone_result(def, a, *member));
        if (a.match_count != 0)
            pde_fuzz_check(ra != QX_PDE_UNKNOWN);
        if (compared) {
            if (completed && u.pde_id == sig.id)
                pde_fuzz_check(alone_completed && own.examined == hook.examined);
            if (alone_completed)
                pde_fuzz_check(completed && hook.examined <= own.examined &&
                               (u.pde_id == sig.id || pde_fuzz_ungated(u.pde_id)));
        }
        if (completed)
            compared = false;
        return hook.examined;
    });
    pde_reset(&u);
    pde_reset(&a);
    pde_fuzz_rows_on();
    return 0;
}
