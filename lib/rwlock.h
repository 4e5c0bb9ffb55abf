// The daemon's readers-writer lock: one mutex and two condition variables, writers preferred,
// a read hold can be turned into the write hold and back. It keeps no owner, so a read hold taken
// by one thread may be released by another (the thread-start handshake relies on that).
// Embedded in the structure it guards; never allocated on its own.
#pragma once

#include <pthread.h>

#define RWLOCK_VALID 0xFACADE

typedef struct rwlock_tag {
    pthread_mutex_t mutex;  // guards every other field; held only inside the operations below
    pthread_cond_t read;    // waiting readers
    pthread_cond_t write;   // waiting writers and waiting upgraders
    int valid;              // RWLOCK_VALID while usable, 0 after a successful destroy
    int r_active;           // read holds granted
    int w_active;           // 1 while a writer holds the lock
    int r_wait;             // readers waiting on read
    int w_wait;             // writers waiting on write, waiting upgraders included
    int u_wait;             // upgraders waiting on write (each also counted in w_wait)
} rwlock_t;

// Static set-up without a call (module-level locks).
#define RWL_INITIALIZER \
    {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, RWLOCK_VALID, 0, 0, 0, 0, 0}

// Every operation returns 0 or a platform error number: EINVAL for a lock that is not
// initialised (or destroyed), EBUSY from the try forms and from destroying a lock in use.
// The lock is not recursive: a thread holding a read hold must not ask for another read hold or
// for the write hold on the same lock; it upgrades instead.

// file and line are accepted for call-site tracing and not used.
int rwl_init_internal(rwlock_t *rwl, const char *file, int line);
#define rwl_init(rwl) rwl_init_internal((rwl), NULL, -1)
// EBUSY (lock unchanged and usable) while held or awaited.
int rwl_destroy(rwlock_t *rwl);

int rwl_readlock(rwlock_t *rwl);
// EBUSY only while a writer is active; waiting writers do not make it fail.
int rwl_readtrylock(rwlock_t *rwl);
int rwl_readunlock(rwlock_t *rwl);

int rwl_writelock(rwlock_t *rwl);
// EBUSY while a writer is active or any read hold exists; waiters do not make it fail.
int rwl_writetrylock(rwlock_t *rwl);
int rwl_writeunlock(rwlock_t *rwl);

// Turns the caller's read hold into the write hold. CAUTION: while it waits for other readers
// the caller's read hold is given up, so another writer (or another upgrader) may change the
// guarded data before this call returns. Re-validate whatever was read under the read hold
// after upgrading. On failure the caller still holds its read hold.
int rwl_upgrade(rwlock_t *rwl);
// Turns the caller's write hold into a read hold; waiting writers are woken first.
int rwl_downgrade(rwlock_t *rwl);

// Kept for the shutdown sequence; does nothing.
void rwl_print(void);

// Cancellation clean-up handlers of the waiting loops (argument: the rwlock_t); not for users.
void rwl_readcleanup(void *arg);
void rwl_writecleanup(void *arg);
void rwl_upgradecleanup(void *arg);
