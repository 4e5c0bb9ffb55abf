// The daemon's readers-writer lock: writers preferred, a read hold can be turned into the write
// hold and back. It keeps no owner, so a read hold taken by one thread may be released by another
// (the thread-start handshake relies on that). Embedded in the structure it guards.
//
// While no writer holds or waits, a read hold and its release are one atomic operation on the
// reader count and never touch the mutex; a writer sets the writer bit beside the count, which
// sends new readers to the mutex and condition variables until the writers are gone. A lock that
// every request takes can spread its reader count over cache-line slots (rwl_spread), so that
// readers on different cores never write the same line.
#pragma once

#include <pthread.h>

#include <atomic>

#define RWLOCK_VALID 0xFACADE

// One cache line of reader count; readers add to the slot of their thread, a release may land in
// another slot, so only the sum over the slots (plus r_active) means anything.
struct rwl_read_slot {
    alignas(64) std::atomic<long> holds;
};
#define RWLOCK_SPREAD_SLOTS 32
// What a spread lock allocates: the slots (where rwlock_t::spread points) and the lock's own
// waiting setting, on a line of its own.
struct rwl_spread_block {
    rwl_read_slot slots[RWLOCK_SPREAD_SLOTS];
    alignas(64) std::atomic<int> reader_spins;
};
// Rounds a reader that finds a writer about watches for it before it sleeps, unless set per lock.
#define RWLOCK_READER_SPINS 512

// The read holds, and in the top bit whether a writer holds or waits: one word, so that the
// release of the last hold learns in the same step whether a writer waits for it (and a lock
// whose last reader is gone may be destroyed at once, as the thread-start handshake does). Reads
// as the number of holds.
class rwl_reader_word {
public:
    static constexpr unsigned WRITER = 1u << 31;
    // Of a spread lock only: a writer sleeps until the read holds drain, so a release must wake
    // it. Without it a release through a slot never takes the mutex.
    static constexpr unsigned DRAIN_WAIT = 1u << 30;
    // Follows w_active: a writer waiting for another one watches it instead of sleeping at once.
    static constexpr unsigned HELD = 1u << 29;
    static constexpr unsigned FLAGS = WRITER | DRAIN_WAIT | HELD;
    constexpr rwl_reader_word(int holds = 0) : word(static_cast<unsigned>(holds)) {}
    operator int() const { return static_cast<int>(word.load() & ~FLAGS); }
    rwl_reader_word &operator=(int holds)
    {
        unsigned w = word.load();
        while (!word.compare_exchange_weak(w, (w & FLAGS) | static_cast<unsigned>(holds))) {
        }
        return *this;
    }
    std::atomic<unsigned> word;
};

typedef struct rwlock_tag {
    pthread_mutex_t mutex;    // guards the waiting counts; the fast read path never takes it
    pthread_cond_t read;      // waiting readers
    pthread_cond_t write;     // waiting writers and waiting upgraders
    int valid;                // RWLOCK_VALID while usable, 0 after a successful destroy
    rwl_reader_word r_active; // read holds (of a spread lock: only its writer bit) and the writer bit
    int w_active;             // 1 while a writer holds the lock
    int r_wait;               // readers waiting on read
    int w_wait;               // writers waiting on write, waiting upgraders included
    int u_wait;               // upgraders waiting on write (each also counted in w_wait)
    std::atomic<rwl_read_slot *> spread;  // RWLOCK_SPREAD_SLOTS reader slots, or null
} rwlock_t;

// Static set-up without a call (module-level locks).
#define RWL_INITIALIZER \
    {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, RWLOCK_VALID, 0, 0, 0, 0, 0, nullptr}

// Every operation returns 0 or a platform error number: EINVAL for a lock that is not
// initialised (or destroyed), EBUSY from the try forms and from destroying a lock in use.
// The lock is not recursive: a thread holding a read hold must not ask for another read hold or
// for the write hold on the same lock; it upgrades instead.

// file and line are accepted for call-site tracing and not used.
int rwl_init_internal(rwlock_t *rwl, const char *file, int line);
#define rwl_init(rwl) rwl_init_internal((rwl), NULL, -1)
// EBUSY (lock unchanged and usable) while held or awaited.
int rwl_destroy(rwlock_t *rwl);

// Gives a free lock the spread reader count (about 2 KB) for long-lived locks that every request
// takes. A release of a spread lock may still look at the lock after its count went down, so a
// spread lock must outlive every release (no handshake locks). EBUSY while the lock is held or
// awaited, ENOMEM when the slots cannot be allocated (the lock keeps working with its shared
// count). Doing it twice is harmless. The slots are freed by rwl_destroy.
int rwl_spread(rwlock_t *rwl);
// How long the readers of a spread lock that find a writer about watch for it before they sleep,
// in rounds of a pause each (RWLOCK_READER_SPINS unless set). For a lock whose write holds are
// short and frequent, on threads that have cores of their own, where a sleep and its wake-up cost
// far more than the hold. EINVAL when the lock is not spread or spins is negative.
int rwl_reader_spin(rwlock_t *rwl, int spins);
// Read holds now granted, whichever count they are in; for tests and diagnostics.
long rwl_read_holds(rwlock_t *rwl);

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
