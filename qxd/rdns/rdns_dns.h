// Background resolution of the reverse-DNS service on GNU adns: a bounded queue of names with a
// duplicate check, three virtual queues that count the work by origin, and three threads (send
// at a bounded rate, receive and store, renew expired names), plus a direct lookup with a result
// callback outside the queue.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "qxnet.h"
#include "rdns_cacheset.h"

struct rdns_type;
struct rdns_config_type;
struct adns__state;

typedef enum rdns_virtual_queue_id {
    RDNS_LIST_LOAD_VQ = 0,
    RDNS_EXPIRED_ENTRIES_VQ = 1,
    RDNS_REQUEST_HOSTS_VQ = 2,
} rdns_virtual_queue_id;

// Read by the SNMP agent: the counters are atomics; lock and cond serialise waits and updates.
struct request_count {
    std::atomic<unsigned long> requests{0};
    std::atomic<unsigned long> total{0};
    std::atomic<unsigned long> found{0};
    std::mutex lock;
    std::condition_variable cond;
};

struct request_item {
    short cache_type;
    short vqueue_id;
    std::string host;
};

struct rdns_dns_context {
    int cache;  // rdns_cacheset_select_enum; 0 for direct lookups
    request_count *vqueue;
};

typedef void (*rdns_dns_result_callback)(void *data, char *host, int n, qx_ipaddr *ips, time_t expires);

struct request_context {
    char *host;  // the name asked for while a CNAME is followed, else null
    rdns_dns_context *counter;
    short attempts;
    short cnames;
    rdns_dns_result_callback callback;
    void *callback_data;
};

struct dns_type {
    rdns_type *rdns = nullptr;
    std::mutex adns_lock;
    struct adns__state *dns_state = nullptr;
    std::atomic<int> shutdown{0};
    std::atomic<int> drop_expired_queue{0};
    std::deque<request_item> request_queue;
    std::set<std::string> request_queue_dups;
    request_count queued_requests;
    request_count total_requests;
    request_count expired_requests;
    request_count list_load_count;
    request_count expired_entries_count;
    request_count request_hosts_count;
    pthread_t dns_send_thread{};
    pthread_t dns_recv_thread{};
    pthread_t dns_exp_thread{};
    bool send_started = false, recv_started = false, exp_started = false;
    rdns_dns_context elastic_load{}, elastic_expired{}, long_load{}, long_expired{}, dynamic_load{}, external{};
    int rate_limit = 50;
    std::atomic<int> rate_count{0};
    std::atomic<time_t> last_send_time{0};
    int repeat = 5;
    int dnslookup_ipv6 = 1;
    size_t max_queue = 1000000;
    int query_flags = 0;
    std::atomic<bool> ready{false};
};

int rdns_start_lookup(rdns_type *rdns, const char *hostname, const char *ehostname, int cache_type,
                      rdns_virtual_queue_id vqueue_id, int check_cache);
int rdns_dns_lookup(char *host, rdns_dns_result_callback result_cb, void *cb_data);
void rdns_save_dns_answer(rdns_type *rdns, const char *hostname, int n, qx_ipaddr *addr, time_t ttl,
                          int cache_select);
void rdns_reset_dnsqueue(dns_type *dns);
int rdns_dns_initialize(rdns_type *rdns, dns_type *dns, const rdns_config_type *config);
void rdns_dns_terminate(dns_type *dns);
int rdns_create_lookup_threads(dns_type *dns, const rdns_config_type *config);
void rdns_destroy_lookup_threads(dns_type *dns);
int rdns_register_snmp(rdns_type *rdns);
// The status class of an adns status (0 fine, -1 local, 1 and 2 temporary, 3 for good) and the
// resolver's text for it.
int rdns_dns_error(int error, const char **message);
int rdns_renew_expired_cb(void *data, char *hostname, time_t expired);

// The queue and resolver without any thread, for tests that drive the queue by hand:
// rdns_dns_setup is rdns_dns_initialize without starting threads.
int rdns_dns_setup(rdns_type *rdns, dns_type *dns, const rdns_config_type *config);
