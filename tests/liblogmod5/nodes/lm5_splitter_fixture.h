// The splitter fixture of the node tests: producer P, the splitter under test, and test
// consumers C0..Cn-1 that accept, refuse or take part of a packet (a counting payload).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../lm5_test_nodes.h"

namespace lm5test {

// Producer P -> splitter -> consumers C0..Cn-1, the splitter made by `create`.
struct Splitter {
    TestNode producer;
    std::vector<std::unique_ptr<TestNode>> consumers;
    lm5_node_type splitter{};
    LogCapture log;
    lm5_graph_type graph;
    CountingPayload payload;
    lm5_packet_type packet;
    std::vector<int> offered;  // channels in the order they were offered a packet
    std::vector<int64_t> progress_seen;

    Splitter(int count, const std::function<int(lm5_node_type *)> &create)
    {
        EXPECT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log));
        EXPECT_EQ(0, producer.init("P", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
        EXPECT_EQ(0, create(&splitter));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &producer.node));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &splitter));
        EXPECT_EQ(0, lm5_graph_set_connection(&graph, "P", splitter.name, nullptr));
        for (int i = 0; i < count; i++) {
            consumers.push_back(std::make_unique<TestNode>());
            TestNode &c = *consumers.back();
            std::string name = "C" + std::to_string(i);
            EXPECT_EQ(0, c.init(name.c_str(), policy(0, 1, 0, 1, 0), SLOT_HANDLER));
            c.on_packet = [this, i](TestNode &t, lm5_packet_type *p, int) {
                offered.push_back(i);
                auto *data = static_cast<CountingPayload *>(p->data);
                progress_seen.push_back(data->bytes);
                data->bytes += t.add_bytes;
                return t.result;
            };
            EXPECT_EQ(0, lm5_graph_add_node(&graph, &c.node));
            EXPECT_EQ(0, lm5_graph_set_connection(&graph, splitter.name, name.c_str(), nullptr));
        }
        EXPECT_EQ(0, lm5_graph_finalize(&graph));
        lm5_packet_functions_type f = counting_packet_functions();
        lm5_packet_init(&packet, &f, &payload);
    }
    ~Splitter()
    {
        lm5_graph_destroy(&graph);
        lm5_node_free(&splitter);
    }
    TestNode &c(int i) { return *consumers[static_cast<size_t>(i)]; }
    void signal(int i, int sig) { EXPECT_EQ(0, lm5_graph_send_sig_upstream(&graph, &c(i).node, 0, sig)); }
    void start_all()
    {
        for (size_t i = 0; i < consumers.size(); i++)
            signal(static_cast<int>(i), LM5_SIG_START);
    }
    int send()
    {
        payload.bytes = 0;
        return lm5_graph_send_packet(&graph, &producer.node, &packet, 0);
    }
    std::vector<int> take_offered()
    {
        std::vector<int> out;
        out.swap(offered);
        progress_seen.clear();
        return out;
    }
};

}  // namespace lm5test
