// Client-filter token codec: the text and scrambled forms against fixed vectors, what a decoder
// makes of hostile input, field limits, the uninstall slot, session ids from many threads.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "debug_stderr.h"
#include "qxtest.h"
#include "vantor.h"
#include "vantor_secret.h"

namespace {

const char kC1Encoded[] = "QGtoaW56NzspLj8oa3o!Oyw/end6d3p3end6a3Rqdzs5Nz96d3o/NAUPCXp3end6anp3QA==";
const char kC1Text[] = "1234 master1 dave - - - - 1.0-acme - en_US - - 0 -";

void set(char *field, size_t size, const std::string &value)
{
    snprintf(field, size, "%s", value.c_str());
}
#define SET(secret, field, value) set((secret).field, sizeof((secret).field), value)

vantorSecret c1_record()
{
    vantorSecret s{};
    SET(s, sessionID, "1234");
    SET(s, masterAccount, "master1");
    SET(s, clientName, "dave");
    SET(s, version, "1.0-acme");
    SET(s, lang, "en_US");
    return s;
}

std::string decrypt(const std::string &scrambled)
{
    char out[VANTOR_ENCODEDSECRET_SIZE];
    int n = vantorsecret_decrypt(scrambled.c_str(), out, sizeof(out));
    return n > 0 ? std::string(out, (size_t)n) : std::string();
}

std::string encrypt(const std::string &text)
{
    char out[VANTOR_ENCODEDSECRET_SIZE];
    vantorsecret_encrypt(text.c_str(), out, sizeof(out));
    return out;
}

// Every text field of the record except encodedSecret, in one comparable string.
std::string fields_of(const vantorSecret &s)
{
    return std::string(s.sessionID) + "|" + s.masterAccount + "|" + s.clientName + "|" + s.uninst + "|" + s.guid +
           "|" + s.version + "|" + s.profilestart + "|" + s.lang + "|" + s.customAction + "|" + s.dugClientName +
           "|" + std::to_string(s.authRedirectUsernameSource) + "|" + s.dugGroupName;
}

bool terminated_within(const char *field, size_t size)
{
    return memchr(field, 0, size) != nullptr;
}

bool all_terminated(const vantorSecret &s)
{
#define T(f) terminated_within(s.f, sizeof(s.f))
    return T(sessionID) && T(clientName) && T(masterAccount) && T(uninst) && T(guid) && T(version) &&
           T(profilestart) && T(lang) && T(customAction) && T(dugClientName) && T(dugGroupName);
#undef T
}

TEST(VantorSecretCodec, EncodesTheKnownTokenAndMarksEmptyFields)
{
    vantorSecret s = c1_record();
    char out[VANTOR_ENCODEDSECRET_SIZE];
    EXPECT_EQ(vantor_encodeSecret(out, sizeof(out), &s), (int)strlen(kC1Text) + 2);
    EXPECT_STREQ(out, kC1Encoded);
    EXPECT_EQ(decrypt(out), kC1Text);
    for (const char *field : {s.guid, s.profilestart, s.customAction, s.dugClientName, s.dugGroupName})
        EXPECT_STREQ(field, "-");
}

TEST(VantorSecretCodec, DecodesWithBangOrPlusAndReadsDashAsEmpty)
{
    vantorSecret expected = c1_record();
    std::string plus = kC1Encoded;
    for (char &c : plus)
        if (c == '!')
            c = '+';
    for (const std::string &token : {std::string(kC1Encoded), plus}) {
        vantorSecret s{};
        vantor_decodeSecret(&s, token.c_str());
        EXPECT_EQ(fields_of(s), fields_of(expected)) << token;
    }
}

TEST(VantorSecretCodec, EmptyRecordGetsASessionIdAndDecodesBack)
{
    qxtest::DebugToStderr debug;
    ASSERT_TRUE(debug.ready());
    vantorSecret s{};
    char out[VANTOR_ENCODEDSECRET_SIZE];
    qxtest::StderrCapture err;
    vantor_encodeSecret(out, sizeof(out), &s);
    std::string log = err.text();
    EXPECT_NE(log.find("vantor_encodeSecret: sessionID is NULL generating"), std::string::npos) << log;
    std::string text = decrypt(out);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{1,15} - - - - - - - - - - - 0 -"))) << text;
    vantorSecret back{};
    vantor_decodeSecret(&back, out);
    EXPECT_STREQ(back.sessionID, s.sessionID);
    vantorSecret only_session{};
    SET(only_session, sessionID, s.sessionID);
    EXPECT_EQ(fields_of(back), fields_of(only_session));
}

TEST(VantorSecretCodec, UndecodableTokensGiveAnEmptyRecordAndTheDebugLine)
{
    qxtest::DebugToStderr debug;
    ASSERT_TRUE(debug.ready());
    std::mt19937 rng(7);
    std::string noise(3000, 'x');
    for (char &c : noise)
        c = static_cast<char>(rng() % 255 + 1);
    std::string cut(kC1Encoded, strlen(kC1Encoded) - 4);
    for (const std::string &token : {std::string("-"), std::string(), std::string("QUJD"), cut, noise}) {
        vantorSecret s = c1_record();
        qxtest::StderrCapture err;
        vantor_decodeSecret(&s, token.c_str());
        std::string log = err.text();
        EXPECT_EQ(fields_of(s), fields_of(vantorSecret{})) << token.substr(0, 40);
        EXPECT_NE(log.find("vantor_decodeSecret: failed to decode secret '"), std::string::npos) << log.substr(0, 200);
        EXPECT_NE(log.find("'.  Possible buffer length issue"), std::string::npos);
    }
}

TEST(VantorSecretCodec, UninstallSlotGivesTheDigestOfWhatWasTyped)
{
    struct Case {
        std::string field4;
        const char *uninst;
    };
    for (const Case &c : {Case{"\b", "1B2M2Y8AsgTpgAmY7PhCfg=="}, Case{"secret", "Xr4ilOzQ4PCOq3aQ0qbuaQ=="}}) {
        vantorSecret s{};
        vantor_decodeSecret(&s, encrypt("1 m c " + c.field4 + " x y g v p l a d 0 q").c_str());
        EXPECT_STREQ(s.uninst, c.uninst);
        EXPECT_STREQ(s.dugGroupName, "q");
    }
    char cleared[VANTOR_UNINST_SIZE];
    thinclient_clearUninstallPassword(cleared, sizeof(cleared));
    EXPECT_STREQ(cleared, "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(VantorSecretCodec, RedirectFlagAndFieldSizes)
{
    struct Case {
        const char *field13;
        int flag;
    };
    for (const Case &c : {Case{"1", 1}, Case{"2", 0}, Case{"yes", 0}}) {
        vantorSecret s{};
        vantor_decodeSecret(&s, encrypt(std::string("1 m c - - - g v p l a d ") + c.field13 + " q").c_str());
        EXPECT_EQ(s.authRedirectUsernameSource, c.flag) << c.field13;
    }
    std::string action(1100, 'a'), client(300, 'c'), session(20, '9');
    vantorSecret s{};
    vantor_decodeSecret(&s, encrypt(session + " m " + client + " - - - g v p l " + action + " d 0 q").c_str());
    EXPECT_EQ(strlen(s.customAction), 1023u);
    EXPECT_EQ(strlen(s.clientName), 255u);
    EXPECT_EQ(strlen(s.sessionID), 15u);
    EXPECT_STREQ(s.dugClientName, "d");  // the later fields are still in place
}

TEST(VantorSecretCodec, FieldsAfterTheFourteenthAreIgnored)
{
    vantorSecret s{};
    vantor_decodeSecret(&s, encrypt("1 m c - - - g v p l a d 1 q extra more").c_str());
    EXPECT_STREQ(s.dugGroupName, "q");
    EXPECT_EQ(s.authRedirectUsernameSource, 1);
}

TEST(VantorSecretCodec, CookieWithoutProfileSetsTheSystemFlag)
{
    vantorResponse response;
    SET(response.cookie, sessionID, "5");
    vantor_encodeCookie(&response);
    EXPECT_EQ(response.systemFlag, 1);
    vantorResponse named;
    SET(named.cookie, clientName, "dave");
    vantor_encodeCookie(&named);
    EXPECT_EQ(named.systemFlag, 0);
    EXPECT_NE(decrypt(named.cookie.encodedSecret).find(" dave "), std::string::npos);
}

TEST(VantorSecretCodec, LongTokensLoseTheOldestActionsAndStillDecode)
{
    vantorSecret s = c1_record();
    SET(s, clientName, std::string(255, 'c'));
    SET(s, profilestart, std::string(255, 'p'));
    SET(s, dugClientName, std::string(255, 'd'));
    SET(s, dugGroupName, std::string(255, 'g'));
    std::string actions;
    for (int i = 0; i < 10; i++)
        actions += (i ? "&" : "") + std::string("act") + std::to_string(i) + std::string(80, 'x');
    SET(s, customAction, actions);
    char out[VANTOR_ENCODEDSECRET_SIZE];
    qxtest::StderrCapture err;
    vantor_encodeSecret(out, sizeof(out), &s);
    EXPECT_NE(err.text().find("vantor_encodeSecret: customAction cut to fit the token"), std::string::npos);
    std::string text = decrypt(out);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), (size_t)VANTOR_SECRET_TEXT_MAX);
    vantorSecret back{};
    vantor_decodeSecret(&back, out);
    EXPECT_STREQ(back.customAction, s.customAction);
    // The newest actions stay, the oldest went.
    std::string kept = back.customAction;
    EXPECT_NE(kept.find("act9"), std::string::npos);
    EXPECT_EQ(kept.find("act0"), std::string::npos);
    EXPECT_EQ(actions.substr(actions.size() - kept.size()), kept);
}

TEST(VantorSecretCodec, BlanksAndControlsEndAField)
{
    vantorSecret s = c1_record();
    SET(s, customAction, "userpassword?http://x/a b c");
    SET(s, dugClientName, "dom\tuser");
    char out[VANTOR_ENCODEDSECRET_SIZE];
    vantor_encodeSecret(out, sizeof(out), &s);
    vantorSecret back{};
    vantor_decodeSecret(&back, out);
    EXPECT_STREQ(back.customAction, "userpassword?http://x/a");
    EXPECT_STREQ(back.dugClientName, "dom");
    EXPECT_STREQ(back.lang, "en_US");
    EXPECT_STREQ(back.dugGroupName, "");
}

TEST(VantorSecretCodec, SessionIdWithoutPrintableTextIsReplaced)
{
    for (const char *id : {"\x11" "234", "-", " 12"}) {
        vantorSecret s = c1_record();
        SET(s, sessionID, id);
        char out[VANTOR_ENCODEDSECRET_SIZE];
        vantor_encodeSecret(out, sizeof(out), &s);
        vantorSecret back{};
        vantor_decodeSecret(&back, out);
        EXPECT_STRNE(back.sessionID, "") << id;
        EXPECT_STREQ(back.sessionID, s.sessionID) << id;
    }
}

TEST(VantorSecretCodec, MaskedZeroBytesAreEncodedByCount)
{
    vantorSecret s = c1_record();
    SET(s, clientName, "Zoe");
    char out[VANTOR_ENCODEDSECRET_SIZE];
    vantor_encodeSecret(out, sizeof(out), &s);
    EXPECT_STREQ(out, "QGtoaW56NzspLj8oa3oANT96d3p3end6d3prdGp3Ozk3P3p3ej80BQ8Jend6d3pqendA");
    vantorSecret back{};
    vantor_decodeSecret(&back, out);
    EXPECT_STREQ(back.clientName, "Zoe");
}

TEST(VantorSecretCodec, OutputTooSmallForTheTextFails)
{
    char out[4];
    EXPECT_EQ(vantorsecret_decrypt(kC1Encoded, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    char enc[8];
    EXPECT_EQ(vantorsecret_encrypt("", enc, sizeof(enc)), 0);
    EXPECT_STREQ(enc, "");
}

TEST(VantorSecretThread, SessionIdsFromEightThreadsAreDistinct)
{
    const int threads = 8, per_thread = 12500;
    std::vector<std::vector<std::string>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&ids, t] {
            char buffer[VANTOR_SESSIONID_SIZE];
            ids[t].reserve(per_thread);
            for (int i = 0; i < per_thread; i++) {
                vantor_sessionIDGenerate(buffer, sizeof(buffer));
                ids[t].emplace_back(buffer);
            }
        });
    for (std::thread &w : workers)
        w.join();
    std::set<std::string> seen;
    for (const auto &list : ids)
        for (const std::string &id : list) {
            ASSERT_TRUE(!id.empty() && id.size() <= 15 && id[0] != '0' &&
                        id.find_first_not_of("0123456789") == std::string::npos)
                << id;
            ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
        }
    EXPECT_EQ(seen.size(), (size_t)threads * per_thread);
}

std::string random_field(std::mt19937 &rng, size_t max)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_&?=/:@!+Z";
    size_t n = rng() % (max + 1);
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += alphabet[rng() % (sizeof(alphabet) - 1)];
    if (out == "-")
        out = "x";
    return out;
}

TEST(VantorSecretCodec, SeededHostileInputsAndRandomRecords)
{
    std::mt19937 rng(20261217);
    // A sample that keeps the suite's time on a small machine; fuzz/vantor_secret_fuzz.cpp runs
    // the decoder on hostile input for as long as it is given.
    // Valid tokens to mutate.
    std::vector<std::string> valid;
    for (int i = 0; i < 2000; i++) {
        vantorSecret r{};
        SET(r, sessionID, std::to_string(rng() % 1000000 + 1));
        SET(r, masterAccount, random_field(rng, 64));
        SET(r, clientName, random_field(rng, 120));
        SET(r, guid, random_field(rng, 15));
        SET(r, version, random_field(rng, 63));
        SET(r, profilestart, random_field(rng, 120));
        SET(r, lang, random_field(rng, 15));
        SET(r, customAction, random_field(rng, 300));
        SET(r, dugClientName, random_field(rng, 120));
        SET(r, dugGroupName, random_field(rng, 120));
        r.authRedirectUsernameSource = (int)(rng() % 2);
        vantorSecret original = r;
        char out[VANTOR_ENCODEDSECRET_SIZE];
        vantor_encodeSecret(out, sizeof(out), &r);
        vantorSecret back{};
        vantor_decodeSecret(&back, out);
        ASSERT_EQ(fields_of(back), fields_of(original)) << out;
        valid.emplace_back(out);
    }
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!+/=";
    for (int i = 0; i < 40000; i++) {
        std::string input;
        switch (i % 5) {
        case 0:
            input.resize(rng() % 3000);
            for (char &c : input)
                c = static_cast<char>(rng() % 255 + 1);
            break;
        case 1: {
            input = valid[rng() % valid.size()];
            for (int flips = (int)(rng() % 4); flips >= 0 && !input.empty(); flips--)
                input[rng() % input.size()] = b64[rng() % (sizeof(b64) - 1)];
            break;
        }
        case 2: {
            input = valid[rng() % valid.size()];
            size_t at = rng() % (input.size() + 1);
            if (rng() % 2)
                input.erase(at, rng() % 8);
            else
                input.insert(at, std::string(rng() % 8 + 1, b64[rng() % (sizeof(b64) - 1)]));
            break;
        }
        case 3:
            input = std::string(rng() % 2600, rng() % 2 ? '!' : '=');
            break;
        default: {
            std::string inner;
            size_t n = rng() % 2100;
            for (size_t k = 0; k < n; k++)
                inner += static_cast<char>(rng() % 256);
            std::string raw = "@" + inner + "@";
            std::vector<char> out(raw.size() * 2 + 8);
            vantorsecret_encrypt_bytes(raw.data() + 1, raw.size() - 2, out.data(), out.size());
            input = out.data();
            break;
        }
        }
        vantorSecret s{};
        vantor_decodeSecret(&s, input.c_str());
        ASSERT_TRUE(all_terminated(s)) << i;
        ASSERT_TRUE(s.authRedirectUsernameSource == 0 || s.authRedirectUsernameSource == 1);
    }
}

}  // namespace
