// Escaping of wire text in report URLs.
#include "url_text.h"

namespace {

bool needs_escape(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

size_t url_text_escaped_len(const char *text, size_t length)
{
    size_t total = 0;
    for (size_t i = 0; i < length; ++i)
        total += needs_escape(static_cast<unsigned char>(text[i])) ? 3 : 1;
    return total;
}

size_t url_text_escape(char *out, size_t room, const char *text, size_t length, size_t *taken)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t written = 0;
    size_t i = 0;
    for (; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) {
            if (written + 1 > room)
                break;
            out[written++] = static_cast<char>(c);
            continue;
        }
        if (written + 3 > room)
            break;
        out[written++] = '%';
        out[written++] = kHex[c >> 4];
        out[written++] = kHex[c & 15];
    }
    if (taken != nullptr)
        *taken = i;
    return written;
}
