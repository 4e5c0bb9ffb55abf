// One call of the shipped TCP union on a fuzz payload, checked against the result rule every call
// keeps: the answer follows the union's class and the id, and no call answers unknown once a
// completion was counted.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "pde_lockstep.h"

// Ends the run when a rule of the engine is broken, so that libFuzzer keeps the input.
inline void pde_fuzz_check(bool ok)
{
    if (!ok)
        abort();
}

// Every row's flag back to 0 after a run, as the next input expects to find them.
inline void pde_fuzz_rows_on()
{
    for (int id = 0; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(0);
}

// A signature under fuzzing: its protocol row and its name in the shipped set.
struct pde_fuzz_signature {
    int id;
    const char *name;
};

// Gives whether the call counted a completion; aborts when the answer breaks the rule.
inline bool pde_fuzz_union_call(struct pde *u, const char *payload, int len, pde_lockstep_hook *hook)
{
    const uint8_t before = u->match_count;
    const int r = pde_lockstep_execute_hooked(&pde_set_shipped, u, 6, payload, len, hook);
    const int expected = u->pde_id == QX_PDE_RESET ? QX_PDE_RESET
                         : u->machine_state_tcp_cs == 0 ? QX_PDE_UNKNOWN
                         : (u->machine_state_tcp_cs == 3 || u->pde_id > 0) ? QX_PDE_MATCH
                                                                             : QX_PDE_CONTINUE;
    if (r != expected || (u->match_count != 0 && r == QX_PDE_UNKNOWN))
        abort();
    return u->match_count != before;
}
