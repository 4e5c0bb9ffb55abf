// The login portal's cookie codec: known cookies of each mode and their way back, the failures
// of decoding (never a decoded name in a message, never a byte past the buffers), the Blowfish
// mode against the openssl command, the user-name gate and the codec without key material.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "groupclient_username.h"
#include "policy.h"
#include "policy_cookie.h"
#include "policy_settings.h"
#include "process.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "urlstr.h"

namespace {

// Both are written in hexadecimal: 32 digits for a 16-byte key and 16 digits for an 8-byte vector,
// which is the block size of Blowfish. The openssl command below takes the same strings unchanged.
const char kKey2[] = "00112233445566778899aabbccddeeff";
const char kIv2[] = "0102030405060708";

// The strings handed to Text are released with free(), so a plain unique_ptr, which would use
// delete, does not fit them.
struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// Takes ownership of p and frees it on return, so the caller must not use the pointer again. Null
// becomes "<null>", which keeps a refused cookie apart from an empty name in the comparisons.
std::string text_or_null(char *p)
{
    Text owned(p);
    return owned ? std::string(owned.get()) : std::string("<null>");
}

// Sets the codec's mode and key material as a start-up load would, and puts everything back.
class PolicyCookie : public ::testing::Test {
protected:
    void SetUp() override { saved_ = policy_config; }
    void TearDown() override
    {
        // The saved settings must be back before the setup call. In the other order the codec
        // would be set up from the last test's mode and key, and the next test would start with
        // it.
        policy_config = saved_;
        policy_cookie_setup();
    }
    // The arguments left out mean no key, no vector and the portal switched on. The settings are
    // written first and policy_cookie_setup() is called last, since it is what puts a changed mode
    // or key into effect.
    static void codec(int mode, const std::string &key = "", const std::string &iv = "", int redirect = 1)
    {
        policy_config.policy_auth_cookie_encryption = mode;
        policy_config.policy_auth_cookie_encryption_key = key;
        policy_config.policy_auth_cookie_encryption_iv = iv;
        policy_config.policy_auth_redirect_enabled = redirect;
        policy_cookie_setup();
    }
    static std::string encode(const std::string &name) { return text_or_null(policy_encode_cookie(name.c_str())); }
    static std::string decode(const std::string &cookie)
    {
        // The length is passed on its own, so the decoder is not told where the text ends by a
        // terminator.
        return text_or_null(policy_decode_cookie(cookie.data(), static_cast<int>(cookie.size())));
    }
    // The cookie value of raw protected bytes (Base64, then URL encoding).
    static std::string wrap(const std::string &bytes)
    {
        // Base64 turns three bytes into four characters, so twice the size plus 8 leaves room for
        // the padding and the terminator even when the input is empty.
        std::vector<char> b64(bytes.size() * 2 + 8);
        base64_encode_bin(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), b64.data(), b64.size());
        return text_or_null(urlencode(b64.data()));
    }
    // A second XOR, written apart from the codec, lets the tests build cookies for texts of their
    // choice. The key is repeated over the text and must not be empty, because its size is the
    // divisor.
    static std::string xor_bytes(const std::string &text, const std::string &key)
    {
        std::string out = text;
        for (size_t i = 0; i < out.size(); i++)
            out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
        return out;
    }

private:
    policy_settings saved_;
};

TEST_F(PolicyCookie, EachModeWritesTheKnownCookieAndReadsItBack)
{
    struct Case {
        int mode;
        const char *key;
        const char *iv;
        const char *name;
        const char *cookie;
    };
    // Mode 0 is Base64 alone: alice gives YWxpY2U= and the '=' is URL-encoded as %3d. In mode 1
    // the text is first XORed with the repeated key: abcd under abc gives the bytes 00 00 00 05,
    // since 'd' meets 'a' again, and these encode to AAAABQ==. Rows with a null cookie check only
    // the way back.
    const Case cases[] = {
        {0, "", "", "alice", "YWxpY2U%3d"},
        {0, "", "", "bob", "Ym9i"},
        // The fourth byte wraps around to the first key byte.
        {1, "key", "", "bobby", "CQobCRw%3d"},
        {1, "abc", "", "abcd", "AAAABQ%3d%3d"},
        {2, kKey2, kIv2, "alice", "6JHLS%2fTIpFA%3d"},
        // A name of exactly one block gets a whole block of padding.
        {2, kKey2, kIv2, "abcdefgh", nullptr},
        {2, kKey2, kIv2, "dom\\user", nullptr},
        {1, "k", "", "o'neil@example.test", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.name);
        codec(c.mode, c.key, c.iv);
        const std::string cookie = encode(c.name);
        if (c.cookie) {
            EXPECT_EQ(cookie, c.cookie);
        }
        // This holds for every mode: the padding sign of Base64 must never appear raw in the
        // cookie value.
        EXPECT_EQ(cookie.find('='), std::string::npos);
        // The capture starts after the encoding, so the check for an empty text below speaks of
        // the decoder alone: a good cookie is read without a message.
        qxtest::StderrCapture err;
        EXPECT_EQ(decode(cookie), c.name);
        EXPECT_EQ(err.text(), "");
    }
}

TEST_F(PolicyCookie, AnotherModeEncodesNothingAndDecodesNothing)
{
    // With a mode that is none of 0, 1 and 2 the two directions differ. Encoding gives the name
    // back unchanged, while decoding refuses even a cookie that mode 0 would read as alice.
    codec(3);
    EXPECT_EQ(encode("alice"), "alice");
    EXPECT_EQ(decode("YWxpY2U%3d"), "<null>");
    EXPECT_EQ(text_or_null(policy_encode_cookie(nullptr)), "<null>");
}

TEST_F(PolicyCookie, DecodeFailuresGiveNullAndQuoteOnlyTheCookie)
{
    // Four characters carry three bytes, so 2800 of them make 2100 bytes, the number quoted in the
    // "to long" message.
    const std::string long_b64(2800, 'A');  // 2100 bytes once decoded
    struct Case {
        const char *what;
        int mode;
        const char *key;
        std::string cookie;
        const char *expected;
        const char *message;  // a line the decoder must write, or null for none
    };
    // The first four cases fail before any name is seen, and their messages may quote the cookie
    // or its length. The others fail on the unprotected text and must stay silent. The line feed
    // in %0aforged appears as \x0a, so a cookie cannot begin a log line of its own. Twelve bytes
    // are not a whole number of 8-byte blocks; eight are, but they do not decrypt to valid
    // padding.
    const Case cases[] = {
        {"outside the alphabet", 0, "", "*", "<null>",
         "Warning: Authenticated Redirect cookie was not properly base64 encoded, cookie '*'\n"},
        {"control bytes are escaped", 0, "", "%0aforged", "<null>",
         "Warning: Authenticated Redirect cookie was not properly base64 encoded, cookie '\\x0aforged'\n"},
        {"no whole group", 0, "", "YW", "<null>", "Warning: Authenticated Redirect cookie was not properly base64 decoded 'YW\n"},
        {"over-long", 0, "", long_b64, "<null>", "Warning: Authenticated Redirect cookie was to long at 2100 bytes\n"},
        {"mode 1 ends at a line feed", 1, "key", wrap(xor_bytes("ab\ncd", "key")), "ab", nullptr},
        {"mode 1 control byte", 1, "key", wrap(xor_bytes("a\x01" "b", "key")), "<null>", nullptr},
        {"mode 1 line feed first", 1, "key", wrap(xor_bytes("\nab", "key")), "<null>", nullptr},
        {"mode 2 twelve bytes", 2, kKey2, wrap("0123456789ab"), "<null>", nullptr},
        {"mode 2 bad padding", 2, kKey2, wrap("01234567"), "<null>", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The vector is set for mode 2 alone. Setting up the codec before the capture starts keeps
        // start-up messages out of the compared text.
        codec(c.mode, c.key, c.mode == 2 ? kIv2 : "");
        qxtest::StderrCapture err;
        EXPECT_EQ(decode(c.cookie), c.expected);
        const std::string text = err.text();
        if (c.message) {
            // The whole captured text is compared, so a second line from the decoder would fail
            // the case as well.
            EXPECT_EQ(text, c.message);
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TEST_F(PolicyCookie, BlowfishNamesWithControlBytesAreRefusedUnseen)
{
    codec(2, kKey2, kIv2);
    // Encoding accepts these names; the refusal comes from decoding. The first literal is split
    // because "\x01ce" would be read as one longer hexadecimal escape.
    for (const char *name : {"ali\x01" "ce", "\x7f", "al\tce"}) {
        const std::string cookie = encode(name);
        ASSERT_NE(cookie, "<null>");
        qxtest::StderrCapture err;
        EXPECT_EQ(decode(cookie), "<null>");
        EXPECT_EQ(err.text(), "");
    }
    // Only the text before a line feed or NUL counts.
    EXPECT_EQ(decode(encode("bob\nroot")), "bob");
}

TEST_F(PolicyCookie, OnlyTheGivenLengthIsRead)
{
    codec(0);
    const std::string cookie = encode("alice") + "; other=1";
    // The cookie for alice, YWxpY2U%3d, is exactly 10 characters long. The text behind it, ";
    // other=1", stands for the rest of a Cookie header and would spoil the decoding if it were
    // read.
    EXPECT_EQ(text_or_null(policy_decode_cookie(cookie.data(), 10)), "alice");
    EXPECT_EQ(text_or_null(policy_decode_cookie(cookie.data(), 0)), "<null>");
    EXPECT_EQ(text_or_null(policy_decode_cookie(nullptr, 4)), "<null>");
}

// The portal's own tool decrypts what the daemon writes and writes what the daemon reads.
TEST_F(PolicyCookie, BlowfishCookiesMatchTheOpensslCommand)
{
    codec(2, kKey2, kIv2);
    qxtest::TempDir dir;
    // Writes the input to a file, runs the command with the test's key and vector, and returns
    // what it wrote. The exit status is checked inside, with openssl's own error text shown on
    // failure.
    auto openssl = [&](const std::vector<std::string> &args, const std::string &in) {
        qxtest::write_file(dir.file("in"), in);
        qxtest::ProcessOptions run;
        run.program = "openssl";
        run.args = args;
        // OpenSSL 3 keeps Blowfish in its legacy provider. Naming a provider stops the default one
        // from being loaded by itself, so both have to be named.
        run.args.insert(run.args.end(), {"-K", kKey2, "-iv", kIv2, "-provider", "legacy", "-provider", "default",
                                         "-in", dir.file("in"), "-out", dir.file("out")});
        run.stderr_path = dir.file("err");
        qxtest::Process proc;
        // The -1 stays in place if the program cannot be started or does not end in time, so the
        // status check below does not pass by chance.
        int status = -1;
        EXPECT_TRUE(proc.start(run) && proc.wait_exit(qxtest::kEventWait, &status));
        EXPECT_EQ(qxtest::describe_status(status), "exit 0") << qxtest::read_file(dir.file("err"));
        return qxtest::read_file(dir.file("out"));
    };
    const std::string cookie = encode("carol.smith");
    Text url_decoded(qxurldecode(cookie.c_str()));
    ASSERT_TRUE(url_decoded);
    unsigned char cipher[64] = {};
    int n = base64_decode_bin(url_decoded.get(), cipher, sizeof(cipher));
    ASSERT_GE(n, 16);
    // The 11 bytes of carol.smith are padded to two blocks of 8, so exactly 16 bytes go to the
    // command. A longer input with stray bytes at the end would break the padding check.
    EXPECT_EQ(openssl({"enc", "-d", "-bf-cbc"}, std::string(reinterpret_cast<char *>(cipher), 16)), "carol.smith");

    // This name has 17 bytes and is padded to 24, so the way back covers a chain of three blocks,
    // with the last one mostly padding.
    const std::string theirs = openssl({"enc", "-bf-cbc"}, "dave@example.test");
    EXPECT_EQ(decode(wrap(theirs)), "dave@example.test");
}

// The gate asks for two things: the portal must be switched on and the decoded name must pass the
// character rule. With the portal off, even alice gives null.
TEST_F(PolicyCookie, UsernameNeedsThePortalAndAnAcceptableName)
{
    struct Case {
        const char *name;
        bool accepted;
    };
    const Case cases[] = {
        {"alice", true}, {"dom\\user", true}, {"o'neil", true}, {"a.b@x", true}, {"x#+_|=-Z9", true},
        {"a b", false},  {"a;b", false},      {"a\r\n", false}, {"\xc3\xa9", false}, {"a\"b", false},
    };
    for (int redirect : {1, 0}) {
        codec(0, "", "", redirect);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " redirect " + std::to_string(redirect));
            // The cookies come from the real encoder, which takes names that the gate refuses, so
            // a refusal here is not caused by a malformed cookie.
            const std::string cookie = encode(c.name);
            EXPECT_EQ(text_or_null(policy_decode_cookie_username(cookie.data(), static_cast<int>(cookie.size()))),
                      redirect && c.accepted ? c.name : "<null>");
        }
    }
}

TEST(GroupclientUsername, TheRuleAcceptsOnlyItsCharacters)
{
    // The validator returns 0 for acceptable and 1 for refused. Null and the empty string count as
    // acceptable, so a caller that needs a name has to test for one itself.
    EXPECT_EQ(groupclient_module_groupclient_validate_username(nullptr), 0);
    EXPECT_EQ(groupclient_module_groupclient_validate_username(""), 0);
    EXPECT_EQ(groupclient_module_groupclient_validate_username("AZaz09#+@_.|\\'=-"), 0);
    // The list holds characters that often have a meaning of their own in patterns, such as *, [,
    // ^ and $, along with a slash, a space, a tab and a letter outside ASCII.
    for (const char *bad : {"a b", "a/b", "a*", "[a]", "a^", "a$", "\xc3\xa9", "a\tb"})
        EXPECT_EQ(groupclient_module_groupclient_validate_username(bad), 1) << bad;
}

// Start-up with key material missing: no codec and the mode-1 line; with the portal on and plain
// Base64 cookies, the warning that names can be forged.
TEST_F(PolicyCookie, ModesWithoutKeyMaterialHaveNoCodec)
{
    struct Case {
        std::vector<std::string> lines;
        const char *message;  // an error line the start-up must write, or null
        bool codec;
    };
    const std::string mode1 = "policy: cookie encryption 1 (XOR) requires encryption key.";
    const std::string forged =
        "policy: auth redirect is enabled with cookie encryption 0, cookie user names can be forged.";
    const std::string blowfish =
        "policy: cookie encryption 2 (Blowfish) requires encryption key and initialization vector.";
    // Blowfish needs both the key and the vector, and the third case shows that the key alone is
    // not enough. In the fourth, 12g4 has a digit that is not hexadecimal. A codec and a message
    // do not exclude each other: plain Base64 with the portal on works but draws the warning.
    const Case cases[] = {
        {{"policy_auth_cookie_encryption 1"}, mode1.c_str(), false},
        {{"policy_auth_cookie_encryption 2"}, blowfish.c_str(), false},
        {{"policy_auth_cookie_encryption 2", std::string("policy_auth_cookie_encryption_key ") + kKey2}, blowfish.c_str(),
         false},
        {{"policy_auth_cookie_encryption 2", "policy_auth_cookie_encryption_key 12g4",
          std::string("policy_auth_cookie_encryption_iv ") + kIv2},
         "policy: cookie encryption key is not a valid hexadecimal string.", false},
        // A short key is padded with zero bytes.
        {{"policy_auth_cookie_encryption 2", "policy_auth_cookie_encryption_key 0a0b",
          "policy_auth_cookie_encryption_iv 01"},
         nullptr, true},
        {{"policy_auth_cookie_encryption 0", "policy_auth_redirect_enabled 1"}, forged.c_str(), true},
        {{"policy_auth_cookie_encryption 0"}, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines[0] + (c.lines.size() > 1 ? " " + c.lines[1] : ""));
        // The settings start from their defaults in each case; otherwise a key from the previous
        // one could stay and hide that it is missing now.
        policy_config = policy_settings{};
        configuration *conf = config_configuration_create();
        for (const std::string &line : c.lines)
            config_configuration_add_line(conf, "%s", line.c_str());
        QuorvexPolicy policy{};
        // A URL is set so that the case with the portal on draws the warning about forged names
        // and not one about a missing URL. It points at a literal, so it must not be written to or
        // freed.
        policy.auth_portal_url = const_cast<char *>("http://portal.test/");
        std::string err;
        {
            qxtest::StderrCapture capture;
            // The result is 0 in every case: missing or malformed key material leaves the portal
            // without a codec but does not stop the start-up.
            EXPECT_EQ(policy_config_initialize(1, conf, &policy, nullptr), 0);
            err = capture.text();
        }
        config_configuration_free(conf);
        if (c.message) {
            EXPECT_NE(err.find(std::string(c.message) + "\n"), std::string::npos) << err;
        } else {
            // Where no message is expected, no line with the "policy: " prefix may appear at all,
            // whatever its wording.
            EXPECT_EQ(err.find("policy: "), std::string::npos) << err;
        }
        // Eight bytes make one whole Blowfish block, so without a codec the refusal below cannot
        // be put down to a wrong length.
        const std::string cookie = wrap("12345678");
        EXPECT_EQ(encode("alice") != "<null>", c.codec);
        if (!c.codec) {
            EXPECT_EQ(decode(cookie), "<null>");
            EXPECT_EQ(decode("YWxpY2U%3d"), "<null>");
        }
    }
}

}  // namespace
