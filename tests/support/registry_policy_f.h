// Fixture F's decisions in this process, for packet-path code that asks the policy engine: the fake
// administration server with F's rows (group g1 whose policy p1 denies address hosts, category
// 244, and its deny page) plus rows of the test's, the modules a decision needs loaded as the
// daemon's first load does, and the logger the engine logs each decision to. Every deny page
// pass but the first is off. One at a time; header-only, for programs that link the daemon's
// library.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fake_admin.h"
#include "logger_recording.h"
#include "policy.h"
#include "qxtest.h"
#include "registry_policy.h"

namespace qxtest {

class RegistryPolicyF {
public:
    // extra_rows: rows added per API ("protocols_enabled" with "http|tcp", say).
    explicit RegistryPolicyF(std::map<std::string, std::vector<std::string>> extra_rows = {})
        : rows_{{"groups", {"g1|1|\\N|1|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
                {"grouppolicy", {"10|p1|\\N|\\N|\\N|244|2|1|\\N|0"}},
                {"timesegment", {"00:00:00|0|1|10|100"}},
                {"denypages", {"1|dp1|denypage|http://deny.test/block|1|0|1"}},
                {"dprules", {"1|r1|1|1|default|\\N"}}}
    {
        for (auto &[api, rows] : extra_rows)
            rows_[api].insert(rows_[api].end(), rows.begin(), rows.end());
    }
    ~RegistryPolicyF()
    {
        if (logger_)
            logger_test_stop();
    }
    RegistryPolicyF(const RegistryPolicyF &) = delete;
    RegistryPolicyF &operator=(const RegistryPolicyF &) = delete;

    // Starts the server, loads the policy and starts the logger: "" or what failed.
    std::string start()
    {
        if (!server_.start(fake_admin_rows_script(rows_)))
            return "fake administration server";
        if (!loaded_.ready())
            return "module rows";
        if (loaded_.load("program_name qxd\nwebdb_url " + server_.url_prefix() +
                         "\nwebdb_applysettingscheck_enabled 0\ndeny_page_http http://deny.test/block\n"
                         "deny_page_https https://deny.test/\n") == nullptr)
            return "policy load\n" + loaded_.root().collect();
        {
            StderrCapture quiet;
            if (logger_test_start({"logger_identifier qx1"}) != 0)
                return "logger";
        }
        logger_ = true;
        policy_config.policy_process_deny_loop_max = 0;
        return "";
    }
    QuorvexPolicy *policy() const { return loaded_.policy(); }
    const DaemonRoot &root() const { return loaded_.root(); }

private:
    std::map<std::string, std::vector<std::string>> rows_;
    FakeAdminServer server_;
    RegistryPolicy loaded_{
        {"qxlog", "webdb", "patterns", "filterbypasslist", "denypage", "group", "grouppolicy", "timesegment"}};
    bool logger_ = false;
};

}  // namespace qxtest
