#!/usr/bin/env python3
"""Independent model of CityHash 1.0 (64- and 128-bit) used to produce the reference table of
cityhash_test.cpp. Run it to print the table: python3 cityhash_oracle.py > table.inc

The test input is the byte sequence of a 32-bit linear congruential generator (state * 1103515245
+ 12345, byte = bits 16..23 of the new state, first state 1); entry n hashes its first n bytes.
"""

import sys

M64 = (1 << 64) - 1
K0 = 0xC3A5C85C97CB3127
K1 = 0xB492B66FBE98F273
K2 = 0x9AE16A3B2F90404F
K3 = 0xC949D7C7509E6557
KMUL = 0x9DDFEA08EB382D69


def w64(data, pos):
    return int.from_bytes(data[pos:pos + 8], "little")


def w32(data, pos):
    return int.from_bytes(data[pos:pos + 4], "little")


def ror(value, shift):
    shift %= 64
    if shift == 0:
        return value
    return ((value >> shift) | (value << (64 - shift))) & M64


def shift_mix(value):
    return value ^ (value >> 47)


def mix16(low, high):
    a = ((low ^ high) * KMUL) & M64
    a ^= a >> 47
    b = ((high ^ a) * KMUL) & M64
    b ^= b >> 47
    return (b * KMUL) & M64


def short_hash(data):
    n = len(data)
    if n > 8:
        first, last = w64(data, 0), w64(data, n - 8)
        return mix16(first, ror((last + n) & M64, n)) ^ last
    if n >= 4:
        return mix16((n + (w32(data, 0) << 3)) & M64, w32(data, n - 4))
    if n > 0:
        y = (data[0] + (data[n >> 1] << 8)) & 0xFFFFFFFF
        z = (n + (data[n - 1] << 2)) & 0xFFFFFFFF
        return (shift_mix(((y * K2) ^ (z * K3)) & M64) * K2) & M64
    return K2


def weak32(data, pos, a, b):
    w, x, y, z = (w64(data, pos + 8 * i) for i in range(4))
    a = (a + w) & M64
    b = ror((b + a + z) & M64, 21)
    c = a
    a = (a + x + y) & M64
    b = (b + ror(a, 44)) & M64
    return ((a + z) & M64, (b + c) & M64)


def half(a, z, p1, p2):
    """One half of the 33..64-byte scheme: returns (f, s)."""
    b = ror((a + z) & M64, 52)
    c = ror(a, 37)
    a = (a + p1) & M64
    c = (c + ror(a, 7)) & M64
    a = (a + p2) & M64
    return ((a + z) & M64, (b + ror(a, 31) + c) & M64)


def city64(data):
    n = len(data)
    if n <= 16:
        return short_hash(data)
    if n <= 32:
        a = (w64(data, 0) * K1) & M64
        b = w64(data, 8)
        c = (w64(data, n - 8) * K2) & M64
        d = (w64(data, n - 16) * K0) & M64
        return mix16((ror((a - b) & M64, 43) + ror(c, 30) + d) & M64,
                     (a + ror(b ^ K3, 20) - c + n) & M64)
    if n <= 64:
        a = (w64(data, 0) + (n + w64(data, n - 16)) * K0) & M64
        vf, vs = half(a, w64(data, 24), w64(data, 8), w64(data, 16))
        a = (w64(data, 16) + w64(data, n - 32)) & M64
        wf, ws = half(a, w64(data, n - 8), w64(data, n - 24), w64(data, n - 16))
        r = shift_mix(((vf + ws) * K2 + (wf + vs) * K0) & M64)
        return (shift_mix((r * K0 + vs) & M64) * K2) & M64
    x = w64(data, n - 40)
    y = (w64(data, n - 16) + w64(data, n - 56)) & M64
    z = mix16((w64(data, n - 48) + n) & M64, w64(data, n - 24))
    v = weak32(data, n - 64, n, z)
    w = weak32(data, n - 32, (y + K1) & M64, x)
    x = (x * K1 + w64(data, 0)) & M64
    pos = 0
    for _ in range((n - 1) // 64):
        x = (ror((x + y + v[0] + w64(data, pos + 8)) & M64, 37) * K1) & M64
        y = (ror((y + v[1] + w64(data, pos + 48)) & M64, 42) * K1) & M64
        x ^= w[1]
        y = (y + v[0] + w64(data, pos + 40)) & M64
        z = (ror((z + w[0]) & M64, 33) * K1) & M64
        v = weak32(data, pos, (v[1] * K1) & M64, (x + w[0]) & M64)
        w = weak32(data, pos + 32, (z + w[1]) & M64, (y + w64(data, pos + 16)) & M64)
        x, z = z, x
        pos += 64
    return mix16((mix16(v[0], w[0]) + shift_mix(y) * K1 + z) & M64,
                 (mix16(v[1], w[1]) + x) & M64)


def city64_seeds(data, seed0, seed1):
    return mix16((city64(data) - seed0) & M64, seed1)


def murmur128(data, seed):
    n = len(data)
    a, b = seed
    if n <= 16:
        a = (shift_mix((a * K1) & M64) * K1) & M64
        c = (b * K1 + short_hash(data)) & M64
        d = shift_mix((a + (w64(data, 0) if n >= 8 else c)) & M64)
    else:
        c = mix16((w64(data, n - 8) + K1) & M64, a)
        d = mix16((b + n) & M64, (c + w64(data, n - 16)) & M64)
        a = (a + d) & M64
        pos = 0
        remaining = n - 16
        while True:
            a ^= (shift_mix((w64(data, pos) * K1) & M64) * K1) & M64
            a = (a * K1) & M64
            b ^= a
            c ^= (shift_mix((w64(data, pos + 8) * K1) & M64) * K1) & M64
            c = (c * K1) & M64
            d ^= c
            pos += 16
            remaining -= 16
            if remaining <= 0:
                break
    a = mix16(a, c)
    b = mix16(d, b)
    return (a ^ b, mix16(b, a))


def city128_seed(data, seed):
    n = len(data)
    if n < 128:
        return murmur128(data, seed)
    x, y = seed
    z = (n * K1) & M64
    v0 = (ror(y ^ K1, 49) * K1 + w64(data, 0)) & M64
    v = (v0, (ror(v0, 42) * K1 + w64(data, 8)) & M64)
    w = ((ror((y + z) & M64, 35) * K1 + x) & M64, (ror((x + w64(data, 88)) & M64, 53) * K1) & M64)
    pos = 0
    left = n
    while True:
        for _ in range(2):
            x = (ror((x + y + v[0] + w64(data, pos + 16)) & M64, 37) * K1) & M64
            y = (ror((y + v[1] + w64(data, pos + 48)) & M64, 42) * K1) & M64
            x ^= w[1]
            y ^= v[0]
            z = ror(z ^ w[0], 33)
            v = weak32(data, pos, (v[1] * K1) & M64, (x + w[0]) & M64)
            w = weak32(data, pos + 32, (z + w[1]) & M64, y)
            x, z = z, x
            pos += 64
        left -= 128
        if left < 128:
            break
    y = (y + ror(w[0], 37) * K0 + z) & M64
    x = (x + ror((v[0] + z) & M64, 49) * K0) & M64
    done = 0
    while done < left:
        done += 32
        y = (ror((y - x) & M64, 42) * K0 + v[1]) & M64
        w = ((w[0] + w64(data, pos + left - done + 16)) & M64, w[1])
        x = (ror(x, 49) * K0 + w[0]) & M64
        w = ((w[0] + v[0]) & M64, w[1])
        v = weak32(data, pos + left - done, v[0], v[1])
    x = mix16(x, v[0])
    y = mix16(y, w[0])
    return ((mix16((x + v[1]) & M64, w[1]) + y) & M64, mix16((x + w[1]) & M64, (y + v[1]) & M64))


def city128(data):
    n = len(data)
    if n >= 16:
        return city128_seed(data[16:], (w64(data, 0) ^ K3, w64(data, 8)))
    if n >= 8:
        return city128_seed(b"", (w64(data, 0) ^ ((n * K0) & M64), w64(data, n - 8) ^ K1))
    return city128_seed(data, (K0, K1))


def test_bytes(count):
    state = 1
    out = bytearray()
    for _ in range(count):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((state >> 16) & 0xFF)
    return bytes(out)


SEED0 = 0x0123456789ABCDEF
SEED1 = 0xFEDCBA9876543210

if __name__ == "__main__":
    for fixed, expected in ((b"", 0x9AE16A3B2F90404F), (b"abc", 0x3A912F483A4ECE31),
                            (b"*", 0x33585596D7F9915B), (b"http", 0x95D6BC6A71FA4D44),
                            (b"https", 0x0C3F1153D4A46546)):
        if city64(fixed) != expected:
            sys.exit("oracle disagrees with the reference value of %r" % fixed)
    data = test_bytes(300)
    out = sys.stdout
    out.write("// Generated by cityhash_oracle.py: length, CityHash64, CityHash64WithSeeds(SEED0, SEED1),\n")
    out.write("// CityHash128 low, high.\n")
    for n in range(301):
        piece = data[:n]
        lo, hi = city128(piece)
        out.write("    {%d, 0x%016xULL, 0x%016xULL, 0x%016xULL, 0x%016xULL},\n"
                  % (n, city64(piece), city64_seeds(piece, SEED0, SEED1), lo, hi))
