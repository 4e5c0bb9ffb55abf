// Client-table loads against the fake administration server on a policy the module registry
// loaded: a small table module of this test goes through the shared load (full, then updates of
// the active generation), so the load times, the "lastloadtime" each request carries, the counts
// and texts, failures and the update walk are seen as the administration server sees them.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "category.h"
#include "configmanager.h"
#include "fake_admin.h"
#include "group.h"
#include "groupclient_client.h"
#include "groupclient_load.h"
#include "groupclient_module.h"
#include "process.h"
#include "qxtest.h"
#include "qxtime.h"
#include "registry_policy.h"
#include "stats_qxd.h"
#include "webdb.h"

namespace {

const char kApi[] = "groupclient_test";

// The table of the test module: clients by key.
typedef std::map<std::string, groupclient *> TestTable;

void test_table_free(void *data)
{
    TestTable *table = static_cast<TestTable *>(data);
    for (auto &[key, client] : *table)
        groupclient_module_groupclient_free(client);
    delete table;
}

// Rows "key|groupid[|loadtime]"; key "abort" aborts the download.
int test_row(void *arg, int count, char **fields, const int *)
{
    groupclient_load_callback_data *data = static_cast<groupclient_load_callback_data *>(arg);
    data->total_count++;
    if (count >= 3 && fields[2] != nullptr)
        groupclient_load_note_row_time(data, atol(fields[2]));
    if (count < 2 || fields[0] == nullptr || fields[1] == nullptr)
        return 0;
    if (strcmp(fields[0], "abort") == 0)
        return 1;
    POLICY_GP *group = group_lookup_groupid(atoi(fields[1]), data->policy);
    if (group == nullptr)
        return 0;
    const time_t ttl = count >= 4 && fields[3] != nullptr ? atol(fields[3]) : 0;
    groupclient *client =
        groupclient_module_groupclient_init(group, nullptr, nullptr, fields[0], nullptr, nullptr, ttl, nullptr, 0, 0);
    if (client == nullptr)
        return 1;
    void **slot = groupclient_module_default_server_data(data->module);
    if (*slot == nullptr)
        *slot = new TestTable();
    TestTable &table = *static_cast<TestTable *>(*slot);
    auto it = table.find(fields[0]);
    const bool replaced = it != table.end();
    if (replaced) {
        groupclient_module_groupclient_free(it->second);
        it->second = client;
    } else {
        table.emplace(fields[0], client);
    }
    groupclient_load_count_stored(data, client, replaced);
    return 0;
}

const groupclient_table_load_spec kSpec = {"test", kApi, test_row};

int test_update(groupclient_module *module, QuorvexPolicy *policy, void *)
{
    groupclient_load_callback_data data{};
    return groupclient_module_table_load(&kSpec, module, policy, 1, &data);
}

// Finds the client named by the request's user name, re-links it to the generation and applies it.
int test_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy)
{
    TestTable *table =
        static_cast<TestTable *>(*groupclient_module_find_server_data_byip(module, &request->request_context_ipaddr));
    auto it = table != nullptr ? table->find(request->request_username) : TestTable::iterator();
    if (table == nullptr || it == table->end())
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    groupclient *client = it->second;
    if (groupclient_module_groupclient_relink(client, policy) != 0 || !groupclient_module_groupclient_check_ttl(client))
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    POLICY_TP *grouppolicy = client->group.load()->active_grouppolicy.load();
    return GROUPCLIENT_RETURN_SET(request, client, grouppolicy, GROUPCLIENT_ALLOW);
}

int failing_update(groupclient_module *, QuorvexPolicy *, void *)
{
    return -1;
}

// The clients of a module's default table: key -> group name.
std::map<std::string, std::string> clients(groupclient_module *module)
{
    std::map<std::string, std::string> out;
    TestTable *table = static_cast<TestTable *>(*groupclient_module_default_server_data(module));
    for (const auto &[key, client] : table ? *table : TestTable())
        out[key] = client->group.load() ? client->group.load()->groupname : "(none)";
    return out;
}

std::string script(const std::vector<std::string> &rows)
{
    return qxtest::fake_admin_rows_script({{"groups", {"Default|1|\\N|1|\\N|\\N|8", "Staff|2|\\N|0|\\N|\\N|8"}},
                                           {"grouppolicy",
                                            {"11|DefaultPolicy|\\N|\\N|\\N||2|1|\\N|0",
                                             "12|StaffPolicy|\\N|\\N|\\N||1|2|\\N|0"}},
                                           {"timesegment", {"00:00:00|0|1|11|100", "00:00:00|0|2|12|101"}},
                                           {kApi, rows}});
}

// Queries of the test API's requests, in order.
std::vector<std::string> queries(const qxtest::FakeAdminServer &server)
{
    std::vector<std::string> out;
    for (const qxtest::FakeAdminRequest &r : server.requests(kApi))
        out.push_back(r.query);
    return out;
}

bool has_lastloadtime(const std::string &query, const std::string &value)
{
    return query.find("lastloadtime=" + value) != std::string::npos;
}

class GroupclientLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOSTNAME", "qxtest", 1);
        ASSERT_TRUE(server_.start(script({"a|2|1700000000", "b|2", "c|9"})));
        loaded_ = std::make_unique<qxtest::RegistryPolicy>(std::vector<std::string>{
            "webdb", "group", "grouppolicy", "timesegment", "groupclient", "groupclient_update"});
        ASSERT_TRUE(loaded_->ready());
        policy_ = loaded_->load(conf_extra() + "program_name qxd\nwebdb_url " + server_.url_prefix() +
                                "\nwebdb_applysettingscheck_enabled 0\nwebdb_failure_retries 0\n");
        ASSERT_NE(policy_, nullptr) << loaded_->root().collect();
        module_ =
            groupclient_module_init("test", nullptr, test_update, nullptr, nullptr, test_table_free, test_lookup);
        ASSERT_NE(module_, nullptr);
        // An update running on the dynamic-clients thread walks the chain under this lock.
        ASSERT_EQ(configmanager_long_read_begin(), 0);
        int inserted = groupclient_module_list_insert(chain(), module_);
        configmanager_long_read_end();
        ASSERT_EQ(inserted, 0);
    }
    virtual std::string conf_extra() const { return ""; }
    groupclient_module_list *chain() { return static_cast<groupclient_module_list *>(policy_->groupclient_modules); }
    int load(int incremental, std::string *log = nullptr)
    {
        qxtest::StderrCapture err;
        groupclient_load_callback_data data{};
        int rc = groupclient_module_table_load(&kSpec, module_, policy_, incremental, &data);
        if (log != nullptr)
            *log = err.text();
        return rc;
    }
    time_t loadtime() { return groupclient_module_loadtime_get(module_, policy_); }

    qxtest::FakeAdminServer server_;
    std::unique_ptr<qxtest::RegistryPolicy> loaded_;
    QuorvexPolicy *policy_ = nullptr;
    groupclient_module *module_ = nullptr;
};

// The full load, then updates of the active generation: each asks for the changes since the
// previous load time, which advances only with rows (to their load time, else the start time).
TEST_F(GroupclientLoad, LoadTimesFollowTheRowsAndTravelInEveryUpdate)
{
    ASSERT_TRUE(policy_->active);
    std::string log;
    const StatsLoadVars before = g_stats_qxd.temp_load_vars;
    ASSERT_EQ(load(0, &log), 0);
    EXPECT_NE(log.find("Loading test clients\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded 2 of 3 test clients, replaced 0 in "), std::string::npos) << log;
    EXPECT_EQ(loadtime(), 1700000000);
    EXPECT_EQ(clients(module_), (std::map<std::string, std::string>{{"a", "Staff"}, {"b", "Staff"}}));
    EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdClientCountValid - before.qxdClientCountValid, 2);
    EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdClientCountInValid - before.qxdClientCountInValid, 1);
    EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdClientCountActive - before.qxdClientCountActive, 2);

    struct Step {
        const char *label;
        std::vector<std::string> rows;
        std::string asked;   // lastloadtime in the request
        time_t after;        // load time afterwards
        std::string summary;
    } steps[] = {
        {"no rows", {}, "1700000000", 1700000000, "Loaded 0 of 0 test clients, replaced 0 in "},
        {"still no rows", {}, "1700000000", 1700000000, "Loaded 0 of 0 test clients, replaced 0 in "},
        {"a new client", {"d|2|1700000100"}, "1700000000", 1700000100, "Loaded 1 of 1 test clients, replaced 0 in "},
        {"a replaced client", {"a|1|1700000200"}, "1700000100", 1700000200,
         "Loaded 1 of 1 test clients, replaced 1 in "},
        {"rows without a load time", {"e|2"}, "1700000200", qxtest::kRegistryPolicyStart,
         "Loaded 1 of 1 test clients, replaced 0 in "},
    };
    for (const Step &s : steps) {
        server_.set_script(script(s.rows));
        const size_t asked_before = queries(server_).size();
        ASSERT_EQ(load(1, &log), 0) << s.label << log;
        std::vector<std::string> q = queries(server_);
        ASSERT_EQ(q.size(), asked_before + 1) << s.label;
        EXPECT_TRUE(has_lastloadtime(q.back(), s.asked)) << s.label << ": " << q.back();
        EXPECT_EQ(loadtime(), s.after) << s.label;
        EXPECT_NE(log.find(s.summary), std::string::npos) << s.label << log;
    }
    EXPECT_FALSE(has_lastloadtime(queries(server_).front(), "")) << "the full load asks for everything";
    EXPECT_EQ(clients(module_), (std::map<std::string, std::string>{
                                    {"a", "Default"}, {"b", "Staff"}, {"d", "Staff"}, {"e", "Staff"}}));
}

TEST_F(GroupclientLoad, AFailedLoadKeepsItsRowsButNotItsTime)
{
    ASSERT_EQ(load(0), 0);
    ASSERT_EQ(loadtime(), 1700000000);
    std::string log;
    // Rows before the abort stay applied; the load time does not move.
    server_.set_script(script({"f|2|1700000500", "abort|2"}));
    EXPECT_EQ(load(1, &log), -1);
    EXPECT_NE(log.find("Loading test clients failed: "), std::string::npos) << log;
    EXPECT_EQ(loadtime(), 1700000000);
    EXPECT_EQ(clients(module_).count("f"), 1u);

    // The next update asks again from the same time (a failed download marks the server failed
    // until the next configuration load starts, which is when that mark is cleared).
    webdb_config_initialize(0, nullptr, nullptr, nullptr);
    server_.set_script(script({}));
    ASSERT_EQ(load(1), 0);
    EXPECT_TRUE(has_lastloadtime(queries(server_).back(), "1700000000")) << queries(server_).back();
}

// The update walk: a failing module is logged and the next one is still updated; the update of
// the active generation and the final update of a load (none without a period) go through it.
TEST_F(GroupclientLoad, UpdateWalkGoesOnAfterAFailure)
{
    ASSERT_EQ(load(0), 0);
    groupclient_module *failing =
        groupclient_module_init("failing", nullptr, failing_update, nullptr, nullptr, nullptr, nullptr);
    groupclient_module *second =
        groupclient_module_init("second", nullptr, test_update, nullptr, nullptr, test_table_free, nullptr);
    // The chain is failing, test, second: the failure does not stop the walk.
    chain()->list.insert(chain()->list.begin(), failing);
    chain()->nametree.emplace(failing->name, failing);
    ASSERT_EQ(groupclient_module_list_insert(chain(), second), 0);
    server_.set_script(script({"h|2"}));
    std::string log;
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(groupclient_module_update_policy(policy_), 0);
        log = err.text();
    }
    EXPECT_NE(log.find("Config Update failed for module failing\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Config Update failed for module test\n"), std::string::npos) << log;
    EXPECT_EQ(queries(server_).size(), 3u) << "both table modules were asked";
    EXPECT_EQ(clients(module_).count("h"), 1u);
    EXPECT_EQ(clients(second).count("h"), 1u);

    server_.set_script(script({"g|2|1700000900"}));
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(groupclient_module_update(), 0);
    }
    EXPECT_EQ(clients(module_).count("g"), 1u);
    EXPECT_EQ(clients(second).count("g"), 1u);
    EXPECT_EQ(groupclient_module_loadtime_get(second, policy_), 1700000900);

    // Without a period the final update of a load asks nothing.
    const size_t asked = queries(server_).size();
    EXPECT_EQ(groupclient_module_config_initialize_final_update(0, nullptr, policy_, nullptr), 0);
    EXPECT_EQ(queries(server_).size(), asked);
    EXPECT_EQ(groupclient_module_update_disabled(), 0);
}

class GroupclientLoadPeriodic : public GroupclientLoad {
protected:
    std::string conf_extra() const override { return "groupclient_dynamic_clients 1\n"; }
};

// With a period the dynamic-clients thread brings the active generation up to date on its own:
// its first update fetches everything this module has not loaded, the next ones ask for changes
// since the load time of the rows.
TEST_F(GroupclientLoadPeriodic, TheThreadUpdatesTheActiveGeneration)
{
    EXPECT_EQ(groupclient_module_update_disabled(), 1);
    ASSERT_TRUE(qxtest::wait_until([&] {
        std::vector<std::string> q = queries(server_);
        return q.size() >= 2 && has_lastloadtime(q[1], "1700000000");
    })) << ::testing::PrintToString(queries(server_));
    EXPECT_TRUE(has_lastloadtime(queries(server_)[0], "0")) << queries(server_)[0];
    ASSERT_EQ(configmanager_long_read_begin(), 0);
    std::map<std::string, std::string> loaded = clients(module_);
    configmanager_long_read_end();
    EXPECT_EQ(loaded, (std::map<std::string, std::string>{{"a", "Staff"}, {"b", "Staff"}}));
}

// Request threads identify clients through the chain under the read lock while updates of the
// active generation replace those clients under the write lock and lookups re-link them.
TEST_F(GroupclientLoad, ThreadsLookUpWhileUpdatesApplyRows)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 16; i++)
        keys.push_back("u" + std::to_string(i));
    auto rows = [&](int round) {
        std::vector<std::string> out;
        for (size_t i = 0; i < keys.size(); i++)
            out.push_back(keys[i] + "|" + std::to_string((i + round) % 2 + 1) + "|" + std::to_string(1700000000 + round));
        return out;
    };
    server_.set_script(script(rows(0)));
    ASSERT_EQ(load(0), 0);

    std::atomic<bool> done{false};
    std::atomic<int> unanswered{0};
    std::atomic<long> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; t++) {
        readers.emplace_back([&, t] {
            for (size_t n = t; !done.load() || n < 200 + static_cast<size_t>(t); n++) {
                QuorvexPolicy *active = configmanager_policy_readlock();
                if (active == nullptr) {
                    unanswered++;
                    break;
                }
                policy_request req{};
                req.policy_cats = category_new();
                req.log_username = "-";
                req.request_username = const_cast<char *>(keys[n % keys.size()].c_str());
                int answer = groupclient_module_lookup(&req, static_cast<groupclient_module_list *>(active->groupclient_modules),
                                                       active);
                if (answer != GROUPCLIENT_ALLOW || req.group == nullptr || req.grouppolicy == nullptr ||
                    strcmp(req.log_username, keys[n % keys.size()].c_str()) != 0)
                    unanswered++;
                else
                    answered++;
                configmanager_policy_readunlock(active);
                category_free(req.policy_cats);
            }
        });
    }
    int failed_updates = 0;
    for (int round = 1; round <= 10; round++) {
        server_.set_script(script(rows(round)));
        qxtest::StderrCapture quiet;
        if (groupclient_module_update() != 0)
            failed_updates++;
    }
    done.store(true);
    for (std::thread &r : readers)
        r.join();
    EXPECT_EQ(failed_updates, 0);
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_GE(answered.load(), 8 * 200);
    EXPECT_EQ(loadtime(), 1700000010);
    EXPECT_EQ(clients(module_).at("u0"), "Default");
}

}  // namespace
