#include "qxhash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char FOUR_SCORE[] = "Four score and seven years ago";  // 30 bytes

std::vector<uint8_t> pattern_bytes(size_t count)
{
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 3));
    return out;
}

std::string hex(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// OpenSSL's SHA-1 as the independent reference.
std::string openssl_sha1(const uint8_t *data, size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EXPECT_EQ(EVP_Digest(data, len, md, &md_len, EVP_sha1(), nullptr), 1);
    return hex(md, md_len);
}

}  // namespace

TEST(QxhashLookup3, PublishedValues)
{
    struct Case {
        const char *text;
        size_t len;
        uint32_t initval;
        uint32_t expected;
    } cases[] = {
        {"", 0, 0, 0xdeadbeef},
        {"abc", 3, 5381, 0x55697635},
        {FOUR_SCORE, 30, 0, 0x17770551},
        {FOUR_SCORE, 30, 1, 0xcd628161},
    };
    for (const Case &c : cases) {
        // The same bytes at every alignment give the same value.
        for (size_t shift = 0; shift < 8; shift++) {
            std::vector<char> buf(c.len + shift + 1);
            memcpy(buf.data() + shift, c.text, c.len);
            EXPECT_EQ(hashlittle(buf.data() + shift, c.len, c.initval), c.expected)
                << '"' << c.text << "\" shift " << shift;
        }
    }
}

TEST(QxhashLookup3, TwoResultForms)
{
    struct Case {
        const char *text;
        size_t len;
        uint32_t pc, pb;
        uint32_t out_c, out_b;
    } cases[] = {
        {"", 0, 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0, 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {FOUR_SCORE, 30, 0, 0, 0x17770551, 0xce7226e6},
        {FOUR_SCORE, 30, 0, 1, 0xe3607cae, 0xbd371de4},
        {FOUR_SCORE, 30, 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const Case &c : cases) {
        uint32_t pc = c.pc, pb = c.pb;
        hashlittle2(c.text, c.len, &pc, &pb);
        EXPECT_EQ(pc, c.out_c) << c.len << " " << c.pc << " " << c.pb;
        EXPECT_EQ(pb, c.out_b) << c.len << " " << c.pc << " " << c.pb;
        // With pb = 0 the first result is the one-result form.
        if (c.pb == 0) {
            EXPECT_EQ(pc, hashlittle(c.text, c.len, c.pc));
        }
    }
}

TEST(QxhashLookup3, WordAndByteFormsAgreeOnEveryTailLength)
{
    // hashword over n words equals hashlittle over the same 4n bytes read little-endian, and
    // hashbig over the bytes of big-endian words; lengths 0..40 cover every tail case.
    std::vector<uint8_t> bytes = pattern_bytes(4 * 40);
    for (size_t words = 0; words <= 40; words++) {
        std::vector<uint32_t> le(words), be(words);
        std::vector<uint8_t> be_bytes(4 * words);
        for (size_t i = 0; i < words; i++) {
            const uint8_t *p = &bytes[4 * i];
            le[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
            be[i] = le[i];
            for (int j = 0; j < 4; j++)
                be_bytes[4 * i + j] = static_cast<uint8_t>(be[i] >> (24 - 8 * j));
        }
        for (uint32_t init : {0u, 17u, 0xffffffffu}) {
            uint32_t word_hash = hashword(le.data(), words, init);
            EXPECT_EQ(hashlittle(bytes.data(), 4 * words, init), word_hash) << words << " words";
            EXPECT_EQ(hashbig(be_bytes.data(), 4 * words, init), word_hash) << words << " words";

            uint32_t wc = init, wb = 99, lc = init, lb = 99;
            hashword2(le.data(), words, &wc, &wb);
            hashlittle2(bytes.data(), 4 * words, &lc, &lb);
            EXPECT_EQ(wc, lc) << words << " words";
            EXPECT_EQ(wb, lb) << words << " words";
        }
    }
}

TEST(QxhashLookup3, EveryByteOfTheTailCounts)
{
    // Changing any one byte of inputs of 1..25 bytes changes each byte form.
    for (size_t len = 1; len <= 25; len++) {
        std::vector<uint8_t> data = pattern_bytes(len);
        uint32_t little = hashlittle(data.data(), len, 0);
        uint32_t big = hashbig(data.data(), len, 0);
        for (size_t i = 0; i < len; i++) {
            std::vector<uint8_t> changed = data;
            changed[i] ^= 0x01;
            EXPECT_NE(hashlittle(changed.data(), len, 0), little) << len << " byte " << i;
            EXPECT_NE(hashbig(changed.data(), len, 0), big) << len << " byte " << i;
        }
    }
}

TEST(QxhashSha1, Calcsha1KnownDigests)
{
    std::string million(1000000, 'a');
    struct Case {
        std::string input;
        const char *digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case &c : cases) {
        unsigned char digest[SHA1HashSize];
        memset(digest, 0xee, sizeof digest);
        ASSERT_EQ(calcsha1(c.input.data(), static_cast<int>(c.input.size()), digest), 0);
        EXPECT_EQ(hex(digest, sizeof digest), c.digest) << "length " << c.input.size();
    }
    unsigned char digest[SHA1HashSize];
    EXPECT_EQ(calcsha1(nullptr, 0, digest), 0);
    EXPECT_EQ(hex(digest, sizeof digest), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(QxhashSha1, Calcsha1RefusesBadArguments)
{
    unsigned char digest[SHA1HashSize];
    EXPECT_EQ(calcsha1("abc", 3, nullptr), -1);
    EXPECT_EQ(calcsha1("abc", -1, digest), -1);
    EXPECT_EQ(calcsha1(nullptr, 3, digest), -1);
}

TEST(QxhashSha1, EveryLengthAroundTheBlockEdgesMatchesOpenssl)
{
    // Lengths 0..200 cross the one- and two-block padding cases (55, 56, 63, 64, 119, 120...).
    std::vector<uint8_t> data = pattern_bytes(200);
    for (size_t len = 0; len <= 200; len++) {
        unsigned char digest[SHA1HashSize];
        ASSERT_EQ(calcsha1(data.data(), static_cast<int>(len), digest), 0);
        EXPECT_EQ(hex(digest, sizeof digest), openssl_sha1(data.data(), len)) << "length " << len;
    }
}

TEST(QxhashSha1, PiecewiseInputEqualsOneCall)
{
    std::vector<uint8_t> data = pattern_bytes(1000);
    unsigned char whole[SHA1HashSize];
    ASSERT_EQ(calcsha1(data.data(), 1000, whole), 0);
    for (unsigned piece : {1u, 3u, 63u, 64u, 65u, 333u}) {
        SHA1Context ctx;
        ASSERT_EQ(SHA1Reset(&ctx), shaSuccess);
        for (size_t at = 0; at < data.size(); at += piece) {
            unsigned n = static_cast<unsigned>(std::min<size_t>(piece, data.size() - at));
            ASSERT_EQ(SHA1Input(&ctx, data.data() + at, n), shaSuccess);
        }
        uint8_t digest[SHA1HashSize];
        ASSERT_EQ(SHA1Result(&ctx, digest), shaSuccess);
        EXPECT_EQ(hex(digest, sizeof digest), hex(whole, sizeof whole)) << "pieces of " << piece;
    }
}

TEST(QxhashSha1, ContextResultCodes)
{
    SHA1Context ctx;
    uint8_t digest[SHA1HashSize], again[SHA1HashSize];
    const uint8_t abc[] = {'a', 'b', 'c'};

    EXPECT_EQ(SHA1Reset(nullptr), shaNull);
    EXPECT_EQ(SHA1Input(nullptr, abc, 3), shaNull);
    EXPECT_EQ(SHA1Result(nullptr, digest), shaNull);

    ASSERT_EQ(SHA1Reset(&ctx), shaSuccess);
    EXPECT_EQ(SHA1Input(&ctx, nullptr, 3), shaNull);
    EXPECT_EQ(SHA1Input(&ctx, nullptr, 0), shaSuccess);  // nothing to read
    EXPECT_EQ(SHA1Result(&ctx, nullptr), shaNull);
    ASSERT_EQ(SHA1Input(&ctx, abc, 3), shaSuccess);
    ASSERT_EQ(SHA1Result(&ctx, digest), shaSuccess);
    EXPECT_EQ(hex(digest, sizeof digest), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // Taking the result again gives the same digest.
    ASSERT_EQ(SHA1Result(&ctx, again), shaSuccess);
    EXPECT_EQ(hex(again, sizeof again), hex(digest, sizeof digest));

    // Input after the result is a state error that sticks until the next reset.
    EXPECT_EQ(SHA1Input(&ctx, abc, 3), shaStateError);
    EXPECT_EQ(SHA1Result(&ctx, again), shaStateError);
    ASSERT_EQ(SHA1Reset(&ctx), shaSuccess);
    ASSERT_EQ(SHA1Input(&ctx, abc, 3), shaSuccess);
    ASSERT_EQ(SHA1Result(&ctx, again), shaSuccess);
    EXPECT_EQ(hex(again, sizeof again), hex(digest, sizeof digest));
}

TEST(QxhashSha1, LengthCounterOverflowIsInputTooLong)
{
    // A context that has already counted 2^64 - 8 bits: one more byte overflows the counter.
    SHA1Context ctx;
    ASSERT_EQ(SHA1Reset(&ctx), shaSuccess);
    ctx.Length_Low = 0xfffffff8u;
    ctx.Length_High = 0xffffffffu;
    const uint8_t byte = 'x';
    EXPECT_EQ(SHA1Input(&ctx, &byte, 1), shaInputTooLong);
    EXPECT_EQ(SHA1Input(&ctx, &byte, 1), shaInputTooLong);
    uint8_t digest[SHA1HashSize];
    EXPECT_EQ(SHA1Result(&ctx, digest), shaInputTooLong);
}
