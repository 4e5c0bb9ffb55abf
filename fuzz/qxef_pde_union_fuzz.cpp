// Payload sequences through the lock-step runner. The first byte chooses the transport, the set
// (shipped or toy) and the rows; then each operation byte is a payload (a length byte and that
// many bytes, on an exact-size copy), a flag flip or a reset. After every call: the error state
// is absorbing, no error follows a completion, the result follows the class and the id, the
// texts are terminated inside their buffers, the call got no further than its payload and the
// per-signature members stay at the start state.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "exact_copy.h"
#include "pde_lockstep.h"
#include "pde_union_call.h"

extern const pde_sig_set pde_set_toy;

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

namespace {

void check_record(const struct pde &s)
{
#define QX_FUZZ_MEMBER(name) pde_fuzz_check(s.machine_state_##name##_cs == 1);
    QX_PDE_SIGNATURE_MACHINES(QX_FUZZ_MEMBER)
#undef QX_FUZZ_MEMBER
    for (const qx_growable_string *g : {&s.http_cmd, &s.http_host, &s.http_path, &s.rtsp_url, &s.dns_name})
        if (g->chars != nullptr)
            pde_fuzz_check(g->index < g->size && g->chars[g->index] == '\0');
    pde_fuzz_check(s.dns_name_start == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t protocol = (mode & 1) ? 17 : 6;
    const pde_sig_set *set = (mode & 2) ? &pde_set_toy : &pde_set_shipped;
    const int rows = (mode >> 2) & 3;  // all, none, the tracker's, all but every third
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(rows == 1 || (rows == 2 && id != QX_PDE_ID_HTTP) || (rows == 3 && id % 3 == 0));
    struct pde state;
    pde_reset_fresh(&state);
    int *cls = protocol == 17 ? &state.machine_state_udp_cs : &state.machine_state_tcp_cs;
    size_t i = 1;
    while (i < size) {
        const uint8_t op = data[i++];
        if (op % 8 == 6 && i < size) {
            const int row = data[i++] % QX_PDE_MAX_ID;
            pde_info[row].disabled.store(pde_info[row].disabled.load() ^ 1);
            continue;
        }
        if (op % 8 == 7) {
            pde_reset(&state);
            continue;
        }
        size_t len = i < size ? data[i++] : 0;
        if (len > size - i)
            len = size - i;
        const int before = *cls;
        const bool completed = state.match_count != 0;
        pde_lockstep_hook hook{};
        int r;
        {
            fuzz_exact_copy copy(data + i, len);
            if (!copy.ok())
                break;
            r = pde_lockstep_execute_hooked(set, &state, protocol, copy.text(), static_cast<int>(len), &hook);
        }
        i += len;
        pde_fuzz_check(hook.examined >= 0 && static_cast<size_t>(hook.examined) <= len);
        if (before == 0)
            pde_fuzz_check(*cls == 0 && hook.examined == 0);
        if (completed || state.match_count != 0)
            pde_fuzz_check(*cls != 0);
        const int expected = state.pde_id == QX_PDE_RESET ? QX_PDE_RESET
                             : *cls == 0                   ? QX_PDE_UNKNOWN
                             : (*cls == 3 || state.pde_id > 0) ? QX_PDE_MATCH
                                                               : QX_PDE_CONTINUE;
        pde_fuzz_check(r == expected);
        pde_fuzz_check(*cls >= 0 && *cls <= 3 && (len == 0 || *cls != 1 || before == 1));
        check_record(state);
    }
    pde_reset(&state);
    pde_fuzz_rows_on();
    return 0;
}
