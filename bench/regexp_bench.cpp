// The layer-7 expressions of bench/data/l7_patterns.txt on 8 KB payloads (HTTP-like, random
// printable, runs of one letter): per-packet time of one analysis over all of them, match rate
// per (expression, payload) against PCRE2 (no JIT; JIT for information), and for information the
// payload parsers. Figures on a shared machine are indicative.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dnsparser.h"
#include "http_parser.h"
#include "pattern.h"
#include "regexp.h"
#include "sni.h"
#include "stats.h"

namespace {

double now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::vector<std::string> load_expressions()
{
    std::ifstream in(QX_SOURCE_DIR "/bench/data/l7_patterns.txt");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        char *decoded = pre_process(line.c_str());
        out.emplace_back(decoded);
        free(decoded);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> make_payloads()
{
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < 4; ++i) {
        std::string http = "GET /index" + std::to_string(i) + ".html HTTP/1.1\r\nHost: www.example.com\r\n"
                           "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\nCookie: a=b\r\n\r\n";
        while (http.size() < 8191)
            http += "field" + std::to_string(rng() % 1000) + "=value&";
        http.resize(8191);
        out.emplace_back("http" + std::to_string(i), http);
        std::string random(8191, ' ');
        for (char &c : random)
            c = static_cast<char>(0x20 + rng() % 95);
        out.emplace_back("random" + std::to_string(i), random);
        out.emplace_back(std::string("run-") + "axzq"[i], std::string(8191, "axzq"[i]));
    }
    return out;
}

struct Pair {
    double ours_ns;
    double pcre_ns;
    double jit_ns;
    int pattern;
    int payload;
};

}  // namespace

int main()
{
    const auto expressions = load_expressions();
    const auto payloads = make_payloads();
    printf("expressions %zu, payloads %zu of 8191 bytes\n", expressions.size(), payloads.size());

    // Per packet: one analysis over the whole list on a fresh copy.
    qx_pattern_instance set{};
    stats_init();
    pattern_init(&set, 1);
    for (size_t i = 0; i < expressions.size(); ++i)
        if (pattern_add(&set, static_cast<unsigned>(i + 1), ("p" + std::to_string(i)).c_str(), 6,
                        expressions[i].c_str()) != 0)
            printf("expression %zu refused\n", i);
    std::vector<double> per_packet;
    const int packets = 10000;
    std::vector<char> copy(8192);
    int matched = 0;
    for (int n = 0; n < packets; ++n) {
        const std::string &payload = payloads[static_cast<size_t>(n) % payloads.size()].second;
        memcpy(copy.data(), payload.c_str(), payload.size() + 1);
        qx_info record{};
        record.tuple.dst.protonum = 6;
        record.data = copy.data();
        record.data_len = static_cast<unsigned>(payload.size());
        const double start = now_ns();
        pattern_instance_lock(&set);
        matched += pattern_analyze_buffer(&set, &record) == PATTERN_MATCH;
        pattern_instance_unlock(&set);
        per_packet.push_back(now_ns() - start);
    }
    std::sort(per_packet.begin(), per_packet.end());
    unsigned long exhausted = 0;
    for (list_head *at = set.pattern_tcp.next; at != &set.pattern_tcp; at = at->next)
        exhausted += qx_list_entry(at, pattern, list)->preg->exhausted;
    printf("per packet over %d packets: p50 %.1f us, p99 %.1f us, max %.1f us; matched %d; budgets run out %lu\n",
           packets, per_packet[packets / 2] / 1e3, per_packet[packets * 99 / 100] / 1e3, per_packet.back() / 1e3,
           matched, exhausted);
    pattern_instance_destroy(&set);

    // Match rate per pair against PCRE2.
    pcre2_match_context *context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, 1000000);
    std::vector<Pair> pairs;
    double ours_total = 0, pcre_total = 0, jit_total = 0, bytes_total = 0;
    int limited = 0, differing = 0;
    for (size_t e = 0; e < expressions.size(); ++e) {
        qx_regexp *ours = qx_regcomp(expressions[e].c_str(), nullptr);
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expressions[e].c_str()), PCRE2_ZERO_TERMINATED,
                                         PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        pcre2_code *jit = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expressions[e].c_str()), PCRE2_ZERO_TERMINATED,
                                        PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        if (ours == nullptr || code == nullptr || jit == nullptr) {
            printf("expression %zu not compiled by both\n", e);
            continue;
        }
        pcre2_jit_compile(jit, PCRE2_JIT_COMPLETE);
        pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
        for (size_t p = 0; p < payloads.size(); ++p) {
            const std::string &s = payloads[p].second;
            const auto subject = reinterpret_cast<PCRE2_SPTR>(s.c_str());
            double best[3] = {1e18, 1e18, 1e18};
            int answers[2] = {0, 0};
            const unsigned long before = ours->exhausted;
            for (int rep = 0; rep < 3; ++rep) {
                double t = now_ns();
                answers[0] = qx_regexec(ours, s.c_str());
                best[0] = std::min(best[0], now_ns() - t);
                t = now_ns();
                answers[1] = pcre2_match(code, subject, s.size(), 0, 0, md, context);
                best[1] = std::min(best[1], now_ns() - t);
                t = now_ns();
                pcre2_match(jit, subject, s.size(), 0, 0, md, context);
                best[2] = std::min(best[2], now_ns() - t);
            }
            if (ours->exhausted != before || answers[1] == PCRE2_ERROR_MATCHLIMIT) {
                ++limited;
                continue;
            }
            if ((answers[1] >= 0) != (answers[0] == 1)) {
                ++differing;
                continue;
            }
            pairs.push_back({best[0], best[1], best[2], static_cast<int>(e), static_cast<int>(p)});
            ours_total += best[0];
            pcre_total += best[1];
            jit_total += best[2];
            bytes_total += static_cast<double>(s.size());
        }
        pcre2_match_data_free(md);
        pcre2_code_free(code);
        pcre2_code_free(jit);
        free(ours);
    }
    pcre2_match_context_free(context);
    const auto rate = [](double bytes, double ns) { return bytes / ns * 1e3; };  // MB/s
    printf("pairs compared %zu (limits ran out %d, answers differ %d)\n", pairs.size(), limited, differing);
    printf("overall MB/s: ours %.1f, PCRE2 %.1f, PCRE2 JIT %.1f; ours/PCRE2 %.2f\n", rate(bytes_total, ours_total),
           rate(bytes_total, pcre_total), rate(bytes_total, jit_total), pcre_total / ours_total);
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair &a, const Pair &b) { return a.pcre_ns / a.ours_ns < b.pcre_ns / b.ours_ns; });
    printf("ten worst pairs (ours/PCRE2 rate):\n");
    for (size_t i = 0; i < pairs.size() && i < 10; ++i)
        printf("  %.2f  %-40.40s on %-8s ours %.1f MB/s PCRE2 %.1f MB/s\n", pairs[i].pcre_ns / pairs[i].ours_ns,
               expressions[static_cast<size_t>(pairs[i].pattern)].c_str(),
               payloads[static_cast<size_t>(pairs[i].payload)].first.c_str(), rate(8191, pairs[i].ours_ns),
               rate(8191, pairs[i].pcre_ns));

    // Parsers, for information.
    std::string head80 = std::string("GET /a/b/c.html HTTP/1.1\r\nHost: www.example.com\r\nAccept: */*\r\n\r\n");
    std::string head600 = "GET /index.html?q=1 HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: Mozilla/5.0\r\n"
                          "Referer: http://www.example.com/\r\nCookie: a=b; quorvex=xyz\r\n";
    while (head600.size() < 580)
        head600 += "X-Filler: abcdefghijklmnopqrstuvwxyz0123456789\r\n";
    head600 += "\r\n";
    std::vector<char> block(sizeof(pattern_protocol_info) + 4096);
    auto *info = reinterpret_cast<pattern_protocol_info *>(block.data());
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    for (const std::string *head : {&head80, &head600}) {
        const int reps = 200000;
        const double t = now_ns();
        for (int i = 0; i < reps; ++i) {
            memset(info, 0, sizeof *info);
            info->buf_size = 4096;
            http_parser_url_extract(head->c_str(), info, reinterpret_cast<sockaddr *>(&dest));
        }
        printf("request head of %zu bytes: %.0f ns\n", head->size(), (now_ns() - t) / reps);
    }
    std::vector<unsigned char> hello = {22, 3, 1, 0, 0, 1, 0, 0, 0, 3, 3};
    hello.resize(43, 0x11);
    hello.insert(hello.end(), {0, 0, 2, 0x13, 0x01, 1, 0, 0, 20, 0, 0, 0, 16, 0, 14, 0, 0, 11});
    for (char c : std::string("example.com"))
        hello.push_back(static_cast<unsigned char>(c));
    hello.resize(200, 0);
    hello[3] = 0;
    hello[4] = 195;
    {
        const int reps = 1000000;
        const char *name;
        size_t len;
        int found = 0;
        const double t = now_ns();
        for (int i = 0; i < reps; ++i)
            found += sni_parse(hello.data(), hello.size(), &name, &len) == 0;
        printf("ClientHello: %.0f ns (%d found)\n", (now_ns() - t) / reps, found > 0);
    }
    const unsigned char dns[] = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0, 1, 'a', 7, 'e', 'x', 'a', 'm', 'p',
                                 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1, 0xc0, 12, 0, 1, 0, 1, 0, 0, 1, 44, 0,
                                 4, 192, 0, 2, 1, 0xc0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 1, 0x0d, 0xb8, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    {
        const int reps = 1000000;
        char parsed[256];
        const double t = now_ns();
        for (int i = 0; i < reps; ++i)
            dnsparse(dns, sizeof dns, 0, parsed, sizeof parsed);
        printf("DNS response: %.0f ns (%s)\n", (now_ns() - t) / reps, parsed);
    }
    return 0;
}
