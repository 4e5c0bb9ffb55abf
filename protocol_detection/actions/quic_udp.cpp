// The QUIC signature's C++ actions: the tag count kept as its bytes pass and the walk of the
// hello's tag table for the server name. Every entry and value is checked against the call's
// payload before it is read; sums are made in 64 bits against the bytes left.
#include <stdlib.h>
#include <string.h>

#include "pde.h"
#include "pde_sig_def.h"

namespace {

inline uint32_t byte_at(const char *p)
{
    return static_cast<unsigned char>(*p);
}

inline uint32_t le32(const char *p)
{
    return byte_at(p) | byte_at(p + 1) << 8 | byte_at(p + 2) << 16 | byte_at(p + 3) << 24;
}

// The two count bytes wait in the upper half until the padding's first 00 makes them the count.
pde_outcome count_low(struct pde *state, const char *p, const char *, const char *)
{
    state->quic_tag_count = (state->quic_tag_count & 0xff00ffffu) | byte_at(p) << 16;
    return {PDE_GO_ON, 0};
}

pde_outcome count_high(struct pde *state, const char *p, const char *, const char *)
{
    state->quic_tag_count = (state->quic_tag_count & 0x00ffffffu) | byte_at(p) << 24;
    return {PDE_GO_ON, 0};
}

pde_outcome count(struct pde *state, const char *, const char *, const char *)
{
    state->quic_tag_count >>= 16;
    return {PDE_GO_ON, 0};
}

// On the table's first byte: copies the server-name tag's value, then completes either way.
pde_outcome walk(struct pde *state, const char *p, const char *, const char *pe)
{
    const pde_outcome done = {PDE_COMPLETE, QX_PDE_ID_QUIC};
    // A copy made once stays: a later walk would lose it.
    if (state->quic_server_name != nullptr)
        return done;
    const int64_t left = pe - p;
    const int64_t n = state->quic_tag_count;
    int64_t previous_end = 0;
    for (int64_t i = 0; i < n; i++) {
        if (8 * (i + 1) > left)
            return done;
        const char *entry = p + 8 * i;
        const int64_t value_end = le32(entry + 4);
        if (memcmp(entry, "SNI\0", 4) != 0) {
            previous_end = value_end;
            continue;
        }
        if (value_end < previous_end || 8 * n + value_end > left)
            return done;
        const size_t length = static_cast<size_t>(value_end - previous_end);
        char *name = static_cast<char *>(malloc(length + 1));
        if (name != nullptr) {
            memcpy(name, p + 8 * n + previous_end, length);
            name[length] = '\0';
        }
        state->quic_server_name = name;
        return done;
    }
    return done;
}

}  // namespace

extern const pde_call pde_call_quic_count_low = {"quic_count_low", count_low, nullptr};
extern const pde_call pde_call_quic_count_high = {"quic_count_high", count_high, nullptr};
extern const pde_call pde_call_quic_count = {"quic_count", count, nullptr};
extern const pde_call pde_call_quic_walk = {"quic_walk", walk, nullptr};
