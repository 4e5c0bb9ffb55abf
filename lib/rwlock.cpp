// The daemon's readers-writer lock (writer preference, upgrade and downgrade, no owner).
// All bookkeeping is done under the lock's own mutex; waiting threads that are cancelled undo
// their counts in the clean-up handlers.
#include "rwlock.h"

#include <errno.h>

namespace {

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
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    int result = 0;
    rwl->r_active--;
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
    if (rwl->w_active || rwl->r_active > 0 || rwl->u_wait > 0) {
        rwl->w_wait++;
        pthread_cleanup_push(rwl_writecleanup, rwl);
        while (rwl->w_active || rwl->r_active > 0 || rwl->u_wait > 0) {
            status = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->w_wait--;
        if (status != 0)
            rwl_release_readers_if_clear(rwl);
    }
    if (status == 0)
        rwl->w_active = 1;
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
    if (rwl->w_active || rwl->r_active > 0)
        result = EBUSY;
    else
        rwl->w_active = 1;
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
    if (rwl->w_active || rwl->r_active > 1) {
        rwl->w_wait++;
        rwl->u_wait++;
        rwl->r_active--;
        pthread_cleanup_push(rwl_upgradecleanup, rwl);
        while (rwl->w_active || rwl->r_active > 0) {
            status = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->w_wait--;
        rwl->u_wait--;
        rwl->r_active++;
        if (status != 0)
            rwl_release_readers_if_clear(rwl);
    }
    if (status == 0) {
        rwl->w_active = 1;
        rwl->r_active--;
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
