// The C++ actions of the TLS signature: the ClientHello walk by its lengths, the copy of the server
// name (gathered across payloads when it is cut) and the search of a tag table.
//
// Between bytes and payloads the walk keeps everything in fb_ssl_last_data_offset, never a pointer
// into a payload:
//   bits 0-14   a length's first byte as it passes, then the length; while a stretch is carried
//               into the next payload, the bytes of it still to pass over (or of the cut name)
//   bits 15-29  the bytes of the record (of the extension block, once its length is read) from the
//               byte examined next to its last byte; while a name is gathered, the name's length
//   bit 30      a cut name is being gathered into fb_ssl_data_start
//   bit 31      the walk is pending: from the first byte of the random until it ends
// The tag-table form keeps its entry count there instead (saturated below bit 30).
#include <stdlib.h>
#include <string.h>

#include "pde.h"
#include "pde_sig_def.h"

namespace {

constexpr uint32_t kLow = 0x7fffu;
constexpr int kLeftShift = 15;
constexpr uint32_t kGathering = 1u << 30;
constexpr uint32_t kPending = 1u << 31;
// A record is walked at most this far from its length bytes.
constexpr uint32_t kRecordMax = 16384;
// The bytes 5-42 of a hello (type, handshake length, client version, random) before the first byte
// that has an action of the walk.
constexpr uint32_t kFixedBytes = 38;
constexpr uint32_t kCountMax = kGathering - 1;

struct Walk {
    uint32_t low, left;
    bool gathering, pending;
};

Walk load(const struct pde *state)
{
    const uint32_t v = state->fb_ssl_last_data_offset;
    return {v & kLow, (v >> kLeftShift) & kLow, (v & kGathering) != 0, (v & kPending) != 0};
}

void store(struct pde *state, const Walk &w)
{
    state->fb_ssl_last_data_offset = (w.low & kLow) | ((w.left & kLow) << kLeftShift) |
                                     (w.gathering ? kGathering : 0) | (w.pending ? kPending : 0);
}

inline unsigned byte_at(const char *p)
{
    return static_cast<unsigned char>(*p);
}

// The walk ends without a name; the signature stays accepting and the call goes on.
pde_outcome stop(struct pde *state)
{
    state->fb_ssl_last_data_offset = 0;
    return {PDE_ACCEPT, 0};
}

// Counts the byte examined against the bound; the bound's last byte stops the walk.
pde_outcome count_byte(struct pde *state, Walk w)
{
    if (w.left <= 1)
        return stop(state);
    w.left--;
    store(state, w);
    return {PDE_GO_ON, 0};
}

// Passes over a field of `length` bytes after the byte `p`, clipped so that the bound's last byte
// is still examined (and stops the walk). A stretch past the payload's end is carried.
pde_outcome pass_field(struct pde *state, Walk w, uint32_t length, const char *p, const char *pe)
{
    if (w.left <= 1)
        return stop(state);
    const uint32_t after = w.left - 1;  // bound bytes after this one
    const uint32_t n = length >= after ? after - 1 : length;
    w.left = after - n;
    if (n == 0) {
        w.low = 0;
        store(state, w);
        return {PDE_GO_ON, 0};
    }
    const long in_payload = pe - p - 1;  // compared, never added to the pointer first
    w.low = static_cast<long>(n) > in_payload ? static_cast<uint32_t>(n - in_payload) : 0;
    store(state, w);
    return {PDE_SKIP_CARRIED, static_cast<int>(n)};
}

pde_outcome hi(struct pde *state, const char *p, const char *, const char *)
{
    Walk w = load(state);
    w.low = byte_at(p);
    // Before the random only the record length passes here; the bound is not counted yet.
    if (!w.pending) {
        store(state, w);
        return {PDE_GO_ON, 0};
    }
    return count_byte(state, w);
}

pde_outcome record(struct pde *state, const char *p, const char *, const char *)
{
    Walk w = load(state);
    if (w.pending)
        return {PDE_GO_ON, 0};
    const uint32_t length = (w.low << 8) | byte_at(p);
    w.left = length < kRecordMax ? length : kRecordMax;
    w.low = 0;
    store(state, w);
    return {PDE_GO_ON, 0};
}

pde_outcome hello(struct pde *state, const char *, const char *, const char *)
{
    Walk w = load(state);
    w.pending = true;
    store(state, w);
    return {PDE_GO_ON, 0};
}

pde_outcome tick(struct pde *state, const char *, const char *, const char *)
{
    const Walk w = load(state);
    if (!w.pending)
        return {PDE_GO_ON, 0};
    return count_byte(state, w);
}

// The session-id length, the first byte after the fixed part: the record's bound becomes a count.
pde_outcome sid(struct pde *state, const char *p, const char *, const char *pe)
{
    Walk w = load(state);
    if (!w.pending)
        return {PDE_GO_ON, 0};
    if (w.left <= kFixedBytes)
        return stop(state);
    w.left -= kFixedBytes;
    return pass_field(state, w, byte_at(p), p, pe);
}

pde_outcome two_byte_field(struct pde *state, const char *p, const char *, const char *pe)
{
    const Walk w = load(state);
    if (!w.pending)
        return {PDE_GO_ON, 0};
    return pass_field(state, w, (w.low << 8) | byte_at(p), p, pe);
}

pde_outcome compression(struct pde *state, const char *p, const char *, const char *pe)
{
    const Walk w = load(state);
    if (!w.pending)
        return {PDE_GO_ON, 0};
    return pass_field(state, w, byte_at(p), p, pe);
}

// The extension block's length bounds the walk from its next byte; an empty block stops here.
pde_outcome block(struct pde *state, const char *p, const char *, const char *)
{
    Walk w = load(state);
    if (!w.pending)
        return {PDE_GO_ON, 0};
    if (w.left <= 1)
        return stop(state);
    const uint32_t length = (w.low << 8) | byte_at(p);
    const uint32_t after = w.left - 1;
    if (length == 0)
        return stop(state);
    w.left = length < after ? length : after;
    w.low = 0;
    store(state, w);
    return {PDE_GO_ON, 0};
}

pde_outcome bad(struct pde *state, const char *, const char *, const char *)
{
    const Walk w = load(state);
    if (!w.pending)
        return {PDE_GO_ON, 0};
    state->fb_ssl_last_data_offset = 0;
    return {PDE_REJECT, 0};
}

// The 20th extension: its length's second byte, or its name length's, completes without a name.
pde_outcome last(struct pde *state, const char *, const char *, const char *)
{
    const Walk w = load(state);
    if (!w.pending)
        return {PDE_GO_ON, 0};
    state->fb_ssl_last_data_offset = 0;
    return {PDE_COMPLETE, QX_PDE_ID_SSL};
}

pde_outcome name_length(struct pde *state, const char *p, const char *, const char *)
{
    Walk w = load(state);
    if (!w.pending)
        return {PDE_GO_ON, 0};
    if (w.left <= 1)
        return stop(state);
    const uint32_t n = (w.low << 8) | byte_at(p);
    w.left--;
    // A name reaching past the bound is never whole: the walk stops without it.
    if (n > w.left)
        return stop(state);
    w.low = n;
    store(state, w);
    return {PDE_GO_ON, 0};
}

// The held string is the name cut at its first zero byte, the rest of its N + 1 bytes zero.
void keep_name(struct pde *state, char *block, uint32_t n)
{
    const size_t text = strnlen(block, n);
    memset(block + text, 0, n + 1 - text);
    free(state->tls_server_name);
    state->tls_server_name = block;
}

// On the name's first byte the call ends: a whole name is stored, a cut one is gathered into its
// N + 1 block, the rest coming with the next payloads.
pde_outcome name(struct pde *state, const char *p, const char *, const char *pe)
{
    const Walk w = load(state);
    if (!w.pending)
        return {PDE_GO_ON, 0};
    const uint32_t n = w.low;
    char *block = static_cast<char *>(calloc(n + 1, 1));
    if (block == nullptr) {
        state->fb_ssl_last_data_offset = 0;
        return {PDE_END_CALL, 0};
    }
    const long in_payload = pe - p;
    if (static_cast<long>(n) <= in_payload) {
        memcpy(block, p, n);
        keep_name(state, block, n);
        state->fb_ssl_last_data_offset = 0;
        return {PDE_END_CALL, 0};
    }
    memcpy(block, p, static_cast<size_t>(in_payload));
    free(state->fb_ssl_data_start);
    state->fb_ssl_data_start = block;
    store(state, {n - static_cast<uint32_t>(in_payload), n, true, true});
    return {PDE_END_CARRIED, 0};
}

// Before the first byte of a payload that continues a carried stretch or a cut name.
pde_outcome resume(struct pde *state, const char *, const char *first, const char *pe)
{
    Walk w = load(state);
    if (!w.pending || w.low == 0)
        return {PDE_GO_ON, 0};
    const long len = pe - first;
    const uint32_t take = static_cast<long>(w.low) > len ? static_cast<uint32_t>(len) : w.low;
    if (w.gathering) {
        char *block = state->fb_ssl_data_start;
        if (block == nullptr || w.low > w.left) {
            state->fb_ssl_last_data_offset = 0;
            return {PDE_GO_ON, 0};
        }
        memcpy(block + (w.left - w.low), first, take);
        w.low -= take;
        if (w.low == 0) {
            state->fb_ssl_data_start = nullptr;
            keep_name(state, block, w.left);
            state->fb_ssl_last_data_offset = 0;
            return {PDE_SKIP, static_cast<int>(take)};
        }
        store(state, w);
        return {PDE_SKIP_CARRIED, static_cast<int>(take)};
    }
    const uint32_t n = w.low;
    w.low -= take;
    store(state, w);
    return {PDE_SKIP_CARRIED, static_cast<int>(n)};
}

// The tag-table form: the entry count at bytes 13-16, little-endian, kept as it passes.
template <int kByte>
pde_outcome count(struct pde *state, const char *p, const char *, const char *)
{
    uint64_t k = kByte == 0 ? 0 : state->fb_ssl_last_data_offset;
    k |= static_cast<uint64_t>(byte_at(p)) << (8 * kByte);
    state->fb_ssl_last_data_offset = k > kCountMax ? kCountMax : static_cast<uint32_t>(k);
    return {PDE_GO_ON, 0};
}

uint32_t le32(const unsigned char *b)
{
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// On the table's first byte: the first entry tagged 'SNI' 00 gives the name when its value lies
// in this payload. Offsets are 64-bit and checked against the bytes left before they are read.
pde_outcome tags(struct pde *state, const char *p, const char *, const char *pe)
{
    const uint64_t k = state->fb_ssl_last_data_offset;
    state->fb_ssl_last_data_offset = 0;
    const unsigned char *table = reinterpret_cast<const unsigned char *>(p);
    const uint64_t available = static_cast<uint64_t>(pe - p);
    uint64_t previous = 0;
    for (uint64_t i = 0; i < k; i++) {
        if (8 * i + 8 > available)
            return {PDE_END_CALL, 0};
        const unsigned char *entry = table + 8 * i;
        const uint64_t end = le32(entry + 4);
        if (memcmp(entry, "SNI\0", 4) != 0) {
            previous = end;
            continue;
        }
        if (end < previous)
            return {PDE_END_CALL, 0};
        const uint64_t start = 8 * k + previous;
        if (start > available || end - previous > available - start)
            return {PDE_END_CALL, 0};
        const size_t n = static_cast<size_t>(end - previous);
        char *block = static_cast<char *>(malloc(n + 1));
        if (block == nullptr)
            return {PDE_GO_ON, 0};
        memcpy(block, table + start, n);
        block[n] = '\0';
        free(state->tls_server_name);
        state->tls_server_name = block;
        state->match_count++;
        return {PDE_END_CALL, 0};
    }
    return {PDE_GO_ON, 0};
}

}  // namespace

extern const pde_call pde_call_hi = {"hi", hi, nullptr};
extern const pde_call pde_call_record = {"record", record, nullptr};
extern const pde_call pde_call_hello = {"hello", hello, nullptr};
extern const pde_call pde_call_tick = {"tick", tick, nullptr};
extern const pde_call pde_call_sid = {"sid", sid, resume};
extern const pde_call pde_call_ciphers = {"ciphers", two_byte_field, resume};
extern const pde_call pde_call_compression = {"compression", compression, resume};
extern const pde_call pde_call_block = {"block", block, nullptr};
extern const pde_call pde_call_ext = {"ext", two_byte_field, resume};
extern const pde_call pde_call_bad = {"bad", bad, nullptr};
extern const pde_call pde_call_last = {"last", last, nullptr};
extern const pde_call pde_call_nlen = {"nlen", name_length, nullptr};
extern const pde_call pde_call_name = {"name", name, resume};
extern const pde_call pde_call_count0 = {"count0", count<0>, nullptr};
extern const pde_call pde_call_count1 = {"count1", count<1>, nullptr};
extern const pde_call pde_call_count2 = {"count2", count<2>, nullptr};
extern const pde_call pde_call_count3 = {"count3", count<3>, nullptr};
extern const pde_call pde_call_tags = {"tags", tags, nullptr};

bool pde_tls_walk_pending(const struct pde *state)
{
    return (state->fb_ssl_last_data_offset & kPending) != 0;
}
