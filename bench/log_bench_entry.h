// The request-log entry the log graph benchmarks carry: a 100-byte URL with a sequence number,
// user "alice", group "g1", policy "p1", categories "5,17", three IPv4 addresses, logger
// identifier "qx1", a 60-byte user agent, a 40-byte referrer, GET, event 0 and a time. Its
// version-2 record is 320 bytes with every field sent and the categories as text.
#pragma once

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "http_method.h"
#include "logger_entry.h"

#define LOG_BENCH_ENTRY_V2_SIZE 320

inline qx_ipaddr log_bench_v4(const char *text)
{
    qx_ipaddr ip{};
    ip.family = AF_INET;
    ip.addr.ip = inet_addr(text);
    return ip;
}

inline logger_entry *log_bench_entry(unsigned long sequence)
{
    logger_entry *e = logger_logger_entry_new();
    if (e == nullptr)
        return nullptr;
    char url[101];
    snprintf(url, sizeof url, "http://www.example-bench.test/path/%012lu/", sequence);
    std::string padded(url);
    padded.resize(100, 'u');
    e->url = strdup(padded.c_str());
    e->user = strdup("alice");
    e->group = strdup("g1");
    e->policy = strdup("p1");
    e->catstr = strdup("5,17");
    e->all_catstr = strdup("5,17");
    e->ip = log_bench_v4("10.1.2.3");
    e->peer_address = log_bench_v4("127.0.0.1");
    e->dstip = log_bench_v4("192.0.2.80");
    e->logger_identifier = strdup("qx1");
    e->user_agent = strdup(std::string(60, 'a').c_str());
    e->referrer = strdup(std::string(40, 'r').c_str());
    e->http_method = HTTP_GET;
    e->type = 0;
    e->time = 1893456000;
    return e;
}

// A chain of `count` bench entries, linked through next; freed with log_bench_free.
inline logger_entry *log_bench_list(size_t count)
{
    logger_entry *head = nullptr;
    logger_entry **tail = &head;
    for (size_t i = 0; i < count; i++) {
        *tail = log_bench_entry(i);
        tail = &(*tail)->next;
    }
    return head;
}

inline void log_bench_free(logger_entry *entry)
{
    while (entry != nullptr) {
        logger_entry *next = entry->next;
        logger_logger_entry_free(entry);
        entry = next;
    }
}
