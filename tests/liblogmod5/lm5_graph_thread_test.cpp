// The log graph across threads: the send token against a second sender, sends before the first
// start, signals queued while a packet travels, handlers never overlapping, and stopping a node
// whose thread waits for the token. These run under ThreadSanitizer too.
#include "lm5_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <thread>

#include "lm5_test_nodes.h"

using namespace lm5test;

namespace {

// A gate a handler waits at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable cond;
    // Both flags only go from false to true, so a gate serves once: after release() any later
    // pass() returns without blocking.
    bool entered = false;
    bool open = false;

    // Announces the arrival and then blocks. The predicate is tested under the lock before
    // sleeping, so a release() that came first is not missed, and the same condition variable can
    // serve both directions because each waiter tests its own flag.
    void pass()
    {
        std::unique_lock<std::mutex> hold(lock);
        entered = true;
        cond.notify_all();
        cond.wait(hold, [this] { return open; });
    }
    // Returns at once when a handler has already arrived. Tests call this before they act, so that
    // the token is known to be held at that moment.
    void wait_entered()
    {
        std::unique_lock<std::mutex> hold(lock);
        cond.wait(hold, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        cond.notify_all();
    }
};

// Events in the order they happened, across threads.
struct Trace {
    std::mutex lock;
    std::vector<std::string> events;
    void add(const std::string &event)
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
    }
    // Hands out a copy taken under the lock, so the caller can compare it while other threads keep
    // adding.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
};

// Two sources, each feeding its own sink; sink H can hold its packet at a gate.
struct TwoSenders {
    TestNode s1, held, x, other;
    Gate gate;
    Trace trace;
    // Declared last and therefore destroyed first: the graph is torn down while the nodes, the
    // gate and the trace its handlers use still exist.
    Graph g;

    TwoSenders()
    {
        // The constructor checks with EXPECT because gtest's ASSERT macros return from the
        // function, which a constructor does not allow.
        EXPECT_EQ(0, s1.init("S", policy(1, 0, 1, 0, 0), SLOT_HANDLER));
        EXPECT_EQ(0, held.init("H", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
        EXPECT_EQ(0, x.init("X", policy(1, 0, 1, 0, 0), SLOT_HANDLER));
        EXPECT_EQ(0, other.init("O", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
        held.on_packet = [this](TestNode &, lm5_packet_type *, int) {
            // TestNode raises its packet count before calling on_packet, so the first packet sees
            // 1 and stops at the gate; from the second on the count is higher and the packet
            // passes straight through.
            if (held.packets.load() == 1)
                gate.pass();
            // Recorded after the gate, so the event marks the moment H is about to let go of the
            // packet, not its arrival.
            trace.add("H:packet");
            return 0;
        };
        other.on_packet = [this](TestNode &, lm5_packet_type *, int) {
            trace.add("O:packet");
            return 0;
        };
        for (auto *n : {&s1, &held, &x, &other})
            EXPECT_EQ(0, g.add(*n));
        EXPECT_EQ(0, g.connect("S", "H"));
        EXPECT_EQ(0, g.connect("X", "O"));
        EXPECT_EQ(0, lm5_graph_finalize(&g.graph));
    }
};

// One packet is parked inside H, then X tries both ways of sending: the plain call must be refused
// at once, the blocking call must wait and succeed after H is released.
TEST(Lm5GraphThread, SecondSenderIsRefusedOrWaitsForTheToken)
{
    TwoSenders t;
    lm5_packet_type packet1, packet2;
    lm5_packet_init(&packet1, nullptr, nullptr);
    lm5_packet_init(&packet2, nullptr, nullptr);
    std::thread first([&] {
        EXPECT_EQ(0, lm5_graph_send_packet_blocking(&t.g.graph, &t.s1.node, &packet1, 0));
        t.trace.add("S:returned");
    });
    t.gate.wait_entered();
    // X and O share no connection with S and H, yet the send is refused: one token covers the
    // whole graph, not one path through it.
    EXPECT_EQ(-2, lm5_graph_send_packet(&t.g.graph, &t.x.node, &packet2, 0));
    EXPECT_EQ(std::vector<std::string>{"lm5_graph_send_packet: 'X' not authorized to send\n"}, t.g.log.take());
    // Starts at 1, a value neither success (0) nor refusal (-2) gives, so a result that was not
    // written would show.
    std::atomic<int> blocking_result{1};
    std::thread second([&] { blocking_result = lm5_graph_send_packet_blocking(&t.g.graph, &t.x.node, &packet2, 0); });
    // This holds whether the second thread is already waiting or has not run yet, since H keeps
    // the token until the gate opens. It needs no delay to be reliable.
    EXPECT_EQ(0, t.other.packets.load());
    t.gate.release();
    first.join();
    second.join();
    EXPECT_EQ(0, blocking_result.load());
    // The second packet travels only once the first has left H. The first sender gives the token
    // back before its call returns, so its return and O's packet may come in either order.
    std::vector<std::string> events = t.trace.get();
    // Dropping "S:returned" leaves just the order of the two deliveries, the one order that is
    // fixed between the two threads.
    std::vector<std::string> packets;
    std::copy_if(events.begin(), events.end(), std::back_inserter(packets),
                 [](const std::string &event) { return event != "S:returned"; });
    EXPECT_EQ((std::vector<std::string>{"H:packet", "O:packet"}), packets);
    auto returned = std::find(events.begin(), events.end(), "S:returned");
    ASSERT_NE(events.end(), returned);
    // "S:returned" cannot be first either, because S's call runs H's handler before it returns.
    EXPECT_EQ("H:packet", events.front());
}

TEST(Lm5GraphThread, SenderOfTheHolderIsRefusedInAnotherThread)
{
    // Only the holder's own thread may pass the packet on: a second handler would overlap.
    TwoSenders t;
    lm5_packet_type packet1, packet2;
    lm5_packet_init(&packet1, nullptr, nullptr);
    lm5_packet_init(&packet2, nullptr, nullptr);
    std::thread first([&] { EXPECT_EQ(0, lm5_graph_send_packet(&t.g.graph, &t.s1.node, &packet1, 0)); });
    t.gate.wait_entered();
    // H is the very node the token points to at this moment, so comparing nodes alone would let
    // this send through; the refusal has to come from the calling thread being a different one.
    EXPECT_EQ(-2, lm5_graph_send_packet(&t.g.graph, &t.held.node, &packet2, 0));
    t.gate.release();
    first.join();
}

TEST(Lm5GraphThread, WrappedNodeOfTheHolderSendsAndEarlySendWaitsForFinalize)
{
    TestNode source, outer, inner, sink;
    ASSERT_EQ(0, source.init("S", policy(1, 0, 1, 0, 0), SLOT_HANDLER));
    ASSERT_EQ(0, outer.init("W", policy(1, 1, 1, 1, 0), SLOT_HANDLER));
    ASSERT_EQ(0, inner.init("W.inner", policy(1, 1, 1, 1, 0), SLOT_HANDLER));
    ASSERT_EQ(0, sink.init("D", policy(0, 1, 0, 1, 0), SLOT_HANDLER | SLOT_START));
    lm5_node_wrapper(&outer.node, &inner.node);
    // W's own handler answers 0, so the packet goes on to W.inner, which sends it to channel 0
    // under its own node. The graph must accept that sender although only W was added and
    // connected, and deliver to D.
    inner.forward_channel = 0;
    Trace trace;
    sink.on_packet = [&trace](TestNode &, lm5_packet_type *, int) {
        trace.add("D:packet");
        return 0;
    };
    Graph g;
    for (auto *n : {&source, &outer, &sink})
        ASSERT_EQ(0, g.add(*n));
    ASSERT_EQ(0, g.connect("S", "W"));
    ASSERT_EQ(0, g.connect("W", "D"));
    lm5_packet_type packet;
    lm5_packet_init(&packet, nullptr, nullptr);
    // Shows only that the thread is about to send. The call may begin before or after the graph is
    // finalized, and the expected trace is the same in both cases.
    std::atomic<int> started{0};
    std::atomic<int> result{1};
    std::thread early([&] {
        started = 1;
        result = lm5_graph_send_packet_blocking(&g.graph, &source.node, &packet, 0);
    });
    ASSERT_TRUE(wait_for([&] { return started.load() == 1; }));
    // Must be added before the call below: the waiting sender may deliver to D before
    // lm5_graph_finalize has returned here.
    trace.add("finalize");
    ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
    early.join();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ((std::vector<std::string>{"finalize", "D:packet"}), trace.get());
    // One packet counts once in the wrapper and once in the wrapped node, which shows that the
    // forwarded packet did not run through W again.
    EXPECT_EQ(1, outer.packets.load());
    EXPECT_EQ(1, inner.packets.load());
    EXPECT_TRUE(g.log.take().empty());
}

// H holds its first packet at the gate, then passes it to N; a START from N's side is queued
// by another thread meanwhile.
struct QueuedWhileInTransit {
    TestNode source, held, next;
    Gate gate;
    Trace trace;
    // Written by the signal handler without a lock. run() reads it after joining the sender, and
    // that join orders the write before the read.
    std::thread::id signal_thread;
    Graph g;

    // With forward set, H sends the packet on to N from inside its handler; otherwise it keeps the
    // packet and answers 0. The two tests differ in nothing else.
    explicit QueuedWhileInTransit(bool forward)
    {
        EXPECT_EQ(0, source.init("S", policy(1, 0, 1, 0, 0), SLOT_HANDLER));
        EXPECT_EQ(0, held.init("H", policy(0, 1, 1, 1, 0), SLOT_HANDLER | SLOT_SIGNALS));
        EXPECT_EQ(0, next.init("N", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
        held.on_packet = [this, forward](TestNode &t, lm5_packet_type *packet, int) {
            gate.pass();
            // A nested send on the thread that already holds the token, made while the outer send
            // from S is still on the stack.
            return forward ? lm5_graph_send_packet(t.node.graph, &t.node, packet, 0) : 0;
        };
        held.on_signal = [this](TestNode &, int, int) {
            signal_thread = std::this_thread::get_id();
            trace.add("H:signal");
        };
        next.on_packet = [this](TestNode &, lm5_packet_type *, int) {
            trace.add("N:packet");
            return 0;
        };
        for (auto *n : {&source, &held, &next})
            EXPECT_EQ(0, g.add(*n));
        EXPECT_EQ(0, g.connect("S", "H"));
        EXPECT_EQ(0, g.connect("H", "N"));
        EXPECT_EQ(0, lm5_graph_finalize(&g.graph));
    }

    // Parks the packet in H, queues a START from a second thread, then opens the gate. The callers
    // compare the trace afterwards to see when the signal was handed over.
    void run()
    {
        lm5_packet_type packet;
        lm5_packet_init(&packet, nullptr, nullptr);
        std::thread::id sender_thread;
        std::thread sender([&] {
            sender_thread = std::this_thread::get_id();
            EXPECT_EQ(0, lm5_graph_send_packet_blocking(&g.graph, &source.node, &packet, 0));
            trace.add("S:returned");
        });
        gate.wait_entered();
        std::thread queuer([&] { EXPECT_EQ(0, lm5_graph_send_sig_upstream(&g.graph, &next.node, 0, LM5_SIG_START)); });
        // Joining while the gate is still closed is the actual check: if queuing waited for the
        // token, the test would hang here.
        queuer.join();
        // Queuing never waits, and never delivers beside the running handler.
        EXPECT_TRUE(trace.get().empty());
        gate.release();
        sender.join();
        // The signal runs on the thread that carried the packet, not on the one that queued it.
        EXPECT_EQ(sender_thread, signal_thread);
        EXPECT_EQ(1, held.node.channel_started_count.load());
    }
};

TEST(Lm5GraphThread, SignalQueuedInTransitIsDeliveredBeforeTheNextHop)
{
    // H's nested send first hands over the waiting START and then delivers to N, hence "H:signal"
    // before "N:packet".
    QueuedWhileInTransit t(true);
    t.run();
    EXPECT_EQ((std::vector<std::string>{"H:signal", "N:packet", "S:returned"}), t.trace.get());
}

TEST(Lm5GraphThread, SignalQueuedInTransitIsDeliveredWhenTheOutermostSendEnds)
{
    // Without a nested send, the last chance is the end of S's own call, so the signal still comes
    // before "S:returned".
    QueuedWhileInTransit t(false);
    t.run();
    EXPECT_EQ((std::vector<std::string>{"H:signal", "S:returned"}), t.trace.get());
}

TEST(Lm5GraphStress, HandlersNeverOverlapAndSignalsArriveOnceInOrder)
{
    const int packets = 100000;
    // An even number, so each consumer's series START, STOP, ... ends with STOP.
    const int signals = 100000;
    TestNode source, checker, c0, c1;
    // Number of handlers running now; above 1 at any time means that two overlapped.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Begins with STOP so that the first START counts as a change. These vectors are deliberately
    // plain: they rely on the handlers being serialized, and ThreadSanitizer would report a race
    // if they were not.
    std::vector<int> last(2, LM5_SIG_STOP);
    std::vector<int> per_channel(2, 0);
    std::atomic<int> out_of_order{0};
    auto enter = [&] {
        // fetch_add returns the old value: 0 for a handler that is alone, 1 when another one has
        // not left yet.
        if (inside.fetch_add(1) != 0)
            overlaps++;
    };
    ASSERT_EQ(0, source.init("S", policy(1, 0, 1, 0, 0), SLOT_HANDLER));
    ASSERT_EQ(0, checker.init("K", policy(2, 1, 2, 1, 0), SLOT_HANDLER | SLOT_SIGNALS));
    ASSERT_EQ(0, c0.init("C0", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
    ASSERT_EQ(0, c1.init("C1", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
    checker.on_packet = [&](TestNode &, lm5_packet_type *, int) {
        enter();
        inside--;
        return 0;
    };
    checker.on_signal = [&](TestNode &, int channel, int sig) {
        enter();
        // Each consumer alternates START and STOP: any other order is a lost or doubled signal.
        if (sig == last[channel])
            out_of_order++;
        last[channel] = sig;
        // Alternation alone would miss a START and STOP lost together; the total per channel
        // catches that.
        per_channel[channel]++;
        inside--;
    };
    Graph g;
    for (auto *n : {&source, &checker, &c0, &c1})
        ASSERT_EQ(0, g.add(*n));
    ASSERT_EQ(0, g.connect("S", "K"));
    // The channel number indexes the two-element vectors above, so K must have exactly these two
    // down connections, channels 0 and 1.
    ASSERT_EQ(0, g.connect("K", "C0"));
    ASSERT_EQ(0, g.connect("K", "C1"));
    ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
    auto signaller = [&](TestNode *consumer) {
        for (int i = 0; i < signals; i++)
            lm5_graph_send_sig_upstream(&g.graph, &consumer->node, 0, i % 2 == 0 ? LM5_SIG_START : LM5_SIG_STOP);
    };
    std::thread t0(signaller, &c0);
    std::thread t1(signaller, &c1);
    lm5_packet_type packet;
    lm5_packet_init(&packet, nullptr, nullptr);
    int failed = 0;
    for (int i = 0; i < packets; i++) {
        if (lm5_graph_send_packet_blocking(&g.graph, &source.node, &packet, 0) != 0)
            failed++;
    }
    t0.join();
    t1.join();
    EXPECT_EQ(0, failed);
    EXPECT_EQ(packets, checker.packets.load());
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0, out_of_order.load());
    EXPECT_EQ((std::vector<int>{signals, signals}), per_channel);
    // With the signallers joined and the last send returned, no signal may be left in the queue
    // and no node may still hold the token.
    EXPECT_TRUE(lm5_signal_queue_empty(&g.graph.sig_queue));
    EXPECT_EQ(nullptr, g.graph.next_send_node);
}

TEST(Lm5GraphThread, StopEndsABlockingSendWhileTheTokenIsHeld)
{
    TwoSenders t;
    lm5_packet_type packet1, packet2;
    lm5_packet_init(&packet1, nullptr, nullptr);
    lm5_packet_init(&packet2, nullptr, nullptr);
    std::thread holder([&] { EXPECT_EQ(0, lm5_graph_send_packet(&t.g.graph, &t.s1.node, &packet1, 0)); });
    t.gate.wait_entered();
    // As with an early send, the flag comes just before the call. The stop may hit the node before
    // or during its wait, and -2 is expected either way.
    std::atomic<int> waiting{0};
    std::atomic<int> result{1};
    std::thread stopped([&] {
        waiting = 1;
        result = lm5_graph_send_packet_blocking(&t.g.graph, &t.x.node, &packet2, 0);
    });
    ASSERT_TRUE(wait_for([&] { return waiting.load() == 1; }));
    lm5_node_run_stop(&t.x.node);
    stopped.join();
    EXPECT_EQ(-2, result.load());
    // The handler still holds the token.
    EXPECT_EQ(&t.held.node, t.g.graph.next_send_node);
    t.gate.release();
    holder.join();
    // H's count is now 2, so this packet does not stop at the gate. It shows that the token came
    // back after the holder finished.
    EXPECT_EQ(0, lm5_graph_send_packet(&t.g.graph, &t.s1.node, &packet1, 0));
    // The stopped send must not be carried out later, once the token has become free.
    EXPECT_EQ(0, t.other.packets.load());
    // Started again, the node sends once more.
    EXPECT_EQ(0, lm5_node_run_start(&t.x.node));
    EXPECT_EQ(0, lm5_graph_send_packet_blocking(&t.g.graph, &t.x.node, &packet2, 0));
    EXPECT_EQ(1, t.other.packets.load());
}

}  // namespace
