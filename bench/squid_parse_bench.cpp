// The squid front-end's own cost per line, without the decision: a squid25 (or squid30) record
// whose receive buffer holds a full buffer of pipelined lines, taken one by one as the connection
// manager takes them (the buffer's start moves past each line), with the decision replaced by a
// stub that copies a fixed answer: the request URL for the allowed lines, a deny page URL of the
// usual length for the denied ones. What is left is the framing, the field split, the request
// record's set-up and release, and the reply's building.
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config.h"
#include "connection.h"
#include "policy.h"
#include "qxnet.h"
#include "request.h"
#include "squid.h"

namespace {

const char kDenyAnswer[] =
    "http://qxbench/deny?dpid=1&dpruleid=1&cat=244&ttl=-100&groupname=Default&policyname=Default&"
    "username=%2d&userip=10.0.0.1&connectionip=127.0.0.1&qxphostname=qxbench&protocol=squid25&"
    "dplanguage=-&url=http%3a%2f%2fblk000042%2etest%2f";

int stub_decide(policy_request *r)
{
    bool deny = strstr(r->request_url, "blk") != nullptr;
    const char *text = deny ? kDenyAnswer : r->request_url;
    size_t n = strlen(text);
    if (n >= (size_t)r->response_buffer_size)
        n = (size_t)r->response_buffer_size - 1;
    memcpy(r->response_buffer, text, n);
    r->response_buffer[n] = 0;
    return deny ? POLICY_REQUEST_DENY : POLICY_REQUEST_ALLOW;
}

// As many whole lines as the listener's buffer takes, allowed and denied in turn.
std::string pipelined_lines(const char *channel, ssize_t room)
{
    const char *urls[] = {"http://allowed.test/", "http://blk000042.test/"};
    std::string all;
    for (int i = 0;; i++) {
        std::string line = std::string(channel) + urls[i % 2] + " 10.0.0.1/- - GET\n";
        if ((ssize_t)(all.size() + line.size()) > room)
            return all;
        all += line;
    }
}

void bench_lines(benchmark::State &state, const char *listener, const char *channel)
{
    configuration *config = config_configuration_create();
    squid_config_initialize(1, config, nullptr, nullptr);
    config_configuration_free(config);
    squid_set_decide(stub_decide);
    Connection *conn = request_conn_init(0, request_protocol_find(listener));
    qxnet_aton("127.0.0.1", &conn->ipaddr);
    std::string lines = pipelined_lines(channel, conn->protocol.rxbufsize - 1);
    char *const front = conn->rxbuf;
    int64_t answered = 0;
    int process = !strcmp(listener, "squid25") ? 0 : 1;
    for (auto _ : state) {
        conn->rxbuf = front;
        memcpy(front, lines.data(), lines.size());
        conn->rxbuflen = (ssize_t)lines.size();
        front[conn->rxbuflen] = 0;
        for (;;) {
            conn->rxbuftaken = -1;
            conn->rxbufmore = 0;
            if (process == 0)
                squid_squid25_process(conn);
            else
                squid_squid30_process(conn);
            benchmark::DoNotOptimize(conn->txbuf[0]);
            answered++;
            if (conn->rxbuftaken <= 0)
                break;
            conn->rxbuflen -= conn->rxbuftaken;
            conn->rxbuf += conn->rxbuftaken;
            if (!conn->rxbufmore)
                break;
        }
    }
    conn->rxbuf = front;
    request_conn_free(conn);
    squid_set_decide(nullptr);
    state.SetItemsProcessed(answered);
}

void BM_SquidLinesSquid25(benchmark::State &state) { bench_lines(state, "squid25", ""); }
void BM_SquidLinesSquid30WithChannel(benchmark::State &state) { bench_lines(state, "squid30", "7 "); }

BENCHMARK(BM_SquidLinesSquid25);
BENCHMARK(BM_SquidLinesSquid30WithChannel);

}  // namespace

BENCHMARK_MAIN();
