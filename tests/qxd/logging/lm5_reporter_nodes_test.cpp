// The real-time reporter nodes between a source and a recording node: what each counting rule
// counts and skips, the category text and set forms, hosts of URLs, client keys, partly sent
// packets, and that the packet goes on unchanged with the send's result.
#include "lm5_reporter_nodes.h"

#include <string.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../../liblogmod5/lm5_test_nodes.h"
#include "category.h"
#include "lm5_pkt_f_log_entries.h"
#include "logger_entry.h"

namespace {

using lm5test::TestNode;
using factory_func = int (*)(lm5_node_type *, const char *, configuration *);

struct Entries {
    std::vector<logger_entry *> list;
    explicit Entries(size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            list.push_back(logger_logger_entry_new());
            if (i > 0)
                list[i - 1]->next = list[i];
        }
    }
    ~Entries()
    {
        for (logger_entry *e : list)
            logger_logger_entry_free(e);
    }
    logger_entry *operator[](size_t i) { return list[i]; }
};

void set_text(char **field, const char *text)
{
    free(*field);
    *field = text != nullptr ? strdup(text) : nullptr;
}

// src -> reporter "r" -> recording sink.
struct Chain {
    lm5test::Graph g;
    TestNode src;
    lm5_node_type node{};
    TestNode sink;
    std::vector<lm5_packet_type *> got;
    std::vector<logger_entry *> first_entries;
    explicit Chain(factory_func factory)
    {
        EXPECT_EQ(0, factory(&node, "r", nullptr));
        EXPECT_EQ(0, src.init("src", lm5test::policy(1, 0, 1, 0, 0), 0));
        sink.on_packet = [this](TestNode &self, lm5_packet_type *packet, int) {
            got.push_back(packet);
            logger_entry *e = nullptr;
            size_t count = 0;
            qxd_lm5_pkt_f_log_entries_extract(packet, &e, &count);
            first_entries.push_back(e);
            return self.result;
        };
        EXPECT_EQ(0, sink.init("sink", lm5test::policy(0, 1, 0, -1, 0), lm5test::SLOT_HANDLER));
        EXPECT_EQ(0, g.add(src));
        EXPECT_EQ(0, lm5_graph_add_node(&g.graph, &node));
        EXPECT_EQ(0, g.add(sink));
        EXPECT_EQ(0, g.connect("src", "r"));
        EXPECT_EQ(0, g.connect("r", "sink"));
        EXPECT_EQ(0, lm5_graph_finalize(&g.graph));
    }
    ~Chain()
    {
        lm5_graph_destroy(&g.graph);
        lm5_node_free(&node);
    }
    int send(logger_entry *head, size_t count, size_t progressed = 0)
    {
        lm5_packet_type packet{};
        EXPECT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, head, count, 0));
        if (progressed > 0)
            qxd_lm5_pkt_f_log_entries_addprogress(&packet, progressed, 100);
        int rc = lm5_graph_send_packet_blocking(&g.graph, &src.node, &packet, 0);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(got.empty() ? nullptr : got.back(), &packet) << "the same packet goes on";
        lm5_packet_free(&packet);
        got.clear();
        return rc;
    }
    template <class T>
    T *record()
    {
        return static_cast<T *>(node.private_data);
    }
    reqscnttbl_2d_type *table() { return &record<qxd_lm5_nodes_reporter_nodes_table_type>()->table; }
};

// (id, inner) -> (access, allowed, denied) of a table, and id -> name.
using Counts = std::map<std::pair<int32_t, int32_t>, std::tuple<uint64_t, uint64_t, uint64_t>>;
Counts counts_of(reqscnttbl_2d_type *t, std::map<int32_t, std::string> *names = nullptr)
{
    Counts out;
    std::lock_guard<std::mutex> guard(*t->lock);
    for (reqscnttbl_2d_iterator_type *it = reqscnttbl_2d_get_first(t); it != nullptr; it = reqscnttbl_2d_get_next(it)) {
        int32_t id = 0, inner = -1;
        const char *name = nullptr;
        size_t len = 0;
        uint64_t a = 0, al = 0, d = 0;
        reqscnttbl_2d_get(it, &id, t->is_2d ? &inner : nullptr, &name, &len, &a, &al, &d);
        out[{id, inner}] = {a, al, d};
        if (names != nullptr && name != nullptr)
            (*names)[id] = std::string(name, len);
    }
    return out;
}

TEST(Lm5ReporterNodes, CategoryTextAgainstCategorySet)
{
    Chain cats(qxd_lm5_reporter_nodes_cats_factory);
    Chain groupcats(qxd_lm5_reporter_nodes_groupcats_factory);
    Entries e(3);
    set_text(&e[0]->catstr, "12,7,12");
    e[0]->gid = 4;
    e[0]->group_enable_ext_stats = 1;
    set_text(&e[0]->group, "g4");
    set_text(&e[1]->catstr, "99999999999,5");  // a remote logger's text: the run past 32 bits is skipped
    e[1]->status = 1;
    set_text(&e[2]->catstr, "x3;;4");
    ASSERT_EQ(cats.send(e[0], 3), 0);
    EXPECT_EQ(counts_of(cats.table()), (Counts{{{3, -1}, {1, 1, 0}},
                                               {{4, -1}, {1, 1, 0}},
                                               {{5, -1}, {1, 0, 1}},
                                               {{7, -1}, {1, 1, 0}},
                                               {{12, -1}, {2, 2, 0}}}));
    ASSERT_EQ(groupcats.send(e[0], 1), 0);
    std::map<int32_t, std::string> names;
    EXPECT_EQ(counts_of(groupcats.table(), &names), (Counts{{{4, 7}, {1, 1, 0}}, {{4, 12}, {1, 1, 0}}}));
    EXPECT_EQ(names, (std::map<int32_t, std::string>{{4, "g4"}}));
    // The set made from the text stays on the entry.
    ASSERT_NE(e[0]->cats, nullptr);
    EXPECT_EQ(e[0]->cats->num, 2u);
}

TEST(Lm5ReporterNodes, GroupAndClientRulesSkipWhatTheyMustNot)
{
    Chain groupreqs(qxd_lm5_reporter_nodes_groupreqs_factory);
    Chain clientreqs(qxd_lm5_reporter_nodes_clientreqs_factory);
    Chain clientcats(qxd_lm5_reporter_nodes_clientcats_factory);
    Chain grouptop(qxd_lm5_reporter_nodes_grouptopdomains_factory);
    struct Case {
        int gid;
        int group_ext;
        int64_t clientid;
        int client_ext;
        int status;
    } cases[] = {
        {0, 1, 0, 1, 0},                     // no group, no client
        {-1, 1, -1, 1, 0},
        {6, 0, 8, 0, 0},                     // no extended statistics
        {6, 1, 8, 1, 0},                     // allowed
        {6, 1, 8, 1, 1},                     // denied
        {6, 1, (1ll << 32) + 5, 1, 1},       // keyed by its low 32 bits
        {6, 1, 2147483648ll, 1, 0},          // keyed negative
    };
    Entries e(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        e[i]->gid = cases[i].gid;
        e[i]->group_enable_ext_stats = cases[i].group_ext;
        e[i]->clientid = cases[i].clientid;
        e[i]->client_enable_ext_stats = cases[i].client_ext;
        e[i]->status = cases[i].status;
        set_text(&e[i]->group, "g6");
        set_text(&e[i]->user, i == 5 ? "dave" : "carol");
        set_text(&e[i]->url, "http://a.example/");
        e[i]->cats = category_new();
        category_add_number(e[i]->cats, 9);
    }
    for (Chain *c : {&groupreqs, &clientreqs, &clientcats, &grouptop})
        ASSERT_EQ(c->send(e[0], std::size(cases)), 0);
    EXPECT_EQ(counts_of(groupreqs.table()), (Counts{{{6, -1}, {4, 2, 2}}}));
    std::map<int32_t, std::string> names;
    const int32_t high = -2147483647 - 1;
    EXPECT_EQ(counts_of(clientreqs.table(), &names),
              (Counts{{{5, -1}, {1, 0, 1}}, {{8, -1}, {2, 1, 1}}, {{high, -1}, {1, 1, 0}}}));
    EXPECT_EQ(names, (std::map<int32_t, std::string>{{5, "dave"}, {8, "carol"}, {high, "carol"}}));
    EXPECT_EQ(counts_of(clientcats.table()), (Counts{{{5, 9}, {1, 0, 1}}, {{8, 9}, {2, 1, 1}}, {{high, 9}, {1, 1, 0}}}));
    grouped_topk_type *g = &grouptop.record<qxd_lm5_nodes_reporter_nodes_grouptopdomains_type>()->topk;
    grouped_topk_set_lock(g, 1);
    EXPECT_EQ(grouped_topk_num_groups(g), 1u);
    grouped_topk_internal_type *c = grouped_topk_find(g, 6);
    uint64_t count = 0;
    EXPECT_STREQ(grouped_topk_get_counter(g, c, 0, &count), "a.example");
    EXPECT_EQ(count, 4u);
    grouped_topk_set_lock(g, 0);
}

TEST(Lm5ReporterNodes, HostsOfUrls)
{
    Chain top(qxd_lm5_reporter_nodes_topdomains_factory);
    const char *urls[] = {"http://u:p@Host.Example:81/x", "example.com:443", "http://host.example/", nullptr,
                          "ftp://Host.Example/file"};
    Entries e(std::size(urls));
    for (size_t i = 0; i < std::size(urls); i++)
        set_text(&e[i]->url, urls[i]);
    ASSERT_EQ(top.send(e[0], std::size(urls)), 0);
    topk_type *t = &top.record<qxd_lm5_nodes_reporter_nodes_topdomains_type>()->topk;
    topk_set_lock(t, 1);
    ASSERT_EQ(topk_num_counters(t), 2u);
    uint64_t count = 0;
    EXPECT_STREQ(topk_get_counter(t, 0, &count), "Host.Example");
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(topk_get_counter(t, 1, &count), "host.example");
    topk_set_lock(t, 0);
}

TEST(Lm5ReporterNodes, LowestCategoriesOnlyAndPartlySentPackets)
{
    Chain clientcats(qxd_lm5_reporter_nodes_clientcats_factory);
    Entries one(1);
    one[0]->clientid = 3;
    one[0]->client_enable_ext_stats = 1;
    one[0]->cats = category_new();
    for (uint32_t n = 300; n >= 1; n--)
        category_add_number(one[0]->cats, n);
    ASSERT_EQ(clientcats.send(one[0], 1), 0);
    Counts counted = counts_of(clientcats.table());
    ASSERT_EQ(counted.size(), 256u);
    EXPECT_EQ(counted.begin()->first, std::make_pair(3, 1));
    EXPECT_EQ(counted.rbegin()->first, std::make_pair(3, 256));

    Chain cats(qxd_lm5_reporter_nodes_cats_factory);
    Entries five(5);
    for (size_t i = 0; i < 5; i++)
        set_text(&five[i]->catstr, std::to_string(i + 1).c_str());
    ASSERT_EQ(cats.send(five[0], 5, 2), 0);
    EXPECT_EQ(counts_of(cats.table()), (Counts{{{3, -1}, {1, 1, 0}}, {{4, -1}, {1, 1, 0}}, {{5, -1}, {1, 1, 0}}}));
}

TEST(Lm5ReporterNodes, ThePacketGoesOnWithTheSendsResult)
{
    Chain cats(qxd_lm5_reporter_nodes_cats_factory);
    cats.sink.result = -2;
    Entries e(2);
    set_text(&e[0]->catstr, "1");
    ASSERT_EQ(cats.send(e[0], 2), -2);
    EXPECT_EQ(cats.first_entries, (std::vector<logger_entry *>{e[0]}));
    EXPECT_EQ(e[0]->next, e[1]) << "the entries are not relinked";
    EXPECT_EQ(e[0]->cats, nullptr) << "the category node leaves the entry's set alone";
    EXPECT_STREQ(e[0]->catstr, "1");
}

}  // namespace
