// One local request-log file: opening with its index companion, buffered appends, flushing and
// closing with the time-bounds file. A failed write never leaves the index pointing at bytes
// that are not there: the file is cut back to its last whole buffer and takes no more records.
#include "logger_local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qxlog.h"
#include "qxtime.h"
#include "reqfileutils.h"

logger_local_ng_stats logger_disk_stats;

namespace {

void stats_add(std::atomic<unsigned long> &counter, unsigned long n)
{
    counter.fetch_add(n, std::memory_order_relaxed);
}

uint32_t get_le32(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
           static_cast<uint32_t>(u[3]) << 24;
}

void release_buffer(LogFilePtr file)
{
    free(file->buffer);
    file->buffer = nullptr;
    file->bytes = 0;
}

// Drops the index offsets at or past size: first from the buffer, then from the ".ndx" on disk.
// Offsets grow, so the ones to drop are the last ones.
void index_drop_from(LogFilePtr index, int64_t size)
{
    while (index->bytes >= NDX_REC_SIZE && get_le32(index->buffer + index->bytes - NDX_REC_SIZE) >= size)
        index->bytes -= NDX_REC_SIZE;
    if (index->bytes > 0 || index->fd < 0)
        return;
    // The index is open write-only: its offsets on disk are read through a descriptor of their own.
    int reader = open(index->filename, O_RDONLY | O_CLOEXEC);
    if (reader < 0)
        return;
    int64_t keep = index->filesize - index->filesize % NDX_REC_SIZE;
    char chunk[4096];
    while (keep > 0) {
        int64_t from = keep > static_cast<int64_t>(sizeof chunk) ? keep - static_cast<int64_t>(sizeof chunk) : 0;
        ssize_t got = pread(reader, chunk, static_cast<size_t>(keep - from), from);
        if (got != keep - from)
            break;
        int64_t at = keep;
        while (at > from && get_le32(chunk + (at - NDX_REC_SIZE - from)) >= size)
            at -= NDX_REC_SIZE;
        bool done = at > from;
        keep = at;
        if (done)
            break;
    }
    close(reader);
    if (keep < index->filesize && ftruncate(index->fd, keep) == 0)
        index->filesize = keep;
}

// The log keeps only its first size bytes: later buffered bytes and their index offsets go, and
// no record is appended any more (it would land at an offset the index does not expect).
void file_cut(LogFilePtr file, int64_t size)
{
    if (size >= file->filesize) {
        int64_t kept = size - file->filesize;
        if (kept < file->bytes)
            file->bytes = static_cast<int>(kept);
    } else {
        if (file->fd >= 0 && ftruncate(file->fd, size) == 0)
            file->filesize = size;
        file->bytes = 0;
    }
    if (file->index != nullptr) {
        index_drop_from(file->index, size);
        file->records = static_cast<int>((file->index->filesize + file->index->bytes) / NDX_REC_SIZE);
    }
    file->full = 1;
}

}  // namespace

char *logger_local_ng_companion_name(const char *name, const char *ext)
{
    std::string text(name);
    size_t len = text.size();
    if (len >= 5 && text.compare(len - 4, 4, LOGFILE_EXT) == 0)
        text.replace(len - 4, 4, ext);
    else
        text += ext;
    char *copy = strdup(text.c_str());
    if (copy == nullptr)
        qxlog_memory_error();
    return copy;
}

LogFilePtr logger_local_ng_file_new(const char *name)
{
    LogFilePtr file = static_cast<LogFilePtr>(calloc(1, sizeof(LogFile)));
    if (file == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    file->fd = -1;
    file->filename = strdup(name);
    if (file->filename == nullptr) {
        qxlog_memory_error();
        free(file);
        return nullptr;
    }
    return file;
}

void logger_local_ng_file_free(LogFilePtr file)
{
    if (file == nullptr)
        return;
    logger_local_ng_close_file(file);
    free(file->filename);
    free(file);
}

int logger_local_ng_file_flush(LogFilePtr file)
{
    if (file == nullptr || file->fd < 0 || file->buffer == nullptr || file->bytes <= 0)
        return 0;
    int64_t before = file->filesize;
    int done = 0;
    int error = 0;
    while (done < file->bytes) {
        ssize_t n = write(file->fd, file->buffer + done, static_cast<size_t>(file->bytes - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<int>(n);
        file->filesize += n;
    }
    if (error == 0) {
        file->bytes = 0;
        logger_local_writeback_add(file->writeback, file->fd, before, file->filesize - before);
        return 0;
    }
    qxlog_send(QXLOG_ERROR, "Request logfile write error at %llu byte: %s\n",
               static_cast<unsigned long long>(file->filesize), strerror(error));
    stats_add(logger_disk_stats.qxdLoggerFileWriteErrors, 1);
    LogFilePtr owner = file->previous;  // set for an index: the log it indexes
    if (owner != nullptr && owner->index == file) {
        // The offsets of this buffer are lost: so are the records they point at.
        int64_t first_lost = file->bytes >= NDX_REC_SIZE ? get_le32(file->buffer) : owner->filesize + owner->bytes;
        file->bytes = 0;
        if (ftruncate(file->fd, before) == 0)
            file->filesize = before;
        file_cut(owner, first_lost);
        return -1;
    }
    file->bytes = 0;
    file_cut(file, before);
    return -1;
}

int logger_local_ng_index_write(LogFilePtr index, int64_t position)
{
    if (index == nullptr || index->buffer == nullptr)
        return -1;
    if (index->bytes + LOGGER_LOCAL_NG_INDEX_RECORD_SIZE > LOG_WRITE_BUFFER && logger_local_ng_file_flush(index) != 0)
        return -1;
    uint32_t value = static_cast<uint32_t>(position);
    unsigned char *p = reinterpret_cast<unsigned char *>(index->buffer + index->bytes);
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
    index->bytes += LOGGER_LOCAL_NG_INDEX_RECORD_SIZE;
    return 0;
}

int logger_local_ng_file_flush_all(LogFilePtr file)
{
    if (file == nullptr || file->fd < 0)
        return 0;
    int rc = logger_local_ng_file_flush(file);
    if (file->index != nullptr && logger_local_ng_file_flush(file->index) != 0)
        rc = -1;
    if (file->last_write_time + logger_local_ng_close_inactive_timeout_sec < current_time.load())
        logger_local_ng_close_file(file);
    return rc;
}

int logger_local_ng_open_file(LogFilePtr file)
{
    if (file->fd >= 0)
        logger_local_ng_close_file(file);
    file->fd = open(file->filename, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file->fd < 0) {
        qxlog_send(QXLOG_ERROR, "Error opening log file (%s) open: %s\n", file->filename, strerror(errno));
        return -1;
    }
    off_t end = lseek(file->fd, 0, SEEK_END);
    file->filesize = end > 0 ? end : 0;
    file->bytes = 0;
    if (file->buffer == nullptr)
        file->buffer = static_cast<char *>(malloc(LOG_WRITE_BUFFER));
    char *index_name = logger_local_ng_companion_name(file->filename, NDXFILE_EXT);
    LogFilePtr index = index_name != nullptr ? logger_local_ng_file_new(index_name) : nullptr;
    if (file->buffer == nullptr || index == nullptr) {
        qxlog_send(QXLOG_ERROR, "Error allocating buffer for log file (%s)\n", file->filename);
        free(index_name);
        logger_local_ng_file_free(index);
        close(file->fd);
        file->fd = -1;
        release_buffer(file);
        return -1;
    }
    index->fd = open(index_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    index->buffer = static_cast<char *>(malloc(LOG_WRITE_BUFFER));
    if (index->fd < 0 || index->buffer == nullptr) {
        if (index->fd < 0)
            qxlog_send(QXLOG_ERROR, "Error opening index for log file (%s) open: %s\n", file->filename,
                       strerror(errno));
        else
            qxlog_send(QXLOG_ERROR, "Error allocating buffer for log file (%s)\n", file->filename);
        free(index_name);
        logger_local_ng_file_free(index);
        close(file->fd);
        file->fd = -1;
        release_buffer(file);
        return -1;
    }
    free(index_name);
    off_t index_end = lseek(index->fd, 0, SEEK_END);
    index->filesize = index_end > 0 ? index_end : 0;
    index->previous = file;
    file->index = index;
    return 0;
}

void logger_local_ng_close_file(LogFilePtr file)
{
    if (file == nullptr)
        return;
    if (file->fd >= 0) {
        logger_local_ng_file_flush(file);
        if (file->index != nullptr)
            logger_local_ng_file_flush(file->index);
        if (file->filesize > 0) {
            time_t dates[2] = {file->start, file->end};
            off_t size = 0;
            if (SaveDatesToREPFile(file->filename, dates, &size) == 0)
                file->filesize = size;
        }
        close(file->fd);
        file->fd = -1;
    }
    release_buffer(file);
    if (file->index != nullptr) {
        LogFilePtr index = file->index;
        file->index = nullptr;
        if (index->fd >= 0)
            close(index->fd);
        index->fd = -1;
        index->previous = nullptr;
        release_buffer(index);
        free(index->filename);
        free(index);
    }
}
