// Self-test starts (-t) of the daemon with group-client settings that must fail the start-up
// load.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_admin.h"
#include "qxd_daemon.h"

namespace gctest {

// Starts qxd once in a fresh root whose configuration names the fake administration server and
// then holds `conf`; the start must fail. `check` reads the root's logs afterwards.
inline void expect_failed_start(const std::string &conf, const std::function<void(const qxtest::DaemonRoot &)> &check)
{
    qxtest::FakeAdminServer admin;
    ASSERT_TRUE(admin.start());
    qxtest::DaemonRoot root;
    root.write_conf_exact("webdb_url " + admin.url_prefix() + "\nwebdb_applysettingscheck_enabled 0\n" + conf);
    qxtest::RunResult r = qxtest::self_test_qxd(root);
    ASSERT_TRUE(r.ended);
    EXPECT_NE(r.exit_code(), 0) << root.collect();
    check(root);
}

}  // namespace gctest
