// pde_probe: runs payloads through the detection engine and prints what each call gives.
// pde_probe [--engine product|lockstep] [--set shipped|toy] tcp|udp|ipN [--rows all|none|tracker] [--enable L] [--disable L]
//           [--at N] [--sig SHORT] PAYLOAD... [--reset]
// A PAYLOAD is C-escaped text or -x HEX; arguments apply left to right, so a flag between two
// payloads acts on the next call. tcp and udp run the set's union (or with --sig one signature
// alone); ipN hands the payload to pde_execute with that protocol number. After --at N the flips
// up to the next payload happen when that call is about to examine its byte N (from 0). The engine
// is the product machine unless --engine lockstep asks for its oracle, the lock-step runner.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pde_engine.h"
#include "pde_lockstep.h"
#include "pde_text.h"

extern const pde_sig_set pde_set_toy;

namespace {

// Flips that wait for a byte of the next call.
struct Pending {
    int at = -1;
    std::vector<std::pair<int, int>> flips;  // row, disabled
};

void apply_at(void *context, int index)
{
    Pending *p = static_cast<Pending *>(context);
    if (index != p->at)
        return;
    for (auto [row, disabled] : p->flips)
        pde_info[row].disabled.store(disabled);
}

}  // namespace

static int usage()
{
    fprintf(stderr, "usage: pde_probe [--engine product|lockstep] [--set shipped|toy] tcp|udp|ipN [--rows all|none|tracker] [--enable L] "
                    "[--disable L] [--at N] [--sig SHORT] PAYLOAD... [--reset]\n");
    return 2;
}

int main(int argc, char **argv)
{
    const pde_sig_set *set = &pde_set_shipped;
    int i = 1;
    pdeengine::Engine engine = pdeengine::Engine::Product;
    if (i + 1 < argc && !strcmp(argv[i], "--engine")) {
        if (!strcmp(argv[i + 1], "lockstep"))
            engine = pdeengine::Engine::Lockstep;
        else if (strcmp(argv[i + 1], "product"))
            return usage();
        i += 2;
    }
    if (i + 1 < argc && !strcmp(argv[i], "--set")) {
        if (!strcmp(argv[i + 1], "toy"))
            set = &pde_set_toy;
        else if (strcmp(argv[i + 1], "shipped"))
            return usage();
        i += 2;
    }
    if (i >= argc)
        return usage();
    int protocol = -1;
    bool raw = false;
    if (!strcmp(argv[i], "tcp")) {
        protocol = 6;
    } else if (!strcmp(argv[i], "udp")) {
        protocol = 17;
    } else if (!strncmp(argv[i], "ip", 2) && argv[i][2] != '\0') {
        char *end = nullptr;
        const long n = strtol(argv[i] + 2, &end, 10);
        if (*end != '\0' || n < 0 || n > 255)
            return usage();
        protocol = static_cast<int>(n);
        raw = true;
    } else {
        return usage();
    }
    i++;
    pdetext::set_rows("all");
    const pde_sig_def *alone = nullptr;
    struct pde state;
    pde_reset_fresh(&state);
    Pending pending;
    for (; i < argc; i++) {
        const std::string arg = argv[i];
        std::vector<int> rows;
        if (arg == "--rows" && i + 1 < argc) {
            if (!pdetext::set_rows(argv[++i]))
                return usage();
        } else if ((arg == "--enable" || arg == "--disable") && i + 1 < argc) {
            if (!pdetext::rows(argv[++i], &rows)) {
                fprintf(stderr, "pde_probe: bad row list %s\n", argv[i]);
                return 2;
            }
            for (int r : rows) {
                if (pending.at >= 0)
                    pending.flips.emplace_back(r, arg == "--disable" ? 1 : 0);
                else
                    pde_info[r].disabled.store(arg == "--disable" ? 1 : 0);
            }
        } else if (arg == "--at" && i + 1 < argc) {
            char *end = nullptr;
            const long at = strtol(argv[++i], &end, 10);
            if (*end != '\0' || at < 0 || at > 65535)
                return usage();
            pending.at = static_cast<int>(at);
        } else if (arg == "--sig" && i + 1 < argc) {
            const std::string name = std::string(argv[++i]) + (protocol == 17 ? "_udp" : "_tcp");
            alone = pde_lockstep_find(set, name.c_str());
            if (alone == nullptr || alone->standalone == nullptr) {
                fprintf(stderr, "pde_probe: no stand-alone signature %s in the %s set\n", name.c_str(), set->name);
                return 2;
            }
        } else if (arg == "--reset") {
            pde_reset(&state);
        } else {
            std::string bytes;
            if (arg == "-x" && i + 1 < argc) {
                if (!pdetext::unhex(argv[++i], &bytes)) {
                    fprintf(stderr, "pde_probe: bad hex %s\n", argv[i]);
                    return 2;
                }
            } else if (!pdetext::unescape(arg, &bytes)) {
                fprintf(stderr, "pde_probe: bad escape in %s\n", arg.c_str());
                return 2;
            }
            // An exact-size copy, so that a read past the payload is caught.
            char *copy = static_cast<char *>(malloc(bytes.size() + 1));
            memcpy(copy, bytes.data(), bytes.size());
            const int len = static_cast<int>(bytes.size());
            pde_lockstep_hook hook{};
            hook.before_byte = apply_at;
            hook.context = &pending;
            int r, cls;
            if (raw) {
                r = pde_execute(&state, static_cast<uint8_t>(protocol), 0, 0, copy, len);
                cls = protocol == 17 ? state.machine_state_udp_cs : state.machine_state_tcp_cs;
            } else if (alone != nullptr) {
                int *member = reinterpret_cast<int *>(reinterpret_cast<char *>(&state) + alone->member_offset);
                const pdeengine::Run run = pdeengine::call_alone(engine, alone, &state, member, protocol, copy, len, &hook);
                r = run.r;
                cls = run.cls;
            } else {
                const pdeengine::Run run = pdeengine::call_union(engine, set, &state, protocol, copy, len, &hook);
                r = run.r;
                cls = run.cls;
            }
            free(copy);
            pending = Pending();
            printf("%s\n", pdetext::describe(state, r, cls, hook.examined).c_str());
        }
    }
    pde_reset(&state);
    return 0;
}
