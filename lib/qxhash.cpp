// Hash functions: the lookup3 family and SHA-1 (FIPS 180-1) behind the classic context calls.
// Pure computation: no state outside the caller's context, no locks, no logging.
#include "qxhash.h"

#include <cstring>

namespace {

// ---- lookup3 ----------------------------------------------------------------------------

constexpr uint32_t LOOKUP3_INIT = 0xdeadbeef;

inline uint32_t rot32(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// The reversible mix applied after each full 12-byte (3-word) block.
inline void lookup3_mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
    a -= c; a ^= rot32(c, 4);  c += b;
    b -= a; b ^= rot32(a, 6);  a += c;
    c -= b; c ^= rot32(b, 8);  b += a;
    a -= c; a ^= rot32(c, 16); c += b;
    b -= a; b ^= rot32(a, 19); a += c;
    c -= b; c ^= rot32(b, 4);  b += a;
}

// The final avalanche over the last (possibly partial) block.
inline void lookup3_final(uint32_t &a, uint32_t &b, uint32_t &c)
{
    c ^= b; c -= rot32(b, 14);
    a ^= c; a -= rot32(c, 11);
    b ^= a; b -= rot32(a, 25);
    c ^= b; c -= rot32(b, 16);
    a ^= c; a -= rot32(c, 4);
    b ^= a; b -= rot32(a, 14);
    c ^= b; c -= rot32(b, 24);
}

// Shared core of hashword and hashword2; a, b, c hold the initial state.
void lookup3_words(const uint32_t *k, size_t length, uint32_t &a, uint32_t &b, uint32_t &c)
{
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        lookup3_mix(a, b, c);
        length -= 3;
        k += 3;
    }
    if (length == 0)
        return;  // an empty tail skips the final mix
    if (length >= 3)
        c += k[2];
    if (length >= 2)
        b += k[1];
    a += k[0];
    lookup3_final(a, b, c);
}

// Reads up to four bytes as one word, in little- or big-endian order; a short read fills the
// low-order (little) or high-order (big) bytes, as the published tails do.
inline uint32_t load_le(const uint8_t *p, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

inline uint32_t load_be(const uint8_t *p, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= static_cast<uint32_t>(p[i]) << (24 - 8 * i);
    return v;
}

// Shared core of the byte forms. Returns false when the input was empty (no final mix).
bool lookup3_bytes(const uint8_t *k, size_t length, bool big, uint32_t &a, uint32_t &b, uint32_t &c)
{
    auto load = big ? load_be : load_le;
    while (length > 12) {
        a += load(k, 4);
        b += load(k + 4, 4);
        c += load(k + 8, 4);
        lookup3_mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0)
        return false;
    a += load(k, length < 4 ? length : 4);
    if (length > 4)
        b += load(k + 4, length < 8 ? length - 4 : 4);
    if (length > 8)
        c += load(k + 8, length - 8);
    lookup3_final(a, b, c);
    return true;
}

// ---- SHA-1 ------------------------------------------------------------------------------

inline uint32_t rotl32(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

void SHA1ProcessMessageBlock(SHA1Context *context)
{
    static const uint32_t K[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    uint32_t W[80];
    for (int t = 0; t < 16; t++) {
        const uint8_t *p = context->Message_Block + 4 * t;
        W[t] = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | p[3];
    }
    for (int t = 16; t < 80; t++)
        W[t] = rotl32(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);

    uint32_t A = context->Intermediate_Hash[0];
    uint32_t B = context->Intermediate_Hash[1];
    uint32_t C = context->Intermediate_Hash[2];
    uint32_t D = context->Intermediate_Hash[3];
    uint32_t E = context->Intermediate_Hash[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f;
        if (t < 20)
            f = (B & C) | (~B & D);
        else if (t < 40)
            f = B ^ C ^ D;
        else if (t < 60)
            f = (B & C) | (B & D) | (C & D);
        else
            f = B ^ C ^ D;
        uint32_t temp = rotl32(A, 5) + f + E + W[t] + K[t / 20];
        E = D;
        D = C;
        C = rotl32(B, 30);
        B = A;
        A = temp;
    }
    context->Intermediate_Hash[0] += A;
    context->Intermediate_Hash[1] += B;
    context->Intermediate_Hash[2] += C;
    context->Intermediate_Hash[3] += D;
    context->Intermediate_Hash[4] += E;
    context->Message_Block_Index = 0;
}

// Appends the 0x80 marker, zero fill and the 64-bit bit length, processing one or two blocks.
void SHA1PadMessage(SHA1Context *context)
{
    int idx = context->Message_Block_Index;
    context->Message_Block[idx++] = 0x80;
    if (idx > 56) {
        memset(context->Message_Block + idx, 0, static_cast<size_t>(64 - idx));
        SHA1ProcessMessageBlock(context);
        idx = 0;
    }
    memset(context->Message_Block + idx, 0, static_cast<size_t>(56 - idx));
    for (int i = 0; i < 4; i++) {
        context->Message_Block[56 + i] = static_cast<uint8_t>(context->Length_High >> (24 - 8 * i));
        context->Message_Block[60 + i] = static_cast<uint8_t>(context->Length_Low >> (24 - 8 * i));
    }
    SHA1ProcessMessageBlock(context);
}

}  // namespace

// ---- lookup3 entry points -----------------------------------------------------------------

uint32_t hashword(const uint32_t *k, size_t length, uint32_t initval)
{
    uint32_t a, b, c;
    a = b = c = LOOKUP3_INIT + (static_cast<uint32_t>(length) << 2) + initval;
    lookup3_words(k, length, a, b, c);
    return c;
}

void hashword2(const uint32_t *k, size_t length, uint32_t *pc, uint32_t *pb)
{
    uint32_t a, b, c;
    a = b = c = LOOKUP3_INIT + (static_cast<uint32_t>(length) << 2) + *pc;
    c += *pb;
    lookup3_words(k, length, a, b, c);
    *pc = c;
    *pb = b;
}

uint32_t hashlittle(const void *key, size_t length, uint32_t initval)
{
    uint32_t a, b, c;
    a = b = c = LOOKUP3_INIT + static_cast<uint32_t>(length) + initval;
    lookup3_bytes(static_cast<const uint8_t *>(key), length, false, a, b, c);
    return c;
}

void hashlittle2(const void *key, size_t length, uint32_t *pc, uint32_t *pb)
{
    uint32_t a, b, c;
    a = b = c = LOOKUP3_INIT + static_cast<uint32_t>(length) + *pc;
    c += *pb;
    lookup3_bytes(static_cast<const uint8_t *>(key), length, false, a, b, c);
    *pc = c;
    *pb = b;
}

uint32_t hashbig(const void *key, size_t length, uint32_t initval)
{
    uint32_t a, b, c;
    a = b = c = LOOKUP3_INIT + static_cast<uint32_t>(length) + initval;
    lookup3_bytes(static_cast<const uint8_t *>(key), length, true, a, b, c);
    return c;
}

// ---- SHA-1 entry points -------------------------------------------------------------------

int SHA1Reset(SHA1Context *context)
{
    if (context == nullptr)
        return shaNull;
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Message_Block_Index = 0;
    memset(context->Message_Block, 0, sizeof context->Message_Block);
    context->Intermediate_Hash[0] = 0x67452301;
    context->Intermediate_Hash[1] = 0xEFCDAB89;
    context->Intermediate_Hash[2] = 0x98BADCFE;
    context->Intermediate_Hash[3] = 0x10325476;
    context->Intermediate_Hash[4] = 0xC3D2E1F0;
    context->Computed = 0;
    context->Corrupted = shaSuccess;
    return shaSuccess;
}

int SHA1Input(SHA1Context *context, const uint8_t *message_array, unsigned int length)
{
    if (length == 0)
        return shaSuccess;
    if (context == nullptr || message_array == nullptr)
        return shaNull;
    if (context->Computed) {
        context->Corrupted = shaStateError;
        return shaStateError;
    }
    if (context->Corrupted)
        return context->Corrupted;
    for (unsigned int i = 0; i < length; i++) {
        context->Message_Block[context->Message_Block_Index++] = message_array[i];
        context->Length_Low += 8;
        if (context->Length_Low == 0) {
            context->Length_High++;
            if (context->Length_High == 0) {
                context->Corrupted = shaInputTooLong;
                return shaInputTooLong;
            }
        }
        if (context->Message_Block_Index == 64)
            SHA1ProcessMessageBlock(context);
    }
    return shaSuccess;
}

int SHA1Result(SHA1Context *context, uint8_t Message_Digest[SHA1HashSize])
{
    if (context == nullptr || Message_Digest == nullptr)
        return shaNull;
    if (context->Corrupted)
        return context->Corrupted;
    if (!context->Computed) {
        SHA1PadMessage(context);
        // The message is not needed any more; do not leave it in memory.
        memset(context->Message_Block, 0, sizeof context->Message_Block);
        context->Length_Low = 0;
        context->Length_High = 0;
        context->Computed = 1;
    }
    for (int i = 0; i < SHA1HashSize; i++)
        Message_Digest[i] = static_cast<uint8_t>(context->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
    return shaSuccess;
}

int calcsha1(const void *data, int length, unsigned char *digest)
{
    if (digest == nullptr || length < 0 || (data == nullptr && length > 0))
        return -1;
    SHA1Context context;
    if (SHA1Reset(&context) != shaSuccess)
        return -1;
    if (SHA1Input(&context, static_cast<const uint8_t *>(data), static_cast<unsigned int>(length)) != shaSuccess)
        return -1;
    if (SHA1Result(&context, digest) != shaSuccess)
        return -1;
    return 0;
}
