// The probe: its answers for the shipped set, the toys, flags between payloads, the stand-alone
// operations and the resets.
#include <string>

#include <gtest/gtest.h>

#include "pde_toys.h"

namespace {

// Runs the probe with `args` (shell words, constants of the tests) and gives its output.
std::string probe(const std::string &args, int *status = nullptr)
{
    int rc = 0;
    const std::string out = pdetoy::command_output(std::string(QX_PDE_PROBE) + " " + args, &rc);
    if (status != nullptr)
        *status = rc;
    return out;
}

// The product machine and its oracle print the same lines, and the lines the union's rules give.
TEST(PdeProbe, BothEnginesPrintTheSameLines)
{
    struct Case {
        const char *args;
        const char *out;  // the whole output, or with a trailing '*' its first characters
    };
    const Case cases[] = {
        {"tcp 'GET /.hash=Kazaa' 'x HTTP/1.1\\r\\nHost: hostA\\r\\n\\r\\n'",
         "r=1 id=5 sub=0 mc=1 st=final n=16 cmd=\"GET\" path=\"/.hash=Kaza\"\n"
         "r=1 id=6 sub=0 mc=2 st=final n=27 cmd=\"GET\" host=\"hostA\" path=\"/.hash=Kazax\"\n"},
        {"tcp 'GET / HTTP/1.0\\r\\n\\r\\n'", "r=1 id=6 sub=0 mc=1 st=final n=18 cmd=\"GET\" path=\"/\"\n"},
        {"tcp --rows none --enable 13,36 -x 0002010303", "r=1 id=13 sub=0 mc=1 st=final n=5\n"},
        // The version's last digit is refused: nothing is appended after it.
        {"tcp 'GET /x HTTP/1.2\\r\\n\\r\\n'", "r=0 id=-1 sub=0 mc=0 st=err n=15 cmd=\"GET\" path=\"/x\"\n"},
        {"tcp 'XYZ'", "r=-1 *"},
        {"tcp --rows tracker abcdefghijklX y", "r=0 id=-1 sub=0 mc=0 st=err n=13\nr=0 id=-1 sub=0 mc=0 st=err n=0\n"},
        {"--set toy tcp --rows none --enable pop3 --at 12 --disable pop3 'USER x\\r\\nPASS p\\r\\nSTAT\\r\\n'",
         "r=-1 id=-1 sub=0 mc=0 st=mid n=22\n"},
        {"--set toy tcp --sig nick NICK 'xUSER'", "r=-1 id=-1 sub=0 mc=0 st=mid n=4\nr=1 id=10 sub=0 mc=1 st=final n=5\n"},
    };
    for (const Case &c : cases) {
        const std::string product = probe(std::string("--engine product ") + c.args);
        const std::string lockstep = probe(std::string("--engine lockstep ") + c.args);
        EXPECT_EQ(product, lockstep) << c.args;
        const std::string want = c.out;
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(product.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.args;
        else
            EXPECT_EQ(product, want) << c.args;
    }
}

TEST(PdeProbe, AnswersForEachCall)
{
    struct Case {
        const char *args;
        const char *out;
    };
    const Case cases[] = {
        // The shipped set: Tango's offsets keep every flow alive up to its 13th byte; after the
        // error state nothing is examined.
        {"tcp --rows tracker abcdefghijklX y", "r=0 id=-1 sub=0 mc=0 st=err n=13\nr=0 id=-1 sub=0 mc=0 st=err n=0\n"},
        {"tcp 'GET / HTTP/1.0\\r\\n\\r\\n'", "r=1 id=6 sub=0 mc=1 st=final n=18 cmd=\"GET\" path=\"/\"\n"},
        {"tcp 'GE' 'T /a HTTP/1.1\\r\\nHo' 'st: h\\r\\n\\r\\n'",
         "r=-1 id=-1 sub=0 mc=0 st=mid n=2 cmd=\"GE\"\n"
         "r=-1 id=-1 sub=0 mc=0 st=mid n=17 cmd=\"GET\" path=\"/a\"\n"
         "r=1 id=6 sub=0 mc=1 st=final n=9 cmd=\"GET\" host=\"h\" path=\"/a\"\n"},
        {"tcp 'GET /.hash=Kazaa HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' --reset --disable 5 "
         "'GET /.hash=Kazaa HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'",
         "r=1 id=5 sub=0 mc=1 st=final n=16 cmd=\"GET\" path=\"/.hash=Kaza\"\n"
         "r=1 id=6 sub=0 mc=1 st=final n=38 cmd=\"GET\" host=\"x\" path=\"/.hash=Kazaa\"\n"},
        {"tcp --rows none xxxxxxxTANGO", "r=1 id=38 sub=0 mc=1 st=final n=12\n"},
        {"tcp --rows none abc", "r=-1 id=-1 sub=0 mc=0 st=mid n=3\n"},
        {"tcp ''", "r=-1 id=-1 sub=0 mc=0 st=start n=0\n"},
        {"ip1 x", "r=0 id=-1 sub=0 mc=0 st=start n=0\n"},
        {"--set toy tcp 'GET /.hash=Kazaa' 'x HTTP/1.1\\r\\n\\r\\n'",
         "r=1 id=5 sub=0 mc=1 st=final n=16 cmd=\"GET\" path=\"/.hash=Kaza\"\n"
         "r=1 id=6 sub=0 mc=2 st=final n=14 cmd=\"GET\" path=\"/.hash=Kazax\"\n"},
        // A flag between payloads acts on the next call; --reset starts the flow again.
        {"--set toy tcp -x 0002010303 --reset --disable ssl -x 0002010303",
         "r=1 id=13 sub=0 mc=1 st=final n=5\nr=1 id=36 sub=0 mc=1 st=final n=5\n"},
        // Flipped inside the call: on the PASS line's blank (guarded) POP3 dies, on the password
        // byte after it (unguarded) the row no longer matters.
        {"--set toy tcp --rows none --enable pop3 --at 12 --disable pop3 'USER x\\r\\nPASS p\\r\\nSTAT\\r\\n'",
         "r=-1 id=-1 sub=0 mc=0 st=mid n=22\n"},
        {"--set toy tcp --rows none --enable pop3 --at 13 --disable pop3 'USER x\\r\\nPASS p\\r\\nSTAT\\r\\n'",
         "r=1 id=19 sub=0 mc=1 st=final n=22\n"},
        {"--set toy tcp --rows none 'xxxxxxxTANGO'", "r=1 id=38 sub=0 mc=1 st=final n=12\n"},
        {"--set toy tcp --sig nick NICK 'xUSER'", "r=-1 id=-1 sub=0 mc=0 st=mid n=4\nr=1 id=10 sub=0 mc=1 st=final n=5\n"},
        {"--set toy udp -x 020001", "r=1 id=40 sub=0 mc=1 st=final n=3 dns=\"\\x01\"\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(probe(c.args), c.out) << c.args;
}

TEST(PdeProbe, RefusesWhatItCannotRun)
{
    for (const char *args : {"", "sctp x", "--set big tcp x", "tcp --disable nosuchrow x", "tcp -x 0g",
                             "--set toy tcp --sig nosuch x", "tcp 'bad\\q'", "tcp --at x y"}) {
        int status = 0;
        probe(args, &status);
        EXPECT_EQ(status, 2) << args;
    }
}

}  // namespace
