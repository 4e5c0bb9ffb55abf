// Timer node: the schedule text, the window test, and the node between a producer and its
// consumer with a replaced clock and a short wait.
#include "nodes/lm5_timer.h"

#include <gtest/gtest.h>

#include "../lm5_test_nodes.h"

using namespace lm5test;

namespace {

TEST(Lm5Timer, WindowTest)
{
    struct Case {
        const char *schedule;
        int hour, minute;
        bool open;
    };
    const Case cases[] = {
        {"08:00 17:30", 8, 0, true},   {"08:00 17:30", 17, 29, true}, {"08:00 17:30", 17, 30, false},
        {"08:00 17:30", 7, 59, false}, {"22:00 06:00", 23, 15, true}, {"22:00 06:00", 5, 59, true},
        {"22:00 06:00", 6, 0, false},  {"22:00 06:00", 21, 59, false}, {"12:00 12:00", 12, 0, true},
        {"12:00 12:00", 12, 1, false}, {"12:00 12:00", 11, 59, false}, {"22:00 06:00", 0, 0, true},
    };
    for (const Case &c : cases) {
        lm5_timer_schedule_type schedule;
        ASSERT_EQ(0, lm5_timer_parse_schedule(c.schedule, &schedule)) << c.schedule;
        EXPECT_EQ(c.open ? 1 : 0, lm5_timer_window_open(&schedule, c.hour, c.minute))
            << c.schedule << " at " << c.hour << ":" << c.minute;
    }
}

TEST(Lm5Timer, ScheduleText)
{
    struct Case {
        const char *text;
        int result;
        lm5_timer_schedule_type expected;
    };
    const Case cases[] = {
        {"08:00-17:30", -1, {}},
        {"8:00x 17:30", -1, {}},
        {"08:00 17:30x", -1, {}},
        {"08:00 17:301", -1, {}},
        {"24:00 17:30", -1, {}},
        {"08:60 17:30", -1, {}},
        {"08:00", -1, {}},
        {"", -1, {}},
        {"  08:00 17:30", 0, {8, 0, 17, 30}},
        // The stop time follows the start time's own end (a fixed offset would read "7:30").
        {"8:5 17:30", 0, {8, 5, 17, 30}},
        {"8:00 17:30", 0, {8, 0, 17, 30}},
        {"8:00  9:30", 0, {8, 0, 9, 30}},
        {"08:00\t17:30", 0, {8, 0, 17, 30}},
        {"08:00 17:30 weekdays", 0, {8, 0, 17, 30}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        lm5_timer_schedule_type s{-1, -1, -1, -1};
        EXPECT_EQ(c.result, lm5_timer_parse_schedule(c.text, &s));
        if (c.result != 0)
            continue;
        EXPECT_EQ(c.expected.start_hour, s.start_hour);
        EXPECT_EQ(c.expected.start_minute, s.start_minute);
        EXPECT_EQ(c.expected.stop_hour, s.stop_hour);
        EXPECT_EQ(c.expected.stop_minute, s.stop_minute);
    }
}

TEST(Lm5Timer, UnreadableScheduleFailsTheJoin)
{
    for (const char *text : {"08:00-17:30", "8:00x 17:30"}) {
        lm5_node_type timer{};
        lm5_timer_config_type config = lm5_timer_config_defaults;
        config.schedule = text;
        ASSERT_EQ(0, lm5_timer_create(&timer, "T", &config));
        LogCapture log;
        lm5_graph_type graph;
        ASSERT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log));
        EXPECT_EQ(-1, lm5_graph_add_node(&graph, &timer));
        EXPECT_EQ((std::vector<std::string>{"can't parse schedule '" + std::string(text) + "'\n",
                                            "lm5_graph_add_node: node's add function returned error\n"}),
                  log.take());
        EXPECT_EQ(0, lm5_graph_has_node(&graph, "T"));
        lm5_graph_destroy(&graph);
        lm5_node_free(&timer);
    }
}

// A clock the test sets, in minutes of the day.
struct FakeClock {
    std::atomic<int> minutes{0};
    static void read(void *context, int *hour, int *minute)
    {
        int now = static_cast<FakeClock *>(context)->minutes.load();
        *hour = now / 60;
        *minute = now % 60;
    }
};

// Producer P -> timer T (08:00 17:30) -> consumer C.
struct TimerGraph {
    FakeClock clock;
    TestNode producer, consumer;
    lm5_node_type timer{};
    LogCapture log;
    lm5_graph_type graph;
    lm5_packet_type packet;

    explicit TimerGraph(int64_t interval_ms = 1)
    {
        clock.minutes = 7 * 60;
        lm5_timer_config_type config = lm5_timer_config_defaults;
        config.schedule = "08:00 17:30";
        config.clock = FakeClock::read;
        config.clock_context = &clock;
        config.interval_ms = interval_ms;
        EXPECT_EQ(0, lm5_timer_create(&timer, "T", &config));
        EXPECT_EQ(0, producer.init("P", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
        EXPECT_EQ(0, consumer.init("C", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
        EXPECT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &producer.node));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &timer));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &consumer.node));
        EXPECT_EQ(0, lm5_graph_set_connection(&graph, "P", "T", nullptr));
        EXPECT_EQ(0, lm5_graph_set_connection(&graph, "T", "C", nullptr));
        EXPECT_EQ(0, lm5_graph_finalize(&graph));
        lm5_packet_init(&packet, nullptr, nullptr);
    }
    ~TimerGraph()
    {
        lm5_graph_destroy(&graph);
        lm5_node_free(&timer);
    }
    lm5_timer_priv_type *priv() { return static_cast<lm5_timer_priv_type *>(timer.private_data); }
    bool set_window(bool open)
    {
        clock.minutes = open ? 9 * 60 : 18 * 60;
        return wait_for([&] { return priv()->we_are_on.load() == (open ? 1 : 0); });
    }
    // The producer's signals, read by the one thread that may deliver them: after the wait.
    size_t producer_signals(size_t count)
    {
        wait_for([&] { return producer.signal_count.load() >= static_cast<int>(count); });
        return static_cast<size_t>(producer.signal_count.load());
    }
    void consumer_says(int sig) { EXPECT_EQ(0, lm5_graph_send_sig_upstream(&graph, &consumer.node, 0, sig)); }
    int send() { return lm5_graph_send_packet_blocking(&graph, &producer.node, &packet, 0); }
};

TEST(Lm5TimerThread, PacketsAndSignalsFollowTheWindow)
{
    TimerGraph t;
    // Closed: packets pass to the consumer; its START stays with the timer.
    EXPECT_EQ(0, t.send());
    EXPECT_EQ(1, t.consumer.packets.load());
    t.consumer_says(LM5_SIG_START);
    EXPECT_EQ(0u, t.producer_signals(0));

    // Opening with the consumer started tells the producer START once.
    ASSERT_TRUE(t.set_window(true));
    EXPECT_EQ(1u, t.producer_signals(1));
    t.consumer_says(LM5_SIG_STOP);
    EXPECT_EQ(2u, t.producer_signals(2));

    // Open with the consumer stopped: the producer is ignoring STOP.
    EXPECT_EQ(-1, t.send());
    EXPECT_EQ(1, t.consumer.packets.load());
    EXPECT_EQ(std::vector<std::string>{"lm5_timer_packet: got a packet even though we have no open channels (some "
                                       "upstream source is ignoring STOP)\n"},
              t.log.take());
    t.consumer_says(LM5_SIG_START);
    EXPECT_EQ(3u, t.producer_signals(3));
    EXPECT_EQ(0, t.send());
    EXPECT_EQ(2, t.consumer.packets.load());

    // Closing with the consumer started tells the producer STOP once; a STOP outside goes nowhere.
    ASSERT_TRUE(t.set_window(false));
    EXPECT_EQ(4u, t.producer_signals(4));
    t.consumer_says(LM5_SIG_STOP);
    EXPECT_EQ(4u, t.producer_signals(4));
    EXPECT_EQ((std::vector<std::pair<int, int>>{
                  {0, LM5_SIG_START}, {0, LM5_SIG_STOP}, {0, LM5_SIG_START}, {0, LM5_SIG_STOP}}),
              t.producer.signals);
    EXPECT_TRUE(t.log.take().empty());
}

TEST(Lm5TimerThread, StopEndsTheWaitAtOnce)
{
    // A ten-second wait, ended by stop rather than waited out.
    TimerGraph t(10000);
    lm5_timer_priv_type *priv = t.priv();
    auto before = std::chrono::steady_clock::now();
    lm5_node_run_stop(&t.timer);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(priv->thread.joinable());
    EXPECT_EQ(0, lm5_node_run_start(&t.timer));
    EXPECT_TRUE(priv->thread.joinable());
}

}  // namespace
