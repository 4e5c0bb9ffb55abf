// Client-filter configuration download: which files are read for a brand and locale, the
// digest line, and names from the agent that must never leave the client-filter directory.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qxtest.h"
#include "vantor_getconfig.h"

namespace {

// Computes the digest independently of the code under test, so expected results do not come from
// the function being checked. MD5 yields 16 bytes, so the returned text has 32 lower-case hex
// characters.
std::string md5hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; i++) {
        // High half of the byte first: 0xd0 gives 'd' and then '0'.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A root with bin/ as the working directory, so "../var/lib/qxd/clientfilter" lies under it.
class GetConfig : public ::testing::Test {
protected:
    // The code under test opens its files by paths relative to the working directory, so the
    // fixture has to move the whole process, not just set a path.
    void SetUp() override
    {
        ASSERT_NE(getcwd(saved_, sizeof(saved_)), nullptr);
        // Parents come before children in this list because mkdir makes one level per call.
        for (const char *dir : {"bin", "var", "var/lib", "var/lib/qxd", "var/lib/qxd/clientfilter"})
            ASSERT_EQ(mkdir(root_.file(dir).c_str(), 0755), 0);
        ASSERT_EQ(chdir(root_.file("bin").c_str()), 0);
    }
    // The working directory belongs to the process, so it is put back for whatever test runs next.
    void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }

    // Writes var/lib/qxd/clientfilter/<rel>, making its directory.
    void put(const std::string &rel, const std::string &text)
    {
        std::string path = root_.file("var/lib/qxd/clientfilter/" + rel);
        size_t slash = rel.rfind('/');
        // A name without a slash goes straight into the client-filter directory. Otherwise one
        // level is made, and the mkdir result is ignored because a test may put several files into
        // the same brand directory.
        if (slash != std::string::npos)
            mkdir(root_.file("var/lib/qxd/clientfilter/" + rel.substr(0, slash)).c_str(), 0755);
        qxtest::write_file(path, text);
    }

    // The result text ("(none)" for no result) and the log.
    std::string get(const char *locale, const char *version, std::string *log = nullptr)
    {
        // Capturing has to begin before the call, or messages logged by it would be missed.
        qxtest::StderrCapture err;
        char *text = vantor_getconfig(locale, version);
        if (log)
            *log = err.text();
        // The text is copied before the buffer is released; the caller owns the returned buffer,
        // and free accepts the null of a failed call.
        std::string out = text ? text : "(none)";
        free(text);
        return out;
    }

    // The digest is taken over both texts joined with no separator: "A\n" and "B\n" are hashed as
    // "A\nB\n", and the same joined text follows the digest line.
    static std::string expect(const std::string &config, const std::string &protocol)
    {
        return "version: 0.0.1\n" + md5hex(config + protocol) + "\n" + config + protocol;
    }

    // gtest builds a new fixture object for each test, so each one starts with an empty tree.
    qxtest::TempDir root_;
    char saved_[4096] = {};
};

TEST_F(GetConfig, ConfigurationFileFallbacks)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        const char *locale;
        const char *version;
        std::string config;  // the configuration text chosen, or "" for no result
    };
    // Most rows with two files also hold one of lower rank, so a wrong search order returns the
    // wrong text instead of failing. For "de_DE" and "1.0-acme" the rows give this order:
    // acme/config.de_DE.conf, global/config.de_DE.conf, config.de_DE.conf, acme/config.en_US.conf.
    const std::vector<Case> cases = {
        {"brand directory first",
         {{"acme/config.de_DE.conf", "brand\n"}, {"global/config.de_DE.conf", "global\n"}},
         "de_DE", "1.0-acme", "brand\n"},
        {"global next",
         {{"global/config.de_DE.conf", "global\n"}, {"config.de_DE.conf", "top\n"}}, "de_DE", "1.0-acme",
         "global\n"},
        {"client-filter directory next",
         {{"config.de_DE.conf", "top\n"}, {"acme/config.en_US.conf", "brand-en\n"}}, "de_DE", "1.0-acme",
         "top\n"},
        {"en_US in the brand directory last", {{"acme/config.en_US.conf", "brand-en\n"}}, "de_DE", "1.0-acme",
         "brand-en\n"},
        {"empty locale reads en_US", {{"acme/config.en_US.conf", "brand-en\n"}}, "", "1.0-acme", "brand-en\n"},
        {"empty version: the client-filter directory before global",
         {{"config.de_DE.conf", "top\n"}, {"global/config.de_DE.conf", "global\n"}}, "de_DE", "", "top\n"},
        {"brand after the first dash only", {{"b-c/config.en_US.conf", "bc\n"}}, "en_US", "1.0-b-c", "bc\n"},
        {"nothing readable", {}, "de_DE", "1.0-acme", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a clean client-filter directory.
        std::string dir = root_.file("var/lib/qxd/clientfilter");
        // All rows share one root, so a file left by an earlier row, such as
        // global/config.de_DE.conf, could answer a later one.
        ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir '" + dir + "'").c_str()), 0);
        // With the protocol file present in every row, "(none)" can only come from the
        // configuration lookup.
        put("protocol.en_US.conf", "P\n");
        for (const auto &f : c.files)
            put(f.first, f.second);
        std::string got = get(c.locale, c.version);
        EXPECT_EQ(got, c.config.empty() ? std::string("(none)") : expect(c.config, "P\n"));
    }
}

TEST_F(GetConfig, MissingFilesAreLoggedWithTheLastNameTried)
{
    std::string log;
    EXPECT_EQ(get("en_US", "1.0-acme", &log), "(none)");
    EXPECT_NE(log.find("Vantor: error opening client filter config file ../var/lib/qxd/clientfilter/acme/config.en_US.conf"),
              std::string::npos)
        << log;

    // The configuration is now found, so the call gets as far as the protocol file. The log string
    // is overwritten by each call, so this check cannot match the earlier message.
    put("acme/config.de_DE.conf", "A\n");
    EXPECT_EQ(get("de_DE", "1.0-acme", &log), "(none)");
    EXPECT_NE(log.find("Vantor: Error opening client filter protocols file ../var/lib/qxd/clientfilter/protocol.en_US.conf"),
              std::string::npos)
        << log;
}

TEST_F(GetConfig, ProtocolFileFallsBackToEnglish)
{
    put("acme/config.de_DE.conf", "A\n");
    put("protocol.en_US.conf", "en\n");
    EXPECT_EQ(get("de_DE", "1.0-acme"), expect("A\n", "en\n"));
    // The English file stays in place, so this shows preference for the locale's own file, and
    // that files are read again on each call.
    put("protocol.de_DE.conf", "de\n");
    EXPECT_EQ(get("de_DE", "1.0-acme"), expect("A\n", "de\n"));
}

TEST_F(GetConfig, DigestCoversBothTextsJoinedAndFollowsChanges)
{
    put("acme/config.en_US.conf", "A\n");
    put("protocol.en_US.conf", "B\n");
    std::string first = get("en_US", "1.0-acme");
    // A literal digest ties the format down without relying on md5hex, which the other
    // expectations share.
    EXPECT_EQ(first, "version: 0.0.1\nd09f55e3d6d2265b7507cc6027071d0a\nA\nB\n");
    // Not the digest of either text alone, nor of the two digests.
    EXPECT_EQ(first.find(md5hex("A\n")), std::string::npos);
    EXPECT_EQ(first.find(md5hex("B\n")), std::string::npos);

    put("acme/config.en_US.conf", "A2\n");
    std::string second = get("en_US", "1.0-acme");
    EXPECT_EQ(second, expect("A2\n", "B\n"));
    put("protocol.en_US.conf", "B2\n");
    std::string third = get("en_US", "1.0-acme");
    EXPECT_EQ(third, expect("A2\n", "B2\n"));
    // "version: 0.0.1\n" is 15 characters long, so the 32 digest characters start at offset 15.
    // Changing either file alone must change them.
    EXPECT_NE(first.substr(15, 32), second.substr(15, 32));
    EXPECT_NE(second.substr(15, 32), third.substr(15, 32));
}

TEST_F(GetConfig, NamesThatWouldLeaveTheDirectoryAreNotUsed)
{
    // Bait files outside the client-filter directory, and the files that may be served.
    mkdir(root_.file("var/lib/qxd/secret").c_str(), 0755);
    // This is where brand ".." would lead: clientfilter/../config.en_US.conf. The next file is the
    // target of "../secret".
    qxtest::write_file(root_.file("var/lib/qxd/config.en_US.conf"), "SECRET\n");
    qxtest::write_file(root_.file("var/lib/qxd/secret/config.en_US.conf"), "SECRET\n");
    qxtest::write_file(root_.file("var/lib/qxd/clientfilter/y.conf"), "SECRET\n");
    put("global/config.en_US.conf", "G\n");
    put("protocol.en_US.conf", "B\n");
    std::string brand64(64, 'a');
    // Differs from the 64-character brand only in length, so cutting the long name short would
    // return "63\n" instead of the expected "G\n".
    put(brand64.substr(0, 63) + "/config.en_US.conf", "63\n");
    struct Case {
        const char *locale;
        std::string version;
        const char *config;
    };
    const std::vector<Case> cases = {
        {"en_US", "1.0-..", "G\n"},
        {"en_US", "1.0-../secret", "G\n"},
        {"en_US", "1.0-.x", "G\n"},
        {"en_US", "1.0-a/b", "G\n"},
        {"en_US", "1.0-" + brand64, "G\n"},
        {"en_US", "..", "G\n"},
        {"x/../y", "1.0-global", "G\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.version);
        std::string log;
        EXPECT_EQ(get(c.locale, c.version.c_str(), &log), expect(c.config, "B\n"));
        // The message quotes the locale and version as passed in, not the values used in their
        // place.
        EXPECT_NE(log.find("Vantor: Client Filter getconfig called with invalid information.  Language = '" +
                           std::string(c.locale) + "' Version = '" + c.version + "'"),
                  std::string::npos)
            << log;
    }
    // The longest brand still names its directory, and a well-formed request logs nothing.
    std::string log;
    EXPECT_EQ(get("en_US", ("1.0-" + brand64.substr(0, 63)).c_str(), &log), expect("63\n", "B\n"));
    EXPECT_EQ(log, "");
}

TEST(GetConfigNames, BrandAndLocaleRules)
{
    struct Case {
        const char *text;
        int brand;
        int locale;
    };
    // Accepted locales here have two or three letters, optionally followed by an underscore and
    // two more. Brands may contain dots, dashes and underscores, but an empty name, a leading dot
    // or a slash is refused.
    const std::vector<Case> cases = {
        {"acme", 1, 0},   {"a.b_c-1", 1, 0}, {"..", 0, 0},   {".x", 0, 0}, {"a/b", 0, 0}, {"", 0, 0},
        {"en", 1, 1},     {"eng", 1, 1},     {"en_US", 1, 1}, {"e", 1, 0},  {"engl", 1, 0}, {"en_U", 1, 0},
        {"en_USA", 1, 0}, {"en-US", 1, 0},   {"x/../y", 0, 0}, {"e1", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vantor_getconfig_brand_ok(c.text), c.brand);
        EXPECT_EQ(vantor_getconfig_locale_ok(c.text), c.locale);
    }
    EXPECT_EQ(vantor_getconfig_brand_ok(std::string(63, 'b').c_str()), 1);
    EXPECT_EQ(vantor_getconfig_brand_ok(std::string(64, 'b').c_str()), 0);

    char name[VANTOR_GETCONFIG_FILENAME_SIZE];
    // A null brand leaves an empty path component, hence the double slash, which POSIX resolves
    // like a single one. A null locale becomes en_US, as does the empty one below.
    vantor_getconfig_config_filename(nullptr, nullptr, name, sizeof(name));
    EXPECT_STREQ(name, "../var/lib/qxd/clientfilter//config.en_US.conf");
    vantor_getconfig_config_filename("de_DE", "acme", name, sizeof(name));
    EXPECT_STREQ(name, "../var/lib/qxd/clientfilter/acme/config.de_DE.conf");
    vantor_getconfig_protocol_filename("", name, sizeof(name));
    EXPECT_STREQ(name, "../var/lib/qxd/clientfilter/protocol.en_US.conf");
}

}  // namespace
