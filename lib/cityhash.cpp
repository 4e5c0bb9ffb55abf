// CityHash64 and CityHash128 as the 1.0 release series computes them (k3 still in use, the
// 1.0 short-input and over-64-byte schemes). Hashed list entries and list dumps carry these
// values, so any change of output here breaks every stored list.
#include "cityhash.h"

#include <bit>
#include <cstring>
#include <utility>

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// Unaligned little-endian loads; memcpy compiles to a plain load where the target allows it.
inline uint64_t Fetch64(const char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

inline uint32_t Fetch32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

// Rotate right; a shift of 0 (or 64) leaves the value as it is.
inline uint64_t Rotate(uint64_t val, unsigned shift)
{
    shift &= 63;
    return shift == 0 ? val : ((val >> shift) | (val << (64 - shift)));
}

inline uint64_t ShiftMix(uint64_t val) { return val ^ (val >> 47); }

// The 128-to-64 mix.
inline uint64_t HashLen16(uint64_t u, uint64_t v)
{
    const uint64_t kMul = 0x9ddfea08eb382d69ULL;
    uint64_t a = (u ^ v) * kMul;
    a ^= (a >> 47);
    uint64_t b = (v ^ a) * kMul;
    b ^= (b >> 47);
    b *= kMul;
    return b;
}

uint64_t HashLen0to16(const char *s, size_t len)
{
    if (len > 8) {
        uint64_t a = Fetch64(s);
        uint64_t b = Fetch64(s + len - 8);
        return HashLen16(a, Rotate(b + len, static_cast<unsigned>(len))) ^ b;
    }
    if (len >= 4) {
        uint64_t a = Fetch32(s);
        return HashLen16(len + (a << 3), Fetch32(s + len - 4));
    }
    if (len > 0) {
        uint8_t a = static_cast<uint8_t>(s[0]);
        uint8_t b = static_cast<uint8_t>(s[len >> 1]);
        uint8_t c = static_cast<uint8_t>(s[len - 1]);
        uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
        uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
        return ShiftMix(y * k2 ^ z * k3) * k2;
    }
    return k2;
}

// Returns a 16-byte hash of w..z seeded by a and b; quick, and weak on its own.
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds6(uint64_t w, uint64_t x, uint64_t y, uint64_t z,
                                                      uint64_t a, uint64_t b)
{
    a += w;
    b = Rotate(b + a + z, 21);
    uint64_t c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return std::make_pair(a + z, b + c);
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char *s, uint64_t a, uint64_t b)
{
    return WeakHashLen32WithSeeds6(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

// The seeded 128-bit hash of inputs under 128 bytes.
cityhash_uint128 CityMurmur(const char *s, size_t len, cityhash_uint128 seed)
{
    uint64_t a = Uint128Low64(seed);
    uint64_t b = Uint128High64(seed);
    uint64_t c = 0;
    uint64_t d = 0;
    if (len <= 16) {
        a = ShiftMix(a * k1) * k1;
        c = b * k1 + HashLen0to16(s, len);
        d = ShiftMix(a + (len >= 8 ? Fetch64(s) : c));
    } else {
        c = HashLen16(Fetch64(s + len - 8) + k1, a);
        d = HashLen16(b + len, c + Fetch64(s + len - 16));
        a += d;
        // 16-byte steps while more than 16 bytes are left; the last step may overlap the end
        // words read above but never reads past the input.
        size_t left = len - 16;
        do {
            a ^= ShiftMix(Fetch64(s) * k1) * k1;
            a *= k1;
            b ^= a;
            c ^= ShiftMix(Fetch64(s + 8) * k1) * k1;
            c *= k1;
            d ^= c;
            s += 16;
            left = left > 16 ? left - 16 : 0;
        } while (left > 0);
    }
    a = HashLen16(a, c);
    b = HashLen16(d, b);
    return cityhash_uint128(a ^ b, HashLen16(b, a));
}

}  // namespace

uint64_t CityHash64(const char *s, size_t len)
{
    if (len <= 16)
        return HashLen0to16(s, len);
    if (len <= 32) {
        uint64_t a = Fetch64(s) * k1;
        uint64_t b = Fetch64(s + 8);
        uint64_t c = Fetch64(s + len - 8) * k2;
        uint64_t d = Fetch64(s + len - 16) * k0;
        return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + len);
    }
    if (len <= 64) {
        // Two halves, each hashed by the same scheme, then joined.
        uint64_t z = Fetch64(s + 24);
        uint64_t a = Fetch64(s) + (len + Fetch64(s + len - 16)) * k0;
        uint64_t b = Rotate(a + z, 52);
        uint64_t c = Rotate(a, 37);
        a += Fetch64(s + 8);
        c += Rotate(a, 7);
        a += Fetch64(s + 16);
        uint64_t vf = a + z;
        uint64_t vs = b + Rotate(a, 31) + c;
        a = Fetch64(s + 16) + Fetch64(s + len - 32);
        z = Fetch64(s + len - 8);
        b = Rotate(a + z, 52);
        c = Rotate(a, 37);
        a += Fetch64(s + len - 24);
        c += Rotate(a, 7);
        a += Fetch64(s + len - 16);
        uint64_t wf = a + z;
        uint64_t ws = b + Rotate(a, 31) + c;
        uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
        return ShiftMix(r * k0 + vs) * k2;
    }

    // Over 64 bytes: hash the end first, then keep 56 bytes of state (v, w, x, y, z) over
    // 64-byte blocks.
    uint64_t x = Fetch64(s + len - 40);
    uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
    uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
    std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + len - 64, len, z);
    std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
    x = x * k1 + Fetch64(s);

    // Whole 64-byte blocks from the start, up to the last multiple of 64 below len; the bytes
    // after them were taken by the end hash above.
    size_t blocks = (len - 1) & ~static_cast<size_t>(63);
    do {
        x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = Rotate(z + w.first, 33) * k1;
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        blocks -= 64;
    } while (blocks != 0);
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}

uint64_t CityHash64WithSeed(const char *s, size_t len, uint64_t seed)
{
    return CityHash64WithSeeds(s, len, k2, seed);
}

uint64_t CityHash64WithSeeds(const char *s, size_t len, uint64_t seed0, uint64_t seed1)
{
    return HashLen16(CityHash64(s, len) - seed0, seed1);
}

cityhash_uint128 CityHash128WithSeed(const char *s, size_t len, cityhash_uint128 seed)
{
    if (len < 128)
        return CityMurmur(s, len, seed);

    std::pair<uint64_t, uint64_t> v, w;
    uint64_t x = Uint128Low64(seed);
    uint64_t y = Uint128High64(seed);
    uint64_t z = len * k1;
    v.first = Rotate(y ^ k1, 49) * k1 + Fetch64(s);
    v.second = Rotate(v.first, 42) * k1 + Fetch64(s + 8);
    w.first = Rotate(y + z, 35) * k1 + x;
    w.second = Rotate(x + Fetch64(s + 88), 53) * k1;

    // Two 64-byte steps per round, 128 bytes a round.
    do {
        for (int step = 0; step < 2; step++) {
            x = Rotate(x + y + v.first + Fetch64(s + 16), 37) * k1;
            y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
            x ^= w.second;
            y ^= v.first;
            z = Rotate(z ^ w.first, 33);
            v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
            w = WeakHashLen32WithSeeds(s + 32, z + w.second, y);
            std::swap(z, x);
            s += 64;
        }
        len -= 128;
    } while (len >= 128);
    y += Rotate(w.first, 37) * k0 + z;
    x += Rotate(v.first + z, 49) * k0;
    // Up to four 32-byte chunks from the end of what is left; they may reach back into bytes
    // the rounds have consumed.
    for (size_t tail_done = 0; tail_done < len;) {
        tail_done += 32;
        y = Rotate(y - x, 42) * k0 + v.second;
        w.first += Fetch64(s + len - tail_done + 16);
        x = Rotate(x, 49) * k0 + w.first;
        w.first += v.first;
        v = WeakHashLen32WithSeeds(s + len - tail_done, v.first, v.second);
    }
    x = HashLen16(x, v.first);
    y = HashLen16(y, w.first);
    return cityhash_uint128(HashLen16(x + v.second, w.second) + y, HashLen16(x + w.second, y + v.second));
}

cityhash_uint128 CityHash128(const char *s, size_t len)
{
    if (len >= 16)
        return CityHash128WithSeed(s + 16, len - 16, cityhash_uint128(Fetch64(s) ^ k3, Fetch64(s + 8)));
    if (len >= 8)
        return CityHash128WithSeed(nullptr, 0, cityhash_uint128(Fetch64(s) ^ (len * k0), Fetch64(s + len - 8) ^ k1));
    return CityHash128WithSeed(s, len, cityhash_uint128(k0, k1));
}
