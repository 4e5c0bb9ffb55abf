// The lock-step runner: every signature of a set runs its own compiled machine over the payload
// side by side with the others, with the union's rules for shared bytes, skips and completions.
// The oracle of the product machine, in a library of the tests; its positions live in a block of
// its own beside each record (keyed by the record's address).
#pragma once

#include <stddef.h>

#include "pde.h"
#include "pde_sig_def.h"

// Runs `set`'s signatures of `ip_protocol` (6 or 17) over one payload, from and into the union
// class member of that transport; another protocol gives -1 and changes nothing.
int pde_lockstep_execute(const pde_sig_set *set, struct pde *state, uint8_t ip_protocol, const char *payload,
                         int len);
int pde_lockstep_execute_hooked(const pde_sig_set *set, struct pde *state, uint8_t ip_protocol,
                                const char *payload, int len, pde_lockstep_hook *hook);

// One signature alone, with its state in `machine_state` (the signature's own member).
int pde_lockstep_standalone(const pde_sig_def *sig, struct pde *state, int *machine_state, uint8_t ip_protocol,
                            const char *payload, int len);
int pde_lockstep_standalone_hooked(const pde_sig_def *sig, struct pde *state, int *machine_state,
                                   uint8_t ip_protocol, const char *payload, int len, pde_lockstep_hook *hook);

// The runner's block beside `state` and its size, for the tests that scribble over it.
void *pde_lockstep_block(const struct pde *state, size_t *size);

// The signature named <short>_<tcp|udp> in `set`, or null.
const pde_sig_def *pde_lockstep_find(const pde_sig_set *set, const char *name);
// Puts signatures of one transport in the order their actions run on a shared byte.
void pde_lockstep_order(const pde_sig_def **sigs, int count);


// The sets the build compiles: the shipped signatures (protocol_detection/sig/).
extern const pde_sig_set pde_set_shipped;
