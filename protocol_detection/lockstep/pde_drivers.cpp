// The union machines' drivers over the shipped signatures, each transport's union run as its
// compiled product machine. Alone in this file so that a program can link a scripted engine of
// its own instead.
#include "pde.h"
#include "pde_lockstep.h"
#include "pde_product.h"

int pde_tcp_execute(struct pde *state, uint8_t ip_protocol, uint16_t, uint16_t, const char *payload, int len)
{
    if (ip_protocol != 6)
        return QX_PDE_CONTINUE;
    return pde_product_execute(pde_products_shipped.tcp, state, &state->machine_state_tcp_cs, payload, len);
}

int pde_udp_execute(struct pde *state, uint8_t ip_protocol, uint16_t, uint16_t, const char *payload, int len)
{
    if (ip_protocol != 17)
        return QX_PDE_CONTINUE;
    return pde_product_execute(pde_products_shipped.udp, state, &state->machine_state_udp_cs, payload, len);
}
