// POP3 command reader of the login responder: finds the one command line in the received bytes
// and reads its command word and argument. A pure function: no socket, no accounts. It never
// reads at or past the length it is given and never writes into the bytes.
#pragma once

#include <stddef.h>

// Commands the responder knows; every other complete line is POP3_COMMAND_OTHER.
#define POP3_COMMAND_INCOMPLETE 0  // no CR LF yet
#define POP3_COMMAND_USER 1
#define POP3_COMMAND_PASS 2
#define POP3_COMMAND_OTHER 3

struct pop3_command {
    int command = POP3_COMMAND_INCOMPLETE;
    // USER and PASS: the argument after the command word and its blank, up to the first blank,
    // CR, LF or NUL (a view into the bytes, maybe empty).
    const char *argument = nullptr;
    size_t argument_length = 0;
};

// Reads the received bytes. The command word is matched as the responder has always matched
// it: "USER " or "PASS " at the start, in capitals.
pop3_command pop3_read_command(const char *bytes, size_t length);
