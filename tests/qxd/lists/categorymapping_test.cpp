// Custom category mapping in-process: rules from a file, the translation of a request's logged
// categories with its trace item, the switch that turns it off, and reloads that swap the
// mapping while other threads translate.
#include "categorymapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "category_sets.h"
#include "config.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxtest.h"
#include "traceurl.h"

using qxtest::CategoryNumbers;
using qxtest::category_numbers;

namespace {

// Each test calls start() once to load its rules, then maps categories either through a whole
// request with translate() or on a bare set. The module's state is global, so TearDown terminates
// it before the next test.
class CustomMapping : public ::testing::Test {
protected:
    void TearDown() override { categorymapping_config_terminate(1, nullptr); }
    // Starts the module with the rules text as its rules file.
    void start(const std::string &rules, bool enabled)
    {
        // Written before initialisation, because the configuration below names this file as the
        // source of the rules.
        qxtest::write_file(dir_.file("rules"), rules);
        configuration *config = config_configuration_create();
        ASSERT_NE(config, nullptr);
        config_configuration_add_line(config, "custom_category_mapping_enabled %d", enabled ? 1 : 0);
        config_configuration_add_line(config, "custom_category_mapping_loadfromfile 1");
        config_configuration_add_line(config, "custom_category_mapping_file %s", dir_.file("rules").c_str());
        // The fixture never creates none.dat, so the custom rules are the only mapping data it
        // supplies.
        config_configuration_add_line(config, "category_mapping_file %s", dir_.file("none.dat").c_str());
        EXPECT_EQ(categorymapping_config_initialize(1, config, nullptr, nullptr), 0);
        config_configuration_free(config);
    }
    struct Traced {
        int result;
        CategoryNumbers log_cats;
        std::vector<int32_t> item_results;
    };
    // Runs one request through the mapping. Results are copied into plain values because the
    // request and the trace list are both freed before returning.
    Traced translate(const CategoryNumbers &cats)
    {
        policy_request req{};
        policy_request_init_event(&req, "test", 0, nullptr, "http://x.test/", nullptr, nullptr, HTTP_GET, 0, 0,
                                  nullptr, nullptr, "-", DENYPAGE_RESPONSE_NONE, nullptr, 0);
        traceurl_list *trace = traceurl_tracelist_init();
        // Attached before the mapping call, so that the items it adds can be read from this list
        // afterwards.
        policy_request_init_traceurl(&req, trace);
        for (uint32_t n : cats)
            category_add_number(req.log_cats, n);
        Traced t;
        t.result = categorymapping_map_urlcat(&req);
        t.log_cats = category_numbers(req.log_cats);
        for (traceurl_item *item = trace->head; item != nullptr; item = item->next) {
            EXPECT_EQ(item->source, TRACE_CATEGORYCUSTOMMAPPING);
            t.item_results.push_back(item->result);
        }
        policy_request_free(&req);
        traceurl_destroy(trace);
        return t;
    }
    // Destroyed with the fixture, after TearDown, so the rules file stays in place for reloads
    // during a test.
    qxtest::TempDir dir_;
};

TEST_F(CustomMapping, TranslationAndTrace)
{
    start("0 10 20\n", true);
    Traced mapped = translate({10});
    EXPECT_EQ(mapped.result, 0);
    EXPECT_EQ(mapped.log_cats, (CategoryNumbers{20}));
    EXPECT_EQ(mapped.item_results, (std::vector<int32_t>{0}));
    // A set the rules do not touch keeps its numbers and traces one item with -1.
    Traced unchanged = translate({5});
    EXPECT_EQ(unchanged.log_cats, (CategoryNumbers{5}));
    EXPECT_EQ(unchanged.item_results, (std::vector<int32_t>{-1}));
}

TEST_F(CustomMapping, SwitchedOffChangesNothing)
{
    start("0 10 20\n", false);
    Traced t = translate({10});
    // The result is 0 with the switch on as well; the untouched set and the empty trace are what
    // tell the two cases apart.
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.log_cats, (CategoryNumbers{10}));
    EXPECT_TRUE(t.item_results.empty());
    cat_t *cats = category_new();
    category_add_number(cats, 10);
    EXPECT_EQ(categorymapping_custom_mapcats(cats), 0);
    EXPECT_EQ(category_numbers(cats), (CategoryNumbers{10}));
    category_free(cats);
}

// Reloads swap the mapping while sixteen threads translate; each sees the old or the new rules.
TEST_F(CustomMapping, ThreadsTranslateWhileReloading)
{
    // Loaded before any thread starts, so {20} and {30} are the only valid outcomes from the first
    // translation on.
    start("0 10 20\n", true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 16; i++) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // A fresh set each round, because the mapping changes it in place: a reused one
                // would already hold 20 or 30 instead of 10.
                cat_t *cats = category_new();
                category_add_number(cats, 10);
                categorymapping_custom_mapcats(cats);
                CategoryNumbers got = category_numbers(cats);
                // An unmapped {10}, an empty set or a mix such as {20, 30} all count as wrong.
                if (got != CategoryNumbers{20} && got != CategoryNumbers{30})
                    wrong.fetch_add(1);
                category_free(cats);
            }
        });
    }
    // Even rounds write 10 to 30 and odd rounds 10 to 20, so every reload changes the rule,
    // starting from 20. EXPECT lets a failed load carry on to the joins; returning early would
    // destroy joinable threads and end the process.
    for (int reload = 0; reload < 20; reload++) {
        qxtest::write_file(dir_.file("rules"), reload % 2 == 0 ? "0 10 30\n" : "0 10 20\n");
        EXPECT_EQ(categorymapping_custom_load(1), 0);
    }
    // Must come before the joins, as the workers loop until they see it. The joins in turn keep
    // the captured locals alive until no thread uses them.
    stop.store(true);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
