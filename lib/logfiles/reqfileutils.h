// Inventory of the request-log files of a directory (ordered by start time, with bounds, sizes
// and record counts in a time range), deletion with their companions, and the small file
// utilities: ".rep" time bounds, the file-name prefix test and the size query.
#pragma once

#include <sys/types.h>
#include <time.h>

#include "logfilereader.h"

typedef struct _ReqLogFile *ReqLogFilePtr;
typedef struct _ReqLogFile {
    LogFileReaderPtr reader;
    char *filename;
    time_t start;
    time_t end;
    ReqLogFilePtr next;
    ReqLogFilePtr prev;
    off_t bytes;
    off_t records;  // in the requested range
} ReqLogFile;

typedef struct _ReqLogFiles {
    ReqLogFilePtr head;
    ReqLogFilePtr current;
    int count;
    long long megs;
    long long records;
} ReqLogFiles, *ReqLogFilesPtr;

ReqLogFilesPtr logfileload_init(time_t start, time_t end, int loadZeroSize, int logType, ReqFileFilterFunc filter_func,
                                void *filter);
// The same over another directory (a path ending in '/').
ReqLogFilesPtr logfileload_init_dir(const char *dir, time_t start, time_t end, int loadZeroSize, int logType,
                                    ReqFileFilterFunc filter_func, void *filter);
ReqLogFilePtr logfileload_new_file(const char *name, int loadZeroSize, int logType, ReqFileFilterFunc filter_func,
                                   void *filter);
ReqLogFilePtr logfileload_new_file_dir(const char *dir, const char *name, int loadZeroSize, int logType,
                                       ReqFileFilterFunc filter_func, void *filter);
void logfileload_insert(ReqLogFilesPtr files, ReqLogFilePtr file);
int logfileload_filestats(int logType, time_t *start, time_t *end, off_t *size, off_t *nrecs);
int logfileload_filestats_dir(const char *dir, int logType, time_t *start, time_t *end, off_t *size, off_t *nrecs);
void logfileload_free(ReqLogFilesPtr files);
ReqLogFilePtr logfileload_last(ReqLogFilesPtr files);
// Deletes a ".log" file with its ".ndx" and ".rep": 0, or -1 (nothing deleted) for a name that
// does not end in ".log".
int logfileload_unlink_file(const char *name);
int logfileload_unlink(ReqLogFilePtr file);
void logfileload_remove(ReqLogFilesPtr files, ReqLogFilePtr file);
void logfileload_cleanup(ReqLogFilesPtr files);
void logfileload_rotate(ReqLogFilesPtr files, int history);
void logfileload_remove_by_name(ReqLogFilesPtr files, const char *name);

int GetDatesFromREPFile(const char *name, time_t *dates, off_t *size);
int SaveDatesToREPFile(const char *name, time_t *dates, off_t *size);
int CheckFileName(const char *path, const char *prefix);
off_t filesize(const char *name);
