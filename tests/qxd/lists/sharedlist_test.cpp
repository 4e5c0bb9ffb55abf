// Shared file lists across policy generations, run through the real modules on list files in a
// temporary list directory: which generation reads, which takes over, who frees the list (ASan
// sees a list freed too early or never), and what the next load finds after a failed or an
// empty re-read.
#include "sharedlist.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "config.h"
#include "configmanager.h"
#include "iwflist.h"
#include "lookup_lists.h"
#include "masterlist.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "stats_qxd.h"
#include "urllist.h"

namespace {

// A list directory of its own, the modules' process-wide state reset before and after.
class SharedLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_dir_ = configmanager_listmanager_directory;
        configmanager_listmanager_directory = strdup(dir_.path().c_str());
        config_ = config_configuration_create();
        masterlist_reload_set();
        qxtest::write_file(dir_.file("masterlist.dat"), "http://m1.test/ 55\n");
    }
    void TearDown() override
    {
        for (QuorvexPolicy *p : std::vector<QuorvexPolicy *>(generations_)) {
            if (p != nullptr)
                terminate(p);
        }
        iwflist_config_terminate(1, nullptr);
        masterlist_config_terminate(1, nullptr);
        config_configuration_free(config_);
        free(configmanager_listmanager_directory);
        configmanager_listmanager_directory = saved_dir_;
    }

    // A new generation loaded by the two modules in their registration order; 0 or 1.
    int load(QuorvexPolicy **out)
    {
        auto *policy = static_cast<QuorvexPolicy *>(calloc(1, sizeof(QuorvexPolicy)));
        generations_.push_back(policy);
        *out = policy;
        int rc = iwflist_config_initialize(first_, config_, policy, nullptr);
        if (rc == 0)
            rc = masterlist_config_initialize(first_, config_, policy, nullptr);
        first_ = 0;
        return rc;
    }
    // Terminates in reverse order and frees the generation.
    void terminate(QuorvexPolicy *&policy)
    {
        masterlist_config_terminate(0, policy);
        iwflist_config_terminate(0, policy);
        for (QuorvexPolicy *&p : generations_) {
            if (p == policy)
                p = nullptr;
        }
        free(policy);
        policy = nullptr;
    }
    // The master list's category for a URL in this generation, or 0.
    static uint32_t master_category(QuorvexPolicy *policy, const char *url)
    {
        policy_request req{};
        policy_request_init_event(&req, "test", 0, nullptr, url, nullptr, nullptr, HTTP_GET, 0, 0, nullptr, nullptr,
                                  nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        uint32_t cat = masterlist_lookup(&req, policy) == 0 && req.log_cats->num > 0 ? req.log_cats->catnums[0] : 0;
        policy_request_free(&req);
        return cat;
    }
    static int iwf_check(QuorvexPolicy *policy, const char *url)
    {
        policy_request req{};
        policy_request_init_event(&req, "test", 0, nullptr, url, nullptr, nullptr, HTTP_GET, 0, 0, nullptr, nullptr,
                                  nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        int rc = iwflist_checkurl(&req, policy);
        policy_request_free(&req);
        return rc;
    }

    qxtest::TempDir dir_;
    configuration *config_ = nullptr;

private:
    char *saved_dir_ = nullptr;
    int first_ = 1;
    std::vector<QuorvexPolicy *> generations_;
};

TEST_F(SharedLists, ReloadWithoutRereadSharesOneListUntilBothRelease)
{
    QuorvexPolicy *a = nullptr;
    QuorvexPolicy *b = nullptr;
    ASSERT_EQ(load(&a), 0);
    EXPECT_EQ(masterlist_reload_get(), 0);
    a->active = 1;
    // The file changes, but without "loadmasterlist" nobody reads it.
    qxtest::write_file(dir_.file("masterlist.dat"), "http://m2.test/ 56\n");
    g_stats_qxd.temp_load_vars.qxdMasterURLCountValid = 0;
    ASSERT_EQ(load(&b), 0);
    EXPECT_EQ(b->MasterList, a->MasterList);
    EXPECT_EQ(b->masterlistloadtime, a->masterlistloadtime);
    EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdMasterURLCountValid, 1);
    // The older generation goes first; the list must outlive it.
    terminate(a);
    EXPECT_EQ(master_category(b, "http://m1.test/x"), 55u);
    EXPECT_EQ(master_category(b, "http://m2.test/x"), 0u);
    b->active = 1;
    terminate(b);
}

TEST_F(SharedLists, FailedLoadAfterTheRereadMakesTheNextLoadReadAgain)
{
    QuorvexPolicy *a = nullptr;
    QuorvexPolicy *b = nullptr;
    QuorvexPolicy *c = nullptr;
    ASSERT_EQ(load(&a), 0);
    a->active = 1;
    qxtest::write_file(dir_.file("masterlist.dat"), "http://m2.test/ 56\n");
    qxtest::write_file(dir_.file("iwflist.dat"), "http://iwf.test/ 1\n");
    masterlist_reload_set();
    ASSERT_EQ(load(&b), 0);
    // A module after the master list fails: the generation is discarded without being installed.
    terminate(b);
    EXPECT_EQ(masterlist_reload_get(), 1);
    ASSERT_EQ(load(&c), 0);
    EXPECT_NE(c->MasterList, nullptr);
    EXPECT_EQ(master_category(c, "http://m2.test/"), 56u);
    EXPECT_EQ(iwf_check(c, "http://iwf.test/a"), POLICY_REQUEST_DENY);
    // The generation that stayed active keeps its own lists.
    EXPECT_EQ(master_category(a, "http://m1.test/"), 55u);
    EXPECT_EQ(iwf_check(a, "http://iwf.test/a"), POLICY_REQUEST_CONTINUE);
}

TEST_F(SharedLists, InstalledGenerationLeavesTheFlagAlone)
{
    QuorvexPolicy *a = nullptr;
    QuorvexPolicy *b = nullptr;
    ASSERT_EQ(load(&a), 0);
    a->active = 1;
    ASSERT_EQ(load(&b), 0);
    b->active = 1;
    terminate(a);
    EXPECT_EQ(masterlist_reload_get(), 0);
}

TEST_F(SharedLists, EmptyRereadDropsTheListAndItsCount)
{
    QuorvexPolicy *a = nullptr;
    QuorvexPolicy *b = nullptr;
    QuorvexPolicy *c = nullptr;
    qxtest::write_file(dir_.file("iwflist.dat"), "http://iwf.test/ 1\n");
    ASSERT_EQ(load(&a), 0);
    EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdIWFURLCountValid, 1);
    EXPECT_NE(iwflist_not_empty(a), 0);
    a->active = 1;
    qxtest::write_file(dir_.file("iwflist.dat"), "");
    masterlist_reload_set();
    ASSERT_EQ(load(&b), 0);
    EXPECT_EQ(b->IWFList, nullptr);
    EXPECT_EQ(iwflist_not_empty(b), 0);
    EXPECT_EQ(iwf_check(b, "http://iwf.test/a"), POLICY_REQUEST_CONTINUE);
    EXPECT_EQ(iwf_check(a, "http://iwf.test/a"), POLICY_REQUEST_DENY);
    b->active = 1;
    terminate(a);
    g_stats_qxd.temp_load_vars.qxdIWFURLCountValid = 99;
    ASSERT_EQ(load(&c), 0);
    EXPECT_EQ(c->IWFList, nullptr);
    EXPECT_EQ(g_stats_qxd.temp_load_vars.qxdIWFURLCountValid, 0);
}

TEST_F(SharedLists, OneFieldLinesAreNoEntries)
{
    QuorvexPolicy *a = nullptr;
    qxtest::write_file(dir_.file("iwflist.dat"), "http://iwf.test/\n");
    ASSERT_EQ(load(&a), 0);
    EXPECT_EQ(a->IWFList, nullptr);
    EXPECT_EQ(iwf_check(a, "http://iwf.test/"), POLICY_REQUEST_CONTINUE);
}

TEST_F(SharedLists, MissingMasterListFailsAndKeepsTheFlag)
{
    QuorvexPolicy *a = nullptr;
    ASSERT_EQ(remove(dir_.file("masterlist.dat").c_str()), 0);
    EXPECT_EQ(load(&a), 1);
    EXPECT_EQ(a->MasterList, nullptr);
    EXPECT_EQ(masterlist_reload_get(), 1);
}

// Any entry of a block list denies, whatever its action.
TEST_F(SharedLists, BlockListEntriesDenyWhateverTheirAction)
{
    QuorvexPolicy *a = nullptr;
    qxtest::write_file(dir_.file("iwflist_1_x.dat"), "http://allow.test/ 1 A\nhttp://deny.test/ 1\n");
    ASSERT_EQ(load(&a), 0);
    EXPECT_EQ(iwf_check(a, "http://allow.test/"), POLICY_REQUEST_DENY);
    EXPECT_EQ(iwf_check(a, "http://deny.test/x"), POLICY_REQUEST_DENY);
    EXPECT_EQ(iwf_check(a, "http://other.test/"), POLICY_REQUEST_CONTINUE);
}

}  // namespace
