// The logged-in users module in this process, on an active generation with the groups Staff and
// "Staff Room": adding and replacing entries, assigning categories, the journal file (appends,
// the rewrite on command, the checks of a file read at start-up) and the group-name field codec.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../policy/policy_rows.h"
#include "category.h"
#include "config.h"
#include "configmanager.h"
#include "group.h"
#include "groupclient_module.h"
#include "qxlam.h"
#include "qxnet.h"
#include "qxtest.h"
#include "qxtime.h"
#include "process.h"
#include "timesegment.h"

namespace {

// The fixture sets the clock to this value, and AFileReadAtStartUpIsCheckedAndWrittenBack spells
// it out as 1800000000 in an expected log line, so a change here has to be made there too.
constexpr time_t kNow = 1800000000;

// Both groups share this row and differ only in name and id. The ids matter to start(), whose
// policy and segment rows refer to group 2 alone.
std::string group_row(const std::string &name, int id)
{
    return name + "|" + std::to_string(id) + "|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N";
}

// A generation whose chain holds "qxlam", loaded as at start-up (the file, when present, is read
// then), installed as the active generation; the shutdown at the end writes the file once more.
class Qxlam : public ::testing::Test {
protected:
    // The clock is pinned before the test body runs, because start() already judges the expiry
    // times in a file against it. The old value is kept, as current_time is shared by the whole
    // process.
    void SetUp() override { saved_time_ = current_time.exchange(kNow); }
    void TearDown() override
    {
        // A test that called shutdown() itself has cleared started_, so the module is not
        // terminated a second time.
        if (started_)
            shutdown();
        current_time.store(saved_time_);
    }
    // Loads with the settings given (the file setting is added unless with_file is false).
    void start(bool with_file = true, const std::string &extra = "", const char *order = "qxlam")
    {
        // The ASSERT macros in this helper only leave the helper, not the test that called it.
        // That is why callers wrap it in ASSERT_NO_FATAL_FAILURE; without that, a test would run
        // on against a half-built generation.
        std::string log;
        ASSERT_EQ(generation_.groups({group_row("Staff", 2), group_row("Staff Room", 4)}, &log),
                  std::vector<int>({0, 0}))
            << log;
        // Staff's policy is in force all week.
        generation_.policies({"12|StaffPolicy|\\N|\\N|\\N|40|1|2|\\N|0"});
        // The segment ties group 2 to policy 12. Staff Room gets neither a policy nor a segment,
        // and LookupsFindValidEntriesOnly relies on that: an entry of that group is stored, yet
        // its lookup answers 0.
        qxtest::feed_segments(generation_, {"00:00:00|0|2|12|101"});
        timesegment_update_group(group_lookup_groupname("Staff", &generation_.policy));
        config_ = config_configuration_create();
        ASSERT_NE(config_, nullptr);
        // Another order builds a chain without the module, as
        // NothingIsAddedWithoutTheModuleInTheActiveChain does with "dbnone".
        ASSERT_EQ(config_configuration_add_line(config_, "groupclient_lookup_order %s", order), 0);
        if (with_file) {
            ASSERT_EQ(config_configuration_add_line(config_, "qxlam_file %s", path().c_str()), 0);
        }
        // The text goes through "%s" so that a percent sign in a setting is not taken as a format.
        if (!extra.empty()) {
            ASSERT_EQ(config_configuration_add_line(config_, "%s", extra.c_str()), 0);
        }
        {
            // The block ends the capture before the generation goes live, so start_log_ holds the
            // output of the load alone.
            qxtest::StderrCapture err;
            ASSERT_EQ(groupclient_module_config_initialize(1, config_, &generation_.policy, nullptr), 0);
            start_log_ = err.text();
        }
        // The generation becomes active only once its module is loaded. Until then qxlam_add_ip
        // and qxlam_assign_cats return 1, so entries can be added only after start() has returned.
        configmanager_set(&generation_.policy);
        started_ = true;
    }
    // Undoes start() in reverse: the generation stops being the active one, then the module
    // terminates and saves, and only then is the configuration it was loaded from freed. Tests
    // call it directly when they want to check shutdown_log_ or the state afterwards.
    void shutdown()
    {
        configmanager_set(nullptr);
        {
            qxtest::StderrCapture err;
            groupclient_module_config_terminate(1, &generation_.policy);
            shutdown_log_ = err.text();
        }
        config_configuration_free(config_);
        config_ = nullptr;
        started_ = false;
    }
    std::string path() const { return dir_.file("qxlam.dat"); }
    std::string file() const { return qxtest::read_file(path()); }
    // Looks straight into the module's table, past the validity checks of a lookup, so an expired
    // entry is still found until a save cleans it. Null stands for a bad address, a chain without
    // the module or no such entry. The pointer should be fetched again after a change, since a
    // replacement or a clean may end the entry it refers to.
    groupclient *entry(const char *address)
    {
        qx_ipaddr ip;
        if (qxnet_aton(address, &ip) != 0)
            return nullptr;
        groupclient_module *module = groupclient_module_persistent_list_find(QXLAM_MODULE_NAME);
        return module != nullptr ? qxlamdata_find(static_cast<qxlamdata *>(module->servers.data), &ip) : nullptr;
    }
    // Runs f with the log captured; returns the log.
    template <typename F>
    std::string logged(F f)
    {
        // The capture lasts exactly as long as f runs. An ASSERT inside f leaves only f, so the
        // log is still returned and the test goes on.
        qxtest::StderrCapture err;
        f();
        return err.text();
    }

    qxtest::TempDir dir_;
    qxtest::PolicyObject generation_;
    // Kept for the whole test because the dump and the repeated load use it again; shutdown()
    // frees it.
    configuration *config_ = nullptr;
    std::string start_log_;
    std::string shutdown_log_;

private:
    time_t saved_time_ = 0;
    bool started_ = false;
};

// Matches anywhere in the log. The line end in most expected texts pins where a message stops, but
// neither its start nor how often it appears is checked.
bool has(const std::string &log, const std::string &text)
{
    return log.find(text) != std::string::npos;
}

TEST_F(Qxlam, ReplacementIsModifiedAndDropsTheOldCategories)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The last argument is a lifetime in seconds. Zero means no end and is written to the file as
    // 0.
    std::string log = logged([] { EXPECT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 0); });
    EXPECT_TRUE(has(log, "QXLAM: Assigned ip 10.9.0.7 to group Staff with username bob (new)\n")) << log;
    // The message repeats the list as it was given, while the entry keeps it sorted: "7,5" appears
    // in the file as "5,7".
    log = logged([] { EXPECT_EQ(qxlam_assign_cats("10.9.0.7", "7,5"), 0); });
    EXPECT_TRUE(has(log, "QXLAM: Assigned categories (7,5) to 10.9.0.7\n")) << log;
    ASSERT_NE(entry("10.9.0.7"), nullptr);
    EXPECT_EQ(entry("10.9.0.7")->catList->num, 2u);

    // The replacement starts with an empty category list. In its file line, "- -" is first the
    // user name and then the missing categories.
    log = logged([] { EXPECT_EQ(qxlam_add_ip("10.9.0.7", "Staff Room", "-", 0), 0); });
    EXPECT_TRUE(has(log, "QXLAM: Assigned ip 10.9.0.7 to group Staff Room with username - (modified)\n")) << log;
    groupclient *now = entry("10.9.0.7");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now->username, "-");
    EXPECT_STREQ(now->groupname, "Staff Room");
    EXPECT_EQ(now->catList->num, 0u);
    // Every change is appended; the group name with its blank stays one field.
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob -\n10.9.0.7 Staff 0 bob 5,7\n10.9.0.7 Staff%20Room 0 - -\n");

    // Categories are added to those an entry has.
    EXPECT_EQ(qxlam_assign_cats("10.9.0.7", "9"), 0);
    // Reading stops at the first element that is not a number, and the call still returns 0. From
    // "3,x,4" only 3 is added and 4 is lost, so together with the earlier 9 the field becomes
    // "3,9".
    EXPECT_EQ(qxlam_assign_cats("10.9.0.7", "3,x,4"), 0);
    EXPECT_EQ(qxtest::split_lines(file()).back(), "10.9.0.7 Staff%20Room 0 - 3,9");
}

TEST_F(Qxlam, RefusedAdditionsLeaveTheTableAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 0);
    ASSERT_EQ(qxlam_assign_cats("10.9.0.7", "5"), 0);
    const std::string journal = file();
    // This name passes the user name rule, so the last case gets beyond the address, name and
    // group checks and fails only when the client is made.
    const std::string long_name(256, 'a');
    struct Case {
        const char *label;
        const char *address;
        const char *group;
        std::string user;
        std::string error;
    } cases[] = {
        {"bad address", "10.9.0", "Staff", "ann", "QXLAM: Failed to add (ann:10.9.0) to group Staff, ip address is invalid.\n"},
        {"user name breaking the rule", "10.9.0.7", "Staff", "a b",
         "QXLAM: Failed to add (a b:10.9.0.7) to group Staff, username as invalid.\n"},
        {"unknown group", "10.9.0.7", "Nosuch", "ann",
         "QXLAM: Failed to add (ann:10.9.0.7) to group Nosuch, group did not exist.\n"},
        // The client cannot be made: the replaced user stays logged in.
        {"failed replacement", "10.9.0.7", "Staff", long_name,
         "QXLAM: Failed to add (" + long_name + ":10.9.0.7) to group Staff, could not create client.\n"},
    };
    // Three of the four cases aim at the address bob already holds. Removing the old entry before
    // all checks have passed would show up here as a missing user or as a category count of 0
    // instead of 1.
    for (const Case &c : cases) {
        std::string log = logged([&] { EXPECT_EQ(qxlam_add_ip(c.address, c.group, c.user.c_str(), 0), 1) << c.label; });
        EXPECT_TRUE(has(log, c.error)) << c.label << ": " << log;
        EXPECT_FALSE(has(log, "QXLAM: Assigned")) << c.label << ": " << log;
        groupclient *kept = entry("10.9.0.7");
        ASSERT_NE(kept, nullptr) << c.label;
        EXPECT_STREQ(kept->username, "bob") << c.label;
        EXPECT_EQ(kept->catList->num, 1u) << c.label;
    }
    // An unchanged file shows that refused additions append nothing, so a later start cannot bring
    // them back.
    EXPECT_EQ(file(), journal);
}

TEST_F(Qxlam, NothingIsAddedWithoutTheModuleInTheActiveChain)
{
    // No generation is active yet, so both calls fail before they can search for a module.
    std::string log = logged([] {
        EXPECT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 1);
        EXPECT_EQ(qxlam_assign_cats("10.9.0.7", "5"), 1);
    });
    EXPECT_TRUE(has(log, "QXLAM: Failed to assign categories (5) to 10.9.0.7, unable to get lock\n")) << log;

    // Now a generation is active but its chain lacks the module, which gives different messages.
    // Saving still returns 0, as there is nothing to save, and no file appears although qxlam_file
    // is set.
    ASSERT_NO_FATAL_FAILURE(start(true, "", "dbnone"));
    log = logged([] {
        EXPECT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 1);
        EXPECT_EQ(qxlam_assign_cats("10.9.0.7", "5"), 1);
        EXPECT_EQ(qxlam_serialize(), 0);
    });
    EXPECT_TRUE(has(log, "QXLAM: Failed to add (bob:10.9.0.7) to group Staff, QXLAM module not enabled.\n")) << log;
    EXPECT_TRUE(has(log, "QXLAM: Failed to assign categories (5) to 10.9.0.7, unable to lookup QXLAM module\n")) << log;
    EXPECT_FALSE(qxtest::file_exists(path()));
}

TEST_F(Qxlam, CategoriesNeedAnEntry)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // This has to come before the first addition. While nothing has been added the module has no
    // table and says so; once bob exists, the same address gives "unable to find ip" instead.
    std::string log = logged([] { EXPECT_EQ(qxlam_assign_cats("10.9.0.99", "5"), 1); });
    EXPECT_TRUE(has(log, "QXLAM: Failed to assign categories (5) to 10.9.0.99, unable to find server data\n")) << log;
    ASSERT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 0);
    struct Case {
        const char *address;
        const char *error;
    } cases[] = {
        {"10.9.0.99", "QXLAM: Failed to assign categories (5) to 10.9.0.99, unable to find ip\n"},
        {"10.9.0.x", "QXLAM: Failed to convert ip addres 10.9.0.x to network format.\n"},
    };
    for (const Case &c : cases) {
        log = logged([&] { EXPECT_EQ(qxlam_assign_cats(c.address, "5"), 1) << c.address; });
        EXPECT_TRUE(has(log, c.error)) << log;
    }
    // A refused assignment must not create an entry for the address as a side effect.
    EXPECT_EQ(entry("10.9.0.99"), nullptr);
    EXPECT_EQ(entry("10.9.0.7")->catList->num, 0u);
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob -\n");
}

TEST_F(Qxlam, LongCategoryFieldsEndAfterTheLastWholeNumber)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 0);
    std::string cats;
    // Five-digit numbers in rising order keep every item at six characters with its comma and make
    // the sorted field equal to the input, so the result can be compared as a plain prefix.
    for (int n = 10000; n < 15000; n++)
        cats += std::to_string(n) + ",";
    cats.pop_back();
    // The 5000 numbers take 5000 * 6 - 1 = 29,999 characters, well over the limit. 4266 of them
    // need 25,595, and one more would need 25,601.
    ASSERT_GT(cats.size(), 25599u);
    ASSERT_EQ(qxlam_assign_cats("10.9.0.7", cats.c_str()), 0);
    const std::string prefix = "10.9.0.7 Staff 0 bob ";
    const std::string line = qxtest::split_lines(file()).back();
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 80);
    const std::string field = line.substr(prefix.size());
    // Six characters a number: 4266 whole numbers fit in 25,599 characters.
    EXPECT_EQ(field.size(), 4266u * 6 - 1);
    EXPECT_EQ(field, cats.substr(0, field.size()));
    // The first character left out is a comma, so the cut fell between two numbers and not inside
    // one.
    EXPECT_EQ(cats[field.size()], ',');
}

TEST_F(Qxlam, ExpiringEntriesCarryTheirEndAndGoAtTheNextSave)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 0);
    // The lifetime of 6 seconds is stored as an absolute end, kNow + 6, which keeps its meaning
    // when the file is read by a later start.
    ASSERT_EQ(qxlam_add_ip("10.9.0.14", "Staff", "gina", 6), 0);
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob -\n10.9.0.14 Staff " + std::to_string(kNow + 6) + " gina -\n");

    std::string log = logged([] { EXPECT_EQ(qxlam_serialize(), 0); });
    EXPECT_TRUE(has(log, "Flushing QXLAM Users\nFlushed 2 of 2 QXLAM Users (0 expired)\n")) << log;
    EXPECT_TRUE(has(log, "Removed 0 expired QXLAM Users from a total of 2 QXLAM Users.  2 QXLAM Users Active\n")) << log;
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob -\n10.9.0.14 Staff " + std::to_string(kNow + 6) + " gina -\n");

    // One second past gina's end. The save first leaves her out of the file and then removes her
    // from the table, which is why the second message still counts 2 users in total.
    current_time.store(kNow + 7);
    log = logged([] { EXPECT_EQ(qxlam_serialize(), 0); });
    EXPECT_TRUE(has(log, "Flushed 1 of 2 QXLAM Users (1 expired)\n")) << log;
    EXPECT_TRUE(has(log, "Cleaning Expired QXLAM Users From Active Configuration\n")) << log;
    EXPECT_TRUE(has(log, "Removed 1 expired QXLAM Users from a total of 2 QXLAM Users.  1 QXLAM Users Active\n")) << log;
    EXPECT_EQ(entry("10.9.0.14"), nullptr);
    ASSERT_NE(entry("10.9.0.7"), nullptr);
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob -\n");
}

// A rewrite that cannot be completed leaves the previous file whole and skips the clean.
TEST_F(Qxlam, AFailedRewriteKeepsThePreviousFile)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // More lines than the file size limit below lets through, while the captured log fits.
    logged([] {
        // Each address is used once, so the rewrite is as long as the journal. A line has at least
        // 23 characters, which makes 9200 or more for 400 entries. The address carries into the
        // third number: i = 300 gives 10.9.1.44.
        for (int i = 0; i < 400; i++) {
            const std::string address = "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            ASSERT_EQ(qxlam_add_ip(address.c_str(), "Staff", "bob", 0), 0) << address;
        }
    });
    const std::string journal = file();
    // At more than twice the limit of 4096 set below, the rewrite is sure to run into it.
    ASSERT_GT(journal.size(), 8192u);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore{};
    struct sigaction previous{};
    // By default SIGXFSZ ends the process. With the signal ignored, the write that passes the
    // limit returns an error the module can handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = 0;
    std::string log = logged([&] { rc = qxlam_serialize(); });
    // The limit holds for every file this process writes, so it is lifted before any result is
    // checked; a failure report could otherwise be cut short too. The result code is carried out
    // of the lambda for the same reason.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(has(log, "QXLAM: Failed to write QXLAM File " + path())) << log;
    EXPECT_FALSE(has(log, "Flushed")) << log;
    EXPECT_FALSE(has(log, "Cleaning Expired QXLAM Users")) << log;
    EXPECT_EQ(file(), journal);
    // No half-written file is left beside it.
    std::vector<std::string> names;
    // The whole directory is listed, so a leftover under any name would be noticed.
    for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>({"qxlam.dat"}));
}

TEST_F(Qxlam, AFileReadAtStartUpIsCheckedAndWrittenBack)
{
    const std::string soon = std::to_string(kNow + 100);
    qxtest::write_file(path(), "10.9.0.7 Staff 0 bob -\n"
                               "10.9.0.12 Staff 0 erin\r\n"
                               "10.9.0.13 Staff 0 frank 7,5\n"
                               "10.9.0.8 Staff " + std::to_string(kNow) + " old -\n"
                               "10.9.0.15 Staff abc x -\n"
                               "10.9.0.16 Staff 12x x -\n"
                               "10.9.0.9 Staff 0 carol - x\n"
                               "10.9.0.10 Staff 0  -\n"
                               "10.9.0.11 Nosuch 0 dave -\n"
                               "10.9.0.20 Staff%20Room " + soon + " ann -\n"
                               "fd00::7 Staff 0 six -\n"
                               "10.9.0.7 Staff 0 bob2 -\n"
                               "fd00::7 Staff 0 six2 -\n"
                               "10.9.0.21 Staff 0 cut -");
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string &log = start_log_;
    for (const char *text : {
             "QXLAM Rejecting Expired User: 10.9.0.8 Staff 1800000000 old\n",
             "QXLAM Rejecting: ip 10.9.0.15 has an invalid expiry\n",
             "QXLAM Rejecting: ip 10.9.0.16 has an invalid expiry\n",
             "QXLAM Rejecting: line does not correct number of elements\n",
             "QXLAM Rejecting: ip 10.9.0.10 has an invalid username\n",
             "QXLAM: Failed to add (dave:10.9.0.11) to group Nosuch, group did not exist.\n",
             "Flushing QXLAM Users\n",
             "Flushed 5 of 5 QXLAM Users (0 expired)\n",
         })
        EXPECT_TRUE(has(log, text)) << text << log;
    // Entries read at start-up are neither announced nor appended.
    EXPECT_FALSE(has(log, "QXLAM: Assigned")) << log;
    // The rewrite follows the order of the table and not that of the lines read: addresses by
    // number, so .7 comes before .12, and IPv6 after IPv4.
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob2 -\n10.9.0.12 Staff 0 erin -\n10.9.0.13 Staff 0 frank 5,7\n"
                      "10.9.0.20 Staff%20Room " + soon + " ann -\nfd00::7 Staff 0 six2 -\n");
    ASSERT_NE(entry("10.9.0.20"), nullptr);
    EXPECT_STREQ(entry("10.9.0.20")->groupname, "Staff Room");
    EXPECT_EQ(entry("10.9.0.21"), nullptr);

    // Called here and not left to TearDown so that its log can be checked. Saving an unchanged
    // table must give the same file again.
    shutdown();
    EXPECT_TRUE(has(shutdown_log_, "Flushed 5 of 5 QXLAM Users (0 expired)\n")) << shutdown_log_;
    EXPECT_EQ(file(), "10.9.0.7 Staff 0 bob2 -\n10.9.0.12 Staff 0 erin -\n10.9.0.13 Staff 0 frank 5,7\n"
                      "10.9.0.20 Staff%20Room " + soon + " ann -\nfd00::7 Staff 0 six2 -\n");
}

TEST_F(Qxlam, WithoutAFileTheTableLivesInMemoryOnly)
{
    // The interval is set on purpose: without a file it is still kept and dumped, but saving stays
    // disabled.
    ASSERT_NO_FATAL_FAILURE(start(false, "qxlam_export_interval 5"));
    EXPECT_EQ(qxlam_serialize_disabled(), 1);
    EXPECT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 0);
    EXPECT_NE(entry("10.9.0.7"), nullptr);
    // Saving without a file is not an error. It returns 0 and logs no flush.
    std::string log = logged([] { EXPECT_EQ(qxlam_serialize(), 0); });
    EXPECT_FALSE(has(log, "Flushing")) << log;
    char *dump = qxlam_config_dump(nullptr, nullptr, nullptr);
    EXPECT_STREQ(dump, "qxlam_export_interval 5\n");
    // The dump is allocated for the caller, who has to free it.
    free(dump);
    EXPECT_FALSE(qxtest::file_exists(path()));
}

TEST_F(Qxlam, TheDumpNamesTheFile)
{
    ASSERT_NO_FATAL_FAILURE(start(true, "qxlam_export_interval 0"));
    char *dump = groupclient_module_config_dump(config_, &generation_.policy);
    EXPECT_EQ(std::string(dump), "groupclient_dynamic_clients 0\ngroupclient_lookup_order qxlam\nqxlam_file " +
                                     path() + "\nqxlam_export_interval 0\n");
    free(dump);
}

// A request from one address, as a front-end fills it.
struct Request {
    explicit Request(const char *address)
    {
        // The request owns this list and the destructor frees it, so a Request must not be copied.
        // The name "-" is a literal that a successful lookup may replace; when it stays, it is
        // what lookup() reports.
        req.policy_cats = category_new();
        req.log_username = "-";
        qxnet_aton(address, &req.request_ipaddr);
    }
    ~Request() { category_free(req.policy_cats); }
    // Zeroed, so group and grouppolicy are null unless the lookup sets them. lookup() depends on
    // that when it checks an allowed request.
    policy_request req{};
};

// The lookup answer for an address, with the user name it logs ("-" when none).
std::string lookup(const char *address)
{
    // The read lock is held over the search and until the name has been copied into the result, so
    // the answer does not depend on what a writing thread does after the unlock.
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr)
        return "no policy";
    Request r(address);
    groupclient_module *module = groupclient_module_persistent_list_find(QXLAM_MODULE_NAME);
    int rc = qxlam_lookup(module, &r.req, policy);
    std::string out = std::to_string(rc) + " " + r.req.log_username;
    // An allowed request must carry both a group and a policy. The added words make the answer
    // differ from expected ones such as "2 bob", so the comparison in the calling test fails.
    if (rc == GROUPCLIENT_ALLOW && (r.req.group == nullptr || r.req.grouppolicy == nullptr))
        out += " without group";
    configmanager_policy_readunlock(policy);
    return out;
}

TEST_F(Qxlam, LookupsFindValidEntriesOnly)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 0);
    ASSERT_EQ(qxlam_add_ip("10.9.0.14", "Staff", "-", 6), 0);
    ASSERT_EQ(qxlam_add_ip("10.9.0.20", "Staff Room", "ann", 0), 0);
    struct Case {
        time_t at;
        const char *address;
        std::string answer;
    } cases[] = {
        {kNow, "10.9.0.7", "2 bob"},
        {kNow, "10.9.0.14", "2 -"},
        {kNow + 5, "10.9.0.14", "2 -"},
        {kNow + 6, "10.9.0.14", "0 -"},   // valid until its end, not at it
        {kNow, "10.9.0.20", "0 -"},       // no policy of that group is in force
        {kNow, "10.9.0.99", "0 -"},
        {kNow, "10.9.0.8", "0 -"},
    };
    for (const Case &c : cases) {
        // Each case sets its own time, so the clock also goes back: gina's neighbour cases run at
        // kNow again after the one at +6. The entry with a lifetime of 6 is still found at +5 and
        // no longer at +6.
        current_time.store(c.at);
        EXPECT_EQ(lookup(c.address), c.answer) << c.address << " at +" << c.at - kNow;
    }
}

// Request threads look entries up while another thread replaces them, assigns categories, saves
// and cleans: every answer is a whole entry of one of the users, never a freed one.
TEST_F(Qxlam, ThreadLookupsWhileEntriesChange)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(qxlam_add_ip("10.9.0.7", "Staff", "bob", 0), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string answer = lookup("10.9.0.7");
                // "0 -" counts as wrong as well. A replacement must therefore never leave a moment
                // in which the address has no entry.
                if (answer == "2 bob" || answer == "2 carol")
                    found++;
                else
                    wrong++;
            }
        });
    logged([] {
        for (int i = 0; i < 200; i++) {
            EXPECT_EQ(qxlam_add_ip("10.9.0.7", "Staff", i % 2 ? "carol" : "bob", 0), 0);
            EXPECT_EQ(qxlam_assign_cats("10.9.0.7", "5,7"), 0);
            // On even rounds this entry is already expired when it is added, on odd ones it has no
            // end. The saves run on rounds 0, 20, 40 and so on, all even, so each of them has an
            // entry to clean while the readers are looking up.
            EXPECT_EQ(qxlam_add_ip("10.9.1.1", "Staff", "gone", i % 2 ? 0 : -1), 0);
            if (i % 20 == 0) {
                EXPECT_EQ(qxlam_serialize(), 0);
            }
        }
    });
    // Every reader answers at least once after the changes ended.
    const int seen = found.load();
    ASSERT_TRUE(qxtest::wait_until([&] { return found.load() >= seen + 3; }));
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The last round is i = 199, an odd one, so carol is the user who remains.
    EXPECT_EQ(lookup("10.9.0.7"), "2 carol");
}

// Commands waiting in the manager's queue, taken out of it (no manager thread runs here).
std::vector<std::string> take_queued()
{
    std::vector<std::string> out;
    while (configmanager_queue_count() > 0) {
        configmanager_command *command = configmanager_command_get();
        if (command == nullptr)
            break;
        // The action is copied into a string before the command that holds it is freed.
        out.push_back(command->action);
        configmanager_reload_command_free(command);
    }
    return out;
}

configmanager_hooks seen_hooks;

// The hooks are reached only through a callback that may edit them. This one changes nothing and
// keeps a copy, in a global because a plain function has no other place to leave it.
void copy_hooks(configmanager_hooks *hooks)
{
    seen_hooks = *hooks;
}

TEST_F(Qxlam, TheSaveCheckQueuesASaveOnceTheIntervalPassed)
{
    take_queued();
    ASSERT_NO_FATAL_FAILURE(start(true, "qxlam_export_interval 5"));
    configmanager_edit_hooks(copy_hooks);
    EXPECT_EQ(seen_hooks.qxlam_serialize, qxlam_serialize);
    EXPECT_EQ(seen_hooks.qxlam_add_ip, qxlam_add_ip);
    struct Step {
        time_t at;
        std::vector<std::string> queued;
    } steps[] = {{kNow + 5, {}}, {kNow + 6, {"qxlamsave"}}, {kNow + 11, {}}, {kNow + 12, {"qxlamsave"}}};
    // More than the interval has to pass. With 5 seconds, counted from the start at kNow, +5
    // queues nothing and +6 does. The count then runs from +6, so +11 is still too early and +12
    // is due.
    for (const Step &step : steps) {
        current_time.store(step.at);
        qxlam_serialize_check();
        EXPECT_EQ(take_queued(), step.queued) << "at +" << step.at - kNow;
    }
    // Later loads run the same check.
    current_time.store(kNow + 30);
    groupclient_module *module = groupclient_module_persistent_list_find(QXLAM_MODULE_NAME);
    // A repeated load of the same module, with 0 where start() passes 1. The last save was queued
    // at +12, so at +30 the next one is long due.
    EXPECT_EQ(qxlam_config_initialize(module, 0, config_, &generation_.policy, nullptr), 0);
    EXPECT_EQ(take_queued(), std::vector<std::string>({"qxlamsave"}));

    // The commands go with the instance at shutdown.
    shutdown();
    configmanager_edit_hooks(copy_hooks);
    EXPECT_EQ(seen_hooks.qxlam_serialize, nullptr);
    EXPECT_EQ(seen_hooks.qxlam_add_ip, nullptr);
}

TEST_F(Qxlam, WithoutAFileNoSaveIsQueued)
{
    take_queued();
    ASSERT_NO_FATAL_FAILURE(start(false, "qxlam_export_interval 5"));
    // Far beyond the interval of 5, so the missing file is the only thing that keeps a save from
    // being queued.
    current_time.store(kNow + 60);
    qxlam_serialize_check();
    EXPECT_EQ(take_queued(), std::vector<std::string>());
}

// The percent sign is escaped too, or a group really named "%20" would be read back as a blank; it
// is written as "%2520". The decoder turns back only the codes the encoder writes, so "x%41" stays
// as it is although 41 is valid hexadecimal.
TEST(QxlamGroupField, BlanksPercentAndLineEndsAreEscaped)
{
    struct Case {
        const char *name;
        const char *field;
    } cases[] = {
        {"Staff", "Staff"},
        {"Staff Room", "Staff%20Room"},
        {"50% off", "50%25%20off"},
        {"a\r\nb", "a%0D%0Ab"},
        {"%20", "%2520"},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qxlam_groupname_encode(c.name), c.field) << c.name;
        EXPECT_EQ(qxlam_groupname_decode(c.field), c.name) << c.field;
    }
    // Names written before escaping existed read as they stand.
    for (const char *legacy : {"50%off", "a%2", "%", "x%41"})
        EXPECT_EQ(qxlam_groupname_decode(legacy), legacy);
}

TEST(QxlamOrder, FamilyFirstThenAddressBytes)
{
    qx_ipaddr a, b, c, d;
    ASSERT_EQ(qxnet_aton("10.9.0.7", &a), 0);
    ASSERT_EQ(qxnet_aton("10.9.0.12", &b), 0);
    ASSERT_EQ(qxnet_aton("9.255.255.255", &c), 0);
    ASSERT_EQ(qxnet_aton("::1", &d), 0);
    EXPECT_LT(qxlam_avltree_cmpfunc(&a, &b), 0);
    EXPECT_GT(qxlam_avltree_cmpfunc(&a, &c), 0);
    EXPECT_LT(qxlam_avltree_cmpfunc(&c, &d), 0);
    EXPECT_EQ(qxlam_avltree_cmpfunc(&d, &d), 0);
}

}  // namespace
