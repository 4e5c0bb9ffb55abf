// Client-filter agent tokens from any agent: the decoder must keep every field inside its size
// and read nothing past its input, and a decoded token must encode to a stable form (a second
// encode and decode of the result changes nothing).
#include <stdint.h>
#include <string.h>

#include <string>

#include "qxlog.h"
#include "vantor_secret.h"

namespace {

std::string fields_of(const vantorSecret &s)
{
    return std::string(s.sessionID) + "|" + s.masterAccount + "|" + s.clientName + "|" + s.uninst + "|" + s.guid +
           "|" + s.version + "|" + s.profilestart + "|" + s.lang + "|" + s.customAction + "|" + s.dugClientName +
           "|" + std::to_string(s.authRedirectUsernameSource) + "|" + s.dugGroupName;
}

void check_terminated(const char *field, size_t size)
{
    if (!memchr(field, 0, size))
        __builtin_trap();
}

void check(const vantorSecret &s)
{
    check_terminated(s.sessionID, sizeof(s.sessionID));
    check_terminated(s.clientName, sizeof(s.clientName));
    check_terminated(s.masterAccount, sizeof(s.masterAccount));
    check_terminated(s.uninst, sizeof(s.uninst));
    check_terminated(s.guid, sizeof(s.guid));
    check_terminated(s.version, sizeof(s.version));
    check_terminated(s.profilestart, sizeof(s.profilestart));
    check_terminated(s.lang, sizeof(s.lang));
    check_terminated(s.customAction, sizeof(s.customAction));
    check_terminated(s.dugClientName, sizeof(s.dugClientName));
    check_terminated(s.dugGroupName, sizeof(s.dugGroupName));
    if (s.authRedirectUsernameSource != 0 && s.authRedirectUsernameSource != 1)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // Exactly the input and its NUL on the heap, so a read past it is seen.
    std::string text(reinterpret_cast<const char *>(data), size);
    vantorSecret first{};
    vantor_decodeSecret(&first, text.c_str());
    check(first);
    vantorSecret second{}, third{};
    char encoded[VANTOR_ENCODEDSECRET_SIZE];
    vantor_encodeSecret(encoded, sizeof(encoded), &first);
    vantor_decodeSecret(&second, encoded);
    check(second);
    vantorSecret copy = second;
    vantor_encodeSecret(encoded, sizeof(encoded), &second);
    vantor_decodeSecret(&third, encoded);
    // The uninstall slot is never written back, so both read empty here.
    if (fields_of(third) != fields_of(copy))
        __builtin_trap();
    return 0;
}
