// Client-filter settings and brands: start-up failures, the brand records a load builds from
// the administration server's rows, the brand of a request, generations freed while requests
// read their brand, local-network modes, the event list and the sign-on variant's keys.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "configmanager.h"
#include "fake_admin.h"
#include "iplist.h"
#include "kap.h"
#include "localnetworkdetection.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "registry_policy.h"
#include "vantor.h"

namespace {

configuration *make_config(const std::string &text)
{
    configuration *config = config_configuration_create();
    std::vector<char> lines(text.begin(), text.end());
    lines.push_back(0);
    config_configuration_add_lines(config, lines.data());
    return config;
}

// Runs a start-up initialize of the module on text; its result and what it logged.
int startup(int32_t (*init)(int32_t, configuration *, QuorvexPolicy *, void *), const std::string &text,
            std::string *log = nullptr)
{
    configuration *config = make_config(text);
    qxtest::StderrCapture err;
    int rc = init(1, config, nullptr, nullptr);
    if (log)
        *log = err.text();
    config_configuration_free(config);
    return rc;
}

std::string dump(char *(*dump_func)(configuration *, QuorvexPolicy *))
{
    char *text = dump_func(nullptr, nullptr);
    std::string out = text ? text : "(null)";
    free(text);
    return out;
}

std::string text(const char *value)
{
    return value ? value : "(null)";
}

class HostnameUnset {
public:
    HostnameUnset()
    {
        const char *h = getenv("HOSTNAME");
        had_ = h != nullptr;
        if (had_)
            saved_ = h;
        unsetenv("HOSTNAME");
    }
    ~HostnameUnset()
    {
        if (had_)
            setenv("HOSTNAME", saved_.c_str(), 1);
    }

private:
    bool had_ = false;
    std::string saved_;
};

TEST(VantorSettings, StartupFailsWithoutHostOrWithARepeatedBrand)
{
    {
        HostnameUnset unset;
        std::string log;
        EXPECT_EQ(startup(vantor_config_initialize, "vantor_login acme a\n", &log), 1);
        EXPECT_NE(log.find("Could not parse the vantor_webadmin_url since we could not parse the deny_page_host from "
                           "the configuration file"),
                  std::string::npos)
            << log;
        vantor_config_terminate(1, nullptr);
    }
    std::string log;
    EXPECT_EQ(startup(vantor_config_initialize,
                      "deny_page_host 127.0.0.1\nvantor_login acme a\nvantor_login acme b\n", &log),
              1);
    EXPECT_NE(log.find("Error adding vantor_login with name acme, already exists"), std::string::npos) << log;
    vantor_config_terminate(1, nullptr);
}

TEST(VantorSettings, StartupKeysMakeTheConfigurationRecordAndDump)
{
    std::string log;
    ASSERT_EQ(startup(vantor_config_initialize,
                      "deny_page_host 127.0.0.1\nvantor_webadmin_url http://$HOST:9090/admin//\n"
                      "vantor_login beta /betalogin\nvantor_login acme acmelogin\nvantor_login short\n"
                      "vantor_firsttimelogin_redirect kapnoprofile\nvantor_validate_group no\n"
                      "kap_append policyserver\nkap_auth_redirect_enabled yes\n",
                      &log),
              0)
        << log;
    EXPECT_EQ(dump(vantor_config_dump), "# vantor uses the deny_page_host setting for vantor_webadmin_url\n"
                                        "vantor_webadmin_url http://127.0.0.1:9090/admin\n"
                                        "vantor_firsttimelogin_redirect 3\nvantor_systemflag_default 0\n"
                                        "vantor_validate_group 0\n"
                                        "vantor_login acme acmelogin\nvantor_login beta betalogin\n");
    EXPECT_EQ(text(conf_brand_settings.vantor_login), "clientlogin");
    EXPECT_EQ(conf_brand_settings.vantor_webadmin_url_len, (int)strlen("http://127.0.0.1:9090/admin"));
    EXPECT_EQ(conf_brand_settings.kap_append, KAP_APPEND_POLICYSERVER);
    EXPECT_EQ(conf_brand_settings.kap_auth_redirect_enabled, 1);
    EXPECT_EQ(dump(kap_config_dump), "kap_append  policyserver\nkap_auth_redirect_enabled 1\n"
                                     "kap_auth_redirect_clean_windows_username 1\n");
    vantor_config_terminate(1, nullptr);
}

TEST(VantorSettings, FirstTimeLoginWordsAndBooleans)
{
    struct Case {
        const char *word;
        int mode;
    };
    for (const Case &c : {Case{"yes", 2}, Case{"DEFAULT", 2}, Case{"1", 2}, Case{"deny", 2}, Case{"No", 1},
                          Case{"allow", 1}, Case{"0", 1}, Case{"kap", 4}, Case{"KapNoProfile", 3}, Case{"maybe", 0}}) {
        qxtest::StderrCapture err;
        EXPECT_EQ(vantor_parse_firsttimelogin_redirect(c.word), c.mode) << c.word;
        bool logged = err.text().find("Could not parse vantor_firsttimelogin_redirect modes can be default, allow, "
                                      "kap, kapnoprofile") != std::string::npos;
        EXPECT_EQ(logged, c.mode == 0) << c.word;
    }
    for (const char *word : {"yes", "Y", "true", "t", "DENY", "1"})
        EXPECT_EQ(vantor_parse_boolean(word), 1) << word;
    for (const char *word : {"no", "0", "2", "", "on"})
        EXPECT_EQ(vantor_parse_boolean(word), 0) << word;
}

TEST(KapSettings, AppendValuesAreReadOnceAndBadOnesLogged)
{
    std::string log;
    ASSERT_EQ(startup(kap_config_initialize, "kap_append domain bogus\n", &log), 0);
    EXPECT_NE(log.find("kap_append had invalid option 'bogus'"), std::string::npos) << log;
    // The second module of the same start-up reads nothing again.
    ASSERT_EQ(startup(kap_config_initialize, "kap_append domain bogus\n", &log), 0);
    EXPECT_EQ(log.find("kap_append had invalid option"), std::string::npos) << log;
    EXPECT_EQ(dump(kap_config_dump), "kap_append  domain\nkap_auth_redirect_enabled 0\n"
                                     "kap_auth_redirect_clean_windows_username 1\n");
    kap_config_terminate(1, nullptr);
    ASSERT_EQ(startup(kap_config_initialize, "kap_append\n"), 0);
    EXPECT_EQ(dump(kap_config_dump), "kap_append \nkap_auth_redirect_enabled 0\n"
                                     "kap_auth_redirect_clean_windows_username 1\n");
    kap_config_terminate(1, nullptr);
    EXPECT_EQ(dump(kap_config_dump), "kap_auth_redirect_enabled 0\nkap_auth_redirect_clean_windows_username 1\n");
    int32_t bits = 0;
    EXPECT_EQ(kap_parse_kap_append("policyserver", &bits), 0);
    EXPECT_EQ(kap_parse_kap_append("Domain", &bits), 1);
    EXPECT_EQ(bits, KAP_APPEND_POLICYSERVER);
}

// ---- Brands from the administration server ----

const std::vector<std::string> kDefaultRows = {
    "default|vantor_login|/clientlogin2",
    "default|cfGlobalUninstallPassword|5ebe2294ecd0e0f08eab7690d2a6ee69",
    "default|localnetworkdetection_network|x 10.9.0.0/16 kap",
    "default|kap_append|domain",
};
const std::vector<std::string> kBrandRows = {
    "acme|vantor_webadmin_url|http://$HOST:8080/acme/",
    "acme|vantor_firsttimelogin_redirect|kapnoprofile",
    "acme|localnetworkdetection_network|x 10.8.0.0/16 allow",
    "beta|vantor_login|/fromserver",
    "beta|cfGlobalUninstallPassword|zz",
    "default|vantor_validate_group|no",
    "gamma|foo|bar",
    "delta|vantor_login|\\N",
    "|vantor_login|nobrand",
};

std::string networks(const vantorBrandSettings *record)
{
    return localnetworkdetection_list_dump(record->localnetworkdetection_network);
}

class VantorBrands : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOSTNAME", "qxtest", 1);
        ASSERT_TRUE(server_.start(qxtest::fake_admin_rows_script(
            {{"vantordefaultsettings", kDefaultRows}, {"vantorbrandsettings", kBrandRows}})));
    }
    std::string conf(const std::string &extra) const
    {
        return "program_name qxd\nwebdb_url " + server_.url_prefix() +
               "\nwebdb_applysettingscheck_enabled 0\nwebdb_diskcache_enabled 0\ndeny_page_host 127.0.0.1\n" + extra;
    }
    qxtest::FakeAdminServer server_;
};

TEST_F(VantorBrands, RowsBuildTheBrandRecordsOfAGeneration)
{
    qxtest::RegistryPolicy loaded({"webdb", "localnetworkdetection", "vantor", "kap"});
    ASSERT_TRUE(loaded.ready());
    QuorvexPolicy *policy = nullptr;
    std::string log;
    {
        qxtest::StderrCapture err;
        policy = loaded.load(conf("vantor_login beta /betalogin\n"));
        log = err.text();
    }
    ASSERT_NE(policy, nullptr) << log << loaded.root().collect();
    EXPECT_NE(log.find("Vantor: invalid cfGlobalUninstallPassword for brand beta"), std::string::npos) << log;
    EXPECT_NE(log.find("Vantor Settings Loaded"), std::string::npos) << log;
    std::vector<qxtest::FakeAdminRequest> first = server_.requests("vantordefaultsettings");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].query.find("brand=default"), std::string::npos) << first[0].query;
    EXPECT_EQ(server_.requests("vantorbrandsettings").size(), 1u);

    const vantorBrandSettings *def = vantor_settings_find(policy, "default");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(text(def->vantor_webadmin_url), "http://127.0.0.1:8080/webadmin");
    EXPECT_EQ(def->vantor_webadmin_url_len, (int)strlen("http://127.0.0.1:8080/webadmin"));
    EXPECT_EQ(text(def->vantor_login), "clientlogin2");
    EXPECT_EQ(def->vantor_login_len, 12);
    EXPECT_EQ(text(def->cfGlobalUninstallPassword), "Xr4ilOzQ4PCOq3aQ0qbuaQ==");
    EXPECT_EQ(networks(def), "localnetworkdetection_network 10.9.0.0/16 kap\n");
    EXPECT_EQ(def->kap_append, KAP_APPEND_DOMAIN);
    EXPECT_EQ(def->vantor_validate_group, 1);  // the second download's "default" rows are skipped

    const vantorBrandSettings *acme = vantor_settings_find(policy, "acme");
    ASSERT_NE(acme, nullptr);
    EXPECT_EQ(text(acme->vantor_webadmin_url), "http://127.0.0.1:8080/acme");
    EXPECT_EQ(acme->vantor_firsttimelogin_redirect, VANTOR_FIRSTTIME_KAPNOPROFILE);
    EXPECT_EQ(networks(acme), "localnetworkdetection_network 10.8.0.0/16 allow\n"
                              "localnetworkdetection_network 10.9.0.0/16 kap\n");
    EXPECT_EQ(text(acme->vantor_login), "clientlogin2");

    const vantorBrandSettings *beta = vantor_settings_find(policy, "beta");
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(text(beta->vantor_login), "betalogin");
    EXPECT_EQ(beta->vantor_login_len, 9);
    EXPECT_EQ(beta->cfGlobalUninstallPassword, def->cfGlobalUninstallPassword);

    const vantorBrandSettings *gamma = vantor_settings_find(policy, "gamma");
    ASSERT_NE(gamma, nullptr);
    EXPECT_EQ(gamma->vantor_webadmin_url, def->vantor_webadmin_url);
    EXPECT_EQ(gamma->vantor_login, def->vantor_login);
    EXPECT_EQ(gamma->localnetworkdetection_network, def->localnetworkdetection_network);
    EXPECT_EQ(gamma->kap_append, def->kap_append);
    EXPECT_EQ(vantor_settings_find(policy, "delta"), nullptr);

    // The brand of a request, by the text after the first "-" of the token's version.
    struct Case {
        const char *version;
        const char *url;
        const char *login;
        const char *password;
        int kap_append;
    };
    const Case cases[] = {
        {"1.0-acme", "http://127.0.0.1:8080/acme", "clientlogin2", "Xr4ilOzQ4PCOq3aQ0qbuaQ==", KAP_APPEND_DOMAIN},
        {"1.0-acme-x", "http://127.0.0.1:8080/webadmin", "clientlogin2", "Xr4ilOzQ4PCOq3aQ0qbuaQ==", KAP_APPEND_DOMAIN},
        {"1.0", "http://127.0.0.1:8080/webadmin", "clientlogin", nullptr, 0},
        {"", "http://127.0.0.1:8080/webadmin", "clientlogin", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        vantorRequest request;
        snprintf(request.cookie.version, sizeof(request.cookie.version), "%s", c.version);
        qxnet_aton("10.8.1.1", &request.ipaddr);
        vantor_getBrandSettings(&request);
        ASSERT_EQ(request.brand_settings, &request.brand_copy);
        EXPECT_EQ(text(request.brand_settings->vantor_webadmin_url), c.url);
        EXPECT_EQ(text(request.brand_settings->vantor_login), c.login);
        EXPECT_EQ(text(request.brand_settings->cfGlobalUninstallPassword), text(c.password));
        EXPECT_EQ(request.brand_settings->localnetworkdetection_network, nullptr);
        EXPECT_EQ(request.brand_settings->kap_append, c.kap_append);
        // Only acme's own list holds 10.8/16.
        EXPECT_EQ(request.localnetwork_mode, strcmp(c.version, "1.0-acme") == 0 ? LOCALNETWORKDETECTION_ALLOW : 0);
    }
}

TEST_F(VantorBrands, ConfiguredWebadminUrlBeatsTheRows)
{
    qxtest::RegistryPolicy loaded({"webdb", "localnetworkdetection", "vantor", "kap"});
    ASSERT_TRUE(loaded.ready());
    QuorvexPolicy *policy = nullptr;
    {
        qxtest::StderrCapture quiet;
        policy = loaded.load(conf("vantor_webadmin_url http://$HOST/other\nkap_append policyserver\n"));
    }
    ASSERT_NE(policy, nullptr) << loaded.root().collect();
    for (const char *brand : {"default", "acme"}) {
        const vantorBrandSettings *record = vantor_settings_find(policy, brand);
        ASSERT_NE(record, nullptr) << brand;
        EXPECT_EQ(text(record->vantor_webadmin_url), "http://127.0.0.1/other") << brand;
        EXPECT_EQ(record->kap_append, KAP_APPEND_POLICYSERVER) << brand;
    }
}

TEST_F(VantorBrands, FailedDownloadFailsTheLoad)
{
    server_.set_script(R"({"apis": {"vantorbrandsettings": {"text": "DB down"}}})");
    qxtest::RegistryPolicy loaded({"webdb", "localnetworkdetection", "vantor", "kap"});
    ASSERT_TRUE(loaded.ready());
    std::string log;
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(loaded.load(conf("webdb_download_canfail 0\nwebdb_failure_retries 0\nwebdb_memorycache_enabled 0\n")),
                  nullptr);
        log = err.text();
    }
    EXPECT_NE(log.find("Loading vantorbrandsettings failed"), std::string::npos) << log;
}

// Generations made from rows in memory, each with its own acme URL.
std::atomic<int> generation_number{0};

int rows_in_memory(const char *api, const char *, libwebdb_load_counted_callback callback, void *data)
{
    std::vector<std::vector<std::string>> rows;
    if (strcmp(api, "vantordefaultsettings") == 0)
        rows = {{"default", "localnetworkdetection_network", "x 10.9.0.0/16 kap"},
                {"default", "cfGlobalUninstallPassword", "5ebe2294ecd0e0f08eab7690d2a6ee69"}};
    else
        rows = {{"acme", "vantor_webadmin_url", "http://$HOST/acme" + std::to_string(generation_number.load())},
                {"acme", "localnetworkdetection_network", "x 10.8.0.0/16 allow"},
                {"beta", "vantor_login", "b"}};
    for (auto &row : rows) {
        std::vector<char *> fields;
        std::vector<int> lengths;
        for (auto &f : row) {
            fields.push_back(f.data());
            lengths.push_back((int)f.size());
        }
        if (callback(data, (int)fields.size(), fields.data(), lengths.data()) != 0)
            return -1;
    }
    return 0;
}

TEST(VantorBrandsThread, LookupsReadCopiesWhileGenerationsAreReplaced)
{
    ASSERT_EQ(startup(vantor_config_initialize, "deny_page_host 127.0.0.1\n"), 0);
    vantor_set_download(rows_in_memory);
    auto make_generation = [] {
        QuorvexPolicy *policy = qxpolicy_init();
        EXPECT_NE(policy, nullptr);
        qxtest::StderrCapture quiet;
        EXPECT_EQ(vantor_load(policy), 0);
        return policy;
    };
    QuorvexPolicy *first = make_generation();
    ASSERT_EQ(configmanager_set(first), nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                vantorRequest request;
                snprintf(request.cookie.version, sizeof(request.cookie.version), "2.0-%s",
                         lookups.load() % 2 ? "acme" : "beta");
                qxnet_aton("10.8.0.1", &request.ipaddr);
                vantor_getBrandSettings(&request);
                const vantorBrandSettings *b = request.brand_settings;
                std::string url = b && b->vantor_webadmin_url ? b->vantor_webadmin_url : "";
                std::string pass = b && b->cfGlobalUninstallPassword ? b->cfGlobalUninstallPassword : "";
                bool acme = strstr(request.cookie.version, "acme") != nullptr;
                if ((acme ? url.rfind("http://127.0.0.1/acme", 0) != 0 : url != "http://127.0.0.1:8080/webadmin") ||
                    pass != "Xr4ilOzQ4PCOq3aQ0qbuaQ==" ||
                    request.localnetwork_mode != (acme ? LOCALNETWORKDETECTION_ALLOW : LOCALNETWORKDETECTION_PROFILEMANAGER))
                    bad++;
                lookups++;
            }
        });
    for (int g = 0; g < 200; g++) {
        generation_number = g + 1;
        QuorvexPolicy *old = configmanager_set(make_generation());
        vantor_config_terminate(0, old);
        delete old;
    }
    stop = true;
    for (std::thread &r : readers)
        r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    QuorvexPolicy *last = configmanager_set(nullptr);
    vantor_config_terminate(0, last);
    delete last;
    vantor_set_download(nullptr);
    vantor_config_terminate(1, nullptr);
}

// ---- Local networks and events ----

TEST(LocalNetworkDetection, ConfiguredNetworksDecideBeforeBrandLists)
{
    std::string log;
    ASSERT_EQ(startup(localnetworkdetection_config_initialize,
                      "localnetworkdetection_network 10.0.0.0/8 allow\n"
                      "localnetworkdetection_network 10.1.0.0/16 KAP\n"
                      "localnetworkdetection_network fd00::/8 profilemanager\n"
                      "localnetworkdetection_network 10.2.0.0/16\n"
                      "localnetworkdetection_network 10.3.0.0/16 block\n"
                      "localnetworkdetection_network 10.1.0.0/16 allow\n",
                      &log),
              0);
    EXPECT_NE(log.find("localnetworkdetection_network setting in configuration did not have values for network and mode"),
              std::string::npos);
    EXPECT_NE(log.find("localnetworkdetection_network setting for network 10.3.0.0/16 had invalid mode block"),
              std::string::npos);
    EXPECT_NE(log.find("localnetworkdetection_network could not allocate memory (item  10.1.0.0/16 allow)"),
              std::string::npos);
    const std::string dumped = dump(localnetworkdetection_config_dump);
    for (const char *line : {"localnetworkdetection_network 10.0.0.0/8 allow\n",
                             "localnetworkdetection_network 10.1.0.0/16 kap\n",
                             "localnetworkdetection_network fd00::/8 profilemanager\n"})
        EXPECT_NE(dumped.find(line), std::string::npos) << dumped;
    EXPECT_EQ(std::count(dumped.begin(), dumped.end(), '\n'), 3);
    iphead *brand = nullptr;
    ASSERT_EQ(localnetworkdetection_parse_network("192.168.0.0/16", "kap", &brand), LOCALNETWORKDETECTION_ADDED);
    struct Case {
        const char *ip;
        int mode;
    };
    for (const Case &c : {Case{"10.1.2.3", 1}, Case{"10.2.0.1", 2}, Case{"fd00::1", 0}, Case{"192.168.1.1", 0},
                          Case{"172.16.0.1", 0}}) {
        qx_ipaddr ip{};
        ASSERT_EQ(qxnet_aton(c.ip, &ip), 0);
        EXPECT_EQ(localnetworkdetection_is_local(brand, &ip), c.mode) << c.ip;
    }
    localnetworkdetection_config_terminate(1, nullptr);
    qx_ipaddr ip{};
    qxnet_aton("192.168.1.1", &ip);
    EXPECT_EQ(localnetworkdetection_is_local(brand, &ip), LOCALNETWORKDETECTION_KAP);
    EXPECT_EQ(localnetworkdetection_is_local(nullptr, &ip), 0);
    EXPECT_EQ(localnetworkdetection_mode_aton("KAP"), LOCALNETWORKDETECTION_KAP);
    EXPECT_EQ(localnetworkdetection_parse_network("10.0.0.0/33", "kap", &brand), LOCALNETWORKDETECTION_ADD_FAILED);
    EXPECT_EQ(localnetworkdetection_parse_network("10.0.0.0/8", "block", &brand), LOCALNETWORKDETECTION_INVALID_MODE);
    localnetworkdetection_list_free(brand);
}

TEST(VantorEvents, EventHostsGiveTheirNumbers)
{
    const std::string saved = vantor_config.vantor_event_domain;
    vantor_config.vantor_event_domain = "events.test";
    ASSERT_EQ(vantor_initialize(), 0);
    struct Case {
        const char *url;
        int number;
    };
    const Case cases[] = {
        {"http://start.app.events.test/1.0/en", 1}, {"http://stop.app.events.test/", 2},
        {"http://userpassword.events.test/", 3},    {"http://screensaver.app.events.test/", 4},
        {"http://domainusergroup.events.test/d|g|u|p", 5}, {"http://login.events.test/", 8},
        {"http://getconfig.events.test/", 16},      {"http://logout.events.test/", 24},
        {"http://getprofile.events.test/1.0/en", 32}, {"http://getaccount.events.test/", 40},
        {"http://getprofile.events.test.evil.example/", 0}, {"http://example.com/", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vantor_event_number(c.url), c.number) << c.url;
    vantor_terminate();
    EXPECT_EQ(vantor_event_number("http://login.events.test/"), 0);
    vantor_config.vantor_event_domain = saved;
}

}  // namespace
