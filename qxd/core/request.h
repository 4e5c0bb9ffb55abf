// Module "request": the listener table of the front-end protocols, the connection record every
// listening socket, stream connection and datagram is held in, the request_protocol tokens, the
// connection settings and logging switches, and the two address allow lists built on every load.
// The connection manager that uses all of this (event loop, worker pool) is in connection.cpp.
#pragma once

#include <event2/event.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "policy.h"
#include "qxnet.h"

struct configuration;
struct QuorvexPolicy;
struct Connection;
struct libwebdb_object;

// Listener kinds of the table and the hard limits of the settings.
#define REQUEST_PROTOCOL_COUNT 16
#define REQUEST_DEFAULT_BUFSIZE 16384
#define REQUEST_QXLOGGER_RXBUFSIZE 1048576
#define REQUEST_MAPPED_RXBUFSIZE (4 * REQUEST_DEFAULT_BUFSIZE)
#define REQUEST_REMOTEADMIN_TXBUFSIZE 53477376
// Remote-administration connections have a pool of their own, so that administration peers can
// never take the front-ends' connections, nor the front-ends theirs.
#define REQUEST_REMOTEADMIN_MAX_CONNECTIONS 64
#define REQUEST_DEFAULT_UNAUTHORIZED_CLOSE_DELAY 2
#define REQUEST_DEFAULT_MAX_CONNECTIONS 800
#define REQUEST_MIN_MAX_CONNECTIONS 100
#define REQUEST_MAX_MAX_CONNECTIONS 200000
#define REQUEST_DEFAULT_CATEGORIZATION_THREADS 16
#define REQUEST_MIN_CATEGORIZATION_THREADS 1
#define REQUEST_MAX_CATEGORIZATION_THREADS 10000
#define REQUEST_DEFAULT_THREAD_STACKSIZE 2097152
#define REQUEST_DEFAULT_MAX_IDLE_TIME 60
#define REQUEST_MAX_PORT 65535
#define REQUEST_REMOTEADMIN_NAME "remoteadmin"
#define REQUEST_ALLOW_API "requestallowip"

// Handler operations a front-end protocol supplies for its listener kind.
typedef void (*request_init_func_t)(void);
typedef void (*request_open_func_t)(Connection *conn, QuorvexPolicy *policy);
// 0 handled, 1 error, 2 incomplete input; the connection manager does not look at the value.
// An operation that answers one of several requests in the buffer reports what it took in
// rxbuftaken and rxbufmore (see Connection).
typedef int (*request_process_func_t)(Connection *conn);
typedef void (*request_close_func_t)(Connection *conn);

// One listener kind. `name` points at the static table's text.
typedef struct protocoldef {
    const char *name;
    int port;            // only the low 16 bits are bound; tokens above 65535 are refused
    qx_ipaddr address;   // AF_INET or AF_INET6; the all-zero IPv4 address means any
    request_init_func_t init_func;
    request_open_func_t open_func;
    request_process_func_t process_func;
    request_close_func_t close_func;
    uint16_t log_open_connect;
    uint16_t log_close_connect;
    uint16_t log_timeout_connect;
    int sock_type;      // SOCK_STREAM or SOCK_DGRAM
    int sock_protocol;  // 6 TCP, 17 UDP
    ssize_t rxbufsize;
    // What txbuf holds (in a record: now). It grows (request_txbuf_grow) up to txbufmax as
    // replies need, when that is larger, and is given back at close; 0: it does not grow.
    ssize_t txbufsize;
    ssize_t txbufmax;
    // 0: the listener's connections count in request_max_connections. Else they have a pool of
    // their own of this size, and a peer beyond it is refused with the line pool_refusal, " - "
    // and its address.
    int max_connections;
    const char *pool_refusal;
} protocoldef;

#define REQUEST_USERNAME_SIZE 128
#define REQUEST_IP_TEXT_SIZE 16

// One listener, stream connection or datagram: the record followed by its receive buffer and its
// transmit buffer (and the event registration) in one allocation. Fields marked handler-owned
// belong to the listener's protocol.
typedef struct Connection {
    Connection *next;
    Connection *prev;
    Connection *queNext;
    // Owner of the buffers (REQUEST_OWNER_* in connection.h): a worker only while it holds 1.
    std::atomic<int> qued;
    int sockid;                // -1 before one is attached; a datagram holds its listener's socket
    std::atomic<time_t> lasttime;  // last receive; 0 forces the next idle check to close
    char *rxbuf;
    ssize_t rxbuflen;  // the byte after the data is always 0
    char *txbuf;
    ssize_t txbuflen;  // bytes still to send
    // Reported by the process operation, reset by the worker before every call. rxbuftaken: the
    // bytes it took from the front of rxbuf, dropped once the reply has gone in full (-1: nothing
    // reported, the whole buffer is dropped after a reply). rxbufmore: 1 when a further complete
    // request follows them, so the worker calls again before it takes the next record.
    ssize_t rxbuftaken;
    int rxbufmore;
    // Replies taken by the connection manager but not yet by the peer (manager-owned, streams):
    // the earlier replies of a batch in txqueue (made on first use, freed once sent), then txbuf;
    // txsent bytes of the two have gone. txshut: a handler ended the stream while replies were
    // batched, so it is ended once they have gone; what it wrote after is never sent. While a reply waits for room: txsince, when the
    // peer last made progress, txacked, the bytes it had acknowledged then, and txnext, the
    // worker's list.
    char *txqueue;
    ssize_t txqueuelen;
    ssize_t txsent;
    int txshut;
    ssize_t txshutlen;  // with txshut: the bytes of txbuf written before the stream was ended
    struct timespec txsince;
    long long txacked;
    Connection *txnext;
    // A receive buffer well above the usual size is a mapping of its own (rxmap, rxmaplen bytes),
    // so that its pages are only taken as bytes arrive and go back to the system once the data
    // shrinks (rxtouched: the bytes from rxmap that may hold pages) or the record is freed.
    char *rxmap;
    size_t rxmaplen;
    size_t rxtouched;
    char username[REQUEST_USERNAME_SIZE];  // handler-owned
    char ip[REQUEST_IP_TEXT_SIZE];         // peer as text; empty for an IPv6 peer too long for it
    qx_ipaddr ipaddr;
    policy_request info;  // the request being handled (handler-owned: init and free per request)
    int accept;    // 1 for a listening socket's record
    protocoldef protocol;  // copy of the listener row with the token's address and port
    void *tag;            // handler-owned
    void *icap_reqbody;   // handler-owned
    struct event *event_ev;  // points into the record's own allocation
    struct timeval event_tv;
    struct sockaddr_storage clientaddr;  // sender of a datagram
    int clientlen;
    int ll;  // 1 while in the connection list and counted in qxdConCount
    int refused;  // admission refused: closed when its delay ends (never queued)
    int ownpool;  // 1 while it holds a connection of its listener's own pool
    int txowned;  // 1 when txbuf is a block of its own (a growing buffer), freed with the record
    // Handler-owned ask: when above 0 after the process operation, the connection is put aside
    // for this many milliseconds once its replies have gone, with no read, and the operation is
    // called again when they have passed (with the bytes still unread). The worker serves others
    // meanwhile.
    long rxpause_ms;
    struct timespec rxresume;  // when a paused record is called again (its worker only)
    Connection *rxnext;        // the worker's paused records
    int state;    // armed event state (connection.h), monitor thread only
} Connection;

// The connection manager's SNMP block.
typedef struct request_stats_t {
    std::atomic<int32_t> qxdCatThreads;
    std::atomic<int32_t> qxdConCount;
    std::atomic<int32_t> qxdIdleCatThreads;
} request_stats_t;

extern request_stats_t request_stats;

// Settings, read on the first load only (defaults noted).
typedef struct request_settings {
    char *request_bind_address;            // none: any (dumped as "0.0.0.0")
    qx_ipaddr bind_address;                // parsed request_bind_address
    char *request_protocol;                // whole line as configured, or null
    char **request_protocol_tokens;        // non-empty tokens of it, null-terminated, or null
    int request_unauthorized_close_delay;  // 2 s
    int request_max_connections;           // 800, held in 100..200000
    int request_categorization_threads;    // 16, held in 1..10000
    size_t request_thread_stacksize;       // 2 MiB
    int request_max_idle_time;             // 60 s
    int request_listen_ipv6;               // 0
    int request_connection_open_logging;   // 0
    int request_connection_close_logging;  // 0
    int request_connection_timeout_logging;  // 0
} request_settings;

extern request_settings request_config;

// ---- The listener table ----

// The sixteen rows in table order; *count receives their number.
const protocoldef *request_protocol_table(size_t *count);
// Row by exact name, or null.
const protocoldef *request_protocol_find(const char *name);
// Replaces the open, process and close operations of a listener kind (used by front-end modules
// as they start and by tests); records made afterwards carry them. 0, or 1 for an unknown name.
int request_protocol_set_handlers(const char *name, request_open_func_t open_func,
                                  request_process_func_t process_func, request_close_func_t close_func);
// Fills row from a request_protocol token; row, or null (logged to the error log).
protocoldef *request_protocol_parse(protocoldef *row, const char *token);
// The three logging flags of every row from the configuration.
void request_init_connection_logging(configuration *config);

// ---- Connection records ----

// One allocation holding the record and both buffers (a receive buffer above
// REQUEST_MAPPED_RXBUFSIZE is mapped on its own); the row is copied; sockid -1, lasttime now.
// With inlist set the record goes to the front of the connection list (monitor thread or start-up
// only) and qxdConCount grows. Null when memory is short.
Connection *request_conn_init(int inlist, const protocoldef *row);
// Makes a growing transmit buffer hold at least size bytes (up to protocol.txbufmax); what it
// holds after (protocol.txbufsize), less than size when the most is reached or memory is short.
// A record that does not grow is left as it is.
ssize_t request_txbuf_grow(Connection *conn, ssize_t size);
// Frees a record (connection.cpp); null is ignored.
void request_conn_free(Connection *conn);
// For a mapped receive buffer: notes the bytes received into it, and gives the pages beyond the
// data in hand back to the system.
void request_conn_note_rxbuf(Connection *conn);
void request_conn_trim_rxbuf(Connection *conn);

// ---- The module "request" ----

int32_t request_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *request_config_dump(configuration *config, QuorvexPolicy *policy);
void request_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Reads the settings of the first load into request_config (exposed for tests). 0, or 1 when
// request_bind_address does not parse.
int request_config_read(configuration *config);
// Frees the setting texts and resets request_config to its defaults.
void request_config_reset(void);
// The allow lists of a new policy from its "remoteadmin_allow" lines. 0, or 1 when memory fails.
int request_allow_load_config(configuration *config, QuorvexPolicy *policy);
// The "requestallowip" download into policy->request_allow. 0, or -1 (logged).
int request_load(QuorvexPolicy *policy);
int request_load_callback(void *data, char **fields);

// ---- Connection manager (connection.cpp) ----

int request_initialize(void);
void request_terminate(void);
// 1 while the monitor thread runs.
int request_running(void);
// 1 once the manager has been asked to stop: work that waits on a worker ends early.
int request_stopping(void);
