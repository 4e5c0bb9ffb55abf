// Datagram sequences through the UDP union of the shipped signatures. The first byte picks the
// rows (the tracker's, all, or a mask over QQ, QUIC, SIP and DNS); then each operation is a
// datagram (a 2-byte big-endian length and that many bytes, on an exact-size copy), a flag flip
// or a reset. After every call: the result follows the class and the id, the DNS text is
// terminated and within its limits, and the per-signature members stay at the start state.
// Where only DNS or only QUIC can live (no flip, rows {45} or {43}, and a first byte that opens
// no other signature) the union must give what that signature alone gives.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exact_copy.h"
#include "pde_lockstep.h"
#include "pde_union_call.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

namespace {

int expected_result(const struct pde &s, int cls)
{
    return s.pde_id == QX_PDE_RESET ? QX_PDE_RESET
           : cls == 0               ? QX_PDE_UNKNOWN
           : (cls == 3 || s.pde_id > 0) ? QX_PDE_MATCH
                                        : QX_PDE_CONTINUE;
}

void check_text(const qx_growable_string &g)
{
    if (g.chars == nullptr)
        return;
    pde_fuzz_check(g.index < g.size && g.chars[g.index] == '\0' && g.size <= 1280 && g.index <= 1277);
}

bool same_text(const qx_growable_string &a, const qx_growable_string &b)
{
    if (a.index != b.index)
        return false;
    return a.index == 0 || memcmp(a.chars, b.chars, a.index) == 0;
}

bool same_name(const char *a, const char *b)
{
    return (a == nullptr) == (b == nullptr) && (a == nullptr || strcmp(a, b) == 0);
}

const int kMaskRows[] = {QX_PDE_ID_QQ, QX_PDE_ID_QUIC, QX_PDE_ID_SIP, QX_PDE_ID_DNS};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    int mask = 0;  // of kMaskRows; -1: the tracker's rows, -2: all
    if (mode % 4 == 0)
        mask = -1;
    else if (mode % 4 == 1)
        mask = -2;
    else
        mask = (mode >> 2) & 15;
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(mask == -1 ? id != QX_PDE_ID_HTTP : mask == -2 ? 0 : 1);
    if (mask >= 0)
        for (int b = 0; b < 4; b++)
            if ((mask & (1 << b)) != 0)
                pde_info[kMaskRows[b]].disabled.store(0);
    // The signature alone to compare with: DNS under rows {45}, QUIC under rows {43}.
    const pde_sig_def *alone = mask == 8   ? pde_lockstep_find(&pde_set_shipped, "dns_udp")
                               : mask == 2 ? pde_lockstep_find(&pde_set_shipped, "quic_udp")
                                           : nullptr;
    struct pde state, other;
    pde_reset_fresh(&state);
    pde_reset_fresh(&other);
    int *member = alone == nullptr ? nullptr
                                   : reinterpret_cast<int *>(reinterpret_cast<char *>(&other) + alone->member_offset);
    bool at_start = true;
    size_t i = 1;
    while (i < size) {
        const uint8_t op = data[i++];
        if (op % 8 == 6 && i < size) {
            const int row = data[i++] % QX_PDE_MAX_ID;
            pde_info[row].disabled.store(pde_info[row].disabled.load() ^ 1);
            alone = nullptr;
            continue;
        }
        if (op % 8 == 7) {
            pde_reset(&state);
            pde_reset(&other);
            at_start = true;
            continue;
        }
        size_t len = 0;
        if (i + 1 < size) {
            len = static_cast<size_t>(data[i]) << 8 | data[i + 1];
            i += 2;
        } else {
            i = size;
        }
        if (len > size - i)
            len = size - i;
        if (alone != nullptr && at_start && len > 0) {
            const uint8_t b = data[i];
            const bool opens_other = alone->id == QX_PDE_ID_DNS ? (b == 0x75 || b == 0xd5 || b == 0x00)
                                                                : !(b == 0x08 || b == 0x09 || b == 0x0c || b == 0x0d);
            if (opens_other)
                alone = nullptr;
        }
        if (len > 0)
            at_start = false;
        pde_lockstep_hook hook{}, hook_alone{};
        int r, r_alone = 0;
        {
            fuzz_exact_copy copy(data + i, len);
            if (!copy.ok())
                break;
            r = pde_lockstep_execute_hooked(&pde_set_shipped, &state, 17, copy.text(), static_cast<int>(len), &hook);
            if (alone != nullptr)
                r_alone = pde_lockstep_standalone_hooked(alone, &other, member, 17, copy.text(),
                                                         static_cast<int>(len), &hook_alone);
        }
        i += len;
        pde_fuzz_check(hook.examined >= 0 && static_cast<size_t>(hook.examined) <= len);
        pde_fuzz_check(r == expected_result(state, state.machine_state_udp_cs));
        check_text(state.dns_name);
        pde_fuzz_check(state.dns_name_start == nullptr);
#define QX_FUZZ_MEMBER(name) pde_fuzz_check(state.machine_state_##name##_cs == 1);
        QX_PDE_SIGNATURE_MACHINES(QX_FUZZ_MEMBER)
#undef QX_FUZZ_MEMBER
        if (alone != nullptr) {
            pde_fuzz_check(r == r_alone && state.pde_id == other.pde_id && hook.examined == hook_alone.examined);
            pde_fuzz_check(state.match_count == other.match_count && same_text(state.dns_name, other.dns_name));
            pde_fuzz_check(same_name(state.quic_server_name, other.quic_server_name));
        }
    }
    pde_reset(&state);
    pde_reset(&other);
    pde_fuzz_rows_on();
    return 0;
}
