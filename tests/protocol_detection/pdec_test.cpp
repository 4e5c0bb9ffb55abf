// The signature compiler: every item of the notation accepts and rejects as written, the
// annotations land on the bytes they name, the machines are minimal, and a faulty definition is
// refused with its file and line.
#include "pdec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde_sig_def.h"

namespace {

pdec::Signature compiled(const std::string &pattern, int id = 60)
{
    pdec::Signature sig;
    std::string error;
    const std::string text = "signature t tcp\nid " + std::to_string(id) + "\npattern\n" + pattern + "\n";
    EXPECT_TRUE(pdec::compile("t_tcp.sig", text, &sig, &error)) << error;
    return sig;
}

// Walks one call over `input` as the runner would for this signature alone and tells how it ends:
// "complete <id> at <byte>", "dead at <byte>", "final" or "live", then the actions taken.
std::string walk(const pdec::Signature &sig, const std::string &input, const std::vector<int> &disabled = {})
{
    std::vector<bool> enabled(48, true);
    for (int r : disabled)
        enabled[r] = false;
    int state = 1;
    std::string acts;
    for (size_t i = 0; i < input.size(); i++) {
        const pdec::Transition &t =
            sig.transitions[pdec::step(sig, state, static_cast<uint8_t>(input[i]), enabled, i + 1 == input.size())];
        state = t.target;
        for (const pdec::Action &a : t.actions) {
            if (a.kind == PDE_ACT_COMPLETE)
                return "complete " + std::to_string(a.a) + " at " + std::to_string(i + 1) + acts;
            acts += " " + std::to_string(a.kind) + ":" + std::to_string(a.a) + ":" + std::to_string(a.b);
        }
        if (state == 0)
            return "dead at " + std::to_string(i + 1) + acts;
    }
    return std::string((sig.states[state].flags & PDE_SIG_FINAL) ? "final" : "live") + acts;
}

TEST(Pdec, EachItemOfTheNotationAcceptsAndRejectsAsWritten)
{
    struct Case {
        const char *pattern;
        std::string input;
        const char *expected;
    };
    const Case cases[] = {
        {"0x03 complete(9)", "\x03", "complete 9 at 1"},
        {"0x03 complete(9)", "\x04", "dead at 1"},
        {"'GET ' complete(9)", "GET ", "complete 9 at 4"},
        {"'GET ' complete(9)", "get ", "dead at 1"},
        {"'host:'i complete(9)", "HoSt:", "complete 9 at 5"},
        {"'host:'i complete(9)", "hosx", "dead at 4"},
        {"any any complete(9)", std::string("\0\xff", 2), "complete 9 at 2"},
        {"[0x30-0x39] complete(9)", "7", "complete 9 at 1"},
        {"[0x30-0x39] complete(9)", "a", "dead at 1"},
        {"[^0x0d 0x0a] complete(9)", "x", "complete 9 at 1"},
        {"[^0x0d 0x0a] complete(9)", "\n", "dead at 1"},
        {"[0x01 0x03-0x04] complete(9)", "\x02", "dead at 1"},
        {"digit xdigit alpha space complete(9)", "0fZ ", "complete 9 at 4"},
        {"digit xdigit complete(9)", "0g", "dead at 2"},
        {"alpha complete(9)", "@", "dead at 1"},
        {"space complete(9)", "\t", "dead at 1"},
        {"crlf complete(9)", "\r\n", "complete 9 at 2"},
        {"crlf complete(9)", "\n\r", "dead at 1"},
        {"'a' | 'bc' complete(9)", "bc", "complete 9 at 2"},
        {"('a' | 'bc') complete(9)", "a", "complete 9 at 1"},
        {"'a' 'b'? 'c' complete(9)", "ac", "complete 9 at 2"},
        {"'a' 'b'? 'c' complete(9)", "abbc", "dead at 3"},
        {"'a' 'b'* 'c' complete(9)", "abbbc", "complete 9 at 5"},
        {"'a' 'b'+ 'c' complete(9)", "ac", "dead at 2"},
        {"'a' 'b'+ 'c' complete(9)", "abc", "complete 9 at 3"},
        {"'a'{3} complete(9)", "aaa", "complete 9 at 3"},
        {"'a'{3} complete(9)", "aab", "dead at 3"},
        {"'a'{2,3} 'b' complete(9)", "aab", "complete 9 at 3"},
        {"'a'{2,3} 'b' complete(9)", "aaaab", "dead at 4"},
        {"'a'{2,3} 'b' complete(9)", "ab", "dead at 2"},
        // A pattern that ends without completing dies on the next byte.
        {"'ab'", "ab", "live"},
        {"'ab'", "abc", "dead at 3"},
        // After a completion the pattern's rest goes on, and a refused byte keeps it final.
        {"'a' complete(9) 'b' complete(8)", "a", "complete 9 at 1"},
        {"'ab' accept 'c'", "ab", "final"},
        {"'ab' accept 'c'", "abc", "live"},
        {"'ab' accept 'c'", "abd", "dead at 3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(walk(compiled(c.pattern), c.input), c.expected) << c.pattern << " on \"" << c.input << "\"";
}

TEST(Pdec, AnnotationsLandOnTheBytesTheyName)
{
    // guard: every byte of its item tests the row; refused, the path is gone.
    const pdec::Signature guarded = compiled("'ab' guard(7) 'c' complete(7)");
    EXPECT_EQ(walk(guarded, "abc"), "complete 7 at 3");
    EXPECT_EQ(walk(guarded, "abc", {7}), "dead at 1");
    EXPECT_EQ(guarded.rows, std::vector<int>{7});
    EXPECT_EQ(guarded.states[1].mask, 1);
    // Only the guarded bytes read the flag: past them a disabled row no longer matters.
    const pdec::Signature first_only = compiled("'a' guard(7) 'bc' complete(7)");
    int after_a = first_only.transitions[pdec::step(first_only, 1, 'a', std::vector<bool>(48, true), false)].target;
    EXPECT_EQ(first_only.states[after_a].mask, 0);

    // last: the final byte completes only as the call's last byte; otherwise a fixed form dies
    // on the next byte while a search loop goes on.
    const pdec::Signature fixed = compiled("'ab' last complete(9)");
    EXPECT_EQ(walk(fixed, "ab"), "complete 9 at 2");
    EXPECT_EQ(walk(fixed, "abx"), "dead at 3");
    const pdec::Signature search = compiled("any* 0x03 last complete(9)");
    EXPECT_EQ(walk(search, "\x03x\x03"), "complete 9 at 3");
    EXPECT_EQ(walk(search, "\x03xy"), "live");

    // Appends on every byte of their item, before the completion of the same byte.
    const pdec::Signature appends = compiled("'GE' append(http_cmd) 'T' append(http_cmd) complete(6)");
    EXPECT_EQ(walk(appends, "GET"), "complete 6 at 3 1:0:-1 1:0:-1 1:0:-1");
    const pdec::Transition &t = appends.transitions[pdec::step(appends, 1, 'G', std::vector<bool>(48, true), false)];
    ASSERT_EQ(t.actions.size(), 1u);
    EXPECT_EQ(t.actions[0].kind, PDE_ACT_APPEND);
    EXPECT_EQ(t.actions[0].a, PDE_FIELD_HTTP_CMD);
    EXPECT_EQ(walk(compiled("'x' append(dns_name, 0x2e) subid(2) empty(http_host) storeid(41) call(go)"), "x"),
              "live 1:4:46 2:2:0 3:1:-1 4:41:0 5:0:0");
}

TEST(Pdec, MachinesAreMinimalAndDeadAndStartKeepTheirNumbers)
{
    // dead, start, two inner positions, completed.
    EXPECT_EQ(compiled("'abc' complete(5)").states.size(), 5u);
    EXPECT_EQ(compiled("('abc' | 'abc') complete(5)").states.size(), 5u);
    // A search goes on after its completion: searching and "a" seen, each before and after it.
    EXPECT_EQ(compiled("any* 'ab' complete(1)").states.size(), 5u);
    EXPECT_EQ(compiled("(any* 'ab' | any* 'ab' | 'a'* 'ab') complete(1)").states.size(), 5u);
    const pdec::Signature forever = compiled("any*");
    EXPECT_EQ(forever.states.size(), 2u);
    EXPECT_EQ(forever.class_count, 1);
    EXPECT_EQ(walk(forever, "anything"), "live");
}

// A defined part is copied at each use: annotations on one use do not reach the others.
TEST(Pdec, DefinedPartsAreCopiedAtEachUse)
{
    pdec::Signature sig;
    std::string error;
    ASSERT_TRUE(pdec::compile("t_tcp.sig",
                              "signature t tcp\nid 9\ndefine AB ('a' 'b')\ndefine TWICE (AB AB)\npattern\n"
                              "AB append(http_path) 'x' TWICE complete(9)\n",
                              &sig, &error))
        << error;
    EXPECT_EQ(walk(sig, "abxabab"), "complete 9 at 7 1:2:-1 1:2:-1");
    EXPECT_EQ(walk(sig, "abxab"), "live 1:2:-1 1:2:-1");
    EXPECT_EQ(walk(sig, "abxb"), "dead at 4 1:2:-1 1:2:-1");
}

TEST(Pdec, FaultyDefinitionsAreRefusedWithFileAndLine)
{
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"signature t tcp\nid 9\npattern\n'a'\n  foo\n", "t_tcp.sig:5: unknown item 'foo'"},
        {"signature t tcp\nid 9\npattern\n'a' guard(48)", "t_tcp.sig:4: guard row 48 is not a row of the protocol table"},
        {"signature t tcp\npattern\n'a'", "t_tcp.sig:2: signature and id lines are required"},
        {"signature t sctp\nid 9\npattern\n'a'", "t_tcp.sig:1: signature <short> tcp|udp expected"},
        {"signature t tcp\nid 9\npattern\n('a'", "t_tcp.sig:4: ')' expected"},
        {"signature t tcp\nid 9\npattern\n'a' 'b'? complete(3) 'c'", ""},
        {"signature t tcp\nid 9\npattern\n'a'* complete(3)", ""},
        {"signature t tcp\nid 9\npattern\n[0x39-0x30]", "t_tcp.sig:4: empty range"},
        {"signature t tcp\nid 9\npattern\n'a' append(body)", "t_tcp.sig:4: unknown text field 'body'"},
        {"signature t tcp\nid 9\npattern\n'a'\n'b' 0x4", "t_tcp.sig:5: hex byte 0xNN expected"},
        {"signature t tcp\nid 9\n", "t_tcp.sig:3: no pattern"},
        {"signature t tcp\nid 9\ndefine any ('a')\npattern\n'a'", "t_tcp.sig:3: define needs a new name"},
        {"signature t tcp\nid 9\ndefine A ('a')\ndefine A ('b')\npattern\n'a'", "t_tcp.sig:4: define needs a new name"},
        {"signature t tcp\nid 9\ndefine A 'a'\npattern\n'a'", "t_tcp.sig:3: '(' expected after define A"},
    };
    for (const Case &c : cases) {
        pdec::Signature sig;
        std::string error;
        const bool ok = pdec::compile("t_tcp.sig", c.text, &sig, &error);
        EXPECT_EQ(ok, c.error[0] == '\0') << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

}  // namespace
