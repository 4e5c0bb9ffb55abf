// CityHash of the 1.0 release series (before 1.1 changed the output). URL list tokens are
// ordered and written out by their CityHash64 value, so every producer and consumer of hashed
// list entries must use exactly this function. Words are read unaligned and little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// A 128-bit value as (low, high).
typedef std::pair<uint64_t, uint64_t> cityhash_uint128;

inline uint64_t Uint128Low64(const cityhash_uint128 &x) { return x.first; }
inline uint64_t Uint128High64(const cityhash_uint128 &x) { return x.second; }

uint64_t CityHash64(const char *buf, size_t len);
// CityHash64WithSeeds with k2 as the first seed.
uint64_t CityHash64WithSeed(const char *buf, size_t len, uint64_t seed);
uint64_t CityHash64WithSeeds(const char *buf, size_t len, uint64_t seed0, uint64_t seed1);
cityhash_uint128 CityHash128(const char *s, size_t len);
cityhash_uint128 CityHash128WithSeed(const char *s, size_t len, cityhash_uint128 seed);
