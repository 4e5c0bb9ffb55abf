// XRoads lines from any admitted gateway: the reader must stay inside the text, leave it
// unchanged and take whole lines only; the reply texts stay inside their bounds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exact_copy.h"
#include "xroads_codec.h"

namespace {

void check_inside(const xroads_field &f, const char *line, size_t size)
{
    if (f.start == nullptr || f.length == 0 || f.start < line || f.start + f.length > line + size ||
        memchr(f.start, ' ', f.length) != nullptr)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_exact_copy copy(data, size);
    if (!copy.ok())
        return 0;
    char *text = copy.text();
    static char reply[64];

    size_t at = 0;
    while (at < size) {
        xroads_request req;
        size_t taken = 0;
        int rc = xroads_decode(text + at, size - at, &req, &taken);
        if (rc == XROADS_DECODE_INCOMPLETE) {
            if (taken != 0)
                abort();
            break;
        }
        if (taken == 0 || taken > size - at || text[at + taken - 1] != '\n')
            abort();
        if (rc == XROADS_DECODE_OK) {
            check_inside(req.url, text + at, taken);
            check_inside(req.client, text + at, taken);
            check_inside(req.user, text + at, taken);
            check_inside(req.master, text + at, taken);
            // The categories here come from the line's own bytes, so any set of numbers is tried.
            unsigned cats[8];
            size_t count = 0;
            for (size_t i = 0; i < req.url.length && count < 8; i++)
                cats[count++] = (unsigned char)req.url.start[i] * 1000003u;
            int n = xroads_allow_text(cats, count, reply, sizeof(reply));
            if (n <= 0 || (size_t)n > sizeof(reply) - 3 || reply[n - 1] != '\n' || reply[n] != 0)
                abort();
            size_t url = req.url.length < sizeof(reply) - 2 ? req.url.length : sizeof(reply) - 2;
            memcpy(reply + 1, req.url.start, url);
            reply[1 + url] = 0;
            n = xroads_deny_url_text(reply, sizeof(reply));
            if (n <= 0 || (size_t)n > sizeof(reply) - 1 || reply[n - 1] != '\n' || reply[n] != 0)
                abort();
        }
        at += taken;
    }
    return 0;
}
