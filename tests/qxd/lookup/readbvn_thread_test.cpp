// The category name client in this process against an in-process upstream listener: lookups on
// several threads share the pooled connections while the monitor thread runs, and the stop
// ends the monitor and frees everything (run under ThreadSanitizer too).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bvn_codec.h"
#include "config.h"
#include "policy.h"
#include "readbvn.h"
#include "snmp_lib.h"

namespace {

// Answers every 103 request with {5,17} and ttl 60, one thread per connection.
class InProcessUpstream {
public:
    // Binds to port 0, so the kernel picks a free port, and getsockname reads it back. If a step
    // fails, port_ stays -1 and no thread starts; SetUp checks for that.
    InProcessUpstream()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener_, (sockaddr *)&addr, sizeof addr) != 0 || listen(listener_, 64) != 0 ||
            getsockname(listener_, (sockaddr *)&addr, &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    ~InProcessUpstream()
    {
        // The order matters: the accepter is joined first because it alone appends to servers_, so
        // the vector no longer changes while its threads are joined. The listener is closed last,
        // when nothing polls it any more.
        stop_ = true;
        if (accepter_.joinable())
            accepter_.join();
        for (std::thread &t : servers_)
            t.join();
        close(listener_);
    }
    int port() const { return port_; }
    int connections() const { return accepted_.load(); }

private:
    void accept_loop()
    {
        while (!stop_) {
            struct pollfd p = {listener_, POLLIN, 0};
            // The 50 ms limit lets the loop look at stop_ regularly; a blocking accept could keep
            // the destructor waiting for a client that never comes.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            accepted_++;
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Serves one connection until the client closes it or stop_ is set. TCP may split a request or
    // join several, so bytes gather in buf and are cut into whole requests there.
    void serve(int fd)
    {
        std::string buf;
        cat_t *cats = category_new();
        category_add_number(cats, 5);
        category_add_number(cats, 17);
        while (!stop_) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buf.append(chunk, (size_t)n);
            ssize_t framed;
            // A positive result is the length of the first whole request in buf. Otherwise the
            // loop ends and the bytes stay until more arrive.
            while ((framed = bvn_frame_request(buf.data(), buf.size())) > 0) {
                bvn_request request;
                std::string one = buf.substr(0, (size_t)framed);
                // Removed before parsing, so a request that does not parse is skipped by the
                // continue and not framed again forever.
                buf.erase(0, (size_t)framed);
                if (bvn_parse_request(one.data(), one.size(), &request) != 0)
                    continue;
                char out[256];
                size_t len = bvn_answer1034(&request, READBVN_RC_GOOD, 60, cats, out, sizeof out);
                // With MSG_NOSIGNAL a client that has gone away makes send fail; without it,
                // SIGPIPE could end the whole test program.
                if (send(fd, out, len, MSG_NOSIGNAL) != (ssize_t)len)
                    break;
            }
        }
        category_free(cats);
        close(fd);
    }
    int listener_ = -1;
    int port_ = -1;
    // Written by the destroying thread and read by the accepter and the serving threads, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread accepter_;
    std::vector<std::thread> servers_;  // joined after the accepter ended
};

// The client set up against an in-process upstream; the installation identifier and the client
// are put back whatever the test's outcome.
class ReadBvnUpstream : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(upstream.port(), 0);
        memcpy(saved_id_, installation_id, sizeof saved_id_);
        strcpy(installation_id, "qxt");
        configuration *conf = config_configuration_create();
        ASSERT_NE(conf, nullptr);
        // The two numbers after the port are the timeout, 5000 ms as it has no unit, and a maximum
        // age of 0.
        std::string line = "bvn_server 127.0.0.1 " + std::to_string(upstream.port()) + " 5000 0";
        int added = config_configuration_add_line(conf, "%s", line.c_str());
        started_ = added == 0 && readbvn_config_initialize(1, conf, nullptr, nullptr) == 0;
        // Freed before the assertion below, which returns at once on failure and would otherwise
        // leak it. The running client must therefore not need conf any more.
        config_configuration_free(conf);
        ASSERT_TRUE(started_);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when an assertion in SetUp failed, so the client is ended
        // only if it was started.
        if (started_)
            readbvn_config_terminate(1, nullptr);
        snmp_lib_terminate();
        memcpy(installation_id, saved_id_, sizeof saved_id_);
    }

    // A member, so it is destroyed after TearDown: the client has already been ended when the
    // listener and its threads go away.
    InProcessUpstream upstream;

private:
    char saved_id_[sizeof installation_id];
    bool started_ = false;
};
using ReadBvnThreads = ReadBvnUpstream;
using ReadBvnConnections = ReadBvnUpstream;

TEST_F(ReadBvnThreads, ConcurrentLookupsShareThePool)
{

    unsigned long inline_before = readbvn_stats.bvnProcessedInline.load();
    const int threads = 4, lookups = 50;
    // Workers count mismatches here, and the main thread checks the sum once after joining them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, &wrong] {
            for (int i = 0; i < lookups; i++) {
                policy_request request{};
                // The thread and loop numbers make the 200 keys distinct, from t0-0 to t3-49.
                std::string url = "http://t" + std::to_string(t) + "-" + std::to_string(i) + ".test/";
                request.bvn_url = url_init(url.c_str(), nullptr, 0, 0, nullptr);
                request.http_method = HTTP_GET;
                readbvn103_lookup_url(&request, READ_PLUGIN_103);
                // Read back from the request after the lookup, so the check and the free work on
                // the URL the request holds now, even if the lookup put another one there.
                URL *key = request.bvn_url;
                // The count of 2 together with both numbers means exactly {5,17}; a key still
                // carrying an error category or ttl counts as wrong.
                if (key == nullptr || key->ttl != 60 || !category_has_number(key->cat, 5) ||
                    !category_has_number(key->cat, 17) || key->cat->num != 2)
                    wrong++;
                url_free(key);
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    // 4 threads with 50 lookups each must add exactly 200, so no lookup is lost or counted twice.
    EXPECT_EQ(readbvn_stats.bvnProcessedInline.load() - inline_before, (unsigned long)(threads * lookups));
    // Connections are reused: at most one per thread was ever opened.
    EXPECT_LE(upstream.connections(), threads);
}

// The pool opens connections while no more than bvn_server_max_connections are open: with the
// default 100 the 101st is still opened, the 102nd is not, and freeing one lets the next open.
TEST_F(ReadBvnConnections, LimitOpensThe101stConnectionNotThe102nd)
{

    std::vector<BVNConnection *> held;
    for (int i = 0; i < 101; i++) {
        BVNConnection *c = readbvn_BVNConnection_aquire(READ_PLUGIN_103);
        // EXPECT and not ASSERT: returning here would leave the connections in held unreleased.
        EXPECT_NE(c, nullptr) << "connection " << i + 1;
        if (c != nullptr)
            held.push_back(c);
    }
    EXPECT_EQ(readbvn_BVNConnection_aquire(READ_PLUGIN_103), nullptr) << "connection 102";
    // Brings the open connections from 101 down to 100, which is within the limit again, so the
    // next call must succeed.
    readbvn_BVNConnection_free(held.back());
    held.pop_back();
    BVNConnection *again = readbvn_BVNConnection_aquire(READ_PLUGIN_103);
    EXPECT_NE(again, nullptr) << "after one was freed";
    if (again != nullptr)
        held.push_back(again);
    // Hands back what is still held before TearDown ends the client.
    for (BVNConnection *c : held)
        readbvn_BVNConnection_free(c);
}

}  // namespace
