// The detection engine's result rule, as every engine fuzz target checks it after a TCP union
// call: the result follows the class member and the id, and a flow that has completed never
// answers unknown. A broken rule aborts, which the fuzzer reports.
#pragma once

#include <stdlib.h>

#include "pde.h"

inline void pde_fuzz_check(bool ok)
{
    if (!ok)
        abort();
}

inline void pde_fuzz_check_tcp_result(const struct pde &u, int r)
{
    const int expected = u.pde_id == QX_PDE_RESET ? QX_PDE_RESET
                         : u.machine_state_tcp_cs == 0 ? QX_PDE_UNKNOWN
                         : (u.machine_state_tcp_cs == 3 || u.pde_id > 0) ? QX_PDE_MATCH
                                                                           : QX_PDE_CONTINUE;
    pde_fuzz_check(r == expected);
    if (u.match_count != 0)
        pde_fuzz_check(r != QX_PDE_UNKNOWN);
}
