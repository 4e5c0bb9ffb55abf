// The per-signature operation that a reset remembers after an HTTP detection. Until the HTTP
// signature exists it rejects at the first payload byte, as the union machines do.
#include "pde.h"

#include "pde_machine.h"

int pde_http_tcp_execute(struct pde *state, uint8_t ip_protocol, uint16_t, uint16_t, const char *, int len)
{
    return pde_machine_without_signatures(state, &state->machine_state_http_tcp_cs, 6, ip_protocol, len);
}
