// Request-log entries as syslog messages: one output per syslog node, each with its own datagram
// connection to the syslog socket, its identity, facility and level, and its own columns. The
// process's syslog connection (openlog) is left to the diagnostic logs.
#pragma once

#include <stddef.h>
#include <time.h>

#include "logger_entry.h"
#include "logger_local_formats.h"

struct configuration;
struct QuorvexPolicy;

typedef struct logger_syslog_globals_type {
    char *config_prefix;
    char *logger_fields;  // the node's own list, or none
    int initialized;
    char *syslog_facility_str;  // a known name, or none
    char *syslog_level_str;
    char *syslog_ident;
    int syslog_facility;
    int syslog_level;  // after set-up: level | facility
    TxtLogFieldDesc *fields;  // ended by code 0
    int fd;  // the datagram connection, -1 when none
    unsigned long dropped;           // entries the syslog service did not take at once
    unsigned long dropped_reported;  // the count the last error line named
    time_t dropped_report_time;
} logger_syslog_globals_type;

int logger_syslog_config_initialize(logger_syslog_globals_type *global, const char *config_prefix, int onStartup,
                                    configuration *config, QuorvexPolicy *policy, void *db);
char *logger_syslog_config_dump(logger_syslog_globals_type *global, configuration *config, QuorvexPolicy *policy);
void logger_syslog_config_terminate(logger_syslog_globals_type *global, int onShutdown, QuorvexPolicy *policy);
// Sends each entry (chained by next) as one message, never waiting for the syslog service: an
// entry it does not take at once is dropped, counted and named by an error line (at most one a
// second). Returns the number of entries. The optional
// out-parameters get the same number and the sum of the message lengths.
int logger_syslog_process(logger_syslog_globals_type *global, logger_entry *entries, int num_records,
                          int *num_processed, long long *bytes_processed);

// The message text of one entry: the column texts joined by blanks; control bytes as "%XX".
// A new heap text, or none when memory runs out.
char *logger_syslog_format_entry(logger_syslog_globals_type *global, const logger_entry *entry);

// Where outputs connect (default "/dev/log"); for tests. The text must outlive the outputs.
void logger_syslog_set_socket_path(const char *path);
