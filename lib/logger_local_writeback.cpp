// The write-back thread of a disk writer. It starts the write-back of every range as soon as it
// is handed over and drops a range from the page cache only once the range is on disk and at
// least a few buffers of newer data have followed, or nothing new came for a while. It works on
// descriptors of its own: the writer closes, cuts and deletes its files as it always did.
#include "logger_local_writeback.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "logfile_format.h"
#include "qxlog.h"

namespace {

// Written data left in the page cache behind the newest range.
constexpr int64_t kKeepBehind = 4LL * LOG_WRITE_BUFFER;
// Ranges the thread holds at most (each with a descriptor): small flush-cycle writes do not
// pile up descriptors, and a thread far behind a slow disk takes nothing more.
constexpr int kMaxHeld = 32;
// Without new ranges for this long the thread lets go of the rest.
constexpr auto kIdle = std::chrono::seconds(1);

struct wb_range {
    int fd;
    int64_t from;
    int64_t length;
};

}  // namespace

struct logger_local_writeback {
    std::mutex lock;
    std::condition_variable work;
    std::deque<wb_range> waiting;  // handed over, not yet taken by the thread
    std::deque<int> closing;       // descriptors of removed files, to be closed by the thread
    int held = 0;                  // waiting, plus those the thread has not let go of
    bool stop = false;
    pthread_t thread{};
};

namespace {

void let_go(const wb_range &r, int64_t page)
{
    // Only whole pages leave the cache: the page this range shares with the one before it goes
    // now (that one is on disk already), the one it shares with the next goes with the next.
    int64_t from = r.from - r.from % page;
    int64_t length = r.from + r.length - from;
    // Only clean pages can leave it: wait for the write-back first.
    sync_file_range(r.fd, from, length,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    posix_fadvise(r.fd, from, length, POSIX_FADV_DONTNEED);
    close(r.fd);
}

void *writeback_main(void *arg)
{
    auto *wb = static_cast<logger_local_writeback *>(arg);
    std::deque<wb_range> sent;  // on their way to disk, oldest first
    int64_t sent_bytes = 0;
    long page = sysconf(_SC_PAGESIZE);
    auto more = [wb] { return wb->stop || !wb->waiting.empty() || !wb->closing.empty(); };
    std::unique_lock<std::mutex> lock(wb->lock);
    for (;;) {
        bool idle = false;
        if (sent.empty())
            wb->work.wait(lock, more);
        else
            idle = !wb->work.wait_for(lock, kIdle, more);
        if (wb->stop)
            break;
        std::deque<wb_range> taken;
        taken.swap(wb->waiting);
        std::deque<int> closing;
        closing.swap(wb->closing);
        lock.unlock();
        for (int fd : closing)
            close(fd);
        for (const wb_range &r : taken) {
            sync_file_range(r.fd, r.from, r.length, SYNC_FILE_RANGE_WRITE);
            sent.push_back(r);
            sent_bytes += r.length;
        }
        int released = 0;
        while (!sent.empty() && (idle || static_cast<int>(sent.size()) > kMaxHeld / 2 ||
                                 sent_bytes - sent.front().length >= kKeepBehind)) {
            sent_bytes -= sent.front().length;
            let_go(sent.front(), page > 0 ? page : 4096);
            sent.pop_front();
            released++;
        }
        lock.lock();
        wb->held -= released;
    }
    lock.unlock();
    for (const wb_range &r : sent)
        close(r.fd);
    return nullptr;
}

}  // namespace

logger_local_writeback *logger_local_writeback_new(void)
{
    auto *wb = new (std::nothrow) logger_local_writeback;
    if (wb == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    // Signals stay with the threads that wait for them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int rc = pthread_create(&wb->thread, nullptr, writeback_main, wb);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        delete wb;
        return nullptr;
    }
    // Its work is never urgent, while the writer and the threads that queue entries for it are
    // waited for. Woken beside them, it must not take their CPU: an adder it put off the CPU in
    // the middle of an add holds the queue lock, and the logger thread and every other adder wait
    // behind it. The batch class waits for the running thread's turn instead of taking the CPU on
    // wake-up (and leaves a real-time class the writer may have been given to the writer alone).
    sched_param batch{};
    batch.sched_priority = 0;
    pthread_setschedparam(wb->thread, SCHED_BATCH, &batch);
    return wb;
}

void logger_local_writeback_free(logger_local_writeback *wb)
{
    if (wb == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(wb->lock);
        wb->stop = true;
        wb->work.notify_one();
    }
    pthread_join(wb->thread, nullptr);
    for (const wb_range &r : wb->waiting)
        close(r.fd);
    for (int fd : wb->closing)
        close(fd);
    delete wb;
}

void logger_local_writeback_add(logger_local_writeback *wb, int fd, int64_t from, int64_t length)
{
    if (wb == nullptr || fd < 0 || length <= 0)
        return;
    std::lock_guard<std::mutex> guard(wb->lock);
    if (wb->held >= kMaxHeld)
        return;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return;
    wb->waiting.push_back({copy, from, length});
    wb->held++;
    wb->work.notify_one();
}

void logger_local_writeback_close(logger_local_writeback *wb, int fd)
{
    if (fd < 0)
        return;
    if (wb == nullptr) {
        close(fd);
        return;
    }
    std::lock_guard<std::mutex> guard(wb->lock);
    wb->closing.push_back(fd);
    wb->work.notify_one();
}

int logger_local_writeback_held(logger_local_writeback *wb)
{
    if (wb == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(wb->lock);
    return wb->held;
}
