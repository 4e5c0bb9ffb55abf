// Category name client: the three read plug-ins (request versions 102, 103 and 104) that ask
// upstream category name servers about URLs. Owns the bvn_server list with its address
// resolution and fail-over, the pools of open connections, the monitor thread that closes idle
// connections and applies late answers, and the client's SNMP counters.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "policy.h"
#include "read.h"
#include "url.h"

struct addrinfo;

// One upstream server of a bvn_server line, in configuration order.
struct BVNServer {
    char *bvnhost = nullptr;  // as configured (owned)
    int bvnport = 0;
    addrinfo *address = nullptr;  // resolved addresses, guarded by addrlock; null until resolved
    pthread_rwlock_t addrlock;
    std::atomic<time_t> lookup_start{0};  // running name lookup, 0 when none
    short host_is_ip = 0;
    int timeout = 0;                       // answer wait in ms; -1 without limit
    int max_connect_ttl = -1;              // seconds a connection may live; -1 no limit
    std::atomic<int> status{1};            // 0 answering, 1 unused, 2 failed, 3 late answer timed out
    std::atomic<time_t> lastfailure{0};
    std::atomic<int> timeouts{0};          // lookups in a row that it did not answer in time
    BVNServer *next = nullptr;
    uint64_t handle = 0;                   // what resolver callbacks find it by
};

// One pooled connection, held by one thread or in one pool at a time.
struct BVNConnection {
    int sockid = -1;
    URL *url123 = nullptr;  // copy of the URL whose answer is still awaited (owned)
    int read_plugin_type = 0;
    time_t lastTime = 0;
    time_t connectTime = 0;
    int status = -1;  // -1 closed, -2 connecting, 0 connected
    BVNServer *server = nullptr;
    std::vector<unsigned char> partial;  // bytes of an answer still incomplete
    uint32_t request_id = 0;             // id of the 103/104 request whose answer is awaited
};

// The client's counters (SNMP E.1.2.x).
struct readbvn_stats_t {
    std::atomic<unsigned long> bvnOutRequests, bvnRequestsSent;
    std::atomic<unsigned long> bvnReceivedTotal, bvnReceivedGood, bvnReceivedGoodMaster, bvnReceivedNoCat,
        bvnReceivedError;
    std::atomic<unsigned long> bvnOutOfBandReceivedTotal, bvnOutOfBandReceivedGood, bvnOutOfBandReceivedGoodMaster,
        bvnOutOfBandReceivedNoCat, bvnOutOfBandReceivedError;
    std::atomic<unsigned long> bvnProcessedInline, bvnProcessedOutOfBand, bvnProcessNoResources,
        bvnProcessSendError, bvnProcessTimeout, bvnProcessReceiveError, bvnProcessOutOfBandReceiveError,
        bvnProcessOutOfBandTimeout;
    std::atomic<unsigned long> bvnConnOpens, bvnConnCloses, bvnConnConnectFailed, bvnConnCloseIdleTimeout,
        bvnConnCloseMaxTimeout, bvnConnCloseParseError, bvnConnCloseReadTimeout;
};
extern readbvn_stats_t readbvn_stats;

// ---- Module operations of the three plug-ins (start-up and shutdown only) ----
int32_t readbvn_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *readbvn_config_dump(configuration *config, QuorvexPolicy *policy);
void readbvn_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- Lookups: always READ_LOOKUP_FOUND; the outcome is in the request's bvn_url ----
int readbvn_lookup_url(policy_request *request, int read_plugin_type);
int readbvn103_lookup_url(policy_request *request, int read_plugin_type);
int readbvn104_lookup_url(policy_request *request, int read_plugin_type);

// Applies an answer to the URL; inline 1 for an answer the lookup read, 0 for a late one.
// 0 applied, -1 unusable. With request_id, an answer carrying another id is unusable: it
// belongs to another URL.
int readbvn102_parse_response(URL *url, const unsigned char *answer, size_t size, int inline_answer);
int readbvn1034_parse_response(URL *url, const unsigned char *data, size_t size, int inline_answer,
                               int read_plugin_type, const uint32_t *request_id = nullptr);

// ---- Servers and connections ----
// A bvn_server line's timeout (ms) and max_connect_ttl (s) values; 0, or 1 for a bad unit.
int readbvn_parse_server_values(const char *timeout, const char *max_ttl, int *timeout_ms, int *max_ttl_s);
BVNConnection *readbvn_BVNConnection_aquire(int read_plugin_type);
int readbvn_BVNConnection_release_available(BVNConnection *conn);
int readbvn_BVNConnection_release_monitor(BVNConnection *conn);
void readbvn_BVNConnection_free(BVNConnection *conn);
void readbvn_BVNConnection_close(BVNConnection *conn);
int readbvn_BVNConnection_check(BVNConnection *conn, int block);

// Remote-administration texts (newly allocated, or null).
char *readbvn_get_bvnServerList(void);
char *readbvn_get_bvnServerStatus(void);
