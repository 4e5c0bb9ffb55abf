// A policy object loaded in this process as the daemon's worker loads one: chosen rows of the
// daemon's module table registered with the module registry in the table's order, a runtime
// root with the seeds every daemon root gets (cached answers, protocol definitions) and its bin/
// as the working directory, and the simulated time service. The loaded object is the
// configuration manager's active policy, so request-path code decides on it. One at a time.
// Header-only: only tests that link the daemon's library include it.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configmanager.h"
#include "modules.h"
#include "qxd_daemon.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"

namespace qxtest {

// Sunday 2024-01-07 00:00:00 UTC.
inline constexpr time_t kRegistryPolicyStart = 1704585600;

class RegistryPolicy {
public:
    // modules: names of rows of the module table; ready() is false when one is not there.
    explicit RegistryPolicy(const std::vector<std::string> &modules, time_t start = kRegistryPolicyStart)
        : saved_silent_mode_(qxlog_silent_mode), saved_syslog_enabled_(qxlog_syslog_enabled)
    {
        if (getcwd(saved_cwd_, sizeof saved_cwd_) == nullptr || chdir(root_.bin().c_str()) != 0)
            return;
        moved_ = true;
        if (qxtime_sim_initialize(start) != 0)
            return;
        time_started_ = true;
        if (qxpolicy_module_init() != 0)
            return;
        registry_ = true;
        size_t count = 0;
        const qxd_module_row *rows = modules_table(&count);
        size_t registered = 0;
        for (size_t i = 0; i < count; i++) {
            if (std::find(modules.begin(), modules.end(), rows[i].name) == modules.end())
                continue;
            if (qxpolicy_module_append(rows[i].name, rows[i].config_initialize, rows[i].config_dump,
                                       rows[i].config_terminate) != 0)
                return;
            registered++;
        }
        ready_ = registered == modules.size();
    }
    ~RegistryPolicy()
    {
        if (policy_) {
            configmanager_set(nullptr);
            qxpolicy_free(policy_, 1);
        } else if (loaded_) {
            // A failed load freed its object; what the modules keep for the process goes here.
            qxpolicy_module_config_terminate(1, nullptr);
        }
        if (registry_)
            qxpolicy_module_terminate();
        if (time_started_)
            qxtime_terminate();
        if (moved_ && chdir(saved_cwd_) != 0)
            ADD_FAILURE() << "cannot return to " << saved_cwd_;
        // The "qxlog" module's load decides where bare messages go for the whole process.
        qxlog_silent_mode = saved_silent_mode_;
        qxlog_syslog_enabled = saved_syslog_enabled_;
    }
    RegistryPolicy(const RegistryPolicy &) = delete;
    RegistryPolicy &operator=(const RegistryPolicy &) = delete;

    bool ready() const { return ready_; }
    // Writes conf exactly as etc/qxd.conf and runs the first load of the process (once); the
    // loaded object becomes the active policy. Null when the load failed.
    QuorvexPolicy *load(const std::string &conf)
    {
        if (!ready_ || loaded_)
            return nullptr;
        loaded_ = true;
        root_.write_conf_exact(conf);
        policy_ = qxpolicy_load("../etc/qxd.conf", nullptr, 1);
        if (policy_)
            configmanager_set(policy_);
        return policy_;
    }
    QuorvexPolicy *policy() const { return policy_; }
    const DaemonRoot &root() const { return root_; }

private:
    DaemonRoot root_;
    char saved_cwd_[PATH_MAX] = {};
    bool moved_ = false;
    bool time_started_ = false;
    bool registry_ = false;
    bool ready_ = false;
    bool loaded_ = false;
    QuorvexPolicy *policy_ = nullptr;
    const int saved_silent_mode_;
    const int saved_syslog_enabled_;
};

}  // namespace qxtest
