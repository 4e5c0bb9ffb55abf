// The local request-log writer. Files are kept in one list, newest first; an entry goes to the
// first open-for-writing file whose last record is not later than the entry, from the same time
// source and within the time gap, else the files are rotated and a new one is made. A writer only
// ever sees its own files: the name filter matches the whole file name, so node "disk" never
// counts or deletes node "disk_2"'s files.
#include "logger_local_ng.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxstring.h"
#include "qxtime.h"
#include "reqfileutils.h"

// Each writer polls this through rotation_due, which swaps it back to 0, so one raising leads to
// one rotation by whichever writer is called first.
std::atomic<int> logger_local_ng_force_rotate{0};
namespace {
std::atomic<int> smallest_time_gap{0};  // 0: no writer yet
}  // namespace
// One slot for each period registered in register_snmp. The SNMP entries keep pointers into this
// array, so it has static storage and its order must match the periods table.
snmp_rate_stats logger_local_ng_rates[5];

namespace {

// Size in bytes of the line buffer that process_stderr allocates and stderr_line prints into; the
// two must agree.
constexpr int kStderrLineSize = 5000;
constexpr int kUrlCut = 183;
constexpr int kShortCut = 10;
// Has to stay within three digits: logger_local_ng_name_filter accepts at most three after the
// "-", so a file numbered 1000 would not be recognised as this writer's own.
constexpr int kMaxNameCounter = 999;
// An entry's record and its usual texts (a decision's entry keeps them in its own block).
constexpr size_t kPrefetchBytes = sizeof(logger_entry) + 192;

void count(std::atomic<unsigned long> &counter, unsigned long n = 1)
{
    // Relaxed order is enough because the counters are plain statistics: no other data is
    // published through them.
    counter.fetch_add(n, std::memory_order_relaxed);
}

void count64(std::atomic<uint64_t> &counter, int64_t n)
{
    counter.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

// Valid once logger_local_ng_config_initialize has turned logfile_type from the configured 1 to 3
// into the index 0 to 2, and until release_config frees the writers table.
RequestLogger &row_of(logger_local_ng_globals_type *global)
{
    return global->writers[global->logfile_type];
}

// ---- the file list ----

void list_unlink(logfilelist *list, LogFilePtr file)
{
    // next points toward the head (newer) and previous toward the tail (older), so a file without
    // next is the head itself and the head moves to its older neighbour.
    if (file->next != nullptr)
        file->next->previous = file->previous;
    else
        list->head = file->previous;
    if (file->previous != nullptr)
        file->previous->next = file->next;
    else
        list->tail = file->next;
    // Cleared so the file can be linked again at once, as resort does, or released without
    // pointing into the list.
    file->next = nullptr;
    file->previous = nullptr;
    list->count--;
}

// Links file on the head side of at; with at none it becomes the tail.
void list_link_before(logfilelist *list, LogFilePtr file, LogFilePtr at)
{
    list->count++;
    if (at == nullptr) {  // becomes the tail
        file->next = list->tail;
        file->previous = nullptr;
        if (list->tail != nullptr)
            list->tail->previous = file;
        else
            list->head = file;
        list->tail = file;
        return;
    }
    // file takes the place between at and its newer neighbour. at->next is read for both links
    // before it is overwritten in the last step.
    file->previous = at;
    file->next = at->next;
    if (at->next != nullptr)
        at->next->previous = file;
    else
        list->head = file;
    at->next = file;
}

// True when a belongs closer to the head than b.
bool before_in_order(LogFilePtr a, LogFilePtr b)
{
    // Files still open for writing come before full ones. find_file depends on this: it ends its
    // walk at the first full file.
    if (a->full != b->full)
        return !a->full;
    // An end of 0 stands for a file without a last record yet, and it goes ahead of those with
    // one, so a freshly made file lands at the head.
    if (a->end == 0)
        return true;
    if (b->end == 0)
        return false;
    // On equal ends the answer is true, so a file being inserted passes those with the same end
    // and lands on their head side.
    return a->end >= b->end;
}

// Expects the file to be unlinked already, since it does not touch the list. The format's own hook
// runs after the close and before the memory goes, while both the file and row.logData still
// exist.
void release_file(logger_local_ng_globals_type *global, LogFilePtr file)
{
    logger_local_ng_close_file(file);
    RequestLogger &row = row_of(global);
    if (row.LogReleaseExtra != nullptr)
        row.LogReleaseExtra(row.logData, file);
    logger_local_ng_file_free(file);
}

// Needs the writers table and the format state, because release_file calls into both; the shutdown
// paths therefore empty the list before they free either.
void list_release(logger_local_ng_globals_type *global)
{
    logfilelist *list = &global->logger_log_files;
    while (list->head != nullptr) {
        LogFilePtr file = list->head;
        list_unlink(list, file);
        release_file(global, file);
    }
    list->count = 0;
}

// A full file is moved to its place among the full ones.
void resort(logfilelist *list, LogFilePtr file)
{
    // The place is worked out from full and end, so callers set those fields first. Changing them
    // without calling this would leave the list out of order.
    list_unlink(list, file);
    logger_local_ng_list_insert(list, file);
}

// ---- names and files ----

// "../logs/" + prefix + suffix + local time of t, with "-N" when the plain name is taken.
bool build_name(logger_local_ng_globals_type *global, time_t t, std::string *out)
{
    struct tm parts;
    // localtime_r reads the process-wide time zone, so the conversion runs under the read side of
    // the lock that guards it, and the lock is dropped before any file access.
    pthread_rwlock_rdlock(&timezone_env_lock);
    localtime_r(&t, &parts);
    pthread_rwlock_unlock(&timezone_env_lock);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &parts);
    std::string base =
        std::string(REQFILEUTILS_REQUEST_PATH) + row_of(global).filename_prefix + global->filename_suffix + stamp;
    std::string name = base + LOGFILE_EXT;
    // With the plain name taken, "-1" is tried, then "-2", up to "-999". If that exists as well, n
    // reaches 1000 and the caller gets false instead of a name already in use.
    for (int n = 1; access(name.c_str(), F_OK) == 0; n++) {
        if (n > kMaxNameCounter)
            return false;
        name = base + "-" + std::to_string(n) + LOGFILE_EXT;
    }
    *out = name;
    return true;
}

// Creates the file on disk and links an entry for it, returning 0, or -1 with nothing linked. It
// leaves the disk counters alone: files_rotate counts the new file itself, and at startup the
// following files_init does.
int make_file(logger_local_ng_globals_type *global, time_t t)
{
    std::string name;
    if (!build_name(global, t, &name)) {
        qxlog_send(QXLOG_ERROR, "Failed to create new local log file\n");
        return -1;
    }
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        qxlog_send(QXLOG_ERROR, "Failed to open new local log file %s\n", name.c_str());
        return -1;
    }
    // The open only proves that the file can be created. The writing descriptor is opened later,
    // by logger_local_ng_process_ext, when an entry is about to go into the file.
    close(fd);
    LogFilePtr file = logger_local_ng_file_new(name.c_str());
    if (file == nullptr) {
        qxlog_send(QXLOG_ERROR, "Failed to allocate memory for new log file %s\n", name.c_str());
        // Without a list entry nobody would write to the file just created, so it is removed
        // again.
        logfileload_unlink_file(name.c_str());
        return -1;
    }
    file->writeback = global->writeback;
    logger_local_ng_list_insert(&global->logger_log_files, file);
    return 0;
}

// Builds the list from the files on disk; with prune, files without records are deleted.
int files_init(logger_local_ng_globals_type *global, bool prune)
{
    // Starts from an empty list so that a second call does not link files twice. files_startup
    // makes that second call only when the first left the list empty, so the disk counters are not
    // raised twice either.
    list_release(global);
    time_t now = current_time.load();
    RequestLogger &row = row_of(global);
    ReqLogFilesPtr files = logfileload_init(0, now + 100, 1, row.type, logger_local_ng_name_filter,
                                            global->search_prefix);
    if (files == nullptr) {
        qxlog_send(QXLOG_ERROR,
                   "Unable to load all logger local log files.  Critical error occurred.  Check permissions.\n");
        return -1;
    }
    if (prune)
        logfileload_cleanup(files);
    for (ReqLogFilePtr in = files->head; in != nullptr; in = in->next) {
        LogFilePtr file = logger_local_ng_file_new(in->filename);
        if (file == nullptr) {
            logfileload_free(files);
            list_release(global);
            return -1;
        }
        file->writeback = global->writeback;
        file->start = in->start;
        file->end = in->end;
        file->filesize = in->bytes;
        file->records = static_cast<int>(in->records);
        // A file that cannot be opened, or whose header does not suit the present format settings,
        // is marked full: nothing is appended to it, yet it stays listed and still counts toward
        // the caps.
        if (row.ValidateHeader != nullptr) {
            if (logger_local_ng_open_file(file) != 0)
                file->full = 1;
            else {
                if (row.ValidateHeader(row.logData, file) != 0)
                    file->full = 1;
                logger_local_ng_close_file(file);
            }
        }
        // Marks files that could take no further entry: too large, too long idle, spanning too
        // much time, or not both readable and writable. With max_time_gap 86400, a file that ended
        // 86401 seconds ago is full. A max_file_time_range of 0 switches that test off.
        if (!file->full &&
            (file->filesize >= global->max_file_size || now - file->end > global->max_time_gap ||
             (global->max_file_time_range > 0 && file->end - file->start > global->max_file_time_range) ||
             access(file->filename, R_OK | W_OK) != 0))
            file->full = 1;
        // Inserted only now because the place in the list depends on full and end, both settled
        // above.
        logger_local_ng_list_insert(&global->logger_log_files, file);
        count64(logger_disk_stats.qxdLoggerDiskFiles, 1);
        count64(logger_disk_stats.qxdLoggerDiskBytes, file->filesize);
        count64(logger_disk_stats.qxdLoggerDiskRecords, file->records);
        // A file without records has no real time bounds and must not move the published start and
        // end.
        if (file->records > 0) {
            unsigned long start = static_cast<unsigned long>(file->start);
            unsigned long end = static_cast<unsigned long>(file->end);
            if (start < logger_disk_stats.qxdLoggerDiskStart.load(std::memory_order_relaxed))
                logger_disk_stats.qxdLoggerDiskStart.store(start, std::memory_order_relaxed);
            if (end > logger_disk_stats.qxdLoggerDiskEnd.load(std::memory_order_relaxed))
                logger_disk_stats.qxdLoggerDiskEnd.store(end, std::memory_order_relaxed);
        }
    }
    logfileload_free(files);
    return 0;
}

// A crash leaves a log and its index out of step: mended before the inventory reads them, so
// every record is found by number and by time and nothing is appended behind unindexed ones.
void repair_files(logger_local_ng_globals_type *global)
{
    DIR *dir = opendir(REQFILEUTILS_REQUEST_PATH);
    if (dir == nullptr)
        return;
    while (struct dirent *e = readdir(dir)) {
        // The path must carry its directory, because search_prefix begins with a slash and would
        // not match the bare directory entry name.
        std::string path = std::string(REQFILEUTILS_REQUEST_PATH) + e->d_name;
        if (logger_local_ng_name_filter(path.c_str(), global->search_prefix))
            logger_local_ng_file_repair(path.c_str());
    }
    closedir(dir);
}

// Prepares the list and sets initialized last, so a failure on the way leaves the writer off. A
// disabled writer returns 0 without becoming initialized, and logger_local_ng_process_ext then
// ignores its entries.
int files_startup(logger_local_ng_globals_type *global)
{
    if (global->disabled)
        return 0;
    // The leading slash ties the match to the start of the file name. filename_suffix ends in an
    // underscore, and the time stamp follows it directly.
    std::string prefix = std::string("/") + row_of(global).filename_prefix + global->filename_suffix;
    global->search_prefix = strdup(prefix.c_str());
    if (global->search_prefix == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    // Without the thread the files are written all the same.
    global->writeback = logger_local_writeback_new();
    repair_files(global);
    if (files_init(global, true) != 0)
        return -1;
    if (global->logger_log_files.head == nullptr) {
        // The new file is read back from disk so that it goes through the same checks and counting
        // as older ones. This time prune is false: the file has no records yet and pruning would
        // delete it again.
        if (make_file(global, current_time.load()) != 0 || files_init(global, false) != 0 ||
            global->logger_log_files.head == nullptr) {
            qxlog_send(QXLOG_ERROR, "Could not open a logger log file for writting on startup\n");
            return -1;
        }
    }
    global->initialized = 1;
    return 0;
}

// Removes a log file and its companions. The names go at once; the blocks of the log and its
// index are freed when the write-back thread closes the descriptors kept open over the removal:
// freeing them here held the logger thread for tens of milliseconds per file on a disk with
// online discard.
void remove_files(logger_local_ng_globals_type *global, const char *name)
{
    int kept[2] = {-1, -1};
    if (global->writeback != nullptr) {
        // Both descriptors have to be opened before the names are removed, since there is no path
        // to open afterwards. Without a write-back thread they stay at -1 and the removal frees
        // the blocks right here.
        kept[0] = open(name, O_RDONLY | O_CLOEXEC);
        char *index = logger_local_ng_companion_name(name, NDXFILE_EXT);
        if (index != nullptr)
            kept[1] = open(index, O_RDONLY | O_CLOEXEC);
        free(index);
    }
    logfileload_unlink_file(name);
    for (int fd : kept)
        logger_local_writeback_close(global->writeback, fd);
}

// Closes every file; deletes the oldest ones beyond the caps and makes a new head file.
int files_rotate(logger_local_ng_globals_type *global)
{
    logfilelist *list = &global->logger_log_files;
    time_t now = current_time.load();
    // The published start is shared by all writers. It is remembered here whether this writer's
    // oldest file is the one that set it, so that deleting that file may move it forward without
    // disturbing a bound set by another writer.
    unsigned long old_start = list->tail != nullptr ? static_cast<unsigned long>(list->tail->start)
                                                    : static_cast<unsigned long>(now);
    bool start_was_oldest = old_start == logger_disk_stats.qxdLoggerDiskStart.load(std::memory_order_relaxed);
    long long total = 0;
    long long kept = 0;
    long long kept_bytes = 0;
    LogFilePtr first_to_go = nullptr;
    // Walks from newest to oldest and closes each file, also those past the first one to go. Once
    // a file breaks a cap, it and everything older is deleted, even if a small older file would
    // still have fitted.
    for (LogFilePtr file = list->head; file != nullptr; file = file->previous) {
        logger_local_ng_close_file(file);
        if (first_to_go != nullptr)
            continue;
        // filesize and bytes are added together, as elsewhere, to get the file's full size. With a
        // disk cap of 250 and files of 100 each, the totals run 100, 200, 300: the third file goes
        // and kept_bytes stays at 200.
        total += file->filesize + file->bytes;
        long long counted = kept + 1;
        // The comparison is >= because a new head file is made below. With max_file_count 5, four
        // files are kept, the fifth is marked to go, and the new one brings the count back to
        // five. A cap of 0 is no cap.
        if ((global->max_file_count > 0 && counted >= global->max_file_count) ||
            (global->max_disk_usage_size > 0 && total > global->max_disk_usage_size) ||
            (global->max_file_age > 0 && now - file->end > global->max_file_age)) {
            first_to_go = file;
            continue;
        }
        kept = counted;
        kept_bytes = total;
    }
    long long removed = 0;
    long long removed_bytes = 0;
    while (first_to_go != nullptr) {
        LogFilePtr file = first_to_go;
        // The next older file is noted first, because release_file frees the current one at the
        // end of this round.
        first_to_go = file->previous;
        remove_files(global, file->filename);
        removed++;
        removed_bytes += file->filesize;
        logger_disk_stats.qxdLoggerDiskFiles.fetch_sub(1, std::memory_order_relaxed);
        logger_disk_stats.qxdLoggerDiskBytes.fetch_sub(static_cast<uint64_t>(file->filesize), std::memory_order_relaxed);
        logger_disk_stats.qxdLoggerDiskRecords.fetch_sub(static_cast<uint64_t>(file->records),
                                                         std::memory_order_relaxed);
        list_unlink(list, file);
        release_file(global, file);
    }
    // Done before the new file is linked, so the tail is a surviving file with a real start. With
    // none left, the start becomes the present time.
    if (start_was_oldest)
        logger_disk_stats.qxdLoggerDiskStart.store(
            list->tail != nullptr ? static_cast<unsigned long>(list->tail->start) : static_cast<unsigned long>(now),
            std::memory_order_relaxed);
    // A failure here is what the caller gets back, but the deletions above stand and the messages
    // below are still sent.
    int rc = make_file(global, now);
    if (rc == 0) {
        count64(logger_disk_stats.qxdLoggerDiskFiles, 1);
        kept++;
    }
    if (removed > 0)
        qxlog_send(QXLOG_MESSAGE, "Logger Local '%s' removed %lld file(s) totalling %lld bytes of data\n",
                   global->config_prefix, removed, removed_bytes);
    qxlog_send(QXLOG_MESSAGE, "Logger Local '%s' disk utilization %lld files totalling %lld bytes of data\n",
               global->config_prefix, kept, kept_bytes);
    return rc;
}

// Returns the file the entry may be appended to, or null when the caller has to rotate. It may set
// the time bounds of an empty head file but does not change the list.
LogFilePtr find_file(logger_local_ng_globals_type *global, logger_entry *entry)
{
    LogFilePtr head = global->logger_log_files.head;
    if (head == nullptr)
        return nullptr;
    // An empty head takes any entry, whatever its time or source. Its bounds are set to the
    // entry's time so that the order and gap checks have something real to work with.
    if (!head->full && head->filesize + head->bytes == 0) {
        head->start = entry->time;
        head->end = entry->time;
        return head;
    }
    for (LogFilePtr file = head; file != nullptr && !file->full; file = file->previous) {
        // A negative gap means the file already holds a later record, so an older file is tried
        // and times within a file do not run backwards. Head ending at 1000, next file at 900,
        // entry at 950: the head gives -50 and is passed over, the next gives 50 and takes it. A
        // source_address of 0 matches any source.
        time_t gap = entry->time - file->end;
        if (gap >= 0 && (file->source_address == 0 || file->source_address == entry->time_source_address) &&
            gap < global->max_time_gap)
            return file;
    }
    return nullptr;
}

// An older file's records may come from a batch between two cycles: the flag keeps them due
// until a cycle flushes every file, not only the head.
// A due batch (one of a writer fed by remote entries) is flushed whatever the interval says:
// its sender has already let go of it.
void flush_cycle(logger_local_ng_globals_type *global, bool modified_older, bool due)
{
    if (modified_older)
        global->older_modified = true;
    time_t now = current_time.load();
    // With an interval of 1 and a last flush at 100, a call at 100 returns (99 < 100) and a call
    // at 101 flushes. logger_local_ng_files_flush sets last_flush_time to 0 to get past this test.
    if (!due && now - global->flush_interval_sec < global->last_flush_time)
        return;
    logfilelist *list = &global->logger_log_files;
    bool full_flush = global->full_flush_needed.load() != 0;
    if (full_flush || global->older_modified) {
        // Every file is flushed, full ones included, because the flag does not tell which of the
        // older files was written to.
        for (LogFilePtr file = list->head; file != nullptr; file = file->previous)
            logger_local_ng_file_flush_all(file);
        global->older_modified = false;
        if (full_flush) {
            // flush_cycles rises under the lock that a waiter holds while it tests it, so the
            // wake-up cannot slip between its test and its sleep.
            std::lock_guard<std::mutex> guard(global->logger_flush_lock);
            global->full_flush_needed = 0;
            global->flush_cycles++;
            global->logger_flush_cond.notify_all();
        }
    } else if (list->head != nullptr) {
        // No older file was written to since the last complete flush, so the head is the only one
        // with anything due.
        logger_local_ng_file_flush_all(list->head);
    }
    // The shared bounds are only widened here: the start moves to an earlier time and the end to a
    // later one. files_rotate is what moves the start forward again.
    if (list->tail != nullptr && list->tail->records > 0 &&
        static_cast<unsigned long>(list->tail->start) < logger_disk_stats.qxdLoggerDiskStart.load())
        logger_disk_stats.qxdLoggerDiskStart.store(static_cast<unsigned long>(list->tail->start));
    if (list->head != nullptr &&
        static_cast<unsigned long>(list->head->end) > logger_disk_stats.qxdLoggerDiskEnd.load())
        logger_disk_stats.qxdLoggerDiskEnd.store(static_cast<unsigned long>(list->head->end));
    global->last_flush_time = now;
}

// Whether this call must rotate first: a rotate request (taken by the first writer called) or a
// clock change not yet rotated for. A clock change rotates once per raising, not every batch
// until the flag is cleared.
bool rotation_due(logger_local_ng_globals_type *global)
{
    // The exchange reads and clears in one step, so two writers asking at the same moment cannot
    // both take the same request.
    bool due = logger_local_ng_force_rotate.exchange(0) != 0;
    int32_t reset = qxtime_reset_time.load();
    // Each new value is remembered, but only a nonzero one rotates. Going from 0 to 7 rotates, 7
    // on the next batch does not, back to 0 does not, and a later 7 rotates again.
    if (reset != global->reset_time_seen) {
        global->reset_time_seen = reset;
        if (reset != 0)
            due = true;
    }
    return due;
}

// ---- standard-error mode ----

void dash_if_missing(char **field)
{
    // The copy can fail and leave the field null, which is why process_stderr tests all four texts
    // again before printing them.
    if (*field == nullptr)
        *field = strdup("-");
}

// Replaces one of the entry's texts by its cut form when longer than limit characters.
void cut_field(logger_entry *entry, char **field, int limit)
{
    if (*field == nullptr || strlen(*field) <= static_cast<size_t>(limit))
        return;
    // When the cut form cannot be made the field keeps its long text, and the caller's length
    // check then decides what happens to the line.
    char *cut = string_truncate_withdots(*field, limit);
    if (cut != nullptr)
        logger_entry_replace_text(entry, field, cut);
}

// Returns the length the whole line would have had, even if it did not fit; process_stderr uses
// that to see when texts must be cut. The buffer must hold kStderrLineSize bytes and the four
// texts must not be null.
int stderr_line(char *buffer, logger_entry *entry)
{
    char address[64] = "";
    // An address that cannot be converted is printed as an empty text, so the rest of the line
    // still goes out.
    if (qxnet_ntop(&entry->ip, address, sizeof address) == nullptr)
        address[0] = '\0';
    return snprintf(buffer, kStderrLineSize, "%lu %s %s %s %s %u %s\n", static_cast<unsigned long>(entry->time),
                    entry->url, address, entry->user, entry->group, static_cast<unsigned>(entry->status),
                    entry->catstr);
}

// Prints one line per entry and returns how many entries it walked over, including those counted
// as write errors, or -1 when there is no memory for the buffer.
int process_stderr(logger_local_ng_globals_type *, logger_entry *entries)
{
    char *buffer = static_cast<char *>(malloc(kStderrLineSize));
    if (buffer == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    int seen = 0;
    for (logger_entry *entry = entries; entry != nullptr; entry = entry->next) {
        seen++;
        dash_if_missing(&entry->url);
        dash_if_missing(&entry->user);
        dash_if_missing(&entry->group);
        dash_if_missing(&entry->catstr);
        if (entry->url == nullptr || entry->user == nullptr || entry->group == nullptr || entry->catstr == nullptr) {
            count(logger_disk_stats.qxdLoggerFileWriteErrors);
            continue;
        }
        int n = stderr_line(buffer, entry);
        // A length of 4999 or more counts as too long. The URL is shortened first, as the least
        // costly loss; only if that is not enough do the other texts follow.
        if (n >= kStderrLineSize - 1) {
            cut_field(entry, &entry->url, kUrlCut);
            n = stderr_line(buffer, entry);
        }
        // Category text, group and user are cut in this order, one at a time, and the line is
        // printed anew after each, so no more is lost than the length demands.
        for (char **field : {&entry->catstr, &entry->group, &entry->user}) {
            if (n < kStderrLineSize - 1)
                break;
            cut_field(entry, field, kShortCut);
            n = stderr_line(buffer, entry);
        }
        // Covers both a failed print and a line that is still too long after all cuts: the entry
        // is dropped and counted, and the batch goes on.
        if (n < 0 || n >= kStderrLineSize - 1) {
            count(logger_disk_stats.qxdLoggerFileWriteErrors);
            continue;
        }
        fputs(buffer, stderr);
        count(logger_disk_stats.qxdLoggerRequestsLogged);
    }
    fflush(stderr);
    free(buffer);
    return seen;
}

// ---- configuration ----

void read_settings(logger_local_ng_globals_type *g, configuration *config)
{
    // The fields already hold the values from set_defaults. The module name is config_prefix, in
    // which spaces have become underscores.
    const char *m = g->config_prefix;
    config_module_parse_boolean(config, m, "disabled", &g->disabled);
    config_module_parse_size(config, m, "max_disk_usage_size", &g->max_disk_usage_size);
    config_module_parse_size(config, m, "max_file_size", &g->max_file_size);
    config_module_parse_size(config, m, "max_file_count", &g->max_file_count);
    config_module_parse_sec(config, m, "max_file_time_range", &g->max_file_time_range);
    config_module_parse_sec(config, m, "max_file_age", &g->max_file_age);
    config_module_parse_sec(config, m, "flush_interval_sec", &g->flush_interval_sec);
    config_module_parse_sec(config, m, "max_time_gap", &g->max_time_gap);
    config_module_parse_int(config, m, "logfile_type", &g->logfile_type);
    config_module_parse_boolean(config, m, "stderr_allowed", &g->stderr_allowed);
    config_module_parse_line(config, m, "logger_fields", &g->logger_fields);
    config_module_parse_boolean(config, m, "log_peeraddress_enabled", &g->log_peeraddress_enabled);
    config_module_parse_boolean(config, m, "log_identifier_enabled", &g->log_identifier_enabled);
    config_module_parse_int(config, m, "ip_type", &g->ip_type);
    // The older names win where both are set.
    config_module_parse_boolean(config, m, "logger_local_ng_disabled", &g->disabled);
    // These are read after the plain names and into the same fields, which is what makes them win.
    // max_file_time_range, max_file_age, logger_fields and ip_type have no second name.
    config_module_parse_size(config, m, "logger_local_ng_max_disk_usage_size", &g->max_disk_usage_size);
    config_module_parse_size(config, m, "logger_local_ng_max_file_size", &g->max_file_size);
    config_module_parse_size(config, m, "logger_local_ng_max_file_count", &g->max_file_count);
    config_module_parse_sec(config, m, "logger_local_ng_flush_interval_sec", &g->flush_interval_sec);
    config_module_parse_sec(config, m, "logger_local_ng_max_time_gap", &g->max_time_gap);
    config_module_parse_int(config, m, "logger_local_ng_logfile_type", &g->logfile_type);
    config_module_parse_boolean(config, m, "logger_local_ng_log_peeraddress_enabled", &g->log_peeraddress_enabled);
    config_module_parse_boolean(config, m, "logger_local_ng_log_identifier_enabled", &g->log_identifier_enabled);
    config_module_parse_boolean(config, m, "logger_local_ng_stderr_allowed", &g->stderr_allowed);
}

// Brings out-of-range numbers back into range with a message, but fails on options that the fixed
// binary format cannot carry. File size is settled before the disk cap that is compared with it,
// and logfile_type before ip_type, which depends on it.
int check_settings(logger_local_ng_globals_type *g)
{
    if (g->max_file_size <= 99999) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: max_file_size is less than 100000, set to 100000.\n");
        g->max_file_size = 100000;
    }
    if (g->max_file_size > 2000000000LL) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: max_file_size is beyond 2000000000, set to 2000000000.\n");
        g->max_file_size = 2000000000LL;
    }
    if (g->max_file_count < 0) {
        qxlog_send(QXLOG_MESSAGE, "CAUTION: max_file_count is less than 0, set to 0\n");
        g->max_file_count = 0;
    }
    if (g->max_file_count < 1) {
        // Without a file count the disk cap is the limit on size, so it must have room for at
        // least one file. A file size of 1000000000 with a disk cap of 500000000 raises the cap to
        // 1000000000.
        if (g->max_disk_usage_size < g->max_file_size) {
            long long old = g->max_disk_usage_size;
            g->max_disk_usage_size = g->max_file_size;
            qxlog_send(QXLOG_ERROR,
                       "CAUTION: max_file_size %lld is larger then the max_disk_usage_size %lld.  Set "
                       "max_disk_usage_size to %lld\n",
                       g->max_file_size, old, g->max_disk_usage_size);
        }
    } else if (g->max_disk_usage_size < g->max_file_size * g->max_file_count) {
        // Only a message: both caps stay as set, and files_rotate applies whichever is reached
        // first. The default disk cap of 5368709120 with ten files of 1000000000 ends up here.
        qxlog_send(QXLOG_ERROR,
                   "CAUTION: max_file_size %lld  with max_file_count, %d can consume %lld disk space, this is "
                   "smaller then the max_disk_usage_size %lld.\n",
                   g->max_file_size, static_cast<int>(g->max_file_count), g->max_file_size * g->max_file_count,
                   g->max_disk_usage_size);
    }
    // The type is still the configured number here, 1 to 3; it becomes a table index later.
    if (g->logfile_type < 1 || g->logfile_type > 3)
        g->logfile_type = 3;
    if (g->logfile_type == 1) {
        if (g->logger_fields != nullptr) {
            qxlog_send(QXLOG_ERROR, "disk writer logger_fields can't be used with fixed binary log format\n");
            return -1;
        }
        if (g->log_peeraddress_enabled || g->log_identifier_enabled) {
            qxlog_send(QXLOG_ERROR,
                       "log_peeraddress_enabled and log_identifier_enabled can't be used with fixed binary log "
                       "format\n");
            return -1;
        }
    }
    if (g->ip_type < 1 || g->ip_type > 3) {
        g->ip_type = 3;
        qxlog_send(QXLOG_MESSAGE, "CAUTION: wrong value for ip_type, set it to default %d\n", g->ip_type);
    }
    // The default ip_type is 3, so choosing logfile_type 1 or 2 leads here unless ip_type is set
    // to 1 as well.
    if ((g->ip_type == 2 || g->ip_type == 3) && (g->logfile_type == 1 || g->logfile_type == 2)) {
        g->ip_type = 1;
        qxlog_send(QXLOG_MESSAGE, "CAUTION: ip_type 2 and 3 can only be used when using extended binary log format\n");
    }
    return 0;
}

int init_format(logger_local_ng_globals_type *g, configuration *config)
{
    for (int i = 0; i < 3; i++) {
        RequestLogger &row = g->writers[i];
        if (row.type != g->logfile_type || row.LogInit == nullptr)
            continue;
        configuration *own = config_configuration_create();
        if (own == nullptr)
            return -1;
        int bad = 0;
        char *plain = nullptr;
        // The node's own logger_fields comes first, then a plain logger_fields line. The two
        // enable flags are handed on only when neither exists, since a field list already says
        // what is recorded.
        if (g->logger_fields != nullptr)
            bad |= config_configuration_add_line(own, "logger_fields %s", g->logger_fields);
        else if (config_parse_line(config, "logger_fields", &plain) == 0)
            bad |= config_configuration_add_line(own, "logger_fields %s", plain);
        else {
            bad |= config_configuration_add_line(own, "log_peeraddress_enabled %d", g->log_peeraddress_enabled);
            bad |= config_configuration_add_line(own, "log_identifier_enabled %d", g->log_identifier_enabled);
        }
        free(plain);
        bad |= config_configuration_add_line(own, "ip_type %d", g->ip_type);
        if (bad != 0) {
            config_configuration_free(own);
            return -1;
        }
        // The small configuration is freed right after this call, so a LogInit must not keep
        // pointers into it.
        row.logData = row.LogInit(own);
        config_configuration_free(own);
        if (row.logData == nullptr) {
            qxlog_send(QXLOG_MESSAGE, "logger_local_config_initialize: error in logwriter init %d\n", i);
            // Undoes the rows set up before the failing one, so the caller has no format state
            // left to free.
            for (int j = 0; j < i; j++)
                if (g->writers[j].LogFree != nullptr && g->writers[j].logData != nullptr) {
                    g->writers[j].LogFree(g->writers[j].logData);
                    g->writers[j].logData = nullptr;
                }
            return -1;
        }
    }
    return 0;
}

// Resets the shared counters as well as publishing them, so it has to run before files_startup
// adds the files found on disk.
void register_snmp(void)
{
    logger_disk_stats.qxdLoggerRequestsLogged = 0;
    logger_disk_stats.qxdLoggerFileWriteErrors = 0;
    logger_disk_stats.qxdLoggerDiskFiles = 0;
    logger_disk_stats.qxdLoggerDiskBytes = 0;
    logger_disk_stats.qxdLoggerDiskRecords = 0;
    // The start begins at the present time and the end at 0, so the first file with records that
    // is read in can widen both.
    logger_disk_stats.qxdLoggerDiskStart = static_cast<unsigned long>(current_time.load());
    logger_disk_stats.qxdLoggerDiskEnd = 0;
    const int E = SNMP_LIB_ENTERPRISE;
    logger_local_ng_stats &s = logger_disk_stats;
    snmp_lib_add_counter32("qxdLoggerRequestsLogged", &s.qxdLoggerRequestsLogged, 1, 3, 6, 1, 4, 1, E, 1, 1, 2, 52, 0);
    snmp_lib_add_counter32("qxdLoggerFileWriteErrors", &s.qxdLoggerFileWriteErrors, 1, 3, 6, 1, 4, 1, E, 1, 1, 2, 53,
                           0);
    snmp_lib_add_counter64("qxdLoggerDiskFiles", &s.qxdLoggerDiskFiles, 1, 3, 6, 1, 4, 1, E, 1, 1, 2, 100, 1, 0);
    snmp_lib_add_counter64("qxdLoggerDiskBytes", &s.qxdLoggerDiskBytes, 1, 3, 6, 1, 4, 1, E, 1, 1, 2, 100, 2, 0);
    snmp_lib_add_counter64("qxdLoggerDiskRecords", &s.qxdLoggerDiskRecords, 1, 3, 6, 1, 4, 1, E, 1, 1, 2, 100, 3, 0);
    snmp_lib_add_counter32("qxdLoggerDiskStart", &s.qxdLoggerDiskStart, 1, 3, 6, 1, 4, 1, E, 1, 1, 2, 100, 4, 0);
    snmp_lib_add_counter32("qxdLoggerDiskEnd", &s.qxdLoggerDiskEnd, 1, 3, 6, 1, 4, 1, E, 1, 1, 2, 100, 5, 0);
    static const struct {
        int seconds;
        const char *word;
    } periods[5] = {{60, "1Minute"}, {300, "5Minutes"}, {900, "15Minutes"}, {3600, "1Hour"}, {18400, "1Day"}};
    // Runs on through all periods, four values each, giving 1 to 20. The "5Minutes" "Max" value
    // gets 4 + 3 = 7. Inserting a period or value in the middle would shift the published number
    // of everything after it.
    int arc = 1;
    for (int i = 0; i < 5; i++) {
        snmp_rate_stats *rate = &logger_local_ng_rates[i];
        snmp_add_rate_calc(periods[i].seconds, &s.qxdLoggerRequestsLogged, rate);
        const struct {
            const char *word;
            uint64_t *value;
        } values[4] = {{"Current", &rate->cur}, {"Min", &rate->min}, {"Max", &rate->max}, {"Average", &rate->avg}};
        for (const auto &v : values) {
            std::string name = std::string("qxdLoggerRequestsLogged") + periods[i].word + "Rate" + v.word;
            snmp_lib_add_counter32(name.c_str(), v.value, 1, 3, 6, 1, 4, 1, E, 1, 1, 2,
                                   70, arc++, 0);
        }
    }
}

// Each pointer is cleared after it is freed, so a second call does no double free, and the null
// writers table tells logger_local_ng_config_terminate that there is nothing left to end.
void release_config(logger_local_ng_globals_type *g)
{
    free(g->writers);
    g->writers = nullptr;
    free(g->config_prefix);
    g->config_prefix = nullptr;
    free(g->filename_suffix);
    g->filename_suffix = nullptr;
    free(g->search_prefix);
    g->search_prefix = nullptr;
    free(g->logger_fields);
    g->logger_fields = nullptr;
    // Every file is closed by now: none hands over a range any more.
    logger_local_writeback_free(g->writeback);
    g->writeback = nullptr;
}

// Overwrites the pointers without freeing them, so it is meant for a writer that holds nothing
// yet.
void set_defaults(logger_local_ng_globals_type *g)
{
    g->disabled = 0;
    g->config_prefix = nullptr;
    g->filename_suffix = nullptr;
    g->search_prefix = nullptr;
    g->logger_fields = nullptr;
    g->snmp_enabled = 0;
    g->initialized = 0;
    g->stderr_allowed = 0;
    g->last_flush_time = 0;
    g->full_flush_needed = 0;
    g->older_modified = false;
    g->flush_every_batch = false;
    g->max_disk_usage_size = 5368709120LL;
    g->max_file_size = 1000000000LL;
    // For the file count, the time range and the age, 0 means no limit; the checks that use them
    // are skipped unless the value is above 0.
    g->max_file_count = 0;
    g->max_file_time_range = 0;
    g->max_file_age = 0;
    g->max_time_gap = 86400;
    g->logfile_type = 3;
    g->flush_interval_sec = 1;
    g->log_peeraddress_enabled = 0;
    g->ip_type = 3;
    g->log_identifier_enabled = 0;
    g->flush_cycles = 0;
    g->logger_log_files = {nullptr, nullptr, 0};
    g->writers = nullptr;
    // Taking the present value means that a clock change raised before this writer started does
    // not make it rotate on its first batch.
    g->reset_time_seen = qxtime_reset_time.load();
    g->writeback = nullptr;
}

}  // namespace

// ---- list order ----

void logger_local_ng_list_insert(logfilelist *list, LogFilePtr file)
{
    // Walk from the tail toward the head past every file that belongs closer to the tail.
    LogFilePtr at = list->tail;
    // With ends 300, 200, 100 from head to tail, a file ending at 200 passes 100 and the equal 200
    // and stops at 300, so it is linked between 300 and the older 200. New files usually belong
    // near the head, but full ones find their place sooner from this side.
    while (at != nullptr && before_in_order(file, at))
        at = at->next;
    if (at == nullptr) {  // becomes the head
        list->count++;
        file->next = nullptr;
        file->previous = list->head;
        if (list->head != nullptr)
            list->head->next = file;
        else
            list->tail = file;
        list->head = file;
        return;
    }
    // at belongs closer to the head: file goes right on its tail side.
    list->count++;
    file->next = at;
    file->previous = at->previous;
    if (at->previous != nullptr)
        at->previous->next = file;
    else
        list->tail = file;
    at->previous = file;
}

void logger_local_ng_listnode_to_head(logfilelist *list, LogFilePtr file)
{
    // Nothing to do for the head, or while the newer neighbour still ends at the same time or
    // later. This is the usual case, so most entries cost one comparison.
    if (file->next == nullptr || file->next->end >= file->end)
        return;
    list_unlink(list, file);
    if (list->head == nullptr || file->end >= list->head->end) {
        list_link_before(list, file, list->head);
        return;
    }
    LogFilePtr at = list->head;
    // Finds the first file that does not end later and puts this one just ahead of it. With ends
    // 300, 200, 100, a write that moves the last file to 250 gives 300, 250, 200.
    while (at != nullptr && at->end > file->end)
        at = at->previous;
    list_link_before(list, file, at);
}

int logger_local_ng_name_filter(const char *filename, void *data)
{
    // Without a prefix every name is accepted.
    if (data == nullptr)
        return 1;
    const char *prefix = static_cast<const char *>(data);
    size_t plen = strlen(prefix);
    // The prefix may occur more than once in a path, so each place is tried until one is followed
    // by a complete stamp and ending. For prefix text "disk_", a name going on with "2_" fails at
    // the underscore, where a second digit is due, so node "disk_2" is not taken for "disk".
    for (const char *at = strstr(filename, prefix); at != nullptr; at = strstr(at + 1, prefix)) {
        const char *p = at + plen;
        // "%Y-%m-%dT%H-%M-%S": digits with separators at fixed places.
        static const char shape[] = "dddd-dd-ddTdd-dd-dd";
        bool ok = true;
        // Stops at the first mismatch. The terminating zero matches neither a digit nor a
        // separator, so a short name is not read past its end.
        for (size_t i = 0; shape[i] != '\0' && ok; i++, p++)
            ok = shape[i] == 'd' ? isdigit(static_cast<unsigned char>(*p)) != 0 : *p == shape[i];
        if (!ok)
            continue;
        // Accepts just what build_name produces, "-1" to "-999": an empty number, a leading zero
        // or a fourth digit rejects this match.
        if (*p == '-') {
            const char *digits = ++p;
            while (isdigit(static_cast<unsigned char>(*p)))
                p++;
            size_t n = static_cast<size_t>(p - digits);
            if (n == 0 || n > 3 || *digits == '0')
                continue;
        }
        // The extension must end the name, which keeps companions such as the index file out of
        // the list.
        if (strcmp(p, LOGFILE_EXT) == 0)
            return 1;
    }
    return 0;
}

// Sets up a writer at startup; calls at other times return 0 and change nothing. Once the prefix
// is copied, each failure frees what was built, unless stderr_allowed lets the writer run without
// files.
int logger_local_ng_config_initialize(logger_local_ng_globals_type *global, int snmp_enabled,
                                      const char *config_prefix, int onStartup, configuration *config,
                                      QuorvexPolicy *, void *)
{
    if (!onStartup)
        return 0;
    set_defaults(global);
    global->snmp_enabled = snmp_enabled;
    global->config_prefix = strdup(config_prefix != nullptr ? config_prefix : "");
    if (global->config_prefix == nullptr) {
        qxlog_send(QXLOG_ERROR, "logger_local_ng_config_initialize: cant malloc config_prefix\n");
        return -1;
    }
    // The prefix is used both as the module name for settings and as part of the file names, so it
    // must not contain spaces.
    for (char *p = global->config_prefix; *p != '\0'; p++)
        if (*p == ' ')
            *p = '_';
    std::string suffix = std::string(global->config_prefix) + "_";
    global->filename_suffix = strdup(suffix.c_str());
    if (global->filename_suffix == nullptr) {
        qxlog_send(QXLOG_ERROR, "logger_local_ng_config_initialize: cant malloc filename_suffix\n");
        release_config(global);
        return 1;
    }
    global->writers = static_cast<RequestLogger *>(malloc(sizeof LogWritersNG));
    if (global->writers == nullptr) {
        qxlog_send(QXLOG_ERROR, "logger_local_ng_config_initialize: cant malloc writers\n");
        release_config(global);
        return 1;
    }
    // Each writer gets its own copy of the table because logData is kept in the rows: two writers
    // of the same format would otherwise share and overwrite one state.
    memcpy(global->writers, LogWritersNG, sizeof LogWritersNG);
    read_settings(global, config);
    if (check_settings(global) != 0 || init_format(global, config) != 0) {
        release_config(global);
        return 1;
    }
    // From here on logfile_type is an index into writers, as row_of expects.
    // logger_local_ng_config_dump adds the 1 back.
    global->logfile_type -= 1;
    // Lowers the shared minimum without a lock. A failed exchange reloads gap and tests again, so
    // a smaller value stored meanwhile by another writer is kept. Writers with 86400, 3600 and
    // 7200 leave 3600.
    for (int gap = smallest_time_gap.load(); (gap == 0 || global->max_time_gap < gap) &&
                                             !smallest_time_gap.compare_exchange_weak(gap, global->max_time_gap);) {
    }
    if (global->snmp_enabled)
        register_snmp();
    if (files_startup(global) != 0) {
        // Standard error needs no files, so a failed file startup is no error in this mode.
        // initialized is set by hand because files_startup did not get that far.
        if (global->stderr_allowed) {
            global->initialized = 1;
            return 0;
        }
        // The order matters: releasing the files uses the format state, freeing that state uses
        // the writers table, and release_config frees the table last.
        list_release(global);
        RequestLogger &row = row_of(global);
        if (row.LogFree != nullptr && row.logData != nullptr)
            row.LogFree(row.logData);
        release_config(global);
        return 1;
    }
    return 0;
}

char *logger_local_ng_config_dump(logger_local_ng_globals_type *global, configuration *, QuorvexPolicy *)
{
    if (global == nullptr || global->config_prefix == nullptr)
        return nullptr;
    std::string p = std::string(global->config_prefix) + "->";
    std::string fields_line;
    if (global->logger_fields != nullptr) {
        // Parsing works on a copy so that the stored setting stays as it was configured.
        char *copy = strdup(global->logger_fields);
        char *codes = nullptr;
        if (copy != nullptr && logger_parse_fields(copy, &codes) > 0) {
            char *names = logger_dump_fields(codes);
            if (names != nullptr)
                fields_line = p + "logger_fields " + names + "\n";
            free(names);
        }
        free(codes);
        free(copy);
    }
    std::string remote_line;
    if (global->flush_every_batch)
        remote_line = "# " + p + "flush_interval_sec does not apply: fed by remote entries, every batch is written to "
                      "the file when it ends\n";
    char *text = nullptr;
    const char *q = p.c_str();
    // The text is allocated and belongs to the caller. logfile_type is printed plus 1, which gives
    // the number as it is written in the configuration.
    int n = asprintf(&text,
                     "%sdisabled %d\n%smax_disk_usage_size %lld\n%smax_file_size %lld\n%smax_file_count %lld\n"
                     "%smax_file_time_range %u\n%smax_file_age %u\n%smax_time_gap %u\n%sflush_interval_sec %d\n"
                     "%slogfile_type %d\n%slog_peeraddress_enabled %d\n%slog_identifier_enabled %d\n%sip_type %d\n"
                     "%sstderr_allowed %d\n%s%s",
                     q, global->disabled, q, global->max_disk_usage_size, q, global->max_file_size, q,
                     global->max_file_count, q, static_cast<unsigned>(global->max_file_time_range), q,
                     static_cast<unsigned>(global->max_file_age), q, static_cast<unsigned>(global->max_time_gap), q,
                     global->flush_interval_sec, q, global->logfile_type + 1, q, global->log_peeraddress_enabled, q,
                     global->log_identifier_enabled, q, global->ip_type, q, global->stderr_allowed,
                     fields_line.c_str(), remote_line.c_str());
    // After a failed asprintf the pointer's content is not defined, so it is not handed out.
    return n < 0 ? nullptr : text;
}

void logger_local_ng_config_terminate(logger_local_ng_globals_type *global, int onShutdown, QuorvexPolicy *)
{
    // A disabled writer never became initialized but holds its settings all the same.
    if (!onShutdown || global == nullptr || global->writers == nullptr)
        return;
    // Cleared first, so later calls to process entries or to wait for a flush return early.
    global->initialized = 0;
    list_release(global);  // closes every file, writing its time bounds, before the format state goes
    for (int i = 0; i < 3; i++) {
        RequestLogger &row = global->writers[i];
        if (row.LogFree != nullptr && row.logData != nullptr)
            row.LogFree(row.logData);
        row.logData = nullptr;
    }
    release_config(global);
    // A blocked flush request must not wait for a cycle that never comes.
    std::lock_guard<std::mutex> guard(global->logger_flush_lock);
    global->full_flush_needed = 0;
    global->flush_cycles++;
    global->logger_flush_cond.notify_all();
}

// Writes a linked batch and returns the number of entries written, or -1 on failure. The two
// outputs are filled in even when the batch fails, so a caller can see how far it got. The record
// count is not used: the chain ends at a null next.
int logger_local_ng_process_ext(logger_local_ng_globals_type *global, logger_entry *log_entries, int,
                                int *num_processed, long long *bytes_processed)
{
    if (num_processed != nullptr)
        *num_processed = 0;
    if (bytes_processed != nullptr)
        *bytes_processed = 0;
    if (global == nullptr || !global->initialized)
        return 0;
    if (global->stderr_allowed) {
        int seen = process_stderr(global, log_entries);
        if (num_processed != nullptr && seen > 0)
            *num_processed = seen;
        return seen;
    }
    logfilelist *list = &global->logger_log_files;
    RequestLogger &row = row_of(global);
    // The result is not needed: if no file could be made, find_file or the rotation in the loop
    // meets the same trouble and fails the batch there.
    if (rotation_due(global))
        files_rotate(global);
    int written = 0;
    long long bytes = 0;
    int result = 0;
    bool modified_older = false;
    for (logger_entry *entry = log_entries; entry != nullptr; entry = entry->next) {
        // Entries are made on other threads: the next one's record and the texts behind it are
        // fetched while this one is written, not waited for line by line.
        if (entry->next != nullptr) {
            const char *ahead = reinterpret_cast<const char *>(entry->next);
            for (size_t line = 0; line < kPrefetchBytes; line += 64)
                __builtin_prefetch(ahead + line);
        }
        int attempts = 0;
        bool skip = false;
        LogFilePtr file = nullptr;
        while (file == nullptr) {
            // Each round either finds a file, makes one or drops a bad one. The limit of four
            // rounds keeps an entry that no file accepts from rotating for ever.
            if (++attempts > 4) {  // a new file that cannot take the entry either
                result = -1;
                break;
            }
            file = find_file(global, entry);
            if (file == nullptr) {
                if (files_rotate(global) != 0) {
                    result = -1;
                    break;
                }
                LogFilePtr head = list->head;
                if (head == nullptr || head->filesize + head->bytes != 0)
                    continue;
                // The entry may be older than files already listed. With its time as bounds, the
                // empty file is sorted by it: for an entry at 500 and an open file ending at 900
                // it goes behind that file instead of staying at the head.
                head->start = entry->time;
                head->end = entry->time;
                resort(list, head);
                file = head;
            }
            if (file->fd < 0) {
                // The list entry is dropped and the search starts again, so entries do not go on
                // into a file that no longer has a name or the needed rights.
                if (access(file->filename, R_OK | W_OK) != 0) {  // deleted from outside
                    list_unlink(list, file);
                    release_file(global, file);
                    file = nullptr;
                    continue;
                }
                if (logger_local_ng_open_file(file) != 0) {
                    result = -1;
                    break;
                }
            }
            file->last_write_time = current_time.load();
            int rc = row.LogProcess(row.logData, file, entry);
            // Tested before the general failure below, because an oversized record says nothing
            // bad about the file, which stays in use.
            if (rc == LOGGER_LOCAL_RECORD_TOO_LARGE) {
                // One record that can never fit: the rest of the batch still goes out.
                count(logger_disk_stats.qxdLoggerFileWriteErrors);
                skip = true;
                break;
            }
            if (rc < 0) {
                count(logger_disk_stats.qxdLoggerFileWriteErrors);
                if (file->full) {
                    // A failed buffer write ended this file; another one takes the entry.
                    logger_local_ng_close_file(file);
                    resort(list, file);
                    file = nullptr;
                    continue;
                }
                result = -1;
                break;
            }
            bytes += rc;
        }
        // Ends the batch at the first entry that could not be placed. The flush below still runs
        // for the entries already written.
        if (result < 0)
            break;
        if (skip)
            continue;
        written++;
        if (file->records++ == 0 && file->start == 0)
            file->start = entry->time;
        file->end = entry->time;
        file->source_address = entry->time_source_address;
        // Checked after the write, so a file may pass the size limit by its last record. It is
        // closed and marked full here, and the next entry goes to another file.
        if (file->filesize + file->bytes >= global->max_file_size ||
            (global->max_file_time_range > 0 && entry->time - file->start > global->max_file_time_range)) {
            logger_local_ng_close_file(file);
            file->full = 1;
            resort(list, file);
        } else {
            // The file's end has just moved, so it may have overtaken newer neighbours; find_file
            // expects the latest ends first.
            logger_local_ng_listnode_to_head(list, file);
        }
        if (file != list->head)
            modified_older = true;
    }
    // Entries count as logged and on disk when their buffers are written, not here.
    flush_cycle(global, modified_older, global->flush_every_batch && written > 0);
    // Entries a failed write cost, in this batch or an earlier one, fail the batch: the logger's
    // failure mode is for exactly that.
    for (LogFilePtr file = list->head; file != nullptr; file = file->previous) {
        // Runs after flush_cycle so that losses during that flush are included. The count is reset
        // each time, so a loss fails one batch and not all later ones.
        if (file->lost > 0)
            result = -1;
        file->lost = 0;
    }
    if (num_processed != nullptr)
        *num_processed = written;
    if (bytes_processed != nullptr)
        *bytes_processed = bytes;
    return result < 0 ? -1 : written;
}

int logger_local_ng_process(logger_local_ng_globals_type *global, logger_entry *log_entries, int num_records)
{
    return logger_local_ng_process_ext(global, log_entries, num_records, nullptr, nullptr);
}

// Asks for a flush of all files; the work is done by flush_cycle during a later call to
// logger_local_ng_process_ext. Waiting therefore needs another thread that keeps calling it, and
// would hang if done on that same thread.
void logger_local_ng_files_flush(logger_local_ng_globals_type *global, int dont_block)
{
    std::unique_lock<std::mutex> guard(global->logger_flush_lock);
    // Read under the lock before the request is made, so any cycle that completes afterwards is
    // seen as a change.
    uint64_t cycles = global->flush_cycles;
    global->last_flush_time = 0;
    global->full_flush_needed = 1;
    // In standard-error mode, or before initialization, processing returns without reaching
    // flush_cycle, so waiting here would not end.
    if (dont_block || global->stderr_allowed || !global->initialized)
        return;
    // Waits for the count to change, not just for a wake-up, so a spurious one does not end the
    // wait early. logger_local_ng_config_terminate raises the count too and so frees a waiter at
    // shutdown.
    global->logger_flush_cond.wait(guard, [&] { return global->flush_cycles != cycles; });
}

int logger_local_ng_time_gap(void)
{
    // Until a writer is configured the value is 0, and the answer is one day, the same as the
    // default max_time_gap.
    int gap = smallest_time_gap.load();
    return gap > 0 ? gap : 86400;
}

char *logger_local_stats_string(void)
{
    char *text = nullptr;
    const logger_local_ng_stats &s = logger_disk_stats;
    // Start, end, files, bytes and records, in this order and separated by single spaces. The
    // caller owns the text; null means it could not be allocated.
    int n = asprintf(&text, "%lu %lu %lu %lu %lu", s.qxdLoggerDiskStart.load(), s.qxdLoggerDiskEnd.load(),
                     static_cast<unsigned long>(s.qxdLoggerDiskFiles.load()),
                     static_cast<unsigned long>(s.qxdLoggerDiskBytes.load()),
                     static_cast<unsigned long>(s.qxdLoggerDiskRecords.load()));
    return n < 0 ? nullptr : text;
}
