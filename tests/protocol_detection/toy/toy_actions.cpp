// The C++ actions of the toy signatures: a length-prefixed field passed over, plainly or carried
// into the next call, and a reset.
#include "pde_lockstep.h"

namespace {

pde_outcome skip(struct pde *, const char *p, const char *, const char *)
{
    return {PDE_SKIP, static_cast<unsigned char>(*p)};
}

// The field's bytes still to pass over live in the record, never a pointer into the payload.
pde_outcome skip_carried(struct pde *state, const char *p, const char *, const char *pe)
{
    const int n = static_cast<unsigned char>(*p);
    const long after = pe - (p + 1);
    state->fb_ssl_last_data_offset = n > after ? static_cast<uint32_t>(n - after) : 0;
    return {PDE_SKIP_CARRIED, n};
}

pde_outcome skip_resume(struct pde *state, const char *, const char *first, const char *pe)
{
    const long n = state->fb_ssl_last_data_offset;
    const long len = pe - first;
    state->fb_ssl_last_data_offset = n > len ? static_cast<uint32_t>(n - len) : 0;
    return {PDE_SKIP_CARRIED, static_cast<int>(n)};
}

pde_outcome reset(struct pde *, const char *, const char *, const char *)
{
    return {PDE_RESET, 0};
}

}  // namespace

extern const pde_call pde_call_skip = {"skip", skip, nullptr};
extern const pde_call pde_call_skip_carried = {"skip_carried", skip_carried, skip_resume};
extern const pde_call pde_call_reset = {"reset", reset, nullptr};
