// Receiver of request-log entries forwarded by other servers on the "qxlogger" listener: cuts
// the stream into frames, decodes each entry, completes it with the sender's address and the
// group's log tag and queues it on the logger's remote queue. It never replies.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "logger_entry.h"

struct Connection;
struct configuration;
struct QuorvexPolicy;

typedef struct qxlogger_stats_t {
    std::atomic<uint64_t> qxdLoggerPktsReceived;
    std::atomic<uint64_t> qxdLoggerBytesReceived;
    std::atomic<uint64_t> qxdLoggerPktsParseErrors;
} qxlogger_stats_t;
extern qxlogger_stats_t qxlogger_stats;

// 0 when at least one frame was taken (rxbuftaken says how many bytes), 2 when no whole frame
// is there yet, 1 after an error (the connection is shut down).
int qxlogger_process(Connection *conn);
// The entry's log tag from its group, unless it has one; policy is the read-locked active one.
void qxlogger_tag_remote_log(logger_entry *entry, QuorvexPolicy *policy);
// Logs the reason and shuts the connection down: 1.
int qxlogger_parse_error(Connection *conn, const char *reason);
void qxlogger_register_snmp(void);

int32_t qxlogger_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db);
char *qxlogger_config_dump(configuration *config, QuorvexPolicy *policy);
void qxlogger_config_terminate(int32_t onShutdown, QuorvexPolicy *policy);
