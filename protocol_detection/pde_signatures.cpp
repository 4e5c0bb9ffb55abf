// The per-signature operation that a reset remembers after a DNS detection. Until the DNS
// signature exists it rejects at the first payload byte, as the union machines do.
#include "pde.h"

#include "pde_machine.h"

int pde_dns_udp_execute(struct pde *state, uint8_t ip_protocol, uint16_t, uint16_t, const char *, int len)
{
    return pde_machine_without_signatures(state, &state->machine_state_dns_udp_cs, 17, ip_protocol, len);
}
