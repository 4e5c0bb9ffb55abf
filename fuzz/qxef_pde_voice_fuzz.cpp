// The voice, remote-access, proxy and binary chat signatures (H.323, RDP, SOCKS, SSH, Ventrilo,
// pcAnywhere, Roger Wilco, MySpace, Jabber, QQ over TCP) through the shipped TCP union with only
// one of their rows enabled, beside that signature alone and beside the union with every row.
// The first byte picks the row. Then each call is a length byte and that many bytes; an operation
// byte 0xff flips the row's flag before the next call, 0xfe followed by an index flips it when
// the next call reaches that byte. Up to the one-row union's first completion: when it reports
// the picked row, the signature alone completes on the same byte; when the signature alone
// completes, the union completed on that byte or before, with the picked row or with one of the
// ungated signatures. Every call of the three answers by the result rule, and a match without an
// id is only ever the SOCKS 5 header standing alone. The union with every row is reset after each
// completion, as the flow tracker resets a flow it reported.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "pde_lockstep.h"
#include "pde_fuzz_calls.h"
#include "pde_union_call.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

namespace {

const pde_fuzz_signature kSignatures[] = {
    {QX_PDE_ID_H323, "h323_tcp"},       {QX_PDE_ID_RDP, "rdp_tcp"},
    {QX_PDE_ID_SOCKS, "socks_tcp"},     {QX_PDE_ID_SSH, "ssh_tcp"},
    {QX_PDE_ID_VENTRILO, "ventrilo_tcp"}, {QX_PDE_ID_PCANYWHERE, "pcanywhere_tcp"},
    {QX_PDE_ID_ROGERWILCO, "rogerwilco_tcp"}, {QX_PDE_ID_MYSPACE, "myspace_tcp"},
    {QX_PDE_ID_JABBER, "jabber_tcp"},   {QX_PDE_ID_QQ, "qq_tcp"},
};
const int kCount = static_cast<int>(sizeof(kSignatures) / sizeof(kSignatures[0]));

// Every row off but `row` (or every row on), with `row` as the flow's flag has it.
void set_rows(bool all, int row, bool disabled)
{
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(!all);
    pde_info[row].disabled.store(disabled);
}

// The SOCKS 5 header, 05, a command 01 to 03 read with the row on, any byte and an address type,
// as the whole stream since the start: the only match that writes no id.
bool socks5_header(const std::string &seen, bool socks_on_at_command)
{
    if (seen.size() != 4 || !socks_on_at_command)
        return false;
    const uint8_t c = static_cast<uint8_t>(seen[1]), t = static_cast<uint8_t>(seen[3]);
    return seen[0] == 0x05 && c >= 1 && c <= 3 && (t == 1 || t == 3 || t == 4);
}

// What one record has examined since its start (the first five bytes are enough), and whether
// the SOCKS row read 0 at the second of them.
struct Seen {
    std::string bytes;
    bool socks_on = false;
};

// Takes a call's examined bytes into `seen`; `socks_flag(k)` is the SOCKS row's flag at the
// call's byte k. A match without an id must be the header.
template <typename F>
void follow(Seen *seen, const char *payload, int examined, int r, int id, F socks_flag)
{
    for (int k = 0; k < examined && seen->bytes.size() < 5; k++) {
        if (seen->bytes.size() == 1)
            seen->socks_on = !socks_flag(k);
        seen->bytes.push_back(payload[k]);
    }
    if (r == QX_PDE_MATCH && id <= 0)
        pde_fuzz_check(socks5_header(seen->bytes, seen->socks_on));
}

// The answer the result rule gives a union record.
int union_rule(const struct pde &u)
{
    return u.pde_id == QX_PDE_RESET ? QX_PDE_RESET
           : u.machine_state_tcp_cs == 0 ? QX_PDE_UNKNOWN
           : (u.machine_state_tcp_cs == 3 || u.pde_id > 0) ? QX_PDE_MATCH
                                                            : QX_PDE_CONTINUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const pde_fuzz_signature &sig = kSignatures[data[0] % kCount];
    const pde_sig_def *def = pde_lockstep_find(&pde_set_shipped, sig.name);
    pde_fuzz_check(def != nullptr && def->standalone != nullptr);
    struct pde one, all, alone;
    pde_reset_fresh(&one);
    pde_reset_fresh(&all);
    pde_reset_fresh(&alone);
    int *member = reinterpret_cast<int *>(reinterpret_cast<char *>(&alone) + def->member_offset);
    bool compared = true;
    Seen seen_one, seen_all, seen_alone;
    // Each union and the signature alone set the rows themselves before their call.
    auto keep_flag = [](bool) {};
    pde_fuzz_run_calls(data, size, 1, keep_flag, [&](const char *payload, int n, bool disabled, int at) {
        pde_fuzz_flip flip{sig.id, at};
        // The picked row's flag at byte k of this call, and the SOCKS row's in each union.
        auto picked_flag = [&](int k) { return disabled != (at >= 0 && k >= at); };
        auto socks_one = [&](int k) { return sig.id == QX_PDE_ID_SOCKS ? picked_flag(k) : true; };
        auto socks_all = [&](int k) { return sig.id == QX_PDE_ID_SOCKS ? picked_flag(k) : false; };

        set_rows(false, sig.id, disabled);
        pde_lockstep_hook hook{pde_fuzz_flip_at, &flip, 0, nullptr};
        const bool completed = pde_fuzz_union_call(&one, payload, n, &hook);
        follow(&seen_one, payload, hook.examined, union_rule(one), one.pde_id, socks_one);

        set_rows(false, sig.id, disabled);
        pde_lockstep_hook own{pde_fuzz_flip_at, &flip, 0, nullptr};
        const uint8_t alone_before = alone.match_count;
        const int r_alone = pde_lockstep_standalone_hooked(def, &alone, member, 6, payload, n, &own);
        const bool alone_completed = alone.match_count != alone_before;
        pde_fuzz_check(r_alone == pde_fuzz_alone_result(def, alone, *member));
        if (alone.match_count != 0)
            pde_fuzz_check(r_alone != QX_PDE_UNKNOWN);
        follow(&seen_alone, payload, own.examined, r_alone, alone.pde_id, socks_one);

        set_rows(true, sig.id, disabled);
        pde_lockstep_hook every{pde_fuzz_flip_at, &flip, 0, nullptr};
        const bool all_completed = pde_fuzz_union_call(&all, payload, n, &every);
        follow(&seen_all, payload, every.examined, union_rule(all), all.pde_id, socks_all);
        if (all_completed) {
            // As the flow tracker does after a detection: the union with every row starts again.
            pde_reset(&all);
            seen_all = Seen();
        }

        if (compared) {
            if (completed) {
                // The first completion is the picked row's or an ungated signature's.
                pde_fuzz_check(one.pde_id == sig.id || pde_fuzz_ungated(one.pde_id));
                if (one.pde_id == sig.id)
                    pde_fuzz_check(alone_completed && own.examined == hook.examined);
            }
            if (alone_completed)
                pde_fuzz_check(completed && hook.examined <= own.examined);
            // Still alone on the same bytes: the union read as far and is alive too.
            if (!completed && !alone_completed && *member != 0)
                pde_fuzz_check(own.examined == hook.examined && one.machine_state_tcp_cs != 0);
        }
        if (completed)
            compared = false;
        return hook.examined;
    });
    pde_reset(&one);
    pde_reset(&all);
    pde_reset(&alone);
    pde_fuzz_rows_on();
    return 0;
}
