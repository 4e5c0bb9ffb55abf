// The graph macros in the real daemon (fixture F): forwarded entries with chosen fields enter
// through the remote entry node and a mirror into a username hash macro, a group multi-writer
// macro and two denied filters; a reload adds writers for new groups.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "logger_entry.h"
#include "logger_protocol.h"
#include "mdburl.h"
#include "module_dump.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxnet.h"
#include "qxtest.h"
#include "sockets.h"

namespace {

// One forwarded entry; the URL is unique per entry and names it in the files.
struct Sent {
    std::string group;
    std::string user;
    int status;  // 1 denied
    // Entries are looked up by plain substring search, so a URL that is the start of another
    // matches both: "?e=1" is also found in "?e=10". The test sends "?e=10" after its checks on
    // "?e=1" are over; keep that order when adding entries.
    std::string url;
};

// The version-2 frame of an entry with these fields.
std::string v2_frame(const Sent &s)
{
    logger_entry *e = logger_logger_entry_new();
    // Frees the value the new entry came with before storing a heap copy, so every field set here
    // can later be released with free.
    auto set = [](char **field, const std::string &text) {
        free(*field);
        *field = strdup(text.c_str());
    };
    set(&e->group, s.group);
    set(&e->user, s.user);
    set(&e->policy, "p1");
    set(&e->url, s.url);
    set(&e->catstr, "244");
    qxnet_aton("10.0.0.7", &e->ip);
    e->status = s.status;
    e->type = 0;
    e->time = time(nullptr);
    // Zeroed, so that freeing the buffer below is harmless when the encoder fails before it
    // allocates one. An encoding error or a length of 0 gives an empty frame, which shows up later
    // as an entry missing from the files.
    logger_buffer out{};
    std::string frame;
    if (logger_protocol_encode_v2(&out, e, 0, 0) >= 0 && out.length > 0)
        frame.assign(reinterpret_cast<const char *>(out.buffer), static_cast<size_t>(out.length));
    free(out.buffer);
    logger_logger_entry_free(e);
    return frame;
}

// The text of every ".log" file of a writer.
std::string writer_text(const std::string &logs, const std::string &writer)
{
    // The closing underscore keeps "den" apart from "den1": "qxlogger_requests_txt_den1_" does not
    // begin with "qxlogger_requests_txt_den_".
    std::string prefix = "qxlogger_requests_txt_" + writer + "_";
    std::string all;
    // A directory that cannot be opened yields empty text, not an error, so a polling caller tries
    // again. Files are joined in the order readdir gives them, which need not be by time.
    if (DIR *d = opendir(logs.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // "_<time>.log" follows the writer name; a longer writer name sharing the prefix has
            // a letter there.
            if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() + 4 &&
                isdigit(static_cast<unsigned char>(name[prefix.size()])) && name.substr(name.size() - 4) == ".log")
                all += qxtest::read_file(logs + "/" + name);
        }
        closedir(d);
    }
    return all;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Forwarded entries come in at r, and the mirror m passes them to hm, mw, df and df1; entry with
// its writer own stands apart. The writers whose text the test reads have logfile_type 2. df
// connects den before ok, and the test expects denied entries in den and allowed ones in ok; df1
// has den1 alone.
const char kGraph[] =
    "lm5_entry entry\nlm5_diskwriter own\nlogger_logmod5_connect entry own\n"
    "lm5_entry_remote r\nlm5_mirror m\nlogger_logmod5_connect r m\n"
    "lm5_hash_macro hm\nhm->hash_type username\nhm->substring_length 2\nhm->hash_size 2\n"
    "hm->diskwriter->logfile_type 2\nlogger_logmod5_connect m hm\n"
    "lm5_multiwriter_macro mw\nmw->logger_field group\nmw->diskwriter->logfile_type 2\n"
    "mw->diskwriter->max_file_count 7\ngroup_g1->max_file_count 9\nlogger_logmod5_connect m mw\n"
    "lm5_denied_filter df\ndf->filter denied\nlm5_diskwriter den\nden->logfile_type 2\n"
    "lm5_diskwriter ok\nok->logfile_type 2\n"
    "logger_logmod5_connect m df\nlogger_logmod5_connect df den\nlogger_logmod5_connect df ok\n"
    "lm5_denied_filter df1\ndf1->filter denied\nlm5_diskwriter den1\nden1->logfile_type 2\n"
    "logger_logmod5_connect m df1\nlogger_logmod5_connect df1 den1\n";

class Lm5MacrosDaemon : public qxtest::PolicyDaemonTest {
protected:
    ::testing::AssertionResult start()
    {
        q_ = qxtest::free_tcp_port();
        qxtest::PolicyFixtureOptions options;
        options.extra_conf = kGraph;
        options.extra_listeners = "qxlogger:" + std::to_string(q_);
        // g1 comes with the fixture and two groups are added here. "a_b/c" holds two characters
        // that the name of its writer, group_a-b-c, replaces by dashes.
        options.extra_rows["groups"] = {"g2|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|t2",
                                        "a_b/c|3|\\N|0|\\N|\\N|8"};
        return start_fixture(options, "Configuration Manager started successfully.");
    }
    // True means that the bytes were handed to the socket, not that the daemon logged them, so
    // callers go on to wait for the files. The frames travel back to back over one connection.
    bool send(const std::vector<Sent> &entries)
    {
        std::string bytes;
        for (const Sent &s : entries)
            bytes += v2_frame(s);
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", q_);
        bool ok = fd >= 0 && qxtest::send_text(fd, bytes);
        if (fd >= 0)
            close(fd);
        return ok;
    }
    std::string text(const std::string &writer) const { return writer_text(f_->root.file("logs"), writer); }
    bool wait_written(const std::string &writer, const std::string &url) const
    {
        return qxtest::wait_until([&] { return text(writer).find(url) != std::string::npos; });
    }
    std::string graph_dump() const
    {
        return qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "logger", "# Module Dump ");
    }
    // Counts failed loads as well as good ones, so that a wait for the next load also ends when
    // that load fails; the caller then looks for the error line separately.
    size_t loads() const
    {
        return qxtest::count_text(f_->root.log("message"), "Configuration data loaded from file") +
               qxtest::count_text(f_->root.log("error"), "Error loading configuration");
    }
    int q_ = -1;
};

// Hash by the first two letters of the user, one writer per group, and the split by verdict
// with two channels or with only the denied one.
TEST_F(Lm5MacrosDaemon, MacroWritersSplitForwardedEntriesAndAReloadAddsNewGroups)
{
    ASSERT_TRUE(start());
    // "alice" and "al" share their first two letters and so their hash bucket. Group "nosuch" has
    // no row, which sends its entries to the default writer. Every group has one allowed and one
    // denied entry.
    const std::vector<Sent> entries = {
        {"g1", "alice", 0, "http://d.test/?e=1"},   {"g1", "bob", 1, "http://d.test/?e=2"},
        {"g2", "carol", 0, "http://d.test/?e=3"},   {"g2", "dave", 1, "http://d.test/?e=4"},
        {"a_b/c", "erin", 0, "http://d.test/?e=5"}, {"a_b/c", "frank", 1, "http://d.test/?e=6"},
        {"nosuch", "gina", 0, "http://d.test/?e=7"}, {"nosuch", "al", 1, "http://d.test/?e=8"},
    };
    ASSERT_TRUE(send(entries));
    for (const Sent &s : entries)
        ASSERT_TRUE(wait_written(s.status ? "den" : "ok", s.url)) << s.url << f_->root.collect();
    // The last entry is denied, so den1 must receive it. Waiting here keeps the later count from
    // running before den1 has caught up.
    ASSERT_TRUE(wait_written("den1", entries.back().url)) << f_->root.collect();

    const std::map<std::string, std::string> group_writer = {
        {"g1", "group_g1"}, {"g2", "group_g2"}, {"a_b/c", "group_a-b-c"}, {"nosuch", "group_-"}};
    for (const Sent &s : entries) {
        SCOPED_TRACE(s.url);
        // The arguments 2 and 2 repeat the substring_length and hash_size of hm; change them
        // together. With two buckets the wrong one is 1 minus the right one.
        std::string hashed = "hash_username2_" + std::to_string(mdburl_poolid(s.user.c_str(), 2, 2)) + "_of_2";
        std::string other = "hash_username2_" + std::to_string(1 - mdburl_poolid(s.user.c_str(), 2, 2)) + "_of_2";
        EXPECT_TRUE(wait_written(hashed, s.url)) << hashed;
        EXPECT_EQ(text(other).find(s.url), std::string::npos) << other;
        const std::string &writer = group_writer.at(s.group);
        EXPECT_TRUE(wait_written(writer, s.url)) << writer;
        for (const auto &[group, w] : group_writer) {
            if (w != writer) {
                EXPECT_EQ(text(w).find(s.url), std::string::npos) << w;
            }
        }
        EXPECT_EQ(count_of(text(s.status ? "den" : "ok"), s.url), 1u);
        EXPECT_EQ(text(s.status ? "ok" : "den").find(s.url), std::string::npos);
        EXPECT_EQ(count_of(text("den1"), s.url), s.status ? 1u : 0u) << "allowed entries are dropped, denied kept once";
    }
    std::string errors = qxtest::read_file(f_->root.log("error"));
    EXPECT_EQ(errors.find("df1"), std::string::npos) << "the one-channel filter refuses nothing:\n" << errors;

    std::string dump = graph_dump();
    // Connect lines end with the channel: the bucket number for a hash writer, the unaltered group
    // name for a group writer, nothing for the default.
    for (const char *line : {"lm5_username_hash hm\n", "lm5_diskwriter hash_username2_0_of_2\n",
                             "lm5_diskwriter hash_username2_1_of_2\n", "lm5_group_multiwriter mw\n",
                             "lm5_diskwriter group_a-b-c\n", "logger_logmod5_connect hm hash_username2_1_of_2 1\n",
                             "logger_logmod5_connect mw group_-\n", "logger_logmod5_connect mw group_a-b-c a_b/c\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << " in\n" << dump;
    const std::string connects = dump.substr(dump.find("logger_logmod5_connect"));

    // New groups at the administration server reach the graph at the next load.
    std::map<std::string, std::vector<std::string>> rows = f_->rows();
    rows["groups"].push_back("g3|4|\\N|0|\\N|\\N|8");
    rows["groups"].push_back("x y|5|\\N|0|\\N|\\N|8");
    // The new rows have to be in place before the signal, or the load could fetch the old groups.
    f_->admin.set_script(qxtest::fake_admin_rows_script(rows));
    const std::string g1_before = text("group_g1");
    // Taken before the signal: a load that finished before the count was read would be counted as
    // old, and the wait would run out.
    size_t before = loads();
    ASSERT_TRUE(f_->proc.signal(SIGUSR2));
    ASSERT_TRUE(qxtest::wait_until([&] { return loads() > before; })) << f_->root.collect();
    errors = qxtest::read_file(f_->root.log("error"));
    EXPECT_EQ(errors.find("Error loading configuration"), std::string::npos) << errors;
    EXPECT_EQ(count_of(errors, "qxd_lm5_macro_multiwriter_expand: 'x y' gets no writer of its own, its entries go to "
                               "group_-\n"),
              1u)
        << errors;
    ASSERT_TRUE(send({{"g3", "hank", 0, "http://d.test/?e=9"}, {"x y", "ivy", 0, "http://d.test/?e=10"}}));
    EXPECT_TRUE(wait_written("group_g3", "http://d.test/?e=9")) << f_->root.collect();
    EXPECT_TRUE(wait_written("group_-", "http://d.test/?e=10")) << f_->root.collect();
    // Checked after "?e=10" has reached group_-, so its absence here is not just a delay.
    EXPECT_EQ(text("group_g3").find("http://d.test/?e=10"), std::string::npos);
    EXPECT_EQ(text("group_g1"), g1_before) << "an existing group's writer is not touched";
    std::string after = graph_dump();
    EXPECT_EQ(after.substr(after.find("logger_logmod5_connect")), connects) << "the dump keeps the start-up graph";
}

}  // namespace
