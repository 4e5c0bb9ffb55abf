// The "webdb" module: download settings and URL building, the dump, the failure state of
// loads, the apply-settings check (in this process against the fake administration server) and
// the same behaviour seen from outside on the real qxd process.
#include "webdb.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "configmanager.h"
#include "fake_admin.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "sockets.h"
#include "stats_qxd.h"

namespace {

using qxtest::DaemonRoot;
using qxtest::FakeAdminServer;

// Builds a configuration from text with one directive per line, as a config file would give it.
// Empty lines are dropped. The line goes in through a "%s" format, so a percent sign in a test's
// URL or password is taken literally and not read as a conversion. The caller owns the result and
// must release it with config_configuration_free.
configuration *make_config(const std::string &text)
{
    configuration *config = config_configuration_create();
    for (const std::string &line : qxtest::split_lines(text)) {
        if (!line.empty())
            config_configuration_add_line(config, "%s", line.c_str());
    }
    return config;
}

// Sets (or with a null value removes) an environment variable for one test, restoring it after.
class ScopedEnv {
public:
    // The old value is copied into a string before the environment changes, because the pointer
    // from getenv may stop being valid at the next setenv or unsetenv of that name. had_ keeps an
    // unset variable apart from one set to an empty string, so the destructor can put back either
    // state.
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// The first load of the module in this process; the destructor ends it as at shutdown.
class WebdbStartup {
public:
    // The configuration is built in the initialiser list, as the body already needs it, and
    // policy_ starts zeroed so that its configinfo is null before a load fills it. The first
    // argument 1 marks the first load; the reloads in run_load pass 0. A failed start is kept in
    // result_ rather than asserted, since some tests expect it.
    explicit WebdbStartup(const std::string &conf) : config_(make_config(conf))
    {
        result_ = webdb_config_initialize(1, config_, &policy_, nullptr);
    }
    // Terminating comes before freeing the configuration. The tests with the check on rely on this
    // destructor to end the check thread, so log text that must be final is read after the
    // object's scope has closed.
    ~WebdbStartup()
    {
        webdb_config_terminate(1, &policy_);
        config_configuration_free(config_);
    }
    int result() const { return result_; }
    configuration *config() { return config_; }
    QuorvexPolicy *policy() { return &policy_; }

private:
    configuration *config_;
    QuorvexPolicy policy_{};
    // Holds no usable value until the constructor body has run the first load; 0 means the
    // settings were accepted.
    int result_;
};

// A loader of one table through the shared environment, as the daemon's loaders do; it refuses
// a row whose first field is `refuse`.
int load_table(const char *api, int *rows, const char *refuse = nullptr)
{
    // The library hands its callback one data pointer, so the row counter and the refused name
    // travel together in this struct. It lives on the stack, which is enough because the download
    // and the free both finish before load_table returns.
    struct Load {
        int *rows;
        const char *refuse;
    } load = {rows, refuse};
    // The lambda captures nothing, as only such a lambda converts to the plain function pointer
    // the library takes. Returning 1 refuses the row and 0 accepts it.
    auto count = [](void *data, char **fields) {
        Load *l = static_cast<Load *>(data);
        // fields[0] is tested first because the field array ends with a null pointer, and a row
        // without fields would otherwise reach strcmp with null.
        if (l->refuse && fields[0] && strcmp(fields[0], l->refuse) == 0)
            return 1;
        // Counts accepted rows only. For the rows a and bad with refuse set to "bad", the counter
        // goes up by 1 and the callback then refuses the second row.
        ++*l->rows;
        return 0;
    };
    libwebdb_object *obj =
        libwebdb_init(webdb_get_global_env(), api, LIBWEBDB_OPTION_CALLBACK_FUNCTION,
                      static_cast<libwebdb_load_callback>(count), LIBWEBDB_OPTION_CALLBACK_DATA, &load,
                      LIBWEBDB_OPTION_EOL);
    // -1 stands for a loader that could not be created; nothing was downloaded and there is
    // nothing to free. Callers just compare the result with 0.
    if (obj == nullptr)
        return -1;
    int rc = webdb_download(obj);
    libwebdb_free(obj);
    return rc;
}

// One load as the module table runs it: webdb first, the loader, then the final check.
int run_load(configuration *config, QuorvexPolicy *policy, const char *api)
{
    // The three steps must stay in this order: initialize opens the load, the table loader runs
    // inside it, and the load check judges the outcome and updates the retry counters. The results
    // of the two webdb calls are dropped, so tests read the outcome through the webdb getters; the
    // returned value is that of the table download alone.
    webdb_config_initialize(0, config, policy, nullptr);
    int rows = 0;
    int rc = load_table(api, &rows);
    webdb_config_initialize_load_check(0, config, policy, nullptr);
    return rc;
}

// Cuts one module's section out of a policy dump, from its header up to the next "# Module" or the
// end of the text. An unknown module gives an empty string, so a caller that checks for absent
// text should also check that something expected is present.
std::string dump_block(const std::string &dump, const std::string &module)
{
    // The colon closes the name, so asking for "webdb" cannot match the header of a module whose
    // name merely begins that way.
    std::string head = "# Module Dump " + module + ":";
    size_t at = dump.find(head);
    if (at == std::string::npos)
        return "";
    // The search begins after the section's own header, which itself contains "# Module" and would
    // otherwise be found at once, giving an empty block.
    size_t end = dump.find("# Module", at + head.size());
    return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa", at 0 and 2. The searched text
// must not be empty, since the position would then never advance and the loop would not end.
size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// Keeps the order of the given list, which lets tests compare a body by its index as well as count
// it.
std::vector<std::string> bodies(const std::vector<qxtest::FakeAdminRequest> &requests)
{
    std::vector<std::string> out;
    for (const auto &r : requests)
        out.push_back(r.body);
    return out;
}

}  // namespace

// ---- Settings ----

TEST(WebdbModuleSettings, UrlAndDatabaseFromSettingsAndEnvironment)
{
    // A case with result 1 has a null url, which skips the URL checks: after a refused start there
    // is no URL in effect to compare.
    struct Case {
        const char *name;
        std::string conf;
        std::vector<std::pair<const char *, const char *>> env;
        int result;
        const char *url;       // in effect, when the load succeeds
        const char *log_text;  // expected on the error output, or null
    };
    const std::vector<Case> cases = {
        {"default host", "", {}, 0, "https://localhost/webadmin/webdb/download.php?api=", nullptr},
        {"host builds the url", "webdb_host h.example\n", {}, 0,
         "https://h.example/webadmin/webdb/download.php?api=", nullptr},
        {"host exported for $WEBDBHOST", "webdb_host h\nwebdb_url https://$WEBDBHOST/x?api=\n",
         {{"WEBDBHOST", nullptr}}, 0, "https://h/x?api=", nullptr},
        {"host and url both", "webdb_host h\nwebdb_url https://u/x?api=\n", {}, 0, "https://u/x?api=",
         "WARNING: Both webdb_host and webdb_url are found. Use webdb_url only.\n"},
        {"only $configip of several", "webdb_url https://$configip/$HOST/?api=\n",
         {{"configip", "10.1.2.3"}, {"HOST", "hh"}}, 0, "https://10.1.2.3/$HOST/?api=", nullptr},
        {"$HOSTNAME is not $HOST", "webdb_url https://$HOSTNAME/?api=\n", {{"HOSTNAME", "me"}, {"HOST", "no"}}, 0,
         "https://me/?api=", nullptr},
        {"first occurrence only", "webdb_url https://$HOST/$HOST?api=\n", {{"HOST", "a"}}, 0, "https://a/$HOST?api=",
         nullptr},
        {"$WEBDBHOST unset", "webdb_url https://$WEBDBHOST/?api=\n", {{"WEBDBHOST", nullptr}}, 1, nullptr,
         "webdb_url uses $WEBDBHOST, but $WEBDBHOST not set in environment\n"},
        {"$configip unset", "webdb_url https://$configip/?api=\n", {{"configip", nullptr}}, 1, nullptr,
         "webdb_url uses $configip, but $configip not set in environment\n"},
        {"$configdb unset", "webdb_database $configdb\n", {{"configdb", nullptr}}, 1, nullptr,
         "webdb_database $configdb set, but $configdb not set in environment\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The elements are held by pointer because ScopedEnv acts in its destructor. Stored by
        // value, they would be copied when the vector grows, and destroying the old copies would
        // restore the variables before the load had read them.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        // WEBDBHOST is cleared ahead of the case's own variables, since webdb_host is exported
        // under that name: a host set by one case must not fill the URL of a later one.
        env.push_back(std::make_unique<ScopedEnv>("WEBDBHOST", nullptr));
        for (const auto &[name, value] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        // The order of declaration matters here. The capture opens before the startup so that it
        // sees the first load's messages, and the startup is destroyed before the capture and the
        // environment are restored.
        qxtest::StderrCapture err;
        // With downloads and the check both off, a start needs no server and runs no thread, so
        // the hosts in the cases are never contacted.
        WebdbStartup startup("webdb_download_enabled 0\nwebdb_applysettingscheck_enabled 0\n" + c.conf);
        std::string text = err.text();
        EXPECT_EQ(startup.result(), c.result) << text;
        if (c.url) {
            ASSERT_NE(webdb_get_settings()->webdb_url, nullptr);
            EXPECT_STREQ(webdb_get_settings()->webdb_url, c.url);
            // The getter returns a separate heap string that the caller frees, while the settings
            // keep their own copy; both must show the URL after substitution.
            char *prefix = webdb_get_webdb_url();
            ASSERT_NE(prefix, nullptr);
            EXPECT_STREQ(prefix, c.url);
            free(prefix);
        }
        if (c.log_text) {
            EXPECT_NE(text.find(c.log_text), std::string::npos) << text;
        }
    }
}

// Runs a start without a server for each case and reads the module's dump as text. It shows that
// half of a pair of credentials is a logged problem but no reason to refuse the start, and that
// the password setting appears in the dump as the mask rather than as its value.
TEST(WebdbModuleSettings, DumpMasksPasswordAndListsSettingsInOrder)
{
    struct Case {
        const char *name;
        std::string conf;
        std::vector<std::string> present;  // in this order
        std::vector<std::string> absent;
        const char *log_text;
    };
    // The first case states the defaults the other tests build on: 3 retries, a long poll of 3000,
    // downloads that can fail over to a cache. Its webdb_applysettingscheck_enabled 0 is not the
    // default itself but follows from downloads being off, which switches the check off.
    const std::vector<Case> cases = {
        {"defaults",
         "",
         {"webdb_thread_stacksize 2097152\n", "webdb_failure denypage\n", "webdb_download_enabled 0\n",
          "webdb_download_canfail 1\n", "webdb_url https://localhost/webadmin/webdb/download.php?api=\n",
          "webdb_diskcache_enabled 1\n", "webdb_memorycache_enabled 1\n", "webdb_applysettingscheck_enabled 0\n",
          "webdb_applysettingscheck_delay 1000\n", "webdb_applysettingscheck_web_delay 3000\n",
          "webdb_applysettingscheck_web_totaltime 60000\n", "webdb_connect_timeout 30\n", "webdb_io_timeout 600\n",
          "webdb_failure_retries 3\n", "webdb_failure_delay 3\n"},
         {"webdb_host", "webdb_database", "webdb_download_username", "webdb_download_password"},
         nullptr},
        {"credentials",
         "webdb_download_username u\nwebdb_download_password secret\nwebdb_failure shutdown\n",
         {"webdb_failure shutdown\n", "webdb_download_username u\n",
          std::string("webdb_download_password ") + WEBDB_PASSWORD_MASK + "\n"},
         {"secret"},
         nullptr},
        {"password alone", "webdb_download_password secret\n",
         {std::string("webdb_download_password ") + WEBDB_PASSWORD_MASK + "\n"}, {"secret"},
         "Download password specified without username\n"},
        {"user alone", "webdb_download_username u\n", {"webdb_download_username u\n"}, {"webdb_download_password"},
         "Download username specified without password\n"},
        {"database", "webdb_database my_db\n", {"webdb_database my_db\n"}, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::StderrCapture err;
        WebdbStartup startup("webdb_download_enabled 0\n" + c.conf);
        ASSERT_EQ(startup.result(), 0);
        char *dump = webdb_config_dump(startup.config(), startup.policy());
        ASSERT_NE(dump, nullptr);
        std::string text = dump;
        free(dump);
        // Marks the end of the last line found. Searching for the next line from there makes the
        // test fail on a wrong order as well as on a missing line.
        size_t at = 0;
        for (const std::string &line : c.present) {
            size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in\n" << text;
            // When a line is missing the position stays where it was. Moving it by npos would
            // spoil the search for the remaining lines and hide which one is really absent.
            if (found != std::string::npos)
                at = found + line.size();
        }
        for (const std::string &word : c.absent) {
            EXPECT_EQ(text.find(word), std::string::npos) << word << " in\n" << text;
        }
        if (c.log_text) {
            EXPECT_NE(err.text().find(c.log_text), std::string::npos) << err.text();
        }
    }
}

// Both cases end with the check off; what differs is the message. The first leaves
// webdb_applysettingscheck_enabled at its default, which is on, so the module overrides it and
// says so. The second turns it off itself and no warning may appear.
TEST(WebdbModuleSettings, DownloadsOffSwitchesTheCheckOffAndWarnsOnlyWhenItWasOn)
{
    const char *warning = "WEBDB: webdb_download_enabled was false and webdb_applysettingscheck_enabled was "
                          "true, disabling apply settings check!\n";
    struct Case {
        const char *conf;
        bool warned;
    };
    for (const Case &c : {Case{"webdb_download_enabled 0\n", true},
                          Case{"webdb_download_enabled 0\nwebdb_applysettingscheck_enabled 0\n", false}}) {
        SCOPED_TRACE(c.conf);
        qxtest::StderrCapture err;
        WebdbStartup startup(c.conf);
        ASSERT_EQ(startup.result(), 0);
        EXPECT_EQ(webdb_get_settings()->webdb_applysettingscheck_enabled, 0);
        // The comparison is made on booleans, so one line covers both directions: a missing
        // warning in the first case and an unwanted one in the second.
        EXPECT_EQ(err.text().find(warning) != std::string::npos, c.warned) << err.text();
        // The load's own check cannot ask a server that is never contacted: no failure.
        webdb_config_initialize_load_check(0, startup.config(), startup.policy(), nullptr);
        // Zero means that the failure action is not due. configinfo stays null because no answer
        // from a server was there to take it from.
        EXPECT_EQ(webdb_database_check(), 0);
        EXPECT_EQ(startup.policy()->configinfo, nullptr);
    }
}

// ---- Check answers ----

TEST(WebdbModuleCheck, CallbackReadsChangeAndCheckTime)
{
    // update_before is the value the callback finds, so a case can tell "set to this" from "left
    // alone". checktime starts at 5 in each case for the same reason.
    struct Case {
        std::vector<const char *> fields;
        int update_before;
        int update;
        unsigned long long checktime;
    };
    // An answer "x" is neither 0 nor 1 and leaves update at its earlier 1. "checktime" counts only
    // as the second field with a value behind it: {"0", "checktime"} ends in null right after the
    // name and keeps 5, and {"0", "other", "42"} keeps 5 as well. The empty row changes nothing.
    const std::vector<Case> cases = {
        {{"1"}, 0, 1, 5},
        {{"0"}, 1, 0, 5},
        {{"x"}, 1, 1, 5},
        {{"0", "checktime", "1700000000"}, 0, 0, 1700000000ULL},
        {{"1", "checktime", "42"}, 0, 1, 42},
        {{"0", "checktime"}, 0, 0, 5},
        {{"0", "other", "42"}, 0, 0, 5},
        {{}, 1, 1, 5},
    };
    for (const Case &c : cases) {
        // The callback takes mutable strings while the cases hold literals, so the const is cast
        // away. This holds as long as the callback just reads its fields; writing to a literal is
        // undefined.
        std::vector<char *> fields;
        for (const char *f : c.fields)
            fields.push_back(const_cast<char *>(f));
        // The null pointer ends the row, as in rows from the library. It is also the first field
        // of the empty case, and the value the callback meets after a lone "checktime".
        fields.push_back(nullptr);
        webdb_applysettingscheck_data data = {c.update_before, 5};
        EXPECT_EQ(webdb_applysettingscheck_callback(&data, fields.data()), 0);
        EXPECT_EQ(data.update, c.update);
        EXPECT_EQ(data.checktime, c.checktime);
    }
}

// ---- Loads against the fake server (in this process) ----

TEST(WebdbModuleLoads, FailedLoadsCountDownToTheFailureMarkAndAGoodLoadClearsIt)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start());
    // Each setting removes something that would blur the counting: no check thread that contacts
    // the server on its own, no fallback to a cached answer in place of a failure, and no answers
    // on disk from elsewhere.
    const std::string conf = "webdb_url " + server.url_prefix() +
                             "\nwebdb_database qx\nwebdb_applysettingscheck_enabled 0\n"
                             "webdb_download_canfail 0\nwebdb_diskcache_enabled 0\n";
    qxtest::StderrCapture err;
    WebdbStartup startup(conf);
    ASSERT_EQ(startup.result(), 0) << err.text();

    const std::string good = "{}";
    // An answer of plain text instead of rows is how the fake server plays a database error: the
    // server is reached, yet the download fails.
    const std::string down = R"({"apis": {"t": {"text": "DB down\r\n"}}})";
    struct Step {
        const std::string *script;
        int retries;
        int force_retries;
        int failed;
    };
    // With the default of 3 retries a good load sets the counter to 4. Four failed loads take it
    // through 3, 2, 1 and 0 while webdb_database_check stays 0; the fifth finds 0, leaves it there
    // and raises the mark. One good load brings back 4, 0, 0, whatever came before.
    const std::vector<Step> steps = {
        {&good, 4, 0, 0}, {&down, 3, 1, 0}, {&down, 2, 1, 0}, {&down, 1, 1, 0},
        {&down, 0, 1, 0}, {&down, 0, 1, 1}, {&good, 4, 0, 0},
    };
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("load " + std::to_string(++n));
        server.set_script(*s.script);
        int rc = run_load(startup.config(), startup.policy(), "t");
        // The step's script is compared by address, not by text, so each step must point at one of
        // the two strings above.
        EXPECT_EQ(rc != 0, s.script == &down);
        if (s.script == &down) {
            EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdConfigLoadFailed, 1);
        }
        EXPECT_EQ(webdb_get_retries(), s.retries);
        EXPECT_EQ(webdb_get_force_retries(), s.force_retries);
        EXPECT_EQ(webdb_database_check(), s.failed);
    }
    // A good load records the check's configuration information in its policy.
    ASSERT_NE(startup.policy()->configinfo, nullptr);
    // This is the byte that the check requests elsewhere in these tests carry in URL-encoded form,
    // as configinfo=%01.
    EXPECT_STREQ(startup.policy()->configinfo, "\x01");
    // Every load contacts the server again: the remembered failure is cleared by each load.
    EXPECT_EQ(server.requests("t").size(), steps.size());
    // The check thread is off, so these requests are the loads' own checks. Those must ask for an
    // immediate answer; a webdelay would make a load wait like the thread's long poll.
    for (const auto &r : server.requests("applysettingscheck"))
        EXPECT_EQ(r.body.find("webdelay"), std::string::npos) << r.body;
}

// Separates two kinds of failed load. A server that cannot deliver uses up the retries and leads
// to the failure action; a row refused by a loader fails the load but leaves the counters as after
// a good one. The settings allow no retries, so a single miscounted refusal would show at once in
// the steps.
TEST(WebdbModuleLoads, RefusedRowsFailTheLoadButNeverLeadToTheFailureAction)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start());
    const std::string conf = "webdb_url " + server.url_prefix() +
                             "\nwebdb_applysettingscheck_enabled 0\nwebdb_download_canfail 0\n"
                             "webdb_diskcache_enabled 0\nwebdb_failure_retries 0\n";
    qxtest::StderrCapture err;
    WebdbStartup startup(conf);
    ASSERT_EQ(startup.result(), 0) << err.text();

    const std::string bad = R"({"apis": {"t": {"rows": [["a"], ["bad"]]}}})";
    const std::string down = R"({"apis": {"t": {"text": "DB down\r\n"}}})";
    const std::string good = "{}";
    // Here the counter rests at 1 after a load that reached the server. The first "server down"
    // takes it to 0 and sets force_retries, the second raises the failure mark. A refused row
    // after that brings back 1, 0, 0, as reaching the server is what counts.
    struct Step {
        const char *what;
        const std::string *script;
        int retries;
        int force_retries;
        int failed;
    };
    // With no retries left after one failed load, the second failure in a row is the action.
    const Step steps[] = {
        {"refused row", &bad, 1, 0, 0},    {"refused row again", &bad, 1, 0, 0},
        {"refused row a third time", &bad, 1, 0, 0},
        {"server down", &down, 0, 1, 0},   {"server down again", &down, 0, 1, 1},
        {"server back, row refused", &bad, 1, 0, 0}, {"good", &good, 1, 0, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        server.set_script(*s.script);
        // Requests are counted from here because the fake server keeps those of all earlier steps.
        size_t asked = server.requests("u").size();
        // The steps of run_load are written out because two tables must be loaded between the
        // opening of the load and its final check.
        webdb_config_initialize(0, startup.config(), startup.policy(), nullptr);
        int rows = 0;
        EXPECT_EQ(load_table("t", &rows, "bad") != 0, s.script != &good);
        // A refused row says nothing about the server: the load's next table is still fetched.
        int more = 0;
        // The second table loads without error in each step, also when the first one has just met
        // a database error.
        EXPECT_EQ(load_table("u", &more), 0);
        // After a server error the rest of the same load no longer contacts the server, so the
        // count for u stays at its old value. After a refused or a good row it goes up by exactly
        // one.
        EXPECT_EQ(server.requests("u").size(), asked + (s.script == &down ? 0u : 1u));
        webdb_config_initialize_load_check(0, startup.config(), startup.policy(), nullptr);
        EXPECT_EQ(webdb_get_retries(), s.retries);
        EXPECT_EQ(webdb_get_force_retries(), s.force_retries);
        EXPECT_EQ(webdb_database_check(), s.failed);
    }
}

// Downloads may fail over by default, so a good load first fills the memory cache and the next one
// meets a database error. The rows then come from the cache: the load counts as good and no retry
// is used, but the error is logged and the statistics flag is set so that the fallback can be
// noticed.
TEST(WebdbModuleLoads, FallbackToTheCacheIsLoggedAndMarksTheLoadButIsNoFailure)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start());
    const std::string conf = "webdb_url " + server.url_prefix() +
                             "\nwebdb_applysettingscheck_enabled 0\nwebdb_diskcache_enabled 0\n";
    qxtest::StderrCapture err;
    WebdbStartup startup(conf);
    ASSERT_EQ(startup.result(), 0);
    server.set_script(R"({"apis": {"t": {"rows": [["a"], ["b"]]}}})");
    int rows = 0;
    webdb_config_initialize(0, startup.config(), startup.policy(), nullptr);
    ASSERT_EQ(load_table("t", &rows), 0);
    EXPECT_EQ(rows, 2);

    server.set_script(R"({"apis": {"t": {"text": "DB down"}}})");
    webdb_config_initialize(0, startup.config(), startup.policy(), nullptr);
    // The flag is cleared by hand so that the 1 expected below can come from nothing but the
    // following table load.
    g_stats_qxd.temp_load_vars.qxdConfigLoadFailed = 0;
    // load_table adds to the counter it is given. Without the reset the second load would show 4
    // rows instead of the 2 from the cache.
    rows = 0;
    ASSERT_EQ(load_table("t", &rows), 0);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(webdb_get_failed_count(), 0);
    EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdConfigLoadFailed, 1);
    // The expected text stops after the API name, since the message goes on with the rest of the
    // request's URL.
    std::string expected = "WEBDB: ignored error message: DB down (" + server.url_prefix() + "t";
    EXPECT_NE(err.text().find(expected), std::string::npos) << err.text();
    webdb_config_initialize_load_check(0, startup.config(), startup.policy(), nullptr);
    EXPECT_EQ(webdb_database_check(), 0);
    EXPECT_EQ(webdb_get_force_retries(), 0);
}

// Runs the check thread, which is on by default, inside the test process. No config manager takes
// entries from the queue here, so the queue's length shows directly how many reloads the thread
// has asked for.
TEST(WebdbModuleCheckThread, ChangeQueuesOneReloadAndShutdownEndsTheLongPoll)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start(R"({"applysettings_generation": 0})"));
    const std::string conf = "webdb_url " + server.url_prefix() +
                             "\nwebdb_database qx\nwebdb_diskcache_enabled 0\n"
                             "webdb_applysettingscheck_delay 10\n";
    qxtest::StderrCapture err;
    // The queue belongs to the whole process and may hold entries from an earlier test, so the
    // test compares with this starting value instead of 0.
    size_t queued = configmanager_queue_count();
    {
        WebdbStartup startup(conf);
        ASSERT_EQ(startup.result(), 0);
        // The thread's first check ran before the start returned.
        ASSERT_GE(server.requests("applysettingscheck").size(), 1u);
        EXPECT_EQ(server.requests("applysettingscheck")[0].body, "configinfo=&&");
        // A load's own check cuts the long poll short and stores the configuration information.
        ASSERT_TRUE(qxtest::wait_until(
            [&] {
                for (const auto &r : server.requests("applysettingscheck"))
                    if (r.body.find("webdelay=3000&webtotaltime=60000") != std::string::npos)
                        return true;
                return false;
            }));
        // Called only after the long poll has been seen, so that it really runs against an open
        // one. If the load's check had to wait its turn, it could be held up for the poll's full
        // delay.
        webdb_config_initialize_load_check(0, startup.config(), startup.policy(), nullptr);
        ASSERT_NE(startup.policy()->configinfo, nullptr);
        // The load's own check answers with the unchanged generation, so it must not be taken for
        // a change and queue a reload.
        EXPECT_EQ(configmanager_queue_count(), queued);

        // The higher generation makes the server report a change to the thread's poll. The reload
        // it queues is not carried out in this process, so one entry is all that may appear.
        server.set_script(R"({"applysettings_generation": 1})");
        ASSERT_TRUE(qxtest::wait_until([&] { return configmanager_queue_count() > queued; })) << err.text();
        EXPECT_EQ(configmanager_queue_count(), queued + 1);
        EXPECT_EQ(webdb_database_check(), 0);
    }
    // The terminate stopped the thread while a long poll was open.
    std::string text = err.text();
    EXPECT_NE(text.find("WEBDB: applysettingscheck detected database change\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WEBDB applysettingscheck stopped successfully.\n"), std::string::npos) << text;
    std::vector<std::string> seen = bodies(server.requests("applysettingscheck"));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "configinfo=&&");
    // The wait above saw a long poll before the load ran its own check, which fixes the second
    // place. The poll already carries the configuration information from the answer to the start
    // check, where the first request had none.
    EXPECT_EQ(seen[1], "configinfo=%01&&webdelay=3000&webtotaltime=60000");
}

// A refused row is a fault of the data and may be mended soon, so the thread tries the load again
// after its next regular check. The test shows that this happens once for one such load, and that
// it neither speeds up the checks nor passes for a database change.
TEST(WebdbModuleCheckThread, ALoadThatRefusedARowIsRetriedOnceAfterTheNextNormalCheck)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start(R"({"apis": {"t": {"rows": [["bad"]]}}})"));
    const std::string conf = "webdb_url " + server.url_prefix() +
                             "\nwebdb_database qx\nwebdb_diskcache_enabled 0\n"
                             "webdb_applysettingscheck_delay 10\nwebdb_applysettingscheck_web_delay 300\n";
    // The web delay is set to 300 in place of the default 3000, so that the long polls come back
    // quickly and several of them fit into the test.
    const std::string long_poll = "webdelay=300&webtotaltime=60000";
    auto checks = [&] { return bodies(server.requests("applysettingscheck")); };
    qxtest::StderrCapture err;
    {
        WebdbStartup startup(conf);
        ASSERT_EQ(startup.result(), 0);
        // The load starts only when the thread has reached its normal rhythm. Otherwise the start
        // check, which has no webdelay, could fall among the requests examined at the end.
        ASSERT_TRUE(qxtest::wait_until([&] {
            std::vector<std::string> seen = checks();
            return std::any_of(seen.begin(), seen.end(),
                               [&](const std::string &b) { return b.find(long_poll) != std::string::npos; });
        }));
        // Requests from this index on must all be long polls. That covers the refused load too:
        // had its load check sent a plain request, it would sit behind this index and fail the
        // loop below.
        const size_t before = checks().size();
        webdb_config_initialize(0, startup.config(), startup.policy(), nullptr);
        int rows = 0;
        EXPECT_NE(load_table("t", &rows, "bad"), 0);
        webdb_config_initialize_load_check(0, startup.config(), startup.policy(), nullptr);
        EXPECT_EQ(webdb_get_force_retries(), 0);
        EXPECT_EQ(webdb_database_check(), 0);

        EXPECT_EQ(webdb_get_reload_pending(), 1);
        // The queue folds a reload into one already waiting, so the retry is seen by its mark.
        ASSERT_TRUE(qxtest::wait_until([&] { return webdb_get_reload_pending() == 0; }));
        // The mark is cleared just before the reload is queued: wait for the queue too.
        EXPECT_TRUE(qxtest::wait_until([] { return configmanager_queue_count() > 0; }));
        // Two more normal checks without another load: still the one retry.
        const size_t retried = checks().size();
        // Two further checks give the thread two chances to retry again; the count of the log line
        // at the end shows that it took neither.
        ASSERT_TRUE(qxtest::wait_until([&] { return checks().size() >= retried + 2; }));
        // No check at the retry pace: every one after the load is the normal long poll.
        std::vector<std::string> seen = checks();
        for (size_t i = before; i < seen.size(); i++)
            EXPECT_NE(seen[i].find(long_poll), std::string::npos) << seen[i];
    }
    // Read after the inner scope has closed, when the terminate has ended the thread and no
    // further line can be added.
    std::string text = err.text();
    EXPECT_EQ(occurrences(text, "WEBDB: applysettingscheck retrying the load that refused a row\n"), 1u) << text;
    EXPECT_EQ(text.find("WEBDB: applysettingscheck detected database change\n"), std::string::npos) << text;
}

// ---- The real daemon ----

namespace {

// Runs the real qxd under a DaemonRoot. It keeps a reference to the root, so the root must be
// declared first and outlive it. start only launches the process; a test must also wait on started
// before it looks at logs, dumps or requests, as the first load may still be running.
struct ForegroundQxd {
    DaemonRoot &root;
    qxtest::Process proc;
    explicit ForegroundQxd(DaemonRoot &r) : root(r) {}
    bool start(const std::vector<std::string> &env = {})
    {
        qxtest::ProcessOptions options;
        options.program = qxtest::qxd_program();
        options.args = {"-n"};
        options.cwd = root.bin();
        options.env = qxtest::with_test_hostname(env);
        options.stdout_path = root.out_file();
        options.stderr_path = root.err_file();
        return proc.start(options);
    }
    ::testing::AssertionResult started() { return qxtest::wait_for_start(proc, root); }
};

// Listeners on free ports, so that daemons of parallel tests do not collide.
std::string listener_conf()
{
    // Each call picks a new port, so the result belongs in a configuration once and cannot be
    // called again to learn the port in use.
    return "request_protocol 127.0.0.1:remoteadmin:" + std::to_string(qxtest::free_tcp_port()) + "\n";
}

// The answer caches a load reads when downloads are off (the worker may run as nobody).
std::string make_cache_dir(const DaemonRoot &root)
{
    // Seeding the caches and reading them back both depend on this path. The result of mkdir is
    // not checked, as the directory may already exist; if it could not be made, writing the cache
    // file would not work either.
    const std::string dir = root.file("var/lib/qxd/config");
    mkdir(dir.c_str(), 0755);
    // Only root may give a directory away. When the tests run as an ordinary user the daemon keeps
    // that user's rights and can write here without it.
    if (geteuid() == 0) {
        // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The
        // test is marked as failed but goes on.
        if (chown(dir.c_str(), 65534, 65534) != 0)
            ADD_FAILURE() << "cannot hand " << dir << " to nobody";
    }
    return dir;
}

void seed_caches(const DaemonRoot &root)
{
    const std::string dir = make_cache_dir(root);
    qxtest::write_file(dir + "/requestallowip.cache", qxtest::webdb_answer({{std::string("127.0.0.1")}}));
}

// Loads finished so far (the first load's start goes to the terminal, not the log).
size_t loads_done(const DaemonRoot &root)
{
    // Each finished load adds one such line, so a count of 2 means that the first load and one
    // reload are done. Tests wait on this after SIGUSR2, as the signal itself tells nothing about
    // the end of the load.
    return qxtest::count_text(root.log("message"), "Configuration data loaded from file");
}

size_t count_of(const std::vector<std::string> &seen, const std::string &body)
{
    // Compares whole bodies. A load's plain check, "configinfo=%01&&", is also the beginning of
    // each long poll, so counting by substring would mix up the two.
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), body));
}

// Already contains a listener line, so callers must not add listener_conf again. The database name
// comes back in the tests as "database=qx" in the request path.
std::string server_conf(const FakeAdminServer &server, const std::string &extra)
{
    return "webdb_url " + server.url_prefix() + "\nwebdb_database qx\n" + listener_conf() + extra;
}

}  // namespace

// Follows the real daemon from its start through one change to its stop, by the bodies the server
// receives. Three forms are allowed: the start check without configuration information, the plain
// check of a load, and the thread's long poll. The number of long polls is left open, as it
// depends on timing; the other two are counted exactly.
TEST(WebdbModuleDaemon, ApplySettingsCheckSequenceAndReloadOnChange)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start(R"({"applysettings_generation": 0})"));
    DaemonRoot root(server_conf(server, ""));
    ForegroundQxd qxd(root);
    ASSERT_TRUE(qxd.start());
    ASSERT_TRUE(qxd.started()) << root.collect();
    const std::string start_check = "configinfo=&&";
    const std::string load_check = "configinfo=%01&&";
    const std::string long_poll = "configinfo=%01&&webdelay=3000&webtotaltime=60000";
    auto seen = [&] { return bodies(server.requests("applysettingscheck")); };
    // The thread's first long poll and the first load's own check run side by side: which one
    // reaches the server first depends on how long the load takes. The start check comes first,
    // as the start waits for it.
    ASSERT_TRUE(qxtest::wait_until([&] {
        std::vector<std::string> s = seen();
        return count_of(s, long_poll) >= 1 && count_of(s, load_check) >= 1;
    })) << root.collect();
    std::vector<std::string> first = seen();
    EXPECT_EQ(first[0], start_check);
    EXPECT_EQ(count_of(first, start_check), 1u);
    EXPECT_EQ(count_of(first, load_check), 1u);
    for (const std::string &body : first)
        EXPECT_TRUE(body == start_check || body == load_check || body == long_poll) << body;

    server.set_script(R"({"applysettings_generation": 1})");
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "WEBDB: applysettingscheck detected database change\n"))
        << root.collect();
    // The queued reload runs: a second load, and its own plain check.
    ASSERT_TRUE(qxtest::wait_until([&] { return loads_done(root) >= 2 && count_of(seen(), load_check) >= 2; }))
        << root.collect();
    // The daemon is stopped before the final counts, so that no late reload or request can arrive
    // after they were taken.
    EXPECT_EQ(qxtest::describe_status(qxd.proc.stop()), "exit 0") << root.collect();
    // One change, one reload.
    EXPECT_EQ(qxtest::count_text(root.log("message"), "WEBDB: applysettingscheck detected database change\n"), 1u);
    EXPECT_EQ(loads_done(root), 2u) << root.collect();
    std::vector<std::string> all = seen();
    EXPECT_EQ(count_of(all, start_check), 1u);
    EXPECT_EQ(count_of(all, load_check), 2u);
    for (const std::string &body : all)
        EXPECT_TRUE(body == start_check || body == load_check || body == long_poll) << body;
    for (const auto &r : server.requests("applysettingscheck"))
        EXPECT_EQ(r.path, "/download.php?api=applysettingscheck&database=qx&version=6.3.3");
}

TEST(WebdbModuleDaemon, CredentialsAreSentAndNeverDumped)
{
    // Half a pair of credentials is expected to send no Authorization header at all, rather than
    // one with an empty password.
    struct Case {
        const char *name;
        const char *conf;
        const char *authorization;  // expected header, or null for none
        const char *log_text;
    };
    // The expected warning ends at the colon after the address, because the fake server's port
    // differs from run to run.
    const std::vector<Case> cases = {
        {"both", "webdb_download_username u\nwebdb_download_password secret\n", "Basic dTpzZWNyZXQ=",
         "WEBDB: download credentials of qxd_configmanager are sent unencrypted over http://127.0.0.1:"},
        {"user only", "webdb_download_username u\n", nullptr, "Download username specified without password\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Server and root are made anew for each case, so requests and log lines from the case
        // before cannot satisfy this one's checks.
        FakeAdminServer server;
        ASSERT_TRUE(server.start());
        DaemonRoot root(server_conf(server, std::string("webdb_applysettingscheck_enabled 0\n") + c.conf));
        ForegroundQxd qxd(root);
        ASSERT_TRUE(qxd.start());
        ASSERT_TRUE(qxd.started()) << root.collect();
        std::vector<qxtest::FakeAdminRequest> requests = server.requests("applysettingscheck");
        // The loop below would pass without checking anything on an empty list, so at least one
        // request is required first.
        ASSERT_FALSE(requests.empty()) << root.collect();
        for (const auto &r : requests) {
            if (c.authorization) {
                EXPECT_EQ(r.authorization.value_or(""), c.authorization);
            } else {
                EXPECT_FALSE(r.authorization.has_value());
            }
        }
        std::string block = dump_block(qxtest::read_file(root.dump_file()), "webdb");
        // Finding the username shows that the webdb section was really cut out of the dump.
        // Without this, an empty block would pass the check for the password.
        EXPECT_NE(block.find("webdb_download_username u\n"), std::string::npos) << block;
        EXPECT_EQ(block.find("secret"), std::string::npos) << block;
        for (const char *log : {"message", "error", "debug"})
            EXPECT_EQ(qxtest::read_file(root.log(log)).find("secret"), std::string::npos) << log;
        EXPECT_TRUE(qxtest::file_contains(root.log("error"), c.log_text)) << root.collect();
        EXPECT_EQ(qxtest::describe_status(qxd.proc.stop()), "exit 0") << root.collect();
    }
}

// The same messages as in the in-process settings test, now with their effect on the process: qxd
// ends by itself with a non-zero status and does not report a successful start.
TEST(WebdbModuleDaemon, SettingProblemsFailTheFirstLoad)
{
    struct Case {
        const char *name;
        const char *conf;
        const char *log_text;
    };
    const std::vector<Case> cases = {
        {"$configdb unset", "webdb_database $configdb\n",
         "webdb_database $configdb set, but $configdb not set in environment\n"},
        {"$WEBDBHOST unset", "webdb_url https://$WEBDBHOST/x?api=\n",
         "webdb_url uses $WEBDBHOST, but $WEBDBHOST not set in environment\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRoot root(std::string("webdb_download_enabled 0\n") + c.conf);
        std::vector<std::string> env;
        // The child gets this process's environment without the two variables, as a developer's
        // shell may have them set. The lengths 9 and 10 include the equals sign, so a variable
        // whose name merely begins with configdb is passed on.
        for (char **e = environ; *e; e++) {
            if (strncmp(*e, "configdb=", 9) != 0 && strncmp(*e, "WEBDBHOST=", 10) != 0)
                env.push_back(*e);
        }
        qxtest::RunResult run = qxtest::run_qxd(root, {"-n"}, env, false);
        ASSERT_TRUE(run.ended) << root.collect();
        EXPECT_NE(run.exit_code(), 0) << root.collect();
        EXPECT_TRUE(qxtest::file_contains(root.log("error"), c.log_text)) << root.collect();
        EXPECT_FALSE(qxtest::file_contains(root.log("message"), "Configuration Manager started successfully."));
    }
}

// webdb_host and webdb_url are both set here, and the URL takes its host from the first through
// $WEBDBHOST. Downloads are off, so the host need not exist; the tables come from the seeded
// cache.
TEST(WebdbModuleDaemon, HostSettingFillsTheUrl)
{
    DaemonRoot root("webdb_download_enabled 0\nwebdb_host h.example\nwebdb_url https://$WEBDBHOST/x?api=\n" +
                    listener_conf());
    seed_caches(root);
    ForegroundQxd qxd(root);
    ASSERT_TRUE(qxd.start());
    ASSERT_TRUE(qxd.started()) << root.collect();
    std::string block = dump_block(qxtest::read_file(root.dump_file()), "webdb");
    EXPECT_NE(block.find("webdb_url https://h.example/x?api=\n"), std::string::npos) << block;
    EXPECT_NE(block.find("webdb_host h.example\n"), std::string::npos) << block;
    EXPECT_EQ(qxtest::describe_status(qxd.proc.stop()), "exit 0") << root.collect();
}

// The check is asked for explicitly, and downloads being off must win. SIGUSR2 adds a reload, so
// the test covers the first load as well as a later one.
TEST(WebdbModuleDaemon, DownloadsOffNeverContactTheServer)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start());
    DaemonRoot root(server_conf(server, "webdb_download_enabled 0\nwebdb_applysettingscheck_enabled 1\n"));
    seed_caches(root);
    ForegroundQxd qxd(root);
    ASSERT_TRUE(qxd.start());
    ASSERT_TRUE(qxd.started()) << root.collect();
    ASSERT_TRUE(qxd.proc.signal(SIGUSR2));
    ASSERT_TRUE(qxtest::wait_until(
        [&] { return loads_done(root) >= 2; }))
        << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("error"),
                                      "WEBDB: webdb_download_enabled was false and webdb_applysettingscheck_enabled "
                                      "was true, disabling apply settings check!\n"));
    EXPECT_FALSE(qxtest::file_contains(root.log("message"), "applysettings check thread started"));
    EXPECT_EQ(qxd.proc.stop(), 0) << root.collect();
    // Called without an API name this covers requests of every kind, and as the daemon has already
    // stopped none can follow.
    EXPECT_TRUE(server.requests().empty());
}

// Here the failure action comes from the check thread and not from a failed load. The daemon
// starts well, loses its server and must then end by itself in an orderly way, with exit status 0.
TEST(WebdbModuleDaemon, FailedChecksWithShutdownActionStopTheDaemon)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start());
    // The thread's next check after the failure action comes only a long delay later: the
    // shutdown the action starts ends the thread first, so exactly one check's attempts are logged.
    DaemonRoot root(server_conf(server, "webdb_download_canfail 0\nwebdb_failure shutdown\n"
                                        "webdb_failure_delay 1\nwebdb_applysettingscheck_delay 15000\n"));
    ForegroundQxd qxd(root);
    ASSERT_TRUE(qxd.start());
    ASSERT_TRUE(qxd.started()) << root.collect();
    // The start check and the load's own check; the thread's first check fails against no server.
    ASSERT_TRUE(qxtest::wait_until([&] { return server.requests("applysettingscheck").size() >= 2; }));
    server.stop();
    int status = -1;
    ASSERT_TRUE(qxd.proc.wait_exit(qxtest::kEventWait, &status)) << root.collect();
    EXPECT_EQ(qxtest::describe_status(status), "exit 0") << root.collect();
    // Four messages fit one first attempt and the 3 retries set by default; webdb_failure_delay 1
    // keeps the pause between them short.
    EXPECT_EQ(qxtest::count_text(root.log("error"), "WEBDB: applysettingscheck could not download: "), 4u)
        << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("message"), "WEBDB applysettingscheck stopped successfully.\n"));
}

// Checks that the configuration and cache shipped in the source tree's runtime directory are
// enough for a start, with no administration server at all.
TEST(WebdbModuleDaemon, SampleRuntimeRootStartsWithoutAServer)
{
    DaemonRoot root;
    const std::string source = QX_SOURCE_DIR "/runtime/";
    // The sample's listeners are on fixed ports; this root opens only its own.
    std::string sample = qxtest::read_file(source + "etc/qxd.conf");
    // The leading newline ties the match to the start of a line, so a commented-out
    // request_protocol is passed over.
    size_t line = sample.find("\nrequest_protocol ");
    ASSERT_NE(line, std::string::npos);
    // Removes the line together with its own newline but keeps the newline before it. In
    // "a\nrequest_protocol x\nb" the match is at 1 and the next newline at 20, so 19 characters
    // from index 2 go and "a\nb" is left.
    sample.erase(line + 1, sample.find('\n', line + 1) - line);
    root.write_conf(sample + listener_conf());
    // Called for the directory and its owner; the file it writes is replaced right after by the
    // sample's own cache, which is what the test is about.
    seed_caches(root);
    qxtest::write_file(root.file("var/lib/qxd/config/requestallowip.cache"),
                       qxtest::read_file(source + "var/lib/qxd/config/requestallowip.cache"));
    ForegroundQxd qxd(root);
    ASSERT_TRUE(qxd.start({"SNMPCONFPATH=" + source + "etc"}));
    ASSERT_TRUE(qxd.started()) << root.collect();
    std::string block = dump_block(qxtest::read_file(root.dump_file()), "webdb");
    EXPECT_NE(block.find("webdb_download_enabled 0\n"), std::string::npos) << block;
    EXPECT_EQ(qxtest::describe_status(qxd.proc.stop()), "exit 0") << root.collect();
    // The seed cache is the answer that allows 127.0.0.1.
    EXPECT_EQ(qxtest::read_file(source + "var/lib/qxd/config/requestallowip.cache"),
              qxtest::webdb_answer({{std::string("127.0.0.1")}}));
}

// Follows one table through three loads: downloaded with no earlier answer, downloaded again with
// the configuration information of the first, and read from the cache once the server is gone.
TEST(WebdbModuleDaemon, TablesDownloadCacheAndFallBackWhenTheServerIsGone)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start());
    DaemonRoot root(server_conf(server, "webdb_applysettingscheck_enabled 0\n"));
    const std::string cache = make_cache_dir(root) + "/requestallowip.cache";
    // A true first start: no answer of an earlier run to take the configuration information from.
    unlink(cache.c_str());
    ForegroundQxd qxd(root);
    ASSERT_TRUE(qxd.start());
    ASSERT_TRUE(qxd.started()) << root.collect();

    // First start: one POST of the table with the empty configuration information.
    std::vector<qxtest::FakeAdminRequest> table = server.requests("requestallowip");
    ASSERT_EQ(table.size(), 1u) << root.collect();
    EXPECT_EQ(table[0].method, "POST");
    EXPECT_EQ(table[0].path, "/download.php?api=requestallowip&database=qx&version=6.3.3");
    EXPECT_EQ(table[0].body, "configinfo=&&");
    EXPECT_EQ(table[0].accept_encoding.value_or(""), "gzip");
    // An empty table is a valid answer too, and is written to the cache like any other.
    EXPECT_EQ(qxtest::read_file(cache), qxtest::webdb_answer({}));
    EXPECT_TRUE(qxtest::file_contains(root.log("message"), "Request Servers: Loaded 0 of 0 Servers From The Database\n"));

    // A reload sends the configuration information of the previous answer.
    ASSERT_TRUE(qxd.proc.signal(SIGUSR2));
    ASSERT_TRUE(qxtest::wait_until([&] { return loads_done(root) >= 2; })) << root.collect();
    table = server.requests("requestallowip");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].body, "configinfo=%01&&");

    // Server gone: the load runs from the cache, logs the ignored error and stays good.
    const std::string before = qxtest::read_file(cache);
    server.stop();
    ASSERT_TRUE(qxd.proc.signal(SIGUSR2));
    ASSERT_TRUE(qxtest::wait_until([&] { return loads_done(root) >= 3; })) << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("error"), "WEBDB: ignored error message: ")) << root.collect();
    // The error names the server's address; which API failed first depends on the module order.
    EXPECT_TRUE(qxtest::file_contains(root.log("error"), "(" + server.url_prefix())) << root.collect();
    EXPECT_FALSE(qxtest::file_contains(root.log("error"), "Loading Request Servers failed")) << root.collect();
    EXPECT_EQ(qxtest::read_file(cache), before);
    EXPECT_EQ(qxtest::describe_status(qxd.proc.stop()), "exit 0") << root.collect();
}

// The daemon's side of the countdown tested in-process above. With the default of 3 retries, four
// failed reloads in a row are survived and the fifth starts the shutdown, which still ends with
// status 0.
TEST(WebdbModuleDaemon, FifthFailedLoadWithShutdownActionStopsTheDaemon)
{
    FakeAdminServer server;
    ASSERT_TRUE(server.start());
    DaemonRoot root(server_conf(server, "webdb_applysettingscheck_enabled 0\nwebdb_download_canfail 0\n"
                                        "webdb_failure shutdown\n"));
    ForegroundQxd qxd(root);
    ASSERT_TRUE(qxd.start());
    ASSERT_TRUE(qxd.started()) << root.collect();
    server.stop();
    auto failed_loads = [&] { return qxtest::count_text(root.log("error"), "Error loading configuration"); };
    for (size_t load = 1; load <= 4; load++) {
        SCOPED_TRACE("failed load " + std::to_string(load));
        ASSERT_TRUE(qxd.proc.signal(SIGUSR2));
        // The load has ended before the next signal.
        ASSERT_TRUE(qxtest::wait_until([&] { return failed_loads() >= load; })) << root.collect();
        EXPECT_TRUE(qxd.proc.running());
    }
    ASSERT_TRUE(qxd.proc.signal(SIGUSR2));
    int status = -1;
    ASSERT_TRUE(qxd.proc.wait_exit(qxtest::kEventWait, &status)) << root.collect();
    EXPECT_EQ(qxtest::describe_status(status), "exit 0") << root.collect();
    // The fifth load reports its error before the daemon ends, and no sixth one is started on the
    // way out.
    EXPECT_EQ(failed_loads(), 5u) << root.collect();
}

// ---- A refused row on the real daemon ----

namespace {

// The policy fixture's decisions as squid30 asks for them: an allowed URL and an address host
// that g1's policy denies with category 244.
struct RefusedRowDaemon {
    // Owns the daemon, its root and its administration server, so the tests below reach all three
    // through this member.
    qxtest::PolicyFixture f;
    const std::string allowed_line = "http://allowed.test/ 10.0.0.1/- - GET\n";
    const std::string denied_line = "http://192.0.2.7/ 10.0.0.1/- - GET\n";

    explicit RefusedRowDaemon(const std::string &conf) : f(options(conf)) {}
    // Static because it is called to initialise f, when the object itself is not yet complete.
    static qxtest::PolicyFixtureOptions options(const std::string &conf)
    {
        qxtest::PolicyFixtureOptions o;
        // One failed load uses up the retries: the next failure of the server is the action.
        o.extra_conf = "webdb_failure_retries 0\n" + conf;
        return o;
    }
    std::string allowed() const { return "http://allowed.test/\n"; }
    std::string denied() const { return f.deny("squid30", 244, 0, "10.0.0.1", "http://192.0.2.7/") + "\n"; }
    // The fixture's tables with a second group under g1's id, which the group loader refuses.
    void serve_duplicate_group()
    {
        // Works on a copy of the rows, so f.rows() still gives the good tables when a test wants
        // to mend the server's answer.
        std::map<std::string, std::vector<std::string>> rows = f.rows();
        rows["groups"].push_back("g2|1|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N");
        f.admin.set_script(qxtest::fake_admin_rows_script(rows));
    }
    // Counts from the daemon's start, so reload_fails takes a running total: 1 for the first
    // failed load, 2 for the second.
    size_t failed_loads() const { return qxtest::count_text(f.root.log("error"), "Error loading configuration"); }
    ::testing::AssertionResult reload_fails(size_t failed)
    {
        if (!f.proc.signal(SIGUSR2))
            return ::testing::AssertionFailure() << "no daemon";
        // The wait accepts a higher count as well. With the check on, the thread's own retries
        // fail too and may add to the count between two signals.
        if (!qxtest::wait_until([&] { return failed_loads() >= failed; }))
            return ::testing::AssertionFailure() << f.root.collect();
        return ::testing::AssertionSuccess();
    }
};

}  // namespace

// With no retries left, a second failure in a row would be the failure action if refused rows
// counted as failures of the server. Both loads fail here, and the daemon must go on answering by
// the policy of its last good load: the allowed URL stays allowed and the denied one denied.
TEST(WebdbRefusedRowDaemon, LoadsThatRefuseAGroupRowKeepThePolicyInForce)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    RefusedRowDaemon d("");
    ASSERT_TRUE(d.f.start());
    d.serve_duplicate_group();
    for (size_t load = 1; load <= 2; load++)
        ASSERT_TRUE(d.reload_fails(load));
    // Each failed load says why.
    EXPECT_EQ(qxtest::count_text(d.f.root.log("error"), "Could not add group '1:g2' to group id lookup structure\n"),
              2u);
    EXPECT_EQ(d.f.tcp_lines(d.f.p30, d.allowed_line, 1), d.allowed()) << d.f.root.collect();
    EXPECT_EQ(d.f.tcp_lines(d.f.p30, d.denied_line, 1), d.denied());

    // Once the row is mended the next reload is good.
    d.f.admin.set_script(qxtest::fake_admin_rows_script(d.f.rows()));
    ASSERT_TRUE(d.f.proc.signal(SIGUSR2));
    // The daemon's start gave the first of the two loads counted here. The wait relies on the
    // refused loads not logging this line, so that the second one is the mended reload.
    ASSERT_TRUE(qxtest::wait_until([&] { return loads_done(d.f.root) >= 2; })) << d.f.root.collect();
    EXPECT_EQ(d.f.tcp_lines(d.f.p30, d.allowed_line, 1), d.allowed());
    EXPECT_TRUE(d.f.stop());
}

// The same refusals while 100 clients keep asking, to catch an answer given in the short time when
// a load is dropped. Each client knows the right answer to each of its lines, so a wrong denial
// and a wrong permission would both be noticed.
TEST(WebdbRefusedRowDaemon, UnderLoadWithTheCheckOnNoAnswerTurnsIntoDenyAll)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    // The check retries the refused load after each of its normal checks, every few tenths of a
    // second here, besides the reloads the test asks for.
    RefusedRowDaemon d("webdb_applysettingscheck_enabled 1\nwebdb_applysettingscheck_web_delay 200\n");
    ASSERT_TRUE(d.f.start());
    const int kClients = 100;
    // The three atomics are shared by the clients and the test without a lock. first_wrong is a
    // string and needs first_lock while the clients run; it is read without it once they have been
    // joined.
    std::atomic<bool> stop{false};
    std::atomic<size_t> answered{0};
    std::atomic<size_t> wrong{0};
    std::mutex first_lock;
    std::string first_wrong;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
        // The client number is captured by value, since the loop changes i while the threads
        // start. All else is taken by reference, so the threads must be joined before these locals
        // go out of scope.
        clients.emplace_back([&, i] {
            int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", d.f.p30);
            for (int n = 0; !stop; n++) {
                // Neighbouring clients begin with different lines and each one alternates: client
                // 0 asks allowed, denied, allowed, and client 1 the reverse. Both kinds of
                // decision are thus under way at any stage of a reload.
                const bool deny = (i + n) % 2 == 1;
                std::string got = "<no connection>";
                if (fd >= 0)
                    got = qxtest::send_text(fd, deny ? d.denied_line : d.allowed_line)
                              ? qxtest::read_lines(fd, 1, qxtest::kEventWait * 1000)
                              : "<send failed>";
                // Failed attempts are counted as well, so the waits on this number also end when
                // clients cannot connect.
                answered++;
                if (got == (deny ? d.denied() : d.allowed()))
                    continue;
                // A client stops at its first wrong answer, so wrong counts clients and not
                // answers. Just the first text is kept for the failure message.
                wrong++;
                std::lock_guard<std::mutex> guard(first_lock);
                if (first_wrong.empty())
                    first_wrong = got.empty() ? "<no answer>" : got;
                break;
            }
            if (fd >= 0)
                close(fd);
        });
    }
    ASSERT_TRUE(qxtest::wait_until([&] { return answered >= static_cast<size_t>(kClients); }));
    d.serve_duplicate_group();
    // With no retries left, the second failed load in a row would be the failure action.
    for (size_t load = 1; load <= 2; load++)
        EXPECT_TRUE(d.reload_fails(load));
    // Every client is answered a few more times after the last failed load.
    const size_t mark = answered;
    // The mark plus 5 times 100 is a total over all clients, about five answers from each. A wrong
    // answer ends the wait early, because clients that have stopped might keep the total from
    // being reached.
    EXPECT_TRUE(qxtest::wait_until([&] { return answered >= mark + 5 * kClients || wrong > 0; }));
    stop = true;
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(wrong.load(), 0u) << first_wrong << "\n" << d.f.root.collect();
    EXPECT_TRUE(d.f.stop());
}
