// Module "patterns": the protocol pattern record of a policy object, built from the sample
// definition file and the "protocols_enabled" rows of the fake administration server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "config.h"
#include "fake_admin.h"
#include "patterns.h"
#include "protocols.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "webdb.h"

namespace {

std::string sample_protocols()
{
    return std::string(QX_SOURCE_DIR) + "/runtime/etc/protocols/protocols.xml";
}

class PatternsLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.start());
        configuration *config = config_configuration_create();
        ASSERT_NE(config, nullptr);
        config_configuration_add_line(config, "webdb_url %s", server_.url_prefix().c_str());
        config_configuration_add_line(config, "webdb_database qx");
        config_configuration_add_line(config, "webdb_applysettingscheck_enabled 0");
        config_configuration_add_line(config, "webdb_diskcache_enabled 0");
        config_configuration_add_line(config, "webdb_memorycache_enabled 0");
        config_configuration_add_line(config, "webdb_download_canfail 0");
        config_configuration_add_line(config, "webdb_failure_retries 0");
        int rc = webdb_config_initialize(1, config, nullptr, nullptr);
        config_configuration_free(config);
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override
    {
        patterns_config_terminate(1, &policy_);
        webdb_config_terminate(1, nullptr);
    }
    // Runs the module's start-up initialize with these settings; the log it wrote.
    std::string initialize(const std::string &settings)
    {
        configuration *config = config_configuration_create();
        if (!settings.empty())
            config_configuration_add_line(config, "%s", settings.c_str());
        qxtest::StderrCapture err;
        EXPECT_EQ(patterns_config_initialize(1, config, &policy_, nullptr), 0);
        config_configuration_free(config);
        return err.text();
    }
    qxdpatterns *record() const { return static_cast<qxdpatterns *>(policy_.patterns); }

    qxtest::FakeAdminServer server_;
    QuorvexPolicy policy_{};
};

TEST_F(PatternsLoad, RowsEnableProtocolsAndSwitches)
{
    server_.set_script(R"({"apis": {"protocols_enabled": {"rows": [
        ["ssh.remote", "tcp"], ["ftp.file", "udp"], ["nosuch.x", "tcp"], ["smtp.mail", "sctp"],
        ["dns.misc", ""], ["connect.misc", "tcp"], ["unknownproto.misc", "udp"], [null, "tcp"]]}}})");
    std::string log = initialize("patterns_file " + sample_protocols());
    ASSERT_NE(record(), nullptr) << log;
    EXPECT_NE(log.find("Loading protocol pattern config\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded 1 of 8 protocol patterns\n"), std::string::npos) << log;
    EXPECT_NE(log.find("sctp"), std::string::npos) << log;   // unknown layer-3 name is logged
    EXPECT_EQ(log.find("nosuch"), std::string::npos) << log;  // unknown alias is skipped silently
    EXPECT_EQ(record()->connect_enabled, 1);
    EXPECT_EQ(record()->unknown_enabled, 1);
    EXPECT_EQ(record()->dns_enabled, 0);
    protocols_item *ssh = protocols_lookup_protocolname(record()->table, 6, "ssh");
    protocols_item *http = protocols_lookup_protocolname(record()->table, 6, "http");
    ASSERT_TRUE(ssh && http);
    EXPECT_EQ(patterns_protocol_enabled_protocolid(record(), ssh->ProtocolID), 1);
    EXPECT_EQ(patterns_protocol_enabled_protocolid(record(), http->ProtocolID), 0);
    EXPECT_EQ(patterns_protocol_enabled_protocolid(nullptr, http->ProtocolID), 1);

    char *dump = patterns_config_dump(nullptr, &policy_);
    EXPECT_STREQ(dump, ("patterns_file " + sample_protocols() + "\n").c_str());
    free(dump);
}

TEST_F(PatternsLoad, EveryLoadBuildsAFreshRecord)
{
    server_.set_script(R"({"apis": {"protocols_enabled": {"rows": [["dns.misc", "udp"]]}}})");
    initialize("patterns_file " + sample_protocols());
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->dns_enabled, 1);
    server_.set_script(R"({"apis": {"protocols_enabled": {"rows": []}}})");
    configuration *config = config_configuration_create();
    ASSERT_EQ(webdb_config_initialize(0, config, nullptr, nullptr), 0);
    EXPECT_EQ(patterns_config_initialize(0, config, &policy_, nullptr), 0);
    config_configuration_free(config);
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->dns_enabled, 0);
}

TEST_F(PatternsLoad, FailuresLeaveThePolicyWithoutRecordButLoad)
{
    // Without patterns_file the default name is used (and here not found from the test's directory).
    std::string log = initialize("");
    EXPECT_EQ(record(), nullptr);
    EXPECT_NE(log.find("failed to allocate the pattern structure"), std::string::npos) << log;
    char *dump = patterns_config_dump(nullptr, &policy_);
    EXPECT_STREQ(dump, "patterns_file ../etc/protocols/protocols.xml\n");
    free(dump);

    server_.set_script(R"({"apis": {"protocols_enabled": {"text": "DB down"}}})");
    log = initialize("patterns_file " + sample_protocols());
    EXPECT_EQ(record(), nullptr);
    EXPECT_NE(log.find("failed to load protocol patterns from webdb, "), std::string::npos) << log;
}

}  // namespace
