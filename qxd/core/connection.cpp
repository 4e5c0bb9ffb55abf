// Connection manager: one monitor thread runs the event loop over every listener (accept,
// admission, refusal and idle timers, frees); each admitted stream connection goes to the epoll
// set of one categorisation worker, which alone reads, processes and answers it there, so a
// request on a persistent connection costs no thread hand-off and no worker contends with another
// for it. A reply the socket cannot take at once waits with its record in that set for room, so a
// peer that stops reading holds no worker. Datagrams reach the workers through the request queue.
// Owns the monitor thread, the workers, every front-end socket and the connection list.
#include "connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "configmanager.h"
#include "iplist.h"
#include "qxd.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "rwlock.h"
#include "snmp_lib.h"

request_stats_t request_stats;
Connection *request_connection_list = nullptr;

namespace {

Connection *que_head = nullptr;
Connection *que_tail = nullptr;
int que_datagrams = 0;  // datagram records in the queue (under queLock)
pthread_mutex_t queLock = PTHREAD_MUTEX_INITIALIZER;
std::once_flag request_once;

// The workers' ready sets, one per worker: the stream records admitted to that worker, which it
// alone reads (so they stay armed between requests), the datagram queue's count and the stop
// signal. Each worker makes its own as it starts; all are closed once the workers have ended.
struct RequestSet {
    std::atomic<int> epfd{-1};
    std::atomic<int> records{0};  // stream records now in the set
    // Worker only: its records whose reply waits for room (through txnext), and when their
    // peers' progress is looked at next.
    Connection *sending = nullptr;
    struct timespec next_look {};
    // Worker only: its records paused by their handler (through rxnext).
    Connection *parked = nullptr;
};
RequestSet *request_sets = nullptr;
int request_set_slots = 0;
std::atomic<int> request_set_next{0};
int request_que_efd = -1;   // one count per queued datagram
int request_stop_efd = -1;  // written at stop and never read, so every worker sees it
// Ready events a worker takes per wait: they are all its own records.
constexpr int REQUEST_WORKER_EVENTS = 16;

// request_conn_process; with hold set the caller reads again at once, so the replies may stay in
// the batch (REQUEST_SEND_HELD) to go out with those of the bytes still to come.
int request_conn_run(Connection *conn, int hold);

// Stream records the workers give back to the monitor to be freed (under handbackLock, through
// queNext), and the event that tells the monitor.
pthread_mutex_t handbackLock = PTHREAD_MUTEX_INITIALIZER;
Connection *handback_head = nullptr;

std::atomic<int> request_exit{0};
std::atomic<int> request_accept_connections{1};
std::atomic<int> request_remoteadmin_port{-1};
std::atomic<int> request_started{0};
std::atomic<int> request_refused{0};
std::atomic<unsigned long> request_drops{0};
std::atomic<unsigned long> request_stalls{0};
// Records admitted to a listener with a pool of its own (remote administration alone has one).
// They are not counted against request_max_connections.
std::atomic<int> request_own_pool{0};
time_t request_drop_logged = 0;  // monitor thread only

rwlock_t request_thread_rwl = RWL_INITIALIZER;
rwlock_t request_process_thread_rwl = RWL_INITIALIZER;

// The loop and its wake-up event; the lock keeps request_terminate from touching them while the
// monitor frees them.
std::mutex request_base_lock;
struct event_base *request_base = nullptr;
struct event *request_wake_ev = nullptr;
struct event *request_handback_ev = nullptr;

// The error texts of each listener (keyed by its name, address and port) and when each was last
// written; shared by the workers, under the lock.
struct RequestPeerError {
    long long written_ms = 0;
    unsigned long suppressed = 0;
};
std::mutex request_peer_error_lock;
std::map<std::string, std::unordered_map<std::string, RequestPeerError>> request_peer_errors;

void request_wake(evutil_socket_t, short, void *)
{
    event_base_loopbreak(request_base);
}

void request_arm(Connection *conn, int state)
{
    struct event *ev = conn->event_ev;
    if (event_initialized(ev))
        event_del(ev);
    conn->state = state;
    switch (state) {
    case REQUEST_STATE_LISTENING:
        event_assign(ev, request_base, conn->sockid, EV_READ | EV_PERSIST, request_conn_open, conn);
        event_add(ev, nullptr);
        return;
    case REQUEST_STATE_PAUSED:
        return;
    case REQUEST_STATE_IDLE:
        // Reads belong to the workers' ready set; the loop keeps only the idle check.
        conn->event_tv = {request_config.request_max_idle_time, 0};
        event_assign(ev, request_base, -1, 0, request_conn_event, conn);
        break;
    case REQUEST_STATE_REFUSED:
        conn->event_tv = {request_config.request_unauthorized_close_delay, 0};
        event_assign(ev, request_base, -1, 0, request_conn_event, conn);
        break;
    }
    event_add(ev, &conn->event_tv);
}

// IPv4 and IPv4-mapped peers are kept as IPv4 so that allow lists and logs see one form.
void request_peer_address(Connection *conn, const struct sockaddr_storage *ss)
{
    conn->ip[0] = 0;
    if (ss->ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ss);
        conn->ipaddr.family = AF_INET;
        conn->ipaddr.addr.ip = sin->sin_addr.s_addr;
        inet_ntop(AF_INET, &sin->sin_addr, conn->ip, sizeof(conn->ip));
    } else if (ss->ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            conn->ipaddr.family = AF_INET;
            memcpy(&conn->ipaddr.addr.ip, &sin6->sin6_addr.s6_addr[12], 4);
            inet_ntop(AF_INET, &conn->ipaddr.addr.ip, conn->ip, sizeof(conn->ip));
        } else {
            conn->ipaddr.family = AF_INET6;
            memcpy(conn->ipaddr.addr.ip6, &sin6->sin6_addr, 16);
            char text[INET6_ADDRSTRLEN];
            if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) && strlen(text) < sizeof(conn->ip))
                strcpy(conn->ip, text);
        }
    }
}

// After the open operation a stream peer may be owed a greeting. The loop must never wait on a
// peer, so it goes out without blocking; a peer that cannot take it at once is dropped.
void request_send_greeting(Connection *conn)
{
    if (conn->txbuflen <= 0)
        return;
    ssize_t n = send(conn->sockid, conn->txbuf, (size_t)conn->txbuflen, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != conn->txbuflen)
        shutdown(conn->sockid, SHUT_RDWR);
    conn->txbuflen = 0;
}

void request_close_and_free(Connection *conn)
{
    if (event_initialized(conn->event_ev))
        event_del(conn->event_ev);
    request_conn_free(conn);
}

// Puts an admitted stream record in the ready set of the worker with the fewest records. From
// here on that worker may own it at any moment: the monitor touches only its timer and, through
// qued, claims it for closing.
int request_watch(Connection *conn)
{
    RequestSet *best = nullptr;
    for (int i = 0; i < request_set_slots; i++) {
        RequestSet &set = request_sets[i];
        if (set.epfd.load() >= 0 && (!best || set.records.load() < best->records.load()))
            best = &set;
    }
    if (!best)
        return -1;
    best->records++;
    conn->qued.store(REQUEST_OWNER_NONE);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = conn;
    if (epoll_ctl(best->epfd.load(), EPOLL_CTL_ADD, conn->sockid, &ev) == 0)
        return 0;
    best->records--;
    return -1;
}

void request_admit(Connection *conn)
{
    int stream = conn->protocol.sock_type == SOCK_STREAM;
    // Only this thread admits, so the count cannot grow between this check and the claim below.
    int ownpool = stream && conn->protocol.max_connections > 0;
    if (ownpool) {
        if (request_own_pool.load() >= conn->protocol.max_connections) {
            qxlog_send(QXLOG_MESSAGE, "%s - %s\n", conn->protocol.pool_refusal ? conn->protocol.pool_refusal : "", conn->ip);
            request_conn_free(conn);
            return;
        }
    } else if (request_stats.qxdConCount.load() - request_own_pool.load() > request_config.request_max_connections) {
        qxlog_send(QXLOG_MESSAGE, "QXP Connection Failed (Max Connections Reached) - %s\n", conn->ip);
        request_conn_free(conn);
        return;
    }
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (!policy) {
        qxlog_send(QXLOG_ERROR, "QXP Connection Failed (Could not aquire configuration) - %s\n", conn->ip);
        request_conn_free(conn);
        return;
    }
    if (iplist_find(policy->request_allow, &conn->ipaddr) != 0) {
        qxlog_send(QXLOG_MESSAGE, "QXP Connection Failed (Refused) - %s\n", conn->ip);
        // Held-open refusals are capped so that outsiders can never take the slots of allowed peers.
        int cap = request_config.request_max_connections / REQUEST_REFUSED_SHARE;
        if (!stream || request_refused.load() >= cap) {
            request_conn_free(conn);
        } else {
            shutdown(conn->sockid, SHUT_RD);
            conn->lasttime = 0;
            conn->refused = 1;
            request_refused++;
            request_arm(conn, REQUEST_STATE_REFUSED);
        }
        configmanager_policy_readunlock(policy);
        return;
    }
    // A place in the pool is taken by allowed peers only: refused ones held for their delay must
    // not keep administrators out.
    if (ownpool) {
        conn->ownpool = 1;
        request_own_pool++;
    }
    if (conn->protocol.log_open_connect)
        qxlog_send(QXLOG_MESSAGE, "QXP Connection Succeed - %s type = %s\n", conn->ip, conn->protocol.name);
    if (conn->protocol.open_func)
        conn->protocol.open_func(conn, policy);
    if (stream) {
        request_send_greeting(conn);
        request_arm(conn, REQUEST_STATE_IDLE);
        if (request_watch(conn) != 0)
            request_close_and_free(conn);
    } else {
        conn->lasttime = current_time.load();
        request_que_push(conn);
    }
    configmanager_policy_readunlock(policy);
}

// Records still in the queue when the workers have gone: datagrams are freed here, stream records
// are released to the list walk.
void request_que_drain(void)
{
    pthread_mutex_lock(&queLock);
    Connection *conn = que_head;
    que_head = que_tail = nullptr;
    pthread_mutex_unlock(&queLock);
    while (conn) {
        Connection *next = conn->queNext;
        conn->queNext = nullptr;
        conn->qued = 0;
        if (!conn->ll)
            request_conn_free(conn);
        conn = next;
    }
    pthread_mutex_lock(&queLock);
    que_datagrams = 0;
    pthread_mutex_unlock(&queLock);
}

// A datagram that finds the queue at its limit is taken off the socket and dropped before a
// record is made for it: a flood must not grow memory. One line per interval tells the count.
void request_drop_datagram(evutil_socket_t fd, const Connection *listener)
{
    struct sockaddr_storage ss {};
    socklen_t sslen = sizeof(ss);
    char discard;
    if (recvfrom(fd, &discard, 1, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<struct sockaddr *>(&ss), &sslen) < 0)
        return;
    unsigned long drops = ++request_drops;
    time_t now = current_time.load();
    if (drops > 1 && now - request_drop_logged < REQUEST_DROP_LOG_INTERVAL)
        return;
    request_drop_logged = now;
    Connection peer{};
    request_peer_address(&peer, &ss);
    qxlog_send(QXLOG_MESSAGE, "QXP Connection Failed (Datagram Queue Full) - %s type = %s, %lu dropped\n", peer.ip,
               listener->protocol.name, drops);
}

// Bytes the peer of a stream has acknowledged so far; -1 when the kernel does not tell. The send
// buffer may still grow while a peer takes nothing, so only this shows that the peer reads.
long long request_peer_acked(int sockid)
{
    struct tcp_info info {};
    socklen_t len = sizeof(info);
    if (getsockopt(sockid, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        return -1;
    return (long long)info.tcpi_bytes_acked;
}

long request_elapsed_ms(const struct timespec &since)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// The peer took nothing for request_max_idle_time. A stream is ended with a reset: the rest of the
// reply can never be delivered, so it is not left to the kernel's retries, and the monitor sees
// the end of data and frees the record. A datagram's reply is given up.
void request_send_stalled(Connection *conn, int datagram)
{
    request_stalls++;
    qxlog_send(QXLOG_MESSAGE, "QXP Connection Send Timeout - %s type = %s\n", conn->ip, conn->protocol.name);
    if (!datagram) {
        struct linger reset = {1, 0};
        setsockopt(conn->sockid, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        shutdown(conn->sockid, SHUT_RDWR);
    }
    conn->txbuflen = 0;
    conn->txqueuelen = 0;
    conn->txsent = 0;
    conn->txshut = 0;
}

// A worker gives a stream record of its set that it may no longer use back to the monitor, which
// frees it.
void request_hand_back(Connection *conn, RequestSet &set)
{
    // Taken out first: a copy of the socket held by a child process would keep it in the set.
    epoll_ctl(set.epfd.load(), EPOLL_CTL_DEL, conn->sockid, nullptr);
    set.records--;
    pthread_mutex_lock(&handbackLock);
    conn->queNext = handback_head;
    handback_head = conn;
    pthread_mutex_unlock(&handbackLock);
    event_active(request_handback_ev, EV_READ, 0);
}

void request_handback(evutil_socket_t, short, void *)
{
    pthread_mutex_lock(&handbackLock);
    Connection *conn = handback_head;
    handback_head = nullptr;
    pthread_mutex_unlock(&handbackLock);
    while (conn) {
        Connection *next = conn->queNext;
        conn->queNext = nullptr;
        request_close_and_free(conn);
        conn = next;
    }
}

// How long a reply may wait without the peer taking a byte, in milliseconds.
long request_send_patience_ms(void)
{
    return (long)(request_config.request_max_idle_time > 0 ? request_config.request_max_idle_time : 1) * 1000;
}

void request_add_ms(struct timespec *at, long ms)
{
    at->tv_sec += ms / 1000;
    at->tv_nsec += (ms % 1000) * 1000000;
    if (at->tv_nsec >= 1000000000) {
        at->tv_sec++;
        at->tv_nsec -= 1000000000;
    }
}

void request_watch_for(Connection *conn, RequestSet &set, uint32_t events)
{
    struct epoll_event ev {};
    ev.events = events;
    ev.data.ptr = conn;
    epoll_ctl(set.epfd.load(), EPOLL_CTL_MOD, conn->sockid, &ev);
}

// The reply of a record this worker serves did not fit in the socket: the record waits in the set
// for room instead of for bytes, and the worker goes on. Its progress is dated from now.
void request_send_wait(Connection *conn, RequestSet &set)
{
    clock_gettime(CLOCK_MONOTONIC, &conn->txsince);
    conn->txacked = request_peer_acked(conn->sockid);
    if (!set.sending) {
        set.next_look = conn->txsince;
        request_add_ms(&set.next_look, request_send_patience_ms() / REQUEST_SEND_LOOKS);
    }
    conn->txnext = set.sending;
    set.sending = conn;
    request_watch_for(conn, set, EPOLLOUT);
    conn->qued.store(REQUEST_OWNER_SENDING);
}

// Takes conn out of a worker's list linked through the field link.
void request_list_remove(Connection **head, Connection *conn, Connection *Connection::*link)
{
    for (Connection **at = head; *at; at = &((*at)->*link)) {
        if (*at == conn) {
            *at = conn->*link;
            break;
        }
    }
    conn->*link = nullptr;
}

void request_sending_remove(Connection *conn, RequestSet &set)
{
    request_list_remove(&set.sending, conn, &Connection::txnext);
}

// Milliseconds until the worker must look at its waiting replies' peers, -1 when none waits.
int request_send_look_wait(const RequestSet &set)
{
    if (!set.sending)
        return -1;
    long left = -request_elapsed_ms(set.next_look);
    return left < 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
}

// Looks at the peers of the waiting replies once a tenth of request_max_idle_time has passed:
// room may come without the peer taking anything, and the peer may take bytes without making
// room, so only its acknowledgements date progress. A peer that took nothing for the whole time
// loses its connection.
void request_send_looks(RequestSet &set)
{
    if (!set.sending || request_send_look_wait(set) > 0)
        return;
    long patience = request_send_patience_ms();
    clock_gettime(CLOCK_MONOTONIC, &set.next_look);
    request_add_ms(&set.next_look, patience / REQUEST_SEND_LOOKS);
    Connection *conn = set.sending;
    while (conn) {
        Connection *next = conn->txnext;
        long long acked = request_peer_acked(conn->sockid);
        if (acked > conn->txacked) {
            conn->txacked = acked;
            clock_gettime(CLOCK_MONOTONIC, &conn->txsince);
        } else if (request_elapsed_ms(conn->txsince) >= patience) {
            request_sending_remove(conn, set);
            conn->qued.store(REQUEST_OWNER_WORKER);
            request_send_stalled(conn, 0);
            conn->qued.store(REQUEST_OWNER_CLOSING);
            request_hand_back(conn, set);
        }
        conn = next;
    }
}

// What a send's outcome leaves to the worker: 1 when the record now waits for room (it is in
// the set's sending list) or its stream was shut (its end of data brings the record back), 0
// when the replies went out.
int request_after_send(Connection *conn, RequestSet &set, int sent)
{
    if (sent == REQUEST_SEND_WAIT) {
        request_send_wait(conn, set);
        return 1;
    }
    if (sent == REQUEST_SEND_FAILED) {
        conn->qued.store(REQUEST_OWNER_NONE);
        return 1;
    }
    return 0;
}

// Its handler asked for a pause and its replies have gone: the record waits in the set, unread,
// until the pause ends. Only a hang-up is reported meanwhile.
void request_park(Connection *conn, RequestSet &set)
{
    clock_gettime(CLOCK_MONOTONIC, &conn->rxresume);
    request_add_ms(&conn->rxresume, conn->rxpause_ms);
    conn->rxpause_ms = 0;
    conn->rxnext = set.parked;
    set.parked = conn;
    request_watch_for(conn, set, 0);
    conn->qued.store(REQUEST_OWNER_PARKED);
}

void request_parked_remove(Connection *conn, RequestSet &set)
{
    request_list_remove(&set.parked, conn, &Connection::rxnext);
}

// request_after_send, then the pause a handler asked for once the replies have gone.
int request_after_run(Connection *conn, RequestSet &set, int sent)
{
    if (request_after_send(conn, set, sent) != 0)
        return 1;
    if (conn->rxpause_ms > 0) {
        request_park(conn, set);
        return 1;
    }
    return 0;
}

// Milliseconds until the first paused record of the set is due, -1 when none is paused.
int request_park_wait(const RequestSet &set)
{
    long least = -1;
    for (const Connection *conn = set.parked; conn; conn = conn->rxnext) {
        long left = -request_elapsed_ms(conn->rxresume);
        if (left < 0)
            left = 0;
        if (least < 0 || left < least)
            least = left;
    }
    return least > INT_MAX ? INT_MAX : (int)least;
}

// The records whose pause has ended are run again with what they still hold, and then read as
// before (or paused again).
void request_park_wake(RequestSet &set)
{
    Connection *due = nullptr;
    for (Connection **at = &set.parked; *at;) {
        Connection *conn = *at;
        if (request_elapsed_ms(conn->rxresume) >= 0) {
            *at = conn->rxnext;
            conn->rxnext = due;
            due = conn;
        } else {
            at = &conn->rxnext;
        }
    }
    while (due) {
        Connection *conn = due;
        due = conn->rxnext;
        conn->rxnext = nullptr;
        conn->qued.store(REQUEST_OWNER_WORKER);
        request_watch_for(conn, set, EPOLLIN);
        conn->lasttime = current_time.load();
        if (request_after_run(conn, set, request_conn_process(conn)) == 0)
            conn->qued.store(REQUEST_OWNER_NONE);
    }
}

// How long a worker may wait for events: until its next look at waiting replies or the end of
// the first pause; -1 when neither is due.
int request_worker_wait(const RequestSet &set)
{
    int look = request_send_look_wait(set);
    int park = request_park_wait(set);
    if (look < 0)
        return park;
    return park < 0 || look < park ? look : park;
}

// A waiting record's socket has room (or an error): the rest of its reply goes, then the requests
// that came with it, and it waits for bytes again. 0 when it may read on, 1 when it is done with.
int request_send_resume(Connection *conn, RequestSet &set)
{
    conn->qued.store(REQUEST_OWNER_WORKER);
    ssize_t before = conn->txsent;
    int sent = request_send_stream(conn);
    if (sent == REQUEST_SEND_WAIT) {
        // Without acknowledgements to look at, bytes taken are the progress.
        if (conn->txacked < 0 && conn->txsent > before)
            clock_gettime(CLOCK_MONOTONIC, &conn->txsince);
        conn->qued.store(REQUEST_OWNER_SENDING);
        return 1;
    }
    request_sending_remove(conn, set);
    if (sent == REQUEST_SEND_FAILED) {
        conn->qued.store(REQUEST_OWNER_CLOSING);
        request_hand_back(conn, set);
        return 1;
    }
    if (conn->txshut) {
        // The handler ended the stream after these replies: it ends now, and its end of data
        // brings the record back.
        conn->txshut = 0;
        shutdown(conn->sockid, SHUT_RDWR);
        request_watch_for(conn, set, EPOLLIN);
        conn->qued.store(REQUEST_OWNER_NONE);
        return 1;
    }
    if (conn->rxpause_ms > 0) {
        request_park(conn, set);
        return 1;
    }
    request_watch_for(conn, set, EPOLLIN);
    if (conn->rxbufmore && conn->rxbuflen > 0)
        return request_after_run(conn, set, request_conn_process(conn));
    return 0;
}

// Sends the replies a read left in the batch. 0 when none waits, 1 when they wait for room (the
// record is in the set's sending list) or the send failed (the stream is shut; its end of data
// brings the record back).
int request_send_held(Connection *conn, RequestSet &set)
{
    if (conn->txqueuelen == 0)
        return 0;
    return request_after_send(conn, set, request_send_stream(conn));
}

// A worker got a stream record from its ready set: it reads, processes and answers for as long
// as the socket keeps delivering; the record stays in the set for the next bytes. End of data, a
// read error or a full receive buffer hands it back to be freed. A reply the socket cannot take
// at once leaves the record waiting in the set for room, and the worker free for other records.
void request_serve(Connection *conn, RequestSet &set)
{
    if (conn->qued.load() == REQUEST_OWNER_PARKED) {
        // Only hang-ups are reported while paused: the peer or the monitor ended the stream.
        request_parked_remove(conn, set);
        conn->qued.store(REQUEST_OWNER_CLOSING);
        request_hand_back(conn, set);
        return;
    }
    if (conn->qued.load() == REQUEST_OWNER_SENDING) {
        // Only this worker takes a record out of waiting, so no claim can come between.
        if (request_send_resume(conn, set) != 0)
            return;
    } else {
        int expected = REQUEST_OWNER_NONE;
        if (!conn->qued.compare_exchange_strong(expected, REQUEST_OWNER_WORKER)) {
            // The monitor claimed it for closing and shut its socket, which fired this event.
            request_hand_back(conn, set);
            return;
        }
    }
    for (;;) {
        ssize_t room = conn->protocol.rxbufsize - conn->rxbuflen - 1;
        ssize_t n = room > 0 ? recv(conn->sockid, conn->rxbuf + conn->rxbuflen, (size_t)room, MSG_NOSIGNAL | MSG_DONTWAIT)
                             : 0;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        if (n <= 0) {
            // The replies held for this read still go to a peer that only ended its sending side.
            if (request_send_held(conn, set) != 0)
                return;
            conn->qued.store(REQUEST_OWNER_CLOSING);
            request_hand_back(conn, set);
            return;
        }
        conn->rxbuflen += n;
        conn->rxbuf[conn->rxbuflen] = 0;
        conn->lasttime = current_time.load();
        // A read that filled the room may have left bytes behind: read on while there is room, so
        // a pipelining peer is served without a round through the ready set, and its replies go
        // out together once nothing more is waiting or the batch is full. A buffer still full
        // waits for the next bytes, which close it.
        request_conn_note_rxbuf(conn);
        int sent = request_conn_run(conn, n == room);
        request_conn_trim_rxbuf(conn);
        if (sent == REQUEST_SEND_WAIT) {
            request_send_wait(conn, set);
            return;
        }
        if (sent == REQUEST_SEND_DONE && conn->rxpause_ms > 0) {
            request_park(conn, set);
            return;
        }
        if (sent == REQUEST_SEND_FAILED || n < room || conn->rxbuflen >= conn->protocol.rxbufsize - 1)
            break;
    }
    if (request_send_held(conn, set) != 0)
        return;
    // Everything this worker did then happens before whatever the monitor does with it, down to
    // the close.
    conn->qued.store(REQUEST_OWNER_NONE);
}

void request_wake_fd(int fd)
{
    uint64_t one = 1;
    if (write(fd, &one, sizeof(one)) != (ssize_t)sizeof(one))
        qxlog_send(QXLOG_ERROR, "Connection Service could not wake its workers: %d\n", errno);
}

// Makes room for the workers' ready sets and the two signals every set holds; 0, or 1 when the
// kernel refuses.
int request_ready_set_open(int workers)
{
    request_sets = new RequestSet[workers > 0 ? workers : 1];
    request_set_slots = workers;
    request_set_next = 0;
    request_que_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    request_stop_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return request_que_efd < 0 || request_stop_efd < 0;
}

// A starting worker's own ready set, or null when the kernel refuses one.
RequestSet *request_ready_set_make(void)
{
    int slot = request_set_next++;
    if (slot >= request_set_slots)
        return nullptr;
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
        return nullptr;
    // A queued datagram wakes one idle worker only; the stop wakes them all.
    struct epoll_event ev {};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &request_que_efd;
    int failed = epoll_ctl(epfd, EPOLL_CTL_ADD, request_que_efd, &ev);
    ev.events = EPOLLIN;
    ev.data.ptr = &request_stop_efd;
    if (failed || epoll_ctl(epfd, EPOLL_CTL_ADD, request_stop_efd, &ev) != 0) {
        close(epfd);
        return nullptr;
    }
    request_sets[slot].epfd.store(epfd);
    return &request_sets[slot];
}

void request_ready_set_close(void)
{
    for (int i = 0; i < request_set_slots; i++) {
        int fd = request_sets[i].epfd.exchange(-1);
        if (fd >= 0)
            close(fd);
    }
    delete[] request_sets;
    request_sets = nullptr;
    request_set_slots = 0;
    request_set_next = 0;
    for (int *fd : {&request_que_efd, &request_stop_efd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// Tells every worker to end and waits until they have, then closes the ready set.
void request_workers_stop(void)
{
    request_exit = 1;
    if (request_stop_efd >= 0)
        request_wake_fd(request_stop_efd);
    rwl_writelock(&request_process_thread_rwl);
    rwl_writeunlock(&request_process_thread_rwl);
    request_ready_set_close();
}

}  // namespace

// ---- Start and stop ----

int request_running(void)
{
    return request_started.load();
}

int request_stopping(void)
{
    return request_exit.load();
}

int request_refused_count(void)
{
    return request_refused.load();
}

int request_que_datagrams(void)
{
    pthread_mutex_lock(&queLock);
    int count = que_datagrams;
    pthread_mutex_unlock(&queLock);
    return count;
}

unsigned long request_datagram_drops(void)
{
    return request_drops.load();
}

unsigned long request_send_stalls(void)
{
    return request_stalls.load();
}

int request_initialize(void)
{
    std::call_once(request_once, [] { evthread_use_pthreads(); });
    if (request_started.load())
        return 0;
    request_exit = 0;
    request_accept_connections = 1;
    request_drops = 0;
    request_stalls = 0;
    request_drop_logged = 0;
    if (request_ready_set_open(request_config.request_categorization_threads) != 0) {
        request_ready_set_close();
        qxlog_send(QXLOG_ERROR, "Connection Manager failed to start.\n");
        return 1;
    }
    int threads = request_config.request_categorization_threads;
    qxlog_send(QXLOG_MESSAGE, "Connection Service creating thread pool (pool size=%d).\n", threads);
    request_stats.qxdCatThreads = threads;
    request_stats.qxdIdleCatThreads = 0;
    int started = 0;
    for (int i = 0; i < threads; i++) {
        pthread_t tid;
        if (qxtime_start_detached_stack(&tid, request_process_thread, request_config.request_thread_stacksize) != 0)
            qxlog_send(QXLOG_ERROR, "Connection Service failed to start thread id=%d\n", i + 1);
        else
            started++;
    }
    qxlog_send(QXLOG_MESSAGE, "Connection Service started %d threads handling a maximum of %d connections.\n",
               started, request_config.request_max_connections);
    request_started = 1;
    pthread_t tid;
    if (qxtime_start_detached_stack(&tid, request_monitor, request_config.request_thread_stacksize) != 0 ||
        request_exit.load()) {
        qxlog_send(QXLOG_ERROR, "Connection Manager failed to start.\n");
        // No monitor: the workers are stopped here instead.
        if (!request_exit.load())
            request_workers_stop();
        return 1;
    }
    qxlog_send(QXLOG_MESSAGE, "Connection Manager started successfully.\n");
    return 0;
}

void request_terminate(void)
{
    if (!request_started.load())
        return;
    qxlog_send(QXLOG_MESSAGE, "Connection Manager service stopping...\n");
    request_exit = 1;
    {
        // The library's own wake-up: it reaches the loop whatever the listeners are bound to.
        std::lock_guard<std::mutex> guard(request_base_lock);
        if (request_wake_ev)
            event_active(request_wake_ev, EV_READ, 0);
    }
    rwl_writelock(&request_thread_rwl);
    rwl_writeunlock(&request_thread_rwl);
    request_remoteadmin_port = -1;
    qxlog_send(QXLOG_MESSAGE, "Connection Manager service stopped successfully.\n");
    request_started = 0;
    request_exit = 0;
}

// ---- Monitor thread ----

void *request_monitor(void *startlock)
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGALRM, SIG_IGN);
    rwl_readlock(&request_thread_rwl);
    {
        std::lock_guard<std::mutex> guard(request_base_lock);
        request_base = event_base_new();
        if (request_base) {
            request_wake_ev = event_new(request_base, -1, 0, request_wake, nullptr);
            request_handback_ev = event_new(request_base, -1, 0, request_handback, nullptr);
        }
        if (!request_base || !request_wake_ev || !request_handback_ev)
            request_exit = 1;
    }
    if (!request_exit.load()) {
        for (char **t = request_config.request_protocol_tokens; t && *t; t++) {
            Connection *listener = request_create_listensocket(*t);
            if (listener)
                request_arm(listener, REQUEST_STATE_LISTENING);
            else
                request_exit = 1;
        }
        if (request_remoteadmin_port.load() < 0 && !request_exit.load()) {
            Connection *listener = request_create_listensocket(REQUEST_REMOTEADMIN_NAME);
            if (listener)
                request_arm(listener, REQUEST_STATE_LISTENING);
            else
                request_exit = 1;
        }
    }
    rwl_readunlock(static_cast<rwlock_t *>(startlock));
    if (!request_exit.load())
        event_base_dispatch(request_base);

    request_exit = 1;
    // A worker may be waiting on a peer that does not read, or about to start on a record: with
    // every stream shut down such sends end now and nothing new is begun, so the wait for the
    // workers below is short.
    for (Connection *conn = request_connection_list; conn; conn = conn->next)
        if (!conn->accept && !conn->refused)
            shutdown(conn->sockid, SHUT_RDWR);
    request_workers_stop();
    request_que_drain();
    // Records given back but not yet freed are still in the list, which frees them below.
    pthread_mutex_lock(&handbackLock);
    handback_head = nullptr;
    pthread_mutex_unlock(&handbackLock);

    while (request_connection_list) {
        Connection *conn = request_connection_list;
        if (conn->qued.load() == REQUEST_OWNER_WORKER) {
            qxlog_send(QXLOG_ERROR, "request_monitor: during shutdown a tmpConnection was queued, which can not occur\n");
            conn->qued = REQUEST_OWNER_NONE;
        }
        request_close_and_free(conn);
    }
    if (request_stats.qxdConCount.load() != 0)
        qxlog_send(QXLOG_ERROR, "request_monitor: %d connections remained after shutdown\n",
                   request_stats.qxdConCount.load());
    {
        std::lock_guard<std::mutex> guard(request_base_lock);
        if (request_wake_ev)
            event_free(request_wake_ev);
        request_wake_ev = nullptr;
        if (request_handback_ev)
            event_free(request_handback_ev);
        request_handback_ev = nullptr;
        if (request_base)
            event_base_free(request_base);
        request_base = nullptr;
    }
    request_refused = 0;
    rwl_readunlock(&request_thread_rwl);
    return nullptr;
}

Connection *request_create_listensocket(const char *token)
{
    protocoldef row;
    if (!request_protocol_parse(&row, token))
        return nullptr;
    Connection *conn = request_conn_init(1, &row);
    if (!conn)
        return nullptr;
    conn->accept = 1;
    protocoldef &p = conn->protocol;
    int any4 = p.address.family == AF_INET && p.address.addr.ip == 0;
    struct sockaddr_storage ss {};
    socklen_t sslen = 0;
    int v6any = 0;
    if (any4 && request_config.request_listen_ipv6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_any;
        sin6->sin6_port = htons((uint16_t)p.port);
        sslen = sizeof(*sin6);
        v6any = 1;
    } else if (p.address.family == AF_INET) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = p.address.addr.ip;
        sin->sin_port = htons((uint16_t)p.port);
        sslen = sizeof(*sin);
    } else if (p.address.family == AF_INET6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, p.address.addr.ip6, 16);
        sin6->sin6_port = htons((uint16_t)p.port);
        sslen = sizeof(*sin6);
    } else {
        request_conn_free(conn);
        return nullptr;
    }
    int fd = socket(ss.ss_family, p.sock_type | SOCK_CLOEXEC, p.sock_protocol);
    if (fd < 0) {
        request_conn_free(conn);
        return nullptr;
    }
    conn->sockid = fd;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (v6any) {
        int zero = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    for (int attempt = 1; attempt <= REQUEST_BIND_ATTEMPTS; attempt++) {
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), sslen) == 0) {
            if (p.sock_type == SOCK_STREAM) {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                listen(fd, REQUEST_LISTEN_BACKLOG);
            }
            qxlog_send(QXLOG_MESSAGE, "QXP accepting %s connections on port %d type %s\n", p.name, p.port,
                       p.sock_type == SOCK_STREAM ? "TCP" : "UDP");
            if (strcmp(p.name, REQUEST_REMOTEADMIN_NAME) == 0)
                request_remoteadmin_port = p.port;
            return conn;
        }
        int error = errno;
        if (request_exit.load()) {
            request_conn_free(conn);
            return nullptr;
        }
        sleep(1);
        char text[256];
        qxlog_send(QXLOG_ERROR, "Failed to bind to port %d for protocol %s: %d %s\n", p.port, p.name, error,
                   strerror_r(error, text, sizeof(text)));
    }
    init_exit.store(1);
    request_conn_free(conn);
    return nullptr;
}

// ---- Event handlers (monitor thread) ----

void request_conn_open(evutil_socket_t fd, short events, void *arg)
{
    Connection *listener = static_cast<Connection *>(arg);
    if (request_exit.load()) {
        event_base_loopbreak(request_base);
        request_accept_connections = 0;
        request_arm(listener, REQUEST_STATE_PAUSED);
        return;
    }
    if (!(events & EV_READ)) {
        qxlog_send(QXLOG_ERROR, "Request got an event on socket %d protocol %s with no information\n", (int)fd,
                   listener->protocol.name);
        return;
    }
    struct sockaddr_storage ss {};
    socklen_t sslen = sizeof(ss);
    Connection *conn = nullptr;
    if (listener->protocol.sock_type == SOCK_STREAM) {
        int sock = accept4(fd, reinterpret_cast<struct sockaddr *>(&ss), &sslen, SOCK_CLOEXEC);
        if (sock < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR)
                return;
            if (error == EMFILE || error == ENFILE) {
                qxlog_send(QXLOG_ERROR, "Too many connections opened stopping accepts for fd %d protocol %s\n",
                           (int)fd, listener->protocol.name);
                request_accept_connections = 0;
                request_arm(listener, REQUEST_STATE_PAUSED);
                return;
            }
            char text[256];
            qxlog_send(QXLOG_ERROR, "Could not create new connection on fd %d protocol %s, shutdown.  errno %d msg %s\n",
                       (int)fd, listener->protocol.name, error, strerror_r(error, text, sizeof(text)));
            init_exit.store(1);
            return;
        }
        conn = request_conn_init(1, &listener->protocol);
        if (!conn) {
            close(sock);
            qxlog_send(QXLOG_MESSAGE, "QXP Connection Failed (could not allocate connection)\n");
            return;
        }
        conn->sockid = sock;
    } else {
        // Only this thread queues datagrams, so the count cannot grow between here and the push.
        if (request_que_datagrams() >= request_config.request_max_connections) {
            request_drop_datagram(fd, listener);
            return;
        }
        conn = request_conn_init(0, &listener->protocol);
        if (!conn) {
            char discard;
            recv(fd, &discard, 1, MSG_DONTWAIT);
            qxlog_send(QXLOG_MESSAGE, "QXP Connection Failed (could not allocate connection)\n");
            return;
        }
        conn->sockid = (int)fd;
        ssize_t n = recvfrom(fd, conn->rxbuf, (size_t)conn->protocol.rxbufsize - 1, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&ss), &sslen);
        if (n < 0) {
            request_conn_free(conn);
            qxlog_send(QXLOG_MESSAGE, "QXP Connection Failed (UDP read 0)\n");
            return;
        }
        conn->rxbuflen = n;
        conn->rxbuf[n] = 0;
        memcpy(&conn->clientaddr, &ss, sizeof(ss));
        conn->clientlen = (int)sslen;
    }
    request_peer_address(conn, &ss);
    request_admit(conn);
}

// Timer of a stream record: the end of a refusal delay, or the idle check of an admitted record.
void request_conn_event(evutil_socket_t, short, void *arg)
{
    Connection *conn = static_cast<Connection *>(arg);
    if (!conn->refused && current_time.load() - conn->lasttime.load() < request_config.request_max_idle_time) {
        event_add(conn->event_ev, &conn->event_tv);
        return;
    }
    if (conn->refused) {
        if (conn->protocol.log_timeout_connect)
            qxlog_send(QXLOG_MESSAGE, "QXP Connection Timeout - %s type = %s\n", conn->ip, conn->protocol.name);
        request_close_and_free(conn);
        return;
    }
    // Bytes waiting for a free worker are a request, not idleness. An admitted record is freed
    // only once no worker can hold it: the claim fails while one does, and while its reply waits
    // for room (the send time-out ends that one). Either way it is looked at again a full period
    // later.
    char byte;
    int expected = REQUEST_OWNER_NONE;
    if (recv(conn->sockid, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ||
        !conn->qued.compare_exchange_strong(expected, REQUEST_OWNER_CLOSING)) {
        event_add(conn->event_ev, &conn->event_tv);
        return;
    }
    if (conn->protocol.log_timeout_connect)
        qxlog_send(QXLOG_MESSAGE, "QXP Connection Timeout - %s type = %s\n", conn->ip, conn->protocol.name);
    // The event this fires in the ready set brings the record back to be freed.
    shutdown(conn->sockid, SHUT_RDWR);
}

// ---- Queue and workers ----

void request_que_push(Connection *conn)
{
    pthread_mutex_lock(&queLock);
    conn->queNext = nullptr;
    if (que_tail)
        que_tail->queNext = conn;
    else
        que_head = conn;
    que_tail = conn;
    conn->qued = REQUEST_OWNER_WORKER;
    if (!conn->ll)
        que_datagrams++;
    pthread_mutex_unlock(&queLock);
    request_wake_fd(request_que_efd);
}

Connection *request_que_pop(Connection *previous)
{
    if (previous)
        previous->qued = REQUEST_OWNER_NONE;
    pthread_mutex_lock(&queLock);
    Connection *conn = que_head;
    if (conn) {
        que_head = conn->queNext;
        if (!que_head)
            que_tail = nullptr;
        conn->queNext = nullptr;
        if (!conn->ll)
            que_datagrams--;
    }
    pthread_mutex_unlock(&queLock);
    return conn;
}

void *request_process_thread(void *startlock)
{
    if (rwl_readlock(&request_process_thread_rwl) != 0) {
        rwl_readunlock(static_cast<rwlock_t *>(startlock));
        qxlog_send(QXLOG_DEBUG, "request_process_thread: could not aquire reques_conn_process read lock.\n");
        return nullptr;
    }
    // Made before the start is reported, so that the monitor sees every worker's set.
    RequestSet *set = request_ready_set_make();
    rwl_readunlock(static_cast<rwlock_t *>(startlock));
    if (!set) {
        qxlog_send(QXLOG_ERROR, "Connection Service could not make a worker's ready set: %d\n", errno);
        rwl_readunlock(&request_process_thread_rwl);
        return nullptr;
    }
    while (!request_exit.load() && !configmanager_policy_ready())
        qxusleep(1);
    int epfd = set->epfd.load();
    while (!request_exit.load()) {
        struct epoll_event events[REQUEST_WORKER_EVENTS];
        request_stats.qxdIdleCatThreads++;
        int n = epoll_wait(epfd, events, REQUEST_WORKER_EVENTS, request_worker_wait(*set));
        request_stats.qxdIdleCatThreads--;
        // A record handed back is out of the set, and a set reports each socket once per wait, so
        // no later event of the batch can name a freed record.
        for (int i = 0; i < n && !request_exit.load(); i++) {
            void *ready = events[i].data.ptr;
            if (ready == &request_stop_efd)
                continue;
            if (ready == &request_que_efd) {
                // A busy worker may find the count taken by an idle one meanwhile.
                uint64_t one;
                if (read(request_que_efd, &one, sizeof(one)) != (ssize_t)sizeof(one))
                    continue;
                Connection *conn = request_que_pop(nullptr);
                if (conn) {
                    request_conn_process(conn);
                    request_conn_free(conn);
                }
                continue;
            }
            request_serve(static_cast<Connection *>(ready), *set);
        }
        request_send_looks(*set);
        request_park_wake(*set);
    }
    // Each ending worker wakes one more, so a stop reaches every worker whatever epoll wakes.
    request_wake_fd(request_stop_efd);
    rwl_readunlock(&request_process_thread_rwl);
    return nullptr;
}

namespace {

// The handler's reply joins the batch of replies not yet sent; false when the batch has no room
// for it (or no memory), so that the batch goes first.
bool request_batch_reply(Connection *conn)
{
    if (conn->txqueuelen + conn->txbuflen > REQUEST_BATCH_BYTES)
        return false;
    if (!conn->txqueue) {
        conn->txqueue = static_cast<char *>(malloc(REQUEST_BATCH_BYTES));
        if (!conn->txqueue)
            return false;
    }
    memcpy(conn->txqueue + conn->txqueuelen, conn->txbuf, (size_t)conn->txbuflen);
    conn->txqueuelen += conn->txbuflen;
    conn->txbuflen = 0;
    return true;
}

// The handler ended the stream after some replies: those go first, then the stream is shut.
// What it wrote after ending the stream meets the shut side, as a send would, and fails.
int request_batch_shut(Connection *conn)
{
    int after = conn->txbuflen > conn->txshutlen;
    if (after)
        conn->txbuflen = conn->txshutlen;
    int sent = request_send_stream(conn);
    if (sent == REQUEST_SEND_WAIT)
        return sent;  // shut once the rest has gone
    conn->txshut = 0;
    if (sent == REQUEST_SEND_FAILED)
        return sent;
    shutdown(conn->sockid, after ? SHUT_RDWR : SHUT_WR);
    return after ? REQUEST_SEND_FAILED : REQUEST_SEND_DONE;
}

int request_datagram_process(Connection *conn)
{
    for (;;) {
        conn->rxbuftaken = -1;
        conn->rxbufmore = 0;
        if (conn->protocol.process_func)
            conn->protocol.process_func(conn);
        conn->rxpause_ms = 0;  // a datagram is answered at once or not at all
        int replied = conn->txbuflen > 0;
        if (request_send_data(conn) != 0)
            return REQUEST_SEND_FAILED;
        ssize_t taken = conn->rxbuftaken;
        if (taken < 0) {
            if (replied) {
                conn->rxbuflen = 0;
                conn->rxbuf[0] = 0;
            }
            return REQUEST_SEND_DONE;
        }
        if (taken > conn->rxbuflen)
            taken = conn->rxbuflen;
        conn->rxbuflen -= taken;
        memmove(conn->rxbuf, conn->rxbuf + taken, (size_t)conn->rxbuflen);
        conn->rxbuf[conn->rxbuflen] = 0;
        if (!conn->rxbufmore || taken == 0 || conn->rxbuflen == 0)
            return REQUEST_SEND_DONE;
    }
}

}  // namespace

void request_conn_shutdown(Connection *conn, int how)
{
    if (how == SHUT_RD || conn->protocol.sock_type != SOCK_STREAM || (conn->txqueuelen == 0 && conn->txbuflen == 0)) {
        shutdown(conn->sockid, how);
        return;
    }
    if (how == SHUT_RDWR)
        shutdown(conn->sockid, SHUT_RD);
    if (!conn->txshut)
        conn->txshutlen = conn->txbuflen;
    conn->txshut = 1;
}

int request_conn_process(Connection *conn)
{
    return request_conn_run(conn, 0);
}

namespace {

int request_conn_run(Connection *conn, int hold)
{
    if (conn->protocol.sock_type != SOCK_STREAM)
        return request_datagram_process(conn);
    // Within a batch each request taken moves the buffer's start past it; what is left goes back
    // to the front once, before anything else sees the record, not after every request (a deep
    // pipeline would move most of the buffer per line).
    char *const front = conn->rxbuf;
    auto settle = [conn, front]() {
        if (conn->rxbuf == front)
            return;
        memmove(front, conn->rxbuf, (size_t)conn->rxbuflen);
        conn->rxbuf = front;
        front[conn->rxbuflen] = 0;
    };
    for (;;) {
        conn->rxbuftaken = -1;
        conn->rxbufmore = 0;
        if (conn->protocol.process_func)
            conn->protocol.process_func(conn);
        if (conn->txshut) {
            settle();
            int sent = request_batch_shut(conn);
            if (sent != REQUEST_SEND_DONE)
                return sent;
        }
        int replied = conn->txbuflen > 0;
        ssize_t taken = conn->rxbuftaken;
        int again = 0;
        // The request's bytes go now: its reply is the record's from here on.
        if (taken < 0) {
            if (replied) {
                conn->rxbuflen = 0;
                conn->rxbuf[0] = 0;
            }
        } else {
            if (taken > conn->rxbuflen)
                taken = conn->rxbuflen;
            // The rest is the next call's buffer, or goes to the front for the bytes still to come.
            conn->rxbuflen -= taken;
            conn->rxbuf += taken;
            conn->rxbuf[conn->rxbuflen] = 0;
            // An operation that takes nothing would be called for ever.
            again = conn->rxbufmore && taken > 0 && conn->rxbuflen > 0;
        }
        if (conn->rxpause_ms > 0) {
            // Nothing more is read or run before the pause: its replies so far go now.
            settle();
            conn->rxbufmore = 0;
            return request_send_stream(conn);
        }
        // Kept for a reply that has to wait: the requests behind it are answered once it has gone.
        conn->rxbufmore = again;
        if (again && (!replied || request_batch_reply(conn)))
            continue;
        if (!again && hold && conn->txsent == 0 && (!replied || request_batch_reply(conn))) {
            settle();
            return conn->txqueuelen > 0 ? REQUEST_SEND_HELD : REQUEST_SEND_DONE;
        }
        settle();
        int sent = request_send_stream(conn);
        if (sent != REQUEST_SEND_DONE || !again)
            return sent;
    }
}

}  // namespace

int request_send_stream(Connection *conn)
{
    for (;;) {
        ssize_t total = conn->txqueuelen + conn->txbuflen;
        if (conn->txsent >= total) {
            conn->txqueuelen = conn->txbuflen = conn->txsent = 0;
            // The batch room is large: a connection holds it only while replies wait in it.
            free(conn->txqueue);
            conn->txqueue = nullptr;
            return REQUEST_SEND_DONE;
        }
        struct iovec parts[2];
        int count = 0;
        if (conn->txsent < conn->txqueuelen)
            parts[count++] = {conn->txqueue + conn->txsent, (size_t)(conn->txqueuelen - conn->txsent)};
        ssize_t in_reply = conn->txsent > conn->txqueuelen ? conn->txsent - conn->txqueuelen : 0;
        if (conn->txbuflen > in_reply)
            parts[count++] = {conn->txbuf + in_reply, (size_t)(conn->txbuflen - in_reply)};
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = (size_t)count;
        ssize_t n = sendmsg(conn->sockid, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return REQUEST_SEND_WAIT;
        if (n <= 0) {
            shutdown(conn->sockid, SHUT_RDWR);
            conn->txqueuelen = conn->txbuflen = conn->txsent = 0;
            conn->txshut = 0;
            return REQUEST_SEND_FAILED;
        }
        conn->txsent += n;
    }
}

// A datagram's reply (a stream's waits in its record instead): a peer that takes no byte for
// request_max_idle_time is given up, so such peers cannot hold the pool or the stop for longer.
int request_send_data(Connection *conn)
{
    int datagram = conn->protocol.sock_type == SOCK_DGRAM;
    long patience = (long)(request_config.request_max_idle_time > 0 ? request_config.request_max_idle_time : 1) * 1000;
    // Dated only once a send has to wait: most replies go out in one call.
    struct timespec progress {};
    int dated = 0;
    long long acked = -1;
    ssize_t offset = 0;
    while (conn->txbuflen > 0) {
        ssize_t n;
        if (datagram)
            n = sendto(conn->sockid, conn->txbuf, (size_t)conn->txbuflen, MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr *>(&conn->clientaddr), (socklen_t)conn->clientlen);
        else
            n = send(conn->sockid, conn->txbuf + offset, (size_t)conn->txbuflen, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!dated) {
                clock_gettime(CLOCK_MONOTONIC, &progress);
                dated = 1;
            }
            long long now_acked = datagram ? -1 : request_peer_acked(conn->sockid);
            if (now_acked > acked) {
                acked = now_acked;
                clock_gettime(CLOCK_MONOTONIC, &progress);
            }
            long left = patience - request_elapsed_ms(progress);
            if (left <= 0) {
                request_send_stalled(conn, datagram);
                return 1;
            }
            // Room may come without the peer taking anything, and the peer may take bytes
            // without making room: its acknowledgements are looked at every tenth of the time,
            // so that progress is dated closely.
            long wait = patience / REQUEST_SEND_LOOKS;
            if (wait > left)
                wait = left;
            if (wait > INT_MAX)
                wait = INT_MAX;
            struct pollfd p = {conn->sockid, POLLOUT, 0};
            poll(&p, 1, (int)wait);
            continue;
        }
        if (n <= 0) {
            // A datagram record shares the listener's socket: a failed reply must not shut it.
            if (!datagram)
                shutdown(conn->sockid, SHUT_RDWR);
            conn->txbuflen = 0;
            return 1;
        }
        if (n >= conn->txbuflen) {
            conn->txbuflen = 0;
            return 0;
        }
        offset += n;
        conn->txbuflen -= n;
        if (datagram || acked < 0) {
            clock_gettime(CLOCK_MONOTONIC, &progress);
            dated = 1;
        }
    }
    return 0;
}

void request_conn_free(Connection *conn)
{
    if (!conn)
        return;
    int listed = conn->ll;
    if (listed) {
        if (conn->prev)
            conn->prev->next = conn->next;
        else
            request_connection_list = conn->next;
        if (conn->next)
            conn->next->prev = conn->prev;
        conn->next = conn->prev = nullptr;
        conn->ll = 0;
        request_stats.qxdConCount--;
    }
    if (conn->refused) {
        conn->refused = 0;
        request_refused--;
    }
    if (conn->ownpool) {
        conn->ownpool = 0;
        request_own_pool--;
    }
    if (conn->protocol.close_func)
        conn->protocol.close_func(conn);
    int datagram_record = conn->protocol.sock_type == SOCK_DGRAM && !conn->accept;
    if (conn->sockid >= 0 && !datagram_record)
        close(conn->sockid);
    if (conn->protocol.log_close_connect)
        qxlog_send(QXLOG_MESSAGE, "QXP Connection Close - %s type = %s\n", conn->ip, conn->protocol.name);
    if (listed && !request_accept_connections.load() && !request_exit.load()) {
        request_accept_connections = 1;
        for (Connection *c = request_connection_list; c; c = c->next)
            if (c->accept)
                request_arm(c, REQUEST_STATE_LISTENING);
    }
    // A handler frees its request after every reply; this covers one that never got to.
    policy_request_free(&conn->info);
    free(conn->txqueue);
    if (conn->rxmap)
        munmap(conn->rxmap, conn->rxmaplen);
    if (conn->txowned)
        free(conn->txbuf);
    conn->~Connection();
    free(conn);
}

void request_conn_note_rxbuf(Connection *conn)
{
    if (conn->rxmap == nullptr)
        return;
    size_t used = (size_t)(conn->rxbuf - conn->rxmap) + (size_t)conn->rxbuflen + 1;
    if (used > conn->rxtouched)
        conn->rxtouched = used;
}

void request_conn_trim_rxbuf(Connection *conn)
{
    if (conn->rxmap == nullptr || conn->rxbuf != conn->rxmap)
        return;
    request_conn_note_rxbuf(conn);
    size_t used = (size_t)conn->rxbuflen + 1;
    // A few pages kept beyond the data spare a call per small frame.
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t keep = (used + REQUEST_DEFAULT_BUFSIZE + page - 1) / page * page;
    if (conn->rxtouched <= keep + REQUEST_MAPPED_RXBUFSIZE || keep >= conn->rxmaplen)
        return;
    madvise(conn->rxmap + keep, conn->rxtouched - keep, MADV_DONTNEED);
    conn->rxtouched = keep;
}

// ---- SNMP ----

void request_register_snmp(void)
{
    request_stats.qxdCatThreads = 0;
    request_stats.qxdConCount = 0;
    request_stats.qxdIdleCatThreads = 0;
    snmp_lib_add_int("qxdCatThreads", &request_stats.qxdCatThreads, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 1, 2, 2, 0);
    snmp_lib_add_int("qxdConCount", &request_stats.qxdConCount, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 1, 2, 3, 0);
    snmp_lib_add_int("qxdIdleCatThreads", &request_stats.qxdIdleCatThreads, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 1,
                     1, 1, 25, 0);
}

// ---- Error lines about peers' input ----

bool request_peer_error_admit(const std::string &listener, const std::string &text, long long now_ms,
                              unsigned long *suppressed)
{
    std::lock_guard<std::mutex> lock(request_peer_error_lock);
    auto &texts = request_peer_errors[listener];
    auto found = texts.find(text);
    if (found != texts.end()) {
        RequestPeerError &e = found->second;
        if (now_ms - e.written_ms < REQUEST_PEER_ERROR_INTERVAL_MS) {
            e.suppressed++;
            return false;
        }
        *suppressed = e.suppressed;
        e.written_ms = now_ms;
        e.suppressed = 0;
        return true;
    }
    if (texts.size() >= REQUEST_PEER_ERROR_TEXTS) {
        // A text whose interval has passed with nothing left out owes no line; failing those, the
        // text written longest ago goes.
        for (auto it = texts.begin(); it != texts.end();) {
            if (now_ms - it->second.written_ms >= REQUEST_PEER_ERROR_INTERVAL_MS && it->second.suppressed == 0)
                it = texts.erase(it);
            else
                ++it;
        }
        if (texts.size() >= REQUEST_PEER_ERROR_TEXTS) {
            auto oldest = texts.begin();
            for (auto it = texts.begin(); it != texts.end(); ++it)
                if (it->second.written_ms < oldest->second.written_ms)
                    oldest = it;
            texts.erase(oldest);
        }
    }
    texts.emplace(text, RequestPeerError{now_ms, 0});
    *suppressed = 0;
    return true;
}

void request_peer_error_reset(void)
{
    std::lock_guard<std::mutex> lock(request_peer_error_lock);
    request_peer_errors.clear();
}

void request_log_peer_error(const Connection *conn, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    char address[QXNET_IPV6_TEXT_SIZE] = "";
    qxnet_ntop(&conn->protocol.address, address, sizeof(address));
    std::string listener = std::string(conn->protocol.name ? conn->protocol.name : "") + " " + address + ":" +
                           std::to_string(conn->protocol.port);
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long suppressed = 0;
    if (!request_peer_error_admit(listener, text, (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000, &suppressed))
        return;
    if (suppressed == 0) {
        qxlog_send(QXLOG_ERROR, "%s", text);
        return;
    }
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n')
        len--;
    qxlog_send(QXLOG_ERROR, "%.*s (%lu similar lines suppressed)\n", (int)len, text, suppressed);
}
