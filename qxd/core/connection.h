// Connection manager: the one monitor thread that runs the event loop over every listener, admits
// or refuses peers and runs the idle and refusal timers, and the pool of categorisation workers,
// which read each admitted stream connection as its bytes arrive, run the listener's process
// operation and send the reply; datagrams reach them through the request queue.
// Also the handler operations of every front-end protocol the listener table points at.
#pragma once

#include <string>

#include "request.h"

struct QuorvexPolicy;

// ---- Handler operations of the front-end protocols ----
// Each protocol's own module defines its operations.
int squid_squid25_process(Connection *conn);
int squid_squid26_process(Connection *conn);
int squid_squid30_process(Connection *conn);
void pop3_open(Connection *conn, QuorvexPolicy *policy);
int pop3_process(Connection *conn);
void pop3_close(Connection *conn);
int websense_process(Connection *conn);
int ifp_process(Connection *conn);
int bvn_process(Connection *conn);
int qxlogger_process(Connection *conn);
int vantor_process(Connection *conn);
int kap_process(Connection *conn);
int xroads_process(Connection *conn);
void remoteadmin_open(Connection *conn, QuorvexPolicy *policy);
int remoteadmin_process(Connection *conn);
int icapsvr_process(Connection *conn);
int soap_process(Connection *conn);

// What a handler calls to end its peer's stream (shutdown(2)'s how). Replies to earlier requests
// of the same batch may not have gone yet: the sending side is then ended once they have, so the
// peer still gets every answer given before.
void request_conn_shutdown(Connection *conn, int how);

// ---- Connection manager internals (monitor and workers) ----

// Event states of a record in the monitor's loop.
enum request_conn_state {
    REQUEST_STATE_LISTENING,
    REQUEST_STATE_PAUSED,
    REQUEST_STATE_IDLE,
    REQUEST_STATE_REFUSED,
};

// Who may use an admitted stream record (its qued field): nobody while it waits for bytes in its
// worker's ready set, that worker while it serves it, or the monitor that frees it. SENDING: its
// reply waits for room in the socket; only its worker takes it back, when the socket is writable
// or the peer has made no progress for request_max_idle_time.
#define REQUEST_OWNER_NONE 0
#define REQUEST_OWNER_WORKER 1
#define REQUEST_OWNER_CLOSING 2
#define REQUEST_OWNER_SENDING 3
// PARKED: its handler asked for a pause (rxpause_ms); it waits in its worker's set, unread, and
// only that worker takes it back, when the pause ends or the stream hangs up.
#define REQUEST_OWNER_PARKED 4
#define REQUEST_LISTEN_BACKLOG 500
#define REQUEST_BIND_ATTEMPTS 10
// Refused-pending records may hold at most this share (1/n) of request_max_connections.
#define REQUEST_REFUSED_SHARE 10
// A stalled send looks at the peer's acknowledgements this many times per request_max_idle_time.
#define REQUEST_SEND_LOOKS 10
// Replies to requests that came together are sent together, up to this many bytes at once: a
// pipelining peer's replies to several reads go out in one send, so the sends (and the wake-ups
// of the peer they cost) are few.
#define REQUEST_BATCH_BYTES 65536
// Outcome of sending a stream's replies.
#define REQUEST_SEND_DONE 0
#define REQUEST_SEND_FAILED 1  // the stream was shut
#define REQUEST_SEND_WAIT 2    // the rest stays with the record until the socket has room
#define REQUEST_SEND_HELD 3    // nothing sent yet: the replies wait in the batch for the next read's
// Seconds between two lines about datagrams dropped at a full queue.
#define REQUEST_DROP_LOG_INTERVAL 10

// Error lines about what a listener's peers send are limited per listener: the same text at most
// once in this many milliseconds; the next one written counts those left out between.
#define REQUEST_PEER_ERROR_INTERVAL_MS 1000
// Texts remembered per listener; beyond them the oldest is forgotten.
#define REQUEST_PEER_ERROR_TEXTS 256

// Head of the list of listener records and open stream connections (monitor thread only).
extern Connection *request_connection_list;

void *request_monitor(void *startlock);
void *request_process_thread(void *startlock);
Connection *request_create_listensocket(const char *token);
void request_conn_open(evutil_socket_t fd, short events, void *arg);
// Timer of a stream record: idle check, or the end of its refusal delay.
void request_conn_event(evutil_socket_t fd, short events, void *arg);
// The datagram queue. Pop takes the head without waiting (null when empty); a previous record
// given is marked as no longer held.
void request_que_push(Connection *conn);
Connection *request_que_pop(Connection *previous);
// Runs the process operation and sends its reply, again while the operation reports a further
// complete request. On a stream the replies to requests that came together go out in one send
// (a worker whose read filled the buffer reads on first, and sends the replies of both reads
// together), and a reply that does not fit in the socket stays with the record
// (REQUEST_SEND_WAIT: nothing more is processed until it has gone). REQUEST_SEND_*.
int request_conn_process(Connection *conn);
// A datagram's reply: 0 when it went out in full (or there was none), 1 when the send failed or
// timed out.
int request_send_data(Connection *conn);
// Sends what a stream record still owes its peer without waiting: REQUEST_SEND_*.
int request_send_stream(Connection *conn);
void request_register_snmp(void);

// Records in the connection list now refused and waiting for their delay (monitor thread).
int request_refused_count(void);
// Datagrams now waiting in the request queue; never more than request_max_connections.
int request_que_datagrams(void);
// Since the manager started: datagrams dropped because the queue held its limit, and replies
// given up because the peer took nothing for request_max_idle_time.
unsigned long request_datagram_drops(void);
unsigned long request_send_stalls(void);

// Writes an error line about bad input from a peer of conn's listener, unless the same text was
// written for that listener less than REQUEST_PEER_ERROR_INTERVAL_MS ago: a gateway that keeps
// sending malformed frames must not flood the error log. A line written after some were left out
// ends with "(N similar lines suppressed)". Any thread.
void request_log_peer_error(const Connection *conn, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The decision behind it for the text of a listener at a clock reading in milliseconds: true when
// the line is written, with *suppressed the lines of that text left out since the last one.
bool request_peer_error_admit(const std::string &listener, const std::string &text, long long now_ms,
                              unsigned long *suppressed);
// Forgets every listener's texts (tests).
void request_peer_error_reset(void);
