// Base of the daemon tests whose qxd loads its tables from the fake administration server: the
// server, the process, the configuration that points at the server, the start that waits for
// the first load, and the stop at the end of each test.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace qxtest {

class AdminDaemonTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (proc_.running())
            proc_.stop();
    }
    // Loads from the fake server, without the apply-settings check, plus `extra`.
    std::string conf(const std::string &extra = "") const
    {
        return "webdb_url " + server_.url_prefix() + "\nwebdb_applysettingscheck_enabled 0\n" + extra;
    }
    // Starts qxd with `options` and `args`; true once its configuration manager has started.
    bool start(DaemonRoot &root, ProcessOptions options, const std::vector<std::string> &args = {})
    {
        options.args.insert(options.args.end(), args.begin(), args.end());
        if (!proc_.start(options))
            return false;
        ::testing::AssertionResult started = wait_for_start(proc_, root);
        EXPECT_TRUE(started);
        return started;
    }

    FakeAdminServer server_;
    Process proc_;
};

}  // namespace qxtest
