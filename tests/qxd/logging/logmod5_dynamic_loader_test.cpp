// The log graph loader: what its first initialize registers and in which order, that later
// loads register nothing, the reporter types it adds, and that a failing registration fails
// the first load.
#include "logmod5_dynamic_loader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger_logmod5.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtest.h"

namespace {

// Copies the registered macro type names in registry order, so one vector comparison checks names,
// order and count together; a duplicate or extra entry fails it too.
std::vector<std::string> macro_names()
{
    std::vector<std::string> out;
    for (const logger_logmod5_macrodecl_type &row : logger_logmod5_macrotypes())
        out.push_back(row.macro_type);
    return out;
}

// What the registry held when the reporter registration was called, and its answer.
struct ReporterCall {
    // The members are static because the hook they serve is a plain function with no object to
    // carry state. They therefore outlive a single test, and SetUp has to clear them.
    static inline int calls = 0;
    static inline std::vector<std::string> macros_then;
    static inline int result = 0;
    static int record(void)
    {
        calls++;
        // The snapshot is taken during the call, since looking at the registry after the load
        // could not show whether the macros or the reporters came first.
        macros_then = macro_names();
        return result;
    }
};

class Logmod5DynamicLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        logger_logmod5_registry_reset();
        logmod5_dynamic_loader_reset();
        ReporterCall::calls = 0;
        ReporterCall::macros_then.clear();
        ReporterCall::result = 0;
        // Each test starts with the recorder in place of the real reporter registration, so by
        // default a load adds no reporter types and its result is whatever the test sets.
        logmod5_dynamic_loader_register_reporters = ReporterCall::record;
    }
    void TearDown() override
    {
        // The hook is a global that outlasts the fixture, so the real function is put back for
        // whatever runs next in this process.
        logmod5_dynamic_loader_register_reporters = qxd_lm5_reporter_nodes_register;
        logmod5_dynamic_loader_reset();
        logger_logmod5_registry_reset();
    }
};

const std::vector<std::string> kMacros = {"lm5_multiwriter_macro", "lm5_hash_macro", "lm5_snmp_macro"};

TEST_F(Logmod5DynamicLoader, RegistersTheMacrosThenTheReportersOnce)
{
    EXPECT_EQ(logmod5_dynamic_loader_config_initialize(1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(macro_names(), kMacros);
    EXPECT_EQ(ReporterCall::calls, 1);
    EXPECT_EQ(ReporterCall::macros_then, kMacros) << "the reporters come after the three macros";

    // No reset happens between the loads, so a repeat that registered again would lengthen the
    // macro list or raise the call count to 2.
    EXPECT_EQ(logmod5_dynamic_loader_config_initialize(0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(logmod5_dynamic_loader_config_initialize(1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(macro_names(), kMacros) << "later loads register nothing";
    EXPECT_EQ(ReporterCall::calls, 1);
    EXPECT_EQ(logmod5_dynamic_loader_config_dump(nullptr, nullptr), nullptr);
}

TEST_F(Logmod5DynamicLoader, TheReporterTypesFollowTheBuiltInOnesInOrder)
{
    // Replaces the recorder from SetUp, because this test needs the real node types to be added.
    logmod5_dynamic_loader_register_reporters = qxd_lm5_reporter_nodes_register;
    // Measured rather than hard-coded: with 10 types present beforehand, the comparison would
    // cover indexes 10 to 16, the seven names below.
    size_t before = logger_logmod5_nodetypes().size();
    EXPECT_EQ(logmod5_dynamic_loader_config_initialize(1, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> added;
    std::vector<logger_logmod5_nodedecl_type> types = logger_logmod5_nodetypes();
    for (size_t i = before; i < types.size(); i++)
        added.push_back(types[i].type_name);
    EXPECT_EQ(added, (std::vector<std::string>{"lm5_snmp_cats", "lm5_snmp_groupcats", "lm5_snmp_groupreqs",
                                               "lm5_snmp_clientcats", "lm5_snmp_clientreqs", "lm5_snmp_topdomains",
                                               "lm5_snmp_grouptopdomains"}));
}

TEST_F(Logmod5DynamicLoader, AFailingRegistrationFailsTheFirstLoad)
{
    struct Case {
        const char *name;
        const char *registered_before;  // a macro already taken, or none
        int reporters;
        int reporter_calls;
    };
    const Case cases[] = {
        {"a reporter type", nullptr, -1, 1},
        {"the second macro", "lm5_hash_macro", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per case. Without these resets the macros from the first
        // case would still be registered when the second one claims lm5_hash_macro.
        logger_logmod5_registry_reset();
        logmod5_dynamic_loader_reset();
        ReporterCall::calls = 0;
        ReporterCall::result = c.reporters;
        if (c.registered_before != nullptr) {
            ASSERT_EQ(logger_logmod5_register_macro(c.registered_before, nullptr), 0);
        }
        ASSERT_EQ(qxpolicy_module_init(), 0);
        ASSERT_EQ(qxpolicy_module_append("logmod5_dynamic_loader", logmod5_dynamic_loader_config_initialize,
                                         logmod5_dynamic_loader_config_dump, logmod5_dynamic_loader_config_terminate),
                  0);
        // Must exist before the initialize call, whose message on stderr is checked below.
        qxtest::StderrCapture cap;
        EXPECT_EQ(qxpolicy_module_config_initialize(1, nullptr, nullptr, nullptr), 1);
        std::string errors = cap.text();
        qxpolicy_module_terminate();
        EXPECT_NE(errors.find("Module 'logmod5_dynamic_loader' failed to initialize see log for error\n"),
                  std::string::npos)
            << errors;
        // With the reporter result at -1, the macros go in and the hook is called once. With
        // lm5_hash_macro taken, the load fails before reaching the hook, so the count stays 0.
        EXPECT_EQ(ReporterCall::calls, c.reporter_calls) << "registration stops at the first failure";
    }
}

}  // namespace
