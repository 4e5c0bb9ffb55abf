// The daemon's readers-writer lock (writer preference, upgrade and downgrade, no owner).
// Readers touch only the reader count while no writer is about; writers, upgraders and every
// thread that must wait go through the mutex. A writer first announces itself (w_wait, then
// w_active) and only then looks at the reader count, while a reader first counts itself and only
// then looks for writers: whichever comes second sees the other. Waiting threads that are
// cancelled undo their counts in the clean-up handlers.
#include "rwlock.h"

#include <errno.h>

#include <new>

namespace {

std::atomic<unsigned> rwl_next_slot{0};

// Threads take slots round robin: with fewer threads than slots no two readers share a line.
rwl_read_slot &rwl_my_slot(rwl_read_slot *slots)
{
    thread_local unsigned slot = rwl_next_slot.fetch_add(1, std::memory_order_relaxed) % RWLOCK_SPREAD_SLOTS;
    return slots[slot];
}

long rwl_holds(rwlock_t *rwl)
{
    long holds = rwl->r_active.load();
    if (rwl_read_slot *slots = rwl->spread.load(std::memory_order_acquire)) {
        for (int i = 0; i < RWLOCK_SPREAD_SLOTS; i++)
            holds += slots[i].holds.load();
    }
    return holds;
}

bool rwl_writers_about(rwlock_t *rwl)
{
    return rwl->w_active.load() != 0 || rwl->w_wait.load() != 0;
}

void rwl_count_reader(rwlock_t *rwl)
{
    if (rwl_read_slot *slots = rwl->spread.load(std::memory_order_acquire))
        rwl_my_slot(slots).holds.fetch_add(1);
    else
        rwl->r_active.fetch_add(1);
}

// Takes one reader off the count; true when the count may now be zero (a spread count cannot
// tell without summing, which only a waiting writer's wake-up needs).
bool rwl_uncount_reader(rwlock_t *rwl)
{
    if (rwl_read_slot *slots = rwl->spread.load(std::memory_order_acquire)) {
        rwl_my_slot(slots).holds.fetch_sub(1);
        return true;
    }
    return rwl->r_active.fetch_sub(1) == 1;
}

// Readers sleeping only because of writers that are gone (a cancelled writer or upgrader) would
// otherwise sleep until the next write unlock.
int rwl_release_readers_if_clear(rwlock_t *rwl)
{
    if (rwl->w_active == 0 && rwl->w_wait == 0 && rwl->r_wait > 0)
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
    if (rwl->r_wait > 0)
        return pthread_cond_broadcast(&rwl->read);
    return 0;
}

// Gives back a read hold (or a reader's count that met a writer). The last reader out wakes the
// writers waiting for it; it takes the mutex for that, so a writer between its look at the count
// and its sleep cannot miss the wake-up.
int rwl_release_read(rwlock_t *rwl)
{
    if (!rwl_uncount_reader(rwl) || rwl->w_wait.load() == 0)
        return 0;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    int result = 0;
    if (rwl->w_wait > 0 && rwl_holds(rwl) <= 0)
        result = rwl_wake_writers(rwl);
    status = pthread_mutex_unlock(&rwl->mutex);
    return status != 0 ? status : result;
}

// The read hold without the mutex: counted first, then checked for writers, undone if one is about.
bool rwl_try_fast_read(rwlock_t *rwl)
{
    if (rwl_writers_about(rwl))
        return false;
    rwl_count_reader(rwl);
    if (!rwl_writers_about(rwl))
        return true;
    rwl_release_read(rwl);
    return false;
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
    rwl->spread = nullptr;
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
    if (rwl_holds(rwl) > 0 || rwl->w_active || rwl->r_wait != 0 || rwl->w_wait != 0) {
        pthread_mutex_unlock(&rwl->mutex);
        return EBUSY;
    }
    rwl->valid = 0;
    status = pthread_mutex_unlock(&rwl->mutex);
    if (status != 0)
        return status;
    delete[] rwl->spread.exchange(nullptr);
    int status1 = pthread_mutex_destroy(&rwl->mutex);
    int status2 = pthread_cond_destroy(&rwl->read);
    int status3 = pthread_cond_destroy(&rwl->write);
    if (status1 != 0)
        return status1;
    return status2 != 0 ? status2 : status3;
}

int rwl_spread(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    int result = 0;
    if (rwl_holds(rwl) > 0 || rwl->w_active || rwl->r_wait != 0 || rwl->w_wait != 0) {
        result = EBUSY;
    } else if (rwl->spread.load() == nullptr) {
        // A hold counted in r_active and released through a slot (or the reverse) still sums
        // right, so readers racing with the switch need no care.
        auto *slots = new (std::nothrow) rwl_read_slot[RWLOCK_SPREAD_SLOTS]();
        if (slots == nullptr)
            result = ENOMEM;
        else
            rwl->spread.store(slots, std::memory_order_release);
    }
    status = pthread_mutex_unlock(&rwl->mutex);
    return result != 0 ? result : status;
}

long rwl_read_holds(rwlock_t *rwl)
{
    return rwl_holds(rwl);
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
    if (rwl_try_fast_read(rwl))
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
    // Writers look at the count only with the mutex held, so this hold cannot slip past one.
    if (status == 0)
        rwl->r_active++;
    pthread_mutex_unlock(&rwl->mutex);
    return status;
}

int rwl_readtrylock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    if (rwl_try_fast_read(rwl))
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
    return rwl_release_read(rwl);
}

int rwl_writelock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    // Announced before the count is read: from here on no new reader stays counted.
    rwl->w_wait++;
    if (rwl->w_active || rwl_holds(rwl) > 0 || rwl->u_wait > 0) {
        pthread_cleanup_push(rwl_writecleanup, rwl);
        while (rwl->w_active || rwl_holds(rwl) > 0 || rwl->u_wait > 0) {
            status = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
    }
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
    if (rwl->w_active) {
        result = EBUSY;
    } else {
        rwl->w_active = 1;
        if (rwl_holds(rwl) > 0) {
            rwl->w_active = 0;
            rwl_release_readers_if_clear(rwl);
            result = EBUSY;
        }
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
    rwl->w_wait++;
    rwl->u_wait++;
    if (rwl->w_active || rwl_holds(rwl) > 1) {
        // The caller's own hold is given up while it waits; it may sit in a reader slot, but
        // only the sum counts.
        rwl->r_active--;
        pthread_cleanup_push(rwl_upgradecleanup, rwl);
        while (rwl->w_active || rwl_holds(rwl) > 0) {
            status = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->r_active++;
    }
    if (status == 0) {
        rwl->w_active = 1;
        rwl->r_active--;
    }
    rwl->w_wait--;
    rwl->u_wait--;
    if (status != 0)
        rwl_release_readers_if_clear(rwl);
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
