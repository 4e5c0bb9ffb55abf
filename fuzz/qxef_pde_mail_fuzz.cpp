// Mail, news and messaging streams through the shipped TCP union beside one signature alone. The
// first byte picks the signature (SMTP, IMAP, NNTP, Yahoo, MSN Messenger, MSN file transfer or
// MUTE); the union runs with the tracker's rows plus that one. Then each operation byte is a
// payload (that many bytes, on an exact-size copy) or a flip of the signature's flag. Up to the
// union's first completion: when the union reports the signature, the stand-alone machine
// completes on the same byte; when the stand-alone machine completes, the union has completed on
// that byte or before. Throughout, the result follows the class and the id and no call answers
// unknown after a completion.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "pde_fuzz_calls.h"
#include "pde_lockstep.h"
#include "pde_union_call.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

namespace {

const pde_fuzz_signature kSignatures[] = {
    {QX_PDE_ID_SMTP, "smtp_tcp"},
    {QX_PDE_ID_IMAP, "imap_tcp"},
    {QX_PDE_ID_NNTP, "nntp_tcp"},
    {QX_PDE_ID_YAHOO, "yahoo_tcp"},
    {QX_PDE_ID_MSNMESSENGER, "msnmessenger_tcp"},
    {QX_PDE_ID_MSNFILETRANSFER, "msnfiletransfer_tcp"},
    {QX_PDE_ID_MUTE, "mute_tcp"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const pde_fuzz_signature &sig = kSignatures[data[0] % 7];
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(id != QX_PDE_ID_HTTP && id != sig.id);
    const pde_sig_def *alone = pde_lockstep_find(&pde_set_shipped, sig.name);
    pde_fuzz_check(alone != nullptr && alone->standalone != nullptr);
    struct pde u, a;
    pde_reset_fresh(&u);
    pde_reset_fresh(&a);
    int *member = reinterpret_cast<int *>(reinterpret_cast<char *>(&a) + alone->member_offset);
    bool compared = true;
    auto flip = [&](const uint8_t *, size_t, size_t *) {
        pde_info[sig.id].disabled.store(pde_info[sig.id].disabled.load() ^ 1);
    };
    pde_fuzz_run_payloads(data, size, 1, flip, [&](const char *payload, int len) {
        pde_lockstep_hook hook{};
        const bool completed = pde_fuzz_union_call(&u, payload, len, &hook);
        const uint8_t alone_before = a.match_count;
        pde_lockstep_hook own{};
        pde_lockstep_standalone_hooked(alone, &a, member, 6, payload, len, &own);
        const bool alone_completed = a.match_count != alone_before;
        if (compared) {
            if (completed && u.pde_id == sig.id)
                pde_fuzz_check(alone_completed && own.examined == hook.examined && a.pde_id == sig.id);
            if (alone_completed)
                pde_fuzz_check(completed && hook.examined <= own.examined);
        }
        if (completed)
            compared = false;
    });
    pde_reset(&u);
    pde_reset(&a);
    pde_fuzz_rows_on();
    return 0;
}
