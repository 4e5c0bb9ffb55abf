// Deny page answers on the request path: the full deny page URL, the template with its length,
// the CONNECT line, the allow echo, the whole decision response with logging off, and rule
// selection over 50 global rules. Every figure comes with the heap allocations one answer makes
// (malloc, calloc and realloc are counted).
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include <benchmark/benchmark.h>

#include "denypage.h"
#include "policy_response.h"
#include "protocols.h"
#include "qxnet.h"
#include "qxpolicy.h"

extern "C" {
// glibc's own allocator entry points. The replacements below forward to them, because a call to
// plain malloc from inside malloc would recurse without end.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace {

// Gate for the tally: open only around the measured loops, so building and freeing the fixture
// does not count. Both variables are atomic because the hooks run on whichever thread allocates.
std::atomic<bool> bench_counting{false};
std::atomic<unsigned long> bench_allocations{0};

// Runs inside every counted allocation, so it must not allocate itself. Relaxed order is enough:
// the tally orders no other data.
void bench_count()
{
    if (bench_counting.load(std::memory_order_relaxed))
        bench_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Defining malloc here replaces the library's for the whole program, so strdup and the default
// operator new are counted through it as well. posix_memalign and aligned_alloc have no hook and
// stay out of the tally.
extern "C" void *malloc(size_t size)
{
    bench_count();
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    bench_count();
    return __libc_calloc(count, size);
}

// Counts calls, not new blocks: growing a block in place still adds one.
extern "C" void *realloc(void *ptr, size_t size)
{
    bench_count();
    return __libc_realloc(ptr, size);
}

// Must be replaced along with the others so that blocks go back to the allocator they came from.
// Frees are not tallied.
extern "C" void free(void *ptr)
{
    __libc_free(ptr);
}

namespace {

// The answer table's request R: one page (dpid 3, "page" template) and its default rule (id 7).
struct BenchDeny {
    QuorvexPolicy policy{};
    // The content entry only points at this packet; the destructor frees it separately, after the
    // content tree.
    protocols_denypacket *page = nullptr;
    POLICY_GP group{};
    POLICY_TP tp{};
    policy_request req{};
    char buffer[16384];
    // group.groupname and tp.name point into these two strings, so a BenchDeny must not be copied
    // or moved, and the strings must not be reassigned while a request is in use.
    std::string groupname = "Staff A";
    std::string policyname = "p1";

    BenchDeny()
    {
        setenv("HOSTNAME", "qxtest", 1);
        denypage_hostname_capture();
        page = protocols_denypacket_init();
        page->urlcontent = 1;
        page->include_length = 1;
        // The fixed body bytes: "<em>" is 4 and "</em>\n" is 6, which makes 10. The blank line
        // that ends the headers is not body and is left out. Change this together with the strings
        // below.
        page->base_length = 10;
        page->DenyPacketContents = strdup("HTTP/1.1 200 OK\r\nContent-Length: ");
        page->DenyPacketContents2 = strdup("\r\n\r\n<em>");
        page->DenyPacketContentsAppend = strdup("</em>\n");
        auto *content = static_cast<denypage_content *>(calloc(1, sizeof(denypage_content)));
        content->dpid = 3;
        content->name = strdup("page");
        content->type = strdup("page");
        content->denypacket = page;
        content->enabled = 1;
        content->cgi_arguments = 1;
        denypage_content_add(&policy, content);
        auto *rule = static_cast<denypage_rule *>(calloc(1, sizeof(denypage_rule)));
        rule->id = 7;
        rule->name = strdup("default");
        // dpid and dpcontent name the same page, once by number and once by pointer, and have to
        // agree.
        rule->dpid = 3;
        rule->dpcontent = content;
        rule->type = DENYPAGE_RULE_TYPE_DEFAULT;
        rule->cat = category_new();
        denypage_rule_add(&policy, rule);
        policy.deny_page_http = strdup("http://deny.test/block");
        policy.deny_page_https = strdup("https://deny.test");
        policy.deny_page_https_host = strdup("deny.test:443");
        policy.deny_page_request_url_length = 1024;
        policy.deny_page_send_full_info = 1;
        group.groupname = groupname.data();
        tp.name = policyname.data();
    }
    // Goes from user to used: the request points at the group and policy entry, the rules point at
    // the content, and the content points at the packet.
    ~BenchDeny()
    {
        policy_request_free(&req);
        denypage_rules_free(&policy);
        denypage_content_tree_free(&policy);
        protocols_denypacket_free(page);
        free(policy.deny_page_http);
        free(policy.deny_page_https);
        free(policy.deny_page_https_host);
    }
    // Can be called again on the same fixture: the previous request is released first. On the
    // first call that release gets the zeroed req, as the destructor does when init never ran.
    void init(dpresponse bits, _method_t method = HTTP_GET)
    {
        policy_request_free(&req);
        qx_ipaddr client{}, conn{};
        qxnet_aton("10.0.0.1", &client);
        qxnet_aton("127.0.0.1", &conn);
        policy_request_init_event(&req, "squid30", 0, nullptr, "http://example.com/p?q=1", nullptr, nullptr, method, 0,
                                  0, &client, &conn, "bob.s", bits, buffer, sizeof buffer);
        // These are literals and fixture members set by pointer, not heap blocks, so releasing the
        // request must not free them.
        req.log_username = "bob.s";
        req.policy_dplanguage = "en";
        req.group = &group;
        req.grouppolicy = &tp;
        category_add_number(req.denied_cats, 5);
        category_add_number(req.denied_cats, 12);
        if (req.bvn_url)
            req.bvn_url->ttl = -100;
    }
};

void bench_answers(benchmark::State &state, dpresponse bits, _method_t method, int decision)
{
    BenchDeny deny;
    deny.init(bits, method);
    // The framework may call a benchmark function several times while it settles the iteration
    // count, so each run starts its tally from zero.
    bench_allocations = 0;
    bench_counting = true;
    for (auto _ : state) {
        int result = denypage_response_formulate(&deny.req, &deny.policy, decision, nullptr);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(deny.buffer[0]);
    }
    // Closed before the counters are filled in, since adding an entry to that map allocates.
    bench_counting = false;
    // An average per answer: 3000 allocations over 1000 iterations show as 3.
    state.counters["allocations"] =
        static_cast<double>(bench_allocations.load()) / static_cast<double>(state.iterations());
    // Length of the last answer only, read up to its terminating zero.
    state.counters["bytes"] = static_cast<double>(strlen(deny.buffer));
}

void BM_DenyFullUrl(benchmark::State &state) { bench_answers(state, DENYPAGE_RESPONSE_HTTP_URL, HTTP_GET, 2); }
void BM_DenyContentWithLength(benchmark::State &state) { bench_answers(state, DENYPAGE_RESPONSE_CONTENT, HTTP_GET, 2); }
void BM_DenyConnectLine(benchmark::State &state)
{
    bench_answers(state, DENYPAGE_RESPONSE_HTTPS_CONNECT, HTTP_CONNECT, 2);
}
void BM_AllowEcho(benchmark::State &state) { bench_answers(state, DENYPAGE_RESPONSE_HTTP_URL_ALLOW, HTTP_GET, 1); }

// The whole decision response of a deny with request logging off: counters and the full URL.
void BM_PolicyResponseLoggingOff(benchmark::State &state)
{
    BenchDeny deny;
    POLICY_STAT group_stats{};
    // The fixture leaves stats null; this run gives the group a block to count in.
    deny.group.stats = &group_stats;
    deny.init(DENYPAGE_RESPONSE_HTTP_URL);
    // Set after init, which builds the request anew.
    deny.req.logmode = GROUP_LOG_NONE;
    bench_allocations = 0;
    bench_counting = true;
    for (auto _ : state) {
        int result = policy_response_formulate(&deny.req, &deny.policy, 2, nullptr);
        benchmark::DoNotOptimize(result);
    }
    bench_counting = false;
    state.counters["allocations"] =
        static_cast<double>(bench_allocations.load()) / static_cast<double>(state.iterations());
}

// 50 global rules of 5 categories each in one set, after the default rule; the denied
// category meets only the rule evaluated last.
void BM_RuleSelection50Global(benchmark::State &state)
{
    BenchDeny deny;
    denypage_content *content = denypage_content_find(&deny.policy, 3);
    for (int r = 0; r < 50; r++) {
        auto *rule = static_cast<denypage_rule *>(calloc(1, sizeof(denypage_rule)));
        rule->id = 100 + r;
        rule->name = strdup("global");
        rule->dpid = 3;
        rule->dpcontent = content;
        rule->type = DENYPAGE_RULE_TYPE_GLOBAL;
        rule->cat = category_new();
        // Rule r gets categories 1000 + 5r to 1004 + 5r, so no two rules overlap: rule 0 has 1000
        // to 1004, rule 49 has 1245 to 1249.
        for (uint32_t c = 0; c < 5; c++)
            category_add_number(rule->cat, 1000 + static_cast<uint32_t>(r) * 5 + c);
        denypage_rule_add(&deny.policy, rule);
    }
    cat_t *denied = category_new();
    // Category 5 is in none of the global rules.
    category_add_number(denied, 5);
    category_add_number(denied, 1003);  // the first rule added: evaluated last
    bench_allocations = 0;
    bench_counting = true;
    int ruleid = 0;
    for (auto _ : state) {
        denypage_content *chosen = denypage_rule_process(nullptr, &deny.policy, denied, &ruleid);
        benchmark::DoNotOptimize(chosen);
    }
    bench_counting = false;
    state.counters["allocations"] =
        static_cast<double>(bench_allocations.load()) / static_cast<double>(state.iterations());
    // Shows which rule won: 100 is the first global rule, the one holding 1003, while 7 would mean
    // selection fell through to the default.
    state.counters["ruleid"] = ruleid;
    category_free(denied);
}

// None of these asks for several threads: the gate and the tally are shared by the process, so
// parallel runs would reset each other's counts.
BENCHMARK(BM_DenyFullUrl);
BENCHMARK(BM_DenyContentWithLength);
BENCHMARK(BM_DenyConnectLine);
BENCHMARK(BM_AllowEcho);
BENCHMARK(BM_PolicyResponseLoggingOff);
BENCHMARK(BM_RuleSelection50Global);

}  // namespace

BENCHMARK_MAIN();
