// The group-client framework in this process: chains (names, duplicates, ownership), the walk
// over scripted modules, request servers and the tables they select, private data, the dump
// text, and the chain a configuration load builds from `groupclient_lookup_order`.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "groupclient_load.h"
#include "groupclient_module.h"
#include "qxnet.h"
#include "qxtest.h"

namespace {

// Modules whose lookup answers a scripted code and records that it was asked.
std::vector<std::string> asked;

// The answer is the number after "=" in the module's own name, so "b=2" answers 2. A name without
// "=" gives strchr nothing to find, so modules such as "dbip" or "kept" may sit in a chain here
// but must not be walked.
int scripted_lookup(groupclient_module *module, policy_request *, QuorvexPolicy *)
{
    // Recorded before answering, so the module that ends a walk appears in the list too.
    asked.push_back(module->name);
    return atoi(strchr(module->name, '=') + 1);
}

// Returns a heap copy such as "# a=0\n". The name "silent=0" yields null instead, which models a
// module that has a dump operation but nothing to print.
char *named_dump(groupclient_module *module, configuration *, QuorvexPolicy *)
{
    return strcmp(module->name, "silent=0") == 0 ? nullptr : strdup((std::string("# ") + module->name + "\n").c_str());
}

// An operation that is switched off is passed as null, which is how the chain sees a module
// lacking it. The caller owns the result until an insert succeeds.
groupclient_module *scripted(const std::string &name, bool lookup = true, bool dump = false)
{
    return groupclient_module_init(name.c_str(), nullptr, nullptr, dump ? named_dump : nullptr, nullptr, nullptr,
                                   lookup ? scripted_lookup : nullptr);
}

// Ties the list to a scope, so it is freed even when a failed ASSERT returns from the test early.
struct Chain {
    Chain() : list(groupclient_module_list_init()) {}
    ~Chain() { groupclient_module_list_free(list); }
    groupclient_module_list *list;
};

TEST(GroupclientChain, WalkStopsAtTheFirstDecision)
{
    // The scripted numbers map to the results as 0 continue, 1 deny, 2 allow. Both the result and
    // the modules asked are compared, because the result alone can't show where the walk stopped.
    struct Case {
        const char *label;
        std::vector<std::string> modules;  // "name=answer"; "-" prefix: no lookup operation
        int expected;
        std::vector<std::string> asked;
    } cases[] = {
        {"empty chain", {}, GROUPCLIENT_CONTINUE, {}},
        {"nobody decides", {"a=0", "b=0"}, GROUPCLIENT_CONTINUE, {"a=0", "b=0"}},
        {"a refusal ends the walk", {"a=0", "b=1", "c=2"}, GROUPCLIENT_DENY, {"a=0", "b=1"}},
        {"the first finder wins", {"a=2", "b=1"}, GROUPCLIENT_ALLOW, {"a=2"}},
        {"modules without lookup are skipped", {"-x=2", "b=2"}, GROUPCLIENT_ALLOW, {"b=2"}},
    };
    for (const Case &c : cases) {
        Chain chain;
        for (const std::string &m : c.modules) {
            // "-x=2" becomes module "x=2" without a lookup. It would also have led to an allow, so
            // only the asked list, holding just "b=2", proves it was skipped.
            bool lookup = m[0] != '-';
            ASSERT_EQ(groupclient_module_list_insert(chain.list, scripted(lookup ? m : m.substr(1), lookup)), 0);
        }
        // The list is shared by the whole file, so names from the previous case must go first.
        asked.clear();
        policy_request req{};
        EXPECT_EQ(groupclient_module_lookup(&req, chain.list, nullptr), c.expected) << c.label;
        EXPECT_EQ(asked, c.asked) << c.label;
    }
    policy_request req{};
    // A null chain behaves like an empty one.
    EXPECT_EQ(groupclient_module_lookup(&req, nullptr, nullptr), GROUPCLIENT_CONTINUE);
}

TEST(GroupclientChain, NamesAreUniqueAndPersistentModulesSurviveTheChain)
{
    Chain chain;
    ASSERT_EQ(groupclient_module_list_insert(chain.list, scripted("dbip")), 0);
    // A separate object with the same name, since uniqueness goes by name and not by pointer.
    groupclient_module *twin = scripted("dbip");
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(groupclient_module_list_insert(chain.list, twin), 1);
        EXPECT_NE(err.text().find("Failed to add groupclient module dbip, module already exists.\n"), std::string::npos);
    }
    // A refused insert leaves ownership with the caller. The chain frees only the first "dbip", so
    // the twin has to be freed here.
    groupclient_module_free(twin);
    EXPECT_EQ(groupclient_module_list_count(chain.list), 1);
    EXPECT_NE(groupclient_module_list_find(chain.list, "dbip"), nullptr);
    EXPECT_EQ(groupclient_module_list_find(chain.list, "dbsubnet"), nullptr);
    groupclient_module *orphan = scripted("x");
    // Without a list the insert is refused with the same code 1, and the module again stays with
    // the caller.
    EXPECT_EQ(groupclient_module_list_insert(nullptr, orphan), 1);
    groupclient_module_free(orphan);

    // A persistent module stays alive when its chain is freed (the sanitizer sees the rest).
    groupclient_module *kept = scripted("kept");
    kept->persistent = 1;
    {
        Chain shortlived;
        ASSERT_EQ(groupclient_module_list_insert(shortlived.list, kept), 0);
    }
    // Reads the module after its chain is gone, which is valid only because of the persistent
    // flag.
    EXPECT_STREQ(kept->name, "kept");
    kept->persistent = 0;
    groupclient_module_free(kept);
}

int freed_private = 0;
void count_private_free(void *data)
{
    freed_private++;
    free(data);
}

TEST(GroupclientChain, PrivateDataIsSetOnceAndFreedWithTheModule)
{
    freed_private = 0;
    groupclient_module *m = scripted("m");
    ASSERT_NE(m, nullptr);
    void *first = malloc(4);
    void *second = malloc(4);
    EXPECT_EQ(groupclient_module_privatedata_set(m, first, count_private_free), 0);
    // The second set returns 1 and leaves the first pointer in place. The refused block still
    // belongs to the test, so it is released with plain free and does not raise the counter.
    EXPECT_EQ(groupclient_module_privatedata_set(m, second, count_private_free), 1);
    EXPECT_EQ(groupclient_module_privatedata_get(m), first);
    free(second);
    groupclient_module_free(m);
    EXPECT_EQ(freed_private, 1);
}

TEST(GroupclientServers, OrganisationIsTheTextAfterTheLastAt)
{
    // "site@a@b" gives "b". A name without "@" gives null, while a trailing "@" gives an empty
    // string, so the two outcomes are checked differently.
    struct Case {
        const char *name;
        const char *org;
    } cases[] = {{"bob@acme", "acme"}, {"site@a@b", "b"}, {"bob", nullptr}, {nullptr, nullptr}, {"bob@", ""}};
    for (const Case &c : cases) {
        const char *org = groupclient_module_parse_orgname(c.name);
        if (c.org == nullptr)
            EXPECT_EQ(org, nullptr) << (c.name ? c.name : "(none)");
        else
            EXPECT_STREQ(org, c.org) << c.name;
    }
}

int freed_tables = 0;
void count_table_free(void *data)
{
    freed_tables++;
    free(data);
}

TEST(GroupclientServers, RequestsAndRowsChooseTheirTenantsTable)
{
    freed_tables = 0;
    // The only operation given is the one that frees a server's table. The module keeps it as
    // server_data_free_func, and each server below is created with it.
    groupclient_module *m = groupclient_module_init("dbip", nullptr, nullptr, nullptr, nullptr, count_table_free,
                                                    nullptr);
    ASSERT_NE(m, nullptr);
    groupclient_server *acme = groupclient_module_server_init("acme", m->server_data_free_func);
    ASSERT_EQ(groupclient_module_server_insert(m, "127.0.0.2", acme), 0);
    ASSERT_EQ(groupclient_module_server_addip(m, "10.20.0.0/16", acme), 0);
    groupclient_server *other = groupclient_module_server_init("other", m->server_data_free_func);
    ASSERT_EQ(groupclient_module_server_insert(m, "::1", other), 0);

    // A second server of a known organisation, and an address that is not one: refused, undone.
    groupclient_server *again = groupclient_module_server_init("acme", m->server_data_free_func);
    groupclient_server *bad = groupclient_module_server_init("bad", m->server_data_free_func);
    {
        qxtest::StderrCapture err;
        // The address is new, so the organisation name alone causes this refusal.
        EXPECT_EQ(groupclient_module_server_insert(m, "127.0.0.9", again), 1);
        EXPECT_EQ(groupclient_module_server_insert(m, "not-an-address", bad), 1);
        const std::string log = err.text();
        EXPECT_NE(log.find("groupclient_module_server_insert: Found existing orgname acme in server tree for module dbip\n"),
                  std::string::npos) << log;
        EXPECT_NE(log.find("groupclient_module_server_insert: Could not insert ipaddress not-an-address into server "
                           "tree for module dbip\n"),
                  std::string::npos) << log;
    }
    // Neither server was taken over by the module, so the test frees both.
    groupclient_module_server_free(again);
    groupclient_module_server_free(bad);
    // Counts servers, not addresses: acme has two addresses but one entry.
    EXPECT_EQ(m->servers.list.size(), 2u);
    // The refused address must not leave its organisation name behind.
    EXPECT_EQ(groupclient_module_find_server_byorgname(m, "bad"), nullptr);

    struct Case {
        const char *address;
        groupclient_server *server;
    } by_ip[] = {{"127.0.0.2", acme}, {"10.20.3.4", acme}, {"::1", other}, {"127.0.0.1", nullptr}};
    for (const Case &c : by_ip) {
        qx_ipaddr ip{};
        ASSERT_EQ(qxnet_aton(c.address, &ip), 0);
        EXPECT_EQ(groupclient_module_find_server_byip(m, &ip), c.server) << c.address;
        EXPECT_EQ(groupclient_module_find_server_data_byip(m, &ip),
                  c.server ? &c.server->data : groupclient_module_default_server_data(m))
            << c.address;
    }
    qx_ipaddr ip{};
    ASSERT_EQ(qxnet_aton("127.0.0.2", &ip), 0);
    EXPECT_STREQ(groupclient_module_find_server_orgname_byip(m, &ip), "acme");

    // "x@y@other" selects other by its last part. No organisation, an unknown one and a null name
    // all fall back to the default slot.
    struct Row {
        const char *username;
        void **table;
    } by_name[] = {{"bob@acme", &acme->data},
                   {"x@y@other", &other->data},
                   {"carol", groupclient_module_default_server_data(m)},
                   {"dan@unknown", groupclient_module_default_server_data(m)},
                   {nullptr, groupclient_module_default_server_data(m)}};
    for (const Row &r : by_name)
        EXPECT_EQ(groupclient_module_find_server_data_byusername(m, r.username), r.table)
            << (r.username ? r.username : "(none)");

    // Every table goes with the module: two servers' and the default one.
    acme->data = malloc(1);
    other->data = malloc(1);
    *groupclient_module_default_server_data(m) = malloc(1);
    // The count of 3 also shows that freeing the two refused servers, which never held a table,
    // added nothing.
    groupclient_module_free(m);
    EXPECT_EQ(freed_tables, 3);
}

// The configuration load without modules, with unknown tokens, and the dump of a chain.
TEST(GroupclientConfig, UnknownTokensAreSkippedAndTheDumpListsModulesWithADump)
{
    configuration *config = config_configuration_create();
    ASSERT_NE(config, nullptr);
    // None of the three tokens names a known module, yet the load returns 0 and still leaves the
    // policy with a chain, an empty one.
    ASSERT_EQ(config_configuration_add_line(config, "groupclient_lookup_order foo qxlamx groupext"), 0);
    QuorvexPolicy policy{};
    std::string log;
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(groupclient_module_config_initialize(0, config, &policy, nullptr), 0);
        log = err.text();
    }
    for (const char *token : {"foo", "qxlamx", "groupext"})
        EXPECT_NE(log.find(std::string("Unknown groupclient_lookup_order value of '") + token +
                           "' specified. Ignored!\n"),
                  std::string::npos) << log;
    EXPECT_NE(log.find("Notice: Exclusive Global Filtering Enabled\n"), std::string::npos) << log;
    ASSERT_NE(policy.groupclient_modules, nullptr);
    ASSERT_NE(policy.groupclient_load_timestamp, nullptr);
    char *dump = groupclient_module_config_dump(config, &policy);
    // With nothing to list, a comment line takes the place of the lookup order.
    EXPECT_STREQ(dump, "groupclient_dynamic_clients 0\n# groupclient_lookup_order did not have any valid modules "
                       "loaded.  No configuration\n");
    free(dump);

    auto *chain = static_cast<groupclient_module_list *>(policy.groupclient_modules);
    ASSERT_EQ(groupclient_module_list_insert(chain, scripted("a=0", true, true)), 0);
    ASSERT_EQ(groupclient_module_list_insert(chain, scripted("nodump=0", true, false)), 0);
    ASSERT_EQ(groupclient_module_list_insert(chain, scripted("silent=0", true, true)), 0);
    dump = groupclient_module_config_dump(config, &policy);
    // "nodump=0" has no dump operation and is missing even from the order line. "silent=0" is
    // listed there but adds no text of its own.
    EXPECT_STREQ(dump, "groupclient_dynamic_clients 0\ngroupclient_lookup_order a=0 silent=0\n# a=0\n");
    free(dump);

    // Ends the chain together with the three modules inserted above, so they are not freed
    // separately, and resets both policy pointers.
    groupclient_module_config_terminate(0, &policy);
    EXPECT_EQ(policy.groupclient_modules, nullptr);
    EXPECT_EQ(policy.groupclient_load_timestamp, nullptr);
    config_configuration_free(config);
}

}  // namespace
