// Client-filter agent token: text form, scrambler and session ids. Everything works on the
// caller's buffers; agent input never makes a field grow past its size.
#include "vantor_secret.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include <string>

#include "qxlog.h"
#include "urlstr.h"

namespace {

const char vantor_secret_marker = '@';

// The digest of the empty text as Base64 (what a cleared uninstall password reads as).
const size_t vantor_md5_size = 16;

// Fields of the token text, counted from 1, that the decoder reads into the record.
struct vantor_secret_field {
    int position;
    size_t offset;
    size_t size;
};

#define VANTOR_FIELD(pos, name) {pos, offsetof(vantorSecret, name), sizeof(((vantorSecret *)nullptr)->name)}
const vantor_secret_field vantor_secret_fields[] = {
    VANTOR_FIELD(1, sessionID),     VANTOR_FIELD(2, masterAccount), VANTOR_FIELD(3, clientName),
    VANTOR_FIELD(7, guid),          VANTOR_FIELD(8, version),       VANTOR_FIELD(9, profilestart),
    VANTOR_FIELD(10, lang),         VANTOR_FIELD(11, customAction), VANTOR_FIELD(12, dugClientName),
    VANTOR_FIELD(14, dugGroupName),
};
#undef VANTOR_FIELD

const int vantor_field_uninst = 4;
const int vantor_field_auth_redirect = 13;
const int vantor_field_count = 14;

char *vantor_field_at(vantorSecret *secret, const vantor_secret_field &field)
{
    return reinterpret_cast<char *>(secret) + field.offset;
}

// Copies at most size - 1 bytes of text and terminates.
void vantor_copy_cut(char *dst, size_t size, const char *text, size_t length)
{
    if (length > size - 1)
        length = size - 1;
    memcpy(dst, text, length);
    dst[length] = 0;
}

// The text of one field as it goes into the token: up to its first blank or control character
// (a blank inside a field would shift every later field), never past its size, "-" when empty.
std::string vantor_field_text(const char *text, size_t size)
{
    size_t n = 0;
    while (n < size && text[n] != 0 && static_cast<unsigned char>(text[n]) > ' ' && text[n] != 0x7f)
        n++;
    if (n == 0)
        return "-";
    return std::string(text, n);
}

std::string vantor_secret_text(const vantorSecret *secret, const char *customAction)
{
    std::string text;
    text.reserve(VANTOR_SECRET_TEXT_MAX);
    text += vantor_field_text(secret->sessionID, sizeof(secret->sessionID));
    text += ' ';
    text += vantor_field_text(secret->masterAccount, sizeof(secret->masterAccount));
    text += ' ';
    text += vantor_field_text(secret->clientName, sizeof(secret->clientName));
    text += " - - - ";
    text += vantor_field_text(secret->guid, sizeof(secret->guid));
    text += ' ';
    text += vantor_field_text(secret->version, sizeof(secret->version));
    text += ' ';
    text += vantor_field_text(secret->profilestart, sizeof(secret->profilestart));
    text += ' ';
    text += vantor_field_text(secret->lang, sizeof(secret->lang));
    text += ' ';
    text += vantor_field_text(customAction, sizeof(secret->customAction));
    text += ' ';
    text += vantor_field_text(secret->dugClientName, sizeof(secret->dugClientName));
    text += secret->authRedirectUsernameSource == 1 ? " 1 " : " 0 ";
    text += vantor_field_text(secret->dugGroupName, sizeof(secret->dugGroupName));
    return text;
}

}  // namespace

void vantor_uninst_digest(const char *text, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text, text ? strlen(text) : 0, digest, &length, EVP_md5(), nullptr) != 1 ||
        length != vantor_md5_size)
        return;
    if (base64_encode_bin(digest, length, buffer, size) < 0)
        buffer[0] = 0;
    buffer[size - 1] = 0;
}

void thinclient_clearUninstallPassword(char *buffer, size_t size)
{
    vantor_uninst_digest("", buffer, size);
}

int vantorsecret_encrypt_bytes(const char *text, size_t length, char *output, size_t output_size)
{
    if (!output || output_size == 0)
        return 0;
    output[0] = 0;
    if (!text || length == 0)
        return 0;
    // The text is at most 2052 bytes; the scrambled bytes may hold NULs, so they go by count.
    const size_t text_max = 2052;
    if (length > text_max)
        length = text_max;
    unsigned char scrambled[text_max + 2];
    scrambled[0] = vantor_secret_marker;
    for (size_t i = 0; i < length; i++)
        scrambled[i + 1] = static_cast<unsigned char>(text[i]) ^ VANTOR_SECRET_MASK;
    scrambled[length + 1] = vantor_secret_marker;
    base64_encode_bin(scrambled, length + 2, output, output_size);
    output[output_size - 1] = 0;
    for (char *c = output; *c; c++)
        if (*c == '+')
            *c = '!';
    return static_cast<int>(length + 2);
}

int vantorsecret_encrypt(const char *text, char *output, size_t output_size)
{
    return vantorsecret_encrypt_bytes(text, text ? strlen(text) : 0, output, output_size);
}

int vantorsecret_decrypt(const char *scrambled, char *output, size_t output_size)
{
    if (!output || output_size == 0)
        return 0;
    output[0] = 0;
    if (!scrambled || !scrambled[0])
        return 0;
    char text[VANTOR_SECRET_DECRYPT_INPUT_MAX + 1];
    size_t n = strnlen(scrambled, VANTOR_SECRET_DECRYPT_INPUT_MAX);
    memcpy(text, scrambled, n);
    text[n] = 0;
    for (size_t i = 0; i < n; i++)
        if (text[i] == '!')
            text[i] = '+';
    unsigned char decoded[VANTOR_SECRET_DECRYPT_BUFFER];
    int count = base64_decode_bin(text, decoded, sizeof(decoded));
    // The decoder reads each "=" as six zero bits: the padding's bytes are not part of the text.
    int padding = 0;
    for (size_t i = n; i > 0 && text[i - 1] == '=' && padding < 2; i--)
        padding++;
    if (count >= padding)
        count -= padding;
    if (count < 2 || decoded[0] != vantor_secret_marker || decoded[count - 1] != vantor_secret_marker)
        return 0;
    size_t inner = static_cast<size_t>(count) - 2;
    if (inner >= output_size)
        return 0;
    for (size_t i = 0; i < inner; i++)
        output[i] = static_cast<char>(decoded[i + 1] ^ VANTOR_SECRET_MASK);
    output[inner] = 0;
    return static_cast<int>(inner);
}

void vantor_sessionIDGenerate(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    // Rejection sampling keeps every id equally likely.
    const unsigned long long range = VANTOR_SESSIONID_MAX;
    const unsigned long long limit = UINT64_MAX - (UINT64_MAX % range);
    unsigned long long value = 0;
    for (;;) {
        unsigned long long raw = 0;
        ssize_t got = getrandom(&raw, sizeof(raw), 0);
        if (got != static_cast<ssize_t>(sizeof(raw))) {
            if (got < 0 && errno != EINTR) {
                qxlog_send(QXLOG_ERROR, "vantor_sessionIDGenerate: no random bytes: %s\n", strerror(errno));
                buffer[0] = 0;
                return;
            }
            continue;
        }
        if (raw < limit) {
            value = raw % range + 1;
            break;
        }
    }
    snprintf(buffer, size, "%llu", value);
    buffer[size - 1] = 0;
}

int vantor_encodeSecret(char *output, size_t output_size, vantorSecret *secret)
{
    if (!secret)
        return 0;
    // A session id that would be written as "-" (nothing before a blank or control character)
    // is no session id either.
    if (vantor_field_text(secret->sessionID, sizeof(secret->sessionID)) == "-") {
        qxlog_send(QXLOG_DEBUG, "vantor_encodeSecret: sessionID is NULL generating\n");
        vantor_sessionIDGenerate(secret->sessionID, sizeof(secret->sessionID));
    }
    char *texts[] = {secret->masterAccount, secret->clientName,    secret->guid,
                     secret->version,       secret->profilestart,  secret->lang,
                     secret->customAction,  secret->dugClientName, secret->dugGroupName};
    for (char *field : texts)
        if (!field[0])
            strcpy(field, "-");
    secret->customAction[sizeof(secret->customAction) - 1] = 0;
    std::string text = vantor_secret_text(secret, secret->customAction);
    if (text.size() > VANTOR_SECRET_TEXT_MAX) {
        // A longer text would lose its closing "@" and never decode: the oldest actions go.
        const char *actions = secret->customAction;
        while (text.size() > VANTOR_SECRET_TEXT_MAX && strcmp(actions, "-") != 0) {
            const char *amp = strchr(actions, '&');
            actions = amp ? amp + 1 : "-";
            if (!*actions)
                actions = "-";
            text = vantor_secret_text(secret, actions);
        }
        memmove(secret->customAction, actions, strlen(actions) + 1);
        qxlog_send(QXLOG_ERROR, "vantor_encodeSecret: customAction cut to fit the token\n");
    }
    return vantorsecret_encrypt_bytes(text.data(), text.size(), output, output_size);
}

void vantor_decodeSecret(vantorSecret *secret, const char *scrambled)
{
    if (!secret)
        return;
    // encodedSecret is kept: it may be the very text being decoded.
    size_t keep = offsetof(vantorSecret, encodedSecret);
    memset(secret, 0, keep);
    char text[VANTOR_ENCODEDSECRET_SIZE];
    if (vantorsecret_decrypt(scrambled, text, sizeof(text)) <= 0) {
        qxlog_send(QXLOG_DEBUG, "vantor_decodeSecret: failed to decode secret '%s'.  Possible buffer length issue\n",
                   scrambled ? scrambled : "");
        return;
    }
    int position = 0;
    const char *p = text;
    while (*p && position < vantor_field_count) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        const char *start = p;
        while (*p && *p != ' ')
            p++;
        size_t length = static_cast<size_t>(p - start);
        position++;
        if (length == 1 && start[0] == '-')
            continue;
        if (position == vantor_field_uninst) {
            std::string typed(start, length);
            if (typed == "\b")
                thinclient_clearUninstallPassword(secret->uninst, sizeof(secret->uninst));
            else
                vantor_uninst_digest(typed.c_str(), secret->uninst, sizeof(secret->uninst));
            continue;
        }
        if (position == vantor_field_auth_redirect) {
            secret->authRedirectUsernameSource = length == 1 && start[0] == '1' ? 1 : 0;
            continue;
        }
        for (const vantor_secret_field &field : vantor_secret_fields) {
            if (field.position == position) {
                vantor_copy_cut(vantor_field_at(secret, field), field.size, start, length);
                break;
            }
        }
    }
}
