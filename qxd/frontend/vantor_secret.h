// Client-filter agent token: the record an agent carries between requests, its one-line text
// form, the scrambler that makes it printable, and new session ids. Pure functions of the
// caller's buffers (the session ids come from the kernel's random source).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Scrambling byte of the token. The agents and the administration pages use the same value.
#define VANTOR_SECRET_MASK 0x5A

// Field sizes in bytes, the terminating NUL included.
#define VANTOR_SESSIONID_SIZE 16
#define VANTOR_CLIENTNAME_SIZE 256
#define VANTOR_MASTERACCOUNT_SIZE 65
#define VANTOR_UNINST_SIZE 64
#define VANTOR_GUID_SIZE 16
#define VANTOR_VERSION_SIZE 64
#define VANTOR_PROFILESTART_SIZE 256
#define VANTOR_LANG_SIZE 16
#define VANTOR_CUSTOMACTION_SIZE 1024
#define VANTOR_DUGCLIENTNAME_SIZE 256
#define VANTOR_DUGGROUPNAME_SIZE 256
#define VANTOR_ENCODEDSECRET_SIZE 2048

// The longest token text whose scrambled form still fits encodedSecret with its closing "@".
#define VANTOR_SECRET_TEXT_MAX 1531
// Input bounds of the unscrambler.
#define VANTOR_SECRET_DECRYPT_INPUT_MAX 2055
#define VANTOR_SECRET_DECRYPT_BUFFER 2056

// Session ids are drawn uniformly from 1 .. VANTOR_SESSIONID_MAX.
#define VANTOR_SESSIONID_MAX 999999999999999ULL

// Every text is NUL-terminated within its field.
typedef struct vantorSecret {
    char sessionID[VANTOR_SESSIONID_SIZE];
    char clientName[VANTOR_CLIENTNAME_SIZE];
    char masterAccount[VANTOR_MASTERACCOUNT_SIZE];
    char uninst[VANTOR_UNINST_SIZE];  // Base64 text of an MD5 digest; never logged
    char guid[VANTOR_GUID_SIZE];
    char version[VANTOR_VERSION_SIZE];  // version number, "-", brand name
    char profilestart[VANTOR_PROFILESTART_SIZE];
    char lang[VANTOR_LANG_SIZE];
    char customAction[VANTOR_CUSTOMACTION_SIZE];  // actions joined by "&"
    char dugClientName[VANTOR_DUGCLIENTNAME_SIZE];
    char dugGroupName[VANTOR_DUGGROUPNAME_SIZE];
    int32_t authRedirectUsernameSource;  // 0 or 1
    char encodedSecret[VANTOR_ENCODEDSECRET_SIZE];
} vantorSecret;

// Scrambles text into output: the number of scrambled bytes including the two "@", or 0 for an
// empty or absent text (output then empty). An output too small for the whole encoding holds a
// cut encoding, which does not decode.
int vantorsecret_encrypt(const char *text, char *output, size_t output_size);
// The same for the first length bytes of text (bytes are taken by count, NUL included).
int vantorsecret_encrypt_bytes(const char *text, size_t length, char *output, size_t output_size);
// Unscrambles into output: the length of the text, or 0 on failure (output then empty).
int vantorsecret_decrypt(const char *scrambled, char *output, size_t output_size);

// Writes the token of secret scrambled into output. An empty sessionID gets a new one; empty
// text fields become "-" in secret itself; a field is written up to its first blank or control
// character; a text too long to decode again loses "&" items from the front of customAction
// (in secret too). The result of vantorsecret_encrypt.
int vantor_encodeSecret(char *output, size_t output_size, vantorSecret *secret);
// Fills every field of secret except encodedSecret from a scrambled token; all empty when it
// does not decode.
void vantor_decodeSecret(vantorSecret *secret, const char *scrambled);

// A new session id (decimal, 1 to 15 digits) in buffer, terminated at its last byte.
void vantor_sessionIDGenerate(char *buffer, size_t size);

// The Base64 text of the MD5 digest of the empty text: the "cleared" uninstall password.
void thinclient_clearUninstallPassword(char *buffer, size_t size);
// The Base64 text of the MD5 digest of text into buffer (terminated at its last byte).
void vantor_uninst_digest(const char *text, char *buffer, size_t size);
