// Module registry and load cycle: order of the module operations, failure handling, the dump
// file (name, framing, ".failed", mode, switch), load identities, and the module and dump lines
// in the debug log with the real "qxlog" module registered.
#include "qxpolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config.h"
#include "qxlog.h"
#include "qxtest.h"
#include "qxtime.h"

namespace {

// What each test module does; the operations below look their module up by index.
struct TestModule {
    // Used three ways: as the registered module name, as the label in journal lines, and as the
    // prefix of the dump text. It is also the module whose "value" setting mod_dump looks up.
    std::string name;
    // Returned by mod_init as it stands. The tests treat 0 as success and both positive and
    // negative values (2 and -1) as failure.
    int32_t init_result = 0;
    // A false has_ flag makes register_modules pass a null pointer for that operation, so the
    // module is registered without it.
    bool has_init = true;
    bool has_dump = true;
    bool has_term = true;
    bool dump_null = false;  // the dump operation returns nothing
};

// The operations read this by index when they are called, not when they are registered, so it must
// keep its entries, in registration order, for as long as the modules are registered.
std::vector<TestModule> g_modules;
// One line per operation call, in call order. Tests compare the whole vector, so an extra, missing
// or misplaced call fails them.
std::vector<std::string> g_journal;
// Only the address matters: mod_init compares it with the db pointer it receives to show that the
// caller's pointer came through the load unchanged.
int g_db_marker;

// Reduces the pointer to "P" or "-", because a real address would differ from run to run and could
// not stand in an expected journal.
std::string policy_tag(const QuorvexPolicy *policy)
{
    return policy == nullptr ? "-" : "P";
}

// The operation takes no argument that tells which module is meant, so the index is a template
// parameter and each instantiation is a separate function tied to one slot of g_modules.
template <int N>
int32_t mod_init(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db)
{
    const TestModule &m = g_modules[N];
    // With onstartup 1, a policy and the marker as db this gives "init alpha 1 P db". Another db
    // pointer, null included, gives " ?", and " noconfig" is added only when the store is missing.
    g_journal.push_back("init " + m.name + " " + std::to_string(onstartup) + " " + policy_tag(policy) +
                        (db == &g_db_marker ? " db" : " ?") + (config != nullptr ? "" : " noconfig"));
    return m.init_result;
}

// Returns heap memory from strdup, or null for a dump_null module.
template <int N>
char *mod_dump(configuration *config, QuorvexPolicy *policy)
{
    const TestModule &m = g_modules[N];
    // Recorded before the dump_null check, so a module that returns nothing still shows that it
    // was asked.
    g_journal.push_back("dump " + m.name + " " + policy_tag(policy));
    if (m.dump_null)
        return nullptr;
    // Proves the store is the load's: the module's own setting comes back.
    const char *value = config_module_parse_string_index(config, m.name.c_str(), "value", 0);
    // The "%s" is a probe: it must reach the dump file and the debug log as typed, which fails if
    // a module's text is ever used as a printf format.
    std::string text = m.name + "_value " + (value != nullptr ? value : "unset") + "\n" + m.name + "_percent 100%s\n";
    // A copy is needed because text is destroyed when the function returns.
    return strdup(text.c_str());
}

template <int N>
void mod_term(int32_t onshutdown, QuorvexPolicy *policy)
{
    // Gives for example "term gamma 0 -" for the round before a configuration is read, and "term
    // gamma 1 P" when a policy is freed at shutdown.
    g_journal.push_back("term " + g_modules[N].name + " " + std::to_string(onshutdown) + " " + policy_tag(policy));
}

using InitFn = qxpolicy_config_initialize_t;
using DumpFn = qxpolicy_config_dump_t;
using TermFn = qxpolicy_config_terminate_t;
// Four instantiations exist, so register_modules can take at most four modules. A fifth needs a
// new entry in all three tables.
const InitFn kInits[] = {mod_init<0>, mod_init<1>, mod_init<2>, mod_init<3>};
const DumpFn kDumps[] = {mod_dump<0>, mod_dump<1>, mod_dump<2>, mod_dump<3>};
const TermFn kTerms[] = {mod_term<0>, mod_term<1>, mod_term<2>, mod_term<3>};

// Appends to the registry that already exists and does not empty it. A test that wants a fresh set
// must terminate and initialise the registry first.
void register_modules(const std::vector<TestModule> &modules)
{
    g_modules = modules;
    g_journal.clear();
    // Position i picks both the g_modules slot and the instantiation that reads it. The append
    // order is also the order the journals expect for initialize and dump, with terminate
    // reversed.
    for (size_t i = 0; i < modules.size(); i++) {
        // ASSERT_EQ returns from this helper only, so after a failure the calling test is marked
        // failed but goes on running.
        ASSERT_EQ(qxpolicy_module_append(modules[i].name.c_str(), modules[i].has_init ? kInits[i] : nullptr,
                                         modules[i].has_dump ? kDumps[i] : nullptr,
                                         modules[i].has_term ? kTerms[i] : nullptr),
                  0);
    }
}

// Accepts "1893456000.5" and "1893456000.0" but not "1893456000.05". The parentheses form a
// capture group, which shifts the group numbers of a larger pattern built from it.
const char *const kStamp = "[0-9]+\\.(0|[1-9][0-9]*)";  // seconds and unpadded microseconds

// Checks the dump's lines against patterns (whole-line regular expressions).
void expect_lines(const std::string &text, const std::vector<std::string> &patterns)
{
    std::vector<std::string> lines = qxtest::split_lines(text);
    // Stops here when the counts differ, because the loop below uses the line index on patterns as
    // well.
    ASSERT_EQ(lines.size(), patterns.size()) << text;
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << "line " << i << ": " << lines[i]
                                                                          << "\npattern: " << patterns[i];
    // The patterns see the lines without their line ends, so the newline after the last line needs
    // its own check.
    EXPECT_EQ(text.back(), '\n');
}

// Gives each test a runtime tree of its own, a working directory in its bin directory and an empty
// registry. Relative names such as "../etc/qxd.conf" and "../var/run" therefore resolve inside
// that tree.
class QxpolicyLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests read the messages of a load from standard error, so silent mode must be off
        // whatever ran before.
        qxlog_silent_mode = 0;
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        // Saved before the chdir below, since TearDown has no other way to know where to return.
        old_cwd_ = buf;
        ASSERT_EQ(chdir(root_.bin().c_str()), 0);
        ASSERT_EQ(qxpolicy_module_init(), 0);
    }
    void TearDown() override
    {
        qxpolicy_module_terminate();
        // Leaves the tree before root_ is destroyed, which happens after TearDown along with the
        // other members.
        EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    }
    void write_conf(const std::string &rel, const std::string &text) { qxtest::write_file(root_.file(rel), text); }
    // Looks for the two dump names of "qxd.conf" only and puts a space after each one found, so
    // the results are "", "qxd.qxd.conf ", "qxd.qxd.conf.failed " or both in that order.
    std::string run_dir_listing()
    {
        std::string out;
        for (const char *name : {"qxd.qxd.conf", "qxd.qxd.conf.failed"})
            if (qxtest::file_exists(root_.file(std::string("var/run/") + name)))
                out += std::string(name) + " ";
        return out;
    }

    qxtest::RuntimeRoot root_;
    std::string old_cwd_;
};

// Uses no fixture because it must start without a registry, and QxpolicyLoad::SetUp would already
// have made one.
TEST(QxpolicyRegistry, ExistsFromInitToTerminate)
{
    // Silent for this test only: later tests of the process read standard error.
    struct Silent {
        Silent() { qxlog_silent_mode = 1; }
        // Runs on the early return of a failed ASSERT too, so silent mode cannot leak into later
        // tests.
        ~Silent() { qxlog_silent_mode = 0; }
    } silent;
    EXPECT_EQ(qxpolicy_module_append("early", nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(qxpolicy_module_init(), 0);
    // A second init is refused with 1 and leaves the registry usable, as the append after it
    // shows.
    EXPECT_EQ(qxpolicy_module_init(), 1);
    EXPECT_EQ(qxpolicy_module_append("a", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(qxpolicy_module_append(nullptr, nullptr, nullptr, nullptr), 1);
    // A module without operations takes part in nothing.
    configuration *conf = config_configuration_create();
    ASSERT_NE(conf, nullptr);
    // "a" was appended with three null operations; they have to be skipped, and the result is
    // still 0.
    EXPECT_EQ(qxpolicy_module_config_initialize(1, conf, nullptr, nullptr), 0);
    qxpolicy_module_config_terminate(0, nullptr);
    config_configuration_free(conf);
    qxpolicy_module_terminate();
    EXPECT_EQ(qxpolicy_module_append("late", nullptr, nullptr, nullptr), 1);
    // It can be made again.
    EXPECT_EQ(qxpolicy_module_init(), 0);
    // Must leave no registry behind: SetUp of the fixture expects qxpolicy_module_init() to return
    // 0, and it returns 1 while one exists.
    qxpolicy_module_terminate();
}

TEST_F(QxpolicyLoad, SuccessfulLoadRunsModulesInOrderAndWritesTheDump)
{
    write_conf("etc/qxd.conf", "program_name qxd\nalpha->value 7\ngamma->value x\n");
    // beta has no dump operation, and delta has only that one. So beta is missing from the dump
    // calls and from the file, while delta appears there but in no init or term line.
    register_modules({{"alpha"}, {"beta", 0, true, false, true}, {"gamma"}, {"delta", 0, false, true, false}});
    qxtest::StderrCapture capture;
    QuorvexPolicy *policy = qxpolicy_load("../etc/qxd.conf", &g_db_marker, 1);
    std::string logged = capture.text();
    ASSERT_NE(policy, nullptr);
    // Terminate runs in reverse order of registration and without a policy, then initialize and
    // dump run forward with one. The db pointer is the marker given to qxpolicy_load.
    EXPECT_EQ(g_journal, (std::vector<std::string>{
                             "term gamma 0 -", "term beta 0 -", "term alpha 0 -",          // before reading
                             "init alpha 1 P db", "init beta 1 P db", "init gamma 1 P db",  // in order
                             "dump alpha P", "dump gamma P", "dump delta P",
                         }));
    expect_lines(logged, {
                             "Configuration data loading\\.",
                             "Configuration data loading from file \\(\\.\\./etc/qxd\\.conf\\)\\.",
                             "Configuration data loaded from file \\(\\.\\./etc/qxd\\.conf\\) in [0-9]+\\.[0-9]{6} "
                             "seconds\\.\\.",
                         });

    std::string path = root_.file("var/run/qxd.qxd.conf");
    // Each module's text follows its own header line. delta shows "unset" because the
    // configuration holds a value for alpha and gamma only.
    expect_lines(qxtest::read_file(path), {
                                              std::string("# Module Configuration Dump Start: ") + kStamp,
                                              "# running configuration file \\.\\./etc/qxd\\.conf",
                                              std::string("# Module Dump alpha: ") + kStamp,
                                              "alpha_value 7",
                                              "alpha_percent 100%s",
                                              std::string("# Module Dump gamma: ") + kStamp,
                                              "gamma_value x",
                                              "gamma_percent 100%s",
                                              std::string("# Module Dump delta: ") + kStamp,
                                              "delta_value unset",
                                              "delta_percent 100%s",
                                              std::string("# Module Configuration Dump Complete: ") + kStamp,
                                          });
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run_dir_listing(), "qxd.qxd.conf ");

    // Load identity.
    const qxpolicy_loadid &id = policy->loadid;
    EXPECT_GT(id.loadid, 0);
    // Equality is allowed, since a short load may start and stop within the same microsecond.
    EXPECT_TRUE(timercmp(&id.starttime, &id.stoptime, <=));
    struct timeval diff;
    // timersub borrows across the fields: from 5.900000 to 7.100000 it gives tv_sec 1 and tv_usec
    // 200000. Both fields of loadtime must match that normalised form.
    timersub(&id.stoptime, &id.starttime, &diff);
    EXPECT_EQ(id.loadtime.tv_sec, diff.tv_sec);
    EXPECT_EQ(id.loadtime.tv_usec, diff.tv_usec);
    // Loading alone does not mark a policy active.
    EXPECT_EQ(policy->active, 0);

    // Drops the lines of the load, so that the comparison below covers the calls made by
    // qxpolicy_free alone.
    g_journal.clear();
    // The second argument reaches the modules as onshutdown, and they still get the policy, hence
    // "1 P" in each line.
    qxpolicy_free(policy, 1);
    EXPECT_EQ(g_journal, (std::vector<std::string>{"term gamma 1 P", "term beta 1 P", "term alpha 1 P"}));
}

// A failing initialize does not cut the round short: the modules after it are still initialised,
// all are dumped, and then all are terminated again before the load returns null.
TEST_F(QxpolicyLoad, FailingModulesFailTheLoadButAllRun)
{
    struct Case {
        const char *name;
        int32_t onstartup;
    };
    const Case cases[] = {{"first load", 1}, {"reload", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Needed in this order: init returns 1 while a registry exists, and the modules of the
        // previous pass would otherwise still be registered in the second one.
        qxpolicy_module_terminate();
        ASSERT_EQ(qxpolicy_module_init(), 0);
        // Clears the files of the previous pass, so the listing below can only show what this load
        // wrote.
        unlink(root_.file("var/run/qxd.qxd.conf").c_str());
        unlink(root_.file("var/run/qxd.qxd.conf.failed").c_str());
        write_conf("etc/qxd.conf", "program_name qxd\n");
        // Two different non-zero results around a working module: 2 and -1 must both count as
        // failures, and "three" must run in spite of them.
        register_modules({{"one", 2}, {"two", -1}, {"three"}});
        qxtest::StderrCapture capture;
        QuorvexPolicy *policy = qxpolicy_load("../etc/qxd.conf", &g_db_marker, c.onstartup);
        std::string logged = capture.text();
        EXPECT_EQ(policy, nullptr);
        // The same flag appears in the init lines and in the closing term lines: 1 gives "term
        // three 1 P", 0 gives "term three 0 P". The opening term round has 0 in both cases.
        const std::string s = std::to_string(c.onstartup);
        // A failed first load ends the modules as at shutdown; a failed reload as a replaced policy.
        EXPECT_EQ(g_journal, (std::vector<std::string>{
                                 "term three 0 -", "term two 0 -", "term one 0 -",
                                 "init one " + s + " P db", "init two " + s + " P db", "init three " + s + " P db",
                                 "dump one P", "dump two P", "dump three P",
                                 "term three " + s + " P", "term two " + s + " P", "term one " + s + " P",
                             }));
        EXPECT_NE(logged.find("Module 'one' failed to initialize see log for error\n"), std::string::npos);
        EXPECT_NE(logged.find("Module 'two' failed to initialize see log for error\n"), std::string::npos);
        EXPECT_EQ(logged.find("Module 'three' failed"), std::string::npos);
        // The leading newline in the pattern requires the message to start on a line of its own,
        // after the module messages.
        EXPECT_TRUE(std::regex_search(
            logged, std::regex("\nError loading configuration from file \\(\\.\\./etc/qxd\\.conf\\) in [0-9]+\\.[0-9]{6} "
                               "seconds\\.\\.\n$")))
            << logged;
        EXPECT_EQ(logged.find("Configuration data loaded"), std::string::npos);
        // The dump is written although the load failed, but only under the ".failed" name.
        EXPECT_EQ(run_dir_listing(), "qxd.qxd.conf.failed ");
        std::string dump = qxtest::read_file(root_.file("var/run/qxd.qxd.conf.failed"));
        // The configuration holds nothing but program_name, so the lookup in mod_dump finds no
        // value.
        EXPECT_NE(dump.find("one_value unset\n"), std::string::npos);
    }
}

TEST_F(QxpolicyLoad, UnreadableConfigurationFailsBeforeAnyInitialize)
{
    // The file named below is never written, so reading it is the step that fails.
    register_modules({{"one"}, {"two"}});
    qxtest::StderrCapture capture;
    QuorvexPolicy *policy = qxpolicy_load("../etc/missing.conf", &g_db_marker, 1);
    std::string logged = capture.text();
    EXPECT_EQ(policy, nullptr);
    // The round before reading runs as usual. After the read fails there is no init and no dump,
    // only a second terminate round, now with the policy and the onstartup value 1.
    EXPECT_EQ(g_journal, (std::vector<std::string>{"term two 0 -", "term one 0 -", "term two 1 P", "term one 1 P"}));
    EXPECT_NE(logged.find("Could not load configuration data for file '../etc/missing.conf'\n"), std::string::npos)
        << logged;
    EXPECT_EQ(run_dir_listing(), "");
}

TEST_F(QxpolicyLoad, DumpFileNameAndSwitch)
{
    struct Case {
        const char *name;
        const char *conf_rel;    // where the file lies under the root
        // Relative to the bin directory, the working directory of the fixture, whereas conf_rel
        // and dump_rel are relative to the root. "bin/local.conf" and "local.conf" are thus the
        // same file.
        const char *conf_arg;    // the name given to the load
        const char *extra;       // more lines of the file
        const char *dump_rel;    // expected dump file, or "" for none
    };
    // The dump name is the program name, a dot and the part after the last slash:
    // "../etc/sub/a.conf" gives "qxd.a.conf". Both "0" and "off" suppress the file, and so does a
    // missing program name; the "#" line does not set one.
    const Case cases[] = {
        {"name after the last slash", "etc/sub/a.conf", "../etc/sub/a.conf", "", "var/run/qxd.a.conf"},
        {"name without a directory", "bin/local.conf", "local.conf", "", "var/run/qxd.local.conf"},
        {"switch on", "etc/on.conf", "../etc/on.conf", "module_config_dump yes\n", "var/run/qxd.on.conf"},
        {"switch 0", "etc/off.conf", "../etc/off.conf", "module_config_dump 0\n", ""},
        {"switch off", "etc/off2.conf", "../etc/off2.conf", "module_config_dump off\n", ""},
        {"no program name", "etc/anon.conf", "../etc/anon.conf", "#program_name qxd\n", ""},
    };
    // One registration serves all cases, because loading and freeing a policy leaves the registry
    // in place.
    register_modules({{"one"}});
    std::filesystem::create_directories(root_.file("etc/sub"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.extra;
        // The case is chosen by its name, so renaming it in the table means changing this string
        // too.
        if (strcmp(c.name, "no program name") != 0)
            text = "program_name qxd\n" + text;
        write_conf(c.conf_rel, text);
        qxlog_silent_mode = 1;
        QuorvexPolicy *policy = qxpolicy_load(c.conf_arg, nullptr, 0);
        qxlog_silent_mode = 0;
        ASSERT_NE(policy, nullptr);
        qxpolicy_free(policy, 0);
        std::vector<std::string> found;
        // Lists the whole directory instead of testing for one name, so a dump written under an
        // unexpected name fails the case as well.
        for (const auto &entry : std::filesystem::directory_iterator(root_.file("var/run")))
            found.push_back("var/run/" + entry.path().filename().string());
        if (*c.dump_rel == '\0') {
            EXPECT_TRUE(found.empty());
        } else {
            EXPECT_EQ(found, std::vector<std::string>{c.dump_rel});
            EXPECT_NE(qxtest::read_file(root_.file(c.dump_rel)).find("# Module Dump one: "), std::string::npos);
        }
        // Leaves the directory empty for the next case, whose expected list holds at most one
        // file.
        for (const std::string &f : found)
            unlink(root_.file(f).c_str());
    }
}

TEST_F(QxpolicyLoad, DumpReplacesAnOldFileAndTightensItsMode)
{
    std::string path = root_.file("var/run/qxd.qxd.conf");
    // Longer than the new dump on purpose: writing over it without truncating would leave old text
    // at the end.
    qxtest::write_file(path, "stale line that is much longer than anything the new dump holds\n"
                             "another stale line\nand one more\nand yet another one to be sure\n");
    // Set explicitly because the mode of a newly created file depends on the umask. The load must
    // bring it down to 0600.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    write_conf("etc/qxd.conf", "program_name qxd\n");
    // The last true is dump_null, so the operation exists and is called but returns nothing.
    register_modules({{"one", 0, true, true, true, true}});
    qxtest::StderrCapture capture;
    QuorvexPolicy *policy = qxpolicy_load("../etc/qxd.conf", nullptr, 0);
    capture.text();
    ASSERT_NE(policy, nullptr);
    qxpolicy_free(policy, 0);
    std::string dump = qxtest::read_file(path);
    EXPECT_EQ(dump.find("stale"), std::string::npos);
    // A module that returns null keeps its header line and gets "# no configuration" in place of
    // its text. The closing line still follows.
    expect_lines(dump, {
                           std::string("# Module Configuration Dump Start: ") + kStamp,
                           "# running configuration file \\.\\./etc/qxd\\.conf",
                           std::string("# Module Dump one: ") + kStamp,
                           "# no configuration",
                           std::string("# Module Configuration Dump Complete: ") + kStamp,
                       });
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QxpolicyLoad, DumpResultAndAnUnwritableDumpFile)
{
    write_conf("etc/qxd.conf", "program_name qxd\n");
    register_modules({{"one"}, {"two", 0, true, true, true, true}});
    configuration *conf = config_configuration_create();
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(config_configuration_readfile(conf, "../etc/qxd.conf"), 0);
    // The 1 does not decide a load: DumpReplacesAnOldFileAndTightensItsMode loads with a module
    // that returns no text and still gets a policy.
    EXPECT_EQ(qxpolicy_module_config_dump("../etc/qxd.conf", conf, nullptr, 0), 1);
    // Without ../var/run the dump has nowhere to go; the load does not care.
    std::filesystem::remove_all(root_.file("var/run"));
    EXPECT_EQ(qxpolicy_module_config_dump("../etc/qxd.conf", conf, nullptr, 1), 1);
    // This store was created by the test and handed to no policy, so the test has to free it.
    config_configuration_free(conf);
    qxlog_silent_mode = 1;
    QuorvexPolicy *policy = qxpolicy_load("../etc/qxd.conf", nullptr, 0);
    qxlog_silent_mode = 0;
    EXPECT_NE(policy, nullptr);
    qxpolicy_free(policy, 0);
}

// Runs without the fixture, so qxpolicy_init and qxpolicy_free have to work while no registry
// exists.
TEST(QxpolicyLoadid, NumbersAndComparison)
{
    QuorvexPolicy *a = qxpolicy_init();
    QuorvexPolicy *b = qxpolicy_init();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Not compared with exactly 1, because tests run earlier in the same process may already have
    // used up numbers.
    EXPECT_GE(a->loadid.loadid, 1);
    EXPECT_EQ(b->loadid.loadid, a->loadid.loadid + 1);
    EXPECT_EQ(a->defaultGroup, nullptr);
    // Checks the last slot, so that the list is known to be cleared to its end and not just at the
    // front.
    EXPECT_EQ(a->categoryurllist[QXPOLICY_URLLIST_KINDS - 1], nullptr);
    EXPECT_EQ(a->configinfo, nullptr);
    qxpolicy_free(a, 0);
    qxpolicy_free(b, 0);
    qxpolicy_free(nullptr, 0);

    auto id = [](double n, long sec, long usec) {
        qxpolicy_loadid v;
        // Comes first so that the fields not set below, such as the microseconds of the stop time,
        // have defined values.
        qxpolicy_loadid_zero(&v);
        v.loadid = n;
        v.starttime.tv_sec = sec;
        v.starttime.tv_usec = usec;
        v.stoptime.tv_sec = sec + 1;
        return v;
    };
    struct Case {
        const char *name;
        qxpolicy_loadid x, y;
        int expected;
    };
    // Two identities are the same when the number and the start second agree. In the third row the
    // stop second goes from 101 to 7 and the result stays 0.
    const Case cases[] = {
        {"same load", id(3, 100, 5), id(3, 100, 5), 0},
        {"microseconds ignored", id(3, 100, 5), id(3, 100, 999999), 0},
        {"stop time ignored", id(3, 100, 5), [&] { auto v = id(3, 100, 5); v.stoptime.tv_sec = 7; return v; }(), 0},
        {"other number", id(3, 100, 5), id(4, 100, 5), 1},
        {"other start second", id(3, 100, 5), id(3, 101, 5), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qxpolicy_loadid_cmp(&c.x, &c.y), c.expected);
        // The result is 1 in both directions when the two differ, so it tells equal from unequal
        // and gives no order to sort by.
        EXPECT_EQ(qxpolicy_loadid_cmp(&c.y, &c.x), c.expected);
    }
    qxpolicy_loadid copy;
    qxpolicy_loadid_copy(&copy, &cases[0].x);
    EXPECT_EQ(qxpolicy_loadid_cmp(&copy, &cases[0].x), 0);
    // 101 is the start second 100 plus the 1 added by the helper. qxpolicy_loadid_cmp ignores the
    // stop time, so the copy of it needs this separate check.
    EXPECT_EQ(copy.stoptime.tv_sec, 101);
    qxpolicy_loadid_zero(&copy);
    EXPECT_EQ(copy.loadid, 0);
    EXPECT_EQ(copy.starttime.tv_sec, 0);
    EXPECT_EQ(copy.stoptime.tv_sec, 0);
}

// With the real "qxlog" module registered second (as in the daemon), the debug log receives the
// module lines and every dump line, each with its own time stamp.
TEST_F(QxpolicyLoad, ModuleAndDumpLinesReachTheDebugLog)
{
    ASSERT_EQ(qxtime_sim_initialize(1893456000), 0);  // 2030-01-01 00:00:00 UTC
    write_conf("etc/qxd.conf", "program_name qxd\nstderr_allowed 1\nlog_debug_enabled 1\n");
    // Filled by hand because register_modules would install the test operations for all three. The
    // "qxlog" entry is never read by them, but it keeps alpha at index 2, where mod_init<2> and
    // its companions look.
    g_modules = {{"configmanager"}, {"qxlog"}, {"alpha"}};
    g_journal.clear();
    ASSERT_EQ(qxpolicy_module_append("configmanager", kInits[0], nullptr, kTerms[0]), 0);
    ASSERT_EQ(qxpolicy_module_append("qxlog", qxlog_config_initialize, qxlog_config_dump, qxlog_config_terminate), 0);
    ASSERT_EQ(qxpolicy_module_append("alpha", kInits[2], kDumps[2], kTerms[2]), 0);

    QuorvexPolicy *first = qxpolicy_load("../etc/qxd.conf", nullptr, 1);
    ASSERT_NE(first, nullptr);
    // Made while the first policy is still held, as in a reload: the modules are terminated and
    // initialised again before the old policy is freed.
    QuorvexPolicy *second = qxpolicy_load("../etc/qxd.conf", nullptr, 0);
    ASSERT_NE(second, nullptr);
    // module_config_dump 0: neither the file nor the debug lines.
    write_conf("etc/nodump.conf", "program_name qxd\nmodule_config_dump 0\n");
    QuorvexPolicy *third = qxpolicy_load("../etc/nodump.conf", nullptr, 0);
    ASSERT_NE(third, nullptr);
    EXPECT_FALSE(qxtest::file_exists(root_.file("var/run/qxd.nodump.conf")));
    // The old policies go first with 0. The one freed with 1 must be last, since the debug log is
    // closed then and later lines would be lost.
    qxpolicy_free(first, 0);
    qxpolicy_free(second, 0);
    qxpolicy_free(third, 1);  // shutdown: the qxlog records are flushed and closed
    qxtime_terminate();

    std::string debug = qxtest::read_file(root_.file("logs/qxd_debug.log"));
    std::vector<std::string> module_lines;
    int dump_starts = 0;
    // Group 1 is the operation and group 3 the module name; group 2 is the fraction inside kStamp.
    const std::regex module_line("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Module (Initialize|Terminate) " +
                                 std::string(kStamp) + ": (\\w+)");
    for (const std::string &line : qxtest::split_lines(debug)) {
        std::smatch m;
        if (std::regex_match(line, m, module_line))
            module_lines.push_back(m[1].str() + " " + m[3].str());
        else if (line.find("# Module Configuration Dump Start: ") != std::string::npos)
            dump_starts++;
        EXPECT_TRUE(std::regex_search(line, std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ")))
            << line;
    }
    // Debug lines are dropped while the debug log does not exist: before "qxlog" initialised in
    // the first load (its own line included), and after it terminated at shutdown.
    const std::vector<std::string> reload = {"Terminate alpha",        "Terminate qxlog",  "Terminate configmanager",
                                             "Initialize configmanager", "Initialize qxlog", "Initialize alpha"};
    // With onshutdown 0 the debug log stays open, which is why "Terminate configmanager" is still
    // logged after "Terminate qxlog" here and in a reload.
    const std::vector<std::string> replaced = {"Terminate alpha", "Terminate qxlog", "Terminate configmanager"};
    std::vector<std::string> expected = {"Initialize alpha"};
    // Two reload blocks stand for the second and third loads, then two replaced blocks for freeing
    // the first and second policies. With the lines before and after, that makes 1 + 6 + 6 + 3 + 3
    // + 2 = 21.
    for (const auto *part : {&reload, &reload, &replaced, &replaced})
        expected.insert(expected.end(), part->begin(), part->end());
    // At shutdown qxlog closes the log before configmanager, the last in reverse order, is
    // reached, so that third line is missing.
    expected.insert(expected.end(), {"Terminate alpha", "Terminate qxlog"});
    EXPECT_EQ(module_lines, expected);
    // One start line each from the first and second loads; the third has the dump switched off.
    EXPECT_EQ(dump_starts, 2);
    EXPECT_NE(debug.find(" # Module Dump qxlog: "), std::string::npos);
    EXPECT_NE(debug.find(" alpha_percent 100%s\n"), std::string::npos);
    EXPECT_NE(debug.find(" # Module Configuration Dump Complete: "), std::string::npos);

    // The qxlog module's dump text, byte for byte, in the dump file.
    const std::string dump = qxtest::read_file(root_.file("var/run/qxd.qxd.conf"));
    // Only log_debug_enabled comes from the configuration file; the other settings are not in it
    // and show their defaults. The text was written by the second load, as the third writes no
    // dump.
    const std::string qxlog_text = "log_syslog_enabled 0\nlog_remoteadmin_enabled 1\n"
                                   "log_remoteadmin_filename ../logs/qxd_remoteadmin.log\n"
                                   "log_remoteadmin_max_size 1000000\nlog_remoteadmin_history 5\n"
                                   "log_message_enabled 1\nlog_message_filename ../logs/qxd_message.log\n"
                                   "log_message_max_size 1000000\nlog_message_history 5\n"
                                   "log_debug_enabled 1\nlog_debug_filename ../logs/qxd_debug.log\n"
                                   "log_debug_max_size 1000000\nlog_debug_history 5\n"
                                   "log_error_enabled 1\nlog_error_filename ../logs/qxd_error.log\n"
                                   "log_error_max_size 1000000\nlog_error_history 5\n";
    EXPECT_TRUE(std::regex_search(dump, std::regex(std::string("# Module Dump qxlog: ") + kStamp + "\n")));
    size_t at = dump.find("# Module Dump qxlog: ");
    ASSERT_NE(at, std::string::npos);
    // Moves from the start of the header to the first character after its newline, where the
    // module's own text begins.
    at = dump.find('\n', at) + 1;
    EXPECT_EQ(dump.substr(at, qxlog_text.size()), qxlog_text);
    // 14 is the length of "# Module Dump ". The next module's header must follow at once, so the
    // qxlog text has neither extra settings nor a blank line at its end.
    EXPECT_EQ(dump.compare(at + qxlog_text.size(), 14, "# Module Dump "), 0);
}

}  // namespace
