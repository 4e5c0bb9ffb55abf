// The DNS signature's C++ actions: the answer count kept as its bytes pass, the question name
// read again label by label, the type check and the answer walk. Every read is checked against
// the call's payload first; sums are made in 64 bits against the bytes left.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "pde.h"
#include "pde_sig_def.h"

namespace {

const int kStep = 256;
const int kMax = 1048;
const int kMaxAddress = 1024;  // the pieces of an AAAA answer before its time to live

inline unsigned byte_at(const char *p)
{
    return static_cast<unsigned char>(*p);
}

inline uint32_t be32(const char *p)
{
    return byte_at(p) << 24 | byte_at(p + 1) << 16 | byte_at(p + 2) << 8 | byte_at(p + 3);
}

void append(struct pde *state, const char *text, size_t n, int max)
{
    qx_growable_string_append_chars(&state->dns_name, text, static_cast<int>(n), kStep, max);
}

void append(struct pde *state, const char *text, int max)
{
    append(state, text, strlen(text), max);
}

// "?" before the first answer (the text ends in "/"), "&" before the others.
void separator(struct pde *state, int max)
{
    const qx_growable_string &s = state->dns_name;
    const bool first = s.index > 0 && s.chars != nullptr && s.chars[s.index - 1] == '/';
    append(state, first ? "?" : "&", max);
}

pde_outcome count_high(struct pde *state, const char *p, const char *, const char *)
{
    state->dns_an_count = static_cast<uint16_t>(byte_at(p) << 8);
    return {PDE_GO_ON, 0};
}

pde_outcome count_low(struct pde *state, const char *p, const char *, const char *)
{
    state->dns_an_count = static_cast<uint16_t>((state->dns_an_count & 0xff00) | byte_at(p));
    return {PDE_GO_ON, 0};
}

pde_outcome name_start(struct pde *state, const char *p, const char *, const char *)
{
    state->dns_name_start = p;
    return {PDE_GO_ON, 0};
}

// On the 00 that ends the matched name. A name begun in an earlier call has lost its start (the
// runner clears it at each call's end): nothing is appended then.
pde_outcome question(struct pde *state, const char *, const char *first, const char *pe)
{
    const char *start = state->dns_name_start;
    if (start == nullptr || start < first || start >= pe)
        return {PDE_GO_ON, 0};
    long pos = start - first;
    const long end = pe - first;
    while (pos < end) {
        const long length = byte_at(first + pos);
        if (length == 0) {
            if (state->dns_name.index > 0) {
                append(state, "/", 1, kMax);
                break;
            }
            pos++;
            continue;
        }
        // A label running past the payload is left out whole, with its ".".
        if (length > end - pos - 1)
            break;
        if (state->dns_name.index > 0)
            append(state, ".", 1, kMax);
        append(state, first + pos + 1, static_cast<size_t>(length), kMax);
        pos += 1 + length;
    }
    return {PDE_GO_ON, 0};
}

bool wanted_type(unsigned type)
{
    return type == 1 || type == 28;
}

// On the type's first byte. When the call ends on it, only a 00 can still begin 1 or 28: the
// second byte is then checked where the next call begins.
pde_outcome type(struct pde *, const char *p, const char *, const char *pe)
{
    if (pe - p >= 2)
        return wanted_type(byte_at(p) << 8 | byte_at(p + 1)) ? pde_outcome{PDE_GO_ON, 0} : pde_outcome{PDE_RESET, 0};
    return byte_at(p) == 0 ? pde_outcome{PDE_GO_ON, 0} : pde_outcome{PDE_RESET, 0};
}

pde_outcome type_deferred(struct pde *, const char *p, const char *first, const char *)
{
    if (p == first && !wanted_type(byte_at(p)))
        return {PDE_RESET, 0};
    return {PDE_GO_ON, 0};
}

void format_a(struct pde *state, const char *data, uint32_t ttl)
{
    char text[99];
    const int n = snprintf(text, sizeof text, "a=%u.%u.%u.%u:%u", byte_at(data), byte_at(data + 1),
                           byte_at(data + 2), byte_at(data + 3), ttl);
    separator(state, kMax);
    if (n > 0)
        append(state, text, static_cast<size_t>(n), kMax);
}

void format_aaaa(struct pde *state, const char *data, uint32_t ttl)
{
    char address[56];
    if (inet_ntop(AF_INET6, data, address, sizeof address) == nullptr)
        address[0] = '\0';
    char seconds[12];
    snprintf(seconds, sizeof seconds, "%u", ttl);
    separator(state, kMaxAddress);
    append(state, "a=[", kMaxAddress);
    append(state, address, kMaxAddress);
    append(state, "]", kMaxAddress);
    append(state, ":", kMaxAddress);
    append(state, seconds, kMax);
}

// On the class's last byte: the answers that follow the question, in this payload only.
pde_outcome answers(struct pde *state, const char *p, const char *first, const char *pe)
{
    const pde_outcome done = {PDE_COMPLETE, QX_PDE_ID_DNS};
    const pde_outcome short_end = {PDE_ACCEPT_END, 0};
    if (state->dns_an_count == 0)
        return done;
    const long end = pe - first;
    long pos = p + 1 - first;
    int formatted = 0;
    while (state->dns_an_count > 0 && pos < end) {
        // The owner name: a pointer, or labels up to a 00 or a pointer.
        if ((byte_at(first + pos) & 0xc0) != 0) {
            if (end - pos < 2)
                return done;
            pos += 2;
        } else {
            for (;;) {
                if (pos >= end)
                    return short_end;
                const long b = byte_at(first + pos);
                if (b == 0) {
                    pos++;
                    break;
                }
                if ((b & 0xc0) != 0) {
                    if (end - pos < 2)
                        return short_end;
                    pos += 2;
                    break;
                }
                if (b > end - pos - 1)
                    return short_end;
                pos += 1 + b;
            }
        }
        if (end - pos < 10)
            return short_end;
        const char *fixed = first + pos;
        const unsigned rtype = byte_at(fixed) << 8 | byte_at(fixed + 1);
        const unsigned rclass = byte_at(fixed + 2) << 8 | byte_at(fixed + 3);
        const uint32_t ttl = be32(fixed + 4);
        const long length = byte_at(fixed + 8) << 8 | byte_at(fixed + 9);
        pos += 10;
        if (length > end - pos)
            return short_end;
        if (rclass == 1 && rtype == 1) {
            if (length != 4)
                return short_end;
            format_a(state, first + pos, ttl);
            formatted++;
        } else if (rclass == 1 && rtype == 28) {
            if (length != 16)
                return {PDE_REJECT, 0};
            format_aaaa(state, first + pos, ttl);
            formatted++;
        }
        pos += length;
        state->dns_an_count--;
    }
    return formatted == 0 ? pde_outcome{PDE_RESET, 0} : pde_outcome{PDE_GO_ON, 0};
}

}  // namespace

extern const pde_call pde_call_dns_count_high = {"dns_count_high", count_high, nullptr};
extern const pde_call pde_call_dns_count_low = {"dns_count_low", count_low, nullptr};
extern const pde_call pde_call_dns_name_start = {"dns_name_start", name_start, nullptr};
extern const pde_call pde_call_dns_question = {"dns_question", question, nullptr};
extern const pde_call pde_call_dns_type = {"dns_type", type, nullptr};
extern const pde_call pde_call_dns_type_deferred = {"dns_type_deferred", type_deferred, nullptr};
extern const pde_call pde_call_dns_answers = {"dns_answers", answers, nullptr};
