// The POP3 command reader on exact-size copies of the received bytes: it waits for a CR LF,
// knows USER and PASS only as the responder always has, and reads the argument up to its first
// blank, line end or NUL without reading past the bytes it was given.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pop3_codec.h"

namespace {

TEST(Pop3Codec, CommandsAndArgumentsOfOneLine)
{
    struct Case {
        std::string bytes;
        int command;
        const char *argument;  // null: none
    };
    const Case cases[] = {
        {"", POP3_COMMAND_INCOMPLETE, nullptr},
        {"USER alice", POP3_COMMAND_INCOMPLETE, nullptr},
        {"USER alice\n", POP3_COMMAND_INCOMPLETE, nullptr},
        {"USER alice\r\n", POP3_COMMAND_USER, "alice"},
        {"PASS two words\r\n", POP3_COMMAND_PASS, "two"},
        {"USER \r\n", POP3_COMMAND_USER, ""},
        {std::string("USER a\0b\r\n", 10), POP3_COMMAND_USER, "a"},
        {"USER a\r\nPASS b\r\n", POP3_COMMAND_USER, "a"},
        {"user alice\r\n", POP3_COMMAND_OTHER, nullptr},
        {"USERalice\r\n", POP3_COMMAND_OTHER, nullptr},
        {"\r\nUSER alice", POP3_COMMAND_OTHER, nullptr},
        {"QUIT\r\n", POP3_COMMAND_OTHER, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        // An exact-size copy: a read past its end is caught by the sanitizer build.
        std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
        pop3_command got = pop3_read_command(bytes.empty() ? nullptr : bytes.data(), bytes.size());
        EXPECT_EQ(got.command, c.command);
        if (c.argument == nullptr) {
            EXPECT_EQ(got.argument, nullptr);
        } else {
            ASSERT_EQ(got.argument, bytes.data() + 5);
            EXPECT_EQ(std::string(got.argument, got.argument_length), c.argument);
        }
    }
}

}  // namespace
