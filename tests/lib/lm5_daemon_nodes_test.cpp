// The daemon's log nodes in process: the entry node's empty-batch pacing, its results under
// STOP, START and ERROR and its report of refused batches; the disk-writer and syslog nodes over
// a stub writer that fails part-way; a forwarder's largest send buffer; and the statistics sums.
#include "lm5_daemon_nodes.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../liblogmod5/lm5_test_nodes.h"
#include "config.h"
#include "qxtest.h"
#include "qxtime.h"

namespace {

using lm5test::TestNode;

// A chain of entries the test owns (packets borrow it).
struct Entries {
    // Holds the entries in chain order, so a test can name one by its position, as the disk-writer
    // test does with list[2].
    std::vector<logger_entry *> list;
    // Numbers the entries first, first+1 and so on: Entries(3, 10) makes n=10, n=11 and n=12.
    // RoomSink reads that number back from the url, so the part after the first '=' has to stay a
    // plain integer. A count of 0 leaves the list empty.
    explicit Entries(int count, int first = 0)
    {
        for (int i = first; i < first + count; i++) {
            logger_entry *e = logger_logger_entry_new();
            // A heap copy is needed because the temporary string dies at the end of this
            // statement.
            e->url = strdup(("http://allowed.test/?n=" + std::to_string(i)).c_str());
            if (!list.empty())
                list.back()->next = e;
            list.push_back(e);
        }
    }
    ~Entries()
    {
        // Frees through the vector and not along the next links, so each entry is freed once even
        // if a node has changed the chain.
        for (logger_entry *e : list)
            logger_logger_entry_free(e);
    }
    // Null for an empty chain, which together with a count of 0 is the form of an empty batch.
    logger_entry *head() { return list.empty() ? nullptr : list.front(); }
};

// A configuration store of the given lines, freed with the test.
struct Conf {
    configuration *conf = config_configuration_create();
    explicit Conf(const std::vector<std::string> &lines = {})
    {
        // The line goes in as an argument of "%s", so a percent sign in a setting is not read as a
        // format directive.
        for (const std::string &line : lines)
            config_configuration_add_line(conf, "%s", line.c_str());
    }
    ~Conf() { config_configuration_free(conf); }
};

// Drives the shared clock and puts it back.
struct Clock {
    // Taken when the object is made. The tests declare their Clock before the EntryGraph, so the
    // graph is gone before the real time comes back.
    time_t saved = current_time.load();
    ~Clock() { current_time.store(saved); }
    void set(time_t t) { current_time.store(t); }
};

// An entry node "entry" feeding one test consumer.
struct EntryGraph {
    lm5test::Graph g;
    Conf conf;
    lm5_node_type entry{};
    TestNode sink;
    // The member conf is built before this body runs, so the factory can read its settings here.
    // Both nodes have to be in the graph before they can be connected by name, and finalize comes
    // last. The checks are EXPECT because gtest's ASSERT returns from the function and cannot be
    // used in a constructor.
    explicit EntryGraph(const std::vector<std::string> &lines = {}) : conf(lines)
    {
        EXPECT_EQ(0, qxd_lm5_nodes_log_sender_factory(&entry, "entry", conf.conf));
        EXPECT_EQ(0, sink.init("sink", lm5test::policy(0, 1, 0, -1, 0), lm5test::SLOT_HANDLER | lm5test::SLOT_SIGNALS));
        EXPECT_EQ(0, lm5_graph_add_node(&g.graph, &entry));
        EXPECT_EQ(0, g.add(sink));
        EXPECT_EQ(0, g.connect("entry", "sink"));
        EXPECT_EQ(0, lm5_graph_finalize(&g.graph));
    }
    ~EntryGraph()
    {
        // The graph goes first, while the entry node, the sink and the configuration still exist;
        // the members are destroyed only after this body.
        lm5_graph_destroy(&g.graph);
        lm5_node_free(&entry);
    }
    int send(logger_entry *head, int count) { return qxd_lm5_nodes_log_sender_send(&entry, head, count); }
    // Sends the signal from the sink on its channel 0, the way a real consumer speaks to its
    // producer.
    void signal(int sig) { lm5_graph_send_sig_upstream(&g.graph, &sink.node, 0, sig); }
};

// The steps form one history: the node's armed state carries over from step to step, so a step
// cannot be moved or tested alone. Arming at 100 lets the first empty packet through at 102,
// because at 101 less than a whole second may have passed. The batch with entries at 103 disarms,
// so the next empty batch arms again at 103 and the one at 105 passes.
TEST(Lm5EntryNode, EmptyBatchesPassAtMostOncePerSecond)
{
    struct Step {
        time_t now;
        int entries;
        int packets_after;  // what reached the consumer so far
    };
    const Step steps[] = {
        {100, 0, 0},  // the first empty batch only arms
        {101, 0, 0},  // not yet a whole second after arming
        {102, 0, 1},  // the first empty packet
        {102, 0, 1},  // at most one per clock second
        {103, 0, 2},
        {103, 2, 3},  // entries always pass and disarm
        {103, 0, 3},  // arms again
        {104, 0, 3},
        {105, 0, 4},
    };
    Clock clock;
    EntryGraph eg;
    Entries entries(2);
    for (size_t i = 0; i < std::size(steps); i++) {
        clock.set(steps[i].now);
        int rc = eg.send(steps[i].entries > 0 ? entries.head() : nullptr, steps[i].entries);
        // An empty batch gives 0 whether it was passed on or held back, so only the sink's packet
        // count tells the two apart.
        EXPECT_EQ(rc, steps[i].entries) << "step " << i;
        EXPECT_EQ(eg.sink.packets.load(), steps[i].packets_after) << "step " << i;
    }
}

// The sink accepts all it gets here, so -2 and -1 come from the signals alone and say nothing
// about lost entries. STOP lasts until START takes it back, while ERROR outlives a later START.
TEST(Lm5EntryNode, SignalsBecomeTheLoggersResults)
{
    Clock clock;
    clock.set(1000);
    EntryGraph eg;
    Entries entries(3);
    EXPECT_EQ(eg.send(entries.head(), 3), 3);
    eg.signal(LM5_SIG_STOP);
    EXPECT_EQ(eg.send(entries.head(), 3), -2);
    EXPECT_EQ(eg.send(entries.head(), 3), -2);
    EXPECT_EQ(eg.sink.packets.load(), 3) << "entries are still sent while stopped";
    eg.signal(LM5_SIG_START);
    EXPECT_EQ(eg.send(entries.head(), 3), 3);
    eg.signal(LM5_SIG_ERROR);
    EXPECT_EQ(eg.send(entries.head(), 3), -1);
    eg.signal(LM5_SIG_START);
    EXPECT_EQ(eg.send(entries.head(), 3), -1) << "an error is final";
}

// The sink refuses without ever saying STOP, so the entries are counted as lost and not kept for
// another try.
TEST(Lm5EntryNode, RefusedBatchesAreReportedWhateverTheSetting)
{
    const char *report1 = "qxd_lm5_nodes_log_sender_send: 1 batches with 3 entries refused downstream since the last "
                          "report\n";
    // Three batches of three entries: the refusals at 5030 and 5059, which fell into the quiet
    // minute, and the one at 5060. The batch reported at 5000 is not counted again.
    const char *report2 = "qxd_lm5_nodes_log_sender_send: 3 batches with 9 entries refused downstream since the last "
                          "report\n";
    struct Case {
        const char *setting;
        int per_batch_lines;  // the graph-log line of each refused batch
    };
    const Case cases[] = {{"entry->log_downstream_failures 0", 0}, {"entry->log_downstream_failures 1", 1}};
    for (const Case &c : cases) {
        // Names the setting in any failure below, since both cases run through the same checks.
        SCOPED_TRACE(c.setting);
        Clock clock;
        EntryGraph eg({c.setting});
        // Makes the sink's handler return -1 for the packets that follow, until the test sets it
        // back to 0.
        eg.sink.result = -1;
        Entries entries(3);
        std::string first, quiet, later;
        clock.set(5000);
        {
            qxtest::StderrCapture cap;
            EXPECT_EQ(eg.send(entries.head(), 3), 3) << "a refusal does not change the result";
            first = cap.text();
        }
        EXPECT_EQ(first, report1);
        {
            qxtest::StderrCapture cap;
            // The first report was at 5000, so 5030 and 5059 are 30 and 59 seconds later and both
            // still fall within the minute.
            clock.set(5030);
            eg.send(entries.head(), 3);
            clock.set(5059);
            eg.send(entries.head(), 3);
            quiet = cap.text();
        }
        EXPECT_EQ(quiet, "") << "at most one report a minute";
        {
            qxtest::StderrCapture cap;
            // The minute is now over and two refusals are waiting to be reported. Still, neither
            // an empty batch nor an accepted one prints them; that takes another refusal.
            clock.set(5060);
            eg.send(nullptr, 0);  // arms only
            eg.sink.result = 0;
            eg.send(entries.head(), 3);
            later = cap.text();
        }
        EXPECT_EQ(later, "") << "no report without a new refusal";
        eg.sink.result = -1;
        {
            qxtest::StderrCapture cap;
            eg.send(entries.head(), 3);
            later = cap.text();
        }
        EXPECT_EQ(later, report2) << "the quiet minute's two and this one";
        // The per-batch lines go to the graph's own log and not to stderr, so the exact
        // comparisons above hold for both settings.
        std::vector<std::string> lines = eg.g.log.take();
        size_t failures = 0;
        for (const std::string &line : lines)
            failures += line == "qxd_lm5_nodes_log_sender_send: failure (-1)\n" ? 1 : 0;
        // Four batches were refused, at 5000, 5030, 5059 and 5060, so the setting 1 gives four
        // lines and the setting 0 gives none.
        EXPECT_EQ(failures, 4u * static_cast<size_t>(c.per_batch_lines));
    }
}

// A consumer with room for `room` more entries: it takes what fits, and when a packet does not
// fit it refuses the rest, saying STOP first (and START at once after it, when asked to) the way
// a full queue or send buffer does, or refusing without a word.
struct RoomSink {
    // STOP leaves the producer stopped, STOP_THEN_START has already lifted the stop when the send
    // returns, and SILENT gives no signal with the refusal.
    enum Refusal { STOP, STOP_THEN_START, SILENT };
    // Counted in entries and used up by the handler across packets. What a packet leaves over is
    // there for the next one.
    int room = 0;
    Refusal refusal = STOP;
    std::vector<int> got;  // the numbers n of the taken entries, in the order taken
    // The handler captures this object's address, so the RoomSink has to stay alive and in place
    // while batches are sent.
    explicit RoomSink(EntryGraph &eg)
    {
        eg.sink.on_packet = [this](TestNode &t, lm5_packet_type *packet, int) {
            logger_entry *e = nullptr;
            size_t n = 0;
            qxd_lm5_pkt_f_log_entries_extract(packet, &e, &n);
            size_t taken = 0;
            // Stops at the packet's count, at the end of the chain or when the room is used up,
            // whichever comes first. With room 5 and a batch of 10 it takes 0 to 4 and leaves
            // taken at 5.
            for (; e != nullptr && taken < n && room > 0; e = e->next, taken++, room--)
                got.push_back(atoi(strchr(e->url, '=') + 1));
            // The progress must be noted before the refusal: it tells the sender where the untaken
            // rest begins. Without it the entries already in got would be sent a second time. Ten
            // bytes an entry is just a round figure for the test.
            if (taken > 0)
                qxd_lm5_pkt_f_log_entries_addprogress(packet, taken, 10 * taken);
            // An empty packet ends here too, since 0 equals 0, so it is accepted even when there
            // is no room.
            if (taken == n)
                return 0;
            // The signal goes out from inside the handler, before -1 is returned, so the producer
            // learns of the STOP while its send is still running. That is what separates a refusal
            // it keeps from one it counts as lost.
            if (refusal != SILENT)
                lm5_graph_send_sig_upstream(t.node.graph, &t.node, 0, LM5_SIG_STOP);
            if (refusal == STOP_THEN_START)
                lm5_graph_send_sig_upstream(t.node.graph, &t.node, 0, LM5_SIG_START);
            return -1;
        };
    }
};

// Both ends are included: numbers(0, 4) gives five values. If last is below first the result is
// empty.
std::vector<int> numbers(int first, int last)
{
    std::vector<int> out;
    for (int i = first; i <= last; i++)
        out.push_back(i);
    return out;
}

// Entries refused while downstream says STOP are kept, not lost: they go again once START has
// come, in order and before any later batch, and nothing is taken twice. The batches are freed
// right after each call, as the logger does.
TEST(Lm5EntryNode, EntriesRefusedUnderStopGoAgainAfterStartInOrderOnce)
{
    // The steps share one entry node and one sink, so held and taken_to describe the state reached
    // by all the steps so far.
    struct Step {
        const char *what;
        int room;        // room the consumer gains before the call
        bool start;      // the consumer says START before the call
        int first, count;  // the batch: entries first .. first+count-1 (count 0: an empty batch)
        int result;
        size_t held;
        int taken_to;    // the consumer holds 0 .. taken_to afterwards
    };
    // Traced: room 5 takes 0 to 4 and leaves 5 to 9 held; the batch 10 to 12 joins them, making 8.
    // Six more places after START take 5 to 10, so 11 and 12 stay and the new STOP gives -2 again.
    // With 100 more places 11 and 12 go first, then 13 and 14, and the result 2 counts the new
    // batch alone.
    const Step steps[] = {
        {"a batch overflows the room", 5, false, 0, 10, -2, 5, 4},
        {"a later batch waits behind the held entries", 0, false, 10, 3, -2, 8, 4},
        {"an empty batch while stopped", 0, false, 0, 0, -2, 8, 4},
        {"START: the held entries go, again too many", 6, true, 0, 0, -2, 2, 10},
        {"START: the held go first, then the new batch", 100, true, 13, 2, 2, 0, 14},
        {"nothing held: straight through", 0, false, 15, 1, 1, 0, 15},
    };
    Clock clock;
    clock.set(2000);
    EntryGraph eg;
    RoomSink sink(eg);
    std::string log;
    {
        qxtest::StderrCapture cap;
        for (const Step &step : steps) {
            SCOPED_TRACE(step.what);
            // Adds to what is left and does not replace it. After the fifth step 96 places remain,
            // so the last step needs none of its own.
            sink.room += step.room;
            // START only lifts the stop; the held entries go out during the send call that
            // follows.
            if (step.start)
                eg.signal(LM5_SIG_START);
            int rc;
            {
                // The inner block frees the batch before the checks and before the next step. Held
                // entries therefore have to be the node's own copies, or a later send would read
                // freed memory.
                Entries batch(step.count, step.first);
                rc = eg.send(batch.head(), step.count);
            }
            EXPECT_EQ(rc, step.result);
            EXPECT_EQ(qxd_lm5_nodes_log_sender_held(&eg.entry), step.held);
            EXPECT_EQ(sink.got, numbers(0, step.taken_to));
        }
        log = cap.text();
    }
    // A refusal under STOP must not count as a loss, so the node prints no report although the
    // sink refused twice.
    EXPECT_EQ(log, "") << "nothing was lost";
}

// A STOP and START that both come while a batch is refused still keep it; the next call sends it.
// A refusal that no STOP explains loses the held entries, counted once; an ERROR loses them too.
TEST(Lm5EntryNode, HeldEntriesAreLostOnlyToARefusalWithoutStopOrToAnError)
{
    // The batch has six entries and the sink takes two, so both ways of losing the rest report
    // four entries as one batch.
    const char *report = "qxd_lm5_nodes_log_sender_send: 1 batches with 4 entries refused downstream since the last "
                         "report\n";
    Clock clock;
    clock.set(3000);
    struct Case {
        const char *what;
        RoomSink::Refusal second;  // how the consumer refuses the held entries' next send
        int signal;                // what the consumer says before that send
        int result;
        std::string log;
    };
    const Case cases[] = {
        {"a refusal without STOP", RoomSink::SILENT, LM5_SIG_START, 0, report},
        {"an error downstream", RoomSink::STOP, LM5_SIG_ERROR, -1, report},
    };
    // The clock stands at 3000 for both cases, yet the second expects its report as well. The
    // quiet minute belongs to the node, and each case makes a new one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EntryGraph eg;
        RoomSink sink(eg);
        sink.room = 2;
        // By the end of the send the last signal is START. The node must remember that a STOP came
        // during the send, or it would take this for an unexplained refusal and drop the four
        // entries.
        sink.refusal = RoomSink::STOP_THEN_START;
        {
            Entries batch(6, 0);
            EXPECT_EQ(eg.send(batch.head(), 6), -2) << "kept although START came during the send";
        }
        EXPECT_EQ(qxd_lm5_nodes_log_sender_held(&eg.entry), 4u);
        // The room is used up by now, so the next send of the held entries is bound to be refused
        // or, after ERROR, given up.
        sink.refusal = c.second;
        eg.signal(c.signal);
        std::string log;
        {
            qxtest::StderrCapture cap;
            // An empty batch is enough to make the node deal with what it holds. The result 0 is
            // the size of that batch; the loss shows in the report and not in the result.
            EXPECT_EQ(eg.send(nullptr, 0), c.result);
            log = cap.text();
        }
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(qxd_lm5_nodes_log_sender_held(&eg.entry), 0u);
        // Room is no longer a limit from here on, so the last checks depend only on whether the
        // node still passes batches on.
        sink.room = 100;
        {
            Entries batch(2, 6);
            // After an ERROR the call returns -1, but the batch still reaches the sink: got ends
            // with 6 and 7 in both cases, and 2 to 5 never arrive.
            EXPECT_EQ(eg.send(batch.head(), 2), c.result == 0 ? 2 : -1);
        }
        EXPECT_EQ(sink.got, std::vector<int>({0, 1, 6, 7})) << "later batches are not held back";
    }
}

// At shutdown the held entries get one last send: taken, or counted and reported at once even
// inside the quiet minute of the report.
TEST(Lm5EntryNode, ShutdownSendsTheHeldEntriesOnceAndReportsWhatIsLost)
{
    // The sink has already taken 0 and 1 when shutdown comes, and 2 to 5 are held. Room for 10
    // takes all four; room for 1 takes entry 2 and loses three.
    struct Case {
        int room_at_shutdown;
        std::vector<int> got;
        std::string log;
    };
    const Case cases[] = {
        {10, numbers(0, 5), ""},
        {1, numbers(0, 2),
         "qxd_lm5_nodes_log_sender_send: 1 batches with 3 entries refused downstream since the last report\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room_at_shutdown);
        Clock clock;
        clock.set(4000);
        EntryGraph eg;
        RoomSink sink(eg);
        {
            // One refusal reported now starts the quiet minute.
            qxtest::StderrCapture cap;
            // The sink has no room yet, so entry 100 is refused without a STOP and never shows up
            // in got. Its report goes into this block's capture and is dropped with it.
            sink.refusal = RoomSink::SILENT;
            Entries lost(1, 100);
            eg.send(lost.head(), 1);
        }
        sink.refusal = RoomSink::STOP;
        sink.room = 2;
        {
            Entries batch(6, 0);
            EXPECT_EQ(eg.send(batch.head(), 6), -2);
        }
        sink.room = c.room_at_shutdown;
        std::string log;
        {
            qxtest::StderrCapture cap;
            // Ten seconds after the first report, an ordinary refusal would have to wait for its
            // report.
            clock.set(4010);
            // The sink has not said START since its STOP, so this last send goes out in spite of
            // the stop.
            qxd_lm5_nodes_log_sender_shutdown(&eg.entry);
            log = cap.text();
        }
        EXPECT_EQ(sink.got, c.got);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(qxd_lm5_nodes_log_sender_held(&eg.entry), 0u);
    }
}

// A writer that takes `budget` entries, then fails; records its calls.
struct StubWriter {
    // The state is static because the tables below hold plain function pointers, and a lambda
    // converts to one only if it captures nothing. Each use therefore has to begin with reset().
    static inline int budget = 0;
    // Counts only the calls that go through write(); flushes are noted in calls instead.
    static inline int process_ext_calls = 0;
    static inline std::vector<std::string> calls;
    static void reset(int b)
    {
        budget = b;
        process_ext_calls = 0;
        calls.clear();
    }
    // Behaves like a writer that breaks down in the middle of a batch. With a budget of 2 and a
    // count of 5 it reports 2 done and 20 bytes and returns -1; the budget is then 0, so another
    // non-empty batch would fail as well. If the budget covers the batch it returns the count.
    static int write(int count, int *done, long long *bytes)
    {
        process_ext_calls++;
        int n = count < budget ? count : budget;
        budget -= n;
        if (done != nullptr)
            *done = n;
        if (bytes != nullptr)
            *bytes = 10LL * n;
        return n < count ? -1 : n;
    }
};

// The functions are matched to the table's fields by position, so they have to stay in the order
// of the type's members.
const qxd_lm5_nodes_writer_calls_type kStubWriter = {
    [](logger_local_ng_globals_type *, int, const char *, int, configuration *, QuorvexPolicy *, void *) { return 0; },
    [](logger_local_ng_globals_type *, logger_entry *, int n, int *done, long long *bytes) {
        return StubWriter::write(n, done, bytes);
    },
    [](logger_local_ng_globals_type *, int dont_block) {
        StubWriter::calls.push_back("files_flush " + std::to_string(dont_block));
    },
    [](logger_local_ng_globals_type *, logger_entry *e, int n) {
        StubWriter::calls.push_back(std::string("process ") + (e == nullptr ? "none " : "list ") + std::to_string(n));
        return 0;
    },
    [](logger_local_ng_globals_type *, configuration *, QuorvexPolicy *) { return strdup(""); },
    [](logger_local_ng_globals_type *, int, QuorvexPolicy *) {},
};

const qxd_lm5_nodes_syslog_calls_type kStubSyslog = {
    [](logger_syslog_globals_type *, const char *, int, configuration *, QuorvexPolicy *, void *) { return 0; },
    [](logger_syslog_globals_type *, logger_entry *e, int n, int *done, long long *bytes) {
        // This table has a single function for both writing and flushing, and a null list marks
        // the flush. It is noted in calls, so it does not disturb the count of writes.
        if (e == nullptr) {
            StubWriter::calls.push_back("process none " + std::to_string(n));
            return 0;
        }
        return StubWriter::write(n, done, bytes);
    },
    [](logger_syslog_globals_type *, configuration *, QuorvexPolicy *) { return strdup(""); },
    [](logger_syslog_globals_type *, int, QuorvexPolicy *) {},
};

// Two producers feed the node so that the test can tell a signal sent to all up channels from one
// sent only to the channel whose packet failed. The second producer then shows that the failure
// belongs to the node and not to one channel.
TEST(Lm5OutputNodes, AFailingWriterReportsProgressSignalsErrorOnceAndRefusesLaterPackets)
{
    struct Case {
        const char *type;
        int (*factory)(lm5_node_type *, const char *, configuration *);
        std::vector<std::string> flush_calls;
    };
    const Case cases[] = {
        {"lm5_diskwriter", qxd_lm5_nodes_log_writer_factory, {"files_flush 1", "process none 0"}},
        {"lm5_syslog", qxd_lm5_nodes_syslog_factory, {"process none 0"}},
    };
    // These tables are global to the process, so they are put back after the loop for the tests
    // that run later.
    qxd_lm5_nodes_writer_calls = kStubWriter;
    qxd_lm5_nodes_syslog_calls = kStubSyslog;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        StubWriter::reset(2);
        Conf conf;
        {
            lm5test::Graph g;
            TestNode up1, up2;
            lm5_node_type out{};
            ASSERT_EQ(0, up1.init("up1", lm5test::policy(1, 0, 1, 0, 0), lm5test::SLOT_SIGNALS));
            ASSERT_EQ(0, up2.init("up2", lm5test::policy(1, 0, 1, 0, 0), lm5test::SLOT_SIGNALS));
            ASSERT_EQ(0, c.factory(&out, "out", conf.conf));
            ASSERT_EQ(0, g.add(up1));
            ASSERT_EQ(0, g.add(up2));
            ASSERT_EQ(0, lm5_graph_add_node(&g.graph, &out));
            ASSERT_EQ(0, g.connect("up1", "out"));
            ASSERT_EQ(0, g.connect("up2", "out"));
            ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
            // Start told both producers START.
            ASSERT_TRUE(lm5test::wait_for([&] { return up1.signal_count.load() >= 1 && up2.signal_count.load() >= 1; }));
            // Forgets the START signals, so that a size of 1 further down can only mean one new
            // signal for each producer.
            up1.signals.clear();
            up2.signals.clear();

            Entries entries(5);
            lm5_packet_type packet{};
            ASSERT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, entries.head(), 5, 0));
            EXPECT_EQ(lm5_graph_send_packet_blocking(&g.graph, &up1.node, &packet, 0), -1);
            logger_entry *rest = nullptr;
            size_t rest_count = 0;
            // After the failed send the packet starts at the first unwritten entry: 5 less the 2
            // written leaves 3, beginning with list[2].
            qxd_lm5_pkt_f_log_entries_extract(&packet, &rest, &rest_count);
            EXPECT_EQ(rest_count, 3u) << "progress of the two written entries";
            EXPECT_EQ(rest, entries.list[2]);
            lm5_graph_free_packet(&g.graph, &up1.node, &packet);
            ASSERT_TRUE(lm5test::wait_for([&] { return up1.signals.size() == 1 && up2.signals.size() == 1; }));
            EXPECT_EQ(up1.signals[0].second, LM5_SIG_ERROR);
            EXPECT_EQ(up2.signals[0].second, LM5_SIG_ERROR);

            // The stub could write the whole batch now, so the refusal of the next packet has to
            // come from the node itself.
            StubWriter::budget = 100;
            ASSERT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, entries.head(), 5, 0));
            EXPECT_EQ(lm5_graph_send_packet_blocking(&g.graph, &up2.node, &packet, 0), -1);
            lm5_graph_free_packet(&g.graph, &up2.node, &packet);
            EXPECT_EQ(StubWriter::process_ext_calls, 1) << "nothing written after the failure";
            EXPECT_EQ(up1.signals.size() + up2.signals.size(), 2u) << "ERROR once per up channel";

            // A flush still reaches the writer after the failure. The whole list is compared, so
            // it also shows that no flush was made earlier.
            lm5_node_run_flush(&out);
            EXPECT_EQ(StubWriter::calls, c.flush_calls);
            // The graph is taken down before the node is freed and while both producers still
            // exist.
            lm5_graph_destroy(&g.graph);
            lm5_node_free(&out);
        }
    }
    qxd_lm5_nodes_writer_calls = qxd_lm5_nodes_writer_calls_default;
    qxd_lm5_nodes_syslog_calls = qxd_lm5_nodes_syslog_calls_default;
}

// Inner clients without threads: their counters are the test's.
struct StubClients {
    // Receives a copy of each configuration the factory passes. The copy is shallow, so pointers
    // in it stay good only as long as what they point to. The vector outlives a test and has to be
    // cleared before use.
    static inline std::vector<lm5_tcpclient_config_type> made;
    static inline lm5_tcpclient_stats_type stats{};
    // Has the signature of the real lm5_tcpclient_create so that it can take its place, and makes
    // a plain node that opens no connection.
    static int create(lm5_node_type *node, const char *name, const lm5_tcpclient_config_type *config)
    {
        made.push_back(*config);
        lm5_node_functions_type f = lm5_node_functions_initializer;
        f.stats_func = [](void *) -> void * { return &stats; };
        lm5_node_config_type policy{0, 1, 0, -1, 0};  // the real client's
        return lm5_node_init(node, nullptr, name, &f, &policy);
    }
};

TEST(Lm5ForwarderNode, TheLargestSendBufferIsAccepted)
{
    StubClients::made.clear();
    qxd_lm5_nodes_tcpclient_create = StubClients::create;
    // 1073741824 is 2 to the power of 30, one gibibyte. It has to reach the client's configuration
    // without being cut down.
    Conf conf({"fwd->remote_logger_host 127.0.0.1", "fwd->remote_logger_port 9", "fwd->send_buffer_len 1073741824"});
    lm5_node_type node{};
    EXPECT_EQ(0, qxd_lm5_nodes_log_tcp_send_factory(&node, "fwd", conf.conf));
    ASSERT_EQ(StubClients::made.size(), 1u);
    EXPECT_EQ(StubClients::made[0].send_buffer_len, 1073741824u);
    // The node starts out zeroed, so a missing name means the factory never got as far as setting
    // it up and there is nothing to free.
    if (node.name != nullptr)
        lm5_node_free(&node);
    qxd_lm5_nodes_tcpclient_create = lm5_tcpclient_create;
    qxd_lm5_nodes_reset();
}

TEST(Lm5ForwarderNode, APlainLoggerFieldsLineChoosesTheEncodedFields)
{
    // A writable array and not a literal, because the parser takes a non-const char pointer.
    char fields[] = "url denied";
    char *codes = nullptr;
    ASSERT_GT(logger_parse_fields(fields, &codes), 0);
    // Worked out with the library's own functions, so the expected mask follows the field codes if
    // they change.
    const int mask = logger_protocol_fields_mask(codes);
    free(codes);
    // With a mask of 0 the cases with and without a logger_fields line would look the same.
    ASSERT_NE(mask, 0);
    struct Case {
        std::vector<std::string> extra;
        int ignore_mask;
        int unlimited_cats;
    };
    // The logger_fields line has no "fwd->" in front, so it is the plain setting that must reach
    // the forwarder. Without it the mask is 0, and unlimited_cats is 1 unless the node's own line
    // turns it off.
    const Case cases[] = {
        {{}, 0, 1},
        {{"logger_fields url denied"}, mask, 1},
        {{"logger_fields url denied", "fwd->unlimited_cats 0"}, mask, 0},
    };
    qxd_lm5_nodes_tcpclient_create = StubClients::create;
    for (const Case &c : cases) {
        StubClients::made.clear();
        std::vector<std::string> lines = {"fwd->remote_logger_host 127.0.0.1", "fwd->remote_logger_port 9"};
        lines.insert(lines.end(), c.extra.begin(), c.extra.end());
        Conf conf(lines);
        lm5_node_type node{};
        ASSERT_EQ(0, qxd_lm5_nodes_log_tcp_send_factory(&node, "fwd", conf.conf));
        ASSERT_EQ(StubClients::made.size(), 1u);
        // The recorded configuration holds only a pointer to the serializer's settings, so they
        // are read before the node is freed.
        auto *s = static_cast<qxd_lm5_serializer_config *>(StubClients::made[0].serializer_config);
        EXPECT_EQ(s->ignore_mask, c.ignore_mask) << c.extra.size();
        EXPECT_EQ(s->unlimited_cats, c.unlimited_cats) << c.extra.size();
        lm5_node_free(&node);
    }
    qxd_lm5_nodes_tcpclient_create = lm5_tcpclient_create;
    qxd_lm5_nodes_reset();
}

TEST(Lm5NodeStatistics, SumsRatesAndTheHundredNodeLimit)
{
    qxd_lm5_nodes_reset();
    // The published sums of an earlier test in this process are not the base of these rates.
    qxd_lm5_nodes_log_tcp_send_snmp_type &published = qxd_lm5_nodes_log_tcp_send_snmp;
    // A rate is the growth since the last published sum, so these two counters need a known base
    // of 0.
    for (auto *field : {&published.qxdLoggerPktsSent, &published.qxdLoggerBytesSent})
        field->store(0);
    // Sized once and never grown, since each node keeps a pointer to its element.
    std::vector<lm5_tcpclient_stats_type> values(101);
    std::vector<std::unique_ptr<lm5_node_type>> nodes;
    for (size_t i = 0; i < values.size(); i++) {
        // The counters checked below have different values, so a sum taken from the wrong field
        // would show.
        values[i] = lm5_tcpclient_stats_type{10, 1, 1000, 2, 1, 1, 7};
        // Allocated one by one, so a node keeps its address while the vector grows; the statistics
        // list refers to nodes by pointer.
        auto node = std::make_unique<lm5_node_type>();
        lm5_node_functions_type f = lm5_node_functions_initializer;
        // Makes the settings pointer the node's private data, which stats_func then returns. Each
        // node thus reports its element of values directly.
        f.create_func = [](lm5_node_s *, void *settings, void **priv) {
            *priv = settings;
            return 0;
        };
        f.stats_func = [](void *priv) { return priv; };
        ASSERT_EQ(0, lm5_node_init(node.get(), &values[i], "fwd", &f, nullptr));
        nodes.push_back(std::move(node));
    }
    std::string refused;
    for (size_t i = 0; i < nodes.size(); i++) {
        qxtest::StderrCapture cap;
        int rc = qxd_lm5_nodes_log_tcp_snmp_add_node(nodes[i].get());
        // Indexes 0 to 99 fill the list, and the node with index 100 is turned away.
        EXPECT_EQ(rc, i < 100 ? 0 : -1) << i;
        if (i == 100)
            refused = cap.text();
    }
    EXPECT_EQ(refused, "qxd_lm5_nodes_log_tcp_snmp_add_node: can't add node.  too many nodes!\n");
    qxd_lm5_nodes_log_tcp_snmp_task(nullptr);
    qxd_lm5_nodes_log_tcp_send_snmp_type &s = qxd_lm5_nodes_log_tcp_send_snmp;
    EXPECT_EQ(s.qxdLoggerPktsSent.load(), 1000u) << "the 101st is not summed";
    EXPECT_EQ(s.qxdLoggerBytesSent.load(), 100000u);
    EXPECT_EQ(s.qxdLoggerLostInSndBuf.load(), 700u);
    EXPECT_EQ(s.qxdLoggerConnectAttempts.load(), 200u);
    EXPECT_EQ(s.qxdLoggerPktsSentPerSecond.load(), 200u) << "the first run divides the whole sum by 5";
    EXPECT_EQ(s.qxdLoggerBytesSentPerSecond.load(), 20000u);
    // Changed after the node was added, so the task has to read the counters afresh on each run.
    // The growth of 50 over 5 seconds gives the rate 10.
    values[0].pktsSent += 50;
    qxd_lm5_nodes_log_tcp_snmp_task(nullptr);
    EXPECT_EQ(s.qxdLoggerPktsSent.load(), 1050u);
    EXPECT_EQ(s.qxdLoggerPktsSentPerSecond.load(), 10u);

    // Disk queues: two lists' worth of sums; deactivation keeps the published values.
    lm5_disk_queue_stats_type dq[2] = {{100, 1}, {23, 2}};
    std::vector<std::unique_ptr<lm5_node_type>> queues;
    // The loop variable is a reference because the node keeps its address; a copy would be gone
    // after each turn.
    for (auto &v : dq) {
        auto node = std::make_unique<lm5_node_type>();
        lm5_node_functions_type f = lm5_node_functions_initializer;
        f.create_func = [](lm5_node_s *, void *settings, void **priv) {
            *priv = settings;
            return 0;
        };
        f.stats_func = [](void *priv) { return priv; };
        ASSERT_EQ(0, lm5_node_init(node.get(), &v, "dq", &f, nullptr));
        EXPECT_EQ(0, qxd_lm5_nodes_log_disk_queue_snmp_add_node(node.get()));
        queues.push_back(std::move(node));
    }
    qxd_lm5_nodes_log_disk_queue_snmp_task(nullptr);
    EXPECT_EQ(qxd_lm5_nodes_log_disk_queue_snmp.qxdLoggerDiskQueueLostBytes.load(), 123u);
    EXPECT_EQ(qxd_lm5_nodes_log_disk_queue_snmp.qxdLoggerDiskQueueLostFiles.load(), 3u);
    qxd_lm5_nodes_log_snmp_deactivate();
    EXPECT_EQ(s.qxdLoggerPktsSent.load(), 1050u) << "deactivation keeps the published values";
    EXPECT_EQ(qxd_lm5_nodes_log_disk_queue_snmp.qxdLoggerDiskQueueLostBytes.load(), 123u);
    // The lists start again empty: only a node added afterwards is summed.
    EXPECT_EQ(0, qxd_lm5_nodes_log_tcp_snmp_add_node(nodes[5].get()));
    qxd_lm5_nodes_log_tcp_snmp_task(nullptr);
    // Ten is the count of the one node added again. The sum replaces the published 1050 and is not
    // added to it.
    EXPECT_EQ(s.qxdLoggerPktsSent.load(), 10u);
    // The list still refers to nodes[5] here. No task runs between freeing the nodes and the reset
    // below, so the pointer is not used again.
    for (auto &n : nodes)
        lm5_node_free(n.get());
    for (auto &n : queues)
        lm5_node_free(n.get());
    qxd_lm5_nodes_reset();
}

}  // namespace
