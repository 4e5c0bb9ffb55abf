// The local request-log writer of one disk-writer node: its settings, its ordered list of files
// under "../logs/" (several open at once for out-of-order entries and other time sources),
// rotation with caps on count, size and age, the flush cycle, standard-error mode and the
// process-wide statistics. Calls on one writer must not overlap; only the blocking flush request
// may come from another thread.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "logger_entry.h"
#include "logger_local_file.h"
#include "logger_local_formats.h"
#include "snmp_lib.h"

struct configuration;
struct QuorvexPolicy;

typedef struct _logfilelist {
    LogFilePtr head;  // newest: the first candidate for writing
    LogFilePtr tail;  // oldest
    int count;
} logfilelist;

typedef struct logger_local_ng_globals_type {
    int disabled;
    char *config_prefix;    // node name, blanks as '_'
    char *filename_suffix;  // config_prefix + "_"
    char *search_prefix;    // "/" + format prefix + filename_suffix
    char *logger_fields;    // the node's own field list, or none
    int snmp_enabled;
    int initialized;
    int stderr_allowed;
    std::atomic<time_t> last_flush_time;  // 0 from a flush request on another thread
    std::atomic<int> full_flush_needed;
    bool older_modified;  // an older file took records since the last cycle that flushed every file
    // Fed by remote entries: their sender freed them once our kernel took them, so each batch is
    // written to the file when it ends, whatever flush_interval_sec says.
    bool flush_every_batch;
    long long max_disk_usage_size;
    long long max_file_size;
    long long max_file_count;
    int max_file_time_range;
    int max_file_age;
    int max_time_gap;
    int logfile_type;  // 1..3 while configuring, then the row index 0..2
    int flush_interval_sec;
    int log_peeraddress_enabled;
    int ip_type;
    int log_identifier_enabled;
    std::mutex logger_flush_lock;
    std::condition_variable logger_flush_cond;
    uint64_t flush_cycles;  // under logger_flush_lock: cycles that flushed every file
    logfilelist logger_log_files;
    RequestLogger *writers;  // the writer's copy of LogWritersNG
    int32_t reset_time_seen;  // the clock-change raising this writer already rotated for
    logger_local_writeback *writeback;  // shared by the writer's log files, or none
} logger_local_ng_globals_type;

// Set by SIGUSR1 and remote administration: the first writer called next rotates.
extern std::atomic<int> logger_local_ng_force_rotate;

// Rates of qxdLoggerRequestsLogged over 1 minute, 5 minutes, 15 minutes, 1 hour and 1 day.
extern snmp_rate_stats logger_local_ng_rates[5];

// Configures the writer on start-up and opens its files: 0; 1 on failure (-1 when the name
// cannot be copied). Does nothing (0) unless onStartup is set.
int logger_local_ng_config_initialize(logger_local_ng_globals_type *global, int snmp_enabled,
                                      const char *config_prefix, int onStartup, configuration *config,
                                      QuorvexPolicy *policy, void *db);
// Heap text of the settings, every line keyed "<node>-><key>"; none when memory runs out.
char *logger_local_ng_config_dump(logger_local_ng_globals_type *global, configuration *config, QuorvexPolicy *policy);
// At shutdown: closes every file (writing its time bounds) and releases the writer.
void logger_local_ng_config_terminate(logger_local_ng_globals_type *global, int onShutdown, QuorvexPolicy *policy);

// Writes a batch (chained by next): the number written, or -1 at the first failure. The counts
// of what was written are stored through the optional out-parameters also on failure. A call
// without entries runs a flush cycle.
int logger_local_ng_process_ext(logger_local_ng_globals_type *global, logger_entry *log_entries, int num_records,
                                int *num_processed, long long *bytes_processed);
int logger_local_ng_process(logger_local_ng_globals_type *global, logger_entry *log_entries, int num_records);

// The next flush cycle flushes every file; unless dont_block (or in standard-error mode) waits
// for that cycle.
void logger_local_ng_files_flush(logger_local_ng_globals_type *global, int dont_block);

// The smallest max_time_gap of the disk writers set up so far (the default without one): how far
// ahead of the clock a forwarded time may be before a receiver takes its own.
int logger_local_ng_time_gap(void);

// "start end files bytes records" of the files on disk; heap text or none.
char *logger_local_stats_string(void);

// 1 when filename is one of the writer's files: search_prefix (data), the creation time
// "%Y-%m-%dT%H-%M-%S", an optional "-N" (1..999) and ".log" and nothing after; 1 for no data.
int logger_local_ng_name_filter(const char *filename, void *data);

// Moves the file toward the head by its end time (list order).
void logger_local_ng_listnode_to_head(logfilelist *list, LogFilePtr file);
// Inserts the file in list order: not full before full, later end first, end 0 at the head.
void logger_local_ng_list_insert(logfilelist *list, LogFilePtr file);
