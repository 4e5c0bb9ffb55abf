// Request logger hot path: appending entries from many request threads (logger_request_log and
// logger_access_log) with the logger thread draining into a counting output, the heap held per
// queued entry, and the version-2 encode + decode of one entry.
#include <arpa/inet.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "config.h"
#include "logger.h"
#include "logger_protocol.h"
#include "qxtime.h"

namespace {

// Raised by the logger thread in bench_process, while the producers raise bench_produced; main
// compares the two totals for its exit status.
std::atomic<unsigned long> bench_output{0};
std::atomic<unsigned long> bench_produced{0};
std::mutex bench_hold_lock;
// Serves both directions: the output announces that it is inside, and the measurement announces
// the release. Both flags change only under bench_hold_lock.
std::condition_variable bench_hold_cond;
bool bench_hold = false;
bool bench_inside = false;  // the logger thread waits inside the output

// Counts like the daemon's stand-in output; can hold the thread for the memory measurement.
int bench_process(logger_entry *, int count)
{
    std::unique_lock<std::mutex> guard(bench_hold_lock);
    bench_inside = true;
    bench_hold_cond.notify_all();
    // With bench_hold false this returns at once. Otherwise the wait gives up the lock while it
    // sleeps, so report_memory_per_entry can see bench_inside and later clear the hold. The batch
    // is counted only after the release.
    bench_hold_cond.wait(guard, [] { return !bench_hold; });
    bench_inside = false;
    bench_output.fetch_add(static_cast<unsigned long>(count));
    return count;
}

const logger_def bench_rows[LOGGER_HANDLER_COUNT] = {
    {"count", nullptr, nullptr, nullptr, nullptr, bench_process, nullptr},
    {"count_remote", nullptr, nullptr, nullptr, nullptr, bench_process, nullptr},
};

POLICY_GP bench_group{};
POLICY_TP bench_policy{};

// A request as the policy engine leaves it: 80-byte URL, 3 categories, group and policy, a
// 100-byte user agent and a referrer.
struct BenchRequest {
    policy_request r{};
    BenchRequest()
    {
        bench_group.id = 7;
        bench_group.groupname = const_cast<char *>("staff");
        bench_policy.name = const_cast<char *>("default-policy");
        std::string url = "http://www.example-shop.test/catalogue/items/";
        // The prefix is 45 characters long, so 35 x's are appended to reach 80.
        url.resize(80, 'x');
        r.request_url = strdup(url.c_str());
        r.log_cats = category_new();
        for (uint32_t c : {5u, 17u, 43u})
            category_add_number(r.log_cats, c);
        r.log_username = const_cast<char *>("alice.example");
        r.group = &bench_group;
        r.grouppolicy = &bench_policy;
        r.request_ipaddr.family = AF_INET;
        r.request_ipaddr.addr.ip = inet_addr("10.1.2.3");
        // Copied only after the family and address above are filled in, so both addresses are
        // 10.1.2.3.
        r.connection_ipaddr = r.request_ipaddr;
        r.user_agent = strdup(std::string(100, 'a').c_str());
        r.referrer = strdup("http://www.example-shop.test/catalogue/");
        r.http_method = HTTP_GET;
    }
    ~BenchRequest()
    {
        // Only what the constructor allocated is released. The user name is a literal, and the
        // group and policy are the file's own objects.
        free(r.request_url);
        category_free(r.log_cats);
        free(r.user_agent);
        free(r.referrer);
    }
};

void BM_RequestLog(benchmark::State &state)
{
    BenchRequest req;
    unsigned long n = 0;
    for (auto _ : state) {
        if (logger_request_log(&req.r, nullptr, 1) != 0)
            state.SkipWithError("entry refused");
        n++;
    }
    // The count stays local during the loop and is added once per thread, so the timed path does
    // not include contention on this shared counter.
    bench_produced.fetch_add(n);
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
// Registers a run with 1 thread and one with 8. Rates use wall-clock time, so time spent blocked
// inside the logger counts too.
BENCHMARK(BM_RequestLog)->Threads(1)->Threads(8)->UseRealTime();

void BM_AccessLog(benchmark::State &state)
{
    cat_t *cats = category_new();
    category_add_number(cats, 5);
    std::string url(80, 'u');
    unsigned long n = 0;
    for (auto _ : state) {
        if (logger_access_log(inet_addr("10.1.2.3"), const_cast<char *>("BVNaddurl"), const_cast<char *>("-"),
                              url.data(), 1, cats, const_cast<char *>("q")) != 0)
            state.SkipWithError("entry refused");
        n++;
    }
    bench_produced.fetch_add(n);
    state.SetItemsProcessed(static_cast<int64_t>(n));
    category_free(cats);
}
BENCHMARK(BM_AccessLog)->Threads(1)->Threads(8)->UseRealTime();

// A received entry's usual fields; the agent and referrer only when asked for.
logger_entry *codec_entry(bool with_agent)
{
    logger_entry *e = logger_logger_entry_new();
    e->time = 1893456000;
    e->ip.family = AF_INET;
    e->ip.addr.ip = inet_addr("10.1.2.3");
    e->user = strdup("alice.example");
    e->group = strdup("staff");
    e->policy = strdup("default-policy");
    e->catstr = strdup("5,17,43");
    e->all_catstr = strdup("5,17,43");
    e->url = strdup(std::string(80, 'u').c_str());
    e->logger_identifier = strdup("qx1");
    // BM_CodecV2Decode passes false and BM_CodecV2EncodeDecode true, so their entries differ by a
    // 100-character agent and a 39-character referrer. Subtracting one result from the other does
    // not give the cost of encoding.
    if (with_agent) {
        e->user_agent = strdup(std::string(100, 'a').c_str());
        e->referrer = strdup("http://www.example-shop.test/catalogue/");
    }
    return e;
}

// The receiver's step: one encoded frame's entry decoded and freed.
void decode_and_free(const logger_buffer &out)
{
    // A view into the caller's frame just past the header, with the length cut by the same amount;
    // nothing is copied. The frame must be at least a header long, and its buffer stays the
    // caller's to free.
    logger_buffer body{out.length - LOGGER_PROTOCOL_HEADER_SIZE, out.buffer + LOGGER_PROTOCOL_HEADER_SIZE};
    logger_entry *back = nullptr;
    logger_protocol_decode_v2(&body, &back);
    // Keeps the compiler from treating the decoded entry as unused.
    benchmark::DoNotOptimize(back);
    logger_logger_entry_free(back);
}

void BM_CodecV2EncodeDecode(benchmark::State &state)
{
    logger_entry *e = codec_entry(true);
    for (auto _ : state) {
        // Starts empty in each iteration, and the encoded buffer is freed at the end of it, so the
        // timing includes that allocation and release.
        logger_buffer out{};
        logger_protocol_encode_v2(&out, e, 0, 0);
        decode_and_free(out);
        free(out.buffer);
    }
    logger_logger_entry_free(e);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodecV2EncodeDecode);

// The receiver's share: decoding one received entry and freeing it.
void BM_CodecV2Decode(benchmark::State &state)
{
    logger_entry *e = codec_entry(false);
    logger_buffer out{};
    // Encoded once, ahead of the loop, so only decoding and freeing are timed. Each iteration
    // reads this same frame.
    logger_protocol_encode_v2(&out, e, 0, 0);
    for (auto _ : state) {
        decode_and_free(out);
    }
    free(out.buffer);
    logger_logger_entry_free(e);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodecV2Decode);

// Heap per queued entry: the output holds the thread while 10,000 entries wait in the queue.
void report_memory_per_entry(void)
{
    const int count = 10000;
    BenchRequest req;
    {
        // Catch the logger thread inside the output, so nothing is drained meanwhile.
        std::unique_lock<std::mutex> guard(bench_hold_lock);
        bench_hold = true;
        bench_inside = false;
        // Returns once bench_process has set bench_inside again. Leaving this block unlocks the
        // mutex, but the logger thread stays in its wait because bench_hold is still true.
        bench_hold_cond.wait(guard, [] { return bench_inside; });
    }
    struct mallinfo2 before = mallinfo2();
    for (int i = 0; i < count; i++)
        logger_request_log(&req.r, nullptr, 1);
    // The growth of uordblks covers whatever the heap gained during the loop, not just the texts:
    // 6,400,000 bytes more would print as 640.0 per entry.
    struct mallinfo2 after = mallinfo2();
    // The text size is computed, not measured, with a terminator for each string: 81 + 14 + 6 + 15
    // + 101 + 40, then 16 for two category strings and 4 for the identifier, 277 in all. Keep the
    // literals here in step with BenchRequest and with the identifier set in main.
    size_t texts = strlen(req.r.request_url) + 1 + strlen(req.r.log_username) + 1 + strlen(bench_group.groupname) +
                   1 + strlen(bench_policy.name) + 1 + strlen(req.r.user_agent) + 1 + strlen(req.r.referrer) + 1 +
                   2 * (strlen("5,17,43") + 1) + strlen("qx1") + 1;
    printf("memory per queued entry: %.1f bytes of heap (sizeof(logger_entry) %zu, text bytes %zu, category set %zu)\n",
           static_cast<double>(after.uordblks - before.uordblks) / count, sizeof(logger_entry), texts,
           sizeof(cat_t) + req.r.log_cats->size * sizeof(uint32_t));
    {
        std::lock_guard<std::mutex> guard(bench_hold_lock);
        // Cleared under the lock, so bench_process cannot test the old value and then fall asleep
        // after the notification has passed.
        bench_hold = false;
    }
    bench_hold_cond.notify_all();
    // All 10,000 count as produced, so if fewer reach the output, main returns 2.
    bench_produced.fetch_add(count);
}

}  // namespace

int main(int argc, char **argv)
{
    current_time = time(nullptr);
    configuration *conf = config_configuration_create();
    config_configuration_add_line(conf, "%s", "logger_identifier qx1");
    // Installed before the logger is initialized, so it starts with the counting output.
    logger_set_loggers(bench_rows);
    if (logger_config_initialize(1, conf, nullptr, nullptr) != 0) {
        fprintf(stderr, "logger did not start\n");
        return 1;
    }
    config_configuration_free(conf);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    report_memory_per_entry();
    // Must follow the memory report, which lets go of the logger thread at its end; the counters
    // are printed after the flush.
    logger_flush();
    printf("produced %lu, output %lu, qxdLoggerQueueAddOkayCount %lu, AddFailed %lu, HardLimitHit %lu, "
           "SoftLimitHit %lu\n",
           bench_produced.load(), bench_output.load(), logger_stats.qxdLoggerQueueAddOkayCount.load(),
           logger_stats.qxdLoggerQueueAddFailedCount.load(), logger_stats.qxdLoggerQueueHardLimitHitCount.load(),
           logger_stats.qxdLoggerQueueSoftLimitHitCount.load());
    logger_config_terminate(1, nullptr);
    benchmark::Shutdown();
    // Compared after the logger has terminated, so entries output during termination still count
    // here, though not in the line printed above. Status 1 means the logger did not start.
    return bench_produced.load() == bench_output.load() ? 0 : 2;
}
