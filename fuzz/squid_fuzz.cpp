// Squid redirector bytes from any proxy: the framer must stay inside the bytes and leave them
// unchanged, take whole lines only, and the decoder must give fields inside the line that the
// dialect's grammar allows, in every dialect.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "exact_copy.h"
#include "squid_codec.h"

namespace {

void check_field(const char *field, const char *line, size_t size, bool required)
{
    if (field == nullptr) {
        if (required)
            abort();
        return;
    }
    size_t n = strnlen(field, size);
    if (field < line || field + n >= line + size || field[n] != 0 || memchr(field, ' ', n) != nullptr)
        abort();
}

bool whole_number(const char *text)
{
    char *end = nullptr;
    strtol(text, &end, 10);
    return *end == 0;
}

// Decodes one framed request in every dialect, each on a copy of its own.
void decode_all(const char *framed, size_t size, int datagram)
{
    for (int dialect : {SQUID_DIALECT_25, SQUID_DIALECT_26, SQUID_DIALECT_30}) {
        std::vector<char> copy(framed, framed + size);
        char *line = squid_cut_line(copy.data(), size, datagram);
        if (line == nullptr)
            continue;
        if (line != copy.data() || memchr(line, '\n', strnlen(line, size)) != nullptr)
            abort();
        squid_line parsed;
        if (squid_decode(line, dialect, &parsed) != SQUID_DECODE_OK)
            continue;
        const char *begin = copy.data();
        for (const char *field : {parsed.url, parsed.address, parsed.user, parsed.method})
            check_field(field, begin, size, true);
        for (const char *field : {parsed.channel_id, parsed.user_agent, parsed.referrer, parsed.dst, parsed.type,
                                  parsed.data})
            check_field(field, begin, size, false);
        if (strchr(parsed.address, '/') != nullptr)
            abort();
        if (parsed.channel_id != nullptr && (dialect == SQUID_DIALECT_25 || !whole_number(parsed.channel_id)))
            abort();
        if (dialect != SQUID_DIALECT_30 && (parsed.user_agent || parsed.referrer || parsed.dst || parsed.type ||
                                            parsed.data))
            abort();
        squid_line_free(&parsed);
    }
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
    const char *text = copy.text();

    // A stream: line after line.
    size_t at = 0;
    while (at < size) {
        size_t taken = squid_frame(text + at, size - at, 0);
        if (taken == 0) {
            if (memchr(text + at, '\n', size - at) != nullptr)
                abort();
            break;
        }
        if (taken > size - at || text[at + taken - 1] != '\n' || memchr(text + at, '\n', taken - 1) != nullptr)
            abort();
        decode_all(text + at, taken, 0);
        at += taken;
    }

    // A datagram: the whole input is one request or none.
    size_t taken = squid_frame(text, size, 1);
    if (taken != 0 && (taken != size || text[size - 1] != '\n'))
        abort();
    if (taken == 0 && size > 0 && text[size - 1] == '\n')
        abort();
    if (taken != 0)
        decode_all(text, taken, 1);
    return 0;
}
