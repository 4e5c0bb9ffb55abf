// The "quorvex=" cookie codec of the login portal (part of module "policy"). Its state is the
// mode and the key material taken from policy_config at start-up; the key material is a secret
// and is never logged. Warnings quote the cookie as the client sent it, never a decoded name.
#include "policy_cookie.h"

#include <openssl/blowfish.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "groupclient_username.h"
#include "policy.h"
#include "qxlog.h"
#include "qxstring.h"
#include "urlstr.h"

#ifndef QX_COOKIE_XOR_FALLBACK_KEY
#define QX_COOKIE_XOR_FALLBACK_KEY ""
#endif

namespace {

#define POLICY_COOKIE_BLOCK 8

struct policy_cookie_state {
    int mode = 0;
    bool ready = true;  // false: the mode's key material is missing (no codec)
    std::string xor_key;
    BF_KEY bf_key{};
    unsigned char iv[POLICY_COOKIE_BLOCK] = {};
};

policy_cookie_state cookie_state;

// Client text for a log line: control bytes as "\xHH", so that a cookie cannot end the line and
// write one of its own.
std::string policy_cookie_log_text(const char *text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            out += "\\x";
            out += hex[*p >> 4];
            out += hex[*p & 0x0f];
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

bool policy_cookie_printable(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

// Base64 and URL encoding of the protected bytes.
char *policy_cookie_wrap(const unsigned char *bytes, size_t count)
{
    char encoded[POLICY_COOKIE_BUFSIZE];
    if (base64_encode_bin(bytes, count, encoded, sizeof(encoded)) < 0)
        return nullptr;
    char *out = urlencode(encoded);
    if (out == nullptr)
        qxlog_memory_error();
    return out;
}

// Blowfish-CBC with PKCS padding; the cipher length, or 0 when it does not fit `size`.
size_t policy_cookie_encrypt(const unsigned char *plain, size_t count, unsigned char *cipher, size_t size)
{
    size_t pad = POLICY_COOKIE_BLOCK - count % POLICY_COOKIE_BLOCK;
    size_t total = count + pad;
    if (total > size)
        return 0;
    memcpy(cipher, plain, count);
    memset(cipher + count, static_cast<int>(pad), pad);
    unsigned char iv[POLICY_COOKIE_BLOCK];
    memcpy(iv, cookie_state.iv, sizeof(iv));
    BF_cbc_encrypt(cipher, cipher, static_cast<long>(total), &cookie_state.bf_key, iv, BF_ENCRYPT);
    return total;
}

// Decrypts in place; the plain length without its padding, or -1 for a length that is no whole
// number of blocks or padding that does not check.
long policy_cookie_decrypt(unsigned char *bytes, size_t count)
{
    if (count == 0 || count % POLICY_COOKIE_BLOCK != 0)
        return -1;
    unsigned char iv[POLICY_COOKIE_BLOCK];
    memcpy(iv, cookie_state.iv, sizeof(iv));
    BF_cbc_encrypt(bytes, bytes, static_cast<long>(count), &cookie_state.bf_key, iv, BF_DECRYPT);
    unsigned pad = bytes[count - 1];
    if (pad == 0 || pad > POLICY_COOKIE_BLOCK)
        return -1;
    for (size_t i = count - pad; i < count; i++)
        if (bytes[i] != pad)
            return -1;
    return static_cast<long>(count - pad);
}

// The name of decrypted or un-XORed bytes: up to the first line feed (or NUL when nul_ends), every
// byte printable, not empty. A new text or null.
char *policy_cookie_name(const unsigned char *bytes, size_t count, bool nul_ends)
{
    size_t end = 0;
    while (end < count && bytes[end] != '\n' && !(nul_ends && bytes[end] == 0))
        end++;
    if (end == 0)
        return nullptr;
    for (size_t i = 0; i < end; i++)
        if (!policy_cookie_printable(bytes[i]))
            return nullptr;
    char *out = strndup(reinterpret_cast<const char *>(bytes), end);
    if (out == nullptr)
        qxlog_memory_error();
    return out;
}

// Bytes that a valid Base64 text of only alphabet characters and "=" stands for: whole groups of
// four, less the "=" padding at its end.
size_t policy_cookie_base64_size(const char *text, size_t len)
{
    size_t bytes = len / 4 * 3;
    size_t pad = 0;
    while (pad < 2 && pad < len && text[len - 1 - pad] == '=')
        pad++;
    return bytes >= pad ? bytes - pad : 0;
}

}  // namespace

void policy_cookie_setup(void)
{
    const policy_settings &s = policy_config;
    policy_cookie_clear();
    cookie_state.mode = s.policy_auth_cookie_encryption;
    cookie_state.ready = true;
    if (cookie_state.mode == 1) {
        const std::string &key = s.policy_auth_cookie_encryption_key;
        cookie_state.xor_key = key.empty() ? std::string(QX_COOKIE_XOR_FALLBACK_KEY) : key;
        cookie_state.ready = !cookie_state.xor_key.empty();
    } else if (cookie_state.mode == 2) {
        const std::string &key = s.policy_auth_cookie_encryption_key;
        const std::string &iv = s.policy_auth_cookie_encryption_iv;
        // Converted again here to learn whether the texts were usable; short ones stay padded with 0.
        unsigned char key_bin[16] = {};
        unsigned char iv_bin[POLICY_COOKIE_BLOCK] = {};
        cookie_state.ready = !key.empty() && !iv.empty() &&
                             string_hex_to_bin(key.c_str(), key_bin, sizeof(key_bin)) == 0 &&
                             string_hex_to_bin(iv.c_str(), iv_bin, sizeof(iv_bin)) == 0;
        if (cookie_state.ready) {
            BF_set_key(&cookie_state.bf_key, sizeof(key_bin), key_bin);
            memcpy(cookie_state.iv, iv_bin, sizeof(iv_bin));
        }
        explicit_bzero(key_bin, sizeof(key_bin));
        explicit_bzero(iv_bin, sizeof(iv_bin));
    }
}

int policy_cookie_fallback_key(void)
{
    return QX_COOKIE_XOR_FALLBACK_KEY[0] != '\0';
}

void policy_cookie_clear(void)
{
    explicit_bzero(cookie_state.xor_key.data(), cookie_state.xor_key.size());
    cookie_state.xor_key.clear();
    explicit_bzero(&cookie_state.bf_key, sizeof(cookie_state.bf_key));
    explicit_bzero(cookie_state.iv, sizeof(cookie_state.iv));
    cookie_state.mode = 0;
    cookie_state.ready = true;
}

char *policy_encode_cookie(const char *text)
{
    if (text == nullptr || !cookie_state.ready)
        return nullptr;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t count = strlen(text);
    unsigned char work[POLICY_COOKIE_BUFSIZE];
    switch (cookie_state.mode) {
    case 0:
        return policy_cookie_wrap(bytes, count);
    case 1: {
        if (count > sizeof(work))
            return nullptr;
        const std::string &key = cookie_state.xor_key;
        for (size_t i = 0; i < count; i++)
            work[i] = static_cast<unsigned char>(bytes[i] ^ static_cast<unsigned char>(key[i % key.size()]));
        char *out = policy_cookie_wrap(work, count);
        explicit_bzero(work, count);
        return out;
    }
    case 2: {
        size_t total = policy_cookie_encrypt(bytes, count, work, sizeof(work));
        return total ? policy_cookie_wrap(work, total) : nullptr;
    }
    default: {
        char *out = strdup(text);
        if (out == nullptr)
            qxlog_memory_error();
        return out;
    }
    }
}

char *policy_decode_cookie(const char *cookie, int length)
{
    if (cookie == nullptr || length <= 0 || !cookie_state.ready)
        return nullptr;
    // The value may sit inside a longer text: only its first length bytes are read.
    std::string value(cookie, strnlen(cookie, static_cast<size_t>(length)));
    char *decoded = qxurldecode(value.c_str());
    if (decoded == nullptr) {
        qxlog_send(QXLOG_MESSAGE, "Warning: Authenticated Redirect cookie was not properly URL encoded, cookie '%s'\n",
                   policy_cookie_log_text(value.c_str()).c_str());
        return nullptr;
    }
    size_t len = strlen(decoded);
    if (base64_isEncoded(decoded, len) != 0) {
        qxlog_send(QXLOG_MESSAGE, "Warning: Authenticated Redirect cookie was not properly base64 encoded, cookie '%s'\n",
                   policy_cookie_log_text(decoded).c_str());
        free(decoded);
        return nullptr;
    }
    size_t count = policy_cookie_base64_size(decoded, len);
    if (count == 0) {
        qxlog_send(QXLOG_MESSAGE, "Warning: Authenticated Redirect cookie was not properly base64 decoded '%s\n",
                   policy_cookie_log_text(decoded).c_str());
        free(decoded);
        return nullptr;
    }
    if (count > POLICY_COOKIE_BUFSIZE - 1) {
        qxlog_send(QXLOG_MESSAGE, "Warning: Authenticated Redirect cookie was to long at %zu bytes\n", count);
        free(decoded);
        return nullptr;
    }
    // Room for the padding bits of the last group and the decoder's closing NUL.
    unsigned char bytes[POLICY_COOKIE_BUFSIZE + 4];
    base64_decode_bin(decoded, bytes, sizeof(bytes));
    free(decoded);

    char *out = nullptr;
    switch (cookie_state.mode) {
    case 0:
        bytes[count] = 0;
        out = strdup(reinterpret_cast<const char *>(bytes));
        if (out == nullptr)
            qxlog_memory_error();
        break;
    case 1: {
        const std::string &key = cookie_state.xor_key;
        for (size_t i = 0; i < count; i++)
            bytes[i] = static_cast<unsigned char>(bytes[i] ^ static_cast<unsigned char>(key[i % key.size()]));
        out = policy_cookie_name(bytes, count, false);
        break;
    }
    case 2: {
        long plain = policy_cookie_decrypt(bytes, count);
        if (plain >= 0)
            out = policy_cookie_name(bytes, static_cast<size_t>(plain), true);
        break;
    }
    default:
        break;
    }
    explicit_bzero(bytes, count);
    return out;
}

char *policy_decode_cookie_username(const char *cookie, int length)
{
    if (!policy_setting_load(policy_config.policy_auth_redirect_enabled))
        return nullptr;
    char *name = policy_decode_cookie(cookie, length);
    if (name != nullptr && groupclient_module_groupclient_validate_username(name) != 0) {
        free(name);
        return nullptr;
    }
    return name;
}
