// The daemon's readers-writer lock (writer preference, upgrade and downgrade, no owner).
// Read holds come and go on r_active alone while no writer is about; everything else is done
// under the lock's own mutex. Waiting threads that are cancelled undo their counts in the
// clean-up handlers.
//
// Why a lock may be destroyed as soon as the last reader has let a writer in: a reader gives its
// hold back without the mutex only while RWL_CLOSED is clear, and then its compare-and-swap on
// r_active is its last access to the lock; a writer that acquires the lock afterwards saw that
// very update. Once a writer has closed the fast path, a reader gives its hold back under the
// mutex and wakes the writer there, so the writer cannot get past its wait before the reader has
// released the mutex, and a platform mutex may be destroyed as soon as it is released (its
// release is one atomic store, after which it only wakes a sleeper by the address).
#include "rwlock.h"

#include <errno.h>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Rounds a reader waits for a writer, or a writer for the readers, before taking the slow path:
// holds are short, and sleeping and being woken cost more.
constexpr int rwl_spins = 1000;

inline void rwl_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

inline int rwl_holds(int word) { return word & ~RWL_CLOSED; }

// The read holds counted now. Under the mutex with the fast path closed the count moves only
// under the mutex, so what is read stands until the mutex is released.
inline int rwl_read_holds(const rwlock_t *rwl) { return rwl_holds(rwl->r_active.load()); }

// Sends readers through the mutex (mutex held) and returns the read holds at that moment: from
// here on no read hold is taken or given back without the mutex.
inline int rwl_close(rwlock_t *rwl) { return rwl_holds(rwl->r_active.fetch_or(RWL_CLOSED)); }

inline bool rwl_closed(const rwlock_t *rwl) { return (rwl->r_active.load(relaxed) & RWL_CLOSED) != 0; }

// One read hold taken while the fast path is open; false once a writer has closed it.
bool rwl_fast_take(rwlock_t *rwl)
{
    int v = rwl->r_active.load(relaxed);
    while ((v & RWL_CLOSED) == 0) {
        if (rwl->r_active.compare_exchange_weak(v, v + 1, std::memory_order_acquire, relaxed))
            return true;
    }
    return false;
}

// One read hold given back while the fast path is open; false once a writer has closed it. The
// swap is the reader's last access to the lock.
bool rwl_fast_give(rwlock_t *rwl)
{
    int v = rwl->r_active.load(relaxed);
    while ((v & RWL_CLOSED) == 0) {
        if (rwl->r_active.compare_exchange_weak(v, v - 1, std::memory_order_release, relaxed))
            return true;
    }
    return false;
}

// Once no writer is active or waiting (mutex held): readers may take the fast path again, and
// readers sleeping only because of writers that are gone (a cancelled writer or upgrader) are
// woken, as they would otherwise sleep until the next write unlock.
int rwl_writers_gone(rwlock_t *rwl)
{
    if (rwl->w_active != 0 || rwl->w_wait != 0)
        return 0;
    rwl->r_active.fetch_and(~RWL_CLOSED);
    if (rwl->r_wait > 0)
        return pthread_cond_broadcast(&rwl->read);
    return 0;
}

// Wakes the writer side: every waiter while an upgrader waits (a signalled plain writer would
// only go back to sleep and the upgrader would never wake), else exactly one writer.
int rwl_wake_writers(rwlock_t *rwl)
{
    if (rwl->u_wait > 0)
        return pthread_cond_broadcast(&rwl->write);
    return pthread_cond_signal(&rwl->write);
}

// Shared by write unlock and downgrade: writers first, readers only when no writer waits.
int rwl_wake_after_write(rwlock_t *rwl)
{
    if (rwl->w_wait > 0)
        return rwl_wake_writers(rwl);
    return rwl_writers_gone(rwl);
}

}  // namespace

int rwl_init_internal(rwlock_t *rwl, const char *file, int line)
{
    (void)file;
    (void)line;
    rwl->r_active.store(0);
    rwl->w_active = 0;
    rwl->r_wait = 0;
    rwl->w_wait = 0;
    rwl->u_wait = 0;
    int status = pthread_mutex_init(&rwl->mutex, nullptr);
    if (status != 0)
        return status;
    status = pthread_cond_init(&rwl->read, nullptr);
    if (status != 0) {
        pthread_mutex_destroy(&rwl->mutex);
        return status;
    }
    status = pthread_cond_init(&rwl->write, nullptr);
    if (status != 0) {
        pthread_cond_destroy(&rwl->read);
        pthread_mutex_destroy(&rwl->mutex);
        return status;
    }
    rwl->valid = RWLOCK_VALID;
    return 0;
}

int rwl_destroy(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    if (rwl_read_holds(rwl) > 0 || rwl->w_active || rwl->r_wait != 0 || rwl->w_wait != 0) {
        pthread_mutex_unlock(&rwl->mutex);
        return EBUSY;
    }
    rwl->valid = 0;
    status = pthread_mutex_unlock(&rwl->mutex);
    if (status != 0)
        return status;
    int status1 = pthread_mutex_destroy(&rwl->mutex);
    int status2 = pthread_cond_destroy(&rwl->read);
    int status3 = pthread_cond_destroy(&rwl->write);
    if (status1 != 0)
        return status1;
    return status2 != 0 ? status2 : status3;
}

void rwl_readcleanup(void *arg)
{
    rwlock_t *rwl = static_cast<rwlock_t *>(arg);
    rwl->r_wait--;
    pthread_mutex_unlock(&rwl->mutex);
}

void rwl_writecleanup(void *arg)
{
    rwlock_t *rwl = static_cast<rwlock_t *>(arg);
    rwl->w_wait--;
    rwl_writers_gone(rwl);
    pthread_mutex_unlock(&rwl->mutex);
}

void rwl_upgradecleanup(void *arg)
{
    rwlock_t *rwl = static_cast<rwlock_t *>(arg);
    rwl->w_wait--;
    rwl->u_wait--;
    rwl->r_active++;
    rwl_writers_gone(rwl);
    pthread_mutex_unlock(&rwl->mutex);
}

int rwl_readlock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    if (rwl_fast_take(rwl))
        return 0;
    // A writer's hold is short: waiting for it a moment spares the sleep and the wake-up call.
    for (int spin = 0; spin < rwl_spins && rwl_closed(rwl); spin++)
        rwl_cpu_relax();
    if (rwl_fast_take(rwl))
        return 0;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    if (rwl->w_active || rwl->w_wait) {
        rwl->r_wait++;
        pthread_cleanup_push(rwl_readcleanup, rwl);
        while (rwl->w_active || rwl->w_wait) {
            status = pthread_cond_wait(&rwl->read, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->r_wait--;
    }
    if (status == 0)
        rwl->r_active++;
    pthread_mutex_unlock(&rwl->mutex);
    return status;
}

int rwl_readtrylock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    if (rwl_fast_take(rwl))
        return 0;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    int result = 0;
    if (rwl->w_active)
        result = EBUSY;
    else
        rwl->r_active++;
    status = pthread_mutex_unlock(&rwl->mutex);
    return status != 0 ? status : result;
}

int rwl_readunlock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    if (rwl_fast_give(rwl))
        return 0;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    int result = 0;
    if (rwl_holds(--rwl->r_active) == 0 && rwl->w_wait > 0)
        result = rwl_wake_writers(rwl);
    status = pthread_mutex_unlock(&rwl->mutex);
    return status != 0 ? status : result;
}

int rwl_writelock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    int holds = rwl_close(rwl);
    if (rwl->w_active || holds > 0 || rwl->u_wait > 0) {
        // Counted as waiting, so the fast path stays closed while the mutex is let go.
        rwl->w_wait++;
        if (!rwl->w_active && rwl->u_wait == 0) {
            // Only readers are in the way, and they leave within a moment.
            pthread_mutex_unlock(&rwl->mutex);
            for (int spin = 0; spin < rwl_spins && rwl_read_holds(rwl) > 0; spin++)
                rwl_cpu_relax();
            // A mutex that was taken a moment ago and now fails is beyond repair by this lock.
            status = pthread_mutex_lock(&rwl->mutex);
            if (status != 0)
                return status;
        }
        pthread_cleanup_push(rwl_writecleanup, rwl);
        while (rwl->w_active || rwl_read_holds(rwl) > 0 || rwl->u_wait > 0) {
            status = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->w_wait--;
    }
    if (status == 0)
        rwl->w_active = 1;
    else
        rwl_writers_gone(rwl);
    pthread_mutex_unlock(&rwl->mutex);
    return status;
}

int rwl_writetrylock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    int result = 0;
    if (rwl_close(rwl) > 0 || rwl->w_active) {
        result = EBUSY;
        rwl_writers_gone(rwl);
    } else {
        rwl->w_active = 1;
    }
    status = pthread_mutex_unlock(&rwl->mutex);
    return result != 0 ? result : status;
}

int rwl_writeunlock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    rwl->w_active = 0;
    status = rwl_wake_after_write(rwl);
    if (status != 0) {
        pthread_mutex_unlock(&rwl->mutex);
        return status;
    }
    return pthread_mutex_unlock(&rwl->mutex);
}

int rwl_upgrade(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    if (rwl_close(rwl) > 1 || rwl->w_active) {
        rwl->w_wait++;
        rwl->u_wait++;
        rwl->r_active--;
        pthread_cleanup_push(rwl_upgradecleanup, rwl);
        while (rwl->w_active || rwl_read_holds(rwl) > 0) {
            status = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->w_wait--;
        rwl->u_wait--;
        rwl->r_active++;
    }
    if (status == 0) {
        rwl->w_active = 1;
        rwl->r_active--;
    } else {
        rwl_writers_gone(rwl);
    }
    pthread_mutex_unlock(&rwl->mutex);
    return status;
}

int rwl_downgrade(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    rwl->w_active = 0;
    rwl->r_active++;
    status = rwl_wake_after_write(rwl);
    if (status != 0) {
        pthread_mutex_unlock(&rwl->mutex);
        return status;
    }
    return pthread_mutex_unlock(&rwl->mutex);
}

void rwl_print(void)
{
}
