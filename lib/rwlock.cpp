// The daemon's readers-writer lock (writer preference, upgrade and downgrade, no owner).
// Readers touch only the reader count while no writer is about; writers, upgraders and every
// thread that must wait go through the mutex. A writer first announces itself (w_wait, then
// w_active) and only then looks at the reader count, while a reader first counts itself and only
// then looks for writers: whichever comes second sees the other. Waiting threads that are
// cancelled undo their counts in the clean-up handlers.
#include "rwlock.h"

#include <errno.h>

#include <cstddef>

#include <new>

#include "thread_slot.h"

namespace {

constexpr unsigned RWL_WRITER = rwl_reader_word::WRITER;
constexpr unsigned RWL_DRAIN_WAIT = rwl_reader_word::DRAIN_WAIT;
constexpr unsigned RWL_HELD = rwl_reader_word::HELD;
constexpr unsigned RWL_FLAGS = rwl_reader_word::FLAGS;

// A reader counts in the slot of its thread: threads alive together, up to RWLOCK_SPREAD_SLOTS of
// them, never share a line.
rwl_read_slot &rwl_my_slot(rwl_read_slot *slots) { return slots[thread_slot() % RWLOCK_SPREAD_SLOTS]; }

rwl_spread_block *rwl_block_of(rwl_read_slot *slots)
{
    static_assert(offsetof(rwl_spread_block, slots) == 0, "the slots open the block");
    return reinterpret_cast<rwl_spread_block *>(slots);
}

unsigned rwl_word(rwlock_t *rwl)
{
    return rwl->r_active.word.load();
}

long rwl_holds(rwlock_t *rwl)
{
    long holds = static_cast<int>(rwl->r_active);
    if (rwl_read_slot *slots = rwl->spread.load(std::memory_order_acquire)) {
        for (int i = 0; i < RWLOCK_SPREAD_SLOTS; i++)
            holds += slots[i].holds.load();
    }
    return holds;
}

// Adds to or takes from the read holds without waking anyone: grants made under the mutex and
// the upgrader's own hold. A spread lock keeps its word at zero holds, so a release through a
// slot never borrows from the writer bit.
void rwl_add_holds(rwlock_t *rwl, int delta)
{
    if (rwl_read_slot *slots = rwl->spread.load(std::memory_order_acquire))
        rwl_my_slot(slots).holds.fetch_add(delta);
    else
        rwl->r_active.word.fetch_add(static_cast<unsigned>(delta));
}

// The writer bit follows w_active and w_wait; called under the mutex after they change. Set
// before a writer looks at the count, so no reader counted after that look stays counted.
void rwl_sync_writer_bit(rwlock_t *rwl)
{
    if (rwl->w_active) {
        rwl->r_active.word.fetch_or(RWL_WRITER | RWL_HELD);
    } else if (rwl->w_wait > 0) {
        rwl->r_active.word.fetch_or(RWL_WRITER);
        rwl->r_active.word.fetch_and(~RWL_HELD);
    } else {
        rwl->r_active.word.fetch_and(~(RWL_WRITER | RWL_DRAIN_WAIT | RWL_HELD));
    }
}

// Before a writer or upgrader sleeps until the read holds of a spread lock drain (mutex held):
// raises the flag that makes releases wake it, and tells the caller to look at the count once
// more, as a release that came before the flag did not see it. The flag stays up until no writer
// is about.
bool rwl_raise_drain_wait(rwlock_t *rwl)
{
    if (rwl->spread.load(std::memory_order_acquire) == nullptr ||
        (rwl->r_active.word.load() & RWL_DRAIN_WAIT) != 0)
        return false;
    rwl->r_active.word.fetch_or(RWL_DRAIN_WAIT);
    return true;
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

// The last reader out wakes the writers waiting for it. It takes the mutex for that, so a writer
// between its look at the count and its sleep cannot miss the wake-up; with release_hold it also
// gives back its hold on the shared count there.
int rwl_wake_drained_writers(rwlock_t *rwl, bool release_hold)
{
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    if (release_hold)
        rwl->r_active.word.fetch_sub(1);
    int result = 0;
    if (rwl->w_wait > 0 && rwl_holds(rwl) <= 0)
        result = rwl_wake_writers(rwl);
    status = pthread_mutex_unlock(&rwl->mutex);
    return status != 0 ? status : result;
}

// Gives back a read hold. On the shared count the step that takes the hold away is the last
// touch of the lock, unless it is the last hold while a writer is about: that one is given back
// under the mutex, so the writer (which looks at the count only under the mutex) cannot take the
// lock, and perhaps destroy it as the thread-start handshake does, before the wake-up is done.
// A spread count looks at the drain flag after its step (spread locks outlive their readers): a
// writer raises it before it sleeps and then looks at the count again, so either the writer sees
// this release or the release sees the flag.
int rwl_release_read(rwlock_t *rwl)
{
    if (rwl_read_slot *slots = rwl->spread.load(std::memory_order_acquire)) {
        rwl_my_slot(slots).holds.fetch_sub(1);
        if ((rwl_word(rwl) & RWL_DRAIN_WAIT) == 0)
            return 0;
        return rwl_wake_drained_writers(rwl, false);
    }
    unsigned word = rwl_word(rwl);
    while ((word & RWL_WRITER) == 0 || (word & ~RWL_FLAGS) != 1) {
        if (rwl->r_active.word.compare_exchange_weak(word, word - 1))
            return 0;
    }
    return rwl_wake_drained_writers(rwl, true);
}

// The read hold without the mutex, only while the writer bit is clear.
bool rwl_try_fast_read(rwlock_t *rwl)
{
    if (rwl_read_slot *slots = rwl->spread.load(std::memory_order_acquire)) {
        if (rwl_word(rwl) & RWL_WRITER)
            return false;
        // Counted first, then checked: a writer sets its bit before it sums the slots.
        rwl_my_slot(slots).holds.fetch_add(1);
        if ((rwl_word(rwl) & RWL_WRITER) == 0)
            return true;
        rwl_release_read(rwl);
        return false;
    }
    unsigned word = rwl_word(rwl);
    while ((word & RWL_WRITER) == 0) {
        if (rwl->r_active.word.compare_exchange_weak(word, word + 1))
            return true;
    }
    return false;
}

// One step of a busy wait: tells the core that this is a spin, so that it yields the pipeline
// and does not flood the line being watched with loads.
inline void rwl_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Write holds on the request path last well under a microsecond to a few: a reader that finds a
// writer about watches the writer bit for a few microseconds before it queues on the mutex and
// sleeps, which would cost it (and the writer's unlock) a system call each. Bounded, so that a
// reader on a busy machine still goes to sleep behind a long or preempted writer.
constexpr int rwl_reader_spins = RWLOCK_READER_SPINS;
// A writer waiting for read holds to drain or for another writer's hold to end looks this many
// times, a few pauses apart, before it sleeps (an upgrader in the way sends it to sleep at once).
constexpr int rwl_writer_spins = 128;
constexpr int rwl_writer_spin_pauses = 8;

// A reader's short wait for the writer bit to go down, then one more try without the mutex.
bool rwl_spin_fast_read(rwlock_t *rwl)
{
    int spins = rwl_reader_spins;
    if (rwl_read_slot *slots = rwl->spread.load(std::memory_order_acquire))
        spins = rwl_block_of(slots)->reader_spins.load(std::memory_order_relaxed);
    for (int i = 0; i < spins; i++) {
        if ((rwl->r_active.word.load(std::memory_order_relaxed) & RWL_WRITER) == 0)
            return rwl_try_fast_read(rwl);
        rwl_pause();
    }
    return false;
}

// A writer that has announced itself (counted in w_wait, the writer bit up) and waits for read
// holds or for another writer: it lets the mutex go and watches the count and the other writer's
// bit for a while, so that they can finish without a wake-up on either side (a writer asleep
// would also keep the readers off until it has woken). Spends from *budget; true when the way
// looked clear (the caller takes the mutex and looks again).
bool rwl_spin_writer(rwlock_t *rwl, int *budget)
{
    while (*budget > 0) {
        (*budget)--;
        if ((rwl_word(rwl) & RWL_HELD) == 0 && rwl_holds(rwl) <= 0)
            return true;
        for (int p = 0; p < rwl_writer_spin_pauses; p++)
            rwl_pause();
    }
    return false;
}

}  // namespace

int rwl_init_internal(rwlock_t *rwl, const char *file, int line)
{
    (void)file;
    (void)line;
    rwl->r_active.word.store(0);
    rwl->w_active = 0;
    rwl->r_wait = 0;
    rwl->w_wait = 0;
    rwl->u_wait = 0;
    rwl->spread.store(nullptr);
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

namespace {

bool rwl_in_use(rwlock_t *rwl)
{
    return rwl_holds(rwl) > 0 || rwl->w_active || rwl->r_wait != 0 || rwl->w_wait != 0;
}

}  // namespace

int rwl_destroy(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = pthread_mutex_lock(&rwl->mutex);
    if (status != 0)
        return status;
    if (rwl_in_use(rwl)) {
        pthread_mutex_unlock(&rwl->mutex);
        return EBUSY;
    }
    rwl->valid = 0;
    status = pthread_mutex_unlock(&rwl->mutex);
    if (status != 0)
        return status;
    if (rwl_read_slot *slots = rwl->spread.exchange(nullptr))
        delete rwl_block_of(slots);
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
    if (rwl_in_use(rwl)) {
        result = EBUSY;
    } else if (rwl->spread.load() == nullptr) {
        auto *block = new (std::nothrow) rwl_spread_block();
        if (block == nullptr) {
            result = ENOMEM;
        } else {
            block->reader_spins.store(rwl_reader_spins, std::memory_order_relaxed);
            rwl->spread.store(block->slots, std::memory_order_release);
        }
    }
    status = pthread_mutex_unlock(&rwl->mutex);
    return result != 0 ? result : status;
}

int rwl_reader_spin(rwlock_t *rwl, int spins)
{
    if (rwl->valid != RWLOCK_VALID || spins < 0)
        return EINVAL;
    rwl_read_slot *slots = rwl->spread.load(std::memory_order_acquire);
    if (slots == nullptr)
        return EINVAL;
    rwl_block_of(slots)->reader_spins.store(spins, std::memory_order_relaxed);
    return 0;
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
    rwl_sync_writer_bit(rwl);
    rwl_release_readers_if_clear(rwl);
    pthread_mutex_unlock(&rwl->mutex);
}

void rwl_upgradecleanup(void *arg)
{
    rwlock_t *rwl = static_cast<rwlock_t *>(arg);
    rwl->w_wait--;
    rwl->u_wait--;
    rwl_add_holds(rwl, 1);
    rwl_sync_writer_bit(rwl);
    rwl_release_readers_if_clear(rwl);
    pthread_mutex_unlock(&rwl->mutex);
}

int rwl_readlock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    if (rwl_try_fast_read(rwl) || rwl_spin_fast_read(rwl))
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
        rwl_add_holds(rwl, 1);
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
        rwl_add_holds(rwl, 1);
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
    // The bit goes up before the count is read: no reader counted after this look stays.
    rwl->r_active.word.fetch_or(RWL_WRITER);
    if (rwl->w_active || rwl_holds(rwl) > 0 || rwl->u_wait > 0) {
        rwl->w_wait++;
        // Readers or another writer in the way: they may well be gone in a moment. The writer
        // stays counted in w_wait meanwhile, so no new reader gets in. An upgrader goes first
        // and is woken by the broadcast, so the writer then sleeps at once.
        int budget = rwl_writer_spins;
        pthread_cleanup_push(rwl_writecleanup, rwl);
        while (rwl->w_active || rwl_holds(rwl) > 0 || rwl->u_wait > 0) {
            if (rwl->u_wait == 0 && budget > 0) {
                pthread_mutex_unlock(&rwl->mutex);
                rwl_spin_writer(rwl, &budget);
                status = pthread_mutex_lock(&rwl->mutex);
                if (status != 0)
                    break;
                continue;
            }
            if (!rwl->w_active && rwl->u_wait == 0 && rwl_raise_drain_wait(rwl))
                continue;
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
    rwl_sync_writer_bit(rwl);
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
    if (rwl->w_active || rwl_holds(rwl) > 0) {
        result = EBUSY;
    } else {
        // The bit first, then the count once more: a reader that came in between is let be.
        rwl->r_active.word.fetch_or(RWL_WRITER);
        if (rwl_holds(rwl) > 0) {
            rwl_sync_writer_bit(rwl);
            result = EBUSY;
        } else {
            rwl->w_active = 1;
            rwl_sync_writer_bit(rwl);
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
    rwl_sync_writer_bit(rwl);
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
    // The bit goes up before the count is read, so the "only my own hold" answer stays true.
    rwl->r_active.word.fetch_or(RWL_WRITER);
    if (rwl->w_active || rwl_holds(rwl) > 1) {
        rwl->w_wait++;
        rwl->u_wait++;
        rwl_add_holds(rwl, -1);  // the caller's own hold is given up while it waits
        pthread_cleanup_push(rwl_upgradecleanup, rwl);
        while (rwl->w_active || rwl_holds(rwl) > 0) {
            if (!rwl->w_active && rwl_raise_drain_wait(rwl))
                continue;
            status = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->w_wait--;
        rwl->u_wait--;
        rwl_add_holds(rwl, 1);
        if (status != 0)
            rwl_release_readers_if_clear(rwl);
    }
    if (status == 0) {
        rwl->w_active = 1;
        rwl_add_holds(rwl, -1);
    }
    rwl_sync_writer_bit(rwl);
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
    rwl_add_holds(rwl, 1);
    rwl_sync_writer_bit(rwl);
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
