// Small helpers every unit of the flow classification library uses: circular doubly linked
// lists, bit helpers on a status word, counters, the lock types and the library's error output.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct list_head {
    list_head *next;
    list_head *prev;
};

// What list_del leaves in the links of a removed element, so that a stale use faults.
#define QX_LIST_POISON1 (reinterpret_cast<list_head *>(0x100100))
#define QX_LIST_POISON2 (reinterpret_cast<list_head *>(0x200200))

#define qx_list_entry(ptr, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

inline void INIT_LIST_HEAD(list_head *list)
{
    list->next = list;
    list->prev = list;
}

inline void qx_list_link(list_head *element, list_head *prev, list_head *next)
{
    next->prev = element;
    element->next = next;
    element->prev = prev;
    prev->next = element;
}

// At the front.
inline void qx_list_add(list_head *element, list_head *head) { qx_list_link(element, head, head->next); }
inline void qx_list_add_tail(list_head *element, list_head *head) { qx_list_link(element, head->prev, head); }

inline void qx_list_unlink(list_head *element)
{
    element->next->prev = element->prev;
    element->prev->next = element->next;
}

inline void list_del(list_head *element)
{
    qx_list_unlink(element);
    element->next = QX_LIST_POISON1;
    element->prev = QX_LIST_POISON2;
}

// Removed and self-linked: unlinking it again is harmless.
inline void list_del_init(list_head *element)
{
    qx_list_unlink(element);
    INIT_LIST_HEAD(element);
}

inline int list_empty(const list_head *head) { return head->next == head; }

inline void list_move(list_head *element, list_head *head)
{
    qx_list_unlink(element);
    qx_list_add(element, head);
}

inline void list_move_tail(list_head *element, list_head *head)
{
    qx_list_unlink(element);
    qx_list_add_tail(element, head);
}

inline void set_bit(uint32_t mask, uint32_t *word) { *word |= mask; }
inline int test_bit(uint32_t mask, const uint32_t *word) { return (*word & mask) != 0; }
inline void clear_bit(uint32_t mask, uint32_t *word) { *word &= ~mask; }

inline void atomic_inc(uint32_t *value) { ++*value; }
inline void atomic_dec(uint32_t *value) { --*value; }

// A library counter: entered in the statistics registry and read from other threads than the one
// counting, so a relaxed atomic of 32 bits.
typedef std::atomic<uint32_t> qx_counter_t;
static_assert(sizeof(qx_counter_t) == sizeof(uint32_t));
inline void qx_counter_inc(qx_counter_t &counter) { counter.fetch_add(1, std::memory_order_relaxed); }
inline uint32_t qx_counter_get(const qx_counter_t &counter) { return counter.load(std::memory_order_relaxed); }

// The entry and table locks: mutexes that may live in memory the caches hand out.
struct qx_spinlock_t {
    pthread_mutex_t mutex;
};
inline void qx_spin_init(qx_spinlock_t *lock) { pthread_mutex_init(&lock->mutex, nullptr); }
inline void qx_spin_destroy(qx_spinlock_t *lock) { pthread_mutex_destroy(&lock->mutex); }
inline void qx_spin_lock(qx_spinlock_t *lock) { pthread_mutex_lock(&lock->mutex); }
inline void qx_spin_unlock(qx_spinlock_t *lock) { pthread_mutex_unlock(&lock->mutex); }

struct qx_rwlock_t {
    pthread_rwlock_t rwlock;
};
inline void qx_rwlock_init(qx_rwlock_t *lock) { pthread_rwlock_init(&lock->rwlock, nullptr); }
inline void qx_rwlock_rdlock(qx_rwlock_t *lock) { pthread_rwlock_rdlock(&lock->rwlock); }
inline void qx_rwlock_wrlock(qx_rwlock_t *lock) { pthread_rwlock_wrlock(&lock->rwlock); }
inline void qx_rwlock_unlock(qx_rwlock_t *lock) { pthread_rwlock_unlock(&lock->rwlock); }

// The library's error output: standard output, one line per message (a text without its own
// line end gets one). Outside text is always an argument.
void qxef_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
