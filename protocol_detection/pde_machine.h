// A machine that knows no signature yet: rejects at its first payload byte.
#pragma once

#include "pde.h"

inline int pde_machine_without_signatures(struct pde *state, int *machine_state, uint8_t transport,
                                          uint8_t ip_protocol, int len)
{
    if (ip_protocol != transport)
        return QX_PDE_CONTINUE;
    if (len > 0)
        *machine_state = 0;
    return pde_result(state, *machine_state, 0);
}
