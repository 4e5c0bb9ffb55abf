// The input of the engine targets that flip a row's flag between calls or at a byte of one: a
// sequence of calls, each a length byte and that many bytes (cut at the input's end), among them
// the operation 0xff (flip before the next call) and 0xfe followed by an index (flip when the
// next call reaches that byte).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct pde_fuzz_step {
    enum Kind { FLIP, FLIP_AT, CALL } kind;
    int at;         // FLIP_AT: the byte of the next call
    size_t begin;   // CALL: where its bytes begin in the input
    size_t length;  // CALL: how many
};

// Reads the element at *i and moves past it; false at the input's end.
inline bool pde_fuzz_next(const uint8_t *data, size_t size, size_t *i, pde_fuzz_step *out)
{
    if (*i >= size)
        return false;
    const uint8_t op = data[(*i)++];
    if (op == 0xff) {
        *out = {pde_fuzz_step::FLIP, -1, 0, 0};
        return true;
    }
    if (op == 0xfe) {
        *out = {pde_fuzz_step::FLIP_AT, *i < size ? data[(*i)++] : -1, 0, 0};
        return true;
    }
    const size_t len = op < size - *i ? op : size - *i;
    *out = {pde_fuzz_step::CALL, -1, *i, len};
    *i += len;
    return true;
}
