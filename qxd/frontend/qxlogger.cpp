// The request-log receiver. The complete frames of one receive are taken a few dozen at a time:
// decoded, then tagged under one hold of the policy read lock, and only then queued: a queue add
// may wait for room, and no policy lock is held meanwhile. A frame the logger refuses ends the
// connection, so a forwarding server learns that this collector takes nothing.
#include "qxlogger.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>


#include "configmanager.h"
#include "group.h"
#include "logger.h"
#include "logger_local_ng.h"
#include "logger_protocol.h"
#include "qxlog.h"
#include "qxlogger_codec.h"
#include "qxtime.h"
#include "request.h"
#include "snmp_lib.h"

qxlogger_stats_t qxlogger_stats;

namespace {

void add(std::atomic<uint64_t> &counter, uint64_t n)
{
    counter.fetch_add(n, std::memory_order_relaxed);
}

// The peer as a 32-bit time-source value: the IPv4 address, or an IPv6 address's last 4 bytes.
int source_of(const qx_ipaddr &peer)
{
    uint32_t value = 0;
    if (peer.family == AF_INET6)
        memcpy(&value, peer.addr.ip6 + 12, sizeof value);
    else
        value = peer.addr.ip;
    return static_cast<int>(value);
}

// A sender's time far ahead of this clock would open a file per entry and hold the newest time
// on disk there: such an entry is logged with this clock's time. Older times are kept (a disk
// queue replayed after an outage carries them rightly). One error line a minute names how many.
std::atomic<uint64_t> ahead_count{0};
std::atomic<time_t> ahead_reported{0};

void take_own_time_when_ahead(logger_entry *entry)
{
    time_t now = current_time.load();
    if (entry->time <= now || entry->time - now <= logger_local_ng_time_gap())
        return;
    entry->time = now;
    ahead_count.fetch_add(1, std::memory_order_relaxed);
    time_t last = ahead_reported.load();
    if (now - last < 60 || !ahead_reported.compare_exchange_strong(last, now))
        return;
    qxlog_send(QXLOG_ERROR,
               "qxlogger: %llu forwarded entries had a time more than %d seconds ahead of this server's clock and "
               "were logged with its time\n",
               static_cast<unsigned long long>(ahead_count.exchange(0)), logger_local_ng_time_gap());
}

// A decoded frame: the entry, or none when the frame was bad (reason then says why).
struct decoded {
    logger_entry *entry;
    const char *reason;
};

decoded decode_frame(Connection *conn, const qxlogger_frame &frame)
{
    logger_buffer body{static_cast<int32_t>(frame.payload_length), const_cast<unsigned char *>(frame.payload)};
    logger_entry *entry = nullptr;
    if (frame.version == 1) {
        if (logger_protocol_decode_v1(&body, &entry) < 0 || entry == nullptr) {
            logger_logger_entry_free(entry);
            return {nullptr, "v1 packet corrupted"};
        }
        entry->peer_address = conn->ipaddr;
        return {entry, nullptr};
    }
    if (frame.version == 2) {
        if (logger_protocol_decode_v2(&body, &entry) < 0 || entry == nullptr) {
            logger_logger_entry_free(entry);
            return {nullptr, "v2 packet corrupted"};
        }
        if (entry->protected_fields & LOGGER_ENTRY_TIME) {
            entry->time_source_address = source_of(conn->ipaddr);
            take_own_time_when_ahead(entry);
        }
        if (!(entry->protected_fields & LOGGER_ENTRY_PEER_IP))
            entry->peer_address = conn->ipaddr;
        return {entry, nullptr};
    }
    return {nullptr, "unknown protocol version"};
}

}  // namespace

void qxlogger_tag_remote_log(logger_entry *entry, QuorvexPolicy *policy)
{
    if (entry == nullptr || entry->tag != nullptr || entry->group == nullptr || policy == nullptr)
        return;
    POLICY_GP *group = group_lookup_groupname(entry->group, policy);
    if (group != nullptr && group->logfiletag != nullptr)
        entry->tag = strdup(group->logfiletag);
}

int qxlogger_parse_error(Connection *conn, const char *reason)
{
    qxlog_send(QXLOG_ERROR, "qxlogger error: %s, socketid=%d ipaddr=%s\n", reason, conn->sockid, conn->ip);
    if (conn->sockid >= 0)
        shutdown(conn->sockid, SHUT_RDWR);
    return 1;
}

namespace {

// Frames handled together: few enough that their entries are still in the cache when they are
// tagged and queued after decoding.
constexpr size_t QXLOGGER_CHUNK = 64;

// Tags a chunk's entries under one hold of the policy read lock, when any needs a tag.
void tag_chunk(logger_entry *const *entries, size_t count)
{
    bool tagging = false;
    for (size_t i = 0; i < count && !tagging; i++)
        tagging = entries[i]->tag == nullptr && entries[i]->group != nullptr;
    if (!tagging)
        return;
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr)
        return;
    for (size_t i = 0; i < count; i++)
        qxlogger_tag_remote_log(entries[i], policy);
    configmanager_policy_readunlock(policy);
}

}  // namespace

int qxlogger_process(Connection *conn)
{
    if (conn->rxbuflen > conn->protocol.rxbufsize)
        return qxlogger_parse_error(conn, "buffer overflow");
    const unsigned char *data = reinterpret_cast<const unsigned char *>(conn->rxbuf);
    size_t length = conn->rxbuflen > 0 ? static_cast<size_t>(conn->rxbuflen) : 0;
    size_t taken = 0;
    logger_entry *entries[QXLOGGER_CHUNK];
    unsigned versions[QXLOGGER_CHUNK];
    const char *reason = nullptr;   // a bad frame: it and the frames after it are not taken
    const char *refusal = nullptr;  // the logger refused an entry: it and every later one are dropped
    bool more = true;
    // Counted here and added once a chunk, before its entries are queued: three shared counters
    // raised per frame cost more than the frame's own checks.
    uint64_t frames = 0;
    uint64_t frame_bytes = 0;
    uint64_t errors = 0;
    auto publish = [&] {
        if (frames != 0) {
            add(qxlogger_stats.qxdLoggerPktsReceived, frames);
            add(qxlogger_stats.qxdLoggerBytesReceived, frame_bytes);
        }
        if (errors != 0)
            add(qxlogger_stats.qxdLoggerPktsParseErrors, errors);
        frames = frame_bytes = errors = 0;
    };
    while (more && reason == nullptr) {
        size_t count = 0;
        while (count < QXLOGGER_CHUNK) {
            qxlogger_frame frame;
            int rc = qxlogger_frame_decode(data + taken, length - taken, &frame);
            if (rc == QXLOGGER_FRAME_INCOMPLETE) {
                more = false;
                break;
            }
            if (rc == QXLOGGER_FRAME_SHORT) {
                errors++;
                reason = "frame length below 5";
                break;
            }
            frames++;
            frame_bytes += frame.length;
            taken += frame.length;
            decoded d = decode_frame(conn, frame);
            if (d.entry == nullptr) {
                errors++;
                reason = d.reason;
                break;
            }
            // After a refusal the rest of the receive is still read and checked, then dropped.
            if (refusal != nullptr) {
                logger_logger_entry_free(d.entry);
                continue;
            }
            entries[count] = d.entry;
            versions[count] = frame.version;
            count++;
        }
        publish();
        tag_chunk(entries, count);
        size_t queued = count > 0 ? static_cast<size_t>(logger_from_remote_log_list(entries, static_cast<int>(count))) : 0;
        if (queued < count) {
            add(qxlogger_stats.qxdLoggerPktsParseErrors, 1);
            refusal = versions[queued] == 2 ? "v2 packet corrupted" : "v1 packet corrupted";
            for (size_t j = queued; j < count; j++)
                logger_logger_entry_free(entries[j]);
        }
    }
    conn->rxbuftaken = static_cast<ssize_t>(taken);
    if (refusal != nullptr)
        reason = refusal;
    if (reason != nullptr)
        return qxlogger_parse_error(conn, reason);
    return taken > 0 ? 0 : 2;
}

void qxlogger_register_snmp(void)
{
    qxlogger_stats.qxdLoggerPktsReceived = 0;
    qxlogger_stats.qxdLoggerBytesReceived = 0;
    qxlogger_stats.qxdLoggerPktsParseErrors = 0;
    const int E = SNMP_LIB_ENTERPRISE;
    snmp_lib_add_counter32("qxdLoggerPktsReceived", &qxlogger_stats.qxdLoggerPktsReceived, 1, 3, 6, 1, 4, 1, E, 1, 1,
                           2, 48, 0);
    snmp_lib_add_counter32("qxdLoggerBytesReceived", &qxlogger_stats.qxdLoggerBytesReceived, 1, 3, 6, 1, 4, 1, E, 1,
                           1, 2, 72, 0);
    snmp_lib_add_counter32("qxdLoggerPktsParseErrors", &qxlogger_stats.qxdLoggerPktsParseErrors, 1, 3, 6, 1, 4, 1, E,
                           1, 1, 2, 49, 0);
}

int32_t qxlogger_config_initialize(int32_t onStartup, configuration *, QuorvexPolicy *, void *)
{
    if (onStartup)
        qxlogger_register_snmp();
    return 0;
}

char *qxlogger_config_dump(configuration *, QuorvexPolicy *)
{
    return strdup("# qxlogger has no configuration\n");
}

void qxlogger_config_terminate(int32_t, QuorvexPolicy *) {}
