// The lock-step runner: every signature of a set runs its own compiled machine over the payload
// side by side with the others, with the union's rules for shared bytes, skips and completions.
#pragma once

#include "pde.h"
#include "pde_sig_def.h"

// A view of the run for tests and the probe: flips flags at a chosen examined byte and reports
// how far the call got.
struct pde_lockstep_hook {
    // Called before the byte at `index` is examined.
    void (*before_byte)(void *context, int index);
    void *context;
    int examined;  // out: bytes of the payload the call got past (skipped ones included)
    // out, when set: [index] is 1 where some live signature tested whether the byte ends the call
    uint8_t *last_tested;
};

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

// The signature named <short>_<tcp|udp> in `set`, or null.
const pde_sig_def *pde_lockstep_find(const pde_sig_set *set, const char *name);
// Puts signatures of one transport in the order their actions run on a shared byte.
void pde_lockstep_order(const pde_sig_def **sigs, int count);

// The growth step and maximum of an append to each text field.
extern const int pde_text_step[PDE_FIELD_COUNT];
extern const int pde_text_max[PDE_FIELD_COUNT];
qx_growable_string *pde_text(struct pde *state, int field);

// The sets the build compiles: the shipped signatures (protocol_detection/sig/).
extern const pde_sig_set pde_set_shipped;
