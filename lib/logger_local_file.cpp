// One local request-log file: opening with its index companion, buffered appends, flushing and
// closing with the time-bounds file, and mending a file a crash left. An index offset is never
// written before the bytes it names, and a failed write costs only the entries it held: the file
// is cut back to its last whole record and written again at the next flush.
#include "logger_local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logfilereader.h"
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

namespace {

// Writes the buffer: 0, or the error number of the write that failed (the file then holds some
// of the buffer's bytes past before).
int write_buffer(LogFilePtr file)
{
    int done = 0;
    while (done < file->bytes) {
        ssize_t n = write(file->fd, file->buffer + done, static_cast<size_t>(file->bytes - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<int>(n);
    }
    return 0;
}

// A failed buffer costs the entries it held, and no more: the file goes back to its last whole
// record (with the offsets that name it) and takes the next records, which the next flush tries
// again. Only when the file cannot be cut back does it take no more records.
void buffer_lost(LogFilePtr log, int64_t keep, int error)
{
    qxlog_send(QXLOG_ERROR, "Request logfile write error at %llu byte: %s\n", static_cast<unsigned long long>(keep),
               strerror(error));
    stats_add(logger_disk_stats.qxdLoggerFileWriteErrors, 1);
    int before = log->records;
    if (log->fd >= 0 && ftruncate(log->fd, keep) == 0) {
        if (log->filesize > keep)
            logger_disk_stats.qxdLoggerDiskBytes.fetch_sub(static_cast<uint64_t>(log->filesize - keep),
                                                           std::memory_order_relaxed);
        log->filesize = keep;
        log->bytes = 0;
        if (log->index != nullptr) {
            index_drop_from(log->index, keep);
            log->records = static_cast<int>((log->index->filesize + log->index->bytes) / NDX_REC_SIZE);
        }
    } else {
        file_cut(log, keep);
    }
    log->lost += before - log->records;
    qxlog_send(QXLOG_ERROR, "Request logfile write error lost %d entries of %s\n", before - log->records,
               log->filename);
}

}  // namespace

int logger_local_ng_file_flush(LogFilePtr file)
{
    if (file == nullptr || file->fd < 0 || file->buffer == nullptr)
        return 0;
    LogFilePtr owner = file->previous;  // set for an index: the log it indexes
    bool is_index = owner != nullptr && owner->index == file;
    // An offset reaches the index only after the bytes it names reached the log.
    int rc = is_index && owner->bytes > 0 ? logger_local_ng_file_flush(owner) : 0;
    if (file->bytes <= 0)
        return rc;
    int64_t before = file->filesize;
    int error = write_buffer(file);
    if (error == 0) {
        file->filesize += file->bytes;
        logger_local_writeback_add(file->writeback, file->fd, before, file->bytes);
        if (is_index) {
            // Its records are on disk now, found through the index: logged.
            unsigned long records = static_cast<unsigned long>(file->bytes / NDX_REC_SIZE);
            stats_add(logger_disk_stats.qxdLoggerRequestsLogged, records);
            logger_disk_stats.qxdLoggerDiskRecords.fetch_add(records, std::memory_order_relaxed);
        } else {
            logger_disk_stats.qxdLoggerDiskBytes.fetch_add(static_cast<uint64_t>(file->bytes),
                                                           std::memory_order_relaxed);
        }
        file->bytes = 0;
        return rc;
    }
    if (!is_index) {
        buffer_lost(file, before, error);
        return -1;
    }
    // The offsets of this buffer are lost: so are the records they name, already in the log.
    int64_t first_lost = get_le32(file->buffer);
    if (ftruncate(file->fd, before) == 0)
        file->filesize = before;
    buffer_lost(owner, first_lost, error);
    return -1;
}

int logger_local_ng_index_write(LogFilePtr index, int64_t position)
{
    if (index == nullptr || index->buffer == nullptr)
        return -1;
    if (index->bytes + LOGGER_LOCAL_NG_INDEX_RECORD_SIZE > LOG_WRITE_BUFFER && logger_local_ng_file_flush(index) != 0 &&
        index->bytes + LOGGER_LOCAL_NG_INDEX_RECORD_SIZE > LOG_WRITE_BUFFER)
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

namespace {

// How many of the first count offsets of the index on fd are below size (offsets grow).
int64_t offsets_below(int fd, int64_t count, int64_t size)
{
    char chunk[4096];
    while (count > 0) {
        int64_t from = count > static_cast<int64_t>(sizeof chunk / NDX_REC_SIZE)
                           ? count - static_cast<int64_t>(sizeof chunk / NDX_REC_SIZE)
                           : 0;
        size_t n = static_cast<size_t>(count - from) * NDX_REC_SIZE;
        if (pread(fd, chunk, n, from * NDX_REC_SIZE) != static_cast<ssize_t>(n))
            return 0;
        while (count > from && get_le32(chunk + (count - 1 - from) * NDX_REC_SIZE) >= size)
            count--;
        if (count > from)
            break;
    }
    return count;
}

// The file offset just past the record the reader parsed last.
int64_t reader_next_offset(LogFileReaderPtr reader)
{
    const CommonReaderData &c = reader->prop.common;
    return c.buffer_offset + (c.next - c.buffer);
}

void put_offset(std::string &out, int64_t offset)
{
    uint32_t value = static_cast<uint32_t>(offset);
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

int logger_local_ng_file_repair(const char *name)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return -1;
    const int64_t log_size = st.st_size;
    char *index_name = logger_local_ng_companion_name(name, NDXFILE_EXT);
    if (index_name == nullptr)
        return -1;
    int fd = open(index_name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    free(index_name);
    if (fd < 0)
        return -1;
    off_t index_size = lseek(fd, 0, SEEK_END);
    int64_t count = offsets_below(fd, index_size > 0 ? index_size / NDX_REC_SIZE : 0, log_size);
    bool changed = count * NDX_REC_SIZE != index_size;
    if (changed && ftruncate(fd, count * NDX_REC_SIZE) != 0) {
        close(fd);
        return -1;
    }
    // The records after the last one the index names, read with the readers; a torn last record
    // (a write cut short by the crash) goes, since a record appended behind it could not be read.
    std::string added;
    int64_t end = -1;
    LogFileReaderPtr reader = log_size > 0 ? LogFileTest(name, 0, nullptr, nullptr) : nullptr;
    RecordPtr rec = reader != nullptr ? reader->methods->AllocateRecords(reader, 0) : nullptr;
    if (rec != nullptr) {
        int got = -1;
        while (count > 0 && (got = reader->methods->GetRecByNumber(reader, rec, count - 1)) != 0)
            count--;  // the last named record cannot be read: nor can anything it was cut from
        if (count == 0 && (got = reader->methods->GetFirstRec(reader, rec)) == 0)
            put_offset(added, reader->methods->RecordOffset(reader));
        if (got == 0) {
            end = reader_next_offset(reader);
            while (reader->methods->GetNextRec(reader, rec) == 0) {
                put_offset(added, reader->methods->RecordOffset(reader));
                end = reader_next_offset(reader);
            }
        }
        reader->methods->FreeRecords(reader, rec);
    }
    if (reader != nullptr)
        reader->methods->FreeReader(reader);
    int rc = 0;
    if (count * NDX_REC_SIZE != lseek(fd, 0, SEEK_END) && ftruncate(fd, count * NDX_REC_SIZE) != 0)
        rc = -1;
    if (rc == 0 && !added.empty() &&
        pwrite(fd, added.data(), added.size(), count * NDX_REC_SIZE) != static_cast<ssize_t>(added.size()))
        rc = -1;
    close(fd);
    changed = changed || !added.empty();
    if (rc == 0 && end > 0 && end < log_size) {
        rc = truncate(name, end);
        changed = true;
    }
    // The time bounds written before the crash no longer hold.
    if (changed) {
        char *rep = logger_local_ng_companion_name(name, REPFILE_EXT);
        if (rep != nullptr)
            unlink(rep);
        free(rep);
    }
    return rc;
}
