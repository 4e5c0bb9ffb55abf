// One local request-log file of a disk writer: its record (`_logfile`), opening it with its
// ".ndx" index companion, its write buffer, flushing and closing (which writes the ".rep" time
// bounds), and the process-wide disk counters every writer adds to.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "logfile_format.h"
#include "logger_local_writeback.h"

#define LOGGER_LOCAL_NG_INDEX_RECORD_SIZE 4
// An open file not written for longer than this is closed at its next flush.
#define logger_local_ng_close_inactive_timeout_sec 60

typedef struct _logfile *LogFilePtr;
typedef struct _logfile {
    int fd;              // -1 when closed
    int bytes;           // buffered, not yet written
    int records;
    int64_t filesize;    // bytes already in the file
    LogFilePtr index;    // the open ".ndx" companion
    char *buffer;        // LOG_WRITE_BUFFER bytes while open
    char *filename;
    LogFilePtr next;     // toward the head (newer)
    LogFilePtr previous; // toward the tail (older)
    void *data;          // what the format kept of the file's header
    time_t last_write_time;
    time_t start;
    time_t end;
    int full;
    int source_address;
    int lost;  // entries failed writes cost since the writer last took the count
    logger_local_writeback *writeback;  // the writer's write-back thread for written buffers, or none
} LogFile;

// Shared by every disk writer; read by SNMP and remote administration from other threads.
struct logger_local_ng_stats {
    std::atomic<unsigned long> qxdLoggerRequestsLogged{0};
    std::atomic<unsigned long> qxdLoggerFileWriteErrors{0};
    std::atomic<uint64_t> qxdLoggerDiskFiles{0};
    std::atomic<uint64_t> qxdLoggerDiskBytes{0};
    std::atomic<uint64_t> qxdLoggerDiskRecords{0};
    std::atomic<unsigned long> qxdLoggerDiskStart{0};
    std::atomic<unsigned long> qxdLoggerDiskEnd{0};
};
extern logger_local_ng_stats logger_disk_stats;

// A closed file record for name (copied), or none when memory runs out.
LogFilePtr logger_local_ng_file_new(const char *name);
// Closes the file (flushing it) and frees the record; the format data must be released first.
void logger_local_ng_file_free(LogFilePtr file);

// Opens (reopens) the file for appending with its index companion: 0, or -1 with the file closed.
int logger_local_ng_open_file(LogFilePtr file);
// Writes the buffer out and hands what was written to the file's write-back thread; an index
// writes its log's buffer first. On a failed write the file is cut back to its last whole
// record before the lost buffer (dropping the offsets of the lost records, which lost counts),
// stays open for the next records and -1 is returned; a file that cannot be cut back is marked
// full. Records count as logged and on disk once their offsets are written.
int logger_local_ng_file_flush(LogFilePtr file);
// Writes the buffer and the index buffer; closes the file after a minute without writes.
int logger_local_ng_file_flush_all(LogFilePtr file);
// Appends one record offset to the index buffer, writing it out first when full: 0 or -1.
int logger_local_ng_index_write(LogFilePtr index, int64_t position);
// Writes the buffers, the ".rep" file (when the log is not empty) and closes both descriptors.
void logger_local_ng_close_file(LogFilePtr file);
// Before a file left by an earlier run is written again: drops index offsets at or past the log's
// end, indexes the records the index lacks and cuts a torn last record: 0, or -1.
int logger_local_ng_file_repair(const char *name);
// The companion name: ".log" replaced by ext, or ext appended.
char *logger_local_ng_companion_name(const char *name, const char *ext);
