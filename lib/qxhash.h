// Hash functions: the lookup3 32-bit family (pool numbers of the master-database URL key) and
// SHA-1 with the classic context interface (URL digests). No state, no locks, no logging.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- lookup3 ----------------------------------------------------------------------------
// `length` counts 32-bit words for the word forms and bytes for the byte forms. The two-result
// forms take their seeds in *pc and *pb and leave the two results there (*pc is the better one).

uint32_t hashword(const uint32_t *k, size_t length, uint32_t initval);
void hashword2(const uint32_t *k, size_t length, uint32_t *pc, uint32_t *pb);
// Bytes read as little-endian words; the value does not depend on the buffer's alignment.
uint32_t hashlittle(const void *key, size_t length, uint32_t initval);
void hashlittle2(const void *key, size_t length, uint32_t *pc, uint32_t *pb);
// Bytes read as big-endian words.
uint32_t hashbig(const void *key, size_t length, uint32_t initval);

// ---- SHA-1 ------------------------------------------------------------------------------

#define SHA1HashSize 20

// Result codes of the SHA1* calls.
enum {
    shaSuccess = 0,
    shaNull = 1,          // a null argument
    shaInputTooLong = 2,  // more than 2^64 - 1 bits fed
    shaStateError = 3     // input after the result was taken
};

struct SHA1Context {
    uint32_t Intermediate_Hash[SHA1HashSize / 4];
    uint32_t Length_Low;   // message length in bits, low word
    uint32_t Length_High;  // message length in bits, high word
    int_least16_t Message_Block_Index;
    uint8_t Message_Block[64];
    int Computed;   // 1 once the digest has been taken
    int Corrupted;  // the first error code met, 0 while none
};

int SHA1Reset(SHA1Context *context);
int SHA1Input(SHA1Context *context, const uint8_t *message_array, unsigned int length);
// Pads the message on the first call; writes the 20 digest bytes (big-endian state words).
int SHA1Result(SHA1Context *context, uint8_t Message_Digest[SHA1HashSize]);

// Raw 20-byte SHA-1 of `length` bytes into `digest` (not hexadecimal text).
// 0 on success, -1 when any step fails (null digest, negative length, null data with a length).
int calcsha1(const void *data, int length, unsigned char *digest);
