// Inventory of the request-log files of the log directory: each accepted file with its bounds,
// size and records in a time range, in start order; deletion of files with their companions.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qxlog.h"
#include "reqfileutils.h"

namespace {

// Builds a doubly linked list of the request-log files in a directory and deletes files by it. A
// file is listed when its name ends in .log, a tester yields a reader for it and its time bounds
// overlap the wanted range. Files are inserted in start order, so the front is the oldest, which
// rotation relies on. The list owns its files, and a file owns its reader and path. Unlinking from
// disk and removing from the list are separate steps; unlinking comes first because it needs the
// path that removal frees.
bool ends_with_log(const char *name)
{
    size_t len = strlen(name);
    return len >= 4 && strcmp(name + len - 4, LOGFILE_EXT) == 0;
}

void file_free(ReqLogFilePtr file)
{
    if (file == nullptr)
        return;
    if (file->reader != nullptr)
        file->reader->methods->FreeReader(file->reader);
    free(file->filename);
    free(file);
}

}  // namespace

// Directory and name are joined as they are, so dir has to end with a slash, as
// REQFILEUTILS_REQUEST_PATH does. Null means that no tester accepted the file, that it has another
// type or that memory ran out.
ReqLogFilePtr logfileload_new_file_dir(const char *dir, const char *name, int loadZeroSize, int logType,
                                       ReqFileFilterFunc filter_func, void *filter)
{
    std::string path = std::string(dir) + name;
    LogFileReaderPtr reader = LogFileTest(path.c_str(), loadZeroSize, filter_func, filter);
    if (reader == nullptr)
        return nullptr;
    if (logType != REQFILEUTILS_REQUEST_TYPE_ALL && reader->methods->GetFileType(reader) != logType) {
        reader->methods->FreeReader(reader);
        return nullptr;
    }
    auto *file = static_cast<ReqLogFilePtr>(calloc(1, sizeof(ReqLogFile)));
    char *copy = strdup(path.c_str());
    if (file == nullptr || copy == nullptr) {
        qxlog_memory_error();
        free(file);
        free(copy);
        reader->methods->FreeReader(reader);
        return nullptr;
    }
    file->reader = reader;
    file->filename = copy;
    TimeBounds *bounds = reader->methods->GetTimeBounds(reader);
    file->start = bounds->start;
    file->end = bounds->end;
    file->bytes = reader->methods->GetFileSize(reader);
    return file;
}

ReqLogFilePtr logfileload_new_file(const char *name, int loadZeroSize, int logType, ReqFileFilterFunc filter_func,
                                   void *filter)
{
    return logfileload_new_file_dir(REQFILEUTILS_REQUEST_PATH, name, loadZeroSize, logType, filter_func, filter);
}

void logfileload_insert(ReqLogFilesPtr files, ReqLogFilePtr file)
{
    ReqLogFilePtr before = files->head;
    ReqLogFilePtr last = nullptr;
    // Finds the first file that has to come after the new one. At equal starts a file with
    // contents goes in front of those already there and an empty one behind them: into starts 100,
    // 200 a new 200 becomes second with bytes, third without.
    while (before != nullptr && !(before->start > file->start || (before->start == file->start && file->bytes > 0))) {
        last = before;
        before = before->next;
    }
    file->next = before;
    file->prev = last;
    if (last != nullptr)
        last->next = file;
    else
        files->head = file;
    if (before != nullptr)
        before->prev = file;
    files->count++;
    files->megs += file->bytes / (1024 * 1024);
    files->records += file->records;
}

ReqLogFilesPtr logfileload_init_dir(const char *dir, time_t start, time_t end, int loadZeroSize, int logType,
                                    ReqFileFilterFunc filter_func, void *filter)
{
    auto *files = static_cast<ReqLogFilesPtr>(calloc(1, sizeof(ReqLogFiles)));
    if (files == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    DIR *d = opendir(dir);
    if (d == nullptr) {
        free(files);
        return nullptr;
    }
    while (struct dirent *entry = readdir(d)) {
        if (!ends_with_log(entry->d_name))
            continue;
        ReqLogFilePtr file = logfileload_new_file_dir(dir, entry->d_name, loadZeroSize, logType, filter_func, filter);
        if (file == nullptr)
            continue;
        // Both ends are inclusive: a file from 100 to 200 is kept for a range that starts at 200
        // and dropped for one that starts at 201.
        if (file->start > end || file->end < start) {
            file_free(file);
            continue;
        }
        off_t records = 0;
        if (file->reader->methods->GetReportRecordsNumber(file->reader, start, end, &records) == 0)
            file->records = records;
        logfileload_insert(files, file);
    }
    closedir(d);
    // Cleanup, rotation and logfileload_last start from current, not from head.
    files->current = files->head;
    return files;
}

ReqLogFilesPtr logfileload_init(time_t start, time_t end, int loadZeroSize, int logType, ReqFileFilterFunc filter_func,
                                void *filter)
{
    return logfileload_init_dir(REQFILEUTILS_REQUEST_PATH, start, end, loadZeroSize, logType, filter_func, filter);
}

int logfileload_filestats_dir(const char *dir, int logType, time_t *start, time_t *end, off_t *size, off_t *nrecs)
{
    ReqLogFilesPtr files = logfileload_init_dir(dir, 0, time(nullptr), 0, logType, nullptr, nullptr);
    if (files == nullptr)
        return -1;
    time_t first = 0;
    time_t last = 0;
    off_t bytes = 0;
    off_t records = 0;
    for (ReqLogFilePtr file = files->head; file != nullptr; file = file->next) {
        if (file->bytes == 0)
            continue;
        // A first of 0 means that no file has been counted yet. Without files the results are 0
        // and the call still succeeds.
        if (first == 0 || file->start < first)
            first = file->start;
        if (file->end > last)
            last = file->end;
        bytes += file->bytes;
        records += file->records;
    }
    logfileload_free(files);
    if (start != nullptr)
        *start = first;
    if (end != nullptr)
        *end = last;
    if (size != nullptr)
        *size = bytes;
    if (nrecs != nullptr)
        *nrecs = records;
    return 0;
}

int logfileload_filestats(int logType, time_t *start, time_t *end, off_t *size, off_t *nrecs)
{
    return logfileload_filestats_dir(REQFILEUTILS_REQUEST_PATH, logType, start, end, size, nrecs);
}

void logfileload_free(ReqLogFilesPtr files)
{
    if (files == nullptr)
        return;
    for (ReqLogFilePtr file = files->head; file != nullptr;) {
        ReqLogFilePtr next = file->next;
        file_free(file);
        file = next;
    }
    free(files);
}

// Walks from current to the end, which in start order is the file that starts last.
ReqLogFilePtr logfileload_last(ReqLogFilesPtr files)
{
    if (files == nullptr || files->current == nullptr)
        return nullptr;
    ReqLogFilePtr file = files->current;
    while (file->next != nullptr)
        file = file->next;
    return file;
}

// Derives three names from the part before .log: x.log also removes x.ndx and x.rep. Missing
// companions are no error, as the results of unlink are ignored.
int logfileload_unlink_file(const char *name)
{
    // Only a ".log" name has companions to derive; anything else might name another file.
    if (name == nullptr || !ends_with_log(name))
        return -1;
    std::string base(name, strlen(name) - 4);
    for (const char *ext : {LOGFILE_EXT, NDXFILE_EXT, REPFILE_EXT})
        unlink((base + ext).c_str());
    return 0;
}

int logfileload_unlink(ReqLogFilePtr file)
{
    return file != nullptr ? logfileload_unlink_file(file->filename) : -1;
}

// Relinks the neighbours, moves head or current on if they point at the file, then frees it, so
// the caller's pointer is dead afterwards. The file on disk stays.
void logfileload_remove(ReqLogFilesPtr files, ReqLogFilePtr file)
{
    if (files == nullptr || file == nullptr)
        return;
    if (files->current == file)
        files->current = file->next;
    if (file->prev != nullptr)
        file->prev->next = file->next;
    else
        files->head = file->next;
    if (file->next != nullptr)
        file->next->prev = file->prev;
    files->count--;
    file_free(file);
}

void logfileload_cleanup(ReqLogFilesPtr files)
{
    if (files == nullptr)
        return;
    for (ReqLogFilePtr file = files->current; file != nullptr;) {
        // Removal frees the node, so its successor has to be read first.
        ReqLogFilePtr next = file->next;
        if (file->records == 0) {
            logfileload_unlink(file);
            logfileload_remove(files, file);
        }
        file = next;
    }
}

// Drops files without records first, so they do not use up history, then deletes from the oldest
// on until history files remain: with 5 left and history 3 the two oldest go.
void logfileload_rotate(ReqLogFilesPtr files, int history)
{
    if (files == nullptr)
        return;
    logfileload_cleanup(files);
    for (ReqLogFilePtr file = files->current; file != nullptr && files->count > history;) {
        ReqLogFilePtr next = file->next;
        logfileload_unlink(file);
        logfileload_remove(files, file);
        file = next;
    }
}

// name is compared with the stored path, directory included. The return right after the removal
// matters, since file has been freed and its next cannot be read.
void logfileload_remove_by_name(ReqLogFilesPtr files, const char *name)
{
    if (files == nullptr || name == nullptr)
        return;
    for (ReqLogFilePtr file = files->head; file != nullptr; file = file->next) {
        if (strcmp(file->filename, name) == 0) {
            logfileload_remove(files, file);
            return;
        }
    }
}
