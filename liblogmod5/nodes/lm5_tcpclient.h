// TCP client node: forwards packets to a remote collector over one TCP connection. The packet
// handler only serializes into preallocated 32 KiB send buffers; the node's worker thread
// connects, reconnects, writes the buffers and keeps each written one until the peer's kernel
// has acknowledged all of it, so a broken connection resends only what was not acknowledged.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lm5_graph.h"

#define SEND_BUFFER_SIZE 32768

typedef struct lm5_tcpclient_config_s {
    const char *hostname;           // none
    struct sockaddr_storage ip;     // the peer when no host name is given
    uint16_t hostport;              // 0
    int block_on_full_buffer;       // 0
    size_t send_buffer_len;         // 5 MiB
    int use_keepalive;              // 1
    int32_t keep_cnt;               // 5
    int32_t keep_idle;              // 60
    int32_t keep_intvl;             // 15
    int32_t max_stall_time;         // 30, stored only
    int32_t max_stall_cnt;          // 3, stored only
    int32_t reconnect_delay_sec;    // 1
    int32_t block_timeout;          // 5000 ms
    int32_t block_attempts;         // 2
    void *serializer_config;
} lm5_tcpclient_config_type;

extern const lm5_tcpclient_config_type lm5_tcpclient_config_default;

typedef struct lm5_tcpclient_stats_s {
    size_t pktsSent;
    size_t pktSendErrors;
    size_t bytesSent;
    size_t connectAttempts;
    size_t connectSuccess;
    size_t connectFailures;
    size_t lostInSndBuf;
} lm5_tcpclient_stats_type;

typedef struct SendBuffer_s {
    int32_t size;
    int32_t start;
    // Where its bytes lie in the current connection's stream, once written there.
    int on_conn;
    int32_t conn_first;    // the buffer offset of its first byte written on this connection
    uint64_t conn_begin;   // the stream offset of that byte
    char buf[SEND_BUFFER_SIZE];
} SendBuffer;

typedef enum CONN_STAT_enum {
    CONN_INIT = 0,
    CONN_CONNECTING = 1,
    CONN_ESTABLISHED = 2,
} CONN_STAT;

// Milliseconds the worker waits for the socket while connected.
#define lm5_tcpclient_poll_freq 3

// How long stop lets the worker send what it holds, and how long after a stop the worker keeps
// its connection busy before it pauses (milliseconds); tests lower it.
extern std::atomic<int64_t> lm5_tcpclient_stop_wait_ms;
// The longest wait on an empty send queue with nothing kept (milliseconds); tests lower it.
extern std::atomic<int64_t> lm5_tcpclient_idle_wait_ms;

// The socket() and connect() calls the worker makes; tests replace them to see errors.
typedef int (*lm5_tcpclient_socket_func)(int domain, int type, int protocol);
typedef int (*lm5_tcpclient_connect_func)(int fd, const struct sockaddr *address, socklen_t length);
extern std::atomic<lm5_tcpclient_socket_func> lm5_tcpclient_socket_call;
extern std::atomic<lm5_tcpclient_connect_func> lm5_tcpclient_connect_call;

typedef struct tcpclient_priv_s {
    lm5_graph_type *graph;
    lm5_tcpclient_config_type config;  // with its own copy of the host name
    lm5_node_type *node;
    std::atomic<int> socket;
    std::atomic<int> conn_stat;
    std::atomic<int> shutdown;
    std::thread thread;
    int thread_created;
    std::atomic<int> thread_ended;   // after a fatal error
    std::atomic<int> exiting;        // destroy ends the worker
    std::atomic<int> paused;         // the worker waits for a start
    std::deque<SendBuffer *> freeq;  // under freeq_lock
    std::deque<SendBuffer *> sendq;  // under sendq_lock
    std::deque<SendBuffer *> keptq;  // the worker's: written, not yet acknowledged
    std::atomic<int> kept_count;
    int sending;                     // under sendq_lock: the worker writes a buffer it took off sendq
    int sendq_sleeping;              // under sendq_lock: the worker waits on sendq_cond for a buffer
    std::mutex sendq_lock;
    std::mutex freeq_lock;
    std::condition_variable sendq_cond;
    std::condition_variable freeq_cond;
    std::condition_variable drained_cond;  // with sendq_lock: nothing queued or kept
    size_t send_buffer_len;
    int started;  // under freeq_lock
    std::mutex start_lock;
    std::condition_variable start_cond;  // also ends the worker's pauses at destroy
    std::chrono::steady_clock::time_point stop_timestamp;  // under start_lock
    uint64_t conn_written;  // the worker's: bytes written on this connection
    uint64_t conn_acked;    // of which the peer's kernel acknowledged
    int failure_logged;     // a transient failure of this run was reported at error level
    std::atomic<size_t> block_waits;  // waits of packet handlers for a free buffer
    struct {
        std::atomic<size_t> pktsSent, pktSendErrors, bytesSent, connectAttempts, connectSuccess, connectFailures,
            lostInSndBuf;
    } counters;
    lm5_tcpclient_stats_type stats;  // the copy the statistics operation hands out
} tcpclient_priv_type;

int lm5_tcpclient_create(lm5_node_type *node, const char *name, const lm5_tcpclient_config_type *config);

// Where sending resumes in a buffer of whole records of which `acked` bytes were acknowledged:
// the start of the first record not wholly acknowledged.
int32_t lm5_tcpclient_resend_point(const SendBuffer *buffer, int64_t acked);

// At a break: sets each written buffer's start for the next connection (the buffers in the order
// they were written, `conn_acked` bytes of the connection acknowledged) and adds the bytes to be
// written again to *resend; the result is how many at the front were wholly acknowledged.
size_t lm5_tcpclient_resume(SendBuffer *const *buffers, size_t count, uint64_t conn_acked, int *resend);
