// SOAP service hot path: one soap_process (engine set-up, parse, operation, serialization,
// clean-up) on a connection record whose socket is one end of a socketpair, for a group lookup
// and a client-filter request, and the group lookup operation alone, so the engine's share shows.
#include <benchmark/benchmark.h>

#if __has_include("soap.h")
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "category.h"
#include "configmanager.h"
#include "connection.h"
#include "policy.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "request.h"
#include "soap.h"
#include "soap_envelope.h"
#include "soapH.h"
#include "vantor.h"

namespace {

// Group g1 with policy p1 (denying 5 and 7) as the default group of the active policy.
struct BenchPolicy {
    POLICY_GP g1{};
    POLICY_TP p1{};
    QuorvexPolicy policy{};
    cat_t *cats = category_new();
    BenchPolicy()
    {
        category_add_number(cats, 5);
        category_add_number(cats, 7);
        g1.id = 1;
        g1.groupname = const_cast<char *>("g1");
        g1.logmode = GROUP_LOG_ALL;
        g1.active_grouppolicy.store(&p1);
        p1.name = const_cast<char *>("p1");
        p1.id = 1;
        p1.cat = cats;
        p1.defaultDeny = 2;
        policy.defaultGroup = &g1;
        configmanager_set(&policy);
    }
    ~BenchPolicy()
    {
        configmanager_set(nullptr);
        category_free(cats);
    }
};

// Stands in for the client-filter processing: the answer of an agent without a token.
int bench_client(const char *, vantorRequest *, vantorResponse *response)
{
    strcpy(response->cookie.encodedSecret, "QGtoaW56NzspLj8oa3o9a3p3end6d3p3emt0anc7OTc/end6PzQFDwl6d3p3emp6d0A=");
    response->responseURL = strdup("http://127.0.0.1:8080/webadmin/clientlogin/?srid=x&url=http%3a%2f%2fexample%2ecom%2f");
    return 2;
}

void bench_process(benchmark::State &state, const std::string &bytes)
{
    qxlog_silent_mode = 1;
    int fds[2];
    Connection *conn = request_conn_init(0, request_protocol_find("soap"));
    if (!conn || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("no connection record");
        return;
    }
    conn->sockid = fds[0];
    strcpy(conn->ip, "10.0.0.5");
    qxnet_aton(conn->ip, &conn->ipaddr);
    BenchPolicy world;
    soap_set_client_process(bench_client);
    for (auto _ : state) {
        memcpy(conn->rxbuf, bytes.data(), bytes.size());
        conn->rxbuflen = (ssize_t)bytes.size();
        conn->rxbuf[conn->rxbuflen] = 0;
        benchmark::DoNotOptimize(soap_process(conn));
        if (strncmp(conn->txbuf, "HTTP/1.1 200", 12) != 0) {
            state.SkipWithError("request not served");
            break;
        }
        conn->txbuflen = 0;
    }
    soap_set_client_process(nullptr);
    close(fds[0]);
    close(fds[1]);
    request_conn_free(conn);
}

void BM_SoapProcessLookupGroup(benchmark::State &state)
{
    bench_process(state, soap_request("<qx:doLookupGroup><client>10.0.0.1</client></qx:doLookupGroup>"));
}
BENCHMARK(BM_SoapProcessLookupGroup);

void BM_SoapProcessClientRequest(benchmark::State &state)
{
    bench_process(state,
                  soap_request("<qx:doQXClientRequest><requestURL>http://example.com/</requestURL></qx:doQXClientRequest>"));
}
BENCHMARK(BM_SoapProcessClientRequest);

// The operation alone, with the per-call memory freed as soap_process frees it.
void BM_SoapLookupGroupOperation(benchmark::State &state)
{
    qxlog_silent_mode = 1;
    BenchPolicy world;
    struct soap engine;
    soap_init(&engine);
    for (auto _ : state) {
        struct qx__doLookupGroupResponse response{};
        benchmark::DoNotOptimize(qx__doLookupGroup(&engine, const_cast<char *>("10.0.0.1"), &response));
        soap_end(&engine);
    }
    soap_done(&engine);
}
BENCHMARK(BM_SoapLookupGroupOperation);

}  // namespace
#endif

BENCHMARK_MAIN();
