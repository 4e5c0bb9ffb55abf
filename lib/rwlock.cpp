// The daemon's readers-writer lock (writer preference, upgrade and downgrade, no owner).
// Bookkeeping is done under the lock's own mutex, but for the readers' fast path on r_active;
// waiting threads that are cancelled undo their counts in the clean-up handlers.
#include "rwlock.h"

#include <errno.h>

namespace {

// Rounds a reader waits for a writer, or a writer for the readers, before going to sleep.
constexpr int rwl_spins = 2000;

inline void rwl_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A writer counts itself waiting before it looks at the readers and becomes active before it
// stops waiting, so w_wait is read first: read the other way round, a reader could miss a
// writer that turned active between the two loads.
inline bool rwl_writer_present(const rwlock_t *rwl) { return rwl->w_wait.load() != 0 || rwl->w_active.load() != 0; }

// Wakes the writer side: every waiter while an upgrader waits (a signalled plain writer would
// only go back to sleep and the upgrader would never wake), else exactly one writer.
int rwl_wake_writers(rwlock_t *rwl)
{
    if (rwl->u_wait > 0)
        return pthread_cond_broadcast(&rwl->write);
    return pthread_cond_signal(&rwl->write);
}

// Takes back a read hold counted by the fast path that met a writer (mutex held); the writer may
// be waiting for exactly that hold to go.
void rwl_read_backout(rwlock_t *rwl)
{
    if (rwl->r_active.fetch_sub(1) == 1 && rwl->w_wait > 0)
        rwl_wake_writers(rwl);
}

// Readers sleeping only because of writers that are gone (a cancelled writer or upgrader) would
// otherwise sleep until the next write unlock.
int rwl_release_readers_if_clear(rwlock_t *rwl)
{
    if (rwl->w_active == 0 && rwl->w_wait == 0 && rwl->r_wait > 0)
        return pthread_cond_broadcast(&rwl->read);
    return 0;
}

// Shared by write unlock and downgrade: writers first, readers only when no writer waits.
int rwl_wake_after_write(rwlock_t *rwl)
{
    if (rwl->w_wait > 0)
        return rwl_wake_writers(rwl);
    if (rwl->r_wait > 0)
        return pthread_cond_broadcast(&rwl->read);
    return 0;
}

}  // namespace

int rwl_init_internal(rwlock_t *rwl, const char *file, int line)
{
    (void)file;
    (void)line;
    rwl->r_active = 0;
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
    if (rwl->r_active > 0 || rwl->w_active || rwl->r_wait != 0 || rwl->w_wait != 0) {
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
    rwl_release_readers_if_clear(rwl);
    pthread_mutex_unlock(&rwl->mutex);
}

void rwl_upgradecleanup(void *arg)
{
    rwlock_t *rwl = static_cast<rwlock_t *>(arg);
    rwl->w_wait--;
    rwl->u_wait--;
    rwl->r_active++;
    rwl_release_readers_if_clear(rwl);
    pthread_mutex_unlock(&rwl->mutex);
}

int rwl_readlock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    // A writer's hold is short: waiting for it a moment spares the sleep and the wake-up call.
    for (int spin = 0; spin < rwl_spins && rwl_writer_present(rwl); spin++)
        rwl_cpu_relax();
    bool counted = false;
    if (!rwl_writer_present(rwl)) {
        rwl->r_active.fetch_add(1);
        if (!rwl_writer_present(rwl))
            return 0;
        counted = true;
    }
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0) {
        if (counted)
            rwl_readunlock(rwl);
        return status;
    }
    if (counted) {
        // Writers change only under the mutex: what is seen now stands.
        if (!rwl_writer_present(rwl)) {
            pthread_mutex_unlock(&rwl->mutex);
            return 0;
        }
        rwl_read_backout(rwl);
    }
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
    rwl->r_active.fetch_add(1);
    if (!rwl_writer_present(rwl))
        return 0;
    // Only an active writer refuses; a waiting one is decided under the mutex.
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0) {
        rwl_readunlock(rwl);
        return status;
    }
    int result = 0;
    if (rwl->w_active) {
        rwl_read_backout(rwl);
        result = EBUSY;
    }
    status = pthread_mutex_unlock(&rwl->mutex);
    return status != 0 ? status : result;
}

int rwl_readunlock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    if (rwl->r_active.fetch_sub(1) != 1 || rwl->w_wait.load() == 0)
        return 0;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    int result = 0;
    if (rwl->r_active == 0 && rwl->w_wait > 0)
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
    // Counted as waiting before looking at the readers, so that no new reader slips past.
    rwl->w_wait++;
    if (rwl->w_active || rwl->r_active > 0 || rwl->u_wait > 0) {
        if (rwl->u_wait == 0) {
            // Readers and another writer's hold leave within a moment; sleeping and being woken
            // costs more.
            pthread_mutex_unlock(&rwl->mutex);
            for (int spin = 0; spin < rwl_spins && (rwl->r_active.load() > 0 || rwl->w_active.load() != 0); spin++)
                rwl_cpu_relax();
            status = pthread_mutex_lock(&rwl->mutex);
            if (status != 0) {
                rwl->w_wait--;
                return status;
            }
        }
        pthread_cleanup_push(rwl_writecleanup, rwl);
        while (rwl->w_active || rwl->r_active > 0 || rwl->u_wait > 0) {
            status = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
    }
    // Active before no longer waiting: readers must see one or the other all along.
    if (status == 0)
        rwl->w_active = 1;
    rwl->w_wait--;
    if (status != 0)
        rwl_release_readers_if_clear(rwl);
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
    rwl->w_wait++;
    if (rwl->w_active || rwl->r_active > 0)
        result = EBUSY;
    else
        rwl->w_active = 1;
    rwl->w_wait--;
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
    // Counted as a waiting upgrader (own hold given up) before looking at the other readers.
    rwl->w_wait++;
    rwl->u_wait++;
    rwl->r_active--;
    if (rwl->w_active || rwl->r_active > 0) {
        pthread_cleanup_push(rwl_upgradecleanup, rwl);
        while (rwl->w_active || rwl->r_active > 0) {
            status = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
    }
    if (status == 0) {
        rwl->w_active = 1;
        rwl->w_wait--;
        rwl->u_wait--;
    } else {
        rwl->w_wait--;
        rwl->u_wait--;
        rwl->r_active++;
        rwl_release_readers_if_clear(rwl);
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
    rwl->r_active++;
    rwl->w_active = 0;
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
