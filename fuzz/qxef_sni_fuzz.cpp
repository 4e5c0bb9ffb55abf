// Payloads through the server-name parser (ClientHello, then the tagged handshake form), on an
// exact-size copy so that a read past the payload is seen. A name found must lie inside it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "exact_copy.h"
#include "sni.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_exact_copy copy(data, size);
    if (!copy.ok())
        return 0;
    const char *name = nullptr;
    size_t name_len = 0;
    if (sni_parse(copy.bytes(), size, &name, &name_len) == 0) {
        const char *start = copy.text();
        if (name < start || name_len > size || name - start > static_cast<ptrdiff_t>(size - name_len))
            abort();
    }
    return 0;
}
