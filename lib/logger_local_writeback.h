// Write-back of a disk writer's written log data, on a thread of its own. Every range a buffer
// write put into a log file is sent to the disk at once and, once it is there and newer data has
// followed, dropped from the page cache. A writer whose files only ever grow the page cache makes
// the kernel find fresh pages for every buffer write, which then takes milliseconds on the logger
// thread; a writer that hands back what it wrote keeps reusing the same few. Only written data is
// handed over: what is written, counted and reported stays the writer's own business.
#pragma once

#include <stdint.h>

struct logger_local_writeback;

// Starts the write-back thread; none when it cannot be had (files are then written without it).
logger_local_writeback *logger_local_writeback_new(void);
// Stops the thread and lets go of every range (and descriptor) it still holds.
void logger_local_writeback_free(logger_local_writeback *wb);
// The length bytes from offset from of the open file fd were just written. The range is taken
// with a descriptor of its own, so fd may be closed at once; nothing is taken while the thread
// is far behind.
void logger_local_writeback_add(logger_local_writeback *wb, int fd, int64_t from, int64_t length);
// fd is an open descriptor of a file whose names were just removed: the thread closes it, so the
// file's blocks are freed there (on a disk with online discard that waits for the device for
// many milliseconds). Closed at once without a thread.
void logger_local_writeback_close(logger_local_writeback *wb, int fd);
// Ranges taken and not yet dropped from the page cache (each holds a descriptor).
int logger_local_writeback_held(logger_local_writeback *wb);
