// URL queue client: hands URLs that the master database lacks to the remote URL queue, one
// "addurlprio" line per URL over pooled TCP connections, waiting up to a second for the answer.
// Owns the thread that sends them, fed by a bounded queue so that no lookup waits on the queue.
// Configured, dumped and terminated by the master-database read plug-in.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "qxnet.h"
#include "url.h"

struct configuration;
struct QuorvexPolicy;

typedef struct urlque_stats_t {
    std::atomic<unsigned long> urlqCount{0};    // stays 0
    std::atomic<unsigned long> urlqAdds{0};     // calls that try to send
    std::atomic<unsigned long> urlqDups{0};     // stays 0
    std::atomic<unsigned long> urlqGets{0};     // stays 0
    std::atomic<unsigned long> urlqUpdates{0};  // stays 0
} urlque_stats_t;

extern urlque_stats_t urlque_stats;

int32_t urlque_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *urlque_config_dump(configuration *config, QuorvexPolicy *policy);
void urlque_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// 0 when the URL is not marked for the queue or was handed to the sending thread; -1 when its
// line cannot be built or the hand-over queue is full (the add is dropped and counted).
// username null or empty: "-"; referrer null or empty: none; dest null or of neither family:
// none.
int urlque_add(const URL *url, int priority, const char *username, const char *referrer, const qx_ipaddr *dest);

// One exchange on the sending thread (and in tests): 0 when an answer line came back, else -1.
int urlque_add_remote(const std::string &line, const char *user, const char *url);

// Adds dropped because the hand-over queue was full, since start-up.
unsigned long urlque_dropped_count(void);

// The request line for the fields (blanks sent as "%20"), or false when a field holds a line end.
bool urlque_build_line(const char *url, int priority, const char *username, const char *referrer,
                       const qx_ipaddr *dest, std::string *line);

// Idle connections in the pool (tests).
int urlque_idle_count(void);
