// The lock-step runner over the toy signatures: completion and the call's end, guards read at
// their bytes, last-byte completions, the order of actions on a shared byte, skips, classes and
// results, stand-alone operations, split payloads, the record's storage and threads.
#include "pde_lockstep.h"

#include <string.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flows_while_rows_flip.h"

#include "pde_text.h"
#include "pde_toys.h"

using namespace pdetoy;

namespace {

std::string hex(const char *h)
{
    std::string out;
    for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2)
        out += static_cast<char>(strtol(std::string(h + i, 2).c_str(), nullptr, 16));
    return out;
}

TEST(Lockstep, ASearchBetweenTwoWordsCompletesOnTheLastByte)
{
    Set set({"nick_tcp"});
    Flow f;
    EXPECT_EQ(run(set.set, f, 6, "NICKUSUSER"), (Result{1, FINAL, 10}));
    EXPECT_EQ(f.s.pde_id, 10);
    EXPECT_EQ(f.s.match_count, 1);
    // The other transport's run changes nothing of this one.
    EXPECT_EQ(run(set.set, f, 17, "x"), (Result{0, ERR, 1}));
    EXPECT_EQ(f.s.machine_state_tcp_cs, FINAL);
}

TEST(Lockstep, LastByteCompletionsTakeOnlyTheCallsLastByte)
{
    Rows rows;
    Set qq({"qq_tcp"});
    {
        Flow f;
        // The 03 inside the payload is one more byte of the search.
        EXPECT_EQ(run(qq.set, f, 6, hex("02100320")), (Result{-1, MID, 4}));
        EXPECT_EQ(run(qq.set, f, 6, hex("9903")), (Result{1, FINAL, 2}));
        EXPECT_EQ(f.s.pde_id, 36);
    }
    {
        // Its 02 tests the row: disabled, only the 02 at offset 1 is left, which 10 is not.
        rows.disable(36);
        Flow f;
        EXPECT_EQ(run(qq.set, f, 6, hex("021003")), (Result{0, ERR, 2}));
        rows.enable(36);
    }
    Set wechat({"wechat16_tcp"});
    {
        Flow f;
        EXPECT_EQ(run(wechat.set, f, 6, std::string(16, 'w')), (Result{1, FINAL, 16}));
        EXPECT_EQ(f.s.pde_id, 40);
    }
    {
        Flow f;
        EXPECT_EQ(run(wechat.set, f, 6, std::string(17, 'w')), (Result{0, ERR, 17}));
        EXPECT_EQ(f.s.pde_id, -1);
        EXPECT_EQ(f.s.match_count, 0);
    }
}

TEST(Lockstep, GuardsAreReadAtTheirBytesAndARefusedPathNeverComesBack)
{
    Set set({"pop3_tcp", "search_tcp"});
    struct Case {
        const char *second;
        int id;
    };
    // The row disabled after the login lines: the tokens are not guarded.
    for (const Case &c : {Case{"STAT\r\n", 19}, Case{"RETR1\r\n", 19}, Case{"SSTAT\r\n", -1}, Case{"XSTAT\r\n", -1}}) {
        Rows rows;
        Flow f;
        EXPECT_EQ(run(set.set, f, 6, "USER x\r\nPASS p\r\n").r, -1);
        rows.disable(19);
        run(set.set, f, 6, c.second);
        EXPECT_EQ(f.s.pde_id, c.id) << c.second;
    }
    {
        // Disabled at the "P": dead there, and enabling the row again does not revive it.
        Rows rows;
        Flow f;
        run(set.set, f, 6, "USER x\r\n");
        rows.disable(19);
        EXPECT_EQ(run(set.set, f, 6, "P"), (Result{-1, MID, 1}));
        rows.enable(19);
        EXPECT_EQ(run(set.set, f, 6, "ASS p\r\nSTAT\r\n"), (Result{-1, MID, 13}));
        EXPECT_EQ(f.s.pde_id, -1);
    }
    {
        // A flag flipped inside one call acts from the next guarded byte.
        Rows rows;
        Flow f;
        pde_lockstep_hook hook{};
        hook.before_byte = [](void *, int index) {
            if (index == 8)
                pde_info[19].disabled.store(1);
        };
        run(set.set, f, 6, "USER x\r\nPASS p\r\nSTAT\r\n", &hook);
        EXPECT_EQ(f.s.pde_id, -1);
        EXPECT_EQ(hook.examined, 22);
    }
    {
        // Alone, the guarded blank after a tag kills the flow.
        Rows rows;
        rows.disable(18);
        Set imap({"imap_tcp"});
        Flow f;
        EXPECT_EQ(run(imap.set, f, 6, "a1"), (Result{-1, MID, 2}));
        EXPECT_EQ(run(imap.set, f, 6, " "), (Result{0, ERR, 1}));
    }
}

TEST(Lockstep, OnASharedByteTheFirstActionThatEndsTheCallSuppressesTheLaterOnes)
{
    Set ssl({"ssl2_tcp", "qq_tcp"});
    {
        Flow f;
        EXPECT_EQ(run(ssl.set, f, 6, hex("0002010303")).r, 1);
        EXPECT_EQ(f.s.pde_id, 13);
        EXPECT_EQ(f.s.match_count, 1);
    }
    {
        Rows rows;
        rows.disable(13);
        Flow f;
        run(ssl.set, f, 6, hex("0002010303"));
        EXPECT_EQ(f.s.pde_id, 36);
        EXPECT_EQ(f.s.match_count, 1);
    }
    for (int disabled : {0, 1}) {
        Rows rows;
        if (disabled)
            rows.disable(13);
        Flow f;
        run(ssl.set, f, 6, hex("00020103"));
        EXPECT_EQ(f.s.pde_id, 36);
    }
    Set http({"fasttrack_tcp", "http_tcp", "tango_tcp"});
    {
        // FastTrack completes first: HTTP's append of the "a" does not run, its state moves on.
        Flow f;
        EXPECT_EQ(run(http.set, f, 6, "GET /.hash=Kazaa"), (Result{1, FINAL, 16}));
        EXPECT_EQ(f.s.pde_id, 5);
        EXPECT_EQ(text(f.s.http_path), "/.hash=Kaza");
        run(http.set, f, 6, "x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(text(f.s.http_path), "/.hash=Kazax");
    }
    {
        // HTTP runs before Tango: its append of the "_" is made.
        Flow f;
        EXPECT_EQ(run(http.set, f, 6, "GET /abcdefgANDROID_x"), (Result{1, FINAL, 20}));
        EXPECT_EQ(f.s.pde_id, 38);
        EXPECT_EQ(text(f.s.http_path), "/abcdefgANDROID_");
        EXPECT_EQ(text(f.s.http_cmd), "GET");
    }
}

TEST(Lockstep, UdpSignaturesMeetingOnOneByteFollowTheTransportsOrder)
{
    struct Case {
        std::initializer_list<const char *> toys;
        const char *payload;
        int r;
        int id;
        const char *dns;
    };
    const Case cases[] = {
        {{"e6qq_udp", "e6quic_udp"}, "020003", 1, 43, "-"},
        {{"e6dns_udp", "e6quic_udp"}, "020003", 1, 43, "-"},
        {{"e6dns_udp", "e6qq_udp", "e6quic_udp"}, "020003", 1, 43, "-"},
        {{"e6dns_udp", "e6qq_udp"}, "020003", 1, 36, "-"},
        {{"e6dnsr_udp", "e6qq_udp"}, "020003", 1, 36, "-"},
        {{"e6wechat_udp", "e6dns_udp"}, "020005", -2, -2, "-"},
        {{"e6wechat_udp", "e6dns_udp"}, "020001", 1, 40, "\x01"},
        {{"e6dns_udp"}, "020003", 1, 45, "\x03"},
    };
    for (const Case &c : cases) {
        Set set(c.toys);
        Flow f;
        EXPECT_EQ(run(set.set, f, 17, hex(c.payload)).r, c.r) << c.payload << " " << *c.toys.begin();
        EXPECT_EQ(f.s.pde_id, c.id) << c.payload << " " << *c.toys.begin();
        EXPECT_EQ(f.s.match_count, c.r == 1 ? 1 : 0);
        EXPECT_EQ(text(f.s.dns_name), c.dns) << c.payload << " " << *c.toys.begin();
    }
}

TEST(Lockstep, ClassesAndResultsOverTheCallsOfAFlow)
{
    {
        // A completion ends the call: the other 97 bytes are neither examined nor appended.
        Set set({"c3_tcp"});
        Flow f;
        EXPECT_EQ(run(set.set, f, 6, "abc" + std::string(97, 'z')), (Result{1, FINAL, 3}));
        EXPECT_EQ(text(f.s.http_path), "abc");
    }
    {
        Set set({"fixed4_tcp", "c3_tcp"});
        Flow f;
        EXPECT_EQ(run(set.set, f, 6, "abXd"), (Result{0, ERR, 3}));
        // A call that starts in the error state examines nothing.
        EXPECT_EQ(run(set.set, f, 6, "abcd"), (Result{0, ERR, 0}));
    }
    {
        Set set({"fixed4_tcp"});
        Flow f;
        EXPECT_EQ(run(set.set, f, 6, "abcX"), (Result{0, ERR, 4}));
        EXPECT_EQ(run(set.set, f, 6, "x"), (Result{0, ERR, 0}));
    }
    {
        // Dead but for a completed one: final for good.
        Set set({"fixed4_tcp", "nick_tcp"});
        Flow f;
        EXPECT_EQ(run(set.set, f, 6, "abcd"), (Result{1, FINAL, 4}));
        EXPECT_EQ(run(set.set, f, 6, "anything"), (Result{1, FINAL, 8}));
        EXPECT_EQ(run(set.set, f, 6, "\xff"), (Result{1, FINAL, 1}));
    }
    {
        // Accepting without an id, then a byte more with another signature live.
        Set set({"socks_tcp", "search_tcp"});
        Flow f;
        EXPECT_EQ(run(set.set, f, 6, hex("05010001")), (Result{1, FINAL, 4}));
        EXPECT_EQ(f.s.pde_id, -1);
        EXPECT_EQ(run(set.set, f, 6, "x"), (Result{-1, MID, 1}));
    }
    {
        Set set({"reset_tcp", "search_tcp"});
        Flow f;
        EXPECT_EQ(run(set.set, f, 6, "Rzqzq"), (Result{-2, MID, 1}));
        EXPECT_EQ(f.s.pde_id, -2);
        EXPECT_EQ(f.s.match_count, 0);
    }
    {
        // Empty and negative lengths examine nothing.
        Set set({"nick_tcp"});
        Flow f;
        EXPECT_EQ(run(set.set, f, 6, ""), (Result{-1, START, 0}));
        EXPECT_EQ(run(set.set, f, 6, "NICK", nullptr, -1), (Result{-1, START, 0}));
        EXPECT_EQ(run(set.set, f, 6, "NI"), (Result{-1, MID, 2}));
        EXPECT_EQ(run(set.set, f, 6, "CK", nullptr, -7), (Result{-1, MID, 0}));
        EXPECT_EQ(run(set.set, f, 6, "CKUSER"), (Result{1, FINAL, 6}));
        // Neither transport: nothing changes.
        struct pde before = f.s;
        EXPECT_EQ(pde_lockstep_execute(&set.set, &f.s, 1, "x", 1), -1);
        EXPECT_EQ(memcmp(&before, &f.s, sizeof(before)), 0);
    }
}

TEST(Lockstep, ASkipPassesOverItsFieldForTheWholeUnion)
{
    Set plain({"c49_tcp", "skip_tcp", "p1_tcp", "p2_tcp"});
    Set carried({"c49_tcp", "skipc_tcp", "p1_tcp", "p2_tcp"});
    for (const Set *set : {&plain, &carried}) {
        Flow f;
        EXPECT_EQ(run(set->set, f, 6, hex("16")), (Result{1, FINAL, 1}));
        EXPECT_EQ(f.s.pde_id, 49);
        // "ab" is passed over: P1 never sees it, P2 takes "c" next, C stays final.
        EXPECT_EQ(run(set->set, f, 6, hex("02") + "abcQ"), (Result{1, FINAL, 5}));
        EXPECT_EQ(f.s.pde_id, 51);
        EXPECT_EQ(f.s.match_count, 2);
    }
    {
        // A field that reaches the call's end ends it; the next payload starts afresh.
        Flow f;
        run(plain.set, f, 6, hex("16"));
        EXPECT_EQ(run(plain.set, f, 6, hex("05") + "ab"), (Result{1, FINAL, 3}));
        EXPECT_EQ(f.s.pde_id, 49);
        EXPECT_EQ(run(plain.set, f, 6, "xyzcQ"), (Result{1, FINAL, 5}));
        EXPECT_EQ(f.s.pde_id, 49);
        EXPECT_EQ(f.s.match_count, 1);
    }
    {
        // Carried, the next call's first three bytes finish the field.
        Flow f;
        run(carried.set, f, 6, hex("16"));
        EXPECT_EQ(run(carried.set, f, 6, hex("05") + "ab"), (Result{1, FINAL, 3}));
        EXPECT_EQ(run(carried.set, f, 6, "xy"), (Result{1, FINAL, 2}));
        EXPECT_EQ(run(carried.set, f, 6, "zcQ"), (Result{1, FINAL, 3}));
        EXPECT_EQ(f.s.pde_id, 51);
        EXPECT_EQ(f.s.match_count, 2);
    }
}

TEST(Lockstep, AStandAloneOperationRunsTheSameRulesOnItsOwnMember)
{
    const pde_sig_def *nick = pde_lockstep_find(&pde_set_toy, "nick_tcp");
    ASSERT_NE(nick, nullptr);
    ASSERT_NE(nick->standalone, nullptr);
    Set set({"nick_tcp"});
    for (const std::vector<std::string> &calls : std::vector<std::vector<std::string>>{
             {"NICKUSUSER"}, {"NI", "CK", "xUSE", "R"}, {"NICKUSERmore"}, {"NOPE", "x"}, {"", "NICK"}}) {
        Flow alone, united;
        for (const std::string &c : calls) {
            const int r = nick->standalone(&alone.s, 6, 1, 2, c.data(), static_cast<int>(c.size()));
            EXPECT_EQ(r, run(set.set, united, 6, c).r) << c;
            EXPECT_EQ(alone.s.pde_id, united.s.pde_id);
            EXPECT_EQ(alone.s.match_count, united.s.match_count);
            // Its own member moves; the union's stays.
            EXPECT_EQ(alone.s.machine_state_tcp_cs, 1);
            EXPECT_EQ(alone.s.machine_state_irc_tcp_cs == 0, united.s.machine_state_tcp_cs == 0);
        }
    }
    Flow f;
    struct pde before = f.s;
    EXPECT_EQ(nick->standalone(&f.s, 17, 1, 2, "NICK", 4), -1);
    EXPECT_EQ(memcmp(&before, &f.s, sizeof(before)), 0);
}

// Random streams of toy words and bytes, given whole and cut at random points, give the same ids,
// counts, texts and class. No cut falls where the whole run stopped early, nor after a byte at
// which a signature tested whether the byte ends the call; cuts inside a carried field are fine.
TEST(Lockstep, SplitPayloadsGiveTheSameAnswersAsWholeOnes)
{
    Set set({"nick_tcp", "qq_tcp", "pop3_tcp", "imap_tcp", "ssl2_tcp", "fasttrack_tcp", "http_tcp", "tango_tcp",
             "socks_tcp", "search_tcp", "fixed4_tcp", "c3_tcp", "wechat16_tcp", "skipc_tcp", "p1_tcp", "p2_tcp"});
    // A carried field is finished by the next call wherever the cut falls in it.
    const char *const words[] = {"NICK", "USER", " ", "\r\n", "PASS ", "STAT", "GET ", "/.hash=", "Kazaa",
                                 " HTTP/1.1", "TANGO", "ANDROID_", "abc", "zqzq", "\x02", "\x03", "\x05\x01", "a1 ",
                                 "\x16", "\x16\x04", "cQ", "N"};
    std::mt19937 rng(86);
    for (int round = 0; round < 10000; round++) {
        std::string stream;
        const int pieces = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < pieces; i++) {
            if (rng() % 3 == 0)
                stream += static_cast<char>(rng() % 256);
            else
                stream += words[rng() % (sizeof(words) / sizeof(words[0]))];
        }
        Flow whole;
        std::vector<uint8_t> last_tested(stream.size() + 1, 0);
        pde_lockstep_hook hook{};
        hook.last_tested = last_tested.data();
        const Result w = run(set.set, whole, 6, stream, &hook);
        Flow split;
        Result s{-1, START, 0};
        // Cuts before the byte at which the whole run stopped; the last piece runs to the end.
        int at = 0;
        for (;;) {
            int end = at + 1 + static_cast<int>(rng() % 6);
            while (end < w.n && last_tested[end - 1])
                end++;
            if (end >= w.n) {
                s = run(set.set, split, 6, stream.substr(at));
                ASSERT_EQ(s.n, w.n - at) << round;
                break;
            }
            s = run(set.set, split, 6, stream.substr(at, end - at));
            ASSERT_EQ(s.n, end - at) << round;
            at = end;
        }
        ASSERT_EQ(s.r, w.r) << round;
        ASSERT_EQ(s.cls, w.cls) << round;
        ASSERT_EQ(split.s.pde_id, whole.s.pde_id) << round << " " << pdetext::escape(stream.data(), stream.size()) << " n=" << w.n;
        ASSERT_EQ(split.s.match_count, whole.s.match_count) << round;
        ASSERT_EQ(text(split.s.http_cmd), text(whole.s.http_cmd)) << round;
        ASSERT_EQ(text(split.s.http_path), text(whole.s.http_path)) << round;
    }
}

TEST(Lockstep, TheRunnersPositionsLiveBesideTheRecordAndTheResetsRestartThem)
{
    static_assert(sizeof(struct pde) <= 512, "the detection state stays within a flow record's budget");
    Set set({"nick_tcp", "search_tcp"});
    Flow f;
    run(set.set, f, 6, "NICK");
    // Both resets leave the class at start; the runner sets its block up on the next byte.
    pde_reset(&f.s);
    EXPECT_EQ(run(set.set, f, 6, "USER"), (Result{-1, MID, 4}));
    EXPECT_EQ(f.s.pde_id, -1);
    size_t block_size = 0;
    memset(pde_lockstep_block(&f.s, &block_size), 0xff, block_size);
    pde_reset(&f.s);
    EXPECT_EQ(run(set.set, f, 6, "NICKUSER"), (Result{1, FINAL, 8}));
    // Two flows do not share positions.
    Flow other;
    EXPECT_EQ(run(set.set, other, 6, "USER"), (Result{-1, MID, 4}));
    EXPECT_EQ(other.s.pde_id, -1);
}

// The one-load step table the runner takes on most bytes must say what the full lookup says:
// an entry left fast where the state tests a flag or the transition acts would skip a guard, a
// last-byte test or an action; a wrong target would send the signature elsewhere.
TEST(Lockstep, TheStepTableAgreesWithTheFullLookup)
{
    const pde_sig_set &toys = pde_set_toy;
    std::vector<const pde_sig_def *> sigs(toys.tcp, toys.tcp + toys.tcp_count);
    sigs.insert(sigs.end(), toys.udp, toys.udp + toys.udp_count);
    ASSERT_FALSE(sigs.empty());
    int fast = 0;
    for (const pde_sig_def *d : sigs) {
        SCOPED_TRACE(d->name);
        ASSERT_GE(1 << d->class_shift, d->class_count);
        const int combos = 1 << (d->row_count + 1);
        for (int s = 0; s < d->state_count; s++)
            for (int c = 0; c < d->class_count; c++) {
                const uint32_t e = d->step[(s << d->class_shift) + c];
                const uint16_t *next = &d->next[(s * d->class_count + c) * combos];
                const pde_sig_transition &t = d->transitions[next[0]];
                // A class that steps alike whatever the state tests takes the table.
                bool plain = true;
                for (int k = 1; k < combos; k++)
                    plain &= next[k] == next[0];
                if (!plain || t.action_count != 0) {
                    EXPECT_EQ(e, PDE_SIG_STEP_SLOW) << "state " << s << " class " << c;
                    continue;
                }
                EXPECT_EQ(e, static_cast<uint32_t>(t.target) << d->class_shift) << "state " << s << " class " << c;
                fast++;
            }
    }
    EXPECT_GT(fast, 0);
}

// Every signature of the toy and the shipped sets.
std::vector<const pde_sig_def *> toy_and_shipped()
{
    std::vector<const pde_sig_def *> sigs;
    for (const pde_sig_set *set : {&pde_set_toy, &pde_set_shipped}) {
        sigs.insert(sigs.end(), set->tcp, set->tcp + set->tcp_count);
        sigs.insert(sigs.end(), set->udp, set->udp + set->udp_count);
    }
    return sigs;
}

// The append table lets the runner take a slow entry without the full lookup: it must name the
// full lookup's target and field exactly where the state tests no flag and the transition's only
// action appends the examined byte, and be 0 everywhere else.
TEST(Lockstep, TheAppendTableAgreesWithTheFullLookup)
{
    const std::vector<const pde_sig_def *> sigs = toy_and_shipped();
    int taken = 0;
    for (const pde_sig_def *d : sigs) {
        SCOPED_TRACE(d->name);
        const int combos = 1 << (d->row_count + 1);
        for (int s = 0; s < d->state_count; s++)
            for (int c = 0; c < (1 << d->class_shift); c++) {
                const uint32_t e = d->append[(s << d->class_shift) + c];
                if (c >= d->class_count || d->masks[s] != 0) {
                    EXPECT_EQ(e, 0u) << "state " << s << " class " << c;
                    continue;
                }
                const pde_sig_transition &t = d->transitions[d->next[(s * d->class_count + c) * combos]];
                const pde_sig_action &a = d->actions[t.action_begin];
                if (t.action_count != 1 || a.kind != PDE_ACT_APPEND || a.b >= 0) {
                    EXPECT_EQ(e, 0u) << "state " << s << " class " << c;
                    continue;
                }
                EXPECT_EQ(d->step[(s << d->class_shift) + c], PDE_SIG_STEP_SLOW);
                EXPECT_EQ(e & PDE_SIG_APPEND_ROW_MASK, static_cast<uint32_t>(t.target) << d->class_shift)
                    << "state " << s << " class " << c;
                EXPECT_EQ(static_cast<int>(e >> PDE_SIG_APPEND_FIELD_SHIFT), a.a + 1)
                    << "state " << s << " class " << c;
                taken++;
            }
    }
    EXPECT_GT(taken, 0);
}

// The guard table lets the runner take a guarded byte without the full lookup, reading the one
// flag itself: it must name the full lookup's targets with the flag clear and set, and the row
// the state tests, exactly where the state tests one row and nothing else and neither transition
// acts, and be 0 everywhere else. An entry on a state that also tests the last byte or a second
// row, or whose transition acts, would skip that test or action.
TEST(Lockstep, TheGuardTableAgreesWithTheFullLookup)
{
    const std::vector<const pde_sig_def *> sigs = toy_and_shipped();
    int taken = 0;
    bool shipped_search = false;
    for (const pde_sig_def *d : sigs) {
        SCOPED_TRACE(d->name);
        const int combos = 1 << (d->row_count + 1);
        for (int s = 0; s < d->state_count; s++)
            for (int c = 0; c < (1 << d->class_shift); c++) {
                const pde_sig_guard &g = d->guard[(s << d->class_shift) + c];
                int b = 0;
                while (b < d->row_count && d->masks[s] != 1u << b)
                    b++;
                const int base = (s * d->class_count + c) * combos;
                const bool applies = c < d->class_count && b < d->row_count &&
                                     d->transitions[d->next[base]].action_count == 0 &&
                                     d->transitions[d->next[base + (2 << b)]].action_count == 0;
                if (!applies) {
                    EXPECT_EQ(g.clear, 0u) << "state " << s << " class " << c;
                    EXPECT_EQ(g.set, 0u) << "state " << s << " class " << c;
                    continue;
                }
                // A class that steps alike with the flag clear or set is the step table's.
                EXPECT_EQ(d->step[(s << d->class_shift) + c],
                          d->next[base] == d->next[base + (2 << b)]
                              ? static_cast<uint32_t>(d->transitions[d->next[base]].target) << d->class_shift
                              : PDE_SIG_STEP_SLOW);
                EXPECT_EQ(static_cast<int>(g.clear >> PDE_SIG_GUARD_ROW_SHIFT), d->rows[b] + 1)
                    << "state " << s << " class " << c;
                // Clear: the row is enabled, combination bit b + 1.
                EXPECT_EQ(g.clear & PDE_SIG_GUARD_TARGET_MASK,
                          static_cast<uint32_t>(d->transitions[d->next[base + (2 << b)]].target) << d->class_shift)
                    << "state " << s << " class " << c;
                EXPECT_EQ(g.set, static_cast<uint32_t>(d->transitions[d->next[base]].target) << d->class_shift)
                    << "state " << s << " class " << c;
                taken++;
                shipped_search |= d == pde_lockstep_find(&pde_set_shipped, "pop3_tcp") ||
                                  d == pde_lockstep_find(&pde_set_shipped, "irc_tcp");
            }
    }
    EXPECT_GT(taken, 0);
    EXPECT_TRUE(shipped_search);
}

// The lone-call table lets the runner run a C++ action without the full lookup: it must give the
// full lookup's target, completed twin, target flags and call exactly where the state tests
// nothing and the transition's only action is a call, and be 0 everywhere else. An entry on a
// state that tests a flag or the last byte would skip that test; a wrong twin or flags would
// misplace a completion or a refusal.
TEST(Lockstep, TheLoneCallTableAgreesWithTheFullLookup)
{
    const std::vector<const pde_sig_def *> sigs = toy_and_shipped();
    int taken = 0;
    bool tls_walk = false;
    for (const pde_sig_def *d : sigs) {
        SCOPED_TRACE(d->name);
        const int combos = 1 << (d->row_count + 1);
        for (int s = 0; s < d->state_count; s++)
            for (int c = 0; c < (1 << d->class_shift); c++) {
                const uint16_t e = d->call[(s << d->class_shift) + c];
                if (c >= d->class_count || d->masks[s] != 0) {
                    EXPECT_EQ(e, 0u) << "state " << s << " class " << c;
                    continue;
                }
                const pde_sig_transition &t = d->transitions[d->next[(s * d->class_count + c) * combos]];
                const pde_sig_action &a = d->actions[t.action_begin];
                if (t.action_count != 1 || a.kind != PDE_ACT_CALL) {
                    EXPECT_EQ(e, 0u) << "state " << s << " class " << c;
                    continue;
                }
                ASSERT_NE(e, 0u) << "state " << s << " class " << c;
                EXPECT_EQ(d->step[(s << d->class_shift) + c], PDE_SIG_STEP_SLOW);
                EXPECT_EQ(d->append[(s << d->class_shift) + c], 0u);
                const pde_sig_lone_call &l = d->lone[e];
                EXPECT_EQ(l.call, d->calls[a.a]) << "state " << s << " class " << c;
                EXPECT_EQ(l.call_index, a.a) << "state " << s << " class " << c;
                EXPECT_EQ(l.row, static_cast<uint32_t>(t.target) << d->class_shift) << "state " << s << " class " << c;
                EXPECT_EQ(l.twin, t.twin) << "state " << s << " class " << c;
                EXPECT_EQ(l.target_flags, t.target_flags) << "state " << s << " class " << c;
                taken++;
                tls_walk |= d == pde_lockstep_find(&pde_set_shipped, "ssl_tcp");
            }
    }
    EXPECT_GT(taken, 0);
    EXPECT_TRUE(tls_walk);
}

// Four workers run toy flows while a fifth thread flips the rows their guards read.
TEST(LockstepThread, WorkersRunFlowsWhileTheFlagsChange)
{
    Rows rows;
    Set set({"pop3_tcp", "imap_tcp", "ssl2_tcp", "qq_tcp", "http_tcp", "fasttrack_tcp", "search_tcp"});
    const std::string payloads[] = {"USER x\r\nPASS p\r\nSTAT\r\n", "a1 NOOP\r\n", "GET /.hash=Kazaa",
                                    std::string("\x00\x02\x01\x03\x03", 5), "GET / HTTP/1.0\r\n\r\n"};
    const int flows = pde_flows_while_rows_flip({5, 6, 13, 18, 19, 36}, [&](std::mt19937 &rng) {
        struct pde s;
        pde_reset_fresh(&s);
        const std::string &p = payloads[rng() % 5];
        const int r = pde_lockstep_execute(&set.set, &s, 6, p.data(), static_cast<int>(p.size()));
        if (r < -1 || r > 1 || (r == 1 && s.pde_id < 0 && s.machine_state_tcp_cs != 3))
            ADD_FAILURE() << r;
        pde_reset(&s);
    });
    EXPECT_EQ(flows, 8000);
}

}  // namespace
