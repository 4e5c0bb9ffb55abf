// The policy lists in the real qxd: list files and administration-server rows categorise and
// block squid requests, the shared file lists are read once and kept over reloads, required
// files fail the start, and the lists' settings reach the configuration dump.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_dump.h"
#include "policy_fixture.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

#define E ".1.3.6.1.4.1.47113"

::testing::AssertionResult denied_with(const std::string &reply, const std::string &prefix, const std::string &part)
{
    if (reply.rfind(prefix + "dpid=", 0) == 0 && reply.find(part) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "reply '" << reply << "' is no deny with '" << part << "'";
}

class ListsDaemon : public qxtest::PolicyDaemonTest {
protected:
    // Starts the fixture with list files (name -> content) written into its list directory.
    ::testing::AssertionResult start(PolicyFixtureOptions options, const std::map<std::string, std::string> &files)
    {
        return start_fixture(std::move(options), "SNMP: Service Started for agent qxd-snmp.", [&](PolicyFixture &f) {
            for (const auto &[name, content] : files)
                qxtest::write_file(f.root.file("var/lib/lists/" + name), content);
        });
    }
    std::string ask(const std::string &url) const { return f_->tcp_lines(f_->p25, url + " 10.1.2.3/- - GET\n", 1); }
    std::string snmp(const std::string &oid) const
    {
        qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, {oid});
        return r.exit_code == 0 ? qxtest::snmp_value(r.output, oid) : r.output;
    }
    bool reload() const
    {
        size_t before = f_->root.loads_ended();
        return f_->proc.signal(SIGUSR2) && qxtest::wait_until([&] { return f_->root.loads_ended() > before; });
    }
    size_t messages(const std::string &text) const { return qxtest::count_text(f_->root.log("message"), text); }
    size_t errors(const std::string &text) const { return qxtest::count_text(f_->root.log("error"), text); }
    // The deny page URL up to its query.
    std::string deny_prefix() const
    {
        std::string url = f_->deny("squid25", 0, 0, "", "");
        return url.substr(0, url.find('?') + 1);
    }

    // Each URL on squid25: echoed (deny null), or denied with a reply holding `deny`.
    struct Reply {
        const char *url;
        const char *deny;
    };
    void expect_replies(const std::vector<Reply> &cases) const
    {
        const std::string prefix = deny_prefix();
        for (const Reply &c : cases) {
            SCOPED_TRACE(c.url);
            std::string reply = ask(c.url);
            if (c.deny == nullptr) {
                EXPECT_EQ(reply, std::string(c.url) + "\n");
            } else {
                EXPECT_TRUE(denied_with(reply, prefix, c.deny));
            }
        }
    }

};


// Files of the lists read at start: the master list from two numbered files, the block list,
// GeoIP and the protocol lists. A reload without "loadmasterlist" reads none of the shared
// lists again.
TEST_F(ListsDaemon, SharedFileListsCategoriseAndSurviveReloads)
{
    PolicyFixtureOptions options;
    options.policy_cats = "55,56,77,41,303";
    ASSERT_TRUE(start(options, {
                                   {"masterlist_1_a.dat", "http://m1.test/ 55\n"},
                                   {"masterlist_2_b.dat", "http://m2.test/ 56\n"},
                                   {"iwflist.dat", "http://iwf.test/ 1\n"},
                                   {"geoiplist.dat", "http://203.0.113.7/ 77\n"},
                                   {"protocolbvnlist.dat", "http S C 0\n"},
                                   {"protocollist.dat", "ftp S C 41\n"},
                                   {"categoryurllist.dat", "https://h2.test/ 57\n"},
                               }));
    const std::string deny = deny_prefix();

    std::string log = qxtest::read_file(f_->root.log("message"));
    size_t at = 0;
    for (const char *line : {"Preemptive List Loading\n", "Masterlist Loading\n",
                             "Loading masterlist From File: ../var/lib/lists/masterlist_1_a.dat\n",
                             "Loading masterlist From File: ../var/lib/lists/masterlist_2_b.dat\n",
                             "Master list file last modified at ", "Masterlist Loaded 2 of 2 URLs\n",
                             "Master list loaded at "}) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
        at = found;
    }
    for (const char *line : {"IWF List Loaded 1 of 1 URLs\n", "GeoIP List Loaded 1 of 1 URLs\n",
                             "Protocol List Loaded 1 of 1 URLs\n", "Protocol BVN List Loaded 1 of 1 URLs\n"})
        EXPECT_EQ(messages(line), 1u) << line;

    const std::vector<Reply> cases = {
        {"http://m2.test/x", "cat=56&ttl=-200"},
        {"http://m1.test/", "cat=55&ttl=-200"},
        {"http://ok.test/", nullptr},
        {"http://iwf.test/a", "cat=108"},
        {"http://203.0.113.7/x", "cat=77&ttl=0"},
        {"http://geo.test/", nullptr},
        {"ftp://files.test/a", "cat=41&ttl=0"},
        {"gopher://g.test/", "cat=303"},
    };
    expect_replies(cases);
    EXPECT_EQ(snmp(E ".1.1.2.40"), "INTEGER: 2");
    EXPECT_EQ(snmp(E ".1.1.2.43"), "INTEGER: 1");
    // The name service runs before any list loads: the add callbacks queue, never complain.
    const std::string too_soon = "rdns: rdns add called too soon!  error in module load order\n";
    EXPECT_EQ(errors(too_soon), 0u);

    // A new master list file and a reload: nothing shared is read again.
    qxtest::write_file(f_->root.file("var/lib/lists/masterlist_3_c.dat"), "http://m3.test/ 55\n");
    ASSERT_TRUE(reload()) << f_->root.collect();
    for (const char *line : {"Masterlist Loading\n", "Preemptive List Loading\n", "GeoIP List Loading\n",
                             "Protocol List Loading\n", "Protocol BVN List Loading\n", "IWF List Loaded"})
        EXPECT_EQ(messages(line), 1u) << line;
    EXPECT_EQ(messages("Category URL List Loading\n"), 2u);
    EXPECT_EQ(ask("http://m3.test/"), "http://m3.test/\n");
    EXPECT_TRUE(denied_with(ask("http://m2.test/x"), deny, "cat=56&ttl=-200"));
    EXPECT_TRUE(denied_with(ask("http://iwf.test/a"), deny, "cat=108"));
    EXPECT_EQ(snmp(E ".1.1.2.40"), "INTEGER: 2");
    EXPECT_EQ(snmp(E ".1.1.2.43"), "INTEGER: 1");
    // The category URL file is read again: still nothing too early.
    EXPECT_EQ(errors(too_soon), 0u);
}

// Top-level domains and extensions, with the empty protocol lists of the test root (so no
// protocol hit rewrites the lists' ttl markers).
TEST_F(ListsDaemon, TopLevelDomainAndExtensionLists)
{
    PolicyFixtureOptions options;
    options.policy_cats = "243,23";
    ASSERT_TRUE(start(options, {{"tld.dat", "com 0\ntest 0\n"}, {"bvnextlist.dat", "gif 23\n"}}));
    EXPECT_EQ(messages("BVN TLD List Loaded 2 of 2\n"), 1u);
    EXPECT_EQ(messages("BVN Extension List Loaded 1 of 1 Extensions\n"), 1u);
    const std::vector<Reply> cases = {
        {"http://intranet/", "cat=243&ttl=-400"},
        {"http://192.168.1.1/", "cat=243&ttl=-400"},
        {"http://www.example.com/", nullptr},
        {"http://8.8.8.8/", nullptr},
        {"http://img.test/a.GIF", "cat=23&ttl=-300"},
        {"http://img.test/a.png", nullptr},
    };
    expect_replies(cases);
    EXPECT_EQ(snmp(E ".1.1.2.41"), "INTEGER: 2");
    ASSERT_TRUE(reload()) << f_->root.collect();
    EXPECT_EQ(messages("BVN TLD List Loaded 2 of 2\n"), 2u);
}

// The three block lists deny before anything else; the CTIRU list brings its own deny page for
// its category and the Cleanfeed one.
TEST_F(ListsDaemon, BlockListsAndTheCtiruDenyPage)
{
    ASSERT_TRUE(start({}, {{"ctirulist.dat", "http://ctiru.test/ 1\n"}, {"cleanfeedlist.dat", "http://clfd.test/ 1\n"}}));
    const std::string deny = deny_prefix();
    EXPECT_TRUE(denied_with(ask("http://clfd.test/"), deny, "dpid=-123&dpruleid=0&cat=110"));
    EXPECT_TRUE(denied_with(ask("http://ctiru.test/"), deny, "dpid=-123&dpruleid=0&cat=111"));
    EXPECT_EQ(ask("http://ok.test/"), "http://ok.test/\n");
    EXPECT_EQ(messages("CTIRU List Loaded 1 of 1 URLs\n"), 1u);
    EXPECT_EQ(messages("Cleanfeed List Loaded 1 of 1 URLs\n"), 1u);
}

TEST_F(ListsDaemon, CleanfeedWithoutCtiruUsesTheOrdinaryRules)
{
    ASSERT_TRUE(start({}, {{"cleanfeedlist.dat", "http://clfd.test/ 1\n"}}));
    EXPECT_TRUE(denied_with(ask("http://clfd.test/"), deny_prefix(), "dpid=1&dpruleid=1&cat=110"));
}

// One-field lines are no entries: the block list stays empty and says nothing.
TEST_F(ListsDaemon, OneFieldBlockListLinesAreNoEntries)
{
    ASSERT_TRUE(start({}, {{"iwflist.dat", "http://iwf.test/\n"}}));
    EXPECT_EQ(ask("http://iwf.test/a"), "http://iwf.test/a\n");
    EXPECT_EQ(messages("IWF List Loaded"), 0u);
}

// Rows of the administration server: category URL and override rows (a NULL expiry before the
// part letter), a category URL file, Suggest rows.
TEST_F(ListsDaemon, CategoryUrlOverrideAndSuggestRows)
{
    PolicyFixtureOptions options;
    options.policy_cats = "55,56,57,58";
    options.extra_rows = {
        {"categoryurllist", {"http://cat.test/|U|C|55|\\N|\\N", "http://d.test/|U|D|\\N|\\N|\\N"}},
        {"overridelist", {"ovr|K|C|56|\\N|A"}},
        {"listmanager_suggestlist", {"http://sg.test/|U|C|58|U|\\N", "http://sgd.test/|U|D|\\N|U|\\N"}},
    };
    ASSERT_TRUE(start(options, {{"categoryurllist.dat", "http://file.test/ 57\n"}}));
    const std::string deny = deny_prefix();
    EXPECT_TRUE(denied_with(ask("http://cat.test/a"), deny, "cat=55&ttl=-100"));
    EXPECT_TRUE(denied_with(ask("http://file.test/"), deny, "cat=57&ttl=-100"));
    // The deny row was skipped without a word.
    EXPECT_EQ(errors("http://d.test/"), 0u) << qxtest::read_file(f_->root.log("error"));
    EXPECT_EQ(ask("http://d.test/"), "http://d.test/\n");
    EXPECT_TRUE(denied_with(f_->tcp_lines(f_->p30, "http://x.test/ 10.1.2.3/- - GET user-agent=ovr\n", 1), deny,
                            "cat=56&ttl=-100"));
    EXPECT_EQ(f_->tcp_lines(f_->p30, "http://x.test/ 10.1.2.3/- - GET\n", 1), "http://x.test/\n");
    EXPECT_EQ(messages("Category URL List Loaded 3 of 3 URLs\n"), 1u);
    EXPECT_EQ(snmp(E ".1.1.2.30"), "INTEGER: 3");
    EXPECT_TRUE(denied_with(ask("http://sg.test/"), deny, "cat=58&ttl=-100"));
    EXPECT_EQ(errors("Suggest URL List ignores entry 'http://sgd.test/' with action 'D'\n"), 1u);
}

TEST_F(ListsDaemon, SearchKeywordsOfPolicyCategories)
{
    PolicyFixtureOptions options;
    options.policy_cats = "60";
    options.extra_rows = {
        {"categoryurllist", {"http://s.test/|U|C|28|\\N|\\N"}},
        {"searchkeywords", {"poker|60|NO", "poker|61|NO", "casino|62|YES", "x|\\N|NO"}},
    };
    ASSERT_TRUE(start(options, {}));
    const std::string deny = deny_prefix();
    EXPECT_TRUE(denied_with(ask("http://s.test/search?q=poker"), deny, "cat=60&ttl=-100"));
    EXPECT_EQ(ask("http://s.test/search?q=casino"), "http://s.test/search?q=casino\n");
    EXPECT_EQ(ask("http://t.test/?q=poker"), "http://t.test/?q=poker\n");
    EXPECT_EQ(errors("Search Keywords: keyword adding failed, duplicate keyword 'poker'\n"), 1u);
    EXPECT_EQ(errors("Search Keywords: corrupt search keyword skipped. keyword='x' category='(null)'\n"), 1u);
    EXPECT_EQ(messages("Search Keywords: Loaded 2 of 4 keywords\n"), 1u);
    EXPECT_EQ(snmp(E ".1.1.2.28"), "INTEGER: 2");
    EXPECT_EQ(snmp(E ".1.1.2.29"), "INTEGER: 2");
}

// With http in the name-service protocol list a URL is a web page URL, so its categories come
// from the category cache: a cached entry decides.
TEST_F(ListsDaemon, WebPageUrlsAreCategorisedFromTheCache)
{
    PolicyFixtureOptions options;
    options.policy_cats = "5";
    f_ = std::make_unique<PolicyFixture>(options);
    qxtest::write_file(f_->root.file("var/lib/lists/protocolbvnlist.dat"), "http S C 0\n");
    // The cache file: its header, then "<key> <categories> <expiry>".
    qxtest::write_file(f_->root.file("var/lib/qxd/memcache.dat"),
                       std::string("\xff\xff\xff\xff", 4) + "2.0.2\nhttp://blocked.test 5 " +
                           std::to_string(time(nullptr) + 86400) + "\n");
    ASSERT_TRUE(f_->start());
    EXPECT_TRUE(denied_with(ask("http://blocked.test/"), deny_prefix(), "cat=5&")) << f_->root.collect();
    EXPECT_EQ(ask("http://open.test/"), "http://open.test/\n");
    // Schemes are case-insensitive: the capital spelling finds the same cached category.
    EXPECT_TRUE(denied_with(ask("HTTP://blocked.test/"), deny_prefix(), "cat=5&"));
    EXPECT_TRUE(denied_with(f_->tcp_lines(f_->p30, "HTTP://blocked.test/ 10.1.2.3/- - GET\n", 1), deny_prefix(),
                            "cat=5&"));
    EXPECT_TRUE(denied_with(f_->tcp_lines(f_->p30, "http://blocked.test/ 10.1.2.3/- - GET\n", 1), deny_prefix(),
                            "cat=5&"));
}

// A block-list entry denies every spelling of its host a browser would reach it by: a name in
// UTF-8 (as written, escaped, in capitals, in IDNA), an address mapped into IPv6 (dotted, hex,
// the compatible form). The list has no character set; its ASCII entries stay as written.
TEST_F(ListsDaemon, BlockListEntriesMatchEverySpellingOfTheirHost)
{
    PolicyFixtureOptions options;
    options.policy_cats = "60";
    ASSERT_TRUE(start(options, {{"iwflist.dat", "http://b\xc3\xbc" "cher.test/ 1\nhttp://192.0.2.55/ 1\nhttp://Iwf.test/ 1\n"}}));
    EXPECT_EQ(messages("IWF List Loaded 3 of 3 URLs\n"), 1u);
    const std::vector<Reply> cases = {
        {"http://b\xc3\xbc" "cher.test/", "cat=108"},
        {"http://B%C3%BCcher.test/", "cat=108"},
        {"http://B\xc3\x9c" "CHER.test/", "cat=108"},
        {"http://xn--bcher-kva.test/a", "cat=108"},
        {"http://[::ffff:192.0.2.55]/x", "cat=108"},
        {"http://[::ffff:c000:237]/x", "cat=108"},
        {"http://[::192.0.2.55]/x", "cat=108"},
        {"http://192.0.2.55./x", "cat=108"},
        {"http://iwf.test/", "cat=108"},
        {"http://bucher.test/", nullptr},
        {"http://[::ffff:192.0.2.56]/x", nullptr},
    };
    expect_replies(cases);
}

TEST(ListsStart, RequiredFiles)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    struct Case {
        const char *remove;
        const char *add;
        const char *module;
        const char *error;    // in the error log; null: none expected
        const char *message;  // in the message log; null: none expected
    };
    const Case cases[] = {
        {"masterlist.dat", nullptr, "masterlist", "Failed to load masterlist: no list file ../var/lib/lists/masterlist.dat\n",
         nullptr},
        {"preemptivelist.dat", nullptr, "preemptivelist",
         "Failed to load preemptivelist: no list file ../var/lib/lists/preemptivelist.dat\n", nullptr},
        {"protocollist.dat", nullptr, "protocollist",
         "Failed to load protocollist: no list file ../var/lib/lists/protocollist.dat\n", nullptr},
        {"protocolbvnlist.dat", nullptr, "protocolbvnlist",
         "Failed to load protocolbvnlist: no list file ../var/lib/lists/protocolbvnlist.dat\n", nullptr},
        {"bvnextlist.dat", nullptr, "bvnextlist", "BVN Extension List: File does not exist ../var/lib/lists/bvnextlist.dat\n",
         nullptr},
        {"tld.dat", nullptr, "bvntldlist", nullptr, nullptr},
        {"suggestlist.dat", "suggestlist_1_a.dat", "suggestlist", nullptr,
         "Suggest URL List Failed to retrieve modified stats."},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remove ? c.remove : "all there");
        qxtest::DaemonRoot root;
        if (c.remove != nullptr) {
            ASSERT_EQ(unlink(root.file(std::string("var/lib/lists/") + c.remove).c_str()), 0);
        }
        if (c.add != nullptr)
            qxtest::write_file(root.file(std::string("var/lib/lists/") + c.add), "http://s.test/ 5\n");
        qxtest::RunResult r = qxtest::self_test_qxd(root);
        ASSERT_TRUE(r.ended);
        if (c.module == nullptr) {
            // No GeoIP, IWF, Cleanfeed or CTIRU file: the start succeeds.
            EXPECT_EQ(r.exit_code(), 0) << root.collect();
            continue;
        }
        EXPECT_NE(r.exit_code(), 0) << root.collect();
        std::string errors = qxtest::read_file(root.log("error"));
        std::string failed = std::string("Module '") + c.module + "' failed to initialize see log for error\n";
        size_t at = errors.find(failed);
        EXPECT_NE(at, std::string::npos) << root.collect();
        if (c.error != nullptr) {
            size_t cause = errors.find(c.error);
            EXPECT_NE(cause, std::string::npos) << root.collect();
            EXPECT_LT(cause, at);
        }
        if (c.message != nullptr) {
            std::string messages = qxtest::read_file(root.log("message"));
            EXPECT_NE(messages.find("Loading suggestlist From File: ../var/lib/lists/suggestlist_1_a.dat"),
                      std::string::npos)
                << messages;
            EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        }
    }
}

TEST(ListsStart, SettingsAndDump)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    {
        qxtest::DaemonRoot root("masterlist_rdns_prepopulate bogus\n");
        qxtest::RunResult r = qxtest::self_test_qxd(root);
        ASSERT_TRUE(r.ended);
        EXPECT_NE(r.exit_code(), 0);
        EXPECT_TRUE(qxtest::file_contains(root.log("error"),
                                          "rdns: setting 'masterlist_rdns_prepopulate' has invalid value 'bogus'\n"))
            << root.collect();
    }
    struct Case {
        const char *conf;
        std::vector<std::string> dump;
    };
    const Case cases[] = {
        {"", {"bvntldlist_filename ../var/lib/lists/tld.dat\n", "bvnextlist_filename ../var/lib/lists/bvnextlist.dat\n",
              "masterlist_rdns_prepopulate nonhttp\n"}},
        {"masterlist_IDN_charset ISO-8859-1\n", {"masterlist_IDN_charset ISO-8859-1\nmasterlist_rdns_prepopulate nonhttp\n"}},
        {"search_keyword_prefix q=\n", {"search_keyword_prefix q=\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        qxtest::DaemonRoot root(c.conf);
        qxtest::write_file(root.file("var/lib/lists/masterlist.dat"), "https://h.test/ 55\n");
        qxtest::write_file(root.file("var/lib/lists/categoryurllist.dat"), "https://h2.test/ 57\n");
        qxtest::RunResult r = qxtest::self_test_qxd(root);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.exit_code(), 0) << root.collect();
        std::string dump = qxtest::read_file(root.dump_file());
        for (const std::string &text : c.dump)
            EXPECT_NE(dump.find(text), std::string::npos) << text << "\n" << dump;
        // The name service is ready before the lists load: no add callback is too early.
        EXPECT_EQ(qxtest::count_text(root.log("error"), "rdns: rdns add called too soon!  error in module load order\n"),
                  0u)
            << root.collect();
    }
}

}  // namespace
