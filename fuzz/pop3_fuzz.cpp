// POP3 command lines from any client: the reader must stay inside the bytes and leave them
// unchanged, wait for a CR LF, and give an argument inside the line that holds no blank, line
// end or NUL and stops only at one of them or at the end of the bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exact_copy.h"
#include "pop3_codec.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_exact_copy copy(data, size);
    if (!copy.ok())
        return 0;
    const char *text = copy.text();
    pop3_command command = pop3_read_command(size ? text : nullptr, size);
    const bool complete = size >= 2 && memmem(text, size, "\r\n", 2) != nullptr;
    if ((command.command == POP3_COMMAND_INCOMPLETE) == complete)
        abort();
    if (command.command != POP3_COMMAND_USER && command.command != POP3_COMMAND_PASS) {
        if (command.argument != nullptr || command.argument_length != 0)
            abort();
        return 0;
    }
    if (memcmp(text, command.command == POP3_COMMAND_USER ? "USER " : "PASS ", 5) != 0)
        abort();
    const char *arg = command.argument;
    size_t n = command.argument_length;
    if (arg != text + 5 || n > size - 5)
        abort();
    for (size_t i = 0; i < n; i++) {
        if (arg[i] == ' ' || arg[i] == '\r' || arg[i] == '\n' || arg[i] == 0)
            abort();
    }
    if (5 + n < size && !(arg[n] == ' ' || arg[n] == '\r' || arg[n] == '\n' || arg[n] == 0))
        abort();
    return 0;
}
