// The URL queue client: the request line forms, and exchanges with an in-process queue that
// answers OK, answers an error, never answers or closes its idle connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "process.h"
#include "sockets.h"
#include "urlque.h"

namespace {

qx_ipaddr addr(const char *text)
{
    qx_ipaddr ip{};
    EXPECT_EQ(0, qxnet_aton(text, &ip));
    return ip;
}

TEST(UrlqueLine, FormsFollowTheFieldsGiven)
{
    qx_ipaddr v4 = addr("192.0.2.7"), v6 = addr("2001:db8::1"), none{};
    const struct {
        const char *name;
        const char *url;
        int prio;
        const char *user;
        const char *ref;
        const qx_ipaddr *dest;
        const char *line;  // null: refused
    } cases[] = {
        {"all fields", "http://u.test", 1, "peerA", "http://ref.test/p", &v4,
         "addurlprio http://u.test 1 peerA http://ref.test/p 192.0.2.7\n"},
        {"no referrer: two blanks", "http://u.test", 1, "peerA", nullptr, &v4, "addurlprio http://u.test 1 peerA  192.0.2.7\n"},
        {"empty referrer counts as none", "http://u.test", 1, "peerA", "", &v6,
         "addurlprio http://u.test 1 peerA  2001:db8::1\n"},
        {"referrer, no destination", "http://u.test", -3, "peerA", "http://r.test", nullptr,
         "addurlprio http://u.test -3 peerA http://r.test\n"},
        {"neither", "http://u.test", 5, "peerA", nullptr, nullptr, "addurlprio http://u.test 5 peerA\n"},
        {"address of neither family", "http://u.test", 5, "peerA", nullptr, &none, "addurlprio http://u.test 5 peerA\n"},
        {"no user name", "http://u.test", 1, nullptr, nullptr, nullptr, "addurlprio http://u.test 1 -\n"},
        {"empty user name", "http://u.test", 1, "", nullptr, nullptr, "addurlprio http://u.test 1 -\n"},
        {"blanks sent as %20", "http://u.test/a b", 1, "DOM\\John Smith", "http://r.test/x y", nullptr,
         "addurlprio http://u.test/a%20b 1 DOM\\John%20Smith http://r.test/x%20y\n"},
        {"line feed in the URL", "http://u.test/\nx", 1, "peerA", nullptr, nullptr, nullptr},
        {"carriage return in the user", "http://u.test", 1, "pe\rer", nullptr, nullptr, nullptr},
        {"line feed in the referrer", "http://u.test", 1, "peerA", "http://r\n", &v4, nullptr},
    };
    for (const auto &c : cases) {
        std::string line;
        bool ok = urlque_build_line(c.url, c.prio, c.user, c.ref, c.dest, &line);
        EXPECT_EQ(c.line != nullptr, ok) << c.name;
        if (c.line && ok) {
            EXPECT_EQ(c.line, line) << c.name;
        }
    }
}

// An in-process queue on 127.0.0.1: each connection is served by `mode`.
enum class Mode { Ok, Err, Silent, OnceThenClose };

class Queue {
public:
    explicit Queue(Mode mode) : mode_(mode)
    {
        port_ = qxtest::free_port();
        fd_ = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port_, true);
        EXPECT_GE(fd_, 0);
        listen(fd_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~Queue()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        for (int c : clients_)
            close(c);
    }
    int port() const { return port_; }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    int accepted() const { return accepted_; }

private:
    void run()
    {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : clients_)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    clients_.push_back(c);
                    accepted_++;
                }
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[2048];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0)
                    continue;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    lines_.emplace_back(buf, (size_t)n);
                }
                if (mode_ == Mode::Ok || mode_ == Mode::OnceThenClose)
                    qxtest::send_text(fds[i].fd, "OK added\n");
                else if (mode_ == Mode::Err)
                    qxtest::send_text(fds[i].fd, "ERR full\n");
                if (mode_ == Mode::OnceThenClose)
                    shutdown(fds[i].fd, SHUT_RDWR);
            }
        }
    }
    Mode mode_;
    int port_ = -1, fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> clients_;
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// Configures the client for the port and tears it down at the end.
struct Client {
    explicit Client(int port)
    {
        configuration *conf = config_configuration_create();
        config_configuration_add_line(conf, "urlque_store_host 127.0.0.1 %d", port);
        config_configuration_add_line(conf, "urlque_logging_enabled 1");
        EXPECT_EQ(0, urlque_config_initialize(1, conf, nullptr, nullptr));
        config_configuration_free(conf);
    }
    ~Client() { urlque_config_terminate(1, nullptr); }
};

struct Key {
    URL *url = url_init("http://u.test", nullptr, 0, 0, nullptr);
    ~Key() { url_free(url); }
};

// One exchange as the sending thread makes it.
int exchange(int priority)
{
    std::string line;
    EXPECT_TRUE(urlque_build_line("http://u.test", priority, "peerA", nullptr, nullptr, &line));
    return urlque_add_remote(line, "peerA", "http://u.test");
}

TEST(UrlqueExchange, AnswersAndFailuresAgainstALiveQueue)
{
    const struct {
        const char *name;
        Mode mode;
        int rc1, rc2;
        int connections;
        bool slow;  // the first add waits out its second
    } cases[] = {
        {"OK: one connection reused", Mode::Ok, 0, 0, 1, false},
        {"error answer still delivered", Mode::Err, 0, 0, 1, false},
        {"never answers: fails after a second, next add reconnects", Mode::Silent, -1, -1, 2, true},
        {"closed while idle: replaced before sending", Mode::OnceThenClose, 0, 0, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue(c.mode);
        Client client(queue.port());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.rc1, exchange(1));
        auto took = std::chrono::steady_clock::now() - start;
        if (c.slow) {
            EXPECT_GE(took, std::chrono::milliseconds(990));
        }
        if (c.mode == Mode::OnceThenClose) {
            // Wait for the queue's close to reach the idle connection.
            for (int i = 0; i < 200 && queue.lines().size() < 1; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(c.rc2, exchange(2));
        EXPECT_EQ(c.connections, queue.accepted());
        auto lines = queue.lines();
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("addurlprio http://u.test 1 peerA\n", lines[0]);
        EXPECT_EQ("addurlprio http://u.test 2 peerA\n", lines[1]);
    }
}

TEST(UrlqueExchange, UnmarkedKeyIsNeverSentAndNobodyListeningFails)
{
    int port = qxtest::free_port();
    Client client(port);
    Key key;
    unsigned long adds = urlque_stats.urlqAdds;
    url_disable_urlque_action(key.url);
    EXPECT_EQ(0, urlque_add(key.url, 1, "peerA", nullptr, nullptr));
    EXPECT_EQ(adds, urlque_stats.urlqAdds);
    Key marked;
    EXPECT_EQ(0, urlque_add(marked.url, 1, "peerA", nullptr, nullptr));
    EXPECT_EQ(adds + 1, urlque_stats.urlqAdds);
    EXPECT_EQ(-1, exchange(1));
}

// Adds go through the sending thread in order; behind a queue that never answers the hand-over
// queue fills, and every add beyond it returns at once, dropped and counted.
TEST(UrlqueThread, AddsAreSentInOrderAndAFullQueueDrops)
{
    {
        Queue queue(Mode::Ok);
        Client client(queue.port());
        std::vector<URL *> keys;
        for (int i = 0; i < 3; i++) {
            std::string text = "http://q" + std::to_string(i) + ".test";
            keys.push_back(url_init(text.c_str(), nullptr, 0, 0, nullptr));
            EXPECT_EQ(0, urlque_add(keys.back(), i, "peerA", nullptr, nullptr));
        }
        EXPECT_TRUE(qxtest::wait_until([&] { return queue.lines().size() >= 3; }));
        std::string all;
        for (const auto &l : queue.lines())
            all += l;
        EXPECT_EQ("addurlprio http://q0.test 0 peerA\naddurlprio http://q1.test 1 peerA\naddurlprio http://q2.test 2 peerA\n",
                  all);
        EXPECT_EQ(0u, urlque_dropped_count());
        for (URL *k : keys)
            url_free(k);
    }
    Queue silent(Mode::Silent);
    Client client(silent.port());
    Key key;
    // The first add is taken by the thread, which then waits a second for its answer.
    EXPECT_EQ(0, urlque_add(key.url, 1, "peerA", nullptr, nullptr));
    EXPECT_TRUE(qxtest::wait_until([&] { return !silent.lines().empty(); }));
    ASSERT_EQ(1u, silent.lines().size());
    int refused = 0;
    for (int i = 0; i < 1100; i++)
        refused += urlque_add(key.url, 1, "peerA", nullptr, nullptr) != 0;
    EXPECT_EQ(1100 - 1024, refused);
    EXPECT_EQ((unsigned long)refused, urlque_dropped_count());
}

TEST(UrlqueConfig, HostAndPortAreRequired)
{
    const char *const configs[] = {"", "urlque_store_host 127.0.0.1", "urlque_store_host 127.0.0.1 0"};
    for (const char *line : configs) {
        configuration *conf = config_configuration_create();
        if (*line)
            config_configuration_add_line(conf, "%s", line);
        EXPECT_EQ(-1, urlque_config_initialize(1, conf, nullptr, nullptr)) << line;
        char *dump = urlque_config_dump(conf, nullptr);
        EXPECT_STREQ("#urlque_store_host not set\n", dump);
        free(dump);
        config_configuration_free(conf);
        urlque_config_terminate(1, nullptr);
    }
}

}  // namespace
