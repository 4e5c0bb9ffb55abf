// Disk queue node: its queue files (a 32-byte text header, then bundles "<len>\n<data>\n\n"),
// the writer in the graph's thread, and the reading thread that sends stored entries on. The
// thread ends cooperatively: stop sets the flag, wakes both waits and joins; a blocking send
// in progress gives up because the graph marks the node as stopping.
#include "lm5_disk_queue.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>

// Stores packets in files while the consumer cannot take them and replays them from a reading
// thread. A packet goes straight downstream only when the consumer is started and nothing is
// queued; otherwise it is serialized into a bundle and appended to the ".write" file, which joins
// the numbered list once it outgrows its share. The thread reads the list's head, or the ".write"
// file when the list is empty, and read files are deleted. enqueue_lock guards writing, files_lock
// the list, started_cond_lock the signals; enqueue_lock is taken before files_lock.
const disk_queue_config_type disk_queue_config_defaults = {
    nullptr, 1099511627776LL, 5120, 4, 5242880, 5242880, nullptr, nullptr, nullptr};

// Bounds the thread's three timed waits: for START, for a signal after a refused send, and for new
// data. Each wait loads it anew, so a change applies from the next wait on.
std::atomic<int64_t> disk_queue_retry_wait_ms{1000};

namespace {

const char *const FILL = "disk_queue_fill_read_buffer";

std::chrono::milliseconds disk_queue_retry_wait()
{
    return std::chrono::milliseconds(disk_queue_retry_wait_ms.load());
}

// Reads until the length is reached or the file ends, so a count below the length means end of
// file. Asking for 32 bytes 20 bytes before the end returns 20. An interrupted read is repeated.
ssize_t disk_queue_pread(int fd, char *buffer, size_t length, int64_t offset)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int disk_queue_pwrite(int fd, const char *buffer, size_t length, int64_t offset)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure too, otherwise the loop could spin. On -1 part of
        // the data may already be in the file.
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Path "/q" and prefix "a" give "/q/a.write" for the file being written and "/q/a.3" for number 3.
// disk_queue_own_name recognises the same two forms, so both must change together.
std::string disk_queue_file_name(const disk_queue_priv_type *priv, uint32_t idx)
{
    if (idx == DISK_QUEUE_WRITE_IDX)
        return std::string(priv->config.file_path) + "/" + priv->config.file_prefix + ".write";
    return std::string(priv->config.file_path) + "/" + priv->config.file_prefix + "." + std::to_string(idx);
}

disk_queue_file *disk_queue_file_new(const std::string &name, uint32_t idx)
{
    // A new record has no descriptor, and its size and read point both lie just behind the header,
    // which means no bundle is in it yet.
    auto *file = new (std::nothrow) disk_queue_file{nullptr, 1, -1, DISK_QUEUE_HEADER_SIZE, DISK_QUEUE_HEADER_SIZE, idx};
    if (file == nullptr)
        return nullptr;
    file->name = strdup(name.c_str());
    if (file->name == nullptr) {
        delete file;
        return nullptr;
    }
    return file;
}

// Frees the record only; the file on disk stays. disk_queue_file_release decides about that.
void disk_queue_file_free(disk_queue_file *file)
{
    if (file->fd >= 0)
        close(file->fd);
    free(file->name);
    delete file;
}

// "<version>\n<read point>\n" padded with blanks; -1 when it does not fit.
int disk_queue_format_header(char *header, int32_t ver, int64_t read_point)
{
    // One byte more than the header, for snprintf's terminator. Version 1 with read point 32 gives
    // "1\n32\n", 5 bytes, and 27 blanks follow. The fixed width lets a later read point overwrite
    // the header without touching the first bundle.
    char text[DISK_QUEUE_HEADER_SIZE + 1];
    int n = snprintf(text, sizeof text, "%d\n%lld\n", ver, static_cast<long long>(read_point));
    if (n < 0 || n > DISK_QUEUE_HEADER_SIZE)
        return -1;
    memset(header, ' ', DISK_QUEUE_HEADER_SIZE);
    memcpy(header, text, static_cast<size_t>(n));
    return 0;
}

// Reads a decimal number of at most `max_digits` digits; the position after it, or none.
const char *disk_queue_parse_number(const char *p, const char *end, int max_digits, int64_t *value)
{
    int digits = 0;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        // The digit limit keeps the value from overflowing: the largest one used here is 18
        // digits, which fits int64_t. Leading zeros count as digits too.
        if (++digits > max_digits)
            return nullptr;
        v = v * 10 + (*p - '0');
        p++;
    }
    if (digits == 0)
        return nullptr;
    *value = v;
    return p;
}

// The header's version and read point; -1 on any deviation.
int disk_queue_parse_header(const char *header, size_t length, int32_t *ver, int64_t *read_point)
{
    const char *end = header + length;
    int64_t version = 0, point = 0;
    const char *p = disk_queue_parse_number(header, end, 9, &version);
    // Version 1 alone is accepted, and each number must end in a newline. What follows the second
    // newline, normally the blanks, is ignored.
    if (p == nullptr || version != 1 || p >= end || *p != '\n')
        return -1;
    p++;
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    p = disk_queue_parse_number(p, end, 18, &point);
    if (p == nullptr || p >= end || *p != '\n')
        return -1;
    *ver = static_cast<int32_t>(version);
    *read_point = point;
    return 0;
}

// The format attribute lets the compiler check the arguments of each call against its format
// string.
void disk_queue_log(disk_queue_priv_type *priv, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void disk_queue_log(disk_queue_priv_type *priv, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    lm5_graph_log_va(priv->graph, priv->node, level, format, ap);
    va_end(ap);
}

// Opens a pre-existing queue file, reads and checks its header and closes it again.
disk_queue_file *disk_queue_file_open(disk_queue_priv_type *priv, const char *entry, uint32_t idx)
{
    std::string name = std::string(priv->config.file_path) + "/" + entry;
    // Opened for writing as well although this only reads: delivery later needs the same access to
    // save the read point in the header.
    int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: fail to open %s %d\n", "disk_queue_file_open", entry, errno);
        return nullptr;
    }
    char header[DISK_QUEUE_HEADER_SIZE];
    struct stat st;
    int32_t ver = 0;
    int64_t read_point = 0;
    // The read point must lie between the header's end and the file's size. A file of 32 bytes
    // with read point 32 passes as one with nothing left to read.
    bool good = disk_queue_pread(fd, header, sizeof header, 0) == DISK_QUEUE_HEADER_SIZE && fstat(fd, &st) == 0 &&
                disk_queue_parse_header(header, sizeof header, &ver, &read_point) == 0 &&
                read_point >= DISK_QUEUE_HEADER_SIZE && read_point <= st.st_size;
    // Listed files hold no descriptor until their turn to be read comes, so a long list costs
    // none.
    close(fd);
    if (!good)
        return nullptr;
    disk_queue_file *file = disk_queue_file_new(name, idx);
    if (file == nullptr)
        return nullptr;
    file->ver = ver;
    file->size = st.st_size;
    file->read_point = read_point;
    return file;
}

// Which of the node's own names the entry bears: 1 with its number, 0 for a foreign name.
int disk_queue_own_name(const char *rest, uint32_t *idx)
{
    // The rest is what follows the prefix: ".write" and ".7" are own names, while ".7x", "." and
    // "7" are foreign. At most 9 digits are taken, so the number fits uint32_t.
    if (rest[0] != '.')
        return 0;
    if (strcmp(rest + 1, "write") == 0) {
        *idx = DISK_QUEUE_WRITE_IDX;
        return 1;
    }
    int64_t number = 0;
    size_t length = strlen(rest + 1);
    const char *end = disk_queue_parse_number(rest + 1, rest + 1 + length, 9, &number);
    if (end == nullptr || *end != '\0')
        return 0;
    *idx = static_cast<uint32_t>(number);
    return 1;
}

// Gives every listed file the name of its place. Under files_lock.
void disk_queue_rotate(disk_queue_priv_type *priv)
{
    // Once file 0 is gone, files 1 and 2 become 0 and 1. Going from the head makes each target
    // name free before it is needed, because its former holder has just moved down.
    uint32_t i = 0;
    for (disk_queue_file *file : priv->files_list) {
        if (file->idx != i) {
            std::string new_name = disk_queue_file_name(priv, i);
            char *copy = strdup(new_name.c_str());
            // The copy of the name is made before the rename, so the record never disagrees with
            // the disk for lack of memory. After a failure the old name and number stay, and the
            // next rotation tries again.
            if (copy == nullptr || rename(file->name, new_name.c_str()) != 0) {
                disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: rename fails to rename %s to %s (errono = %d)\n",
                               "disk_queue_rotate", file->name, new_name.c_str(), copy == nullptr ? ENOMEM : errno);
                free(copy);
            } else {
                free(file->name);
                file->name = copy;
                file->idx = i;
            }
        }
        i++;
    }
}

// readdir gives no order, so the order of the numbers is restored here. Equal numbers, such as
// ".7" and ".07", keep the order of arrival.
void disk_queue_insert_sorted(disk_queue_priv_type *priv, disk_queue_file *file)
{
    auto at = priv->files_list.begin();
    while (at != priv->files_list.end() && (*at)->idx <= file->idx)
        ++at;
    priv->files_list.insert(at, file);
}

// Saves the read point of a partly read file, or deletes a read one; frees the record.
void disk_queue_file_release(disk_queue_file *file)
{
    // Without a descriptor nothing has been read since the header was last valid, so there is no
    // read point to save.
    if (file->fd >= 0 && file->read_point < file->size) {
        char header[DISK_QUEUE_HEADER_SIZE];
        // If the read point cannot be saved, the file is marked as read and deleted below; kept,
        // it would be read again from the old point.
        if (disk_queue_format_header(header, file->ver, file->read_point) != 0 ||
            disk_queue_pwrite(file->fd, header, sizeof header, 0) != 0)
            file->read_point = file->size;
    }
    if (file->fd >= 0) {
        close(file->fd);
        file->fd = -1;
    }
    // This also removes a ".write" file that holds nothing but its header.
    if (file->read_point >= file->size)
        unlink(file->name);
    disk_queue_file_free(file);
}

// A listed file counts as a full share whatever its size, and the file being written counts by
// what is left of its share. With 4000 bytes over 4 files, one listed and 300 bytes written, the
// room is 2 * 1000 + 700 = 2700. Callers hold enqueue_lock but not files_lock, which is taken
// here.
int64_t disk_queue_room_locked(disk_queue_priv_type *priv)
{
    int64_t per_file = priv->config.max_disk_size / priv->config.num_files;
    int64_t used;
    {
        std::lock_guard<std::mutex> hold(priv->files_lock);
        used = static_cast<int64_t>(priv->files_list.size()) + (priv->enqueue != nullptr ? 1 : 0);
    }
    // More files than allowed can be on disk, for instance when num_files is smaller than in an
    // earlier run; without this test the room would go negative.
    if (used > priv->config.num_files)
        return 0;
    int64_t room = per_file * (priv->config.num_files - used);
    if (priv->enqueue != nullptr)
        room += per_file - priv->enqueue->size;
    return room;
}

void disk_queue_tell_upstream(disk_queue_priv_type *priv, int signal)
{
    for (int channel = 0; channel < priv->node->upcount; channel++)
        lm5_graph_send_sig_upstream(priv->graph, priv->node, channel, signal);
}

// START or STOP to the producers as the room says, once per change. Under enqueue_lock.
void disk_queue_tell_producers_locked(disk_queue_priv_type *priv)
{
    // With a threshold of 5120, room of 5120 means STOP and 5121 means START. start_sent remembers
    // the last word given, so an unchanged state sends nothing.
    if (disk_queue_room_locked(priv) <= priv->config.max_disk_size_thresh) {
        if (priv->start_sent) {
            disk_queue_tell_upstream(priv, LM5_SIG_STOP);
            priv->start_sent = 0;
        }
    } else if (!priv->start_sent) {
        disk_queue_tell_upstream(priv, LM5_SIG_START);
        priv->start_sent = 1;
    }
}

// For callers that hold neither lock; those under enqueue_lock must use the locked form, as the
// mutex is not recursive.
void disk_queue_tell_producers(disk_queue_priv_type *priv)
{
    std::lock_guard<std::mutex> hold(priv->enqueue_lock);
    disk_queue_tell_producers_locked(priv);
}

void disk_queue_wake_thread(disk_queue_priv_type *priv)
{
    std::lock_guard<std::mutex> hold(priv->files_lock);
    // Set under files_lock, so the thread cannot test the flag, miss this change and then go to
    // sleep.
    priv->data_written = 1;
    priv->files_lock_cond.notify_all();
}

bool disk_queue_has_queued(disk_queue_priv_type *priv)
{
    // Both locks are taken in the fixed order, so the caller may hold neither. A bundle still
    // waiting in memory counts as queued, which keeps a new packet from overtaking it.
    std::lock_guard<std::mutex> hold_enqueue(priv->enqueue_lock);
    std::lock_guard<std::mutex> hold_files(priv->files_lock);
    return priv->write_bytes > 0 || priv->enqueue != nullptr || !priv->files_list.empty() || priv->dequeue != nullptr;
}

// Makes the ".write" file. Under enqueue_lock.
int disk_queue_enqueue_file_create(disk_queue_priv_type *priv)
{
    std::string name = disk_queue_file_name(priv, DISK_QUEUE_WRITE_IDX);
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Once a failure is logged, further ones stay silent until a write succeeds, so that
        // retries do not fill the log.
        if (!priv->write_error_logged)
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: cant open file '%s' (%s)\n", "disk_queue_enqueue_file_create",
                           name.c_str(), strerror(errno));
        return -1;
    }
    char header[DISK_QUEUE_HEADER_SIZE];
    // The result needs no check: "1\n32\n" always fits the header.
    disk_queue_format_header(header, 1, DISK_QUEUE_HEADER_SIZE);
    disk_queue_file *file = nullptr;
    if (disk_queue_pwrite(fd, header, sizeof header, 0) != 0 ||
        (file = disk_queue_file_new(name, DISK_QUEUE_WRITE_IDX)) == nullptr) {
        if (!priv->write_error_logged)
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: error flush to %s (%s)\n", "disk_queue_flush_write_buffer",
                           name.c_str(), strerror(errno != 0 ? errno : ENOSPC));
        close(fd);
        // A file without a complete header must not stay behind, since loading would find it under
        // this node's own name.
        unlink(name.c_str());
        return -1;
    }
    file->fd = fd;
    priv->enqueue = file;
    return 0;
}

// Writes the waiting bundle. 0 when none waits or it was written; -1 when the queue is full
// (nothing changes); -2 when the write failed (the bundle keeps waiting, the file as it was).
// Under enqueue_lock.
int disk_queue_flush_write_buffer_locked(disk_queue_priv_type *priv)
{
    if (priv->write_bytes == 0)
        return 0;
    if (priv->enqueue == nullptr) {
        size_t listed;
        {
            std::lock_guard<std::mutex> hold(priv->files_lock);
            listed = priv->files_list.size();
        }
        // The limit is tested only when a new file is needed. An open ".write" file takes the
        // bundle in any case, so it may exceed its share by its last bundle.
        if (listed >= static_cast<size_t>(priv->config.num_files))
            return -1;
        // Cleared so that a failure which sets no errno is reported as a full disk instead of with
        // a stale error.
        errno = 0;
        if (disk_queue_enqueue_file_create(priv) != 0) {
            priv->write_error_logged = 1;
            return -2;
        }
    }
    disk_queue_file *file = priv->enqueue;
    // Room for the 20 digits of the largest 64-bit length, the newline and the terminator.
    char line[24];
    int line_len = snprintf(line, sizeof line, "%zu\n", priv->write_bytes);
    // A bundle of "hello" becomes "5\nhello\n\n", 2 + 5 + 2 = 9 bytes. The const_cast is needed
    // because iovec has no const pointer; pwritev only reads the parts.
    struct iovec parts[3] = {{line, static_cast<size_t>(line_len)},
                             {priv->write_buffer, priv->write_bytes},
                             {const_cast<char *>("\n\n"), 2}};
    size_t total = static_cast<size_t>(line_len) + priv->write_bytes + 2;
    size_t done = 0;
    int error = 0;
    while (done < total) {
        // One gathered write normally; a short one continues where it stopped to learn why.
        struct iovec rest[3];
        int count = 0;
        // Builds the list of what is still to be written. With parts of 2, 5 and 2 bytes and 4
        // done, the first is dropped, the second starts at its byte 2 with 3 left, and the third
        // is whole.
        size_t skip = done;
        for (const iovec &part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            rest[count].iov_base = static_cast<char *>(part.iov_base) + skip;
            rest[count].iov_len = part.iov_len - skip;
            skip = 0;
            count++;
        }
        // The offset comes from the recorded size, not the descriptor's position, so a retry after
        // a failure starts at the same place again.
        ssize_t n = pwritev(file->fd, rest, count, static_cast<off_t>(file->size + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes leaves no errno, so EIO stands for it in the log.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done < total) {
        // A torn bundle would make the reader give up the rest of the file: cut it off.
        if (!priv->write_error_logged)
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: error flush to %s (%s)\n", "disk_queue_flush_write_buffer",
                           file->name, strerror(error));
        priv->write_error_logged = 1;
        if (ftruncate(file->fd, static_cast<off_t>(file->size)) != 0)
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: cant cut %s back (%s)\n", "disk_queue_flush_write_buffer",
                           file->name, strerror(errno));
        return -2;
    }
    // The size moves only after the whole bundle is in the file, and only then is the buffer
    // released. Clearing the error flag lets the next failure be logged again.
    file->size += static_cast<int64_t>(total);
    priv->write_bytes = 0;
    priv->write_error_logged = 0;
    // An oversized file goes to the tail of the list, which keeps the oldest data at the head, and
    // gets its number there. With a share of 1000, a file of 990 bytes that takes a bundle of 100
    // is closed now, and the next flush makes a new ".write" file.
    if (file->size > priv->config.max_disk_size / priv->config.num_files) {
        close(file->fd);
        file->fd = -1;
        std::lock_guard<std::mutex> hold(priv->files_lock);
        priv->files_list.push_back(file);
        disk_queue_rotate(priv);
        priv->enqueue = nullptr;
    }
    return 0;
}

// A bundle held after a failed write, tried again; producers learn the room once it is out.
void disk_queue_retry_held_locked(disk_queue_priv_type *priv)
{
    // Both conditions are needed: the flag alone may be set when no bytes wait, and then there is
    // nothing to write.
    if (priv->write_bytes == 0 || !priv->write_error_logged)
        return;
    if (disk_queue_flush_write_buffer_locked(priv) == 0) {
        disk_queue_tell_producers_locked(priv);
        disk_queue_wake_thread(priv);
    }
}

// Takes a packet into the queue, one write buffer per bundle. On 0 the whole packet is on disk or
// in the held bundle; on -1 the caller keeps the packet. enqueue_lock is held throughout, so
// bundles of different packets do not mix.
int disk_queue_enqueue_packet(disk_queue_priv_type *priv, lm5_packet_type *packet)
{
    std::unique_lock<std::mutex> hold(priv->enqueue_lock);
    disk_queue_retry_held_locked(priv);
    // Bytes still waiting after the retry belong to a bundle whose write failed. Starting a new
    // one would overwrite them, so this packet can only be appended.
    if (priv->write_bytes > 0) {
        // The disk refuses: the packet joins the held bundle while it fits, else it is refused.
        size_t written = 0;
        int rc = lm5_packet_serialize(priv->config.serializer_config, packet, priv->write_buffer + priv->write_bytes,
                                      priv->write_buffer_len - priv->write_bytes, &written);
        if (rc != 0) {
            // write_bytes has not moved, so whatever the serializer put behind the held bundle is
            // ignored and the next packet writes over it.
            lm5_packet_reset(packet, 0);
            return -1;
        }
        priv->write_bytes += written;
        return 0;
    }
    for (;;) {
        size_t written = 0;
        int rc = lm5_packet_serialize(priv->config.serializer_config, packet, priv->write_buffer,
                                      priv->write_buffer_len, &written);
        if (rc < -1) {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "disk_queue_enqueue_packet: got a serialize error\n");
            disk_queue_tell_producers_locked(priv);
            return -1;
        }
        // A full buffer with nothing in it means that the next entry does not fit even alone;
        // going round again would never end.
        if (rc == -1 && written == 0) {
            disk_queue_log(priv, LM5_GRAPH_ERROR,
                           "disk_queue_enqueue_packet: entry larger than disk_write_buffer %zu, not queued\n",
                           priv->write_buffer_len);
            disk_queue_tell_producers_locked(priv);
            return -1;
        }
        priv->write_bytes = written;
        int flushed = disk_queue_flush_write_buffer_locked(priv);
        // write_bytes goes back to 0 because leftover bytes would be taken for a held bundle and
        // stored in addition to the packet the caller still has.
        if (flushed == -1) {
            // Full: the packet keeps what this call took.
            priv->write_bytes = 0;
            lm5_packet_reset(packet, 0);
            disk_queue_tell_producers_locked(priv);
            return -1;
        }
        if (flushed == -2) {
            // The bytes are held until the disk takes them; producers wait meanwhile.
            if (priv->start_sent) {
                disk_queue_tell_upstream(priv, LM5_SIG_STOP);
                priv->start_sent = 0;
            }
            disk_queue_wake_thread(priv);
            // With rc 0 the held bundle contains the whole packet, so it is accepted. Otherwise
            // entries remain in the packet, and -1 leaves them with the caller.
            return rc == 0 ? 0 : -1;
        }
        // The thread is woken for each bundle, so reading can begin while a long packet is still
        // being stored. A serializer result of -1 with bytes written leads to another pass.
        disk_queue_wake_thread(priv);
        if (rc == 0 || written == 0)
            break;
    }
    disk_queue_tell_producers_locked(priv);
    return 0;
}

// Takes the head file off the list as read, counting what it still held. The thread's.
void disk_queue_finish_file(disk_queue_priv_type *priv)
{
    {
        std::lock_guard<std::mutex> hold(priv->files_lock);
        disk_queue_file *file = priv->dequeue;
        if (file == nullptr)
            return;
        // Only a file given up early counts as lost: read point 500 in a file of 2000 bytes adds
        // 1500 bytes and one file.
        if (file->read_point < file->size) {
            priv->stats.logLostBytes += file->size - file->read_point;
            priv->stats.logLostFiles++;
        }
        priv->files_list.remove(file);
        priv->dequeue = nullptr;
        // Marked as read so that the release deletes the file instead of saving its read point.
        file->read_point = file->size;
        disk_queue_file_release(file);
        disk_queue_rotate(priv);
    }
    priv->read_bytes = 0;
    priv->read_ptr = 0;
    // Called after files_lock is released, because this takes enqueue_lock first; holding
    // files_lock here would reverse the lock order and could deadlock with a writer.
    disk_queue_tell_producers(priv);
}

// Loads the bundle at the file's read point and returns its length, -1 when the read buffer is too
// small, -2 when the file is to be given up, or -3 when the bundle exceeds the largest read
// buffer. The read point stays in front of a loaded bundle; disk_queue_deliver moves it once the
// bundle is dealt with.
int64_t disk_queue_fill_from(disk_queue_priv_type *priv, disk_queue_file *file)
{
    if (file->fd < 0) {
        file->fd = open(file->name, O_RDWR | O_CLOEXEC);
        if (file->fd < 0) {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: fail to open %s %d\n", FILL, file->name, errno);
            return -2;
        }
        char header[DISK_QUEUE_HEADER_SIZE];
        int32_t ver = 0;
        int64_t point = 0;
        // The header is only checked again here. Reading goes on from the record's own read point,
        // and the parsed one is dropped.
        if (disk_queue_pread(file->fd, header, sizeof header, 0) != DISK_QUEUE_HEADER_SIZE ||
            disk_queue_parse_header(header, sizeof header, &ver, &point) != 0)
            return -2;
    }
    for (;;) {
        int64_t at = file->read_point;
        char head[DISK_QUEUE_HEADER_SIZE];
        ssize_t n = disk_queue_pread(file->fd, head, sizeof head, at);
        if (n < 0) {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: error reading bundle head \n", FILL);
            return -2;
        }
        if (n == 0) {
            // The end: whatever follows the last bundle's place counts as read.
            file->size = at;
            return -2;
        }
        int64_t length = 0;
        // After a full read of 32 bytes the digits may use 31, so there is always a byte left in
        // which to look for the newline.
        size_t digits_room = static_cast<size_t>(n) < sizeof head ? static_cast<size_t>(n) : sizeof head - 1;
        const char *p = disk_queue_parse_number(head, head + digits_room, 10, &length);
        if (p == nullptr || p >= head + n || *p != '\n') {
            if (n < DISK_QUEUE_HEADER_SIZE)
                disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: bundle header too small %d\n", FILL, static_cast<int>(n));
            else
                disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: bundle len %d missing \\n ending %s\n", FILL,
                               static_cast<int>(length), "");
            return -2;
        }
        // For "5\nhello\n\n" at offset 32 the line takes 2 bytes, the data starts at 34, and the
        // bundle ends at 34 + 5 + 2 = 41.
        size_t line = static_cast<size_t>(p + 1 - head);
        int64_t data = at + static_cast<int64_t>(line);
        if (data + length + 2 > file->size) {
            // More than the file holds: never worth a larger read buffer.
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: not enough data in file %s %d %d\n", FILL, file->name,
                           static_cast<int>(file->size - data), static_cast<int>(length));
            return -2;
        }
        if (length > static_cast<int64_t>(priv->read_buffer_len)) {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: buffer to small roll back \n", FILL);
            // Nothing has been moved yet, so after the buffer has grown the same bundle is read
            // again from its length line.
            return length > static_cast<int64_t>(DISK_QUEUE_READ_BUFFER_MAX) ? -3 : -1;
        }
        // The first read usually brought some data along, which is copied instead of read twice.
        // For "100\n" in a full head, 28 data bytes are there already and 72 remain to be read;
        // for "5\n" nothing remains.
        size_t k = static_cast<size_t>(n) - line;
        if (static_cast<size_t>(length) < k)
            k = static_cast<size_t>(length);
        memcpy(priv->read_buffer, head + line, k);
        size_t rest = static_cast<size_t>(length) - k;
        ssize_t got = rest > 0 ? disk_queue_pread(file->fd, priv->read_buffer + k, rest, data + static_cast<int64_t>(k)) : 0;
        if (got < 0 || static_cast<size_t>(got) != rest) {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: not enough data in file %s %d %d\n", FILL, file->name,
                           static_cast<int>(got), static_cast<int>(rest));
            return -2;
        }
        char ending[2];
        ssize_t e = disk_queue_pread(file->fd, ending, 2, data + length);
        if (e != 2) {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: missing bunde ending\n", FILL);
            return -2;
        }
        // The two newlines confirm that the length line matched the data; any other bytes mean
        // that the place of the next bundle is unknown.
        if (ending[0] != '\n' || ending[1] != '\n') {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: corrupt bundle ending\n", FILL);
            return -2;
        }
        // Both offsets outlive this call: bundle_end becomes the read point after delivery, and
        // bundle_data tells where to cut a bundle that was only partly delivered.
        priv->bundle_data = data;
        priv->bundle_end = data + length + 2;
        // An empty bundle is stepped over, since returning its length of 0 would tell the caller
        // that nothing is queued.
        if (length == 0) {
            file->read_point = priv->bundle_end;
            continue;
        }
        priv->read_bytes = static_cast<size_t>(length);
        priv->read_ptr = 0;
        return length;
    }
}

// The grown read buffer for a bundle that did not fit; false when it cannot grow.
bool disk_queue_grow_read_buffer(disk_queue_priv_type *priv)
{
    disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: read_buffer too small\n", "disk_queue_thread");
    uint64_t grown = static_cast<uint32_t>(priv->read_buffer_len * 2);
    if (grown > DISK_QUEUE_READ_BUFFER_MAX)
        grown = DISK_QUEUE_READ_BUFFER_MAX;
    // No growth means the buffer is already at its limit, and the caller then gives the file up.
    // Otherwise the size doubles, for example from 5242880 to 10485760.
    if (grown <= priv->read_buffer_len)
        return false;
    // The old contents need no copying, because the bundle is read again from the file. Allocating
    // before freeing leaves the old buffer usable when memory is short.
    char *buffer = static_cast<char *>(malloc(grown));
    if (buffer == nullptr)
        return false;
    free(priv->read_buffer);
    priv->read_buffer = buffer;
    priv->read_buffer_len = grown;
    return true;
}

// Waits until the consumer sends a signal, the thread is to end, or the retry wait passes.
void disk_queue_wait_for_signal(disk_queue_priv_type *priv, uint64_t seen)
{
    std::unique_lock<std::mutex> hold(priv->started_cond_lock);
    // The caller takes the count before its send, so a signal that arrives between the refusal and
    // this wait ends the wait at once.
    priv->started_cond.wait_for(hold, disk_queue_retry_wait(),
                                [&] { return priv->signal_count != seen || priv->shutdown.load() != 0; });
}

uint64_t disk_queue_signals_seen(disk_queue_priv_type *priv)
{
    std::lock_guard<std::mutex> hold(priv->started_cond_lock);
    return priv->signal_count;
}

bool disk_queue_may_deliver(disk_queue_priv_type *priv)
{
    return priv->start_received.load() != 0 && priv->shutdown.load() == 0;
}

// Sends the read buffer's bundle on: 0 delivered, 1 stopped, -1 undecodable, -2 serializer error.
int disk_queue_process_read_buffer(disk_queue_priv_type *priv)
{
    for (;;) {
        // A bundle can hold several packets, and each pass decodes and sends one, starting at
        // read_ptr.
        if (priv->read_ptr >= priv->read_bytes) {
            priv->read_ptr = 0;
            return 0;
        }
        if (!disk_queue_may_deliver(priv))
            return 1;
        lm5_packet_type packet;
        // The packet starts with no payload and no operations; the deserializer has to fill in
        // both.
        lm5_packet_init(&packet, nullptr, nullptr);
        ssize_t used = priv->config.deserializer(&packet, priv->read_buffer + priv->read_ptr,
                                                 priv->read_bytes - priv->read_ptr);
        // Using 0 bytes is an error as well, since the same bytes would be decoded forever.
        // read_ptr stays, so the caller can count the rest as lost.
        if (used <= 0) {
            lm5_packet_free(&packet);
            disk_queue_log(priv, LM5_GRAPH_ERROR, "disk_queue_process_read_buffer: deserialize error %ld\n",
                           static_cast<long>(used));
            return -1;
        }
        bool sent = false;
        int64_t progress = 0;
        for (;;) {
            uint64_t seen = disk_queue_signals_seen(priv);
            if (lm5_graph_send_packet_blocking(priv->graph, priv->node, &packet, 0) == 0) {
                sent = true;
                break;
            }
            // A refused send may have taken part of the packet; the byte count tells how much. A
            // type without a count cannot be resumed, so the bundle is dropped.
            int64_t now = lm5_packet_get_bytes_serialized(&packet);
            if (now < 0) {
                lm5_packet_free(&packet);
                disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: error serialize.\n", "disk_queue_process_read_buffer");
                return -2;
            }
            // When the consumer stops or the node is shut down, the bytes already taken are
            // remembered so that they are not sent twice.
            if (!disk_queue_may_deliver(priv) || lm5_node_is_stopping(priv->node)) {
                progress = now;
                break;
            }
            // A consumer that takes nothing and stays started is asked again only after it
            // signals, or after the retry wait: never in a busy loop.
            if (now == progress)
                disk_queue_wait_for_signal(priv, seen);
            progress = now;
        }
        lm5_packet_free(&packet);
        if (sent) {
            priv->read_ptr += static_cast<size_t>(used);
        } else {
            // If the consumer took 300 bytes of the packet, read_ptr moves on by 300 and the next
            // delivery decodes from there. If that reaches the end of the bundle, it counts as
            // delivered.
            if (progress > 0)
                priv->read_ptr += static_cast<size_t>(progress);
            if (priv->read_ptr >= priv->read_bytes) {
                priv->read_ptr = 0;
                return 0;
            }
            return 1;
        }
    }
}

// Delivers what is queued while the consumer is started: 0 when nothing is left, 1 stopped.
int disk_queue_deliver(disk_queue_priv_type *priv)
{
    while (disk_queue_may_deliver(priv) && disk_queue_has_queued(priv)) {
        // A non-zero count means that a bundle was interrupted by a STOP; its rest is still in the
        // buffer and goes first, without another read.
        if (priv->read_bytes == 0) {
            int64_t filled = disk_queue_fill_read_buffer(priv);
            while (filled == -1) {
                if (!disk_queue_grow_read_buffer(priv)) {
                    filled = -2;
                    break;
                }
                filled = disk_queue_fill_read_buffer(priv);
            }
            if (filled == 0)
                return 0;
            // The file cannot be read further or is at its end; it is removed and the loop goes on
            // with the next one.
            if (filled < 0) {
                disk_queue_finish_file(priv);
                continue;
            }
        }
        int result = disk_queue_process_read_buffer(priv);
        // The buffer and read_ptr stay as they are, so the next START resumes inside this bundle.
        if (result == 1)
            return 1;
        if (result < 0) {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: dump a bundle\n", "disk_queue_thread");
            std::lock_guard<std::mutex> hold(priv->files_lock);
            // Only the undelivered part is lost: 800 bytes with 300 sent count as 500. The file
            // itself goes on with its next bundle.
            priv->stats.logLostBytes += static_cast<int64_t>(priv->read_bytes - priv->read_ptr);
        }
        std::lock_guard<std::mutex> hold(priv->files_lock);
        // The read point passes a bundle only after it was delivered or dropped, so a stop in
        // between does not skip it.
        if (priv->dequeue != nullptr)
            priv->dequeue->read_point = priv->bundle_end;
        priv->read_bytes = 0;
        priv->read_ptr = 0;
    }
    // The loop ends either because the queue is empty or because delivery is no longer allowed,
    // and this tells the two apart.
    return disk_queue_may_deliver(priv) ? 0 : 1;
}

void disk_queue_thread(disk_queue_priv_type *priv)
{
    while (!priv->shutdown.load()) {
        {
            std::unique_lock<std::mutex> hold(priv->started_cond_lock);
            // The wait is bounded even without START, so that a bundle held after a failed write
            // is tried again below while the consumer is stopped.
            priv->started_cond.wait_for(hold, disk_queue_retry_wait(), [priv] {
                return priv->start_received.load() != 0 || priv->shutdown.load() != 0;
            });
        }
        {
            std::lock_guard<std::mutex> hold(priv->enqueue_lock);
            disk_queue_retry_held_locked(priv);
        }
        if (priv->shutdown.load() || !priv->start_received.load())
            continue;
        {
            std::lock_guard<std::mutex> hold(priv->files_lock);
            // Cleared before delivering, not after: a bundle written meanwhile sets it again, and
            // the test below then skips the sleep.
            priv->data_written = 0;
        }
        disk_queue_deliver(priv);
        std::unique_lock<std::mutex> hold(priv->files_lock);
        // Tested under the same lock under which disk_queue_wake_thread sets the flag, so no
        // wake-up falls between this test and the wait.
        if (priv->shutdown.load() || !priv->start_received.load() || priv->data_written)
            continue;
        priv->sleep_on_emptyfiles = 1;
        priv->files_lock_cond.wait_for(hold, disk_queue_retry_wait(),
                                       [priv] { return priv->data_written || priv->shutdown.load() != 0; });
        priv->sleep_on_emptyfiles = 0;
    }
}

void disk_queue_release_all(disk_queue_priv_type *priv);

// Ends the reading thread and waits for it. It must not run in that thread or under one of the
// locks the thread needs. Queued data and open files stay as they are until the node is removed or
// destroyed.
void disk_queue_stop(void *private_data)
{
    auto *priv = static_cast<disk_queue_priv_type *>(private_data);
    if (priv->graph != nullptr)
        disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: shutdown now \n", "disk_queue_stop");
    {
        std::lock_guard<std::mutex> hold(priv->started_cond_lock);
        // Set under the lock of the first condition, so the thread either sees the flag or is
        // already waiting when the notify comes.
        priv->shutdown.store(1);
        priv->started_cond.notify_all();
    }
    {
        // The flag is already set; taking files_lock before the notify gives the thread's second
        // wait the same guarantee.
        std::lock_guard<std::mutex> hold(priv->files_lock);
        priv->files_lock_cond.notify_all();
    }
    if (priv->thread.joinable())
        priv->thread.join();
}

void disk_queue_destroy(void *private_data)
{
    auto *priv = static_cast<disk_queue_priv_type *>(private_data);
    // The thread must be gone before the files and buffers are released, because it uses them
    // partly without a lock. This also serves a half-made record from disk_queue_create_priv: it
    // has no thread, and free accepts null.
    if (priv->thread.joinable())
        disk_queue_stop(priv);
    disk_queue_release_all(priv);
    free(const_cast<char *>(priv->config.file_path));
    free(const_cast<char *>(priv->config.file_prefix));
    free(priv->write_buffer);
    free(priv->read_buffer);
    delete priv;
}

int disk_queue_create_priv(lm5_node_type *node, void *settings, void **private_data)
{
    const auto *config = settings != nullptr ? static_cast<const disk_queue_config_type *>(settings)
                                             : &disk_queue_config_defaults;
    auto *priv = new (std::nothrow) disk_queue_priv_type{};
    if (priv == nullptr)
        return -1;
    priv->node = node;
    priv->config = *config;
    // The copied struct still points at the caller's strings. Clearing both pointers before
    // duplicating them keeps a failed creation from freeing what the caller owns.
    priv->config.file_path = nullptr;
    priv->config.file_prefix = nullptr;
    bool made = true;
    if (config->file_path != nullptr) {
        std::string path(config->file_path);
        // "/var/q//" becomes "/var/q", while a lone "/" stays, since names are built by adding a
        // slash.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        priv->config.file_path = strdup(path.c_str());
        made = made && priv->config.file_path != nullptr;
    }
    if (config->file_prefix != nullptr) {
        priv->config.file_prefix = strdup(config->file_prefix);
        made = made && priv->config.file_prefix != nullptr;
    }
    priv->write_buffer_len = config->disk_write_buffer;
    // At least 1 byte, because the buffer grows by doubling and 0 would stay 0.
    priv->read_buffer_len = config->disk_read_buffer > 0 ? config->disk_read_buffer : 1;
    if (priv->read_buffer_len > DISK_QUEUE_READ_BUFFER_MAX)
        priv->read_buffer_len = DISK_QUEUE_READ_BUFFER_MAX;
    // malloc(0) may return null, which would look like a failure below.
    priv->write_buffer = static_cast<char *>(malloc(priv->write_buffer_len > 0 ? priv->write_buffer_len : 1));
    priv->read_buffer = static_cast<char *>(malloc(priv->read_buffer_len));
    if (!made || priv->write_buffer == nullptr || priv->read_buffer == nullptr) {
        disk_queue_destroy(priv);
        return -1;
    }
    *private_data = priv;
    return 0;
}

int disk_queue_load_directory(disk_queue_priv_type *priv)
{
    DIR *dir = opendir(priv->config.file_path);
    if (dir == nullptr) {
        disk_queue_log(priv, LM5_GRAPH_ERROR, "disk_queue_add: not able to open queue directory\n");
        return -1;
    }
    size_t prefix_len = strlen(priv->config.file_prefix);
    std::lock_guard<std::mutex> hold(priv->files_lock);
    while (struct dirent *entry = readdir(dir)) {
        // The prefix alone is not enough: with prefix "a", a file "ab.1" also starts with it, and
        // the test of the rest below turns it away.
        if (strncmp(entry->d_name, priv->config.file_prefix, prefix_len) != 0)
            continue;
        uint32_t idx = 0;
        if (!disk_queue_own_name(entry->d_name + prefix_len, &idx)) {
            // Not a name this node writes: someone else's file, kept.
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                disk_queue_log(priv, LM5_GRAPH_ERROR, "disk_queue_add: ignoring foreign file %s/%s\n",
                               priv->config.file_path, entry->d_name);
            continue;
        }
        disk_queue_file *file = disk_queue_file_open(priv, entry->d_name, idx);
        if (file == nullptr) {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "disk_queue_add: error initializing pre-existing file %s %s,\n",
                           priv->config.file_path, entry->d_name);
            std::string name = std::string(priv->config.file_path) + "/" + entry->d_name;
            unlink(name.c_str());
            continue;
        }
        disk_queue_insert_sorted(priv, file);
    }
    closedir(dir);
    // Renaming waits until the directory has been read, so that readdir does not meet a file under
    // its new name. Gaps close here: files 2 and 5 become 0 and 1. A ".write" file from an earlier
    // run also gets a number.
    disk_queue_rotate(priv);
    return 0;
}

int disk_queue_add(void *private_data, lm5_graph_type *graph)
{
    auto *priv = static_cast<disk_queue_priv_type *>(private_data);
    // The state of an earlier run is reset, so the node can be added again after a removal.
    priv->start_received.store(0);
    priv->start_count = 0;
    priv->shutdown.store(0);
    priv->write_bytes = 0;
    priv->write_error_logged = 0;
    priv->read_bytes = 0;
    priv->read_ptr = 0;
    priv->start_sent = 0;
    priv->graph = graph;
    // The order of these tests matters: num_files is known to be at least 2 before it divides. 128
    // bytes over 4 files leave 32 each, no more than the header, and are refused; 132 give 33 and
    // pass. A fault returns before the directory is touched.
    const disk_queue_config_type &c = priv->config;
    const char *fault = nullptr;
    if (c.file_path == nullptr || c.file_prefix == nullptr)
        fault = "disk_queue_add: file_path and/or file_prefix params missing (are NULL).  These params are required!\n";
    else if (c.num_files < 2 || c.num_files > 999)
        fault = "disk_queue_add: num_files must be greater than 1 (and less than 1000)\n";
    else if (c.max_disk_size / c.num_files <= 32)
        fault = "disk_queue_add: max_disk_size is too low or num_files is too big!\n";
    else if (c.max_disk_size_thresh >= c.max_disk_size)
        fault = "disk_queue_add: max_disk_size is smaller than max_disk_size_thresh.  that's not valid\n";
    else if (c.deserializer == nullptr)
        fault = "disk_queue_add: no deserializer\n";
    if (fault != nullptr) {
        disk_queue_log(priv, LM5_GRAPH_ERROR, "%s", fault);
        return -1;
    }
    return disk_queue_load_directory(priv);
}

// Cuts a partly delivered bundle: a length line for its rest over the delivered bytes just
// before it, so that a later reader starts at the first undelivered entry.
void disk_queue_cut_partial_bundle(disk_queue_priv_type *priv, disk_queue_file *file)
{
    // With nothing delivered the read point already stands at the bundle's own length line, so no
    // cut is needed.
    if (priv->read_bytes == 0 || priv->read_ptr == 0 || file->fd < 0)
        return;
    char line[24];
    int line_len = snprintf(line, sizeof line, "%zu\n", priv->read_bytes - priv->read_ptr);
    // Take 800 data bytes at offset 36 with 300 delivered: the rest starts at 336, "500\n" is
    // written at 332, and the read point becomes 332. The new bundle ends at 336 + 500 + 2 = 838,
    // just where the old one did.
    int64_t rest_at = priv->bundle_data + static_cast<int64_t>(priv->read_ptr);
    // With fewer delivered bytes than the line needs, it would overwrite the old length line. The
    // bundle then stays whole and is sent again from its start.
    if (static_cast<int64_t>(priv->read_ptr) < line_len)
        return;
    // The read point moves only after the write succeeded. A failed write touches only delivered
    // bytes, so the old length line still holds.
    if (disk_queue_pwrite(file->fd, line, static_cast<size_t>(line_len), rest_at - line_len) == 0)
        file->read_point = rest_at - line_len;
}

void disk_queue_release_all(disk_queue_priv_type *priv)
{
    std::lock_guard<std::mutex> hold_enqueue(priv->enqueue_lock);
    // The last attempt to store a held bundle. It must come before files_lock is taken below,
    // because the flush takes that lock itself and may add a file to the list.
    if (priv->write_bytes > 0 && disk_queue_flush_write_buffer_locked(priv) != 0) {
        disk_queue_log(priv, LM5_GRAPH_ERROR, "disk_queue_remove: lost %zu bytes that could not be written\n",
                       priv->write_bytes);
        priv->stats.logLostBytes += static_cast<int64_t>(priv->write_bytes);
        priv->write_bytes = 0;
    }
    std::lock_guard<std::mutex> hold(priv->files_lock);
    // The cut has to happen before the release, which saves the read point it sets in the file's
    // header.
    if (priv->dequeue != nullptr)
        disk_queue_cut_partial_bundle(priv, priv->dequeue);
    priv->read_bytes = 0;
    priv->read_ptr = 0;
    // The file being read is also in the list, so only the pointer is dropped here and the loop
    // below frees the record once.
    priv->dequeue = nullptr;
    for (disk_queue_file *file : priv->files_list)
        disk_queue_file_release(file);
    priv->files_list.clear();
    // The release keeps this file if it holds bundles; the next load gives it a number. Afterwards
    // everything is empty, so a second call, as when destroy follows remove, finds nothing to do.
    if (priv->enqueue != nullptr) {
        disk_queue_file_release(priv->enqueue);
        priv->enqueue = nullptr;
    }
}

// The reading thread must have been stopped before: the records it reads from are freed here, and
// its buffer positions have no lock.
void disk_queue_remove(void *private_data)
{
    auto *priv = static_cast<disk_queue_priv_type *>(private_data);
    disk_queue_release_all(priv);
    priv->graph = nullptr;
}

int disk_queue_start(void *private_data)
{
    auto *priv = static_cast<disk_queue_priv_type *>(private_data);
    // Producers get START as soon as there is room, whether or not the consumer has started,
    // because their packets can go to disk.
    disk_queue_tell_producers(priv);
    priv->shutdown.store(0);
    // A second start leaves the running thread alone; assigning to a joinable std::thread would
    // end the program.
    if (priv->thread.joinable())
        return 0;
    try {
        priv->thread = std::thread(disk_queue_thread, priv);
    } catch (...) {
        return -1;
    }
    return 0;
}

int disk_queue_packet(void *private_data, lm5_packet_type *packet)
{
    auto *priv = static_cast<disk_queue_priv_type *>(private_data);
    if (priv->start_received.load() && !disk_queue_has_queued(priv)) {
        {
            std::lock_guard<std::mutex> hold(priv->enqueue_lock);
            disk_queue_retry_held_locked(priv);
        }
        // Only an empty queue lets a packet pass directly, since it would otherwise overtake older
        // entries. A packet that the consumer does not take completely falls through to the disk.
        if (!disk_queue_has_queued(priv) && lm5_graph_send_packet(priv->graph, priv->node, packet, 0) == 0)
            return 0;
    }
    return disk_queue_enqueue_packet(priv, packet);
}

void disk_queue_signal_handler(void *private_data, int channel, int signal)
{
    (void)channel;
    auto *priv = static_cast<disk_queue_priv_type *>(private_data);
    {
        std::lock_guard<std::mutex> hold(priv->started_cond_lock);
        // Counts signals of every kind handled here, so that DATA or a repeated START also ends
        // the wait after a refused send.
        priv->signal_count++;
        // start_count rises only on a change from stopped to started; repeated STARTs leave it
        // alone.
        if (signal == LM5_SIG_START && !priv->start_received.load()) {
            priv->start_received.store(1);
            priv->start_count++;
        } else if (signal == LM5_SIG_STOP && priv->start_received.load()) {
            priv->start_received.store(0);
        } else if (signal > LM5_SIG_DONE) {
            disk_queue_log(priv, LM5_GRAPH_ERROR, "disk_queue_signal_handler: unknown signal %d\n", signal);
        }
        priv->started_cond.notify_all();
    }
    // The thread may be asleep in its other wait, which watches data_written, so START has to wake
    // that one too. This comes after started_cond_lock is released, so the two locks are not
    // nested.
    if (signal == LM5_SIG_START)
        disk_queue_wake_thread(priv);
}

void disk_queue_flush(void *private_data)
{
    auto *priv = static_cast<disk_queue_priv_type *>(private_data);
    std::lock_guard<std::mutex> hold(priv->enqueue_lock);
    // A bundle held after a failure goes through the retry, which also tells the producers about
    // the room once the bytes are out.
    if (priv->write_error_logged) {
        disk_queue_retry_held_locked(priv);
        return;
    }
    if (disk_queue_flush_write_buffer_locked(priv) == 0)
        disk_queue_wake_thread(priv);
}

void *disk_queue_stats(void *private_data)
{
    auto *priv = static_cast<disk_queue_priv_type *>(private_data);
    std::lock_guard<std::mutex> hold(priv->files_lock);
    // The copy is made under the lock, and the result points into the node's own record: the next
    // call overwrites it, and destroying the node ends its life.
    priv->stats_copy = priv->stats;
    return &priv->stats_copy;
}

}  // namespace

int disk_queue_create(lm5_node_type *node, const char *name, const disk_queue_config_type *config)
{
    lm5_node_functions_type functions = lm5_node_functions_initializer;
    functions.create_func = disk_queue_create_priv;
    functions.destroy_func = disk_queue_destroy;
    functions.add_func = disk_queue_add;
    functions.remove_func = disk_queue_remove;
    functions.start_func = disk_queue_start;
    functions.stop_func = disk_queue_stop;
    functions.packet_handler_func = disk_queue_packet;
    // One handler serves four signals, because the signal code is passed along as an argument.
    functions.sig_start_func = disk_queue_signal_handler;
    functions.sig_stop_func = disk_queue_signal_handler;
    functions.sig_data_func = disk_queue_signal_handler;
    functions.sig_done_func = disk_queue_signal_handler;
    functions.flush_func = disk_queue_flush;
    functions.stats_func = disk_queue_stats;
    lm5_node_config_type policy = lm5_node_config_initializer;
    // Minimum and maximum are both 1: there is exactly one consumer, which is why packets are
    // always sent on channel 0.
    policy.min_down = 1;
    policy.max_down = 1;
    policy.max_up = -1;
    // The const_cast only satisfies the generic settings pointer; disk_queue_create_priv reads the
    // settings and duplicates their path and prefix.
    return lm5_node_init(node, const_cast<disk_queue_config_type *>(config), name, &functions, &policy);
}

int64_t disk_queue_free_room(disk_queue_priv_type *priv)
{
    std::lock_guard<std::mutex> hold(priv->enqueue_lock);
    return disk_queue_room_locked(priv);
}

int64_t disk_queue_fill_read_buffer(disk_queue_priv_type *priv)
{
    {
        std::lock_guard<std::mutex> hold_enqueue(priv->enqueue_lock);
        // Both locks are held because the file may change sides here, from the writer to the list.
        std::lock_guard<std::mutex> hold(priv->files_lock);
        if (priv->dequeue == nullptr && !priv->files_list.empty())
            priv->dequeue = priv->files_list.front();
        // A size above the header's means that at least one bundle is in the file; a bare header
        // is left with the writer.
        if (priv->dequeue == nullptr && priv->enqueue != nullptr && priv->enqueue->size > DISK_QUEUE_HEADER_SIZE) {
            // Nothing else waits: the file being written is read now; the writer starts another.
            disk_queue_file *file = priv->enqueue;
            priv->enqueue = nullptr;
            // The writer's descriptor is closed, and the reader opens the file again by the name
            // that the rotation has given it.
            close(file->fd);
            file->fd = -1;
            priv->files_list.push_back(file);
            disk_queue_rotate(priv);
            priv->dequeue = file;
        }
        if (priv->dequeue == nullptr)
            return 0;
    }
    // Both locks are released before the disk is read, so producers can go on storing. The file
    // stays valid meanwhile, since its record is freed only by the reading side or after the
    // thread has ended.
    int64_t result = disk_queue_fill_from(priv, priv->dequeue);
    if (result == -3) {
        // Beyond the largest read buffer: no growing makes it fit.
        disk_queue_log(priv, LM5_GRAPH_ERROR, "%s: read_buffer too small\n", "disk_queue_thread");
        result = -2;
    }
    return result;
}

// Runs one delivery pass in the caller's thread. The read buffer and its positions have no lock,
// so the node's own thread must not be running beside it.
int disk_queue_deliver_queued(disk_queue_priv_type *priv)
{
    return disk_queue_deliver(priv);
}
