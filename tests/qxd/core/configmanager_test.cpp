// Configuration manager: module settings and dump, first load and stop, the policy lock calls,
// reloads and the command queue with its duplicate suppression and waiting callers. Every test
// runs in a temporary runtime root with the time service in simulated mode; a probe module
// records reloads, can fail a load or hold the manager inside a reload, and tracks which policy
// objects are still alive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "configmanager.h"
#include "masterlist.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "qxtime.h"
#include "stats_qxd.h"

namespace {

constexpr time_t kStart = 1700000000;

// What the probe module and the command hooks saw.
struct Probe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;       // reloads and hook calls, in order
    std::set<const QuorvexPolicy *> live;  // policies initialized and not yet terminated
    bool block_next_reload = false;
    bool blocked = false;
    bool gate_open = false;
    int last_sync = 0;

    void reset()
    {
        std::lock_guard<std::mutex> guard(m);
        events.clear();
        live.clear();
        block_next_reload = blocked = gate_open = false;
        last_sync = 0;
    }
    void clear_events()
    {
        std::lock_guard<std::mutex> guard(m);
        events.clear();
    }
    void record(const std::string &event)
    {
        std::lock_guard<std::mutex> guard(m);
        events.push_back(event);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> guard(m);
        return events;
    }
    bool is_live(const QuorvexPolicy *p)
    {
        std::lock_guard<std::mutex> guard(m);
        return live.count(p) != 0;
    }
};
Probe probe;

int32_t probe_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db)
{
    int fail = 0;
    config_parse_int(config, onstartup ? "probe_fail_startup" : "probe_fail", &fail);
    std::unique_lock<std::mutex> lock(probe.m);
    if (db == nullptr)
        return 1;  // every load passes the placeholder on
    if (!onstartup) {
        probe.events.push_back("reload");
        if (probe.block_next_reload) {
            probe.block_next_reload = false;
            probe.blocked = true;
            probe.cv.notify_all();
            probe.cv.wait(lock, [] { return probe.gate_open; });
            probe.gate_open = false;
            probe.blocked = false;
        }
    }
    policy->configinfo = strdup("probe");
    probe.live.insert(policy);
    return fail;
}

void probe_terminate(int32_t /*onshutdown*/, QuorvexPolicy *policy)
{
    if (policy == nullptr)
        return;
    std::lock_guard<std::mutex> guard(probe.m);
    probe.live.erase(policy);
    free(policy->configinfo);
    policy->configinfo = nullptr;
}

void hook_masterlist(void)
{
    probe.record("masterlist");
}
int hook_qxlam_serialize(void)
{
    probe.record("qxlamsave");
    return 0;
}
// Address "sync" marks a drain point of the queue and is not recorded.
int hook_qxlam_add_ip(const char *address, const char *group, const char *user, int32_t ttl)
{
    if (strcmp(address, "sync") == 0) {
        std::lock_guard<std::mutex> guard(probe.m);
        probe.last_sync = atoi(group);
        probe.cv.notify_all();
        return 0;
    }
    probe.record(std::string("qxlamadd ") + address + " " + group + " " + user + " " + std::to_string(ttl));
    return 0;
}
int hook_disablelist_clean(int32_t cleantime)
{
    probe.record("disableclean " + std::to_string(cleantime));
    return 0;
}
int hook_groupclient_update(void)
{
    probe.record("groupclientupdate");
    return 0;
}

const configmanager_hooks kAllHooks = {hook_masterlist, hook_qxlam_serialize, hook_qxlam_add_ip,
                                       hook_disablelist_clean, hook_groupclient_update};
// Only the drain marker's service.
const configmanager_hooks kSyncOnlyHooks = {nullptr, nullptr, hook_qxlam_add_ip, nullptr, nullptr};

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        n++;
    return n;
}

// The registry holds configmanager, qxlog and the probe; the configuration file lives in the
// runtime root and the working directory is its bin/.
class ConfigmanagerRuntime : public ::testing::Test {
protected:
    void SetUp() override
    {
        probe.reset();
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        write_conf({});
        ASSERT_EQ(chdir(root_.bin().c_str()), 0);
        ASSERT_EQ(qxtime_sim_initialize(kStart), 0);
        ASSERT_EQ(qxpolicy_module_init(), 0);
        ASSERT_EQ(qxpolicy_module_append("configmanager", configmanager_config_initialize, configmanager_config_dump,
                                         configmanager_config_terminate),
                  0);
        ASSERT_EQ(qxpolicy_module_append("qxlog", qxlog_config_initialize, qxlog_config_dump,
                                         qxlog_config_terminate),
                  0);
        ASSERT_EQ(qxpolicy_module_append("probe", probe_initialize, nullptr, probe_terminate), 0);
        configmanager_set_hooks(&kAllHooks);
        ASSERT_EQ(configmanager_set_conf_file("../etc/qxd.conf"), 0);
    }
    void TearDown() override
    {
        if (started_)
            configmanager_terminate();
        // A terminate closes the queue for the whole process; later tests queue commands.
        configmanager_queue_reopen();
        qxpolicy_module_terminate();
        qxtime_terminate();
        configmanager_set_hooks(nullptr);
        configmanager_set_conf_file(CONFIGMANAGER_DEFAULT_CONF_FILE);
        configmanager_reloadall = 0;
        qxlog_silent_mode = 0;
        EXPECT_EQ(chdir(saved_cwd_), 0);
    }

    void write_conf(const std::vector<std::string> &extra)
    {
        std::string text = "program_name qxd\nstderr_allowed 1\nlog_debug_enabled 1\n";
        for (const std::string &line : extra)
            text += line + "\n";
        qxtest::write_file(root_.file("etc/qxd.conf"), text);
    }
    void start()
    {
        ASSERT_EQ(configmanager_initialize(), 0);
        started_ = true;
    }
    void stop()
    {
        configmanager_terminate();
        started_ = false;
    }
    std::string log(const char *kind)
    {
        qxlog_flush_all();
        std::string path = root_.file(std::string("logs/qxd_") + kind + ".log");
        return qxtest::file_exists(path) ? qxtest::read_file(path) : std::string();
    }
    std::string dump_file(bool failed = false)
    {
        std::string path = root_.file(std::string("var/run/qxd.qxd.conf") + (failed ? ".failed" : ""));
        return qxtest::file_exists(path) ? qxtest::read_file(path) : std::string();
    }
    // Returns once the manager has run every command queued before this call.
    void drain()
    {
        int marker = ++sync_seq_;
        std::string text = std::to_string(marker);
        ASSERT_EQ(configmanager_queue_command("qxlamadd", "sync", text.c_str(), "x", nullptr), 0);
        std::unique_lock<std::mutex> lock(probe.m);
        probe.cv.wait(lock, [marker] { return probe.last_sync >= marker; });
    }
    // Keeps the manager busy inside a reload until release().
    void hold()
    {
        {
            std::lock_guard<std::mutex> guard(probe.m);
            probe.block_next_reload = true;
        }
        ASSERT_EQ(configmanager_queue_command("reloadall", nullptr, nullptr, nullptr, nullptr), 0);
        std::unique_lock<std::mutex> lock(probe.m);
        probe.cv.wait(lock, [] { return probe.blocked; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(probe.m);
        probe.gate_open = true;
        probe.cv.notify_all();
    }
    // The text of one module's block in the dump file.
    static std::string dump_block(const std::string &dump, const std::string &module)
    {
        std::string head = "# Module Dump " + module + ": ";
        size_t pos = dump.find(head);
        if (pos == std::string::npos)
            return "<missing>";
        pos = dump.find('\n', pos) + 1;
        size_t end = dump.find("# Module", pos);
        return dump.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    }

    qxtest::RuntimeRoot root_;
    char saved_cwd_[4096];
    bool started_ = false;
    int sync_seq_ = 0;
};

struct Cmd {
    const char *action = nullptr;
    const char *p1 = nullptr;
    const char *p2 = nullptr;
    const char *p3 = nullptr;
    const char *p4 = nullptr;
};

}  // namespace

// ---- The module's settings ----

TEST(ConfigmanagerModule, StartupSettingsDefaultsAndDump)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        const char *dump;
    } cases[] = {
        {"defaults", {}, "configmanager_thread_stacksize 10485760\nlistmanager_directory ../var/lib/lists\n"},
        {"general stack size", {"thread_stacksize 4194304"},
         "configmanager_thread_stacksize 4194304\nlistmanager_directory ../var/lib/lists\n"},
        {"own key wins", {"thread_stacksize 4194304", "configmanager_thread_stacksize 8388608"},
         "configmanager_thread_stacksize 8388608\nlistmanager_directory ../var/lib/lists\n"},
        {"list directory", {"listmanager_directory /srv/qxd/lists"},
         "configmanager_thread_stacksize 10485760\nlistmanager_directory /srv/qxd/lists\n"},
        {"key without value", {"listmanager_directory"},
         "configmanager_thread_stacksize 10485760\nlistmanager_directory ../var/lib/lists\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configuration *conf = config_configuration_create();
        ASSERT_NE(conf, nullptr);
        for (const std::string &line : c.lines)
            config_configuration_add_line(conf, "%s", line.c_str());
        EXPECT_EQ(configmanager_config_initialize(1, conf, nullptr, nullptr), 0);
        char *dump = configmanager_config_dump(conf, nullptr);
        ASSERT_NE(dump, nullptr);
        EXPECT_STREQ(dump, c.dump);
        free(dump);
        config_configuration_free(conf);
        configmanager_config_terminate(1, nullptr);
        EXPECT_EQ(configmanager_listmanager_directory, nullptr);
    }
}

TEST(ConfigmanagerModule, ReloadsAndPlainTerminatesKeepTheStartupValues)
{
    configuration *first = config_configuration_create();
    config_configuration_add_line(first, "listmanager_directory /first");
    config_configuration_add_line(first, "configmanager_thread_stacksize 4194304");
    ASSERT_EQ(configmanager_config_initialize(1, first, nullptr, nullptr), 0);

    configuration *later = config_configuration_create();
    config_configuration_add_line(later, "listmanager_directory /second");
    config_configuration_add_line(later, "configmanager_thread_stacksize 8388608");
    EXPECT_EQ(configmanager_config_initialize(0, later, nullptr, nullptr), 0);
    configmanager_config_terminate(0, nullptr);

    ASSERT_NE(configmanager_listmanager_directory, nullptr);
    EXPECT_STREQ(configmanager_listmanager_directory, "/first");
    EXPECT_EQ(configmanager_thread_stacksize, 4194304u);

    // A second start-up load replaces the values (and its reload task) instead of leaking them.
    EXPECT_EQ(configmanager_config_initialize(1, later, nullptr, nullptr), 0);
    EXPECT_STREQ(configmanager_listmanager_directory, "/second");
    configmanager_config_terminate(1, nullptr);
    config_configuration_free(first);
    config_configuration_free(later);
}

// ---- First load, stop and the policy lock ----

TEST_F(ConfigmanagerRuntime, StartInstallsAPolicyAndStopFreesIt)
{
    EXPECT_EQ(configmanager_policy_ready(), 0);
    EXPECT_EQ(configmanager_policy_readlock(), nullptr);
    start();
    EXPECT_EQ(configmanager_policy_ready(), 1);
    QuorvexPolicy *p = configmanager_policy_readlock();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->active, 1);
    EXPECT_TRUE(probe.is_live(p));
    configmanager_policy_readunlock(p);
    EXPECT_NE(log("message").find("Configuration Manager started successfully.\n"), std::string::npos);
    EXPECT_EQ(dump_block(dump_file(), "configmanager"),
              "configmanager_thread_stacksize 10485760\nlistmanager_directory ../var/lib/lists\n");

    log("message");  // the logs close with the policy
    stop();
    EXPECT_EQ(configmanager_policy_ready(), 0);
    EXPECT_EQ(configmanager_policy_readlock(), nullptr);
    EXPECT_FALSE(probe.is_live(p));
    EXPECT_EQ(configmanager_listmanager_directory, nullptr);
    std::string after = qxtest::read_file(root_.file("logs/qxd_message.log"));
    EXPECT_NE(after.find("Configuration Manager service stopping...\n"), std::string::npos);
    // The last words reach the log before freeing the policy closes it.
    size_t stopped = after.find("Configuration Manager stopped successfully.\n");
    EXPECT_NE(stopped, std::string::npos) << after;
    EXPECT_LT(after.find("Configuration Manager service stopping...\n"), stopped) << after;
    EXPECT_LT(stopped, after.find("Shutdown Completed\n")) << after;

    // A stopped manager can start again.
    start();
    EXPECT_EQ(configmanager_policy_ready(), 1);
}

TEST_F(ConfigmanagerRuntime, FailedStartLeavesNothingActive)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        bool remove_file;
        const char *stderr_text;  // where the message goes once the logs are gone
    } cases[] = {
        {"a module fails", {"probe_fail_startup 1"}, false,
         "Could not load configuration, refer to log for exact error.\n"},
        {"no configuration file", {}, true, "Could not load configuration, refer to log for exact error.\n"},
        {"thread cannot be created", {"configmanager_thread_stacksize 1"}, false,
         "Configuration Manager failed to start.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_conf(c.lines);
        if (c.remove_file)
            unlink(root_.file("etc/qxd.conf").c_str());
        std::string err;
        {
            qxtest::StderrCapture capture;
            EXPECT_EQ(configmanager_initialize(), 1);
            err = capture.text();
        }
        std::string logs = err + (qxtest::file_exists(root_.file("logs/qxd_message.log"))
                                      ? qxtest::read_file(root_.file("logs/qxd_message.log"))
                                      : "") +
                           (qxtest::file_exists(root_.file("logs/qxd_error.log"))
                                ? qxtest::read_file(root_.file("logs/qxd_error.log"))
                                : "");
        EXPECT_NE(logs.find(c.stderr_text), std::string::npos) << logs;
        EXPECT_EQ(configmanager_policy_ready(), 0);
        {
            std::lock_guard<std::mutex> guard(probe.m);
            EXPECT_TRUE(probe.live.empty());
        }
    }
    // And a later start with a good file works.
    write_conf({});
    start();
    EXPECT_EQ(configmanager_policy_ready(), 1);
}

TEST_F(ConfigmanagerRuntime, SecondStartIsRefusedAndKeepsTheRunningGeneration)
{
    start();
    QuorvexPolicy *p = configmanager_policy_readlock();
    ASSERT_NE(p, nullptr);
    configmanager_policy_readunlock(p);

    EXPECT_EQ(configmanager_initialize(), 1);
    EXPECT_NE(log("debug").find("config_init: policy already existed on init\n"), std::string::npos);
    QuorvexPolicy *q = configmanager_policy_readlock();
    EXPECT_EQ(q, p);
    EXPECT_TRUE(probe.is_live(q));
    configmanager_policy_readunlock(q);
    ASSERT_NE(configmanager_listmanager_directory, nullptr);
    EXPECT_STREQ(configmanager_listmanager_directory, "../var/lib/lists");
}

TEST_F(ConfigmanagerRuntime, ReleasingTheWrongPointerLogsAndStillReleases)
{
    start();
    QuorvexPolicy other{};
    struct Case {
        const char *name;
        QuorvexPolicy *given;  // null stands for the active policy itself
        const char *logged;
    } cases[] = {
        {"active policy", nullptr, nullptr},
        {"another object", &other, "configmanager_policy_readunlock: tried to release an invalid configuration.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QuorvexPolicy *p = configmanager_policy_readlock();
        ASSERT_NE(p, nullptr);
        configmanager_policy_readunlock(c.given ? c.given : p);
        if (c.logged) {
            EXPECT_NE(log("error").find(c.logged), std::string::npos);
        }
        // The swap of a waited-for reload needs the write hold: it returns only when the hold went.
        EXPECT_EQ(configmanager_queue_command_wait("reloadall", nullptr, nullptr, nullptr, nullptr, 1), 0);
    }

    // A null pointer releases nothing: the caller's hold stays until it gives the real pointer.
    QuorvexPolicy *p = configmanager_policy_readlock();
    ASSERT_NE(p, nullptr);
    configmanager_policy_readunlock(nullptr);
    EXPECT_NE(log("error").find("configmanager_policy_readunlock: tried to release a null policy\n"),
              std::string::npos);
    EXPECT_EQ(configmanager_policy_upgrade(p), 0);  // only possible while this thread holds the lock
    p->deny_page_request_url_length = 7;
    EXPECT_EQ(configmanager_policy_downgrade(p), 0);
    configmanager_policy_readunlock(p);
    EXPECT_EQ(configmanager_queue_command_wait("reloadall", nullptr, nullptr, nullptr, nullptr, 1), 0);
}

TEST_F(ConfigmanagerRuntime, LongReadKeepsOneGenerationAcrossReadLocks)
{
    start();
    ASSERT_EQ(configmanager_long_read_begin(), 0);
    QuorvexPolicy *first = configmanager_policy_readlock();
    configmanager_policy_readunlock(first);
    // Queued, and its swap waits for the long-read lock.
    ASSERT_EQ(configmanager_queue_command("reloadall", nullptr, nullptr, nullptr, nullptr), 0);
    // Whenever the manager gets to the swap, it waits for the long-read lock.
    QuorvexPolicy *second = configmanager_policy_readlock();
    EXPECT_EQ(second, first);
    EXPECT_TRUE(probe.is_live(second));
    configmanager_policy_readunlock(second);
    ASSERT_EQ(configmanager_long_read_end(), 0);
    drain();
    QuorvexPolicy *third = configmanager_policy_readlock();
    EXPECT_NE(third, first);
    configmanager_policy_readunlock(third);
    EXPECT_FALSE(probe.is_live(first));
}

// ---- Reloads ----

TEST_F(ConfigmanagerRuntime, FailedReloadKeepsTheOldPolicyAndStartupKeysKeepTheirValues)
{
    start();
    QuorvexPolicy *before = configmanager_policy_readlock();
    double loadid = before->loadid.loadid;
    configmanager_policy_readunlock(before);

    write_conf({"probe_fail 1"});
    EXPECT_EQ(configmanager_reload(), 1);
    QuorvexPolicy *now = configmanager_policy_readlock();
    EXPECT_EQ(now, before);
    EXPECT_TRUE(probe.is_live(now));
    configmanager_policy_readunlock(now);
    EXPECT_NE(dump_file(true), "");

    write_conf({"listmanager_directory /elsewhere", "configmanager_thread_stacksize 4194304"});
    EXPECT_EQ(configmanager_queue_command_wait("reloadall", nullptr, nullptr, nullptr, nullptr, 1), 0);
    now = configmanager_policy_readlock();
    ASSERT_NE(now, nullptr);
    EXPECT_GT(now->loadid.loadid, loadid);
    EXPECT_EQ(now->active, 1);
    configmanager_policy_readunlock(now);
    EXPECT_FALSE(probe.is_live(before));
    EXPECT_EQ(dump_block(dump_file(), "configmanager"),
              "configmanager_thread_stacksize 10485760\nlistmanager_directory ../var/lib/lists\n");
    EXPECT_STREQ(configmanager_listmanager_directory, "../var/lib/lists");
}

TEST_F(ConfigmanagerRuntime, OnlyAnInstalledGenerationPublishesItsLoadStatistics)
{
    start();
    g_stats_qxd.load_vars.qxdGroupCountValid = 1;
    g_stats_qxd.temp_load_vars.qxdGroupCountValid = 42;
    write_conf({"probe_fail 1"});
    EXPECT_EQ(configmanager_queue_command_wait("reloadall", nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(g_stats_qxd.load_vars.qxdGroupCountValid, 1);

    write_conf({});
    EXPECT_EQ(configmanager_queue_command_wait("reloadall", nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(g_stats_qxd.load_vars.qxdGroupCountValid, 42);
    g_stats_qxd = StatsQxdVars{};
}

TEST_F(ConfigmanagerRuntime, ReloadSignalIsTurnedIntoOneQueuedReloadByTheTask)
{
    start();
    struct Case {
        int flag;
        size_t reloads;
    } cases[] = {{0, 0}, {1, 1}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        size_t before = probe.snapshot().size();
        configmanager_reloadall = c.flag;
        qxtime_sim_inctime(1);
        ASSERT_EQ(qxtime_cron_wait_idle(10), 0);
        drain();
        EXPECT_EQ(configmanager_reloadall.load(), 0);
        EXPECT_EQ(probe.snapshot().size() - before, c.reloads);
    }
    EXPECT_EQ(count_of(log("message"), "Signal to reload database set.  Scheduling reload.\n"), 1u);
}

// ---- The command queue ----

TEST_F(ConfigmanagerRuntime, CommandsRunTheirServices)
{
    start();
    struct Case {
        Cmd cmd;
        std::vector<std::string> events;
    } cases[] = {
        {{"reloadall"}, {"reload"}},
        {{"reloadgroup", "staff"}, {"reload"}},
        {{"loadtldlist"}, {"reload"}},
        {{"loadmasterlist"}, {"masterlist", "reload"}},
        {{"qxlamsave"}, {"qxlamsave"}},
        {{"qxlamadd", "10.0.0.1", "staff", "ann"}, {"qxlamadd 10.0.0.1 staff ann 0"}},
        {{"qxlamadd", "10.0.0.1", "staff"}, {}},
        {{"qxlamadd"}, {}},
        {{"disableclean"}, {"disableclean " + std::to_string(kStart)}},
        {{"groupclientupdate"}, {"groupclientupdate"}},
        {{"frobnicate"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd.action);
        probe.clear_events();
        EXPECT_EQ(configmanager_queue_command(c.cmd.action, c.cmd.p1, c.cmd.p2, c.cmd.p3, c.cmd.p4), 0);
        drain();
        EXPECT_EQ(probe.snapshot(), c.events);
    }
    EXPECT_EQ(count_of(log("debug"), "configmanager_manager: unknown command 'frobnicate' added to que\n"), 1u);
    EXPECT_EQ(count_of(log("debug"), "unknown command"), 1u);
}

TEST_F(ConfigmanagerRuntime, UnavailableServicesAreLoggedAsUnknownCommands)
{
    start();
    configmanager_set_hooks(&kSyncOnlyHooks);
    for (const char *action : {"qxlamsave", "disableclean", "groupclientupdate"})
        EXPECT_EQ(configmanager_queue_command(action, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(configmanager_queue_command("loadmasterlist", nullptr, nullptr, nullptr, nullptr), 0);
    drain();
    std::string debug = log("debug");
    for (const char *action : {"qxlamsave", "disableclean", "groupclientupdate"})
        EXPECT_EQ(count_of(debug, std::string("configmanager_manager: unknown command '") + action +
                                      "' added to que\n"),
                  1u)
            << action;
    // Without a list service "loadmasterlist" is still a reload.
    EXPECT_EQ(count_of(debug, "unknown command 'loadmasterlist'"), 0u);
    EXPECT_EQ(probe.snapshot(), std::vector<std::string>{"reload"});
}

// The master list module fills its own entry of the hook table: "loadmasterlist" makes the next
// load read the list files again, a plain reload does not.
TEST_F(ConfigmanagerRuntime, LoadmasterlistRereadsTheMasterList)
{
    qxtest::write_file(root_.file("var/lib/lists/masterlist.dat"), "http://m1.test/ 55\n");
    ASSERT_EQ(qxpolicy_module_append("masterlist", masterlist_config_initialize, masterlist_config_dump,
                                     masterlist_config_terminate),
              0);
    configmanager_set_hooks(&kSyncOnlyHooks);
    start();
    EXPECT_EQ(count_of(log("message"), "Masterlist Loading\n"), 1u);
    EXPECT_EQ(configmanager_queue_command("reloadall", nullptr, nullptr, nullptr, nullptr), 0);
    drain();
    EXPECT_EQ(count_of(log("message"), "Masterlist Loading\n"), 1u);
    qxtest::write_file(root_.file("var/lib/lists/masterlist.dat"), "http://m3.test/ 55\nhttp://m4.test/ 56\n");
    EXPECT_EQ(configmanager_queue_command("loadmasterlist", nullptr, nullptr, nullptr, nullptr), 0);
    drain();
    EXPECT_EQ(count_of(log("message"), "Masterlist Loading\n"), 2u);
    EXPECT_EQ(count_of(log("message"), "Masterlist Loaded 2 of 2 URLs\n"), 1u);
    EXPECT_EQ(masterlist_reload_get(), 0);
    stop();
    EXPECT_EQ(masterlist_reload_get(), 1);
}

TEST_F(ConfigmanagerRuntime, NullActionIsIgnored)
{
    start();
    EXPECT_EQ(configmanager_queue_command(nullptr, "a", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(configmanager_queue_command_wait(nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(count_of(log("debug"), "configmanager_queue_command: ignored NULL command\n"), 2u);
    EXPECT_EQ(configmanager_queue_count(), 0u);
}

TEST_F(ConfigmanagerRuntime, DuplicatesAreIgnoredOnlyWhileStillQueued)
{
    start();
    struct Case {
        const char *name;
        std::vector<Cmd> queued;  // while the manager is busy with a reload
        std::vector<std::string> events;  // after the busy reload
        size_t ignored;
    } cases[] = {
        {"reloadall twice", {{"reloadall"}, {"reloadall"}}, {"reload"}, 1},
        {"same qxlamadd twice", {{"qxlamadd", "a", "g", "u"}, {"qxlamadd", "a", "g", "u"}}, {"qxlamadd a g u 0"}, 1},
        {"qxlamadd other user",
         {{"qxlamadd", "a", "g", "u"}, {"qxlamadd", "a", "g", "v"}},
         {"qxlamadd a g u 0", "qxlamadd a g v 0"},
         0},
        {"qxlamadd without parameters matches any", {{"qxlamadd", "a", "g", "u"}, {"qxlamadd"}}, {"qxlamadd a g u 0"}, 1},
        {"fewer parameters match", {{"qxlamadd", "a", "g", "u"}, {"qxlamadd", "a", "g"}}, {"qxlamadd a g u 0"}, 1},
        {"a parameter the queued one lacks",
         {{"qxlamadd", "a", "g"}, {"qxlamadd", "a", "g", "u"}},
         {"qxlamadd a g u 0"},
         0},
        {"different actions", {{"disableclean"}, {"groupclientupdate"}, {"disableclean"}},
         {"disableclean " + std::to_string(kStart), "groupclientupdate"}, 1},
    };
    size_t ignored_total = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hold();
        probe.clear_events();
        for (const Cmd &cmd : c.queued)
            EXPECT_EQ(configmanager_queue_command(cmd.action, cmd.p1, cmd.p2, cmd.p3, cmd.p4), 0);
        EXPECT_EQ(configmanager_queue_count(), c.queued.size() - c.ignored);
        release();
        drain();
        EXPECT_EQ(probe.snapshot(), c.events);
        ignored_total += c.ignored;
        EXPECT_EQ(count_of(log("debug"), "configmanager_queue_command: ignored command '"), ignored_total);
    }
    EXPECT_EQ(count_of(log("debug"), "configmanager_queue_command: ignored command 'reloadall', qued command exists\n"),
              1u);
}

TEST_F(ConfigmanagerRuntime, ThreadWaitedCommandRunsFirstAndItsCallerReturnsAfterIt)
{
    start();
    hold();
    probe.clear_events();
    ASSERT_EQ(configmanager_queue_command("disableclean", nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(configmanager_queue_command("qxlamadd", "a", "g", "u", nullptr), 0);
    ASSERT_EQ(configmanager_queue_command("groupclientupdate", nullptr, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> seen_on_return;
    int result = -2;
    std::thread waiter([&] {
        // The queued non-waited twin does not make a waited command a duplicate.
        result = configmanager_queue_command_wait("groupclientupdate", nullptr, nullptr, nullptr, nullptr, 1);
        seen_on_return = probe.snapshot();
    });
    while (configmanager_queue_count() < 4)
        std::this_thread::yield();
    release();
    waiter.join();
    drain();
    EXPECT_EQ(result, 0);
    // The manager may go on with the next command before the caller looks.
    ASSERT_FALSE(seen_on_return.empty());
    EXPECT_EQ(seen_on_return.front(), "groupclientupdate");
    EXPECT_EQ(probe.snapshot(), (std::vector<std::string>{"groupclientupdate", "disableclean " + std::to_string(kStart),
                                                          "qxlamadd a g u 0", "groupclientupdate"}));
}

TEST_F(ConfigmanagerRuntime, ThreadStopWakesWaitersAndDropsQueuedCommands)
{
    start();
    hold();
    probe.clear_events();
    ASSERT_EQ(configmanager_queue_command("disableclean", nullptr, nullptr, nullptr, nullptr), 0);
    int result = -2;
    std::thread waiter([&] {
        result = configmanager_queue_command_wait("groupclientupdate", nullptr, nullptr, nullptr, nullptr, 1);
    });
    while (configmanager_queue_count() < 2)
        std::this_thread::yield();
    std::thread stopper([] { configmanager_terminate(); });
    // The stop closes the queue before it waits for the running reload: a command queued then
    // is dropped at once.
    for (int i = 0;; i++) {
        size_t before = configmanager_queue_count();
        std::string marker = std::to_string(i);
        ASSERT_EQ(configmanager_queue_command("qxlamadd", "probe", marker.c_str(), "x", nullptr), 0);
        if (configmanager_queue_count() == before)
            break;
    }
    release();
    stopper.join();
    waiter.join();
    started_ = false;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(probe.snapshot(), std::vector<std::string>{});
    EXPECT_EQ(configmanager_queue_count(), 0u);
    EXPECT_EQ(configmanager_policy_ready(), 0);
    // Nobody would run a command now: a waiting caller is not left hanging.
    EXPECT_EQ(configmanager_queue_command_wait("groupclientupdate", nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(configmanager_queue_count(), 0u);
    std::string messages = qxtest::read_file(root_.file("logs/qxd_message.log"));
    EXPECT_NE(messages.find("Configuration Manager service stopping...\n"), std::string::npos);
}

TEST_F(ConfigmanagerRuntime, ThreadStressReadersNeverSeeAFreedGeneration)
{
    start();
    constexpr int kReaders = 3;
    constexpr int kReloads = 40;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; r++) {
        threads.emplace_back([&] {
            while (!done.load()) {
                QuorvexPolicy *p = configmanager_policy_readlock();
                if (p == nullptr) {
                    bad++;
                    continue;
                }
                if (p->active != 1 || p->configinfo == nullptr || strcmp(p->configinfo, "probe") != 0 ||
                    !probe.is_live(p))
                    bad++;
                configmanager_policy_readunlock(p);
                reads++;
            }
        });
    }
    // One generation across several read holds, and changes in place under an upgraded hold.
    threads.emplace_back([&] {
        while (!done.load()) {
            if (configmanager_long_read_begin() != 0) {
                bad++;
                continue;
            }
            QuorvexPolicy *a = configmanager_policy_readlock();
            configmanager_policy_readunlock(a);
            QuorvexPolicy *b = configmanager_policy_readlock();
            if (a != b || !probe.is_live(b))
                bad++;
            configmanager_policy_readunlock(b);
            configmanager_long_read_end();
        }
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            QuorvexPolicy *p = configmanager_policy_readlock();
            if (p == nullptr || configmanager_policy_upgrade(p) != 0) {
                bad++;
                if (p)
                    configmanager_policy_readunlock(p);
                continue;
            }
            p->deny_page_request_url_length++;
            if (!probe.is_live(p))
                bad++;
            configmanager_policy_downgrade(p);
            configmanager_policy_readunlock(p);
        }
    });
    // No early return while the threads run: they use this frame and the fixture.
    for (int i = 0; i < kReloads; i++)
        EXPECT_EQ(configmanager_queue_command_wait("reloadall", nullptr, nullptr, nullptr, nullptr, 1), 0);
    done = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    std::lock_guard<std::mutex> guard(probe.m);
    EXPECT_EQ(probe.live.size(), 1u);  // every replaced generation was freed
}
