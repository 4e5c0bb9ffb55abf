// Client-filter hot paths: the token codec on a typical agent token, new session ids, and the
// transport of one request on a connection record with the stand-in processing (a line and an
// HTTP-wrapped GET).
#include <benchmark/benchmark.h>

#if __has_include("vantor.h")
#include <string.h>

#include <string>

#include "connection.h"
#include "qxlog.h"
#include "request.h"
#include "vantor.h"
#include "vantor_secret.h"

namespace {

const char kToken[] = "QGtoaW56NzspLj8oa3o!Oyw/end6d3p3end6a3Rqdzs5Nz96d3o/NAUPCXp3end6anp3QA==";

vantorSecret bench_record()
{
    vantorSecret s{};
    vantor_decodeSecret(&s, kToken);
    return s;
}

void BM_VantorDecodeSecret(benchmark::State &state)
{
    vantorSecret s{};
    for (auto _ : state) {
        vantor_decodeSecret(&s, kToken);
        benchmark::DoNotOptimize(s.version[0]);
    }
}
BENCHMARK(BM_VantorDecodeSecret);

void BM_VantorEncodeSecret(benchmark::State &state)
{
    const vantorSecret record = bench_record();
    char out[VANTOR_ENCODEDSECRET_SIZE];
    for (auto _ : state) {
        vantorSecret s = record;
        benchmark::DoNotOptimize(vantor_encodeSecret(out, sizeof(out), &s));
    }
}
BENCHMARK(BM_VantorEncodeSecret);

void BM_VantorSessionIdGenerate(benchmark::State &state)
{
    char buffer[VANTOR_SESSIONID_SIZE];
    for (auto _ : state) {
        vantor_sessionIDGenerate(buffer, sizeof(buffer));
        benchmark::DoNotOptimize(buffer[0]);
    }
}
BENCHMARK(BM_VantorSessionIdGenerate);

void bench_wrapper(benchmark::State &state, const std::string &bytes)
{
    qxlog_silent_mode = 1;  // the stand-in's debug line about the "-" token
    Connection *conn = request_conn_init(0, request_protocol_find("thinclient"));
    if (!conn) {
        state.SkipWithError("no connection record");
        return;
    }
    qxnet_aton("10.0.0.5", &conn->ipaddr);
    strcpy(conn->ip, "10.0.0.5");
    for (auto _ : state) {
        memcpy(conn->rxbuf, bytes.data(), bytes.size());
        conn->rxbuflen = (ssize_t)bytes.size();
        conn->rxbuf[conn->rxbuflen] = 0;
        benchmark::DoNotOptimize(vantor_process(conn));
        conn->txbuflen = 0;
    }
    request_conn_free(conn);
}

void BM_ThinclientLine(benchmark::State &state)
{
    bench_wrapper(state, "http://example.com/ -\n");
}
BENCHMARK(BM_ThinclientLine);

void BM_ThinclientHttpGet(benchmark::State &state)
{
    bench_wrapper(state, "GET /aHR0cDovL2V4YW1wbGUuY29tLyAt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}
BENCHMARK(BM_ThinclientHttpGet);

}  // namespace
#endif

BENCHMARK_MAIN();
