// The union machines until their signatures exist: with no signature to follow, every payload
// byte takes a machine of its own transport to the error state, so a detection-mode tracker marks
// each flow with payload ignored. Alone in this file so that a test program can link its own.
#include "pde.h"

#include "pde_machine.h"

int pde_tcp_execute(struct pde *state, uint8_t ip_protocol, uint16_t, uint16_t, const char *, int len)
{
    return pde_machine_without_signatures(state, &state->machine_state_tcp_cs, 6, ip_protocol, len);
}

int pde_udp_execute(struct pde *state, uint8_t ip_protocol, uint16_t, uint16_t, const char *, int len)
{
    return pde_machine_without_signatures(state, &state->machine_state_udp_cs, 17, ip_protocol, len);
}

const char *pde_signatures_missing(void)
{
    return "the protocol detection engine has no signatures yet: with pde_enabled every flow with payload is "
           "allowed unanalysed and nothing is logged";
}
