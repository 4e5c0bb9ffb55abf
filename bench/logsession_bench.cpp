// Request-log sessions on the logger thread: the cost of offering one entry
// (logger_logsession_insert) with no session, with one session whose query rejects it, with
// sessions that store it, and with a line filter that rejects it after rendering.
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include <benchmark/benchmark.h>

#include "logger_logsession.h"
#include "qxlog.h"

namespace {

// The values are chosen to miss each query of BM_RejectingSession: the group is sales, the user
// alice, the status 0 and the categories 5 and 17. The category set and both category strings name
// the same numbers; change them together.
logger_entry *bench_entry()
{
    logger_entry *e = logger_logger_entry_new();
    e->time = 1700000000;
    e->ip.family = AF_INET;
    e->ip.addr.ip = inet_addr("10.1.2.3");
    e->user = strdup("alice");
    e->group = strdup("sales");
    e->policy = strdup("default");
    e->url = strdup("http://www.example.com/news/2023/11/index.html");
    e->catstr = strdup("5,17");
    e->all_catstr = strdup("5,17");
    e->cats = category_new();
    category_add_number(e->cats, 5);
    category_add_number(e->cats, 17);
    e->status = 0;
    return e;
}

// Ignores its arguments and returns a new heap string each time. The list leaves out sales, so a
// group=other query still rejects the entry after expansion.
char *bench_expand_other(const char *, const char *)
{
    return strdup("other,marketing");
}

// The set with the given sessions for the benchmark's lifetime.
class BenchSessions {
public:
    BenchSessions(std::initializer_list<const char *> queries, logger_logsession_expand_func expand = nullptr)
    {
        qxlog_silent_mode = 1;
        logger_logsession_init();
        int n = 0;
        for (const char *query : queries) {
            std::string name = "s" + std::to_string(n++);
            // Sessions are named s0, s1 and so on in list order. A failed creation aborts, since
            // the benchmark would otherwise time fewer sessions than its name says.
            if (logger_logsession_create(name.c_str(), query, 100, 4096, expand) != 0)
                abort();
        }
    }
    // The library may call a benchmark function several times to settle the iteration count;
    // ending the sessions here lets each call begin with a new set.
    ~BenchSessions() { logger_logsession_terminate(); }
};

// The caller's BenchSessions must be alive throughout. One entry is built outside the timed loop
// and offered again in each iteration.
void bench_offer(benchmark::State &state)
{
    logger_entry *e = bench_entry();
    for (auto _ : state)
        logger_logsession_insert(e);
    logger_logger_entry_free(e);
}

void BM_NoSessions(benchmark::State &state)
{
    BenchSessions sessions({});
    bench_offer(state);
}
BENCHMARK(BM_NoSessions);

void BM_RejectingSession(benchmark::State &state)
{
    static const char *const queries[] = {"group=other", "deniedflag=1", "cats=999", "user=bob"};
    // The benchmark's argument indexes the array, so DenseRange(0, 3) below must match its four
    // queries.
    const char *query = queries[state.range(0)];
    state.SetLabel(query);
    BenchSessions sessions({query}, bench_expand_other);
    bench_offer(state);
}
BENCHMARK(BM_RejectingSession)->DenseRange(0, 3);

void BM_OneDefaultTextSession(benchmark::State &state)
{
    // A list holding one null query creates one session, unlike the empty list in BM_NoSessions,
    // which creates none.
    BenchSessions sessions({nullptr});
    bench_offer(state);
}
BENCHMARK(BM_OneDefaultTextSession);

void BM_TenSessionsOneFormat(benchmark::State &state)
{
    BenchSessions sessions({"output=url,user", "output=url,user", "output=url,user", "output=url,user",
                            "output=url,user", "output=url,user", "output=url,user", "output=url,user",
                            "output=url,user", "output=url,user"});
    bench_offer(state);
}
BENCHMARK(BM_TenSessionsOneFormat);

void BM_LineFilterRejectsAfterRendering(benchmark::State &state)
{
    // The word occurs in none of the entry's texts, so no line can match.
    BenchSessions sessions({"filter=nosuchhost"});
    bench_offer(state);
}
BENCHMARK(BM_LineFilterRejectsAfterRendering);

}  // namespace

BENCHMARK_MAIN();
