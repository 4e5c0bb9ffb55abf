// POP3 command reader: the command word and argument of the login responder's one line.
#include "pop3_codec.h"

#include <string.h>

pop3_command pop3_read_command(const char *bytes, size_t length)
{
    pop3_command out;
    if (bytes == nullptr || length == 0 || memmem(bytes, length, "\r\n", 2) == nullptr)
        return out;
    const size_t word = 5;
    const bool user = length >= word && memcmp(bytes, "USER ", word) == 0;
    const bool pass = !user && length >= word && memcmp(bytes, "PASS ", word) == 0;
    if (!user && !pass) {
        out.command = POP3_COMMAND_OTHER;
        return out;
    }
    out.command = user ? POP3_COMMAND_USER : POP3_COMMAND_PASS;
    out.argument = bytes + word;
    size_t n = 0;
    for (; word + n < length; n++) {
        const char c = out.argument[n];
        if (c == ' ' || c == '\r' || c == '\n' || c == '\0')
            break;
    }
    out.argument_length = n;
    return out;
}
