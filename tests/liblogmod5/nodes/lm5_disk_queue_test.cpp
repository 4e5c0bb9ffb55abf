// Disk queue node: settings checks, loading a directory, the file bytes, the room and the
// producers' START/STOP, pass-through, replay in order across a restart, damaged files and a
// consumer that refuses without progress. Log-entries packets of numbered entries travel
// producer P -> disk queue Q -> recording consumer C; queue files live in a temporary directory.
#include "nodes/lm5_disk_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "../lm5_test_nodes.h"
#include "lm5_pkt_f_log_entries.h"
#include "netns.h"
#include "qxtest.h"

using namespace lm5test;

namespace {

std::string entry_url(int number)
{
    // Zero-padded to a fixed width, so 7 becomes "e000007" and records of different numbers have
    // the same size. Tests that work with multiples of one record's size need that.
    char text[32];
    snprintf(text, sizeof text, "e%06d", number);
    return text;
}

logger_entry *make_entries(int first, int count, const char *url = nullptr)
{
    logger_entry *head = nullptr;
    // Points at the link to fill next, so entries are appended in order without a special case for
    // the first. A count of 0 gives a null list.
    logger_entry **tail = &head;
    for (int i = 0; i < count; i++) {
        logger_entry *e = logger_logger_entry_new();
        // The list needs its own copy of the text: the string made by entry_url() is gone at the
        // end of this statement. A given url is used for all entries alike.
        e->url = strdup(url != nullptr ? url : entry_url(first + i).c_str());
        *tail = e;
        tail = &e->next;
    }
    return head;
}

// The stored bytes of entries first .. first+count-1.
std::string serialized(int first, int count, const qxd_lm5_serializer_config *config = nullptr,
                       const char *url = nullptr)
{
    lm5_packet_type packet;
    EXPECT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, make_entries(first, count, url), static_cast<size_t>(count), 1));
    // Room for 1 MiB, cut to the bytes really written further down. A failing serialize shows up
    // through its expectation.
    std::string out(1 << 20, '\0');
    size_t written = 0;
    EXPECT_EQ(0, lm5_packet_serialize(const_cast<qxd_lm5_serializer_config *>(config), &packet, out.data(),
                                      out.size(), &written));
    lm5_packet_free(&packet);
    out.resize(written);
    return out;
}

// One stored bundle: the data length in decimal, a newline, the data and two newlines. 40 bytes of
// data become "40\n", the data and "\n\n", 3 + 40 + 2 = 45 bytes.
std::string bundle(const std::string &data)
{
    return std::to_string(data.size()) + "\n" + data + "\n\n";
}

// A file header is padded with spaces to 32 bytes, so the read point can be rewritten in place.
// The default of 32 is the first byte after the header, which means that nothing has been
// delivered yet.
std::string header(long long read_point = 32)
{
    std::string text = "1\n" + std::to_string(read_point) + "\n";
    text.resize(32, ' ');
    return text;
}

// Decoded URLs of stored bytes.
std::vector<std::string> urls_of(const char *bytes, size_t length)
{
    std::vector<std::string> urls;
    size_t at = 0;
    while (at < length) {
        lm5_packet_type packet;
        // Returns how many bytes one record used, and that moves the position on to the next
        // record.
        ssize_t used = qxd_lm5_pkt_f_log_entries_deserialize(&packet, bytes + at, length - at);
        // A torn or undecodable rest ends the loop quietly. Callers notice it by comparing the
        // returned list, not through an error.
        if (used <= 0)
            break;
        logger_entry *e = nullptr;
        size_t count = 0;
        qxd_lm5_pkt_f_log_entries_extract(&packet, &e, &count);
        for (; e != nullptr; e = e->next)
            urls.emplace_back(e->url);
        lm5_packet_free(&packet);
        at += static_cast<size_t>(used);
    }
    return urls;
}

std::vector<std::string> url_range(int first, int count)
{
    std::vector<std::string> urls;
    for (int i = first; i < first + count; i++)
        urls.push_back(entry_url(i));
    return urls;
}

// A consumer that writes what it takes into a buffer, as a forwarder does, and records it.
struct Recorder {
    TestNode node;
    std::mutex lock;
    std::vector<std::string> urls;
    // Counts refusals as well, so it shows how often the queue asked and not how much was taken.
    std::atomic<int> attempts{0};
    std::atomic<int> refuse{0};         // takes nothing
    std::atomic<size_t> take_bytes{0};  // 0: everything; else at most this much per packet
    std::atomic<int> stop_after_partial{0};
    std::atomic<int> stop_after_urls{-1};  // says STOP (taking part of a packet) once this many arrived

    Recorder()
    {
        node.on_packet = [this](TestNode &t, lm5_packet_type *packet, int) { return take(t, packet); };
        EXPECT_EQ(0, node.init("C", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
    }
    // Answers 0 only when the whole packet fitted. After a partial take it answers -1, with the
    // part that fitted already recorded, and the queue must come back with the remainder only.
    int take(TestNode &t, lm5_packet_type *packet)
    {
        attempts.fetch_add(1);
        if (refuse.load())
            return -1;
        std::lock_guard<std::mutex> hold(lock);
        int limit = stop_after_urls.load();
        // Compared with >= because one packet may carry the count past the limit. A limit of 0
        // fires before anything is taken.
        if (limit >= 0 && urls.size() >= static_cast<size_t>(limit)) {
            // Disarmed before the signal goes out, so STOP is said once and a later START finds a
            // consumer that accepts again.
            stop_after_urls.store(-1);
            // Sent from inside the handler while the lock is held. The signal is only queued at
            // this point and delivered after the handler, so it cannot come back into this object.
            lm5_graph_send_sig_upstream(t.node.graph, &t.node, 0, LM5_SIG_STOP);
            return -1;
        }
        size_t room = take_bytes.load() != 0 ? take_bytes.load() : 65536;
        std::string buffer(room, '\0');
        size_t written = 0;
        int rc = lm5_packet_serialize(nullptr, packet, buffer.data(), buffer.size(), &written);
        // Decoding the written bytes, and not looking at the packet, records exactly what a
        // receiver would have got, including after a partial write.
        std::vector<std::string> got = urls_of(buffer.data(), written);
        urls.insert(urls.end(), got.begin(), got.end());
        // The exchange is reached only when something was left over, so the flag stays armed
        // through packets that fit completely and is used up by the first that does not.
        if (rc != 0 && stop_after_partial.exchange(0)) {
            // From here on the consumer takes everything, so the remainder arrives without further
            // cuts after the next START.
            take_bytes.store(0);
            lm5_graph_send_sig_upstream(t.node.graph, &t.node, 0, LM5_SIG_STOP);
        }
        return rc == 0 ? 0 : -1;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return urls.size();
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> hold(lock);
        return urls;
    }
};

// P -> Q -> C on a queue directory.
struct QueueGraph {
    TestNode producer;
    Recorder consumer;
    lm5_node_type queue{};
    LogCapture log;
    lm5_graph_type graph;
    bool finalized = false;

    QueueGraph(const std::string &dir, disk_queue_config_type config = base_config())
    {
        // Points into the caller's string, so the directory name has to outlive this object. The
        // tests pass the path of a TempDir declared earlier.
        config.file_path = dir.c_str();
        EXPECT_EQ(0, disk_queue_create(&queue, "Q", &config));
        EXPECT_EQ(0, producer.init("P", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
        EXPECT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &producer.node));
        // Adding the queue node is the step that checks the settings and loads the files already
        // in the directory, so files prepared by a test must be written before this object is
        // built.
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &queue));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &consumer.node.node));
        EXPECT_EQ(0, lm5_graph_set_connection(&graph, "P", "Q", nullptr));
        EXPECT_EQ(0, lm5_graph_set_connection(&graph, "Q", "C", nullptr));
        finalized = lm5_graph_finalize(&graph) == 0;
        EXPECT_TRUE(finalized);
    }
    ~QueueGraph() { close(); }
    // May be called early, to look at the files the queue leaves behind, and runs again from the
    // destructor; the null name makes the second call do nothing. The graph is destroyed before
    // the queue node it contains is freed.
    void close()
    {
        if (queue.name == nullptr)
            return;
        lm5_graph_destroy(&graph);
        lm5_node_free(&queue);
        queue.name = nullptr;
    }
    static disk_queue_config_type base_config()
    {
        disk_queue_config_type c = disk_queue_config_defaults;
        c.deserializer = qxd_lm5_pkt_f_log_entries_deserialize;
        c.file_prefix = "q";
        c.disk_write_buffer = 65536;
        c.disk_read_buffer = 65536;
        return c;
    }
    disk_queue_priv_type *priv() { return static_cast<disk_queue_priv_type *>(queue.private_data); }
    // The packet is freed whatever the answer. After a nonzero result the entries are gone from
    // here, and a test must not expect them at the consumer.
    int send(int first, int count)
    {
        lm5_packet_type packet;
        EXPECT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, make_entries(first, count), static_cast<size_t>(count), 1));
        int rc = lm5_graph_send_packet_blocking(&graph, &producer.node, &packet, 0);
        lm5_packet_free(&packet);
        return rc;
    }
    void consumer_says(int sig) { EXPECT_EQ(0, lm5_graph_send_sig_upstream(&graph, &consumer.node.node, 0, sig)); }
    std::vector<std::pair<int, int>> producer_signals(size_t count)
    {
        // The outcome of the wait is not looked at: after a time-out the list is simply too short,
        // and the caller's comparison fails with the real contents.
        wait_for([&] { return producer.signal_count.load() >= static_cast<int>(count); });
        return producer.signals;
    }
    lm5_disk_queue_stats_type stats() { return *static_cast<lm5_disk_queue_stats_type *>(lm5_node_get_stats(&queue)); }
    // Needs the complete line with its newline. Unlike take() it leaves the lines in place, so
    // several can be looked up in any order.
    bool has_line(const std::string &line)
    {
        std::lock_guard<std::mutex> hold(log.lock);
        return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
    }
};

std::set<std::string> dir_names(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(Lm5DiskQueue, AddRefusesInvalidSettings)
{
    struct Case {
        int32_t num_files;
        int64_t max_disk_size;
        int64_t thresh;
        const char *prefix;
        const char *line;  // none: accepted
    };
    const char *const FILES = "disk_queue_add: num_files must be greater than 1 (and less than 1000)\n";
    // The file count is tried on both sides of its limits: 1 and 1000 are refused, 2 and 999
    // accepted. 128 bytes over 4 files leave 32 per file, no more than a file header. A threshold
    // equal to the disk size is refused as well.
    const Case cases[] = {
        {1, 1 << 20, 5120, "q", FILES},
        {1000, 1 << 20, 5120, "q", FILES},
        {2, 1 << 20, 5120, "q", nullptr},
        {999, 1 << 20, 5120, "q", nullptr},
        {4, 128, 64, "q", "disk_queue_add: max_disk_size is too low or num_files is too big!\n"},
        {4, 1 << 20, 1 << 20, "q",
         "disk_queue_add: max_disk_size is smaller than max_disk_size_thresh.  that's not valid\n"},
        {4, 1 << 20, 5120, nullptr,
         "disk_queue_add: file_path and/or file_prefix params missing (are NULL).  These params are required!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.num_files) + " " + std::to_string(c.max_disk_size));
        qxtest::TempDir dir;
        disk_queue_config_type config = QueueGraph::base_config();
        config.num_files = c.num_files;
        config.max_disk_size = c.max_disk_size;
        config.max_disk_size_thresh = c.thresh;
        config.file_prefix = c.prefix;
        config.file_path = dir.path().c_str();
        lm5_node_type queue{};
        // Creating the node succeeds even with bad settings; they are judged when it is added to a
        // graph.
        ASSERT_EQ(0, disk_queue_create(&queue, "Q", &config));
        LogCapture log;
        lm5_graph_type graph;
        ASSERT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log));
        EXPECT_EQ(c.line == nullptr ? 0 : -1, lm5_graph_add_node(&graph, &queue));
        std::vector<std::string> lines = log.take();
        if (c.line != nullptr) {
            ASSERT_FALSE(lines.empty());
            // Only the first line is compared, since the graph may log a line of its own about the
            // failed add after it.
            EXPECT_EQ(c.line, lines[0]);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        lm5_graph_destroy(&graph);
        lm5_node_free(&queue);
    }
}

TEST(Lm5DiskQueueThread, LoadRenumbersOwnFilesKeepsForeignOnesAndReadsInOrder)
{
    qxtest::TempDir dir;
    // The numbers have gaps on purpose. Loading must keep their order and close up the numbering:
    // q.3 becomes q.0, q.7 becomes q.1, and q.write, which holds the newest entries, becomes q.2.
    qxtest::write_file(dir.file("q.3"), header() + bundle(serialized(0, 2)));
    qxtest::write_file(dir.file("q.7"), header() + bundle(serialized(2, 2)));
    qxtest::write_file(dir.file("q.write"), header() + bundle(serialized(4, 2)));
    qxtest::write_file(dir.file("qfoo"), "someone else's");
    // Valid contents under a name whose ending is not a number: the name alone makes it foreign,
    // so it stays in place and its entry 100 must not reach the consumer.
    qxtest::write_file(dir.file("q.abc"), header() + bundle(serialized(100, 1)));
    // A good name, but the first header line is 2 and not 1. The header still has its 32 bytes, 5
    // of text and 27 spaces. Such a file is reported and removed, so q.5 is absent from the
    // listing below.
    qxtest::write_file(dir.file("q.5"), "2\n32\n" + std::string(27, ' ') + bundle(serialized(200, 1)));
    qxtest::write_file(dir.file("other"), "x");
    QueueGraph g(dir.path());
    EXPECT_EQ((std::set<std::string>{"q.0", "q.1", "q.2", "qfoo", "q.abc", "other"}), dir_names(dir.path()));
    EXPECT_EQ(header() + bundle(serialized(0, 2)), qxtest::read_file(dir.file("q.0")));
    EXPECT_EQ(header() + bundle(serialized(4, 2)), qxtest::read_file(dir.file("q.2")));
    EXPECT_TRUE(g.has_line("disk_queue_add: ignoring foreign file " + dir.path() + "/qfoo\n"));
    EXPECT_TRUE(g.has_line("disk_queue_add: ignoring foreign file " + dir.path() + "/q.abc\n"));
    EXPECT_TRUE(g.has_line("disk_queue_add: error initializing pre-existing file " + dir.path() + " q.5,\n"));

    // The queue delivers nothing until its consumer has said START, so the checks above see the
    // directory undisturbed.
    g.consumer_says(LM5_SIG_START);
    ASSERT_TRUE(wait_for([&] { return g.consumer.count() >= 6; }));
    EXPECT_EQ(url_range(0, 6), g.consumer.taken());
    // A file disappears only after its last entry was delivered, possibly a moment after the
    // consumer has counted it. Hence a second wait before the listing is compared.
    ASSERT_TRUE(wait_for([&] { return dir_names(dir.path()).size() == 3; }));
    EXPECT_EQ((std::set<std::string>{"qfoo", "q.abc", "other"}), dir_names(dir.path()));
}

TEST(Lm5DiskQueueThread, FileBytesAndSavedReadPoint)
{
    qxtest::TempDir dir;
    // An entry whose stored record is 40 bytes: status and URL only.
    static const qxd_lm5_serializer_config short_fields = {0x1FFF9F, 1};
    std::string url;
    std::string record;
    // Searches for the URL length that gives a record of exactly 40 bytes, so the test does not
    // depend on how much the format adds around the URL.
    for (int length = 1; length < 40 && url.empty(); length++) {
        std::string candidate(static_cast<size_t>(length), 'u');
        record = serialized(0, 1, &short_fields, candidate.c_str());
        if (record.size() == 40)
            url = candidate;
    }
    ASSERT_FALSE(url.empty());
    disk_queue_config_type config = QueueGraph::base_config();
    config.serializer_config = const_cast<qxd_lm5_serializer_config *>(&short_fields);
    {
        QueueGraph g(dir.path(), config);
        lm5_packet_type packet;
        ASSERT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, make_entries(0, 1, url.c_str()), 1, 1));
        EXPECT_EQ(0, lm5_graph_send_packet_blocking(&g.graph, &g.producer.node, &packet, 0));
        lm5_packet_free(&packet);
        // No START was given, so the packet went to disk. It is read while the queue is still
        // open: the bundle must be in the file once the send has returned.
        std::string bytes = qxtest::read_file(dir.file("q.write"));
        EXPECT_EQ(std::string("1\n32\n") + std::string(27, ' ') + "40\n" + record + "\n\n", bytes);
        // 32 bytes of header plus 45 for the bundle: "40\n" is 3, the record 40 and the ending 2.
        EXPECT_EQ(32u + 45u, bytes.size());
        struct stat st;
        ASSERT_EQ(0, stat(dir.file("q.write").c_str(), &st));
        // Only the owner may read or write the queue's files, as they hold log data.
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
    // Removed mid-file: the header keeps the read point of the first bundle not delivered.
    qxtest::write_file(dir.file("q.0"), header() + bundle(serialized(0, 3)) + bundle(serialized(3, 3)));
    std::string first = bundle(serialized(0, 3));
    {
        QueueGraph g(dir.path());
        // Matches the first bundle's three entries, so the consumer refuses the second bundle and
        // says STOP exactly between the two.
        g.consumer.stop_after_urls = 3;
        g.consumer_says(LM5_SIG_START);
        ASSERT_TRUE(wait_for([&] { return g.consumer.count() == 3 && g.priv()->start_received.load() == 0; }));
        // The header is compared after closing, because taking the queue down is what has to save
        // the read point.
        g.close();
    }
    std::string bytes = qxtest::read_file(dir.file("q.0"));
    // The saved position is 32 plus the length of the first bundle, the start of the second. A
    // restart from there neither repeats nor skips an entry.
    EXPECT_EQ(header(32 + static_cast<long long>(first.size())), bytes.substr(0, 32));
}

TEST(Lm5DiskQueueThread, RoomTellsProducersStartAndStopOnce)
{
    qxtest::TempDir dir;
    qxtest::write_file(dir.file("q.0"), header() + bundle(serialized(0, 1)));
    qxtest::write_file(dir.file("q.1"), header() + bundle(serialized(1, 1)));
    disk_queue_config_type config = QueueGraph::base_config();
    // 4000 bytes over 4 files make 1000 per file. Two files exist, so 2 x 1000 = 2000 are free,
    // which is above the threshold of 1500 and gives the producers a START.
    config.max_disk_size = 4000;
    config.num_files = 4;
    config.max_disk_size_thresh = 1500;
    QueueGraph g(dir.path(), config);
    // Two listed files, no ".write": room for two more.
    EXPECT_EQ(2000, disk_queue_free_room(g.priv()));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}}), g.producer_signals(1));
    // Entries 0 and 1 are in the prepared files, so new ones continue with 2, and at the end next
    // equals the total number of entries.
    int next = 2;
    // There is no file being written before the first send, hence the null check. At 500 bytes the
    // free room is 1000 + (1000 - 500) = 1500, the threshold, and STOP is due.
    while (g.priv()->enqueue == nullptr || g.priv()->enqueue->size < 500) {
        ASSERT_EQ(0, g.send(next++, 1));
        int64_t size = g.priv()->enqueue->size;
        EXPECT_EQ(1000 + 1000 - size, disk_queue_free_room(g.priv()));
    }
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}, {0, LM5_SIG_STOP}}), g.producer_signals(2));
    // STOP is advice to the producers and not a refusal: there is still room, so this packet is
    // accepted, and it must not cause a second STOP.
    ASSERT_EQ(0, g.send(next++, 1));
    EXPECT_EQ(2, g.producer.signal_count.load());
    // The reader finishing a file frees room.
    g.consumer_says(LM5_SIG_START);
    ASSERT_TRUE(wait_for([&] { return g.consumer.count() >= 1; }));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}, {0, LM5_SIG_STOP}, {0, LM5_SIG_START}}),
              g.producer_signals(3));
    ASSERT_TRUE(wait_for([&] { return g.consumer.count() == static_cast<size_t>(next); }));
    EXPECT_EQ(url_range(0, next), g.consumer.taken());
}

TEST(Lm5DiskQueueThread, PassThroughPartialTakeAndFlush)
{
    qxtest::TempDir dir;
    QueueGraph g(dir.path());
    // Started and empty: straight through, no file.
    g.consumer_says(LM5_SIG_START);
    ASSERT_EQ(0, g.send(0, 4));
    // Read without waiting: a packet that goes straight through has reached the consumer by the
    // time the send returns.
    EXPECT_EQ(url_range(0, 4), g.consumer.taken());
    EXPECT_TRUE(dir_names(dir.path()).empty());

    // The consumer takes half of the next packet and says STOP: the other half is queued and
    // is all that goes after the next START.
    size_t record = serialized(0, 1).size();
    // Room for five of the ten entries. The send still answers 0, because the queue takes over
    // what the consumer left.
    g.consumer.take_bytes = record * 5;
    g.consumer.stop_after_partial = 1;
    ASSERT_EQ(0, g.send(4, 10));
    ASSERT_TRUE(wait_for([&] { return g.priv()->start_received.load() == 0; }));
    std::vector<std::string> before = g.consumer.taken();
    // Four entries from the first packet and at least five from the second make 9.
    ASSERT_GE(before.size(), 9u);
    EXPECT_EQ(url_range(0, static_cast<int>(before.size())), before);
    g.consumer_says(LM5_SIG_START);
    ASSERT_TRUE(wait_for([&] { return g.consumer.count() >= 14 && dir_names(dir.path()).empty(); }));
    // 4 + 10 entries, each once: sending the whole second packet again after START would show here
    // as duplicates.
    EXPECT_EQ(url_range(0, 14), g.consumer.taken());

    // Flushing with nothing waiting writes nothing, twice.
    g.consumer_says(LM5_SIG_STOP);
    ASSERT_TRUE(wait_for([&] { return g.priv()->start_received.load() == 0; }));
    lm5_graph_flush(&g.graph);
    lm5_graph_flush(&g.graph);
    EXPECT_TRUE(dir_names(dir.path()).empty());
}

TEST(Lm5DiskQueueThread, RestartMidBundleDeliversTheRestOnce)
{
    qxtest::TempDir dir;
    const int total = 1000;
    // Stops before the first entry, inside the first packet of 40, somewhere in the middle, and
    // with the end almost reached.
    for (int cut : {0, 37, 250, 999}) {
        SCOPED_TRACE(cut);
        std::vector<std::string> all;
        {
            QueueGraph g(dir.path());
            for (int i = 0; i < total; i += 40)
                ASSERT_EQ(0, g.send(i, std::min(40, total - i)));
            g.consumer.stop_after_urls = cut;
            // Part of a packet at most.
            g.consumer.take_bytes = serialized(0, 1).size() * 3;
            g.consumer_says(LM5_SIG_START);
            ASSERT_TRUE(wait_for([&] { return g.priv()->start_received.load() == 0 || g.consumer.count() >= total; }));
            all = g.consumer.taken();
            // Must be finished before the next QueueGraph opens the same directory, since closing
            // saves the position from which that one continues.
            g.close();
        }
        for (int round = 0; round < 2 && all.size() < static_cast<size_t>(total); round++) {
            QueueGraph g(dir.path());
            g.consumer_says(LM5_SIG_START);
            ASSERT_TRUE(wait_for([&] { return all.size() + g.consumer.count() >= static_cast<size_t>(total); },
                                 std::chrono::seconds(20)));
            std::vector<std::string> rest = g.consumer.taken();
            all.insert(all.end(), rest.begin(), rest.end());
        }
        // Comparing the joined list with the full range catches lost, repeated and reordered
        // entries in one check.
        EXPECT_EQ(url_range(0, total), all);
        EXPECT_TRUE(dir_names(dir.path()).empty());
    }
}

TEST(Lm5DiskQueueThread, DamagedFilesAreGivenUpAndCounted)
{
    struct Case {
        const char *name;
        std::string damage;
        bool delivered;  // the damaged part is a good short bundle
    };
    const qxd_lm5_serializer_config short_fields = {0x1FFF9F, 1};
    std::string tiny = serialized(0, 1, &short_fields, "x");
    // In order: a length line with a stray character, a length of 100 with only 20 bytes behind
    // it, a bundle ending in "ab" instead of two newlines, a length of 40 x 1024 x 1024 with 100
    // bytes behind it, and an intact bundle that is merely very short.
    const Case cases[] = {
        {"length without newline", "40x" + std::string(60, 'z'), false},
        {"short data", "100\n" + std::string(20, 'z'), false},
        {"bad ending", bundle(serialized(50, 1)).substr(0, bundle(serialized(50, 1)).size() - 2) + "ab", false},
        {"40 MiB bundle", "41943040\n" + std::string(100, 'z'), false},
        {"19-byte last bundle", bundle(tiny), true},
    };
    // Makes sure that the last case stays the short one it is meant to be: 3 bytes for the length
    // line, 14 of data and 2 for the ending.
    ASSERT_EQ(19u, bundle(tiny).size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::TempDir dir;
        std::string good = header() + bundle(serialized(0, 2));
        // The damage follows a good bundle in the first file, and a second good file comes after
        // it. The reader has to deliver what precedes the damage and then go on with q.1.
        qxtest::write_file(dir.file("q.0"), good + c.damage);
        qxtest::write_file(dir.file("q.1"), header() + bundle(serialized(2, 2)));
        QueueGraph g(dir.path());
        g.consumer_says(LM5_SIG_START);
        size_t expected = c.delivered ? 5 : 4;
        ASSERT_TRUE(wait_for([&] { return g.consumer.count() == expected && dir_names(dir.path()).empty(); }));
        std::vector<std::string> want = url_range(0, 2);
        // The short entry lies at the end of q.0, so it belongs between the entries of the two
        // files.
        if (c.delivered)
            want.push_back("x");
        std::vector<std::string> tail = url_range(2, 2);
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(want, g.consumer.taken());
        lm5_disk_queue_stats_type stats = g.stats();
        // Everything from the start of the damaged bundle to the end of its file counts as lost.
        // For the short data that is 4 + 20 = 24 bytes.
        EXPECT_EQ(c.delivered ? 0 : static_cast<int64_t>(c.damage.size()), stats.logLostBytes);
        EXPECT_EQ(c.delivered ? 0 : 1, stats.logLostFiles);
    }
}

TEST(Lm5DiskQueueThread, RefusingConsumerIsNotAskedInABusyLoop)
{
    qxtest::TempDir dir;
    int64_t saved = disk_queue_retry_wait_ms.load();
    // Shared by the whole test program, so the earlier value is put back at the end, after the
    // queue using it has been closed.
    disk_queue_retry_wait_ms = 200;
    {
        QueueGraph g(dir.path());
        // Sent before START, so the entries wait in the queue and its own thread has to offer
        // them.
        ASSERT_EQ(0, g.send(0, 3));
        g.consumer.refuse = 1;
        g.consumer_says(LM5_SIG_START);
        ASSERT_TRUE(wait_for([&] { return g.consumer.attempts.load() >= 1; }));
        int before = g.consumer.attempts.load();
        auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        int attempts = g.consumer.attempts.load() - before;
        // One attempt per retry wait at most (and a few for the start), not thousands; counted
        // over the time that really passed, which a busy machine makes longer.
        auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
        // For 1000 ms the bound is 1000 / 200 + 3 = 8 attempts.
        EXPECT_LE(attempts, passed.count() / 200 + 3) << passed.count() << " ms";
        g.consumer.refuse = 0;
        // No new START is sent: the retries alone must notice that the consumer accepts again.
        ASSERT_TRUE(wait_for([&] { return g.consumer.count() == 3; }));
    }
    disk_queue_retry_wait_ms = saved;
}

}  // namespace

// Every bundle of a queue file, decoded; false when a bundle is torn or undecodable.
bool decode_queue_file(const std::string &bytes, std::vector<std::string> *urls)
{
    // Begins after the header and ignores the saved read point, so bundles already delivered are
    // decoded as well.
    size_t at = 32;
    while (at < bytes.size()) {
        size_t newline = bytes.find('\n', at);
        if (newline == std::string::npos)
            return false;
        size_t length = std::stoul(bytes.substr(at, newline - at));
        // The length is checked against the end of the file first; only then is it certain that
        // the two closing bytes can be compared.
        if (newline + 1 + length + 2 > bytes.size() || bytes.compare(newline + 1 + length, 2, "\n\n") != 0)
            return false;
        std::vector<std::string> got = urls_of(bytes.data() + newline + 1, length);
        // A bundle that yields no entry counts as undecodable, since urls_of() itself reports no
        // error.
        if (got.empty())
            return false;
        urls->insert(urls->end(), got.begin(), got.end());
        at = newline + 1 + length + 2;
    }
    return true;
}

TEST(Lm5DiskQueueThread, FullDiskHoldsTheBundleAndLosesNothing)
{
    qxtest::TempDir dir;
    auto result = qxtest::run_in_netns({}, [&] {
        qxtest::ChildChecks checks;
        // Makes mounts private first, so that the small tmpfs put over the directory does not
        // spread to other mount namespaces.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            fprintf(stderr, "mount: %s\n", strerror(errno));
            return 2;
        }
        disk_queue_retry_wait_ms = 20;
        disk_queue_config_type config = QueueGraph::base_config();
        // 1 GiB allowed on a file system of 1 MiB: the disk fills up long before the queue's own
        // limit applies.
        config.max_disk_size = 1LL << 30;
        config.disk_write_buffer = 65536;
        QueueGraph g(dir.path(), config);
        std::vector<std::string> accepted;
        int next = 0;
        int refused = 0;
        const int per_packet = 20;
        // The consumer has not said START, so packets pile up until one is refused. The upper
        // bound ends the loop should that never happen.
        while (refused == 0 && next < 100000) {
            int rc = g.send(next, per_packet);
            if (rc == 0) {
                // Only entries of accepted packets are expected later; those of the refused one
                // are the producer's to keep.
                std::vector<std::string> urls = url_range(next, per_packet);
                accepted.insert(accepted.end(), urls.begin(), urls.end());
            } else {
                refused++;
            }
            next += per_packet;
        }
        checks.expect(refused == 1, "a packet refused once the held bundle is full");
        std::vector<std::string> lines = g.log.take();
        std::string error = "disk_queue_flush_write_buffer: error flush to " + dir.path() +
                            "/q.write (No space left on device)\n";
        // Flushing is retried every 20 ms, but a disk that stays full must be logged only once.
        checks.expect_eq(std::count(lines.begin(), lines.end(), error), 1L, "error line once");
        checks.expect(g.producer_signals(2) == std::vector<std::pair<int, int>>{{0, LM5_SIG_START}, {0, LM5_SIG_STOP}},
                      "producers told STOP");
        std::vector<std::string> on_disk;
        {
            // The thread keeps trying the held bundle meanwhile, and a try that fails leaves a
            // partial write until it cuts the file back: read the files between tries.
            std::lock_guard<std::mutex> hold(g.priv()->enqueue_lock);
            for (const std::string &name : dir_names(dir.path()))
                checks.expect(decode_queue_file(qxtest::read_file(dir.file(name)), &on_disk), name + " decodes whole");
        }
        // The queue has accepted more than the files hold. The difference is the bundle it could
        // not write and must not lose.
        checks.expect(on_disk.size() < accepted.size(), "part of it held in memory");

        // Delivering files removes them and so makes space for the held bundle, which has to
        // follow in its proper place.
        g.consumer_says(LM5_SIG_START);
        checks.expect(wait_for([&] { return g.consumer.count() >= accepted.size(); }), "everything arrives");
        checks.expect(g.consumer.taken() == accepted, "in order, once");
        // Only the number of signals is checked: a third one after START and STOP means that the
        // producers were told of the new room.
        checks.expect(wait_for([&] { return g.producer.signal_count.load() >= 3; }), "START again");
        return checks.status();
    });
    // Where the isolated environment cannot be set up the test is skipped, which is kept apart
    // from a run that started and failed.
    if (result.unavailable())
        GTEST_SKIP() << result.message;
    ASSERT_TRUE(result.ran()) << result.message;
    EXPECT_EQ(0, result.status);
}
