// The product machine against the lock-step runner. The first byte chooses the transport and the
// rows (all, the tracker's, or at random from the next byte); then each operation is a call (a
// length byte and that many bytes on an exact-size copy, with up to three flag flips before it and
// one at a chosen examined byte) or a reset. After every call both records must agree on all they
// show: result, id, sub-id, count, class, bytes examined, every text, both names, the counts the
// UDP actions keep, the TLS walk's state and the bytes of its cut name.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "exact_copy.h"
#include "pde_diff.h"
#include "pde_union_call.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const int protocol = (mode & 1) ? 17 : 6;
    pdediff::set_rows((mode >> 1) % 3, static_cast<uint32_t>(data[1]) * 0x9e3779b9u);
    pdediff::Pair pair;
    size_t i = 2;
    while (i < size) {
        const uint8_t op = data[i++];
        if (op % 16 == 15) {
            pair.reset();
            continue;
        }
        // Flips before the call: (op >> 4) & 3 rows, one byte each.
        for (int k = (op >> 4) & 3; k > 0 && i < size; k--) {
            const int row = data[i++] % QX_PDE_MAX_ID;
            pde_info[row].disabled.store(pde_info[row].disabled.load() ^ 1);
        }
        int flip_index = -1, flip_row = 0;
        if ((op & 0x40) != 0 && i + 1 < size) {
            flip_index = data[i++];
            flip_row = data[i++] % QX_PDE_MAX_ID;
        }
        size_t len = i < size ? data[i++] : 0;
        if ((op & 0x80) != 0)
            len *= 8;  // now and then a payload longer than 255 bytes
        if (len > size - i)
            len = size - i;
        std::string mismatch;
        {
            fuzz_exact_copy copy(data + i, len);
            if (!copy.ok())
                break;
            mismatch = pair.call(protocol, copy.text(), static_cast<int>(len), flip_index, flip_row);
        }
        i += len;
        if (!mismatch.empty()) {
            fprintf(stderr, "the engines disagree:\n%s\n", mismatch.c_str());
            pde_fuzz_check(false);
        }
    }
    return 0;
}
