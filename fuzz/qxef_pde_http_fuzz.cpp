// Request streams through the shipped TCP union beside the HTTP and RTSP signatures alone. The
// first byte picks the rows (the tracker's, all, or only FastTrack, HTTP or RTSP); then each
// operation byte is a payload (that many bytes, on an exact-size copy) or a flag flip. The union
// and each stand-alone operation complete on the same byte and hold the same texts until another
// signature completes in the union first; texts stay within their caps and terminated; the
// result follows the class and the id; no call answers unknown after a completion.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pde_fuzz_calls.h"
#include "pde_lockstep.h"
#include "pde_union_call.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

namespace {

std::string text(const qx_growable_string &g)
{
    if (g.chars == nullptr)
        return "-";
    pde_fuzz_check(g.index < g.size && g.chars[g.index] == '\0');
    return std::string(g.chars, g.index);
}

// The most an append leaves in each field: the buffer grown past the maximum by one step, less
// the NUL and two spare bytes.
void check_caps(const struct pde &s)
{
    const qx_growable_string *g[] = {&s.http_cmd, &s.http_host, &s.http_path, &s.rtsp_url};
    for (int f = 0; f < 4; f++) {
        text(*g[f]);
        pde_fuzz_check(g[f]->index <= pde_text_max[f] + pde_text_step[f] - 3);
    }
}

struct Alone {
    const pde_sig_def *sig;
    struct pde state;
    int *member;
    bool compared = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const int only[] = {0, 0, QX_PDE_ID_FASTTRACK, QX_PDE_ID_HTTP, QX_PDE_ID_RTSP};
    const int mode = data[0] % 5;
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(mode == 1 ? 0 : mode == 0 ? id != QX_PDE_ID_HTTP : id != only[mode]);
    struct pde u;
    pde_reset_fresh(&u);
    Alone alone[2] = {{pde_lockstep_find(&pde_set_shipped, "http_tcp"), {}, nullptr},
                      {pde_lockstep_find(&pde_set_shipped, "rtsp_tcp"), {}, nullptr}};
    for (Alone &a : alone) {
        pde_fuzz_check(a.sig != nullptr && a.sig->standalone != nullptr);
        pde_reset_fresh(&a.state);
        a.member = reinterpret_cast<int *>(reinterpret_cast<char *>(&a.state) + a.sig->member_offset);
    }
    // A flip names its row in the byte after it.
    auto flip = [](const uint8_t *bytes, size_t n, size_t *i) {
        if (*i < n) {
            const int row = bytes[(*i)++] % QX_PDE_MAX_ID;
            pde_info[row].disabled.store(pde_info[row].disabled.load() ^ 1);
        }
    };
    pde_fuzz_run_payloads(data, size, 1, flip, [&](const char *payload, int len) {
        pde_lockstep_hook hook{};
        const bool completed = pde_fuzz_union_call(&u, payload, len, &hook);
        check_caps(u);
        for (Alone &a : alone) {
            const uint8_t before = a.state.match_count;
            pde_lockstep_hook own{};
            pde_lockstep_standalone_hooked(a.sig, &a.state, a.member, 6, payload, len, &own);
            check_caps(a.state);
            // Another signature's completion ends the union's call early, or its lower id keeps
            // this one's action on that byte from running: from there the two may part.
            if (completed && u.pde_id != a.sig->id)
                a.compared = false;
            if (!a.compared)
                continue;
            const bool alone_completed = a.state.match_count != before;
            pde_fuzz_check(alone_completed == completed);
            if (completed)
                pde_fuzz_check(own.examined == hook.examined && a.state.pde_id == a.sig->id);
            if (a.sig->id == QX_PDE_ID_HTTP)
                pde_fuzz_check(text(u.http_cmd) == text(a.state.http_cmd) && text(u.http_host) == text(a.state.http_host) &&
                      text(u.http_path) == text(a.state.http_path) && u.pde_http_sub_id == a.state.pde_http_sub_id);
            else
                pde_fuzz_check(text(u.rtsp_url) == text(a.state.rtsp_url));
        }
    });
    pde_reset(&u);
    for (Alone &a : alone)
        pde_reset(&a.state);
    pde_fuzz_rows_on();
    return 0;
}
