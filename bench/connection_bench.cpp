// Load on the connection manager in this process with an echo handler: many concurrent clients on
// 127.0.0.1 sending requests back to back; replies per second, p50/p99 latency, and a check that
// every request got exactly its own reply. Variant: the handler takes the policy read lock per
// request while the active policy is replaced every 2 s. Needs the qxdcore library linked in;
// QX_CONN_BENCH_SECONDS and QX_CONN_BENCH_CLIENTS override the 30 s and 200 clients.
#include <benchmark/benchmark.h>

#if __has_include("connection.h")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "configmanager.h"
#include "connection.h"
#include "iplist.h"
#include "qxtime.h"
#include "request.h"

namespace {

// Set by bench_load before the manager starts and read by the handler on every request, hence
// atomic.
std::atomic<int> bench_lock_per_request{0};

// Returns 2 until the received bytes end in a newline, so a line that arrives in pieces is echoed
// whole. The length is tested first because an empty buffer has no last byte to look at.
int bench_echo_process(Connection *conn)
{
    if (conn->rxbuflen == 0 || conn->rxbuf[conn->rxbuflen - 1] != '\n')
        return 2;
    // The policy's contents are never used: the lock is taken just for its cost and its contention
    // with the reloads. A null pointer here means no lock was taken, so the unlock below is
    // skipped.
    QuorvexPolicy *policy = nullptr;
    if (bench_lock_per_request.load())
        policy = configmanager_policy_readlock();
    memcpy(conn->txbuf, conn->rxbuf, (size_t)conn->rxbuflen);
    conn->txbuflen = conn->rxbuflen;
    if (policy)
        configmanager_policy_readunlock(policy);
    return 0;
}

QuorvexPolicy *bench_policy(void)
{
    // Zeroed memory leaves every field but the allow list null or 0; the list holds the loopback
    // address the clients connect from.
    auto *policy = static_cast<QuorvexPolicy *>(calloc(1, sizeof(QuorvexPolicy)));
    policy->request_allow = iplist_init(nullptr, nullptr);
    iplist_add_string(policy->request_allow, "127.0.0.1", nullptr);
    return policy;
}

// Undoes bench_policy and accepts null, so the result of configmanager_set can be passed straight
// in even when no policy was set before.
void bench_policy_free(QuorvexPolicy *policy)
{
    if (!policy)
        return;
    iplist_terminate(policy->request_allow);
    free(policy);
}

int bench_env(const char *name, int fallback)
{
    // The fallback applies only to an unset variable; text that does not start with a number gives
    // 0.
    const char *v = getenv(name);
    return v ? atoi(v) : fallback;
}

int bench_free_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port is still 0 here, which makes the kernel choose a free one; getsockname then reads
    // it back. The socket is closed before returning so that the manager can bind the same port.
    bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Brings the manager up once, runs the load, then tears it down. The reload flag both makes the
// handler lock and keeps the reloader thread running. Configuration, handler and policy are all in
// place before request_initialize.
void bench_load(benchmark::State &state, int reload)
{
    const int seconds = bench_env("QX_CONN_BENCH_SECONDS", 30);
    const int clients = bench_env("QX_CONN_BENCH_CLIENTS", 200);
    bench_lock_per_request = reload;
    qxtime_initialize();
    int port = bench_free_port();
    int admin = bench_free_port();
    std::string text = "request_max_connections 1000\nrequest_protocol squid25:" + std::to_string(port) +
                       " remoteadmin:" + std::to_string(admin) + "\n";
    configuration *config = config_configuration_create();
    // The parser is given a writable, null-terminated copy of the text.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    config_configuration_add_lines(config, buf.data());
    request_config_read(config);
    request_init_connection_logging(config);
    config_configuration_free(config);
    request_protocol_set_handlers("squid25", nullptr, bench_echo_process, nullptr);
    bench_policy_free(configmanager_set(bench_policy()));
    request_initialize();

    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<long> lost{0};
        std::atomic<long> twice{0};
        // One vector per client, sized before the threads start, so each thread appends to its own
        // without a lock.
        std::vector<std::vector<double>> latencies(clients);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; c++) {
            // The client number is captured by value because the loop goes on changing it; the
            // rest is by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, c] {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                struct sockaddr_in addr {};
                addr.sin_family = AF_INET;
                addr.sin_port = htons((uint16_t)port);
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
                    lost++;
                    close(fd);
                    return;
                }
                char in[256];
                for (long r = 0; !stop.load(); r++) {
                    // Client 7's request 42 is "7:42\n", unique in the run, so a reply meant for
                    // another client or an earlier request fails the comparison.
                    std::string line = std::to_string(c) + ":" + std::to_string(r) + "\n";
                    auto t0 = std::chrono::steady_clock::now();
                    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                    size_t got = 0;
                    // TCP may deliver the reply in pieces. An error or a closed connection leaves
                    // the count short, which is counted as lost below.
                    while (got < line.size()) {
                        ssize_t n = recv(fd, in + got, sizeof(in) - got, 0);
                        if (n <= 0)
                            break;
                        got += (size_t)n;
                    }
                    if (got != line.size() || memcmp(in, line.data(), got) != 0) {
                        // The client stops at its first bad reply, so it adds at most one to this
                        // count.
                        lost++;
                        break;
                    }
                    latencies[c].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                }
                // Every request was answered before the next went out: any byte still coming
                // is a reply sent twice.
                struct pollfd p = {fd, POLLIN, 0};
                // A connection closed by the server also wakes poll, but recv then returns 0 and
                // nothing is counted.
                if (poll(&p, 1, 100) > 0 && recv(fd, in, sizeof(in), MSG_DONTWAIT) > 0)
                    twice++;
                close(fd);
            });
        }
        std::thread reloader([&] {
            for (int s = 0; reload && !stop.load(); s++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Twenty sleeps of 100 ms make the 2 s period, with the first swap at s = 19; the
                // short sleeps let the thread notice the stop flag quickly.
                if (s % 20 == 19)
                    bench_policy_free(configmanager_set(bench_policy()));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop = true;
        // The latency vectors may be read only after every client has been joined.
        for (std::thread &t : threads)
            t.join();
        reloader.join();
        std::vector<double> all;
        for (auto &v : latencies)
            all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        state.counters["replies_per_s"] = (double)all.size() / seconds;
        state.counters["p50_us"] = all.empty() ? 0 : all[all.size() / 2];
        // With 200 samples this is index 198, the second largest; the index stays below the size
        // for any non-empty set.
        state.counters["p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100];
        state.counters["lost_or_wrong"] = (double)lost.load();
        state.counters["answered_twice"] = (double)twice.load();
    }
    request_terminate();
    // Setting null hands back the last policy so it can be freed, after the manager has been
    // stopped.
    bench_policy_free(configmanager_set(nullptr));
    request_config_reset();
    qxtime_terminate();
}

void BM_ConnectionEchoLoad(benchmark::State &state)
{
    bench_load(state, 0);
}

void BM_ConnectionEchoLoadWithReloads(benchmark::State &state)
{
    bench_load(state, 1);
}

}  // namespace

// One iteration is a whole timed run, and real time is used because the work happens in other
// threads.
BENCHMARK(BM_ConnectionEchoLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ConnectionEchoLoadWithReloads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
#else
// Built without the daemon library: nothing to measure.
static void BM_ConnectionNeedsQxdcore(benchmark::State &state)
{
    for (auto _ : state)
        state.SkipWithError("link qxdcore into the benchmarks to run the connection load");
}
BENCHMARK(BM_ConnectionNeedsQxdcore);
#endif

BENCHMARK_MAIN();
