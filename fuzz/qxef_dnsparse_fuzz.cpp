// DNS messages into report text, on an exact-size copy; the first byte says whether the message
// carries the length prefix of DNS over TCP. The text must stay within its buffer and be ended.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dnsparser.h"
#include "exact_copy.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int istcp = data[0] & 1;
    fuzz_exact_copy copy(data + 1, size - 1);
    if (!copy.ok())
        return 0;
    char parsed[256];
    if (dnsparse(copy.bytes(), size - 1, istcp, parsed, sizeof parsed) == 0 && memchr(parsed, '\0', sizeof parsed) == nullptr)
        abort();
    return 0;
}
