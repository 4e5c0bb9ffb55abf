// The hash, filter and multi-writer nodes: each chooser over its settings, the settings that fail
// a node, the split of a batch into per-channel sub-lists with the caller's links put back,
// buckets and filter channels without a writer, multi-writer routing by name, and the dumps.
#include "lm5_hash_nodes.h"

#include <arpa/inet.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../liblogmod5/lm5_test_nodes.h"
#include "config.h"
#include "http_method.h"
#include "lm5_pkt_f_log_entries.h"
#include "logger_entries.h"
#include "mdburl.h"
#include "qxtest.h"

namespace {

using lm5test::TestNode;
using factory_func = int (*)(lm5_node_type *, const char *, configuration *);

struct Conf {
    configuration *conf = config_configuration_create();
    explicit Conf(const std::vector<std::string> &lines = {})
    {
        for (const std::string &line : lines)
            config_configuration_add_line(conf, "%s", line.c_str());
    }
    ~Conf() { config_configuration_free(conf); }
};

// A node made by a factory, freed with the test.
struct Node {
    lm5_node_type node{};
    // The factory's result. The private data and the chooser may be used only when it is 0, so
    // tests check it first.
    int rc;
    std::string errors;
    Node(factory_func factory, const std::vector<std::string> &lines, const char *name = "n")
    {
        // The store is freed at the end of this constructor while the node is used long after it,
        // so the node cannot rely on strings inside the store.
        Conf conf(lines);
        qxtest::StderrCapture cap;
        rc = factory(&node, name, conf.conf);
        errors = cap.text();
    }
    ~Node()
    {
        // Only a node whose factory succeeded is freed; the cases with bad settings leave nothing
        // to release here.
        if (rc == 0)
            lm5_node_free(&node);
    }
    qxd_lm5_hash_nodes_type *priv() { return static_cast<qxd_lm5_hash_nodes_type *>(node.private_data); }
    // Calls the chooser directly, without a graph or a packet, and hands it the node's filter data
    // as its last argument.
    int choose(logger_entry *e, int buckets) { return priv()->hash_func(e, buckets, priv()->filter); }
    std::string dump()
    {
        char *text = nullptr;
        int n = lm5_node_run_config_dump(&node, &text);
        std::string out = n < 0 || text == nullptr ? "<none>" : text;
        free(text);
        return out;
    }
};

struct Entries : qxtest::LoggerEntries {
    using LoggerEntries::LoggerEntries;
    // A snapshot of the next pointers. Comparing one from before a send with one from after it
    // shows whether the node put the chain back.
    std::vector<logger_entry *> links()
    {
        std::vector<logger_entry *> out;
        for (logger_entry *e : list)
            out.push_back(e->next);
        return out;
    }
};

// An empty list gives an empty set, which the filters do not treat the same as an entry that has
// no set at all.
cat_t *cats_of(const std::vector<uint32_t> &numbers)
{
    cat_t *set = category_new();
    for (uint32_t n : numbers)
        category_add_number(set, n);
    return set;
}

// src -> node under test -> one sink per connection; each sink records the sub-lists it got.
struct Split {
    lm5test::Graph g;
    TestNode src;
    Node under;
    std::vector<std::unique_ptr<TestNode>> sinks;
    std::vector<std::vector<std::vector<logger_entry *>>> got;  // per sink, per packet
    // Ends up as the result of finalize or, if the last connection was refused, of that
    // connection. A test that wants a refusal therefore puts the bad connection last.
    int built = -1;
    std::string build_errors;

    // Builds the whole graph, with the node under test named "n". The sinks are connected in
    // order, so sink i sits on down channel i. The connection names go by position too, and a sink
    // beyond the end of names is connected without one.
    Split(factory_func factory, const std::vector<std::string> &lines, int writers,
          const std::vector<const char *> &names = {})
        : under(factory, lines)
    {
        EXPECT_EQ(0, under.rc) << under.errors;
        EXPECT_EQ(0, src.init("src", lm5test::policy(1, 0, 1, 0, 0), 0));
        EXPECT_EQ(0, g.add(src));
        EXPECT_EQ(0, lm5_graph_add_node(&g.graph, &under.node));
        EXPECT_EQ(0, g.connect("src", "n"));
        // Sized before any packet can arrive, because the handlers index it by their channel
        // number.
        got.resize(static_cast<size_t>(writers));
        qxtest::StderrCapture cap;
        for (int i = 0; i < writers; i++) {
            // On the heap, so the graph's reference to the sink stays good when the vector of
            // sinks grows.
            auto sink = std::make_unique<TestNode>();
            std::string name = "w" + std::to_string(i);
            // Captures this object's address, so a Split must stay where it was built.
            sink->on_packet = [this, i](TestNode &self, lm5_packet_type *packet, int) {
                logger_entry *e = nullptr;
                size_t count = 0;
                qxd_lm5_pkt_f_log_entries_extract(packet, &e, &count);
                std::vector<logger_entry *> seen;
                for (size_t k = 0; k < count && e != nullptr; k++, e = e->next)
                    seen.push_back(e);
                // The walk above stops at the packet's count, and the chain has to end at that
                // very place. A sub-list not cut off from the caller's chain would still have an
                // entry here.
                EXPECT_EQ(e, nullptr) << "a sub-list ends with its count";
                got[static_cast<size_t>(i)].push_back(seen);
                // The test sets result to -1 to have this sink refuse its sub-list.
                return self.result;
            };
            EXPECT_EQ(0, sink->init(name.c_str(), lm5test::policy(0, 1, 0, -1, 0), lm5test::SLOT_HANDLER));
            EXPECT_EQ(0, g.add(*sink));
            const char *conn = static_cast<size_t>(i) < names.size() ? names[static_cast<size_t>(i)] : nullptr;
            built = lm5_graph_set_connection(&g.graph, "n", name.c_str(), conn);
            sinks.push_back(std::move(sink));
        }
        if (built == 0)
            built = lm5_graph_finalize(&g.graph);
        build_errors = cap.text();
    }
    ~Split()
    {
        // Needed here because the members go in reverse order: the sinks and the node under test
        // would otherwise be destroyed before the graph that refers to them.
        lm5_graph_destroy(&g.graph);
    }
    // Sends one batch and overwrites errors with what this send alone printed, so a quiet send
    // leaves an empty string. Freeing the packet leaves the entries with the caller, and the tests
    // send the same ones again.
    int send(logger_entry *head, size_t count, std::string *errors = nullptr)
    {
        lm5_packet_type packet{};
        EXPECT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, head, count, 0));
        qxtest::StderrCapture cap;
        int rc = lm5_graph_send_packet_blocking(&g.graph, &src.node, &packet, 0);
        if (errors != nullptr)
            *errors = cap.text();
        lm5_packet_free(&packet);
        return rc;
    }
    // Every entry a sink got, flattened.
    std::vector<logger_entry *> all(size_t sink)
    {
        std::vector<logger_entry *> out;
        for (auto &p : got[sink])
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

// The last column is the text that should be hashed, and the test hashes it itself with
// mdburl_poolid. A negative offset counts from the end, so -3 turns "abcdef" into "def"; offset 1
// with length 2 gives "bc"; an offset past the end leaves an empty text. A missing field is hashed
// as "-".
TEST(Lm5HashNodes, HashChoosersReadTheirFieldAndSettings)
{
    struct Case {
        const char *name;
        factory_func factory;
        std::vector<std::string> lines;
        const char *text;  // field value (none: field absent)
        const char *hashed;
    };
    const Case cases[] = {
        {"group offset -3", qxd_lm5_hash_nodes_grp_init, {"n->substring_offset -3"}, "abcdef", "def"},
        {"group offset past end", qxd_lm5_hash_nodes_grp_init, {"n->substring_offset 10"}, "abc", ""},
        {"group offset 1 length 2", qxd_lm5_hash_nodes_grp_init, {"n->substring_offset 1", "n->substring_length 2"},
         "abcdef", "bc"},
        {"no group", qxd_lm5_hash_nodes_grp_init, {}, nullptr, "-"},
        {"user offset -3", qxd_lm5_hash_nodes_username_init, {"n->substring_offset -3"}, "abcdef", "def"},
        {"user length 2 offset 1", qxd_lm5_hash_nodes_username_init, {"n->substring_offset 1", "n->substring_length 2"},
         "abcdef", "bc"},
        {"no user", qxd_lm5_hash_nodes_username_init, {}, nullptr, "-"},
        {"url", qxd_lm5_hash_nodes_url_init, {}, "http://a.test/x", "http://a.test/x"},
        {"no url", qxd_lm5_hash_nodes_url_init, {}, nullptr, "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Node n(c.factory, c.lines);
        ASSERT_EQ(n.rc, 0) << n.errors;
        // With 2 buckets a wrong text would still match about half the time. The larger counts
        // make such a chance hit unlikely.
        for (int buckets : {2, 8, 64}) {
            Entries e(1);
            // The factory decides which field its chooser reads, so the text goes into that one;
            // whatever is neither group nor url is the user.
            char **field = c.factory == qxd_lm5_hash_nodes_grp_init ? &e[0]->group
                           : c.factory == qxd_lm5_hash_nodes_url_init ? &e[0]->url
                                                                       : &e[0]->user;
            qxtest::set_entry_text(field, c.text);
            EXPECT_EQ(n.choose(e[0], buckets), static_cast<int>(mdburl_poolid(c.hashed, strlen(c.hashed), buckets)))
                << buckets;
        }
    }
}

TEST(Lm5HashNodes, IpDeniedAndTypeHashes)
{
    struct Case {
        std::vector<std::string> lines;
        const char *address;
        int buckets;
        int expected;
    };
    const Case cases[] = {
        // 10 + 20 + (0xf3 >> 4 = 15) = 45
        {{"n->mask_size 20"}, "10.20.243.7", 64, 45},
        {{"n->mask_size 0"}, "10.20.243.7", 64, 0},
        {{"n->mask_size 32"}, "10.20.243.7", 512, 280},
        {{"n->mask_size 40"}, "10.20.243.7", 512, 280},
        {{}, "10.20.243.7", 512, 280},
        {{}, "255.255.255.255", 2048, 1020},
        {{}, "::ff:1", 512, 256},
        {{"n->mask_size -4"}, "10.20.243.7", 64, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address + (c.lines.empty() ? std::string() : " " + c.lines[0]));
        Node n(qxd_lm5_hash_nodes_ip_init, c.lines);
        ASSERT_EQ(n.rc, 0) << n.errors;
        Entries e(1);
        ASSERT_EQ(qxnet_aton(c.address, &e[0]->ip), 0);
        EXPECT_EQ(n.choose(e[0], c.buckets), c.expected);
    }

    Node denied(qxd_lm5_hash_nodes_denied_init, {});
    Entries e(1);
    e[0]->status = 1;
    // The status is reduced to the number of buckets, so with a single bucket a denied entry also
    // lands in bucket 0.
    EXPECT_EQ(denied.choose(e[0], 1), 0);
    EXPECT_EQ(denied.choose(e[0], 2), 1);
    e[0]->status = 0;
    EXPECT_EQ(denied.choose(e[0], 2), 0);

    Node type(qxd_lm5_hash_nodes_type_init, {});
    e[0]->type = 5;
    // 5 modulo 4 is 1.
    EXPECT_EQ(type.choose(e[0], 4), 1);
    e[0]->type = -1;
    // A negative type has no bucket. The chooser passes that on as a negative number, and the
    // split below turns it into a failed packet.
    EXPECT_LT(type.choose(e[0], 4), 0);
}

TEST(Lm5HashNodes, FilterChoosersAndTheirBadSettings)
{
    struct Case {
        const char *name;
        factory_func factory;
        std::vector<std::string> lines;
        // Puts the tested value into a fresh entry. It is null for the settings that fail the
        // node, as no entry is ever chosen for there.
        std::function<void(logger_entry *)> entry;
        int expected;         // channel, or -1 when the node fails
        const char *error;    // for a failing node
    };
    // Each of these helpers makes a function that sets one field. They keep only the pointer to
    // the text, which is enough because the texts are string literals.
    auto group = [](const char *g) { return [g](logger_entry *e) { qxtest::set_entry_text(&e->group, g); }; };
    auto user = [](const char *u) { return [u](logger_entry *e) { qxtest::set_entry_text(&e->user, u); }; };
    auto url = [](const char *u) { return [u](logger_entry *e) { qxtest::set_entry_text(&e->url, u); }; };
    auto ip = [](const char *a) { return [a](logger_entry *e) { qxnet_aton(a, &e->ip); }; };
    auto status = [](int s) { return [s](logger_entry *e) { e->status = s; }; };
    auto type = [](int t) { return [t](logger_entry *e) { e->type = t; }; };
    const Case cases[] = {
        {"group equal", qxd_lm5_hash_nodes_grp_filter_init, {"n->filter g1"}, group("g1"), 0, nullptr},
        {"group other", qxd_lm5_hash_nodes_grp_filter_init, {"n->filter g1"}, group("g10"), 1, nullptr},
        {"group absent vs -", qxd_lm5_hash_nodes_grp_filter_init, {"n->filter -"}, group(nullptr), 0, nullptr},
        {"user equal", qxd_lm5_hash_nodes_username_filter_init, {"n->filter bob"}, user("bob"), 0, nullptr},
        {"user case", qxd_lm5_hash_nodes_username_filter_init, {"n->filter bob"}, user("Bob"), 1, nullptr},
        {"ip equal", qxd_lm5_hash_nodes_ip_filter_init, {"n->filter 10.0.0.1"}, ip("10.0.0.1"), 0, nullptr},
        {"ip v4 filter, v6 entry", qxd_lm5_hash_nodes_ip_filter_init, {"n->filter 10.0.0.1"}, ip("::a00:1"), 1,
         nullptr},
        {"ip bad", qxd_lm5_hash_nodes_ip_filter_init, {"n->filter 10.0.0.x"}, nullptr, -1,
         "qxd_lm5_hash_nodes_filter_init: '10.0.0.x' is a bad ip filter\n"},
        {"denied on denied", qxd_lm5_hash_nodes_denied_filter_init, {"n->filter denied"}, status(1), 0, nullptr},
        {"denied on allowed", qxd_lm5_hash_nodes_denied_filter_init, {"n->filter denied"}, status(0), 1, nullptr},
        {"allowed on allowed", qxd_lm5_hash_nodes_denied_filter_init, {"n->filter allowed"}, status(0), 0, nullptr},
        {"allowed on status 2", qxd_lm5_hash_nodes_denied_filter_init, {"n->filter allowed"}, status(2), 1, nullptr},
        {"Denied", qxd_lm5_hash_nodes_denied_filter_init, {"n->filter Denied"}, nullptr, -1,
         "qxd_lm5_hash_nodes_filter_init: 'Denied' is a bad denied filter\n"},
        {"url prefix", qxd_lm5_hash_nodes_url_filter_init, {"n->filter http://a.test/"}, url("http://a.test/x"), 0,
         nullptr},
        {"url shorter", qxd_lm5_hash_nodes_url_filter_init, {"n->filter http://a.test/"}, url("http://a.test"), 1,
         nullptr},
        {"type POLI", qxd_lm5_hash_nodes_type_filter_init, {"n->filter POLI"}, type(0), 0, nullptr},
        {"type policies", qxd_lm5_hash_nodes_type_filter_init, {"n->filter policies"}, type(0), 0, nullptr},
        {"type other", qxd_lm5_hash_nodes_type_filter_init, {"n->filter policies"}, type(3), 1, nullptr},
        {"type flood", qxd_lm5_hash_nodes_type_filter_init, {"n->filter flood"}, nullptr, -1,
         "qxd_lm5_hash_nodes_filter_init: unknown policy event type 'flood'\n"},
        {"no filter", qxd_lm5_hash_nodes_grp_filter_init, {}, nullptr, -1,
         "qxd_lm5_hash_nodes_filter_init: n->filter config is missing or invalid\n"},
        {"category letters", qxd_lm5_hash_nodes_category_filter_init, {"n->filter x1"}, nullptr, -1,
         "qxd_lm5_hash_nodes_filter_init: category set could not be loaded\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Node n(c.factory, c.lines);
        // For a bad setting the factory has to fail and print exactly this message, and nothing
        // else.
        if (c.expected < 0) {
            EXPECT_NE(n.rc, 0);
            EXPECT_EQ(n.errors, c.error);
            continue;
        }
        ASSERT_EQ(n.rc, 0) << n.errors;
        Entries e(1);
        c.entry(e[0]);
        EXPECT_EQ(n.choose(e[0], 2), c.expected);
    }
}

TEST(Lm5HashNodes, CategorySetOperations)
{
    // Entries: no set, empty, {5}, {1,2}, {1,2,3}, {1,2,3,4}; filter {1,2,3}.
    const std::vector<std::vector<uint32_t>> sets = {{}, {5}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}};
    struct Case {
        const char *operation;
        // One expected channel for each of the six entries, beginning with the one that has no
        // set.
        std::vector<int> channels;
    };
    // Against {1,2,3}, set_match wants a common member, set_superset wants the entry to hold the
    // whole filter, and set_subset wants it to lie within the filter. So {1,2} passes set_match
    // and set_subset only, and {1,2,3,4} passes set_match and set_superset. An empty entry set
    // does not pass set_subset, though by the mathematical rule it would. An entry without a set
    // matches under set_match and set_exact_match, but not under set_superset or set_subset.
    const Case cases[] = {
        {"set_match", {0, 1, 1, 0, 0, 0}},        {"set_no_match", {1, 0, 0, 1, 1, 1}},
        {"set_superset", {1, 1, 1, 1, 0, 0}},     {"set_subset", {1, 1, 1, 0, 0, 1}},
        {"set_exact_match", {0, 1, 1, 1, 0, 1}},  {"set_any", {0, 1, 1, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        Node n(qxd_lm5_hash_nodes_category_filter_init,
               {"n->filter 1,2,3", std::string("n->filter_set_operation ") + c.operation});
        ASSERT_EQ(n.rc, 0) << n.errors;
        // An operation the node does not know does not fail it. The message names both the bad
        // word and set_match, and the channels are then those of set_match.
        if (strcmp(c.operation, "set_any") == 0) {
            EXPECT_NE(n.errors.find("set_any"), std::string::npos) << n.errors;
            EXPECT_NE(n.errors.find("set_match"), std::string::npos) << n.errors;
        } else {
            EXPECT_EQ(n.errors, "");
        }
        Entries e(6);
        // Starts at entry 1, so entry 0 keeps having no set.
        for (size_t i = 0; i < sets.size(); i++)
            e[i + 1]->cats = cats_of(sets[i]);
        for (size_t i = 0; i < 6; i++)
            EXPECT_EQ(n.choose(e[i], 2), c.channels[i]) << "entry " << i;
    }

    struct Parse {
        const char *text;
        std::vector<uint32_t> set;
    };
    // Reading stops at the first character that is neither a digit nor a comma, so "5;6" gives
    // only 5. The numbers end up sorted and without repeats: "3,1,3" becomes 1 and 3.
    for (const Parse &p : {Parse{"1,2,3", {1, 2, 3}}, Parse{"5;6", {5}}, Parse{"3,1,3", {1, 3}}}) {
        SCOPED_TRACE(p.text);
        Node n(qxd_lm5_hash_nodes_category_filter_init, {std::string("n->filter ") + p.text});
        ASSERT_EQ(n.rc, 0) << n.errors;
        auto *data = static_cast<qxd_lm5_category_filter_data *>(n.priv()->filter);
        EXPECT_EQ(std::vector<uint32_t>(data->cats->catnums, data->cats->catnums + data->cats->num), p.set);
    }
}

TEST(Lm5HashNodes, SplitKeepsOrderAndGivesTheCallerItsLinksBack)
{
    // Four writers and types 0 to 3 give each type a channel of its own, so nothing is folded in
    // this test.
    Split s(qxd_lm5_hash_nodes_type_init, {}, 4);
    ASSERT_EQ(s.built, 0);
    Entries e(10);
    for (int i = 0; i < 10; i++)
        e[static_cast<size_t>(i)]->type = i % 4;
    // Taken before the first send. The node relinks the entries into sub-lists, so each outcome
    // below, good or bad, is checked against this snapshot.
    const std::vector<logger_entry *> before = e.links();

    // The channels are made by the first batch that has entries. Until then an empty batch
    // succeeds and goes nowhere.
    EXPECT_EQ(s.send(nullptr, 0), 0);
    for (auto &sink : s.sinks)
        EXPECT_EQ(sink->packets.load(), 0) << "no channels before the first batch with entries";

    EXPECT_EQ(s.send(e[0], 10), 0);
    EXPECT_EQ(e.links(), before);
    for (size_t c = 0; c < 4; c++) {
        std::vector<logger_entry *> want;
        // Channel 0 should get entries 0, 4 and 8, and channel 3 entries 3 and 7, each in the
        // order of the batch.
        for (size_t i = c; i < 10; i += 4)
            want.push_back(e[i]);
        ASSERT_EQ(s.got[c].size(), 1u);
        EXPECT_EQ(s.got[c][0], want) << "channel " << c;
    }

    s.sinks[2]->result = -1;
    EXPECT_EQ(s.send(e[0], 10), -1) << "a refused sub-list fails the packet";
    // The links have to come back on the failure path as well, since the caller still owns the
    // chain and goes on using it.
    EXPECT_EQ(e.links(), before);
    s.sinks[2]->result = 0;

    std::string errors;
    // The count says 6 but the chain has 10 entries. The node refuses the packet and must still
    // leave the chain as it was.
    EXPECT_EQ(s.send(e[0], 6, &errors), -1);
    EXPECT_EQ(errors, "n: received a packet where entry count does not match length of linked list\n");
    EXPECT_EQ(e.links(), before);

    // The sinks collect the packets of all sends, so they are emptied before the next count.
    for (auto &g : s.got)
        g.clear();
    // The same call that reached no sink at the start now reaches all four, because the channels
    // exist.
    EXPECT_EQ(s.send(nullptr, 0), 0);
    for (size_t c = 0; c < 4; c++) {
        ASSERT_EQ(s.got[c].size(), 1u) << "an empty packet on every channel";
        EXPECT_TRUE(s.got[c][0].empty());
    }

    Entries bad(1);
    bad[0]->type = -1;
    EXPECT_EQ(s.send(bad[0], 1, &errors), -1);
    EXPECT_EQ(errors, "n: recieved an invalid response from hash function: -1\n");
}

TEST(Lm5HashNodes, BucketsWithoutAWriterFoldOntoTheConnectedOnes)
{
    {
        // With one writer the types 0 to 3 all end on channel 0.
        Split s(qxd_lm5_hash_nodes_type_init, {}, 1);
        ASSERT_EQ(s.built, 0);
        Entries e(4);
        for (size_t i = 0; i < 4; i++)
            e[i]->type = static_cast<int>(i);
        std::string errors;
        EXPECT_EQ(s.send(e[0], 4, &errors), 0);
        EXPECT_EQ(s.all(0).size(), 4u) << "one writer takes every entry";
    }
    {
        // Three writers have the channels 0 to 2, so entries of type 3 fall into a bucket that has
        // no writer.
        Split s(qxd_lm5_hash_nodes_type_init, {}, 3);
        ASSERT_EQ(s.built, 0);
        Entries e(8);
        for (size_t i = 0; i < 8; i++)
            e[i]->type = static_cast<int>(i % 4);
        std::string errors;
        EXPECT_EQ(s.send(e[0], 8, &errors), 0);
        EXPECT_EQ(errors, "n: hash bucket 3 has no down connection, its entries go to channel 0\n");
        // Entries of the folded bucket are merged in batch order: 3 comes between 0 and 4, and not
        // after all entries of type 0.
        EXPECT_EQ(s.all(0), (std::vector<logger_entry *>{e[0], e[3], e[4], e[7]}));
        EXPECT_EQ(s.all(1), (std::vector<logger_entry *>{e[1], e[5]}));
        // The fold is still in force on the second batch, but the node has already reported it and
        // stays quiet.
        EXPECT_EQ(s.send(e[0], 8, &errors), 0);
        EXPECT_EQ(errors, "") << "reported once";
    }
    {
        // With nine writers type 8 has to reach channel 8. If there were only eight buckets it
        // would wrap around to channel 0.
        Split s(qxd_lm5_hash_nodes_type_init, {}, 9);
        ASSERT_EQ(s.built, 0);
        Entries e(9);
        for (size_t i = 0; i < 9; i++)
            e[i]->type = static_cast<int>(i);
        std::string errors;
        EXPECT_EQ(s.send(e[0], 9, &errors), 0);
        EXPECT_EQ(errors, "");
        for (size_t c = 0; c < 9; c++)
            EXPECT_EQ(s.all(c), std::vector<logger_entry *>{e[c]}) << "event " << c;
    }
}

// A filter node sends matches to channel 0 and the rest to channel 1. If channel 1 has no writer,
// the rest is dropped without a message and the send still succeeds. This differs from the hash
// nodes, which fold such entries onto a connected channel.
TEST(Lm5HashNodes, FilterWithOnlyTheMatchingChannelKeepsTheMatches)
{
    Split s(qxd_lm5_hash_nodes_denied_filter_init, {"n->filter denied"}, 1);
    ASSERT_EQ(s.built, 0);
    Entries e(4);
    e[1]->status = 1;
    e[3]->status = 1;
    std::string errors;
    EXPECT_EQ(s.send(e[0], 4, &errors), 0) << "the dropped entries are not a refusal";
    EXPECT_EQ(errors, "");
    EXPECT_EQ(s.all(0), (std::vector<logger_entry *>{e[1], e[3]}));

    // The same four entries are sent again through a node with both channels, which works only
    // because the first node restored their links.
    Split two(qxd_lm5_hash_nodes_denied_filter_init, {"n->filter denied"}, 2);
    ASSERT_EQ(two.built, 0);
    EXPECT_EQ(two.send(e[0], 4), 0);
    EXPECT_EQ(two.all(0), (std::vector<logger_entry *>{e[1], e[3]}));
    EXPECT_EQ(two.all(1), (std::vector<logger_entry *>{e[0], e[2]}));
}

TEST(Lm5HashNodes, MultiWriterRoutesByConnectionName)
{
    {
        // Only channel 0 may go without a name. It takes the entries that no other connection
        // claims, so a second unnamed connection could never be chosen.
        Split s(qxd_lm5_hash_nodes_grp_multiwriter_init, {}, 2, {nullptr, nullptr});
        EXPECT_NE(s.built, 0) << "channel 1 needs a name";
        EXPECT_NE(s.build_errors.find("n: connect without group or tag name\n"), std::string::npos) << s.build_errors;
    }
    {
        // Entry 2 has a group nobody is connected for and entry 3 has none at all, so both go to
        // channel 0. The other two follow the connection's name and not their order in the batch.
        Split s(qxd_lm5_hash_nodes_grp_multiwriter_init, {}, 3, {nullptr, "g1", "g2"});
        ASSERT_EQ(s.built, 0);
        Entries e(4);
        qxtest::set_entry_text(&e[0]->group, "g2");
        qxtest::set_entry_text(&e[1]->group, "g1");
        qxtest::set_entry_text(&e[2]->group, "unknown");
        EXPECT_EQ(s.send(e[0], 4), 0);
        EXPECT_EQ(s.all(0), (std::vector<logger_entry *>{e[2], e[3]}));
        EXPECT_EQ(s.all(1), std::vector<logger_entry *>{e[1]});
        EXPECT_EQ(s.all(2), std::vector<logger_entry *>{e[0]});
    }
    {
        Split s(qxd_lm5_hash_nodes_type_multiwriter_init, {}, 2, {nullptr, "virus"});
        ASSERT_EQ(s.built, 0);
        Entries e(2);
        // Type 0 has no connection under its name, so it falls to channel 0.
        e[0]->type = 0;
        e[1]->type = 3;
        // The route depends on type 3 carrying this very name, so the test checks that first;
        // otherwise a renamed event would look like a routing error.
        ASSERT_STREQ(policyevent_ntoa(3), "virus");
        EXPECT_EQ(s.send(e[0], 2), 0);
        EXPECT_EQ(s.all(0), std::vector<logger_entry *>{e[0]});
        EXPECT_EQ(s.all(1), std::vector<logger_entry *>{e[1]});
    }
}

TEST(Lm5HashNodes, DumpsReadBackAsSettings)
{
    struct Case {
        factory_func factory;
        std::vector<std::string> lines;
        const char *dump;
    };
    // Each line begins with the node's name, so a dump can be used as configuration again.
    // Settings left at their default are written out too, as set_match and the length 0 show. The
    // category dump ends without a newline, and the comparison is exact. Nodes with nothing to set
    // give no text at all.
    const Case cases[] = {
        {qxd_lm5_hash_nodes_grp_filter_init, {"n->filter g1"}, "n->filter g1\n"},
        {qxd_lm5_hash_nodes_category_filter_init, {"n->filter 1,2,3"}, "n->filter 1,2,3\nn->filter_set_operation set_match"},
        {qxd_lm5_hash_nodes_ip_init, {"n->mask_size 20"}, "n->mask_size 20\n"},
        {qxd_lm5_hash_nodes_grp_init, {"n->substring_offset -3"}, "n->substring_offset -3\nn->substring_length 0\n"},
        {qxd_lm5_hash_nodes_url_init, {}, "<none>"},
        {qxd_lm5_hash_nodes_grp_multiwriter_init, {}, "<none>"},
    };
    for (const Case &c : cases) {
        Node n(c.factory, c.lines);
        ASSERT_EQ(n.rc, 0) << n.errors;
        EXPECT_EQ(n.dump(), c.dump);
    }
}

}  // namespace
