// The union machines' drivers over the shipped signatures, run by the lock-step runner. Alone in
// this file so that a program can link a scripted engine of its own instead.
#include "pde.h"
#include "pde_lockstep.h"

int pde_tcp_execute(struct pde *state, uint8_t ip_protocol, uint16_t, uint16_t, const char *payload, int len)
{
    if (ip_protocol != 6)
        return QX_PDE_CONTINUE;
    return pde_lockstep_execute(&pde_set_shipped, state, ip_protocol, payload, len);
}

int pde_udp_execute(struct pde *state, uint8_t ip_protocol, uint16_t, uint16_t, const char *payload, int len)
{
    if (ip_protocol != 17)
        return QX_PDE_CONTINUE;
    return pde_lockstep_execute(&pde_set_shipped, state, ip_protocol, payload, len);
}
