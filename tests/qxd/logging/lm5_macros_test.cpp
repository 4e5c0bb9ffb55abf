// The log graph macros over a configuration store and in whole builds: the lines each macro
// generates, the settings it copies to its writers, names that cannot become a writer, the
// reporter chain spliced into a connection, a reload that adds writers for new groups, and
// that reload beside a thread sending entries. Writers are recording stubs: no files.
#include "lm5_macros.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../policy/policy_rows.h"
#include "config.h"
#include "lm5_daemon_nodes.h"
#include "logger_entry.h"
#include "logger_logmod5.h"
#include "logmod5_dynamic_loader.h"
#include "mdburl.h"
#include "process.h"
#include "qxtest.h"

namespace {

using qxtest::PolicyObject;

// What the disk writers of a build got: per writer name, the group and user of every entry,
// and the max_file_count its settings gave it.
struct Written {
    // Guards the three maps below, since a reload may create writers on one thread while another
    // thread is sending entries to them.
    static inline std::mutex lock;
    // Keyed by the writer's globals pointer, because the call that receives entries gets that
    // pointer and not the writer's name.
    static inline std::map<const void *, std::string> names;
    static inline std::map<std::string, std::vector<std::string>> entries;
    static inline std::map<std::string, std::string> file_counts;
    static void clear()
    {
        std::lock_guard<std::mutex> hold(lock);
        names.clear();
        entries.clear();
        file_counts.clear();
    }
    // Returns a copy made under the lock. A writer nobody created and one that got no entries both
    // give an empty list.
    static std::vector<std::string> of(const std::string &writer)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = entries.find(writer);
        return it == entries.end() ? std::vector<std::string>{} : it->second;
    }
};

// The position in the table decides which call a function answers, so keep the order. The first
// function files the writer under its prefix and the second appends entries to that writer's list;
// the rest do nothing or return fixed results.
const qxd_lm5_nodes_writer_calls_type kRecordingWriter = {
    [](logger_local_ng_globals_type *global, int, const char *prefix, int, configuration *config, QuorvexPolicy *,
       void *) {
        std::lock_guard<std::mutex> hold(Written::lock);
        Written::names[global] = prefix;
        Written::entries[prefix];
        // Looks in the configuration this build was handed, which is how a test can tell which
        // setting reached a writer at start-up and which on a reload. An absent setting is
        // recorded as "".
        char *count = config_module_parse_string_index(config, prefix, "max_file_count", 0);
        Written::file_counts[prefix] = count != nullptr ? count : "";
        return 0;
    },
    [](logger_local_ng_globals_type *global, logger_entry *e, int n, int *done, long long *) {
        std::lock_guard<std::mutex> hold(Written::lock);
        std::vector<std::string> &into = Written::entries[Written::names[global]];
        // Stops after n entries or at the end of the list, whichever comes first. A null group or
        // user is recorded as an empty string, so "|u" would be an entry without a group.
        for (int i = 0; i < n && e != nullptr; i++, e = e->next)
            into.push_back(std::string(e->group != nullptr ? e->group : "") + "|" + (e->user != nullptr ? e->user : ""));
        // Reports the whole batch as done; the tests depend on that count coming back from
        // logger_logmod5_process.
        if (done != nullptr)
            *done = n;
        return n;
    },
    [](logger_local_ng_globals_type *, int) {},
    [](logger_local_ng_globals_type *, logger_entry *, int) { return 0; },
    [](logger_local_ng_globals_type *, configuration *, QuorvexPolicy *) { return strdup("# writer\n"); },
    [](logger_local_ng_globals_type *, int, QuorvexPolicy *) {},
};

// Stand-ins of the seven reporters: each passes every packet to its one down connection.
int passthrough_create(lm5_node_type *node, void *, void **private_data)
{
    *private_data = node;
    return 0;
}

int passthrough_packet(void *private_data, lm5_packet_type *packet)
{
    // The private data is the node itself, stored by passthrough_create, and it leads to the
    // graph. The 0 picks the one down connection.
    auto *node = static_cast<lm5_node_type *>(private_data);
    return lm5_graph_send_packet(node->graph, node, packet, 0);
}

int passthrough_factory(lm5_node_type *node, const char *name, configuration *)
{
    lm5_node_functions_type f = lm5_node_functions_initializer;
    f.create_func = passthrough_create;
    f.packet_handler_func = passthrough_packet;
    lm5_node_config_type limits{1, 1, 1, -1, 0};
    return lm5_node_init(node, nullptr, name, &f, &limits);
}

const char *const kReporterTypes[] = {"lm5_snmp_cats",       "lm5_snmp_groupcats",  "lm5_snmp_groupreqs",
                                      "lm5_snmp_clientcats", "lm5_snmp_clientreqs", "lm5_snmp_topdomains",
                                      "lm5_snmp_grouptopdomains"};

// Takes the place of the real registration through logmod5_dynamic_loader_register_reporters,
// which a test must set before build() runs the loader. Gives -1 at the first type that the
// registry refuses.
int register_passthrough_reporters(void)
{
    for (const char *type : kReporterTypes)
        if (logger_logmod5_register_node(type, passthrough_factory) != 0)
            return -1;
    return 0;
}

// The lines of one key in the order they were added, each as "key rest".
std::vector<std::string> lines_of(configuration *store, const char *key)
{
    std::vector<std::string> out;
    for (int i = 0;; i++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(store, key, &count, i);
        if (tokens == nullptr)
            break;
        std::string line;
        for (int t = 0; t < count; t++)
            line += (t > 0 ? " " : "") + std::string(tokens[t]);
        out.push_back(line);
    }
    return out;
}

// Owns its configuration and frees it at the end of its scope. Pass it by reference: a copy would
// hold the same pointer and free it again.
struct Store {
    configuration *conf = config_configuration_create();
    explicit Store(const std::vector<std::string> &lines = {}) { add(lines); }
    ~Store() { config_configuration_free(conf); }
    void add(const std::vector<std::string> &lines)
    {
        // The line goes in as an argument of "%s", because the function takes a format and a
        // percent sign in the line would otherwise be read as a directive.
        for (const std::string &line : lines)
            config_configuration_add_line(conf, "%s", line.c_str());
    }
    std::vector<std::string> operator[](const char *key) { return lines_of(conf, key); }
};

size_t count_of(const std::string &text, const std::string &line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        n++;
    return n;
}

// A log entry the test owns.
struct Entry {
    logger_entry *e = logger_logger_entry_new();
    Entry(const char *group, const char *user = "u", int type = 0)
    {
        free(e->group);
        e->group = strdup(group);
        free(e->user);
        e->user = strdup(user);
        e->type = type;
    }
    ~Entry() { logger_logger_entry_free(e); }
};

int send_one(const char *group, const char *user = "u")
{
    Entry entry(group, user);
    // Gives the number of entries processed, 1 on success. The tests look at Written right after
    // it, without waiting.
    return logger_logmod5_process(entry.e, 1);
}

// Whole builds with the loader's macros and recording writers.
class Lm5Macros : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registrations live outside the fixture, so what an earlier test registered has to go
        // before this one builds.
        logger_logmod5_registry_reset();
        logmod5_dynamic_loader_reset();
        qxd_lm5_nodes_writer_calls = kRecordingWriter;
        Written::clear();
    }
    void TearDown() override
    {
        // Ends the graph while the recording calls are still installed; with the default table
        // back first, writers opened by the recording calls could be closed by calls that did not
        // open them.
        logger_logmod5_config_terminate(1, nullptr);
        qxd_lm5_nodes_writer_calls = qxd_lm5_nodes_writer_calls_default;
        // The SNMP tests replace this hook; putting it back here also covers a test that stopped
        // at a failed ASSERT.
        logmod5_dynamic_loader_register_reporters = qxd_lm5_reporter_nodes_register;
        logmod5_dynamic_loader_reset();
        logger_logmod5_registry_reset();
        Written::clear();
    }
    // Loader, then the start-up build: its result and the error log.
    int build(Store &store, QuorvexPolicy *policy = nullptr, std::string *errors = nullptr)
    {
        qxtest::StderrCapture cap;
        // The loader has to run first: it supplies the macros and node types that the graph build
        // then looks up. The leading 1 means start-up; reload() passes 0.
        EXPECT_EQ(logmod5_dynamic_loader_config_initialize(1, store.conf, policy, nullptr), 0);
        int rc = logger_logmod5_config_initialize(1, store.conf, policy, nullptr);
        if (errors != nullptr)
            *errors = cap.text();
        return rc;
    }
    // Runs the graph build alone, without the loader. The captured text replaces what errors held,
    // so a count over it covers one reload.
    int reload(Store &store, QuorvexPolicy *policy, std::string *errors = nullptr)
    {
        qxtest::StderrCapture cap;
        int rc = logger_logmod5_config_initialize(0, store.conf, policy, nullptr);
        if (errors != nullptr)
            *errors = cap.text();
        return rc;
    }
};

TEST(Lm5MacrosHash, WritesOneWriterPerBucketInChannelOrder)
{
    struct Case {
        const char *name;
        std::vector<std::string> settings;
        const char *declaration;
        std::vector<std::string> writers;
    };
    // A writer's name is made of the type, the length or mask if one is set, a dash and the offset
    // if one is set, then bucket and size. Length 0 with offset -4 gives "group", "0", "-" and
    // "-4", hence hash_group0--4_0_of_1. A negative length drops out of the name.
    const Case cases[] = {
        {"username, length 2",
         {"N->hash_type username", "N->substring_length 2", "N->hash_size 2"},
         "lm5_username_hash N",
         {"hash_username2_0_of_2", "hash_username2_1_of_2"}},
        {"group", {"N->hash_type group", "N->hash_size 1"}, "lm5_group_hash N", {"hash_group_0_of_1"}},
        {"group, length 3", {"N->hash_type group", "N->hash_size 1", "N->substring_length 3"}, "lm5_group_hash N",
         {"hash_group3_0_of_1"}},
        {"group, length 0, offset -4",
         {"N->hash_type group", "N->hash_size 1", "N->substring_length 0", "N->substring_offset -4"},
         "lm5_group_hash N",
         {"hash_group0--4_0_of_1"}},
        {"group, negative length counts as 0",
         {"N->hash_type group", "N->hash_size 1", "N->substring_length -2"}, "lm5_group_hash N",
         {"hash_group_0_of_1"}},
        {"ip, mask 24", {"N->hash_type ip", "N->hash_size 4", "N->mask_size 24"}, "lm5_ip_hash N",
         {"hash_ip24_0_of_4", "hash_ip24_1_of_4", "hash_ip24_2_of_4", "hash_ip24_3_of_4"}},
        {"ip", {"N->hash_type ip", "N->hash_size 1"}, "lm5_ip_hash N", {"hash_ip_0_of_1"}},
        {"denied", {"N->hash_type denied", "N->hash_size 2"}, "lm5_denied_hash N",
         {"hash_denied_0_of_2", "hash_denied_1_of_2"}},
        {"url", {"N->hash_type url", "N->hash_size 1"}, "lm5_url_hash N", {"hash_url_0_of_1"}},
        {"type", {"N->hash_type type", "N->hash_size 1"}, "lm5_type_hash N", {"hash_type_0_of_1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store store(c.settings);
        store.add({"N->diskwriter->max_file_count 3", "N->diskwriter->logger_fields a b  c"});
        // The one store is both the source of the settings and the target of the generated lines,
        // as at start-up.
        ASSERT_EQ(qxd_lm5_macros_hash_expand(1, nullptr, "N", store.conf, nullptr, store.conf), 0);
        std::string declaration(c.declaration);
        std::string key = declaration.substr(0, declaration.find(' '));
        EXPECT_EQ(store[key.c_str()], std::vector<std::string>{declaration});
        std::vector<std::string> writers, connects;
        // The bucket number doubles as the channel, so bucket i has to be connected as channel i.
        // For "ip, mask 24" the last line is "logger_logmod5_connect N hash_ip24_3_of_4 3".
        for (size_t i = 0; i < c.writers.size(); i++) {
            writers.push_back("lm5_diskwriter " + c.writers[i]);
            connects.push_back("logger_logmod5_connect N " + c.writers[i] + " " + std::to_string(i));
            std::string prefix = c.writers[i] + "->";
            EXPECT_EQ(store[(prefix + "max_file_count").c_str()], std::vector<std::string>{prefix + "max_file_count 3"});
            EXPECT_EQ(store[(prefix + "logger_fields").c_str()],
                      std::vector<std::string>{prefix + "logger_fields a b  c"})
                << "the whole rest of the line is copied";
            EXPECT_TRUE(store[(prefix + "max_file_size").c_str()].empty()) << "only settings the macro has";
        }
        EXPECT_EQ(store["lm5_diskwriter"], writers);
        EXPECT_EQ(store["logger_logmod5_connect"], connects);
    }
}

TEST(Lm5MacrosHash, RefusesBadSizesAndTypes)
{
    const char *const size_error =
        "qxd_lm5_macro_hash_expand: missing or invalid (must be a power of 2) param N->hash_size\n";
    struct Case {
        std::vector<std::string> settings;
        const char *error;
    };
    // 2147483648 is a power of two but one more than a 32-bit signed integer holds; 2147483647
    // fits and is no power of two. Both fail like 0, 3, -1 and a missing size, with the same
    // message.
    const Case cases[] = {
        {{"N->hash_type group", "N->hash_size 0"}, size_error},
        {{"N->hash_type group", "N->hash_size 3"}, size_error},
        {{"N->hash_type group", "N->hash_size -1"}, size_error},
        {{"N->hash_type group", "N->hash_size 2147483648"}, size_error},
        {{"N->hash_type group", "N->hash_size 2147483647"}, size_error},
        {{"N->hash_type group"}, size_error},
        {{"N->hash_size 2"}, "qxd_lm5_macro_hash_expand: missing required param N->hash_type\n"},
        {{"N->hash_type mac", "N->hash_size 2"}, "qxd_lm5_macro_hash_expand: invalid hash type: mac\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings.back());
        Store store(c.settings);
        qxtest::StderrCapture cap;
        EXPECT_EQ(qxd_lm5_macros_hash_expand(1, nullptr, "N", store.conf, nullptr, store.conf), -1);
        std::string errors = cap.text();
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        // A refused macro must leave no writer or connection behind.
        EXPECT_TRUE(store["lm5_diskwriter"].empty());
        EXPECT_TRUE(store["logger_logmod5_connect"].empty());
    }
    // Settings come from one store and output goes to another, so an empty second store shows that
    // a reload generates nothing. Both macros still return 0, since having nothing to do is no
    // failure.
    Store reload({"N->hash_type url", "N->hash_size 2"});
    Store out;
    EXPECT_EQ(qxd_lm5_macros_hash_expand(0, nullptr, "N", reload.conf, nullptr, out.conf), 0);
    EXPECT_EQ(qxd_lm5_macros_all_snmp_expand(0, nullptr, "N", reload.conf, nullptr, out.conf), 0);
    EXPECT_TRUE(out["lm5_url_hash"].empty() && out["lm5_diskwriter"].empty()) << "start-up only";
}

TEST(Lm5MacrosHash, WriterSettingsOfTheFileWinAtStartUpOnly)
{
    // W has its own max_file_count but no ip_type. With one store as source and target, its 9
    // stays and ip_type 6 is copied.
    Store config({"N->diskwriter->max_file_count 3", "N->diskwriter->ip_type 6", "W->max_file_count 9"});
    EXPECT_EQ(qxd_lm5_macros_clone_disk_settings(config.conf, config.conf, "N", "W"), 0);
    EXPECT_EQ(config["W->max_file_count"], std::vector<std::string>{"W->max_file_count 9"});
    EXPECT_EQ(config["W->ip_type"], std::vector<std::string>{"W->ip_type 6"});
    // With a separate, empty target the 9 that W has in the source holds nothing back, and the
    // macro's 3 is written. A reload works this way.
    Store update;
    EXPECT_EQ(qxd_lm5_macros_clone_disk_settings(config.conf, update.conf, "N", "W"), 0);
    EXPECT_EQ(update["W->max_file_count"], std::vector<std::string>{"W->max_file_count 3"});
    EXPECT_EQ(update["W->ip_type"], std::vector<std::string>{"W->ip_type 6"});
}

TEST(Lm5MacrosMultiwriter, OneWriterPerNameAndADefault)
{
    PolicyObject p;
    // The last field of the long rows is the tag: a_b/c and g3 share t2, g4 has t4 and g1 has
    // none.
    p.groups({"g1|1|\\N|0|\\N|\\N|8", "a_b/c|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|t2",
              "g3|3|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|t2", "g4|4|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|t4"});
    {
        Store store({"N->logger_field group", "N->diskwriter->max_file_count 3"});
        ASSERT_EQ(qxd_lm5_macros_multiwriter_expand(1, nullptr, "N", store.conf, &p.policy, store.conf), 0);
        EXPECT_EQ(store["lm5_group_multiwriter"], std::vector<std::string>{"lm5_group_multiwriter N"});
        EXPECT_EQ(store["lm5_diskwriter"],
                  (std::vector<std::string>{"lm5_diskwriter group_-", "lm5_diskwriter group_g1",
                                            "lm5_diskwriter group_a-b-c", "lm5_diskwriter group_g3",
                                            "lm5_diskwriter group_g4"}));
        // The last word is the group's real name, by which entries are matched, while the writer's
        // name has "_" and "/" replaced: a_b/c is the channel, group_a-b-c the writer. The default
        // comes first and has no channel name.
        EXPECT_EQ(store["logger_logmod5_connect"],
                  (std::vector<std::string>{"logger_logmod5_connect N group_-", "logger_logmod5_connect N group_g1 g1",
                                            "logger_logmod5_connect N group_a-b-c a_b/c",
                                            "logger_logmod5_connect N group_g3 g3",
                                            "logger_logmod5_connect N group_g4 g4"}));
        EXPECT_EQ(store["group_-->max_file_count"], std::vector<std::string>{"group_-->max_file_count 3"});
        EXPECT_EQ(store["group_a-b-c->max_file_count"], std::vector<std::string>{"group_a-b-c->max_file_count 3"});
    }
    {
        // Two groups share t2 and get one writer between them; g1 has no tag and adds none.
        Store store({"N->logger_field tag"});
        ASSERT_EQ(qxd_lm5_macros_multiwriter_expand(1, nullptr, "N", store.conf, &p.policy, store.conf), 0);
        EXPECT_EQ(store["lm5_tag_multiwriter"], std::vector<std::string>{"lm5_tag_multiwriter N"});
        EXPECT_EQ(store["lm5_diskwriter"], (std::vector<std::string>{"lm5_diskwriter tag_-", "lm5_diskwriter tag_t2",
                                                                     "lm5_diskwriter tag_t4"}))
            << "one writer per distinct tag";
    }
    {
        // The event names do not come from the policy, so a null policy is enough here.
        Store store({"N->logger_field type"});
        ASSERT_EQ(qxd_lm5_macros_multiwriter_expand(1, nullptr, "N", store.conf, nullptr, store.conf), 0);
        EXPECT_EQ(store["lm5_type_multiwriter"], std::vector<std::string>{"lm5_type_multiwriter N"});
        std::vector<std::string> got = store["lm5_diskwriter"];
        ASSERT_EQ(got.size(), 9u) << "the default and events 1 to 8";
        EXPECT_EQ(got.front(), "lm5_diskwriter type_-");
        EXPECT_EQ(got[1], "lm5_diskwriter type_bandwidth");
        EXPECT_EQ(got.back(), "lm5_diskwriter type_keyword");
        for (const std::string &line : store["logger_logmod5_connect"])
            EXPECT_EQ(line.find("policies"), std::string::npos) << "event 0 goes to the default: " << line;
    }
    struct Bad {
        std::vector<std::string> settings;
        const char *error;
    };
    const Bad bad[] = {
        {{"N->logger_field x"}, "qxd_lm5_macro_multiwriter_expand: invalid value 'x' for N->logger_field\n"},
        {{}, "qxd_lm5_macro_multiwriter_expand: missing required param N->logger_field\n"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.error);
        Store store(b.settings);
        qxtest::StderrCapture cap;
        EXPECT_EQ(qxd_lm5_macros_multiwriter_expand(1, nullptr, "N", store.conf, &p.policy, store.conf), -1);
        std::string errors = cap.text();
        EXPECT_NE(errors.find(b.error), std::string::npos) << errors;
        // A refusal leaves not even the default writer behind.
        EXPECT_TRUE(store["lm5_diskwriter"].empty());
    }
}

// Names that would split a generated line or declare one writer twice get none of their own;
// the build goes on and their entries reach the default writer.
TEST_F(Lm5Macros, NamesThatCannotBeAWriterGoToTheDefault)
{
    PolicyObject p;
    // A blank, a tab and the 0x7f character each make a name unusable. "a_b" comes first and takes
    // group_a-b, so "a-b", which would lead to the same writer name, is refused; the row order of
    // the two matters to the expectations below. "-" would collide with the default, group_-.
    const std::vector<std::string> rows = {"g1|1|\\N|0|\\N|\\N|8",       "sales team|2|\\N|0|\\N|\\N|8",
                                           "a_b|3|\\N|0|\\N|\\N|8",      "a-b|4|\\N|0|\\N|\\N|8",
                                           "tab\there|5|\\N|0|\\N|\\N|8", "del\x7f|6|\\N|0|\\N|\\N|8",
                                           "-|7|\\N|0|\\N|\\N|8"};
    p.groups(rows);
    Store store({"lm5_entry entry", "lm5_multiwriter_macro mw", "mw->logger_field group",
                 "logger_logmod5_connect entry mw"});
    std::string errors;
    ASSERT_EQ(build(store, &p.policy, &errors), 0) << errors;
    for (const char *name : {"sales team", "a-b", "tab\there", "del\x7f", "-"}) {
        std::string line = std::string("qxd_lm5_macro_multiwriter_expand: '") + name +
                           "' gets no writer of its own, its entries go to group_-\n";
        EXPECT_EQ(count_of(errors, line), 1u) << name << " in\n" << errors;
    }
    EXPECT_EQ(count_of(errors, "gets no writer of its own"), 5u) << errors;
    EXPECT_EQ(store["logger_logmod5_connect"],
              (std::vector<std::string>{"logger_logmod5_connect entry mw", "logger_logmod5_connect mw group_-",
                                        "logger_logmod5_connect mw group_g1 g1",
                                        "logger_logmod5_connect mw group_a-b a_b"}));
    // A name without a writer must still be logged: the call returns 1 for it too.
    for (const char *group : {"g1", "sales team", "a_b", "a-b", "-"})
        EXPECT_EQ(send_one(group), 1) << group;
    EXPECT_EQ(Written::of("group_g1"), std::vector<std::string>{"g1|u"});
    EXPECT_EQ(Written::of("group_a-b"), std::vector<std::string>{"a_b|u"});
    // "a-b" is here although a writer called group_a-b exists, because entries are matched by the
    // group name on the connection, which is a_b for that writer. The list is in the order of
    // sending.
    EXPECT_EQ(Written::of("group_-"), (std::vector<std::string>{"sales team|u", "a-b|u", "-|u"}));

    // Every load says it again, once.
    ASSERT_EQ(reload(store, &p.policy, &errors), 0) << errors;
    // Five and not ten, because reload() hands back its own output alone.
    EXPECT_EQ(count_of(errors, "gets no writer of its own"), 5u) << errors;
}

TEST_F(Lm5Macros, ReloadAddsWritersOfNewGroupsWithTheMacrosSettingsOnly)
{
    PolicyObject p;
    p.groups({"g1|1|\\N|0|\\N|\\N|8"});
    // The file has a setting for group_g3 although no such group exists yet; it is there to show
    // that a reload does not apply it to the new writer.
    Store store({"lm5_entry entry", "lm5_multiwriter_macro mw", "mw->logger_field group",
                 "mw->diskwriter->max_file_count 3", "group_g1->max_file_count 9", "group_g3->max_file_count 9",
                 "logger_logmod5_connect entry mw"});
    std::string errors;
    ASSERT_EQ(build(store, &p.policy, &errors), 0) << errors;
    EXPECT_EQ(Written::file_counts["group_g1"], "9") << "at start-up the file's setting wins";
    EXPECT_EQ(Written::file_counts["group_-"], "3");

    p.groups({"g3|3|\\N|0|\\N|\\N|8", "x y|4|\\N|0|\\N|\\N|8"});
    ASSERT_EQ(reload(store, &p.policy, &errors), 0) << errors;
    EXPECT_EQ(count_of(errors, "'x y' gets no writer of its own, its entries go to group_-\n"), 1u) << errors;
    EXPECT_EQ(Written::file_counts["group_g3"], "3") << "on reload only the macro's settings reach new writers";
    EXPECT_EQ(Written::file_counts.size(), 3u) << "no second writer for g1 or the default";
    // The policy has not changed since the last reload, so g3 must be recognised as connected and
    // not be added again.
    ASSERT_EQ(reload(store, &p.policy, &errors), 0) << "a reload without new groups adds nothing: " << errors;

    for (const char *group : {"g1", "g3", "x y", "nosuch"})
        EXPECT_EQ(send_one(group), 1) << group;
    EXPECT_EQ(Written::of("group_g1"), std::vector<std::string>{"g1|u"});
    EXPECT_EQ(Written::of("group_g3"), std::vector<std::string>{"g3|u"});
    EXPECT_EQ(Written::of("group_-"), (std::vector<std::string>{"x y|u", "nosuch|u"}));
}

TEST_F(Lm5Macros, HashMacroWritersTakeTheEntriesTheirBucketNames)
{
    Store store({"lm5_entry entry", "lm5_hash_macro hm", "hm->hash_type username", "hm->substring_length 2",
                 "hm->hash_size 2", "logger_logmod5_connect entry hm"});
    std::string errors;
    ASSERT_EQ(build(store, nullptr, &errors), 0) << errors;
    const char *const users[] = {"alice", "bob", "carol", "dave", "erin", "frank", "al"};
    for (const char *user : users)
        EXPECT_EQ(send_one("g", user), 1);
    for (const char *user : users) {
        // The same length 2 and size 2 as in the settings of hm. "al" and "alice" begin with the
        // same two letters, so both belong to one writer.
        std::string writer = "hash_username2_" + std::to_string(mdburl_poolid(user, 2, 2)) + "_of_2";
        std::vector<std::string> got = Written::of(writer);
        EXPECT_NE(std::find(got.begin(), got.end(), std::string("g|") + user), got.end()) << user << " in " << writer;
    }
    // Seven entries were sent and each was found in its bucket above, so a sum of 7 rules out a
    // second copy.
    EXPECT_EQ(Written::of("hash_username2_0_of_2").size() + Written::of("hash_username2_1_of_2").size(), 7u);
}

TEST_F(Lm5Macros, SnmpMacroSplicesTheReporterChainIntoItsConnection)
{
    logmod5_dynamic_loader_register_reporters = register_passthrough_reporters;
    Store store({"lm5_entry entry", "lm5_diskwriter disk", "lm5_snmp_macro rep", "logger_logmod5_connect entry rep",
                 "logger_logmod5_connect rep disk"});
    std::string errors;
    ASSERT_EQ(build(store, nullptr, &errors), 0) << errors;
    // The line "rep disk" has given way to a chain: it starts at the macro's name, runs through
    // the six generated nodes and ends at disk, the former downstream. The line "entry rep" is as
    // it was.
    EXPECT_EQ(store["logger_logmod5_connect"],
              (std::vector<std::string>{
                  "logger_logmod5_connect entry rep", "logger_logmod5_connect rep groupcats",
                  "logger_logmod5_connect groupcats groupreqs", "logger_logmod5_connect groupreqs clientcats",
                  "logger_logmod5_connect clientcats clientreqs", "logger_logmod5_connect clientreqs topdomains",
                  "logger_logmod5_connect topdomains grouptopdomains",
                  "logger_logmod5_connect grouptopdomains disk"}));
    // The macro's own name goes to the first reporter, which is why the connection into it needs
    // no change. The six others have fixed names.
    const std::pair<const char *, const char *> declared[] = {
        {"lm5_snmp_cats", "rep"},         {"lm5_snmp_groupcats", "groupcats"},
        {"lm5_snmp_groupreqs", "groupreqs"}, {"lm5_snmp_clientcats", "clientcats"},
        {"lm5_snmp_clientreqs", "clientreqs"}, {"lm5_snmp_topdomains", "topdomains"},
        {"lm5_snmp_grouptopdomains", "grouptopdomains"}};
    for (const auto &[type, name] : declared)
        EXPECT_EQ(store[type], std::vector<std::string>{std::string(type) + " " + name});
    EXPECT_EQ(send_one("g1"), 1);
    EXPECT_EQ(send_one("g2"), 1);
    EXPECT_EQ(Written::of("disk"), (std::vector<std::string>{"g1|u", "g2|u"})) << "through all seven";
}

TEST_F(Lm5Macros, SnmpMacroFailuresFailTheBuild)
{
    logmod5_dynamic_loader_register_reporters = register_passthrough_reporters;
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        const char *error;  // none: the macro's own failure
        const char *kept;   // a connect line that stays, or none
    };
    // The first two cases give the macro no downstream to put its chain in front of. Two macros
    // would both declare groupcats and the other fixed names, so they cannot share a graph. A
    // connection with a third word is not spliced: its line stays, and the graph is refused for
    // its number of connections.
    const Case cases[] = {
        {"no connect line of its own", {"lm5_snmp_macro rep", "logger_logmod5_connect entry rep"}, nullptr, nullptr},
        {"a connect line without a downstream name",
         {"lm5_snmp_macro rep", "logger_logmod5_connect entry rep", "logger_logmod5_connect rep"}, nullptr, nullptr},
        {"two macros",
         {"lm5_diskwriter disk2", "lm5_snmp_macro rep", "lm5_snmp_macro rep2", "logger_logmod5_connect entry rep",
          "logger_logmod5_connect rep disk", "logger_logmod5_connect entry rep2", "logger_logmod5_connect rep2 disk2"},
         "groupcats", nullptr},
        {"a named connection",
         {"lm5_snmp_macro rep", "logger_logmod5_connect entry rep", "logger_logmod5_connect rep disk x"},
         "lm5_graph_finalize: node has wrong number of down connections\n", "logger_logmod5_connect rep disk x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so each case clears what the build before it
        // registered.
        logger_logmod5_registry_reset();
        logmod5_dynamic_loader_reset();
        Store store({"lm5_entry entry", "lm5_diskwriter disk"});
        store.add(c.lines);
        std::string errors;
        EXPECT_EQ(build(store, nullptr, &errors), -1);
        const char *error = c.error != nullptr ? c.error : "logger_logmod5: couldnt expand the macro lm5_snmp_macro\n";
        EXPECT_NE(errors.find(error), std::string::npos) << errors;
        if (c.kept != nullptr) {
            std::vector<std::string> connects = store["logger_logmod5_connect"];
            EXPECT_NE(std::find(connects.begin(), connects.end(), c.kept), connects.end());
        }
        // A failed start-up must not leave the graph marked as initialized.
        EXPECT_EQ(logger_logmod5_initialized.load(), 0);
    }
}

// The configuration thread connects new writers to the running multi-writer while a logger
// thread keeps sending: every entry lands in exactly one writer, and once its group's writer
// exists, in that one.
TEST_F(Lm5Macros, ReloadConnectsWritersBesideAThreadSendingEntries)
{
    PolicyObject p;
    // g0 alone has a writer at first; g1 to g7 arrive one per reload, and until then their entries
    // go to group_-.
    p.groups({"g0|100|\\N|0|\\N|\\N|8"});
    Store store({"lm5_entry entry", "lm5_multiwriter_macro mw", "mw->logger_field group",
                 "logger_logmod5_connect entry mw"});
    std::string errors;
    ASSERT_EQ(build(store, &p.policy, &errors), 0) << errors;
    const int kGroups = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::string all_errors;
    std::thread logger([&] {
        std::vector<std::string> names;
        for (int g = 0; g < kGroups; g++)
            names.push_back("g" + std::to_string(g));
        while (!stop.load()) {
            // Held by pointer: a growing vector then moves the pointers and does not copy an
            // Entry, whose destructor frees what it holds.
            std::vector<std::unique_ptr<Entry>> batch;
            for (int g = 0; g < kGroups; g++)
                batch.push_back(std::make_unique<Entry>(names[static_cast<size_t>(g)].c_str()));
            for (size_t i = 0; i + 1 < batch.size(); i++)
                batch[i]->e->next = batch[i + 1]->e;
            EXPECT_EQ(logger_logmod5_process(batch[0]->e, kGroups), kGroups);
            // Cuts the chain before the batch is destroyed: each Entry frees its own logger_entry,
            // and none may be reached through a neighbour as well.
            for (auto &entry : batch)
                entry->e->next = nullptr;
            // Raised after the batch has been processed, so a higher count tells the waiting
            // thread that a whole batch has passed.
            sent.fetch_add(kGroups);
        }
    });
    // Each reload starts while batches are flowing.
    for (int g = 1; g < kGroups; g++) {
        int so_far = sent.load();
        EXPECT_TRUE(qxtest::wait_until([&] { return sent.load() > so_far; }));
        std::string row = "g" + std::to_string(g) + "|" + std::to_string(100 + g) + "|\\N|0|\\N|\\N|8";
        p.groups({row});
        EXPECT_EQ(reload(store, &p.policy, &errors), 0) << errors;
        // reload() overwrites errors, so the text of all reloads is collected here for the final
        // message.
        all_errors += errors;
    }
    int so_far = sent.load();
    EXPECT_TRUE(qxtest::wait_until([&] { return sent.load() > so_far; }));
    stop.store(true);
    // The join comes before the results are read: from here on sent is final and no entry is on
    // its way.
    logger.join();
    // One more batch after the last reload: every group has its writer now.
    for (int g = 0; g < kGroups; g++)
        EXPECT_EQ(send_one(("g" + std::to_string(g)).c_str()), 1);
    // Where an entry of g5 ended depends on timing, group_- before its reload and group_g5 after
    // it, but the sum over all writers does not.
    size_t total = Written::of("group_-").size();
    for (int g = 0; g < kGroups; g++) {
        std::string writer = "group_g" + std::to_string(g);
        std::vector<std::string> got = Written::of(writer);
        ASSERT_FALSE(got.empty()) << writer;
        for (const std::string &e : got)
            EXPECT_EQ(e, "g" + std::to_string(g) + "|u") << writer;
        total += got.size();
    }
    std::string per_group;
    for (int g = 0; g < kGroups; g++) {
        std::string name = "g" + std::to_string(g);
        size_t n = Written::of("group_" + name).size();
        // A group's number is what its own writer holds plus its share of group_-. Every batch has
        // one entry per group, so the eight numbers should be equal, and one that differs names
        // the group that lost or gained entries.
        for (const std::string &e : Written::of("group_-"))
            n += e == name + "|u" ? 1 : 0;
        per_group += name + ":" + std::to_string(n) + " ";
    }
    // After 50 batches, for example, sent is 400 and the writers together must hold 408.
    EXPECT_EQ(total, static_cast<size_t>(sent.load() + kGroups))
        << "no entry lost or doubled\n" << per_group << "\n" << all_errors;
}

}  // namespace
