#include "gateway_daemon.h"

#include <signal.h>

#include <regex>

#include "snmptest.h"

namespace qxtest {

::testing::AssertionResult GatewayDaemon::start(const GatewayDaemonOptions &options)
{
    std::map<std::string, std::vector<std::string>> rows = {
        {"groups", {"g1|1|\\N|1|" + options.group_lock + "|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
        {"grouppolicy", {"10|p1|\\N|\\N|\\N|5,7|2|1|\\N|0"}},
        {"timesegment", {"00:00:00|0|1|10|100"}},
        {"denypages", {"1|dp1|denypage|\\N|1|0|1"}},
        {"dprules", {"1|r1|1|1|default|\\N"}},
    };
    for (const auto &[api, extra] : options.extra_rows)
        rows[api].insert(rows[api].end(), extra.begin(), extra.end());
    admin_script = fake_admin_rows_script(rows);
    if (!admin.start(admin_script))
        return ::testing::AssertionFailure() << "the fake administration server did not start";
    // The deny page as a plain redirect, so replies are short and exact.
    const std::string protocols = root.file("etc/protocols/protocols.xml");
    std::string xml = read_file(protocols);
    std::regex page("(<DenyPacket name=\"denypage\"[^>]*>)[^<]*(</DenyPacket>)");
    xml = std::regex_replace(xml, page, "$1HTTP/1.1 302 Found\\r\\nLocation: $$URL\\r\\nContent-Length: 0\\r\\n\\r\\n$2");
    if (xml.find("302 Found\\r\\nLocation: $URL\\r\\nContent-Length: 0\\r\\n\\r\\n</DenyPacket>") == std::string::npos)
        return ::testing::AssertionFailure() << "no denypage packet in " << protocols;
    write_file(protocols, xml);
    for (const auto &[path, content] : options.files)
        write_file(root.file(path), content);

    std::string tokens;
    for (const GatewayListener &l : options.listeners) {
        int port = l.udp ? free_udp_port() : free_tcp_port();
        ports_[l.name] = port;
        tokens += " " + (l.address.empty() ? std::string() : l.address + ":") + l.name + ":" + std::to_string(port);
    }
    root.write_conf_exact(options.extra_conf + "webdb_url " + admin.url_prefix() +
                          "\nwebdb_applysettingscheck_enabled 0\nremoteadmin_allow 127.0.0.1\n"
                          "request_protocol" + tokens + " remoteadmin:" + std::to_string(free_tcp_port()) +
                          "\nrequest_max_idle_time 3600\nrequest_categorization_threads 4\n"
                          "policy_process_deny_loop_max 0\nlogger_disabled 1\ndeny_page_host 127.0.0.1\n"
                          "deny_page_http http://deny.test/block\ndeny_page_https https://127.0.0.1:8443\n");
    ProcessOptions run = qxd_foreground(root);
    if (options.snmp) {
        snmp_port = free_udp_port();
        run = qxd_foreground_snmp(root, root.snmp_dir(), snmp_port);
    }
    if (options.debug)
        run.args.push_back("-d");
    run.env.push_back("HOSTNAME=qxtest");
    run.env.insert(run.env.end(), options.env.begin(), options.env.end());
    if (!proc.start(run))
        return ::testing::AssertionFailure() << "qxd did not start";
    ::testing::AssertionResult started = wait_for_start(proc, root);
    if (!started)
        return started;
    for (const GatewayListener &l : options.listeners) {
        if (!wait_for_text(root.log("message"), "QXP accepting " + l.name + " connections on port " +
                                                    std::to_string(ports_[l.name]) + (l.udp ? " type UDP" : " type TCP")))
            return ::testing::AssertionFailure() << root.collect();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult GatewayDaemon::stop()
{
    if (!proc.signal(SIGTERM))
        return ::testing::AssertionFailure() << "no process to stop";
    int status = -1;
    if (!proc.wait_exit(kEventWait, &status) || describe_status(status) != "exit 0")
        return ::testing::AssertionFailure() << describe_status(status) << "\n" << root.collect();
    return ::testing::AssertionSuccess();
}

int GatewayDaemon::port(const std::string &name) const
{
    auto it = ports_.find(name);
    return it == ports_.end() ? -1 : it->second;
}

std::string GatewayDaemon::snmp_value(const std::string &below) const
{
    const std::string oid = ".1.3.6.1.4.1.47113." + below;
    return qxtest::snmp_value(snmpget(root.path(), snmp_port, {oid}).output, oid);
}

void GatewayDaemonSuite::start_suite(const GatewayDaemonOptions &options)
{
    if (!file_exists(qxd_program()))
        return;
    daemon_ = std::make_unique<GatewayDaemon>();
    started_ = daemon_->start(options);
}

void GatewayDaemonSuite::stop_suite()
{
    if (daemon_ && daemon_->proc.running()) {
        EXPECT_TRUE(daemon_->stop());
    }
    daemon_.reset();
}

void GatewayDaemonSuite::SetUp()
{
    if (!file_exists(qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    ASSERT_TRUE(started_);
}

}  // namespace qxtest
